"""Faults found by running the module under stress in the real interpreter:
conditions that a NUL byte would cut short, code nested deeper than the C
stack could walk, and finalizers that change the breakpoints while the module
walks them."""
import gc
import os
import subprocess
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, trace, run_file, real_import, ALL_DEPTHS, run_python, \
    trace_call


def noop_cb(*args):
    pass


def plain_init():
    qd.init(0, 0, 0, 0, 1, noop_cb, noop_cb, noop_cb, noop_cb, noop_cb, None, real_import())


class NulConditionTest(TracerTest):

    @cases([
        ('str', 'x == 2\0 or True', 'str'),
        ('unicode', u'\0x', 'unicode'),
        ('trailing NUL', 'x == 2\0', 'str'),
    ])
    def test_refused_before_an_id_is_taken(self, cond, type_name):
        self.client.init()
        try:
            qd.set_break('/f.py', 7, 1, 0, cond, 0)
        except TypeError, e:
            self.assertEqual(str(e), 'tracer_set_break() argument 5 must be string '
                             'without null bytes, not %s' % type_name)
        else:
            self.fail('set_break accepted a condition holding a NUL')
        self.assertEqual(qd.get_breaks('/f.py', 7), [])
        self.assertEqual(qd.get_file_breaks('/f.py'), [])
        self.assertEqual(qd.set_break('/f.py', 7, 1, 0, 'x == 2', 0), 1)
        self.assertEqual(qd.get_breaks('/f.py', 7), [(1, 1, 0, 'x == 2', 0, 0)])

    def test_same_words_as_set_breaks_cond(self):
        self.client.init()
        qd.set_break('/f.py', 7, 1, 0, None, 0)
        messages = []
        for call in (lambda: qd.set_break('/f.py', 7, 1, 0, 'a\0b', 0),
                     lambda: qd.set_breaks_cond('/f.py', 7, 'a\0b')):
            try:
                call()
            except TypeError, e:
                messages.append(str(e).split(' ', 3)[3])
        self.assertEqual(messages, ['must be string without null bytes, not str'] * 2)
        self.assertEqual(qd.get_breaks('/f.py', 7), [(1, 1, 0, None, 0, 0)])

NulConditionTest = expand_cases(NulConditionTest)



# Run in a child process, so that a crash fails the test instead of ending the
# suite. The chain's middle levels share one bytecode string (one table entry, so
# the table's size stays small); the innermost has a file name of its own and
# answers with the outer one only if the walk reached it.
DEEP_PROGRAM = r"""
import new, sys
import quarnel25pydebug as qd

DEPTH = %(depth)d
OUTER = '/qd25/deep/outer.py'

def code(bytecode, consts, filename, name, firstlineno):
    return new.code(0, 0, 1, 0, bytecode, consts, (), (), filename, name, firstlineno, '')

innermost = code('d\x00\x00S', (None,), '/qd25/elsewhere/inner.py', 'inner', 7)
shared = ''.join(['d\x00\x00', 'S'])
chain = innermost
for i in xrange(DEPTH - 1):
    chain = code(shared, (chain,), '/qd25/elsewhere/middle.py', 'middle', 5)
outer = code('d\x00\x00S', (chain,), OUTER, 'outer', 1)

stops = []
def line_cb(frame, changes=None):
    stops.append('%%s %%s:%%d' %% (frame.f_code.co_name, qd.get_frame_file(frame), frame.f_lineno))
    qd.continue_run()
def noop(*args):
    pass

qd.init(0, 0, 0, 0, 0, noop, line_cb, noop, noop, noop, None, __import__)
qd.set_break(OUTER, 1, 1, 0, None, 0)
qd.set_break(OUTER, 7, 1, 0, None, 0)

def traced_run():
    qd.start_trace(0, 0xffffff)
    try:
        got = eval(outer, {})
        eval(innermost, {})
    finally:
        qd.stop_trace()
        sys.settrace(None)
    return got

totals = [0] * 4
for i in range(4):
    del stops[:]
    if traced_run() is not chain:
        print 'wrong result'
    totals[i] = sys.gettotalrefcount()
print 'stops', stops
print 'totals grew', [b - a for a, b in zip(totals[1:], totals[2:])]
"""


