"""Opening and closing sessions against the simulated gateway, through the
generic SQL layer as the binding layer does: the configuration exchange,
the Assign and single-sign-on exchange of tokens with the gateway's
scripted mechanism, the Connect message by client-attribute support level,
the run-startup and DATABASE commands, the logon deadline, and the close
with its Logoff."""

import struct

import pytest

from corvanta_gateway.config import AuthMech
from corvanta_gateway.logon import ScriptedMechanism

ASSIGN, CONNECT, SSO, LOGOFF = "Assign", "Connect", "SSO", "Logoff"
PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLDATA, PCLCLIENTATTRIBUTES = \
    36, 114, 88, 3, 189
PCLRUNSTARTUP = 2
OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x01])


def request_header(kind, body_length, session, nonce, request):
    """A request message header written out field by field."""
    return (bytes([3, 1, kind]) + struct.pack(">H", body_length >> 16) +
            bytes([7, 0, 0]) + struct.pack(">H", body_length & 0xFFFF) +
            bytes(10) + struct.pack(">I", session) +
            struct.pack(">Q", nonce) + struct.pack(">I", request) +
            bytes([0, 191]) + bytes(14))


def with_mechanism(gw, replies=(b"G1", b"G2", b"G3"), complete_after=3,
                   refuse=None, **config):
    gw.auth_mechs = [AuthMech(OID, default=True)]
    gw.mechanism = ScriptedMechanism(replies=list(replies),
                                     complete_after=complete_after,
                                     refuse=refuse)
    if config:
        gw.config.set(**config)
    return gw.mechanism


def closed(gw, index=0):
    gw.wait_for(lambda: len(gw.connections) > index and
                gw.connections[index].closed)
    return True


@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_logon_and_logoff(gateway, logon_harness, level):
    mech = with_mechanism(gateway, ClientAttributesParcelSupport=level)
    out = logon_harness(gateway, ["open", "release"], steps_to_complete=3,
                        user="alice", password='pa"ss', account="acct",
                        logon_sequence_number=0, connect_function=1)
    opened, released = out.steps
    assert (opened["code"], opened["loggedon"], opened["socket"]) == \
        (0, 1, 1), opened
    conn = gateway.connections[0]
    assert opened["session"] == conn.session_number != 0

    # Tokens: three client steps, the last one completing after trip 4;
    # the gateway's tokens reach the bridge in order, the last unused.
    assert [(trip, token) for _, trip, token in mech.tokens] == \
        [(0, b"T1"), (2, b"T2"), (4, b"T3")]
    assert out.gss_inputs == [None, b"G1", b"G2"]

    # The Assign and single-sign-on messages, byte for byte, unprotected.
    assign, = gateway.received(ASSIGN)
    assert assign.raw == request_header(1, 46, 0, 1, 0) + \
        b"\x00\x64\x00\x24" + bytes(32) + \
        b"\x00\x84\x00\x0A\x00\x00\x00\x02T1"
    sso = gateway.received(SSO)
    assert [m.raw for m in sso] == [
        request_header(12, 10, conn.session_number, 2, 0) +
        b"\x00\x84\x00\x0A\x00\x02\x00\x02T2",
        request_header(12, 10, conn.session_number, 3, 0) +
        b"\x00\x84\x00\x0A\x00\x04\x00\x02T3"]

    # The Connect message: protected on the legacy port, its parcels chosen
    # by the client-attribute support level.
    connect, = gateway.received(CONNECT)
    assert connect.raw[1] & 0x80
    expected = [PCLLOGON, PCLSESSOPT, PCLCONNECT]
    if level < 2:
        expected.append(PCLDATA)
    if level >= 1:
        expected.append(PCLCLIENTATTRIBUTES)
    assert connect.flavors == expected
    assert conn.credentials == b'"alice","pa""ss",\'acct\''
    assert conn.session_options == b"DNNDE\x00\x00\x00\x01\x00"
    assert (conn.partition, conn.connect_function) == ("SYK/SQL", 1)
    if level < 2:
        assert conn.logon_source.startswith("127.0.0.1 ")
        assert conn.logon_source.endswith(" cvt_logon_harness 01 LSS")
    else:
        assert conn.logon_source is None
    assert (conn.client_attributes is not None) == (level >= 1)

    # The close: exactly one Logoff with its exact bytes, then the socket;
    # the security context is released.
    assert released["code"] == 0, released
    logoff, = gateway.received(LOGOFF)
    assert logoff.raw == request_header(8, 4, conn.session_number, 5, 1) + \
        b"\x00\x25\x00\x04"
    assert closed(gateway)
    assert out.gss_term == 1


