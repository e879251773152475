/* The tracer's one state record and the methods that set it up, tear it down
 * and change its plain settings. */
#include "tracer.h"

TracerState gSelf;

static void set_owned(PyObject **field, PyObject *value)
{
    PyObject *old = *field;
    Py_XINCREF(value);
    *field = value;
    Py_XDECREF(old);
}

static int is_module_function(PyObject *obj, PyCFunction fn)
{
    return obj != NULL && PyCFunction_Check(obj) && PyCFunction_GetFunction(obj) == fn;
}

/* Nothing adds ignored exception locations yet, so the table holds no records
 * of its own to free; emptying it is all that is needed. */
static void empty_exc_filters(void)
{
    CU_DeleteHashTable(&gSelf.exc_filters);
    CU_InitHashTable(&gSelf.exc_filters, 4);
}

static void release_frames(void)
{
    Py_XDECREF(gSelf.bot_frame);
    Py_XDECREF(gSelf.stop_frame);
    Py_XDECREF(gSelf.return_frame);
    Py_XDECREF(gSelf.curr_frame);
    Py_INCREF(Py_None);
    gSelf.bot_frame = Py_None;
    Py_INCREF(Py_None);
    gSelf.stop_frame = Py_None;
    Py_INCREF(Py_None);
    gSelf.return_frame = Py_None;
    Py_INCREF(Py_None);
    gSelf.curr_frame = Py_None;
}

/* What an earlier successful init took and a later one makes anew: the
 * tables and the objects other than the callbacks (those are swapped by the
 * caller, after the new ones are held, in case they are the same objects). */
static void release_earlier_init(void)
{
    if (gSelf.tracing)
        __tracer_stop_trace();
    __tracer_clear_all_breaks();
    __tracer_clear_changed_bps();
    CU_DeleteHashTable(&gSelf.breakpoints);
    __tracer_clear_loaded_modules();
    CU_DeleteHashTable(&gSelf.loaded_modules);
    CU_DeleteHashTable(&gSelf.exc_filters);
    if (gSelf.file_ops != NULL)
        destroy_file_ops_data(gSelf.file_ops);
    gSelf.file_ops = NULL;
    ClearCOPathnameTable(&gSelf.co_pathnames);
    Py_CLEAR(gSelf.bot_frame);
    Py_CLEAR(gSelf.stop_frame);
    Py_CLEAR(gSelf.return_frame);
    Py_CLEAR(gSelf.curr_frame);
    Py_CLEAR(gSelf.file_attr_name);
    Py_CLEAR(gSelf.new_imports);
    Py_CLEAR(gSelf.import_cb_args);
    Py_CLEAR(gSelf.import_hook_obj);
    Py_CLEAR(gSelf.always_stop_excepts);
    Py_CLEAR(gSelf.never_stop_excepts);
}

/* sys is always loaded; taking it from sys.modules keeps init from going
 * through __import__, which may be an earlier init's hook that would call the
 * client's import callback from inside init. */
static PyObject *loaded_sys_module(void)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *sys_module = modules != NULL ? PyDict_GetItemString(modules, "sys") : NULL;
    if (sys_module == NULL)
        return PyImport_ImportModule("sys");
    Py_INCREF(sys_module);
    return sys_module;
}

