/* The stop decision for stepping and the commands that steer it. The
 * commands only set stop_frame and return_frame; the decision reads them at
 * the next event. */
#include "stepping.h"

#include "breakpoints.h"
#include "callbacks.h"
#include "dispatch.h"
#include "install.h"
#include "lean.h"

/* Every change of stop_frame goes through here: it is one of the inputs of
 * the free-run flag. */
static void set_stop_frame(PyObject *target)
{
    qd_replace_ref(&gStep.stop_frame, target);
    dispatch_update_free_run();
    if (target != NULL)
        lean_wake();
}

/* Not cleared first: a stepping command called before the first init has
 * left a reference in stop_frame or return_frame. */
void step_init(void)
{
    qd_replace_ref(&gStep.bot_frame, Py_None);
    set_stop_frame(Py_None);
    qd_replace_ref(&gStep.return_frame, Py_None);
    qd_replace_ref(&gCb.curr_frame, Py_None);
    gStep.autoquit = 1;
    gStep.stop_requested = 0;
    dispatch_update_free_run();
}

void step_release(void)
{
    Py_CLEAR(gStep.bot_frame);
    Py_CLEAR(gStep.stop_frame);
    dispatch_update_free_run();
    Py_CLEAR(gStep.return_frame);
    Py_CLEAR(gCb.curr_frame);
}

/* stop_frame NULL: run freely; None: stop at the next event anywhere; a
 * frame S (Py_False once S has ended): stop in S, or wherever the chain of callers reaches the bottom
 * frame before S (S has returned), but not in frames that S called. Counts
 * nothing: a breakpoint hit on the line where a step stops is counted by the
 * line event (dispatch_line), so a step into the frame's return event does
 * not count it again. */
int step_stop_here(PyFrameObject *frame)
{
    if (!step_may_stop())
        return 0;
    PyObject *target = gStep.stop_frame;
    if (target == Py_None || target == (PyObject *)frame)
        return 1;
    for (PyFrameObject *f = frame; f != NULL; f = f->f_back) {
        if ((PyObject *)f == target)
            return 0;
        if ((PyObject *)f == gStep.bot_frame)
            return 1;
    }
    return 0;
}

/* A frame that has ended (not one suspended at a yield, whose f_stacktop the
 * evaluation loop has set) can be in no chain of callers again, so holding it
 * as the stepping target changes no decision; but the reference would keep its
 * locals alive after the program let them go (an object whose __del__ was
 * stepped out of would come back to life and be finalised again). The target
 * becomes Py_False, which no frame is: step_stop_here then stops wherever
 * the chain reaches the bottom frame, as it did for the ended frame. A return
 * frame that has ended has had its return. */
void step_frame_ended(PyFrameObject *frame)
{
    if (frame->f_stacktop != NULL)
        return;
    if (gStep.stop_frame == (PyObject *)frame)
        set_stop_frame(Py_False);
    if (gStep.return_frame == (PyObject *)frame)
        qd_replace_ref(&gStep.return_frame, Py_None);
}

PyObject *meth_step_into(PyObject *, PyObject *)
{
    set_stop_frame(Py_None);
    qd_replace_ref(&gStep.return_frame, Py_None);
    Py_RETURN_NONE;
}

PyObject *meth_step_over(PyObject *, PyObject *)
{
    set_stop_frame(gCb.curr_frame);
    qd_replace_ref(&gStep.return_frame, Py_None);
    Py_RETURN_NONE;
}

PyObject *meth_step_out(PyObject *self, PyObject *args)
{
    PyObject *curr = gCb.curr_frame;
    if (curr == NULL || curr == Py_None) {
        /* Not stopped anywhere, so there is no frame to leave: the next
         * event stops, as after step_into. */
        return meth_step_into(self, args);
    }
    PyFrameObject *back = ((PyFrameObject *)curr)->f_back;
    set_stop_frame(back != NULL ? (PyObject *)back : Py_None);
    qd_replace_ref(&gStep.return_frame, curr);
    Py_RETURN_NONE;
}

PyObject *meth_continue_run(PyObject *, PyObject *)
{
    set_stop_frame(NULL);
    qd_replace_ref(&gStep.return_frame, Py_None);
    if (gStep.optimize_no_bps && gBp.table.entry_count == 0)
        install_stop(); /* trace_started stays set: a new breakpoint restarts */
    Py_RETURN_NONE;
}

PyObject *meth_stop(PyObject *, PyObject *)
{
    set_stop_frame(Py_None);
    Py_RETURN_NONE;
}

PyObject *meth_is_botframe(PyObject *, PyObject *args)
{
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "is_botframe() takes exactly 1 argument (0 given)");
        return NULL;
    }
    return PyInt_FromLong(PyTuple_GET_ITEM(args, 0) == gStep.bot_frame ? 1 : 0);
}
