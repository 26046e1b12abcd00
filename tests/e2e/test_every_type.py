"""A table with a column of every data type a value can have, written by a
host through the exported functions (tests/e2e/host) in two ways, bound
values declared with corvanta_parameter and the database's own literals,
and read back: both rows must give the same host values, the ones the
database's text forms and the tagged stream promise, as typed values and
as plain ones. The literals are also
selected on their own, and a row of typed NULLs goes the same way."""

import pytest

from corvanta_host import GoHost, JsHost, RHost
from tagged_stream import (Date, Int64, Number, Time, Timestamp, TimestampTZ,
                           TimeTZ)

# column, declared type, type declared for the bound value (None: none),
# bound value, literal, host value read back, metadata type name, type code
EVERY_TYPE = [
    ("k", "BYTEINT", "BYTEINT", Int64(1), "2", None, "BYTEINT", "i"),
    ("si", "SMALLINT", "SMALLINT", Int64(-300), "-300", -300, "SMALLINT",
     "i"),
    ("i", "INTEGER", "INTEGER", Int64(2147483647), "2147483647", 2147483647,
     "INTEGER", "i"),
    ("bi", "BIGINT", "BIGINT", Int64(9007199254740993), "9007199254740993",
     Int64(9007199254740993), "BIGINT", "l"),
    ("f", "FLOAT", "FLOAT", "-0.0025", "-0.0025", -0.0025, "FLOAT", "d"),
    ("dec", "DECIMAL(10,2)", "DECIMAL(10,2)", "-12345678.5", "-12345678.50",
     Number("-12345678.50"), "DECIMAL", "m"),
    ("num", "NUMBER", "NUMBER", "123.4500", "123.45", Number("123.45"),
     "NUMBER", "m"),
    # DECIMAL in its other widths (above: 8 bytes): 1, 2, 4 and 16 bytes;
    # NUMBER with a negative scale (12 times 10 to the 2)
    ("d1", "DECIMAL(2,1)", "DECIMAL(2,1)", "-9.9", "-9.9", Number("-9.9"),
     "DECIMAL", "m"),
    ("d2", "DECIMAL(4,0)", "DECIMAL(4,0)", "1234", "1234", Number("1234"),
     "DECIMAL", "m"),
    ("d4", "DECIMAL(9,9)", "DECIMAL(9,9)", ".000000001", "0.000000001",
     Number(".000000001"), "DECIMAL", "m"),
    ("d16", "DECIMAL(38,4)", "DECIMAL(38,4)", "-12345678.1234",
     "-12345678.1234", Number("-12345678.1234"), "DECIMAL", "m"),
    ("n2", "NUMBER", "NUMBER", "-1200", "-1200", Number("-1200"), "NUMBER",
     "m"),
    ("c", "CHAR(6)", "CHAR(6)", "ab", "'ab'", "ab    ", "CHAR", "s"),
    ("v", "VARCHAR(20)", "VARCHAR(20)", "h\u00e9llo", "'h\u00e9llo'",
     "h\u00e9llo", "VARCHAR", "s"),
    ("lv", "LONG VARCHAR", "LONG VARCHAR", "a long text", "'a long text'",
     "a long text", "LONG VARCHAR", "s"),
    ("cl", "CLOB(1000)", None, "clob text", "'clob text'", "clob text",
     "CLOB", "s"),
    ("byt", "BYTE(4)", "BYTE(4)", b"\x01\x02", "'0102'XB",
     b"\x01\x02\x00\x00", "BYTE", "b"),
    ("vb", "VARBYTE(10)", "VARBYTE(10)", b"\x00\xff", "'00FF'XB",
     b"\x00\xff", "VARBYTE", "b"),
    ("lvb", "LONG VARBYTE", "LONG VARBYTE", b"\x0a\x0b", "'0A0B'XB",
     b"\x0a\x0b", "LONG VARBYTE", "b"),
    ("bl", "BLOB(1000)", None, b"\xde\xad", "'DEAD'XB", b"\xde\xad", "BLOB",
     "b"),
    ("d", "DATE", "DATE INTEGER", "2024-01-02", "DATE '2024-01-02'",
     Date("2024-01-02"), "DATE", "u"),
    ("t", "TIME(3)", "TIME(3)", "12:34:56.789", "TIME '12:34:56.789'",
     Time("12:34:56.789"), "TIME", "v"),
    ("ttz", "TIME(3) WITH TIME ZONE", "TIME(3) WITH TIME ZONE",
     "12:34:56.789+05:30", "TIME '12:34:56.789+05:30'",
     TimeTZ("12:34:56.789+05:30"), "TIME WITH TIME ZONE", "w"),
    ("ts", "TIMESTAMP(6)", "TIMESTAMP(6)", "2024-01-02 03:04:05.123456",
     "TIMESTAMP '2024-01-02 03:04:05.123456'",
     Timestamp("2024-01-02 03:04:05.123456"), "TIMESTAMP", "x"),
    ("tstz", "TIMESTAMP(0) WITH TIME ZONE", "TIMESTAMP(0) WITH TIME ZONE",
     "2024-01-02 03:04:05-08:00", "TIMESTAMP '2024-01-02 03:04:05-08:00'",
     TimestampTZ("2024-01-02 03:04:05-08:00"), "TIMESTAMP WITH TIME ZONE",
     "y"),
    # Intervals come back right-aligned in their field (the leading digits
    # and a place for the sign); they are bound in that same form.
    ("iy", "INTERVAL YEAR(4)", "INTERVAL YEAR(4)", " -123",
     "INTERVAL '-123' YEAR", " -123", "INTERVAL YEAR", "s"),
    ("iym", "INTERVAL YEAR(2) TO MONTH", "INTERVAL YEAR(2) TO MONTH",
     " 12-03", "INTERVAL '12-03' YEAR TO MONTH", " 12-03",
     "INTERVAL YEAR TO MONTH", "s"),
    ("imo", "INTERVAL MONTH(3)", "INTERVAL MONTH(3)", "  -7",
     "INTERVAL -'7' MONTH", "  -7", "INTERVAL MONTH", "s"),
    ("id", "INTERVAL DAY(2)", "INTERVAL DAY(2)", "  5", "INTERVAL '5' DAY",
     "  5", "INTERVAL DAY", "s"),
    ("idh", "INTERVAL DAY(2) TO HOUR", "INTERVAL DAY(2) TO HOUR", "  5 23",
     "INTERVAL '5 23' DAY TO HOUR", "  5 23", "INTERVAL DAY TO HOUR", "s"),
    ("idm", "INTERVAL DAY(3) TO MINUTE", "INTERVAL DAY(3) TO MINUTE",
     "-100 00:01", "INTERVAL '-100 00:01' DAY TO MINUTE", "-100 00:01",
     "INTERVAL DAY TO MINUTE", "s"),
    ("ids", "INTERVAL DAY(2) TO SECOND(6)", "INTERVAL DAY(2) TO SECOND(6)",
     "  5 12:30:45.500000", "INTERVAL '5 12:30:45.5' DAY TO SECOND",
     "  5 12:30:45.500000", "INTERVAL DAY TO SECOND", "s"),
    ("ih", "INTERVAL HOUR(2)", "INTERVAL HOUR(2)", " 23",
     "INTERVAL '23' HOUR", " 23", "INTERVAL HOUR", "s"),
    ("ihm", "INTERVAL HOUR(2) TO MINUTE", "INTERVAL HOUR(2) TO MINUTE",
     " -1:30", "INTERVAL '-1:30' HOUR TO MINUTE", " -1:30",
     "INTERVAL HOUR TO MINUTE", "s"),
    ("ihs", "INTERVAL HOUR(1) TO SECOND(0)", "INTERVAL HOUR(1) TO SECOND(0)",
     " 9:08:07", "INTERVAL '9:08:07' HOUR TO SECOND", " 9:08:07",
     "INTERVAL HOUR TO SECOND", "s"),
    ("imi", "INTERVAL MINUTE(4)", "INTERVAL MINUTE(4)", " 1234",
     "INTERVAL '1234' MINUTE", " 1234", "INTERVAL MINUTE", "s"),
    ("ims", "INTERVAL MINUTE(2) TO SECOND(3)",
     "INTERVAL MINUTE(2) TO SECOND(3)", " 59:59.999",
     "INTERVAL '59:59.999' MINUTE TO SECOND", " 59:59.999",
     "INTERVAL MINUTE TO SECOND", "s"),
    ("isec", "INTERVAL SECOND(2,2)", "INTERVAL SECOND(2,2)", " -1.25",
     "INTERVAL '-1.25' SECOND", " -1.25", "INTERVAL SECOND", "s"),
    # Periods travel in their binary form and come back as text, with six
    # fraction digits whenever the type has a scale.
    ("pd", "PERIOD(DATE)", "PERIOD(DATE)", "2024-01-01,2024-12-31",
     "PERIOD(DATE '2024-01-01', DATE '2024-12-31')",
     "2024-01-01,2024-12-31", "PERIOD(DATE)", "s"),
    ("pt", "PERIOD(TIME(2))", "PERIOD(TIME(2))", "08:00:00.25,17:30:00.5",
     "PERIOD(TIME '08:00:00.25', TIME '17:30:00.50')",
     "08:00:00.250000,17:30:00.500000", "PERIOD(TIME)", "s"),
    ("ptz", "PERIOD(TIME(0) WITH TIME ZONE)", "PERIOD(TIME WITH TIME ZONE)",
     "08:00:00+01:00,17:30:00-05:30",
     "PERIOD '(08:00:00+01:00, 17:30:00-05:30)'",
     "08:00:00+01:00,17:30:00-05:30", "PERIOD(TIME WITH TIME ZONE)", "s"),
    ("pts", "PERIOD(TIMESTAMP(6))", "PERIOD(TIMESTAMP(6))",
     "2024-01-02 03:04:05.123456,2024-01-03 00:00:00.000001",
     "PERIOD(TIMESTAMP '2024-01-02 03:04:05.123456', "
     "TIMESTAMP '2024-01-03 00:00:00.000001')",
     "2024-01-02 03:04:05.123456,2024-01-03 00:00:00.000001",
     "PERIOD(TIMESTAMP)", "s"),
    ("ptstz", "PERIOD(TIMESTAMP(3) WITH TIME ZONE)",
     "PERIOD(TIMESTAMP(3) WITH TIME ZONE)",
     "2024-01-02 03:04:05.123+05:45,2024-06-30 23:59:59.999-11:00",
     "PERIOD(TIMESTAMP '2024-01-02 03:04:05.123+05:45', "
     "TIMESTAMP '2024-06-30 23:59:59.999-11:00')",
     "2024-01-02 03:04:05.123000+05:45,2024-06-30 23:59:59.999000-11:00",
     "PERIOD(TIMESTAMP WITH TIME ZONE)", "s"),
    ("x", "XML", "XML", "<a>1</a>", "CAST('<a>1</a>' AS XML)", "<a>1</a>",
     "XML", "s"),
    # A JSON number keeps its text: 2.50, not 2.5.
    ("j", "JSON(100)", "JSON(100)", '{"a":[1,2.50]}',
     "CAST('{\"a\":[1,2.50]}' AS JSON)", '{"a":[1,2.50]}', "JSON", "s"),
]

