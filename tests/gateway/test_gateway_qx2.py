"""The gateway's QX2 acceptor and its token cryptography. Byte layouts are
checked against vectors worked out by hand from the protocol's description;
the cryptography is checked against direct calls of the primitives."""

import hashlib
import hmac
import struct

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from corvanta_gateway import qvel, qx2
from corvanta_gateway.qvel import AlgQOP, QvelError

H = bytes.fromhex


# ------------------------------------------------------------- primitives

def test_cipher_suite_table_shape():
    t = qvel.CIPHER_SUITE_TABLE
    assert len(t) == 17
    assert t[0] == (16, 2, 19, 1) and t[16] == (18, 5, 22, 2048)
    assert t[13] == (17, 4, 0xFFFFFFFF, 0xFFFFFFFF)


@pytest.mark.parametrize("iv,block", [
    (b"\x00", bytes(16)),
    (bytes(range(5)), bytes(range(5)) + bytes(11)),
    (bytes(range(16)), bytes(range(16))),
    # 20 bytes: bytes 0-3 are IV[0-3] + IV[16-19] by addition mod 256.
    (bytes([0xF0, 1, 2, 3]) + bytes(12) + bytes([0x20, 0xFF, 1, 1]),
     bytes([0x10, 0x00, 3, 4]) + bytes(12)),
])
def test_iv_folding(iv, block):
    assert qvel.fold_iv(iv) == block


KEY = bytes(range(32))


@pytest.mark.parametrize("mode,pad,n,clen", [
    (qvel.CBC, 4, 32, 48), (qvel.ECB, 0, 32, 48), (qvel.CBC, 0, 5, 16),
    (qvel.OFB, 4, 32, 48), (qvel.CFB, 4, 5, 16), (qvel.OFB, 0, 5, 5),
    (qvel.GCM, 4, 32, 32), (qvel.CTR, 4, 32, 32), (qvel.CCM, 4, 7, 7),
    (qvel.AEADGCM, 4, 7, 7), (qvel.GCM96, 4, 7, 7),
])
def test_aes_lengths_and_round_trip(mode, pad, n, clen):
    qop = AlgQOP(key_size=128, mode=mode, padding=pad)
    plain = bytes(range(n))
    ct, tag = qvel.aes_encrypt(qop, KEY, b"\x01" * 16, plain)
    assert len(ct) == clen == qvel.encrypted_length(qop, n)
    assert (tag is not None) == (mode in (qvel.GCM, qvel.CCM, qvel.AEADGCM,
                                          qvel.GCM96))
    if tag is not None:
        assert len(tag) == 16
    assert qvel.aes_decrypt(qop, KEY, b"\x01" * 16, ct, tag) == plain


def test_padded_ofb_pads_with_pad_count():
    qop = AlgQOP(key_size=128, mode=qvel.OFB, padding=4)
    ct, _ = qvel.aes_encrypt(qop, KEY, b"\x00", bytes(32))
    d = Cipher(algorithms.AES(KEY[:16]), modes.OFB(bytes(16))).decryptor()
    assert d.update(ct) + d.finalize() == bytes(32) + bytes([16]) * 16


def test_gcm96_uses_bytes_4_to_15_of_the_block():
    qop = AlgQOP(key_size=256, mode=qvel.GCM96)
    ct, tag = qvel.aes_encrypt(qop, KEY, bytes(range(16)), b"hello")
    assert AESGCM(KEY).encrypt(bytes(range(4, 16)), b"hello", None) == \
        ct + tag


def test_gcm_folds_a_long_iv_by_addition():
    qop = AlgQOP(key_size=128, mode=qvel.GCM)
    iv = bytes([0x80] * 20)
    ct, tag = qvel.aes_encrypt(qop, KEY, iv, b"abc")
    block = bytes(4) + bytes([0x80] * 12)      # 0x80 + 0x80 = 0x00
    e = Cipher(algorithms.AES(KEY[:16]), modes.GCM(block)).encryptor()
    assert e.update(b"abc") + e.finalize() == ct and e.tag == tag


@pytest.mark.parametrize("mode,pad,mangle,status", [
    (qvel.GCM, 4, "tag", 0xe4000146),
    (qvel.CCM, 4, "tag", 0xe4000109),
    (qvel.OFB, 4, "len20", 0xe4000114),
    (qvel.OFB, 4, "empty", 0xe4000112),
    (qvel.OFB, 1, None, 0xe4000110),
])
def test_aes_refusals(mode, pad, mangle, status):
    qop = AlgQOP(key_size=128, mode=mode, padding=pad)
    with pytest.raises(QvelError) as e:
        ct, tag = qvel.aes_encrypt(qop, KEY, b"\x00", bytes(16))
        if mangle == "tag":
            tag = bytes([tag[0] ^ 1]) + tag[1:]
        elif mangle == "len20":
            ct = ct[:20] if len(ct) >= 20 else ct + bytes(20 - len(ct))
        elif mangle == "empty":
            ct = b""
        qvel.aes_decrypt(qop, KEY, b"\x00", ct, tag)
    assert e.value.status == status