PyObject *_tracer_init(PyObject *self, PyObject *args)
{
    (void)self;
    int idle_period, optimize_no_bps, use_import_hook, exception_mode, resolve_bp_files;
    PyObject *idle_cb, *line_cb, *return_cb, *exception_cb, *quit_cb, *import_cb;
    PyObject *default_import;

    fflush(stdout);
    fflush(stderr);

    /* Everything is parsed and checked into locals first: a failed init
     * leaves the record exactly as it was. */
    if (!PyArg_ParseTuple(args, "iiiiiOOOOOOO:tracer_init", &idle_period, &optimize_no_bps,
                          &use_import_hook, &exception_mode, &resolve_bp_files, &idle_cb,
                          &line_cb, &return_cb, &exception_cb, &quit_cb, &import_cb,
                          &default_import))
        return NULL;

    struct {
        PyObject *obj;
        int none_ok;
        const char *message;
    } const checks[] = {
        {idle_cb, 0, "idle_cb must be callable"},
        {line_cb, 0, "line_cb must be callable"},
        {return_cb, 0, "return_cb must be callable"},
        {exception_cb, 0, "exception_cb must be callable"},
        {quit_cb, 0, "quit_cb must be callable"},
        {import_cb, 1, "import_cb must be None or callable"},
        {default_import, 0, "default_import must be callable"},
    };
    for (size_t i = 0; i < sizeof(checks) / sizeof(checks[0]); i++) {
        if (checks[i].none_ok && checks[i].obj == Py_None)
            continue;
        if (!PyCallable_Check(checks[i].obj)) {
            PyErr_SetString(PyExc_TypeError, checks[i].message);
            return NULL;
        }
    }

    /* A second init may be handed the hook the first one installed as the
     * current __import__; forwarding to it would recurse, so the import
     * function the hook already forwards to stays. */
    if (is_module_function(default_import, _tracer_import_hook)) {
        if (gSelf.default_import == NULL || is_module_function(gSelf.default_import,
                                                               _tracer_import_hook)) {
            if (use_import_hook) {
                PyErr_SetString(PyExc_AssertionError,
                                "The default import hook cannot be equal to our import hook");
                return NULL;
            }
        } else {
            default_import = gSelf.default_import;
        }
    }

    PyObject *trace_dispatch_fn = PyObject_GetAttrString(gModuleSelf, "trace_dispatch");
    PyObject *own_exitfunc = trace_dispatch_fn == NULL
                                 ? NULL
                                 : PyObject_GetAttrString(gModuleSelf, "exitfunc");
    PyObject *sys_module = own_exitfunc == NULL ? NULL : loaded_sys_module();
    PyObject *file_attr_name = sys_module == NULL ? NULL : PyString_FromString("__file__");
    PyObject *new_imports = file_attr_name == NULL ? NULL : PyList_New(0);
    PyObject *import_cb_args = new_imports == NULL ? NULL : PyTuple_New(1);
    if (import_cb_args == NULL) {
        Py_XDECREF(trace_dispatch_fn);
        Py_XDECREF(own_exitfunc);
        Py_XDECREF(sys_module);
        Py_XDECREF(file_attr_name);
        Py_XDECREF(new_imports);
        return NULL;
    }

    int initialised_before = gSelf.module_ref != NULL;
    if (initialised_before)
        release_earlier_init();

    gSelf.trace_started = 0;
    gSelf.tracing = 0;
    gSelf.trace_thread_id = 0;
    gSelf.last_trace_thread_id = 0;
    set_owned(&gSelf.module_ref, gModuleSelf);
    Py_XDECREF(gSelf.trace_dispatch_fn);
    gSelf.trace_dispatch_fn = trace_dispatch_fn;
    Py_XDECREF(gSelf.sys_module);
    gSelf.sys_module = sys_module;
    gSelf.always_stop_excepts = NULL;
    gSelf.never_stop_excepts = NULL;

    gSelf.idle_period = idle_period;
    gSelf.optimize_no_bps = optimize_no_bps;
    gSelf.use_import_hook = use_import_hook;
    gSelf.exception_mode = exception_mode;
    gSelf.resolve_bp_files = resolve_bp_files;
    set_owned(&gSelf.idle_cb, idle_cb);
    set_owned(&gSelf.line_cb, line_cb);
    set_owned(&gSelf.return_cb, return_cb);
    set_owned(&gSelf.exception_cb, exception_cb);
    set_owned(&gSelf.quit_cb, quit_cb);
    set_owned(&gSelf.import_cb, import_cb);
    set_owned(&gSelf.default_import, default_import);

    /* Not cleared first: a stepping command called before the first init has
     * left a reference there. */
    release_frames();
    gSelf.autoquit = 1;

    gSelf.file_attr_name = file_attr_name;
    gSelf.rel_path_buf[0] = '\0';

    gSelf.idle_counter = 0;
    gSelf.idle_check_interval = 100;
    gSelf.next_idle_time = 0;

    CU_InitHashTable(&gSelf.breakpoints, 4);
    gSelf.file_ops = create_file_ops_data();
    gSelf.next_bp_id = 1;
    gSelf.changed_bps = NULL;

    CU_InitHashTable(&gSelf.exc_filters, 4);
    gSelf.exiting_on_exception = 0;

    CU_InitHashTable(&gSelf.loaded_modules, 0);
    gSelf.new_imports = new_imports;

    gSelf.import_hook_obj = NULL;
    gSelf.import_cb_args = import_cb_args;
    gSelf.in_import_cb = 0;

    __tracer_install_import_hook();
    int hook_failed = PyErr_Occurred() != NULL;

    /* When sys.exitfunc is already ours (an earlier init put it there), the
     * function saved then is the one to chain to; saving ourselves would make
     * exitfunc call itself and lose the client's exit function. */
    PyObject *current_exitfunc = PySys_GetObject((char *)"exitfunc");
    if (!is_module_function(current_exitfunc, _tracer_exitfunc))
        set_owned(&gSelf.saved_exitfunc, current_exitfunc);
    PySys_SetObject((char *)"exitfunc", own_exitfunc);
    Py_DECREF(own_exitfunc);

    InitCOPathnameTable(&gSelf.co_pathnames);

    if (hook_failed)
        return NULL;
    Py_RETURN_NONE;
}