COLUMNS = ", ".join(c[0] for c in EVERY_TYPE)
CREATE = "CREATE TABLE {t} (%s)" % ", ".join(
    "%s %s" % (c[0], c[1]) for c in EVERY_TYPE)
DECLARATIONS = "".join(
    "{fn corvanta_parameter(%d, %s)}" % (n + 1, c[2])
    for n, c in enumerate(EVERY_TYPE) if c[2] is not None)
INSERT_BOUND = DECLARATIONS + "INSERT INTO {t} (%s) VALUES (%s)" % (
    COLUMNS, ", ".join("?" * len(EVERY_TYPE)))
INSERT_LITERALS = "INSERT INTO {t} (%s) VALUES (%s)" % (
    COLUMNS, ", ".join(c[4] for c in EVERY_TYPE))
EXPECTED = [c[5] for c in EVERY_TYPE[1:]]

FAMILIES = {"go": GoHost, "r": RHost, "js": JsHost}


@pytest.fixture(params=sorted(FAMILIES))
def host(request, corvanta_library):
    return FAMILIES[request.param](corvanta_library)


def rows_of(host, conn, sql, bound=None):
    handle = host.create_rows(conn, sql, bound)
    _, columns = host.metadata(handle)
    if isinstance(host, RHost):
        _, rows = host.fetch_rows(handle, -1)
    else:
        rows = host.fetch_all(handle)
    host.close_rows(handle)
    return columns, rows or []


