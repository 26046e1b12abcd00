"""Requests over raw messages: CREATE TABLE, INSERT with bound rows and
SELECT, checked against metadata and record parcels worked out by hand."""

import struct

import pytest

from rawclient import RawClient, message, parcel

START, CONTINUE = 5, 6

# Options parcel: indicator mode 'I', request-processing option 'B', no LOB
# selection, 'Y', no statement information, 0x00, 0x26, three more zeros.
OPTIONS = bytes.fromhex("0055 000E 49 42 00 00 59 00 00 26 00 00")
# The same asking for statement information (byte 5 'Y').
OPTIONS_SIP = bytes.fromhex("0055 000E 49 42 00 00 59 59 00 26 00 00")
# 15 bytes with statement independence (byte 14 'Y').
OPTIONS_INDEP = bytes.fromhex("0055 0013 49 42 00 00 59 00 00 26 00 00"
                              "00 00 00 00 59")
BIGRESP_64K = bytes.fromhex("0099 0008 0000FFFF")


def start(text, request, options=OPTIONS, data=b"", resp=BIGRESP_64K):
    t = text.encode()
    return message(START, options + parcel(69, t) + data + resp, request)


class Session:
    """A raw session that numbers its requests."""

    def __init__(self, address, **kw):
        self.c = RawClient(address, **kw)
        self.n = 0

    def run(self, text, **kw):
        r = self.c.exchange(start(text, self.n, **kw))
        assert r.request == self.n and r.kind == START and r.msg_class == 2
        self.n += 1
        return r

    def ok(self, text, **kw):
        r = self.run(text, **kw)
        assert r.flavors[0] == 8, (text, r.parcels)
        return r

    def close(self):
        self.c.close()


@pytest.fixture
def s(gateway):
    sess = Session(gateway.address())
    yield sess
    sess.close()


def success_fields(body):
    stmt, count, warn, fields, act, n = struct.unpack_from(">HIHHHH", body)
    return stmt, count, warn, fields, act


def failure_fields(body):
    stmt, _, code, n = struct.unpack_from(">HHHH", body)
    return stmt, code, body[8:8 + n].decode()


def test_create_insert_bound_rows_select(gateway, s):
    r = s.ok("CREATE TABLE t (a INTEGER, b VARCHAR(10), c DECIMAL(10,2))")
    assert r.body == bytes.fromhex("0008 0012 0001 00000000 0000 0000 0006 "
                                   "0000  000B 0006 0001  000C 0006 0000")
    # Data information: INTEGER nullable (497) 4 bytes, VARCHAR nullable
    # (449) 10 bytes, DECIMAL nullable (485) precision 10 scale 2.
    info = bytes.fromhex("0047 0012 0003 01F1 0004 01C1 000A 01E5 0A 02")
    row1 = bytes.fromhex("0044 0016 00 00000007 0003 616263"
                         "00000000000004D2")              # 7, 'abc', 12.34
    row2 = bytes.fromhex("0044 0013 40 00000008 0000"
                         "FFFFFFFFFFFFFF9C")              # 8, NULL, -1.00
    r = s.ok("INSERT INTO t VALUES (?, ?, ?)", data=info + row1 + row2)
    assert success_fields(r.parcels[0][1]) == (1, 2, 0, 0, 2)
    assert r.flavors == [8, 11, 12]
    req = gateway.requests[-1]
    assert req.values == [[7, "abc", "12.34"], [8, None, "-1.00"]]

    r = s.ok("SELECT a, b, c FROM t ORDER BY a")
    assert r.body == bytes.fromhex(
        # success: statement 1, 2 rows, no warning, 3 fields, Select
        "0008 0012 0001 00000002 0000 0003 0001 0000"
        # prepare information: 8 unread bytes, no summary, 3 columns, each
        # type, size, name, format and title
        "0056 0049 0000000000000000 0000 0003"
        "01F1 0004 0001 61 0006 2D2831302939 0001 61"          # -(10)9
        "01C1 000A 0001 62 0005 5828313029 0001 62"            # X(10)
        "01E5 0A02 0001 63 000A 2D28382939 2E39283229 0001 63"  # -(8)9.9(2)
        # records: NULL bits, then the fields
        "000A 0016 00 00000007 0003 616263 00000000000004D2"
        "000A 0013 40 00000008 0000 FFFFFFFFFFFFFF9C"
        "000B 0006 0001 000C 0006 0000")


