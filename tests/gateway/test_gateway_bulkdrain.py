"""Bulkdrain exports over raw messages: BEGIN BULKDRAIN and the SELECT on a
control session, block requests on export sessions (their block ids and the
records of each block written out by hand), END BULKDRAIN, statements out of
order, HELP SESSION and the workload answer, an export without export
sessions, a session dropped in the middle, and the synthetic fast mode."""

import struct
import threading

import pytest

from rawclient import WAIT, RawClient, message, parcel

START, CONNECT, CONFIG = 5, 3, 10
SUCCESS, FAILURE, RECORD, END_STATEMENT, END_REQUEST = 8, 9, 10, 11, 12
PREPINFO, CONFIGRESP = 86, 43

# I(ndicator mode), E(xecute), no LOB, 'Y', no statement information.
OPTIONS = bytes.fromhex("0055 000E 49 45 00 00 59 00 00 26 00 00")
BIGRESP_64K = bytes.fromhex("0099 0008 0000FFFF")
CONTINUE = 6


def bigresp(limit):
    """A PCLBIGRESP parcel asking for replies of at most `limit` bytes."""
    return bytes.fromhex("0099 0008") + struct.pack(">I", limit)

TABLE = ("CREATE TABLE t (k INTEGER, s VARCHAR(10), f FLOAT, d DATE, "
         "b VARBYTE(4))")
# Ten rows: NULLs in every column somewhere, text, floats, dates, bytes.
ROWS = [
    (1, "one", 0.5, "2024-01-02", b"\x01"),
    (2, None, -1.25, None, b""),
    (3, "", None, "1999-12-31", None),
    (4, "four", 4.0, "2000-02-29", b"\x00\xff"),
    (None, None, None, None, None),
    (6, "s\u00e9x", 1e10, "1900-01-01", b"\xde\xad\xbe\xef"),
    (7, "seven", 7.5, "2030-06-15", b"\x07"),
    (8, "eight", -2.5, "2024-12-31", None),
    (9, None, 9.0, "1970-01-01", b"\x09\x09"),
    (10, "ten", 1e-3, None, b"\x0a"),
]
SELECT = "SELECT k, s, f, d, b FROM t ORDER BY k NULLS FIRST"
# SQLite sorts NULL first: the row of NULLs leads.
ORDER = [4, 0, 1, 2, 3, 5, 6, 7, 8, 9]


def record_of(row):
    """The record of one row of t written out field by field: NULL bits
    (k, s, f, d, b from bit 7), INTEGER, VARCHAR with its 16-bit length,
    FLOAT as an IEEE double, DATE as the integer (year-1900)*10000 +
    month*100 + day, VARBYTE with its 16-bit length; a NULL keeps its
    field's place with zero bytes (a zero length for the variable ones)."""
    k, s, f, d, b = row
    bits = sum(0x80 >> i for i, v in enumerate(row) if v is None)
    out = bytes([bits])
    out += struct.pack(">i", k or 0)
    sb = (s or "").encode()
    out += struct.pack(">H", len(sb)) + sb
    out += struct.pack(">d", f or 0.0) if f is not None else bytes(8)
    if d is None:
        out += bytes(4)
    else:
        y, m, dd = map(int, d.split("-"))
        out += struct.pack(">i", (y - 1900) * 10000 + m * 100 + dd)
    out += struct.pack(">H", len(b or b"")) + (b or b"")
    return out


def test_records_written_by_hand_match_the_helper():
    # Row 1 and the row of NULLs, byte by byte.
    assert record_of(ROWS[0]) == bytes.fromhex(
        "00" "00000001" "0003 6f6e65" "3fe0000000000000" "0012ec26"
        "0001 01")
    assert record_of(ROWS[4]) == bytes.fromhex(
        "f8" "00000000" "0000" "0000000000000000" "00000000" "0000")


def connect_body(partition, lsn, function):
    return (parcel(36, b'"dbc","pw"')
            + parcel(114, bytes.fromhex("4B 4E 4E 44 45 00 00 00 01 00"))
            + parcel(88, partition.ljust(16, b" ")
                     + struct.pack(">IHH", lsn, function, 0)))


def status(body):
    """(statement, count or code) of a success or failure parcel."""
    return struct.unpack_from(">HI", body)


