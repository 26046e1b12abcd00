"""The gateway's JWT acceptor. The client's DER tokens are written out here
octet by octet and its wrap tokens made with AES-GCM directly; the gateway's
ServerInfoToken is compared with bytes worked out by hand."""

import struct

import pytest

from corvanta_gateway import jwt, qvel, qx2
from corvanta_gateway.errors import GatewayError
from corvanta_gateway.jwt import JwtError
from corvanta_gateway.logon import MechanismSet
from test_gateway_ldap import SUITES, gcm96_unwrap, gcm96_wrap, H

TOKEN = b"eyJhbGciOiJub25lIn0.eyJzdWIiOiJkYmMifQ."
JWT_OID = H("2b 06 01 04 01 81 fd 59 02 04")         # 1.3.6.1.4.1.32473.2.4
TRAILER = H("06 0a") + JWT_OID + H("00 00 00 00 12 01")

# ClientInfoToken: header (version 1, type 1, client, capabilities 0x15 as
# 15 00 00 00, request flags 0x30) and the 73-octet cipher-suites parcel.
HEADER_30 = H("E0 12 C0 01 01 C1 01 01 C2 01 00 C3 04 15 00 00 00 C4 01 30")
CLIENT_INFO = H("E0 5F") + HEADER_30 + H("C1 49") + SUITES


def gcm96(bits):
    return qvel.AlgQOP(qvel.AES, qvel.SHA256, bits, qvel.GCM96, 4)


def mech(**kw):
    return jwt.JwtMechanism(TOKEN, **kw)


