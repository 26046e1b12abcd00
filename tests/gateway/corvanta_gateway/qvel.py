"""Token cryptography shared by the gateway's logon mechanisms: the
algorithm numbers and cipher-suite table, AES in the nine modes with the
layer's IV folding and stream padding, digests and HMACs, the 16-byte token
header and its sequence check, and the per-message protection (the legacy
trailer tokens and the DER wrap token).

Written from the protocol's description, independently of the driver."""

import hashlib
import hmac as _hmac
import struct
from dataclasses import dataclass

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives import padding as _padding


class QvelError(Exception):
    """A refused token or operation. `status` is the layer's small status
    (3 bad header or trailer, 5 MIC error, 2 token not as expected, 7 bad
    input) or an algorithm-layer minor code such as 0xe4000146."""

    def __init__(self, status, text=""):
        super().__init__(text or "status 0x%x" % status)
        self.status = status


# Algorithm numbers.
AES = 2
SHA1, SHA256, SHA512 = 4, 6, 7
DH = 5
CBC, CFB, ECB, OFB, GCM, CCM, CTR, AEADGCM, GCM96 = range(1, 10)
PKCS5 = 4

# Cipher-suite table: (algorithm type, value, property type, property value).
NO_PROP = 0xFFFFFFFF
CIPHER_SUITE_TABLE = (
    (16, AES, 19, CBC), (16, AES, 19, ECB), (16, AES, 19, OFB),
    (16, AES, 19, CFB), (16, AES, 19, GCM), (16, AES, 19, CCM),
    (16, AES, 19, CTR), (16, AES, 19, AEADGCM), (16, AES, 19, GCM96),
    (16, AES, 20, PKCS5),
    (16, AES, 21, 128), (16, AES, 21, 192), (16, AES, 21, 256),
    (17, SHA1, NO_PROP, NO_PROP), (17, SHA256, NO_PROP, NO_PROP),
    (17, SHA512, NO_PROP, NO_PROP),
    (18, DH, 22, 2048),
)

_DIGESTS = {SHA1: ("sha1", 20), SHA256: ("sha256", 32),
            SHA512: ("sha512", 64)}


@dataclass(frozen=True)
class AlgQOP:
    cipher: int = AES
    digest: int = SHA256
    key_size: int = 256
    mode: int = CBC
    padding: int = PKCS5
    mech_qop: int = 0
    key_exch: int = DH
    pkey_size: int = 2048

    @property
    def key_bytes(self):
        return self.key_size // 8

    @property
    def digest_len(self):
        return _DIGESTS[self.digest][1]


# ---------------------------------------------------------------- AES


def fold_iv(iv):
    """Folds an IV of any length into one 16-byte block: shorter ones are
    zero-extended, bytes past 16 are added (mod 256) onto position i % 16."""
    block = bytearray(16)
    for i, b in enumerate(iv):
        if i < 16:
            block[i] = b
        else:
            block[i % 16] = (block[i % 16] + b) & 0xFF
    return bytes(block)


def _key(qop, key):
    if qop.cipher != AES:
        raise QvelError(0xe4000108, "cipher not AES")
    if qop.key_size not in (128, 192, 256):
        raise QvelError(0xe400010b, "bad key size")
    if len(key) * 8 < qop.key_size:
        raise QvelError(0xe400010c, "key shorter than key size")
    return bytes(key[:qop.key_bytes])


def encrypted_length(qop, n):
    if qop.mode in (CBC, ECB):
        return (n + 16) // 16 * 16
    if qop.mode in (CFB, OFB):
        if qop.padding == PKCS5:
            return (n + 16) // 16 * 16
        if qop.padding == 0:
            return n
        raise QvelError(0xe4000110, "padding not supported")
    if qop.mode in (GCM, CCM, CTR, AEADGCM, GCM96):
        return n
    raise QvelError(0xe4000111, "mode not supported")


