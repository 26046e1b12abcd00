"""A Bulkfill load against a gateway that never answers a load session's
rows or the END LOADING: a cancel or the request's time-out ends the
INSERT that waits, with its own error, long before the gateway would
answer; the load is rolled back, and the same INSERT loads again on a fresh
connection. An execution after an earlier request of the same load has
ended (its time-out released with it) is not ended by that request's
context. The clean-ups that run on fresh sessions (the rollback after a
lost load session, a commit's or a ROLLBACK's end of the load) and the job
sessions' logons are freed the same way by a cancel or a close. A clean-up
waits for each reply as long as an Abort's, however long all of them take:
one the gateway never answers is cut, with an error that says which and
why, and a load left open then says so, and what ends it."""

import re

import pytest

from corvanta_host import HostError
from test_bulkdrain_waits import in_thread
from test_host_bulk import run, select

FILL = "{fn corvanta_require_bulkfill}"
NATIVE = "{fn corvanta_nativesql}"
INSERT = FILL + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)"

# A call that the mend frees at once is given this long on a loaded
# machine; the stalled gateway never answers at all.
DEADLINE = 60

CANCELLED = re.compile(r"\[Error 530\].*canceled by another thread")
TIMED_OUT = re.compile(r"\[Error 531\].*context timeout expired")
# A clean-up's wait that its bound cut, and a load it left open.
END_LOADING_CUT = re.compile(r"The Bulkfill clean-up cut its wait for the "
                             r"reply to END LOADING: none came within \d")
LEFT_OPEN = re.compile(r'Bulkfill of database table "[^"]+"\."t" was left '
                       r'open: the load holds the table, with the rows it '
                       r'took, .* until a session runs (BEGIN LOADING \S+ '
                       r'ERRORFILES .+? WITH INTERVAL) and then END LOADING, '
                       r'which end the load')


def rows_from(first, count):
    return [[k, "r%d" % k] for k in range(first, first + count)]


def ends_in_time(t):
    t.join(DEADLINE)
    return not t.is_alive()


class Stall:
    """Stalls the requests `when` picks until turned off, so that the
    rollback after the interruption and the later loads are answered.
    `held` counts the requests it has stalled: the gateway's `running`
    alone may still show a request of the execution before, whose reply has
    gone out but whose handling the gateway has not yet finished, and a
    cancel made then ends no request (the INSERT, not yet started, runs
    under the fresh context the cancel leaves)."""

    def __init__(self, gateway, when, sql=None, times=None, kind="Start"):
        self.on = True
        self.held = 0
        gateway.script.on(kind=kind, sql=sql, times=times,
                          when=self._picks(when)).stall()

    def _picks(self, when):
        def picks(conn, header, text):
            # The rule's last test: true means this request is stalled.
            if not (self.on and when(conn, header, text)):
                return False
            self.held += 1
            return True
        return picks


def is_load_session(conn, header, text):
    return (conn.partition or "").strip().lower() == "bulkfill"


def any_session(conn, header, text):
    return True


@pytest.mark.parametrize("how", ["cancel", "timeout"])
@pytest.mark.parametrize("what", ["rows", "END LOADING"])
def test_an_interruption_frees_an_insert_whose_load_never_answers(
        gateway, go_host, session_params, what, how):
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    if what == "rows":
        # A first execution that finished: the job, its sessions and its
        # context are the ones the stalled second execution runs with.
        run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
        assert run(go_host, conn, INSERT, rows_from(1, 4)) == 4
        stall = Stall(gateway, is_load_session)
    else:
        # Under auto-commit the INSERT ends its load itself. The END
        # LOADING of the rollback that follows is answered.
        stall = Stall(gateway, any_session, re.compile("END LOADING"), 1)
    sql = INSERT if how == "cancel" else \
        "{fn corvanta_request_timeout(2)}" + INSERT
    t, box = in_thread(lambda: run(go_host, conn, sql, rows_from(11, 6)))
    if how == "cancel":
        # Once the gateway holds a request of this INSERT, the INSERT runs
        # under the context the cancel ends.
        assert gateway.wait_for(lambda: stall.held > 0, timeout=DEADLINE)
        go_host.cancel(conn)
    assert ends_in_time(t), "the INSERT still waits for the gateway"
    stall.on = False
    assert "error" in box, box
    pattern = CANCELLED if how == "cancel" else TIMED_OUT
    assert pattern.search(box["error"].text), box["error"].text
    closer, _ = in_thread(lambda: go_host.close_connection(conn))
    assert ends_in_time(closer), "the close waits for the stalled gateway"
    # The load was rolled back: the same INSERT loads afresh on a new
    # connection, and only its rows are in the table.
    conn = go_host.create_connection(session_params(gateway))
    assert run(go_host, conn, INSERT, rows_from(21, 3)) == 3
    assert select(go_host, conn, "SELECT k, v FROM t ORDER BY k") == \
        rows_from(21, 3)
    go_host.close_connection(conn)
    assert not gateway.bulk.loads


