"""The gateway's (acceptor's) side of the LDAP logon mechanism.

The client offers its capability word in a first token with its cipher
suites; the gateway answers with the Diffie-Hellman parameters, its public
key and (with capability 0x04) four QOPs; the client sends its public key and
the logon text (user@@password and logon-data items) wrapped under QOP 0,
either in the same token (capability 0x08) or in a third one. The gateway
checks user and password against its user table, and answers with the
user-property records of its directory entry for the user. Messages are then
protected like QX2's, under the capabilities the gateway answered.

The directory is a stand-in: an entry per user names the database user, the
LDAP URL, roles, profiles and the users it may assume."""

import hmac as _hmac
import secrets
import struct
from dataclasses import dataclass, field

from . import oid_arcs, qvel, qx2
from .config import AuthMech
from .errors import GatewayError, E_LOGON_FAILED
from .logon import Mechanism
from .qvel import AlgQOP, QvelError

METHOD_VERSION = qx2.METHOD_VERSION
CAP_V3, CAP_QOPS, CAP_LOGDATA, CAP_DER = 0x01, 0x04, 0x08, 0x10

# The fixed protection level without four QOPs: AES-128, OFB, PKCS5
# padding, SHA-1.
LEGACY_QOP = AlgQOP(qvel.AES, qvel.SHA1, 128, qvel.OFB, qvel.PKCS5)

# Minor statuses of the mechanism (0xe3000000 + number).
S_TOKEN = 0xe3000226            # token different from the expected one
S_HEADER = 0xe3000201           # header or trailer not proper
S_LENGTHS = 0xe30001f7          # buffer lengths do not match
S_INVALID = 0xe3000227
S_NOT_READY = 0xe3000225
S_QOP_COUNT = 0xe300022b
S_SYNTAX = 0xe300020a
S_PROFILE_NEEDED = 0xe3000219
S_PROFILE_DENIED = 0xe300021b
S_USER_NEEDED = 0xe300021a
S_USER_DENIED = 0xe300021c
_MAPPED = {1: 0xe30001f5, 2: S_TOKEN, 3: S_HEADER, 4: 0xe30001f6,
           5: 0xe3000204, 6: 0xe3000228, 7: S_INVALID}


class LdapError(Exception):
    def __init__(self, minor, text=""):
        super().__init__(text or "LDAP minor 0x%08x" % minor)
        self.minor = minor


def normalise_caps(offer, allowed):
    """The capability word the gateway answers. The DER wrap token needs V3
    headers (its unwrap refuses V1 ones) and an HMAC key, which only the
    four-QOP key split gives; without both it is not answered."""
    caps = offer & allowed & 0x1D
    if caps & CAP_DER and (caps & (CAP_V3 | CAP_QOPS)) != (CAP_V3 | CAP_QOPS):
        caps &= ~CAP_DER
    return caps


# ------------------------------------------------------ protected messages


