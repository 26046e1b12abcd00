"""Fixtures for the host tests: the release build of libcorvantasql.so
loaded with ctypes (tests/e2e/host), and the connection parameters of a
session on a simulated gateway.

    def test_x(gateway, go_host, session_params):
        conn = go_host.create_connection(session_params(gateway))

The library is looked up in $CVT_LIBRARY, then $CVT_BUILD_DIR/lib, then
the repository's build/release/lib (tests/build_lookup.py: a knob that
names what is not there fails the run); the tests are skipped when none
is built (and fail under CI). It must be a build without sanitizers (Python loads it).
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "host"))

import build_lookup  # noqa: E402  (tests/, on the path by tests/conftest.py)
from corvanta_gateway import real_peers  # noqa: E402
from corvanta_host import GoHost, JsHost, Library, RHost  # noqa: E402

__all__ = ["corvanta_library", "go_host", "js_host", "r_host",
           "session_params", "find_library", "gateway", "E2E_USER",
           "E2E_PASSWORD", "logon_params"]

# The user the end-to-end gateways know; the host tests log on as it.
E2E_USER, E2E_PASSWORD = "e2e", "e2e-Secret@1"


def logon_params():
    """The QX2 logon of the end-to-end user."""
    return {"logmech": "QX2", "user": E2E_USER, "password": E2E_PASSWORD}


@pytest.fixture
def gateway(request, make_gateway, make_qx2_gateway):
    """A gateway in strict mode: sessions log on with QX2 as the
    end-to-end user before any request. The C++ harnesses run the session
    code over a stand-in security bridge that cannot log on, so a test
    that drives one keeps the lenient mode."""
    if any(n.endswith("_harness") for n in request.fixturenames):
        return make_gateway()
    return make_qx2_gateway({E2E_USER: E2E_PASSWORD})

_NAME = build_lookup.LIBRARY


def find_library():
    """The library under test (tests/build_lookup.py), or None."""
    return build_lookup.find_library()


@pytest.fixture(scope="session")
def corvanta_library():
    path = find_library()
    if path is None:
        real_peers.unavailable("%s is not built (build/release)" % _NAME)
    return Library(path)


@pytest.fixture
def go_host(corvanta_library):
    return GoHost(corvanta_library)


@pytest.fixture
def js_host(corvanta_library):
    return JsHost(corvanta_library)


@pytest.fixture
def r_host(corvanta_library):
    return RHost(corvanta_library)


@pytest.fixture
def session_params():
    """A session on the gateway's legacy port that logs on with QX2 as
    the end-to-end user."""
    def make(gw, **extra):
        params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
                  "sslmode": "DISABLE"}
        params.update(logon_params())
        params.update({k: str(v) for k, v in extra.items()})
        return params
    return make
