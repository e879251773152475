"""What a traced program sees of its own variables: small programs, each run
untraced and then traced (a false condition on its marked lines, a true one
with a stop where the client reads every frame's f_locals, and stepping
through it reading them at every stop), must give the untraced answers. The
lines a client reads at return stops are those a Python trace function
(the interpreter's own line bookkeeping) reads.

Each program computes RESULT at module level; the breakpoints go on the lines
marked `# here`, with the program's own false and true conditions."""
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, compile_file, trace_code

HEAD = '''\
import weakref
class A(object):
    pass
'''

PROGRAMS = [
    # name, text, false condition, true condition
    ('a deleted local is freed', HEAD + '''\
def f():
    a = A()
    r = weakref.ref(a)
    n = 0  # here
    del a
    return r() is None
RESULT = f()
''', 'a is None', 'a is not None'),

    ('a rebound cell is freed', HEAD + '''\
def f():
    a = A()
    r = weakref.ref(a)
    def inner():
        return a is not None  # here
    inner()  # here
    a = None
    return r() is None, inner()
RESULT = f()
''', 'a is 0', 'a is not None'),

    ('a stop 40 frames deep', HEAD + '''\
def down(n):
    a = A()
    r = weakref.ref(a)
    if n:
        ok = down(n - 1)
    else:
        ok = n == 0  # here
    del a
    return ok and r() is None
RESULT = down(40)
''', 'a is None', 'a is not None'),

    ('a closure reads its free variable', '''\
def outer(x):
    def inner(y):
        return x + y  # here
    return inner(1)
RESULT = outer(2)
''', 'x + y == 0', 'x == 2 and y == 1'),

    ('a local unbound at the condition reads the global', HEAD + '''\
late = 'global'
def f():
    a = A()
    r = weakref.ref(a)
    if 0:
        late = 1
    probe = 1  # here
    del a
    return r() is None
RESULT = f()
''', 'late != "global"', 'late == "global" and a'),

    ('a generator frame', HEAD + '''\
def gen():
    a = A()
    r = weakref.ref(a)
    yield 1  # here
    del a
    yield r() is None
RESULT = list(gen())
''', 'a is None', 'r() is a'),

    ('module level', HEAD + '''\
a = A()
r = weakref.ref(a)
n = 0  # here
del a
RESULT = r() is None, n
''', 'a is None', 'a is not None'),

    ('a class body reading a free variable', '''\
def make(x):
    class C(object):
        y = x  # here
    return sorted([k for k in C.__dict__ if not k.startswith('__')])
RESULT = make(3)
''', 'x == 5', 'x == 3'),

    ('a class method named as a free variable', '''\
def make(x):
    class C(object):
        def x(self):
            return 'method'
        z = 1  # here
        def get(self):
            return x
    return C().x(), C().get(), sorted([k for k in C.__dict__ if not k.startswith('__')])
RESULT = make(3)
''', 'not callable(x)', 'callable(x)'),

    ('a dictionary the program took with locals()', HEAD + '''\
def f():
    d = locals()
    a = A()
    r = weakref.ref(a)
    n = 0  # here
    del a
    return r() is None, sorted(d)
RESULT = f()
''', 'a is None', 'a is not None'),

    ('a condition that reads locals()', HEAD + '''\
def f():
    a = A()
    r = weakref.ref(a)
    n = 0  # here
    del a
    return r() is None
RESULT = f()
''', '"n" in locals()', '"a" in locals() and "n" not in vars()'),

    ('returns after a branch and a loop', '''\
def g(flag):
    if flag:  # here
        raise KeyError('never')
def h(n):
    total = 0
    for i in range(n):
        total = total + i  # here
def k(n):
    while n:
        n = n - 1
    else:
        n = -1
    return n
RESULT = g(False), h(3), k(2)
''', '"nope" in dir()', 'len(dir()) > 0'),
]


def marked_lines(text):
    return [i + 1 for i, line in enumerate(text.splitlines()) if line.endswith('# here')]


def read_every_frame(frame):
    """What a client showing the stack does: read each frame's locals."""
    f = frame
    while f is not None:
        f.f_locals
        f = f.f_back


