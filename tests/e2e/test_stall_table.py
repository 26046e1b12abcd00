"""Ways out always come back: for each message the client awaits during a
fetch, a close, a rows close, a cancel or a clean-up, a gateway that never
answers it does not hold the host call that should end the wait.

One table: a row per message the gateway leaves unanswered, a column per
host call that should end the wait. Where that call sends the message
itself (a close that ends an export sends END BULKDRAIN, a cancel with no
call in flight closes the rows it ended, which sends their cancel) it is
the call that waits, and its own bound, about one Abort reply time, ends
the wait; otherwise the call that sends the message waits on a thread of
its own and the host call ends it from outside. The gateway either never
answers at all (its Aborts unanswered too) or sends part of the reply and
goes silent. Either way the calls return, a cut wait says so, the close
leaves no session of the host connection open on the gateway, and the
next connection works.

A cancel is a success of its own, whatever became of what it ended: the
request it ended says it was cancelled when next called on, and the next
request on the connection either works or says why the session ended
(the cancel gave up on a reply, and the session with it).

The bound (the host calls' own, host_call.BOUND) only tells "returns"
from "waits for ever" on a loaded machine: a close or cancel that stops
waiting after its reply time is well inside it, however many sessions it
ends.
"""

import re
import struct

import pytest

from bulk_tables import fill_keys
from corvanta_host import GoHost, HostError
from host_call import BOUND, Call

DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}"
FILL = "{fn corvanta_require_bulkfill}"
INSERT = FILL + "{fn corvanta_sessions(2)}INSERT INTO t VALUES (?, ?)"

# What a cut wait must say, whatever its words (the error's own lines,
# not its stack frames): that no reply came, and to which message, where
# the library's own bound cut the wait; that the wait was cancelled or
# closed (the driver's cancel code 530 or its words), where a cancel or a
# close cut it; the driver's time-out code where the request's time-out
# did.
NO_REPLY = re.compile(r"(?i)did not answer|none came|no reply|not answered")
CANCELLED = re.compile(r"\[Error 530\]|(?i:cancell?ed while)")
CLOSED = re.compile(r"(?i)closed? while .*await")
TIMED_OUT = re.compile(r"\[Error 531\]")
# Rows whose request a cancel ended, called on after it: that the request
# was cancelled (not an end of the result, not a dead handle).
REQUEST_CANCELLED = re.compile(r"\[Error 530\]|(?i:\bcancell?ed\b)")
# A session that a cut ended: the driver's code for a lost connection.
LOST = re.compile(r"\[Error 503\]")


def bounded(what, fn, *args):
    """Runs fn on a thread and returns what it returned; HostError as the
    call raised it."""
    c = Call(fn, *args)
    c.start()
    c.finish(BOUND, what=what)
    if c.error is not None:
        raise HostError(c.error)
    return c.result


class Stall:
    """The gateway leaves the messages `when` picks unanswered: with
    "no_reply" it never answers (nor the Aborts that might free it), with
    "mid_body" it sends half the reply and then nothing more. `held`
    counts the messages picked."""

    def __init__(self, scene, kind, sql=None, when=None, times=None):
        self.gw, self.fault, self.held = scene.gw, scene.fault, 0

        def picks(conn, header, text):
            if when is not None and not when(conn, header, text):
                return False
            self.held += 1
            return True
        rule = self.gw.script.on(kind=kind, sql=sql, when=picks, times=times)
        if self.fault == "no_reply":
            rule.stall()
            self.gw.script.on(kind="Abort").withhold()
        else:
            rule.stall_mid_body()

    def reached(self):
        """Waits until the gateway has a message it leaves unanswered."""
        self.gw.wait_for(lambda: self.held > 0, timeout=BOUND)
        if self.fault == "mid_body":
            self.gw.wait_for(lambda: any(
                (m.note or "").startswith("stall_mid_body")
                for m in list(self.gw.messages)), timeout=BOUND)


class Scene:
    def __init__(self, gw, go, params, fault):
        self.gw, self.go, self.params, self.fault = gw, go, params, fault
        self.conn = self.rows = self.stall = None

    def connect(self):
        self.conn = bounded("create_connection", self.go.create_connection,
                            self.params)

    def run(self, sql, rows=None):
        handle = bounded("create_rows", self.go.create_rows, self.conn, sql,
                         rows)
        bounded("close_rows", self.go.close_rows, handle)

    def read(self, sql, count):
        """Rows of sql with count rows read."""
        self.rows = bounded("create_rows", self.go.create_rows, self.conn,
                            sql)
        got = [bounded("fetch_row", self.go.fetch_row, self.rows)
               for _ in range(count)]
        assert [int(r[0]) for r in got] == list(range(1, count + 1))


