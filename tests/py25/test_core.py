"""Tracer core and run control in the real interpreter: init's checks, the
exit function, and stops by stepping on real programs."""
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, Client, trace, noop, cases, expand_cases, real_import, exact_events


def program():
    a = 1
    b = helper(a)
    c = a + b
    return c


def helper(x):
    y = x * 2
    return y

FIRST_LINE = program.func_code.co_firstlineno + 1


class InitTest(TracerTest):

    @cases([
        ('idle_cb', 5, 'idle_cb must be callable'),
        ('line_cb', 6, 'line_cb must be callable'),
        ('return_cb', 7, 'return_cb must be callable'),
        ('exception_cb', 8, 'exception_cb must be callable'),
        ('quit_cb', 9, 'quit_cb must be callable'),
        ('import_cb', 10, 'import_cb must be None or callable'),
        ('default_import', 11, 'default_import must be callable'),
    ])
    def test_refused_callable(self, index, message):
        args = [0, 0, 0, 0, 1, noop, noop, noop, noop, noop, None, real_import()]
        args[index] = 5
        before = getattr(sys, 'exitfunc', None)
        try:
            qd.init(*args)
        except TypeError, e:
            self.assertEqual(str(e), message)
        else:
            self.fail('init accepted a non-callable %s' % message.split()[0])
        self.assertEqual(getattr(sys, 'exitfunc', None), before)

    def test_exitfunc_installed_and_given_back(self):
        sys.exitfunc = noop
        self.client.init()
        self.assertEqual(sys.exitfunc, qd.exitfunc)
        qd.destroy()
        self.assertEqual(sys.exitfunc, noop)

    def test_exitfunc_as_its_own_quit_callback_returns(self):
        # The nested call returns at once: C calling C meets no recursion limit.
        ran = []
        sys.exitfunc = lambda: ran.append('earlier')
        qd.init(0, 0, 0, 0, 1, noop, noop, noop, noop, qd.exitfunc, None, real_import())
        qd.exitfunc()
        qd.exitfunc()
        self.assertEqual(ran, ['earlier'])

    def test_parser_errors_name_the_method(self):
        self.client.init()
        self.assertRaises(TypeError, qd.get_tracing, 1)
        self.assertRaises(TypeError, qd.start_trace, 'a', 1)
        self.assertEqual(qd.get_tracing(), 0)
        qd.reset(1, 2)
        qd.step_into('x')

InitTest = expand_cases(InitTest)


class SteppingTest(TracerTest):

    def run_program(self, commands):
        # Runs freely up to a breakpoint on the program's first line, then
        # answers each stop with the next command.
        self.client.commands = list(commands)
        self.client.init()
        qd.set_break(__file__.replace('.pyc', '.py'), FIRST_LINE, 1, 0, None, 0)
        qd.continue_run()
        trace(program)
        return self.client.log

    @cases([
        ('step into', ['step_into'] * 4,
         ['line program:11', 'line program:12', 'line helper:18', 'line helper:19',
          'return helper:19']),
        ('step over', ['step_over'] * 3,
         ['line program:11', 'line program:12', 'line program:13', 'line program:14']),
        ('step out', ['step_into', 'step_into', 'step_out', 'step_over'],
         ['line program:11', 'line program:12', 'line helper:18', 'return helper:19',
          'line program:13']),
    ])
    def test_steps(self, commands, expected):
        log = self.run_program(commands)
        self.assertEqual(log[:len(expected)], expected)

    def test_return_value_seen_only_at_a_return_stop(self):
        # Each stop records what get_return_value says then; None at a line
        # stop and once the callback is over.
        seen = []
        self.client.on_stop = lambda kind, frame: seen.append((kind, qd.get_return_value()))
        self.run_program(['step_into'] * 5 + ['step_out'])
        self.assertEqual(seen[:6], [('line', None), ('line', None), ('line', None),
                                    ('line', None), ('return', 2), ('line', None)])
        self.assertEqual(qd.get_return_value(), None)

    def test_return_value_of_a_frame_left_by_an_exception(self):
        def fails():
            return {}['k']
        seen = []
        self.client.on_stop = lambda kind, frame: seen.append((kind, qd.get_return_value()))
        self.client.commands = ['step_into', 'step_into']
        self.client.then = 'stop'
        self.client.init()
        qd.stop()
        self.assertRaises(KeyError, trace, fails)
        self.assertEqual([k for k in seen if k[0] == 'return'], [('return', None)])

