#!/usr/bin/python3
"""The simulated gateway's own CPU per export block and per row in its
Bulkdrain fast mode (synthetic rows served by worker processes), without
the driver: a small client in a process of its own logs on a control
session and 1, 2, 4 and 8 export sessions and reads every block of
SELECT * FROM drain_bench without spool, two block requests out on each
session, reading each reply's bytes without taking them apart. Printed
per session count: the gateway's main process CPU per block, the workers'
CPU per block and per row, and the wall time. Each session count runs
twice: the first pass over the rows, then a second one over the same rows.
The main process's CPU is also given per run: what it spends on the
sessions' logons and ends as well as on the blocks.
Nothing here is a test.

    bench/gateway_drain_cpu.py --rows 1000000 [--gateway-dir DIR]

`--gateway-dir` takes the gateway package from another tree (a checkout of
an earlier commit's tests/gateway), for before and after in turns."""

import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(_ROOT, "scripts"))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402

START, CONNECT = 5, 3
SUCCESS, FAILURE = 8, 9
OPTIONS = bytes.fromhex("0055 000E 49 45 00 00 59 00 00 26 00 00")
BIGRESP_64K = bytes.fromhex("0099 0008 0000FFFF")


def header(kind, body_length, request=0):
    return (bytes([3, 1, kind]) + struct.pack(">H", body_length >> 16) +
            bytes([7, 0, 0]) + struct.pack(">H", body_length & 0xFFFF) +
            bytes(10) + struct.pack(">IQI", 0, 0, request) +
            bytes([0, 191]) + bytes(14))


def parcel(flavor, body=b""):
    return struct.pack(">HH", flavor, len(body) + 4) + body


def message(kind, body, request=0):
    return header(kind, len(body), request) + body


class Client:
    def __init__(self, port, partition=b"SYK/SQL", lsn=0, function=0):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.n = 1
        body = (parcel(36, b'"dbc","pw"') +
                parcel(114, bytes.fromhex("4B 4E 4E 44 45 00 00 00 01 00")) +
                parcel(88, partition.ljust(16, b" ") +
                       struct.pack(">IHH", lsn, function, 0)))
        self.sock.sendall(message(CONNECT, body))
        head, body = self.recv()
        self.lsn = lsn
        pos = 0
        while pos < len(body):
            flavor, n = struct.unpack_from(">HH", body, pos)
            if flavor == 89:
                self.lsn, = struct.unpack_from(">I", body, pos + 4)
            pos += n

    def recv_exact(self, n):
        buf = bytearray(n)
        view = memoryview(buf)
        got = 0
        while got < n:
            k = self.sock.recv_into(view[got:])
            if not k:
                raise EOFError("closed")
            got += k
        return buf

    def recv(self):
        head = self.recv_exact(52)
        n = struct.unpack_from(">H", head, 3)[0] * 65536 + \
            struct.unpack_from(">H", head, 8)[0]
        return head, self.recv_exact(n)

    def run(self, text):
        self.sock.sendall(message(START, OPTIONS + parcel(69, text.encode())
                                  + BIGRESP_64K, self.n))
        self.n += 1
        head, body = self.recv()
        assert struct.unpack_from(">H", body)[0] == SUCCESS, (text, body)
        return body

    def send_block(self, statement):
        self.sock.sendall(message(START, parcel(1, struct.pack(
            ">I", statement)) + BIGRESP_64K, self.n))
        self.n += 1


def drain_session(c, counts, i):
    """Two block requests out until the session answers 9112."""
    blocks = 0
    c.send_block(1)
    c.send_block(1)
    out = 2
    while out:
        head, body = c.recv()
        out -= 1
        if struct.unpack_from(">H", body)[0] == FAILURE:
            continue
        blocks += 1
        c.send_block(1)
        out += 1
    counts[i] = blocks


def client_main(port, sessions):
    ctl = Client(port, function=1)
    exports = [Client(port, b"EXPORT", ctl.lsn, 2) for _ in range(sessions)]
    ctl.run("BEGIN BULKDRAIN WITH NO SPOOL")
    ctl.run("SELECT * FROM drain_bench")
    counts = [0] * sessions
    t0 = time.monotonic()
    threads = [threading.Thread(target=drain_session, args=(c, counts, i))
               for i, c in enumerate(exports)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - t0
    ctl.run("END BULKDRAIN")
    for c in exports + [ctl]:
        c.sock.close()
    print("blocks=%d wall=%.6f" % (sum(counts), wall))


def main():
    ap = tool_main.ArgumentParser(
        prog="bench/gateway_drain_cpu.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=tool_main.whole(1), default=1000000)
    ap.add_argument("--block-rows", type=tool_main.whole(1), default=1000)
    ap.add_argument("--gateway-dir", type=tool_main.existing_dir,
                    default=os.path.join(_ROOT, "tests", "gateway"))
    ap.add_argument("--client", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.client:
        client_main(*args.client)
        return
    if not os.path.isfile(os.path.join(args.gateway_dir, "corvanta_gateway",
                                       "server.py")):
        raise UserError("--gateway-dir %s holds no corvanta_gateway package: "
                        "give a tree's tests/gateway" % args.gateway_dir)
    sys.path.insert(0, os.path.abspath(args.gateway_dir))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from corvanta_gateway.server import Gateway
    from gateway_cpu import gateway_cpu

    gw = Gateway(lenient=True, tls=False).start()
    try:
        gw.config.set(BulkdrainNoSpoolSupport=1)
        gw.drain.block_rows = args.block_rows
        gw.drain.synthetic(rows=args.rows)
        gw.workers.prestart(8)
        print("gateway %s, %d rows, blocks of %d; load average %.1f %.1f "
              "%.1f" % ((args.gateway_dir, args.rows, args.block_rows)
                         + os.getloadavg()))
        print("%-9s %-5s %8s %12s %14s %16s %16s %9s" % (
            "sessions", "pass", "blocks", "main ms/run", "main us/block",
            "workers us/block", "workers ns/row", "wall s"))
        for sessions in (1, 2, 4, 8):
            for run in (1, 2):
                main0, all0 = gateway_cpu(gw)
                out = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--client",
                     str(gw.port), str(sessions)],
                    capture_output=True, text=True, timeout=3600)
                main1, all1 = gateway_cpu(gw)
                if out.returncode:
                    sys.stderr.write(out.stdout + out.stderr)
                    raise UserError("the client failed with %d (its output "
                                    "is above)" % out.returncode, code=1)
                fields = dict(f.split("=") for f in out.stdout.split())
                blocks = int(fields["blocks"])
                main_cpu = main1 - main0
                workers = (all1 - all0) - main_cpu
                print("%-9d %-5d %8d %12.1f %14.1f %16.1f %16.1f %9.3f" % (
                    sessions, run, blocks, main_cpu * 1e3,
                    main_cpu / blocks * 1e6,
                    workers / blocks * 1e6, workers / args.rows * 1e9,
                    float(fields["wall"])))
    finally:
        gw.stop()


if __name__ == "__main__":
    tool_main.run(main, "bench/gateway_drain_cpu.py")
