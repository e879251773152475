// The test seam of the module (see module_seam.h); built into the test build
// of the module only.
#include "module_seam.h"

extern "C" {

TracerState *quarnel_seam_state(void)
{
    return &gState;
}

short quarnel_seam_break_here(PyFrameObject *frame, int count)
{
    return bp_line_may_break(frame->f_lineno) && line_break_here(frame, count);
}

const char *quarnel_seam_find_module(const char *path)
{
    return mod_find(path);
}

void quarnel_seam_resolve_bp_filenames(const char *path)
{
    mod_register_file(path);
}

void quarnel_seam_xfer_module_bps(PyObject *module)
{
    mod_register_module(module);
}

void quarnel_seam_set_stat(FileOpsStatFn fn)
{
    fileops_set_stat(fn);
}

int quarnel_seam_line_may_break(int lineno)
{
    return bp_line_may_break(lineno);
}

} // extern "C"
