/* The lean free run: while the program runs freely, the profile hook (call
 * and return events only, none of the interpreter's per-line work) stands in
 * for the trace function, which is put into the thread only while a frame
 * whose code can stop is running.
 *
 * The trace function is installed whenever anything may need it: a frame of
 * code with a breakpoint of its file, a step, a requested stop, a pending
 * exception decision; and, conservatively, after any command that changes
 * what can stop (from any thread), until the next call or return event
 * decides again. An installed trace function sees everything exactly as in
 * mode 0, so a wrong guess costs time, never a stop.
 *
 * What a lean frame misses are its line events (it has no breakpoint, no step
 * is under way) and its exception events. An exception that leaves a lean
 * frame is only known at its return, where the interpreter has set the
 * exception aside and passes NULL: the frame is kept, the trace function put
 * in, and the caller's exception event (whose traceback holds the frame just
 * below the caller's own entry) decides it with the frame's own rules, then
 * the caller's event is handled as usual. */
#include "lean.h"

#include "breakdecision.h"
#include "callbacks.h"
#include "dispatch.h"
#include "exceptions.h"
#include "install.h"
#include "lifecycle.h"
#include "stepping.h"

#include "handlers.h"

/* The traced thread's state, when it still exists. */
static PyThreadState *traced_tstate(void)
{
    PyThreadState *want = gInstall.tstate;
    if (want == NULL)
        return NULL;
    PyThreadState *cur = PyThreadState_Get();
    if (want == cur)
        return cur;
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(cur->interp); ts != NULL;
         ts = PyThreadState_Next(ts)) {
        if (ts == want)
            return ts;
    }
    return NULL;
}

/* Only pointer stores, as PyEval_SetTrace makes them; the object is always
 * NULL. A thread inside a hook (tracing raised) recomputes use_tracing when
 * it leaves it, and must not be traced before. A trace function the program
 * put in itself is left alone. */
static void set_trace_of(PyThreadState *ts, int on)
{
    if (ts->c_traceobj != NULL || (ts->c_tracefunc != NULL && ts->c_tracefunc != c_dispatch))
        return;
    ts->c_tracefunc = on ? c_dispatch : NULL;
    if (ts->tracing == 0)
        ts->use_tracing = ts->c_tracefunc != NULL || ts->c_profilefunc != NULL;
}

static void set_profile_of(PyThreadState *ts, int on)
{
    if (ts->c_profileobj != NULL || (ts->c_profilefunc != NULL && ts->c_profilefunc != p_dispatch))
        return;
    ts->c_profilefunc = on ? p_dispatch : NULL;
    if (ts->tracing == 0)
        ts->use_tracing = ts->c_tracefunc != NULL || ts->c_profilefunc != NULL;
}

void lean_set_profile(int install)
{
    set_profile_of(PyThreadState_Get(), install);
}

void lean_wake_out_of_line(void)
{
    if (!gInstall.tracing)
        return;
    PyThreadState *ts = traced_tstate();
    if (ts != NULL)
        set_trace_of(ts, 1);
}

/* Frames that had an exception event while the trace function was in: they
 * keep it until they return, so that the exception the event decided, when it
 * leaves them after their handlers ran (a re-raise has no event of its own),
 * is not decided a second time at their return. Borrowed: every frame listed
 * has a return event still to come, which takes it off (gLean.held). */

static int held(PyFrameObject *frame)
{
    for (int i = 0; i < gLean.held_count; i++) {
        if (gLean.held[i] == frame)
            return 1;
    }
    return 0;
}

void lean_hold(PyFrameObject *frame)
{
    /* Past the limit a frame is not held: at worst its exception is decided
     * again at its return. */
    if (!held(frame) && gLean.held_count < kMaxHeld)
        gLean.held[gLean.held_count++] = frame;
}

static void unhold(PyFrameObject *frame)
{
    for (int i = 0; i < gLean.held_count; i++) {
        if (gLean.held[i] == frame) {
            gLean.held[i] = gLean.held[--gLean.held_count];
            return;
        }
    }
}

