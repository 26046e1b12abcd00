"""What every Python test run shares: a knob that names a library, a
harness or a build tree that is not there fails the run at once, in one
line (tests/build_lookup.py), rather than testing another build."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import build_lookup  # noqa: E402


def pytest_configure(config):
    faults = build_lookup.knob_faults()
    if faults:
        raise pytest.UsageError("; ".join(faults) + " (a knob names what is tested: "
                                "build it, or unset the knob)")