def success_fields(body):
    """(statement, count, warning, field count, activity type)."""
    return struct.unpack_from(">HIHHH", body)


def block_id(statement, block=None):
    if block is None:
        return struct.pack(">I", statement)
    return struct.pack(">II", statement, block)


class Sess:
    def __init__(self, gw, partition=b"SYK/SQL", lsn=0, function=0):
        self.c = RawClient(gw.address())
        self.n = 1
        r = self.c.exchange(message(CONNECT,
                                    connect_body(partition, lsn, function)))
        assert r.flavors[0] == SUCCESS
        got = [b for f, b in r.parcels if f == 89]
        self.lsn = struct.unpack(">I", got[0])[0] if got else lsn

    def run(self, text, resp=BIGRESP_64K):
        r = self.c.exchange(message(START, OPTIONS + parcel(69, text.encode())
                                    + resp, self.n))
        self.n += 1
        return r

    def ok(self, text, resp=BIGRESP_64K):
        r = self.run(text, resp)
        assert r.flavors[0] == SUCCESS, (text, r.parcels)
        return r

    def rest(self, first, resp=BIGRESP_64K):
        """The messages of a reply that began with `first`, the rest asked
        for with Continue until the end-request."""
        out = [first]
        while END_REQUEST not in out[-1].flavors:
            assert len(out) < 100, "a reply that does not end"
            out.append(self.c.exchange(message(CONTINUE, resp,
                                               first.request)))
        return out

    def error(self, text):
        r = self.run(text)
        assert r.flavors[0] == FAILURE, (text, r.parcels)
        return status(r.parcels[0][1])[1]

    # An export session's block request and its reply, apart, as the
    # client's send-only and receive-only requests work.
    def send_block(self, bid, resp=BIGRESP_64K):
        self.c.send(message(START, parcel(1, bid) + resp, self.n))
        self.n += 1

    def receive(self):
        return self.c.recv()

    def block(self, bid):
        self.send_block(bid)
        return self.receive()

    def close(self):
        self.c.close()


def records(reply):
    return [b for f, b in reply.parcels if f == RECORD]


@pytest.fixture
def data(gateway):
    gateway.query(TABLE)
    gateway.query("INSERT INTO t VALUES " + ", ".join(
        ["(?, ?, ?, ?, ?)"] * len(ROWS)), [v for row in ROWS for v in row])
    return gateway


@pytest.fixture
def job(gateway):
    """job(n): a control session and n export sessions logged on with its
    logon sequence number; all closed after the test."""
    opened = []

    def make(n, partition=b"EXPORT"):
        ctl = Sess(gateway, function=1)
        assert ctl.lsn > 0
        exports = [Sess(gateway, partition, ctl.lsn, 2) for _ in range(n)]
        opened.extend([ctl] + exports)
        return ctl, exports
    yield make
    for s in opened:
        s.close()


def drain_spooled(ctl_reply, exports, statement=1, resp=BIGRESP_64K):
    """Reads a statement's blocks the way the client does: a block request
    on every session in use, then the replies in the same order, round
    after round. Returns the records in reading order and the replies."""
    st, blocks, _, _, activity = success_fields(ctl_reply)
    assert activity == 1
    sessions = exports[:min(blocks, len(exports))]
    out, replies = [], []
    send = 1
    while send <= blocks:
        sent = []
        for s in sessions:
            if send > blocks:
                break
            s.send_block(block_id(statement, send), resp)
            sent.append(s)
            send += 1
        for s in sent:
            r = s.receive()
            assert r.flavors[0] == SUCCESS, r.parcels
            replies.append(r)
            out.extend(records(r))
    return out, replies


def drain_unspooled(exports, statement=1, finished=None, rounds=None,
                    resp=BIGRESP_64K):
    """Without spool: every unfinished session asks for "the next block of
    the statement" until each has answered 9112 (or for that many rounds).
    `finished` carries the sessions that answered 9112 over from an earlier
    statement, as the client keeps them."""
    finished = set() if finished is None else finished
    out, replies = [], []
    while len(finished) < len(exports) and rounds != 0:
        rounds = None if rounds is None else rounds - 1
        live = [s for s in exports if s not in finished]
        for s in live:
            s.send_block(block_id(statement), resp)
        for s in live:
            r = s.receive()
            if r.flavors[0] == FAILURE:
                assert status(r.parcels[0][1])[1] == 9112
                finished.add(s)
                continue
            replies.append(r)
            out.extend(records(r))
    return out, replies


