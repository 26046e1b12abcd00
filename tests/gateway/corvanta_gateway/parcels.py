"""Parcels the gateway writes (status, metadata, records, logon and elicit
parcels) and the request parcels it reads (options, data information,
statement information, indicator data, logon and Connect parcels)."""

import struct

from . import vocab
from .errors import GatewayError, E_STRING_TOO_LONG
from .framing import make_parcel, Reader, ProtocolError


# ---------------------------------------------------------------------------
# Status parcels
# ---------------------------------------------------------------------------

def _clip(n, bits):
    return max(0, min(int(n), (1 << bits) - 1))


def success(statement, activity_count, activity_type, warning_code=0,
            field_count=0, warning_text=b""):
    if isinstance(warning_text, str):
        warning_text = warning_text.encode("utf-8")
    return make_parcel(vocab.PCLSUCCESS, struct.pack(
        ">HIHHHH", _clip(statement, 16), _clip(activity_count, 32),
        warning_code, _clip(field_count, 16), activity_type,
        len(warning_text)), warning_text)


def _error_body(statement, code, text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    text = text[:65000]
    return struct.pack(">HHHH", _clip(statement, 16), 0, code,
                       len(text)) + text


def failure(statement, code, text):
    return make_parcel(vocab.PCLFAILURE, _error_body(statement, code, text))


def error(statement, code, text):
    return make_parcel(vocab.PCLERROR, _error_body(statement, code, text))


def statement_error(statement, code, text):
    return make_parcel(vocab.PCLSTMTERROR, _error_body(statement, code, text))


def statement_status(statement, activity_count, activity_type, status=0,
                     response_mode=0, error_code=0, field_count=0,
                     warnings=()):
    """A PCLSTMTSTATUS parcel; `warnings` is a list of (code, component id,
    text) written as warning extensions."""
    body = struct.pack(">BBHIHHQI4x", status, response_mode, 0,
                       statement, error_code, activity_type,
                       _clip(activity_count, 64), field_count)
    for code, component, text in warnings:
        if isinstance(text, str):
            text = text.encode("utf-8")
        content = struct.pack(">HHI", code, component, len(text)) + text
        body += struct.pack(">HI", 1, len(content)) + content
    return make_parcel(vocab.PCLSTMTSTATUS, body)


def end_statement(statement):
    return make_parcel(vocab.PCLENDSTATEMENT, struct.pack(">H", statement))


def end_request():
    return make_parcel(vocab.PCLENDREQUEST, struct.pack(">H", 0))


# ---------------------------------------------------------------------------
# Column metadata
# ---------------------------------------------------------------------------

class Column:
    """One result column as the gateway describes it."""

    def __init__(self, name, ctype, nullable=True, title=None, as_name="",
                 database="", table="", position=0, expression=False,
                 date_form="I"):
        self.name = name
        self.ctype = ctype
        self.nullable = nullable
        self.title = name if title is None else title
        self.as_name = as_name
        self.database = database
        self.table = table
        self.position = position
        self.expression = expression
        self.date_form = date_form

    @property
    def code(self):
        return self.ctype.code(self.date_form)

    @property
    def raw_code(self):
        return self.code + (1 if self.nullable else 0)

    @property
    def byte_count(self):
        return self.ctype.byte_count(self.date_form)

    def format(self):
        b = self.ctype.base
        if b in ("CHAR", "VARCHAR", "LONG VARCHAR", "CLOB", "JSON", "XML"):
            return "X(%d)" % min(self.byte_count, 64000)
        if b in ("BYTE", "VARBYTE", "LONG VARBYTE", "BLOB"):
            return "X(%d)" % (2 * min(self.byte_count, 32000))
        if b == "DATE":
            return "YYYY-MM-DD"
        if b in ("INTEGER", "SMALLINT", "BIGINT", "BYTEINT"):
            return "-(%d)9" % {"INTEGER": 10, "SMALLINT": 5, "BIGINT": 19,
                               "BYTEINT": 3}[b]
        if b == "FLOAT":
            return "-9.99999999999999E-999"
        if b == "DECIMAL":
            p, s = self.ctype.precision, self.ctype.scale
            return "-(%d)9%s" % (p - s, ".9(%d)" % s if s else ".")
        return ""

    def __repr__(self):
        return "Column(%r, %s, nullable=%s)" % (self.name, self.ctype,
                                                self.nullable)


def _text16(s):
    if isinstance(s, str):
        s = s.encode("utf-8")
    return struct.pack(">H", len(s)) + s


def data_info(columns, extended=False):
    """PCLDATAINFO (71), or PCLDATAINFOX (146) when `extended`."""
    out = struct.pack(">I" if extended else ">H", len(columns))
    for c in columns:
        out += struct.pack(">H", c.raw_code)
        out += _size_field(c, extended)
    return make_parcel(vocab.PCLDATAINFOX if extended else vocab.PCLDATAINFO,
                       out)


def _size_field(c, extended):
    code = c.code
    if code == 484:
        p, s = c.ctype.precision, c.ctype.scale
        return struct.pack(">II", p, s) if extended else bytes([p, s])
    if code in (832, 836, 840, 844, 848):
        n, s = c.byte_count, c.ctype.scale or 0
        return struct.pack(">II", n, s) if extended else bytes([n, s])
    n = c.byte_count
    return struct.pack(">Q", n) if extended else struct.pack(">H",
                                                              min(n, 0xFFFF))


def prep_info(columns, extended=False):
    """PCLPREPINFO (86), or PCLPREPINFOX (125) when `extended`: names,
    formats and titles with each column."""
    out = bytes(8) + struct.pack(">HH", 0, len(columns))
    for c in columns:
        out += struct.pack(">H", c.raw_code) + _size_field(c, extended)
        if extended:
            out += bytes([191, 0x80 if c.ctype.is_text() else 0])
        out += _text16(c.name) + _text16(c.format()) + _text16(c.title)
    return make_parcel(vocab.PCLPREPINFOX if extended else vocab.PCLPREPINFO,
                       out)


def _flag(b):
    return b"Y" if b else b"N"


def statement_info(columns, params=None):
    """PCLSTATEMENTINFO with one FullContent result-column item per column
    (after one parameter-marker item per marker, when given) and the
    end-of-list item, followed by PCLSTATEMENTINFOEND."""
    out = b""
    items = [(1, c) for c in params or ()] + [(2, c) for c in columns]
    for i, (content, c) in enumerate(items):
        ct = c.ctype
        precision = ct.metadata_precision()
        scale = ct.metadata_scale()
        if ct.base == "NUMBER" and ct.precision is None:
            precision, scale = 128, 128
        signed = ct.base in ("INTEGER", "SMALLINT", "BIGINT", "BYTEINT",
                             "FLOAT", "DECIMAL", "NUMBER")
        char_count = c.byte_count if ct.is_text() else 0
        body = (_text16(c.database) + _text16(c.table) + _text16(c.name) +
                struct.pack(">H", c.position or i + 1) +
                _text16(c.as_name) + _text16(c.title) +
                _text16(c.format()) + _text16("") +
                _flag(False) + _flag(not c.expression) + _flag(c.nullable) +
                _flag(c.nullable) + _flag(True) + _flag(not c.expression) +
                struct.pack(">HH", c.raw_code, 0) + _text16("") +
                _text16("") +
                struct.pack(">QHHH", c.byte_count, precision,
                            c.ctype.digits or 0, scale) +
                bytes([191 if ct.is_text() else 0]) +
                struct.pack(">Q", char_count) +
                _flag(False) + _flag(signed) + _flag(False) + _flag(False) +
                _flag(c.expression) + _flag(True) +
                bytes([0]) + struct.pack(">H", 0) + bytes([0]) +
                _text16("") + struct.pack(">HH", 0, 0))
        out += struct.pack(">HHH", 1, content, len(body)) + body
    out += struct.pack(">HHH", 4, 2, 0)
    return [make_parcel(vocab.PCLSTATEMENTINFO, out),
            make_parcel(vocab.PCLSTATEMENTINFOEND)]


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------

def record_body(columns, fields):
    """The body of one row: NULL bits, then each field with the length
    prefix of its type. `fields` holds None for a NULL and the field's
    bytes (without prefix) otherwise."""
    n = len(columns)
    nulls = bytearray((n - 1) // 8 + 1 if n else 1)
    out = []
    for i, (c, f) in enumerate(zip(columns, fields)):
        width = vocab.prefix_width(c.code)
        if f is None:
            nulls[i // 8] |= 0x80 >> (i % 8)
            out.append(bytes(width) if width else bytes(c.byte_count))
        else:
            if width:
                if len(f) >= 1 << (8 * width):
                    raise GatewayError(E_STRING_TOO_LONG, "Right truncation "
                                       "of string data: a %s value of %d "
                                       "bytes." % (vocab.type_name(c.code),
                                                   len(f)))
                out.append(len(f).to_bytes(width, "big"))
            out.append(f)
    return bytes(nulls) + b"".join(out)


def record(body):
    return make_parcel(vocab.PCLRECORD, body)


def multipart_record(body, chunk):
    """A row split over PCLMULTIPARTRECORD parcels of at most `chunk`
    bytes, closed by PCLENDMULTIPARTRECORD."""
    out = [make_parcel(vocab.PCLMULTIPARTRECORD, body[i:i + chunk])
           for i in range(0, len(body), chunk)] or \
        [make_parcel(vocab.PCLMULTIPARTRECORD)]
    out.append(make_parcel(vocab.PCLENDMULTIPARTRECORD))
    return out


# ---------------------------------------------------------------------------
# Logon and elicit parcels
# ---------------------------------------------------------------------------

def assign_response(host_id, body_length=94):
    body = bytearray(max(body_length, 94))
    struct.pack_into(">H", body, 92, host_id)
    return make_parcel(vocab.PCLASSIGNRSP, bytes(body))


def sso_response(token):
    return make_parcel(vocab.PCLSSORESP, bytes(4),
                       struct.pack(">H", len(token)), token)


def lsn(number):
    return make_parcel(vocab.PCLLSN, struct.pack(">I", number))


def security_policy(required, confidential, level):
    return make_parcel(vocab.PCLSECURITYPOLICY,
                       struct.pack(">BBHI", required, confidential, 0, level))


def elicit_data(token):
    return make_parcel(vocab.PCLELICITDATA, struct.pack(">i", token))


def elicit_file(name, language=0, file_type=0, supplied=0):
    if isinstance(name, str):
        name = name.encode("utf-8")
    return make_parcel(vocab.PCLELICITFILE,
                       bytes([language, file_type, supplied, 0]),
                       struct.pack(">H", len(name)), name)


def elicit_received(token=0):
    return make_parcel(vocab.PCLELICITDATARECEIVED, struct.pack(">i", token))


# ---------------------------------------------------------------------------
# Request parcels
# ---------------------------------------------------------------------------

class FieldDesc:
    """One bound field as a data-information or statement-information
    parcel describes it."""

    __slots__ = ("raw_type", "cooked", "byte_count", "precision", "scale",
                 "digits", "server_type")

    def __init__(self, raw_type, byte_count=0, precision=0, scale=0,
                 digits=0, server_type=0):
        self.raw_type = raw_type
        self.cooked = vocab.cooked_type(raw_type)
        self.byte_count = byte_count
        self.precision = precision
        self.scale = scale
        self.digits = digits
        self.server_type = server_type

    @property
    def nullable(self):
        return bool(self.raw_type & 1)

    def fixed_width(self):
        """Bytes of a field of this type without length prefix."""
        c = self.cooked
        if c in vocab.DEFERRED_TYPES:
            return 4
        if c == 484:
            return vocab.decimal_width(self.precision) if self.precision \
                else self.byte_count
        if c in (832, 836, 840):
            return self.precision or self.byte_count
        return self.byte_count

    def __repr__(self):
        return ("FieldDesc(type=%d %s bytes=%d prec=%d scale=%d)"
                % (self.raw_type, vocab.type_name(self.cooked),
                   self.byte_count, self.precision, self.scale))


def parse_data_info(flavor, body):
    r = Reader(body, vocab.flavor_name(flavor))
    extended = flavor == vocab.PCLDATAINFOX
    count = r.u32("field count") if extended else r.u16("field count")
    if count > len(body):
        raise ProtocolError("%s declares %d fields in %d bytes"
                            % (vocab.flavor_name(flavor), count, len(body)))
    out = []
    for _ in range(count):
        raw = r.u16("data type")
        cooked = vocab.cooked_type(raw)
        if cooked in (484, 604, 832, 836, 840, 844, 848):
            if extended:
                p, s = r.u32("precision"), r.u32("scale")
            else:
                p, s = r.u8("precision"), r.u8("scale")
            if cooked == 484:
                out.append(FieldDesc(raw, vocab.decimal_width(p), p, s))
            else:
                out.append(FieldDesc(raw, p, p, s))
        else:
            n = r.u64("byte count") if extended else r.u16("byte count")
            out.append(FieldDesc(raw, n))
    if r.remaining():
        raise ProtocolError("%s has %d bytes after its last field"
                            % (vocab.flavor_name(flavor), r.remaining()))
    return out


def parse_statement_info_request(body):
    """The parameter items (content type 8) of a statement-information
    parcel sent with bound data."""
    r = Reader(body, "PCLSTATEMENTINFO")
    out = []
    while r.remaining():
        layout = r.u16("layout type")
        content = r.u16("content type")
        length = r.u16("item length")
        item = Reader(r.take(length, "item body"), "statement-info item")
        if layout in (2, 5) and content == 8:
            raw = item.u16("data type")
            n = item.u64("byte count")
            p = item.u16("precision")
            d = item.u16("interval digits")
            s = item.u16("scale")
            server = 0
            if layout == 5:
                item.take(6, "reserved fields")
                server = item.u16("server data type")
            out.append(FieldDesc(raw, n, p, s, d, server))
    return out


def parse_indicator_data(body, fields, what="PCLINDICDATA"):
    """One row of bound values: None for a NULL, else the value's bytes
    (without prefix)."""
    r = Reader(body, what)
    n = len(fields)
    nulls = r.take((n - 1) // 8 + 1 if n else 1, "NULL indicators")
    out = []
    for i, f in enumerate(fields):
        is_null = bool(nulls[i // 8] & (0x80 >> (i % 8)))
        width = vocab.prefix_width(f.cooked)
        if width:
            length = int.from_bytes(r.take(width, "length of field %d"
                                           % (i + 1)), "big")
            data = r.take(length, "field %d" % (i + 1))
        else:
            data = r.take(f.fixed_width(), "field %d" % (i + 1))
        out.append(None if is_null else data)
    if r.remaining():
        raise ProtocolError("%s has %d bytes after its last field"
                            % (what, r.remaining()))
    return out


class Options:
    """The options parcel of a Start message."""

    def __init__(self, body):
        self.raw = bytes(body)

    def byte(self, i):
        return self.raw[i] if i < len(self.raw) else 0

    @property
    def lob_mode(self):
        return self.byte(0) == ord("M")

    @property
    def rpo(self):
        return chr(self.byte(1)) if self.byte(1) else ""

    @property
    def want_statement_info(self):
        return self.byte(5) == ord("Y")

    @property
    def statement_independence(self):
        return self.byte(14) == ord("Y")

    def __repr__(self):
        return "Options(%s)" % self.raw.hex()


def parse_sso_request(body):
    """PCLSSOREQ: (trip number, token)."""
    r = Reader(body, "PCLSSOREQ")
    r.u8("reserved byte")
    trip = r.u8("trip number")
    n = r.u16("token length")
    return trip, r.take(n, "token")


def parse_session_options(body):
    r = Reader(body, "PCLSESSOPT")
    return r.take(10, "session options")


def parse_connect(body):
    """PCLCONNECT: (partition, logon sequence number, connect function)."""
    r = Reader(body, "PCLCONNECT")
    partition = r.take(16, "partition").decode("utf-8", "replace").rstrip()
    lsn_ = r.u32("logon sequence number")
    function = r.u16("connect function")
    return partition, lsn_, function


def parse_client_attributes(body):
    """PCLCLIENTATTRIBUTES items as {id: value}; texts lose their leading
    character-set byte."""
    r = Reader(body, "PCLCLIENTATTRIBUTES")
    out = {}
    while r.remaining():
        item = r.u16("item id")
        n = r.u16("item length")
        content = r.take(n, "item %d" % item)
        if item == 0x7FFF:
            break
        if n >= 1 and content[0] == 191 and item not in (32, 34, 58):
            out[item] = content[1:].decode("utf-8", "replace")
        elif n == 2:
            out[item] = struct.unpack(">H", content)[0]
        elif n == 1:
            out[item] = chr(content[0])
        else:
            out[item] = content
    return out
