"""The line decision on real programs: which lines of a code object can stop
is worked out once and kept until the store, the module table or the
pathname table changes. Each test has breakpoints of other files on the
lines it runs, so that every line reaches the decision, and checks that
what was kept follows every change: breakpoints set, cleared, enabled and
disabled while the program runs, modules imported later, files known under
two names, a breakpoint set after its code first ran, code longer than a
machine word of lines, and the code objects of a reloaded module."""
import os
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases, trace

# A loop whose body and step run on every pass; hook(i) runs first in each.
LOOP = '''\
def work(n, hook):
    i = 0
    while i < n:
        hook(i)
        x = i
        i = i + 1
    return x
'''
BODY, STEP = 5, 6
CHANGE_AT = 2


def long_function(lines):
    """A function of `lines` assignment lines after its def line, run in a
    loop of `passes`; line k of the file is assignment k - 2."""
    text = 'def long(passes):\n    for p in range(passes):\n'
    for k in range(lines):
        text += '        v%d = p\n' % k
    return text + '    return p\n'


class LineDecisionTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self.stops = []
        self.client.on_stop = lambda kind, frame: self.stops.append(
            (os.path.basename(frame.f_code.co_filename), frame.f_lineno,
             frame.f_locals.get('i')))

    def other_files(self, lines, files=3):
        """Breakpoints on `lines` in files the program never runs."""
        for k in range(files):
            other = self.scratch.write('qd25_never%d.py' % k, 'y = 1\n' * (max(lines) + 2))
            for line in lines:
                qd.set_break(other, line, 1, 0, None, 0)

    def load(self, name, text, directory=None):
        path = self.scratch.write(os.path.join(directory or '', name + '.py'), text)
        g = {'__name__': name, '__file__': path}
        exec compile(text, path, 'exec') in g
        return path, g


class ChangedWhileRunningTest(LineDecisionTest):

    @cases([
        # name, set up before the run (path), change at i == CHANGE_AT (path), stops (i)
        ('set', None, lambda p: qd.set_break(p, BODY, 1, 0, None, 0), [2, 3, 4]),
        ('cleared', lambda p: qd.set_break(p, BODY, 1, 0, None, 0),
         lambda p: qd.clear_breaks(p, BODY), [0, 1]),
        ('enabled', lambda p: qd.set_break(p, BODY, 0, 0, None, 0),
         lambda p: qd.enable_breaks(p, BODY, 1), [2, 3, 4]),
        ('disabled', lambda p: qd.set_break(p, BODY, 1, 0, None, 0),
         lambda p: qd.enable_breaks(p, BODY, 0), [0, 1]),
        ('all cleared', lambda p: qd.set_break(p, BODY, 1, 0, None, 0),
         lambda p: qd.clear_all_breaks(), [0, 1]),
        ('moved to the step line', lambda p: qd.set_break(p, BODY, 1, 0, None, 0),
         lambda p: (qd.clear_breaks(p, BODY), qd.set_break(p, STEP, 1, 0, None, 0)),
         [0, 1, 2, 3, 4]),
    ])
    def test_takes_effect_at_the_next_event(self, before, change, stops):
        self.client.init()
        self.other_files([BODY, STEP])
        path, g = self.load('qd25_loop', LOOP)
        if before is not None:
            before(path)
        def hook(i):
            if i == CHANGE_AT:
                change(path)
        qd.continue_run()
        trace(g['work'], 5, hook)
        self.assertEqual([i for name, line, i in self.stops], stops)

ChangedWhileRunningTest = expand_cases(ChangedWhileRunningTest)


