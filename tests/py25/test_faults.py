"""Faults found by running the module under stress in the real interpreter:
conditions that a NUL byte would cut short, and code nested deeper than the C
stack could walk."""
import os
import subprocess
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases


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

if __name__ == '__main__':
    unittest.main()
