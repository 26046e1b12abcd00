#!/usr/bin/python3
"""Bulkdrain throughput over 1, 2, 4 and 8 export sessions against the
simulated gateway's fast mode (synthetic rows encoded once per block, so
that the gateway's own speed counts little). Each run reads every row of
SELECT * FROM drain_bench through the SQL harness (tests/e2e) without
printing them; the table gives rows per second and the ratio to one export
session measured in the same run. Nothing here is a test.

    bench/bulkdrain_bench.py --rows 1000000 --harness build/rel-tests/tests/cvt_sql_harness

The harness is a test program: build it with tests on (a Release tree is
best; an ASan tree works, slowly)."""

import argparse
import json
import os
import subprocess
import sys

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(_ROOT, "tests", "gateway"))

from corvanta_gateway.config import AuthMech  # noqa: E402
from corvanta_gateway.logon import ScriptedMechanism  # noqa: E402
from corvanta_gateway.server import Gateway  # noqa: E402

_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x01])


def find_harness(given):
    for path in [given, os.environ.get("CVT_SQL_HARNESS"),
                 os.path.join(_ROOT, "build", "asan", "tests",
                              "cvt_sql_harness")]:
        if path and os.access(path, os.X_OK):
            return path
    sys.exit("cvt_sql_harness not found: give --harness")


def one_run(harness, gw, sessions):
    params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
              "sslmode": "DISABLE", "user": "u", "password": "p"}
    steps = ["query={fn corvanta_require_bulkdrain}{fn corvanta_sessions(%d)}"
             "SELECT * FROM drain_bench" % sessions, "count", "close"]
    out = subprocess.run([harness, "--params", json.dumps(params)] + steps,
                         capture_output=True, text=True, timeout=3600)
    for line in out.stdout.splitlines():
        if line.startswith("step=count"):
            fields = dict(f.split("=", 1) for f in line.split())
            if fields["code"] != "0":
                sys.exit("run failed: " + out.stdout)
            return int(fields["rows"]), int(fields["us"])
    sys.exit("no count line: " + out.stdout + out.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--block-rows", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3, help="best of")
    ap.add_argument("--spool", action="store_true",
                    help="export with spool (default: without)")
    ap.add_argument("--harness")
    args = ap.parse_args()
    harness = find_harness(args.harness)

    gw = Gateway(lenient=True, tls=False).start()
    try:
        gw.auth_mechs = [AuthMech(_OID, default=True)]
        gw.mechanism = ScriptedMechanism(replies=[b"G1"], complete_after=1)
        gw.config.amp_numbers = list(range(8))
        gw.config.set(BulkdrainNoSpoolSupport=0 if args.spool else 1)
        gw.drain.block_rows = args.block_rows
        gw.drain.synthetic(rows=args.rows)
        results = {}
        for sessions in (1, 2, 4, 8):
            best = None
            for _ in range(args.runs):
                rows, us = one_run(harness, gw, sessions)
                if rows != args.rows:
                    sys.exit("%d sessions read %d rows of %d"
                             % (sessions, rows, args.rows))
                best = us if best is None else min(best, us)
            results[sessions] = args.rows / (best / 1e6)
    finally:
        gw.stop()

    print("Bulkdrain, %d rows, %s, blocks of %d rows (best of %d)"
          % (args.rows, "spool" if args.spool else "no spool",
             args.block_rows, args.runs))
    print("%-10s %14s %10s" % ("sessions", "rows/s", "vs 1"))
    for sessions, rate in results.items():
        print("%-10d %14.0f %10.2f" % (sessions, rate, rate / results[1]))


if __name__ == "__main__":
    main()