class ProtectedContext:
    """Per-message protection of an established context on the gateway's
    side: V3 or V1 headers, legacy or DER tokens by the capability word,
    sequence numbers from 1 under V3. Subclasses fill `prot` (one
    ProtState per QOP), `caps`, `nqops` and the sequence switches."""

    error = LdapError
    mapped = _MAPPED
    s_invalid, s_not_ready = S_INVALID, S_NOT_READY

    def __init__(self):
        self.caps = 0
        self.prot = []
        self.nqops = 1
        self.prot_ready = False
        self.my_seq = self.peer_seq = 0
        self.replay = self.sequence = True

    def _check_qop(self, qop):
        if not 0 <= qop < self.nqops:
            raise self.error(self.s_invalid, "bad QOP %d" % qop)

    def wrap(self, message, confidential=True, qop=0):
        if not self.prot_ready:
            raise self.error(self.s_not_ready, "context not ready")
        self._check_qop(qop)
        flags = 4 if confidential else 0
        if self.caps & CAP_V3:
            hdr = qvel.build_header(3, 7, 2, 1, 1, flags, qop, 0, self.my_seq)
        else:
            hdr = qvel.build_header(1, 3, 2, 1, 0xFF, flags, qop, 0, 0)
        st = self.prot[qop]
        try:
            if self.caps & CAP_DER:
                out = qvel.encode_wrap_token(*st.new_wrap(message, hdr))
            else:
                out = st.wrap(message, hdr)
        except QvelError as e:
            raise self.error(self.mapped.get(e.status, e.status),
                             str(e)) from None
        self.my_seq += 1
        return out

    def unwrap(self, token):
        """(message, confidential, qop, supplementary bits)."""
        if not self.prot_ready:
            raise self.error(self.s_not_ready, "context not ready")
        if not token:
            raise self.error(self.s_invalid, "empty token")
        try:
            if self.caps & CAP_DER:
                m, hdr, mac, tag = qvel.decode_wrap_token(token)
            else:
                if len(token) < qvel.HDR_LEN:
                    raise QvelError(3, "token shorter than its trailer")
                hdr = qvel.check_header(bytes(token)[-16:])
            qop = qvel.hdr_qop(hdr)
            self._check_qop(qop)
            st = self.prot[qop]
            if self.caps & CAP_DER:
                msg = st.new_unwrap(m, hdr, mac, tag)
            else:
                msg, _ = st.unwrap(token)
        except QvelError as e:
            raise self.error(self.mapped.get(e.status, e.status),
                             str(e)) from None
        supp = 0
        if self.caps & CAP_V3:
            supp = qvel.check_sequence(self.peer_seq, qvel.hdr_seq(hdr),
                                       self.replay, self.sequence)
        self.peer_seq += 1
        return msg, qvel.hdr_flags(hdr) & 0x04 == 4, qop, supp


def split_keys(secret, qops, caps):
    """One protection state per QOP, QOP i keyed (cipher and HMAC) with the
    iKeySize/8 bytes that follow QOP i-1's slice. A secret too short for the
    slices is refused."""
    out, off = [], 0
    for q in qops:
        if q.key_size not in (128, 192, 256):
            raise LdapError(S_INVALID, "QOP key size %d" % q.key_size)
        sl = secret[off:off + q.key_bytes]
        if len(sl) < q.key_bytes:
            raise LdapError(S_INVALID, "secret too short for the key slices")
        out.append(qvel.ProtState(q, sl, caps))
        off += q.key_bytes
    return out


class DHKeyPair:
    """The gateway's Diffie-Hellman key pair over P and G (equal lengths;
    512, 640, 1024 or 2048 bits)."""

    def __init__(self, P, G):
        if len(P) not in (64, 80, 128, 256) or len(G) != len(P):
            raise LdapError(0xe40000d4, "bad Diffie-Hellman parameters")
        self.P, self.G, self.size = bytes(P), bytes(G), len(P)
        self._p = int.from_bytes(P, "big")
        self._x = secrets.randbits(512) | 1
        self.public = pow(int.from_bytes(G, "big"), self._x,
                          self._p).to_bytes(self.size, "big")

    def secret(self, peer_public):
        """The agreed value laid out as the key split cuts it; a peer key
        that is not exactly the prime's length, or outside 2..P-2, is
        refused."""
        if len(peer_public) != self.size:
            raise LdapError(S_LENGTHS, "public key length %d, prime %d"
                            % (len(peer_public), self.size))
        y = int.from_bytes(peer_public, "big")
        if not 1 < y < self._p - 1:
            raise LdapError(0xe40000e7, "peer public key refused")
        s = qx2.dh_secret_layout(pow(y, self._x, self._p), self.size)
        self._x = None
        return s


# ------------------------------------------------------------ logon text


def _read_value(s, i):
    """The logon-data value reader: (value, next position or None)."""
    n = len(s)
    if i >= n or not s[i:].strip():
        return "", None
    if s[i] in "\"'":
        q, i, val = s[i], i + 1, []
        while i < n:
            if s[i] == q:
                if i + 1 < n and s[i + 1] == q:
                    val.append(q)
                    i += 2
                    continue
                i += 1
                break
            val.append(s[i])
            i += 1
        value = "".join(val)
    else:
        j = i
        while j < n and ord(s[j]) > 32 and s[j] != ",":
            j += 1
        value, i = s[i:j], j
    while i < n and 1 <= ord(s[i]) <= 32:
        i += 1
    return value, (i if i < n else None)


