"""A failed allocation in any exported call is an error of that call, and
leaves the library's record of the database true. A host process of the
release library (alloc_fault_host.py), under an allocator whose Nth
operator new fails (alloc_fault.cpp, preloaded), sweeps one call at a time:
connect, a query and its fetch, a bound batch, a Bulkfill's open, an insert
into an open load, an auto-commit Bulkfill INSERT (which ends its own load,
and is then tried again on the same connection), COMMIT and ROLLBACK of a
load, a Bulkdrain's open and
its fetch, ping, cancel and close, and a request the gateway stalls that
ends by its own time-out or by a cancel. Each call is swept with
allocation N failing alone and with every allocation from N on failing.

The sweep is deterministic: the host counts the call's allocations with
none failing (on the call's second run: its first in a process makes what
later ones find made), and takes every stride-th N from an offset. The
stride is at most RUNS (7), so that RUNS runs of offsets one after another
cover every N of every call. The offset follows from the commit (its git
tree; outside a git checkout, the library's sources), so that a commit's
runs all take the same Ns and a failure found once is found again, unless
CVT_ALLOC_FAULT_OFFSET gives one. CVT_ALLOC_FAULT_PER_RUN sets how many Ns
a call takes in a run instead (a stride of its own; a number above every
call's count takes every N). A request that ends by its own time-out
waits a second at each N, so it takes a few Ns a run (PER_RUN_OF) from
the offset. Each test prints the Ns it covered.

Beside the sweep, a table: a cancel of a stalled request (its Start; a
fetch's Continue) for every k of the cancel's own allocations, from the
first until a cancel fails none.

After a call that ended in an error, before anything else runs on the
connection: the job sessions the call opened (a Bulkfill's or a
Bulkdrain's) are closed on the gateway.

After each N, with nothing failing any more:

- the process lives;
- the next requests on the connection each get their own answer or an
  error, never another request's reply ("SELECT 7" answers [[7]]);
- the rows committed before (eight in each t<i>) and the rows of a
  commit that said it succeeded (a batch's in t<i>, a load's in u<i>) are
  still there;
- a cancelled request has ended, and a second cancel says so only then;
- a request that its time-out or a cancel ended has ended, with an error
  (a second cancel, with nothing failing, ends one that a failed cancel
  left waiting);
- no session is left open once the connection is closed;
- a load still open on the gateway was named as left open by an error the
  host was given;
- a commit that failed with its rows committed said that they were,
  wherever it failed (past the job, the call's last resort says it);
- the auto-commit INSERT tried again loads its rows, or is refused with
  words that name the load that holds the table (unless the failure
  closed the connection's session, which every later request is told).
"""

import json
import os
import re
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
# A ROLLBACK whose END LOADING went out but whose DELETE never ran.
ROWS_KEPT = ("was not rolled back: END LOADING, which ends the load and "
             "keeps its rows in the table, went out")
# What every request on a connection whose session a failure closed is
# told.
CLOSED = "Connection is closed: an earlier request's reply was not read"
# The runs (days) over which the Ns of a call are covered, each run taking
# every RUNS-th N; or, when CVT_ALLOC_FAULT_PER_RUN is given, the Ns a call
# takes in one run, whatever the stride comes to.
RUNS = 7
PER_RUN = int(os.environ.get("CVT_ALLOC_FAULT_PER_RUN") or 0)
# A call each of whose Ns waits out a request time-out (a whole second)
# takes this many Ns a run, wherever the offset puts them, unless
# CVT_ALLOC_FAULT_PER_RUN says otherwise.
PER_RUN_OF = {"timeout": 8}
FROM_N_ON = 1 << 40
# The calls that wait out a time-out first, so that no worker is left
# with one at the end of the run.
CALLS = ["timeout", "connect", "query", "batch", "fill open", "fill insert",
         "fill autocommit", "commit", "rollback", "drain open", "drain fetch",
         "ping", "cancel", "close", "cancelled"]
# The calls that meet a request the gateway stalls until an Abort.
STALLING = ("cancel", "timeout", "cancelled")


def commit_offset():
    """A number that follows from the commit under test: its git tree
    (what the commit holds, whatever its message or parents); outside a
    git checkout, a digest of the sources of the library."""
    root = os.path.abspath(os.path.join(HERE, "..", ".."))
    try:
        out = subprocess.run(["git", "-C", root, "rev-parse", "HEAD^{tree}"],
                             capture_output=True, text=True, timeout=60)
        tree = out.stdout.strip() if out.returncode == 0 else ""
    except OSError:
        tree = ""
    if re.fullmatch(r"[0-9a-f]{40,64}", tree):
        return int(tree[:12], 16)
    import hashlib
    digest = hashlib.sha256()
    for room in ("corvantasql", "marvek", "platform", "src"):
        for folder, dirs, files in sorted(os.walk(os.path.join(root, room))):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                digest.update(os.path.relpath(path, root).encode() + b"\0")
                with open(path, "rb") as f:
                    digest.update(f.read())
    return int(digest.hexdigest()[:12], 16)


