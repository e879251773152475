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

    def test_only_the_interpreters_api_and_the_c_library_are_undefined(self):
        # No C++ run-time: the module loads into any 2.5 interpreter as it is.
        import os
        def names(cmd):
            pipe = os.popen(cmd + ' 2>/dev/null')
            try:
                return [line.split() for line in pipe if line.strip()]
            finally:
                pipe.close()
        host = dict.fromkeys([l[-1] for l in names('nm -D --defined-only ' + sys.executable)])
        undefined = names('nm -D --undefined-only ' + qd.__file__)
        self.failUnless(host and undefined, 'nm gave nothing')
        strangers = []
        for fields in undefined:
            kind, name = fields[-2], fields[-1]
            if name.startswith('_Z'):
                strangers.append(name)
            elif not (name in host or '@GLIBC_' in name or kind in ('w', 'v')):
                strangers.append(name)
        self.assertEqual(strangers, [])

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


SECOND_INIT = 'qd.init(0, 0, 0, 0, 1, noop, line_cb, noop, noop, quit_cb, None, __import__)'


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
        # A second init finds its own exit function installed and keeps the
        # one the first saved: the chain stays quit callback, then earlier.
        ('second init keeps the earlier exit function',
         'def old():\n    sys.stdout.write("old\\n")\nsys.exitfunc = old', SECOND_INIT,
         'quit\nold\n', None, 0),
        ('destroy after a second init gives the earlier one back',
         'def old():\n    sys.stdout.write("old\\n")\nsys.exitfunc = old',
         SECOND_INIT + '\nqd.destroy()', 'old\n', None, 0),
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



# The module's methods as the client relies on them: each by name, taking
# its arguments as a tuple parsed with its format (seen through the parser's
# messages), and documented. Rows: name, format (None: the tuple is not
# parsed), the type of an "O!" unit, and whether any tuple is taken.
def native(name):
    """The module's method, past the wrapper the lean test run puts on init."""
    method = getattr(qd, name)
    return getattr(method, 'plain', method)


METHODS = [
    ('init', 'iiiiiOOOOOOO:tracer_init', None, False),
    ('reset', None, None, True),
    ('destroy', None, None, False),
    ('set_exception_mode', 'i:tracer_set_exception_mode', None, False),
    ('get_exception_mode', None, None, True),
    ('ignore_exception_loc', 'sii:tracer_ignore_exception_loc', None, False),
    ('clear_exception_ignores', None, None, True),
    ('is_botframe', None, None, False),
    ('set_break', 'siiiOi:tracer_set_break', None, False),
    ('clear_breaks', 'si:tracer_clear_breaks', None, False),
    ('enable_breaks', 'sii:tracer_enable_breaks', None, False),
    ('ignore_breaks', 'sii:tracer_ignore_breaks', None, False),
    ('set_breaks_cond', 'sis:tracer_set_breaks_cond', None, False),
    ('get_breaks', 'si:tracer_get_breaks', None, False),
    ('get_file_breaks', 's:tracer_get_file_breaks', None, False),
    ('clear_all_breaks', None, None, True),
    ('break_here', 'O!:break_here', 'frame', False),
    ('step_into', None, None, True),
    ('step_over', None, None, True),
    ('step_out', None, None, True),
    ('continue_run', None, None, True),
    ('stop', None, None, True),
    ('start_trace', 'ii:tracer_start_trace', None, False),
    ('stop_trace', ':tracer_stop_trace', None, False),
    ('get_tracing', ':get_tracing', None, False),
    ('locals_to_fast', 'O!:locals_to_fast', 'frame', False),
    ('trace_dispatch', None, None, False),
    ('set_import_cb', None, None, False),
    ('set_autoquit', 'i:set_autoquit', None, False),
    ('import_hook', None, None, False),
    ('exiting_on_exception', None, None, True),
    ('exitfunc', None, None, False),
    ('set_always_stop_excepts', 'O!:set_always_stop_excepts', 'tuple', False),
    ('get_always_stop_excepts', ':get_always_stop_excepts', None, False),
    ('set_never_stop_excepts', 'O!:set_never_stop_excepts', 'tuple', False),
    ('get_never_stop_excepts', ':get_never_stop_excepts', None, False),
    ('set_idle_period', 'i:tracer_set_idle_period', None, False),
    ('get_frame_file', 'O!:get_frame_file', 'frame', False),
    ('connect_module_scan', None, None, True),
    ('get_new_imports', None, None, True),
    ('register_module', 'O:register_module', None, False),
    ('WaitForInput', 'OO!', 'list', False),
    ('CopyIntoBuffer', 'w#is#', None, False),
    ('PyFrame_LocalsToFast', 'O!i:PyFrame_LocalsToFast', 'frame', False),
    ('get_return_value', None, None, True),
    ('set_free_run_mode', 'i:set_free_run_mode', None, False),
    ('get_free_run_mode', ':get_free_run_mode', None, False),
    ('request_stop', ':request_stop', None, False),
]