class DeepNestingTest(TracerTest):

    def test_code_nested_300000_levels_called_while_traced(self):
        path = self.scratch.write('deep.py', DEEP_PROGRAM % {'depth': 300000})
        child = subprocess.Popen([sys.executable, path], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=os.environ.copy())
        out = child.communicate()[0]
        self.assertEqual(child.returncode, 0, 'the child ended with %r:\n%s'
                         % (child.returncode, out[-2000:]))
        lines = [l for l in out.splitlines() if not l.startswith('[')]
        self.assertEqual(lines, [
            "stops ['outer /qd25/deep/outer.py:1', 'inner /qd25/deep/outer.py:7']",
            'totals grew [0, 0]',
        ])

class Finalizer(object):
    """Calls `action` when it is freed, and notes that in `ran`."""

    def __init__(self, action, ran):
        self.action = action
        self.ran = ran

    def __del__(self):
        self.ran.append(1)
        self.action()


def leave_garbage(action):
    """Garbage whose collection calls `action`: a cycle holding an instance
    with a __del__, as a program leaves behind. Returns the list that the
    finalizer notes its run in."""
    ran = []
    a = []
    a.append(a)
    a.append(Finalizer(action, ran))
    return ran


# The collection runs once the number of container objects made since the
# last one passes the threshold: these put it at the first object a walk makes
# and further in.
THRESHOLDS = (1, 2, 5, 17, 40)
COUNT = 50


class FinalizerDuringWalkTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self.threshold = gc.get_threshold()

    def tearDown(self):
        gc.set_threshold(*self.threshold)
        gc.collect()
        TracerTest.tearDown(self)

    def set_breaks(self, path, per_line, temporary_every=0):
        """COUNT breakpoints in path (on lines 10, 11, ... or all on line 10);
        returns id -> (line, temporary, cond)."""
        qd.reset()
        qd.continue_run()
        expected = {}
        for i in range(COUNT):
            line = 10 + i * per_line
            temporary = int(bool(temporary_every) and i % temporary_every == 0)
            cond = None
            if not temporary_every:
                cond = 'cond %d' % i
            expected[qd.set_break(path, line, 1, temporary, cond, 0)] = (line, temporary, cond)
        return expected

    def check_tuples(self, got, expected, with_line):
        seen = {}
        for t in got:
            if with_line:
                line, t = t[0], t[1:]
            bp_id, enabled, temporary, cond, ignore, hits = t
            self.failUnless(bp_id in expected, 'invented breakpoint %r' % (t,))
            self.failIf(bp_id in seen, 'breakpoint %d twice' % bp_id)
            seen[bp_id] = 1
            want_line, want_temporary, want_cond = expected[bp_id]
            if with_line:
                self.assertEqual(line, want_line)
            self.assertEqual((enabled, temporary, cond, ignore),
                             (1, want_temporary, want_cond, 0))

    @cases([
        ('get_file_breaks clear_all_breaks', 'file', qd.clear_all_breaks),
        ('get_file_breaks reset', 'file', qd.reset),
        ('get_breaks clear_all_breaks', 'line', qd.clear_all_breaks),
        ('get_breaks clear_breaks', 'line', lambda: qd.clear_breaks('/f.py', 10)),
        ('get_breaks reset', 'line', qd.reset),
        ('get_breaks init', 'line', lambda: plain_init()),
        ('get_file_breaks clear_breaks', 'file', lambda: qd.clear_breaks('/f.py', 10)),
        ('get_file_breaks init', 'file', lambda: plain_init()),
    ])
    def test_listing(self, walk, action):
        self.client.init()
        for threshold in THRESHOLDS:
            expected = self.set_breaks('/f.py', int(walk == 'file'))
            gc.collect()
            ran = leave_garbage(action)
            gc.set_threshold(threshold)
            if walk == 'file':
                got = qd.get_file_breaks('/f.py')
            else:
                got = qd.get_breaks('/f.py', 10)
            gc.set_threshold(*self.threshold)
            gc.collect()
            self.assertEqual(ran, [1])
            self.check_tuples(got, expected, walk == 'file')

    @cases([
        ('clear_all_breaks', 'clear_all_breaks'),
        ('clear_breaks', 'clear_breaks'),
        ('reset', 'reset'),
        ('init', 'init'),
    ])
    def test_stop_lists(self, action_name):
        program = self.scratch.write('prog.py', '\n'.join([
            'def run(arm):',
            '    arm()',
            '    x = 1',
            '']))
        actions = {
            'clear_all_breaks': qd.clear_all_breaks,
            'clear_breaks': lambda: qd.clear_breaks(program, 3),
            'reset': qd.reset,
            'init': self.client.init,
        }
        self.client.init()
        for threshold in THRESHOLDS:
            qd.reset()
            qd.continue_run()
            expected = {}
            for i in range(COUNT):
                temporary = int(i % 3 == 0)
                expected[qd.set_break(program, 3, 1, temporary, None, 0)] = temporary
            self.client.changes = []
            g = run_file(program)
            gc.collect()
            state = {}

            def arm():
                # The next line's stop builds the lists: the collection runs there.
                state['ran'] = leave_garbage(actions[action_name])
                gc.set_threshold(threshold)
            try:
                trace(g['run'], arm)
            finally:
                gc.set_threshold(*self.threshold)
                gc.collect()
            self.assertEqual(state['ran'], [1])
            self.assertEqual(len(self.client.changes), 1, self.client.log)
            fired, changed = self.client.changes[0]
            for bp_id in fired:
                self.failUnless(expected.get(bp_id) == 1, 'fired id %r' % bp_id)
            self.assertEqual(len(dict.fromkeys(fired)), len(fired))
            for t in changed:
                self.failUnless(expected.get(t[2]) == 0, 'changed %r' % (t,))
                self.assertEqual(t, (program, 3, t[2], 1, 0, None, 0, 1))
            self.assertEqual(len(dict.fromkeys([t[2] for t in changed])), len(changed))

    @cases([
        ('clear_all_breaks', qd.clear_all_breaks),
        ('clear_breaks', lambda: qd.clear_breaks('/f.py', 10)),
        ('reset', qd.reset),
        ('init', lambda: plain_init()),
    ])
    def test_set_breaks_cond(self, action):
        # Compiling each record's new condition makes objects.
        self.client.init()
        for threshold in THRESHOLDS:
            expected = self.set_breaks('/f.py', 0)
            for bp_id in expected:
                expected[bp_id] = expected[bp_id][:2] + ('x > 1',)
            gc.collect()
            ran = leave_garbage(action)
            gc.set_threshold(threshold)
            qd.set_breaks_cond('/f.py', 10, 'x > 1')
            gc.set_threshold(*self.threshold)
            gc.collect()
            self.assertEqual(ran, [1])
            self.check_tuples(qd.get_breaks('/f.py', 10), expected, False)

FinalizerDuringWalkTest = expand_cases(FinalizerDuringWalkTest)



# Below: whatever a client passes, and in whatever order it gives the
# commands, the module neither crashes nor breaks the call protocol (a result
# with no error pending, or an exception set), and the program goes on.
INT_MIN = -2147483648
INT_MAX = 2147483647
# The interpreter's words for a NULL result with no error set: the first from
# the call protocol (a call with *args), the second from the evaluation loop.
NO_ERROR_SET = ('NULL result without error in PyObject_Call',
                'error return without exception set')


