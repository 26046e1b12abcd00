"""The Kerberos logon end to end: a host names the logon mechanism KRB5,
the library takes a ticket from a credential cache of a throwaway MIT
realm (the ticket got with kinit from the user's password), and the
simulated gateway accepts it with its keytab, with mutual authentication,
takes the user's extra logon data, and then protects every message with
the Kerberos context.

The service principal is "CORVANTA/" and the host name the session was
configured with (127.0.0.1 here), never a name learnt from a reverse
look-up of the gateway's address (which would say "localhost"), so the
realm holds only the principal of the configured name."""

import os

import pytest

from corvanta_host import HostError
from logon_params import logon_params

from corvanta_gateway import real_peers  # noqa: E402
gssapi = real_peers.import_module("gssapi", "python3-gssapi")
from corvanta_gateway import krb5  # noqa: E402

USER, PASSWORD = "kuser", "Kerb-Secret@1"
OTHER, OTHER_PASSWORD = "kother", "Kerb-Other@2"


# The host the sessions connect to (logon_params), which names the service.
GATEWAY_HOST = "127.0.0.1"


@pytest.fixture(scope="module")
def realm(kdc):
    kdc.add_user(USER, PASSWORD)
    kdc.add_user(OTHER, OTHER_PASSWORD)
    service = "CORVANTA/" + GATEWAY_HOST
    keytab = kdc.add_service(service)
    return {"kdc": kdc, "keytab": keytab, "service": service,
            "principal": kdc.principal(USER)}


@pytest.fixture
def ccache(realm, monkeypatch):
    """A credential cache with the user's ticket, got from the password,
    named by KRB5CCNAME for the library."""
    cc = realm["kdc"].kinit(USER, PASSWORD)
    monkeypatch.setenv("KRB5CCNAME", cc)
    return cc


def krb5_gateway(make_gateway, realm, **kw):
    mech = krb5.Krb5Mechanism(realm["keytab"], service=realm["service"]
                              + "@" + realm["kdc"].realm, **kw)
    return make_gateway(mechanism=mech, lenient=False), mech


def krb5_params(gw, tls=False, **extra):
    return logon_params(gw, "KRB5", {}, tls, **extra)


def run_queries(host, conn):
    rows = host.create_rows(conn, "SELECT 40 + 2")
    assert host.fetch_all(rows) == [[42]]
    host.close_rows(rows)
    rows = host.create_rows(conn, "SELECT 'again'")
    assert host.fetch_all(rows) == [["again"]]
    host.close_rows(rows)


def assert_protected_by_kerberos(gw, mech):
    """The session's Connect and replies travelled as Kerberos wrap tokens:
    protected messages (header byte 1 bit 7) whose token is this
    mechanism's frame, opened by the gateway's Kerberos context."""
    ctx = mech.contexts[-1]
    assert ctx.state == krb5.CTX_COMPLETE
    assert ctx.unwrapped >= 1 and ctx.unwrapped_confidential >= 1
    assert ctx.wrapped >= 1
    protected = [m for m in gw.received() if m.raw[1] & 0x80]
    assert protected
    for m in protected:
        assert m.raw[24:28] == bytes([2, 3, 255, 0])


@pytest.mark.parametrize("tls", [False, True], ids=["legacy", "tls"])
def test_logon_with_ticket_from_password(make_gateway, realm, ccache,
                                         go_host, tls):
    gw, mech = krb5_gateway(make_gateway, realm)
    conn = go_host.create_connection(krb5_params(gw, tls=tls))
    run_queries(go_host, conn)
    go_host.close_connection(conn)
    ctx = mech.contexts[-1]
    assert ctx.state == krb5.CTX_COMPLETE
    assert ctx.initiator == realm["principal"]
    assert ctx.target == realm["service"] + "@" + realm["kdc"].realm
    assert ctx.logon_items == {} and ctx.logon_data == ""
    if not tls:
        # On the legacy port the Kerberos context protects the session;
        # over TLS the channel does.
        assert_protected_by_kerberos(gw, mech)
    assert not gw.errors


