"""CSV files through the host's ctypes wrapper against the simulated
gateway: {fn corvanta_read_csv(...)} loads a file as a batch insert in
segments (quoting, separators, quotes and line ends inside values, CRLF,
the header, an empty file, an oversized record, parse errors), and
{fn corvanta_write_csv(...)} writes each result set into its file, which
reads back as the same rows; an export file that cannot be written fails
the request, before it runs when the file cannot be opened."""

import pytest

from corvanta_host import GoHost, HostError


@pytest.fixture
def host(corvanta_library):
    return GoHost(corvanta_library)


def run(host, conn, sql):
    handle = host.create_rows(conn, sql)
    activity, _ = host.metadata(handle)
    host.close_rows(handle)
    return activity


def starts(gw):
    return [m for m in gw.received("Start")]


# Every kind of field the reader takes, with what the table holds after.
FILE = (b'k,v\r\n'
        b'1,plain\r\n'
        b'2,"a,b"\n'
        b'3,"say ""hi"""\n'
        b'4,"one\r\ntwo"\r\n'
        b'\r\n'
        b'5,"x\ny"\n'
        b'6,\n'
        b'7,""\n'
        b'8,last')
ROWS = [("1", "plain"), ("2", "a,b"), ("3", 'say "hi"'), ("4", "one\r\ntwo"),
        ("5", "x\ny"), ("6", None), ("7", ""), ("8", "last")]


def test_read_csv_loads_every_record(gateway, host, session_params, tmp_path):
    path = tmp_path / "in.csv"
    path.write_bytes(FILE)
    conn = host.create_connection(session_params(gateway))
    run(host, conn, "CREATE TABLE t (k VARCHAR(5), v VARCHAR(20))")
    before = len(starts(gateway))
    run(host, conn, "{fn corvanta_read_csv(%s)}INSERT INTO t VALUES (?, ?)"
        % path)
    assert len(starts(gateway)) == before + 1        # one segment
    assert gateway.query("SELECT k, v FROM t ORDER BY k") == ROWS
    host.close_connection(conn)


def test_read_csv_in_segments_with_other_delimiters(gateway, host,
                                                    session_params, tmp_path):
    path = tmp_path / "in.csv"
    lines = ["k;v"] + ["%d;'v;%d'" % (i, i) for i in range(1, 41)]
    path.write_text("\n".join(lines) + "\n")
    conn = host.create_connection(session_params(
        gateway, max_message_body=200, field_sep=";", field_quote="'"))
    run(host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20))")
    before = len(starts(gateway))
    run(host, conn, "{fn corvanta_read_csv(%s)}INSERT INTO t VALUES (?, ?)"
        % path)
    assert len(starts(gateway)) - before > 1          # several segments
    assert gateway.query("SELECT k, v FROM t ORDER BY k") == \
        [(i, "v;%d" % i) for i in range(1, 41)]
    host.close_connection(conn)


@pytest.mark.parametrize("content", [b"", b"k,v\n", b"k,v\r\n\r\n"],
                         ids=["empty", "header-only", "header-and-blank"])
def test_a_file_without_records(gateway, host, session_params, tmp_path,
                                content):
    path = tmp_path / "in.csv"
    path.write_bytes(content)
    conn = host.create_connection(session_params(gateway))
    run(host, conn, "CREATE TABLE t (k VARCHAR(5), v VARCHAR(20))")
    before = len(starts(gateway))
    with pytest.raises(HostError) as e:
        run(host, conn, "{fn corvanta_read_csv(%s)}INSERT INTO t VALUES "
            "(?, ?)" % path)
    assert "[Error 541] Read error: the file %s contains no records" % path \
        in e.value.text
    assert len(starts(gateway)) == before
    host.close_connection(conn)


def test_a_missing_file(gateway, host, session_params, tmp_path):
    conn = host.create_connection(session_params(gateway))
    with pytest.raises(HostError) as e:
        run(host, conn, "{fn corvanta_read_csv(%s)}INSERT INTO t VALUES (?)"
            % (tmp_path / "missing.csv"))
    assert "[Error 542] Escape function CORVANTA_READ_CSV specifies an " \
        "inaccessible file" in e.value.text
    host.close_connection(conn)


