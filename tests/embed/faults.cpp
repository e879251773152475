// The counters behind faults.h: the failure points of the module's heap
// blocks (counted in tests/seam/heap_blocks.cpp), the wrappers the module's
// --wrap link resolves here, and the program's own allocator wrappers.
#include "faults.h"

#include "tests/seam/heap_blocks.h"

#include <frameobject.h>

#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *block, size_t size);
void *__real_calloc(size_t count, size_t size);
PyObject *__real__PyObject_GC_Malloc(size_t size);
PyObject *__real__PyObject_GC_New(PyTypeObject *type);
PyVarObject *__real__PyObject_GC_NewVar(PyTypeObject *type, Py_ssize_t size);
#ifdef QUARNEL_EMBED_PYMALLOC
void *__real__PyObject_DebugMalloc(size_t size);
void *__real__PyObject_DebugRealloc(void *block, size_t size);
#endif
}

namespace {

faults::Mode gMode = faults::Mode::off;
long gAt = 0;
long gPoints = 0;
long gRefused = 0;
bool gAndAfter = false;
bool gFired = false;
const char *gFiredAt = "";
int gDepth = 0;        // module calls under way
bool gInCallout = false;  // the module called back into Python
bool gCollecting = false;
bool in_module_call() { return gDepth > 0 && !gInCallout && !gCollecting; }

// One failure point of `mode`: false when it is the one to fail.
bool pass(faults::Mode mode, const char *where) {
    if (gMode != mode) return true;
    ++gPoints;
    if (gAt == 0 || gPoints < gAt || (gPoints > gAt && !gAndAfter)) return true;
    ++gRefused;
    if (getenv("QUARNEL_FAULTS_BACKTRACE") != nullptr) fprintf(stderr, "refused: %s\n", where);
    if (gFired) return false;
    gFired = true;
    gFiredAt = where;
    // For the reader of a failing point: who asked.
    if (getenv("QUARNEL_FAULTS_BACKTRACE") != nullptr) {
        void *frames[32];
        backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
    }
    return false;
}

// The interpreter's answer to a failed allocation, for the API wrappers.
PyObject *no_memory() { return PyErr_NoMemory(); }
int no_memory_status() {
    PyErr_NoMemory();
    return -1;
}

// A call out of the module into Python code (a callback, a condition, an
// import): not part of the module call, whatever it allocates.
struct Callout {
    bool saved = gInCallout;
    Callout() { gInCallout = true; }
    ~Callout() { gInCallout = saved; }
};

// A module call: a method called from Python, or an event.
struct ModuleCall {
    bool saved = gInCallout;
    ModuleCall() {
        ++gDepth;
        gInCallout = false;
    }
    ~ModuleCall() {
        --gDepth;
        gInCallout = saved;
    }
};

bool api_pass(const char *where) { return pass(faults::Mode::api, where); }

// A gc-mode point: the collector runs before the chosen one, where a
// container allocation may run it. The interpreter never starts a collection
// while an error is set, so that is no moment.
void collect_here(const char *where) {
    if (!in_module_call() || gMode != faults::Mode::gc || PyErr_Occurred()) return;
    if (pass(faults::Mode::gc, where)) return;
    gCollecting = true;
    PyGC_Collect();
    gCollecting = false;
}
bool malloc_pass(const char *where) {
    return !in_module_call() || pass(faults::Mode::malloc, where);
}

}  // namespace

// ---- the module's heap blocks (support/cu_alloc.h): api-mode failure points
bool heap_blocks::may_allocate(const char *where) { return api_pass(where); }

