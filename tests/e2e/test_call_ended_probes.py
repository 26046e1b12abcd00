"""An end (a cancel, a close of the rows or of the connection, or two of
them at once) that meets a call of many exchanges at one of its phases,
against a slow gateway (the held message is answered after the end, and
every later one late) and a silent one (nothing more is answered, the
Abort included): the call comes back within one Abort reply time and a
margin with an error that says what ended it; after a cancel or a rows
close the connection runs its next request; its close returns, no session
stays open on the gateway and no bulk job is left.

The phases: a Bulkfill INSERT while a load session logs on, while its END
LOADING is awaited and while error table 1 is read; a Bulkdrain SELECT
while BEGIN BULKDRAIN or the export's SELECT is awaited; one R-family
fetch of a large batch between an export's blocks; a rows close that waits
for END BULKDRAIN when a second end comes; a goNextResult or rgoFetchRows
held in a Continue when two ends come a few milliseconds apart. Also:
calls made while a close of the connection waits are refused at once;
fetches that run past the request's time-out read every row (the time-out
bounds only the creation of the rows), while a bulk create that overruns
it on a slow gateway fails with its code and leaves no job; a close of the
connection ends a rows close that waits for its cancel's reply."""

import re
import threading
import time

import pytest

from bulk_tables import fill_keys
from corvanta_host import GoHost, RHost
from host_call import BOUND, Call
from test_host_bulk import run

# The library's Abort reply time; a call an end meets is back within it
# and a margin fit for a loaded machine.
ABORT_REPLY = 10.0
MARGIN = 20.0
# What the slow gateway adds to each reply after the end.
SLOW = 0.3

SAYS = {
    "cancel": re.compile(r"(?i)cancell?ed"),
    "close_rows": re.compile(r"The rows were closed while"),
    "close_connection": re.compile(r"The connection handle was closed "
                                   r"while"),
}
CANCELLED = re.compile(r"\[Error 530\] The context associated with this SQL "
                       r"request has been canceled by another thread")


def end(host, conn, rows, how):
    """The end on a thread of its own; a cancel is the general family's,
    whatever family made the call."""
    if how == "close_rows":
        return Call(host.close_rows, rows, start=True)
    if how == "cancel":
        return Call(GoHost(host.lib).cancel, conn, start=True)
    return Call(host.close_connection, conn, start=True)


def back_in_time(call, what):
    call.join(ABORT_REPLY + MARGIN)
    assert not call.is_alive(), "%s still runs after the end" % what
    if call.crash is not None:
        raise call.crash
    return call


def next_request_runs(host, conn):
    rows = host.create_rows(conn, "SELECT 1")
    if isinstance(host, RHost):
        got = host.fetch_rows(rows, -1)[1]
    else:
        got = [host.fetch_row(rows)]
    assert [[int(v) for v in row] for row in got] == [[1]], got
    host.close_rows(rows)


def nothing_left(gw, host, conn, still_open):
    """With nothing scripted any more: an open connection runs its next
    request and closes; every session of the gateway ends, no job stays."""
    gw.script.clear()
    if still_open:
        Call(next_request_runs, host, conn, start=True).finish(BOUND)
        closer = Call(host.close_connection, conn, start=True).finish(BOUND)
        assert closer.error is None, closer.error
    assert gw.wait_for(lambda: all(c.closed for c in gw.connections),
                       timeout=BOUND), [c.conn_id for c in gw.connections
                                        if not c.closed]
    assert not gw.bulk.loads, gw.bulk.loads
    assert not gw.drain.jobs, gw.drain.jobs


class Held:
    """Holds the messages `pick` takes until release(); `held` lists their
    sessions. Silent: the Abort is never answered either."""

    def __init__(self, gw, kind, silent, **match):
        self.event = threading.Event()
        self.held = []
        pick = match.pop("when", None)

        def when(conn, header, text):
            if pick is not None and not pick(conn, header, text):
                return False
            self.held.append(conn.conn_id)
            return True
        gw.script.on(kind=kind, when=when, **match).hold(self.event)
        if silent:
            gw.script.on(kind="Abort").withhold()

    def release(self):
        self.event.set()


