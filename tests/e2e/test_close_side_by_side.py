"""A close that ends a Bulkdrain job ends the job's sessions side by side
under one deadline, so that a gateway that stops answering holds the close
about one Abort reply time, not one per session.

Side by side is shown by arrivals, never by a wall time: the gateway holds
every job session's Logoff until it has received the Logoffs of all of
them. Side by side, they all arrive, are answered, and the close succeeds;
closed in turn, the first is held until the close gives up on it.

END BULKDRAIN is awaited as long as a Logoff: a gateway that never answers
it does not hold the close for ever; the close says what went unanswered,
the control session ends without its Logoff (its stream is out of step)
and the next connection works."""

import re
import threading

import pytest

from bulk_tables import fill_keys
from host_call import Call
from test_host_bulk import run

# Tells "ends" from "hangs" on a loaded machine.
BOUND = 60
ROWS = 60
SELECT = "SELECT k FROM x ORDER BY k"


def drain_sql(sessions):
    return ("{fn corvanta_require_bulkdrain}{fn corvanta_sessions(%d)}"
            % sessions) + SELECT


def is_job_session(conn):
    """A Bulkdrain job's export session or its control session."""
    return conn.is_export_session() or conn.connect_function == 1


def hold_logoffs_until_all_arrive(gw, count):
    """Holds the Logoff of every job session until the gateway has received
    those of `count` job sessions; the event tells that they all came."""
    arrived, everyone = set(), threading.Event()

    def when(conn, header, text):
        if not is_job_session(conn):
            return False
        arrived.add(conn.conn_id)
        if len(arrived) >= count:
            everyone.set()
        return True

    gw.script.on(kind="Logoff", when=when).hold(everyone)
    return everyone


def open_export(gateway, go_host, session_params, sessions):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", ROWS)
    conn = go_host.create_connection(session_params(gateway))
    rows = go_host.create_rows(conn, drain_sql(sessions))
    got = [go_host.fetch_row(rows) for _ in range(3)]
    assert [int(r[0]) for r in got] == [1, 2, 3]
    return conn, rows


def job_sessions(gw):
    return [c for c in gw.connections if is_job_session(c)]


@pytest.mark.parametrize("sessions", [1, 2, 4])
@pytest.mark.parametrize("close", ["connection", "rows"])
def test_a_close_logs_every_job_session_off_side_by_side(
        gateway, go_host, session_params, close, sessions):
    conn, rows = open_export(gateway, go_host, session_params, sessions)
    everyone = hold_logoffs_until_all_arrive(gateway, sessions + 1)

    closer = Call(go_host.close_connection if close == "connection"
                  else go_host.close_rows,
                  conn if close == "connection" else rows, start=True).finish()

    assert closer.error is None, closer.error
    assert everyone.is_set()
    jobs = job_sessions(gateway)
    assert len(jobs) == sessions + 1
    for c in jobs:
        assert len(gateway.received("Logoff", conn_id=c.conn_id)) == 1, c
    ended = [r for r in list(gateway.requests)
             if "END BULKDRAIN" in (r.text or "")]
    assert len(ended) == 1
    if close == "rows":
        go_host.close_connection(conn)
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    assert not gateway.drain.jobs
    assert not gateway.errors, gateway.errors


UNANSWERED = "did not answer END BULKDRAIN"


@pytest.mark.parametrize("close", ["connection", "rows"])
def test_a_close_whose_end_bulkdrain_goes_unanswered_ends_and_says_so(
        gateway, go_host, session_params, close):
    conn, rows = open_export(gateway, go_host, session_params, 2)
    gateway.script.on(kind="Start", sql=re.compile("END BULKDRAIN")).stall()

    if close == "connection":
        closer = Call(go_host.close_connection, conn, start=True).finish()
    else:
        closer = Call(go_host.close_rows, rows, start=True).finish()
        Call(go_host.close_connection, conn, start=True).finish()

    assert closer.error is not None
    assert UNANSWERED in closer.error, closer.error
    control = [c for c in gateway.connections if c.connect_function == 1]
    assert len(control) == 1
    # Out of step with its gateway: the control session ends without its
    # Logoff. The wait for END BULKDRAIN took the close's whole deadline:
    # the export sessions end with their sockets.
    assert not gateway.received("Logoff", conn_id=control[0].conn_id)
    assert len([c for c in gateway.connections
                if c.is_export_session()]) == 2
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)

    # The next connection works.
    gateway.script.clear()
    again = go_host.create_connection(session_params(gateway))
    rows = go_host.create_rows(again, "SELECT k FROM x ORDER BY k")
    assert len(go_host.fetch_all(rows)) == ROWS
    go_host.close_rows(rows)
    go_host.close_connection(again)


FILL_INSERT = "{fn corvanta_require_bulkfill}{fn corvanta_sessions(%d)}" \
    "INSERT INTO t VALUES (?, ?)"


@pytest.mark.parametrize("sessions", [1, 2, 4])
def test_a_connection_close_logs_a_loading_bulkfill_jobs_sessions_off_side_by_side(
        gateway, go_host, session_params, sessions):
    conn = go_host.create_connection(session_params(gateway))
    app = gateway.connections[-1].conn_id
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    run(go_host, conn, "{fn corvanta_nativesql}{fn corvanta_autocommit_off}")
    assert run(go_host, conn, FILL_INSERT % sessions,
               [[k, "r%d" % k] for k in range(1, 5)]) == 4
    jobs = [c for c in gateway.connections if c.conn_id != app]
    # The auxiliary and control sessions besides the load sessions.
    assert len(jobs) >= sessions + 1
    arrived, everyone = set(), threading.Event()

    def when(conn, header, text):
        if conn.conn_id == app:
            return False
        arrived.add(conn.conn_id)
        if len(arrived) >= len(jobs):
            everyone.set()
        return True

    gateway.script.on(kind="Logoff", when=when).hold(everyone)

    # The close rolls the load back (its sessions log off, fresh ones end
    # the load) and closes the job: every Logoff is answered.
    closer = Call(go_host.close_connection, conn, start=True).finish()

    assert closer.error is None, closer.error
    assert everyone.is_set()
    for c in jobs:
        assert len(gateway.received("Logoff", conn_id=c.conn_id)) == 1, c
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    assert not gateway.bulk.loads
    assert not gateway.errors, gateway.errors