def test_logon_over_tls(gateway, logon_harness):
    with_mechanism(gateway, replies=[b"G1"], complete_after=1)
    out = logon_harness(gateway, ["open", "release"], tls=True,
                        user="alice", password="pw")
    assert out.steps[0]["code"] == 0, out.steps[0]
    connect, = gateway.received(CONNECT)
    assert not connect.raw[1] & 0x80  # TLS protects it; no wrap
    assert gateway.connections[0].credentials == b'"alice","pw"'
    assert len(gateway.received(LOGOFF)) == 1


def test_close_twice_sends_one_logoff(gateway, logon_harness):
    with_mechanism(gateway, replies=[b"G1"], complete_after=1)
    out = logon_harness(gateway, ["open", "close", "close", "release"],
                        user="alice", password="pw")
    assert [s["code"] for s in out.steps] == [0, 0, 0, 0], out.steps
    assert (out.steps[1]["loggedon"], out.steps[1]["socket"]) == (0, 0)
    assert len(gateway.received(LOGOFF)) == 1
    assert closed(gateway)
    assert out.gss_term == 1


def test_none_stops_after_the_configuration_exchange(gateway, logon_harness):
    gateway.auth_mechs = [AuthMech(OID, default=True)]
    out = logon_harness(gateway, ["open", "close", "release"],
                        logmech="NONE")
    opened, closing, _ = out.steps
    assert (opened["code"], opened["loggedon"], opened["socket"],
            opened["session"]) == (0, 0, 1, 0), opened
    assert (closing["code"], closing["socket"]) == (0, 0), closing
    assert [m.header.title() for m in gateway.received()] == \
        ["Config Request"]
    assert closed(gateway)
    assert out.gss_inputs == []
    # The context the configuration exchange made is released with the
    # session record.
    assert out.gss_term == 1


def test_none_with_the_librarys_own_bridge(gateway, logon_harness):
    # No bridge installed: the library's own security bridge serves. NONE
    # needs none of it; a QX2 logon to a gateway that offers no logon
    # mechanism is refused before any token travels.
    out = logon_harness(gateway, ["open", "release"], bridge=False,
                        logmech="NONE")
    assert out.steps[0]["code"] == 0
    out = logon_harness(gateway, ["open"], bridge=False, user="u",
                        password="p")
    assert out.steps[0]["code"] == 1201, out.steps[0]
    assert "gss_set_user_mech_info" in out.steps[0]["text"]
    assert closed(gateway, 1)
    assert gateway.received(ASSIGN) == []


def test_session_commands(gateway, logon_harness):
    with_mechanism(gateway, replies=[b"G1"], complete_after=1,
                   default_transaction_semantics="A")
    out = logon_harness(gateway, ["open", "release"], user="u", password="p",
                        runstartup="true", database='my"db')
    assert out.steps[0]["code"] == 0, out.steps[0]
    starts = gateway.received("Start")
    assert [PCLRUNSTARTUP in m.flavors for m in starts] == [True, False]
    assert [r.text for r in gateway.requests][1:] == \
        ['DATABASE "my""db" ; COMMIT']
    # ANSI mode: the DATABASE command commits itself, so no transaction is
    # open afterwards and no COMMIT follows.
    assert len(starts) == 2


