"""Exception stops in the real interpreter, on real programs that raise: the
handler analysis on the compiler's own bytecode in both modes, the stop rules in
order, ignored locations, the recursion headroom, and programs from real life,
including the exceptions that C code catches (which bytecode cannot show)."""
import imp
import os
import sys
import threading
import unittest
import warnings

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, ALL_DEPTHS, run_python, exact_events

NEVER, ALWAYS, UNHANDLED = 0, 1, 2

# The string exceptions of the programs warn on every new place.
warnings.filterwarnings('ignore', 'raising a string exception', DeprecationWarning)


def frame_depth(frame):
    """The depth start_trace gives a frame: 0 for the outermost."""
    d = 0
    while frame.f_back is not None:
        d += 1
        frame = frame.f_back
    return d


def run_traced(func, *args):
    """Runs func(*args) traced, with this frame as the bottom frame: the test's
    own frames (and unittest's handlers) are below it and never count."""
    qd.start_trace(frame_depth(sys._getframe()), ALL_DEPTHS)
    try:
        return func(*args)
    finally:
        qd.stop_trace()
        sys.settrace(None)


# The body of f in each case; raiser() raises RAISED. `cls` is an argument of f
# (None unless the case passes one); `ns.inner.Err` is MyError.
PROGRAM = '''
import socket
import thread
lock = thread.allocate_lock()
class MyError(Exception): pass
class SubError(MyError): pass
class ns: pass
class ns2: pass
ns.inner = ns2
ns2.Err = MyError
def get_cls(): return ValueError
def make_closure(E=ValueError):
    def f():
        try:
            raiser()
        except E:
            pass
    return f
closure_f = make_closure()
closure_other_f = make_closure(KeyError)
class Gen(object):
    def __iter__(self): return self
    def next(self): raise RAISED
class Lock(object):
    def __enter__(self): return self
    def __exit__(self, *exc): return False
class Holder(object):
    def __getattribute__(self, name): return MyError
inst = Holder()
def raiser():
    raise RAISED
def f(cls=None):
%s
def raising_f(cls=None):
%s
'''


def indent(text, n=4):
    return '\n'.join([' ' * n + line for line in text.strip('\n').split('\n')])


class ExcTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self.client.files = True

    def load(self, name, source):
        path = self.scratch.write(name + '.py', source)
        return imp.load_source(name, path)

    def stops(self):
        """The exception stops in the programs (and in run_traced, the bottom
        frame); not those in this file's other frames, which an exception
        reaches after it has left the bottom frame."""
        out = []
        for s in self.client.log:
            if not s.startswith('exception'):
                continue
            where = s.split(' ')[1]
            if where.startswith('qd25_') or ':run_traced:' in where:
                out.append(s)
        return out

    def stops_in(self, func):
        """The exception stops of self.stops() in frames of func."""
        return [s for s in self.stops() if ':%s:' % func in s]

    def start(self, mode, always=(), never=()):
        self.client.init(exception_mode=mode)
        qd.set_always_stop_excepts(always)
        qd.set_never_stop_excepts(never)

    def run_program(self, func, *args):
        try:
            run_traced(func, *args)
        except:
            pass


def try_stmt(clauses, body='raiser()'):
    return 'try:\n    %s\n%s' % (body, clauses)


def program(body, raised='ValueError', same_frame_body=None):
    if same_frame_body is None:
        same_frame_body = body.replace('raiser()', 'raise ' + raised)
    return PROGRAM.replace('RAISED', raised) % (indent(body), indent(same_frame_body))


ANALYSIS_CASES = [
    # name, body of f, raised, stop in unhandled-only mode, stop as an always-stop type
    ('bare except', try_stmt('except:\n    pass'), 'ValueError', False, True),
    ('except ValueError', try_stmt('except ValueError:\n    pass'), 'ValueError', False, False),
    ('except ValueError, e', try_stmt('except ValueError, e:\n    pass'), 'ValueError', False, False),
    ('tuple', try_stmt('except (KeyError, ValueError):\n    pass'), 'ValueError', False, False),
    ('nested tuple', try_stmt('except (ValueError, (KeyError, IndexError)):\n    pass'), 'IndexError',
     False, False),
    ('except Exception', try_stmt('except Exception:\n    pass'), 'ValueError', False, True),
    ('another class', try_stmt('except KeyError:\n    pass'), 'ValueError', True, True),
    ('two clauses then bare', try_stmt('except KeyError:\n    pass\nexcept IndexError:\n    pass\nexcept:\n'
                                       '    pass'), 'TypeError', False, True),
    ('socket.error', try_stmt('except socket.error:\n    pass'), 'socket.error', False, False),
    ('a.b.c', try_stmt('except ns.inner.Err:\n    pass'), 'MyError', False, False),
    ('a.b.c, subclass raised', try_stmt('except ns.inner.Err:\n    pass'), 'SubError', False, True),
    ('undefined name, then the next clause',
     try_stmt('except undefined_name:\n    pass\nexcept ValueError:\n    pass'), 'ValueError', False, False),
    ('unbound fast local, then the next clause',
     try_stmt('except later:\n    pass\nexcept ValueError:\n    pass') + '\nlater = 1', 'ValueError', False, False),
    ('class in an argument', try_stmt('except cls:\n    pass'), 'ValueError', False, False),
    # Classes the analysis cannot read: the raise does not stop, and the clause decides.
    ('class from a call', try_stmt('except get_cls():\n    pass'), 'ValueError', False, True),
    ('attribute of an instance', try_stmt('except inst.Err:\n    pass'), 'MyError', False, True),
    ('class from a call, an outer statement catches',
     'try:\n' + indent(try_stmt('except get_cls():\n    pass')) + '\nexcept ValueError:\n    pass',
     'ValueError', False, False),
    ('try/finally', try_stmt('finally:\n    pass'), 'ValueError', True, True),
    ('with', 'with Lock():\n    raiser()', 'ValueError', False, True),
    ('with over a file', 'with open(__file__) as fh:\n    raiser()', 'ValueError', True, True),
    ('with over a lock', 'with lock:\n    raiser()', 'ValueError', True, True),
    ('string exception', try_stmt('except "oops":\n    pass'), '"oops"', False, True),
]


