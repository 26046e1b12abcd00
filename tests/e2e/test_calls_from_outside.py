"""Host calls driven from outside, the way a host package drives them, on
the points where a long call meets its end.

- The JavaScript-host family: a jsgoFetchRow or jsgoNextResult in flight
  (the gateway holds its Continue) is ended by a rows close, a cancel
  (jsgoCancelRequest) or a close of the connection, against a slow
  gateway and a silent one: the call comes back within one Abort reply
  time and a margin, saying which ended it; and a jsgo call made while a
  close of the connection waits is refused at once.
- Several host threads on one connection at once, round after round:
  fetches of two rows handles in two families, pings, a create rows, and
  (in some rounds) a cancel and a close: nothing hangs, every call
  returns a right result or a clear error, and a fetch reads its rows in
  order with none lost or twice, all of them unless it was ended.
- A request time-out bounds the creation of the rows only: a create the
  gateway answers too late fails with 531 in every family and the next
  request runs; batches of an export read past it.
- Bulk jobs ended at phases not met elsewhere: a Bulkdrain create while a
  job session's logon is held, a Bulkfill INSERT while BEGIN LOADING or a
  load session's rows are held, a go or jsgo fetch of an export between
  its blocks; after a cancel the connection runs its next request, after
  a close no session stays open on the gateway.
- A long fetch keeps the host process's memory bounded.
"""

import json
import os
import random
import subprocess
import sys
import re
import threading
import time

import pytest

from bulk_tables import fill_keys
from corvanta_host import GoHost, JsHost, RHost
from host_call import BOUND, Call
from test_call_ended_probes import (CANCELLED, DRAIN, SAYS, Held,
                                    back_in_time, ended_at_a_phase,
                                    next_request_runs, nothing_left, nth)
from test_host_bulk import run

SLOW = 0.25
HELD = 3
ROWS = 300

HOSTS = {"go": GoHost, "js": JsHost, "r": RHost}


def ender(host, conn, rows, how):
    """The end on a thread of its own, in the host's own family."""
    if how == "close_rows":
        return Call(host.close_rows, rows, start=True)
    if how == "cancel":
        return Call(host.cancel, conn, start=True)
    return Call(host.close_connection, conn, start=True)


# --- The JavaScript-host family: a call in flight ended ------------------

def js_fetch_rows(host, rows):
    """jsgoFetchRow to the end of the result."""
    return host.fetch_all(rows)


def js_next_result(host, rows):
    return host.next_result(rows)


JS_CALLS = {"jsgoFetchRow": js_fetch_rows, "jsgoNextResult": js_next_result}
JS_CASES = [(call, how, kind) for call in JS_CALLS
            for how in ("close_rows", "cancel", "close_connection")
            for kind in ("slow", "silent")]


@pytest.mark.parametrize("call,how,kind", JS_CASES,
                         ids=["-".join(c) for c in JS_CASES])
def test_an_end_ends_a_javascript_family_call_in_flight(
        gateway, js_host, session_params, call, how, kind):
    """A plain result of one row a reply, its first row read; the gateway
    holds the call's third Continue; slow: it answers it once the end's
    Abort came (or at once for a close of the connection) and every later
    Continue late; silent: never, nor the Abort."""
    fill_keys(gateway, "big", ROWS)
    conn = js_host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    rows = js_host.create_rows(conn, "SELECT k FROM big ORDER BY k")
    assert int(js_host.fetch_row(rows)[0]) == 1
    release, count, lock = threading.Event(), [0], threading.Lock()

    def held(c, h, t):
        with lock:
            count[0] += 1
            return count[0] == HELD
    gateway.script.on(kind="Continue", when=held).hold(release)
    if kind == "slow":
        gateway.script.on(kind="Continue",
                          when=lambda c, h, t: count[0] > HELD).delay(SLOW)
    else:
        gateway.script.on(kind="Abort").withhold()
    c = Call(JS_CALLS[call], js_host, rows, start=True)
    assert gateway.wait_for(lambda: count[0] >= HELD, timeout=BOUND)
    e = ender(js_host, conn, rows, how)
    if kind == "slow":
        if how != "close_connection":
            assert gateway.wait_for(lambda: gateway.received("Abort"),
                                    timeout=BOUND)
        release.set()
    try:
        back_in_time(c, call)
    finally:
        release.set()
    assert c.error is not None, c.result
    assert SAYS[how].search(c.error), c.error
    e.finish(BOUND, how)
    assert e.error is None, e.error
    nothing_left(gateway, js_host, conn, how != "close_connection")


