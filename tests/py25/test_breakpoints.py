"""Breakpoints in the real interpreter: the commands and their argument
errors, the break decision on real programs (ignore counts, conditions,
temporaries, files), break_here, and the changed-breakpoint reports handed to
the callbacks; conditions and breakpoints changed by the program while it
runs, against what the break decision compiled and remembered."""
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, trace, trace_file, run_file, trace_call

# Line numbers below are those of PROGRAM.
PROGRAM = '''\
class Bad(object):
    def __nonzero__(self):
        raise ValueError('no truth value')

def work(n):
    total = 0
    for i in range(n):
        total = total + i
    return total

r = work(4)
done = 1
'''
START, LOOP, RETURN, CALL, END = 6, 8, 9, 11, 12

# Raises KeyError in g and catches it in f: the exception event in g reaches
# the break decision (through a stepping stop) while the KeyError is pending.
RAISER = '''\
def g():
    raise KeyError('k')

def f():
    try:
        g()
    except KeyError, e:
        return 'caught %r %r' % (e.__class__.__name__, e.args)

r = f()
'''
RAISE = 2


class BreakCommandTest(TracerTest):
    """The store's commands, with no program running."""

    def setUp(self):
        TracerTest.setUp(self)
        self.client.init()

    def test_two_breaks_at_one_place_listed_latest_first(self):
        a = qd.set_break('m.py', 10, 1, 0, None, 0)
        b = qd.set_break('m.py', 10, 1, 0, None, 0)
        self.assertEqual(b, a + 1)
        self.assertEqual(qd.get_breaks('m.py', 10), [(b, 1, 0, None, 0, 0), (a, 1, 0, None, 0, 0)])

    def test_fields_as_given(self):
        i = qd.set_break('m.py', 3, 65536, 3, 'x > 1', 7)
        # The 16-bit enabled and temporary fields keep the low bits only.
        self.assertEqual(qd.get_breaks('m.py', 3), [(i, 0, 1, 'x > 1', 7, 0)])
        j = qd.set_break('m.py', 4, 1, 0, '', 0)
        self.assertEqual(qd.get_breaks('m.py', 4), [(j, 1, 0, '', 0, 0)])
        k = qd.set_break('m.py', 5, 1, 0, u'y', 0)
        self.assertEqual(qd.get_breaks('m.py', 5), [(k, 1, 0, 'y', 0, 0)])

    @cases([
        ('clear', lambda: qd.clear_breaks('/p/m.py', 10),
         {('/p/m.py', 10): [], ('/p/other.py', 10): [(3, 1, 0, None, 0, 0)]}),
        ('clear under another name of the file', lambda: qd.clear_breaks('m.py', 10),
         {('/p/m.py', 10): [(2, 1, 0, None, 0, 0), (1, 1, 0, None, 0, 0)]}),
        ('clear another line', lambda: qd.clear_breaks('/p/m.py', 11),
         {('/p/m.py', 10): [(2, 1, 0, None, 0, 0), (1, 1, 0, None, 0, 0)]}),
        ('disable', lambda: qd.enable_breaks('/p/m.py', 10, 0),
         {('/p/m.py', 10): [(2, 0, 0, None, 0, 0), (1, 0, 0, None, 0, 0)],
          ('/p/other.py', 10): [(3, 1, 0, None, 0, 0)]}),
        ('ignore', lambda: qd.ignore_breaks('/p/m.py', 10, 4),
         {('/p/m.py', 10): [(2, 1, 0, None, 4, 0), (1, 1, 0, None, 4, 0)]}),
        ('negative ignore kept', lambda: qd.ignore_breaks('/p/m.py', 10, -2),
         {('/p/m.py', 10): [(2, 1, 0, None, -2, 0), (1, 1, 0, None, -2, 0)]}),
        ('condition', lambda: qd.set_breaks_cond('/p/m.py', 10, 'a == 1'),
         {('/p/m.py', 10): [(2, 1, 0, 'a == 1', 0, 0), (1, 1, 0, 'a == 1', 0, 0)],
          ('/p/other.py', 10): [(3, 1, 0, None, 0, 0)]}),
        ('empty condition is none', lambda: (qd.set_breaks_cond('/p/m.py', 10, 'a') or
                                             qd.set_breaks_cond('/p/m.py', 10, '')),
         {('/p/m.py', 10): [(2, 1, 0, None, 0, 0), (1, 1, 0, None, 0, 0)]}),
        ('clear all', qd.clear_all_breaks,
         {('/p/m.py', 10): [], ('/p/other.py', 10): []}),
    ])
    def test_command_on_a_place(self, command, expected):
        qd.set_break('/p/m.py', 10, 1, 0, None, 0)
        qd.set_break('/p/m.py', 10, 1, 0, None, 0)
        qd.set_break('/p/other.py', 10, 1, 0, None, 0)
        self.assertEqual(command(), None)
        for (path, line), breaks in expected.items():
            self.assertEqual(qd.get_breaks(path, line), breaks)

    def test_ids_go_on_after_clear_all(self):
        qd.set_break('m.py', 1, 1, 0, None, 0)
        qd.set_break('m.py', 2, 1, 0, None, 0)
        qd.clear_all_breaks()
        self.assertEqual(qd.set_break('m.py', 1, 1, 0, None, 0), 3)
        qd.reset()
        self.assertEqual(qd.set_break('m.py', 1, 1, 0, None, 0), 1)

    def test_file_breaks(self):
        a = qd.set_break('/p/m.py', 3, 1, 0, None, 0)
        b = qd.set_break('/p/m.py', 200, 0, 1, 'c', 2)
        qd.set_break('/p/other.py', 3, 1, 0, None, 0)
        found = qd.get_file_breaks('/p/m.py')
        self.assertEqual(sorted(found), [(3, a, 1, 0, None, 0, 0), (200, b, 0, 1, 'c', 2, 0)])
        self.assertEqual(qd.get_file_breaks('/p/none.py'), [])
        self.assertEqual(qd.get_breaks('/p/none.py', 3), [])

    @cases([
        ('set_break file', qd.set_break, (1, 2, 1, 0, None, 0),
         'tracer_set_break() argument 1 must be string, not int'),
        ('set_break count', qd.set_break, ('m.py', 2, 1, 0, None),
         'tracer_set_break() takes exactly 6 arguments (5 given)'),
        ('set_break NUL', qd.set_break, ('m\0.py', 2, 1, 0, None, 0),
         'tracer_set_break() argument 1 must be string without null bytes, not str'),
        ('set_break line', qd.set_break, ('m.py', 'x', 1, 0, None, 0), 'an integer is required'),
        ('set_break cond', qd.set_break, ('m.py', 2, 1, 0, 5, 0), None),
        ('clear_breaks', qd.clear_breaks, ('m.py',),
         'tracer_clear_breaks() takes exactly 2 arguments (1 given)'),
        ('enable_breaks', qd.enable_breaks, ('m.py', 2, 'x'), 'an integer is required'),
        ('ignore_breaks', qd.ignore_breaks, ('m.py', 2),
         'tracer_ignore_breaks() takes exactly 3 arguments (2 given)'),
        ('set_breaks_cond', qd.set_breaks_cond, ('m.py', 2, None),
         'tracer_set_breaks_cond() argument 3 must be string, not None'),
        ('get_breaks', qd.get_breaks, ('m.py',),
         'tracer_get_breaks() takes exactly 2 arguments (1 given)'),
        ('get_file_breaks', qd.get_file_breaks, (1,),
         'tracer_get_file_breaks() argument 1 must be string, not int'),
        ('break_here type', qd.break_here, (5,), 'break_here() argument 1 must be frame, not int'),
        ('break_here count', qd.break_here, (), 'break_here() takes exactly 1 argument (0 given)'),
    ])
    def test_argument_errors_change_nothing(self, method, args, message):
        qd.set_break('m.py', 2, 1, 0, None, 0)
        try:
            method(*args)
        except TypeError, e:
            if message is not None:
                self.assertEqual(str(e), message)
        else:
            self.fail('%s%r was accepted' % (method.__name__, args))
        self.assertEqual(qd.get_breaks('m.py', 2), [(1, 1, 0, None, 0, 0)])
        # A refused set_break takes no id.
        self.assertEqual(qd.set_break('m.py', 3, 1, 0, None, 0), 2)

