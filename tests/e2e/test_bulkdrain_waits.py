"""A Bulkdrain export against a gateway that answers its blocks slowly or
never: each export session has one block request out at a time, whatever
reads ahead of the application, and a cancel or a close ends a call that
waits for a block, with the cancel's error, long before the gateway would
answer; nothing is left behind."""

import re
import threading

import pytest

from bulk_tables import fill_keys
from harness_runner import gateway_params, harness_path, run_harness

DRAIN = "{fn corvanta_require_bulkdrain}"

# A call that the mend frees at once is given this long on a loaded
# machine; the stalled gateway never answers at all.
DEADLINE = 60

CANCELLED = re.compile("canceled by another thread")


def export_sessions(gw):
    return [c for c in gw.connections
            if (c.partition or "").strip().lower() == "export"]


def on_export_session(conn, header, text):
    return conn.is_export_session()


def most_requests_out(gw, conn_id):
    """The most requests the session had sent and not yet seen answered, as
    the gateway's record shows them: a request that arrives while another
    waits is recorded when it arrives."""
    out = most = 0
    for m in gw.messages:
        if m.conn_id != conn_id:
            continue
        out += 1 if m.direction == "in" else -1
        most = max(most, out)
    return most


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_one_block_request_per_export_session_on_a_slow_gateway(
        gateway, sql_harness, spool):
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 5
    fill_keys(gateway, "s", 120)
    gateway.script.on(kind="Start", when=on_export_session).delay(0.1)
    out = sql_harness(gateway, [
        "query=" + DRAIN + "{fn corvanta_sessions(2)}SELECT k FROM s ORDER BY k",
        "fetch", "close"], timeout=600)
    for s in out.steps:
        assert s["code"] == 0, s.get("text")
    assert out.steps[1]["rows_read"] == [[str(i)] for i in range(1, 121)]
    sessions = export_sessions(gateway)
    assert len(sessions) == 2
    assert [most_requests_out(gateway, c.conn_id) for c in sessions] == [1, 1]
    assert not gateway.errors, gateway.errors


def block_requests(gw):
    ids = {c.conn_id for c in export_sessions(gw)}
    return sum(1 for m in list(gw.messages) if m.conn_id in ids and
               m.direction == "in" and m.header.kind == 5)


def in_thread(fn):
    """Runs fn on a thread of its own; the thread and what fn raised or
    returned."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except Exception as e:  # the library's error, kept for the test
            box["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def stalled_export(gateway, go_host, session_params):
    """An export whose every block request goes unanswered, and a fetch
    waiting for its first block on a thread of its own."""
    fill_keys(gateway, "n", 50)
    gateway.script.on(kind="Start", when=on_export_session).stall()
    conn = go_host.create_connection(session_params(gateway))
    rows = go_host.create_rows(
        conn, DRAIN + "{fn corvanta_sessions(2)}SELECT k FROM n ORDER BY k")
    t, box = in_thread(lambda: go_host.fetch_row(rows))
    gateway.wait_for(
        lambda: any(c.running is not None for c in export_sessions(gateway)),
        timeout=DEADLINE)
    return conn, rows, t, box


def ends_in_time(t):
    t.join(DEADLINE)
    return not t.is_alive()


def test_a_cancel_frees_a_fetch_whose_block_never_comes(
        gateway, go_host, session_params):
    conn, rows, t, box = stalled_export(gateway, go_host, session_params)
    go_host.cancel(conn)
    assert ends_in_time(t), "the fetch still waits for its block"
    assert "error" in box, box
    assert CANCELLED.search(box["error"].text), box["error"].text
    closer, closed = in_thread(lambda: (go_host.close_rows(rows),
                                        go_host.close_connection(conn)))
    assert ends_in_time(closer), "the close waits for the stalled gateway"
    assert "error" not in closed or "rows handle" in closed["error"].text
    gateway.wait_for(
        lambda: all(c.closed for c in export_sessions(gateway)),
        timeout=DEADLINE)


@pytest.mark.parametrize("what", ["rows", "connection"])
def test_a_close_frees_a_fetch_whose_block_never_comes(
        gateway, go_host, session_params, what):
    conn, rows, t, box = stalled_export(gateway, go_host, session_params)
    if what == "rows":
        closer, _ = in_thread(lambda: go_host.close_rows(rows))
    else:
        closer, _ = in_thread(lambda: go_host.close_connection(conn))
    assert ends_in_time(closer), "the close waits for the stalled gateway"
    assert ends_in_time(t), "the fetch still waits for its block"
    assert "error" in box, box
    if what == "rows":
        go_host.close_connection(conn)
    gateway.wait_for(
        lambda: all(c.closed for c in export_sessions(gateway)),
        timeout=DEADLINE)


def test_a_cancel_stops_a_csv_export_and_says_so(
        gateway, go_host, session_params, tmp_path):
    # Blocks of 2 rows, each a little late: the whole export would take
    # minutes, the cancel comes after a few blocks.
    gateway.drain.block_rows = 2
    fill_keys(gateway, "c", 2000)
    gateway.script.on(kind="Start", when=on_export_session).delay(0.05)
    conn = go_host.create_connection(session_params(gateway))
    path = tmp_path / "out.csv"
    t, box = in_thread(lambda: go_host.create_rows(
        conn, DRAIN + "{fn corvanta_sessions(2)}{fn corvanta_write_csv(%s)}"
        "SELECT k FROM c ORDER BY k" % path))
    gateway.wait_for(lambda: block_requests(gateway) >= 10, timeout=DEADLINE)
    go_host.cancel(conn)
    assert ends_in_time(t), "the export went on after the cancel"
    assert "error" in box, box
    assert CANCELLED.search(box["error"].text), box["error"].text
    assert block_requests(gateway) < 1000
    if path.exists():
        assert len(path.read_text().splitlines()) < 2001
    go_host.close_connection(conn)
    gateway.wait_for(
        lambda: all(c.closed for c in export_sessions(gateway)),
        timeout=DEADLINE)


def test_the_requests_time_out_ends_a_fetch_whose_block_never_comes(
        gateway, sql_harness):
    # Five seconds: the job's sessions log on within them even under the
    # sanitizers on a loaded machine; the gateway never answers a block.
    fill_keys(gateway, "t", 50)
    gateway.script.on(kind="Start", when=on_export_session).stall()
    out = sql_harness(gateway, [
        "timeout=5000",
        "query=" + DRAIN + "{fn corvanta_sessions(2)}SELECT k FROM t ORDER BY k",
        "fetch", "close", "query=SELECT COUNT(*) FROM t", "fetch"],
        timeout=600)
    assert out.steps[0]["code"] == 0, out.steps[0].get("text")
    fetch = out.steps[1]
    assert fetch["code"] != 0
    assert "context timeout expired" in fetch["text"], fetch["text"]
    assert out.steps[-1]["rows_read"] == [["50"]]
    gateway.wait_for(
        lambda: all(c.closed for c in export_sessions(gateway)),
        timeout=DEADLINE)
