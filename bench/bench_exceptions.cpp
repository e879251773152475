// The cost of exception events under the tracer in unhandled-only mode (every
// event runs the handler analysis), against the same programs under a native
// trace function that returns at once, and with no trace function:
//  - Deep: an exception raised 50 frames deep with a try block in every frame
//    (except KeyError, which never matches), caught by except ValueError above
//    them: 52 exception events per iteration, each walking out to the catcher.
//  - SameFrame: a loop that raises a KeyError (a dict miss) and catches it in the
//    same frame: one exception event per iteration, caught by the first clause.
#include <benchmark/benchmark.h>

#include "bench_tracer.h"
#include "pyhost/pyhost.h"
#include "testlib/pyasm.h"

#include <vector>

using pyhost::Frame;
using pyhost::Ref;
using pyasm::Asm;

namespace {

constexpr int kDepth = 50;

enum class Setting { kTracerUnhandledOnly, kEmptyTraceFunction, kNoTraceFunction };

Ref asm_function(Frame &f, const char *name, const Asm &a, pyhost::Body body) {
    pyhost::CodeSpec cs;
    cs.name = name;
    cs.filename = "/tmp/bench_exceptions.py";
    cs.code = a.bytes();
    cs.names = a.names();
    cs.varnames = a.varnames();
    for (const std::string &k : a.consts()) cs.consts.push_back(k == "None" ? pyhost::none() : pyhost::str(k));
    return pyhost::make_function(pyhost::make_code(cs, std::move(body)), f.globals());
}

// try: call() / except <cls>: pass, as the compiler writes it.
struct TryCode {
    Asm a;
    int handler = -1, call = -1;
};
TryCode try_code(const char *callee, const char *cls) {
    TryCode t;
    t.a.konst("None");
    pyasm::TryOffsets o = pyasm::try_except(t.a, [&](Asm &a) { t.call = a.call_stmt(callee); },
                                            {{pyasm::load(cls), nullptr, nullptr}});
    t.handler = o.handler;
    return t;
}

// Runs `program` inside a script with the given trace setting; the program runs
// the benchmark loop itself.
void with_setting(benchmark::State &state, Setting setting, const std::function<void(Frame &)> &program) {
    PyObject *mod = load_tracer_for_bench();
    PyObject *n = noop();
    PyObject *imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    Ref r = pyhost::call_method(mod, "init", {0, 0, 0, 2, 1, n, n, n, n, n, nullptr, imp});
    if (!r) {
        state.SkipWithError("init failed");
        return;
    }
    Ref start = pyhost::getattr(mod, "start_trace");
    Ref cont = pyhost::getattr(mod, "continue_run");
    Ref done = pyhost::run_script("/tmp/bench_exceptions.py", "bench_exceptions.py", [&](Frame &f) -> Ref {
        if (setting == Setting::kTracerUnhandledOnly) {
            f.call(start, {0, 0xffffff});
            f.call(cont);
        } else if (setting == Setting::kEmptyTraceFunction) {
            PyEval_SetTrace(return_at_once, nullptr);
        }
        program(f);
        PyEval_SetTrace(nullptr, nullptr);
        return Ref();
    });
    if (!done) state.SkipWithError(pyhost::fetch_error().c_str());
    Ref s = pyhost::call_method(mod, "stop_trace");
    PyErr_Clear();
}

void deep(benchmark::State &state, Setting setting) {
    with_setting(state, setting, [&](Frame &f) {
        Asm ra;
        ra.konst("None");
        ra.load_name("ValueError");
        int raise_at = ra.op(pyasm::RAISE_VARARGS, 1);
        Ref raiser = asm_function(f, "raiser", ra, [raise_at](Frame &fr) -> Ref {
            fr.at(raise_at);
            fr.raise(PyExc_ValueError);
        });
        // level_i: try: level_{i+1}() except KeyError: pass
        std::vector<Ref> levels(kDepth + 1);
        levels[kDepth] = raiser;
        TryCode lt = try_code("next_level", "KeyError");
        for (int i = kDepth - 1; i >= 0; i--) {
            PyObject *callee = levels[i + 1].get();
            levels[i] = asm_function(f, "level", lt.a, [callee, &lt](Frame &fr) -> Ref {
                fr.try_except(lt.handler, [&] { fr.call(callee, {}, lt.call); }, Frame::matches(PyExc_KeyError));
                return Ref();
            });
        }
        TryCode tt = try_code("level", "ValueError");
        PyObject *first = levels[0].get();
        Ref top = asm_function(f, "top", tt.a, [first, &tt](Frame &fr) -> Ref {
            fr.try_except(tt.handler, [&] { fr.call(first, {}, tt.call); }, Frame::matches(PyExc_ValueError));
            return Ref();
        });
        for (auto _ : state) {
            Ref r = f.call(top);
            benchmark::DoNotOptimize(r.get());
        }
    });
    state.SetItemsProcessed(state.iterations() * (kDepth + 2));  // exception events
}

void same_frame(benchmark::State &state, Setting setting) {
    with_setting(state, setting, [&](Frame &f) {
        Asm a;
        a.konst("None");
        int subscr = -1;
        pyasm::TryOffsets t = pyasm::try_except(a, [&](Asm &a) {
            a.load_fast("cache");
            a.load_fast("k");
            subscr = a.op(pyasm::BINARY_SUBSCR);
            a.op(pyasm::POP_TOP);
        }, {{pyasm::load("KeyError"), nullptr, nullptr}});
        Ref loop = asm_function(f, "loop", a, [&](Frame &fr) -> Ref {
            Ref cache = pyhost::dict();
            Ref key = pyhost::str("missing");
            for (auto _ : state) {
                fr.try_except(t.handler, [&] {
                    fr.at(subscr);
                    Ref v(PyObject_GetItem(cache, key));
                    if (!v) fr.raise_pending();
                }, Frame::matches(PyExc_KeyError));
            }
            return Ref();
        });
        f.call(loop);
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_DeepTracerUnhandledOnly(benchmark::State &s) { deep(s, Setting::kTracerUnhandledOnly); }
void BM_DeepEmptyTraceFunction(benchmark::State &s) { deep(s, Setting::kEmptyTraceFunction); }
void BM_DeepNoTraceFunction(benchmark::State &s) { deep(s, Setting::kNoTraceFunction); }
void BM_SameFrameTracerUnhandledOnly(benchmark::State &s) { same_frame(s, Setting::kTracerUnhandledOnly); }
void BM_SameFrameEmptyTraceFunction(benchmark::State &s) { same_frame(s, Setting::kEmptyTraceFunction); }
void BM_SameFrameNoTraceFunction(benchmark::State &s) { same_frame(s, Setting::kNoTraceFunction); }

BENCHMARK(BM_DeepNoTraceFunction);
BENCHMARK(BM_DeepEmptyTraceFunction);
BENCHMARK(BM_DeepTracerUnhandledOnly);
BENCHMARK(BM_SameFrameNoTraceFunction);
BENCHMARK(BM_SameFrameEmptyTraceFunction);
BENCHMARK(BM_SameFrameTracerUnhandledOnly);

}  // namespace

BENCHMARK_MAIN();