def _unescape(t):
    out, i = [], 0
    while i < len(t):
        c = t[i]
        if c == "\\" and i + 1 < len(t):
            c = {"0": "\0", "b": "\b", "n": "\n", "t": "\t"}.get(t[i + 1],
                                                                 t[i + 1])
            i += 1
        out.append(c)
        i += 1
    return "".join(out)


def parse_logon_string(value):
    """(authcid, password) of one user[@realm][@@password] component; the
    authcid is user@realm when a realm is given."""
    # Components are separated by unescaped slashes; a trailing slash adds
    # none, and exactly one must remain.
    i = 0
    while i < len(value):
        if value[i] == "\\":
            i += 2
            continue
        if value[i] == "/":
            if i != len(value) - 1:
                raise ValueError("more than one component")
            value = value[:-1]
            break
        i += 1
    fields, cur, state, i = {}, [], "user", 0
    v = value + "\0"
    while i < len(v):
        c = v[i]
        if c == "\\":
            if i + 1 >= len(value):
                raise ValueError("backslash at the end")
            if state == "realm" and v[i + 1] in "/0:":
                raise ValueError("bad escape in the realm")
            cur.append(v[i:i + 2])
            i += 2
            continue
        if c in "@\0":
            text = "".join(cur)
            cur = []
            if state == "user":
                fields["user"] = text
                if c == "@" and v[i + 1] == "@":
                    state, i = "password", i + 2
                    continue
                if c == "@":
                    state = "realm"
            elif state == "realm":
                if not text:
                    raise ValueError("empty realm")
                fields["realm"] = text
                if c == "@":
                    if v[i + 1] != "@":
                        raise ValueError("realm not followed by @@")
                    state, i = "password", i + 2
                    continue
            else:
                if c == "@" or not text:
                    raise ValueError("bad password")
                fields["password"] = text
            if c == "\0":
                break
            i += 1
            continue
        cur.append(c)
        i += 1
    user = _unescape(fields.get("user", ""))
    if not user:
        raise ValueError("no user")
    realm = fields.get("realm")
    authcid = "%s@%s" % (user, _unescape(realm)) if realm else user
    return authcid, _unescape(fields.get("password", "")) or None


_KEYS = ("authcid", "password", "realm", "authzid", "mech", "user",
         "profile", "userproperties", "cred", "token")


def parse_logon_text(text):
    """The logon text as the client packs it: a keyless first item
    user@@password (double-quoted when the user or password needs it), then
    blank-separated key=value items. Returns a dict with "authcid",
    "password" and any items given; ValueError when it does not parse."""
    s = text
    out = {}
    i = 0
    if s.startswith(",,"):
        _, i = _read_value(s, 2)
        if i is None or s[i] != ",":
            raise ValueError("bad leading double comma")
        i += 1
    first = True
    while i is not None and i < len(s):
        while i < len(s) and s[i] == " ":
            i += 1
        if i >= len(s):
            break
        low = s[i:].lower()
        key = next((k for k in _KEYS if low.startswith(k + "=") and
                    len(s) > i + len(k) + 1), None)
        if key:
            value, i = _read_value(s, i + len(key) + 1)
            if key in out:
                raise ValueError("item %s given twice" % key)
            out[key] = value
        elif s[i] == ",":
            break
        elif not first:
            raise ValueError("unknown item")
        else:
            value, i = _read_value(s, i)
            authcid, password = parse_logon_string(value)
            out["authcid"] = authcid
            if password is not None:
                out["password"] = password
        first = False
    return out


# --------------------------------------------------- user-property records


def _text_record(rid, text, room):
    b = text.encode("utf-8")
    total = (len(b) + (7 if room else 6) + 3) // 4 * 4
    if total > 0xFFFF:
        raise LdapError(0xe300021d, "user property too long")
    rec = struct.pack(">HHH", rid, total, len(b)) + b
    return rec + bytes(total - len(rec))


def attributes_record(authorized):
    return struct.pack(">HHHB", 8, 16, 1, 1 if authorized else 0) + bytes(9)


