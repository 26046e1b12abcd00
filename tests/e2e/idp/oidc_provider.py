"""A small OpenID Connect identity provider for the browser logon tests,
on the loopback address, from the Python standard library alone.

    idp = OidcProvider(token="tok").start()
    idp.url            # http://127.0.0.1:PORT
    ...
    idp.stop()

It serves the discovery document, an authorization endpoint that answers
with a redirect carrying a one-time code and the request's state, and a
token endpoint that checks the code, the client id, the redirect URI of
the authorization request and the PKCE verifier against the S256
challenge before it answers with the token. `mode` makes it misbehave:
"wrong_state" delivers the callback with another state itself, as any
local process could, records the listener's answer in `callbacks` (its
HTTP status, None when none came) and answers the browser with it, "deny" redirects with an error
(`deny_error`, "access_denied" unless given),
"silent_discovery" never answers the discovery request, "null_token"
answers the token as null, "verifier_mismatch" remembers another PKCE
challenge for the code (as when the verifier sent is not the one of the
authorization request), "redirect_mismatch" remembers another redirect
URI for the code than the one asked for, "redirect_token" answers the
token request with a 307 redirect to `redirect_target`. "large_answer"
and "huge_answer" answer the token in an answer of about 0.9 MB and 2.5 MB:
a long member first, then thousands of short ones."""

import base64
import hashlib
import http.client
import json
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class OidcProvider:
    def __init__(self, token, client_id="corvanta-client", mode=None,
                 code_prefix="c/+ ", deny_error="access_denied"):
        self.token = token
        self.deny_error = deny_error
        self.client_id = client_id
        self.mode = mode
        self.code_prefix = code_prefix
        self.redirect_target = None
        self.codes = {}             # code -> (challenge, redirect URI)
        self.authorize_requests = []  # query dicts
        self.token_requests = []    # (form dict, status)
        self.issued = []            # tokens handed out
        self.callbacks = []         # listener's statuses, "wrong_state"
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.server = None
        self.thread = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def start(self):
        provider = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", ctype="application/json",
                      headers=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped reading (an answer too large)

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/.well-known/openid-configuration":
                    if provider.mode == "silent_discovery":
                        provider.stop_event.wait(120)
                        return
                    doc = {"issuer": provider.url,
                           "authorization_endpoint": provider.url +
                           "/authorize",
                           "token_endpoint": provider.url + "/token",
                           "other": [1, 2]}
                    self.reply(200, json.dumps(doc).encode())
                elif path == "/authorize":
                    q = {k: v[0] for k, v in
                         urllib.parse.parse_qs(query).items()}
                    with provider.lock:
                        provider.authorize_requests.append(q)
                    redirect = q.get("redirect_uri", "")
                    if (q.get("response_type") != "code" or
                            q.get("client_id") != provider.client_id or
                            q.get("code_challenge_method") != "S256" or
                            not q.get("code_challenge") or
                            not redirect.startswith("http://127.0.0.1:")):
                        self.reply(400, b'{"error":"invalid_request"}')
                        return
                    state = q.get("state", "")
                    if provider.mode == "deny":
                        target = redirect + "?error=" + \
                            urllib.parse.quote(provider.deny_error, safe="") + \
                            "&state=" + urllib.parse.quote(state, safe="")
                    else:
                        code = provider.code_prefix + secrets.token_urlsafe(16)
                        remembered = redirect + "/x" \
                            if provider.mode == "redirect_mismatch" \
                            else redirect
                        with provider.lock:
                            challenge = q["code_challenge"]
                            if provider.mode == "verifier_mismatch":
                                challenge = s256("not-the-verifier")
                            provider.codes[code] = (challenge, remembered)
                        if provider.mode == "wrong_state":
                            state = "forged" + state[:8]
                        target = redirect + "?code=" + \
                            urllib.parse.quote(code, safe="") + \
                            "&state=" + urllib.parse.quote(state, safe="")
                        if provider.mode == "wrong_state":
                            status = deliver(target)
                            with provider.lock:
                                provider.callbacks.append(status)
                            self.reply(status or 502, b"", "text/plain")
                            return
                    self.reply(302, b"", "text/plain",
                               [("Location", target)])
                else:
                    self.reply(404, b"{}")

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n).decode("ascii", "replace")
                if provider.mode == "redirect_token":
                    with provider.lock:
                        provider.token_requests.append(({}, 307))
                    self.reply(307, b"", "text/plain",
                               [("Location", provider.redirect_target)])
                    return
                form = {k: v[0] for k, v in
                        urllib.parse.parse_qs(body).items()}
                status, answer = provider.exchange(self.path, self.headers,
                                                   form)
                with provider.lock:
                    provider.token_requests.append((form, status))
                self.reply(status, json.dumps(answer).encode())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       daemon=True)
        self.thread.start()
        return self

    def exchange(self, path, headers, form):
        if path != "/token" or headers.get("Content-Type") != \
                "application/x-www-form-urlencoded":
            return 400, {"error": "invalid_request"}
        with self.lock:
            entry = self.codes.pop(form.get("code", ""), None)
        if entry is None:
            return 400, {"error": "invalid_grant", "why": "unknown code"}
        challenge, redirect = entry
        if form.get("grant_type") != "authorization_code" or \
                form.get("client_id") != self.client_id:
            return 400, {"error": "invalid_request"}
        if form.get("redirect_uri") != redirect:
            return 400, {"error": "invalid_grant", "why": "redirect_uri"}
        if s256(form.get("code_verifier", "")) != challenge:
            return 400, {"error": "invalid_grant", "why": "code_verifier"}
        if self.mode == "null_token":
            return 200, {"access_token": None, "token_type": "Bearer"}
        if self.mode in ("large_answer", "huge_answer"):
            pad, members = (550_000, 30_000) if self.mode == "large_answer" \
                else (2_000_000, 60_000)
            answer = {"pad": "p" * pad}
            answer.update(("k%d" % i, "v") for i in range(members))
            answer["access_token"] = self.token
            if self.mode == "large_answer":
                with self.lock:
                    self.issued.append(self.token)
            return 200, answer
        with self.lock:
            self.issued.append(self.token)
        return 200, {"access_token": self.token, "token_type": "Bearer",
                     "expires_in": 300}

    def stop(self):
        self.stop_event.set()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()


def deliver(url, timeout=30.0):
    """GETs `url` (no redirect followed): the answer's HTTP status, or None
    when no answer came."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port,
                                      timeout=timeout)
    try:
        conn.request("GET", parts.path + "?" + parts.query)
        return conn.getresponse().status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def wait_for(predicate, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
