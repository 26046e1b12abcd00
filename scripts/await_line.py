#!/usr/bin/python3
"""Waits for a server started in the background to announce itself: the
first whole line of its output file that matches a pattern. The one way the
repository's scripts and tests start a server and wait for its line.

    scripts/await_line.py --pid PID --file OUT --pattern REGEX [--bound S] [--what TEXT]

prints the pattern's first group (or the whole line) and exits 0. When
the server ends first, or the bound (default 60 s) passes, it prints the
server's own output and one line that says which, and exits 1. The file
may not be there yet when it starts (the shell that started the server
may not have opened it).

From Python: start(argv, pattern, out_path) runs the server with its
standard output and error in out_path and returns (process, match);
await_line(pid, path, pattern) is the wait alone.
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402

BOUND = 60.0


class NoLine(UserError):
    """The server ended, or the bound passed, before its line came; the
    text holds its output."""

    def __init__(self, text, output):
        super().__init__(text, code=1)
        self.output = output


def _alive(pid):
    try:
        # A child that ended is reaped here, so that it does not look alive.
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # Not our child: a zombie of another parent counts as ended.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def await_line(pid, path, pattern, bound=BOUND, what="the server", alive=None):
    """The match of `pattern` in the first line of `path` that has it,
    waiting up to `bound` seconds while the process `pid` lives. `alive`
    (a function) says whether it lives, when the caller knows better."""
    rx = re.compile(pattern)
    alive = alive or (lambda: _alive(pid))
    deadline = time.monotonic() + bound
    while True:
        # Whether it lived is asked before the file is read: a server that
        # wrote its line and then ended is still found with its line.
        living = alive()
        text = _read(path)
        # While the server lives, its last line may be half-written ("port
        # 12" of "port 12345"): only lines it ended count. Once it has
        # ended, its last line is whole however it ends.
        whole = text[:text.rfind("\n") + 1] if living else text
        for line in whole.splitlines():
            m = rx.search(line)
            if m:
                return m
        if not living:
            raise NoLine("%s ended before it said it was listening "
                         "(its output is above)" % what, text)
        if time.monotonic() > deadline:
            raise NoLine("%s did not say it was listening within %d s "
                         "(its output is above)" % (what, bound), text)
        time.sleep(0.05)


def start(argv, pattern, out_path, bound=BOUND, what="the server", **popen):
    """Starts `argv` with its output in `out_path` and waits for its line:
    (the process, the match). On NoLine the process has been ended."""
    with open(out_path, "w") as out:
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, **popen)
    try:
        m = await_line(proc.pid, out_path, pattern, bound, what,
                       alive=lambda: proc.poll() is None)
    except NoLine:
        stop(proc)
        raise
    return proc, m


def stop(proc, timeout=30):
    """Ends a server start() started, gently first."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = tool_main.ArgumentParser(
        prog="scripts/await_line.py",
        description=__doc__.split("\n\n")[0],
        formatter_class=__import__("argparse").RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--pid", type=tool_main.whole(1), required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--pattern", required=True)
    ap.add_argument("--bound", type=tool_main.whole(1), default=int(BOUND))
    ap.add_argument("--what", default="the server")
    args = ap.parse_args()
    try:
        re.compile(args.pattern)
    except re.error as e:
        raise UserError("--pattern %r is not a regular expression: %s"
                        % (args.pattern, e))
    try:
        m = await_line(args.pid, args.file, args.pattern, args.bound,
                       args.what)
    except NoLine as e:
        sys.stderr.write(e.output)
        if e.output and not e.output.endswith("\n"):
            sys.stderr.write("\n")
        raise
    print(m.group(1) if m.re.groups else m.group(0))
    return 0


if __name__ == "__main__":
    tool_main.run(main, "scripts/await_line.py")
