"""An import-heavy run: 200 generated modules of 10 functions each imported
while tracing (through the import hook), every function called."""
import os
import sys

import realwork

TITLE = '200 generated modules imported during the run, each function called'
KINDS = realwork.KINDS
USE_IMPORT_HOOK = 1
MODULES = 200
FUNCTIONS = 10


def _name(m):
    return 'qdreal_m%03d' % m


def _dir(data):
    return os.path.join(data, 'realmods')


def prepare(data):
    d = _dir(data)
    if not os.path.isdir(d):
        os.makedirs(d)
    for m in range(MODULES):
        f = open(os.path.join(d, _name(m) + '.py'), 'w')
        f.write('import os\n\nCONSTANT = %d\n\n' % m)
        for k in range(FUNCTIONS):
            f.write('def f%02d(x):\n    y = x + %d\n    return y\n\n' % (k, k))
        f.close()
    realwork.prepare(sys.modules[__name__], data, 'r5_imports')


def setup(data):
    sys.path.insert(0, _dir(data))


def run():
    total = 0
    for m in range(MODULES):
        mod = __import__(_name(m))
        for k in range(FUNCTIONS):
            total += getattr(mod, 'f%02d' % k)(m)
    return total
