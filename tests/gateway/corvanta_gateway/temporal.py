"""Dates, times, intervals and periods: the texts SQLite keeps for them and
their wire forms. A period is kept as the text "begin,end" with both
elements in full (six fraction digits, the zone where the type has one), so
that what a literal, a CAST and a bound binary value store compares alike;
the column's scale is applied only when the value goes out."""

import datetime
import re
import struct

from .errors import GatewayError, E_BAD_DATA, E_BAD_DATE, \
    E_NUMERIC_OVERFLOW, E_UNTRANSLATABLE


def _text(v):
    if isinstance(v, (bytes, bytearray, memoryview)):
        try:
            return bytes(v).decode("utf-8")
        except UnicodeDecodeError:
            raise GatewayError(E_UNTRANSLATABLE, "The string contains an "
                               "untranslatable character.") from None
    if isinstance(v, float):
        return repr(v)
    return str(v)


_DATE_RE = re.compile(r"^\s*(\d{1,4})-(\d{1,2})-(\d{1,2})")
_TIME_RE = re.compile(r"^\s*(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d*))?\s*"
                      r"(Z|[+-]\d{1,2}:\d{2})?\s*$")
_TS_RE = re.compile(r"^\s*(\d{1,4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):"
                    r"(\d{2})(?::(\d{2})(?:\.(\d*))?)?)?\s*"
                    r"(Z|[+-]\d{1,2}:\d{2})?\s*$")


def _check_date(y, m, d, text):
    try:
        datetime.date(y, m, d)
    except ValueError:
        raise GatewayError(E_BAD_DATE, "Invalid date supplied for %s." % text)\
            from None


def date_parts(v):
    if isinstance(v, int) and not isinstance(v, bool):
        y, rest = divmod(v, 10000)
        m, d = divmod(rest, 100)
        y += 1900
    else:
        text = _text(v)
        m_ = _DATE_RE.match(text)
        if not m_:
            raise GatewayError(E_BAD_DATE, "Invalid date supplied: %r."
                               % text)
        y, m, d = (int(g) for g in m_.groups())
    _check_date(y, m, d, v)
    return y, m, d


def _fraction(frac, scale):
    frac = (frac or "")[:scale]
    return frac + "0" * (scale - len(frac))


def _zone(z):
    if not z or z == "Z":
        return "+00:00"
    sign, rest = z[0], z[1:]
    hh, mm = rest.split(":")
    return "%s%02d:%s" % (sign, int(hh), mm)


def _check_clock(hh, mi, ss, text):
    if int(hh) > 23 or int(mi) > 59 or int(ss) > 59:
        raise GatewayError(E_BAD_DATE, "Invalid time supplied: %r." % text)


def time_text(v, scale, tz):
    text = _text(v)
    m = _TIME_RE.match(text)
    if not m:
        m2 = _TS_RE.match(text)
        if not m2 or m2.group(4) is None:
            raise GatewayError(E_BAD_DATE, "Invalid time supplied: %r." % text)
        hh, mi, ss, frac, zone = (m2.group(4), m2.group(5), m2.group(6) or "0",
                                  m2.group(7), m2.group(8))
    else:
        hh, mi, ss, frac, zone = m.groups()
    _check_clock(hh, mi, ss, text)
    out = "%02d:%02d:%02d" % (int(hh), int(mi), int(ss))
    if scale > 0:
        out += "." + _fraction(frac, scale)
    if tz:
        out += _zone(zone)
    return out


def timestamp_text(v, scale, tz):
    text = _text(v)
    m = _TS_RE.match(text)
    if not m:
        raise GatewayError(E_BAD_DATE, "Invalid timestamp supplied: %r."
                           % text)
    y, mo, d, hh, mi, ss, frac, zone = m.groups()
    _check_date(int(y), int(mo), int(d), text)
    _check_clock(hh or 0, mi or 0, ss or 0, text)
    out = "%04d-%02d-%02d %02d:%02d:%02d" % (int(y), int(mo), int(d),
                                             int(hh or 0), int(mi or 0),
                                             int(ss or 0))
    if scale > 0:
        out += "." + _fraction(frac, scale)
    if tz:
        out += _zone(zone)
    return out




