/* The break decision run on line events, its conditions, and the building of
 * the changed-breakpoint lists handed to the client at each stop. The records
 * and the changed list themselves belong to the store (breakpoints.cpp). */
#include "breakdecision.h"

#include "breakpoints.h"
#include "callbacks.h"
#include "conditions.h"
#include "framefiles.h"
#include "lean.h"
#include "modules.h"
#include "../support/cu_alloc.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------- change reports */

PyObject *line_changed_lists(void)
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
        return qd_out_of_memory();
    }
    PyTuple_SET_ITEM(result, 0, fired);
    PyTuple_SET_ITEM(result, 1, changed);
    BpSnapshot taken = {NULL, 0, 0};
    for (Breakpoint *bp = gBp.changed; bp != NULL; bp = bp->next_changed) {
        if (!bp_snapshot_add(&taken, bp)) {
            bp_snapshot_release(&taken);
            Py_DECREF(result);
            return qd_out_of_memory();
        }
    }
    /* Each item is an object creation; a record released meanwhile is left
     * out. No record joins the list meanwhile (only a break decision adds,
     * and none runs inside a stop), so emptying it afterwards loses none. */
    int ok = 1;
    bp_walk_begin();
    for (size_t i = 0; ok && i < taken.count; i++) {
        Breakpoint *bp = taken.items[i];
        if (bp->deleted == kBpReleased)
            continue;
        int was_fired = bp->deleted == kBpFired;
        PyObject *item =
            was_fired ? PyInt_FromLong(bp->id) : bp_tuple(bp, kBpTupleFile | kBpTupleLine);
        ok = item != NULL && PyList_Append(was_fired ? fired : changed, item) == 0;
        Py_XDECREF(item);
    }
    /* On failure the list is kept whole, to be reported at the next stop. */
    if (ok)
        bp_changed_clear();
    bp_walk_end();
    bp_snapshot_release(&taken);
    if (!ok) {
        Py_DECREF(result);
        return qd_out_of_memory();
    }
    return result;
}

/* ---------------------------------------------------------------- decision */

/* The lines of a code object that carry an enabled breakpoint of its own
 * file (CodeLines, tracer.h), worked out once per generation and code object.
 * A user with breakpoints in many files has some on the line numbers of any
 * program; with this a line event there costs one bit test (in c_dispatch
 * for the code last decided, else after one look-up here), whatever the
 * number of such lines, breakpoints or modules, and only a line that carries
 * an enabled breakpoint of the frame's file goes on to the walk below.
 *
 * Kept by the code's bytecode string, the pathname table's key, and only for
 * code whose file that table gives (for other code the name comes from the
 * frame's globals and may differ from frame to frame): the table holds the
 * string, so while the generation stays the same the address is the same
 * code's, and a released entry changes the generation (gLine.code_lines).
 *
 * The records are worked out again in place; past this many (code objects
 * of a long session, most of them gone) they are all dropped at once. */
static const uint32_t kMaxCodeLines = 8192;
/* The most lines one record covers (8 kB of bits). */
static const uint32_t kMaxCodeLineSpan = 1u << 16;

/* gLine.last_module is the registered module of the last path asked for:
 * the code objects of one file come one after the other (a module's
 * functions, first called while it is imported), each with its own copy of
 * the name. The path is the pathname table's, still the same string while
 * nothing was released. */

void line_forget_code(void)
{
    gLine.last = NULL;
    gLine.last_path = NULL;
    if (gLine.code_lines_ready)
        CU_DeallocHashTable(&gLine.code_lines);
    gLine.code_lines_ready = 0;
}

/* The code's last line, from its line table. */
static int32_t code_last_line(PyCodeObject *code)
{
    int64_t line = code->co_firstlineno;
    PyObject *lnotab = code->co_lnotab;
    if (lnotab == NULL || !PyString_Check(lnotab))
        return (int32_t)line;
    const unsigned char *p = (const unsigned char *)PyString_AS_STRING(lnotab);
    Py_ssize_t n = PyString_GET_SIZE(lnotab) / 2;
    /* The increments are unsigned: the last line is their sum. */
    for (Py_ssize_t i = 0; i < n && line < INT32_MAX; i++)
        line += p[2 * i + 1];
    return line < INT32_MAX ? (int32_t)line : INT32_MAX;
}

/* Whether bp stops a frame of the code whose file is path, registered as
 * module (when breakpoint files are resolved). An unresolved breakpoint is
 * not of a registered file: the registration would have resolved it. */
static int bp_of_file(Breakpoint *bp, const char *path, const char *module)
{
    if (!gBp.resolve_files)
        return samefile(gPath.file_ops, path, bp->file) == 1;
    return bp->resolved_file != NULL && strcmp(module, bp->resolved_file) == 0;
}

