"""Assign, single-sign-on, Connect and Logoff exchanges, the lenient mode
for sessions without logon, and protected messages on the legacy port."""

import struct

from corvanta_gateway import ScriptedMechanism
from rawclient import RawClient, header, message, parcel
from test_gateway_sql import failure_fields, start

ASSIGN, CONNECT, LOGOFF, SSO = 1, 3, 8, 12


def assign_message(token):
    body = bytes.fromhex("0064 0024") + bytes(32) + \
        bytes.fromhex("0084") + struct.pack(">H", 8 + len(token)) + \
        bytes([0, 0]) + struct.pack(">H", len(token)) + token
    return message(ASSIGN, body)


def sso_message(trip, token, session):
    body = bytes.fromhex("0084") + struct.pack(">H", 8 + len(token)) + \
        bytes([0, trip]) + struct.pack(">H", len(token)) + token
    return message(SSO, body, session=session)


CONNECT_BODY = bytes.fromhex(
    "0024 000E") + b'"dbc","pw"' + bytes.fromhex(
    "0072 000E 4B 4E 4E 44 45 00 00 00 01 00"        # session options
    "0058 001C") + b"SYK/SQL" + b" " * 9 + bytes.fromhex(
    "00000000 0001 0000"                             # LSN 0, function 1
    "00BD 0016"                                      # client attributes
    "0007 0005 BF") + b"host" + bytes.fromhex(
    "003A 0001 55"                                   # confidentiality U
    "7FFF 0000")


def test_assign_without_a_mechanism_is_refused(gateway):
    with RawClient(gateway.address()) as c:
        r = c.exchange(assign_message(b"tok"))
    assert r.kind == ASSIGN and r.msg_class == 2
    assert r.session == 1000
    assert r.flavors == [9]
    assert failure_fields(r.parcels[0][1])[1] == 8017


def test_full_logon_with_a_scripted_mechanism(make_gateway):
    mech = ScriptedMechanism(replies=[b"srv1", b"srv2"], complete_after=2)
    gw = make_gateway(lenient=False, mechanism=mech)
    gw.settings.security_policy = (1, 1, 2)
    with RawClient(gw.address()) as c:
        r = c.exchange(assign_message(b"cli1"))
        assert r.session == 1000 and r.flavors == [101, 134]
        rsp = r.parcels[0][1]
        assert len(rsp) == 94 and rsp[92:94] == b"\x00\x01"
        assert r.parcels[1][1] == bytes.fromhex("00000000 0004") + b"srv1"

        r = c.exchange(sso_message(2, b"cli2", 1000))
        assert r.kind == SSO and r.session == 1000
        assert r.body == bytes.fromhex("0086 000E 00000000 0004") + b"srv2"
        assert [(t, tok) for _, t, tok in mech.tokens] == [(0, b"cli1"),
                                                          (2, b"cli2")]

        # The Connect message, protected: with the stand-in's identity
        # protection the token is header bytes 24 on plus the body, so the
        # body length field (token length - 28) is the clear one and only
        # the protection bit of byte 1 differs.
        clear = header(CONNECT, len(CONNECT_BODY), request=0,
                       session=1000) + CONNECT_BODY
        wrapped = bytearray(clear)
        wrapped[1] = 0x81
        c.send(bytes(wrapped))
        r = c.recv()
        assert r.msg_class == 0x82 and r.kind == CONNECT
        assert r.body == bytes.fromhex(
            "0008 0012 0001 00000000 0000 0000 001D 0000"   # success
            "0059 0008 00000001"                            # new LSN 1
            "00CE 000C 01 01 0000 00000002")                # policy
        conn = gw.connections[0]
        assert conn.logged_on
        assert conn.credentials == b'"dbc","pw"'
        assert conn.partition == "SYK/SQL" and conn.connect_function == 1
        assert conn.client_attributes == {7: "host", 58: "U"}
        rec = gw.received("Connect")[0]
        assert rec.raw[1] == 0x81 and rec.clear == clear

        # logged on: requests run without the lenient mode
        r = c.exchange(start("SELECT 1", 1))
        assert r.flavors[0] == 8 and r.session == 1000

        r = c.exchange(message(LOGOFF, parcel(37), 2, session=1000))
        assert r.kind == LOGOFF and r.flavors == [8]
        r = c.exchange(start("SELECT 1", 3))
        assert failure_fields(r.parcels[0][1])[1] == 8018


def test_refused_credentials(make_gateway):
    mech = ScriptedMechanism(refuse=(8017, "The UserId, Password or Account "
                                           "is invalid."))
    gw = make_gateway(lenient=False, mechanism=mech)
    with RawClient(gw.address()) as c:
        c.exchange(assign_message(b""))
        clear = header(CONNECT, len(CONNECT_BODY), session=1000) + \
            CONNECT_BODY
        r = c.exchange(clear)
        assert failure_fields(r.parcels[0][1])[1:] == (
            8017, "The UserId, Password or Account is invalid.")
        assert not gw.connections[0].logged_on


def test_requests_need_a_logon_unless_lenient(make_gateway):
    gw = make_gateway(lenient=False)
    with RawClient(gw.address()) as c:
        r = c.exchange(start("SELECT 1", 0))
        assert r.flavors == [9, 12]
        assert failure_fields(r.parcels[0][1])[1] == 8018
        r = c.exchange(message(CONNECT, CONNECT_BODY))
        assert failure_fields(r.parcels[0][1])[1] == 8017
    gw.settings.lenient = True
    with RawClient(gw.address()) as c:
        assert c.exchange(start("SELECT 1", 0)).flavors[0] == 8


def test_lenient_connect_sets_the_transaction_mode(gateway):
    body = bytearray(CONNECT_BODY)
    body[18] = ord("A")                    # session options byte 0: ANSI
    with RawClient(gateway.address()) as c:
        r = c.exchange(message(CONNECT, bytes(body)))
        assert r.flavors == [8, 89]
        c.exchange(start("CREATE TABLE a (x INTEGER)", 1))
        r = c.exchange(start("INSERT INTO a VALUES (1)", 2))
        assert r.in_transaction


def test_protected_message_without_context(gateway):
    with RawClient(gateway.address()) as c:
        m = bytearray(start("SELECT 1", 0))
        m[1] = 0x81
        r = c.exchange(bytes(m))
        assert r.flavors == [9]
        assert "no security context" in failure_fields(r.parcels[0][1])[2]
