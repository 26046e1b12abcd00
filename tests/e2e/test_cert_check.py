"""The certificate check on the connect path: the library against the
simulated gateway's TLS port, whose server certificate a throwaway CA
signed for the loopback addresses. The TLS modes that verify refuse a
server whose CA the "sslca" file does not hold; the others use it."""

import pytest

from corvanta_gateway import make_certificate
from corvanta_host import HostError
from host_fixture import E2E_PASSWORD, E2E_USER, logon_params


def tls_params(gw, **extra):
    params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
              "https_port": str(gw.tls_port)}
    params.update(logon_params())
    params.update({k: str(v) for k, v in extra.items()})
    return params


@pytest.mark.parametrize("mode", ["REQUIRE", "VERIFY-CA", "VERIFY-FULL"])
def test_a_server_of_the_trusted_ca_is_used(gateway, go_host,
                                           gateway_certificate, mode):
    conn = go_host.create_connection(
        tls_params(gateway, sslmode=mode, sslca=gateway_certificate.ca_cert))
    assert go_host.ping(conn) == 1
    go_host.close_connection(conn)


@pytest.mark.parametrize("mode,refused", [("PREFER", False),
                                          ("REQUIRE", False),
                                          ("VERIFY-CA", True),
                                          ("VERIFY-FULL", True)])
def test_a_server_of_another_ca(gateway, go_host, tmp_path, mode, refused):
    other = make_certificate(str(tmp_path))
    params = tls_params(gateway, sslmode=mode, sslca=other.ca_cert,
                        connect_failure_ttl="0")
    if not refused:
        conn = go_host.create_connection(params)
        assert go_host.ping(conn) == 1
        go_host.close_connection(conn)
        return
    with pytest.raises(HostError) as e:
        go_host.create_connection(params)
    assert "TLS certificate verification failed for sslmode=" + mode \
        in e.value.text
    assert "unable to get local issuer certificate" in e.value.text


def test_an_unreadable_ca_file_refuses_every_tls_mode(gateway, go_host,
                                                      tmp_path):
    missing = str(tmp_path / "missing.pem")
    with pytest.raises(HostError) as e:
        go_host.create_connection(tls_params(gateway, sslmode="REQUIRE",
                                             sslca=missing))
    assert "Unable to read PEM file " + missing in e.value.text


def _named_gateway(make_qx2_gateway, tmp_path, names, common_name):
    cert = make_certificate(str(tmp_path / "cert"), names=names,
                            common_name=common_name)
    return make_qx2_gateway({E2E_USER: E2E_PASSWORD}, certificate=cert), cert


# VERIFY-FULL holds the certificate to the host that was given. A name
# ("localhost") is not named by a certificate that names only the address
# it reached; a text the resolver reads as an address ("127.1") is that
# address, which no pattern names. Discovery of further gateways is off:
# its names would go to the system's name server.
@pytest.mark.parametrize("host,names,common_name,refused,cause", [
    ("localhost", ("127.0.0.1",), "corvanta-gateway", True,
     "Hostname localhost does not match any SANs from certificate: [127.0.0.1]"),
    ("localhost", ("127.0.0.1",), "127.0.0.1", True,
     "Hostname localhost does not match Subject CN 127.0.0.1"),
    ("localhost", ("localhost",), "corvanta-gateway", False, None),
    ("127.1", ("127.*", "*", "*.*.*.*"), "*", True,
     "Hostname 127.1 does not match Subject CN *"),
    ("2130706433", ("127.*", "*", "*.*.*.*"), "*", True,
     "Hostname 2130706433 does not match any SANs"),
    ("127.1", ("127.0.0.1",), "corvanta-gateway", False, None),
    ("127.0.0.1", ("127.0.0.1",), "corvanta-gateway", False, None),
])
def test_verify_full_holds_the_certificate_to_the_host_given(
        make_qx2_gateway, go_host, tmp_path, host, names, common_name,
        refused, cause):
    gw, cert = _named_gateway(make_qx2_gateway, tmp_path, names, common_name)
    params = tls_params(gw, sslmode="VERIFY-FULL", sslca=cert.ca_cert,
                        cop="false", connect_failure_ttl="0")
    params["host"] = host
    # Below VERIFY-FULL the names decide nothing.
    conn = go_host.create_connection(dict(params, sslmode="VERIFY-CA"))
    assert go_host.ping(conn) == 1
    go_host.close_connection(conn)
    if not refused:
        conn = go_host.create_connection(params)
        assert go_host.ping(conn) == 1
        go_host.close_connection(conn)
        return
    with pytest.raises(HostError) as e:
        go_host.create_connection(params)
    assert "TLS certificate verification failed for sslmode=VERIFY-FULL" \
        in e.value.text
    assert cause in e.value.text
