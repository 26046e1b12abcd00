#!/usr/bin/python3
"""The host process of test_freed_secrets.py, started with the freed-block
watch preloaded: logs on once with the connection parameters read from
standard input, runs the requests given beside them (each to its end, its
rows fetched), closes the session, has the watch write the library's
blocks still live, and prints "ok" or the library's error text.

    freed_watch_host.py LIBRARY < {"params": {...}, "requests": [...]}

A request is [sql] or [sql, rows] (rows bound as a batch).
"""

import ctypes
import json
import os
import sys

# The programs the library starts (the browser) run without the watch.
for _name in ("LD_PRELOAD", "CVT_FREED_WATCH_OUT"):
    os.environ.pop(_name, None)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "host"))

from corvanta_host import GoHost, HostError, Library  # noqa: E402


def main():
    given = json.loads(sys.stdin.read())
    host = GoHost(Library(sys.argv[1]))
    try:
        conn = host.create_connection(given["params"])
        for request in given.get("requests", []):
            rows = host.create_rows(conn, *request)
            _, columns = host.metadata(rows)
            if columns:
                host.fetch_all(rows)
            host.close_rows(rows)
        host.close_connection(conn)
        status = "ok"
    except HostError as e:
        status = "error: " + e.text.splitlines()[0]
    ctypes.CDLL(None).cvt_freed_watch_finish()
    print(status)


if __name__ == "__main__":
    main()
