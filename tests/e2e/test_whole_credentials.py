"""A credential is used whole or refused, never cut at a NUL: a user,
password or logon data holding a NUL is refused with that parameter's
invalid-argument error, the secret not echoed, before any connection,
whatever the logon mechanism. The gateway serves QX2, LDAP, JWT and QXNEGO
with credentials that what comes before the NUL matches, so that a
mechanism reading a credential as a C text would log on with it."""

import pytest

from corvanta_gateway.cli import build_mechanism, parse_args
from corvanta_host import HostError
from logon_params import logon_params

USER, PASSWORD = "nuluser", "Pw-7f3q"
TOKEN = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJudWx1c2VyIn0.c2lnbmF0dXJl"
JUNK = "junk-9x"


@pytest.fixture
def every_mechanism_gateway(make_gateway, tmp_path):
    users = tmp_path / "users"
    users.write_text("%s:%s\n" % (USER, PASSWORD), encoding="utf-8")
    token = tmp_path / "token"
    token.write_text(TOKEN + "\n", encoding="utf-8")
    argv = ["--qx2-users", str(users), "--ldap-users", str(users),
            "--jwt-token-file", str(token), "--qxnego", "qx2,ldap,jwt"]
    return make_gateway(mechanism=build_mechanism(parse_args(argv)),
                        lenient=False)


def credentials(logmech):
    """What logs the mechanism on at this gateway (BROWSER and KRB5 take
    none; the row's parameter is given all the same)."""
    if logmech == "JWT":
        return {"logdata": "token=" + TOKEN}
    if logmech in ("QX2", "LDAP", "QXNEGO"):
        return {"user": USER, "password": PASSWORD}
    return {}


# The parameter with a NUL, its value and the echo in the error.
PARAMETERS = {
    "user": (USER + "\0" + JUNK, USER + r"\x00" + JUNK),
    "password": (PASSWORD + "\0" + JUNK, "***"),
    "logdata": ("token=" + TOKEN + "\0" + JUNK, "***"),
}


@pytest.mark.parametrize("key", sorted(PARAMETERS))
@pytest.mark.parametrize("logmech",
                         ["QX2", "LDAP", "JWT", "QXNEGO", "KRB5", "BROWSER"])
def test_a_nul_in_a_credential_is_refused_before_any_connection(
        every_mechanism_gateway, go_host, logmech, key):
    gw = every_mechanism_gateway
    value, echoed = PARAMETERS[key]
    params = logon_params(gw, logmech, credentials(logmech))
    params[key] = value
    seen = len(gw.connections)
    with pytest.raises(HostError) as e:
        go_host.close_connection(go_host.create_connection(params))
    assert e.value.text.startswith(
        "Invalid argument %s was specified for the %s connection "
        "parameter\n" % (echoed, key)), e.value.text
    assert len(gw.connections) == seen
    if key != "user":
        assert PASSWORD not in e.value.text and TOKEN not in e.value.text
        assert JUNK not in e.value.text


# The control: the same credentials without the NUL log on at this gateway,
# so a credential cut at its NUL would too.
@pytest.mark.parametrize("logmech", ["QX2", "LDAP", "JWT", "QXNEGO"])
def test_the_credentials_log_on_without_the_nul(every_mechanism_gateway,
                                                go_host, logmech):
    gw = every_mechanism_gateway
    conn = go_host.create_connection(logon_params(gw, logmech,
                                                  credentials(logmech)))
    go_host.close_connection(conn)