@pytest.mark.parametrize("sessions", [1, 2, 4])
@pytest.mark.parametrize("spool", [True, False])
def test_a_whole_export_returns_every_row_in_order(data, job, sessions,
                                                   spool):
    data.drain.block_rows = 3
    ctl, exports = job(sessions)
    begin = ctl.ok("BEGIN BULKDRAIN" + ("" if spool else " WITH NO SPOOL"))
    assert success_fields(begin.parcels[0][1])[4] == 74
    r = ctl.ok(SELECT)
    # One statement described, without rows: success, metadata, end.
    assert r.flavors == [SUCCESS, PREPINFO, END_STATEMENT, END_REQUEST]
    st, count, _, fields, activity = success_fields(r.parcels[0][1])
    assert (st, fields) == (1, 5)
    if spool:
        assert (count, activity) == (4, 1)         # 10 rows in blocks of 3
        got, replies = drain_spooled(r.parcels[0][1], exports)
    else:
        assert (count, activity) == (0, 196)
        got, replies = drain_unspooled(exports)
    assert got == [record_of(ROWS[i]) for i in ORDER]
    # Each block: success (statement 1, its rows, activity Select), the
    # records, end-statement, end-request; no metadata.
    for rep in replies:
        n = len(records(rep))
        assert success_fields(rep.parcels[0][1]) == (1, n, 0, 0, 1)
        assert rep.flavors == [SUCCESS] + [RECORD] * n + [END_STATEMENT,
                                                          END_REQUEST]
    assert [len(records(rep)) for rep in replies] == [3, 3, 3, 1]
    end = ctl.ok("END BULKDRAIN")
    assert success_fields(end.parcels[0][1])[4] == 75
    finished = data.drain.finished[-1]
    assert (finished.blocks_sent, finished.rows_sent) == (4, 10)


@pytest.mark.parametrize("spool", [True, False])
def test_a_block_reply_byte_for_byte(data, job, spool):
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN" + ("" if spool else " WITH NO SPOOL"))
    r = ctl.ok("SELECT k FROM t WHERE k = 7")
    # success: statement 1, count (1 block; 0 without spool), no warning,
    # 1 field, activity Select (196 without spool), no warning text
    assert r.parcels[0] == (SUCCESS, bytes.fromhex(
        "0001 00000001 0000 0001 0001 0000" if spool else
        "0001 00000000 0000 0001 00C4 0000"))
    rep = e.block(bytes.fromhex("00000001 00000001" if spool else
                                "00000001"))
    assert rep.body == bytes.fromhex(
        "0008 0012 0001 00000001 0000 0000 0001 0000"  # success, 1 row
        "000A 0009 00 00000007"                        # the record
        "000B 0006 0001"                               # end of statement 1
        "000C 0006 0000")                              # end of request
    ctl.ok("END BULKDRAIN")


def test_block_ids_name_statement_and_block(data, job):
    """Statement 2, block 3 is 00 00 00 02 00 00 00 03; blocks can be asked
    for in any order and on any export session."""
    data.drain.block_rows = 2
    ctl, (e1, e2) = job(2)
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok("SELECT k FROM t WHERE k <= 3 ORDER BY k; "
               "SELECT s FROM t WHERE k >= 6 ORDER BY k")
    heads = [b for f, b in r.parcels if f == SUCCESS]
    assert [success_fields(b)[:2] for b in heads] == [(1, 2), (2, 3)]
    rep = e2.block(bytes.fromhex("00000002 00000003"))
    # statement 2's rows 6..10 by twos: block 3 is row 10 alone
    assert records(rep) == [b"\x00" + bytes.fromhex("0003") + b"ten"]
    rep = e1.block(bytes.fromhex("00000001 00000002"))
    assert records(rep) == [bytes.fromhex("00 00000003")]
    rep = e1.block(bytes.fromhex("00000001 00000001"))
    assert records(rep) == [bytes.fromhex("00 00000001"),
                            bytes.fromhex("00 00000002")]
    # Past the last block: 9112, the session's end of data.
    rep = e2.block(bytes.fromhex("00000001 00000003"))
    assert rep.flavors == [FAILURE, END_REQUEST]
    assert status(rep.parcels[0][1]) == (1, 9112)
    ctl.ok("END BULKDRAIN")


