"""Every way out of a Bulkfill load (a COMMIT, an auto-commit INSERT, a
ROLLBACK, the close of the connection) against everything that can end the
call while its END LOADING is out (the answer, a cut reply, the request's
time-out, the host's cancel, a failed allocation), with the database
carrying END LOADING out or not. Each row checks what the table holds, the
loads the gateway holds, and the words: rows END LOADING committed are
never emptied and are said to be committed; a load whose END LOADING did
not end it is ended as a rollback ends it (and said to be), or named as
left open; rows a rollback's END LOADING kept are said to have stayed."""

import re

import pytest

from test_bulkfill import (COMMIT, OFF, REQ, ROWS_KEPT, THROWN, no_load_left,
                           ok, start_texts)

INSERT = REQ + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)"
ROWS = 6
COMMITTED = "END LOADING committed the load's rows"
UNREAD = ("END LOADING went out and its answer was not read, so the load "
          "has either committed its rows or still holds the table")
ROLLED_BACK = "was rolled back: the load still held the table"
LEFT_OPEN = "was left open: the load holds the table"
# A request time-out well past the load's own steps on a loaded machine,
# and well short of an Abort's reply time.
TIMEOUT_MS = 4000


def end_loading_rule(gateway, ends, carried):
    """Makes the gateway treat the first END LOADING as `ends` asks, after
    carrying it out or not; returns a list that holds True once the
    database carried that END LOADING out."""
    done = []
    end = re.compile("^END LOADING")
    if ends.startswith("fail"):
        ends = "fail"
    if not carried and ends != "fail":
        # Answered with a refusal before anything is carried out; for the
        # other ends the refusal never reaches the driver.
        rule = gateway.script.on(kind="Start", sql=end, times=1)
        if ends in ("timeout", "cancel"):
            rule.stall()
            return done
        rule.reply_error(3598, "Concurrent change conflict")
        if ends == "answer":
            return done
    rule = gateway.script.on(kind="Start", sql=end, times=1)
    if ends == "cut":
        rule.close()
    elif ends in ("timeout", "cancel"):
        rule.withhold()
    else:
        rule.transform(lambda m: done.append(True) or m)
    if carried and ends != "fail":
        done.append(True)
    return done


def steps_for(way, ends):
    """The harness steps of the way out, and the index of its result."""
    modifier = {"timeout": ["timeout=%d" % TIMEOUT_MS]}.get(ends, [])
    if ends.startswith("fail"):
        # From the allocation that sends END LOADING (1), or one while its
        # reply is read (30), eight in a row.
        modifier = ["fail-at-end-loading=%s,8" % ends[len("fail"):]]
    create = ["exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))"]
    if way == "INSERT":
        return create + ["pairs=%d" % ROWS] + modifier + \
            ["exec=" + INSERT, "sessionclose"], 1
    begun = create + [OFF, "pairs=%d" % ROWS, "exec=" + INSERT]
    if way == "COMMIT":
        return begun + modifier + [COMMIT, "sessionclose"], 3
    if way == "ROLLBACK":
        return begun + modifier + ["exec=ROLLBACK", "sessionclose"], 3
    return begun + modifier + ["sessionclose"], 3


# The host's cancel: test_a_cancel_while_end_loading_is_out below.
CASES = [(way, ends, carried)
         for way in ("COMMIT", "INSERT", "ROLLBACK", "close")
         for ends in ("answer", "cut", "timeout", "fail1", "fail30")
         for carried in (True, False)
         # A close has no request time-out of its own (its own deadline is
         # another test's).
         if not (way == "close" and ends == "timeout")
         # A failed allocation carries out or not as it falls.
         and not (ends.startswith("fail") and not carried)]


