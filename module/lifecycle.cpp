/* The tracer's state, room by room, and the methods that set it up, tear it
 * down and change its plain settings. */
#include "lifecycle.h"
#include "state.h"

#include "breakpoints.h"
#include "callbacks.h"
#include "dispatch.h"
#include "exceptions.h"
#include "framefiles.h"
#include "install.h"
#include "modules.h"
#include "stepping.h"

/* The whole state of the module, one record per room (each declared and
 * commented in its room's header); all zero until the first init. */
LifeState gLife;
InstallState gInstall;
DispatchState gDispatch;
StepState gStep;
CallbackState gCb;
ExcState gExc;
ModState gMod;
PathState gPath;
BpStore gBp;
LineState gLine;
LeanState gLean;
TracerState gState = {&gLife, &gInstall, &gDispatch, &gStep, &gCb,  &gExc,
                      &gMod,  &gPath,    &gBp,       &gLine, &gLean};

/* What an earlier successful init took and a later one makes anew: the
 * tables and the objects other than the callbacks (those are swapped by
 * their init, after the new ones are held, in case they are the same
 * objects). */
static void release_earlier_init(void)
{
    install_release();
    bp_release();
    mod_release();
    exc_release();
    path_release();
    step_release();
}

/* sys is always loaded; taking it from sys.modules keeps init from going
 * through __import__, which may be an earlier init's hook that would call the
 * client's import callback from inside init. */
static PyObject *loaded_sys_module(void)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *sys_module = modules != NULL ? PyDict_GetItemString(modules, "sys") : NULL;
    if (sys_module == NULL) {
        /* The look-up makes a key string, which can fail. */
        if (PyErr_Occurred())
            return NULL;
        return PyImport_ImportModule("sys");
    }
    Py_INCREF(sys_module);
    return sys_module;
}

/* The objects init makes for the record, made before anything is changed:
 * a failed init leaves the record exactly as it was. */
struct InitObjects {
    PyObject *trace_dispatch_fn;
    PyObject *own_exitfunc;
    PyObject *sys_module;
    PyObject *file_attr_name;
    PyObject *new_imports;
    PyObject *import_cb_args;
    FileOpsData *file_ops;
};

/* 1 with every object made, or 0 with the first failure's exception set
 * (nothing further is tried after it). */
static int make_init_objects(InitObjects *o)
{
    o->trace_dispatch_fn = PyObject_GetAttrString(gModuleSelf, "trace_dispatch");
    if (o->trace_dispatch_fn == NULL)
        return 0;
    o->own_exitfunc = PyObject_GetAttrString(gModuleSelf, "exitfunc");
    if (o->own_exitfunc == NULL)
        return 0;
    o->sys_module = loaded_sys_module();
    if (o->sys_module == NULL)
        return 0;
    o->file_attr_name = PyString_FromString("__file__");
    if (o->file_attr_name == NULL)
        return 0;
    o->new_imports = PyList_New(0);
    if (o->new_imports == NULL)
        return 0;
    o->import_cb_args = PyTuple_New(1);
    if (o->import_cb_args == NULL)
        return 0;
    o->file_ops = create_file_ops_data();
    if (o->file_ops == NULL) {
        qd_out_of_memory();
        return 0;
    }
    return 1;
}

static void release_init_objects(InitObjects *o)
{
    Py_XDECREF(o->trace_dispatch_fn);
    Py_XDECREF(o->own_exitfunc);
    Py_XDECREF(o->sys_module);
    Py_XDECREF(o->file_attr_name);
    Py_XDECREF(o->new_imports);
    Py_XDECREF(o->import_cb_args);
    if (o->file_ops != NULL)
        destroy_file_ops_data(o->file_ops);
}

/* The callables given to init, each a TypeError when it is not one. */
static int check_callables(PyObject *const objs[7])
{
    static const struct {
        int none_ok;
        const char *message;
    } checks[7] = {
        {0, "idle_cb must be callable"},        {0, "line_cb must be callable"},
        {0, "return_cb must be callable"},      {0, "exception_cb must be callable"},
        {0, "quit_cb must be callable"},        {1, "import_cb must be None or callable"},
        {0, "default_import must be callable"},
    };
    for (int i = 0; i < 7; i++) {
        if (checks[i].none_ok && objs[i] == Py_None)
            continue;
        if (!PyCallable_Check(objs[i])) {
            PyErr_SetString(PyExc_TypeError, checks[i].message);
            return 0;
        }
    }
    return 1;
}

/* A second init may be handed the hook the first one installed as the
 * current __import__; forwarding to it would recurse, so the import function
 * the hook already forwards to stays. NULL with AssertionError set when there
 * is none to keep and the hook is to be installed. */
static PyObject *choose_default_import(PyObject *given, int use_import_hook)
{
    if (!qd_is_own_method(given, meth_import_hook))
        return given;
    if (gMod.default_import != NULL && !qd_is_own_method(gMod.default_import, meth_import_hook))
        return gMod.default_import;
    if (use_import_hook) {
        PyErr_SetString(PyExc_AssertionError,
                        "The default import hook cannot be equal to our import hook");
        return NULL;
    }
    return given;
}

