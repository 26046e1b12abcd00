#!/usr/bin/python3
"""Fails when an object of a driver room takes a symbol that only a higher
room defines: the ties that the linker sees and the include trees do not
(a member declared in a low room's header and defined above it, a vtable
whose functions live above, a call through a declaration written by hand).

    room-links.py MANIFEST
    room-links.py --rooms base,wire,... BUILD_DIR

MANIFEST is the file the build writes (corvantasql/room_objects.txt in a
build tree): one line per room, lowest first, the room's name and then its
object files, separated by tabs. With --rooms the objects are found under
BUILD_DIR by their targets' folders (cvt_room_<room>.dir); objects that a
file's move left there are read too, so the manifest is the sound form.

A symbol counts as defined by a room when one of its objects defines it,
weakly or not (an inline function or a template instance is defined by
every object that uses it). A symbol that no room defines comes from
elsewhere (the platform layer, the security library, the C++ and system
libraries) and is not a tie.
"""

import argparse
import glob
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tool_main  # noqa: E402
from tool_main import UserError  # noqa: E402

# nm's types of a symbol an object defines for others: text, data, bss,
# read-only, weak, unique and indirect. Lower-case text, data and the rest
# are local to their object.
GLOBAL_DEFINED = set("TDBRWVuiGS")


def nm(args, path):
    run = subprocess.run(["nm", "-P", *args, path], capture_output=True, text=True)
    if run.returncode != 0:
        said = (run.stderr.strip().splitlines() or ["exit %d" % run.returncode])[-1]
        raise UserError("nm cannot read %s (%s): build the tree again" % (path, said))
    out = run.stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            yield parts[0], parts[1]


def read_manifest(path):
    rooms = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = [x for x in line.rstrip("\n").split("\t") if x]
            if fields:
                rooms.append((fields[0], fields[1:]))
    return rooms


def find_objects(build_dir, names):
    rooms = []
    for name in names:
        objects = []
        for d in glob.glob(os.path.join(build_dir, "corvantasql", "**", f"cvt_room_{name}.dir"), recursive=True):
            objects += glob.glob(os.path.join(d, "**", "*.o"), recursive=True)
        rooms.append((name, sorted(objects)))
    return rooms


def demangle(symbols):
    if not symbols:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(symbols), check=True, capture_output=True, text=True).stdout
    return dict(zip(symbols, out.splitlines()))


def upward_ties(rooms):
    """[(room, object, symbol, defining room)], lowest room first."""
    lowest = {}  # symbol -> index of the lowest room defining it
    undefined = []  # (room index, object, symbol)
    for i, (_, objects) in enumerate(rooms):
        for obj in objects:
            for sym, kind in nm(["--defined-only"], obj):
                if kind in GLOBAL_DEFINED and sym not in lowest:
                    lowest[sym] = i
            for sym, kind in nm(["--undefined-only"], obj):
                if kind == "U":
                    undefined.append((i, obj, sym))
    ties = []
    for i, obj, sym in undefined:
        j = lowest.get(sym)
        if j is not None and j > i:
            ties.append((rooms[i][0], obj, sym, rooms[j][0]))
    return ties


def main():
    ap = tool_main.ArgumentParser(prog="scripts/room-links.py", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rooms", help="the rooms, lowest first, separated by commas")
    ap.add_argument("source", help="the manifest, or with --rooms the build folder")
    a = ap.parse_args()
    if a.rooms:
        tool_main.existing_dir_of(a.source, "BUILD_DIR")
        if not all(a.rooms.split(",")):
            raise UserError("--rooms %r: give the rooms' names, separated by commas" % a.rooms)
    else:
        tool_main.existing_file_of(a.source, "MANIFEST")
    rooms = find_objects(a.source, a.rooms.split(",")) if a.rooms else read_manifest(a.source)
    empty = [name for name, objects in rooms if not objects]
    if not rooms or empty:
        print(f"room-links: no objects for {', '.join(empty) or 'any room'}: is the driver built?")
        return 2
    # The build writes the manifest when it is configured, before any
    # object is compiled.
    unbuilt = [o for _, objects in rooms for o in objects if not os.path.isfile(o)]
    if unbuilt:
        raise UserError("%d of the objects %s names are not built (%s is one): build the tree first "
                        "(cmake --build BUILD_DIR)" % (len(unbuilt), a.source, unbuilt[0]))
    ties = upward_ties(rooms)
    names = demangle(sorted({t[2] for t in ties}))
    for room, obj, sym, higher in ties:
        print(f"{room}: {os.path.basename(obj)} takes {names.get(sym, sym)}, defined only by {higher}")
    count = sum(len(o) for _, o in rooms)
    if ties:
        print(f"room-links: {len(ties)} upward ties in {count} objects of {len(rooms)} rooms")
        return 1
    print(f"room-links: no upward tie in {count} objects of {len(rooms)} rooms")
    return 0


if __name__ == "__main__":
    tool_main.run(main, "scripts/room-links.py")
