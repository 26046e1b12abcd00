"""Corvanta SQL data types: parsing a declared type, the form the type takes
in SQLite's schema (so that a table keeps its declared type), and the
conversion of values between SQLite's storage and the wire forms of data and
record parcels."""

import decimal
import re
import struct

from . import vocab
from .errors import GatewayError, E_NUMERIC_OVERFLOW, E_BAD_DATA, \
    E_BAD_DATE, E_UNTRANSLATABLE, E_STRING_TOO_LONG
from .temporal import date_parts, time_text, timestamp_text, \
    interval_text, period_text, period_wire, period_from_wire

_TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|\d+|[(),*]")

INTERVAL_CODES = {
    ("YEAR", None): 776, ("YEAR", "MONTH"): 780, ("MONTH", None): 784,
    ("DAY", None): 788, ("DAY", "HOUR"): 792, ("DAY", "MINUTE"): 796,
    ("DAY", "SECOND"): 800, ("HOUR", None): 804, ("HOUR", "MINUTE"): 808,
    ("HOUR", "SECOND"): 812, ("MINUTE", None): 816,
    ("MINUTE", "SECOND"): 820, ("SECOND", None): 824,
}

_FIXED_INT = {"INTEGER": (496, 4), "SMALLINT": (500, 2), "BIGINT": (600, 8),
              "BYTEINT": (756, 1)}
_LOB_DEFAULT = 2097088000


