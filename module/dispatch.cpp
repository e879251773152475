/* Event dispatch: the native trace function, the Python-level one kept in
 * frames' f_trace, idle pacing and the handlers of call, line and return
 * events. */
#include "dispatch.h"

#include "breakdecision.h"
#include "breakpoints.h"
#include "callbacks.h"
#include "exceptions.h"
#include "framefiles.h"
#include "install.h"
#include "lean.h"
#include "lifecycle.h"
#include "modules.h"
#include "stepping.h"

#include <limits.h>
#include <time.h>

void dispatch_init(int idle_period)
{
    gDispatch.idle_period = idle_period;
    gDispatch.idle_counter = 0;
    gDispatch.idle_check_interval = 100;
    gDispatch.next_idle_time = 0;
    dispatch_update_free_run();
}

void dispatch_update_free_run(void)
{
    gDispatch.free_run = gInstall.tracing && gDispatch.idle_period <= 0 &&
                         gStep.stop_frame == NULL && !gStep.stop_requested &&
                         gLean.exc_frame == NULL;
}

/* Only the counter is touched on an ordinary event; the clock is read on
 * every 101st event, and the callback runs when the clock is strictly past
 * next_idle_time (which starts at 0, so the first look after init runs it). */
int dispatch_idle(PyFrameObject *frame)
{
    if (gDispatch.idle_period <= 0)
        return 0;
    if (++gDispatch.idle_counter <= gDispatch.idle_check_interval)
        return 0;
    gDispatch.idle_counter = 0;
    long long now = (long long)time(NULL);
    if (gDispatch.next_idle_time >= now)
        return 0;
    long long next = now + gDispatch.idle_period;
    gDispatch.next_idle_time = next > INT_MAX ? INT_MAX : (int)next;

    /* Its failure cannot fail the event, and left pending it would surface
     * later elsewhere. */
    cb_set_curr_frame(frame);
    qd_call_and_report(gCb.idle_cb, NULL);
    cb_clear_curr_frame();
    return 0;
}

/* The common case of the whole system: a line of a program that is not
 * stopping. Its whole cost is here: the two inline tests (a stepping target
 * is set; the line number carries breakpoints, in any file), each of which
 * is false on a free line without breakpoints. Only when one holds are the
 * decisions asked, and only a stop goes any further. */
int dispatch_line(PyFrameObject *frame)
{
    int lineno = frame->f_lineno;
    int stop = 0;
    if (gStep.stop_requested && !gMod.in_import_cb) {
        /* Asked from another thread: this line, whatever else holds. */
        gStep.stop_requested = 0;
        dispatch_update_free_run();
        if (bp_line_may_break(lineno))
            line_break_here(frame, 1);
        stop = 1;
    } else if (step_may_stop() && step_stop_here(frame)) {
        /* A breakpoint on the line where the step stops counts its hit here,
         * once: the break decision is not asked again for this event. */
        if (bp_line_may_break(lineno))
            line_break_here(frame, 1);
        stop = 1;
    } else if (bp_line_may_break(lineno)) {
        stop = line_break_here(frame, 1);
    }
    if (!stop)
        return 0;
    return cb_stop(gCb.line_cb, frame, NULL) != 0 ? -1 : 0;
}

void dispatch_top_level_call(PyFrameObject *frame)
{
    PyCodeObject *code = frame->f_code;
    if (LookupCOPathname(&gPath.co_pathnames, code) == NULL)
        path_module_name(frame->f_globals, code->co_filename, code);
    mod_detect_reloads(code);
}

/* Never stops: keeps the code-object file names and the bottom frame up to
 * date. Module-level code (a module body or a script) runs with its globals
 * as its locals, which is how it is told apart from a function call. */
int dispatch_call(PyFrameObject *frame)
{
    if (frame->f_locals == frame->f_globals) {
        dispatch_top_level_call(frame);
    } else if (LookupCOPathname(&gPath.co_pathnames, frame->f_code) == NULL) {
        path_module_name(NULL, frame->f_code->co_filename, frame->f_code);
    }
    if (gStep.bot_frame == Py_None)
        qd_replace_ref(&gStep.bot_frame, (PyObject *)frame);
    return 0;
}

/* gDispatch.return_value is borrowed: the interpreter holds the value for as
 * long as the return event lasts, and the field is set only for the
 * callback's duration. A callback cannot nest inside another (its code is
 * not traced), but the earlier value is put back all the same. */

PyObject *meth_get_return_value(PyObject *, PyObject *)
{
    PyObject *value = gDispatch.return_value != NULL ? gDispatch.return_value : Py_None;
    Py_INCREF(value);
    return value;
}

/* The callback gets no value; get_return_value reads it meanwhile. A step
 * that stops here counts no breakpoint hit: the line's own event did. */