BreakCommandTest = expand_cases(BreakCommandTest)


class BreakDecisionTest(TracerTest):
    """Breakpoints on PROGRAM's loop, run freely: where they stop, and their
    counts afterwards."""

    def run_program(self, breaks, path=None):
        prog = self.scratch.write('prog.py', PROGRAM)
        if path is None:
            path = prog
        stops = []
        def on_stop(kind, frame):
            stops.append((kind, frame.f_lineno, frame.f_locals.get('i')))
        self.client.on_stop = on_stop
        self.client.init()
        ids = []
        for line, enabled, temporary, cond, ignore in breaks:
            ids.append(qd.set_break(path, line, enabled, temporary, cond, ignore))
        qd.continue_run()
        g = trace_file(prog)
        self.assertEqual(g['r'], 6)
        return stops, [qd.get_breaks(path, line[0]) for line in breaks], ids

    @cases([
        # name, breakpoints (line, enabled, temporary, cond, ignore count),
        # values of i at the stops, (hit count, ignore count) of each
        # breakpoint afterwards (None: gone)
        ('plain', [(LOOP, 1, 0, None, 0)], [0, 1, 2, 3], [(4, 0)]),
        ('disabled', [(LOOP, 0, 0, None, 0)], [], [(0, 0)]),
        ('enabled 65536 is disabled', [(LOOP, 65536, 0, None, 0)], [], [(0, 0)]),
        ('ignore count', [(LOOP, 1, 0, None, 2)], [2, 3], [(4, 0)]),
        ('negative ignore count', [(LOOP, 1, 0, None, -3)], [0, 1, 2, 3], [(4, -3)]),
        ('true condition', [(LOOP, 1, 0, 'i > 1', 0)], [2, 3], [(4, 0)]),
        ('false condition counts hits', [(LOOP, 1, 0, 'i > 10', 0)], [], [(4, 0)]),
        ('condition reads a local assigned in the function',
         [(LOOP, 1, 0, 'total == 1', 0)], [2], [(4, 0)]),
        ('condition reads the globals', [(LOOP, 1, 0, 'Bad is not None and i == 3', 0)], [3],
         [(4, 0)]),
        ('condition with ignore count', [(LOOP, 1, 0, 'i >= 1', 1)], [2, 3], [(4, 0)]),
        ('raising condition stops, ignore count kept',
         [(LOOP, 1, 0, 'undefined_name', 2)], [0, 1, 2, 3], [(4, 2)]),
        ('dividing by zero', [(LOOP, 1, 0, 'i / 0', 0)], [0, 1, 2, 3], [(4, 0)]),
        ('empty condition is a syntax error', [(LOOP, 1, 0, '', 1)], [0, 1, 2, 3], [(4, 1)]),
        ('statement condition is a syntax error', [(LOOP, 1, 0, 'x = 3', 0)], [0, 1, 2, 3],
         [(4, 0)]),
        ('failing truth test counts as true', [(LOOP, 1, 0, 'Bad()', 1)], [1, 2, 3], [(4, 0)]),
        ('temporary', [(LOOP, 1, 1, None, 0)], [0], [None]),
        ('temporary with ignore count', [(LOOP, 1, 1, None, 1)], [1], [None]),
        ('temporary with condition', [(LOOP, 1, 1, 'i == 2', 0)], [2], [None]),
        ('temporary with raising condition is kept', [(LOOP, 1, 1, 'nope', 0)], [0, 1, 2, 3],
         [(4, 0)]),
        ('two temporaries fire together', [(LOOP, 1, 1, None, 0), (LOOP, 1, 1, None, 0)], [0],
         [None, None]),
        ('false condition beside a plain one', [(LOOP, 1, 0, 'i > 10', 0), (LOOP, 1, 0, None, 0)],
         [0, 1, 2, 3], [(4, 0), (4, 0)]),
        ('lines of the loop and after it', [(LOOP, 1, 0, 'i == 3', 0), (RETURN, 1, 0, None, 0)],
         [3, 3], [(4, 0), (1, 0)]),
    ])
    def test_decision(self, breaks, stop_values, counts):
        stops, after, ids = self.run_program(breaks)
        self.assertEqual([i for kind, line, i in stops], stop_values)
        self.assertEqual(set([kind for kind, line, i in stops]) - set(['line']), set())
        for bp_id, listed, count in zip(ids, after, counts):
            mine = [t for t in listed if t[0] == bp_id]
            if count is None:
                self.assertEqual(mine, [])
            else:
                self.assertEqual([(t[5], t[4]) for t in mine], [count])

    @cases([
        ('another file', 'other.py'),
        ('the same name without its directory', 'prog.py'),
    ])
    def test_other_file_same_line_does_not_stop(self, name):
        path = self.scratch.write(name, PROGRAM)
        if name == 'prog.py':
            path = name
        stops, after, ids = self.run_program([(LOOP, 1, 0, None, 0)], path)
        self.assertEqual(stops, [])
        self.assertEqual(after, [[(ids[0], 1, 0, None, 0, 0)]])

    def test_same_file_through_a_symlink_stops(self):
        import os
        prog = self.scratch.write('prog.py', PROGRAM)
        link = self.scratch.path('link.py')
        os.symlink(prog, link)
        stops, after, ids = self.run_program([(LOOP, 1, 0, None, 0)], link)
        self.assertEqual([i for kind, line, i in stops], [0, 1, 2, 3])

    def test_break_here_counts_nothing(self):
        answers = []
        def ask(frame):
            answers.append((frame.f_lineno, qd.break_here(frame)))
        self.client.commands = [ask, ask]
        prog = self.scratch.write('prog.py', PROGRAM)
        self.client.init()
        qd.set_break(prog, START, 1, 0, None, 0)
        qd.set_break(prog, START, 1, 0, None, 5)
        qd.set_break(prog, LOOP, 1, 0, 'i == 2', 0)
        qd.set_break(prog, RETURN, 1, 1, 'total == 6', 0)
        qd.continue_run()
        trace_file(prog)
        # At START: a breakpoint with an ignore count stops for break_here;
        # counting is left to the decision that stopped there (one hit each).
        # At the loop (i == 2): the condition holds.
        self.assertEqual(answers, [(START, True), (LOOP, True)])
        self.assertEqual(qd.get_breaks(prog, START), [(2, 1, 0, None, 4, 1), (1, 1, 0, None, 0, 1)])
        # The temporary at RETURN fired once and is gone: break_here did not
        # take it, and the decision did.
        self.assertEqual(qd.get_breaks(prog, RETURN), [])
        self.assertEqual(self.client.log, ['line work:%d' % START, 'line work:%d' % LOOP,
                                           'line work:%d' % RETURN, 'quit'])

    @cases([
        ('a breakpoint on the line', 4, True),
        ('a breakpoint on another line', 3, False),
    ])
    def test_break_here_outside_tracing(self, line, expected):
        # The program asks about its own frame, untraced: the frame's line is
        # where it is, whatever its f_lineno field last held.
        prog = self.scratch.write('asks.py', 'import sys\ndef f():\n    here = sys._getframe()\n'
                                  '    return qd.break_here(here)\nanswer = f()\n')
        self.client.init()
        qd.set_break(prog, line, 1, 0, None, 3)
        g = {'__name__': 'qd25_asks', '__file__': prog, 'qd': qd}
        exec compile(open(prog).read(), prog, 'exec') in g
        self.assertEqual(g['answer'], expected)
        self.assertEqual(qd.get_breaks(prog, line), [(1, 1, 0, None, 3, 0)])

    @cases([
        ('raising condition', 'undefined_name'),
        ('syntax error', ''),
        ('true condition', '1'),
        ('false condition', '0'),
        ('condition that catches its own error', '[x for x in (1,)] and getattr(1, "nope", 2)'),
    ])
    def test_pending_exception_put_back(self, cond):
        # Stepping stops at the exception event in g, which runs the break
        # decision (and so the condition) while the KeyError is on its way
        # out of g; the program must still catch exactly that KeyError.
        prog = self.scratch.write('raiser.py', RAISER)
        self.client.init()
        self.client.then = 'step_into'
        qd.set_break(prog, RAISE, 1, 0, cond, 0)
        g = trace_file(prog)
        self.assertEqual(g['r'], "caught 'KeyError' ('k',)")
        self.assert_('exception g:%d KeyError' % RAISE in self.client.log, self.client.log)