class AnalysisTest(ExcTest):
    """Each case runs twice: f calls raiser() in unhandled-only mode (does the
    raise stop?), and raising_f raises in its own try with the type as an
    always-stop type (does the frame name it?)."""

    @cases(ANALYSIS_CASES)
    @exact_events
    def test_pattern(self, body, raised, unhandled_stops, always_stops):
        mod = self.load('qd25_prog', 'from __future__ import with_statement\n' + program(body, raised))
        raised_type = eval(raised.replace('socket.error', 'mod.socket.error'),
                           {'mod': mod, 'MyError': mod.MyError, 'SubError': mod.SubError})
        self.start(UNHANDLED)
        self.run_program(mod.f, raised_type is ValueError and ValueError or None)
        got = self.stops_in('raiser')
        self.assertEqual(bool(got), unhandled_stops, self.client.log)

        self.client.log = []
        self.start(NEVER, always=(raised_type,))
        self.run_program(mod.raising_f, raised_type is ValueError and ValueError or None)
        got = self.stops_in('raising_f')
        self.assertEqual(bool(got), always_stops, self.client.log)

    def test_closure_variable_class_is_read_from_its_cell(self):
        mod = self.load('qd25_prog', program('pass'))
        self.start(UNHANDLED)
        self.run_program(mod.closure_f)
        self.assertEqual(self.stops(), [])
        self.client.log = []
        self.start(UNHANDLED)
        self.run_program(mod.closure_other_f)
        self.assertTrue(self.stops_in('raiser'), self.client.log)

    def test_stop_iteration_from_a_python_next_ends_the_loop(self):
        mod = self.load('qd25_prog', program('for x in Gen():\n    pass', 'StopIteration'))
        self.start(UNHANDLED)
        self.run_program(mod.f)
        self.assertEqual(self.stops(), [])
        # The same next() called outside a loop does not stop a for loop.
        mod2 = self.load('qd25_prog2', program('Gen().next()', 'StopIteration'))
        self.client.log = []
        self.start(UNHANDLED)
        self.run_program(mod2.f)
        self.assertTrue(self.stops_in('next'), self.client.log)

    def test_handler_below_the_bottom_frame_is_never_found(self):
        mod = self.load('qd25_prog', program('raiser()'))
        self.start(UNHANDLED)
        try:
            run_traced(mod.f)
        except ValueError:
            pass
        self.assertTrue(self.stops_in('raiser'), self.client.log)

    def test_this_frame_only(self):
        # raiser() has no handler of its own: it stops; f names ValueError: it does not.
        mod = self.load('qd25_prog', program(try_stmt('except ValueError:\n    pass')))
        self.start(NEVER, always=(ValueError,))
        self.run_program(mod.f)
        line = mod.raiser.func_code.co_firstlineno + 1
        self.assertEqual([s.split(' ')[1] for s in self.stops()], ['qd25_prog.py:raiser:%d' % line])

    def test_extended_arg_in_the_clause(self):
        names = ', '.join(['n%d' % i for i in range(65600)])
        body = 'if cls:\n    x = [%s]\n%s' % (names, try_stmt('except ValueError, e:\n    pass'))
        mod = self.load('qd25_big', program(body))
        code = mod.f.func_code.co_code
        self.assertTrue(len(code) > 65536)
        self.assertTrue('\x04\x8f\x01\x00t' in code, 'DUP_TOP, EXTENDED_ARG, LOAD_GLOBAL')
        self.start(UNHANDLED)
        self.run_program(mod.f, None)
        self.assertEqual(self.stops(), [])

AnalysisTest = expand_cases(AnalysisTest)