def nth(n):
    """Picks the n-th message it is asked about from now on."""
    seen = []

    def picks(conn, header, text):
        seen.append(conn.conn_id)
        return len(seen) == n
    return picks


def ended_at_a_phase(gw, host, conn, call, held, how, gateway_kind):
    """Makes the end once the gateway holds the call's message; the slow
    gateway then answers it, and every later request late. The call's
    error, the end having returned without one."""
    assert gw.wait_for(lambda: held.held, timeout=BOUND)
    ender = end(host, conn, None, how)
    if gateway_kind == "slow":
        gw.script.on(kind="Start").delay(SLOW)
        held.release()
    try:
        back_in_time(call, "the create")
    finally:
        held.release()
    ender.finish(BOUND, how)
    assert ender.error is None, ender.error
    assert call.error is not None, call.result
    return call.error


# --- A Bulkfill INSERT ----------------------------------------------------

FILL = ("{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}"
        "{fn corvanta_error_query_interval(200)}INSERT INTO t VALUES (?, ?)")

FILL_PHASES = {
    # The control and auxiliary sessions log on; the first load session's
    # logon is held.
    "load_logon": ("Connect", {"when": nth(3)}),
    "end_loading": ("Start", {"sql": re.compile(r"^END LOADING"),
                              "times": 1}),
    # A refused row: the INSERT reads error table 1.
    "error_table": ("Start", {"sql": re.compile(r"_ERR_1"), "times": 1}),
}
FILL_CASES = [(phase, how, kind) for phase in FILL_PHASES
              for how in ("cancel", "close_connection")
              for kind in ("slow", "silent")]


@pytest.mark.parametrize("phase,how,kind", FILL_CASES,
                         ids=["-".join(c) for c in FILL_CASES])
def test_an_end_ends_a_bulkfill_insert_at_each_phase(
        gateway, go_host, session_params, phase, how, kind):
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER NOT NULL, v VARCHAR(20))")
    message, match = FILL_PHASES[phase]
    if "when" in match:
        match = dict(match, when=nth(3))
    held = Held(gateway, message, kind == "silent", **match)
    rows = [[1, "a"], [None if phase == "error_table" else 2, "b"],
            [3, "c"]]
    create = Call(run, go_host, conn, FILL, rows, start=True)
    error = ended_at_a_phase(gateway, go_host, conn, create, held, how, kind)
    assert (CANCELLED if how == "cancel" else SAYS[how]).search(error), error
    nothing_left(gateway, go_host, conn, how == "cancel")


# --- A Bulkdrain SELECT ---------------------------------------------------

DRAIN = ("{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}"
         "SELECT k FROM x ORDER BY k")


def the_exports_select(conn, header, text):
    return conn.connect_function == 1 and \
        (text or "").lstrip().upper().startswith("SELECT")


DRAIN_PHASES = {
    "begin": {"sql": re.compile(r"^BEGIN BULKDRAIN")},
    "select": {"when": the_exports_select},
}
DRAIN_CASES = [(phase, how, kind) for phase in DRAIN_PHASES
               for how in ("cancel", "close_connection")
               for kind in ("slow", "silent")]


@pytest.mark.parametrize("phase,how,kind", DRAIN_CASES,
                         ids=["-".join(c) for c in DRAIN_CASES])
def test_an_end_ends_a_bulkdrain_create_at_each_phase(
        gateway, go_host, session_params, phase, how, kind):
    fill_keys(gateway, "x", 20)
    conn = go_host.create_connection(session_params(gateway))
    held = Held(gateway, "Start", kind == "silent", **DRAIN_PHASES[phase])
    create = Call(go_host.create_rows, conn, DRAIN, start=True)
    error = ended_at_a_phase(gateway, go_host, conn, create, held, how, kind)
    assert (CANCELLED if how == "cancel" else SAYS[how]).search(error), error
    nothing_left(gateway, go_host, conn, how == "cancel")