@pytest.mark.parametrize("way,ends,carried", CASES)
def test_every_way_out_tells_what_end_loading_did(gateway, sql_harness, way,
                                                  ends, carried):
    carried_out = end_loading_rule(gateway, ends, carried)
    steps, at = steps_for(way, ends)
    out = sql_harness(gateway, steps, timeout=120)
    texts = start_texts(gateway)
    assert ends.startswith("fail") or \
        any(t.startswith("END LOADING") for t in texts), texts
    step, close = out.steps[at], out.steps[-1]
    said = [s["text"] for s in out.steps[at:] if s["code"] != 0]
    (n,), = gateway.query("SELECT COUNT(*) FROM t")
    committing = way in ("COMMIT", "INSERT")
    thrown = step["code"] != 0 and step["text"] == THROWN
    if ends == "answer" and carried:
        ok(step)
        ok(close)
        assert no_load_left(gateway)
        assert n == (ROWS if committing else 0), n
        return
    assert step["code"] != 0 or ends.startswith("fail"), step
    if committing:
        # One path whatever ended the call: the database is asked before
        # any abort. Committed rows stay and are said to be; a load still
        # running is ended as a rollback ends it, and said to be. Memory
        # that runs out may keep the question from being asked: the words
        # then say both, and a load still holding the table is named.
        if ends.startswith("fail") and (UNREAD in step["text"] or thrown):
            if not no_load_left(gateway):
                assert any(LEFT_OPEN in t for t in said), said
                assert LEFT_OPEN in close["text"], said
            else:
                assert n in (0, ROWS), n
            return
        assert no_load_left(gateway), (list(gateway.bulk.loads), said)
        if carried_out:
            assert n == ROWS, (n, said)
            after = texts[[i for i, t in enumerate(texts)
                           if t.startswith("END LOADING")][0] + 1:]
            assert not [t for t in after if t.startswith(
                ("BEGIN LOADING", "DELETE"))], after
            if step["code"] != 0 and not thrown:
                assert COMMITTED in step["text"], step["text"]
        else:
            assert n == 0, (n, said)
            assert "committed" not in step["text"], step["text"]
            if ends not in ("answer", "fail1") and not thrown:
                assert ROLLED_BACK in step["text"], step["text"]
        ok(close)
        return
    # A rollback's END LOADING: whatever it did is said, by the call and
    # by the close after it, which may be the only words that reach the
    # host.
    if ends == "answer" and way == "ROLLBACK":
        # Refused: the load ran on, and the close ends it.
        assert no_load_left(gateway)
        assert n == 0, n
        ok(close)
        return
    if not no_load_left(gateway):
        assert any(LEFT_OPEN in t for t in said), said
        assert LEFT_OPEN in close["text"], said
        return
    assert n in (0, ROWS), n
    if n == ROWS:
        assert ROWS_KEPT in close["text"], said
        if way == "ROLLBACK" and not thrown:
            assert ROWS_KEPT in step["text"], said


@pytest.mark.parametrize("way", ["COMMIT", "INSERT"])
@pytest.mark.parametrize("carried", [True, False])
def test_a_cancel_while_end_loading_is_out(gateway, go_host, session_params,
                                           way, carried):
    # The host cancels once the gateway holds END LOADING, carried out with
    # its reply withheld, or stalled before it ran. The database is asked
    # before any abort: committed rows stay and the error says so; a load
    # still running is ended and its table emptied, and the error says
    # that.
    import threading
    from test_bulkdrain_waits import in_thread
    from test_host_bulk import run
    release = threading.Event()
    rule = gateway.script.on(kind="Start", sql=re.compile("^END LOADING"),
                             times=1)
    rule.withhold() if carried else rule.hold(release)
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    rows = [[k, "r%d" % k] for k in range(1, ROWS + 1)]
    if way == "COMMIT":
        run(go_host, conn, "{fn corvanta_nativesql}"
            "{fn corvanta_autocommit_off}")
        assert run(go_host, conn, INSERT, rows) == ROWS
        t, box = in_thread(lambda: run(go_host, conn, "{fn corvanta_commit}"))
    else:
        t, box = in_thread(lambda: run(go_host, conn, INSERT, rows))
    try:
        assert gateway.wait_for(lambda: rule.used, timeout=60)
        go_host.cancel(conn)
        t.join(60)
        assert not t.is_alive(), "the call still waits for END LOADING"
    finally:
        release.set()
    assert "error" in box, box
    text = box["error"].text
    assert re.search(r"\[Error 530\]", text), text
    assert no_load_left(gateway), list(gateway.bulk.loads)
    (n,), = gateway.query("SELECT COUNT(*) FROM t")
    if carried:
        assert n == ROWS, (n, text)
        assert COMMITTED in text, text
    else:
        assert n == 0, (n, text)
        assert ROLLED_BACK in text, text
    go_host.close_connection(conn)


# The Abort reply time the driver waits by default, and what a loaded
# machine adds to it.
ABORT_REPLY = 10.0
MARGIN = 6.0


@pytest.mark.parametrize("how", ["cancel", "close"])
def test_a_load_whose_sessions_went_silent_ends_by_one_deadline(
        gateway, go_host, session_params, how):
    # After a first execution the gateway answers nothing more, Logoffs
    # included. The cancel of the next execution, or the close of the
    # connection while it runs, ends the load's end (its sessions' close,
    # the question whether the load holds the table) by one deadline an
    # Abort reply time from the call, not one such time per wait.
    import time
    from test_bulkfill_waits import Stall, a_load_begun, any_session, \
        in_thread
    from test_host_bulk import run
    conn = a_load_begun(go_host, gateway, session_params)
    stall = Stall(gateway, any_session)
    Stall(gateway, any_session, kind="Logoff")
    rows = [[k, "r%d" % k] for k in range(11, 17)]
    t, box = in_thread(lambda: run(go_host, conn, INSERT, rows))
    assert gateway.wait_for(lambda: stall.held > 0, timeout=60)
    start = time.monotonic()
    if how == "cancel":
        go_host.cancel(conn)
        t.join(60)
    else:
        closer, _ = in_thread(lambda: go_host.close_connection(conn))
        closer.join(60)
        t.join(60)
    took = time.monotonic() - start
    assert not t.is_alive(), "the INSERT still waits"
    assert "error" in box, box
    assert took < ABORT_REPLY + MARGIN, (took, [l for l in box["error"].text.splitlines() if "Version" in l])


