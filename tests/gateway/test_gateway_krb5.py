"""The gateway's Kerberos acceptor. The client side here is the test's own:
python3-gssapi makes the Kerberos tokens against a throwaway MIT KDC, and
the 16-byte headers around them are written out as hex in the tests."""

import os
import struct

import pytest

from corvanta_gateway import krb5
from corvanta_gateway.errors import GatewayError

from corvanta_gateway import real_peers  # noqa: E402
gssapi = real_peers.import_module("gssapi", "python3-gssapi")
F = gssapi.RequirementFlag


def H(text):
    return bytes.fromhex(text.replace(" ", ""))


SERVICE = "CORVANTA/gw.krb.invalid"
USER, PASSWORD = "alice", "Kerb-Secret@1"
# 06 09 + 1.2.840.113554.1.2.2, no QOP OID, trailer of 17 bytes, version 1
TRAILER = H("06 09 2a 86 48 86 f7 12 01 02 02 00 00 00 00 11 01")
MUTUAL = F.mutual_authentication | F.confidentiality | F.integrity | \
    F.replay_detection | F.out_of_sequence_detection


@pytest.fixture(scope="module")
def realm(kdc):
    kdc.add_user(USER, PASSWORD)
    kdc.add_user("mallory", "Other-Secret@2")
    keytab = kdc.add_service(SERVICE)
    ccache = kdc.kinit(USER, PASSWORD)
    other = kdc.kinit("mallory", "Other-Secret@2")
    saved = os.environ.get("KRB5CCNAME")
    os.environ["KRB5CCNAME"] = ccache
    yield {"kdc": kdc, "keytab": keytab, "ccache": ccache, "other": other}
    if saved is None:
        os.environ.pop("KRB5CCNAME", None)
    else:
        os.environ["KRB5CCNAME"] = saved


class Conn:
    conn_id = 1
    mech_state = None


def hdr(msg_type, seq, role, length, flag, caps=0):
    """A header written field by field (the test's own, not the
    gateway's)."""
    return bytes([2, msg_type, seq, role]) + length.to_bytes(4, "big") + \
        bytes([flag]) + caps.to_bytes(4, "big") + bytes(3)


class Client:
    """The initiator: python3-gssapi for the Kerberos tokens, the framing
    written here. `pad` is 8 for a gateway of host type 1."""

    def __init__(self, service=SERVICE, flags=MUTUAL, ccache=None):
        creds = None
        if ccache:
            creds = gssapi.Credentials(usage="initiate",
                                       store={"ccache": ccache})
        self.ctx = gssapi.SecurityContext(
            name=gssapi.Name(service, gssapi.NameType.kerberos_principal),
            usage="initiate", flags=flags, creds=creds)
        self.pad = 0

    def first(self):
        t = self.ctx.step()
        return hdr(1, 1, 0, len(t), 1, 2) + t

    def reply(self, token):
        """Reads the gateway's reply: its header must be {2, 2, 1, 1, n,
        flag, caps}; returns (flag, caps)."""
        assert token[:4] == H("02 02 01 01")
        n = struct.unpack(">I", token[4:8])[0]
        assert n == len(token) - 16 and token[13:16] == bytes(3)
        flag, caps = token[8], struct.unpack(">I", token[9:13])[0]
        self.pad = 8 if not flag & 1 else 0
        self.ctx.step(token[16:])
        assert self.ctx.complete
        return flag, caps

    def wrap(self, message, conf=True):
        w = self.ctx.wrap(message, conf).message + bytes(self.pad)
        return hdr(3, 255, 0, len(w), 1) + w

    def logon_data(self, text, conf=True):
        inner = self.wrap(text.encode("utf-8"), conf)
        return hdr(1, 5, 0, len(inner), 1) + inner

    def unwrap(self, token, flag=1):
        assert token[:4] == H("02 03 ff 01")
        assert token[8:16] == bytes([flag]) + bytes(7)
        n = struct.unpack(">I", token[4:8])[0]
        assert n == len(token) - 16
        body = token[16:]
        if self.pad:
            assert body[-8:] == bytes(8)
            body = body[:-8]
        r = self.ctx.unwrap(body)
        return r.message, r.encrypted


def mech(realm, **kw):
    kw.setdefault("service", SERVICE)
    return krb5.Krb5Mechanism(realm["keytab"], **kw)


def logon(m, client=None, text="", conn=None):
    conn = conn or Conn()
    client = client or Client()
    out, done = m.first_token(conn, client.first() + TRAILER)
    flag, caps = client.reply(out)
    if caps == 2:
        assert not done
        out, done = m.next_token(conn, 2, client.logon_data(text))
        assert out == b""
    assert done
    return conn, client, flag, caps


# ------------------------------------------------------------ byte layouts


