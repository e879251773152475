// Fuzzer for the module's methods, called the way a client would never call them.
//
// Each input is a traced program run in the real interpreter, embedded: the first
// bytes choose init's settings, the rest a sequence of steps that a Python program
// (main.py, written at set-up) asks for one at a time (line events at the
// breakpoints' lines, calls of a function that takes its own steps, exceptions
// raised and caught, an import, and calls of any module method). A method call takes its name and
// its argument tuple from the input: mostly tuples of the kinds the method parses,
// else any count of any values (ints at their limits, strings with NULs and of
// 40,000 bytes, None, frames, tuples, lists, a file, buffers, callables). The stop,
// idle, quit and import callbacks make such calls too, and may raise. Now and then
// one of the module's heap blocks fails, chosen by the input.
//
// Every call must keep the result protocol (a result with no error pending, or NULL
// with an error set) and leave the breakpoint store whole (every record once, in the
// chain of its line, with its line's filter bit; a changed list that names only
// records of the store or fired ones). Each input runs twice, the tracer parked after
// each: the first run makes what the interpreter keeps once made (interned names,
// a compiled condition's constants), and across the second the reference total,
// the live objects and the module's heap blocks must stay as they were.
#include "fuzz/alloc_seam.h"
#include "tests/embed/tracer_state.h"
#include "fuzz/embedded.h"
#include "fuzz/fuzz_input.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using embedded::Ref;
using fuzzinput::Input;

Ref str(const std::string &s) { return Ref(PyString_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }
Ref integer(long v) { return Ref(PyInt_FromLong(v)); }
Ref none() { return Ref::borrow(Py_None); }
Ref getattr(PyObject *o, const char *name) { return Ref(PyObject_GetAttrString(o, name)); }
// A native function: `fn` gets the argument tuple; the definition lives for good.
Ref native(const char *name, PyCFunction fn) {
    static std::vector<PyMethodDef *> defs;
    defs.push_back(new PyMethodDef{name, fn, METH_VARARGS, nullptr});
    return Ref(PyCFunction_New(defs.back(), nullptr));
}
std::string error_text() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Ref text(v != nullptr ? PyObject_Str(v) : nullptr);
    std::string out = t != nullptr && PyExceptionClass_Check(t) ? PyExceptionClass_Name(t) : "?";
    if (text && PyString_Check(text.get())) out += std::string(": ") + PyString_AS_STRING(text.get());
    PyErr_Clear();
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return out;
}
long live_objects() {
    Ref all(PyObject_CallFunction(PySys_GetObject((char *)"getobjects"), (char *)"i", 0));
    return all ? (long)PyList_GET_SIZE(all.get()) : -1;
}

constexpr int kAllDepths = 0xffffff;

// ---- what lives for the whole process

PyObject *gMod = nullptr;
std::vector<std::string> gNames;  // the module's methods, sorted
std::string gMainFile, gModFile;
Ref gNoop, gRaiser, gImport, gFile, gBuffer, gReadOnlyBuffer, gStdErr;
Ref gLineCb, gReturnCb, gExceptionCb, gIdleCb, gQuitCb, gImportCb;
PyObject *gImportBefore = nullptr;
tracerstate::View gView;
std::set<std::string> gModulesBefore;

// ---- what one input drives

Input *gIn = nullptr;
int gDepth = 0;                   // nesting of fuzzed calls (callbacks inside calls)
int gSteps = 0;                   // bounds the work of one input


// The kinds of argument each method parses, in order (s str, i int, O any, c a
// condition: str or None, F frame, T tuple, L list, W writable buffer, f file, C a
// callable); a method not listed gets values of any kind.
struct Shape {
    const char *method;
    const char *kinds;
};
const Shape kShapes[] = {
    {"init", "iiiiiCCCCCCC"},
    {"set_exception_mode", "i"},
    {"ignore_exception_loc", "sii"},
    {"is_botframe", "F"},
    {"set_break", "siiici"},
    {"clear_breaks", "si"},
    {"enable_breaks", "sii"},
    {"ignore_breaks", "sii"},
    {"set_breaks_cond", "sis"},
    {"get_breaks", "si"},
    {"get_file_breaks", "s"},
    {"break_here", "F"},
    {"start_trace", "ii"},
    {"locals_to_fast", "F"},
    {"trace_dispatch", "FsO"},
    {"set_import_cb", "C"},
    {"set_autoquit", "i"},
    {"import_hook", "sOOO"},
    {"set_always_stop_excepts", "T"},
    {"set_never_stop_excepts", "T"},
    {"set_idle_period", "i"},
    {"get_frame_file", "F"},
    {"register_module", "O"},
    {"CopyIntoBuffer", "Wis"},
    {"PyFrame_LocalsToFast", "Fi"},
};

