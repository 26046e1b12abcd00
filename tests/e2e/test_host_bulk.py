"""Bulkfill and Bulkdrain driven by a host (ctypes, the way host packages
load the library), logged on with QX2 against the gateway in its strict
mode: every load and export session is a session of its own that must log
on before the gateway takes a request from it. A batch INSERT loads over
several load sessions and reads back as bound, NULLs included; a refused
row is told with its row number; an export over several export sessions
gives the plain SELECT's rows in order; and the CSV file variants of both
jobs."""

import csv
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from bulk_tables import fill_mixed
from corvanta_host import HostError
import tagged_stream
from tagged_stream import Int64

FILL = "{fn corvanta_require_bulkfill}"
DRAIN = "{fn corvanta_require_bulkdrain}"
NATIVE = "{fn corvanta_nativesql}"


def run(host, conn, sql, rows=None):
    """Runs a request to its end; its activity count."""
    handle = host.create_rows(conn, sql, rows)
    activity, _ = host.metadata(handle)
    host.close_rows(handle)
    return activity


def select(host, conn, sql):
    handle = host.create_rows(conn, sql)
    out = host.fetch_all(handle)
    host.close_rows(handle)
    return out


def sessions_of(gw, partition):
    return [c for c in gw.connections
            if (c.partition or "").strip().lower() == partition]


def export_sessions_closed(gw):
    """Whether every export session has ended; the gateway sees the last
    close a moment after the host returns."""
    return gw.wait_for(lambda: all(c.closed for c in sessions_of(gw, "export")),
                       timeout=60)


def all_logged_on_with_qx2(gw, sessions):
    """Each session went through the mechanism's exchange (the strict
    gateway takes no request otherwise) and has ended cleanly."""
    assert sessions
    assert all(c.mech_complete for c in sessions), sessions
    # The gateway sees the last close a moment after the host returns.
    deadline = time.time() + 60
    while time.time() < deadline and not all(c.closed for c in sessions):
        time.sleep(0.02)
    assert [c for c in sessions if not c.closed] == []
    assert not gw.errors, gw.errors


def mixed_rows(n):
    """n rows of four types, a NULL in every column now and then (and a
    row of NULLs but its key)."""
    rows = []
    for k in range(1, n + 1):
        rows.append([
            k,
            None if k % 7 == 0 else "r%d \u00e9%s" % (k, "x" * (k % 13)),
            None if k % 5 == 0 else k / 8.0 - 100,
            None if k % 11 == 0 else Int64(k * 40000000000 * (-1) ** k)])
    rows[2] = [3, None, None, None]
    return rows


# 70,000 rows: the load reads the host's bytes in two pieces at once before
# the sessions send them.
@pytest.mark.parametrize("count,sessions", [(500, 2), (70000, 3)])
def test_a_batch_loads_over_the_sessions_and_reads_back_as_bound(
        gateway, go_host, session_params, count, sessions):
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(40), f FLOAT, "
        "b BIGINT)")
    rows = mixed_rows(count)
    assert run(go_host, conn, FILL + "{fn corvanta_sessions(%d)}"
               "INSERT INTO t VALUES (?, ?, ?, ?)" % sessions, rows) == count
    assert select(go_host, conn, "SELECT k, v, f, b FROM t ORDER BY k") == \
        rows
    go_host.close_connection(conn)
    loads = sessions_of(gateway, "bulkfill")
    assert len(loads) == sessions
    # Every load session carried rows.
    ids = {c.conn_id for c in loads}
    assert {m.conn_id for m in gateway.received("Start")} >= ids
    all_logged_on_with_qx2(gateway, gateway.connections)
    assert gateway.bulk.finished[-1].loaded == count


