/* Event dispatch: the native trace function, the f_trace method, idle
 * pacing and the call, line and return events. */
#ifndef QUARNEL_DISPATCH_H
#define QUARNEL_DISPATCH_H

#include "tracer.h"

#include "breakdecision.h"
#include "breakpoints.h"
#include "stepping.h"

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

/* ---- the free run's two shortcuts, the whole hot path ----
 *
 * While gDispatch.free_run holds, a line event can stop only at a breakpoint
 * and a return event matters only to the return frame (step_out's, whose
 * return calls return_cb) and to the bottom frame (whose return may call
 * quit_cb and lets a new one be chosen): with stop_frame NULL no step can
 * stop, and step_frame_ended has only the return frame to let go of. So
 * c_dispatch answers these two events itself, as dispatch_line and
 * dispatch_return would, without calling them:
 *
 *   a free line passes when no breakpoint is on its number (the line filter)
 *     or the frame's code, the one last decided, carries none of its file on
 *     it (the remembered lines);
 *   a free return passes when its frame is neither of the two. */
static inline int dispatch_free_line_passes(PyFrameObject *frame)
{
    int lineno = frame->f_lineno;
    return !bp_line_may_break(lineno) || !line_memo_may_break(frame, lineno);
}
static inline int dispatch_free_return_passes(PyFrameObject *frame)
{
    return (PyObject *)frame != gStep.return_frame && (PyObject *)frame != gStep.bot_frame;
}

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
