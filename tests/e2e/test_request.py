"""Requests with bound values through executeSQLRequest against the simulated
gateway, on the legacy port and over TLS: rows inserted one at a time and in
a batch and selected back, the description by statement information and in
LOB mode, send-only and receive-only requests that pair up, warnings that
are errors, a request deadline with the Abort, and a batch whose failed rows
come back as statement errors."""

import re

import pytest

from corvanta_gateway import parcels as P
from corvanta_gateway import vocab

CREATE = "run=CREATE TABLE t (a INTEGER, b VARCHAR(10), c FLOAT)"
INSERT = "run=INSERT INTO t VALUES (?,?,?)"


@pytest.fixture(params=[False, True], ids=["legacy", "tls"])
def tls(request):
    return request.param


def ok(step):
    assert step["code"] == 0, step
    return step


def test_insert_rows_and_select_them_back(gateway, request_harness, tls):
    steps = request_harness(gateway, [
        "config", CREATE,
        "values=i:7,s:abc,n", INSERT,
        "batch=i:1,s:x,f:1.5|i:2,n,f:2.5", INSERT,
        "run=SELECT a,b,c FROM t ORDER BY a"], tls=tls)
    for s in steps:
        ok(s)
    one, batch, select = steps[2], steps[3], steps[4]
    assert (one["act"], one["count"], one["req"]) == (2, 1, 1)
    assert (batch["act"], batch["count"], batch["req"]) == (2, 2, 2)
    # The cursor stands on the first of three records: no NULL, 1, "x", 1.5.
    assert (select["cols"], select["flavor"], select["records"]) == (3, 10, 3)
    assert select["rec"] == "00" "00000001" "0001" "78" "3ff8000000000000"

    assert gateway.query("SELECT a, b, c FROM t ORDER BY a") == \
        [(1, "x", 1.5), (2, None, 2.5), (7, "abc", None)]
    reqs = gateway.requests
    assert [r.field_flavor for r in reqs[1:3]] == [vocab.PCLDATAINFO] * 2
    assert [r.row_flavor for r in reqs[1:3]] == [vocab.PCLINDICDATA] * 2
    assert [(f.raw_type, f.byte_count) for f in reqs[1].fields] == \
        [(497, 4), (449, 3), (449, 0)]
    assert reqs[1].values == [[7, "abc", None]]
    assert reqs[2].values == [[1, "x", 1.5], [2, None, 2.5]]
    assert [r.response_flavor for r in reqs] == [vocab.PCLBIGRESP] * 4
    assert gateway.errors == []


def test_statement_information_describes_the_values(gateway, request_harness):
    steps = request_harness(gateway, [
        "config", "run=CREATE TABLE s (a INTEGER, t TIMESTAMP(6))",
        "sip", "values=i:1,ts:2024-02-29 13:14:15.123456",
        "run=INSERT INTO s VALUES (?,?)",
        "sip", "run=SELECT a, t FROM s"])
    for s in steps:
        ok(s)
    insert = gateway.requests[1]
    assert insert.field_flavor == vocab.PCLSTATEMENTINFO
    assert insert.options.want_statement_info
    # The timestamp travels in its own type, described with its scale.
    assert [(f.raw_type, f.byte_count, f.precision, f.scale)
            for f in insert.fields] == [(497, 4, 0, 0), (765, 26, 26, 6)]
    assert gateway.query("SELECT a, t FROM s") == \
        [(1, "2024-02-29 13:14:15.123456")]
    assert (steps[3]["cols"], steps[3]["records"]) == (2, 1)
    assert gateway.errors == []


@pytest.mark.parametrize("select, resp", [("I", vocab.PCLBIGRESP),
                                          ("D", vocab.PCLBIGKEEPRESP)])
def test_lob_mode(gateway, request_harness, select, resp):
    steps = request_harness(gateway, [
        "config", CREATE,
        "lob", "lobselect=" + select, "batch=i:1,s:x,f:1.5|i:2,s:y,n",
        INSERT])
    ok(steps[2])
    insert = gateway.requests[1]
    assert insert.options.lob_mode
    assert insert.field_flavor == vocab.PCLDATAINFOX
    assert insert.row_flavor == vocab.PCLMULTIPARTINDICDATA
    assert insert.response_flavor == resp
    assert insert.values == [[1, "x", 1.5], [2, "y", None]]
    assert gateway.errors == []