def odd_args(frame, noop, hook):
    """Argument tuples no well-behaved client sends, each a shape or value some
    method might take for its own; as (label, args)."""
    import array
    big = 'a' * 40000
    nul = 'a\0b'
    path = '/qd25/robust/main.py'
    devnull = open('/dev/null')
    closed = open('/dev/null')
    closed.close()
    buf = array.array('c', '.' * 16)
    empty = array.array('c')
    imp = __builtins__['__import__'] if isinstance(__builtins__, dict) else __builtins__.__import__
    n = noop
    return [
        ('(/dev/null, [])', (devnull, [])),
        ('(/dev/null, [1, None])', (devnull, [1, None])),
        ('(/dev/null, [/dev/null])', (devnull, [devnull])),
        ('(closed file, [1])', (closed, [1])),
        ('(closed file, closed file)', (closed, closed)),
        ('(buffer, INT_MIN, NUL)', (buf, INT_MIN, nul)),
        ('(buffer, INT_MAX, empty)', (buf, INT_MAX, '')),
        ('(buffer, 16, big)', (buf, 16, big)),
        ('(buffer, 0, view of itself)', (buf, 0, buffer(buf, 4, 8))),
        ('(empty buffer, 0, x)', (empty, 0, 'x')),
        ('(frame, 1)', (frame, 1)),
        ('(frame, INT_MIN)', (frame, INT_MIN)),
        ('()', ()),
        ('(None,)', (None,)),
        ('(1,)', (1,)),
        ('(x,)', ('x',)),
        ('(frame,)', (frame,)),
        ('(frame, line, None)', (frame, 'line', None)),
        ('(frame, call, None)', (frame, 'call', None)),
        ('(frame, return, None)', (frame, 'return', None)),
        ('(frame, exception, (E, None, None))', (frame, 'exception', (ValueError, None, None))),
        ('(frame, exception, None)', (frame, 'exception', None)),
        ('(frame, empty, None)', (frame, '', None)),
        ('(frame, line)', (frame, 'line')),
        ('(None, line, None)', (None, 'line', None)),
        ('(2**62,)', (2 ** 62,)),
        ('(-1, -1)', (-1, -1)),
        ('(INT_MIN, INT_MAX)', (INT_MIN, INT_MAX)),
        ('(INT_MAX,)', (INT_MAX,)),
        ('(big, 1)', (big, 1)),
        ('(empty, 0, 1, 1, None, 0)', ('', 0, 1, 1, None, 0)),
        ('13 Nones', (None,) * 13),
        ('([], 1)', ([], 1)),
        ('([1], 1, 1, 0, None, 0)', ([1], 1, 1, 0, None, 0)),
        ('(unicode, 1)', (u'x', 1)),
        ('(f, 1, 1, 0, unicode, 0)', ('f', 1, 1, 0, u'c', 0)),
        ('(NUL, 1)', (nul, 1)),
        ('(f, 1, NUL)', ('f', 1, nul)),
        ('(f, 1, 1, 0, NUL, 0)', ('f', 1, 1, 0, nul, 0)),
        ('(f, 1, 1, 0, [], 0)', ('f', 1, 1, 0, [], 0)),
        ('(file, -1)', (path, -1)),
        ('(file, -5, 1)', (path, -5, 1)),
        ('(file, 0, 1, 1, None, -1)', (path, 0, 1, 1, None, -1)),
        ('(file, INT_MIN, 1, 0, None, 0)', (path, INT_MIN, 1, 0, None, 0)),
        ('(file, INT_MAX, INT_MIN, INT_MAX, empty, INT_MIN)',
         (path, INT_MAX, INT_MIN, INT_MAX, '', INT_MIN)),
        ('(file, 2, 1, 0, empty, 0)', (path, 2, 1, 0, '', 0)),
        ('(file, 2, 1, 1, 1/0, 0)', (path, 2, 1, 1, '1/0', 0)),
        ('(file, 2, INT_MAX)', (path, 2, INT_MAX)),
        ('(file, 2, INT_MIN)', (path, 2, INT_MIN)),
        ('(file, 2, x +)', (path, 2, 'x +')),
        ('(big, 2, 1, 0, None, 0)', (big, 2, 1, 0, None, 0)),
        ('(frame, frame, frame, frame)', (frame, frame, frame, frame)),
        ('(sys, None, None, None)', ('sys', None, None, None)),
        ('(big, None, None, None)', (big, None, None, None)),
        # init-shaped: wrong kinds, then right kinds with odd values, then the
        # module's own import hook as the function it should forward to.
        ('init(ints, Nones)', (1, 2, 3, 4, 5) + (None,) * 7),
        ('init(INT_MIN..INT_MAX)', (INT_MIN, INT_MAX, 0, INT_MIN, INT_MAX, n, n, n, n, n, None, imp)),
        ('init(hook as default import)', (0, 0, 1, 0, 1, n, n, n, n, n, n, hook)),
    ]