class CType:
    """One declared Corvanta type. `base` is the type family; `length`,
    `precision`, `scale` and `digits` (an interval's leading digits) apply
    where the family has them; `tz` marks WITH TIME ZONE."""

    __slots__ = ("base", "length", "precision", "scale", "digits", "tz",
                 "fields")

    def __init__(self, base, length=None, precision=None, scale=None,
                 digits=None, tz=False, fields=None):
        self.base = base
        self.length = length
        self.precision = precision
        self.scale = scale
        self.digits = digits
        self.tz = tz
        self.fields = fields        # interval (leading, trailing or None)

    def __eq__(self, other):
        return isinstance(other, CType) and all(
            getattr(self, s) == getattr(other, s) for s in self.__slots__)

    def __repr__(self):
        return "CType(%s)" % self.corvanta_name()

    # -- codes and sizes -------------------------------------------------
    def code(self, date_form="I"):
        b = self.base
        if b in _FIXED_INT:
            return _FIXED_INT[b][0]
        if b == "FLOAT":
            return 480
        if b == "DECIMAL":
            return 484
        if b == "NUMBER":
            return 604
        if b == "CHAR":
            return 452
        if b == "VARCHAR":
            return 448
        if b == "LONG VARCHAR":
            return 456
        if b == "CLOB":
            return 416
        if b == "BYTE":
            return 692
        if b == "VARBYTE":
            return 688
        if b == "LONG VARBYTE":
            return 696
        if b == "BLOB":
            return 400
        if b == "DATE":
            return 748 if str(date_form).upper().startswith("A") else 752
        if b == "TIME":
            return 768 if self.tz else 760
        if b == "TIMESTAMP":
            return 772 if self.tz else 764
        if b == "INTERVAL":
            return INTERVAL_CODES[self.fields]
        if b == "PERIOD DATE":
            return 832
        if b == "PERIOD TIME":
            return 840 if self.tz else 836
        if b == "PERIOD TIMESTAMP":
            return 848 if self.tz else 844
        if b == "XML":
            return 852
        if b == "JSON":
            return 880
        raise ValueError("no code for %s" % b)

    def byte_count(self, date_form="I"):
        """The metadata byte count: the field width of a fixed-width type,
        the largest length of a variable one."""
        b = self.base
        s = self.scale or 0
        d = self.digits or 0
        if b in _FIXED_INT:
            return _FIXED_INT[b][1]
        if b == "FLOAT":
            return 8
        if b == "DECIMAL":
            return vocab.decimal_width(self.precision)
        if b == "NUMBER":
            return 18
        if b in ("CHAR", "BYTE", "VARCHAR", "VARBYTE", "CLOB", "BLOB",
                 "JSON"):
            return self.length
        if b in ("LONG VARCHAR", "LONG VARBYTE"):
            return 64000
        if b == "XML":
            return _LOB_DEFAULT
        if b == "DATE":
            return 10 if self.code(date_form) == 748 else 4
        if b == "TIME":
            base = 14 if self.tz else 8
            return base + 1 + s if s > 0 else base
        if b == "TIMESTAMP":
            base = 25 if self.tz else 19
            return base + 1 + s if s > 0 else base
        if b == "INTERVAL":
            code = self.code()
            if code in (776, 784, 788, 804, 816):
                return d + 1
            if code in (780, 792, 808):
                return d + 4
            if code == 796:
                return d + 7
            extra = {800: 10, 812: 7, 820: 4, 824: 1}[code]
            return d + extra + (s + 1 if s > 0 else 0)
        if b == "PERIOD DATE":
            return 8
        if b == "PERIOD TIME":
            return 16 if self.tz else 12
        if b == "PERIOD TIMESTAMP":
            return 24 if self.tz else 20
        raise ValueError("no byte count for %s" % b)

    def metadata_precision(self):
        if self.base in ("DECIMAL", "NUMBER"):
            return self.precision or 0
        if self.base in ("TIME", "TIMESTAMP", "PERIOD TIME",
                         "PERIOD TIMESTAMP"):
            return self.byte_count()
        return 0

    def metadata_scale(self):
        if self.base in ("DECIMAL", "NUMBER", "TIME", "TIMESTAMP",
                         "PERIOD TIME", "PERIOD TIMESTAMP", "INTERVAL"):
            return self.scale or 0
        return 0

    def is_text(self):
        return self.base in ("CHAR", "VARCHAR", "LONG VARCHAR", "CLOB", "XML",
                             "JSON")

    # -- names ------------------------------------------------------------
    def corvanta_name(self):
        b = self.base
        s = self.scale
        if b in ("DECIMAL", "NUMBER"):
            if self.precision is None:
                return b
            return "%s(%d,%d)" % (b, self.precision, s or 0)
        if b in ("CHAR", "VARCHAR", "BYTE", "VARBYTE", "CLOB", "BLOB", "JSON"):
            return "%s(%d)" % (b, self.length)
        if b in ("TIME", "TIMESTAMP"):
            return "%s(%d)%s" % (b, s, " WITH TIME ZONE" if self.tz else "")
        if b == "INTERVAL":
            lead, trail = self.fields
            if trail is None:
                if lead == "SECOND":
                    return "INTERVAL SECOND(%d,%d)" % (self.digits, s)
                return "INTERVAL %s(%d)" % (lead, self.digits)
            if trail == "SECOND":
                return "INTERVAL %s(%d) TO SECOND(%d)" % (lead, self.digits,
                                                          s)
            return "INTERVAL %s(%d) TO %s" % (lead, self.digits, trail)
        if b == "PERIOD DATE":
            return "PERIOD(DATE)"
        if b in ("PERIOD TIME", "PERIOD TIMESTAMP"):
            return "PERIOD(%s(%d)%s)" % (b.split()[1], s,
                                         " WITH TIME ZONE" if self.tz else "")
        return b

    def sqlite_decl(self):
        """The type as written into SQLite's schema: SQLite takes a type name
        of several words followed by one parenthesised list, so qualifiers
        come first and the numbers last; the name reads back to this type."""
        b = self.base
        s = self.scale
        if b in ("DECIMAL", "NUMBER"):
            if self.precision is None:
                return b
            return "%s(%d,%d)" % (b, self.precision, s or 0)
        if b == "JSON":
            # a leading TEXT gives the column SQLite's text affinity, so that
            # the JSON text 1.50 is not kept as the number 1.5
            return "TEXT JSON(%d)" % self.length
        if b == "XML":
            return "TEXT XML"
        if b in ("CHAR", "VARCHAR", "BYTE", "VARBYTE", "CLOB", "BLOB"):
            return "%s(%d)" % (b, self.length)
        if b in ("TIME", "TIMESTAMP", "PERIOD TIME", "PERIOD TIMESTAMP"):
            return "%s%s(%d)" % (b, " WITH TIME ZONE" if self.tz else "", s)
        if b == "INTERVAL":
            lead, trail = self.fields
            name = lead if trail is None else "%s_TO_%s" % (lead, trail)
            if lead == "SECOND" or trail == "SECOND":
                return "INTERVAL %s(%d,%d)" % (name, self.digits, s)
            return "INTERVAL %s(%d)" % (name, self.digits)
        return b


