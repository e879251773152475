/* The breakpoint store: the records and their lifetime, their chains by line
 * number, the changed list, their files tied to registered module files, and
 * the module methods that change and list them. */
#include "breakpoints.h"

#include "breakdecision.h"
#include "install.h"
#include "lifecycle.h"
#include "modules.h"
#include "../support/cu_alloc.h"

#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------- line filter */

/* The table's index is the byte sum of the line number, so thousands of
 * breakpoints put dozens of other lines into the bucket of any line; the
 * filter keeps a line without breakpoints at one bit test however many lines
 * elsewhere carry them. */
static const uint32_t kMaxFilteredLines = 1u << 24;
/* gBp.line_filter_off is set when the bitmap could not grow: from then until
 * the store is emptied every line is probed, since a line added meanwhile
 * has no bit. */

static void line_filter_add(int lineno)
{
    if (gBp.line_filter_off || lineno < 0 || (uint32_t)lineno >= kMaxFilteredLines)
        return;
    uint32_t line = (uint32_t)lineno;
    if (line >= gBp.line_bit_count) {
        uint32_t count = gBp.line_bit_count ? gBp.line_bit_count : 4096;
        while (count <= line)
            count *= 2;
        uint32_t *bits = (uint32_t *)CU_Realloc(gBp.line_bits, count / 8);
        if (bits == NULL) {
            CU_Free(gBp.line_bits);
            gBp.line_bits = NULL;
            gBp.line_bit_count = 0;
            gBp.line_filter_off = 1;
            return;
        }
        memset(bits + gBp.line_bit_count / 32, 0, (count - gBp.line_bit_count) / 8);
        gBp.line_bits = bits;
        gBp.line_bit_count = count;
    }
    gBp.line_bits[line >> 5] |= 1u << (line & 31);
}

static void line_filter_remove(int lineno)
{
    if (lineno < 0 || (uint32_t)lineno >= gBp.line_bit_count)
        return;
    uint32_t line = (uint32_t)lineno;
    gBp.line_bits[line >> 5] &= ~(1u << (line & 31));
}

static void line_filter_clear(void)
{
    if (gBp.line_bits != NULL)
        memset(gBp.line_bits, 0, gBp.line_bit_count / 8);
    gBp.line_filter_off = 0;
}

/* ---------------------------------------------------------------- records */

Breakpoint *bp_create(int id, const char *file, int lineno, unsigned short enabled,
                      unsigned short temporary, const char *cond, int ignore_count)
{
    Breakpoint *bp = (Breakpoint *)CU_Malloc(sizeof(Breakpoint));
    if (bp == NULL)
        return NULL;
    bp->file = CU_Strdup(file);
    if (bp->file == NULL) {
        CU_Free(bp);
        return NULL;
    }
    bp->cond = NULL;
    if (cond != NULL) {
        bp->cond = CU_Strdup(cond);
        if (bp->cond == NULL) {
            CU_Free(bp->file);
            CU_Free(bp);
            return NULL;
        }
    }
    bp->cond_code = NULL;
    line_compile_cond(bp);
    bp->id = id;
    bp->resolved_file = NULL;
    bp->lineno = lineno;
    bp->enabled = enabled;
    bp->temporary = temporary;
    bp->ignore_count = ignore_count;
    bp->hit_count = 0;
    bp->deleted = kBpLive;
    bp->in_changed = 0;
    bp->next_on_line = NULL;
    bp->next_changed = NULL;
    return bp;
}

static void free_bp(Breakpoint *bp)
{
    CU_Free(bp->file);
    CU_Free(bp->resolved_file);
    CU_Free(bp->cond);
    Py_XDECREF(bp->cond_code);
    CU_Free(bp);
}

/* Python code run in the middle of a walk over records (a condition, or a
 * finalizer that the cyclic collector runs at any object creation) may call
 * the breakpoint commands, reset or init, which free records of the very
 * chain or list being walked. While any walk
 * runs, records are therefore not freed but parked on gBp.parked (linked through
 * next_changed, marked kBpReleased); unlinking leaves a record's next_on_line
 * alone, so the walk can still step from a parked record to the rest of the
 * chain. The outermost walk frees them when it ends. */

void bp_free_parked(void)
{
    while (gBp.parked != NULL) {
        Breakpoint *bp = gBp.parked;
        gBp.parked = bp->next_changed;
        free_bp(bp);
    }
}

