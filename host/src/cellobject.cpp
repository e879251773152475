// Cell objects: the one home of a variable that an inner function captures, shared
// by the frame that owns the variable (a cell variable) and the frames of the inner
// functions (a free variable).
#include "driver_internal.h"

namespace {

void cell_dealloc(PyObject *op) {
    Py_XDECREF(PyCell_GET(op));
    PyObject_Free(op);
}

PyObject *cell_repr(PyObject *op) {
    PyObject *v = PyCell_GET(op);
    if (!v) return PyString_FromFormat("<cell at %p: empty>", (void *)op);
    return PyString_FromFormat("<cell at %p: %.80s object at %p>", (void *)op, v->ob_type->tp_name,
                               (void *)v);
}

}  // namespace

extern "C" {

PyTypeObject PyCell_Type = [] {
    PyTypeObject t = _PyHost_StaticType("cell", sizeof(PyCellObject), 0, cell_dealloc);
    t.tp_repr = cell_repr;
    return t;
}();

PyObject *PyCell_New(PyObject *value) {
    _PyHost_ContainerAllocation();  // a cell is one of the collector's containers
    PyCellObject *c = (PyCellObject *)PyObject_Malloc(sizeof(PyCellObject));
    if (!c) return PyErr_NoMemory();
    c->ob_type = &PyCell_Type;
    _Py_NewReference((PyObject *)c);
    Py_XINCREF(value);
    c->ob_ref = value;
    return (PyObject *)c;
}

PyObject *PyCell_Get(PyObject *op) {
    if (!op || !PyCell_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    Py_XINCREF(PyCell_GET(op));
    return PyCell_GET(op);
}

int PyCell_Set(PyObject *op, PyObject *value) {
    if (!op || !PyCell_Check(op)) {
        PyErr_BadInternalCall();
        return -1;
    }
    PyObject *old = PyCell_GET(op);
    Py_XINCREF(value);
    PyCell_SET(op, value);
    Py_XDECREF(old);
    return 0;
}

}  // extern "C"
