"""The operations that need no handle, through the host's ctypes wrapper:
random bytes, combining JSON texts, parsing connection parameters; the
MARVEK log lines on standard output; the library's exported names."""

import re
import subprocess

import pytest

from corvanta_host import EXPORTED_FUNCTIONS, GoHost, HostError, JsHost, RHost
from host_fixture import E2E_USER


def test_the_library_exports_the_thirty_nine_functions(corvanta_library):
    out = subprocess.run(["nm", "-D", "--defined-only", corvanta_library.path],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert len(EXPORTED_FUNCTIONS) == 39
    assert names == set(EXPORTED_FUNCTIONS)


@pytest.mark.parametrize("family", [GoHost, RHost])
def test_random_bytes(corvanta_library, family):
    host = family(corvanta_library)
    a, b = host.random_bytes(32), host.random_bytes(32)
    assert len(a) == len(b) == 32 and a != b
    assert host.random_bytes(0) == b""
    with pytest.raises(HostError):
        host.random_bytes(-1)


@pytest.mark.parametrize("family", [GoHost, RHost])
def test_combine_json(corvanta_library, family):
    host = family(corvanta_library)
    assert host.combine_json('{"b":"1","a":"2"}', '{"a":"3"}') == \
        '{"a":"3","b":"1"}'
    assert host.combine_json('{"x":{"z":1,"y":[true,null,2.50]}}', '{}') == \
        '{"x":{"y":[true,null,2.5],"z":1}}'
    assert host.combine_json('{"s":"<&>"}', "{}") == \
        '{"s":"\\u003c\\u0026\\u003e"}'
    for bad in ("[1]", "{", '"text"', "", "null"):
        with pytest.raises(HostError) as e:
            host.combine_json('{"a":"1"}', bad)
        assert e.value.text.startswith("json: ")
    with pytest.raises(HostError) as e:
        host.combine_json("null", '{"a":"1"}')
    assert e.value.text == "json: cannot read a JSON null as an object"
    with pytest.raises(HostError) as e:
        host.combine_json('{"password":"hunter2', "{}")
    assert "hunter2" not in e.value.text


def test_parse_params(corvanta_library):
    assert GoHost(corvanta_library).parse_params({"log": "9"}) == 9
    assert JsHost(corvanta_library).parse_params({"log": "10"}) == 10
    r = RHost(corvanta_library)
    assert r.parse_params({"immediate": "true"}) == (0, 1)
    assert r.parse_params({"immediate": "false", "log": "1"}) == (1, 0)
    for host in (GoHost(corvanta_library), r):
        with pytest.raises(HostError) as e:
            host.parse_params({"colour": "red"})
        assert "colour" in e.value.text


LINE = re.compile(r"^\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2}\.\d{3} "
                  r"\[thread \d+\] MARVEK-(TRACE|DEBUG|TIMING) "
                  r"([a-z_]+\.cpp):\d+ (.*)$")


def marvek_lines(text):
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            out.append((m.group(1), m.group(3)))
    return out


def test_log_lines_follow_the_mask_of_each_call(make_qx2_gateway,
                                                corvanta_library,
                                                session_params, capfd):
    gateway = make_qx2_gateway({E2E_USER: "hunter2"})
    quiet, loud = GoHost(corvanta_library), GoHost(corvanta_library, log=11)
    conn = quiet.create_connection(dict(session_params(gateway),
                                        password="hunter2"))
    capfd.readouterr()
    quiet.close_rows(quiet.create_rows(conn, "SELECT 1 AS a"))
    assert "MARVEK-" not in capfd.readouterr().out

    rows = loud.create_rows(conn, "SELECT ? AS a", [[7]])
    assert loud.fetch_row(rows) == [7]
    loud.close_rows(rows)
    lines = marvek_lines(capfd.readouterr().out)
    texts = [t for _, t in lines]
    assert texts[0] == "> enter createRows uConnHandle=%d sRequestText=SELECT ? AS a" \
        % conn
    assert ("DEBUG", "createRows bound row count 1 for connection %d" % conn) \
        in lines
    assert any(c == "TIMING" and re.fullmatch(
        r"createRows call to QueryContext took \d+ ms", t) for c, t in lines)
    assert ("TRACE", "< leave goCloseRows uRowsHandle=%d" % rows) == lines[-1]

    capfd.readouterr()
    loud.close_connection(conn)
    conn = loud.create_connection(dict(session_params(gateway),
                                       password="hunter2"))
    out = capfd.readouterr().out
    assert "hunter2" not in out
    assert '"password":"***"' in out
    quiet.close_connection(conn)

    # a misspelt secret key is refused, and its value is masked in the
    # lines written before that
    with pytest.raises(HostError) as e:
        loud.create_connection(dict(session_params(gateway),
                                    pasword="hunter3"))
    assert "pasword" in e.value.text
    out = capfd.readouterr().out
    assert "hunter3" not in out
    assert '"pasword":"***"' in out


# A value with a NUL or another control character that an error echoes:
# the general and JavaScript-host families read the error text up to its
# first NUL, so the echo escapes them and the whole text, its stack
# included, arrives.
@pytest.mark.parametrize("family", [GoHost, JsHost, RHost])
@pytest.mark.parametrize("key,value,echoed", [
    ("sslmode", "DISABLE\0...", r"DISABLE\x00..."),
    ("sslcrc", "ALLOW\0x", r"ALLOW\x00x"),
    ("tmode", "ANSI\0\x01", r"ANSI\x00\x01"),
    ("sslprotocol", "TLSv1.2\0\n", r"TLSv1.2\x00\x0a"),
])
def test_an_echoed_value_arrives_whole(corvanta_library, family, key, value,
                                       echoed):
    with pytest.raises(HostError) as e:
        family(corvanta_library).parse_params({key: value})
    first, _, rest = e.value.text.partition("\n")
    assert first == ("Invalid argument %s was specified for the %s "
                     "connection parameter" % (echoed, key))
    assert rest.startswith(" at "), e.value.text


# The text is one JSON object: nothing but blanks may follow it, through
# every family.
@pytest.mark.parametrize("family", [GoHost, JsHost, RHost])
@pytest.mark.parametrize("text", [
    '{"log":"9"} garbage', '{"log":"9"}{"log":"10"}', '{"log":"9"} /* c */',
    b'{"log":"9"}\xff', '{"log":"9"}]',
])
def test_text_after_the_object_is_refused(corvanta_library, family, text):
    host = family(corvanta_library)
    with pytest.raises(HostError) as e:
        host.parse_params(text)
    assert e.value.text.startswith(
        "Unable to parse JSON connection parameters\n"), e.value.text
    assert "\nCaused by json: parse error at line 1, column " in e.value.text
    assert "expected the end of the text after the value, found " in \
        e.value.text
    assert host.parse_params('{"log":"9"} \n') in (9, (9, 1))


# A host with a NUL would have an address literal read up to the NUL: the
# text names another host than the one connected to. It is refused before
# any connection is made.
@pytest.mark.parametrize("family", [GoHost, JsHost, RHost])
def test_a_nul_in_the_host_is_refused(gateway, corvanta_library,
                                      session_params, family):
    host = family(corvanta_library)
    host.close_connection(host.create_connection(session_params(gateway)))
    seen = len(gateway.connections)
    with pytest.raises(HostError) as e:
        host.create_connection(dict(session_params(gateway),
                                    host="127.0.0.1\0evil.invalid"))
    assert e.value.text.startswith(
        r"Invalid argument 127.0.0.1\x00evil.invalid was specified for the "
        "host connection parameter\n"), e.value.text
    assert len(gateway.connections) == seen
