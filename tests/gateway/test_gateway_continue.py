"""Responses larger than the response limit, Continue, cancel and Abort."""

import struct
import threading

from rawclient import WAIT, message, parcel
from test_gateway_sql import Session, failure_fields, start

CONTINUE, ABORT = 6, 7
CANCEL = bytes.fromhex("0007 0004")


def bigresp(limit):
    return bytes.fromhex("0099 0008") + struct.pack(">I", limit)


def keepresp(limit):
    return bytes.fromhex("009A 0008") + struct.pack(">I", limit)


def fill(s, n):
    s.ok("CREATE TABLE big (a INTEGER, b VARCHAR(20))")
    s.ok("INSERT INTO big WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL "
         "SELECT i + 1 FROM r WHERE i < %d) SELECT i, 'row ' || i FROM r" % n)


def rows_of(reply):
    out = []
    for f, b in reply.parcels:
        if f == 10:
            a, = struct.unpack_from(">i", b, 1)
            out.append(a)
    return out


def test_response_is_split_and_continued(gateway):
    s = Session(gateway.address())
    fill(s, 50)
    req = s.n
    r = s.run("SELECT a, b FROM big ORDER BY a", resp=bigresp(200))
    assert r.flavors[:2] == [8, 86]
    assert 12 not in r.flavors
    got = rows_of(r)
    bodies = [len(r.body)]
    while 12 not in r.flavors:
        r = s.c.exchange(message(CONTINUE, bigresp(200), req))
        assert r.kind == CONTINUE and r.request == req
        bodies.append(len(r.body))
        got += rows_of(r)
    assert got == list(range(1, 51))
    assert r.flavors[-2:] == [11, 12]
    # every message but the first (whose bundle head must stay whole)
    # keeps to the limit
    assert all(n <= 200 for n in bodies[1:])
    assert len(bodies) >= 4
    # the spool is gone once the end of the request went out
    r = s.c.exchange(message(CONTINUE, bigresp(200), req))
    assert r.flavors == [9]
    assert failure_fields(r.parcels[0][1])[1] == 3120
    s.close()


def test_continue_message_golden(gateway):
    """The Continue message: class 1, kind 6, the request's number, one
    PCLBIGRESP parcel 00 99 00 08 and the limit."""
    s = Session(gateway.address())
    fill(s, 5)
    req = s.n
    s.run("SELECT a FROM big", resp=bigresp(40))
    cont = bytes.fromhex("03 01 06 0000 07 0000 0008"
                         "00000000000000000000 00000000 0000000000000000"
                         "00000002"          # request number 2
                         "00BF 0000000000000000000000000000"
                         "0099 0008 00000028")
    assert req == 2
    r = s.c.exchange(cont)
    assert r.request == 2 and r.flavors[0] == 10
    s.close()


def test_cancel_frees_the_spool(gateway):
    s = Session(gateway.address())
    fill(s, 30)
    req = s.n
    r = s.run("SELECT a, b FROM big", resp=bigresp(150))
    assert 12 not in r.flavors
    r = s.c.exchange(message(CONTINUE, CANCEL, req))
    assert r.kind == CONTINUE and r.request == req
    assert r.flavors == [8, 12]
    r = s.c.exchange(message(CONTINUE, bigresp(150), req))
    assert failure_fields(r.parcels[0][1])[1] == 3120
    # the session goes on
    assert s.ok("SELECT 1").flavors[0] == 8
    s.close()


def test_keep_response_stays_until_cancelled(gateway):
    s = Session(gateway.address())
    fill(s, 3)
    req = s.n
    r = s.run("SELECT a FROM big", resp=keepresp(100000))
    assert r.flavors[-1] == 12
    r = s.c.exchange(message(CONTINUE, keepresp(100000), req))
    assert r.flavors == [12]
    assert s.c.exchange(message(CONTINUE, CANCEL, req)).flavors == [8, 12]
    r = s.c.exchange(message(CONTINUE, keepresp(100000), req))
    assert r.flavors == [9]
    s.close()


