"""A host drives the library's exported functions the way host packages
do (tests/e2e/host: ctypes, with its own tagged-stream reader and writer)
against the simulated gateway: sessions, tables, bound values of every host
kind, metadata, fetching by row and in R batches, result sets, cancel,
ping and close, in the general, R and JavaScript-host families."""

import os
import re
import socket
import sys
import threading

import pytest

from corvanta_host import GoHost, HostError, JsHost, RHost
from host_fixture import E2E_PASSWORD, E2E_USER, logon_params
from tagged_stream import (Date, Int64, Number, Time, Timestamp, TimestampTZ,
                           TimeTZ)

PCLCANCEL = 7

KINDS_TABLE = ("CREATE TABLE {t} (k INTEGER, big BIGINT, f FLOAT, "
               "v VARCHAR(20), y VARBYTE(10), n NUMBER, d DECIMAL(10,2), "
               "dt DATE, t TIME(6), tz TIME(6) WITH TIME ZONE, "
               "ts TIMESTAMP(6), tstz TIMESTAMP(6) WITH TIME ZONE)")
KINDS_INSERT = "INSERT INTO {t} VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"
# One value of every host kind: I, L, D, S, B, M (twice), U, V, W, X, Y;
# a row of nulls (N); the texts in the forms the rows give back.
ROW1 = [1, Int64(9007199254740993), 1.5, "h\u00e9llo \u20ac", b"\x00\xff\x10",
        Number("12345.678"), Number("1234.50"), Date("2024-03-05"),
        Time("14:07:09.123456"), TimeTZ("14:07:09.123456+01:00"),
        Timestamp("2024-03-05 14:07:09.123456"),
        TimestampTZ("2024-03-05 14:07:09.123456-05:30")]
ROW2 = [2] + [None] * 11
ROW3 = [3, Int64(-2**63), -0.25, "", b"", Number("-1"), Number("-7.05"),
        Date("1999-12-31"), Time("00:00:00.000000"),
        TimeTZ("23:59:59.999999-12:00"), Timestamp("1900-01-01 00:00:00.000000"),
        TimestampTZ("2099-12-31 23:59:59.000001+14:00")]
KINDS_COLUMNS = [("k", "INTEGER", "i"), ("big", "BIGINT", "l"),
                 ("f", "FLOAT", "d"), ("v", "VARCHAR", "s"),
                 ("y", "VARBYTE", "b"), ("n", "NUMBER", "m"),
                 ("d", "DECIMAL", "m"), ("dt", "DATE", "u"),
                 ("t", "TIME", "v"), ("tz", "TIME WITH TIME ZONE", "w"),
                 ("ts", "TIMESTAMP", "x"),
                 ("tstz", "TIMESTAMP WITH TIME ZONE", "y")]

FAMILIES = {"go": GoHost, "r": RHost, "js": JsHost}


@pytest.fixture(params=sorted(FAMILIES))
def host(request, corvanta_library):
    return FAMILIES[request.param](corvanta_library)


def fetch_all(host, rows):
    """Every row of the current result: one at a time, or for the R
    family in batches of two."""
    if isinstance(host, RHost):
        out = []
        while True:
            count, batch = host.fetch_rows(rows, 2)
            if batch is None:
                return out
            assert count == len(batch) <= 2
            out += batch
    return host.fetch_all(rows)


def run(host, conn, sql, rows=None):
    """Runs a request to its end; its activity count."""
    handle = host.create_rows(conn, sql, rows)
    activity, _ = host.metadata(handle)
    host.close_rows(handle)
    return activity


def cancels(gw):
    return [m for m in gw.received("Continue")
            if m.parcels and m.parcels[0].flavor == PCLCANCEL]


