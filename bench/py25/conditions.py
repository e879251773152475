"""Measures what a false breakpoint condition on a hot line costs, on the
workloads workloads/c*_*.py (real programs: pystone, text processing,
pickling, exceptions, recursion), with callgrind:

    python2.5 conditions.py [--jobs N]     (PYTHONPATH: the module and qdfloor)

Prints, per workload, the instructions added over the untraced run per event
under the floor (an empty native trace function), bdb and the module (each
with the same conditional breakpoint), and the two ratios the goals are
stated in: module/floor and bdb/module. bench/perf.sh builds what it needs;
run it first, or build the module and qdfloor into one directory.
"""
import os
import re
import shutil
import sys
import tempfile

import perf


def names():
    found = []
    for n in os.listdir(os.path.join(perf.here, 'workloads')):
        if re.match(r'^c\d+_\w+\.py$', n):
            found.append(n[:-3])
    found.sort()
    return found


def main():
    jobs = 2
    argv = sys.argv[1:]
    if argv[:1] == ['--jobs']:
        jobs = int(argv[1])
    scratch = tempfile.mkdtemp(prefix='qd-conditions-')
    lib = os.environ.get('PYTHONPATH', '')
    env = perf.Env(lib, os.path.join(scratch, 'data'), os.path.join(scratch, 'cg'))
    todo = names()
    try:
        perf.prepare(todo, env)
        counts, events = perf.measure_instructions(todo, env, jobs)
    finally:
        shutil.rmtree(scratch, True)
    print '| workload | events | floor | bdb | module | module/floor | bdb/module |'
    print '|---|---|---|---|---|---|---|'
    for name in todo:
        work = __import__(name)
        base = counts[(name, 'none')]
        n = float(events[name])
        added = {}
        for s in ('floor', 'bdb', 'module'):
            added[s] = (counts[(name, s)] - base) / n
        print '| %s | %d | %.0f | %.0f | %.0f | %.2f | %.1f |' % (
            work.TITLE, events[name], added['floor'], added['bdb'], added['module'],
            added['module'] / added['floor'], added['bdb'] / added['module'])


if __name__ == '__main__':
    main()
