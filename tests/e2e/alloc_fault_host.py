#!/usr/bin/python3
"""The host process of test_alloc_fault_sweep.py, started with the
failing allocator (alloc_fault.cpp) preloaded. It sweeps one exported call
over the allocations that call makes: first twice with none failing, the
second of which counts them, then once for each N that the stride and
offset pick from 1 to that count, with allocation N failing alone or, with
"run" large, every allocation from N on. Each N runs on a connection of
its own and on tables of its own (t<i>, which the test filled with eight
committed rows, and u<i>, empty, which a Bulkfill loads), and ends with
the allocator disarmed:

- the call's result or error text;
- the next requests on the connection ("SELECT 7", then the table's count),
  each its own answer or an error, never another request's;
- for a cancel: whether the stalled request it cancelled ended, and what a
  second cancel said;
- for a request the gateway stalls that ends by its own time-out
  ("timeout") or by the host's cancel once it is stalled ("cancelled"):
  its error, and whether it ended (a second cancel, with nothing failing,
  for one still waiting);
- the texts of the connection's close (a second close when the first left
  the handle).

One JSON line per N; then the process waits for a line on standard input,
so that the test looks at the gateway (sessions ended, loads named,
committed rows still there) before the next N. A line {"await": "stalled",
"case": i} asks the test to answer once the stalled request of case i has
reached the gateway; {"await": "tables", "upto": n}, once the call is
counted, that the test make the tables of cases up to n; {"await":
"stalled yet", "case": i} asks whether that request has reached the
gateway by now ("yes" or "no", at once); {"await": "stall a Continue"},
that the gateway stall the next Continue it receives; {"await": "call",
"case": i} comes right before the call, and {"await": "call failed",
"case": i, "error": text} right after a call that ended in an error, so
that the test looks at the sessions the call opened. The last line is
the summary:
{"call", "count", "stride", "offset", "covered": [N...]}.

With "until_clean", the Ns are not picked from a count: N runs from 1 up
until a call fails none of its allocations (at most MOST_NS of them).
With "one_thread", only the allocations of the thread that makes the call
are counted and failed, so that N is the call's own Nth allocation
whatever the library's other threads (a woken request's) do meanwhile.
"cancel fetch" is a cancel of a fetch whose Continue the gateway stalls.

    alloc_fault_host.py LIBRARY < {"params": {...}, "call": name,
                                   "run": n, "per_run": k, "runs": r,
                                   "offset": o, "part": p, "parts": q,
                                   "until_clean": b, "one_thread": b}
"""

import ctypes
import json
import math
import os
import sys
import threading

# Programs the library might start run without the allocator.
os.environ.pop("LD_PRELOAD", None)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "host"))

from corvanta_host import GoHost, HostError, Library  # noqa: E402

FILL = "{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}" \
    "INSERT INTO u%d (k, v) VALUES (?, ?)"
DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}" \
    "SELECT k FROM x ORDER BY k"
NATIVE = "{fn corvanta_nativesql}"
AUTOCOMMIT_OFF = NATIVE + "{fn corvanta_autocommit_off}"
STALLED = "SELECT 1 AS stall_me"
FETCHED = "SELECT k FROM x ORDER BY k"
COMMITTED = 8       # rows the test put in each table
DRAINED = 30        # keys of table x
STALL_BOUND = 30.0  # a cancelled request ends long before this
# A request that its own time-out (whole seconds) ends while the gateway
# stalls it.
TIMED_OUT = "{fn corvanta_request_timeout(1)}" + STALLED
MOST_NS = 400       # "until_clean": a call with more allocations fails


def run(host, conn, sql, rows=None):
    handle = host.create_rows(conn, sql, rows)
    try:
        host.metadata(handle)
    finally:
        host.close_rows(handle)


def select(host, conn, sql):
    handle = host.create_rows(conn, sql)
    try:
        return host.fetch_all(handle)
    finally:
        host.close_rows(handle)


def attempt(fn):
    """(result, None) or (None, the library's error text)."""
    try:
        return fn(), None
    except HostError as e:
        return None, e.text


def rows_of(first, count):
    return [[k, "r%d" % k] for k in range(first, first + count)]