def test_a_session_with_every_kind_of_bound_value(gateway, host,
                                                  session_params):
    conn = host.create_connection(session_params(gateway))
    table = "kinds_%s" % type(host).__name__.lower()
    run(host, conn, KINDS_TABLE.format(t=table))
    # Two rows bound at once go as a batch, one row as its values.
    assert run(host, conn, KINDS_INSERT.format(t=table), [ROW1, ROW2]) == 2
    assert run(host, conn, KINDS_INSERT.format(t=table), [ROW3]) == 1
    inserts = [q for q in gateway.requests if q.text.startswith("INSERT")]
    assert [len(q.rows) for q in inserts] == [2, 1]
    assert inserts[1].values[0][0] == 3

    rows = host.create_rows(conn, "SELECT * FROM %s ORDER BY k" % table)
    activity, columns = host.metadata(rows)
    assert activity == 3
    assert [(c.name, c.type_name, c.type_code) for c in columns] == \
        KINDS_COLUMNS
    by_name = {c.name: c for c in columns}
    assert (by_name["d"].precision, by_name["d"].scale) == (10, 2)
    assert (by_name["k"].length, by_name["k"].precision) == (4, None)
    assert all(c.nullable for c in columns)
    assert fetch_all(host, rows) == [ROW1, ROW2, ROW3]
    host.close_rows(rows)
    assert gateway.query("SELECT COUNT(*) FROM %s" % table) == [(3,)]
    host.close_connection(conn)


def test_one_row_at_a_time_and_r_batches(gateway, corvanta_library,
                                         session_params):
    go, r = GoHost(corvanta_library), RHost(corvanta_library)
    conn = go.create_connection(session_params(gateway))
    run(go, conn, "CREATE TABLE five (a INTEGER, b VARCHAR(5))")
    run(go, conn, "INSERT INTO five VALUES (?, ?)",
        [[i, "r%d" % i] for i in range(1, 6)])
    sql = "SELECT a, b FROM five ORDER BY a"

    rows = go.create_rows(conn, sql)
    for i in range(1, 6):
        assert go.fetch_row(rows) == [i, "r%d" % i]
    assert go.fetch_row(rows) is None
    assert go.fetch_row(rows) is None  # and stays at the end
    go.close_rows(rows)

    rows = r.create_rows(conn, sql)
    assert r.fetch_rows(rows, 2) == (2, [[1, "r1"], [2, "r2"]])
    assert r.fetch_rows(rows, 2) == (2, [[3, "r3"], [4, "r4"]])
    assert r.fetch_rows(rows, 2) == (1, [[5, "r5"]])
    # The request's last result ended: no batch, and nothing written.
    assert r.fetch_rows_raw(rows, 2) == (None, None, None, None)
    r.close_rows(rows)

    rows = r.create_rows(conn, sql)
    count, batch = r.fetch_rows(rows, -1)
    assert count == 5 and [row[0] for row in batch] == [1, 2, 3, 4, 5]
    # A desired count of 0 answers nothing at all.
    assert r.fetch_rows_raw(rows, 0) == (None, None, None, None)
    r.close_rows(rows)
    go.close_connection(conn)


def test_next_result_set(gateway, host, session_params):
    conn = host.create_connection(session_params(gateway))
    rows = host.create_rows(conn, "SELECT 1 AS a; SELECT 'x' AS b, 2 AS c")
    assert [c.name for c in host.metadata(rows)[1]] == ["a"]
    assert fetch_all(host, rows) == [[1]]
    assert host.next_result(rows) is True
    assert [c.name for c in host.metadata(rows)[1]] == ["b", "c"]
    assert fetch_all(host, rows) == [["x", 2]]
    assert host.next_result(rows) is False
    host.close_rows(rows)
    host.close_connection(conn)


@pytest.mark.parametrize("family", [GoHost, JsHost])
def test_cancel_from_a_second_thread(gateway, corvanta_library,
                                     session_params, family):
    go = family(corvanta_library)
    conn = go.create_connection(session_params(gateway))
    gateway.script.on(kind="Start", sql=re.compile("slow"), times=1).stall()
    outcome = {}

    def request():
        try:
            outcome["rows"] = go.create_rows(conn, "SELECT 'slow' AS s")
        except HostError as e:
            outcome["error"] = e.text

    t = threading.Thread(target=request)
    t.start()
    gateway.wait_for(lambda: any("slow" in (q.text or "")
                                 for q in gateway.requests))
    go.cancel(conn)
    t.join(60)
    assert not t.is_alive()
    assert "[Error 530]" in outcome.get("error", ""), outcome
    assert gateway.received("Abort")
    # The session goes on under a fresh context.
    assert go.ping(conn) == 1
    rows = go.create_rows(conn, "SELECT 'after' AS s")
    assert go.fetch_all(rows) == [["after"]]
    go.close_rows(rows)
    go.close_connection(conn)