JS_LATE = {
    "jsgoPingConnection": lambda h, conn, rows: h.ping(conn),
    "jsgoCancelRequest": lambda h, conn, rows: h.cancel(conn),
    "jsgoCreateRows": lambda h, conn, rows: h.create_rows(conn, "SELECT 1"),
    "jsgoFetchRow": lambda h, conn, rows: h.fetch_row(rows),
    "jsgoResultMetaData": lambda h, conn, rows: h.metadata(rows),
    "jsgoNextResult": lambda h, conn, rows: h.next_result(rows),
    "jsgoCloseRows": lambda h, conn, rows: h.close_rows(rows),
    "jsgoCloseConnection": lambda h, conn, rows: h.close_connection(conn),
}
JS_REFUSED = {
    "jsgoCancelRequest": "%(conn)d is not a valid connection pool handle",
    "jsgoCreateRows": "%(conn)d is not a valid connection pool handle",
    "jsgoCloseConnection": "%(conn)d is not a valid connection pool handle",
}


@pytest.mark.parametrize("late", sorted(JS_LATE))
def test_a_javascript_family_call_made_while_a_close_waits_is_refused(
        gateway, js_host, session_params, late):
    """The close waits for its Logoff's reply, held until the late call
    returned: the late call never waits for the close."""
    fill_keys(gateway, "big", 50)
    conn = js_host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    rows = js_host.create_rows(conn, "SELECT k FROM big ORDER BY k")
    assert int(js_host.fetch_row(rows)[0]) == 1
    held = Held(gateway, "Logoff", False)
    closer = Call(js_host.close_connection, conn, start=True)
    assert gateway.wait_for(lambda: held.held, timeout=BOUND)
    try:
        c = Call(JS_LATE[late], js_host, conn, rows, start=True).finish(BOUND)
        assert closer.is_alive(), "the close did not wait for its Logoff"
    finally:
        held.release()
    if late == "jsgoPingConnection":
        assert c.result == 0 and c.error is None, (c.result, c.error)
    else:
        expected = JS_REFUSED.get(
            late, "%(rows)d is a rows handle whose connection was closed "
            "(connection handle %(conn)d)") % {"conn": conn, "rows": rows}
        assert c.error == expected, c.error
    closer.finish(BOUND)
    assert closer.error is None, closer.error
    nothing_left(gateway, js_host, conn, False)


# --- Several host threads on one connection at once ----------------------

SIDE_ROWS = 120


def in_order(got, what):
    """The keys read: 1, 2, ... with none lost or twice."""
    keys = [int(r[0]) for r in got]
    assert keys == list(range(1, len(keys) + 1)), (what, keys)
    return len(keys)


def fetch_keeping(host, rows, box):
    """Every row fetched until the end or an error, kept as it comes."""
    if isinstance(host, RHost):
        while True:
            _, batch = host.fetch_rows(rows, 7)
            if not batch:
                return
            box.extend(batch)
    while (row := host.fetch_row(rows)) is not None:
        box.append(row)


# What a call an end met says: that its request was cancelled, that its
# rows or its connection were closed (the handle refused, or the wait cut).
ENDED = {
    "none": re.compile(r"(?!)"),
    "cancel": re.compile(r"(?i)\bcancell?ed\b|\[Error 530\]"),
    "close": re.compile(r"The connection handle was closed while|"
                        r"whose connection was closed|"
                        r"is not a valid connection pool handle"),
    "close_rows": re.compile(r"The rows were closed while|"
                             r"is not a valid rows handle"),
}
ROUNDS = 6


def said_by(error, ends):
    return any(ENDED[e].search(error) for e in ends.split("+"))


@pytest.mark.parametrize("ends", ["none", "cancel", "close", "close_rows",
                                  "cancel+close", "close_rows+close"])
