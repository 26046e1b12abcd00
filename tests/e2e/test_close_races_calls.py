"""A close of the connection never waits for ever for a call in flight on
it, whenever the call reaches the session: every call that reaches the
session through a host entry (a ping, a create-rows, each call on a rows
handle, a close of rows, a cancel), in each family, races a close.

The interleaving is forced, not hoped for. Another call holds the
session's lock, waiting for a reply the gateway withholds; the call under
test is made then and sleeps on that lock, past every check of its
handle, about to send its message, which the gateway never answers; then
the close runs. The close ends the other call's wait, and the call under
test reaches the session only after the close began: a close that cut
only the exchange in flight at its start would leave that call waiting on
the gateway, holding the session's lock, and wait for it for ever.

The other call waits on a bulk job's session, never on the application
session's own exchange, whose cut would end the session before the call
under test could reach it: for the calls on the connection handle, a
cancel that ends an export and waits for its END BULKDRAIN (a request in
flight: the close breaks the job's sessions at once); for the calls on a
rows handle, which the sweep waits for by their handles' turns, a fetch
of an export waiting for a block (the close breaks the export's sessions
as it sweeps the rows).

Each case checks that the close, the call and the other call return; that
the close reports nothing of the cuts it made itself (a cut is the close's
own doing, not a failure of it); that a call whose message was cut says
so; and that nothing of the connection stays open on the gateway."""

import re
import struct

import pytest

from bulk_tables import fill_keys
from corvanta_host import GoHost, JsHost, RHost
from host_call import BOUND, Call

DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}" \
    "SELECT k FROM x ORDER BY k"
PLAIN = "SELECT k FROM big ORDER BY k"
BLOCK_ROWS = 5
READ_FIRST = 3
# A cut wait says that the connection was closed while a reply was awaited.
CLOSED = re.compile(r"(?i)closed? while .*await")


def partition(conn):
    return (conn.partition or "").strip().lower()


def on_application_session(conn, header, text):
    return not conn.connect_function and \
        partition(conn) not in ("export", "bulkfill")


def later_block(conn, header, text):
    """An export session's request for a block after the first."""
    if partition(conn) != "export" or text is None:
        return False
    block_id = text.encode("latin-1", "replace")
    return len(block_id) == 8 and struct.unpack(">II", block_id)[1] >= 2


class Scene:
    """A connection with a plain result (PLAIN, one row read, whose next
    row needs a Continue) and an export (DRAIN, READ_FIRST rows read)
    whose END BULKDRAIN (holder "cancel") or later blocks (holder "fetch")
    the gateway withholds."""

    def __init__(self, gw, host, params, holder):
        self.gw, self.host = gw, host
        gw.config.set(BulkdrainNoSpoolSupport=0)
        gw.drain.block_rows = BLOCK_ROWS
        fill_keys(gw, "x", 60)
        fill_keys(gw, "big", 20)
        self.conn = host.create_connection(params)
        # One parcel a reply while the plain results are made and their
        # first rows read: the rest waits in the gateway's spool.
        gw.settings.response_limit_cap = 1
        self.plain = host.create_rows(self.conn, PLAIN)
        assert int(self.fetch_one(self.plain)[0]) == 1
        gw.settings.response_limit_cap = None
        self.holder, self.held = holder, 0

        def withheld(conn, header, text):
            if holder == "fetch" and later_block(conn, header, text) or \
                    holder == "cancel" and "END BULKDRAIN" in (text or ""):
                self.held += 1
                return True
            return False
        gw.script.on(kind="Start", when=withheld).stall()
        self.drain = host.create_rows(self.conn, DRAIN)
        got = [self.fetch_one(self.drain) for _ in range(READ_FIRST)]
        assert [int(r[0]) for r in got] == list(range(1, READ_FIRST + 1))

    def fetch_one(self, rows):
        if isinstance(self.host, RHost):
            count, batch = self.host.fetch_rows(rows, 1)
            assert count == 1
            return batch[0]
        return self.host.fetch_row(rows)

    def hold_the_session(self):
        """Starts the call that holds the session's lock and waits until
        it waits for its reply."""
        if self.holder == "cancel":
            # With no call in flight, the cancel ends the export on its own
            # thread, under the session's lock.
            # (The R family has no cancel: the general one, on the same
            # handle.)
            holder = Call(GoHost(self.host.lib).cancel, self.conn, start=True)
            self.gw.wait_for(lambda: self.held > 0, timeout=BOUND)
            return holder
        holder = Call(self.fetch_into_the_stall, start=True)
        self.gw.wait_for(lambda: self.held > 0, timeout=BOUND)
        self.gw.wait_for(lambda: self.export_waits(holder), timeout=BOUND)
        return holder

    def fetch_into_the_stall(self):
        """The export's rows, one at a time, until a fetch fails (the
        close ends the wait for the withheld block)."""
        self.fetches_begun = 0
        while True:
            self.fetches_begun += 1
            if self.fetch_one(self.drain) is None:
                return

    def export_waits(self, fetcher):
        """The fetch of the withheld block's first row sleeps in the
        library, waiting for that block."""
        return getattr(self, "fetches_begun", 0) > BLOCK_ROWS - READ_FIRST \
            and fetcher.asleep_in(
                "fetch_rows_raw" if isinstance(self.host, RHost)
                else "fetch_row")