SteppingTest = expand_cases(SteppingTest)


# What other native code in the process may call; everything else is hidden.
NATIVE_SURFACE = [
    'initquarnel25pydebug',
    'CU_InitHashTable', 'CU_DeleteHashEntry', 'CU_DeallocHashEntry', 'CU_DeleteHashTable',
    'CU_DeallocHashTable', 'CU_FirstHashEntry', 'CU_NextHashEntry', 'CU_HashStats',
    'create_file_ops_data', 'destroy_file_ops_data', 'get_absname', 'samefile',
    'InitCOPathnameTable', 'ClearCOPathnameTable', 'LookupCOPathname', 'RegisterCOPathname',
    'RegisterMatchingCodeValues',
    'kExcNeverStop', 'kExcAlwaysStop', 'kExcUnhandledStop',
    'do_dprintf', 'do_dprintfv', 'gUseDPrintf',
]
LINKER_NAMES = ['_init', '_fini', '__bss_start', '_edata', '_end']


class SurfaceTest(unittest.TestCase):

    def test_defined_symbols_are_exactly_the_native_surface(self):
        import os
        pipe = os.popen('nm -D --defined-only %s 2>/dev/null' % qd.__file__)
        try:
            names = [line.split()[-1] for line in pipe if line.strip()]
        finally:
            pipe.close()
        self.failUnless(names, 'nm gave nothing for ' + qd.__file__)
        names = [n for n in names if n not in LINKER_NAMES]
        names.sort()
        expected = list(NATIVE_SURFACE)
        expected.sort()
        self.assertEqual(names, expected)


# Below: stepping on programs written as files, continue_run and stop, the
# depth ranges of start_trace, the bottom frame with autoquit, threads, and
# the exit function in a child interpreter (it runs only when a process
# exits).
import threading
from qdtest import ALL_DEPTHS, trace_file, trace_call, run_python

# Line numbers below are those of STEPS.
STEPS = '''\
def fact(n):
    if n <= 1:
        return 1
    r = n * fact(n - 1)
    return r

def helper(x):
    y = x * 2
    return y

a = helper(1)
b = fact(3)
c = a + b
'''


def step_out_then_stop(frame):
    qd.step_out()
    qd.stop()