@pytest.mark.parametrize("last", [b"\x00", b"\x11", b"\x02\x03"])
def test_padded_ofb_bad_pad_bytes(last):
    qop = AlgQOP(key_size=128, mode=qvel.OFB, padding=4)
    plain = bytes(16 - len(last)) + last
    e = Cipher(algorithms.AES(KEY[:16]), modes.OFB(bytes(16))).encryptor()
    ct = e.update(plain) + e.finalize()
    with pytest.raises(QvelError) as err:
        qvel.aes_decrypt(qop, KEY, b"\x00", ct)
    assert err.value.status == (0xe4000117 if len(last) == 2 else 0xe4000116)


def test_key_size_mismatch():
    with pytest.raises(QvelError) as e:
        qvel.aes_encrypt(AlgQOP(key_size=256), bytes(16), b"\x00", b"x")
    assert e.value.status == 0xe400010c


def test_hmac_key_is_key_size_slice():
    qop = AlgQOP(key_size=192, digest=qvel.SHA1)
    key = bytes(range(40))
    assert qvel.hmac(qop, key, b"m") == \
        hmac.new(key[:24], b"m", "sha1").digest()


@pytest.mark.parametrize("args,want", [
    ((3, 7, 2, 0, 1, 4, 2, 0, 5), "03 07 04 02 00000000 0000000000000005"),
    ((3, 7, 2, 1, 1, 4, 2, 0, 5), "03 07 84 02 00000000 0000000000000005"),
    # capability argument 0: the V1 layout, no QOP, no sequence number
    ((3, 7, 2, 0, 0, 4, 2, 0, 5), "03 07 02 00 00000000 00000000 04 000000"),
    ((1, 1, 1, 0, 0x15, 0, 0, 80, 0),
     "01 01 01 00 00000050 00000015 00 000000"),
    ((1, 1, 2, 0, 0x15, 0, 0, 80, 0),
     "01 01 02 00 00000050 00000000 00 000000"),
    ((1, 3, 2, 1, 0xFF, 4, 0, 0, 0), "01 03 02 01 00000000 00000000 04 000000"),
])
def test_build_header(args, want):
    assert qvel.build_header(*args) == H(want)


@pytest.mark.parametrize("hdr,ok", [
    ("02 01 01 00 00000000 00000000 00000000", False),
    ("01 07 04 00 00000000 0000000000000001", False),
    ("03 07 04 00 00000000 0000000000000001", True),
    ("01 06 01 00 00000000 00000000 00000000", False),
    ("01 01 00 00 00000000 00000000 00000000", False),
    ("01 01 03 00 00000000 00000000 00000000", False),
    ("01 01 01 02 00000000 00000000 00000000", False),
    ("01 03 02 00 00000000 00000001 00000000", False),
    ("01 01 01 00 00000000 ffffffff 00000000", True),
])
def test_check_header(hdr, ok):
    if ok:
        assert qvel.check_header(H(hdr)) == H(hdr)
    else:
        with pytest.raises(QvelError) as e:
            qvel.check_header(H(hdr))
        assert e.value.status == 3


def test_header_accessors():
    v1 = H("01 03 02 01 00000010 00000000 04 000000")
    v3 = H("03 07 84 02 00000035 0000000000000009")
    assert qvel.hdr_flags(v1) == 4 and qvel.hdr_flags(v3) == 0x84
    assert qvel.hdr_qop(v1) == 0 and qvel.hdr_qop(v3) == 2
    assert qvel.hdr_length(v3) == 0x35 and qvel.hdr_seq(v3) == 9


@pytest.mark.parametrize("r,replay,seq,bits", [
    (10, True, True, 0), (9, True, False, 2), (9, False, True, 0),
    (9, True, True, 2), (3, True, False, 4), (3, False, True, 0xC),
    (3, True, True, 0xC), (11, False, True, 0x10), (11, True, False, 0),
    (11, False, False, 0), (3, False, False, 0),
])
def test_sequence_check(r, replay, seq, bits):
    assert qvel.check_sequence(10, r, replay, seq) == bits


# The local cipher-suites parcel, transcribed octet by octet.
SUITES_73 = H(
    "E1 47"
    "E2 2D D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 06"
    "D3 01 07 D3 01 08 D3 01 09 D4 01 04 D5 02 00 80 D5 02 00 C0 D5 02 01 00"
    "E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07"
    "E2 07 D2 01 05 D6 02 08 00")


