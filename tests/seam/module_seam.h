// The test seam: the few internals of the module that white-box tests reach,
// under C names of their own. It is compiled only into the test build of the
// module (build/seam/quarnel25pydebug.so, which the tests import); the module
// that ships exports none of it.
//
// Tests do not link against the module (the host imports it with dlopen), so
// they call the seam through module_seam(): QUARNEL_SEAM(quarnel_seam_state)()
// looks the symbol up once in the loaded module.
#ifndef QUARNEL_TESTS_MODULE_SEAM_H
#define QUARNEL_TESTS_MODULE_SEAM_H

#include "module/state.h"

extern "C" {
// The state, room by room (gState).
QUARNEL_EXPORT TracerState *quarnel_seam_state(void);
// The break decision as a line event asks it (the line filter, then
// line_break_here), with or without counting.
QUARNEL_EXPORT short quarnel_seam_break_here(PyFrameObject *frame, int count);
// mod_find: the registered module name for a path, or NULL.
QUARNEL_EXPORT const char *quarnel_seam_find_module(const char *path);
// mod_register_file: registers a module file.
QUARNEL_EXPORT void quarnel_seam_resolve_bp_filenames(const char *path);
// mod_register_module: registers a module object's __file__.
QUARNEL_EXPORT void quarnel_seam_xfer_module_bps(PyObject *module);
// The stat function of the module's file operations cache (NULL: the real one).
QUARNEL_EXPORT void quarnel_seam_set_stat(FileOpsStatFn fn);
// The store's line filter: 0 when a line event at `lineno` skips the table.
QUARNEL_EXPORT int quarnel_seam_line_may_break(int lineno);
}

// The address of a seam function in the loaded test module, or NULL when the
// module is not loaded or is not the test build.
void *quarnel_seam_lookup(const char *name);
#define QUARNEL_SEAM(name) (reinterpret_cast<decltype(&name)>(quarnel_seam_lookup(#name)))

#endif  // QUARNEL_TESTS_MODULE_SEAM_H
