// Fuzzer for the module's methods, called the way a client would never call them.
//
// Each input is a traced program run on the stand-in host: the first bytes choose
// init's settings, the rest a sequence of steps (line events at ordinary and odd line
// numbers, calls of a function whose body takes its own steps, exceptions raised and
// caught, an import, and calls of any module method). A method call takes its name and
// its argument tuple from the input: mostly tuples of the kinds the method parses,
// else any count of any values (ints at their limits, strings with NULs and of
// 40,000 bytes, None, frames, tuples, lists, a file, buffers, callables). The stop,
// idle, quit and import callbacks make such calls too, and may raise. Now and then
// one of the module's allocations (a heap block, an object the host makes for it)
// fails, chosen by the input.
//
// Every call must keep the result protocol (a result with no error pending, or NULL
// with an error set) and leave the breakpoint store whole (every record once, in the
// chain of its line, with its line's filter bit; a changed list that names only
// records of the store or fired ones). After each input the tracer is parked again, and the reference
// total, the live objects and the module's heap blocks must be as before it.
#include "faults/alloc_seam.h"
#include "faults/tracer_state.h"
#include "fuzz/fuzz_input.h"
#include "pyhost/pyhost.h"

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

using fuzzinput::Input;
using pyhost::Frame;
using pyhost::Ref;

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
PyFrameObject *gFrame = nullptr;  // the innermost frame of the program, if running
int gDepth = 0;                   // nesting of fuzzed calls (callbacks inside calls)
int gSteps = 0;                   // bounds the work of one input

// Makes `frame` the innermost one until the scope ends, however it ends (a failed
// event leaves a body by a C++ exception).
struct InFrame {
    explicit InFrame(PyFrameObject *frame) : saved(gFrame) { gFrame = frame; }
    ~InFrame() { gFrame = saved; }
    PyFrameObject *saved;
};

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
    return pyhost::integer(kInts[in.small(sizeof kInts / sizeof kInts[0])]);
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
    case 12: return pyhost::str(store_changing_condition(in));
    case 13: return pyhost::str(in.small(2) ? "main.py" : "./sub/../main.py");  // relative
    case 14: return pyhost::str(gMainFile.substr(0, gMainFile.rfind('/')) + "//./main.py");
    case 0: return pyhost::str("");
    case 1:
    case 2: return pyhost::str(gMainFile);
    case 3: return pyhost::str(gModFile);
    case 4: return pyhost::str(std::string("a\0b", 3));
    case 5: return pyhost::str(std::string(40000, 'a'));
    case 6: return pyhost::str("x == 1");
    case 7: return pyhost::str("1/0");
    case 8: return pyhost::str(in.small(2) ? "line" : "exception");
    case 9: return pyhost::str(in.small(2) ? "call" : "return");
    case 10: return pyhost::str("fuzzmod");
    default: {
        std::string s;
        for (int n = in.small(12); n > 0; n--) s += (char)in.byte();
        return pyhost::str(s);
    }
    }
}

Ref value_frame(Input &in) {
    if (gFrame == nullptr || in.small(8) == 0) return pyhost::none();
    PyFrameObject *f = gFrame;
    for (int up = in.small(3); up > 0 && f->f_back != nullptr; up--) f = f->f_back;
    return Ref::borrow((PyObject *)f);
}

Ref value_callable(Input &in) {
    switch (in.small(8)) {
    case 0: return gNoop;
    case 1: return gRaiser;
    case 2: return gImport;
    case 3: return pyhost::getattr(gMod, "import_hook");
    case 4: return pyhost::none();
    case 5: return gLineCb;
    default: return pyhost::getattr(gMod, gNames[in.small((int)gNames.size())].c_str());
    }
}

Ref value_any(Input &in, int depth);

