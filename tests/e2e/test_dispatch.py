"""Requests through the generic SQL layer as the binding layer runs them,
against the simulated gateway: bound values (none, one row, a batch) in and
out again, batches cut into segments and the errors of their failed rows,
the transaction commands around a request in ANSI and KOVA modes, the
no-execute function, send-only and receive-only requests, warnings that are
errors, deferred values and procedure text through the dispatch, time-outs
and cancels, and the rows-handle registry."""

import re

import pytest

from corvanta_gateway import parcels as P
from corvanta_gateway import vocab

PCLINDICDATA = 68


def starts(gw):
    """The request texts of the Start messages received (as translated: the
    driver's commands go out without their escape functions)."""
    out = []
    for m in gw.received("Start"):
        text = None
        for p in m.parcels:
            if p.flavor in (69, 1):
                text = p.body.decode("utf-8", "replace")
        out.append(text)
    return out


def data_rows(m):
    return sum(1 for p in m.parcels if p.flavor == PCLINDICDATA)


def ok(step):
    assert step["code"] == 0, step
    return step


def letters(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))


# ---- values in and out

@pytest.mark.parametrize("tls", [False, True], ids=["legacy", "tls"])
def test_values_in_and_out(gateway, sql_harness, tls):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE v (i INTEGER, b BIGINT, f FLOAT, s VARCHAR(40), "
        "x VARBYTE(10))",
        "exec=INSERT INTO v VALUES (0, 0, 0, 'none', NULL)",
        "values=i:1,b:9000000000,f:2.5,s:one,x:c0ffee",
        "exec=INSERT INTO v VALUES (?, ?, ?, ?, ?)",
        "batch=i:2,b:-7,f:-0.125,s:two,x:00|i:3,n,n,n,n|i:4,b:4,f:4,s:four,x:ff",
        "exec=INSERT INTO v VALUES (?, ?, ?, ?, ?)",
        "query=SELECT i, b, f, s, x FROM v ORDER BY i", "fetch"], tls=tls)
    for step in out.steps:
        ok(step)
    assert [s["count"] for s in out.steps[:4]] == [0, 1, 1, 3]
    assert out.steps[5]["rows_read"] == [
        ["0", "0", "0", "none", "NULL"],
        ["1", "9000000000", "2.5", "one", "x'c0ffee'"],
        ["2", "-7", "-0.125", "two", "x'00'"],
        ["3", "NULL", "NULL", "NULL", "NULL"],
        ["4", "4", "4", "four", "x'ff'"]]
    # The batch went out as one Start message with a row parcel a row.
    batch = gateway.received("Start")[3]
    assert data_rows(batch) == 3
    assert out.registered == 0


# ---- batch segments

@pytest.mark.parametrize("rows,segments", [(16383, [16383]),
                                           (16384, [16383, 1])])
def test_batch_segments_of_16383_rows(gateway, sql_harness, rows, segments):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE n (i INTEGER)",
        "ints=%d" % rows, "exec=INSERT INTO n VALUES (?)"])
    ok(out.steps[1])
    inserts = gateway.received("Start")[1:]
    assert [data_rows(m) for m in inserts] == segments
    assert gateway.query("SELECT COUNT(*), MIN(i), MAX(i) FROM n") == \
        [(rows, 1, rows)]


