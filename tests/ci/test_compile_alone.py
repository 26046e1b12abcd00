"""scripts/compile-alone.py: CI's check that every library source and header
compiles on its own and every library as one batch, on a small tree of
its own with the faults a batched build hides."""

import json
import os
import subprocess

import pytest

_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_SCRIPT = os.path.join(_ROOT, "scripts", "compile-alone.py")

# The tree: corvantasql/x/ holds a library whose files a batch would carry.
_FILES = {
    "corvantasql/x/widget.h": "#pragma once\nstruct Widget { int n; };\n",
    # Opens with its own header, which is then checked by this source.
    "corvantasql/x/widget.cpp": "#include \"corvantasql/x/widget.h\"\n\nint widgetSize() { return sizeof(Widget); }\n",
    # Uses Widget through the include of the file before it in a batch.
    "corvantasql/x/user.cpp": "// a comment\nint widgetCount(const Widget& w) { return w.n; }\n",
    # A header that names Widget without including it; no source opens with it.
    "corvantasql/x/holder.h": "#pragma once\nstruct Holder { Widget w; };\n",
    "corvantasql/x/fine.h": "#pragma once\n#include \"corvantasql/x/widget.h\"\nstruct Fine { Widget w; };\n",
    # Each fine alone, but one batch defines kLimit twice.
    "corvantasql/x/first.cpp": "namespace {\nconstexpr int kLimit = 1;\n}\nint first() { return kLimit; }\n",
    "corvantasql/x/second.cpp": "namespace {\nconstexpr int kLimit = 2;\n}\nint second() { return kLimit; }\n",
    # Outside the folders the check covers: never checked.
    "tests/elsewhere.h": "struct Broken { Undeclared u; };\n",
}
_SOURCES = ["widget.cpp", "user.cpp", "first.cpp", "second.cpp"]


def _tree(tmp_path, files):
    root = tmp_path / "tree"
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    each, batched = root / "build" / "each", root / "build" / "batched"
    each.mkdir(parents=True)
    (batched / "unity" / "corvantasql").mkdir(parents=True)

    def entry(build, path):
        # A compile command as CMake writes it, behind a launcher.
        return {"directory": str(build), "file": str(path),
                "command": "/usr/bin/env CCACHE_BASEDIR=%s /usr/bin/g++ -I%s -std=c++20 -O2 -o obj.o -c %s"
                % (root, root, path)}

    json.dump([entry(each, root / "corvantasql" / "x" / s) for s in _SOURCES],
              open(each / "compile_commands.json", "w"))
    unit = batched / "unity" / "corvantasql" / "cvt_x_0.cpp"
    unit.write_text("".join('#include "corvantasql/x/%s"\n' % s for s in _SOURCES))
    json.dump([entry(batched, unit)], open(batched / "compile_commands.json", "w"))
    return root, each, batched


def _run(root, each, batched):
    return subprocess.run(["/usr/bin/python3", _SCRIPT, str(each), str(batched), "--jobs", "4",
                           "--root", str(root)], capture_output=True, text=True, timeout=300)


def _failed(out):
    return sorted(line.split(":")[0] for line in out.stdout.splitlines() if line.startswith("FAILED "))


def test_names_every_file_a_batch_would_hide(tmp_path):
    out = _run(*_tree(tmp_path, _FILES))
    assert out.returncode == 1, out.stdout + out.stderr
    assert _failed(out) == [
        "FAILED batch build/batched/unity/corvantasql/cvt_x_0.cpp",
        "FAILED header corvantasql/x/holder.h",
        "FAILED source corvantasql/x/user.cpp",
    ], out.stdout
    text = out.stdout
    assert "error: 'Widget' does not name a type" in text or "‘Widget’ does not name a type" in text
    assert "kLimit" in text
    # widget.h opens widget.cpp, so that source's check covers it.
    assert "4 sources and 2 headers on their own (1 more headers open a source of their folder)" in text
    assert "elsewhere.h" not in text


@pytest.mark.parametrize("mend", ["include", "rename"])
def test_each_mend_takes_its_file_off_the_list(tmp_path, mend):
    files = dict(_FILES)
    if mend == "include":
        files["corvantasql/x/user.cpp"] = "#include \"corvantasql/x/widget.h\"\n" + files["corvantasql/x/user.cpp"]
        files["corvantasql/x/holder.h"] = files["corvantasql/x/fine.h"].replace("Fine", "Holder")
        expected = ["FAILED batch build/batched/unity/corvantasql/cvt_x_0.cpp"]
    else:
        files["corvantasql/x/second.cpp"] = files["corvantasql/x/second.cpp"].replace("kLimit", "kSecondLimit")
        expected = ["FAILED header corvantasql/x/holder.h", "FAILED source corvantasql/x/user.cpp"]
    out = _run(*_tree(tmp_path, files))
    assert out.returncode == 1
    assert _failed(out) == expected, out.stdout