def test_without_spool_a_statement_number_alone_deals_the_blocks(data, job):
    """Three sessions, blocks of 4 rows (3 blocks): the first round gives
    blocks 1, 2, 3 to sessions 0, 1, 2; the second round answers 9112."""
    data.drain.block_rows = 4
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN WITH NO SPOOL")
    ctl.ok(SELECT)
    for s in exports:
        s.send_block(bytes.fromhex("00000001"))
    got = [records(s.receive()) for s in exports]
    assert got == [[record_of(ROWS[i]) for i in ORDER[:4]],
                   [record_of(ROWS[i]) for i in ORDER[4:8]],
                   [record_of(ROWS[i]) for i in ORDER[8:]]]
    for s in exports:
        rep = s.block(bytes.fromhex("00000001"))
        assert status(rep.parcels[0][1])[1] == 9112
    # and keeps saying so
    assert status(exports[0].block(bytes.fromhex("00000001"))
                  .parcels[0][1])[1] == 9112
    ctl.ok("END BULKDRAIN")


TWO = ("SELECT k FROM t WHERE k <= 4 ORDER BY k; "
       "SELECT k FROM t WHERE k >= 5 ORDER BY k")


def ints(recs):
    return [struct.unpack(">i", r[1:])[0] for r in recs]


def test_without_spool_later_statements_go_to_the_sessions_left(data, job):
    """Statement 1 (4 rows, blocks of one) over 3 sessions: the second
    round gives block 4 to session 0 and 9112 to the others. A client that
    keeps those marked asks only session 0 for statement 2, and gets every
    block of it there."""
    data.drain.block_rows = 1
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN WITH NO SPOOL")
    r = ctl.ok(TWO)
    assert [success_fields(b)[4] for f, b in r.parcels if f == SUCCESS] \
        == [196, 196]
    finished = set()
    got, _ = drain_unspooled(exports, 1, finished, rounds=2)
    assert ints(got) == [1, 2, 3, 4]
    assert finished == {exports[1], exports[2]}
    got, _ = drain_unspooled(exports, 2, finished)
    assert ints(got) == [6, 7, 8, 9, 10]
    ctl.ok("END BULKDRAIN")


def test_without_spool_a_client_that_asks_all_sessions_again(data, job):
    """When every session ran out on statement 1, statement 2 is dealt over
    all of them again."""
    data.drain.block_rows = 2
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN WITH NO SPOOL")
    ctl.ok(TWO)
    got, _ = drain_unspooled(exports, 1)
    assert ints(got) == [1, 2, 3, 4]
    got, _ = drain_unspooled(exports, 2)
    assert ints(got) == [6, 7, 8, 9, 10]
    ctl.ok("END BULKDRAIN")


def test_bound_values_reach_the_select(data, job):
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN")
    # INTEGER parameter 7 in data-info and indicator-data parcels.
    body = (OPTIONS + parcel(69, b"SELECT k FROM t WHERE k = ?")
            + parcel(71, struct.pack(">HHH", 1, 497, 4))
            + parcel(68, b"\x00" + struct.pack(">i", 7)) + BIGRESP_64K)
    r = ctl.c.exchange(message(START, body, ctl.n))
    ctl.n += 1
    assert success_fields(r.parcels[0][1])[:2] == (1, 1)
    assert records(e.block(block_id(1, 1))) == [bytes.fromhex("00 00000007")]


def test_an_empty_result_has_no_blocks(data, job):
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok("SELECT k FROM t WHERE k > 100")
    assert success_fields(r.parcels[0][1])[1] == 0
    rep = e.block(block_id(1, 1))
    assert status(rep.parcels[0][1])[1] == 9112
    ctl.ok("END BULKDRAIN")


