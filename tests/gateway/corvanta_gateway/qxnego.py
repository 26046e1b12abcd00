"""The gateway's (acceptor's) side of the negotiating mechanism QXNEGO.

The client runs several mechanisms side by side and sends all their tokens
in one negotiation token: NegTokenInit first, NegTokenResp afterwards, both
DER in the PRIVATE class with implicit tags. Each inner token is the bare
context token of its mechanism (no first-token trailer: only the outer
negotiation token carries one, with QXNEGO's OID). The gateway runs its own
acceptor context of every candidate the client listed, applies its
authorisation rule (a requested user or profile rejects each candidate that
authenticates without authorising), and selects the first candidate of its
list that is still available once that candidate's context is established.
From then on the Connect check and the protection of messages are the
selected mechanism's.

Candidates that fail (a token their context refuses, a wrong password inside
LDAP, a JWT token that is not accepted) are rejected with their statuses and
the negotiation goes on with the others; only when none is left does the
logon fail."""

from .errors import GatewayError, E_LOGON_FAILED
from .config import AuthMech
from .logon import Mechanism
from . import qvel, qx2, ldap, jwt, krb5, oid_arcs
from .qvel import QvelError



def minor(n):
    """The mechanism's minor status of message number n (1000 and 1001 are
    its success codes)."""
    if n in (1000, 1001):
        return 0x23000000 | n
    return 0xe3000000 | n


S_OK, S_CONTINUE = minor(1000), minor(1001)
S_NOT_ESTABLISHED = minor(1011)      # peer's selection not established here
S_NO_TOKEN = minor(1014)
S_NO_MECHS = minor(1030)
S_NO_MECH_LIST = minor(1032)
S_BAD_MECH_STATE = minor(1037)
S_BAD_MECH_REASON = minor(1038)
S_BAD_NEG_STATE = minor(1039)
S_REQUEST_MIC = minor(1040)
S_NOT_SELECTED = minor(1041)
S_EMPTY_SELECTED = minor(1042)
S_UNKNOWN_SELECTED = minor(1043)
S_NOTHING_TO_SEND = minor(1050)
S_VIEW_WITHOUT_OID = minor(1051)
S_EMPTY_INIT = minor(1053)
S_EMPTY_RESP = minor(1054)

# Statuses of the token codec.
C_BAD_ARG = 0xe10000cd
C_BAD_CLASS = 0xe10000f8
C_NOT_SEQUENCE = 0xe10000f9
C_NOT_ITEM = 0xe10000fa
C_NOT_FOUND = 0xe10000fb

FAILURE, NO_MECH_MAJOR = 0xd0000, 0x10d0000

# Candidate states, reasons and negotiation states.
AVAILABLE, SELECTED, REJECTED = 1, 2, 3
R_AVAILABLE, R_GSSAPI, R_NOT_AT_CLIENT, R_NOT_AT_SERVER, R_POLICY, R_RANK, \
    R_SSO_REQUIRED, R_NO_AUTHID, R_AUTHZ_REQUIRED = range(1, 10)
COMPLETED, INCOMPLETE, REJECT, REQUEST_MIC = 1, 2, 3, 4

STATE_NAMES = {0: "Invalid", 1: "Available", 2: "Selected", 3: "Rejected"}
REASON_NAMES = {0: "Invalid", 1: "Available", 2: "GSSAPI Error",
                3: "Not Available at Client", 4: "Not Available at Server",
                5: "Due to Policy", 6: "Due to Rank",
                7: "Single Sign-On Required",
                8: "Authentication ID not Available",
                9: "Authorization Required"}
NEG_STATE_NAMES = {0: "Invalid", 1: "Completed", 2: "Incomplete",
                   3: "Reject", 4: "Request MIC"}


class QxnegoError(Exception):
    def __init__(self, minor_status, major=FAILURE, text=""):
        super().__init__(text or "QXNEGO minor 0x%08x major 0x%x"
                         % (minor_status, major))
        self.minor = minor_status
        self.major = major


