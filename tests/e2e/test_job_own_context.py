"""A Bulkdrain job lives by a context of its own: the request's time-out
bounds only the creation of the rows, never the export's later fetches,
and a create that overruns its time-out fails with the time-out's code.
Every session of the job is within a cancel's reach from before its
logon's first byte."""

import re
import threading

import pytest

from bulk_tables import fill_keys
from host_call import BOUND, Call

ROWS = 300
SELECT = "SELECT k FROM x ORDER BY k"
TIMED_OUT = re.compile(r"\[Error 531\]")
CANCELLED = re.compile("canceled by another thread")

# The time-out in the escape (each mode) or in the connection's parameters.
WAYS = {
    "require": ("{fn corvanta_request_timeout(60)}"
                "{fn corvanta_require_bulkdrain}", {}),
    "try": ("{fn corvanta_request_timeout(60)}"
            "{fn corvanta_try_bulkdrain}", {}),
    "parameter": ("{fn corvanta_require_bulkdrain}",
                  {"request_timeout": 60}),
}


def fetch_all(host, rows):
    got = []
    while len(got) <= ROWS:
        row = host.fetch_row(rows)
        if row is None:
            return got
        got.append(int(row[0]))
    return got


@pytest.mark.parametrize("way", sorted(WAYS))
def test_an_export_under_a_request_time_out_reads_every_row(
        gateway, go_host, session_params, way):
    escape, extra = WAYS[way]
    gateway.drain.block_rows = 7
    fill_keys(gateway, "x", ROWS)
    conn = go_host.create_connection(session_params(gateway, **extra))
    rows = go_host.create_rows(
        conn, escape + "{fn corvanta_sessions(2)}" + SELECT)
    assert fetch_all(go_host, rows) == list(range(1, ROWS + 1))
    assert any(c.is_export_session() for c in gateway.connections)
    go_host.close_rows(rows)
    go_host.close_connection(conn)
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)


def logon_of(gw, session):
    """A predicate for the Connect message of the job's control session
    (the connection after the application's) or of an export session."""
    def which(conn, header, text):
        order = gw.connections.index(conn)
        return order == 1 if session == "control" else order >= 2
    return which


LOGONS = ("control", "export")


@pytest.mark.parametrize("session", LOGONS)
def test_a_create_that_overruns_its_time_out_fails_with_its_code(
        gateway, go_host, session_params, session):
    fill_keys(gateway, "x", 20)
    gateway.script.on(kind="Connect", when=logon_of(gateway, session)).stall()
    conn = go_host.create_connection(session_params(gateway))
    create = Call(go_host.create_rows, conn,
                  "{fn corvanta_request_timeout(1)}"
                  "{fn corvanta_require_bulkdrain}" + SELECT,
                  start=True).finish(BOUND, "create")
    assert create.error is not None and TIMED_OUT.search(create.error), \
        create.error or create.result
    gateway.script.clear()
    go_host.close_connection(conn)


ENDS = {"cancel": CANCELLED,
        "close_connection": re.compile(r"(?i)closed? while .*await|closed")}


@pytest.mark.parametrize("gw_kind", ["slow", "silent"])
@pytest.mark.parametrize("how", sorted(ENDS))
@pytest.mark.parametrize("session", LOGONS)
def test_an_end_ends_a_create_whose_job_logon_is_unanswered(
        gateway, go_host, session_params, session, how, gw_kind):
    """The gateway holds the logon's Connect of the job's control or export
    session; a cancel or a close of the connection is made; "slow" then
    answers the logon, "silent" never does. The create comes back within
    the bound with an error saying what ended it."""
    fill_keys(gateway, "x", 20)
    held = []
    release = threading.Event()
    unanswered = logon_of(gateway, session)

    def logon(conn, header, text):
        if unanswered(conn, header, text):
            held.append(conn)
            return True
        return False
    gateway.script.on(kind="Connect", when=logon).hold(release)
    conn = go_host.create_connection(session_params(gateway))
    create = Call(go_host.create_rows, conn,
                  "{fn corvanta_require_bulkdrain}" + SELECT, start=True)
    gateway.wait_for(lambda: held, timeout=BOUND)
    ender = Call(getattr(go_host, how), conn, start=True)
    if how == "cancel":
        ender.finish(BOUND, how)
        assert ender.error is None, ender.error
    if gw_kind == "slow":
        release.set()
    try:
        create.finish(BOUND, "create")
    finally:
        release.set()
    assert create.error is not None and ENDS[how].search(create.error), \
        create.error or create.result
    ender.finish(BOUND, how)
    gateway.script.clear()
    if how == "cancel":
        go_host.close_connection(conn)