class ProgramSteppingTest(TracerTest):
    """Stepping through STEPS, run as a script whose frame is the bottom
    frame; `breaks` are (line, cond) set before the run, which starts with
    continue_run when there are any."""

    @cases([
        ('step into from the first line', [], ['step_into'] * 9, None,
         ['line main:1', 'line main:7', 'line main:11', 'line helper:8', 'line helper:9', 'return helper:9', 'line main:12',
          'line fact:2', 'line fact:4', 'line fact:2', 'quit']),
        ('step over from the first line', [], ['step_over'] * 5, None,
         ['line main:1', 'line main:7', 'line main:11', 'line main:12', 'line main:13',
          'return main:13']),
        ('step over a recursive call stays in the frame', [(4, 'n == 3')], ['step_over'] * 3,
         None, ['line fact:4', 'line fact:5', 'return fact:5', 'line main:13', 'quit']),
        ('step over at a return stops in the caller', [(9, None)], ['step_over'] * 2, None,
         ['line helper:9', 'return helper:9', 'line main:12', 'quit']),
        ('step out of a function', [(8, None)], ['step_out'], None,
         ['line helper:8', 'return helper:9', 'quit']),
        ('step out, then over from the return', [(8, None)], ['step_out', 'step_over'], None,
         ['line helper:8', 'return helper:9', 'line main:12', 'quit']),
        # From the return stop, step_out targets the caller of the returning
        # frame: the next line there stops.
        ('step out twice', [(2, 'n == 1')], ['step_out', 'step_out'], None,
         ['line fact:2', 'return fact:3', 'line fact:5', 'quit']),
        ('step out of a recursive call', [(2, 'n == 1')], ['step_out', 'step_over', 'step_out'],
         None, ['line fact:2', 'return fact:3', 'line fact:5', 'return fact:5', 'quit']),
        # The bottom frame's caller is outside the debugged program: the walk
        # meets the bottom frame first, so the next line anywhere stops.
        ('step out of the bottom frame', [], ['step_out'], None,
         ['line main:1', 'line main:7', 'quit']),
        ('stop after step out keeps the return stop', [(8, None)], [step_out_then_stop, 'stop'],
         None, ['line helper:8', 'line helper:9', 'return helper:9', 'quit']),
        ('stop', [(8, None)], ['stop', 'stop'], None,
         ['line helper:8', 'line helper:9', 'return helper:9', 'quit']),
        ('continue to the next breakpoint', [(8, None), (5, 'n == 2')], [], None,
         ['line helper:8', 'line fact:5', 'quit']),
        ('autoquit off', [(8, None)], [], 0, ['line helper:8']),
    ])
    def test_steps(self, breaks, commands, autoquit, expected):
        path = self.scratch.write('steps.py', STEPS)
        self.client.init()
        self.client.commands = list(commands)
        if autoquit is not None:
            qd.set_autoquit(autoquit)
        for line, cond in breaks:
            qd.set_break(path, line, 1, 0, cond, 0)
        if breaks:
            qd.continue_run()
        g = trace_file(path)
        self.assertEqual(g['c'], 8)
        self.assertEqual(self.client.log[:len(expected)], expected)
        if self.client.then == 'continue_run':
            self.assertEqual(self.client.log, expected)

    def test_bottom_frame_seen_from_a_callback(self):
        seen = []
        def look(frame):
            qd.continue_run()
            seen.append((self.client.where(frame), qd.is_botframe(frame),
                         qd.is_botframe(frame.f_back), qd.get_tracing()))
        path = self.scratch.write('steps.py', STEPS)
        self.client.init()
        self.client.commands = [look, look]
        qd.set_break(path, 11, 1, 0, None, 0)
        qd.set_break(path, 8, 1, 0, None, 0)
        qd.continue_run()
        trace_file(path)
        self.assertEqual(seen, [('main:11', 1, 0, 1), ('helper:8', 0, 1, 1)])
        self.assertEqual(qd.is_botframe(sys._getframe()), 0)
        self.assertRaises(TypeError, qd.is_botframe)

ProgramSteppingTest = expand_cases(ProgramSteppingTest)


# The script sets a breakpoint itself, after continue_run may have dropped
# tracing.
SETS_BREAK = '''\
a = 1
qd.set_break(__file__, 4, 1, 0, None, 0)
b = 2
c = 3
d = 4
'''


class ContinueRunTest(TracerTest):

    @cases([
        # name, optimize_no_bps, a breakpoint elsewhere, tracing after the
        # first continue_run, stops
        ('optimized without breakpoints drops tracing', 1, False, 0,
         ['line main:1', 'line main:4']),
        ('optimized with a breakpoint elsewhere keeps tracing', 1, True, 1,
         ['line main:1', 'line main:4', 'quit']),
        ('not optimized keeps tracing', 0, False, 1, ['line main:1', 'line main:4', 'quit']),
    ])
    def test_continue(self, optimize, other_break, tracing, expected):
        path = self.scratch.write('setsbreak.py', SETS_BREAK)
        after = []
        def go_on(frame):
            qd.continue_run()
            after.append(qd.get_tracing())
        self.client.commands = [go_on]
        self.client.init(optimize_no_bps=optimize)
        if other_break:
            qd.set_break(self.scratch.path('other.py'), 1, 1, 0, None, 0)
        trace_file(path, {'__name__': '__main__', '__file__': path, 'qd': qd})
        self.assertEqual(after, [tracing])
        # A breakpoint set by the program brings dropped tracing back over
        # all frames, the outermost becoming the bottom frame (so no quit).
        self.assertEqual(self.client.log, expected)

ContinueRunTest = expand_cases(ContinueRunTest)


# Three nested calls; the innermost starts tracing over a range of depths
# given relative to its own depth (None: an empty range beyond the stack).
DEPTHS = '''\
import sys
def depth_of(f):
    d = -1
    while f is not None:
        d += 1
        f = f.f_back
    return d

def level1(lo, hi):
    return level2(lo, hi)

def level2(lo, hi):
    return level3(lo, hi)

def level3(lo, hi):
    d = depth_of(sys._getframe())
    if lo is None:
        qd.start_trace(0xffffff, 0xffffff)
    else:
        qd.start_trace(d + lo, d + hi)
    x = 1
    return callee()

def callee():
    return 2
'''


