"""Message and parcel framing: the 52-byte message header and the 4- or 8-byte
parcel headers, all big-endian."""

import struct

from . import vocab

HEADER_LEN = 52
CHARSET_UTF8 = 191


class ProtocolError(Exception):
    """Input that does not follow the wire protocol. The text says what was
    wrong; the gateway logs it and answers or closes the connection."""


class Header:
    """A decoded message header."""

    __slots__ = ("version", "msg_class", "protected", "kind", "body_length",
                 "flags", "session", "nonce", "request", "charset", "raw")

    @property
    def in_transaction(self):
        return bool(self.flags & 1)

    def title(self):
        return "%s %s" % (vocab.kind_name(self.kind),
                          vocab.CLASS_NAMES[self.msg_class]
                          if 0 < self.msg_class < 3 else "unknown")

    def __repr__(self):
        return ("Header(%s class=%d%s kind=%d body=%d session=%d nonce=%d "
                "request=%d)" % (self.title(), self.msg_class,
                                 " protected" if self.protected else "",
                                 self.kind, self.body_length, self.session,
                                 self.nonce, self.request))


def parse_header(raw):
    if len(raw) < HEADER_LEN:
        raise ProtocolError("message header has %d bytes, expected %d"
                            % (len(raw), HEADER_LEN))
    h = Header()
    h.raw = bytes(raw[:HEADER_LEN])
    h.version = raw[0]
    h.msg_class = raw[1] & 0x7F
    h.protected = bool(raw[1] & 0x80)
    h.kind = raw[2]
    hi, = struct.unpack_from(">H", raw, 3)
    lo, = struct.unpack_from(">H", raw, 8)
    h.body_length = hi * 65536 + lo
    h.flags = raw[5]
    h.session, = struct.unpack_from(">I", raw, 20)
    h.nonce, = struct.unpack_from(">Q", raw, 24)
    h.request, = struct.unpack_from(">I", raw, 32)
    h.charset = raw[37]
    return h


def make_header(msg_class, kind, body_length, session=0, nonce=0, request=0,
                flags=0, charset=CHARSET_UTF8, version=3):
    h = bytearray(HEADER_LEN)
    h[0] = version
    h[1] = msg_class
    h[2] = kind
    struct.pack_into(">H", h, 3, (body_length >> 16) & 0xFFFF)
    h[5] = flags
    struct.pack_into(">H", h, 8, body_length & 0xFFFF)
    struct.pack_into(">I", h, 20, session & 0xFFFFFFFF)
    struct.pack_into(">Q", h, 24, nonce & 0xFFFFFFFFFFFFFFFF)
    struct.pack_into(">I", h, 32, request & 0xFFFFFFFF)
    h[37] = charset
    return bytes(h)


def make_message(msg_class, kind, parcels, **header_fields):
    body = b"".join(parcels)
    return make_header(msg_class, kind, len(body), **header_fields) + body


def make_parcel(flavor, *pieces, long_form=False):
    body = b"".join(pieces)
    if long_form or len(body) + 4 > 0xFFFF:
        return struct.pack(">HHI", flavor | 0x8000, 0, len(body) + 8) + body
    return struct.pack(">HH", flavor, len(body) + 4) + body


class Parcel:
    """One parcel of a received body: cooked flavor, body bytes, whether the
    long header form was used, and its offset in the message body."""

    __slots__ = ("flavor", "body", "long_form", "offset")

    def __init__(self, flavor, body, long_form=False, offset=0):
        self.flavor = flavor
        self.body = body
        self.long_form = long_form
        self.offset = offset

    @property
    def name(self):
        return vocab.flavor_name(self.flavor)

    def __repr__(self):
        return "Parcel(%s %d, %d bytes)" % (self.name, self.flavor,
                                            len(self.body))


def split_parcels(body):
    """Cuts a message body into its parcels. A parcel whose length is below
    its own header or runs past the body is a protocol error."""
    parcels = []
    pos = 0
    n = len(body)
    while pos < n:
        if n - pos < 4:
            raise ProtocolError("%d stray bytes after the last parcel at "
                                "offset %d" % (n - pos, pos))
        flavor, = struct.unpack_from(">H", body, pos)
        if flavor & 0x8000:
            if n - pos < 8:
                raise ProtocolError("long parcel header cut short at offset "
                                    "%d" % pos)
            length, = struct.unpack_from(">I", body, pos + 4)
            hlen = 8
        else:
            length, = struct.unpack_from(">H", body, pos + 2)
            hlen = 4
        if length < hlen:
            raise ProtocolError("parcel %s at offset %d declares length %d, "
                                "below its %d-byte header"
                                % (vocab.flavor_name(flavor), pos, length,
                                   hlen))
        if pos + length > n:
            raise ProtocolError("parcel %s at offset %d declares length %d "
                                "but only %d bytes remain"
                                % (vocab.flavor_name(flavor), pos, length,
                                   n - pos))
        parcels.append(Parcel(flavor & 0x7FFF,
                              bytes(body[pos + hlen:pos + length]),
                              bool(flavor & 0x8000), pos))
        pos += length
    return parcels


class Reader:
    """Bounds-checked big-endian reader over one parcel body. Running past
    the end raises ProtocolError naming what was being read."""

    def __init__(self, data, what="parcel"):
        self.data = data
        self.pos = 0
        self.what = what

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n, field="field"):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError("%s too short for %s: need %d bytes at "
                                "offset %d, have %d"
                                % (self.what, field, n, self.pos,
                                   len(self.data) - self.pos))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return bytes(b)

    def u8(self, field="u8"):
        return self.take(1, field)[0]

    def u16(self, field="u16"):
        return struct.unpack(">H", self.take(2, field))[0]

    def u32(self, field="u32"):
        return struct.unpack(">I", self.take(4, field))[0]

    def u64(self, field="u64"):
        return struct.unpack(">Q", self.take(8, field))[0]

    def text16(self, field="text"):
        n = self.u16(field + " length")
        return self.take(n, field)
