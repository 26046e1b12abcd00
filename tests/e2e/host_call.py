"""A host call on a daemon thread of its own, for tests of calls that end
other calls' waits or may wait themselves: a call that hangs fails its own
case at the bound instead of holding the whole run."""

import os
import sys
import threading

from corvanta_host import HostError

# Tells "returns" from "waits for ever" on a loaded machine; no test reads
# a duration from it.
BOUND = 60.0

# What a thread sleeps in, as Linux on x86-64 shows it in
# /proc/self/task/<id>/syscall: the futex call, and its command that waits
# on a bit set (a condition variable's wait), with the private and clock
# flags masked off.
SYS_FUTEX = 202
FUTEX_COMMAND = 0x7F
FUTEX_WAIT_BITSET = 9


def interpreter_owns(address):
    """Whether the address lies in the interpreter's own image (its
    executable or libpython), where its lock's condition variables are."""
    ours = {os.path.realpath(sys.executable)}
    with open("/proc/self/maps") as f:
        for line in f:
            fields = line.split(None, 5)
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if low <= address < high:
                path = fields[5].strip() if len(fields) > 5 else ""
                return path in ours or \
                    os.path.basename(path).startswith("libpython")
    return False


class Call(threading.Thread):
    """The call's result, or the library's error text; a fault of the test
    itself is raised again by finish()."""

    def __init__(self, fn, *args, start=False):
        super().__init__(daemon=True)
        self.fn, self.args = fn, args
        self.result = self.error = self.crash = None
        if start:
            self.start()

    def run(self):
        try:
            self.result = self.fn(*self.args)
        except HostError as e:
            self.error = e.text
        except Exception as e:  # a fault of the test, shown as one
            self.crash = e

    def asleep_in(self, function, timed=False):
        """True while the call's thread sleeps in a condition wait of the
        library's, with no deadline (timed: with or without one), inside
        the host call that `function`
        (the name of the host's Python method, the thread's innermost
        frame) makes: the library waits for something that only another
        thread, a reply or another call can end. A thread about to make the
        call, or back from it, is not asleep so: the interpreter's waits
        for its own lock are timed, or a plain lock's, or (handing the lock
        over) on a condition variable of the interpreter's own image."""
        frame = sys._current_frames().get(self.ident)
        if frame is None or frame.f_code.co_name != function:
            return False
        try:
            with open("/proc/self/task/%d/syscall" % self.native_id) as f:
                fields = f.read().split()
        except OSError:  # the thread has ended
            return False
        # "number arg1 ... arg6 sp pc", or "running".
        if len(fields) < 5 or fields[0] != str(SYS_FUTEX):
            return False
        word, command, timeout = (int(fields[i], 16) for i in (1, 2, 4))
        return command & FUTEX_COMMAND == FUTEX_WAIT_BITSET and \
            (timed or timeout == 0) and not interpreter_owns(word)

    def finish(self, bound=BOUND, what=None):
        self.join(bound)
        assert not self.is_alive(), "%s still waits" % (
            what or getattr(self.fn, "__name__", "the call"))
        if self.crash is not None:
            raise self.crash
        return self