const char *shape_of(const std::string &method) {
    for (const Shape &s : kShapes)
        if (method == s.method) return s.kinds;
    return nullptr;
}

Ref value_int(Input &in) {
    static const long kInts[] = {0, 1, -1, 2, 3, 4, 5, 6, 7, 8, 100, INT_MAX, INT_MIN, LONG_MAX,
                                 LONG_MIN, kAllDepths, 1L << 31, -(1L << 31) - 1, 1L << 24, 65536};
    return integer(kInts[in.small(sizeof kInts / sizeof kInts[0])]);
}

// Conditions that change the store from inside the break decision (the program's
// globals hold the module as `dbg`), at one of the program's lines.
std::string store_changing_condition(Input &in) {
    std::string line = std::to_string(1 + in.small(8));
    switch (in.small(4)) {
    case 0: return "dbg.clear_breaks('" + gMainFile + "', " + line + ") is None";
    case 1: return "dbg.clear_all_breaks() is None";
    case 2: return "dbg.set_break('" + gMainFile + "', " + line + ", 1, 1, None, 0) < 0";
    default: return "dbg.enable_breaks('" + gMainFile + "', " + line + ", 0) is None";
    }
}

Ref value_str(Input &in) {
    switch (in.small(16)) {
    case 12: return str(store_changing_condition(in));
    case 13: return str(in.small(2) ? "main.py" : "./sub/../main.py");  // relative
    case 14: return str(gMainFile.substr(0, gMainFile.rfind('/')) + "//./main.py");
    case 0: return str("");
    case 1:
    case 2: return str(gMainFile);
    case 3: return str(gModFile);
    case 4: return str(std::string("a\0b", 3));
    case 5: return str(std::string(40000, 'a'));
    case 6: return str("x == 1");
    case 7: return str("1/0");
    case 8: return str(in.small(2) ? "line" : "exception");
    case 9: return str(in.small(2) ? "call" : "return");
    case 10: return str("fuzzmod");
    default: {
        std::string s;
        for (int n = in.small(12); n > 0; n--) s += (char)in.byte();
        return str(s);
    }
    }
}

Ref value_frame(Input &in) {
    PyFrameObject *f = PyEval_GetFrame();
    if (f == nullptr || in.small(8) == 0) return none();
    for (int up = in.small(3); up > 0 && f->f_back != nullptr; up--) f = f->f_back;
    return Ref::borrow((PyObject *)f);
}

Ref value_callable(Input &in) {
    switch (in.small(8)) {
    case 0: return gNoop;
    case 1: return gRaiser;
    case 2: return gImport;
    case 3: return getattr(gMod, "import_hook");
    case 4: return none();
    case 5: return gLineCb;
    default: return getattr(gMod, gNames[in.small((int)gNames.size())].c_str());
    }
}

Ref value_any(Input &in, int depth);

Ref value_tuple(Input &in, int depth) {
    switch (in.small(5)) {
    case 0: return Ref(PyTuple_New(0));
    case 1: return Ref(PyTuple_Pack(2, PyExc_ValueError, PyExc_KeyError));
    case 2: return Ref(PyTuple_Pack(3, PyExc_ValueError, Py_None, Py_None));
    default: {
        int n = in.small(4);
        Ref t(PyTuple_New(n));
        for (int i = 0; i < n; i++) PyTuple_SET_ITEM(t.get(), i, value_any(in, depth + 1).release());
        return t;
    }
    }
}

// What the debug connection's list holds: an object whose fileno() gives a
// descriptor number at the edges of a select set, a closed one, or raises.
// Made once, at set-up: they outlive every input.
std::vector<Ref> gSockets;

