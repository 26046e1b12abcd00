#!/usr/bin/python3
"""A Kerberos acceptor for the Kerberos mechanism's tests, on the system
GSS-API library (python3-gssapi), speaking the mechanism's framing.

One token per line in hex on stdin and stdout. The first argument is the
capability word of the first reply (2 asks for the logon data). Every
received header is checked; a failure is printed as "error <text>" and the
peer exits non-zero.
"""
import sys

import gssapi

HDR = 16


def fail(text):
    print("error " + text, flush=True)
    sys.exit(1)


def read_token():
    line = sys.stdin.readline()
    if not line:
        fail("no token")
    return bytes.fromhex(line.strip())


def strip_trailer(tok):
    """The security library's first token carries a trailer naming the
    mechanism behind the framed token: its total length in the two bytes
    before the final 01."""
    if len(tok) < HDR:
        fail("short token")
    body_len = int.from_bytes(tok[4:8], "big")
    extra = len(tok) - HDR - body_len
    if extra <= 0:
        return tok
    trailer = tok[HDR + body_len:]
    if trailer[0] != 0x06 or trailer[-1] != 1 or int.from_bytes(trailer[-3:-1], "big") != len(trailer):
        fail("trailer %s" % trailer.hex())
    return tok[:HDR + body_len]


def check(tok, msg_type, seq):
    if len(tok) < HDR:
        fail("short token")
    if tok[0] != 2 or tok[1] != msg_type or tok[2] != seq or tok[3] != 0:
        fail("header %s" % tok[:4].hex())
    if int.from_bytes(tok[4:8], "big") != len(tok) - HDR:
        fail("length")
    if tok[8] & 1 != 1 or tok[13:16] != b"\0\0\0":
        fail("flag or tail")
    return int.from_bytes(tok[9:13], "big"), tok[HDR:]


def frame(msg_type, seq, body, caps=0):
    return (bytes([2, msg_type, seq, 1]) + len(body).to_bytes(4, "big") + bytes([1]) +
            caps.to_bytes(4, "big") + b"\0\0\0" + body)


def main():
    caps = int(sys.argv[1])
    creds = gssapi.Credentials(usage="accept")
    ctx = gssapi.SecurityContext(creds=creds, usage="accept")
    first_caps, body = check(strip_trailer(read_token()), 1, 1)
    if first_caps != 2:
        fail("first capability word %d" % first_caps)
    out = ctx.step(body)
    if not ctx.complete:
        fail("acceptor not complete")
    if not (ctx.actual_flags & gssapi.RequirementFlag.mutual_authentication):
        fail("no mutual authentication")
    print(frame(2, 1, out or b"", caps).hex(), flush=True)
    print("initiator " + str(ctx.initiator_name), flush=True)
    if caps == 2:
        # The logon-data message holds a whole wrap token, header and all.
        _, inner = check(read_token(), 1, 5)
        _, wrapped = check(inner, 3, 255)
        res = ctx.unwrap(wrapped)
        if not res.encrypted:
            fail("logon data not enciphered")
        print("logdata " + res.message.hex(), flush=True)
    _, wrapped = check(read_token(), 3, 255)
    print("message " + ctx.unwrap(wrapped).message.hex(), flush=True)
    answer = ctx.wrap(b"pong", True).message
    print(frame(3, 255, answer).hex(), flush=True)


if __name__ == "__main__":
    main()