# ------------------------------------------------------------------ codec


def _tlv(ident, content):
    return qvel._tlv(ident, content)


def int_item(tag, value):
    """An INT32 item: the 32-bit value read as signed, shortest form."""
    return _tlv(0xC0 | tag, qvel._int_content(
        qvel._signed(value & 0xFFFFFFFF, 32)))


class Element:
    """One constructed element: its PRIVATE children found by tag number.
    Every length was checked against its parent when the element was
    read."""

    def __init__(self, buf, s, e):
        self.buf = buf
        self.kids = []
        self.taken = set()
        while s < e:
            try:
                ident, cs, ce = qvel._read_tlv(buf, s, e)
            except QvelError as err:
                raise QxnegoError(err.status, FAILURE, str(err)) from None
            self.kids.append((ident, cs, ce))
            s = ce

    def _with_tag(self, tag):
        return [(i, k) for i, k in enumerate(self.kids)
                if k[0] & 0xC0 == 0xC0 and k[0] & 0x1F == tag]

    def next_sequence(self, tag):
        """The next constructed child with the tag not taken before."""
        for i, (ident, cs, ce) in self._with_tag(tag):
            if not ident & 0x20:
                raise QxnegoError(C_NOT_SEQUENCE, FAILURE,
                                  "item %d where a sequence is needed" % tag)
            if i not in self.taken:
                self.taken.add(i)
                return Element(self.buf, cs, ce)
        raise QxnegoError(C_NOT_FOUND, FAILURE, "no sequence %d left" % tag)

    def item(self, tag, required=True):
        """The contents of the first primitive child with the tag, or None
        when an optional item is absent."""
        found = self._with_tag(tag)
        if not found:
            if required:
                raise QxnegoError(C_NOT_FOUND, FAILURE, "no item %d" % tag)
            return None
        ident, cs, ce = found[0][1]
        if ident & 0x20:
            raise QxnegoError(C_NOT_ITEM, FAILURE,
                              "sequence %d where an item is needed" % tag)
        return self.buf[cs:ce]

    def int32(self, tag, required=True):
        c = self.item(tag, required)
        if c is None:
            return None
        if not c or len(c.lstrip(b"\x00\xff")) > 8 or len(c) > 9:
            raise QxnegoError(C_BAD_ARG, FAILURE, "bad integer %d" % tag)
        return int.from_bytes(c, "big", signed=True) & 0xFFFFFFFF


def top_element(token, tag):
    """The token's outer element, which must be the constructed [PRIVATE
    tag] and fill the token exactly."""
    buf = bytes(token)
    try:
        ident, s, e = qvel._read_tlv(buf, 0, len(buf))
    except QvelError as err:
        raise QxnegoError(err.status, FAILURE, str(err)) from None
    if not ident & 0x20:
        raise QxnegoError(C_NOT_SEQUENCE, FAILURE, "token is not a sequence")
    if ident & 0xC0 != 0xC0:
        raise QxnegoError(C_BAD_CLASS, FAILURE, "token is not PRIVATE")
    if ident & 0x1F != tag:
        raise QxnegoError(C_NOT_FOUND, FAILURE, "outer tag 0x%02x" % ident)
    if e != len(buf):
        raise QxnegoError(C_BAD_ARG, FAILURE, "bytes after the token")
    return Element(buf, s, e)


# ------------------------------------------------------------- candidates


class Candidate:
    """What the negotiation needs of one inner mechanism on the gateway:
    its OID, its properties, and a context step over its acceptor context
    (tokens without trailer)."""

    def __init__(self, name, mech, authn, authz, rank):
        self.name = name
        self.mech = mech
        self.oid = mech.oid
        self.authn, self.authz, self.rank = authn, authz, rank

    def new_context(self):
        raise NotImplementedError

    def step(self, ctx, token):
        """(output token, established)."""
        raise NotImplementedError