def test_data_information_and_statement_information(gateway, s):
    s.ok("CREATE TABLE t (a INTEGER NOT NULL, b VARCHAR(10), "
         "c DECIMAL(10,2))")
    s.ok("INSERT INTO t VALUES (1, 'x', 2.5)")
    gateway.settings.metadata = "data_info"
    r = s.ok("SELECT * FROM t")
    assert r.parcels[1] == (71, bytes.fromhex(
        "0003 01F1 0004 01C1 000A 01E5 0A02"))
    gateway.settings.metadata = "auto"
    r = s.ok("SELECT a AS x, b, c + 1 FROM t", options=OPTIONS_SIP)
    assert r.flavors[:3] == [8, 169, 170]
    items = _statement_items(r.parcels[1][1])
    assert [i["layout"] for i in items] == [1, 1, 1, 4]
    x, b, expr, end = items
    assert (x["name"], x["as"], x["type"], x["bytes"]) == ("a", "x", 497, 4)
    assert (b["name"], b["as"], b["type"], b["bytes"]) == ("b", "", 449, 10)
    assert x["expression"] is False and expr["expression"] is True
    assert expr["title"] == "c + 1"


def _text(b, pos):
    n, = struct.unpack_from(">H", b, pos)
    return b[pos + 2:pos + 2 + n].decode(), pos + 2 + n


def _statement_items(body):
    """The leading fields of FullContent items, read by hand."""
    out = []
    pos = 0
    while pos < len(body):
        layout, content, n = struct.unpack_from(">HHH", body, pos)
        item = body[pos + 6:pos + 6 + n]
        pos += 6 + n
        d = {"layout": layout, "content": content}
        if layout == 1:
            p = 0
            d["db"], p = _text(item, p)
            d["table"], p = _text(item, p)
            d["name"], p = _text(item, p)
            d["position"], = struct.unpack_from(">H", item, p)
            d["as"], p = _text(item, p + 2)
            d["title"], p = _text(item, p)
            d["format"], p = _text(item, p)
            _, p = _text(item, p)
            flags = item[p:p + 6]
            p += 6
            d["nullable"] = flags[2:3] == b"Y"
            d["type"], d["udt"] = struct.unpack_from(">HH", item, p)
            _, p = _text(item, p + 4)
            _, p = _text(item, p)
            d["bytes"], d["precision"], d["digits"], d["scale"] = \
                struct.unpack_from(">QHHH", item, p)
            p += 14 + 1 + 8
            d["expression"] = item[p + 4:p + 5] == b"Y"
        out.append(d)
    return out


def test_types_come_back_in_wire_form(gateway, s):
    s.ok("CREATE TABLE ty (s SMALLINT, b BIGINT, y BYTEINT, f FLOAT, "
         "c CHAR(3), d DATE, ts TIMESTAMP(0), tm TIME(2), "
         "by BYTE(2), vb VARBYTE(5), n NUMBER)")
    s.ok("INSERT INTO ty VALUES (-2, 1099511627776, 5, 1.5, 'ab', "
         "'2024-01-31', '2024-01-31 12:34:56', '12:34:56.7', X'01', "
         "X'0102', 12.5)")
    gateway.settings.metadata = "data_info"
    r = s.ok("SELECT * FROM ty")
    assert r.parcels[1] == (71, bytes.fromhex(
        "000B"
        "01F5 0002"       # SMALLINT 501
        "0259 0008"       # BIGINT 601
        "02F5 0001"       # BYTEINT 757
        "01E1 0008"       # FLOAT 481
        "01C5 0003"       # CHAR(3) 453
        "02F1 0004"       # DATE, integer form, 753
        "02FD 0013"       # TIMESTAMP(0) 765, 19 bytes
        "02F9 000B"       # TIME(2) 761, 11 bytes
        "02B5 0002"       # BYTE(2) 693
        "02B1 0005"       # VARBYTE(5) 689
        "025D 0012"))     # NUMBER 605
    assert r.parcels[2][0] == 10
    assert r.parcels[2][1] == bytes.fromhex(
        "0000"                            # 11 columns: two NULL-bit bytes
        "FFFE"
        "0000010000000000"
        "05"
        "3FF8000000000000"
        "616220"
        "0012EC43"                        # 124*10000 + 1*100 + 31
        ) + b"2024-01-31 12:34:56" + b"12:34:56.70" + bytes.fromhex(
        "0100"
        "0002 0102"
        "03 0001 7D")                     # NUMBER: length 3, scale 1, 125


