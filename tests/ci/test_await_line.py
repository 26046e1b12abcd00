"""scripts/await_line.py, the one way the scripts and tests start a
server in the background and wait for its line: the line is found however
late its file is made, a server that ends first or stays silent past the
bound is reported with its own output, and the shell's form (as
scripts/main.sh runs it) prints the port alone."""

import os
import subprocess
import sys
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
AWAIT = os.path.join(ROOT, "scripts", "await_line.py")
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import await_line  # noqa: E402


def _shell(tmp_path, server, bound=60):
    """Starts `server` (shell text) in the background as scripts/main.sh
    starts the gateway, output to a file, and waits for its line."""
    out = tmp_path / "server.out"
    script = ('(%s) >"%s" 2>&1 & pid=$!\n'
              '%s --pid $pid --file "%s" --pattern "legacy port ([0-9]+)" '
              '--bound %d --what "the test server"\nrc=$?\nkill $pid 2>/dev/null\n'
              'wait $pid 2>/dev/null\nexit $rc\n' % (server, out, AWAIT, out, bound))
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=120)


def test_a_line_written_into_a_file_made_late_is_found(tmp_path):
    # The file is not there when the wait begins: the shell's child has not
    # opened it yet (on one core it often has not).
    late = tmp_path / "late"
    out = subprocess.run(
        ["bash", "-c", '(sleep 0.5; { echo "hello"; echo "listening legacy port 4711"; } >"%s"; sleep 30) & '
         'pid=$!; %s --pid $pid --file "%s" --pattern "legacy port ([0-9]+)"; rc=$?; '
         'kill $pid; exit $rc' % (late, AWAIT, late)],
        capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "4711\n"
    assert out.stderr == ""


def test_a_server_that_ends_first_is_reported_with_its_output(tmp_path):
    t0 = time.monotonic()
    out = _shell(tmp_path, 'echo "cannot read --qx2-users: No such file"; exit 2')
    assert out.returncode == 1
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert lines == ["cannot read --qx2-users: No such file",
                     "scripts/await_line.py: the test server ended before it said it was listening "
                     "(its output is above)"]
    # Not the bound: the end is seen as it happens.
    assert time.monotonic() - t0 < 30


def test_a_silent_server_is_given_up_after_the_bound(tmp_path):
    out = _shell(tmp_path, 'echo "starting"; sleep 60', bound=1)
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        "starting",
        "scripts/await_line.py: the test server did not say it was listening within 1 s "
        "(its output is above)"]


def test_a_line_written_before_the_server_ended_is_still_found(tmp_path):
    out = _shell(tmp_path, 'echo "listening legacy port 99"; exit 0')
    assert out.returncode == 0, out.stderr
    assert out.stdout == "99\n"


def test_start_gives_the_process_and_its_match(tmp_path):
    proc, m = await_line.start(["bash", "-c", "echo 'legacy port 1234'; exec sleep 60"],
                               r"legacy port (\d+)", str(tmp_path / "out"))
    try:
        assert m.group(1) == "1234"
        assert proc.poll() is None
    finally:
        await_line.stop(proc)
    assert proc.returncode is not None


def test_start_ends_a_server_whose_line_never_comes(tmp_path):
    with pytest.raises(await_line.NoLine) as e:
        await_line.start(["bash", "-c", "echo 'no port here'; exec sleep 60"],
                         r"legacy port (\d+)", str(tmp_path / "out"), bound=1)
    assert e.value.output == "no port here\n"


def test_a_line_still_being_written_is_read_only_when_whole(tmp_path):
    # The server has written "port 12" of "port 12345" when the file is
    # first read, and the rest only at the next look: the wait must take
    # the whole line. alive() is asked before every read, so it writes the
    # rest at its second call.
    out = tmp_path / "out"
    out.write_text("starting\nlistening legacy port 12")
    calls = []

    def alive():
        calls.append(1)
        if len(calls) == 2:
            with open(out, "a") as f:
                f.write("345\n")
        return True

    m = await_line.await_line(0, str(out), r"legacy port ([0-9]+)", bound=60, alive=alive)
    assert m.group(1) == "12345"
    assert len(calls) >= 2


def test_the_last_line_of_a_server_that_ended_counts_without_its_newline(tmp_path):
    out = tmp_path / "out"
    out.write_text("listening legacy port 99")
    m = await_line.await_line(0, str(out), r"legacy port ([0-9]+)", bound=60, alive=lambda: False)
    assert m.group(1) == "99"


def test_the_shell_form_waits_out_a_half_written_line(tmp_path):
    # As scripts/main.sh runs it: the port's digits come in two writes a
    # while apart.
    out = _shell(tmp_path, 'printf "listening legacy port 12"; sleep 2; printf "345\\n"; sleep 60')
    assert out.returncode == 0, out.stderr
    assert out.stdout == "12345\n"
