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
