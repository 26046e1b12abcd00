"""The TLS port: the handshake with a throwaway certificate, the WebSocket
upgrade on "/gateway" and one binary frame per message."""

import ssl
import struct

import pytest

from rawclient import RawClient, message, parcel
from test_gateway_config import CONFIG_MESSAGE
from test_gateway_sql import start

# The RFC 6455 sample key and the accept value it must produce.
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def upgrade_request(host_port, path="/gateway", key=KEY, version="13"):
    return ("GET %s HTTP/1.1\r\n"
            "Host: %s\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Version: %s\r\n"
            "\r\n" % (path, host_port, key, version)).encode()


def tls_client(gw):
    return RawClient(gw.address(tls=True), tls=True,
                     ca=gw.certificate.ca_cert)


def test_upgrade_lines_are_exact(gateway):
    host_port = "127.0.0.1:%d" % gateway.tls_port
    with tls_client(gateway) as c:
        reply = c.upgrade(upgrade_request(host_port))
        assert reply == ("HTTP/1.1 101 Switching Protocols\r\n"
                         "Upgrade: websocket\r\n"
                         "Connection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + ACCEPT + "\r\n"
                         "\r\n").encode()
        # the Config message in one unmasked binary frame: 0x82, length 106
        c.send_raw(bytes([0x82, 106]) + CONFIG_MESSAGE)
        r = c.recv()
        assert r.kind == 10 and r.flavors[0] == 43
        n = 52 + len(r.body)
        assert c.last_frame_header == bytes([0x82, 126]) + \
            struct.pack(">H", n)
    conn = gateway.connections[0]
    assert conn.upgrade_lines == [
        "GET /gateway HTTP/1.1", "Host: " + host_port,
        "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: " + KEY, "Sec-WebSocket-Version: 13"]
    assert conn.port_kind == "https"
    assert gateway.received("Config")[0].raw == CONFIG_MESSAGE


def test_requests_over_websocket(gateway):
    with tls_client(gateway) as c:
        c.upgrade(upgrade_request("127.0.0.1:%d" % gateway.tls_port))
        r = c.exchange(start("CREATE TABLE w (a CLOB(100000))", 0))
        assert r.flavors[0] == 8
        # a masked client frame is taken too
        c.send(start("INSERT INTO w VALUES (printf('%.*c', 70000, 'z'))",
                     1), mask=b"\x01\x02\x03\x04")
        assert c.recv().flavors[0] == 8
        r = c.exchange(start("SELECT a FROM w", 2,
                             resp=bytes.fromhex("0099 0008 00100000")))
        assert r.flavors[:3] == [8, 86, 10]
        n = 52 + len(r.body)
        assert n > 65535
        assert c.last_frame_header == bytes([0x82, 127]) + \
            struct.pack(">Q", n)
        assert r.parcels[2][1] == b"\x00" + struct.pack(">Q", 70000) + \
            b"z" * 70000


def test_small_reply_uses_the_short_frame_length(gateway):
    with tls_client(gateway) as c:
        c.upgrade(upgrade_request("127.0.0.1:%d" % gateway.tls_port))
        r = c.exchange(message(6, parcel(7), 99))       # cancel: tiny reply
        assert c.last_frame_header == bytes([0x82, 52 + len(r.body)])


def test_certificate_names_the_loopback_address(gateway):
    ctx = ssl.create_default_context(cafile=gateway.certificate.ca_cert)
    import socket
    with socket.create_connection(gateway.address(tls=True)) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            assert tls.version() in ("TLSv1.2", "TLSv1.3")


@pytest.mark.parametrize("request_bytes,status", [
    (upgrade_request("x", path="/other"), b"HTTP/1.1 404 Not Found"),
    (upgrade_request("x", version="8"), b"HTTP/1.1 426 Upgrade Required"),
    (b"POST /gateway HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    (b"GET /gateway HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
     b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
     b"HTTP/1.1 400 Bad Request"),
])
def test_bad_upgrades_are_refused(gateway, request_bytes, status):
    with tls_client(gateway) as c:
        c.send_raw(request_bytes)
        data, closed = c.recv_all()
        assert data.startswith(status + b"\r\n") and closed
    assert "refused the WebSocket upgrade" in gateway.errors[-1]


def test_upgrade_reply_can_be_changed(gateway):
    gateway.settings.upgrade_reply = (b"HTTP/1.1 101 Switching Protocols\r\n"
                                      b"Connection: Upgrade\r\n\r\n")
    with tls_client(gateway) as c:
        reply = c.upgrade(upgrade_request("x"))
        assert reply.split(b"\r\n")[1] == b"Connection: Upgrade"
