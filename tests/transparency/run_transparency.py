"""The transparency run: the interpreter's own regression tests, untraced and
then traced by the module, must give the same answers.

    run_transparency.py [--full] [--no-leaks] [--jobs N] [--step-stops N]
                        [--archive PATH] [--keep] [TEST ...]

The suite is extracted from its archive (Python-2.5.6-Lib-test.tar.xz beside
the interpreter's source, or --archive, or $QUARNEL_LIB_TEST_ARCHIVE) into a
scratch directory; nothing of it is kept. Each test runs in a process of its
own (traced_regrtest.py), in a directory of its own: first untraced; every
test that passes untraced then runs traced in three ways (free running
through thousands of breakpoints that never stop, in the unhandled-exception
mode; the same in the always-stop mode; stepping through the first stops),
and must pass in each. The leak hunt (regrtest -R 2:3:) runs a few tests
untraced and traced; a leak that only the traced run has fails the run.

By default a subset covering the language core, iterators and generators,
weak references and the collector, classes and descriptors, scopes, imports
and packages, exceptions and threads; --full runs every test of the suite
except those that install trace or profile functions of their own (see
OWN_TRACERS), with the leak hunt on the default subset.

One line per finished run while it goes; one summary line at the end. Exit
status 0 when every run gave the untraced answer, 1 otherwise, 2 on a usage
or set-up error.

Python 2.5.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHILD = os.path.join(HERE, 'traced_regrtest.py')
ARCHIVE_NAME = 'Python-2.5.6-Lib-test.tar.xz'

DEFAULT_TESTS = [
    # the language core
    'test_grammar', 'test_opcodes', 'test_types', 'test_builtin', 'test_compile',
    'test_coercion', 'test_bool', 'test_richcmp', 'test_slice', 'test_contains',
    'test_augassign', 'test_unary', 'test_extcall', 'test_funcattrs', 'test_with',
    'test_contextlib', 'test_operator', 'test_sys',
    # iterators and generators
    'test_generators', 'test_genexps', 'test_iter', 'test_itertools', 'test_enumerate',
    'test_deque', 'test_functools',
    # weak references and the collector
    'test_weakref', 'test_gc',
    # classes and descriptors
    'test_descr', 'test_class', 'test_new', 'test_dict', 'test_list', 'test_set',
    'test_userdict', 'test_copy',
    # scopes
    'test_scope',
    # imports and packages
    'test_importhooks', 'test_import', 'test_pkg', 'test_pkgimport',
    # exceptions
    'test_exceptions', 'test_traceback',
    # threads
    'test_threading', 'test_threading_local', 'test_queue', 'test_dummy_threading',
]

# Under the leak hunt, untraced and traced: the tests whose traced runs leaked
# (classes, import hooks) and their neighbours.
LEAK_TESTS = ['test_class', 'test_importhooks', 'test_scope', 'test_generators',
              'test_exceptions', 'test_weakref', 'test_pkgimport', 'test_descr']

# Left out of every run: they install trace or profile functions of their
# own, which take the place of the module's for as long as they run (the
# interpreter has one trace and one profile slot per thread), so a traced run
# of them would not be traced where it matters, and what they check is the
# events their own functions see. test_scope, which sets a trace function of
# its own for two statements of one section, is kept: the rest of it runs
# traced, and the import hook takes tracing up again at its next import.
OWN_TRACERS = ['test_trace', 'test_profile', 'test_cProfile', 'test_hotshot',
               'test_profilehooks']

TRACED_MODES = ['free', 'always', 'step']
DEFAULT_STEP_STOPS = 3000
TIMEOUT_SECONDS = 1800


def usage(message):
    sys.stderr.write('run_transparency.py: %s\n' % message)
    sys.stderr.write(__doc__.split('\n\n')[1] + '\n')
    sys.exit(2)


def parse_args(argv):
    opts = {'full': False, 'leaks': True, 'jobs': 2, 'step_stops': DEFAULT_STEP_STOPS,
            'archive': os.environ.get('QUARNEL_LIB_TEST_ARCHIVE'), 'keep': False,
            'tests': []}
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == '--full':
            opts['full'] = True
        elif a == '--no-leaks':
            opts['leaks'] = False
        elif a == '--keep':
            opts['keep'] = True
        elif a in ('--jobs', '--step-stops', '--archive'):
            if not args:
                usage('%s needs a value' % a)
            value = args.pop(0)
            if a == '--archive':
                opts['archive'] = value
            else:
                try:
                    number = int(value)
                except ValueError:
                    number = -1
                if number < (a == '--jobs' and 1 or 0):
                    usage('%s needs a whole number%s, not %r'
                          % (a, a == '--jobs' and ' of at least 1' or '', value))
                opts[a[2:].replace('-', '_')] = number
        elif a.startswith('-'):
            usage('unknown option %r' % a)
        else:
            opts['tests'].append(a)
    for t in opts['tests']:
        if not t.startswith('test_') or os.sep in t or '.' in t:
            usage('not the name of a regression test: %r' % t)
    return opts


def find_archive(given):
    if given:
        return given
    for up in ('..', os.path.join('..', '..')):
        path = os.path.normpath(os.path.join(ROOT, up, 'shared', 'cpython25', ARCHIVE_NAME))
        if os.path.isfile(path):
            return path
    return None


def extract(archive, scratch):
    rc = subprocess.call(['tar', '-xJf', archive, '-C', scratch])
    libdir = os.path.join(scratch, 'Lib')
    if rc != 0 or not os.path.isfile(os.path.join(libdir, 'test', 'regrtest.py')):
        sys.stderr.write('run_transparency.py: cannot extract the suite from %s\n' % archive)
        sys.exit(2)
    return libdir


def all_tests(libdir):
    """The tests regrtest itself would run, in its order."""
    sys.path.insert(0, libdir)
    try:
        from test import regrtest
        names = regrtest.findtests(os.path.join(libdir, 'test'))
    finally:
        sys.path.remove(libdir)
    return [n for n in names if n not in OWN_TRACERS]


class Job(object):
    def __init__(self, test, mode):
        self.test = test
        self.mode = mode
        self.status = None
        self.fields = {}
        self.log = None


def start(job, libdir, workroot, step_stops):
    work = os.path.join(workroot, job.mode, job.test)
    os.makedirs(work)
    job.log = os.path.join(work, 'output.txt')
    job.resultfile = os.path.join(work, 'result.txt')
    out = open(job.log, 'w')
    args = [sys.executable, CHILD, libdir, job.mode, job.test, job.resultfile, str(step_stops)]
    job.proc = subprocess.Popen(args, cwd=work, stdout=out, stderr=subprocess.STDOUT,
                                stdin=open(os.devnull))
    out.close()
    job.started = time.time()


def finish(job, killed):
    text = ''
    if os.path.exists(job.resultfile):
        f = open(job.resultfile)
        text = f.read()
        f.close()
    words = text.split()
    if killed:
        job.status = 'hung'
    elif len(words) < 3 or job.proc.returncode != 0:
        job.status = 'crashed(%s)' % job.proc.returncode
    else:
        job.status = words[2]
        for w in words[3:]:
            k, v = w.split('=', 1)
            job.fields[k] = v
    job.seconds = time.time() - job.started


def uses_sockets(libdir, test):
    """Whether the test's source speaks of sockets: such tests listen on
    fixed ports, and two of them at once would take each other's."""
    try:
        f = open(os.path.join(libdir, 'test', test + '.py'))
        try:
            return 'socket' in f.read()
        finally:
            f.close()
    except IOError:
        return False


