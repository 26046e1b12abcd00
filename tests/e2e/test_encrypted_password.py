"""Logging on with an encrypted password through the host interface: the
"password" parameter, and the "logdata" parameter, refer to a key file and
a value file (written here with python3-cryptography, OpenSSL's command
line and Python's HMAC, not with the driver), and the library decrypts
them before it logs on to a simulated gateway that runs the QX2 mechanism
strictly against its user table."""

import os
import sys

import pytest

from corvanta_gateway.cli import read_users
from corvanta_gateway.qx2 import QX2Mechanism
from corvanta_host import GoHost, HostError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "unit", "data"))
import encrypted_password_files  # noqa: E402

USER = "alice"
PASSWORD = "Tr0ub4dor&3 \u00e9t\u00e9"
LOGON_REFUSED = "[Error 8017]"


def reference(key_path, value_path):
    return "ENCRYPTED_PASSWORD(file:%s,file:%s)" % (key_path, value_path)


@pytest.fixture
def qx2_gateway(make_gateway, tmp_path):
    """A gateway that logs sessions on only through QX2, with the user
    table read from a file as its command line's --qx2-users reads it."""
    users = tmp_path / "users"
    users.write_text("# the one user of these tests\n%s:%s\n"
                     % (USER, PASSWORD), encoding="utf-8")
    mech = QX2Mechanism(users=read_users(str(users)))
    return make_gateway(lenient=False, mechanism=mech)


@pytest.fixture
def host(corvanta_library):
    return GoHost(corvanta_library)


@pytest.fixture
def params(qx2_gateway):
    def make(**extra):
        p = {"host": "127.0.0.1", "dbs_port": str(qx2_gateway.port),
             "sslmode": "DISABLE", "user": USER}
        p.update(extra)
        return p
    return make


@pytest.fixture
def files(tmp_path):
    """write(name, password, **options) -> (key file, value file)."""
    def write(name, password, **kw):
        return encrypted_password_files.write_pair(str(tmp_path), name,
                                                   password, **kw)
    return write


# Every cipher in every mode; key sizes vary across the AES rows.
@pytest.mark.parametrize("algorithm,key_len,mode", [
    ("AES", 16, "CBC"), ("AES", 24, "CFB"), ("AES", 32, "OFB"),
    ("DES", 8, "CBC"), ("DES", 8, "CFB"), ("DES", 8, "OFB"),
    ("DESede", 24, "CBC"), ("DESede", 24, "CFB"), ("DESede", 24, "OFB")])
def test_password_reference_logs_on(host, params, files,
                                    qx2_gateway, algorithm, key_len, mode):
    key, value = files("pw", PASSWORD, algorithm=algorithm, key_len=key_len,
                       mode=mode)
    conn = host.create_connection(params(password=reference(key, value)))
    try:
        assert qx2_gateway.connections[-1].logged_on
    finally:
        host.close_connection(conn)


def test_wrong_encrypted_password_is_refused_by_the_gateway(
        host, params, files, qx2_gateway):
    key, value = files("wrong", PASSWORD + "x")
    before = len(qx2_gateway.connections)
    with pytest.raises(HostError) as e:
        host.create_connection(params(password=reference(key, value)))
    assert LOGON_REFUSED in e.value.text
    assert "The UserId, Password or Account is invalid." in e.value.text
    assert not any(c.logged_on for c in qx2_gateway.connections[before:])


def test_logon_data_reference_is_resolved(host, params, files,
                                          qx2_gateway, tmp_path):
    """The reference inside "logdata" is replaced before the logon: with
    good files the session logs on; with a key file that is not there the
    logon stops with the driver's error before any Connect message."""
    pw_key, pw_value = files("pw", PASSWORD)
    ld_key, ld_value = files("ld", "profile=reports")
    conn = host.create_connection(params(
        password=reference(pw_key, pw_value),
        logdata="account=acct " + reference(ld_key, ld_value)))
    host.close_connection(conn)
    before = len(qx2_gateway.received("Connect"))

    missing = str(tmp_path / "missing.key")
    with pytest.raises(HostError) as e:
        host.create_connection(params(
            password=reference(pw_key, pw_value),
            logdata="account=acct " + reference(missing, ld_value)))
    assert "Could not open file " + missing in e.value.text
    assert len(qx2_gateway.received("Connect")) == before


def test_tampered_value_file_stops_the_logon(host, params, files,
                                             qx2_gateway):
    key, value = files("pw", PASSWORD)
    with open(value, encoding="utf-8") as f:
        text = f.read()
    i = text.index("hash=") + 5
    text = text[:i] + ("1" if text[i] == "0" else "0") + text[i + 1:]
    with open(value, "w", encoding="utf-8") as f:
        f.write(text)
    with pytest.raises(HostError) as e:
        host.create_connection(params(password=reference(key, value)))
    assert ("Hash mismatch indicates possible tampering with file %s "
            "and/or %s" % (key, value)) in e.value.text
    assert PASSWORD not in e.value.text


def test_malformed_references_stop_the_logon(host, params,
                                             files, qx2_gateway):
    """A password with text around the reference, and a malformed
    reference in the logon data, whose text is masked in the error; the
    gateway sees no Connect message."""
    key, value = files("pw", PASSWORD)
    before = len(qx2_gateway.received("Connect"))
    with pytest.raises(HostError) as e:
        host.create_connection(params(password=" " + reference(key, value)))
    assert ("The password must consist solely of an encrypted password "
            "string,but it contains 1 leading character(s) and 0 trailing "
            "character(s) outside  the encrypted password string") \
        in e.value.text
    with pytest.raises(HostError) as e:
        host.create_connection(params(
            password="pw",
            logdata="secret=hunter2 ENCRYPTED_PASSWORD(file:" + key))
    assert "Encrypted Password is not valid: ***" in e.value.text
    assert "hunter2" not in e.value.text
    assert len(qx2_gateway.received("Connect")) == before
