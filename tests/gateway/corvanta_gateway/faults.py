"""Scripted behaviour: canned replies and faults on demand.

    gw.script.on(kind="Start", sql="SELECT 1").reply_error(3807, "gone")
    gw.script.on(kind="Start", sql=re.compile("slow")).delay(2.0)
    gw.script.on(kind="Config").close_mid_header(10)
    gw.script.on(kind="Abort").withhold()

A rule matches a received message by kind, by request text (exact text or a
compiled pattern searched in it), by connection and by a predicate; `times`
limits how often it applies. Every matching rule applies, in the order the
rules were made. What a rule does:

- before the message is handled: delay(seconds), stall() (wait until an
  Abort, the connection's end or the gateway's stop), hold(event) (wait
  until the test sets the event);
- instead of handling: reply(parcels), reply_error(code, text),
  reply_rows(columns, rows), reply_response(body) (a whole response encoded
  beforehand, served in pieces at the request's limit), elicit_file(name)
  (ask for a client file first, then handle the request as usual);
- on the reply: withhold(), close(), close_mid_header(n), close_mid_body(n),
  stall_mid_body(n) (send part of the reply, then nothing more until the
  client ends the connection), transform(function of the message bytes),
  protect(function of the session and the clear body giving the token that
  a protected reply carries: a tampered, replayed or out-of-order token),
  raw(bytes sent as they are, outside any WebSocket framing),
  lie_parcel_length(delta, index), lie_body_length(delta).
"""

import re
import struct
import threading

from . import vocab
from .framing import HEADER_LEN

PRE = ("delay", "stall", "hold")
CANNED = ("reply", "reply_error", "reply_rows", "reply_response")
POST = ("withhold", "close", "close_mid_header", "close_mid_body",
        "stall_mid_body", "transform", "raw", "protect")


class Rule:
    def __init__(self, script, kind=None, sql=None, conn=None, when=None,
                 times=None):
        self.script = script
        self.kind = None if kind is None else vocab.kind_number(kind)
        self.sql = sql
        self.conn = conn
        self.when = when
        self.times = times
        self.used = 0
        self.action = None
        self.args = ()

    def matches(self, conn, header, text):
        if self.times is not None and self.used >= self.times:
            return False
        if self.kind is not None and header.kind != self.kind:
            return False
        if self.conn is not None and conn.conn_id != getattr(
                self.conn, "conn_id", self.conn):
            return False
        if self.sql is not None:
            if text is None:
                return False
            if isinstance(self.sql, str):
                if text.strip() != self.sql.strip():
                    return False
            elif not self.sql.search(text):
                return False
        if self.when is not None and not self.when(conn, header, text):
            return False
        return True

    def _set(self, action, *args):
        self.action = action
        self.args = args
        return self

    # before handling
    def delay(self, seconds):
        return self._set("delay", float(seconds))

    def stall(self):
        return self._set("stall")

    def hold(self, release):
        """Waits before handling until the test sets `release` (a
        threading.Event), so that the test decides what the client does
        meanwhile; an Abort ends a held request as it ends a delayed one."""
        return self._set("hold", release)

    # instead of handling
    def reply(self, parcels):
        """Answer with these parcels (bytes, or a function of the request
        returning them). A response to a Start is spooled like any other."""
        return self._set("reply", parcels)

    def reply_error(self, code, text, failure=True, statement=1):
        return self._set("reply_error", code, text, failure, statement)

    def reply_rows(self, columns, rows, activity=vocab.ACT_SELECT,
                   warning_code=0, warning_text=""):
        """Answer with a result set: columns as (name, type text) pairs,
        rows as tuples of values in SQLite's storage forms; its status
        parcel may carry a warning (code and text)."""
        return self._set("reply_rows", columns, rows, activity,
                         warning_code, warning_text)

    def reply_response(self, body):
        """Answer a Start with a response encoded beforehand: `body` holds
        every parcel of it, from the first status parcel to the
        end-request. It is cut between parcels at the request's limit (a
        parcel larger than the limit goes alone, and the end-request stays
        with the parcel before it) by reading parcel headers only, and each
        Continue takes the next piece. The pieces are recorded by their
        message header alone (note "pre-encoded"), so that serving a large
        response costs the gateway little more than its sends."""
        return self._set("reply_response", memoryview(bytes(body)))

    def elicit_file(self, name, language=0, file_type=0, supplied=0):
        return self._set("elicit_file", name, language, file_type, supplied)

    # on the reply
    def withhold(self):
        return self._set("withhold")

    def close(self):
        return self._set("close")

    def close_mid_header(self, n=20):
        return self._set("close_mid_header", int(n))

    def close_mid_body(self, n=None):
        return self._set("close_mid_body", n)

    def stall_mid_body(self, n=None):
        """Sends the reply's header and n bytes of its body (half of it by
        default), then stops sending: the connection stays open, and what
        the client sends is read and dropped, until the client ends it."""
        return self._set("stall_mid_body", n)

    def transform(self, function):
        return self._set("transform", function)

    def raw(self, data):
        return self._set("raw", bytes(data))

    def protect(self, function):
        """A protected reply carries function(session, clear body) as its
        token instead of the mechanism's own wrap of the body."""
        return self._set("protect", function)

    def lie_parcel_length(self, delta=16, index=0):
        """Adds `delta` to the declared length of the reply's parcel number
        `index` (a parcel that claims more bytes than there are)."""
        return self.transform(lambda m: _lie_parcel(m, delta, index))

    def lie_body_length(self, delta):
        """Adds `delta` to the body length in the reply's message header."""
        return self.transform(lambda m: _lie_body(m, delta))


