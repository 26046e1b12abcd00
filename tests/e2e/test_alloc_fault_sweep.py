"""A failed allocation never ends the process, and never leaves a load
unsaid. A host process of the release library runs, under an allocator
whose Nth operator new fails (alloc_fault.cpp, preloaded), a Bulkfill that
commits, a Bulkdrain read to its end, a Bulkdrain partly read and
cancelled, a Bulkfill left open and the close of the connection with that
load open (alloc_fault_host.py). N is sampled
over the whole of that run, whose allocations a run with nothing failing
counts first, step by step: each step's allocations are cut into equal
stretches (the close, the way out, into the most), and one N falls in
each, at a place drawn afresh each run (CVT_ALLOC_FAULT_SEED repeats a
draw). One allocation fails, or three in a row; in the close, also eight
in a row, which fail every step of the close from where they start. For
each N:

- the process is not ended (std::terminate would abort it, a job left
  half connected would crash it);
- a load still open on the gateway once the connection is closed is
  named as left open by an error the host was given;
- no session is left: every session the gateway saw has ended while the
  host process still lives.
"""

import json
import os
import random
import select
import subprocess
import sys

import pytest

from bulk_tables import fill_keys
from corvanta_gateway import real_peers
from harness_runner import find_harness
from host_fixture import E2E_PASSWORD, E2E_USER, find_library

HERE = os.path.dirname(os.path.abspath(__file__))
FAULT = "libcvt_alloc_fault.so"
BOUND = 120
LEFT_OPEN = "was left open: the load holds the table"
STEPS = ["bulkfill", "bulkdrain", "cancel", "autocommit off", "open load",
         "close"]

# The stretches of each step's allocations, by the number failing in a row.
STRETCHES = {1: {"bulkfill": 6, "bulkdrain": 4, "cancel": 4,
                 "autocommit off": 1, "open load": 5, "close": 8},
             3: {"bulkfill": 3, "bulkdrain": 2, "cancel": 2, "open load": 3,
                 "close": 5},
             8: {"close": 4}}
CASES = [(run, step, i, n) for run, by_step in STRETCHES.items()
         for step, n in by_step.items() for i in range(n)]
SEED = int(os.environ.get("CVT_ALLOC_FAULT_SEED") or
           random.SystemRandom().randrange(1 << 30))

_counted = {}


def params_of(gw):
    return {"host": "127.0.0.1", "dbs_port": str(gw.port),
            "sslmode": "DISABLE", "logmech": "QX2", "user": E2E_USER,
            "password": E2E_PASSWORD}


class HostRun:
    """The host process on a gateway of its own: its report, and the
    gateway to look at while the process still lives."""

    def __init__(self, make_qx2_gateway, fail_at, run):
        fault = find_harness(FAULT, "CVT_ALLOC_FAULT")
        library = find_library()
        if fault is None or library is None:
            real_peers.unavailable("%s or libcorvantasql.so is not built"
                                   % FAULT)
        self.gateway = make_qx2_gateway({E2E_USER: E2E_PASSWORD})
        fill_keys(self.gateway, "x", 30)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "alloc_fault_host.py"),
             library],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, LD_PRELOAD=fault))
        try:
            self.proc.stdin.write(json.dumps({
                "params": params_of(self.gateway), "fail_at": fail_at,
                "run": run}) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        # A host whose run hangs (a way out that never comes back) fails
        # the case instead of holding the run.
        ready, _, _ = select.select([self.proc.stdout], [], [], BOUND)
        if not ready:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail("the host process gave no report within %d s "
                        "(allocation %d failing, %d in a row, seed %d)"
                        % (BOUND, fail_at, run, SEED))
        line = self.proc.stdout.readline()
        if not line:
            _, err = self.proc.communicate(timeout=BOUND)
            pytest.fail("the host process ended (exit %s) with no report "
                        "(allocation %d failing, %d in a row, seed %d): %s"
                        % (self.proc.returncode, fail_at, run, SEED,
                           err[-3000:]))
        self.report = json.loads(line)

    def finish(self):
        _, err = self.proc.communicate("exit\n", timeout=BOUND)
        assert self.proc.returncode == 0, err[-3000:]


def whole_run(make_qx2_gateway):
    """Where each step's allocations begin and end in the run with nothing
    failing, once a process."""
    if not _counted:
        h = HostRun(make_qx2_gateway, 0, 1)
        h.finish()
        assert [s[:2] for s in h.report["steps"]] == \
            [[name, None] for name in STEPS], h.report
        # The first close took the handle.
        assert "is not a valid connection pool handle" in h.report["again"]
        begin = 0
        for name, _, _, end in h.report["steps"]:
            _counted[name] = (begin, end)
            begin = end
    return _counted


@pytest.mark.parametrize("run,step,stretch,stretches", CASES,
                         ids=["%d-in-a-row-%s-%d-of-%d" % c for c in CASES])
def test_a_failed_allocation_is_an_error_and_leaves_nothing_unsaid(
        make_qx2_gateway, run, step, stretch, stretches):
    begin, end = whole_run(make_qx2_gateway)[step]
    draw = random.Random("%d %d %s %d" % (SEED, run, step, stretch)).random()
    place = (stretch + draw) / stretches
    # A run's count varies with the threads' timing (a close's by a fifth):
    # an N that fell past this run's end is placed again, a little earlier
    # in the step as this run counted it.
    for attempt in range(4):
        fail_at = begin + 1 + int(place * (end - begin))
        h = HostRun(make_qx2_gateway, fail_at, run)
        if h.report["failed"] or attempt == 3:
            break
        h.finish()
        ends = [0] + [counted for _, _, _, counted in h.report["steps"]]
        begin, end = ends[STEPS.index(step)], ends[STEPS.index(step) + 1]
        place *= 0.8
    report, gw = h.report, h.gateway
    said = [text for _, text, _, _ in report["steps"] if text]
    if report["again"]:
        said.append(report["again"])
    context = {"fail_at": fail_at, "run": run, "step": (begin, end),
               "seed": SEED, "report": report}
    try:
        assert report["failed"] >= 1, context
        # Every session ends while the process lives.
        assert gw.wait_for(lambda: all(c.closed for c in gw.connections),
                           timeout=BOUND), \
            ([c.conn_id for c in gw.connections if not c.closed], context)
        # A load still holding its table was named as left open.
        if gw.bulk.loads:
            assert any(LEFT_OPEN in text for text in said), \
                (list(gw.bulk.loads), context)
    finally:
        h.finish()
