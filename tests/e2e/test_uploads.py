"""Elicited uploads against the simulated gateway: deferred values larger
than several chunks with their acknowledgements, client files named by the
request, and what ends an upload (a cancel between chunks, a token the
session does not hold, limits too small for a chunk, a file the request
does not name). After each ended upload the session goes on in step."""

import pytest

ELICIT, ABORT = 13, 7
PCLUCABORT = 40
PCLMULTIPARTDATA, PCLENDMULTIPARTDATA = 140, 141
PCLELICITDATARECEIVED = 152


@pytest.fixture(params=[False, True], ids=["legacy", "tls"])
def tls(request):
    return request.param


def letters(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))


def chunks(gw):
    """The bytes of each Elicit message's PCLMULTIPARTDATA parcel, and
    whether it ended the upload."""
    out = []
    for m in gw.received("Elicit"):
        data = b"".join(p.body for p in m.parcels
                        if p.flavor == PCLMULTIPARTDATA)
        end = any(p.flavor == PCLENDMULTIPARTDATA for p in m.parcels)
        out.append((data, end))
    return out


def test_deferred_value_of_several_chunks(gateway, upload_harness, tls):
    gateway.config.set(MaxUsingDataSizeInBytes=1100)     # chunks of 1000
    steps = upload_harness(gateway, [
        "config",
        "start=CREATE TABLE lob (c CLOB(100000))",
        "lob=2500", "start=INSERT INTO lob VALUES (?)",
        "start=SELECT 1"], tls=tls)
    assert steps[0]["code"] == 0, steps[0]
    insert = steps[2]
    assert insert["code"] == 0, insert
    assert insert["flavors"] == "8.11.12"
    assert insert["sent"] == 4                      # Start and three chunks
    got = chunks(gateway)
    assert [len(d) for d, _ in got] == [1008, 1000, 500]
    assert [e for _, e in got] == [False, False, True]
    assert got[0][0][:8] == bytes(8)                # the zero value length
    value = letters(2500)
    assert b"".join(d for d, _ in got)[8:] == value.encode()
    # every chunk went under the Start message's request number
    start = gateway.received("Start")[1]
    assert {m.header.request for m in gateway.received("Elicit")} == \
        {start.header.request}
    assert gateway.query("SELECT c FROM lob") == [(value,)]
    assert steps[3]["code"] == 0, steps[3]
    # The database acknowledged each chunk but the last with 152; its answer
    # to the last continues the INSERT's response.
    msgs = gateway.messages
    answers = []
    for i, m in enumerate(msgs):
        if m.direction == "in" and m.kind == ELICIT:
            answer = next(r for r in msgs[i + 1:]
                          if r.direction == "out" and r.conn_id == m.conn_id)
            answers.append(answer.parcels[0].flavor)
    assert answers == [PCLELICITDATARECEIVED, PCLELICITDATARECEIVED, 8]


def test_cancel_between_chunks_sends_the_upload_abort(gateway, upload_harness,
                                                      tls):
    gateway.config.set(MaxUsingDataSizeInBytes=1100)
    steps = upload_harness(gateway, [
        "config",
        "start=CREATE TABLE lob (c CLOB(100000))",
        "lob=2500", "cancel-after=1", "start=INSERT INTO lob VALUES (?)",
        "start=SELECT 1"], tls=tls)
    cancelled = steps[2]
    assert cancelled["code"] == 530 and cancelled["abort"] == 1, cancelled
    assert cancelled["closed"] == 0
    assert "canceled by another thread" in cancelled["text"]
    # one chunk went out, then the Abort in its upload form
    assert len(gateway.received("Elicit")) == 1
    abort, = gateway.received("Abort")
    assert [p.flavor for p in abort.parcels] == [PCLUCABORT]
    assert abort.header.request == gateway.received("Start")[1].header.request
    assert gateway.query("SELECT COUNT(*) FROM lob") == [(0,)]
    assert steps[3]["code"] == 0 and steps[3]["flavors"].startswith("8"), \
        steps[3]


