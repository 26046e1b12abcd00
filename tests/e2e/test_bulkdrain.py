"""Bulkdrain exports through the generic SQL layer (the SQL harness, logged
on through the stand-in bridge) against the simulated gateway: a SELECT
under {fn corvanta_require_bulkdrain} or {fn corvanta_try_bulkdrain} is
run by a job of its own, a control session and export sessions that fetch
the result in blocks side by side; the application reads every row, in
order, as the same SELECT run normally gives it. Refusals fall back with a
warning (try) or fail (require); the CSV variant writes one file per
statement; a close, a cancel or a dropped export session in the middle
ends the job cleanly."""

import csv
import json
import os
import re

import pytest

from bulk_tables import fill_keys, fill_mixed
from harness_runner import gateway_params, harness_path, run_harness
from host_call import BOUND, Call

REQ = "{fn corvanta_require_bulkdrain}"
TRY = "{fn corvanta_try_bulkdrain}"

BIG_ROWS = 100000
BIG_SELECT = "SELECT k, name, amount, big, small FROM big ORDER BY k"


def ok(step):
    assert step["code"] == 0, step.get("text")


def sessions(gw, partition):
    return [c for c in gw.connections
            if (c.partition or "").strip().lower() == partition]


def export_sessions(gw):
    return sessions(gw, "export")


def fill_big(gw, rows=BIG_ROWS):
    fill_mixed(gw, rows)


def answer(sql):
    """The one-row answer of a get-warnings or get-errors request."""
    return ["query={fn corvanta_nativesql}" + sql, "fetch"]


# A harness call that reads the 100,000 rows is given room: with the
# sanitizers and the tests in several processes on a loaded machine it can
# take minutes.
BIG_TIMEOUT = 600


def normal_rows(gw, sql_harness, sql=BIG_SELECT):
    out = sql_harness(gw, ["query=" + sql, "fetch", "close"],
                      timeout=BIG_TIMEOUT)
    for s in out.steps:
        ok(s)
    return out.steps[1]["rows_read"]


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
@pytest.mark.parametrize("count", [1, 2, 4, 8])
def test_every_row_comes_back_in_order_over_the_export_sessions(
        gateway, sql_harness, spool, count):
    gateway.config.amp_numbers = list(range(8))
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 700
    fill_big(gateway)
    expected = normal_rows(gateway, sql_harness)
    assert len(expected) == BIG_ROWS
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_sessions(%d)}" % count + BIG_SELECT,
        "fetch", "close"], timeout=BIG_TIMEOUT)
    for s in out.steps:
        ok(s)
    got = out.steps[1]["rows_read"]
    assert len(got) == len(expected)
    assert got == expected
    assert len(export_sessions(gateway)) == count
    assert all(c.closed for c in export_sessions(gateway))
    fin = gateway.drain.finished
    assert fin and fin[-1].rows_sent == BIG_ROWS
    assert out.registered == 0


def test_several_select_statements_come_back_one_result_set_each(
        gateway, sql_harness):
    # Without spool the second statement's blocks go to every session again.
    gateway.config.amp_numbers = list(range(4))
    gateway.drain.block_rows = 3
    gateway.query("CREATE TABLE s (k INTEGER, v VARCHAR(10))")
    gateway.query("INSERT INTO s VALUES " + ", ".join(
        "(%d, 'v%d')" % (i, i) for i in range(1, 41)))
    sql = ("SELECT k, v FROM s WHERE k <= 20 ORDER BY k; "
           "SELECT k FROM s WHERE k > 25 ORDER BY k DESC")
    out = sql_harness(gateway, ["query=" + REQ + sql, "fetch", "nextrs",
                                "fetch", "nextrs", "close"])
    for s in out.steps:
        ok(s)
    assert out.steps[1]["rows_read"] == [[str(i), "v%d" % i]
                                         for i in range(1, 21)]
    assert out.steps[2]["more"] == 1
    assert out.steps[3]["rows_read"] == [[str(i)] for i in range(40, 25, -1)]


