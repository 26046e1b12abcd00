"""A gateway that answers a Continue late, or goes silent, as a host meets
it. A fetch that continues the response waits under its rows' call
context: a cancel ends it with an Abort, whose reply (or the late reply of
the Continue) keeps the session; a gateway that answers neither within the
Abort reply time loses the session. The cancel that a close of rows sends
waits without a context: only a gateway still silent after the Abort reply
time has it cut. A close of the connection cuts either at once. A cut call
ends with its error, the calls queued behind it end with it, and the
session is gone."""

import re
import threading
import time

import pytest

from corvanta_host import GoHost, HostError
from host_call import Call
from host_fixture import logon_params

# A call that a close frees ends at once, one that a cancel frees after
# the session's Abort reply time; the bound only tells "ends" from "waits
# for ever" on a busy machine. That the cut waited for the Abort reply
# time is shown by the breaker's own tests, which see its deadline.
BOUND = 60.0
# The session's Abort reply time (the driver's own, 10 s).
ABORT_REPLY = 10.0
# A request whose Abort goes unanswered.
ABORT_UNANSWERED = "No reply to the Abort message within 10000 ms, so the " \
    "connection was closed"
# A rows close whose cancel goes unanswered.
CANCEL_UNANSWERED = "The Corvanta Database did not answer the cancel of " \
    "the request within 10000 ms, so the connection was closed"
# A cancel's cut of an exchange that waits without a context (a ping), still
# unanswered after the Abort reply time, which it names.
CANCEL_CUT = "The request was cancelled while a reply from the Corvanta " \
    "Database was awaited, and none came within the Abort reply time of " \
    "10000 ms, so the connection was closed"
# Cancels that meet a Continue in flight, per case.
ROUNDS = 5
PCLCANCEL = 7


@pytest.fixture(params=[False, True], ids=["legacy", "tls"])
def params(request, gateway, session_params):
    if not request.param:
        return session_params(gateway)
    return dict({"host": "127.0.0.1", "https_port": str(gateway.tls_port),
                 "sslmode": "REQUIRE"}, **logon_params())


def stalled(gw):
    """The gateway has sent part of a reply and gone silent."""
    return gw.wait_for(lambda: any((m.note or "").startswith("stall_mid_body")
                                   for m in gw.messages))


def silent_continue(gw, fault):
    """The next Continue is answered in part ("mid_body") or not at all
    ("no_reply"); the result waits until the gateway has it."""
    taken = threading.Event()
    rule = gw.script.on(kind="Continue", times=1,
                        when=lambda c, h, t: taken.set() or True)
    if fault == "mid_body":
        rule.stall_mid_body()
        return stalled
    rule.stall()
    return lambda _: taken.wait(BOUND)


def big_table(gw, go, params):
    """A session with a table whose rows need Continue messages (the first
    reply holds a few rows of 300)."""
    gw.settings.response_limit_cap = 1024
    conn = go.create_connection(params)
    # The first request of a session without logon has request number 0,
    # which rows take for a request never answered: a ping goes first.
    assert go.ping(conn) == 1
    for sql in ["CREATE TABLE big (a INTEGER, b VARCHAR(20))",
                "INSERT INTO big WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL "
                "SELECT i + 1 FROM r WHERE i < 300) SELECT i, 'row ' || i "
                "FROM r"]:
        go.close_rows(go.create_rows(conn, sql))
    return conn


def first_row_of_big(go, conn):
    rows = go.create_rows(conn, "SELECT a, b FROM big ORDER BY a")
    assert go.fetch_row(rows) == [1, "row 1"]
    return rows


def big_rows(gw, go, params):
    """A session and rows whose response needs Continue messages, one row
    read."""
    conn = big_table(gw, go, params)
    return conn, first_row_of_big(go, conn)


def lost(text):
    return text is not None and "[Error 503] Lost connection to the " \
        "Corvanta Database" in text


