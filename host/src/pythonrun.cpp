// Interpreter start-up and exit: Py_Initialize, the exit function, Py_Finalize.
#include "internal.h"
#include "pyhost/pyhost.h"

#include <string>
#include <vector>

void _PyHost_AddExceptions(PyObject *dict);  // errors.cpp

namespace {

bool gInitialized = false;
std::vector<void (*)()> gAtExit;

// What sys.modules holds at the first line of a program besides sys, __builtin__ and
// __main__: built-in modules without __file__, library modules with absolute ".pyc"
// names, a package with its __path__, and the None entries that the misses of implicit
// relative imports inside a package leave behind.
void add_startup_modules(PyObject *modules) {
    static const char kLib[] = "/opt/pyhost/lib/python2.5";
    PyObject *exceptions = PyImport_AddModule("exceptions");
    if (exceptions) _PyHost_AddExceptions(PyModule_GetDict(exceptions));
    struct {
        const char *name, *file, *path;
    } const library[] = {
        {"codecs", "/codecs.pyc", nullptr},
        {"encodings", "/encodings/__init__.pyc", "/encodings"},
        {"encodings.aliases", "/encodings/aliases.pyc", nullptr},
    };
    for (const auto &lib : library) {
        PyObject *m = PyImport_AddModule(lib.name);
        if (!m) return;
        std::string file = std::string(kLib) + lib.file;
        PyModule_AddStringConstant(m, "__file__", file.c_str());
        if (lib.path) {
            std::string dir = std::string(kLib) + lib.path;
            PyModule_AddObject(m, "__path__", Py_BuildValue("[s]", dir.c_str()));
        }
    }
    PyObject *encodings = PyDict_GetItemString(modules, "encodings");
    PyObject *aliases = PyDict_GetItemString(modules, "encodings.aliases");
    if (encodings && aliases) PyObject_SetAttrString(encodings, "aliases", aliases);
    for (const char *miss : {"encodings.codecs", "encodings.types"})
        PyDict_SetItemString(modules, miss, Py_None);
}

}  // namespace

namespace pyhost {

void initialize() { Py_Initialize(); }

void run_exitfunc() {
    PyObject *exitfunc = PySys_GetObject((char *)"exitfunc");
    if (exitfunc) {
        // Removed before the call, so that it runs once even if it sets itself again.
        Py_INCREF(exitfunc);
        PySys_SetObject((char *)"exitfunc", nullptr);
        PyObject *args = PyTuple_New(0);
        PyObject *res = args ? PyObject_Call(exitfunc, args, nullptr) : nullptr;
        Py_XDECREF(args);
        if (!res) {
            if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
                PyObject *t, *v, *tb;
                PyErr_Fetch(&t, &v, &tb);
                PySys_WriteStderr("Error in sys.exitfunc:\n");
                PyErr_Restore(t, v, tb);
            }
            PyErr_Print();
        }
        Py_XDECREF(res);
        Py_DECREF(exitfunc);
    }
    if (Py_FlushLine()) PyErr_Clear();
}

}  // namespace pyhost

extern "C" {

void Py_Initialize(void) {
    if (gInitialized) return;
    gInitialized = true;
    _PyHost_InitTypes();
    _PyHost_InitExceptions();
    _PyHost_InitState();
    _PyHost_InitSys();
    _PyHost_InitBuiltins();
    PyInterpreterState *is = PyThreadState_Get()->interp;
    // sys and __builtin__ registered themselves in sys.modules when they were made;
    // __main__ starts with the builtins module as its __builtins__.
    PyObject *bimod = PyDict_GetItemString(is->modules, "__builtin__");
    PyObject *main = PyImport_AddModule("__main__");
    if (!main || !bimod) {
        fprintf(stderr, "Py_Initialize: cannot create __main__\n");
        abort();
    }
    PyObject *d = PyModule_GetDict(main);
    if (!PyDict_GetItemString(d, "__builtins__")) PyDict_SetItemString(d, "__builtins__", bimod);
    add_startup_modules(is->modules);
    if (PyErr_Occurred()) {
        fprintf(stderr, "Py_Initialize: %s\n", _PyHost_ErrorText(true).c_str());
        abort();
    }
}

int Py_IsInitialized(void) { return gInitialized ? 1 : 0; }

void Py_Finalize(void) {
    if (!gInitialized) return;
    pyhost::run_exitfunc();
    // Objects are not torn down: the process is about to end, and the accounting
    // of the debug build is read before this point.
    while (!gAtExit.empty()) {
        void (*fn)() = gAtExit.back();
        gAtExit.pop_back();
        fn();
    }
    fflush(stdout);
    fflush(stderr);
}

int Py_FlushLine(void) {
    PyObject *f = PySys_GetObject((char *)"stdout");
    if (!f || f == Py_None) return 0;
    if (!PyFile_SoftSpace(f, 0)) return 0;
    return PyFile_WriteString("\n", f);
}

int Py_AtExit(void (*func)(void)) {
    if (gAtExit.size() >= 32) return -1;
    gAtExit.push_back(func);
    return 0;
}

void Py_Exit(int sts) {
    Py_Finalize();
    exit(sts);
}

}  // extern "C"