class RulesTest(ExcTest):

    def exec_program(self, source, name='qd25_main'):
        """Runs a program as module-level code that makes itself the bottom
        frame, as a client's script runs."""
        path = self.scratch.write(name + '.py', source)
        code = compile(open(path).read(), path, 'exec')
        g = {'__name__': '__main__', '__file__': path, 'qd': qd, 'frame_depth': frame_depth,
             'sys': sys, 'ALL': ALL_DEPTHS}
        try:
            try:
                exec code in g
            finally:
                qd.stop_trace()
                sys.settrace(None)
        except:
            pass

    BOTTOM = ('qd.start_trace(frame_depth(sys._getframe()), ALL)\n'
              'def g():\n'
              '    raise ValueError("bottom")\n'
              'g()\n')

    def test_leaving_the_bottom_frame_sets_exiting_on_exception(self):
        self.start(NEVER)
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), ['exception qd25_main.py:main:4 ValueError'])
        self.assertEqual(qd.exiting_on_exception(), 1)
        qd.reset()
        self.assertEqual(qd.exiting_on_exception(), 0)
        self.assertEqual(qd.get_exception_mode(), NEVER)

    def test_while_stepping_the_flag_stays_clear(self):
        self.client.then = 'step_into'
        self.start(NEVER)
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), ['exception qd25_main.py:g:3 ValueError',
                                        'exception qd25_main.py:main:4 ValueError'])
        self.assertEqual(qd.exiting_on_exception(), 0)

    def test_always_mode_ignores_the_never_stop_types(self):
        self.start(ALWAYS, never=(ValueError,))
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), ['exception qd25_main.py:g:3 ValueError',
                                        'exception qd25_main.py:main:4 ValueError'])
        self.assertEqual(qd.exiting_on_exception(), 0)

    def test_never_stop_wins_over_always_stop(self):
        self.start(UNHANDLED, always=(ValueError,), never=(ValueError,))
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), [])
        self.assertEqual(qd.exiting_on_exception(), 0)

    def test_mode_7_acts_as_never(self):
        self.start(7)
        self.assertEqual(qd.get_exception_mode(), 7)
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), ['exception qd25_main.py:main:4 ValueError'])

    def test_ignored_location_applies_as_the_exception_propagates(self):
        path = self.scratch.path('qd25_main.py')
        self.start(ALWAYS)
        qd.ignore_exception_loc(path, 3, 1)
        qd.ignore_exception_loc(path, 3, 1)
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), [])
        # Another spelling of the same file removes nothing; the exact name does.
        other = os.path.join(os.path.dirname(path), '.', os.path.basename(path))
        qd.ignore_exception_loc(other, 3, 0)
        self.client.log = []
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), [])
        qd.ignore_exception_loc(path, 3, 0)
        self.exec_program(self.BOTTOM)
        self.assertEqual(len(self.stops()), 2)

    def test_sre_parse_line_137_is_never_reported(self):
        lines = ['qd.start_trace(frame_depth(sys._getframe()), ALL)\n',
                 'def g(n):\n']
        while len(lines) < 136:
            lines.append('    pass\n')
        lines += ['    if n == 137: raise IndexError\n',   # line 137
                  '    raise KeyError\n',                   # line 138
                  'for n in (137, 138):\n',
                  '    try:\n',
                  '        g(n)\n',
                  '    except LookupError:\n',
                  '        pass\n']
        self.start(ALWAYS)
        self.exec_program(''.join(lines), name='qd25_sre_parse')
        self.assertEqual(self.stops(), ['exception qd25_sre_parse.py:g:138 KeyError',
                                        'exception qd25_sre_parse.py:main:141 KeyError'])

    def recurse(self, depth_left):
        return self.recurse(depth_left + 1)

    def watch_recursion_stop(self, callback_fails=False):
        """RuntimeError stops once, as an always-stop type; the list returned
        gets the recursion limit seen in the callback, which raises KeyError
        when callback_fails."""
        limits = []
        def on_stop(kind, frame):
            if kind == 'exception':
                limits.append(sys.getrecursionlimit())
                qd.set_always_stop_excepts(())
                if callback_fails:
                    raise KeyError('from the callback')
        self.client.on_stop = on_stop
        self.start(NEVER, always=(RuntimeError,))
        return limits

    def test_recursion_limit_raised_during_the_callback(self):
        saved = sys.getrecursionlimit()
        limits = self.watch_recursion_stop()
        self.run_program(self.recurse, 0)
        self.assertEqual(limits, [saved + 50])
        self.assertEqual(sys.getrecursionlimit(), saved)

    def test_recursion_limit_restored_when_the_callback_fails(self):
        saved = sys.getrecursionlimit()
        limits = self.watch_recursion_stop(callback_fails=True)
        try:
            run_traced(self.recurse, 0)
        except KeyError:
            pass
        else:
            self.fail('the callback error did not reach the program')
        self.assertEqual(limits, [saved + 50])
        self.assertEqual(sys.getrecursionlimit(), saved)

    def test_other_runtime_error_leaves_the_limit(self):
        limits = []
        def on_stop(kind, frame):
            limits.append(sys.getrecursionlimit())
        self.client.on_stop = on_stop
        self.start(NEVER, always=(RuntimeError,))
        def f():
            raise RuntimeError('maximum recursion')
        self.run_program(f)
        self.assertTrue(len(limits) > 1, self.client.log)
        self.assertEqual(set(limits), set([sys.getrecursionlimit()]))

    # In the bottom frame there is no frame after it to decide again in: what
    # the analysis cannot read there counts as not catching, but a clause that
    # catches after it is still read.
    @cases([
        ('a clause that catches after one from a call',
         'try:\n    raise ValueError\nexcept get_other():\n    pass\nexcept ValueError:\n    pass\n', []),
        ('a clause from a call alone',
         'try:\n    raise ValueError\nexcept get_other():\n    pass\nexcept KeyError:\n    pass\n', [8]),
        ('a call whose argument is the raised class',
         'try:\n    raise ValueError\nexcept get_other(ValueError):\n    pass\nexcept KeyError:\n    pass\n',
         [8]),
        ('a with statement whose __exit__ answers true',
         'with Exit():\n    raise ValueError\n', [8]),
    ])
    @exact_events
    def test_bottom_frame_doubts(self, body, stops):
        source = ('from __future__ import with_statement\n'
                  'def get_other(*args): return KeyError\n'
                  'class Exit:\n'
                  '    def __enter__(self): pass\n'
                  '    def __exit__(self, *exc): return True\n'
                  'qd.start_trace(frame_depth(sys._getframe()), ALL)\n' + body)
        self.start(UNHANDLED)
        self.exec_program(source)
        self.assertEqual([s.split(' ')[1] for s in self.stops()], ['qd25_main.py:main:%d' % n for n in stops])

    def test_tuples_and_their_formats(self):
        self.client.init()
        self.assertEqual(qd.get_always_stop_excepts(), ())
        t = (ValueError, 'oops')
        qd.set_always_stop_excepts(t)
        self.assertTrue(qd.get_always_stop_excepts() is t)
        qd.set_always_stop_excepts(())
        self.assertEqual(qd.get_always_stop_excepts(), ())
        qd.set_never_stop_excepts(t)
        qd.reset()
        self.assertEqual(qd.get_never_stop_excepts(), ())
        for call, message in [
            (lambda: qd.set_always_stop_excepts([]),
             'set_always_stop_excepts() argument 1 must be tuple, not list'),
            (lambda: qd.get_never_stop_excepts(1), 'get_never_stop_excepts() takes exactly 0 arguments (1 given)'),
            (lambda: qd.ignore_exception_loc('f', 1),
             'tracer_ignore_exception_loc() takes exactly 3 arguments (2 given)'),
            (lambda: qd.set_exception_mode(), 'tracer_set_exception_mode() takes exactly 1 argument (0 given)'),
        ]:
            try:
                call()
            except TypeError, e:
                self.assertEqual(str(e), message)
            else:
                self.fail(message)