def test_cipher_suites_parcel_golden():
    assert len(SUITES_73) == 73
    assert qx2.encode_cipher_suites() == SUITES_73


QOP0_CHILD = H("E4 17 D0 01 02 D3 01 01 D4 01 04 D5 02 01 00 D1 01 04 "
               "D2 01 05 D6 02 08 00")


def test_qop_parcel_golden():
    q = AlgQOP(qvel.AES, qvel.SHA1, 256, qvel.CBC, 4)
    parcel = qx2.encode_qop_parcel([q] * 4)
    # E3, then 4 children of 25 bytes: content 100 bytes
    assert parcel[:2] == H("E3 64") and parcel[2:27] == QOP0_CHILD
    assert parcel[27] == 0xE5 and parcel[-25] == 0xE7
    got = qx2.decode_qop_parcel(parcel)
    assert [g.mech_qop for g in got] == [0, 1, 2, 3]
    assert got[0] == q


def test_qop_parcel_decode_refusals():
    with pytest.raises(qx2.QX2Error) as e:
        qx2.decode_qop_parcel(H("E3 19") + H("E8") + QOP0_CHILD[1:])
    assert e.value.minor == 0xe10000e1
    with pytest.raises(qx2.QX2Error):
        qx2.decode_qop_parcel(H("E1 19") + QOP0_CHILD)
    # an integer with tag 23 is skipped; an empty root has no children
    extra = H("E4 1A") + QOP0_CHILD[2:] + H("D7 01 01")
    assert qx2.decode_qop_parcel(H("E3 1C") + extra)[0].key_size == 256
    assert qx2.decode_qop_parcel(H("E3 00")) == []


def _suites(*rows):
    return qx2.parse_cipher_suites(qx2.encode_cipher_suites(rows))


def test_qop_support_and_choice():
    peer = _suites((16, 2, 19, 1), (16, 2, 19, 5), (16, 2, 20, 4),
                   (16, 2, 21, 128), (16, 2, 21, 256),
                   (17, 6, qvel.NO_PROP, qvel.NO_PROP), (18, 5, 22, 2048))
    gcm = AlgQOP(qvel.AES, qvel.SHA256, 256, qvel.GCM, 4)
    assert qx2.qop_supported(gcm, peer)
    assert not qx2.qop_supported(AlgQOP(qvel.AES, qvel.SHA1, 256, qvel.GCM),
                                 peer)
    assert not qx2.qop_supported(AlgQOP(qvel.AES, qvel.SHA256, 192,
                                        qvel.GCM), peer)
    lacking = AlgQOP(qvel.AES, qvel.SHA256, 256, qvel.OFB, 4)
    got = qx2.calculate_qops(peer, [lacking, gcm], low=[lacking])
    assert got[0] == gcm and got[1].mech_qop == 999 and got[1].mode == 4
    assert got[2].mech_qop == 2 and got[2].mode == qvel.GCM
    with pytest.raises(qx2.QX2Error) as e:
        qx2.calculate_qops(peer, [lacking])
    assert e.value.minor == 0xe10000dd


def test_suite_scan_ends_at_a_different_value():
    # AES, then a different cipher value in the same suite, then a mode.
    peer = qx2.parse_cipher_suites(H("E1 0B E2 09 D0 01 02 D0 01 03 D3 01 01"))
    assert not qx2.property_supported(peer, 16, 2, 19, 1)


def test_trailer_golden_and_removal():
    oid = H("2b 06 01 04 01 01")
    trailer = H("06 06") + oid + H("00 00 00 00 0e 01")
    assert len(trailer) == 14
    tok, got, q = qx2.remove_trailer(b"abc" + trailer)
    assert (tok, got, q) == (b"abc", oid, None)
    assert qx2.remove_trailer(trailer)[0] == b""
    with pytest.raises(qx2.QX2Error):
        qx2.remove_trailer(trailer[1:])          # shorter than T claims
    # k = 1: T = n + m + 10 = 12; one byte more is refused
    t1 = H("06 01 2b 46 01 07 01 00 00 00 0c 01")
    assert qx2.remove_trailer(b"tok" + t1) == (b"tok", H("2b"), H("07"))
    with pytest.raises(qx2.QX2Error):
        qx2.remove_trailer(H("06 01 2b 46 01 07 00 01 00 00 00 0d 01"))


def test_qx2_oid_contents():
    assert qx2.QX2Mechanism(users={}).oid == H("2b 06 01 04 01 81 fd 59 01 01 09")


# ----------------------------------------------------- message protection