def test_a_fetch_after_a_cancel_reports_the_interruption(gateway, host,
                                                         session_params):
    conn = host.create_connection(session_params(gateway))
    rows = host.create_rows(conn, "SELECT 1 AS a UNION ALL SELECT 2 "
                                  "UNION ALL SELECT 3")
    if isinstance(host, RHost):
        assert host.fetch_rows(rows, 1) == (1, [[1]])
    else:
        assert host.fetch_row(rows) == [1]
    host_cancel = GoHost(host.lib).cancel if isinstance(host, RHost) \
        else host.cancel  # the R family has no cancel of its own
    host_cancel(conn)
    with pytest.raises(HostError) as e:
        fetch_all(host, rows)
    assert ("The request of rows handle %d was cancelled before its result "
            "was read to the end: context canceled" % rows) in e.value.text
    host.close_rows(rows)
    host.close_connection(conn)


def test_ping(gateway, host, session_params):
    conn = host.create_connection(session_params(gateway))
    assert host.ping(conn) == 1
    host.close_connection(conn)
    assert host.ping(conn) == 0
    assert host.ping(987654321) == 0


def test_the_program_text_names_the_binding_layers_files_on_the_stack(
        gateway, go_host, corvanta_library, session_params):
    """The client attributes' program text: the executable, then the call
    stack outermost first, each module once (a path cut to its last two
    components) and the binding layer's frames by their source files: the
    exported function's file, then the connection's, then the library."""
    conn = go_host.create_connection(session_params(gateway))
    try:
        text = gateway.connections[-1].client_attributes[10]
    finally:
        go_host.close_connection(conn)
    exe = os.path.realpath(sys.executable)
    assert text.startswith(exe + " "), text
    names = text[len(exe) + 1:].split(" ")
    lib = os.path.realpath(corvanta_library.path).split("/")
    assert names[-3:] == ["exports.cpp", "go_connection.cpp",
                          "/".join(lib[-2:])], text
    assert len(set(names)) == len(names), text
    assert not any(n.startswith(("libc.", "libffi.", "libstdc++.")) or
                   "/libc." in n or "/libffi." in n for n in names), text


def test_closing_a_connection_closes_its_rows_without_cancels(
        gateway, go_host, session_params):
    gateway.settings.response_limit_cap = 1024
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE big (a INTEGER, b VARCHAR(20))")
    run(go_host, conn, "INSERT INTO big VALUES (?, ?)",
        [[i, "row %d" % i] for i in range(300)])
    a = go_host.create_rows(conn, "SELECT a, b FROM big ORDER BY a")
    b = go_host.create_rows(conn, "SELECT b FROM big ORDER BY a")
    assert go_host.fetch_row(a) == [0, "row 0"]
    go_host.close_connection(conn)
    assert gateway.wait_for(lambda: gateway.connections[0].closed)
    assert cancels(gateway) == []
    for handle in (a, b):
        with pytest.raises(HostError) as e:
            go_host.fetch_row(handle)
        assert e.value.text == "%d is a rows handle whose connection was " \
            "closed (connection handle %d)" % (handle, conn)

    # Closing rows whose response the database still holds cancels it. (The
    # first request of a session without logon carries request number 0,
    # which the rows take for a request never answered: a ping goes first.)
    conn = go_host.create_connection(session_params(gateway))
    assert go_host.ping(conn) == 1
    a = go_host.create_rows(conn, "SELECT a, b FROM big ORDER BY a")
    go_host.fetch_row(a)
    go_host.close_rows(a)
    assert gateway.wait_for(lambda: len(cancels(gateway)) == 1)
    go_host.close_connection(conn)