# ---------------------------------------------------------------------------
# Parsing a declared type
# ---------------------------------------------------------------------------

def _size(num, unit):
    mult = {"K": 1024, "M": 1024 * 1024, "G": 1024 * 1024 * 1024}
    return num * mult.get(unit, 1)


def parse_type_tokens(toks):
    """Parses a type from upper-case tokens (words, numbers and the
    characters ( ) , *). Returns (CType, tokens used), or (None, 0) when the
    tokens do not begin with a known type."""
    n = len(toks)
    pos = [0]

    def peek(k=0):
        i = pos[0] + k
        return toks[i] if i < n else None

    def eat(*words):
        if peek() in words:
            pos[0] += 1
            return True
        return False

    def numbers(max_count):
        """An optional parenthesised list of numbers (and a unit letter
        after the first, as in CLOB(2M)); None where a * stood."""
        if peek() != "(":
            return None
        save = pos[0]
        pos[0] += 1
        out = []
        while True:
            t = peek()
            if t is None:
                pos[0] = save
                return None
            if t == "*":
                out.append(None)
                pos[0] += 1
            elif t.isdigit():
                num = int(t)
                pos[0] += 1
                if peek() in ("K", "M", "G"):
                    num = _size(num, peek())
                    pos[0] += 1
                out.append(num)
            else:
                pos[0] = save
                return None
            if eat(","):
                continue
            if eat(")"):
                break
            pos[0] = save
            return None
        if len(out) > max_count:
            pos[0] = save
            return None
        return out

    def one(nums, default):
        return nums[0] if nums and nums[0] is not None else default

    def with_tz():
        if peek() == "WITH" and peek(1) == "TIME" and peek(2) == "ZONE":
            pos[0] += 3
            return True
        return False

    def time_like(base):
        nums = numbers(1)
        tz = with_tz()
        if nums is None:
            nums = numbers(1)
        return CType(base, scale=one(nums, 6), tz=tz)

    w = peek()
    if w is None:
        return None, 0
    pos[0] += 1
    t = None
    if w in ("INTEGER", "INT"):
        t = CType("INTEGER")
    elif w in ("SMALLINT", "BIGINT", "BYTEINT"):
        t = CType(w)
    elif w in ("FLOAT", "REAL"):
        numbers(1)
        t = CType("FLOAT")
    elif w == "DOUBLE":
        eat("PRECISION")
        t = CType("FLOAT")
    elif w in ("DECIMAL", "DEC", "NUMERIC"):
        nums = numbers(2) or []
        p = nums[0] if nums and nums[0] is not None else 5
        sc = nums[1] if len(nums) > 1 and nums[1] is not None else 0
        t = CType("DECIMAL", precision=p, scale=sc)
    elif w == "NUMBER":
        nums = numbers(2)
        if nums is None:
            t = CType("NUMBER")
        else:
            p = nums[0] if nums[0] is not None else 40
            sc = nums[1] if len(nums) > 1 and nums[1] is not None else 0
            t = CType("NUMBER", precision=p, scale=sc)
    elif w in ("CHAR", "CHARACTER"):
        if eat("VARYING"):
            t = CType("VARCHAR", length=one(numbers(1), 1))
        elif peek() == "LARGE" and peek(1) == "OBJECT":
            pos[0] += 2
            t = CType("CLOB", length=one(numbers(1), _LOB_DEFAULT))
        else:
            t = CType("CHAR", length=one(numbers(1), 1))
    elif w == "VARCHAR":
        t = CType("VARCHAR", length=one(numbers(1), 1))
    elif w == "LONG":
        if eat("VARCHAR"):
            t = CType("LONG VARCHAR")
        elif eat("VARBYTE"):
            t = CType("LONG VARBYTE")
    elif w == "CLOB":
        t = CType("CLOB", length=one(numbers(1), _LOB_DEFAULT))
    elif w == "BLOB":
        t = CType("BLOB", length=one(numbers(1), _LOB_DEFAULT))
    elif w == "BINARY":
        if peek() == "LARGE" and peek(1) == "OBJECT":
            pos[0] += 2
            t = CType("BLOB", length=one(numbers(1), _LOB_DEFAULT))
    elif w == "BYTE":
        t = CType("BYTE", length=one(numbers(1), 1))
    elif w == "VARBYTE":
        t = CType("VARBYTE", length=one(numbers(1), 1))
    elif w == "DATE":
        t = CType("DATE")
    elif w in ("TIME", "TIMESTAMP"):
        t = time_like(w)
    elif w == "INTERVAL":
        lead = peek()
        if lead and "_TO_" in lead:
            pos[0] += 1
            lead, trail = lead.split("_TO_", 1)
            nums = numbers(2) or []
        elif lead in ("YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"):
            pos[0] += 1
            nums = numbers(2) or []
            trail = None
            if eat("TO"):
                trail = peek()
                pos[0] += 1
                more = numbers(1)
                if more:
                    nums = [nums[0] if nums else None] + more
        else:
            lead = trail = None
            nums = []
        if (lead, trail) in INTERVAL_CODES:
            digits = nums[0] if nums and nums[0] is not None else 2
            sc = 0
            if "SECOND" in (lead, trail):
                sc = nums[1] if len(nums) > 1 and nums[1] is not None else 6
            t = CType("INTERVAL", digits=digits, scale=sc,
                      fields=(lead, trail))
    elif w == "PERIOD":
        paren = eat("(")
        inner = peek()
        if inner in ("DATE", "TIME", "TIMESTAMP"):
            pos[0] += 1
            if inner == "DATE":
                t = CType("PERIOD DATE")
            else:
                t = time_like("PERIOD " + inner)
            if paren and not eat(")"):
                t = None
    elif w == "XML":
        numbers(1)
        t = CType("XML")
    elif w == "JSON":
        t = CType("JSON", length=one(numbers(1), 16776192))
    if t is None:
        return None, 0
    return t, pos[0]


