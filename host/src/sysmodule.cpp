// The sys module and the PySys_* calls.
#include "internal.h"
#include "pyhost/pyhost.h"

#include <string>

namespace {

PyInterpreterState *interp() { return PyThreadState_Get()->interp; }

PyObject *sys_settrace(PyObject *, PyObject *fn) {
    // The Python-level trace protocol is the driver's; None removes the function.
    pyhost::settrace(fn == Py_None ? nullptr : fn);
    Py_RETURN_NONE;
}

PyObject *sys_getrecursionlimit(PyObject *, PyObject *) {
    return PyInt_FromLong(Py_GetRecursionLimit());
}

PyObject *sys_setrecursionlimit(PyObject *, PyObject *args) {
    int limit;
    if (!PyArg_ParseTuple(args, "i:setrecursionlimit", &limit)) return nullptr;
    // Zero and negative limits raise ValueError here, before the current limit is touched.
    if (limit <= 0) {
        PyErr_SetString(PyExc_ValueError, "recursion limit must be positive");
        return nullptr;
    }
    Py_SetRecursionLimit(limit);
    Py_RETURN_NONE;
}

PyObject *sys_gettotalrefcount(PyObject *, PyObject *) { return PyInt_FromSsize_t(_Py_RefTotal); }

// METH_O hands over the object itself, so the count read here includes any reference the caller
// holds just for the call.
PyObject *sys_getrefcount(PyObject *, PyObject *o) { return PyInt_FromSsize_t(o->ob_refcnt); }

// Reads the thread state's exc_* fields, with None standing in for each null one. The "O" format
// takes its own references, so the thread state keeps those it holds.
PyObject *sys_exc_info(PyObject *, PyObject *) {
    PyThreadState *ts = PyThreadState_Get();
    return Py_BuildValue("(OOO)", ts->exc_type ? ts->exc_type : Py_None,
                         ts->exc_value ? ts->exc_value : Py_None,
                         ts->exc_traceback ? ts->exc_traceback : Py_None);
}

PyObject *sys_exc_clear(PyObject *, PyObject *) {
    PyThreadState *ts = PyThreadState_Get();
    PyObject *t = ts->exc_type, *v = ts->exc_value, *tb = ts->exc_traceback;
    // The fields are emptied before any reference is dropped, because a DECREF can run a
    // destructor that calls back into sys.exc_info, which must not find freed objects.
    ts->exc_type = ts->exc_value = ts->exc_traceback = nullptr;
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    Py_RETURN_NONE;
}

PyObject *sys_getframe(PyObject *, PyObject *args) {
    int depth = 0;
    if (!PyArg_ParseTuple(args, "|i:_getframe", &depth)) return nullptr;
    PyFrameObject *f = PyThreadState_Get()->frame;
    // Depth 0 or a negative depth skips the loop and gives the current frame; depth 2 follows
    // f_back twice. Running off the end of the chain leaves f null, which becomes the ValueError
    // below.
    while (depth > 0 && f) {
        f = f->f_back;
        depth--;
    }
    if (!f) {
        PyErr_SetString(PyExc_ValueError, "call stack is not deep enough");
        return nullptr;
    }
    // The frame chain only lends f, so the caller needs a reference of its own.
    Py_INCREF(f);
    return (PyObject *)f;
}

PyObject *sys_exit(PyObject *, PyObject *args) {
    PyObject *code = nullptr;
    if (!PyArg_UnpackTuple(args, "exit", 0, 1, &code)) return nullptr;
    // Nothing ends the process here: exit(3) raises SystemExit carrying 3, and the null return
    // lets it propagate. Without an argument, code stays null.
    PyErr_SetObject(PyExc_SystemExit, code);
    return nullptr;
}

PyObject *sys_getdefaultencoding(PyObject *, PyObject *) { return PyString_FromString("ascii"); }

// The flag in each row must match how its function reads the second parameter: METH_O passes the
// object itself, METH_VARARGS a tuple to parse. The null row ends the table.
PyMethodDef kSysMethods[] = {
    {"settrace", sys_settrace, METH_O, "settrace(function)\n\nSet the global debug tracing function."},
    {"getrecursionlimit", sys_getrecursionlimit, METH_NOARGS, "getrecursionlimit()"},
    {"setrecursionlimit", sys_setrecursionlimit, METH_VARARGS, "setrecursionlimit(n)"},
    {"gettotalrefcount", sys_gettotalrefcount, METH_NOARGS, nullptr},
    {"getrefcount", sys_getrefcount, METH_O, "getrefcount(object) -> integer"},
    {"exc_info", sys_exc_info, METH_NOARGS, "exc_info() -> (type, value, traceback)"},
    {"exc_clear", sys_exc_clear, METH_NOARGS, "exc_clear() -> None"},
    {"_getframe", sys_getframe, METH_VARARGS, "_getframe([depth]) -> frameobject"},
    {"exit", sys_exit, METH_VARARGS, "exit([status])"},
    {"getdefaultencoding", sys_getdefaultencoding, METH_NOARGS, "getdefaultencoding() -> string"},
    {nullptr, nullptr, 0, nullptr},
};

// Takes over the caller's reference to v: the dictionary adds its own and this one is dropped.
// Pass new objects only, never borrowed ones. A null v aborts, so creation calls can be passed in
// unchecked.
void set(PyObject *d, const char *name, PyObject *v) {
    if (!v) {
        fprintf(stderr, "cannot initialise sys.%s\n", name);
        abort();
    }
    PyDict_SetItemString(d, name, v);
    Py_DECREF(v);
}

void write_to(const char *name, FILE *fallback, const char *format, va_list va) {
    char buf[1001];
    va_list copy;
    va_copy(copy, va);
    int n = vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    // vsnprintf returns the full length wanted, not the length stored. A result of 1000 characters
    // just fits with its terminator; 1001 is cut to 1000 and gets the suffix.
    std::string text = (n >= 0 && (size_t)n < sizeof buf) ? std::string(buf) : std::string(buf) + "... truncated";
    PyObject *t, *v, *tb;
    // Any pending exception is set aside while the stream's write runs, so the PyErr_Clear below
    // discards only a failure of that write. PyErr_Restore then puts the original back.
    PyErr_Fetch(&t, &v, &tb);
    PyObject *f = PySys_GetObject((char *)name);
    if (!f || f == Py_None || PyFile_WriteString(text.c_str(), f) < 0) {
        PyErr_Clear();
        fputs(text.c_str(), fallback);
    }
    PyErr_Restore(t, v, tb);
}

}  // namespace