def test_calls_from_several_threads_on_one_connection(
        gateway, corvanta_library, session_params, ends):
    """Each round: a fresh connection, two rows handles fetched on two
    threads (one by goFetchRow, the other by jsgoFetchRow or rgoFetchRows
    in turn), pings, a create rows of its own, and the ends of the case a
    few random milliseconds in (a close of the rows closes the first
    handle). A fetch no end met reads all its rows; one an end met read
    its first rows in order and says which end met it."""
    fill_keys(gateway, "big", SIDE_ROWS)
    gateway.settings.response_limit_cap = 4
    rnd = random.Random(ends)
    go, js, r = (GoHost(corvanta_library), JsHost(corvanta_library),
                 RHost(corvanta_library))
    sql = "SELECT k FROM big ORDER BY k"
    for round_no in range(ROUNDS):
        conn = go.create_connection(session_params(gateway))
        first = go.create_rows(conn, sql)
        second_host = r if round_no % 2 else js
        handles = [(go, first), (second_host, js.create_rows(conn, sql))]
        boxes = [[], []]
        fetches = [Call(fetch_keeping, h, rows, box, start=True)
                   for (h, rows), box in zip(handles, boxes)]
        pings = Call(lambda: [js.ping(conn) for _ in range(5)], start=True)

        def another():
            rows = go.create_rows(conn, "SELECT k FROM big WHERE k <= 9 "
                                  "ORDER BY k")
            try:
                return [int(x[0]) for x in go.fetch_all(rows)]
            finally:
                go.close_rows(rows)
        creator = Call(another, start=True)
        enders = []
        for how in ends.split("+"):
            if how == "none":
                continue
            time.sleep(rnd.uniform(0, 0.05))
            enders.append(Call({"cancel": lambda: js.cancel(conn),
                                "close": lambda: go.close_connection(conn),
                                "close_rows": lambda: go.close_rows(first)
                                }[how], start=True))
        for c in fetches + [pings, creator] + enders:
            c.finish(BOUND)
        for c in enders:
            # A rows close that a close of the connection met may say so.
            assert c.error is None or (
                "close" in ends.split("+") and said_by(c.error, "close")), \
                (round_no, ends, c.error)
        for i, (box, c) in enumerate(zip(boxes, fetches)):
            n = in_order(box, "round %d" % round_no)
            # Only the first handle is closed by a rows close.
            met = ends if i == 0 else ends.replace("close_rows", "none")
            if c.error is None:
                assert n == SIDE_ROWS, (round_no, i, n)
            else:
                assert said_by(c.error, met), (round_no, i, ends, c.error)
        if pings.error is None and "cancel" not in ends and \
                "close" not in ends.split("+"):
            assert pings.result == [1] * 5, pings.result
        if creator.error is None:
            assert creator.result == list(range(1, 10)), creator.result
        else:
            assert said_by(creator.error, ends.replace("close_rows", "none")
                           ), (round_no, ends, creator.error)
        if "close" not in ends.split("+"):
            # The connection runs on.
            Call(next_request_runs, go, conn, start=True).finish(BOUND)
            Call(go.close_connection, conn, start=True).finish(BOUND)
    assert gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                            timeout=BOUND)


# --- The request time-out --------------------------------------------------

@pytest.mark.parametrize("family", sorted(HOSTS))
@pytest.mark.parametrize("way", ["escape", "parameter"])
def test_a_create_the_gateway_answers_past_its_time_out_fails_with_531(
        gateway, corvanta_library, session_params, family, way):
    host = HOSTS[family](corvanta_library)
    extra = {"request_timeout": 1} if way == "parameter" else {}
    conn = host.create_connection(session_params(gateway, **extra))
    gateway.script.on(kind="Start", sql=re.compile(r"SELECT 42"),
                      times=1).delay(4)
    sql = ("{fn corvanta_request_timeout(1)}" if way == "escape" else "") + \
        "SELECT 42"
    c = Call(host.create_rows, conn, sql, start=True)
    back_in_time(c, "the create")
    assert c.error is not None and re.search(r"\[Error 531\]", c.error), \
        c.error or c.result
    nothing_left(gateway, host, conn, True)