class LocalsTest(TracerTest):

    def write(self, text):
        return self.scratch.write('qd25_prog.py', text)

    def run_untraced(self, path):
        g = {'__name__': 'qd25_prog', '__file__': path}
        exec compile_file(path) in g
        return g['RESULT']

    def run_traced(self, path, cond=None, then='continue_run', on_stop=None, temporary=0):
        self.client.then = then
        self.client.files = True
        self.client.on_stop = on_stop
        self.client.init()
        if cond is not None:
            for line in marked_lines(open(path).read()):
                qd.set_break(path, line, 1, temporary, cond, 0)
            qd.continue_run()
        else:
            qd.step_into()
        g = {'__name__': 'qd25_prog', '__file__': path}
        trace_code(compile_file(path), g)
        return g['RESULT']

    @cases(PROGRAMS)
    def test_false_condition(self, text, false_cond, true_cond):
        path = self.write(text)
        expected = self.run_untraced(path)
        self.assertEqual(self.run_traced(path, false_cond), expected)
        self.assertEqual(self.client.log, ['quit'])

    @cases(PROGRAMS)
    def test_true_condition_client_reads_locals(self, text, false_cond, true_cond):
        path = self.write(text)
        expected = self.run_untraced(path)
        # Temporary breakpoints: a condition that holds fires them, one that
        # raises (a namespace lacking the frame's variables) stops and keeps
        # them.
        result = self.run_traced(path, true_cond, temporary=1,
                                 on_stop=lambda kind, f: read_every_frame(f))
        self.assertEqual(result, expected)
        lines = marked_lines(text)
        self.assertEqual(len(self.client.log), len(lines) + 1, self.client.log)
        for line in lines:
            self.assertEqual(qd.get_breaks(path, line), [])

    @cases(PROGRAMS)
    def test_stepping_client_reads_locals(self, text, false_cond, true_cond):
        path = self.write(text)
        expected = self.run_untraced(path)
        reference, python_result = python_tracer_stops(path)
        result = self.run_traced(path, then='step_into',
                                 on_stop=lambda kind, f: read_every_frame(f))
        self.assertEqual(result, expected)
        # The interpreter's own trampoline fills a class body with the free
        # variables at every event: a Python trace function breaks the
        # class-method program, whose stops it cannot serve as a reference for.
        if python_result == expected:
            mine = [s for s in self.client.log if s.startswith('qd25_prog.py', s.find(' ') + 1)]
            self.assertEqual(mine, reference)

LocalsTest = expand_cases(LocalsTest)


def python_tracer_stops(path):
    """The line and return events of the program's own frames under a Python
    trace function, as the client logs stops (what pdb shows), and the
    program's RESULT there (None when it failed)."""
    seen = []
    def tracer(frame, event, arg):
        if frame.f_code.co_filename != path:
            return None
        if event in ('line', 'return'):
            name = frame.f_code.co_name
            if name == '<module>':
                name = 'main'
            seen.append('%s qd25_prog.py:%s:%d' % (event, name, frame.f_lineno))
        return tracer
    g = {'__name__': 'qd25_prog', '__file__': path}
    code = compile_file(path)
    sys.settrace(tracer)
    try:
        try:
            exec code in g
        finally:
            sys.settrace(None)
    except TypeError:
        pass
    return seen, g.get('RESULT')


class ReturnLineTest(TracerTest):
    """The line a return stop shows, for frames with and without f_trace."""

    @cases([
        ('an if whose body did not run', 'def g(flag):\n    if flag:\n        raise KeyError\n'
         'g(False)\n', 'g', 2),
        ('a loop that ends the body', 'def g():\n    for i in range(2):\n        i = i + 1\n'
         'g()\n', 'g', 2),
        ('an explicit return', 'def g():\n    x = 1\n    return x\n\ng()\n', 'g', 3),
    ])
    def test_step_out_shows_the_line_that_ran(self, text, name, line):
        path = self.scratch.write('qd25_ret.py', text)
        self.client.init()
        qd.set_break(path, 2, 1, 1, None, 0)
        qd.continue_run()
        self.client.commands = ['step_out']
        seen = []
        self.client.on_stop = lambda kind, f: seen.append((kind, f.f_lineno, f.f_trace))
        g = {'__name__': 'qd25_ret', '__file__': path}
        trace_code(compile_file(path), g)
        returns = [(l, t) for kind, l, t in seen if kind == 'return']
        self.assertEqual([l for l, t in returns], [line])
        # The frame was lent a trace function for the stop only.
        self.assert_(returns[0][1] is not None)
        self.assertEqual(self.client.log[-1], 'quit')

ReturnLineTest = expand_cases(ReturnLineTest)