# The record parcels of t's rows in reading order, from record_of: 4
# header bytes and 21 of fixed fields, plus the text's and the bytes' own:
#     25 29 25 25 31 33 31 30 27 29
# A block reply adds 30 bytes around them: success 18, end-statement 6,
# end-request 6. A block takes consecutive rows as long as its reply stays
# within the limit.
@pytest.mark.parametrize("limit, rows", [
    # 25+29+25 = 79 = 109 - 30 exactly; then 25+31, 33+31, 30+27, 29
    (109, [3, 2, 2, 2, 1]),
    # a byte less: 25+29+25 no longer fits; two rows each
    (108, [2, 2, 2, 2, 2]),
    # no two rows fit (25+25 > 34), each row alone does (30+33 <= 64)
    (64, [1] * 10),
    # no row fits: each goes whole in a block of its own all the same
    (1, [1] * 10),
    (0xFFFF, [10]),
])
@pytest.mark.parametrize("spool", [True, False])
@pytest.mark.parametrize("how", ["request", "cap"])
def test_blocks_are_sized_to_the_response_limit_and_come_whole(
        data, job, limit, rows, spool, how):
    """The limit the SELECT's request names, or the gateway's cap below
    it: every block reply comes whole in one message, within the limit
    unless it holds a single row larger than it; the SELECT's own reply
    still continues as any response does."""
    if how == "cap":
        data.settings.response_limit_cap = limit
        resp = BIGRESP_64K
    else:
        resp = bigresp(limit)
    ctl, exports = job(2)
    ctl.ok("BEGIN BULKDRAIN" + ("" if spool else " WITH NO SPOOL"), resp)
    first = ctl.ok(SELECT, resp)
    # success with its metadata, then end-statement and end-request
    select_messages = ctl.rest(first, resp)
    assert len(select_messages) == (1 if limit == 0xFFFF else 2)
    if spool:
        assert success_fields(first.parcels[0][1])[1] == len(rows)
        got, replies = drain_spooled(first.parcels[0][1], exports, resp=resp)
    else:
        got, replies = drain_unspooled(exports, resp=resp)
    assert got == [record_of(ROWS[i]) for i in ORDER]
    assert [len(records(rep)) for rep in replies] == rows
    for rep in replies:
        n = len(records(rep))
        assert rep.flavors == [SUCCESS] + [RECORD] * n + [END_STATEMENT,
                                                          END_REQUEST]
        assert len(rep.body) <= limit or n == 1
    ctl.ok("END BULKDRAIN", resp)


def test_a_block_asked_for_with_a_smaller_limit_still_comes_whole(data, job):
    """The blocks were sized to the SELECT's limit; a block request that
    names a smaller one gets its block whole all the same, never a part of
    it to continue."""
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok(SELECT)
    assert success_fields(r.parcels[0][1])[1] == 1
    e.send_block(block_id(1, 1), bigresp(100))
    rep = e.receive()
    assert records(rep) == [record_of(ROWS[i]) for i in ORDER]
    assert rep.flavors[-2:] == [END_STATEMENT, END_REQUEST]
    # 30 + 285 bytes: the reply is larger than the request's limit
    assert len(rep.body) == 315
    # Nothing is left for a Continue to fetch.
    rep = e.c.exchange(message(CONTINUE, bigresp(100), rep.request))
    assert rep.flavors[0] == FAILURE
    ctl.ok("END BULKDRAIN")


@pytest.mark.parametrize("workers", [True, False])
def test_fast_mode_blocks_are_sized_to_the_response_limit(gateway, job,
                                                         workers):
    """Rows 1..99 of the synthetic table: row k's record parcel is 23 bytes
    and the digits of k (24 to 25 bytes). Under a 130-byte limit a block
    holds 4 rows (30 + 4*25 = 130; a fifth would not fit even of 24-byte
    rows): 24 blocks of 4 rows and one of 3."""
    gateway.settings.bulk_workers = workers
    gateway.drain.synthetic("drain_bench", rows=99)
    ctl, exports = job(2)
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok("SELECT * FROM drain_bench", bigresp(130))
    assert success_fields(r.parcels[0][1])[:2] == (1, 25)
    got, replies = drain_spooled(r.parcels[0][1], exports,
                                 resp=bigresp(130))
    assert [len(records(rep)) for rep in replies] == [4] * 24 + [3]
    assert [struct.unpack_from(">i", g, 1)[0] for g in got] == \
        list(range(1, 100))
    for rep in replies:
        assert rep.flavors[-2:] == [END_STATEMENT, END_REQUEST]
        assert len(rep.body) <= 130
    assert len(replies[-1].body) == 30 + 3 * 25
    # Blocks that fit are the workers' to answer (not recorded).
    ids = {e.c.sock.getsockname()[1] for e in exports}
    conns = {c.conn_id for c in gateway.connections if c.peer[1] in ids}
    out = [m for m in gateway.sent("Start") if m.conn_id in conns]
    assert len(out) == (0 if workers else 25)
    ctl.ok("END BULKDRAIN")


