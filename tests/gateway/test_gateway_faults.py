"""Faults on demand and canned replies, and the gateway's own robustness:
malformed input gets a clear error, never a hang."""

import random
import re
import socket
import struct

import pytest

from corvanta_gateway.faults import _lie_parcel
from rawclient import WAIT, RawClient, message, parcel
from test_gateway_config import CONFIG_MESSAGE
from test_gateway_sql import Session, failure_fields, start
from test_gateway_tls import tls_client, upgrade_request


def test_canned_error_and_rows(gateway):
    gateway.script.on(kind="Start", sql="SELECT x FROM remote").reply_error(
        5526, "warning as error", failure=False)
    gateway.script.on(kind="Start", sql=re.compile(r"^HELP")).reply_rows(
        [("Name", "VARCHAR(30)"), ("Count", "INTEGER")],
        [("t", 3), ("u", None)])
    s = Session(gateway.address())
    r = s.run("SELECT x FROM remote")
    assert r.flavors == [49, 12]
    assert failure_fields(r.parcels[0][1]) == (1, 5526, "warning as error")
    r = s.ok("HELP DATABASE x")
    assert r.flavors == [8, 86, 10, 10, 11, 12]
    assert r.parcels[2][1] == bytes.fromhex("00 0001 74 00000003")
    assert r.parcels[3][1] == bytes.fromhex("40 0001 75 00000000")
    s.close()


def test_canned_parcels_and_times(gateway):
    rule = gateway.script.on(kind="Start", sql="SELECT 1", times=1).reply(
        [parcel(8, bytes(14)), parcel(12)])
    s = Session(gateway.address())
    r = s.run("SELECT 1")
    assert r.body == parcel(8, bytes(14)) + parcel(12)
    assert rule.used == 1
    assert s.ok("SELECT 1").flavors == [8, 86, 10, 11, 12]
    s.close()


@pytest.mark.parametrize("n", [0, 10, 51])
def test_close_mid_header(gateway, n):
    gateway.script.on(kind="Config").close_mid_header(n)
    with RawClient(gateway.address()) as c:
        c.send(CONFIG_MESSAGE)
        data, closed = c.recv_all()
    assert closed and len(data) == n and data[:min(n, 3)] == \
        bytes([3, 2, 10])[:min(n, 3)]
    assert gateway.sent("Config")[0].note == "close_mid_header after %d " \
        "bytes" % n


def test_close_mid_body_and_close(gateway):
    gateway.script.on(kind="Config", times=1).close_mid_body(5)
    with RawClient(gateway.address()) as c:
        c.send(CONFIG_MESSAGE)
        data, closed = c.recv_all()
    assert closed and len(data) == 57
    gateway.script.on(kind="Config", times=1).close()
    with RawClient(gateway.address()) as c:
        c.send(CONFIG_MESSAGE)
        assert c.is_closed()


def test_close_mid_body_over_websocket(gateway):
    gateway.script.on(kind="Config").close_mid_body(3)
    with tls_client(gateway) as c:
        c.upgrade(upgrade_request("x"))
        c.send(CONFIG_MESSAGE)
        data, closed = c.recv_all()
    # the frame header announces the whole message; 52 + 3 bytes follow
    assert closed and data[0] == 0x82 and data[1] == 126
    assert len(data) == 4 + 55


def test_stall_mid_body_keeps_the_connection_until_the_client_ends_it(
        gateway):
    gateway.script.on(kind="Config").stall_mid_body(5)
    c = RawClient(gateway.address())
    c.send(CONFIG_MESSAGE)
    head = c.recv_exact(57)
    assert head[:3] == bytes([3, 2, 10])
    assert gateway.sent("Config")[0].note == "stall_mid_body after 57 bytes"
    # what the client sends now goes nowhere, and the connection stays
    c.send(CONFIG_MESSAGE)
    assert not gateway.connections[0].closed
    c.close()
    assert gateway.wait_for(lambda: gateway.connections[0].closed)


