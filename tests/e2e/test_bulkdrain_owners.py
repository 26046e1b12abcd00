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
have started yet.

A job dropped while its readers wait for replies stops them all by one
deadline, every reader asked before any is waited for: a gateway that
answers no reader holds the drop one Abort reply time, not one a reader.
With two readers waiting on replies the gateway holds back, both are cut
at that deadline; a reply let go after the first reader's session was cut
finds the second cut too, and neither export session logs off (readers
stopped one after another, the second would still wait, read it, and log
its session off)."""

import collections
import os
import threading
import time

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


# What a thread of another process sleeps in, from /proc: poll (a reader
# waiting for its reply, with the wake-up descriptor) and the sleeps of the
# harness's waitfile loop.
SYS_POLL = 7
SYS_SLEEPS = ("35", "230")


def harness_pid():
    """The SQL harness this process runs, once it has started."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == "cvt_sql_harness" and ppid == os.getpid():
            return int(name)
    return None


def syscalls(pid):
    """Each thread's system call number as /proc shows it ("running" while
    it runs), the main thread's first."""
    out = []
    tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    for tid in [pid] + [t for t in tids if t != pid]:
        try:
            with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
                out.append(f.read().split()[0])
        except (OSError, IndexError):
            out.append("gone")
    return out


def test_a_dropped_job_stops_its_readers_by_one_deadline(
        gateway, sql_harness, tmp_path):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", ROWS)
    # Each export session's first block is answered; every block request
    # after it waits until `release`.
    release = threading.Event()
    seen = collections.Counter()
    lock = threading.Lock()

    def later_block(conn, header, text):
        if not conn.is_export_session():
            return False
        with lock:
            seen[conn.conn_id] += 1
            return seen[conn.conn_id] > 1

    gateway.script.on(kind="Start", when=later_block).hold(release)
    go = tmp_path / "drop"
    waiting = {}

    def drive():
        """Once the harness waits at its file with both readers waiting
        for a reply held back, it drops the job; once the first export
        session is cut, the replies are let go."""
        pid = None
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            pid = pid or harness_pid()
            if pid:
                try:
                    calls = syscalls(pid)
                except OSError:
                    break
                if calls[0] in SYS_SLEEPS and \
                        calls[1:].count(str(SYS_POLL)) == 2:
                    waiting["readers"] = 2
                    break
            time.sleep(0.02)
        go.touch()
        exports = lambda: [c for c in gateway.connections
                           if c.is_export_session()]
        gateway.wait_for(lambda: any(c.closed for c in exports()),
                         timeout=BOUND)
        # Well after the first cut: a reader cut by the same deadline
        # went with it (on a loaded machine, within a few seconds); one
        # given a deadline of its own after the first's end would wait a
        # whole Abort reply time (10 s) more, and read its reply once it
        # is let go.
        time.sleep(3.0)
        release.set()

    driver = threading.Thread(target=drive, daemon=True)
    driver.start()
    # Eight rows: the first session's block and three of the second's.
    out = sql_harness(gateway, ["direct", "dquery=" + REQ + SELECT,
                                "dfetch=8", "waitfile=" + str(go),
                                "drop-session", "drop-rows"])
    driver.join(BOUND)
    release.set()
    for s in out.steps:
        ok(s)
    assert waiting.get("readers") == 2, "the readers never waited together"
    assert [int(r[0]) for r in out.steps[2]["rows_read"]] == \
        list(range(1, 9))
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)
    exports = [c for c in gateway.connections if c.is_export_session()]
    assert len(exports) == 2
    # Both cut at the one deadline, neither logged off; the control session
    # did.
    for c in exports:
        assert not gateway.received("Logoff", conn_id=c.conn_id), c
    control = [c for c in job_sessions(gateway) if c not in exports]
    assert len(control) == 1
    assert len(gateway.received("Logoff", conn_id=control[0].conn_id)) == 1