# --- the sessions a message goes on ------------------------------------

def partition(conn):
    return (conn.partition or "").strip().lower()


def on_export_session(conn, header, text):
    return partition(conn) == "export"


def on_control_session(conn, header, text):
    return conn.connect_function == 1


def on_application_session(conn, header, text):
    return not conn.connect_function and \
        partition(conn) not in ("export", "bulkfill")


def later_block(conn, header, text):
    """An export session's request for a block after the first (with
    spool, the block id is the statement and the block number)."""
    if not on_export_session(conn, header, text) or text is None:
        return False
    block_id = text.encode("latin-1", "replace")
    return len(block_id) == 8 and struct.unpack(">II", block_id)[1] >= 2


# --- set-ups: the state in which the message is sent, the stall armed --

def partly_read_result(s, call):
    """A result whose reply ends before its rows do (each Continue takes
    about a hundred more), one row read; the next Continue-kind message
    (a Continue, or the cancel parcel of a rows close) goes unanswered."""
    s.gw.settings.response_limit_cap = 1024
    fill_keys(s.gw, "big", 1000)
    s.connect()
    s.read("SELECT k FROM big ORDER BY k", 1)
    s.stall = Stall(s, "Continue", times=1)


BLOCK_ROWS = 5  # rows of an export block
READ_FIRST = 3  # rows of an export read before the case begins


def fetch_into_the_stall(s):
    """Every row, one fetch at a time; s.fetches_begun counts the fetches
    begun. The export's readers ask for the stalled block as soon as the
    export starts, long before the host needs it: only the fetch of its
    first row waits for it (nothing reaches the gateway when it starts to
    wait), and the case starts the call that ends the wait once that fetch
    sleeps in the library (fetch_waits)."""
    out = []
    s.fetches_begun = 0
    while True:
        s.fetches_begun += 1
        row = s.go.fetch_row(s.rows)
        if row is None:
            return out
        out.append(row)


def fetch_waits(s, waiter):
    """The fetch of the stalled block's first row has begun and sleeps in
    the library, waiting for that block: no fetch after the first rows
    returns while the block is withheld, so the sleeping call is that
    fetch. A count alone would let the ending call land before the fetch
    is made, where it ends the rows instead of a wait."""
    return getattr(s, "fetches_begun", 0) > BLOCK_ROWS - READ_FIRST and \
        waiter.asleep_in("fetch_row")


def export_with(kind, sql=None, when=None, before=False):
    """An export over two sessions in blocks of 5 rows, 3 rows read; the
    stall armed before the export starts (its sessions read ahead at
    once, and may have read every block and logged off before the host
    makes its next call) or after the rows are read."""
    def set_up(s, call):
        s.gw.config.set(BulkdrainNoSpoolSupport=0)
        s.gw.drain.block_rows = BLOCK_ROWS
        fill_keys(s.gw, "x", 60)
        s.connect()
        if before:
            s.stall = Stall(s, kind, sql, when)
        s.read(DRAIN + "SELECT k FROM x ORDER BY k", READ_FIRST)
        if not before:
            s.stall = Stall(s, kind, sql, when)
    return set_up


def plain_session(s, call):
    s.connect()
    s.run("SELECT 1")
    s.stall = Stall(s, "Logoff", when=on_application_session)