def method_names():
    """Every function of the module, so that a method added to it is swept
    without a change here."""
    names = [name for name in dir(qd)
             if type(getattr(qd, name)) is type(len) and not name.startswith('__')]
    names.sort()
    return names


def call_checked(fn, args):
    """Calls fn(*args); returns what is wrong with how it came back, or None.
    A NULL result with no error set is raised by the interpreter as a
    SystemError; an error left set beside a result is raised by the next
    check of the interpreter for one, the end of this one-item loop."""
    try:
        for _ in [0]:
            try:
                fn(*args)
            except SystemError, e:
                if str(e) in NO_ERROR_SET:
                    return 'NULL without an error set'
            except Exception:
                pass
    except Exception, e:
        return 'a result with an error pending: %s: %s' % (type(e).__name__, e)
    return None


def sweep(frame, before_each=None, skip=()):
    """Calls every method with every odd tuple; returns (calls, problems)."""
    hook = qd.import_hook
    table = odd_args(frame, lambda *a: None, hook)
    problems = []
    calls = 0
    for name in method_names():
        if name in skip:
            continue
        fn = getattr(qd, name)
        for label, args in table:
            if before_each is not None:
                before_each()
            problem = call_checked(fn, args)
            calls += 1
            if name == 'set_import_cb':
                # It takes any object unchecked; imports would call it.
                qd.set_import_cb(None)
            # The program goes on after each call: its next lines meet
            # whatever state the call left.
            if problem:
                problems.append('%s%s: %s' % (name, label, problem))
    return calls, problems


def finished_frame():
    return sys._getframe()


class OddArgsTest(TracerTest):

    @cases([
        # name, init settings (None: no init), inside a running program, traced
        ('no frame', None, False, False),
        ('traced, no frame', None, False, True),
        ('untraced', None, True, False),
        ('traced', None, True, True),
        # idle on, continue_run drops tracing without breakpoints, import
        # hook, no file resolution, stops on unhandled exceptions.
        ('traced, other settings', (1, 1, 1, 2, 0), True, True),
    ])
    def test_every_method_keeps_the_result_protocol(self, settings, in_frame, traced):
        self.client.init()
        if settings is not None:
            n = noop_cb
            qd.init(*(settings + (n, n, n, n, n, n, real_import())))
        start = None
        if traced:
            start = lambda: qd.start_trace(0, ALL_DEPTHS)
        if in_frame:
            frame = sys._getframe()
        else:
            frame = finished_frame()
        try:
            calls, problems = sweep(frame, start)
        finally:
            qd.stop_trace()
            sys.settrace(None)
        self.failUnless(calls > 27 * 40, calls)
        self.failIf(problems, '%d problems, the first:\n%s' % (len(problems), '\n'.join(problems[:10])))

OddArgsTest = expand_cases(OddArgsTest)



# Before the first init the module's state is as loading left it: only a
# fresh process has it so, and a crash there must not take the suite down.
BEFORE_INIT_SCRIPT = r"""
import sys
sys.path.insert(0, %(tests)r)
import quarnel25pydebug as qd
import test_faults
%(body)s
"""

SWEEP_BEFORE_INIT = """
calls, problems = test_faults.sweep(sys._getframe(), skip=('init',))
print calls > 27 * 40, problems[:10]
"""

ANSWERS_BEFORE_INIT = """
frame = sys._getframe()
for method, args in [
        ('set_break', ('/qd25/main.py', 2, 1, 0, None, 0)),
        ('start_trace', (0, 0xffffff)),
        ('get_frame_file', (frame,)),
        ('connect_module_scan', ()),
        ('get_new_imports', ()),
        ('register_module', (frame,)),
        ('get_breaks', ('/qd25/main.py', 2)),
        ('get_file_breaks', ('/qd25/main.py',)),
        ('clear_breaks', ('/qd25/main.py', 2)),
        ('enable_breaks', ('/qd25/main.py', 2, 1)),
        ('clear_all_breaks', ()),
        ('break_here', (frame,)),
        ('get_tracing', ()),
        ]:
    try:
        answer = repr(getattr(qd, method)(*args))
    except Exception, e:
        answer = type(e).__name__
    print method, answer
"""

