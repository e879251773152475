"""The console debugger (python2.5 -m quarneldb) in child interpreters, on
multi-file programs: exact transcripts through pipes, and through a
pseudo-terminal for Ctrl-C and commands read from the terminal."""
import difflib
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
MODULE_DIR = os.path.dirname(os.path.abspath(qd.__file__))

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

# a comment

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
    'strexc.py': '''\
def f():
    raise "text"
f()
''',
    'exits.py': '''\
import sys
sys.exit(3)
''',
    'ismain.py': '''\
import pickle, sys, unittest

class Point(object):
    pass

class T(unittest.TestCase):
    def test_one(self):
        pass

print pickle.loads(pickle.dumps(Point())).__class__.__module__
print sys.modules['__main__'].Point is Point, sys.argv[1:]
unittest.main(argv=['ismain'])
''',
    'reads.py': '''\
import sys
line = sys.stdin.readline()
print 'got', line.strip()
''',
    'spins.py': '''\
import sys
def spin():
    print 'spinning'
    sys.stdout.flush()
    n = 0
    while 1:
        n = n + 1
spin()
''',
    'settrace.py': '''\
import quarneldb
def f(x):
    quarneldb.set_trace()
    y = x + 1
    return y
print f(1)
''',
    'bad.py': 'def f(:\n',
    'pkg/__init__.py': 'import mod\n',
    'pkg/mod.py': 'def double(x):\n    y = x * 2\n    return y\n',
    'atexits.py': '''\
import atexit
greeting = 'bye'
def done():
    print greeting
atexit.register(done)
''',
    'pm.py': '''\
import quarneldb
def g(x):
    return 1 / x
try:
    g(0)
except ZeroDivisionError:
    quarneldb.post_mortem()
print 'after'
''',
    'threads.py': '''\
import shapes, threading
def work():
    print 'worker', [shapes.area(10) for i in range(3)]
t = threading.Thread(target=work)
t.start()
t.join()
a = shapes.area(2)
''',
}

MAIN_START = ['> main.py(1)<module>()', '-> import shapes']


def session(*pairs):
    """('command', [lines it prints]) pairs -> (commands, transcript)."""
    commands = [c for c, out in pairs]
    lines = []
    for command, out in pairs:
        lines.append('(qdb) ' + command)
        lines.extend(out)
    return commands, lines


def child_env(extra_path=()):
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join(list(extra_path) + [MODULE_DIR, ROOT])
    env['HOME'] = '/nonexistent'   # no ~/.pdbrc of the user's
    return env


def strip_refs(text):
    return ''.join([l for l in text.splitlines(True)
                    if not (l.startswith('[') and l.rstrip().endswith(' refs]'))])