def test_der_integrity_token_golden():
    qop = AlgQOP(qvel.AES, qvel.SHA256, 256, qvel.CBC, 4)
    st = qvel.ProtState(qop, KEY, 0x15)
    hdr = qvel.build_header(3, 7, 2, 0, 1, 0, 0, 0, 1)
    m, h, mac, tag = st.new_wrap(b"hello", hdr)
    assert h == H("03 07 00 00 00 00 00 35 00 00 00 00 00 00 00 01")
    assert mac == hmac.new(KEY, b"hello" + h, "sha256").digest()
    tok = qvel.encode_wrap_token(m, h, mac, tag)
    assert tok == H("E0 3D C0 05 68 65 6C 6C 6F E1 12 C0 01 03 C1 01 07 "
                    "C2 01 00 C3 01 00 C4 01 35 C5 01 01 C2 20") + mac
    assert qvel.decode_wrap_token(tok) == (b"hello", h, mac, b"")
    # from the server side the flags element is C2 01 80
    hs = qvel.build_header(3, 7, 2, 1, 1, 0, 0, 0, 1)
    m, h, mac, _ = st.new_wrap(b"hello", hs)
    assert H("C2 01 80") in qvel.encode_wrap_token(m, h, mac)
    assert qvel.decode_wrap_token(qvel.encode_wrap_token(m, h, mac))[1] == h


def test_der_confidential_lengths():
    cbc = qvel.ProtState(AlgQOP(qvel.AES, qvel.SHA256, 256, qvel.CBC, 4),
                         KEY, 0x15)
    hdr = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 1)
    ct, h, mac, tag = cbc.new_wrap(b"x" * 10, hdr)
    C = len(ct)
    assert C == 32 and qvel.hdr_length(h) == C + 16 and len(mac) == 32
    ct, h, mac, tag = cbc.new_wrap(b"x" * 10, hdr)
    assert qvel.hdr_length(h) == C + 48
    g96 = qvel.ProtState(AlgQOP(qvel.AES, qvel.SHA256, 128, qvel.GCM96, 4),
                         KEY, 0x15)
    ct, h, mac, tag = g96.new_wrap(b"x" * 10, hdr)
    assert qvel.hdr_length(h) == 26 + 16 and mac == b"" and len(tag) == 16
    assert g96.new_unwrap(ct, h, mac, tag) == b"x" * 10
    gcm = qvel.ProtState(AlgQOP(qvel.AES, qvel.SHA256, 128, qvel.GCM, 4),
                         KEY, 0x15)
    ct, h, mac, tag = gcm.new_wrap(b"x" * 10, hdr)
    assert mac and tag


def test_der_unwrap_refusals():
    cbc = qvel.ProtState(AlgQOP(qvel.AES, qvel.SHA256, 256, qvel.CBC, 4),
                         KEY, 0x15)
    hdr = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 7)
    ct, h, mac, tag = cbc.new_wrap(b"secret", hdr)
    with pytest.raises(QvelError) as e:
        cbc.new_unwrap(ct, h, b"", tag)
    assert e.value.status == 2
    altered = h[:8] + struct.pack(">Q", 8)      # header (= IV) changed
    with pytest.raises(QvelError) as e:
        cbc.new_unwrap(ct, altered, mac, tag)
    assert e.value.status == 5
    aead = qvel.ProtState(AlgQOP(qvel.AES, qvel.SHA256, 128, qvel.AEADGCM),
                          KEY, 0x15)
    ct, h, mac, tag = aead.new_wrap(b"secret", hdr)
    with pytest.raises(QvelError) as e:
        aead.new_unwrap(ct, h, mac, b"")
    assert e.value.status == 0xe4000146
    gcm = qvel.ProtState(AlgQOP(qvel.AES, qvel.SHA256, 128, qvel.GCM),
                         KEY, 0x15)
    ct, h, mac, tag = gcm.new_wrap(b"secret", hdr)
    mac2 = hmac.new(KEY[:16], ct, "sha256").digest()
    with pytest.raises(QvelError) as e:
        gcm.new_unwrap(ct, h[:8] + struct.pack(">Q", 9), mac2, tag)
    assert e.value.status == 0xe4000146