def test_no_start_message_exceeds_the_request_limit(gateway, sql_harness):
    limit = 4000
    gateway.config.set(MaxRequestSizeInBytes=limit)
    out = sql_harness(gateway, [
        "exec=CREATE TABLE p (i INTEGER, s VARCHAR(30))",
        "pairs=2000", "exec=INSERT INTO p VALUES (?, ?)"])
    ok(out.steps[1])
    inserts = gateway.received("Start")[1:]
    assert len(inserts) > 5
    assert all(len(m.clear) - 52 <= limit for m in inserts)
    assert sum(data_rows(m) for m in inserts) == 2000
    # Each segment ends exactly where the next row would not fit.
    for m, after in zip(inserts, inserts[1:]):
        row = next(p for p in after.parcels if p.flavor == PCLINDICDATA)
        assert len(m.clear) - 52 + 4 + len(row.body) > limit
    assert gateway.query("SELECT COUNT(*), SUM(i) FROM p") == \
        [(2000, 2000 * 2001 // 2)]
    assert not [e for e in gateway.errors if "9129" in e]


def listed(step):
    """The text a fetch read, its fields and lines joined again."""
    return " | ".join("|".join(r) for r in step["rows_read"])


def batch_errors(gw, sql_harness, steps, insert="INSERT INTO k VALUES (?)",
                 **params):
    """Runs the steps, then reads the error list stored for the INSERT."""
    return sql_harness(gw, steps + [
        "query={fn corvanta_nativesql}{fn corvanta_get_errors}" + insert,
        "fetch"], **params)


def test_failed_rows_with_statement_independence(gateway, sql_harness):
    out = batch_errors(gateway, sql_harness, [
        "exec=CREATE TABLE k (i INTEGER PRIMARY KEY)",
        "exec=INSERT INTO k VALUES (3)",
        "ints=6", "exec=INSERT INTO k VALUES (?)"], tmode="ANSI")
    # Each failed row is reported on its own; the others are inserted.
    insert = ok(out.steps[2])
    assert insert["count"] == 5
    assert gateway.query("SELECT COUNT(*) FROM k") == [(6,)]
    text = listed(out.steps[4])
    assert text.count("Batched statement") == 1, text
    assert re.search(r"\[Corvanta Database\] \[Error 2801\] Batch request "
                     r"failed to execute 1 of 6 batched statements\. "
                     r"Batched statement 3 failed to execute because of "
                     r"Corvanta Database error 2801, ", text), text


@pytest.mark.parametrize("tmode", ["ANSI", "KOVA"])
def test_failed_rows_without_statement_independence(gateway, sql_harness,
                                                    tmode):
    gateway.config.set(StatementIndependenceSupport=0)
    out = batch_errors(gateway, sql_harness, [
        "exec=CREATE TABLE k (i INTEGER PRIMARY KEY)",
        "exec=INSERT INTO k VALUES (3)",
        "ints=6", "exec=INSERT INTO k VALUES (?)"], tmode=tmode)
    failed = out.steps[2]
    assert failed["code"] == 528, failed
    assert "A failure occurred while executing rows 1 through 6 of a batch " \
        "request." in failed["text"]
    assert "[Error 2801]" in failed["text"]
    assert gateway.query("SELECT COUNT(*) FROM k") == [(1,)]
    # Row 3 carries the database's error, every other row 529.
    text = listed(out.steps[4])
    assert text.count("Batched statement") == 6, text
    assert "Batched statement 3 failed to execute because of Corvanta " \
        "Database error 2801" in text
    assert "Batched statement 5 failed to execute because of Corvanta SQL " \
        "Driver error 529, An failure occurred while executing a batch " \
        "request. The statement 5 was not executed." in text


def test_failed_middle_segment_in_ansi_mode(gateway, sql_harness):
    gateway.config.set(StatementIndependenceSupport=0,
                       MaxRequestSizeInBytes=2000)
    out = batch_errors(gateway, sql_harness, [
        "exec=CREATE TABLE k (i INTEGER PRIMARY KEY, s VARCHAR(30))",
        "exec=INSERT INTO k VALUES (700, 'taken')",
        "pairs=1000", "exec=INSERT INTO k VALUES (?, ?)"],
        insert="INSERT INTO k VALUES (?, ?)", tmode="ANSI")
    inserts = [m for m in gateway.received("Start")
               if data_rows(m) > 0]
    sizes = [data_rows(m) for m in inserts]
    assert len(sizes) > 3 and sum(sizes) == 1000
    # The segment that holds row 700 failed alone; every later segment ran.
    first = 1
    for n in sizes:
        if first <= 700 < first + n:
            break
        first += n
    failed = out.steps[2]
    assert failed["code"] == 528, failed
    assert "rows %d through %d of a batch request" % (first, first + n - 1) \
        in failed["text"]
    assert gateway.query("SELECT COUNT(*) FROM k") == [(1 + 1000 - n,)]
    assert gateway.query("SELECT COUNT(*) FROM k WHERE i > %d"
                         % (first + n - 1)) == [(1000 - (first + n - 1),)]
    # Only that segment's rows are listed, and the transaction is committed.
    assert listed(out.steps[4]).count("Batched statement") == n
    assert starts(gateway)[-1] == "COMMIT"


def test_batch_errors_beyond_row_65535(gateway, sql_harness):
    out = batch_errors(gateway, sql_harness, [
        "exec=CREATE TABLE k (i INTEGER PRIMARY KEY)",
        "exec=INSERT INTO k VALUES (70001)",
        "exec=INSERT INTO k VALUES (5)",
        "ints=70001", "exec=INSERT INTO k VALUES (?)"], tmode="ANSI")
    ok(out.steps[3])
    text = listed(out.steps[5])
    assert "failed to execute 2 of 70001 batched statements" in text
    assert "Batched statement 5 failed" in text
    assert "Batched statement 70001 failed" in text
    assert "Batched statement 4465 failed" not in text   # 70001 - 65536
    assert gateway.query("SELECT COUNT(*) FROM k") == [(70001,)]


# ---- transactions

def texts_after(gw, n):
    return starts(gw)[n:]


def test_ansi_auto_commit_sends_commit(gateway, sql_harness):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (i INTEGER)", "values=i:1",
        "exec=INSERT INTO t VALUES (?)", "session",
        "exec={fn corvanta_bypass_tx_commands}INSERT INTO t VALUES (2)",
        "session", "exec={fn corvanta_commit}", "session"], tmode="ANSI")
    assert starts(gateway) == [
        "CREATE TABLE t (i INTEGER)", "COMMIT",
        "INSERT INTO t VALUES (?)", "COMMIT",
        "INSERT INTO t VALUES (2)", "COMMIT"]
    assert [s["intx"] for s in out.steps if s["step"] == "session"] == \
        [0, 1, 0]