def test_interleaved_requests_continue_by_number(gateway):
    s = Session(gateway.address())
    fill(s, 20)
    first = s.n
    r1 = s.run("SELECT a FROM big ORDER BY a", resp=bigresp(60))
    second = s.n
    r2 = s.run("SELECT a FROM big ORDER BY a DESC", resp=bigresp(60))
    a, b = rows_of(r1), rows_of(r2)
    while len(a) < 20 or len(b) < 20:
        if len(a) < 20:
            a += rows_of(s.c.exchange(message(CONTINUE, bigresp(60), first)))
        if len(b) < 20:
            b += rows_of(s.c.exchange(message(CONTINUE, bigresp(60),
                                              second)))
    assert a == list(range(1, 21)) and b == list(range(20, 0, -1))
    s.close()


def test_multipart_rows_in_lob_mode(gateway):
    gateway.settings.multipart_chunk = 100
    s = Session(gateway.address())
    s.ok("CREATE TABLE l (c CLOB(10000))")
    s.ok("INSERT INTO l VALUES ('%s')" % ("x" * 250))
    lob_options = bytes.fromhex("0055 000E 4D 42 49 4C 59 00 00 26 00 00")
    r = s.run("SELECT c FROM l", options=lob_options)
    flavors = r.flavors
    assert flavors == [8, 125, 144, 144, 144, 145, 11, 12]
    body = b"".join(b for f, b in r.parcels if f == 144)
    assert body == b"\x00" + struct.pack(">Q", 250) + b"x" * 250
    s.close()


def test_abort_of_a_delayed_request(gateway):
    # Delayed past the test's patience: an Abort that waited for the
    # request's end would go unanswered within the wait.
    gateway.script.on(kind="Start", sql="SELECT 42").delay(10 * WAIT)
    s = Session(gateway.address())
    s.c.send(start("SELECT 42", 0))
    gateway.wait_for(lambda: any(
        c.running is not None and c.running.text == "SELECT 42"
        for c in gateway.connections))
    abort = bytes.fromhex("03 01 07 0000 07 0000 0004"
                          "00000000000000000000 00000000 0000000000000000"
                          "00000000"        # the request sent last
                          "00BF 0000000000000000000000000000"
                          "0006 0004")      # PCLABORT, no body
    r = s.c.exchange(abort)
    assert r.kind == ABORT and r.msg_class == 2 and r.request == 0
    assert r.flavors == [9]
    assert failure_fields(r.parcels[0][1])[1] == 3110
    # no second reply for the aborted request: the next exchange is served
    s.n = 1
    assert s.ok("SELECT 1").request == 1
    assert gateway.requests[0].aborted
    s.close()


def test_a_request_sent_behind_a_delayed_one_is_answered_after_it(gateway):
    # A slow database takes the request behind the one it is working on
    # when that one is done, as the normal path does with the bytes left in
    # the socket: both are answered, in order, and neither is refused.
    # The second is sent once the gateway has taken the first, and the
    # first's delay is long enough that it lands within it on a loaded
    # machine too.
    taken = threading.Event()
    gateway.script.on(kind="Start", sql="SELECT 42",
                      when=lambda c, h, t: taken.set() or True).delay(3)
    s = Session(gateway.address())
    s.c.send(start("SELECT 42", 0))
    assert taken.wait(60), "the gateway never took the first request"
    s.c.send(start("SELECT 43", 1))
    first, second = s.c.recv(), s.c.recv()
    assert (first.request, second.request) == (0, 1)
    assert 9 not in first.flavors and 9 not in second.flavors
    assert [q.text for q in gateway.requests] == ["SELECT 42", "SELECT 43"]
    assert not gateway.requests[0].aborted
    assert not gateway.errors
    s.n = 2
    assert s.ok("SELECT 1").request == 2
    s.close()


