"""A close of a connection, and a cancel of its request, each take one
deadline as they start (one Abort reply time on), and every wait they
cause ends by it: the rows' closes, each export's END BULKDRAIN and its
sessions' Logoffs, and the application session's own Logoff. No case reads
a duration; what the gateway receives shows it:

- a close ends its exports side by side: every export's END BULKDRAIN (or
  every job session's Logoff) arrives, though none is answered;
- those waits use the deadline up, so the application session's Logoff,
  which a close taking a fresh deadline would send, is never sent, and the
  close says so instead of saying the Logoff went unanswered;
- a cancel ends its exports side by side as a close does: with the first
  export's END BULKDRAIN unanswered, the others' still go out (their
  sessions end without a Logoff, as every job session a cancel ends);
- a cancel whose closes wait for a fetch in flight (and so run on the
  fetch's thread, after it) hands them its deadline: the fetch's cut uses
  it up, and no export then sends END BULKDRAIN or a Logoff it could not
  wait for;
- a close with two loads open ends them in turn, each rollback's clean-up
  under the close's deadline: the first load's END LOADING, unanswered,
  uses it up, and the second load's rollback then sends none (a clean-up
  on a deadline of its own would wait one reply time for each).

A close that races a cancel of an export cuts the cancel's wait; that cut
is its own doing, not a failure it reports."""

import re
import threading

import pytest

from bulk_tables import fill_keys
from host_call import BOUND, Call
from test_host_bulk import run

DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(1)}"
ROWS = 40
EXPORTS = 3
NOT_SENT = "The Logoff message was not sent"


def is_job_session(conn):
    return conn.is_export_session() or conn.connect_function == 1


def app_sessions(gw):
    return [c for c in gw.connections if not is_job_session(c)]


def open_exports(gateway, go_host, session_params, count):
    """`count` exports open on one connection, each read a row into."""
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", ROWS)
    conn = go_host.create_connection(session_params(gateway))
    rows = []
    for i in range(count):
        r = go_host.create_rows(
            conn, DRAIN + "SELECT k FROM x WHERE k > %d ORDER BY k" % i)
        assert int(go_host.fetch_row(r)[0]) == i + 1
        rows.append(r)
    assert len([c for c in gateway.connections if is_job_session(c)]) == \
        2 * count
    return conn, rows


def record(gateway, arrived, **match):
    """Never answers the messages `match` names; `arrived` counts them."""
    lock = threading.Lock()

    def when(conn, header, text):
        if match.get("jobs_only") and not is_job_session(conn):
            return False
        with lock:
            arrived.append(conn.conn_id)
        return True

    on = {k: v for k, v in match.items() if k != "jobs_only"}
    gateway.script.on(when=when, **on).stall()


def requests_with(gw, text):
    return [r for r in list(gw.requests) if text in (r.text or "")]


def next_connection_works(gateway, go_host, session_params):
    """With nothing stalled any more, a new connection runs a request."""
    gateway.script.clear()
    again = go_host.create_connection(session_params(gateway))
    one = go_host.create_rows(again, "SELECT 1")
    assert [int(v) for v in go_host.fetch_row(one)] == [1]
    go_host.close_rows(one)
    go_host.close_connection(again)


@pytest.mark.parametrize("stalled", ["end_bulkdrain", "logoff"])
def test_a_close_ends_its_exports_side_by_side_under_one_deadline(
        gateway, go_host, session_params, stalled):
    conn, _ = open_exports(gateway, go_host, session_params, EXPORTS)
    arrived = []
    if stalled == "end_bulkdrain":
        record(gateway, arrived, kind="Start",
               sql=re.compile("END BULKDRAIN"))
        expected = EXPORTS
    else:
        record(gateway, arrived, kind="Logoff", jobs_only=True)
        expected = 2 * EXPORTS

    closer = Call(go_host.close_connection, conn, start=True).finish()

    assert closer.error is not None
    unanswered = ("did not answer END BULKDRAIN" if stalled == "end_bulkdrain"
                  else "did not answer the Logoff message")
    assert unanswered in closer.error, closer.error
    assert NOT_SENT in closer.error, closer.error
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    # Side by side: every stalled message went out.
    assert len(arrived) == expected, arrived
    # One deadline: the jobs' waits used it up, and the application
    # session's Logoff was never sent.
    apps = app_sessions(gateway)
    assert len(apps) == 1
    assert not gateway.received("Logoff", conn_id=apps[0].conn_id)

    next_connection_works(gateway, go_host, session_params)


