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

import os
import subprocess

import pytest

__all__ = ["upload_harness"]

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_NAME = "cvt_upload_harness"


def _find():
    candidates = []
    if os.environ.get("CVT_UPLOAD_HARNESS"):
        candidates.append(os.environ["CVT_UPLOAD_HARNESS"])
    if os.environ.get("CVT_BUILD_DIR"):
        candidates.append(os.path.join(os.environ["CVT_BUILD_DIR"], "tests",
                                       _NAME))
    for d in ("asan", "release"):
        candidates.append(os.path.join(_ROOT, "build", d, "tests", _NAME))
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    return None


def _parse(out):
    steps = []
    for line in out.splitlines():
        if line.startswith("step="):
            fields = {}
            for item in line.split(" "):
                k, _, v = item.partition("=")
                fields[k] = int(v) if v.lstrip("-").isdigit() else v
            steps.append(fields)
        elif steps and line.startswith(("text=", "file=")):
            k, _, v = line.partition("=")
            steps[-1][k] = v
    return steps


@pytest.fixture
def upload_harness():
    path = _find()
    if path is None:
        pytest.skip("%s is not built (cmake --build with tests)" % _NAME)

    def run(gw, steps, tls=False, timeout=120):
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
                                  if s.split("=")[0] in ("config", "start", "proc")), \
            proc.stdout
        return result

    return run
