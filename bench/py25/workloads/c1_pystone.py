"""pystone (extracted from the regression suite's archive), a false condition
on a line of Proc8, run once per loop."""
import os
import subprocess
import sys

from condlines import line_of

TITLE = 'pystone, false condition on a line of Proc8'
GOAL = ('floor', 1.5)
LOOPS = 3000


def archive():
    """The regression suite's archive: $CPYTHON25_LIB_TEST, or shared/cpython25
    beside the checkout or one of its parents."""
    if os.environ.get('CPYTHON25_LIB_TEST'):
        return os.environ['CPYTHON25_LIB_TEST']
    d = os.path.dirname(os.path.abspath(__file__))
    while os.path.dirname(d) != d:
        d = os.path.dirname(d)
        path = os.path.join(d, 'shared', 'cpython25', 'Python-2.5.6-Lib-test.tar.xz')
        if os.path.exists(path):
            return path
    raise SystemExit('Python-2.5.6-Lib-test.tar.xz not found (set CPYTHON25_LIB_TEST)')


def source(data):
    return os.path.join(data, 'Lib', 'test', 'pystone.py')


def prepare(data):
    if not os.path.exists(source(data)):
        subprocess.check_call(['tar', '-xJf', archive(), '-C', data,
                               'Lib/test/pystone.py'])


def setup(data):
    sys.path.insert(0, os.path.dirname(source(data)))
    global pystone
    import pystone


def breakpoints(data):
    path = source(data)
    return [(path, line_of(path, 'IntLoc = IntParI1 + 5'), 'IntParI1 < 0')]


def run():
    pystone.Proc0(LOOPS)