# ---------------------------------------------------------------------------
# Intervals: a signed leading field of any width, then the trailing fields
# with their separators; SECOND may carry a fraction.
# ---------------------------------------------------------------------------

_FIELDS = ("YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND")
_LIMIT = {"MONTH": 12, "HOUR": 24, "MINUTE": 60, "SECOND": 60}
_SEPARATOR = {"MONTH": "-", "HOUR": " ", "MINUTE": ":", "SECOND": ":"}


def _trailing(fields):
    lead, trail = fields
    if trail is None:
        return []
    return list(_FIELDS[_FIELDS.index(lead) + 1:_FIELDS.index(trail) + 1])


def _interval_pattern(fields):
    parts = [r"\s*([+-])?\s*(\d+)"]
    for f in _trailing(fields):
        parts.append(re.escape(_SEPARATOR[f]) + r"(\d{1,2})")
    if "SECOND" in fields:
        parts.append(r"(?:\.(\d*))?")
    return re.compile("".join(parts) + r"\s*")


def interval_name(fields):
    lead, trail = fields
    return "INTERVAL " + lead + ("" if trail is None else " TO " + trail)


def interval_text(fields, digits, scale, v):
    """The interval's text without the padding of its field: an optional
    minus, the leading field without leading zeros, each trailing field in
    two digits, and `scale` fraction digits of the seconds."""
    text = _text(v)
    m = _interval_pattern(fields).fullmatch(text)
    if not m:
        raise GatewayError(E_BAD_DATA, "Invalid %s value: %r."
                           % (interval_name(fields), text))
    groups = list(m.groups())
    sign, lead = groups[0], groups[1]
    frac = groups[-1] if "SECOND" in fields else None
    trailing = groups[2:2 + len(_trailing(fields))]
    lead = str(int(lead))
    if len(lead) > digits:
        raise GatewayError(E_NUMERIC_OVERFLOW, "Interval field overflow: "
                           "%r has more than %d leading digits."
                           % (text.strip(), digits))
    out = lead
    for name, value in zip(_trailing(fields), trailing):
        if int(value) >= _LIMIT[name]:
            raise GatewayError(E_BAD_DATA, "Invalid %s value: %r (%s %s)."
                               % (interval_name(fields), text, name, value))
        out += _SEPARATOR[name] + "%02d" % int(value)
    frac = ((frac or "") + "0" * scale)[:scale]
    if scale > 0:
        out += "." + frac
    if sign == "-" and any(c not in "0.: -" for c in out):
        out = "-" + out
    return out


def interval_digits(fields, text):
    """The leading digits and the fraction digits a literal's text shows."""
    m = _interval_pattern(fields).fullmatch(text)
    if not m:
        raise GatewayError(E_BAD_DATA, "Invalid %s literal: %r."
                           % (interval_name(fields), text))
    frac = m.groups()[-1] if "SECOND" in fields else None
    return max(len(str(int(m.group(2)))), 1), len(frac or "")


# ---------------------------------------------------------------------------
# Periods
# ---------------------------------------------------------------------------

_ELEMENT_WIDTH = {"DATE": 4, "TIME": 6, "TIMESTAMP": 10}
_PERIOD_CODES = {832: ("DATE", False), 836: ("TIME", False),
                 840: ("TIME", True), 844: ("TIMESTAMP", False),
                 848: ("TIMESTAMP", True)}


def _element_text(element, tz, half):
    if element == "DATE":
        return "%04d-%02d-%02d" % date_parts(half)
    if element == "TIME":
        return time_text(half, 6, tz)
    return timestamp_text(half, 6, tz)


