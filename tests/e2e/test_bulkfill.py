"""Bulkfill loads through the generic SQL layer (the SQL harness, logged on
through the stand-in bridge) against the simulated gateway: an INSERT with
bound rows under {fn corvanta_require_bulkfill} or
{fn corvanta_try_bulkfill} goes over the job's own control, auxiliary and
load sessions; the rows read back as bound; refused and duplicate rows come
back through get-errors; a try-mode refusal runs as an ordinary INSERT with
a warning, a require-mode one fails; commit, rollback and the close of the
connection end or roll the load back; a load session that the peer drops
fails the request and rolls the job back."""

import re

import pytest

REQ = "{fn corvanta_require_bulkfill}"
TRY = "{fn corvanta_try_bulkfill}"
OFF = "exec={fn corvanta_nativesql}{fn corvanta_autocommit_off}"
COMMIT = "exec={fn corvanta_commit}"


def ok(step):
    assert step["code"] == 0, step.get("text")


def load_sessions(gw):
    return [c for c in gw.connections
            if (c.partition or "").strip().lower() == "bulkfill"]


def rows_of(gw, sql):
    return gw.query(sql)


@pytest.mark.parametrize("sessions", [1, 2, 4])
def test_a_batch_loads_over_the_chosen_sessions(gateway, sql_harness,
                                                 sessions):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))",
        "pairs=10",
        "exec=" + REQ + "{fn corvanta_sessions(%d)}"
        "INSERT INTO t VALUES (?, ?)" % sessions])
    for s in out.steps:
        ok(s)
    assert out.steps[1]["count"] == 10
    assert rows_of(gateway, "SELECT k, v FROM t ORDER BY k") == \
        [(i, "row %d" % i) for i in range(1, 11)]
    assert len(load_sessions(gateway)) == sessions
    fin = gateway.bulk.finished
    assert fin, "no load finished"


def test_single_rows_and_every_bindable_type_read_back(gateway, sql_harness):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE v (i INTEGER, b BIGINT, f FLOAT, s VARCHAR(40), "
        "x VARBYTE(10))",
        "values=i:1,b:9000000000,f:2.5,s:one,x:c0ffee",
        "exec=" + REQ + "INSERT INTO v VALUES (?, ?, ?, ?, ?)",
        "batch=i:2,b:-7,f:-0.125,s:two,x:00|i:3,n,n,n,n|i:4,b:4,f:4,s:four,"
        "x:ff",
        "exec=" + REQ + "INSERT INTO v VALUES (?, ?, ?, ?, ?)",
        "query=SELECT i, b, f, s, x FROM v ORDER BY i", "fetch"])
    for s in out.steps:
        ok(s)
    assert [s["count"] for s in out.steps[:3]] == [0, 1, 3]
    assert out.steps[4]["rows_read"] == [
        ["1", "9000000000", "2.5", "one", "x'c0ffee'"],
        ["2", "-7", "-0.125", "two", "x'00'"],
        ["3", "NULL", "NULL", "NULL", "NULL"],
        ["4", "4", "4", "four", "x'ff'"]]
    assert out.registered == 0


def answer(sql):
    """The one-row answer of a get-errors or get-warnings request."""
    return ["query={fn corvanta_nativesql}" + sql, "fetch"]


def test_refused_and_duplicate_rows_come_back_with_their_row_numbers(
        gateway, sql_harness):
    ins = "INSERT INTO u VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE u (k INTEGER NOT NULL UNIQUE, v VARCHAR(5))",
        OFF,
        # Row 2 has a NULL key (error table 1), row 5 repeats row 1's key
        # (error table 2). Rows 1 and 5 go to the same load session, whose
        # rows arrive in order: of two duplicates sent by two sessions
        # working side by side, either may arrive first.
        "batch=i:1,s:a|n,s:b|i:2,s:c|i:3,s:e|i:1,s:d",
        "exec=" + REQ + "{fn corvanta_sessions(2)}" + ins]
        + answer("{fn corvanta_get_errors}" + ins)
        + [COMMIT]
        + answer("{fn corvanta_get_errors}" + ins)
        + answer("{fn corvanta_get_warnings}" + ins))
    for s in out.steps:
        ok(s)
    load = out.steps[2]
    assert load["count"] == 4              # accepted: five sent, one refused
    errors1 = out.steps[4]["rows_read"][0][0]
    assert "[Error 3604]" in errors1 and \
        "Bulkfill failed to insert 1 of 5 batched rows. Batched row 2 " \
        "failed to insert because of Corvanta Database error 3604 in " \
        '"cvtdb"."u"."k"' in errors1, errors1
    errors2 = out.steps[7]["rows_read"][0][0]
    assert "[Error 519] A row count of 1 was found in Bulkfill table " \
        '"cvtdb"."u_ERR_2". A row count of 0 was expected. Row 1 has Unique ' \
        "Primary Index violation for data: " in errors2, errors2
    warnings = out.steps[9]["rows_read"][0][0]
    assert "[Warning 518] Found 1 duplicate or faulty row(s) while ending " \
        'Bulkfill of database table "cvtdb"."u": expected a row count of 4, ' \
        "got a row count of 3" in warnings, warnings
    assert gateway.query("SELECT k, v FROM u ORDER BY k") == \
        [(1, "a"), (2, "c"), (3, "e")]
    # The error tables are gone.
    names = [r[0] for r in gateway.query(
        "SELECT name FROM sqlite_master WHERE type='table'")]
    assert not [n for n in names if n.lower().startswith("u_err")], names


