// Stand-in host: what the running-code files (pystate, codeobject, frameobject,
// traceback, ceval, pyhost) share among themselves and nobody else.
#ifndef PYHOST_DRIVER_INTERNAL_H
#define PYHOST_DRIVER_INTERNAL_H

#include "internal.h"
#include "pyhost/pyhost.h"

// A static type record with everything unset but the basics; the file fills in the
// slots it has.
inline PyTypeObject _PyHost_StaticType(const char *name, Py_ssize_t basicsize,
                                       Py_ssize_t itemsize, destructor dealloc) {
    PyTypeObject t;
    memset(&t, 0, sizeof t);
    t.ob_refcnt = 1;
    t.ob_type = &PyType_Type;
    t.tp_name = name;
    t.tp_basicsize = basicsize;
    t.tp_itemsize = itemsize;
    t.tp_dealloc = dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return t;
}

// ---- code objects (codeobject.cpp)
// The body a code object made by the driver plays; nullptr for code from PyCode_New.
const pyhost::Body *_PyHost_CodeBody(PyCodeObject *code);
// Gives a code object the body it plays.
void _PyHost_SetCodeBody(PyCodeObject *code, pyhost::Body body);

// ---- frames (frameobject.cpp)
// Where the line a frame is at (_PyHost_FrameLine, internal.h) is read while a
// driver Frame runs it: `live` (another Frame's, or nullptr) replaces the
// current source, which is returned; `last` is kept when `live` is nullptr.
const int *_PyHost_FrameLineSource(PyFrameObject *f, const int *live, int last);

// ---- thread state (pystate.cpp)
PyInterpreterState *_PyHost_Interp();
// Lets a waiting thread run if one waits; called at the check interval.
void _PyHost_MaybeYield();

// ---- running code (ceval.cpp)
// Runs a frame that PyFrame_New made (steals it): the call event, the body, the
// return event. New reference or NULL with the error set.
PyObject *_PyHost_RunFrame(PyFrameObject *f);
// Delivers one event to the thread's trace function when one is due; 0 or -1.
int _PyHost_CallTrace(PyThreadState *ts, PyFrameObject *f, int what, PyObject *arg);
// The error path of a frame: traceback entry, exception event; then throws PyErrorRaised.
[[noreturn]] void _PyHost_FrameError(PyFrameObject *f);

#endif  // PYHOST_DRIVER_INTERNAL_H
