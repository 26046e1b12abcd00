"""The gateway's (acceptor's) side of the Kerberos logon mechanism.

The Kerberos work is the system's GSS-API library's (python3-gssapi over
MIT krb5, with a keytab for the gateway's service principal); what this
module adds is the mechanism's framing. Every token carries a 16-byte
header in front of the system token:

    offset 0   version 2
           1   message type: 1 context (init), 2 context (accept), 3 wrap,
               4 MIC
           2   sequence: 1 first token, 2 continuation, 4 confirmation,
               5 logon data, 255 none
           3   sender: 0 initiator, 1 acceptor
           4   length of what follows, 32 bits big-endian
           8   flag: bit 0 set by a sender of host type 2, bit 1 machine
               type 2
           9   capability word, 32 bits big-endian (not aligned)
          13   three zero bytes

The exchange, on the Assign and single-sign-on messages:
1. the client's first token (behind it the mechanism trailer):
   {2, 1, 1, 0, n, 1, capability 2} + AP-REQ (mutual authentication);
2. the gateway's reply {2, 2, 1, 1, n, flag, capability} + AP-REP. A
   capability word of exactly 2 asks for the client's logon data;
3. when asked, the client's logon-data message {2, 1, 5, 0, n, 1, 0}
   followed by a wrap token (below, header included) of its extra logon
   data: for each of
   the items user and profile it has, "user=" or "profile=", the value
   (quoted when it holds a quote or a blank) and one blank.

Wrap tokens: {2, 3, 255, sender, n, flag, 0} + the system's wrap token,
followed by eight zero bytes when the receiver treats the sender as a peer
of type 1 (flag bit 0 clear); n counts them. This gateway is of host type
2 by default (its flag has bit 0 set, no padding either way); `host_type=1`
makes it an older gateway whose flag leaves bit 0 clear and whose wrap
tokens, both ways, carry the eight zero bytes."""

import struct

from .config import AuthMech
from .errors import GatewayError, E_LOGON_FAILED
from .logon import Mechanism
from . import qx2

try:  # python3-gssapi (Debian); the mechanism is unusable without it
    import gssapi
    import gssapi.raw
    from gssapi.exceptions import GSSError
except ImportError:  # pragma: no cover - depends on the machine
    gssapi = None

    class GSSError(Exception):
        pass

KRB5_OID = "1.2.840.113554.1.2.2"

HEADER_LEN = 16
VERSION = 2
# message types
INITCTXMSG, ACCEPTCTXMSG, ENCRYPTMSG, SIGNATUREMSG = 1, 2, 3, 4
# message sequences
INITMSG, CONTMSG, KEYMSG, CONFMSG, LOGDATAMSG, NOTAPPLICABLE = \
    1, 2, 3, 4, 5, 255
INITIATOR, ACCEPTOR = 0, 1
LOGDATA_CAPS = 2
PEER1_PAD = 8

CTX_NEW, CTX_LOGDATA, CTX_COMPLETE = 0, 1, 2


class Krb5Error(Exception):
    """A token the gateway refuses; the text says what was wrong."""


def available():
    return gssapi is not None


# ------------------------------------------------------------------ header


def build_header(msg_type, seq, role, length, flag, caps=0):
    return struct.pack(">BBBBIBI3x", VERSION, msg_type, seq, role, length,
                       flag, caps)


def parse_header(token):
    """The fields of a token's header as a dict; the token must hold at
    least the 16 bytes."""
    t = bytes(token)
    if len(t) < HEADER_LEN:
        raise Krb5Error("token of %d bytes is shorter than its header"
                        % len(t))
    version, msg_type, seq, role, length, flag, caps = \
        struct.unpack(">BBBBIBI", t[:13])
    return {"version": version, "msg_type": msg_type, "seq": seq,
            "role": role, "length": length, "flag": flag, "caps": caps,
            "reserved": t[13:16]}


def check_header(token, msg_type, seq, role, caps=None, flag=1):
    """Checks a received header field by field against what the client
    writes and returns the body behind it (exactly `length` bytes)."""
    h = parse_header(token)
    want = {"version": VERSION, "msg_type": msg_type, "seq": seq,
            "role": role, "flag": flag}
    if caps is not None:
        want["caps"] = caps
    for k, v in want.items():
        if h[k] != v:
            raise Krb5Error("header %s is %d, expected %d" % (k, h[k], v))
    if h["reserved"] != b"\0\0\0":
        raise Krb5Error("header reserved bytes are not zero")
    body = bytes(token)[HEADER_LEN:]
    if h["length"] != len(body):
        raise Krb5Error("header length %d but %d bytes follow"
                        % (h["length"], len(body)))
    return h, body


# ------------------------------------------------------- extra logon data


def quote_value(v):
    if "'" in v:
        return '"%s"' % v
    if '"' in v:
        return "'%s'" % v
    if " " in v:
        return '"%s"' % v
    return v


def encode_extra_logon_data(user=None, profile=None):
    out = ""
    if user is not None:
        out += "user=" + quote_value(user) + " "
    if profile is not None:
        out += "profile=" + quote_value(profile) + " "
    return out


