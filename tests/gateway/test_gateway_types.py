"""Corvanta type names, their SQLite schema form, value encodings, and the
SQL text helpers."""

import pytest

from corvanta_gateway.errors import GatewayError, from_sqlite
from corvanta_gateway.sqltext import classify, create_table, select_list, \
    split_statements, tokenize
from corvanta_gateway.sqltypes import CType, decode_bound, encode_field, \
    parse_type

TYPES = [
    # declared text, cooked code, metadata byte count
    ("INTEGER", 496, 4), ("INT", 496, 4), ("SMALLINT", 500, 2),
    ("BIGINT", 600, 8), ("BYTEINT", 756, 1), ("FLOAT", 480, 8),
    ("REAL", 480, 8), ("DOUBLE PRECISION", 480, 8),
    ("DECIMAL", 484, 4), ("DECIMAL(2)", 484, 1), ("DEC(4,2)", 484, 2),
    ("NUMERIC(9,3)", 484, 4), ("DECIMAL(18,4)", 484, 8),
    ("DECIMAL(38,10)", 484, 16), ("NUMBER", 604, 18), ("NUMBER(*,2)", 604, 18),
    ("CHAR", 452, 1), ("CHARACTER(8)", 452, 8), ("VARCHAR(20)", 448, 20),
    ("CHARACTER VARYING(7)", 448, 7), ("LONG VARCHAR", 456, 64000),
    ("CLOB", 416, 2097088000), ("CLOB(2K)", 416, 2048),
    ("CHARACTER LARGE OBJECT(1M)", 416, 1048576), ("BYTE(4)", 692, 4),
    ("VARBYTE(9)", 688, 9), ("LONG VARBYTE", 696, 64000),
    ("BLOB(100)", 400, 100), ("BINARY LARGE OBJECT", 400, 2097088000),
    ("DATE", 752, 4), ("TIME", 760, 15), ("TIME(0)", 760, 8),
    ("TIME(3) WITH TIME ZONE", 768, 18), ("TIMESTAMP", 764, 26),
    ("TIMESTAMP(0)", 764, 19), ("TIMESTAMP(6) WITH TIME ZONE", 772, 32),
    ("INTERVAL YEAR", 776, 3), ("INTERVAL YEAR(4) TO MONTH", 780, 8),
    ("INTERVAL DAY(3) TO SECOND(2)", 800, 16),
    ("INTERVAL DAY TO SECOND(0)", 800, 12), ("INTERVAL HOUR TO MINUTE", 808, 6),
    ("INTERVAL SECOND(3,1)", 824, 6), ("INTERVAL MINUTE(2) TO SECOND", 820, 13),
    ("PERIOD(DATE)", 832, 8), ("PERIOD(TIME(2))", 836, 12),
    ("PERIOD(TIMESTAMP(6) WITH TIME ZONE)", 848, 24), ("XML", 852, 2097088000),
    ("JSON(100)", 880, 100),
]


@pytest.mark.parametrize("text,code,size", TYPES)
def test_declared_types(text, code, size):
    t = parse_type(text)
    assert t is not None, text
    assert (t.code(), t.byte_count()) == (code, size)
    # the form kept in SQLite's schema reads back to the same type
    assert parse_type(t.sqlite_decl()) == t


@pytest.mark.parametrize("text", ["", "TEXT", "VARCHAR(", "DECIMAL(1,2,3)",
                                  "INTEGER 5", "INTERVAL WEEK", "FOO(1)"])
def test_not_types(text):
    assert parse_type(text) is None


ENCODINGS = [
    ("INTEGER", -1, "FFFFFFFF"), ("SMALLINT", 300, "012C"),
    ("BYTEINT", -128, "80"), ("BIGINT", "42", "000000000000002A"),
    ("FLOAT", 2, "4000000000000000"),
    ("DECIMAL(4,2)", 12.345, "04D3"),        # rounded half up to 12.35
    ("DECIMAL(4,2)", "-0.01", "FFFF"), ("DECIMAL(2,0)", 99, "63"),
    ("DECIMAL(38,0)", 10 ** 37, "0785EE10D5DA46D900F436A000000000"),
    ("NUMBER", 0, ""), ("NUMBER", 128, "0000 0080"), ("NUMBER", -1, "0000 FF"),
    ("NUMBER", 1200, "FFFE 0C"), ("NUMBER", "-0.005", "0003 FB"),
    ("CHAR(4)", "ab", "61622020"), ("CHAR(2)", "h\u00e9llo", "6820"),
    ("BYTE(3)", b"\x01", "010000"), ("VARBYTE(4)", b"\x01\x02", "0102"),
    ("DATE", "1900-01-01", "00000065"), ("DATE", "1899-12-31", "FFFFDDBF"),
    ("TIME(0)", "7:08:09", "30373A30383A3039"),
]


