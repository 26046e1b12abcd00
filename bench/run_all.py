#!/usr/bin/python3
"""Runs every benchmark and prints one table of figures and ratios, each
ratio against a baseline measured in the same run. Never a test: it gates
nothing and sets no absolute limit.

    bench/run.sh [--rows N] [--bind-rows N] [--runs K] [--no-build]
                 [--no-callgrind] [--callgrind-rows N] [--no-postgres]
                 [--build-dir DIR]

What it does:
  1. builds the Release tree with -DCVT_BENCH=ON (build/bench);
  2. writes the canned response of N rows (bench_rows.py) and serves it from
     the simulated gateway (tests/gateway), in this process;
  3. starts a throwaway PostgreSQL server (Debian's postgresql) on
     127.0.0.1 and an ephemeral port in a temporary directory, as the user
     nobody when run as root, fills the same rows, and stops it at the end;
  4. runs the programs of bench/ and reads their "RESULT name value" lines:
     fetch through the exported functions (fetch_bench), the driver alone
     (wire_fetch_bench), the libpq peer (pg_fetch_bench), the copy limit
     (copy_limit_bench), bind (bind_bench), escape translation
     (escape_bench), framing (framing_bench) and the security library's
     AES against raw EVP calls (alg_bench);
  5. counts instructions with callgrind on a smaller result, where wall
     time is too noisy to compare;
  6. prints the table.
"""

import argparse
import glob
import os
import pwd
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import bench_rows  # noqa: E402
import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402
from corvanta_gateway.qx2 import QX2Mechanism  # noqa: E402
from corvanta_gateway.server import Gateway  # noqa: E402


def log(text):
    print("-- " + text, file=sys.stderr, flush=True)


def run_program(cmd, timeout=1800, allow_unavailable=False, stdin=None):
    """Runs one benchmark program; its RESULT lines as a dict. `stdin`
    (a secret such as a password) reaches it through a pipe."""
    log(" ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(cmd)))
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                          input=stdin)
    if proc.returncode == 3 and allow_unavailable:
        log("unavailable: " + proc.stdout.strip())
        return None
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr)
        raise SystemExit("%s failed with %d" % (cmd[0], proc.returncode))
    out = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"RESULT (\S+) (\S+)$", line)
        if m:
            out[m.group(1)] = float(m.group(2))
    return out


# ---------------------------------------------------------------------------
# PostgreSQL
# ---------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """A throwaway server in a temporary directory. PostgreSQL refuses to run
    as root, so as root the server runs as the user nobody."""

    def __init__(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not bins:
            raise UserError("PostgreSQL is not installed "
                            "(scripts/install-bench-deps.sh)")
        self.bindir = os.path.dirname(bins[-1])
        self.dir = tempfile.mkdtemp(prefix="cvt-bench-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.user = None
        self.started = False
        if os.geteuid() == 0:
            self.user = "nobody"
            pw = pwd.getpwnam(self.user)
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)

    def _as_server_user(self, cmd):
        if self.user:
            return ["runuser", "-u", self.user, "--"] + cmd
        return cmd

    def start(self):
        env = dict(os.environ, LC_ALL="C")
        subprocess.run(self._as_server_user(
            [os.path.join(self.bindir, "initdb"), "-D", self.data, "-A", "trust",
             "-U", "bench", "-E", "UTF8", "--no-sync", "--locale=C"]),
            check=True, capture_output=True, env=env, cwd=self.dir)
        opts = ("-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off "
                "-c synchronous_commit=off -c full_page_writes=off "
                "-c shared_buffers=256MB -c max_wal_size=4GB"
                % (self.port, self.dir))
        subprocess.run(self._as_server_user(
            [os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-l",
             os.path.join(self.dir, "server.log"), "-w", "-o", opts, "start"]),
            check=True, capture_output=True, env=env, cwd=self.dir)
        self.started = True
        return self

    @property
    def conninfo(self):
        return "host=127.0.0.1 port=%d dbname=postgres user=bench" % self.port

    def psql(self, sql):
        psql = os.path.join(self.bindir, "psql")
        subprocess.run([psql, "-q", "-v", "ON_ERROR_STOP=1", "-d", self.conninfo],
                       input=sql, text=True, check=True, capture_output=True)

    def stop(self):
        try:
            if self.started:
                subprocess.run(self._as_server_user(
                    [os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-m",
                     "fast", "-w", "stop"]), capture_output=True, cwd=self.dir)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# callgrind
# ---------------------------------------------------------------------------

def callgrind(cmd, toggle, out_dir, name, stdin=None):
    """Instructions executed inside the functions matching `toggle`."""
    out = os.path.join(out_dir, "callgrind.%s.out" % name)
    full = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
            "--collect-atstart=no", "--toggle-collect=" + toggle] + cmd
    log("callgrind " + name)
    proc = subprocess.run(full, capture_output=True, text=True, timeout=3600,
                          input=stdin)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr[-4000:])
        raise SystemExit("callgrind run %s failed" % name)
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return float(line.split()[1])
    raise SystemExit("no totals in " + out)


# ---------------------------------------------------------------------------
# the table
# ---------------------------------------------------------------------------

ESCAPE_SHAPES = ("nested_ucase", "nested_mixed", "nested_unknown", "nested_call", "long_argument",
                 "many_arguments", "blank_argument")


def keep_best(results, got):
    """Merges one pass's figures, keeping the least of each."""
    for k, v in got.items():
        results[k] = v if k not in results else min(results[k], v)