void lean_forget(void)
{
    Py_CLEAR(gLean.exc_frame);
    gLean.held_count = 0;
    dispatch_update_free_run();
}

/* While nothing but a breakpoint can stop: no step, no requested stop, no
 * exception decision pending. */
static inline int lean_run(void)
{
    return gStep.stop_frame == NULL && !gStep.stop_requested && gLean.exc_frame == NULL;
}

static inline int wants_trace(PyFrameObject *frame)
{
    return !lean_run() || (gLean.held_count != 0 && held(frame)) ||
           line_code_may_break(frame->f_code);
}

/* Whether an exception leaving the frame could stop by the rules: the mode,
 * the always-stop types, or the bottom frame (whose exception stops in every
 * mode). */
static inline int exception_may_stop(PyFrameObject *frame)
{
    return gExc.mode != kExcNeverStop || gExc.always_stop != NULL ||
           (PyObject *)frame == gStep.bot_frame;
}

/* What dispatch_return does at a lean frame's return with no step: the
 * bottom frame's return. */
static void lean_frame_left(PyFrameObject *frame)
{
    if ((PyObject *)frame != gStep.bot_frame)
        return;
    if (gStep.autoquit)
        qd_call_and_report(gCb.quit_cb, NULL);
    qd_replace_ref(&gStep.bot_frame, Py_None);
}

int lean_resolve(PyFrameObject *frame, int what, PyObject *arg)
{
    PyObject *pending = gLean.exc_frame;
    gLean.exc_frame = NULL;
    dispatch_update_free_run();
    int failed = 0;
    if (what == PyTrace_EXCEPTION && arg != NULL && PyTuple_Check(arg) &&
        PyTuple_GET_SIZE(arg) == 3) {
        PyObject *tb = PyTuple_GET_ITEM(arg, 2);
        /* The caller's entry first, the lean frame's next: any other shape
         * is an exception that is not the one the frame left with. */
        PyObject *outer_frame = tb != Py_None ? PyObject_GetAttrString(tb, "tb_frame") : NULL;
        PyObject *inner = tb != Py_None ? PyObject_GetAttrString(tb, "tb_next") : NULL;
        PyObject *inner_frame =
            inner != NULL && inner != Py_None ? PyObject_GetAttrString(inner, "tb_frame") : NULL;
        if (PyErr_Occurred())
            PyErr_Clear();
        if (outer_frame == (PyObject *)frame && inner_frame == pending) {
            PyObject *own =
                PyTuple_Pack(3, PyTuple_GET_ITEM(arg, 0), PyTuple_GET_ITEM(arg, 1), inner);
            if (own == NULL) {
                PyErr_Clear();
            } else {
                /* It had no line event to set its line: the raising
                 * instruction's. */
                PyFrameObject *p = (PyFrameObject *)pending;
                if (p->f_lasti >= 0)
                    p->f_lineno = PyCode_Addr2Line(p->f_code, p->f_lasti);
                hnd_know_link(p, gLean.exc_direct);
                failed = exc_dispatch((PyFrameObject *)pending, own) != 0;
                hnd_know_link(NULL, 0);
                Py_DECREF(own);
            }
        }
        Py_XDECREF(outer_frame);
        Py_XDECREF(inner);
        Py_XDECREF(inner_frame);
    }
    /* Otherwise C code between swallowed it. Either way the frame's return
     * is seen now, after its exception, as in mode 0. */
    lean_frame_left((PyFrameObject *)pending);
    Py_DECREF(pending);
    return failed ? -1 : 1;
}

/* Called with the thread's tracing counter raised, as any hook. A change of
 * the trace function here takes effect for the frame being entered (its
 * first line on) or the one returned to (its next line). */