def test_the_activity_count_is_the_number_of_rows(gateway, sql_harness):
    gateway.config.set(BulkdrainNoSpoolSupport=0)
    gateway.drain.block_rows = 10
    gateway.query("CREATE TABLE a (k INTEGER)")
    gateway.query("INSERT INTO a VALUES " + ", ".join(
        "(%d)" % i for i in range(95)))
    out = sql_harness(gateway, ["query=" + REQ + "SELECT k FROM a",
                                "fetch", "close"])
    for s in out.steps:
        ok(s)
    assert len(out.steps[1]["rows_read"]) == 95


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
@pytest.mark.parametrize("cap", [1, 16, 256])
def test_the_job_statements_run_on_replies_cut_below_the_limit(
        gateway, sql_harness, spool, cap):
    # HELP SESSION, DATABASE, BEGIN, the SELECT and END BULKDRAIN all come
    # back in replies cut at the cap (the SELECT's by Continue); the result
    # is empty, so no block reply has rows to cut.
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.query("CREATE TABLE e (k INTEGER)")
    gateway.settings.response_limit_cap = cap
    out = sql_harness(gateway, ["query=" + REQ + "SELECT k FROM e", "fetch",
                                "close"])
    for s in out.steps:
        ok(s)
    assert out.steps[1].get("rows_read", []) == []
    assert len(gateway.drain.finished) == 1
    assert export_sessions(gateway)
    assert all(c.closed for c in export_sessions(gateway))
    assert out.registered == 0


def wide_text(k):
    """Row k's text: 7k letters, 7 to 210 of them."""
    return chr(ord("a") + k % 26) * (7 * k)


@pytest.mark.parametrize("sessions", [1, 3])
@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
@pytest.mark.parametrize("cap", [1, 64, 256])
def test_an_export_under_a_small_response_cap_reads_every_row(
        gateway, go_host, session_params, cap, spool, sessions):
    # Each block comes whole in one reply, sized to the cap the SELECT met:
    # at 256 a few short rows share a block and each long row has one of
    # its own; at 64 and 1 every row is alone, most of them larger than the
    # cap. The client reads each reply while its next block request is on
    # the wire, and sends no Continue on an export session.
    gateway.config.amp_numbers = list(range(4))
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.query("CREATE TABLE wide (k INTEGER, w VARCHAR(300))")
    gateway.query("INSERT INTO wide VALUES " + ", ".join(
        ["(?, ?)"] * 30), [v for k in range(1, 31) for v in (k, wide_text(k))])
    gateway.settings.response_limit_cap = cap
    conn = go_host.create_connection(session_params(gateway))
    try:
        rows = go_host.create_rows(
            conn, REQ + "{fn corvanta_sessions(%d)}" % sessions
            + "SELECT k, w FROM wide ORDER BY k")
        got = Call(go_host.fetch_all, rows, start=True).finish(BOUND)
        assert got.error is None, got.error
        assert [(int(r[0]), r[1]) for r in got.result] == \
            [(k, wide_text(k)) for k in range(1, 31)]
        closed = Call(go_host.close_rows, rows, start=True).finish(BOUND)
        assert closed.error is None, closed.error
    finally:
        Call(go_host.close_connection, conn, start=True).finish(BOUND)
    assert gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                            timeout=BOUND)
    assert len(export_sessions(gateway)) == sessions
    exports = {c.conn_id for c in export_sessions(gateway)}
    assert [m for m in gateway.received("Continue")
            if m.conn_id in exports] == []
    fin = gateway.drain.finished
    assert len(fin) == 1 and fin[0].rows_sent == 30
    # Row k's record parcel is 11 + 7k bytes, a reply 30 more. Under 256:
    # rows 1-6 (213 bytes of records), 7-9, 10-11, 12-13, 14-15 (225), then
    # 16 to 30 alone.
    assert fin[0].blocks_sent == (20 if cap == 256 else 30)