# --- One large batch of an export, between its blocks ---------------------

BATCH_CASES = [(how, kind) for how in ("close_rows", "cancel",
                                       "close_connection")
               for kind in ("slow", "silent")]


@pytest.mark.parametrize("how,kind", BATCH_CASES,
                         ids=["-".join(c) for c in BATCH_CASES])
def test_an_end_ends_one_large_batch_of_an_export(
        gateway, r_host, session_params, how, kind):
    """One rgoFetchRows asks for every row of an export of one-row blocks;
    the slow gateway answers each block late (the whole batch would take
    a minute), the silent one stops answering after a few."""
    gateway.drain.block_rows = 1
    fill_keys(gateway, "x", 400)
    conn = r_host.create_connection(session_params(gateway))
    rows = r_host.create_rows(conn, DRAIN)
    blocks = []

    def block(c, header, text):
        if not c.is_export_session():
            return False
        blocks.append(c.conn_id)
        return kind == "slow" or len(blocks) > 4
    rule = gateway.script.on(kind="Start", when=block)
    if kind == "slow":
        rule.delay(SLOW)
    else:
        rule.stall()
    fetch = Call(r_host.fetch_rows, rows, 100000, start=True)
    assert gateway.wait_for(lambda: len(blocks) > 4, timeout=BOUND)
    ender = end(r_host, conn, rows, how)
    back_in_time(fetch, "the batch")
    assert fetch.error is not None, fetch.result
    assert (CANCELLED if how == "cancel" else SAYS[how]).search(
        fetch.error), fetch.error
    ender.finish(BOUND, how)
    assert ender.error is None, ender.error
    nothing_left(gateway, r_host, conn, how != "close_connection")


# --- A rows close that waits for END BULKDRAIN meets a second end ---------

END_CASES = [(None, "slow"), ("cancel", "slow"), ("close_connection", "slow"),
             ("close_connection", "silent")]


@pytest.mark.parametrize("second,kind", END_CASES,
                         ids=["%s-%s" % c for c in END_CASES])
def test_a_rows_close_at_end_bulkdrain_meets_a_second_end(
        gateway, go_host, session_params, second, kind):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", 40)
    conn = go_host.create_connection(session_params(gateway))
    rows = go_host.create_rows(conn, DRAIN)
    assert int(go_host.fetch_row(rows)[0]) == 1
    held = Held(gateway, "Start", kind == "silent",
                sql=re.compile(r"^END BULKDRAIN"))
    closer = Call(go_host.close_rows, rows, start=True)
    assert gateway.wait_for(lambda: held.held, timeout=BOUND)
    ender = end(go_host, conn, rows, second) if second else None
    if kind == "slow":
        time.sleep(SLOW)
        held.release()
    try:
        back_in_time(closer, "the rows close")
    finally:
        held.release()
    if second == "close_connection":
        # The close broke the control session under the rows close's wait.
        assert closer.error is not None and \
            SAYS["close_connection"].search(closer.error), closer.error
    else:
        assert closer.error is None, closer.error
    if ender is not None:
        ender.finish(BOUND, second)
        assert ender.error is None, ender.error
    nothing_left(gateway, go_host, conn, second != "close_connection")


# --- Two ends a few milliseconds apart on one call in flight --------------

ROWS = 300
HELD = 3


def next_result(host, rows):
    return host.next_result(rows)


def fetch_batch(host, rows):
    return host.fetch_rows(rows, ROWS)


CALLS = {"goNextResult": (GoHost, next_result),
         "rgoFetchRows": (RHost, fetch_batch)}
COMBOS = ["close_rows+cancel", "cancel+close_rows", "cancel+close_connection",
          "close_rows+close_connection", "close_rows+close_rows",
          "cancel+cancel"]