OFFSET = int(os.environ.get("CVT_ALLOC_FAULT_OFFSET") or commit_offset())
# The calls of a thousand allocations and more, and the time-out's, whose
# every N waits a second, are swept in parts side by side, each part a host
# of its own that takes every part-th N of the run.
PARTS = {"close": 4, "rollback": 4, "fill open": 4, "drain open": 2,
         "commit": 2, "fill autocommit": 4, "timeout": 2}
CASES = [(call, run, part) for call in CALLS for run in (1, FROM_N_ON)
         for part in range(PARTS.get(call, 1))]


def params_of(gw):
    return {"host": "127.0.0.1", "dbs_port": str(gw.port),
            "sslmode": "DISABLE", "logmech": "QX2", "user": E2E_USER,
            "password": E2E_PASSWORD}


class HostRun:
    """The host process on a gateway of its own, read a line at a time."""

    def __init__(self, gateway, call, run, part, **given):
        fault = find_harness(FAULT, "CVT_ALLOC_FAULT")
        library = find_library()
        if fault is None or library is None:
            real_peers.unavailable("%s or libcorvantasql.so is not built"
                                   % FAULT)
        self.gateway, self.where = gateway, "%s, run %d" % (call, run)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "alloc_fault_host.py"),
             library],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, LD_PRELOAD=fault))
        self.send({"params": params_of(gateway), "call": call, "run": run,
                   "per_run": PER_RUN or PER_RUN_OF.get(call, 0),
                   "runs": RUNS, "offset": OFFSET,
                   "part": part, "parts": PARTS.get(call, 1), **given})

    def send(self, line):
        try:
            self.proc.stdin.write((line if isinstance(line, str)
                                   else json.dumps(line)) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def line(self, last=None):
        # A host whose call hangs (a way out that never comes back) fails
        # the case instead of holding the run.
        ready, _, _ = select.select([self.proc.stdout], [], [], BOUND)
        if not ready:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail("the host process gave no report within %d s (%s) "
                        "after %s" % (BOUND, self.where, last))
        text = self.proc.stdout.readline()
        if not text:
            _, err = self.proc.communicate(timeout=BOUND)
            pytest.fail("the host process ended (exit %s) with no report "
                        "(%s) after %s: %s" % (self.proc.returncode,
                                               self.where, last,
                                               err[-3000:]))
        return json.loads(text)

    def finish(self):
        _, err = self.proc.communicate("exit\n", timeout=BOUND)
        assert self.proc.returncode == 0, err[-3000:]


def brief(report):
    """The report as one text, each error text cut to its first line."""
    def cut(v):
        if isinstance(v, str):
            return v.splitlines()[0][:400] if v else v
        if isinstance(v, list):
            return [cut(x) for x in v]
        return v
    return json.dumps({k: cut(v) for k, v in report.items()})


def own_answers(report, counts):
    """The next requests' answers: each its own, or an error."""
    (seven, err7), (count, err_count) = report["next"]
    assert err7 or seven == [[7]], ("SELECT 7 answered", seven, brief(report))
    assert err_count or count in ([[n]] for n in counts), \
        ("the table's count answered", count, counts, brief(report))


def counts_of(call, report, said):
    """The rows t<i> (eight committed) and u<i> (the load's table) may
    hold after this N: what a call that said it succeeded made must be
    there; a call that failed may have made it or not. A load that was
    never committed leaves u<i> empty (its rollback empties the table),
    unless an error said that the rollback's END LOADING kept them."""
    failed = bool(report.get("error"))
    t = {8, 8 + 37} if call == "batch" and failed else \
        {8 + 37} if call == "batch" else {8}
    u = {0}
    if call in ("commit", "fill autocommit"):
        u = {0, 8} if failed else {8}
    if call == "fill autocommit" and report.get("retry") is None:
        # The retry loaded its eight rows, after ending any load left.
        u = {n + 8 for n in u} | ({8} if failed else set())
    if any(ROWS_KEPT in text for text in said):
        u = {0, 8}
    return t, u


def check_case(gw, call, report, seen):
    i = report["case"]
    said = [report.get(k) for k in ("error", "retry", "close",
                                    "close again", "drain close")]
    said = [text for text in said if text]
    t_counts, u_counts = counts_of(call, report, said)
    if "next" in report:
        own_answers(report, t_counts)
    if report.get("own answer") is not None and not report.get("error"):
        assert report["own answer"], report
    if call == "ping":
        assert report["ping"] in (0, 1), report
    if call in ("timeout", "cancelled"):
        # The request ends, in an error, by its time-out or the cancel; one
        # that a failed cancel left waiting, by a second cancel.
        assert report.get("error") or report.get("stalled error"), \
            brief(report)
        if call == "timeout" and not report["failed"]:
            assert "[Error 531]" in report["error"], brief(report)
        if call == "cancelled":
            assert report["ended"] or report["ended after again"], \
                ("the cancelled request still waits", brief(report))
            assert report.get("cancel again") is None, brief(report)
    if call in ("cancel", "cancel fetch"):
        # A cancel that says it succeeded has ended the request; a second
        # one, after one that failed, too.
        if not report.get("error"):
            assert report["stalled ended"], ("the cancelled request still "
                                             "waits", brief(report))
        assert report["cancel again"] is None, brief(report)
        assert report["ended after again"], \
            ("the request still waits after a second cancel", brief(report))
    # Every session of this N ends while the process lives.
    mine = [c for c in gw.connections if c.conn_id not in seen]
    assert gw.wait_for(lambda: all(c.closed for c in mine), timeout=BOUND), \
        ([c.conn_id for c in mine if not c.closed], brief(report))
    seen.update(c.conn_id for c in mine)
    # The rows committed before, and those a commit said it made, are
    # still there.
    (n,), = gw.query("SELECT count(*) FROM t%d" % i)
    assert n in t_counts, ("rows in t%d" % i, n, t_counts, brief(report))
    # A load still holding its table was named as left open.
    # (A load is known by its table as BEGIN LOADING named it, perhaps
    # quoted and qualified.)
    if any(k.replace('"', "").split(".")[-1] == "U%d" % i
           for k in gw.bulk.loads):
        assert any(LEFT_OPEN in text for text in said), \
            (list(gw.bulk.loads), brief(report))
    else:
        (n,), = gw.query("SELECT count(*) FROM u%d" % i)
        assert n in u_counts, ("rows in u%d" % i, n, u_counts, brief(report))
        if call == "commit" and n and report.get("commit error"):
            # A commit that failed after its rows were committed says so,
            # wherever it failed: past the job, the exported call's last
            # resort tells the load's words.
            assert "committed" in report["commit error"], brief(report)
    if call == "fill autocommit" and report.get("retry") and \
            CLOSED not in report["retry"]:
        # The same INSERT again on the same connection loads its rows, or
        # is refused with words that name the load left holding the table,
        # and what ends it: never a refusal that names nothing (rows on a
        # load session that no load has, error tables an earlier load left).
        # Unless the failure closed the connection's session itself, which
        # every later request is told.
        assert LEFT_OPEN in report["retry"], brief(report)


def job_sessions_closed(gw, before_call, line):
    """A call that ended in an error has closed the job sessions it
    opened, before it returned: none is left for the connection's close."""
    mine = [c for c in gw.connections if c.conn_id not in before_call
            and c.connect_function in (1, 2)]
    try:
        gw.wait_for(lambda: all(c.closed for c in mine), timeout=BOUND)
    except TimeoutError:
        pytest.fail("job sessions left open %d s after the call's error "
                    "(case %d): %s; the error: %s"
                    % (BOUND, line["case"],
                       ["%s (connect function %s)" % (c.conn_id, c.connect_function)
                        for c in mine if not c.closed],
                       line.get("error", "").splitlines()[0][:400]))


def stalling_host(gw, call, run, part, **given):
    """The host, on a gateway that stalls what the call meets: a request
    marked stall_me until its Abort; for "cancel fetch", the first
    Continue after the host asked for it ({"await": "stall a Continue"}),
    of a response a row per message, until an Abort comes after it."""
    if call in STALLING:
        gw.script.on(kind="Start", sql=re.compile("stall_me")).stall()
    gw.continues_to_stall, gw.continues_stalled = 0, 0
    if call == "cancel fetch":
        gw.settings.response_limit_cap = 1

        class AbortSince:
            """Set once an Abort came after the Continue held."""
            aborts = 0

            def is_set(self):
                return len(gw.received("Abort")) > self.aborts
        release = AbortSince()

        def asked_for(conn, header, text):
            if not gw.continues_to_stall:
                return False
            gw.continues_to_stall -= 1
            gw.continues_stalled += 1
            release.aborts = len(gw.received("Abort"))
            return True
        gw.script.on(kind="Continue", when=asked_for).hold(release)
    return HostRun(gw, call, run, part, **given)


def stalled_count(gw, call):
    """The stalled messages the gateway has received so far."""
    if call == "cancel fetch":
        return gw.continues_stalled
    return len([m for m in gw.received("Start")
                if b"stall_me" in bytes(m.clear or b"")])


def sweep(make_qx2_gateway, call, run, part, **given):
    """Runs the host on a gateway of its own and checks each N's report
    as it comes; the summary and the reports."""
    gw = make_qx2_gateway({E2E_USER: E2E_PASSWORD})
    fill_keys(gw, "x", 30)
    # Each case's tables, made before it starts: t<i> with eight committed
    # rows, u<i> empty.
    made = 0

    def make_tables(upto):
        nonlocal made
        for i in range(made, upto):
            gw.query("CREATE TABLE t%d (k INTEGER, v VARCHAR(20))" % i)
            gw.query("INSERT INTO t%d VALUES %s" % (i, ", ".join(
                "(%d, 'r%d')" % (k, k) for k in range(1, 9))))
            gw.query("CREATE TABLE u%d (k INTEGER, v VARCHAR(20))" % i)
        made = max(made, upto)
    make_tables(2)
    h = stalling_host(gw, call, run, part, **given)
    seen = set()
    before_call = set()
    stalled_before = 0
    reports = []
    report = None
    try:
        while True:
            line = h.line(report)
            if line.get("await") == "tables":
                make_tables(line["upto"])
                h.send("go")
                continue
            if line.get("await") == "call":
                # The sessions there before the call; those it opens after
                # are its own.
                before_call = {c.conn_id for c in gw.connections}
                stalled_before = stalled_count(gw, call)
                h.send("go")
                continue
            if line.get("await") == "stalled yet":
                # Asked again and again while the request is on its way:
                # each answer waits a little for it.
                try:
                    gw.wait_for(
                        lambda: stalled_count(gw, call) > stalled_before,
                        timeout=0.05)
                    h.send("yes")
                except TimeoutError:
                    h.send("no")
                continue
            if line.get("await") == "stall a Continue":
                gw.continues_to_stall += 1
                h.send("go")
                continue
            if line.get("await") == "call failed":
                job_sessions_closed(gw, before_call, line)
                h.send("go")
                continue
            if "await" in line:
                gw.wait_for(lambda: stalled_count(gw, call) > line["case"],
                            timeout=BOUND)
                h.send("go")
                continue
            if "covered" in line:
                summary = line
                break
            report = line
            # Shown with a failure: what each N did.
            print(brief(report))
            check_case(gw, call, report, seen)
            reports.append(report)
            h.send("next")
    finally:
        h.finish()
    return summary, reports


@pytest.mark.parametrize("call,run,part", CASES,
                         ids=["%s-%s%s" % (c, "one" if r == 1 else "from-N-on",
                                           "-%d" % p if c in PARTS else "")
                              for c, r, p in CASES])
def test_a_failed_allocation_is_the_calls_error_and_leaves_the_record_true(
        make_qx2_gateway, call, run, part):
    summary, reports = sweep(make_qx2_gateway, call, run, part)
    print("%s, %s: %d allocations; N covered from %d by %d: %s"
          % (call, "one failing" if run == 1 else "failing from N on",
             summary["count"], summary["offset"] + 1, summary["stride"],
             summary["covered"]))
    assert summary["count"] > 0
    # The allocator failed what it was told to: an N the call reached
    # failed (a call's count varies a little with the threads' timing).
    assert all(r["failed"] or r["counted"] < r["fail_at"]
               for r in reports if r["fail_at"]), summary


@pytest.mark.parametrize("call", ["cancel", "cancel fetch"])
@pytest.mark.parametrize("run", [1, FROM_N_ON], ids=["one", "from-N-on"])
def test_a_cancel_whose_kth_allocation_fails_still_ends_its_request(
        make_qx2_gateway, call, run):
    """A request the gateway stalls (its Start; a fetch's Continue) and a
    cancel whose kth allocation fails, alone or with every one after it,
    for every k from the first until a cancel fails none. Only the
    cancel's own thread is counted, so that k is the cancel's kth
    allocation: the end of the request's context runs its callbacks on
    that thread, so its allocations are among them. A cancel that says it
    succeeded has ended the request; one that failed leaves it for a
    second cancel, with nothing failing, to end (check_case)."""
    summary, reports = sweep(make_qx2_gateway, call, run, 0,
                             until_clean=True, one_thread=True)
    print("%s, %s: %d allocations; every k up to %d"
          % (call, "one failing" if run == 1 else "failing from k on",
             summary["count"], summary["covered"][-1]))
    # The last k failed nothing: every allocation before it was tried.
    assert reports[-1]["fail_at"] == summary["covered"][-1]
    assert not reports[-1]["failed"], brief(reports[-1])
    assert all(r["failed"] for r in reports[2:-1]), summary
