"""The check that no object of a driver room takes a symbol that only a
higher room defines (scripts/room-links.py): first on small rooms compiled
here, whose ties are known, then on the driver as the build made it."""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "room-links.py")

# Two rooms, low below high, each one source file; what the check says.
CASES = {
    "a call down is no tie": (
        "int low() { return 1; }\n",
        "int low();\nint high() { return low(); }\n",
        None),
    "a call up is one": (
        "int high();\nint low() { return high(); }\n",
        "int high() { return 2; }\n",
        "low: low.o takes high(), defined only by high"),
    "a vtable whose function lives above": (
        "struct S { virtual ~S(); virtual int f(); };\nS::~S() = default;\nS* make() { return new S; }\n",
        "struct S { virtual ~S(); virtual int f(); };\nint S::f() { return 3; }\n",
        "low: low.o takes S::f(), defined only by high"),
    "an inline function both rooms define": (
        "inline int both() { return 4; }\nint low() { return both(); }\n",
        "inline int both() { return 4; }\nint high() { return both(); }\n",
        None),
    "a symbol no room defines": (
        "#include <cstdlib>\nint low() { return std::atoi(\"5\"); }\n",
        "int high() { return 6; }\n",
        None),
}


def run_check(*args):
    return subprocess.run(["/usr/bin/python3", CHECK, *args], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("case", CASES)
def test_the_check_finds_exactly_the_upward_ties(tmp_path, case):
    low, high, tie = CASES[case]
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.fail("g++ is not installed")
    objects = {}
    for room, text in (("low", low), ("high", high)):
        (tmp_path / f"{room}.cpp").write_text(text)
        objects[room] = tmp_path / f"{room}.o"
        subprocess.run([compiler, "-c", "-O0", "-o", str(objects[room]), str(tmp_path / f"{room}.cpp")],
                       check=True, timeout=120)
    manifest = tmp_path / "rooms.txt"
    manifest.write_text(f"low\t{objects['low']}\nhigh\t{objects['high']}\n")
    r = run_check(str(manifest))
    if tie is None:
        assert r.returncode == 0, r.stdout + r.stderr
        assert "no upward tie in 2 objects of 2 rooms" in r.stdout
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert tie in r.stdout.splitlines()


def test_a_room_without_objects_fails(tmp_path):
    manifest = tmp_path / "rooms.txt"
    manifest.write_text("low\nhigh\n")
    r = run_check(str(manifest))
    assert r.returncode == 2
    assert "no objects for low, high" in r.stdout


def test_no_room_of_the_driver_takes_a_symbol_of_a_room_above_it():
    import build_lookup
    manifest = os.path.join(build_lookup.release_tree(), "corvantasql", "room_objects.txt")
    if not os.path.exists(manifest):
        message = f"{manifest} is missing: the driver is not built there"
        if os.environ.get("CVT_CI") == "1":
            pytest.fail(message)
        pytest.skip(message)
    r = run_check(manifest)
    assert r.returncode == 0, r.stdout + r.stderr
