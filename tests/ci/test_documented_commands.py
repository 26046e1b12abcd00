"""Commands the documents show, tried as a newcomer tries them: each
--help prints the usage and exits without doing the work, a program a
document runs is executable, a bad option is refused with a word, a
mistake (a fuzz time, a tree not built, a port, a file, the connection
parameters) gets one line that says what to do instead of a traceback, a
fuzz tree configured with the wrong compiler or a batch size that is not a
number fails at configure, and the documents' commands run Debian's
Python and make a secret's file only its owner reads."""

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
    import build_lookup
    path = os.path.join(build_lookup.release_tree(), "bin", "cvt-conparams")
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


# A fuzz time libFuzzer would read as no limit at all (0, a negative
# number, nothing, what it cannot read) is refused with the usage before
# anything runs.
BAD_SECONDS = ["0", "-1", "", "abc", "1.5", "00"]


@pytest.mark.parametrize("seconds", BAD_SECONDS)
def test_fuzz_one_refuses_a_time_that_is_not_whole_seconds(tmp_path, seconds):
    target = tmp_path / "fuzz" / "fuzz_x"
    target.parent.mkdir()
    ran = tmp_path / "ran"
    target.write_text("#!/bin/sh\ntouch %s\n" % ran)
    target.chmod(0o755)
    out = subprocess.run([os.path.join(ROOT, "scripts", "fuzz-one.sh"), str(target), seconds],
                         capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 2, out.stdout + out.stderr
    assert "scripts/fuzz-one.sh TARGET SECONDS" in out.stdout
    assert out.stderr.strip().splitlines() == [
        "scripts/fuzz-one.sh: SECONDS is '%s': give a whole number of seconds, 1 or more" % seconds]
    assert not ran.exists()
    assert sorted(os.listdir(tmp_path)) == ["fuzz"]


@pytest.mark.parametrize("knob", ["FUZZ_SECONDS", "FUZZ_BUDGET"])
@pytest.mark.parametrize("seconds", BAD_SECONDS)
def test_test_sh_refuses_a_fuzz_time_that_is_not_whole_seconds(tmp_path, knob, seconds):
    env = dict(os.environ)
    env.pop("FUZZ_SECONDS", None)
    env.pop("FUZZ_BUDGET", None)
    env[knob] = seconds
    out = subprocess.run([_in_copy(tmp_path, "test.sh")], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path, env=env)
    assert out.returncode == 2, out.stdout + out.stderr
    assert "Knobs (environment):" in out.stdout
    assert out.stderr.strip().splitlines() == [
        "scripts/test.sh: %s is '%s': give a whole number of seconds, 1 or more" % (knob, seconds)]
    assert sorted(os.listdir(tmp_path)) == ["scripts"]


def _main_sh_copy(tmp_path):
    """scripts/main.sh with what checks its parameters (examples/session.py
    and the host it imports) in an empty tree: should it go on to install
    or build, it fails there at once."""
    script = _in_copy(tmp_path, "main.sh")
    shutil.copy(os.path.join(ROOT, "scripts", "tool_main.py"), tmp_path / "scripts")
    shutil.copytree(os.path.join(ROOT, "examples"), tmp_path / "examples")
    shutil.copytree(os.path.join(ROOT, "tests", "e2e", "host"), tmp_path / "tests" / "e2e" / "host",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return script


def _port_in_use():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


GATEWAY = ["/usr/bin/python3", os.path.join(ROOT, "tests", "gateway", "corvanta_gateway")]
BENCH = os.path.join(ROOT, "bench")

# What a newcomer may get wrong with the tools the documents show, and the
# one line each says instead of a traceback: (arguments, standard input,
# words of the line). EMPTY is an empty folder (a tree not built), PORT a
# port in use, MAIN a copy of scripts/main.sh in an empty tree. bench/run.sh
# is its install step, then bench/run_all.py, run here.
CLEAR_ERRORS = {
    "bench run without a built tree": (
        [os.path.join(BENCH, "run_all.py"), "--rows", "1000", "--no-build", "--no-callgrind",
         "--no-postgres", "--build-dir", "EMPTY"], None,
        "bench/run.sh: EMPTY is not built (no lib/libcorvantasql.so): run without --no-build"),
    "bulkdrain bench with a harness not built": (
        [os.path.join(BENCH, "bulkdrain_bench.py"), "--harness", "EMPTY/cvt_sql_harness"], None,
        "bench/bulkdrain_bench.py: --harness EMPTY/cvt_sql_harness is not built"),
    "bulkfill bench without its tree": (
        [os.path.join(BENCH, "bulkfill_bench.py"), "--build-dir", "EMPTY"], None,
        "bench/bulkfill_bench.py: EMPTY/tests/cvt_sql_harness is not built"),
    "gateway on a port in use": (
        GATEWAY + ["--port", "PORT", "--no-tls"], None,
        "corvanta_gateway: --port PORT is in use on 127.0.0.1: give another port, or 0 for a free one"),
    "gateway TLS on a port in use": (
        GATEWAY + ["--tls-port", "PORT"], None,
        "corvanta_gateway: --tls-port PORT is in use on 127.0.0.1"),
    "gateway on port 99999": (
        GATEWAY + ["--port", "99999"], None,
        "corvanta_gateway: --port 99999 is not a port number: give one of 1 to 65535, or 0 for a free one"),
    "gateway with a missing certificate": (
        GATEWAY + ["--cert", "EMPTY/server.pem", "--key", "EMPTY/server.key"], None,
        "corvanta_gateway: cannot read --cert EMPTY/server.pem: No such file or directory"),
    "main job given malformed JSON": (
        ["MAIN", "-"], '{"host":"db.example",',
        "scripts/main.sh: the connection parameters are not JSON ("),
    "main job given JSON that is no object": (
        ["MAIN", "-"], '["db.example"]',
        "scripts/main.sh: the connection parameters are not a JSON object"),
    "host given malformed JSON": (
        ["/usr/bin/python3", os.path.join(ROOT, "examples", "session.py"), "--library", "EMPTY/none.so",
         "--params", "-"], "host=db.example",
        "session.py: the connection parameters are not JSON ("),
}


@pytest.mark.parametrize("case", sorted(CLEAR_ERRORS))
def test_a_mistake_gets_one_line_that_says_what_to_do(tmp_path, case):
    argv, stdin, says = CLEAR_ERRORS[case]
    empty = tmp_path / "empty"
    empty.mkdir()
    busy = _port_in_use()
    with busy:
        port = str(busy.getsockname()[1])

        def filled(s):
            return s.replace("EMPTY", str(empty)).replace("PORT", port)

        argv = [filled(a) for a in argv]
        if argv[0] == "MAIN":
            argv[0] = _main_sh_copy(tmp_path / "tree")
        out = subprocess.run(argv, input=stdin or "", capture_output=True, text=True, timeout=120,
                             cwd=tmp_path)
    assert out.returncode != 0, out.stdout + out.stderr
    assert "Traceback" not in out.stderr
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1 and filled(says) in lines[0], out.stderr
    # Nothing was built or installed in the way.
    assert os.listdir(empty) == []


def test_a_unity_batch_that_is_not_a_whole_number_is_refused_at_configure(tmp_path):
    out = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "tree"), "-G", "Ninja",
                          "-DCVT_TESTS=OFF", "-DCVT_UNITY_BATCH=abc"], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode != 0
    text = " ".join(out.stderr.split())
    assert "CVT_UNITY_BATCH=abc is not a whole number" in text


