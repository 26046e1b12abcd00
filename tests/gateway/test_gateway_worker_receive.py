"""How a load session's worker reads and counts the client's messages: rows
counted by runs of learned lengths exactly as a parcel-by-parcel walk would,
whatever the lengths and wherever a run ends; messages read into one buffer
kept across messages, of any size and however the bytes arrive; a message
sent before the previous one was taken kept whole; a client that goes away
in the middle of a message reported as before."""

import random
import socket
import struct
import threading

import pytest

from corvanta_gateway import bulk_worker as bw
from rawclient import WAIT, message, parcel

START = 5
ROW = 68
RESP = bytes.fromhex("0004 0006 FFFF")          # PCLRESP, limit 65535
BIGRESP = bytes.fromhex("0099 0008 0000FFFF")   # PCLBIGRESP, limit 65535


def walk(raw):
    """The count the simple walk gives: (rows, kept parcels) or None."""
    if len(raw) < 52 or raw[1] & 0x80 or raw[2] != START:
        return None
    body = raw[52:]
    pos = rows = 0
    kept = b""
    while pos < len(body):
        if len(body) - pos < 4:
            return None
        flavor, n = struct.unpack_from(">HH", body, pos)
        hlen = 4
        if flavor & 0x8000:
            if len(body) - pos < 8:
                return None
            n, = struct.unpack_from(">I", body, pos + 4)
            flavor &= 0x7FFF
            hlen = 8
        if n < hlen or pos + n > len(body):
            return None
        if flavor == ROW:
            rows += 1
        elif flavor in (4, 5, 85, 153, 154):
            kept += body[pos:pos + n]
        else:
            return None
        pos += n
    return (rows, kept) if rows else None


def row_of(length):
    """A row parcel of `length` bytes whose body looks like parcels too."""
    return parcel(ROW, (b"\x00\x44\x00\x05" * length)[:length - 4])


# -- counting ----------------------------------------------------------------
# Messages worked out by hand: (body, rows, kept parcels, or None).
HAND = [
    # one row of 4 bytes (no body), then the response parcel
    (b"\x00\x44\x00\x04" + RESP, 1, RESP),
    # two rows of 6 and 5 bytes, response options first
    (BIGRESP + b"\x00\x44\x00\x06ab" + b"\x00\x44\x00\x05c", 2, BIGRESP),
    # a row in the long form (8-byte header, 10 bytes in all)
    (b"\x80\x44\x00\x00\x00\x00\x00\x0aAB" + RESP, 1, RESP),
    # the last row runs a byte past the body
    (b"\x00\x44\x00\x05c" + b"\x00\x44\x00\x06a", None, None),
    # a row parcel shorter than its header
    (b"\x00\x44\x00\x05c" + b"\x00\x44\x00\x03", None, None),
    # three bytes left over after a row
    (b"\x00\x44\x00\x05c\x00\x44\x00", None, None),
    # rows, then a parcel of another kind (data in another form)
    (b"\x00\x44\x00\x05c" + b"\x00\x03\x00\x05c", None, None),
    # response options alone: no rows
    (RESP, None, None),
]


@pytest.mark.parametrize("body,rows,kept", HAND)
def test_hand_made_load_messages_are_counted(body, rows, kept):
    # Counted twice with one set of learned lengths: the second time the
    # rows are skipped by the learned patterns.
    runs = bw.RowRuns()
    raw = message(START, body, 7)
    for _ in range(2):
        got = bw.count_load_rows(raw, runs)
        if rows is None:
            assert got is None
            continue
        assert got[0] == rows
        head, rest = got[1][:52], got[1][52:]
        assert rest == kept
        assert head[3:5] == b"\x00\x00"
        assert head[8:10] == struct.pack(">H", len(kept))
        assert head[:3] + head[5:8] + head[10:] == \
            raw[:3] + raw[5:8] + raw[10:52]


def test_protected_and_other_messages_are_not_counted():
    body = b"\x00\x44\x00\x05c" + RESP
    protected = bytearray(message(START, body))
    protected[1] |= 0x80
    runs = bw.RowRuns()
    runs.learn(5)
    assert bw.count_load_rows(bytes(protected), runs) is None
    assert bw.count_load_rows(message(START + 1, body), runs) is None
    assert bw.count_load_rows(message(START, body)[:51], runs) is None


