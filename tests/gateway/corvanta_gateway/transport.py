"""Moving whole messages over a socket: plain on the legacy port, one
WebSocket binary frame per message after the HTTP upgrade on the TLS port.

Reads never block without bound: between messages the reader wakes every
tick to look at the gateway's stop flag (and at an optional deadline); once
the first byte of a message has come, the rest must follow within the read
time-out."""

import base64
import hashlib
import select
import socket
import ssl
import struct
import time

from .framing import HEADER_LEN, ProtocolError, parse_header

TICK = 0.1
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
IDLE = object()         # no message began before the deadline


class Closed(Exception):
    """The peer closed the connection (or the gateway is stopping)."""


class Transport:
    def __init__(self, sock, stop_event, read_timeout, max_body):
        self.sock = sock
        self.stop_event = stop_event
        self.read_timeout = read_timeout
        self.max_body = max_body

    # -- low level ----------------------------------------------------
    def _wait_first(self, deadline):
        """Waits until a byte can be read; IDLE when the deadline passed."""
        while True:
            if self.stop_event.is_set():
                raise Closed("gateway stopping")
            if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
                return True
            tick = TICK
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return IDLE
                tick = min(tick, left)
            try:
                readable, _, _ = select.select([self.sock], [], [], tick)
            except (OSError, ValueError) as e:
                raise Closed(str(e))
            if readable:
                return True

    def recv_exact(self, n, what):
        """Reads exactly n bytes within the read time-out."""
        buf = bytearray()
        deadline = time.monotonic() + self.read_timeout
        while len(buf) < n:
            if self.stop_event.is_set():
                raise Closed("gateway stopping")
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError("timed out after %.1f s reading %s "
                                    "(%d of %d bytes)" % (self.read_timeout,
                                                          what, len(buf), n))
            self.sock.settimeout(min(left, TICK * 5))
            try:
                chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError as e:
                if buf:
                    raise ProtocolError("connection failed after %d of %d "
                                        "bytes of %s: %s"
                                        % (len(buf), n, what, e))
                raise Closed(str(e))
            if not chunk:
                if buf:
                    raise ProtocolError("connection closed after %d of %d "
                                        "bytes of %s" % (len(buf), n, what))
                raise Closed("connection closed by the peer")
            buf += chunk
        return bytes(buf)

    def send_bytes(self, data):
        self.sock.settimeout(self.read_timeout)
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise Closed("send failed: %s" % e)

    def drain_until_closed(self):
        """Reads and drops whatever comes until the peer ends the
        connection (or the gateway stops): a gateway gone silent in the
        middle of a reply."""
        while True:
            self._wait_first(None)
            try:
                self.sock.settimeout(TICK)
                chunk = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                return
            if not chunk:
                return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def _check_length(self, body_length):
        if body_length > self.max_body:
            raise ProtocolError("message header declares a body of %d bytes, "
                                "above the gateway's limit of %d"
                                % (body_length, self.max_body))

    # -- messages -----------------------------------------------------
    def read_message(self, deadline=None):
        """One whole message (header and body), IDLE when none began before
        the deadline."""
        raise NotImplementedError

    def frame(self, message):
        """The bytes that carry one message on this transport."""
        return message

    def send_message(self, message):
        self.send_bytes(self.frame(message))

    def send_partial(self, message, n):
        """The transport's framing for the whole message but only its first
        n bytes, as a peer that dies mid-message would send."""
        framed = self.frame(message)
        self.send_bytes(framed[:len(framed) - len(message) + n])


class LegacyTransport(Transport):
    kind = "legacy"

    def read_message(self, deadline=None):
        if self._wait_first(deadline) is IDLE:
            return IDLE
        head = self.recv_exact(HEADER_LEN, "message header")
        h = parse_header(head)
        self._check_length(h.body_length)
        return head + self.recv_exact(h.body_length, "message body")


