"""The rule by which the ThreadSanitizer tree picks the unit tests it
builds (cmake/ThreadedTests.cmake): every test that starts a thread, in its
own code or through a header of its folder, or that says the library
starts them; not one that only names a thread's id; not the named
exceptions."""

import glob
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNIT = os.path.join(ROOT, "tests", "unit")

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(rule NONE)
include(%s/cmake/ThreadedTests.cmake)
file(GLOB tests %s/*_test.cpp)
cvt_threaded_tests(threaded ${tests})
foreach(t ${threaded})
  get_filename_component(n ${t} NAME_WE)
  message(STATUS "threaded: ${n}")
endforeach()
"""


def threaded(tmp_path, folder):
    src = tmp_path / "project"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(PROJECT % (ROOT, folder))
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is not installed")
    r = subprocess.run([cmake, "-S", str(src), "-B", str(tmp_path / "b")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return sorted(m.group(1) for m in
                  re.finditer(r"^-- threaded: (\w+)$", r.stdout, re.M))


FILES = {
    "thread_test.cpp": "std::thread t([] {});\nt.join();\n",
    "vector_test.cpp": "std::vector<std::thread> aThreads;\n",
    "async_test.cpp": "auto f = std::async(std::launch::async, g);\n",
    "pthread_test.cpp": "pthread_create(&t, nullptr, run, nullptr);\n",
    "jthread_test.cpp": "std::jthread t(run);\n",
    "id_only_test.cpp": "std::map<int, std::thread::id> m;\n"
                        "std::this_thread::sleep_for(1ms);\n",
    "helper_test.cpp": '#include "peer.h"\n',
    "peer.h": '#include <thread>\n#include "server.h"\n',
    "server.h": "struct Server { std::thread thread; };\n",
    "plain_helper_test.cpp": '#include "plain.h"\n#include <thread>\n',
    "plain.h": "inline int twice(int n) { return 2 * n; }\n",
    "marker_test.cpp": "// What it tests.\n"
                       "// Threads: the library sends from a thread each.\n",
    "json_depth_test.cpp": "pthread_create(&t, &attr, run, nullptr);\n",
    "plain_test.cpp": "TEST(A, B) { EXPECT_EQ(1, 1); }\n",
}


def test_the_rule_on_a_folder_of_cases(tmp_path):
    folder = tmp_path / "unit"
    folder.mkdir()
    for name, text in FILES.items():
        (folder / name).write_text(text)
    assert threaded(tmp_path, folder) == [
        "async_test", "helper_test", "jthread_test", "marker_test",
        "pthread_test", "thread_test", "vector_test"]


STARTS = re.compile(r"std::thread([^:]|$)|std::jthread|pthread_create|"
                    r"std::async", re.M)
INCLUDE = re.compile(r'#include "([^"/]+\.h)"')


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def starts_threads(path, seen):
    """The rule as it reads, walked over includes once more in Python."""
    if path in seen or not os.path.exists(path):
        return False
    seen.add(path)
    text = read(path)
    return bool(STARTS.search(text)) or any(
        starts_threads(os.path.join(UNIT, h), seen)
        for h in INCLUDE.findall(text))


def test_the_unit_tests_that_run_under_tsan(tmp_path):
    got = threaded(tmp_path, UNIT)
    # Threaded tests a list once left out.
    assert "listener_test" in got and "http_request_test" in got
    assert "json_depth_test" not in got
    want = sorted(
        os.path.basename(p)[:-4]
        for p in glob.glob(os.path.join(UNIT, "*_test.cpp"))
        if os.path.basename(p) != "json_depth_test.cpp" and (
            starts_threads(p, set())
            or re.search(r"^// Threads:", read(p), re.M)))
    assert got == want