int dispatch_return(PyFrameObject *frame, PyObject *arg)
{
    if ((PyObject *)frame == gStep.return_frame || step_stop_here(frame)) {
        PyObject *outer = gDispatch.return_value;
        gDispatch.return_value = arg;
        int failed = cb_return_stop(frame) != 0;
        gDispatch.return_value = outer;
        step_frame_ended(frame);
        return failed ? -1 : 0;
    }
    step_frame_ended(frame);
    if ((PyObject *)frame == gStep.bot_frame) {
        if (gStep.autoquit)
            qd_call_and_report(gCb.quit_cb, NULL);
        /* The next call event chooses a new bottom frame. */
        qd_replace_ref(&gStep.bot_frame, Py_None);
    }
    return 0;
}

/* The event number trace_dispatch gives a name that names no event; the
 * error is raised where c_dispatch ignores an unknown number, so that both
 * entry points check tracing and pace the idle callback first. */
static const int kUnknownEvent = -1;

/* Both entry points, the native trace function and the f_trace method, come
 * here: the tracing check, the idle counter, then the event's handler. */
static int dispatch_event(PyFrameObject *frame, int what, PyObject *arg)
{
    if (!gInstall.tracing) {
        /* Tracing was stopped from elsewhere (another thread, or the program
         * ran freely): take this thread's hook out too. */
        install_stop();
        return 0;
    }
    if (dispatch_idle(frame) != 0)
        return -1;
    if (gLean.exc_frame != NULL) {
        int go_on = lean_resolve(frame, what, arg);
        if (go_on < 0)
            return -1;
        if (!gInstall.tracing)
            return 0;
    }
    switch (what) {
    case PyTrace_LINE:
        return dispatch_line(frame);
    case PyTrace_CALL:
        return dispatch_call(frame);
    case PyTrace_RETURN:
        return dispatch_return(frame, arg);
    case PyTrace_EXCEPTION:
        if (gLean.mode)
            lean_hold(frame);
        return exc_dispatch(frame, arg);
    case kUnknownEvent:
        PyErr_SetString(PyExc_TypeError, "Unknown debugger event type");
        return -1;
    default:
        return 0;
    }
}

/* Every native event c_dispatch does not decide at once; kept out of line, so
 * that the decided ones pay for no register saving. */
__attribute__((noinline)) static int dispatch_native(PyFrameObject *frame, int what, PyObject *arg)
{
    if (gDispatch.free_run) {
        /* Tracing is on and there is no idle pacing: straight to the handler,
         * or past it where its answer is known (dispatch.h). */
        switch (what) {
        case PyTrace_LINE:
            return dispatch_line(frame);
        case PyTrace_CALL:
            return dispatch_call(frame);
        case PyTrace_RETURN:
            if (dispatch_free_return_passes(frame))
                return 0;
            return dispatch_return(frame, arg);
        default:
            break;
        }
    }
    return dispatch_event(frame, what, arg);
}

/* A line event of a program running freely is the path every debugged line
 * pays for: decided here, inline (dispatch.h states both shortcuts). */
int c_dispatch(PyObject *, PyFrameObject *frame, int what, PyObject *arg)
{
    if (what == PyTrace_LINE && gDispatch.free_run && dispatch_free_line_passes(frame))
        return 0;
    return dispatch_native(frame, what, arg);
}

/* Only the first character is read: every name the interpreter passes to a
 * frame's f_trace differs there. */
static int event_number(PyObject *name)
{
    switch (PyString_AS_STRING(name)[0]) {
    case 'l':
        return PyTrace_LINE;
    case 'c':
        return PyTrace_CALL;
    case 'r':
        return PyTrace_RETURN;
    case 'e':
        return PyTrace_EXCEPTION;
    default:
        return kUnknownEvent;
    }
}

PyObject *meth_trace_dispatch(PyObject *, PyObject *args)
{
    /* The interpreter always passes (frame, event, arg); anyone else calling
     * this method gets a TypeError rather than a read past the tuple. */
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 3) {
        PyErr_Format(PyExc_TypeError, "trace_dispatch() takes exactly 3 arguments (%d given)",
                     PyTuple_Check(args) ? (int)PyTuple_GET_SIZE(args) : 0);
        return NULL;
    }
    PyObject *frame = PyTuple_GET_ITEM(args, 0);
    PyObject *event = PyTuple_GET_ITEM(args, 1);
    if (!PyFrame_Check(frame) || !PyString_Check(event)) {
        PyErr_SetString(PyExc_TypeError,
                        "trace_dispatch() takes a frame, an event name and an argument");
        return NULL;
    }
    if (dispatch_event((PyFrameObject *)frame, event_number(event), PyTuple_GET_ITEM(args, 2)) != 0)
        return NULL;
    /* Tracing off (before the event, or turned off by a callback such as
     * continue_run without breakpoints): None takes this function out of the
     * frame. */
    if (!gInstall.tracing)
        Py_RETURN_NONE;
    Py_INCREF(gLife.trace_dispatch_fn);
    return gLife.trace_dispatch_fn;
}
