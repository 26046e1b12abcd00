"""scripts/encrypt-password.py, the README's way to make the key and
value files of ENCRYPTED_PASSWORD(...): what it writes is read back here
by the format alone (HMAC from Python's hmac, the cipher from OpenSSL's
command line), and its mistakes end in one line having written nothing.
That the driver logs on with such files: tests/e2e/test_encrypt_password_tool.py."""

import hashlib
import hmac
import os
import re
import stat
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "scripts", "encrypt-password.py")


def run(*args, stdin="s3cret \u00e9t\u00e9\n", cwd=None):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True,
                          text=True, timeout=60, cwd=cwd)


def properties(path):
    out = {}
    for line in open(path, encoding="ascii").read().splitlines():
        name, value = line.split("=")
        out[name] = value
    return out


def decrypt(key_path, value_path):
    """The password the pair holds, read by the format alone (the
    README's table), after its MAC was checked."""
    for path in (key_path, value_path):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    k, v = properties(key_path), properties(value_path)
    assert k["version"] == v["version"] == "1"
    assert k["match"] == v["match"] != ""
    assert (k["algorithm"], k["mac"], k["transformation"]) == ("AES", "HmacSHA256", "AES/CBC/NoPadding")
    ciphertext, params = bytes.fromhex(v["password"]), bytes.fromhex(v["params"])
    # The IV as a DER OCTET STRING; the MAC over ciphertext,
    # transformation and the encoded params.
    assert params[:2] == b"\x04\x10" and len(params) == 18
    mac = hmac.new(bytes.fromhex(k["mackey"]), ciphertext + k["transformation"].encode() + params,
                   hashlib.sha256).hexdigest()
    assert mac == v["hash"]
    assert len(bytes.fromhex(k["key"])) == 32
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", k["key"], "-iv", params[2:].hex(),
                            "-nopad"], input=ciphertext, capture_output=True, timeout=60, check=True).stdout
    assert len(plain) % 16 == 0
    assert plain.endswith(b"\0")
    return plain.split(b"\0")[0].decode()


def test_the_files_decrypt_by_their_format_alone(tmp_path):
    out = run("k.properties", "v.properties", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    key_path, value_path = tmp_path / "k.properties", tmp_path / "v.properties"
    assert out.stdout == "ENCRYPTED_PASSWORD(file:%s,file:%s)\n" % (key_path, value_path)
    assert out.stderr == ""
    assert decrypt(key_path, value_path) == "s3cret \u00e9t\u00e9"


def test_the_readmes_openssl_commands_make_such_files(tmp_path):
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    block = re.search(r"^    K=\$\(openssl rand.*?> db\.value\)$", text, re.M | re.S)
    assert block, "the README's commands are not where this test reads them"
    script = "\n".join(line[4:] for line in block.group(0).splitlines())
    (tmp_path / "password.txt").write_text("s3cret \u00e9t\u00e9\n", encoding="utf-8")
    subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tmp_path, check=True, timeout=60)
    assert decrypt(tmp_path / "db.key", tmp_path / "db.value") == "s3cret \u00e9t\u00e9"


def test_two_runs_make_keys_of_their_own(tmp_path):
    for n in "12":
        assert run("k" + n, "v" + n, cwd=tmp_path).returncode == 0
    assert properties(tmp_path / "k1")["key"] != properties(tmp_path / "k2")["key"]
    assert properties(tmp_path / "v1")["params"] != properties(tmp_path / "v2")["params"]


# (arguments, standard input, words of the one line); EXISTS is a file
# already there.
MISTAKES = {
    "a key file already there": (["EXISTS", "v"], "pw\n", "KEY_FILE {}/EXISTS is there already"),
    "a value file already there": (["k", "EXISTS"], "pw\n", "VALUE_FILE {}/EXISTS is there already"),
    "one file for both": (["k", "k"], "pw\n", "KEY_FILE and VALUE_FILE are one file"),
    "a path the reference cannot carry": (["a,b", "v"], "pw\n", "holds a ',' or a ')'"),
    "a folder not there": (["none/k", "v"], "pw\n", "its folder is not there"),
    "no password": (["k", "v"], "", "no password on standard input"),
    "a password with a zero byte": (["k", "v"], "a\0b\n", "holds a zero byte"),
    "one file named": (["k"], "pw\n", "the following arguments are required: VALUE_FILE"),
}


@pytest.mark.parametrize("case", sorted(MISTAKES))
def test_a_mistake_ends_in_one_line_having_written_nothing(tmp_path, case):
    args, stdin, says = MISTAKES[case]
    (tmp_path / "EXISTS").write_text("keep me\n")
    out = run(*args, stdin=stdin, cwd=tmp_path)
    assert out.returncode == 2, out.stdout + out.stderr
    assert "Traceback" not in out.stderr
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1 and says.format(tmp_path) in lines[0], out.stderr
    assert sorted(os.listdir(tmp_path)) == ["EXISTS"]
    assert (tmp_path / "EXISTS").read_text() == "keep me\n"
