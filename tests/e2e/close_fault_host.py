#!/usr/bin/python3
"""The host process of test_close_sweep_faults.py, started with the
failing allocator (alloc_fault.cpp) preloaded. Each case opens a
connection with two rows handles partly read, a plain query's and a
Bulkdrain export's, then closes the connection with allocation N of the
close failing alone or, with "run" large, every allocation from N on
(N = 0: none fails, which counts the close's allocations). With the
allocator disarmed it then fetches from both handles, closes them and
fetches from them once more.

One JSON line per case:
{"case", "fail_at", "run", "counted", "failed", "conn", "close": error text,
 "fetch": {"plain"|"export": [row or None, error text]},
 "close rows": {"plain"|"export": error text},
 "fetch closed": {"plain"|"export": [row or None, error text]}}
then the process waits for a line on standard input, so that the test
looks at the gateway (every session of the case ended) before the next.

    close_fault_host.py LIBRARY < {"params": {...},
                                   "cases": [[fail_at, run], ...]}
"""

import ctypes
import json
import os
import sys

# Programs the library might start run without the allocator.
os.environ.pop("LD_PRELOAD", None)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "host"))

from corvanta_host import GoHost, HostError, Library  # noqa: E402

PLAIN = "SELECT k FROM x ORDER BY k"
EXPORT = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}" \
    "SELECT k FROM x ORDER BY k"
READ = {"plain": 10, "export": 150}


def attempt(fn):
    """(result, None) or (None, the library's error text)."""
    try:
        return fn(), None
    except HostError as e:
        return None, e.text


def main():
    given = json.loads(sys.stdin.readline())
    host = GoHost(Library(sys.argv[1]))
    fault = ctypes.CDLL(None)
    fault.cvt_alloc_fault_arm.argtypes = [ctypes.c_longlong,
                                          ctypes.c_longlong]
    fault.cvt_alloc_fault_disarm.restype = ctypes.c_longlong
    fault.cvt_alloc_fault_failed.restype = ctypes.c_longlong
    for index, (fail_at, run) in enumerate(given["cases"]):
        report = {"case": index, "fail_at": fail_at, "run": run}
        conn = host.create_connection(given["params"])
        handles = {}
        for name, sql in (("plain", PLAIN), ("export", EXPORT)):
            handles[name] = host.create_rows(conn, sql)
            for _ in range(READ[name]):
                assert host.fetch_row(handles[name]) is not None
        report["handles"] = handles
        report["conn"] = conn
        fault.cvt_alloc_fault_arm(fail_at, run)
        try:
            _, report["close"] = attempt(lambda: host.close_connection(conn))
        finally:
            report["counted"] = fault.cvt_alloc_fault_disarm()
            report["failed"] = fault.cvt_alloc_fault_failed()
        report["fetch"] = {name: attempt(lambda h=h: host.fetch_row(h))
                           for name, h in handles.items()}
        report["close rows"] = {
            name: attempt(lambda h=h: host.close_rows(h))[1]
            for name, h in handles.items()}
        report["fetch closed"] = {name: attempt(lambda h=h: host.fetch_row(h))
                                  for name, h in handles.items()}
        print(json.dumps(report), flush=True)
        sys.stdin.readline()
    print(json.dumps({"done": True}), flush=True)
    sys.stdin.readline()


if __name__ == "__main__":
    main()
