/* The lean free run (set_free_run_mode(1)): the profile hook in place of the
 * trace function in frames whose code cannot stop (docs/lean.md). */
#ifndef QUARNEL_LEAN_H
#define QUARNEL_LEAN_H

#include "tracer.h"

enum { kMaxHeld = 32 };

/* Zero until the first init. */
struct LeanState {
    /* 0: the native trace function sees every event; 1 (lean): while the
     * program runs freely the profile hook is installed and the trace
     * function only inside frames whose code can stop. */
    int mode;
    /* Owned: a frame the program ran without the trace function, which an
     * exception left while the rules could stop it; decided at the next
     * event, the exception event of its caller. NULL when none. */
    PyObject *exc_frame;
    /* exc_frame was called by its caller with no C code between. */
    int exc_direct;
    /* Borrowed: frames that had an exception event while the trace function
     * was in; they keep it until they return (each has a return event still
     * to come, which takes it off). */
    PyFrameObject *held[kMaxHeld];
    int held_count;
};
extern LeanState gLean;

/* The native profile function of lean mode. */
extern "C" int p_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
/* In lean mode, puts the trace function back into the traced thread (from
 * any thread), so that a change of what can stop is seen at its next event;
 * the next call or return decides again. Nothing in mode 0. */
void lean_wake_out_of_line(void);
static inline void lean_wake(void)
{
    if (gLean.mode)
        lean_wake_out_of_line();
}
/* Installs (1) or removes (0) the profile hook of the calling thread. */
void lean_set_profile(int install);
/* Decides the pending lean exception at an event: 1 to go on with the
 * event's own handling, -1 when the callback raised. */
int lean_resolve(PyFrameObject *frame, int what, PyObject *arg);
/* At an exception event in lean mode: the frame keeps the trace function
 * until it returns. */
void lean_hold(PyFrameObject *frame);
/* Drops the pending lean exception without deciding it, and the held frames. */
void lean_forget(void);
/* Before a stop callback in lean mode: frames that hold trace_dispatch in
 * f_trace, whose f_lineno the interpreter trusts, get their line again
 * (those that ran without the trace function hold a stale one); not the
 * stopped frame, whose event set it. */
void lean_fix_lines(PyFrameObject *stopped);

PyObject *meth_set_free_run_mode(PyObject *self, PyObject *args);
PyObject *meth_get_free_run_mode(PyObject *self, PyObject *args);
PyObject *meth_request_stop(PyObject *self, PyObject *args);

#endif /* QUARNEL_LEAN_H */