@pytest.mark.parametrize("failing", ["runstartup", "DATABASE"])
def test_failing_session_command_ends_the_session(gateway, logon_harness,
                                                  failing):
    with_mechanism(gateway, replies=[b"G1"], complete_after=1)
    if failing == "DATABASE":
        gateway.script.on(kind="Start", sql='DATABASE "db"').reply_error(
            3802, "Database 'db' does not exist.")
    else:
        gateway.script.on(kind="Start",
                          when=lambda s, h, t: t is None).reply_error(
            3807, "Object 'startup' does not exist.")
    out = logon_harness(gateway, ["open"], user="u", password="p",
                        runstartup="true", database="db", tmode="KOVA")
    opened, = out.steps
    assert opened["code"] == (3802 if failing == "DATABASE" else 3807), \
        opened
    assert len(gateway.received("Start")) == \
        (2 if failing == "DATABASE" else 1)
    # Logged off and closed, not handed back half open.
    assert len(gateway.received(LOGOFF)) == 1
    assert closed(gateway)
    assert out.gss_term == 1


@pytest.mark.parametrize("kind", ["Config", "Assign", "Connect"])
def test_logon_timeout_bounds_a_stalled_gateway(gateway, logon_harness,
                                                kind):
    with_mechanism(gateway, replies=[b"G1"], complete_after=1)
    gateway.script.on(kind=kind).stall()
    # Three seconds: the exchanges before the stalled one finish within
    # them even under the sanitizers on a loaded machine, so the deadline
    # cuts the stalled read and nothing before it.
    out = logon_harness(gateway, ["open"], user="u", password="p",
                        logon_timeout=3)
    opened, = out.steps
    # The transport's error: the read that the deadline cut short.
    assert "Failure receiving message header" in opened["text"], opened
    assert "i/o timeout" in opened["text"], opened
    assert 2900 <= opened["ms"] < 30000, opened  # the gateway stalls for ever
    assert closed(gateway)
    assert gateway.received(LOGOFF) == []


def test_refused_logon_releases_everything(gateway, logon_harness):
    with_mechanism(gateway, replies=[b"G1"], complete_after=1,
                   refuse=(8017, "The UserId, Password or Account is "
                                 "invalid."))
    out = logon_harness(gateway, ["open"], user="u", password="wrong")
    opened, = out.steps
    assert opened["code"] == 8017, opened
    assert (opened["loggedon"], opened["socket"]) == (0, 0)
    assert closed(gateway)
    assert gateway.received(LOGOFF) == []
    assert out.gss_term == 1


def test_gateway_without_a_mechanism_refuses_the_assign(gateway,
                                                        logon_harness):
    gateway.auth_mechs = [AuthMech(OID, default=True)]
    out = logon_harness(gateway, ["open"], user="u", password="p")
    opened, = out.steps
    assert opened["code"] == 8017, opened
    assert [m.header.title() for m in gateway.received()] == \
        ["Config Request", "Assign Request"]
    assert closed(gateway)


@pytest.mark.parametrize("thread,host,outer", [
    ("connect attempt", "127.0.0.1", "Failed to connect to 127.0.0.1"),
    ("resolver", "localhost", "Hostname lookup failed for localhost")])
@pytest.mark.parametrize("point", ["start", "midway"])
@pytest.mark.parametrize("kind,cause", [("bad_alloc", "out of memory"),
                                        ("runtime_error",
                                         "a fault made by the harness")])
def test_a_library_thread_that_throws_fails_the_open(
        gateway, logon_harness, thread, host, outer, point, kind, cause):
    """A thread of the library that throws (memory ran out, or any other
    fault) fails the open with the driver's error; the host's process goes
    on to its next step, and a socket the thread had dialled is closed."""
    with_mechanism(gateway)
    out = logon_harness(gateway, ["open", "release"], user="u", password="p",
                        host=host, cop="false",
                        thread_fault="%s:%s:%s" % (thread, point, kind))
    opened, released = out.steps
    assert (opened["loggedon"], opened["socket"]) == (0, 0), opened
    assert "[Corvanta SQL Driver] " + outer in opened["text"], opened
    assert "Caused by %s: %s" % (
        "lookup localhost" if thread == "resolver" else thread,
        cause) in opened["text"], opened
    assert released["code"] == 0, released
    if thread == "connect attempt" and point == "midway":
        assert closed(gateway)
    assert gateway.received(ASSIGN) == []
