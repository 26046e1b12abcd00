"""Bulkfill loads over raw messages: the control session's statements, rows
on load sessions that run in parallel, the error tables, END LOADING's count
and the take-over of an unfinished load. Rows are built by hand in the
layout that the USING clause declares."""

import struct
import threading
import time

import pytest

from rawclient import WAIT, RawClient, message, parcel

START, CONNECT, LOGOFF = 5, 3, 8

OPTIONS = bytes.fromhex("0055 000E 49 42 00 00 59 00 00 26 00 00")
BIGRESP_64K = bytes.fromhex("0099 0008 0000FFFF")
# The load session's response parcel: PCLRESP with a 16-bit limit.
RESP_64K = bytes.fromhex("0004 0006 FFFF")

BEGIN = ('BEGIN LOADING "db"."t" ERRORFILES "db"."t_ERR_1", "db"."t_ERR_2" '
         'WITH INTERVAL')
USING = ('USING "F_a" (INTEGER), "F_b" (VARCHAR(10)), "F_d" (DATE), '
         '"RowNumber" (INTEGER) INSERT INTO "db"."t" ( "a", "b", "d" ) '
         'VALUES ( :"F_a", :"F_b", :"F_d" )')
TABLE = ("CREATE TABLE t (a INTEGER NOT NULL, b VARCHAR(10), d DATE, "
         "UNIQUE (a))")


def connect_body(partition, lsn, function):
    """Credentials, KOVA session options, then PCLCONNECT: the partition in
    16 bytes, the logon sequence number, the connect function, two zero
    bytes."""
    return (parcel(36, b'"dbc","pw"')
            + parcel(114, bytes.fromhex("4B 4E 4E 44 45 00 00 00 01 00"))
            + parcel(88, partition.ljust(16, b" ")
                     + struct.pack(">IHH", lsn, function, 0)))


def fields_of(body):
    """A success or failure parcel's (statement, count or code)."""
    return struct.unpack_from(">HI", body)


class Sess:
    def __init__(self, gw, partition=b"SYK/SQL", lsn=0, function=0):
        self.c = RawClient(gw.address())
        self.n = 1
        r = self.c.exchange(message(CONNECT,
                                    connect_body(partition, lsn, function)))
        assert r.flavors[0] == 8
        lsn_parcels = [b for f, b in r.parcels if f == 89]
        self.lsn = struct.unpack(">I", lsn_parcels[0])[0] if lsn_parcels \
            else lsn

    def run(self, text):
        r = self.c.exchange(message(START, OPTIONS + parcel(69, text.encode())
                                    + BIGRESP_64K, self.n))
        self.n += 1
        return r

    def ok(self, text):
        r = self.run(text)
        assert r.flavors[0] == 8, (text, r.parcels)
        return fields_of(r.parcels[0][1])[1]

    def error(self, text):
        r = self.run(text)
        assert r.flavors[0] in (9, 49), (text, r.parcels)
        return fields_of(r.parcels[0][1])[1]

    def send_rows(self, rows):
        """One data message of indicator-data parcels; the reply's first
        parcel (flavour, count or code)."""
        body = b"".join(parcel(68, row) for row in rows) + RESP_64K
        r = self.c.exchange(message(START, body, self.n))
        self.n += 1
        return r.flavors[0], fields_of(r.parcels[0][1])[1]

    def close(self):
        self.c.close()


def int_date(y, m, d):
    return (y - 1900) * 10000 + m * 100 + d


def row(a, b, d, number):
    """Indicator byte (bit 7 a, 6 b, 5 d, 4 RowNumber), then the fields:
    INTEGER, VARCHAR with its 16-bit length, integer DATE, INTEGER."""
    ind = (0x80 if a is None else 0) | (0x40 if b is None else 0) | \
        (0x20 if d is None else 0)
    bb = (b or "").encode()
    return (bytes([ind]) + struct.pack(">i", a or 0)
            + struct.pack(">H", len(bb)) + bb
            + struct.pack(">i", int_date(*d) if d else 0)
            + struct.pack(">i", number))


