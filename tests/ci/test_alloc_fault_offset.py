"""The failing-allocation sweep (tests/e2e/test_alloc_fault_sweep.py)
takes its Ns from an offset that follows from the commit: the git tree of
HEAD, or outside a git checkout a digest of the library's sources; never
the date. Every run of one commit takes the same Ns."""

import importlib.util
import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SWEEP = os.path.join(ROOT, "tests", "e2e", "test_alloc_fault_sweep.py")
for _p in ("tests", "tests/e2e", "tests/e2e/host", "tests/gateway"):
    sys.path.insert(0, os.path.join(ROOT, _p))


def load(path, name):
    env_offset = os.environ.pop("CVT_ALLOC_FAULT_OFFSET", None)
    try:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        if env_offset is not None:
            os.environ["CVT_ALLOC_FAULT_OFFSET"] = env_offset


def test_the_offset_is_the_git_tree_of_head():
    tree = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD^{tree}"], capture_output=True, text=True,
                          timeout=60, check=True).stdout.strip()
    sweep = load(SWEEP, "sweep_in_git")
    assert sweep.OFFSET == int(tree[:12], 16)
    assert sweep.commit_offset() == sweep.OFFSET


def test_outside_git_the_offset_follows_from_the_sources(tmp_path):
    (tmp_path / "tests" / "e2e").mkdir(parents=True)
    copy = tmp_path / "tests" / "e2e" / "test_alloc_fault_sweep.py"
    shutil.copy(SWEEP, copy)
    for room in ("corvantasql", "marvek", "platform", "src"):
        (tmp_path / room).mkdir()
        (tmp_path / room / "a.cpp").write_text("// %s\n" % room)
    first = load(str(copy), "sweep_copy_1").OFFSET
    assert load(str(copy), "sweep_copy_2").OFFSET == first
    (tmp_path / "marvek" / "a.cpp").write_text("// changed\n")
    assert load(str(copy), "sweep_copy_3").OFFSET != first


def test_the_offset_knob_still_wins(monkeypatch):
    monkeypatch.setenv("CVT_ALLOC_FAULT_OFFSET", "5")
    spec = importlib.util.spec_from_file_location("sweep_knob_set", SWEEP)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.OFFSET == 5