@pytest.mark.parametrize("rows", [1, 2, 255, 256, 257, 511, 512, 513, 700])
@pytest.mark.parametrize("lengths", [(20,), (20, 21, 24), (4, 5, 300, 70)])
def test_runs_across_the_pattern_sizes_count_every_row(rows, lengths):
    rng = random.Random(rows * 31 + len(lengths))
    body = b"".join(row_of(rng.choice(lengths)) for _ in range(rows))
    for tail in (b"", RESP):
        raw = message(START, BIGRESP + body + tail)
        for runs in (bw.RowRuns(), learned(lengths)):
            got = bw.count_load_rows(raw, runs)
            assert got[0] == rows
            assert got[1][52:] == BIGRESP + tail


def learned(lengths):
    runs = bw.RowRuns()
    for n in lengths:
        runs.learn(n)
    return runs


def test_random_messages_count_as_the_walk_does():
    """Rows of learned and unlearned lengths, long forms, response options
    between runs, and messages broken at random points."""
    rng = random.Random(26)
    runs = bw.RowRuns()
    for case in range(400):
        parts = []
        for _ in range(rng.randrange(0, 40)):
            pick = rng.random()
            if pick < 0.8:
                parts.append(row_of(rng.choice((4, 9, 20, 21, 22, 64)) +
                                    rng.randrange(0, 3)))
            elif pick < 0.9:
                n = rng.randrange(8, 30)
                parts.append(struct.pack(">HI", 0x8044, n)[:2] + b"\x00\x00"
                             + struct.pack(">I", n) + b"x" * (n - 8))
            else:
                parts.append(rng.choice((RESP, BIGRESP)))
        body = b"".join(parts)
        if case % 4 == 3 and body:
            # Cut, or a byte changed: a length or a flavor goes wrong.
            if rng.random() < 0.5:
                body = body[:rng.randrange(len(body))]
            else:
                at = rng.randrange(len(body))
                body = body[:at] + bytes([rng.randrange(256)]) + \
                    body[at + 1:]
        raw = message(START, body)
        want = walk(raw)
        got = bw.count_load_rows(raw, runs)
        if want is None:
            assert got is None, case
        else:
            assert got is not None, case
            assert (got[0], got[1][52:]) == want, case


def test_rows_of_more_lengths_than_are_learned_are_still_counted():
    runs = bw.RowRuns()
    lengths = list(range(4, 4 + bw.RowRuns.MAX_LENGTHS + 20))
    many = b"".join(row_of(n) for n in lengths * 20)
    # Then a long run of a learned length, which the walk takes once
    # skipping stopped paying.
    body = many + row_of(10) * 1000 + RESP + row_of(200) + row_of(10)
    for _ in range(2):
        got = bw.count_load_rows(message(START, body), runs)
        assert got[0] == len(lengths) * 20 + 1002
        assert got[1][52:] == RESP
    assert len(runs.lengths) == bw.RowRuns.MAX_LENGTHS


# -- long runs of one length --------------------------------------------------
def in_stale_buffer(raw, length):
    """The message at the start of a larger buffer whose bytes after it
    look like more rows of that length (an inbox that held a larger
    message): (view of the message, the buffer)."""
    buf = bytearray(raw) + row_of(length) * 100
    return memoryview(buf)[:len(raw)], buf


def corrupt(body, at, value):
    return body[:at] + bytes([value]) + body[at + 1:]


R24 = row_of(24)
LONG_RUNS = [
    # (body, rows by hand or None when the message is refused)
    (R24 * 31 + RESP, 31),
    (R24 * 32, 32),
    (R24 * 33 + RESP, 33),
    (R24 * 64 + row_of(23) * 65 + R24 * 40, 169),
    (row_of(4) * 1000, 1000),
    (row_of(300) * 70 + RESP + row_of(300) * 33, 103),
    (R24 * 70000 + RESP, 70000),        # above the largest try
    (R24 * 131073, 131073),
    # a header byte changed in a run: the flavor of row 40 (another
    # parcel kind), the high length byte of row 500 (the walk goes astray
    # inside the rows after it and finds a parcel it refuses)
    (corrupt(R24 * 1000, 24 * 40 + 1, 0x45), None),
    (corrupt(R24 * 1000, 24 * 500 + 2, 0x01), None),
    # the last row one byte short of the body's end, or one byte over
    (R24 * 99 + R24[:-1], None),
    (R24 * 100 + b"\x00", None),
]


