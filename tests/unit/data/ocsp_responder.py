"""An OCSP responder on loopback for the certificate-check tests.

Each POSTed request goes through `openssl ocsp` acting as the responder of
the intermediate CA (its index file, signed with its key); the answer is
sent back unchanged. Every request is logged on standard error.

Usage: ocsp_responder.py PORT LABDIR
"""
import http.server
import os
import subprocess
import sys
import tempfile

PORT = int(sys.argv[1])
LAB = sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with tempfile.TemporaryDirectory() as d:
            req = os.path.join(d, "req.der")
            resp = os.path.join(d, "resp.der")
            with open(req, "wb") as f:
                f.write(body)
            subprocess.run(
                ["openssl", "ocsp", "-index", os.path.join(LAB, "inter", "index.txt"),
                 "-CA", os.path.join(LAB, "inter.pem"), "-rsigner", os.path.join(LAB, "inter.pem"),
                 "-rkey", os.path.join(LAB, "inter.key"), "-reqin", req, "-respout", resp, "-ndays", "1"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            data = open(resp, "rb").read() if os.path.exists(resp) else b""
        self.send_response(200 if data else 500)
        self.send_header("Content-Type", "application/ocsp-response")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