def test_header_golden_vector():
    # A context header for a 300-byte system token: 316 bytes in all.
    want = H("02 01 01 00 00 00 01 2c 01 00 00 00 02 00 00 00")
    assert krb5.build_header(1, 1, 0, 300, 1, 2) == want
    token = want + bytes(300)
    h, body = krb5.check_header(token, 1, 1, 0, caps=2)
    assert (h["length"], h["caps"], len(body)) == (300, 2, 300)
    # the gateway's wrap header, host type 2 and type 1
    assert krb5.build_header(3, 255, 1, 0x10203, 1) == \
        H("02 03 ff 01 00 01 02 03 01 00 00 00 00 00 00 00")
    assert krb5.build_header(2, 1, 1, 5, 0, 0) == \
        H("02 02 01 01 00 00 00 05 00 00 00 00 00 00 00 00")


@pytest.mark.parametrize("user,profile,text", [
    ("db user", "p1", 'user="db user" profile=p1 '),
    ("o'neil", None, 'user="o\'neil" '),
    ('say"hi', None, "user='say\"hi' "),
    (None, "rw prof", 'profile="rw prof" '),
    ("both'\" x", None, 'user="both\'" x" '),
    ("dbc", "", "user=dbc profile= "),
    (None, None, ""),
])
def test_extra_logon_data_text(user, profile, text):
    assert krb5.encode_extra_logon_data(user, profile) == text
    items = {k: v for k, v in (("user", user), ("profile", profile))
             if v is not None}
    assert krb5.parse_extra_logon_data(text) == items


@pytest.mark.parametrize("text", [
    "user=dbc",                     # no closing blank
    "profile=p user=dbc ",          # out of order
    "user=dbc  ",                   # two blanks
    "password=x ",                  # an item that never travels
    'user="db user ',               # unterminated
    "user=a'b ",                    # a quote in a bare value
    "user=dbc\0",
])
def test_extra_logon_data_refused(text):
    with pytest.raises(krb5.Krb5Error):
        krb5.parse_extra_logon_data(text)


# ------------------------------------------------------- context exchange


def test_logon_with_logon_data_and_protected_messages(realm):
    m = mech(realm)
    conn, c, flag, caps = logon(m, text='user="db user" profile=p1 ')
    assert (flag, caps) == (1, 2)
    ctx = conn.mech_state
    assert ctx.initiator == "alice@CVT.TEST"
    assert ctx.target == SERVICE + "@CVT.TEST"
    assert ctx.logon_items == {"user": "db user", "profile": "p1"}
    assert ctx.logon_data == 'user="db user" profile=p1 '
    m.check_connect(conn, b"")
    assert m.unwrap(conn, c.wrap(b"request one")) == b"request one"
    assert m.unwrap(conn, c.wrap(b"request two", False)) == b"request two"
    assert (ctx.unwrapped, ctx.unwrapped_confidential) == (2, 1)
    out = m.wrap(conn, b"reply", True)
    assert c.unwrap(out) == (b"reply", True)
    assert m.contexts == [ctx]


def test_empty_logon_data(realm):
    conn, _, _, _ = logon(mech(realm), text="")
    assert conn.mech_state.logon_items == {}
    assert conn.mech_state.logon_data == ""


def test_logon_data_as_a_bare_system_wrap_token(realm):
    # Taken only when the gateway is told to; the strict form above is the
    # default.
    c = Client()
    m = mech(realm, framed_logon_data=False)
    conn = Conn()
    c.reply(m.first_token(conn, c.first() + TRAILER)[0])
    inner = c.ctx.wrap(b"user=dbc ", True).message
    bare = hdr(1, 5, 0, len(inner), 1) + inner
    assert m.next_token(conn, 2, bare) == (b"", True)
    assert conn.mech_state.logon_items == {"user": "dbc"}
    c2 = Client()
    conn = Conn()
    c2.reply(mech(realm).first_token(conn, c2.first() + TRAILER)[0])
    inner = c2.ctx.wrap(b"user=dbc ", True).message
    with pytest.raises(GatewayError):
        conn.mech_state.mech.next_token(
            conn, 2, hdr(1, 5, 0, len(inner), 1) + inner)


def test_gateway_of_host_type_1_pads_wrap_tokens(realm):
    m = mech(realm, host_type=1)
    conn, c, flag, caps = logon(m, text="user=dbc ")
    assert (flag, caps, c.pad) == (0, 2, 8)
    assert m.unwrap(conn, c.wrap(b"padded")) == b"padded"
    out = m.wrap(conn, b"reply", True)
    assert out[8] == 0 and out[-8:] == bytes(8)
    assert c.unwrap(out, flag=0) == (b"reply", True)
    c.pad = 0          # the padding missing
    with pytest.raises(GatewayError) as e:
        m.unwrap(conn, c.wrap(b"unpadded"))
    assert e.value.code == 8017