class StartTraceTest(TracerTest):

    @cases([
        # name, range relative to level3, (name, f_trace set, is bottom) of
        # level3, level2, level1 at the first stop
        ('all depths', (-ALL_DEPTHS, ALL_DEPTHS),
         [('level3', 1, 0), ('level2', 1, 0), ('level1', 1, 0)]),
        ('one frame', (-1, 0), [('level3', 0, 0), ('level2', 1, 1), ('level1', 0, 0)]),
        ('from level2 inwards', (-1, ALL_DEPTHS),
         [('level3', 1, 0), ('level2', 1, 1), ('level1', 0, 0)]),
        ('empty range', None, [('level3', 0, 0), ('level2', 0, 0), ('level1', 0, 0)]),
    ])
    def test_range(self, rng, expected):
        path = self.scratch.write('depths.py', DEPTHS)
        g = {'__name__': 'qd25_depths', '__file__': path, 'qd': qd}
        exec compile(open(path).read(), path, 'exec') in g
        seen = []
        lines = []
        def look(frame):
            qd.continue_run()
            f = frame
            for i in range(3):
                seen.append((f.f_code.co_name, int(f.f_trace is not None),
                             qd.is_botframe(f)))
                lines.append(f.f_lineno)
                f = f.f_back
        self.client.commands = [look]
        self.client.init()
        # A foreign trace function in a frame out of the range is taken out.
        sys._getframe().f_trace = noop
        if rng is None:
            lo = hi = None
        else:
            lo, hi = rng
        g['level1'](lo, hi); qd.stop_trace()
        self.assertEqual(sys._getframe().f_trace, None)
        self.assertEqual(seen, expected)
        # The callers ran untraced: their f_lineno (trusted by the frame once
        # it holds a trace function) was made current by the start.
        self.assertEqual(lines, [21, 13, 10])
        # The bottom frame's return calls quit_cb: with an empty range, the
        # next call event chose callee as the bottom frame.
        quits = {None: 1, (-1, 0): 1, (-1, ALL_DEPTHS): 1}.get(rng, 0)
        self.assertEqual(self.client.log, ['line level3:21'] + ['quit'] * quits)

    def test_second_start_changes_nothing(self):
        seen = []
        def again(frame):
            qd.start_trace(0, 1)
            seen.append((qd.is_botframe(frame), frame.f_trace is not None))
        path = self.scratch.write('steps.py', STEPS)
        self.client.commands = [again]
        self.client.init()
        trace_file(path)
        self.assertEqual(seen, [(1, False)])

    def test_stop_trace_keeps_foreign_trace_functions(self):
        me = sys._getframe()
        traces = []
        def look(frame):
            traces.append((frame.f_trace, me.f_trace))
            me.f_trace = noop
            qd.stop_trace()
            traces.append((frame.f_trace, me.f_trace))
        path = self.scratch.write('steps.py', STEPS)
        self.client.commands = [look]
        self.client.init()
        qd.set_break(path, 11, 1, 0, None, 0)
        qd.continue_run()
        trace(trace_file, path)
        # The program's frame began after the start: the native hook traces
        # it without an f_trace.
        self.assertEqual(traces, [(None, qd.trace_dispatch), (None, noop)])
        self.assertEqual(qd.get_tracing(), 0)
        self.assertEqual(self.client.log, ['line main:11'])

StartTraceTest = expand_cases(StartTraceTest)


BOTTOM_TWICE = '''\
def inner():
    return 1

def outer():
    qd.start_trace(0xffffff, 0xffffff); inner(); inner()
'''


class BottomFrameTest(TracerTest):

    @cases([
        ('autoquit', 1, ['quit', 'quit']),
        ('no autoquit', 0, []),
    ])
    def test_each_bottom_frame_returns(self, autoquit, expected):
        path = self.scratch.write('twice.py', BOTTOM_TWICE)
        g = {'__name__': 'qd25_twice', '__file__': path, 'qd': qd}
        exec compile(open(path).read(), path, 'exec') in g
        self.client.init()
        qd.set_autoquit(autoquit)
        qd.continue_run()
        g['outer']()
        # The first inner was the bottom frame; when it returned, the call
        # event of the second chose it.
        self.assertEqual(self.client.log, expected)

