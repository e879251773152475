/* Module tracking: the import hook that takes the place of __import__, and
 * the places where loaded modules are found. */
#include "tracer.h"

void __tracer_modules_init(PyObject *import_cb, PyObject *default_import, PyObject *new_imports,
                           PyObject *import_cb_args)
{
    __tracer_replace_ref(&gSelf.import_cb, import_cb);
    __tracer_replace_ref(&gSelf.default_import, default_import);
    CU_InitHashTable(&gSelf.loaded_modules, 0);
    gSelf.new_imports = new_imports;
    gSelf.import_hook_obj = NULL;
    gSelf.import_cb_args = import_cb_args;
    gSelf.in_import_cb = 0;
}

/* The hook stays installed and import_hook_obj with it. */
int __tracer_modules_reset(void)
{
    __tracer_clear_loaded_modules();
    PyObject *old = gSelf.new_imports;
    gSelf.new_imports = PyList_New(0);
    Py_XDECREF(old);
    return gSelf.new_imports != NULL;
}

void __tracer_modules_release(void)
{
    __tracer_clear_loaded_modules();
    CU_DeleteHashTable(&gSelf.loaded_modules);
    Py_CLEAR(gSelf.new_imports);
    Py_CLEAR(gSelf.import_cb_args);
    Py_CLEAR(gSelf.import_hook_obj);
}

void __tracer_install_import_hook(void)
{
    if (!gSelf.use_import_hook || gSelf.import_hook_obj != NULL)
        return;
    PyObject *hook = PyObject_GetAttrString(gSelf.module_ref, "import_hook");
    if (hook == NULL) {
        PyErr_Clear();
        return;
    }
    /* Forwarding to ourselves would recurse on the first import. */
    if (hook == gSelf.default_import ||
        __tracer_is_own_method(gSelf.default_import, _tracer_import_hook)) {
        PyErr_SetString(PyExc_AssertionError,
                        "The default import hook cannot be equal to our import hook");
        Py_DECREF(hook);
        return;
    }
    gSelf.import_hook_obj = hook;
    /* Import statements call the __import__ of their frame's built-ins; with
     * no frame running, that is the interpreter's own dictionary. */
    PyFrameObject *frame = PyThreadState_Get()->frame;
    PyObject *builtins = frame != NULL ? frame->f_builtins : PyEval_GetBuiltins();
    if (builtins == NULL || PyDict_SetItemString(builtins, "__import__", hook) < 0)
        PyErr_Clear();
}

/* Once, never nested: imports made by the callback itself (or by another
 * thread meanwhile) call no callback. */
static void call_import_cb(PyObject *module)
{
    if (gSelf.in_import_cb || gSelf.import_cb == NULL || gSelf.import_cb == Py_None)
        return;
    gSelf.in_import_cb = 1;
    PyObject *old = PyTuple_GET_ITEM(gSelf.import_cb_args, 0);
    Py_INCREF(module);
    PyTuple_SET_ITEM(gSelf.import_cb_args, 0, module);
    Py_XDECREF(old);
    /* The import itself succeeded; the callback's failure is the client's
     * and must not be mistaken for the import's. The tuple is held for the
     * call as the callable is: an init inside the callback releases the
     * record's references to both. */
    PyObject *import_cb_args = gSelf.import_cb_args;
    Py_INCREF(import_cb_args);
    __tracer_call_and_report(gSelf.import_cb, import_cb_args);
    Py_DECREF(import_cb_args);
    gSelf.in_import_cb = 0;
}

PyObject *_tracer_import_hook(PyObject *, PyObject *args)
{
    if (gSelf.default_import == NULL) {
        PyErr_SetString(PyExc_ImportError, "the tracer's import hook is not initialised");
        return NULL;
    }
    /* Tracing dropped in the traced thread (the program ran freely) comes
     * back with an import, which may bring breakpoints of the new module.
     * A stop clears trace_thread_id, so the thread is known by the identity
     * kept from the last start. */
    if (gSelf.trace_started && get_thread_ident() == gSelf.last_trace_thread_id &&
        PyThreadState_Get()->c_tracefunc == NULL) {
        gSelf.tracing = 0;
        __tracer_start_trace(0, kMaxTraceDepth);
    }
    /* Held for the call: a module body that calls init releases the record's
     * reference to it. */
    PyObject *default_import = gSelf.default_import;
    Py_INCREF(default_import);
    PyObject *module = PyObject_CallObject(default_import, args);
    Py_DECREF(default_import);
    if (module == NULL)
        return NULL;
    __tracer_xfer_module_bps(module);
    call_import_cb(module);
    return module;
}

/* Registering the modules already loaded is not built yet: nothing here
 * records a module, so a start of tracing has no modules to register. */
void initial_module_scan(void)
{}

/* Reporting module bodies that run (imports and reloads) needs the list of
 * new imports to be handed out, which is not built yet; nothing is
 * recorded. */
void __tracer_detect_module_reloads(PyCodeObject *)
{}

/* Keys and values of the table are heap strings that the table owns. */
void __tracer_clear_loaded_modules(void)
{
    CU_DeallocHashTable(&gSelf.loaded_modules);
    CU_InitHashTable(&gSelf.loaded_modules, 0);
}
