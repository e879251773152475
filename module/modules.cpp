/* Module tracking: the import hook that takes the place of __import__, the
 * scans of sys.modules, the reports of module bodies that run (first imports
 * and reloads) and the list of new imports that hands them to the client. */
#include "modules.h"

#include "breakpoints.h"
#include "dispatch.h"
#include "framefiles.h"
#include "install.h"
#include "lean.h"
#include "lifecycle.h"
#include "../support/cu_alloc.h"

#include <string.h>

void mod_init(PyObject *import_cb, PyObject *default_import, PyObject *new_imports,
              PyObject *import_cb_args)
{
    qd_replace_ref(&gMod.import_cb, import_cb);
    qd_replace_ref(&gMod.default_import, default_import);
    CU_InitHashTable(&gMod.table, 0);
    gMod.new_imports = new_imports;
    gMod.hook = NULL;
    gMod.import_cb_args = import_cb_args;
    gMod.in_import_cb = 0;
}

/* The hook stays installed and import_hook_obj with it. */
void mod_reset(PyObject *new_imports)
{
    mod_clear_loaded();
    PyObject *old = gMod.new_imports;
    gMod.new_imports = new_imports;
    Py_XDECREF(old);
}

void mod_release(void)
{
    mod_clear_loaded();
    CU_DeleteHashTable(&gMod.table);
    Py_CLEAR(gMod.new_imports);
    Py_CLEAR(gMod.import_cb_args);
    Py_CLEAR(gMod.hook);
}

int mod_is_module_code(PyCodeObject *code)
{
    if (code == NULL || code->co_name == NULL || !PyString_Check(code->co_name))
        return 0;
    const char *name = PyString_AS_STRING(code->co_name);
    return strcmp(name, "<module>") == 0 || strcmp(name, "?") == 0;
}

void mod_install_import_hook(void)
{
    if (!gMod.use_import_hook || gMod.hook != NULL)
        return;
    PyObject *hook = PyObject_GetAttrString(gLife.module_ref, "import_hook");
    if (hook == NULL) {
        PyErr_Clear();
        return;
    }
    /* Forwarding to ourselves would recurse on the first import. */
    if (hook == gMod.default_import || qd_is_own_method(gMod.default_import, meth_import_hook)) {
        PyErr_SetString(PyExc_AssertionError,
                        "The default import hook cannot be equal to our import hook");
        Py_DECREF(hook);
        return;
    }
    gMod.hook = hook;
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
    if (gMod.in_import_cb || gMod.import_cb == NULL || gMod.import_cb == Py_None)
        return;
    gMod.in_import_cb = 1;
    PyObject *old = PyTuple_GET_ITEM(gMod.import_cb_args, 0);
    Py_INCREF(module);
    PyTuple_SET_ITEM(gMod.import_cb_args, 0, module);
    Py_XDECREF(old);
    /* The import itself succeeded; the callback's failure is the client's
     * and must not be mistaken for the import's. The tuple is held for the
     * call as the callable is: an init inside the callback releases the
     * record's references to both. */
    PyObject *import_cb_args = gMod.import_cb_args;
    Py_INCREF(import_cb_args);
    qd_call_and_report(gMod.import_cb, import_cb_args);
    Py_DECREF(import_cb_args);
    gMod.in_import_cb = 0;
}

PyObject *meth_import_hook(PyObject *, PyObject *args)
{
    if (gMod.default_import == NULL) {
        PyErr_SetString(PyExc_ImportError, "the tracer's import hook is not initialised");
        return NULL;
    }
    /* Tracing dropped in the traced thread (the program ran freely) comes
     * back with an import, which may bring breakpoints of the new module.
     * A stop clears trace_thread_id, so the thread is known by the identity
     * kept from the last start. */
    if (gInstall.started && qd_thread_ident() == gInstall.last_thread_id &&
        PyThreadState_Get()->c_tracefunc == NULL &&
        PyThreadState_Get()->c_profilefunc != p_dispatch) {
        /* (A lean run holds the profile hook alone in most frames.) */
        gInstall.tracing = 0;
        dispatch_update_free_run();
        install_start(0, kMaxTraceDepth);
    }
    /* Held for the call: a module body that calls init releases the record's
     * reference to it. */
    PyObject *default_import = gMod.default_import;
    Py_INCREF(default_import);
    PyObject *module = PyObject_CallObject(default_import, args);
    Py_DECREF(default_import);
    if (module == NULL)
        return NULL;
    mod_register_module(module);
    call_import_cb(module);
    return module;
}

