// The break decision on lines that carry breakpoints without stopping: 100
// breakpoints of 20 other files (never imported) on the line being run, and one
// breakpoint of the program's own file whose condition is false.
#include <benchmark/benchmark.h>

#include "bench_tracer.h"
#include "pyhost/pyhost.h"

#include <cstdio>
#include <string>

namespace {

using pyhost::Frame;
using pyhost::Ref;

const int kHotLine = 5;
const std::string kScript = "/tmp/quarnel_bench_bd_main.py";

// The index keeps the paths distinct, so k from 0 to 19 names twenty separate files.
std::string other_file(int k) { return "/tmp/quarnel_bench_bd_other" + std::to_string(k) + ".py"; }

enum Layout { kOtherFiles, kFalseCondition };

// The library may call this several times per layout while it settles the iteration count, so the
// whole set-up has to be repeatable.
void BM_LineWithBreakpoints(benchmark::State &state) {
    PyObject *mod = load_tracer_for_bench();
    Layout layout = (Layout)state.range(0);
    // Empty files are enough, since time_hot_line plays the program's lines through g.line.
    for (const std::string &f : {kScript, other_file(0)}) {
        if (FILE *fp = std::fopen(f.c_str(), "w")) std::fclose(fp);
    }
    for (int k = 1; k < 20; k++) {
        if (FILE *fp = std::fopen(other_file(k).c_str(), "w")) std::fclose(fp);
    }
    Ref noop = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    // PyDict_GetItemString returns a borrowed reference, hence Ref::borrow.
    Ref import = Ref::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    must(pyhost::call_method(mod, "init", {0, 0, 0, 0, 1, noop, noop, noop, noop, noop, nullptr, import}),
         "init");
    // Precedes start_trace, which time_hot_line calls later.
    must(pyhost::call_method(mod, "continue_run"), "continue_run");
    if (layout == kOtherFiles) {
        for (int k = 0; k < 20; k++)
            for (int line = kHotLine - 2; line <= kHotLine + 2; line++)
                must(pyhost::call_method(mod, "set_break", {other_file(k), line, 1, 0, nullptr, 0}),
                     "set_break");
    } else {
        must(pyhost::call_method(mod, "set_break", {kScript, kHotLine, 1, 0, "x < 0", 0}), "set_break");
    }
    // Runs before tracing starts, so x is already a global when the condition is evaluated: 5 < 0
    // is false.
    time_hot_line(state, mod, kScript, kHotLine,
                  [](Frame &f) { PyDict_SetItemString(f.globals(), "x", pyhost::integer(5).get()); });
    state.SetLabel(layout == kOtherFiles ? "100 of 20 other files" : "false condition");
}
BENCHMARK(BM_LineWithBreakpoints)->Arg(kOtherFiles)->Arg(kFalseCondition);

}  // namespace

BENCHMARK_MAIN();