class Client:
    """The client's side of the key agreement, from a ServerInfoToken laid
    out as the gateway sends it (2048-bit group)."""

    def __init__(self, t):
        # E1 82 len | header 20 | E1 82 03 13 C0 01 00 E1 82 03 0C
        #   C0 82 01 00 P | C1 82 01 00 G | C2 82 01 00 pub | C2 len parcel
        assert t[:2] == H("E1 82")
        assert struct.unpack(">H", t[2:4])[0] == len(t) - 4
        self.header = t[4:24]
        assert t[24:35] == H("E1 82 03 13 C0 01 00 E1 82 03 0C")
        assert t[35:39] == H("C0 82 01 00")
        self.P = t[39:295]
        assert t[295:299] == H("C1 82 01 00")
        self.G = t[299:555]
        assert t[555:559] == H("C2 82 01 00")
        server_pub = t[559:815]
        assert t[815] == 0xC2
        n, o = t[816], 817
        if n & 0x80:
            n, o = int.from_bytes(t[817:817 + (n & 0x7F)], "big"), \
                817 + (n & 0x7F)
        self.parcel = t[o:o + n]
        assert o + n == len(t)
        p = int.from_bytes(self.P, "big")
        x = 0x2468ace << 300 | 0x97531
        self.pub = pow(int.from_bytes(self.G, "big"), x, p).to_bytes(256,
                                                                     "big")
        s = pow(int.from_bytes(server_pub, "big"), x, p)
        raw = s.to_bytes((s.bit_length() + 7) // 8, "big")
        self.secret = raw + bytes(256 - len(raw))


def der_len(n):
    return bytes([n]) if n < 128 else H("82") + struct.pack(">H", n)


def encrypted_jwt(c, token=TOKEN, seq=1, kx_type=0, pub=None, extra=b""):
    payload = H("C0") + der_len(len(token)) + token
    if extra:
        payload += H("C1") + der_len(len(extra)) + extra
    payload = H("E0") + der_len(len(payload)) + payload
    wrapped = gcm96_wrap(c.secret[:16], payload, seq)
    pub = c.pub if pub is None else pub
    kx = H("C0 01") + bytes([kx_type]) + H("E1") + der_len(len(pub) + 4) + \
        H("C2") + der_len(len(pub)) + pub
    body = H("E0 12 C0 01 03 C1 01 01 C2 01 00 C3 04 01 00 00 00 C4 01 30") \
        + H("E1") + der_len(len(kx)) + kx + H("C2") + \
        der_len(len(wrapped)) + wrapped
    return H("E2") + der_len(len(body)) + body


def test_server_info_token_layout():
    ctx = jwt.JwtAcceptorContext(mech())
    t = ctx.accept_first(CLIENT_INFO)
    c = Client(t)
    # header: version 1, type 2, server, capabilities 0x15, flags echoed
    assert c.header == H("E0 12 C0 01 01 C1 01 02 C2 01 01 "
                         "C3 04 15 00 00 00 C4 01 30")
    assert c.P == qx2.key_from_text(qx2.DH_P2048)
    assert c.G == bytes(255) + b"\x05"
    assert len(qx2.decode_qop_parcel(c.parcel)) == 4


@pytest.mark.parametrize("word,contents", [
    (0x15, "15 00 00 00"), (0x01, "01 00 00 00"), (0, "00"),
    (0x80, "80 00 00 00"), (0x15000000, "15"), (0x8000, "00 80 00 00")])
def test_capability_word_is_byte_reversed(word, contents):
    assert jwt.caps_item(3, word) == H("C3") + bytes([len(H(contents))]) + \
        H(contents)


def test_a_header_read_as_one_octet_gives_the_top_byte():
    tok = H("E0 5C E0 0F C0 01 01 C1 01 01 C2 01 00 C3 01 15 C4 01 30 "
            "C1 49") + SUITES
    hdr, _ = jwt.parse_client_info(tok)
    assert hdr["caps"] == 0x15000000 and hdr["flags"] == 0x30


def test_header_items_in_another_order():
    tok = H("E0 5F E0 12 C4 01 30 C3 04 15 00 00 00 C2 01 00 C1 01 01 "
            "C0 01 01 C1 49") + SUITES
    hdr, parcel = jwt.parse_client_info(tok)
    assert (hdr["version"], hdr["msg_type"], hdr["caps"]) == (1, 1, 0x15)
    assert parcel == SUITES


def test_good_logon_and_protected_messages():
    m = mech(default_qops=[gcm96(128)], low_qops=[gcm96(192)],
             medium_qops=[gcm96(256)], high_qops=[gcm96(128)])
    ctx = jwt.JwtAcceptorContext(m)
    c = Client(ctx.accept_first(CLIENT_INFO))
    assert [q.key_size for q in qx2.decode_qop_parcel(c.parcel)] == \
        [128, 192, 256, 128]
    assert ctx.accept_encrypted(encrypted_jwt(c)) == b""
    assert ctx.state == jwt.CTX_COMPLETE
    # the keys are the secret's bytes 0-15, 16-39, 40-71 and 72-87
    tok = gcm96_wrap(c.secret[40:72], b"select 2", 2, qop=2)
    assert ctx.unwrap(tok) == (b"select 2", True, 2, 0)
    out = ctx.wrap(b"reply", True, 1)
    msg, hdr = gcm96_unwrap(c.secret[16:40], out)
    assert msg == b"reply" and hdr[:4] == H("03 07 84 01")
    assert hdr[8:] == struct.pack(">Q", 1)
    msg, hdr = gcm96_unwrap(c.secret[72:88], ctx.wrap(b"r2", True, 3))
    assert hdr[8:] == struct.pack(">Q", 2)
    # a replay is flagged, a gap too; a tampered token is refused
    assert ctx.unwrap(tok)[3] == qvel.DUPLICATE
    assert ctx.unwrap(gcm96_wrap(c.secret[:16], b"x", 9))[3] == qvel.GAP
    bad = bytearray(gcm96_wrap(c.secret[:16], b"select 3", 5))
    bad[5] ^= 0x40
    with pytest.raises(JwtError):
        ctx.unwrap(bytes(bad))
    with pytest.raises(JwtError) as e:
        ctx.wrap(b"x", True, 4)
    assert e.value.minor == 0xe300045b


def test_extra_logon_data_is_accepted():
    ctx = jwt.JwtAcceptorContext(mech())
    c = Client(ctx.accept_first(CLIENT_INFO))
    ctx.accept_encrypted(encrypted_jwt(c, extra=b"abc"))
    assert ctx.extra == b"abc"


def test_wrong_token_is_the_logon_error():
    ctx = jwt.JwtAcceptorContext(mech())
    c = Client(ctx.accept_first(CLIENT_INFO))
    with pytest.raises(GatewayError) as e:
        ctx.accept_encrypted(encrypted_jwt(c, token=TOKEN + b"x"))
    assert e.value.code == 8017 and ctx.state != jwt.CTX_COMPLETE


@pytest.mark.parametrize("kw,minor", [
    ({"seq": 2}, 0xe300045c),                  # the payload is number 1
    ({"kx_type": 1}, 0xe3000467),              # not Diffie-Hellman
    ({"pub": b"\x05" * 255}, 0xe300045c),      # shorter than P
    ({"pub": bytes(256)}, 0xe40000e7),         # outside 2..P-2
])
def test_refused_encrypted_jwt(kw, minor):
    ctx = jwt.JwtAcceptorContext(mech())
    c = Client(ctx.accept_first(CLIENT_INFO))
    with pytest.raises(JwtError) as e:
        ctx.accept_encrypted(encrypted_jwt(c, **kw))
    assert e.value.minor == minor


@pytest.mark.parametrize("tok,minor", [
    (CLIENT_INFO + b"\x00", 0xe300045c),                 # bytes after it
    (CLIENT_INFO[:-1], 0xe3000115),                      # cut short
    (H("E1") + CLIENT_INFO[1:], 0xe10000fb),             # outer tag 1
    (H("E0 4B C1 49") + SUITES, 0xe10000fb),              # no header
    (H("E0 5F C0 12") + HEADER_30[2:] + H("C1 49") + SUITES, 0xe10000f9),
    (H("E0 1C") + HEADER_30 + H("C1 06 E1 04 E2 02 D0 00"), 0xe10000e2),
])
def test_refused_client_info(tok, minor):
    with pytest.raises((JwtError, qx2.QX2Error)) as e:
        jwt.JwtAcceptorContext(mech()).accept_first(tok)
    assert e.value.minor == minor


def test_session_logon_chosen_by_oid(make_gateway, tmp_path):
    from rawclient import RawClient, header, body_length
    from test_gateway_logon import assign_message, sso_message, CONNECT
    from test_gateway_qx2 import _protect, CONNECT_REST
    from test_gateway_sql import failure_fields
    from corvanta_gateway.cli import parse_args, build_mechanism

    f = tmp_path / "jwt"
    f.write_bytes(b"  " + TOKEN + b"\n")
    u = tmp_path / "users"
    u.write_text("dbc:p@ss/w\n", encoding="utf-8")
    m = build_mechanism(parse_args(["--ldap-users", str(u),
                                    "--jwt-token-file", str(f)]))
    assert isinstance(m, MechanismSet)
    assert m.mechanisms[1].token == TOKEN
    gw = make_gateway(lenient=False, mechanism=m)
    with RawClient(gw.address()) as c:
        r = c.exchange(assign_message(CLIENT_INFO + TRAILER))
        assert r.flavors == [101, 134]
        sso = r.parcels[1][1]
        cl = Client(sso[6:6 + struct.unpack(">H", sso[4:6])[0]])
        r = c.exchange(sso_message(2, encrypted_jwt(cl), 1000))
        assert r.parcels[0][1] == H("00000000 0000")     # empty token
        body = H("0024 0004") + CONNECT_REST
        clear = header(CONNECT, len(body), session=1000) + body
        c.send(_protect(clear, lambda d: gcm96_wrap(cl.secret[:16], d, 2)))
        head = c.recv_exact(52)
        rest = c.recv_exact(body_length(head))
        msg, hdr = gcm96_unwrap(cl.secret[:16], bytes(head[24:]) + rest)
        assert msg[28:30] == H("0008") and gw.connections[0].logged_on
    with RawClient(gw.address()) as c:
        r = c.exchange(assign_message(CLIENT_INFO + TRAILER))
        sso = r.parcels[1][1]
        cl = Client(sso[6:6 + struct.unpack(">H", sso[4:6])[0]])
        r = c.exchange(sso_message(2, encrypted_jwt(cl, token=b"forged"),
                                   r.session))
        assert r.flavors == [9]
        assert failure_fields(r.parcels[0][1])[1] == 8017
        assert not gw.connections[1].logged_on
    # a first token naming a mechanism the gateway does not run
    with RawClient(gw.address()) as c:
        other = H("06 0a 2b 06 01 04 01 81 fd 59 02 03 00 00 00 00 12 01")
        r = c.exchange(assign_message(CLIENT_INFO + other))
        assert r.flavors == [9]


def test_mangled_tokens_give_clean_errors():
    import random
    rnd = random.Random(11)
    ok = (JwtError, qx2.QX2Error, qvel.QvelError, GatewayError)
    good = mech()
    ctx = jwt.JwtAcceptorContext(good)
    c = Client(ctx.accept_first(CLIENT_INFO))
    ej = encrypted_jwt(c)

    def mangle(t):
        t = bytearray(t)
        for _ in range(rnd.randint(1, 3)):
            if t and rnd.random() < 0.7:
                t[rnd.randrange(len(t))] ^= 1 << rnd.randrange(8)
            else:
                del t[rnd.randrange(len(t) + 1):]
        return bytes(t)

    for _ in range(300):
        try:
            jwt.JwtAcceptorContext(good).accept_first(mangle(CLIENT_INFO))
        except ok:
            pass
    for _ in range(40):
        ctx = jwt.JwtAcceptorContext(good)
        ctx.accept_first(CLIENT_INFO)
        try:
            ctx.accept_encrypted(mangle(ej))
        except ok:
            pass
