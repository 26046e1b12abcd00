"""Values from outside the library (a connection text, the gateway's
texts, its certificate) in error texts and log lines, through every
family: each is escaped where the text is made, so that none brings a line
of its own (a "Caused by" line, a log record), a control, a line or
paragraph separator, a format character or a bidirectional override, and a
literal backslash cannot pass for an escape. A table of values x places x
families x log masks."""

import itertools
import re
import tempfile
import urllib.parse

import os
import sys

import pytest

from corvanta_gateway.qx2 import QX2Mechanism
from corvanta_gateway.server import Gateway
from corvanta_gateway.tlsutil import make_certificate_with_fields
from corvanta_host import GoHost, HostError, JsHost, RHost
from host_fixture import E2E_PASSWORD, E2E_USER

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "idp"))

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
    "U+FEFF and U+200B": "\ufeff\u200bFORGED-ZW",
    "tag characters": "\U000e0001\U000e0041FORGED-TAG",
}

# Characters that may not reach a text as they are.
RAW = ["\r", "\x1b", "\x85", "\u2028", "\u2029", "\u202a", "\u202b",
       "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069",
       "\ufeff", "\u200b", "\U000e0001", "\U000e0041"]

# The C1 controls, the line and paragraph separators and the format
# characters (general category Cf).
HIDDEN = set(range(0x80, 0xA0)) | {0xAD, 0x61C, 0x6DD, 0x70F, 0x8E2, 0x180E,
                                   0xFEFF, 0x110BD, 0x110CD, 0xE0001} | \
    set(range(0x600, 0x606)) | set(range(0x200B, 0x2010)) | \
    set(range(0x2028, 0x202F)) | set(range(0x2060, 0x2065)) | \
    set(range(0x2066, 0x2070)) | set(range(0xFFF9, 0xFFFC)) | \
    set(range(0x13430, 0x13440)) | set(range(0x1BCA0, 0x1BCA4)) | \
    set(range(0x1D173, 0x1D17B)) | set(range(0xE0020, 0xE0080))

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
            out.append("\\u%04x" % c if c <= 0xFFFF else "\\U%08x" % c)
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


_marks = itertools.count(1)


def scripted(answer):
    """A request whose answer the gateway is told beforehand: `answer`
    gets the gateway's rule for this request's text and the value."""
    def place(host, gw, mask, value):
        sql = "SELECT %d AS outside_value_probe" % next(_marks)
        answer(gw.script.on(kind="Start", sql=sql, times=1), value)
        conn = host.create_connection(params(gw, mask))
        try:
            host.create_rows(conn, sql)
        finally:
            host.close_connection(conn)
    return place


# A messages result set (a statement whose activity type answers with one,
# one column) after a warning the driver takes for an error: its column
# name and its rows are the database's lines under the warning.
ACT_CREATE_TABLE = 6


def messages(column, row, warning):
    return lambda rule, value: rule.reply_rows(
        [(column(value), "VARCHAR(200)")], [(row(value),)],
        activity=ACT_CREATE_TABLE, warning_code=5526,
        warning_text=warning(value))


def ascii_only(value):
    """What of the value an ASCII field of a certificate can hold."""
    return "".join(ch for ch in value if ord(ch) < 0x80)


def certificate(host, gw, mask, value):
    """A server certificate whose names and addresses hold the value: the
    DEBUG description of the certificate the session is shown."""
    a = ascii_only(value)
    with tempfile.TemporaryDirectory(prefix="corvanta-outside-cert-") as d:
        cert = make_certificate_with_fields(
            d, common_name="cn" + value, issuer_name="issuer" + value,
            dns_names=["dns" + a], uris=["urn:uri" + a],
            ocsp=["http://ocsp.invalid/" + a], crl=["http://crl.invalid/" + a])
        tls = Gateway(certificate=cert, lenient=False,
                      mechanism=QX2Mechanism(users={E2E_USER: E2E_PASSWORD}))
        tls.start()
        try:
            p = params(tls, mask, https_port=str(tls.tls_port),
                       sslmode="REQUIRE", sslcrl="false", sslocsp="false")
            host.close_connection(host.create_connection(p))
        finally:
            tls.stop()


def identity_provider(host, gw, mask, value):
    """A browser logon whose identity provider answers with an error that
    holds the value (the redirect's "error"); curl plays the browser."""
    from corvanta_gateway.jwt import JwtMechanism
    from oidc_provider import OidcProvider
    token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJvdXRzaWRlIn0.c2ln"
    provider = OidcProvider(token=token, client_id="outside", mode="deny",
                            deny_error="DENIED" + value).start()
    browser = Gateway(lenient=False, mechanism=JwtMechanism(token))
    browser.features.identity_provider = ("outside", provider.url)
    browser.start()
    try:
        p = {"host": "127.0.0.1", "dbs_port": str(browser.port),
             "sslmode": "DISABLE", "logmech": "browser", "log": str(mask),
             "browser": "curl -s -L -o /dev/null --max-time 30 PLACEHOLDER",
             "browser_timeout": "30"}
        host.close_connection(host.create_connection(p))
    finally:
        browser.stop()
        provider.stop()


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
    "failure parcel": (scripted(lambda rule, value: rule.reply_error(
        3807, "FAILED" + value)), "[Error 3807] FAILED"),
    "error parcel": (scripted(lambda rule, value: rule.reply_error(
        3706, "ERRONEOUS" + value, failure=False)), "[Error 3706] ERRONEOUS"),
    "warning text": (scripted(messages(lambda v: "Messages", lambda v: "ok",
                                       lambda v: "WARNED" + v)),
                     "[Error 5526] WARNED"),
    "messages column": (scripted(messages(lambda v: "COLUMN" + v,
                                          lambda v: "ok",
                                          lambda v: "warned")),
                        "\nCOLUMN"),
    "messages row": (scripted(messages(lambda v: "Messages",
                                       lambda v: "ROW" + v,
                                       lambda v: "warned")),
                     "\nROW"),
    "certificate": (certificate, None),
    "identity provider": (identity_provider,
                          "the identity provider answered error \"DENIED"),
}

# How a place shows the value before it is escaped, where that is not the
# value itself: the provider's redirect carries its error percent-encoded,
# and the driver shows it as the redirect carried it.
SHOWN = {
    "identity provider": lambda v: urllib.parse.quote(v, safe=""),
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
    shown = SHOWN.get(place, lambda v: v)(value)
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
        assert quoted_after + escaped(shown) in error, error

    check_text(log, value, "log")
    # The log carries the value, escaped, at these masks.
    assert escaped(shown) in log or escaped(shown, True) in log, place
    records = [line for line in log.splitlines() if RECORD.match(line)]
    assert records, "no record at mask %d" % mask