def test_gateway_not_asking_for_logon_data(realm):
    m = mech(realm, want_logon_data=False)
    conn, c, flag, caps = logon(m)
    assert (flag, caps) == (1, 0)
    m.check_connect(conn, b"")
    with pytest.raises(GatewayError):
        m.next_token(conn, 2, c.logon_data("user=dbc "))


def test_any_principal_of_the_keytab(realm):
    conn, _, _, _ = logon(mech(realm, service=None), text="")
    assert conn.mech_state.target == SERVICE + "@CVT.TEST"


def test_principal_not_allowed(realm):
    m = mech(realm, principals={"mallory@CVT.TEST"})
    with pytest.raises(GatewayError) as e:
        logon(m)
    assert e.value.code == 8017 and "alice@CVT.TEST" in e.value.text
    conn, _, _, _ = logon(m, client=Client(ccache=realm["other"]))
    assert conn.mech_state.initiator == "mallory@CVT.TEST"


def _first_variant(kind, c):
    t = c.ctx.step()
    good = hdr(1, 1, 0, len(t), 1, 2)
    if kind == "version 1":
        return b"\x01" + good[1:] + t + TRAILER
    if kind == "message type 2":
        return good[:1] + b"\x02" + good[2:] + t + TRAILER
    if kind == "sequence 2":
        return good[:2] + b"\x02" + good[3:] + t + TRAILER
    if kind == "acceptor role":
        return good[:3] + b"\x01" + good[4:] + t + TRAILER
    if kind == "length + 1":
        return hdr(1, 1, 0, len(t) + 1, 1, 2) + t + TRAILER
    if kind == "capability 0":
        return hdr(1, 1, 0, len(t), 1, 0) + t + TRAILER
    if kind == "flag 0":
        return hdr(1, 1, 0, len(t), 0, 2) + t + TRAILER
    if kind == "reserved":
        return good[:15] + b"\x01" + t + TRAILER
    if kind == "no trailer":
        return good + t
    if kind == "other mechanism":
        return good + t + H("06 09 2a 86 48 86 f7 12 01 02 03 "
                            "00 00 00 00 11 01")
    if kind == "short":
        return good[:10] + TRAILER
    if kind == "no system token":
        return hdr(1, 1, 0, 0, 1, 2) + TRAILER
    if kind == "not kerberos":
        return hdr(1, 1, 0, 5, 1, 2) + b"hello" + TRAILER
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", [
    "version 1", "message type 2", "sequence 2", "acceptor role",
    "length + 1", "capability 0", "flag 0", "reserved", "no trailer",
    "other mechanism", "short", "no system token", "not kerberos"])
def test_refused_first_tokens(realm, kind):
    m = mech(realm)
    conn = Conn()
    with pytest.raises(GatewayError) as e:
        m.first_token(conn, _first_variant(kind, Client()))
    assert e.value.code == 8017
    assert conn.mech_state is None


def test_client_without_mutual_authentication_is_refused(realm):
    c = Client(flags=F.confidentiality | F.integrity)
    with pytest.raises(GatewayError) as e:
        mech(realm).first_token(Conn(), c.first() + TRAILER)
    assert "mutual" in e.value.text


def _logdata_variant(kind, c):
    inner = c.wrap(b"user=dbc ")
    if kind == "not confidential":
        return c.logon_data("user=dbc ", conf=False)
    if kind == "sequence 1":
        return hdr(1, 1, 0, len(inner), 1) + inner
    if kind == "capability 2":
        return hdr(1, 5, 0, len(inner), 1, 2) + inner
    if kind == "outer length":
        return hdr(1, 5, 0, len(inner) - 1, 1) + inner
    if kind == "inner length":
        w = inner[16:]
        return hdr(1, 5, 0, len(inner), 1) + hdr(3, 255, 0, len(w) + 1, 1) \
            + w
    if kind == "inner type 4":
        return hdr(1, 5, 0, len(inner), 1) + inner[:1] + b"\x04" + inner[2:]
    if kind == "bare system token":
        w = inner[16:]
        return hdr(1, 5, 0, len(w), 1) + w
    if kind == "tampered":
        t = bytearray(hdr(1, 5, 0, len(inner), 1) + inner)
        t[-3] ^= 1
        return bytes(t)
    if kind == "bad text":
        return c.logon_data("password=secret ")
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", [
    "not confidential", "sequence 1", "capability 2", "outer length",
    "inner length", "inner type 4", "bare system token", "tampered",
    "bad text"])
def test_refused_logon_data(realm, kind):
    m = mech(realm)
    conn, c = Conn(), Client()
    out, done = m.first_token(conn, c.first() + TRAILER)
    c.reply(out)
    with pytest.raises(GatewayError) as e:
        m.next_token(conn, 2, _logdata_variant(kind, c))
    assert e.value.code == 8017
    with pytest.raises(GatewayError):
        m.check_connect(conn, b"")