def parse_type(text):
    """Parses a whole declared type text; None when it is not one."""
    if not text:
        return None
    toks = [m.group(0).upper() for m in _TOKEN.finditer(text)]
    if len(toks) > 1 and toks[0] == "TEXT":
        toks = toks[1:]          # the affinity mark of sqlite_decl
    t, used = parse_type_tokens(toks)
    if t is None or used != len(toks):
        return None
    return t


# ---------------------------------------------------------------------------
# Value conversions
# ---------------------------------------------------------------------------

def shortest_twos(n):
    width = (n if n >= 0 else ~n).bit_length() // 8 + 1
    return n.to_bytes(width, "big", signed=True)


def _to_int(v, what):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        if v != v or v in (float("inf"), float("-inf")):
            raise GatewayError(E_NUMERIC_OVERFLOW,
                               "Numeric overflow occurred during computation.")
        if v.is_integer():
            return int(v)
        return int(decimal.Decimal(repr(v)).to_integral_value(
            decimal.ROUND_HALF_UP))
    if isinstance(v, str):
        try:
            d = decimal.Decimal(v.strip())
        except decimal.InvalidOperation:
            raise GatewayError(E_BAD_DATA, "Bad character in format or data "
                               "of %s." % what) from None
        return int(d.to_integral_value(decimal.ROUND_HALF_UP))
    raise GatewayError(E_BAD_DATA, "Bad character in format or data of %s."
                       % what)


