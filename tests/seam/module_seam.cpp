// The test seam of the module (see module_seam.h); built into the test build
// of the module only.
#include "module_seam.h"

extern "C" {

TracerState *quarnel_seam_state(void)
{
    return &gSelf;
}

short quarnel_seam_break_here(PyFrameObject *frame, int count)
{
    return __tracer_line_may_break(frame->f_lineno) && __tracer_break_here(frame, count);
}

const char *quarnel_seam_find_module(const char *path)
{
    return __tracer_find_module(path);
}

void quarnel_seam_resolve_bp_filenames(const char *path)
{
    __tracer_resolve_bp_filenames(path);
}

void quarnel_seam_xfer_module_bps(PyObject *module)
{
    __tracer_xfer_module_bps(module);
}

void quarnel_seam_set_stat(FileOpsStatFn fn)
{
    __fileops_set_stat(fn);
}

int quarnel_seam_line_may_break(int lineno)
{
    return __tracer_line_may_break(lineno);
}

} // extern "C"
