"""Imports through the tracer's hook in the real interpreter: what the
import statements of real modules hand to the import callback, the callback
called once and never nested, a failing import and a failing callback, and
tracing brought back by an import in the traced thread only."""
import StringIO
import __builtin__
import os
import sys
import threading
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, trace_call, real_import, run_python

MODULES = {
    'qd25_plain.py': 'X = 1\n',
    'qd25_nested.py': 'import qd25_plain\nY = qd25_plain.X + 1\n',
    'qd25_pkg/__init__.py': 'P = 1\n',
    'qd25_pkg/leaf.py': 'def leaf():\n    z = 3\n    return z\n',
    'qd25_broken.py': 'import qd25_no_such_module\n',
}


class ImportHookTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        for name, text in MODULES.items():
            self.scratch.write(name, text)
        sys.path.insert(0, self.scratch.dir)

    def tearDown(self):
        sys.path.remove(self.scratch.dir)
        TracerTest.tearDown(self)

    def test_hook_installed_only_when_asked(self):
        self.client.init(use_import_hook=0)
        self.assertEqual(__builtin__.__import__, real_import())
        self.client.init(use_import_hook=1, import_cb=self.client.import_cb)
        self.assertEqual(__builtin__.__import__, qd.import_hook)

    def test_hook_as_its_own_default(self):
        # The first init of a process refuses it (in a child interpreter).
        script = self.scratch.write('ownhook.py', '''\
import __builtin__
import quarnel25pydebug as qd
def noop(*args):
    pass
before = __builtin__.__import__
try:
    qd.init(0, 0, 1, 0, 1, noop, noop, noop, noop, noop, None, qd.import_hook)
except AssertionError, e:
    print e
print __builtin__.__import__ is before
''')
        rc, out, err = run_python([script])
        self.assertEqual((rc, out), (0, 'The default import hook cannot be equal to our '
                                        'import hook\nTrue\n'), err)
        # A later init handed the installed hook keeps forwarding to the
        # import function the hook had.
        self.client.init(use_import_hook=1, import_cb=self.client.import_cb)
        self.client.init(use_import_hook=1, import_cb=self.client.import_cb,
                         default_import=qd.import_hook)
        import qd25_plain
        self.assertEqual(self.client.log, ['import qd25_plain'])

    @cases([
        # name, statement, what the callback hears, a name it binds
        ('plain module', 'import qd25_plain', ['import qd25_plain'], 'qd25_plain'),
        ('module importing another: inner first', 'import qd25_nested',
         ['import qd25_plain', 'import qd25_nested'], 'qd25_nested'),
        ('dotted import hands over the package', 'import qd25_pkg.leaf',
         ['import qd25_pkg'], 'qd25_pkg'),
        ('from import hands over the package named', 'from qd25_pkg import leaf',
         ['import qd25_pkg'], 'leaf'),
        ('second import of a loaded module', 'import qd25_plain; import qd25_plain',
         ['import qd25_plain', 'import qd25_plain'], 'qd25_plain'),
        ('call of __import__ with one argument', 'm = __import__("qd25_plain")',
         ['import qd25_plain'], 'm'),
    ])
    def test_import_callback(self, statement, heard, bound):
        self.client.init(use_import_hook=1, import_cb=self.client.import_cb)
        g = {}
        exec statement in g
        self.assertEqual(self.client.log, heard)
        self.assert_(bound in g)

    def test_import_inside_the_callback_calls_no_second_callback(self):
        inner = []
        def import_cb(module):
            self.client.log.append('import ' + module.__name__)
            import qd25_plain
            inner.append(qd25_plain.X)
        self.client.init(use_import_hook=1, import_cb=import_cb)
        import qd25_nested
        # The module body's own import ran inside the hook but before the
        # callback; the callback's import found no callback.
        self.assertEqual(self.client.log, ['import qd25_plain', 'import qd25_nested'])
        self.assertEqual(inner, [1, 1])

    def test_failing_import_passes_through_without_callback(self):
        self.client.init(use_import_hook=1, import_cb=self.client.import_cb)
        try:
            import qd25_broken
        except ImportError, e:
            self.assertEqual(str(e), 'No module named qd25_no_such_module')
        else:
            self.fail('the broken import succeeded')
        self.assertEqual(self.client.log, [])

    def test_failing_callback_reported_and_import_kept(self):
        def import_cb(module):
            raise ValueError('callback fails for ' + module.__name__)
        self.client.init(use_import_hook=1, import_cb=import_cb)
        err = StringIO.StringIO()
        old, sys.stderr = sys.stderr, err
        try:
            import qd25_plain
        finally:
            sys.stderr = old
        self.assertEqual(qd25_plain.X, 1)
        self.assert_('callback fails for qd25_plain' in err.getvalue(), err.getvalue())
        self.assertEqual(sys.exc_info()[0], None)

    def call_importing(self, in_thread):
        # Runs freely with tracing dropped (optimize_no_bps, no breakpoint),
        # then imports, here or in another thread, and calls the module's
        # function; the breakpoint was set before in the file, under the
        # name of a module not yet loaded.
        tracing = []
        def go():
            def importer():
                tracing.append(qd.get_tracing())
                __import__('qd25_pkg.leaf')
                tracing.append(qd.get_tracing())
            if in_thread:
                t = threading.Thread(target=importer)
                t.start()
                t.join()
            else:
                importer()
            return sys.modules['qd25_pkg.leaf'].leaf()
        return go, tracing

    @cases([
        ('in the traced thread tracing comes back', False, [0, 1], ['line leaf:2']),
        ('in another thread it does not', True, [0, 0], []),
    ])
    def test_import_restarts_tracing(self, in_thread, tracing_seen, stops):
        go, tracing = self.call_importing(in_thread)
        self.client.init(use_import_hook=1, optimize_no_bps=1)
        qd.continue_run()  # before tracing starts: stop_frame is NULL
        self.client.commands = []
        qd.start_trace(0xffffff, 0xffffff); qd.continue_run(); result = go(); qd.stop_trace()
        self.assertEqual(result, 3)
        self.assertEqual(tracing, tracing_seen)
        self.assertEqual(self.client.log, [])
        # A breakpoint set now is in a loaded module's file.
        qd.reset()
        self.client.log = []
        qd.set_break(os.path.join(self.scratch.dir, 'qd25_pkg', 'leaf.py'), 2, 1, 0, None, 0)
        qd.continue_run()
        trace_call(sys.modules['qd25_pkg.leaf'].leaf)
        self.assertEqual(self.client.log, ['line leaf:2', 'quit'])

