// Code objects and line events that Python source cannot make but C code (or
// a trace function) can: a code object among its own constants, a code
// object whose co_filename is not a string, and line events at line numbers
// outside any code (0, -1, INT_MIN, INT_MAX) after every odd call of the
// module. The `oddframe` probe module makes them; the sessions check what
// the module answers, and the harness that nothing leaks.
#include "embed.h"

#include <frameobject.h>

#include <string>

namespace {

PyCodeObject *code_arg(PyObject *args, PyObject **extra) {
    PyObject *code = nullptr;
    if (!PyArg_ParseTuple(args, "O!|O", &PyCode_Type, &code, extra)) return nullptr;
    return (PyCodeObject *)code;
}

// set_filename(code, obj): co_filename becomes obj, whatever it is.
PyObject *probe_set_filename(PyObject *, PyObject *args) {
    PyObject *name = nullptr;
    PyCodeObject *code = code_arg(args, &name);
    if (code == nullptr) return nullptr;
    if (name == nullptr) {
        PyErr_SetString(PyExc_TypeError, "set_filename(code, obj)");
        return nullptr;
    }
    Py_INCREF(name);
    PyObject *old = code->co_filename;
    code->co_filename = name;
    Py_DECREF(old);
    Py_RETURN_NONE;
}

// nest(code) puts the code object in its own first constant (None before);
// unnest(code) puts None back, which the harness needs: code objects are not
// collected, so the cycle would stay.
PyObject *swap_first_constant(PyObject *args, bool nest) {
    PyObject *unused = nullptr;
    PyCodeObject *code = code_arg(args, &unused);
    if (code == nullptr) return nullptr;
    PyObject *consts = code->co_consts;
    PyObject *want = nest ? Py_None : (PyObject *)code;
    if (!PyTuple_Check(consts) || PyTuple_GET_SIZE(consts) == 0 || PyTuple_GET_ITEM(consts, 0) != want) {
        PyErr_SetString(PyExc_ValueError, nest ? "the first constant is not None" : "the code is not nested");
        return nullptr;
    }
    PyObject *put = nest ? (PyObject *)code : Py_None;
    Py_INCREF(put);
    PyTuple_SET_ITEM(consts, 0, put);
    Py_DECREF(want);
    Py_RETURN_NONE;
}
PyObject *probe_nest(PyObject *, PyObject *args) { return swap_first_constant(args, true); }
PyObject *probe_unnest(PyObject *, PyObject *args) { return swap_first_constant(args, false); }

// new_frame(code, globals, filename): a frame of the code, made as the
// interpreter makes one and never run, whose code's co_filename is then set
// to `filename`.
PyObject *probe_new_frame(PyObject *, PyObject *args) {
    PyCodeObject *code = nullptr;
    PyObject *globals = nullptr, *name = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!O", &PyCode_Type, &code, &PyDict_Type, &globals, &name)) return nullptr;
    PyFrameObject *frame = PyFrame_New(PyThreadState_GET(), code, globals, nullptr);
    if (frame == nullptr) return nullptr;
    // Its value stack as the evaluation loop would leave a frame not running.
    frame->f_stacktop = frame->f_valuestack;
    Py_INCREF(name);
    PyObject *old = code->co_filename;
    code->co_filename = name;
    Py_DECREF(old);
    return (PyObject *)frame;
}

// emit(frame, event, lineno): the event ('call', 'line', 'return') at
// `lineno` for the frame, given to the thread's trace function as the
// evaluation loop gives one (tracing off while it runs); the frame's line is
// put back afterwards. Nothing without a trace function.
PyObject *probe_emit(PyObject *, PyObject *args) {
    PyFrameObject *frame = nullptr;
    const char *event = nullptr;
    int lineno = 0;
    if (!PyArg_ParseTuple(args, "O!si", &PyFrame_Type, &frame, &event, &lineno)) return nullptr;
    std::string e = event;
    int what = e == "call" ? PyTrace_CALL : e == "line" ? PyTrace_LINE : PyTrace_RETURN;
    PyThreadState *ts = PyThreadState_GET();
    if (ts->c_tracefunc == nullptr || ts->tracing) Py_RETURN_NONE;
    int saved = frame->f_lineno;
    frame->f_lineno = lineno;
    ts->tracing++;
    ts->use_tracing = 0;
    int failed = ts->c_tracefunc(ts->c_traceobj, frame, what, Py_None);
    ts->use_tracing = ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr;
    ts->tracing--;
    frame->f_lineno = saved;
    if (failed) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kProbe[] = {
    {"set_filename", probe_set_filename, METH_VARARGS, nullptr},
    {"nest", probe_nest, METH_VARARGS, nullptr},
    {"unnest", probe_unnest, METH_VARARGS, nullptr},
    {"new_frame", probe_new_frame, METH_VARARGS, nullptr},
    {"emit", probe_emit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

class OddFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Py_InitModule4("oddframe", kProbe, nullptr, nullptr, PYTHON_API_VERSION); }

    // The session leaves the interpreter as it found it: no tracing, the
    // builtin __import__, no sys.exitfunc of the module's.
    static std::string session(const std::string &body, const char *filename = "<embed>") {
        return embed::run_ok(
            "import os, sys, __builtin__, qdtest, oddframe\nqd = qdtest.qd\n"
            "saved = (__builtin__.__import__, getattr(sys, 'exitfunc', None))\n"
            "try:\n" +
                body +
                "\nfinally:\n"
                "    qd.stop_trace()\n"
                "    sys.settrace(None)\n"
                "    qd.destroy()\n"
                "    qd.reset()\n"
                "    __builtin__.__import__ = saved[0]\n"
                "    if saved[1] is None:\n"
                "        if hasattr(sys, 'exitfunc'):\n"
                "            del sys.exitfunc\n"
                "    else:\n"
                "        sys.exitfunc = saved[1]\n",
            filename);
    }
};

// Indented into the session's try block.
std::string indented(const std::string &text) {
    std::string out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

// The debug interpreter reads co_filename as a string when it enters a
// frame, so the name changes inside the running frame (traced: after its
// call event), or the frame is made by PyFrame_New and given its events here.
TEST_F(OddFrames, NonStringCodeFilenameIsAnsweredAsAString) {
    embed::accounted([] {
        EXPECT_EQ(session(indented(R"py(
src = '\n'.join(['def f(odd):',
                 '    code = sys._getframe().f_code',
                 '    oddframe.set_filename(code, odd)',
                 '    try:',
                 '        return qd.get_frame_file(sys._getframe())',
                 '    finally:',
                 "        oddframe.set_filename(code, '/b/other.py')", ''])
here = os.getcwd() + '/<string>'
client = qdtest.Client(files=False)
for odd in (3, None, (u'x',)):
    client.init()
    g = {'qd': qd, 'sys': sys, 'oddframe': oddframe}
    exec compile(src, '/b/other.py', 'exec') in g
    assert g['f'](odd) == here, (odd, g['f'](odd))
    # Traced, the call event has registered the code's name: the table answers.
    qd.set_break('/b/other.py', 5, 1, 0, None, 0)
    qd.set_break(here, 5, 1, 0, None, 0)
    got = qdtest.trace(g['f'], odd)
    assert got == '/b/other.py', (odd, got)
    stops = [e for e in client.log if e.startswith('line f:')]
    assert stops == ['line f:5'], client.log
    # A frame of such code that the interpreter never entered, given each
    # event while tracing: module-level code and a function's.
    for code in (compile('x = 1\n', '/b/m.py', 'exec'),
                 compile('def h():\n    y = 2\n', '/b/m.py', 'exec').co_consts[0]):
        frame = oddframe.new_frame(code, {'__name__': 'odd_mod'}, odd)
        assert qd.get_frame_file(frame) == here, (odd, qd.get_frame_file(frame))
        qd.set_break('/b/m.py', 1, 1, 0, None, 0)
        qd.start_trace(0, qdtest.ALL_DEPTHS)
        try:
            for event, line in (('call', 1), ('line', 1), ('line', 2), ('return', 1)):
                oddframe.emit(frame, event, line)
        finally:
            qd.stop_trace()
        assert qd.get_frame_file(frame) == here, (odd, qd.get_frame_file(frame))
        del frame
    qd.destroy()
    client.log = []
    g.clear()
)py")),
                  "");
    });
}

// The walk over nested code has no bottom: the frame is answered all the
// same, by its own co_filename and not by __file__, traced or not, and a
// breakpoint in its file stops there.
TEST_F(OddFrames, CodeAmongItsOwnConstantsIsStillAnswered) {
    embed::accounted([] {
        EXPECT_EQ(session(indented(R"py(
src = 'def f():\n    a = 1\n    return qd.get_frame_file(sys._getframe())\n'
g = {'__file__': '/x/g.py', 'qd': qd, 'sys': sys, '__name__': 'nested_mod'}
exec compile(src, '/x/self_nested.py', 'exec') in g
code = g['f'].func_code
oddframe.nest(code)
try:
    assert code.co_consts[0] is code
    client = qdtest.Client(files=True)
    client.init()
    qd.set_break('/x/self_nested.py', 2, 1, 0, None, 0)
    assert qdtest.trace(g['f']) == '/x/self_nested.py'
    assert g['f']() == '/x/self_nested.py'
    stops = [e for e in client.log if 'self_nested' in e]
    assert stops == ['line self_nested.py:f:2'], client.log
    # The code as module-level code, which hands its name to what it holds.
    qdtest.trace_code(code, g)
    assert g['f']() == '/x/self_nested.py'
finally:
    oddframe.unnest(code)
g.clear()
)py")),
                  "");
    });
}

// Every method with every odd argument tuple of the real-interpreter suite's
// sweep (tests/py25/test_faults.py), and after each call a line event at a
// line number no code has (2, 0, -1, INT_MIN, INT_MAX in turn) in a frame of
// the file the odd breakpoints name: the decisions it meets find whatever
// state the call left.
TEST_F(OddFrames, OddLineNumbersAfterEveryOddCall) {
    embed::accounted([] {
        EXPECT_EQ(session(indented(R"py(
import test_faults
LINES = [2, 2, 0, -1, test_faults.INT_MIN, test_faults.INT_MAX]
n = test_faults.noop_cb
def sweep(settings, traced, mode):
    qdtest.Client().init()
    if settings is not None:
        qd.init(*(settings + (n, n, n, n, n, n, qdtest.real_import())))
    qd.set_free_run_mode(mode)
    frame = sys._getframe()
    count = [0]
    def before_each():
        if traced:
            qd.start_trace(0, qdtest.ALL_DEPTHS)
        count[0] += 1
        oddframe.emit(frame, 'line', LINES[count[0] % len(LINES)])
    try:
        calls, problems = test_faults.sweep(frame, before_each)
    finally:
        qd.stop_trace()
        sys.settrace(None)
    assert calls > 27 * 40, calls
    assert not problems, '%d problems, the first:\n%s' % (len(problems), '\n'.join(problems[:10]))
for settings in [None, (1, 1, 1, 2, 0), (0, 0, 0, 1, 1)]:
    for mode in (0, 1):
        sweep(settings, True, mode)
)py"), "/qd25/robust/main.py"),
                  "");
    });
}

}  // namespace
