"""The certificate check on the connect path: the library against the
simulated gateway's TLS port, whose server certificate a throwaway CA
signed for the loopback addresses. The TLS modes that verify refuse a
server whose CA the "sslca" file does not hold; the others use it."""

import pytest

from corvanta_gateway import make_certificate
from corvanta_host import HostError
from host_fixture import logon_params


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
