"""The loop, with 100 breakpoints in 20 other files on the loop's own line
numbers; those files are never imported, so the breakpoints stay unresolved."""
import os

import loop

TITLE = ('the loop, 100 breakpoints in 20 other files on the loop\'s own line numbers, '
         'those files not imported')
GOAL = ('ratio', 1.5)
FILES = 20

run = loop.run


def _path(data, k):
    return os.path.join(data, 'other', 'qdbench_o%02d.py' % k)


def prepare(data):
    d = os.path.join(data, 'other')
    if not os.path.isdir(d):
        os.makedirs(d)
    n = max(loop.hot_lines()) + 5
    for k in range(FILES):
        f = open(_path(data, k), 'w')
        try:
            for line in range(n):
                f.write('y%d = %d\n' % (line, line))
        finally:
            f.close()


def breakpoints(data):
    hot = loop.hot_lines()
    return [(_path(data, k), line, None) for k in range(FILES) for line in hot]