RulesTest = expand_cases(RulesTest)


LIBRARY = '''
def read(path):
    return open(path).read()          # line 3: IOError from C
def parse(path):
    return read(path).split()
def load(path):
    try:
        return parse(path)
    except IOError, e:
        return []
'''


class RealLifeTest(ExcTest):

    def test_caught_by_a_library_two_frames_up(self):
        lib = self.load('qd25_lib', LIBRARY)
        self.start(UNHANDLED)
        self.assertEqual(run_traced(lib.load, self.scratch.path('missing.txt')), [])
        self.assertEqual(self.stops(), [])

    @exact_events
    def test_reraise_from_a_finally(self):
        source = program('try:\n    raiser()\nfinally:\n    cleaned.append(1)')
        mod = self.load('qd25_prog', 'cleaned = []\n' + source)
        def caught():
            try:
                mod.f()
            except ValueError:
                pass
        self.start(UNHANDLED)
        run_traced(caught)
        self.assertEqual(self.stops(), [])
        self.assertEqual(mod.cleaned, [1])
        self.start(UNHANDLED)
        self.run_program(mod.f)
        # One event per frame: the re-raise at the end of the finally gives none.
        self.assertEqual([s.split(' ')[1].split(':')[1] for s in self.stops()], ['raiser', 'f', 'run_traced'])

    def test_key_error_cache_miss_caught_in_a_loop(self):
        mod = self.load('qd25_cache', '''
cache = {}
def lookup(keys):
    found = []
    for k in keys:
        try:
            found.append(cache[k])
        except KeyError:
            cache[k] = len(k)
    return found
''')
        for mode, always in ((UNHANDLED, ()), (NEVER, (KeyError,))):
            self.client.log = []
            mod.cache.clear()
            self.start(mode, always=always)
            run_traced(mod.lookup, ['a', 'bb', 'a'])
            self.assertEqual(self.stops(), [])
            self.assertEqual(mod.cache, {'a': 1, 'bb': 2})

    def test_module_level_exception_caught_around_the_import(self):
        self.scratch.write('qd25_badmod.py', 'x = 1\nraise ValueError("bad module")\n')
        sys.path.insert(0, self.scratch.dir)
        try:
            def importer():
                try:
                    import qd25_badmod
                except ValueError:
                    return 'caught'
            self.start(UNHANDLED)
            self.assertEqual(run_traced(importer), 'caught')
            self.assertEqual(self.stops(), [])
        finally:
            sys.path.remove(self.scratch.dir)

    def test_another_threads_uncaught_exception(self):
        def worker():
            raise ValueError('in the thread')
        def main():
            t = threading.Thread(target=worker)
            t.start()
            t.join()
        saved = sys.stderr
        sys.stderr = open(os.devnull, 'w')
        try:
            self.start(UNHANDLED)
            run_traced(main)
        finally:
            sys.stderr.close()
            sys.stderr = saved
        self.assertEqual([s for s in self.stops() if 'worker' in s], [])
        self.assertEqual(qd.exiting_on_exception(), 0)


