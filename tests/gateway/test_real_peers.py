"""A missing real peer skips a test on a developer's machine and fails it
under CI, with the Debian package in the message; missing at a test file's
top, it skips that file alone."""

import os
import subprocess
import sys

import pytest

from corvanta_gateway import real_peers

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("ci,outcome", [
    (None, pytest.skip.Exception),
    ("0", pytest.skip.Exception),
    ("1", pytest.fail.Exception),
])
def test_a_missing_peer_fails_only_under_ci(monkeypatch, ci, outcome):
    if ci is None:
        monkeypatch.delenv("CVT_CI", raising=False)
    else:
        monkeypatch.setenv("CVT_CI", ci)
    with pytest.raises(outcome) as e:
        real_peers.missing("chromium", "chromium")
    assert "chromium is not installed (Debian package chromium)" in \
        str(e.value)
    with pytest.raises(outcome) as e:
        real_peers.import_module("no_such_module_here", "python3-nothing")
    assert "no_such_module_here" in str(e.value)
    assert "python3-nothing" in str(e.value)


def test_a_module_that_is_there_is_returned(monkeypatch):
    monkeypatch.setenv("CVT_CI", "1")
    assert real_peers.import_module("json", "python3").dumps([]) == "[]"


NEEDS_MISSING = '''
from corvanta_gateway import real_peers

peer = real_peers.import_module("no_such_module_here", "python3-nothing")


def test_uses_the_peer():
    assert peer
'''

OTHER = '''
def test_another_file():
    pass
'''


def run_pytest(tmp_path, ci, *flags):
    """pytest in a process of its own over a file whose top imports a
    missing module and a file that needs nothing."""
    (tmp_path / "test_needs_missing.py").write_text(NEEDS_MISSING)
    (tmp_path / "test_other.py").write_text(OTHER)
    env = {k: v for k, v in os.environ.items()
           if k not in ("CVT_CI", "PYTEST_ADDOPTS", "PYTEST_XDIST_WORKER")}
    env["PYTHONPATH"] = HERE
    if ci:
        env["CVT_CI"] = "1"
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs",
                        "-p", "no:cacheprovider", *flags, str(tmp_path)],
                       cwd=str(tmp_path), env=env, capture_output=True,
                       text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def test_a_missing_module_skips_only_its_own_file(tmp_path):
    rc, out = run_pytest(tmp_path, ci=False)
    assert rc == 0, out
    assert "1 passed, 1 skipped" in out, out
    assert "the Python module no_such_module_here is not installed " \
           "(Debian package python3-nothing)" in out, out


def test_under_ci_a_missing_module_fails_the_run(tmp_path):
    rc, out = run_pytest(tmp_path, ci=True)
    assert rc != 0, out
    assert "skipped" not in out, out
    assert "python3-nothing" in out and "CI runs every test" in out, out
    # As CI runs pytest: the other files still run.
    rc, out = run_pytest(tmp_path, True, "--continue-on-collection-errors")
    assert rc != 0, out
    assert "1 passed, 1 error" in out, out