def test_a_refused_row_is_told_with_its_row_number(gateway, go_host,
                                                   session_params):
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE u (k INTEGER NOT NULL, v VARCHAR(5))")
    run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
    ins = "INSERT INTO u VALUES (?, ?)"
    # Row 4 has no key.
    rows = [[1, "a"], [2, None], [3, "c"], [None, "d"], [5, "e"]]
    assert run(go_host, conn, FILL + "{fn corvanta_sessions(2)}" + ins,
               rows) == 4
    (errors,), = select(go_host, conn, NATIVE + "{fn corvanta_get_errors}"
                        + ins)
    assert "Bulkfill failed to insert 1 of 5 batched rows. Batched row 4 " \
        "failed to insert because of Corvanta Database error 3604 in " \
        '"cvtdb"."u"."k"' in errors, errors
    run(go_host, conn, "{fn corvanta_commit}")
    assert select(go_host, conn, "SELECT k, v FROM u ORDER BY k") == \
        [[1, "a"], [2, None], [3, "c"], [5, "e"]]
    go_host.close_connection(conn)
    assert len(sessions_of(gateway, "bulkfill")) == 2
    all_logged_on_with_qx2(gateway, gateway.connections)


def test_a_refused_begin_loading_is_told_whatever_the_hosts_version_says(
        gateway, go_host, session_params):
    # Every error text begins with the host's version, and this one names
    # the code of the database's answer to an Abort. The database refuses
    # BEGIN LOADING: the host gets that refusal, and no load began, so none
    # is ended.
    gateway.script.on(kind="Start", sql=re.compile("^BEGIN LOADING"),
                      times=1).reply_error(3598, "Concurrent change conflict")
    conn = go_host.create_connection(session_params(gateway),
                                     version="17 [Error 3110]")
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    run(go_host, conn, "INSERT INTO t VALUES (7, 'kept')")
    run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
    with pytest.raises(HostError) as e:
        run(go_host, conn, FILL + "INSERT INTO t VALUES (?, ?)",
            [[1, "a"], [2, "b"]])
    text = e.value.text
    assert "17 [Error 3110]" in text, text
    assert "[Corvanta Database] [Error 3598] Concurrent change conflict" \
        in text, text
    assert "[Error 3807]" not in text, text
    texts = [r.text for r in gateway.requests if r.text]
    assert not [t for t in texts if "END LOADING" in t or "DELETE" in t], \
        texts
    assert not gateway.bulk.loads
    assert select(go_host, conn, "SELECT k, v FROM t") == [[7, "kept"]]
    go_host.close_connection(conn)


def test_a_host_batch_whose_types_the_load_cannot_take_runs_as_a_batch_insert(
        gateway, go_host, session_params):
    # The host's batch reaches the load in its bytes; integers bound to a
    # text column make the load fall back to an ordinary batch INSERT,
    # which must still get every row.
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE w (k INTEGER, v VARCHAR(20))")
    rows = [[1, 10], [2, None], [3, 30]]
    assert run(go_host, conn, "{fn corvanta_try_bulkfill}"
               "{fn corvanta_sessions(2)}INSERT INTO w VALUES (?, ?)",
               rows) == 3
    assert select(go_host, conn, "SELECT k, v FROM w ORDER BY k") == \
        [[1, "10"], [2, None], [3, "30"]]
    go_host.close_connection(conn)


def test_a_host_batch_loads_over_three_sessions_dealing_on(
        gateway, go_host, session_params):
    # Two executions of one load from the host's bytes: the second deals on
    # from the session after the one the first ended on, and every row
    # arrives once.
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(40), f FLOAT, "
        "b BIGINT)")
    run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
    ins = FILL + "{fn corvanta_sessions(3)}INSERT INTO t VALUES (?, ?, ?, ?)"
    rows = mixed_rows(301)
    assert run(go_host, conn, ins, rows[:100]) == 100
    assert run(go_host, conn, ins, rows[100:]) == 201
    run(go_host, conn, "{fn corvanta_commit}")
    assert select(go_host, conn, "SELECT k, v, f, b FROM t ORDER BY k") == \
        rows
    go_host.close_connection(conn)
    assert len(sessions_of(gateway, "bulkfill")) == 3