@pytest.mark.parametrize("body,rows", LONG_RUNS)
def test_long_runs_of_one_length_count_as_the_walk_does(body, rows):
    raw = message(START, BIGRESP + body)
    want = walk(raw)
    assert (want[0] if want else None) == rows
    view, buf = in_stale_buffer(raw, 24)
    for got in (bw.count_load_rows(raw, bw.RowRuns()),
                bw.count_load_rows(view, bw.RowRuns(), flat=buf),
                bw.count_load_rows(view, learned((24, 23, 300)))):
        if rows is None:
            assert got is None
        else:
            assert (got[0], got[1][52:]) == want


def test_a_long_run_is_taken_whole_without_the_patterns():
    # Nothing walked, so no length learned for the patterns; rows of
    # lengths that change from row to row are walked and learned.
    runs = bw.RowRuns()
    assert bw.count_load_rows(message(START, R24 * 5000 + RESP), runs)[0] \
        == 5000
    assert runs.lengths == []
    assert bw.count_load_rows(message(START, (row_of(9) + row_of(10)) * 31),
                              runs)[0] == 62
    assert sorted(runs.lengths) == [9, 10]


def test_random_runs_with_a_length_changed_count_as_the_walk_does():
    """A changed length byte inside a run makes the walk take other
    parcels from there on: the count follows it, or refuses the message
    where the walk does."""
    rng = random.Random(126)
    runs = bw.RowRuns()
    for case in range(150):
        body = b"".join(row_of(rng.choice((20, 21, 24, 25))) *
                        rng.choice((1, 5, 31, 32, 33, 200, 1500))
                        for _ in range(rng.randrange(1, 6)))
        if case % 2:
            at = rng.randrange(len(body))
            body = corrupt(body, at, rng.choice((0, 4, 20, 24, 0x44,
                                                 rng.randrange(256))))
        raw = message(START, body + RESP)
        want = walk(raw)
        view, buf = in_stale_buffer(raw, rng.choice((20, 24)))
        got = bw.count_load_rows(view, runs, flat=buf)
        if want is None:
            assert got is None, case
        else:
            assert (got[0], got[1][52:]) == want, case


# -- reading -----------------------------------------------------------------
class Worker:
    """A worker session on socket pairs: the test is the client and the
    gateway's end of the channel."""

    def __init__(self, read_timeout=WAIT, inbox=None):
        self.client, theirs = socket.socketpair()
        gw_end, worker_end = socket.socketpair()
        self.chan = bw.Channel(gw_end)
        self.inbox = inbox or bw.Inbox()
        self.session = bw.WorkerSession(
            bw.Channel(worker_end), theirs,
            {"mode": "load", "read_timeout": read_timeout,
             "max_body": 1 << 24}, self.inbox)
        self.thread = threading.Thread(target=self.session.serve)
        self.thread.start()

    def frame(self):
        got = self.chan.recv(WAIT)
        assert got is not None, "no frame from the worker"
        return got[:2]

    def rows(self):
        kind, payload = self.frame()
        assert kind == bw.ROWS
        rows, size = struct.unpack_from(">QI", payload)
        return rows, size, payload[12:]

    def close(self):
        self.chan.send(bw.CLOSE)
        while self.frame()[0] != bw.CLOSED:
            pass
        self.thread.join(WAIT)
        self.client.close()
        self.chan.close()


def load_message(rows, length, n=1):
    return message(START, row_of(length) * rows + RESP, n)


def send_in_pieces(sock, data, pieces):
    """Sends data cut at these offsets, each piece on its own."""
    at = 0
    for cut in list(pieces) + [len(data)]:
        if cut > at:
            sock.sendall(data[at:cut])
            at = cut


