"""The gateway's QXNEGO acceptor. The client's negotiation tokens are
written out here octet by octet (PRIVATE class, implicit tags); the inner
tokens come from the QX2, LDAP and JWT client sides of those mechanisms'
own tests. Golden replies use stand-in candidates with fixed tokens, so
every octet of the gateway's negotiation token is worked out by hand."""

import struct

import pytest

from corvanta_gateway import qvel, qx2, qxnego
from corvanta_gateway.cli import build_mechanism, parse_args
from corvanta_gateway.errors import GatewayError
from corvanta_gateway.logon import MechanismSet

import test_gateway_ldap as tl
import test_gateway_jwt as tj
import test_gateway_qx2 as tq

H = bytes.fromhex

QXNEGO_OID = H("2b 06 01 04 01 81 fd 59 02 03")      # 1.3.6.1.4.1.32473.2.3
TRAILER = H("06 0a") + QXNEGO_OID + H("00 00 00 00 12 01")
QX2_OID = H("2b 06 01 04 01 81 fd 59 01 01 09")
LDAP_OID = H("2b 06 01 04 01 81 fd 59 01 14")
JWT_OID = H("2b 06 01 04 01 81 fd 59 02 04")
KRB5_OID = H("2a 86 48 86 f7 12 01 02 02")


def tlv(ident, content):
    return tl.tlv(ident, content)


def i32(tag, v):
    return tlv(0xC0 | tag, tl.dint(v - (1 << 32) if v >= 1 << 31 else v))


def negmech(oid, state=1, reason=None, token=b"", extra=b""):
    body = tlv(0xC0, oid) + i32(1, state)
    if reason is not None:
        body += i32(2, reason)
    body += extra
    if token:
        body += tlv(0xC6, token)
    return tlv(0xE0, body)


def neg_init(mechs, state=2, authcid=b"dbc", user=b"", profile=b""):
    body = tlv(0xE0, b"".join(mechs)) + i32(1, state)
    if authcid is not None:
        body += tlv(0xC2, authcid)
    else:
        body += i32(3, 1)
    if user:
        body += tlv(0xC4, user)
    if profile:
        body += tlv(0xC5, profile)
    return tlv(0xE0, body)


def neg_resp(mechs, state=2, selected=None):
    body = tlv(0xE0, b"".join(mechs)) + i32(1, state)
    if selected is not None:
        body += tlv(0xC2, selected)
    return tlv(0xE1, body)


def read_resp(tok):
    """(state, selected OID, policy flag, {oid: {tag: contents}}) of a
    NegTokenResp, read by hand."""
    def kids(buf):
        out, p = [], 0
        while p < len(buf):
            ident, n = buf[p], buf[p + 1]
            p += 2
            if n & 0x80:
                k = n & 0x7F
                n = int.from_bytes(buf[p:p + k], "big")
                p += k
            out.append((ident, buf[p:p + n]))
            p += n
        return out
    (ident, body), = kids(tok)
    assert ident == 0xE1
    top = dict(kids(body))
    views = {}
    for ident, m in kids(top[0xE0]):
        assert ident == 0xE0
        items = {i & 0x1F: c for i, c in kids(m)}
        views[items[0]] = items
    return (int.from_bytes(top[0xC1], "big", signed=True), top.get(0xC2),
            top.get(0xC3), views)


# ------------------------------------------------ stand-in candidates


class Fixed(qxnego.Candidate):
    """A candidate with fixed replies: reply i to the i-th token, the
    context established after `steps` tokens; a token in `refuse` fails."""

    class _M:
        def __init__(self, oid):
            self.oid = oid

    def __init__(self, oid, replies, steps, authn=1, authz=0, rank=10,
                 refuse=()):
        super().__init__("fixed", self._M(oid), authn, authz, rank)
        self.replies, self.steps, self.refuse = replies, steps, refuse
        self.seen = []

    def new_context(self):
        return {"n": 0}

    def step(self, ctx, token):
        self.seen.append(bytes(token))
        if token in self.refuse or not token:
            raise qx2.QX2Error(0xe300019d, 0x90000, "refused")
        ctx["n"] += 1
        return self.replies[ctx["n"] - 1], ctx["n"] >= self.steps


class Conn:
    conn_id = 1
    mech_state = None


A, B, U = H("2a 03 04"), H("2a 03 06"), H("2a 05")