STEPPING = session(
    ('break shapes.py:2, side == 2', ['Breakpoint 1 at shapes.py:2 if side == 2']),
    ('tbreak main.py:7', ['Temporary breakpoint 2 at main.py:7']),
    ('b', ['Num Type         Disp Enb   Where',
           '1   breakpoint   keep yes  at shapes.py:2', '\tstop only if side == 2',
           '2   breakpoint   del  yes  at main.py:7']),
    ('c', ['> shapes.py(2)area()', '-> a = side * side']),
    ('p side', ['2']),
    ('pp [side] * 3', ['[2, 2, 2]']),
    ('a', ['side = 2']),
    ('whatis area', ['Function area']),
    ('whatis side', ["<type 'int'>"]),
    ('p nope', ["*** NameError: name 'nope' is not defined"]),
    ('bt', ['  main.py(10)<module>()', '-> result = total(sizes)',
            '  main.py(6)total()', '-> s = s + shapes.area(item)',
            '> shapes.py(2)area()', '-> a = side * side']),
    ('u', ['> main.py(6)total()', '-> s = s + shapes.area(item)']),
    ('up', ['> main.py(10)<module>()', '-> result = total(sizes)']),
    ('up', ['*** Oldest frame']),
    ('d 2', ['> shapes.py(2)area()', '-> a = side * side']),
    ('down', ['*** Newest frame']),
    ('!side = 5', []),
    ('n', ['> shapes.py(3)area()', '-> return a']),
    ('p a', ['25']),
    ('r', ['--Return--', '> shapes.py(3)area()->25', '-> return a']),
    ('retval', ['25']),
    ('rv', ['25']),
    ('n', ['> main.py(5)total()', '-> for item in items:']),
    ('unt', ['> main.py(6)total()', '-> s = s + shapes.area(item)']),
    ('s', ['> shapes.py(1)area()', '-> def area(side):'][:0] +
          ['> shapes.py(2)area()', '-> a = side * side']),
    ('l', ['  1  \tdef area(side):', '  2 B->\t    a = side * side', '  3  \t    return a',
           '  4  \t', '  5  \t# a comment', '  6  \t', '  7  \tdef fail(x):',
           '  8  \t    return {}[x]', '[EOF]']),
    ('l 1, 2', ['  1  \tdef area(side):', '  2 B->\t    a = side * side']),
    ('x = side * 100;; p x', ['300']),
    ('', ['300']),
    ('alias ps p side', []),
    ('alias', ['ps = p side']),
    ('ps', ['3']),
    ('unalias ps', []),
    ('c', ['Deleted breakpoint 2', '> main.py(7)total()', '-> return s']),
    ('p s', ['35']),
    ('j 4', ['> main.py(4)total()', '-> s = 0']),
    ('n', ['> main.py(5)total()', '-> for item in items:']),
    ('cl 1', ['Deleted breakpoint 1']),
    ('c', ['result 14', 'The program finished and will be restarted'] + MAIN_START),
    ('q', []),
)

NUMBERS = session(
    ('b shapes.py:2', ['Breakpoint 1 at shapes.py:2']),
    ('b shapes.py:2, side == 3', ['Breakpoint 2 at shapes.py:2 if side == 3']),
    ('b total', ['Breakpoint 3 at main.py:4']),
    ('disable 1 3', ['Disabled breakpoint 1', 'Disabled breakpoint 3']),
    # Only breakpoint 2 of the two at shapes.py:2 stops.
    ('c', ['> shapes.py(2)area()', '-> a = side * side']),
    ('p side', ['3']),
    ('b', ['Num Type         Disp Enb   Where',
           '1   breakpoint   keep no   at shapes.py:2',
           '2   breakpoint   keep yes  at shapes.py:2', '\tstop only if side == 3',
           '\tbreakpoint already hit 3 times',
           '3   breakpoint   keep no   at main.py:4 (total)']),
    ('enable 1', ['Enabled breakpoint 1']),
    ('ignore 1 1', ['Will ignore next 1 crossing of breakpoint 1.']),
    ('condition 2', ['Breakpoint 2 is now unconditional.']),
    ('clear shapes.py:2', ['Deleted breakpoint 1', 'Deleted breakpoint 2']),
    ('b shapes.area', ['Breakpoint 4 at shapes.py:2']),
    ('commands 4', []),
    ('(com) silent', []),
    ('(com) p side * 2', []),
    ('(com) c', []),
    ('c', ['result 14', 'The program finished and will be restarted'] + MAIN_START),
    ('c', ['2', '4', '6', 'result 14', 'The program finished and will be restarted'] +
          MAIN_START),
    ('quit', []),
)

