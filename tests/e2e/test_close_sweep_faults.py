"""A connection's close whose first allocations fail still ends every rows
handle of the connection and every session. A host process of the release
library (close_fault_host.py), under an allocator whose Nth operator new
fails (alloc_fault.cpp, preloaded), opens a connection with a plain
query's rows handle and a Bulkdrain export's, each partly read, and closes
the connection with allocation N of the close failing alone, or with every
allocation from N on failing, for each of the close's first allocations.

After each close, with nothing failing any more:

- a fetch on either rows handle is an error that says its connection was
  closed, never a row or a clean end of the data;
- a close of either rows handle says the same, and a fetch after it that
  the handle is no valid one (nothing of it is kept);
- every session of the case (the application's, the export's control
  session and its two export sessions) has ended on the gateway while the
  process lives.
"""

import json
import os
import select
import subprocess
import sys

import pytest

from bulk_tables import fill_keys
from corvanta_gateway import real_peers
from harness_runner import find_harness
from host_fixture import find_library

HERE = os.path.dirname(os.path.abspath(__file__))
FAULT = "libcvt_alloc_fault.so"
BOUND = 120
# The close's first allocations, each failing alone and with every one
# after it.
FIRST = 20
FROM_N_ON = 1 << 40
CASES = [[0, 1]] + [[n, run] for run in (1, FROM_N_ON)
                    for n in range(1, FIRST + 1)]


class HostRun:
    """The host process, read a line at a time."""

    def __init__(self, params):
        fault = find_harness(FAULT, "CVT_ALLOC_FAULT")
        library = find_library()
        if fault is None or library is None:
            real_peers.unavailable("%s or libcorvantasql.so is not built"
                                   % FAULT)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "close_fault_host.py"),
             library],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, LD_PRELOAD=fault))
        self.send({"params": params, "cases": CASES})

    def send(self, line):
        self.proc.stdin.write((line if isinstance(line, str)
                               else json.dumps(line)) + "\n")
        self.proc.stdin.flush()

    def line(self, last):
        ready, _, _ = select.select([self.proc.stdout], [], [], BOUND)
        if not ready:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail("the host process gave no report within %d s after "
                        "%s" % (BOUND, last))
        text = self.proc.stdout.readline()
        if not text:
            _, err = self.proc.communicate(timeout=BOUND)
            pytest.fail("the host process ended (exit %s) after %s: %s"
                        % (self.proc.returncode, last, err[-3000:]))
        return json.loads(text)

    def finish(self):
        if self.proc.returncode is not None:
            return
        _, err = self.proc.communicate("exit\n", timeout=BOUND)
        assert self.proc.returncode == 0, err[-3000:]


def test_a_close_out_of_memory_ends_every_rows_handle_and_session(
        gateway, session_params):
    fill_keys(gateway, "x", 800)
    h = HostRun(session_params(gateway))
    seen = set()
    report = None
    try:
        while True:
            report = h.line(report)
            if report.get("done"):
                break
            print(json.dumps(report))
            for name, (row, err) in sorted(report["fetch"].items()):
                handle = report["handles"][name]
                # An error that says the connection was closed, never a
                # row or the end of the data.
                assert row is None and err, (name, report)
                assert err == "%d is a rows handle whose connection was " \
                    "closed (connection handle %d)" % \
                    (handle, report["conn"]), (name, report)
                # The host's close says so too, and is the handle's end.
                assert report["close rows"][name] == err, (name, report)
                assert report["fetch closed"][name] == \
                    [None, "%d is not a valid rows handle" % handle], \
                    (name, report)
            # Every session of the case ends while the process lives.
            mine = [c for c in gateway.connections if c.conn_id not in seen]
            assert len(mine) == 4, report
            assert gateway.wait_for(lambda: all(c.closed for c in mine),
                                    timeout=BOUND), \
                ([c.conn_id for c in mine if not c.closed], report)
            seen.update(c.conn_id for c in mine)
            if report["fail_at"]:
                # The allocator failed what it was told to, when the close
                # got that far (its count varies a little).
                assert report["failed"] or \
                    report["counted"] < report["fail_at"], report
            h.send("next")
    finally:
        h.finish()