# A silent gateway holds the cancel and the rows close for the whole Abort
# reply time; with a close of the connection among the two ends it is cheap.
TWO_CASES = [(call, combo, kind) for call in CALLS for combo in COMBOS
             for kind in ("slow", "silent")
             if kind == "slow" or "close_connection" in combo]


@pytest.mark.parametrize("call,combo,kind", TWO_CASES,
                         ids=["-".join(c) for c in TWO_CASES])
def test_two_ends_a_few_milliseconds_apart(gateway, corvanta_library,
                                           session_params, call, combo, kind):
    """A plain result of one row a reply, its first row read; the gateway
    holds the call's third Continue, and (slow) answers it once the ends'
    Abort came, every later Continue late."""
    family, fn = CALLS[call]
    host = family(corvanta_library)
    fill_keys(gateway, "big", ROWS)
    conn = host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    rows = host.create_rows(conn, "SELECT k FROM big ORDER BY k")
    continues = []
    release = threading.Event()
    gateway.script.on(kind="Continue",
                      when=lambda c, h, t: continues.append(1) or
                      len(continues) == HELD).hold(release)
    if kind == "slow":
        gateway.script.on(kind="Continue",
                          when=lambda c, h, t: len(continues) > HELD
                          ).delay(SLOW)
    c = Call(fn, host, rows, start=True)
    assert gateway.wait_for(lambda: len(continues) >= HELD, timeout=BOUND)
    first, second = combo.split("+")
    enders = [end(host, conn, rows, first)]
    time.sleep(0.005)
    enders.append(end(host, conn, rows, second))
    if kind == "slow":
        if "close_connection" not in combo:
            assert gateway.wait_for(lambda: gateway.received("Abort"),
                                    timeout=BOUND)
        release.set()
    try:
        back_in_time(c, call)
    finally:
        release.set()
    assert c.error is not None, c.result
    assert SAYS[first].search(c.error) or SAYS[second].search(c.error), \
        c.error
    for how, e in zip((first, second), enders):
        e.finish(BOUND, how)
    errors = [e.error for e in enders]
    if combo == "close_rows+close_rows":
        # The handle is gone by the time the second close looks it up.
        assert errors[0] is None, errors
        assert errors[1] in (None, "%d is not a valid rows handle" % rows), \
            errors
    else:
        assert errors == [None, None], errors
    nothing_left(gateway, host, conn, "close_connection" not in combo)


# --- Calls made while a close of the connection waits ---------------------

LATE = {
    "ping": lambda h, conn, rows: h.ping(conn),
    "cancel": lambda h, conn, rows: h.cancel(conn),
    "create_rows": lambda h, conn, rows: h.create_rows(conn, "SELECT 1"),
    "fetch_row": lambda h, conn, rows: h.fetch_row(rows),
    "metadata": lambda h, conn, rows: h.metadata(rows),
    "next_result": lambda h, conn, rows: h.next_result(rows),
    "close_rows": lambda h, conn, rows: h.close_rows(rows),
}
REFUSED = {
    "cancel": "%(conn)d is not a valid connection pool handle",
    "create_rows": "%(conn)d is not a valid connection pool handle",
}


@pytest.mark.parametrize("late", sorted(LATE))
def test_a_call_made_while_a_connection_close_waits_is_refused_at_once(
        gateway, go_host, session_params, late):
    """The close waits for its Logoff's reply, which the gateway holds
    until the late call has returned: the call never waits for the close."""
    fill_keys(gateway, "big", 50)
    conn = go_host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    rows = go_host.create_rows(conn, "SELECT k FROM big ORDER BY k")
    assert int(go_host.fetch_row(rows)[0]) == 1
    held = Held(gateway, "Logoff", False)
    closer = Call(go_host.close_connection, conn, start=True)
    assert gateway.wait_for(lambda: held.held, timeout=BOUND)
    try:
        c = Call(LATE[late], go_host, conn, rows, start=True).finish(BOUND)
        assert closer.is_alive(), "the close did not wait for its Logoff"
    finally:
        held.release()
    if late == "ping":
        assert c.result == 0 and c.error is None, (c.result, c.error)
    else:
        expected = REFUSED.get(
            late, "%(rows)d is a rows handle whose connection was closed "
            "(connection handle %(conn)d)") % {"conn": conn, "rows": rows}
        assert c.error == expected, c.error
    closer.finish(BOUND)
    assert closer.error is None, closer.error
    nothing_left(gateway, go_host, conn, False)