PyObject *meth_init(PyObject *, PyObject *args)
{
    int idle_period, optimize_no_bps, use_import_hook, exception_mode, resolve_bp_files;
    PyObject *idle_cb, *line_cb, *return_cb, *exception_cb, *quit_cb, *import_cb;
    PyObject *default_import;

    fflush(stdout);
    fflush(stderr);

    /* Everything is parsed and checked into locals first: a failed init
     * leaves the record exactly as it was. */
    if (!PyArg_ParseTuple(args, "iiiiiOOOOOOO:tracer_init", &idle_period, &optimize_no_bps,
                          &use_import_hook, &exception_mode, &resolve_bp_files, &idle_cb, &line_cb,
                          &return_cb, &exception_cb, &quit_cb, &import_cb, &default_import))
        return NULL;
    PyObject *const callables[7] = {idle_cb, line_cb,   return_cb,     exception_cb,
                                    quit_cb, import_cb, default_import};
    if (!check_callables(callables))
        return NULL;
    default_import = choose_default_import(default_import, use_import_hook);
    if (default_import == NULL)
        return NULL;

    InitObjects made = {NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    if (!make_init_objects(&made)) {
        release_init_objects(&made);
        return NULL;
    }
    /* sys.exitfunc is swapped before the record is touched too: the store can
     * fail (a new key), and then init fails with nothing changed. */
    PyObject *previous_exitfunc = PySys_GetObject((char *)"exitfunc");
    if (previous_exitfunc == NULL && PyErr_Occurred()) {
        /* Not "no exitfunc": the look-up's key string could not be made. */
        release_init_objects(&made);
        return NULL;
    }
    Py_XINCREF(previous_exitfunc);
    if (PySys_SetObject((char *)"exitfunc", made.own_exitfunc) < 0) {
        Py_XDECREF(previous_exitfunc);
        release_init_objects(&made);
        return NULL;
    }
    Py_CLEAR(made.own_exitfunc);

    /* From here on nothing fails: each subsystem takes its share. */
    if (gLife.module_ref != NULL)
        release_earlier_init();
    install_init();
    qd_replace_ref(&gLife.module_ref, gModuleSelf);
    Py_XDECREF(gLife.trace_dispatch_fn);
    gLife.trace_dispatch_fn = made.trace_dispatch_fn;
    Py_XDECREF(gLife.sys_module);
    gLife.sys_module = made.sys_module;
    gStep.optimize_no_bps = optimize_no_bps;
    gMod.use_import_hook = use_import_hook;
    gExc.mode = exception_mode;
    gBp.resolve_files = resolve_bp_files;
    cb_init(idle_cb, line_cb, return_cb, exception_cb, quit_cb);
    step_init();
    dispatch_init(idle_period);
    path_init(made.file_attr_name, made.file_ops);
    bp_init();
    exc_init();
    mod_init(import_cb, default_import, made.new_imports, made.import_cb_args);

    mod_install_import_hook();
    int hook_failed = PyErr_Occurred() != NULL;
    cb_exitfunc_init(previous_exitfunc);
    Py_XDECREF(previous_exitfunc);

    if (hook_failed)
        return NULL;
    Py_RETURN_NONE;
}

int life_check_initialised(const char *method)
{
    if (gLife.module_ref != NULL)
        return 1;
    PyErr_Format(PyExc_RuntimeError, "%s() called before init()", method);
    return 0;
}

PyObject *meth_reset(PyObject *, PyObject *)
{
    if (gLife.module_ref == NULL) /* never initialised: nothing to reset */
        Py_RETURN_NONE;
    /* What the blank state needs anew is made first: a reset that cannot be
     * completed changes nothing. */
    FileOpsData *file_ops = create_file_ops_data();
    PyObject *new_imports = file_ops == NULL ? NULL : PyList_New(0);
    if (new_imports == NULL) {
        if (file_ops != NULL)
            destroy_file_ops_data(file_ops);
        PyErr_Clear();
        return qd_out_of_memory();
    }
    install_reset();
    step_init();
    bp_reset();
    exc_reset();
    mod_reset(new_imports);
    path_reset(file_ops);
    Py_RETURN_NONE;
}

PyObject *meth_destroy(PyObject *self, PyObject *args)
{
    PyObject *result = meth_reset(self, args);
    /* A reset that failed changed nothing: sys.exitfunc stays too. */
    if (result == NULL || gLife.module_ref == NULL)
        return result;
    cb_exitfunc_release();
    return result;
}

PyObject *meth_set_autoquit(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, "i:set_autoquit", &gStep.autoquit))
        return NULL;
    Py_RETURN_NONE;
}

PyObject *meth_set_idle_period(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, "i:tracer_set_idle_period", &gDispatch.idle_period))
        return NULL;
    dispatch_update_free_run();
    Py_RETURN_NONE;
}