def aes_encrypt(qop, key, iv, plain):
    """Returns (ciphertext, tag or None)."""
    k = _key(qop, key)
    block = fold_iv(iv)
    m = qop.mode
    if m in (CFB, OFB):
        if qop.padding == PKCS5:
            p = 16 - len(plain) % 16
            plain = bytes(plain) + bytes([p]) * p
        elif qop.padding != 0:
            raise QvelError(0xe4000110, "padding not supported")
        c = Cipher(algorithms.AES(k),
                   modes.CFB(block) if m == CFB else modes.OFB(block))
        e = c.encryptor()
        return e.update(bytes(plain)) + e.finalize(), None
    if m in (CBC, ECB):
        pad = _padding.PKCS7(128).padder()
        data = pad.update(bytes(plain)) + pad.finalize()
        c = Cipher(algorithms.AES(k),
                   modes.CBC(block) if m == CBC else modes.ECB())
        e = c.encryptor()
        return e.update(data) + e.finalize(), None
    if m == CTR:
        e = Cipher(algorithms.AES(k), modes.CTR(block)).encryptor()
        return e.update(bytes(plain)) + e.finalize(), None
    if m in (GCM, AEADGCM, GCM96):
        nonce = block if m != GCM96 else block[4:]
        e = Cipher(algorithms.AES(k), modes.GCM(nonce)).encryptor()
        ct = e.update(bytes(plain)) + e.finalize()
        return ct, e.tag
    if m == CCM:
        out = AESCCM(k, tag_length=16).encrypt(block[4:], bytes(plain), None)
        return out[:-16], out[-16:]
    raise QvelError(0xe4000111, "mode not supported")


def aes_decrypt(qop, key, iv, cipher, tag=None):
    k = _key(qop, key)
    block = fold_iv(iv)
    m = qop.mode
    cipher = bytes(cipher)
    if m in (CFB, OFB):
        if qop.padding == PKCS5:
            if len(cipher) % 16:
                raise QvelError(0xe4000114, "ciphertext not whole blocks")
            if not cipher:
                raise QvelError(0xe4000112, "empty ciphertext")
        elif qop.padding != 0:
            raise QvelError(0xe4000110, "padding not supported")
        c = Cipher(algorithms.AES(k),
                   modes.CFB(block) if m == CFB else modes.OFB(block))
        d = c.decryptor()
        out = d.update(cipher) + d.finalize()
        if qop.padding == PKCS5:
            p = out[-1]
            if p == 0 or p > 16:
                raise QvelError(0xe4000116, "bad pad count")
            if out[-p:] != bytes([p]) * p:
                raise QvelError(0xe4000117, "bad pad bytes")
            out = out[:-p]
        return out
    if m in (CBC, ECB):
        c = Cipher(algorithms.AES(k),
                   modes.CBC(block) if m == CBC else modes.ECB())
        d = c.decryptor()
        try:
            data = d.update(cipher) + d.finalize()
            un = _padding.PKCS7(128).unpadder()
            return un.update(data) + un.finalize()
        except ValueError:
            raise QvelError(0xe4000117, "bad block padding") from None
    if m == CTR:
        d = Cipher(algorithms.AES(k), modes.CTR(block)).decryptor()
        return d.update(cipher) + d.finalize()
    if m in (GCM, AEADGCM, GCM96):
        nonce = block if m != GCM96 else block[4:]
        # Only the whole 16-byte tag that every sender writes: a cut one
        # would let a forger guess it.
        if not tag or len(tag) != 16:
            raise QvelError(0xe4000146, "tag missing or cut")
        d = Cipher(algorithms.AES(k), modes.GCM(nonce, bytes(tag))).decryptor()
        out = d.update(cipher)
        try:
            return out + d.finalize()
        except InvalidTag:
            raise QvelError(0xe4000146, "tag check failed") from None
    if m == CCM:
        if not tag or len(tag) != 16:
            raise QvelError(0xe4000109, "tag missing")
        try:
            return AESCCM(k, tag_length=16).decrypt(block[4:],
                                                    cipher + bytes(tag), None)
        except InvalidTag:
            raise QvelError(0xe4000109, "tag check failed") from None
    raise QvelError(0xe4000111, "mode not supported")


