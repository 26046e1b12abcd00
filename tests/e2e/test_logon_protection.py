"""What the QX2, LDAP and JWT logons take from the gateway. A gateway with
its shipped QOP lists settles on none of GCM96 and CCM (their nonce leaves
out the direction, so both sides' wraps would share key and nonce); a
gateway that answers with a level this side did not offer (ECB) is
refused by the library; one that speaks only GCM96 fails the logon unless
QXGSS_ALLOW_SHARED_NONCE_MODES allows it. Diffie-Hellman groups under 2048
bits are taken only under QXGSS_ALLOW_LEGACY_DH_GROUPS, and never when the
gateway answered with four QOPs."""

import pytest

from corvanta_gateway import qvel, qx2
from corvanta_gateway.jwt import JwtMechanism
from corvanta_gateway.ldap import LdapMechanism
from corvanta_gateway.qx2 import QX2Mechanism
from corvanta_host import HostError
from logon_params import logon_params

USER, PASSWORD = "protuser", "pa ss:wo@rd"
TOKEN = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJqd3R1c2VyIn0.c2lnbmF0dXJl"
MECHS = ["QX2", "LDAP", "JWT"]
GSS_S_DEFECTIVE_TOKEN = 9 << 16
GSS_S_FAILURE = 13 << 16
GSS_S_BAD_QOP = 14 << 16
# The status each mechanism refuses a group under 2048 bits with: QX2's
# "Encryption Key is invalid", LDAP's group check.
SHORT_GROUP = {"QX2": (GSS_S_DEFECTIVE_TOKEN, 0xE3000193),
               "LDAP": (GSS_S_FAILURE, 0xE10000C6)}


def mechanism(name, **kw):
    if name == "QX2":
        return QX2Mechanism(users={USER: PASSWORD}, **kw)
    if name == "LDAP":
        return LdapMechanism(users={USER: PASSWORD}, **kw)
    return JwtMechanism(TOKEN, **kw)


def params(gw, name):
    if name == "JWT":
        return logon_params(gw, name, {"logdata": "token=" + TOKEN})
    return logon_params(gw, name, {"user": USER, "password": PASSWORD})


def aes(key_size, mode, digest):
    return qvel.AlgQOP(qvel.AES, digest, key_size, mode, qvel.PKCS5)


@pytest.fixture
def chosen(monkeypatch):
    """The four levels each gateway context settled on, in order."""
    seen = []
    real = qx2.calculate_qops

    def record(*args, **kw):
        out = real(*args, **kw)
        seen.append(out)
        return out
    monkeypatch.setattr(qx2, "calculate_qops", record)
    return seen


@pytest.fixture(autouse=True)
def safe_defaults(monkeypatch):
    monkeypatch.delenv("QXGSS_ALLOW_SHARED_NONCE_MODES", raising=False)
    monkeypatch.delenv("QXGSS_ALLOW_LEGACY_DH_GROUPS", raising=False)


def logon_and_query(go_host, gw, name):
    conn = go_host.create_connection(params(gw, name))
    rows = go_host.create_rows(conn, "SELECT 40 + 2")
    assert go_host.fetch_all(rows) == [[42]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)


@pytest.mark.parametrize("name", MECHS)
def test_shipped_lists_settle_on_no_shared_nonce_mode(make_gateway, go_host,
                                                      chosen, name):
    gw = make_gateway(mechanism=mechanism(name), lenient=False)
    logon_and_query(go_host, gw, name)
    assert chosen
    modes = {q.mode for levels in chosen for q in levels}
    assert not modes & {qvel.GCM96, qvel.CCM}, modes
    assert not gw.errors


@pytest.mark.parametrize("name", MECHS)
def test_a_level_this_side_did_not_offer_is_refused(make_gateway, go_host,
                                                    chosen, name):
    # ECB is in the cipher suites the library sends (the algorithm layer
    # has it), so the gateway settles on it; no list of the library's
    # configuration holds it.
    gw = make_gateway(mechanism=mechanism(
        name, default_qops=(aes(128, qvel.ECB, qvel.SHA256),)),
        lenient=False)
    with pytest.raises(HostError) as e:
        go_host.create_connection(params(gw, name))
    assert [q.mode for q in chosen[0]] == [qvel.ECB] * 4
    assert "maj_stat=%d " % GSS_S_BAD_QOP in e.value.text, e.value.text
    assert "(0xE10000E1)" in e.value.text, e.value.text


@pytest.mark.parametrize("name", MECHS)
def test_a_gateway_with_only_gcm96_needs_the_setting(make_gateway, go_host,
                                                     monkeypatch, name):
    only = (aes(128, qvel.GCM96, qvel.SHA256),)
    gw = make_gateway(mechanism=mechanism(name, default_qops=only),
                      lenient=False)
    with pytest.raises(HostError) as e:
        go_host.create_connection(params(gw, name))
    # The gateway finds nothing it speaks among the suites offered.
    assert "0xe10000dd" in e.value.text.lower(), e.value.text
    monkeypatch.setenv("QXGSS_ALLOW_SHARED_NONCE_MODES", "1")
    logon_and_query(go_host, gw, name)


def test_an_old_ldap_gateways_short_group_needs_the_setting(make_gateway,
                                                            go_host,
                                                            monkeypatch):
    # Without four QOPs the gateway sends its 640-bit group.
    gw = make_gateway(mechanism=mechanism("LDAP", caps=0x09), lenient=False)
    with pytest.raises(HostError) as e:
        go_host.create_connection(params(gw, "LDAP"))
    assert "(0xE10000C6)" in e.value.text, e.value.text
    monkeypatch.setenv("QXGSS_ALLOW_LEGACY_DH_GROUPS", "1")
    logon_and_query(go_host, gw, "LDAP")


P640_G = "0" * 158 + "05"


@pytest.mark.parametrize("name", ["QX2", "LDAP"])
def test_four_qops_require_the_2048_bit_group(make_gateway, go_host,
                                              monkeypatch, name):
    # A gateway that answers with four QOPs but sends a 640-bit group is
    # refused even where the legacy groups are allowed.
    monkeypatch.setenv("QXGSS_ALLOW_LEGACY_DH_GROUPS", "1")
    gw = make_gateway(mechanism=mechanism(
        name, dh_p2048=qx2.DH_P640, dh_g2048=P640_G), lenient=False)
    with pytest.raises(HostError) as e:
        go_host.create_connection(params(gw, name))
    major, minor = SHORT_GROUP[name]
    assert "maj_stat=%d (0x%X) min_stat=%d (0x%X)" % (
        major, major, minor, minor) in e.value.text, e.value.text
    assert not gw.received("Connect")
