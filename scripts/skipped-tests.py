#!/usr/bin/python3
"""Counts the tests that skipped, from the test runners' own output, for
scripts/test.sh: CI runs every test, so a skip fails the run.

    scripts/skipped-tests.py gtest DIR    the GoogleTest programs' XML
                                          reports (GTEST_OUTPUT=xml:DIR/)
    scripts/skipped-tests.py pytest FILE  pytest's output (run with -rs)

Prints each skipped test with its reason, then the count. Exits 0 when no
test skipped, 1 when some did, 2 when the output holds no count (no report
was written, or pytest never reached its closing line)."""

import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402


def gtest(folder):
    tool_main.existing_dir_of(folder, "gtest DIR")
    reports = sorted(glob.glob(os.path.join(folder, "*.xml")))
    if not reports:
        print("no GoogleTest report in %s" % folder)
        return 2
    skipped = []
    for path in reports:
        program = re.sub(r"(_\d+)?\.xml$", "", os.path.basename(path))
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            print("%s: unreadable report (%s)" % (path, e))
            return 2
        for case in root.iter("testcase"):
            if case.get("result") != "skipped":
                continue
            why = case.find("skipped")
            text = why.get("message", "") if why is not None else ""
            skipped.append("%s: %s.%s: %s" % (
                program, case.get("classname"), case.get("name"),
                " | ".join(line for line in text.splitlines() if line)))
    return report(skipped, len(skipped), "%d programs" % len(reports))


# pytest's closing line: "3 passed, 1 skipped in 2.05s", possibly between
# rows of "=".
CLOSING = re.compile(r"^=*\s*(\d+ \w+.*) in [\d.]+s( \([^)]*\))?\s*=*$")
SKIPPED_LINE = re.compile(r"^SKIPPED \[\d+\] ")


def pytest(path):
    tool_main.existing_file_of(path, "pytest FILE")
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    closing = [m.group(1) for m in map(CLOSING.match, lines) if m]
    if not closing:
        print("no closing line of pytest in %s" % path)
        return 2
    m = re.search(r"(\d+) skipped", closing[-1])
    count = int(m.group(1)) if m else 0
    skipped = [line[len("SKIPPED "):] for line in lines
               if SKIPPED_LINE.match(line)]
    return report(skipped, count, closing[-1])


def report(skipped, count, what):
    for line in skipped:
        print("skipped: " + line)
    if count:
        print("%d tests skipped (%s): CI runs every test" % (count, what))
        return 1
    print("no test skipped (%s)" % what)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    if len(argv) != 3 or argv[1] not in ("gtest", "pytest"):
        print(__doc__)
        raise UserError("give gtest DIR or pytest FILE, not %r" % " ".join(argv[1:]))
    return gtest(argv[2]) if argv[1] == "gtest" else pytest(argv[2])


if __name__ == "__main__":
    tool_main.run(lambda: main(sys.argv), "scripts/skipped-tests.py")
