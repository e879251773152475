"""A loop of small lines calling a small function; 100 breakpoints in another
file, on line numbers the loop never runs."""
import os

import loop

TITLE = 'a loop of small lines calling a small function, 100 breakpoints in another file'
GOAL = ('ratio', 1.10)


def prepare(data):
    write_lines(os.path.join(data, 'far.py'), 1200)


def breakpoints(data):
    path = os.path.join(data, 'far.py')
    return [(path, 1001 + k, None) for k in range(100)]


run = loop.run


def write_lines(path, n):
    f = open(path, 'w')
    try:
        for k in range(n):
            f.write('x%d = %d\n' % (k, k))
    finally:
        f.close()