def fmt(v, digits=1):
    if v is None:
        return "-"
    if abs(v) >= 1000:
        return "{:,.0f}".format(v)
    return "%.*f" % (digits, v)


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def print_table(r, args):
    g = r.get
    rows = []

    def add(what, value, unit, vs_peer=None, vs_copy=None, allocs=None):
        rows.append((what, fmt(value, 1 if value is None or value >= 10 else 2), unit,
                     fmt(vs_peer, 2), fmt(vs_copy, 1), fmt(allocs, 2)))

    copy_mem = g("copy_memcpy_ns_per_row")
    copy_sock = g("copy_socket_cpu_ns_per_row")
    peer = g("pg_single_cpu_ns_per_row")
    out = []
    out.append("Fetch: %s rows of ten columns, %s bytes a row on the wire "
               "(client CPU time, getrusage; best of %d)" %
               ("{:,}".format(args.rows), fmt(g("copy_bytes_per_row")), args.runs))
    add("ours: goFetchRow, one row a call", g("ours_go_cpu_ns_per_row"), "ns/row",
        ratio(g("ours_go_cpu_ns_per_row"), peer), ratio(g("ours_go_cpu_ns_per_row"), copy_sock),
        g("ours_go_allocs_per_row"))
    add("ours: rgoFetchRows, batches of %d" % args.batch, g("ours_rgo_cpu_ns_per_row"), "ns/row",
        ratio(g("ours_rgo_cpu_ns_per_row"), peer), ratio(g("ours_rgo_cpu_ns_per_row"), copy_sock),
        g("ours_rgo_allocs_per_row"))
    for form, text in (("rowinplace", "binding layer's row fetch, row read in place"),
                       ("rowcopy", "binding layer's row fetch, row copied out"),
                       ("host", "driver alone: Next into host values"),
                       ("typed", "driver alone: Next into typed values"),
                       ("sqlplain", "driver alone: Next into SQL layer host values"),
                       ("sqltyped", "driver alone: Next into SQL layer typed values")):
        key = "wire_%s_cpu_ns_per_row" % form
        add(text, g(key), "ns/row", ratio(g(key), peer),
            ratio(g(key), copy_sock), g("wire_%s_allocs_per_row" % form))
    add("peer: libpq single-row mode", peer, "ns/row", 1.0 if peer else None,
        ratio(peer, copy_sock), g("pg_single_allocs_per_row"))
    add("peer: libpq cursor, FETCH %d" % args.chunk, g("pg_chunked_cpu_ns_per_row"), "ns/row",
        ratio(g("pg_chunked_cpu_ns_per_row"), peer), ratio(g("pg_chunked_cpu_ns_per_row"), copy_sock),
        g("pg_chunked_allocs_per_row"))
    add("copy limit: read from a loopback socket", copy_sock, "ns/row",
        ratio(copy_sock, peer), 1.0 if copy_sock else None)
    add("copy limit: memcpy of the payload", copy_mem, "ns/row", ratio(copy_mem, peer),
        ratio(copy_mem, copy_sock))
    add("wall: goFetchRow (gateway serving)", g("ours_go_wall_ns_per_row"), "ns/row")
    add("wall: libpq single-row (server working)", g("pg_single_wall_ns_per_row"), "ns/row")
    sections = [(out[0], list(rows), ("ours / libpq", "ours / socket"))]

    if "cg_memcpy" in r:
        rows.clear()
        cg_peer = g("cg_pg_single")
        cg_copy = g("cg_memcpy")
        for key, text in (("cg_ours_go", "ours: goFetchRow"),
                          ("cg_ours_rgo", "ours: rgoFetchRows, batches of %d" % args.batch),
                          ("cg_wire_rowinplace", "binding layer's row fetch, row read in place"),
                          ("cg_wire_rowcopy", "binding layer's row fetch, row copied out"),
                          ("cg_wire_typed", "driver alone: Next into typed values"),
                          ("cg_pg_single", "peer: libpq single-row mode"),
                          ("cg_memcpy", "copy limit: memcpy of the payload")):
            add(text, g(key), "instr/row", ratio(g(key), cg_peer), ratio(g(key), cg_copy))
        sections.append(("Fetch, instructions (callgrind, %s rows, fetch loop only)" %
                         "{:,}".format(args.callgrind_rows), list(rows),
                         ("ours / libpq", "ours / memcpy")))

    rows.clear()
    bcopy = g("bind_copy_message_ns_per_row")
    for key, text in (("bind_decode_ns_per_row", "decode the bind-value stream"),
                      ("bind_validate_ns_per_row", "validate and type the batch"),
                      ("bind_compose_ns_per_row", "compose the Start message"),
                      ("bind_total_ns_per_row", "all three"),
                      ("bind_total_cpu_ns_per_row", "all three, CPU time (the peer's measure)"),
                      ("bind_stream_cpu_ns_per_row", "an ordinary request's way: straight from the stream's bytes, CPU time"),
                      ("bind_copy_message_ns_per_row", "copy limit: warm memcpy of the message")):
        # In memory only: no send, no reply read, so no ratio to the peer,
        # whose clock holds both.
        add(text, g(key), "ns/row", None, ratio(g(key), bcopy))
    # The same work on both sides: the batch composed, sent, and every
    # reply read; the first batch of a process apart from the later ones.
    for key, peer, text in (
            ("bindsend_first_cpu_ns_per_row", "pg_bind_first_cpu_ns_per_row",
             "end to end, first batch of a process: goCreateRows to the gateway (client CPU)"),
            ("bindsend_warm_cpu_ns_per_row", "pg_bind_warm_cpu_ns_per_row",
             "end to end, later batches (client CPU)")):
        add(text, g(key), "ns/row", ratio(g(key), g(peer)), None)
    add("peer: libpq prepared INSERT, pipeline mode, first batch (client CPU)",
        g("pg_bind_first_cpu_ns_per_row"), "ns/row", 1.0 if g("pg_bind_first_cpu_ns_per_row") else None, None)
    add("peer: libpq prepared INSERT, pipeline mode, later batches (client CPU)",
        g("pg_bind_warm_cpu_ns_per_row"), "ns/row", 1.0 if g("pg_bind_warm_cpu_ns_per_row") else None, None)
    sections.append(("Bind: a %s-row batch of the same ten columns, %s bytes a row in the "
                     "message" % ("{:,}".format(int(g("bind_rows") or 0)),
                                  fmt(g("bind_message_bytes_per_row"))), list(rows),
                     ("ours / libpq", "ours / memcpy")))

    rows.clear()
    mem = g("escape_memcpy_mb_per_s")
    for key, text in (("escape_plain_mb_per_s", "escape translation: text without clauses"),
                      ("escape_dense_mb_per_s", "escape translation: text dense with clauses")):
        add(text, g(key), "MB/s", None, ratio(mem, g(key)))
    fmem = g("framing_memcpy_mb_per_s")
    for key, text in (("framing_split_mb_per_s", "framing: split a response into parcels"),
                      ("framing_walk_mb_per_s", "framing: walk the parcels (viewParcel)"),
                      ("framing_compose_mb_per_s", "framing: compose a message of them")):
        add(text, g(key), "MB/s", None, ratio(fmem, g(key)))
    for shape, text in (("nested_ucase", "k x {fn UCASE( + x + k x )}"),
                        ("nested_mixed", "k x {fn CONCAT(a, {fn LENGTH( ... )})}"),
                        ("nested_unknown", "k x {fn FOO + x + k x }"),
                        ("nested_call", "k x {call p({fn UCASE( ... )})}"),
                        ("long_argument", "{fn UCASE( + n bytes + )}"),
                        ("many_arguments", "{fn FOO(a,a,a,...)}"),
                        ("blank_argument", "{fn UCASE( + blanks + x + blanks + )}")):
        for size in ("256", "1024", "4096"):
            key = "escape_%s_%sk_mb_per_s" % (shape, size)
            add("escape, %s, %s KB" % (text, size), g(key), "MB/s", None, ratio(mem, g(key)))
        add("escape, %s: time per byte, 4 MB / 256 KB" % text, g("escape_%s_growth" % shape), "x")
    add("memcpy (same run, escape texts)", mem, "MB/s")
    add("memcpy (same run, response body)", fmem, "MB/s")
    sections.append(("Throughput (the ratio is our time over memcpy's for the same bytes)",
                     list(rows), ("", "ours / memcpy")))

    if "cg_escape_nested_ucase_256k" in r:
        rows.clear()
        for shape in ESCAPE_SHAPES:
            small, large = g("cg_escape_%s_256k" % shape), g("cg_escape_%s_4096k" % shape)
            add("escape, %s, 256 KB" % shape, small, "instr/byte")
            add("escape, %s, 4 MB" % shape, large, "instr/byte", None, ratio(large, small))
        sections.append(("Escape translation, instructions (callgrind; the ratio is 4 MB over 256 KB "
                         "per byte: 1 is linear)", list(rows), ("", "4 MB / 256 KB")))

    rows.clear()
    for mode, mode_text in (("gcm", "AES-128-GCM"), ("cbc", "AES-128-CBC")):
        for size, size_text in (("1k", "1 KB"), ("64k", "64 KB"), ("2m", "2 MB")):
            key = "alg_%s_%s" % (mode, size)
            layer, evp = g(key + "_layer_mb_per_s"), g(key + "_evp_mb_per_s")
            add("%s, %s messages: algorithm layer" % (mode_text, size_text), layer, "MB/s", None,
                ratio(evp, layer))
            add("%s, %s messages: raw EVP, context each" % (mode_text, size_text), evp, "MB/s", None,
                1.0 if evp else None)
            add("%s, %s messages: raw EVP, one context" % (mode_text, size_text),
                g(key + "_evp_reused_mb_per_s"), "MB/s", None, ratio(evp, g(key + "_evp_reused_mb_per_s")))
    sections.append(("Encryption (the ratio is the time against raw EVP with a context per message; "
                     "goal for the layer: under 1.05)", list(rows), ("", "time / EVP")))

    rows.clear()
    ours, dh = g("qx2_logon_client_cpu_us"), g("qx2_logon_dh_baseline_cpu_us")
    add("QX2 logon, the client's two calls", ours, "us CPU", None, ratio(ours, dh))
    add("  of which the algorithm layer's key agreement", g("qx2_logon_layer_dh_cpu_us"), "us CPU", None,
        ratio(g("qx2_logon_layer_dh_cpu_us"), dh))
    add("Diffie-Hellman key pair and secret, raw libcrypto", dh, "us CPU", None, 1.0 if dh else None)
    sections.append(("Logon (the ratio is the client's CPU time over what no logon can avoid)",
                     list(rows), ("", "time / DH")))

    width = max(len(x[0]) for _, rs, _ in sections for x in rs) + 2
    for title, rs, (h_peer, h_copy) in sections:
        print()
        print(title)
        print("  %-*s %12s %-10s %14s %14s %12s" % (width, "", "value", "unit", h_peer,
                                                     h_copy, "allocs/row"))
        for what, value, unit, vp, vc, al in rs:
            print("  %-*s %12s %-10s %14s %14s %12s" % (width, what, value, unit, vp, vc, al))
    print()