C_PROGRAM = '''
from __future__ import with_statement
import csv, shlex, StringIO, weakref

class Lazy(object):
    def __init__(self, exc=AttributeError): self.exc = exc
    def __getattr__(self, name):
        raise self.exc(name)
class LazyStr(object):
    def __getattr__(self, name):
        raise "text"
class Seq:
    def __init__(self, exc=IndexError): self.exc = exc
    def __getitem__(self, i):
        if i >= 2:
            raise self.exc(i)
        return i
class It(object):
    def __init__(self, exc=StopIteration): self.n, self.exc = 0, exc
    def __iter__(self): return self
    def next(self):
        self.n += 1
        if self.n > 2:
            raise self.exc
        return str(self.n)
class Exit(object):
    def __init__(self, answer): self.answer = answer
    def __enter__(self): return self
    def __exit__(self, *exc): return self.answer
class Rebinding(object):
    def check(self, x, y):
        x, y = y, x
        self = None
        raise ValueError(x)
    def method(self, x):
        x = None
        raise ValueError(x)
class Init(object):
    def __init__(self):
        raise ValueError('in __init__')
class Dying(object):
    def __del__(self):
        raise ValueError('in __del__')
def raiser(exc=ValueError):
    raise exc
def gen(exc=None):
    yield 1
    if exc is not None:
        raise exc
def gen_first(exc):
    raise exc
    yield 1
def gen_stop():
    yield 1
    raise StopIteration
def loop_over(it):
    out = []
    for x in it:
        out.append(x)
    return out
def with_block(answer, exc=ValueError):
    with Exit(answer):
        raiser(exc)
    return 'after'
def with_own(answer):
    with Exit(answer):
        raise ValueError('own')
    return 'after'
def key_rec(x):
    if x == 0:
        raise ValueError('deep')
    return sorted([x - 1], key=key_rec)
def map_rec(x):
    if x == 0:
        raise ValueError('deep')
    return map(map_rec, [x - 1])
def caught_rec(rec):
    try:
        return rec(3)
    except ValueError:
        return 'caught'
def mixed_leaf(exc):
    return [hasattr(Lazy(), 'x')] + list(gen(exc))
def mixed(exc):
    return map(mixed_leaf, [exc])
def finalizers():
    d = Dying()
    del d
    class Target(object): pass
    t = Target()
    def callback(ref):
        raise KeyError('in a weakref callback')
    r = weakref.ref(t, callback)
    del t
    return r() is None
def string_exc():
    try:
        raise "text"
    except "text":
        return 'caught'
'''


def describe(frame, tb):
    """(the stop's function, the raising frame's, whether the stop's frame is
    running)"""
    while tb.tb_next is not None:
        tb = tb.tb_next
    live = False
    f = sys._getframe()
    while f is not None:
        live = live or f is frame
        f = f.f_back
    return frame.f_code.co_name, tb.tb_frame.f_code.co_name, live


