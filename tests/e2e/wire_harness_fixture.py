"""The `wire_harness` fixture: runs the C++ transport harness
(tests/e2e/wire_harness.cpp, built as build/<dir>/tests/cvt_wire_harness)
against a gateway started by the test, and parses its result lines.

    def test_x(gateway, wire_harness):
        steps = wire_harness(gateway, ["config", "start=SELECT 1"], tls=True)
        assert steps[1]["code"] == 0

Each step's result is a dict of the key=value fields of its line (numbers
as ints) with "text" holding the error text (its lines joined by " | ").
The parser also gathers the "row=" and "col=" lines that the request
harness prints after a fetch or coltypes step into "rows_read" and
"columns". The harness is looked up in $CVT_WIRE_HARNESS, then
$CVT_BUILD_DIR/tests, then build/asan and build/release of the repository.
"""

import os
import subprocess

import pytest

__all__ = ["wire_harness", "find_wire_harness", "find_harness"]

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def find_harness(name, env_var=None):
    """The harness executable `name`: $env_var, then $CVT_BUILD_DIR/tests,
    then build/asan and build/release of the repository; None when none is
    built."""
    candidates = []
    if env_var and os.environ.get(env_var):
        candidates.append(os.environ[env_var])
    if os.environ.get("CVT_BUILD_DIR"):
        candidates.append(os.path.join(os.environ["CVT_BUILD_DIR"], "tests",
                                       name))
    for d in ("asan", "release"):
        candidates.append(os.path.join(_ROOT, "build", d, "tests", name))
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    return None


def find_wire_harness():
    return find_harness("cvt_wire_harness", "CVT_WIRE_HARNESS")


def _parse(out):
    steps = []
    for line in out.splitlines():
        if line.startswith("step="):
            fields = {}
            for item in line.split(" "):
                k, _, v = item.partition("=")
                fields[k] = int(v) if v.lstrip("-").isdigit() else v
            steps.append(fields)
        elif line.startswith("text=") and steps:
            steps[-1]["text"] = line[len("text="):]
        elif line.startswith("row=") and steps:
            steps[-1].setdefault("rows_read", []).append(
                line[len("row="):].split("|"))
        elif line.startswith("col=") and steps:
            steps[-1].setdefault("columns", []).append(
                line[len("col="):].split("|"))
    return steps


@pytest.fixture
def wire_harness():
    path = find_wire_harness()
    if path is None:
        pytest.skip("cvt_wire_harness is not built (cmake --build with tests)")

    def run(gw, steps, tls=False, abort_reply_ms=None, timeout=60):
        port = gw.tls_port if tls else gw.port
        cmd = [path, "--address", "127.0.0.1:%d" % port]
        if tls:
            cmd.append("--tls")
        if abort_reply_ms is not None:
            cmd += ["--abort-reply-ms", str(abort_reply_ms)]
        proc = subprocess.run(cmd + list(steps), capture_output=True,
                              text=True, timeout=timeout)
        assert proc.returncode == 0, (proc.stdout, proc.stderr)
        assert proc.stdout.startswith("connected"), proc.stdout
        result = _parse(proc.stdout)
        assert len(result) == sum(1 for s in steps
                                  if s.split("=")[0] in
                                  ("config", "start", "size")), proc.stdout
        return result

    return run