@pytest.mark.parametrize("text,value,hexbytes", ENCODINGS)
def test_record_encodings(text, value, hexbytes):
    assert encode_field(parse_type(text), value) == bytes.fromhex(hexbytes)


def test_text_encodings():
    ts = parse_type("TIMESTAMP(3)")
    assert encode_field(ts, "2024-05-06T07:08:09.12345") == \
        b"2024-05-06 07:08:09.123"
    assert encode_field(ts, "2024-05-06") == b"2024-05-06 00:00:00.000"
    tz = parse_type("TIMESTAMP(0) WITH TIME ZONE")
    assert encode_field(tz, "2024-05-06 07:08:09-3:30") == \
        b"2024-05-06 07:08:09-03:30"
    assert encode_field(parse_type("TIME(2) WITH TIME ZONE"), "01:02:03") == \
        b"01:02:03.00+00:00"
    assert encode_field(parse_type("DATE"), "2024-02-29", "A") == \
        b"2024-02-29"
    assert encode_field(parse_type("INTERVAL DAY(3)"), 5) == b"   5"
    assert encode_field(parse_type("PERIOD(DATE)"),
                        "('2024-01-01', '2024-02-01')") == \
        bytes.fromhex("0012EC25 0012EC89")


@pytest.mark.parametrize("text,value,code", [
    ("INTEGER", 2 ** 31, 2616), ("SMALLINT", "abc", 2620),
    ("DECIMAL(3,1)", 100, 2616), ("DATE", "2023-02-29", 2665),
    ("TIMESTAMP", "yesterday", 2665), ("FLOAT", b"\x00", 2620),
    ("VARCHAR(5)", b"\xff", 6706), ("INTERVAL DAY(1)", 12345, 2616),
])
def test_values_that_do_not_fit(text, value, code):
    with pytest.raises(GatewayError) as e:
        encode_field(parse_type(text), value)
    assert e.value.code == code


def test_bound_values():
    assert decode_bound(484, bytes.fromhex("FF38"), 4, 2) == "-2.00"
    assert decode_bound(484, bytes.fromhex("07"), 2, 0) == 7
    assert decode_bound(604, b"", 0, 0) == 0
    assert decode_bound(604, bytes.fromhex("0002 3039"), 0, 0) == "123.45"
    assert decode_bound(752, bytes.fromhex("00000065")) == "1900-01-01"
    assert decode_bound(760, b"12:00:00  ") == "12:00:00"
    assert decode_bound(448, "\u00e9".encode()) == "\u00e9"
    assert decode_bound(688, b"\x00\x01") == b"\x00\x01"
    with pytest.raises(GatewayError):
        decode_bound(480, b"\x00\x00")


def test_split_statements():
    text = ("INSERT INTO t VALUES ('a;b'); -- c;d\n"
            "SELECT \"x;y\" FROM t /* ; */ ;  ; "
            "CREATE TRIGGER tr AFTER INSERT ON t BEGIN "
            "UPDATE t SET a = CASE WHEN 1 THEN 2 END; END; SELECT 1")
    parts = [s for s in split_statements(text)]
    assert len(parts) == 4
    assert "".join(t.text for t in parts[0]).strip() == \
        "INSERT INTO t VALUES ('a;b')"
    assert "END; END" in "".join(t.text for t in parts[2])
    assert split_statements("-- only a comment") == []