@pytest.mark.parametrize("fault", ["mid_body", "no_reply"])
def test_a_cancel_ends_a_fetch_stuck_in_a_continue_reply(
        gateway, corvanta_library, params, fault):
    go = GoHost(corvanta_library)
    conn, rows = big_rows(gateway, go, params)
    wait_until_stuck = silent_continue(gateway, fault)
    fetch = Call(go.fetch_all, rows)
    fetch.start()
    assert wait_until_stuck(gateway)
    # Calls that queue behind the stuck one on the session and the handle.
    behind = [Call(go.ping, conn), Call(go.metadata, rows)]
    for c in behind:
        c.start()
    go.cancel(conn)
    fetch.finish(ABORT_REPLY + BOUND)
    # The cancel ends the fetch's Continue with an Abort, which the silent
    # gateway does not answer either: the session is lost.
    assert fetch.error is not None and \
        "[Error 530]" in fetch.error and ABORT_UNANSWERED in fetch.error, \
        fetch.error
    ping, meta = [c.finish() for c in behind]
    assert ping.result == 0
    # The session is gone: the gateway sees its end, new requests fail.
    assert gateway.wait_for(lambda: all(c.closed for c in gateway.connections))
    assert go.ping(conn) == 0
    with pytest.raises(HostError) as e:
        go.create_rows(conn, "SELECT 1")
    assert "Connection is closed" in e.value.text
    for fn, handle in [(go.close_rows, rows), (go.close_connection, conn)]:
        c = Call(fn, handle)
        c.start()
        c.finish()


def test_a_close_ends_a_fetch_stuck_in_a_continue_reply(
        gateway, corvanta_library, params):
    go = GoHost(corvanta_library)
    conn, rows = big_rows(gateway, go, params)
    gateway.script.on(kind="Continue", times=1).stall_mid_body()
    fetch = Call(go.fetch_all, rows)
    fetch.start()
    stalled(gateway)
    close = Call(go.close_connection, conn)
    close.start()
    fetch.finish()
    close.finish()
    assert lost(fetch.error), fetch.error
    assert "The connection handle was closed while a reply from the " \
        "Corvanta Database was awaited" in fetch.error
    # The rows' own close found the session gone and sent no cancel: the
    # close succeeds, and no Logoff went out.
    assert close.error is None, close.error
    assert gateway.received("Logoff") == []
    with pytest.raises(HostError) as e:
        go.fetch_row(rows)
    assert e.value.text == "%d is a rows handle whose connection was " \
        "closed (connection handle %d)" % (rows, conn)
    assert go.ping(conn) == 0


@pytest.mark.parametrize("cancel", [False, True], ids=["alone", "cancelled"])
def test_a_rows_close_stuck_in_its_cancel_reply_ends_after_the_abort_reply_time(
        gateway, corvanta_library, params, cancel):
    """The cancel a rows close sends is awaited as long as an Abort's reply
    and no longer, whoever closes: a cancel that comes meanwhile keeps that
    deadline. The session is then lost, and the calls after it say why."""
    go = GoHost(corvanta_library)
    conn, rows = big_rows(gateway, go, params)
    # The next Continue message is the cancel of the close.
    gateway.script.on(kind="Continue", times=1).stall_mid_body(2)
    close = Call(go.close_rows, rows)
    close.start()
    stalled(gateway)
    if cancel:
        go.cancel(conn)
    close.finish(ABORT_REPLY + BOUND)
    assert lost(close.error), close.error
    assert CANCEL_UNANSWERED in close.error, close.error
    assert go.ping(conn) == 0
    with pytest.raises(HostError) as e:
        go.create_rows(conn, "SELECT 1")
    assert "Connection is closed" in e.value.text
    assert CANCEL_UNANSWERED in e.value.text, e.value.text
    c = Call(go.close_connection, conn)
    c.start()
    c.finish()
    assert c.error is None, c.error