class WebSocketTransport(Transport):
    """One binary frame per message after the HTTP upgrade. Frames from the
    client may be masked or not; fragmented messages are joined; a close
    frame ends the connection; a ping is answered."""

    kind = "websocket"

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.upgrade_request = None     # raw header block of the request
        self.upgrade_lines = []

    def read_http_request(self, max_bytes=16384):
        buf = bytearray()
        deadline = time.monotonic() + self.read_timeout
        while b"\r\n\r\n" not in buf:
            if len(buf) > max_bytes:
                raise ProtocolError("HTTP upgrade request longer than %d "
                                    "bytes" % max_bytes)
            if self.stop_event.is_set():
                raise Closed("gateway stopping")
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError("timed out reading the HTTP upgrade "
                                    "request (%d bytes so far)" % len(buf))
            self.sock.settimeout(min(left, TICK * 5))
            try:
                chunk = self.sock.recv(4096)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError as e:
                raise Closed(str(e))
            if not chunk:
                raise Closed("connection closed before the HTTP upgrade "
                             "request ended (%d bytes)" % len(buf))
            buf += chunk
        end = buf.index(b"\r\n\r\n") + 4
        if end != len(buf):
            raise ProtocolError("%d bytes followed the HTTP upgrade request "
                                "before the upgrade was answered"
                                % (len(buf) - end))
        self.upgrade_request = bytes(buf)
        self.upgrade_lines = buf[:end - 4].decode(
            "latin-1").split("\r\n")
        return self.upgrade_lines

    @staticmethod
    def accept_key(key):
        return base64.b64encode(hashlib.sha1(key.encode("latin-1") +
                                             WS_GUID).digest()).decode()

    def frame(self, message):
        n = len(message)
        if n <= 125:
            head = bytes([0x82, n])
        elif n <= 0xFFFF:
            head = bytes([0x82, 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x82, 127]) + struct.pack(">Q", n)
        return head + message

    def _read_frame(self, deadline):
        if self._wait_first(deadline) is IDLE:
            return IDLE
        b0, b1 = self.recv_exact(2, "WebSocket frame header")
        fin = bool(b0 & 0x80)
        opcode = b0 & 0x0F
        if b0 & 0x70:
            raise ProtocolError("WebSocket frame with reserved bits 0x%02x"
                                % (b0 & 0x70))
        masked = bool(b1 & 0x80)
        n = b1 & 0x7F
        if n == 126:
            n, = struct.unpack(">H", self.recv_exact(2, "frame length"))
        elif n == 127:
            n, = struct.unpack(">Q", self.recv_exact(8, "frame length"))
        if n > self.max_body + HEADER_LEN:
            raise ProtocolError("WebSocket frame of %d bytes, above the "
                                "gateway's limit" % n)
        mask = self.recv_exact(4, "frame mask") if masked else None
        payload = self.recv_exact(n, "WebSocket frame payload")
        if mask:
            payload = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
        return fin, opcode, payload

    def read_message(self, deadline=None):
        data = bytearray()
        started = False
        while True:
            got = self._read_frame(None if started else deadline)
            if got is IDLE:
                return IDLE
            fin, opcode, payload = got
            if opcode == 0x8:
                raise Closed("WebSocket close frame")
            if opcode == 0x9:
                self.send_bytes(bytes([0x8A, len(payload[:125])]) +
                                payload[:125])
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x1:
                raise ProtocolError("WebSocket text frame where a binary "
                                    "frame was expected")
            if opcode == 0x2:
                if started:
                    raise ProtocolError("new binary frame inside a "
                                        "fragmented message")
                started = True
            elif opcode == 0x0:
                if not started:
                    raise ProtocolError("continuation frame without a first "
                                        "frame")
            else:
                raise ProtocolError("WebSocket frame with opcode %d" % opcode)
            data += payload
            if fin:
                break
        if len(data) < HEADER_LEN:
            raise ProtocolError("WebSocket frame of %d bytes cannot hold a "
                                "message header" % len(data))
        h = parse_header(data)
        self._check_length(h.body_length)
        if len(data) != HEADER_LEN + h.body_length:
            raise ProtocolError("WebSocket frame of %d bytes holds a message "
                                "of %d bytes" % (len(data),
                                                 HEADER_LEN + h.body_length))
        return bytes(data)
