"""Load sessions in sink mode and export sessions of the synthetic fast mode,
served by worker processes: the row counts and the rows, errors that the
gateway still answers, a client that drops in the middle, jobs in a row on
the same workers, and nothing left behind (processes, descriptors) when the
gateway stops."""

import os
import socket
import struct
import threading
import time

import pytest

from corvanta_gateway import Gateway
from rawclient import WAIT, message, parcel, wait_until

import test_gateway_bulkfill as fill
import test_gateway_bulkdrain as drain
from test_gateway_bulkdrain import job  # noqa: F401 - a fixture

START = 5
SUCCESS, FAILURE = 8, 9


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    """The processes started by any thread of `pid`."""
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out.extend(int(p) for p in f.read().split())
        except OSError:
            pass
    return out


def open_fds():
    return set(os.listdir("/proc/self/fd"))


# -- load sessions -----------------------------------------------------------
@pytest.fixture
def sink(gateway):
    gateway.settings.bulk_sink = True
    return gateway


def begin_load(gw):
    ctl = fill.Sess(gw, function=1)
    assert ctl.ok(fill.BEGIN) == 0
    assert ctl.ok(fill.USING) == 0
    return ctl


@pytest.mark.parametrize("record", [True, False])
def test_sink_rows_are_counted_by_workers_and_end_loading_sums_them(sink,
                                                                     record):
    sink.settings.record_load_messages = record
    sink.query(fill.TABLE)
    ctl = begin_load(sink)
    loads = [fill.Sess(sink, b"bulkfill", ctl.lsn, 2) for _ in range(4)]
    try:
        sent = {}

        def send(i, s):
            n = 0
            for m in range(5):
                rows = [fill.row(k, "r", None, k)
                        for k in range(1, 300 + 37 * i + m + 1)]
                assert s.send_rows(rows) == (SUCCESS, len(rows))
                n += len(rows)
            sent[i] = n
        threads = [threading.Thread(target=send, args=(i, s))
                   for i, s in enumerate(loads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert ctl.ok("CHECKPOINT LOADING END") == 0
        assert ctl.ok("END LOADING") == sum(sent.values())
        assert sink.workers.started == 4
        assert len({p for p in sink.workers.pids()} - {os.getpid()}) == 4
        # Counted, not stored; each message recorded without its rows, or
        # answered by the worker alone and not recorded.
        assert sink.query("SELECT COUNT(*) FROM t") == [(0,)]
        load_ids = {c.conn_id for c in sink.connections
                    if c.is_load_session()}

        def recorded():
            return [m for m in sink.messages if m.conn_id in load_ids]
        # The logons, and the data messages with their replies if recorded.
        # A session records a message after its reply went out, so the
        # record may still be catching up with the replies the test has.
        want = 4 * 2 + (2 * 20 if record else 0)
        sink.wait_for(lambda: len(recorded()) >= want)
        assert len(recorded()) == want
        notes = [m.note for m in sink.received("Start") if m.note]
        assert len(notes) == (20 if record else 0)
        assert all(n.endswith("rows counted by a worker process")
                   for n in notes)
        finished = sink.bulk.finished[-1]
        assert (finished.accepted, finished.loaded, finished.messages) == \
            (sum(sent.values()), sum(sent.values()), 20)
    finally:
        for s in loads + [ctl]:
            s.close()


def test_a_load_session_in_a_worker_still_gets_the_gateways_errors(sink):
    sink.query(fill.TABLE)
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    try:
        assert s.send_rows([fill.row(1, "a", None, 1)]) == (SUCCESS, 1)
        # Rows in another parcel: the message goes to the gateway whole.
        r = s.c.exchange(message(START, parcel(3, b"\x00" * 8)
                                 + fill.RESP_64K, s.n))
        s.n += 1
        assert r.flavors == [FAILURE, 12]
        assert fill.fields_of(r.parcels[0][1])[1] == 9128
        # A request larger than the gateway takes, counted in the worker.
        sink.config.set(MaxRequestSizeInBytes=1000)
        rows = [fill.row(k, "x" * 10, None, k) for k in range(60)]
        assert s.send_rows(rows)[0] == FAILURE
        sink.config.set(MaxRequestSizeInBytes=1 << 20)
        assert ctl.ok("CHECKPOINT LOADING END") == 0
        # Rows after the checkpoint are out of order.
        assert s.send_rows([fill.row(2, "b", None, 2)]) == (FAILURE, 2583)
        assert ctl.ok("END LOADING") == 1
    finally:
        s.close()
        ctl.close()


def test_rows_go_whole_to_the_gateway_once_sink_mode_is_off(sink):
    sink.query(fill.TABLE)
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    try:
        assert s.send_rows([fill.row(1, "a", None, 1)]) == (SUCCESS, 1)
        sink.settings.bulk_sink = False
        assert s.send_rows([fill.row(2, "b", None, 2),
                            fill.row(3, "c", None, 3)]) == (SUCCESS, 2)
        assert ctl.ok("END LOADING") == 3
        assert sink.query("SELECT a FROM t ORDER BY a") == [(2,), (3,)]
    finally:
        s.close()
        ctl.close()


def test_load_messages_sent_ahead_keep_their_order(sink):
    """Messages sent before their replies are read: counted in sink mode,
    and stored in their order once sink mode is off."""
    sink.query(fill.TABLE)
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)

    def send_ahead(batches):
        for rows in batches:
            s.c.send(message(START, b"".join(parcel(68, r) for r in rows)
                             + fill.RESP_64K, s.n))
            s.n += 1
        return [fill.fields_of(s.c.recv().parcels[0][1])[1]
                for _ in batches]
    try:
        assert send_ahead([[fill.row(k, "a", None, k)
                            for k in range(1, n + 1)]
                           for n in (3, 1, 2)]) == [3, 1, 2]
        sink.settings.bulk_sink = False
        assert send_ahead([[fill.row(10 + n, "b", None, n)]
                           for n in range(4)]) == [1, 1, 1, 1]
        # A duplicate key in the last message shows the order kept.
        assert send_ahead([[fill.row(20, "first", None, 1)],
                           [fill.row(20, "second", None, 2)]]) == [1, 1]
        assert ctl.ok("END LOADING") == 6 + 4 + 1
        assert sink.query("SELECT a, b FROM t ORDER BY a") == [
            (10, "b"), (11, "b"), (12, "b"), (13, "b"), (20, "first")]
    finally:
        s.close()
        ctl.close()


# -- export sessions ---------------------------------------------------------
@pytest.fixture
def fast(gateway):
    gateway.drain.block_rows = 1000
    gateway.drain.synthetic("drain_bench", rows=25000)
    return gateway


def expected_record(k):
    label = b"row %d" % k
    return b"\x00" + struct.pack(">iH", k, len(label)) + label + \
        struct.pack(">d", k / 4)


def test_export_blocks_are_encoded_by_workers(fast, job):
    ctl, exports = job(4)
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok("SELECT * FROM drain_bench")
    got, replies = drain.drain_spooled(r.parcels[0][1], exports)
    assert got == [expected_record(k) for k in range(1, 25001)]
    assert [drain.success_fields(x.parcels[0][1])[1] for x in replies] == \
        [1000] * 25
    ctl.ok("END BULKDRAIN")
    assert fast.workers.started == 4
    finished = fast.drain.finished[-1]
    assert (finished.blocks_sent, finished.rows_sent) == (25, 25000)


def test_export_without_spool_deals_blocks_over_workers(fast, job):
    fast.config.set(BulkdrainNoSpoolSupport=1)
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN WITH NO SPOOL")
    ctl.ok("SELECT * FROM drain_bench")
    got, replies = drain.drain_unspooled(exports)
    assert sorted(got) == sorted(expected_record(k)
                                 for k in range(1, 25001))
    assert [got[0], got[1000], got[2000]] == [
        expected_record(k) for k in (1, 1001, 2001)]
    # A session past its share answers 9112, from the gateway.
    r = exports[0].block(drain.block_id(1))
    assert r.flavors[0] == FAILURE
    assert drain.status(r.parcels[0][1])[1] == 9112
    ctl.ok("END BULKDRAIN")


def test_a_block_over_a_cap_set_after_the_select_comes_whole_from_the_gateway(
        fast, job):
    # The blocks were sized (1000 rows, some 28000 bytes) before the cap:
    # the worker leaves the block to the gateway, which sends it whole, not
    # a part of it to continue.
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok("SELECT * FROM drain_bench")
    fast.settings.response_limit_cap = 8000
    r = e.block(drain.block_id(1, 2))
    assert drain.records(r) == [expected_record(k)
                                for k in range(1001, 2001)]
    assert r.flavors[-2:] == [drain.END_STATEMENT, drain.END_REQUEST]
    assert len(r.body) > 8000
    ids = {e.c.sock.getsockname()[1]}
    conns = {c.conn_id for c in fast.connections if c.peer[1] in ids}
    assert len([m for m in fast.sent("Start") if m.conn_id in conns]) == 1
    ctl.ok("END BULKDRAIN")


def test_blocks_sized_to_a_cap_are_answered_by_the_workers(fast, job):
    # Under a cap of 8000 no block of 1000 rows (some 28000 bytes) fits:
    # the blocks are made smaller, every reply within the cap and whole,
    # and the workers answer them all.
    fast.settings.response_limit_cap = 8000
    ctl, exports = job(2)
    ctl.ok("BEGIN BULKDRAIN")
    first = ctl.ok("SELECT * FROM drain_bench")
    ctl.rest(first)
    blocks = drain.success_fields(first.parcels[0][1])[1]
    got, replies = drain.drain_spooled(first.parcels[0][1], exports)
    assert len(replies) == blocks
    assert got == [expected_record(k) for k in range(1, 25001)]
    for x in replies:
        assert x.flavors[-2:] == [drain.END_STATEMENT, drain.END_REQUEST]
        assert len(x.body) <= 8000
    ids = {e.c.sock.getsockname()[1] for e in exports}
    conns = {c.conn_id for c in fast.connections if c.peer[1] in ids}
    assert [m for m in fast.sent("Start") if m.conn_id in conns] == []
    ctl.ok("END BULKDRAIN")


def test_a_dropped_export_session_leaves_the_others_and_the_worker_free(
        fast, job):
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok("SELECT * FROM drain_bench")
    for i, s in enumerate(exports):
        s.send_block(drain.block_id(1, i + 1))
    # The second session goes away without reading its reply.
    exports[1].close()
    assert len(drain.records(exports[0].receive())) == 1000
    assert len(drain.records(exports[2].receive())) == 1000
    fast.wait_for(lambda: len(fast.workers.idle) == 1, timeout=WAIT)
    # Its blocks can be read on the others; the job ends as usual.
    assert drain.records(exports[0].block(drain.block_id(1, 2)))[0] == \
        expected_record(1001)
    ctl.ok("END BULKDRAIN")
    # A new session takes the freed worker.
    ctl2, (e,) = job(1)
    ctl2.ok("BEGIN BULKDRAIN")
    ctl2.ok("SELECT * FROM drain_bench")
    assert len(drain.records(e.block(drain.block_id(1, 25)))) == 1000
    ctl2.ok("END BULKDRAIN")
    assert fast.workers.started == 3


def test_a_message_cut_short_on_a_worker_session_is_reported(fast, job):
    fast.settings.read_timeout = 0.5
    ctl, (e,) = job(1)
    e.c.sock.sendall(message(START, parcel(1, b"\x00" * 8))[:60])
    fast.wait_for(lambda: any("malformed input" in x for x in fast.errors),
                  timeout=WAIT)
    fast.wait_for(lambda: len(fast.workers.idle) == 1, timeout=WAIT)


# -- jobs in a row, and nothing left behind -----------------------------------
def test_jobs_in_a_row_reuse_the_workers_and_stop_leaves_nothing():
    before = open_fds()
    gw = Gateway(tls=False, lenient=True).start()
    try:
        gw.drain.synthetic("drain_bench", rows=5000)
        gw.query(fill.TABLE)
        for _ in range(3):
            ctl = drain.Sess(gw, function=1)
            exports = [drain.Sess(gw, b"EXPORT", ctl.lsn, 2)
                       for _ in range(2)]
            ctl.ok("BEGIN BULKDRAIN")
            r = ctl.ok("SELECT * FROM drain_bench")
            got, _ = drain.drain_spooled(r.parcels[0][1], exports)
            assert len(got) == 5000
            ctl.ok("END BULKDRAIN")
            for s in exports + [ctl]:
                s.close()
            gw.wait_for(lambda: len(gw.workers.idle) == 2, timeout=WAIT)
        gw.settings.bulk_sink = True
        for _ in range(2):
            ctl = begin_load(gw)
            s = fill.Sess(gw, b"bulkfill", ctl.lsn, 2)
            assert s.send_rows([fill.row(1, "a", None, 1)]) == (SUCCESS, 1)
            assert ctl.ok("END LOADING") == 1
            ctl.ok('DROP TABLE "db"."t_ERR_1"')
            ctl.ok('DROP TABLE "db"."t_ERR_2"')
            s.close()
            ctl.close()
            gw.wait_for(lambda: len(gw.workers.idle) == 2, timeout=WAIT)
        assert gw.workers.started == 2
        gw.workers.prestart(3)
        assert (gw.workers.started, len(gw.workers.idle)) == (3, 3)
        pids = gw.workers.pids()
        # A session still open when the gateway stops.
        ctl = drain.Sess(gw, function=1)
        held = drain.Sess(gw, b"EXPORT", ctl.lsn, 2)
    finally:
        gw.stop()
    assert pids and not any(alive(p) for p in pids)
    assert gw.workers.pids() == []
    held.close()
    ctl.close()
    wait_until(lambda: open_fds() - before == set())
    assert open_fds() - before == set()


@pytest.mark.parametrize("fault", ["close_mid_body", "stall_mid_body"])
def test_a_fault_on_a_worker_session_goes_through_the_gateway(fast, job,
                                                               fault):
    """A scripted fault takes the block request off the worker's path: the
    gateway answers it as ever, through the worker."""
    ctl, (e, other) = job(2)
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok("SELECT * FROM drain_bench")
    rule = fast.script.on(kind="Start", when=lambda conn, h, text:
                          conn.is_export_session() and
                          conn.conn_id == max(c.conn_id for c in
                                              fast.connections))
    getattr(rule, fault)(100)
    e.send_block(drain.block_id(1, 1))
    assert len(drain.records(e.receive())) == 1000
    other.send_block(drain.block_id(1, 2))
    head = other.c.sock.recv(52, socket.MSG_WAITALL)
    assert len(head) == 52
    got = b""
    other.c.sock.settimeout(WAIT)
    while len(got) < 100:
        chunk = other.c.sock.recv(4096)
        assert chunk, "closed before the 100 bytes of the body"
        got += chunk
    assert len(got) == 100
    other.close()
    fast.wait_for(lambda: len(fast.workers.idle) == 1, timeout=WAIT)
    fast.script.clear()
    assert len(drain.records(e.block(drain.block_id(1, 3)))) == 1000
    ctl.ok("END BULKDRAIN")


@pytest.mark.parametrize("workers", [True, False])
def test_logoff_on_a_load_session_is_answered_alike_with_workers(sink,
                                                                 workers):
    sink.settings.bulk_workers = workers
    sink.query(fill.TABLE)
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    try:
        assert s.send_rows([fill.row(1, "a", None, 1)]) == (SUCCESS, 1)
        r = s.c.exchange(message(fill.LOGOFF, b"", s.n))
        assert r.flavors == [SUCCESS]
        conn = [c for c in sink.connections if c.is_load_session()][0]
        assert not conn.logged_on
        # A lenient gateway still serves the session's rows.
        assert s.send_rows([fill.row(2, "b", None, 2)]) == (SUCCESS, 1)
        assert ctl.ok("END LOADING") == 2
        assert sink.workers.started == (1 if workers else 0)
    finally:
        s.close()
        ctl.close()


def test_workers_end_when_the_gateway_process_is_killed(tmp_path):
    """A gateway killed outright leaves no worker behind: each ends when
    its channel closes."""
    import signal
    import sys

    class Addr:
        def __init__(self, port):
            self.port = port

        def address(self):
            return ("127.0.0.1", self.port)
    import await_line
    here = os.path.dirname(os.path.abspath(__file__))
    gw, m = await_line.start(
        [sys.executable, "-m", "corvanta_gateway", "--port", "0", "--no-tls",
         "--lenient", "--drain-synthetic-rows", "100"],
        r"listening on .* legacy port (\d+)", str(tmp_path / "gateway.out"),
        cwd=here)
    sessions = []
    try:
        addr = Addr(int(m.group(1)))
        ctl = drain.Sess(addr, function=1)
        sessions = [ctl] + [drain.Sess(addr, b"EXPORT", ctl.lsn, 2)
                            for _ in range(2)]
        deadline = time.monotonic() + WAIT
        while True:
            workers = children(gw.pid)
            if len(workers) == 2 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert len(workers) == 2
        os.kill(gw.pid, signal.SIGKILL)
        gw.wait()
        deadline = time.monotonic() + WAIT
        while any(alive(p) for p in workers) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(alive(p) for p in workers)
    finally:
        for s in sessions:
            s.close()
        if gw.poll() is None:
            gw.kill()
            gw.wait()


# -- blocks dealt to the workers ----------------------------------------------
@pytest.fixture
def asked(monkeypatch):
    """The block requests a worker passed to the gateway to deal."""
    from corvanta_gateway.session import Connection
    calls = []
    real = Connection.worker_block

    def counted(self, payload, transport):
        calls.append(self.conn_id)
        return real(self, payload, transport)
    monkeypatch.setattr(Connection, "worker_block", counted)
    return calls


def dealt(gw, ctl, n):
    """The export of `ctl` once its blocks are dealt to n workers (a
    session's worker may take it over after the SELECT)."""
    held = gw.drain.jobs[ctl.lsn]
    gw.wait_for(lambda: len(held.slot_of) == n, timeout=WAIT)
    return held


@pytest.mark.parametrize("spool", [True, False])
def test_dealt_blocks_are_answered_with_the_gateway_held(fast, job, asked,
                                                         spool):
    """While the export's state is locked in the gateway, the workers
    still answer every block of their share; only the answers past a
    share (9112) wait for the gateway."""
    fast.config.set(BulkdrainNoSpoolSupport=1)
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN" + ("" if spool else " WITH NO SPOOL"))
    r = ctl.ok("SELECT * FROM drain_bench")
    held = dealt(fast, ctl, 3)
    with held.lock:
        if spool:
            got, _ = drain.drain_spooled(r.parcels[0][1], exports)
        else:
            # 25 blocks over 3 sessions: 8 rounds, then block 25 on the
            # first session.
            got, _ = drain.drain_unspooled(exports, rounds=8)
            got += drain.records(exports[0].block(drain.block_id(1)))
        assert asked == []
    assert got == [expected_record(k) for k in range(1, 25001)]
    if not spool:
        rest, _ = drain.drain_unspooled(exports)
        assert rest == []
        assert len(asked) == 3
    ctl.ok("END BULKDRAIN")
    finished = fast.drain.finished[-1]
    assert (finished.blocks_sent, finished.rows_sent) == (25, 25000)


def test_a_session_its_worker_takes_over_after_the_select_is_dealt_to(
        fast, job, asked, monkeypatch):
    """The last export session's worker takes it over only after the
    export's SELECT: it is dealt its share then, and its worker answers
    alone as the others do."""
    fast.config.set(BulkdrainNoSpoolSupport=1)
    release = threading.Event()
    real = fast.workers.hand_off
    calls = []

    def late(conn, mode):
        calls.append(conn)
        if len(calls) == 3:
            release.wait(WAIT)
        return real(conn, mode)
    monkeypatch.setattr(fast.workers, "hand_off", late)
    ctl, exports = job(3)
    # The first two are taken over, the third waits.
    fast.wait_for(lambda: len(calls) == 3 and all(
        type(c.transport).__name__ == "WorkerTransport" for c in calls[:2]),
        timeout=WAIT)
    ctl.ok("BEGIN BULKDRAIN WITH NO SPOOL")
    ctl.ok("SELECT * FROM drain_bench")
    held = fast.drain.jobs[ctl.lsn]
    assert len(held.slot_of) == 2 and len(held.sessions) == 3
    release.set()
    dealt(fast, ctl, 3)
    with held.lock:
        got, _ = drain.drain_unspooled(exports, rounds=8)
        got += drain.records(exports[0].block(drain.block_id(1)))
        assert asked == []
    assert got == [expected_record(k) for k in range(1, 25001)]
    ctl.ok("END BULKDRAIN")


def test_the_gateway_deals_on_from_where_the_workers_left(fast, job, asked):
    """Without spool, a scripted fault (here one that never fires) takes
    the dealing back to the gateway, which goes on from each session's
    share as its worker left it, and hands it back once the fault is
    gone: every block once, in order."""
    fast.config.set(BulkdrainNoSpoolSupport=1)
    ctl, exports = job(2)
    ctl.ok("BEGIN BULKDRAIN WITH NO SPOOL")
    ctl.ok("SELECT * FROM drain_bench")
    dealt(fast, ctl, 2)
    first, _ = drain.drain_unspooled(exports, rounds=3)
    assert asked == []
    fast.script.on(kind="Start", when=lambda conn, h, text: False)
    second, _ = drain.drain_unspooled(exports, rounds=3)
    assert len(asked) == 6
    fast.script.clear()
    finished = set()
    rest, _ = drain.drain_unspooled(exports, finished=finished)
    # Only the two answers past a share came from the gateway.
    assert len(asked) == 8 and len(finished) == 2
    assert first + second + rest == [expected_record(k)
                                     for k in range(1, 25001)]
    ctl.ok("END BULKDRAIN")
    assert fast.drain.finished[-1].rows_sent == 25000


def test_a_session_dropped_after_blocks_its_worker_answered(fast, job):
    """The gateway counts the blocks a worker answered alone: a drop set
    after them fires at the session's next request."""
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok("SELECT * FROM drain_bench")
    dealt(fast, ctl, 3)
    for i, s in enumerate(exports):
        assert len(drain.records(s.block(drain.block_id(1, i + 1)))) == 1000
    fast.drain.drop_session(1, after=1)
    for i, s in enumerate(exports):
        s.send_block(drain.block_id(1, i + 4))
    assert drain.records(exports[0].receive())[0] == expected_record(3001)
    with pytest.raises((EOFError, ConnectionError)):
        exports[1].receive()
    assert drain.records(exports[2].receive())[0] == expected_record(5001)
    assert len(fast.drain.dropped) == 1
    assert drain.records(exports[0].block(drain.block_id(1, 5)))[0] == \
        expected_record(4001)
    ctl.ok("END BULKDRAIN")
    assert fast.drain.finished[-1].blocks_sent == 6


def export_replies(gw, sessions, spool, passes):
    """Every reply of exports of the synthetic table, one per entry of
    `passes` (block rows, empty blocks), as (session, header, body) in the
    order read: with spool each block in turn and then a block past the
    end on every session; without spool until every session answered
    9112."""
    out = []
    for block_rows, empty in passes:
        gw.drain.block_rows = block_rows
        gw.drain.empty_blocks = empty
        ctl = drain.Sess(gw, function=1)
        exports = [drain.Sess(gw, b"EXPORT", ctl.lsn, 2)
                   for _ in range(sessions)]
        try:
            ctl.ok("BEGIN BULKDRAIN" + ("" if spool else " WITH NO SPOOL"))
            r = ctl.ok("SELECT * FROM drain_bench")
            if spool:
                blocks = drain.success_fields(r.parcels[0][1])[1]
                asks = [(b % sessions, drain.block_id(1, b + 1))
                        for b in range(blocks + sessions)]
                for i, bid in asks:
                    exports[i].send_block(bid)
                    rep = exports[i].receive()
                    out.append((i, rep.head, rep.body))
            else:
                live = list(range(sessions))
                while live:
                    for i in live:
                        exports[i].send_block(drain.block_id(1))
                    for i in list(live):
                        rep = exports[i].receive()
                        out.append((i, rep.head, rep.body))
                        if rep.flavors[0] == FAILURE:
                            live.remove(i)
            ctl.ok("END BULKDRAIN")
        finally:
            for s in exports + [ctl]:
                s.close()
    return out


@pytest.fixture(scope="module")
def pair():
    """Two gateways for the same exports: one whose workers are dealt the
    blocks, one that serves export sessions on its threads. Kept for the
    module, so that the workers are started once."""
    gws = {}
    try:
        for workers in (True, False):
            gw = gws[workers] = Gateway(tls=False, lenient=True).start()
            gw.settings.bulk_workers = workers
            gw.config.set(BulkdrainNoSpoolSupport=1)
            if workers:
                # One after the other, not all at once at the first test.
                gw.workers.prestart(8)
        yield gws
    finally:
        for gw in gws.values():
            gw.stop()


@pytest.mark.parametrize("rows, sessions, spool, passes", [
    (2500, 1, True, [(1000, 0), (1000, 0)]),
    (1234, 3, False, [(7, 0), (100, 2)]),
    (1100, 8, False, [(1, 0)]),
    (2500, 4, True, [(250, 2), (333, 0)]),
    (1005, 2, True, [(999, 1), (1, 0)]),
])
def test_workers_send_the_bytes_the_gateway_would(pair, rows, sessions,
                                                  spool, passes):
    """Exports answered by dealt workers (the second pass over the rows
    from the row cache, blocks cut otherwise) against the same exports
    answered by the gateway's threads: the same replies, byte for byte,
    the answers past the end included."""
    got, numbers = {}, {}
    for workers, gw in pair.items():
        gw.drain.synthetic("drain_bench", rows=rows)
        replies = export_replies(gw, sessions, spool, passes)
        # The gateways number their sessions apart: the headers are
        # compared without the session number, which each session's
        # replies must carry alike (checked against the threads' below).
        got[workers] = [(i, head[:20] + head[24:], body)
                        for i, head, body in replies]
        numbers[workers] = [head[20:24] for _, head, _ in replies]
        assert len(gw.drain.finished) and all(
            len(j.slot_of) == (sessions if workers else 0)
            for j in gw.drain.finished[-len(passes):])
    assert len(got[True]) == len(got[False])
    for a, b in zip(got[True], got[False]):
        assert a == b
    # Where the threads' replies carry the same session number, so do the
    # workers'.
    same = [[x == y for y in numbers[False]] for x in numbers[False]]
    assert same == [[x == y for y in numbers[True]] for x in numbers[True]]
    records = [x for _, _, body in got[False]
               for f, x in split_parcels(body) if f == 10]
    assert len(records) == rows * len(passes)


def split_parcels(body):
    from rawclient import split
    return split(bytes(body))


@pytest.mark.parametrize("ranges", [
    [(0, 1100)],
    [(5, 15), (0, 20), (0, 20)],
    [(90, 110), (0, 1100), (995, 1005)],
    [(1099, 1100), (0, 0), (1000, 1100), (0, 1100)],
])
def test_the_row_cache_gives_the_records_as_encoded(ranges):
    """Rows found in the cache, rows put into it and ranges that overlap
    both, across the rows where the number gains a digit."""
    from corvanta_gateway.bulkdrain import RowCache, Synthetic
    cache = RowCache(1100, RowCache.make(1100))
    try:
        for first, end in ranges:
            assert bytes(cache.records(first, end)) == \
                Synthetic.record_parcels(first, end)
    finally:
        cache.close()


@pytest.mark.parametrize("first, end", [
    (0, 12), (95, 105), (990, 1010), (9995, 10005), (123456, 123789),
    (99999990, 100000003),
])
def test_synthetic_records_across_the_digits_of_the_row_number(first, end):
    """The synthetic encoder lays rows out column by column: against the
    records written row by row, where the row number gains a digit."""
    from corvanta_gateway.bulkdrain import Synthetic
    want = b"".join(struct.pack(">HH", 10, len(expected_record(k)) + 4) +
                    expected_record(k) for k in range(first + 1, end + 1))
    assert bytes(Synthetic.record_parcels(first, end)) == want


def test_an_ended_exports_counts_stay_once_its_memory_is_let_go(fast, job):
    """The memory an export shared with its workers is let go at a later
    export's SELECT (once its end is old enough); its counts stay."""
    fast.drain.SETTLE_AFTER = 0
    ctl, exports = job(2)
    for rounds in range(2):
        ctl.ok("BEGIN BULKDRAIN")
        r = ctl.ok("SELECT * FROM drain_bench")
        held = dealt(fast, ctl, 2)
        got, _ = drain.drain_spooled(r.parcels[0][1], exports)
        assert len(got) == 25000
        ctl.ok("END BULKDRAIN")
    first, second = fast.drain.finished[-2:]
    assert second is held
    assert first.share is None and second.share is not None
    assert fast.drain.dealt_jobs == [second]
    for finished in (first, second):
        assert (finished.blocks_sent, finished.rows_sent) == (25, 25000)
