"""The gateway's LDAP acceptor. The client's tokens are written out here by
hand, octet by octet, and its wrap tokens are made with the cipher primitives
directly (AES-GCM for the four-QOP level, AES-OFB with PKCS5 padding and
SHA-1 for the fixed legacy level), not with the gateway's own encoders; the
gateway's replies, the user-property records included, are compared with
bytes worked out by hand."""

import hashlib
import struct

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from corvanta_gateway import ldap, qx2, qvel
from corvanta_gateway.errors import GatewayError
from corvanta_gateway.ldap import DirectoryEntry, LdapError
from corvanta_gateway.logon import MechanismSet

H = bytes.fromhex

# The local cipher-suites parcel (73 octets), as the QX2 tests transcribe it.
SUITES = H(
    "E1 47"
    "E2 2D D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 06"
    "D3 01 07 D3 01 08 D3 01 09 D4 01 04 D5 02 00 80 D5 02 00 C0 D5 02 01 00"
    "E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07"
    "E2 07 D2 01 05 D6 02 08 00")
LDAP_OID = H("2b 06 01 04 01 81 fd 59 01 14")        # 1.3.6.1.4.1.32473.1.20
TRAILER = H("06 0a") + LDAP_OID + H("00 00 00 00 12 01")

# First token with capabilities 0x1d: header (length 64 + 73 = 0x89), init
# message (MethodVersion 17.20.0.5, cbParcelLength 0x49), the parcel.
FIRST = (H("01 01 01 00 00000089 0000001d 00 000000") +
         H("11 14 00 05") + bytes(16) + H("00000049") + bytes(40) + SUITES)


def dint(v):
    """Minimal two's-complement INTEGER contents."""
    n = 1
    while not -(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1)):
        n += 1
    return v.to_bytes(n, "big", signed=True)