@dataclass
class DirectoryEntry:
    """What the gateway's directory says about one authenticated user.
    `database_name` None means the authcid itself; `authorize_as` is
    "default" or "none"."""
    database_name: str = None
    ldap_url: str = None
    domain: str = None
    roles: tuple = ()
    profiles: tuple = ()
    users: tuple = ()
    authorize_as: str = "default"
    extra: list = field(default_factory=list)


def user_property_records(authcid, entry, desired_user=None,
                          desired_profile=None):
    """The records of a successful logon in network byte order: 9 user,
    10 domain, 8 attributes, 14 profile, 13 roles, 5 and 12 the authcid,
    11 the LDAP URL."""
    dbname = entry.database_name or authcid
    url = entry.ldap_url or "ldap://127.0.0.1/uid=%s" % authcid
    profile = user = None
    if entry.authorize_as == "none":
        if desired_profile:
            raise LdapError(S_PROFILE_DENIED, "profile not allowed")
        if desired_user:
            raise LdapError(S_USER_DENIED, "user not allowed")
        roles = ()
    else:
        roles = tuple(entry.roles)
        users = [u for u in entry.users if u.lower() != "extuser"]
        extuser = len(users) != len(entry.users)
        if desired_profile:
            profile = next((p for p in entry.profiles
                            if p.lower() == desired_profile.lower()), None)
            if profile is None:
                raise LdapError(S_PROFILE_DENIED, "profile not allowed")
        elif len(entry.profiles) == 1:
            profile = entry.profiles[0]
        elif len(entry.profiles) > 1:
            raise LdapError(S_PROFILE_NEEDED, "a profile item is required")
        if desired_user and not (extuser and desired_user.lower() ==
                                 "extuser"):
            user = next((u for u in users
                         if u.lower() == desired_user.lower()), None)
            if user is None:
                raise LdapError(S_USER_DENIED, "user not allowed")
        elif not desired_user:
            if len(users) == 1:
                user = users[0]
            elif len(users) > 1:
                raise LdapError(S_USER_NEEDED, "a user item is required")
    if entry.authorize_as == "none" or user:
        recs = [_text_record(9, user or dbname, True)]
        authorized = False
    else:
        recs = [_text_record(9, dbname, True)]
        authorized = True
    if entry.domain:
        recs.append(_text_record(10, entry.domain, True))
    recs.append(attributes_record(authorized))
    if profile:
        recs.append(_text_record(14, profile, True))
    recs += [_text_record(13, r, True) for r in roles]
    recs += [_text_record(5, authcid, False), _text_record(12, authcid, True),
             _text_record(11, url, False)]
    recs += [bytes(r) for r in entry.extra]
    return b"".join(recs)


# ---------------------------------------------------------------- acceptor

CTX_NEW, CTX_SEND_KEYS, CTX_BINDABLE, CTX_COMPLETE = 0, 1, 3, 5
INIT_MSG = struct.Struct(">4sIIIIII36x")