class Case:
    """One N of one call: a fresh connection, the call under the armed
    allocator, then the checks with it disarmed."""

    def __init__(self, sweep, index):
        self.sweep, self.host, self.i = sweep, sweep.host, index
        self.conn = None
        self.report = {"case": index}

    # -- set-ups (disarmed) and calls (armed) -----------------------------

    def fill(self, first):
        run(self.host, self.conn, FILL % self.i, rows_of(first, 8))

    def setup(self, call):
        h, i = self.host, self.i
        if call != "connect":
            self.conn = h.create_connection(self.sweep.params)
        if call in ("fill open", "fill insert", "commit", "rollback",
                    "close"):
            run(h, self.conn, AUTOCOMMIT_OFF)
        if call in ("fill insert", "commit", "rollback", "close"):
            self.fill(100)
        if call == "drain fetch":
            self.drain = h.create_rows(self.conn, DRAIN)
        if call == "cancel":
            self.stalled = Stalled(h, self.conn)
            self.sweep.ask({"await": "stalled", "case": i})
        if call == "cancel fetch":
            # The first row comes with the create; the next one's Continue
            # is stalled.
            self.fetched = h.create_rows(self.conn, FETCHED)
            self.sweep.ask({"await": "stall a Continue", "case": i})
            self.stalled = Stalled(h, self.conn, lambda: h.fetch_all(
                self.fetched))
            self.sweep.ask({"await": "stalled", "case": i})

    def call(self, name):
        h, i = self.host, self.i
        if name == "connect":
            self.conn = h.create_connection(self.sweep.params)
        elif name == "query":
            got = select(h, self.conn, "SELECT k, v FROM t%d ORDER BY k" % i)
            self.report["own answer"] = got == rows_of(1, COMMITTED)
        elif name == "batch":
            run(h, self.conn, "INSERT INTO t%d (k, v) VALUES (?, ?)" % i,
                rows_of(200, 37))
        elif name in ("fill open", "fill insert", "fill autocommit"):
            self.fill(300)
        elif name == "commit":
            # The commit's own error, apart from those of the calls on its
            # rows handle after it.
            try:
                handle = h.create_rows(self.conn, "{fn corvanta_commit}")
            except HostError as e:
                self.report["commit error"] = e.text
                raise
            try:
                h.metadata(handle)
            finally:
                h.close_rows(handle)
        elif name == "rollback":
            run(h, self.conn, "ROLLBACK")
        elif name == "drain open":
            self.drain = h.create_rows(self.conn, DRAIN)
        elif name == "drain fetch":
            got = h.fetch_all(self.drain)
            self.report["own answer"] = got == [[k] for k in
                                                range(1, DRAINED + 1)]
        elif name == "ping":
            self.report["ping"] = h.ping(self.conn)
        elif name in ("cancel", "cancel fetch"):
            h.cancel(self.conn)
        elif name == "timeout":
            run(h, self.conn, TIMED_OUT)
        elif name == "cancelled":
            # Cancelled once the gateway holds it; a request that failed
            # before it got there is not.
            self.stalled = Stalled(h, self.conn)
            for _ in range(int(STALL_BOUND / 0.05)):
                if not self.stalled.is_alive() or self.sweep.ask(
                        {"await": "stalled yet", "case": i}) == "yes":
                    break
            bound = STALL_BOUND
            if self.stalled.is_alive():
                try:
                    h.cancel(self.conn)
                except HostError as e:
                    # It may have ended nothing: a second cancel must.
                    self.report["cancel error"] = e.text
                    bound = 0
            self.report["ended"] = self.stalled.join(bound)
            if self.stalled.error:
                raise HostError(self.stalled.error)
        elif name == "close":
            conn, self.conn = self.conn, None
            self.closed = conn
            h.close_connection(conn)

    # -- checks (disarmed) ------------------------------------------------

    def finish(self, name):
        h, r = self.host, self.report
        if name == "fill autocommit" and self.conn is not None:
            # The same INSERT again on the same connection: it loads, or is
            # refused with words that name a load left holding the table.
            r["retry"] = attempt(lambda: self.fill(500))[1]
        if name in ("drain open", "drain fetch") and \
                getattr(self, "drain", None):
            r["drain close"] = attempt(lambda: h.close_rows(self.drain))[1]
        if name == "cancelled" and not r.get("ended", True):
            # A cancel that failed may have ended nothing; a second one,
            # with nothing failing, must.
            r["cancel again"] = attempt(lambda: h.cancel(self.conn))[1]
            r["ended after again"] = self.stalled.join(STALL_BOUND)
            r["stalled error"] = self.stalled.error
            if not r["ended after again"]:
                return
        if name in ("cancel", "cancel fetch"):
            # A cancel that said it succeeded has ended the request; one
            # that failed may have ended nothing, and a second one must.
            if not r.get("error"):
                r["stalled ended"] = self.stalled.join(STALL_BOUND)
            r["cancel again"] = attempt(lambda: h.cancel(self.conn))[1]
            r["ended after again"] = self.stalled.join(STALL_BOUND)
            r["stalled error"] = self.stalled.error
            if not r["ended after again"]:
                # A close would wait for the request: the report goes now,
                # and the test fails the case.
                return
        if self.conn is not None:
            # Each answer its own or an error; "[[7]]" for "SELECT 7".
            r["next"] = [attempt(lambda: select(h, self.conn, "SELECT 7")),
                         attempt(lambda: select(
                             h, self.conn,
                             "SELECT count(*) FROM t%d" % self.i))]
            r["close"] = attempt(lambda: h.close_connection(self.conn))[1]
            self.closed = self.conn
        closed = getattr(self, "closed", None)
        if closed is not None and (r.get("close") or r.get("error")):
            # A close that failed before it took the handle leaves it.
            r["close again"] = attempt(lambda: h.close_connection(closed))[1]


