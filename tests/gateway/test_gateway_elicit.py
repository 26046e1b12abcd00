"""Elicited uploads (deferred large values and client files) and
procedure text sent in pieces."""

import struct

from rawclient import RawClient, message, parcel
from test_gateway_sql import Session, failure_fields, success_fields, \
    start

ELICIT, ABORT = 13, 7


def elicit(body, request):
    """An Elicit message: the one message the client sends with class 2."""
    return message(ELICIT, body, request, msg_class=2)


def test_deferred_clob_is_elicited_and_stored(gateway):
    s = Session(gateway.address())
    s.ok("CREATE TABLE lob (id INTEGER, c CLOB(100000))")
    # INTEGER 4 bytes, deferred CLOB (420, nullable 421) whose byte count
    # 2097088000 is sent in its low 16 bits.
    info = bytes.fromhex("0047 000E 0002 01F1 0004 01A5") + \
        struct.pack(">H", 2097088000 & 0xFFFF)
    row = bytes.fromhex("0044 000D 00 00000001 00000001")   # token 1
    req = s.n
    r = s.c.exchange(start("INSERT INTO lob VALUES (?, ?)", req,
                           data=info + row))
    assert r.kind == 5 and r.request == req
    assert r.body == bytes.fromhex("0096 0008 00000001")    # elicit token 1
    # first chunk: 8 zero bytes of value length, then data; not the last
    r = s.c.exchange(elicit(parcel(140, bytes(8) + b"hello "), req))
    assert r.kind == ELICIT and r.flavors == [152]
    # last chunk with PCLENDMULTIPARTDATA (00 8D 00 04)
    r = s.c.exchange(elicit(parcel(140, b"world") + bytes.fromhex("008D 0004"),
                            req))
    assert r.kind == ELICIT and r.request == req
    assert r.flavors == [8, 11, 12]
    assert success_fields(r.parcels[0][1])[1] == 1
    s.n += 1
    assert gateway.query("SELECT id, c FROM lob") == [(1, "hello world")]
    up = gateway.uploads[0]
    assert (up.kind, up.key, up.data) == ("data", 1, b"hello world")
    r = s.ok("SELECT c FROM lob")
    assert r.parcels[2][1] == b"\x00" + struct.pack(">Q", 11) + b"hello world"
    s.close()


def test_empty_deferred_value(gateway):
    s = Session(gateway.address())
    s.ok("CREATE TABLE lob (b BLOB(100))")
    info = bytes.fromhex("0047 000A 0001 0195 0000")      # deferred BLOB 405
    row = bytes.fromhex("0044 0009 00 00000003")
    s.c.send(start("INSERT INTO lob VALUES (?)", s.n, data=info + row))
    assert s.c.recv().body == bytes.fromhex("0096 0008 00000003")
    r = s.c.exchange(elicit(parcel(140, bytes(8)) + parcel(141), s.n))
    assert r.flavors[0] == 8
    assert gateway.query("SELECT b FROM lob") == [(b"",)]
    s.close()


def test_abort_during_an_upload(gateway):
    s = Session(gateway.address())
    s.ok("CREATE TABLE lob (c CLOB(100))")
    info = bytes.fromhex("0047 000A 0001 01A5 0000")
    row = bytes.fromhex("0044 0009 00 00000001")
    req = s.n
    s.c.send(start("INSERT INTO lob VALUES (?)", req, data=info + row))
    s.c.recv()
    s.c.exchange(elicit(parcel(140, bytes(8) + b"part"), req))
    r = s.c.exchange(message(ABORT, parcel(40), req))      # PCLUCABORT
    assert r.kind == ABORT and failure_fields(r.parcels[0][1])[1] == 3110
    assert gateway.query("SELECT COUNT(*) FROM lob") == [(0,)]
    s.close()


def test_elicited_file(gateway):
    gateway.script.on(kind="Start", sql="INSERT INTO f VALUES (1)") \
        .elicit_file("data.csv", language=1, file_type=2, supplied=0)
    s = Session(gateway.address())
    s.ok("CREATE TABLE f (a INTEGER)")
    req = s.n
    r = s.c.exchange(start("INSERT INTO f VALUES (1)", req))
    assert r.body == bytes.fromhex("0097 0012 01 02 00 00 0008") + b"data.csv"
    r = s.c.exchange(elicit(parcel(140, b"a,b\n"), req))
    assert r.flavors == [152]
    r = s.c.exchange(elicit(parcel(140, b"1,2\n") + parcel(141), req))
    assert r.flavors == [8, 11, 12]
    up = gateway.uploads[0]
    assert (up.kind, up.key, up.data) == ("file", "data.csv", b"a,b\n1,2\n")
    s.close()


def vkm_start(piece, seq, last, request, first=False):
    parcels = parcel(128, struct.pack(">HB", seq, last))
    if first:
        parcels += bytes.fromhex("0055 000E 49 45 00 00 59 00 00 26 00 00")
    parcels += parcel(69, piece)
    if first:
        parcels += bytes.fromhex("0081 0006 4E 4E")         # 'N', 'N'
    parcels += bytes.fromhex("0099 0008 0000FFFF")
    return message(5, parcels, request)


def test_procedure_text_in_pieces(gateway):
    text = b"CREATE PROCEDURE p1 (IN a INTEGER) BEGIN SELECT a; END;"
    with RawClient(gateway.address()) as c:
        r = c.exchange(vkm_start(text[:20], 1, 0, 0, first=True))
        assert r.flavors == [8, 11, 12]
        assert success_fields(r.parcels[0][1])[4] == 104
        r = c.exchange(vkm_start(text[20:], 2, 1, 1))
        assert r.flavors == [8, 11, 12] and r.request == 1
        assert gateway.procedures == [("p1", text.decode())]
        r = c.exchange(start("CALL p1(1)", 2))
        assert success_fields(r.parcels[0][1])[4] == 105
        r = c.exchange(start("CALL p2(1)", 3))
        assert failure_fields(r.parcels[0][1])[1] == 5495


def test_abandoned_procedure_upload(gateway):
    with RawClient(gateway.address()) as c:
        c.exchange(vkm_start(b"REPLACE PROCEDURE p (", 1, 0, 0, first=True))
        r = c.exchange(vkm_start(b"", 2, 1, 1))         # empty last piece
        assert r.flavors == [9, 12]
        assert failure_fields(r.parcels[0][1])[1] == 3110
        r = c.exchange(vkm_start(b"x", 3, 1, 2))        # out of sequence
        assert "piece 3 where piece 1" in failure_fields(r.parcels[0][1])[2]
    assert gateway.procedures == []
