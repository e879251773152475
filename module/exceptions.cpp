/* Exception events. What is decided here today is the stepping part: an
 * exception event stops where a line event would stop. */
#include "tracer.h"

extern "C" {
const int kExcNeverStop = 0;
const int kExcAlwaysStop = 1;
const int kExcUnhandledStop = 2;
}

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