// ---- the interpreter functions the module makes objects or calls with; its
// link (--wrap) sends its calls here. Each call is an api-mode failure point.
extern "C" {

PyObject *__wrap_PyInt_FromLong(long value) {
    if (!api_pass("PyInt_FromLong")) return no_memory();
    return PyInt_FromLong(value);
}
PyObject *__wrap_PyTuple_New(Py_ssize_t size) {
    if (!api_pass("PyTuple_New")) return no_memory();
    collect_here("PyTuple_New");
    return PyTuple_New(size);
}
PyObject *__wrap_PyList_New(Py_ssize_t size) {
    if (!api_pass("PyList_New")) return no_memory();
    collect_here("PyList_New");
    return PyList_New(size);
}
int __wrap_PyList_Append(PyObject *list, PyObject *item) {
    if (!api_pass("PyList_Append")) return no_memory_status();
    return PyList_Append(list, item);
}
PyObject *__wrap_PyDict_Values(PyObject *dict) {
    if (!api_pass("PyDict_Values")) return no_memory();
    collect_here("PyDict_Values");
    return PyDict_Values(dict);
}
int __wrap_PyDict_SetItemString(PyObject *dict, const char *key, PyObject *value) {
    if (!api_pass("PyDict_SetItemString")) return no_memory_status();
    return PyDict_SetItemString(dict, key, value);
}
int __wrap_PySys_SetObject(char *name, PyObject *value) {
    if (!api_pass("PySys_SetObject")) return no_memory_status();
    return PySys_SetObject(name, value);
}
PyObject *__wrap_PySequence_List(PyObject *seq) {
    if (!api_pass("PySequence_List")) return no_memory();
    collect_here("PySequence_List");
    return PySequence_List(seq);
}
PyObject *__wrap_PyString_FromString(const char *text) {
    if (!api_pass("PyString_FromString")) return no_memory();
    return PyString_FromString(text);
}
PyObject *__wrap_PyString_FromFormatV(const char *format, va_list args) {
    if (!api_pass("PyString_FromFormatV")) return no_memory();
    return PyString_FromFormatV(format, args);
}
PyObject *__wrap_PyObject_GetAttr(PyObject *o, PyObject *name) {
    if (!api_pass("PyObject_GetAttr")) return no_memory();
    collect_here("PyObject_GetAttr");
    return PyObject_GetAttr(o, name);
}
PyObject *__wrap_PyObject_GetAttrString(PyObject *o, const char *name) {
    if (!api_pass("PyObject_GetAttrString")) return no_memory();
    collect_here("PyObject_GetAttrString");
    return PyObject_GetAttrString(o, name);
}
PyObject *__wrap_PyObject_CallObject(PyObject *callable, PyObject *args) {
    if (!api_pass("PyObject_CallObject")) return no_memory();
    collect_here("PyObject_CallObject");
    Callout out;
    return PyObject_CallObject(callable, args);
}
// The variadic call cannot be forwarded: built here as the interpreter builds
// it (a value that is not a tuple becomes the only argument).
PyObject *__wrap_PyObject_CallMethod(PyObject *o, char *name, char *format, ...) {
    if (!api_pass("PyObject_CallMethod")) return no_memory();
    collect_here("PyObject_CallMethod");
    PyObject *method = PyObject_GetAttrString(o, name);
    if (method == nullptr) return nullptr;
    PyObject *args;
    if (format != nullptr && *format) {
        va_list va;
        va_start(va, format);
        args = Py_VaBuildValue(format, va);
        va_end(va);
    } else {
        args = PyTuple_New(0);
    }
    if (args != nullptr && !PyTuple_Check(args)) {
        PyObject *one = PyTuple_Pack(1, args);
        Py_DECREF(args);
        args = one;
    }
    PyObject *result = nullptr;
    if (args != nullptr) {
        Callout out;
        result = PyObject_Call(method, args, nullptr);
    }
    Py_XDECREF(args);
    Py_DECREF(method);
    return result;
}
PyObject *__wrap_PyImport_ImportModule(const char *name) {
    if (!api_pass("PyImport_ImportModule")) return no_memory();
    collect_here("PyImport_ImportModule");
    Callout out;
    return PyImport_ImportModule(name);
}
PyObject *__wrap_PyEval_EvalCode(PyCodeObject *code, PyObject *globals, PyObject *locals) {
    if (!api_pass("PyEval_EvalCode")) return no_memory();
    collect_here("PyEval_EvalCode");
    Callout out;
    return PyEval_EvalCode(code, globals, locals);
}
// CPython 2.5's compiler does not survive every failed allocation inside it
// (its symbol table uses a new entry unchecked): a compilation is one failure
// point in both modes, failing whole.
PyObject *__wrap_Py_CompileStringFlags(const char *text, const char *filename, int start,
                                        PyCompilerFlags *flags) {
    if (!api_pass("Py_CompileStringFlags") || !malloc_pass("Py_CompileStringFlags"))
        return no_memory();
    Callout out;
    return Py_CompileStringFlags(text, filename, start, flags);
}

// The trace function the module installs runs behind one that marks each
// event as a module call.
static Py_tracefunc gModuleTrace = nullptr;
static int counted_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    ModuleCall call;
    return gModuleTrace(obj, frame, what, arg);
}
void __wrap_PyEval_SetTrace(Py_tracefunc func, PyObject *obj) {
    if (func == nullptr) {
        PyEval_SetTrace(nullptr, obj);
        return;
    }
    gModuleTrace = func;
    PyEval_SetTrace(counted_trace, obj);
}

// ---- the program's allocators (its own --wrap): malloc-mode failure points
// inside module calls, and the collector's moment in gc mode.
void *__wrap_malloc(size_t size) {
    if (!malloc_pass("malloc")) return nullptr;
    return __real_malloc(size);
}
void *__wrap_realloc(void *block, size_t size) {
    if (!malloc_pass("realloc")) return nullptr;
    return __real_realloc(block, size);
}
void *__wrap_calloc(size_t count, size_t size) {
    if (!malloc_pass("calloc")) return nullptr;
    return __real_calloc(count, size);
}
#ifdef QUARNEL_EMBED_PYMALLOC
void *__wrap__PyObject_DebugMalloc(size_t size) {
    if (!malloc_pass("PyObject_Malloc")) return nullptr;
    return __real__PyObject_DebugMalloc(size);
}
void *__wrap__PyObject_DebugRealloc(void *block, size_t size) {
    if (!malloc_pass("PyObject_Realloc")) return nullptr;
    return __real__PyObject_DebugRealloc(block, size);
}
#endif

