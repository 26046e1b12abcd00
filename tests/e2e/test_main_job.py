"""The main job (scripts/main.sh runs examples/session.py): a host opens a
session through the exported functions, creates a table, inserts rows with
bound values, selects them and prints them. Most tests here run the host
against a simulated gateway of the test session with the release library;
the last runs scripts/main.sh itself, with the gateway it starts."""

import json
import os
import subprocess

from corvanta_gateway import real_peers

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_SESSION = os.path.join(_ROOT, "examples", "session.py")


def run_session(library, params):
    # The parameters hold the password: they go through a pipe.
    return subprocess.run(["/usr/bin/python3", _SESSION, "--library", library,
                           "--params", "-"], input=json.dumps(params),
                          capture_output=True, text=True, timeout=120)


def test_the_main_job_inserts_and_prints_its_rows(gateway, corvanta_library,
                                                  session_params):
    out = run_session(corvanta_library.path, session_params(gateway))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "session opened: connection handle %s (log mask of " \
        "the parameters: 0)" % lines[0].split()[4]
    assert lines[1].startswith("CREATE TABLE demo (")
    assert "-- a batch of 3 rows: 3 inserted" in lines[2]
    assert "-- one row: 1 inserted" in lines[3]
    rows = [[c.strip() for c in line.split("|")]
            for line in lines[lines.index("SELECT * FROM demo ORDER BY id"):]
            if "|" in line]
    assert rows[0] == ["id", "name", "price", "population", "ratio",
                       "founded", "updated", "logo"]
    assert rows[1] == ["INTEGER(i)", "VARCHAR(s)", "DECIMAL(m)", "BIGINT(l)",
                       "FLOAT(d)", "DATE(u)", "TIMESTAMP(x)", "VARBYTE(b)"]
    assert rows[2:] == [
        ["1", "Lisbon", "12.50", "545923", "0.25", "1147-10-25",
         "2024-03-05 14:07:09", "0x89504e47"],
        ["2", "Reykjav\u00edk", "99.99", "139875", "1.5", "0874-01-01",
         "2024-03-06 08:00:00", "NULL"],
        ["3", "\u6771\u4eac", "NULL", "13960000", "-2.0", "1457-01-01",
         "NULL", "0x"],
        ["4", "Windhoek", ".05", "NULL", "NULL", "NULL",
         "2024-03-07 23:59:59", "0x0001"],
    ]
    assert lines[-3:] == ["(4 rows)", "DROP TABLE demo", "session closed"]
    # The rows went to the database as bound values (a batch of three, then
    # one row), not as SQL text; the table is gone again.
    inserts = [q for q in gateway.requests if q.text.startswith("INSERT")]
    assert [len(q.rows) for q in inserts] == [3, 1]
    assert _tables(gateway) == []
    assert gateway.connections[0].closed


def _tables(gateway):
    return gateway.query("SELECT name FROM sqlite_master WHERE type = 'table'")


def test_the_main_job_leaves_the_database_as_it_found_it(gateway, corvanta_library, session_params):
    # A second run against the same database creates its table again.
    for _ in range(2):
        out = run_session(corvanta_library.path, session_params(gateway))
        assert out.returncode == 0, out.stderr
        assert "(4 rows)" in out.stdout.splitlines()
        assert _tables(gateway) == []


def test_the_main_job_drops_its_table_when_a_step_fails(gateway, corvanta_library, session_params):
    gateway.script.on(kind="Start", sql="SELECT * FROM demo ORDER BY id").reply_error(
        3807, "Object 'demo' is busy.")
    out = run_session(corvanta_library.path, session_params(gateway))
    assert out.returncode == 1
    # The failed step's error is reported, not the drop's.
    assert "3807" in out.stderr, out.stderr
    assert _tables(gateway) == []


def test_the_main_job_reports_a_refused_session(corvanta_library):
    # Nothing listens on port 1 of the loopback address.
    out = run_session(corvanta_library.path,
                      {"host": "127.0.0.1", "dbs_port": "1",
                       "sslmode": "DISABLE", "logmech": "NONE",
                       "connect_timeout": "5000"})
    assert out.returncode == 1
    assert out.stderr.startswith("session.py: [Version ")
    assert "Traceback" not in out.stderr
    assert not [line for line in out.stderr.splitlines() if line.startswith(" at ")]
    assert "session opened" not in out.stdout


def test_the_main_command_runs_on_one_core(corvanta_library):
    """The README's first command itself, with its own gateway, on one core
    and a few times over: its start of the gateway and its wait for the
    port are what the tests above do not run. The release tree is built
    already, so its build step finds nothing to do."""
    tree = os.path.join(_ROOT, "build", "release")
    if os.path.dirname(os.path.dirname(corvanta_library.path)) != tree:
        # main.sh runs the library of the repository's release tree.
        real_peers.unavailable("scripts/main.sh runs %s, not the library "
                               "under test" % tree)
    # One of the cores this run was given (under taskset or a container's
    # share, core 0 may be none of them).
    core = str(sorted(os.sched_getaffinity(0))[-1])
    for run in range(3):
        out = subprocess.run(["taskset", "-c", core, os.path.join(_ROOT, "scripts", "main.sh")],
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, (run, out.stdout[-3000:], out.stderr[-3000:])
        lines = out.stdout.splitlines()
        assert "(4 rows)" in lines, (run, out.stdout)
        assert lines[-1] == "session closed", (run, out.stdout)
