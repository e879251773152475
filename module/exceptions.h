/* Exception events and the exception stop rules (the handler analysis they
 * ask is handlers.h). */
#ifndef QUARNEL_EXCEPTIONS_H
#define QUARNEL_EXCEPTIONS_H

#include "tracer.h"

#include "../support/cu_hash.h"

extern "C" {
QUARNEL_EXPORT extern const int kExcNeverStop;
QUARNEL_EXPORT extern const int kExcAlwaysStop;
QUARNEL_EXPORT extern const int kExcUnhandledStop;
}

struct ExcFilter;

/* Zero until the first init. */
struct ExcState {
    int mode;                 /* kExcNeverStop, kExcAlwaysStop or kExcUnhandledStop */
    CU_HashTable filters;     /* ignored exception locations: line -> owned ExcFilter chain */
    int exiting_on_exception; /* an unhandled exception was seen at the bottom frame */
    PyObject *always_stop;    /* owned tuple of exception types, or NULL */
    PyObject *never_stop;     /* owned tuple of exception types, or NULL */
};
extern ExcState gExc;

void exc_init(void);    /* no filters, no type tuples, flag clear */
void exc_reset(void);   /* the same, after an init (records freed) */
void exc_release(void); /* frees the filter records, table and tuples */
int exc_dispatch(PyFrameObject *frame, PyObject *arg); /* event handler */
/* 1 to stop at the exception event, by the rules without the ignored
 * locations; sets exiting_on_exception. */
int exc_stop_without_filters(PyFrameObject *frame, PyObject *exc_type);
/* The ignored location that matches (by samefile), or NULL. */
ExcFilter *exc_filtered(const char *filename, int line);
/* 1 for the location that is always ignored, else 0. */
int exc_filtered_always(const char *filename, int line);
/* The record for the location, existing or new; NULL on memory exhaustion
 * (with MemoryError set when the table entry could not be made). */
ExcFilter *exc_add_filter(const char *filename, int line);
/* Removes the record added under exactly this name, if any. */
void exc_del_filter(const char *filename, int line);
void exc_free_filter(ExcFilter *filter); /* frees the name, then the record */

PyObject *meth_set_exception_mode(PyObject *self, PyObject *args);
PyObject *meth_get_exception_mode(PyObject *self, PyObject *args);
PyObject *meth_ignore_exception_loc(PyObject *self, PyObject *args);
PyObject *meth_clear_exception_ignores(PyObject *self, PyObject *args);
PyObject *meth_exiting_on_exception(PyObject *self, PyObject *args);
PyObject *meth_set_always_stop_excepts(PyObject *self, PyObject *args);
PyObject *meth_get_always_stop_excepts(PyObject *self, PyObject *args);
PyObject *meth_set_never_stop_excepts(PyObject *self, PyObject *args);
PyObject *meth_get_never_stop_excepts(PyObject *self, PyObject *args);

#endif /* QUARNEL_EXCEPTIONS_H */
