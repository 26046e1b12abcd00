#!/usr/bin/python3
"""The bulk jobs' scaling with the client and the simulated gateway held to
separate cores: the client (the SQL harness) runs under taskset on one half
of the cores, the gateway (this process's threads and its worker
processes, which inherit this process's affinity) on the other half, so
that neither takes the other's cores. For 1, 2, 4 and 8 sessions it gives,
for a Bulkfill load (the batch in the host's bytes, gateway in sink mode)
and a Bulkdrain export (the gateway's fast mode, no spool): rows a second,
the ratio to one session, the client's CPU a row and its ratio to one
session's (the goal: at most 1.25), the gateway's CPU a row, and how busy
the gateway's cores are (its CPU over the wall time, over its cores: 1.0
is every one of them full). Then the peer: a libpq client's COPY FROM
STDIN of the load's rows into a local PostgreSQL, pinned the same way
(client on the client's cores, the server on the gateway's), its client
CPU a row.

The session counts are taken in turns, one run of each a round, and each
figure is the round with the most rows a second (the client's and the
gateway's CPU of that same round), so that a load that comes and goes on
the machine weighs on every count alike; the range over the rounds is
printed beside.

    bench/split_cores_bench.py [--rows N] [--rounds R] [--client-cpus 0-3]
                               [--gateway-cpus 4-7] [--build-dir DIR]
                               [--jobs fill,drain] [--no-postgres]

By default the client takes the first half of the cores this process may
run on (its affinity, e.g. under taskset) and the gateway the rest; the
cores named must be among those.

The build directory needs the SQL harness (tests on) and, for the peer,
pg_copy_bench. Nothing here is a test."""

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
COUNTS = (1, 2, 4, 8)


def cpu_list(text):
    """"0-3,6" as a set of CPU numbers (an argparse type)."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        if not lo.isdigit() or not (hi or lo).isdigit() or int(hi or lo) < int(lo):
            raise argparse.ArgumentTypeError(
                "'%s' is not a list of cores such as 0-3,6" % text)
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def cpu_text(cpus):
    """A set of CPU numbers as taskset's list: "5,6,7"."""
    return ",".join(str(c) for c in sorted(cpus))


def harness_run(harness, gw, client_cpus, steps):
    params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
              "sslmode": "DISABLE", "user": "u", "password": "p"}
    main0, all0 = gateway_cpu(gw)
    out = subprocess.run(["taskset", "-c", client_cpus, harness, "--params",
                          json.dumps(params)] + steps,
                         capture_output=True, text=True, timeout=1800)
    main1, all1 = gateway_cpu(gw)
    return out.stdout + out.stderr, all1 - all0


def step_fields(out, prefix):
    for line in out.splitlines():
        if line.startswith(prefix):
            fields = dict(f.partition("=")[::2] for f in line.split())
            if fields.get("code") != "0":
                raise SystemExit("run failed: " + out)
            return fields
    raise SystemExit("no result: " + out)


def fill_once(harness, gw, client_cpus, rows, sessions):
    """(wall s, client CPU s, gateway CPU s) of one load."""
    out, gw_cpu = harness_run(harness, gw, client_cpus, [
        "hostpairs=%d" % rows,
        "exec={fn corvanta_require_bulkfill}{fn corvanta_sessions(%d)}"
        "INSERT INTO t VALUES (?, ?)" % sessions])
    f = step_fields(out, "step=exec")
    return int(f["ms"]) / 1e3, int(f["cpu_us"]) / 1e6, gw_cpu


def drain_once(harness, gw, client_cpus, rows, sessions):
    out, gw_cpu = harness_run(harness, gw, client_cpus, [
        "query={fn corvanta_require_bulkdrain}{fn corvanta_sessions(%d)}"
        "SELECT * FROM drain_bench" % sessions, "count", "close"])
    f = step_fields(out, "step=count")
    if int(f["rows"]) != rows:
        raise SystemExit("%d sessions read %s rows of %d" % (sessions, f["rows"], rows))
    return int(f["us"]) / 1e6, int(f["cpu_us"]) / 1e6, gw_cpu


def table(name, once, rows, rounds, n_gw_cores):
    got = {n: [] for n in COUNTS}
    for _ in range(rounds):
        for n in COUNTS:
            got[n].append(once(n))
    print("%s, %d rows, best of %d rounds taken in turns (range over the rounds)"
          % (name, rows, rounds))
    print("%-8s %22s %6s %24s %7s %16s %16s"
          % ("sessions", "rows/s", "vs 1", "client CPU ns/row", "vs 1",
             "gateway ns/row", "gateway cores"))
    base = None
    for n in COUNTS:
        runs = got[n]
        wall, cpu, gw = min(runs, key=lambda r: r[0])
        rate = rows / wall
        c_ns = cpu * 1e9 / rows
        if base is None:
            base = (rate, c_ns)
        rates = [rows / r[0] for r in runs]
        cpus = [r[1] * 1e9 / rows for r in runs]
        print("%-8d %10.0f (%4.1f-%4.1fM) %6.2f %10.0f (%5.0f-%5.0f) %7.2f %16.0f %16.2f"
              % (n, rate, min(rates) / 1e6, max(rates) / 1e6, rate / base[0], c_ns,
                 min(cpus), max(cpus), c_ns / base[1], gw * 1e9 / rows,
                 gw / wall / n_gw_cores))
        print("RESULT split_%s_%d_rows_per_s %.0f" % (name.lower(), n, rate))
        print("RESULT split_%s_%d_client_cpu_ns_per_row %.1f" % (name.lower(), n, c_ns))
        print("RESULT split_%s_%d_gateway_cpu_ns_per_row %.1f" % (name.lower(), n, gw * 1e9 / rows))
    print()