void _PyHost_InitSys() {
    PyInterpreterState *is = interp();
    // A filled sysdict marks the work as done, so a repeated call leaves entries such as a
    // replaced sys.stdout alone.
    if (is->sysdict) return;
    if (!is->modules) is->modules = PyDict_New();
    PyObject *sys = Py_InitModule4("sys", kSysMethods, "This module provides access to the interpreter.",
                                   nullptr, PYTHON_API_VERSION);
    if (!sys) {
        fprintf(stderr, "cannot create the sys module\n");
        abort();
    }
    PyObject *d = PyModule_GetDict(sys);
    Py_INCREF(d);
    is->sysdict = d;
    PyDict_SetItemString(d, "modules", is->modules);
    // The null close function keeps the file object from closing the C stream when it is
    // destroyed.
    PyObject *out = PyFile_FromFile(stdout, (char *)"<stdout>", (char *)"w", nullptr);
    PyObject *err = PyFile_FromFile(stderr, (char *)"<stderr>", (char *)"w", nullptr);
    PyObject *in = PyFile_FromFile(stdin, (char *)"<stdin>", (char *)"r", nullptr);
    // These entries must be stored before set() gives up the references. Both names share one
    // object, so the original stays reachable after sys.stdout is replaced.
    if (out) PyDict_SetItemString(d, "__stdout__", out);
    if (err) PyDict_SetItemString(d, "__stderr__", err);
    if (in) PyDict_SetItemString(d, "__stdin__", in);
    set(d, "stdout", out);
    set(d, "stderr", err);
    set(d, "stdin", in);
    PyObject *argv = PyList_New(0);
    PyObject *empty = PyString_FromString("");
    if (argv && empty) PyList_Append(argv, empty);
    Py_XDECREF(empty);
    set(d, "argv", argv);
    set(d, "path", PyList_New(0));
    set(d, "maxint", PyInt_FromLong(PyInt_GetMax()));
    set(d, "version", PyString_FromString(PY_VERSION " (stand-in host, debug)"));
    set(d, "hexversion", PyInt_FromLong(0x020506f0));
    set(d, "platform", PyString_FromString("linux2"));
    set(d, "byteorder", PyString_FromString("little"));
    set(d, "api_version", PyInt_FromLong(PYTHON_API_VERSION));
    set(d, "version_info", Py_BuildValue("(iiisi)", 2, 5, 6, "final", 0));
    set(d, "builtin_module_names", Py_BuildValue("(ssss)", "__builtin__", "__main__", "exceptions", "sys"));
}

extern "C" {

// Returns a borrowed reference, or null when sys is not set up yet or has no such name.
PyObject *PySys_GetObject(char *name) {
    PyObject *sd = PyThreadState_Get()->interp->sysdict;
    if (!sd) return nullptr;
    return PyDict_GetItemString(sd, name);
}

int PySys_SetObject(char *name, PyObject *v) {
    PyObject *sd = PyThreadState_Get()->interp->sysdict;
    if (!sd) return -1;
    // A null value means delete, and deleting an absent name counts as success.
    if (!v) {
        if (!PyDict_GetItemString(sd, name)) return 0;
        return PyDict_DelItemString(sd, name);
    }
    return PyDict_SetItemString(sd, name, v);
}

void PySys_WriteStdout(const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_to("stdout", stdout, format, va);
    va_end(va);
}

// An exception pending at the call is still set afterwards.
void PySys_WriteStderr(const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_to("stderr", stderr, format, va);
    va_end(va);
}

void PySys_SetArgv(int argc, char **argv) {
    PyObject *av = PyList_New(0);
    if (!av) return;
    for (int i = 0; i < argc; i++) {
        PyObject *s = PyString_FromString(argv[i]);
        if (s) PyList_Append(av, s);
        Py_XDECREF(s);
    }
    // With no arguments the list becomes [""], so sys.argv[0] still exists.
    if (argc == 0) {
        PyObject *s = PyString_FromString("");
        if (s) PyList_Append(av, s);
        Py_XDECREF(s);
    }
    // Needs _PyHost_InitSys to have run; before that the call returns -1 and the new list is
    // simply released.
    PySys_SetObject((char *)"argv", av);
    Py_DECREF(av);
}

}  // extern "C"