def test_a_clean_tree_passes(tmp_path):
    files = dict(_FILES)
    files["corvantasql/x/user.cpp"] = "#include \"corvantasql/x/widget.h\"\n" + files["corvantasql/x/user.cpp"]
    files["corvantasql/x/holder.h"] = files["corvantasql/x/fine.h"].replace("Fine", "Holder")
    files["corvantasql/x/second.cpp"] = files["corvantasql/x/second.cpp"].replace("kLimit", "kSecondLimit")
    out = _run(*_tree(tmp_path, files))
    assert out.returncode == 0, out.stdout + out.stderr
    assert ": 0 failed" in out.stdout


def test_nothing_to_check_fails(tmp_path):
    root, each, batched = _tree(tmp_path, {"tests/only.h": "int x;\n"})
    json.dump([], open(each / "compile_commands.json", "w"))
    json.dump([], open(batched / "compile_commands.json", "w"))
    out = _run(root, each, batched)
    assert out.returncode == 2


def _built_tree(root, batches):
    """A tree that a run builds, in the given batches (lists of sources of
    corvantasql/x/; a list of one is a file compiled outside a batch)."""
    built = root / "build" / "built"
    (built / "unity" / "corvantasql").mkdir(parents=True)
    entries = []
    for i, batch in enumerate(batches):
        if len(batch) == 1:
            path = root / "corvantasql" / "x" / batch[0]
        else:
            path = built / "unity" / "corvantasql" / ("cvt_x_%d.cpp" % i)
            path.write_text("".join('#include "corvantasql/x/%s"\n' % s for s in batch))
        entries.append({"directory": str(built), "file": str(path),
                        "command": "/usr/bin/g++ -I%s -std=c++20 -O2 -o obj.o -c %s" % (root, path)})
    json.dump(entries, open(built / "compile_commands.json", "w"))
    return built


# A source that a built tree compiles with nothing before it (first in a
# batch, or outside any batch) is not checked again; every other source is.
@pytest.mark.parametrize("batches,left_out", [
    ([["widget.cpp", "user.cpp"], ["first.cpp", "second.cpp"]], 2),
    ([["second.cpp"], ["widget.cpp", "first.cpp", "user.cpp"]], 2),
    # user.cpp opens a batch: the build of that tree fails on it, not this check.
    ([["user.cpp", "widget.cpp", "first.cpp", "second.cpp"]], 1),
])
def test_what_a_built_tree_compiles_alone_is_not_checked_again(tmp_path, batches, left_out):
    root, each, batched = _tree(tmp_path, _FILES)
    built = _built_tree(root, batches)
    out = subprocess.run(["/usr/bin/python3", _SCRIPT, str(each), str(batched), "--built", str(built),
                          "--jobs", "4", "--root", str(root)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 1, out.stdout + out.stderr
    opened = {b[0] for b in batches}
    expected = ["FAILED batch build/batched/unity/corvantasql/cvt_x_0.cpp", "FAILED header corvantasql/x/holder.h"]
    if "user.cpp" not in opened:
        expected.append("FAILED source corvantasql/x/user.cpp")
    assert _failed(out) == expected, out.stdout
    assert ("%d sources (%d more sources are compiled with nothing before them by the build of build/built)"
            % (4 - left_out, left_out)) in out.stdout, out.stdout
    # widget.h is still covered by widget.cpp, checked or proved.
    assert "and 2 headers on their own (1 more headers open a source of their folder)" in out.stdout


# A source whose command forces a file in first (-include, or -imacros for
# its macros) compiles its opening header after that file, so it does not
# show that the header compiles on its own: the header is checked apart,
# with the flags of the folder's first source, which forces nothing.
@pytest.mark.parametrize("option,prelude,needs", [
    ("-include", "#pragma once\nstruct Gear { int n; };\n",
     "#pragma once\nstruct Needs { Gear g; };\n"),
    ("-imacros", "#define GEAR_TYPE int\n",
     "#pragma once\nstruct Needs { GEAR_TYPE g; };\n"),
], ids=["include", "imacros"])
def test_a_source_with_a_forced_include_does_not_stand_for_its_opening_header(tmp_path, option, prelude, needs):
    root = tmp_path / "tree"
    files = {
        "corvantasql/y/plain.cpp": "int plain() { return 1; }\n",
        "corvantasql/y/prelude.h": prelude,
        "corvantasql/y/needs.h": needs,
        "corvantasql/y/forced.cpp": "#include \"corvantasql/y/needs.h\"\nint forced() { return sizeof(Needs); }\n",
    }
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    each = root / "build" / "each"
    each.mkdir(parents=True)

    def entry(name, extra):
        path = root / "corvantasql" / "y" / name
        return {"directory": str(each), "file": str(path),
                "command": "/usr/bin/g++ -I%s %s-std=c++20 -O2 -o obj.o -c %s" % (root, extra, path)}

    json.dump([entry("plain.cpp", ""), entry("forced.cpp", "%s %s/corvantasql/y/prelude.h " % (option, root))],
              open(each / "compile_commands.json", "w"))
    out = subprocess.run(["/usr/bin/python3", _SCRIPT, str(each), "--jobs", "4", "--root", str(root)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 1, out.stdout + out.stderr
    assert _failed(out) == ["FAILED header corvantasql/y/needs.h"], out.stdout
    assert "2 sources and 2 headers on their own (0 more headers open a source of their folder)" in out.stdout
