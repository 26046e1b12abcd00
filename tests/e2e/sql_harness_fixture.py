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
of a fetch) and `registered` (rows-handle entries left when the program
ended).
"""

import json
import subprocess

import pytest

from corvanta_gateway.config import AuthMech
from corvanta_gateway.logon import ScriptedMechanism
from wire_harness_fixture import _parse, find_harness

__all__ = ["sql_harness"]

_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x01])
_RESULT_STEPS = ("query", "exec", "raw", "fetch", "nextrs", "close", "ping",
                 "session")


class SqlRun:
    def __init__(self, out):
        self.out = out
        self.steps = _parse(out)
        self.registered = None
        for line in out.splitlines():
            if line.startswith("registered="):
                self.registered = int(line[len("registered="):])


@pytest.fixture
def sql_harness():
    path = find_harness("cvt_sql_harness", "CVT_SQL_HARNESS")
    if path is None:
        pytest.skip("cvt_sql_harness is not built (cmake --build with tests)")

    def run(gw, steps, timeout=120, bridge=True, tls=False, **params):
        if gw.mechanism is None:
            gw.auth_mechs = [AuthMech(_OID, default=True)]
            gw.mechanism = ScriptedMechanism(replies=[b"G1"],
                                             complete_after=1)
        conparams = {"host": "127.0.0.1", "user": "u", "password": "p"}
        if tls:
            conparams.update({"https_port": str(gw.tls_port),
                              "sslmode": "REQUIRE"})
        else:
            conparams.update({"dbs_port": str(gw.port),
                              "sslmode": "DISABLE"})
        conparams.update({k: str(v) for k, v in params.items()})
        cmd = [path, "--params", json.dumps(conparams)]
        if not bridge:
            cmd.append("--no-bridge")
        proc = subprocess.run(cmd + list(steps), capture_output=True,
                              text=True, timeout=timeout)
        assert proc.returncode == 0, (proc.stdout, proc.stderr)
        assert proc.stdout.startswith("opened"), proc.stdout
        result = SqlRun(proc.stdout)
        assert len(result.steps) == sum(
            1 for s in steps if s.split("=")[0] in _RESULT_STEPS), \
            (proc.stdout, proc.stderr)
        return result

    return run
