/* The stop decision of stepping and the stepping commands. */
#ifndef QUARNEL_STEPPING_H
#define QUARNEL_STEPPING_H

#include "tracer.h"

#include "modules.h"

/* Owned references; every field is zero until the first init. */
struct StepState {
    PyObject *bot_frame;    /* the bottom frame or None */
    PyObject *stop_frame;   /* NULL run freely, None stop anywhere, a frame, or
                             * Py_False for a frame that has ended */
    PyObject *return_frame; /* frame whose return calls return_cb, or None */
    int autoquit;           /* the bottom frame's return calls quit_cb */
    int optimize_no_bps;    /* continue_run without breakpoints removes tracing */
    int stop_requested;     /* request_stop was called: the next line event stops */
};
extern StepState gStep;

/* The cheap test of the common case, inline in dispatch_line: with no
 * stepping target (a free run) or while the import callback runs, no step
 * stops, and step_stop_here need not be asked. */
static inline int step_may_stop(void)
{
    return gStep.stop_frame != NULL && !gMod.in_import_cb;
}

void step_init(void);    /* frames None (releasing any held), autoquit 1 */
void step_release(void); /* releases the frames */
/* Whether the stepping target stops at this event of `frame`: 1 or 0. */
int step_stop_here(PyFrameObject *frame);
/* At a frame's return event, after any stop there: lets go of the frame if
 * it is the stepping target or the return frame and has ended. */
void step_frame_ended(PyFrameObject *frame);

PyObject *meth_step_into(PyObject *self, PyObject *args);
PyObject *meth_step_over(PyObject *self, PyObject *args);
PyObject *meth_step_out(PyObject *self, PyObject *args);
PyObject *meth_continue_run(PyObject *self, PyObject *args);
PyObject *meth_stop(PyObject *self, PyObject *args);
PyObject *meth_is_botframe(PyObject *self, PyObject *args);

#endif /* QUARNEL_STEPPING_H */