@pytest.mark.parametrize("case", [
    ("not_select", "UPDATE r SET k = 1", 532, 534,
     "Cannot Bulkdrain because statement is not a SELECT"),
    ("second_not_select", "SELECT k FROM r; UPDATE r SET k = 2", 532, 534,
     "Cannot Bulkdrain because statement is not a SELECT"),
    ("blob", "SELECT k, b FROM r", 533, 535,
     "Cannot Bulkdrain because a data type of BLOB (400) in column 2 of the "
     "selected table "),
])
def test_refusals_fail_under_require_and_fall_back_under_try(
        gateway, sql_harness, case):
    name, sql, require_code, try_code, text = case
    gateway.query("CREATE TABLE r (k INTEGER, b BLOB)")
    gateway.query("INSERT INTO r VALUES (1, NULL), (2, NULL)")
    out = sql_harness(gateway, ["exec=" + REQ + sql]
                      + ["exec=" + TRY + sql]
                      + answer("{fn corvanta_get_warnings}" + sql))
    assert out.steps[0]["code"] == require_code, out.steps[0]
    assert text in out.steps[0]["text"]
    ok(out.steps[1])
    warnings = out.steps[3]["rows_read"][0][0]
    assert "[Warning %d] %s" % (try_code, text) in warnings, warnings
    assert not export_sessions(gateway)


def test_try_reads_the_rows_normally_after_a_refusal(gateway, sql_harness):
    gateway.query("CREATE TABLE r (k INTEGER, b BLOB)")
    gateway.query("INSERT INTO r VALUES (1, NULL), (2, NULL)")
    out = sql_harness(gateway, ["query=" + TRY + "SELECT k, b FROM r ORDER BY k",
                                "fetch", "close"])
    for s in out.steps:
        ok(s)
    assert out.steps[1]["rows_read"] == [["1", "NULL"], ["2", "NULL"]]


def test_no_amp_refuses_under_require_and_falls_back_under_try(
        gateway, sql_harness):
    gateway.config.amp_numbers = []
    gateway.query("CREATE TABLE z (k INTEGER)")
    gateway.query("INSERT INTO z VALUES (1), (2), (3)")
    sql = "SELECT k FROM z ORDER BY k"
    out = sql_harness(gateway, ["query=" + REQ + sql, "fetch",
                                "query=" + TRY + sql, "fetch", "close"]
                      + answer("{fn corvanta_get_warnings}" + sql)
                      + ["query=" + TRY + "{fn corvanta_sessions(3)}" + sql,
                         "fetch", "close"]
                      + answer("{fn corvanta_get_warnings}{fn corvanta_sessions(3)}"
                               + sql))
    assert out.steps[0]["code"] == -1
    assert "grants no export session (AMP count 0)" in out.steps[0]["text"]
    ok(out.steps[2])
    assert out.steps[3]["rows_read"] == [["1"], ["2"], ["3"]]
    warnings = out.steps[6]["rows_read"][0][0]
    assert "[Warning 511] Cannot Bulkdrain because the Corvanta Database " \
        "grants no export session" in warnings, warnings
    assert out.steps[8]["rows_read"] == [["1"], ["2"], ["3"]]
    warnings = out.steps[11]["rows_read"][0][0]
    assert "[Warning 511] Requested SESSIONS=3 was overridden by the " \
        "Corvanta Database AMP limit as a session count of 0" in warnings
    assert not export_sessions(gateway)
    # Every control session that logged on was closed again.
    assert all(c.closed for c in gateway.connections[1:])


def test_requested_sessions_above_the_amp_count_give_a_warning(
        gateway, sql_harness):
    gateway.config.amp_numbers = [0, 1]
    gateway.query("CREATE TABLE w (k INTEGER)")
    gateway.query("INSERT INTO w VALUES (1), (2)")
    sql = "{fn corvanta_sessions(3)}SELECT k FROM w ORDER BY k"
    out = sql_harness(gateway, ["query=" + REQ + sql, "fetch"]
                      + answer("{fn corvanta_get_warnings}" + sql)
                      + ["close"])
    for s in out.steps:
        ok(s)
    assert out.steps[1]["rows_read"] == [["1"], ["2"]]
    assert "[Warning 511] Requested SESSIONS=3 was overridden by the " \
        "Corvanta Database AMP limit as a session count of 2 for statement " \
        "SELECT k FROM w ORDER BY k" in out.steps[3]["rows_read"][0][0]
    assert len(export_sessions(gateway)) == 2