def test_nulls_in_every_layout(gateway, s):
    s.ok("CREATE TABLE n (a INTEGER, b VARCHAR(5), c DECIMAL(3,1), "
         "d CHAR(2), e CLOB(100), f INTEGER, g INTEGER, h INTEGER, "
         "i INTEGER)")
    s.ok("INSERT INTO n (i) VALUES (9)")
    gateway.settings.metadata = "data_info"
    r = s.ok("SELECT * FROM n")
    assert r.parcels[2][1] == bytes.fromhex(
        "FF 00"                           # columns 1-8 NULL, 9 present
        "00000000"                        # NULL INTEGER: 4 zero bytes
        "0000"                            # NULL VARCHAR: zero length
        "0000"                            # NULL DECIMAL(3,1): 2 bytes
        "0000"                            # NULL CHAR(2)
        "0000000000000000"                # NULL CLOB: 8-byte zero length
        "00000000 00000000 00000000"
        "00000009")


def test_date_form_ansi(gateway, s):
    gateway.settings.date_form = "A"
    s.ok("CREATE TABLE d (d DATE)")
    s.ok("INSERT INTO d VALUES ('2024-02-29')")
    gateway.settings.metadata = "data_info"
    r = s.ok("SELECT d FROM d")
    assert r.parcels[1][1] == bytes.fromhex("0001 02ED 000A")   # 749
    assert r.parcels[2][1] == b"\x00" + b"2024-02-29"


def test_bound_types_are_stored_as_sent(gateway, s):
    s.ok("CREATE TABLE b (d DATE, f FLOAT, n NUMBER, by VARBYTE(4), "
         "t TIMESTAMP(6))")
    info = bytes.fromhex("0047 001A 0005"
                         "02F1 0004"          # integer DATE
                         "01E1 0008"          # FLOAT
                         "025D 1212"          # NUMBER: precision, scale
                         "02B1 0004"          # VARBYTE
                         "01C1 001A")         # TIMESTAMP as VARCHAR text
    row = bytes.fromhex("0044 0036 00"
                        "0012EC43"
                        "C004000000000000"    # -2.5
                        "04 FFFE 04D2"        # NUMBER 1234e2 = 123400
                        "0002 ABCD"
                        "001A") + b"2024-01-31 01:02:03.123456"
    s.ok("INSERT INTO b VALUES (?, ?, ?, ?, ?)", data=info + row)
    assert gateway.requests[-1].values == [[
        "2024-01-31", -2.5, 123400, b"\xab\xcd", "2024-01-31 01:02:03.123456"]]
    assert gateway.query("SELECT d, f, n, by, t FROM b") == [
        ("2024-01-31", -2.5, 123400, b"\xab\xcd",
         "2024-01-31 01:02:03.123456")]


def test_declared_types_survive_in_the_schema(gateway, s):
    s.ok("CREATE MULTISET TABLE x, NO FALLBACK (a CHAR(4) CHARACTER SET "
         "LATIN NOT CASESPECIFIC, b TIME(3) WITH TIME ZONE, "
         "c INTERVAL DAY(3) TO SECOND(2), d PERIOD(DATE), "
         "e DECIMAL(18,4) FORMAT '-9.9' NOT NULL) PRIMARY INDEX (a)")
    cols = gateway.query("PRAGMA table_info(x)")
    assert [(c[1], c[2], c[3]) for c in cols] == [
        ("a", "CHAR(4)", 0), ("b", "TIME WITH TIME ZONE(3)", 0),
        ("c", "INTERVAL DAY_TO_SECOND(3,2)", 0), ("d", "PERIOD DATE", 0),
        ("e", "DECIMAL(18,4)", 1)]


def test_errors_carry_database_codes(gateway, s):
    r = s.run("SELECT * FROM nosuch")
    assert r.flavors == [9, 12]
    assert failure_fields(r.parcels[0][1]) == (
        1, 3807, "Object 'nosuch' does not exist.")
    r = s.run("SELEC 1")
    stmt, code, text = failure_fields(r.parcels[0][1])
    assert code == 3706 and text.startswith("Syntax error")
    s.ok("CREATE TABLE u (a INTEGER PRIMARY KEY)")
    s.ok("INSERT INTO u VALUES (1)")
    r = s.run("INSERT INTO u VALUES (1)")
    assert failure_fields(r.parcels[0][1])[1] == 2801


def test_multi_statement_request(gateway, s):
    s.ok("CREATE TABLE m (a INTEGER)")
    r = s.ok("INSERT INTO m VALUES (1); INSERT INTO m VALUES (2); "
             "SELECT COUNT(*) FROM m")
    flavors = r.flavors
    assert flavors == [8, 11, 8, 11, 8, 86, 10, 11, 12]
    stmts = [success_fields(b)[0] for f, b in r.parcels if f == 8]
    assert stmts == [1, 2, 3]
    # KOVA: a failing statement rolls the whole request back
    r = s.run("INSERT INTO m VALUES (3); INSERT INTO nosuch VALUES (1)")
    assert r.flavors == [9, 12]
    assert failure_fields(r.parcels[0][1])[:2] == (2, 3807)
    assert gateway.query("SELECT COUNT(*) FROM m") == [(2,)]


