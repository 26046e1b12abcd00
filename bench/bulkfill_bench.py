#!/usr/bin/python3
"""Bulkfill throughput: rows per second of one INSERT of a large batch
through 1, 2, 4 and 8 load sessions against the simulated gateway in its
sink mode (rows counted, not stored, so that the double's speed counts
little), as ratios against one session; and CSV reading in MB/s against a
plain memchr scan of the same file (csv_read_bench).

    bench/bulkfill_bench.py [--rows N] [--runs N] [--build-dir DIR]

The build directory needs the SQL harness (tests on) and, for the CSV
figure, the benchmarks: cmake -DCMAKE_BUILD_TYPE=Release -DCVT_TESTS=ON
-DCVT_BENCH=ON, targets cvt_sql_harness and csv_read_bench. Nothing here
is a test."""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))

from corvanta_gateway.config import AuthMech  # noqa: E402
from corvanta_gateway.logon import ScriptedMechanism  # noqa: E402
from corvanta_gateway.server import Gateway  # noqa: E402

OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x01])


def run(harness, gw, steps):
    params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
              "sslmode": "DISABLE", "user": "u", "password": "p"}
    return subprocess.run([harness, "--params", json.dumps(params)] + steps,
                         capture_output=True, text=True, timeout=600).stdout


def load_ms(harness, gw, rows, sessions):
    out = run(harness, gw, [
        "pairs=%d" % rows,
        "exec={fn corvanta_require_bulkfill}{fn corvanta_sessions(%d)}"
        "INSERT INTO t VALUES (?, ?)" % sessions])
    for line in out.splitlines():
        if line.startswith("step=exec"):
            fields = dict(f.partition("=")[::2] for f in line.split())
            if fields["code"] != "0":
                raise SystemExit("load failed: " + out)
            return int(fields["ms"])
    raise SystemExit("no result: " + out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()
    harness = os.path.join(args.build_dir, "tests", "cvt_sql_harness")
    gw = Gateway(tls=False, lenient=True)
    gw.start()
    try:
        gw.auth_mechs = [AuthMech(OID, default=True)]
        gw.mechanism = ScriptedMechanism(replies=[b"G1"], complete_after=1)
        gw.config.amp_numbers = list(range(8))
        run(harness, gw, ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))"])
        gw.settings.bulk_sink = True
        base = None
        for sessions in (1, 2, 4, 8):
            best = min(load_ms(harness, gw, args.rows, sessions)
                       for _ in range(args.runs))
            rate = args.rows / max(best, 1) * 1000.0
            base = base or rate
            print("RESULT bulkfill_rows_s_%d %.0f (ratio %.2f)"
                  % (sessions, rate, rate / base))
    finally:
        gw.stop()
    csv = os.path.join(args.build_dir, "bench", "csv_read_bench")
    if os.access(csv, os.X_OK):
        sys.stdout.flush()
        subprocess.run([csv, "--runs", str(args.runs)])


if __name__ == "__main__":
    main()