def digest(qop, data):
    name, _ = _DIGESTS[qop.digest]
    return hashlib.new(name, bytes(data)).digest()


def hmac(qop, key, data):
    """HMAC keyed with the first key-size/8 bytes of `key`."""
    name, _ = _DIGESTS[qop.digest]
    if len(key) < qop.key_bytes:
        raise QvelError(0xe400014d, "HMAC key too short")
    return _hmac.new(bytes(key[:qop.key_bytes]), bytes(data), name).digest()


# ------------------------------------------------------------ token header

HDR_LEN = 16


def build_header(version, msg_type, byte_var, client_or_server, caps,
                 flags, qop, length, seq):
    if caps & 0x01 and msg_type in (7, 8):
        f = flags | (0x80 if client_or_server else 0)
        return struct.pack(">BBBBIQ", version, msg_type, f & 0xFF, qop,
                           length, seq)
    word = caps if msg_type in (1, 2) and byte_var == 1 else 0
    return struct.pack(">BBBBIIB3x", version, msg_type, byte_var,
                       client_or_server, length, word, flags)


def check_header(data):
    """The first 16 bytes of `data` as an accepted header, or QvelError(3)."""
    if data is None or len(data) < HDR_LEN:
        raise QvelError(3, "header too short")
    h = bytes(data[:HDR_LEN])
    if h[0] not in (1, 3):
        raise QvelError(3, "bad header version")
    if h[1] in (7, 8):
        if h[0] != 3:
            raise QvelError(3, "V3 message type with version 1")
        return h
    if not 1 <= h[1] <= 5 or h[2] not in (1, 2) or h[3] not in (0, 1):
        raise QvelError(3, "bad header fields")
    if h[1] in (3, 4, 5) and h[8:12] != bytes(4):
        raise QvelError(3, "non-zero word in a message header")
    return h


def hdr_flags(h):
    return h[2] if h[1] in (7, 8) else h[12]


def hdr_qop(h):
    """QOP number; for V1 headers the word at offset 8 read big-endian
    (0 in every V1 wrap and MIC header)."""
    return h[3] if h[1] in (7, 8) else struct.unpack(">I", h[8:12])[0]


def hdr_caps(h):
    return struct.unpack(">I", h[8:12])[0]


def hdr_length(h):
    return struct.unpack(">I", h[4:8])[0]


def hdr_seq(h):
    return struct.unpack(">Q", h[8:16])[0]


def set_length(h, n):
    return h[:4] + struct.pack(">I", n & 0xFFFFFFFF) + h[8:]


DUPLICATE, OLD, UNSEQ, GAP = 0x2, 0x4, 0x8, 0x10


def check_sequence(expected, received, replay, sequence):
    """Supplementary status bits for a received sequence number."""
    mask = (1 << 64) - 1
    e, r = expected & mask, received & mask
    if not (replay or sequence) or r == e:
        return 0
    if r == (e - 1) & mask and e != 0:
        return DUPLICATE if replay else 0
    if r < e:
        if sequence:
            return OLD | UNSEQ
        return OLD
    return GAP if sequence else 0


# ------------------------------------------------- DER wrap token encoding


def _der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def _tlv(ident, content):
    return bytes([ident]) + _der_len(len(content)) + bytes(content)


def _int_content(v):
    """Minimal two's-complement content of a signed value."""
    n = 1
    while not -(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1)):
        n += 1
    return (v & ((1 << (8 * n)) - 1)).to_bytes(n, "big")


def _signed(v, bits):
    return v - (1 << bits) if v >= 1 << (bits - 1) else v


def encode_wrap_token(message, hdr, mac=b"", tag=b""):
    fields = [_signed(hdr[0], 8), _signed(hdr[1], 8), _signed(hdr[2], 8),
              _signed(hdr[3], 8), _signed(hdr_length(hdr), 32),
              _signed(hdr_seq(hdr), 64)]
    hcont = b"".join(_tlv(0xC0 + i, _int_content(v))
                     for i, v in enumerate(fields))
    body = _tlv(0xC0, message) + _tlv(0xE1, hcont)
    if mac:
        body += _tlv(0xC2, mac)
    if tag:
        body += _tlv(0xC3, tag)
    return _tlv(0xE0, body)