@pytest.mark.parametrize("end", ["commit", "ROLLBACK"])
def test_an_execution_after_a_request_whose_time_out_was_released(
        gateway, go_host, session_params, end):
    # The job is made under the first request's time-out, which is released
    # when that request returns: the later executions, and the commit's or
    # the ROLLBACK's end of the load on the job's sessions, run under their
    # own requests and are not ended by it.
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
    assert run(go_host, conn, "{fn corvanta_request_timeout(30)}" + INSERT,
               rows_from(1, 4)) == 4
    assert run(go_host, conn, INSERT, rows_from(5, 3)) == 3
    assert run(go_host, conn, INSERT, rows_from(8, 2)) == 2
    if end == "commit":
        run(go_host, conn, "{fn corvanta_commit}")
        assert select(go_host, conn, "SELECT k, v FROM t ORDER BY k") == \
            rows_from(1, 9)
        go_host.close_connection(conn)
        assert gateway.bulk.finished[-1].loaded == 9
        return
    run(go_host, conn, "ROLLBACK")
    assert select(go_host, conn, "SELECT k, v FROM t ORDER BY k") == []
    go_host.close_connection(conn)
    assert not gateway.bulk.loads


def a_load_begun(go_host, gateway, session_params):
    """A new connection with auto-commit off whose load has taken a first
    execution's rows: the job and its sessions the tests stall."""
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
    assert run(go_host, conn, INSERT, rows_from(1, 4)) == 4
    return conn


def closes_in_time(go_host, conn):
    closer, _ = in_thread(lambda: go_host.close_connection(conn))
    assert ends_in_time(closer), "the close waits for the stalled gateway"


def every_session_closed(gateway):
    assert gateway.wait_for(
        lambda: all(c.closed for c in gateway.connections), timeout=DEADLINE)


def loads_afresh(go_host, conn, gateway, session_params):
    """After the interrupted call: the connection closes in time, and the
    load was cleared away, so that the same INSERT loads afresh on a new
    connection and only its rows are in the table."""
    closes_in_time(go_host, conn)
    loads_on_a_new_connection(go_host, gateway, session_params)


def loads_on_a_new_connection(go_host, gateway, session_params):
    """The same INSERT loads afresh on a new connection, only its rows are
    in the table, and every session ends."""
    conn = go_host.create_connection(session_params(gateway))
    assert run(go_host, conn, INSERT, rows_from(21, 3)) == 3
    assert select(go_host, conn, "SELECT k, v FROM t ORDER BY k") == \
        rows_from(21, 3)
    go_host.close_connection(conn)
    assert not gateway.bulk.loads
    every_session_closed(gateway)


def cancelled_in_time(go_host, conn, gateway, stall, call):
    """Runs call on a thread of its own, cancels it once the gateway holds
    one of its requests; the error the call returned."""
    t, box = in_thread(call)
    assert gateway.wait_for(lambda: stall.held > 0, timeout=DEADLINE)
    go_host.cancel(conn)
    assert ends_in_time(t), "the call still waits for the gateway"
    stall.on = False
    assert "error" in box, box
    assert CANCELLED.search(box["error"].text), box["error"].text
    return box["error"]


def test_a_cancel_frees_the_rollback_after_a_lost_load_session(
        gateway, go_host, session_params):
    conn = a_load_begun(go_host, gateway, session_params)
    # The next execution loses a load session: the load is rolled back over
    # fresh sessions, whose END LOADING goes unanswered.
    gateway.script.on(kind="Start", when=is_load_session, times=1).close()
    stall = Stall(gateway, any_session, re.compile("END LOADING"), 1)
    cancelled_in_time(go_host, conn, gateway, stall,
                      lambda: run(go_host, conn, INSERT, rows_from(11, 6)))
    loads_afresh(go_host, conn, gateway, session_params)


def test_a_cancel_frees_a_commit_whose_end_loading_never_answers(
        gateway, go_host, session_params):
    conn = a_load_begun(go_host, gateway, session_params)
    stall = Stall(gateway, any_session, re.compile("END LOADING"), 1)
    cancelled_in_time(go_host, conn, gateway, stall,
                      lambda: run(go_host, conn, "{fn corvanta_commit}"))
    loads_afresh(go_host, conn, gateway, session_params)