def test_every_type_bound_and_as_literals_reads_back_alike(gateway, host,
                                                          session_params):
    conn = host.create_connection(session_params(gateway))
    table = "every_type_%s" % type(host).__name__.lower()
    rows_of(host, conn, CREATE.replace("{t}", table))
    rows_of(host, conn, INSERT_BOUND.replace("{t}", table),
            [[c[3] for c in EVERY_TYPE]])
    rows_of(host, conn, INSERT_LITERALS.replace("{t}", table))
    # a row of typed NULLs: each NULL has its type's size in the record
    rows_of(host, conn, INSERT_BOUND.replace("{t}", table),
            [[Int64(3)] + [None] * (len(EVERY_TYPE) - 1)])

    columns, rows = rows_of(host, conn, "SELECT %s FROM %s ORDER BY k"
                            % (COLUMNS, table))
    assert [(c.name, c.type_name, c.type_code) for c in columns] == \
        [(c[0], c[6], c[7]) for c in EVERY_TYPE]
    assert [r[0] for r in rows] == [1, 2, 3]
    bound, literal, nulls = (r[1:] for r in rows)
    for column, got_bound, got_literal, want in zip(
            EVERY_TYPE[1:], bound, literal, EXPECTED):
        assert (column[0], got_bound) == (column[0], want)
        assert (column[0], got_literal) == (column[0], want)
    assert nulls == [None] * (len(EVERY_TYPE) - 1)

    # without typed values the same texts come as plain text
    columns, rows = rows_of(host, conn, "{fn corvanta_values_off}SELECT %s "
                            "FROM %s WHERE k = 1" % (COLUMNS, table))
    plain = [getattr(v, "text", v) for v in EXPECTED]
    assert [c.type_code for c in columns] == \
        [c[7] if c[7] not in "muvwxy" else "s" for c in EVERY_TYPE]
    assert rows == [[1] + plain]

    # the comparisons run in the database on the stored values
    _, found = rows_of(host, conn, "SELECT k FROM %s WHERE d = DATE "
                       "'2024-01-02' AND id = INTERVAL '5' DAY AND "
                       "pd = PERIOD(DATE '2024-01-01', DATE '2024-12-31') "
                       "ORDER BY k" % table)
    assert found == [[1], [2]]
    host.close_connection(conn)


