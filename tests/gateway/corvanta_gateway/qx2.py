"""The gateway's (acceptor's) side of the QX2 logon mechanism: the
cipher-suites and QOP parcels, the first-token trailer, the Diffie-Hellman
context exchange with its key split, and the per-message protection of the
established context with its sequence numbers.

QX2 itself authenticates no one: user and password travel in the Connect
message, protected with the keys agreed here, and the gateway checks them
against its user table (`QX2Mechanism.check_connect`)."""

import hmac as _hmac
import secrets
import struct

from . import oid_arcs, qvel
from .config import AuthMech
from .errors import GatewayError, E_LOGON_FAILED
from .logon import Mechanism
from .qvel import AlgQOP, QvelError

METHOD_VERSION = bytes([17, 20, 0, 5])

CAP_V3, CAP_QOPS, CAP_LDAPDATA, CAP_DER = 0x01, 0x04, 0x08, 0x10

# Minor status codes of the mechanism.
S_OK = 0x23000190
S_TOKEN = 0xe300019d
S_KEY_MISMATCH = 0xe300019f
S_INTERNAL = 0xe30001a0
S_NOT_READY = 0xe30001ad
S_INVALID = 0xe30001ae
S_QOP_COUNT = 0xe30001af
S_NO_LEGACY = 0xe30001b0
_MAPPED = {0: S_OK, 1: 0xe300019e, 2: S_TOKEN, 3: 0xe3000199,
           4: 0xe300019c, 5: 0xe30001a9, 6: 0xe30001a1, 7: S_INVALID}


def map_status(st):
    return _MAPPED.get(st, st)


class QX2Error(Exception):
    def __init__(self, minor, major=0xd0000, text=""):
        super().__init__(text or "QX2 minor 0x%08x major 0x%x"
                         % (minor, major))
        self.minor = minor
        self.major = major