@pytest.mark.parametrize("case", [
    # (what, setup steps, config, request, bound-values step, try warning,
    #  require error)
    ("no statement information",
     [], {"SIPResponseSupport": 0}, "INSERT INTO t VALUES (?, ?)",
     "values=i:1,s:a", 520, 504),
    ("not an INSERT",
     ["exec=INSERT INTO t VALUES (1, 'a')"], {},
     "UPDATE t SET v = ? WHERE k = ?", "values=s:b,i:1", 521, 505),
    ("two statements",
     [], {}, "INSERT INTO t VALUES (?, ?);INSERT INTO t VALUES (?, ?)",
     "values=i:1,s:a,i:2,s:b", 522, 506),
    ("no parameter markers",
     [], {}, "INSERT INTO t VALUES (1, 'a')", None, 523, 507),
    ("a constant beside the markers",
     [], {}, "INSERT INTO t VALUES (?, 'a')", "values=i:1", 524, 508),
    ("a BLOB column",
     ["exec=CREATE TABLE bl (k INTEGER, x BLOB)"], {},
     "INSERT INTO bl VALUES (?, ?)", "values=i:1,x:00", 526, 510),
    ("a row of more than 64000 bytes",
     ["exec=CREATE TABLE w (a VARCHAR(32000), b VARCHAR(32000), "
      "c VARCHAR(100))"], {"MaxUsingDataSizeInBytes": 64230},
     "INSERT INTO w VALUES (?, ?, ?)", "values=s:a,s:b,s:c", 525, 509),
    ("a bound type the column cannot take",
     [], {}, "INSERT INTO t VALUES (?, ?)", "values=i:1,i:2", 527, 516),
], ids=lambda c: c[0])
@pytest.mark.parametrize("mode", ["try", "require"])
def test_refusals(gateway, sql_harness, case, mode):
    what, setup, cfg, sql, values, warning, error = case
    if cfg:
        gateway.config.set(**cfg)
    steps = ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))"] + setup
    if values:
        steps.append(values)
    steps.append("exec=" + (TRY if mode == "try" else REQ) + sql)
    steps += answer("{fn corvanta_get_warnings}" + sql)
    out = sql_harness(gateway, steps)
    run = out.steps[len(setup) + 1]
    if mode == "require":
        assert run["code"] == error, run.get("text")
        # The bound types are only known at the first execution, after the
        # sessions logged on.
        assert bool(load_sessions(gateway)) == (error == 516)
        return
    ok(run)
    assert run["count"] >= 1                     # ran as an ordinary INSERT
    warnings = out.steps[-1]["rows_read"][0][0]
    if warning == 527:
        # The job that could not cast the bound types is not kept: the
        # warning was the request's own.
        assert load_sessions(gateway)
    else:
        assert "[Warning %d]" % warning in warnings, warnings
        assert not load_sessions(gateway)


def test_a_batch_whose_types_the_load_cannot_take_runs_as_a_batch_insert(
        gateway, sql_harness):
    sql = "INSERT INTO t VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))",
        "batch=i:1,i:10|i:2,n|i:3,i:30",
        "exec=" + TRY + sql] + answer("{fn corvanta_get_warnings}" + sql))
    ok(out.steps[1])
    assert out.steps[1]["count"] == 3
    assert [k for (k,) in gateway.query("SELECT k FROM t ORDER BY k")] == \
        [1, 2, 3]


def no_load_left(gw):
    return not gw.bulk.loads


@pytest.mark.parametrize("end", ["ROLLBACK", "ABORT", "commit", "close"])
def test_the_end_of_a_load(gateway, sql_harness, end):
    steps = ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF,
             "pairs=6", "exec=" + REQ + "INSERT INTO t VALUES (?, ?)",
             "pairs=3", "exec=" + REQ + "INSERT INTO t VALUES (?, ?)"]
    if end in ("ROLLBACK", "ABORT"):
        steps.append("exec=" + end)
    elif end == "commit":
        steps.append(COMMIT)
    out = sql_harness(gateway, steps)
    for s in out.steps:
        ok(s)
    assert [s["count"] for s in out.steps[2:4]] == [6, 3]
    assert no_load_left(gateway)
    rows = gateway.query("SELECT k FROM t ORDER BY k")
    if end == "commit":
        assert rows == [(1,), (1,), (2,), (2,), (3,), (3,), (4,), (5,), (6,)]
        assert gateway.bulk.finished[-1].loaded == 9
    else:
        # A rollback (and the close of the connection, which rolls back)
        # ends the load and empties the table.
        assert rows == []
    names = [r[0] for r in gateway.query(
        "SELECT name FROM sqlite_master WHERE type='table'")]
    assert not [n for n in names if "_ERR_" in n.upper()], names


def test_a_load_session_closed_by_the_peer(gateway, sql_harness):
    def on_load_session(conn, header, text):
        return (conn.partition or "").strip().lower() == "bulkfill"
    gateway.script.on(kind="Start", when=on_load_session, times=1).close()
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF,
        "pairs=8", "exec=" + REQ + "{fn corvanta_sessions(4)}"
        "INSERT INTO t VALUES (?, ?)"], timeout=60)
    failed = out.steps[2]
    assert failed["code"] != 0, failed
    # The job was rolled back at once: the load is over, the table empty,
    # and the rows of the sessions still alive did not stay.
    assert no_load_left(gateway)
    assert gateway.query("SELECT COUNT(*) FROM t") == [(0,)]
    assert out.registered == 0
    # The same request on a new connection loads as usual.
    out = sql_harness(gateway, [
        "pairs=8", "exec=" + REQ + "{fn corvanta_sessions(4)}"
        "INSERT INTO t VALUES (?, ?)"], timeout=60)
    ok(out.steps[0])
    assert gateway.query("SELECT COUNT(*) FROM t") == [(8,)]


def test_another_clients_load_is_left_alone(gateway, sql_harness, tmp_path):
    import threading
    import time
    sql_harness(gateway, ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))"])
    first = {}
    # The first client holds its load open until the second one is done,
    # whatever the scheduling.
    release = tmp_path / "release"

    def loader():
        first["out"] = sql_harness(gateway, [
            OFF, "pairs=5", "exec=" + REQ + "INSERT INTO t VALUES (?, ?)",
            "waitfile=" + str(release), COMMIT], timeout=120)
    t = threading.Thread(target=loader)
    t.start()
    try:
        deadline = time.time() + 60
        while not gateway.bulk.loads and time.time() < deadline:
            time.sleep(0.05)
        assert gateway.bulk.loads, "the first client's load did not begin"
        out = sql_harness(gateway, [
            "pairs=2", "exec=" + REQ + "INSERT INTO t VALUES (?, ?)"],
            timeout=60)
    finally:
        release.touch()
        t.join()
    refused = out.steps[0]
    # Refused either where the request first names the table (2652) or
    # where the job would end the other client's load.
    assert refused["code"] == 2652 or \
        "a load of another session holds it" in refused["text"], \
        refused["text"]
    for s in first["out"].steps:
        ok(s)
    assert gateway.query("SELECT COUNT(*) FROM t") == [(5,)]


