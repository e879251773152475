/* The break decision run on line events, and the record of the breakpoints it
 * changed, handed to the client at the next stop. */
#include "tracer.h"

#include <stdlib.h>
#include <string.h>

/* A condition is Python code and may call the breakpoint commands, which free
 * records of the very chain a decision is walking. While any decision runs,
 * records are therefore not freed but parked on gDeferredFrees (linked through
 * next_changed, marked kBpReleased in `deleted`); unlinking leaves a record's
 * next_on_line alone, so the walk can still step from a parked record to the
 * rest of the chain. The outermost decision frees them when it ends. */
static const int32_t kBpReleased = 2;
static int gDecisionDepth = 0;
static Breakpoint *gDeferredFrees = NULL;

void __tracer_release_bp(Breakpoint *bp);

/* The line filter kept by the store (breakpoints.cpp). */
extern uint32_t *gBpLineBits;
extern uint32_t gBpLineBitCount;

void __tracer_release_bp(Breakpoint *bp) {
    if (bp == NULL) return;
    if (gDecisionDepth == 0) {
        __tracer_free_bp(bp);
        return;
    }
    bp->deleted = kBpReleased;
    bp->in_changed = 0;
    bp->next_changed = gDeferredFrees;
    gDeferredFrees = bp;
}

static void free_deferred(void) {
    while (gDeferredFrees != NULL) {
        Breakpoint *bp = gDeferredFrees;
        gDeferredFrees = bp->next_changed;
        __tracer_free_bp(bp);
    }
}

/* ---------------------------------------------------------------- changed list */

void __tracer_add_changed_bp(Breakpoint *bp) {
    if (bp->in_changed) return;
    bp->in_changed = 1;
    bp->next_changed = gSelf.changed_bps;
    gSelf.changed_bps = bp;
}

void __tracer_remove_bp_from_changed(Breakpoint *bp) {
    Breakpoint *prev = NULL;
    for (Breakpoint *cur = gSelf.changed_bps; cur != NULL; prev = cur, cur = cur->next_changed) {
        if (cur != bp) continue;
        if (prev == NULL)
            gSelf.changed_bps = cur->next_changed;
        else
            prev->next_changed = cur->next_changed;
        bp->next_changed = NULL;
        bp->in_changed = 0;
        return;
    }
}

void __tracer_clear_changed_bps(void) {
    Breakpoint *bp = gSelf.changed_bps;
    gSelf.changed_bps = NULL;
    while (bp != NULL) {
        Breakpoint *next = bp->next_changed;
        bp->next_changed = NULL;
        bp->in_changed = 0;
        if (bp->deleted == 1) __tracer_release_bp(bp);
        bp = next;
    }
}

PyObject *__tracer_python_bp_data(Breakpoint *bp) {
    PyObject *t = PyTuple_New(8);
    PyObject *items[8] = {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    if (t == NULL) goto fail;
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
        if (items[i] == NULL) goto fail;
    }
    for (int i = 0; i < 8; i++) PyTuple_SET_ITEM(t, i, items[i]);
    return t;
fail:
    for (int i = 0; i < 8; i++) Py_XDECREF(items[i]);
    Py_XDECREF(t);
    PyErr_Clear();
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    return NULL;
}

PyObject *__tracer_get_changed_bps_lists(void) {
    PyObject *result = PyTuple_New(2);
    PyObject *fired = PyList_New(0);
    PyObject *changed = PyList_New(0);
    if (result == NULL || fired == NULL || changed == NULL) {
        Py_XDECREF(result);
        Py_XDECREF(fired);
        Py_XDECREF(changed);
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return NULL;
    }
    PyTuple_SET_ITEM(result, 0, fired);
    PyTuple_SET_ITEM(result, 1, changed);
    for (Breakpoint *bp = gSelf.changed_bps; bp != NULL; bp = bp->next_changed) {
        PyObject *item = bp->deleted ? PyInt_FromLong(bp->id) : __tracer_python_bp_data(bp);
        int rc = item == NULL ? -1 : PyList_Append(bp->deleted ? fired : changed, item);
        Py_XDECREF(item);
        if (rc != 0) {
            /* The list is kept whole, to be reported at the next stop. */
            Py_DECREF(result);
            PyErr_Clear();
            PyErr_SetString(PyExc_MemoryError, "Out of memory");
            return NULL;
        }
    }
    __tracer_clear_changed_bps();
    return result;
}