def test_legacy_tokens_without_v3():
    qop = AlgQOP(qvel.AES, qvel.SHA256, 128, qvel.CBC, 4)
    st = qvel.ProtState(qop, KEY, 0)
    hdr = qvel.build_header(1, 3, 2, 1, 0xFF, 0, 0, 0, 0)
    tok = st.wrap(b"hello", hdr)
    d = hashlib.sha256(b"hello").digest()
    assert tok == b"hello" + d + H("01 03 02 01 00000035 00000000 00 000000")
    assert st.unwrap(tok)[0] == b"hello"
    chdr = qvel.build_header(1, 3, 2, 1, 0xFF, 4, 0, 0, 0)
    a, b = st.wrap(b"hello", chdr), st.wrap(b"hello", chdr)
    assert a == b                                   # all-zero IV
    e = Cipher(algorithms.AES(KEY[:16]), modes.CBC(bytes(16))).encryptor()
    body = b"hello" + d + bytes([11]) * 11
    assert a[:-16] == e.update(body[:48]) + e.finalize()
    assert a[-16:] == H("01 03 02 01 00000030 00000000 04 000000")
    assert st.unwrap(a)[0] == b"hello"
    with pytest.raises(QvelError) as err:
        st.unwrap(tok[:20])
    assert err.value.status == 3


def test_legacy_tokens_with_v3():
    qop = AlgQOP(qvel.AES, qvel.SHA1, 128, qvel.CBC, 4)
    st = qvel.ProtState(qop, KEY[:16], 0x01)
    Hk = hashlib.sha1(KEY[:16]).digest()
    hdr = qvel.build_header(3, 7, 2, 0, 1, 0, 0, 0, 3)
    tok = st.wrap(b"hi", hdr)
    h = H("03 07 00 00 00000026 0000000000000003")
    assert tok == b"hi" + hashlib.sha1(b"hi" + Hk + h).digest() + h
    assert st.unwrap(tok) == (b"hi", h)
    chdr = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 3)
    tok = st.wrap(b"hi", chdr)
    h = H("03 07 04 00 00000030 0000000000000003")      # C = 48
    assert tok[-16:] == h
    d = Cipher(algorithms.AES(KEY[:16]), modes.CBC(h)).decryptor()
    plain = d.update(tok[:-16]) + d.finalize()
    assert plain[:2] == b"hi"
    assert plain[2:22] == hashlib.sha1(b"hi" + Hk + h).digest()
    assert plain[22:38] == h
    assert st.unwrap(tok)[0] == b"hi"
    with pytest.raises(QvelError) as err:      # a V1 header under 0x01
        st.unwrap(tok[:-16] + H("01 03 02 00 00000030 00000000 04 000000"))
    assert err.value.status == 3


# ------------------------------------------------------ context exchange

QX2_OID_DER = H("2b 06 01 04 01 81 fd 59 01 01 09")
TRAILER = H("06 0b") + QX2_OID_DER + H("00 00 00 00 13 01")


def first_token(caps=0x15, parcel=SUITES_73):
    hdr = H("01 01 01 00") + struct.pack(">I", 64 + len(parcel)) + \
        struct.pack(">I", caps) + bytes(4)
    init = H("11 14 00 05") + bytes(16) + struct.pack(">I", len(parcel)) + \
        bytes(40)
    return hdr + init + parcel + TRAILER