class ThroughCTest(ExcTest):
    """Exceptions that C code between two Python frames may catch: the raise
    does not stop; one that C code (or an __exit__) swallows never stops, and
    one that goes on stops first in the first frame where it is known
    uncaught, then in each frame it passes, each time with the frame running
    and the traceback holding the raising frame."""

    def setUp(self):
        ExcTest.setUp(self)
        self.mod = self.load('qd25_c', C_PROGRAM)
        self.seen = []
        original = self.client.exception_cb
        def exception_cb(frame, arg, changes=None):
            self.seen.append(describe(frame, arg[2]))
            original(frame, arg, changes)
        self.client.exception_cb = exception_cb

    def run_case(self, call):
        self.start(UNHANDLED)
        saved = sys.stderr
        sys.stderr = open(os.devnull, 'w')
        try:
            try:
                return run_traced(call, self.mod)
            except:
                return sys.exc_info()[0]
        finally:
            sys.stderr.close()
            sys.stderr = saved

    @cases([
        ('hasattr over a raising __getattr__', lambda m: hasattr(m.Lazy(), 'x'), False),
        ('getattr with a default', lambda m: getattr(m.Lazy(), 'x', None), None),
        ('list() over __getitem__', lambda m: list(m.Seq()), [0, 1]),
        ('a list comprehension over __getitem__', lambda m: [x for x in m.Seq()], [0, 1]),
        ('the in operator over __getitem__', lambda m: 5 in m.Seq(), False),
        ('list() over next()', lambda m: list(m.It()), ['1', '2']),
        ('tuple() over next()', lambda m: tuple(m.It()), ('1', '2')),
        ('sorted over next()', lambda m: sorted(m.It()), ['1', '2']),
        ('zip over next()', lambda m: zip(m.It(), m.It()), [('1', '1'), ('2', '2')]),
        ('csv reader over StringIO',
         lambda m: list(m.csv.reader(m.StringIO.StringIO('a,b\nc,d\n'))), [['a', 'b'], ['c', 'd']]),
        ('csv DictReader', lambda m: list(m.csv.DictReader(m.StringIO.StringIO('a,b\n1,2\n'))),
         [{'a': '1', 'b': '2'}]),
        ('shlex.split', lambda m: m.shlex.split('a "b c"'), ['a', 'b c']),
        ('a generator raising StopIteration, driven by list()', lambda m: list(m.gen_stop()), [1]),
        ('a generator raising StopIteration, driven by a for loop', lambda m: m.loop_over(m.gen_stop()),
         [1]),
        ('with whose __exit__ answers true, raise one frame up', lambda m: m.with_block(True), 'after'),
        ('with whose __exit__ answers true, raise in the frame', lambda m: m.with_own(True), 'after'),
        ('recursion through sorted(key=...), caught at the top', lambda m: m.caught_rec(m.key_rec),
         'caught'),
        ('recursion through map, caught at the top', lambda m: m.caught_rec(m.map_rec), 'caught'),
        ('Python, C, Python, C', lambda m: m.mixed(None), [[False, 1]]),
        ('__del__ and a weakref callback', lambda m: m.finalizers(), True),
        ('string exception caught by its clause', lambda m: m.string_exc(), 'caught'),
        ('string exception swallowed by hasattr', lambda m: hasattr(m.LazyStr(), 'x'), False),
    ])
    def test_caught_never_stops(self, call, result):
        self.assertEqual(self.run_case(call), result)
        self.assertEqual(self.stops(), [])

    # The raising function, and the frames of the stops, innermost first,
    # before the bottom frame's.
    @cases([
        ('pure Python: at the raise', lambda m: m.raiser(), 'raiser', ['raiser', '<lambda>']),
        ('getattr with a default over KeyError', lambda m: getattr(m.Lazy(KeyError), 'x', None),
         '__getattr__', ['<lambda>']),
        ('list() over __getitem__ raising KeyError', lambda m: list(m.Seq(KeyError)), '__getitem__',
         ['<lambda>']),
        ('list() over next() raising ValueError', lambda m: list(m.It(ValueError)), 'next',
         ['<lambda>']),
        ('sorted over next() raising ValueError', lambda m: sorted(m.It(ValueError)), 'next',
         ['<lambda>']),
        ('csv reader over a raising next()', lambda m: list(m.csv.reader(m.It(ValueError))), 'next',
         ['<lambda>']),
        ('a generator raising, driven by list()', lambda m: list(m.gen(ValueError)), 'gen',
         ['<lambda>']),
        ('a generator raising, driven by a for loop', lambda m: m.loop_over(m.gen(ValueError)), 'gen',
         ['gen', 'loop_over', '<lambda>']),
        ('a generator raising at its first next(), driven by a for loop',
         lambda m: m.loop_over(m.gen_first(ValueError)), 'gen_first', ['gen_first', 'loop_over', '<lambda>']),
        ('next() raising, driven by a for loop', lambda m: m.loop_over(m.It(ValueError)), 'next',
         ['next', 'loop_over', '<lambda>']),
        ('__getitem__ raising KeyError, driven by a for loop', lambda m: m.loop_over(m.Seq(KeyError)),
         '__getitem__', ['loop_over', '<lambda>']),
        ('with whose __exit__ answers false, raise one frame up', lambda m: m.with_block(False),
         'raiser', ['<lambda>']),
        ('with whose __exit__ answers false, raise in the frame', lambda m: m.with_own(False),
         'with_own', ['<lambda>']),
        ('recursion through sorted(key=...)', lambda m: m.key_rec(3), 'key_rec', ['key_rec', '<lambda>']),
        ('recursion through map', lambda m: m.map_rec(3), 'map_rec', ['map_rec', '<lambda>']),
        ('Python, C, Python, C', lambda m: m.mixed(ValueError), 'gen', ['mixed', '<lambda>']),
        ('string exception', lambda m: m.raiser("text"), 'raiser', ['raiser', '<lambda>']),
        ('a method binding its argument anew', lambda m: m.Rebinding().method(1), 'method',
         ['method', '<lambda>']),
        ('a method called by its class', lambda m: m.Rebinding.method(m.Rebinding(), 1), 'method',
         ['method', '<lambda>']),
        ('a method binding self anew: unsure, one frame up', lambda m: m.Rebinding().check(1, 2),
         'check', ['<lambda>']),
        ('a method called with *args', lambda m: m.Rebinding().method(*(1,)), 'method',
         ['method', '<lambda>']),
        ('a function called with **kwargs', lambda m: m.raiser(**{'exc': KeyError}), 'raiser',
         ['raiser', '<lambda>']),
        ("a class's __init__", lambda m: m.Init(), '__init__', ['<lambda>']),
    ])
    @exact_events
    def test_escaping_stops_once_where_known(self, call, raising, frames):
        self.run_case(call)
        seen = self.seen[:len(frames) + 1]
        self.assertEqual([where for where, raised, live in seen], frames + ['run_traced'], self.seen)
        for where, raised, live in seen:
            self.assertEqual((where, raised, live), (where, raising, True))

