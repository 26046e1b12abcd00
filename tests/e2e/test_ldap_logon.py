"""The LDAP logon end to end: a host logs on to the simulated gateway in
its strict mode with user and password checked by the gateway's directory,
over raw TCP and over TLS+WebSocket; the exchange works whatever capability bits the gateway
answers; a wrong password gets the gateway's logon error."""

import pytest

from corvanta_gateway.ldap import LdapMechanism
from corvanta_host import HostError
from logon_params import logon_params

USER, PASSWORD = "ldapuser", "pa ss:wo@rd/\u00e9"


def ldap_params(gw, tls=False, **extra):
    return logon_params(gw, "LDAP", {"user": USER, "password": PASSWORD},
                        tls, **extra)


@pytest.fixture
def make_ldap_gateway(make_gateway):
    def factory(**kw):
        return make_gateway(
            mechanism=LdapMechanism(users={USER: PASSWORD}, **kw),
            lenient=False)
    return factory


# 0x1d: all offered; 0x15: the logon text in a third token; 0x09: the
# fixed legacy level with V3 headers; 0x08: the legacy level alone.
@pytest.mark.parametrize("caps", [0x1D, 0x15, 0x09, 0x08],
                         ids=["all", "no-logdata", "legacy-v3", "legacy"])
def test_logon_with_ldap_and_query(make_ldap_gateway, go_host, caps,
                                   monkeypatch):
    if not caps & 0x04:
        # Without four QOPs the gateway sends its 640-bit group.
        monkeypatch.setenv("QXGSS_ALLOW_LEGACY_DH_GROUPS", "1")
    gw = make_ldap_gateway(caps=caps)
    conn = go_host.create_connection(ldap_params(gw))
    rows = go_host.create_rows(conn, "SELECT 40 + 2")
    assert go_host.fetch_all(rows) == [[42]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)
    assert not gw.errors


def test_logon_with_ldap_over_tls(make_ldap_gateway, go_host):
    gw = make_ldap_gateway()
    conn = go_host.create_connection(ldap_params(gw, tls=True))
    rows = go_host.create_rows(conn, "SELECT 'over ' || 'tls'")
    assert go_host.fetch_all(rows) == [["over tls"]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)
    assert not gw.errors


def test_wrong_password_gets_the_gateways_logon_error(make_ldap_gateway,
                                                     go_host):
    gw = make_ldap_gateway()
    with pytest.raises(HostError) as e:
        go_host.create_connection(ldap_params(gw, password="not it"))
    assert "[Error 8017]" in e.value.text


def test_trailer_form_under_a_tagged_qop_is_refused_at_logon(
        make_ldap_gateway, go_host):
    # Four QOPs without the DER wrap token: the gateway's QOP 0 is an AEAD
    # mode, which the trailer form cannot carry; the library says so
    # during the logon instead of failing on the first message.
    gw = make_ldap_gateway(caps=0x0D)
    with pytest.raises(HostError) as e:
        go_host.create_connection(ldap_params(gw))
    assert "min_stat=3808428543 (0xE30001FF)" in e.value.text
