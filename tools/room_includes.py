#!/usr/bin/env python3
"""Refuses a driver file that includes a header of a higher room.

The rooms of corvantasql/ are given lowest first; a file may include the
headers of its own room and of the rooms below it. A file that must reach
higher is named in the ties file with the rooms it may reach, and its
opening comment says why. A tie that is no longer used is refused too, so
the table stays true.

  room_includes.py <source root> <ties file> <room> <room>...
  room_includes.py --self-test
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'\s*#\s*include\s+"corvantasql/(\w+)/[^"]+"')


def read_ties(path):
    ties = {}
    with open(path) as f:
        for line in f:
            line = line.split('#', 1)[0].split()
            if line:
                ties[line[0]] = set(line[1:])
    return ties


def check(root, ties, rooms):
    rank = {r: i for i, r in enumerate(rooms)}
    problems = []
    used = set()
    for room in rooms:
        folder = os.path.join(root, 'corvantasql', room)
        for name in sorted(os.listdir(folder)):
            if not name.endswith(('.h', '.cpp')):
                continue
            file = room + '/' + name
            with open(os.path.join(folder, name)) as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or m.group(1) not in rank or rank[m.group(1)] <= rank[room]:
                        continue
                    if m.group(1) in ties.get(file, ()):
                        used.add((file, m.group(1)))
                        continue
                    problems.append('corvantasql/%s:%d: includes a header of %s, a room above %s'
                                    % (file, number, m.group(1), room))
    for file, reach in sorted(ties.items()):
        for room in sorted(reach - {r for f, r in used if f == file}):
            problems.append('ties: %s no longer reaches %s' % (file, room))
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for room in ('low', 'high'):
            os.makedirs(os.path.join(root, 'corvantasql', room))
        def write(path, text):
            with open(os.path.join(root, 'corvantasql', path), 'w') as f:
                f.write(text)
        write('high/h.h', '#include "corvantasql/low/l.h"\n')
        write('low/l.h', '#pragma once\n')
        write('low/a.cpp', '#include "corvantasql/low/l.h"\n')
        rooms = ['low', 'high']
        assert check(root, {}, rooms) == [], 'a downward include was refused'
        write('low/b.cpp', '// scratch\n#  include "corvantasql/high/h.h"\n')
        assert check(root, {}, rooms) == [
            'corvantasql/low/b.cpp:2: includes a header of high, a room above low'], 'an upward include passed'
        assert check(root, {'low/b.cpp': {'high'}}, rooms) == [], 'a declared tie was refused'
        assert check(root, {'low/b.cpp': {'high'}, 'low/a.cpp': {'high'}}, rooms) == [
            'ties: low/a.cpp no longer reaches high'], 'an unused tie passed'
    return 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    root, ties_file, rooms = argv[1], argv[2], argv[3:]
    problems = check(root, read_ties(ties_file), rooms)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