def test_abort_rolls_back_an_open_transaction(gateway):
    s = Session(gateway.address())
    s.ok("CREATE TABLE ab (a INTEGER)")
    s.ok("BT")
    s.ok("INSERT INTO ab VALUES (1)")
    gateway.script.on(kind="Start", sql="INSERT INTO ab VALUES (2)").stall()
    s.c.send(start("INSERT INTO ab VALUES (2)", s.n))
    r = s.c.exchange(message(ABORT, parcel(40), s.n))    # PCLUCABORT
    assert failure_fields(r.parcels[0][1])[1] == 3110
    assert not r.in_transaction
    assert gateway.query("SELECT COUNT(*) FROM ab") == [(0,)]
    s.close()


def test_abort_with_nothing_running_is_not_answered(gateway):
    s = Session(gateway.address())
    s.c.send(message(ABORT, parcel(6), 0))
    r = s.ok("SELECT 7")
    assert r.request == 0 and r.kind == 5
    s.close()


def test_abort_after_a_withheld_reply(gateway):
    gateway.script.on(kind="Start", sql="SELECT 5").withhold()
    s = Session(gateway.address())
    s.c.send(start("SELECT 5", 0))
    data, closed = s.c.recv_all(0.3)
    assert data == b"" and not closed
    r = s.c.exchange(message(ABORT, parcel(6), 0))
    assert r.kind == ABORT and failure_fields(r.parcels[0][1])[1] == 3110
    s.close()


def test_abort_reply_can_be_withheld_or_changed(gateway):
    gateway.script.on(kind="Start", sql="SELECT 6").stall()
    rule = gateway.script.on(kind="Abort", times=1).withhold()
    s = Session(gateway.address())
    s.c.send(start("SELECT 6", 0))
    s.c.send(message(ABORT, parcel(6), 0))
    gateway.wait_for(lambda: rule.used == 1)
    data, closed = s.c.recv_all(0.3)
    assert data == b"" and not closed
    gateway.script.on(kind="Abort").reply_error(3120, "not active")
    r = s.c.exchange(message(ABORT, parcel(6), 0))
    assert failure_fields(r.parcels[0][1])[1:] == (3120, "not active")
    s.close()


def test_response_limit_cap(gateway):
    gateway.settings.response_limit_cap = 120
    s = Session(gateway.address())
    fill(s, 20)
    req = s.n
    r = s.run("SELECT a FROM big", resp=bigresp(1 << 20))
    assert 12 not in r.flavors
    r = s.c.exchange(message(CONTINUE, bigresp(1 << 20), req))
    assert len(r.body) <= 120
    s.close()



def test_a_statement_without_rows_keeps_its_end_with_its_status(gateway):
    # Even a one-byte limit leaves the end-statement (in the metadata
    # position) in the message of its status, and the last statement's
    # end-request beside them.
    gateway.settings.response_limit_cap = 1
    s = Session(gateway.address())
    req = s.n
    r = s.run("CREATE TABLE x (a INTEGER); INSERT INTO x VALUES (1)",
              resp=bigresp(1))
    assert r.flavors == [8, 11]
    r = s.c.exchange(message(CONTINUE, bigresp(1), req))
    assert r.flavors == [8, 11, 12]
    r = s.ok("DATABASE cvtdb", resp=bigresp(1))
    assert r.flavors == [8, 11, 12]
    s.close()

def pre_encoded_body():
    """A whole response written out by hand: success (statement 1, 3 rows,
    activity 1, one field), three 4-byte INTEGER records (one presence
    byte, then the value), a record of 50 bytes, end-statement 1 and
    end-request."""
    body = bytes.fromhex("0008 0012 0001 00000003 0000 0001 0001 0000")
    for n in (1, 2, 3):
        body += bytes.fromhex("000A 0009 00") + struct.pack(">i", n)
    body += bytes.fromhex("000A 0036 00") + bytes(49)
    return body + bytes.fromhex("000B 0006 0001" "000C 0006 0000")