class QX2Candidate(Candidate):
    def __init__(self, mech, rank=20):
        super().__init__("QX2", mech, 0, 0, rank)

    def new_context(self):
        return qx2.AcceptorContext(self.mech)

    def step(self, ctx, token):
        if ctx.state == qx2.CTX_NEW:
            return ctx.accept_first(token), False
        if ctx.state == qx2.CTX_COMPUTE_KEY:
            return ctx.accept_keys(token), True
        raise qx2.QX2Error(qx2.S_TOKEN, 0x90000, "QX2 token out of turn")


class LdapCandidate(Candidate):
    def __init__(self, mech, rank=70):
        super().__init__("LDAP", mech, 1, 0, rank)

    def new_context(self):
        return ldap.LdapAcceptorContext(self.mech)

    def step(self, ctx, token):
        if ctx.state == ldap.CTX_NEW:
            return ctx.accept_first(token), False
        if ctx.state == ldap.CTX_SEND_KEYS:
            out = ctx.accept_second(token)
        elif ctx.state == ldap.CTX_BINDABLE:
            out = ctx.accept_third(token)
        else:
            raise ldap.LdapError(ldap.S_TOKEN, "LDAP token out of turn")
        return out, ctx.state == ldap.CTX_COMPLETE


class JwtCandidate(Candidate):
    def __init__(self, mech, rank=30):
        super().__init__("JWT", mech, 1, 0, rank)

    def new_context(self):
        return jwt.JwtAcceptorContext(self.mech)

    def step(self, ctx, token):
        if ctx.state == jwt.CTX_NEW:
            return ctx.accept_first(token), False
        if ctx.state == jwt.CTX_SENT:
            return ctx.accept_encrypted(token), True
        raise jwt.JwtError(jwt.S_TOKEN, "JWT token out of turn")


class Krb5Candidate(Candidate):
    """Kerberos: authenticates the user through the KDC; its rank is this
    gateway's choice."""

    def __init__(self, mech, rank=10):
        super().__init__("KRB5", mech, 1, 0, rank)

    def new_context(self):
        return self.mech.new_context()

    def step(self, ctx, token):
        if ctx.state == krb5.CTX_NEW:
            out = ctx.accept_first(token)
        elif ctx.state == krb5.CTX_LOGDATA:
            out = ctx.accept_logon_data(token)
        else:
            raise krb5.Krb5Error("Kerberos token out of turn")
        return out, ctx.state == krb5.CTX_COMPLETE


CANDIDATE_KINDS = {"qx2": QX2Candidate, "ldap": LdapCandidate,
                   "jwt": JwtCandidate, "krb5": Krb5Candidate}


def order_candidates(cands):
    """The negotiation order: three passes of one exchange sort put the
    authenticating candidates first, then each group by ascending rank.
    Equal ranks may end up in either order; this exact procedure decides."""
    c = list(cands)
    conds = (
        lambda a, b: b.authn > a.authn,
        lambda a, b: a.authn and b.authn and b.rank < a.rank,
        lambda a, b: not a.authn and not b.authn and b.rank < a.rank)
    for cond in conds:
        for i in range(len(c) - 1):
            for j in range(i + 1, len(c)):
                if cond(c[i], c[j]):
                    c[i], c[j] = c[j], c[i]
    return c


# --------------------------------------------------------- negotiation


class Entry:
    """One candidate of one negotiation."""

    def __init__(self, oid, cand=None, index=-1):
        self.oid = bytes(oid)
        self.cand = cand                    # None: known only to the peer
        self.index = index
        self.changed = True
        self.state, self.reason = AVAILABLE, R_AVAILABLE
        self.major = self.minor = 0
        self.text = b""
        self.input_token = b""
        self.output_token = b""
        self.sso_id = b""
        self.in_peer = False
        self.ctx = None
        self.established = False

    def change(self, state, reason, major=0, minor_status=0, text=b""):
        self.state, self.reason = state, reason
        self.major, self.minor = major, minor_status
        self.text = bytes(text)
        self.changed = True