def test_a_cancel_frees_an_insert_whose_workload_check_never_answers(
        gateway, go_host, session_params):
    gateway.config.set(CheckWorkloadSupport=1, QXWMFailFastSupport=1)
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    # The control session has logged on; its load sessions are yet to.
    stall = Stall(gateway, any_session, re.compile("CHECK WORKLOAD FOR"), 1)
    cancelled_in_time(go_host, conn, gateway, stall,
                      lambda: run(go_host, conn, INSERT, rows_from(11, 6)))
    loads_afresh(go_host, conn, gateway, session_params)


def ended_as_told(go_host, conn, gateway, session_params, left_open, sent,
                  autocommit):
    """What the error of a load left open says holds: until it ends,
    another session's request on the table fails with 2652; the statements
    it names end it, and the rows it took stay (those of the load's first
    execution, and perhaps some of `sent`). Then the connection loads into
    the table again."""
    other = go_host.create_connection(session_params(gateway))
    with pytest.raises(HostError, match=r"\[Error 2652\]"):
        select(go_host, other, "SELECT k FROM t")
    run(go_host, other, left_open.group(1))
    run(go_host, other, "END LOADING")
    assert not gateway.bulk.loads
    kept = select(go_host, other, "SELECT k, v FROM t ORDER BY k")
    first = [] if autocommit else rows_from(1, 4)
    assert all(row in kept for row in first), kept
    assert all(row in first + sent for row in kept), kept
    go_host.close_connection(other)
    assert run(go_host, conn, INSERT, rows_from(21, 3)) == 3
    if not autocommit:
        run(go_host, conn, "{fn corvanta_commit}")
    assert select(go_host, conn, "SELECT k, v FROM t ORDER BY k") == \
        kept + rows_from(21, 3)
    go_host.close_connection(conn)
    assert not gateway.bulk.loads
    every_session_closed(gateway)


@pytest.mark.parametrize("autocommit", [False, True])
def test_the_rollback_after_a_lost_load_session_is_not_waited_for_ever(
        gateway, go_host, session_params, autocommit):
    # No cancel: the rollback's END LOADING is waited for as long as an
    # Abort's reply, and the INSERT then returns with its own error first.
    if autocommit:
        # The INSERT begins the load it loses a session of.
        conn = go_host.create_connection(session_params(gateway))
        run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    else:
        conn = a_load_begun(go_host, gateway, session_params)
    gateway.script.on(kind="Start", when=is_load_session, times=1).close()
    stall = Stall(gateway, any_session, re.compile("END LOADING"))
    t, box = in_thread(lambda: run(go_host, conn, INSERT, rows_from(11, 6)))
    assert ends_in_time(t), "the INSERT waits for its rollback for ever"
    stall.on = False
    assert stall.held > 0
    assert "error" in box, box
    text = box["error"].text
    # The lost session's error, then the rollback's cut and the load left
    # open: no interruption.
    errors = text.split("\n[Version ")
    assert "[Error 53" not in text, text
    assert "Lost connection" in errors[0], text
    assert not END_LOADING_CUT.search(errors[0]), text
    assert any(END_LOADING_CUT.search(e) for e in errors[1:-1]), text
    left_open = LEFT_OPEN.search(errors[-1])
    assert left_open, text
    ended_as_told(go_host, conn, gateway, session_params, left_open,
                  rows_from(11, 6), autocommit)


class Slow:
    """Delays every request until turned off."""

    def __init__(self, gateway, seconds):
        self.on = True
        gateway.script.on(kind="Start",
                          when=lambda conn, header, text: self.on
                          ).delay(seconds)


def test_a_rollback_against_a_gateway_that_answers_every_request_late(
        gateway, go_host, session_params):
    # Each of the rollback's requests is answered well within an Abort's
    # reply time, all of them together not: only a wait for one reply is
    # bounded, so the load is ended and the table emptied.
    conn = a_load_begun(go_host, gateway, session_params)
    slow = Slow(gateway, 2.0)
    run(go_host, conn, "ROLLBACK")
    slow.on = False
    assert not gateway.bulk.loads
    assert select(go_host, conn, "SELECT k, v FROM t ORDER BY k") == []
    go_host.close_connection(conn)
    every_session_closed(gateway)


def test_a_rollback_whose_end_loading_never_answers_is_cut(
        gateway, go_host, session_params):
    # No cancel: the END LOADING of the ROLLBACK's end of the load is waited
    # for as long as an Abort's reply; the ROLLBACK then says what it cut
    # and why, and that the load is left open.
    conn = a_load_begun(go_host, gateway, session_params)
    stall = Stall(gateway, any_session, re.compile("END LOADING"), 1)
    t, box = in_thread(lambda: run(go_host, conn, "ROLLBACK"))
    assert ends_in_time(t), "the ROLLBACK waits for the gateway for ever"
    assert stall.held == 1
    assert "error" in box, box
    text = box["error"].text
    errors = text.split("\n[Version ")
    assert "[Error 53" not in text, text
    assert END_LOADING_CUT.search(errors[0]), text
    left_open = LEFT_OPEN.search(errors[-1])
    assert left_open, text
    ended_as_told(go_host, conn, gateway, session_params, left_open, [],
                  False)