BreakDecisionTest = expand_cases(BreakDecisionTest)


class ChangeReportTest(TracerTest):
    """The changed-breakpoint lists each stop callback receives."""

    def changes_of(self, tail, breaks, commands=()):
        prog = self.scratch.write('prog.py', PROGRAM + tail)
        self.client.init()
        self.client.commands = list(commands)
        ids = [qd.set_break(prog, *b) for b in breaks]
        qd.continue_run()
        trace_file(prog)
        return prog, ids, self.client.changes, self.client.log

    def test_counts_reported_once_each_stop(self):
        prog, (a, t), changes, log = self.changes_of('', [(LOOP, 1, 0, None, 1),
                                                          (RETURN, 1, 1, None, 0)])
        self.assertEqual(log, ['line work:8'] * 3 + ['line work:9', 'quit'])
        bp = lambda hits: (prog, LOOP, a, 1, 0, None, 0, hits)
        # The first hit was ignored: it entered the list without a stop and
        # is reported, with the stop of the second hit, as it is then.
        self.assertEqual(changes, [([], [bp(2)]), ([], [bp(3)]), ([], [bp(4)]), ([t], [])])
        self.assertEqual(qd.get_breaks(prog, RETURN), [])

    def test_breakpoint_cleared_before_the_stop_not_reported(self):
        # The loop's breakpoint is counted (false condition) and then cleared
        # by the program before the stop at END.
        tail = 'import quarnel25pydebug\nquarnel25pydebug.clear_breaks(__file__, %d)\nx = 1\n' % LOOP
        prog, (a, b, c), changes, log = self.changes_of(
            tail, [(LOOP, 1, 0, 'i > 10', 0), (START, 1, 0, 'False', 0), (END + 3, 1, 0, None, 0)])
        self.assertEqual(log, ['line main:%d' % (END + 3), 'quit'])
        self.assertEqual(changes, [([], [(prog, END + 3, c, 1, 0, None, 0, 1),
                                         (prog, START, b, 1, 0, 'False', 0, 1)])])

    def test_stepping_stop_counts_the_hit_once(self):
        prog, (a, b), changes, log = self.changes_of(
            '', [(CALL, 1, 0, None, 0), (START, 1, 0, None, 0)], ['step_into', 'step_over'])
        self.assertEqual(log[:3], ['line main:%d' % CALL, 'line work:%d' % START,
                                   'line work:7'])
        self.assertEqual(changes[:3], [([], [(prog, CALL, a, 1, 0, None, 0, 1)]),
                                       ([], [(prog, START, b, 1, 0, None, 0, 1)]),
                                       ([], [])])
        self.assertEqual(qd.get_breaks(prog, START), [(b, 1, 0, None, 0, 1)])

    def test_commands_are_not_reported(self):
        def change(frame):
            qd.ignore_breaks(prog_path[0], LOOP, 0)
            qd.set_breaks_cond(prog_path[0], LOOP, 'i == 3')
        prog_path = [self.scratch.path('prog.py')]
        prog, (a,), changes, log = self.changes_of('', [(LOOP, 1, 0, None, 0)], [change])
        self.assertEqual(log, ['line work:8', 'line work:8', 'quit'])
        self.assertEqual(changes, [([], [(prog, LOOP, a, 1, 0, None, 0, 1)]),
                                   ([], [(prog, LOOP, a, 1, 0, 'i == 3', 0, 4)])])

