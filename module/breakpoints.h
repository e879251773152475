/* The breakpoint store: the records and their lifetime, their chains by line
 * number and the line filter, the changed list, the breakpoints waiting for
 * their file, and the breakpoint commands. */
#ifndef QUARNEL_BREAKPOINTS_H
#define QUARNEL_BREAKPOINTS_H

#include "tracer.h"

#include "../support/cu_hash.h"
#include "lean.h"
#include "modules.h"

#include <stddef.h>
#include <stdint.h>

/* The three states of Breakpoint.deleted. */
enum : int32_t {
    kBpLive = 0,     /* in its line's chain */
    kBpFired = 1,    /* a temporary that fired: out of the table, owned by the changed list */
    kBpReleased = 2, /* freed while a walk runs: parked until the outermost walk ends */
};

struct Breakpoint {
    int32_t id; /* unique since the last reset; from gBp.next_id */
    char *file; /* owned: the file name as given to set_break */
    /* owned registered module name (or a copy of file while
     * resolve_files is 0), or NULL while unresolved */
    char *resolved_file;
    int32_t lineno;           /* line number; the key of its chain */
    unsigned short enabled;   /* takes part in break decisions */
    unsigned short temporary; /* deleted when it first stops the program */
    char *cond;               /* owned Python expression, or NULL for none */
    /* owned: cond compiled (a code object); Py_None when the text does not
     * compile; NULL when there is no condition or it is not compiled yet */
    PyObject *cond_code;
    /* 1 when cond_code is a straight-line condition that conditions.cpp runs
     * itself; set with cond_code */
    int32_t cond_simple;
    int32_t ignore_count; /* further stops to ignore */
    int32_t hit_count;    /* times reached while enabled, on a line event */
    int32_t deleted;      /* kBpLive, kBpFired or kBpReleased */
    int32_t in_changed;   /* 1 while on the changed list */
    /* borrowed: next of the same line number, or NULL; kept as
     * it was when the record leaves its chain */
    Breakpoint *next_on_line;
    /* borrowed: next on the changed list (or on the parked
     * list while kBpReleased), or NULL */
    Breakpoint *next_changed;
};

/* A distinct file name of the unresolved breakpoints, with its identity once
 * asked. */
struct WaitingFile {
    const char *name; /* borrowed from a record (see BpStore.waiting) */
    FileId id;
    int have_id;
};

/* Every field is zero until the first init. */
struct BpStore {
    CU_HashTable table; /* line number (4-byte key) -> chain of Breakpoint records */
    int next_id;        /* the id the next breakpoint receives */
    int resolve_files;  /* match breakpoint files against registered module files */
    /* head of the changed list (next_changed), or NULL; owns the fired
     * records only, the rest live in the table */
    Breakpoint *changed;
    /* Counts the changes of the store (every command that changes it,
     * resolutions, fired temporaries, init and reset). */
    uint32_t changes;
    /* The line filter: one bit per line number 0 .. line_bit_count - 1 that
     * heads a chain (owned block); lines outside the bitmap are always
     * probed. line_filter_off is set when the bitmap could not grow: from
     * then until the store is emptied every line is probed. */
    uint32_t *line_bits;
    uint32_t line_bit_count;
    int line_filter_off;
    /* Walks that may run Python code (a condition, an object creation that
     * runs a finalizer) running now, and the records released meanwhile
     * (parked, linked through next_changed, marked kBpReleased), freed when
     * the outermost walk ends. */
    int walk_depth;
    Breakpoint *parked;
    /* The distinct file names of the unresolved breakpoints (owned array),
     * taken again after each change of the store (waiting_store is the
     * `changes` they were taken at): a registration compares its file with
     * these alone. The names are the records' own: a record is freed only
     * after a change of the store, which makes the list be taken again
     * before it is read. */
    WaitingFile *waiting;
    size_t waiting_count;
    size_t waiting_capacity;
    uint32_t waiting_store;
    int waiting_taken;
};
extern BpStore gBp;

/* The cheap test of the common case, inline in dispatch_line: whether any
 * breakpoint may be on this line number. A line without breakpoints costs
 * the entry count and one bit; only a line that carries some (in any file)
 * goes on to the break decision. */