ThroughCTest = expand_cases(ThroughCTest)


# Run in a child interpreter: only a fresh process has the module before its
# first init. The script prints the reference count of the tuple it handed the
# setter, once init has run.
BEFORE_INIT_SCRIPT = '''\
import sys
import quarnel25pydebug as qd
def noop(*args):
    pass
types = (KeyError,)
qd.%s(types)
qd.init(0, 0, 0, 0, 1, noop, noop, noop, noop, noop, None, __import__)
sys.stdout.write('%%d %%r\\n' %% (sys.getrefcount(types), qd.%s()))
'''


class TypesBeforeInitTest(TracerTest):

    @cases([
        ('always-stop', 'set_always_stop_excepts', 'get_always_stop_excepts'),
        ('never-stop', 'set_never_stop_excepts', 'get_never_stop_excepts'),
    ])
    def test_first_init_releases_them(self, setter, getter):
        # The variable and getrefcount's argument are all that hold the tuple;
        # init starts with no types.
        rc, out, err = run_python(['-c', BEFORE_INIT_SCRIPT % (setter, getter)])
        self.assertEqual((rc, out), (0, '2 ()\n'), err)

TypesBeforeInitTest = expand_cases(TypesBeforeInitTest)



class PlacesTest(ExcTest):
    """Ignored places of a raise, the fixed sre_parse.py ignore, and what
    reset and init clear."""

    exec_program = RulesTest.__dict__['exec_program']
    BOTTOM = RulesTest.BOTTOM

    def exception_stops_in(self, basename):
        return [s for s in self.client.log
                if s.startswith('exception') and s.split(' ')[1].split(':')[0] == basename]

    @cases([
        # name, places added, places removed (O: another spelling of the
        # program's name), exception stops
        ('ignored: no event stops', [('P', 3)], [], 0),
        ('ignored under another spelling', [('O', 3)], [], 0),
        ('another line of the file', [('P', 4)], [], 2),
        ('removed by its exact name', [('P', 3)], [('P', 3)], 2),
        ('two spellings, one removed', [('O', 3), ('P', 5), ('P', 3)], [('O', 3)], 2),
        ('removing what was never added', [], [('P', 3)], 2),
    ])
    def test_ignored_places(self, add, remove, stops):
        path = self.scratch.path('qd25_main.py')
        other = os.path.join(os.path.dirname(path), '..', os.path.basename(os.path.dirname(path)),
                             'qd25_main.py')
        names = {'P': path, 'O': other}
        self.scratch.write('qd25_main.py', self.BOTTOM)   # spellings are told by the file
        self.start(ALWAYS)
        for name, line in add:
            qd.ignore_exception_loc(names[name], line, 1)
        for name, line in remove:
            qd.ignore_exception_loc(names[name], line, 0)
        self.exec_program(self.BOTTOM)
        self.assertEqual(len(self.stops()), stops, self.client.log)

    def test_a_place_added_while_stopped_applies_to_the_rest_of_the_propagation(self):
        path = self.scratch.path('qd25_main.py')
        def on_stop(kind, frame):
            if kind == 'exception':
                qd.ignore_exception_loc(path, 3, 1)
        self.client.on_stop = on_stop
        self.start(ALWAYS)
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), ['exception qd25_main.py:g:3 ValueError'])
        qd.clear_exception_ignores()
        self.client.on_stop = None
        self.client.log = []
        self.exec_program(self.BOTTOM)
        self.assertEqual(len(self.stops()), 2)

    @cases([('ignored', True), ('not ignored', False)])
    def test_place_found_by_the_line_table(self, ignored):
        # Tracing starts on the raising line itself: the frame has had no
        # line event to tell where it is.
        source = ('def h():\n'
                  '    qd.start_trace(0, ALL); raise ValueError\n'
                  'try:\n'
                  '    h()\n'
                  'except ValueError:\n'
                  '    pass\n')
        self.start(ALWAYS)
        if ignored:
            qd.ignore_exception_loc(self.scratch.path('qd25_main.py'), 2, 1)
        self.exec_program(source)
        stops = self.exception_stops_in('qd25_main.py')
        if ignored:
            self.assertEqual(stops, [])
        else:
            self.assertEqual(stops[:1], ['exception qd25_main.py:h:2 ValueError'])

    @cases([
        # name, file, line of the raise, ignored, first command (and the rest)
        ('sre_parse.py:137', 'lib/sre_parse.py', 137, True, 'continue_run'),
        ('sre_parse.py:137 stepping', 'lib/sre_parse.py', 137, True, 'step_into'),
        ('sre_parse.py:136', 'lib/sre_parse.py', 136, False, 'continue_run'),
        ('sre_parse.py:138 stepping', 'lib/sre_parse.py', 138, False, 'step_into'),
        ('no look at the character before', 'my_sre_parse.py', 137, True, 'step_into'),
        ('another ending', 'sre_parse.pyw', 137, False, 'continue_run'),
        ('another name', 're_parse.py', 137, False, 'continue_run'),
    ])
    def test_sre_parse_line_137(self, name, line, ignored, first):
        lines = ['qd.start_trace(frame_depth(sys._getframe()), ALL)\n', 'def g():\n']
        while len(lines) < line - 1:
            lines.append('    pass\n')
        lines += ['    raise IndexError\n', 'try:\n', '    g()\n', 'except IndexError:\n',
                  '    pass\n']
        path = self.scratch.write(name, ''.join(lines))
        self.client.commands = [first]
        self.client.then = first
        self.start(ALWAYS)
        g = {'__name__': '__main__', '__file__': path, 'qd': qd, 'frame_depth': frame_depth,
             'sys': sys, 'ALL': ALL_DEPTHS}
        try:
            exec compile(''.join(lines), path, 'exec') in g
        finally:
            qd.stop_trace()
            sys.settrace(None)
        stops = self.exception_stops_in(os.path.basename(path))
        self.assertEqual(len(stops), int(not ignored) * 2, self.client.log)

    @cases([('reset', qd.reset), ('init', None)])
    def test_reset_and_init_clear_the_policy_but_not_the_mode(self, clear):
        path = self.scratch.path('qd25_main.py')
        self.start(UNHANDLED)
        self.exec_program(self.BOTTOM)
        before = self.stops()
        self.assertEqual(qd.exiting_on_exception(), 1)
        qd.set_always_stop_excepts((KeyError,))
        qd.set_never_stop_excepts((TypeError,))
        qd.ignore_exception_loc(path, 3, 1)
        if clear is None:
            self.client.init(exception_mode=UNHANDLED)
        else:
            clear()
        self.assertEqual((qd.exiting_on_exception(), qd.get_always_stop_excepts(),
                          qd.get_never_stop_excepts(), qd.get_exception_mode()),
                         (0, (), (), UNHANDLED))
        # The ignored place is gone too: the raise stops again.
        self.client.log = []
        self.exec_program(self.BOTTOM)
        self.assertEqual(self.stops(), before)
        self.assertEqual(len(before), 2)