def test_batch_rows_and_statement_independence(gateway, s):
    s.ok("CREATE TABLE k (a INTEGER PRIMARY KEY)")
    info = bytes.fromhex("0047 000A 0001 01F1 0004")
    rows = b"".join(parcel(68, b"\x00" + struct.pack(">i", v))
                    for v in (1, 2, 3))
    r = s.ok("INSERT INTO k VALUES (?)", data=info + rows)
    assert success_fields(r.parcels[0][1])[1] == 3
    rows = b"".join(parcel(68, b"\x00" + struct.pack(">i", v))
                    for v in (4, 2, 5))
    r = s.ok("INSERT INTO k VALUES (?)", data=info + rows,
             options=OPTIONS_INDEP)
    assert r.flavors == [8, 192, 11, 12]
    assert success_fields(r.parcels[0][1])[1] == 2
    assert failure_fields(r.parcels[1][1])[:2] == (2, 2801)
    # without independence the failing row fails the batch
    rows = b"".join(parcel(68, b"\x00" + struct.pack(">i", v))
                    for v in (6, 7, 1))
    r = s.run("INSERT INTO k VALUES (?)", data=info + rows)
    assert r.flavors == [9, 12]
    assert failure_fields(r.parcels[0][1])[:2] == (3, 2801)
    assert gateway.query("SELECT a FROM k ORDER BY a") == [
        (1,), (2,), (3,), (4,), (5,)]


# A VARCHAR value bound: its 2-byte length, then its bytes.
def _varchar_row(text):
    b = text.encode()
    return parcel(68, b"\x00" + struct.pack(">H", len(b)) + b)


VARCHAR_INFO = bytes.fromhex("0047 000A 0001 01C1 0010")


@pytest.mark.parametrize("text,data,code", [
    # Literals the columns cannot hold.
    ("INSERT INTO c VALUES ('abc', 'x')", b"", 2620),
    ("INSERT INTO c VALUES (1, 'abcd')", b"", 3996),
    ("INSERT INTO c VALUES (99999999999, 'x')", b"", 2616),
    # Bound texts: no number, and one longer than its column.
    ("INSERT INTO c (n, v) VALUES (?, 'x')", VARCHAR_INFO + _varchar_row("abc"),
     2620),
    ("INSERT INTO c (v, n) VALUES (?, 1)", VARCHAR_INFO + _varchar_row("abcd"),
     3996),
    # A comma inside a quoted literal leaves the columns as they are.
    ("INSERT INTO c VALUES (1, 'a,bcd')", b"", 3996),
])
def test_an_insert_checks_its_values_as_a_load_does(gateway, s, text, data,
                                                    code):
    s.ok("CREATE TABLE c (n INTEGER, v VARCHAR(3))")
    r = s.run(text, data=data)
    assert r.flavors == [9, 12], r.parcels
    assert failure_fields(r.parcels[0][1])[:2] == (1, code)
    s.ok("INSERT INTO c VALUES ('12', 'a,c')")
    s.ok("INSERT INTO c (n, v) VALUES (?, 'abc')",
         data=VARCHAR_INFO + _varchar_row("7"))
    assert gateway.query("SELECT n, v FROM c ORDER BY n") == \
        [(7, "abc"), (12, "a,c")]


def test_kova_transactions_follow_bt_and_et(gateway, s):
    s.ok("CREATE TABLE tx (a INTEGER)")
    assert s.ok("BT").in_transaction
    r = s.ok("INSERT INTO tx VALUES (1)")
    assert r.in_transaction
    r = s.ok("ROLLBACK")
    assert not r.in_transaction
    assert gateway.query("SELECT COUNT(*) FROM tx") == [(0,)]
    assert s.ok("BT").in_transaction
    s.ok("INSERT INTO tx VALUES (2)")
    r = s.ok("ET")
    assert not r.in_transaction
    assert gateway.query("SELECT COUNT(*) FROM tx") == [(1,)]
    r = s.run("ET")
    assert failure_fields(r.parcels[0][1])[1] == 3510
    # a failure inside BT ... ET aborts the transaction
    s.ok("BT")
    s.ok("INSERT INTO tx VALUES (3)")
    r = s.run("INSERT INTO nosuch VALUES (1)")
    assert r.flavors[0] == 9 and not r.in_transaction
    assert gateway.query("SELECT COUNT(*) FROM tx") == [(1,)]


