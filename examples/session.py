#!/usr/bin/python3
"""A small host of libcorvantasql.so: opens a session through the exported
functions, creates a table, inserts rows with bound values (a batch of
rows, then a single row), selects them back and prints them with the
column metadata, drops the table (also when a step failed: the database is
left as it was found), then closes everything.

    session.py --library build/release/lib/libcorvantasql.so \\
               --params '{"host":"127.0.0.1","dbs_port":"1025",...}'

With --params - the parameters are read from standard input, so that a
password need not appear in the process list.

It drives the general (go...) family through the ctypes wrapper and the
tagged value stream of tests/e2e/host.
"""

import json
import os
import sys

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "e2e", "host"))
sys.path.insert(0, os.path.join(_ROOT, "scripts"))

from corvanta_host import GoHost, HostError, Library  # noqa: E402
from tagged_stream import Date, Int64, Number, Timestamp  # noqa: E402
import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402

TABLE = ("CREATE TABLE demo (id INTEGER, name VARCHAR(30), "
         "price DECIMAL(9,2), population BIGINT, ratio FLOAT, "
         "founded DATE, updated TIMESTAMP(0), logo VARBYTE(8))")
INSERT = "INSERT INTO demo VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
DROP = "DROP TABLE demo"
BATCH = [
    [1, "Lisbon", Number("12.50"), Int64(545923), 0.25, Date("1147-10-25"),
     Timestamp("2024-03-05 14:07:09"), b"\x89PNG"],
    [2, "Reykjav\u00edk", Number("99.99"), Int64(139875), 1.5,
     Date("0874-01-01"), Timestamp("2024-03-06 08:00:00"), None],
    [3, "\u6771\u4eac", None, Int64(13960000), -2.0, Date("1457-01-01"),
     None, b""],
]
SINGLE = [4, "Windhoek", Number("0.05"), None, None, None,
          Timestamp("2024-03-07 23:59:59"), b"\x00\x01"]


def shown(v):
    if v is None:
        return "NULL"
    if isinstance(v, bytes):
        return "0x" + v.hex() if v else "0x"
    if hasattr(v, "text"):
        return v.text
    return str(v)


def request(host, conn, sql, rows=None):
    handle = host.create_rows(conn, sql, rows)
    activity, _ = host.metadata(handle)
    host.close_rows(handle)
    return activity


def fill_and_show(host, conn):
    """Inserts the rows, selects them back and prints them."""
    n = request(host, conn, INSERT, BATCH)
    print("%s  -- a batch of %d rows: %d inserted" % (INSERT, len(BATCH), n))
    n = request(host, conn, INSERT, [SINGLE])
    print("%s  -- one row: %d inserted" % (INSERT, n))

    sql = "SELECT * FROM demo ORDER BY id"
    rows = host.create_rows(conn, sql)
    activity, columns = host.metadata(rows)
    print()
    print(sql)
    names = [c.name for c in columns]
    types = ["%s(%s)" % (c.type_name, c.type_code) for c in columns]
    table = [names, types] + [[shown(v) for v in row]
                              for row in host.fetch_all(rows)]
    host.close_rows(rows)
    widths = [max(len(r[i]) for r in table) for i in range(len(names))]
    for k, row in enumerate(table):
        print(" | ".join(s.ljust(w) for s, w in zip(row, widths)).rstrip())
        if k == 1:
            print("-+-".join("-" * w for w in widths))
    print("(%d rows)" % activity)


PARAMS_EXAMPLE = '{"host":"db.example","user":"me","password":"..."}'


def read_params(given):
    """The connection parameters from --params (- for standard input): a
    JSON object, or a UserError that says what is wrong (the text itself
    is not shown: it may hold a password)."""
    try:
        params = json.loads(sys.stdin.read() if given == "-" else given)
    except ValueError as e:
        raise UserError("the connection parameters are not JSON (%s): give "
                        "a JSON object, e.g. %s" % (e, PARAMS_EXAMPLE))
    if not isinstance(params, dict):
        raise UserError("the connection parameters are not a JSON object: "
                        "give one, e.g. %s" % PARAMS_EXAMPLE)
    return params


def check_params():
    """Reads the parameters from standard input only to refuse them early
    (scripts/main.sh, before it installs or builds)."""
    read_params("-")
    return 0


def library_error(e):
    """The library's error text, without the stack its lines carry (" at
    FUNCTION FILE:LINE"): what went wrong, and what caused it."""
    return "\n".join(line for line in e.text.splitlines()
                     if not line.startswith(" at ")).strip()


def load(path):
    if os.path.isdir(path):
        raise UserError("--library %s is a folder: give the library's file, "
                        "e.g. build/release/lib/libcorvantasql.so" % path)
    if not os.path.exists(path):
        raise UserError("--library %s: no such file (scripts/main.sh builds "
                        "build/release/lib/libcorvantasql.so)" % path)
    try:
        # A name without a folder is the file of that name here, as for
        # every other file given on the command line (the loader alone
        # would look for it only in the system's library folders).
        return Library(os.path.abspath(path))
    except OSError as e:
        raise UserError("--library %s cannot be loaded: %s" % (path, e))


def main():
    ap = tool_main.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--library", required=True)
    ap.add_argument("--params", required=True,
                    help="connection parameters as a JSON object, or - to "
                         "read them from standard input")
    ap.add_argument("--log", type=tool_main.whole(0), default=0,
                    help="log mask of the library's MARVEK lines")
    args = ap.parse_args()

    params = read_params(args.params)
    host = GoHost(load(args.library), log=args.log)
    try:
        run(host, params)
    except HostError as e:
        # The library's own words; a step that failed is no fault of this
        # program's, so no traceback.
        raise UserError(library_error(e), code=1)


def run(host, params):
    conn = host.create_connection(params)
    print("session opened: connection handle %d (log mask of the parameters:"
          " %d)" % (conn, host.parse_params(params)))
    try:
        request(host, conn, TABLE)
        print(TABLE)
        try:
            fill_and_show(host, conn)
        except HostError:
            # The step's own error is the one reported.
            try:
                request(host, conn, DROP)
            except HostError:
                pass
            raise
        request(host, conn, DROP)
        print(DROP)
    finally:
        host.close_connection(conn)
    print("session closed")


if __name__ == "__main__":
    tool_main.run(main, "session.py")