def test_bad_records_are_reported_and_the_rest_is_loaded(
        gateway, host, session_params, tmp_path):
    # A bad header, a bare quote, a wrong field count and a record too big
    # for any request: each is named by its record number; the good
    # records go in (the first data record among them).
    path = tmp_path / "in.csv"
    path.write_bytes(b'k"x,v\n1,a\n2,b"c\n3,c,extra\n4,' + b"z" * 400 +
                     b"\n5,e\n")
    conn = host.create_connection(session_params(gateway,
                                                 max_message_body=300))
    run(host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(500))")
    with pytest.raises(HostError) as e:
        run(host, conn, "{fn corvanta_read_csv(%s)}INSERT INTO t VALUES "
            "(?, ?)" % path)
    text = e.value.text
    assert "[Error 528] A failure occurred while reading rows" in text
    assert "parse error in record 0; line 1: bare quote" in text
    assert "parse error in record 2; line 3: bare quote" in text
    assert "parse error in record 3; line 4: wrong number of fields" in text
    assert "parse error in record 4; line 5: record of 401 bytes exceeds " \
        "the maximum segment size of 300 bytes" in text
    assert gateway.query("SELECT k, v FROM t ORDER BY k") == \
        [(1, "a"), (5, "e")]
    host.close_connection(conn)


def test_write_csv_writes_each_result_set_and_reads_back(
        gateway, host, session_params, tmp_path):
    conn = host.create_connection(session_params(gateway))
    run(host, conn, "CREATE TABLE t (k INTEGER, v VARCHAR(20), f FLOAT)")
    run(host, conn, "INSERT INTO t VALUES (1, 'plain', 1.5)")
    run(host, conn, "INSERT INTO t VALUES (2, 'a,b', 100)")
    run(host, conn, "INSERT INTO t VALUES (3, 'say \"hi\"', NULL)")
    run(host, conn, "INSERT INTO t VALUES (4, '', -0.25)")
    run(host, conn, "INSERT INTO t VALUES (5, NULL, 0.1)")
    out = tmp_path / "out.csv"
    run(host, conn, "{fn corvanta_write_csv(%s)}SELECT k, v, f FROM t "
        "ORDER BY k; SELECT COUNT(*) AS n FROM t" % out)
    assert out.read_bytes() == (b'k,v,f\n'
                                b'1,plain,1.5e+00\n'
                                b'2,"a,b",1e+02\n'
                                b'3,"say ""hi""",\n'
                                b'4,"",-2.5e-01\n'
                                b'5,,1e-01\n')
    assert (tmp_path / "out_1.csv").read_bytes() == b"n\n5\n"

    # The file read back gives the same rows.
    run(host, conn, "CREATE TABLE u (k INTEGER, v VARCHAR(20), f FLOAT)")
    run(host, conn, "{fn corvanta_read_csv(%s)}INSERT INTO u VALUES "
        "(?, ?, ?)" % out)
    assert gateway.query("SELECT k, v, f FROM u ORDER BY k") == \
        gateway.query("SELECT k, v, f FROM t ORDER BY k")
    host.close_connection(conn)


def test_write_csv_to_a_directory_fails_before_the_request_runs(
        gateway, host, session_params, tmp_path):
    conn = host.create_connection(session_params(gateway))
    run(host, conn, "CREATE TABLE t (k INTEGER)")
    before = len(starts(gateway))
    with pytest.raises(HostError) as e:
        run(host, conn, "{fn corvanta_write_csv(%s)}INSERT INTO t VALUES (1)"
            % tmp_path)
    assert "[Error 548] Escape function CORVANTA_WRITE_CSV specifies an " \
        "inaccessible file %s" % tmp_path in e.value.text
    assert len(starts(gateway)) == before
    assert gateway.query("SELECT COUNT(*) FROM t") == [(0,)]
    host.close_connection(conn)


def test_write_failures_of_the_export_file_are_reported(
        gateway, host, session_params):
    conn = host.create_connection(session_params(gateway))
    run(host, conn, "CREATE TABLE t (k INTEGER)")
    run(host, conn, "INSERT INTO t VALUES (1)")
    with pytest.raises(HostError) as e:
        run(host, conn, "{fn corvanta_write_csv(/dev/full)}SELECT k FROM t")
    assert "/dev/full" in e.value.text
    assert "No space left on device" in e.value.text
    host.close_connection(conn)