def stall_first(gateway, arrived, **match):
    """Never answers the first message `match` names, answers the rest;
    `arrived` lists the connection of each, in order."""
    lock = threading.Lock()

    def when(conn, header, text):
        with lock:
            arrived.append(conn.conn_id)
            return len(arrived) == 1

    gateway.script.on(when=when, **match).stall()


@pytest.mark.parametrize("call", ["close", "cancel"])
def test_the_first_export_silent_the_others_still_end_under_one_deadline(
        gateway, go_host, session_params, call):
    conn, _ = open_exports(gateway, go_host, session_params, EXPORTS)
    arrived = []
    stall_first(gateway, arrived, kind="Start",
                sql=re.compile("END BULKDRAIN"))

    if call == "close":
        ender = Call(go_host.close_connection, conn, start=True).finish()
        assert "did not answer END BULKDRAIN" in ender.error, ender.error
    else:
        ender = Call(go_host.cancel, conn, start=True).finish()
        assert ender.error is None, ender.error
    job_sessions = [c for c in gateway.connections if is_job_session(c)]
    gateway.wait_for(lambda: all(c.closed for c in job_sessions),
                     timeout=BOUND)

    # Side by side: the silent export held none of the others back.
    assert len(requests_with(gateway, "END BULKDRAIN")) == EXPORTS
    assert len(arrived) == EXPORTS, arrived
    # A close logs the answered exports' control sessions off, and their
    # export sessions, which it ends whole; the silent one's control
    # session, its reply still owed, does not. A cancel sends no job
    # session's Logoff at all.
    assert not gateway.received("Logoff", conn_id=arrived[0])
    logged_off = [c for c in job_sessions
                  if gateway.received("Logoff", conn_id=c.conn_id)]
    if call == "close":
        for conn_id in arrived[1:]:
            assert gateway.received("Logoff", conn_id=conn_id), conn_id
        assert len(logged_off) == 2 * (EXPORTS - 1), \
            [c.conn_id for c in logged_off]
    else:
        assert logged_off == [], [c.conn_id for c in logged_off]

    gateway.script.clear()
    if call == "cancel":
        # The connection lives on; its close reports what the cancel lost.
        closer = Call(go_host.close_connection, conn, start=True).finish()
        assert closer.error is None or "END BULKDRAIN" in closer.error, \
            closer.error
    next_connection_works(gateway, go_host, session_params)