def test_golden_two_step_negotiation():
    a = Fixed(A, [b"R1", b"R2"], 2)
    b = Fixed(B, [b"X"], 1)
    mech = qxnego.QxnegoMechanism([a, b], keep_order=True)
    c = Conn()
    # NegTokenInit: A with token "T1", U (unknown here), state 2, authcid.
    t1 = H("E0 27"
           "E0 1D"
           "E0 0F C0 03 2a0304 C1 01 01 C2 01 01 C6 02 5431"
           "E0 0A C0 02 2a05 C1 01 01 C2 01 01"
           "C1 01 02"
           "C2 03 646263")
    assert t1 == neg_init([negmech(A, 1, 1, b"T1"), negmech(U, 1, 1)])
    out, done = mech.first_token(c, t1 + TRAILER)
    assert not done and a.seen == [b"T1"] and b.seen == []
    # A continues with "R1" (reason written: its entry is new); B was not
    # listed: Rejected, Not Available at Client; U: Rejected, Not
    # Available at Server; state Incomplete; policy applied.
    assert out == H("E1 32"
                    "E0 2A"
                    "E0 0F C0 03 2a0304 C1 01 01 C2 01 01 C6 02 5231"
                    "E0 0B C0 03 2a0306 C1 01 03 C2 01 03"
                    "E0 0A C0 02 2a05 C1 01 03 C2 01 04"
                    "C1 01 02"
                    "C3 01 01")
    t2 = H("E1 13 E0 0E E0 0C C0 03 2a0304 C1 01 01 C6 02 5432 C1 01 02")
    out, done = mech.next_token(c, 2, t2)
    # A established: Selected, Due to Rank, its last token; the rejected
    # entries are not repeated.
    assert done and a.seen == [b"T1", b"T2"]
    assert out == H("E1 1E"
                    "E0 11 E0 0F C0 03 2a0304 C1 01 02 C2 01 06 C6 02 5232"
                    "C1 01 01"
                    "C2 03 2a0304"
                    "C3 01 01")
    assert mech.selected_name(c) == "fixed"


def test_failed_candidate_is_reported_with_its_statuses():
    a = Fixed(A, [b"R1"], 1, refuse=(b"bad",))
    b = Fixed(B, [b"S1", b"S2"], 2)
    mech = qxnego.QxnegoMechanism([a, b], keep_order=True)
    c = Conn()
    out, done = mech.first_token(c, neg_init(
        [negmech(A, token=b"bad"), negmech(B, token=b"ok")]) + TRAILER)
    assert not done
    # A: Rejected, GSSAPI Error, major 0x90000, minor 0xe300019d (four
    # octets, negative as a signed value), its text.
    text = b"refused"
    view = H("C0 03 2a0304 C1 01 03 C2 01 02 C3 03 090000"
             "C4 04 e300019d C5 07") + text
    assert len(view) == 0x1F
    # A's view 33 octets, B's 17: list 50 (0x32), token 58 (0x3A)
    assert out == H("E1 3A E0 32 E0 1F") + view + H(
        "E0 0F C0 03 2a0306 C1 01 01 C2 01 01 C6 02 5331"
        "C1 01 02 C3 01 01")


@pytest.mark.parametrize("a_steps,b_steps,selected", [
    (1, 1, A),      # both established at once: the first in order
    (2, 1, None),   # B established but A still working: no choice yet
])
def test_first_available_is_chosen_only_when_established(a_steps, b_steps,
                                                         selected):
    a = Fixed(A, [b"R1", b"R2"], a_steps)
    b = Fixed(B, [b"S1"], b_steps)
    mech = qxnego.QxnegoMechanism([a, b], keep_order=True)
    out, done = mech.first_token(Conn(), neg_init(
        [negmech(A, token=b"x"), negmech(B, token=b"y")]) + TRAILER)
    st, sel, _, views = read_resp(out)
    assert done == (selected is not None) and sel == selected
    if selected:
        assert views[B][1] == b"\x03" and views[B][2] == b"\x06"


def test_peer_completed_for_a_candidate_not_established_here():
    a = Fixed(A, [b"R1", b"R2", b"R3"], 3)
    mech = qxnego.QxnegoMechanism([a])
    c = Conn()
    mech.first_token(c, neg_init([negmech(A, token=b"x")]) + TRAILER)
    with pytest.raises(GatewayError) as e:
        mech.next_token(c, 2, neg_resp(
            [negmech(A, 2, 6, b"y")], state=1, selected=A))
    assert "0xe30003f3" in e.value.text            # 1011


