"""The files scripts/encrypt-password.py writes (as the README shows) log
a session on: the library decrypts the reference in "password" and the
gateway's QX2 mechanism checks the password against its user table."""

import os
import subprocess

from host_fixture import E2E_PASSWORD, E2E_USER

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_the_tools_files_log_a_session_on(make_qx2_gateway, go_host, tmp_path):
    gw = make_qx2_gateway({E2E_USER: E2E_PASSWORD})
    out = subprocess.run([os.path.join(ROOT, "scripts", "encrypt-password.py"),
                          str(tmp_path / "key.properties"), str(tmp_path / "value.properties")],
                         input=E2E_PASSWORD + "\n", capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    reference = out.stdout.strip()
    assert reference.startswith("ENCRYPTED_PASSWORD(file:")
    conn = go_host.create_connection({"host": "127.0.0.1", "dbs_port": str(gw.port), "sslmode": "DISABLE",
                                      "user": E2E_USER, "password": reference})
    try:
        assert gw.connections[-1].logged_on
        assert go_host.ping(conn) == 1
    finally:
        go_host.close_connection(conn)