@pytest.mark.parametrize("text,action,activity,sqlite", [
    ("BT", "bt", 26, []), ("begin transaction", "bt", 26, []),
    ("ET", "et", 27, []), ("COMMIT WORK", "commit", 90, []),
    ("ROLLBACK", "rollback", 38, []), ("ABORT", "rollback", 28, []),
    ("SEL * FROM t", "sql", 1, ["SELECT * FROM t"]),
    ("INS t (1)", "sql", 2, ["INSERT INTO t (1)"]),
    ("DEL FROM t ALL", "sql", 5, ["DELETE FROM t"]),
    ("SELECT TOP 3 a FROM t", "sql", 1, ["SELECT a FROM t LIMIT 3"]),
    ("RENAME TABLE a TO b", "sql", 14, ["ALTER TABLE a RENAME TO b"]),
    ("DROP TABLE t", "sql", 10, ["DROP TABLE t"]),
    ("CREATE DATABASE d AS PERM = 1", "ignore", 18, []),
    ("SET SESSION DATEFORM = ANSIDATE", "ignore", 61, []),
])
def test_classify(text, action, activity, sqlite):
    st = classify(tokenize(text))
    assert (st.action, st.activity) == (action, activity)
    if sqlite:
        assert st.sqlite == sqlite


def test_create_table_translation():
    sql = create_table(tokenize(
        "CREATE SET VOLATILE TABLE db1, NO FALLBACK, NO LOG "
        "(a VARCHAR(10) CHARACTER SET UNICODE NOT CASESPECIFIC NOT NULL "
        "DEFAULT 'x', b TIMESTAMP(0) FORMAT 'YYYY' TITLE 'B', "
        "c INTEGER COMPRESS (1, 2) CHECK (c <= 5), "
        "d INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1), "
        "PRIMARY KEY (a), UNIQUE (b)) UNIQUE PRIMARY INDEX (a) "
        "ON COMMIT PRESERVE ROWS"))
    assert sql == ("CREATE TEMP TABLE db1 (a VARCHAR(10) NOT NULL DEFAULT "
                   "'x', b TIMESTAMP(0), c INTEGER CHECK ( c <= 5 ), "
                   "d INTEGER, PRIMARY KEY (a), UNIQUE (b))")
    assert create_table(tokenize(
        "CREATE TABLE c AS (SELECT * FROM t) WITH NO DATA")) == \
        "CREATE TABLE c AS SELECT * FROM (SELECT * FROM t) LIMIT 0"


def test_select_list():
    st = classify(tokenize("SELECT a, t.b AS bee, c + 1, CAST(d AS "
                           "DECIMAL(5,2)) dd, e x FROM t"))
    items = select_list(st.query_tokens)
    assert [(i.name, i.alias, i.expression) for i in items] == [
        ("a", None, False), ("b", "bee", False), ("", None, True),
        ("", "dd", True), ("e", "x", False)]
    assert items[3].cast_type == CType("DECIMAL", precision=5, scale=2)
    assert select_list(classify(tokenize("SELECT * FROM t")).query_tokens) \
        is None


def test_sqlite_errors_map_to_codes():
    import sqlite3
    cases = {"no such table: x": 3807, "near \"FOO\": syntax error": 3706,
             "no such column: q": 3810, "table t already exists": 3803,
             "UNIQUE constraint failed: t.a": 2801,
             "NOT NULL constraint failed: t.a": 3604,
             "database is locked": 2631, "something else": 3706}
    for text, code in cases.items():
        assert from_sqlite(sqlite3.OperationalError(text)).code == code
    e = from_sqlite(sqlite3.OperationalError("no such table: main.x"))
    assert e.text == "Object 'main.x' does not exist."


# Periods: two elements, each a 4-byte integer date, a 6-byte time
# (seconds x 1e6 + microseconds, hour, minute) or a 10-byte timestamp
# (the same, then year in 2 bytes, month, day, hour, minute), a zone of
# (hour + 16 east, the hour west; minute) after each where the type has one.
PERIODS = [
    ("PERIOD(DATE)", "2024-01-01,2024-02-01", "0012EC25 0012EC89"),
    ("PERIOD(DATE)", "(1899-12-31, 1900-01-01)", "FFFFDDBF 00000065"),
    # 12:00:00.123 is 123000 us = 01E078; -00:30 is 00 1E, +01:00 is 11 00
    ("PERIOD(TIME(3) WITH TIME ZONE)",
     "12:00:00.123456-00:30, 13:00:00+01:00",
     "0001E078 0C 00 001E  00000000 0D 00 1100"),
    # the scale cuts the microseconds: 3.999 s at scale 0 is 3 s
    ("PERIOD(TIME(0))", "1:02:03.999,23:59:59",
     "002DC6C0 01 02  038444C0 17 3B"),
    # 5.5 s is 5500000 = 53EC60; 2024 is 07E8
    ("PERIOD(TIMESTAMP(6))", "'2024-01-02 03:04:05.5','2024-02-01 00:00:00'",
     "0053EC60 07E8 01 02 03 04  00000000 07E8 02 01 00 00"),
    ("PERIOD(TIMESTAMP(0) WITH TIME ZONE)",
     "1999-12-31 23:59:59+05:30,2000-01-01 00:00:00-12:00",
     "038444C0 07CF 0C 1F 17 3B 151E  00000000 07D0 01 01 00 00 0C00"),
]


