"""The `upload_harness` fixture: runs the C++ upload harness
(tests/e2e/upload_harness.cpp, built as build/<dir>/tests/cvt_upload_harness)
against a gateway started by the test, and parses its result lines.

    def test_x(gateway, upload_harness):
        steps = upload_harness(gateway, ["config", "lob=2500",
                                         "start=INSERT INTO t VALUES (?)"])
        assert steps[1]["code"] == 0

Each step's result is a dict of the key=value fields of its line (numbers
as ints), with "text" holding the error that ended the request and "file"
the client-file error (their lines joined by " | "). The harness is looked
up in $CVT_UPLOAD_HARNESS, then $CVT_BUILD_DIR/tests, then build/asan and
build/release of the repository.
"""

import pytest

from harness_runner import harness_path, run_harness, address_args

__all__ = ["upload_harness"]


@pytest.fixture
def upload_harness():
    path = harness_path("cvt_upload_harness", "CVT_UPLOAD_HARNESS")

    def run(gw, steps, tls=False, timeout=120):
        return run_harness(path, address_args(gw, tls), steps, timeout,
                           banner="connected",
                           result_steps=("config", "start", "proc"))[1]

    return run