# --- Fetches that run past the request's time-out --------------------------

TIME_OUT = {"escape": ("{fn corvanta_request_timeout(1)}", {}),
            "parameter": ("", {"request_timeout": 1})}


@pytest.mark.parametrize("way", sorted(TIME_OUT))
@pytest.mark.parametrize("what", ["export", "plain"])
def test_fetches_past_the_request_time_out_read_every_row(
        gateway, go_host, session_params, what, way):
    """A time-out of one second; the rows come late enough that reading
    them all takes a few: every row comes, in order."""
    n = 40
    fill_keys(gateway, "x", n)
    escape, extra = TIME_OUT[way]
    conn = go_host.create_connection(session_params(gateway, **extra))
    if what == "export":
        gateway.drain.block_rows = 2
        gateway.script.on(kind="Start",
                          when=lambda c, h, t: c.is_export_session()
                          ).delay(0.2)
        sql = escape + DRAIN
    else:
        gateway.settings.response_limit_cap = 1
        gateway.script.on(kind="Continue").delay(0.1)
        sql = escape + "SELECT k FROM x ORDER BY k"
    rows = go_host.create_rows(conn, sql)
    began = time.monotonic()
    fetch = Call(go_host.fetch_all, rows, start=True).finish(BOUND)
    assert fetch.error is None, fetch.error
    assert [int(r[0]) for r in fetch.result] == list(range(1, n + 1))
    # The reads did outlast the time-out.
    assert time.monotonic() - began > 1.5
    go_host.close_rows(rows)
    nothing_left(gateway, go_host, conn, True)


# --- A create that overruns its time-out on a slow gateway ----------------

OVERRUN = {
    "bulkfill": ("{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}"
                 "INSERT INTO t VALUES (?, ?)", [[1, "a"], [2, "b"]]),
    "bulkdrain": (DRAIN, None),
}


@pytest.mark.parametrize("job", sorted(OVERRUN))
def test_a_bulk_create_that_overruns_its_time_out_on_a_slow_gateway(
        gateway, go_host, session_params, job):
    """Every logon and request is answered after 0.4 s: the job's many
    exchanges outlast a time-out of one second. The create fails with the
    time-out's code, leaves no job, and the connection runs on."""
    fill_keys(gateway, "x", 20)
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    for kind in ("Connect", "Start"):
        gateway.script.on(kind=kind).delay(0.4)
    sql, rows = OVERRUN[job]
    create = Call(go_host.create_rows, conn,
                  "{fn corvanta_request_timeout(1)}" + sql, rows,
                  start=True)
    back_in_time(create, "the create")
    assert create.error is not None and \
        re.search(r"\[Error 531\]", create.error), \
        create.error or create.result
    nothing_left(gateway, go_host, conn, True)


def test_a_connection_close_ends_a_rows_close_waiting_for_its_cancel_reply(
        gateway, go_host, session_params):
    """The rows close's cancel is answered in part, then the gateway falls
    silent; a close of the connection ends the rows close at once, which
    says the connection handle was closed, and the close reports nothing."""
    fill_keys(gateway, "big", 50)
    conn = go_host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    rows = go_host.create_rows(conn, "SELECT k FROM big ORDER BY k")
    assert int(go_host.fetch_row(rows)[0]) == 1
    asked = []
    gateway.script.on(kind="Continue",
                      when=lambda c, h, t: asked.append(1) or True
                      ).stall_mid_body(2)
    closer = Call(go_host.close_rows, rows, start=True)
    assert gateway.wait_for(
        lambda: any((m.note or "").startswith("stall_mid_body")
                    for m in gateway.messages), timeout=BOUND)
    ender = end(go_host, conn, rows, "close_connection")
    back_in_time(closer, "the rows close")
    assert closer.error is not None and \
        SAYS["close_connection"].search(closer.error), closer.error
    ender.finish(BOUND, "close_connection")
    assert ender.error is None, ender.error
    nothing_left(gateway, go_host, conn, False)