def test_a_cancel_with_no_call_in_flight_does_not_wait_on_a_silent_gateway(
        gateway, corvanta_library, params):
    """A cancel on partly read rows closes them on the cancelling thread,
    and that close's cancel goes unanswered: the cancel returns within the
    Abort reply time, and the next calls say that the session was lost and
    why, instead of answering as though it lived."""
    go = GoHost(corvanta_library)
    conn, rows = big_rows(gateway, go, params)
    asked = threading.Event()
    gateway.script.on(kind="Continue", times=1,
                      when=lambda c, h, t: asked.set() or True).stall()
    cancel = Call(go.cancel, conn)
    cancel.start()
    assert asked.wait(BOUND), "no cancel parcel came"
    cancel.finish(ABORT_REPLY + BOUND)
    assert cancel.error is None, cancel.error
    with pytest.raises(HostError) as e:
        go.fetch_row(rows)
    assert "cancelled" in e.value.text, e.value.text
    with pytest.raises(HostError) as e:
        go.create_rows(conn, "SELECT 1")
    assert "Connection is closed" in e.value.text
    assert CANCEL_UNANSWERED in e.value.text, e.value.text
    assert go.ping(conn) == 0
    # The close ends the rows the cancel closed, and reports what ended them.
    c = Call(go.close_connection, conn)
    c.start()
    c.finish()
    assert c.error is not None and CANCEL_UNANSWERED in c.error, c.error
    # The next connection works.
    again = go.create_connection(params)
    assert go.ping(again) == 1
    go.close_connection(again)


def cancels(gw):
    return [m for m in gw.received("Continue")
            if m.parcels and m.parcels[0].flavor == PCLCANCEL]


@pytest.mark.parametrize("late", [0.0, 0.05], ids=["at-once", "50ms-late"])
def test_a_cancel_while_a_continue_is_answered_late_keeps_the_session(
        gateway, corvanta_library, params, late):
    """The Continue is in flight when the cancel comes (the gateway holds
    it until the cancel has returned) and is answered at once or 50 ms
    later: its reply is read, the fetch ends as cancelled, the database's
    response is cancelled, and the session goes on."""
    go = GoHost(corvanta_library)
    conn = big_table(gateway, go, params)
    for n in range(1, ROUNDS + 1):
        rows = first_row_of_big(go, conn)
        taken, release = threading.Event(), threading.Event()
        gateway.script.on(kind="Continue", times=1,
                          when=lambda c, h, t: taken.set() or True
                          ).hold(release)
        fetch = Call(go.fetch_all, rows)
        fetch.start()
        assert taken.wait(BOUND), "no Continue came"
        go.cancel(conn)
        if late:
            time.sleep(late)
        release.set()
        fetch.finish()
        assert fetch.error is not None and (
            "The request of rows handle %d was cancelled before its result "
            "was read to the end: context canceled" % rows) in fetch.error, \
            fetch.error
        # The rows' close cancelled the response the database held.
        assert gateway.wait_for(lambda: len(cancels(gateway)) == n)
        go.close_rows(rows)
        # The same session takes the next request.
        assert go.ping(conn) == 1
        count = go.create_rows(conn, "SELECT COUNT(*) AS n FROM big")
        assert go.fetch_all(count) == [[300]]
        go.close_rows(count)
    assert not any(c.closed for c in gateway.connections)
    go.close_connection(conn)


def test_a_cancel_cuts_a_ping_still_unanswered_after_the_abort_reply_time(
        gateway, corvanta_library, session_params):
    """A ping waits without a context: a cancel gives it the Abort reply
    time and no longer, and a gateway silent past it loses the session. The
    calls after it say why, and how long the reply was waited for."""
    go = GoHost(corvanta_library)
    conn = go.create_connection(session_params(gateway))
    asked = threading.Event()
    gateway.script.on(kind="Start", sql=re.compile("--ping"), times=1,
                      when=lambda c, h, t: asked.set() or True).stall()
    ping = Call(go.ping, conn)
    ping.start()
    assert asked.wait(BOUND), "no ping came"
    go.cancel(conn)
    ping.finish(ABORT_REPLY + BOUND)
    assert ping.result == 0
    with pytest.raises(HostError) as e:
        go.create_rows(conn, "SELECT 1")
    assert "Connection is closed" in e.value.text
    assert CANCEL_CUT in e.value.text, e.value.text
    c = Call(go.close_connection, conn)
    c.start()
    c.finish()
