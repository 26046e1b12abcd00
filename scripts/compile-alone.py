#!/usr/bin/env python3
"""Checks what a batched (unity) build hides, with the compiler's syntax pass only.

    scripts/compile-alone.py EACH_DIR [BATCHED_DIR] [--built DIR] [--jobs N] [--root DIR]

EACH_DIR holds the compile_commands.json of a file-by-file configure
(-DCVT_UNITY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON), BATCHED_DIR that of a
configure with every library one batch (-DCVT_UNITY=ON -DCVT_UNITY_BATCH=0).
Three checks, each file run through `-fsyntax-only` with its own build
flags, JOBS at a time:

- every source of the library compiles on its own, as a user's plain build
  compiles it (a batch carries the includes of the files before it);
- every header compiles on its own, as the first thing a file includes,
  with the flags of a source in its own folder (`-x c++ -include H
  /dev/null`). A header that a source of its folder includes before
  anything else (comments aside) is already checked so by that source's
  check and is not compiled again: that spares most of the headers' cost;
- every library compiles as one batch: no two of its files define the same
  name at file scope (in an anonymous namespace, `static`, a `constexpr` or
  `const` at namespace scope, a file-local type) and no file leaves a macro
  defined, whatever the batch size. The compiler itself finds the clash, so
  the check knows the language's rules. What it cannot see: a clash with a
  file that is never batched (cmake/BuildSpeed.cmake: CVT_UNITY_ALONE),
  which no batch can meet either; and what one file leaks only into the
  files after it (a macro left defined, a using-directive) is seen by the
  files that follow it in the build's order, not by those before it, which
  another batching could put after it.

--built names a tree that the same run builds, configured as EACH_DIR but
in batches (CI's release tree): the sources it compiles with nothing before
them, the first file of each of its batches and the files it compiles
outside any batch, are proved by that build and not checked again. Its
build must be one that fails the run when it fails.

Sources and headers are those under ROOT (default: the working folder)
in corvantasql/, marvek/, platform/, src/ and tools/; generated ones (under
a build folder) are left out. Prints one line a failed file, naming it and
its first error, then the compiler's whole output for each; exits 1 if any
file failed, 2 if there was nothing to check.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tool_main  # noqa: E402

FOLDERS = ("corvantasql", "marvek", "platform", "src", "tools")
HEADER_ENDINGS = (".h", ".hpp")


def load_commands(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        return json.load(f)


def syntax_argv(entry, source_args):
    """The entry's compiler command with its output, dependency file and
    source taken out, -fsyntax-only and SOURCE_ARGS put in."""
    argv = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = 0
    for a in argv:
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        if a in ("-c", "-MD", "-MMD") or a == entry["file"]:
            continue
        out.append(a)
    # A launcher (ccache, `cmake -E env ... ccache`) has nothing to cache here.
    for i, a in enumerate(out):
        base = os.path.basename(a)
        if base.endswith(("g++", "c++", "clang++")) or "g++-" in base or "clang++-" in base:
            out = out[i:]
            break
    return out + ["-fsyntax-only"] + source_args


def in_tree(path, root, build_dirs):
    rel = os.path.relpath(path, root)
    if rel.startswith(".."):
        return None
    if any(os.path.abspath(path).startswith(os.path.abspath(b) + os.sep) for b in build_dirs):
        return None
    return rel if rel.split(os.sep)[0] in FOLDERS else None


def include_dirs(argv, cwd):
    dirs = []
    for i, a in enumerate(argv):
        for opt in ("-iquote", "-I", "-isystem"):
            if a == opt and i + 1 < len(argv):
                dirs.append(argv[i + 1])
            elif a.startswith(opt) and len(a) > len(opt) and opt != "-isystem":
                dirs.append(a[len(opt):])
    return [os.path.join(cwd, d) for d in dirs]


_FIRST_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def opening_header(source, argv, cwd):
    """The header a source includes before anything else, resolved as the
    compiler resolves a quoted include, or None when the source opens with
    anything else (a macro, a system header), or when the command forces
    an include of its own before it."""
    if "-include" in argv[:-1] or "-imacros" in argv[:-1]:
        return None
    try:
        with open(source, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    for line in text.splitlines():
        line = line.split("//", 1)[0].strip()
        if not line:
            continue
        m = _FIRST_LINE.match(line)
        if not m:
            return None
        for d in [os.path.dirname(source)] + include_dirs(argv, cwd):
            candidate = os.path.join(d, m.group(1))
            if os.path.isfile(candidate):
                return os.path.realpath(candidate)
        return None
    return None


def built_alone(root, built_dir):
    """The sources under ROOT that BUILT_DIR's build compiles with nothing
    before them: the first file its batches include, and the files it
    compiles outside a batch."""
    unity = os.path.abspath(os.path.join(built_dir, "unity")) + os.sep
    alone = set()
    for e in load_commands(built_dir):
        path = os.path.abspath(os.path.join(e["directory"], e["file"]))
        if not path.startswith(unity):
            alone.add(os.path.relpath(path, root))
            continue
        with open(path, encoding="utf-8") as f:
            for line in f:
                if not line.strip() or line.lstrip().startswith("//"):
                    continue
                m = _FIRST_LINE.match(line)
                # A batch that opens with anything but a file of the tree
                # proves nothing about its first file.
                if m and os.path.isfile(os.path.join(root, m.group(1))):
                    alone.add(os.path.normpath(m.group(1)))
                break
    return alone


def jobs_for(root, each_dir, batched_dir, built_dir=None):
    build_dirs = [each_dir] + ([batched_dir] if batched_dir else []) + ([built_dir] if built_dir else [])
    proved = built_alone(root, built_dir) if built_dir else set()
    jobs = []  # (kind, name shown, argv, cwd)
    by_folder = {}
    opened = set()  # headers a source of their own folder opens with
    skipped = 0
    for e in load_commands(each_dir):
        path = os.path.join(e["directory"], e["file"])
        rel = in_tree(path, root, build_dirs)
        if rel is None:
            continue
        argv = syntax_argv(e, [e["file"]])
        if rel in proved:
            skipped += 1
        else:
            jobs.append(("source", rel, argv, e["directory"]))
        by_folder.setdefault(os.path.dirname(rel), (rel, e))
        first = opening_header(os.path.join(root, rel), argv, e["directory"])
        if first and os.path.dirname(first) == os.path.dirname(os.path.realpath(os.path.join(root, rel))):
            opened.add(first)
    covered = 0
    for folder in FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(HEADER_ENDINGS):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                if os.path.realpath(os.path.join(root, rel)) in opened:
                    covered += 1
                    continue
                # The flags of a source in its own folder, else of the
                # nearest folder above it that has one.
                d = os.path.dirname(rel)
                while d not in by_folder and d:
                    d = os.path.dirname(d)
                if d not in by_folder:
                    jobs.append(("header", rel, None, root))
                    continue
                _, e = by_folder[d]
                argv = syntax_argv(e, ["-x", "c++", "-include", os.path.abspath(os.path.join(root, rel)),
                                       "/dev/null"])
                jobs.append(("header", rel, argv, e["directory"]))
    if batched_dir:
        unity = os.path.abspath(os.path.join(batched_dir, "unity")) + os.sep
        for e in load_commands(batched_dir):
            path = os.path.abspath(os.path.join(e["directory"], e["file"]))
            if path.startswith(unity):
                jobs.append(("batch", os.path.relpath(path, root), syntax_argv(e, [e["file"]]), e["directory"]))
    # The longest first (a library as one batch, then the sources), so that
    # the last to end is a short one.
    order = {"batch": 0, "source": 1, "header": 2}
    jobs.sort(key=lambda j: order[j[0]])
    return jobs, covered, skipped


def run(job):
    kind, name, argv, cwd = job
    if argv is None:
        return job, 1, "no source in its folder or above to take build flags from\n"
    r = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    return job, r.returncode, r.stderr


def first_error(text):
    for line in text.splitlines():
        if "error" in line:
            return line.strip()
    return (text.strip().splitlines() or ["(no output)"])[0]


def main():
    ap = tool_main.ArgumentParser(prog="scripts/compile-alone.py", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("each_dir", help="a file-by-file build tree with compile_commands.json")
    ap.add_argument("batched_dir", nargs="?", help="a tree configured with one batch per library")
    ap.add_argument("--built", help="a batched tree whose build the same run checks (see above)")
    ap.add_argument("--jobs", type=tool_main.whole(1), default=os.cpu_count() or 2)
    ap.add_argument("--root", type=tool_main.existing_dir, default=os.getcwd(),
                    help="the source tree (default: the working folder)")
    args = ap.parse_args()
    for what, tree in (("EACH_DIR", args.each_dir), ("BATCHED_DIR", args.batched_dir),
                       ("--built", args.built)):
        if tree is not None:
            tool_main.existing_dir_of(tree, what)
            tool_main.existing_file_of(os.path.join(tree, "compile_commands.json"), what + "'s compile commands")
    root = os.path.abspath(args.root)
    jobs, covered, skipped = jobs_for(root, os.path.abspath(args.each_dir),
                                      os.path.abspath(args.batched_dir) if args.batched_dir else None,
                                      os.path.abspath(args.built) if args.built else None)
    if not jobs:
        print("nothing to check")
        return 2
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as ex:
        for job, rc, err in ex.map(run, jobs):
            if rc != 0:
                failed.append((job, err))
    counts = {k: sum(1 for j in jobs if j[0] == k) for k in ("source", "header", "batch")}
    built = (f" ({skipped} more sources are compiled with nothing before them by the build of "
             f"{os.path.relpath(os.path.abspath(args.built), root)})" if args.built else "")
    print(f"{counts['source']} sources{built} and {counts['header']} headers on their own "
          f"({covered} more headers open a source of their folder), "
          f"{counts['batch']} libraries as one batch: {len(failed)} failed")
    # Paths as the tree names them: a room's include tree in a build
    # folder (<build>/rooms/<room>/) links to the source tree.
    rooms = re.compile("(%s)/rooms/[^/]+/" % "|".join(
        re.escape(os.path.abspath(d)) for d in (args.each_dir, args.batched_dir) if d))
    root_slash = root + os.sep

    def shown(text):
        return rooms.sub("", text).replace(root_slash, "")

    for (kind, name, _, _), err in failed:
        what = {"source": "does not compile on its own", "header": "does not compile on its own",
                "batch": "does not compile as one batch (a name or macro two files share?)"}[kind]
        print(f"FAILED {kind} {name}: {what}: {shown(first_error(err))}")
    for (kind, name, _, _), err in failed:
        print(f"\n--- {name}\n{shown(err).rstrip()}")
    return 1 if failed else 0


if __name__ == "__main__":
    tool_main.run(main, "scripts/compile-alone.py")
