"""The `sql_harness` fixture: runs the C++ SQL-layer harness
(tests/e2e/sql_harness.cpp, built as build/<dir>/tests/cvt_sql_harness)
against a gateway started by the test, and parses its result lines.

    def test_x(gateway, sql_harness):
        out = sql_harness(gateway, ["exec=CREATE TABLE t (a INTEGER)",
                                    "values=i:1", "exec=INSERT INTO t VALUES (?)",
                                    "query=SELECT a FROM t", "fetch"])
        assert out.steps[3]["rows_read"] == [["1"]]

The session logs on through the stand-in bridge: unless the test set one,
the gateway gets a logon mechanism that completes at once. The connection
parameters are the keyword arguments (as JSON strings), over the defaults
host 127.0.0.1, the gateway's legacy port and sslmode DISABLE (with
`tls=True` its TLS port and sslmode REQUIRE), user and password. The result has `steps` (one dict per step line, numbers as ints,
"text" the error text with its lines joined by " | ", "rows_read" the rows
of a fetch), `registered` (rows-handle entries left when the program
ended) and, after a "watch-readers" step, `readers` ("started": the
Bulkdrain block readers that started, "at_close": the most still running
when a session's close began).
"""

import json

import pytest

from corvanta_gateway.config import AuthMech
from corvanta_gateway.logon import ScriptedMechanism
from harness_runner import harness_path, parse_steps, run_harness, \
    gateway_params

__all__ = ["sql_harness"]

_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x01])
_RESULT_STEPS = ("query", "exec", "raw", "fetch", "nextrs", "close", "ping",
                 "session", "count", "direct", "dquery", "dfetch", "dclose",
                 "drop-session", "drop-rows", "sessionclose")


class SqlRun:
    def __init__(self, out):
        self.out = out
        self.steps = parse_steps(out)
        self.registered = None
        self.readers = None
        for line in out.splitlines():
            if line.startswith("registered="):
                self.registered = int(line[len("registered="):])
            elif line.startswith("readers_started="):
                self.readers = {
                    k.partition("_")[2]: int(v) for k, _, v in
                    (item.partition("=") for item in line.split())}


@pytest.fixture
def sql_harness():
    path = harness_path("cvt_sql_harness", "CVT_SQL_HARNESS")

    def run(gw, steps, timeout=120, bridge=True, tls=False, **params):
        if gw.mechanism is None:
            gw.auth_mechs = [AuthMech(_OID, default=True)]
            gw.mechanism = ScriptedMechanism(replies=[b"G1"],
                                             complete_after=1)
        conparams = gateway_params(gw, tls, params, user="u", password="p")
        args = ["--params", json.dumps(conparams)]
        if not bridge:
            args.append("--no-bridge")
        return SqlRun(run_harness(path, args, steps, timeout, banner="opened",
                                  result_steps=_RESULT_STEPS)[0])

    return run
