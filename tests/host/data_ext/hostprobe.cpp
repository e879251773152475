// A minimal extension module for the host's import tests: loaded with dlopen from a
// directory given to pyhost::add_extension_dir, initialised through inithostprobe.
#include "Python.h"

static PyObject *probe_echo(PyObject *, PyObject *args) {
    PyObject *o;
    if (!PyArg_ParseTuple(args, "O:echo", &o)) return NULL;
    Py_INCREF(o);
    return o;
}

static PyMethodDef probe_methods[] = {
    {"echo", probe_echo, METH_VARARGS, "echo(x) -> x"},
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
