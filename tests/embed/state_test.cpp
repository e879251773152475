// What the commands leave in the tracer's state record, read through the test
// seam as counts: the breakpoint store's lines and chains, the changed list,
// the registered-module table (filled through the two registration paths of
// the seam as well as by imports), the ignored exception locations and the
// pathname table. A stop answers the same whether or not a cleared line's
// entry stays behind or a refused command leaves half a record, so only these
// counts show it. The sessions read them through the `seam` probe module.
#include "embed.h"

#include "seam/module_seam.h"

#include <dlfcn.h>

#include <string>

void *quarnel_seam_lookup(const char *name) {
    static void *handle = dlopen(QUARNEL_EMBED_MODULE_DIR "/quarnel25pydebug.so", RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

namespace {

PyObject *seam_missing(const char *name) {
    PyErr_Format(PyExc_RuntimeError, "the test build of the module has no %s", name);
    return nullptr;
}
#define SEAM_OR_FAIL(fn, name)                  \
    auto fn = QUARNEL_SEAM(name);               \
    if (fn == nullptr) return seam_missing(#name)

PyObject *probe_breakpoint_lines(PyObject *, PyObject *) {
    SEAM_OR_FAIL(fn, quarnel_seam_breakpoint_lines);
    return PyInt_FromLong(fn());
}
PyObject *probe_line_records(PyObject *, PyObject *args) {
    int line = 0;
    if (!PyArg_ParseTuple(args, "i", &line)) return nullptr;
    SEAM_OR_FAIL(fn, quarnel_seam_line_records);
    return PyInt_FromLong(fn(line));
}
// The resolved file of the line's index-th record, None while unresolved.
PyObject *probe_resolved_file(PyObject *, PyObject *args) {
    int line = 0, index = 0;
    if (!PyArg_ParseTuple(args, "ii", &line, &index)) return nullptr;
    SEAM_OR_FAIL(fn, quarnel_seam_resolved_file);
    const char *file = fn(line, index);
    if (file == nullptr) Py_RETURN_NONE;
    return PyString_FromString(file);
}
PyObject *probe_changed_records(PyObject *, PyObject *) {
    SEAM_OR_FAIL(fn, quarnel_seam_changed_records);
    return PyInt_FromLong(fn());
}
PyObject *probe_registered_modules(PyObject *, PyObject *) {
    SEAM_OR_FAIL(fn, quarnel_seam_registered_modules);
    return PyInt_FromLong(fn());
}
// The registered name for a key: None when the key is not in the table.
PyObject *probe_registered_name(PyObject *, PyObject *args) {
    const char *key = nullptr;
    if (!PyArg_ParseTuple(args, "s", &key)) return nullptr;
    SEAM_OR_FAIL(fn, quarnel_seam_registered_name);
    int present = 0;
    const char *name = fn(key, &present);
    if (!present) Py_RETURN_NONE;
    return PyString_FromString(name != nullptr ? name : "<NULL>");
}
PyObject *probe_exception_filter_lines(PyObject *, PyObject *) {
    SEAM_OR_FAIL(fn, quarnel_seam_exception_filter_lines);
    return PyInt_FromLong(fn());
}
PyObject *probe_pathname_entries(PyObject *, PyObject *) {
    SEAM_OR_FAIL(fn, quarnel_seam_pathname_entries);
    return PyInt_FromLong(fn());
}
PyObject *probe_path_buffer_size(PyObject *, PyObject *) {
    SEAM_OR_FAIL(fn, quarnel_seam_path_buffer_size);
    return PyInt_FromLong(fn());
}
// The two registration paths the import hook and the module scan take.
PyObject *probe_register_file(PyObject *, PyObject *args) {
    const char *path = nullptr;
    if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
    SEAM_OR_FAIL(fn, quarnel_seam_resolve_bp_filenames);
    fn(path);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}
PyObject *probe_register_module(PyObject *, PyObject *args) {
    PyObject *module = nullptr;
    if (!PyArg_ParseTuple(args, "O", &module)) return nullptr;
    SEAM_OR_FAIL(fn, quarnel_seam_xfer_module_bps);
    fn(module);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kProbe[] = {
    {"breakpoint_lines", probe_breakpoint_lines, METH_NOARGS, nullptr},
    {"line_records", probe_line_records, METH_VARARGS, nullptr},
    {"resolved_file", probe_resolved_file, METH_VARARGS, nullptr},
    {"changed_records", probe_changed_records, METH_NOARGS, nullptr},
    {"registered_modules", probe_registered_modules, METH_NOARGS, nullptr},
    {"registered_name", probe_registered_name, METH_VARARGS, nullptr},
    {"exception_filter_lines", probe_exception_filter_lines, METH_NOARGS, nullptr},
    {"pathname_entries", probe_pathname_entries, METH_NOARGS, nullptr},
    {"path_buffer_size", probe_path_buffer_size, METH_NOARGS, nullptr},
    {"register_file", probe_register_file, METH_VARARGS, nullptr},
    {"register_module", probe_register_module, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

class StateRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Py_InitModule4("seam", kProbe, nullptr, nullptr, PYTHON_API_VERSION); }

    static std::string session(const std::string &body) {
        return embed::run_ok("import os, sys, qdtest, seam\nqd = qdtest.qd\n" + body +
                             "\nqd.destroy()\nqd.reset()\n");
    }
};

TEST_F(StateRecord, StoreLinesLiveExactlyAsLongAsTheirChains) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
qdtest.Client().init()
def check(lines, records, what):
    got = (seam.breakpoint_lines(), [seam.line_records(n) for n in (10, 20)])
    assert got == (lines, records), (what, got)
qd.set_break('/p/a.py', 10, 1, 0, None, 0)
qd.set_break('/p/b.py', 10, 1, 0, None, 0)
qd.set_break('/p/a.py', 20, 1, 0, None, 0)
check(2, [2, 1], 'three set')
qd.clear_breaks('/p/a.py', 10)
check(2, [1, 1], 'one of two cleared')
qd.clear_breaks('/p/b.py', 10)
check(1, [0, 1], 'a line emptied')
qd.clear_breaks('/p/a.py', 20)
check(0, [0, 0], 'all cleared')
qd.clear_breaks('/p/a.py', 20)
check(0, [0, 0], 'cleared again')
qd.set_break('m.py', 10, 1, 0, None, 0)
qd.set_break('m.py', 10, 1, 0, None, 0)
check(1, [2, 0], 'one place twice')
qd.clear_breaks('/elsewhere/m.py', 10)
check(1, [2, 0], 'another spelling clears nothing')
qd.set_break('/p/a.py', 20, 1, 0, None, 0)
qd.clear_all_breaks()
check(0, [0, 0], 'clear_all_breaks')
qd.set_break('/p/a.py', 20, 1, 0, None, 0)
qd.reset()
check(0, [0, 0], 'reset')
# Refused commands make no record and no line.
for args in [('m.py', 10, 1, 0, 'x == 2\0 or True', 0), ('m.py', 10, 1, 0, u'\0x', 0),
             ('m.py', 10, 1, 0, 5, 0), ('m.py', 'ten', 1, 0, None, 0), ('m.py', 10, 1, 0, None)]:
    try:
        qd.set_break(*args)
    except TypeError:
        pass
    else:
        raise AssertionError(args)
    check(0, [0, 0], repr(args))
assert qd.set_break('m.py', 10, 1, 0, None, 0) == 1
for name, args in [('clear_breaks', (10, 'm.py')), ('enable_breaks', ('m.py', 10)),
                   ('ignore_breaks', ('m.py', 10, 'x')), ('set_breaks_cond', ('m.py', 10, None)),
                   ('set_breaks_cond', ('m.py', 10, 'a\0b')), ('get_breaks', ('m.py',))]:
    try:
        getattr(qd, name)(*args)
    except TypeError:
        pass
    else:
        raise AssertionError(name)
    check(1, [1, 0], name)
)"),
                  "");
    });
}