def test_a_second_request_of_the_same_text_does_not_join_a_running_export(
        gateway, sql_harness):
    gateway.drain.block_rows = 2
    fill_keys(gateway, "j", 10)
    sql = "SELECT k FROM j ORDER BY k"
    # The harness closes a query's rows only after the next query ran.
    out = sql_harness(gateway, [
        "raw=" + REQ + sql,           # export 1, open
        "query=" + REQ + sql,         # refused while it is open
        "raw=" + REQ + sql,           # export 2 (export 1 is closed now)
        "query=" + TRY + sql,         # an ordinary SELECT meanwhile
        "fetch", "close"])
    ok(out.steps[0])
    assert out.steps[1]["code"] == -1
    assert "an export of the same request text is still open" in \
        out.steps[1]["text"]
    ok(out.steps[2])
    ok(out.steps[3])
    assert out.steps[4]["rows_read"] == [[str(i)] for i in range(1, 11)]
    begins = [q for q in gateway.requests
              if (q.text or "").startswith("BEGIN BULKDRAIN")]
    assert len(begins) == 2


@pytest.mark.parametrize("step", ["close", "cancel"])
def test_close_or_cancel_in_the_middle_ends_the_job_cleanly(
        gateway, sql_harness, step):
    gateway.config.set(BulkdrainNoSpoolSupport=0)
    gateway.drain.block_rows = 5
    fill_keys(gateway, "m", 200)
    sql = "SELECT k FROM m ORDER BY k"
    steps = ["query=" + REQ + "{fn corvanta_sessions(2)}" + sql, "close",
             "query=" + REQ + sql, "fetch", "close"]
    if step == "cancel":
        # The layer closes the rows when their request's context ends.
        # Five seconds: opening the job's sessions fits in them even under
        # the sanitizers on a loaded machine; the pause outlasts them.
        steps = ["timeout=5000",
                 "query=" + REQ + "{fn corvanta_sessions(2)}" + sql,
                 "sleep=6000", "fetch", "close",
                 "query=" + REQ + sql, "fetch", "close"]
    out = sql_harness(gateway, steps)
    ok(out.steps[0])
    assert out.steps[-2]["rows_read"] == [[str(i)] for i in range(1, 201)]
    ok(out.steps[-1])
    assert all(c.closed for c in export_sessions(gateway))
    # Both jobs ended their exports.
    assert len(gateway.drain.finished) == 2
    assert not gateway.drain.jobs
    assert out.registered == 0


def test_closing_the_connection_in_the_middle_closes_the_job(
        gateway, sql_harness):
    gateway.drain.block_rows = 5
    fill_keys(gateway, "c", 100)
    sql_harness(gateway, ["raw=" + REQ + "SELECT k FROM c"])
    assert export_sessions(gateway)
    assert all(c.closed for c in gateway.connections)
    assert not gateway.drain.jobs


def drop_second_of_two_sessions(gateway, spool):
    """Table d of 200 rows, exported in blocks of 5 over 2 sessions, the
    second of which drops at its third block request."""
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 5
    gateway.drain.drop_session(1, after=2)
    fill_keys(gateway, "d", 200)


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_a_dropped_export_session_fails_the_next_fetch(
        gateway, sql_harness, spool):
    drop_second_of_two_sessions(gateway, spool)
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_sessions(2)}SELECT k FROM d ORDER BY k",
        "fetch", "close", "query=SELECT COUNT(*) FROM d", "fetch"])
    ok(out.steps[0])
    fetch = out.steps[1]
    assert fetch["code"] != 0, "a dropped session gave a short result"
    assert len(fetch.get("rows_read", [])) < 200
    # The application session goes on.
    assert out.steps[4]["rows_read"] == [["200"]]
    assert gateway.drain.dropped
    assert all(c.closed for c in export_sessions(gateway))


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_rows_before_a_dropped_session_come_back_whole_and_in_order(
        gateway, sql_harness, spool):
    # Blocks of 5 rows over 2 sessions: the second session serves blocks 2
    # and 4, then drops at its request for block 6. The blocks read ahead
    # of it (1 to 5) are every row the application gets before the error.
    drop_second_of_two_sessions(gateway, spool)
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_sessions(2)}SELECT k FROM d ORDER BY k",
        "fetch", "close"])
    ok(out.steps[0])
    fetch = out.steps[1]
    assert fetch["code"] != 0
    assert fetch["rows_read"] == [[str(i)] for i in range(1, 26)]
    ok(out.steps[2])
    assert all(c.closed for c in export_sessions(gateway))
    assert out.registered == 0