def test_kova_auto_commit_sends_nothing_more(gateway, sql_harness):
    sql_harness(gateway, [
        "exec=CREATE TABLE t (i INTEGER)", "exec=INSERT INTO t VALUES (1)",
        "exec=BT", "session"], tmode="KOVA")
    # The database commits each request itself; a BT of the host's is
    # closed by ET at once under auto-commit.
    assert texts_after(gateway, 0) == [
        "CREATE TABLE t (i INTEGER)", "INSERT INTO t VALUES (1)", "BT", "ET"]


def test_kova_without_auto_commit(gateway, sql_harness):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (i INTEGER)",
        "exec={fn corvanta_autocommit_off}",
        "exec=INSERT INTO t VALUES (1)", "exec=INSERT INTO t VALUES (2)",
        "session", "exec={fn corvanta_commit}", "session",
        "exec=INSERT INTO t VALUES (3)",
        "exec={fn corvanta_rollback}", "session"], tmode="KOVA")
    assert texts_after(gateway, 1) == [
        "BT", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)", "ET",
        "BT", "INSERT INTO t VALUES (3)", "ABORT"]
    sessions = [s for s in out.steps if s["step"] == "session"]
    assert [(s["intx"], s["autocommit"]) for s in sessions] == \
        [(1, 0), (0, 0), (0, 0)]
    assert gateway.query("SELECT i FROM t ORDER BY i") == [(1,), (2,)]


@pytest.mark.parametrize("tmode,semantics", [("ANSI", "K"), ("DEFAULT", "A")])
def test_ansi_without_auto_commit_never_begins(gateway, sql_harness, tmode,
                                               semantics):
    gateway.config.set(default_transaction_semantics=semantics)
    sql_harness(gateway, [
        "exec=CREATE TABLE t (i INTEGER)",
        "exec={fn corvanta_autocommit_off}",
        "exec=INSERT INTO t VALUES (1)", "exec={fn corvanta_commit}"],
        tmode=tmode)
    assert texts_after(gateway, 2) == ["INSERT INTO t VALUES (1)", "COMMIT"]