ImportHookTest = expand_cases(ImportHookTest)



# The client's import callback, in a file of its own, and a program that
# imports while stepping.
STEPPED_IMPORT = {
    'qd25_client.py': 'def cb(module):\n    a = 1\n    b = 2\n    c = 3\n',
    'qd25_prog.py': 'def main():\n    x = 1\n    import qd25_plain\n    y = 2\n',
}


class SteppedImportTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        for name, text in MODULES.items() + STEPPED_IMPORT.items():
            self.scratch.write(name, text)
        sys.path.insert(0, self.scratch.dir)

    def tearDown(self):
        sys.path.remove(self.scratch.dir)
        TracerTest.tearDown(self)

    def test_inside_the_import_callback_only_breakpoints_stop(self):
        # The callback is the client's own code: stepping does not stop in
        # it, but a breakpoint there does.
        import qd25_client, qd25_prog
        self.client.files = True
        self.client.then = 'step_into'
        self.client.init(use_import_hook=1, import_cb=qd25_client.cb)
        qd.set_break(qd25_client.__file__.replace('.pyc', '.py'), 3, 1, 0, None, 0)
        trace_call(qd25_prog.main)
        qd.stop_trace()
        self.client.init()
        self.assertEqual(self.client.log, [
            'line qd25_prog.py:main:2', 'line qd25_prog.py:main:3',
            'line qd25_plain.py:main:1', 'return qd25_plain.py:main:1',
            'line qd25_client.py:cb:3',
            'line qd25_prog.py:main:4', 'return qd25_prog.py:main:4'])


if __name__ == '__main__':
    unittest.main()
