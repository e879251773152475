// Shared by the benchmarks that drive the loaded module.
#ifndef QUARNEL_BENCH_TRACER_H
#define QUARNEL_BENCH_TRACER_H

#include <benchmark/benchmark.h>

#include "pyhost/pyhost.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

// A callable that does nothing, for the callbacks a benchmark never expects (kept
// for the process).
inline PyObject *noop() {
    static pyhost::Ref fn = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    return fn.get();
}

// A native trace function that returns at once: the least a trace function costs.
extern "C" inline int return_at_once(PyObject *, PyFrameObject *, int, PyObject *) { return 0; }

// A call a benchmark cannot do without: its failure ends the run.
inline void must(const pyhost::Ref &r, const char *what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, pyhost::fetch_error().c_str());
        std::abort();
    }
}

// Times one line event on line `hot_line` of a function "hot" of `script`, run
// under the tracer (start_trace(0, 0xffffff) from the program's top level, after
// `setup`), so that its code's file name is registered as the program's own would
// be; then stops tracing and resets the module.
inline void time_hot_line(benchmark::State &state, PyObject *mod, const std::string &script, int hot_line,
                          const std::function<void(pyhost::Frame &)> &setup = nullptr) {
    pyhost::Ref start = pyhost::getattr(mod, "start_trace");
    pyhost::CodeSpec cs;
    cs.name = "hot";
    cs.filename = script;
    cs.firstlineno = hot_line - 1;
    pyhost::Ref r = pyhost::run_script(script.c_str(), script, [&](pyhost::Frame &f) -> pyhost::Ref {
        if (setup) setup(f);
        f.call(start, {0, 0xffffff});
        pyhost::Ref hot = f.def(cs, [&](pyhost::Frame &g) -> pyhost::Ref {
            for (auto _ : state) g.line(hot_line);
            return pyhost::Ref();
        });
        f.call(hot);
        return pyhost::Ref();
    });
    must(r, "the program");
    must(pyhost::call_method(mod, "stop_trace"), "stop_trace");
    must(pyhost::call_method(mod, "reset"), "reset");
}

#endif  // QUARNEL_BENCH_TRACER_H