# A load session's request of at most 2000 bytes cannot take a row of 3000
# characters: the error names that row as the host's batch numbers it,
# whichever session had it, however many rows went before it in that
# session's requests and in the load's earlier executions. Rows of the
# host's bytes are laid out by the sessions; with TRACE lines they take the
# general way, numbered rows handed to each session.
@pytest.mark.parametrize("sessions,big,earlier,log", [
    (1, 3, 0, 0), (1, 9, 0, 0), (3, 3, 0, 0), (3, 8, 0, 0), (2, 6, 5, 0),
    (1, 7, 0, 1), (3, 8, 0, 1), (2, 6, 5, 1),
])
def test_a_row_too_large_for_a_load_request_is_told_by_its_batch_row(
        gateway, go_host, session_params, sessions, big, earlier, log):
    gateway.config.set(MaxRequestSizeInBytes=2000)
    conn = go_host.create_connection(session_params(gateway, log=log))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(4000))")
    run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
    ins = FILL + "{fn corvanta_sessions(%d)}INSERT INTO t VALUES (?, ?)" \
        % sessions
    if earlier:
        assert run(go_host, conn, ins,
                   [[-k, "e"] for k in range(earlier)]) == earlier
    rows = [[k, "v" * (3000 if k == big else 40)] for k in range(1, 13)]
    with pytest.raises(HostError) as e:
        run(go_host, conn, ins, rows)
    assert "Batch row %d needs a parcel of" % big in e.value.text, \
        e.value.text
    go_host.close_connection(conn)


@pytest.mark.parametrize("big", [3, 9])
def test_a_row_too_large_for_an_ordinary_batch_request_is_told_by_its_row(
        gateway, go_host, session_params, big):
    gateway.config.set(MaxRequestSizeInBytes=2000)
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(4000))")
    rows = [[k, "v" * (3000 if k == big else 40)] for k in range(1, 13)]
    with pytest.raises(HostError) as e:
        run(go_host, conn, "INSERT INTO t VALUES (?, ?)", rows)
    assert "Batch row %d needs " % big in e.value.text, e.value.text
    go_host.close_connection(conn)


def test_closing_the_connection_while_a_load_insert_runs(
        gateway, go_host, session_params):
    # The close comes from another thread once the load's sessions send
    # rows. Where it finds a load session waiting for the gateway it cuts
    # that wait, and the INSERT fails with what the cut did; otherwise it
    # waits for the INSERT, which commits every row. Either way the
    # INSERT's call tells its own outcome, never that its connection
    # handle had gone; a rows handle it got ended with the connection.
    count = 200000
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE c (k INTEGER, v VARCHAR(20))")
    rows = [[k, "c%d" % k] for k in range(1, count + 1)]
    done = {}

    def insert():
        done["result"] = go_host.create_rows_raw(
            conn, FILL + "{fn corvanta_sessions(2)}INSERT INTO c VALUES (?, ?)",
            tagged_stream.write_bind_rows(rows, False))

    t = threading.Thread(target=insert)
    t.start()
    # The load's INSERT is declared: its sessions send rows from here on.
    gateway.wait_for(lambda: any(load.fields is not None
                                 for load in list(gateway.bulk.loads.values())),
                     timeout=60)
    assert "result" not in done, "the load ended before the close"
    go_host.close_connection(conn)
    t.join(timeout=60)
    assert not t.is_alive()
    text, handle = done["result"]
    if text is not None:
        assert "connection pool handle" not in text, text
        assert "Corvanta SQL Driver" in text, text
        if handle:
            with pytest.raises(HostError) as e:
                go_host.metadata(handle)
            assert e.value.text == "%d is not a valid rows handle" % handle
        return
    assert handle
    swept = "%d is a rows handle whose connection was closed " \
        "(connection handle %d)" % (handle, conn)
    with pytest.raises(HostError) as e:
        go_host.metadata(handle)
    assert e.value.text == swept
    assert gateway.bulk.finished[-1].loaded == count
    with pytest.raises(HostError) as e:
        go_host.close_rows(handle)
    assert e.value.text == swept