def _read_tlv(buf, pos, end):
    """(identifier, content start, content end) of the element at pos."""
    if pos + 2 > end:
        raise QvelError(0xe3000115, "element runs past the token")
    ident = buf[pos]
    if ident & 0x1F == 0x1F:
        raise QvelError(0xe3000114, "multi-byte tag")
    n = buf[pos + 1]
    pos += 2
    if n & 0x80:
        k = n & 0x7F
        if k == 0 or k > 4 or pos + k > end:
            raise QvelError(0xe3000115, "bad length")
        n = int.from_bytes(buf[pos:pos + k], "big")
        pos += k
    if pos + n > end:
        raise QvelError(0xe3000115, "element runs past the token")
    return ident, pos, pos + n


def decode_wrap_token(token):
    """(message, header, mac, tag) of a DER wrap token."""
    buf = bytes(token)
    if not buf:
        raise QvelError(0xe10000cd, "empty token")
    ident, s, e = _read_tlv(buf, 0, len(buf))
    if ident != 0xE0 or s == e:
        raise QvelError(0xe3000114, "not a wrap token")
    message = mac = tag = None
    hdr = None
    pos = s
    while pos < e:
        ident, cs, ce = _read_tlv(buf, pos, e)
        if ident & 0xC0 != 0xC0:
            raise QvelError(0xe3000114, "element not private class")
        num = ident & 0x1F
        last = ce == e
        if num == 0 and ident == 0xC0:
            message = buf[cs:ce]
        elif num == 1 and ident == 0xE1:
            hdr = _decode_header(buf, cs, ce)
        elif num == 2 and ident == 0xC2:
            mac = buf[cs:ce]
        elif num == 3 and ident == 0xC3:
            tag = buf[cs:ce]
        elif not last:
            raise QvelError(0xe3000114, "unexpected element")
        pos = ce
    if message is None or hdr is None:
        raise QvelError(0xe3000114, "message or header missing")
    return message, hdr, mac or b"", tag or b""


def _decode_header(buf, s, e):
    vals = {}
    pos = s
    while pos < e:
        ident, cs, ce = _read_tlv(buf, pos, e)
        num = ident & 0x1F
        if ident & 0xE0 != 0xC0 or num > 5:
            if ce == e:
                break
            raise QvelError(0xe3000114, "bad header element")
        c = buf[cs:ce]
        if not c or len(c.lstrip(b"\x00\xff")) > 8 or len(c) > 9:
            raise QvelError(0xe3000114, "bad header integer")
        vals[num] = int.from_bytes(c, "big", signed=True)
        pos = ce
    if len(vals) != 6:
        raise QvelError(0xe3000114, "header incomplete")
    return bytes([vals[i] & 0xFF for i in range(4)]) + \
        struct.pack(">IQ", vals[4] & 0xFFFFFFFF, vals[5] & ((1 << 64) - 1))


# -------------------------------------------------- per-message protection


