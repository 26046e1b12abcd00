"""The `wire_harness` fixture: runs the C++ transport harness
(tests/e2e/wire_harness.cpp, built as build/<dir>/tests/cvt_wire_harness)
against a gateway started by the test, and parses its result lines.

    def test_x(gateway, wire_harness):
        steps = wire_harness(gateway, ["config", "start=SELECT 1"], tls=True)
        assert steps[1]["code"] == 0

Each step's result is a dict of the key=value fields of its line (numbers
as ints) with "text" holding the error text (its lines joined by " | ").
The harness is looked up in $CVT_WIRE_HARNESS, then
$CVT_BUILD_DIR/tests, then build/asan and build/release of the repository.
"""

import pytest

from harness_runner import find_harness, harness_path, run_harness, \
    address_args

__all__ = ["wire_harness", "find_wire_harness", "find_harness"]


def find_wire_harness():
    return find_harness("cvt_wire_harness", "CVT_WIRE_HARNESS")


@pytest.fixture
def wire_harness():
    path = harness_path("cvt_wire_harness", "CVT_WIRE_HARNESS")

    def run(gw, steps, tls=False, abort_reply_ms=None, timeout=60):
        args = address_args(gw, tls)
        if abort_reply_ms is not None:
            args += ["--abort-reply-ms", str(abort_reply_ms)]
        return run_harness(path, args, steps, timeout, banner="connected",
                           result_steps=("config", "start", "size"))[1]

    return run
