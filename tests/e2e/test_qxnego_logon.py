"""The QXNEGO logon end to end: a host names the logon mechanism QXNEGO and
the library negotiates, among its QX2, LDAP, JWT (and Kerberos) candidates,
with the simulated gateway started as with `--qxnego <offer>`; the
mechanism the selection rules choose for each offer carries the logon, and
the requests that follow travel protected by it. A wrong password alone
fails clearly, and a negotiation left with no candidate shows its
negotiation log in the debug output."""

import re

import pytest

from corvanta_gateway import oid_arcs, qx2, real_peers
from corvanta_gateway.cli import build_mechanism, parse_args
from corvanta_host import HostError
from logon_params import logon_params

USER, PASSWORD = "neguser", "pa ss:wo@rd"
TOKEN = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJuZWd1c2VyIn0.c2lnbmF0dXJl"
CONNECT = "Connect"

# The Kerberos mechanism's OID, as the debug log prints the selected one;
# the others lie under the arcs of the library under test.
KRB5_OID = "2a 86 48 86 f7 12 01 02 02"


def mechanism_names():
    names = {qx2.oid_der(oid_arcs.mechanism_oid(n)).hex(" "): n for n in ("QX2", "LDAP", "JWT")}
    names[KRB5_OID] = "KRB5"
    return names


@pytest.fixture
def qxnego_gateway(make_gateway, tmp_path):
    """A gateway whose mechanisms are built from its command line, as if
    started with --qx2-users, --ldap-users, --jwt-token-file and --qxnego."""
    users = tmp_path / "users"
    users.write_text("%s:%s\n" % (USER, PASSWORD), encoding="utf-8")
    token = tmp_path / "token"
    token.write_text(TOKEN + "\n", encoding="utf-8")

    def factory(offer, rank_order=False):
        argv = ["--qx2-users", str(users), "--ldap-users", str(users),
                "--jwt-token-file", str(token), "--qxnego", offer]
        if rank_order:
            argv.append("--qxnego-rank-order")
        return make_gateway(mechanism=build_mechanism(parse_args(argv)),
                            lenient=False)
    return factory


def qxnego_params(gw, password=PASSWORD, token=None, extra_logdata=None,
                  user=USER, log=None, tls=False):
    credentials = {}
    if user:
        credentials.update({"user": user, "password": password})
    logdata = " ".join(x for x in (
        "token=" + token if token else None, extra_logdata) if x)
    if logdata:
        credentials["logdata"] = logdata
    extra = {"log": log} if log is not None else {}
    return logon_params(gw, "QXNEGO", credentials, tls, **extra)


def selected_mechanism(out):
    """The mechanism the debug log names as the context's actual one once
    the negotiation completed."""
    m = re.search(r"gss_call actual_mech[^\n]*\n?((?:[^\n]*\n){0,3})", out)
    assert m, out[-3000:]
    text = m.group(0).lower()
    for oid, name in mechanism_names().items():
        if oid in re.sub(r"[^0-9a-f]+", " ", text):
            return name
    raise AssertionError("no known mechanism in: " + text)


# Each offer of the gateway (its order of preference) and each logon, with
# the mechanism the rules select. The initiator's candidates are, in its
# own order, JWT, Kerberos, LDAP, QX2 (authenticating ones first, by rank);
# each side selects the first candidate of its own order still in the
# running, once that one is established there, and the other side follows.
# JWT and QX2 are established at the initiator after one round trip, LDAP
# after two: so the initiator selects JWT when it has a token and the
# gateway did not rule JWT out; otherwise the gateway chooses, in its
# second step, the first of its offer that is established by then.
OFFERS = [
    # offer,                   token, logdata,      selected
    ("qx2,ldap,jwt",           TOKEN, None,         "JWT"),
    ("qx2,ldap,jwt",           None,  None,         "QX2"),   # no token: JWT out at the client
    ("ldap,qx2,jwt",           None,  None,         "LDAP"),
    ("qx2,ldap",               TOKEN, None,         "QX2"),   # JWT not offered
    ("ldap,jwt",               None,  None,         "LDAP"),
    ("qx2",                    TOKEN, None,         "QX2"),
    ("jwt,qx2",                None,  None,         "QX2"),
    ("ldap:10,qx2:5,jwt:90",   TOKEN, None,         "JWT"),
    # A requested profile needs a mechanism that authorises: LDAP and JWT
    # authenticate without authorising, QX2 does not authenticate.
    ("ldap,jwt,qx2",           TOKEN, "profile=p1", "QX2"),
]


@pytest.mark.parametrize("offer,token,logdata,selected", OFFERS,
                         ids=["%s-%s%s" % (o, "token" if t else "pw",
                                           "-profile" if l else "")
                              for o, t, l, _ in OFFERS])
def test_offer_selects_the_mechanism_of_the_rules(qxnego_gateway, go_host,
                                                  capfd, offer, token,
                                                  logdata, selected):
    gw = qxnego_gateway(offer)
    capfd.readouterr()
    conn = go_host.create_connection(
        qxnego_params(gw, token=token, extra_logdata=logdata, log=15))
    out = capfd.readouterr().out
    assert selected_mechanism(out) == selected
    assert PASSWORD not in out and TOKEN not in out
    for sql, expected in (("SELECT 40 + 2", [[42]]),
                          ("SELECT 'again'", [["again"]])):
        rows = go_host.create_rows(conn, sql)
        assert go_host.fetch_all(rows) == expected
        go_host.close_rows(rows)
    go_host.close_connection(conn)
    # The Connect and everything after it travelled protected.
    (connect,) = gw.received(CONNECT)
    assert connect.raw[1] & 0x80
    assert PASSWORD.encode() not in connect.raw
    for msg in gw.received() + gw.sent():
        assert TOKEN.encode() not in msg.raw
    assert not gw.errors