static const char *module_of_path(const char *path)
{
    uint32_t generation = line_generation();
    if (gLine.last_path != NULL && gLine.last_path_generation == generation &&
        (gLine.last_path == path || strcmp(gLine.last_path, path) == 0))
        return gLine.last_module;
    const char *module = mod_find(path);
    /* The look-up may make an alias, which moves nothing; kept for the
     * generation after it. */
    gLine.last_path = path;
    gLine.last_module = module;
    gLine.last_path_generation = line_generation();
    return module;
}

static void code_lines_mark(CodeLines *rec, uint32_t i, const char *path, const char *module)
{
    for (Breakpoint *bp = bp_line_chain(rec->first + (int)i); bp != NULL; bp = bp->next_on_line) {
        if (bp->deleted == kBpLive && bp->enabled && bp_of_file(bp, path, module)) {
            rec->bits[i >> 5] |= 1u << (i & 31);
            return;
        }
    }
}

/* Only the lines whose bit the store's line filter sets can carry any
 * breakpoint: the filter is read a word at a time. Lines outside the filter
 * (negative, or past its end) are probed one by one, or, when they outnumber
 * the lines that carry breakpoints, found by a walk of those: the work is
 * bounded by the store either way. */
static void fill_bits(CodeLines *rec, const char *path, const char *module)
{
    memset(rec->bits, 0, ((rec->count + 31) / 32) * sizeof(uint32_t));
    uint32_t lines_with_bps = gBp.table.entry_count;
    if (lines_with_bps == 0)
        return;
    uint32_t outside = 0;
    uint32_t i = 0;
    while (i < rec->count) {
        int lineno = rec->first + (int)i;
        if (lineno < 0 || (uint32_t)lineno >= gBp.line_bit_count) {
            outside++;
            i++;
            continue;
        }
        uint32_t line = (uint32_t)lineno;
        uint32_t word = gBp.line_bits[line >> 5] >> (line & 31);
        uint32_t span = 32 - (line & 31); /* lines of this filter word from here */
        if (span > rec->count - i)
            span = rec->count - i;
        if (span < 32)
            word &= (1u << span) - 1;
        while (word != 0) {
            uint32_t k = (uint32_t)__builtin_ctz(word);
            code_lines_mark(rec, i + k, path, module);
            word &= word - 1;
        }
        i += span;
    }
    if (outside == 0)
        return;
    if (outside <= lines_with_bps) {
        for (i = 0; i < rec->count; i++) {
            int lineno = rec->first + (int)i;
            if (lineno < 0 || (uint32_t)lineno >= gBp.line_bit_count)
                code_lines_mark(rec, i, path, module);
        }
        return;
    }
    CU_HashSearch search;
    for (CU_HashEntry *e = CU_FirstHashEntry(&gBp.table, &search); e != NULL;
         e = CU_NextHashEntry(&search)) {
        int32_t lineno;
        memcpy(&lineno, CU_GetHashKey(e), sizeof(lineno));
        uint32_t k = ((uint32_t)lineno - (uint32_t)rec->first);
        if (k < rec->count && (lineno < 0 || (uint32_t)lineno >= gBp.line_bit_count))
            code_lines_mark(rec, k, path, module);
    }
}

/* The bits, and whether any is set (the lean run's question). */
static void code_lines_fill(CodeLines *rec, const char *path, const char *module)
{
    fill_bits(rec, path, module);
    uint32_t any = 0;
    for (uint32_t w = 0, words = (rec->count + 31) / 32; w < words; w++)
        any |= rec->bits[w];
    rec->any = any;
}

static inline int code_lines_cover(const CodeLines *rec, int lineno)
{
    return ((uint32_t)lineno - (uint32_t)rec->first) < rec->count;
}

/* The code's record for the present generation, covering lineno, or NULL when
 * it has none (not in the pathname table, out of memory): the decision then
 * walks the line's chain. A record covers the code's lines as its line table
 * gives them; a line event outside them (code made without a line table)
 * widens it once. */