@pytest.mark.parametrize("rows_before_close", [0, 7, 23])
def test_closing_while_the_sessions_read_ahead_leaves_nothing_behind(
        gateway, sql_harness, rows_before_close):
    # Four sessions keep blocks ready; the close comes while they wait
    # with them, or while they are still reading.
    gateway.drain.block_rows = 3
    fill_keys(gateway, "w", 300)
    steps = ["query=" + REQ + "{fn corvanta_sessions(4)}SELECT k FROM w ORDER BY k"]
    if rows_before_close:
        steps.append("fetch=%d" % rows_before_close)
    steps += ["close", "query=SELECT COUNT(*) FROM w", "fetch"]
    out = sql_harness(gateway, steps)
    ok(out.steps[0])
    if rows_before_close:
        assert out.steps[1]["rows_read"] == [
            [str(i)] for i in range(1, rows_before_close + 1)]
    ok(out.steps[-3])
    assert out.steps[-1]["rows_read"] == [["300"]]
    assert all(c.closed for c in export_sessions(gateway))
    assert len(gateway.drain.finished) == 1
    assert not gateway.drain.jobs

def run_with_debug_lines(gw, steps):
    """The SQL harness with DEBUG lines on: they go to its output among
    the result lines, so the output's first line is not the banner."""
    params = gateway_params(gw, False, {"log": "2"}, user="u",
                            password="p")
    out, parsed = run_harness(
        harness_path("cvt_sql_harness", "CVT_SQL_HARNESS"),
        ["--params", json.dumps(params)], steps, BIG_TIMEOUT)
    assert "BulkdrainManager.receiveResults" in out
    return parsed


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_with_debug_lines_the_blocks_are_read_on_the_fetching_thread(
        gateway, sql_harness, spool):
    # DEBUG lines come in the order the application meets the blocks, so
    # the blocks are read a round at a time on its thread: the same rows,
    # and a dropped session still fails the fetch.
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 7
    fill_keys(gateway, "g", 200)
    sql = "{fn corvanta_sessions(3)}SELECT k FROM g ORDER BY k"
    expected = normal_rows(gateway, sql_harness, "SELECT k FROM g ORDER BY k")
    steps = run_with_debug_lines(gateway, ["query=" + REQ + sql, "fetch",
                                           "close"])
    for s in steps:
        ok(s)
    assert steps[1]["rows_read"] == expected
    gateway.drain.drop_session(1, after=2)
    steps = run_with_debug_lines(gateway, ["query=" + REQ + sql, "fetch",
                                           "close"])
    ok(steps[0])
    assert steps[1]["code"] != 0
    assert len(steps[1].get("rows_read", [])) < 200
    assert all(c.closed for c in export_sessions(gateway))

def same_values(csv_rows, fetched):
    """CSV fields against fetched texts: empty is NULL, and a float is
    written in its shortest exponent form."""
    def norm(v):
        if v in ("", "NULL"):
            return None
        try:
            return float(v)
        except ValueError:
            return v
    return [[norm(v) for v in r] for r in csv_rows] == \
        [[norm(v) for v in r] for r in fetched]


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_csv_export_writes_one_file_per_statement(gateway, sql_harness,
                                                  tmp_path, spool):
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 7
    fill_big(gateway, 3000)
    first = "SELECT k, name, amount FROM big ORDER BY k"
    second = "SELECT big, small FROM big WHERE k > 2990 ORDER BY k"
    path = str(tmp_path / "out.csv")
    expected1 = normal_rows(gateway, sql_harness, first)
    expected2 = normal_rows(gateway, sql_harness, second)
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_sessions(3)}{fn corvanta_write_csv(%s)}"
        % path + first + "; " + second, "fetch", "close"])
    for s in out.steps:
        ok(s)
    assert out.steps[1].get("rows_read", []) == []
    rows1 = read_csv(path)
    rows2 = read_csv(str(tmp_path / "out_1.csv"))
    assert rows1[0] == ["k", "name", "amount"]
    assert rows2[0] == ["big", "small"]
    assert same_values(rows1[1:], expected1)
    assert same_values(rows2[1:], expected2)
    assert all(c.closed for c in export_sessions(gateway))
    assert not gateway.drain.jobs


