/* The module's load-time surface: the entry point the interpreter calls on
 * import, the method table, and the look-up of the interpreter's thread
 * identity function. */
#include "tracer.h"

#include "breakdecision.h"
#include "breakpoints.h"
#include "callbacks.h"
#include "clientsupport.h"
#include "dispatch.h"
#include "exceptions.h"
#include "framefiles.h"
#include "install.h"
#include "lean.h"
#include "lifecycle.h"
#include "modules.h"
#include "stepping.h"

#include <dlfcn.h>

// Binds the handlers of the other rooms to Python names and gives those rooms their shared helpers
// for references, errors and thread identity. On import the interpreter runs initquarnel25pydebug,
// which builds the module from kMethods and kModuleDoc and then fills the thread identity pointer;
// the tracer itself is set up later, by the Python call of init. The helpers treat failure in two
// ways: qd_call_and_report hands a failed call to qd_report_and_clear, so nothing stays pending,
// while qd_out_of_memory leaves its exception set for the interpreter to raise.
PyObject *gModuleSelf = NULL;
// NULL until the module is imported, and still NULL afterwards when the look-up does not find the
// symbol; qd_thread_ident tests for that on each call.
ThreadIdentFunc gGetThreadIdentFunc = NULL;

/* The interpreter exports its C API from the executable (or from the shared
 * library that holds it), so a global look-up among the images already
 * loaded finds it without linking against a particular thread library. */
void *qd_lookup_python_function(const char *name)
{
    // The answer is NULL when no loaded image exports the name, and no Python exception is set for
    // it, so the caller must test the pointer. Nothing checks the type either: the caller's cast
    // has to match the function's real signature.
    return dlsym(RTLD_DEFAULT, name);
}

// Calls through the pointer found at import. Where long has 64 bits and int 32, only the low half
// of the identity is kept: 0x7f1234567700 gives 0x34567700, each time that thread asks. The result
// therefore serves for comparison with other results of this function, not for handing back to a
// thread API.
int qd_thread_ident(void)
{
    // The constant makes any two answers equal, so every comparison says "same thread", which is
    // right for an interpreter that has only one.
    if (gGetThreadIdentFunc == NULL)
        return 1;
    /* Only ever compared with another result of this function, so the
     * narrowing is consistent wherever it happens. */
    return (int)gGetThreadIdentFunc();
}

/* Used where a callback failed but the event must go on: an exception left
 * pending behind a success result would surface later at an unrelated place.
 * PyErr_WriteUnraisable is how the interpreter itself reports such exceptions
 * (an error in a destructor, say); unlike PyErr_Print it never exits the
 * process on SystemExit. */
void qd_report_and_clear(PyObject *where)
{
    // Without this test PyErr_WriteUnraisable would still write a message to sys.stderr, for an
    // error that never happened. It also lets a caller use the function without knowing whether
    // anything failed.
    if (PyErr_Occurred() == NULL)
        return;
    // Takes the exception out of the thread state and writes its type and value, followed by the
    // repr of `where`. That object must still be alive here, and its repr may run Python code.
    PyErr_WriteUnraisable(where);
    // Writing the message can itself fail, for instance when the program has put its own object in
    // sys.stderr or a repr raises. Clearing once more keeps the promise that no exception is
    // pending on return.
    PyErr_Clear();
}

// The field takes a reference of its own and the caller's is left alone, so a caller that passes a
// newly made object must still release it. Take a field whose object has a count of 1 and is
// replaced by itself: the count goes to 2, the pointer is stored again, and the count returns to
// 1. Releasing first would bring it to 0 and free the object about to be stored.
void qd_replace_ref(PyObject **field, PyObject *value)
{
    // Kept aside because the field is overwritten before the old object is released.
    PyObject *old = *field;
    // The X form is needed: NULL is a meaningful value for some fields, such as stop_frame, where
    // it means run freely.
    Py_XINCREF(value);
    *field = value;
    // Must stay last. Dropping the final reference can run a destructor, and so Python code that
    // calls back into this module; by then the field already holds its new value, never a pointer
    // to an object being freed.
    Py_XDECREF(old);
}

// The result is thrown away and a failure is not passed on, so this suits only calls whose outcome
// the caller does not need. `callable` must not be NULL, since its count is raised at once; `args`
// is borrowed, and has to be a tuple when it is not NULL.
void qd_call_and_report(PyObject *callable, PyObject *args)
{
    // Paired with the release at the end; every path through the function reaches it.
    Py_INCREF(callable);
    // A new reference, or NULL with an exception set. The call can run arbitrary Python code, so a
    // caller should read shared state again afterwards instead of relying on values it fetched
    // before.
    PyObject *result = PyObject_CallObject(callable, args);
    // Done while the callable is still held, because the report prints its repr.
    if (result == NULL)
        qd_report_and_clear(callable);
    // The X form covers the failed call, where there is no result to release.
    Py_XDECREF(result);
    // This may be the last reference, if the callback caused its own replacement; the callable
    // must not be used after this line.
    Py_DECREF(callable);
}

