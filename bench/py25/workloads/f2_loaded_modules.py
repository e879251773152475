"""The loop with 100 breakpoints in 20 files never run on its own line
numbers, after N modules were imported (and registered through the import
hook): the module's figure must not depend on N."""
import os
import sys

import loop
import w4_colliding_bps as w4

TITLE = 'the colliding loop after N modules were loaded'
VARIANTS = (100, 500, 2000)
SETTINGS = ('none', 'floor', 'module')
USE_IMPORT_HOOK = 1

N = [VARIANTS[0]]
run = loop.run
breakpoints = w4.breakpoints


def configure(variant):
    N[0] = int(variant)


def _name(m):
    return 'qdflat_m%04d' % m


def prepare(data):
    w4.prepare(data)
    d = os.path.join(data, 'flatmods')
    if not os.path.isdir(d):
        os.makedirs(d)
    for m in range(max(VARIANTS)):
        f = open(os.path.join(d, _name(m) + '.py'), 'w')
        f.write('def f(x):\n    return x\n')
        f.close()


def setup(data):
    sys.path.insert(0, os.path.join(data, 'flatmods'))
    for m in range(N[0]):
        __import__(_name(m))