void make_sockets() {
    static const long kFds[] = {0, 1, 2, 3, 1023, 1024, 4096, INT_MAX, -1, -5, 100000};
    // fileno() is the module's own "fd" attribute, read by a bound builtin.
    for (long fd : kFds) {
        Ref s(PyModule_New("socket_like"));
        Ref number = integer(fd);
        Ref fileno = getattr(number, "__int__");
        PyObject_SetAttrString(s.get(), "fileno", fileno.get());
        gSockets.push_back(s);
    }
    Ref failing(PyModule_New("socket_like"));
    PyObject_SetAttrString(failing.get(), "fileno", gRaiser.get());
    gSockets.push_back(failing);
}

Ref value_socket(Input &in) { return gSockets[in.small((int)gSockets.size())]; }

Ref value_list(Input &in, int depth) {
    Ref l(PyList_New(0));
    for (int n = in.small(4); n > 0; n--) {
        Ref item = in.small(3) == 0 ? gFile : in.small(2) ? value_socket(in) : value_any(in, depth + 1);
        PyList_Append(l.get(), item.get());
    }
    return l;
}

Ref value_any(Input &in, int depth) {
    if (depth > 2) return none();
    switch (in.small(14)) {
    case 0: return none();
    case 1:
    case 2: return value_int(in);
    case 3:
    case 4: return value_str(in);
    case 5: return value_frame(in);
    case 6: return value_tuple(in, depth);
    case 7: return value_list(in, depth);
    case 8: return gFile;
    case 9: return in.small(2) ? gBuffer : gReadOnlyBuffer;
    case 10: return value_callable(in);
    case 11: return Ref::borrow(in.small(2) ? PyExc_ValueError : gMod);
    case 12: return Ref(PyUnicode_DecodeASCII("x", 1, nullptr));
    default: return Ref(PyDict_New());
    }
}

Ref value_of_kind(Input &in, char kind) {
    if (in.small(16) == 0) return value_any(in, 0);  // now and then the wrong kind
    switch (kind) {
    case 's': return value_str(in);
    case 'i': return value_int(in);
    case 'c': return in.small(2) ? none() : value_str(in);
    case 'F': return value_frame(in);
    case 'T': return value_tuple(in, 0);
    case 'L': return value_list(in, 0);
    case 'W': return gBuffer;
    case 'f': return gFile;
    case 'C': return value_callable(in);
    default: return value_any(in, 0);
    }
}

// One fuzzed method call, made straight to the handler so that a slip in the result
// protocol is seen as the module made it. Returns 0, or -1 with the error left set
// when the caller wants to pass a failure on (the callbacks do).
int fuzzed_call(Input &in) {
    if (++gSteps > 400) return 0;
    const std::string &name = gNames[in.small((int)gNames.size())];
    const char *kinds = shape_of(name);
    std::vector<Ref> items;
    if (kinds != nullptr && in.small(8) != 0) {
        for (const char *k = kinds; *k; k++) items.push_back(value_of_kind(in, *k));
        // Half the breakpoint commands name a place of the program's breakpoints.
        if (strncmp(kinds, "si", 2) == 0 && in.small(2)) {
            items[0] = str(gMainFile);
            items[1] = integer(1 + in.small(8));
        }
        if (in.small(8) == 0) items.push_back(value_any(in, 0));  // one too many
        if (in.small(8) == 0 && !items.empty()) items.pop_back();  // one too few
    } else {
        for (int n = in.small(8); n > 0; n--) items.push_back(value_any(in, 0));
    }
    Ref args(PyTuple_New((Py_ssize_t)items.size()));
    for (size_t i = 0; i < items.size(); i++)
        PyTuple_SET_ITEM(args.get(), (Py_ssize_t)i, items[i].release());

    // The frames fuzzed calls name are the program's (value_frame).
    Ref fn = getattr(gMod, name.c_str());
    if (name == "set_idle_period" && PyTuple_Size(args.get()) == 1) {
        // Idle pacing reads the clock: only "never" and "once" keep runs alike.
        PyTuple_SetItem(args.get(), 0, PyInt_FromLong(in.small(2) ? 0 : INT_MAX / 2));
    }
    gDepth++;
    PyObject *r = PyCFunction_GetFunction(fn.get())(PyCFunction_GetSelf(fn.get()), args.get());
    gDepth--;
    CHECK_MSG(r != nullptr || PyErr_Occurred() != nullptr, "%s returned NULL without an error", name.c_str());
    CHECK_MSG(r == nullptr || PyErr_Occurred() == nullptr, "%s returned a result with an error set: %s",
              name.c_str(), error_text().c_str());
    Py_XDECREF(r);
    std::vector<std::string> problems;
    tracerstate::store_ids(gView, &problems);
    CHECK_MSG(problems.empty(), "after %s: %s", name.c_str(), problems[0].c_str());
    return r == nullptr ? -1 : 0;
}