def test_default_with_kova_semantics_begins(gateway, sql_harness):
    gateway.config.set(default_transaction_semantics="K")
    sql_harness(gateway, [
        "exec={fn corvanta_autocommit_off}", "exec=SELECT 1"],
        tmode="DEFAULT")
    assert texts_after(gateway, 0) == ["BT", "SELECT 1"]


def test_the_end_of_a_transaction_is_bounded(gateway, sql_harness):
    def in_transaction(msg):
        b = bytearray(msg)
        b[5] |= 1
        return bytes(b)
    gateway.script.on(kind="Start", sql="COMMIT").transform(
        in_transaction)
    out = sql_harness(gateway, ["exec=SELECT 1"], tmode="ANSI")
    failed = out.steps[0]
    assert "still reports an open transaction after 64 COMMIT commands" in \
        failed["text"], failed
    assert texts_after(gateway, 0) == ["SELECT 1"] + ["COMMIT"] * 64


def test_no_execute_sends_nothing(gateway, sql_harness):
    out = sql_harness(gateway, [
        "exec={fn corvanta_autocommit_off}",
        "query={fn corvanta_nativesql}SELECT {fn ucase('abc')}", "fetch",
        "close"], tmode="KOVA")
    query = ok(out.steps[1])
    assert query["registered"] == 1
    assert out.steps[2]["rows_read"] == [["SELECT UPPER('abc')"]]
    assert out.steps[3]["registered"] == 0
    assert gateway.received("Start") == []


@pytest.mark.parametrize("tmode", ["ANSI", "KOVA"])
def test_send_only_and_receive_only_pair_up(gateway, sql_harness, tmode):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (i INTEGER)",
        "exec={fn corvanta_provide(request_scope_send_only)}"
        "INSERT INTO t VALUES (1)",
        "exec={fn corvanta_provide(request_scope_receive_only)}",
        "query=SELECT COUNT(*) FROM t", "fetch"], tmode=tmode)
    for s in out.steps:
        ok(s)
    assert out.steps[2]["count"] == 1      # the INSERT's response
    assert out.steps[4]["rows_read"] == [["1"]]
    texts = texts_after(gateway, 2 if tmode == "ANSI" else 1)
    if tmode == "ANSI":
        # No COMMIT between the two halves: the receive-only request
        # commits after it has read the response.
        assert texts == ["INSERT INTO t VALUES (1)", "COMMIT",
                         "SELECT COUNT(*) FROM t", "COMMIT"]
    else:
        assert texts == ["INSERT INTO t VALUES (1)", "SELECT COUNT(*) FROM t"]


def test_receive_only_without_send_only_is_refused(gateway, sql_harness):
    # Nothing was sent, so nothing would ever arrive: refused at once, and
    # the session goes on in step.
    out = sql_harness(gateway, [
        "exec={fn corvanta_provide(request_scope_receive_only)}",
        "query=SELECT 1", "fetch"], tmode="KOVA")
    refused = out.steps[0]
    assert "A receive-only request has no response to read" in \
        refused["text"], refused
    assert refused["ms"] < 30000  # refused, not waiting for ever
    assert out.steps[2]["rows_read"] == [["1"]]
    assert starts(gateway) == ["SELECT 1"]


@pytest.mark.parametrize("code", [5526, 5603, 7980])
def test_warnings_that_are_errors(gateway, sql_harness, code):
    gateway.script.on(kind="Start", sql="SELECT 1").reply([
        P.success(1, 0, vocab.ACT_SELECT, code, 0, "not what was asked"),
        P.end_statement(1), P.end_request()])
    out = sql_harness(gateway, ["query=SELECT 1", "query=SELECT 2", "fetch"],
                      tmode="KOVA")
    failed = out.steps[0]
    assert failed["code"] == code, failed
    assert "[Corvanta Database] [Error %d] not what was asked" % code in \
        failed["text"]
    assert failed["registered"] == 0
    assert out.steps[2]["rows_read"] == [["2"]]


