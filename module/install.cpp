/* Putting the tracer into the interpreter and taking it out: the native
 * trace hook of the calling thread and the f_trace slots of frames. */
#include "install.h"

#include "callbacks.h"
#include "dispatch.h"
#include "lean.h"
#include "lifecycle.h"
#include "modules.h"
#include "stepping.h"

void install_init(void)
{
    gInstall.started = 0;
    gInstall.tracing = 0;
    gLean.mode = 0;
    dispatch_update_free_run();
    gInstall.thread_id = 0;
    gInstall.last_thread_id = 0;
}

void install_reset(void)
{
    install_stop();
    gInstall.started = 0;
    gInstall.last_thread_id = 0;
}

void install_release(void)
{
    if (gInstall.tracing)
        install_stop();
}

int install_stack_depth(void)
{
    int depth = 0;
    for (PyFrameObject *f = PyThreadState_Get()->frame; f != NULL; f = f->f_back)
        depth++;
    return depth;
}

void install_set_trace(int install)
{
    if (install)
        PyEval_SetTrace(c_dispatch, NULL);
    else
        PyEval_SetTrace(NULL, NULL);
    /* The profile hook is the lean mode's; taken out in either mode, as a
     * change of mode while stopped may have left it. */
    if (install && gLean.mode)
        lean_set_profile(1);
    else if (!install)
        lean_set_profile(0);
    gInstall.tstate = install ? PyThreadState_Get() : NULL;
}

void install_start(int lowest, int highest)
{
    PyThreadState *tstate = PyThreadState_Get();
    if (gInstall.tracing)
        return;
    gInstall.started = 1;

    mod_initial_scan();

    qd_replace_ref(&gCb.curr_frame, Py_None);
    qd_replace_ref(&gStep.bot_frame, Py_None);

    /* Walking inwards-out leaves curr_frame at the innermost frame of the
     * range and bot_frame at depth `lowest` (or the outermost frame). Every
     * frame loses whatever trace function it had: a foreign f_trace would
     * otherwise keep receiving events alongside ours. */
    int depth = install_stack_depth() - 1;
    for (PyFrameObject *f = tstate->frame; f != NULL; f = f->f_back, depth--) {
        /* The interpreter writes f_lineno only for line events it traces, and
         * trusts it wherever f_trace is set: a frame that ran untraced holds
         * a stale line, which the break decision at its next return or
         * exception event, and the frame's f_lineno, would report. */
        f->f_lineno = PyCode_Addr2Line(f->f_code, f->f_lasti);
        Py_CLEAR(f->f_trace);
        if (lowest <= depth && depth < highest) {
            Py_INCREF(gLife.trace_dispatch_fn);
            f->f_trace = gLife.trace_dispatch_fn;
            if (depth == lowest || f->f_back == NULL)
                qd_replace_ref(&gStep.bot_frame, (PyObject *)f);
            if (gCb.curr_frame == Py_None)
                qd_replace_ref(&gCb.curr_frame, (PyObject *)f);
        }
    }

    install_set_trace(1);
    gInstall.tracing = 1;
    dispatch_update_free_run();
    gInstall.thread_id = qd_thread_ident();
    gInstall.last_thread_id = gInstall.thread_id;
}

void install_clear_frames(PyInterpreterState *interp)
{
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(interp); ts != NULL;
         ts = PyThreadState_Next(ts)) {
        for (PyFrameObject *f = ts->frame; f != NULL; f = f->f_back) {
            if (f->f_trace != NULL && f->f_trace == gLife.trace_dispatch_fn)
                Py_CLEAR(f->f_trace);
        }
    }
}

void install_stop(void)
{
    install_clear_frames(PyThreadState_Get()->interp);
    install_set_trace(0);
    lean_forget();
    gInstall.tracing = 0;
    dispatch_update_free_run();
    gInstall.thread_id = 0;
}

PyObject *meth_start_trace(PyObject *, PyObject *args)
{
    int lowest, highest;
    if (!PyArg_ParseTuple(args, "ii:tracer_start_trace", &lowest, &highest))
        return NULL;
    if (!life_check_initialised("start_trace"))
        return NULL;
    install_start(lowest, highest);
    Py_RETURN_NONE;
}

PyObject *meth_stop_trace(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":tracer_stop_trace"))
        return NULL;
    install_stop();
    Py_RETURN_NONE;
}

PyObject *meth_get_tracing(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":get_tracing"))
        return NULL;
    return PyInt_FromLong(gInstall.tracing);
}
