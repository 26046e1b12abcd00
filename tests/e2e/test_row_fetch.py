"""Reading rows against the simulated gateway: records of every field
layout with NULLs, as plain and as typed values; multipart rows; responses
larger than the response limit, continued to their end; several result
sets; the fake result set; the column types; and Close, which sends one
cancel while the database still holds the response and none after."""

import struct

import pytest

PCLCANCEL = 7
PCLMULTIPARTRECORD = 144
PCLBIGRESP, PCLBIGKEEPRESP = 153, 154


@pytest.fixture(params=[False, True], ids=["legacy", "tls"])
def tls(request):
    return request.param


def continues(gw):
    return [m for m in gw.received("Continue")
            if m.parcels and m.parcels[0].flavor in (PCLBIGRESP,
                                                      PCLBIGKEEPRESP)]


def cancels(gw):
    return [m for m in gw.received("Continue")
            if m.parcels and m.parcels[0].flavor == PCLCANCEL]


def ok(step):
    assert step["code"] == 0, step
    return step


def fill(n):
    """Steps that make table big with n rows (a, 'row a')."""
    return ["run=CREATE TABLE big (a INTEGER, b VARCHAR(20))",
            "run=INSERT INTO big WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL "
            "SELECT i + 1 FROM r WHERE i < %d) SELECT i, 'row ' || i FROM r"
            % n]


MIXED = ("CREATE TABLE t (a INTEGER, b VARCHAR(20), c DECIMAL(10,2), "
         "d CHAR(5), e BIGINT, f SMALLINT, g FLOAT, h DATE)")
MIXED_ROWS = ["INSERT INTO t VALUES (1, 'one', 12.34, 'ab', 10000000000, -3, "
              "1.5, '2024-02-29')",
              "INSERT INTO t VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, "
              "NULL)"]
MIXED_SELECT = "SELECT a, b, c, d, e, f, g, h FROM t ORDER BY a"


def test_a_table_read_back_with_nulls(gateway, request_harness, tls):
    steps = request_harness(gateway, ["config", "run=" + MIXED] +
                         ["run=" + s for s in MIXED_ROWS] +
                         ["run=" + MIXED_SELECT, "fetch"], tls=tls)
    for s in steps[1:5]:
        ok(s)
    fetch = ok(steps[5])
    assert fetch["end"] == 1
    assert fetch["rows_read"] == [
        ["1", "one", "12.34", "ab   ", "10000000000", "-3", "1.5",
         "2024-02-29"],
        ["2"] + ["NULL"] * 7]


def test_typed_values_carry_type_scale_and_null_sizes(gateway,
                                                      request_harness):
    steps = request_harness(gateway, ["config", "run=" + MIXED] +
                         ["run=" + s for s in MIXED_ROWS] +
                         ["typed", "run=" + MIXED_SELECT, "fetch"])
    fetch = ok(steps[5])
    assert fetch["rows_read"] == [
        ["496/0/0:1", "448/0/0:one", "484/2/0:12.34", "452/0/0:ab   ",
         "600/0/0:10000000000", "500/0/0:-3", "480/0/0:1.5",
         "752/0/0:2024-02-29"],
        # a NULL without a length prefix has its field's size: DECIMAL(10,2)
        # 8 bytes with its scale, CHAR(5) 5, the integers their widths
        ["496/0/0:2", "448/0/0:NULL", "484/2/8:NULL", "452/0/5:NULL",
         "600/0/8:NULL", "500/0/2:NULL", "480/0/8:NULL", "752/0/4:NULL"]]


LAYOUTS = [("bl", "BLOB"), ("cl", "CLOB"), ("x", "XML"), ("j", "JSON"),
           ("vb", "VARBYTE(10)"), ("by", "BYTE(3)"), ("n", "NUMBER"),
           ("ts", "TIMESTAMP(6)"), ("iv", "INTERVAL DAY(2) TO SECOND(3)"),
           ("pd", "PERIOD(DATE)"), ("lv", "LONG VARCHAR"), ("bi", "BYTEINT")]
LAYOUT_ROW = (b"\x01\x02", "hello clob", "<a/>", '{"a":1}', b"\xab", b"\x01",
              "12.5", "2024-01-02 03:04:05.123456", "1 02:03:04.500",
              "('2024-01-01', '2024-12-31')", "long", -5)


