"""File names in the real interpreter: the absolute name of a frame's file
(get_frame_file) and breakpoints that stop in modules found through
absolute, relative and symlinked path entries, from source and from compiled
files, with and without the import hook."""
import gc
import os
import py_compile
import shutil
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, trace, trace_call, trace_code

TARGET = '''\
def target(x):
    y = x + 1
    return y
'''
LINE = 2


def import_and_call():
    return __import__('qd25_target').target(1)


class FrameFileTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self._cwd = os.getcwd()
        self._path = list(sys.path)

    def tearDown(self):
        os.chdir(self._cwd)
        sys.path[:] = self._path
        TracerTest.tearDown(self)

    def place_module(self, entry, compiled):
        """Writes the target module and returns (the sys.path entry to use,
        the directory the interpreter finds it in)."""
        lib = self.scratch.path('lib')
        self.scratch.write('lib/qd25_target.py', TARGET)
        os.chdir(self.scratch.dir)
        if compiled:
            py_compile.compile(os.path.join(lib, 'qd25_target.py'))
        if entry == 'abs':
            return lib, lib
        if entry == 'rel':
            return 'lib', lib
        if entry == 'link':
            os.symlink(lib, self.scratch.path('link'))
            return self.scratch.path('link'), self.scratch.path('link')
        if entry == 'moved':
            # The compiled file alone, moved: its code keeps the name it was
            # compiled with, its module's __file__ is where it was found.
            moved = self.scratch.path('moved')
            os.makedirs(moved)
            shutil.move(os.path.join(lib, 'qd25_target.pyc'), moved)
            os.remove(os.path.join(lib, 'qd25_target.py'))
            return moved, moved
        raise ValueError(entry)

    @cases([
        # name, path entry, compiled first, name of the breakpoint's file,
        # import hook
        ('absolute entry', 'abs', False, 'abs', 0),
        ('absolute entry through the hook', 'abs', False, 'abs', 1),
        ('relative entry', 'rel', False, 'abs', 0),
        ('relative entry, relative breakpoint name, hook', 'rel', False, 'rel', 1),
        ('compiled file', 'abs', True, 'abs', 0),
        ('compiled file through the hook', 'abs', True, 'abs', 1),
        ('symlinked directory, breakpoint on the real file', 'link', False, 'real', 0),
        ('symlinked directory through the hook', 'link', False, 'real', 1),
        ('breakpoint named through a link', 'abs', False, 'link', 0),
        ('moved compiled file', 'moved', True, 'abs', 0),
        # Breakpoint files not resolved against loaded modules: every
        # decision compares the files themselves.
        ('no resolution, compiled file', 'abs', True, 'abs', 1, 0),
        ('no resolution, symlinked directory', 'link', False, 'real', 0, 0),
        ('no resolution, relative breakpoint name', 'rel', False, 'rel', 0, 0),
    ])
    def test_breakpoint_stops_and_names_the_file(self, entry, compiled, bp_form, hook,
                                                  resolve=1):
        path_entry, found_in = self.place_module(entry, compiled)
        sys.path.insert(0, path_entry)
        expected = os.path.join(found_in, 'qd25_target.py')
        if bp_form == 'abs':
            bp_file = expected
        elif bp_form == 'rel':
            bp_file = os.path.join(path_entry, 'qd25_target.py')
        elif bp_form == 'real':
            bp_file = self.scratch.path('lib/qd25_target.py')
        else:
            os.symlink(found_in, self.scratch.path('alias'))
            bp_file = self.scratch.path('alias/qd25_target.py')
        seen = []
        def look(frame):
            before = qd.get_frame_file(frame)
            os.chdir('/')
            # Resolved once: a later change of directory changes nothing.
            seen.append((before, qd.get_frame_file(frame)))
            os.chdir(self.scratch.dir)
        self.client.commands = [look]
        self.client.init(use_import_hook=hook, resolve_bp_files=resolve)
        qd.set_break(bp_file, LINE, 1, 0, None, 0)
        qd.continue_run()
        self.assertEqual(trace_call(import_and_call), 2)
        self.assertEqual(self.client.log[0], 'line target:%d' % LINE)
        self.assertEqual(seen, [(expected, expected)])
        self.assertEqual(qd.get_breaks(bp_file, LINE), [(1, 1, 0, None, 0, 1)])

    @cases([
        # name, co_filename, globals, expected (relative names are joined
        # with the current directory)
        ('__file__ wins, compiled name cut', '/b/other.py', {'__file__': '/a/m.pyc'}, '/a/m.py'),
        ('optimised compiled name cut', '/b/other.py', {'__file__': '/a/m.pyo'}, '/a/m.py'),
        ('unicode __file__ ignored', '/b/other.py', {'__file__': u'/a/m.py'}, '/b/other.py'),
        ('no __file__', 'rel/x.py', {}, 'rel/x.py'),
        ('dot components folded', 'a/./b/../c.py', {}, 'a/c.py'),
        ('absolute name kept as it is', '/a/../b.py', {}, '/a/../b.py'),
        ('code from a string', '<string>', {}, '<string>'),
    ])
    def test_get_frame_file(self, co_filename, globals_, expected):
        os.chdir(self.scratch.dir)
        self.client.init()
        g = {'sys': sys}
        g.update(globals_)
        exec compile('frame = sys._getframe()', co_filename, 'exec') in g
        self.assertEqual(qd.get_frame_file(g['frame']), os.path.join(self.scratch.dir, expected))
        del g['frame']

    def test_get_frame_file_errors(self):
        self.client.init()
        for args, message in [((5,), 'get_frame_file() argument 1 must be frame, not int'),
                              ((), 'get_frame_file() takes exactly 1 argument (0 given)')]:
            try:
                qd.get_frame_file(*args)
            except TypeError, e:
                self.assertEqual(str(e), message)
            else:
                self.fail('get_frame_file%r accepted' % (args,))