def format_units(fmt):
    """The units of a format: 'i', 's', 'O', '!' for "O!", 'w' for "w#",
    '#' for "s#"."""
    units = []
    i = 0
    fmt = fmt.split(':')[0]
    while i < len(fmt):
        if fmt[i + 1:i + 2] in ('!', '#'):
            if fmt[i + 1] == '!':
                units.append('!')
            elif fmt[i] == 'w':
                units.append('w')
            else:
                units.append('#')
            i += 2
        else:
            units.append(fmt[i])
            i += 1
    return units


class MethodTableTest(TracerTest):

    def valid(self, unit, type_name):
        import array
        if unit == 'i':
            return 1
        if unit in 's#':
            return 'f'
        if unit == 'w':
            return array.array('c', '....')
        if unit == '!':
            return {'frame': sys._getframe(), 'tuple': (), 'list': []}[type_name]
        return None

    def invalid_error(self, unit, type_name, prefix, k):
        at = '%sargument %d must be ' % (prefix, k)
        return {
            'i': 'an integer is required',
            's': at + 'string, not int',
            '#': at + 'string or read-only buffer, not int',
            'w': at + 'read-write buffer, not int',
            '!': at + '%s, not int' % type_name,
        }.get(unit)

    def call(self, name, args):
        try:
            getattr(qd, name)(*args)
        except TypeError, e:
            return str(e)
        return 'ok'

    def test_every_method_by_name(self):
        names = [n for n in dir(qd) if not n.startswith('__')]
        names.sort()
        expected = [row[0] for row in METHODS]
        expected.sort()
        self.assertEqual(names, expected)
        for name in names:
            self.assertEqual(type(native(name)), type(len), name)
            self.assertEqual(native(name).__name__, name)

    def test_documentation(self):
        for row in METHODS:
            doc = native(row[0]).__doc__
            self.failUnless(doc and doc.startswith(row[0] + '('), (row[0], doc))
            # A call line, then what the method does.
            self.failUnless('\n\n' in doc, (row[0], doc))
            self.failUnless(len(doc) - doc.index('\n\n') >= 20, (row[0], doc))

    def test_documentation_of_init_and_set_break_says_what_they_do(self):
        at = 0
        doc = native('init').__doc__
        for arg in ['idle_period', 'optimize_no_bps', 'use_import_hook', 'exception_mode',
                    'resolve_bp_files', 'idle_cb', 'line_cb', 'return_cb', 'exception_cb',
                    'quit_cb', 'import_cb', 'default_import']:
            p = doc.find(arg, at)
            self.failIf(p < 0, '%s missing or out of order in: %s' % (arg, doc))
            at = p
        doc = qd.set_break.__doc__
        self.failIf('updat' in doc, doc)
        self.failUnless('new' in doc, doc)

    def test_argument_formats(self):
        # The count of units, then each unit's kind with the others valid: the
        # call never gets past its parser.
        self.client.init()
        problems = []
        for name, fmt, type_name, any_tuple in METHODS:
            if fmt is None:
                if any_tuple:
                    got = self.call(name, ('x', 1))
                    if got != 'ok':
                        problems.append((name, 'any tuple', got))
                continue
            units = format_units(fmt)
            n = len(units)
            given = int(n == 0)
            if ':' in fmt:
                fname = fmt.split(':')[1] + '()'
                prefix = fname + ' '
            else:
                fname = 'function'
                prefix = ''
            plural = 's'
            if n == 1:
                plural = ''
            count = '%s takes exactly %d argument%s (%d given)' % (fname, n, plural, given)
            got = self.call(name, (1,) * given)
            if got != count:
                problems.append((name, 'count', got, count))
            for k in range(n):
                error = self.invalid_error(units[k], type_name, prefix, k + 1)
                if error is None:
                    continue    # "O" takes anything
                args = []
                for j in range(n):
                    if j != k:
                        args.append(self.valid(units[j], type_name))
                    elif units[k] == 'i':
                        args.append('x')
                    else:
                        args.append(5)
                got = self.call(name, args)
                if got != error:
                    problems.append((name, 'argument %d' % (k + 1), got, error))
        self.assertEqual(problems, [])