MIXED_SELECT = "SELECT k, name, amount, big, small FROM big ORDER BY k"


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_an_export_over_three_sessions_is_the_plain_select(
        gateway, go_host, session_params, spool):
    gateway.config.amp_numbers = list(range(4))
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 97
    fill_mixed(gateway, 4000)
    conn = go_host.create_connection(session_params(gateway))
    expected = select(go_host, conn, MIXED_SELECT)
    assert len(expected) == 4000 and any(None in r for r in expected)
    got = select(go_host, conn, DRAIN + "{fn corvanta_sessions(3)}"
                 + MIXED_SELECT)
    assert got == expected
    go_host.close_connection(conn)
    assert len(sessions_of(gateway, "export")) == 3
    assert gateway.drain.finished[-1].rows_sent == 4000
    all_logged_on_with_qx2(gateway, gateway.connections)


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_an_export_gives_the_plain_selects_row_stream_byte_for_byte(
        gateway, r_host, session_params, spool):
    # The export sessions decode their blocks ahead of the fetch; the row
    # stream the host gets, batch by batch, is the plain SELECT's.
    gateway.config.amp_numbers = list(range(4))
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 89
    fill_mixed(gateway, 3000)
    conn = r_host.create_connection(session_params(gateway))

    def batches(sql):
        rows = r_host.create_rows(conn, sql)
        out = []
        while True:
            count, data, _, err = r_host.fetch_rows_raw(rows, 700)
            assert err is None, err
            if not count:
                break
            out.append((count, data))
        r_host.close_rows(rows)
        return out

    expected = batches(MIXED_SELECT)
    assert sum(n for n, _ in expected) == 3000
    assert batches(DRAIN + "{fn corvanta_sessions(3)}" + MIXED_SELECT) == \
        expected
    r_host.close_connection(conn)
    assert len(sessions_of(gateway, "export")) == 3
    assert gateway.drain.finished[-1].rows_sent == 3000

def raw_batches(host, conn, sql, desired):
    """The rgoFetchRows batches of a request as the host receives them:
    (row count, bytes) each, then the error that ended them (or None)."""
    rows = host.create_rows(conn, sql)
    out = []
    while True:
        count, data, _, err = host.fetch_rows_raw(rows, desired)
        if err is not None:
            host.close_rows(rows)
            return out, (count, err)
        if not count:
            break
        out.append((count, data))
    host.close_rows(rows)
    return out, None


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
@pytest.mark.parametrize("sessions", [1, 2, 4, 8])
def test_the_row_stream_is_the_plain_selects_over_any_session_count(
        gateway, r_host, go_host, session_params, sessions, spool):
    # Each export session writes its blocks' rows as the host's row stream
    # ahead of the fetch; the batches (and goFetchRow's rows, in the other
    # byte order) are the plain SELECT's, whatever the session count.
    gateway.config.amp_numbers = list(range(8))
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 53
    fill_mixed(gateway, 2500)
    conn = r_host.create_connection(session_params(gateway))
    expected, err = raw_batches(r_host, conn, MIXED_SELECT, 600)
    assert err is None and sum(n for n, _ in expected) == 2500
    drain = DRAIN + "{fn corvanta_sessions(%d)}" % sessions + MIXED_SELECT
    assert raw_batches(r_host, conn, drain, 600) == (expected, None)
    r_host.close_connection(conn)
    assert len(sessions_of(gateway, "export")) == sessions
    assert gateway.drain.finished[-1].rows_sent == 2500

    conn = go_host.create_connection(session_params(gateway))
    assert select(go_host, conn, drain) == select(go_host, conn, MIXED_SELECT)
    go_host.close_connection(conn)
    all_logged_on_with_qx2(gateway, gateway.connections)