static CodeLines *code_lines(PyCodeObject *code, int lineno)
{
    PyObject *co_code = code->co_code;
    uint32_t generation = line_generation();
    CodeLines *rec = gLine.last;
    if (rec != NULL && rec->co_code == co_code && rec->generation == generation &&
        rec->code_first == code->co_firstlineno && code_lines_cover(rec, lineno))
        return rec;
    CU_HashEntry *entry = NULL;
    if (gLine.code_lines_ready) {
        entry = gLine.code_lines.find(&gLine.code_lines, &co_code);
        rec = entry != NULL ? (CodeLines *)CU_GetHashValue(entry) : NULL;
        /* Two code objects over one bytecode string (new.code can make
         * them) share the record, and take it in turn. */
        if (rec != NULL && rec->generation == generation &&
            rec->code_first == code->co_firstlineno && code_lines_cover(rec, lineno)) {
            gLine.last = rec;
            return rec;
        }
    }

    const char *path = LookupCOPathname(&gPath.co_pathnames, code);
    if (path == NULL)
        return NULL;
    /* Only the code of a registered file is remembered: its registered name
     * stays until the module table is emptied, while an unregistered path
     * may gain one with any registration. */
    const char *module = NULL;
    if (gBp.resolve_files && (module = module_of_path(path)) == NULL)
        return NULL;
    int32_t first = code->co_firstlineno;
    int32_t last = code_last_line(code);
    if (rec != NULL && rec->code_first == first) {
        /* Keeps the lines an earlier event widened it to. */
        if (rec->first < first)
            first = rec->first;
        if (rec->first + (int32_t)rec->count - 1 > last)
            last = rec->first + (int32_t)rec->count - 1;
    }
    if (lineno < first)
        first = lineno;
    if (lineno > last)
        last = lineno;
    /* A line table can span far more lines than its code has (a program can
     * build one), and so can a line event outside it: past this the code is
     * left to the chain walk rather than given megabytes of bits. */
    if ((int64_t)last - (int64_t)first >= (int64_t)kMaxCodeLineSpan)
        return NULL;
    uint32_t count = (uint32_t)(last - first) + 1;
    if (entry == NULL || rec == NULL || rec->count != count) {
        if (!gLine.code_lines_ready || gLine.code_lines.entry_count >= kMaxCodeLines) {
            line_forget_code();
            CU_InitHashTable(&gLine.code_lines, (int)sizeof(PyObject *));
            gLine.code_lines_ready = 1;
            entry = NULL;
        }
        size_t size = offsetof(CodeLines, bits) + ((count + 31) / 32) * sizeof(uint32_t);
        CodeLines *grown = (CodeLines *)CU_Realloc(entry != NULL ? rec : NULL, size);
        if (grown == NULL)
            return NULL;
        if (entry == NULL) {
            int is_new = 0;
            entry = gLine.code_lines.create(&gLine.code_lines, &co_code, &is_new);
            if (entry == NULL) {
                CU_Free(grown);
                return NULL;
            }
        }
        if (gLine.last == rec)
            gLine.last = NULL;
        rec = grown;
        CU_SetHashValue(entry, rec);
    }
    rec->co_code = co_code;
    rec->code_first = code->co_firstlineno;
    rec->first = first;
    rec->count = count;
    code_lines_fill(rec, path, module);
    /* The look-ups above may have moved the generation (a collection of the
     * pathname table): the bits belong to the one now. */
    rec->generation = line_generation();
    gLine.last = rec;
    return rec;
}

/* The lean run asks at every call and return, over all the code a program
 * runs, where the record last asked for rarely is the one: the answers of
 * records are kept by bytecode string in a small direct-mapped table, valid
 * for their generation (the key is the pathname table's, as the records'):
 * gLine.may_break. */

int line_code_may_break(PyCodeObject *code)
{
    if (gBp.table.entry_count == 0)
        return 0;
    uint32_t generation = line_generation();
    MayBreakSlot *slot = &gLine.may_break[((uintptr_t)code->co_code >> 4) & (kMayBreakSlots - 1)];
    if (slot->co_code == code->co_code && slot->generation == generation &&
        slot->code_first == code->co_firstlineno)
        return slot->any;
    /* Code that started before tracing had no call event to name it. */
    if (LookupCOPathname(&gPath.co_pathnames, code) == NULL)
        path_module_name(NULL, code->co_filename, code);
    const CodeLines *rec = code_lines(code, code->co_firstlineno);
    if (rec != NULL) {
        slot->co_code = code->co_code;
        slot->generation = rec->generation;
        slot->code_first = code->co_firstlineno;
        slot->any = rec->any != 0;
        return slot->any;
    }
    /* No record (a file not registered, memory short): any line the store's
     * filter lets through may stop. */
    int64_t first = code->co_firstlineno;
    int64_t last = code_last_line(code);
    /* A built line table may span any range: past this, assume it can. */
    if (last - first > 65536)
        return 1;
    for (int64_t line = first; line <= last; line++) {
        if (bp_line_may_break((int)line))
            return 1;
    }
    return 0;
}

/* The text is compiled once, when it is set; the decisions run the code. The
 * code is what PyRun_StringFlags would make of the text each time ("<string>",
 * eval input, no flags), so the answers are the same. */