/* ---------------------------------------------------------------- decision */

/* 1: the condition holds (a truth test that fails counts as true); 0: it does
 * not; -1: evaluating it raised. The program's pending exception, if any, is
 * put back exactly as it was, and the condition's own error is dropped. */
static int evaluate_condition(PyFrameObject *frame, const char *cond) {
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyFrame_FastToLocals(frame);
    PyObject *locals = frame->f_locals != NULL ? frame->f_locals : frame->f_globals;
    PyObject *value = PyRun_StringFlags(cond, Py_eval_input, frame->f_globals, locals, NULL);
    int result;
    if (value == NULL || PyErr_Occurred())
        result = -1;
    else
        result = PyObject_IsTrue(value) != 0 ? 1 : 0;
    Py_XDECREF(value);
    PyErr_Clear();
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return result;
}

/* Takes the temporaries that this decision fired out of their line's chain;
 * they live on in the changed list. */
static void unlink_fired(int lineno) {
    int32_t key = lineno;
    CU_HashEntry *entry = gSelf.breakpoints.find(&gSelf.breakpoints, &key);
    if (entry == NULL) return;
    Breakpoint *bp = (Breakpoint *)CU_GetHashValue(entry);
    while (bp != NULL) {
        Breakpoint *next = bp->next_on_line;
        if (bp->deleted == 1) __tracer_del_bp(bp);
        bp = next;
    }
}

short __tracer_break_here(PyFrameObject *frame, int count) {
    int32_t key = frame->f_lineno;
    uint32_t line = (uint32_t)key;
    if (gSelf.breakpoints.entry_count == 0) return 0;
    if (line < gBpLineBitCount && !(gBpLineBits[line >> 5] & (1u << (line & 31)))) return 0;
    CU_HashEntry *entry = gSelf.breakpoints.find(&gSelf.breakpoints, &key);
    if (entry == NULL) return 0;

    short answer = 0;
    int fired = 0;
    /* The frame's path and its module are computed once, on demand, and again
     * after anything that may have changed the tables they come from. */
    const char *path = NULL;
    const char *module = NULL;
    int module_known = 0;

    gDecisionDepth++;
    for (Breakpoint *bp = (Breakpoint *)CU_GetHashValue(entry); bp != NULL; bp = bp->next_on_line) {
        /* Released by a condition, or fired by a decision nested in one. */
        if (bp->deleted) continue;
        if (path == NULL) path = __tracer_get_full_path(frame);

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
        if (!match || !bp->enabled) continue;

        if (count) {
            bp->hit_count += 1;
            __tracer_add_changed_bp(bp);
        }
        if (bp->cond != NULL) {
            int holds = evaluate_condition(frame, bp->cond);
            path = NULL;
            module_known = 0;
            if (bp->deleted) continue; /* the condition cleared its own breakpoint */
            if (holds < 0) {
                answer = 1;
                continue;
            }
            if (holds == 0) continue;
        }
        if (count && bp->ignore_count > 0) {
            bp->ignore_count -= 1;
            __tracer_add_changed_bp(bp);
            continue;
        }
        answer = 1;
        if (count && bp->temporary) {
            bp->deleted = 1;
            __tracer_add_changed_bp(bp);
            fired = 1;
        }
    }
    /* The line looked up, not f_lineno now: a condition may have moved the
     * frame (a jump sets f_lineno), and a fired record left in its chain
     * would be freed there by the next report. */
    if (fired) unlink_fired(key);
    if (--gDecisionDepth == 0) free_deferred();
    return answer;
}

PyObject *wrap_break_here(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *frame = NULL;
    if (!PyArg_ParseTuple(args, "O!:break_here", &PyFrame_Type, &frame)) return NULL;
    return PyBool_FromLong(__tracer_break_here((PyFrameObject *)frame, 0) ? 1 : 0);
}