ChangeReportTest = expand_cases(ChangeReportTest)


# Conditions and remembered lines changed while the program runs. Line
# numbers below are those of WORK.
WORK = '''\
def work(n):
    total = 0
    i = 0
    while i < n:
        total = total + i
        i = i + 1
        hook(i)
    return total
'''
BODY, STEP = 5, 6
CHANGE_AT = 3


class ChangedWhileRunningTest(TracerTest):

    def run_work(self, change, n=6):
        """Runs work(n) freely from the start, calling change() from the
        program when i becomes CHANGE_AT; each stop records the value of i
        where it stops, and lets the program run on. The hook runs on every
        pass, so that its own code is known before the change (a new code
        object met changes what the decision remembers, too)."""
        def hook(i):
            if i == CHANGE_AT:
                change()
        path = self.scratch.write('qd25_work.py', WORK)
        self.path = path
        seen = []
        self.client.on_stop = lambda kind, frame: seen.append(
            (frame.f_lineno, frame.f_locals.get('i')))
        self.client.init()
        self.setup_breaks(path)
        qd.continue_run()
        g = run_file(path, {'__name__': 'qd25_work', '__file__': path, 'hook': hook})
        trace(g['work'], n)
        return seen

    def setup_breaks(self, path):
        pass


class ConditionTest(ChangedWhileRunningTest):

    @cases([
        ('to another condition', 'i > 4', [0, 2, 5]),
        ('to none', '', [0, 2, 3, 4, 5]),
        ('to a text that does not compile', 'i >', [0, 2, 3, 4, 5]),
        ('to one that raises', 'undefined_name', [0, 2, 3, 4, 5]),
        ('to one that is false', 'i < 0', [0, 2]),
    ])
    def test_changed_by_the_program(self, cond, stops):
        # Compiled when set and again when changed: from the change on, the
        # new text decides.
        def change():
            qd.set_breaks_cond(self.path, BODY, cond)
        self.setup_breaks = lambda path: qd.set_break(path, BODY, 1, 0, 'i % 2 == 0', 0)
        seen = self.run_work(change)
        self.assertEqual(seen, [(BODY, i) for i in stops])
        self.assertEqual(qd.get_breaks(self.path, BODY)[0][5], 6)  # every pass counted

