"""The gateway's (acceptor's) side of the JWT logon mechanism.

Three DER tokens: the client's ClientInfoToken (header and cipher suites,
followed by the first-token trailer), the gateway's ServerInfoToken (header,
Diffie-Hellman P, G and public key, four QOPs) and the client's EncryptedJwt
(header, its public key, and the payload {token, extra logon data} as a DER
wrap token under QOP 0 with sequence number 1). The gateway does not look
inside the token: it accepts exactly the token it was configured with.
Messages are then protected with V3 headers and DER wrap tokens under the
four QOPs, with sequence numbers checked."""

import hmac as _hmac
import struct

from . import oid_arcs, qvel, qx2
from .config import AuthMech
from .errors import GatewayError, E_LOGON_FAILED
from .ldap import DHKeyPair, LdapError, ProtectedContext, split_keys
from .logon import Mechanism
from .qvel import QvelError


# Minor statuses (0xe3000000 + number) and the core's DER codes.
S_ARGUMENT = 0xe300044e         # 1102
S_TOKEN = 0xe300045c            # 1116
S_HEADER = 0xe300045d           # 1117
S_NOT_READY = 0xe300045a        # 1114
S_INVALID = 0xe300045b          # 1115
S_QOP_COUNT = 0xe3000464        # 1124
S_KEY_EXCHANGE = 0xe3000467     # 1127
S_EMPTY_HEADER = 0xe3000453     # 1107
S_EMPTY_KX = 0xe3000455         # 1109
S_EMPTY_DH = 0xe3000456         # 1110
S_NOT_SEQUENCE = 0xe10000f9
S_NOT_ITEM = 0xe10000fa
S_TAG_NOT_FOUND = 0xe10000fb
_MAPPED = {1: 0xe3000451, 2: S_TOKEN, 3: S_HEADER, 4: 0xe3000462,
           6: 0xe3000458}


class JwtError(LdapError):
    def __init__(self, minor, text=""):
        super().__init__(minor, text or "JWT minor 0x%08x" % minor)


# -------------------------------------------------------------- DER pieces


def _tlv(ident, content):
    return qvel._tlv(ident, content)


def byte_item(tag, b):
    """A one-byte INTEGER item: the byte as a signed 8-bit value, so always
    exactly that one octet."""
    return _tlv(0xC0 | tag, bytes([b & 0xFF]))


def caps_item(tag, word):
    """The capability word with its bytes reversed, as a signed 32-bit
    INTEGER in the fewest octets."""
    v = int.from_bytes(struct.pack("<I", word & 0xFFFFFFFF), "big")
    return _tlv(0xC0 | tag, qvel._int_content(qvel._signed(v, 32)))


def token_header(tag, version, msg_type, cos, caps, flags):
    return _tlv(0xE0 | tag, byte_item(0, version) + byte_item(1, msg_type) +
                byte_item(2, cos) + caps_item(3, caps) +
                byte_item(4, flags))


class _Seq:
    """The children of one constructed element, found by tag number."""

    def __init__(self, buf, s, e, empty_status):
        self.buf = buf
        self.kids = []
        try:
            while s < e:
                ident, cs, ce = qvel._read_tlv(buf, s, e)
                self.kids.append((ident, cs, ce))
                s = ce
        except QvelError as err:
            raise JwtError(err.status, str(err)) from None
        if not self.kids:
            raise JwtError(empty_status, "sequence without children")

    def _find(self, tag):
        for ident, cs, ce in self.kids:
            if ident & 0xC0 == 0xC0 and ident & 0x1F == tag:
                return ident, cs, ce
        return None

    def seq(self, tag, empty_status):
        f = self._find(tag)
        if f is None:
            raise JwtError(S_TAG_NOT_FOUND, "no sequence %d" % tag)
        if not f[0] & 0x20:
            raise JwtError(S_NOT_SEQUENCE, "item %d where a sequence is "
                           "needed" % tag)
        return _Seq(self.buf, f[1], f[2], empty_status)

    def item(self, tag, required=True):
        f = self._find(tag)
        if f is None:
            if required:
                raise JwtError(S_TAG_NOT_FOUND, "no item %d" % tag)
            return None
        if f[0] & 0x20:
            raise JwtError(S_NOT_ITEM, "sequence %d where an item is "
                           "needed" % tag)
        return self.buf[f[1]:f[2]]

    def integer(self, tag, bits):
        c = self.item(tag)
        if not c or len(c.lstrip(b"\x00\xff")) > 8 or len(c) > 9:
            raise JwtError(S_NOT_ITEM, "bad integer %d" % tag)
        return int.from_bytes(c, "big", signed=True) & ((1 << bits) - 1)


