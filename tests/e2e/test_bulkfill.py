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