def _read_item(text, pos, name, last):
    """One item "name=value " at pos, or (None, pos) when the text does not
    continue with that item's name. A quoted value ends at its closing
    quote followed by the item's blank and, unless this is the last item,
    by the end of the text or the next item's name."""
    key = name + "="
    if not text.startswith(key, pos):
        return None, pos
    i = pos + len(key)
    if i < len(text) and text[i] in "\"'":
        q = text[i]
        j = i + 1
        while True:
            j = text.find(q + " ", j)
            if j < 0:
                raise Krb5Error("unterminated %s value" % name)
            rest = text[j + 2:]
            if last or not rest or rest.startswith("profile="):
                return text[i + 1:j], j + 2
            j += 1
    j = text.find(" ", i)
    if j < 0:
        raise Krb5Error("%s item without its closing blank" % name)
    v = text[i:j]
    if any(c in v for c in "\"'"):
        raise Krb5Error("bad bare %s value" % name)
    return v, j + 1


def parse_extra_logon_data(text):
    """{"user": ..., "profile": ...} (items that are present) of the
    logon-data text; anything but that exact form is refused."""
    items = {}
    pos = 0
    for name, last in (("user", False), ("profile", True)):
        v, pos = _read_item(text, pos, name, last)
        if v is not None:
            items[name] = v
    if pos != len(text):
        raise Krb5Error("unexpected text in the logon data at %d: %r"
                        % (pos, text[pos:pos + 20]))
    if encode_extra_logon_data(items.get("user"),
                               items.get("profile")) != text:
        raise Krb5Error("logon data not in the canonical form: %r" % text)
    return items


# ---------------------------------------------------------------- acceptor


class Krb5AcceptorContext:
    """One session's Kerberos context on the gateway. After logon it keeps
    what the tests look at: the client's principal, the service principal
    it asked for, its logon data and the counts of wrapped messages."""

    def __init__(self, mech):
        self.mech = mech
        self.state = CTX_NEW
        self.gss = None
        self.initiator = None
        self.target = None
        self.flags = None
        self.client_flag = None
        self.logon_data = None
        self.logon_items = {}
        self.unwrapped = 0
        self.unwrapped_confidential = 0
        self.wrapped = 0

    @property
    def pad(self):
        return PEER1_PAD if self.mech.host_type == 1 else 0

    @property
    def my_flag(self):
        return 1 if self.mech.host_type == 2 else 0

    def accept_first(self, token):
        """The client's first token without its trailer; returns the reply
        token."""
        h, body = check_header(token, INITCTXMSG, INITMSG, INITIATOR,
                               caps=LOGDATA_CAPS)
        if not body:
            raise Krb5Error("first token without a Kerberos token")
        self.client_flag = h["flag"]
        self.gss = gssapi.SecurityContext(creds=self.mech.credentials(),
                                          usage="accept")
        try:
            out = self.gss.step(body)
        except GSSError as e:
            raise Krb5Error("accept_sec_context failed: %s" % e) from None
        if not self.gss.complete:
            raise Krb5Error("the Kerberos context needs more than one "
                            "token")
        self.flags = self.gss.actual_flags
        if gssapi.RequirementFlag.mutual_authentication not in self.flags:
            raise Krb5Error("the client did not ask for mutual "
                            "authentication")
        if not out:
            raise Krb5Error("no reply token for mutual authentication")
        self.initiator = str(self.gss.initiator_name)
        self.target = str(self.gss.target_name)
        self.mech.check_principal(self.initiator)
        caps = LOGDATA_CAPS if self.mech.want_logon_data else 0
        self.state = CTX_LOGDATA if self.mech.want_logon_data \
            else CTX_COMPLETE
        return build_header(ACCEPTCTXMSG, INITMSG, ACCEPTOR, len(out),
                            self.my_flag, caps) + bytes(out)

    def accept_logon_data(self, token):
        if self.state != CTX_LOGDATA:
            raise Krb5Error("logon data out of turn")
        _, inner = check_header(token, INITCTXMSG, LOGDATAMSG, INITIATOR,
                                caps=0)
        if self.mech.framed_logon_data:
            msg, conf, qop = self._unwrap_system(inner)
        else:
            msg, conf, qop = self._gss_unwrap(inner)
        if not conf or qop != 0:
            raise Krb5Error("logon data not wrapped with confidentiality "
                            "under QOP 0")
        try:
            text = msg.decode("utf-8")
        except UnicodeDecodeError:
            raise Krb5Error("logon data is not UTF-8") from None
        self.logon_items = parse_extra_logon_data(text)
        self.logon_data = text
        self.state = CTX_COMPLETE
        return b""

    def _unwrap_system(self, token):
        _, body = check_header(token, ENCRYPTMSG, NOTAPPLICABLE, INITIATOR,
                               caps=0)
        if self.pad:
            if len(body) < self.pad or body[-self.pad:] != bytes(self.pad):
                raise Krb5Error("wrap token without its eight zero bytes")
            body = body[:-self.pad]
        return self._gss_unwrap(body)

    def _gss_unwrap(self, body):
        if not body:
            raise Krb5Error("empty wrap token")
        try:
            r = self.gss.unwrap(body)
        except GSSError as e:
            raise Krb5Error("unwrap failed: %s" % e) from None
        return bytes(r.message), bool(r.encrypted), r.qop

    def unwrap(self, token):
        if self.state != CTX_COMPLETE:
            raise Krb5Error("protected message before the context was set "
                            "up")
        msg, conf, _ = self._unwrap_system(token)
        self.unwrapped += 1
        self.unwrapped_confidential += conf
        return msg

    def wrap(self, message, confidential=True):
        if self.state != CTX_COMPLETE:
            raise Krb5Error("protected message before the context was set "
                            "up")
        try:
            w = self.gss.wrap(bytes(message), bool(confidential))
        except GSSError as e:
            raise Krb5Error("wrap failed: %s" % e) from None
        body = bytes(w.message) + bytes(self.pad)
        self.wrapped += 1
        return build_header(ENCRYPTMSG, NOTAPPLICABLE, ACCEPTOR, len(body),
                            self.my_flag) + body


