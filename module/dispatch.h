/* Event dispatch: the native trace function, the f_trace method, idle
 * pacing and the call, line and return events. */
#ifndef QUARNEL_DISPATCH_H
#define QUARNEL_DISPATCH_H

#include "tracer.h"

/* Zero until the first init. */
struct DispatchState {
    int idle_period;         /* seconds between idle callbacks; <= 0 turns them off */
    int idle_counter;        /* events since the clock was last read */
    int idle_check_interval; /* events between two readings of the clock */
    int next_idle_time;      /* time() after which the idle callback is due */
    /* 1 while a line event can only stop at a breakpoint: tracing, no idle
     * pacing, no stepping (stop_frame NULL), no stop requested, no lean
     * exception pending; kept by dispatch_update_free_run wherever one of
     * those changes. c_dispatch lets a line without breakpoints pass on this
     * flag and the line filter alone. */
    int free_run;
    /* Borrowed: the value the frame of a return stop is returning, while
     * return_cb runs (the interpreter holds it for the event); else NULL. */
    PyObject *return_value;
};
extern DispatchState gDispatch;

void dispatch_init(int idle_period); /* idle clock from scratch */
/* Recomputes gDispatch.free_run; called after every change of what it reads. */
void dispatch_update_free_run(void);
/* The native trace function: 0, or -1 when a callback raised. */
extern "C" int c_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
/* Idle pacing of every event; always 0 (the callback's failure is reported). */
int dispatch_idle(PyFrameObject *frame);
int dispatch_line(PyFrameObject *frame);                  /* event handler */
int dispatch_call(PyFrameObject *frame);                  /* event handler; never stops */
int dispatch_return(PyFrameObject *frame, PyObject *arg); /* event handler */
/* Registers the file name of module-level code and notices reloads. */
void dispatch_top_level_call(PyFrameObject *frame);

PyObject *meth_trace_dispatch(PyObject *self, PyObject *args);
/* The value the frame of a return stop is returning, while return_cb runs
 * (None outside one). */
PyObject *meth_get_return_value(PyObject *self, PyObject *args);

#endif /* QUARNEL_DISPATCH_H */