ConditionTest = expand_cases(ConditionTest)


class OtherFilesTest(ChangedWhileRunningTest):

    @cases([
        ('a breakpoint set here', False,
         lambda t: qd.set_break(t.path, BODY, 1, 0, None, 0)),
        ('one here enabled', True, lambda t: qd.enable_breaks(t.path, BODY, 1)),
        ('one here given a true condition', True,
         lambda t: (qd.enable_breaks(t.path, BODY, 1), qd.set_breaks_cond(t.path, BODY, 'i'))),
        ('the store emptied, one set here', False,
         lambda t: (qd.clear_all_breaks(), qd.set_break(t.path, BODY, 1, 0, None, 0))),
    ])
    def test_remembered_line_sees_the_change(self, disabled_here, change):
        # Breakpoints of other files on the loop's lines: the passes before the
        # change answer no stop; after it, this file's breakpoint stops.
        def setup(path):
            for k in range(3):
                other = self.scratch.write('qd25_other%d.py' % k, 'x = 1\n' * 10)
                for line in (BODY, STEP):
                    qd.set_break(other, line, 1, 0, None, 0)
            if disabled_here:
                qd.set_break(path, BODY, 0, 0, None, 0)
        self.setup_breaks = setup
        seen = self.run_work(lambda: change(self))
        self.assertEqual(seen, [(BODY, 3), (BODY, 4), (BODY, 5)])