def _to_decimal(v, what):
    if isinstance(v, bool):
        return decimal.Decimal(int(v))
    if isinstance(v, int):
        return decimal.Decimal(v)
    if isinstance(v, float):
        if v != v or v in (float("inf"), float("-inf")):
            raise GatewayError(E_NUMERIC_OVERFLOW,
                               "Numeric overflow occurred during computation.")
        return decimal.Decimal(repr(v))
    if isinstance(v, decimal.Decimal):
        return v
    if isinstance(v, str):
        try:
            return decimal.Decimal(v.strip())
        except decimal.InvalidOperation:
            raise GatewayError(E_BAD_DATA, "Bad character in format or data "
                               "of %s." % what) from None
    raise GatewayError(E_BAD_DATA, "Bad character in format or data of %s."
                       % what)


def _to_text(v):
    if isinstance(v, str):
        return v
    if isinstance(v, (bytes, bytearray)):
        try:
            return bytes(v).decode("utf-8")
        except UnicodeDecodeError:
            raise GatewayError(E_UNTRANSLATABLE, "The string contains an "
                               "untranslatable character.") from None
    if isinstance(v, float):
        return repr(v)
    return str(v)


def _to_bytes(v):
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v)
    return _to_text(v).encode("utf-8")


def _cut_utf8(b, n):
    """At most n bytes without splitting a character."""
    if len(b) <= n:
        return b
    cut = n
    while cut > 0 and (b[cut] & 0xC0) == 0x80:
        cut -= 1
    return b[:cut]


def _fit_int(n, width, what):
    lo = -(1 << (width * 8 - 1))
    hi = (1 << (width * 8 - 1)) - 1
    if not lo <= n <= hi:
        raise GatewayError(E_NUMERIC_OVERFLOW, "Numeric overflow occurred "
                           "during computation (%s value %d)." % (what, n))
    return n.to_bytes(width, "big", signed=True)


def encode_field(ct, v, date_form="I"):
    """The record-field bytes (without length prefix) of a present value
    stored in SQLite, in the wire form of column type `ct`."""
    b = ct.base
    if b in _FIXED_INT:
        return _fit_int(_to_int(v, b), _FIXED_INT[b][1], b)
    if b == "FLOAT":
        if isinstance(v, (bytes, bytearray)):
            raise GatewayError(E_BAD_DATA, "Bad character in format or data "
                               "of FLOAT.")
        try:
            return struct.pack(">d", float(v))
        except (TypeError, ValueError):
            raise GatewayError(E_BAD_DATA, "Bad character in format or data "
                               "of FLOAT.") from None
    if b == "DECIMAL":
        d = _to_decimal(v, "DECIMAL")
        q = d.scaleb(ct.scale).to_integral_value(decimal.ROUND_HALF_UP)
        n = int(q)
        if len(str(abs(n))) > ct.precision:
            raise GatewayError(E_NUMERIC_OVERFLOW, "Numeric overflow occurred "
                               "during computation (%s does not fit %s)."
                               % (d, ct.corvanta_name()))
        return n.to_bytes(vocab.decimal_width(ct.precision), "big",
                          signed=True)
    if b == "NUMBER":
        d = _to_decimal(v, "NUMBER")
        if d == 0:
            return b""
        sign, digits, exp = d.normalize().as_tuple()
        mant = int("".join(str(x) for x in digits))
        if sign:
            mant = -mant
        scale = -exp
        if not -32768 <= scale <= 32767:
            raise GatewayError(E_NUMERIC_OVERFLOW, "Numeric overflow occurred "
                               "during computation.")
        return struct.pack(">h", scale) + shortest_twos(mant)
    if b == "CHAR":
        raw = _cut_utf8(_to_bytes(v), ct.length)
        return raw + b" " * (ct.length - len(raw))
    if b in ("VARCHAR", "LONG VARCHAR", "CLOB", "XML", "JSON"):
        return _to_text(v).encode("utf-8")
    if b == "BYTE":
        raw = _to_bytes(v)[:ct.length]
        return raw + b"\0" * (ct.length - len(raw))
    if b in ("VARBYTE", "LONG VARBYTE", "BLOB"):
        return _to_bytes(v)
    if b == "DATE":
        y, m, d = date_parts(v)
        if ct.code(date_form) == 748:
            return ("%04d-%02d-%02d" % (y, m, d)).encode()
        return struct.pack(">i", (y - 1900) * 10000 + m * 100 + d)
    if b == "TIME":
        return time_text(v, ct.scale, ct.tz).encode()
    if b == "TIMESTAMP":
        return timestamp_text(v, ct.scale, ct.tz).encode()
    if b == "INTERVAL":
        width = ct.byte_count()
        raw = interval_text(ct.fields, ct.digits, ct.scale, v).encode()
        # right-aligned in the field, the sign's place included
        return b" " * (width - len(raw)) + raw
    if b.startswith("PERIOD "):
        return period_wire(b.split()[1], ct.tz, ct.scale or 0, v)
    raise GatewayError(E_BAD_DATA, "Type %s cannot be returned."
                       % ct.corvanta_name())


