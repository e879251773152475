/* The break decision run on line events, its conditions, and the building of
 * the changed-breakpoint lists handed to the client at each stop. The records
 * and the changed list themselves belong to the store (breakpoints.cpp). */
#include "tracer.h"

#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------- change reports */

PyObject *__tracer_python_bp_data(Breakpoint *bp)
{
    PyObject *t = PyTuple_New(8);
    PyObject *items[8] = {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    if (t == NULL)
        goto fail;
    items[0] = PyString_FromString(bp->file);
    items[1] = PyInt_FromLong(bp->lineno);
    items[2] = PyInt_FromLong(bp->id);
    items[3] = PyInt_FromLong(bp->enabled ? 1 : 0);
    items[4] = PyInt_FromLong(bp->temporary ? 1 : 0);
    if (bp->cond != NULL) {
        items[5] = PyString_FromString(bp->cond);
    } else {
        Py_INCREF(Py_None);
        items[5] = Py_None;
    }
    items[6] = PyInt_FromLong(bp->ignore_count);
    items[7] = PyInt_FromLong(bp->hit_count);
    for (int i = 0; i < 8; i++) {
        if (items[i] == NULL)
            goto fail;
    }
    for (int i = 0; i < 8; i++)
        PyTuple_SET_ITEM(t, i, items[i]);
    return t;
fail:
    for (int i = 0; i < 8; i++)
        Py_XDECREF(items[i]);
    Py_XDECREF(t);
    return __tracer_out_of_memory();
}

PyObject *__tracer_get_changed_bps_lists(void)
{
    /* The containers are made before the records are taken: their creation
     * may run finalizers that change them. */
    PyObject *result = PyTuple_New(2);
    PyObject *fired = PyList_New(0);
    PyObject *changed = PyList_New(0);
    if (result == NULL || fired == NULL || changed == NULL) {
        Py_XDECREF(result);
        Py_XDECREF(fired);
        Py_XDECREF(changed);
        return __tracer_out_of_memory();
    }
    PyTuple_SET_ITEM(result, 0, fired);
    PyTuple_SET_ITEM(result, 1, changed);
    BpSnapshot taken = {NULL, 0, 0};
    for (Breakpoint *bp = gSelf.changed_bps; bp != NULL; bp = bp->next_changed) {
        if (!__tracer_snapshot_add(&taken, bp)) {
            __tracer_snapshot_release(&taken);
            Py_DECREF(result);
            return __tracer_out_of_memory();
        }
    }
    /* Each item is an object creation; a record released meanwhile is left
     * out. No record joins the list meanwhile (only a break decision adds,
     * and none runs inside a stop), so emptying it afterwards loses none. */
    int ok = 1;
    __tracer_walk_begin();
    for (size_t i = 0; ok && i < taken.count; i++) {
        Breakpoint *bp = taken.items[i];
        if (bp->deleted == kBpReleased)
            continue;
        int was_fired = bp->deleted == kBpFired;
        PyObject *item = was_fired ? PyInt_FromLong(bp->id) : __tracer_python_bp_data(bp);
        ok = item != NULL && PyList_Append(was_fired ? fired : changed, item) == 0;
        Py_XDECREF(item);
    }
    /* On failure the list is kept whole, to be reported at the next stop. */
    if (ok)
        __tracer_clear_changed_bps();
    __tracer_walk_end();
    __tracer_snapshot_release(&taken);
    if (!ok) {
        Py_DECREF(result);
        return __tracer_out_of_memory();
    }
    return result;
}

/* ---------------------------------------------------------------- decision */

/* The memory of lines whose breakpoints all belong to other files, per code
 * object. A user with breakpoints in many files has some on the line numbers
 * of any program; without it each line event there matches the frame's file
 * against every breakpoint of the line (samefile, module look-ups) only to
 * answer 0. A decision that answers 0 without reaching any breakpoint (none
 * matched the file, or those that did were disabled) and changed nothing is
 * remembered for the frame's code and line; it holds while the store, the
 * module table and the pathname table (which gives the frame's file) are
 * unchanged, since the answer and its lack of effects depend on nothing else.
 * Slots are direct-mapped by the code's bytecode string, the pathname
 * table's key, which is compared and never dereferenced. */
#define kLineMemoSlots 256
#define kLineMemoLines 8

struct LineMemo {
    PyObject *co_code;
    uint32_t store_changes;
    uint32_t module_count;
    uint32_t path_changes;
    uint32_t used; /* lines remembered; past kLineMemoLines, the oldest are replaced */
    int32_t lines[kLineMemoLines];
};

static LineMemo gLineMemo[kLineMemoSlots];

static inline LineMemo *line_memo_slot(PyObject *co_code)
{
    uint64_t h = (uint64_t)(uintptr_t)co_code * 0x9E3779B97F4A7C15ull;
    return &gLineMemo[h >> 56];
}

static inline int line_memo_current(const LineMemo *m, PyObject *co_code)
{
    return m->co_code == co_code && m->store_changes == gBpStoreChanges &&
           m->module_count == gSelf.loaded_modules.entry_count &&
           m->path_changes == gSelf.co_pathnames.changes;
}

static inline int line_memo_knows(PyFrameObject *frame, int32_t line)
{
    PyObject *co_code = frame->f_code->co_code;
    const LineMemo *m = line_memo_slot(co_code);
    if (!line_memo_current(m, co_code))
        return 0;
    uint32_t n = m->used < kLineMemoLines ? m->used : kLineMemoLines;
    for (uint32_t i = 0; i < n; i++) {
        if (m->lines[i] == line)
            return 1;
    }
    return 0;
}

/* Only for a code object whose file comes from the pathname table: for any
 * other the name is made from the frame's globals and may differ from frame
 * to frame of the same code. */
static void line_memo_remember(PyFrameObject *frame, int32_t line)
{
    PyCodeObject *code = frame->f_code;
    if (code == NULL || code->co_code == NULL ||
        LookupCOPathname(&gSelf.co_pathnames, code) == NULL)
        return;
    LineMemo *m = line_memo_slot(code->co_code);
    if (!line_memo_current(m, code->co_code)) {
        m->co_code = code->co_code;
        m->store_changes = gBpStoreChanges;
        m->module_count = gSelf.loaded_modules.entry_count;
        m->path_changes = gSelf.co_pathnames.changes;
        m->used = 0;
    }
    m->lines[m->used % kLineMemoLines] = line;
    m->used++;
}

/* The text is compiled once, when it is set; the decisions run the code. The
 * code is what PyRun_StringFlags would make of the text each time ("<string>",
 * eval input, no flags), so the answers are the same. */
void __tracer_compile_bp_cond(Breakpoint *bp)
{
    Py_CLEAR(bp->cond_code);
    bp->cond_simple = 0;
    if (bp->cond == NULL)
        return;
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject *code = Py_CompileStringFlags(bp->cond, "<string>", Py_eval_input, NULL);
    if (code == NULL) {
        /* A text that does not compile never will. Running out of memory says
         * nothing about the text: it is compiled again when next needed. */
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
            Py_INCREF(Py_None);
            code = Py_None;
        }
        PyErr_Clear();
    }
    bp->cond_code = code;
    bp->cond_simple = code != NULL && code != Py_None &&
                      __tracer_condition_is_simple((PyCodeObject *)code);
    PyErr_Restore(exc_type, exc_value, exc_tb);
}

