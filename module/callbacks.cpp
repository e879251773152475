/* Calls into the Python client: the stop callbacks with the frame published
 * in curr_frame, and the exit function installed as sys.exitfunc. */
#include "callbacks.h"

#include "breakdecision.h"
#include "breakpoints.h"
#include "clientsupport.h"
#include "lean.h"
#include "lifecycle.h"

void cb_init(PyObject *idle_cb, PyObject *line_cb, PyObject *return_cb, PyObject *exception_cb,
             PyObject *quit_cb)
{
    qd_replace_ref(&gCb.idle_cb, idle_cb);
    qd_replace_ref(&gCb.line_cb, line_cb);
    qd_replace_ref(&gCb.return_cb, return_cb);
    qd_replace_ref(&gCb.exception_cb, exception_cb);
    qd_replace_ref(&gCb.quit_cb, quit_cb);
}

/* When sys.exitfunc is already ours (an earlier init put it there), the
 * function saved then is the one to chain to; saving ourselves would make
 * exitfunc call itself and lose the client's exit function. */
void cb_exitfunc_init(PyObject *previous)
{
    if (!qd_is_own_method(previous, meth_exitfunc))
        qd_replace_ref(&gCb.saved_exitfunc, previous);
}

void cb_exitfunc_release(void)
{
    /* With no earlier exit function, setting NULL removes sys.exitfunc; that
     * removal answers 0 even when its look-up failed with an error set. */
    if (PySys_SetObject((char *)"exitfunc", gCb.saved_exitfunc) < 0 || PyErr_Occurred())
        PyErr_Clear();
    Py_CLEAR(gCb.saved_exitfunc);
}

void cb_set_curr_frame(PyFrameObject *frame)
{
    qd_replace_ref(&gCb.curr_frame, (PyObject *)frame);
}

void cb_clear_curr_frame(void)
{
    qd_replace_ref(&gCb.curr_frame, Py_None);
}

/* The fired ids of lists that no callback received, back on the changed
 * list (as records owned by it, in the order reported) for the next stop to
 * report: the records they came from were freed when the lists were built.
 * An id whose record cannot be made is lost. */
static void restore_fired(PyObject *lists)
{
    PyObject *fired = PyTuple_GET_ITEM(lists, 0);
    for (Py_ssize_t i = PyList_GET_SIZE(fired) - 1; i >= 0; i--) {
        long id = PyInt_AsLong(PyList_GET_ITEM(fired, i));
        Breakpoint *bp = bp_create((int)id, "", 0, 1, 1, NULL, 0);
        if (bp == NULL)
            continue;
        bp->deleted = kBpFired;
        bp_changed_add(bp);
    }
}

/* While the callback runs, curr_frame is the stopped frame: the stepping
 * commands the client calls from inside it refer to that frame. */
int cb_stop(PyObject *callback, PyFrameObject *frame, PyObject *arg)
{
    if (gLean.mode)
        lean_fix_lines(frame);
    cb_set_curr_frame(frame);
    /* The call's tuple is made before the lists: building them empties the
     * changed list, and lists that no call receives would lose the fired
     * temporaries they report. */
    Py_ssize_t n = arg == NULL ? 2 : 3;
    /* Held from here: an init inside the callback, or inside a finalizer that
     * the tuple's or the lists' creation runs, releases the record's
     * reference. */
    Py_INCREF(callback);
    PyObject *args = PyTuple_New(n);
    PyObject *lists = args == NULL ? NULL : line_changed_lists();
    PyObject *result = NULL;
    if (lists != NULL) {
        Py_INCREF(frame);
        PyTuple_SET_ITEM(args, 0, (PyObject *)frame);
        if (arg != NULL) {
            Py_INCREF(arg);
            PyTuple_SET_ITEM(args, 1, arg);
        }
        PyTuple_SET_ITEM(args, n - 1, lists);
        LocalsGuard guard;
        client_guard_begin(&guard, frame);
        result = PyObject_CallObject(callback, args);
        client_guard_end(&guard);
        /* A callback that ran holds the lists in its frame, which the
         * traceback keeps; held by the call's tuple alone, they never
         * reached it (the call itself could not be made). */
        if (result == NULL && lists->ob_refcnt == 1)
            restore_fired(lists);
    }
    Py_XDECREF(args);
    Py_DECREF(callback);
    int failed = result == NULL;
    Py_XDECREF(result);
    cb_clear_curr_frame();
    return failed ? -1 : 0;
}