class View:
    """A candidate as the peer reports it."""

    def __init__(self, oid, state, reason, major, minor_status, text, token,
                 sso_id):
        self.oid, self.state, self.reason = oid, state, reason
        self.major, self.minor, self.text = major, minor_status, text
        self.token, self.sso_id = token, sso_id


class Negotiation:
    """The acceptor's state of one negotiation."""

    def __init__(self, cands):
        self.entries = [Entry(c.oid, c, i) for i, c in enumerate(cands)]
        self.token_num = 0
        self.authcid = b""
        self.is_sso = 0
        self.user = b""
        self.profile = b""
        self.policy_applied = 0
        self.state = INCOMPLETE
        self.state_from_peer = INCOMPLETE
        self.selected = -1
        self.log = []           # (text, oid, state, reason, token number)

    def note(self, text, entry=None):
        self.log.append((text, entry.oid if entry else b"",
                         entry.state if entry else 0,
                         entry.reason if entry else 0, self.token_num))

    # ---------------------------------------------------- input tokens

    def decode_mech_list(self, el):
        mechs = el.next_sequence(0)
        views = []
        while True:
            try:
                m = mechs.next_sequence(0)
            except QxnegoError as e:
                if e.minor == C_NOT_FOUND:
                    break
                raise
            views.append(m)
        if not views:
            raise QxnegoError(S_NO_MECH_LIST, FAILURE,
                              "negotiation token lists no mechanism")
        for m in views:
            self.apply_view(self.decode_mech(m))

    @staticmethod
    def decode_mech(m):
        if not m.kids:
            raise QxnegoError(C_NOT_FOUND, FAILURE, "empty mechanism view")
        oid = m.item(0)
        state = m.int32(1)
        reason = m.int32(2, required=False) or 0
        major = minor_status = 0
        text = b""
        if reason == R_GSSAPI:
            major, minor_status = m.int32(3), m.int32(4)
            text = m.item(5)
        return View(oid, state, reason, major, minor_status, text,
                    m.item(6, required=False) or b"",
                    m.item(7, required=False) or b"")

    def apply_view(self, v):
        if not v.oid:
            raise QxnegoError(S_VIEW_WITHOUT_OID, FAILURE,
                              "mechanism view without OID")
        e = next((x for x in self.entries if x.oid == v.oid), None)
        if e is None:
            # A mechanism this gateway does not run: reported back as
            # not available here.
            e = Entry(v.oid)
            e.in_peer = True
            e.state, e.reason = v.state, v.reason
            self.entries.append(e)
            self.note("Peer reports a mechanism not known locally", e)
            e.change(REJECTED, R_NOT_AT_SERVER)
            self.note("Reject peer mechanism because not available on "
                      "local system", e)
            return
        e.in_peer = True
        if v.state != AVAILABLE and e.state == AVAILABLE:
            if not 1 <= v.state <= 3:
                raise QxnegoError(S_BAD_MECH_STATE, FAILURE,
                                  "mechanism state %d" % v.state)
            reason = v.reason or e.reason
            if not 1 <= reason <= 9:
                raise QxnegoError(S_BAD_MECH_REASON, FAILURE,
                                  "mechanism reason %d" % reason)
            e.state, e.reason = v.state, reason
            e.major, e.minor, e.text = v.major, v.minor, bytes(v.text)
            e.changed = False       # the peer knows already
            self.note("Local Mech state changing due to Peer Mech state", e)
        if v.token:
            e.input_token = bytes(v.token)
        if v.sso_id:
            e.sso_id = bytes(v.sso_id)

    def decode_init(self, token):
        el = top_element(token, 0)
        if not el.kids:
            raise QxnegoError(S_EMPTY_INIT, FAILURE, "empty NegTokenInit")
        self.decode_mech_list(el)
        st = el.int32(1)
        self.state_from_peer = st
        if st == COMPLETED:
            self.note("Peer has changed Negotiation State")
        if st in (COMPLETED, INCOMPLETE):
            self.authcid = el.item(2, required=False) or b""
            self.is_sso = el.int32(3, required=False) or 0
            self.user = el.item(4, required=False) or b""
            self.profile = el.item(5, required=False) or b""
        elif st == REQUEST_MIC:
            raise QxnegoError(S_REQUEST_MIC, FAILURE, "MIC requested")
        else:
            raise QxnegoError(S_BAD_NEG_STATE, FAILURE,
                              "NegTokenInit in state %d" % st)

    def decode_resp(self, token):
        el = top_element(token, 1)
        if not el.kids:
            raise QxnegoError(S_EMPTY_RESP, FAILURE, "empty NegTokenResp")
        self.decode_mech_list(el)
        st = el.int32(1)
        self.state_from_peer = st
        if not 1 <= st <= 4:
            raise QxnegoError(S_BAD_NEG_STATE, FAILURE,
                              "NegTokenResp in state %d" % st)
        if st == REQUEST_MIC:
            raise QxnegoError(S_REQUEST_MIC, FAILURE, "MIC requested")
        if st in (COMPLETED, REJECT):
            self.note("Peer has changed Negotiation State")
        if st == COMPLETED:
            oid = el.item(2)
            if not oid:
                raise QxnegoError(S_EMPTY_SELECTED, FAILURE,
                                  "empty selected mechanism")
            pos = next((i for i, x in enumerate(self.entries)
                        if x.oid == oid), None)
            if pos is None:
                raise QxnegoError(S_UNKNOWN_SELECTED, FAILURE,
                                  "selected mechanism unknown here")
            self.selected = pos
        if not self.policy_applied:
            # Only an acceptor applies the policy; read for symmetry.
            self.policy_applied = el.int32(3, required=False) or 0

    # ---------------------------------------------------- the step

    def reject_unlisted(self):
        for e in self.entries:
            if not e.in_peer and e.state != REJECTED:
                e.change(REJECTED, R_NOT_AT_CLIENT)

    def apply_policy(self):
        # The gateway's mechanism policy is empty for every user: applied,
        # allowing everything.
        if not self.policy_applied:
            self.policy_applied = 1
            self.note("Mechanism Policy has been applied (empty policy)")

    def apply_authorization_rule(self):
        if not (self.user or self.profile):
            return
        for e in self.entries:
            if e.cand is None or e.state == REJECTED:
                continue
            if not e.cand.authz and e.cand.authn == 1:
                e.change(REJECTED, R_AUTHZ_REQUIRED)
                self.note("Authorization required but not supported by "
                          "mechanism", e)

    def accept_candidates(self):
        for e in self.entries:
            if e.state == REJECTED or e.established:
                continue
            if e.cand is None:
                e.change(REJECTED, R_GSSAPI, 0x100000, 0xe1000067,
                         b"(display_status function not available)")
                continue
            e.output_token = b""
            if e.ctx is None:
                e.ctx = e.cand.new_context()
            try:
                out, done = e.cand.step(e.ctx, e.input_token)
            except Exception as err:     # the candidate's own refusal
                e.ctx = None
                major = getattr(err, "major", None) or FAILURE
                if isinstance(err, GatewayError):
                    minor_status = 0
                else:
                    minor_status = getattr(err, "minor", None) or \
                        getattr(err, "status", 0) or 0
                e.change(REJECTED, R_GSSAPI, major, minor_status,
                         str(err).encode("utf-8", "replace")[:400])
                self.note("accept_sec_context failed for mechanism", e)
                continue
            e.output_token = bytes(out or b"")
            if done:
                e.established = True
                self.note("Mechanism established context", e)
            else:
                self.note("Continue needed for mechanism to establish "
                          "context", e)

    def select(self):
        if self.state_from_peer == COMPLETED:
            if 0 <= self.selected < len(self.entries) and \
                    self.entries[self.selected].established:
                self.state = COMPLETED
                self.note("Negotiation State set to Completed",
                          self.entries[self.selected])
                return
            raise QxnegoError(S_NOT_ESTABLISHED, FAILURE,
                              "the client's choice is not established here")
        if any(e.state not in (AVAILABLE, REJECTED) for e in self.entries):
            raise QxnegoError(S_BAD_NEG_STATE, FAILURE, "candidate state")
        avail = [i for i, e in enumerate(self.entries)
                 if e.state == AVAILABLE]
        if not avail:
            self.state = REJECT
            raise QxnegoError(S_NO_MECHS, FAILURE, "no mechanism left")
        first = self.entries[avail[0]]
        if first.established and self.policy_applied:
            self.state = COMPLETED
            self.selected = avail[0]
            for i in avail:
                self.entries[i].change(SELECTED if i == avail[0]
                                       else REJECTED, R_RANK)
                self.note("A mechanism has been selected", self.entries[i])

    def encode_mech_list(self):
        out = b""
        for e in self.entries:
            if not (e.changed or e.state == AVAILABLE):
                continue
            body = _tlv(0xC0, e.oid) + int_item(1, e.state)
            if e.changed:
                body += int_item(2, e.reason)
            if e.major >= 0x10000:
                body += int_item(3, e.major) + int_item(4, e.minor) + \
                    _tlv(0xC5, e.text)
            if e.output_token:
                body += _tlv(0xC6, e.output_token)
            if e.sso_id:
                body += _tlv(0xC7, e.sso_id)
            out += _tlv(0xE0, body)
            e.changed = False
        if not out:
            raise QxnegoError(S_NOTHING_TO_SEND, FAILURE,
                              "no mechanism to report")
        return _tlv(0xE0, out)

    def encode_resp(self):
        if self.state_from_peer != INCOMPLETE:
            return b""
        body = self.encode_mech_list() + int_item(1, self.state)
        if self.state == COMPLETED:
            body += _tlv(0xC2, self.entries[self.selected].oid)
        if self.policy_applied:
            body += int_item(3, self.policy_applied)
        return _tlv(0xE1, body)

    def result(self):
        """True when complete, False to continue; raises otherwise."""
        if self.state == COMPLETED:
            if not 0 <= self.selected < len(self.entries) or \
                    self.entries[self.selected].state != SELECTED:
                raise QxnegoError(S_NOT_SELECTED, FAILURE,
                                  "selected entry is not Selected")
            return True
        if self.state == INCOMPLETE:
            return False
        if self.state == REJECT:
            raise QxnegoError(S_NO_MECHS, FAILURE, "no mechanism left")
        if self.state == REQUEST_MIC:
            raise QxnegoError(S_REQUEST_MIC, FAILURE, "MIC requested")
        raise QxnegoError(S_BAD_NEG_STATE, FAILURE, "negotiation state")

    def accept(self, token, first):
        """One acceptor step: (output token, complete)."""
        if not token:
            raise QxnegoError(S_NO_TOKEN, NO_MECH_MAJOR, "no input token")
        if first:
            self.decode_init(token)
            self.reject_unlisted()
        else:
            self.token_num += 1
            self.decode_resp(token)
        self.apply_policy()
        self.apply_authorization_rule()
        if self.result():
            return b"", True
        self.accept_candidates()
        self.select()
        out = self.encode_resp()
        return out, self.result()

    @property
    def selected_entry(self):
        return self.entries[self.selected] if self.state == COMPLETED \
            else None


