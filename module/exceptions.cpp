/* Exception events. What is decided here today is the stepping part: an
 * exception event stops where a line event would stop. */
#include "tracer.h"

const int kExcNeverStop = 0;
const int kExcAlwaysStop = 1;
const int kExcUnhandledStop = 2;

void __tracer_exceptions_init(void)
{
    CU_InitHashTable(&gSelf.exc_filters, 4);
    gSelf.exiting_on_exception = 0;
    gSelf.always_stop_excepts = NULL;
    gSelf.never_stop_excepts = NULL;
}

/* Nothing adds ignored exception locations yet, so the table holds no records
 * of its own to free; emptying it is all that is needed. */
void __tracer_exceptions_reset(void)
{
    CU_DeleteHashTable(&gSelf.exc_filters);
    CU_InitHashTable(&gSelf.exc_filters, 4);
    gSelf.exiting_on_exception = 0;
    Py_CLEAR(gSelf.always_stop_excepts);
    Py_CLEAR(gSelf.never_stop_excepts);
}

void __tracer_exceptions_release(void)
{
    CU_DeleteHashTable(&gSelf.exc_filters);
    Py_CLEAR(gSelf.always_stop_excepts);
    Py_CLEAR(gSelf.never_stop_excepts);
}

/* A step that stops here counts no breakpoint hit: the line's own event did. */
int dispatch_exception(PyFrameObject *frame, PyObject *arg)
{
    /* The interpreter passes (type, value, traceback); anything else is not
     * an event this handler can report. */
    if (arg == NULL || !PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 3)
        return 0;
    if (!__tracer_stop_here(frame))
        return 0;
    return do_callback(gSelf.exception_cb, frame, arg) != 0 ? -1 : 0;
}