def test_protected_message_refusals(realm):
    m = mech(realm)
    conn, c, _, _ = logon(m, text="")
    one = c.wrap(b"one")
    assert m.unwrap(conn, one) == b"one"
    bad = [
        one,                                    # replayed
        b"\x01" + c.wrap(b"x")[1:],             # version 1
        c.wrap(b"y")[:-1],                      # length short of the header
        H("02 03 ff 00 00 00"),                 # shorter than the header
    ]
    for token in bad:
        with pytest.raises(GatewayError):
            m.unwrap(conn, token)


def test_protected_message_before_logon(realm):
    m = mech(realm)
    conn, c = Conn(), Client()
    out, _ = m.first_token(conn, c.first() + TRAILER)
    c.reply(out)
    with pytest.raises(GatewayError):
        m.unwrap(conn, c.wrap(b"early"))
    with pytest.raises(GatewayError):
        m.wrap(conn, b"early", True)


# ---------------------------------------------------------- over a socket


def test_session_logon_over_the_socket(realm, make_gateway):
    from rawclient import RawClient, header, body_length, split
    from test_gateway_logon import assign_message, sso_message, CONNECT
    from test_gateway_qx2 import _protect, CONNECT_REST
    from test_gateway_sql import start

    m = mech(realm)
    gw = make_gateway(lenient=False, mechanism=m)
    c = Client()
    with RawClient(gw.address()) as rc:
        r = rc.exchange(assign_message(c.first() + TRAILER))
        assert r.flavors == [101, 134]
        sso = r.parcels[1][1]
        flag, caps = c.reply(sso[6:6 + struct.unpack(">H", sso[4:6])[0]])
        assert (flag, caps) == (1, 2)
        r = rc.exchange(sso_message(2, c.logon_data("user=dbc "), r.session))
        assert r.parcels[0][1] == H("00000000 0000")     # empty token
        body = H("0024 0004") + CONNECT_REST
        clear = header(CONNECT, len(body), session=1000) + body
        rc.send(_protect(clear, c.wrap))
        head = rc.recv_exact(52)
        rest = rc.recv_exact(body_length(head))
        assert head[1] == 0x82
        msg, conf = c.unwrap(bytes(head[24:]) + rest)
        assert conf and msg[28:30] == H("0008")   # success parcel
        assert gw.connections[0].logged_on
        req = start("SELECT 6 * 7", 1)
        req = header(req[2], body_length(req), request=1, session=1000) + \
            req[52:]
        rc.send(_protect(req, c.wrap))
        head = rc.recv_exact(52)
        rest = rc.recv_exact(body_length(head))
        assert head[1] == 0x82
        msg, _ = c.unwrap(bytes(head[24:]) + rest)
        flavors = [f for f, _ in split(msg[28:])]
        assert 8 in flavors and 10 in flavors   # success and a record
    ctx = m.contexts[0]
    assert ctx.logon_items == {"user": "dbc"}
    assert ctx.unwrapped == 2 and ctx.wrapped == 2


def test_command_line_options(realm, tmp_path):
    from corvanta_gateway.cli import parse_args, build_mechanism
    from corvanta_gateway.logon import MechanismSet
    from corvanta_gateway.qxnego import QxnegoMechanism

    m = build_mechanism(parse_args(["--krb5-keytab", realm["keytab"],
                                    "--krb5-service", SERVICE]))
    assert isinstance(m, krb5.Krb5Mechanism)
    assert (m.service, m.want_logon_data) == (SERVICE, True)
    m = build_mechanism(parse_args(["--krb5-keytab", realm["keytab"],
                                    "--krb5-no-logon-data"]))
    assert m.service is None and not m.want_logon_data
    u = tmp_path / "users"
    u.write_text("dbc:pw\n")
    m = build_mechanism(parse_args(["--krb5-keytab", realm["keytab"],
                                    "--qx2-users", str(u),
                                    "--qxnego", "krb5,qx2"]))
    assert isinstance(m, MechanismSet)
    nego = m.mechanisms[-1]
    assert isinstance(nego, QxnegoMechanism)
    assert [c.name for c in nego.candidates] == ["KRB5", "QX2"]
    with pytest.raises(ValueError):
        build_mechanism(parse_args(["--krb5-keytab",
                                    str(tmp_path / "missing")]))


def test_qxnego_candidate_steps_without_trailer(realm):
    from corvanta_gateway.qxnego import Krb5Candidate
    cand = Krb5Candidate(mech(realm))
    ctx = cand.new_context()
    c = Client()
    out, done = cand.step(ctx, c.first())
    assert not done
    c.reply(out)
    out, done = cand.step(ctx, c.logon_data("profile=p "))
    assert done and out == b"" and ctx.logon_items == {"profile": "p"}