class FileBindingTest(LineDecisionTest):

    @cases([
        # name, use_import_hook, breakpoint names the link (else the real file)
        ('through the hook', 1, False),
        ('without the hook', 0, False),
        ('under a linked directory, through the hook', 1, True),
        ('under a linked directory, without the hook', 0, True),
    ])
    def test_module_imported_later_binds(self, hook, on_link):
        self.client.init(use_import_hook=hook)
        self.other_files([BODY, STEP])
        real = self.scratch.write(os.path.join('real', 'qd25_later.py'), LOOP)
        link = self.scratch.path('linked')
        os.symlink(os.path.dirname(real), link)
        # Imported through the other name of the directory: the breakpoint
        # names one file, the interpreter the other.
        if on_link:
            qd.set_break(os.path.join(link, 'qd25_later.py'), BODY, 1, 0, None, 0)
            sys.path.insert(0, os.path.dirname(real))
        else:
            qd.set_break(real, BODY, 1, 0, None, 0)
            sys.path.insert(0, link)
        def run():
            module = __import__('qd25_later')
            return module.work(3, lambda i: None)
        try:
            qd.continue_run()
            trace(run)
        finally:
            del sys.path[0]
        self.assertEqual(self.stops, [('qd25_later.py', BODY, 0), ('qd25_later.py', BODY, 1),
                                      ('qd25_later.py', BODY, 2)])

    def test_symlinked_file_binds_both_ways(self):
        self.client.init()
        self.other_files([BODY, STEP])
        real, g = self.load('qd25_real', LOOP)
        link = self.scratch.path('qd25_link.py')
        os.symlink(real, link)
        qd.set_break(link, BODY, 1, 0, None, 0)
        qd.continue_run()
        trace(g['work'], 2, lambda i: None)
        self.assertEqual([i for name, line, i in self.stops], [0, 1])
        # The link's code, the real file's breakpoint: the same file.
        qd.clear_breaks(link, BODY)
        qd.set_break(real, STEP, 1, 0, None, 0)
        g2 = {'__name__': 'qd25_link', '__file__': link}
        exec compile(LOOP, link, 'exec') in g2
        del self.stops[:]
        qd.continue_run()
        trace(g2['work'], 2, lambda i: None)
        self.assertEqual([i for name, line, i in self.stops], [0, 1])

    def test_breakpoint_set_after_the_code_first_ran(self):
        self.client.init()
        self.other_files([BODY, STEP])
        path, g = self.load('qd25_first', LOOP)
        qd.continue_run()
        trace(g['work'], 3, lambda i: None)  # every line decided: none stops
        self.assertEqual(self.stops, [])
        qd.set_break(path, STEP, 1, 0, 'i == 1', 0)
        qd.continue_run()
        trace(g['work'], 3, lambda i: None)
        self.assertEqual(self.stops, [('qd25_first.py', STEP, 1)])

    @cases([
        # name, lines of the function, breakpoint lines of its file
        ('lines past the first word', 100, [70, 101]),
        ('first and last line', 100, [3, 102]),
        ('exactly one word', 32, [3, 34]),
    ])
    def test_long_code(self, lines, breaks):
        self.client.init()
        self.other_files(range(3, lines + 3))
        path, g = self.load('qd25_long', long_function(lines))
        for line in breaks:
            qd.set_break(path, line, 1, 0, None, 0)
        qd.continue_run()
        trace(g['long'], 2)
        self.assertEqual([line for name, line, i in self.stops], breaks * 2)

    def test_reloaded_module_code_stops(self):
        self.client.init(use_import_hook=1)
        self.other_files([BODY, STEP])
        path = self.scratch.write('qd25_reloaded.py', LOOP)
        sys.path.insert(0, self.scratch.dir)
        try:
            module = __import__('qd25_reloaded')
            qd.set_break(path, BODY, 1, 0, None, 0)
            qd.continue_run()
            trace(module.work, 1, lambda i: None)
            # The edited file gets new code objects, one line further down.
            self.scratch.write('qd25_reloaded.py', '\n' + LOOP)
            os.remove(path + 'c')
            trace(reload, module)
            qd.clear_breaks(path, BODY)
            qd.set_break(path, BODY + 1, 1, 0, None, 0)
            qd.continue_run()
            trace(module.work, 2, lambda i: None)
        finally:
            del sys.path[0]
        self.assertEqual(self.stops, [('qd25_reloaded.py', BODY, 0),
                                      ('qd25_reloaded.py', BODY + 1, 0),
                                      ('qd25_reloaded.py', BODY + 1, 1)])

    @cases([
        # name, lines the line table moves the code by
        ('a line table a little past the record limit', 400 * 255),
        ('within the record limit', 200 * 255),
    ])
    def test_code_whose_line_table_spans_far(self, shift):
        # A line table built by the program moves every line of the code far
        # below its first: the decision still finds its file's breakpoint.
        import new
        self.client.init()
        path, g = self.load('qd25_far', LOOP)
        c = g['work'].func_code
        lnotab = '\x00\xff' * (shift // 255) + c.co_lnotab
        far = new.code(c.co_argcount, c.co_nlocals, c.co_stacksize, c.co_flags, c.co_code,
                       c.co_consts, c.co_names, c.co_varnames, c.co_filename, c.co_name,
                       c.co_firstlineno, lnotab)
        work = new.function(far, g)
        self.other_files([BODY + shift, STEP + shift])
        qd.set_break(path, BODY + shift, 1, 0, None, 0)
        qd.continue_run()
        trace(work, 3, lambda i: None)
        self.assertEqual(self.stops, [('qd25_far.py', BODY + shift, i) for i in range(3)])

FileBindingTest = expand_cases(FileBindingTest)


if __name__ == '__main__':
    unittest.main()
