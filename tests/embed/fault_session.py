"""A debugging session for the fault walks of faults_test.cpp: every method
of the module called as a client calls it, over programs that hit
breakpoints, step, raise, import and run long enough to go idle. The walks
run it again and again with one failure point of the module's calls failing
each time; session() returns what went wrong, as a list of lines.

Rules it checks at every module call: a call that fails raises MemoryError,
only when the chosen point failed, and leaves the tracer's state as it found
it (a call that succeeds despite the failure went on by its fallback); the
breakpoint store always holds what the client was told it holds.

Python 2.5: no `with`, no `except ... as`.
"""
import array
import cStringIO
import imp
import os
import sys

import __builtin__

import embedprobe as probe
import quarnel25pydebug as qd

# Not the suite's qdtest: every module loaded is scanned by the module's
# calls, and a smaller interpreter makes fewer failure points to walk.
ALL = 0xffffff
REAL_IMPORT = __builtin__.__import__


class Scratch(object):
    """The session's files, in a directory of the same name on every run."""

    def __init__(self, root):
        self.dir = os.path.join(root, 'faults')
        if not os.path.isdir(self.dir):
            os.makedirs(self.dir)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        f = open(path, 'w')
        try:
            f.write(text)
        finally:
            f.close()
        return path


def run_file(path, globals_):
    code = compile(open(path).read(), path, 'exec')
    exec code in globals_

MAIN = '''import faultmod
x = 1
def busy():
    for i in range(120):
        pass
def g():
    try:
        raise ValueError('caught in g')
    except ValueError:
        pass
    return 2
busy()
y = 3
g()
z = 4
w = 5
v = 6
u = 7
try:
    raise KeyError('caught in main')
except KeyError:
    pass
'''
MOD = '''a = 1
b = 2
c = 3
'''
SECOND = '''p = 1
q = 2
r = 3
'''
UNTRACED = '''p = 1
q = 2
import faultmod2
s = 4
t = 5
'''
EXCEPTIONS = '''def deep(n):
    return deep(n + 1)
for mode in (1, 0, 2):
    qd.set_exception_mode(mode)
    try:
        raise ValueError('caught')
    except ValueError:
        pass
    try:
        raise KeyError('caught')
    except:
        pass
    try:
        raise TypeError('ignored here')
    except:
        pass
    try:
        deep(0)
    except RuntimeError:
        pass
raise LookupError('leaves the program')
'''


class Failed(Exception):
    """A module call met the chosen failure and raised MemoryError."""


FAILED = Failed()   # what command() returns for a call that failed


