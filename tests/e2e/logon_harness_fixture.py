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
`bridge=False` runs without a bridge; `thread_fault="THREAD:POINT:KIND"`
makes that library thread throw (the harness's --thread-fault).

The result has `steps` (one dict per step line, numbers as ints, "text"
holding the error text with its lines joined by " | "), `gss_inputs` (the
gateway tokens the bridge received, None for the first step) and
`gss_term` (security contexts released). The requests of the logon (the
run-startup and DATABASE commands) are in the gateway's record.
"""

import json

import pytest

from harness_runner import harness_path, parse_steps, run_harness, \
    gateway_params

__all__ = ["logon_harness"]


class LogonRun:
    def __init__(self, out):
        self.out = out
        self.steps = parse_steps(out)
        self.gss_inputs = []
        self.gss_term = None
        for line in out.splitlines():
            if line.startswith("gss_inputs="):
                v = line[len("gss_inputs="):]
                self.gss_inputs = [None if t == "-" else bytes.fromhex(t)
                                   for t in v.split(",")] if v else []
            elif line.startswith("gss_term="):
                self.gss_term = int(line[len("gss_term="):])


@pytest.fixture
def logon_harness():
    path = harness_path("cvt_logon_harness", "CVT_LOGON_HARNESS")

    def run(gw, steps, tls=False, steps_to_complete=1, bridge=True,
            timeout=60, thread_fault=None, **params):
        args = ["--params", json.dumps(gateway_params(gw, tls, params)),
                "--steps", str(steps_to_complete)]
        if not bridge:
            args.append("--no-bridge")
        if thread_fault is not None:
            args += ["--thread-fault", thread_fault]
        return LogonRun(run_harness(path, args, steps, timeout)[0])

    return run
