/* Code object -> absolute file name.
 *
 * Keyed by the address of the code object's bytecode string, the whole pointer:
 * a shorter key would let two live code objects answer each other's names. Each
 * entry holds a reference to its bytecode string, so the address cannot be reused
 * while the entry exists; a string whose only reference is the entry's belongs to
 * a code object that is gone, and collection drops such entries. */
#include "copathname.h"

#include <stdlib.h>
#include <string.h>

static void key_of(PyObject *co_code, char key[sizeof(void *)]) {
    memcpy(key, &co_code, sizeof(void *));
}

static PyObject *key_object(CU_HashEntry *entry) {
    PyObject *obj;
    memcpy(&obj, CU_GetHashKey(entry), sizeof(void *));
    return obj;
}

extern "C" void InitCOPathnameTable(COPathnameTable *table) {
    CU_InitHashTable(&table->entries, (int)sizeof(void *));
    table->gc_counter = 0;
}

extern "C" void ClearPathnameTableEntry(COPathnameTable *table, CU_HashEntry *entry) {
    (void)table;
    PyObject *obj = key_object(entry);
    free(CU_GetHashValue(entry));
    CU_SetHashValue(entry, NULL);
    Py_XDECREF(obj);
}

extern "C" void ClearCOPathnameTable(COPathnameTable *table) {
    CU_HashSearch search;
    for (CU_HashEntry *e = CU_FirstHashEntry(&table->entries, &search); e != NULL;
         e = CU_NextHashEntry(&search)) {
        ClearPathnameTableEntry(table, e);
    }
    CU_DeleteHashTable(&table->entries);
    InitCOPathnameTable(table);
}

/* Gathers up to kGCBatch dead keys; the walk is over before any is deleted. */
static int collect_pass(COPathnameTable *table) {
    PyObject *dead[kGCBatch];
    int gathered = 0;
    CU_HashSearch search;
    for (CU_HashEntry *e = CU_FirstHashEntry(&table->entries, &search); e != NULL && gathered < kGCBatch;
         e = CU_NextHashEntry(&search)) {
        PyObject *obj = key_object(e);
        if (obj->ob_refcnt == 1) dead[gathered++] = obj;
    }
    for (int i = 0; i < gathered; i++) {
        char key[sizeof(void *)];
        key_of(dead[i], key);
        CU_HashEntry *e = table->entries.find(&table->entries, key);
        if (e == NULL) continue;
        ClearPathnameTableEntry(table, e);
        CU_DeleteHashEntry(e);
    }
    return gathered;
}

extern "C" void CollectGarbage(COPathnameTable *table) {
    table->gc_counter++;
    if (table->gc_counter < kGCInterval) return;
    table->gc_counter = 0;
    while (collect_pass(table) == kGCBatch) {
    }
}

extern "C" const char *LookupCOPathname(COPathnameTable *table, PyCodeObject *code) {
    CollectGarbage(table);
    if (code == NULL || code->co_code == NULL) return NULL;
    char key[sizeof(void *)];
    key_of(code->co_code, key);
    CU_HashEntry *e = table->entries.find(&table->entries, key);
    if (e == NULL) return NULL;
    return (const char *)CU_GetHashValue(e);
}

extern "C" int RegisterCOPathname(COPathnameTable *table, PyCodeObject *code, const char *path, int replace) {
    CollectGarbage(table);
    if (code == NULL || code->co_code == NULL) return -1;
    char key[sizeof(void *)];
    key_of(code->co_code, key);
    int is_new;
    CU_HashEntry *e = table->entries.create(&table->entries, key, &is_new);
    if (e == NULL) return -1;
    if (!is_new && !replace) return 0;
    /* An entry that already holds this very string keeps it: it may be the name
     * the enclosing registration is still handing to its nested code (a nested
     * code object over its parent's bytecode string). */
    if (is_new || (const char *)CU_GetHashValue(e) != path) {
        /* copied before the old contents go: path may be the entry's own old name */
        char *copy = strdup(path); /* NULL when out of memory: looks up as unknown */
        if (!is_new) ClearPathnameTableEntry(table, e);
        Py_INCREF(code->co_code);
        CU_SetHashValue(e, copy);
        if (copy != NULL) path = copy;
    }

    PyObject *consts = code->co_consts;
    if (consts != NULL && PyTuple_Check(consts)) {
        Py_ssize_t n = PyTuple_GET_SIZE(consts);
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *item = PyTuple_GET_ITEM(consts, i);
            if (item == NULL || item->ob_type != &PyCode_Type) continue;
            if (RegisterCOPathname(table, (PyCodeObject *)item, path, replace) != 0) return -1;
        }
    }
    return 0;
}

extern "C" int RegisterMatchingFunction(MatchingContext *context, PyObject *object, int depth) {
    if (object == NULL || object->ob_type != &PyFunction_Type) return -1;
    if (depth >= kMaxMatchDepth) return 0;
    PyFunctionObject *func = (PyFunctionObject *)object;
    if (func->func_code != NULL && func->func_code->ob_type == &PyCode_Type &&
        func->func_globals == context->globals) {
        return RegisterCOPathname(context->table, (PyCodeObject *)func->func_code, context->pathname,
                                  context->replace);
    }
    return 0;
}

extern "C" int RegisterMatchingDictValues(MatchingContext *context, PyObject *dict, int depth) {
    if (depth >= kMaxMatchDepth) return 0;
    if (dict == NULL || !PyDict_Check(dict)) return 0;
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (value->ob_type == &PyFunction_Type) {
            RegisterMatchingFunction(context, value, depth + 1);
        } else if (value->ob_type == &PyMethod_Type) {
            PyObject *im_func = ((PyMethodObject *)value)->im_func;
            if (im_func != NULL) RegisterMatchingFunction(context, im_func, depth + 1);
        } else if (value->ob_type == &PyClass_Type) {
            RegisterMatchingDictValues(context, ((PyClassObject *)value)->cl_dict, depth + 1);
        }
    }
    return 0;
}

extern "C" int RegisterMatchingCodeValues(COPathnameTable *table, const char *path, PyObject *dict, int replace) {
    MatchingContext context;
    context.table = table;
    context.pathname = path;
    context.globals = dict;
    context.replace = replace;
    if (dict == NULL || !PyDict_Check(dict)) return 0;
    RegisterMatchingDictValues(&context, dict, 0);
    return 0;
}