class Session(object):

    def __init__(self, scratch):
        self.problems = []
        self.log = []
        self.model = {}        # id -> (file, line): what the client was told exists
        self.commands = []
        self.calls_running = 0
        self.verbose = bool(os.environ.get('QUARNEL_FAULTS_VERBOSE'))
        d = self.dir = scratch.dir
        self.main = scratch.write('main.py', MAIN)
        self.mod = scratch.write('faultmod.py', MOD)
        scratch.write('faultmod2.py', MOD)
        self.scanned = scratch.write('faultscan.py', MOD)
        self.second = scratch.write('second.py', SECOND)
        self.untraced = scratch.write('untraced.py', UNTRACED)
        self.excepts = scratch.write('excepts.py', EXCEPTIONS)
        self.alias = d + '//faultmod.py'
        self.input = open(self.main)
        sys.path.insert(0, d)

    def close(self):
        self.input.close()
        forget_session_modules(self.dir)


    def problem(self, text):
        self.problems.append(text)

    # ---- module calls
    def call(self, name, *args):
        # The state is compared only when this call may meet the failure.
        before = probe.may_fail() and probe.describe()
        was = probe.refused()
        if self.verbose:
            self.log.append('call %s' % name)
        self.calls_running += 1
        try:
            try:
                return getattr(qd, name)(*args)
            except MemoryError:
                if probe.refused() == was:
                    self.problem('%s raised MemoryError without a failed allocation' % name)
                elif before and probe.describe() != before:
                    self.problem('%s failed but changed the state:\n--- before\n%s--- after\n%s'
                                 % (name, before, probe.describe()))
                raise Failed(name)
            except Failed:
                raise
            except Exception, e:
                self.problem('%s raised %s: %s' % (name, e.__class__.__name__, e))
                raise Failed(name)
        finally:
            self.calls_running -= 1

    def command(self, name, *args):
        """A call at the session's top level: a failure ends only the call."""
        try:
            return self.call(name, *args)
        except Failed:
            return FAILED

    def set_break(self, path, line, enabled, temporary, cond, ignore):
        i = self.call('set_break', path, line, enabled, temporary, cond, ignore)
        self.model[i] = (path, line)
        return i

    def try_set_break(self, *args):
        try:
            return self.set_break(*args)
        except Failed:
            return None

    def forget(self, path, line):
        for i, place in self.model.items():
            if place == (path, line):
                del self.model[i]

    def check_store(self, when):
        ids, problems = probe.store_ids()
        for p in problems:
            self.problem('%s: %s' % (when, p))
        if sorted(ids) != sorted(self.model):
            self.problem('%s: the store holds %s but the client set %s'
                         % (when, sorted(ids), sorted(self.model)))

    # ---- the client's callbacks
    def stop(self, kind, frame, changes):
        if changes:
            for i in changes[0]:
                self.model.pop(i, None)
        self.log.append('%s %s:%d' % (kind, frame.f_code.co_name, frame.f_lineno))
        self.check_store(kind)
        if self.commands:
            self.commands.pop(0)(frame)
        else:
            self.call('continue_run')

    def line_cb(self, frame, changes=None):
        self.stop('line', frame, changes)

    def return_cb(self, frame, changes=None):
        self.stop('return', frame, changes)

    def exception_cb(self, frame, arg, changes=None):
        self.stop('exception', frame, changes)

    def idle_cb(self):
        self.log.append('idle')

    def quit_cb(self):
        self.log.append('quit')

    def import_cb(self, module):
        self.log.append('import ' + getattr(module, '__name__', '?'))
        if self.calls_running == 0:
            self.check_store('import')

    def init(self, idle, optimize, hook, mode):
        if self.command('init', idle, optimize, hook, mode, 1, self.idle_cb, self.line_cb,
                        self.return_cb, self.exception_cb, self.quit_cb, self.import_cb,
                        REAL_IMPORT) is not FAILED:
            self.model.clear()
            return True
        return False

    def program(self, label, path, leaves_with=None):
        """A program file run under the tracer: it may end only by the chosen
        failure, or by `leaves_with`."""
        was = probe.refused()
        g = {'__name__': '__main__', '__file__': path, 'qd': qd}
        try:
            try:
                self.call('start_trace', 0, ALL)
                run_file(path, g)
            finally:
                sys.settrace(None)
        except Failed:
            pass
        except MemoryError:
            if probe.refused() == was:
                self.problem('%s ended with MemoryError without a failed allocation' % label)
        except Exception, e:
            if leaves_with is None or not isinstance(e, leaves_with):
                if probe.refused() == was:
                    self.problem('%s raised %s: %s' % (label, e.__class__.__name__, e))
        g.clear()
        self.check_store(label)
        self.command('stop_trace')

    # ---- the session
    def then(self, name):
        return lambda frame: self.call(name)

    def services(self, frame):
        self.call('get_frame_file', frame)
        self.call('break_here', frame)
        self.call('is_botframe', frame)
        self.call('get_breaks', self.main, 13)
        self.call('CopyIntoBuffer', array.array('c', ' ' * 16), 2, 'data')
        self.call('WaitForInput', self.input, [])
        self.call('locals_to_fast', frame)
        self.call('PyFrame_LocalsToFast', frame, 0)
        self.call('step_into')

    def clear_and_move(self, frame):
        self.call('clear_breaks', self.main, 17)
        self.forget(self.main, 17)
        self.set_break(self.main, 18, 1, 0, None, 0)
        self.call('continue_run')

    def clear_all(self, frame):
        self.call('clear_all_breaks')
        self.model.clear()
        self.call('continue_run')

    def run(self):
        if not self.init(1000, 0, 1, 0):
            return
        self.command('set_autoquit', 1)
        self.try_set_break(self.main, 13, 1, 0, None, 0)
        self.try_set_break(self.main, 15, 1, 1, 'x > 0', 0)
        self.try_set_break(self.mod, 2, 1, 0, '1', 1)
        self.try_set_break(self.main, 17, 0, 0, None, 0)
        self.command('enable_breaks', self.main, 17, 1)
        self.command('ignore_breaks', self.main, 13, 0)
        self.command('set_breaks_cond', self.main, 13, 'x == 1')
        self.command('get_breaks', self.main, 13)
        self.command('get_file_breaks', self.main)
        self.check_store('after setting')
        self.commands = [
            self.then('continue_run'),     # the first line traced
            self.services,                 # line 13, the conditional breakpoint
            self.then('step_into'),        # line 14, which calls g
            self.then('step_out'),         # g's first line
            self.then('step_over'),        # g returns
            lambda f: (self.call('get_file_breaks', self.main), self.call('step_over')),
            self.then('continue_run'),
            self.clear_and_move,           # line 17, enabled late
            self.then('stop'),             # line 18
            self.then('step_into'),
            self.then('step_into'),
            self.clear_all,                # the KeyError
        ]
        self.program('the first program', self.main)
        self.command('get_tracing')
        # A module loaded past the import hook, untraced: the scan meets a
        # file no cache of the module has seen.
        sys.modules.pop('faultscan', None)
        imp.load_source('faultscan', self.scanned)
        self.command('connect_module_scan')
        self.command('get_new_imports')
        if 'faultmod' in sys.modules:
            self.command('register_module', sys.modules['faultmod'])
        self.command('set_import_cb', self.import_cb)
        self.try_set_break(self.alias, 3, 1, 0, None, 0)
        self.command('get_file_breaks', self.alias)
        self.command('get_file_breaks', self.mod)
        if self.command('reset') is not FAILED:
            self.model.clear()
        self.check_store('after reset')

        self.try_set_break(self.second, 2, 1, 0, None, 0)
        self.commands = [self.then('step_over'), self.then('continue_run')]
        self.program('the second program', self.second)

        # Untraced while there are no breakpoints: the import brings tracing back.
        self.init(0, 1, 1, 0)
        self.commands = [self.then('continue_run')]
        self.try_set_break(self.untraced, 5, 1, 0, None, 0)
        self.program('the third program', self.untraced)

        # The exception policy: every mode, both type tuples, an ignored place,
        # a recursion-limit error, an exception leaving the program.
        self.init(0, 0, 1, 1)
        self.command('set_always_stop_excepts', (ValueError,))
        self.command('get_always_stop_excepts')
        self.command('set_never_stop_excepts', (KeyError,))
        self.command('get_never_stop_excepts')
        self.command('ignore_exception_loc', self.excepts, 14, 1)
        self.command('get_exception_mode')
        self.commands = []
        limit = sys.getrecursionlimit()
        depth, f = 0, sys._getframe()
        while f is not None:
            depth, f = depth + 1, f.f_back
        # A few frames of the program's own, whose recursion error stops it.
        sys.setrecursionlimit(depth + 12)
        try:
            self.program('the exception program', self.excepts, LookupError)
        finally:
            sys.setrecursionlimit(limit)
        self.command('exiting_on_exception')
        self.command('ignore_exception_loc', self.excepts, 14, 0)
        self.command('clear_exception_ignores')
        self.command('set_always_stop_excepts', ())
        self.command('set_idle_period', 10)
        self.command('exitfunc')
        if self.command('destroy') is not FAILED:
            self.model.clear()
        self.check_store('after destroy')


