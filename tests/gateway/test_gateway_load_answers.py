"""Counted load messages answered by the load session's worker alone (sink
mode): the reply is the one the gateway makes, byte for byte; whatever the
gateway would answer otherwise (a fault or rule, a limit, a load not taking
rows, a reply in pieces, a reply held back) goes to the gateway as before;
replies keep their order; the load's counts come out as if the gateway had
answered every message, also when sessions are dropped or their workers
killed in the middle of the load."""

import os
import signal
import socket
import struct
import threading
import time

import pytest

from corvanta_gateway import bulk_worker as bw
from corvanta_gateway.session import Connection
from rawclient import WAIT, header, message, parcel

import test_gateway_bulkfill as fill
from test_gateway_bulk_workers import begin_load

START, CONTINUE = 5, 6
SUCCESS, FAILURE = 8, 9
ROW = 68
RESP_64K = bytes.fromhex("0004 0006 FFFF")


@pytest.fixture
def sink(gateway):
    gateway.settings.bulk_sink = True
    gateway.query(fill.TABLE)
    return gateway


def data(rows, tail=RESP_64K, long_form=False):
    """A data message's body: `rows` rows (short or long parcel form), then
    the response parcel."""
    one = fill.row(7, "abc", None, 1)
    if long_form:
        p = struct.pack(">HHI", ROW | 0x8000, 0, len(one) + 8) + one
    else:
        p = parcel(ROW, one)
    return p * rows + tail


def whole(reply):
    return reply.head + reply.body


def conn_of(gw, sess):
    """The gateway's connection of a raw client session."""
    port = sess.c.sock.getsockname()[1]
    return next(c for c in gw.connections if c.peer[1] == port)


def dealt_with(gw, conn):
    """Waits until the session's thread has told the worker it dealt with
    every message passed to it (it does so after its reply left, so a
    client can be faster; its next message then goes to the gateway too,
    which keeps the order but not a test's count of who answered)."""
    # Handed to its worker once the logon's reply went out.
    gw.wait_for(lambda: getattr(conn.transport, "slot", None) is not None)
    share = gw.workers.load_share
    t = conn.transport
    gw.wait_for(lambda: share.settled(t.slot) == t.taken)


def gateway_answers(gw, conn):
    """Replies the gateway itself made on a connection so far."""
    return len(gw.sent(conn_id=conn.conn_id))


# -- the reply, byte for byte -------------------------------------------------
def test_a_worker_reply_as_worked_out_by_hand(sink):
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    try:
        session = conn_of(sink, s).session_number
        s.c.send(header(START, len(data(3)), request=0x01020304,
                        nonce=0x1122334455667788) + data(3))
        got = whole(s.c.recv())
        expected = bytes.fromhex(
            # version 3, response, Start, body length 30 (high half, flags,
            # two zero bytes, low half), ten zero bytes
            "03 02 05 0000 00 0000 001E" + "00" * 10 +
            # session number, nonce, request number, a zero byte, UTF-8
            "%08X" % session + "1122334455667788" + "01020304" + "00 BF" +
            "00" * 14 +
            # success: statement 1, 3 rows, no warning, no fields, INSERT,
            # no warning text
            "0008 0012 0001 00000003 0000 0000 0002 0000"
            # end of statement 1, end of the request
            "000B 0006 0001" "000C 0006 0000")
        assert got == expected
        assert gateway_answers(sink, conn_of(sink, s)) == 1  # the logon
    finally:
        s.close()
        ctl.close()


def bigresp(limit):
    return struct.pack(">HHI", 153, 8, limit)


def resp(limit):
    return struct.pack(">HHH", 4, 6, limit)


