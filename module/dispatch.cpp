/* Event dispatch: the native trace function, the Python-level one kept in
 * frames' f_trace, idle pacing and the handlers of call, line and return
 * events. */
#include "tracer.h"

#include <limits.h>
#include <time.h>

/* Callbacks whose failure cannot fail the event (idle, quit) report and clear
 * their exception here, so that it does not surface later elsewhere. The
 * callback is held for the call: one that calls init again releases the
 * record's reference to itself while it runs. */
static void call_without_args(PyObject *callback)
{
    Py_INCREF(callback);
    PyObject *result = PyObject_CallObject(callback, NULL);
    if (result == NULL)
        __tracer_report_and_clear(callback);
    else
        Py_DECREF(result);
    Py_DECREF(callback);
}

/* Only the counter is touched on an ordinary event; the clock is read on
 * every 101st event, and the callback runs when the clock is strictly past
 * next_idle_time (which starts at 0, so the first look after init runs it). */
int do_idle(PyFrameObject *frame)
{
    if (gSelf.idle_period <= 0)
        return 0;
    if (++gSelf.idle_counter <= gSelf.idle_check_interval)
        return 0;
    gSelf.idle_counter = 0;
    long long now = (long long)time(NULL);
    if (gSelf.next_idle_time >= now)
        return 0;
    long long next = now + gSelf.idle_period;
    gSelf.next_idle_time = next > INT_MAX ? INT_MAX : (int)next;

    __tracer_set_curr_frame(frame);
    call_without_args(gSelf.idle_cb);
    __tracer_clear_curr_frame();
    return 0;
}

/* The common case of the whole system: a line of a program that is not
 * stopping. It costs the two tests of __tracer_stop_here (import callback
 * flag, stop_frame NULL) and the break decision's test of the line number
 * (one bit of the store's line filter, a table probe only for a line that
 * carries breakpoints); only a stop goes any further. */
int dispatch_line(PyFrameObject *frame)
{
    if (__tracer_stop_here(frame) || __tracer_break_here(frame, 1)) {
        if (do_callback(gSelf.line_cb, frame, NULL) != 0)
            return -1;
    }
    return 0;
}

void __tracer_top_level_call(PyFrameObject *frame)
{
    PyCodeObject *code = frame->f_code;
    if (LookupCOPathname(&gSelf.co_pathnames, code) == NULL)
        __resolve_module_full_path(frame->f_globals, code->co_filename, code);
    __tracer_detect_module_reloads(code);
}

/* Never stops: keeps the code-object file names and the bottom frame up to
 * date. Module-level code (a module body or a script) runs with its globals
 * as its locals, which is how it is told apart from a function call. */
int dispatch_call(PyFrameObject *frame)
{
    if (frame->f_locals == frame->f_globals) {
        __tracer_top_level_call(frame);
    } else if (LookupCOPathname(&gSelf.co_pathnames, frame->f_code) == NULL) {
        __resolve_module_full_path(NULL, frame->f_code->co_filename, frame->f_code);
    }
    if (gSelf.bot_frame == Py_None) {
        Py_INCREF(frame);
        gSelf.bot_frame = (PyObject *)frame;
        Py_DECREF(Py_None);
    }
    return 0;
}

int dispatch_return(PyFrameObject *frame, PyObject *arg)
{
    (void)arg; /* the value being returned is not shown to the client */
    if ((PyObject *)frame == gSelf.return_frame || __tracer_stop_here(frame))
        return do_callback(gSelf.return_cb, frame, NULL) != 0 ? -1 : 0;
    if ((PyObject *)frame == gSelf.bot_frame) {
        if (gSelf.autoquit)
            call_without_args(gSelf.quit_cb);
        /* The next call event chooses a new bottom frame. */
        PyObject *old = gSelf.bot_frame;
        Py_INCREF(Py_None);
        gSelf.bot_frame = Py_None;
        Py_DECREF(old);
    }
    return 0;
}

/* The native trace function of the traced thread. A line event of a program
 * running freely is the path every debugged line pays for, so it is kept
 * here in one place: the flag test, the idle counter, then dispatch_line
 * with its stop decision and break decision. */
extern "C" int c_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg)
{
    (void)obj;
    if (!gSelf.tracing) {
        /* Tracing was stopped from elsewhere (another thread, or the program
         * ran freely): take this thread's hook out too. */
        __tracer_stop_trace();
        return 0;
    }
    if (do_idle(frame) != 0)
        return -1;
    switch (what) {
    case PyTrace_LINE:
        return dispatch_line(frame);
    case PyTrace_CALL:
        return dispatch_call(frame);
    case PyTrace_RETURN:
        return dispatch_return(frame, arg);
    case PyTrace_EXCEPTION:
        return dispatch_exception(frame, arg);
    default:
        return 0;
    }
}

PyObject *_tracer_trace_dispatch(PyObject *self, PyObject *args)
{
    (void)self;
    /* The interpreter always passes (frame, event, arg); anyone else calling
     * this method gets a TypeError rather than a read past the tuple. */
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 3) {
        PyErr_Format(PyExc_TypeError, "trace_dispatch() takes exactly 3 arguments (%d given)",
                     PyTuple_Check(args) ? (int)PyTuple_GET_SIZE(args) : 0);
        return NULL;
    }
    PyObject *frame_obj = PyTuple_GET_ITEM(args, 0);
    PyObject *event = PyTuple_GET_ITEM(args, 1);
    PyObject *arg = PyTuple_GET_ITEM(args, 2);
    if (!PyFrame_Check(frame_obj) || !PyString_Check(event)) {
        PyErr_SetString(PyExc_TypeError,
                        "trace_dispatch() takes a frame, an event name and an argument");
        return NULL;
    }

    if (!gSelf.tracing) {
        __tracer_stop_trace();
        Py_RETURN_NONE;
    }
    PyFrameObject *frame = (PyFrameObject *)frame_obj;
    if (do_idle(frame) != 0)
        return NULL;

    int failed;
    switch (PyString_AS_STRING(event)[0]) {
    case 'l':
        failed = dispatch_line(frame);
        break;
    case 'c':
        failed = dispatch_call(frame);
        break;
    case 'r':
        failed = dispatch_return(frame, arg);
        break;
    case 'e':
        failed = dispatch_exception(frame, arg);
        break;
    default:
        PyErr_SetString(PyExc_TypeError, "Unknown debugger event type");
        return NULL;
    }
    if (failed != 0)
        return NULL;

    /* A callback may have turned tracing off (continue_run without
     * breakpoints); None then takes this function out of the frame. */
    if (!gSelf.tracing)
        Py_RETURN_NONE;
    Py_INCREF(gSelf.trace_dispatch_fn);
    return gSelf.trace_dispatch_fn;
}