def test_a_failure_after_end_loading_keeps_the_committed_rows(gateway,
                                                               sql_harness):
    # The first DROP TABLE after the load has ended fails.
    gateway.script.on(kind="Start", sql=re.compile(r"^DROP TABLE .*_ERR_1"),
                      when=lambda c, h, t: bool(gateway.bulk.finished),
                      times=1).reply_error(3598, "Concurrent change conflict")
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=4",
        "exec=" + REQ + "INSERT INTO t VALUES (?, ?)", COMMIT])
    ok(out.steps[2])
    end = out.steps[3]
    assert end["code"] == 3598 or end["code"] != 0, end
    assert "ended with a row count of 4 committed" in end["text"], end["text"]
    assert gateway.query("SELECT COUNT(*) FROM t") == [(4,)]
    assert no_load_left(gateway)


@pytest.mark.parametrize("fault", ["close", "withhold"])
def test_a_failed_logoff_after_end_loading_keeps_the_committed_rows(
        gateway, sql_harness, fault):
    # END LOADING has answered; then the first Logoff of a job session is
    # met by a dropped connection or by no answer at all. The end's error
    # is made once the job's sessions are gone: the ASan harness ends with
    # a report, not a result line, should it read a freed session.
    rule = gateway.script.on(kind="Logoff",
                             when=lambda c, h, t: bool(gateway.bulk.finished),
                             times=1)
    getattr(rule, fault)()
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=4",
        "exec=" + REQ + "INSERT INTO t VALUES (?, ?)", COMMIT])
    ok(out.steps[2])
    end = out.steps[3]
    assert end["code"] != 0, end
    assert "ended with a row count of 4 committed, but a later step of " \
        "its end failed" in end["text"], end["text"]
    assert gateway.query("SELECT COUNT(*) FROM t") == [(4,)]
    assert no_load_left(gateway)


def test_a_begin_loading_the_database_refuses_ends_no_load_and_keeps_the_rows(
        gateway, sql_harness):
    # The database answers BEGIN LOADING with a failure: no load began, so
    # nothing of a load is ended, and the rows already in the table stay.
    gateway.script.on(kind="Start", sql=re.compile("^BEGIN LOADING"),
                      times=1).reply_error(3598, "Concurrent change conflict")
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))",
        "exec=INSERT INTO t VALUES (7, 'kept')", OFF, "pairs=4",
        "exec=" + REQ + "INSERT INTO t VALUES (?, ?)"])
    refused = out.steps[3]
    assert refused["code"] == 3598, refused
    assert "END LOADING" not in refused["text"], refused["text"]
    assert gateway.query("SELECT k, v FROM t") == [(7, "kept")]
    assert no_load_left(gateway)
    texts = [r.text for r in gateway.requests if r.text]
    assert not [t for t in texts if "END LOADING" in t or "DELETE" in t], \
        texts


def test_the_largest_row_and_a_row_too_large_for_a_message(gateway,
                                                           sql_harness):
    big = "ab" * 31000
    out = sql_harness(gateway, [
        "exec=CREATE TABLE r (a INTEGER, b VARCHAR(32000), c VARBYTE(31000))",
        "batch=i:1,lob:32000,x:%s|i:2,n,n" % big,
        "exec=" + REQ + "INSERT INTO r VALUES (?, ?, ?)",
        "query=SELECT a, CHARACTERS(b), BYTES(c) FROM r ORDER BY a", "fetch"])
    for s in out.steps:
        ok(s)
    assert out.steps[1]["count"] == 2
    assert out.steps[3]["rows_read"] == [["1", "32000", "31000"],
                                         ["2", "NULL", "NULL"]]
    # With a message limit below the row's size the row is an error, and
    # is not counted as sent: the load goes on with the next execution and
    # ends with the rows that were sent.
    ins = "exec=" + REQ + "INSERT INTO r VALUES (?, ?, ?)"
    out = sql_harness(gateway, [
        OFF, "batch=i:3,lob:32000,n", ins, "batch=i:4,s:x,n", ins, COMMIT]
        + answer("{fn corvanta_get_warnings}INSERT INTO r VALUES (?, ?, ?)"),
        max_message_body=20000)
    assert out.steps[1]["code"] != 0
    assert "more than the" in out.steps[1]["text"], out.steps[1]["text"]
    ok(out.steps[2])
    assert out.steps[2]["count"] == 1
    ok(out.steps[3])
    assert out.steps[5]["rows_read"] == [[""]]        # no warning 518
    assert gateway.query("SELECT a FROM r ORDER BY a") == [(1,), (2,), (4,)]


def test_rows_that_take_several_messages_arrive_once_with_their_row_numbers(
        gateway, sql_harness):
    # 600 rows over two sessions with a message limit of about 70 rows: each
    # session's request takes part of the rows lent to it, pass after pass.
    # Row 501 has a NULL key: its row number must still be its own.
    rows = ["i:%d,s:r%d" % (k, k) if k != 501 else "n,s:r501"
            for k in range(1, 601)]
    ins = "INSERT INTO p VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE p (k INTEGER NOT NULL, v VARCHAR(20))",
        OFF,
        "batch=" + "|".join(rows),
        "exec=" + REQ + "{fn corvanta_sessions(2)}" + ins]
        + answer("{fn corvanta_get_errors}" + ins)
        + [COMMIT], max_message_body=2000)
    for s in out.steps:
        ok(s)
    assert out.steps[2]["count"] == 599
    errors1 = out.steps[4]["rows_read"][0][0]
    assert "Bulkfill failed to insert 1 of 600 batched rows. Batched row " \
        "501 failed to insert because of Corvanta Database error" in errors1, \
        errors1
    assert gateway.query("SELECT k, v FROM p ORDER BY k") == \
        [(k, "r%d" % k) for k in range(1, 601) if k != 501]


