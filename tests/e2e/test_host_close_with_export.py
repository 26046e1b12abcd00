"""A connection closed by a host while a Bulkdrain rows handle is still open
on it and no call is in flight: the close ends the export as a close of
the rows would, with END BULKDRAIN on the job's control session, and logs
every session off (the application's, the control session and each export
session) before it reports success. Nothing waits, so nothing is cut."""

import re
import threading

import pytest

from bulk_tables import fill_keys
from host_call import BOUND, Call

DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}"
SELECT = "SELECT k FROM x ORDER BY k"
ROWS = 60


def requests_with(gw, text):
    return [r for r in list(gw.requests) if text in (r.text or "")]


@pytest.mark.parametrize("how", ["read_to_the_end", "partly_read", "csv"])
def test_closing_the_connection_ends_an_open_export_and_logs_every_session_off(
        gateway, go_host, session_params, tmp_path, how):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", ROWS)
    conn = go_host.create_connection(session_params(gateway))
    path = tmp_path / "out.csv"
    sql = DRAIN + ("{fn corvanta_write_csv(%s)}" % path if how == "csv"
                   else "") + SELECT
    rows = go_host.create_rows(conn, sql)
    if how == "read_to_the_end":
        got = go_host.fetch_all(rows)
        assert [int(r[0]) for r in got] == list(range(1, ROWS + 1))
    elif how == "partly_read":
        got = [go_host.fetch_row(rows) for _ in range(7)]
        assert [int(r[0]) for r in got] == list(range(1, 8))
    else:
        assert len(path.read_text().splitlines()) == ROWS + 1

    go_host.close_connection(conn)  # raises the close's error, if any

    # The gateway sees the last Logoff and close a moment after the host
    # returns.
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=60)
    begun = requests_with(gateway, "BEGIN BULKDRAIN")
    assert len(begun) == 1
    ended = requests_with(gateway, "END BULKDRAIN")
    assert [r.conn_id for r in ended] == [begun[0].conn_id]
    exports = [c for c in gateway.connections
               if (c.partition or "").strip().lower() == "export"]
    assert len(exports) == 2
    # The application session, the control session and both export
    # sessions.
    assert len(gateway.connections) == 4
    for c in gateway.connections:
        assert len(gateway.received("Logoff", conn_id=c.conn_id)) == 1, c
    assert not gateway.drain.jobs
    assert len(gateway.drain.finished) == 1
    assert not gateway.errors, gateway.errors


def test_a_close_of_the_connection_frees_a_rows_close_stuck_in_end_bulkdrain(
        gateway, go_host, session_params):
    """The rows close has taken its handle out of the table and waits for an
    END BULKDRAIN the gateway never answers; a close of the connection from
    another thread cannot find the rows any more, yet cuts what they wait
    for: both calls return, and the next connection works."""
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", ROWS)
    params = session_params(gateway)
    conn = go_host.create_connection(params)
    rows = go_host.create_rows(conn, DRAIN + SELECT)
    assert [int(go_host.fetch_row(rows)[0]) for _ in range(7)] == \
        list(range(1, 8))
    asked = threading.Event()
    gateway.script.on(kind="Start", sql=re.compile("END BULKDRAIN"),
                      when=lambda c, h, t: asked.set() or True).stall()
    close_rows = Call(go_host.close_rows, rows)
    close_rows.start()
    assert asked.wait(BOUND), "no END BULKDRAIN came"
    close_conn = Call(go_host.close_connection, conn)
    close_conn.start()
    close_conn.finish()
    close_rows.finish()
    # What was cut is named where it was cut: the rows' close.
    assert close_rows.error is not None and \
        "The connection handle was closed while a reply from the Corvanta " \
        "Database was awaited" in close_rows.error, close_rows.error
    assert gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                            timeout=BOUND)
    again = go_host.create_connection(params)
    one = go_host.create_rows(again, "SELECT 1")
    assert [int(v) for v in go_host.fetch_row(one)] == [1]
    go_host.close_rows(one)
    go_host.close_connection(again)
