"""The gateway as a server: start-up time, several sessions at once, more
than one loopback address, per-address behaviour and the command line."""

import os
import signal
import subprocess
import sys
import threading

import pytest

from corvanta_gateway import Gateway, real_peers
from rawclient import WAIT, RawClient
from test_gateway_config import CONFIG_MESSAGE
from test_gateway_sql import Session
from test_gateway_tls import tls_client, upgrade_request

HERE = os.path.dirname(os.path.abspath(__file__))


def test_starts_and_stops_closing_its_connections(gateway_certificate):
    gw = Gateway(certificate=gateway_certificate).start()
    with RawClient(gw.address()) as c:
        assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43
        gw.stop()
        assert c.is_closed()
    with pytest.raises(OSError):
        RawClient(gw.address(), timeout=1)


def test_sessions_run_at_once(gateway):
    errors = []

    def worker(i):
        try:
            s = Session(gateway.address())
            s.ok("CREATE TABLE w%d (a INTEGER)" % i)
            for v in range(20):
                s.ok("INSERT INTO w%d VALUES (%d)" % (i, v))
            r = s.ok("SELECT SUM(a) FROM w%d" % i)
            assert r.parcels[2][1][1:] == (190).to_bytes(4, "big")
            s.close()
        except Exception as e:       # pragma: no cover - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert errors == []
    assert len(gateway.connections) == 6


def test_sessions_share_one_database(gateway):
    a = Session(gateway.address())
    b = Session(gateway.address(tls=False))
    a.ok("CREATE TABLE shared (a INTEGER)")
    a.ok("INSERT INTO shared VALUES (1)")
    r = b.ok("SELECT a FROM shared")
    assert r.parcels[2][1] == bytes.fromhex("00 00000001")
    a.close()
    b.close()


def test_several_loopback_addresses(make_gateway):
    gw = make_gateway(hosts=["127.0.0.1", "127.0.0.2", "127.0.0.3"])
    for host in gw.hosts:
        with RawClient((host, gw.port)) as c:
            assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43
        with RawClient((host, gw.tls_port), tls=True,
                       ca=gw.certificate.ca_cert) as c:
            c.upgrade(upgrade_request("%s:%d" % (host, gw.tls_port)))
            assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43
    assert sorted({c.local[0] for c in gw.connections}) == gw.hosts


def test_ipv6_loopback(make_gateway):
    import socket
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        probe.bind(("::1", 0))
        probe.close()
    except OSError:
        real_peers.unavailable("no IPv6 loopback on this machine")
    gw = make_gateway(hosts=["127.0.0.1", "::1"])
    with RawClient(("::1", gw.port)) as c:
        assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43
    with RawClient(("::1", gw.tls_port), tls=True,
                   ca=gw.certificate.ca_cert) as c:
        c.upgrade(upgrade_request("[::1]:%d" % gw.tls_port))
        assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43


def test_per_address_behaviour(make_gateway):
    gw = make_gateway(hosts=["127.0.0.1", "127.0.0.2", "127.0.0.3"])
    gw.host_options["127.0.0.2"].stall = True
    gw.host_options["127.0.0.3"].close_on_accept = True
    with RawClient(("127.0.0.2", gw.port)) as c:
        c.send(CONFIG_MESSAGE)
        data, closed = c.recv_all(0.5)
        assert data == b"" and not closed
    with RawClient(("127.0.0.3", gw.port)) as c:
        assert c.is_closed()
    with RawClient(("127.0.0.1", gw.port)) as c:
        assert c.exchange(CONFIG_MESSAGE).flavors[0] == 43


def test_fixed_ports(make_gateway):
    probe = make_gateway(tls=False)
    port = probe.port
    probe.stop()
    gw = make_gateway(port=port, tls=False)
    assert gw.port == port and gw.tls_port is None


def test_command_line(tmp_path):
    import await_line
    db = str(tmp_path / "cli.db")
    cmd = [sys.executable, os.path.join(HERE, "corvanta_gateway"),
           "--port", "0", "--no-tls", "--db", db, "--lenient"]
    for round_ in range(2):
        p, m = await_line.start(cmd, r"^corvanta_gateway listening on "
                                r"127\.0\.0\.1 legacy port (\d+)$",
                                str(tmp_path / "gateway.out"))
        try:
            port = int(m.group(1))
            s = Session(("127.0.0.1", port))
            if round_ == 0:
                s.ok("CREATE TABLE kept (a VARCHAR(5))")
                s.ok("INSERT INTO kept VALUES ('yes')")
            else:
                r = s.ok("SELECT a FROM kept")
                assert r.parcels[2][1] == bytes.fromhex("00 0003") + b"yes"
            s.close()
        finally:
            p.send_signal(signal.SIGTERM)
            assert p.wait(10) == 0


def test_command_line_refuses_other_addresses():
    r = subprocess.run([sys.executable, "-m", "corvanta_gateway", "--host",
                        "10.1.2.3", "--no-tls"], cwd=HERE, timeout=30,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    assert r.returncode == 2 and "loopback addresses only" in r.stderr


def test_record_lists_messages_both_ways(gateway):
    with tls_client(gateway) as c:
        c.upgrade(upgrade_request("x"))
        c.exchange(CONFIG_MESSAGE)
    got = gateway.wait_for(lambda: gateway.sent("Config"))
    assert got[0].flavors[:2] == [43, 165]
    assert gateway.received("Config")[0].raw == CONFIG_MESSAGE
    assert [m.direction for m in gateway.messages] == ["in", "out"]


def test_lock_held_by_another_session(gateway):
    from test_gateway_sql import failure_fields
    gateway.settings.lock_timeout = 0.2
    a = Session(gateway.address())
    b = Session(gateway.address())
    a.ok("CREATE TABLE lk (x INTEGER)")
    a.ok("BT")
    a.ok("INSERT INTO lk VALUES (1)")
    r = b.run("INSERT INTO lk VALUES (2)")
    assert failure_fields(r.parcels[0][1])[1] == 2631
    a.ok("ET")
    b.ok("INSERT INTO lk VALUES (2)")
    assert gateway.query("SELECT x FROM lk ORDER BY x") == [(1,), (2,)]
    a.close()
    b.close()