def _top(token, tag, empty_status):
    buf = bytes(token)
    try:
        ident, s, e = qvel._read_tlv(buf, 0, len(buf))
    except QvelError as err:
        raise JwtError(err.status, str(err)) from None
    if not ident & 0x20:
        raise JwtError(S_NOT_SEQUENCE, "outer element is not a sequence")
    if ident != 0xE0 | tag:
        raise JwtError(S_TAG_NOT_FOUND, "outer tag 0x%02x" % ident)
    if e != len(buf):
        raise JwtError(S_TOKEN, "bytes after the token")
    return _Seq(buf, s, e, empty_status)


def read_header(seq):
    h = seq.seq(0, S_EMPTY_HEADER)
    word = h.integer(3, 32)
    return {"version": h.integer(0, 8), "msg_type": h.integer(1, 8),
            "cos": h.integer(2, 8),
            "caps": struct.unpack("<I", word.to_bytes(4, "big"))[0],
            "flags": h.integer(4, 8)}


def parse_client_info(token):
    """(header, cipher-suites parcel) of a ClientInfoToken."""
    seq = _top(token, 0, 0xe3000452)
    return read_header(seq), seq.item(1)


def server_info_token(caps, flags, P, G, public, qop_parcel):
    kx = _tlv(0xE1, byte_item(0, 0) + _tlv(0xE1, _tlv(0xC0, P) +
                                          _tlv(0xC1, G) +
                                          _tlv(0xC2, public)))
    return _tlv(0xE1, token_header(0, 1, 2, 1, caps, flags) + kx +
                _tlv(0xC2, qop_parcel))


def parse_encrypted_jwt(token):
    """(header, client public key, encrypted payload) of an EncryptedJwt."""
    seq = _top(token, 2, S_TOKEN)
    hdr = read_header(seq)
    kx = seq.seq(1, S_EMPTY_KX)
    if kx.integer(0, 8) != 0:
        raise JwtError(S_KEY_EXCHANGE, "key exchange is not Diffie-Hellman")
    dh = kx.seq(1, S_EMPTY_DH)
    pub = dh.item(2)
    payload = seq.item(2)
    if not pub or not payload:
        raise JwtError(S_TAG_NOT_FOUND, "public key or payload empty")
    return hdr, pub, payload


def parse_payload(data):
    """(token, extra logon data) of the decrypted payload."""
    seq = _top(data, 0, S_TOKEN)
    tok = seq.item(0)
    if not tok:
        raise JwtError(S_TOKEN, "empty token in the payload")
    return tok, seq.item(1, required=False) or b""


# ---------------------------------------------------------------- acceptor

CTX_NEW, CTX_SENT, CTX_COMPLETE = 0, 1, 3