class Client:
    """The initiator's side, written out by hand for the tests."""

    def __init__(self, token2):
        self.t2 = token2
        self.hdr = token2[:16]
        (self.pl, self.gl, self.publ, self.verify, self.parcel_len) = \
            struct.unpack(">IIIII", token2[20:40])
        p0 = 80
        self.P = token2[p0:p0 + self.pl]
        self.G = token2[p0 + self.pl:p0 + self.pl + self.gl]
        o = p0 + self.pl + self.gl
        self.server_pub = token2[o:o + self.publ]
        self.parcel = token2[o + self.publ:o + self.publ + self.parcel_len]
        p = int.from_bytes(self.P, "big")
        self.x = 0x1234567 << 400 | 0xabcdef
        self.pub = pow(int.from_bytes(self.G, "big"), self.x, p).to_bytes(
            self.pl, "big")
        s = pow(int.from_bytes(self.server_pub, "big"), self.x, p)
        raw = s.to_bytes((s.bit_length() + 7) // 8, "big")
        self.secret = raw + bytes(self.pl - len(raw))


def make_mech(**kw):
    kw.setdefault("users", {"dbc": "pw"})
    return qx2.QX2Mechanism(**kw)


def test_full_exchange_with_four_qops_and_verification():
    mech = make_mech()
    ctx = qx2.AcceptorContext(mech)
    body, oid, _ = qx2.remove_trailer(first_token())
    assert oid == QX2_OID_DER
    t2 = ctx.accept_first(body)
    # header: version 3, type 2, ByteVar 1, server, length, answer 0x15
    assert t2[:4] == H("03 02 01 01")
    assert struct.unpack(">I", t2[4:8])[0] == len(t2) - 16
    assert t2[8:16] == H("00 00 00 15 00 00 00 00")
    assert t2[16:20] == H("11 14 00 05")
    c = Client(t2)
    assert (c.pl, c.gl, c.publ, c.verify) == (256, 256, 256, 1)
    assert c.G == bytes(255) + b"\x05"
    qops = qx2.decode_qop_parcel(c.parcel)
    assert len(qops) == 4
    assert all(q.mode == qvel.GCM96 and q.key_size == 128 for q in qops)
    # the client's proof: its secret wrapped with QOP 0's slice, seq 1
    st0 = qvel.ProtState(qops[0], c.secret[0:16], 0x15)
    h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 1)
    proof = qvel.encode_wrap_token(*st0.new_wrap(c.secret, h))
    t3 = H("03 01 02 00") + struct.pack(">I", 256 + len(proof)) + bytes(8) + \
        c.pub + proof
    assert ctx.accept_keys(t3) == b"\x00"
    assert ctx.secret == c.secret
    assert ctx.state == qx2.CTX_SETUP_COMPLETE
    # QOP i uses slice i: the client's QOP 3 token unwraps at the gateway
    st3 = qvel.ProtState(qops[3], c.secret[48:64], 0x15)
    h = qvel.build_header(3, 7, 2, 0, 1, 4, 3, 0, 2)
    tok = qvel.encode_wrap_token(*st3.new_wrap(b"select 1", h))
    assert ctx.unwrap(tok) == (b"select 1", True, 3, 0)
    # replay of the same token: duplicate
    assert ctx.unwrap(tok)[3] == qvel.DUPLICATE
    # the gateway's answer: server flags 0x84, its own sequence from 1
    out = ctx.wrap(b"answer", True, 1)
    m, hdr, mac, tag = qvel.decode_wrap_token(out)
    assert hdr[:4] == H("03 07 84 01") and qvel.hdr_seq(hdr) == 1
    st1 = qvel.ProtState(qops[1], c.secret[16:32], 0x15)
    assert st1.new_unwrap(m, hdr, mac, tag) == b"answer"
    with pytest.raises(qx2.QX2Error) as e:
        ctx.wrap(b"x", True, 4)
    assert (e.value.minor, e.value.major) == (0xe30001ae, 0xe0000)


def test_wrong_proof_fails_with_key_mismatch():
    ctx = qx2.AcceptorContext(make_mech())
    c = Client(ctx.accept_first(qx2.remove_trailer(first_token())[0]))
    qops = qx2.decode_qop_parcel(c.parcel)
    wrong = bytes(256)
    st0 = qvel.ProtState(qops[0], c.secret[0:16], 0x15)
    h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 1)
    proof = qvel.encode_wrap_token(*st0.new_wrap(wrong, h))
    t3 = H("03 01 02 00") + bytes(12) + c.pub + proof
    with pytest.raises(qx2.QX2Error) as e:
        ctx.accept_keys(t3)
    assert e.value.minor == 0xe300019f


def test_without_verification_the_gateway_completes_on_token_3():
    ctx = qx2.AcceptorContext(make_mech(verify_dh_key=False))
    c = Client(ctx.accept_first(qx2.remove_trailer(first_token())[0]))
    assert c.verify == 0
    assert ctx.accept_keys(H("03 01 02 00") + bytes(12) + c.pub) == b""
    assert ctx.prot_ready


def test_legacy_client_needs_a_legacy_qop():
    ctx = qx2.AcceptorContext(make_mech())
    with pytest.raises(qx2.QX2Error) as e:
        ctx.accept_first(qx2.remove_trailer(first_token(0, b""))[0])
    assert e.value.minor == 0xe30001b0


def test_legacy_client_gets_v1_header_and_640_bit_group():
    legacy = AlgQOP(qvel.AES, qvel.SHA1, 128, qvel.CBC, 4)
    ctx = qx2.AcceptorContext(make_mech(legacy_qop=legacy,
                                        verify_dh_key=False))
    t2 = ctx.accept_first(qx2.remove_trailer(first_token(0, b""))[0])
    assert t2[:16] == H("01 02 01 01") + struct.pack(">I", len(t2) - 16) + \
        bytes(8)
    c = Client(t2)
    assert c.pl == 80 and c.G == bytes(79) + b"\x05" and c.parcel_len == 0
    ctx.accept_keys(H("01 01 02 00") + bytes(12) + c.pub)
    # without capability 0x01 sequence numbers are 0 and the IV all zero
    st = qvel.ProtState(legacy, c.secret, 0)
    tok = st.wrap(b"hi", qvel.build_header(1, 3, 2, 0, 0xFF, 4, 0, 0, 0))
    assert ctx.unwrap(tok) == (b"hi", True, 0, 0)
    out = ctx.wrap(b"ok", False)
    assert out[-16:-12] == H("01 03 02 01") and st.unwrap(out)[0] == b"ok"


