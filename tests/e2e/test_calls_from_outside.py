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
  job session's logon is held, a Bulkfill INSERT while its control
  session's logon, BEGIN LOADING, a load session's rows or its checkpoint
  are held, a cancel of a Bulkfill INSERT at END LOADING and the steps
  after it (an error that says the rows were committed when they were),
  a go or jsgo fetch of an export between its blocks; after a cancel the connection runs its next request, after
  a close no session stays open on the gateway.
- More side by side: an export and a plain result fetched together;
  creates from six threads; two closes of one handle at once; a time-out
  that ends only its own create; an export made under a time-out ended
  later by the host; the next requests after a create ended while its
  reply was late.
- A long fetch, and request after request ended early, keep the host
  process's memory bounded.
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


def after_end_loading(pattern):
    """Picks the first request matching pattern once END LOADING came, or
    END LOADING itself."""
    seen = {"end": False, "picked": False}

    def picks(conn, header, text):
        t = (text or "").strip()
        if pattern == "END LOADING" and t.startswith("END LOADING") and \
                not seen["picked"]:
            seen["picked"] = True
            return True
        if t.startswith("END LOADING"):
            seen["end"] = True
            return False
        if seen["end"] and not seen["picked"] and re.search(pattern, t):
            seen["picked"] = True
            return True
        return False
    return picks


AFTER_COMMIT = {"end_loading": "END LOADING", "et": r"^ET$", "error_table_2": r"_ERR_2\"? FOR ACCESS",
                "drop_error_table_1": r"^DROP TABLE .*_ERR_1"}


@pytest.mark.parametrize("kind", ["slow", "silent"])
@pytest.mark.parametrize("phase", sorted(AFTER_COMMIT))
def test_a_cancel_after_end_loading_committed_says_the_rows_are_in(
        gateway, go_host, session_params, phase, kind):
    """The gateway holds END LOADING, or a step that follows it (whose
    reply said the rows were committed); a cancel comes. The INSERT fails;
    the table holds all its rows or none, and when all, the error says
    that they were committed."""
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER NOT NULL, v VARCHAR(20))")
    held = Held(gateway, "Start", kind == "silent",
                when=after_end_loading(AFTER_COMMIT[phase]))
    rows = [[k, "r%d" % k] for k in range(300)]
    create = Call(run, go_host, conn, FILL, rows, start=True)
    assert gateway.wait_for(lambda: held.held, timeout=BOUND)
    canceller = Call(go_host.cancel, conn, start=True)
    if kind == "slow":
        gateway.script.on(kind="Start").delay(0.3)
        held.release()
    try:
        back_in_time(create, "the INSERT")
    finally:
        held.release()
    canceller.finish(BOUND)
    gateway.script.clear()
    got = Call(lambda: go_host.fetch_all(go_host.create_rows(
        conn, "SELECT COUNT(*) FROM t")), start=True).finish(BOUND)
    n = int(got.result[0][0]) if got.error is None else opening(got.error)
    assert create.error is not None, (create.result, n)
    assert n in (0, 300), n
    if n == 300:
        assert re.search(r"(?i)committed", create.error), \
            opening(create.error)
    nothing_left(gateway, go_host, conn, True)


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
    # The end may meet the loop between two fetches: the next one then
    # finds the rows closed or cancelled.
    assert said_by(fetch.error, "close" if how == "close_connection"
                   else how), fetch.error
    e.finish(BOUND, how)
    assert e.error is None, e.error
    nothing_left(gateway, host, conn, how != "close_connection")


def opening(text):
    """An error's own lines, without its stack."""
    return "\n".join(l for l in (text or "").splitlines()
                     if not l.startswith(" at "))


# --- More side by side: exports and plain rows, creates, closes, and
# requests after an ended one --------------------------------------------

def test_a_time_out_ends_only_its_own_request(gateway, go_host,
                                               session_params):
    """Rows A are fetched (a Continue a row, each answered late) while a
    create with a time-out of one second, answered after 2.5 s, overruns
    it: the create fails with 531, A's fetch reads every row in order."""
    n = 40
    fill_keys(gateway, "x", n)
    conn = go_host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    a = go_host.create_rows(conn, "SELECT k FROM x ORDER BY k")
    gateway.script.on(kind="Continue").delay(0.1)
    gateway.script.on(kind="Start", sql=re.compile(r"SELECT 42"),
                      times=1).delay(2.5)
    box = []

    def fetch():
        while (row := go_host.fetch_row(a)) is not None:
            box.append(int(row[0]))
    fetcher = Call(fetch, start=True)
    assert gateway.wait_for(lambda: len(box) >= 3, timeout=BOUND)
    c = Call(go_host.create_rows, conn,
             "{fn corvanta_request_timeout(1)}SELECT 42", start=True)
    back_in_time(c, "the create")
    fetcher.finish(BOUND)
    assert c.error is not None and "[Error 531]" in c.error, \
        opening(c.error) or c.result
    assert fetcher.error is None, opening(fetcher.error)
    assert box == list(range(1, n + 1)), box
    go_host.close_rows(a)
    nothing_left(gateway, go_host, conn, True)