def test_export_sessions_are_served_side_by_side(data, job):
    ctl, exports = job(3)
    data.drain.block_rows = 3
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok(SELECT)
    # Each export session's reply waits until all three have reached
    # theirs: only sessions served in parallel can all get there.
    arrived = threading.Barrier(len(exports))
    stranded = []

    def meet_the_others(msg):
        try:
            arrived.wait(timeout=WAIT)
        except threading.BrokenBarrierError:
            stranded.append(msg)
        return msg
    data.script.on(kind="Start", when=lambda conn, h, text:
                   conn.is_export_session()).transform(meet_the_others)
    for i, s in enumerate(exports):
        s.send_block(block_id(1, i + 1))
    got = [len(records(s.receive())) for s in exports]
    assert not stranded
    assert got == [3, 3, 3]
    ctl.ok("END BULKDRAIN")


@pytest.mark.parametrize("steps, code", [
    (["END BULKDRAIN"], 9113),
    (["BEGIN BULKDRAIN", "BEGIN BULKDRAIN"], 9113),
    (["BEGIN BULKDRAIN", SELECT, SELECT], 9113),
    (["BEGIN BULKDRAIN", "INSERT INTO t (k) VALUES (99)"], 9113),
    (["BEGIN BULKDRAIN", "SELECT 1; DELETE FROM t"], 9113),
    (["BEGIN BULKDRAIN", SELECT, "CHECK WORKLOAD END"], 9113),
    (["BEGIN BULKDRAIN", "END BULKDRAIN", "END BULKDRAIN"], 9113),
    (["BEGIN BULKDRAIN", "SELECT k FROM nosuch"], 3807),
])
def test_control_statements_out_of_order_are_refused(data, job, steps, code):
    ctl, _ = job(0)
    for step in steps[:-1]:
        ctl.ok(step)
    assert ctl.error(steps[-1]) == code


def test_begin_only_on_a_control_session_and_no_spool_only_when_offered(
        data, job):
    plain = Sess(data)
    try:
        assert plain.error("BEGIN BULKDRAIN") == 9113
    finally:
        plain.close()
    ctl, _ = job(0)
    data.config.features["BulkdrainNoSpoolSupport"] = 0
    assert ctl.error("BEGIN BULKDRAIN WITH NO SPOOL") == 3706
    ctl.ok("BEGIN BULKDRAIN")


def test_a_plain_select_before_begin_is_an_ordinary_select(data, job):
    ctl, _ = job(0)
    r = ctl.ok("SELECT k FROM t WHERE k = 1")
    assert records(r) == [bytes.fromhex("00 00000001")]


@pytest.mark.parametrize("case, bid, code", [
    ("before the SELECT", block_id(1, 1), 9113),
    ("a 4-byte id with spool", block_id(1), 9128),
    ("a statement the SELECT lacks", block_id(2, 1), 9113),
    ("block 0", block_id(1, 0), 9112),
])
def test_block_requests_out_of_order_are_refused(data, job, case, bid, code):
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN")
    if case != "before the SELECT":
        ctl.ok(SELECT)
    rep = e.block(bid)
    assert rep.flavors == [FAILURE, END_REQUEST]
    assert status(rep.parcels[0][1])[1] == code


def test_block_requests_without_an_export_or_after_end(data, job):
    ctl, (e,) = job(1)
    assert status(e.block(block_id(1, 1)).parcels[0][1])[1] == 9113
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok(SELECT)
    assert len(records(e.block(block_id(1, 1)))) == 10
    ctl.ok("END BULKDRAIN")
    assert status(e.block(block_id(1, 1)).parcels[0][1])[1] == 9113
    # An export session takes only block requests.
    rep = e.run("SELECT 1")
    assert status(rep.parcels[0][1])[1] == 9128
    # A new export on the same control session starts afresh.
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok("SELECT k FROM t WHERE k = 2")
    assert records(e.block(block_id(1, 1))) == [bytes.fromhex("00 00000002")]