class Krb5Mechanism(Mechanism):
    """Kerberos on the gateway: accepts a ticket for a service principal
    in `keytab` (`service`, a principal name such as
    "CORVANTA/gw.example@REALM"; None accepts any principal of the keytab),
    with mutual authentication. `want_logon_data` makes the reply ask for
    the client's extra logon data (capability word 2; else 0).
    `principals`, when given, lists the client principals allowed to log
    on. `host_type` 1 or 2 (see the module text). With
    `framed_logon_data` off the logon-data message may carry the system's
    wrap token bare, without the wrap token's own header (a client that
    wraps its logon data with the system library directly). Every context
    made is kept in `contexts` for tests."""

    name = "KRB5"

    def __init__(self, keytab, service=None, want_logon_data=True,
                 principals=None, host_type=2, framed_logon_data=True):
        if gssapi is None:
            raise RuntimeError("the Kerberos mechanism needs python3-gssapi")
        if host_type not in (1, 2):
            raise ValueError("host_type is 1 or 2")
        self.keytab = keytab
        self.service = service
        self.want_logon_data = want_logon_data
        self.principals = None if principals is None else set(principals)
        self.host_type = host_type
        self.framed_logon_data = framed_logon_data
        self.oid = qx2.oid_der(KRB5_OID)
        self.contexts = []

    def auth_mech(self):
        return AuthMech(self.oid)

    def credentials(self):
        name = None
        if self.service:
            name = gssapi.Name(self.service,
                               gssapi.NameType.kerberos_principal)
        try:
            return gssapi.Credentials(name=name, usage="accept",
                                      store={"keytab": self.keytab})
        except GSSError as e:
            raise Krb5Error("no acceptor credential from the keytab: %s"
                            % e) from None

    def check_principal(self, principal):
        if self.principals is not None and principal not in self.principals:
            raise GatewayError(E_LOGON_FAILED, "The Kerberos principal %s is "
                               "not authorized to log on." % principal)

    def new_context(self):
        ctx = Krb5AcceptorContext(self)
        self.contexts.append(ctx)
        return ctx

    @staticmethod
    def _fail(e):
        if isinstance(e, GatewayError):
            return e
        return GatewayError(E_LOGON_FAILED, "Kerberos logon failed: %s" % e)

    def first_token(self, conn, token):
        ctx = self.new_context()
        conn.mech_state = ctx
        try:
            body, oid, _ = qx2.remove_trailer(token)
            if oid != self.oid:
                raise Krb5Error("not the Kerberos mechanism")
            out = ctx.accept_first(body)
            return out, ctx.state == CTX_COMPLETE
        except (Krb5Error, qx2.QX2Error, GatewayError) as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def next_token(self, conn, trip, token):
        ctx = conn.mech_state
        if not isinstance(ctx, Krb5AcceptorContext) or \
                ctx.state != CTX_LOGDATA:
            raise GatewayError(E_LOGON_FAILED, "Kerberos token out of turn.")
        try:
            return ctx.accept_logon_data(token), True
        except Krb5Error as e:
            conn.mech_state = None
            raise self._fail(e) from None

    def check_connect(self, conn, credentials):
        ctx = conn.mech_state
        if not isinstance(ctx, Krb5AcceptorContext) or \
                ctx.state != CTX_COMPLETE:
            raise GatewayError(E_LOGON_FAILED, "Connect before the Kerberos "
                               "context was set up.")

    def _ctx(self, conn):
        ctx = conn.mech_state
        if not isinstance(ctx, Krb5AcceptorContext):
            raise GatewayError(E_LOGON_FAILED, "No Kerberos context for the "
                               "protected message.")
        return ctx

    def unwrap(self, conn, token):
        try:
            return self._ctx(conn).unwrap(token)
        except Krb5Error as e:
            raise self._fail(e) from None

    def wrap(self, conn, clear, confidential):
        try:
            return self._ctx(conn).wrap(clear, confidential)
        except Krb5Error as e:
            raise self._fail(e) from None
