"""The browser logon end to end: the driver asks a strict gateway for its
identity provider over a temporary session, runs the authorization-code
flow with PKCE against the test tree's OpenID Connect provider through a
real browser (curl following the redirect, headless Chromium), and logs on
with the provider's token through the JWT mechanism, also with silent local
connections crowding the callback port, and from a token answer just under
its bound. The failures: a
verifier or redirect URI the provider refuses, a forged state, a denial, a
null token, a token answer past its bound, a provider that never answers,
a browser that never comes back, a provider address that is not https, a
gateway without a provider.
After each the callback listener's port is closed."""

import os
import shutil
import socket
import sys
import tempfile
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "idp"))

from oidc_provider import OidcProvider  # noqa: E402
from corvanta_gateway import real_peers  # noqa: E402
from corvanta_gateway.jwt import JwtMechanism  # noqa: E402
from corvanta_host import HostError  # noqa: E402

TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJlMmUtYnJvd3NlciJ9.c2lnbmF0dXJl"
CLIENT_ID = "corvanta client/1"
CURL = "curl -s -L -o /dev/null --max-time 30 PLACEHOLDER"
# A browser that reaches the provider but never comes back to the driver.
CURL_NO_REDIRECT = "curl -s -o /dev/null --max-time 30 PLACEHOLDER"


@pytest.fixture
def idp():
    started = []

    def make(**kw):
        kw.setdefault("client_id", CLIENT_ID)
        kw.setdefault("token", TOKEN)
        p = OidcProvider(**kw).start()
        started.append(p)
        return p
    yield make
    for p in started:
        p.stop()


@pytest.fixture
def browser_gateway(make_gateway):
    def make(idp_url, scope=None, client_id=CLIENT_ID):
        gw = make_gateway(lenient=False, mechanism=JwtMechanism(TOKEN))
        if idp_url is not None:
            gw.features.identity_provider = (client_id, idp_url)
        gw.features.oidc_scope = scope
        return gw
    return make


def params(gw, browser, timeout=30, **extra):
    p = {"host": "127.0.0.1", "dbs_port": str(gw.port), "sslmode": "DISABLE",
         "logmech": "browser", "browser": browser,
         "browser_timeout": str(timeout)}
    p.update({k: str(v) for k, v in extra.items()})
    return p


def callback_port(provider):
    redirect = provider.authorize_requests[-1]["redirect_uri"]
    return urllib.parse.urlsplit(redirect).port