Ref value_tuple(Input &in, int depth) {
    switch (in.small(5)) {
    case 0: return pyhost::tuple({});
    case 1: return pyhost::tuple({Ref::borrow(PyExc_ValueError), Ref::borrow(PyExc_KeyError)});
    case 2: return pyhost::tuple({Ref::borrow(PyExc_ValueError), pyhost::none(), pyhost::none()});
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
    for (long fd : kFds) {
        Ref s = pyhost::new_module("socket_like", nullptr);
        Ref fileno = pyhost::native("fileno", [fd](PyObject *) { return PyInt_FromLong(fd); });
        PyObject_SetAttrString(s.get(), "fileno", fileno.get());
        gSockets.push_back(s);
    }
    Ref failing = pyhost::new_module("socket_like", nullptr);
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
    if (depth > 2) return pyhost::none();
    switch (in.small(14)) {
    case 0: return pyhost::none();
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
    case 12: return pyhost::unicode("x");
    default: return pyhost::dict();
    }
}

Ref value_of_kind(Input &in, char kind) {
    if (in.small(16) == 0) return value_any(in, 0);  // now and then the wrong kind
    switch (kind) {
    case 's': return value_str(in);
    case 'i': return value_int(in);
    case 'c': return in.small(2) ? pyhost::none() : value_str(in);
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
        if (in.small(8) == 0) items.push_back(value_any(in, 0));  // one too many
        if (in.small(8) == 0 && !items.empty()) items.pop_back();  // one too few
    } else {
        for (int n = in.small(8); n > 0; n--) items.push_back(value_any(in, 0));
    }
    Ref args(PyTuple_New((Py_ssize_t)items.size()));
    for (size_t i = 0; i < items.size(); i++)
        PyTuple_SET_ITEM(args.get(), (Py_ssize_t)i, items[i].release());

    Ref fn = pyhost::getattr(gMod, name.c_str());
    gDepth++;
    PyObject *r = PyCFunction_GetFunction(fn.get())(PyCFunction_GetSelf(fn.get()), args.get());
    gDepth--;
    CHECK_MSG(r != nullptr || PyErr_Occurred() != nullptr, "%s returned NULL without an error", name.c_str());
    CHECK_MSG(r == nullptr || PyErr_Occurred() == nullptr, "%s returned a result with an error set: %s",
              name.c_str(), pyhost::error_text().c_str());
    Py_XDECREF(r);
    std::vector<std::string> problems;
    tracerstate::store_ids(gView, &problems);
    CHECK_MSG(problems.empty(), "after %s: %s", name.c_str(), problems[0].c_str());
    return r == nullptr ? -1 : 0;
}

// A callback: a few fuzzed calls when not nested too deep, then success or a raise.
PyObject *callback(PyObject *args) {
    if (gIn == nullptr) Py_RETURN_NONE;
    Input &in = *gIn;
    bool with_frame = args != nullptr && PyTuple_Size(args) > 0 && PyFrame_Check(PyTuple_GET_ITEM(args, 0));
    InFrame scope(with_frame ? (PyFrameObject *)PyTuple_GET_ITEM(args, 0) : gFrame);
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

void steps(Frame &f, Input &in, int depth);

// set_break(main file, line 1..8, enabled, temporary, condition, ignore count).
bool set_program_break(Input &in) {
    static const char *const kConds[] = {nullptr, nullptr, "x == 1", "x == 2", "1/0", ""};
    int which = in.small(8);
    std::string cond = which < 6 ? (kConds[which] ? kConds[which] : "") : store_changing_condition(in);
    pyhost::Arg cond_arg = which < 6 && !kConds[which] ? pyhost::Arg(nullptr) : pyhost::Arg(cond);
    Ref r = pyhost::call_method(gMod, "set_break",
                                {gMainFile, 1 + in.small(8), in.small(4) != 0, in.small(3) == 0,
                                 cond_arg, in.small(3) - 1});
    return (bool)r;
}

Ref function(Frame &f, const char *name, int firstline, pyhost::Body body) {
    pyhost::CodeSpec cs;
    cs.name = name;
    cs.filename = gMainFile;
    cs.firstlineno = firstline;
    return pyhost::make_function(pyhost::make_code(cs, body), f.globals());
}

// The program's statements, each from the input; a failed event or call raises out of
// the program as it would out of a Python one.
void steps(Frame &f, Input &in, int depth) {
    InFrame scope(f.frame());
    // Mostly the lines that breakpoints are set at, now and then an odd one.
    static const int kLines[] = {1, 2, 3, 4, 5, 6, 7, 8, 0, -1, INT_MAX, INT_MIN, 1 << 24, 4095};
    auto line = [&in] { return kLines[in.small(4) ? in.small(8) : in.small(14)]; };
    while (!in.empty() && gSteps < 400) {
        gSteps++;
        switch (in.small(12)) {
        case 0:
        case 1:
        case 2:
        case 3:
            f.line(line());
            break;
        case 4:
        case 5:
            if (fuzzed_call(in) != 0) f.raise_pending();
            break;
        case 9:
            // A well-formed breakpoint at one of the program's lines, so that
            // inputs reach the break decision: hits, conditions (some of them
            // changing the store), ignore counts, temporaries.
            if (!set_program_break(in)) f.raise_pending();
            break;
        case 10:
            if (fuzzed_call(in) != 0) f.raise_pending();
            f.line(line());
            break;
        case 6:
            if (depth < 3) {
                Ref g = function(f, "g", 20, [&in, depth](Frame &inner) {
                    steps(inner, in, depth + 1);
                    return Ref();
                });
                f.call(g);
            }
            break;
        case 7:
            f.try_except(
                30, [&] { f.line(line()); f.raise(PyExc_ValueError, "caught"); },
                Frame::matches(PyExc_ValueError), [&] { f.line(line()); });
            break;
        case 8:
            if (in.small(2)) f.import("fuzzmod");
            else if (depth > 0 && in.small(4) == 0) return;  // an early return
            break;
        default:
            if (in.small(16) == 0) f.raise(PyExc_KeyError, "uncaught");
            break;
        }
    }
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
    Ref init = pyhost::call_method(gMod, "init", {0, 0, 0, 0, 1, gNoop, gNoop, gNoop, gNoop, gNoop,
                                                  nullptr, gImport});
    CHECK_MSG(init, "the parking init failed: %s", pyhost::fetch_error().c_str());
    // The store's line filter lives as long as the process: make it exist, so that
    // an input that dropped it does not count as one that freed a block.
    Ref bp = pyhost::call_method(gMod, "set_break", {gMainFile, 1, 1, 0, nullptr, 0});
    CHECK_MSG(bp, "set_break failed: %s", pyhost::fetch_error().c_str());
    Ref clear = pyhost::call_method(gMod, "clear_all_breaks");
    PyErr_Clear();
}

void set_up() {
    pyhost::initialize();
    pyhost::add_extension_dir(QUARNEL_FUZZ_MODULE_DIR);
    gMod = PyImport_ImportModule("quarnel25pydebug");
    CHECK_MSG(gMod != nullptr, "cannot import the module: %s", pyhost::fetch_error().c_str());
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
        fputs("# fuzz\n", fp);
        fclose(fp);
    }
    gFile = Ref(PyFile_FromFile(fopen(gMainFile.c_str(), "r"), (char *)gMainFile.c_str(), (char *)"r", fclose));
    gStdErr = Ref(PyFile_FromFile(fopen("/dev/null", "w"), (char *)"<stderr>", (char *)"w", fclose));
    gBuffer = Ref(PyBuffer_New(16));
    static char readonly[8] = "abcdefg";
    gReadOnlyBuffer = Ref(PyBuffer_FromMemory(readonly, sizeof readonly));
    gNoop = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    gRaiser = pyhost::native("raiser", [](PyObject *) -> PyObject * {
        PyErr_SetString(PyExc_ValueError, "raised by the callable");
        return nullptr;
    });
    make_sockets();
    gImportBefore = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    Py_INCREF(gImportBefore);
    gImport = Ref::borrow(gImportBefore);
    gLineCb = pyhost::native("line_cb", callback);
    gReturnCb = pyhost::native("return_cb", callback);
    gExceptionCb = pyhost::native("exception_cb", callback);
    gIdleCb = pyhost::native("idle_cb", callback);
    gQuitCb = pyhost::native("quit_cb", callback);
    gImportCb = pyhost::native("import_cb", callback);
    pyhost::define_module("fuzzmod", gModFile.c_str(), gModFile, [](Frame &f) {
        f.line(1);
        f.line(2);
        return Ref();
    });
    pyhost::set_alloc_gate(&faults::object_gate);
    gModulesBefore = module_names();
    // Run once so that everything made on first use exists before the first count.
    park();
    Ref warm = pyhost::run_script(gMainFile.c_str(), "main.py", [](Frame &f) {
        f.line(1);
        return Ref();
    });
    PyErr_Clear();
    park();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        set_up();
        ready = true;
    }
    pyhost::RefSnapshot before = pyhost::snapshot();
    size_t blocks = faults::live_blocks();

    Input in(data, size);
    gIn = &in;
    gSteps = 0;
    gDepth = 0;
    // Now and then one of the module's allocations fails, as memory runs out.
    long fail_at = in.small(4) == 0 ? 1 + in.byte() + 256 * in.small(4) : 0;
    faults::arm(fail_at);
    int settings[5];
    for (int &s : settings) s = in.small(4) == 0 ? (int)in.byte() - 128 : in.small(3);
    settings[0] = in.small(4) == 0 ? 1 : 0;  // now and then an idle period of a second
    Ref init_result = pyhost::call_method(gMod, "init",
                                   {settings[0], settings[1], settings[2], settings[3], settings[4],
                                    gIdleCb, gLineCb, gReturnCb, gExceptionCb, gQuitCb,
                                    in.small(2) ? pyhost::Arg(gImportCb) : pyhost::Arg(nullptr),
                                    gImport});
    init_result = Ref();
    PyErr_Clear();
    Ref program = pyhost::run_script(gMainFile.c_str(), "main.py", [&in](Frame &f) -> Ref {
        PyDict_SetItemString(f.globals(), "x", pyhost::integer(1).get());
        PyDict_SetItemString(f.globals(), "dbg", gMod);
        if (in.small(8) != 0) {
            Ref start = pyhost::call_method(gMod, "start_trace", {0, kAllDepths});
            if (!start) f.raise_pending();
        }
        steps(f, in, 0);
        return Ref();
    });
    program = Ref();
    PyErr_Clear();
    // Outside the program: a few more calls, with no frame running.
    gFrame = nullptr;
    for (int n = in.small(4); n > 0; n--)
        if (fuzzed_call(in) != 0) PyErr_Clear();
    gIn = nullptr;
    faults::disarm();
    park();

    pyhost::RefSnapshot after = pyhost::snapshot();
    CHECK_MSG(after.total == before.total && after.live == before.live,
          "references: total %zd -> %zd, objects %zu -> %zu\n%s", before.total, after.total,
          before.live, after.live, pyhost::describe_new_objects(before).c_str());
    CHECK_MSG(faults::live_blocks() == blocks, "the module's heap blocks: %zu -> %zu", blocks,
          faults::live_blocks());
    CHECK_MSG(faults::foreign_release().empty(), "released a block it never allocated: %s",
          faults::foreign_release().c_str());
    return 0;
}
