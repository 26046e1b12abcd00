"""The configuration exchange: the client's fixed Config message and the
gateway's reply, byte for byte."""

import struct

import pytest

from corvanta_gateway import AuthMech
from rawclient import RawClient, split

# The Config message as the client sends it: a 52-byte header (version 3,
# class Request, kind Config, body length 54, flags 7, character set 191)
# and the PCLCLIENTCONFIG parcel with its fixed 50-byte body.
CONFIG_MESSAGE = bytes.fromhex(
    "03 01 0A 0000 07 0000 0036"        # version, class, kind, len, flags
    "00000000000000000000"              # bytes 10-19
    "00000000"                          # session number
    "0000000000000000"                  # nonce
    "00000000"                          # request number
    "00 BF"                             # byte 36, character set UTF-8
    "0000000000000000000000000000"      # bytes 38-51
    "00A6 0036"                         # PCLCLIENTCONFIG, length 54
    "00000001"
    "0002 0004 0E0A0001"
    "0001 000C") + b"QTK 15.00.00" + bytes.fromhex(
    "0004 0000"
    "0008 0001 01"
    "000B 0001 01"
    "000E 0000"
    "000F 0000")


def test_config_message_is_106_bytes():
    assert len(CONFIG_MESSAGE) == 106


def _small_config(gw):
    c = gw.config
    c.first_session_number = 1000
    c.first_request_number = 1
    c.max_session_count = 120
    c.vprocs = [(0x3FFF, 1)]
    c.amp_numbers = [0, 1]
    c.default_charset_code = 127
    c.charsets = [(191, 0, "UTF8")]
    c.in_doubt_sessions_exist = "N"
    c.extension_area_follows = 1
    c.item_order = [1, 6, 9, 13]
    c.default_transaction_semantics = "K"
    c.ansi_datetime_support = 1
    c.default_date_form = "I"
    c.sso_supported = 1
    c.vellum_version = "17.20.03.05"
    c.database_version = "17.20.03.05"
    f = gw.features
    f.sso_support = 1
    f.qxgss_version = bytes([17, 20, 0, 5])
    f.utf16_credentials = True
    f.gateway_node_id = 7
    f.recoverable_protocol = f.control_data = f.redrive = False
    f.security_policy = None
    f.nego_mech = 1
    f.identity_provider = None
    f.tls_offers = (1, 0)
    f.oidc_scope = None
    gw.auth_mechs = [AuthMech(bytes.fromhex("2B06010401"), default=True)]


EXPECTED_CONFIGRESP = bytes.fromhex(
    "002B 0092"                          # PCLCONFIGRESP, 146 bytes
    "000003E8 00000001 0078 0001"        # sessions, requests, max, 1 vproc
    "3FFF 01 00"                         # vproc 16383, state 1
    "0002 0000 0001"                     # 2 AMPs: 0 and 1
    "7F 00"                              # default charset 127, unread byte
    "0001 BF 00") + b"UTF8" + b" " * 26 + bytes.fromhex(
    "4E 01"                              # in-doubt N, extension follows
    "0001 0001 4B"                       # item 1: semantics K
    "0006 0002 01 49"                    # item 6: ANSI date 1, form I
    "0009 0001 01"                       # item 9: SSO supported
    "000D 003E") + b"17.20.03.05" + b" " * 19 + b"17.20.03.05" + b" " * 21

EXPECTED_GTWCONFIG = bytes.fromhex(
    "00A5 002A"
    "00000001"
    "0001 0005 01"                       # SSO support 1
    "0002 0008 11140005"                 # security library 17.20.00.05
    "0003 0004"                          # UTF-16 credentials
    "0004 0006 0007"                     # gateway node 7
    "000C 0005 01"                       # negotiation level 1
    "0010 0006 01 00")                   # TLS: legacy offered, HTTPS not

EXPECTED_AUTHMECH = bytes.fromhex(
    "00A7 001D"
    "00000001 00000005 2B06010401"
    "0010 000C 00000000 00000001")       # default mechanism


def test_config_reply_bytes(gateway):
    _small_config(gateway)
    with RawClient(gateway.address()) as c:
        c.send(CONFIG_MESSAGE)
        r = c.recv()
    assert r.head == bytes.fromhex(
        "03 02 0A 0000 00 0000") + struct.pack(">H", len(r.body)) + \
        bytes(10 + 4 + 8 + 4) + bytes([0, 191]) + bytes(14)
    assert r.body == EXPECTED_CONFIGRESP + EXPECTED_GTWCONFIG + \
        EXPECTED_AUTHMECH
    # the gateway saw exactly the client's bytes
    rec = gateway.received("Config")[0]
    assert rec.raw == CONFIG_MESSAGE
    assert gateway.connections[0].client_config == CONFIG_MESSAGE[56:]


