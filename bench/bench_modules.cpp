// Module tracking: the call event of module-level code (where the tracer checks for
// a module body that runs, a first import or a reload) against the call event of a
// function, and the client's connect scan over 1,000 loaded modules.
#include <benchmark/benchmark.h>

#include "bench_tracer.h"
#include "host/src/internal.h"
#include "pyhost/pyhost.h"

#include <string>

using pyhost::Frame;
using pyhost::Ref;

namespace {

PyObject *noop() {
    static Ref fn = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    return fn.get();
}

bool init_tracer(benchmark::State &state) {
    PyObject *mod = load_tracer_for_bench();
    PyObject *n = noop();
    PyObject *imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    Ref r = pyhost::call_method(mod, "init", {0, 0, 0, 0, 1, n, n, n, n, n, nullptr, imp});
    if (!r) state.SkipWithError("init failed");
    return bool(r);
}

// The call event of a frame, as the interpreter hands it to the frame's f_trace:
// trace_dispatch(frame, "call", None), from inside the frame. For module-level code
// the tracer checks for a module body that runs and reports it (a client takes the
// reports now and then); a function's call event is the baseline.
void call_events(benchmark::State &state, bool module_level) {
    if (!init_tracer(state)) return;
    PyObject *mod = load_tracer_for_bench();
    Ref start = pyhost::getattr(mod, "start_trace");
    Ref cont = pyhost::getattr(mod, "continue_run");
    Ref dispatch = pyhost::getattr(mod, "trace_dispatch");
    Ref take = pyhost::getattr(mod, "get_new_imports");
    auto loop = [&](Frame &f) {
        Ref args = pyhost::tuple({Ref::borrow((PyObject *)f.frame()), pyhost::str("call"), pyhost::none()});
        int runs = 0;
        for (auto _ : state) {
            PyObject *r = PyObject_Call(dispatch, args, nullptr);
            if (!r) {
                state.SkipWithError(pyhost::fetch_error().c_str());
                break;
            }
            Py_DECREF(r);
            if (++runs == 4096) {
                runs = 0;
                Ref list = pyhost::call(take);
            }
        }
    };
    pyhost::CodeSpec cs;
    cs.name = "f";
    cs.filename = "/tmp/bench_modules/main.py";
    Ref fn;
    Ref done = pyhost::run_script("/tmp/bench_modules/main.pyc", "main.py", [&](Frame &f) -> Ref {
        f.call(start, {0, 0xffffff});
        f.call(cont);
        if (module_level) {
            loop(f);
        } else {
            fn = f.def(cs, [&](Frame &inner) {
                loop(inner);
                return Ref();
            });
            f.call(fn);
            PyDict_DelItemString(f.globals(), "f");
        }
        return Ref();
    });
    if (!done) state.SkipWithError(pyhost::fetch_error().c_str());
    Ref s = pyhost::call_method(mod, "stop_trace");
    Ref list = pyhost::call(take);
    PyErr_Clear();
    state.SetItemsProcessed(state.iterations());
}

void BM_CallEventFunction(benchmark::State &state) { call_events(state, false); }
void BM_CallEventModuleCode(benchmark::State &state) { call_events(state, true); }

BENCHMARK(BM_CallEventFunction);
BENCHMARK(BM_CallEventModuleCode);

// connect_module_scan with 1,000 modules loaded besides the host's own, each under a
// compiled name, then get_new_imports taking the 1,000-odd names.
void BM_ConnectModuleScan1000(benchmark::State &state) {
    if (!init_tracer(state)) return;
    PyObject *mod = load_tracer_for_bench();
    PyObject *modules = PyImport_GetModuleDict();
    for (int i = 0; i < 1000; i++) {
        std::string name = "bench_mod_" + std::to_string(i);
        Ref m(PyModule_New(name.c_str()));
        PyModule_AddStringConstant(m, "__file__", ("/tmp/bench_modules/lib/" + name + ".pyc").c_str());
        PyDict_SetItemString(modules, name.c_str(), m);
    }
    Ref scan = pyhost::getattr(mod, "connect_module_scan");
    Ref take = pyhost::getattr(mod, "get_new_imports");
    Ref empty = pyhost::tuple({});
    Py_ssize_t reported = 0;
    for (auto _ : state) {
        Ref r(PyObject_Call(scan, empty, nullptr));
        Ref list(PyObject_Call(take, empty, nullptr));
        if (!r || !list) {
            state.SkipWithError(pyhost::fetch_error().c_str());
            break;
        }
        reported = PyList_GET_SIZE(list.get());
    }
    state.counters["reported"] = (double)reported;
    state.SetItemsProcessed(state.iterations() * reported);
    for (int i = 0; i < 1000; i++) {
        std::string name = "bench_mod_" + std::to_string(i);
        PyDict_DelItemString(modules, name.c_str());
    }
}

BENCHMARK(BM_ConnectModuleScan1000);

}  // namespace

BENCHMARK_MAIN();