# (rows, long form, response parcels, request number, nonce, transaction,
#  answered by the worker)
CASES = [
    (1, False, RESP_64K, 1, 0, False, True),
    (255, False, bigresp(1 << 20), 2, 1, False, True),
    (256, True, RESP_64K, 0xFFFFFFFF, (1 << 64) - 1, False, True),
    (65536, False, b"", 9, 5, False, True),
    (70000, True, resp(100) + bigresp(64), 3, 3, False, True),
    # The limit is the reply's body to the byte, and one byte less: the
    # gateway sends it in pieces then.
    (2, False, bigresp(30), 4, 4, False, True),
    (2, False, bigresp(29), 5, 5, False, False),
    (2, False, resp(0), 6, 6, False, True),
    (3, False, RESP_64K, 7, 7, True, True),
    (40000, False, RESP_64K, 8, 8, True, True),
]


@pytest.mark.parametrize("rows,long_form,tail,number,nonce,bt,by_worker",
                         CASES)
def test_the_worker_replies_as_the_gateway_does(sink, rows, long_form, tail,
                                                number, nonce, bt,
                                                by_worker):
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    try:
        conn = conn_of(sink, s)
        if bt:
            assert s.ok("BT") == 0
            assert conn.in_transaction
        body = data(rows, tail, long_form)
        msg = header(START, len(body), request=number, nonce=nonce) + body
        replies = []
        for record in (True, False):
            sink.settings.record_load_messages = record
            dealt_with(sink, conn)
            before = gateway_answers(sink, conn)
            r = s.c.exchange(msg)
            while r.parcels[-1][0] != 12:
                # The rest of a reply sent in pieces.
                r2 = s.c.exchange(header(CONTINUE, 8, request=number) +
                                  bigresp(1 << 16))
                r = type(r)(r.head, r.body + r2.body)
            replies.append(whole(r))
            answered = gateway_answers(sink, conn) - before
            assert answered >= 1 if record or not by_worker else \
                answered == 0
        gateway, worker = replies
        assert worker == gateway
        assert worker[5] == (1 if bt else 0)
        assert fill.fields_of(split_success(worker))[1] == rows
        if bt:
            s.ok("ET")
        assert ctl.ok("END LOADING") == 2 * rows
    finally:
        s.close()
        ctl.close()


def split_success(reply):
    return reply[52 + 4:52 + 18]


# -- what still goes to the gateway ------------------------------------------
def test_what_the_gateway_would_answer_otherwise_goes_to_it(sink):
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    try:
        conn = conn_of(sink, s)

        def send(rows, tail=RESP_64K):
            dealt_with(sink, conn)
            before = gateway_answers(sink, conn)
            r = s.c.exchange(message(START, data(rows, tail), s.n))
            s.n += 1
            return (r.flavors[0], fill.fields_of(r.parcels[0][1])[1],
                    gateway_answers(sink, conn) - before)

        assert send(5) == (SUCCESS, 5, 0)
        # Over the size limit: refused.
        sink.config.set(MaxRequestSizeInBytes=len(data(5)) - 1)
        assert send(5)[0::2] == (FAILURE, 1)
        sink.config.set(MaxRequestSizeInBytes=len(data(5)))
        assert send(5) == (SUCCESS, 5, 0)
        sink.config.set(MaxRequestSizeInBytes=1 << 20)
        # A scripted reply, and while any rule is armed, everything.
        rule = sink.script.on(kind="Start", times=1).reply_error(3110, "no")
        assert send(2) == (FAILURE, 3110, 1)
        assert send(2) == (SUCCESS, 2, 1)
        sink.script.clear()
        assert send(2) == (SUCCESS, 2, 0)
        assert rule.used == 1
        # A reply the gateway keeps (a keep-response parcel) answers there,
        # and so does every message after it on that session.
        assert send(1, bytes.fromhex("0005 0006 FFFF")) == (SUCCESS, 1, 1)
        assert send(1) == (SUCCESS, 1, 1)
        assert ctl.ok("CHECKPOINT LOADING END") == 0
        assert send(1)[:2] == (FAILURE, 2583)
        assert ctl.ok("END LOADING") == 5 + 5 + 2 + 2 + 1 + 1
    finally:
        s.close()
        ctl.close()


