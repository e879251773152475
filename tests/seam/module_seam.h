// The test seam: the few internals of the module that white-box tests reach,
// under C names of their own. It is compiled only into the test builds of the
// module (build/embed_module/quarnel25pydebug.so, which the embedded tests
// import, and the fuzzers' build-fuzz/fuzz_module); the module that ships
// exports none of it.
//
// Test programs do not link against the module (the interpreter imports it
// with dlopen), so they call the seam through QUARNEL_SEAM:
// QUARNEL_SEAM(quarnel_seam_state)() looks the symbol up in the loaded module.
#ifndef QUARNEL_TESTS_MODULE_SEAM_H
#define QUARNEL_TESTS_MODULE_SEAM_H

#include "module/state.h"

extern "C" {
// The state, room by room (gState).
QUARNEL_EXPORT TracerState *quarnel_seam_state(void);
// mod_register_file: registers a module file.
QUARNEL_EXPORT void quarnel_seam_resolve_bp_filenames(const char *path);
// mod_register_module: registers a module object's __file__.
QUARNEL_EXPORT void quarnel_seam_xfer_module_bps(PyObject *module);
// The store's line filter: 0 when a line event at `lineno` skips the table.
QUARNEL_EXPORT int quarnel_seam_line_may_break(int lineno);

// Counts of the state record's tables and lists, as plain values: only the seam
// knows the record's layout.
// Lines of the breakpoint store (one entry per line that has a chain).
QUARNEL_EXPORT long quarnel_seam_breakpoint_lines(void);
// Records on the chain of `lineno`, and the resolved file of the `index`-th
// (NULL when unresolved or when there is no such record).
QUARNEL_EXPORT long quarnel_seam_line_records(int lineno);
QUARNEL_EXPORT const char *quarnel_seam_resolved_file(int lineno, long index);
// Records on the changed list (fired temporaries included).
QUARNEL_EXPORT long quarnel_seam_changed_records(void);
// Entries of the registered-modules table, and the registered name a key maps
// to (NULL when the key is not in the table; *present says whether it is).
QUARNEL_EXPORT long quarnel_seam_registered_modules(void);
QUARNEL_EXPORT const char *quarnel_seam_registered_name(const char *key, int *present);
// Lines with ignored exception locations.
QUARNEL_EXPORT long quarnel_seam_exception_filter_lines(void);
// Entries of the code-object pathname table.
QUARNEL_EXPORT long quarnel_seam_pathname_entries(void);
// The size of the module's path buffers (a name must be shorter).
QUARNEL_EXPORT long quarnel_seam_path_buffer_size(void);
}

// The address of a seam function in the loaded test module, or NULL when the
// module is not loaded or is not the test build.
void *quarnel_seam_lookup(const char *name);
#define QUARNEL_SEAM(name) (reinterpret_cast<decltype(&name)>(quarnel_seam_lookup(#name)))

#endif  // QUARNEL_TESTS_MODULE_SEAM_H