// A program whose line 4 carries a counted breakpoint that does not stop (an
// ignore count: it goes on the changed list), line 5 a temporary, line 6 a
// plain one, each stop reporting and emptying the list.
TEST_F(StateRecord, ChangedListHoldsWhatTheNextStopReportsAndNoMore) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
scratch = qdtest.Scratch('changed')
path = scratch.write('c.py', """import sys, seam
import quarnel25pydebug as qd
def f():
    a = 1
    b = 2
    c = 3
    return qd.break_here(sys._getframe())
def f2():
    a = 1
    n = seam.changed_records()
    qd.clear_breaks(__file__, 9)
    m = seam.changed_records()
    return n, m
""")
seen = []
client = qdtest.Client(files=True)
def on_stop(kind, frame):
    # Not the first line of the tracing caller, where the start stops.
    if frame.f_code.co_filename == path:
        seen.append((frame.f_lineno, seam.changed_records(), seam.breakpoint_lines()))
client.on_stop = on_stop
client.init()
qd.set_break(path, 4, 1, 0, None, 5)
qd.set_break(path, 5, 1, 1, None, 0)
qd.set_break(path, 6, 1, 0, None, 0)
g = qdtest.run_file(path)
qdtest.trace(g['f'])
# The temporary's stop reports itself fired and the ignored hit, and its
# line is gone; the stop at 6 only its own hit. The callback has the list.
assert seen == [(5, 0, 2), (6, 0, 2)], seen
assert [map(len, c) for c in client.changes[-2:]] == [[1, 1], [0, 1]], client.changes
assert seam.changed_records() == 0, seam.changed_records()
# break_here from the program counts nothing and owes nothing.
qd.set_break(path, 7, 1, 0, None, 0)
qd.stop_trace()
assert g['f']() is True
assert seam.changed_records() == 0
assert seam.breakpoint_lines() == 3, seam.breakpoint_lines()
# A record cleared while it is on the list leaves it.
qd.clear_all_breaks()
qd.set_break(path, 9, 1, 0, None, 5)
qd.set_break(path, 13, 1, 0, None, 0)
seen[:] = []
assert qdtest.trace(g['f2']) == (1, 0)
assert seen == [(13, 0, 1)], seen
assert map(len, client.changes[-1]) == [0, 1], client.changes[-1]
g.clear()
scratch.remove()
)"),
                  "");
    });
}