def test_send_only_and_receive_only_pair_up(gateway, request_harness, tls):
    steps = request_harness(gateway, [
        "config", CREATE,
        "sendonly", "values=i:5,s:sent,f:0.5", INSERT,
        "receiveonly", "run=",
        "run=SELECT COUNT(*) FROM t"], tls=tls)
    sent, received, after = steps[2], steps[3], steps[4]
    # The send-only request reads nothing; the receive-only one sends
    # nothing and takes the response's request number.
    assert ok(sent)["count"] == 0 and sent["req"] == 0
    assert ok(received)["count"] == 1 and received["act"] == 2
    starts = gateway.received("Start")
    assert len(starts) == 3
    assert received["req"] == starts[1].header.request == 1
    # The next request takes the next number.
    assert ok(after)["req"] == 2
    assert gateway.query("SELECT a, b FROM t") == [(5, "sent")]


@pytest.mark.parametrize("code", [5526, 5603, 7980])
@pytest.mark.parametrize("status", ["success", "statement_status"])
def test_warnings_that_are_errors(gateway, request_harness, code, status):
    if status == "success":
        head = P.success(1, 0, vocab.ACT_SELECT, code, 0, "not done")
    else:
        head = P.statement_status(1, 0, vocab.ACT_SELECT,
                                  warnings=[(code, 0, "not done")])
    gateway.script.on(kind="Start", sql="SELECT 1").reply(
        [head, P.end_statement(1), P.end_request()])
    steps = request_harness(gateway, ["config", "run=SELECT 1",
                                      "run=SELECT 2"])
    failed, after = steps[1], steps[2]
    assert failed["code"] == code and failed["warn"] == code, failed
    assert "[Corvanta Database] [Error %d] not done" % code in failed["text"]
    assert "Caused by [Corvanta Database] [Warning %d] not done" % code \
        in failed["text"]
    assert ok(after)["warn"] == 0


def test_other_warnings_are_not_errors(gateway, request_harness):
    gateway.script.on(kind="Start", sql="SELECT 1").reply(
        [P.success(1, 0, 1, 5604, 0, "just so"), P.end_statement(1),
         P.end_request()])
    steps = request_harness(gateway, ["config", "run=SELECT 1"])
    assert ok(steps[1])["warn"] == 5604


def test_a_request_deadline_sends_the_abort(gateway, request_harness, tls):
    gateway.script.on(kind="Start", sql=re.compile("slow")).stall()
    steps = request_harness(gateway, [
        "config", CREATE, "values=i:1,s:a,f:1", "timeout=150",
        "run=INSERT INTO t VALUES (?,?,?) /* slow */",
        "run=SELECT COUNT(*) FROM t"], tls=tls)
    timed_out, after = steps[2], steps[3]
    assert timed_out["code"] == 531 and timed_out["abort"] == 1, timed_out
    assert "so an Abort Request was sent" in timed_out["text"]
    assert ok(after)["act"] == 1
    assert gateway.query("SELECT COUNT(*) FROM t") == [(0,)]


def test_failed_rows_of_an_independent_batch(gateway, request_harness):
    gateway.config.set(StatementIndependenceSupport=1)
    steps = request_harness(gateway, [
        "config", "run=CREATE TABLE u (a INTEGER NOT NULL, b VARCHAR(10))",
        "batch=i:1,s:a|n,s:b|i:3,s:c|n,s:d",
        "run=INSERT INTO u VALUES (?,?)"])
    batch = steps[2]
    insert = gateway.requests[1]
    assert insert.options.statement_independence
    assert batch["batcherrors"] == "2:3604;4:3604", batch
    assert gateway.query("SELECT a, b FROM u ORDER BY a") == \
        [(1, "a"), (3, "c")]


def test_an_export_session_sends_the_request_parcel(gateway, request_harness):
    steps = request_harness(gateway, ["config", "partition=EXPORT",
                                      "run=SELECT 1"])
    ok(steps[1])
    start = gateway.received("Start")[0]
    assert [p.flavor for p in start.parcels] == [vocab.PCLREQUEST,
                                                 vocab.PCLBIGRESP]