@pytest.mark.parametrize("sizes", [
    # (rows, row length) message by message
    [(1, 20), (3000, 24), (90000, 23), (10, 20)],
    [(70000, 30), (70001, 30), (5, 5)],
    [(2, 4), (2, 300), (40000, 50)],
])
def test_messages_of_any_size_and_any_cut_are_counted(sizes):
    w = Worker()
    try:
        rng = random.Random(len(sizes))
        biggest = 0
        for i, (rows, length) in enumerate(sizes):
            raw = load_message(rows, length, i + 1)
            # Cut inside the header, inside a row and its parcel header.
            cuts = sorted({3, 51, 53, 52 + length + 2,
                           rng.randrange(52, len(raw))})
            send_in_pieces(w.client, raw, cuts)
            got_rows, size, rest = w.rows()
            assert (got_rows, size) == (rows, len(raw) - 52)
            assert rest[52:] == RESP
            assert rest[:3] + rest[5:8] + rest[10:52] == \
                raw[:3] + raw[5:8] + raw[10:52]
            w.chan.send(bw.TAKEN)
            biggest = max(biggest, len(raw))
            assert biggest <= len(w.inbox.buf) < biggest + bw.Inbox.STEP
    finally:
        w.close()


def test_the_inbox_is_kept_while_messages_fit():
    inbox = bw.Inbox()
    w = Worker(inbox=inbox)
    try:
        w.client.sendall(load_message(20000, 24))
        assert w.rows()[0] == 20000
        w.chan.send(bw.TAKEN)
        kept = inbox.buf
        for rows in (19000, 5, 20000):
            w.client.sendall(load_message(rows, 24))
            assert w.rows()[0] == rows
            w.chan.send(bw.TAKEN)
        assert inbox.buf is kept
    finally:
        w.close()
    # The next session of the worker reads into it as well.
    w = Worker(inbox=inbox)
    try:
        w.client.sendall(load_message(100, 24))
        assert w.rows()[0] == 100
        assert inbox.buf is kept
    finally:
        w.close()


def test_a_message_sent_before_the_last_was_taken_stays_whole():
    """The client sends on before the gateway took the last message: the
    gateway asks for both whole (sink mode turned off) and gets each as it
    was sent, the second one in a bigger buffer."""
    w = Worker()
    try:
        first = load_message(300, 21, 1)
        second = load_message(50000, 22, 2)
        w.client.sendall(first + second)
        assert w.rows()[0] == 300
        assert w.rows()[0] == 50000
        w.chan.send(bw.FULL)
        assert w.frame() == (bw.MSG, first)
        w.chan.send(bw.FULL)
        assert w.frame() == (bw.MSG, second)
        third = load_message(7, 20, 3)
        w.client.sendall(third)
        assert w.rows()[0] == 7
        w.chan.send(bw.FULL)
        assert w.frame() == (bw.MSG, third)
    finally:
        w.close()


@pytest.mark.parametrize("cut,malformed,text", [
    (0, False, "connection closed by the peer"),
    (30, True, "connection closed after 30 of 52 bytes of message header"),
    (52 + 1000, True, "connection closed after 1000 of %d bytes of "
                      "message body"),
])
def test_a_client_gone_in_the_middle_of_a_message_is_reported(cut, malformed,
                                                              text):
    w = Worker()
    try:
        w.client.sendall(load_message(10, 20))
        assert w.rows()[0] == 10
        w.chan.send(bw.TAKEN)
        raw = load_message(5000, 24)
        w.client.sendall(raw[:cut])
        w.client.shutdown(socket.SHUT_WR)
        kind, payload = w.frame()
        assert kind == bw.EOF
        assert payload[0] == (1 if malformed else 0)
        assert payload[1:].decode() == \
            (text % (len(raw) - 52) if "%d" in text else text)
    finally:
        w.close()


def test_a_message_that_stops_coming_times_out():
    w = Worker(read_timeout=0.3)
    try:
        raw = load_message(5000, 24)
        w.client.sendall(raw[:52 + 777])
        kind, payload = w.frame()
        assert kind == bw.EOF and payload[0] == 1
        assert payload[1:].decode().startswith(
            "timed out after 0.3 s reading message body (777 of %d bytes)"
            % (len(raw) - 52))
    finally:
        w.close()
