/* The floor of the real-interpreter measurements: the cheapest native trace
 * function there is. `install` puts in one that returns at once; `install_counting`
 * one that only counts the events it is given, used to learn how many events a
 * workload delivers (its own cost is never measured). */
#include "Python.h"
#include "frameobject.h"

/* Counting only the traced part of a run under callgrind: the interpreter's
 * start-up, the workload's set-up and the tracers' own installation are the
 * same under every setting and are left out. Without the header the marks do
 * nothing and the whole process is counted. */
#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QD_HAVE_CALLGRIND 1
#endif
#endif

static long gEvents = 0;

static int empty_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg)
{
    (void)obj; (void)frame; (void)what; (void)arg;
    return 0;
}

static int counting_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg)
{
    (void)obj; (void)frame; (void)what; (void)arg;
    gEvents++;
    return 0;
}

static PyObject *floor_install(PyObject *self, PyObject *args)
{
    (void)self; (void)args;
    PyEval_SetTrace(empty_trace, NULL);
    Py_RETURN_NONE;
}

static PyObject *floor_install_counting(PyObject *self, PyObject *args)
{
    (void)self; (void)args;
    gEvents = 0;
    PyEval_SetTrace(counting_trace, NULL);
    Py_RETURN_NONE;
}

static PyObject *floor_remove(PyObject *self, PyObject *args)
{
    (void)self; (void)args;
    PyEval_SetTrace(NULL, NULL);
    Py_RETURN_NONE;
}

static PyObject *floor_events(PyObject *self, PyObject *args)
{
    (void)self; (void)args;
    return PyInt_FromLong(gEvents);
}

static PyObject *floor_collect(PyObject *self, PyObject *args)
{
    (void)self; (void)args;
#ifdef QD_HAVE_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
    return PyBool_FromLong(1);
#else
    return PyBool_FromLong(0);
#endif
}

static PyMethodDef floor_methods[] = {
    {"install", floor_install, METH_NOARGS, "install the empty native trace function"},
    {"install_counting", floor_install_counting, METH_NOARGS, "install the counting one"},
    {"remove", floor_remove, METH_NOARGS, "remove the native trace function"},
    {"toggle_collect", floor_collect, METH_NOARGS,
     "switch callgrind's counting on or off (True when the marks are built in)"},
    {"events", floor_events, METH_NOARGS, "events counted since install_counting"},
    {NULL, NULL, 0, NULL}
};

PyMODINIT_FUNC initqdfloor(void)
{
    Py_InitModule("qdfloor", floor_methods);
}
