"""A gateway that goes silent in the middle of a reply, as a host meets it:
the call waiting for the reply (a fetch that continues the response, the
cancel that a close of rows sends) would wait for ever, and every call on
the session behind it. A cancel or a close of the connection from another
thread ends it with the lost-connection error; the calls queued behind it
end with it, and the session is gone."""

import threading

import pytest

from corvanta_host import GoHost, HostError
from host_fixture import logon_params

# A call that a cancel or a close frees ends at once; the bound only tells
# "ends" from "waits for ever" on a busy machine.
BOUND = 10.0


@pytest.fixture(params=[False, True], ids=["legacy", "tls"])
def params(request, gateway, session_params):
    if not request.param:
        return session_params(gateway)
    return dict({"host": "127.0.0.1", "https_port": str(gateway.tls_port),
                 "sslmode": "REQUIRE"}, **logon_params())


class Call(threading.Thread):
    """A host call on a thread of its own: its result or its error text."""

    def __init__(self, fn, *args):
        super().__init__(daemon=True)
        self.fn, self.args = fn, args
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.fn(*self.args)
        except HostError as e:
            self.error = e.text

    def finish(self):
        self.join(BOUND)
        assert not self.is_alive(), "%s still waits" % self.fn.__name__
        return self


def stalled(gw):
    """The gateway has sent part of a reply and gone silent."""
    return gw.wait_for(lambda: any((m.note or "").startswith("stall_mid_body")
                                   for m in gw.messages))


def big_rows(gw, go, params):
    """A session and rows whose response needs Continue messages (the
    first reply holds a few rows of 300), one row read."""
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
    rows = go.create_rows(conn, "SELECT a, b FROM big ORDER BY a")
    assert go.fetch_row(rows) == [1, "row 1"]
    return conn, rows


def lost(text):
    return text is not None and "[Error 503] Lost connection to the " \
        "Corvanta Database" in text


def test_a_cancel_ends_a_fetch_stuck_in_a_continue_reply(
        gateway, corvanta_library, params):
    go = GoHost(corvanta_library)
    conn, rows = big_rows(gateway, go, params)
    gateway.script.on(kind="Continue", times=1).stall_mid_body()
    fetch = Call(go.fetch_all, rows)
    fetch.start()
    stalled(gateway)
    # Calls that queue behind the stuck one on the session and the handle.
    behind = [Call(go.ping, conn), Call(go.metadata, rows)]
    for c in behind:
        c.start()
    go.cancel(conn)
    fetch.finish()
    assert lost(fetch.error), fetch.error
    assert "The request was cancelled while a reply from the Corvanta " \
        "Database was awaited" in fetch.error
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
    # The rows' own close found the session gone; no Logoff went out.
    assert close.error is None or "Connection is closed" in close.error, \
        close.error
    assert gateway.received("Logoff") == []
    with pytest.raises(HostError) as e:
        go.fetch_row(rows)
    assert e.value.text == "%d is not a valid rows handle" % rows
    assert go.ping(conn) == 0


def test_a_cancel_ends_a_rows_close_stuck_in_its_cancel_reply(
        gateway, corvanta_library, params):
    go = GoHost(corvanta_library)
    conn, rows = big_rows(gateway, go, params)
    # The next Continue message is the cancel of the close.
    gateway.script.on(kind="Continue", times=1).stall_mid_body(2)
    close = Call(go.close_rows, rows)
    close.start()
    stalled(gateway)
    go.cancel(conn)
    close.finish()
    assert lost(close.error), close.error
    assert go.ping(conn) == 0
    c = Call(go.close_connection, conn)
    c.start()
    c.finish()