def test_one_row_and_batch_fetches_mixed_on_one_handle_give_the_same_bytes(
        gateway, r_host, go_host, session_params):
    # The first fetch (goFetchRow, big-endian) sets the form the sessions
    # write ahead in; the batches after it (little-endian) still get the
    # plain SELECT's bytes, BIGINT, FLOAT, texts and NULLs included.
    gateway.config.amp_numbers = list(range(4))
    gateway.drain.block_rows = 41
    fill_mixed(gateway, 900)
    conn = go_host.create_connection(session_params(gateway))

    def mixed(sql):
        rows = go_host.create_rows(conn, sql)
        first = [go_host.fetch_row(rows) for _ in range(5)]
        out = []
        while True:
            count, data, _, err = r_host.fetch_rows_raw(rows, 128)
            assert err is None, err
            if not count:
                break
            out.append((count, data))
        go_host.close_rows(rows)
        return first, out

    expected = mixed(MIXED_SELECT)
    assert sum(n for n, _ in expected[1]) == 895
    assert mixed(DRAIN + "{fn corvanta_sessions(4)}" + MIXED_SELECT) == \
        expected
    go_host.close_connection(conn)
    assert gateway.drain.finished[-1].rows_sent == 900


@pytest.mark.parametrize("rows_before_move", [0, 4])
def test_each_statements_row_stream_is_the_plain_selects(
        gateway, r_host, session_params, rows_before_move):
    # Two SELECTs of different columns: the second statement's blocks are
    # written ahead with its own column writers, whether or not the first
    # statement's rows were read before the move.
    gateway.config.amp_numbers = list(range(4))
    gateway.drain.block_rows = 3
    gateway.query("CREATE TABLE s (k INTEGER, v VARCHAR(10))")
    gateway.query("INSERT INTO s VALUES " + ", ".join(
        "(%d, 'v%d')" % (i, i) for i in range(1, 41)))
    sql = ("SELECT k, v FROM s WHERE k <= 20 ORDER BY k; "
           "SELECT k FROM s WHERE k > 25 ORDER BY k DESC")
    conn = r_host.create_connection(session_params(gateway))

    def statements(text):
        rows = r_host.create_rows(conn, text)
        first = r_host.fetch_rows_raw(rows, rows_before_move) \
            if rows_before_move else None
        assert r_host.next_result(rows)
        second = []
        while True:
            count, data, _, err = r_host.fetch_rows_raw(rows, 6)
            assert err is None, err
            if not count:
                break
            second.append((count, data))
        r_host.close_rows(rows)
        return first, second

    expected = statements(sql)
    assert sum(n for n, _ in expected[1]) == 15
    assert statements(DRAIN + "{fn corvanta_sessions(3)}" + sql) == expected
    r_host.close_connection(conn)
    assert export_sessions_closed(gateway)
    all_logged_on_with_qx2(gateway, gateway.connections)


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_a_dropped_session_fails_the_batch_where_its_rows_would_come(
        gateway, r_host, session_params, spool):
    # Blocks of 5 rows over 2 sessions; the second serves blocks 2 and 4
    # and drops at its request for block 6. The host gets rows 1 to 20 in
    # two whole batches, then the batch holding rows 21 to 25 ends in the
    # session's error: never a short result that reads as the end.
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 5
    gateway.drain.drop_session(1, after=2)
    gateway.query("CREATE TABLE d (k INTEGER)")
    gateway.query("INSERT INTO d VALUES " + ", ".join(
        "(%d)" % i for i in range(1, 201)))
    conn = r_host.create_connection(session_params(gateway))
    sql = "SELECT k FROM d ORDER BY k"
    expected, _ = raw_batches(r_host, conn, sql, 10)
    got, (count, err) = raw_batches(
        r_host, conn, DRAIN + "{fn corvanta_sessions(2)}" + sql, 10)
    assert got == expected[:2]
    assert count == 5 and err
    # The application session goes on.
    assert count_of(r_host, conn, "d") == 200
    r_host.close_connection(conn)
    assert gateway.drain.dropped
    assert export_sessions_closed(gateway)