def _lie_parcel(msg, delta, index):
    msg = bytearray(msg)
    pos = HEADER_LEN
    for _ in range(index):
        flavor, = struct.unpack_from(">H", msg, pos)
        if flavor & 0x8000:
            pos += struct.unpack_from(">I", msg, pos + 4)[0]
        else:
            pos += struct.unpack_from(">H", msg, pos + 2)[0]
    flavor, = struct.unpack_from(">H", msg, pos)
    if flavor & 0x8000:
        n, = struct.unpack_from(">I", msg, pos + 4)
        struct.pack_into(">I", msg, pos + 4, (n + delta) & 0xFFFFFFFF)
    else:
        n, = struct.unpack_from(">H", msg, pos + 2)
        struct.pack_into(">H", msg, pos + 2, (n + delta) & 0xFFFF)
    return bytes(msg)


def _lie_body(msg, delta):
    msg = bytearray(msg)
    hi, = struct.unpack_from(">H", msg, 3)
    lo, = struct.unpack_from(">H", msg, 8)
    n = (hi * 65536 + lo + delta) & 0xFFFFFFFF
    struct.pack_into(">H", msg, 3, n >> 16)
    struct.pack_into(">H", msg, 8, n & 0xFFFF)
    return bytes(msg)


class Script:
    def __init__(self):
        self.rules = []
        self.lock = threading.Lock()
        # Called after the rules change (work handed out elsewhere that a
        # rule may concern comes back to be checked).
        self.listeners = []

    def _changed(self):
        for listener in list(self.listeners):
            listener()

    def on(self, kind=None, sql=None, conn=None, when=None, times=None):
        if isinstance(sql, str) and sql.startswith("re:"):
            sql = re.compile(sql[3:])
        rule = Rule(self, kind, sql, conn, when, times)
        with self.lock:
            self.rules.append(rule)
        self._changed()
        return rule

    def clear(self):
        with self.lock:
            self.rules.clear()
        self._changed()

    def match(self, conn, header, text):
        """The rules that apply to a received message, each counted as
        used."""
        out = []
        with self.lock:
            for rule in self.rules:
                if rule.action is not None and rule.matches(conn, header,
                                                            text):
                    rule.used += 1
                    out.append(rule)
        return out