@pytest.fixture
def load(gateway):
    """A table, a control session with its logon sequence number and the
    load begun with its USING clause."""
    gateway.query(TABLE)
    ctl = Sess(gateway, function=1)
    assert ctl.lsn > 0
    assert ctl.ok(BEGIN) == 0
    assert ctl.ok(USING) == 0
    sessions = []

    def load_session():
        s = Sess(gateway, b"bulkfill", ctl.lsn, 2)
        sessions.append(s)
        return s
    yield ctl, load_session
    for s in sessions:
        s.close()
    ctl.close()


def test_rows_land_in_the_table_and_end_loading_counts_them(gateway, load):
    ctl, load_session = load
    s1, s2 = load_session(), load_session()
    assert s1.send_rows([row(1, "one", (2024, 1, 2), 1),
                         row(3, None, None, 3)]) == (8, 2)
    assert s2.send_rows([row(2, "two", (1999, 12, 31), 2)]) == (8, 1)
    assert ctl.ok("CHECKPOINT LOADING END") == 0
    assert ctl.ok("END LOADING") == 3
    assert gateway.query("SELECT a, b, d FROM t ORDER BY a") == [
        (1, "one", "2024-01-02"), (2, "two", "1999-12-31"), (3, None, None)]
    assert gateway.query('SELECT COUNT(*) FROM "t_ERR_1"') == [(0,)]
    assert gateway.query('SELECT COUNT(*) FROM "t_ERR_2"') == [(0,)]


def test_refused_rows_go_to_error_table_1_and_duplicates_to_table_2(
        gateway, load):
    ctl, load_session = load
    s = load_session()
    bad_null = row(None, "x", None, 2)
    bad_date = row(5, "x", (2024, 13, 1), 3)
    short = row(6, "x", None, 4)[:-1]         # one byte short of the layout
    rows = [row(1, "a", None, 1), bad_null, bad_date, short,
            row(1, "dup", None, 5), row(7, "b", None, 6)]
    # Three rows refused; the duplicate is accepted but not loaded.
    assert s.send_rows(rows) == (8, 3)
    assert ctl.ok("END LOADING") == 2
    assert gateway.query("SELECT a, b FROM t ORDER BY a") == [(1, "a"),
                                                             (7, "b")]
    et1 = gateway.query('SELECT ErrorCode, ErrorFieldName, DataParcel '
                        'FROM "t_ERR_1" ORDER BY ErrorCode')
    assert [(c, f) for c, f, _ in et1] == [(2665, "F_d"), (2673, None),
                                           (3604, "F_a")]
    # The data as it arrived: the last four bytes are the row number.
    assert {bytes(d) for _, _, d in et1} == {bad_null, bad_date, short}
    assert bytes(et1[2][2])[-4:] == struct.pack(">i", 2)
    assert gateway.query('SELECT a, b, d FROM "t_ERR_2"') == [(1, "dup",
                                                              None)]