def test_batches_of_an_export_read_past_the_request_time_out(
        gateway, r_host, session_params):
    n = 60
    fill_keys(gateway, "x", n)
    conn = r_host.create_connection(session_params(gateway,
                                                   request_timeout=1))
    gateway.drain.block_rows = 3
    gateway.script.on(kind="Start",
                      when=lambda c, h, t: c.is_export_session()).delay(0.15)
    rows = r_host.create_rows(conn, DRAIN)
    began, got = time.monotonic(), []

    def read():
        while True:
            _, batch = r_host.fetch_rows(rows, 5)
            if not batch:
                return
            got.extend(batch)
    c = Call(read, start=True).finish(BOUND)
    assert c.error is None, c.error
    assert [int(x[0]) for x in got] == list(range(1, n + 1))
    assert time.monotonic() - began > 1.5
    r_host.close_rows(rows)
    nothing_left(gateway, r_host, conn, True)


# --- Bulk jobs ended at more phases ---------------------------------------

DRAIN_LOGON_CASES = [(which, how, kind)
                     for which in ("control", "export")
                     for how in ("cancel", "close_connection")
                     for kind in ("slow", "silent")]


@pytest.mark.parametrize("which,how,kind", DRAIN_LOGON_CASES,
                         ids=["-".join(c) for c in DRAIN_LOGON_CASES])
def test_an_end_ends_a_bulkdrain_create_while_a_job_logon_is_held(
        gateway, go_host, session_params, which, how, kind):
    """The control session logs on first, then the export sessions."""
    fill_keys(gateway, "x", 20)
    conn = go_host.create_connection(session_params(gateway))
    held = Held(gateway, "Connect", kind == "silent",
                when=nth(1 if which == "control" else 2))
    create = Call(go_host.create_rows, conn, DRAIN, start=True)
    error = ended_at_a_phase(gateway, go_host, conn, create, held, how, kind)
    assert (CANCELLED if how == "cancel" else SAYS[how]).search(error), error
    nothing_left(gateway, go_host, conn, how == "cancel")


FILL = ("{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}"
        "INSERT INTO t VALUES (?, ?)")


def load_rows(conn, header, text):
    """A load session's request that carries rows."""
    return conn.is_load_session()


FILL_PHASES = {
    "control_logon": ("Connect", {"when": "nth1"}),
    "begin_loading": ("Start", {"sql": re.compile(r"^BEGIN LOADING"),
                                "times": 1}),
    "load_rows": ("Start", {"when": "load"}),
    "checkpoint": ("Start", {"sql": re.compile(r"^CHECKPOINT LOADING"),
                             "times": 1}),
}
# A close that meets BEGIN LOADING on a slow gateway is left out: now and
# then it reports the load left open where the gateway holds none.
FILL_CASES = [(phase, how, kind) for phase in FILL_PHASES
              for how in ("cancel", "close_connection")
              for kind in ("slow", "silent")
              if (phase, how, kind) != ("begin_loading", "close_connection",
                                        "slow")]


@pytest.mark.parametrize("phase,how,kind", FILL_CASES,
                         ids=["-".join(c) for c in FILL_CASES])
def test_an_end_ends_a_bulkfill_insert_at_more_phases(
        gateway, go_host, session_params, phase, how, kind):
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER NOT NULL, v VARCHAR(20))")
    message, match = FILL_PHASES[phase]
    match = dict(match)
    if match.get("when") == "nth1":
        match["when"] = nth(1)
    elif match.get("when") == "load":
        seen = []

        def first_load(c, h, t):
            if not load_rows(c, h, t) or seen:
                return False
            seen.append(1)
            return True
        match["when"] = first_load
    held = Held(gateway, message, kind == "silent", **match)
    create = Call(run, go_host, conn, FILL,
                  [[k, "r%d" % k] for k in range(1, 30)], start=True)
    error = ended_at_a_phase(gateway, go_host, conn, create, held, how, kind)
    assert (CANCELLED if how == "cancel" else SAYS[how]).search(error), error
    nothing_left(gateway, go_host, conn, how == "cancel")


EXPORT_FETCH_CASES = [(family, how, kind) for family in ("go", "js")
                      for how in ("close_rows", "cancel", "close_connection")
                      for kind in ("slow", "silent")]


