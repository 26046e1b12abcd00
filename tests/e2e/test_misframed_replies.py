"""Replies the library cannot account for, and replies it lost, driven by
a host (ctypes) against the gateway.

A reply whose message header gives its body 1, 2 or 8 bytes more or fewer
than its parcels take, for each kind of request a host makes (a query, a
bound batch, a ping, a load's BEGIN LOADING and END LOADING, a COMMIT that
ends a load, an export's block): the call gives an error within the reply
time, the session it came on is closed (the gateway sees it go), and on
the application's own session the next request fails at once. Too few
bytes leave the rest of the reply on the stream, which would be read as the
next reply's header; too many take the first bytes of the next reply (here
the Abort's that the request's time-out sends, or nothing at all until
then).

A bound batch whose reply is cut after the database carried it out, in
auto-commit and inside a transaction: the words say that the outcome of its
rows is unknown and that the database may have carried them out, never
that they failed or were not executed.
"""

import re

import pytest

from bulk_tables import fill_keys
from corvanta_host import GoHost, HostError
from host_call import BOUND, Call

NATIVE = "{fn corvanta_nativesql}"
AUTOCOMMIT_OFF = NATIVE + "{fn corvanta_autocommit_off}"
FILL = "{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}" \
    "INSERT INTO u (k, v) VALUES (?, ?)"
DRAIN = "{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}" \
    "SELECT k FROM x ORDER BY k"
DRAINED = 30
# The request's own time-out (seconds): the reply time of a request whose
# reply lacks bytes that never come.
REQUEST_TIMEOUT = 2

# The misframed reply's error, wherever the words of the call put it.
NOT_ADDING_UP = re.compile(r"does not add up")
CLOSED = re.compile(r"Connection is closed")
TIMED_OUT = re.compile(r"\[Error 531\]")


def run(host, conn, sql, rows=None):
    handle = host.create_rows(conn, sql, rows)
    try:
        host.metadata(handle)
    finally:
        host.close_rows(handle)


def select(host, conn, sql):
    handle = host.create_rows(conn, sql)
    try:
        return host.fetch_all(handle)
    finally:
        host.close_rows(handle)


def bounded(fn, *args):
    """(result, None) or (None, the library's error text); a call still
    waiting at the bound fails the case."""
    c = Call(fn, *args, start=True)
    c.finish(BOUND)
    return c.result, c.error


def rows_of(first, count):
    return [[k, "r%d" % k] for k in range(first, first + count)]


def a_block(conn, header, text):
    """An export session's request for a block (its text the 8-byte block
    id)."""
    if (conn.partition or "").strip().lower() != "export" or text is None:
        return False
    return len(text.encode("latin-1", "replace")) == 8


def ping(h, conn):
    """A ping that finds the session gone says so by its status alone."""
    if h.ping(conn) != 1:
        raise HostError("the ping found the session gone")


def named(pattern):
    return re.compile(pattern, re.IGNORECASE)


class Case:
    """One kind of request: `arm` puts the lie on the reply the case is
    about, `call` makes the host call that reads it. `own_session`: the
    reply comes on the application's session (not a job's)."""

    def __init__(self, name, sql, call, setup=None, when=None,
                 own_session=True):
        self.name, self.sql, self.call_fn = name, sql, call
        self.setup_fn, self.when, self.own_session = setup, when, own_session


def setup_table(gw, h, conn):
    gw.query("CREATE TABLE t (k INTEGER, v VARCHAR(20))")


def setup_load_table(gw, h, conn):
    gw.query("CREATE TABLE u (k INTEGER, v VARCHAR(20))")


def setup_open_load(gw, h, conn):
    setup_load_table(gw, h, conn)
    run(h, conn, AUTOCOMMIT_OFF)
    run(h, conn, FILL, rows_of(1, 8))


def setup_export(gw, h, conn):
    gw.config.set(BulkdrainNoSpoolSupport=0)
    gw.drain.block_rows = 5
    fill_keys(gw, "x", DRAINED)