def test_every_field_layout(gateway, request_harness):
    gateway.script.on(kind="Start", sql="SELECT layouts").reply_rows(
        LAYOUTS, [LAYOUT_ROW, (None,) * len(LAYOUTS)])
    # The typed query asks for statement information, which carries the
    # scale of every column.
    steps = request_harness(gateway, ["config", "run=SELECT layouts", "fetch",
                                   "typed", "sip", "run=SELECT layouts",
                                   "fetch"])
    plain, typed = ok(steps[2]), ok(steps[4])
    row, nulls = plain["rows_read"]
    assert row[:7] == ["x'0102'", "hello clob", "<a/>", '{"a":1}', "x'ab'",
                       "x'010000'", "12.5"]
    assert row[7] == "2024-01-02 03:04:05.123456"
    assert row[8] == "  1 02:03:04.500"
    assert row[10:] == ["long", "-5"]
    assert nulls == ["NULL"] * len(LAYOUTS)
    trow, tnulls = typed["rows_read"]
    assert [v.split(":")[0] for v in trow] == [
        "400/0/0", "416/0/0", "852/0/0", "880/0/0", "688/0/0", "692/0/0",
        "604/0/0", "764/0/0", "800/0/0", "832/0/0", "456/0/0", "756/0/0"]
    # NULLs: a NULL interval with seconds keeps the column's scale; fixed
    # fields give their size
    assert tnulls[8] == "800/3/16:NULL"
    assert tnulls[5] == "692/0/3:NULL"
    assert tnulls[0] == "400/0/0:NULL"


def test_multipart_rows_are_joined(gateway, request_harness, tls):
    gateway.settings.multipart_chunk = 16
    long_text = "".join("%03d," % i for i in range(60))  # 240 bytes
    steps = request_harness(gateway, [
        "config", "run=CREATE TABLE m (a INTEGER, b VARCHAR(300))",
        "run=INSERT INTO m VALUES (1, '%s')" % long_text,
        "run=INSERT INTO m VALUES (2, 'short')",
        "lob", "resplimit=100", "run=SELECT a, b FROM m ORDER BY a", "fetch"],
        tls=tls)
    fetch = ok(steps[5])
    assert fetch["rows_read"] == [["1", long_text], ["2", "short"]]
    # the rows came in multipart records, over several messages
    sent = [f for m in gateway.sent() for f in m.flavors]
    assert sent.count(PCLMULTIPARTRECORD) >= 10
    assert len(continues(gateway)) >= 3


def test_a_large_response_is_continued_to_its_end(gateway, request_harness,
                                                  tls):
    steps = request_harness(gateway, ["config"] + fill(300) + [
        "resplimit=1024", "run=SELECT a, b FROM big ORDER BY a", "fetch",
        "close"], tls=tls)
    query, fetch, close = ok(steps[3]), ok(steps[4]), ok(steps[5])
    assert fetch["rows"] == 300 and fetch["end"] == 1
    assert fetch["rows_read"] == [[str(i), "row %d" % i]
                                  for i in range(1, 301)]
    start = gateway.received("Start")[-1]
    more = continues(gateway)
    assert len(more) >= 5
    for m in more:
        assert m.header.request == start.header.request == query["req"]
        assert [p.flavor for p in m.parcels] == [PCLBIGRESP]
        assert m.parcels[0].body == struct.pack(">I", 1024)
    # the last reply ended the request, so the spool is freed: no cancel
    assert close["freed"] == 1
    assert cancels(gateway) == []


def test_close_cancels_a_held_response_once(gateway, request_harness, tls):
    steps = request_harness(gateway, ["config"] + fill(300) + [
        "resplimit=1024", "run=SELECT a, b FROM big ORDER BY a", "fetch=5",
        "close", "close", "run=SELECT COUNT(*) FROM big", "fetch"],
        tls=tls)
    query, fetch = ok(steps[3]), ok(steps[4])
    assert fetch["rows"] == 5 and fetch["end"] == 0
    ok(steps[5])
    ok(steps[6])
    cancel, = cancels(gateway)
    assert cancel.header.request == query["req"]
    assert [p.flavor for p in cancel.parcels] == [PCLCANCEL]
    assert cancel.parcels[0].body == b""
    # the session goes on
    assert ok(steps[8])["rows_read"] == [["300"]]


def test_close_cancels_the_held_response_of_request_zero(gateway,
                                                         request_harness):
    # No configuration exchange or logon first: the query is the session's
    # first request, number 0.
    steps = request_harness(gateway, [
        "resplimit=1024",
        "run=WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r "
        "WHERE i < 300) SELECT i, 'row ' || i FROM r",
        "fetch=5", "close", "close", "run=SELECT 7", "fetch"])
    query, fetch = ok(steps[0]), ok(steps[1])
    assert query["req"] == 0
    assert fetch["rows"] == 5 and fetch["end"] == 0
    ok(steps[2])
    ok(steps[3])
    cancel, = cancels(gateway)
    assert cancel.header.request == 0
    assert [p.flavor for p in cancel.parcels] == [PCLCANCEL]
    assert ok(steps[5])["rows_read"] == [["7"]]