def test_malformed_first_tokens_are_refused():
    ctx = qx2.AcceptorContext(make_mech())
    tok = qx2.remove_trailer(first_token())[0]
    with pytest.raises(qx2.QX2Error):
        ctx.accept_first(tok[:60])
    too_long = tok[:36] + struct.pack(">I", 500) + tok[40:]
    with pytest.raises(qx2.QX2Error):
        ctx.accept_first(too_long)
    with pytest.raises(qx2.QX2Error) as e:
        ctx.accept_first(qx2.remove_trailer(
            first_token(parcel=H("E1 03 E2 01 D0")))[0])
    assert e.value.minor == 0xe10000e2


def test_short_third_token_is_refused():
    ctx = qx2.AcceptorContext(make_mech())
    ctx.accept_first(qx2.remove_trailer(first_token())[0])
    with pytest.raises(qx2.QX2Error):
        ctx.accept_keys(bytes(100))


@pytest.mark.parametrize("text,fields", [
    ('"dbc","pw"', ("dbc", "pw", "")),
    ('"dbc"', ("dbc", "", "")),
    ('"d""q",,\'acc\'', ('d"q', "", "acc")),
    (",\"p,w\"", ("", "p,w", "")),
    ('"a","b",\'c\'\'d\'', ("a", "b", "c'd")),
    ("", ("", "", "")),
])
def test_credential_text(text, fields):
    assert qx2.parse_credentials(text.encode()) == fields


@pytest.mark.parametrize("text", ['"dbc', '"a"x', '"a","b","c","d"'])
def test_bad_credential_text(text):
    with pytest.raises(ValueError):
        qx2.parse_credentials(text)


def test_g_property_written_with_05_first():
    assert qx2.key_from_text("05" + "0" * 158, True) == bytes(79) + b"\x05"
    assert qx2.key_from_text("05" + "0" * 158) == b"\x05" + bytes(79)


# ------------------------------------------------- a session's QX2 logon

def _protect(clear, wrap):
    """A message whose bytes from 24 on travel as one wrap token."""
    token = wrap(clear[24:])
    w = bytearray(clear[:24]) + bytearray(token)
    w[1] |= 0x80
    n = len(token) - 28
    w[3:5] = (n >> 16).to_bytes(2, "big")
    w[8:10] = (n & 0xFFFF).to_bytes(2, "big")
    return bytes(w)


def _qx2_logon(gw, c, password=b"pw"):
    from rawclient import header
    from test_gateway_logon import assign_message, sso_message, CONNECT

    r = c.exchange(assign_message(first_token()))
    assert r.flavors == [101, 134]
    sso = r.parcels[1][1]
    t2 = sso[6:6 + struct.unpack(">H", sso[4:6])[0]]
    cl = Client(t2)
    qops = qx2.decode_qop_parcel(cl.parcel)
    st = [qvel.ProtState(q, cl.secret[16 * i:16 * i + 16], 0x15)
          for i, q in enumerate(qops)]
    seq = [1]

    def wrap(data):
        h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, seq[0])
        seq[0] += 1
        return qvel.encode_wrap_token(*st[0].new_wrap(data, h))

    proof = wrap(cl.secret)
    t3 = H("03 01 02 00") + struct.pack(">I", 256 + len(proof)) + \
        bytes(8) + cl.pub + proof
    r = c.exchange(sso_message(2, t3, 1000))
    assert r.body[-1:] == b"\x00"                   # verdict: same secret
    body = bytes.fromhex("0024") + struct.pack(
        ">H", 4 + len(b'"dbc","') + len(password) + 1) + \
        b'"dbc","' + password + b'"' + CONNECT_REST
    clear = header(CONNECT, len(body), session=1000) + body
    c.send(_protect(clear, wrap))
    from rawclient import body_length
    head = c.recv_exact(52)
    return (head, c.recv_exact(body_length(head))), st


CONNECT_REST = bytes.fromhex(
    "0072 000E 4B 4E 4E 44 45 00 00 00 01 00"
    "0058 001C") + b"SYK/SQL" + b" " * 9 + bytes.fromhex("00000000 0001 0000")


def test_session_logon_with_qx2(make_gateway):
    from rawclient import RawClient
    gw = make_gateway(lenient=False, mechanism=make_mech())
    with RawClient(gw.address()) as c:
        (head, body), st = _qx2_logon(gw, c)
        assert head[1] == 0x82
        token = bytes(head[24:]) + bytes(body)
        m, hdr, mac, tag = qvel.decode_wrap_token(token)
        assert hdr[:4] == H("03 07 84 00") and qvel.hdr_seq(hdr) == 1
        clear = st[0].new_unwrap(m, hdr, mac, tag)
        assert clear[28:30] == H("0008")             # success parcel
        assert gw.connections[0].logged_on