# The stepping commands work before init (they only set frame fields): the
# first init releases what they hold instead of writing over it.
NONE_KEPT_BY_FIRST_INIT = """
def noop(*args):
    pass
steps = %(steps)r
before = sys.getrefcount(None)
for step in steps:
    getattr(qd, step)()
qd.init(0, 0, 0, 0, 1, noop, noop, noop, noop, noop, noop, __import__)
print sys.getrefcount(None) - before
"""


class BeforeInitTest(TracerTest):

    def run_child(self, body):
        tests = os.path.dirname(os.path.abspath(__file__))
        rc, out, err = run_python(['-c', BEFORE_INIT_SCRIPT % {'tests': tests, 'body': body}])
        self.assertEqual(rc, 0, 'the child ended with %r:\n%s' % (rc, err[-2000:]))
        return out

    def test_no_method_crashes_or_breaks_the_protocol(self):
        self.assertEqual(self.run_child(SWEEP_BEFORE_INIT), 'True []\n')

    def test_commands_that_need_init_refuse_or_find_nothing(self):
        self.assertEqual(self.run_child(ANSWERS_BEFORE_INIT).splitlines(), [
            'set_break RuntimeError',
            'start_trace RuntimeError',
            'get_frame_file RuntimeError',
            'connect_module_scan RuntimeError',
            'get_new_imports RuntimeError',
            'register_module RuntimeError',
            'get_breaks []',
            'get_file_breaks []',
            'clear_breaks None',
            'enable_breaks None',
            'clear_all_breaks None',
            'break_here False',
            'get_tracing 0',
        ])

    def test_first_init_releases_what_earlier_steps_held(self):
        # What init alone leaves holding None, the steps before it do not add to.
        alone = self.run_child(NONE_KEPT_BY_FIRST_INIT % {'steps': []})
        after_steps = self.run_child(NONE_KEPT_BY_FIRST_INIT % {'steps': ['step_into', 'step_out', 'stop']})
        self.assertEqual(after_steps, alone)



# Commands in odd orders, from the stop callbacks and from inside a
# condition (which runs while the break decision walks the line's chain).
ORDER_PROGRAM = """\
def g():
    a = 1
    try:
        raise ValueError('boom')
    except ValueError:
        pass
    b = 2

def main():
    g()
    g()
    try:
        raise KeyError('k')
    except KeyError:
        pass
    c = 5
"""


class CommandOrderTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self.path = self.scratch.write('order.py', ORDER_PROGRAM)
        self.stops = 0
        self.conditions = 0

    def init_with(self, line_cb, return_cb, exception_cb):
        qd.init(0, 0, 0, 0, 1, noop_cb, line_cb, return_cb, exception_cb, noop_cb, None,
                real_import())

    def init_own(self):
        self.init_with(self.line_cb, self.return_cb, self.exception_cb)

    def run_commands(self, commands, frame):
        line = frame.f_lineno
        path = self.path
        for c in commands.split():
            if c == 'init':
                self.init_own()
            elif c == 'init_noop':
                self.init_with(noop_cb, noop_cb, noop_cb)
            elif c == 'start':
                qd.start_trace(0, ALL_DEPTHS)
            elif c in ('bp', 'tbp', 'cbp', 'bp_next'):
                qd.set_break(path, line + (c == 'bp_next'), 1, int(c == 'tbp'),
                             c == 'cbp' and 'hook()' or None, 0)
            elif c == 'clear_here':
                qd.clear_breaks(path, line)
            elif c == 'ignore':
                qd.ignore_breaks(path, line, 1)
            elif c in ('disable', 'enable'):
                qd.enable_breaks(path, line, int(c == 'enable'))
            elif c == 'cond_empty':
                qd.set_breaks_cond(path, line, '')
            elif c == 'get':
                qd.get_file_breaks(path)
            elif c == 'break_here':
                qd.break_here(frame)
            elif c == 'fail':
                raise ValueError('from the client')
            else:
                getattr(qd, c)()

    def at_stop(self, frame, *rest):
        if frame.f_code.co_filename != self.path:
            # Stepping goes on into the test's own frames once the program's
            # bottom frame has gone.
            qd.continue_run()
            return
        self.stops += 1
        if self.stops > 40:
            # Bounded: a command list that keeps stopping ends in a free run.
            commands = 'continue_run'
        else:
            commands = self.at_stops[(self.stops - 1) % len(self.at_stops)]
        self.run_commands(commands, frame)

    line_cb = return_cb = exception_cb = at_stop

    def hook(self):
        self.conditions += 1
        self.run_commands(self.in_condition, sys._getframe(1))
        return True

    @cases([
        # name, what each stop runs in turn (the list repeats), breakpoints
        # (a trailing c: the condition hook(), which runs in_condition), in_condition
        ('stop_trace then step', ['stop_trace step_into'], [], ''),
        ('reset then step over', ['step_into', 'reset start step_over', 'reset step_over'], [], ''),
        ('destroy then step out', ['step_into', 'destroy start step_out', 'destroy step_out'], [], ''),
        ('init inside the callback', ['step_into', 'init start step_into', 'init step_into'], [], ''),
        ('init with other callbacks', ['init_noop start step_into'], [], ''),
        ('destroy init start', ['destroy init start step_into'], [], ''),
        ('clear all breaks at a break', ['clear_all_breaks continue_run'], ['10', '11', '4'], ''),
        ('breaks on the stopped line', ['bp tbp step_over', 'clear_here step_out',
                                        'clear_all_breaks bp_next continue_run'], ['10'], ''),
        ('step out reset start stop', ['step_into', 'step_out reset start stop'], [], ''),
        ('temporaries cleared before the report', ['tbp tbp clear_all_breaks step_into',
                                                   'get step_over'], [], ''),
        ('change every setting', ['ignore disable enable cond_empty step_into',
                                  'tbp ignore step_out'], ['10', '4'], ''),
        ('stop trace and restart from a callback',
         ['stop_trace start stop_trace start step_into'], [], ''),
        ('failing callback', ['step_into', 'fail'], [], ''),
        ('exitfunc inside the callback', ['step_into', 'exitfunc step_into'], [], ''),
        ('set break on the current line from a condition', ['continue_run'], ['10c', '4c'], 'bp'),
        ('conditional break from a condition', ['continue_run'], ['10c', '4c'], 'cbp'),
        ('clear all breaks from a condition', ['continue_run'], ['10c', '10', '4c'], 'clear_all_breaks'),
        ('clear and set from a condition', ['step_into'], ['10c', '10', '4c'], 'clear_here bp tbp'),
        ('reset from a condition', ['continue_run'], ['10c', '10', '11c'], 'reset start'),
        ('init from a condition', ['step_into'], ['10c', '10', '4c'], 'init start'),
        ('destroy from a condition', ['continue_run'], ['10c', '4c'], 'destroy'),
        ('stop trace from a condition', ['continue_run'], ['10c', '11c'], 'stop_trace'),
        ('break here from a condition', ['continue_run'], ['10c', '10'], 'break_here'),
    ])
    def test_no_crash_no_leak_no_broken_protocol(self, at_stops, breaks, in_condition):
        self.at_stops = at_stops
        self.in_condition = in_condition
        self.init_own()
        for b in breaks:
            cond = None
            if b.endswith('c'):
                cond = 'hook()'
            qd.set_break(self.path, int(b.rstrip('c')), 1, 0, cond, 0)
        g = run_file(self.path)
        g['hook'] = self.hook
        failed = None
        try:
            # An error left pending would be raised at the end of this loop.
            for _ in [0]:
                try:
                    trace_call(g['main'])
                except ValueError, e:
                    failed = str(e)
        finally:
            qd.stop_trace()
            sys.settrace(None)
            g.clear()
        # A failing callback fails the program where it stopped: that is the
        # client's doing; nothing else may.
        if self.at_stops[-1] == 'fail':
            self.assertEqual(failed, 'from the client')
        else:
            self.assertEqual(failed, None)
        # The case reached what it is about: a stop, and its condition ran.
        self.failUnless(self.stops > 0)
        self.failUnless(not in_condition or self.conditions > 0, 'the condition never ran')

CommandOrderTest = expand_cases(CommandOrderTest)


if __name__ == '__main__':
    unittest.main()