def test_logon_over_tls(qxnego_gateway, go_host, capfd):
    gw = qxnego_gateway("ldap,qx2,jwt")
    capfd.readouterr()
    conn = go_host.create_connection(qxnego_params(gw, log=15, tls=True))
    assert selected_mechanism(capfd.readouterr().out) == "LDAP"
    rows = go_host.create_rows(conn, "SELECT 'over ' || 'tls'")
    assert go_host.fetch_all(rows) == [["over tls"]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)
    assert not gw.errors


def test_rank_order_offer(qxnego_gateway, go_host, capfd):
    gw = qxnego_gateway("qx2,ldap,jwt", rank_order=True)
    capfd.readouterr()
    conn = go_host.create_connection(qxnego_params(gw, log=15))
    assert selected_mechanism(capfd.readouterr().out) == "LDAP"
    go_host.close_connection(conn)
    assert not gw.errors


@pytest.mark.parametrize("offer", ["qx2,ldap,jwt", "qx2"])
def test_wrong_password_alone_fails(qxnego_gateway, go_host, offer):
    gw = qxnego_gateway(offer)
    with pytest.raises(HostError) as e:
        go_host.create_connection(qxnego_params(gw, password="not it"))
    assert "[Error 8017]" in e.value.text


def test_no_candidate_left_shows_the_negotiation_log(qxnego_gateway, go_host,
                                                     capfd, monkeypatch,
                                                     tmp_path):
    # A token alone, without user and password: no authentication id for
    # the candidates that need one, and no single sign-on for the others
    # (Kerberos finds no ticket cache).
    monkeypatch.setenv("KRB5CCNAME", "FILE:%s" % (tmp_path / "no-ccache"))
    gw = qxnego_gateway("qx2,ldap,jwt")
    capfd.readouterr()
    with pytest.raises(HostError) as e:
        go_host.create_connection(qxnego_params(gw, user=None, token=TOKEN,
                                                log=15))
    out = capfd.readouterr().out
    # The logon ends before any token is sent, and the host's error says
    # what to add.
    assert "0xE300041C" in e.value.text.upper() or "3808429084" in e.value.text
    assert "The Authentication ID was not supplied" in e.value.text
    # The driver's log line holds the log's beginning (its lines are cut to
    # a bounded length): the banner and the records of every candidate.
    m = re.search(r"QXNEGOLOG: \[(.*?)(?=^\d{4}-\d\d-\d\d[ .]|\Z)", out,
                  re.S | re.M)
    assert m, out[-3000:]
    log = m.group(1)
    assert "QXNEGO Negotiation Log" in log
    assert "Record 0: QXNEGO_init_sec_context call 1" in log
    for name in ("JWT", "ldap", "QX2"):
        assert "   Mechanism:        %s\n" % name in log, name
    assert TOKEN not in out


# Kerberos among the candidates: a ticket of a throwaway MIT realm in the
# credential cache, the gateway's service key in a keytab. The service is
# named by the host the session connects to.
KRB5_USER, KRB5_PASSWORD = "negkuser", "Neg-Kerb@3"


@pytest.fixture(scope="module")
def krb5_realm(kdc):
    kdc.add_user(KRB5_USER, KRB5_PASSWORD)
    service = "CORVANTA/127.0.0.1"
    return {"kdc": kdc, "keytab": kdc.add_service(service),
            "service": service + "@" + kdc.realm}


@pytest.mark.parametrize("offer,with_password,ticket,selected", [
    ("krb5", False, True, "KRB5"),     # single sign-on from the ticket alone
    ("krb5,qx2", True, True, "KRB5"),  # Kerberos ranks before QX2 on both sides
    ("krb5,qx2", True, False, "QX2"),  # no ticket: Kerberos drops out alone
    ("qx2", True, True, "QX2"),        # Kerberos not offered
])
def test_kerberos_among_the_candidates(make_gateway, krb5_realm, go_host,
                                       capfd, monkeypatch, tmp_path, offer,
                                       with_password, ticket, selected):
    real_peers.import_module("gssapi", "python3-gssapi")
    kdc = krb5_realm["kdc"]
    monkeypatch.setenv("KRB5CCNAME", kdc.kinit(KRB5_USER, KRB5_PASSWORD)
                       if ticket else "FILE:%s" % (tmp_path / "no-ccache"))
    users = tmp_path / "users"
    # One name for both: QX2 checks its password, Kerberos finds its ticket.
    users.write_text("%s:%s\n" % (KRB5_USER, PASSWORD), encoding="utf-8")
    argv = ["--qx2-users", str(users), "--krb5-keytab", krb5_realm["keytab"],
            "--krb5-service", krb5_realm["service"], "--qxnego", offer]
    gw = make_gateway(mechanism=build_mechanism(parse_args(argv)),
                      lenient=False)
    capfd.readouterr()
    conn = go_host.create_connection(
        qxnego_params(gw, user=KRB5_USER if with_password else None, log=15))
    assert selected_mechanism(capfd.readouterr().out) == selected
    rows = go_host.create_rows(conn, "SELECT 'negotiated'")
    assert go_host.fetch_all(rows) == [["negotiated"]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)
    (connect,) = gw.received(CONNECT)
    assert connect.raw[1] & 0x80
    assert not gw.errors