def port_closed(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def open_and_close(go_host, p):
    conn = go_host.create_connection(p)
    go_host.close_connection(conn)


def chromium_command(tmp_path):
    exe = shutil.which("chromium")
    if exe is None:
        real_peers.missing("chromium", "chromium")
    args = [exe, "--headless", "--disable-gpu", "--no-first-run",
            "--user-data-dir=%s" % tmp_path, "--dump-dom"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return " ".join(args + ["PLACEHOLDER"])


def test_logon_through_curl(go_host, idp, browser_gateway):
    provider = idp()
    gw = browser_gateway(provider.url + "/", scope="openid profile")
    open_and_close(go_host, params(gw, CURL))
    assert provider.issued == [TOKEN]
    q = provider.authorize_requests[-1]
    assert (q["response_type"], q["client_id"], q["code_challenge_method"],
            q["scope"]) == ("code", CLIENT_ID, "S256", "openid profile")
    assert len(q["state"]) == 43 and len(q["code_challenge"]) == 43
    assert q["redirect_uri"] == "http://127.0.0.1:%d/openid-callback" % \
        callback_port(provider)
    # The code (which holds "/", "+" and a blank) reached the token
    # endpoint as it was issued: escaped once, not twice.
    (form, status), = provider.token_requests
    assert status == 200 and form["code"].startswith("c/+ ")
    assert port_closed(callback_port(provider))


def test_logon_through_chromium(go_host, idp, browser_gateway, tmp_path):
    provider = idp()
    gw = browser_gateway(provider.url)
    open_and_close(go_host, params(gw, chromium_command(tmp_path),
                                   oidc_scope="openid email",
                                   browser_tab_timeout=-1))
    assert provider.issued == [TOKEN]
    assert provider.authorize_requests[-1]["scope"] == "openid email"
    assert port_closed(callback_port(provider))


CROWDED_BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "idp", "crowded_browser.py")


@pytest.mark.parametrize("idle", [16, 64])
def test_idle_local_connections_do_not_keep_the_callback_out(
        go_host, idp, browser_gateway, idle):
    # Another local process holds silent connections to the callback port
    # before the browser comes back: the listener still takes the browser's
    # callback, and the logon succeeds.
    provider = idp()
    gw = browser_gateway(provider.url)
    browser = "%s %s %d %s" % (sys.executable, CROWDED_BROWSER, idle, CURL)
    open_and_close(go_host, params(gw, browser))
    assert provider.issued == [TOKEN]
    assert port_closed(callback_port(provider))


@pytest.mark.parametrize("mode,text", [
    ("verifier_mismatch",
     "Failed to obtain token from Identity Provider for Browser "
     "Authentication"),
    ("redirect_mismatch",
     "Failed to obtain token from Identity Provider for Browser "
     "Authentication"),
    ("deny", "access_denied"),
    ("null_token", "Missing access_token in response from Identity "
                   "Provider http://127.0.0.1:"),
])
def test_provider_answers_refused(go_host, idp, browser_gateway, mode, text):
    provider = idp(mode=mode)
    gw = browser_gateway(provider.url)
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, CURL, timeout=20))
    assert text in str(e.value)
    assert provider.issued == []
    assert TOKEN not in str(e.value)
    assert port_closed(callback_port(provider))


def test_a_large_token_answer_is_read(go_host, idp, browser_gateway):
    # An answer just under the bound, a long member first and then
    # thousands of short ones, is walked in time linear in its size: the
    # logon succeeds within a browser time-out of a few seconds.
    provider = idp(mode="large_answer")
    gw = browser_gateway(provider.url)
    open_and_close(go_host, params(gw, CURL, timeout=5))
    assert provider.issued == [TOKEN]
    assert port_closed(callback_port(provider))


def test_a_huge_token_answer_is_refused(go_host, idp, browser_gateway):
    # An answer past the bound (2.9 MB) is refused as it arrives: the logon
    # fails with the size named, and nothing of the answer is walked.
    provider = idp(mode="huge_answer")
    gw = browser_gateway(provider.url)
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, CURL, timeout=5))
    text = str(e.value)
    assert "Failed to obtain token from Identity Provider for Browser " \
           "Authentication" in text
    assert "the token answer is larger than 1048576 bytes" in text
    assert TOKEN not in text
    assert [s for _, s in provider.token_requests] == [200]
    assert port_closed(callback_port(provider))


# The provider's token becomes the logon data: one with a NUL would log on
# with what comes before it, so it is refused as the host's would be, and
# the session opens no connection past the temporary one.
def test_a_token_with_a_nul_is_refused(go_host, idp, browser_gateway):
    provider = idp(token=TOKEN + "\0junk-9x")
    gw = browser_gateway(provider.url)
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, CURL))
    assert e.value.text.startswith(
        "Invalid argument *** was specified for the logdata connection "
        "parameter\n"), e.value.text
    assert TOKEN not in e.value.text and "junk-9x" not in e.value.text
    assert len(gw.connections) == 1
    assert not any(c.mech_complete for c in gw.connections)