def test_a_committed_load_is_over_for_the_next_load_of_its_table(
        gateway, sql_harness):
    # Under auto-commit each INSERT ends its own load: the next one on the
    # same connection begins a load of its own, whatever the first left in
    # its stage (committed), and nothing ends or empties the first's rows.
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))",
        "pairs=3", "exec=" + INSERT, "pairs=4", "exec=" + INSERT,
        "sessionclose"])
    for s in out.steps:
        ok(s)
    assert gateway.query("SELECT COUNT(*) FROM t") == [(7,)]
    assert no_load_left(gateway)
    assert sum(t.startswith("BEGIN LOADING")
               for t in start_texts(gateway)) == 2


def test_a_retry_after_an_unread_end_loading_loads_afresh(gateway,
                                                          sql_harness):
    # An auto-commit INSERT whose END LOADING the database carries out and
    # whose reply is cut, and whose question whether a load still holds
    # the table is refused once: its error says both are possible. The
    # same INSERT again, on the same connection, asks again, learns that
    # the first load committed its rows, sees to the error tables that load
    # left, and loads its own rows after them.
    gateway.script.on(kind="Start", sql=re.compile("^END LOADING"),
                      times=1).close()
    def after_end(conn, header, text):
        return any(t.startswith("END LOADING") for t in start_texts(gateway))
    gateway.script.on(kind="Start", sql=re.compile(r"WHERE 1=2"), times=1,
                      when=after_end).reply_error(3807, "Object gone for now")
    out = sql_harness(gateway, [
        "exec=CREATE TABLE t (k INTEGER, v VARCHAR(20))",
        "pairs=%d" % ROWS, "exec=" + INSERT,
        "pairs=%d" % ROWS, "exec=" + INSERT, "sessionclose"], timeout=120)
    first, retry, close = out.steps[1], out.steps[2], out.steps[3]
    assert first["code"] != 0 and UNREAD in first["text"], first
    ok(retry)
    ok(close)
    assert no_load_left(gateway), list(gateway.bulk.loads)
    assert gateway.query("SELECT COUNT(*) FROM t") == [(2 * ROWS,)]
    texts = start_texts(gateway)
    assert sum(t.startswith("BEGIN LOADING") for t in texts) == 2, texts


@pytest.mark.parametrize("way", ["COMMIT", "INSERT"])
def test_a_load_whose_end_loading_is_refused_keeps_sessions_while_it_holds_the_table(
        gateway, sql_harness, way):
    # The database refuses END LOADING, the commit's and then the one of
    # the rollback that ends the load over new sessions: the load still
    # holds the table, and the job keeps the sessions of its last attempt,
    # and no others, for its close to end the load. The close does: the
    # table is empty, no load is left, and every job session is closed.
    gateway.script.on(kind="Start", sql=re.compile("^END LOADING"),
                      times=2).reply_error(3598, "Concurrent change conflict")
    seen = {}

    def job_sessions():
        return [c for c in gateway.connections if c.connect_function in (1, 2)]

    def at_next_request(conn, header, text):
        # A close the driver made lands on the gateway a moment later.
        gateway.wait_for(lambda: len([c for c in job_sessions()
                                      if not c.closed]) <= 4, timeout=30)
        seen["loads"] = list(gateway.bulk.loads)
        seen["open"] = [c.conn_id for c in job_sessions() if not c.closed]
        seen["all"] = len(job_sessions())
        return True
    gateway.script.on(kind="Start", sql=re.compile("^SELECT 7"), times=1,
                      when=at_next_request).transform(lambda m: m)
    steps, at = steps_for(way, "answer")
    steps = steps[:-1] + ["exec=SELECT 7", "sessionclose"]
    out = sql_harness(gateway, steps, timeout=120)
    step, close = out.steps[at], out.steps[-1]
    assert step["code"] != 0 and "[Error 3598]" in step["text"], step
    assert LEFT_OPEN in step["text"], step["text"]
    ok(out.steps[-2])
    # The load held the table, run by the four sessions (control, auxiliary
    # and two load sessions) of the rollback's attempt; the first four,
    # which the rollback replaced, were closed.
    assert seen["loads"], seen
    assert len(seen["open"]) == 4 and seen["all"] == 8, seen
    ok(close)
    assert no_load_left(gateway), list(gateway.bulk.loads)
    assert gateway.query("SELECT COUNT(*) FROM t") == [(0,)]
    assert gateway.wait_for(lambda: all(c.closed for c in job_sessions()),
                            timeout=30)