# The frame the conditions below are evaluated in: asks break_here about its
# own line for each condition, and evaluates the same text with eval() there
# (a raising condition stops).
FORMS = '''\
import quarnel25pydebug as qd
import sys
G = 7
class Obj(object):
    def __init__(self):
        self.state = 'run'
        self.items = [1, 2, 3]
class Bad(object):
    def __nonzero__(self):
        raise ValueError('no truth')
    def __eq__(self, other):
        raise ValueError('no equality')
def probe(path, conds):
    i = 5
    s = 'abc'
    lst = [1, 2, 3]
    d = {'k': 1}
    o = Obj()
    bad = Bad()
    nothing = None
    if 0:
        unbound = 1
    def cell():
        return i
    answers = []
    for cond in conds:
        qd.set_breaks_cond(path, LINE, cond)
        here = sys._getframe()
        asked = qd.break_here(here)
        try:
            expected = bool(eval(cond))
        except Exception:
            expected = True
        answers.append((cond, asked, expected))
    return answers
'''
FORMS_LINE = FORMS.splitlines().index('        asked = qd.break_here(here)') + 1

CONDITIONS = [
    'i > 3', 'i < 3', 'i >= 5', 'i <= 4', 'i == 5', 'i != 5', 'i is 5', 'i is not None',
    'nothing is None', 's in "xabcx"', '"z" in s', '"z" not in s', 'i in lst',
    'd["k"] == 1', 'lst[1] == 2', 'lst[-1] + i == 8', 'i - 5', 'i * 2 == 10', 'i % 2',
    '-i < 0', 'not i', 'not nothing', 'i > 3 and s == "abc"', 'i > 30 and s', 'i < 3 or s',
    'nothing or 0', 'o.state == "run"', 'o.items[0] == 1', 'i if nothing else 0',
    'G == 7', 'True', 'False', 'None', '0', '"text"', 'len(s) == 3', 'abs(-i) == i',
    '0 < i < 10', '0 < i < 3', '7 < i < 10', '1 < i <= 5 != 6', 'lst[0] < i in lst',
    # errors: each stops
    'undefined_name', 'o.missing', 'i % 0', 'lst[10]', 'd["nope"]', 'bad', 'bad == 1',
    'not bad', 'unbound', 's + i', 'i and bad', '0 < i < bad', 'bad < i < 3',
]


class ConditionFormsTest(TracerTest):
    """Every form of condition decides as eval() of its text in the frame:
    the straight-line forms run by the module and those it hands to the
    interpreter alike."""

    def test_conditions_decide_as_eval(self):
        path = self.scratch.write('qd25_forms.py', FORMS)
        self.client.init()
        qd.set_break(path, FORMS_LINE, 1, 0, None, 0)
        g = {'__name__': 'qd25_forms', '__file__': path, 'LINE': FORMS_LINE}
        exec compile_file(path) in g
        answers = g['probe'](path, CONDITIONS)
        wrong = [(c, a) for c, a, e in answers if a != e]
        self.assertEqual(wrong, [])
        self.assertEqual(len(answers), len(CONDITIONS))


if __name__ == '__main__':
    unittest.main()


FINALISED = '''\
import weakref
log = []
class A(object):
    def __del__(self):
        log.append('del')
class B(object):
    pass
def gen():
    b = B()
    yield weakref.ref(b)
    del b
    yield 2
def f():
    a = A()
    del a
    b = B()
    r = weakref.ref(b)
    del b
    g = gen()
    wr = g.next()
    g.next()
    return r() is None and wr() is None
ok = f()
RESULT = ok, log
'''


class SteppingTargetsTest(TracerTest):
    """The frame a step leaves from, or the frame a step out waits for, is
    let go when it ends: an object whose __del__ was stepped through is
    finalised once, and what a returned frame held is freed as untraced."""

    write = LocalsTest.__dict__['write']
    run_untraced = LocalsTest.__dict__['run_untraced']
    run_traced = LocalsTest.__dict__['run_traced']

    # The command given at stops in the named functions; step_into elsewhere.
    @cases([('step_over in __del__', '__del__', 'step_over'),
            ('step_out of __del__', '__del__', 'step_out'),
            ('step_over in a generator', 'gen', 'step_over'),
            ('step_out of a generator', 'gen', 'step_out'),
            ('step_over in f', 'f', 'step_over'),
            ('step_out of f', 'f', 'step_out')])
    def test_objects_die_as_untraced(self, where, command):
        path = self.write(FINALISED)
        expected = self.run_untraced(path)
        self.assertEqual(expected, (True, ['del']))
        def answer(frame):
            if frame.f_code.co_name == where:
                getattr(qd, command)()
            else:
                qd.step_into()
        self.client.commands = [answer] * 500
        self.assertEqual(self.run_traced(path, then='step_into'), expected)
        stops = [s for s in self.client.log if ':%s:' % where in s]
        self.assertTrue(stops, self.client.log)

SteppingTargetsTest = expand_cases(SteppingTargetsTest)
