"""The tagged value stream as a host package writes and reads it, written
from the stream's description and sharing nothing with the library.

An element is one ASCII tag and a payload. Big-endian form (general and
JavaScript-host families, and every metadata stream): numbers big-endian,
a 64-bit integer (L) as 8 bytes. Little-endian form (R family's bound
values and rows): numbers little-endian, and L as an 8-byte count and the
integer's decimal text.

    B bytes     count, bytes        D float64   8 bytes (IEEE 754)
    I int32     4 bytes             L int64     see above
    M number    count, text         N null
    S text      count, UTF-8        T / F       true / false (metadata)
    U date  V time  W time with zone  X timestamp  Y timestamp with zone:
                count, text
    Z           end of a row, or of the stream where a row would begin

Counts are 8 bytes, signed.
"""

import struct

__all__ = ["StreamError", "Number", "Date", "Time", "TimeTZ", "Timestamp",
           "TimestampTZ", "Int64", "Column", "write_bind_rows",
           "read_row", "read_batch", "read_metadata"]


class StreamError(ValueError):
    pass


class _Text:
    """A value that travels as text under its own tag."""
    tag = b"?"

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return type(self) is type(other) and self.text == other.text

    def __hash__(self):
        return hash((self.tag, self.text))

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.text)


class Number(_Text):
    tag = b"M"


class Date(_Text):
    tag = b"U"


class Time(_Text):
    tag = b"V"


class TimeTZ(_Text):
    tag = b"W"


class Timestamp(_Text):
    tag = b"X"


class TimestampTZ(_Text):
    tag = b"Y"


_TEXT_TAGS = {cls.tag: cls for cls in (Number, Date, Time, TimeTZ, Timestamp,
                                       TimestampTZ)}


class Int64(int):
    """An integer that goes out as L even when it would fit I."""


class Column:
    def __init__(self, name, type_name, type_code, length, precision, scale,
                 nullable):
        self.name = name
        self.type_name = type_name
        self.type_code = type_code
        self.length = length
        self.precision = precision
        self.scale = scale
        self.nullable = nullable

    def __repr__(self):
        return "Column(%r)" % (self.__dict__,)


def _count(n, le):
    return struct.pack("<q" if le else ">q", n)


def _counted(tag, raw, le):
    return tag + _count(len(raw), le) + raw


def _element(v, le):
    if v is None:
        return b"N"
    if isinstance(v, bool):
        raise TypeError("booleans are not bound values")
    if isinstance(v, _Text):
        return _counted(v.tag, v.text.encode("utf-8"), le)
    if isinstance(v, Int64) or (isinstance(v, int) and
                                not -2**31 <= v < 2**31):
        if not -2**63 <= v < 2**63:
            raise OverflowError(v)
        if le:
            return _counted(b"L", str(int(v)).encode("ascii"), le)
        return b"L" + struct.pack(">q", v)
    if isinstance(v, int):
        return b"I" + struct.pack("<i" if le else ">i", v)
    if isinstance(v, float):
        return b"D" + struct.pack("<d" if le else ">d", v)
    if isinstance(v, str):
        return _counted(b"S", v.encode("utf-8"), le)
    if isinstance(v, (bytes, bytearray)):
        return _counted(b"B", bytes(v), le)
    raise TypeError("no element for %r" % (v,))


def write_bind_rows(rows, little_endian=False):
    """The bind-value stream of the rows (each a non-empty sequence of
    values): each row then Z, and a final Z."""
    out = bytearray()
    for row in rows or ():
        if not row:
            raise ValueError("a bound row holds at least one value")
        for v in row:
            out += _element(v, little_endian)
        out += b"Z"
    out += b"Z"
    return bytes(out)


class _Reader:
    def __init__(self, data, le):
        self.data = bytes(data)
        self.pos = 0
        self.le = le

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise StreamError("stream cut short at byte %d" % self.pos)
        raw = self.data[self.pos:self.pos + n]
        self.pos += n
        return raw

    def count(self):
        n, = struct.unpack("<q" if self.le else ">q", self.take(8))
        if n < 0:
            raise StreamError("negative count %d" % n)
        return n

    def peek(self):
        if self.pos >= len(self.data):
            raise StreamError("stream cut short at byte %d" % self.pos)
        return self.data[self.pos:self.pos + 1]

    def value(self):
        tag = self.take(1)
        if tag == b"N":
            return None
        if tag == b"T":
            return True
        if tag == b"F":
            return False
        if tag == b"I":
            return struct.unpack("<i" if self.le else ">i", self.take(4))[0]
        if tag == b"D":
            return struct.unpack("<d" if self.le else ">d", self.take(8))[0]
        if tag == b"L":
            if self.le:
                text = self.take(self.count()).decode("ascii")
                return Int64(int(text))
            return Int64(struct.unpack(">q", self.take(8))[0])
        if tag == b"B":
            return self.take(self.count())
        if tag == b"S":
            return self.take(self.count()).decode("utf-8")
        if tag in _TEXT_TAGS:
            return _TEXT_TAGS[tag](self.take(self.count()).decode("utf-8"))
        raise StreamError("unknown tag %r at byte %d" % (tag, self.pos - 1))

    def row(self):
        values = []
        while self.peek() != b"Z":
            values.append(self.value())
        self.take(1)
        return values

    def end(self):
        if self.pos != len(self.data):
            raise StreamError("%d bytes after the end" %
                              (len(self.data) - self.pos))


def read_row(data, little_endian=False):
    """One row stream: the values, then Z."""
    r = _Reader(data, little_endian)
    values = r.row()
    r.end()
    return values


def read_batch(data, little_endian=True):
    """A batch of the R family: rows, then one more Z."""
    r = _Reader(data, little_endian)
    rows = []
    while r.peek() != b"Z":
        rows.append(r.row())
    r.take(1)
    r.end()
    return rows


def read_metadata(data):
    """The column metadata stream (always big-endian)."""
    r = _Reader(data, False)
    columns = []
    while r.peek() != b"Z":
        name, type_name, code = r.value(), r.value(), r.value()
        length, precision, scale, nullable = (r.value(), r.value(),
                                              r.value(), r.value())
        if not (isinstance(name, str) and isinstance(type_name, str) and
                code in ("b", "d", "i", "l", "s", "m", "u", "v", "w", "x",
                         "y") and isinstance(length, int) and
                isinstance(nullable, bool) and
                (precision is None) == (scale is None)):
            raise StreamError("malformed column at byte %d" % r.pos)
        columns.append(Column(name, type_name, code, int(length),
                              None if precision is None else int(precision),
                              None if scale is None else int(scale),
                              nullable))
    r.take(1)
    r.end()
    return columns