short __tracer_break_here(PyFrameObject *frame, int count)
{
    int lineno = frame->f_lineno;
    if (line_memo_knows(frame, lineno))
        return 0;
    Breakpoint *first = __tracer_line_chain(lineno);
    if (first == NULL)
        return 0;

    short answer = 0;
    int fired = 0;
    int reached = 0; /* a breakpoint matched the file and was enabled */
    uint32_t store_before = gBpStoreChanges;
    uint32_t modules_before = gSelf.loaded_modules.entry_count;
    uint32_t paths_before = gSelf.co_pathnames.changes;
    /* The frame's path and its module are computed once, on demand, and again
     * after anything that may have changed the tables they come from. */
    const char *path = NULL;
    const char *module = NULL;
    int module_known = 0;

    __tracer_walk_begin();
    for (Breakpoint *bp = first; bp != NULL; bp = bp->next_on_line) {
        /* Released by a condition, or fired by a decision nested in one. */
        if (bp->deleted)
            continue;
        if (path == NULL)
            path = __tracer_get_full_path(frame);

        int match;
        if (!gSelf.resolve_bp_files) {
            match = samefile(gSelf.file_ops, path, bp->file) == 1;
        } else if (bp->resolved_file != NULL) {
            if (!module_known) {
                module = __tracer_find_module(path);
                module_known = 1;
            }
            match = module != NULL && strcmp(module, bp->resolved_file) == 0;
        } else {
            match = samefile(gSelf.file_ops, path, bp->file) == 1;
            __tracer_resolve_bp_filenames(path);
            module_known = 0;
        }
        if (!match || !bp->enabled)
            continue;
        reached = 1;

        if (count) {
            bp->hit_count += 1;
            __tracer_add_changed_bp(bp);
        }
        if (bp->cond != NULL) {
            int holds = __tracer_evaluate_condition(frame, bp);
            path = NULL;
            module_known = 0;
            if (bp->deleted)
                continue; /* the condition cleared its own breakpoint */
            if (holds < 0) {
                answer = 1;
                continue;
            }
            if (holds == 0)
                continue;
        }
        if (count && bp->ignore_count > 0) {
            bp->ignore_count -= 1;
            __tracer_add_changed_bp(bp);
            continue;
        }
        answer = 1;
        if (count && bp->temporary) {
            bp->deleted = kBpFired;
            __tracer_add_changed_bp(bp);
            fired = 1;
        }
    }
    /* The line looked up, not f_lineno now: a condition may have moved the
     * frame (a jump sets f_lineno), and a fired record left in its chain
     * would be freed there by the next report. */
    if (fired)
        __tracer_unlink_fired(lineno);
    __tracer_walk_end();
    if (!reached && store_before == gBpStoreChanges &&
        modules_before == gSelf.loaded_modules.entry_count &&
        paths_before == gSelf.co_pathnames.changes)
        line_memo_remember(frame, lineno);
    return answer;
}

PyObject *wrap_break_here(PyObject *, PyObject *args)
{
    PyObject *frame = NULL;
    if (!PyArg_ParseTuple(args, "O!:break_here", &PyFrame_Type, &frame))
        return NULL;
    /* Asked outside a trace event, the frame's f_lineno is stale unless a
     * trace function keeps it (f_trace set: then it may also be a jump's
     * target); its line is where its last instruction is, as the frame's own
     * f_lineno attribute reads it. */
    PyFrameObject *f = (PyFrameObject *)frame;
    if (f->f_trace == NULL)
        f->f_lineno = PyCode_Addr2Line(f->f_code, f->f_lasti);
    short answer = __tracer_line_may_break(f->f_lineno) && __tracer_break_here(f, 0);
    return PyBool_FromLong(answer);
}