PyObject *__wrap__PyObject_GC_Malloc(size_t size) {
    collect_here("_PyObject_GC_Malloc");
    return __real__PyObject_GC_Malloc(size);
}
PyObject *__wrap__PyObject_GC_New(PyTypeObject *type) {
    collect_here("_PyObject_GC_New");
    return __real__PyObject_GC_New(type);
}
PyVarObject *__wrap__PyObject_GC_NewVar(PyTypeObject *type, Py_ssize_t size) {
    collect_here("_PyObject_GC_NewVar");
    return __real__PyObject_GC_NewVar(type, size);
}

}  // extern "C"

// ---- the module's methods, marked as module calls
namespace {

PyObject *counted_method(PyObject *original, PyObject *args, PyObject *kwargs) {
    ModuleCall call;
    return PyObject_Call(original, args, kwargs);
}

}  // namespace

namespace faults {

const char *mode_name(Mode mode) {
    switch (mode) {
    case Mode::api: return "api";
    case Mode::malloc: return "malloc";
    case Mode::gc: return "gc";
    default: return "off";
    }
}

void arm(Mode mode, long at, bool and_after) {
    gMode = mode;
    gAt = at;
    gAndAfter = and_after;
    gRefused = 0;
    gPoints = 0;
    gFired = false;
    gFiredAt = "";
}
void disarm() { gMode = Mode::off; }
long points() { return gPoints; }
bool fired() { return gFired; }
long refused() { return gRefused; }
bool may_fail() { return gMode != Mode::off && gAt != 0 && (!gFired || gAndAfter); }
const char *fired_at() { return gFiredAt; }
long live_blocks() { return (long)heap_blocks::live(); }
std::string foreign_release() { return heap_blocks::foreign_release(); }
int call_depth() { return gDepth; }

// ---- faultprobe: the counters, armed and read from a session
namespace {

PyObject *probe_arm(PyObject *, PyObject *args) {
    const char *name = nullptr;
    long at = 0;
    if (!PyArg_ParseTuple(args, "s|l", &name, &at)) return nullptr;
    for (Mode mode : {Mode::api, Mode::malloc, Mode::gc}) {
        if (strcmp(name, mode_name(mode)) != 0) continue;
        arm(mode, at);
        Py_RETURN_NONE;
    }
    PyErr_Format(PyExc_ValueError, "no fault mode %s", name);
    return nullptr;
}
PyObject *probe_points(PyObject *, PyObject *) { return PyInt_FromLong(points()); }
PyObject *probe_fired(PyObject *, PyObject *) { return PyBool_FromLong(fired()); }
PyObject *probe_fired_at(PyObject *, PyObject *) { return PyString_FromString(fired_at()); }
PyObject *probe_disarm(PyObject *, PyObject *) {
    long met = points();
    disarm();
    return PyInt_FromLong(met);
}

PyMethodDef kProbe[] = {
    {"arm", probe_arm, METH_VARARGS, nullptr},
    {"points", probe_points, METH_NOARGS, nullptr},
    {"fired", probe_fired, METH_NOARGS, nullptr},
    {"fired_at", probe_fired_at, METH_NOARGS, nullptr},
    {"disarm", probe_disarm, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_probe() { Py_InitModule4("faultprobe", kProbe, nullptr, nullptr, PYTHON_API_VERSION); }

void route_module_calls(PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);
    PyObject *keys = PyDict_Keys(dict);
    for (Py_ssize_t i = 0; keys != nullptr && i < PyList_GET_SIZE(keys); i++) {
        PyObject *name = PyList_GET_ITEM(keys, i);
        PyObject *fn = PyDict_GetItem(dict, name);
        if (fn == nullptr || !PyCFunction_Check(fn)) continue;
        // Kept for the life of the process, as a method table is (a deque
        // does not move what it holds).
        static auto *defs = new std::deque<PyMethodDef>;
        defs->push_back({PyString_AsString(name), (PyCFunction)(void (*)(void))counted_method,
                         METH_VARARGS | METH_KEYWORDS, ((PyCFunctionObject *)fn)->m_ml->ml_doc});
        PyMethodDef *def = &defs->back();
        PyObject *routed = PyCFunction_NewEx(def, fn, nullptr);
        if (routed == nullptr || PyDict_SetItem(dict, name, routed) != 0) PyErr_Print();
        Py_XDECREF(routed);
    }
    Py_XDECREF(keys);
}

}  // namespace faults