int p_dispatch(PyObject *, PyFrameObject *frame, int what, PyObject *arg)
{
    if (!gInstall.tracing) {
        /* Stopped from elsewhere: take this thread's hooks out too. */
        install_stop();
        return 0;
    }
    PyThreadState *ts = frame->f_tstate; /* the thread the event is of */
    int traced = ts->c_tracefunc == c_dispatch;
    PyFrameObject *next;
    if (what == PyTrace_CALL) {
        /* With the trace function in, its own call event came first. */
        if (!traced) {
            if (gDispatch.idle_period > 0)
                dispatch_idle(frame);
            dispatch_call(frame);
        }
        next = frame;
    } else if (what == PyTrace_RETURN) {
        if (gLean.held_count != 0)
            unhold(frame);
        if (!traced) {
            if (gDispatch.idle_period > 0)
                dispatch_idle(frame);
            if (arg == NULL && frame->f_back != NULL && exception_may_stop(frame)) {
                Py_INCREF(frame);
                Py_XDECREF(gLean.exc_frame);
                gLean.exc_frame = (PyObject *)frame;
                gLean.exc_direct = !hnd_called_through_c(frame);
                dispatch_update_free_run();
                set_trace_of(ts, 1);
                return 0;
            }
            if (!lean_run()) {
                if (dispatch_return(frame, arg) != 0)
                    return -1;
            } else {
                lean_frame_left(frame);
            }
            if (!gInstall.tracing)
                return 0;
        }
        next = frame->f_back;
        if (next == NULL)
            return 0;
    } else {
        if (gDispatch.idle_period > 0)
            dispatch_idle(frame);
        return 0;
    }
    if (!gInstall.tracing)
        return 0;
    /* The trace function as it is now: the work above may have put it in. */
    int want = wants_trace(next);
    if (want != (ts->c_tracefunc == c_dispatch))
        set_trace_of(ts, want);
    return 0;
}

void lean_fix_lines(PyFrameObject *stopped)
{
    for (PyFrameObject *f = PyThreadState_Get()->frame; f != NULL; f = f->f_back) {
        if (f != stopped && f->f_trace != NULL && f->f_trace == gLife.trace_dispatch_fn &&
            f->f_lasti >= 0)
            f->f_lineno = PyCode_Addr2Line(f->f_code, f->f_lasti);
    }
}

/* ---------------------------------------------------------------- methods */

PyObject *meth_set_free_run_mode(PyObject *, PyObject *args)
{
    int mode;
    if (!PyArg_ParseTuple(args, "i:set_free_run_mode", &mode))
        return NULL;
    if (mode != 0 && mode != 1) {
        PyErr_Format(PyExc_ValueError, "set_free_run_mode() takes 0 or 1, not %d", mode);
        return NULL;
    }
    if (mode == gLean.mode)
        Py_RETURN_NONE;
    gLean.mode = mode;
    if (gInstall.tracing) {
        PyThreadState *ts = traced_tstate();
        if (ts != NULL) {
            /* Into lean mode the trace function stays until the next call
             * or return decides; out of it, it is back for every frame. */
            set_trace_of(ts, 1);
            set_profile_of(ts, mode);
        }
        if (!mode)
            lean_forget();
    }
    Py_RETURN_NONE;
}

PyObject *meth_get_free_run_mode(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":get_free_run_mode"))
        return NULL;
    return PyInt_FromLong(gLean.mode);
}

/* Called from any Python thread, which holds the interpreter lock: the
 * traced thread is not running meanwhile, and its hooks are only pointers. */
PyObject *meth_request_stop(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":request_stop"))
        return NULL;
    /* Only a traced thread can be stopped; a request kept for later would
     * stop a run started long after. */
    if (!gInstall.tracing)
        Py_RETURN_NONE;
    gStep.stop_requested = 1;
    dispatch_update_free_run();
    if (gInstall.tracing) {
        PyThreadState *ts = traced_tstate();
        if (ts != NULL)
            set_trace_of(ts, 1);
    }
    Py_RETURN_NONE;
}