def period_text(element, tz, v):
    """The kept text of a period value: from that text itself, from the
    database's literal forms '(begin, end)' and "begin,end", or from the
    period's wire bytes."""
    if isinstance(v, (bytes, bytearray, memoryview)):
        code = next(c for c, k in _PERIOD_CODES.items() if k == (element, tz))
        if len(v) == 2 * (_ELEMENT_WIDTH[element] + (2 if tz else 0)):
            return period_from_wire(code, bytes(v))
    text = _text(v).strip()
    if text.startswith("(") and text.endswith(")"):
        text = text[1:-1]
    halves = text.split(",")
    if len(halves) != 2:
        raise GatewayError(E_BAD_DATE, "Invalid PERIOD(%s) value: %r."
                           % (element, _text(v)))
    return ",".join(_element_text(element, tz, p.strip().strip("'"))
                    for p in halves)


def _zone_bytes(zone):
    sign, hh, mm = zone[0], int(zone[1:3]), int(zone[4:6])
    return bytes((hh + 16 if sign == "+" else hh, mm))


def _zone_from(b0, b1):
    if b0 >= 16:
        return "+%02d:%02d" % (b0 - 16, b1)
    return "-%02d:%02d" % (b0, b1)


def _micros(seconds, frac, scale):
    us = int(frac or "0")
    cut = 10 ** (6 - min(scale, 6))
    return seconds * 1000000 + us - us % cut


def period_wire(element, tz, scale, v):
    """The wire bytes of a period: begin then end, each a 4-byte integer
    date, a 6-byte time (scaled seconds, hour, minute) or a 10-byte
    timestamp (scaled seconds, year, month, day, hour, minute), followed by
    a 2-byte zone (hour + 16 east of UTC, the hour west of it; minute)."""
    out = b""
    for half in period_text(element, tz, v).split(","):
        if element == "DATE":
            y, m, d = (int(x) for x in half.split("-"))
            out += struct.pack(">i", (y - 1900) * 10000 + m * 100 + d)
            continue
        zone = half[-6:] if tz else None
        body = half[:-6] if tz else half
        date, _, clock = body.rpartition(" ")
        hh, mi, rest = clock.split(":")
        ss, _, frac = rest.partition(".")
        us = _micros(int(ss), frac, scale)
        if element == "TIME":
            out += struct.pack(">iBB", us, int(hh), int(mi))
        else:
            y, mo, d = (int(x) for x in date.split("-"))
            out += struct.pack(">ihBBBB", us, y, mo, d, int(hh), int(mi))
        if tz:
            out += _zone_bytes(zone)
    return out


def period_from_wire(cooked, data):
    """The kept text of a period's wire bytes (a bound value)."""
    element, tz = _PERIOD_CODES[cooked]
    width = _ELEMENT_WIDTH[element] + (2 if tz else 0)
    if len(data) != 2 * width:
        raise GatewayError(E_BAD_DATA, "A PERIOD(%s%s) value of %d bytes."
                           % (element, " WITH TIME ZONE" if tz else "",
                              len(data)))
    halves = []
    for k in (0, width):
        part = data[k:k + width]
        if element == "DATE":
            n = struct.unpack(">i", part)[0] + 19000000
            text = "%04d-%02d-%02d" % (n // 10000, n // 100 % 100, n % 100)
        elif element == "TIME":
            us, hh, mi = struct.unpack(">iBB", part[:6])
            text = "%02d:%02d:%02d.%06d" % (hh, mi, us // 1000000,
                                            us % 1000000)
        else:
            us, y, mo, d, hh, mi = struct.unpack(">ihBBBB", part[:10])
            text = "%04d-%02d-%02d %02d:%02d:%02d.%06d" % (
                y, mo, d, hh, mi, us // 1000000, us % 1000000)
        if tz:
            text += _zone_from(part[-2], part[-1])
        # the checks a text gets: no 25 o'clock, no 13th month kept
        halves.append(_element_text(element, tz, text))
    return ",".join(halves)
