"""Runs one test of the interpreter's regression suite in this process,
untraced or traced by the module, and writes its result as one line.

    traced_regrtest.py LIBDIR MODE TEST RESULTFILE [STEP_STOPS]

LIBDIR holds the extracted test package (LIBDIR/test). MODE:
  untraced  the test alone, the module not even imported;
  free      traced, running freely through breakpoints that never stop, in
            the mode that stops only on exceptions no handler catches;
  always    the same in the mode that stops on every exception;
  step      traced from the first line, stepping (into, over, out) through
            the first STEP_STOPS stops and reading each frame's locals as a
            client that shows them does, then running freely as in `free`;
  leaks-untraced, leaks-free
            untraced, or as `free`, under the suite's own reference-leak
            hunt (`regrtest -R 2:3:`): the line carries the leaked deltas.

The result line: TEST MODE STATUS key=value... with STATUS passed, failed,
skipped or denied (a resource the run does not enable), and the counts of
the stops the client saw. A line stop in `free`/`always`, where every
breakpoint is one that never stops, fails the run as `stopped`.

Python 2.5.
"""
import os
import sys
import time

ALL_DEPTHS = 0xffffff
NEVER_STOPS_IGNORE = 2000000000
# A directory that no file of the run is in: breakpoints under it have the
# lines of real files and must never match them.
NOWHERE = '/qd25-transparency-nowhere'
# One line in this many gets one there too. Such a breakpoint stays
# unresolved for ever, and each costs a comparison of files at every module
# registration and at each event on its line: one on every line made a run
# take a hundred times as long as untraced.
NOWHERE_EVERY = 8

# The library files whose lines get breakpoints beside the test's own: what
# every test runs through, and the modules of the subsystems the subset covers.
LIBRARY_FILES = ('unittest', 'test.test_support', 'threading', 'weakref', 'UserDict',
                 'copy', 'types', 'warnings', 'traceback', 'ihooks', 'doctest')


def code_lines(path):
    """The lines where statements of path's code start, read from the line
    tables of its code objects (nested ones too)."""
    try:
        f = open(path)
        try:
            text = f.read()
        finally:
            f.close()
        code = compile(text.replace('\r\n', '\n'), path, 'exec')
    except (IOError, SyntaxError, ValueError, TypeError):
        return []
    lines = {}
    todo = [code]
    while todo:
        co = todo.pop()
        line = co.co_firstlineno
        lines[line] = 1
        tab = co.co_lnotab
        for i in range(1, len(tab), 2):
            line += ord(tab[i])
            lines[line] = 1
        for c in co.co_consts:
            if type(c) is type(co):
                todo.append(c)
    result = lines.keys()
    result.sort()
    return result


def source_of(module_name):
    try:
        module = __import__(module_name, {}, {}, ['__name__'])
    except ImportError:
        return None
    path = getattr(module, '__file__', None)
    if not path:
        return None
    if path.endswith('.pyc') or path.endswith('.pyo'):
        path = path[:-1]
    if not path.endswith('.py') or not os.path.exists(path):
        return None
    return os.path.abspath(path)


RUNNER_FILES = ('regrtest.py', 'regrtest.pyc', 'traced_regrtest.py')

# Kinds of breakpoints that never stop, taken in turn line by line:
# (enabled, temporary, condition, ignore count).
NEVER_STOPPING = [
    (1, 0, '0', 0),
    (1, 0, '1 < 0 and None', 0),
    (1, 0, None, NEVER_STOPS_IGNORE),
    (1, 1, 'not 1', 0),
    (1, 1, None, NEVER_STOPS_IGNORE),
    (0, 0, None, 0),
    (0, 1, None, 0),
]


def set_breakpoints(qd, files):
    """Breakpoints that never stop on every statement line of the files, and
    plain ones on some of the same lines of files that do not exist; the
    count."""
    count = 0
    for path in files:
        lines = code_lines(path)
        nowhere = NOWHERE + path
        for i in range(len(lines)):
            enabled, temporary, cond, ignore = NEVER_STOPPING[i % len(NEVER_STOPPING)]
            qd.set_break(path, lines[i], enabled, temporary, cond, ignore)
            count += 1
            if i % NOWHERE_EVERY == 0:
                qd.set_break(nowhere, lines[i], 1, 0, None, 0)
                count += 1
    return count