def test_session_logon_with_wrong_password(make_gateway):
    from rawclient import RawClient
    gw = make_gateway(lenient=False, mechanism=make_mech())
    with RawClient(gw.address()) as c:
        _qx2_logon(gw, c, b"nope")
        assert not gw.connections[0].logged_on


def test_strict_and_lenient_without_logon(make_gateway):
    from rawclient import RawClient, header
    from test_gateway_logon import CONNECT, CONNECT_BODY
    gw = make_gateway(lenient=False, mechanism=make_mech())
    plain = header(CONNECT, len(CONNECT_BODY), session=1000) + CONNECT_BODY
    with RawClient(gw.address()) as c:
        r = c.exchange(plain)
        assert r.flavors == [9] and not gw.connections[0].logged_on
    gw.settings.lenient = True
    with RawClient(gw.address()) as c:
        r = c.exchange(plain)
        assert r.flavors[0] == 8


def test_mechanism_is_offered_in_the_config_reply(make_gateway):
    gw = make_gateway(mechanism=make_mech())
    (m,) = gw.auth_mechs
    body = m.parcel()[4:]
    assert body == H("00000001 0000000b") + QX2_OID_DER + \
        H("0010 000c 00000000 00000001")


def test_user_table_file(tmp_path):
    from corvanta_gateway.cli import read_users
    f = tmp_path / "users"
    f.write_text("# users\ndbc:pw\n\nalice:a:b c\n", encoding="utf-8")
    assert read_users(str(f)) == {"dbc": "pw", "alice": "a:b c"}
    f.write_text("nocolon\n", encoding="utf-8")
    with pytest.raises(ValueError):
        read_users(str(f))


def test_mangled_tokens_give_clean_errors():
    """Truncated and bit-flipped tokens end in the mechanism's own errors,
    never in another exception."""
    import random
    rnd = random.Random(7)
    mech = make_mech()
    good1 = qx2.remove_trailer(first_token())[0]
    ctx = qx2.AcceptorContext(mech)
    c = Client(ctx.accept_first(good1))
    qops = qx2.decode_qop_parcel(c.parcel)
    st0 = qvel.ProtState(qops[0], c.secret[:16], 0x15)
    h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 1)
    proof = qvel.encode_wrap_token(*st0.new_wrap(c.secret, h))
    good3 = H("03 01 02 00") + bytes(12) + c.pub + proof

    def mangle(t):
        t = bytearray(t)
        for _ in range(rnd.randint(1, 4)):
            if t and rnd.random() < 0.7:
                t[rnd.randrange(len(t))] ^= 1 << rnd.randrange(8)
            else:
                del t[rnd.randrange(len(t) + 1):]
        return bytes(t)

    ok = (qx2.QX2Error, QvelError)
    for _ in range(300):
        try:
            qx2.AcceptorContext(mech).accept_first(mangle(good1))
        except ok:
            pass
        try:
            qx2.remove_trailer(mangle(first_token()))
        except ok:
            pass
    for _ in range(30):
        # a fresh context each time; the mangled token 3 does not fit its
        # key pair anyway, so what is exercised is the parsing
        ctx = qx2.AcceptorContext(mech)
        ctx.accept_first(good1)
        try:
            ctx.accept_keys(mangle(good3))
        except ok:
            pass
    ctx = qx2.AcceptorContext(mech)
    c = Client(ctx.accept_first(good1))
    st0 = qvel.ProtState(qops[0], c.secret[:16], 0x15)
    h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 1)
    proof = qvel.encode_wrap_token(*st0.new_wrap(c.secret, h))
    ctx.accept_keys(H("03 01 02 00") + bytes(12) + c.pub + proof)
    h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 2)
    msg = qvel.encode_wrap_token(*st0.new_wrap(b"select 1", h))
    for _ in range(500):
        try:
            ctx.unwrap(mangle(msg))
        except ok:
            pass
    # legacy trailer tokens
    legacy = AlgQOP(qvel.AES, qvel.SHA1, 128, qvel.CBC, 4)
    lctx = qx2.AcceptorContext(make_mech(legacy_qop=legacy,
                                         verify_dh_key=False))
    lc = Client(lctx.accept_first(qx2.remove_trailer(first_token(0, b""))[0]))
    lctx.accept_keys(H("01 01 02 00") + bytes(12) + lc.pub)
    lst = qvel.ProtState(legacy, lc.secret, 0)
    for conf in (0, 4):
        tok = lst.wrap(b"hello world",
                       qvel.build_header(1, 3, 2, 0, 0xFF, conf, 0, 0, 0))
        for _ in range(300):
            try:
                lctx.unwrap(mangle(tok))
            except ok:
                pass