CASES = [
    Case("query", "SELECT k FROM t ORDER BY k",
         lambda h, conn: select(h, conn, "SELECT k FROM t ORDER BY k"),
         setup_table),
    Case("batch", "INSERT INTO t (k, v) VALUES (?, ?)",
         lambda h, conn: run(h, conn, "INSERT INTO t (k, v) VALUES (?, ?)",
                             rows_of(1, 30)),
         setup_table),
    Case("ping", named(r"ping"), ping),
    Case("BEGIN LOADING", named(r"^\s*BEGIN\s+LOADING"),
         lambda h, conn: run(h, conn, FILL, rows_of(1, 8)),
         setup_load_table, own_session=False),
    Case("END LOADING", named(r"^\s*END\s+LOADING"),
         lambda h, conn: run(h, conn, FILL, rows_of(1, 8)),
         setup_load_table, own_session=False),
    Case("COMMIT", named(r"^\s*END\s+LOADING"),
         lambda h, conn: run(h, conn, "{fn corvanta_commit}"),
         setup_open_load, own_session=False),
    Case("export block", None,
         lambda h, conn: select(h, conn, DRAIN),
         setup_export, when=a_block, own_session=False),
]


# Each case with a body 1, 2 and 8 bytes longer (+) and shorter (-) than
# its header says. An export block whose header promises bytes that never
# come has no request time-out to end the wait (its sessions outlive the
# request): the rest of its body is waited for one reply time (the
# session's Abort reply time, 10 s), and then the session is broken.
TABLE = [(c, d) for c in CASES for d in (-8, -2, -1, 1, 2, 8)]


@pytest.mark.parametrize("case,delta", TABLE,
                         ids=["%s%+d" % (c.name, d) for c, d in TABLE])
def test_a_misframed_reply_breaks_its_session(gateway, corvanta_library,
                                              session_params, case, delta):
    gw, h = gateway, GoHost(corvanta_library)
    # (An export's sessions live past the request that opened them, so the
    # request's time-out is not theirs.)
    extra = {} if case.name == "export block" else \
        {"request_timeout": REQUEST_TIMEOUT}
    conn = h.create_connection(session_params(gw, **extra))
    if case.setup_fn is not None:
        case.setup_fn(gw, h, conn)
    lied = []

    def picks(c, header, text):
        if case.when is not None and not case.when(c, header, text):
            return False
        lied.append(c)
        return True
    gw.script.on(kind="Start", sql=case.sql, when=picks,
                 times=1).lie_body_length(-delta)

    _, error = bounded(case.call_fn, h, conn)
    assert lied, "the gateway met no %s: %s" % (case.name, error)
    assert error is not None, "the call read a misframed reply as sound"
    if case.name == "ping":
        pass  # a status, no words
    elif delta > 0:
        # The rest of the reply is on the stream: found at once.
        assert NOT_ADDING_UP.search(error), error
    elif case.name == "export block":
        # Bytes that never come: the reply time ends the wait.
        assert NOT_ADDING_UP.search(error), error
    else:
        # Bytes that never come: the request's time-out ends the wait.
        assert NOT_ADDING_UP.search(error) or TIMED_OUT.search(error), error
    # The session the reply came on is gone: nothing of it is read again.
    assert gw.wait_for(lambda: lied[0].closed, timeout=BOUND), \
        "the session of the misframed reply stays open"
    if case.own_session:
        _, after = bounded(select, h, conn, "SELECT 7")
        assert after is not None and CLOSED.search(after), after
    bounded(h.close_connection, conn)


# Where the batch's reply is cut: inside its header, at its end, inside
# its body.
CUTS = [("close_mid_header", 0), ("close_mid_header", 10),
        ("close_mid_header", 51), ("close_mid_body", 1),
        ("close_mid_body", 20), ("close_mid_body", 40)]
BATCH = "INSERT INTO t (k, v) VALUES (?, ?)"
UNKNOWN = re.compile(r"outcome of rows 1 through 300 of a batch request is "
                     r"unknown.*may have carried them out", re.DOTALL)


@pytest.mark.parametrize("in_transaction", [False, True],
                         ids=["auto-commit", "transaction"])
@pytest.mark.parametrize("cut", CUTS, ids=["%s=%d" % c for c in CUTS])
def test_a_batch_whose_reply_was_lost_is_told_as_unknown(
        gateway, corvanta_library, session_params, cut, in_transaction):
    gw, h = gateway, GoHost(corvanta_library)
    gw.query("CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    conn = h.create_connection(session_params(gw))
    if in_transaction:
        run(h, conn, AUTOCOMMIT_OFF)
    fault, n = cut
    getattr(gw.script.on(kind="Start", sql=BATCH, times=1), fault)(n)

    _, error = bounded(run, h, conn, BATCH, rows_of(1, 300))
    assert error is not None
    assert UNKNOWN.search(error), error
    assert "were not executed" not in error, error
    assert not re.search(r"(?i)a failure occurred while executing", error), \
        error
    if not in_transaction:
        # The database carried the batch out before its reply was cut.
        assert gw.query("SELECT count(*) FROM t") == [(300,)]
    bounded(h.close_connection, conn)