PyObject *meth_set_import_cb(PyObject *, PyObject *args)
{
    /* Read as item 0, not parsed: further arguments are ignored. */
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return NULL;
    }
    PyObject *old = gMod.import_cb;
    PyObject *import_cb = PyTuple_GET_ITEM(args, 0);
    Py_INCREF(import_cb);
    gMod.import_cb = import_cb;
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

/* The dictionary of a module as a new reference; NULL without an error for
 * an object that is not a module or has no dictionary. A module subtype may
 * keep its contents behind its own attribute protocol (lazily loaded modules
 * do), so its __dict__ is asked for through that protocol, which may run
 * Python code and fail: NULL with the error set. */
static PyObject *module_dict(PyObject *obj)
{
    PyObject *dict;
    if (PyModule_CheckExact(obj)) {
        dict = PyModule_GetDict(obj);
        Py_XINCREF(dict);
    } else if (PyModule_Check(obj)) {
        dict = PyObject_GetAttrString(obj, "__dict__");
    } else {
        return NULL;
    }
    if (dict != NULL && !PyDict_Check(dict))
        Py_CLEAR(dict);
    return dict;
}

/* The full path registered for the module (owned by the file operations
 * cache), or NULL: with an error set when the module's dictionary could not
 * be had, without one when the module has no usable __file__. The import
 * callback sees every object, module or not; a failed look-up calls no
 * callback and registers nothing. */
static const char *register_module_direct(PyObject *module)
{
    PyObject *dict = module_dict(module);
    if (dict == NULL && PyErr_Occurred())
        return NULL;
    call_import_cb(module);
    const char *path = NULL;
    if (dict != NULL) {
        path = path_module_name(dict, NULL, NULL);
        Py_DECREF(dict);
    }
    mod_register_module(module);
    return path;
}

PyObject *meth_register_module(PyObject *, PyObject *args)
{
    PyObject *module;
    if (!PyArg_ParseTuple(args, "O:register_module", &module))
        return NULL;
    if (!life_check_initialised("register_module"))
        return NULL;
    const char *path = register_module_direct(module);
    if (path == NULL) {
        if (PyErr_Occurred())
            return NULL;
        Py_RETURN_NONE;
    }
    return PyString_FromString(path);
}

/* The values of sys.modules as a new list, or NULL with no error pending:
 * sys.modules may have been replaced by anything. */
static PyObject *loaded_module_values(void)
{
    if (gLife.sys_module == NULL)
        return NULL;
    PyObject *modules = PyObject_GetAttrString(gLife.sys_module, "modules");
    PyObject *values = NULL;
    if (modules != NULL && PyDict_CheckExact(modules))
        values = PyDict_Values(modules);
    else if (modules != NULL)
        values = PyObject_CallMethod(modules, (char *)"values", NULL);
    Py_XDECREF(modules);
    if (values != NULL && !PyList_Check(values)) {
        PyObject *list = PySequence_List(values);
        Py_DECREF(values);
        values = list;
    }
    if (values == NULL)
        PyErr_Clear();
    return values;
}

void mod_initial_scan(void)
{
    if (gLife.sys_module == NULL)
        return;
    PyObject *values = loaded_module_values();
    if (values != NULL) {
        /* Each value is held while the callback runs: the callback may change
         * sys.modules, or the list a values() method of its own handed out. */
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); i++) {
            PyObject *value = PyList_GET_ITEM(values, i);
            if (!PyModule_Check(value))
                continue;
            Py_INCREF(value);
            register_module_direct(value);
            PyErr_Clear(); /* one module's failed look-up does not end the scan */
            Py_DECREF(value);
        }
        Py_DECREF(values);
    }

    PyObject *argv = PyObject_GetAttrString(gLife.sys_module, "argv");
    if (argv == NULL) {
        PyErr_Clear();
        return;
    }
    PyObject *argv0 =
        PyList_Check(argv) && PyList_GET_SIZE(argv) > 0 ? PyList_GET_ITEM(argv, 0) : NULL;
    /* An empty name (an interactive session) names no file: registered, it
     * would be compared by samefile with every breakpoint's file. */
    if (argv0 != NULL && PyString_Check(argv0) && PyString_GET_SIZE(argv0) > 0) {
        /* The absolute name is fixed now, against the directory the program
         * started in, before the program can change it. */
        path_module_name(NULL, argv0, NULL);
        mod_register_file(PyString_AS_STRING(argv0));
    }
    Py_DECREF(argv);
}

static void append_new_import(const char *path)
{
    if (gMod.new_imports == NULL) /* a reset could not make its new list */
        return;
    PyObject *name = PyString_FromString(path);
    if (name == NULL || PyList_Append(gMod.new_imports, name) < 0)
        PyErr_Clear(); /* a report lost to memory exhaustion is not an error */
    Py_XDECREF(name);
}