class ProtState:
    """Protection state of one QOP: its key slice, the peer's capability
    word and the length of the last digest or MAC of the sending side."""

    def __init__(self, qop, key, caps):
        self.qop = qop
        self.key = bytes(key)
        self.caps = caps
        self.L = qop.digest_len
        self.H = digest(qop, self.key) if caps & 0x01 else b""
        self.last_mac_len = 0

    # Legacy tokens: header as a 16-byte trailer.

    def _conf(self, h):
        # The server side adds 0x80 to the V3 flags byte.
        return bool(hdr_flags(h) & 0x04)

    def wrap(self, message, hdr):
        m, L, qop = bytes(message), self.L, self.qop
        if self.caps & 0x01:
            if self._conf(hdr):
                C = encrypted_length(qop, len(m) + L + 16)
                hdr = set_length(hdr, C)
                d = digest(qop, m + self.H + hdr)
                ct, _ = aes_encrypt(qop, self.key, hdr, m + d + hdr)
                return ct + hdr
            hdr = set_length(hdr, len(m) + L + 16)
            return m + digest(qop, m + self.H + hdr) + hdr
        if self._conf(hdr):
            ct, _ = aes_encrypt(qop, self.key, b"\x00", m + digest(qop, m))
            return ct + set_length(hdr, len(ct))
        hdr = set_length(hdr, len(m) + L + 16)
        return m + digest(qop, m) + hdr

    def unwrap(self, token):
        """(message, header) of a legacy wrap token."""
        t, L, qop = bytes(token), self.L, self.qop
        if len(t) < HDR_LEN:
            raise QvelError(3, "token shorter than its trailer")
        hdr = check_header(t[-16:])
        if self.caps & 0x01:
            if hdr[0] != 3 or hdr[1] != 7:
                raise QvelError(3, "not a V3 wrap token")
        elif hdr[0] != 1 or hdr[1] != 3:
            raise QvelError(3, "not a V1 wrap token")
        body = t[:-16]
        if self._conf(hdr):
            iv = hdr if self.caps & 0x01 else b"\x00"
            p = aes_decrypt(qop, self.key, iv, body)
            if self.caps & 0x01:
                if len(p) < L + 16 or p[-16:] != hdr:
                    raise QvelError(5, "header inside differs")
                msg, d = p[:-L - 16], p[-L - 16:-16]
                want = digest(qop, msg + self.H + hdr)
            else:
                if len(p) < L:
                    raise QvelError(0xe400012b, "too short")
                msg, d = p[:-L], p[-L:]
                want = digest(qop, msg)
        else:
            if len(t) < L + 16:
                raise QvelError(3, "token shorter than digest and trailer")
            msg, d = t[:len(t) - L - 16], t[len(t) - L - 16:-16]
            want = digest(qop, msg + self.H + hdr) if self.caps & 0x01 \
                else digest(qop, msg)
        if not _hmac.compare_digest(d, want):
            raise QvelError(0xe400012b, "digest mismatch")
        return msg, hdr

    # DER wrap token (capability 0x10).

    def new_wrap(self, message, hdr):
        """(ciphertext or message, header, mac, tag)."""
        m, qop = bytes(message), self.qop
        if self._conf(hdr):
            C = encrypted_length(qop, len(m) + 16)
            hdr = set_length(hdr, self.last_mac_len + C + 16)
            ct, tag = aes_encrypt(qop, self.key, hdr, m + hdr)
            mac = b""
            if qop.mode not in (AEADGCM, GCM96):
                mac = hmac(qop, self.key, ct)
                self.last_mac_len = len(mac)
            return ct, hdr, mac, tag or b""
        hdr = set_length(hdr, self.L + len(m) + 16)
        mac = hmac(qop, self.key, m + hdr)
        self.last_mac_len = len(mac)
        return m, hdr, mac, b""

    def new_unwrap(self, message, hdr, mac, tag):
        qop = self.qop
        if hdr[0] != 3 or hdr[1] != 7:
            raise QvelError(3, "not a V3 wrap token")
        if self._conf(hdr):
            if qop.mode not in (AEADGCM, GCM96):
                if not mac:
                    raise QvelError(2, "MAC missing")
                if not _hmac.compare_digest(
                        hmac(qop, self.key, message), bytes(mac)):
                    raise QvelError(0xe400012b, "MAC mismatch")
            p = aes_decrypt(qop, self.key, hdr, message, tag or None)
            if len(p) < 16 or p[-16:] != hdr:
                raise QvelError(5, "header inside differs")
            return p[:-16]
        if not mac:
            raise QvelError(2, "MAC missing")
        if len(mac) != self.L or not _hmac.compare_digest(
                hmac(qop, self.key, bytes(message) + hdr), bytes(mac)):
            raise QvelError(0xe400012b, "MAC mismatch")
        return bytes(message)
