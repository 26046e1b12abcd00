import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "gateway"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from corvanta_gateway.pytest_fixtures import *  # noqa: E402,F401,F403
from wire_harness_fixture import *  # noqa: E402,F401,F403
from logon_harness_fixture import *  # noqa: E402,F401,F403
from request_harness_fixture import *  # noqa: E402,F401,F403
from upload_harness_fixture import *  # noqa: E402,F401,F403
from sql_harness_fixture import *  # noqa: E402,F401,F403
from host_fixture import *  # noqa: E402,F401,F403


@pytest.fixture(autouse=True)
def _library_oid_arcs(monkeypatch):
    """The gateways of these tests speak the OID arcs the library under test
    was built with (its build tree's qxgss_oid_arcs), unless the
    environment names them."""
    from corvanta_gateway import oid_arcs
    if os.environ.get(oid_arcs.ENV):
        return
    import build_lookup
    arcs = oid_arcs.from_build(build_lookup.release_tree())
    if arcs:
        monkeypatch.setenv(oid_arcs.ENV, " ".join(arcs))
