"""The JWT logon end to end: a host names the logon mechanism JWT and gives
its token as logon data ("token=..."); the library agrees keys with the
simulated gateway, sends the token encrypted under the first negotiated
QOP, and every later message is protected. A token the gateway does not
accept gets the gateway's logon error."""

import pytest

from corvanta_host import HostError
from corvanta_gateway.jwt import JwtMechanism
from logon_params import logon_params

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


def flip_one_bit(session, body):
    token = bytearray(session.gw.mechanism.wrap(session, body, True))
    token[len(token) // 2] ^= 0x10
    return bytes(token)


def out_of_order(session, body):
    # A token the client never sees is made first: the reply then carries
    # a sequence number one beyond the one expected.
    session.gw.mechanism.wrap(session, b"lost in transit", True)
    return session.gw.mechanism.wrap(session, body, True)


@pytest.mark.parametrize("fault", ["tampered", "replayed", "reordered"])
def test_a_bad_protected_reply_is_refused(jwt_gateway, go_host, fault):
    params = jwt_params(jwt_gateway)
    params["encryptdata"] = "true"
    conn = go_host.create_connection(params)
    seen = []
    if fault == "replayed":
        def keep(session, body):
            seen.append(session.gw.mechanism.wrap(session, body, True))
            return seen[-1]
        jwt_gateway.script.on(sql="SELECT 1", times=1).protect(keep)
        rows = go_host.create_rows(conn, "SELECT 1")
        assert go_host.fetch_all(rows) == [[1]]
        go_host.close_rows(rows)
        protect = lambda session, body: seen[0]  # noqa: E731
    else:
        protect = flip_one_bit if fault == "tampered" else out_of_order
    jwt_gateway.script.on(sql="SELECT 2", times=1).protect(protect)
    with pytest.raises(HostError) as e:
        rows = go_host.create_rows(conn, "SELECT 2")
        go_host.fetch_all(rows)
    text = e.value.text
    assert "kovasso_gss_unwrap" in text, text
    if fault == "replayed":
        assert "maj_stat=2 " in text or "maj_stat=12 " in text, text
    elif fault == "reordered":
        assert "maj_stat=16 " in text, text  # the gap bit
    else:
        assert "maj_stat=851968 " in text, text  # GSS_S_FAILURE
    try:
        go_host.close_connection(conn)
    except HostError:
        pass
