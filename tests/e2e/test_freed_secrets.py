"""No block of the library goes back to the allocator still holding a
secret of the logon. A host process logs on once with each mechanism
under the freed-block watch (freed_watch.cpp, preloaded): every block the
library allocated is written out as it is freed, with the stack that
allocated it, and so are the library's blocks still live once the session
is closed and the stack of every thread the library started; the test
then looks for any twelve characters in a row of the secrets in them. The
secrets are made for each run, as long as real ones, so that every
growing buffer on their way moves. What libcurl keeps in its own buffers
is not the library's (the watch names it in one place).

    QX2 and LDAP     the password
    JWT              the token
    BROWSER          the authorization code, the PKCE verifier, the token
    QX2, encrypted   the password decrypted from its files

and once more for QX2 and JWT with a Bulkfill and a Bulkdrain over two
sessions each: every job session logs on with the application session's
parameters, secret included, handed on.

A connection text that fails once the password was read leaves no copy of
it either, through every entry that reads one, whether it was written as a
string, a number, a literal or garbage, and nor does the combined text
that the host frees.
"""

import json
import os
import re
import secrets
import struct
import subprocess
import sys

import pytest

from corvanta_gateway import real_peers
from corvanta_gateway.jwt import JwtMechanism
from corvanta_gateway.ldap import LdapMechanism
from corvanta_gateway.qx2 import QX2Mechanism
from harness_runner import find_harness
from host_fixture import find_library

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "idp"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "unit", "data"))

from oidc_provider import OidcProvider  # noqa: E402
import encrypted_password_files  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WATCH = "libcvt_freed_watch.so"
CURL = "curl -s -L -o /dev/null --max-time 30 PLACEHOLDER"
KINDS = {1: "freed", 2: "live at the end", 3: "thread stack"}


def marker(what, length=40):
    """A secret of this run, as long as a real one: letters and digits
    only, so that no escaping on its way changes it."""
    return (what + secrets.token_hex(length))[:length]


@pytest.fixture
def watched(tmp_path):
    """run(params, requests=()) -> the watch's findings for the secrets
    named later: logs on once in a host process under the watch and runs
    the requests ([sql] or [sql, rows]) on that session.
    run(calls=[...]) makes those calls instead (freed_watch_host.py); the
    findings' replies are what each returned."""
    watch = find_harness(WATCH, "CVT_FREED_WATCH")
    library = find_library()
    if watch is None or library is None:
        real_peers.unavailable("%s or libcorvantasql.so is not built" % WATCH)

    def run(params=None, requests=(), calls=None):
        out = tmp_path / "watch.out"
        env = dict(os.environ, LD_PRELOAD=watch, CVT_FREED_WATCH_OUT=str(out))
        given = ({"calls": calls} if calls is not None else
                 {"params": params, "requests": list(requests)})
        proc = subprocess.run(
            [sys.executable, os.path.join(HERE, "freed_watch_host.py"),
             library],
            input=json.dumps(given),
            capture_output=True, text=True,
            env=env, timeout=300)
        assert proc.returncode == 0, (proc.stdout, proc.stderr)
        lines = proc.stdout.strip().splitlines()
        assert lines[-1:] == ["ok"], (proc.stdout, proc.stderr)
        findings = Findings(out.read_bytes())
        if calls is not None:
            findings.replies = json.loads(lines[0])
        return findings
    return run


# A copy of this many characters of a secret counts: a buffer that held a
# secret and was partly written over holds the rest of it still.
WINDOW = 12
RUN = re.compile(rb"[A-Za-z0-9_~.-]{%d,}" % WINDOW)
RUN16 = re.compile(rb"(?:[A-Za-z0-9_~.-]\x00){%d,}" % WINDOW)