def test_client_completes_first():
    # The client selects A once its context is established; the gateway
    # completes on that token and answers nothing.
    a = Fixed(A, [b"R1", b""], 2)
    b = Fixed(B, [b"S1", b"S2"], 2)
    mech = qxnego.QxnegoMechanism([a, b], keep_order=True)
    c = Conn()
    mech.first_token(c, neg_init([negmech(A, token=b"1"),
                                  negmech(B, token=b"1")]) + TRAILER)
    out, done = mech.next_token(c, 2, neg_resp(
        [negmech(A, 2, 6, b"2"), negmech(B, 3, 6)], state=1, selected=A))
    assert (out, done) == (b"", True)
    assert b.seen == [b"1"]                 # rejected by the client's view


def test_rank_order():
    # authenticating first, then ascending rank; A(2), B(2), C(1) -> C, B, A
    a, b, c = (Fixed(o, [b""], 1, rank=r) for o, r in
               ((A, 2), (B, 2), (U, 1)))
    n = Fixed(H("2a 07"), [b""], 1, authn=0, rank=0)
    order = qxnego.order_candidates([n, a, b, c])
    assert [x.oid for x in order] == [U, B, A, H("2a 07")]
    # the built-in ranks: JWT 30, LDAP 70, QX2 20 without authentication
    cands = qxnego.parse_offer("qx2,ldap,jwt", {
        "qx2": tq.make_mech(), "ldap": tl.mech(), "jwt": tj.mech()})
    assert [x.name for x in qxnego.order_candidates(cands)] == \
        ["JWT", "LDAP", "QX2"]


# ------------------------------------------------ the real mechanisms


class QX2Client:
    def __init__(self, password=b"pw"):
        self.n = 0

    def token(self, reply):
        self.n += 1
        if self.n == 1:
            return tq.first_token()[:-len(tq.TRAILER)]
        if self.n == 2:
            c = self.c = tq.Client(reply)
            qops = qx2.decode_qop_parcel(c.parcel)
            st0 = qvel.ProtState(qops[0], c.secret[0:16], 0x15)
            h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, 1)
            proof = qvel.encode_wrap_token(*st0.new_wrap(c.secret, h))
            return H("03 01 02 00") + struct.pack(">I", 256 + len(proof)) + \
                bytes(8) + c.pub + proof
        assert reply == b"\x00"
        return None


class LdapClient:
    def __init__(self, text=rb'"dbc@@p\@ss\/w"'):
        self.n, self.text = 0, text

    def token(self, reply):
        self.n += 1
        if self.n == 1:
            return tl.FIRST
        if self.n == 2:
            return tl.second_token_with_logdata(tl.Client(reply), self.text)
        assert reply[:4] == H("03 05 02 01")
        return None


class JwtClient:
    def __init__(self, token=tj.TOKEN):
        self.n, self.tok = 0, token

    def token(self, reply):
        self.n += 1
        if self.n == 1:
            return tj.CLIENT_INFO
        if self.n == 2:
            return tj.encrypted_jwt(tj.Client(reply), token=self.tok)
        return None


CLIENTS = {"QX2": (QX2_OID, QX2Client), "LDAP": (LDAP_OID, LdapClient),
           "JWT": (JWT_OID, JwtClient)}


def gateway(offer):
    mechs = {"qx2": tq.make_mech(), "ldap": tl.mech(), "jwt": tj.mech()}
    return qxnego.QxnegoMechanism(qxnego.parse_offer(offer, mechs),
                                  keep_order=True)


def negotiate(mech, clients, user=b""):
    """Drive the gateway like an initiator that never selects itself:
    every live candidate's next token each round, until the gateway says
    Completed. Returns (selected name, rounds, the connection)."""
    c = Conn()
    live = {}
    for n in clients:
        name, cl = n if isinstance(n, tuple) else (n, CLIENTS[n][1]())
        live[CLIENTS[name][0]] = cl
    first = neg_init([negmech(o, 1, 1, cl.token(None))
                      for o, cl in live.items()], user=user)
    out, done = mech.first_token(c, first + TRAILER)
    rounds = 1
    while True:
        st, sel, pol, views = read_resp(out)
        assert pol == b"\x01"
        if done:
            assert st == 1
            cl = live[sel]
            assert cl.token(views[sel].get(6, b"")) is None
            return mech.selected_name(c), rounds, c
        mechs = []
        for o, v in views.items():
            if o in live and v[1] == b"\x01":
                mechs.append(negmech(o, token=live[o].token(v.get(6))))
            elif o in live:
                del live[o]
        out, done = mech.next_token(c, rounds + 1, neg_resp(mechs))
        rounds += 1


