"""Who holds a Bulkdrain job, through the driver's own SQL face (the SQL
harness, against the simulated gateway): the rows handed out for an export
are the control session's, and they hold the rows of the request the job
runs, so a request that names no rows handle reads its export like any
other; a session dropped without its close ends its jobs once nothing
holds them, and their sessions log off; control rows still held keep the
session, and the job, until they are closed. The harness is built with
ASan, so a freed session read on the way ends it with an error.

The job's block readers end before any of its sessions closes: they may be
reading on them. Whether a reader is inside a read at that moment is up to
the schedule, so the harness counts, through its test hooks, the readers
whose thread still runs as each close begins (watch-readers). A fetch of a
few rows has the first session's reader running (it read them), and with
six blocks of its own, at most two read ahead of the application, it is
still reading when the session is dropped, every time; the second may not
have started yet."""

import pytest

from bulk_tables import fill_keys

REQ = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}"
SELECT = "SELECT k FROM x ORDER BY k"
ROWS = 60
BOUND = 60


def job_sessions(gw):
    return [c for c in gw.connections
            if c.is_export_session() or c.connect_function == 1]


def ok(step):
    assert step.get("code", 0) == 0, step.get("text")


def test_an_export_that_names_no_rows_handle_reads_every_row(
        gateway, sql_harness):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", ROWS)
    out = sql_harness(gateway, ["raw=" + REQ + SELECT, "fetch", "close"])
    for s in out.steps:
        ok(s)
    assert [int(r[0]) for r in out.steps[1]["rows_read"]] == \
        list(range(1, ROWS + 1))
    assert len(job_sessions(gateway)) == 3
    assert not gateway.errors, gateway.errors


# The direct session is dropped without its close, before or after its
# export's rows; the rows are dropped too, or read on and closed.
CASES = {
    "session_then_rows": ["drop-session", "drop-rows"],
    "rows_then_session": ["drop-rows", "drop-session"],
    "rows_read_on_and_closed": ["drop-session", "dfetch", "dclose",
                                "drop-rows"],
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_session_dropped_without_its_close_ends_its_export(
        gateway, sql_harness, case):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", ROWS)
    out = sql_harness(gateway, ["watch-readers", "direct",
                                "dquery=" + REQ + SELECT, "dfetch=3"]
                      + CASES[case])
    for s in out.steps:
        ok(s)
    read = [r for s in out.steps if s["step"] == "dfetch"
            for r in s.get("rows_read", [])]
    expected = ROWS if case == "rows_read_on_and_closed" else 3
    assert [int(r[0]) for r in read] == list(range(1, expected + 1))
    assert out.readers["started"] >= 1
    assert out.readers["at_close"] == 0
    # The job ended while the harness ran: nothing else sends a job
    # session's Logoff (the process's end only closes sockets).
    jobs = job_sessions(gateway)
    assert len(jobs) == 3
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    for c in jobs:
        assert len(gateway.received("Logoff", conn_id=c.conn_id)) == 1, c
    if case == "rows_read_on_and_closed":
        # Closed, the export ended as a close of its rows ends it.
        assert len([r for r in list(gateway.requests)
                    if "END BULKDRAIN" in (r.text or "")]) == 1
    assert not gateway.errors, gateway.errors
