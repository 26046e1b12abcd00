"""The QX2 logon end to end: a host logs on to the simulated gateway in its
strict mode (no request without a logon) over the legacy port and over
TLS with the WebSocket upgrade; the Connect message travels wrapped with
confidentiality; a wrong password gets the gateway's logon error; and a
protected reply that was tampered with, replayed or delivered out of
order is refused by the library instead of being used."""

import pytest

from corvanta_host import HostError
from logon_params import logon_params
from protect_faults import FAULTS, assert_bad_reply_refused, flip_one_bit

USER, PASSWORD = "qx2user", "pa ss:wo@rd/\u00e9"
CONNECT = "Connect"


def qx2_params(gw, tls=False, **extra):
    return logon_params(gw, "QX2", {"user": USER, "password": PASSWORD},
                        tls, **extra)


@pytest.fixture
def strict_gateway(make_qx2_gateway):
    return make_qx2_gateway({USER: PASSWORD})


def der_flags(token):
    """The flags byte of the header element of a DER wrap token: the
    element that follows the version (C0 01 03) and type (C1 01 07)."""
    at = token.find(b"\xc0\x01\x03\xc1\x01\x07\xc2\x01")
    assert at > 0, token[:40].hex()
    return token[at + 8]


@pytest.mark.parametrize("tls", [False, True], ids=["legacy", "tls"])
def test_logon_with_qx2_and_query(strict_gateway, go_host, tls):
    conn = go_host.create_connection(qx2_params(strict_gateway, tls=tls))
    rows = go_host.create_rows(conn, "SELECT 40 + 2")
    assert go_host.fetch_all(rows) == [[42]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)
    assert not strict_gateway.errors


def test_connect_is_wrapped_with_confidentiality(strict_gateway, go_host):
    conn = go_host.create_connection(qx2_params(strict_gateway))
    go_host.close_connection(conn)
    (connect,) = strict_gateway.received(CONNECT)
    assert connect.raw[1] & 0x80  # the protected bit
    assert der_flags(connect.raw[24:]) & 0x04  # confidential
    secret = PASSWORD.encode("utf-8")
    assert secret in connect.clear
    assert secret not in connect.raw
    # The reply came back protected as well.
    (reply,) = strict_gateway.sent(CONNECT)
    assert reply.raw[1] & 0x80


def test_wrong_password_gets_the_gateways_logon_error(strict_gateway,
                                                     go_host):
    with pytest.raises(HostError) as e:
        go_host.create_connection(qx2_params(strict_gateway,
                                             password="not it"))
    assert "[Error 8017]" in e.value.text


def test_strict_gateway_refuses_a_session_without_logon(strict_gateway,
                                                       go_host):
    with pytest.raises(HostError):
        conn = go_host.create_connection(
            {"host": "127.0.0.1", "dbs_port": str(strict_gateway.port),
             "sslmode": "DISABLE", "logmech": "NONE"})
        go_host.create_rows(conn, "SELECT 1")




def test_a_tampered_connect_reply_fails_the_logon(strict_gateway, go_host):
    strict_gateway.script.on(kind=CONNECT, times=1).protect(flip_one_bit)
    with pytest.raises(HostError) as e:
        go_host.create_connection(qx2_params(strict_gateway))
    assert "kovasso_gss_unwrap" in e.value.text, e.value.text


@pytest.mark.parametrize("fault", FAULTS)
def test_a_bad_protected_reply_is_refused(strict_gateway, go_host, fault):
    # Every request and reply of this session is protected.
    conn = go_host.create_connection(qx2_params(strict_gateway,
                                                encryptdata="true"))
    assert_bad_reply_refused(strict_gateway, go_host, conn, fault)