void line_compile_cond(Breakpoint *bp)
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
    bp->cond_simple = code != NULL && code != Py_None && cond_is_simple((PyCodeObject *)code);
    PyErr_Restore(exc_type, exc_value, exc_tb);
}

/* The frame's file, worked out on demand, and again after anything that may
 * have changed the tables it comes from (a condition runs Python code). */
struct FrameFile {
    PyFrameObject *frame;
    const char *path;   /* its absolute name, or NULL until asked */
    const char *module; /* its registered module (or NULL), once module_known */
    int module_known;
    PathBuf buf; /* holds path when no table gives it */
};

/* Whether bp is a breakpoint of the frame's file. Registration resolves the
 * breakpoints of a registered file, so one still waiting for its file can
 * only be of a file not registered: only a frame of such a file asks
 * samefile. */
static int bp_of_frame(Breakpoint *bp, FrameFile *f)
{
    if (f->path == NULL)
        f->path = path_full_name(f->frame, &f->buf);
    if (gBp.resolve_files) {
        if (!f->module_known) {
            f->module = mod_find(f->path);
            f->module_known = 1;
        }
        if (bp->resolved_file != NULL)
            return f->module != NULL && strcmp(f->module, bp->resolved_file) == 0;
        if (f->module != NULL)
            return 0;
    }
    return samefile(gPath.file_ops, f->path, bp->file) == 1;
}

/* Whether an enabled breakpoint of the frame's file stops it: 1 or 0. With
 * count set its hit is counted, its ignore count used, and a temporary fires
 * (*fired set). A condition that raises or does not compile stops. */
static int bp_stops(Breakpoint *bp, FrameFile *f, int count, int *fired)
{
    if (count) {
        bp->hit_count += 1;
        bp_changed_add(bp);
    }
    if (bp->cond != NULL) {
        int holds = cond_evaluate(f->frame, bp);
        f->path = NULL;
        f->module_known = 0;
        if (bp->deleted)
            return 0; /* the condition cleared its own breakpoint */
        if (holds <= 0)
            return holds < 0;
    }
    if (count && bp->ignore_count > 0) {
        bp->ignore_count -= 1;
        bp_changed_add(bp);
        return 0;
    }
    if (count && bp->temporary) {
        bp->deleted = kBpFired;
        bp_changed_add(bp);
        *fired = 1;
    }
    return 1;
}

int line_break_here(PyFrameObject *frame, int count)
{
    int lineno = frame->f_lineno;
    CodeLines *lines = frame->f_code != NULL ? code_lines(frame->f_code, lineno) : NULL;
    if (lines != NULL) {
        uint32_t i = ((uint32_t)lineno - (uint32_t)lines->first);
        if ((lines->bits[i >> 5] & (1u << (i & 31))) == 0)
            return 0;
    }
    Breakpoint *first = bp_line_chain(lineno);
    if (first == NULL)
        return 0;

    FrameFile file;
    file.frame = frame;
    file.path = NULL;
    file.module = NULL;
    file.module_known = 0;
    path_buf_init(&file.buf);
    int answer = 0;
    int fired = 0;
    bp_walk_begin();
    for (Breakpoint *bp = first; bp != NULL; bp = bp->next_on_line) {
        /* Skipped: released by a condition, or fired by a decision nested in one. */
        if (!bp->deleted && bp_of_frame(bp, &file) && bp->enabled &&
            bp_stops(bp, &file, count, &fired))
            answer = 1;
    }
    /* The line looked up, not f_lineno now: a condition may have moved the
     * frame (a jump sets f_lineno), and a fired record left in its chain
     * would be freed there by the next report. */
    if (fired)
        bp_unlink_fired(lineno);
    bp_walk_end();
    path_buf_release(&file.buf);
    return answer;
}

PyObject *meth_break_here(PyObject *, PyObject *args)
{
    PyObject *frame = NULL;
    if (!PyArg_ParseTuple(args, "O!:break_here", &PyFrame_Type, &frame))
        return NULL;
    /* Asked outside a trace event, the frame's f_lineno is stale unless a
     * trace function keeps it (f_trace set: then it may also be a jump's
     * target); its line is where its last instruction is, as the frame's own
     * f_lineno attribute reads it. */
    PyFrameObject *f = (PyFrameObject *)frame;
    /* In the lean run a frame other than the stopped one may hold f_trace
     * and still have run without line events. */
    if (f->f_trace == NULL || (gLean.mode && frame != gCb.curr_frame))
        f->f_lineno = PyCode_Addr2Line(f->f_code, f->f_lasti);
    int answer = bp_line_may_break(f->f_lineno) && line_break_here(f, 0);
    return PyBool_FromLong(answer);
}
