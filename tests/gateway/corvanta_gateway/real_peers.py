"""Tests whose peer is a real program of the system (MIT's KDC, headless
Chromium, python3-gssapi over MIT's libraries), or a program of this tree
that was not built, skip on a developer's machine that lacks it, and fail
under CI (CVT_CI=1, set by scripts/test.sh): there a missing peer is a
broken install or build step (scripts/test.sh also fails a run in which
any test skipped)."""

import importlib
import os

import pytest


def under_ci():
    return os.environ.get("CVT_CI") == "1"


def unavailable(text):
    """Ends the test, or the module that calls it while it is collected:
    what it needs is not there, as `text` says."""
    if under_ci():
        pytest.fail(text + "; CI runs every test", pytrace=False)
    pytest.skip(text, allow_module_level=True)


def missing(what, package):
    """Ends the test as `unavailable`: `what` is not installed; `package`
    is the Debian package (or packages) that bring it."""
    unavailable("%s is not installed (Debian package %s)" % (what, package))


def import_module(name, package):
    """The Python module `name`, or the end of the test as `missing`. Called
    at a test file's top, a missing module skips that file alone."""
    try:
        return importlib.import_module(name)
    except ImportError:
        missing("the Python module %s" % name, package)