def test_a_load_session_logged_off_is_answered_by_the_gateway(sink):
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    try:
        assert s.send_rows([fill.row(1, "a", None, 1)]) == (SUCCESS, 1)
        r = s.c.exchange(message(fill.LOGOFF, b"", s.n))
        assert r.flavors[0] == SUCCESS
        s.n += 1
        # Not logged on any more: lenient mode serves it, as the gateway
        # does, and recorded.
        before = len(sink.received("Start"))
        assert s.send_rows([fill.row(2, "a", None, 2)]) == (SUCCESS, 1)
        assert len(sink.received("Start")) == before + 1
        assert ctl.ok("END LOADING") == 2
    finally:
        s.close()
        ctl.close()


def test_replies_keep_their_order_behind_a_message_the_gateway_answers(
        sink, monkeypatch):
    """A message the gateway answers slowly, then one the worker could
    answer at once, sent before the first reply came: the second waits."""
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    slow = threading.Event()
    real = Connection.on_start

    def on_start(self, msg, rules):
        if msg.parcel(3) is not None:
            slow.set()
            time.sleep(0.4)
        return real(self, msg, rules)
    monkeypatch.setattr(Connection, "on_start", on_start)
    try:
        assert s.send_rows([fill.row(1, "a", None, 1)]) == (SUCCESS, 1)
        # Rows in a PCLDATA parcel: the gateway refuses them (9128).
        s.c.send(message(START, parcel(3, b"\x00" * 8) + RESP_64K, 10))
        assert slow.wait(WAIT)
        s.c.send(message(START, data(4), 11))
        first, second = s.c.recv(), s.c.recv()
        assert struct.unpack_from(">I", first.head, 32)[0] == 10
        assert first.flavors[0] == FAILURE
        assert struct.unpack_from(">I", second.head, 32)[0] == 11
        assert fill.fields_of(second.parcels[0][1])[1] == 4
        assert ctl.ok("END LOADING") == 5
    finally:
        s.close()
        ctl.close()