def test_load_sessions_run_in_parallel(gateway, load):
    ctl, load_session = load
    sessions = [load_session() for _ in range(3)]
    ids = {s.c.sock.getsockname()[1] for s in sessions}
    assert len(ids) == 3
    # Each load session's reply waits until all three sessions have reached
    # theirs: only sessions served side by side can all get there.
    arrived = threading.Barrier(len(sessions))
    stranded = []

    def meet_the_others(msg):
        try:
            arrived.wait(timeout=60)
        except threading.BrokenBarrierError:
            stranded.append(msg)
        return msg
    gateway.script.on(kind="Start", when=lambda conn, h, text:
                      conn.is_load_session()).transform(meet_the_others)
    results = {}

    def send(i, s):
        results[i] = s.send_rows([row(10 + i, "p", None, i + 1)])
    threads = [threading.Thread(target=send, args=(i, s))
               for i, s in enumerate(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not stranded
    assert results == {0: (8, 1), 1: (8, 1), 2: (8, 1)}
    assert ctl.ok("END LOADING") == 3


def test_a_load_session_takes_rows_only_as_indicator_data(gateway, load):
    ctl, load_session = load
    s = load_session()
    r = s.c.exchange(message(START, parcel(3, row(1, "a", None, 1)[1:])
                             + RESP_64K, s.n))
    assert r.flavors == [9, 12]
    assert fields_of(r.parcels[0][1])[1] == 9128
    # A message without rows (a row too large for the request) takes none.
    r = s.c.exchange(message(START, RESP_64K, s.n + 1))
    assert r.flavors[0] == 8 and fields_of(r.parcels[0][1])[1] == 0
    assert ctl.ok("END LOADING") == 0


def test_a_table_being_loaded_is_locked_for_other_sessions(gateway, load):
    ctl, load_session = load
    other = Sess(gateway)
    try:
        assert other.error('SELECT 1 FROM "db"."t" WHERE 1=2') == 2652
        assert other.error("INSERT INTO t VALUES (9, 'x', NULL)") == 2652
        assert other.error("SELECT * FROM x, t") == 2652
        assert other.error("DELETE t ALL") == 2652
        assert other.ok('SELECT COUNT(*) FROM "db"."t_ERR_1"') == 1
        # A column or alias called t is no use of the table.
        assert other.ok('SELECT COUNT(*) AS t FROM "db"."t_ERR_1" t') == 1
        assert other.error(BEGIN) == 2652
        ctl.ok("END LOADING")
        assert other.ok('SELECT 1 FROM "db"."t" WHERE 1=2') == 0
    finally:
        other.close()


@pytest.mark.parametrize("leave", ["close", "logoff"])
def test_an_unfinished_load_is_taken_over_ended_and_emptied(gateway, load,
                                                            leave):
    ctl, load_session = load
    s = load_session()
    assert s.send_rows([row(1, "a", None, 1), row(None, "b", None, 2)]) == \
        (8, 1)
    s.close()
    if leave == "logoff":
        assert ctl.c.exchange(message(LOGOFF, b"", ctl.n)).flavors[0] == 8
    else:
        ctl.close()
    new = Sess(gateway, function=1)
    try:
        # The gateway notices the closed session on its own thread.
        deadline = time.monotonic() + WAIT
        while new.run(BEGIN).flavors[0] != 8:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert new.ok("END LOADING") == 1
        assert new.ok('DELETE "db"."t" ALL') == 1
        new.ok('DROP TABLE "db"."t_ERR_1"')
        new.ok('DROP TABLE "db"."t_ERR_2"')
        assert gateway.query("SELECT COUNT(*) FROM t") == [(0,)]
        # The table is free again: a new load may begin.
        assert new.ok(BEGIN) == 0
        assert new.ok("END LOADING") == 0
    finally:
        new.close()


class GatedLock:
    """A load's lock whose n-th acquisition waits, before it takes the
    lock, until the test lets it go on; the others pass straight."""

    def __init__(self, real, n):
        self.real = real
        self.n = n
        self.count = 0
        self.reached = threading.Event()
        self.go = threading.Event()

    def __enter__(self):
        self.count += 1
        if self.count == self.n:
            self.reached.set()
            assert self.go.wait(WAIT)
        return self.real.__enter__()

    def __exit__(self, *exc):
        return self.real.__exit__(*exc)


# A data message takes the load's lock to read the layout (1) and to store
# the rows (2); a take-over of the load comes just before either.
@pytest.mark.parametrize("before", [1, 2])
def test_a_take_over_while_rows_arrive_refuses_them(gateway, load, before):
    ctl, load_session = load
    s = load_session()
    ctl.close()
    gate = GatedLock(gateway.bulk.loads["T"].lock, before)
    gateway.bulk.loads["T"].lock = gate
    answer = []
    sender = threading.Thread(target=lambda: answer.append(s.send_rows(
        [row(1, "a", None, 1), row(None, "b", None, 2)])))
    sender.start()
    new = Sess(gateway, function=1)
    try:
        assert gate.reached.wait(WAIT)
        deadline = time.monotonic() + WAIT
        while new.run(BEGIN).flavors[0] != 8:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        gate.go.set()
        sender.join(WAIT)
        assert answer and answer[0][1] == 2583, answer
        assert answer[0][0] in (9, 49)
        assert not gateway.errors
        # The new control session ends the load: no row of the refused
        # message landed.
        assert new.ok("END LOADING") == 0
    finally:
        gate.go.set()
        new.close()


@pytest.mark.parametrize("steps, code", [
    # Rows before the USING clause declared their layout.
    (["BEGIN", "ROWS"], 2583),
    (["USING"], 2583),
    (["END LOADING"], 2583),
    (["CHECKPOINT LOADING END"], 2583),
    (['BEGIN LOADING "db"."nosuch" ERRORFILES "e1", "e2"'], 3807),
    (["CREATE TABLE t_ERR_2 (x INTEGER)", "BEGIN"], 3803),
    (["BEGIN", "BEGIN"], 2583),
    (["BEGIN", 'USING "F_a" (INTEGER) INSERT INTO "db"."t" ( "zz" ) '
      'VALUES ( :"F_a" )'], 3810),
    (["BEGIN", 'USING "F_a" (INTEGER) INSERT INTO "db"."t" ( "a" ) '
      'VALUES ( :"F_q" )'], 3810),
    (["BEGIN", 'USING "F_a" (INTEGER) INSERT INTO "db"."u" ( "a" ) '
      'VALUES ( :"F_a" )'], 2583),
    (["BEGIN", "USING", "CHECKPOINT LOADING END", "ROWS"], 2583),
])
def test_statements_out_of_order_are_refused(gateway, steps, code):
    gateway.query(TABLE)
    ctl = Sess(gateway, function=1)
    s = Sess(gateway, b"BULKFILL", ctl.lsn, 2)
    try:
        for i, step in enumerate(steps):
            last = i == len(steps) - 1
            if step == "ROWS":
                got = s.send_rows([row(1, "a", None, 1)])
                assert got[0] == 9
                got = got[1]
            else:
                text = {"BEGIN": BEGIN, "USING": USING}.get(step, step)
                got = ctl.error(text) if last else ctl.ok(text)
            if last:
                assert got == code
    finally:
        s.close()
        ctl.close()


def test_a_using_row_larger_than_the_limit_is_refused(gateway):
    gateway.query("CREATE TABLE t (a VARCHAR(32000), b VARCHAR(32000))")
    gateway.config.set(MaxUsingDataSizeInBytes=64000)
    ctl = Sess(gateway, function=1)
    try:
        ctl.ok(BEGIN)
        using = ('USING "F_a" (VARCHAR(32000)), "F_b" (VARCHAR(32000)), '
                 '"RowNumber" (INTEGER) INSERT INTO "db"."t" ( "a", "b" ) '
                 'VALUES ( :"F_a", :"F_b" )')
        # 1 indicator byte + 32002 + 32002 + 4 = 64009 bytes.
        assert ctl.error(using) == 3577
        gateway.config.set(MaxUsingDataSizeInBytes=64009)
        assert ctl.ok(using) == 0
    finally:
        ctl.close()


def records(reply):
    return [b for f, b in reply.parcels if f == 10]


def test_error_tables_answer_the_load_jobs_queries(gateway, load):
    ctl, load_session = load
    s = load_session()
    assert s.send_rows([row(None, "a", None, 41), row(None, "b", None, 42),
                        row(None, "c", None, 43), row(1, "x", None, 44),
                        row(1, "y", None, 45)]) == (8, 2)
    aux = Sess(gateway, b"", ctl.lsn, 2)
    try:
        et1 = '"db"."t_ERR_1"'
        last4 = ("CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 "
                 "FOR 4) AS BYTE(4))")
        r = aux.run("LOCKING %s FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) "
                    "FROM %s WHERE %s >= '0000002a'xb" % (et1, et1, last4))
        # One BIGINT: indicator byte, 8 bytes.
        assert records(r) == [b"\x00" + struct.pack(">q", 2)]
        r = aux.run("LOCKING %s FOR ACCESS SELECT ErrorCode, ErrorFieldName"
                    ", %s AS RowNumber FROM %s WHERE RowNumber >= "
                    "'0000002a'xb ORDER BY RowNumber" % (et1, last4, et1))
        # INTEGER 3604, VARCHAR "F_a", BYTE(4) row number.
        assert records(r) == [
            b"\x00" + struct.pack(">iH", 3604, 3) + b"F_a" +
            struct.pack(">i", n) for n in (42, 43)]
        et2 = '"db"."t_ERR_2"'
        r = aux.run("LOCKING %s FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) "
                    "FROM %s" % (et2, et2))
        assert records(r) == [b"\x00" + struct.pack(">q", 1)]
        r = aux.run("LOCKING %s FOR ACCESS SELECT * FROM %s" % (et2, et2))
        assert len(records(r)) == 1
    finally:
        aux.close()


@pytest.mark.parametrize("text, expected", [
    ("SELECT SUBSTRING('abcdef' FROM 2 FOR 3)", "bcd"),
    ("SELECT SUBSTRING('abcdef' FROM 4)", "def"),
    ("SELECT SUBSTR('abcdef', 2, 2)", "bc"),
    ("SELECT SUBSTRING(SUBSTRING('abcdef' FROM 2) FROM 1 FOR (1 + 1))",
     "bc"),
])
def test_substring_from_for(gateway, text, expected):
    s = Sess(gateway)
    try:
        rec = records(s.run(text))[0]
        assert rec[3:] == expected.encode()
    finally:
        s.close()


def test_bytes_counts_bytes(gateway):
    s = Sess(gateway)
    try:
        rec = records(s.run("SELECT BYTES('0a0b0c'xb), BYTES('\u00e9')"))[0]
        assert rec[1:] == struct.pack(">ii", 3, 2)
    finally:
        s.close()


def vc(text):
    b = text.encode()
    return struct.pack(">H", len(b)) + b


class Refused:
    def __init__(self, code):
        self.code = code

    def __repr__(self):
        return "Refused(%d)" % self.code


# (column type, USING type, the field's bytes, stored value or refusal)
CASTS = [
    ("INTEGER", "VARCHAR(11)", vc("-12"), -12),
    ("INTEGER", "VARCHAR(11)", vc("12x"), Refused(2620)),
    ("INTEGER", "BIGINT", struct.pack(">q", 5), 5),
    ("SMALLINT", "VARCHAR(6)", vc("40000"), Refused(2616)),
    ("DECIMAL(10,2)", "VARCHAR(12)", vc("12.5"), 12.5),
    ("FLOAT", "VARCHAR(24)", vc("1.5E+2"), 150.0),
    ("DATE", "CHAR(10)", b"2024-02-29", "2024-02-29"),
    ("DATE", "VARCHAR(10)", vc("2023-02-29"), Refused(2665)),
    ("DATE", "DATE", struct.pack(">i", int_date(2000, 1, 1)), "2000-01-01"),
    ("TIMESTAMP(6)", "CHAR(26)", b"2024-01-02 03:04:05.250000",
     "2024-01-02 03:04:05.250000"),
    ("VARCHAR(3)", "VARCHAR(10)", vc("abcd"), Refused(3996)),
    # the length counts bytes: three characters, four bytes
    ("VARCHAR(3)", "VARCHAR(10)", vc("ab\u00e9"), Refused(3996)),
    ("VARCHAR(3)", "VARCHAR(10)", vc("abc"), "abc"),
    ("VARBYTE(4)", "VARBYTE(4)", struct.pack(">H", 2) + b"\x00\xff",
     b"\x00\xff"),
]


@pytest.mark.parametrize("column, using, data, expected", CASTS)
def test_using_fields_are_cast_to_the_column(gateway, column, using, data,
                                             expected):
    gateway.query("CREATE TABLE x (k INTEGER, v %s)" % column)
    ctl = Sess(gateway, function=1)
    s = Sess(gateway, b"bulkfill", ctl.lsn, 2)
    try:
        ctl.ok('BEGIN LOADING "db"."x" ERRORFILES "db"."e1", "db"."e2"')
        ctl.ok('USING "F_k" (INTEGER), "F_v" (%s), "RowNumber" (INTEGER) '
               'INSERT INTO "db"."x" ( "k", "v" ) VALUES ( :"F_k", :"F_v" )'
               % using)
        body = b"\x00" + struct.pack(">i", 1) + data + struct.pack(">i", 7)
        flavor, accepted = s.send_rows([body])
        assert flavor == 8
        if isinstance(expected, Refused):
            assert accepted == 0
            assert gateway.query("SELECT ErrorCode, ErrorFieldName FROM e1") \
                == [(expected.code, "F_v")]
        else:
            assert accepted == 1
            got = gateway.query("SELECT v FROM x")[0][0]
            assert got == expected
        ctl.ok("END LOADING")
    finally:
        s.close()
        ctl.close()


def test_a_whole_job_begin_rows_end_and_drop(gateway):
    """The statements in the order a load job sends them, on a free table
    whose error tables an earlier job left behind."""
    gateway.query(TABLE)
    gateway.query('CREATE TABLE "t_ERR_1" (x INTEGER)')
    ctl = Sess(gateway, function=1)
    loads = [Sess(gateway, b"Bulkfill", ctl.lsn, 2) for _ in range(2)]
    try:
        # The abort before the begin finds the table free and drops the
        # error tables; a missing one answers 3807.
        assert ctl.ok('SELECT 1 FROM "db"."t" WHERE 1=2') == 0
        ctl.ok('DROP TABLE "db"."t_ERR_1"')
        assert ctl.error('DROP TABLE "db"."t_ERR_2"') == 3807
        ctl.ok("SET SESSION DateForm = IntegerDate")
        ctl.ok(BEGIN)
        ctl.ok(USING)
        rows = [row(n, "r%d" % n, (2024, 1, n), n) for n in range(1, 11)]
        rows[6] = row(3, "dup", None, 7)
        # Dealt round robin: rows 1, 3, 5, ... and 2, 4, 6, ...
        assert loads[0].send_rows(rows[0::2]) == (8, 5)
        assert loads[1].send_rows(rows[1::2]) == (8, 5)
        ctl.ok("CHECKPOINT LOADING END")
        ctl.ok("")
        assert ctl.ok("END LOADING") == 9
        ctl.ok("")
        et2 = '"db"."t_ERR_2"'
        r = ctl.run("LOCKING %s FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) "
                    "FROM %s" % (et2, et2))
        assert records(r) == [b"\x00" + struct.pack(">q", 1)]
        ctl.ok('DROP TABLE "db"."t_ERR_1"')
        ctl.ok('DROP TABLE "db"."t_ERR_2"')
        assert gateway.query("SELECT COUNT(*), SUM(a) FROM t") == [
            (9, 55 - 7)]
        finished = gateway.bulk.finished[-1]
        assert (finished.accepted, finished.loaded, finished.rejected,
                finished.duplicates) == (10, 9, 0, 1)
    finally:
        for s in loads:
            s.close()
        ctl.close()