MethodTableTest = expand_cases(MethodTableTest)



def started_program():
    qd.start_trace(0, ALL_DEPTHS)
    a = 1
    b = 2
    return a + b


class InitStateTest(TracerTest):

    def test_init_checks_the_callbacks_in_order(self):
        # The bad one and every later one are not callable: the first is
        # reported, and nothing is installed.
        messages = ['idle_cb must be callable', 'line_cb must be callable',
                    'return_cb must be callable', 'exception_cb must be callable',
                    'quit_cb must be callable', 'import_cb must be None or callable',
                    'default_import must be callable']
        import __builtin__
        sys.exitfunc = noop
        for bad in range(7):
            objs = [noop] * bad + [5] * (7 - bad)
            try:
                qd.init(*([0, 0, 1, 0, 1] + objs))
            except TypeError, e:
                self.assertEqual(str(e), messages[bad])
            else:
                self.fail('init took %r' % objs)
            self.failUnless(sys.exitfunc is noop)
            self.failUnless(__builtin__.__import__ is real_import())

    def test_failed_init_stores_nothing(self):
        # A refused init leaves the earlier one in force: its callbacks run.
        self.client.init()
        qd.set_autoquit(0)
        self.assertRaises(TypeError, qd.init, 0, 0, 0, 0, 1, noop, noop, noop, noop, noop, 5,
                          real_import())
        started_program()
        qd.stop_trace()
        sys.settrace(None)
        line = started_program.func_code.co_firstlineno + 2
        self.assertEqual(self.client.log, ['line started_program:%d' % line])

    def test_reset_keeps_settings_and_callbacks(self):
        # reset: tracing off and not restarted by a breakpoint, but the
        # settings (continue_run drops tracing) and callbacks stay.
        self.client.init(optimize_no_bps=1)
        started_program()
        qd.reset()
        self.assertEqual(qd.get_tracing(), 0)
        qd.set_break('/nonexistent/elsewhere.py', 5, 1, 0, None, 0)
        self.assertEqual(qd.get_tracing(), 0)
        qd.clear_all_breaks()
        started_program()
        line = started_program.func_code.co_firstlineno + 2
        self.assertEqual(self.client.log, ['line started_program:%d' % line] * 2)
        self.assertEqual(qd.get_tracing(), 0)



CALLBACKS = '''\
def g():
    try:
        raise ValueError('boom')
    except ValueError:
        pass
    return 1

def main():
    a = g()
    b = g()
    return a + b

def spin(n, at, then):
    t = 0
    for i in range(n):
        if i == at:
            then()
        t = t + i
    return t
'''


class CallbacksTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self.path = self.scratch.write('callbacks.py', CALLBACKS)
        self.g = {'__name__': 'qd25_callbacks', '__file__': self.path}
        exec compile(open(self.path).read(), self.path, 'exec') in self.g
        self._stderr = sys.stderr

    def tearDown(self):
        sys.stderr = self._stderr
        self.g.clear()
        TracerTest.tearDown(self)

    def capture_stderr(self):
        import StringIO
        sys.stderr = StringIO.StringIO()
        return sys.stderr

    def test_stop_callbacks_get_the_frame_and_the_exception_tuple(self):
        args = []
        record = self.client.exception_cb
        def exception_cb(frame, arg, changes):
            args.append((type(arg), len(arg), arg[0], str(arg[1]), type(arg[2]).__name__))
            record(frame, arg, changes)
        self.client.commands = ['step_into'] * 7
        self.client.exception_cb = exception_cb
        self.client.init()
        trace_call(self.g['main'])
        self.assertEqual(self.client.log[:8], [
            'line main:9', 'line g:2', 'line g:3', 'exception g:3 ValueError', 'line g:4',
            'line g:5', 'line g:6', 'return g:6'])
        self.assertEqual(args, [(tuple, 3, ValueError, 'boom', 'traceback')])

    @cases([
        ('step_over', 'step_over'),
        ('step_out acts as step_into', 'step_out'),
    ])
    def test_step_outside_a_callback_stops_anywhere(self, command):
        # In a callback the command refers to the stopped frame; from the
        # program there is none, so the next traced line stops, in g, and no
        # return stop is pending there.
        def step_then_g():
            return (getattr(qd, command)(), self.g['g']())[1]
        self.client.commands = ['step_over']
        self.client.init()
        qd.continue_run()
        self.assertEqual(trace_call(self.g['spin'], 3, 1, step_then_g), 3)
        self.assertEqual(self.client.log[:3], ['line g:2', 'line g:3', 'quit'])

    @exact_events
    @cases([
        # name, the callback that fails, idle period
        ('quit callback', 'quit_cb', 0),
        ('idle callback', 'idle_cb', 1000000000),
    ])
    def test_failing_callback_reported_and_the_program_goes_on(self, name, period):
        def fail():
            raise RuntimeError('%s failed' % name)
        setattr(self.client, name, fail)
        self.client.init(idle_period=period)
        qd.set_autoquit(1)
        qd.continue_run()
        err = self.capture_stderr()
        self.assertEqual(trace_call(self.g['spin'], 300, -1, None), 44850)
        sys.stderr = self._stderr
        self.failUnless("RuntimeError('%s failed',) in %r ignored" % (name, fail) in err.getvalue(),
                        err.getvalue())

    @exact_events
    @cases([
        # name, period given to init, set by the program at loop step `at`, idle calls
        # (the clock is first read on the 101st event, and a period later next)
        ('turned on', 0, 10, 1000000000, 1),
        ('turned off before the first reading', 1000000000, 10, 0, 0),
        ('turned off after it', 1000000000, 80, 0, 1),
    ])
    def test_idle_period_changed_during_a_free_run(self, period, at, to, calls):
        self.client.init(idle_period=period)
        qd.continue_run()
        trace_call(self.g['spin'], 300, at, lambda: qd.set_idle_period(to))
        self.assertEqual(self.client.log.count('idle'), calls)

    def test_exitfunc_runs_the_earlier_one_once(self):
        ran = []
        sys.exitfunc = lambda: ran.append('earlier')
        self.client.init()
        qd.exitfunc()
        qd.exitfunc()
        self.assertEqual((self.client.log, ran), (['quit', 'quit'], ['earlier']))

    def test_raising_earlier_exit_function_reported_with_a_traceback(self):
        code = compile('def late_exit():\n    raise ValueError("late")\n', '/qd25/exit.py', 'exec')
        g = {}
        exec code in g
        sys.exitfunc = g['late_exit']
        def quit_cb():
            raise RuntimeError('quit failed too')
        self.client.quit_cb = quit_cb
        self.client.init()
        err = self.capture_stderr()
        qd.exitfunc()
        sys.stderr = self._stderr
        text = err.getvalue()
        header = text.find('Error in sys.exitfunc (called from debugger core):\n')
        self.failIf(header < 0, text)
        for part in ['Traceback (most recent call last):', 'line 2, in late_exit',
                     'ValueError: late']:
            self.failIf(text.find(part, header) < 0, text)
        # The failing quit callback was reported before, not left pending into it.
        quit = text.find("RuntimeError('quit failed too',)")
        self.failUnless(0 <= quit < header, text)

    @exact_events
    @cases([
        # name, init's argument that is the callback, idle period, import
        # hook, what makes it run
        ('line_cb at a stop', 6, 0, 0, 'run'),
        ('idle_cb', 5, 1000000000, 0, 'run'),
        ('quit_cb at the bottom frame return', 9, 0, 0, 'run'),
        ('quit_cb in exitfunc', 9, 0, 0, 'exit'),
        ('import_cb', 10, 0, 1, 'import'),
        ('the default import function, through the hook', 11, 0, 1, 'import'),
    ])
    def test_init_from_inside_a_callback_keeps_that_callback_alive(self, slot, period, hook, how):
        # A second init releases the callbacks of the first; the one that is
        # running must stay alive until it returns.
        import weakref
        state = {}
        reinit = (0, 0, hook, 0, 1, noop, noop, noop, noop, noop, None, real_import())

        def make():
            def cb(*args):
                qd.init(*reinit)
                state['alive'] = state['ref']() is not None
                if slot == 11:
                    return real_import()(*args)
            return cb
        cb = make()
        state['ref'] = weakref.ref(cb)
        first = [period, 0, hook, 0, 1, noop, noop, noop, noop, noop, None, real_import()]
        first[slot] = cb
        qd.init(*first)
        del cb, first
        qd.set_autoquit(1)
        if slot != 6:
            qd.continue_run()   # no stops: the callback runs on its own
        self.trigger(how)
        self.assertEqual(state.get('alive'), True)
        # Freed once it has returned: the later init released it.
        self.assertEqual(state['ref'](), None)

    def trigger(self, how):
        if how == 'exit':
            qd.exitfunc()
        elif how == 'import':
            self.scratch.write('qd25_cbmod.py', 'x = 1\n')
            sys.path.insert(0, self.scratch.dir)
            try:
                trace_call(self.g['spin'], 3, 1, lambda: __import__('qd25_cbmod'))
            finally:
                sys.path.remove(self.scratch.dir)
        else:
            trace_call(self.g['spin'], 300, -1, None)

