#!/usr/bin/python3
"""Writes the key file and the value file that a password (or logon data)
of the form ENCRYPTED_PASSWORD(file:KEY_FILE,file:VALUE_FILE) refers to,
and prints that reference.

    scripts/encrypt-password.py KEY_FILE VALUE_FILE < password.txt
    scripts/encrypt-password.py KEY_FILE VALUE_FILE      # asks for it

The password is read from standard input (one line; its line end is not
part of it), never from the command line. The files are new (an existing
one is not overwritten) and readable by their owner alone. They hold a
fresh random AES-256 key and HMAC-SHA256 key, and the password enciphered
in CBC mode with a random IV; anyone who can read both files can read the
password, so keep them as you would keep it. The formats are described in
README.md ("Encrypted passwords").
"""

import argparse
import getpass
import hashlib
import hmac
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402

TRANSFORMATION = "AES/CBC/NoPadding"
BLOCK = 16


def encipher(password, key, iv):
    """The password, ended by a zero byte and padded with zero bytes to
    whole blocks, enciphered with AES in CBC mode."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    plain = password + b"\0"
    plain += b"\0" * (-len(plain) % BLOCK)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(plain) + enc.finalize()


def files_for(password):
    """(key file lines, value file lines) for the password (bytes)."""
    key, mac_key, iv = os.urandom(32), os.urandom(32), os.urandom(BLOCK)
    match = os.urandom(8).hex()
    ciphertext = encipher(password, key, iv)
    # The IV as the DER encoding of an OCTET STRING.
    params = bytes([0x04, len(iv)]) + iv
    mac = hmac.new(mac_key, ciphertext + TRANSFORMATION.encode() + params,
                   hashlib.sha256).hexdigest()
    key_lines = ["version=1", "algorithm=AES", "match=" + match,
                 "key=" + key.hex(), "mackey=" + mac_key.hex(),
                 "mac=HmacSHA256", "transformation=" + TRANSFORMATION]
    value_lines = ["version=1", "match=" + match,
                   "password=" + ciphertext.hex(), "params=" + params.hex(),
                   "hash=" + mac]
    return key_lines, value_lines


def read_password():
    if sys.stdin.isatty():
        text = getpass.getpass("password: ")
    else:
        text = sys.stdin.readline()
        if text.endswith("\n"):
            text = text[:-1]
        if text.endswith("\r"):
            text = text[:-1]
    password = text.encode("utf-8")
    if not password:
        raise UserError("no password on standard input: give it as one line")
    if b"\0" in password:
        raise UserError("the password holds a zero byte, which would end it "
                        "early: give one without")
    return password


def main():
    ap = tool_main.ArgumentParser(
        prog="scripts/encrypt-password.py",
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("key_file", metavar="KEY_FILE")
    ap.add_argument("value_file", metavar="VALUE_FILE")
    args = ap.parse_args()
    paths = [os.path.abspath(p) for p in (args.key_file, args.value_file)]
    if paths[0] == paths[1]:
        raise UserError("KEY_FILE and VALUE_FILE are one file (%s): give two"
                        % paths[0])
    for name, path in zip(("KEY_FILE", "VALUE_FILE"), paths):
        # The reference ends at the first ")" and splits at every ",".
        if "," in path or ")" in path:
            raise UserError("%s %s holds a ',' or a ')', which the reference "
                            "cannot carry: give another path" % (name, path))
        if os.path.lexists(path):
            raise UserError("%s %s is there already: give a new file (it is "
                            "not overwritten)" % (name, path))
        if not os.path.isdir(os.path.dirname(path)):
            raise UserError("%s %s: its folder is not there" % (name, path))
    password = read_password()
    made = []
    try:
        for path, lines in zip(paths, files_for(password)):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            made.append(path)
            with os.fdopen(fd, "w", encoding="ascii") as f:
                f.write("\n".join(lines) + "\n")
    except OSError as e:
        for path in made:
            os.unlink(path)
        raise UserError("cannot write %s: %s" % (e.filename, e.strerror))
    print("ENCRYPTED_PASSWORD(file:%s,file:%s)" % tuple(paths))
    return 0


if __name__ == "__main__":
    tool_main.run(main, "scripts/encrypt-password.py")