BottomFrameTest = expand_cases(BottomFrameTest)


THREADS = '''\
import threading

def work(tag):
    x = tag
    return x

def in_thread(restart):
    if restart:
        qd.start_trace(0, 0xffffff)
    work('thread')

def main(restart):
    t = threading.Thread(target=in_thread, args=(restart,))
    t.start()
    t.join()
    work('main')
'''


class ThreadTest(TracerTest):

    @cases([
        ('only the starting thread', False),
        ('a start in another thread changes nothing', True),
    ])
    def test_only_the_starting_thread_stops(self, restart):
        path = self.scratch.write('threads.py', THREADS)
        g = {'__name__': 'qd25_threads', '__file__': path, 'qd': qd}
        exec compile(open(path).read(), path, 'exec') in g
        tags = []
        self.client.on_stop = lambda kind, frame: tags.append(
            (threading.currentThread().getName() == 'MainThread', frame.f_locals['tag']))
        self.client.init()
        qd.set_break(path, 4, 1, 0, None, 0)
        qd.continue_run()
        trace_call(g['main'], restart)
        self.assertEqual(tags, [(True, 'main')])
        self.assertEqual(qd.get_breaks(path, 4), [(1, 1, 0, None, 0, 1)])

    def test_stop_from_another_thread(self):
        # The other thread's stop clears the flag and the frames; the traced
        # thread's own hook goes at its next event, so nothing stops after.
        path = self.scratch.write('threads.py', THREADS + '''
def stopper():
    qd.stop_trace()

def main_stopped():
    t = threading.Thread(target=stopper)
    t.start()
    t.join()
    work('after')
    return qd.get_tracing()
''')
        g = {'__name__': 'qd25_threads', '__file__': path, 'qd': qd}
        exec compile(open(path).read(), path, 'exec') in g
        self.client.init()
        qd.set_break(path, 4, 1, 0, None, 0)
        qd.continue_run()
        self.assertEqual(trace_call(g['main_stopped']), 0)
        self.assertEqual(self.client.log, [])
        self.assertEqual(qd.get_breaks(path, 4), [(1, 1, 0, None, 0, 0)])

ThreadTest = expand_cases(ThreadTest)


SPIN = '''\
def spin(n):
    t = 0
    for i in range(n):
        t = t + i
    return t

def fail_at_stop():
    try:
        x = 1
    except ValueError, e:
        return 'caught at x: %s' % e
'''