# ---- uploads and procedure text through the dispatch

def test_deferred_value_of_several_chunks(gateway, sql_harness):
    gateway.config.set(MaxUsingDataSizeInBytes=1100)     # chunks of 1000
    out = sql_harness(gateway, [
        "exec=CREATE TABLE lob (i INTEGER, c CLOB(100000))",
        "values=i:1,lob:40000", "exec=INSERT INTO lob VALUES (?, ?)",
        "session", "query=SELECT c FROM lob", "fetch"], tmode="KOVA")
    ok(out.steps[1])
    assert len(gateway.received("Elicit")) == 40
    assert out.steps[2]["deferred"] == 0
    assert out.steps[4]["rows_read"] == [[letters(40000)]]


def test_procedure_text_in_pieces(gateway, sql_harness, tmp_path):
    body = "-- " + "x" * 1200000 + "\n"
    text = "CREATE PROCEDURE big_proc () BEGIN\n" + body + "END;"
    path = tmp_path / "proc.sql"
    path.write_text(text)
    out = sql_harness(gateway, ["exec=@%s" % path, "exec=CALL big_proc()"],
                      tmode="KOVA")
    ok(out.steps[0])
    ok(out.steps[1])
    pieces = [m for m in gateway.received("Start")
              if any(p.flavor == 128 for p in m.parcels)]
    assert len(pieces) == 2
    # Lines of procedure text end in carriage returns on the wire.
    assert gateway.procedures == [("big_proc", text.replace("\n", "\r"))]


def test_cancel_between_procedure_pieces(gateway, sql_harness, tmp_path):
    text = "CREATE PROCEDURE gone () BEGIN\n-- " + "y" * 2100000 + "\nEND;"
    path = tmp_path / "proc.sql"
    path.write_text(text)
    out = sql_harness(gateway, ["cancel-after=1", "exec=@%s" % path,
                                "exec=SELECT 1"], tmode="KOVA")
    cancelled = out.steps[0]
    assert cancelled["code"] == 530, cancelled
    assert "canceled by another thread" in cancelled["text"]
    assert "Abort" not in cancelled["text"].split(" | ")[0]
    pieces = [m for m in gateway.received("Start")
              if any(p.flavor == 128 for p in m.parcels)]
    # The first piece went out, then an empty last piece abandoned it.
    assert len(pieces) == 2
    last = [p for p in pieces[-1].parcels if p.flavor == 69][0]
    assert last.body == b""
    ok(out.steps[1])
    assert gateway.procedures == []


# ---- time-outs, cancels and the registry

def test_request_timeout_sends_an_abort(gateway, sql_harness):
    gateway.script.on(kind="Start", sql="SELECT 2").stall()
    out = sql_harness(gateway, [
        "query={fn corvanta_request_timeout(1)}SELECT 2",
        "query=SELECT 3", "fetch"], tmode="KOVA")
    timed_out = out.steps[0]
    assert timed_out["code"] == 531, timed_out
    assert "an Abort Request was sent" in timed_out["text"]
    assert 900 <= timed_out["ms"] < 30000  # the gateway stalls for ever
    assert timed_out["registered"] == 0
    assert len(gateway.received("Abort")) == 1
    assert out.steps[2]["rows_read"] == [["3"]]


def test_the_request_timeout_does_not_bound_later_fetches(gateway,
                                                         sql_harness):
    # Small responses: the rows come by Continue messages, fetched after the
    # request's own time-out has passed.
    gateway.settings.response_limit_cap = 200
    out = sql_harness(gateway, [
        "exec=CREATE TABLE w (i INTEGER, s VARCHAR(30))",
        "pairs=300", "exec=INSERT INTO w VALUES (?, ?)",
        "query={fn corvanta_request_timeout(1)}SELECT i FROM w ORDER BY i",
        "sleep=1500", "fetch"], tmode="KOVA")
    ok(out.steps[2])
    fetch = ok(out.steps[3])
    assert fetch["rows_read"] == [[str(i)] for i in range(1, 301)]
    assert len(gateway.received("Continue")) >= 1
    assert gateway.received("Abort") == []


