"""Values from outside the library (a connection text, the gateway's
texts) in error texts and log lines, through every family: each is
escaped where the text is made, so that none brings a line of its own (a
"Caused by" line, a log record), a control, a line or paragraph separator
or a bidirectional override, and a literal backslash cannot pass for an
escape. A table of values x places x families x log masks."""

import re

import pytest

from corvanta_gateway.qx2 import QX2Mechanism
from corvanta_gateway.server import Gateway
from corvanta_host import GoHost, HostError, JsHost, RHost
from host_fixture import E2E_PASSWORD, E2E_USER

FORGED_RECORD = ("2026-12-17.10:11:12.131 [thread 1] PELLIX-DEBUG "
                 "forged.cpp:1 FORGED-RECORD")

VALUES = {
    "LF and a cause": "\nCaused by FORGED-CAUSE",
    "LF and a record": "\n" + FORGED_RECORD,
    "CR and a cause": "\rCaused by FORGED-CR",
    "U+2028 and a record": "\u2028" + FORGED_RECORD,
    "U+0085 and a cause": "\u0085Caused by FORGED-NEL",
    "U+202E": "\u202eFORGED-RLO",
    "ESC sequence": "\x1b[2K\x1b[1GFORGED-ESC",
    "literal backslash-x0a": "\\x0aCaused by FORGED-BS",
}

# Characters that may not reach a text as they are.
RAW = ["\r", "\x1b", "\x85", "\u2028", "\u2029", "\u202a", "\u202b",
       "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"]

HIDDEN = set(range(0x80, 0xA0)) | {0x61C, 0x200E, 0x200F} | \
    set(range(0x2028, 0x202F)) | set(range(0x2066, 0x206A))

# A record of the log, the driver's, the binding layer's or the bridge's,
# as a reader that splits lines wherever Python does takes it.
RECORD = re.compile(r"^\d{4}-\d{2}-\d{2}[. ]\d{2}:\d{2}:\d{2}\.\d{3} "
                    r"\[(thread|tid) \d+\] [A-Z]+-[A-Z]+ (\S+):\d+ ")


def escaped(value, keep_line_feeds=False):
    """The escaped form a value takes, worked out here by the rule."""
    out = []
    for ch in value:
        c = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\n" and keep_line_feeds:
            out.append("\n\t")
        elif c < 0x20 or c == 0x7F:
            out.append("\\x%02x" % c)
        elif c in HIDDEN:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    return "".join(out)


def check_text(text, value, what):
    """No forged line, no raw character, no backslash taken for an escape."""
    for line in text.splitlines():
        assert not line.lstrip("\t").startswith("Caused by FORGED"), \
            (what, line)
        m = RECORD.match(line)
        assert not (m and m.group(2) == "forged.cpp"), (what, line)
    for ch in RAW:
        assert ch not in text, (what, repr(ch))
    assert not re.search(r"(?<!\\)\\x0aCaused by FORGED-BS", text), what


def params(gw, mask, **extra):
    p = {"host": "127.0.0.1", "dbs_port": str(gw.port), "sslmode": "DISABLE",
         "logmech": "QX2", "user": E2E_USER, "password": E2E_PASSWORD,
         "log": str(mask)}
    p.update(extra)
    return p


def connect_with(key, prefix):
    def place(host, gw, mask, value):
        return host.create_connection(params(gw, mask, **{key: prefix + value}))
    return place


def gateway_text(host, gw, mask, value):
    # The simulated gateway answers SQLite's message, which quotes the
    # token, as its error text.
    conn = host.create_connection(params(gw, mask))
    try:
        host.create_rows(conn, "SELECT 'a' 'b' 'c%s'" % value)
    finally:
        host.close_connection(conn)


# place: (how to reach it, the value's prefix in the error text or None
# when the place gives no error that quotes it)
PLACES = {
    "host": (connect_with("host", "nohost.invalid"),
             "Hostname lookup failed for nohost.invalid"),
    "logmech": (connect_with("logmech", "QX2"), "Invalid logon mechanism QX2"),
    "user": (connect_with("user", E2E_USER), None),
    "account": (connect_with("account", "acct"), None),
    "database": (connect_with("database", "db"), None),
    "gateway": (gateway_text, "Syntax error: near \"'c"),
}

MASKS = [15, 2**32 - 1]


@pytest.fixture(scope="module")
def qx2_gateway(gateway_certificate):
    gw = Gateway(certificate=gateway_certificate, lenient=False,
                 mechanism=QX2Mechanism(users={E2E_USER: E2E_PASSWORD}))
    gw.start()
    yield gw
    gw.stop()


@pytest.mark.parametrize("mask", MASKS)
@pytest.mark.parametrize("family", [GoHost, RHost, JsHost])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("name", list(VALUES))
def test_outside_value_is_escaped_in_error_and_log(corvanta_library,
                                                   qx2_gateway, capfd, name,
                                                   place, family, mask):
    value = VALUES[name]
    reach, quoted_after = PLACES[place]
    host = family(corvanta_library, log=mask)
    capfd.readouterr()
    error = None
    try:
        conn = reach(host, qx2_gateway, mask, value)
        if conn:
            host.close_connection(conn)
    except HostError as e:
        error = e.text
    log = capfd.readouterr().out

    if error is not None:
        check_text(error, value, "error text")
    if quoted_after is not None:
        assert error is not None, place
        assert quoted_after + escaped(value) in error, error

    check_text(log, value, "log")
    # The log carries the value, escaped, at these masks.
    assert escaped(value) in log or escaped(value, True) in log, place
    records = [line for line in log.splitlines() if RECORD.match(line)]
    assert records, "no record at mask %d" % mask
