"""A missing real peer skips a test on a developer's machine and fails it
under CI, with the Debian package in the message."""

import pytest

from corvanta_gateway import real_peers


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