/* At a return event f_lasti is the frame's RETURN_VALUE, which the line
 * table gives to the body's last statement: after an `if` whose body did not
 * run, or a loop that ends the body, frame.f_lineno computed from it names a
 * line that did not run. The frame's stored f_lineno is the line that ran
 * (line events keep it; starting to trace sets it in the frames that ran
 * untraced), and the f_lineno attribute returns it while f_trace is set: a
 * frame without one is lent the module's for the callback. */
int cb_return_stop(PyFrameObject *frame)
{
    PyObject *lent = NULL;
    if (frame->f_trace == NULL && gLife.trace_dispatch_fn != NULL) {
        lent = gLife.trace_dispatch_fn;
        Py_INCREF(lent); /* held here: an init inside the callback replaces the field */
        Py_INCREF(lent);
        frame->f_trace = lent;
    }
    int result = cb_stop(gCb.return_cb, frame, NULL);
    if (lent != NULL) {
        /* Unless the client set one of its own, or stopped tracing (which
         * takes the module's out of every frame). */
        if (frame->f_trace == lent)
            Py_CLEAR(frame->f_trace);
        Py_DECREF(lent);
    }
    return result;
}

/* gCb.in_exitfunc is set while exitfunc runs. A call of exitfunc from inside it (a quit callback
 * that is exitfunc itself, or that calls it) returns at once: C functions that
 * call each other meet no recursion limit, and the loop would end in a stack
 * overflow. */

PyObject *meth_exitfunc(PyObject *, PyObject *)
{
    if (gCb.in_exitfunc)
        Py_RETURN_NONE;
    gCb.in_exitfunc = 1;
    /* The earlier exit function must run with no exception pending. The
     * interpreter calls sys.exitfunc outside any trace function, so the
     * client's callback would be traced like the program (stopping in its
     * own lines at exit); it runs as a trace function does, with the
     * thread's tracing counter raised. */
    if (gCb.quit_cb != NULL) {
        PyThreadState *ts = PyThreadState_Get();
        ts->tracing++;
        ts->use_tracing = 0;
        qd_call_and_report(gCb.quit_cb, NULL);
        ts->use_tracing = ts->c_tracefunc != NULL || ts->c_profilefunc != NULL;
        ts->tracing--;
    }

    PyObject *saved = gCb.saved_exitfunc;
    if (saved != NULL) {
        gCb.saved_exitfunc = NULL; /* runs at most once */
        PyObject *result = PyObject_CallObject(saved, NULL);
        if (result == NULL) {
            /* A file-like sys.stderr takes no writes while an error is
             * pending, so the header goes out with the error set aside. Looked
             * up after the call, which may have replaced it. */
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyObject *err = PySys_GetObject((char *)"stderr");
            if (err != NULL &&
                PyFile_WriteString("Error in sys.exitfunc (called from debugger core):\n", err) < 0)
                PyErr_Clear();
            PyErr_Restore(type, value, tb);
            PyErr_Print();
        }
        Py_XDECREF(result);
        Py_DECREF(saved);
    }

    /* Py_FlushLine answers 0 even when its look-up of sys.stdout failed with
     * an error set: the error is checked, not the answer. */
    Py_FlushLine();
    if (PyErr_Occurred())
        PyErr_Clear();
    gCb.in_exitfunc = 0;
    Py_RETURN_NONE;
}