class DispatchTest(TracerTest):

    def load(self):
        path = self.scratch.write('spin.py', SPIN)
        g = {'__name__': 'qd25_spin', '__file__': path}
        exec compile(open(path).read(), path, 'exec') in g
        return path, g

    @cases([
        # name, idle period given to init, then to set_idle_period (None: not
        # called), idle callbacks
        ('off', 0, None, 0),
        ('negative is off', -5, None, 0),
        # next_idle_time starts at 0: the first look at the clock, on the
        # 101st event, calls it; the next is due a period later.
        ('once per period', 100, None, 1),
        ('turned off by the setter', 100, 0, 0),
        ('turned on by the setter', 0, 100, 1),
    ])
    @exact_events
    def test_idle(self, period, later, calls):
        path, g = self.load()
        self.client.init(idle_period=period)
        if later is not None:
            qd.set_idle_period(later)
        qd.continue_run()
        self.assertEqual(trace_call(g['spin'], 200), 19900)
        self.assertEqual(self.client.log.count('idle'), calls)

    @cases([
        ('set_idle_period', qd.set_idle_period, ('x',), 'an integer is required'),
        ('set_idle_period count', qd.set_idle_period, (),
         'tracer_set_idle_period() takes exactly 1 argument (0 given)'),
        ('set_autoquit', qd.set_autoquit, (None,), 'an integer is required'),
        ('set_autoquit count', qd.set_autoquit, (1, 2),
         'set_autoquit() takes exactly 1 argument (2 given)'),
        ('stop_trace', qd.stop_trace, (1,), 'tracer_stop_trace() takes exactly 0 arguments (1 given)'),
        ('start_trace count', qd.start_trace, (1,),
         'tracer_start_trace() takes exactly 2 arguments (1 given)'),
        ('init count', qd.init, (1,), 'tracer_init() takes exactly 12 arguments (1 given)'),
    ])
    def test_setter_errors(self, method, args, message):
        self.client.init()
        try:
            method(*args)
        except TypeError, e:
            self.assertEqual(str(e), message)
        else:
            self.fail('%s%r accepted' % (method.__name__, args))

    def test_trace_dispatch_called_directly(self):
        self.client.init()
        here = sys._getframe()
        answers = []
        def ask():
            f = sys._getframe()
            answers.append(qd.trace_dispatch(f, 'call', None))
            answers.append(qd.trace_dispatch(f, 'cxyz', None))
            try:
                qd.trace_dispatch(f, 'xline', None)
            except TypeError, e:
                answers.append(str(e))
            self.assertRaises(TypeError, qd.trace_dispatch, f, 'line')
        qd.continue_run()
        trace_call(ask)
        self.assertEqual(answers, [qd.trace_dispatch, qd.trace_dispatch,
                                   'Unknown debugger event type'])
        # Not tracing: None, and tracing stays off.
        self.assertEqual(qd.trace_dispatch(here, 'line', None), None)
        self.assertEqual(qd.get_tracing(), 0)

    def test_failing_line_callback_raises_at_the_stop(self):
        path, g = self.load()
        def fail(frame):
            raise ValueError('from the callback')
        self.client.commands = [fail]
        self.client.init()
        qd.set_break(path, 9, 1, 0, None, 0)
        qd.continue_run()
        self.assertEqual(trace_call(g['fail_at_stop']), 'caught at x: from the callback')
        self.assertEqual(self.client.log, ['line fail_at_stop:9', 'quit'])

DispatchTest = expand_cases(DispatchTest)


# Run in a child interpreter: the exit function runs only when the process
# exits. PROLOGUE inits the module with a quit callback that prints.
EXIT_PROLOGUE = '''\
import sys
import quarnel25pydebug as qd
def quit_cb():
    sys.stdout.write('quit\\n')
def line_cb(frame, changes):
    sys.stdout.write('line %%s:%%d\\n' %% (frame.f_code.co_name, frame.f_lineno))
def noop(*args):
    pass
%s
qd.init(0, 0, 0, 0, 1, noop, line_cb, noop, noop, quit_cb, None, __import__)
%s
'''


class ExitTest(TracerTest):

    @cases([
        # name, code before init, code after init, stdout, text in stderr,
        # exit status
        ('no earlier exit function', '', '', 'quit\n', None, 0),
        ('earlier exit function runs after quit, once',
         'def old():\n    sys.stdout.write("old\\n")\nsys.exitfunc = old', '',
         'quit\nold\n', None, 0),
        ('earlier exit function raising is reported',
         'def old():\n    raise ValueError("boom")\nsys.exitfunc = old', '',
         'quit\n', 'Error in sys.exitfunc (called from debugger core):\n', 0),
        ('destroy gives the exit function back',
         'def old():\n    sys.stdout.write("old\\n")\nsys.exitfunc = old', 'qd.destroy()',
         'old\n', None, 0),
        ('sys.exit keeps its status', '', 'sys.exit(3)', 'quit\n', None, 3),
        ('uncaught exception', '', 'raise KeyError("k")', 'quit\n', 'KeyError', 1),
        # Still tracing, stepping (the first line stopped): the quit callback
        # runs at exit outside any trace function, and is not traced.
        ('quit callback untraced', '', 'qd.start_trace(0, 0xffffff)\nx = 1',
         'line <module>:12\nquit\n', None, 0),
    ])
    def test_exit(self, before, after, out, err, status):
        script = self.scratch.write('exits.py', EXIT_PROLOGUE % (before, after))
        rc, stdout, stderr = run_python([script])
        self.assertEqual((rc, stdout), (status, out), stderr)
        if err is not None:
            self.assert_(err in stderr, stderr)
        if 'raising' in before:
            self.assert_('ValueError: boom' in stderr, stderr)

ExitTest = expand_cases(ExitTest)


if __name__ == '__main__':
    unittest.main()