@pytest.mark.parametrize("text,value,hexbytes", PERIODS)
def test_period_encodings(text, value, hexbytes):
    ct = parse_type(text)
    wire = bytes.fromhex(hexbytes.replace(" ", ""))
    assert encode_field(ct, value) == wire
    # a bound binary value is kept as text and goes out the same
    kept = decode_bound(ct.code(), wire)
    assert isinstance(kept, str)
    assert encode_field(ct, kept) == wire


@pytest.mark.parametrize("text,value,field", [
    ("INTERVAL YEAR(4)", "-0123", b" -123"),
    ("INTERVAL YEAR(2) TO MONTH", "12-3", b" 12-03"),
    ("INTERVAL DAY(2) TO SECOND(6)", " 5 12:30:45.5", b"  5 12:30:45.500000"),
    ("INTERVAL DAY(3) TO MINUTE", "-100 0:01", b"-100 00:01"),
    ("INTERVAL HOUR(1) TO SECOND(0)", "9:08:07.9", b" 9:08:07"),
    ("INTERVAL MINUTE(2) TO SECOND(3)", "59:59.9999", b" 59:59.999"),
    ("INTERVAL SECOND(2,2)", -1.25, b" -1.25"),
    ("INTERVAL SECOND(2,0)", "-0", b"  0"),
    ("INTERVAL MONTH(3)", 7, b"   7"),
])
def test_interval_fields(text, value, field):
    assert encode_field(parse_type(text), value) == field


@pytest.mark.parametrize("text,value,code", [
    ("INTERVAL DAY(2)", "123", 2616), ("INTERVAL HOUR TO MINUTE", "1:60",
                                       2620),
    ("INTERVAL YEAR TO MONTH", "1-12", 2620), ("INTERVAL DAY", "5 days",
                                               2620),
    ("PERIOD(DATE)", "2024-01-01", 2665),
    ("PERIOD(TIME(0))", b"\x00" * 11, 2665),
    # 25 o'clock as a bound binary time
    ("PERIOD(TIME(0))", bytes.fromhex("00000000 19 00 00000000 01 00"),
     2665),
    ("TIME(0)", "24:00:00", 2665), ("TIMESTAMP(0)", "2024-01-01 1:60:00",
                                    2665),
])
def test_interval_and_period_values_refused(text, value, code):
    with pytest.raises(GatewayError) as e:
        encode_field(parse_type(text), value)
    assert e.value.code == code


def test_json_and_xml_columns_keep_text_affinity():
    for text in ("JSON(100)", "XML"):
        decl = parse_type(text).sqlite_decl()
        assert decl.startswith("TEXT ") and parse_type(decl) == \
            parse_type(text)


def _select(sql):
    from corvanta_gateway.sql_engine import Database, Engine
    db = Database()
    engine = Engine(db)
    try:
        return engine.run_request(sql)[-1]
    finally:
        engine.close()
        db.close()