def test_csv_export_with_fake_result_sets_writes_each_statement_once(
        gateway, sql_harness, tmp_path):
    gateway.config.set(BulkdrainNoSpoolSupport=0)
    gateway.drain.block_rows = 4
    fill_keys(gateway, "f", 30)
    path = str(tmp_path / "fake")
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_fake_result_sets}"
        "{fn corvanta_write_csv(%s)}SELECT k FROM f ORDER BY k; "
        "SELECT k FROM f WHERE k < 3 ORDER BY k" % path, "close"])
    for s in out.steps:
        ok(s)
    assert read_csv(path) == [["k"]] + [[str(i)] for i in range(1, 31)]
    assert read_csv(path + "_1") == [["k"], ["1"], ["2"]]


def test_closing_a_csv_export_leaves_the_other_jobs_alone(
        gateway, sql_harness, tmp_path):
    gateway.drain.block_rows = 2
    fill_keys(gateway, "o", 20)
    path = str(tmp_path / "o.csv")
    # The CSV export's rows (and with them its export sessions) are closed
    # once the second export has begun; the second one reads on.
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_write_csv(%s)}SELECT k FROM o" % path,
        "query=" + REQ + "SELECT k FROM o WHERE k > 0 ORDER BY k",
        "fetch", "close"])
    for s in out.steps:
        ok(s)
    assert out.steps[2]["rows_read"] == [[str(i)] for i in range(1, 21)]
    assert sorted(read_csv(path)[1:]) == sorted([str(i)] for i in range(1, 21))


@pytest.mark.parametrize("bad", ["a,b.csv", "x(1).csv", "a'b.csv",
                                 "t--x.csv"])
def test_a_csv_path_that_would_change_the_escape_clause_is_refused(
        gateway, sql_harness, tmp_path, bad):
    gateway.query("CREATE TABLE p (k INTEGER)")
    path = str(tmp_path / bad)
    arg = path if "'" not in bad and "," not in bad and "(" not in bad \
        else "'%s'" % path if "'" not in bad else path
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_write_csv(%s)}SELECT k FROM p" % arg])
    if out.steps[0]["code"] == 0:
        pytest.fail("path %r was accepted" % path)
    assert not os.path.exists(path)
    assert not export_sessions(gateway)


def test_a_byte_column_cannot_go_into_a_csv_file_even_under_try(
        gateway, sql_harness, tmp_path):
    gateway.query("CREATE TABLE y (k INTEGER, b VARBYTE(4))")
    path = str(tmp_path / "y.csv")
    out = sql_harness(gateway, [
        "query=" + TRY + "{fn corvanta_write_csv(%s)}SELECT k, b FROM y" % path])
    assert out.steps[0]["code"] == 533
    assert re.search(r"VARBYTE \(688\) in column 2 .* is not supported when "
                     r"exporting to a csv file", out.steps[0]["text"])


def test_same_quote_and_separator_give_550(gateway, sql_harness, tmp_path):
    gateway.query("CREATE TABLE q (k INTEGER)")
    path = str(tmp_path / "q.csv")
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_field_sep('|')}{fn corvanta_field_quote('|')}"
        "{fn corvanta_write_csv(%s)}SELECT k FROM q" % path])
    assert out.steps[0]["code"] == 550, out.steps[0].get("text")
    assert "but the same value | was used" in out.steps[0]["text"]


def test_a_failed_select_ends_the_export_and_closes_its_sessions(
        gateway, sql_harness):
    gateway.query("CREATE TABLE e (k INTEGER)")
    gateway.query("INSERT INTO e VALUES (1)")
    out = sql_harness(gateway, [
        "query=" + REQ + "SELECT k FROM e WHERE k = 1/0 OR nosuch = 1",
        "query=" + REQ + "SELECT k FROM e", "fetch", "close"])
    assert out.steps[0]["code"] not in (0, -1), out.steps[0]
    ok(out.steps[1])
    assert out.steps[2]["rows_read"] == [["1"]]
    # The failed job ended its export and logged its sessions off; the next
    # request with a text of its own ran a job of its own.
    assert all(c.closed for c in gateway.connections[1:])
    assert len(gateway.drain.finished) == 2
    assert not gateway.drain.jobs