def test_ansi_transactions_stay_open_until_commit(gateway, s):
    gateway.settings.default_tmode = "A"
    s.ok("CREATE TABLE an (a INTEGER)")
    assert s.ok("INSERT INTO an VALUES (1)").in_transaction
    r = s.run("INSERT INTO nosuch VALUES (1)")
    assert r.flavors == [49, 12]          # an error, not a failure
    assert r.in_transaction
    r = s.ok("COMMIT")
    assert not r.in_transaction
    assert gateway.query("SELECT COUNT(*) FROM an") == [(1,)]
    r = s.run("BT")
    assert r.flavors[0] == 49


def test_comment_only_request_succeeds(gateway, s):
    r = s.ok("--ping")
    assert success_fields(r.parcels[0][1])[4] == 29
    assert r.flavors == [8, 12] or r.flavors == [8, 11, 12]


def test_corvanta_forms_are_translated(gateway, s):
    s.ok("CREATE VOLATILE TABLE v (a INTEGER) ON COMMIT PRESERVE ROWS")
    s.ok("INS v (1)".replace("(1)", "VALUES (1)"))
    s.ok("INS v VALUES (2)")
    r = s.ok("SEL TOP 1 a FROM v ORDER BY a DESC")
    assert r.parcels[2][1] == bytes.fromhex("00 00000002")
    s.ok("DEL v ALL")
    r = s.ok("LOCKING ROW FOR ACCESS SELECT COUNT(*) FROM v")
    assert r.parcels[2][1] == bytes.fromhex("00 00000000")
    s.ok("DATABASE \"mydb\"")
    assert s.ok("SET QUERY_BAND = 'a=b;' FOR SESSION").flavors[0] == 8
    r = s.ok("CREATE VIEW vv AS SELECT a FROM v")
    assert success_fields(r.parcels[0][1])[4] == 8
    r = s.ok("REPLACE VIEW vv AS SELECT a, a AS b FROM v")
    assert success_fields(r.parcels[0][1])[4] == 34


def test_volatile_tables_belong_to_their_session(gateway, s):
    s.ok("CREATE VOLATILE TABLE mine (a INTEGER)")
    other = Session(gateway.address())
    try:
        r = other.run("SELECT * FROM mine")
        assert failure_fields(r.parcels[0][1])[1] == 3807
    finally:
        other.close()


def test_cast_types_and_expression_inference(gateway, s):
    gateway.settings.metadata = "data_info"
    r = s.ok("SELECT CAST(1 AS DECIMAL(5,1)), 2, 3000000000, 'abc', 1.5, "
             "NULL")
    assert r.parcels[1][1] == bytes.fromhex(
        "0006 01E5 0501 01F1 0004 0259 0008 01C1 0003 01E1 0008 01C1 0001")


def test_statement_status_parcels(gateway, s):
    gateway.settings.status_parcel = "statement_status"
    r = s.run("SELECT 1")
    assert r.parcels[0] == (205, bytes.fromhex(
        "00 00 0000"              # status 0, response mode, unread
        "00000001"                # statement 1
        "0000 0001"               # error code 0, activity Select
        "0000000000000001"        # one row
        "00000001 00000000"))     # one field, unread


def test_run_startup_and_request_parcels(gateway, s):
    gateway.settings.startup_text = "CREATE TABLE st (a INTEGER)"
    r = s.c.exchange(message(5, OPTIONS + parcel(2) + BIGRESP_64K, 0))
    assert r.flavors == [8, 11, 12]
    assert gateway.query("SELECT COUNT(*) FROM st") == [(0,)]
    # an export session's request carries its text in PCLREQUEST
    r = s.c.exchange(message(5, parcel(1, b"SELECT 3") + BIGRESP_64K, 1))
    assert r.flavors[:3] == [8, 86, 10]
    # a load session's data without text is refused for now
    r = s.c.exchange(message(5, parcel(68, b"\x00") +
                             bytes.fromhex("0004 0006 FE50"), 2))
    assert r.flavors == [9, 12]


def test_runaway_statement_is_stopped(gateway, s):
    gateway.settings.statement_timeout = 0.3
    r = s.run("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
              "FROM r) SELECT COUNT(*) FROM r")
    assert r.flavors == [9, 12]
    assert failure_fields(r.parcels[0][1])[1] == 3156
    assert s.ok("SELECT 1").flavors[0] == 8
