"""A hot loop of N body lines, each of its lines (the loop's test too) with
breakpoints on its line number in 5 files the program never runs
(unresolved): the module's figure must not depend on N."""
import os
import sys

TITLE = 'a loop of N lines, 5 breakpoints on each line number in files never run'
VARIANTS = (4, 8, 16, 32, 64)
SETTINGS = ('none', 'floor', 'module')
# The floor's own cost per line grows with the code's length: the spread is
# taken of the module's instructions beyond the floor's.
FLAT_BY_EXCESS = True
FILES = 5
ROUNDS = 200000  # line events of the loop body, whatever N

N = [VARIANTS[0]]
_run = []


def configure(variant):
    N[0] = int(variant)


def _mod(n):
    return 'qdflat_loop%02d' % n


def _first_line():
    return 3


def prepare(data):
    d = os.path.join(data, 'flat')
    if not os.path.isdir(d):
        os.makedirs(d)
    for n in VARIANTS:
        f = open(os.path.join(d, _mod(n) + '.py'), 'w')
        f.write('def run(rounds):\n    i = 0\n')
        f.write('    while i < rounds:\n')
        for k in range(n - 1):
            f.write('        x%d = i\n' % k)
        f.write('        i += 1\n')
        f.close()
        for k in range(FILES):
            g = open(os.path.join(d, 'qdflat_o%02d_%d.py' % (n, k)), 'w')
            for line in range(n + 10):
                g.write('y%d = %d\n' % (line, line))
            g.close()


def setup(data):
    sys.path.insert(0, os.path.join(data, 'flat'))
    _run.append(__import__(_mod(N[0])).run)


def breakpoints(data):
    n = N[0]
    d = os.path.join(data, 'flat')
    lines = range(_first_line(), _first_line() + 1 + n)
    return [(os.path.join(d, 'qdflat_o%02d_%d.py' % (n, k)), line, None)
            for k in range(FILES) for line in lines]


def run():
    _run[0](ROUNDS // N[0])
