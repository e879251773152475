/* Code object -> absolute file name.
 *
 * Keyed by the address of the code object's bytecode string, the whole pointer:
 * a shorter key would let two live code objects answer each other's names. Each
 * entry holds a reference to its bytecode string, so the address cannot be reused
 * while the entry exists; a string whose only reference is the entry's belongs to
 * a code object that is gone, and collection drops such entries. */
#include "copathname.h"
#include "../support/cu_alloc.h"

#include <stdlib.h>
#include <string.h>

static void key_of(PyObject *co_code, char key[sizeof(void *)])
{
    memcpy(key, &co_code, sizeof(void *));
}

static PyObject *key_object(CU_HashEntry *entry)
{
    PyObject *obj;
    memcpy(&obj, CU_GetHashKey(entry), sizeof(void *));
    return obj;
}

extern "C" void InitCOPathnameTable(COPathnameTable *table)
{
    CU_InitHashTable(&table->entries, (int)sizeof(void *));
    table->gc_counter = 0;
    table->changes = 0;
    table->releases = 0;
    table->gc_bucket = 0;
    table->sweep_at = kSweepMinGrowth;
}

extern "C" void ClearPathnameTableEntry(COPathnameTable *table, CU_HashEntry *entry)
{
    table->changes++;
    table->releases++;
    PyObject *obj = key_object(entry);
    CU_Free(CU_GetHashValue(entry));
    CU_SetHashValue(entry, NULL);
    Py_XDECREF(obj);
}

extern "C" void ClearCOPathnameTable(COPathnameTable *table)
{
    CU_HashSearch search;
    for (CU_HashEntry *e = CU_FirstHashEntry(&table->entries, &search); e != NULL;
         e = CU_NextHashEntry(&search)) {
        ClearPathnameTableEntry(table, e);
    }
    CU_DeleteHashTable(&table->entries);
    uint32_t changes = table->changes;
    uint32_t releases = table->releases;
    InitCOPathnameTable(table);
    table->changes = changes + 1; /* an empty table is a change too */
    table->releases = releases + 1;
}

/* Deletes the entries of the gathered dead keys. */
static void release_dead(COPathnameTable *table, PyObject **dead, int gathered)
{
    for (int i = 0; i < gathered; i++) {
        char key[sizeof(void *)];
        key_of(dead[i], key);
        CU_HashEntry *e = table->entries.find(&table->entries, key);
        if (e == NULL)
            continue;
        ClearPathnameTableEntry(table, e);
        CU_DeleteHashEntry(e);
    }
}

/* Looks at the entries bucket by bucket from gc_bucket on, until about
 * kGCScan entries have been seen or every bucket has: a collection of a big
 * table costs a slice of it, and the next one goes on from there. Dead keys
 * are gathered kGCBatch at a time, and deleted only once no walk is on the
 * chain that holds them. */
static void collect_slice(COPathnameTable *table)
{
    CU_HashTable *t = &table->entries;
    uint32_t count = t->bucket_count;
    uint32_t bucket = table->gc_bucket % count;
    uint32_t seen = 0;
    PyObject *dead[kGCBatch];
    for (uint32_t visited = 0; visited < count && seen < kGCScan; visited++) {
        int gathered;
        do {
            gathered = 0;
            for (CU_HashEntry *e = t->buckets[bucket]; e != NULL && gathered < kGCBatch;
                 e = e->next) {
                PyObject *obj = key_object(e);
                if (obj->ob_refcnt == 1)
                    dead[gathered++] = obj;
                seen++;
            }
            release_dead(table, dead, gathered);
            /* A full batch may have left dead keys further down the chain. */
        } while (gathered == kGCBatch);
        bucket = bucket + 1 == count ? 0 : bucket + 1;
    }
    table->gc_bucket = bucket;
}

extern "C" void ForgetCOPathname(COPathnameTable *table, PyCodeObject *code)
{
    PyObject *co_code = code->co_code;
    /* Any other holder keeps the string, and the entry with it, for now. */
    if (co_code == NULL || co_code->ob_refcnt != 2)
        return;
    char key[sizeof(void *)];
    key_of(co_code, key);
    CU_HashEntry *e = table->entries.find(&table->entries, key);
    if (e == NULL)
        return;
    ClearPathnameTableEntry(table, e);
    CU_DeleteHashEntry(e);
}

