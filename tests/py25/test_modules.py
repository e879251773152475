"""Module tracking in the real interpreter: imports through the hook, module
bodies reported by get_new_imports (reloads once each), the connect scan,
register_module, and breakpoints set under another name of a module's file
before it is imported."""
import gc
import os
import sys
import threading
import types

import quarnel25pydebug as qd
from qdtest import TracerTest, trace, cases, expand_cases

MODULE_SOURCE = """VALUE = 1

def g():
    x = 1
    return x
"""
G_LINE = 4

# Classes, closures, generators and exec'd code, as test modules have them.
REIMPORTED_SOURCE = """class Base(object):
    def f(self, x):
        return [y for y in range(x)]

class Classic:
    n = 1

def run():
    exec "z = 1" in {}
    return sum(Base().f(3)) + Classic.n + len(list(i for i in range(2)))
"""


class LazyModule(types.ModuleType):
    """A module whose every attribute look-up fails, as a lazily loaded module
    may when its loading fails."""

    def __getattribute__(self, name):
        raise RuntimeError('lazy module failed to load')


class ModulesTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self.cwd = os.getcwd()
        sys.path.insert(0, self.scratch.dir)
        self.imports = []

    def tearDown(self):
        os.chdir(self.cwd)
        sys.path.remove(self.scratch.dir)
        TracerTest.tearDown(self)
        self.imports = None

    def import_cb(self, module):
        # The start of tracing calls it for every loaded module; ours are kept.
        if isinstance(module, LazyModule):
            name = 'qd25_lazy'
        elif isinstance(module, types.ModuleType):
            name = module.__name__
        else:
            name = repr(module)
        if 'qd25_' in name:
            self.imports.append(name)

    def module(self, name):
        """Writes the module file; its path (the .py)."""
        return self.scratch.write(name + '.py', MODULE_SOURCE)

    def init(self, use_import_hook=1, import_cb=True):
        if import_cb:
            import_cb = self.import_cb
        else:
            import_cb = None
        self.client.init(use_import_hook=use_import_hook, import_cb=import_cb)
        qd.continue_run()

    @cases([('through the hook', 1), ('without the hook', 0)])
    def test_bodies_that_run_are_reported_once(self, use_import_hook):
        path = self.module('qd25_body')
        self.init(use_import_hook)
        import __builtin__
        self.assertEqual(__builtin__.__import__ is qd.import_hook, bool(use_import_hook))
        seen = []

        def program():
            import qd25_body
            import qd25_body
            seen.append(qd25_body.__file__)
            reload(qd25_body)
            seen.append(qd25_body.__file__)
        trace(program)
        # The reload loaded the compiled file; the report names the source.
        self.assertEqual(seen, [path, path + 'c'])
        self.assertEqual(qd.get_new_imports(), [path, path])
        self.assertEqual(qd.get_new_imports(), [])
        if use_import_hook:
            self.assertEqual(self.imports, ['qd25_body', 'qd25_body'])
        else:
            self.assertEqual(self.imports, [])
        # Not traced: not seen.
        reload(sys.modules['qd25_body'])
        self.assertEqual(qd.get_new_imports(), [])

    def test_connect_scan_reports_loaded_module_files(self):
        path = self.module('qd25_scan')
        self.init()
        __import__('qd25_scan')
        rel = types.ModuleType('qd25_rel')
        rel.__file__ = 'qd25_rel.pyc'
        nonstr = types.ModuleType('qd25_nonstr')
        nonstr.__file__ = 5
        longname = types.ModuleType('qd25_long')
        longname.__file__ = '/' + 'l' * 32000
        odd = {'qd25_rel': rel, 'qd25_nonstr': nonstr, 'qd25_long': longname,
               'qd25_none': None, 'qd25_int': 7,
               'qd25_lazy': LazyModule('qd25_lazy')}
        sys.modules.update(odd)
        try:
            qd.connect_module_scan()
            self.assertEqual(sys.exc_info()[0], None)
            reported = qd.get_new_imports()
        finally:
            for name in odd:
                del sys.modules[name]
        ours = [p for p in reported if 'qd25_' in p]
        ours.sort()
        self.assertEqual(ours, sorted([path, os.path.join(os.getcwd(), 'qd25_rel.py')]))
        for p in reported:
            self.assertEqual(type(p), str)
            self.assertTrue(os.path.isabs(p), p)
        # Library modules under their source names; built-in modules not at all.
        self.assertTrue(os.__file__[:-1] in reported)
        self.assertEqual(qd.get_new_imports(), [])

    def test_register_module(self):
        path = self.module('qd25_reg')
        self.init(use_import_hook=0)

        def module_with(name, file_value):
            m = types.ModuleType(name)
            if file_value is not None:
                m.__file__ = file_value
            return m
        rows = [
            (module_with('qd25_a', path), path, ['qd25_a']),
            (module_with('qd25_b', 'qd25_b.pyc'), os.path.join(os.getcwd(), 'qd25_b.py'),
             ['qd25_b']),
            (module_with('qd25_c', None), None, ['qd25_c']),
            (module_with('qd25_d', '<string>'), None, ['qd25_d']),
            (module_with('qd25_e', 3), None, ['qd25_e']),
            ('qd25_not_a_module', None, ["'qd25_not_a_module'"]),
        ]
        for arg, result, callbacks in rows:
            self.imports = []
            self.assertEqual(qd.register_module(arg), result)
            self.assertEqual(self.imports, callbacks)
        # A failing look-up is the caller's, with no callback.
        self.imports = []
        lazy = LazyModule('qd25_lazy')
        self.assertRaises(RuntimeError, qd.register_module, lazy)
        self.assertEqual(self.imports, [])
        self.assertRaises(TypeError, qd.register_module)
        self.assertEqual(qd.get_new_imports(), [])

    def test_set_import_cb_none_keeps_the_breakpoint_transfer(self):
        path = self.module('qd25_cb')
        self.init()
        qd.set_break(path, G_LINE, 1, 0, None, 0)
        qd.set_import_cb(None)

        def program():
            import qd25_cb
            qd25_cb.g()
        trace(program)
        self.assertEqual(self.imports, [])
        self.assertEqual(self.client.log, ['line g:%d' % G_LINE])
        qd.set_import_cb(self.import_cb, 'ignored')
        self.module('qd25_cb2')
        trace(__import__, 'qd25_cb2')
        # The start of tracing reported the module already loaded, then the import.
        self.assertEqual(self.imports, ['qd25_cb', 'qd25_cb2'])
        self.assertRaises(IndexError, qd.set_import_cb)

    @cases([
        ('relative name', 'relative', False),
        ('symlink', 'symlink', False),
        ('compiled name', 'compiled', False),
        ('relative name, imported by another thread', 'relative', True),
        ('symlink, imported by another thread', 'symlink', True),
        ('compiled name, imported by another thread', 'compiled', True),
    ])
    def test_breakpoint_under_another_name(self, kind, other_thread):
        path = self.module('qd25_bp')
        os.chdir(self.scratch.dir)
        if kind == 'relative':
            name = 'qd25_bp.py'
        elif kind == 'symlink':
            name = self.scratch.path('qd25_bp_link.py')
            os.symlink(path, name)
        else:
            name = path + 'c'
        self.init()
        qd.set_break(name, G_LINE, 1, 0, None, 0)

        def program():
            if other_thread:
                t = threading.Thread(target=__import__, args=('qd25_bp',))
                t.start()
                t.join()
            else:
                __import__('qd25_bp')
            sys.modules['qd25_bp'].g()
        trace(program)
        self.assertEqual(self.client.log, ['line g:%d' % G_LINE])
        self.assertEqual(self.imports, ['qd25_bp'])

    def test_many_imports_reloads_and_scans(self):
        self.module('qd25_many')
        self.init()

        def program():
            for i in range(1000):
                sys.modules.pop('qd25_many', None)
                m = __import__('qd25_many')
                reload(m)
                qd.connect_module_scan()
                qd.register_module(m)
                qd.get_new_imports()
        trace(program)

    @cases([
        ('no breakpoints', None),
        ('false conditions', (1, 0, '0', 0)),
        ('huge ignore counts', (1, 0, None, 2000000000)),
        ('temporaries that never fire', (1, 1, '0', 0)),
        ('disabled', (0, 0, None, 0)),
        ('a file that does not exist', 'nowhere'),
    ])
    def test_reimports_under_breakpoints_leave_the_total_as_it_was(self, kind):
        # The suite's leak hunt: a test module imported afresh again and
        # again while tracing goes on, the totals taken between rounds.
        # Code that goes must take everything the tracer kept for it.
        path = self.scratch.write('qd25_again.py', REIMPORTED_SOURCE)
        self.init(import_cb=False)  # our callback keeps the names
        if kind == 'nowhere':
            for line in range(1, 12):
                qd.set_break('/qd25/nowhere/qd25_again.py', line, 1, 0, None, 0)
        elif kind is not None:
            for line in range(1, 12):
                qd.set_break(path, line, *kind)
        rounds = 8
        totals = [0] * rounds

        def program():
            for i in range(rounds):
                sys.modules.pop('qd25_again', None)
                m = __import__('qd25_again')
                m.run()
                reload(m).run()
                m = None
                # What a connected client takes from time to time.
                qd.get_new_imports()
                sys.exc_clear()
                gc.collect()
                totals[i] = sys.gettotalrefcount()
        trace(program)
        self.assertEqual(self.client.log, [])
        deltas = [totals[i] - totals[i - 1] for i in range(3, rounds)]
        self.assertEqual(deltas, [0] * len(deltas), totals)

ModulesTest = expand_cases(ModulesTest)
