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
from qdtest import TracerTest, trace, cases, expand_cases, trace_code, ALL_DEPTHS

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
        uni = types.ModuleType('qd25_unicode')
        uni.__file__ = u'/u/qd25_unicode.py'
        odd = {'qd25_rel': rel, 'qd25_nonstr': nonstr, 'qd25_long': longname, 'qd25_unicode': uni,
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



class SharedModules(object):
    """Stands for sys.modules: values() hands out one shared list."""

    def __init__(self, shared):
        self.shared = shared

    def values(self):
        return self.shared


class ValuesRaise(object):

    def values(self):
        raise RuntimeError('no values')


class ModuleScanTest(TracerTest):
    """The scans of sys.modules that each start of tracing and the connect
    scan make."""

    def setUp(self):
        TracerTest.setUp(self)
        self.cwd = os.getcwd()
        self.sys_modules = sys.modules
        sys.path.insert(0, self.scratch.dir)
        self.imports = []

    def tearDown(self):
        sys.modules = self.sys_modules
        os.chdir(self.cwd)
        sys.path.remove(self.scratch.dir)
        TracerTest.tearDown(self)
        self.imports = None

    def import_cb(self, module):
        name = getattr(module, '__name__', '')
        if isinstance(module, types.ModuleType) and 'qd25_' in name:
            self.imports.append(name)

    def test_start_of_tracing_registers_the_loaded_modules(self):
        # It calls the import callback for each, binds its breakpoints, and
        # skips what is not a module or fails its look-up, leaving no error.
        path = self.scratch.write('qd25_pre.py', MODULE_SOURCE)
        link = self.scratch.path('qd25_pre_link.py')
        os.symlink(path, link)
        __import__('qd25_pre')
        self.client.init(use_import_hook=0, import_cb=self.import_cb)
        odd = {'qd25_none': None, 'qd25_int': 7, 'qd25_lazy': LazyModule('qd25_lazy')}
        sys.modules.update(odd)
        try:
            qd.set_break(link, G_LINE, 1, 0, None, 0)
            qd.continue_run()
            pending = []
            def program():
                pending.append(sys.exc_info()[0])
                sys.modules['qd25_pre'].g()
            trace(program)
        finally:
            for name in odd:
                del sys.modules[name]
        self.assertEqual(pending, [None])
        self.assertEqual(self.imports, ['qd25_pre'])
        self.assertEqual(self.client.log, ['line g:%d' % G_LINE])

    @cases([
        ('an int', 5),
        ('a tuple of modules', (os,)),
        ('values() raising', ValuesRaise()),
        ('missing', None),
    ])
    def test_scans_of_a_replaced_or_missing_sys_modules(self, replacement):
        # Both scans find nothing to report or register, and leave no error.
        self.client.init(use_import_hook=1, import_cb=self.import_cb)
        self.scratch.write('qd25_seen.py', 'x = 1\n')
        __import__('qd25_seen')
        qd.get_new_imports()
        self.imports = []
        if replacement is None:
            del sys.modules
        else:
            sys.modules = replacement
        try:
            for _ in [0]:   # an error left set would be raised at the loop's end
                qd.start_trace(0, ALL_DEPTHS)
                qd.connect_module_scan()
                qd.stop_trace()
            pending = sys.exc_info()[0]
        finally:
            sys.modules = self.sys_modules
        self.assertEqual(pending, None)
        self.assertEqual(qd.get_new_imports(), [])
        self.assertEqual(self.imports, [])

    def test_scan_holds_each_module_while_it_is_registered(self):
        # A module subtype's look-up may change the very list that values()
        # handed out, dropping the module but for the scan's own reference.
        shared = []
        file_name = self.scratch.path('qd25_only_here.py')

        class SelfDropping(types.ModuleType):
            def __getattribute__(self, name):
                shared[0] = None
                return {'__file__': file_name}
        shared.append(SelfDropping('qd25_only_here'))
        seen = []
        def import_cb(module):
            seen.append(type(module).__name__)
        self.client.init(use_import_hook=0, import_cb=import_cb)
        sys.modules = SharedModules(shared)
        try:
            qd.start_trace(0, ALL_DEPTHS)
            qd.stop_trace()
        finally:
            sys.modules = self.sys_modules
        self.assertEqual(seen, ['SelfDropping'])
        self.assertEqual(shared, [None])

    @cases([
        # name, co_name, file name, reported
        ('<module>', '<module>', 'qd25_code1.py', True),
        ('?', '?', 'qd25_code2.py', True),
        ('another name', 'main', 'qd25_code3.py', False),
        ('code from a string', '<module>', '<string>', False),
    ])
    def test_module_level_code_is_told_by_its_name(self, co_name, filename, reported):
        # Flags of module-level code whatever the name (the frame's locals
        # are its globals): only the name tells.
        import new
        os.chdir(self.scratch.dir)
        self.client.init(use_import_hook=0)
        c = compile('x = 1\n', filename, 'exec')
        code = new.code(c.co_argcount, c.co_nlocals, c.co_stacksize, c.co_flags, c.co_code,
                        c.co_consts, c.co_names, c.co_varnames, c.co_filename, co_name,
                        c.co_firstlineno, c.co_lnotab)
        qd.continue_run()
        trace_code(code, {'__builtins__': __builtins__})
        expected = []
        if reported:
            expected = [os.path.join(self.scratch.dir, filename)]
        self.assertEqual(qd.get_new_imports(), expected)

ModuleScanTest = expand_cases(ModuleScanTest)