void bp_discard(Breakpoint *bp)
{
    if (bp == NULL)
        return;
    if (gBp.walk_depth == 0) {
        free_bp(bp);
        return;
    }
    bp->deleted = kBpReleased;
    bp->in_changed = 0;
    bp->next_changed = gBp.parked;
    gBp.parked = bp;
}

int bp_snapshot_add(BpSnapshot *snap, Breakpoint *bp)
{
    if (snap->count == snap->capacity) {
        size_t capacity = snap->capacity ? snap->capacity * 2 : 16;
        Breakpoint **items =
            (Breakpoint **)CU_Realloc(snap->items, capacity * sizeof(Breakpoint *));
        if (items == NULL)
            return 0;
        snap->items = items;
        snap->capacity = capacity;
    }
    snap->items[snap->count++] = bp;
    return 1;
}

void bp_snapshot_release(BpSnapshot *snap)
{
    CU_Free(snap->items);
    snap->items = NULL;
    snap->count = snap->capacity = 0;
}

/* ---------------------------------------------------------------- changed list */

void bp_changed_add(Breakpoint *bp)
{
    if (bp->in_changed)
        return;
    bp->in_changed = 1;
    bp->next_changed = gBp.changed;
    gBp.changed = bp;
}

void bp_changed_remove(Breakpoint *bp)
{
    Breakpoint *prev = NULL;
    for (Breakpoint *cur = gBp.changed; cur != NULL; prev = cur, cur = cur->next_changed) {
        if (cur != bp)
            continue;
        if (prev == NULL)
            gBp.changed = cur->next_changed;
        else
            prev->next_changed = cur->next_changed;
        bp->next_changed = NULL;
        bp->in_changed = 0;
        return;
    }
}

void bp_changed_clear(void)
{
    Breakpoint *bp = gBp.changed;
    gBp.changed = NULL;
    while (bp != NULL) {
        Breakpoint *next = bp->next_changed;
        bp->next_changed = NULL;
        bp->in_changed = 0;
        if (bp->deleted == kBpFired)
            bp_discard(bp);
        bp = next;
    }
}

/* ---------------------------------------------------------------- chains */

static CU_HashEntry *line_entry(int lineno)
{
    /* Before the first init there is no table: no line has breakpoints. */
    if (gBp.table.find == NULL)
        return NULL;
    int32_t key = lineno;
    return gBp.table.find(&gBp.table, &key);
}

/* Drops the line's entry (and its filter bit) once its chain is empty. */
static void drop_line_if_empty(CU_HashEntry *entry, int lineno)
{
    if (CU_GetHashValue(entry) != NULL)
        return;
    CU_DeleteHashEntry(entry);
    line_filter_remove(lineno);
}

void bp_unlink(Breakpoint *bp)
{
    bp_store_changed();
    CU_HashEntry *entry = line_entry(bp->lineno);
    if (entry == NULL)
        return;
    Breakpoint *prev = NULL;
    Breakpoint *cur = (Breakpoint *)CU_GetHashValue(entry);
    while (cur != NULL && cur != bp) {
        prev = cur;
        cur = cur->next_on_line;
    }
    if (cur == NULL)
        return;
    if (prev == NULL)
        CU_SetHashValue(entry, bp->next_on_line);
    else
        prev->next_on_line = bp->next_on_line;
    /* next_on_line is left as it was: a walk positioned on this record still
     * finds the rest of the chain through it. */
    drop_line_if_empty(entry, bp->lineno);
}

void bp_unlink_fired(int lineno)
{
    Breakpoint *bp = bp_line_chain(lineno);
    while (bp != NULL) {
        Breakpoint *next = bp->next_on_line;
        if (bp->deleted == kBpFired)
            bp_unlink(bp);
        bp = next;
    }
}

/* ---------------------------------------------------------------- file resolution */

int bp_resolve(Breakpoint *bp)
{
    if (bp->resolved_file != NULL)
        return 1;
    const char *name = bp->file;
    int made_alias = 0;
    if (gBp.resolve_files) {
        name = mod_find_for_keeping(bp->file, &made_alias);
        if (name == NULL)
            return 1;
    }
    bp->resolved_file = CU_Strdup(name);
    bp_store_changed();
    if (bp->resolved_file == NULL) {
        /* The alias the look-up has just made goes too: a call that fails here
         * leaves the module table as it found it. */
        if (made_alias)
            mod_drop_alias(bp->file);
        qd_out_of_memory();
        return 0;
    }
    return 1;
}