FrameFileTest = expand_cases(FrameFileTest)


LAMBDAS = '(%s)' % ', '.join(['lambda: %d' % i for i in range(10)])


class CodeNamesTest(TracerTest):
    """The names the module keeps for code objects: as many as the code
    alive needs, however fast a program makes code under file names."""

    def totals_while_compiling(self, name, text, count, checkpoints, keep_bytecode):
        """The reference totals at checkpoints of a traced loop evaluating
        text compiled under name; with keep_bytecode the bytecode strings of
        the code and of the code nested in it outlive them a moment."""
        totals = [0] * checkpoints
        every = count // checkpoints
        code_type = type(compile('1', name, 'eval'))

        def program():
            for i in xrange(count):
                code = compile(text, name, 'eval')
                # Not the frame's locals, which would keep the code a while.
                eval(code, {})
                if keep_bytecode:
                    held = [code.co_code] + [c.co_code for c in code.co_consts
                                             if type(c) is code_type]
                    del code
                    del held
                if i % every == every - 1:
                    # Each run of code with its globals as its locals is a
                    # module body reported, until the client takes them.
                    qd.get_new_imports()
                    totals[i // every] = sys.gettotalrefcount()
        self.client.init()
        qd.continue_run()
        trace(program)
        return totals

    @cases([
        ('doctest names', '<doctest x[0]>', '1', 3000, False, 0),
        ('a file that does not exist', '/qd25/no/such/file.py', '1', 3000, False, 0),
        ('code from a string', '<string>', '1', 3000, False, 0),
        # Eleven code objects a compile, which one call registers at once,
        # faster than the collection's slices go; only the table holds their
        # strings then, and a sweep must find them.
        ('doctest names, bytecode outliving its code', '<doctest x[0]>', LAMBDAS, 2500,
         True, 6000),
        ('code from a string, bytecode outliving its code', '<string>', LAMBDAS, 500,
         True, 0),
    ])
    def test_code_made_fast_leaves_the_total_flat(self, name, text, count, keep_bytecode,
                                                  spread):
        totals = self.totals_while_compiling(name, text, count, 10, keep_bytecode)
        # Code that goes takes its name with it. A name whose bytecode string
        # the program held longer waits at most for the table to double,
        # from a few thousand entries: code made at any rate never holds more.
        self.assertTrue(max(totals) - min(totals) <= spread, totals)

    def test_a_reset_keeps_the_names_of_live_code_only(self):
        # What a session leaves behind must not depend on how far the
        # collection of dead names had got: totals of runs compared by the
        # leak check would wander.
        path = self.scratch.write('qd25_made.py', 'x = 1\n')
        text = open(path).read()

        def session(count):
            self.client.init()
            qd.continue_run()

            def program():
                for i in xrange(count):
                    exec compile(text, path, 'exec') in {}
            trace(program)
            qd.destroy()
            sys.exc_clear()
            gc.collect()
            return sys.gettotalrefcount()
        counts = (1, 1500, 1, 2500, 2)
        totals = [0] * len(counts)
        session(1)
        for i in range(len(counts)):
            totals[i] = session(counts[i])
        self.assertEqual(totals, [totals[0]] * len(counts))

CodeNamesTest = expand_cases(CodeNamesTest)


PATH_BUF = 32000    # the module's buffer for names, its last byte the NUL
NAME_INLINE = 256   # the bytes of a name copied in place, its NUL included


class S(str):
    pass


def frame_maker(co_filename, globals_):
    """A function of co_filename over globals_ that returns its own frame."""
    g = {'sys': sys}
    g.update(globals_)
    exec compile('def make():\n    return sys._getframe()\n', co_filename, 'exec') in g
    return g['make'], g


class FrameFileNamesTest(TracerTest):
    """Names as get_frame_file gives them; HERE stands for the current
    directory."""

    def setUp(self):
        TracerTest.setUp(self)
        self._cwd = os.getcwd()
        os.chdir(self.scratch.dir)
        self.here = os.getcwd()
        self.client.init()

    def tearDown(self):
        os.chdir(self._cwd)
        TracerTest.tearDown(self)

    def file_of(self, fn):
        return qd.get_frame_file(fn()).replace(self.here, 'HERE')

    @cases([
        # name, __file__ (None: none), co_filename, expected
        ('a library keeps its ending', '/a/time.so', '/b/other.py', '/a/time.so'),
        ('no ending', '/a/doc', '/b/other.py', '/a/doc'),
        ('a name of one letter c', '/a/c', '/b/other.py', '/a/c'),
        ('a str subtype is not taken', S('/a/s.py'), '/b/other.py', '/b/other.py'),
        ('an int is not taken', 5, '/b/other.py', '/b/other.py'),
        ('compiled code name cut', None, '/b/other.pyo', '/b/other.py'),
        ('relative compiled code name', None, 'rel/mod.pyc', 'HERE/rel/mod.py'),
        ('empty __file__: nothing cut', '', '/b/other.py', 'HERE'),
        # The buffer holds PATH_BUF - 1 bytes: a longer __file__ is not passed
        # over to the code's name.
        ('__file__ that fills the buffer', '/' + 'a' * (PATH_BUF - 2), '/b/other.py',
         '/' + 'a' * (PATH_BUF - 2)),
        ('__file__ one byte longer', '/' + 'a' * (PATH_BUF - 1), '/b/other.py', 'HERE/<string>'),
        ('__file__ two bytes longer', '/' + 'b' * PATH_BUF, '/b/other.py', 'HERE/<string>'),
        # A relative name that fits grows past the buffer once made absolute.
        ('relative code name that fills the buffer', None, 'r' * (PATH_BUF - 1),
         'HERE/' + 'r' * (PATH_BUF - 1)),
        # Names are copied in place up to NAME_INLINE - 1 bytes, longer ones to
        # the heap; the compiled ending is cut on the copy either way.
        ('compiled __file__ that fills the in-place copy',
         '/' + 'i' * (NAME_INLINE - 6) + '.pyc', '/b/other.py', '/' + 'i' * (NAME_INLINE - 6) + '.py'),
        ('compiled __file__ one byte past it',
         '/' + 'j' * (NAME_INLINE - 5) + '.pyc', '/b/other.py', '/' + 'j' * (NAME_INLINE - 5) + '.py'),
        ('compiled __file__ two bytes past it',
         '/' + 'k' * (NAME_INLINE - 4) + '.pyo', '/b/other.py', '/' + 'k' * (NAME_INLINE - 4) + '.py'),
    ])
    def test_names(self, file_attr, co_filename, expected):
        globals_ = {}
        if file_attr is not None:
            globals_['__file__'] = file_attr
        fn, g = frame_maker(co_filename, globals_)
        got = self.file_of(fn)
        self.assertEqual((len(got), got), (len(expected), expected))
        g.clear()

    def test_call_event_registers_the_code_objects_name(self):
        fn, g = frame_maker('/x/first.pyc', {'__file__': '/x/g.py'})
        self.assertEqual(self.file_of(fn), '/x/g.py')   # not yet registered: __file__ wins
        trace_call(fn)
        # The call event registered co_filename alone, and the name stays.
        self.assertEqual(self.file_of(fn), '/x/first.py')
        g['__file__'] = '/x/changed.py'
        self.assertEqual(self.file_of(fn), '/x/first.py')
        g.clear()

    def test_registered_names_survive_a_change_of_directory(self):
        # Pseudo names of code made from strings are not registered.
        names = [('kept_rel.py', True), ('<other>', True), ('<string>', False),
                 ('<freeze>', False), ('<lambda>', False)]
        fns = []
        for name, registered in names:
            fn, g = frame_maker(name, {})
            trace_call(fn)
            fns.append(fn)
        qd.reset()      # a fresh file cache: only the names table remembers
        elsewhere = os.path.join(self.scratch.dir, 'elsewhere')
        os.mkdir(elsewhere)
        os.chdir(elsewhere)
        got = [qd.get_frame_file(fn()) for fn in fns]
        self.assertEqual(got, [os.path.join(registered and self.here or os.getcwd(), name)
                               for name, registered in names])

    def test_module_level_code_is_registered_with_its_file_attribute(self):
        # At its call event: a later change of __file__ is not seen.
        code = compile('__file__ = "/s/changed.py"\nfound = qd.get_frame_file(sys._getframe())\n',
                       '/s/other.py', 'exec')
        g = {'__name__': 'qd25_script', '__file__': '/s/script.pyc', 'qd': qd, 'sys': sys}
        trace_code(code, g)
        self.assertEqual(g['found'], '/s/script.py')

    def test_module_level_code_renames_the_code_compiled_inside_it(self):
        # Module-level code hands its name to the code among its constants,
        # replacing a name a function's own call event registered earlier.
        import new
        g = {'__file__': '/m/mod.pyc'}
        known, kg = frame_maker('/elsewhere/known.pyc', g)
        fresh, fg = frame_maker('/elsewhere/fresh.py', g)
        trace_call(known)
        self.assertEqual(self.file_of(known), '/elsewhere/known.py')
        c = compile('x = 1\n', '/m/other.py', 'exec')
        body = new.code(c.co_argcount, c.co_nlocals, c.co_stacksize, c.co_flags, c.co_code,
                        c.co_consts + (known.func_code, fresh.func_code), c.co_names,
                        c.co_varnames, c.co_filename, c.co_name, c.co_firstlineno, c.co_lnotab)
        trace_code(body, kg)
        self.assertEqual((self.file_of(known), self.file_of(fresh)), ('/m/mod.py', '/m/mod.py'))
        kg.clear()
        fg.clear()

FrameFileNamesTest = expand_cases(FrameFileNamesTest)


if __name__ == '__main__':
    unittest.main()