class Client(object):
    """Stop callbacks: counts the stops; steps through the first
    `step_stops` of them, then runs freely."""

    def __init__(self, qd, step_stops):
        self.qd = qd
        self.step_stops = step_stops
        self.stops = {'line': 0, 'return': 0, 'exception': 0}
        self.stepped = 0
        self.idle = 0

    def _stop(self, kind, frame):
        self.stops[kind] += 1
        if self.stepped < self.step_stops:
            self.stepped += 1
            # What a client shows at a stop.
            frame.f_code.co_filename, frame.f_lineno, frame.f_locals.keys()
            # Mostly into, so that the stops go deep into the test; over and
            # out now and then, but not in the frames that run the test, nor
            # out of a module body (many tests are one), which would step
            # past the test whole.
            runner = os.path.basename(frame.f_code.co_filename) in RUNNER_FILES
            body = frame.f_code.co_name == '<module>'
            if self.stepped % 13 == 0 and not runner:
                self.qd.step_over()
            elif self.stepped % 29 == 0 and not runner and not body:
                self.qd.step_out()
            else:
                self.qd.step_into()
        else:
            self.qd.continue_run()

    def line_cb(self, frame, changes=None):
        self._stop('line', frame)

    def return_cb(self, frame, changes=None):
        self._stop('return', frame)

    def exception_cb(self, frame, arg, changes=None):
        self._stop('exception', frame)

    def idle_cb(self):
        self.idle += 1

    def quit_cb(self):
        pass


def leaked(reflog, test):
    """The deltas the leak hunt wrote for test, as text ('' when none)."""
    if not os.path.exists(reflog):
        return ''
    f = open(reflog)
    try:
        for line in f:
            words = line.split(None, 2)
            if len(words) == 3 and words[0] == test and words[1] == 'leaked':
                return words[2].split(']')[0].replace(' ', '') + ']'
    finally:
        f.close()
    return ''


STATUS = {1: 'passed', 0: 'failed', -1: 'skipped', -2: 'denied'}


def main(argv):
    libdir, mode, test, resultfile = argv[1:5]
    step_stops = 0
    if len(argv) > 5:
        step_stops = int(argv[5])
    sys.path.insert(0, libdir)
    from test import regrtest, test_support
    test_support.verbose = 0
    test_support.record_original_stdout(sys.stdout)

    traced = mode in ('free', 'always', 'step', 'leaks-free')
    huntrleaks = False
    reflog = os.path.abspath('reflog.txt')
    if mode.startswith('leaks-'):
        huntrleaks = (2, 3, reflog)
    extra = []
    started = time.time()
    if traced:
        import quarnel25pydebug as qd
        if mode != 'step':
            step_stops = 0
        client = Client(qd, step_stops)
        exception_mode = 2
        if mode == 'always':
            exception_mode = 1
        import __builtin__
        qd.init(0, 0, 1, exception_mode, 1, client.idle_cb, client.line_cb,
                client.return_cb, client.exception_cb, client.quit_cb, None,
                __builtin__.__import__)
        files = [os.path.join(libdir, 'test', test + '.py')]
        for name in LIBRARY_FILES:
            path = source_of(name)
            if path is not None and path not in files:
                files.append(path)
        count = set_breakpoints(qd, files)
        extra.append('breakpoints=%d' % count)
        if huntrleaks:
            # The reports of module bodies that ran wait in the module until
            # the client takes them, as a connected client does from time to
            # time: here between the repetitions, after the hunt's cleanup.
            hunt_cleanup = regrtest.dash_R_cleanup

            def cleanup(*args):
                hunt_cleanup(*args)
                qd.get_new_imports()
            regrtest.dash_R_cleanup = cleanup
        if mode != 'step':
            qd.continue_run()
        qd.start_trace(0, ALL_DEPTHS)
        try:
            result = regrtest.runtest(test, False, False, False, None, huntrleaks)
        finally:
            qd.stop_trace()
            sys.settrace(None)
        qd.destroy()
        for kind in ('line', 'return', 'exception'):
            extra.append('%s_stops=%d' % (kind, client.stops[kind]))
    else:
        result = regrtest.runtest(test, False, False, False, None, huntrleaks)
    status = STATUS.get(result, 'failed')
    if traced and mode != 'step' and client.stops['line'] and status == 'passed':
        status = 'stopped'
    if huntrleaks:
        extra.append('leaked=%s' % (leaked(reflog, test) or '-'))
    extra.append('seconds=%.1f' % (time.time() - started))
    sys.stdout.flush()
    out = open(resultfile, 'w')
    out.write('%s %s %s %s\n' % (test, mode, status, ' '.join(extra)))
    out.close()
    return 0

if __name__ == '__main__':
    sys.exit(main(sys.argv))
