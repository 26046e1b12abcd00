#!/usr/bin/python3
"""Binding end to end against libpq, round by round: bind_send_bench (a
batch through goCreateRows to the simulated gateway, sent and every reply
read) and pg_bind_bench (the same rows as a prepared INSERT in pipeline
mode to a local PostgreSQL) in turns, each a new process a round, so that
every round has a first batch of a process on each side. Prints each
round's client CPU ns a row, first batch and the best later one, and the
ratios; then the least and the median of the rounds.

    bench/bind_send.py [--rows N] [--rounds R] [--runs K] [--build-dir DIR]
                       [--other-library PATH]

--other-library runs a second build of the library (another version of the
tree) in the same rounds, in turn with the other two, and prints its
figures beside.

The build directory needs libcorvantasql, bind_send_bench and pg_bind_bench
(-DCVT_BENCH=ON, libpq installed). Nothing here is a test."""

import argparse
import os
import secrets
import statistics
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402
from run_all import Postgres, run_program  # noqa: E402
from corvanta_gateway.qx2 import QX2Mechanism  # noqa: E402
from corvanta_gateway.server import Gateway  # noqa: E402


def main():
    ap = tool_main.ArgumentParser(prog="bench/bind_send.py", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=tool_main.whole(1), default=100000)
    ap.add_argument("--rounds", type=tool_main.whole(1), default=5)
    ap.add_argument("--runs", type=tool_main.whole(1), default=3,
                    help="batches a process sends, at least 2 (default 3)")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--other-library", type=tool_main.existing_file)
    args = ap.parse_args()
    if args.runs < 2:
        # The first batch of a process is reported apart from the best later
        # one, which needs a second run.
        ap.error("--runs must be 2 or more: the first run is reported apart from the best later one")
    prog = lambda name: os.path.join(args.build_dir, "bench", name)  # noqa: E731
    library = os.path.join(args.build_dir, "lib", "libcorvantasql.so")
    for path in (library, prog("bind_send_bench"), prog("pg_bind_bench")):
        if not os.path.isfile(path):
            raise UserError("%s is not built (no %s): build a tree with "
                            "-DCVT_BENCH=ON and libpq installed (bench/run.sh "
                            "does), or give its --build-dir"
                            % (args.build_dir, os.path.relpath(path, args.build_dir)))

    user, password = "bench", secrets.token_urlsafe(18)
    gw = Gateway(tls=False, name="bind-gateway",
                 mechanism=QX2Mechanism(users={user: password})).start()
    pg = Postgres().start()
    got = []
    try:
        print("load average %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
        for r in range(args.rounds):
            with gw._lock:
                del gw.messages[:]  # each batch's record is not needed
            ours_cmd = lambda lib: [prog("bind_send_bench"), "--library", lib, "--port",  # noqa: E731
                                    str(gw.port), "--user", user, "--rows", str(args.rows),
                                    "--runs", str(args.runs)]
            ours = run_program(ours_cmd(library), stdin=password)
            if args.other_library:
                with gw._lock:
                    del gw.messages[:]
                other = run_program(ours_cmd(args.other_library), stdin=password)
                print("round %d, other library: first %.0f, later %.0f, first batch's faults a row %.3f"
                      % (r + 1, other["bindsend_first_cpu_ns_per_row"],
                         other["bindsend_warm_cpu_ns_per_row"], other["bindsend_first_faults_per_row"]))
            peer = run_program([prog("pg_bind_bench"), "--conninfo", pg.conninfo,
                                "--rows", str(args.rows), "--runs", str(args.runs)])
            row = (ours["bindsend_first_cpu_ns_per_row"], peer["pg_bind_first_cpu_ns_per_row"],
                   ours["bindsend_warm_cpu_ns_per_row"], peer["pg_bind_warm_cpu_ns_per_row"],
                   ours["bindsend_first_faults_per_row"])
            got.append(row)
            print("round %d: first %.0f vs libpq %.0f (%.2fx), later %.0f vs %.0f (%.2fx), "
                  "first batch's faults a row %.3f"
                  % (r + 1, row[0], row[1], row[0] / row[1], row[2], row[3], row[2] / row[3], row[4]))
    finally:
        gw.stop()
        pg.stop()
    for name, f in (("least", min), ("median", statistics.median)):
        cols = [f(x[i] for x in got) for i in range(4)]
        print("%s: first %.0f vs libpq %.0f (%.2fx), later %.0f vs %.0f (%.2fx)"
              % (name, cols[0], cols[1], cols[0] / cols[1], cols[2], cols[3], cols[2] / cols[3]))
    ratios = [x[0] / x[1] for x in got], [x[2] / x[3] for x in got]
    print("round by round: first %.2f - %.2fx, later %.2f - %.2fx"
          % (min(ratios[0]), max(ratios[0]), min(ratios[1]), max(ratios[1])))


if __name__ == "__main__":
    tool_main.run(main, "bench/bind_send.py")