def load(s, call):
    """Auto-commit on, the INSERT (on a thread) ends its load with END
    LOADING; for a close with no call in flight, auto-commit off and a
    first INSERT done, so that the close ends the open load."""
    s.connect()
    s.run("CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    if call == "close_connection":
        s.run("{fn corvanta_nativesql}{fn corvanta_autocommit_off}")
        s.run(INSERT, [[k, "r%d" % k] for k in range(1, 5)])
    s.stall = Stall(s, "Start", sql=re.compile("END LOADING"))


def insert(s, prefix=""):
    handle = s.go.create_rows(s.conn, prefix + INSERT,
                              [[k, "r%d" % k] for k in range(11, 17)])
    s.go.close_rows(handle)


# --- the host calls -----------------------------------------------------

CALLS = {
    "close_connection": lambda s: s.go.close_connection(s.conn),
    "close_rows": lambda s: s.go.close_rows(s.rows),
    "cancel_request": lambda s: s.go.cancel(s.conn),
    # A request time-out bounds a request while its rows are being made
    # (the escape function sets it for one request); fetches, closes and
    # cancels run under none, so only a message awaited while rows are
    # made has this cell.
    "request_timeout":
        lambda s: insert(s, "{fn corvanta_request_timeout(5)}"),
}


class Row:
    """A message left unanswered: a fragment of its name in a cut's error,
    the set-up, the calls that send it themselves, and the call that waits
    for it while another call ends the wait."""

    def __init__(self, name, set_up, sent_by, waiter=None, ready=None,
                 on_application_session=False):
        self.name, self.set_up = re.compile(name), set_up
        self.sent_by, self.waiter = sent_by, waiter
        # The message goes on the application's own session: a wait for it
        # that a cancel gives up on ends that session. A bulk job's
        # sessions are the job's alone.
        self.on_application_session = on_application_session
        # ready(scene, waiting call): when the waiting call waits, where
        # the stall alone does not tell (a message sent ahead of the call
        # that needs it).
        self.ready = ready


ROWS = {
    # The cancel parcel of a rows close (a Continue-kind message): a close
    # of the rows sends it, and so does a cancel with no call in flight,
    # which closes the rows it ended.
    "Cancel": Row(r"(?i)\bcancel", partly_read_result,
                  {"close_rows", "cancel_request"},
                  lambda s: s.go.close_rows(s.rows),
                  on_application_session=True),
    "Continue": Row(r"(?i)continue", partly_read_result, set(),
                    lambda s: s.go.fetch_all(s.rows),
                    on_application_session=True),
    "END BULKDRAIN": Row(r"END BULKDRAIN",
                         export_with("Start", re.compile("END BULKDRAIN")),
                         {"close_rows", "close_connection",
                          "cancel_request"}),
    # The block after the first, on either export session: a fetch past
    # the first block waits for it.
    "block request": Row(r"(?i)block",
                         export_with("Start", when=later_block, before=True),
                         set(), fetch_into_the_stall, ready=fetch_waits),
    "Logoff": Row(r"Logoff", plain_session, {"close_connection"}),
    "Logoff of the export sessions": Row(
        r"Logoff", export_with("Logoff", when=on_export_session,
                               before=True),
        {"close_rows", "close_connection"}),
    "Logoff of the control session": Row(
        r"Logoff", export_with("Logoff", when=on_control_session,
                               before=True),
        {"close_rows", "close_connection"}),
    # Awaited while the INSERT's rows are made: no rows handle to close.
    "END LOADING": Row(r"END LOADING", load,
                       {"close_connection", "request_timeout"},
                       lambda s: insert(s)),
}

# The (message, call) pairs that mean something. Left out: a close of the
# connection with a partly read result and no call in flight sends no
# cancel (it does not free the spool), so the Cancel's close_connection
# cell is a close of the connection while a rows close waits; the
# application session's Logoff is sent by its close alone; a cancel ends
# every session of an export without a Logoff (test_cancel_job_sessions.py),
# so no Logoff has a cancel_request cell; a request time-out reaches only
# END LOADING (see CALLS).
CASES = [
    ("Cancel", "close_rows"),
    ("Cancel", "cancel_request"),
    ("Cancel", "close_connection"),
    ("Continue", "cancel_request"),
    ("Continue", "close_rows"),
    ("Continue", "close_connection"),
    ("END BULKDRAIN", "close_rows"),
    ("END BULKDRAIN", "cancel_request"),
    ("END BULKDRAIN", "close_connection"),
    ("block request", "cancel_request"),
    ("block request", "close_rows"),
    ("block request", "close_connection"),
    ("Logoff", "close_connection"),
    ("Logoff of the export sessions", "close_rows"),
    ("Logoff of the export sessions", "close_connection"),
    ("Logoff of the control session", "close_rows"),
    ("Logoff of the control session", "close_connection"),
    ("END LOADING", "cancel_request"),
    ("END LOADING", "request_timeout"),
    ("END LOADING", "close_connection"),
]


def said(text):
    """The lines of an error that the library wrote, without the stack
    frames it adds."""
    return [line for line in (text or "").split("\n")
            if not line.startswith(" at ")]


def check_error(row, call, waited, text):
    """What the call that waited says of the cut."""
    lines = said(text)
    if call not in row.sent_by:
        # Another call ended the wait: the error says which.
        assert text is not None, "the %s returned no error" % waited
        pattern = CANCELLED if call == "cancel_request" else CLOSED
        assert any(pattern.search(line) for line in lines), text
    elif call == "request_timeout":
        assert any(TIMED_OUT.search(line) for line in lines), text
    elif call != "cancel_request":
        # The call's own bound cut it: the error names what went
        # unanswered. (A cancel that ended rows with no call in flight
        # reports nothing of their close: check_cancel.)
        assert text is not None, "the %s returned no error" % waited
        assert any(NO_REPLY.search(line) and row.name.search(line)
                   for line in lines), text


def called_after(what, fn, *args):
    """A call after the case, which returns: its result or its error."""
    return Call(fn, *args, start=True).finish(
        BOUND, what="the %s after the case" % what)


def select_one(s):
    """The rows of SELECT 1 on the case's connection."""
    rows = s.go.create_rows(s.conn, "SELECT 1")
    got = s.go.fetch_all(rows)
    s.go.close_rows(rows)
    return [[int(v) for v in r] for r in got]


def check_cancel(row, s, cancel):
    """What the host sees of a cancel besides the wait it ended: its own
    result, the request it ended, the connection after it."""
    # Ending a request is the cancel's success, however the end of what it
    # ended went: a reply given up on is told by the calls after it.
    assert cancel.error is None, "the cancel failed: %s" % cancel.error
    if "cancel_request" in row.sent_by:
        # No call was in flight: the cancel ended the rows' request, and
        # the next fetch says so, not that the result ended (its rows
        # lost unsaid) nor that the handle is gone.
        fetch = called_after("fetch_row", s.go.fetch_row, s.rows)
        assert fetch.error is not None, \
            "a fetch of the cancelled rows returned %r" % (fetch.result,)
        assert any(REQUEST_CANCELLED.search(line)
                   for line in said(fetch.error)), fetch.error
    # The next request on the connection works where the cancel gave up on
    # a bulk job's session alone; where it gave up on the application's,
    # the request says that the session ended and why (no reply came).
    after = called_after("request on the connection", select_one, s)
    if not row.on_application_session:
        assert after.error is None, \
            "the request after the cancel failed: %s" % after.error
        assert after.result == [[1]]
    else:
        assert after.error is not None, \
            "the request after the cancel returned %r" % (after.result,)
        lines = said(after.error)
        assert any(LOST.search(line) for line in lines) and \
            any(NO_REPLY.search(line) for line in lines), after.error


def close_after(what, fn, handle):
    """A close after the case: it returns; its error (a handle already
    gone, a session already cut) is not what the case is about."""
    c = Call(fn, handle)
    c.start()
    c.finish(BOUND, what="the %s after the case" % what)


@pytest.mark.parametrize("fault", ["no_reply", "mid_body"])
@pytest.mark.parametrize("message,call", CASES,
                         ids=["%s-%s" % c for c in CASES])
def test_a_call_ends_a_wait_for_a_reply_that_never_comes(
        gateway, corvanta_library, session_params, message, call, fault):
    row = ROWS[message]
    s = Scene(gateway, GoHost(corvanta_library), session_params(gateway),
              fault)
    row.set_up(s, call)
    if call in row.sent_by:
        waited = call
        waiter = Call(CALLS[call], s)
        waiter.start()
        waiter.finish(BOUND, what=call)
    else:
        waited = "call waiting for the %s reply" % message
        waiter = Call(row.waiter, s)
        waiter.start()
        s.stall.reached()
        if row.ready is not None:
            s.gw.wait_for(lambda: row.ready(s, waiter), BOUND)
        ender = Call(CALLS[call], s)
        ender.start()
        ender.finish(BOUND, what=call)
        waiter.finish(BOUND, what=waited)
    # The case tested what it says: the message went out and was left
    # unanswered.
    s.stall.reached()
    print("%s returned:\n%s" % (waited, "\n".join(said(waiter.error))))
    check_error(row, call, waited, waiter.error)
    if call == "cancel_request":
        check_cancel(row, s, waiter if call in row.sent_by else ender)

    # What is left is closed, and nothing of the host connection stays
    # open on the gateway.
    for what, fn, handle in [("close_rows", s.go.close_rows, s.rows),
                             ("close_connection", s.go.close_connection,
                              s.conn)]:
        if handle is not None:
            close_after(what, fn, handle)
    gateway.wait_for(lambda: all(c.closed for c in gateway.connections),
                     timeout=60)

    # The next connection works against a gateway that answers again.
    gateway.script.clear()
    conn = bounded("create_connection", s.go.create_connection, s.params)
    rows = bounded("create_rows", s.go.create_rows, conn, "SELECT 1")
    assert [int(v) for v in bounded("fetch_all", s.go.fetch_all, rows)[0]] \
        == [1]
    bounded("close_rows", s.go.close_rows, rows)
    bounded("close_connection", s.go.close_connection, conn)