def oid_der(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        grp = [a & 0x7F]
        a >>= 7
        while a:
            grp.append(0x80 | (a & 0x7F))
            a >>= 7
        out += bytes(reversed(grp))
    return bytes(out)


# ---------------------------------------------------------------- parcels


def _int_content(v):
    n = max(1, (v.bit_length() + 8) // 8)   # room for a clear top bit
    return v.to_bytes(n, "big")


def _tlv(ident, content):
    return qvel._tlv(ident, content)


def encode_cipher_suites(rows=qvel.CIPHER_SUITE_TABLE):
    suites, cur, prev = [], None, None
    for at, av, pt, pv in rows:
        if (at, av) != prev:
            if cur is not None:
                suites.append(cur)
            cur = _tlv(0xC0 | at, _int_content(av))
            prev = (at, av)
        if pt != qvel.NO_PROP and pv != qvel.NO_PROP:
            cur += _tlv(0xC0 | pt, _int_content(pv))
    if cur is not None:
        suites.append(cur)
    return _tlv(0xE1, b"".join(_tlv(0xE2, s) for s in suites))


def _children(buf, s, e):
    out = []
    while s < e:
        ident, cs, ce = qvel._read_tlv(buf, s, e)
        out.append((ident, buf[cs:ce], cs, ce))
        s = ce
    return out


def parse_cipher_suites(parcel):
    """List of suites, each a list of (tag number, value) pairs."""
    buf = bytes(parcel)
    try:
        ident, s, e = qvel._read_tlv(buf, 0, len(buf))
        if ident != 0xE1:
            raise QvelError(0xe10000e2)
        suites = []
        for ident, _, cs, ce in _children(buf, s, e):
            if ident != 0xE2:
                raise QvelError(0xe10000e2)
            items = []
            for iid, c, _, _ in _children(buf, cs, ce):
                if iid & 0xE0 != 0xC0 or not c:
                    raise QvelError(0xe10000e2)
                items.append((iid & 0x1F, int.from_bytes(c, "big",
                                                         signed=True)))
            suites.append(items)
        return suites
    except QvelError:
        raise QX2Error(0xe10000e2, text="malformed cipher-suites parcel") \
            from None


def property_supported(suites, alg_tag, alg_val, prop_tag, prop_val):
    for items in suites:
        alg = prop = False
        for tag, val in items:
            if tag == alg_tag:
                if val != alg_val:
                    break
                alg = True
            if tag == prop_tag and val == prop_val:
                prop = True
        if alg and (prop or prop_val == qvel.NO_PROP):
            return True
    return False


def qop_supported(qop, suites):
    return (property_supported(suites, 16, qop.cipher, 21, qop.key_size) and
            property_supported(suites, 16, qop.cipher, 19, qop.mode) and
            property_supported(suites, 16, qop.cipher, 20, qop.padding) and
            property_supported(suites, 17, qop.digest, qvel.NO_PROP,
                               qvel.NO_PROP) and
            property_supported(suites, 18, qop.key_exch, 22, qop.pkey_size))


def encode_qop_parcel(qops):
    kids = b""
    for i, q in enumerate(qops):
        body = b"".join(_tlv(0xC0 | t, _int_content(v)) for t, v in (
            (16, q.cipher), (19, q.mode), (20, q.padding), (21, q.key_size),
            (17, q.digest), (18, q.key_exch), (22, q.pkey_size)))
        kids += _tlv(0xE4 + i, body)
    return _tlv(0xE3, kids)


def decode_qop_parcel(parcel):
    buf = bytes(parcel)
    try:
        ident, s, e = qvel._read_tlv(buf, 0, len(buf))
        if ident != 0xE3:
            raise QvelError(0xe10000e1)
        out = []
        for ident, _, cs, ce in _children(buf, s, e):
            if ident & 0xE0 != 0xE0 or not 4 <= ident & 0x1F <= 7:
                raise QvelError(0xe10000e1)
            f = {}
            for iid, c, _, _ in _children(buf, cs, ce):
                if iid & 0xE0 != 0xC0 or not c:
                    raise QvelError(0xe10000e1)
                f[iid & 0x1F] = int.from_bytes(c, "big") & 0xFFFFFFFF
            out.append(AlgQOP(cipher=f.get(16, 0), digest=f.get(17, 0),
                              key_exch=f.get(18, 0), mode=f.get(19, 0),
                              padding=f.get(20, 0), key_size=f.get(21, 0),
                              pkey_size=f.get(22, 0),
                              mech_qop=(ident & 0x1F) - 4))
        return out
    except QvelError:
        raise QX2Error(0xe10000e1, text="malformed QOP parcel") from None


def _with_qop(q, n):
    return AlgQOP(q.cipher, q.digest, q.key_size, q.mode, q.padding, n,
                  q.key_exch, q.pkey_size)


def calculate_qops(suites, default, low=(), medium=(), high=()):
    """The acceptor's four QOPs for the initiator's cipher suites."""
    if not default:
        raise QX2Error(0xe10000dc, text="no default QOP")
    chosen = next((q for q in default if qop_supported(q, suites)), None)
    if chosen is None:
        raise QX2Error(0xe10000dd, text="no default QOP supported by peer")
    out = [_with_qop(chosen, 0)]
    for n, lst in ((1, low), (2, medium), (3, high)):
        if not lst:
            out.append(_with_qop(chosen, n))
        else:
            q = next((q for q in lst if qop_supported(q, suites)), None)
            out.append(_with_qop(q, n) if q else _with_qop(lst[0], 999))
    return out


def _q(key_size, mode, dig):
    return AlgQOP(qvel.AES, dig, key_size, mode, qvel.PKCS5)


# The mechanism's default-level QOP list as the gateway ships it.
DEFAULT_QOPS = (
    _q(128, qvel.GCM96, qvel.SHA256), _q(192, qvel.GCM96, qvel.SHA256),
    _q(256, qvel.GCM96, qvel.SHA256), _q(128, qvel.AEADGCM, qvel.SHA256),
    _q(192, qvel.AEADGCM, qvel.SHA256), _q(256, qvel.AEADGCM, qvel.SHA256),
    _q(128, qvel.GCM, qvel.SHA256), _q(128, qvel.CBC, qvel.SHA1),
    _q(192, qvel.GCM, qvel.SHA256), _q(192, qvel.CBC, qvel.SHA1),
    _q(256, qvel.GCM, qvel.SHA256), _q(256, qvel.CBC, qvel.SHA1),
)


# --------------------------------------------------------- first-token trailer


def remove_trailer(token):
    """(mechanism token, mechanism OID contents, QOP OID contents or None)
    of a first token carrying the mechanism trailer."""
    t = bytes(token)
    L = len(t)
    bad = QX2Error(0xe10000c6, 0x90000, "bad first-token trailer")
    if L < 8 or t[-1] != 0x01 or t[L - 6] not in (0, 1) or \
            t[L - 5] or t[L - 4]:
        raise bad
    k = t[L - 6]
    T = struct.unpack(">H", t[L - 3:L - 1])[0]
    if T > L or T < 8 or t[L - T] != 0x06:
        raise bad
    n = t[L - T + 1]
    if T < n + 3 * k + 8:
        raise bad
    oid = t[L - T + 2:L - T + 2 + n]
    qop_oid = None
    if k == 1:
        p = L - T + n + 2
        if t[p] != 0x46 or T != n + t[p + 1] + 10:
            raise bad
        qop_oid = t[p + 2:p + 2 + t[p + 1]]
    return t[:L - T], oid, qop_oid


# ---------------------------------------------------------- Diffie-Hellman

# A 2048-bit MODP prime; the gateway's settings may replace P and G.
DH_P2048 = (
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF")
DH_P640 = (
    "c69a47c6c84dc211f3df6c3010d3f4c1de09fce5350450d34df913419802e939"
    "ae6e5be9bb8933e53a54fb48f55ed14ec9c7d84c0939bdae07fed418476061a6"
    "be0ee37358653f53ece81452fe622f13")
DH_G = "05"


def key_from_text(text, is_g=False):
    """A key property: two hex digits per byte, most significant first.
    The generator written as "05" and 158 zeros reads as 5."""
    if is_g and text == "05" + "0" * 158:
        text = "0" * 158 + "05"
    return bytes.fromhex(text)


def dh_secret_layout(value, size):
    """The agreed value as the key split cuts it: big-endian without
    leading zero bytes, then zero bytes up to the prime's size."""
    raw = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return raw + bytes(size - len(raw))


# ---------------------------------------------------------------- acceptor

CTX_NEW, CTX_COMPUTE_KEY, CTX_SETUP_COMPLETE = 0, 2, 4

INIT_MSG = struct.Struct(">4sIIIIII36x")


class AcceptorContext:
    """One QX2 security context on the gateway's side."""

    def __init__(self, mech):
        self.mech = mech
        self.state = CTX_NEW
        self.peer_caps = 0
        self.qops = None
        self.prot = []
        self.prot_ready = False
        self.my_seq = self.peer_seq = 0
        self.secret = None
        self.P = self.G = None
        self.verify_dh = mech.verify_dh_key

    # Token 1 -> token 2.
    def accept_first(self, token):
        t = bytes(token)
        if len(t) < 80:
            raise QX2Error(S_TOKEN, 0x90000, "first token too short")
        try:
            hdr = qvel.check_header(t)
            caps = qvel.hdr_caps(hdr)
        except QvelError:
            # A header that fails the check counts as offering nothing.
            hdr, caps = None, 0
        if hdr is not None and (hdr[1] != 1 or hdr[2] != 1 or hdr[3] != 0):
            raise QX2Error(S_TOKEN, 0x90000, "not a client's first token")
        _, _, _, _, _, parcel_len, _ = INIT_MSG.unpack_from(t, 16)
        if 80 + parcel_len > len(t):
            raise QX2Error(S_TOKEN, 0x90000, "parcel runs past the token")
        self.peer_caps = caps
        answer = (caps & 0x14) | 0x01 if caps & CAP_V3 else 0
        self.caps = answer
        if caps & CAP_V3:
            self.my_seq = self.peer_seq = 1
        qop_parcel = b""
        if caps & CAP_QOPS:
            suites = parse_cipher_suites(t[80:80 + parcel_len])
            self.qops = calculate_qops(suites, *self.mech.qop_lists)
            qop_parcel = encode_qop_parcel(self.qops)
            if len(self.qops) != 4:
                raise QX2Error(S_QOP_COUNT)
            P, G = self.mech.dh_p2048, self.mech.dh_g2048
        else:
            if self.mech.legacy_qop is None:
                raise QX2Error(S_NO_LEGACY, text="no legacy QOP")
            self.qops = [self.mech.legacy_qop]
            P, G = self.mech.dh_p, self.mech.dh_g
        self.P, self.G = P, G
        size = len(P)
        if size not in (64, 80, 128, 256) or len(G) != size:
            raise QX2Error(0xe40000d4, text="bad Diffie-Hellman parameters")
        self.size = size
        p = int.from_bytes(P, "big")
        self._priv = secrets.randbits(512) | 1
        pub = pow(int.from_bytes(G, "big"), self._priv, p)
        pub_b = pub.to_bytes(size, "big")
        init = INIT_MSG.pack(METHOD_VERSION, size, len(G), size,
                             1 if self.verify_dh else 0,
                             len(qop_parcel) if caps & CAP_QOPS else 0, 0)
        body = init + P + G + pub_b + qop_parcel
        version = 3 if caps & CAP_V3 else 1
        hdr2 = qvel.build_header(version, 2, 1, 1, answer, 0, 0, len(body), 0)
        self.state = CTX_COMPUTE_KEY
        return hdr2 + body

    # Token 3 -> token 4 (or nothing).
    def accept_keys(self, token):
        t = bytes(token)
        size = self.size
        if len(t) < 16 + size:
            raise QX2Error(S_TOKEN, 0x90000, "third token too short")
        peer = int.from_bytes(t[16:16 + size], "big")
        p = int.from_bytes(self.P, "big")
        if not 1 < peer < p - 1:
            raise QX2Error(0xe40000e7, text="peer public key refused")
        self.secret = dh_secret_layout(pow(peer, self._priv, p), size)
        self._priv = None
        self._split_keys()
        self.prot_ready = True
        reply = b""
        if self.verify_dh:
            try:
                got = self.unwrap(t[16 + size:])[0]
                verdict = 0 if _hmac.compare_digest(got, self.secret) else 1
            except (QX2Error, QvelError):
                verdict = 1
            if verdict:
                raise QX2Error(S_KEY_MISMATCH, text="secret key differs")
            reply = b"\x00"
        self.state = CTX_SETUP_COMPLETE
        return reply

    def _split_keys(self):
        self.prot = []
        if self.peer_caps & CAP_QOPS:
            off = 0
            for q in self.qops:
                sl = self.secret[off:off + q.key_bytes]
                if len(sl) < q.key_bytes:
                    raise QX2Error(S_INTERNAL, 0x80000,
                                   "secret too short for the key sizes")
                self.prot.append(qvel.ProtState(q, sl, self.peer_caps))
                off += q.key_bytes
        else:
            # Cipher key from the secret's start; the protection state
            # only holds the secret under the V3 capability.
            q = self.qops[0]
            self.prot.append(_LegacyProt(q, self.secret, self.peer_caps))

    # Per-message protection.
    def _check_qop(self, qop):
        limit = 4 if self.peer_caps & CAP_QOPS else 1
        if not 0 <= qop < limit:
            raise QX2Error(S_INVALID, 0xe0000, "bad QOP")

    def wrap(self, message, confidential=True, qop=0):
        if not self.prot_ready:
            raise QX2Error(S_NOT_READY)
        self._check_qop(qop)
        caps = self.peer_caps
        if caps & CAP_V3:
            hdr = qvel.build_header(3, 7, 2, 1, 1, 4 if confidential else 0,
                                    qop, 0, self.my_seq)
        else:
            hdr = qvel.build_header(1, 3, 2, 1, 0xFF,
                                    4 if confidential else 0, qop, 0, 0)
        st = self.prot[qop]
        try:
            if caps & CAP_DER:
                m, h, mac, tag = st.new_wrap(message, hdr)
                out = qvel.encode_wrap_token(m, h, mac, tag)
            else:
                out = st.wrap(message, hdr)
        except QvelError as e:
            raise QX2Error(map_status(e.status)) from None
        self.my_seq += 1
        return out

    def unwrap(self, token):
        """(message, confidential, qop, supplementary bits)."""
        if not self.prot_ready:
            raise QX2Error(S_NOT_READY)
        if not token:
            raise QX2Error(S_INVALID)
        caps = self.peer_caps
        try:
            if caps & CAP_DER:
                m, hdr, mac, tag = qvel.decode_wrap_token(token)
            else:
                if len(token) < 16:
                    raise QvelError(3, "token shorter than its trailer")
                hdr = qvel.check_header(bytes(token)[-16:])
            qop = qvel.hdr_qop(hdr)
            self._check_qop(qop)
            st = self.prot[qop]
            if caps & CAP_DER:
                msg = st.new_unwrap(m, hdr, mac, tag)
            else:
                msg, _ = st.unwrap(token)
        except QvelError as e:
            raise QX2Error(map_status(e.status)) from None
        supp = 0
        if caps & CAP_V3:
            supp = qvel.check_sequence(self.peer_seq, qvel.hdr_seq(hdr),
                                       self.mech.replay, self.mech.sequence)
        self.peer_seq += 1
        return msg, qvel.hdr_flags(hdr) & 0x04 == 4, qop, supp


class _LegacyProt(qvel.ProtState):
    """Legacy QOP: the cipher is keyed from the secret's start, while the
    secret-key digest exists only under the V3 capability."""

    def __init__(self, qop, secret, caps):
        super().__init__(qop, secret if caps & CAP_V3 else b"", caps)
        self.key = bytes(secret)


# ------------------------------------------------- the gateway's mechanism


def parse_credentials(text):
    """(user, password, account) of the Connect message's credential text:
    "user","password",'account' with quotes doubled inside, empty fields
    written as nothing."""
    s = text.decode("utf-8") if isinstance(text, (bytes, bytearray)) \
        else text
    fields, i, n = [], 0, len(s)
    while True:
        if i < n and s[i] in "\"'":
            q, i, val = s[i], i + 1, []
            while True:
                if i >= n:
                    raise ValueError("unterminated quoted field")
                if s[i] == q:
                    if i + 1 < n and s[i + 1] == q:
                        val.append(q)
                        i += 2
                        continue
                    i += 1
                    break
                val.append(s[i])
                i += 1
            fields.append("".join(val))
        else:
            fields.append("")
        if i >= n:
            break
        if s[i] != ",":
            raise ValueError("text after a quoted field")
        i += 1
    if len(fields) > 3:
        raise ValueError("too many fields")
    fields += [""] * (3 - len(fields))
    return tuple(fields)




def unwrap_protected(ctx, token, errors, fail):
    """Opens a protected message from the host for a mechanism's context
    (None when there is none ready); errors are the context's exceptions,
    which fail turns into the gateway's logon failure."""
    if ctx is None:
        raise GatewayError(E_LOGON_FAILED, "No security context to "
                           "unwrap the message.")
    try:
        msg, _, _, supp = ctx.unwrap(token)
    except errors as e:
        raise fail(e) from None
    if supp:
        raise GatewayError(E_LOGON_FAILED, "Protected message out of "
                           "order or replayed (0x%x)." % supp)
    return msg


def wrap_protected(ctx, clear, confidential, errors, fail):
    """Protects a message to the host; the counterpart of unwrap_protected."""
    if ctx is None:
        raise GatewayError(E_LOGON_FAILED, "No security context to wrap "
                           "the message.")
    try:
        return ctx.wrap(clear, confidential)
    except errors as e:
        raise fail(e) from None


class QX2Mechanism(Mechanism):
    """QX2 on the gateway: the context exchange in the Assign and
    single-sign-on messages, the user table that the Connect message's
    credentials are checked against, and the protection of messages once the
    context is set up.

    `users` maps user names to passwords. The Diffie-Hellman parameters are
    hex texts (two digits per byte); `legacy_qop` (an AlgQOP or None) serves
    clients that do not negotiate four QOPs."""

    name = "QX2"

    def __init__(self, users=None, verify_dh_key=True, replay=True,
                 sequence=True, default_qops=DEFAULT_QOPS, low_qops=(),
                 medium_qops=(), high_qops=(), legacy_qop=None,
                 dh_p=DH_P640, dh_g="05" + "0" * 158, dh_p2048=DH_P2048,
                 dh_g2048="0" * 510 + "05"):
        self.users = dict(users or {})
        self.verify_dh_key = verify_dh_key
        self.replay = replay
        self.sequence = sequence
        self.qop_lists = (tuple(default_qops), tuple(low_qops),
                          tuple(medium_qops), tuple(high_qops))
        self.legacy_qop = legacy_qop
        self.dh_p, self.dh_g = key_from_text(dh_p), key_from_text(dh_g, True)
        self.dh_p2048 = key_from_text(dh_p2048)
        self.dh_g2048 = key_from_text(dh_g2048)
        self.oid = oid_der(oid_arcs.mechanism_oid("QX2"))

    @staticmethod
    def _fail(e):
        if isinstance(e, QX2Error):
            return GatewayError(E_LOGON_FAILED, "QX2 logon failed (minor "
                                "0x%08x)." % e.minor)
        return GatewayError(E_LOGON_FAILED, "QX2 logon failed: %s" % e)

    def auth_mech(self):
        """The PCLAUTHMECH offer: QX2 as the gateway's default mechanism."""
        return AuthMech(self.oid, default=True)

    def first_token(self, conn, token):
        ctx = AcceptorContext(self)
        conn.mech_state = ctx
        try:
            body, oid, _ = remove_trailer(token)
            if oid != self.oid:
                raise QX2Error(0xe1000082, 0x10000, "not the QX2 mechanism")
            return ctx.accept_first(body), False
        except (QX2Error, QvelError) as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def next_token(self, conn, trip, token):
        ctx = conn.mech_state
        if not isinstance(ctx, AcceptorContext) or \
                ctx.state != CTX_COMPUTE_KEY:
            raise GatewayError(E_LOGON_FAILED, "QX2 token out of turn.")
        try:
            return ctx.accept_keys(token), True
        except (QX2Error, QvelError) as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def check_connect(self, conn, credentials):
        ctx = conn.mech_state
        if not isinstance(ctx, AcceptorContext) or \
                ctx.state != CTX_SETUP_COMPLETE:
            raise GatewayError(E_LOGON_FAILED, "Connect before the QX2 "
                               "context was set up.")
        try:
            user, password, _ = parse_credentials(credentials)
        except (ValueError, UnicodeDecodeError):
            raise GatewayError(E_LOGON_FAILED, "The credential text is not "
                               "well formed.") from None
        known = self.users.get(user)
        ok = known is not None and _hmac.compare_digest(
            known.encode("utf-8"), password.encode("utf-8"))
        if not ok:
            # One text for an unknown user and a wrong password.
            raise GatewayError(E_LOGON_FAILED, "The UserId, Password or "
                               "Account is invalid.")

    def _protected(self, conn):
        ctx = conn.mech_state
        if not isinstance(ctx, AcceptorContext):
            return None
        return ctx

    def unwrap(self, conn, token):
        return unwrap_protected(self._protected(conn), token,
                                QX2Error, self._fail)

    def wrap(self, conn, clear, confidential):
        return wrap_protected(self._protected(conn), clear,
                              confidential, QX2Error, self._fail)
