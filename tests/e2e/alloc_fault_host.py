#!/usr/bin/python3
"""The host process of test_alloc_fault_sweep.py, started with the
failing allocator (alloc_fault.cpp) preloaded: logs on with the
connection parameters read from standard input and creates the load's
table, then, with the allocator armed, runs a Bulkfill that commits, a
Bulkdrain read to its end, a Bulkdrain partly read and cancelled, a
Bulkfill left open (auto-commit off) and the close of the connection with
that load open. A step that fails does not
stop the next one. Prints one JSON line:

    {"steps": [[name, error text or null, failed so far, counted so far],
               ...], "counted": n,
     "failed": n, "again": error text or null}

where "again" is what a second close of the handle said once the
allocator was disarmed (a first close that failed before it took the
handle leaves it to the host). Then it waits for a line on standard input
before it exits, so that the test looks at the gateway while the process
still lives: a session it left would still be open.

    alloc_fault_host.py LIBRARY < {"params": {...}, "fail_at": n, "run": n}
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

FILL = "{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}" \
    "INSERT INTO t (k, v) VALUES (?, ?)"
DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}" \
    "SELECT k FROM x ORDER BY k"
NATIVE = "{fn corvanta_nativesql}"


def run(host, conn, sql, rows=None):
    handle = host.create_rows(conn, sql, rows)
    try:
        host.metadata(handle)
    finally:
        host.close_rows(handle)


def drain(host, conn):
    handle = host.create_rows(conn, DRAIN)
    try:
        host.fetch_all(handle)
    finally:
        host.close_rows(handle)


def cancelled_drain(host, conn):
    """An export partly read, then a cancel of the connection's request,
    then the close of its rows."""
    handle = host.create_rows(conn, DRAIN)
    try:
        host.fetch_row(handle)
        host.cancel(conn)
    finally:
        host.close_rows(handle)


def main():
    given = json.loads(sys.stdin.readline())
    lib = Library(sys.argv[1])
    fault = ctypes.CDLL(None)
    fault.cvt_alloc_fault_arm.argtypes = [ctypes.c_longlong,
                                          ctypes.c_longlong]
    fault.cvt_alloc_fault_disarm.restype = ctypes.c_longlong
    fault.cvt_alloc_fault_failed.restype = ctypes.c_longlong
    fault.cvt_alloc_fault_counted.restype = ctypes.c_longlong
    host = GoHost(lib)
    conn = host.create_connection(given["params"])
    run(host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")

    steps = []

    def step(name, fn):
        try:
            fn()
            steps.append([name, None])
        except HostError as e:
            steps.append([name, e.text])
        # How many allocations had failed, and had been made, by the
        # step's end.
        steps[-1] += [fault.cvt_alloc_fault_failed(),
                      fault.cvt_alloc_fault_counted()]

    fault.cvt_alloc_fault_arm(given["fail_at"], given["run"])
    step("bulkfill", lambda: run(host, conn, FILL,
                                 [[k, "r%d" % k] for k in range(1, 9)]))
    step("bulkdrain", lambda: drain(host, conn))
    step("cancel", lambda: cancelled_drain(host, conn))
    step("autocommit off",
         lambda: run(host, conn, NATIVE + "{fn corvanta_autocommit_off}"))
    step("open load", lambda: run(host, conn, FILL,
                                  [[k, "s%d" % k] for k in range(1, 5)]))
    step("close", lambda: host.close_connection(conn))
    counted = fault.cvt_alloc_fault_disarm()
    failed = fault.cvt_alloc_fault_failed()
    try:
        host.close_connection(conn)
        again = None
    except HostError as e:
        again = e.text
    print(json.dumps({"steps": steps, "counted": counted, "failed": failed,
                      "again": again}), flush=True)
    sys.stdin.readline()


if __name__ == "__main__":
    main()
