#!/usr/bin/python3
"""Bulkfill throughput: rows per second of one INSERT of a large batch
through 1, 2, 4 and 8 load sessions against the simulated gateway in its
sink mode (rows counted, not stored, so that the double's speed counts
little), as ratios against one session and against the goal of 0.85 x N
times one session's rate; the client's CPU time per row (the SQL harness's
own getrusage over the load) and the gateway's CPU time over the wall time
(this process's threads and the worker processes that serve the load
sessions, summed; beside it this process's own share, which one core
bounds) beside each figure. Then the peer: a libpq
client's COPY FROM STDIN of the same rows into a local PostgreSQL server
(pg_copy_bench), taken in turns with one load session, and the ratio of
client CPU per row, also as the marginal cost (the slope between loads of N/5
and N rows, which leaves out the job's fixed cost: logons, error tables). Then CSV reading (csv_read_bench) and writing
(csv_write_bench).

Each table is taken for two forms of the batch: the host's bytes
(hostpairs, as the host packages bind a batch) and rows of host values
(pairs, as the SQL layer binds one); the peer and the client's CPU figures
come from the first form.

Each session count is also loaded with a fifth of the rows, in turns: the
slope between the two loads is the steady rate (rows per second once the job
runs, without its fixed cost: the logons, the error tables, BEGIN and END
LOADING), printed with its own ratios, and the fixed cost beside it.

    bench/bulkfill_bench.py [--rows N] [--runs N] [--build-dir DIR] [--no-postgres]

The build directory needs the SQL harness (tests on) and the benchmarks:
cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=ON -DCVT_BENCH=ON,
targets cvt_sql_harness, csv_read_bench, csv_write_bench and pg_copy_bench.
Nothing here is a test."""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402
from corvanta_gateway.config import AuthMech  # noqa: E402
from corvanta_gateway.logon import ScriptedMechanism  # noqa: E402
from corvanta_gateway.server import Gateway  # noqa: E402
from gateway_cpu import gateway_cpu  # noqa: E402

OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x01])


def run(harness, gw, steps):
    params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
              "sslmode": "DISABLE", "user": "u", "password": "p"}
    return subprocess.run([harness, "--params", json.dumps(params)] + steps,
                         capture_output=True, text=True, timeout=600).stdout


def load(harness, gw, rows, sessions, form="pairs"):
    """One load: (wall ms, client CPU us, gateway CPU s (all, main
    process)). form: "pairs" (rows of host values, as the SQL layer binds
    a batch) or "hostpairs" (the same rows in the host's bytes, as the
    host packages bind a batch)."""
    main0, cpu0 = gateway_cpu(gw)
    out = run(harness, gw, [
        "%s=%d" % (form, rows),
        "exec={fn corvanta_require_bulkfill}{fn corvanta_sessions(%d)}"
        "INSERT INTO t VALUES (?, ?)" % sessions])
    main1, cpu1 = gateway_cpu(gw)
    gw_cpu = (cpu1 - cpu0, main1 - main0)
    for line in out.splitlines():
        if line.startswith("step=exec"):
            fields = dict(f.partition("=")[::2] for f in line.split())
            if fields["code"] != "0":
                raise SystemExit("load failed: " + out)
            return int(fields["ms"]), int(fields["cpu_us"]), gw_cpu
    raise SystemExit("no result: " + out)


def load_in_batches(harness, gw, rows, batches, sessions):
    """One load of `batches` executions of rows/batches rows each in the
    host's bytes (auto-commit off, then a commit), as a host that binds a
    large load batch by batch: [(wall ms, client CPU us)] of each
    execution."""
    each = rows // batches
    ins = ("exec={fn corvanta_require_bulkfill}{fn corvanta_sessions(%d)}"
           "INSERT INTO t VALUES (?, ?)" % sessions)
    steps = ["exec={fn corvanta_nativesql}{fn corvanta_autocommit_off}"]
    for _ in range(batches):
        steps += ["hostpairs=%d" % each, ins]
    steps.append("exec={fn corvanta_commit}")
    out = run(harness, gw, steps)
    got = []
    for line in out.splitlines():
        if line.startswith("step=exec"):
            fields = dict(f.partition("=")[::2] for f in line.split())
            if fields["code"] != "0":
                raise SystemExit("load failed: " + out)
            if fields.get("count") == str(each):
                got.append((int(fields["ms"]), int(fields["cpu_us"])))
    if len(got) != batches:
        raise SystemExit("not every batch loaded: " + out)
    return got