// The registration of a module file through the seam, as the scan and the
// import hook make it: a compiled name loses its "c", a name that does not fit
// the module's path buffer is refused (the buffer's size less one fits), and
// a name already known adds nothing.
TEST_F(StateRecord, ModuleFileRegistrationAtThePathBufferSize) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
qdtest.Client().init()
size = seam.path_buffer_size()
fits = '/p/' + 'a' * (size - 4)
over = '/p/' + 'b' * (size - 3)
assert len(fits) == size - 1 and len(over) == size
for given, registered in [('/p/m.pyc', '/p/m.py'), ('/usr/bin/myproc', '/usr/bin/myproc'),
                          ('/p/n.py', '/p/n.py'), ('.pyc', '.py'), ('c', 'c'),
                          (fits, fits), (fits + 'c', None), (over, None)]:
    before = seam.registered_modules()
    seam.register_file(given)
    if registered is None:
        assert seam.registered_modules() == before, len(given)
        assert seam.registered_name(given) is None, len(given)
        continue
    assert seam.registered_modules() == before + 1, (given[:40], seam.registered_modules(), before)
    assert seam.registered_name(registered) == registered, given[:40]
    assert (seam.registered_name(given) is not None) == (given == registered), given[:40]
before = seam.registered_modules()
seam.register_file('/p/m.py')
seam.register_file('/p/m.pyc')
assert seam.registered_modules() == before
# A breakpoint waiting for its file is resolved by the registration.
qd.set_break('/q/late.py', 8, 1, 0, None, 0)
qd.set_break('/q/other.py', 9, 1, 0, None, 0)
assert seam.resolved_file(8, 0) is None
seam.register_file('/q/late.pyc')
assert seam.resolved_file(8, 0) == '/q/late.py', seam.resolved_file(8, 0)
assert seam.resolved_file(9, 0) is None
qd.set_break('/q/late.py', 10, 1, 0, None, 0)
assert seam.resolved_file(10, 0) == '/q/late.py'
qd.reset()
assert seam.registered_modules() == 0, seam.registered_modules()
)"),
                  "");
    });
}

// An imported module object registers its __file__ only when that is a
// string of a module (or of a module subtype's instance), and only while
// breakpoint files are resolved.
TEST_F(StateRecord, ModuleObjectRegistration) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
import types
class ModuleSubtype(types.ModuleType):
    pass
class NotAModule(object):
    pass
file = '/x/xfer_mod.pyc'
def module(kind):
    if kind == 'subtype':
        m = ModuleSubtype('xfer_mod')
    elif kind == 'not a module':
        m = NotAModule()
    else:
        m = types.ModuleType('xfer_mod')
    if kind == 'int file':
        m.__file__ = 3
    elif kind != 'no file':
        m.__file__ = file
    return m
for resolve, kind, registers in [(1, 'file', True), (1, 'no file', False), (1, 'int file', False),
                                 (1, 'not a module', False), (1, 'subtype', True), (0, 'file', False)]:
    qdtest.Client().init(resolve_bp_files=resolve)
    before = seam.registered_modules()
    seam.register_module(module(kind))
    got = (seam.registered_name('/x/xfer_mod.py') is not None, seam.registered_modules() - before)
    assert got == (registers, int(registers)), (resolve, kind, got)
    qd.reset()
)"),
                  "");
    });
}

