"""200 modules of 20 functions each, imported before tracing starts; every
function is called, and called again."""
import os
import sys

TITLE = '200 modules x 20 functions, every function called again'
GOAL = ('ratio', 1.3)
MODULES = 200
FUNCTIONS = 20
CALLS = 10

_functions = []


def _name(m):
    return 'qdbench_m%03d' % m


def prepare(data):
    d = os.path.join(data, 'mods')
    if not os.path.isdir(d):
        os.makedirs(d)
    for m in range(MODULES):
        f = open(os.path.join(d, _name(m) + '.py'), 'w')
        try:
            for k in range(FUNCTIONS):
                f.write('def f%02d(x):\n    return x\n\n' % k)
        finally:
            f.close()


def setup(data):
    sys.path.insert(0, os.path.join(data, 'mods'))
    for m in range(MODULES):
        mod = __import__(_name(m))
        for k in range(FUNCTIONS):
            _functions.append(getattr(mod, 'f%02d' % k))


def run():
    for c in xrange(CALLS):
        for f in _functions:
            f(c)
