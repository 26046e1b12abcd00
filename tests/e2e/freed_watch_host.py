#!/usr/bin/python3
"""The host process of test_freed_secrets.py, started with the freed-block
watch preloaded: logs on once with the connection parameters read from
standard input, runs the requests given beside them (each to its end, its
rows fetched), closes the session, has the watch write the library's
blocks still live, and prints "ok" or the library's error text.

    freed_watch_host.py LIBRARY < {"params": {...}, "requests": [...]}

A request is [sql] or [sql, rows] (rows bound as a batch).

Given "calls" instead, it makes those calls of the entries that read a
connection text, in order, and prints a line with the JSON list of what
each returned (an error text, a combined text, or null) before "ok":

    {"calls": [[entry, text in hexadecimal, other text or null], ...]}

with the entries parse (goParseParams), jsparse, rparse, combine
(goCombineJSON of the two texts) and create (goCreateConnection).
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

from corvanta_host import (GoHost, HostError, JsHost, Library,  # noqa: E402
                           RHost)


def call(lib, entry, text, other):
    """What one entry returns for the text: its error text, the combined
    text, or None."""
    try:
        if entry == "parse":
            GoHost(lib).parse_params(text)
        elif entry == "jsparse":
            JsHost(lib).parse_params(text)
        elif entry == "rparse":
            RHost(lib).parse_params(text)
        elif entry == "combine":
            return GoHost(lib).combine_json(text, other)
        elif entry == "create":
            GoHost(lib).create_connection(text)
        else:
            raise ValueError(entry)
    except HostError as e:
        return e.text
    return None


def main():
    given = json.loads(sys.stdin.read())
    lib = Library(sys.argv[1])
    if "calls" in given:
        replies = [call(lib, entry, bytes.fromhex(text),
                        None if other is None else bytes.fromhex(other))
                   for entry, text, other in given["calls"]]
        ctypes.CDLL(None).cvt_freed_watch_finish()
        print(json.dumps(replies))
        print("ok")
        return
    host = GoHost(lib)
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