class Entry:
    """A host call on the connection: what it does, the method of the
    host it sleeps in, the message it sends that the gateway withholds
    (kind and, for a Start, its text), and whether that message is cut."""

    def __init__(self, call, sleeps_in, kind=None, sql=None, cut=True,
                 families=("go", "js", "r"), holder="fetch", timed=False):
        self.call, self.sleeps_in = call, sleeps_in
        self.kind, self.sql, self.cut = kind, sql, cut
        self.families, self.holder = families, holder
        # Its wait for the session has a deadline of its own.
        self.timed = timed


def fetch(s):
    if isinstance(s.host, RHost):
        return s.host.fetch_rows(s.plain, 2)
    return s.host.fetch_row(s.plain)


ENTRIES = {
    # A ping runs under no context and without the rows' turns: only its
    # part of the connection's calls lets the close see it.
    "ping": Entry(lambda s: s.host.ping(s.conn), "ping", "Start",
                  re.compile("--ping"), cut=False, holder="cancel"),
    "create_rows": Entry(
        lambda s: s.host.create_rows(s.conn, "SELECT k FROM big WHERE k = 7"),
        "create_rows_raw", "Start", re.compile("WHERE k = 7"),
        holder="cancel"),
    # The next row of the plain result needs a Continue.
    "fetch": Entry(fetch, {"go": "fetch_row", "js": "fetch_row",
                           "r": "fetch_rows_raw"}, "Continue"),
    # Moving past the plain result reads the rest of it first.
    "next_result": Entry(lambda s: s.host.next_result(s.plain),
                         "next_result", "Continue"),
    "metadata": Entry(lambda s: s.host.metadata(s.plain), "metadata",
                      cut=False),
    # Its cancel parcel (a Continue-kind message) goes unanswered. It
    # waits for the session by its own deadline.
    "close_rows": Entry(lambda s: s.host.close_rows(s.plain), "close_rows",
                        "Continue", timed=True),
    # A cancel waits for nothing on the session: it is made, then the
    # close; its closes of the rows run by its own deadline.
    "cancel": Entry(lambda s: s.host.cancel(s.conn), None, cut=False,
                    families=("go", "js"), holder="cancel"),
}

HOSTS = {"go": GoHost, "js": JsHost, "r": RHost}
CASES = [(family, name) for name, e in ENTRIES.items()
         for family in e.families]


@pytest.mark.parametrize("family,entry", CASES,
                         ids=["%s-%s" % c for c in CASES])
def test_a_close_waits_out_a_call_that_reaches_the_session_after_it_began(
        gateway, corvanta_library, session_params, family, entry):
    e = ENTRIES[entry]
    host = HOSTS[family](corvanta_library)
    s = Scene(gateway, host, session_params(gateway), e.holder)
    holder = s.hold_the_session()

    asked = []
    if e.kind is not None:
        def picks(conn, header, text):
            if not on_application_session(conn, header, text):
                return False
            asked.append(text)
            return True
        rule = gateway.script.on(kind=e.kind, sql=e.sql, when=picks)
        rule.stall()
        gateway.script.on(kind="Abort").withhold()
    call = Call(e.call, s, start=True)
    sleeps_in = e.sleeps_in.get(family) if isinstance(e.sleeps_in, dict) \
        else e.sleeps_in
    if sleeps_in is not None:
        # Past its handle's checks, waiting for the session that the
        # other call holds.
        gateway.wait_for(lambda: call.asleep_in(sleeps_in, timed=e.timed),
                         timeout=BOUND)
    assert not asked, "the call reached the gateway before the close"

    closer = Call(host.close_connection, s.conn, start=True)
    closer.finish(BOUND, what="close_connection")
    call.finish(BOUND, what=entry)
    holder.finish(BOUND, what="the call that held the session")

    # The close reports none of its own cuts: the other call's wait, the
    # call's message, the export's sessions.
    assert closer.error is None, closer.error
    # A cancel is a success of its own; a fetch whose wait was ended fails.
    assert (holder.error is None) == (e.holder == "cancel"), holder.error
    if e.kind is not None and e.cut:
        assert call.error is not None, "the %s returned %r" % (
            entry, call.result)
        assert CLOSED.search(call.error), call.error
    if entry == "ping":
        assert call.result == 0

    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=BOUND)

    # The next connection works against a gateway that answers again.
    gateway.script.clear()
    conn = host.create_connection(session_params(gateway))
    rows = host.create_rows(conn, "SELECT 1")
    assert int(s.fetch_one(rows)[0]) == 1
    host.close_rows(rows)
    host.close_connection(conn)