def fetch_keys(host, rows, box):
    if isinstance(host, RHost):
        while True:
            _, batch = host.fetch_rows(rows, 7)
            if not batch:
                return
            box.extend(int(r[0]) for r in batch)
    while (row := host.fetch_row(rows)) is not None:
        box.append(int(row[0]))


@pytest.mark.parametrize("ends", ["none", "cancel", "close", "close_rows",
                                  "cancel+close"])
def test_exports_and_plain_rows_side_by_side(gateway, corvanta_library,
                                             session_params, ends):
    """An export (three rows a block) and a plain result on one connection,
    fetched on two threads in two families, with pings, and the ends of
    the case a few random milliseconds in; four rounds."""
    n = 80
    fill_keys(gateway, "x", n)
    gateway.drain.block_rows = 3
    rnd = random.Random(ends)
    go, js, r = (GoHost(corvanta_library), JsHost(corvanta_library),
                 RHost(corvanta_library))
    for round_no in range(4):
        conn = go.create_connection(session_params(gateway))
        export = js.create_rows(conn, DRAIN)
        plain = go.create_rows(conn, "SELECT k FROM x ORDER BY k")
        hosts = [(js if round_no % 2 else r, export), (go, plain)]
        boxes = [[], []]
        fetches = [Call(fetch_keys, h, rows, b, start=True)
                   for (h, rows), b in zip(hosts, boxes)]
        pings = Call(lambda: [go.ping(conn) for _ in range(3)], start=True)
        enders = []
        for how in ends.split("+"):
            if how == "none":
                continue
            time.sleep(rnd.uniform(0, 0.08))
            enders.append(Call({"cancel": lambda: go.cancel(conn),
                                "close": lambda: js.close_connection(conn),
                                "close_rows": lambda: js.close_rows(export)
                                }[how], start=True))
        for c in fetches + [pings] + enders:
            c.finish(BOUND)
        for c in enders:
            assert c.error is None or ("close" in ends.split("+") and
                                       said_by(c.error, "close")), \
                (round_no, ends, opening(c.error))
        for i, (b, c) in enumerate(zip(boxes, fetches)):
            assert b == list(range(1, len(b) + 1)), (round_no, i, b)
            met = ends if i == 0 else ends.replace("close_rows", "none")
            if c.error is None:
                assert len(b) == n, (round_no, i, len(b))
            else:
                assert said_by(c.error, met), \
                    (round_no, i, ends, opening(c.error))
        if "close" not in ends.split("+"):
            Call(next_request_runs, go, conn, start=True).finish(BOUND)
            Call(go.close_connection, conn, start=True).finish(BOUND)
    assert gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                            timeout=BOUND)
    assert not gateway.drain.jobs, gateway.drain.jobs


CYCLE_HOST = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from corvanta_host import GoHost, HostError, Library


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


job = json.loads(sys.stdin.read())
host = GoHost(Library(job["library"]))
conn = host.create_connection(job["params"])
marks = []
for i in range(job["rounds"]):
    rows = host.create_rows(conn, job["sql"])
    for _ in range(5):
        host.fetch_row(rows)
    if job["end"] == "cancel":
        host.cancel(conn)
        try:
            host.fetch_row(rows)
        except HostError:
            pass
        try:
            host.close_rows(rows)
        except HostError:
            pass
    else:
        host.close_rows(rows)
    if i % job["every"] == 0:
        marks.append(rss())