class LdapAcceptorContext(ProtectedContext):
    """One LDAP security context on the gateway's side."""

    def __init__(self, mech):
        super().__init__()
        self.mech = mech
        self.state = CTX_NEW
        self.flag = 0
        self.qops = None
        self.dh = None
        self.secret = None
        self.authcid = None
        self.records = b""
        self.replay, self.sequence = mech.replay, mech.sequence

    def _ctx_header(self, t, msg_type, byte_var, version):
        if len(t) < qvel.HDR_LEN:
            raise LdapError(S_TOKEN, "token shorter than its header")
        try:
            h = qvel.check_header(t)
        except QvelError:
            raise LdapError(S_HEADER, "bad token header") from None
        if h[0] != version or h[1] not in msg_type or h[2] != byte_var or \
                h[3] != 0:
            raise LdapError(S_TOKEN, "token of type %d step %d from side %d"
                            % (h[1], h[2], h[3]))
        if qvel.hdr_length(h) != len(t) - 16:
            raise LdapError(S_LENGTHS, "header length %d, token %d"
                            % (qvel.hdr_length(h), len(t)))
        return h

    def _version(self):
        return 3 if self.caps & CAP_V3 else 1

    def _header(self, msg_type, byte_var, length, caps=0):
        version = self._version() if byte_var == 2 else 1
        return qvel.build_header(version, msg_type, byte_var, 1, caps, 0, 0,
                                 length, 0)

    # First token -> key reply.
    def accept_first(self, token):
        t = bytes(token)
        h = self._ctx_header(t, (1,), 1, 1)
        if len(t) < 80:
            raise LdapError(S_TOKEN, "first token too short")
        _, pl, gl, publ, _, parcel_len, logl = INIT_MSG.unpack_from(t, 16)
        if 80 + parcel_len != len(t) or pl or gl or publ or logl:
            raise LdapError(S_LENGTHS, "first token's lengths do not add up")
        offer = qvel.hdr_caps(h)
        self.flag = h[12]
        self.caps = normalise_caps(offer, self.mech.caps)
        if self.caps & CAP_V3:
            self.my_seq = self.peer_seq = 1
        parcel = b""
        if self.caps & CAP_QOPS:
            suites = qx2.parse_cipher_suites(t[80:])
            self.qops = qx2.calculate_qops(suites, *self.mech.qop_lists)
            if len(self.qops) != 4:
                raise LdapError(S_QOP_COUNT)
            parcel = qx2.encode_qop_parcel(self.qops)
            P, G = self.mech.dh_p2048, self.mech.dh_g2048
        else:
            self.qops = [LEGACY_QOP]
            P, G = self.mech.dh_p, self.mech.dh_g
        self.dh = DHKeyPair(P, G)
        size = self.dh.size
        init = INIT_MSG.pack(METHOD_VERSION, size, size, size, 0,
                             len(parcel), 0)
        body = init + P + G + self.dh.public + parcel
        self.state = CTX_SEND_KEYS
        return self._header(2, 1, len(body), self.caps) + body

    def _keys(self, client_public):
        self.secret = self.dh.secret(client_public)
        if self.caps & CAP_QOPS:
            self.prot = split_keys(self.secret, self.qops, self.caps)
            self.nqops = 4
        else:
            # Cipher key from the secret's start; the secret-key digest of
            # the V3 forms covers the whole secret.
            self.prot = [qx2._LegacyProt(LEGACY_QOP, self.secret, self.caps)]
            self.nqops = 1
        self.prot_ready = True

    def _open_logon(self, wrapped):
        msg, conf, qop, supp = self.unwrap(wrapped)
        if not conf or qop != 0 or supp:
            raise LdapError(S_TOKEN, "logon text not wrapped with "
                            "confidentiality under QOP 0 in sequence")
        return msg

    # Second token -> final reply (0x08) or a bare header.
    def accept_second(self, token):
        t = bytes(token)
        size = self.dh.size
        want_type = 5 if self.caps & CAP_V3 and self.caps & CAP_LOGDATA \
            else 2
        self._ctx_header(t, (want_type,), 2, self._version())
        if self.caps & CAP_LOGDATA:
            if len(t) < 80:
                raise LdapError(S_TOKEN, "second token too short")
            _, pl, gl, publ, _, parcel_len, logl = \
                INIT_MSG.unpack_from(t, 16)
            if publ != size or pl or gl or parcel_len or \
                    80 + publ + logl != len(t) or not logl:
                raise LdapError(S_LENGTHS, "second token's lengths do not "
                                "add up")
            self._keys(t[80:80 + size])
            text = self._open_logon(t[80 + size:])
            return self._finish(text)
        if len(t) != 16 + size:
            raise LdapError(S_LENGTHS, "second token is not one public key")
        self._keys(t[16:])
        self.state = CTX_BINDABLE
        return self._header(2, 2, 0)

    # Third token (without 0x08) -> final reply.
    def accept_third(self, token):
        m = self._open_logon(bytes(token))
        h = self._ctx_header(m, (5,), 2, self._version())
        if qvel.hdr_caps(h) != 0 or not m[16:] or m[-1] != 0:
            raise LdapError(S_TOKEN, "logon-text message not as expected")
        return self._finish(m[16:-1])

    def _finish(self, text):
        try:
            items = parse_logon_text(bytes(text).decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise LdapError(S_SYNTAX, "logon text: %s" % e) from None
        authcid, password = items.get("authcid"), items.get("password")
        known = self.mech.users.get(authcid) if authcid else None
        if known is None or password is None or not _hmac.compare_digest(
                known.encode("utf-8"), password.encode("utf-8")):
            raise GatewayError(E_LOGON_FAILED, "The UserId, Password or "
                               "Account is invalid.")
        entry = self.mech.directory.get(authcid) or DirectoryEntry()
        self.records = user_property_records(
            authcid, entry, items.get("user"), items.get("profile"))
        self.authcid = authcid
        self.state = CTX_COMPLETE
        return self._header(5, 2, len(self.records)) + self.records


class LdapMechanism(Mechanism):
    """LDAP on the gateway. `users` maps authcids (user, or user@realm) to
    passwords; `directory` maps authcids to DirectoryEntry records for the
    user-property records (a default entry otherwise); `caps` masks the
    capability bits the gateway answers (of the client's 0x1d)."""

    name = "LDAP"

    def __init__(self, users=None, directory=None, caps=0x1D, replay=True,
                 sequence=True, default_qops=qx2.DEFAULT_QOPS, low_qops=(),
                 medium_qops=(), high_qops=(), dh_p=qx2.DH_P640,
                 dh_g="05" + "0" * 158, dh_p2048=qx2.DH_P2048,
                 dh_g2048="0" * 510 + "05"):
        self.users = dict(users or {})
        self.directory = dict(directory or {})
        self.caps = caps
        self.replay, self.sequence = replay, sequence
        self.qop_lists = (tuple(default_qops), tuple(low_qops),
                          tuple(medium_qops), tuple(high_qops))
        self.dh_p = qx2.key_from_text(dh_p)
        self.dh_g = qx2.key_from_text(dh_g, True)
        self.dh_p2048 = qx2.key_from_text(dh_p2048)
        self.dh_g2048 = qx2.key_from_text(dh_g2048)
        self.oid = qx2.oid_der(oid_arcs.mechanism_oid("LDAP"))

    def auth_mech(self):
        return AuthMech(self.oid)

    @staticmethod
    def _fail(e):
        if isinstance(e, GatewayError):
            return e
        minor = getattr(e, "minor", 0)
        return GatewayError(E_LOGON_FAILED, "LDAP logon failed (minor "
                            "0x%08x): %s" % (minor, e))

    def first_token(self, conn, token):
        ctx = LdapAcceptorContext(self)
        conn.mech_state = ctx
        try:
            body, oid, _ = qx2.remove_trailer(token)
            if oid != self.oid:
                raise LdapError(0xe1000082, "not the LDAP mechanism")
            return ctx.accept_first(body), False
        except (LdapError, qx2.QX2Error, QvelError, GatewayError) as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def next_token(self, conn, trip, token):
        ctx = conn.mech_state
        if not isinstance(ctx, LdapAcceptorContext) or \
                ctx.state not in (CTX_SEND_KEYS, CTX_BINDABLE):
            raise GatewayError(E_LOGON_FAILED, "LDAP token out of turn.")
        try:
            if ctx.state == CTX_SEND_KEYS:
                reply = ctx.accept_second(token)
            else:
                reply = ctx.accept_third(token)
            return reply, ctx.state == CTX_COMPLETE
        except (LdapError, qx2.QX2Error, QvelError, GatewayError) as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def check_connect(self, conn, credentials):
        ctx = conn.mech_state
        if not isinstance(ctx, LdapAcceptorContext) or \
                ctx.state != CTX_COMPLETE:
            raise GatewayError(E_LOGON_FAILED, "Connect before the LDAP "
                               "context was set up.")

    def _protected(self, conn):
        ctx = conn.mech_state
        if not isinstance(ctx, ProtectedContext):
            return None
        return ctx

    def unwrap(self, conn, token):
        return qx2.unwrap_protected(self._protected(conn), token,
                                    LdapError, self._fail)

    def wrap(self, conn, clear, confidential):
        return qx2.wrap_protected(self._protected(conn), clear,
                                  confidential, LdapError, self._fail)