def test_a_cancels_closes_run_after_a_fetch_in_flight_under_its_deadline(
        gateway, go_host, session_params):
    conn, _ = open_exports(gateway, go_host, session_params, EXPORTS)
    # A plain SELECT on the same session whose rows need Continue messages,
    # one row read; its fetch then waits on a Continue never answered.
    gateway.settings.response_limit_cap = 1024
    for sql in ["CREATE TABLE big (a INTEGER, b VARCHAR(20))",
                "INSERT INTO big WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL "
                "SELECT i + 1 FROM r WHERE i < 300) SELECT i, 'row ' || i "
                "FROM r"]:
        go_host.close_rows(go_host.create_rows(conn, sql))
    big = go_host.create_rows(conn, "SELECT a, b FROM big ORDER BY a")
    assert [int(v) for v in go_host.fetch_row(big)[:1]] == [1]
    stuck = threading.Event()
    gateway.script.on(kind="Continue", times=1,
                      when=lambda c, h, t: stuck.set() or True).stall()
    arrived = []
    record(gateway, arrived, kind="Start", sql=re.compile("END BULKDRAIN"))
    fetch = Call(go_host.fetch_all, big, start=True)
    assert stuck.wait(BOUND), "the fetch sent no Continue"

    # The fetch holds the session: the cancel's closes wait for it and run
    # on its thread once its wait is cut, by the cancel's deadline.
    canceller = Call(go_host.cancel, conn, start=True).finish()
    assert canceller.error is None, canceller.error
    fetch.finish()
    assert fetch.error is not None
    job_sessions = [c for c in gateway.connections if is_job_session(c)]
    gateway.wait_for(lambda: all(c.closed for c in job_sessions),
                     timeout=BOUND)

    # The cut of the fetch used the deadline up: no export's end had time
    # left to wait for END BULKDRAIN's reply or a Logoff's, so none was
    # sent, rather than one Abort reply time spent on each in turn.
    assert requests_with(gateway, "END BULKDRAIN") == []
    assert arrived == []
    assert not any(gateway.received("Logoff", conn_id=c.conn_id)
                   for c in job_sessions)

    gateway.script.clear()
    closer = Call(go_host.close_connection, conn, start=True).finish()
    assert closer.error is None or "END BULKDRAIN" in closer.error, \
        closer.error
    next_connection_works(gateway, go_host, session_params)


def test_a_close_that_cuts_a_cancels_export_end_reports_no_failure(
        gateway, go_host, session_params):
    conn, _ = open_exports(gateway, go_host, session_params, 1)
    asked = threading.Event()
    gateway.script.on(kind="Start", sql=re.compile("END BULKDRAIN"),
                      when=lambda c, h, t: asked.set() or True).stall()
    # The cancel closes the export's rows on its own thread and waits for
    # END BULKDRAIN; the close comes while it waits.
    canceller = Call(go_host.cancel, conn, start=True)
    assert asked.wait(BOUND), "no END BULKDRAIN came"
    closer = Call(go_host.close_connection, conn, start=True).finish()
    canceller.finish()

    assert closer.error is None, closer.error
    assert canceller.error is None, canceller.error
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    # The application session ended with its Logoff.
    apps = app_sessions(gateway)
    assert len(apps) == 1
    assert len(gateway.received("Logoff", conn_id=apps[0].conn_id)) == 1

    next_connection_works(gateway, go_host, session_params)


LOAD = ("{fn corvanta_require_bulkfill}{fn corvanta_sessions(1)}"
        "INSERT INTO %s VALUES (?, ?)")


def test_a_close_ends_its_loads_in_turn_under_one_deadline(
        gateway, go_host, session_params):
    conn = go_host.create_connection(session_params(gateway))
    tables = ["t", "u"]
    for table in tables:
        run(go_host, conn, "CREATE TABLE %s (k INTEGER, v VARCHAR(20))" % table)
    run(go_host, conn, "{fn corvanta_nativesql}{fn corvanta_autocommit_off}")
    # Two loads open, one a table; no END LOADING went out yet.
    for table in tables:
        assert run(go_host, conn, LOAD % table, [[1, "a"], [2, "b"]]) == 2
    assert len(gateway.bulk.loads) == 2, gateway.bulk.loads
    assert requests_with(gateway, "END LOADING") == []
    arrived = []
    record(gateway, arrived, kind="Start", sql=re.compile("END LOADING"))

    closer = Call(go_host.close_connection, conn, start=True).finish()

    assert closer.error is not None
    assert "END LOADING" in closer.error, closer.error
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    # The first rollback's END LOADING used the deadline up: the second
    # load's rollback sent none.
    assert len(arrived) == 1, arrived
    assert len(requests_with(gateway, "END LOADING")) == 1
    apps = [c for c in gateway.connections if not c.connect_function]
    assert len(apps) == 1, [c.conn_id for c in apps]
    assert not gateway.received("Logoff", conn_id=apps[0].conn_id)

    next_connection_works(gateway, go_host, session_params)