PlacesTest = expand_cases(PlacesTest)



ALWAYS_BY_CLASS = '''\
def g(exc):
    raise exc('k')

def f(exc):
    try:
        g(exc)
    except Exception:
        pass
'''


class AlwaysStopTypesTest(ExcTest):

    @cases([
        # name, always-stop types, raised, stops (function:line)
        ('a base class in the tuple', (LookupError,), KeyError, ['g:2', 'f:6']),
        ('another type', (KeyError,), ValueError, []),
        ('the class itself among others', (TypeError, ValueError), ValueError, ['g:2', 'f:6']),
    ])
    def test_always_stop_types_by_class(self, always, raised, stops):
        mod = self.load('qd25_always', ALWAYS_BY_CLASS)
        self.start(NEVER, always=always)
        self.run_program(mod.f, raised)
        self.assertEqual([s.split(' ')[1] for s in self.stops()],
                         ['qd25_always.py:%s' % w for w in stops])

AlwaysStopTypesTest = expand_cases(AlwaysStopTypesTest)



class FailingExceptionCallbackTest(ExcTest):

    @exact_events
    def test_the_callbacks_error_is_the_programs_at_the_raise(self):
        mod = self.load('qd25_failcb', ALWAYS_BY_CLASS.replace('except Exception:', 'except KeyError:'))
        def on_stop(kind, frame):
            if kind == 'exception' and len(self.stops()) == 1:
                raise KeyError('from the callback')
        self.client.on_stop = on_stop
        self.start(ALWAYS)
        # f's handler for KeyError catches the callback's error where g raised.
        self.assertEqual(run_traced(mod.f, ValueError), None)
        self.assertEqual(self.stops(), ['exception qd25_failcb.py:g:2 ValueError',
                                        'exception qd25_failcb.py:f:6 KeyError'])


if __name__ == '__main__':
    unittest.main()
