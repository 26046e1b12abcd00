"""Where the Python tests find what they run: the release library and the
C++ harnesses, each in its own knob (environment variable), then the tree
CVT_BUILD_DIR names, then the repository's build trees.

A knob names the thing to test: when what it names is not there, the run
fails (tests/conftest.py, before any test) with one line that says which,
instead of testing another build found further down the list. With no
knob, what is not built is reported by the test that needs it (a skip,
a failure under CI)."""

import os

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
LIBRARY = "libcorvantasql.so"

# Every knob that names one file: the library, the harnesses, and the
# programs the secret and allocation tests preload.
FILE_KNOBS = ("CVT_LIBRARY", "CVT_WIRE_HARNESS", "CVT_LOGON_HARNESS",
              "CVT_REQUEST_HARNESS", "CVT_UPLOAD_HARNESS", "CVT_SQL_HARNESS",
              "CVT_FREED_WATCH", "CVT_ALLOC_FAULT")
TREE_KNOB = "CVT_BUILD_DIR"


class KnobMissing(Exception):
    """A knob names something that is not there; the text says which."""


def _knob(name):
    return os.environ.get(name) or None


# The knobs that name a shared library, which a test loads or preloads.
LIBRARY_KNOBS = ("CVT_LIBRARY", "CVT_FREED_WATCH", "CVT_ALLOC_FAULT")


def _is_shared_library(path):
    """Whether the file begins as an ELF shared object does (64-bit, little
    endian, type ET_DYN): a text or a program named by mistake is not
    loaded to find out."""
    try:
        with open(path, "rb") as f:
            head = f.read(18)
    except OSError:
        return False
    return (len(head) == 18 and head[:4] == b"\x7fELF" and head[4] == 2
            and head[5] == 1 and int.from_bytes(head[16:18], "little") == 3)


def _file(name, path, want=os.R_OK):
    if os.path.isdir(path):
        raise KnobMissing("%s=%s is a folder, not a file" % (name, path))
    if not os.access(path, want):
        raise KnobMissing("%s=%s: no such %s" % (
            name, path, "program" if want == os.X_OK else "file"))
    if name in LIBRARY_KNOBS and not _is_shared_library(path):
        raise KnobMissing("%s=%s is not a shared library: give the .so a build "
                          "tree made (for CVT_LIBRARY, lib/%s)" % (name, path, LIBRARY))
    return path


def tree():
    """The tree CVT_BUILD_DIR names (it must be a folder), else None."""
    path = _knob(TREE_KNOB)
    if path is not None and not os.path.isdir(path):
        raise KnobMissing("%s=%s: no such folder" % (TREE_KNOB, path))
    return path


def release_tree():
    """The tree of the library under test: CVT_BUILD_DIR, else
    build/release."""
    return tree() or os.path.join(ROOT, "build", "release")


def find_library():
    """$CVT_LIBRARY, else the library of $CVT_BUILD_DIR, else that of
    build/release; None when no knob is set and none is built."""
    path = _knob("CVT_LIBRARY")
    if path is not None:
        return _file("CVT_LIBRARY", path)
    named = tree()
    if named is not None:
        path = os.path.join(named, "lib", LIBRARY)
        if not os.access(path, os.R_OK) or os.path.isdir(path):
            raise KnobMissing("%s=%s: no lib/%s in it" % (TREE_KNOB, named, LIBRARY))
        return path
    path = os.path.join(ROOT, "build", "release", "lib", LIBRARY)
    return path if os.access(path, os.R_OK) else None


def find_harness(name, knob=None):
    """The harness executable `name`: $knob, else $CVT_BUILD_DIR/tests
    (a release tree has none: then the next), else build/asan and
    build/release; None when no knob names it and none is built."""
    path = _knob(knob) if knob else None
    if path is not None:
        return _file(knob, path, os.X_OK)
    candidates = []
    named = tree()
    if named is not None:
        candidates.append(os.path.join(named, "tests", name))
    for d in ("asan", "release"):
        candidates.append(os.path.join(ROOT, "build", d, "tests", name))
    for c in candidates:
        if os.access(c, os.X_OK) and not os.path.isdir(c):
            return c
    return None


def knob_faults():
    """One line for each knob that names what is not there."""
    faults = []
    try:
        tree()
        if _knob("CVT_LIBRARY") is None:
            find_library()
    except KnobMissing as e:
        faults.append(str(e))
    for name in FILE_KNOBS:
        path = _knob(name)
        if path is None:
            continue
        try:
            _file(name, path, os.R_OK if name == "CVT_LIBRARY" else os.X_OK)
        except KnobMissing as e:
            faults.append(str(e))
    return faults
