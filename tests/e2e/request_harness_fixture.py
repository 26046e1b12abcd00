"""The `request_harness` fixture: runs the C++ request harness
(tests/e2e/request_harness.cpp, built as build/<dir>/tests/cvt_request_harness)
against a gateway started by the test, and parses its result lines.

    def test_x(gateway, request_harness):
        steps = request_harness(gateway, ["config", "values=i:1",
                                          "run=INSERT INTO t VALUES (?)"])
        assert steps[1]["code"] == 0

Each step's result is a dict of the key=value fields of its line (numbers
as ints) with "text" holding the error text (its lines joined by " | ").
The harness is looked up in $CVT_REQUEST_HARNESS, then $CVT_BUILD_DIR/tests,
then build/asan and build/release of the repository.
"""

import os
import subprocess

import pytest

from wire_harness_fixture import _parse

__all__ = ["request_harness", "find_request_harness"]

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_NAME = "cvt_request_harness"


def find_request_harness():
    candidates = []
    if os.environ.get("CVT_REQUEST_HARNESS"):
        candidates.append(os.environ["CVT_REQUEST_HARNESS"])
    if os.environ.get("CVT_BUILD_DIR"):
        candidates.append(os.path.join(os.environ["CVT_BUILD_DIR"], "tests",
                                       _NAME))
    for d in ("asan", "release"):
        candidates.append(os.path.join(_ROOT, "build", d, "tests", _NAME))
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    return None


@pytest.fixture
def request_harness():
    path = find_request_harness()
    if path is None:
        pytest.skip("%s is not built (cmake --build with tests)" % _NAME)

    def run(gw, steps, tls=False, timeout=60):
        port = gw.tls_port if tls else gw.port
        cmd = [path, "--address", "127.0.0.1:%d" % port]
        if tls:
            cmd.append("--tls")
        proc = subprocess.run(cmd + list(steps), capture_output=True,
                              text=True, timeout=timeout)
        assert proc.returncode == 0, (proc.stdout, proc.stderr)
        assert proc.stdout.startswith("connected"), proc.stdout
        result = _parse(proc.stdout)
        assert len(result) == sum(1 for s in steps
                                  if s.split("=")[0] in ("config", "run")), \
            (proc.stdout, proc.stderr)
        return result

    return run