@pytest.mark.parametrize("rows_before_close", [0, 7, 23])
def test_closing_while_the_sessions_write_ahead_leaves_nothing_behind(
        gateway, r_host, session_params, rows_before_close):
    # Four sessions keep blocks written ahead; the close comes while they
    # wait with them, or while they are still reading.
    gateway.drain.block_rows = 3
    gateway.query("CREATE TABLE w (k INTEGER)")
    gateway.query("INSERT INTO w VALUES " + ", ".join(
        "(%d)" % i for i in range(1, 301)))
    conn = r_host.create_connection(session_params(gateway))
    rows = r_host.create_rows(
        conn, DRAIN + "{fn corvanta_sessions(4)}SELECT k FROM w ORDER BY k")
    if rows_before_close:
        count, got = r_host.fetch_rows(rows, rows_before_close)
        assert count == rows_before_close
        assert [r[0] for r in got] == list(range(1, rows_before_close + 1))
    r_host.close_rows(rows)
    assert count_of(r_host, conn, "w") == 300
    r_host.close_connection(conn)
    assert export_sessions_closed(gateway)
    assert len(gateway.drain.finished) == 1
    assert not gateway.drain.jobs
    all_logged_on_with_qx2(gateway, gateway.connections)


def count_of(host, conn, table):
    """The table's row count, read by the R host."""
    rows = host.create_rows(conn, "SELECT COUNT(*) FROM " + table)
    _, got = host.fetch_rows(rows, -1)
    host.close_rows(rows)
    return int(got[0][0])


def test_csv_files_in_and_out(gateway, go_host, session_params, tmp_path):
    gateway.drain.block_rows = 50
    source = tmp_path / "in.csv"
    lines = ["k,v,m"] + ["%d,%s,%s" % (k, "" if k % 9 == 0 else "v%d" % k,
                                       "%d.%02d" % (k, k % 100))
                         for k in range(1, 1201)]
    source.write_text("\n".join(lines) + "\n")
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE c (k INTEGER, v VARCHAR(10), "
        "m DECIMAL(10,2))")
    assert run(go_host, conn, FILL + "{fn corvanta_sessions(2)}"
               "{fn corvanta_read_csv(%s)}INSERT INTO c VALUES (?, ?, ?)"
               % source) == 1200
    target = tmp_path / "out.csv"
    handle = go_host.create_rows(
        conn, DRAIN + "{fn corvanta_sessions(2)}{fn corvanta_write_csv(%s)}"
        "SELECT k, v, m FROM c ORDER BY k" % target)
    assert go_host.fetch_all(handle) == []
    go_host.close_rows(handle)
    go_host.close_connection(conn)
    with open(target, newline="", encoding="utf-8") as f:
        written = list(csv.reader(f))
    # What went in comes out, NULLs (empty fields) included.
    assert written == [line.split(",") for line in lines]
    assert len(sessions_of(gateway, "bulkfill")) == 2
    assert len(sessions_of(gateway, "export")) == 2
    all_logged_on_with_qx2(gateway, gateway.connections)