extern "C" void SweepCOPathnameTable(COPathnameTable *table)
{
    CU_HashTable *t = &table->entries;
    PyObject *dead[kGCBatch];
    for (uint32_t bucket = 0; bucket < t->bucket_count; bucket++) {
        int gathered;
        do {
            gathered = 0;
            for (CU_HashEntry *e = t->buckets[bucket]; e != NULL && gathered < kGCBatch;
                 e = e->next) {
                PyObject *obj = key_object(e);
                if (obj->ob_refcnt == 1)
                    dead[gathered++] = obj;
            }
            release_dead(table, dead, gathered);
        } while (gathered == kGCBatch);
    }
    uint32_t left = t->entry_count;
    uint32_t growth = left > kSweepMinGrowth ? left : kSweepMinGrowth;
    table->sweep_at = left > UINT32_MAX - growth ? UINT32_MAX : left + growth;
}

extern "C" void CollectGarbage(COPathnameTable *table)
{
    table->gc_counter++;
    if (table->gc_counter < kGCInterval)
        return;
    table->gc_counter = 0;
    collect_slice(table);
}

extern "C" const char *LookupCOPathname(COPathnameTable *table, PyCodeObject *code)
{
    CollectGarbage(table);
    if (code == NULL || code->co_code == NULL)
        return NULL;
    char key[sizeof(void *)];
    key_of(code->co_code, key);
    CU_HashEntry *e = table->entries.find(&table->entries, key);
    if (e == NULL)
        return NULL;
    return (const char *)CU_GetHashValue(e);
}

/* Gives code's entry the path. -1 when the entry cannot be made; *visit is set when
 * the code's nested code objects are to get the path too, and *stored is the entry's
 * new copy of the path (NULL when none was made). */
static int register_one(COPathnameTable *table, PyCodeObject *code, const char *path, int replace,
                        int *visit, const char **stored)
{
    CollectGarbage(table);
    *visit = 0;
    *stored = NULL;
    if (code == NULL || code->co_code == NULL)
        return -1;
    char key[sizeof(void *)];
    key_of(code->co_code, key);
    /* Checked here, not in CollectGarbage: only registrations grow the table,
     * and the look-up on every call event stays one counter and one probe. */
    if (table->entries.entry_count >= table->sweep_at)
        SweepCOPathnameTable(table);
    int is_new;
    CU_HashEntry *e = table->entries.create(&table->entries, key, &is_new);
    if (e == NULL)
        return -1;
    if (!is_new && !replace)
        return 0;
    if (is_new)
        table->changes++;
    /* An entry that already holds this very string keeps it: it is the name the
     * walk is handing to all the nested code (a nested code object over the
     * bytecode string of the code being registered). */
    if (is_new || (const char *)CU_GetHashValue(e) != path) {
        /* copied before the old contents go: path may be the entry's own old name */
        char *copy = CU_Strdup(path); /* NULL when out of memory: looks up as unknown */
        if (!is_new)
            ClearPathnameTableEntry(table, e);
        Py_INCREF(code->co_code);
        CU_SetHashValue(e, copy);
        *stored = copy;
    }
    *visit = 1;
    return 0;
}

/* The walk through nested code keeps its place on the heap, one level per code
 * object being visited (its constants and the next one to look at), so the depth
 * of nesting costs heap, not C stack: new.code nests as deep as memory allows. The
 * first levels live in the walk record itself, which keeps the common shallow
 * registration free of allocations. */
typedef struct NestLevel {
    PyObject *consts;
    Py_ssize_t next;
} NestLevel;

enum { kInlineLevels = 16 };

typedef struct NestWalk {
    NestLevel *levels;
    size_t depth;
    size_t capacity;
    NestLevel inline_levels[kInlineLevels];
} NestWalk;

