/* Calls into the Python client: the stop callbacks with the frame published
 * in curr_frame, and the exit function installed as sys.exitfunc. */
#include "tracer.h"

void __tracer_set_curr_frame(PyFrameObject *frame)
{
    PyObject *old = gSelf.curr_frame;
    Py_INCREF(frame);
    gSelf.curr_frame = (PyObject *)frame;
    Py_XDECREF(old);
}

void __tracer_clear_curr_frame(void)
{
    PyObject *old = gSelf.curr_frame;
    Py_INCREF(Py_None);
    gSelf.curr_frame = Py_None;
    Py_XDECREF(old);
}

/* callable(*items) with a tuple made fresh for the call. The callable is held
 * for the call: a callback that calls init again releases the record's
 * reference to itself while it runs. */
static PyObject *call_with(PyObject *callable, int n, PyObject *const *items)
{
    PyObject *args = PyTuple_New(n);
    if (args == NULL)
        return NULL;
    for (int i = 0; i < n; i++) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(args, i, items[i]);
    }
    Py_INCREF(callable);
    PyObject *result = PyObject_CallObject(callable, args);
    Py_DECREF(callable);
    Py_DECREF(args);
    return result;
}

PyObject *do_two_arg_call(PyObject *callable, PyObject *a, PyObject *b)
{
    PyObject *const items[] = {a, b};
    return call_with(callable, 2, items);
}

PyObject *do_three_arg_call(PyObject *callable, PyObject *a, PyObject *b, PyObject *c)
{
    PyObject *const items[] = {a, b, c};
    return call_with(callable, 3, items);
}

/* While the callback runs, curr_frame is the stopped frame: the stepping
 * commands the client calls from inside it refer to that frame. */
int do_callback(PyObject *callback, PyFrameObject *frame, PyObject *arg)
{
    __tracer_set_curr_frame(frame);
    PyObject *result = NULL;
    PyObject *lists = __tracer_get_changed_bps_lists();
    if (lists != NULL) {
        if (arg == NULL)
            result = do_two_arg_call(callback, (PyObject *)frame, lists);
        else
            result = do_three_arg_call(callback, (PyObject *)frame, arg, lists);
        Py_DECREF(lists);
    }
    int failed = result == NULL;
    Py_XDECREF(result);
    __tracer_clear_curr_frame();
    return failed ? -1 : 0;
}

PyObject *_tracer_exitfunc(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    if (gSelf.quit_cb != NULL) {
        PyObject *quit_cb = gSelf.quit_cb;
        Py_INCREF(quit_cb); /* an init inside it would release the record's reference */
        PyObject *result = PyObject_CallObject(quit_cb, NULL);
        /* The earlier exit function must run with no exception pending. */
        if (result == NULL)
            __tracer_report_and_clear(quit_cb);
        Py_XDECREF(result);
        Py_DECREF(quit_cb);
    }

    PyObject *saved = gSelf.saved_exitfunc;
    if (saved != NULL) {
        gSelf.saved_exitfunc = NULL; /* runs at most once */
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

    if (Py_FlushLine() != 0)
        PyErr_Clear();
    Py_RETURN_NONE;
}
