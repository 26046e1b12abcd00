#!/usr/bin/python3
"""Writes encrypted-password key and value files the way the separate
password tool does, with python3-cryptography for AES and triple DES,
OpenSSL's command line for single DES, and Python's own HMAC, so that the
driver's decryption is checked against code that is not its own.

    encrypted_password_files.py OUTDIR

writes one pair of files per cipher and mode, and a few special pairs, into
OUTDIR, and OUTDIR/cases.txt with one line per pair:

    name <TAB> algorithm <TAB> mode <TAB> password in hexadecimal

Other tests import write_pair() to make a pair for a password of their own.
"""

import hashlib
import hmac
import os
import subprocess
import sys

BLOCK = {"AES": 16, "DES": 8, "DESede": 8}


def _openssl_name(algorithm, key_len, mode):
    m = mode.lower()
    if algorithm == "AES":
        return "aes-%d-%s" % (key_len * 8, m)      # cfb is whole-block feedback
    if algorithm == "DES":
        return "des-%s" % m
    return "des-ede3-%s" % m


def _encrypt(algorithm, key, iv, mode, plain):
    if algorithm != "DES":
        # In process: a command per pair would make every test program
        # that writes the files seconds slower.
        from cryptography.hazmat.primitives.ciphers import (Cipher,
                                                            algorithms,
                                                            modes)
        alg = (algorithms.AES(key) if algorithm == "AES"
               else algorithms.TripleDES(key))
        m = {"CBC": modes.CBC, "CFB": modes.CFB, "OFB": modes.OFB}[mode](iv)
        enc = Cipher(alg, m).encryptor()
        return enc.update(plain) + enc.finalize()
    # Single DES from OpenSSL's legacy provider, through the command line.
    name = _openssl_name(algorithm, len(key), mode)
    cmd = ["openssl", "enc", "-e", "-" + name, "-K", key.hex(), "-iv",
           iv.hex(), "-nopad", "-nosalt"]
    if algorithm == "DES":
        cmd += ["-provider", "legacy", "-provider", "default"]
    out = subprocess.run(cmd, input=plain, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True)
    return out.stdout


def _der_octet_string(data):
    assert len(data) < 128
    return bytes([0x04, len(data)]) + data


def _derive(label, n):
    """Deterministic test key material."""
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(("%s/%d" % (label, i)).encode()).digest()
        i += 1
    return out[:n]


def write_pair(directory, name, password, algorithm="AES", key_len=16,
               mode="CBC", mac="HmacSHA256", transformation=None,
               match="8f2c-Match-01", value_match=None, pad=True,
               hash_over_iv=False, line_end="\n", comments=False,
               upper_hex=False):
    """Writes NAME.key and NAME.pwd; returns their paths."""
    if isinstance(password, str):
        password = password.encode("utf-8")
    block = BLOCK[algorithm]
    key = _derive(name + "/key", key_len)
    mac_key = _derive(name + "/mackey", 32)
    iv = _derive(name + "/iv", block)
    plain = password
    if pad:
        # At least one zero byte; CBC needs whole blocks, the stream modes
        # are left a length of their own.
        plain += b"\0"
        if mode == "CBC":
            plain += b"\0" * (-len(plain) % block)
    elif mode == "CBC":
        assert len(plain) % block == 0
    ciphertext = _encrypt(algorithm, key, iv, mode, plain)
    if transformation is None:
        transformation = "%s/%s/NoPadding" % (algorithm, mode)
    params = _der_octet_string(iv)
    digest = hashlib.sha1 if mac.lower().endswith("sha1") else hashlib.sha256
    h = hmac.new(mac_key, digestmod=digest)
    h.update(ciphertext)
    h.update(transformation.encode("utf-8"))
    h.update(iv if hash_over_iv else params)
    hexer = (lambda b: b.hex().upper()) if upper_hex else (lambda b: b.hex())

    key_lines = []
    if comments:
        key_lines += ["# written for a test", ""]
    key_lines += ["version=1", "algorithm=" + algorithm, "match=" + match,
                  "key=" + hexer(key), "mackey=" + hexer(mac_key),
                  "mac=" + mac, "transformation=" + transformation]
    value_lines = []
    if comments:
        value_lines += ["# the password", ""]
    value_lines += ["version=1",
                    "match=" + (match if value_match is None
                                else value_match),
                    "password=" + hexer(ciphertext),
                    "params=" + hexer(params),
                    "hash=" + hexer(h.digest())]
    key_path = os.path.join(directory, name + ".key")
    value_path = os.path.join(directory, name + ".pwd")
    for path, lines in ((key_path, key_lines), (value_path, value_lines)):
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(line_end.join(lines) + line_end)
    return key_path, value_path


def write_all(directory):
    os.makedirs(directory, exist_ok=True)
    cases = []

    def add(name, password, **kw):
        write_pair(directory, name, password, **kw)
        cases.append((name, kw.get("algorithm", "AES"), kw.get("mode", "CBC"),
                      password.encode("utf-8") if isinstance(password, str)
                      else password))

    ciphers = [("AES", 16), ("AES", 24), ("AES", 32), ("DES", 8),
               ("DESede", 24)]
    passwords = ["s3cret", "p\u00e4ssw\u00f6rd \u20ac", "x" * 45,
                 "exactly16bytes!!", "a"]
    n = 0
    for algorithm, key_len in ciphers:
        for mode in ("CBC", "CFB", "OFB"):
            name = "%s%d-%s" % (algorithm.lower(), key_len * 8, mode.lower())
            add(name, passwords[n % len(passwords)], algorithm=algorithm,
                key_len=key_len, mode=mode,
                mac="HmacSHA1" if n % 2 else "HmacSHA256")
            n += 1
    add("hash-over-iv", "tampered", hash_over_iv=True)
    add("crlf-comments", "windows", line_end="\r\n", comments=True)
    add("spaced-mode", "spaces", transformation="AES/ CBC /NoPadding")
    add("upper-hex", "UPPER", upper_hex=True)
    add("match-case", "cased", match="AbC-1", value_match="aBc-1")
    add("no-zero", "sixteen bytes!!!", pad=False)
    # Enciphered in CBC mode but named with a mode the driver refuses; the
    # MAC is right, so the mode is what fails.
    add("bad-mode", "mode", transformation="AES/ECB/NoPadding")
    add("empty", "")
    with open(os.path.join(directory, "cases.txt"), "w",
              encoding="utf-8") as f:
        for name, algorithm, mode, password in cases:
            f.write("%s\t%s\t%s\t%s\n" % (name, algorithm, mode,
                                          password.hex()))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: encrypted_password_files.py OUTDIR", file=sys.stderr)
        sys.exit(2)
    write_all(sys.argv[1])