// Typed as PyObject * so that a handler can report the failure and leave in one statement, `return
// qd_out_of_memory();`, which meets the rule that NULL comes with an exception set.
PyObject *qd_out_of_memory(void)
{
    // Lets go of the earlier exception first, and of the traceback and frames it may hold, which
    // can give back some memory before the message string is made.
    PyErr_Clear();
    // Making the message needs a small allocation. Should that fail too, the exception is still a
    // MemoryError, only without its text.
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    // Always NULL, with the MemoryError pending; a caller must pass the failure on or clear it.
    return NULL;
}

// Each row gives the Python name, the handler, the calling convention and the docstring. The table
// must live as long as the process, because the function objects made from it keep pointers to
// their rows. With METH_VARARGS a handler gets a tuple, empty for a call without arguments, and
// keyword arguments are refused; the number of arguments is left to the handler, so step_into(1)
// runs just as step_into() does. The row of NULLs ends the table and must stay last, as the
// interpreter reads rows until it meets a NULL name.
static PyMethodDef kMethods[] = {
    {"init", meth_init, METH_VARARGS,
     "init(idle_period, optimize_no_bps, use_import_hook, exception_mode, resolve_bp_files,\n"
     "     idle_cb, line_cb, return_cb, exception_cb, quit_cb, import_cb, default_import)\n\n"
     "Sets up the whole tracer state; must be called before any other method. Installs the\n"
     "import hook when use_import_hook is set and makes this module's exitfunc sys.exitfunc.\n"
     "Calling it again releases what the earlier call took."},
    {"reset", meth_reset, METH_VARARGS,
     "reset()\n\nStops tracing and returns the tracer to the state init left, keeping the "
     "settings and callbacks."},
    {"destroy", meth_destroy, METH_VARARGS,
     "destroy()\n\nreset(), then gives sys.exitfunc back the value it had before init."},
    {"set_exception_mode", meth_set_exception_mode, METH_VARARGS,
     "set_exception_mode(mode)\n\nSets when exception events stop: 0 never (except for an "
     "exception leaving the bottom frame and the always-stop types), 1 always, 2 when no "
     "handler up to the bottom frame will catch the exception. Other values act as 0."},
    {"get_exception_mode", meth_get_exception_mode, METH_VARARGS,
     "get_exception_mode() -> int\n\nReturns the exception mode."},
    {"ignore_exception_loc", meth_ignore_exception_loc, METH_VARARGS,
     "ignore_exception_loc(file, line, ignore)\n\nWith ignore non-zero, never stops for an "
     "exception raised at this file and line; with 0, stops ignoring the location added under "
     "exactly this file name."},
    {"clear_exception_ignores", meth_clear_exception_ignores, METH_VARARGS,
     "clear_exception_ignores()\n\nForgets every ignored exception location."},
    {"is_botframe", meth_is_botframe, METH_VARARGS,
     "is_botframe(frame) -> int\n\nReturns 1 if the frame is the bottom frame of the debugged "
     "program, else 0."},
    {"set_break", meth_set_break, METH_VARARGS,
     "set_break(file, line, enabled, temporary, cond, ignore_count) -> int\n\nAdds a new "
     "breakpoint and returns its id."},
    {"clear_breaks", meth_clear_breaks, METH_VARARGS,
     "clear_breaks(file, line)\n\nClears all breakpoints at a file and line."},
    {"enable_breaks", meth_enable_breaks, METH_VARARGS,
     "enable_breaks(file, line, enabled)\n\nEnables or disables all breakpoints at a file and "
     "line."},
    {"ignore_breaks", meth_ignore_breaks, METH_VARARGS,
     "ignore_breaks(file, line, count)\n\nSets the ignore count of all breakpoints at a file "
     "and line."},
    {"set_breaks_cond", meth_set_breaks_cond, METH_VARARGS,
     "set_breaks_cond(file, line, cond)\n\nSets the condition of all breakpoints at a file and "
     "line; an empty string removes it."},
    {"get_breaks", meth_get_breaks, METH_VARARGS,
     "get_breaks(file, line) -> list\n\nReturns the breakpoints at a file and line as tuples."},
    {"get_file_breaks", meth_get_file_breaks, METH_VARARGS,
     "get_file_breaks(file) -> list\n\nReturns the breakpoints in a file as tuples."},
    {"clear_all_breaks", meth_clear_all_breaks, METH_VARARGS,
     "clear_all_breaks()\n\nClears every breakpoint."},
    {"break_here", meth_break_here, METH_VARARGS,
     "break_here(frame) -> bool\n\nWhether a breakpoint stops at the frame's current line, "
     "without counting a hit."},
    {"step_into", meth_step_into, METH_VARARGS,
     "step_into()\n\nStop at the next line reached, in any frame."},
    {"step_over", meth_step_over, METH_VARARGS,
     "step_over()\n\nStop at the next line of the current frame, or of its caller once it has "
     "returned."},
    {"step_out", meth_step_out, METH_VARARGS,
     "step_out()\n\nCall the return callback when the current frame returns, then stop in its "
     "caller."},
    {"continue_run", meth_continue_run, METH_VARARGS,
     "continue_run()\n\nRun freely until the next breakpoint or exception stop."},
    {"stop", meth_stop, METH_VARARGS, "stop()\n\nStop at the next line reached."},
    {"start_trace", meth_start_trace, METH_VARARGS,
     "start_trace(lowest, highest)\n\nInstalls the trace function and sets it in the frames "
     "whose stack depth d satisfies lowest <= d < highest."},
    {"stop_trace", meth_stop_trace, METH_VARARGS,
     "stop_trace()\n\nRemoves the trace function and stops debugging."},
    {"get_tracing", meth_get_tracing, METH_VARARGS,
     "get_tracing() -> int\n\nReturns 1 while tracing is installed, else 0."},
    {"locals_to_fast", meth_locals_to_fast, METH_VARARGS,
     "locals_to_fast(frame)\n\nWrites the values in the frame's locals dictionary (f_locals) "
     "back into its fast locals, so that the function sees edits made there. Names missing "
     "from the dictionary keep their values."},
    {"trace_dispatch", meth_trace_dispatch, METH_VARARGS,
     "trace_dispatch(frame, event, arg)\n\nThe Python-level trace function kept in frames' "
     "f_trace; returns itself, or None once tracing is off."},
    {"set_import_cb", meth_set_import_cb, METH_VARARGS,
     "set_import_cb(callback)\n\nReplaces the import callback, called with each module imported "
     "through the import hook and each module registered; None stops the callbacks (imports "
     "still transfer breakpoints)."},
    {"set_autoquit", meth_set_autoquit, METH_VARARGS,
     "set_autoquit(flag)\n\nSets whether the return of the bottom frame calls the quit "
     "callback."},
    {"import_hook", meth_import_hook, METH_VARARGS,
     "import_hook(name, globals, locals, fromlist)\n\nReplacement for the built-in "
     "__import__: imports through the earlier import function and tells the tracer about the "
     "module."},
    {"exiting_on_exception", meth_exiting_on_exception, METH_VARARGS,
     "exiting_on_exception() -> int\n\nReturns 1 once an exception has been seen leaving the "
     "bottom frame (no block active there), else 0; reset and init clear it."},
    {"exitfunc", meth_exitfunc, METH_VARARGS,
     "exitfunc()\n\nInstalled as sys.exitfunc: calls the quit callback, then the exit function "
     "that was in place before init."},
    {"set_always_stop_excepts", meth_set_always_stop_excepts, METH_VARARGS,
     "set_always_stop_excepts(types)\n\nSets the tuple of exception types to stop on even when "
     "the mode would not, unless the raising frame names the exception's own class in an except "
     "clause; an empty tuple clears it."},
    {"get_always_stop_excepts", meth_get_always_stop_excepts, METH_VARARGS,
     "get_always_stop_excepts() -> tuple\n\nReturns the always-stop types (an empty tuple when "
     "none)."},
    {"set_never_stop_excepts", meth_set_never_stop_excepts, METH_VARARGS,
     "set_never_stop_excepts(types)\n\nSets the tuple of exception types never to stop on, "
     "except in mode 1 or when stepping stops there; an empty tuple clears it."},
    {"get_never_stop_excepts", meth_get_never_stop_excepts, METH_VARARGS,
     "get_never_stop_excepts() -> tuple\n\nReturns the never-stop types (an empty tuple when "
     "none)."},
    {"set_idle_period", meth_set_idle_period, METH_VARARGS,
     "set_idle_period(seconds)\n\nSets the minimum time between two idle callbacks; 0 or less "
     "turns them off."},
    {"get_frame_file", meth_get_frame_file, METH_VARARGS,
     "get_frame_file(frame) -> str\n\nReturns the absolute file name of the frame's code."},
    {"connect_module_scan", meth_connect_module_scan, METH_VARARGS,
     "connect_module_scan()\n\nTo be called each time the debugged process connects to the "
     "IDE: adds the full path of every loaded module that has a file to the list that "
     "get_new_imports hands out."},
    {"get_new_imports", meth_get_new_imports, METH_VARARGS,
     "get_new_imports() -> list\n\nReturns the full path names of the modules loaded or "
     "reloaded since the last call (and those of connect_module_scan), and starts a new empty "
     "list."},
    {"register_module", meth_register_module, METH_VARARGS,
     "register_module(module) -> str or None\n\nRegisters a module with the tracer: calls the "
     "import callback, names its functions by its file and binds breakpoints set in that file. "
     "Returns the full path registered, or None when the module has no file."},
    {"WaitForInput", meth_wait_for_input, METH_VARARGS,
     "WaitForInput(file, sockets) -> int\n\nWaits until input is available on the file or on "
     "one of the objects of the list sockets (each with a fileno() method; items whose "
     "fileno() is negative are left out). Returns the number of bytes the file's stream "
     "already holds when there are any, without waiting; else 1 when the file is readable "
     "(preferred when both are), 0 when only the connection is, and -1 when no wait was "
     "possible (not a file, a closed file, a failed wait)."},
    {"CopyIntoBuffer", meth_copy_into_buffer, METH_VARARGS,
     "CopyIntoBuffer(buffer, offset, data) -> int\n\nCopies data (a str or read-only "
     "buffer, NUL bytes included) into the writable buffer at offset, cut to the space left "
     "there; returns the number of bytes copied. An offset below 0 or past the buffer's end "
     "raises ValueError."},
    {"PyFrame_LocalsToFast", meth_pyframe_locals_to_fast, METH_VARARGS,
     "PyFrame_LocalsToFast(frame, clear)\n\nWrites the frame's locals dictionary back into "
     "its fast locals, as locals_to_fast does; with clear non-zero, a variable whose name is "
     "missing from the dictionary also becomes unbound."},
    {"get_return_value", meth_get_return_value, METH_VARARGS,
     "get_return_value() -> object\n\nWhile the return callback runs, the value the stopped "
     "frame is returning (None when it leaves by an exception); None at any other time."},
    {"set_free_run_mode", meth_set_free_run_mode, METH_VARARGS,
     "set_free_run_mode(mode)\n\nHow the program runs between stops: 0 (the default), the "
     "trace function sees every event; 1 (lean), only frames whose code holds a breakpoint of "
     "its file run with the trace function, the others under the profile hook, and an "
     "exception that leaves such a frame stops, when it does, once its caller sees it."},
    {"get_free_run_mode", meth_get_free_run_mode, METH_VARARGS,
     "get_free_run_mode() -> int\n\nReturns the mode set_free_run_mode chose (0 after init)."},
    {"request_stop", meth_request_stop, METH_VARARGS,
     "request_stop()\n\nFrom any thread: the traced thread stops at the next line it "
     "runs, in either mode."},
    {NULL, NULL, 0, NULL},
};

