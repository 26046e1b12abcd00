#!/usr/bin/python3
"""Bulkdrain throughput over 1, 2, 4 and 8 export sessions against the
simulated gateway's fast mode (synthetic rows encoded once per block, so
that the gateway's own speed counts little). Each run reads every row of
SELECT * FROM drain_bench through the SQL harness (tests/e2e) without
printing them; the table gives rows per second and the ratio to one export
session measured in the same run and to the goal of 0.85 x N times one
session's rate, with the client's CPU time per row (the SQL harness's own
getrusage over the read) and the gateway's CPU time over the wall time
(this process's threads and the worker processes that serve the export
sessions, summed: 1.0 is one core busy; beside it this process's own share,
which one core bounds).
Nothing here is a test.

    bench/bulkdrain_bench.py --rows 1000000 --harness build/rel-tests/tests/cvt_sql_harness

With --stream the rows are read as the host's row stream instead (the
harness's stream step: the record sink of rgoFetchRows, little-endian, in
batches of --batch-rows rows), and the client's CPU time per row is given
for the whole process and for the fetching thread alone.

The harness is a test program: build it with tests on (a Release tree is
best; an ASan tree works, slowly)."""

import argparse
import json
import os
import subprocess
import sys

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(_ROOT, "tests", "gateway"))
sys.path.insert(0, os.path.join(_ROOT, "scripts"))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402
from corvanta_gateway.config import AuthMech  # noqa: E402
from corvanta_gateway.logon import ScriptedMechanism  # noqa: E402
from corvanta_gateway.server import Gateway  # noqa: E402
from gateway_cpu import gateway_cpu  # noqa: E402

_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x01])


def find_harness(given):
    """The harness: --harness, else $CVT_SQL_HARNESS, else the ASan
    tree's; one line and the end of the program when it is not built."""
    # What --harness or the knob names is what runs: when it is not there,
    # no other harness is taken in its place.
    for how, path in (("--harness", given),
                      ("CVT_SQL_HARNESS=", os.environ.get("CVT_SQL_HARNESS"))):
        if not path:
            continue
        if os.access(path, os.X_OK) and not os.path.isdir(path):
            return path
        raise UserError("%s%s%s is not built: build the target "
                        "cvt_sql_harness of a tree with tests on, or give the "
                        "path of one that is built"
                        % (how, "" if how.endswith("=") else " ", path))
    path = os.path.join(_ROOT, "build", "asan", "tests", "cvt_sql_harness")
    if os.access(path, os.X_OK):
        return path
    raise UserError("cvt_sql_harness not found: give --harness, the path of "
                    "one built in a tree with tests on")


def one_run(harness, gw, sessions, stream=None, wrap=()):
    params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
              "sslmode": "DISABLE", "user": "u", "password": "p"}
    step = "count" if stream is None else "stream=%d" % stream
    steps = ["query={fn corvanta_require_bulkdrain}{fn corvanta_sessions(%d)}"
             "SELECT * FROM drain_bench" % sessions, step, "close"]
    main0, cpu0 = gateway_cpu(gw)
    out = subprocess.run(list(wrap) + [harness, "--params", json.dumps(params)]
                         + steps,
                         capture_output=True, text=True, timeout=3600)
    main1, cpu1 = gateway_cpu(gw)
    gw_cpu = (cpu1 - cpu0, main1 - main0)
    for line in out.stdout.splitlines():
        if line.startswith("step=count") or line.startswith("step=stream"):
            fields = dict(f.split("=", 1) for f in line.split())
            if fields["code"] != "0":
                sys.exit("run failed: " + out.stdout)
            return (int(fields["rows"]), int(fields["us"]),
                    int(fields.get("cpu_us", 0)), gw_cpu,
                    int(fields.get("thread_cpu_us", 0)))
    sys.exit("no count line: " + out.stdout + out.stderr)


def main():
    whole = tool_main.whole
    ap = tool_main.ArgumentParser(
        prog="bench/bulkdrain_bench.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=whole(1), default=1000000)
    ap.add_argument("--block-rows", type=whole(1), default=1000)
    ap.add_argument("--runs", type=whole(1), default=3, help="best of")
    ap.add_argument("--spool", action="store_true",
                    help="export with spool (default: without)")
    ap.add_argument("--harness")
    ap.add_argument("--stream", action="store_true",
                    help="read as the host's row stream (rgoFetchRows's "
                         "sink) instead of the SQL layer's rows")
    ap.add_argument("--batch-rows", type=whole(1), default=10000,
                    help="rows a host batch with --stream")
    ap.add_argument("--sessions", type=tool_main.whole_list(1, 64),
                    default=[1, 2, 4, 8],
                    help="session counts, comma-separated (the first is "
                         "the base of the ratios)")
    ap.add_argument("--wrap", default="",
                    help="a command the harness runs under, e.g. "
                         "\"valgrind --tool=callgrind --separate-threads=yes\"")
    args = ap.parse_args()
    harness = find_harness(args.harness)
    counts = args.sessions

    gw = Gateway(lenient=True, tls=False).start()
    try:
        gw.auth_mechs = [AuthMech(_OID, default=True)]
        gw.mechanism = ScriptedMechanism(replies=[b"G1"], complete_after=1)
        gw.config.amp_numbers = list(range(8))
        gw.config.set(BulkdrainNoSpoolSupport=0 if args.spool else 1)
        gw.drain.block_rows = args.block_rows
        gw.drain.synthetic(rows=args.rows)
        # One worker process per session, started before the clock runs.
        gw.workers.prestart(8)
        results = {}
        load = os.getloadavg()
        for sessions in counts:
            best = None
            for _ in range(args.runs):
                rows, us, cpu_us, gw_cpu, thread_us = one_run(
                    harness, gw, sessions,
                    args.batch_rows if args.stream else None,
                    args.wrap.split())
                if rows != args.rows:
                    sys.exit("%d sessions read %d rows of %d"
                             % (sessions, rows, args.rows))
                if best is None or us < best[0]:
                    best = (us, cpu_us, gw_cpu, thread_us)
            us, cpu_us, gw_cpu, thread_us = best
            results[sessions] = (args.rows / (us / 1e6),
                                 cpu_us * 1000.0 / args.rows,
                                 gw_cpu[0] / (us / 1e6),
                                 gw_cpu[1] / (us / 1e6),
                                 thread_us * 1000.0 / args.rows)
    finally:
        gw.stop()

    print("Bulkdrain, %d rows, %s, blocks of %d rows (best of %d), %s"
          % (args.rows, "spool" if args.spool else "no spool",
             args.block_rows, args.runs,
             "host row stream, batches of %d" % args.batch_rows
             if args.stream else "SQL layer rows"))
    print("load average at the start: %.1f %.1f %.1f, %d cores"
          % (load + (os.cpu_count(),)))
    print("%-10s %14s %8s %8s %18s %18s %16s%s"
          % ("sessions", "rows/s", "vs 1", "vs goal", "client CPU ns/row",
             "gateway CPU/wall", "of it main proc",
             " %18s" % "fetch thread ns/row" if args.stream else ""))
    base = results[counts[0]][0] / counts[0]
    for sessions, (rate, cpu, gw_all, gw_main, thread) in results.items():
        print("%-10d %14.0f %8.2f %8.2f %18.0f %18.2f %16.2f%s"
              % (sessions, rate, rate / base, rate / (0.85 * sessions * base),
                 cpu, gw_all, gw_main,
                 " %18.0f" % thread if args.stream else ""))


if __name__ == "__main__":
    tool_main.run(main, "bench/bulkdrain_bench.py")
