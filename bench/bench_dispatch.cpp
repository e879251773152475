// The cost of a line event of a program that never stops, under three trace
// settings: the tracer after continue_run (tracing kept on, optimize_no_bps 0),
// no trace function at all, and a trace function that returns at once.
#include <benchmark/benchmark.h>

#include "bench_tracer.h"
#include "pyhost/pyhost.h"

#include <cstdio>

using pyhost::Frame;
using pyhost::Ref;

namespace {

PyObject *tracer() { return load_tracer_for_bench(); }

PyObject *builtin_import() {
    static PyObject *imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    return imp;
}

enum class Setting { kTracerRunningFreely, kNoTraceFunction, kTrivialTraceFunction };

// Runs the benchmark loop inside a script, one line event per iteration.
void lines(benchmark::State &state, Setting setting) {
    PyObject *mod = tracer();
    if (!mod) {
        state.SkipWithError("module not loaded");
        return;
    }
    PyObject *n = noop();
    Ref r = pyhost::call_method(mod, "init", {0, 0, 0, 0, 1, n, n, n, n, n, nullptr, builtin_import()});
    if (!r) {
        state.SkipWithError("init failed");
        return;
    }
    Ref start = pyhost::getattr(mod, "start_trace");
    Ref cont = pyhost::getattr(mod, "continue_run");
    Ref done = pyhost::run_script("/tmp/bench_dispatch.py", "bench_dispatch.py", [&](Frame &f) -> Ref {
        switch (setting) {
        case Setting::kTracerRunningFreely:
            f.call(start, {0, 0xffffff});
            f.call(cont);
            break;
        case Setting::kNoTraceFunction:
            break;
        case Setting::kTrivialTraceFunction:
            PyEval_SetTrace(return_at_once, nullptr);
            break;
        }
        int line = 1;
        for (auto _ : state) {
            f.line(line);
            line = line == 1000 ? 1 : line + 1;
        }
        if (setting == Setting::kTracerRunningFreely) {
            long tracing = pyhost::as_long(pyhost::call_method(mod, "get_tracing"));
            if (tracing != 1) state.SkipWithError("tracing was dropped");
        }
        PyEval_SetTrace(nullptr, nullptr);
        return Ref();
    });
    if (!done) state.SkipWithError(pyhost::fetch_error().c_str());
    Ref s = pyhost::call_method(mod, "stop_trace");
    PyErr_Clear();
    state.SetItemsProcessed(state.iterations());
}

void BM_LineTracerRunningFreely(benchmark::State &state) { lines(state, Setting::kTracerRunningFreely); }
void BM_LineNoTraceFunction(benchmark::State &state) { lines(state, Setting::kNoTraceFunction); }
void BM_LineTrivialTraceFunction(benchmark::State &state) { lines(state, Setting::kTrivialTraceFunction); }

BENCHMARK(BM_LineNoTraceFunction);
BENCHMARK(BM_LineTrivialTraceFunction);
BENCHMARK(BM_LineTracerRunningFreely);

}  // namespace

BENCHMARK_MAIN();