def test_unknown_token_is_refused_not_uploaded_empty(gateway, upload_harness):
    steps = upload_harness(gateway, [
        "config",
        "start=CREATE TABLE lob (c CLOB(1000))",
        "token=42", "start=INSERT INTO lob VALUES (?)",
        "start=SELECT 1"])
    refused = steps[2]
    assert "elicited deferred value 42, which this session does not hold" \
        in refused["text"], refused
    assert refused["abort"] == 1 and refused["closed"] == 0
    assert gateway.received("Elicit") == []
    assert [p.flavor for p in gateway.received("Abort")[0].parcels] == \
        [PCLUCABORT]
    assert gateway.query("SELECT COUNT(*) FROM lob") == [(0,)]
    assert steps[3]["code"] == 0, steps[3]


@pytest.mark.parametrize("limit", [0, 100])
def test_data_limit_too_small_for_a_chunk(gateway, upload_harness, limit):
    gateway.config.set(MaxUsingDataSizeInBytes=limit)
    steps = upload_harness(gateway, [
        "config",
        "start=CREATE TABLE lob (c CLOB(1000))",
        "lob=50", "start=INSERT INTO lob VALUES (?)",
        "start=SELECT 1"])
    refused = steps[2]
    assert "MaxUsingDataSizeInBytes of %d bytes leaves no room" % limit \
        in refused["text"], refused
    assert refused["abort"] == 1
    assert gateway.received("Elicit") == []
    assert steps[3]["code"] == 0, steps[3]


def test_file_named_by_the_request_is_uploaded(gateway, upload_harness,
                                               tmp_path, tls):
    gateway.config.set(MaxRequestSizeInBytes=1100)
    path = tmp_path / "udf.c"
    content = letters(2100).encode()
    path.write_bytes(content)
    sql = "SELECT 'CS!udf!%s!F!udf' AS x" % path
    gateway.script.on(kind="Start", sql=sql).elicit_file(str(path), 1, 2, 0)
    steps = upload_harness(gateway, ["config", "start=" + sql], tls=tls)
    assert steps[1]["code"] == 0 and steps[1]["file"] == "", steps[1]
    got = chunks(gateway)
    assert [len(d) for d, _ in got] == [1000, 1000, 100]
    assert [e for _, e in got] == [False, False, True]
    up, = gateway.uploads
    assert (up.kind, up.key, up.data) == ("file", str(path), content)


def test_missing_file_is_the_cause_of_the_database_error(gateway,
                                                         upload_harness,
                                                         tmp_path):
    path = tmp_path / "missing.c"
    sql = "SELECT 'CS!udf!%s!F!udf' FROM no_such_table" % path
    gateway.script.on(kind="Start", sql=sql).elicit_file(str(path))
    steps = upload_harness(gateway, ["config", "start=" + sql,
                                     "start=SELECT 1"])
    failed = steps[1]
    assert failed["code"] == 3807, failed
    assert "File %s was requested by the Corvanta Database and could not " \
        "be opened" % path in failed["text"]
    assert "no such file or directory" in failed["file"].lower()
    assert chunks(gateway) == [(b"", True)]       # one empty last chunk
    assert steps[2]["code"] == 0, steps[2]


def test_file_not_named_by_the_request_is_refused(gateway, upload_harness,
                                                  tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"private key material")
    named = tmp_path / "udf.c"
    named.write_bytes(b"int udf;")
    sql = "SELECT 'CS!udf!%s!F!udf' AS x" % named
    # a gateway that asks for a file of its own choosing
    gateway.script.on(kind="Start", sql=sql).elicit_file(str(secret))
    steps = upload_harness(gateway, ["config", "start=" + sql,
                                     "start=SELECT 1"])
    refused = steps[1]
    assert ('File "%s" was requested by the Corvanta Database but is not '
            'named in the SQL request text, so it was not sent' % secret) \
        in refused["text"], refused
    assert chunks(gateway) == [(b"", True)]
    assert all(b"private key material" not in m.raw
               for m in gateway.messages if m.direction == "in")
    assert steps[2]["code"] == 0, steps[2]


def test_deferred_value_through_the_request_path(gateway, request_harness):
    """A bound text too long to travel inline is validated into a deferred
    value, its token goes in the Start message, and the library's uploads
    answer the database's elicit."""
    gateway.config.set(MaxUsingDataSizeInBytes=16100)    # chunks of 16000
    value = letters(40000)
    steps = request_harness(gateway, [
        "config",
        "run=CREATE TABLE lob (c CLOB(100000))",
        "values=s:" + value, "run=INSERT INTO lob VALUES (?)"])
    assert steps[2]["code"] == 0, steps[2]
    assert [len(d) for d, _ in chunks(gateway)] == [16008, 16000, 8000]
    up, = gateway.uploads
    assert (up.kind, up.key, up.data) == ("data", 1, value.encode())
    assert gateway.query("SELECT c FROM lob") == [(value,)]


