"""The console client of examples/ driven through a pipe on a small
multi-file program, in a child interpreter: the transcript of each session
is checked line by line."""
import os
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, run_python

CONSOLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'examples',
                       'qdconsole.py')

FILES = {
    'main.py': '''\
import shapes

def total(items):
    s = 0
    for item in items:
        s = s + shapes.area(item)
    return s

sizes = [1, 2, 3]
result = total(sizes)
print 'result', result
''',
    'shapes.py': '''\
def area(side):
    a = side * side
    return a

def fail(x):
    return {}[x]
''',
    'raises.py': '''\
import shapes
try:
    shapes.fail('k')
except KeyError:
    caught = 1
shapes.fail('z')
''',
    'exits.py': '''\
import sys
sys.exit(3)
''',
}

MAIN_START = ['line main.py:1 in <module>', '  import shapes']

def session(*pairs):
    """Commands with what each prints: ('command', [lines]) pairs give the
    standard input and the transcript."""
    commands = [c for c, out in pairs]
    lines = []
    for command, out in pairs:
        lines.append('(qd) ' + command)
        lines.extend(out)
    return commands, lines


# A session over main.py that sets `side` in area(2) to 5: written back, area
# returns 25 and the total is 35.
STEPPING = session(
        ('break shapes.py:2 side == 2', ['breakpoint 1 at shapes.py:2 if side == 2']),
        ('tbreak main.py:7', ['temporary breakpoint 2 at main.py:7']),
        ('continue', ['breakpoint 1 at shapes.py:2: 2 hit(s), ignore 0',
                      'line shapes.py:2 in area()', '  a = side * side']),
        ('print side', ['2']),
        ('p side * 10 + len(area.func_name)', ['24']),
        ('print nope', ["NameError: name 'nope' is not defined"]),
        ('where', ['  main.py:10 in <module>', '  main.py:6 in total()',
                   '> shapes.py:2 in area()']),
        ('!side = 5', ['side = 5']),
        ('next', ['line shapes.py:3 in area()', '  return a']),
        ('print a', ['25']),
        ('return', ['return shapes.py:3 in area()', '  return a']),
        ('next', ['line main.py:5 in total()', '  for item in items:']),
        ('step', ['line main.py:6 in total()', '  s = s + shapes.area(item)']),
        # A stop by stepping on a breakpoint's line counts its hit.
        ('step', ['breakpoint 1 at shapes.py:2: 3 hit(s), ignore 0',
                  'line shapes.py:2 in area()', '  a = side * side']),
        ('r', ['return shapes.py:3 in area()', '  return a']),
        ('c', ['breakpoint 2 deleted (temporary)', 'line main.py:7 in total()', '  return s']),
        ('print s', ['35']),
        ('continue', ['result 35', 'program finished']),
)

PLACES = session(
    ('b shapes.py:2', ['breakpoint 1 at shapes.py:2']),
    ('break main.py:6', ['breakpoint 2 at main.py:6']),
    ('disable 1', ['disabled at shapes.py:2']),
    ('c', ['breakpoint 2 at main.py:6: 1 hit(s), ignore 0', 'line main.py:6 in total()',
           '  s = s + shapes.area(item)']),
    ('enable 1', ['enabled at shapes.py:2']),
    ('c', ['breakpoint 1 at shapes.py:2: 1 hit(s), ignore 0', 'line shapes.py:2 in area()',
           '  a = side * side']),
    ('clear shapes.py:2', ['cleared 1 at shapes.py:2']),
    ('ignore 2 1', ['ignoring the next 1 stop(s) at main.py:6']),
    ('c', ['breakpoint 2 at main.py:6: 3 hit(s), ignore 0', 'line main.py:6 in total()',
           '  s = s + shapes.area(item)']),
    ('print item', ['3']),
    ('condition 2 item > 10', ['condition at main.py:6: item > 10']),
    ('', ['condition at main.py:6: item > 10']),
    ('condition 2', ['no condition at main.py:6']),
    ('frobnicate', ["unknown command 'frobnicate' (help lists them)"]),
    ('break main.py:abc', ["not a line number: 'abc'"]),
    ('ignore 9 1', ['no breakpoint 9']),
    ('enable 1', ['no breakpoint 1']),
    ('tbreak 3', ['temporary breakpoint 3 at main.py:3']),
    ('condition 2 item > 10', ['condition at main.py:6: item > 10']),
    ('continue', ['result 14', 'program finished']),
)

