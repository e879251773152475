/* The stop decision for stepping and the commands that steer it. The
 * commands only set stop_frame and return_frame; the decision reads them at
 * the next event. */
#include "tracer.h"

/* stop_frame NULL: run freely; None: stop at the next event anywhere; a
 * frame S: stop in S, or wherever the chain of callers reaches the bottom
 * frame before S (S has returned), but not in frames that S called. */
short __tracer_stop_here(PyFrameObject *frame)
{
    if (gSelf.in_import_cb)
        return 0;
    PyObject *target = gSelf.stop_frame;
    if (target == NULL)
        return 0;
    if (target == Py_None || target == (PyObject *)frame) {
        /* Count the hit of a breakpoint on the line where the step stops, so
         * that it is counted once whichever decision stops there. */
        __tracer_break_here(frame, 1);
        return 1;
    }
    for (PyFrameObject *f = frame; f != NULL; f = f->f_back) {
        if ((PyObject *)f == target)
            return 0;
        if ((PyObject *)f == gSelf.bot_frame) {
            /* The stop is taken at the event's frame, so that is where the
             * hit is counted. */
            __tracer_break_here(frame, 1);
            return 1;
        }
    }
    return 0;
}

static void set_stop_frame(PyObject *value)
{
    PyObject *old = gSelf.stop_frame;
    Py_XINCREF(value);
    gSelf.stop_frame = value;
    Py_XDECREF(old);
}

static void set_return_frame(PyObject *value)
{
    PyObject *old = gSelf.return_frame;
    Py_INCREF(value);
    gSelf.return_frame = value;
    Py_XDECREF(old);
}

PyObject *_tracer_step_into(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    set_stop_frame(Py_None);
    set_return_frame(Py_None);
    Py_RETURN_NONE;
}

PyObject *_tracer_step_over(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    set_stop_frame(gSelf.curr_frame);
    set_return_frame(Py_None);
    Py_RETURN_NONE;
}

PyObject *_tracer_step_out(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    PyObject *curr = gSelf.curr_frame;
    if (curr == NULL || curr == Py_None) {
        /* Not stopped anywhere, so there is no frame to leave: the next
         * event stops, as after step_into. */
        return _tracer_step_into(self, args);
    }
    PyFrameObject *back = ((PyFrameObject *)curr)->f_back;
    set_stop_frame(back != NULL ? (PyObject *)back : Py_None);
    set_return_frame(curr);
    Py_RETURN_NONE;
}

PyObject *_tracer_continue_run(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    set_stop_frame(NULL);
    set_return_frame(Py_None);
    if (gSelf.optimize_no_bps && gSelf.breakpoints.entry_count == 0)
        __tracer_stop_trace(); /* trace_started stays set: a new breakpoint restarts */
    Py_RETURN_NONE;
}

PyObject *_tracer_stop(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    set_stop_frame(Py_None);
    Py_RETURN_NONE;
}

PyObject *_tracer_is_botframe(PyObject *self, PyObject *args)
{
    (void)self;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "is_botframe() takes exactly 1 argument (0 given)");
        return NULL;
    }
    return PyInt_FromLong(PyTuple_GET_ITEM(args, 0) == gSelf.bot_frame ? 1 : 0);
}
