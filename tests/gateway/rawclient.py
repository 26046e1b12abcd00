"""A raw client for the gateway's tests: it writes hand-made bytes to the
socket and reads replies back as bytes. It shares no code with the gateway,
so that a misreading of the wire layout on one side shows on the other."""

import socket
import ssl
import struct
import time


def header(kind, body_length, request=0, session=0, msg_class=1, nonce=0,
           flags=7):
    """A message header written field by field."""
    return (bytes([3, msg_class, kind]) +
            struct.pack(">H", body_length >> 16) + bytes([flags, 0, 0]) +
            struct.pack(">H", body_length & 0xFFFF) + bytes(10) +
            struct.pack(">IQI", session, nonce, request) +
            bytes([0, 191]) + bytes(14))


def message(kind, body, request=0, **kw):
    return header(kind, len(body), request, **kw) + body


def parcel(flavor, body=b""):
    return struct.pack(">HH", flavor, len(body) + 4) + body


def split(body):
    """[(flavor, parcel body)] of a message body."""
    out = []
    pos = 0
    while pos < len(body):
        flavor, = struct.unpack_from(">H", body, pos)
        if flavor & 0x8000:
            n, = struct.unpack_from(">I", body, pos + 4)
            out.append((flavor & 0x7FFF, body[pos + 8:pos + n]))
        else:
            n, = struct.unpack_from(">H", body, pos + 2)
            out.append((flavor, body[pos + 4:pos + n]))
        assert n >= 4, "parcel length %d at %d" % (n, pos)
        pos += n
    assert pos == len(body), "parcels run past the body"
    return out


def body_length(head):
    return struct.unpack_from(">H", head, 3)[0] * 65536 + \
        struct.unpack_from(">H", head, 8)[0]


class Reply:
    def __init__(self, head, body):
        self.head = head
        self.body = body
        self.parcels = split(body)

    @property
    def kind(self):
        return self.head[2]

    @property
    def msg_class(self):
        return self.head[1]

    @property
    def request(self):
        return struct.unpack_from(">I", self.head, 32)[0]

    @property
    def session(self):
        return struct.unpack_from(">I", self.head, 20)[0]

    @property
    def in_transaction(self):
        return bool(self.head[5] & 1)

    @property
    def flavors(self):
        return [f for f, _ in self.parcels]

    def first(self, flavor):
        for f, b in self.parcels:
            if f == flavor:
                return b
        raise AssertionError("no parcel %d in %s" % (flavor, self.flavors))

    def __repr__(self):
        return "Reply(kind=%d req=%d %s)" % (self.kind, self.request,
                                             self.flavors)


# How long a test waits for what it asserts: long enough for a machine kept
# busy by several builds, where a worker process may wait seconds for a core.
# A wait ends as soon as its condition holds, so a healthy run never sees it.
WAIT = 60.0


class RawClient:
    def __init__(self, address, tls=False, ca=None, timeout=WAIT):
        self.timeout = timeout
        self.ws = False
        sock = socket.create_connection(address, timeout=timeout)
        if tls:
            ctx = ssl.create_default_context(cafile=ca)
            if ca is None:
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(sock, server_hostname=address[0])
        self.sock = sock

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # raw bytes
    def send_raw(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return buf

    def recv_all(self, timeout=None):
        """Everything until the peer closes (or the time-out passes)."""
        self.sock.settimeout(timeout or self.timeout)
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return buf, True
                buf += chunk
        except socket.timeout:
            return buf, False
        except ConnectionResetError:
            return buf, True
        finally:
            self.sock.settimeout(self.timeout)

    def is_closed(self, timeout=WAIT):
        data, closed = self.recv_all(timeout)
        return closed and not data

    # WebSocket
    def upgrade(self, request):
        """Sends the HTTP request bytes and returns the reply header lines;
        the connection then carries WebSocket frames."""
        self.send_raw(request)
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = self.sock.recv(1)
            if not chunk:
                raise EOFError("closed during the upgrade reply: %r" % buf)
            buf += chunk
        self.ws = True
        return buf

    def frame(self, payload, mask=None):
        n = len(payload)
        b1 = 0x80 if mask else 0
        if n <= 125:
            head = bytes([0x82, b1 | n])
        elif n <= 0xFFFF:
            head = bytes([0x82, b1 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x82, b1 | 127]) + struct.pack(">Q", n)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            head += mask
        return head + payload

    # messages
    def send(self, msg, mask=None):
        self.send_raw(self.frame(msg, mask) if self.ws else msg)

    def recv(self):
        self.last_frame_header = None
        if self.ws:
            b0, b1 = self.recv_exact(2)
            ext = b""
            if b1 & 0x7F == 126:
                ext = self.recv_exact(2)
            elif b1 & 0x7F == 127:
                ext = self.recv_exact(8)
            self.last_frame_header = bytes([b0, b1]) + ext
        head = self.recv_exact(52)
        return Reply(head, self.recv_exact(body_length(head)))

    def exchange(self, msg):
        self.send(msg)
        return self.recv()


def wait_until(predicate, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False