// Becomes the module's __doc__. The adjacent literals join into one string, so the line breaks are
// only those written as \n.
static const char kModuleDoc[] =
    "The native core of a Python debugger for CPython 2.5 (debug build).\n\n"
    "Once started (init, then start_trace) it is the interpreter's trace function: it\n"
    "decides at each event whether to stop and calls the client's callbacks only when\n"
    "it does. It keeps breakpoints by file and line, steps into, over and out of\n"
    "frames, and stops on exceptions by mode.\n\n"
    "The client author's reference, with every method, callback and value, and a\n"
    "minimal client: docs/api.md in the project's source. The console debugger built\n"
    "on it: python2.5 -m quarneldb SCRIPT.";

// The interpreter derives this function's name from the module's, as "init" plus
// "quarnel25pydebug", so a rename has to change the function, its declaration in tracer.h and the
// string below together. It returns nothing, which leaves a pending exception as the only sign of
// failure. The module pointer it stores is a borrowed reference, kept alive by sys.modules, and is
// NULL when creation failed. PYTHON_API_VERSION lets the interpreter warn when the headers used
// for the build do not match it.
PyMODINIT_FUNC initquarnel25pydebug(void)
{
    /* A creation failure leaves its error pending; the importer reports it. */
    gModuleSelf = Py_InitModule4("quarnel25pydebug", kMethods, kModuleDoc, (PyObject *)NULL,
                                 PYTHON_API_VERSION);
    // Runs even after a failed creation, which does no harm: the look-up leaves the pending
    // exception alone. A symbol that is not found is no import error, only the single-thread
    // answer of qd_thread_ident.
    gGetThreadIdentFunc = (ThreadIdentFunc)qd_lookup_python_function("PyThread_get_thread_ident");
}
