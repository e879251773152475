/* Code object -> absolute file name, keyed by the code object's bytecode string.
 * An entry goes when its code object is freed (ForgetCOPathname, called by the
 * tracer's deallocation of code objects) or, when something else held the
 * bytecode string longer, at a collection: slices paced by the calls, and a
 * sweep of the whole table each time it has doubled. */
#ifndef QUARNEL_COPATHNAME_H
#define QUARNEL_COPATHNAME_H

#include "Python.h"

#include "../support/cu_hash.h"
#include "../support/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kGCInterval 5000
#define kGCBatch 100
#define kGCScan 1024
/* The fewest entries a registration lets the table grow by between two full
 * sweeps (see sweep_at). */
#define kSweepMinGrowth 4096
#define kMaxMatchDepth 10
/* The deepest nesting of code objects through co_consts that one registration
 * walks; deeper nesting fails it. A program's own code nests a few levels and
 * new.code as deep as memory allows, but a co_consts that holds its own code
 * (which C code can make) has no bottom at all. */
#define kMaxCodeNesting ((size_t)1 << 20)

typedef struct COPathnameTable {
    /* key: the pointer value of co_code (sizeof(void *) bytes); value: heap path */
    CU_HashTable entries;
    int gc_counter;
    /* Counts the entries made and the paths released (replaced, collected,
     * cleared): while it stays the same, every code object answers with the
     * very path it answered before. Callers that remember answers compare it. */
    uint32_t changes;
    /* Counts the paths released alone (replaced, collected, cleared): while it
     * stays the same, every path the table handed out is still the string it
     * was, and every code object that had one answers with it still. */
    uint32_t releases;
    /* The bucket where the next collection starts looking: a collection looks
     * at about kGCScan entries, so a big table is gone through in slices. */
    uint32_t gc_bucket;
    /* A registration that finds the table holding this many entries first
     * sweeps all of it. After a sweep that leaves n entries it is
     * n + max(n, kSweepMinGrowth): a sweep costs at most twice the entries
     * made since the last one, and the table stays within about twice the
     * code objects alive however fast code is made, which the slices alone,
     * paced by calls, cannot promise. */
    uint32_t sweep_at;
} COPathnameTable;

typedef struct MatchingContext {
    COPathnameTable *table;
    const char *pathname;
    PyObject *globals;
    int replace;
} MatchingContext;

QUARNEL_EXPORT void InitCOPathnameTable(COPathnameTable *table);
QUARNEL_EXPORT void ClearCOPathnameTable(COPathnameTable *table);
void ClearPathnameTableEntry(COPathnameTable *table, CU_HashEntry *entry);
void CollectGarbage(COPathnameTable *table);
/* The code object is being freed: when its reference and the table's are the
 * last ones of its bytecode string, its entry goes now instead of waiting for
 * a collection. */
void ForgetCOPathname(COPathnameTable *table, PyCodeObject *code);
/* Drops every dead entry now, whatever the counter says. */
void SweepCOPathnameTable(COPathnameTable *table);
QUARNEL_EXPORT const char *LookupCOPathname(COPathnameTable *table, PyCodeObject *code);
QUARNEL_EXPORT int RegisterCOPathname(COPathnameTable *table, PyCodeObject *code, const char *path,
                                      int replace);
QUARNEL_EXPORT int RegisterMatchingCodeValues(COPathnameTable *table, const char *path,
                                              PyObject *dict, int replace);
int RegisterMatchingDictValues(MatchingContext *context, PyObject *dict, int depth);
int RegisterMatchingFunction(MatchingContext *context, PyObject *object, int depth);

#ifdef __cplusplus
}
#endif

#endif /* QUARNEL_COPATHNAME_H */