OtherFilesTest = expand_cases(OtherFilesTest)



class FlagsTest(TracerTest):

    @cases([
        # name, enabled and temporary as given, as listed
        ('one', 1, 1),
        ('zero', 0, 0),
        ('only bit 16', 65536, 0),
        ('bit 16 and bit 0', 65537, 1),
        ('all bits', -1, 1),
        ('any nonzero value', 7, 1),
    ])
    def test_flags_keep_their_low_16_bits(self, given, listed):
        self.client.init()
        bp = qd.set_break('m.py', 3, given, given, None, 0)
        self.assertEqual(qd.get_breaks('m.py', 3), [(bp, listed, listed, None, 0, 0)])

FlagsTest = expand_cases(FlagsTest)


# g's last line is line 3: it returns, or raises, from the line that carries
# the breakpoint.
LAST_LINE = '''\
def g(raises):
    a = 1
    return 1 / int(not raises)

def main(raises):
    try:
        g(raises)
    except ZeroDivisionError:
        pass
'''


class OnePassOneHitTest(TracerTest):

    @cases([
        # name, temporary, ignore count, g raises, (hits, ignore count) after
        ('plain, to the return', 0, 0, False, (1, 0)),
        ('plain, to the exception', 0, 0, True, (1, 0)),
        ('ignore count, to the return', 0, 2, False, (1, 1)),
        ('ignored temporary, to the return', 1, 1, False, (1, 0)),
        ('ignored temporary, to the exception', 1, 1, True, (1, 0)),
    ])
    def test_step_into_the_frames_last_event_counts_no_second_hit(self, temporary, ignore,
                                                                  raises, after):
        # A step stops on the breakpoint's line and then, stepping on, at the
        # frame's return or exception event on that same line: one pass, one
        # hit. Counting again would use up an ignore count, or fire a temporary.
        path = self.scratch.write('lastline.py', LAST_LINE)
        g = run_file(path, {'__name__': 'qd25_lastline', '__file__': path})
        self.client.commands = ['step_into'] * 4
        self.client.init()
        bp = qd.set_break(path, 3, 1, temporary, None, ignore)
        trace_call(g['main'], raises)
        last = raises and 'exception g:3 ZeroDivisionError' or 'return g:3'
        self.assertEqual(self.client.log[:5], ['line main:6', 'line main:7', 'line g:2',
                                               'line g:3', last])
        self.assertEqual([(t[5], t[4]) for t in qd.get_breaks(path, 3)], [after])