REFUSALS = session(
    ('break nosuch.py:3', ['*** no file nosuch.py (looked beside the script and on sys.path)']),
    ('break shapes.py:0', ['*** line 0: lines count from 1']),
    ('break shapes.py:-2', ['*** line -2: lines count from 1']),
    ('break shapes.py:99', ['*** line 99 is past the end of shapes.py']),
    ('break shapes.py:4', ['*** line 4 of shapes.py is blank or a comment']),
    ('break shapes.py:5', ['*** line 5 of shapes.py is blank or a comment']),
    ('break shapes.py:nosuch', ['*** no function nosuch in shapes.py']),
    ('break nosuch', ['*** no function nosuch']),
    ('break sizes', ['*** no function sizes']),
    ('break 2', ['*** line 2 of main.py is blank or a comment']),
    ('break 3, side ==', ['*** condition does not compile: unexpected EOF while parsing']),
    ('tbreak', ['*** tbreak needs a place: FILE:LINE, LINE or FUNCTION']),
    ('b 3', ['Breakpoint 1 at main.py:3']),
    ('ignore 1 -3', ['*** an ignore count is 0 or more, not -3']),
    ('ignore 1 x', ["*** not a count: 'x'"]),
    ('ignore', ['*** ignore NUMBER [COUNT]']),
    ('clear 9', ['*** no breakpoint 9']),
    ('disable 1 x', ["*** not a breakpoint number: 'x'"]),
    ('enable', ['*** enable needs breakpoint numbers']),
    ('condition 1 )', ['*** condition does not compile: unexpected EOF while parsing']),
    ('b', ['Num Type         Disp Enb   Where', '1   breakpoint   keep yes  at main.py:3']),
    ('frobnicate', ["*** unknown command 'frobnicate' (help lists the commands)"]),
    ('!1 = 2', ["*** SyntaxError: can't assign to literal"]),
    ('!x = 1/0', ['*** ZeroDivisionError: integer division or modulo by zero']),
    ('!Bad = type("Bad", (object,), {"__repr__": lambda self: 1 / 0})', []),
    ('p Bad()', ['*** p failed: ZeroDivisionError: integer division or modulo by zero']),
    ('j x', ["*** The 'jump' command requires a line number."]),
    ('j 99', ['*** Jump failed: line 99 comes after the current code block']),
    ('retval', ['*** retval: not at a --Return-- stop']),
    ('debug f()', ['*** debug: not available: the tracer debugs one program at a time']),
    ('help nosuch', ["*** no help on 'nosuch'"]),
    ('l x', ["*** list [FIRST[, LAST]]: not a line number in 'x'"]),
    ('d 0', ['*** the count is 1 or more']),
    ('unalias zz', ['*** no alias zz']),
    # Places as pdb finds them, and module names.
    ('b pkg/mod.py:3', ['Breakpoint 2 at pkg/mod.py:3']),
    ('b pkg.mod:2', ['Breakpoint 3 at pkg/mod.py:2']),
    ('b pkg.mod.double', ['Breakpoint 4 at pkg/mod.py:2']),
    ('b pkg:1', ['Breakpoint 5 at pkg/__init__.py:1']),
    ('b shapes.fail', ['Breakpoint 6 at shapes.py:8']),
    ('b <dir>/main.py:10', ['Breakpoint 7 at main.py:10']),
    ('help b', ['b, break -- break [PLACE [, CONDITION]]: set a breakpoint at FILE:LINE, '
                'LINE, FUNCTION or FILE:FUNCTION; no place lists the breakpoints']),
    ('q', []),
)

EXCEPTIONS = session(
    ('c', ["KeyError: 'z'", '> shapes.py(8)fail()', '-> return {}[x]']),
    ('p x', ["'z'"]),
    ('c', ['Traceback (most recent call last):',
           '  File "raises.py", line 6, in <module>', "    shapes.fail('z')",
           '  File "shapes.py", line 8, in fail', '    return {}[x]', "KeyError: 'z'",
           'Uncaught exception. Entering post mortem debugging',
           "Running 'cont' or 'step' will restart the program",
           '> shapes.py(8)fail()', '-> return {}[x]']),
    ('w', ['  raises.py(6)<module>()', "-> shapes.fail('z')",
           '> shapes.py(8)fail()', '-> return {}[x]']),
    ('u', ['> raises.py(6)<module>()', "-> shapes.fail('z')"]),
    ('p caught', ['1']),
    ('j 3', ['*** jump: the program is not running']),
    ('n', ['Post mortem debugger finished. The raises.py will be restarted',
           '> raises.py(1)<module>()', '-> import shapes']),
    ('q', []),
)