class JwtAcceptorContext(ProtectedContext):

    error = JwtError
    mapped = _MAPPED
    s_invalid, s_not_ready = S_INVALID, S_NOT_READY

    def __init__(self, mech):
        super().__init__()
        self.mech = mech
        self.state = CTX_NEW
        self.qops = None
        self.dh = None
        self.replay, self.sequence = mech.replay, mech.sequence
        self.extra = b""

    def accept_first(self, token):
        hdr, parcel = parse_client_info(token)
        if (hdr["version"], hdr["msg_type"], hdr["cos"]) != (1, 1, 0):
            raise JwtError(S_TOKEN, "not a ClientInfoToken header")
        if not parcel:
            raise JwtError(S_TOKEN, "empty cipher-suites parcel")
        suites = qx2.parse_cipher_suites(parcel)
        self.qops = qx2.calculate_qops(suites, *self.mech.qop_lists)
        if len(self.qops) != 4:
            raise JwtError(S_QOP_COUNT)
        self.dh = DHKeyPair(self.mech.dh_p, self.mech.dh_g)
        self.state = CTX_SENT
        return server_info_token(self.mech.caps, hdr["flags"], self.dh.P,
                                 self.dh.G, self.dh.public,
                                 qx2.encode_qop_parcel(self.qops))

    def accept_encrypted(self, token):
        hdr, pub, payload = parse_encrypted_jwt(token)
        if (hdr["version"], hdr["msg_type"], hdr["cos"]) != (3, 1, 0):
            raise JwtError(S_TOKEN, "not an EncryptedJwt header")
        try:
            secret = self.dh.secret(pub)
        except LdapError as e:
            # algorithm-layer codes pass on; a wrong key length is a token
            # that is not as expected
            raise JwtError(e.minor if e.minor >> 24 == 0xe4 else S_TOKEN,
                           str(e)) from None
        # The client always protects with V3 headers and DER wrap tokens,
        # whatever capability word the gateway answered.
        self.caps = 0x15
        self.prot = split_keys(secret, self.qops, self.caps)
        self.nqops = 4
        self.my_seq = self.peer_seq = 1
        self.prot_ready = True
        msg, conf, qop, supp = self.unwrap(payload)
        if not conf or qop != 0 or supp:
            raise JwtError(S_TOKEN, "payload not wrapped with "
                           "confidentiality under QOP 0 as number 1")
        tok, self.extra = parse_payload(msg)
        if not _hmac.compare_digest(tok, self.mech.token):
            raise GatewayError(E_LOGON_FAILED, "The JWT token is not "
                               "valid.")
        self.state = CTX_COMPLETE
        return b""


class JwtMechanism(Mechanism):
    """JWT on the gateway: accepts exactly `token` (bytes or text). `caps`
    is the capability word of the gateway's token; the Diffie-Hellman
    parameters are hex texts (2048 bits by default)."""

    name = "JWT"

    def __init__(self, token, caps=0x15, replay=True, sequence=True,
                 default_qops=qx2.DEFAULT_QOPS, low_qops=(), medium_qops=(),
                 high_qops=(), dh_p=qx2.DH_P2048, dh_g="0" * 510 + "05"):
        self.token = token.encode("utf-8") if isinstance(token, str) \
            else bytes(token)
        if not self.token:
            raise ValueError("the accepted JWT token is empty")
        self.caps = caps
        self.replay, self.sequence = replay, sequence
        self.qop_lists = (tuple(default_qops), tuple(low_qops),
                          tuple(medium_qops), tuple(high_qops))
        self.dh_p = qx2.key_from_text(dh_p)
        self.dh_g = qx2.key_from_text(dh_g, True)
        self.oid = qx2.oid_der(oid_arcs.mechanism_oid("JWT"))

    def auth_mech(self):
        return AuthMech(self.oid)

    @staticmethod
    def _fail(e):
        if isinstance(e, GatewayError):
            return e
        minor = getattr(e, "minor", 0)
        return GatewayError(E_LOGON_FAILED, "JWT logon failed (minor "
                            "0x%08x): %s" % (minor, e))

    _ERRORS = (LdapError, qx2.QX2Error, QvelError, GatewayError)

    def first_token(self, conn, token):
        ctx = JwtAcceptorContext(self)
        conn.mech_state = ctx
        try:
            body, oid, _ = qx2.remove_trailer(token)
            if oid != self.oid:
                raise JwtError(0xe1000082, "not the JWT mechanism")
            return ctx.accept_first(body), False
        except self._ERRORS as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def next_token(self, conn, trip, token):
        ctx = conn.mech_state
        if not isinstance(ctx, JwtAcceptorContext) or ctx.state != CTX_SENT:
            raise GatewayError(E_LOGON_FAILED, "JWT token out of turn.")
        try:
            return ctx.accept_encrypted(token), True
        except self._ERRORS as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def check_connect(self, conn, credentials):
        ctx = conn.mech_state
        if not isinstance(ctx, JwtAcceptorContext) or \
                ctx.state != CTX_COMPLETE:
            raise GatewayError(E_LOGON_FAILED, "Connect before the JWT "
                               "context was set up.")

    def _protected(self, conn):
        ctx = conn.mech_state
        if not isinstance(ctx, JwtAcceptorContext) or not ctx.prot_ready:
            return None
        return ctx

    def unwrap(self, conn, token):
        return qx2.unwrap_protected(self._protected(conn), token,
                                    LdapError, self._fail)

    def wrap(self, conn, clear, confidential):
        return qx2.wrap_protected(self._protected(conn), clear,
                                  confidential, LdapError, self._fail)