@pytest.mark.parametrize("literal,type_name,field", [
    ("DATE '2024-01-02'", "DATE", "0012EC26"),
    ("TIME '7:08:09.5'", "TIME(1)", b"07:08:09.5".hex()),
    ("TIMESTAMP '2024-01-02 03:04:05+01:00'",
     "TIMESTAMP(0) WITH TIME ZONE", b"2024-01-02 03:04:05+01:00".hex()),
    ("'0a0B'XB", "VARBYTE(2)", "0002 0A0B"),
    ("'ff'XBF", "BYTE(1)", "FF"),
    ("INTERVAL '5' DAY", "INTERVAL DAY(1)", b" 5".hex()),
    ("INTERVAL -'2-03' YEAR TO MONTH", "INTERVAL YEAR(1) TO MONTH",
     b"-2-03".hex()),
    ("INTERVAL '45.25' SECOND(3,4)", "INTERVAL SECOND(3,4)",
     b"  45.2500".hex()),
    ("INTERVAL '1 2:03:04.5' DAY TO SECOND", "INTERVAL DAY(1) TO SECOND(1)",
     b" 1 02:03:04.5".hex()),
    ("PERIOD(DATE '2024-01-01', DATE '2024-02-01')", "PERIOD(DATE)",
     "0012EC25 0012EC89"),
    ("PERIOD '(12:00:00+01:00, 13:00:00+01:00)'",
     "PERIOD(TIME(0) WITH TIME ZONE)",
     "00000000 0C 00 1100  00000000 0D 00 1100"),
    ("CAST('{\"a\":1.50}' AS JSON)", "JSON(16776192)",
     "000000000000000A" + b'{"a":1.50}'.hex()),
    ("CAST('1.50' AS JSON)", "JSON(16776192)",
     "0000000000000004" + b"1.50".hex()),
    ("CAST('2024-01-02 03:04:05' AS DATE)", "DATE", "0012EC26"),
    ("CAST('<a/>' AS XML)", "XML", "0000000000000004" + b"<a/>".hex()),
])
def test_typed_literals_and_casts(literal, type_name, field):
    r = _select("SELECT %s AS v" % literal)
    assert r.error is None, r.error
    assert [(c.as_name, c.ctype.corvanta_name()) for c in r.columns] == \
        [("v", type_name)]
    # the record: one byte of NULL flags, then the field
    assert r.records == [b"\x00" + bytes.fromhex(field.replace(" ", ""))]


@pytest.mark.parametrize("literal,code", [
    ("DATE '2024-02-30'", 2665), ("INTERVAL '5:75' HOUR TO MINUTE", 2620),
    ("CAST('x' AS TIME)", 2665), ("PERIOD '(2024-01-01)'", 2665),
])
def test_bad_literals_fail_with_their_code(literal, code):
    r = _select("SELECT %s" % literal)
    assert r.error is not None and r.error.code == code


def test_literals_in_a_table():
    r = _select("CREATE TABLE t (d DATE, i INTERVAL DAY(3), p PERIOD(DATE), "
                "j JSON(20)); INSERT INTO t VALUES (DATE '2024-01-02', "
                "INTERVAL '-12' DAY, PERIOD(DATE '2024-01-01', "
                "DATE '2024-02-01'), CAST('2.50' AS JSON)); "
                "SELECT i, j FROM t WHERE d = DATE '2024-01-02' AND "
                "p = PERIOD '(2024-01-01, 2024-02-01)' AND "
                "i = INTERVAL '-12' DAY")
    assert r.error is None, r.error
    # INTERVAL DAY(3): four places, the sign's included; JSON(20) text
    assert r.records == [b"\x00" + b" -12" + bytes.fromhex("0000000000000004")
                         + b"2.50"]


def test_a_view_with_literals_reads_on_any_connection():
    from corvanta_gateway.sql_engine import Database, Engine
    db = Database()
    engine = Engine(db)
    try:
        r = engine.run_request("CREATE VIEW lv AS SELECT DATE '2024-01-02' "
                               "AS d, INTERVAL '-3' HOUR AS h")
        assert r[0].error is None, r[0].error
        con = db.connect(1.0)
        try:
            assert con.execute("SELECT d, h FROM lv").fetchall() == \
                [("2024-01-02", "-3")]
        finally:
            con.close()
    finally:
        engine.close()
        db.close()


def test_literals_as_defaults_and_in_checks():
    r = _select("CREATE TABLE dt (k INTEGER, d DATE DEFAULT DATE '2024-01-02',"
                " i INTERVAL DAY(2) DEFAULT INTERVAL '3' DAY, "
                "b VARBYTE(4) DEFAULT '0A'XB, "
                "CHECK (d > DATE '2000-01-01')); "
                "INSERT INTO dt (k) VALUES (1); SELECT d, i, b FROM dt")
    assert r.error is None, r.error
    assert r.records == [bytes.fromhex("00 0012EC26 202033 0001 0A")]
    r = _select("CREATE TABLE dt (d DATE, CHECK (d > DATE '2000-01-01')); "
                "INSERT INTO dt VALUES (DATE '1999-12-31')")
    assert r.error is not None and r.error.code == 5317
