"""The connection parameters of a logon to the simulated gateway: over its
legacy port without TLS, or over TLS with the WebSocket upgrade."""


def logon_params(gw, logmech, credentials, tls=False, **extra):
    params = {"host": "127.0.0.1", "logmech": logmech, **credentials}
    if tls:
        params.update({"https_port": str(gw.tls_port), "sslmode": "REQUIRE"})
    else:
        params.update({"dbs_port": str(gw.port), "sslmode": "DISABLE"})
    params.update({k: str(v) for k, v in extra.items()})
    return params