def test_timeout_between_batch_segments(gateway, sql_harness):
    gateway.config.set(MaxRequestSizeInBytes=2000,
                       StatementIndependenceSupport=0)
    seen = []

    def second_segment(conn, header, text):
        seen.append(text)
        return len(seen) == 2
    gateway.script.on(kind="Start", sql="INSERT INTO p VALUES (?, ?)",
                      when=second_segment).stall()
    out = sql_harness(gateway, [
        "exec=CREATE TABLE p (i INTEGER, s VARCHAR(30))",
        "pairs=500", "timeout=1500", "exec=INSERT INTO p VALUES (?, ?)",
        "query=SELECT COUNT(*) FROM p", "fetch"], tmode="KOVA")
    first = data_rows(gateway.received("Start")[1])
    failed = out.steps[1]
    assert failed["code"] == 528, failed
    assert "rows %d through 500 of a batch request" % (first + 1) in \
        failed["text"]
    assert "[Error 531]" in failed["text"]
    # The first segment was committed by the database on its own.
    assert out.steps[3]["rows_read"] == [[str(first)]]


def test_a_rows_handle_in_the_hosts_text_does_not_redirect(gateway,
                                                           sql_harness):
    out = sql_harness(gateway, [
        "query=SELECT 1", "raw={fn corvanta_rows_handle(1)}SELECT 3",
        "query={fn corvanta_rows_handle(1)}SELECT 2"], tmode="KOVA")
    # A bare request naming a handle in use is refused; the host's own
    # rows-handle function cannot move its request to another handle.
    assert out.steps[0]["registered"] == 1
    second = out.steps[1]
    assert "Rows handle 1 is already in use by another request" in \
        second["text"], second
    third = out.steps[2]
    assert "may name only one rows handle, but names 1 after 2" in \
        third["text"], third
    assert starts(gateway) == ["SELECT 1"]
    assert out.registered == 0


def test_a_failed_request_leaves_nothing_behind(gateway, sql_harness):
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (i INTEGER, c CLOB(100000))",
        "values=i:1,lob:50000", "query=INSERT INTO missing VALUES (?, ?)",
        "session"], tmode="KOVA")
    failed = out.steps[1]
    assert failed["code"] == 3807 and failed["registered"] == 0, failed
    assert out.steps[2]["deferred"] == 0
    assert out.registered == 0


def test_csv_import_through_the_sql_layer(gateway, sql_harness, tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("i\n1\n2\n")
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (i INTEGER)",
        "exec={fn corvanta_read_csv(%s)}INSERT INTO t VALUES (?)" % path],
        tmode="KOVA")
    ok(out.steps[1])
    assert gateway.query("SELECT i FROM t ORDER BY i") == [(1,), (2,)]


def test_next_result_set_ends_after_statement_errors(gateway, sql_harness):
    # Small responses: the second statement's bundle, with the statement
    # errors of its rows, comes in a message of its own, read by a Continue
    # when the rows move on to it.
    gateway.settings.response_limit_cap = 60
    out = sql_harness(gateway, [
        "exec=CREATE TABLE a (i INTEGER PRIMARY KEY)",
        "exec=CREATE TABLE b (i INTEGER PRIMARY KEY)",
        "exec=INSERT INTO b VALUES (2)",
        "batch=i:1,i:1|i:2,i:2|i:3,i:3",
        "query=INSERT INTO a VALUES (?); INSERT INTO b VALUES (?)",
        "nextrs", "nextrs", "nextrs", "close"], tmode="ANSI")
    ok(out.steps[3])
    moves = [s["more"] for s in out.steps if s["step"] == "nextrs"]
    assert moves == [1, 0, 0], out.steps
    assert len(gateway.received("Continue")) >= 1
    assert gateway.query("SELECT COUNT(*) FROM b") == [(3,)]