def test_a_cancel_frees_a_rollback_whose_end_loading_never_answers(
        gateway, go_host, session_params):
    conn = a_load_begun(go_host, gateway, session_params)
    # The ROLLBACK ends the load over fresh sessions; their END LOADING goes
    # unanswered.
    stall = Stall(gateway, any_session, re.compile("END LOADING"), 1)
    cancelled_in_time(go_host, conn, gateway, stall,
                      lambda: run(go_host, conn, "ROLLBACK"))
    closes_in_time(go_host, conn)
    every_session_closed(gateway)


def test_a_close_frees_a_commit_against_a_gateway_that_never_answers_it(
        gateway, go_host, session_params):
    conn = a_load_begun(go_host, gateway, session_params)
    # Every END LOADING goes unanswered, the abort's after the close too.
    stall = Stall(gateway, any_session, re.compile("END LOADING"))
    t, box = in_thread(lambda: run(go_host, conn, "{fn corvanta_commit}"))
    assert gateway.wait_for(lambda: stall.held > 0, timeout=DEADLINE)
    closes_in_time(go_host, conn)
    assert ends_in_time(t), "the commit still waits for the gateway"
    stall.on = False
    assert "error" in box, box
    every_session_closed(gateway)


def nth_logon(n):
    """Picks the n-th session's logon (Connect) from now on."""
    seen = []

    def picks(conn, header, text):
        seen.append(conn.conn_id)
        return len(seen) == n
    return picks


@pytest.mark.parametrize("how", ["cancel", "close"])
def test_an_interruption_frees_an_insert_whose_load_session_never_logs_on(
        gateway, go_host, session_params, how):
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    # The control and the auxiliary sessions log on; the first load
    # session's logon goes unanswered.
    stall = Stall(gateway, nth_logon(3), kind="Connect")
    t, box = in_thread(lambda: run(go_host, conn, INSERT, rows_from(11, 6)))
    assert gateway.wait_for(lambda: stall.held > 0, timeout=DEADLINE)
    if how == "cancel":
        go_host.cancel(conn)
        assert ends_in_time(t), "the INSERT still waits for the logon"
        stall.on = False
        assert "error" in box, box
        assert CANCELLED.search(box["error"].text), box["error"].text
        loads_afresh(go_host, conn, gateway, session_params)
        return
    closes_in_time(go_host, conn)
    assert ends_in_time(t), "the INSERT still waits for the logon"
    stall.on = False
    assert "error" in box, box
    every_session_closed(gateway)


@pytest.mark.parametrize("fault,how", [("withhold", "cancel"),
                                       ("withhold", "close"),
                                       ("close", None)])
def test_a_load_whose_begin_loading_reply_is_lost_is_ended(
        gateway, go_host, session_params, fault, how):
    # The gateway begins the load and then never answers BEGIN LOADING, or
    # drops the control session instead of answering; a cancel or a close
    # ends the INSERT that waits. The load may be running from the moment
    # BEGIN LOADING went out: it is ended over new sessions, so that it
    # holds the table no longer and the error says nothing left open.
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    rule = gateway.script.on(kind="Start", sql=re.compile("^BEGIN LOADING"),
                             times=1)
    getattr(rule, fault)()
    t, box = in_thread(lambda: run(go_host, conn, INSERT, rows_from(11, 6)))
    if how is not None:
        # The load is begun and its reply held back: the INSERT waits.
        assert gateway.wait_for(lambda: rule.used and gateway.bulk.loads,
                                timeout=DEADLINE)
    if how == "cancel":
        go_host.cancel(conn)
    elif how == "close":
        closes_in_time(go_host, conn)
    assert ends_in_time(t), "the INSERT still waits for BEGIN LOADING"
    assert "error" in box, box
    text = box["error"].text
    if how == "cancel":
        assert CANCELLED.search(text), text
    assert not LEFT_OPEN.search(text), text
    assert not gateway.bulk.loads
    if how != "close":
        closes_in_time(go_host, conn)
    # Every session may use the table, and the same INSERT loads afresh.
    conn = go_host.create_connection(session_params(gateway))
    assert select(go_host, conn, "SELECT k, v FROM t ORDER BY k") == []
    go_host.close_connection(conn)
    loads_on_a_new_connection(go_host, gateway, session_params)
