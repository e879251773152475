"""Shared by the real-interpreter suite: the module under test, a recording
client, programs written to a scratch directory, and the reference check.

Python 2.5: no `except ... as`, no str.format, no `with` statement.
"""
import gc
import os
import shutil
import sys
import tempfile
import unittest

import quarnel25pydebug as qd

ALL_DEPTHS = 0xffffff
MODULE_CODE_NAMES = ('?', '<module>')


def noop(*args):
    pass


class Client(object):
    """A client made of Python callbacks: records every stop as a string
    ("line f:12", "return f:14", "exception f:12 KeyError", "idle", "quit",
    "import NAME") and answers each stop with the next scripted command (a
    method name of the module, or a callable taking the frame); when the
    script runs out it answers with `then`."""

    def __init__(self, commands=(), then='continue_run', files=False):
        self.log = []
        self.commands = list(commands)
        self.then = then
        self.files = files
        self.changes = []   # the changed-breakpoint lists of each stop
        self.on_stop = None

    def where(self, frame):
        name = frame.f_code.co_name
        if name in MODULE_CODE_NAMES:
            name = 'main'
        if self.files:
            return '%s:%s:%d' % (os.path.basename(frame.f_code.co_filename), name,
                                 frame.f_lineno)
        return '%s:%d' % (name, frame.f_lineno)

    def _stop(self, kind, frame, extra=''):
        self.log.append((kind + ' ' + self.where(frame) + extra).rstrip())
        if self.on_stop is not None:
            self.on_stop(kind, frame)
        if self.commands:
            cmd = self.commands.pop(0)
        else:
            cmd = self.then
        if callable(cmd):
            cmd(frame)
        elif cmd:
            getattr(qd, cmd)()

    def line_cb(self, frame, changes=None):
        self.changes.append(changes)
        self._stop('line', frame)

    def return_cb(self, frame, changes=None):
        self.changes.append(changes)
        self._stop('return', frame)

    def exception_cb(self, frame, arg, changes=None):
        self.changes.append(changes)
        exc = arg[0]
        name = getattr(exc, '__name__', repr(exc))
        self._stop('exception', frame, ' ' + name)

    def idle_cb(self):
        self.log.append('idle')

    def quit_cb(self):
        self.log.append('quit')

    def import_cb(self, module):
        self.log.append('import ' + getattr(module, '__name__', '?'))

    def init(self, idle_period=0, optimize_no_bps=0, use_import_hook=0,
             exception_mode=0, resolve_bp_files=1, import_cb=None, default_import=None):
        if default_import is None:
            default_import = real_import()
        qd.init(idle_period, optimize_no_bps, use_import_hook, exception_mode,
                resolve_bp_files, self.idle_cb, self.line_cb, self.return_cb,
                self.exception_cb, self.quit_cb, import_cb, default_import)


# QD_FREE_RUN_MODE=1 runs the whole suite in the lean free run: every init
# of the module (through Client.init or directly) is followed by the mode.
FREE_RUN_MODE = int(os.environ.get('QD_FREE_RUN_MODE', '0') or '0')
if FREE_RUN_MODE and not hasattr(qd.init, 'lean_wrapper'):
    def _init_then_mode(*args, **kw):
        result = _init_then_mode.plain(*args, **kw)
        qd.set_free_run_mode(FREE_RUN_MODE)
        return result
    _init_then_mode.plain = qd.init
    _init_then_mode.lean_wrapper = True
    qd.init = _init_then_mode



def exact_events(func):
    """For a test whose stops depend on the events of frames that the lean
    free run leaves without the trace function (an exception stop at the raise
    in such a frame, the idle callback paced by line events): it runs in mode 0
    only. test_lean compares the two modes on such programs."""
    def test(self, *args):
        if FREE_RUN_MODE:
            return None
        return func(self, *args)
    test.__name__ = func.__name__
    test.__doc__ = func.__doc__
    if hasattr(func, '_cases'):
        test._cases = func._cases
    return test

_real_import = None


def real_import():
    """The interpreter's own __import__, as it was before any init put the
    module's hook in its place."""
    return _real_import


def _save_real_import():
    global _real_import
    import __builtin__
    imp = __builtin__.__import__
    if getattr(imp, '__name__', '') == 'import_hook':
        raise RuntimeError('the tracer hook was installed before the suite started')
    _real_import = imp

_save_real_import()


def trace(func, *args, **kw):
    """Runs func(*args) with tracing started at the caller's depth; the
    program's frames are below it. Tracing is stopped afterwards whatever
    happens, and the builtin __import__ put back."""
    qd.start_trace(0, ALL_DEPTHS)
    try:
        return func(*args, **kw)
    finally:
        qd.stop_trace()
        sys.settrace(None)