def pg_copy(prog, pg, rows):
    out = subprocess.run([prog, "--conninfo", pg.conninfo, "--rows", str(rows),
                          "--runs", "1"], capture_output=True, text=True,
                         timeout=600)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT pg_copy_cpu_ns_per_row"):
            return float(line.split()[2])
    raise SystemExit("pg_copy_bench: " + out.stdout + out.stderr)


def main():
    whole = tool_main.whole
    ap = tool_main.ArgumentParser(
        prog="bench/bulkfill_bench.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    # The steady rate is a slope between N and N/5 rows.
    ap.add_argument("--rows", type=whole(5), default=1000000)
    ap.add_argument("--runs", type=whole(1), default=3)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--no-postgres", action="store_true")
    ap.add_argument("--no-csv", action="store_true")
    ap.add_argument("--batches", type=whole(0), default=10,
                    help="the executions of the table of one load bound "
                         "batch by batch (0: no such table)")
    ap.add_argument("--forms", type=tool_main.choice_list(("hostpairs", "pairs")),
                    default=["hostpairs", "pairs"],
                    help="batch forms, each a table: hostpairs (the host's "
                         "bytes, as the host packages bind a batch), pairs "
                         "(rows of host values, as the SQL layer does)")
    args = ap.parse_args()
    if args.batches > args.rows:
        raise UserError("--batches %d is more than --rows %d"
                        % (args.batches, args.rows))
    harness = os.path.join(args.build_dir, "tests", "cvt_sql_harness")
    if not os.access(harness, os.X_OK):
        raise UserError("%s is not built: configure %s with -DCVT_TESTS=ON "
                        "-DCVT_BENCH=ON and build cvt_sql_harness (see the "
                        "top of this file), or give --build-dir of a tree "
                        "that has it" % (harness, args.build_dir))
    pg_prog = os.path.join(args.build_dir, "bench", "pg_copy_bench")
    print("load average: %.1f %.1f %.1f, %d cores"
          % (os.getloadavg() + (os.cpu_count(),)))
    pg = None
    if not args.no_postgres and os.access(pg_prog, os.X_OK):
        from run_all import Postgres
        try:
            pg = Postgres().start()
        except Exception as e:  # noqa: BLE001 - the peer is optional
            print("no PostgreSQL: %s" % e)
            pg = None
    gw = Gateway(tls=False, lenient=True)
    gw.start()
    try:
        gw.auth_mechs = [AuthMech(OID, default=True)]
        gw.mechanism = ScriptedMechanism(replies=[b"G1"], complete_after=1)
        gw.config.amp_numbers = list(range(8))
        run(harness, gw, ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))"])
        gw.settings.bulk_sink = True
        # One worker process per session, started before the clock runs.
        gw.workers.prestart(8)

        def table(form, with_pg):
            """The table of one form of the batch; (our client's CPU per
            row, its marginal CPU per row, the peer's) at one session."""
            base = None
            steady_base = None
            print("%-9s %12s %7s %8s %13s %7s %8s %9s %16s %18s %16s"
                  % ("sessions", "rows/s", "vs 1", "vs goal", "steady rows/s",
                     "vs 1", "vs goal", "fixed ms", "client CPU ns/row",
                     "gateway CPU/wall", "of it main proc"))
            pg_best = None
            ours_best = None
            slope_best = None
            small_rows = args.rows // 5
            for sessions in (1, 2, 4, 8):
                best = None
                best_small = None
                for _ in range(args.runs):
                    got = load(harness, gw, args.rows, sessions, form)
                    if best is None or got[0] < best[0]:
                        best = got
                    # The same load of a fifth of the rows, in turns: the slope
                    # between the two is the rate once the job runs, without
                    # its fixed cost (logons, error tables, END LOADING).
                    small = load(harness, gw, small_rows, sessions, form)
                    if best_small is None or small[0] < best_small[0]:
                        best_small = small
                    if sessions == 1:
                        # Our client's CPU per row and the peer's, in turns.
                        cpu = got[1] * 1000.0 / args.rows
                        ours_best = cpu if ours_best is None else min(ours_best, cpu)
                        slope = ((got[1] - small[1]) * 1000.0
                                 / (args.rows - small_rows))
                        slope_best = (slope if slope_best is None
                                      else min(slope_best, slope))
                        if pg is not None and with_pg:
                            c = pg_copy(pg_prog, pg, args.rows)
                            pg_best = c if pg_best is None else min(pg_best, c)
                ms, cpu_us, gw_cpu = best
                rate = args.rows / max(ms, 1) * 1000.0
                base = base or rate
                # Steady rate: rows per second of the slope; fixed: what the
                # job costs besides its rows. Where the small load took
                # nearly as long as the large one (noise larger than the
                # rows' own time) the slope says nothing, and none is shown.
                span_ms = ms - best_small[0]
                steady = None
                if span_ms >= 0.25 * ms:
                    steady = (args.rows - small_rows) / span_ms * 1000.0
                    if sessions == 1:
                        steady_base = steady
                wall = max(ms / 1000.0, 1e-3)

                def num(v, fmt):
                    return "-" if v is None else fmt % v
                ratio = (None if steady is None or steady_base is None
                         else steady / steady_base)
                print("%-9d %12.0f %7.2f %8.2f %13s %7s %8s %9s %16.0f %18.2f %16.2f"
                      % (sessions, rate, rate / base, rate / (0.85 * sessions * base),
                         num(steady, "%.0f"), num(ratio, "%.2f"),
                         num(None if ratio is None else ratio / (0.85 * sessions), "%.2f"),
                         num(None if steady is None else ms - args.rows / steady * 1000.0, "%.0f"),
                         cpu_us * 1000.0 / args.rows, gw_cpu[0] / wall,
                         gw_cpu[1] / wall))
                if steady is not None:
                    print("RESULT bulkfill_%s_steady_rows_s_%d %.0f" % (form, sessions, steady))
                print("RESULT bulkfill_%s_rows_s_%d %.0f" % (form, sessions, rate))
            return ours_best, slope_best, pg_best

        firsts = None
        for k, form in enumerate(args.forms):
            print("batch form: %s" % form)
            got = table(form, k == 0)
            firsts = firsts or got
        ours_best, slope_best, pg_best = firsts
        if args.batches > 0:
            # Later executions of a load reuse what its first set up (the
            # sessions, their memory): their rate, beside the whole load's.
            print("one load of %d executions of %d rows each (hostpairs)"
                  % (args.batches, args.rows // args.batches))
            print("%-9s %12s %7s %16s %7s %22s"
                  % ("sessions", "rows/s", "vs 1", "later rows/s", "vs 1",
                     "later client CPU ns/row"))
            base = later_base = None
            each = args.rows // args.batches
            for sessions in (1, 2, 4, 8):
                best = None
                for _ in range(args.runs):
                    got = load_in_batches(harness, gw, args.rows, args.batches,
                                          sessions)
                    if best is None or sum(g[0] for g in got) < sum(g[0] for g in best):
                        best = got
                rate = each * len(best) / max(sum(g[0] for g in best), 1) * 1000.0
                later = best[1:] or best
                later_rate = each * len(later) / max(sum(g[0] for g in later), 1) * 1000.0
                later_cpu = sum(g[1] for g in later) * 1000.0 / (each * len(later))
                base = base or rate
                later_base = later_base or later_rate
                print("%-9d %12.0f %7.2f %16.0f %7.2f %22.0f"
                      % (sessions, rate, rate / base, later_rate,
                         later_rate / later_base, later_cpu))
                print("RESULT bulkfill_batches_rows_s_%d %.0f" % (sessions, rate))
                print("RESULT bulkfill_batches_later_rows_s_%d %.0f"
                      % (sessions, later_rate))
        print("RESULT bulkfill_client_cpu_ns_per_row %.0f" % ours_best)
        print("RESULT bulkfill_client_marginal_cpu_ns_per_row %.0f" % slope_best)
        if pg_best is not None:
            print("RESULT pg_copy_cpu_ns_per_row %.0f" % pg_best)
            print("RESULT bulkfill_client_cpu_vs_pg_copy %.1f" % (ours_best / pg_best))
            print("RESULT bulkfill_client_marginal_cpu_vs_pg_copy %.1f"
                  % (slope_best / pg_best))
    finally:
        gw.stop()
        if pg is not None:
            pg.stop()
    if args.no_csv:
        return
    for name in ("csv_read_bench", "csv_write_bench"):
        prog = os.path.join(args.build_dir, "bench", name)
        if os.access(prog, os.X_OK):
            sys.stdout.flush()
            subprocess.run([prog, "--runs", str(args.runs)])


if __name__ == "__main__":
    tool_main.run(main, "bench/bulkfill_bench.py")
