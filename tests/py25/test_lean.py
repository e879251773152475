"""The lean free run (set_free_run_mode(1)): the same programs run in both
modes stop at the same file, line and frame, except the exception stops that
the lean run moves (a raise in a frame without the trace function is decided
when the exception leaves it, an exception it catches itself never stops);
the hooks it holds, and a stop asked for from another thread."""
import ctypes
import sys
import threading
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, trace_call

NEVER, ALWAYS, UNHANDLED = 0, 1, 2

PROGRAM = '''\
def cold(x):
    y = x + 1
    return y
def hot(n):
    t = 0
    for i in range(n):
        t += leaf(i)
    return t
def leaf(i):
    return i * 2
def raiser(kind):
    z = 5
    raise kind('boom')
def catcher():
    try:
        raiser(ValueError)
    except ValueError:
        return 'caught'
def escaper():
    return raiser(KeyError)
def main():
    hot(3)
    cold(1)
    r = catcher()
    return r
def main_escaping():
    hot(2)
    return escaper()
def importer(name):
    m = __import__(name)
    return m.g(2)
def spin(started, done):
    started()
    n = 0
    while not done:
        n += 1
    return n
def selfcatch():
    try:
        raise ValueError('own')
    except ValueError:
        return 1
def main_self():
    hot(1)
    return selfcatch()
'''

# A module the program imports while running: a breakpoint waits for it.
IMPORTED = '''\
def g(x):
    y = x * 3
    return y
'''


class _ThreadState(ctypes.Structure):
    # The head of the 2.5 thread state, as pystate.h lays it out.
    _fields_ = [('next', ctypes.c_void_p), ('interp', ctypes.c_void_p),
                ('frame', ctypes.c_void_p), ('recursion_depth', ctypes.c_int),
                ('tracing', ctypes.c_int), ('use_tracing', ctypes.c_int),
                ('c_profilefunc', ctypes.c_void_p), ('c_tracefunc', ctypes.c_void_p)]

_get_tstate = ctypes.pythonapi.PyThreadState_Get
_get_tstate.restype = ctypes.POINTER(_ThreadState)


def hooks():
    """(profile hook set, trace function set) of the calling thread."""
    ts = _get_tstate().contents
    return bool(ts.c_profilefunc), bool(ts.c_tracefunc)


