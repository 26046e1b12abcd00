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
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _in_copy(tmp_path, script):
    """A copy of a script of scripts/ in an empty tree: should its --help
    start the work instead, it fails there at once (no install step, no
    sources) instead of building in, or clearing, the real tree."""
    os.makedirs(tmp_path / "scripts")
    shutil.copy(os.path.join(ROOT, "scripts", script), tmp_path / "scripts" / script)
    return str(tmp_path / "scripts" / script)


def test_test_sh_takes_no_arguments(tmp_path):
    out = subprocess.run([_in_copy(tmp_path, "test.sh"), "unit"], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert out.returncode == 2
    assert "takes no arguments (given 'unit')" in out.stderr
    assert sorted(os.listdir(tmp_path)) == ["scripts"]


def test_fuzz_one_without_its_arguments_prints_its_usage(tmp_path):
    out = subprocess.run([os.path.join(ROOT, "scripts", "fuzz-one.sh")], capture_output=True, text=True,
                         timeout=60, cwd=tmp_path)
    assert out.returncode == 2
    assert "scripts/fuzz-one.sh TARGET SECONDS" in out.stdout
    assert out.stderr == "scripts/fuzz-one.sh: give TARGET and SECONDS\n"


def test_fuzz_one_finds_the_seeds_from_another_folder(tmp_path):
    # A stand-in target named as one with seeds, which records what it was
    # given; run from a folder that is not the tree's.
    name = sorted(os.listdir(os.path.join(ROOT, "tests", "fuzz", "seeds")))[0]
    target = tmp_path / "fuzz" / "fuzz" / name
    target.parent.mkdir(parents=True)
    target.write_text("#!/bin/sh\necho \"$@\" > %s\n" % (tmp_path / "args"))
    target.chmod(0o755)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = subprocess.run([os.path.join(ROOT, "scripts", "fuzz-one.sh"), str(target), "1"],
                         capture_output=True, text=True, timeout=60, cwd=elsewhere)
    assert out.returncode == 0, out.stdout + out.stderr
    assert os.path.join(ROOT, "tests", "fuzz", "seeds", name) in (tmp_path / "args").read_text().split()
    assert os.listdir(elsewhere) == []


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
# port in use, MAIN a copy of scripts/main.sh in an empty tree, UNBUILT a
# room manifest naming objects not built. bench/run.sh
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
    # The file's name where its text, or "- <" it, belongs (PARAMS: a
    # file of parameters in the working folder).
    "main job given a file's name": (
        ["MAIN", "params.json"], None,
        "scripts/main.sh: 'params.json' is a file, not the parameters: read it from standard input, "
        "scripts/main.sh - < params.json"),
    "main job given a text that is no JSON object": (
        ["MAIN", "host=db.example"], None,
        "or read them from a file, scripts/main.sh - < params.json"),
    "main job given JSON that is no object": (
        ["MAIN", "-"], '["db.example"]',
        "scripts/main.sh: the connection parameters are not a JSON object"),
    # The manifest is written when the tree is configured, before any of
    # the objects it names is built (UNBUILT: such a manifest).
    "room links of a tree configured, not built": (
        ["/usr/bin/python3", os.path.join(ROOT, "scripts", "room-links.py"), "UNBUILT"], None,
        "room-links.py: 2 of the objects UNBUILT names are not built (EMPTY/base/a.o is one): build the tree "
        "first"),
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

        (tmp_path / "params.json").write_text('{"host":"db.example"}\n')
        unbuilt = tmp_path / "room_objects.txt"
        unbuilt.write_text("base\t%s/base/a.o\nwire\t%s/wire/b.o\n" % (empty, empty))

        def filled(s):
            return s.replace("EMPTY", str(empty)).replace("PORT", port).replace("UNBUILT", str(unbuilt))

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
# its own: a new file, readable by its owner alone whatever the umask and
# whatever is there already, outside the tree; and what the examples leave
# in the tree's root (a database, a password file) is ignored by git.
def test_the_gateway_readme_makes_a_users_file_only_its_owner_reads(tmp_path):
    text = open(os.path.join(ROOT, "tests", "gateway", "README.md"), encoding="utf-8").read()
    lines = [line.strip() for line in text.splitlines() if '>"$USERS"' in line]
    assert len(lines) == 1, lines
    # A users file of an earlier try, readable by all, where the example runs.
    (tmp_path / "users").write_text("old:secret\n")
    (tmp_path / "users").chmod(0o644)
    out = subprocess.run(["bash", "-c", "umask 022; PW=secret; " + lines[0].split("#")[0] + '; echo "$USERS"'],
                         cwd=tmp_path, check=True, timeout=60, capture_output=True, text=True)
    made = out.stdout.strip()
    try:
        assert open(made).read() == "me:secret\n"
        assert os.stat(made).st_mode & 0o077 == 0
        assert not os.path.abspath(made).startswith(ROOT + os.sep)
        assert not os.path.abspath(made).startswith(str(tmp_path))
    finally:
        os.unlink(made)


def test_what_the_examples_leave_in_the_tree_is_ignored():
    out = subprocess.run(["git", "check-ignore", "users", "my.db"], cwd=ROOT, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["users", "my.db"], out.stdout + out.stderr


# --- The class table ----------------------------------------------------------
# Every script and program the documents show, tried with the mistakes a
# newcomer makes: a value left out; 0, -1 and a word where a whole number
# belongs; an option the command does not have; a file that is not there,
# and a folder where a file belongs (or a file where a folder does). Each
# must end with one line on standard error (the usage may go to standard
# output), a non-zero exit and no traceback, having installed, built and
# left behind nothing. --help must print the usage and do nothing else.
#
# The scripts run from a tree of their own (TREE): scripts/ and bench/ hold
# links to the real files, examples/ and tests/ are links; first on the
# PATH are stand-ins for apt-get, sudo, dpkg-query and cmake that record
# being run. BUILT/ is the release tree under test (it is built with the
# benchmark programs, -DCVT_BENCH=ON, as CI's is).
#
# A command: its argv, then what it takes, each an option, "ARG" (the
# argv's own "ARG") or "ENV:NAME" (a knob):
#   number  a whole number (zero: whether 0 is one of its values)
#   file    a file;  folder  a folder
# The argv gives every other option the command needs a value it takes, so
# that the mistake under test is the one met (an option given twice takes
# its last value).

def _gateway(*rest):
    return ["/usr/bin/python3", "TREE/tests/gateway/corvanta_gateway", *rest]


def _bench(name):
    return ["BUILT/bench/" + name]


COMMANDS = {
    "scripts/main.sh": dict(argv=["TREE/scripts/main.sh"], number="ENV:LOG", zero=True),
    "scripts/test.sh JOBS": dict(argv=["TREE/scripts/test.sh"], number="ENV:JOBS"),
    "scripts/test.sh PY_WORKERS": dict(argv=["TREE/scripts/test.sh"], number="ENV:PY_WORKERS"),
    "scripts/test.sh FUZZ_BUDGET": dict(argv=["TREE/scripts/test.sh"], number="ENV:FUZZ_BUDGET"),
    "scripts/test.sh FUZZ_SECONDS": dict(argv=["TREE/scripts/test.sh"], number="ENV:FUZZ_SECONDS"),
    "scripts/test.sh BUILD_NICE": dict(argv=["TREE/scripts/test.sh"], number="ENV:BUILD_NICE", zero=True),
    "scripts/test.sh CVT_UNITY": dict(argv=["TREE/scripts/test.sh"], number="ENV:CVT_UNITY", zero=True),
    "scripts/test.sh CVT_CCACHE": dict(argv=["TREE/scripts/test.sh"], number="ENV:CVT_CCACHE", zero=True),
    "scripts/fuzz-one.sh SECONDS": dict(argv=["TREE/scripts/fuzz-one.sh", "FILE", "ARG"], number="ARG"),
    "scripts/fuzz-one.sh TARGET": dict(argv=["TREE/scripts/fuzz-one.sh", "ARG", "5"], file="ARG"),
    "scripts/install-deps.sh": dict(argv=["TREE/scripts/install-deps.sh"]),
    # It takes no arguments: each is a mistake, and none is none.
    "scripts/install-bench-deps.sh": dict(argv=["TREE/scripts/install-bench-deps.sh", "ARG"], number="ARG",
                                          missing=False),
    "scripts/compile-alone.py": dict(argv=["TREE/scripts/compile-alone.py", "ARG"], number="--jobs",
                                     folder="ARG"),
    "scripts/room-links.py": dict(argv=["TREE/scripts/room-links.py", "ARG"], file="ARG"),
    "scripts/room-links.py --rooms": dict(argv=["TREE/scripts/room-links.py", "--rooms", "base", "ARG"],
                                          folder="ARG"),
    "scripts/skipped-tests.py pytest": dict(argv=["TREE/scripts/skipped-tests.py", "pytest", "ARG"],
                                            file="ARG"),
    "scripts/skipped-tests.py gtest": dict(argv=["TREE/scripts/skipped-tests.py", "gtest", "ARG"],
                                           folder="ARG"),
    # Its files must be new: one there already (a folder or a file) is the
    # mistake.
    "scripts/encrypt-password.py": dict(argv=["TREE/scripts/encrypt-password.py", "ARG", "EMPTY/value"],
                                        file="ARG", files=["EMPTY", "FILE"]),
    "scripts/await_line.py": dict(argv=["TREE/scripts/await_line.py", "--pid", "1", "--file", "FILE",
                                        "--pattern", "x"], number="--pid"),
    "bench/run.sh": dict(argv=["TREE/bench/run.sh", "--no-build"], number="--rows", folder="--build-dir"),
    "bench/bind_send.py": dict(argv=["TREE/bench/bind_send.py"], number="--rounds", file="--other-library",
                               folder="--build-dir"),
    "bench/bulkfill_bench.py": dict(argv=["TREE/bench/bulkfill_bench.py"], number="--rows",
                                    folder="--build-dir"),
    "bench/bulkdrain_bench.py": dict(argv=["TREE/bench/bulkdrain_bench.py"], number="--rows",
                                     file="--harness"),
    "bench/split_cores_bench.py": dict(argv=["TREE/bench/split_cores_bench.py"], number="--rows",
                                       folder="--build-dir"),
    "bench/gateway_drain_cpu.py": dict(argv=["TREE/bench/gateway_drain_cpu.py"], number="--rows",
                                       folder="--gateway-dir"),
    "examples/session.py": dict(argv=["/usr/bin/python3", "TREE/examples/session.py", "--params", "{}",
                                      "--library", "FILE"],
                                number="--log", zero=True, file="--library"),
    "corvanta_gateway": dict(argv=_gateway("--no-tls"), number="--drain-block-rows", file="--qx2-users"),
    # A --db not there is a new database: its folder must be there.
    "corvanta_gateway --db": dict(argv=_gateway("--no-tls"), file="--db",
                                  files=["EMPTY/none/x.db", "EMPTY", "FILE"]),
    # Its one argument is a JSON text: a number is a text that is no object.
    "cvt-conparams": dict(argv=["BUILT/bin/cvt-conparams", "ARG"], number="ARG", names=False),
    "pytest CVT_LIBRARY": dict(argv=["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                     "--collect-only", "TREE/tests/ci/test_await_line.py"],
                               file="ENV:CVT_LIBRARY", files=["EMPTY/none", "EMPTY", "FILE"], flag=False),
    "pytest CVT_SQL_HARNESS": dict(argv=["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                         "--collect-only", "TREE/tests/ci/test_await_line.py"],
                                   file="ENV:CVT_SQL_HARNESS", flag=False),
    "pytest CVT_BUILD_DIR": dict(argv=["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                       "--collect-only", "TREE/tests/ci/test_await_line.py"],
                                 folder="ENV:CVT_BUILD_DIR", flag=False),
}
# The benchmark programs: each reads its command line with bench/bench_args.h.
BENCH_PROGRAMS = {
    "alg_bench": {}, "bind_validation_bench": {}, "qvel_bench": {}, "qx2_logon_bench": {},
    "row_fetch_bench": {}, "start_message_bench": {},
    "bind_bench": dict(number="--runs"), "bulkfill_validate_bench": dict(number="--runs"),
    "csv_read_bench": dict(number="--mb"), "csv_write_bench": dict(number="--rows"),
    "fresh_page_bench": dict(number="--runs"), "stride_read_bench": dict(number="--runs"),
    "number_parse_bench": dict(number="--calls"), "escape_bench": dict(number="--bytes"),
    "bind_send_bench": dict(number="--port", file="--library"),
    "fetch_bench": dict(number="--runs", file="--library"),
    "copy_limit_bench": dict(number="--rows", file="--file"),
    "framing_bench": dict(number="--runs", file="--file"),
    "wire_fetch_bench": dict(number="--runs"),
}
# The libpq peers are built where libpq is installed (bench/README.md), which
# CI's install step does not bring: they are tried where they are built.
PEER_PROGRAMS = {"pg_fetch_bench": dict(number="--runs"), "pg_bind_bench": dict(number="--runs"),
                 "pg_copy_bench": dict(number="--rows")}
for _name, _takes in BENCH_PROGRAMS.items():
    COMMANDS["bench " + _name] = dict(argv=_bench(_name), **_takes)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import build_lookup  # noqa: E402

for _name, _takes in PEER_PROGRAMS.items():
    if os.path.exists(os.path.join(build_lookup.release_tree(), "bench", _name)):
        COMMANDS["bench " + _name] = dict(argv=_bench(_name), **_takes)


def _cases():
    cases = []
    for name, c in COMMANDS.items():
        if c.get("flag", True):
            cases.append((name, "an unknown option", ("flag", "--no-such-option")))
        if "number" in c:
            values = ([] if c.get("zero") else ["0"]) + ["-1", "abc"]
            cases += [(name, "%s %s" % (c["number"], v), ("number", v)) for v in values]
            if c.get("missing", True):
                cases.append((name, "%s without its value" % c["number"], ("number", None)))
        if "file" in c:
            for value in c.get("files", ["EMPTY/none", "EMPTY"]):
                cases.append((name, "%s %s" % (c["file"], value), ("file", value)))
        if "folder" in c:
            cases.append((name, "%s not there" % c["folder"], ("folder", "EMPTY/none")))
            cases.append((name, "%s a file" % c["folder"], ("folder", "FILE")))
    return cases


def _argv_and_env(c, kind, value):
    """The command's argv and knobs with the mistake in its slot."""
    argv, env = list(c["argv"]), {}
    slot = c.get(kind) if kind != "flag" else None
    if kind == "flag":
        if not c.get("missing", True):
            # A positional the command may go without.
            argv.remove("ARG")
        argv.append(value)
    elif slot.startswith("ENV:"):
        env[slot[4:]] = "" if value is None else value
    elif slot == "ARG":
        if value is None:
            argv.remove("ARG")
        else:
            argv[argv.index("ARG")] = value
    else:
        argv += [slot] if value is None else [slot, value]
    if "ARG" in argv:
        # A positional slot of another kind than the one under test: a value
        # it takes.
        argv[argv.index("ARG")] = {"number": "1", "file": "FILE", "folder": "EMPTY"}[
            next(k for k in ("number", "file", "folder") if c.get(k) == "ARG")]
    return argv, env


# Knobs of the environment that would change what a command does.
_KNOBS = ("LOG", "JOBS", "PY_WORKERS", "FUZZ_BUDGET", "FUZZ_SECONDS", "BUILD_NICE", "CVT_UNITY", "CVT_CCACHE",
          "CVT_LIBRARY", "CVT_SQL_HARNESS", "CVT_BUILD_DIR")


class _Tree:
    """A tree of links for the scripts to run in, the stand-ins on the PATH,
    an empty folder (EMPTY), a file (FILE) and a working folder; what each
    holds is read again after a command ran."""

    def __init__(self, tmp_path):
        self.root = tmp_path / "tree"
        for folder in ("scripts", "bench"):
            (self.root / folder).mkdir(parents=True)
            for name in os.listdir(os.path.join(ROOT, folder)):
                if name != "__pycache__":
                    os.symlink(os.path.join(ROOT, folder, name), self.root / folder / name)
        for folder in ("examples", "tests"):
            os.symlink(os.path.join(ROOT, folder), self.root / folder)
        self.built = build_lookup.release_tree()
        self.mark = tmp_path / "installed-or-built"
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        for tool in ("apt-get", "sudo", "dpkg-query", "cmake", "ninja"):
            (self.bin / tool).write_text('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (tool, self.mark))
            (self.bin / tool).chmod(0o755)
        self.empty = tmp_path / "empty"
        self.empty.mkdir()
        self.file = tmp_path / "file.txt"
        self.file.write_text("not what is asked for\n")
        self.work = tmp_path / "work"
        self.work.mkdir()
        self.before = self.listing()

    def fill(self, text):
        return (text.replace("TREE", str(self.root)).replace("BUILT", self.built)
                .replace("EMPTY", str(self.empty)).replace("FILE", str(self.file)))

    def env(self, knobs):
        env = {k: v for k, v in os.environ.items() if k not in _KNOBS}
        env["PATH"] = "%s:%s" % (self.bin, env.get("PATH", "/usr/bin:/bin"))
        env.update({k: self.fill(v) for k, v in knobs.items()})
        return env

    def listing(self):
        seen = []
        for folder in (self.root, self.empty, self.work):
            for top, dirs, files in os.walk(folder):
                dirs[:] = [d for d in dirs if d != "__pycache__"]
                seen += [os.path.join(top, n) for n in dirs + files]
        return sorted(seen)

    def run(self, argv, knobs=None, timeout=120):
        argv = [self.fill(a) for a in argv]
        if argv[0].startswith(self.built) and not os.path.exists(argv[0]):
            real_peers_unavailable("%s is not built (a release tree with -DCVT_BENCH=ON)" % argv[0])
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, cwd=self.work,
                              env=self.env(knobs or {}), stdin=subprocess.DEVNULL)


def real_peers_unavailable(text):
    sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
    from corvanta_gateway import real_peers
    real_peers.unavailable(text)


@pytest.mark.parametrize("name, what, mistake", _cases(), ids=["%s: %s" % c[:2] for c in _cases()])
def test_a_mistake_ends_in_one_line_having_done_nothing(tmp_path, name, what, mistake):
    tree = _Tree(tmp_path)
    argv, knobs = _argv_and_env(COMMANDS[name], *mistake)
    out = tree.run(argv, knobs)
    said = out.stdout + out.stderr
    assert out.returncode != 0, said
    assert "Traceback" not in said
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1, said
    # The line is about the mistake under test (another check of the
    # command's must not be what stopped it): it names the option or knob,
    # or the value given.
    kind, value = mistake
    slot = COMMANDS[name].get(kind, "ARG")
    named = [slot[4:] if slot.startswith("ENV:") else slot] if slot != "ARG" else []
    if value not in (None, ""):
        named.append(tree.fill(value))
    if named and COMMANDS[name].get("names", True):
        assert any(n in lines[0] for n in named), (named, lines[0])
    assert not tree.mark.exists(), tree.mark.read_text()
    assert tree.listing() == tree.before


SAYS = {"scripts/main.sh": re.escape("scripts/main.sh - < params.json"),
        "scripts/test.sh": re.escape("Knobs (environment):"),
        "scripts/fuzz-one.sh": re.escape("scripts/fuzz-one.sh TARGET SECONDS"),
        "scripts/skipped-tests.py": re.escape("scripts/skipped-tests.py gtest DIR")}


def _help_commands():
    """Each command once, as far as its program: (label, argv)."""
    got = {}
    for c in COMMANDS.values():
        argv = c["argv"]
        if argv[:2] == ["/usr/bin/python3", "-m"]:
            continue
        argv = argv[:2] if argv[0] == "/usr/bin/python3" else argv[:1]
        got[argv[-1].replace("TREE/", "").replace("BUILT/", "")] = argv
    return got


@pytest.mark.parametrize("name", sorted(_help_commands()))
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_the_usage_and_does_nothing_else(tmp_path, name, flag):
    tree = _Tree(tmp_path)
    out = tree.run(_help_commands()[name] + [flag])
    assert out.returncode == 0, out.stdout + out.stderr
    assert re.search(SAYS.get(name, r"^usage:|^\s+scripts/|^\s+bench/"), out.stdout, re.M | re.I), out.stdout
    assert out.stderr == ""
    assert not tree.mark.exists(), tree.mark.read_text()
    assert tree.listing() == tree.before


def test_split_cores_bench_takes_the_cores_of_its_affinity_by_their_numbers(tmp_path):
    # The last cores this test may use, as taskset would give them: the
    # client and the gateway are split among those, named by their own
    # numbers (not counted from 0).
    allowed = sorted(os.sched_getaffinity(0))
    cores = allowed[-3:] if len(allowed) >= 3 else allowed
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), os.path.join(BENCH, "split_cores_bench.py"),
                          "--build-dir", str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 2, out.stdout + out.stderr
    half = len(cores) // 2
    if len(cores) >= 2:
        assert out.stdout.startswith("client on cores %s, gateway on cores %s;" % (
            ",".join(map(str, cores[:half])), ",".join(map(str, cores[half:])))), out.stdout
    else:
        # One core has no split to tell; the tree given is still told first.
        assert out.stdout == ""
    assert out.stderr.strip().splitlines() == [
        "bench/split_cores_bench.py: %s/tests/cvt_sql_harness is not built: give --build-dir of a tree with "
        "tests and benchmarks (bench/README.md)" % tmp_path]


def test_split_cores_bench_on_one_core_says_it_needs_two(tmp_path):
    # A tree with the harness (a stand-in that must not run): on one core of
    # this test's affinity the bench says why it cannot run, in one line.
    harness = tmp_path / "tests" / "cvt_sql_harness"
    harness.parent.mkdir()
    ran = tmp_path / "ran"
    harness.write_text("#!/bin/sh\ntouch %s\n" % ran)
    harness.chmod(0o755)
    core = sorted(os.sched_getaffinity(0))[-1]
    out = subprocess.run(["taskset", "-c", str(core), os.path.join(BENCH, "split_cores_bench.py"),
                          "--build-dir", str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 2, out.stdout + out.stderr
    assert "Traceback" not in out.stderr
    assert out.stderr.strip().splitlines() == [
        "bench/split_cores_bench.py: runs on one core only (%d): the client and the gateway need a core each"
        % core]
    assert not ran.exists()


def test_the_host_takes_a_bare_library_name_as_the_file_here(tmp_path):
    # "--library libcorvantasql.so" run where that file is: the file here,
    # not a name for the loader's own folders. The port refuses, so the
    # host gets as far as the connect.
    import build_lookup
    library = build_lookup.find_library()
    if library is None:
        real_peers_unavailable("the release library is not built")
    os.symlink(library, tmp_path / "libcorvantasql.so")
    out = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "examples", "session.py"), "--library",
                          "libcorvantasql.so", "--params",
                          '{"host":"127.0.0.1","dbs_port":"1","sslmode":"DISABLE","logmech":"NONE",'
                          '"connect_timeout":"5000"}'], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 1, out.stdout + out.stderr
    assert "cannot be loaded" not in out.stderr
    assert out.stderr.startswith("session.py: [Version "), out.stderr
    assert "Failed to connect to 127.0.0.1" in out.stderr


def test_the_bench_build_shows_its_progress(tmp_path):
    # bench/run.sh builds through run_all.py: the build's step lines come
    # through (a first build runs for many minutes), the configure step's
    # do not. A stand-in cmake says which it was asked for.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "cmake").write_text('#!/bin/sh\nif [ "$1" = --build ]; then echo "[1/2] Building x.o"; '
                                   'echo "[2/2] Linking y"; else echo "-- Configuring done"; fi\n')
    (bin_dir / "cmake").chmod(0o755)
    tree = tmp_path / "tree"
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin")))
    out = subprocess.run([os.path.join(BENCH, "run_all.py"), "--build-dir", str(tree), "--no-postgres",
                          "--no-callgrind"], capture_output=True, text=True, timeout=120, env=env,
                         stdin=subprocess.DEVNULL)
    assert out.returncode != 0
    assert "[1/2] Building x.o\n[2/2] Linking y\n" in out.stdout, out.stdout
    assert "Configuring done" not in out.stdout
    assert "a first build takes many minutes" in out.stderr
    assert "is not built" in out.stderr.splitlines()[-1]