int __tracer_check_initialised(const char *method)
{
    if (gSelf.module_ref != NULL)
        return 1;
    PyErr_Format(PyExc_RuntimeError, "%s() called before init()", method);
    return 0;
}

PyObject *_tracer_reset(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    if (gSelf.module_ref == NULL) /* never initialised: nothing to reset */
        Py_RETURN_NONE;
    __tracer_stop_trace();

    release_frames();
    gSelf.autoquit = 1;

    __tracer_clear_all_breaks();
    /* Temporary breakpoints that fired are owned by the changed list. */
    __tracer_clear_changed_bps();
    gSelf.next_bp_id = 1;
    gSelf.changed_bps = NULL;

    empty_exc_filters();
    __tracer_clear_loaded_modules();

    destroy_file_ops_data(gSelf.file_ops);
    gSelf.file_ops = create_file_ops_data();

    PyObject *new_imports = PyList_New(0);
    Py_XDECREF(gSelf.new_imports);
    gSelf.new_imports = new_imports;

    gSelf.exiting_on_exception = 0;
    gSelf.trace_started = 0;
    gSelf.last_trace_thread_id = 0;

    Py_CLEAR(gSelf.always_stop_excepts);
    Py_CLEAR(gSelf.never_stop_excepts);

    if (new_imports == NULL)
        return NULL;
    Py_RETURN_NONE;
}

PyObject *_tracer_destroy(PyObject *self, PyObject *args)
{
    PyObject *result = _tracer_reset(self, args);
    if (gSelf.module_ref == NULL)
        return result;
    /* With no earlier exit function, setting NULL removes sys.exitfunc. */
    if (PySys_SetObject((char *)"exitfunc", gSelf.saved_exitfunc) < 0)
        PyErr_Clear();
    Py_CLEAR(gSelf.saved_exitfunc);
    return result;
}

PyObject *_tracer_set_autoquit(PyObject *self, PyObject *args)
{
    (void)self;
    if (!PyArg_ParseTuple(args, "i:set_autoquit", &gSelf.autoquit))
        return NULL;
    Py_RETURN_NONE;
}

PyObject *_tracer_set_idle_period(PyObject *self, PyObject *args)
{
    (void)self;
    if (!PyArg_ParseTuple(args, "i:tracer_set_idle_period", &gSelf.idle_period))
        return NULL;
    Py_RETURN_NONE;
}