def test_pre_encoded_response_is_served_in_pieces(gateway):
    body = pre_encoded_body()
    gateway.script.on(kind="Start", sql="SELECT canned").reply_response(body)
    s = Session(gateway.address())
    req = s.n
    r = s.run("SELECT canned", resp=bigresp(30))
    got = [r.body]
    while 12 not in r.flavors:
        r = s.c.exchange(message(CONTINUE, bigresp(30), req))
        assert r.kind == CONTINUE and r.request == req
        got.append(r.body)
    # cut between parcels only, none past the limit unless a single parcel
    # (the 54-byte record) is larger; the end-request rides with the
    # end-statement
    assert b"".join(got) == body
    assert [len(b) for b in got] == [27, 18, 54, 12]
    out = [m for m in gateway.messages if m.direction == "out" and
           m.note and m.note.startswith("pre-encoded")]
    assert [m.note for m in out] == ["pre-encoded body of %d bytes" % len(b)
                                     for b in got]
    # the spool is gone after the last piece
    r = s.c.exchange(message(CONTINUE, bigresp(30), req))
    assert failure_fields(r.parcels[0][1])[1] == 3120
    s.close()


def test_pre_encoded_response_whole_and_cancelled(gateway):
    body = pre_encoded_body()
    gateway.script.on(kind="Start", sql="SELECT canned").reply_response(body)
    s = Session(gateway.address())
    r = s.run("SELECT canned", resp=bigresp(100000))
    assert r.body == body
    req = s.n
    r = s.run("SELECT canned", resp=bigresp(20))
    assert r.flavors == [8]
    r = s.c.exchange(message(CONTINUE, CANCEL, req))
    assert r.flavors == [8, 12]
    r = s.c.exchange(message(CONTINUE, bigresp(20), req))
    assert failure_fields(r.parcels[0][1])[1] == 3120
    s.close()


def test_a_held_continue_is_answered_once_the_test_releases_it(gateway):
    # The client's Continue waits in the gateway until the test lets it go:
    # nothing comes back before that, the rows after it, and the next
    # Continue of the same response is not held (times=1).
    s = Session(gateway.address())
    fill(s, 50)
    req = s.n
    r = s.run("SELECT a, b FROM big ORDER BY a", resp=bigresp(200))
    got = rows_of(r)
    taken, release = threading.Event(), threading.Event()
    gateway.script.on(kind="Continue", times=1,
                      when=lambda c, h, t: taken.set() or True).hold(release)
    s.c.send(message(CONTINUE, bigresp(200), req))
    assert taken.wait(WAIT), "the gateway never took the Continue"
    data, closed = s.c.recv_all(0.3)
    assert data == b"" and not closed
    release.set()
    r = s.c.recv()
    assert r.kind == CONTINUE and r.request == req
    got += rows_of(r)
    while 12 not in r.flavors:
        r = s.c.exchange(message(CONTINUE, bigresp(200), req))
        got += rows_of(r)
    assert got == list(range(1, 51))
    s.close()


def test_a_held_request_ends_with_an_abort(gateway):
    # An Abort ends a held request as it ends a delayed one: 3110, and the
    # request is never run.
    release = threading.Event()
    gateway.script.on(kind="Start", sql="SELECT 42").hold(release)
    s = Session(gateway.address())
    s.c.send(start("SELECT 42", 0))
    gateway.wait_for(lambda: any(
        c.running is not None and c.running.text == "SELECT 42"
        for c in gateway.connections))
    r = s.c.exchange(message(ABORT, parcel(6), 0))
    assert r.kind == ABORT and failure_fields(r.parcels[0][1])[1] == 3110
    assert gateway.requests[0].aborted
    s.n = 1
    assert s.ok("SELECT 1").request == 1
    s.close()
