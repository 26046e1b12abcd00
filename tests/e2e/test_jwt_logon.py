"""The JWT logon end to end: a host names the logon mechanism JWT and gives
its token as logon data ("token=..."); the library agrees keys with the
simulated gateway, sends the token encrypted under the first negotiated
QOP, and every later message is protected. A token the gateway does not
accept gets the gateway's logon error."""

import pytest

from corvanta_host import HostError
from corvanta_gateway.jwt import JwtMechanism
from logon_params import logon_params
from protect_faults import FAULTS, assert_bad_reply_refused

TOKEN = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJqd3R1c2VyIn0.c2lnbmF0dXJl"


@pytest.fixture
def jwt_gateway(make_gateway):
    return make_gateway(mechanism=JwtMechanism(TOKEN), lenient=False)


def jwt_params(gw, tls=False, token=TOKEN):
    return logon_params(gw, "JWT", {"logdata": "token=" + token}, tls)


@pytest.mark.parametrize("tls", [False, True], ids=["legacy", "tls"])
def test_logon_with_jwt_and_query(jwt_gateway, go_host, tls):
    conn = go_host.create_connection(jwt_params(jwt_gateway, tls=tls))
    rows = go_host.create_rows(conn, "SELECT 40 + 2")
    assert go_host.fetch_all(rows) == [[42]]
    go_host.close_rows(rows)
    rows = go_host.create_rows(conn, "SELECT 'again'")
    assert go_host.fetch_all(rows) == [["again"]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)
    assert not jwt_gateway.errors


def test_token_never_travels_in_the_clear(jwt_gateway, go_host):
    conn = go_host.create_connection(jwt_params(jwt_gateway))
    go_host.close_connection(conn)
    received = jwt_gateway.received()
    assert received
    for msg in received + jwt_gateway.sent():
        assert TOKEN.encode() not in msg.raw


def test_wrong_token_gets_the_gateways_logon_error(jwt_gateway, go_host):
    with pytest.raises(HostError) as e:
        go_host.create_connection(jwt_params(jwt_gateway,
                                             token="not.the.token"))
    assert "[Error 8017]" in e.value.text




@pytest.mark.parametrize("fault", FAULTS)
def test_a_bad_protected_reply_is_refused(jwt_gateway, go_host, fault):
    params = jwt_params(jwt_gateway)
    params["encryptdata"] = "true"
    conn = go_host.create_connection(params)
    assert_bad_reply_refused(jwt_gateway, go_host, conn, fault)
