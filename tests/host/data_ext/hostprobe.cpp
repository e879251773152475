// A minimal extension module for the host's import tests: loaded with dlopen from a
// directory given to pyhost::add_extension_dir, initialised through inithostprobe.
#include "Python.h"
#include "frameobject.h"

static PyObject *probe_echo(PyObject *, PyObject *args) {
    PyObject *o;
    if (!PyArg_ParseTuple(args, "O:echo", &o)) return NULL;
    Py_INCREF(o);
    return o;
}

// (a str made here, fn()): one object of its own, then whatever fn makes.
static PyObject *probe_call(PyObject *, PyObject *args) {
    PyObject *fn;
    if (!PyArg_ParseTuple(args, "O:call", &fn)) return NULL;
    PyObject *mine = PyString_FromString("made by the extension");
    if (!mine) return NULL;
    PyObject *theirs = PyObject_CallObject(fn, NULL);
    if (!theirs) {
        Py_DECREF(mine);
        return NULL;
    }
    PyObject *pair = PyTuple_Pack(2, mine, theirs);
    Py_DECREF(mine);
    Py_DECREF(theirs);
    return pair;
}

// A trace function that makes one object per event.
static int probe_trace(PyObject *, PyFrameObject *, int what, PyObject *) {
    PyObject *o = PyInt_FromLong(100000 + what);
    if (!o) return -1;
    Py_DECREF(o);
    return 0;
}

static PyObject *probe_settrace(PyObject *, PyObject *args) {
    int on;
    if (!PyArg_ParseTuple(args, "i:settrace", &on)) return NULL;
    PyEval_SetTrace(on ? probe_trace : NULL, NULL);
    Py_RETURN_NONE;
}

static PyMethodDef probe_methods[] = {
    {"echo", probe_echo, METH_VARARGS, "echo(x) -> x"},
    {"call", probe_call, METH_VARARGS, "call(fn) -> (str, fn())"},
    {"settrace", probe_settrace, METH_VARARGS, "settrace(on): a trace function that allocates"},
    {NULL, NULL, 0, NULL},
};

PyMODINIT_FUNC inithostprobe(void) {
    // A test makes the initialisation fail by setting sys.hostprobe_refuse to a message.
    PyObject *refuse = PySys_GetObject((char *)"hostprobe_refuse");
    if (refuse) {
        PyErr_SetString(PyExc_ImportError, PyString_AsString(refuse));
        return;
    }
    PyObject *m = Py_InitModule4("hostprobe", probe_methods, "probe module", NULL,
                                 PYTHON_API_VERSION);
    if (m) PyModule_AddIntConstant(m, "answer", 42);
}