/* The distinct file names of the unresolved breakpoints, each with its file's
 * identity, taken again after each change of the store. A registration
 * compares its file with these alone: its cost is the number of distinct
 * waiting files, not of breakpoints or of registered modules. The names are
 * the records' own (borrowed): a record is freed only after a change of the
 * store, which makes the list be taken again before it is read (gBp.waiting). */

static int compare_waiting(const void *a, const void *b)
{
    return strcmp(((const WaitingFile *)a)->name, ((const WaitingFile *)b)->name);
}

static void forget_waiting(void)
{
    CU_Free(gBp.waiting);
    gBp.waiting = NULL;
    gBp.waiting_count = gBp.waiting_capacity = 0;
    gBp.waiting_taken = 0;
}

/* visit(bp) for each live breakpoint still waiting for its file, in table
 * order, until one answers 0; 1 when every one answered 1. */
template <typename Visit> static int each_waiting_bp(Visit visit)
{
    CU_HashSearch search;
    for (CU_HashEntry *line = CU_FirstHashEntry(&gBp.table, &search); line != NULL;
         line = CU_NextHashEntry(&search)) {
        for (Breakpoint *bp = (Breakpoint *)CU_GetHashValue(line); bp != NULL;
             bp = bp->next_on_line) {
            if (bp->resolved_file == NULL && bp->deleted == kBpLive && !visit(bp))
                return 0;
        }
    }
    return 1;
}

/* 1, or 0 when out of memory (the list is then not kept). */
static int take_waiting(void)
{
    if (gBp.waiting_taken && gBp.waiting_store == gBp.changes)
        return 1;
    gBp.waiting_count = 0;
    int kept_all = each_waiting_bp([](Breakpoint *bp) {
        if (gBp.waiting_count == gBp.waiting_capacity) {
            size_t capacity = gBp.waiting_capacity ? gBp.waiting_capacity * 2 : 16;
            WaitingFile *grown =
                (WaitingFile *)CU_Realloc(gBp.waiting, capacity * sizeof(WaitingFile));
            if (grown == NULL)
                return 0;
            gBp.waiting = grown;
            gBp.waiting_capacity = capacity;
        }
        gBp.waiting[gBp.waiting_count].name = bp->file;
        gBp.waiting[gBp.waiting_count].have_id = 0;
        gBp.waiting_count++;
        return 1;
    });
    if (!kept_all) {
        forget_waiting();
        return 0;
    }
    if (gBp.waiting_count > 1) {
        qsort(gBp.waiting, gBp.waiting_count, sizeof(WaitingFile), compare_waiting);
        size_t kept = 1;
        for (size_t i = 1; i < gBp.waiting_count; i++) {
            if (strcmp(gBp.waiting[i].name, gBp.waiting[kept - 1].name) != 0)
                gBp.waiting[kept++] = gBp.waiting[i];
        }
        gBp.waiting_count = kept;
    }
    gBp.waiting_store = gBp.changes;
    gBp.waiting_taken = 1;
    return 1;
}

/* name is `registered` itself or its compiled file (registered names have no
 * ".pyc"). */
static int names_registered(const char *name, const char *registered)
{
    size_t len = strlen(registered);
    if (strncmp(name, registered, len) != 0)
        return 0;
    return name[len] == '\0' || ((name[len] == 'c' || name[len] == 'o') && name[len + 1] == '\0');
}

/* The registered file's identity, asked for once per registration and only
 * when a waiting name is not its own. */
struct RegisteredFile {
    const char *name;
    FileId id;
    int asked;   /* the identity was asked for */
    int have_id; /* ... and had */
};

static int waiting_for(WaitingFile *w, RegisteredFile *file)
{
    if (names_registered(w->name, file->name))
        return 1;
    if (!file->asked) {
        file->asked = 1;
        file->have_id = mod_file_id(file->name, &file->id);
    }
    if (!file->have_id)
        return 0;
    /* A file missing now may appear later: asked again at each registration
     * (the file cache remembers a failure for a while). */
    if (!w->have_id)
        w->have_id = mod_file_id(w->name, &w->id);
    return w->have_id && w->id.dev == file->id.dev && w->id.ino == file->id.ino;
}