OnePassOneHitTest = expand_cases(OnePassOneHitTest)



STORE = '''\
import sys
here = sys._getframe()
a = 1
b = 2
c = 3
'''
ON, NEXT = 3, 4

# The frame starts tracing itself, so it holds the trace function.
JUMP = '''\
def prog():
    here = qd.start_trace(0, 0xffffff) or __import__('sys')._getframe()
    a = 1
    b = 2
    c = 3
    return locals()
'''


class ConditionChangesTheStoreTest(TracerTest):

    @cases([
        # name, condition (%(path)s: the program), stop lines, the temporary
        # fires, breakpoints left on the line
        ('clears its own line', 'qd.clear_breaks(%(path)r, 3)', [NEXT], False, 0),
        ('clears its line, then holds', 'qd.clear_breaks(%(path)r, 3) is None', [NEXT], False, 0),
        ('clears everything', 'qd.clear_all_breaks() is None', [], False, 0),
        ('clears another line', 'qd.clear_breaks(%(path)r, 4)', [ON], True, 2),
        # The condition replaces its own text while it runs; the other two
        # take it too, and it is false.
        ('changes the conditions of its line', 'qd.set_breaks_cond(%(path)r, 3, "0") is None',
         [ON, NEXT], False, 3),
        ('sets a breakpoint on its line', 'qd.set_break(%(path)r, 3, 1, 0, None, 0) < 0',
         [ON, NEXT], True, 3),
    ])
    def test_walk_never_reaches_freed_records(self, cond, stop_lines, fires, left):
        path = self.scratch.write('store.py', STORE)
        self.client.init()
        temporary = qd.set_break(path, ON, 1, 1, None, 0)   # walked after the condition
        qd.set_break(path, ON, 1, 0, None, 3)
        qd.set_break(path, ON, 1, 0, cond % {'path': path}, 0)  # latest: walked first
        qd.set_break(path, NEXT, 1, 0, None, 0)
        qd.continue_run()
        trace_file(path, {'__name__': '__main__', '__file__': path, 'qd': qd})
        self.assertEqual(self.client.log, ['line main:%d' % l for l in stop_lines] + ['quit'])
        live = [t[0] for t in qd.get_breaks(path, ON) + qd.get_breaks(path, NEXT)]
        for line, (fired, changed) in zip(stop_lines, self.client.changes):
            for t in changed:
                self.failUnless(t[2] in live, 'reported freed %r' % (t,))
            if line == ON and fires:
                self.assertEqual(fired, [temporary])
            else:
                self.assertEqual(fired, [])
        self.assertEqual(len(qd.get_breaks(path, ON)), left)

    def test_fired_temporary_leaves_its_line_when_the_condition_moves_the_frame(self):
        # A condition may set f_lineno of a frame that holds the trace
        # function, as a jump does: the temporary that fired goes from the
        # line it was found on, not from where the frame went.
        path = self.scratch.write('jump.py', JUMP)
        g = run_file(path, {'__name__': 'qd25_jump', '__file__': path, 'qd': qd})
        self.client.init()
        temporary = qd.set_break(path, 3, 1, 1, None, 0)
        qd.set_break(path, 3, 1, 0, "setattr(here, 'f_lineno', 5) is None", 0)
        qd.set_break(path, 5, 1, 0, None, 0)
        seen = g['prog']()
        qd.stop_trace()
        self.failIf('b' in seen, 'the frame did not move')
        self.assertEqual(self.client.changes[0][0], [temporary])
        self.assertEqual([t[2] for t in qd.get_breaks(path, 3)], [0])
        self.assertEqual([t[2] for t in qd.get_breaks(path, 5)], [0])

