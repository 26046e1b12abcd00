"""The OID arcs the gateway's logon mechanisms speak: the defaults, or the
arcs a library was built with (the environment, the command line, a build
tree's file). OIDs in DER worked out by hand."""

import os
import subprocess
import sys

import pytest

from corvanta_gateway import jwt, ldap, oid_arcs, qx2, qxnego
from test_gateway_ldap import H

_GATEWAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corvanta_gateway")


def _mechanisms():
    q = qx2.QX2Mechanism(users={"u": "p"})
    return {"QX2": q, "LDAP": ldap.LdapMechanism(users={"u": "p"}), "JWT": jwt.JwtMechanism("t.t."),
            "QXNEGO": qxnego.QxnegoMechanism(qxnego.parse_offer("QX2", {"qx2": q}))}


# 1.3.6.1.4.1.32473 is 2b 06 01 04 01 81 fd 59; 1.2.840.1 is 2a 86 48 01.
@pytest.mark.parametrize("env, expected", [
    (None, {"QX2": "2b 06 01 04 01 81 fd 59 01 01 09", "LDAP": "2b 06 01 04 01 81 fd 59 01 14",
            "JWT": "2b 06 01 04 01 81 fd 59 02 04", "QXNEGO": "2b 06 01 04 01 81 fd 59 02 03"}),
    ("1.2.840.1.7 1.2.840.1.200", {"QX2": "2a 86 48 01 07 01 09", "LDAP": "2a 86 48 01 07 14",
                                   "JWT": "2a 86 48 01 81 48 04", "QXNEGO": "2a 86 48 01 81 48 03"}),
])
def test_each_mechanism_speaks_the_arcs_it_is_given(monkeypatch, env, expected):
    if env is None:
        monkeypatch.delenv(oid_arcs.ENV, raising=False)
    else:
        monkeypatch.setenv(oid_arcs.ENV, env)
    got = {name: m.oid for name, m in _mechanisms().items()}
    assert got == {name: H(der) for name, der in expected.items()}


@pytest.mark.parametrize("text", ["1.3.6.1", "1.3.6.1 x.2", "1.2 3.4", "1.2,1.3,1.4", ""])
def test_a_bad_arc_text_is_refused(text):
    with pytest.raises(ValueError, match="two dotted OIDs"):
        oid_arcs.parse(text)


def test_a_build_tree_names_its_arcs(tmp_path):
    assert oid_arcs.from_build(str(tmp_path)) is None
    (tmp_path / oid_arcs.BUILD_FILE).write_text("1.2.840.1.7 1.2.840.1.200\n")
    assert oid_arcs.from_build(str(tmp_path)) == ("1.2.840.1.7", "1.2.840.1.200")


def test_the_command_line_refuses_bad_arcs():
    out = subprocess.run([sys.executable, _GATEWAY, "--port", "0", "--no-tls", "--oid-arcs", "1.2.x 1.3"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 2
    assert "two dotted OIDs" in out.stderr
