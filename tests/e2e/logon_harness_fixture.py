"""The `logon_harness` fixture: runs the C++ logon harness
(tests/e2e/logon_harness.cpp, built as build/<dir>/tests/cvt_logon_harness)
against a gateway started by the test, and parses its output.

    def test_x(gateway, logon_harness):
        out = logon_harness(gateway, ["open", "close"], user="alice",
                            password="pw", steps=2)
        assert out.steps[0]["code"] == 0

The connection parameters are the keyword arguments (all passed as JSON
strings), over the defaults host 127.0.0.1, the gateway's legacy port and
sslmode DISABLE; `tls=True` points them at the TLS port instead. `steps` is
the number of client security steps of the stand-in bridge,
`bridge=False` runs without a bridge.

The result has `steps` (one dict per step line, numbers as ints, "text"
holding the error text with its lines joined by " | "), `gss_inputs` (the
gateway tokens the bridge received, None for the first step) and
`gss_term` (security contexts released). The requests of the logon (the
run-startup and DATABASE commands) are in the gateway's record.
"""

import json
import subprocess

import pytest

from wire_harness_fixture import find_harness

__all__ = ["logon_harness"]


class LogonRun:
    def __init__(self, out):
        self.out = out
        self.steps = []
        self.gss_inputs = []
        self.gss_term = None
        for line in out.splitlines():
            if line.startswith("step="):
                fields = {}
                for item in line.split(" "):
                    k, _, v = item.partition("=")
                    fields[k] = int(v) if v.lstrip("-").isdigit() else v
                self.steps.append(fields)
            elif line.startswith("text=") and self.steps:
                self.steps[-1]["text"] = line[len("text="):]
            elif line.startswith("gss_inputs="):
                v = line[len("gss_inputs="):]
                self.gss_inputs = [None if t == "-" else bytes.fromhex(t)
                                   for t in v.split(",")] if v else []
            elif line.startswith("gss_term="):
                self.gss_term = int(line[len("gss_term="):])


@pytest.fixture
def logon_harness():
    path = find_harness("cvt_logon_harness", "CVT_LOGON_HARNESS")
    if path is None:
        pytest.skip("cvt_logon_harness is not built (cmake --build with tests)")

    def run(gw, steps, tls=False, steps_to_complete=1, bridge=True,
            timeout=60, **params):
        conparams = {"host": "127.0.0.1",
                     "sslmode": "REQUIRE" if tls else "DISABLE"}
        if tls:
            conparams["https_port"] = str(gw.tls_port)
        else:
            conparams["dbs_port"] = str(gw.port)
        conparams.update({k: str(v) for k, v in params.items()})
        cmd = [path, "--params", json.dumps(conparams),
               "--steps", str(steps_to_complete)]
        if not bridge:
            cmd.append("--no-bridge")
        proc = subprocess.run(cmd + list(steps), capture_output=True,
                              text=True, timeout=timeout)
        assert proc.returncode == 0, (proc.stdout, proc.stderr)
        run_ = LogonRun(proc.stdout)
        assert len(run_.steps) == len(steps), proc.stdout
        return run_

    return run
