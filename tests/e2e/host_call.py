"""A host call on a daemon thread of its own, for tests of calls that end
other calls' waits or may wait themselves: a call that hangs fails its own
case at the bound instead of holding the whole run."""

import threading

from corvanta_host import HostError

# Tells "returns" from "waits for ever" on a loaded machine; no test reads
# a duration from it.
BOUND = 60.0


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

    def finish(self, bound=BOUND, what=None):
        self.join(bound)
        assert not self.is_alive(), "%s still waits" % (
            what or getattr(self.fn, "__name__", "the call"))
        if self.crash is not None:
            raise self.crash
        return self
