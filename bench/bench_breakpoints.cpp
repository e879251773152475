// Cost of one line event under the tracer, running freely, as the number of
// breakpoints elsewhere grows, and with a breakpoint on the same line number in
// another (registered) file: one probe of the line table, one look-up of the
// frame's module and one string comparison.
#include <benchmark/benchmark.h>

#include "bench_tracer.h"
#include "pyhost/pyhost.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

using pyhost::Frame;
using pyhost::Ref;

const int kHotLine = 5;
const std::string kScript = "/tmp/quarnel_bench_bp_main.py";
const std::string kOther = "/tmp/quarnel_bench_bp_other.py";

PyObject *tracer() {
    static PyObject *mod = nullptr;
    if (!mod) {
        mod = load_tracer_for_bench();
        for (const std::string &f : {kScript, kOther}) {
            if (FILE *fp = fopen(f.c_str(), "w")) fclose(fp);
        }
    }
    return mod;
}

// Through the test seam (tests/seam/module_seam.h); without it the layout
// would silently measure an unresolved breakpoint instead.
void register_module_file(const std::string &path) {
    using ResolveFn = void(const char *);
    void *h = dlopen(QUARNEL_BENCH_MODULE_DIR "/quarnel25pydebug.so", RTLD_NOW | RTLD_NOLOAD);
    auto fn = h ? reinterpret_cast<ResolveFn *>(dlsym(h, "quarnel_seam_resolve_bp_filenames")) : nullptr;
    if (!fn) {
        fprintf(stderr, "the test seam is missing from the loaded module\n");
        abort();
    }
    fn(path.c_str());
}

enum Layout { kNone, kOtherLines100, kOtherLines10000, kSameLineOtherFile };

void set_breakpoints(Layout layout) {
    PyObject *mod = tracer();
    int n = layout == kOtherLines100 ? 100 : layout == kOtherLines10000 ? 10000 : 0;
    for (int i = 0; i < n; i++)
        must(pyhost::call_method(mod, "set_break", {kScript, 1000 + i, 1, 0, nullptr, 0}), "set_break");
    if (layout == kSameLineOtherFile) {
        // Both files known as modules: the breakpoint is resolved, and so is the
        // frame's file, whatever the start of tracing registered.
        register_module_file(kScript);
        register_module_file(kOther);
        must(pyhost::call_method(mod, "set_break", {kOther, kHotLine, 1, 0, nullptr, 0}), "set_break");
    }
}

void BM_LineEvent(benchmark::State &state) {
    PyObject *mod = tracer();
    Layout layout = (Layout)state.range(0);
    Ref line_cb = pyhost::native("line_cb", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    Ref noop = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    Ref import = Ref::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    must(pyhost::call_method(mod, "init", {0, 0, 0, 0, 1, noop, line_cb, noop, noop, noop, nullptr, import}),
         "init");
    must(pyhost::call_method(mod, "continue_run"), "continue_run");
    set_breakpoints(layout);
    time_hot_line(state, mod, kScript, kHotLine);
    state.SetLabel(layout == kNone               ? "no breakpoints"
                   : layout == kOtherLines100    ? "100 on other lines"
                   : layout == kOtherLines10000  ? "10000 on other lines"
                                                 : "same line, other file");
}
BENCHMARK(BM_LineEvent)->Arg(kNone)->Arg(kOtherLines100)->Arg(kOtherLines10000)->Arg(kSameLineOtherFile);

// The host's own cost of a line event, with no trace function at all.
void BM_LineEventUntraced(benchmark::State &state) {
    tracer();
    Ref r = pyhost::run_script(kScript.c_str(), kScript, [&](Frame &f) -> Ref {
        for (auto _ : state) f.line(kHotLine);
        return Ref();
    });
    must(r, "the program");
}
BENCHMARK(BM_LineEventUntraced);

}  // namespace

BENCHMARK_MAIN();