// A callback: a few fuzzed calls when not nested too deep, then success or a raise.
PyObject *callback(PyObject *, PyObject *args) {
    if (gIn == nullptr) Py_RETURN_NONE;
    Input &in = *gIn;
    (void)args;
    if (gDepth < 2) {
        for (int n = in.small(4); n > 0; n--) {
            if (fuzzed_call(in) != 0) {
                if (in.small(2)) return nullptr;  // the failure passes on
                PyErr_Clear();
            }
        }
    }
    if (in.small(8) == 0) {
        PyErr_SetString(PyExc_RuntimeError, "the client failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// set_break(main file, a line 1..8, enabled, temporary, condition, ignore count).
int set_program_break(Input &in) {
    static const char *const kConds[] = {nullptr, nullptr, "x == 1", "x == 2", "1/0", ""};
    int which = in.small(8);
    std::string cond = which < 6 ? (kConds[which] ? kConds[which] : "") : store_changing_condition(in);
    Ref c = which < 6 && !kConds[which] ? none() : str(cond);
    // Lines 3, 4, 6, 7 and 8 of the program run at every step.
    static const int kLines[] = {1, 2, 3, 4, 5, 6, 7, 8};
    Ref r(PyObject_CallMethod(gMod, (char *)"set_break", (char *)"siiiOi", gMainFile.c_str(),
                              kLines[in.small(8)], in.small(4) != 0, in.small(3) == 0, c.get(),
                              in.small(3) - 1));
    return r ? 0 : -1;
}

// The program (main.py): each step is what fuzz.op() answers, from the input.
const char kProgram[] = R"(import fuzz
def g(depth):
    run(depth + 1)
    return depth
def run(depth):
    while 1:
        op = fuzz.op(depth)
        if op < 0:
            return
        elif op == 0:
            x = 1
        elif op == 1:
            g(depth)
        elif op == 2:
            try:
                raise ValueError('caught')
            except ValueError:
                x = 2
        elif op == 3:
            fuzz.call()
        elif op == 4:
            fuzz.set_program_break()
        elif op == 5:
            import fuzzmod
        elif op == 6:
            for i in (1, 2):
                x = i
        elif op == 7:
            raise KeyError('uncaught')
        elif op == 8:
            return
        else:
            fuzz.call()
            x = 3
run(0)
)";

// fuzz.op(depth): the next step, or -1 at the end of the input or of its steps.
PyObject *fuzz_op(PyObject *, PyObject *args) {
    int depth = 0;
    if (!PyArg_ParseTuple(args, "i", &depth)) return nullptr;
    if (gIn == nullptr || gIn->empty() || ++gSteps > 400) return PyInt_FromLong(-1);
    Input &in = *gIn;
    int op = in.small(12);
    if (op == 1 && depth >= 3) op = 0;
    if (op == 7 && in.small(16) != 0) op = 0;     // seldom out of the program
    if (op == 8 && (depth == 0 || in.small(4) != 0)) op = 0;
    if (op == 5) {
        // Imported afresh each time.
        PyDict_DelItemString(PyImport_GetModuleDict(), "fuzzmod") == 0 || (PyErr_Clear(), 0);
    }
    return PyInt_FromLong(op > 9 ? 9 : op);
}
PyObject *fuzz_call(PyObject *, PyObject *) {
    if (gIn == nullptr || fuzzed_call(*gIn) == 0) Py_RETURN_NONE;
    return nullptr;
}
PyObject *fuzz_set_program_break(PyObject *, PyObject *) {
    if (gIn == nullptr || set_program_break(*gIn) == 0) Py_RETURN_NONE;
    return nullptr;
}
PyMethodDef kFuzzMethods[] = {
    {"op", fuzz_op, METH_VARARGS, nullptr},
    {"call", fuzz_call, METH_NOARGS, nullptr},
    {"set_program_break", fuzz_set_program_break, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *gProgram = nullptr;  // main.py compiled once

Ref run_program() {
    Ref globals(PyDict_New());
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    Ref name = str("__main__");
    PyDict_SetItemString(globals, "__name__", name);
    Ref one = integer(1);
    PyDict_SetItemString(globals, "x", one);
    PyDict_SetItemString(globals, "dbg", gMod);
    Ref r(PyEval_EvalCode((PyCodeObject *)gProgram, globals, globals));
    // The functions and the globals hold each other.
    PyDict_Clear(globals);
    return r;
}

std::set<std::string> module_names() {
    std::set<std::string> names;
    PyObject *modules = PyImport_GetModuleDict();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(modules, &pos, &key, &value))
        if (PyString_Check(key)) names.insert(PyString_AS_STRING(key));
    return names;
}

// The tracer as between two inputs: initialised with do-nothing callbacks, untraced,
// without breakpoints, the built-in import in place.
void park() {
    PyObject *r = PyObject_CallMethod(gMod, (char *)"stop_trace", nullptr);
    Py_XDECREF(r);
    PyErr_Clear();
    r = PyObject_CallMethod(gMod, (char *)"destroy", nullptr);
    Py_XDECREF(r);
    PyErr_Clear();
    PyEval_SetTrace(nullptr, nullptr);
    PyDict_SetItemString(PyEval_GetBuiltins(), "__import__", gImportBefore);
    PyObject *modules = PyImport_GetModuleDict();
    for (const std::string &name : module_names())
        if (!gModulesBefore.count(name)) PyDict_DelItemString(modules, name.c_str());
    PyObject *main = PyDict_GetItemString(modules, "__main__");
    for (const char *name : {"x", "dbg"})
        if (main && PyDict_GetItemString(PyModule_GetDict(main), name))
            PyDict_DelItemString(PyModule_GetDict(main), name);
    PySys_SetObject((char *)"stderr", gStdErr.get());
    Ref init(PyObject_CallMethod(gMod, (char *)"init", (char *)"iiiiiOOOOOOO", 0, 0, 0, 0, 1,
                                 gNoop.get(), gNoop.get(), gNoop.get(), gNoop.get(), gNoop.get(),
                                 Py_None, gImport.get()));
    CHECK_MSG(init, "the parking init failed: %s", error_text().c_str());
    // The store's line filter lives as long as the process: make it exist, so that
    // an input that dropped it does not count as one that freed a block.
    Ref bp(PyObject_CallMethod(gMod, (char *)"set_break", (char *)"siiiOi", gMainFile.c_str(), 1, 1, 0,
                               Py_None, 0));
    CHECK_MSG(bp, "set_break failed: %s", error_text().c_str());
    Ref clear(PyObject_CallMethod(gMod, (char *)"clear_all_breaks", nullptr));
    PyGC_Collect();
    PyErr_Clear();
}

void set_up() {
    embedded::start();
    PyObject *path = PySys_GetObject((char *)"path");
    Ref dir_entry = str(QUARNEL_FUZZ_MODULE_DIR);
    PyList_Insert(path, 0, dir_entry);
    gMod = PyImport_ImportModule("quarnel25pydebug");
    CHECK_MSG(gMod != nullptr, "cannot import the module: %s", error_text().c_str());
    Py_InitModule4("fuzz", kFuzzMethods, nullptr, nullptr, PYTHON_API_VERSION);
    gView = tracerstate::view_of(QUARNEL_FUZZ_MODULE_DIR "/quarnel25pydebug.so");
    CHECK_MSG(gView.state != nullptr && gView.line_may_break != nullptr, "the module's state is not visible");
    PyObject *dict = PyModule_GetDict(gMod);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (PyString_Check(key) && PyCFunction_Check(value)) gNames.push_back(PyString_AS_STRING(key));
    std::sort(gNames.begin(), gNames.end());

    char dir[] = "/tmp/quarnel_fuzz_XXXXXX";
    CHECK_MSG(mkdtemp(dir) != nullptr, "no temporary directory");
    gMainFile = std::string(dir) + "/main.py";
    gModFile = std::string(dir) + "/fuzzmod.py";
    for (const std::string &p : {gMainFile, gModFile}) {
        FILE *fp = fopen(p.c_str(), "w");
        CHECK_MSG(fp != nullptr, "cannot write %s", p.c_str());
        fputs(p == gMainFile ? kProgram : "a = 1\nb = 2\n", fp);
        fclose(fp);
    }
    gProgram = Py_CompileString(kProgram, gMainFile.c_str(), Py_file_input);
    CHECK_MSG(gProgram != nullptr, "main.py does not compile: %s", error_text().c_str());
    Ref dir_path = str(dir);
    PyList_Insert(path, 0, dir_path);
    gFile = Ref(PyFile_FromFile(fopen(gMainFile.c_str(), "r"), (char *)gMainFile.c_str(), (char *)"r", fclose));
    gStdErr = Ref(PyFile_FromFile(fopen("/dev/null", "w"), (char *)"<stderr>", (char *)"w", fclose));
    gBuffer = Ref(PyBuffer_New(16));  // writable
    static char readonly[8] = "abcdefg";
    gReadOnlyBuffer = Ref(PyBuffer_FromMemory(readonly, sizeof readonly));
    gNoop = native("noop", [](PyObject *, PyObject *) -> PyObject * { Py_RETURN_NONE; });
    gRaiser = native("raiser", [](PyObject *, PyObject *) -> PyObject * {
        PyErr_SetString(PyExc_ValueError, "raised by the callable");
        return nullptr;
    });
    make_sockets();
    gImportBefore = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    Py_INCREF(gImportBefore);
    gImport = Ref::borrow(gImportBefore);
    gLineCb = native("line_cb", callback);
    gReturnCb = native("return_cb", callback);
    gExceptionCb = native("exception_cb", callback);
    gIdleCb = native("idle_cb", callback);
    gQuitCb = native("quit_cb", callback);
    gImportCb = native("import_cb", callback);
    gModulesBefore = module_names();
    // Run once so that everything made on first use exists before the first count.
    park();
    Ref warm = run_program();
    PyErr_Clear();
    park();
}


// One run of the input: init from its first bytes, the program traced (mostly),
// a few calls after it, the tracer parked.
void run_input(const uint8_t *data, size_t size) {
    Input in(data, size);
    gIn = &in;
    gSteps = 0;
    gDepth = 0;
    // Now and then one of the module's heap blocks fails, as memory runs out.
    long fail_at = in.small(4) == 0 ? 1 + in.byte() + 256 * in.small(4) : 0;
    faults::arm(fail_at);
    int settings[5];
    for (int &s : settings) s = in.small(4) == 0 ? (int)in.byte() - 128 : in.small(3);
    // Idle pacing reads the clock: an idle period that runs the callback once.
    settings[0] = in.small(4) == 0 ? INT_MAX / 2 : 0;
    Ref init_result(PyObject_CallMethod(
        gMod, (char *)"init", (char *)"iiiiiOOOOOOO", settings[0], settings[1], settings[2],
        settings[3], settings[4], gIdleCb.get(), gLineCb.get(), gReturnCb.get(), gExceptionCb.get(),
        gQuitCb.get(), in.small(2) ? gImportCb.get() : Py_None, gImport.get()));
    init_result = Ref();
    PyErr_Clear();
    if (in.small(8) != 0) {
        Ref start(PyObject_CallMethod(gMod, (char *)"start_trace", (char *)"ii", 0, kAllDepths));
        PyErr_Clear();
    }
    Ref program = run_program();
    program = Ref();
    PyErr_Clear();
    PyEval_SetTrace(nullptr, nullptr);
    // Outside the program: a few more calls, with no frame running.
    for (int n = in.small(4); n > 0; n--)
        if (fuzzed_call(in) != 0) PyErr_Clear();
    gIn = nullptr;
    faults::disarm();
    park();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        set_up();
        ready = true;
    }
    run_input(data, size);
    Py_ssize_t refs = _Py_GetRefTotal();
    long objects = live_objects();
    size_t blocks = faults::live_blocks();
    run_input(data, size);
    Py_ssize_t refs_after = _Py_GetRefTotal();
    long objects_after = live_objects();
    CHECK_MSG(refs_after == refs && objects_after == objects,
              "references: total %zd -> %zd, objects %ld -> %ld", refs, refs_after, objects,
              objects_after);
    CHECK_MSG(faults::live_blocks() == blocks, "the module's heap blocks: %zu -> %zu", blocks,
              faults::live_blocks());
    CHECK_MSG(faults::foreign_release().empty(), "released a block it never allocated: %s",
              faults::foreign_release().c_str());
    return 0;
}