static void add_preloaded_import(PyObject *module)
{
    PyObject *dict = module_dict(module);
    if (dict == NULL) {
        PyErr_Clear();
        return;
    }
    PathBuf buf;
    path_buf_init(&buf);
    const char *rel = path_relative_name(dict, NULL, &buf);
    Py_DECREF(dict);
    const char *abs = NULL;
    if (!path_is_pseudo_name(rel) && gPath.file_ops != NULL)
        abs = get_absname(gPath.file_ops, rel);
    path_buf_release(&buf);
    if (abs == NULL || path_is_pseudo_name(abs))
        return;
    append_new_import(abs);
}

PyObject *meth_connect_module_scan(PyObject *, PyObject *)
{
    if (!life_check_initialised("connect_module_scan"))
        return NULL;
    PyObject *values = loaded_module_values();
    if (values == NULL)
        Py_RETURN_NONE;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); i++) {
        PyObject *value = PyList_GET_ITEM(values, i);
        if (!PyModule_Check(value))
            continue;
        Py_INCREF(value); /* a subtype's __dict__ look-up runs Python code */
        add_preloaded_import(value);
        Py_DECREF(value);
    }
    Py_DECREF(values);
    Py_RETURN_NONE;
}

PyObject *meth_get_new_imports(PyObject *, PyObject *)
{
    if (!life_check_initialised("get_new_imports"))
        return NULL;
    PyObject *fresh = PyList_New(0);
    if (fresh == NULL)
        return NULL;
    PyObject *result = gMod.new_imports;
    gMod.new_imports = fresh;
    return result;
}

/* Every run of a module body, a first import as well as a reload, reports
 * the module's file again, so that the client sees an edited module that the
 * program reloaded. */
void mod_detect_reloads(PyCodeObject *code)
{
    if (!mod_is_module_code(code))
        return;
    const char *path = LookupCOPathname(&gPath.co_pathnames, code);
    if (path == NULL || path_is_pseudo_name(path))
        return;
    append_new_import(path);
}

/* ---------------------------------------------------------------- module files */

/* The index by file identity (gMod.ids, modules.h) is made late: registered
 * names wait in gMod.ids_pending until a look-up needs it. */

static void module_ids_clear(void)
{
    if (gMod.ids_ready)
        CU_DeleteHashTable(&gMod.ids);
    gMod.ids_ready = 0;
    CU_Free(gMod.ids_pending);
    gMod.ids_pending = NULL;
    gMod.ids_pending_count = gMod.ids_pending_capacity = 0;
}

int mod_file_id(const char *path, FileId *id)
{
    if (gPath.file_ops == NULL)
        return 0;
    struct stat *st = fileops_stat(gPath.file_ops, path);
    if (st == NULL)
        return 0;
    id->dev = (uint64_t)st->st_dev;
    id->ino = (uint64_t)st->st_ino;
    return 1;
}

static void module_ids_add(const char *registered)
{
    FileId id;
    if (!mod_file_id(registered, &id))
        return;
    if (!gMod.ids_ready) {
        CU_InitHashTable(&gMod.ids, (int)sizeof(FileId));
        gMod.ids_ready = 1;
    }
    int is_new = 0;
    CU_HashEntry *entry = gMod.ids.create(&gMod.ids, &id, &is_new);
    /* No entry (out of memory): the file is still found by its name. */
    if (entry != NULL && is_new)
        CU_SetHashValue(entry, registered);
}

static void module_ids_later(const char *registered)
{
    if (gMod.ids_pending_count == gMod.ids_pending_capacity) {
        size_t capacity = gMod.ids_pending_capacity ? gMod.ids_pending_capacity * 2 : 64;
        const char **grown =
            (const char **)CU_Realloc(gMod.ids_pending, capacity * sizeof(const char *));
        if (grown == NULL) {
            module_ids_add(registered); /* no room to wait: indexed now */
            return;
        }
        gMod.ids_pending = grown;
        gMod.ids_pending_capacity = capacity;
    }
    gMod.ids_pending[gMod.ids_pending_count++] = registered;
}

static const char *module_of_id(const FileId *id)
{
    /* In registration order, so the first name of a file is the one kept. */
    for (size_t i = 0; i < gMod.ids_pending_count; i++)
        module_ids_add(gMod.ids_pending[i]);
    gMod.ids_pending_count = 0;
    if (!gMod.ids_ready)
        return NULL;
    CU_HashEntry *entry = gMod.ids.find(&gMod.ids, id);
    return entry != NULL ? (const char *)CU_GetHashValue(entry) : NULL;
}