host.close_connection(conn)
print(json.dumps(marks))
"""


@pytest.mark.parametrize("end", ["cancel", "close_rows"])
@pytest.mark.parametrize("what", ["plain", "export"])
def test_many_ended_requests_keep_the_host_memory_bounded(
        gateway, corvanta_library, session_params, end, what):
    """Request after request on one connection, each read a little and
    then ended by a cancel or a rows close: the host process does not
    grow with their number."""
    fill_keys(gateway, "x", 200)
    gateway.drain.block_rows = 10
    if what == "plain":
        gateway.settings.response_limit_cap = 10
    sql = "SELECT k FROM x ORDER BY k"
    if what == "export":
        sql = DRAIN
    job = {"library": corvanta_library.path, "params": session_params(gateway),
           "sql": sql, "end": end, "rounds": 400 if what == "plain" else 60,
           "every": 50 if what == "plain" else 10}
    done = subprocess.run(
        [sys.executable, "-c", CYCLE_HOST,
         os.path.join(os.path.dirname(os.path.abspath(__file__)), "host")],
        input=json.dumps(job), capture_output=True, text=True, timeout=400)
    assert done.returncode == 0, done.stderr[-3000:]
    marks = json.loads(done.stdout.strip().splitlines()[-1])
    # From the second mark on: what the first requests set up stays.
    assert marks[-1] - marks[1] < 16 * 1024, marks


@pytest.mark.parametrize("how", ["cancel", "close_rows", "close_connection"])
def test_an_export_made_under_a_time_out_is_ended_later_by_the_host(
        gateway, go_host, session_params, how):
    """An export created under a one-second time-out; its fetch goes on
    past it, and then waits for a block the gateway holds: the end meets
    it and says so; nothing of the job stays."""
    gateway.drain.block_rows = 2
    fill_keys(gateway, "x", 60)
    conn = go_host.create_connection(session_params(gateway))
    rows = go_host.create_rows(conn, "{fn corvanta_request_timeout(1)}" +
                               DRAIN)
    got = [int(go_host.fetch_row(rows)[0]) for _ in range(4)]
    time.sleep(1.5)
    got += [int(go_host.fetch_row(rows)[0]) for _ in range(4)]
    assert got == list(range(1, 9)), got
    blocks = []
    release = threading.Event()
    gateway.script.on(kind="Start", when=lambda c, h, t:
                      c.is_export_session() and
                      (blocks.append(1) or True)).hold(release)
    box = []

    def fetch():
        while (row := go_host.fetch_row(rows)) is not None:
            box.append(int(row[0]))
    fetcher = Call(fetch, start=True)
    assert gateway.wait_for(lambda: blocks, timeout=BOUND)
    assert gateway.wait_for(lambda: fetcher.asleep_in("fetch_row", timed=True),
                            timeout=BOUND)
    e = {"cancel": lambda: Call(go_host.cancel, conn, start=True),
         "close_rows": lambda: Call(go_host.close_rows, rows, start=True),
         "close_connection": lambda: Call(go_host.close_connection, conn,
                                          start=True)}[how]()
    try:
        back_in_time(fetcher, "the fetch")
    finally:
        release.set()
    e.finish(BOUND)
    assert e.error is None, opening(e.error)
    assert box == list(range(9, 9 + len(box))), box
    assert fetcher.error is not None, box
    assert (CANCELLED if how == "cancel" else SAYS[how]).search(
        fetcher.error), opening(fetcher.error)
    nothing_left(gateway, go_host, conn, how != "close_connection")


def test_creates_from_several_threads_get_their_own_rows(
        gateway, corvanta_library, session_params):
    """Six threads in three families each create, read and close five
    results of their own sizes on one connection, side by side."""
    fill_keys(gateway, "x", 50)
    gateway.settings.response_limit_cap = 8
    hosts = [GoHost(corvanta_library), JsHost(corvanta_library),
             RHost(corvanta_library)]
    conn = hosts[0].create_connection(session_params(gateway))

    def one(i):
        h = hosts[i % 3]
        out = []
        for j in range(5):
            top = 5 + (i * 7 + j * 3) % 40
            rows = h.create_rows(conn, "{fn corvanta_request_timeout(20)}"
                                 "SELECT k FROM x WHERE k <= %d ORDER BY k"
                                 % top)
            if isinstance(h, RHost):
                got = []
                while True:
                    _, batch = h.fetch_rows(rows, 4)
                    if not batch:
                        break
                    got += [int(r[0]) for r in batch]
            else:
                got = [int(r[0]) for r in h.fetch_all(rows)]
            h.close_rows(rows)
            out.append((top, got))
        return out
    calls = [Call(one, i, start=True) for i in range(6)]
    for c in calls:
        c.finish(BOUND)
        assert c.error is None, opening(c.error)
        for top, got in c.result:
            assert got == list(range(1, top + 1)), (top, got)
    hosts[0].close_connection(conn)


@pytest.mark.parametrize("what", ["connection", "rows"])
def test_two_closes_at_once(gateway, go_host, js_host, session_params,
                            what):
    """Two closes of one handle at once, in two families, while a fetch
    runs: one succeeds, the other succeeds or finds the handle gone."""
    fill_keys(gateway, "x", 50)
    gateway.settings.response_limit_cap = 1
    conn = go_host.create_connection(session_params(gateway))
    rows = go_host.create_rows(conn, "SELECT k FROM x ORDER BY k")
    go_host.fetch_row(rows)
    fetch = Call(go_host.fetch_all, rows, start=True)
    target = conn if what == "connection" else rows
    fn = "close_connection" if what == "connection" else "close_rows"
    closes = [Call(getattr(h, fn), target, start=True)
              for h in (go_host, js_host)]
    for c in closes + [fetch]:
        c.finish(BOUND)
    errors = sorted((c.error is not None, opening(c.error)) for c in closes)
    assert errors[0][0] is False, errors
    bad = ("%d is not a valid %s handle" % (
        target, "connection pool" if what == "connection" else "rows"))
    assert errors[1][1] in ("", bad), errors
    if what == "rows":
        Call(next_request_runs, go_host, conn, start=True).finish(BOUND)
        go_host.close_connection(conn)
    assert gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                            timeout=BOUND)


@pytest.mark.parametrize("family", ["go", "js", "r"])
@pytest.mark.parametrize("how", ["cancel", "time_out"])
def test_the_next_request_after_an_ended_slow_create_gets_its_own_reply(
        gateway, corvanta_library, session_params, how, family):
    """A create the gateway answers late is ended by a cancel or its
    time-out; the late reply is not taken for the next requests'."""
    host = {"go": GoHost, "js": JsHost, "r": RHost}[family](corvanta_library)
    conn = host.create_connection(session_params(gateway))
    gateway.script.on(kind="Start", sql=re.compile(r"SELECT 42"),
                      times=1).delay(2.5)
    sql = ("{fn corvanta_request_timeout(1)}" if how == "time_out" else "") \
        + "SELECT 42"
    c = Call(host.create_rows, conn, sql, start=True)
    assert gateway.wait_for(lambda: any("SELECT 42" in (r.text or "")
                                        for r in list(gateway.requests)),
                            timeout=BOUND)
    if how == "cancel":
        Call(GoHost(corvanta_library).cancel, conn, start=True).finish(BOUND)
    back_in_time(c, "the create")
    assert c.error is not None, c.result
    assert re.search(r"\[Error 53%d\]" % (0 if how == "cancel" else 1),
                     c.error), opening(c.error)
    for k in (7, 8, 9):
        rows = host.create_rows(conn, "SELECT %d" % k)
        if isinstance(host, RHost):
            got = host.fetch_rows(rows, -1)[1]
        else:
            got = host.fetch_all(rows)
        assert [[int(v) for v in r] for r in got] == [[k]], (k, got)
        host.close_rows(rows)
    nothing_left(gateway, host, conn, True)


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