# Commands in the documents run Debian's Python by its path: another python3
# first on the PATH (a virtual environment, a newer build) lacks pytest and
# the packages the tests need.
def test_the_documents_run_python_by_one_path():
    loose = []
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in ("build", ".git")]
        for name in files:
            if name.endswith(".md"):
                path = os.path.join(folder, name)
                for n, line in enumerate(open(path, encoding="utf-8"), 1):
                    if re.search(r"(?<![\w/.-])python3 ", line):
                        loose.append("%s:%d: %s" % (os.path.relpath(path, ROOT), n, line.strip()))
    assert loose == []


# The users file of the gateway's example is made as scripts/main.sh makes
# its own: readable by its owner alone, whatever the umask.
def test_the_gateway_readme_makes_a_users_file_only_its_owner_reads(tmp_path):
    text = open(os.path.join(ROOT, "tests", "gateway", "README.md"), encoding="utf-8").read()
    lines = [line.strip() for line in text.splitlines() if ">users" in line]
    assert len(lines) == 1, lines
    subprocess.run(["bash", "-c", "umask 022; PW=secret; " + lines[0]], cwd=tmp_path, check=True,
                   timeout=60)
    assert (tmp_path / "users").read_text() == "me:secret\n"
    assert (tmp_path / "users").stat().st_mode & 0o077 == 0
