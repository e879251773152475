"""The loop with N unresolved breakpoints on its own five hot line numbers (in
N/5 files never run, 5 a file), so that every variant has the same colliding
lines: the module's figure must not depend on N."""
import os

import loop

TITLE = 'the loop with N unresolved breakpoints on its line numbers'
VARIANTS = (5, 10, 100, 1000)
SETTINGS = ('none', 'floor', 'module')

N = [VARIANTS[0]]
run = loop.run


def configure(variant):
    N[0] = int(variant)


def _path(data, k):
    return os.path.join(data, 'unresolved', 'qdflat_u%03d.py' % k)


def prepare(data):
    d = os.path.join(data, 'unresolved')
    if not os.path.isdir(d):
        os.makedirs(d)
    n = max(loop.hot_lines()) + 5
    for k in range(max(VARIANTS) // 5):
        f = open(_path(data, k), 'w')
        for line in range(n):
            f.write('y%d = %d\n' % (line, line))
        f.close()


def breakpoints(data):
    hot = loop.hot_lines()
    bps = []
    k = 0
    while len(bps) < N[0]:
        for line in hot:
            if len(bps) < N[0]:
                bps.append((_path(data, k), line, None))
        k += 1
    return bps