def test_literals_selected_on_their_own(gateway, go_host, session_params):
    conn = go_host.create_connection(session_params(gateway))
    # DATE onwards: the typed literals
    literals = EVERY_TYPE[[c[0] for c in EVERY_TYPE].index("d"):]
    columns, rows = rows_of(go_host, conn, "SELECT " + ", ".join(
        "%s AS %s" % (c[4], c[0]) for c in literals))
    assert [(c.name, c.type_name) for c in columns] == \
        [(c[0], c[6]) for c in literals]
    want = [c[5] for c in literals]
    # a literal has the digits and fraction digits it is written with
    for n, c in enumerate(literals):
        if c[6].startswith("INTERVAL"):
            text = c[4].split("'")[1]
            if c[4].startswith("INTERVAL -"):
                text = "-" + text
            want[n] = text if text.startswith("-") else " " + text
    assert rows == [want]
    go_host.close_connection(conn)


@pytest.mark.parametrize("declared", ["DATE ANSI", "DATE INTEGER"])
def test_character_dates(gateway, go_host, session_params, declared):
    """With the database's character date form a DATE column travels as
    YYYY-MM-DD text; it reaches the host as the same date either way."""
    gateway.settings.date_form = "A"
    conn = go_host.create_connection(session_params(gateway))
    rows_of(go_host, conn, "CREATE TABLE cd (k INTEGER, d DATE)")
    rows_of(go_host, conn, "{fn corvanta_parameter(1, %s)}INSERT INTO cd "
            "VALUES (1, ?)" % declared, [["1899-12-31"]])
    rows_of(go_host, conn, "INSERT INTO cd VALUES (2, DATE '1899-12-31')")
    columns, rows = rows_of(go_host, conn, "SELECT k, d, DATE '2024-02-29' "
                            "AS l FROM cd ORDER BY k")
    sent = [q for q in gateway.requests if q.text.endswith("(1, ?)")]
    assert [f.cooked for f in sent[0].fields] == \
        [748 if declared == "DATE ANSI" else 752]
    assert [(c.type_name, c.type_code) for c in columns[1:]] == \
        [("DATE", "u")] * 2
    assert rows == [[1, Date("1899-12-31"), Date("2024-02-29")],
                    [2, Date("1899-12-31"), Date("2024-02-29")]]
    go_host.close_connection(conn)