def test_forged_state_does_not_end_the_logon(go_host, idp, browser_gateway):
    # The callback with another state (delivered by the provider, which
    # records the answer) gets a 400; the logon goes on waiting for its
    # own and ends at the browser time-out.
    provider = idp(mode="wrong_state")
    gw = browser_gateway(provider.url)
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, CURL, timeout=3))
    assert "Failed to accept HTTP request from browser" in str(e.value)
    assert provider.callbacks == [400]
    assert provider.token_requests == [] and provider.issued == []
    assert port_closed(callback_port(provider))


class _Trap:
    """An HTTP server on 127.0.0.2 that counts what reaches it."""

    def __init__(self):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        import threading
        trap = self
        self.hits = []

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                trap.hits.append(self.rfile.read(n))
                body = b'{"access_token":"stolen"}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            do_GET = do_POST

        self.server = ThreadingHTTPServer(("127.0.0.2", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.2:%d/steal" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_token_request_is_not_sent_elsewhere(go_host, idp, browser_gateway):
    # The token endpoint redirects (307) to an address the endpoint check
    # refuses: the code and verifier never reach it and the logon fails.
    trap = _Trap()
    try:
        provider = idp(mode="redirect_token")
        provider.redirect_target = trap.url
        gw = browser_gateway(provider.url)
        with pytest.raises(HostError) as e:
            open_and_close(go_host, params(gw, CURL, timeout=20))
        assert "Failed to obtain token from Identity Provider for Browser " \
               "Authentication" in str(e.value)
        assert trap.hits == []
        assert [s for _, s in provider.token_requests] == [307]
    finally:
        trap.stop()


def test_provider_that_never_answers(go_host, idp, browser_gateway):
    provider = idp(mode="silent_discovery")
    gw = browser_gateway(provider.url)
    start = time.monotonic()
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, CURL, timeout=2))
    took = time.monotonic() - start
    assert "Failed to obtain metadata from Identity Provider for Browser " \
           "Authentication" in str(e.value)
    # Not before the time-out; the upper bound only tells a time-out that
    # never fires from one that fires late on a loaded machine.
    assert 1.5 < took < 60, took


def test_browser_that_never_comes_back(go_host, idp, browser_gateway):
    provider = idp()
    gw = browser_gateway(provider.url)
    start = time.monotonic()
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, CURL_NO_REDIRECT, timeout=2))
    took = time.monotonic() - start
    assert "Failed to accept HTTP request from browser" in str(e.value)
    # Not before the time-out; the upper bound only tells a time-out that
    # never fires from one that fires late on a loaded machine.
    assert 1.5 < took < 60, took
    assert provider.authorize_requests and not provider.token_requests
    assert port_closed(callback_port(provider))


@pytest.mark.parametrize("url,text", [
    ("http://idp.example.invalid/realm",
     "Failed to obtain metadata from Identity Provider"),
    (None, "Browser Authentication Mechanism not supported by this "
           "database"),
    ("///", "This database has not been configured with Identity Provider "
            "information for the Browser Authentication Mechanism"),
])
def test_gateway_provider_refused(go_host, browser_gateway, url, text):
    gw = browser_gateway(url)
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, "false PLACEHOLDER"))
    assert text in str(e.value)


def test_browser_that_cannot_start(go_host, idp, browser_gateway):
    provider = idp()
    gw = browser_gateway(provider.url)
    with pytest.raises(HostError) as e:
        open_and_close(go_host, params(gw, "/nonexistent/browser PLACEHOLDER"))
    assert "Cannot start browser command /nonexistent/browser " \
           "http://127.0.0.1:" in str(e.value)


def test_log_lines_hold_no_secret(go_host, idp, browser_gateway, capfd):
    provider = idp()
    gw = browser_gateway(provider.url)
    open_and_close(go_host, params(gw, CURL, log=15))
    out = capfd.readouterr().out
    (form, _), = provider.token_requests
    assert "Launching browser curl" in out and "sJWT=***" in out
    for secret in (TOKEN, form["code"], form["code_verifier"],
                   urllib.parse.quote(form["code"], safe="")):
        assert secret not in out