def test_logon_data_message_holds_a_framed_wrap_token(make_gateway, realm,
                                                     ccache, go_host):
    gw, mech = krb5_gateway(make_gateway, realm)
    conn = go_host.create_connection(krb5_params(gw, logdata="user=dbc"))
    go_host.close_connection(conn)
    assert mech.contexts[-1].logon_items == {"user": "dbc"}


def test_every_request_wrapped_with_encryptdata(make_gateway, realm, ccache,
                                                go_host):
    gw, mech = krb5_gateway(make_gateway, realm)
    conn = go_host.create_connection(krb5_params(gw, encryptdata="true"))
    run_queries(go_host, conn)
    go_host.close_connection(conn)
    starts = gw.received("Start")
    assert starts and all(m.raw[1] & 0x80 for m in starts)
    assert mech.contexts[-1].unwrapped >= 1 + len(starts)
    assert not gw.errors


def test_extra_logon_data_reaches_the_gateway(make_gateway, realm, ccache,
                                              go_host):
    gw, mech = krb5_gateway(make_gateway, realm)
    params = krb5_params(gw, logdata='user="db user" profile=p1')
    conn = go_host.create_connection(params)
    run_queries(go_host, conn)
    go_host.close_connection(conn)
    ctx = mech.contexts[-1]
    assert ctx.logon_items == {"user": "db user", "profile": "p1"}
    assert ctx.logon_data == 'user="db user" profile=p1 '


@pytest.mark.parametrize("extra", [
    {"user": USER, "password": "not used by Kerberos"},
    {"logdata": "kuser@CVT.TEST"},
    {"logdata": "kuser@CVT.TEST@@not-used profile=p2"},
], ids=["user-in-default-realm", "logdata-principal", "logdata-password"])
def test_principal_named_in_the_logon(make_gateway, realm, ccache, go_host,
                                      extra):
    gw, mech = krb5_gateway(make_gateway, realm)
    conn = go_host.create_connection(krb5_params(gw, **extra))
    run_queries(go_host, conn)
    go_host.close_connection(conn)
    ctx = mech.contexts[-1]
    assert ctx.initiator == realm["principal"]
    assert ctx.logon_items == ({"profile": "p2"} if "profile" in
                               extra.get("logdata", "") else {})
    assert_protected_by_kerberos(gw, mech)
    # Kerberos takes no password: none travels, in the clear or wrapped.
    for m in gw.received():
        for secret in (b"not used by Kerberos", b"not-used"):
            assert secret not in m.raw and secret not in m.clear


def test_user_name_with_its_realm(make_gateway, realm, ccache, go_host):
    gw, mech = krb5_gateway(make_gateway, realm)
    conn = go_host.create_connection(
        krb5_params(gw, user=realm["principal"], password="unused"))
    go_host.close_connection(conn)
    assert mech.contexts[-1].initiator == realm["principal"]


@pytest.mark.parametrize("where", ["named", "default"])
def test_existing_credential_cache(make_gateway, realm, go_host, monkeypatch,
                                   tmp_path, where):
    # A cache made beforehand (another user's, by another kinit): named by
    # KRB5CCNAME, or the realm configuration's default cache with no
    # variable set.
    kdc = realm["kdc"]
    if where == "named":
        cc = "FILE:%s" % (tmp_path / "cc")
        monkeypatch.setenv("KRB5CCNAME", cc)
    else:
        cc = "FILE:%s" % os.path.join(kdc.dir, "ccache_default")
        monkeypatch.delenv("KRB5CCNAME", raising=False)
    kdc.kinit(OTHER, OTHER_PASSWORD, ccache=cc)
    try:
        gw, mech = krb5_gateway(make_gateway, realm)
        conn = go_host.create_connection(krb5_params(gw))
        run_queries(go_host, conn)
        go_host.close_connection(conn)
    finally:
        if where == "default":
            os.unlink(cc[len("FILE:"):])
    assert mech.contexts[-1].initiator == kdc.principal(OTHER)
    assert_protected_by_kerberos(gw, mech)


