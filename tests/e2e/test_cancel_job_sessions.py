"""A cancel with no call in flight ends the Bulkdrain exports of the
requests it ends: it sends each job's END BULKDRAIN, and every session of
each job, its control session and its export sessions alike, ends without
a Logoff (broken, its socket closed). So a gateway that would leave Logoffs
unanswered holds the cancel no longer than the replies it must have.

What the gateway records shows it: one END BULKDRAIN a job, no Logoff from
any job session, every job session closed; the cancelled rows say so when
next fetched, and the close of the connection afterwards logs the
application session off as ever."""

import pytest

from bulk_tables import fill_keys
from host_call import BOUND, Call



def drain_sql(sessions, export):
    """An export's request; each export of a session has a text of its
    own."""
    return ("{fn corvanta_require_bulkdrain}{fn corvanta_sessions(%d)}"
            "SELECT k FROM x WHERE k > -%d ORDER BY k" % (sessions, export))


def is_job_session(conn):
    """A Bulkdrain job's export session or its control session."""
    return conn.is_export_session() or conn.connect_function == 1


@pytest.mark.parametrize("sessions", [1, 2, 4])
@pytest.mark.parametrize("exports", [1, 2])
def test_a_cancel_ends_every_job_session_without_its_logoff(
        gateway, go_host, session_params, exports, sessions):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", 60)
    conn = go_host.create_connection(session_params(gateway))
    handles = []
    for export in range(exports):
        rows = go_host.create_rows(conn, drain_sql(sessions, export))
        got = [go_host.fetch_row(rows) for _ in range(3)]
        assert [int(r[0]) for r in got] == [1, 2, 3]
        handles.append(rows)
    jobs = [c for c in gateway.connections if is_job_session(c)]
    assert len([c for c in jobs if c.connect_function == 1]) == exports
    # A Logoff sent would be left unanswered: the cancel would wait for it.
    gateway.script.on(
        kind="Logoff", when=lambda c, header, text: is_job_session(c)
    ).withhold()

    cancel = Call(go_host.cancel, conn, start=True).finish(BOUND, "cancel")
    assert cancel.error is None, cancel.error

    gateway.wait_for(lambda: all(c.closed for c in jobs), timeout=BOUND)
    assert [c.conn_id for c in jobs
            if gateway.received("Logoff", conn_id=c.conn_id)] == []
    ended = [r for r in list(gateway.requests)
             if "END BULKDRAIN" in (r.text or "")]
    assert len(ended) == exports
    for rows in handles:
        fetch = Call(go_host.fetch_row, rows, start=True).finish(BOUND)
        assert fetch.error is not None and "cancel" in fetch.error.lower(), \
            fetch.error or fetch.result

    gateway.script.clear()
    for rows in handles:
        # Its error (the request was cancelled) is not what this is about.
        Call(go_host.close_rows, rows, start=True).finish(BOUND)
    go_host.close_connection(conn)
    apps = [c for c in gateway.connections if not is_job_session(c)]
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    assert [len(gateway.received("Logoff", conn_id=c.conn_id))
            for c in apps] == [1]
    assert not gateway.drain.jobs