def tlv(ident, content):
    n = len(content)
    ln = bytes([n]) if n < 128 else \
        bytes([0x80 | ((n.bit_length() + 7) // 8)]) + \
        n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([ident]) + ln + content


def gcm96_wrap(key, msg, seq, qop=0, server=False):
    """A confidential DER wrap token in GCM96 mode, built from the layout:
    header length = C + 16 (no MAC before it), IV = the header, nonce =
    its bytes 4-15, plaintext = message and header, tag element, no MAC."""
    flags = 0x84 if server else 0x04
    hdr = bytes([3, 7, flags, qop]) + struct.pack(">IQ", len(msg) + 32, seq)
    out = AESGCM(key).encrypt(hdr[4:], msg + hdr, None)
    ct, tag = out[:-16], out[-16:]
    h = b"".join(tlv(0xC0 + i, dint(v)) for i, v in enumerate(
        [3, 7, flags - 256 if flags > 127 else flags, qop, len(msg) + 32,
         seq]))
    return tlv(0xE0, tlv(0xC0, ct) + tlv(0xE1, h) + tlv(0xC3, tag))


def gcm96_unwrap(key, token):
    """(message, header) of a GCM96 DER wrap token, read by hand."""
    assert token[0] == 0xE0
    pos, items = 2 if token[1] < 128 else 2 + (token[1] & 0x7F), {}
    while pos < len(token):
        ident, n = token[pos], token[pos + 1]
        pos += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(token[pos:pos + k], "big")
            pos += k
        items[ident] = token[pos:pos + n]
        pos += n
    hi, vals, p = items[0xE1], [], 0
    while p < len(hi):
        n = hi[p + 1]
        vals.append(int.from_bytes(hi[p + 2:p + 2 + n], "big", signed=True))
        p += 2 + n
    hdr = bytes([v & 0xFF for v in vals[:4]]) + \
        struct.pack(">IQ", vals[4], vals[5])
    plain = AESGCM(key).decrypt(hdr[4:], items[0xC0] + items[0xC3], None)
    assert plain[-16:] == hdr
    return plain[:-16], hdr


class Client:
    """Key material of the client's side, from the gateway's key reply."""

    def __init__(self, t2):
        pl, gl, publ, verify, parcel_len = struct.unpack(">IIIII", t2[20:40])
        self.size = pl
        self.P = t2[80:80 + pl]
        self.G = t2[80 + pl:80 + pl + gl]
        o = 80 + pl + gl
        self.server_pub = t2[o:o + publ]
        self.parcel = t2[o + publ:o + publ + parcel_len]
        assert len(t2) == o + publ + parcel_len
        p = int.from_bytes(self.P, "big")
        x = 0x7654321 << 300 | 0x13579
        self.pub = pow(int.from_bytes(self.G, "big"), x, p).to_bytes(pl, "big")
        s = pow(int.from_bytes(self.server_pub, "big"), x, p)
        raw = s.to_bytes((s.bit_length() + 7) // 8, "big")
        self.secret = raw + bytes(pl - len(raw))


def second_token_with_logdata(c, text, version=3, msg_type=5, seq=1):
    wrapped = gcm96_wrap(c.secret[:16], text, seq)
    body = H("11 14 00 05") + bytes(8) + struct.pack(">I", c.size) + \
        bytes(8) + struct.pack(">I", len(wrapped)) + bytes(36) + c.pub + \
        wrapped
    return bytes([version, msg_type, 2, 0]) + struct.pack(">I", len(body)) + \
        bytes(8) + body


# Records of a plain logon of "dbc": 9 user (with terminator room), 8
# attributes (authorised), 5 authcid (without), 12 audit-trail id (with),
# 11 the LDAP URL (without), all in network order.
RECORDS_DBC = H(
    "0009 000C 0003 646263 000000"
    "0008 0010 0001 01 00 00 00000000000000"
    "0005 000C 0003 646263 000000"
    "000C 000C 0003 646263 000000"
    "000B 0020 0018") + b"ldap://127.0.0.1/uid=dbc" + H("0000")


def mech(**kw):
    kw.setdefault("users", {"dbc": "p@ss/w", "eve@corp": "x"})
    return ldap.LdapMechanism(**kw)


def test_first_reply_layout():
    ctx = ldap.LdapAcceptorContext(mech())
    t2 = ctx.accept_first(FIRST)
    parcel_len = struct.unpack(">I", t2[36:40])[0]
    assert t2[:16] == H("01 02 01 01") + struct.pack(">I", len(t2) - 16) + \
        H("0000001d 00 000000")
    assert t2[16:40] == H("11 14 00 05 00000100 00000100 00000100 00000000") \
        + struct.pack(">I", parcel_len)
    assert t2[40:80] == bytes(40)
    c = Client(t2)
    assert c.P == qx2.key_from_text(qx2.DH_P2048)
    assert c.G == bytes(255) + b"\x05"
    qops = qx2.decode_qop_parcel(c.parcel)
    assert len(qops) == 4 and all(q.mode == qvel.GCM96 for q in qops)


def test_logon_in_the_second_token_returns_the_records():
    ctx = ldap.LdapAcceptorContext(mech())
    c = Client(ctx.accept_first(FIRST))
    # the password as the client escapes it: "@" and "/" behind a backslash
    t3 = second_token_with_logdata(c, rb'"dbc@@p\@ss\/w"')
    reply = ctx.accept_second(t3)
    assert reply == H("03 05 02 01") + struct.pack(">I", 84) + bytes(8) + \
        RECORDS_DBC
    assert len(RECORDS_DBC) == 84 and ctx.state == ldap.CTX_COMPLETE
    # messages: the client's next wrap is number 2; the gateway's first is 1
    tok = gcm96_wrap(c.secret[:16], b"select 1", 2)
    assert ctx.unwrap(tok) == (b"select 1", True, 0, 0)
    out = ctx.wrap(b"answer")
    m, hdr = gcm96_unwrap(c.secret[:16], out)
    assert m == b"answer" and hdr[:4] == H("03 07 84 00")
    assert hdr[8:] == struct.pack(">Q", 1)
    # replayed and tampered tokens
    assert ctx.unwrap(tok)[3] == qvel.DUPLICATE
    bad = bytearray(gcm96_wrap(c.secret[:16], b"select 2", 4))
    bad[6] ^= 1
    with pytest.raises(LdapError):
        ctx.unwrap(bytes(bad))


@pytest.mark.parametrize("text", [
    b'"dbc@@wrong"', b'"nobody@@x"', b'"dbc"', b'"dbc@@p@ss/w"'])
def test_wrong_password_is_the_logon_error(text):
    ctx = ldap.LdapAcceptorContext(mech())
    c = Client(ctx.accept_first(FIRST))
    with pytest.raises((GatewayError, LdapError)) as e:
        ctx.accept_second(second_token_with_logdata(c, text))
    if isinstance(e.value, GatewayError):
        assert e.value.code == 8017
        assert e.value.text == "The UserId, Password or Account is invalid."
    assert ctx.state != ldap.CTX_COMPLETE


def test_four_calls_without_logdata_capability():
    """The client offers 0x1d, the gateway answers 0x15: type 2 with the
    public key alone, a bare header back, then the logon text in a type-5
    message wrapped on its own, then the records."""
    m = mech(caps=0x15, directory={"eve@corp": DirectoryEntry(
        database_name="EVE", roles=("r1",), profiles=("p1", "P2"),
        users=("app1", "extuser"), ldap_url="u")})
    ctx = ldap.LdapAcceptorContext(m)
    t2 = ctx.accept_first(FIRST)
    assert t2[8:12] == H("00000015")
    c = Client(t2)
    t3 = H("03 02 02 00 00000100 00000000 00 000000") + c.pub
    assert ctx.accept_second(t3) == H("03 02 02 01 00000000 00000000 "
                                      "00 000000")
    text = b'"eve@corp@@x" profile=p2 user=APP1'
    inner = H("03 05 02 00") + struct.pack(">I", len(text) + 1) + \
        bytes(8) + text + b"\x00"
    reply = ctx.accept_third(gcm96_wrap(c.secret[:16], inner, 1))
    # 9 the chosen user (not authorised as the database user), 8, 14 the
    # profile as the directory writes it, 13 the role, 5, 12, 11
    recs = H("0009 000C 0004") + b"app1" + H("0000"
             "0008 0010 0001 00 00 00 00000000000000"
             "000E 000C 0002") + b"P2" + H("00000000"
             "000D 000C 0002") + b"r1" + H("00000000"
             "0005 0010 0008") + b"eve@corp" + H("0000"
             "000C 0010 0008") + b"eve@corp" + H("0000"
             "000B 0008 0001 75 00")
    assert reply == H("03 05 02 01") + struct.pack(">I", len(recs)) + \
        bytes(8) + recs


@pytest.mark.parametrize("items,minor", [
    (b"", 0xe3000219),                       # two profiles, none chosen
    (b" profile=p9", 0xe300021b),            # not an allowed profile
    (b" profile=p1 user=zed", 0xe300021c),   # not an allowed user
    (b" profile=p1 authcid=x", 0xe300020a),  # a second authcid
])
def test_directory_refusals(items, minor):
    m = mech(directory={"dbc": DirectoryEntry(profiles=("p1", "p2"),
                                              users=("a1",))})
    ctx = ldap.LdapAcceptorContext(m)
    c = Client(ctx.accept_first(FIRST))
    with pytest.raises(LdapError) as e:
        ctx.accept_second(second_token_with_logdata(
            c, rb'"dbc@@p\@ss\/w"' + items))
    assert e.value.minor == minor


def ofb_legacy_wrap(secret, msg, version):
    """The fixed legacy level's confidential trailer token without
    capability 0x01: AES-128-OFB under an all-zero IV over the message and
    its SHA-1 digest, padded PKCS5-style to whole blocks, then the V1
    header with the ciphertext length."""
    plain = msg + hashlib.sha1(msg).digest()
    p = 16 - len(plain) % 16
    plain += bytes([p]) * p
    e = Cipher(algorithms.AES(secret[:16]), modes.OFB(bytes(16))).encryptor()
    ct = e.update(plain) + e.finalize()
    return ct + bytes([version, 3, 2, 0]) + struct.pack(">I", len(ct)) + \
        bytes(4) + H("04 000000")


def test_legacy_level_without_capabilities():
    """Gateway answering 0: the 640-bit group, no QOP parcel, V1 headers,
    AES-128 OFB with PKCS5 padding keyed from the secret's start."""
    ctx = ldap.LdapAcceptorContext(mech(caps=0))
    t2 = ctx.accept_first(FIRST)
    assert t2[8:12] == bytes(4)
    c = Client(t2)
    assert c.size == 80 and c.G == bytes(79) + b"\x05" and c.parcel == b""
    t3 = H("01 02 02 00 00000050 00000000 00 000000") + c.pub
    assert ctx.accept_second(t3) == H("01 02 02 01") + bytes(12)
    text = b"dbc@@p\\@ss\\/w"
    inner = H("01 05 02 00") + struct.pack(">I", len(text) + 1) + \
        bytes(8) + text + b"\x00"
    reply = ctx.accept_third(ofb_legacy_wrap(c.secret, inner, 1))
    assert reply == H("01 05 02 01 00000054") + bytes(8) + RECORDS_DBC
    # a protected message, and the gateway's answer in the same form
    assert ctx.unwrap(ofb_legacy_wrap(c.secret, b"select 1", 1))[0] == \
        b"select 1"
    out = ctx.wrap(b"ok")
    assert out[-16:] == H("01 03 02 01") + struct.pack(">I", 32) + \
        H("00000000 04 000000")
    d = Cipher(algorithms.AES(c.secret[:16]), modes.OFB(bytes(16))).decryptor()
    plain = d.update(out[:-16]) + d.finalize()
    assert plain == b"ok" + hashlib.sha1(b"ok").digest() + bytes([10]) * 10


@pytest.mark.parametrize("offer_mask,answer", [
    (0x1d, 0x1d), (0x15, 0x15), (0x19, 0x09), (0x11, 0x01), (0x14, 0x04),
    (0x0d, 0x0d),
])
def test_der_wrap_is_answered_only_with_v3_and_four_qops(offer_mask, answer):
    assert ldap.normalise_caps(0x1d, offer_mask) == answer


@pytest.mark.parametrize("mangle", [
    lambda t: t[:-1],                                     # shorter than said
    lambda t: t[:4] + H("00000088") + t[8:],              # length field off
    lambda t: t[:36] + H("0000004a") + t[40:],            # parcel length off
    lambda t: t[:3] + b"\x01" + t[4:],                    # from the server
    lambda t: t[:2] + b"\x02" + t[3:],                    # second step
    lambda t: t[:20] + H("00000100") + t[24:],            # a P length
])
def test_malformed_first_tokens(mangle):
    with pytest.raises((LdapError, qx2.QX2Error)):
        ldap.LdapAcceptorContext(mech()).accept_first(mangle(FIRST))


def test_second_token_lengths_are_checked():
    ctx = ldap.LdapAcceptorContext(mech())
    c = Client(ctx.accept_first(FIRST))
    good = second_token_with_logdata(c, b'"dbc@@p\\@ss\\/w"')
    for bad in (good[:-1], good[:28] + H("000000ff") + good[32:],
                good[:4] + struct.pack(">I", len(good) - 15) + good[8:],
                H("03 02") + good[2:]):         # type 2 under 0x01 and 0x08
        ctx2 = ldap.LdapAcceptorContext(mech())
        ctx2.accept_first(FIRST)
        with pytest.raises(LdapError):
            ctx2.accept_second(bad)
    # a public key that is not exactly as long as P
    t3 = H("03 02 02 00 000000ff 00000000 00 000000") + c.pub[1:]
    ctx = ldap.LdapAcceptorContext(mech(caps=0x15))
    ctx.accept_first(FIRST)
    with pytest.raises(LdapError):
        ctx.accept_second(t3)


def test_short_secret_for_the_key_slices_is_refused():
    """A 512-bit group with four 256-bit keys needs 128 bytes of a 64-byte
    secret."""
    q = qvel.AlgQOP(qvel.AES, qvel.SHA256, 256, qvel.GCM96, 4)
    p512 = "f" * 128
    m = mech(caps=0x15, default_qops=[q], dh_p2048=p512,
             dh_g2048="0" * 126 + "02")
    ctx = ldap.LdapAcceptorContext(m)
    c = Client(ctx.accept_first(FIRST))
    assert c.size == 64
    t3 = H("03 02 02 00 00000040 00000000 00 000000") + c.pub
    with pytest.raises(LdapError) as e:
        ctx.accept_second(t3)
    assert e.value.minor == ldap.S_INVALID


@pytest.mark.parametrize("text,want", [
    ('dbc@@pw', {"authcid": "dbc", "password": "pw"}),
    ('"dbc@@p w" user=u  Profile=\'a\'\'b\'',
     {"authcid": "dbc", "password": "p w", "user": "u", "profile": "a'b"}),
    ('dbc@corp@@pw', {"authcid": "dbc@corp", "password": "pw"}),
    ('dbc@@pw,user=u', {"authcid": "dbc", "password": "pw"}),
    ('dbc@@a\\tb\\\\c', {"authcid": "dbc", "password": "a\tb\\c"}),
    (',,x, dbc@@pw', {"authcid": "dbc", "password": "pw"}),
])
def test_logon_text(text, want):
    assert ldap.parse_logon_text(text) == want


@pytest.mark.parametrize("text", [
    'dbc@@pw zz', 'dbc@@pw user=a user=b', 'dbc@@', '@@pw', 'dbc@@a@b',
    'dbc@@pw\\', 'a/b@@pw', 'dbc@@pw foo=1', ',,x dbc@@pw',
])
def test_bad_logon_text(text):
    with pytest.raises(ValueError):
        ldap.parse_logon_text(text)


# ------------------------------------------------------ a session's logon

def test_session_logon_over_the_wire(make_gateway):
    from rawclient import RawClient, header, body_length
    from test_gateway_logon import assign_message, sso_message, CONNECT
    from test_gateway_qx2 import _protect, CONNECT_REST
    from test_gateway_sql import failure_fields

    gw = make_gateway(lenient=False, mechanism=MechanismSet([
        qx2.QX2Mechanism(users={"dbc": "pw"}), mech()]))
    assert [a.oid for a in gw.auth_mechs] == [H("2b 06 01 04 01 81 fd 59 01 01 09"),
                                              LDAP_OID]
    with RawClient(gw.address()) as c:
        r = c.exchange(assign_message(FIRST + TRAILER))
        assert r.flavors == [101, 134]
        sso = r.parcels[1][1]
        t2 = sso[6:6 + struct.unpack(">H", sso[4:6])[0]]
        cl = Client(t2)
        r = c.exchange(sso_message(2, second_token_with_logdata(
            cl, rb'"dbc@@p\@ss\/w"'), 1000))
        sso = r.parcels[0][1]
        assert sso[6:] == H("03 05 02 01 00000054") + bytes(8) + RECORDS_DBC
        body = H("0024 000E") + b'"dbc","pw"' + CONNECT_REST
        clear = header(CONNECT, len(body), session=1000) + body
        seq = iter(range(2, 100))
        c.send(_protect(clear, lambda d: gcm96_wrap(cl.secret[:16], d,
                                                    next(seq))))
        head = c.recv_exact(52)
        rest = c.recv_exact(body_length(head))
        assert head[1] == 0x82
        m, hdr = gcm96_unwrap(cl.secret[:16], bytes(head[24:]) + rest)
        assert m[28:30] == H("0008") and gw.connections[0].logged_on
    with RawClient(gw.address()) as c:
        r = c.exchange(assign_message(FIRST + TRAILER))
        sso = r.parcels[1][1]
        cl = Client(sso[6:6 + struct.unpack(">H", sso[4:6])[0]])
        r = c.exchange(sso_message(2, second_token_with_logdata(
            cl, b'"dbc@@nope"'), r.session))
        assert r.flavors == [9]
        assert failure_fields(r.parcels[0][1])[1] == 8017


def ofb_v3_wrap(secret, msg, seq):
    """The fixed legacy level's confidential trailer token under capability
    0x01: the digest covers message, the SHA-1 of the whole secret and the
    header; message, digest and header are enciphered (AES-128-OFB, PKCS5
    padding) under the header as IV, and the header follows."""
    n = len(msg) + 20 + 16
    C = (n + 16) // 16 * 16
    hdr = H("03 07 04 00") + struct.pack(">IQ", C, seq)
    d = hashlib.sha1(msg + hashlib.sha1(secret).digest() + hdr).digest()
    plain = msg + d + hdr
    plain += bytes([C - n]) * (C - n)
    e = Cipher(algorithms.AES(secret[:16]), modes.OFB(hdr)).encryptor()
    return e.update(plain) + e.finalize() + hdr


def test_legacy_level_with_v3_headers():
    """Answer 0x09 (the client's 0x1d under a mask of 0x19: the DER token is
    dropped without four QOPs): the 640-bit group, the logon text in the
    second token as a type-5 message, the V3 trailer tokens keyed with the
    digest of the whole secret."""
    ctx = ldap.LdapAcceptorContext(mech(caps=0x19))
    t2 = ctx.accept_first(FIRST)
    assert t2[8:12] == H("00000009")
    c = Client(t2)
    assert c.size == 80
    text = b'"dbc@@p\\@ss\\/w"'
    wrapped = ofb_v3_wrap(c.secret, text, 1)
    body = H("11 14 00 05") + bytes(8) + struct.pack(">I", 80) + bytes(8) + \
        struct.pack(">I", len(wrapped)) + bytes(36) + c.pub + wrapped
    t3 = H("03 05 02 00") + struct.pack(">I", len(body)) + bytes(8) + body
    assert ctx.accept_second(t3) == H("03 05 02 01 00000054") + bytes(8) + \
        RECORDS_DBC
    assert ctx.unwrap(ofb_v3_wrap(c.secret, b"select 1", 2)) == \
        (b"select 1", True, 0, 0)
    out = ctx.wrap(b"ok")
    hdr = out[-16:]
    assert hdr == H("03 07 84 00 00000030 0000000000000001")
    dec = Cipher(algorithms.AES(c.secret[:16]), modes.OFB(hdr)).decryptor()
    plain = dec.update(out[:-16]) + dec.finalize()
    assert plain[:2] == b"ok" and plain[22:38] == hdr
    assert plain[2:22] == hashlib.sha1(
        b"ok" + hashlib.sha1(c.secret).digest() + hdr).digest()
    with pytest.raises(LdapError):
        ctx.wrap(b"x", True, 1)              # one QOP without 0x04


def test_replayed_message_is_refused_by_the_mechanism():
    class Conn:
        mech_state = None

    m = mech()
    conn = Conn()
    conn.mech_state = ctx = ldap.LdapAcceptorContext(m)
    c = Client(ctx.accept_first(FIRST))
    ctx.accept_second(second_token_with_logdata(c, rb'"dbc@@p\@ss\/w"'))
    tok = gcm96_wrap(c.secret[:16], b"select 1", 2)
    assert m.unwrap(conn, tok) == b"select 1"
    with pytest.raises(GatewayError):
        m.unwrap(conn, tok)
    with pytest.raises(GatewayError):           # skipping ahead
        m.unwrap(conn, gcm96_wrap(c.secret[:16], b"select 2", 9))