STRING_EXC = session(
    ('c', ['text', '> strexc.py(2)f()', "-> raise \"text\""]),
    ('c', ['Traceback (most recent call last):',
           '  File "strexc.py", line 3, in <module>', '    f()',
           '  File "strexc.py", line 2, in f', '    raise "text"', 'text',
           'Uncaught exception. Entering post mortem debugging',
           "Running 'cont' or 'step' will restart the program",
           '> strexc.py(2)f()', "-> raise \"text\""]),
    ('q', []),
)


class ConsoleTest(TracerTest):

    def write_files(self):
        for name, text in FILES.items():
            self.scratch.write(name, text)

    def shown(self, text):
        return strip_refs(text).replace(self.scratch.dir + os.sep, '')

    def run_qdb(self, args, stdin='', extra_path=(), cwd=None):
        self.write_files()
        # A session of its own: no controlling terminal, so that nothing is
        # read from the terminal the suite runs in.
        p = subprocess.Popen([sys.executable] + list(args), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd=cwd or self.scratch.dir, env=child_env(extra_path),
                             preexec_fn=os.setsid)
        out, err = p.communicate(stdin)
        return p.returncode, self.shown(out), self.shown(err)

    @cases([
        ('stepping, frames, printing, aliases', 'main.py', STEPPING, MAIN_START),
        # Lean between stops by default; every event traced on request.
        ('stepping, every event', 'main.py', STEPPING, MAIN_START, ['--every-event']),
        ('breakpoints by number, every event', 'main.py', NUMBERS, MAIN_START,
         ['--every-event']),
        ('breakpoints by number', 'main.py', NUMBERS, MAIN_START),
        ('refusals change nothing', 'main.py', REFUSALS, MAIN_START),
        ('uncaught exception, post-mortem, restart', 'raises.py', EXCEPTIONS,
         ['> raises.py(1)<module>()', '-> import shapes']),
        ('string exception', 'strexc.py', STRING_EXC,
         ['> strexc.py(1)<module>()', '-> def f():']),
        ('sys.exit', 'exits.py', session(
            ('c', ['The program exited via sys.exit(). Exit status: 3',
                   '> exits.py(1)<module>()', '-> import sys']),
            ('restart', ['Restarting exits.py', '> exits.py(1)<module>()', '-> import sys']),
            ('exit', [])),
         ['> exits.py(1)<module>()', '-> import sys']),
        ('only the tracing thread stops', 'threads.py', session(
            ('b shapes.py:2', ['Breakpoint 1 at shapes.py:2']),
            ('c', ['worker [100, 100, 100]', '> shapes.py(2)area()', '-> a = side * side']),
            ('p side', ['2']),
            ('q', [])),
         ['> threads.py(1)<module>()', '-> import shapes, threading']),
        ('set_trace in a program being debugged', 'settrace.py', session(
            ('c', ['> settrace.py(4)f()', '-> y = x + 1']),
            ('w', ['  settrace.py(6)<module>()', '-> print f(1)',
                   '> settrace.py(4)f()', '-> y = x + 1']),
            ('c', ['2', 'The program finished and will be restarted',
                   '> settrace.py(1)<module>()', '-> import quarneldb']),
            ('q', [])),
         ['> settrace.py(1)<module>()', '-> import quarneldb']),
        ('exit functions of every run see their globals', 'atexits.py', session(
            ('c', ['The program finished and will be restarted',
                   '> atexits.py(1)<module>()', '-> import atexit']),
            ('c', ['The program finished and will be restarted',
                   '> atexits.py(1)<module>()', '-> import atexit']),
            ('q', ['bye', 'bye'])),
         ['> atexits.py(1)<module>()', '-> import atexit']),
        ('return out of the script runs on', 'main.py', session(
            ('b shapes.py:2', ['Breakpoint 1 at shapes.py:2']),
            ('return', ['> shapes.py(2)area()', '-> a = side * side']),
            ('q', [])),
         MAIN_START),
        ('until a line', 'main.py', session(
            ('until 7', ['> main.py(9)<module>()', '-> sizes = [1, 2, 3]']),
            ('!class C(object):  m = lambda self: 0', []),
            ('whatis C', ['Class __main__.C']),
            ('whatis C().m', ['Method <lambda>']),
            ('whatis shapes', ["<type 'module'>"]),
            ('cont', ['result 14', 'The program finished and will be restarted'] + MAIN_START),
            ('exit', [])),
         MAIN_START),
        ('end of input quits', 'main.py', session(('n', ['> main.py(3)<module>()',
                                                          '-> def total(items):'])),
         MAIN_START),
    ])
    def test_session(self, script, sess, start, options=()):
        commands, lines = sess
        # <dir>/ names the scratch directory, which the transcript leaves out.
        commands = [c.replace('(com) ', '').replace('<dir>', self.scratch.dir)
                    for c in commands]
        rc, out, err = self.run_qdb(['-m', 'quarneldb'] + list(options) +
                                    ['--commands', '-', script],
                                    ''.join([c + '\n' for c in commands]))
        expected = start + [l.replace('(qdb) (com) ', '(qdb) ').replace('<dir>/', '')
                            for l in lines]
        got = [l.replace('(com) ', '(qdb) ') for l in out.splitlines()]
        # A prompt read by `commands` is '(com) '; the end of input prints a
        # last empty line at the prompt.
        if commands[-1] not in ('q', 'quit', 'exit'):
            expected.append('(qdb) ')   # the prompt at the end of input
        self.assertEqual(got, expected, '\n'.join(difflib.unified_diff(expected, got)) + err)
        self.assertEqual(rc, 0, err)

    def test_rc_file_and_clearing_all(self):
        rc = self.scratch.write('.pdbrc', '# read at the first stop\nalias ps p side\n'
                                'b shapes.py:2\n\nb main.py:7\n')
        os.chmod(rc, 0644)
        rc, out, err = self.run_qdb(['-m', 'quarneldb', '--commands', '-', 'main.py'],
                                    'c\nps\nl\nl\nclear\ny\nb\nclear\nn\nc\nq\n')
        self.assertEqual(out.splitlines(), MAIN_START + [
            'Breakpoint 1 at shapes.py:2', 'Breakpoint 2 at main.py:7',
            '(qdb) c', '> shapes.py(2)area()', '-> a = side * side', '(qdb) ps', '1',
            '(qdb) l', '  1  \tdef area(side):', '  2 B->\t    a = side * side',
            '  3  \t    return a', '  4  \t', '  5  \t# a comment', '  6  \t',
            '  7  \tdef fail(x):', '  8  \t    return {}[x]', '[EOF]',
            '(qdb) l', '[EOF]',
            '(qdb) clear', 'Clear all breaks? y', 'Deleted breakpoint 1',
            'Deleted breakpoint 2', '(qdb) b', 'No breakpoints',
            '(qdb) clear', 'Clear all breaks? n',
            '(qdb) c', 'result 14', 'The program finished and will be restarted'] +
            MAIN_START + ['(qdb) q'], out + err)

    def test_rc_file_others_can_write_is_passed_over(self):
        rc = self.scratch.write('.pdbrc', 'p 42\n')
        os.chmod(rc, 0666)
        rc, out, err = self.run_qdb(['-m', 'quarneldb', '--commands', '-', 'main.py'], 'q\n')
        self.assertEqual((out.splitlines(), err), (MAIN_START + ['(qdb) q'],
                         'quarneldb: not reading .pdbrc: it is writable by others than you\n'))

    def test_script_is_main(self):
        rc, out, err = self.run_qdb(['-m', 'quarneldb', '--commands', '-', 'ismain.py', 'x'],
                                    'c\nq\n')
        lines = out.splitlines()
        self.assertEqual(lines[2:5], ['(qdb) c', '__main__', "True ['x']"], out)
        self.assert_('Ran 1 test' in err, err)

    def test_program_reading_stdin(self):
        self.write_files()
        cmds = self.scratch.write('cmds', 'n\nn\np line\nq\n')
        rc, out, err = self.run_qdb(['-m', 'quarneldb', '--commands', cmds, 'reads.py'],
                                    'hello\n')
        self.assertEqual(out.splitlines(), [
            '> reads.py(1)<module>()', '-> import sys', '(qdb) n',
            '> reads.py(2)<module>()', '-> line = sys.stdin.readline()', '(qdb) n',
            '> reads.py(3)<module>()', "-> print 'got', line.strip()", '(qdb) p line',
            "'hello\\n'", '(qdb) q'], out + err)

    def test_set_trace(self):
        rc, out, err = self.run_qdb(['settrace.py'], 'p x\nn\np y\nc\n')
        self.assertEqual(out.splitlines(), [
            '> settrace.py(4)f()', '-> y = x + 1', '(qdb) p x', '1', '(qdb) n',
            '> settrace.py(5)f()', '-> return y', '(qdb) p y', '2', '(qdb) c', '2'],
            out + err)

    def test_post_mortem_of_a_handled_exception(self):
        rc, out, err = self.run_qdb(['pm.py'], 'w\np x\nq\n')
        self.assertEqual(out.splitlines(), [
            '> pm.py(3)g()', '-> return 1 / x', '(qdb) w', '  pm.py(5)<module>()',
            '-> g(0)', '> pm.py(3)g()', '-> return 1 / x', '(qdb) p x', '0', '(qdb) q',
            'after'], out + err)

    @cases([
        ('no script', [], 2, 'quarneldb: no script given (--help tells the usage)\n'),
        ('missing script', ['nosuch.py'], 2, 'quarneldb: no file nosuch.py\n'),
        ('syntax error', ['bad.py'], 2, 'quarneldb: bad.py: invalid syntax (line 1)\n'),
        ('unknown option', ['--frob', 'main.py'], 2,
         'quarneldb: unknown option --frob (--help lists them)\n'),
        ('bad descriptor', ['--commands-fd', 'x', 'main.py'], 2,
         "quarneldb: --commands-fd needs a descriptor number, not 'x'\n"),
        ('missing value', ['--commands'], 2, 'quarneldb: --commands needs a value\n'),
        ('commands file missing', ['--commands', 'nosuch', 'main.py'], 2,
         "quarneldb: cannot read commands: [Errno 2] No such file or directory: 'nosuch'\n"),
    ])
    def test_usage_errors(self, args, status, message):
        rc, out, err = self.run_qdb(['-m', 'quarneldb'] + args)
        self.assertEqual((rc, out, err), (status, '', message))

    def test_help(self):
        rc, out, err = self.run_qdb(['-m', 'quarneldb', '--help'])
        self.assert_(out.startswith('usage: python2.5 -m quarneldb [options] SCRIPT'), out)
        rc, out, err = self.run_qdb(['-m', 'quarneldb', '--commands', '-', 'main.py'],
                                    'help\nhelp differences\nq\n')
        self.assert_('  c, cont, continue      continue' in out.splitlines(), out)
        self.assert_('  - only the thread that started tracing stops; other threads run freely.'
                     in out.splitlines(), out)

    @cases([
        ('with a prefix', ['--prefix', 'prefix'], 'prefix'),
        ('for the user', ['--user'], os.path.join('home', '.local')),
    ])
    def test_installed_copy(self, options, prefix):
        self.write_files()
        options = [self.scratch.path(o) if o == 'prefix' else o for o in options]
        prefix = self.scratch.path(prefix)
        env = dict(os.environ)
        env['HOME'] = self.scratch.path('home')
        p = subprocess.Popen([sys.executable, 'setup.py', '-q', 'build', '--build-base',
                              self.scratch.path('build'), 'install'] + options,
                             cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        out = p.communicate()[0]
        self.assertEqual(p.returncode, 0, out)
        site = os.path.join(prefix, 'lib', 'python2.5', 'site-packages')
        env['PYTHONPATH'] = site
        p = subprocess.Popen([sys.executable, '-c', 'import quarneldb, quarnel25pydebug; '
                              'print quarneldb.__file__, quarnel25pydebug.__file__'],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd=self.scratch.dir)
        where = p.communicate()[0].split()
        self.assertEqual([w.startswith(site) for w in where], [True, True], where)
        p = subprocess.Popen([sys.executable, '-m', 'quarneldb', '--commands', '-', 'main.py'],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.scratch.dir)
        out, err = p.communicate('b shapes.py:2\nc\np side\nq\n')
        self.assertEqual(self.shown(out).splitlines(), MAIN_START + [
            '(qdb) b shapes.py:2', 'Breakpoint 1 at shapes.py:2', '(qdb) c',
            '> shapes.py(2)area()', '-> a = side * side', '(qdb) p side', '1', '(qdb) q'],
            out + err)

    def test_user_install_refuses_a_prefix_too(self):
        p = subprocess.Popen([sys.executable, 'setup.py', '-q', 'install', '--user', '--prefix',
                              self.scratch.path('prefix')], cwd=ROOT, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        out = p.communicate()[0]
        self.assertNotEqual(p.returncode, 0, out)
        self.assert_('--user cannot go with --prefix or --home' in out, out)
        self.failIf(os.path.exists(self.scratch.path('prefix')))

ConsoleTest = expand_cases(ConsoleTest)


class CommandTableTest(unittest.TestCase):

    def test_pdb_abbreviations(self):
        sys.path.insert(0, ROOT)
        try:
            from quarneldb.console import Console
        finally:
            sys.path.remove(ROOT)
        names = Console().names
        for short, full in [('h', 'help'), ('w', 'where'), ('bt', 'where'), ('d', 'down'),
                            ('u', 'up'), ('b', 'break'), ('cl', 'clear'), ('s', 'step'),
                            ('n', 'next'), ('r', 'return'), ('c', 'continue'),
                            ('cont', 'continue'), ('j', 'jump'), ('l', 'list'),
                            ('a', 'args'), ('rv', 'retval'), ('q', 'quit'), ('exit', 'quit'),
                            ('unt', 'until'), ('run', 'restart')]:
            self.assertEqual((short, names.get(short)), (short, names[full]))
        for name in ['tbreak', 'disable', 'enable', 'condition', 'ignore', 'commands', 'p',
                     'pp', 'whatis', 'alias', 'unalias', 'debug']:
            self.assertEqual(names.get(name), name)


class ReferenceTest(TracerTest):
    """docs/api.md: its minimal client works as the page says."""

    def test_minimal_client(self):
        f = open(os.path.join(ROOT, 'docs', 'api.md'))
        try:
            text = f.read()
        finally:
            f.close()
        block = text.split('<!-- minimal-client -->\n```python\n')[1].split('```\n')[0]
        self.failUnless(len(block.splitlines()) <= 40, len(block.splitlines()))
        for name, body in FILES.items():
            self.scratch.write(name, body)
        self.scratch.write('client.py', block)
        p = subprocess.Popen([sys.executable, 'client.py', 'main.py'], cwd=self.scratch.dir,
                             env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out, err = p.communicate('n\nn\nn\ns\ns\ns\nr\nc\n')
        self.assertEqual(out.splitlines(), [
            'line main.py:1', '  import shapes', '> line main.py:3', '  def total(items):',
            '> line main.py:9', '  sizes = [1, 2, 3]', '> line main.py:10',
            '  result = total(sizes)', '> line main.py:4', '  s = 0', '> line main.py:5',
            '  for item in items:', '> line main.py:6', '  s = s + shapes.area(item)',
            '> return main.py:7', '  return s', '> result 14'], out + err)
        self.assertEqual(p.returncode, 0, err)

    def test_module_docstring_points_to_the_reference(self):
        self.failUnless('docs/api.md' in qd.__doc__, qd.__doc__)


class TerminalTest(TracerTest):
    """The console on a pseudo-terminal: Ctrl-C is the terminal's interrupt
    character, sent once the program has printed a marker."""

    def start(self, script, stdin_file=None, sigint=signal.SIG_DFL):
        for name, text in FILES.items():
            self.scratch.write(name, text)
        args = [sys.executable, '-m', 'quarneldb', script]
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.scratch.dir)
                # What the console finds: the default, or ignored as in a
                # process started in the background.
                signal.signal(signal.SIGINT, sigint)
                # The terminal's interrupt character normally also discards
                # the output not yet read, which may then hold the console's
                # answer to it.
                attrs = termios.tcgetattr(0)
                attrs[3] = attrs[3] | termios.NOFLSH
                termios.tcsetattr(0, termios.TCSANOW, attrs)
                if stdin_file is not None:
                    f = os.open(stdin_file, os.O_RDONLY)
                    os.dup2(f, 0)
                os.execve(sys.executable, args, child_env())
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.seen = ''

    def tearDown(self):
        if getattr(self, 'pid', None):
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.waitpid(self.pid, 0)
            except OSError:
                pass
            os.close(self.fd)
            self.pid = None
        TracerTest.tearDown(self)

    def wait_for(self, marker):
        """Reads the terminal until `marker` has been printed (no time limit
        matters: a hung child is the test's failure, by the suite's timeout)."""
        while marker not in self.seen:
            r = select.select([self.fd], [], [], 60)[0]
            if not r:
                self.fail('no %r in %r' % (marker, self.seen))
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                data = ''
            if not data:
                self.fail('the console ended before %r: %r' % (marker, self.seen))
            # Over the whole text: a chunk may end between \r and \n.
            self.seen = (self.seen + data).replace('\r\n', '\n')
        at = self.seen.index(marker) + len(marker)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before.replace(self.scratch.dir + os.sep, '')

    def send(self, text):
        os.write(self.fd, text)

    def finish(self):
        status = os.waitpid(self.pid, 0)[1]
        os.close(self.fd)
        self.pid = None
        return status

    @cases([
        ('in a free run', ['c'], signal.SIG_DFL),
        ('in a free run, SIGINT ignored when started', ['c'], signal.SIG_IGN),
        ('while stepping over a call', ['n', 'n', 'n'], signal.SIG_DFL),
    ])
    def test_ctrl_c(self, commands, sigint):
        self.start('spins.py', sigint=sigint)
        self.wait_for('(qdb) ')
        for c in commands[:-1]:
            self.send(c + '\n')
            self.wait_for('(qdb) ')
        self.send(commands[-1] + '\n')
        self.wait_for('spinning\n')
        self.send('\x03')
        got = self.wait_for('(qdb) ').split('\n')
        self.assertEqual(got[-4][-len('interrupted'):], 'interrupted', got)
        self.assert_(got[-3].startswith('> spins.py(') and got[-3].endswith(')spin()'), got)
        # At the prompt Ctrl-C stays in the debugger, and the program waits.
        # Sent before the console reads, it cancels the line typed next
        # (the interpreter's line reading sees it once that line is read),
        # so one line follows it.
        self.send('\x03')
        self.send('p 1\n')
        self.wait_for('--KeyboardInterrupt--')
        self.wait_for('(qdb) ')
        self.send('p spin.__name__\n')
        self.wait_for("'spin'\n(qdb) ")
        self.send('q\n')
        self.assertEqual(self.finish(), 0)

    def test_commands_from_the_terminal_when_stdin_is_redirected(self):
        data = self.scratch.write('input.txt', 'from the file\n')
        self.start('reads.py', stdin_file=data)
        self.wait_for('(qdb) ')
        self.send('n\n')
        self.wait_for('(qdb) ')
        self.send('n\n')
        self.wait_for('(qdb) ')
        self.send('p line\n')
        got = self.wait_for('(qdb) ')
        self.assert_("'from the file\\n'" in got, got)
        self.send('c\n')
        got = self.wait_for('(qdb) ')
        self.assert_('got from the file' in got, got)
        self.send('q\n')
        self.assertEqual(self.finish(), 0)

TerminalTest = expand_cases(TerminalTest)


if __name__ == '__main__':
    unittest.main()
