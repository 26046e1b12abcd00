"""A close of the rows, a cancel and a close of the connection end the
whole call they target, not only the exchange in flight: a call that reads
a response through many Continues (moving past a result, fetching many
rows in one call) or one fetch waiting for its Continue comes back with an
error saying what ended it, within one Abort reply time and a margin, both
when the gateway answers late (the Continue in flight is answered after
the end, and the next one would be answered slowly) and when it falls
silent (nothing more is answered, the Abort included).

The interleaving is forced: the gateway holds the call's third Continue
until the test has made the end, so the end always meets a call in
flight; "slow" then lets the held Continue go once the gateway has seen
what the end sent (an Abort) and answers every later Continue after a
delay; "silent" never lets it go."""

import re
import threading
import time

import pytest

from bulk_tables import fill_keys
from corvanta_host import GoHost, RHost
from host_call import BOUND, Call

# The library's Abort reply time; a call ended by a close or a cancel is
# back within it and a margin fit for a loaded machine. Without the mend
# the slow gateway's Continues alone would take ROWS * SLOW seconds.
ABORT_REPLY = 10.0
MARGIN = 20.0
ROWS = 400
SLOW = 0.25
HELD = 3

SAYS = {
    "close_rows": re.compile(r"(?i)rows were closed"),
    "cancel": re.compile(r"(?i)cancell?ed"),
    "close_connection": re.compile(r"(?i)closed? while .*await|closed"),
}


def go_fetch_row(s):
    return s.host.fetch_row(s.rows)


def r_fetch_rows(s):
    return s.host.fetch_rows(s.rows, ROWS)


def go_next_result(s):
    return s.host.next_result(s.rows)


CALLS = {
    "goFetchRow": (GoHost, go_fetch_row),
    "rgoFetchRows": (RHost, r_fetch_rows),
    "goNextResult": (GoHost, go_next_result),
}


class Scene:
    """A plain result of ROWS rows, one row a reply, its first row read;
    the gateway holds the call's HELD-th Continue."""

    def __init__(self, gw, lib, params, family, gateway_kind):
        self.gw, self.host = gw, family(lib)
        fill_keys(gw, "big", ROWS)
        self.conn = self.host.create_connection(params)
        gw.settings.response_limit_cap = 1
        self.rows = self.host.create_rows(self.conn,
                                          "SELECT k FROM big ORDER BY k")
        self.release = threading.Event()
        self.continues = 0
        self.lock = threading.Lock()

        def held(conn, header, text):
            with self.lock:
                self.continues += 1
                return self.continues == HELD
        gw.script.on(kind="Continue", when=held).hold(self.release)
        if gateway_kind == "slow":
            gw.script.on(kind="Continue",
                         when=lambda c, h, t: self.continues > HELD
                         ).delay(SLOW)

    def held_now(self):
        return self.continues >= HELD


def end(s, how):
    if how == "close_rows":
        return Call(s.host.close_rows, s.rows, start=True)
    if how == "cancel":
        return Call(GoHost(s.host.lib).cancel, s.conn, start=True)
    return Call(s.host.close_connection, s.conn, start=True)


CASES = [(call, how, gw) for call in CALLS
         for how in ("close_rows", "cancel", "close_connection")
         for gw in ("slow", "silent")]


@pytest.mark.parametrize("call,how,kind", CASES,
                         ids=["-".join(c) for c in CASES])
def test_an_end_ends_the_whole_call(gateway, corvanta_library,
                                    session_params, call, how, kind):
    family, fn = CALLS[call]
    s = Scene(gateway, corvanta_library, session_params(gateway), family,
              kind)
    if call == "goFetchRow":
        # The rows before the held Continue's come first.
        for _ in range(HELD - 1):
            assert s.host.fetch_row(s.rows) is not None
    c = Call(fn, s, start=True)
    assert gateway.wait_for(s.held_now, timeout=BOUND)
    began = time.monotonic()
    ender = end(s, how)
    if kind == "slow":
        if how == "close_connection":
            s.release.set()
        else:
            # Once what the end sent has come, the held reply goes.
            gateway.wait_for(lambda: gateway.received("Abort"),
                             timeout=BOUND)
            s.release.set()
    c.join(ABORT_REPLY + MARGIN)
    took = time.monotonic() - began
    s.release.set()
    assert not c.is_alive(), "the call still runs %.1f s after the %s" % (
        took, how)
    assert c.crash is None, c.crash
    assert c.error is not None, "no error: %r" % (c.result,)
    assert SAYS[how].search(c.error), c.error
    ender.finish(BOUND, how)
    gateway.script.clear()
    if how != "close_connection":
        Call(s.host.close_connection, s.conn, start=True).finish(BOUND)


def test_a_rows_close_does_not_wait_without_bound_for_the_call_in_flight(
        gateway, go_host, session_params):
    """The call in flight on the rows waits for the session, which another
    rows' fetch holds on a silent gateway: the close ends what it can and
    returns by its deadline, saying that the rows close when that call
    returns; a close of the connection then ends everything."""
    fill_keys(gateway, "big", 20)
    conn = go_host.create_connection(session_params(gateway))
    gateway.settings.response_limit_cap = 1
    first = go_host.create_rows(conn, "SELECT k FROM big ORDER BY k")
    other = go_host.create_rows(conn, "SELECT k FROM big ORDER BY k DESC")
    assert int(go_host.fetch_row(first)[0]) == 1
    assert int(go_host.fetch_row(other)[0]) == 20
    silent = threading.Event()
    gateway.script.on(kind="Continue",
                      when=lambda c, h, t: silent.set() or True).stall()
    holder = Call(go_host.fetch_row, other, start=True)
    assert silent.wait(BOUND), "no Continue came"
    waiter = Call(go_host.fetch_row, first, start=True)
    assert gateway.wait_for(lambda: waiter.asleep_in("fetch_row"),
                            timeout=BOUND)
    close = Call(go_host.close_rows, first, start=True)
    close.join(ABORT_REPLY + MARGIN)
    assert not close.is_alive(), "the rows close waits for the call's turn"
    assert close.error is not None and \
        "closed when it returns" in close.error, close.error
    Call(go_host.close_connection, conn, start=True).finish(BOUND)
    for c in (holder, waiter):
        c.finish(BOUND)
        assert c.error is not None, c.result
