/* What every room of the module shares: the interpreter's headers, the
 * entry point, and the small helpers of quarnelmodule.cpp. Each room's state
 * and the functions others may call are in its own header (state.h lists
 * them all); nothing here is visible to Python.
 *
 * Return conventions, written on each declaration of the room headers:
 *   method handlers (meth_*): a new reference, or NULL with a Python
 *     exception set;
 *   event handlers (dispatch_*, exc_dispatch, cb_stop): 0 to let the program
 *     go on, -1 when a Python callback raised, with its exception left set;
 *   decisions (step_stop_here, line_break_here): 1 stop, 0 go on;
 *   the other int functions: 1 on success, 0 on failure with the exception
 *     set, unless the declaration says otherwise. */
#ifndef QUARNEL_TRACER_H
#define QUARNEL_TRACER_H

#include "Python.h"
#include "frameobject.h"

#include "../support/export.h"

#define kMaxTraceDepth 0xffffff
#define kRecursionHeadroom 50

extern PyObject *gModuleSelf; /* the module object, made at import; lives for the process */

/* The interpreter finds the entry point by name, so it is exported whatever
 * the build's default visibility; the interpreter's own PyMODINIT_FUNC does
 * not say so. */
extern "C" QUARNEL_EXPORT void initquarnel25pydebug(void);

typedef long (*ThreadIdentFunc)(void);
extern ThreadIdentFunc gGetThreadIdentFunc;
/* The calling thread's identity; 1 when the interpreter has no threads. */
int qd_thread_ident(void);
/* The address of a symbol of the interpreter, or NULL. */
void *qd_lookup_python_function(const char *name);
/* Writes the pending exception to sys.stderr, as the interpreter reports an
 * exception it cannot raise (naming `where`, the callable that raised it, when
 * not NULL), and clears it. Does nothing when no exception is pending. */
void qd_report_and_clear(PyObject *where);
/* *field = value, holding value (may be NULL) before releasing the old one
 * (may be NULL), so that replacing a field by its own value is safe. */
void qd_replace_ref(PyObject **field, PyObject *value);
/* callable(*args) (args NULL for none) whose failure must not fail the caller:
 * the callable is held for the call, since a callback that calls init again
 * releases the record's reference to it, and its exception is reported and
 * cleared. */
void qd_call_and_report(PyObject *callable, PyObject *args);
/* Replaces any pending exception by MemoryError "Out of memory"; returns NULL. */
PyObject *qd_out_of_memory(void);
/* Whether obj is a method object of this module made for handler fn (the
 * installed import hook, the installed exit function). */
static inline int qd_is_own_method(PyObject *obj, PyCFunction fn)
{
    return obj != NULL && PyCFunction_Check(obj) && PyCFunction_GetFunction(obj) == fn;
}

#endif /* QUARNEL_TRACER_H */