# ---------------------------------------------------------------------------

def main():
    whole = tool_main.whole
    ap = tool_main.ArgumentParser(prog="bench/run.sh", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=whole(1), default=1000000)
    ap.add_argument("--bind-rows", type=whole(1), default=100000)
    ap.add_argument("--runs", type=whole(1), default=3)
    ap.add_argument("--batch", type=whole(1), default=10000)
    ap.add_argument("--chunk", type=whole(1), default=10000)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--callgrind-rows", type=whole(1), default=100000)
    ap.add_argument("--no-postgres", action="store_true")
    ap.add_argument("--jobs", type=whole(1), default=4)
    # bench/run.sh: the arguments checked before anything is installed.
    ap.add_argument("--check-arguments", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    bd = args.build_dir
    prog = lambda name: os.path.join(bd, "bench", name)  # noqa: E731
    library = os.path.join(bd, "lib", "libcorvantasql.so")
    # What every run needs from the tree (the PostgreSQL peer's programs
    # are optional): a tree not built says so in one line, before anything
    # is installed when it is not to be built here.
    needed = [library] + [prog(name) for name in (
        "fetch_bench", "wire_fetch_bench", "copy_limit_bench", "bind_bench",
        "bind_send_bench", "escape_bench", "framing_bench", "alg_bench",
        "qx2_logon_bench")]

    def check_built():
        missing = [p for p in needed if not os.path.isfile(p)]
        if missing:
            raise UserError("%s is not built (no %s): run without --no-build, or "
                            "give --build-dir of a tree built with -DCVT_BENCH=ON"
                            % (bd, os.path.relpath(missing[0], bd)))

    if os.path.exists(bd) and not os.path.isdir(bd):
        raise UserError("--build-dir %s is not a folder" % bd)
    if args.no_build:
        check_built()
    if args.check_arguments:
        return 0
    if not args.no_build:
        log("building %s (a first build takes many minutes; its steps follow)" % bd)
        for cmd in (["cmake", "-S", ROOT, "-B", bd, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DCVT_BENCH=ON", "-DCVT_TESTS=OFF"],
                    ["cmake", "--build", bd, "-j", str(args.jobs)]):
            # The configure step's lines say nothing; the build's show how
            # far it is ("[120/480] Building ...").
            quiet = cmd[1] == "-S"
            sys.stdout.flush()
            proc = subprocess.run(cmd, stdout=subprocess.DEVNULL if quiet else None)
            if proc.returncode != 0:
                raise UserError("%s failed (exit %d; its output is above)"
                                % (" ".join(cmd[:2]), proc.returncode), code=1)
    check_built()
    have_callgrind = not args.no_callgrind and shutil.which("valgrind") is not None
    cg_rows = min(args.callgrind_rows, args.rows)

    log("canned response of %d rows" % args.rows)
    path = bench_rows.cached_response(args.rows, bd)
    with open(path, "rb") as f:
        body = f.read()
    small_query = bench_rows.QUERY + " WHERE id < %d" % cg_rows
    small_path = bench_rows.cached_response(cg_rows, bd)
    with open(small_path, "rb") as f:
        small_body = f.read()

    results = {}
    # The host's sessions log on with QX2 as a user of the gateway; the
    # driver-alone programs, which have no logon of their own, use a
    # second gateway in lenient mode.
    bench_user, bench_password = "bench", secrets.token_urlsafe(18)
    gw = Gateway(tls=False, name="bench-gateway",
                 mechanism=QX2Mechanism(users={bench_user: bench_password})).start()
    wire_gw = Gateway(tls=False, lenient=True, name="bench-wire-gateway").start()
    pg = None
    try:
        for g in (gw, wire_gw):
            g.script.on(kind="Start", sql=bench_rows.QUERY).reply_response(body)
            g.script.on(kind="Start", sql=small_query).reply_response(small_body)
        # The record of a million rows' worth of messages is not needed.
        address = "127.0.0.1:%d" % wire_gw.port
        common = ["--rows", str(args.rows), "--runs", str(args.runs)]

        fetch = lambda mode, query, rows, runs: [  # noqa: E731
            prog("fetch_bench"), "--library", library, "--port", str(gw.port),
            "--query", query, "--rows", str(rows), "--runs", str(runs), "--mode", mode,
            "--batch", str(args.batch), "--user", bench_user]

        if not args.no_postgres and os.path.exists(prog("pg_fetch_bench")):
            log("starting PostgreSQL")
            pg = Postgres().start()
            t0 = time.monotonic()
            pg.psql(bench_rows.pg_setup_sql(args.rows))
            log("filled %d rows in %.1f s" % (args.rows, time.monotonic() - t0))
        elif not args.no_postgres:
            log("pg_fetch_bench is not built (libpq missing): no peer figure")
        pg_fetch = lambda mode, runs: [  # noqa: E731
            prog("pg_fetch_bench"), "--conninfo", pg.conninfo, "--query", bench_rows.QUERY,
            "--chunk", str(args.chunk), "--rows", str(args.rows), "--runs", str(runs), "--mode", mode]

        # The two sides of a ratio in turns, one pass each a round, best of
        # each: a load that comes and goes on the machine then weighs on both.
        ours_available = True
        for _ in range(args.runs):
            for mode in ("go", "rgo"):
                if ours_available:
                    got = run_program(fetch(mode, bench_rows.QUERY, args.rows, 1),
                                      allow_unavailable=True, stdin=bench_password)
                    if got is None:
                        ours_available = False
                    else:
                        keep_best(results, got)
            if pg is not None:
                keep_best(results, run_program(pg_fetch("single", 1)))
        wire = [prog("wire_fetch_bench"), "--address", address, "--query", bench_rows.QUERY]
        results.update(run_program(wire + common))
        results.update(run_program([prog("copy_limit_bench"), "--file", path, "--rows",
                                    str(args.rows), "--runs", str(max(args.runs, 3))]))
        if pg is not None:
            results.update(run_program(pg_fetch("chunked", args.runs)))

        # Bind, in turns with the libpq client sending the same rows.
        have_pg_bind = pg is not None and os.path.exists(prog("pg_bind_bench"))
        for _ in range(max(args.runs, 5)):
            # (three passes a round: the first of a process runs on cold memory)
            keep_best(results, run_program([prog("bind_bench"), "--rows", str(args.bind_rows),
                                            "--runs", "3"]))
            with gw._lock:
                del gw.messages[:]  # each batch's record is not needed
            keep_best(results, run_program([prog("bind_send_bench"), "--library", library,
                                            "--port", str(gw.port), "--user", bench_user,
                                            "--rows", str(args.bind_rows), "--runs", "3"],
                                           stdin=bench_password))
            if have_pg_bind:
                keep_best(results, run_program([prog("pg_bind_bench"), "--conninfo", pg.conninfo,
                                                "--rows", str(args.bind_rows), "--runs", "3"]))

        if have_callgrind:
            cg_dir = os.path.join(bd, "callgrind")
            os.makedirs(cg_dir, exist_ok=True)
            if "ours_go_cpu_ns_per_row" in results:
                for mode in ("go", "rgo"):
                    n = callgrind(fetch(mode, small_query, cg_rows, 1), "*fetchLoop*", cg_dir,
                                  "ours_" + mode, stdin=bench_password)
                    results["cg_ours_" + mode] = n / cg_rows
            # (the request's first reply is read before the loop; the loop
            # holds the Continue exchanges)
            for form in ("rowinplace", "rowcopy", "typed"):
                n = callgrind(wire[:-1] + [small_query, "--rows", str(cg_rows), "--runs", "1",
                                           "--forms", form], "*fetchLoop*", cg_dir, "wire_" + form)
                results["cg_wire_" + form] = n / cg_rows
            n = callgrind([prog("copy_limit_bench"), "--file", small_path, "--rows",
                           str(cg_rows), "--runs", "1"], "*copyPayload*", cg_dir, "memcpy")
            results["cg_memcpy"] = n / cg_rows
            if pg is not None:
                n = callgrind([prog("pg_fetch_bench"), "--conninfo", pg.conninfo, "--query",
                               bench_rows.QUERY + " LIMIT %d" % cg_rows, "--rows", str(cg_rows),
                               "--runs", "1", "--mode", "single"],
                              "*fetchSingleRows*", cg_dir, "pg")
                results["cg_pg_single"] = n / cg_rows
    finally:
        gw.stop()
        wire_gw.stop()
        if pg is not None:
            pg.stop()

    results.update(run_program([prog("escape_bench")]))
    if have_callgrind:
        cg_dir = os.path.join(bd, "callgrind")
        os.makedirs(cg_dir, exist_ok=True)
        for shape in ESCAPE_SHAPES:
            for size in (256, 4096):
                cmd = [prog("escape_bench"), "--shape", shape, "--bytes", str(size * 1024)]
                n = callgrind(cmd, "*translateShapeOnce*", cg_dir, "escape_%s_%dk" % (shape, size))
                results["cg_escape_%s_%dk" % (shape, size)] = n / (size * 1024)
    results.update(run_program([prog("framing_bench"), "--file", path, "--runs",
                                str(max(args.runs, 5))]))
    results.update(run_program([prog("alg_bench")]))
    results.update(run_program([prog("qx2_logon_bench")]))
    print_table(results, args)


if __name__ == "__main__":
    tool_main.run(main, "bench/run.sh")