@pytest.mark.parametrize("bad, named", [
    # Row 400 is dealt to the last of four sessions.
    ({400: "f:1.5,s:r400"}, "Batch row 400 bound parameter 1 type FLOAT (480)"),
    # Of bad rows dealt to different sessions, the first in the batch.
    ({398: "f:1.5,s:r398", 203: "i:203,x:01", 399: "i:399"},
     "Batch row 203 bound parameter 2 type VARBYTE (688)"),
])
def test_a_bad_row_is_named_by_its_row_in_the_batch_and_nothing_loads(
        gateway, sql_harness, bad, named):
    rows = [bad.get(k, "i:%d,s:r%d" % (k, k)) for k in range(1, 401)]
    out = sql_harness(gateway, [
        "exec=CREATE TABLE q (k INTEGER, v VARCHAR(20))",
        "batch=" + "|".join(rows),
        "exec=" + REQ + "{fn corvanta_sessions(4)}"
        "INSERT INTO q VALUES (?, ?)"])
    ok(out.steps[0])
    step = out.steps[1]
    assert step["code"] == 502, step.get("text")
    assert named + " differs from batch row 1 type" in step["text"], \
        step["text"]
    assert gateway.query("SELECT COUNT(*) FROM q") == [(0,)]


def test_a_second_execution_deals_on_from_the_next_session(gateway,
                                                          sql_harness):
    # 7 rows over 3 sessions, then 5 more: the second execution starts its
    # dealing at the second session, which gets rows 8 and 11. Row 11 (the
    # fourth of the second batch) has a NULL key and is refused, named by
    # its row in its batch.
    ins = "INSERT INTO p VALUES (?, ?)"
    first = "|".join("i:%d,s:r%d" % (k, k) for k in range(1, 8))
    second = "|".join("i:%d,s:r%d" % (k, k) if k != 11 else "n,s:r11"
                      for k in range(8, 13))
    out = sql_harness(gateway, [
        "exec=CREATE TABLE p (k INTEGER NOT NULL, v VARCHAR(20))",
        OFF,
        "batch=" + first,
        "exec=" + REQ + "{fn corvanta_sessions(3)}" + ins,
        "batch=" + second,
        "exec=" + REQ + "{fn corvanta_sessions(3)}" + ins]
        + answer("{fn corvanta_get_errors}" + ins) + [COMMIT])
    for s in out.steps:
        ok(s)
    assert [out.steps[2]["count"], out.steps[3]["count"]] == [7, 4]
    errors1 = out.steps[5]["rows_read"][0][0]
    assert "failed to insert 1 of 5 batched rows. Batched row 4 failed" \
        in errors1, errors1
    assert gateway.query("SELECT k, v FROM p ORDER BY k") == \
        [(k, "r%d" % k) for k in range(1, 13) if k != 11]


def test_a_csv_file_through_the_load_sessions(gateway, sql_harness, tmp_path):
    path = tmp_path / "in.csv"
    lines = ["k,d,m,v"] + ["%d,2024-01-%02d,%d.%02d,v%d" % (i, i % 28 + 1, i, i % 100, i)
                           for i in range(1, 3001)]
    path.write_text("\n".join(lines) + "\n")
    empty = tmp_path / "empty.csv"
    empty.write_text("k,d,m,v\n")
    ins = "INSERT INTO c VALUES (?, ?, ?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE c (k INTEGER, d DATE, m DECIMAL(12,2), "
        "v VARCHAR(10))",
        "exec=" + REQ + "{fn corvanta_sessions(3)}{fn corvanta_read_csv(%s)}"
        % path + ins,
        "exec=" + REQ + "{fn corvanta_read_csv(%s)}" % empty + ins],
        max_message_body=20000)
    ok(out.steps[0])
    ok(out.steps[1])
    assert out.steps[1]["count"] == 3000
    # The importer reads a file of a header alone as a read error.
    assert out.steps[2]["code"] == 543
    assert "contains no records" in out.steps[2]["text"]
    got = gateway.query("SELECT k, d, m, v FROM c ORDER BY k")
    assert len(got) == 3000
    assert got[0][0] == 1 and got[0][3] == "v1"
    assert got[-1][0] == 3000 and got[-1][3] == "v3000"
    # Several data messages per session: the file came in segments.
    loads = [c for c in gateway.connections
             if (c.partition or "").strip().lower() == "bulkfill"]
    assert len(loads) >= 3
    assert gateway.bulk.finished[0].loaded == 3000


@pytest.mark.parametrize("mode", ["try", "require"])
def test_a_csv_file_for_a_table_the_load_cannot_take(gateway, sql_harness,
                                                      tmp_path, mode):
    path = tmp_path / "in.csv"
    path.write_text("k,x\n1,00\n")
    ins = "INSERT INTO b VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE b (k INTEGER, x CLOB)",
        "exec=" + (TRY if mode == "try" else REQ)
        + "{fn corvanta_read_csv(%s)}" % path + ins])
    if mode == "require":
        assert out.steps[1]["code"] == 510
    else:
        ok(out.steps[1])
        assert gateway.query("SELECT k, x FROM b") == [(1, "00")]
    assert not load_sessions(gateway)


TEXT_COLUMNS = ("a SMALLINT, b BYTEINT, c DECIMAL(10,2), d NUMBER, e DATE, "
                "f TIME(0), g TIMESTAMP(6), h CHAR(3), i INTERVAL DAY(2), "
                "k BIGINT, l FLOAT")
