"""Runs the real-interpreter suite: every test_*.py beside this file (or the
modules named on the command line), each test with a reference check.

A test runs six times; the interpreter's reference total must not grow on
every one of the last runs (the first ones fill caches: interned names,
compiled modules, method caches). A test that grows it fails as a leak. The last line is the count, "N passed, N failed".
"""
import gc
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

if not hasattr(sys, 'gettotalrefcount'):
    sys.stderr.write('run_tests.py needs a debug build of the interpreter\n')
    sys.exit(2)

WARMUP = 2
RUNS = 6


class LeakChecked(unittest.TestCase):
    """Runs a test case RUNS times and compares the reference totals."""

    def __init__(self, factory, name):
        unittest.TestCase.__init__(self, 'runTest')
        self._factory = factory
        self._name = name

    def id(self):
        return self._name

    def __str__(self):
        return self._name

    def shortDescription(self):
        return None

    def runTest(self):
        totals = [0] * RUNS
        for i in range(RUNS):
            problem = self._run_once()
            if problem is not None:
                raise self.failureException(problem)
            # A caught exception stays in the thread state with its traceback
            # (and the frames it holds) until another replaces it.
            sys.exc_clear()
            gc.collect()
            totals[i] = sys.gettotalrefcount()
        deltas = [totals[i] - totals[i - 1] for i in range(WARMUP + 1, RUNS)]
        # A leak grows the total on every run; caches and interned names
        # settle after the first runs.
        if min(deltas) > 0:
            raise self.failureException('reference leak: the total grew by %r over the '
                                        'last runs (%r)' % (deltas, totals))

    def _run_once(self):
        case = self._factory()
        result = unittest.TestResult()
        case.run(result)
        problems = result.errors + result.failures
        if problems:
            # Report the first problem as this test's own.
            return problems[0][1]
        return None


def leak_checked(suite):
    out = unittest.TestSuite()
    for test in iter_tests(suite):
        cls = test.__class__
        method = test._testMethodName
        name = '%s.%s.%s' % (cls.__module__, cls.__name__, method)
        out.addTest(LeakChecked(lambda cls=cls, method=method: cls(method), name))
    return out


def iter_tests(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            for x in iter_tests(t):
                yield x
        else:
            yield t


def main(argv):
    names = argv[1:]
    if not names:
        names = sorted(f[:-3] for f in os.listdir(here)
                       if f.startswith('test_') and f.endswith('.py'))
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for name in names:
        if name.endswith('.py'):
            name = os.path.basename(name)[:-3]
        if '.' in name:
            suite.addTest(loader.loadTestsFromName(name))
        else:
            suite.addTest(loader.loadTestsFromModule(__import__(name)))
    try:
        result = unittest.TextTestRunner(verbosity=1).run(leak_checked(suite))
    finally:
        import qdtest, shutil
        shutil.rmtree(qdtest.SCRATCH_ROOT, True)
    failed = len(result.failures) + len(result.errors)
    sys.stdout.flush()
    print '%d passed, %d failed' % (result.testsRun - failed, failed)
    return failed != 0

if __name__ == '__main__':
    sys.exit(main(sys.argv))
