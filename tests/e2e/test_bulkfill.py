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


def data_starts(gw):
    """Start messages received on load sessions."""
    ids = {c.conn_id for c in load_sessions(gw)}
    return [m for m in gw.received("Start") if m.conn_id in ids] \
        if hasattr(gw.received("Start")[0], "conn_id") else None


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
        # Row 2 has a NULL key (error table 1), row 4 repeats row 1's key
        # (error table 2).
        "batch=i:1,s:a|n,s:b|i:2,s:c|i:1,s:d|i:3,s:e",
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


def test_another_clients_load_is_left_alone(gateway, sql_harness):
    import threading
    import time
    sql_harness(gateway, ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))"])
    first = {}

    def loader():
        first["out"] = sql_harness(gateway, [
            OFF, "pairs=5", "exec=" + REQ + "INSERT INTO t VALUES (?, ?)",
            "sleep=3000", COMMIT], timeout=60)
    t = threading.Thread(target=loader)
    t.start()
    deadline = time.time() + 30
    while not gateway.bulk.loads and time.time() < deadline:
        time.sleep(0.05)
    assert gateway.bulk.loads, "the first client's load did not begin"
    out = sql_harness(gateway, [
        "pairs=2", "exec=" + REQ + "INSERT INTO t VALUES (?, ?)"], timeout=60)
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
    assert "does not fit" in out.steps[1]["text"] or \
        "request" in out.steps[1]["text"], out.steps[1]["text"]
    ok(out.steps[2])
    assert out.steps[2]["count"] == 1
    ok(out.steps[3])
    assert out.steps[5]["rows_read"] == [[""]]        # no warning 518
    assert gateway.query("SELECT a FROM r ORDER BY a") == [(1,), (2,), (4,)]