// A symlinked name of a file resolves when a frame of the file meets it, to
// the registered name, which then answers both names without a new entry.
TEST_F(StateRecord, SymlinkedBreakpointFileResolvesAtItsFirstFrame) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
scratch = qdtest.Scratch('symlinked')
real = scratch.write('real_mod.py', 'def g():\n    a = 1\n    return a\n')
link = scratch.path('alias_mod.py')
os.symlink(real, link)
seen = []
client = qdtest.Client(files=True)
def on_stop(kind, frame):
    if frame.f_code.co_filename == real:
        seen.append(seam.resolved_file(2, 0))
client.on_stop = on_stop
client.init(resolve_bp_files=1)
qd.set_break(link, 2, 1, 0, None, 0)
g = qdtest.run_file(real)
def main():
    seen.append(seam.resolved_file(2, 0))
    g['g']()
    g['g']()
qdtest.trace(main)
assert seen == [None, real, real], seen
assert seam.registered_name(real) == real
entries = seam.registered_modules()
qd.set_break(link, 3, 1, 0, None, 0)
assert seam.resolved_file(3, 0) == real, seam.resolved_file(3, 0)
assert seam.registered_name(link) == real, seam.registered_name(link)
assert seam.registered_modules() in (entries, entries + 1), (entries, seam.registered_modules())
entries = seam.registered_modules()
qd.set_break(link, 4, 1, 0, None, 0)
assert seam.registered_modules() == entries
# Without resolving, a breakpoint keeps its own name and registers nothing.
qd.reset()
client.init(resolve_bp_files=0)
qd.set_break(link, 2, 1, 0, None, 0)
assert seam.resolved_file(2, 0) == link
seen[:] = []
qdtest.trace(g['g'])
assert seen == [link], seen
assert seam.registered_name(real) is None and seam.registered_name(link) is None
g.clear()
scratch.remove()
)"),
                  "");
    });
}

// A breakpoint set under another name of a module's file (relative, a
// symlink, the compiled name) is bound to the registered file at the import,
// through the import hook, from the traced thread or another one: before any
// frame of the module runs. The other thread is started and joined outside
// the traced program, which waits for its import on locks alone: the traced
// thread runs the same code whatever the threads' timing.
TEST_F(StateRecord, BreakpointUnderAnotherNameBindsAtTheImport) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
import thread, threading
scratch = qdtest.Scratch('bindimport')
real = scratch.write('qm_bp.py', 'def g():\n    a = 1\n    return a\n')
link = scratch.path('qm_bp_link.py')
os.symlink(real, link)
cwd = os.getcwd()
os.chdir(scratch.dir)
sys.path.insert(0, scratch.dir)
client = qdtest.Client(files=True)
try:
    for other in ('qm_bp.py', link, real + 'c'):
        for in_thread in (False, True):
            what = (other, in_thread)
            client.init(use_import_hook=1, resolve_bp_files=1)
            qd.set_break(other, 2, 1, 0, None, 0)
            found = {}
            go, done = thread.allocate_lock(), thread.allocate_lock()
            go.acquire()
            done.acquire()
            def import_when_told():
                go.acquire()
                try:
                    __import__('qm_bp')
                finally:
                    done.release()
            if in_thread:
                importer = threading.Thread(target=import_when_told)
                importer.start()
            def program():
                found['before'] = seam.resolved_file(2, 0)
                if in_thread:
                    go.release()
                    done.acquire()
                else:
                    __import__('qm_bp')
                found['at import'] = seam.resolved_file(2, 0)
                sys.modules['qm_bp'].g()
            client.log = []
            qdtest.trace(program)
            if in_thread:
                importer.join()
            assert found == {'before': None, 'at import': real}, (what, found)
            stops = [e for e in client.log if 'qm_bp' in e]
            assert stops == ['line qm_bp.py:g:2'], (what, client.log)
            del sys.modules['qm_bp']
            qd.destroy()
finally:
    os.chdir(cwd)
    sys.path.remove(scratch.dir)
    sys.modules.pop('qm_bp', None)
scratch.remove()
)"),
                  "");
    });
}