def test_an_export_session_without_a_logon_sequence_number_runs_text(
        data):
    """It belongs to no export: its PCLREQUEST holds ordinary text."""
    e = Sess(data, b"export", 0, 2)
    try:
        r = e.c.exchange(message(START, parcel(1, b"SELECT 3")
                                 + BIGRESP_64K, 1))
        assert r.flavors == [SUCCESS, PREPINFO, RECORD, END_STATEMENT,
                             END_REQUEST]
        assert records(r) == [bytes.fromhex("00 00000003")]
    finally:
        e.close()


def test_an_export_session_needs_a_live_control_session(data, job):
    ctl, _ = job(0)
    for lsn in (ctl.lsn + 100, ctl.lsn):
        c = RawClient(data.address())
        try:
            if lsn == ctl.lsn:
                ctl.close()
                data.wait_for(lambda: all(
                    k.closed for k in data.connections
                    if k.logon_sequence_number == lsn))
            r = c.exchange(message(CONNECT, connect_body(b"EXPORT", lsn, 2)))
            assert r.flavors == [FAILURE]
            assert status(r.parcels[0][1])[1] == 8017
        finally:
            c.close()


def test_closing_the_control_session_ends_its_export(data, job):
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok(SELECT)
    ctl.close()
    data.wait_for(lambda: not data.drain.jobs)
    assert status(e.block(block_id(1, 1)).parcels[0][1])[1] == 9113


def amp_count(config_body):
    """The AMP count of a configuration reply: after the session and
    request numbers (4 + 4 bytes), the session count (2), the vproc count
    (2) and 4 bytes per vproc."""
    vprocs, = struct.unpack_from(">H", config_body, 10)
    return struct.unpack_from(">H", config_body, 12 + 4 * vprocs)[0]


def test_a_database_without_amps_grants_no_export_session(data, job):
    """The session count a client derives from the AMP count is 0: an
    export with no export session still begins, describes its SELECT and
    ends."""
    data.config.amp_numbers = []
    c = RawClient(data.address())
    try:
        r = c.exchange(message(CONFIG, b""))
        assert amp_count(r.first(CONFIGRESP)) == 0
    finally:
        c.close()
    data.config.amp_numbers = list(range(20))
    c = RawClient(data.address())
    try:
        assert amp_count(c.exchange(message(CONFIG, b"")).first(CONFIGRESP)) \
            == 20
    finally:
        c.close()
    ctl, _ = job(0)
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok(SELECT)
    assert success_fields(r.parcels[0][1])[1] == 1      # 10 rows, one block
    ctl.ok("END BULKDRAIN")
    assert data.drain.finished[-1].blocks_sent == 0


def vc(text):
    b = text.encode()
    return struct.pack(">H", len(b)) + b


def test_the_workload_answer(data, job):
    ctl, _ = job(0)
    r = ctl.ok("CHECK WORKLOAD FOR BEGIN BULKDRAIN")
    assert success_fields(r.parcels[0][1])[4] == 195
    ctl.ok("CHECK WORKLOAD FOR SELECT * FROM t")
    r = ctl.ok("CHECK WORKLOAD END")
    assert success_fields(r.parcels[0][1])[3:] == (2, 197)
    # CHAR(1) "N", INTEGER 0
    assert records(r) == [bytes.fromhex("00 4e 00000000")]
    data.drain.workload_sessions = 4
    assert records(ctl.ok("CHECK WORKLOAD END")) == [
        bytes.fromhex("00 59 00000004")]


def test_help_session_reports_the_current_database(data, job):
    ctl, _ = job(0)
    r = ctl.ok("HELP SESSION")
    assert success_fields(r.parcels[0][1])[:5] == (1, 1, 0, 125, 50)
    (rec,) = records(r)
    # 125 VARCHARs: 16 bytes of NULL bits, then 125 values, all empty but
    # the session's default database.
    first = [""] * 125
    first[4] = data.settings.database_name
    assert rec == bytes(16) + b"".join(vc(v) for v in first)
    ctl.ok('DATABASE "we""ird"')
    data.drain.help_session = {44: "=S> UtilityName=X;", 125: "S"}
    (rec,) = records(ctl.ok("HELP SESSION"))
    expected = [""] * 125
    expected[4] = 'we"ird'
    expected[43] = "=S> UtilityName=X;"
    expected[124] = "S"
    assert rec == bytes(16) + b"".join(vc(v) for v in expected)


