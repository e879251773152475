// The test seam of the module (see module_seam.h); built into the test build
// of the module only.
#include "module_seam.h"

extern "C" {

TracerState *quarnel_seam_state(void)
{
    return &gState;
}

void quarnel_seam_resolve_bp_filenames(const char *path)
{
    mod_register_file(path);
}

void quarnel_seam_xfer_module_bps(PyObject *module)
{
    mod_register_module(module);
}

int quarnel_seam_line_may_break(int lineno)
{
    return bp_line_may_break(lineno);
}

long quarnel_seam_breakpoint_lines(void)
{
    return (long)gBp.table.entry_count;
}

static Breakpoint *line_chain(int lineno)
{
    int32_t key = lineno;
    CU_HashTable *t = &gBp.table;
    if (t->find == NULL)
        return NULL;
    CU_HashEntry *e = t->find(t, &key);
    return e != NULL ? (Breakpoint *)e->value : NULL;
}

long quarnel_seam_line_records(int lineno)
{
    long n = 0;
    for (Breakpoint *bp = line_chain(lineno); bp != NULL; bp = bp->next_on_line)
        n++;
    return n;
}

const char *quarnel_seam_resolved_file(int lineno, long index)
{
    for (Breakpoint *bp = line_chain(lineno); bp != NULL; bp = bp->next_on_line)
        if (index-- == 0)
            return bp->resolved_file;
    return NULL;
}

long quarnel_seam_changed_records(void)
{
    long n = 0;
    for (Breakpoint *bp = gBp.changed; bp != NULL; bp = bp->next_changed)
        n++;
    return n;
}

long quarnel_seam_registered_modules(void)
{
    return (long)gMod.table.entry_count;
}

const char *quarnel_seam_registered_name(const char *key, int *present)
{
    CU_HashTable *t = &gMod.table;
    CU_HashEntry *e = t->find != NULL ? t->find(t, key) : NULL;
    *present = e != NULL;
    return e != NULL ? (const char *)e->value : NULL;
}

long quarnel_seam_exception_filter_lines(void)
{
    return (long)gExc.filters.entry_count;
}

long quarnel_seam_pathname_entries(void)
{
    return (long)gPath.co_pathnames.entries.entry_count;
}

long quarnel_seam_path_buffer_size(void)
{
    return kPathBufSize;
}

} // extern "C"