def decode_bound(cooked, data, precision=0, scale=0):
    """The Python value to bind in SQLite for a present bound value of a
    data parcel."""
    if cooked in (496, 500, 600, 756):
        return int.from_bytes(data, "big", signed=True)
    if cooked == 480:
        if len(data) != 8:
            raise GatewayError(E_BAD_DATA, "FLOAT value of %d bytes."
                               % len(data))
        return struct.unpack(">d", data)[0]
    if cooked == 484:
        n = int.from_bytes(data, "big", signed=True) if data else 0
        if scale == 0:
            return n
        return str(decimal.Decimal(n).scaleb(-scale))
    if cooked == 604:
        if not data:
            return 0
        if len(data) < 3:
            raise GatewayError(E_BAD_DATA, "NUMBER value of %d bytes."
                               % len(data))
        sc, = struct.unpack(">h", data[:2])
        mant = int.from_bytes(data[2:], "big", signed=True)
        d = decimal.Decimal(mant).scaleb(-sc)
        return int(d) if sc <= 0 else str(d)
    if cooked in (448, 452, 456, 416, 852, 880, 748) or 760 <= cooked <= 824:
        try:
            text = bytes(data).decode("utf-8")
        except UnicodeDecodeError:
            raise GatewayError(E_UNTRANSLATABLE, "The string contains an "
                               "untranslatable character.") from None
        if 760 <= cooked <= 824:
            return text.strip()
        return text
    if 832 <= cooked <= 848:
        return period_from_wire(cooked, bytes(data))
    if cooked == 752:
        if len(data) != 4:
            raise GatewayError(E_BAD_DATE, "Integer DATE of %d bytes."
                               % len(data))
        v = int.from_bytes(data, "big", signed=True)
        y, m, d = date_parts(v)
        return "%04d-%02d-%02d" % (y, m, d)
    return bytes(data)


# Types whose values SQLite's own CAST would turn into numbers (their names
# give SQLite's numeric affinity): a CAST to one of them runs CVT_CAST.
CAST_BY_GATEWAY = ("DATE", "TIME", "TIMESTAMP", "INTERVAL", "PERIOD DATE",
                   "PERIOD TIME", "PERIOD TIMESTAMP", "JSON", "XML", "BYTE",
                   "VARBYTE")


def cast_value(ct, v):
    """The value SQLite keeps for `v` cast to `ct` (one of CAST_BY_GATEWAY):
    the normalised text of a date, time, interval or period, the bytes of
    a byte type, the text of JSON and XML."""
    if v is None:
        return None
    b = ct.base
    if b == "DATE":
        return "%04d-%02d-%02d" % date_parts(v)
    if b == "TIME":
        return time_text(v, ct.scale, ct.tz)
    if b == "TIMESTAMP":
        return timestamp_text(v, ct.scale, ct.tz)
    if b == "INTERVAL":
        return interval_text(ct.fields, ct.digits, ct.scale, v)
    if b.startswith("PERIOD "):
        return period_text(b.split()[1], ct.tz, v)
    if b in ("BYTE", "VARBYTE"):
        raw = _to_bytes(v)
        if len(raw) > ct.length:
            raise GatewayError(E_STRING_TOO_LONG, "Right truncation of "
                               "string data: %d bytes for %s."
                               % (len(raw), ct.corvanta_name()))
        return raw
    return _to_text(v)