void bp_resolve_waiting(const char *registered)
{
    if (gBp.table.entry_count == 0 || gBp.table.find == NULL)
        return;
    int any = 1; /* without the list, every waiting breakpoint is tried */
    if (take_waiting()) {
        RegisteredFile file = {registered, {0, 0}, 0, 0};
        any = 0;
        for (size_t i = 0; i < gBp.waiting_count && !any; i++)
            any = waiting_for(&gBp.waiting[i], &file);
    }
    if (!any)
        return;
    /* The look-up of each name decides, samefile included: the list only
     * tells whether one of them may be this file. */
    each_waiting_bp([](Breakpoint *bp) {
        if (!bp_resolve(bp))
            PyErr_Clear();
        return 1;
    });
}

/* ---------------------------------------------------------------- clearing */

/* Frees every breakpoint of the table, taking each off the changed list, and
 * leaves the table empty with its four buckets. */
static void free_all_breaks(CU_HashTable *table)
{
    CU_HashSearch search;
    for (CU_HashEntry *line = CU_FirstHashEntry(table, &search); line != NULL;
         line = CU_NextHashEntry(&search)) {
        Breakpoint *bp = (Breakpoint *)CU_GetHashValue(line);
        while (bp != NULL) {
            Breakpoint *next = bp->next_on_line;
            bp_changed_remove(bp);
            bp_discard(bp);
            bp = next;
        }
    }
    CU_DeleteHashTable(table);
    line_filter_clear();
}

void bp_free_all_with_fired(void)
{
    bp_store_changed();
    forget_waiting();
    line_forget_code();
    CU_HashTable *table = &gBp.table;
    /* On the first init the record is still all zero: nothing to walk. */
    if (table->find != NULL && table->buckets != NULL)
        free_all_breaks(table);
    CU_InitHashTable(table, 4);
    /* The fired temporaries still waiting on the changed list are no longer in
     * the table; a tracer reset forgets them too, so free them here. */
    bp_changed_clear();
}

void bp_init(void)
{
    bp_store_changed();
    CU_InitHashTable(&gBp.table, 4);
    gBp.next_id = 1;
    gBp.changed = NULL;
}

void bp_release(void)
{
    bp_free_all_with_fired();
    CU_DeleteHashTable(&gBp.table);
}

/* Temporary breakpoints that fired are owned by the changed list, which the
 * release empties too. */
void bp_reset(void)
{
    bp_release();
    bp_init();
}

/* ---------------------------------------------------------------- commands */

static void restart_trace_if_started(void)
{
    if (gInstall.started)
        install_start(0, kMaxTraceDepth);
}

PyObject *meth_set_break(PyObject *, PyObject *args)
{
    char *file = NULL;
    int lineno = 0, enabled = 0, temporary = 0, ignore_count = 0;
    PyObject *cond_obj = NULL;
    if (!PyArg_ParseTuple(args, "siiiOi:tracer_set_break", &file, &lineno, &enabled, &temporary,
                          &cond_obj, &ignore_count))
        return NULL;
    bp_store_changed();
    if (!life_check_initialised("set_break"))
        return NULL;

    /* A cond that is no string, or that a NUL would cut short (the stored text
     * is what gets evaluated), is refused with the arguments: no id taken. */
    char *cond = NULL;
    if (cond_obj != Py_None) {
        Py_ssize_t len = 0;
        if (PyString_AsStringAndSize(cond_obj, &cond, &len) < 0)
            return NULL;
        if ((Py_ssize_t)strlen(cond) != len) {
            PyErr_Format(
                PyExc_TypeError,
                "tracer_set_break() argument 5 must be string without null bytes, not %.50s",
                cond_obj->ob_type->tp_name);
            return NULL;
        }
    }

    /* The id is used up even when the call fails below. */
    int id = gBp.next_id++;
    /* Made first: once the breakpoint is stored, nothing may fail. */
    PyObject *result = PyInt_FromLong(id);
    if (result == NULL)
        return NULL;

    /* The flags keep their low 16 bits, as clients have always seen them. */
    Breakpoint *bp = bp_create(id, file, lineno, (unsigned short)enabled, (unsigned short)temporary,
                               cond, ignore_count);
    int32_t key = lineno;
    int is_new = 0;
    CU_HashEntry *entry = bp != NULL ? gBp.table.create(&gBp.table, &key, &is_new) : NULL;
    if (entry == NULL) {
        qd_out_of_memory();
        goto fail;
    }
    bp->next_on_line = (Breakpoint *)CU_GetHashValue(entry);
    CU_SetHashValue(entry, bp);
    line_filter_add(lineno);
    if (!bp_resolve(bp)) {
        bp_unlink(bp);
        goto fail;
    }
    restart_trace_if_started();
    return result;
fail:
    if (bp != NULL)
        free_bp(bp);
    Py_DECREF(result);
    return NULL;
}