def procedure_text(n):
    """A procedure text of exactly n bytes (at least 60)."""
    head = "CREATE PROCEDURE p1 (IN a INTEGER) BEGIN /*"
    tail = "*/ SELECT a; END;"
    return head + "x" * (n - len(head) - len(tail)) + tail


@pytest.mark.parametrize("size,pieces", [(60, 1), (999500, 1), (999501, 2),
                                         (2100000, 3)])
def test_procedure_text_in_pieces(gateway, upload_harness, tmp_path, size,
                                  pieces):
    text = procedure_text(size)
    path = tmp_path / "p1.sql"
    path.write_text(text)
    steps = upload_harness(gateway, ["config", "proc=%s" % path,
                                     "start=SELECT 1"])
    proc = steps[1]
    assert proc["code"] == 0, proc
    assert (proc["act"], proc["freed"], proc["sent"]) == (104, 1, pieces)
    starts = gateway.received("Start")[:pieces]
    assert proc["req"] == starts[-1].header.request
    lengths = [len(p.body) for m in starts for p in m.parcels
               if p.flavor == 69]
    expected = [999496] * (pieces - 1) + [size - 999496 * (pieces - 1)]
    assert lengths == expected
    # only the first piece has the options and stored-procedure options
    for i, m in enumerate(starts):
        flavors = [p.flavor for p in m.parcels]
        assert flavors == ([128, 85, 69, 129, 153] if i == 0 else
                           [128, 69, 153]), (i, flavors)
    assert gateway.procedures == [("p1", text)]
    assert steps[2]["code"] == 0, steps[2]


@pytest.mark.parametrize("char,first", [("\u00e9", 999497),
                                        ("\u20ac", 999498),
                                        ("\U0001f600", 999499)],
                         ids=["two-byte", "three-byte", "four-byte"])
def test_procedure_cut_finishes_a_character(gateway, upload_harness, tmp_path,
                                            char, first):
    # The character begins one byte before the cut at 999,496, so the cut
    # falls inside it: the first piece takes the whole character.
    head = "CREATE PROCEDURE p1 (IN a INTEGER) BEGIN /*"
    text = head + "x" * (999495 - len(head)) + char + "y" * 1000 + \
        "*/ SELECT a; END;"
    raw = text.encode("utf-8")
    assert raw[999495:first] == char.encode("utf-8")
    path = tmp_path / "p1.sql"
    path.write_bytes(raw)
    steps = upload_harness(gateway, ["config", "proc=%s" % path,
                                     "start=SELECT 1"])
    proc = steps[1]
    assert proc["code"] == 0, proc
    assert proc["sent"] == 2
    pieces = [p.body for m in gateway.received("Start")[:2]
              for p in m.parcels if p.flavor == 69]
    assert [len(b) for b in pieces] == [first, len(raw) - first]
    assert pieces[0].endswith(char.encode("utf-8"))
    assert pieces[1].startswith(b"y")
    assert b"".join(pieces) == raw
    assert gateway.procedures == [("p1", text)]
    assert steps[2]["code"] == 0, steps[2]


def test_cancel_between_pieces_abandons_the_procedure(gateway, upload_harness,
                                                      tmp_path):
    path = tmp_path / "p1.sql"
    path.write_text(procedure_text(2100000))
    steps = upload_harness(gateway, ["config", "cancel-after=1",
                                     "proc=%s" % path, "start=SELECT 1"])
    proc = steps[1]
    assert proc["code"] == 530 and proc["abort"] == 0, proc
    assert "canceled by another thread" in proc["text"]
    # one piece, then an empty last piece under the next sequence number
    first, closing = gateway.received("Start")[:2]
    assert [len(p.body) for p in closing.parcels if p.flavor == 69] == [0]
    vkm = [p.body for p in closing.parcels if p.flavor == 128]
    assert vkm == [bytes([0, 2, 1])]
    assert gateway.procedures == []
    assert steps[2]["code"] == 0, steps[2]