class Findings:
    """The watch's records (kind, bytes, frames), and the code of the
    loaded objects to name the frames."""

    def __init__(self, data):
        self.records = []
        self.modules = {}
        at = 0
        while at < len(data):
            if data.startswith(b"CVTM ", at):
                end = data.index(b"\n", at)
                _, lo, hi, bias, path = data[at:end].decode().split(" ", 4)
                self.modules[int(lo, 16)] = (int(hi, 16), int(bias, 16),
                                             path)
                at = end + 1
                continue
            assert data.startswith(b"CVTW", at), "a broken record at %d" % at
            kind, size, nframes = struct.unpack_from("<IQI", data, at + 4)
            at += 20
            frames = struct.unpack_from("<%dQ" % nframes, data, at)
            at += 8 * nframes
            self.records.append((kind, data[at:at + size], frames))
            at += size
        assert any(p.endswith("/libcorvantasql.so")
                   for _, _, p in self.modules.values()), \
            "the watch never saw the library loaded"

    def hits(self, named):
        """The records that hold WINDOW characters in a row of one of the
        named secrets (in UTF-8, or UTF-16 as a mechanism may carry them),
        with the names of what they hold."""
        windows = {}
        for name, value in named.items():
            for i in range(max(1, len(value) - WINDOW + 1)):
                windows.setdefault(value[i:i + WINDOW].encode(), set()).add(
                    name)
        found = []
        for kind, body, frames in self.records:
            held = set()
            runs = [m.group() for m in RUN.finditer(body)] + \
                [m.group()[::2] for m in RUN16.finditer(body)]
            for run in runs:
                for i in range(len(run) - WINDOW + 1):
                    held |= windows.get(run[i:i + WINDOW], set())
            if held:
                found.append((kind, len(body), sorted(held), frames))
        return found

    def describe(self, hits):
        """The hits in words, each with the stack that allocated it."""
        names = self.names({ip for hit in hits for ip in hit[3]})
        return "\n".join(
            "%s block of %d bytes holding %s, from:\n    %s" % (
                KINDS[kind], size, "+".join(held),
                "\n    ".join(names[ip] for ip in frames))
            for kind, size, held, frames in hits)

    def names(self, ips):
        """Each address as "function at file:line (object)", asking
        addr2line once per object."""
        names, per_module = {}, {}
        for ip in ips:
            found = [(lo, m) for lo, m in self.modules.items()
                     if lo <= ip < m[0]]
            if not found:
                names[ip] = "%x" % ip
                continue
            _, (hi, bias, path) = found[0]
            per_module.setdefault((path, bias), []).append(ip)
        for (path, bias), module_ips in per_module.items():
            proc = subprocess.run(
                ["addr2line", "-C", "-f", "-e", path] +
                ["%x" % (ip - bias - 1) for ip in module_ips],
                capture_output=True, text=True)
            out = proc.stdout.splitlines()
            for i, ip in enumerate(module_ips):
                fn, place = (out[2 * i:2 * i + 2] + ["?", "?"])[:2]
                names[ip] = "%s at %s (%s)" % (
                    short(fn) if fn != "??" else "?",
                    os.path.basename(place), os.path.basename(path))
        return names


def short(name):
    """A function's name without its template arguments and parameters."""
    while True:
        shorter = re.sub(r"<[^<>]*>|\([^()]*\)", "", name)
        if shorter == name:
            return name
        name = shorter


def assert_nothing_left(findings, named, mechanism):
    hits = findings.hits(named)
    counts = {k: sum(1 for h in hits if h[0] == k) for k in KINDS}
    print("%s: %d freed, %d live at the end, %d thread stacks hold a "
          "secret" % (mechanism, counts[1], counts[2], counts[3]))
    assert not hits, "%s: %d blocks of the library hold a secret:\n%s" % (
        mechanism, len(hits), findings.describe(hits))


def gateway_params(gw, logmech, **extra):
    return {"host": "127.0.0.1", "dbs_port": str(gw.port),
            "sslmode": "DISABLE", "logmech": logmech, **extra}


@pytest.mark.parametrize("logmech", ["QX2", "LDAP"])
def test_password_logon(watched, make_gateway, logmech):
    password = marker("Pw")
    mech = (QX2Mechanism(users={"watched": password}) if logmech == "QX2"
            else LdapMechanism(users={"watched": password}))
    gw = make_gateway(mechanism=mech, lenient=False)
    findings = watched(gateway_params(gw, logmech, user="watched",
                                      password=password))
    assert_nothing_left(findings, {"password": password}, logmech)


def test_token_logon(watched, make_gateway):
    token = marker("Tok", 900)
    gw = make_gateway(mechanism=JwtMechanism(token), lenient=False)
    findings = watched(gateway_params(gw, "JWT", logdata="token=" + token))
    assert_nothing_left(findings, {"token": token}, "JWT")


def test_browser_logon(watched, make_gateway):
    token = marker("Tok", 900)
    provider = OidcProvider(token=token, client_id="watched",
                            code_prefix=marker("Code", 60)).start()
    try:
        gw = make_gateway(mechanism=JwtMechanism(token), lenient=False)
        gw.features.identity_provider = ("watched", provider.url)
        findings = watched(gateway_params(gw, "BROWSER", browser=CURL,
                                          browser_timeout="60"))
        (form, status), = provider.token_requests
    finally:
        provider.stop()
    assert status == 200 and provider.issued == [token]
    # The state is not among them: it travels in the authorization URL,
    # which the browser gets on its command line and the TIMING line shows.
    assert_nothing_left(findings, {"code": form["code"],
                                   "verifier": form["code_verifier"],
                                   "token": token}, "BROWSER")


def test_encrypted_password_logon(watched, make_gateway, tmp_path):
    password = marker("Pw")
    key, value = encrypted_password_files.write_pair(str(tmp_path), "pw",
                                                     password)
    gw = make_gateway(mechanism=QX2Mechanism(users={"watched": password}),
                      lenient=False)
    findings = watched(gateway_params(
        gw, "QX2", user="watched",
        password="ENCRYPTED_PASSWORD(file:%s,file:%s)" % (key, value)))
    assert_nothing_left(findings, {"password": password},
                        "QX2, encrypted password")