# -- the load's counts -------------------------------------------------------
def test_counts_stay_exact_while_answers_move_between_worker_and_gateway(
        sink):
    ctl = begin_load(sink)
    loads = [fill.Sess(sink, b"bulkfill", ctl.lsn, 2) for _ in range(4)]
    stop = threading.Event()

    def flip():
        on = False
        while not stop.is_set():
            on = not on
            sink.settings.record_load_messages = on
            time.sleep(0.002)
    flipper = threading.Thread(target=flip)
    flipper.start()
    sent = [0] * len(loads)

    def send(i, s):
        for m in range(30):
            n = 1 + (i * 31 + m * 7) % 200
            s.c.send(message(START, data(n), s.n))
            s.n += 1
            r = s.c.recv()
            assert fill.fields_of(r.parcels[0][1])[1] == n
            sent[i] += n
    threads = [threading.Thread(target=send, args=(i, s))
               for i, s in enumerate(loads)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        flipper.join()
        assert ctl.ok("END LOADING") == sum(sent)
        done = sink.bulk.finished[-1]
        assert (done.accepted, done.loaded, done.messages) == \
            (sum(sent), sum(sent), 4 * 30)
    finally:
        stop.set()
        for s in loads + [ctl]:
            s.close()


@pytest.mark.parametrize("record", [True, False])
def test_a_dropped_load_session_keeps_what_it_was_answered(sink, record):
    # Recorded, every message is the gateway's as it always was: the
    # counts must not differ.
    sink.settings.record_load_messages = record
    ctl = begin_load(sink)
    a, b = (fill.Sess(sink, b"bulkfill", ctl.lsn, 2) for _ in range(2))
    try:
        for s in (a, b):
            assert s.send_rows([fill.row(1, "a", None, 1)] * 3) == \
                (SUCCESS, 3)
        # The peer drops session a on its next message.
        victim = conn_of(sink, a).conn_id
        sink.script.on(kind="Start", times=1, when=lambda conn, h, text:
                       conn.conn_id == victim).close()
        a.c.send(message(START, data(2), a.n))
        with pytest.raises((EOFError, OSError)):
            a.c.recv()
        assert b.send_rows([fill.row(1, "a", None, 1)] * 4) == (SUCCESS, 4)
        # The message whose reply the fault dropped was taken in.
        assert ctl.ok("END LOADING") == 3 + 3 + 2 + 4
    finally:
        for s in (a, b, ctl):
            s.close()


def test_a_worker_killed_in_the_middle_of_a_load(sink):
    ctl = begin_load(sink)
    a, b = (fill.Sess(sink, b"bulkfill", ctl.lsn, 2) for _ in range(2))
    try:
        for s in (a, b):
            assert s.send_rows([fill.row(1, "a", None, 1)] * 3) == \
                (SUCCESS, 3)
        conn = conn_of(sink, a)
        assert gateway_answers(sink, conn) == 1     # the logon only
        slot = conn.transport.slot
        os.kill(conn.transport.worker.proc.pid, signal.SIGKILL)
        a.c.sock.settimeout(WAIT)
        try:
            a.c.send(message(START, data(2), a.n))
            a.c.recv()
            pytest.fail("a session whose worker died answered")
        except (EOFError, OSError):
            pass
        sink.wait_for(lambda: conn.closed, timeout=WAIT)
        sink.wait_for(lambda: slot in sink.workers.free_slots, timeout=WAIT)
        assert b.send_rows([fill.row(1, "a", None, 1)] * 4) == (SUCCESS, 4)
        assert ctl.ok("END LOADING") == 3 + 3 + 4
        # A new session gets a new worker and the freed slot back.
        ctl2 = fill.Sess(sink, function=1)
        sink.query("DROP TABLE t_ERR_1")
        sink.query("DROP TABLE t_ERR_2")
        assert ctl2.ok(fill.BEGIN) == 0
        assert ctl2.ok(fill.USING) == 0
        c = fill.Sess(sink, b"bulkfill", ctl2.lsn, 2)
        assert c.send_rows([fill.row(1, "a", None, 1)] * 2) == (SUCCESS, 2)
        assert ctl2.ok("END LOADING") == 2
        c.close()
        ctl2.close()
    finally:
        for s in (a, b, ctl):
            s.close()


@pytest.mark.parametrize("stopped", [False, True])
def test_end_loading_asks_each_worker_to_confirm_its_counts(sink, stopped):
    """A worker confirms at once that every answer it began is counted; a
    worker that does not (stopped) holds END LOADING back a while only."""
    # A wait the worker's answer ends at once is told from one to the end
    # of SYNC_WAIT by a bound well below it; one that never ends, by a
    # bound far above it.
    sink.bulk.SYNC_WAIT = 1.0 if stopped else 60.0
    ctl = begin_load(sink)
    s = fill.Sess(sink, b"bulkfill", ctl.lsn, 2)
    pid = None
    try:
        assert s.send_rows([fill.row(1, "a", None, 1)] * 3) == (SUCCESS, 3)
        # Handed to its worker once the logon's reply went out.
        pid = conn_of(sink, s).transport.worker.proc.pid
        if stopped:
            os.kill(pid, signal.SIGSTOP)
        t = time.monotonic()
        assert ctl.ok("END LOADING") == 3
        took = time.monotonic() - t
        assert (took >= 1.0) if stopped else (took < 30.0)
        assert took < 30.0
    finally:
        if stopped and pid is not None:
            os.kill(pid, signal.SIGCONT)
        s.close()
        ctl.close()


# -- the worker's side on socket pairs ---------------------------------------
class Worker:
    """A load session's worker with a slot, on socket pairs: the test is
    the client, the gateway's end of the channel and the gateway's side of
    the memory."""

    def __init__(self, share, slot=3):
        self.client, theirs = socket.socketpair()
        gw_end, worker_end = socket.socketpair()
        self.chan = bw.Channel(gw_end)
        self.share = share
        self.slot = slot
        self.session = bw.WorkerSession(
            bw.Channel(worker_end), theirs,
            {"mode": "load", "read_timeout": WAIT, "max_body": 1 << 24,
             "slot": slot}, bw.Inbox(), bw.LoadShare(fd=os.dup(share.fd)))
        self.thread = threading.Thread(target=self.session.serve)
        self.thread.start()

    def frame(self, timeout=WAIT):
        got = self.chan.recv(timeout)
        return None if got is None else got[:2]

    def close(self):
        self.chan.send(bw.CLOSE)
        while self.frame()[0] != bw.CLOSED:
            pass
        self.thread.join(WAIT)
        self.session.share.close()
        self.client.close()
        self.chan.close()


def reply_rows(sock):
    sock.settimeout(WAIT)
    head = b""
    while len(head) < 52:
        head += sock.recv(52 - len(head))
    n = struct.unpack_from(">H", head, 3)[0] << 16 | \
        struct.unpack_from(">H", head, 8)[0]
    body = b""
    while len(body) < n:
        body += sock.recv(n - len(body))
    return head, struct.unpack_from(">I", body, 6)[0]


def test_the_worker_goes_by_the_slot():
    share = bw.LoadShare(slots=8)
    w = Worker(share)
    try:
        i = w.slot
        # Closed: passed on as counted.
        share.set_state(i, False, 0, 42, 0, 1 << 20, 0)
        w.client.sendall(message(START, data(3), 1))
        kind, payload = w.frame()
        assert (kind, struct.unpack_from(">Q", payload)[0]) == (bw.ROWS, 3)
        w.chan.send(bw.TAKEN)
        # Open, but the gateway has not dealt with the message passed on:
        # passed on too.
        share.set_state(i, True, 1, 42, 0, 1 << 20, 0)
        w.client.sendall(message(START, data(4), 2))
        assert w.frame()[0] == bw.ROWS
        w.chan.send(bw.TAKEN)
        # The gateway's replies to both, and then it has dealt with them,
        # while the worker reads the next message: that one is answered
        # alone, after those replies.
        third = message(START, data(5), 3)
        w.client.sendall(third[:60])
        time.sleep(0.2)
        w.chan.send(bw.SEND, b"first")
        w.chan.send(bw.SEND, b"second")
        share.set_settled(i, 2)
        w.client.sendall(third[60:])
        got = b""
        while len(got) < 11:
            got += w.client.recv(11 - len(got))
        assert got == b"firstsecond"
        head, rows = reply_rows(w.client)
        assert rows == 5
        assert (head[5], struct.unpack_from(">I", head, 20)[0]) == (1, 42)
        assert share.counts(i)[:2] == (5, 1)
        # Over the size limit of the moment: passed on.
        share.set_state(i, True, 0, 42, len(data(6)) - 1, 1 << 20, 0)
        w.client.sendall(message(START, data(6), 4))
        assert w.frame()[0] == bw.ROWS
        w.chan.send(bw.TAKEN)
        share.set_settled(i, 3)
        # A cap below the reply: passed on.
        share.set_state(i, True, 0, 42, 0, 1 << 20, 29)
        w.client.sendall(message(START, data(7), 5))
        assert w.frame()[0] == bw.ROWS
        w.chan.send(bw.TAKEN)
        share.set_settled(i, 4)
        share.set_state(i, True, 0, 42, 0, 1 << 20, 30)
        w.client.sendall(message(START, data(8), 6))
        assert reply_rows(w.client)[1] == 8
        assert share.counts(i)[:2] == (13, 2)
        # SYNC: the number comes back through the slot.
        w.chan.send(bw.SYNC, struct.pack(">Q", 77))
        deadline = time.monotonic() + WAIT
        while share.counts(i)[2] != 77 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert share.counts(i) == (13, 2, 77)
        # Nothing written into another slot.
        assert all(share.counts(k) == (0, 0, 0) for k in range(8) if k != i)
    finally:
        w.close()
        share.close()