@pytest.mark.parametrize("offer,clients,selected", [
    ("qx2", ["QX2"], "QX2"),
    ("ldap", ["LDAP"], "LDAP"),
    ("jwt", ["JWT"], "JWT"),
    ("qx2,ldap,jwt", ["QX2", "LDAP", "JWT"], "QX2"),
    ("ldap,qx2", ["QX2", "LDAP"], "LDAP"),
    ("jwt,ldap,qx2", ["LDAP", "JWT"], "JWT"),
    ("ldap,jwt", ["JWT", "QX2"], "JWT"),     # QX2 not run here
    ("jwt,qx2", ["LDAP", "QX2"], "QX2"),     # LDAP not run here
])
def test_negotiation_selects(offer, clients, selected):
    name, _, _ = negotiate(gateway(offer), clients)
    assert name == selected


def test_connect_and_messages_go_to_the_selected_mechanism():
    mech = gateway("qx2")
    name, rounds, c = negotiate(mech, ["QX2"])
    assert rounds == 2
    with pytest.raises(GatewayError):
        mech.check_connect(c, b"not a credential text")
    # protected messages under the QX2 keys: the gateway's wrap unwraps
    # with QOP 0's slice of the client's secret
    inner = c.mech_state.selected_entry.ctx
    out = mech.wrap(c, b"answer", True)
    m, hdr, mac, tag = qvel.decode_wrap_token(out)
    assert inner.prot[0].new_unwrap(m, hdr, mac, tag) == b"answer"


def test_wrong_ldap_password_inside_the_negotiation():
    mech = gateway("ldap")
    with pytest.raises(GatewayError) as e:
        negotiate(mech, [("LDAP", LdapClient(rb'"dbc@@wrong"'))])
    assert "0xe3000406" in e.value.text          # no mechanism left
    assert "Password" in e.value.text
    # with QX2 beside it the negotiation goes on and chooses QX2
    mech = gateway("ldap,qx2")
    name, _, _ = negotiate(mech, [("LDAP", LdapClient(rb'"dbc@@wrong"')),
                                  "QX2"])
    assert name == "QX2"


def test_wrong_jwt_token_inside_the_negotiation():
    with pytest.raises(GatewayError) as e:
        negotiate(gateway("jwt"), [("JWT", JwtClient(b"other.token."))])
    assert "0xe3000406" in e.value.text


def test_requested_user_rejects_authenticating_mechanisms():
    # LDAP and JWT authenticate but do not authorise: a requested user
    # leaves only QX2
    name, _, _ = negotiate(gateway("ldap,jwt,qx2"), ["LDAP", "JWT", "QX2"],
                           user=b"other")
    assert name == "QX2"
    with pytest.raises(GatewayError):
        negotiate(gateway("ldap"), ["LDAP"], user=b"other")


# ------------------------------------------------ refusals


def good_init():
    return neg_init([negmech(A, token=b"x")])


@pytest.mark.parametrize("token,minor", [
    (H("E0 03 E0 00 C1"), 0xe3000115),                 # length past the end
    (H("E0 05 E0 03 E0 01 C0"), 0xe3000115),           # nested overrun
    (H("E0 82 01"), 0xe3000115),                       # long length cut
    (H("C0 01 00"), 0xe10000f9),                       # not a sequence
    (H("E1 03 C1 01 02"), 0xe10000fb),                 # NegTokenResp first
    (H("E0 00"), 0xe300041d),                          # 1053: no children
    (H("E0 03 C1 01 02"), 0xe10000fb),                 # no mechanism list
    (H("E0 05 E0 00 C1 01 02"), 0xe3000408),           # 1032: empty list
    (neg_init([negmech(A)], state=3), 0xe300040f),     # 1039
    (neg_init([negmech(A)], state=0), 0xe300040f),     # 1039
    # read like state 2, but there is no selection to complete
    (neg_init([negmech(A, token=b"x")], state=1), 0xe30003f3),   # 1011
    (neg_init([negmech(A)], state=4), 0xe3000410),     # 1040
    (neg_init([negmech(b"")]), 0xe300041b),            # 1051: empty OID
    (neg_init([negmech(A, 3, 2)]), 0xe10000fb),        # reason 2, no 3-5
    (neg_init([negmech(A, 3, 10)]), 0xe300040e),       # 1038
    (neg_init([negmech(A, 7, 1)]), 0xe300040d),        # 1037
    (neg_init([tlv(0xE0, b"")]), 0xe10000fb),          # empty view
    (neg_init([tlv(0xE0, tlv(0xC0, A) + H("C1 00"))]), 0xe10000cd),
    (neg_init([tlv(0xE0, tlv(0xC0, A) + H("E1 00"))]), 0xe10000fa),
    (good_init() + b"\x00", 0xe10000cd),               # bytes after it
])
def test_malformed_init_tokens_are_refused(token, minor):
    mech = qxnego.QxnegoMechanism([Fixed(A, [b"R"], 2)])
    c = Conn()
    with pytest.raises(GatewayError) as e:
        mech.first_token(c, token + TRAILER)
    assert "minor 0x%08x" % minor in e.value.text
    assert c.mech_state is None