# A load and an export, each over two job sessions of their own besides
# the control session.
BULK_REQUESTS = [
    ["CREATE TABLE t (k INTEGER, v VARCHAR(20))"],
    ["{fn corvanta_require_bulkfill}{fn corvanta_sessions(2)}"
     "INSERT INTO t VALUES (?, ?)", [[k, "row %d" % k] for k in range(1, 41)]],
    ["{fn corvanta_require_bulkdrain}{fn corvanta_sessions(2)}"
     "SELECT k, v FROM t ORDER BY k"],
]


@pytest.mark.parametrize("logmech", ["QX2", "JWT"])
def test_bulk_job_sessions(watched, make_gateway, logmech):
    if logmech == "QX2":
        secret = marker("Pw")
        gw = make_gateway(mechanism=QX2Mechanism(users={"watched": secret}),
                          lenient=False)
        params = gateway_params(gw, "QX2", user="watched", password=secret)
    else:
        secret = marker("Tok", 900)
        gw = make_gateway(mechanism=JwtMechanism(secret), lenient=False)
        params = gateway_params(gw, "JWT", logdata="token=" + secret)
    findings = watched(params, BULK_REQUESTS)
    # Both jobs ran over their own sessions, each logged on.
    partitions = [(c.partition or "").strip().lower() for c in gw.connections]
    assert partitions.count("bulkfill") == 2, partitions
    assert partitions.count("export") == 2, partitions
    assert gw.bulk.finished[-1].loaded == 40
    assert gw.drain.finished[-1].rows_sent == 40
    assert all(c.mech_complete for c in gw.connections), gw.connections
    assert_nothing_left(findings, {"password" if logmech == "QX2" else
                                   "token": secret}, logmech + " with jobs")


# Texts that fail once a secret was read, each with the column the walk
# stops at, which secret it holds ("password": letters and digits, written
# as a string, a literal or garbage; "number": digits, written as a number)
# and, for a value the parameters refuse as soon as it is read, its form.
# A secret as a string runs from column 25 to column 64, as anything else
# from column 24 to column 63.
def malformed(password, number):
    at = b'{"user":"u","password":"' + password.encode()
    value = b'{"user":"u","password":'
    digits = number.encode()
    return [
        ("trailing comma", at + b'",}', 67, "password", None),
        ("unterminated", at, 65, "password", None),
        ("invalid UTF-8 in the password", at + b'\xff"}', 65, "password",
         None),
        ("invalid UTF-8 after the password", at + b'","host":"\xc3"}', 75,
         "password", None),
        ("bad escape", at + b'\\q"}', 66, "password", None),
        ("a junk member after the password", at + b'",junk}', 67,
         "password", None),
        ("text after the object", at + b'"} x', 68, "password", None),
        ("a number ending in e", value + digits + b"e}", 65, "number", None),
        ("a number ending in a point", value + digits + b".}", 65, "number",
         None),
        ("a number ending in e+", value + digits + b"e+}", 66, "number",
         None),
        ("logon data as a number ending in e",
         b'{"host":"h","logdata":' + digits + b"e}", 64, "number", None),
        ("a number and junk", value + digits + b"x}", 64, "number",
         "a number"),
        ("a number and a trailing comma", value + digits + b",}", 65,
         "number", "a number"),
        ("a literal the password breaks", value + b"t" + password.encode() +
         b"}", 25, "password", None),
        ("the password as garbage", value + password.encode() + b"}", 24,
         "password", None),
    ]


ENTRIES = ["parse", "jsparse", "rparse", "combine first", "combine second",
           "create"]


def as_call(entry, text):
    other = b'{"account":"a"}'
    if entry == "combine first":
        return ["combine", text.hex(), other.hex()]
    if entry == "combine second":
        return ["combine", other.hex(), text.hex()]
    return [entry, text.hex(), None]


@pytest.mark.parametrize("entry", ENTRIES)
def test_malformed_texts(watched, entry):
    secret = {"password": marker("Pw"),
              "number": str(10 ** 39 + secrets.randbelow(9 * 10 ** 39))}
    cases = malformed(secret["password"], secret["number"])
    findings = watched(calls=[as_call(entry, text)
                              for _, text, _, _, _ in cases])
    for (name, _, column, which, form), reply in zip(cases,
                                                     findings.replies):
        assert reply is not None, name
        if form and entry.endswith("parse"):
            expected = 'json: key "%s" takes a JSON string, not %s' % (
                "password", form)
        else:
            expected = "json: parse error at line 1, column %d: " % column
        assert expected in reply, (name, reply)
        assert secret[which][:WINDOW] not in reply, (name, reply)
    assert_nothing_left(findings, secret,
                        "malformed texts through " + entry)


def test_the_combined_text_freed_by_the_host(watched):
    password = marker("Pw")
    text = ('{"user":"u","password":"%s"}' % password).encode()
    findings = watched(calls=[as_call("combine first", text)])
    assert findings.replies == [
        '{"account":"a","password":"%s","user":"u"}' % password]
    assert_nothing_left(findings, {"password": password},
                        "the combined text")
