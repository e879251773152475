/* The tracer's life: init, reset and destroy (each a list of calls to the
 * rooms' own init, reset and release), and the objects made once per init
 * that several rooms hold on to. */
#ifndef QUARNEL_LIFECYCLE_H
#define QUARNEL_LIFECYCLE_H

#include "tracer.h"

/* Owned references; every field is NULL until the first successful init. */
struct LifeState {
    PyObject *module_ref;        /* the module object: set by init, so "initialised" */
    PyObject *trace_dispatch_fn; /* the module's trace_dispatch, put into frames' f_trace */
    PyObject *sys_module;        /* the sys module */
};
extern LifeState gLife;

/* 1 once init has succeeded; else 0 with a RuntimeError set, for the methods
 * that cannot do without the tables and objects init makes. */
int life_check_initialised(const char *method);

PyObject *meth_init(PyObject *self, PyObject *args);
PyObject *meth_reset(PyObject *self, PyObject *args);
PyObject *meth_destroy(PyObject *self, PyObject *args);
PyObject *meth_set_autoquit(PyObject *self, PyObject *args);
PyObject *meth_set_idle_period(PyObject *self, PyObject *args);

#endif /* QUARNEL_LIFECYCLE_H */