def main():
    ap = tool_main.ArgumentParser(prog="bench/split_cores_bench.py", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=tool_main.whole(1), default=2000000)
    ap.add_argument("--rounds", type=tool_main.whole(1), default=3)
    # The cores this process may run on, by their own numbers (under
    # taskset -c 5,6,7 they are 5, 6 and 7, not 0 to 2).
    allowed = sorted(os.sched_getaffinity(0))
    half = len(allowed) // 2
    ap.add_argument("--client-cpus", type=cpu_list, default=set(allowed[:half]))
    ap.add_argument("--gateway-cpus", type=cpu_list, default=set(allowed[half:]))
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--jobs", type=tool_main.choice_list(("fill", "drain")),
                    default=["fill", "drain"])
    ap.add_argument("--no-postgres", action="store_true")
    args = ap.parse_args()
    # On one core there is no split to check the cores against: what was
    # given (the tree) is told first, then that the machine cannot run it.
    if len(allowed) >= 2:
        for option, cpus in (("--client-cpus", args.client_cpus),
                             ("--gateway-cpus", args.gateway_cpus)):
            if not cpus or not cpus <= set(allowed):
                raise UserError("%s %s: this process may run on cores %s only"
                                % (option, cpu_text(cpus), cpu_text(allowed)))
        client_cpus = cpu_text(args.client_cpus)
        print("client on cores %s, gateway on cores %s; load average %.1f %.1f %.1f"
              % ((client_cpus, cpu_text(args.gateway_cpus)) + os.getloadavg()), flush=True)
    harness = os.path.join(args.build_dir, "tests", "cvt_sql_harness")
    if not os.access(harness, os.X_OK):
        raise UserError("%s is not built: give --build-dir of a tree with "
                        "tests and benchmarks (bench/README.md)" % harness)
    if len(allowed) < 2:
        raise UserError("runs on one core only (%s): the client and the "
                        "gateway need a core each" % cpu_text(allowed))
    pg_prog = os.path.join(args.build_dir, "bench", "pg_copy_bench")
    gw_cpus = args.gateway_cpus
    if gw_cpus & args.client_cpus:
        raise UserError("the client's and the gateway's cores overlap")
    # Every thread and process started from here on (the gateway's, its
    # workers', PostgreSQL's) keeps to the gateway's cores.
    os.sched_setaffinity(0, gw_cpus)
    jobs = args.jobs

    gw = Gateway(tls=False, lenient=True).start()
    try:
        gw.auth_mechs = [AuthMech(OID, default=True)]
        gw.mechanism = ScriptedMechanism(replies=[b"G1"], complete_after=1)
        gw.config.amp_numbers = list(range(8))
        gw.workers.prestart(8)
        if "fill" in jobs:
            harness_run(harness, gw, client_cpus,
                        ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))"])
            gw.settings.bulk_sink = True
            table("Bulkfill", lambda n: fill_once(harness, gw, client_cpus, args.rows, n),
                  args.rows, args.rounds, len(gw_cpus))
        if "drain" in jobs:
            gw.config.set(BulkdrainNoSpoolSupport=1)
            gw.drain.block_rows = 1000
            gw.drain.synthetic(rows=args.rows)
            table("Bulkdrain", lambda n: drain_once(harness, gw, client_cpus, args.rows, n),
                  args.rows, args.rounds, len(gw_cpus))
    finally:
        gw.stop()

    if "fill" in jobs and not args.no_postgres and os.access(pg_prog, os.X_OK):
        from run_all import Postgres
        pg = Postgres().start()
        try:
            best = None
            for _ in range(args.rounds):
                out = subprocess.run(["taskset", "-c", client_cpus, pg_prog, "--conninfo",
                                      pg.conninfo, "--rows", str(args.rows), "--runs", "1"],
                                     capture_output=True, text=True, timeout=1800)
                for line in out.stdout.splitlines():
                    if line.startswith("RESULT pg_copy_cpu_ns_per_row"):
                        v = float(line.split()[2])
                        best = v if best is None else min(best, v)
            if best is None:
                raise SystemExit("pg_copy_bench gave no figure: " + out.stdout + out.stderr)
            print("peer: libpq COPY FROM STDIN of the same rows, client CPU %.0f ns/row "
                  "(best of %d)" % (best, args.rounds))
            print("RESULT split_pg_copy_cpu_ns_per_row %.1f" % best)
        finally:
            pg.stop()


if __name__ == "__main__":
    tool_main.run(main, "bench/split_cores_bench.py")