# --------------------------------------------------------------- mechanism


class _InnerConn:
    """A session seen by the selected mechanism: its own context in
    `mech_state`, everything else the session's."""

    def __init__(self, conn, ctx):
        self._conn = conn
        self.mech_state = ctx

    def __getattr__(self, name):
        return getattr(self._conn, name)


class QxnegoMechanism(Mechanism):
    """QXNEGO on the gateway over the given candidates (in configuration
    order; the negotiation order follows from their properties and ranks
    unless `keep_order`)."""

    name = "QXNEGO"

    def __init__(self, candidates, keep_order=False, default_nego=False):
        cands = list(candidates)
        if not cands:
            raise ValueError("QXNEGO needs at least one mechanism to offer")
        self.candidates = cands if keep_order else order_candidates(cands)
        self.oid = qx2.oid_der(oid_arcs.mechanism_oid("QXNEGO"))
        self.default_nego = default_nego

    def auth_mech(self):
        return AuthMech(self.oid, default_nego=self.default_nego)

    @staticmethod
    def _fail(e, neg):
        why = "; ".join("%s: %s" % (x.cand.name if x.cand else x.oid.hex(),
                                    x.text.decode("utf-8", "replace"))
                        for x in (neg.entries if neg else ())
                        if x.reason == R_GSSAPI and x.text)
        return GatewayError(E_LOGON_FAILED, "QXNEGO logon failed (minor "
                            "0x%08x): %s%s" % (e.minor, e,
                                               " [" + why + "]" if why
                                               else ""))

    def first_token(self, conn, token):
        try:
            body, oid, _ = qx2.remove_trailer(token)
        except (qx2.QX2Error, QvelError, ValueError, IndexError):
            body, oid = None, None
        if body is None or oid != self.oid:
            raise GatewayError(E_LOGON_FAILED, "QXNEGO logon failed: not a "
                               "negotiation token.")
        neg = Negotiation(self.candidates)
        conn.mech_state = neg
        try:
            return neg.accept(body, True)
        except QxnegoError as e:
            conn.mech_state = None
            raise self._fail(e, neg) from None

    def next_token(self, conn, trip, token):
        neg = conn.mech_state
        if not isinstance(neg, Negotiation):
            raise GatewayError(E_LOGON_FAILED, "QXNEGO token out of turn.")
        try:
            return neg.accept(bytes(token), False)
        except QxnegoError as e:
            conn.mech_state = None
            raise self._fail(e, neg) from None

    def _selected(self, conn, what):
        neg = conn.mech_state
        sel = neg.selected_entry if isinstance(neg, Negotiation) else None
        if sel is None:
            raise GatewayError(E_LOGON_FAILED, "%s before the QXNEGO "
                               "negotiation completed." % what)
        return sel.cand.mech, _InnerConn(conn, sel.ctx)

    def selected_name(self, conn):
        neg = conn.mech_state
        sel = neg.selected_entry if isinstance(neg, Negotiation) else None
        return sel.cand.name if sel else None

    def check_connect(self, conn, credentials):
        mech, inner = self._selected(conn, "Connect")
        return mech.check_connect(inner, credentials)

    def unwrap(self, conn, token):
        mech, inner = self._selected(conn, "Protected message")
        return mech.unwrap(inner, token)

    def wrap(self, conn, clear, confidential):
        mech, inner = self._selected(conn, "Protected message")
        return mech.wrap(inner, clear, confidential)


def parse_offer(text, mechs):
    """The --qxnego option: comma-separated mechanism names (qx2, ldap,
    jwt, krb5), each optionally with ":rank", naming mechanisms the gateway
    runs (`mechs` maps the lower-case names to them)."""
    cands, seen = [], set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        name, _, rank = part.partition(":")
        name = name.strip().lower()
        if name not in CANDIDATE_KINDS:
            raise ValueError("unknown QXNEGO mechanism %r" % name)
        if name in seen:
            raise ValueError("QXNEGO mechanism %r named twice" % name)
        if name not in mechs:
            raise ValueError("QXNEGO mechanism %r is not configured on the "
                             "gateway" % name)
        seen.add(name)
        kind = CANDIDATE_KINDS[name]
        try:
            cands.append(kind(mechs[name], int(rank)) if rank
                         else kind(mechs[name]))
        except ValueError:
            raise ValueError("QXNEGO rank %r is not a number" % rank) \
                from None
    if not cands:
        raise ValueError("QXNEGO offers no mechanism")
    return cands