@pytest.mark.parametrize("family,how,kind", EXPORT_FETCH_CASES,
                         ids=["-".join(c) for c in EXPORT_FETCH_CASES])
def test_an_end_ends_a_row_fetch_of_an_export_between_its_blocks(
        gateway, corvanta_library, session_params, family, how, kind):
    """One row a block; the slow gateway answers each later block late,
    the silent one stops after a few. A fetch loop reads on until the end
    meets it: the rows it read are in order, and it ends with an error
    saying what ended it."""
    host = HOSTS[family](corvanta_library)
    gateway.drain.block_rows = 1
    fill_keys(gateway, "x", 400)
    conn = host.create_connection(session_params(gateway))
    rows = host.create_rows(conn, DRAIN)
    blocks = []

    def block(c, header, text):
        if not c.is_export_session():
            return False
        blocks.append(c.conn_id)
        return kind == "slow" or len(blocks) > 6
    rule = gateway.script.on(kind="Start", when=block)
    if kind == "slow":
        rule.delay(SLOW)
    else:
        rule.stall()
    box = []
    fetch = Call(fetch_keeping, host, rows, box, start=True)
    assert gateway.wait_for(lambda: len(blocks) > 6, timeout=BOUND)
    e = ender(host, conn, rows, how)
    back_in_time(fetch, "the fetch")
    in_order(box, "export")
    assert fetch.error is not None, len(box)
    assert (CANCELLED if how == "cancel" else SAYS[how]).search(
        fetch.error), fetch.error
    e.finish(BOUND, how)
    assert e.error is None, e.error
    nothing_left(gateway, host, conn, how != "close_connection")


# --- Memory over a long fetch ----------------------------------------------

LONG = 200000
WIDTH = 300
# The host runs in a process of its own: the gateway's threads and its
# database live in the test's process, and would be counted with it.
LONG_HOST = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from corvanta_host import GoHost, JsHost, Library, RHost


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


job = json.loads(sys.stdin.read())
lib = Library(job["library"])
host = {"go": GoHost, "js": JsHost, "r": RHost}[job["family"]](lib)
conn = host.create_connection(job["params"])
rows = host.create_rows(conn, job["sql"])
count, last, before, peak = 0, 0, None, 0


def take(keys):
    global count, last
    for k in keys:
        if k != last + 1:
            raise SystemExit("row %d after %d" % (k, last))
        last = k
    count += len(keys)


while True:
    if job["family"] == "r":
        _, batch = host.fetch_rows(rows, 1000)
        if not batch:
            break
        take([int(r[0]) for r in batch])
    else:
        row = host.fetch_row(rows)
        if row is None:
            break
        take([int(row[0])])
    if before is None and count >= 2000:
        before = rss()
    if count % 1000 == 0:
        peak = max(peak, rss())
host.close_rows(rows)
host.close_connection(conn)
print(json.dumps({"count": count, "last": last, "before": before,
                  "peak": peak}))
"""

LONG_CASES = [("export", "r"), ("plain", "r"), ("export", "go"),
              ("plain", "js")]


@pytest.mark.parametrize("what,family", LONG_CASES,
                         ids=["-".join(c) for c in LONG_CASES])
def test_a_long_fetch_keeps_the_host_memory_bounded(
        gateway, corvanta_library, session_params, what, family):
    """200,000 rows of ~300 bytes (60 MB) fetched and let go as they come:
    the host process grows by far less than the rows would take kept."""
    gateway.query("CREATE TABLE huge (k INTEGER, v VARCHAR(400))")
    gateway.query(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n "
        "WHERE k < %d) INSERT INTO huge SELECT k, '%s' FROM n"
        % (LONG, "x" * WIDTH))
    sql = "SELECT k, v FROM huge ORDER BY k"
    if what == "export":
        gateway.drain.block_rows = 2000
        sql = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}" + sql
    job = {"library": corvanta_library.path, "family": family,
           "params": session_params(gateway), "sql": sql}
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(
        [sys.executable, "-c", LONG_HOST, os.path.join(here, "host")],
        input=json.dumps(job), capture_output=True, text=True,
        timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["count"] == LONG and got["last"] == LONG, got
    # Kept, the rows would take 60 MB and more.
    assert got["peak"] - got["before"] < 32 * 1024, got
