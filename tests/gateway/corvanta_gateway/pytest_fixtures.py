"""pytest fixtures for tests that need a gateway.

In a conftest.py:

    import os, sys
    sys.path.insert(0, os.path.join(<repository>, "tests", "gateway"))
    from corvanta_gateway.pytest_fixtures import *   # noqa: F401,F403

Fixtures:
    gateway_certificate  one throwaway CA and server certificate per run
    gateway              a started Gateway in lenient mode on 127.0.0.1
                         (legacy and TLS port), stopped after the test
    make_gateway         factory: make_gateway(**Gateway arguments) starts
                         one more; every one is stopped after the test
    make_qx2_gateway     factory: make_qx2_gateway({user: password}) starts
                         one in strict mode that logs sessions on with QX2
                         against that user table
    kdc                  one throwaway MIT Kerberos realm per run (kdc.py),
                         KRB5_CONFIG pointing at it; skips the test when the
                         KDC or python3-gssapi is not installed
"""

import pytest

from .qx2 import QX2Mechanism
from .server import Gateway
from .tlsutil import default_certificate

__all__ = ["gateway_certificate", "gateway", "make_gateway",
           "make_qx2_gateway", "kdc"]


@pytest.fixture(scope="session")
def gateway_certificate():
    return default_certificate()


@pytest.fixture
def make_gateway(gateway_certificate):
    started = []

    def factory(**kw):
        kw.setdefault("certificate", gateway_certificate)
        kw.setdefault("lenient", True)
        gw = Gateway(**kw).start()
        started.append(gw)
        return gw

    yield factory
    for gw in started:
        gw.stop()


@pytest.fixture
def gateway(make_gateway):
    return make_gateway()


@pytest.fixture
def make_qx2_gateway(make_gateway):
    def factory(users, **kw):
        kw.setdefault("lenient", False)
        return make_gateway(mechanism=QX2Mechanism(users=dict(users)), **kw)
    return factory


@pytest.fixture(scope="session")
def kdc():
    import os
    from . import krb5
    from .kdc import Kdc
    from . import real_peers
    if not Kdc.available():
        real_peers.missing("the MIT KDC (krb5kdc, kdb5_util, kadmin.local, "
                           "kinit)", "krb5-kdc, krb5-admin-server, krb5-user")
    if not krb5.available():
        real_peers.missing("the Python module gssapi", "python3-gssapi")
    realm = Kdc(keep=os.environ.get("CVT_KEEP_KRB5") == "1").start()
    yield realm
    realm.stop()