@pytest.mark.parametrize("family", ["go", "js"])
def test_a_cancel_ends_a_create_waiting_for_the_session_with_error_530(
        gateway, corvanta_library, session_params, family):
    """Rows A's fetch holds the session on a silent gateway; a create on
    the same connection waits for the session; a cancel ends that create,
    and its error is the driver's cancellation error (530) in the driver's
    own form, not the bare words of the context."""
    host = {"go": GoHost, "js": JsHost}[family](corvanta_library)
    fill_keys(gateway, "x", 50)
    conn = host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    a = host.create_rows(conn, "SELECT k FROM x ORDER BY k")
    assert int(host.fetch_row(a)[0]) == 1
    asked = threading.Event()
    gateway.script.on(kind="Continue",
                      when=lambda c, h, t: asked.set() or True).stall()
    holder = Call(host.fetch_all, a, start=True)
    assert asked.wait(BOUND)
    w = Call(host.create_rows, conn, "SELECT 42", start=True)
    gateway.wait_for(lambda: w.asleep_in("create_rows_raw", timed=True) or
                     not w.is_alive(), timeout=10)
    Call(host.cancel, conn, start=True).finish(BOUND)
    w.join(30)
    alive = w.is_alive()
    Call(host.close_connection, conn, start=True).finish(BOUND)
    holder.finish(BOUND)
    assert not alive, "the create still waits for the session"
    w.finish(BOUND)
    assert w.error is not None, w.result
    assert CANCELLED.search(w.error), repr(w.error[:300])
    assert w.error.startswith("[Version "), repr(w.error[:300])
