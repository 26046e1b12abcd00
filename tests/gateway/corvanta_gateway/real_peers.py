"""Tests whose peer is a real program of the system (MIT's KDC, headless
Chromium, python3-gssapi over MIT's libraries) skip on a developer's machine
that lacks it, and fail under CI (CVT_CI=1, set by scripts/test.sh): there a
missing peer is a broken install step, and nothing would count the skips."""

import importlib
import os

import pytest


def under_ci():
    return os.environ.get("CVT_CI") == "1"


def missing(what, package):
    """Ends the test: `what` is not installed; `package` is the Debian
    package (or packages) that bring it."""
    text = "%s is not installed (Debian package %s)" % (what, package)
    if under_ci():
        pytest.fail(text + "; CI runs every test with its real peer",
                    pytrace=False)
    pytest.skip(text)


def import_module(name, package):
    """The Python module `name`, or the end of the test as `missing`."""
    try:
        return importlib.import_module(name)
    except ImportError:
        missing("the Python module %s" % name, package)