/* 0, or -1 when the work list cannot hold another level. */
static int push_level(NestWalk *walk, PyObject *consts)
{
    if (consts == NULL || !PyTuple_Check(consts) || PyTuple_GET_SIZE(consts) == 0)
        return 0;
    if (walk->depth == walk->capacity) {
        if (walk->capacity >= kMaxCodeNesting)
            return -1;
        size_t capacity = walk->capacity * 2;
        if (capacity > kMaxCodeNesting)
            capacity = kMaxCodeNesting;
        NestLevel *grown;
        if (walk->levels == walk->inline_levels) {
            grown = (NestLevel *)CU_Malloc(capacity * sizeof(NestLevel));
            if (grown != NULL)
                memcpy(grown, walk->levels, walk->depth * sizeof(NestLevel));
        } else {
            grown = (NestLevel *)CU_Realloc(walk->levels, capacity * sizeof(NestLevel));
        }
        if (grown == NULL)
            return -1;
        walk->levels = grown;
        walk->capacity = capacity;
    }
    walk->levels[walk->depth].consts = consts;
    walk->levels[walk->depth].next = 0;
    walk->depth++;
    return 0;
}

extern "C" int RegisterCOPathname(COPathnameTable *table, PyCodeObject *code, const char *path,
                                  int replace)
{
    int visit;
    const char *stored;
    if (register_one(table, code, path, replace, &visit, &stored) != 0)
        return -1;
    if (!visit)
        return 0;
    /* The nested code gets the outer entry's copy, which no step of the walk frees:
     * the caller's string may be a name that the walk replaces. */
    if (stored != NULL)
        path = stored;

    NestWalk walk;
    walk.levels = walk.inline_levels;
    walk.depth = 0;
    walk.capacity = kInlineLevels;
    int rc = push_level(&walk, code->co_consts);
    while (rc == 0 && walk.depth > 0) {
        NestLevel *level = &walk.levels[walk.depth - 1];
        if (level->next >= PyTuple_GET_SIZE(level->consts)) {
            walk.depth--;
            continue;
        }
        PyObject *item = PyTuple_GET_ITEM(level->consts, level->next);
        level->next++;
        if (item == NULL || item->ob_type != &PyCode_Type)
            continue;
        PyCodeObject *nested = (PyCodeObject *)item;
        if (register_one(table, nested, path, replace, &visit, &stored) != 0) {
            rc = -1;
            break;
        }
        if (visit)
            rc = push_level(&walk, nested->co_consts);
    }
    if (walk.levels != walk.inline_levels)
        CU_Free(walk.levels);
    return rc;
}

extern "C" int RegisterMatchingFunction(MatchingContext *context, PyObject *object, int depth)
{
    if (object == NULL || object->ob_type != &PyFunction_Type)
        return -1;
    if (depth >= kMaxMatchDepth)
        return 0;
    PyFunctionObject *func = (PyFunctionObject *)object;
    if (func->func_code != NULL && func->func_code->ob_type == &PyCode_Type &&
        func->func_globals == context->globals) {
        return RegisterCOPathname(context->table, (PyCodeObject *)func->func_code,
                                  context->pathname, context->replace);
    }
    return 0;
}

extern "C" int RegisterMatchingDictValues(MatchingContext *context, PyObject *dict, int depth)
{
    if (depth >= kMaxMatchDepth)
        return 0;
    if (dict == NULL || !PyDict_Check(dict))
        return 0;
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (value->ob_type == &PyFunction_Type) {
            RegisterMatchingFunction(context, value, depth + 1);
        } else if (value->ob_type == &PyMethod_Type) {
            PyObject *im_func = ((PyMethodObject *)value)->im_func;
            if (im_func != NULL)
                RegisterMatchingFunction(context, im_func, depth + 1);
        } else if (value->ob_type == &PyClass_Type) {
            RegisterMatchingDictValues(context, ((PyClassObject *)value)->cl_dict, depth + 1);
        }
    }
    return 0;
}

extern "C" int RegisterMatchingCodeValues(COPathnameTable *table, const char *path, PyObject *dict,
                                          int replace)
{
    MatchingContext context;
    context.table = table;
    context.pathname = path;
    context.globals = dict;
    context.replace = replace;
    if (dict == NULL || !PyDict_Check(dict))
        return 0;
    RegisterMatchingDictValues(&context, dict, 0);
    return 0;
}