TEXT_ROWS = ("s:-300,s:7,s:-12345.5,s:123.45,s:2024-02-29,s:12:34:56,"
             "s:2024-01-02 03:04:05.123456,s:ab,s: 12,"
             "s:9007199254740993,s:-0.0025"
             "|n,n,n,n,n,n,n,n,n,n,n")


def test_values_bound_as_text_read_back_as_an_ordinary_insert_writes_them(
        gateway, sql_harness):
    """Every column type the load casts from text: the loaded rows are the
    rows an ordinary INSERT of the same values makes."""
    marks = ", ".join("?" * 11)
    out = sql_harness(gateway, [
        "exec=CREATE TABLE plain (%s)" % TEXT_COLUMNS,
        "exec=CREATE TABLE loaded (%s)" % TEXT_COLUMNS,
        "batch=" + TEXT_ROWS,
        "exec=INSERT INTO plain VALUES (%s)" % marks,
        "batch=" + TEXT_ROWS,
        "exec=" + REQ + "INSERT INTO loaded VALUES (%s)" % marks])
    for s in out.steps:
        ok(s)
    assert out.steps[3]["count"] == 2
    plain = gateway.query("SELECT * FROM plain ORDER BY a")
    loaded = gateway.query("SELECT * FROM loaded ORDER BY a")
    assert loaded == plain
    assert plain[1][0] == -300 or plain[0][0] == -300


def test_a_table_held_by_a_load_of_another_session_is_not_taken_over(
        gateway, sql_harness):
    # The database says the table is held by a load when the job looks
    # before beginning its own: that load is not this session's, so the
    # job neither ends it nor empties the table.
    gateway.script.on(kind="Start",
                      sql=re.compile(r"^SELECT 1 FROM .* WHERE 1=2$")
                      ).reply_error(2652, "Operation not allowed: t is being "
                                    "Loaded.")
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))",
        "exec=INSERT INTO t VALUES (0, 'before')",
        "pairs=2", "exec=" + REQ + "INSERT INTO t VALUES (?, ?)"])
    refused = out.steps[2]
    assert refused["code"] == 2652
    assert "Cannot Bulkfill database table \"cvtdb\".\"t\": a load of " \
        "another session holds it" in refused["text"], refused["text"]
    texts = [r.text for r in gateway.requests if r.text]
    assert not [t for t in texts if t.startswith(("BEGIN LOADING", "DELETE",
                                                  "END LOADING"))], texts
    assert gateway.query("SELECT k, v FROM t") == [(0, "before")]


def test_error_table_1_that_never_shows_the_refused_rows(gateway,
                                                          sql_harness):
    gateway.script.on(kind="Start", sql=re.compile(
        r"COUNT\(\*\) AS BIGINT\) FROM .*_ERR_1")).reply_rows(
        [("c", "BIGINT")], [(0,)])
    ins = "INSERT INTO u VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE u (k INTEGER NOT NULL, v VARCHAR(5))",
        "batch=i:1,s:a|n,s:b",
        "exec=" + REQ + "{fn corvanta_error_query_count(3)}"
        "{fn corvanta_error_query_interval(20)}" + ins])
    failed = out.steps[1]
    assert failed["code"] == 517, failed.get("text")
    assert "Expected row count 1 but obtained row count 0 from Bulkfill " \
        'error table "cvtdb"."u_ERR_1"' in failed["text"]
    counts = [r for r in gateway.requests
              if r.text and "COUNT(*) AS BIGINT) FROM" in r.text
              and "_ERR_1" in r.text]
    assert len(counts) == 3


def test_a_drop_that_meets_a_lock_time_out_is_tried_again(gateway,
                                                           sql_harness):
    gateway.script.on(kind="Start", sql=re.compile(r"^DROP TABLE .*_ERR_1"),
                      times=1).reply_error(2631, "Transaction ABORTed due to "
                                           "deadlock.")
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", "pairs=2",
        "exec=" + REQ + "INSERT INTO t VALUES (?, ?)"])
    ok(out.steps[1])
    assert out.steps[1]["ms"] >= 4500
    drops = [r for r in gateway.requests
             if r.text and r.text.startswith("DROP TABLE")]
    assert len(drops) >= 3


def test_a_refused_single_row(gateway, sql_harness):
    ins = "INSERT INTO u VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE u (k INTEGER NOT NULL, v VARCHAR(5))", OFF,
        "values=n,s:a", "exec=" + REQ + ins]
        + answer("{fn corvanta_get_errors}" + ins) + [COMMIT])
    for s in out.steps:
        ok(s)
    assert out.steps[2]["count"] == 0
    errors = out.steps[4]["rows_read"][0][0]
    assert "[Error 3604] Bulkfill failed to insert row because of Corvanta " \
        'Database error 3604 in "cvtdb"."u"."k"' in errors, errors
    assert gateway.query("SELECT COUNT(*) FROM u") == [(0,)]


def test_an_end_count_above_the_rows_sent_is_told_as_it_is(gateway,
                                                           sql_harness):
    from corvanta_gateway import parcels as P
    from corvanta_gateway import vocab
    # END LOADING answers with more rows than were sent: the difference is
    # negative, never wrapped round.
    gateway.script.on(kind="Start", sql="END LOADING", times=1).reply(
        [P.success(1, 12, vocab.ACT_NULL), P.end_statement(1),
         P.end_request()])
    ins = "INSERT INTO t VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=10",
        "exec=" + REQ + ins, COMMIT]
        + answer("{fn corvanta_get_warnings}" + ins))
    warnings = out.steps[-1]["rows_read"][0][0]
    assert "[Warning 518] Found -2 duplicate or faulty row(s) while ending " \
        'Bulkfill of database table "cvtdb"."t": expected a row count of ' \
        "10, got a row count of 12" in warnings, warnings