def test_an_export_session_dropped_in_the_middle(data, job):
    """Session 1 answers its first block and is closed at its second
    request; the others and the control session carry on."""
    data.drain.block_rows = 1
    data.drain.drop_session(1, after=1)
    ctl, exports = job(3)
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok(SELECT)
    for i, s in enumerate(exports):
        s.send_block(block_id(1, i + 1))
    assert [len(records(s.receive())) for s in exports] == [1, 1, 1]
    for i, s in enumerate(exports):
        s.send_block(block_id(1, i + 4))
    assert len(records(exports[0].receive())) == 1
    with pytest.raises((EOFError, ConnectionError)):
        exports[1].receive()
    assert len(records(exports[2].receive())) == 1
    assert len(data.drain.dropped) == 1
    # the block the dropped session never sent can be fetched elsewhere
    assert records(exports[0].block(block_id(1, 5))) == [
        record_of(ROWS[ORDER[4]])]
    ctl.ok("END BULKDRAIN")


@pytest.mark.parametrize("workers", [True, False])
def test_fast_mode_makes_rows_without_sqlite(gateway, job, workers):
    gateway.settings.bulk_workers = workers
    gateway.drain.block_rows = 1000
    gateway.drain.synthetic("drain_bench", rows=25000)
    ctl, exports = job(4)
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok('SELECT * FROM "db"."drain_bench"')
    assert success_fields(r.parcels[0][1])[:2] == (1, 25)
    got, _ = drain_spooled(r.parcels[0][1], exports)
    assert len(got) == 25000
    # Row k: INTEGER k, VARCHAR "row k", FLOAT k/4.
    assert got[0] == bytes.fromhex("00 00000001 0005") + b"row 1" + \
        bytes.fromhex("3fd0000000000000")
    assert got[-1] == bytes.fromhex("00 000061a8 0009") + b"row 25000" + \
        struct.pack(">d", 6250.0)
    assert [struct.unpack_from(">i", g, 1)[0] for g in got] == \
        list(range(1, 25001))
    ids = {e.c.sock.getsockname()[1] for e in exports}
    conns = {c.conn_id for c in gateway.connections if c.peer[1] in ids}
    out = [m for m in gateway.sent("Start") if m.conn_id in conns]
    if workers:
        # Encoded by the sessions' worker processes, counted, not recorded.
        assert out == []
        assert gateway.workers.started == 4
    else:
        # Encoded beforehand, recorded by their header.
        assert len(out) == 25
        assert all(m.note.startswith("pre-encoded body") for m in out)
    ctl.ok("END BULKDRAIN")
    assert gateway.drain.finished[-1].blocks_sent == 25
    # Any other SELECT of the table is an ordinary one (of an empty table).
    ctl.ok("BEGIN BULKDRAIN")
    r = ctl.ok("SELECT id FROM drain_bench")
    assert success_fields(r.parcels[0][1])[1] == 0
    ctl.ok("END BULKDRAIN")


def test_fast_mode_rows_are_the_rows_sqlite_would_give(gateway, job):
    """The synthetic encoder agrees with the gateway's own encoding of the
    same rows stored in a table."""
    syn = gateway.drain.synthetic("drain_bench", rows=50)
    gateway.query("CREATE TABLE real_rows (id INTEGER, label VARCHAR(24), "
                  "amount FLOAT)")
    gateway.query("INSERT INTO real_rows VALUES " + ", ".join(
        ["(?, ?, ?)"] * 50), [v for k in range(1, 51) for v in syn.values(k)])
    gateway.drain.block_rows = 50
    ctl, (e,) = job(1)
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok("SELECT * FROM drain_bench")
    fast = records(e.block(block_id(1, 1)))
    ctl.ok("END BULKDRAIN")
    ctl.ok("BEGIN BULKDRAIN")
    ctl.ok("SELECT * FROM real_rows ORDER BY id")
    assert records(e.block(block_id(1, 1))) == fast
    ctl.ok("END BULKDRAIN")


def test_control_statements_keep_their_end_with_their_status(data, job):
    # A one-byte cap still leaves each control statement's end-statement
    # (in the metadata position) in the message of its status.
    data.settings.response_limit_cap = 1
    ctl, _ = job(1)
    for text in ("BEGIN BULKDRAIN", "END BULKDRAIN"):
        assert ctl.ok(text).flavors == [8, 11, 12], text
