"""A connection whose own socket was lost while a bulk job stood open on it:
the host's close still ends the job, as it does on a whole session. The
job's sessions log off (or at least end), the load gives its table back,
and nothing of the session is left behind."""

import pytest

from bulk_tables import fill_keys
from corvanta_host import HostError
from test_host_bulk import run

FILL_INSERT = "{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}" \
    "INSERT INTO t (k, v) VALUES (?, ?)"
DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}" \
    "SELECT k FROM x ORDER BY k"
BOUND = 60


def open_load(gateway, go_host, conn):
    """A Bulkfill load that stays open: auto-commit is off, the rows are
    sent, nothing commits."""
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    run(go_host, conn, "{fn corvanta_nativesql}{fn corvanta_autocommit_off}")
    assert run(go_host, conn, FILL_INSERT,
               [[k, "r%d" % k] for k in range(1, 5)]) == 4
    assert gateway.bulk.loads


def open_export(gateway, go_host, conn):
    """A Bulkdrain export partly read: its rows handle stays open."""
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", 60)
    rows = go_host.create_rows(conn, DRAIN)
    assert [int(go_host.fetch_row(rows)[0]) for _ in range(7)] == \
        list(range(1, 8))
    assert gateway.drain.jobs


@pytest.mark.parametrize("job", ["bulkfill", "bulkdrain"])
def test_a_close_after_the_socket_was_lost_ends_the_connections_jobs(
        gateway, go_host, session_params, job):
    conn = go_host.create_connection(session_params(gateway))
    app = gateway.connections[-1].conn_id
    (open_load if job == "bulkfill" else open_export)(gateway, go_host, conn)
    jobs = [c for c in gateway.connections if c.conn_id != app]
    assert len(jobs) >= 3

    # The gateway drops the application session's socket on its next
    # request.
    gateway.script.on(kind="Start", sql="SELECT 1",
                      when=lambda c, h, t: c.conn_id == app).close()
    with pytest.raises(HostError) as e:
        go_host.create_rows(conn, "SELECT 1")
    assert "Lost connection" in e.value.text, e.value.text

    # What the jobs' close could not do on the lost session it may report;
    # it must end them all the same.
    try:
        go_host.close_connection(conn)
    except HostError:
        pass
    assert gateway.wait_for(lambda: all(c.closed for c in jobs),
                            timeout=BOUND), \
        [c.conn_id for c in jobs if not c.closed]
    if job == "bulkfill":
        assert gateway.wait_for(lambda: not gateway.bulk.loads, timeout=BOUND)
    else:
        assert gateway.wait_for(lambda: not gateway.drain.jobs, timeout=BOUND)