@pytest.mark.parametrize("amps,requested,workload,sessions,warning", [
    # The AMP count bounds the count requested.
    (3, 5, None, 3, "[Warning 511] Requested SESSIONS=5 was overridden by "
     "the Corvanta Database AMP limit as a session count of 3 for statement "
     'BEGIN LOADING "cvtdb"."t"'),
    # A server that reports no AMP gets one session, and the warning names
    # the one opened.
    (0, 3, None, 1, "[Warning 511] Requested SESSIONS=3 was overridden by "
     "the Corvanta Database AMP limit as a session count of 1 for statement "
     'BEGIN LOADING "cvtdb"."t"'),
    # The workload check's one session, where several were expected: the
    # batch read for several while they logged on is read again for one.
    (8, 4, 1, 1, "[Warning 569] Requested SESSIONS=4 was overridden by the "
     "Corvanta Database as a session count of 1 for statement BEGIN "
     'LOADING "cvtdb"."t"'),
])
def test_a_session_count_below_the_one_requested_is_warned_of(
        gateway, sql_harness, amps, requested, workload, sessions, warning):
    """Fewer load sessions than requested: every row still loads, over the
    sessions the AMPs or the workload check allow, with the warning that
    says why."""
    gateway.config.amp_numbers = list(range(amps))
    if workload is not None:
        gateway.config.set(CheckWorkloadSupport=1, QXWMFailFastSupport=1)
        gateway.script.on(kind="Start", sql="HELP SESSION").reply_rows(
            [("c1", "VARCHAR(10)")], [])
        gateway.script.on(kind="Start", sql=re.compile(r"^CHECK WORKLOAD FOR ")
                          ).reply_rows([], [])
        gateway.script.on(kind="Start", sql="CHECK WORKLOAD END").reply_rows(
            [("Flag", "VARCHAR(1)"), ("Sessions", "INTEGER")],
            [("Y", workload)])
    ins = "INSERT INTO t VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "hostpairs=7",
        "exec=" + REQ + "{fn corvanta_sessions(%d)}" % requested + ins]
        + answer("{fn corvanta_get_warnings}" + ins) + [COMMIT])
    for s in out.steps:
        ok(s)
    assert len(load_sessions(gateway)) == sessions
    assert warning in out.steps[4]["rows_read"][0][0]
    assert gateway.query("SELECT COUNT(*), COUNT(DISTINCT k), MIN(k), MAX(k) "
                         "FROM t") == [(7, 7, 1, 7)]


def test_workload_checks_set_the_session_count(gateway, sql_harness):
    """The database's workload checks: the session's query band is copied
    onto the control session as a quoted literal (a quote inside it cannot
    end the literal), and the database's maximum of 2 sessions overrides
    the 6 requested, with warning 569."""
    gateway.config.set(CheckWorkloadSupport=1, QXWMFailFastSupport=1)
    band = "=S> job=x';DROP TABLE t;--"
    help_columns = [("c%d" % i, "VARCHAR(100)") for i in range(1, 126)]
    help_row = tuple(band if i == 44 else ("S" if i == 125 else "")
                     for i in range(1, 126))
    gateway.script.on(kind="Start", sql="HELP SESSION").reply_rows(
        help_columns, [help_row])
    gateway.script.on(kind="Start", sql=re.compile(r"^CHECK WORKLOAD FOR ")
                      ).reply_rows([], [])
    gateway.script.on(kind="Start", sql=re.compile(r"^SET SESSION CHARACTER")
                      ).reply_rows([], [])
    gateway.script.on(kind="Start", sql="CHECK WORKLOAD END").reply_rows(
        [("Flag", "VARCHAR(1)"), ("Sessions", "INTEGER")], [("Y", 2)])
    ins = "INSERT INTO t VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=5",
        "exec=" + REQ + "{fn corvanta_sessions(6)}" + ins]
        + answer("{fn corvanta_get_warnings}" + ins) + [COMMIT])
    for s in out.steps:
        ok(s)
    assert len(load_sessions(gateway)) == 2
    warnings = out.steps[4]["rows_read"][0][0]
    assert "[Warning 569] Requested SESSIONS=6 was overridden by the " \
        "Corvanta Database as a session count of 2 for statement BEGIN " \
        'LOADING "cvtdb"."t"' in warnings, warnings
    texts = [r.text for r in gateway.requests if r.text]
    assert "SET QUERY_BAND='job=x'';DROP TABLE t;--' UPDATE FOR SESSION" \
        in texts, texts
    assert gateway.query("SELECT COUNT(*) FROM t") == [(5,)]


def test_a_later_execution_must_bind_the_first_executions_types(
        gateway, sql_harness):
    ins = "INSERT INTO t VALUES (?, ?)"
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k BIGINT, v VARCHAR(20))", OFF,
        "values=i:1,s:a", "exec=" + REQ + ins,
        "values=b:2,s:b", "exec=" + REQ + ins,
        "values=i:3,s:c", "exec=" + REQ + ins, COMMIT])
    ok(out.steps[2])
    assert out.steps[3]["code"] == 515
    assert "Bound parameter 1 type BIGINT (600) differs from expected type " \
        "INTEGER (496)" in out.steps[3]["text"]
    ok(out.steps[4])
    ok(out.steps[5])
    # Rows 1 and 3 are in; the refused execution sent nothing.
    assert gateway.query("SELECT k FROM t ORDER BY k") == [(1,), (3,)]


def start_texts(gw):
    """The request texts of the Start messages received, in order."""
    texts = []
    for m in gw.received("Start"):
        text = ""
        for p in m.parcels:
            if p.flavor in (69, 1):
                text = p.body.decode("utf-8", "replace")
        texts.append(text)
    return texts


# K: the allocation, counted from the moment the job has recorded that END
# LOADING committed the rows, that fails first; R: how many fail in a row
# from there.
@pytest.mark.parametrize("k,run", [(1, 1), (2, 1), (3, 1), (5, 1), (8, 1),
                                   (13, 1), (21, 1), (40, 1), (80, 1),
                                   (160, 1), (1, 8), (3, 8), (12, 8)])