def next_job(waiting, running):
    """The first waiting job that may start beside the running ones: never
    two runs of one test at once (they share names and ports), nor two tests
    that use sockets."""
    busy = dict.fromkeys([j.test for j in running])
    sockets = [j for j in running if j.sockets]
    for job in waiting:
        if job.test not in busy and not (job.sockets and sockets):
            waiting.remove(job)
            return job
    return None


def run_jobs(jobs, libdir, workroot, opts, label):
    """Runs the jobs, opts['jobs'] at a time, printing a line as each ends."""
    waiting = list(jobs)
    for job in waiting:
        job.sockets = uses_sockets(libdir, job.test)
    running = []
    done = 0
    while waiting or running:
        while waiting and len(running) < opts['jobs']:
            job = next_job(waiting, running)
            if job is None:
                break
            start(job, libdir, workroot, opts['step_stops'])
            running.append(job)
        time.sleep(0.05)
        for job in list(running):
            killed = False
            if job.proc.poll() is None:
                if time.time() - job.started < TIMEOUT_SECONDS:
                    continue
                os.kill(job.proc.pid, 9)
                job.proc.wait()
                killed = True
            running.remove(job)
            finish(job, killed)
            done += 1
            extra = ''
            if 'leaked' in job.fields and job.fields['leaked'] != '-':
                extra = ' leaked ' + job.fields['leaked']
            print '[%s %d/%d] %-22s %-14s %s %.1fs%s' % (label, done, len(jobs), job.test,
                                                        job.mode, job.status, job.seconds,
                                                        extra)
            sys.stdout.flush()