SCRATCH_ROOT = os.path.realpath(os.path.join(tempfile.gettempdir(),
                                             'qd25-%d' % os.getpid()))


class Scratch(object):
    """A scratch directory for the programs and modules of one test. Its name
    is the same on every run of the test (random names would make the
    reference totals of repeated runs differ)."""

    def __init__(self, name='case'):
        self.dir = os.path.join(SCRATCH_ROOT, name)
        shutil.rmtree(self.dir, True)
        os.makedirs(self.dir)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        d = os.path.dirname(path)
        if not os.path.isdir(d):
            os.makedirs(d)
        f = open(path, 'w')
        try:
            f.write(text)
        finally:
            f.close()
        return path

    def path(self, name):
        return os.path.join(self.dir, name)

    def remove(self):
        shutil.rmtree(self.dir, True)


def run_file(path, globals_=None):
    """Runs a program file as module-level code, the way a debugger client
    runs the script it debugs."""
    if globals_ is None:
        globals_ = {'__name__': '__main__', '__file__': path}
    code = compile(open(path).read(), path, 'exec')
    exec code in globals_
    return globals_


class TracerTest(unittest.TestCase):
    """Every test starts from a reset tracer with a fresh client, and leaves
    the interpreter as it found it: no tracing, the builtin __import__, the
    old sys.exitfunc."""

    def setUp(self):
        import __builtin__
        self._builtin_import = __builtin__.__import__
        self._exitfunc = getattr(sys, 'exitfunc', None)
        self.scratch = Scratch()
        self.client = Client()

    def tearDown(self):
        import __builtin__
        try:
            qd.stop_trace()
        except Exception:
            pass
        sys.settrace(None)
        try:
            qd.destroy()
        except Exception:
            pass
        __builtin__.__import__ = self._builtin_import
        if self._exitfunc is None:
            if hasattr(sys, 'exitfunc'):
                del sys.exitfunc
        else:
            sys.exitfunc = self._exitfunc
        self.scratch.remove()
        for name in list(sys.modules):
            if name.startswith('qd25_'):
                del sys.modules[name]
        self.client = None


def cases(table):
    """Makes one test method per row of a table of cases: the decorated
    method is called with each row's arguments, and the name of the row is
    the row's first item."""
    def deco(func):
        func._cases = table
        return func
    return deco


def expand_cases(cls):
    """Class decorator (applied by hand in 2.5: `Foo = expand_cases(Foo)`)."""
    for name in list(cls.__dict__):
        func = cls.__dict__[name]
        table = getattr(func, '_cases', None)
        if table is None:
            continue
        delattr(cls, name)
        for row in table:
            def make(row=row, func=func):
                def test(self):
                    func(self, *row[1:])
                test.__doc__ = '%s: %s' % (func.__name__, row[0])
                return test
            setattr(cls, '%s__%s' % (name, safe_name(row[0])), make())
    return cls


def safe_name(text):
    out = []
    for ch in text:
        if ch.isalnum():
            out.append(ch)
        else:
            out.append('_')
    return ''.join(out)


def compile_file(path):
    f = open(path)
    try:
        text = f.read()
    finally:
        f.close()
    return compile(text, path, 'exec')


def trace_code(code, globals_):
    """Runs code (a module body or a script) traced, its own frame as the
    bottom frame: tracing starts with an empty depth range, so the code's
    call event chooses the bottom frame, and starting and stopping share one
    line with the run, so no line of this helper is traced. Exceptions pass
    through, with tracing left on for tearDown to stop."""
    return (qd.start_trace(ALL_DEPTHS, ALL_DEPTHS), eval(code, globals_), qd.stop_trace())[1]


def trace_call(func, *args):
    """Calls func(*args) traced, its frame as the bottom frame (as
    trace_code)."""
    return (qd.start_trace(ALL_DEPTHS, ALL_DEPTHS), func(*args), qd.stop_trace())[1]


def trace_file(path, globals_=None):
    """Runs a program file traced as a script, with trace_code; returns its
    globals."""
    if globals_ is None:
        globals_ = {'__name__': '__main__', '__file__': path}
    trace_code(compile_file(path), globals_)
    return globals_


def run_python(args, stdin=None, cwd=None):
    """Runs the interpreter that runs the suite in a child process, with the
    module on its path; returns (exit status, stdout, stderr), stderr without
    the debug build's closing "[N refs]" line."""
    import subprocess
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([os.path.dirname(os.path.abspath(qd.__file__)),
                                         env.get('PYTHONPATH', '')])
    p = subprocess.Popen([sys.executable] + list(args), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env)
    out, err = p.communicate(stdin)
    lines = [l for l in err.splitlines(True) if not (l.startswith('[') and l.rstrip().endswith(' refs]'))]
    return p.returncode, out, ''.join(lines)