@pytest.mark.parametrize("autocommit", [True, False])
def test_rows_of_a_csv_file_the_database_refuses_are_told(
        gateway, go_host, session_params, tmp_path, autocommit):
    """A refused record of a CSV file is no error of the load: the activity
    count leaves it out and the request's errors name its place in its own
    file, also for the second file of one load."""
    first = tmp_path / "first.csv"
    first.write_text("k,v\n1,10\n2,notanumber\n3,30\n")
    second = tmp_path / "second.csv"
    second.write_text("k,v\n4,40\n5,50\n6,x6\n7,70\n")
    conn = go_host.create_connection(session_params(gateway))
    run(go_host, conn, "CREATE TABLE n (k INTEGER, v INTEGER)")
    if not autocommit:
        run(go_host, conn, NATIVE + "{fn corvanta_autocommit_off}")
    ins = "INSERT INTO n VALUES (?, ?)"
    expected = [(first, 2, "1 of 3 batched rows. Batched row 2 ")]
    if not autocommit:
        expected.append((second, 3, "1 of 4 batched rows. Batched row 3 "))
    for path, count, told in expected:
        assert run(go_host, conn, FILL + "{fn corvanta_sessions(2)}"
                   "{fn corvanta_read_csv(%s)}" % path + ins) == count
        (errors,), = select(go_host, conn, NATIVE + "{fn corvanta_get_errors}"
                            + ins)
        assert "Bulkfill failed to insert " + told + "failed to insert " \
            "because of Corvanta Database error 2620 in " \
            '"cvtdb"."n"."v"' in errors, errors
        assert errors.count("Bulkfill failed to insert") == 1, errors
    if not autocommit:
        run(go_host, conn, "{fn corvanta_commit}")
    loaded = [[1, 10], [3, 30]]
    if not autocommit:
        loaded += [[4, 40], [5, 50], [7, 70]]
    assert select(go_host, conn, "SELECT k, v FROM n ORDER BY k") == loaded
    go_host.close_connection(conn)
    assert sum(load.rejected for load in gateway.bulk.finished) == \
        len(expected)


# Reads an export in a thread with a small stack, in a process of its own
# (a stack that overflows ends that process, not the test run): argv is the
# library, the connection parameters and the request; the rows come back
# as JSON on stdout.
SMALL_STACK_READER = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
from corvanta_host import GoHost, Library
host = GoHost(Library(sys.argv[2]))
out = {}
def read():
    conn = host.create_connection(json.loads(sys.argv[3]))
    rows = host.create_rows(conn, sys.argv[4])
    out["rows"] = host.fetch_all(rows)
    host.close_rows(rows)
    host.close_connection(conn)
threading.stack_size(256 * 1024)
t = threading.Thread(target=read)
t.start()
t.join()
print(json.dumps(out.get("rows")))
"""


@pytest.mark.parametrize("spool", [True, False], ids=["spool", "nospool"])
def test_many_empty_blocks_before_the_rows(gateway, corvanta_library,
                                           session_params, spool):
    """A peer may send any number of blocks without rows: the export reads
    past them without going deeper on its stack for each one (thousands
    of them overflow a 256 KiB thread stack when it does)."""
    gateway.config.amp_numbers = list(range(4))
    gateway.config.set(BulkdrainNoSpoolSupport=0 if spool else 1)
    gateway.drain.block_rows = 7
    gateway.drain.empty_blocks = 5000
    gateway.query("CREATE TABLE e (k INTEGER, v VARCHAR(10))")
    gateway.query("INSERT INTO e VALUES " + ", ".join(
        "(%d, %s)" % (k, "NULL" if k % 4 == 0 else "'v%d'" % k)
        for k in range(1, 61)))
    host_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "host")
    done = subprocess.run(
        [sys.executable, "-c", SMALL_STACK_READER, host_dir,
         corvanta_library.path, json.dumps(session_params(gateway)),
         DRAIN + "{fn corvanta_sessions(2)}SELECT k, v FROM e ORDER BY k"],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert json.loads(done.stdout) == \
        [[k, None if k % 4 == 0 else "v%d" % k] for k in range(1, 61)]
    fin = gateway.drain.finished[-1]
    assert fin.blocks_sent >= 5000 and fin.rows_sent == 60
    all_logged_on_with_qx2(gateway, gateway.connections)