CallbacksTest = expand_cases(CallbacksTest)



def dispatch_once(before, args):
    """Starts tracing with no frame in the range (no events here), runs the
    command `before`, and calls trace_dispatch as the interpreter calls a
    frame's f_trace; all on one line."""
    qd.start_trace(ALL_DEPTHS, ALL_DEPTHS); getattr(qd, before)(); r = answer(qd.trace_dispatch, args); qd.stop_trace(); return r


def answer(fn, args):
    try:
        r = fn(*args)
    except TypeError, e:
        return str(e)
    if r is qd.trace_dispatch:
        return 'self'
    return repr(r)


def start_then_step_over(k):
    qd.start_trace(0, ALL_DEPTHS); qd.step_over(); k()
    x = 1
    return x


def k_line():
    y = 2
    return y


class TraceDispatchTest(TracerTest):

    @cases([
        # name, optimize_no_bps, command before, arguments (F: the frame), answer
        ('line while running freely', 0, 'continue_run', ('F', 'line', None), 'self'),
        ('return', 0, 'continue_run', ('F', 'return', None), 'self'),
        ('exception with an argument that is no tuple', 0, 'continue_run',
         ('F', 'exception', None), 'self'),
        ('empty event name', 0, 'continue_run', ('F', '', None), 'Unknown debugger event type'),
        ('tracing off', 0, 'stop_trace', ('F', 'line', None), 'None'),
        ('a stop whose callback turns tracing off', 1, 'step_into', ('F', 'line', None), 'None'),
        ('no frame', 0, 'continue_run', (5, 'line', None),
         'trace_dispatch() takes a frame, an event name and an argument'),
        ('two arguments', 0, 'continue_run', ('F', 'line'),
         'trace_dispatch() takes exactly 3 arguments (2 given)'),
    ])
    def test_called_directly(self, optimize, before, args, expected):
        self.client.init(optimize_no_bps=optimize)
        frame = sys._getframe()
        args = tuple([a == 'F' and frame or a for a in args])
        self.assertEqual(dispatch_once(before, args), expected)

    def test_start_trace_makes_the_caller_the_current_frame(self):
        # step_over right after start_trace refers to the frame that started:
        # the line of k it calls does not stop, its own next line does.
        self.client.init()
        start_then_step_over(k_line)
        qd.stop_trace()
        line = start_then_step_over.func_code.co_firstlineno + 2
        self.assertEqual(self.client.log[:1], ['line start_then_step_over:%d' % line])

    def test_steps_through_python_level_tracing(self):
        # As the global trace function it gets the call events, and its
        # answer becomes the frame's f_trace.
        self.client.commands = ['step_over']
        self.client.init()
        qd.start_trace(ALL_DEPTHS, ALL_DEPTHS); sys.settrace(qd.trace_dispatch); k_line(); sys.settrace(None); qd.stop_trace()
        line = k_line.func_code.co_firstlineno + 1
        self.assertEqual(self.client.log, ['line k_line:%d' % line, 'line k_line:%d' % (line + 1),
                                           'quit'])

TraceDispatchTest = expand_cases(TraceDispatchTest)



RETURN_FRAME = '''\
def g():
    a = 1
    qd.stop()
    b = 2

def main():
    g()
    c = 3
'''


class ReturnFrameTest(TracerTest):

    def test_stop_after_step_out_keeps_the_return_frame(self):
        # At g:2 step_out; g calls stop() itself (no callback runs then), so
        # g:4 stops, whose command is stop again. g's return from line 4 is
        # reported for the step out, without a second decision: one hit of
        # the breakpoint there.
        path = self.scratch.write('retframe.py', RETURN_FRAME)
        g = {'__name__': 'qd25_retframe', '__file__': path, 'qd': qd}
        exec compile(open(path).read(), path, 'exec') in g
        self.client.commands = ['step_into', 'step_out', 'stop', '']
        self.client.init()
        qd.set_break(path, 4, 1, 0, None, 0)
        trace_call(g['main'])
        self.assertEqual(self.client.log[:5], ['line main:7', 'line g:2', 'line g:4', 'return g:4',
                                               'line main:8'])
        self.assertEqual([t[5] for t in qd.get_breaks(path, 4)], [1])
        g.clear()


if __name__ == '__main__':
    unittest.main()
