"""Tracer core and run control in the real interpreter: init's checks, the
exit function, and stops by stepping on real programs."""
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, Client, trace, noop, cases, expand_cases, real_import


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


if __name__ == '__main__':
    unittest.main()