def test_a_kept_response_is_cancelled_after_its_end(gateway, request_harness):
    steps = request_harness(gateway, ["config"] + fill(100) + [
        "lob", "lobselect=S", "resplimit=512",
        "run=SELECT a FROM big ORDER BY a", "fetch", "close", "close"])
    fetch, close = ok(steps[4]), ok(steps[5])
    assert fetch["rows"] == 100
    more = continues(gateway)
    assert more and all(m.parcels[0].flavor == PCLBIGKEEPRESP for m in more)
    assert close["freed"] == 1
    assert len(cancels(gateway)) == 1


def test_several_result_sets(gateway, request_harness, tls):
    steps = request_harness(gateway, ["config"] + fill(40) + [
        "resplimit=300",
        "run=SELECT a FROM big WHERE a <= 30 ORDER BY a; "
        "SELECT b, a FROM big WHERE a > 38 ORDER BY a; "
        "SELECT COUNT(*) FROM big",
        "fetch=2", "hasnext", "nextrs", "coltypes", "fetch", "hasnext",
        "nextrs", "fetch", "hasnext", "nextrs", "close"], tls=tls)
    first = ok(steps[4])
    assert first["rows_read"] == [["1"], ["2"]]
    assert steps[5]["value"] == 1
    assert ok(steps[6])["end"] == 0
    assert [c[0] for c in steps[7]["columns"]] == ["b", "a"]
    assert ok(steps[8])["rows_read"] == [["row 39", "39"], ["row 40", "40"]]
    assert steps[9]["value"] == 1
    ok(steps[10])
    assert ok(steps[11])["rows_read"] == [["40"]]
    assert steps[12]["value"] == 0
    assert ok(steps[13])["end"] == 1
    assert ok(steps[14])["freed"] == 1
    assert cancels(gateway) == []


def test_the_fake_result_set_comes_first(gateway, request_harness):
    steps = request_harness(gateway, ["config", "fake", "sip",
                                   "run=SELECT 7 AS n", "coltypes", "fetch",
                                   "hasnext", "nextrs", "coltypes", "fetch",
                                   "hasnext"])
    query = ok(steps[1])
    assert query["fake"] == 1
    assert steps[2]["columns"] == [
        ["NativeSQL", "VARCHAR", "2147483647", "1", "0", "0", "0", "0",
         "string"],
        ["RequestNumber", "INTEGER", "0", "0", "0", "0", "0", "0", "int32"],
        ["StatementNumber", "INTEGER", "0", "0", "0", "0", "0", "0",
         "int32"],
        ["ActivityType", "SMALLINT", "0", "0", "0", "0", "0", "0", "int16"],
        ["ActivityCount", "BIGINT", "0", "0", "0", "0", "0", "0", "int64"],
        ["WarningCode", "INTEGER", "0", "0", "0", "0", "0", "0", "int32"],
        ["WarningMessage", "VARCHAR", "2147483647", "1", "0", "0", "0", "0",
         "string"],
        ["ColumnMetadata", "VARCHAR", "2147483647", "1", "0", "0", "0", "0",
         "string"],
        ["ParameterMetadata", "VARCHAR", "2147483647", "1", "0", "0", "0",
         "0", "string"]]
    fake, = ok(steps[3])["rows_read"]
    assert fake[:7] == ["SELECT 7 AS n", str(query["req"]), "1", "1", "1",
                        "0", ""]
    assert fake[7].startswith('[{"RawDataType":')
    assert '"AsClauseName":"n"' in fake[7], fake[7]
    assert fake[8] == "null"
    assert steps[4]["value"] == 1
    ok(steps[5])
    assert [c[0] for c in steps[6]["columns"]] == ["n"]
    assert ok(steps[7])["rows_read"] == [["7"]]
    assert steps[8]["value"] == 0


def test_column_types(gateway, request_harness):
    steps = request_harness(gateway, [
        "config",
        "run=CREATE TABLE ct (d DECIMAL(10,2), v VARCHAR(20), c CHAR(5), "
        "i INTEGER, ts TIMESTAMP(6), n NUMBER(12,3))",
        "sip", "run=SELECT d, v, c, i, ts, n FROM ct", "coltypes",
        "sip", "typed", "run=SELECT d, v, c, i, ts, n FROM ct", "coltypes"])
    cols = steps[3]["columns"]
    assert cols == [
        ["d", "DECIMAL", "8", "0", "1", "10", "2", "1", "string"],
        ["v", "VARCHAR", "20", "1", "1", "0", "0", "0", "string"],
        ["c", "CHAR", "5", "0", "1", "0", "0", "0", "string"],
        ["i", "INTEGER", "4", "0", "1", "0", "0", "0", "int32"],
        ["ts", "TIMESTAMP", "26", "0", "1", "26", "6", "1", "string"],
        ["n", "NUMBER", "18", "1", "1", "12", "3", "1", "string"]], cols
    assert [c[8] for c in steps[5]["columns"]] == ["CorvantaValue"] * 6