def test_older_gateway_pads_wrap_tokens(make_gateway, realm, ccache,
                                        go_host):
    # A gateway whose flag leaves bit 0 clear: both sides put eight zero
    # bytes behind every system wrap token.
    gw, mech = krb5_gateway(make_gateway, realm, host_type=1)
    params = krb5_params(gw, encryptdata="true", logdata="user=dbc")
    conn = go_host.create_connection(params)
    run_queries(go_host, conn)
    go_host.close_connection(conn)
    assert mech.contexts[-1].logon_items == {"user": "dbc"}
    assert_protected_by_kerberos(gw, mech)
    for m in gw.received():
        if m.raw[1] & 0x80:
            assert m.raw[-8:] == bytes(8)
    assert not gw.errors


def test_gateway_reply_that_fails_mutual_authentication(make_gateway, realm,
                                                        ccache, go_host):
    # One bit of the AP-REP (at the end of the Assign reply) flipped: the
    # library must not take the gateway for who it claims to be.
    gw, mech = krb5_gateway(make_gateway, realm)

    def flip(msg):
        m = bytearray(msg)
        m[-12] ^= 0x01
        return bytes(m)
    gw.script.on(kind="Assign", times=1).transform(flip)
    with pytest.raises(HostError) as e:
        go_host.create_connection(krb5_params(gw))
    assert "Error from gss_call maj_stat=" in e.value.text, e.value.text
    assert not gw.received("Connect")
    assert mech.contexts[-1].logon_data is None


def test_gateway_not_asking_for_logon_data(make_gateway, realm, ccache,
                                           go_host):
    gw, mech = krb5_gateway(make_gateway, realm, want_logon_data=False)
    conn = go_host.create_connection(krb5_params(gw))
    run_queries(go_host, conn)
    go_host.close_connection(conn)
    assert mech.contexts[-1].logon_data is None
    assert_protected_by_kerberos(gw, mech)


def test_logon_data_the_gateway_does_not_take(make_gateway, realm, ccache,
                                              go_host):
    # 761: "Server does not have logdata capabilities."
    gw, mech = krb5_gateway(make_gateway, realm, want_logon_data=False)
    with pytest.raises(HostError) as e:
        go_host.create_connection(krb5_params(gw, logdata="user=dbc"))
    assert "Error from gss_call maj_stat=851968 (0xD0000) " \
        "min_stat=3808428793 (0xE30002F9)" in e.value.text, e.value.text
    assert gw.received("Assign") and not gw.received("Connect")


# MIT's codes: "Can't find client principal ... in cache collection" and
# "No credentials cache found" under GSS_S_NO_CRED.
NO_CRED = "Error from gss_init maj_stat=458752 (0x70000) "
CC_NOTFOUND = "min_stat=2529639053 (0x96C73A8D)"


def test_wrong_password_leaves_no_ticket(make_gateway, realm, go_host,
                                         monkeypatch, tmp_path):
    from corvanta_gateway.kdc import KdcError
    cache = "FILE:%s" % (tmp_path / "cc")
    with pytest.raises(KdcError) as e:
        realm["kdc"].kinit(USER, "not-the-password", ccache=cache)
    assert "Password incorrect" in str(e.value)
    monkeypatch.setenv("KRB5CCNAME", cache)
    gw, mech = krb5_gateway(make_gateway, realm)
    with pytest.raises(HostError) as e:
        go_host.create_connection(krb5_params(gw))
    assert NO_CRED in e.value.text, e.value.text
    assert not mech.contexts


def test_unknown_principal_is_a_clear_error(make_gateway, realm, ccache,
                                            go_host):
    gw, mech = krb5_gateway(make_gateway, realm)
    with pytest.raises(HostError) as e:
        go_host.create_connection(krb5_params(gw, user="ghost",
                                              password="whatever"))
    assert NO_CRED + CC_NOTFOUND in e.value.text, e.value.text
    assert not mech.contexts
    with pytest.raises(Exception) as e:
        realm["kdc"].kinit("ghost", "whatever")
    assert "not found in Kerberos database" in str(e.value)


def test_principal_the_gateway_refuses(make_gateway, realm, ccache, go_host):
    gw, mech = krb5_gateway(make_gateway, realm,
                            principals={realm["kdc"].principal(OTHER)})
    with pytest.raises(HostError) as e:
        go_host.create_connection(krb5_params(gw))
    assert "[Error 8017]" in e.value.text
    assert "is not authorized to log on" in e.value.text