def test_a_fault_after_end_loading_keeps_the_rows_and_says_so(
        gateway, sql_harness, k, run):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=300",
        "exec=" + REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)",
        "fail-after-load-ends=%d,%d" % (k, run), COMMIT, "sessionclose"])
    ok(out.steps[2])
    end, close = out.steps[3], out.steps[4]
    # The rows END LOADING committed stay, whatever the COMMIT met after it.
    assert gateway.query("SELECT COUNT(*) FROM t") == [(300,)]
    assert no_load_left(gateway)
    # Nothing began, ended or emptied a load again: the close has no load
    # of its own to end, and says nothing.
    texts = start_texts(gateway)
    after = texts[[i for i, t in enumerate(texts)
                   if t.startswith("END LOADING")][0] + 1:]
    assert not [t for t in after if t.startswith(
        ("BEGIN LOADING", "END LOADING", "DELETE"))], after
    ok(close)
    if end["failed"]:
        assert end["code"] != 0, end
        assert "committed" in end["text"], end["text"]
    else:
        ok(end)


# A call that ended in the exception past the job (the harness's words).
THROWN = "std::bad_alloc thrown"
ROWS_KEPT = ("was not rolled back: END LOADING, which ends the load and "
             "keeps its rows in the table, went out")


# K and R as above, from the moment a ROLLBACK's abort has recorded that
# its END LOADING ended the load and kept the rows, which its DELETE then
# empties.
@pytest.mark.parametrize("k,run", [(1, 1), (2, 1), (3, 1), (5, 1), (8, 1),
                                   (13, 1), (21, 1), (40, 1), (80, 1),
                                   (160, 1), (1, 8), (3, 8), (12, 8)])
def test_a_fault_after_a_rollbacks_end_loading_says_the_rows_stayed(
        gateway, sql_harness, k, run):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=300",
        "exec=" + REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)",
        "fail-after-load-ends=%d,%d" % (k, run), "exec=ROLLBACK",
        "sessionclose"])
    ok(out.steps[2])
    rollback, close = out.steps[3], out.steps[4]
    assert no_load_left(gateway)
    # The load was ended once: nothing began or ended it again, nor a new
    # one (whose error tables the first left behind).
    texts = start_texts(gateway)
    ends = [i for i, t in enumerate(texts) if t.startswith("END LOADING")]
    assert len(ends) == 1, texts
    assert not [t for t in texts[ends[0] + 1:] if t.startswith(
        ("BEGIN LOADING", "END LOADING"))], texts[ends[0] + 1:]
    (n,), = gateway.query("SELECT COUNT(*) FROM t")
    assert n in (0, 300), n
    if n:
        # The DELETE never ran: the ROLLBACK says that the rows stayed (the
        # job's end gives the words made beforehand as its error, memory
        # having run out), unless the call itself then ended in the
        # exception past the job, and the close says it again, as the
        # ROLLBACK's words may not have reached the host.
        assert rollback["failed"], rollback
        assert rollback["code"] != 0, rollback
        if rollback["text"] != THROWN:
            assert ROWS_KEPT in rollback["text"], rollback["text"]
        assert close["code"] != 0 and ROWS_KEPT in close["text"], \
            close["text"]
    else:
        ok(close)
        if not rollback["failed"]:
            ok(rollback)


# A ROLLBACK whose every allocation from the K-th on fails: whatever it got
# done, the close after it names a load it leaves holding the table, and
# says that rows an END LOADING kept stayed.
@pytest.mark.parametrize("k", [1, 2, 3, 5, 8, 13, 21, 40, 80, 160, 320])
def test_a_rollback_out_of_memory_leaves_the_close_to_say_what_stayed(
        gateway, sql_harness, k):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=30",
        "exec=" + REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)",
        "fail-from=%d" % k, "exec=ROLLBACK", "sessionclose"])
    ok(out.steps[2])
    rollback, close = out.steps[3], out.steps[4]
    if not rollback["failed"]:
        ok(rollback)
    if not no_load_left(gateway):
        assert close["code"] != 0 and \
            "was left open: the load holds the table" in close["text"], \
            (list(gateway.bulk.loads), close)
        return
    (n,), = gateway.query("SELECT COUNT(*) FROM t")
    if n:
        assert close["code"] != 0 and ROWS_KEPT in close["text"], close


# A COMMIT's END LOADING goes out and no reply comes back: the connection
# ends in its place, after the database carried END LOADING out ("ended")
# or before it ("running": a made-up answer that never reaches the driver).
# The database is asked before anything touches the table: rows END
# LOADING committed are never emptied out by a new load's abort, and a
# load still running is ended and its table emptied, the COMMIT saying
# which.
@pytest.mark.parametrize("fate", ["ended", "running"])
def test_an_end_loading_whose_reply_is_lost_is_asked_about_before_any_abort(
        gateway, sql_harness, fate):
    if fate == "running":
        gateway.script.on(kind="Start", sql=re.compile("^END LOADING"),
                          times=1).reply_error(3598, "never sent")
    gateway.script.on(kind="Start", sql=re.compile("^END LOADING"),
                      times=1).close()
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=6",
        "exec=" + REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)",
        COMMIT, "sessionclose"])
    ok(out.steps[2])
    end, close = out.steps[3], out.steps[4]
    assert end["code"] != 0, end
    assert no_load_left(gateway)
    texts = start_texts(gateway)
    first_end = [i for i, t in enumerate(texts)
                 if t.startswith("END LOADING")][0]
    after = [t for t in texts[first_end + 1:]
             if t.startswith(("BEGIN LOADING", "END LOADING", "DELETE"))]
    (n,), = gateway.query("SELECT COUNT(*) FROM t")
    if fate == "ended":
        assert n == 6, (n, end["text"])
        assert after == [], after
        assert "END LOADING committed the load's rows" in end["text"], \
            end["text"]
    else:
        assert n == 0, n
        assert [t.split()[0] for t in after] == ["BEGIN", "END", "DELETE"], \
            after
        assert "committed" not in end["text"], end["text"]
    ok(close)


