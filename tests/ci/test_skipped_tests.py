"""scripts/skipped-tests.py, which fails a CI stage in which a test
skipped: it reads GoogleTest's XML reports and pytest's output, names
every skipped test with its reason, and tells a run without skips from one
whose output holds no count."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "skipped-tests.py")


def count(kind, path):
    r = subprocess.run([sys.executable, SCRIPT, kind, str(path)],
                       capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout


# A report as GoogleTest 1.12 writes it (GTEST_OUTPUT=xml:DIR/): a test
# that ran and one that skipped, with the skip's file, line and reason.
REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="0" disabled="0" errors="0" time="0.2" \
timestamp="2026-12-16T16:42:44.987" name="AllTests">
  <testsuite name="DiscoveryNss" tests="2" failures="0" disabled="0" \
skipped="%(skipped)d" errors="0" time="0.2" timestamp="2026-12-16T16:42:44.987">
    <testcase name="Rotates" file="discovery_nss_test.cpp" line="47" \
status="run" result="completed" time="0.2" timestamp="2026-12-16T16:42:44.987" \
classname="DiscoveryNss" />
    <testcase name="PlainNames" file="discovery_nss_test.cpp" line="75" \
status="run" result="%(result)s" time="0" timestamp="2026-12-16T16:42:44.988" \
classname="DiscoveryNss">%(why)s
    </testcase>
  </testsuite>
</testsuites>
"""
WHY = """
      <skipped message="discovery_nss_test.cpp:33&#x0A;libnss_wrapper is \
not installed"><![CDATA[discovery_nss_test.cpp:33
libnss_wrapper is not installed]]></skipped>"""


def test_gtest_reports(tmp_path):
    (tmp_path / "connect_test.xml").write_text(
        REPORT % {"skipped": 0, "result": "completed", "why": ""})
    assert count("gtest", tmp_path) == (
        0, "no test skipped (1 programs)\n")
    # A program that ran twice (it restarts itself) writes a second report.
    (tmp_path / "discovery_nss_test_1.xml").write_text(
        REPORT % {"skipped": 1, "result": "skipped", "why": WHY})
    rc, out = count("gtest", tmp_path)
    assert rc == 1
    assert out.splitlines() == [
        "skipped: discovery_nss_test: DiscoveryNss.PlainNames: "
        "discovery_nss_test.cpp:33 | libnss_wrapper is not installed",
        "1 tests skipped (2 programs): CI runs every test"]


def test_gtest_without_reports(tmp_path):
    assert count("gtest", tmp_path)[0] == 2
    (tmp_path / "cut.xml").write_text(REPORT[:200])
    assert count("gtest", tmp_path)[0] == 2


TESTS = """
import pytest


def test_runs():
    pass


def test_skips():
    pytest.skip("no peer here")
"""


@pytest.mark.parametrize("workers", [[], ["-n", "2"]])
def test_pytest_output(tmp_path, workers):
    if workers:
        pytest.importorskip("xdist")
    (tmp_path / "test_x.py").write_text(TESTS)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTEST_ADDOPTS", "PYTEST_XDIST_WORKER")}
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs",
                        "-p", "no:cacheprovider", *workers, str(tmp_path)],
                       cwd=str(tmp_path), env=env, capture_output=True,
                       text=True, timeout=120)
    out = tmp_path / "out"
    out.write_text(r.stdout)
    rc, text = count("pytest", out)
    assert rc == 1, text
    assert "test_x.py:10: no peer here" in text
    assert text.splitlines()[-1] == \
        "1 tests skipped (1 passed, 1 skipped): CI runs every test"


@pytest.mark.parametrize("closing, rc", [
    ("12 passed in 3.21s", 0),
    ("===== 12 passed, 2 warnings in 75.32s (0:01:15) =====", 0),
    ("1 failed, 11 passed, 3 skipped in 9.00s", 1),
    ("Interrupted: 1 error during collection", 2),
    ("", 2),
])
def test_pytest_closing_lines(tmp_path, closing, rc):
    out = tmp_path / "out"
    out.write_text("..s.\n" + closing + "\n")
    assert count("pytest", out)[0] == rc