// A line that carries only another file's breakpoint, unresolved, makes no
// allocation after its first pass: no heap block, no object the module asks
// for, nothing at all. A function of a file remembers its lines without a
// stop; code from a string ('<string>', as exec and doctest make) has no file
// to remember them by and is decided through the file cache on every pass,
// whose answer for the missing '<string>' must be kept too.
TEST_F(StateRecord, AnUnresolvedBreakpointsLineAllocatesNothing) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
import faultprobe
scratch = qdtest.Scratch('unresolved')
src = 'def f(n):\n    i = 0\n    while i < n:\n        i += 1\n    return i\n'
path = scratch.write('hot.py', src)
other = scratch.path('other.py')
client = qdtest.Client(files=True)
for mode in ('api', 'malloc'):
    for where in ('file', 'string'):
        what = (mode, where)
        client.init(resolve_bp_files=1)
        qd.set_break(other, 4, 1, 0, None, 0)
        if where == 'file':
            g = qdtest.run_file(path)
        else:
            g = {'__name__': 'from_string'}
            exec compile(src, '<string>', 'exec') in g
        qdtest.trace(g['f'], 2)
        assert seam.resolved_file(4, 0) is None
        faultprobe.arm(mode)
        try:
            qdtest.trace(g['f'], 5000)
        finally:
            points = faultprobe.disarm()
        assert points <= 40, (what, points)
        faultprobe.arm(mode)
        try:
            qdtest.trace(g['f'], 10000)
        finally:
            more = faultprobe.disarm()
        # The traced call's own entry and exit, not the line: as many points
        # for 10000 passes as for 5000.
        assert more == points, (what, points, more)
        assert seam.resolved_file(4, 0) is None
        assert [e for e in client.log if ':f:' in e] == [], client.log
        qd.reset()
        g.clear()
scratch.remove()
)"),
                  "");
    });
}

// Each ignored exception location is a line entry until it is removed by
// its exact name, cleared, or dropped by reset and init.
TEST_F(StateRecord, IgnoredExceptionLocationsAreLineEntries) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
client = qdtest.Client()
client.init()
P, O = '/t/exc/main.py', '/t/exc/../exc/main.py'
for what, add, remove, entries in [
        ('one', [(P, 21)], [], 1),
        ('added twice, one record', [(P, 21), (P, 21)], [], 1),
        ('two lines', [(P, 21), (P, 12)], [], 2),
        ('removed by its exact name', [(P, 21)], [(P, 21)], 0),
        ('not removed by another spelling', [(P, 21)], [(O, 21)], 1),
        ('two spellings on a line, one removed', [(O, 21), (P, 22), (P, 21)], [(O, 21)], 2),
        ('removing what was never added', [], [(P, 21)], 0)]:
    for f, line in add:
        qd.ignore_exception_loc(f, line, 1)
    for f, line in remove:
        qd.ignore_exception_loc(f, line, 0)
    assert seam.exception_filter_lines() == entries, (what, seam.exception_filter_lines())
    qd.clear_exception_ignores()
    assert seam.exception_filter_lines() == 0, what
for end in ('reset', 'init'):
    qd.ignore_exception_loc(P, 21, 1)
    qd.ignore_exception_loc(P, 22, 1)
    try:
        qd.ignore_exception_loc(P, 23)
    except TypeError:
        pass
    assert seam.exception_filter_lines() == 2
    if end == 'reset':
        qd.reset()
    else:
        client.init()
    assert seam.exception_filter_lines() == 0, end
)"),
                  "");
    });
}

// The pathname table holds the code of a module imported again and again
// under breakpoints at most once over: its entries come back to the same
// count round after round.
TEST_F(StateRecord, PathnameTableEntriesStayFlatOverRepeatedImports) {
    embed::accounted([] {
        EXPECT_EQ(session(R"(
import gc
scratch = qdtest.Scratch('reimport')
scratch.write('reimp_mod.py', 'def f():\n    return 1\ndef g():\n    def h():\n        return 2\n    return h()\n')
sys.path.insert(0, scratch.dir)
client = qdtest.Client(files=True)
client.init(use_import_hook=1)
qd.set_break(scratch.path('reimp_mod.py'), 5, 1, 0, 'False', 0)
counts = []
def rounds():
    for i in range(6):
        sys.modules.pop('reimp_mod', None)
        m = __import__('reimp_mod')
        m.f()
        m.g()
        del m
        sys.modules.pop('reimp_mod', None)
        gc.collect()
        counts.append(seam.pathname_entries())
try:
    qdtest.trace(rounds)
finally:
    sys.path.remove(scratch.dir)
assert counts[0] > 0, counts
assert counts[2:] == [counts[2]] * 4, counts
assert [e for e in client.log if 'reimp_mod' in e] == [], client.log
scratch.remove()
)"),
                  "");
    });
}

}  // namespace
