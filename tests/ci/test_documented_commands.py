"""Commands the documents show, tried as a newcomer tries them: each
--help prints the usage and exits without doing the work, a program a
document runs is executable, a bad option is refused with a word, and a
fuzz tree configured with the wrong compiler fails at configure."""

import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _in_copy(tmp_path, script):
    """A copy of a script of scripts/ in an empty tree: should its --help
    start the work instead, it fails there at once (no install step, no
    sources) instead of building in, or clearing, the real tree."""
    os.makedirs(tmp_path / "scripts")
    shutil.copy(os.path.join(ROOT, "scripts", script), tmp_path / "scripts" / script)
    return str(tmp_path / "scripts" / script)


@pytest.mark.parametrize("script, says", [
    ("main.sh", "scripts/main.sh - < params.json"),
    ("test.sh", "Knobs (environment):"),
    ("fuzz-one.sh", "scripts/fuzz-one.sh TARGET SECONDS"),
])
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_a_script_s_help_prints_its_usage_and_exits(tmp_path, script, says, flag):
    out = subprocess.run([_in_copy(tmp_path, script), flag], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    assert says in out.stdout
    assert out.stderr == ""
    # Nothing was built or cleared.
    assert sorted(os.listdir(tmp_path)) == ["scripts"]


def test_test_sh_takes_no_arguments(tmp_path):
    out = subprocess.run([_in_copy(tmp_path, "test.sh"), "unit"], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert out.returncode == 2
    assert "takes no arguments" in out.stderr
    assert sorted(os.listdir(tmp_path)) == ["scripts"]


def test_fuzz_one_without_its_arguments_prints_its_usage(tmp_path):
    out = subprocess.run([os.path.join(ROOT, "scripts", "fuzz-one.sh")], capture_output=True, text=True,
                         timeout=60, cwd=tmp_path)
    assert out.returncode == 2
    assert "scripts/fuzz-one.sh TARGET SECONDS" in out.stdout


def _conparams():
    build = os.environ.get("CVT_BUILD_DIR", os.path.join(ROOT, "build", "release"))
    path = os.path.join(build, "bin", "cvt-conparams")
    if not os.path.exists(path):
        message = f"{path} is missing: the release tree is not built there"
        if os.environ.get("CVT_CI") == "1":
            pytest.fail(message)
        pytest.skip(message)
    return path


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_cvt_conparams_help_prints_its_usage(flag):
    out = subprocess.run([_conparams(), flag], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("usage: ")
    assert "'{}' shows every default" in out.stdout
    assert out.stderr == ""


def test_cvt_conparams_shows_every_default():
    out = subprocess.run([_conparams(), "{}"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    for key in ('dbs_port=1025', 'https_port=443', 'sslmode="PREFER"', 'logmech="QX2"'):
        assert key in out.stdout


def test_every_program_bench_readme_runs_is_executable():
    text = open(os.path.join(ROOT, "bench", "README.md"), encoding="utf-8").read()
    programs = sorted(set(re.findall(r"^ {4}(bench/[\w.-]+)", text, re.M)))
    assert "bench/bulkdrain_bench.py" in programs
    assert [p for p in programs if not os.access(os.path.join(ROOT, p), os.X_OK)] == []


def test_bind_send_refuses_fewer_than_two_runs():
    # The first run of a process is reported apart from the best later one.
    out = subprocess.run([os.path.join(ROOT, "bench", "bind_send.py"), "--runs", "1",
                          "--build-dir", "/nonexistent"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 2
    assert "--runs must be 2 or more" in out.stderr
    assert "Traceback" not in out.stderr


def test_a_fuzz_tree_needs_clang_and_says_how(tmp_path):
    env = dict(os.environ, CC="gcc", CXX="g++")
    out = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "fuzz"), "-G", "Ninja", "-DCVT_FUZZ=ON",
                          "-DCVT_TESTS=OFF"], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode != 0
    text = " ".join(out.stderr.split())
    assert "CVT_FUZZ=ON needs clang" in text
    assert "CC=clang-14 CXX=clang++-14 cmake" in text