def test_every_truncation_of_a_token_is_refused():
    tok = neg_init([negmech(A, token=b"abc"), negmech(U, 3, 2, extra=(
        i32(3, 0xd0000) + i32(4, 0xe3000406) + tlv(0xC5, b"t")))])
    for n in range(len(tok)):
        mech = qxnego.QxnegoMechanism([Fixed(A, [b"R"], 2)])
        with pytest.raises(GatewayError):
            mech.first_token(Conn(), tok[:n] + TRAILER)
    mech = qxnego.QxnegoMechanism([Fixed(A, [b"R"], 2)])
    assert mech.first_token(Conn(), tok + TRAILER)[1] is False


@pytest.mark.parametrize("token,minor", [
    (neg_resp([negmech(A, token=b"y")], state=5), 0xe300040f),   # 1039
    (neg_resp([negmech(A, token=b"y")], state=4), 0xe3000410),   # 1040
    (neg_resp([negmech(A)], state=1, selected=b""), 0xe3000412),  # 1042
    (neg_resp([negmech(A)], state=1, selected=U), 0xe3000413),   # 1043
    (neg_resp([negmech(A)], state=1), 0xe10000fb),           # no OID
    (H("E1 00"), 0xe300041e),                                # 1054
    (neg_init([negmech(A, token=b"y")]), 0xe10000fb),        # wrong token
])
def test_malformed_later_tokens_are_refused(token, minor):
    mech = qxnego.QxnegoMechanism([Fixed(A, [b"R", b"S"], 3)])
    c = Conn()
    mech.first_token(c, good_init() + TRAILER)
    with pytest.raises(GatewayError) as e:
        mech.next_token(c, 2, token)
    assert "minor 0x%08x" % minor in e.value.text


def test_peer_reject_state_is_read_and_the_negotiation_goes_on():
    a = Fixed(A, [b"R", b"S"], 2)
    mech = qxnego.QxnegoMechanism([a])
    c = Conn()
    mech.first_token(c, good_init() + TRAILER)
    out, done = mech.next_token(c, 2, neg_resp([negmech(A, token=b"y")],
                                               state=3))
    # established and chosen, but no token follows a peer's Reject
    assert (out, done) == (b"", True)


def test_first_token_needs_the_negotiation_trailer():
    mech = qxnego.QxnegoMechanism([Fixed(A, [b"R"], 2)])
    for tok in (good_init(), good_init() + tq.TRAILER, b""):
        with pytest.raises(GatewayError):
            mech.first_token(Conn(), tok)
    with pytest.raises(GatewayError):
        mech.next_token(Conn(), 2, good_init())
    with pytest.raises(GatewayError):
        mech.check_connect(Conn(), b"x")


def test_unknown_inner_token_rejects_only_that_candidate():
    # QX2 gets an LDAP token: QX2 rejected with its status; JWT goes on
    mech = gateway("qx2,jwt")
    out, done = mech.first_token(Conn(), neg_init(
        [negmech(QX2_OID, token=tl.FIRST[:40]),
         negmech(JWT_OID, token=tj.CLIENT_INFO)]) + TRAILER)
    st, sel, pol, views = read_resp(out)
    assert views[QX2_OID][1] == b"\x03" and views[QX2_OID][2] == b"\x02"
    assert views[QX2_OID][4] == H("e300019d")
    assert views[JWT_OID][1] == b"\x01" and views[JWT_OID][6]