PyObject *meth_clear_breaks(PyObject *, PyObject *args)
{
    char *file = NULL;
    int lineno = 0;
    if (!PyArg_ParseTuple(args, "si:tracer_clear_breaks", &file, &lineno))
        return NULL;
    bp_store_changed();
    CU_HashEntry *entry = line_entry(lineno);
    if (entry != NULL) {
        Breakpoint *prev = NULL;
        Breakpoint *bp = (Breakpoint *)CU_GetHashValue(entry);
        while (bp != NULL) {
            Breakpoint *next = bp->next_on_line;
            if (strcmp(bp->file, file) == 0) {
                if (prev == NULL)
                    CU_SetHashValue(entry, next);
                else
                    prev->next_on_line = next;
                bp_changed_remove(bp);
                bp_discard(bp);
            } else {
                prev = bp;
            }
            bp = next;
        }
        drop_line_if_empty(entry, lineno);
    }
    Py_RETURN_NONE;
}

PyObject *meth_enable_breaks(PyObject *, PyObject *args)
{
    char *file = NULL;
    int lineno = 0, enable = 0;
    if (!PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &file, &lineno, &enable))
        return NULL;
    bp_store_changed();
    int matched = 0;
    for (Breakpoint *bp = bp_line_chain(lineno); bp != NULL; bp = bp->next_on_line) {
        if (strcmp(bp->file, file) != 0)
            continue;
        bp->enabled = enable ? 1 : 0;
        matched = 1;
    }
    if (enable && matched)
        restart_trace_if_started();
    Py_RETURN_NONE;
}

PyObject *meth_ignore_breaks(PyObject *, PyObject *args)
{
    char *file = NULL;
    int lineno = 0, count = 0;
    if (!PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &file, &lineno, &count))
        return NULL;
    bp_store_changed();
    for (Breakpoint *bp = bp_line_chain(lineno); bp != NULL; bp = bp->next_on_line) {
        if (strcmp(bp->file, file) == 0)
            bp->ignore_count = count;
    }
    Py_RETURN_NONE;
}

PyObject *meth_set_breaks_cond(PyObject *, PyObject *args)
{
    char *file = NULL;
    int lineno = 0;
    char *cond = NULL;
    if (!PyArg_ParseTuple(args, "sis:tracer_set_breaks_cond", &file, &lineno, &cond))
        return NULL;
    bp_store_changed();
    /* Compiling makes objects, and so gives a finalizer its moment to clear
     * breakpoints: the records it releases meanwhile stay readable (and the
     * rest of the chain reachable through them) until the walk ends. */
    bp_walk_begin();
    for (Breakpoint *bp = bp_line_chain(lineno); bp != NULL; bp = bp->next_on_line) {
        if (bp->deleted == kBpReleased || strcmp(bp->file, file) != 0)
            continue;
        CU_Free(bp->cond);
        bp->cond = NULL;
        /* A copy that cannot be made leaves the breakpoint unconditional. */
        if (cond[0] != '\0')
            bp->cond = CU_Strdup(cond);
        line_compile_cond(bp);
    }
    bp_walk_end();
    Py_RETURN_NONE;
}

PyObject *meth_clear_all_breaks(PyObject *, PyObject *)
{
    /* Before the first init there is no table to empty; making one here would
     * let set_break fill a table that init then forgets. */
    if (gLife.module_ref == NULL)
        Py_RETURN_NONE;
    bp_store_changed();
    /* Fired temporaries stay on the changed list: their ids are still owed to
     * the client at the next stop. */
    free_all_breaks(&gBp.table);
    CU_InitHashTable(&gBp.table, 4);
    Py_RETURN_NONE;
}

/* Sets the next item: 1, or 0 when it could not be made. */
static int put_item(PyObject *tuple, Py_ssize_t *i, PyObject *item)
{
    if (item == NULL)
        return 0;
    PyTuple_SET_ITEM(tuple, (*i)++, item);
    return 1;
}