def tail(path, count=25):
    f = open(path)
    try:
        lines = f.readlines()
    finally:
        f.close()
    lines = [l for l in lines if not (l.startswith('[') and l.rstrip().endswith(' refs]'))]
    return ''.join(lines[-count:])


def main(argv):
    opts = parse_args(argv[1:])
    archive = find_archive(opts['archive'])
    if archive is None or not os.path.isfile(archive):
        sys.stderr.write('run_transparency.py: no %s (give --archive or set '
                         'QUARNEL_LIB_TEST_ARCHIVE)\n' % ARCHIVE_NAME)
        return 2
    if not hasattr(sys, 'gettotalrefcount'):
        sys.stderr.write('run_transparency.py needs a debug build of the interpreter\n')
        return 2
    scratch = tempfile.mkdtemp(prefix='qd25-transparency-')
    try:
        libdir = extract(archive, scratch)
        if opts['tests']:
            tests = opts['tests']
        elif opts['full']:
            tests = all_tests(libdir)
        else:
            tests = DEFAULT_TESTS
        available = dict.fromkeys(all_tests(libdir) + OWN_TRACERS)
        for t in tests:
            if t not in available:
                sys.stderr.write('run_transparency.py: no regression test %s\n' % t)
                return 2
        leak_tests = []
        if opts['leaks']:
            leak_tests = [t for t in LEAK_TESTS if t in tests or not opts['tests']]
        workroot = os.path.join(scratch, 'work')
        began = time.time()

        untraced = [Job(t, 'untraced') for t in tests]
        run_jobs(untraced, libdir, workroot, opts, 'untraced')
        passing = [j.test for j in untraced if j.status == 'passed']

        traced = [Job(t, m) for t in passing for m in TRACED_MODES]
        leaks = [Job(t, m) for t in leak_tests if t in passing
                 for m in ('leaks-untraced', 'leaks-free')]
        run_jobs(traced + leaks, libdir, workroot, opts, 'traced')

        failures = [j for j in traced if j.status != 'passed']
        leak_by = {}
        for j in leaks:
            leak_by[(j.test, j.mode)] = j
        leak_failures = []
        for t in leak_tests:
            u = leak_by.get((t, 'leaks-untraced'))
            f = leak_by.get((t, 'leaks-free'))
            if u is None or f is None:
                continue
            if u.status != 'passed' or f.status != 'passed':
                leak_failures.append('%s (hunt %s/%s)' % (t, u.status, f.status))
            elif f.fields.get('leaked', '-') != '-' and u.fields.get('leaked', '-') == '-':
                leak_failures.append('%s %s' % (t, f.fields['leaked']))
        for j in failures:
            print '---- %s %s: %s (%s)' % (j.test, j.mode, j.status, j.log)
            print tail(j.log)
        skipped = [j.test for j in untraced if j.status in ('skipped', 'denied')]
        failed_untraced = [j.test for j in untraced
                           if j.status not in ('passed', 'skipped', 'denied')]
        by_test = {}
        order = []
        for j in failures:
            if j.test not in by_test:
                order.append(j.test)
                by_test[j.test] = []
            mode = j.mode
            if j.status != 'failed':
                mode += '(%s)' % j.status
            by_test[j.test].append(mode)
        differing = ', '.join(['%s %s' % (t, '/'.join(by_test[t])) for t in order])
        summary = ('transparency: %d tests (%d skipped, %d failing untraced%s), '
                   '%d traced runs in %d modes: %d gave another answer%s; '
                   'leak hunt on %d: %s; %.0fs'
                   % (len(tests), len(skipped), len(failed_untraced),
                      failed_untraced and ': ' + ' '.join(failed_untraced) or '',
                      len(traced), len(TRACED_MODES), len(failures),
                      differing and ' (' + differing + ')' or '',
                      len(leak_tests), leak_failures and 'only traced: ' +
                      ', '.join(leak_failures) or 'no leak only traced',
                      time.time() - began))
        print summary
        return int(bool(failures or leak_failures))
    finally:
        if opts['keep']:
            print 'kept', scratch
        else:
            shutil.rmtree(scratch, True)

if __name__ == '__main__':
    sys.exit(main(sys.argv))