# A rows close with no call on its own rows, while another call holds the
# session on a silent gateway (a fetch of other rows, a ping): the close
# comes back by its deadline, saying the rows close when that call returns;
# the connection's close then ends both, and the rows with it.
DRAIN_ONE = ("{fn corvanta_require_bulkdrain}{fn corvanta_sessions(1)}"
             "SELECT k FROM big ORDER BY k")
BUSY = {"fetch": "Continue", "ping": "Start"}
LEFT_TO_CALL = re.compile(r"another call on their connection had not let go "
                          r"of it by the close's deadline")


@pytest.mark.parametrize("idle_kind", ["plain", "export"])
@pytest.mark.parametrize("busy", sorted(BUSY))
def test_a_rows_close_beside_a_call_that_holds_the_session(
        gateway, go_host, session_params, busy, idle_kind):
    fill_keys(gateway, "big", 100)
    conn = go_host.create_connection(session_params(gateway))
    idle = go_host.create_rows(
        conn, DRAIN_ONE if idle_kind == "export" else
        "SELECT k FROM big ORDER BY k DESC")
    go_host.fetch_row(idle)
    # One row a reply from now on: the other rows' fetch needs Continues.
    gateway.settings.response_limit_cap = 1
    other = go_host.create_rows(conn, "SELECT k FROM big ORDER BY k")
    assert int(go_host.fetch_row(other)[0]) == 1
    asked = threading.Event()
    gateway.script.on(kind=BUSY[busy],
                      when=lambda c, h, t: not c.connect_function and
                      not c.is_export_session() and
                      (asked.set() or True)).stall()
    call = Call({"fetch": lambda: go_host.fetch_all(other),
                 "ping": lambda: go_host.ping(conn)}[busy], start=True)
    assert asked.wait(BOUND), "the busy call's message never came"
    closer = back_in_time(Call(go_host.close_rows, idle, start=True),
                          "the rows close")
    assert closer.error is not None and LEFT_TO_CALL.search(closer.error), \
        closer.error
    Call(go_host.close_connection, conn, start=True).finish(BOUND)
    call.finish(BOUND)
    nothing_left(gateway, go_host, conn, still_open=False)


# A Bulkfill INSERT that pauses between two asks of error table 1 (which
# has not caught up yet) is ended by a cancel or a close of the connection
# within the bound, not after the pause: the pause ends with the job's
# sessions.
@pytest.mark.parametrize("how", ["cancel", "close_connection"])
def test_an_end_ends_the_pause_between_error_table_asks(
        gateway, go_host, session_params, how):
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER NOT NULL, v VARCHAR(20))")
    asked = threading.Event()
    gateway.script.on(kind="Start", sql=re.compile(
        r"COUNT\(\*\) AS BIGINT\) FROM .*_ERR_1"),
        when=lambda c, h, t: asked.set() or True).reply_rows(
        [("c", "BIGINT")], [(0,)])
    create = Call(run, go_host, conn,
                  "{fn corvanta_require_bulkfill}{fn corvanta_sessions(1)}"
                  "{fn corvanta_error_query_interval(600000)}"
                  "INSERT INTO t VALUES (?, ?)", [[1, "a"], [None, "b"]],
                  start=True)
    assert asked.wait(BOUND), "error table 1 was never asked"
    ender = back_in_time(end(go_host, conn, None, how), how)
    back_in_time(create, "the INSERT")
    assert create.error is not None and SAYS[how].search(create.error), \
        create.error
    if how == "close_connection":
        assert ender.error is None, ender.error
    nothing_left(gateway, go_host, conn, still_open=how == "cancel")
