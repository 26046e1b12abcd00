"""The `request_harness` fixture: runs the C++ request harness
(tests/e2e/request_harness.cpp, built as build/<dir>/tests/cvt_request_harness)
against a gateway started by the test, and parses its result lines.

    def test_x(gateway, request_harness):
        steps = request_harness(gateway, ["config", "values=i:1",
                                          "run=INSERT INTO t VALUES (?)"])
        assert steps[1]["code"] == 0

Each step's result is a dict of the key=value fields of its line (numbers
as ints) with "text" holding the error text (its lines joined by " | "),
"rows_read" the rows a fetch step read and "columns" the column lines of a
coltypes step (each a list of its "|"-separated fields).
The harness is looked up in $CVT_REQUEST_HARNESS, then $CVT_BUILD_DIR/tests,
then build/asan and build/release of the repository.
"""

import pytest

from harness_runner import find_harness, harness_path, run_harness, \
    address_args

__all__ = ["request_harness", "find_request_harness"]

# The steps that print a result line (the others modify the next request).
_RESULT_STEPS = ("config", "run", "fetch", "coltypes", "hasnext", "nextrs",
                 "close")


def find_request_harness():
    return find_harness("cvt_request_harness", "CVT_REQUEST_HARNESS")


@pytest.fixture
def request_harness():
    path = harness_path("cvt_request_harness", "CVT_REQUEST_HARNESS")

    def run(gw, steps, tls=False, timeout=60):
        return run_harness(path, address_args(gw, tls), steps, timeout,
                           banner="connected", result_steps=_RESULT_STEPS)[1]

    return run