def test_lying_replies(gateway):
    gateway.script.on(kind="Start", sql="SELECT 1").lie_parcel_length(10)
    gateway.script.on(kind="Start", sql="SELECT 2").lie_body_length(-4)
    gateway.script.on(kind="Start", sql="SELECT 3").transform(
        lambda m: m[:52] + b"\xff\xff\xff\xff" + m[56:])
    with RawClient(gateway.address()) as c:
        c.send(start("SELECT 1", 0))
        head = c.recv_exact(52)
        n = struct.unpack(">H", head[8:10])[0]
        body = c.recv_exact(n)
        assert struct.unpack(">H", body[2:4])[0] == 0x12 + 10
        c.send(start("SELECT 2", 1))
        head = c.recv_exact(52)
        n = struct.unpack(">H", head[8:10])[0]
        body = c.recv_exact(n)
        tail = c.recv_exact(4)          # what the lie left out
        assert tail == bytes.fromhex("0006 0000")   # end of PCLENDREQUEST
        c.send(start("SELECT 3", 2))
        r = c.recv_exact(52)
        assert r[2] == 5


def test_raw_reply_bypasses_framing(gateway):
    gateway.script.on(kind="Config").raw(b"\x82\x7f" + b"\xff" * 8)
    with tls_client(gateway) as c:
        c.upgrade(upgrade_request("x"))
        c.send(CONFIG_MESSAGE)
        assert c.recv_exact(10) == b"\x82\x7f" + b"\xff" * 8


def test_lie_parcel_helper_works_on_long_headers():
    msg = bytes(52) + bytes.fromhex("8008 0000 0000000C 00000000") + \
        bytes.fromhex("000C 0004")
    out = _lie_parcel(msg, 4, 1)
    assert out[-4:] == bytes.fromhex("000C 0008")
    out = _lie_parcel(msg, 4, 0)
    assert out[52:64] == bytes.fromhex("8008 0000 00000010 00000000")


# -- malformed input ---------------------------------------------------------

def test_huge_body_length_closes_at_once(gateway):
    # Closed on the header alone: a gateway that waited for the body would
    # wait past the test's patience.
    gateway.settings.read_timeout = 10 * WAIT
    with RawClient(gateway.address()) as c:
        head = bytearray(CONFIG_MESSAGE[:52])
        head[3:5] = b"\xff\xff"
        head[8:10] = b"\xff\xff"
        c.send_raw(bytes(head))
        assert c.is_closed()
    assert "above the gateway's limit" in gateway.errors[-1]


def test_partial_header_times_out(gateway):
    gateway.settings.read_timeout = 0.3
    with RawClient(gateway.address()) as c:
        c.send_raw(CONFIG_MESSAGE[:20])
        assert c.is_closed()
    assert "timed out" in gateway.errors[-1]
    assert "20 of 52 bytes" in gateway.errors[-1]


def test_partial_body_times_out(gateway):
    gateway.settings.read_timeout = 0.3
    with RawClient(gateway.address()) as c:
        c.send_raw(CONFIG_MESSAGE[:70])
        assert c.is_closed()
    assert "message body (18 of 54 bytes)" in gateway.errors[-1]


def test_bad_parcel_lengths_get_an_error_reply(gateway):
    bad = bytearray(CONFIG_MESSAGE)
    bad[54:56] = b"\x00\x64"            # the parcel claims 100 bytes
    with RawClient(gateway.address()) as c:
        r = c.exchange(bytes(bad))
        assert r.kind == 10 and r.flavors == [9]
        stmt, code, text = failure_fields(r.parcels[0][1])
        assert code == 9128 and "declares length 100" in text
        # the connection still serves
        assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43
    bad[54:56] = b"\x00\x02"            # below its own header
    with RawClient(gateway.address()) as c:
        r = c.exchange(bytes(bad))
        assert "below its 4-byte header" in failure_fields(
            r.parcels[0][1])[2]