_ZONE_RE = re.compile(r"[+-]\d{1,2}:\d{2}\s*$")


def time_literal_type(base, text):
    """The type of a TIME or TIMESTAMP literal: the scale is the number of
    fraction digits written, the zone makes it WITH TIME ZONE."""
    tz = bool(_ZONE_RE.search(text))
    clock = _ZONE_RE.sub("", text) if tz else text
    frac = clock.rpartition(".")[2] if "." in clock else ""
    # more digits than a type holds are cut when the value is converted
    return CType(base, scale=min(len(frac.strip()), 6), tz=tz)


def period_literal_type(text):
    """The type of PERIOD '(begin, end)': the elements' own form."""
    first = text.strip().lstrip("(").split(",")[0].strip().strip("'")
    if ":" not in first:
        return CType("PERIOD DATE")
    base = "TIMESTAMP" if "-" in first.split(":")[0] else "TIME"
    t = time_literal_type(base, first)
    return CType("PERIOD " + base, scale=t.scale, tz=t.tz)


def infer_type(values):
    """The type of an expression column, guessed from its values."""
    kinds = set()
    longest = 1
    for v in values:
        if v is None:
            continue
        if isinstance(v, bool) or isinstance(v, int):
            kinds.add("BIGINT" if not -2**31 <= v < 2**31 else "INTEGER")
        elif isinstance(v, float):
            kinds.add("FLOAT")
        elif isinstance(v, (bytes, bytearray)):
            kinds.add("VARBYTE")
            longest = max(longest, len(v))
        else:
            kinds.add("VARCHAR")
            longest = max(longest, len(str(v).encode("utf-8")))
    if not kinds:
        return CType("VARCHAR", length=1)
    if kinds <= {"INTEGER"}:
        return CType("INTEGER")
    if kinds <= {"INTEGER", "BIGINT"}:
        return CType("BIGINT")
    if kinds <= {"INTEGER", "BIGINT", "FLOAT"}:
        return CType("FLOAT")
    if kinds == {"VARBYTE"}:
        return CType("VARBYTE", length=max(longest, 1))
    for v in values:
        if v is not None and not isinstance(v, str):
            longest = max(longest, len(_to_text(v).encode("utf-8")))
    return CType("VARCHAR", length=longest)


def sqlite_storage_type(text):
    """A type for a column that SQLite's own names describe (a table made
    outside Corvanta's names, or an expression's affinity)."""
    t = (text or "").upper()
    if "INT" in t:
        return CType("BIGINT")
    if "CHAR" in t or "TEXT" in t:
        return CType("VARCHAR", length=64000)
    if "BLOB" in t:
        return CType("VARBYTE", length=64000)
    if "REAL" in t or "FLOA" in t or "DOUB" in t:
        return CType("FLOAT")
    return None


def to_column(ct, v):
    """A USING field's value as the target column keeps it; a value that
    the column's type cannot hold raises the database error (a number
    sent as text that is no number, a text too long, a bad date)."""
    if v is None or ct is None:
        return v
    b = ct.base
    if b in ("CHAR", "VARCHAR"):
        text = _to_text(v)
        if ct.length is not None and len(text.encode("utf-8")) > ct.length:
            raise GatewayError(E_STRING_TOO_LONG, "Right truncation of "
                               "string data: %d bytes for %s."
                               % (len(text.encode("utf-8")),
                                  ct.corvanta_name()))
        return text
    encode_field(ct, v)
    if b in _FIXED_INT:
        return _to_int(v, b)
    if b == "FLOAT":
        return float(v)
    if b in ("DECIMAL", "NUMBER"):
        return v if isinstance(v, (int, float)) else str(_to_decimal(v, b))
    if b in CAST_BY_GATEWAY or b.startswith("PERIOD "):
        return cast_value(ct, v)
    return v
