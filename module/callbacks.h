/* Calls into the client's Python: the stop callbacks and the exit function. */
#ifndef QUARNEL_CALLBACKS_H
#define QUARNEL_CALLBACKS_H

#include "tracer.h"

/* Owned references; every field is zero until the first init. */
struct CallbackState {
    PyObject *idle_cb;        /* callable, called with no arguments */
    PyObject *line_cb;        /* callable(frame, lists) */
    PyObject *return_cb;      /* callable(frame, lists) */
    PyObject *exception_cb;   /* callable(frame, exc, lists) */
    PyObject *quit_cb;        /* callable, no arguments */
    PyObject *curr_frame;     /* the stopped frame while a callback runs, else None */
    PyObject *saved_exitfunc; /* sys.exitfunc found by init, or NULL for none */
    int in_exitfunc;          /* the exit function runs: a nested call does nothing */
};
extern CallbackState gCb;

/* Takes the callbacks (held; a callback may be one of the old ones). */
void cb_init(PyObject *idle_cb, PyObject *line_cb, PyObject *return_cb, PyObject *exception_cb,
             PyObject *quit_cb);
/* Saves `previous`, the sys.exitfunc that init replaced with the module's own
 * (unless it is the module's own, put there by an earlier init). */
void cb_exitfunc_init(PyObject *previous);
/* Gives sys.exitfunc back the saved value (removes it when there was none). */
void cb_exitfunc_release(void);
void cb_set_curr_frame(PyFrameObject *frame);
void cb_clear_curr_frame(void);
/* Calls a stop callback with frame, arg (when not NULL) and the changed
 * lists: 0, or -1 when it raised (or the lists could not be built). */
int cb_stop(PyObject *callback, PyFrameObject *frame, PyObject *arg);
/* cb_stop with return_cb, the frame's f_lineno reading the line that ran
 * (not the line the line table gives its RETURN_VALUE): 0, or -1. */
int cb_return_stop(PyFrameObject *frame);

PyObject *meth_exitfunc(PyObject *self, PyObject *args);

#endif /* QUARNEL_CALLBACKS_H */