def test_a_workload_rule_and_the_session_database_reach_the_control_session(
        gateway, sql_harness):
    gateway.config.amp_numbers = list(range(8))
    gateway.config.set(CheckWorkloadSupport=1, QXWMFailFastSupport=1)
    gateway.drain.workload_sessions = 3
    gateway.drain.help_session = {75: 'we"ird', 44: "=S> Team='x';"}
    gateway.query("CREATE TABLE wl (k INTEGER)")
    gateway.query("INSERT INTO wl VALUES (1), (2)")
    sql = "{fn corvanta_sessions(5)}SELECT k FROM wl ORDER BY k"
    out = sql_harness(gateway, ["query=" + REQ + sql, "fetch"]
                      + answer("{fn corvanta_get_warnings}" + sql)
                      + ["close"])
    for s in out.steps:
        ok(s)
    assert out.steps[1]["rows_read"] == [["1"], ["2"]]
    assert len(export_sessions(gateway)) == 3
    assert "[Warning 569] Requested SESSIONS=5 was overridden by a Workload " \
        "Management rule as a session count of 3 for statement BEGIN " \
        "BULKDRAIN" in out.steps[3]["rows_read"][0][0]
    texts = [q.text or "" for q in gateway.requests]
    assert 'DATABASE "we""ird"' in texts
    # The session's query band goes in as a quoted literal.
    assert "SET QUERY_BAND='Team=''x'';' UPDATE FOR SESSION" in texts
    assert "CHECK WORKLOAD FOR BEGIN BULKDRAIN WITH NO SPOOL" in texts


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_empty_blocks_before_each_statements_rows(gateway, sql_harness,
                                                  spool):
    # Every statement's rows come behind blocks without rows; the fetch
    # reads past them into the rows and on into the next statement.
    gateway.config.amp_numbers = list(range(4))
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 3
    gateway.drain.empty_blocks = 300
    fill_keys(gateway, "s", 40)
    out = sql_harness(gateway, [
        "query=" + REQ + "{fn corvanta_sessions(3)}SELECT k FROM s ORDER BY "
        "k; SELECT k FROM s WHERE k < 5 ORDER BY k",
        "fetch", "nextrs", "fetch", "close"])
    for s in out.steps:
        ok(s)
    assert out.steps[1]["rows_read"] == [[str(i)] for i in range(1, 41)]
    assert out.steps[3]["rows_read"] == [[str(i)] for i in range(1, 5)]
    assert gateway.drain.finished[-1].blocks_sent >= 600


# The close (of the connection's session, or of the export's rows) from
# whose K-th allocation on every allocation fails: it still ends every
# session of the export, while the harness lives on and holds what it was
# given (the rows' handle, the connection).
@pytest.mark.parametrize("close", ["sessionclose", "close"])
@pytest.mark.parametrize("k", [1, 2, 3, 4, 6, 9, 13, 19, 27, 40])
def test_a_close_that_runs_out_of_memory_leaves_no_export_session(
        gateway, sql_harness, tmp_path, close, k):
    import threading
    gateway.drain.block_rows = 5
    fill_keys(gateway, "x", 60)
    release = tmp_path / "release"
    ran = {}

    def harness():
        try:
            ran["out"] = sql_harness(gateway, [
                "query=" + REQ + "{fn corvanta_sessions(2)}SELECT k FROM x "
                "ORDER BY k", "fetch=7", "fail-from=%d" % k, close,
                "waitfile=" + str(release)], timeout=180)
        except BaseException as e:  # told on the test's thread
            ran["error"] = e
    t = threading.Thread(target=harness)
    t.start()
    try:
        # The application session, the control session, two export
        # sessions.
        gateway.wait_for(lambda: len(export_sessions(gateway)) == 2,
                         timeout=60)
        jobs = gateway.connections[1:]
        assert len(jobs) == 3
        try:
            gateway.wait_for(lambda: all(c.closed for c in jobs),
                             timeout=60)
        except TimeoutError:
            pytest.fail("sessions left open by the close: %s" %
                        [c.conn_id for c in jobs if not c.closed])
    finally:
        release.touch()
        t.join()
    if "error" in ran:
        raise ran["error"]
    out = ran["out"]
    ok(out.steps[0])
    assert len(out.steps[1]["rows_read"]) == 7
    assert out.steps[2]["failed"] >= 1, out.steps[2]