/* Remembers that path names the registered module file; the copy, or NULL. */
static const char *add_module_alias(const char *path, const char *registered)
{
    CU_HashTable *mods = &gMod.table;
    char *copy = CU_Strdup(registered);
    if (copy == NULL)
        return NULL;
    int is_new = 0;
    CU_HashEntry *alias = mods->create(mods, path, &is_new);
    if (alias == NULL) {
        CU_Free(copy);
        return NULL;
    }
    if (!is_new)
        CU_Free(CU_GetHashValue(alias));
    CU_SetHashValue(alias, copy);
    return copy;
}

static int ends_with_pyc(const char *name, size_t len)
{
    return len >= 4 && strcmp(name + len - 4, ".pyc") == 0;
}

const char *mod_find(const char *path)
{
    CU_HashTable *mods = &gMod.table;
    if (mods->find == NULL)
        return NULL;
    CU_HashEntry *entry = mods->find(mods, path);
    if (entry != NULL)
        return (const char *)CU_GetHashValue(entry);

    /* The compiled file's name denotes the module registered under its source
     * name, as registration itself drops the "c"; samefile's one-way test does
     * not see it with the compiled name first. */
    size_t len = strlen(path);
    if (ends_with_pyc(path, len)) {
        char *source = CU_Strndup(path, len - 1);
        entry = source != NULL ? mods->find(mods, source) : NULL;
        CU_Free(source);
        if (entry != NULL)
            return add_module_alias(path, (const char *)CU_GetHashValue(entry));
    }

    /* Another name of a registered file (a link, a relative name): found by
     * the file's identity, confirmed by samefile, which compares compiled
     * files where both exist. */
    FileId id;
    if (!mod_file_id(path, &id))
        return NULL;
    const char *registered = module_of_id(&id);
    if (registered == NULL || samefile(gPath.file_ops, path, registered) != 1)
        return NULL;
    return add_module_alias(path, registered);
}

const char *mod_find_for_keeping(const char *path, int *made_alias)
{
    CU_HashTable *mods = &gMod.table;
    int had_key = mods->find != NULL && mods->find(mods, path) != NULL;
    const char *registered = mod_find(path);
    *made_alias = registered != NULL && !had_key;
    return registered;
}

void mod_drop_alias(const char *path)
{
    CU_HashTable *mods = &gMod.table;
    CU_HashEntry *alias = mods->find != NULL ? mods->find(mods, path) : NULL;
    if (alias == NULL)
        return;
    CU_Free(CU_GetHashValue(alias));
    CU_DeleteHashEntry(alias);
}

void mod_register_file(const char *path)
{
    if (path == NULL)
        return;
    size_t len = strlen(path);
    /* A name too long to take (kPathBufSize) is not registered at all rather
     * than registered cut short. */
    if (len >= kPathBufSize)
        return;
    CU_HashTable *mods = &gMod.table;
    if (mods->find == NULL)
        return;
    PathBuf buf;
    path_buf_init(&buf);
    char *name = path_buf_set(&buf, path, ends_with_pyc(path, len) ? len - 1 : len);
    /* Looked up before anything is made, hashed once for both: most
     * registrations are of a file already known. */
    uint32_t hash = name != NULL ? CU_StringHash(name) : 0;
    char *copy = NULL;
    if (name != NULL && CU_StringFindHashed(mods, name, hash) == NULL)
        copy = CU_Strdup(name);
    path_buf_release(&buf);
    if (copy == NULL)
        return;
    int is_new = 0;
    CU_HashEntry *entry = CU_StringCreateHashed(mods, copy, hash, &is_new);
    if (entry == NULL) {
        CU_Free(copy);
        return;
    }
    CU_SetHashValue(entry, copy);
    module_ids_later(copy);
    bp_resolve_waiting(copy);
}

void mod_register_module(PyObject *module)
{
    if (!gBp.resolve_files || module == NULL || !PyModule_Check(module))
        return;
    PyObject *dict = PyModule_GetDict(module);
    if (dict == NULL || gPath.file_attr_name == NULL)
        return;
    PyObject *file = PyDict_GetItem(dict, gPath.file_attr_name);
    if (file == NULL || !PyString_Check(file))
        return;
    mod_register_file(PyString_AS_STRING(file));
}

/* Keys and values of the table are heap strings that the table owns. */
void mod_clear_loaded(void)
{
    module_ids_clear();
    gMod.changes++;
    CU_DeallocHashTable(&gMod.table);
    CU_InitHashTable(&gMod.table, 0);
}
