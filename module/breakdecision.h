/* The break decision of line events, what it remembers per code object, and
 * the changed-breakpoint lists given to the client at each stop. */
#ifndef QUARNEL_BREAKDECISION_H
#define QUARNEL_BREAKDECISION_H

#include "tracer.h"

#include "../support/cu_hash.h"
#include "breakpoints.h"
#include "framefiles.h"
#include "modules.h"

#include <stdint.h>

/* The lines of a code object that carry an enabled breakpoint of its own
 * file, one bit per line from the code's first line to its last, worked out
 * once per generation and code object (see breakdecision.cpp). */
struct CodeLines {
    PyObject *co_code;   /* borrowed: the key, compared, never dereferenced */
    uint32_t generation; /* the generation the bits were worked out in */
    int32_t code_first;  /* the code's co_firstlineno, compared with the frame's */
    int32_t first;       /* line of bit 0: code_first, or a line event's before it */
    uint32_t count;      /* lines covered: to the code's last, or a line event's after */
    uint32_t any;        /* some bit is set: a frame of the code can stop at a line */
    uint32_t bits[1];    /* (count + 31) / 32 words */
};

/* The lean run's answer for a code object (line_code_may_break), kept by
 * bytecode string in a small direct-mapped table, valid for its generation. */
struct MayBreakSlot {
    PyObject *co_code; /* borrowed key, compared only */
    uint32_t generation;
    int32_t code_first;
    int32_t any;
};
enum { kMayBreakSlots = 512 };

/* Zero until the first use. */
struct LineState {
    /* co_code (pointer key) -> owned CodeLines; made on first use
     * (code_lines_ready). */
    CU_HashTable code_lines;
    int code_lines_ready;
    /* Borrowed from code_lines: the record last asked for (a hot loop runs
     * one code object's lines over and over), or NULL. */
    CodeLines *last;
    /* The registered module of the last path asked for (both borrowed from
     * the pathname and module tables), valid in last_path_generation. */
    const char *last_path;
    const char *last_module;
    uint32_t last_path_generation;
    MayBreakSlot may_break[kMayBreakSlots];
};
extern LineState gLine;

/* What is remembered about a code object's lines (which of them carry a
 * breakpoint of its file) holds while this stays the same: it moves with the
 * store, the module table (which gives breakpoints and code their file) and
 * the pathname table's releases (which change a code object's file; a new
 * entry changes no answer given before). The three counters only grow, so
 * their sum changes whenever one of them does. */
static inline uint32_t line_generation(void)
{
    return gBp.changes + gMod.changes + gPath.co_pathnames.releases;
}

/* The third cheap test, inline in c_dispatch after the line filter: 0 when
 * the frame's code is the one last decided and its remembered lines say this
 * line carries no breakpoint of its file; else 1 (the decision finds out). */
static inline int line_memo_may_break(PyFrameObject *frame, int lineno)
{
    const CodeLines *rec = gLine.last;
    PyCodeObject *code = frame->f_code;
    if (rec == NULL || rec->co_code != code->co_code || rec->generation != line_generation() ||
        rec->code_first != code->co_firstlineno)
        return 1;
    uint32_t i = ((uint32_t)lineno - (uint32_t)rec->first);
    return i >= rec->count || (rec->bits[i >> 5] & (1u << (i & 31))) != 0;
}

/* Whether a breakpoint stops at the frame's line: 1 or 0. With count set
 * (line events) hits are counted, ignore counts used and temporaries fired.
 * Callers ask bp_line_may_break first: this goes to the table. */
int line_break_here(PyFrameObject *frame, int count);
/* Whether some line of the code may carry an enabled breakpoint of its
 * file: 0 only when that is known not to be so (the lean run leaves such
 * frames without the trace function). */
int line_code_may_break(PyCodeObject *code);
/* Compiles bp->cond into bp->cond_code (replacing what was there); a text
 * that does not compile is remembered as such. Leaves the exception state as
 * it was. */
void line_compile_cond(Breakpoint *bp);
/* Frees what the decision remembers per code object (with the store). */
void line_forget_code(void);
/* (fired ids, changed tuples), emptying the changed list; or NULL with
 * MemoryError set and the list kept whole for the next stop. */
PyObject *line_changed_lists(void);

PyObject *meth_break_here(PyObject *self, PyObject *args);

#endif /* QUARNEL_BREAKDECISION_H */