def test_indicator_data_that_does_not_fit(gateway):
    info = bytes.fromhex("0047 000A 0001 01F1 0004")
    short = parcel(68, b"\x00\x00\x01")       # INTEGER needs 4 bytes
    orphan = parcel(68, b"\x00" + bytes(4))
    with RawClient(gateway.address()) as c:
        r = c.exchange(start("INSERT INTO t VALUES (?)", 0,
                             data=info + short))
        assert r.flavors == [9, 12]
        assert "too short for field 1" in failure_fields(r.parcels[0][1])[2]
        r = c.exchange(start("INSERT INTO t VALUES (?)", 1, data=orphan))
        assert "before any data information" in \
            failure_fields(r.parcels[0][1])[2]


def test_unknown_kind_and_class(gateway):
    with RawClient(gateway.address()) as c:
        r = c.exchange(message(99, b""))
        assert r.flavors == [9] and failure_fields(r.parcels[0][1])[1] == 9128
        r = c.exchange(message(5, b"", msg_class=2))
        assert "not a request" in failure_fields(r.parcels[0][1])[2]


def test_garbage_on_the_tls_port(gateway):
    with RawClient(gateway.address(tls=True)) as c:
        c.send_raw(b"this is not TLS at all\r\n\r\n" * 4)
        assert c.is_closed()
    assert gateway.wait_for(lambda: any("TLS" in e for e in gateway.errors))


@pytest.mark.parametrize("frame,reason", [
    (bytes([0x81, 3]) + b"abc", "text frame"),
    (bytes([0x82, 5]) + b"abcde", "cannot hold a message header"),
    (bytes([0x82, 126, 0, 60]) + CONFIG_MESSAGE[:60], "holds a message"),
    (bytes([0x80, 3]) + b"abc", "continuation frame without"),
    (bytes([0xC2, 1, 0]), "reserved bits"),
])
def test_bad_websocket_frames(gateway, frame, reason):
    with tls_client(gateway) as c:
        c.upgrade(upgrade_request("x"))
        c.send_raw(frame)
        assert c.is_closed()
    assert gateway.wait_for(lambda: any(reason in e for e in gateway.errors))


def test_websocket_close_frame_ends_quietly(gateway):
    with tls_client(gateway) as c:
        c.upgrade(upgrade_request("x"))
        c.send_raw(bytes([0x88, 0]))
        assert c.is_closed()
    assert gateway.errors == []


def _reply_or_close(c, timeout=2.0):
    """True once a whole message came back or the gateway closed."""
    c.sock.settimeout(timeout)
    buf = b""
    try:
        while True:
            if len(buf) >= 52 and len(buf) >= 52 + \
                    struct.unpack(">H", buf[3:5])[0] * 65536 + \
                    struct.unpack(">H", buf[8:10])[0]:
                return True
            chunk = c.sock.recv(65536)
            if not chunk:
                return True
            buf += chunk
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def test_random_input_never_hangs(gateway):
    """Bounded fuzzing of the legacy port: every connection ends with a reply
    or a close, and the gateway keeps serving."""
    gateway.settings.read_timeout = 0.2
    rnd = random.Random(1234)
    for i in range(60):
        if i % 3 == 0:
            data = bytearray(CONFIG_MESSAGE)
            for _ in range(rnd.randint(1, 6)):
                data[rnd.randrange(len(data))] = rnd.randrange(256)
        else:
            data = bytes(rnd.randrange(256)
                         for _ in range(rnd.randint(1, 200)))
        with RawClient(gateway.address()) as c:
            c.send_raw(bytes(data))
            assert _reply_or_close(c, WAIT), \
                "no reply and no close for %r" % data
    with RawClient(gateway.address()) as c:
        assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43
    assert not any("internal error" in e for e in gateway.errors)