def test_bad_handles_give_their_texts(host):
    bad = 987654321
    for op in (host.close_connection, getattr(host, "cancel", None)):
        if op is None:
            continue
        with pytest.raises(HostError) as e:
            op(bad)
        assert e.value.text == "%d is not a valid connection pool handle" % bad
    text, handle = host.create_rows_raw(bad, "SELECT 1", b"Z")
    assert text == "%d is not a valid connection pool handle" % bad
    assert handle is None
    fetch = host.fetch_row if not isinstance(host, RHost) else \
        (lambda h: host.fetch_rows(h, 1))
    for op in (host.metadata, fetch, host.next_result, host.close_rows):
        with pytest.raises(HostError) as e:
            op(bad)
        assert e.value.text == "%d is not a valid rows handle" % bad


def test_bad_streams_are_refused_before_a_request(gateway, host,
                                                  session_params):
    le = isinstance(host, RHost)
    conn = host.create_connection(session_params(gateway))
    before = len(gateway.requests)
    count = (lambda n: n.to_bytes(8, "little" if le else "big"))
    cases = [
        # an unknown tag as the first value of the second row
        (b"D" + bytes(8) + b"NNZqZ", None,
         "Bind row 2 column 1 unrecognized bind type 113 at byte offset 12"),
        (b"I\x00\x00", None, None),                   # cut short
        (b"I\x00\x00\x00\x01Z", None, None),          # no final Z
        (b"S" + count(100) + b"abcZZ", None, None),   # count past the end
        (b"S" + b"\xff" * 8 + b"ZZ", None, None),     # negative count
        # Counts no host means, refused before a byte is read; cut to 32
        # bits the third would be 1 and read the stream "Z".
        (b"ZZ", 2**31, "Bind value stream byte count 2147483648 exceeds "
                       "the greatest byte count 2147483647"),
        (b"ZZ", 2**64 - 1, "Bind value stream byte count -1 is negative"),
        (b"Z", 2**32 + 1, "Bind value stream byte count 4294967297 exceeds "
                          "the greatest byte count 2147483647"),
    ]
    for stream, n, expected in cases:
        text, handle = host.create_rows_raw(conn, "SELECT ?", stream, n)
        assert text, stream
        if expected:
            assert text == expected
        assert handle is None
    assert len(gateway.requests) == before
    host.close_connection(conn)


def test_the_hosts_text_cannot_name_a_rows_handle(gateway, go_host,
                                                  session_params):
    conn = go_host.create_connection(session_params(gateway))
    victim = go_host.create_rows(conn, "SELECT 1 AS a")
    with pytest.raises(HostError) as e:
        go_host.create_rows(conn, "{fn corvanta_rows_handle(%d)}SELECT 2"
                            % victim)
    assert "Escape function CORVANTA_ROWS_HANDLE may name only one rows " \
        "handle" in e.value.text
    assert go_host.fetch_row(victim) == [1]
    go_host.close_rows(victim)
    go_host.close_connection(conn)


def test_a_failed_request_and_logon(gateway, host, session_params):
    conn = host.create_connection(session_params(gateway))
    text, handle = host.create_rows_raw(conn, "SELECT * FROM nowhere", b"Z")
    assert "[Corvanta Database] [Error 3807]" in text
    assert "[Version 17.20.29-host]" in text
    assert handle is not None  # issued, never live
    with pytest.raises(HostError) as e:
        host.metadata(handle)
    assert e.value.text == "%d is not a valid rows handle" % handle
    host.close_connection(conn)
    with pytest.raises(HostError) as e:
        host.create_connection(session_params(gateway, colour="red"))
    assert "colour" in e.value.text


def test_a_gateway_without_a_tls_port_in_the_default_mode(
        make_qx2_gateway, go_host):
    # The default sslmode (PREFER) tries the HTTPS port first, then the
    # legacy port, which it keeps only if the gateway offers no HTTPS port.
    gw = make_qx2_gateway({E2E_USER: E2E_PASSWORD}, tls=False)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        nobody = s.getsockname()[1]     # a port nothing listens on
    params = {"host": "127.0.0.1", "dbs_port": str(gw.port),
              "https_port": str(nobody)}
    params.update(logon_params())
    conn = go_host.create_connection(params)
    rows = go_host.create_rows(conn, "SELECT 40 + 2")
    assert go_host.fetch_all(rows) == [[42]]
    go_host.close_rows(rows)
    go_host.close_connection(conn)