# ------------------------------------------------ options and sessions


def test_options_build_the_negotiating_mechanism(tmp_path):
    users = tmp_path / "users"
    users.write_text("dbc:pw\n")
    args = parse_args(["--qx2-users", str(users), "--ldap-users",
                       str(users), "--qxnego", "ldap,qx2"])
    m = build_mechanism(args)
    assert isinstance(m, MechanismSet)
    neg = next(x for x in m.mechanisms
               if isinstance(x, qxnego.QxnegoMechanism))
    assert [c.name for c in neg.candidates] == ["LDAP", "QX2"]
    assert QXNEGO_OID in [a.oid for a in m.auth_mechs()]
    # the set picks QXNEGO by the trailer's OID
    out, done = m.first_token(Conn(), neg_init(
        [negmech(QX2_OID, token=tq.first_token()[:-len(tq.TRAILER)])])
        + TRAILER)
    assert read_resp(out)[0] == 2 and not done
    for bad in ("jwt", "krb5", "qx2,qx2", "", "qx2:x"):
        with pytest.raises(ValueError):
            build_mechanism(parse_args(["--qx2-users", str(users),
                                        "--qxnego", bad]))
    args = parse_args(["--qx2-users", str(users), "--ldap-users",
                       str(users), "--qxnego", "qx2,ldap",
                       "--qxnego-rank-order"])
    neg = next(x for x in build_mechanism(args).mechanisms
               if isinstance(x, qxnego.QxnegoMechanism))
    assert [c.name for c in neg.candidates] == ["LDAP", "QX2"]


def _sso_token(r):
    sso = r.parcels[-1][1]
    return sso[6:6 + struct.unpack(">H", sso[4:6])[0]]


def _qxnego_qx2_logon(c, password):
    from rawclient import header, body_length
    from test_gateway_logon import assign_message, sso_message, CONNECT
    from test_gateway_qx2 import _protect, CONNECT_REST

    first = tq.first_token()[:-len(tq.TRAILER)]
    r = c.exchange(assign_message(neg_init(
        [negmech(QX2_OID, token=first), negmech(KRB5_OID)]) + TRAILER))
    assert r.flavors == [101, 134]
    st, sel, pol, views = read_resp(_sso_token(r))
    assert (st, pol) == (2, b"\x01")
    # Kerberos is not run here: Rejected, Not Available at Server
    assert (views[KRB5_OID][1], views[KRB5_OID][2]) == (b"\x03", b"\x04")
    cl = tq.Client(views[QX2_OID][6])
    qops = qx2.decode_qop_parcel(cl.parcel)
    st0 = qvel.ProtState(qops[0], cl.secret[:16], 0x15)
    seq = [1]

    def wrap(data):
        h = qvel.build_header(3, 7, 2, 0, 1, 4, 0, 0, seq[0])
        seq[0] += 1
        return qvel.encode_wrap_token(*st0.new_wrap(data, h))

    proof = wrap(cl.secret)
    t3 = H("03 01 02 00") + struct.pack(">I", 256 + len(proof)) + \
        bytes(8) + cl.pub + proof
    r = c.exchange(sso_message(2, neg_resp([negmech(QX2_OID, token=t3)]),
                               r.session))
    st, sel, pol, views = read_resp(_sso_token(r))
    assert (st, sel) == (1, QX2_OID) and views[QX2_OID][6] == b"\x00"
    body = H("0024") + struct.pack(
        ">H", 4 + len(b'"dbc","') + len(password) + 1) + \
        b'"dbc","' + password + b'"' + CONNECT_REST
    clear = header(CONNECT, len(body), session=1000) + body
    c.send(_protect(clear, wrap))
    head = c.recv_exact(52)
    c.recv_exact(body_length(head))


@pytest.mark.parametrize("password,ok", [(b"pw", True), (b"nope", False)])
def test_session_logon_through_the_negotiation(make_gateway, tmp_path,
                                               password, ok):
    from rawclient import RawClient
    u = tmp_path / "users"
    u.write_text("dbc:pw\n", encoding="utf-8")
    m = build_mechanism(parse_args(["--qx2-users", str(u),
                                    "--qxnego", "qx2"]))
    gw = make_gateway(lenient=False, mechanism=m)
    with RawClient(gw.address()) as c:
        _qxnego_qx2_logon(c, password)
        assert gw.connections[0].logged_on == ok