ConditionChangesTheStoreTest = expand_cases(ConditionChangesTheStoreTest)



FREE_RUN = '''\
def enable_disabled(path):
    qd.start_trace(0, 0xffffff); qd.set_break(path, 4, 0, 0, None, 0); qd.continue_run(); qd.stop_trace(); qd.enable_breaks(path, 4, 1)
    x = 1
    y = 2
    return qd.get_tracing()

def enable_empty(path):
    qd.start_trace(0, 0xffffff)
    x = 1
    qd.enable_breaks(path, 11, 1); t = qd.get_tracing()
    y = 2
    return t
'''


class EnableDuringAFreeRunTest(TracerTest):

    def run_free(self, name):
        path = self.scratch.write('free.py', FREE_RUN)
        g = run_file(path, {'__name__': 'qd25_free', '__file__': path, 'qd': qd})
        self.client.init(optimize_no_bps=1)
        result = g[name](path)
        qd.stop_trace()
        g.clear()
        return result

    def test_enabling_a_breakpoint_stops_there(self):
        # One disabled breakpoint kept tracing on; once it was stopped, the
        # enabling starts it again.
        self.assertEqual(self.run_free('enable_disabled'), 1)
        self.assertEqual(self.client.log[:1], ['line enable_disabled:4'])

    def test_enabling_an_empty_place_leaves_a_free_run_free(self):
        self.assertEqual(self.run_free('enable_empty'), 0)
        self.assertEqual(self.client.log, ['line enable_empty:9'])


if __name__ == '__main__':
    unittest.main()