def session(scratch):
    """Runs the session once; returns (problems, log). The module's error
    reports (a failed callback) go to a buffer, not the test's output."""
    s = Session(scratch)
    saved = sys.stderr
    sys.stderr = cStringIO.StringIO()
    try:
        try:
            s.run()
        except Failed:
            pass
        except MemoryError:
            # Memory exhausted for good: the client's own code fails too.
            if probe.refused() == 0:
                s.problem('the session raised MemoryError without a failed allocation')
        except Exception, e:
            s.problem('the session raised %s: %s' % (e.__class__.__name__, e))
    finally:
        if os.environ.get('QUARNEL_FAULTS_VERBOSE'):
            s.log.extend(['stderr: ' + l for l in sys.stderr.getvalue().splitlines()])
        sys.stderr = saved
        s.close()
    return s.problems, s.log


def forget_session_modules(d):
    while d in sys.path:
        sys.path.remove(d)
    for name in ('faultmod', 'faultmod2', 'faultscan'):
        sys.modules.pop(name, None)


def settle(scratch_dir):
    """Back to a parked tracer, nothing failing; what a session cut short by
    memory that stays exhausted left behind (its frames may have failed their
    call events before they could clean up) is put away here."""
    try:
        qd.stop_trace()
    except Exception:
        pass
    sys.settrace(None)
    try:
        qd.destroy()
    except Exception:
        pass
    __builtin__.__import__ = REAL_IMPORT
    forget_session_modules(os.path.join(scratch_dir, 'faults'))