class Stalled(threading.Thread):
    """A request that the gateway leaves unanswered until an Abort (or
    another call that it stalls)."""

    def __init__(self, host, conn, call=None):
        super().__init__(daemon=True)
        self.host, self.conn, self.error = host, conn, None
        self.call = call or (lambda: run(self.host, self.conn, STALLED))
        self.start()

    def run(self):
        self.error = attempt(self.call)[1]

    def join(self, timeout=None):
        super().join(timeout)
        return not self.is_alive()


class Sweep:
    def __init__(self, given, lib):
        self.params = given["params"]
        self.host = GoHost(lib)
        self.fault = ctypes.CDLL(None)
        self.fault.cvt_alloc_fault_arm.argtypes = [ctypes.c_longlong,
                                                   ctypes.c_longlong]
        self.fault.cvt_alloc_fault_arm_thread.argtypes = [ctypes.c_longlong,
                                                          ctypes.c_longlong]
        self.arm = self.fault.cvt_alloc_fault_arm_thread \
            if given.get("one_thread") else self.fault.cvt_alloc_fault_arm
        self.fault.cvt_alloc_fault_disarm.restype = ctypes.c_longlong
        self.fault.cvt_alloc_fault_failed.restype = ctypes.c_longlong

    def ask(self, line):
        print(json.dumps(line), flush=True)
        return sys.stdin.readline().strip()

    def case(self, index, call, fail_at, in_a_row):
        c = Case(self, index)
        c.report.update({"fail_at": fail_at, "run": in_a_row})
        c.setup(call)
        # The test notes the gateway's sessions before the call, and looks
        # at those the call opened once it ended in an error.
        self.ask({"await": "call", "case": index})
        self.arm(fail_at, in_a_row)
        try:
            _, c.report["error"] = attempt(lambda: c.call(call))
        finally:
            c.report["counted"] = self.fault.cvt_alloc_fault_disarm()
            c.report["failed"] = self.fault.cvt_alloc_fault_failed()
        if c.report["error"]:
            self.ask({"await": "call failed", "case": index,
                      "error": c.report["error"]})
        c.finish(call)
        self.ask(c.report)
        return c.report


def main():
    given = json.loads(sys.stdin.readline())
    sweep = Sweep(given, Library(sys.argv[1]))
    call, in_a_row = given["call"], given["run"]
    # Cases 0 and 1 fail nothing and count the call's allocations, the
    # fewer of the two counts (the first call of a process also makes what
    # every later one finds made; a cancel's count varies with where the
    # rows it ends are closed).
    first = sweep.case(0, call, 0, 1)["counted"]
    count = min(first, sweep.case(1, call, 0, 1)["counted"])
    if given.get("until_clean"):
        covered = []
        for fail_at in range(1, MOST_NS + 1):
            sweep.ask({"await": "tables", "upto": fail_at + 2})
            covered.append(fail_at)
            if not sweep.case(fail_at + 1, call, fail_at,
                              in_a_row)["failed"]:
                break
        print(json.dumps({"call": call, "count": count, "stride": 1,
                          "offset": 0, "covered": covered}), flush=True)
        sys.stdin.readline()
        return
    # The stride that takes "per_run" Ns; or every "runs"-th N, and a
    # smaller stride for a call too small to give eight Ns so.
    if given["per_run"]:
        stride = max(1, math.ceil(count / given["per_run"]))
    else:
        stride = max(1, min(given["runs"], count // 8))
    offset = given["offset"] % stride
    # This host's part of them.
    covered = list(range(1 + offset, count + 1, stride))[
        given["part"]::given["parts"]]
    sweep.ask({"await": "tables", "upto": len(covered) + 2})
    for index, fail_at in enumerate(covered, start=2):
        sweep.case(index, call, fail_at, in_a_row)
    print(json.dumps({"call": call, "count": count, "stride": stride,
                      "offset": offset, "covered": covered}), flush=True)
    sys.stdin.readline()


if __name__ == "__main__":
    main()