# A rollback's END LOADING (a ROLLBACK's, or a close's with a load open)
# goes out and no reply comes back, the database having carried it out
# ("ended", its rows kept until a DELETE that never comes) or not
# ("running"). What the table holds is said: by the ROLLBACK, and by the
# close after it, which may be the only words that reach the host.
@pytest.mark.parametrize("fate", ["ended", "running"])
@pytest.mark.parametrize("by", ["ROLLBACK", "close"])
def test_a_rollbacks_end_loading_whose_reply_is_lost_says_what_may_stay(
        gateway, sql_harness, fate, by):
    if fate == "running":
        gateway.script.on(kind="Start", sql=re.compile("^END LOADING"),
                          times=1).reply_error(3598, "never sent")
    gateway.script.on(kind="Start", sql=re.compile("^END LOADING"),
                      times=1).close()
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=6",
        "exec=" + REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)"]
        + (["exec=ROLLBACK"] if by == "ROLLBACK" else []) + ["sessionclose"])
    ok(out.steps[2])
    close = out.steps[-1]
    said = [s["text"] for s in out.steps[3:] if s["code"] != 0]
    assert close["code"] != 0, close
    if by == "ROLLBACK":
        assert out.steps[3]["code"] != 0 and \
            ROWS_KEPT in out.steps[3]["text"], out.steps[3]
    if fate == "ended":
        assert no_load_left(gateway)
        assert gateway.query("SELECT COUNT(*) FROM t") == [(6,)]
        assert ROWS_KEPT in close["text"], said
    else:
        assert not no_load_left(gateway)
        assert "was left open: the load holds the table" in close["text"], \
            said


# The K-th allocation from the moment END LOADING is about to go out fails
# (R in a row): before it is sent, while its reply is read, or after, in a
# COMMIT's end of the load, a ROLLBACK's abort, or the abort a close runs.
# Whatever END LOADING then did, no new load empties rows it committed, a
# load left holding the table is named, and rows it kept are said. The Ks
# lie close together up to past where the reply is read (the twenties to
# forties with this harness), where the database has ended the load and
# the driver has not learnt it.
@pytest.mark.parametrize("k,run", [(k, 1) for k in range(1, 61, 2)]
                         + [(89, 1), (1, 8), (5, 8), (21, 8), (35, 8)])
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK", "close"])
def test_a_fault_in_end_loadings_exchange_leaves_the_table_said(
        gateway, sql_harness, end, k, run):
    fault = "fail-at-end-loading=%d,%d" % (k, run)
    # Whether the database carried out the END LOADING under test, of the
    # first load, not of a BEGIN LOADING that carried it on (its reply went
    # out, read or not).
    carried_out = []
    def first_load(conn, header, text):
        return sum(t.startswith("BEGIN LOADING")
                   for t in start_texts(gateway)) == 1
    gateway.script.on(kind="Start", sql=re.compile("^END LOADING"), times=1,
                      when=first_load).transform(
        lambda m: carried_out.append(True) or m)
    last = {"COMMIT": [fault, COMMIT, "sessionclose"],
            "ROLLBACK": [fault, "exec=ROLLBACK", "sessionclose"],
            "close": [fault, "sessionclose"]}[end]
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=30",
        "exec=" + REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)"]
        + last)
    ok(out.steps[2])
    said = [s["text"] for s in out.steps[3:] if s["code"] != 0]
    step, close = out.steps[3], out.steps[-1]
    if not no_load_left(gateway):
        assert any("was left open: the load holds the table" in t
                   for t in said), (list(gateway.bulk.loads), said)
        return
    (n,), = gateway.query("SELECT COUNT(*) FROM t")
    assert n in (0, 30), n
    texts = start_texts(gateway)
    first_end = [i for i, t in enumerate(texts)
                 if t.startswith("END LOADING")][0]
    again = [t for t in texts[first_end + 1:] if t.startswith("BEGIN LOADING")]
    if end == "COMMIT":
        if carried_out:
            # Committed: no new load began on the table to empty it.
            assert n == 30 and again == [], (n, again, said)
            if step["code"] != 0:
                assert "committed" in step["text"], step["text"]
        else:
            assert step["code"] != 0, step
    elif n == 30:
        # The rollback's END LOADING kept the rows: the rollback and the
        # close say so.
        assert close["code"] != 0 and ROWS_KEPT in close["text"], said
        if end == "ROLLBACK":
            assert step["code"] != 0 and ROWS_KEPT in step["text"], said


# A COMMIT or ROLLBACK whose end of the load fails closes every job
# session it ran or opened before it returns: the next request on the
# connection finds none of them open, whatever the load was left as. The
# K-th allocation fails, R in a row (R large: every one until the step
# ends, as when memory runs out), counted from END LOADING about to go out
# or from the load's end recorded: in the rollback's abort over new
# sessions and its DELETE, in the commit's end.
@pytest.mark.parametrize("fault", [
    "fail-at-end-loading=%d,%d" % (k, run)
    for k in range(1, 61, 6) for run in (1, 1000000)] + [
    "fail-after-load-ends=%d,%d" % (k, run)
    for k in range(1, 25, 4) for run in (1, 1000000)])
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_a_failed_end_closes_the_job_sessions_it_ran_or_opened(
        gateway, sql_harness, end, fault):
    left = []

    def job_sessions_open():
        return [c.conn_id for c in gateway.connections
                if c.connect_function in (1, 2) and not c.closed]

    def at_next_request(conn, header, text):
        # A close the driver made lands on the gateway a moment later.
        try:
            gateway.wait_for(lambda: not job_sessions_open(), timeout=30)
        except TimeoutError:
            left.extend(job_sessions_open())
        return True
    gateway.script.on(kind="Start", sql=re.compile("^SELECT 7"), times=1,
                      when=at_next_request).transform(lambda m: m)
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))", OFF, "pairs=30",
        "exec=" + REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)",
        fault, COMMIT if end == "COMMIT" else "exec=ROLLBACK",
        "exec=SELECT 7", "sessionclose"])
    ok(out.steps[2])
    said = [s["text"] for s in out.steps[3:] if s["code"] != 0]
    assert out.steps[-2]["code"] == 0, out.steps[-2]
    assert left == [], (left, said)