static inline int bp_line_may_break(int lineno)
{
    if (gBp.table.entry_count == 0)
        return 0;
    uint32_t line = (uint32_t)lineno;
    return line >= gBp.line_bit_count || (gBp.line_bits[line >> 5] & (1u << (line & 31))) != 0;
}

void bp_init(void);    /* empty table and changed list; ids from 1 */
void bp_reset(void);   /* frees every record; ids from 1 */
void bp_release(void); /* frees every record and the table */
/* A new record (kBpLive, no chain, unresolved), or NULL when out of memory
 * (no exception set). */
Breakpoint *bp_create(int id, const char *file, int lineno, unsigned short enabled,
                      unsigned short temporary, const char *cond, int ignore_count);
/* Frees the record now, or parks it while a walk runs (see bp_walk_begin). */
void bp_discard(Breakpoint *bp);
/* Resolves the record's file if a registered module matches: 1, or 0 with
 * MemoryError set. */
int bp_resolve(Breakpoint *bp);
/* Takes the record out of its line's chain (not freed, next_on_line kept). */
void bp_unlink(Breakpoint *bp);
/* The first record of a line's chain, or NULL (also before the first init,
 * when there is no table). */
static inline Breakpoint *bp_line_chain(int lineno)
{
    if (gBp.table.find == NULL)
        return NULL;
    int32_t key = lineno;
    CU_HashEntry *entry = gBp.table.find(&gBp.table, &key);
    return entry != NULL ? (Breakpoint *)CU_GetHashValue(entry) : NULL;
}
/* Takes the fired temporaries out of a line's chain. */
void bp_unlink_fired(int lineno);
/* Walks that may run Python code bracket themselves with these: records
 * released meanwhile are parked, still readable and marked kBpReleased, and
 * freed when the outermost walk ends. */
void bp_free_parked(void); /* frees them; only when no walk runs */
static inline void bp_walk_begin(void)
{
    gBp.walk_depth++;
}
static inline void bp_walk_end(void)
{
    if (--gBp.walk_depth == 0 && gBp.parked != NULL)
        bp_free_parked();
}
/* The records a walk will visit, taken before it runs any Python code: the
 * table and the changed list cannot be followed meanwhile (a finalizer that
 * clears the store frees the table's entries and relinks next_changed), the
 * taken records can, within bp_walk_begin/_end, skipping those marked
 * kBpReleased. */
struct BpSnapshot {
    Breakpoint **items; /* owned array (malloc), or NULL while nothing is taken */
    size_t count;       /* records taken */
    size_t capacity;    /* room in items */
};
/* Appends a record: 1, or 0 when out of memory (no exception set). */
int bp_snapshot_add(BpSnapshot *snap, Breakpoint *bp);
void bp_snapshot_release(BpSnapshot *snap);
/* The changed list: added once (in_changed), taken off, emptied (the fired
 * records it owns are released). */
void bp_changed_add(Breakpoint *bp);
void bp_changed_remove(Breakpoint *bp);
void bp_changed_clear(void);
/* Resolves the unresolved breakpoints whose file is the one just registered
 * under `registered`; asked by module-file registration only. */
void bp_resolve_waiting(const char *registered);
/* The breakpoint as a tuple: ([file,] [lineno,] id, enabled, temporary,
 * cond or None, ignore_count, hit_count), with the fields asked for in front;
 * or NULL with the exception of the failed allocation set. */
enum { kBpTupleFile = 1, kBpTupleLine = 2 };
PyObject *bp_tuple(Breakpoint *bp, int fields);
/* Frees every breakpoint, the fired ones on the changed list too. */
void bp_free_all_with_fired(void);
static inline void bp_store_changed(void)
{
    gBp.changes++;
    lean_wake();
}

PyObject *meth_set_break(PyObject *self, PyObject *args);
PyObject *meth_clear_breaks(PyObject *self, PyObject *args);
PyObject *meth_enable_breaks(PyObject *self, PyObject *args);
PyObject *meth_ignore_breaks(PyObject *self, PyObject *args);
PyObject *meth_set_breaks_cond(PyObject *self, PyObject *args);
PyObject *meth_get_breaks(PyObject *self, PyObject *args);
PyObject *meth_get_file_breaks(PyObject *self, PyObject *args);
PyObject *meth_clear_all_breaks(PyObject *self, PyObject *args);

#endif /* QUARNEL_BREAKPOINTS_H */
