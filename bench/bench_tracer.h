// Shared by the benchmarks that drive the loaded module.
#ifndef QUARNEL_BENCH_TRACER_H
#define QUARNEL_BENCH_TRACER_H

#include "pyhost/pyhost.h"

#include <cstdio>
#include <cstdlib>

// The module that ships, or its test build (the same objects plus the test
// seam) for a benchmark that needs the seam.
#ifdef QUARNEL_SEAM_MODULE_DIR
#define QUARNEL_BENCH_MODULE_DIR QUARNEL_SEAM_MODULE_DIR
#else
#define QUARNEL_BENCH_MODULE_DIR QUARNEL_MODULE_DIR
#endif

// The module, imported through the host once per process; a benchmark without it
// measures nothing, so failing to load it ends the run.
inline PyObject *load_tracer_for_bench() {
    static PyObject *mod = nullptr;
    if (!mod) {
        pyhost::initialize();
        pyhost::add_extension_dir(QUARNEL_BENCH_MODULE_DIR);
        mod = PyImport_ImportModule("quarnel25pydebug");
        if (!mod) {
            std::fprintf(stderr, "cannot import quarnel25pydebug: %s\n", pyhost::fetch_error().c_str());
            std::abort();
        }
    }
    return mod;
}

#endif  // QUARNEL_BENCH_TRACER_H