/* The condition's text, or None: a new reference, or NULL. */
static PyObject *cond_item(Breakpoint *bp)
{
    if (bp->cond != NULL)
        return PyString_FromString(bp->cond);
    Py_INCREF(Py_None);
    return Py_None;
}

PyObject *bp_tuple(Breakpoint *bp, int fields)
{
    int with_file = (fields & kBpTupleFile) != 0;
    int with_line = (fields & kBpTupleLine) != 0;
    PyObject *t = PyTuple_New(6 + with_file + with_line);
    if (t == NULL)
        return NULL;
    Py_ssize_t i = 0;
    /* Stops at the first item that cannot be made: the slots left NULL are
     * skipped by the tuple's release. */
    int ok = (!with_file || put_item(t, &i, PyString_FromString(bp->file))) &&
             (!with_line || put_item(t, &i, PyInt_FromLong(bp->lineno))) &&
             put_item(t, &i, PyInt_FromLong(bp->id)) &&
             put_item(t, &i, PyInt_FromLong(bp->enabled ? 1 : 0)) &&
             put_item(t, &i, PyInt_FromLong(bp->temporary ? 1 : 0)) &&
             put_item(t, &i, cond_item(bp)) && put_item(t, &i, PyInt_FromLong(bp->ignore_count)) &&
             put_item(t, &i, PyInt_FromLong(bp->hit_count));
    if (!ok) {
        Py_DECREF(t);
        return NULL;
    }
    return t;
}

static int append_tuple(PyObject *list, Breakpoint *bp, int fields)
{
    PyObject *t = bp_tuple(bp, fields);
    if (t == NULL)
        return 0;
    int rc = PyList_Append(list, t);
    Py_DECREF(t);
    return rc == 0;
}

static PyObject *out_of_memory(PyObject *list)
{
    Py_XDECREF(list);
    return qd_out_of_memory();
}

/* The tuples of the taken records that are still live, appended to a new
 * list. Each tuple is an object creation, and so a moment for the cyclic
 * collector, whose finalizers may clear breakpoints: the taken records stay
 * readable until the walk ends, and the ones released meanwhile are left
 * out. */
static PyObject *list_taken(PyObject *list, BpSnapshot *taken, int fields)
{
    int ok = 1;
    bp_walk_begin();
    for (size_t i = 0; ok && i < taken->count; i++) {
        Breakpoint *bp = taken->items[i];
        if (bp->deleted != kBpReleased)
            ok = append_tuple(list, bp, fields);
    }
    bp_walk_end();
    bp_snapshot_release(taken);
    return ok ? list : out_of_memory(list);
}

PyObject *meth_get_breaks(PyObject *, PyObject *args)
{
    char *file = NULL;
    int lineno = 0;
    if (!PyArg_ParseTuple(args, "si:tracer_get_breaks", &file, &lineno))
        return NULL;
    /* Made before the records are taken: its creation may change them. */
    PyObject *list = PyList_New(0);
    if (list == NULL)
        return out_of_memory(NULL);
    BpSnapshot taken = {NULL, 0, 0};
    for (Breakpoint *bp = bp_line_chain(lineno); bp != NULL; bp = bp->next_on_line) {
        if (strcmp(bp->file, file) == 0 && !bp_snapshot_add(&taken, bp)) {
            bp_snapshot_release(&taken);
            return out_of_memory(list);
        }
    }
    return list_taken(list, &taken, 0);
}

PyObject *meth_get_file_breaks(PyObject *, PyObject *args)
{
    char *file = NULL;
    if (!PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &file))
        return NULL;
    PyObject *list = PyList_New(0);
    if (list == NULL)
        return out_of_memory(NULL);
    /* The table itself cannot be walked while Python code runs: a finalizer
     * that clears the store frees its entries and buckets. */
    BpSnapshot taken = {NULL, 0, 0};
    CU_HashSearch search;
    for (CU_HashEntry *line = CU_FirstHashEntry(&gBp.table, &search); line != NULL;
         line = CU_NextHashEntry(&search)) {
        for (Breakpoint *bp = (Breakpoint *)CU_GetHashValue(line); bp != NULL;
             bp = bp->next_on_line) {
            if (strcmp(bp->file, file) == 0 && !bp_snapshot_add(&taken, bp)) {
                bp_snapshot_release(&taken);
                return out_of_memory(list);
            }
        }
    }
    return list_taken(list, &taken, kBpTupleLine);
}