class LeanTest(TracerTest):

    def load(self):
        path = self.scratch.write('qd25_lean.py', PROGRAM)
        self.scratch.write('qd25_leanimp.py', IMPORTED)
        if self.scratch.dir not in sys.path:
            sys.path.insert(0, self.scratch.dir)
        g = {'__name__': 'qd25_lean', '__file__': path}
        exec compile(PROGRAM, path, 'exec') in g
        return path, g

    def tearDown(self):
        if self.scratch.dir in sys.path:
            sys.path.remove(self.scratch.dir)
        TracerTest.tearDown(self)

    def run_mode(self, mode, breaks, commands, exc_mode, always, entry, args):
        from qdtest import Client
        self.client = Client(commands=list(commands), files=True)
        path, g = self.load()
        self.client.init(exception_mode=exc_mode, use_import_hook=1)
        qd.set_free_run_mode(mode)
        self.assertEqual(qd.get_free_run_mode(), mode)
        if always:
            qd.set_always_stop_excepts(always)
        for where in breaks:
            if isinstance(where, tuple):
                qd.set_break(self.scratch.path(where[0]), where[1], 1, 0, None, 0)
            else:
                qd.set_break(path, where, 1, 0, None, 0)
        qd.continue_run()
        try:
            trace_call(g[entry], *args)
        except (KeyError, ValueError):
            pass
        qd.stop_trace()
        log = [s for s in self.client.log if s != 'quit']
        sys.modules.pop('qd25_leanimp', None)
        qd.reset()
        return log

    def set_later(self, line):
        """A command that sets a breakpoint in the program's file from a stop."""
        def command(frame):
            qd.set_break(frame.f_code.co_filename, line, 1, 0, None, 0)
            qd.continue_run()
        return command

    # name, breakpoints (line of the program, or (module file, line)),
    # commands at the stops, exception mode, always-stop types, entry,
    # arguments, and the stops of mode 1 when they differ from mode 0's
    # (None: the same).
    @cases([
        ('a breakpoint in the hot function', [7], [], NEVER, (), 'main', (), None),
        ('a breakpoint in a leaf called from a lean loop', [10], [], NEVER, (), 'main', (), None),
        ('a breakpoint in a cold function', [2], [], NEVER, (), 'main', (), None),
        ('no breakpoint: nothing stops', [], [], NEVER, (), 'main', (), None),
        ('a breakpoint on a line no code of the file runs', [60], [], NEVER, (), 'main', (),
         None),
        ('step into a lean frame', [7], ['step_into', 'step_into', 'step_into'], NEVER, (), 'main',
         (), None),
        ('step over in a hot frame', [7], ['step_over', 'step_over', 'step_over'], NEVER, (),
         'main', (), None),
        ('step out of a leaf into its caller', [10], ['step_out', 'step_over', 'step_out'],
         NEVER, (), 'main', (), None),
        ('step out into a lean frame', [2], ['step_out', 'step_over'], NEVER, (), 'main', (),
         None),
        ('stepping on until the program ends', [22], ['step_over'] * 6, NEVER, (), 'main', (),
         None),
        ('a breakpoint set from a callback in a frame to come', [2], ['set 12'], NEVER, (),
         'main', (), None),
        ('an import binds a waiting breakpoint', [('qd25_leanimp.py', 2)], [], NEVER, (),
         'importer', ('qd25_leanimp',), None),
        ('an exception escaping lean frames, unhandled-only', [], [], UNHANDLED, (),
         'main_escaping', (), None),
        ('an exception caught in a traced frame, always mode', [16], [], ALWAYS, (), 'main', (),
         None),
        ('an exception from a lean frame into a traced caller, unhandled-only', [20], [],
         UNHANDLED, (), 'main_escaping', (), None),
        ('an exception leaving the bottom frame, never mode', [], [], NEVER, (),
         'main_escaping', (), None),
        ('an exception caught by its caller, unhandled-only', [], [], UNHANDLED, (), 'main', (),
         None),
        ('a raise in a traced frame, an always-stop type', [12], [], NEVER, (ValueError,),
         'main', (), None),
        ('a raise in a lean frame caught by its caller, always mode', [], [], ALWAYS, (), 'main',
         (), None),
        ('a raise in a lean frame caught by its caller, an always-stop type', [], [], NEVER,
         (ValueError,), 'main', (), None),
        ('a raise caught in its own traced frame, always mode', [39], [], ALWAYS, (),
         'main_self', (), None),
        # The lean run's own: a raise caught in the lean frame that raised it
        # is never seen.
        ('a raise caught in its own lean frame, always mode', [], [], ALWAYS, (), 'main_self',
         (), []),
        # (the frame names the class: no stop in either mode)
        ('a raise caught in its own frame, an always-stop type', [], [], NEVER,
         (ValueError,), 'main_self', (), None),
    ])
    def test_same_stops(self, breaks, commands, exc_mode, always, entry, args, lean_stops):
        commands = [c == 'set 12' and self.set_later(12) or c for c in commands]
        plain = self.run_mode(0, breaks, commands, exc_mode, always, entry, args)
        lean = self.run_mode(1, breaks, commands, exc_mode, always, entry, args)
        if lean_stops is None:
            self.assertEqual(lean, plain)
        else:
            self.assertEqual(lean, lean_stops, (plain, lean))
            self.assertNotEqual(lean, plain)

    def test_sequences_hold_what_they_should(self):
        # The comparison above is only worth what mode 0 stops at.
        log = self.run_mode(1, [7], [], NEVER, (), 'main', ())
        self.assertEqual(log, ['line qd25_lean.py:hot:7'] * 3)
        log = self.run_mode(1, [], [], UNHANDLED, (), 'main_escaping', ())
        self.assertEqual(log, ['exception qd25_lean.py:raiser:13 KeyError',
                               'exception qd25_lean.py:escaper:20 KeyError',
                               'exception qd25_lean.py:main_escaping:28 KeyError'])
        log = self.run_mode(0, [], [], ALWAYS, (), 'main_self', ())
        self.assertEqual(log, ['exception qd25_lean.py:selfcatch:40 ValueError'])

    def test_a_lean_frame_stopped_at_keeps_its_locals(self):
        seen = []
        def command(frame):
            seen.append((frame.f_code.co_name, frame.f_locals.get('z'),
                         frame.f_lineno))
            qd.continue_run()
        self.run_mode(1, [], [command], UNHANDLED, (), 'main_escaping', ())
        self.assertEqual(seen, [('raiser', 5, 13)])

    def test_hooks_follow_the_frames(self):
        path, g = self.load()
        self.client.init()
        qd.set_free_run_mode(1)
        qd.set_break(path, 2, 1, 0, None, 0)
        seen = []
        g['hot'].func_globals['leaf'] = lambda i: seen.append(hooks()) or i
        def cold_stop(frame):
            seen.append(('stop', hooks()))
            qd.continue_run()
        self.client.commands = [cold_stop]
        qd.continue_run()
        def program():
            g['hot'](1)
            g['cold'](1)
            seen.append(hooks())
        trace_call(program)
        self.assertEqual(qd.get_tracing(), 0)
        # lean leaf: the profile hook only; at the breakpoint in cold both.
        self.assertEqual(seen, [(True, False), ('stop', (True, True)), (True, False)])
        self.assertEqual(hooks(), (False, False))

    @cases([('reset', 'reset'), ('destroy', 'destroy'), ('stop_trace', 'stop_trace')])
    def test_leaving_takes_both_hooks_out(self, method):
        path, g = self.load()
        self.client.init()
        qd.set_free_run_mode(1)
        qd.continue_run()
        seen = []
        def program():
            g['hot'](1)
            seen.append(hooks())
            getattr(qd, method)()
            seen.append(hooks())
            g['cold'](1)
            seen.append(hooks())
        trace_call(program)
        self.assertEqual(seen, [(True, False), (False, False), (False, False)])
        self.assertEqual(qd.get_tracing(), 0)

    def test_mode_changes_while_tracing(self):
        path, g = self.load()
        self.client.init()
        qd.set_free_run_mode(0)
        seen = []
        def program():
            seen.append(hooks())
            qd.set_free_run_mode(1)
            g['hot'](1)
            seen.append(hooks())
            qd.set_free_run_mode(0)
            seen.append(hooks())
        qd.continue_run()
        trace_call(program)
        self.assertEqual(seen, [(False, True), (True, False), (False, True)])

    @cases([
        ('2', (2,), 'takes 0 or 1'),
        ('-1', (-1,), 'takes 0 or 1'),
        ('a string', ('1',), 'an integer is required'),
        ('no argument', (), 'exactly 1 argument'),
    ])
    def test_bad_mode(self, args, message):
        self.client.init()
        qd.set_free_run_mode(1)
        try:
            qd.set_free_run_mode(*args)
        except (TypeError, ValueError), e:
            self.assertTrue(message in str(e), str(e))
        else:
            self.fail('accepted %r' % (args,))
        self.assertEqual(qd.get_free_run_mode(), 1)

    @cases([('mode 0', 0), ('mode 1', 1)])
    def test_request_stop_from_another_thread(self, mode):
        path, g = self.load()
        self.client = __import__('qdtest').Client(files=True)
        self.client.init()
        qd.set_free_run_mode(mode)
        done = []
        def other():
            qd.request_stop()
            done.append(1)
        threads = []
        def started():
            t = threading.Thread(target=other)
            threads.append(t)
            t.start()
        qd.continue_run()
        n = trace_call(g['spin'], started, done)
        threads[0].join()
        self.assertTrue(n >= 0)
        # The next line the thread runs: in spin, or in the threading module
        # that started() runs.
        stops = [s for s in self.client.log if s != 'quit']
        self.assertEqual(len(stops), 1, stops)
        self.assertTrue(stops[0].startswith('line '), stops)

    @cases([
        ('set_break, mode 0', 0, 'set'), ('set_break, lean', 1, 'set'),
        ('enable_breaks, mode 0', 0, 'enable'), ('enable_breaks, lean', 1, 'enable'),
    ])
    def test_breakpoint_from_another_thread_stops_a_loop_without_calls(self, mode, how):
        path, g = self.load()
        self.client = __import__('qdtest').Client(files=True)
        self.client.init()
        qd.set_free_run_mode(mode)
        if how == 'enable':
            qd.set_break(path, 36, 0, 0, None, 0)
        done = []
        def at_stop(frame):
            done.append(1)
            qd.clear_breaks(path, 36)
            qd.continue_run()
        self.client.commands = [at_stop]
        def other():
            if how == 'set':
                qd.set_break(path, 36, 1, 0, None, 0)
            else:
                qd.enable_breaks(path, 36, 1)
        threads = []
        def started():
            t = threading.Thread(target=other)
            threads.append(t)
            t.start()
        qd.continue_run()
        trace_call(g['spin'], started, done)
        threads[0].join()
        self.assertEqual([s for s in self.client.log if s != 'quit'],
                         ['line qd25_lean.py:spin:36'])

LeanTest = expand_cases(LeanTest)

if __name__ == '__main__':
    unittest.main()