# The caught KeyError is met while stepping: shown once, in the frame that
# raised it, not again in the frame that catches it. The uncaught one stops at
# its raise and is not shown again as it leaves the script's frame.
EXCEPTIONS = session(
    ('next', ['line raises.py:2 in <module>', '  try:']),
    ('next', ['line raises.py:3 in <module>', "  shapes.fail('k')"]),
    ('step', ['line shapes.py:6 in fail()', '  return {}[x]']),
    ('step', ["exception KeyError: 'k'", 'at shapes.py:6 in fail()', '  return {}[x]']),
    ('step', ['return shapes.py:6 in fail()', '  return {}[x]']),
    ('step', ['line raises.py:4 in <module>', '  except KeyError:']),
    ('step', ['line raises.py:5 in <module>', '  caught = 1']),
    ('continue', ["exception KeyError: 'z'", 'at shapes.py:6 in fail()', '  return {}[x]']),
    ('continue', ["program ended with KeyError: 'z'"]),
)

QUIT = session(('!x = 41 + 1', ['x = 42']),
               ('print x', ['42']),
               ('step', ['line shapes.py:1 in <module>', '  def area(side):']),
               ('quit', ['quit']))


class ConsoleTest(TracerTest):

    def run_console(self, script, commands, options=()):
        for name, text in FILES.items():
            self.scratch.write(name, text)
        stdin = ''.join([c + '\n' for c in commands])
        return run_python([CONSOLE] + list(options) + [script], stdin=stdin,
                          cwd=self.scratch.dir)

    @cases([
        ('stepping, printing, setting', 'main.py', STEPPING, MAIN_START, 0),
        ('breakpoints by place', 'main.py', PLACES, MAIN_START, 0),
        ('quit', 'main.py', QUIT, MAIN_START, 0),
        ('end of input quits', 'main.py', (['n'], ['(qd) n', 'line main.py:3 in <module>',
                                                    '  def total(items):',
                                                    '(qd) quit (end of input)']),
         MAIN_START, 0),
        ('exception shown once', 'raises.py', EXCEPTIONS,
         ['line raises.py:1 in <module>', '  import shapes'], 1),
        ('program exit status', 'exits.py', (['c'], ['(qd) c', 'program exited with status 3']),
         ['line exits.py:1 in <module>', '  import sys'], 3),
        # The console runs lean by default; every event on request.
        ('stepping, every event', 'main.py', STEPPING, MAIN_START, 0, ['--every-event']),
        ('breakpoints by place, every event', 'main.py', PLACES, MAIN_START, 0,
         ['--every-event']),
        ('exception shown once, every event', 'raises.py', EXCEPTIONS,
         ['line raises.py:1 in <module>', '  import shapes'], 1, ['--every-event']),
    ])
    def test_session(self, script, sess, start, status, options=()):
        commands, lines = sess
        rc, out, err = self.run_console(script, commands, options)
        self.assertEqual(out.splitlines(), start + lines, '%s\n%s' % (out, err))
        self.assertEqual(rc, status, err)

    def test_help_and_usage(self):
        rc, out, err = self.run_console('main.py', ['help', 'c'])
        self.assert_('    s, step               step into the next line, in any function' in
                     out.splitlines(), out)
        rc, out, err = run_python([CONSOLE])
        self.assertEqual((rc, out), (2, ''))
        self.assert_(err.startswith('usage: qdconsole.py SCRIPT'), err)

ConsoleTest = expand_cases(ConsoleTest)


if __name__ == '__main__':
    unittest.main()