def test_config_items_are_settable(gateway):
    gateway.config.set(MaxResponseSizeInBytes=4096, SIPResponseSupport=0,
                       ClientAttributesParcelSupport=1,
                       default_transaction_semantics="A")
    gateway.config.limit_count = 4       # up to MaxResponseSizeInBytes
    gateway.config.feature_counts[11] = 3   # required levels only
    gateway.features.enabled = False
    with RawClient(gateway.address()) as c:
        r = c.exchange(CONFIG_MESSAGE)
    flavors = r.flavors
    assert flavors == [43, 165]
    body = r.parcels[0][1]
    items = _items(body)
    assert items[1] == b"A"
    item7 = items[7]
    # required: row-size char, unread byte, u16, u32; then 4 limits
    assert len(item7) == 8 + 4 + 8 + 4 + 4
    assert struct.unpack(">I", item7[24:28])[0] == 4096
    assert items[11] == bytes([1, 1, 1])
    assert r.parcels[1][1] == bytes(4)      # feature flag 0, no features


def _items(body):
    """Item contents of a PCLCONFIGRESP body, read by hand."""
    pos = 12
    nv, = struct.unpack_from(">H", body, 10)
    pos += 4 * nv
    na, = struct.unpack_from(">H", body, pos)
    pos += 2 + 2 * na + 2
    nc, = struct.unpack_from(">H", body, pos)
    pos += 2 + 32 * nc + 2
    out = {}
    while pos + 4 <= len(body):
        t, n = struct.unpack_from(">HH", body, pos)
        out[t] = body[pos + 4:pos + 4 + n]
        pos += 4 + n
    assert pos == len(body)
    return out


def test_default_reply_has_every_item(gateway):
    with RawClient(gateway.address()) as c:
        r = c.exchange(CONFIG_MESSAGE)
    items = _items(r.parcels[0][1])
    assert sorted(items) == [1, 6, 7, 9, 10, 11, 12, 13, 14]
    assert len(items[7]) == 8 + 31 * 4 + 8       # all 32 limits
    assert len(items[10]) == 25 and len(items[11]) == 32
    assert len(items[12]) == 6 and len(items[14]) == 4
    assert items[13][:11] == b"17.20.03.05"


def test_raw_overrides_and_extra_parcels(gateway):
    gateway.config.raw_body = b"\x01\x02"
    gateway.features.send = False
    gateway.auth_mechs = [bytes.fromhex("00A7 000C 00000000 00000000")]
    with RawClient(gateway.address()) as c:
        r = c.exchange(CONFIG_MESSAGE)
    assert r.body == bytes.fromhex("002B 0006 0102"
                                   "00A7 000C 00000000 00000000")


def test_reply_parcels_split_cleanly(gateway):
    gateway.auth_mechs = [AuthMech(b"\x2b\x06\x01", default_nego=True),
                          AuthMech(b"\x2b\x06\x02")]
    with RawClient(gateway.address()) as c:
        r = c.exchange(CONFIG_MESSAGE)
    assert r.flavors == [43, 165, 167, 167]
    assert split(r.body)[2][1] == bytes.fromhex(
        "00000001 00000003 2B0601 0070 000C 00000000 00000001")
    assert r.parcels[3][1] == bytes.fromhex("00000000 00000003 2B0602")


def _features(body):
    """Feature type -> content of a PCLGTWCONFIG body."""
    assert struct.unpack_from(">I", body)[0] == 1
    pos, out = 4, {}
    while pos < len(body):
        t, n = struct.unpack_from(">HH", body, pos)
        out[t] = body[pos + 4:pos + n]
        pos += n
    assert pos == len(body)
    return out


@pytest.mark.parametrize("tls, offers", [
    (True, bytes([1, 1])),      # the legacy port and the HTTPS port
    (False, bytes([1, 0])),     # the legacy port alone
])
def test_the_https_port_is_offered_only_with_a_tls_port(make_gateway, tls,
                                                         offers):
    gw = make_gateway(tls=tls)
    assert (gw.tls_port is not None) == tls
    with RawClient(gw.address()) as c:
        r = c.exchange(CONFIG_MESSAGE)
    assert r.flavors[:2] == [43, 165]
    assert _features(r.parcels[1][1])[16] == offers
