// Loading, argument formats, init's checks, reset, destroy and sys.exitfunc.
#include "client.h"

#include <stdio.h>

#include <set>
#include <sstream>

namespace coretest {

using namespace moduletest;

class LifecycleTest : public ClientTest {
protected:
    static PyObject *sys_exitfunc() { return PySys_GetObject((char *)"exitfunc"); }
    static void set_sys_exitfunc(PyObject *fn) {
        if (fn) {
            PySys_SetObject((char *)"exitfunc", fn);
        } else if (sys_exitfunc()) {
            PyDict_DelItemString(PyModule_GetDict(PyImport_AddModule("sys")), "exitfunc");
        }
    }
    Ref earlier_exitfunc() {
        return pyhost::native("earlier_exitfunc", [this](PyObject *) -> PyObject * {
            log.push_back("earlier");
            Py_RETURN_NONE;
        });
    }
    bool is_module_exitfunc(PyObject *fn) {
        Ref own = pyhost::getattr(mod(), "exitfunc");
        return fn != nullptr && fn == own.get();
    }
};

TEST_F(LifecycleTest, LoadsWithTheMethodsInTableOrder) {
    ASSERT_NE(nullptr, mod());
    EXPECT_TRUE(PyModule_Check(mod()));
    std::vector<std::string> names;
    PyObject *dict = PyModule_GetDict(mod());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string name = PyString_AsString(key);
        if (name.rfind("__", 0) == 0) continue;
        names.push_back(name);
        EXPECT_TRUE(PyCFunction_Check(value)) << name;
    }
    const std::vector<std::string> expected = {
        "init", "reset", "destroy", "set_exception_mode", "get_exception_mode",
        "ignore_exception_loc", "clear_exception_ignores", "is_botframe", "set_break", "clear_breaks",
        "enable_breaks", "ignore_breaks", "set_breaks_cond", "get_breaks", "get_file_breaks",
        "clear_all_breaks", "break_here", "step_into", "step_over", "step_out", "continue_run",
        "stop", "start_trace", "stop_trace", "get_tracing", "locals_to_fast", "trace_dispatch",
        "set_import_cb", "set_autoquit", "import_hook", "exiting_on_exception", "exitfunc",
        "set_always_stop_excepts", "get_always_stop_excepts", "set_never_stop_excepts",
        "get_never_stop_excepts", "set_idle_period", "get_frame_file", "connect_module_scan",
        "get_new_imports", "register_module", "WaitForInput", "CopyIntoBuffer",
        "PyFrame_LocalsToFast",
        // After the table's 44: what a return stop returns, then the lean free run.
        "get_return_value", "set_free_run_mode", "get_free_run_mode", "request_stop"};
    EXPECT_EQ(expected, names);
}

TEST_F(LifecycleTest, ArgumentFormats) {
    struct Case {
        const char *method;
        std::vector<int> int_args;
        const char *str_arg;  // appended after the ints when set
        const char *error;    // "" when the call succeeds
    } const cases[] = {
        {"reset", {1, 2}, nullptr, ""},
        {"step_into", {}, "x", ""},
        {"continue_run", {7}, nullptr, ""},
        {"get_tracing", {1}, nullptr, "TypeError: get_tracing() takes exactly 0 arguments (1 given)"},
        {"stop_trace", {1}, nullptr,
         "TypeError: tracer_stop_trace() takes exactly 0 arguments (1 given)"},
        {"start_trace", {1}, nullptr,
         "TypeError: tracer_start_trace() takes exactly 2 arguments (1 given)"},
        {"set_autoquit", {}, nullptr, "TypeError: set_autoquit() takes exactly 1 argument (0 given)"},
        {"set_idle_period", {1, 2}, nullptr,
         "TypeError: tracer_set_idle_period() takes exactly 1 argument (2 given)"},
        {"init", {1}, nullptr, "TypeError: tracer_init() takes exactly 12 arguments (1 given)"},
    };
    init_ok();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        Ref args(PyTuple_New(c.int_args.size() + (c.str_arg ? 1 : 0)));
        for (size_t i = 0; i < c.int_args.size(); i++)
            PyTuple_SetItem(args, i, PyInt_FromLong(c.int_args[i]));
        if (c.str_arg) PyTuple_SetItem(args, c.int_args.size(), PyString_FromString(c.str_arg));
        Ref fn = pyhost::getattr(mod(), c.method);
        Ref r(PyObject_CallObject(fn, args));
        EXPECT_EQ(c.error, pyhost::fetch_error());
        if (!*c.error) {
            EXPECT_EQ(Py_None, r.get());
        }
    }
    // A refused start_trace changes nothing.
    Ref r = m("start_trace", {"a", 1});
    EXPECT_EQ("TypeError: an integer is required", pyhost::fetch_error());
    EXPECT_EQ(0, pyhost::as_long(ok("get_tracing")));
    EXPECT_EQ(nullptr, PyThreadState_Get()->c_tracefunc);
    r = m("is_botframe");
    EXPECT_EQ("TypeError", pyhost::fetch_error().substr(0, 9));
}

TEST_F(LifecycleTest, InitChecksTheCallbacksInOrder) {
    const char *messages[] = {
        "TypeError: idle_cb must be callable",      "TypeError: line_cb must be callable",
        "TypeError: return_cb must be callable",    "TypeError: exception_cb must be callable",
        "TypeError: quit_cb must be callable",      "TypeError: import_cb must be None or callable",
        "TypeError: default_import must be callable",
    };
    PyObject *n = noop();
    Ref five = pyhost::integer(5);
    // Not the module's own exitfunc, which the parked tracer has put there.
    Ref before = earlier_exitfunc();
    set_sys_exitfunc(before);
    for (int bad = 0; bad < 7; bad++) {
        SCOPED_TRACE(messages[bad]);
        // The bad one and every later one are non-callable: the first is reported.
        PyObject *objs[7];
        for (int i = 0; i < 7; i++) objs[i] = i >= bad ? five.get() : n;
        Ref r = m("init", {0, 0, 1, 0, 1, objs[0], objs[1], objs[2], objs[3], objs[4], objs[5],
                           objs[6]});
        EXPECT_FALSE(r);
        EXPECT_EQ(messages[bad], pyhost::fetch_error());
        EXPECT_EQ(before.get(), sys_exitfunc());
        EXPECT_EQ(builtin_import(), PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    }
    set_sys_exitfunc(nullptr);
    Ref r = m("init", {0, 0, 0, 0, 1, n, n, n, n, n, nullptr, builtin_import()});
    EXPECT_TRUE(r) << pyhost::fetch_error();
}

// A refused init leaves the earlier one in force: its callbacks still run.
TEST_F(LifecycleTest, FailedInitStoresNothing) {
    commands = {"continue_run"};
    init_ok();
    ok("set_autoquit", {0});
    PyObject *n = noop();
    Ref r = m("init", {0, 0, 0, 0, 1, n, n, n, n, n, 5, builtin_import()});
    EXPECT_FALSE(r);
    pyhost::fetch_error();
    Ref start = pyhost::getattr(mod(), "start_trace");
    run([&](Frame &f) -> Ref {
        f.call(start, {0, kAllDepths});
        f.line(2);
        return Ref();
    });
    ok("stop_trace");
    // The recording line_cb, and autoquit 0: no quit.
    EXPECT_EQ(expect({"line main:2"}), log);
}

TEST_F(LifecycleTest, InitSwapsSysExitfuncAndDestroyGivesItBack) {
    for (bool had_one : {true, false}) {
        SCOPED_TRACE(had_one ? "with an earlier exit function" : "with none");
        Ref earlier = earlier_exitfunc();
        set_sys_exitfunc(had_one ? earlier.get() : nullptr);
        init_ok();
        EXPECT_TRUE(is_module_exitfunc(sys_exitfunc()));
        ok("destroy");
        EXPECT_EQ(had_one ? earlier.get() : nullptr, sys_exitfunc());
        set_sys_exitfunc(nullptr);
    }
}

// A second init finds its own exitfunc installed: it keeps the function saved by
// the first instead of saving itself, so the exit chain stays client -> earlier.
TEST_F(LifecycleTest, SecondInitKeepsTheEarlierExitFunction) {
    Ref earlier = earlier_exitfunc();
    set_sys_exitfunc(earlier);
    init_ok();
    init_ok();
    EXPECT_TRUE(is_module_exitfunc(sys_exitfunc()));
    pyhost::run_exitfunc();
    EXPECT_EQ((std::vector<std::string>{"quit", "earlier"}), log);
    EXPECT_EQ(nullptr, sys_exitfunc());
    // The earlier one ran: a later destroy has nothing to give back.
    ok("destroy");
    EXPECT_EQ(nullptr, sys_exitfunc());
}

TEST_F(LifecycleTest, SecondInitAcceptsItsOwnHookAsDefaultImport) {
    Ref imports = pyhost::list({});
    Ref import_cb = pyhost::native("import_cb", [&](PyObject *a) -> PyObject * {
        PyList_Append(imports, PyTuple_GetItem(a, 0));
        Py_RETURN_NONE;
    });
    pyhost::define_module("core_m1", nullptr, "/tmp/quarnel_core/core_m1.py", [](Frame &) { return Ref(); });
    InitArgs a;
    a.use_import_hook = 1;
    a.import_cb = import_cb;
    init_ok(a);
    Ref hook = pyhost::getattr(mod(), "import_hook");
    EXPECT_EQ(hook.get(), PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    a.default_import = hook;
    init_ok(a);
    EXPECT_EQ(hook.get(), PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    // Imports still reach the host's import, once, with one callback.
    run([&](Frame &f) -> Ref {
        Ref m1 = f.import("core_m1");
        EXPECT_TRUE(PyModule_Check(m1.get()));
        return Ref();
    });
    ASSERT_EQ(1, PyList_Size(imports));
    EXPECT_STREQ("core_m1", PyModule_GetName(PyList_GetItem(imports, 0)));
    pyhost::forget_module("core_m1");
    init_ok();  // drops import_cb before the list goes away
}

TEST_F(LifecycleTest, ImportCallbackIsNeverNested) {
    std::vector<std::string> seen;
    Ref import_cb = pyhost::native("import_cb", [&](PyObject *a) -> PyObject * {
        seen.push_back(PyModule_GetName(PyTuple_GetItem(a, 0)));
        // An import made by the callback itself calls no second callback.
        Ref inner = pyhost::call(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"),
                                 {"core_m2", nullptr, nullptr, nullptr});
        EXPECT_TRUE(inner) << pyhost::error_text();
        if (!inner) return nullptr;
        Py_RETURN_NONE;
    });
    pyhost::define_module("core_m1", nullptr, "/tmp/quarnel_core/core_m1.py", [](Frame &) { return Ref(); });
    pyhost::define_module("core_m2", nullptr, "/tmp/quarnel_core/core_m2.py", [](Frame &) { return Ref(); });
    InitArgs a;
    a.use_import_hook = 1;
    a.import_cb = import_cb;
    init_ok(a);
    bool caught = false;
    run([&](Frame &f) -> Ref {
        f.import("core_m1");
        // A failing import reaches the program unchanged, with no callback.
        f.try_except(100, [&] { f.import("core_no_such_module"); },
                     [&](PyObject *type, PyObject *) {
                         caught = PyErr_GivenExceptionMatches(type, PyExc_ImportError);
                         return true;
                     });
        return Ref();
    });
    EXPECT_TRUE(caught);
    EXPECT_EQ((std::vector<std::string>{"core_m1"}), seen);
    pyhost::forget_module("core_m1");
    pyhost::forget_module("core_m2");
    init_ok();
}

// The restart of tracing by an import in the traced thread whose native hook has
// gone (the interpreter dropped it) while tracing was started.
TEST_F(LifecycleTest, ImportInTheTracedThreadReinstallsTracing) {
    pyhost::define_module("core_m1", nullptr, "/tmp/quarnel_core/core_m1.py", [](Frame &) { return Ref(); });
    commands = {"continue_run"};
    InitArgs a;
    a.use_import_hook = 1;
    init_ok(a);
    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref td = pyhost::getattr(mod(), "trace_dispatch");
    bool hook_back = false, frame_traced = false;
    run([&](Frame &f) -> Ref {
        f.call(start, {0, kAllDepths});
        f.line(2);
        PyEval_SetTrace(nullptr, nullptr);
        Py_CLEAR(f.frame()->f_trace);
        f.import("core_m1");
        hook_back = PyThreadState_Get()->c_tracefunc != nullptr;
        frame_traced = f.frame()->f_trace == td.get();
        return Ref();
    });
    ok("stop_trace");
    EXPECT_TRUE(hook_back);
    EXPECT_TRUE(frame_traced);
    pyhost::forget_module("core_m1");
}

// After continue_run dropped tracing (no breakpoints), an import in the traced
// thread brings it back over the thread's stack; one in another thread does not.
TEST_F(LifecycleTest, ImportAfterAFreeRunRestartsTracingInTheTracedThreadOnly) {
    pyhost::define_module("core_m1", nullptr, "/tmp/quarnel_core/core_m1.py", [](Frame &) { return Ref(); });
    pyhost::define_module("core_m2", nullptr, "/tmp/quarnel_core/core_m2.py", [](Frame &) { return Ref(); });
    commands = {"continue_run"};
    InitArgs a;
    a.use_import_hook = 1;
    a.optimize_no_bps = 1;
    init_ok(a);
    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref td = pyhost::getattr(mod(), "trace_dispatch");
    Ref import_elsewhere = pyhost::native("import_elsewhere", [](PyObject *) -> PyObject * {
        return PyImport_ImportModule("core_m2");
    });
    long after_free_run = -1, after_other_thread = -1, after_own_import = -1;
    bool frame_traced = false;
    run([&](Frame &f) -> Ref {
        f.call(start, {0, kAllDepths});
        f.line(2);  // stops; the client lets the program run freely
        after_free_run = pyhost::as_long(ok("get_tracing"));
        f.join(f.start_thread(import_elsewhere));
        after_other_thread = pyhost::as_long(ok("get_tracing"));
        f.import("core_m1");
        after_own_import = pyhost::as_long(ok("get_tracing"));
        frame_traced = f.frame()->f_trace == td.get();
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(0, after_free_run);
    EXPECT_EQ(0, after_other_thread);
    EXPECT_EQ(1, after_own_import);
    EXPECT_TRUE(frame_traced);
    pyhost::forget_module("core_m1");
    pyhost::forget_module("core_m2");
}

// reset: tracing off and not restartable by a breakpoint, frames released, but
// the settings and callbacks stay.
TEST_F(LifecycleTest, ResetKeepsSettingsAndCallbacks) {
    commands = {"continue_run", "continue_run"};
    InitArgs a;
    a.optimize_no_bps = 1;
    init_ok(a);
    Ref start = pyhost::getattr(mod(), "start_trace");
    auto program = [&](Frame &f) -> Ref {
        f.call(start, {0, kAllDepths});
        f.line(2);
        f.line(3);
        return Ref();
    };
    run(program);
    ok("reset");
    EXPECT_EQ(0, pyhost::as_long(ok("get_tracing")));
    ok("set_break", {"/nonexistent/elsewhere.py", 5, 1, 0, nullptr, 0});
    EXPECT_EQ(0, pyhost::as_long(ok("get_tracing")));  // trace_started was cleared
    ok("clear_all_breaks");
    run(program);
    // Both runs: the same line_cb, and continue_run drops tracing (optimize kept),
    // so the bottom frame's return is not seen.
    EXPECT_EQ(expect({"line main:2", "line main:2"}), log);
    EXPECT_EQ(0, pyhost::as_long(ok("get_tracing")));
}

// The shared object needs nothing but the host's C API and the C library, and
// gives other native code exactly its deliberate surface.
class ModuleSymbols : public HostTest {
protected:
    // "K name" per symbol: "U name" / "w name" (undefined) or "T name" (defined).
    static std::vector<std::string> symbols(const std::string &cmd) {
        std::vector<std::string> out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) {
            std::istringstream line(buf);
            std::string a, b, c;
            line >> a >> b >> c;
            if (c.empty()) out.push_back(a + " " + b);
            else out.push_back(b + " " + c);
        }
        pclose(p);
        return out;
    }
    static std::set<std::string> defined_names(const std::string &so) {
        std::set<std::string> names;
        for (const std::string &s : symbols("nm -D --defined-only " + so)) names.insert(s.substr(s.find(' ') + 1));
        return names;
    }
};

TEST_F(ModuleSymbols, OnlyHostApiAndCLibraryAreUndefined) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "sanitizer builds add their own run-time symbols";
#endif
    const std::string dir = QUARNEL_SHIPPED_MODULE_DIR;
    std::set<std::string> host = defined_names(dir + "/libpyhost.so");
    std::vector<std::string> undefined =
        symbols("nm -D --undefined-only " + dir + "/quarnel25pydebug.so");
    ASSERT_FALSE(undefined.empty()) << "nm gave nothing";
    ASSERT_FALSE(host.empty()) << "nm gave nothing for libpyhost.so";
    for (const std::string &s : undefined) {
        std::string kind = s.substr(0, s.find(' ')), name = s.substr(s.find(' ') + 1);
        bool c_library = name.find("@GLIBC_") != std::string::npos;
        bool weak = kind == "w" || kind == "v";
        EXPECT_TRUE(host.count(name) || c_library || weak) << name;
        EXPECT_NE(0u, name.rfind("_Z", 0)) << "C++ run-time symbol " << name;
    }
}

// The module that ships exports the entry point, the hash table, the file
// operations and pathname table functions, the exception-mode constants and
// the debug output, and nothing else; the test build adds only the seam.
TEST_F(ModuleSymbols, DefinedSymbolsAreExactlyTheNativeSurface) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "sanitizer builds add their own run-time symbols";
#endif
    const std::set<std::string> surface = {
        "initquarnel25pydebug",
        "CU_InitHashTable", "CU_DeleteHashEntry", "CU_DeallocHashEntry", "CU_DeleteHashTable",
        "CU_DeallocHashTable", "CU_FirstHashEntry", "CU_NextHashEntry", "CU_HashStats",
        "create_file_ops_data", "destroy_file_ops_data", "get_absname", "samefile",
        "InitCOPathnameTable", "ClearCOPathnameTable", "LookupCOPathname", "RegisterCOPathname",
        "RegisterMatchingCodeValues",
        "kExcNeverStop", "kExcAlwaysStop", "kExcUnhandledStop",
        "do_dprintf", "do_dprintfv", "gUseDPrintf",
    };
    const std::set<std::string> seam = {
        "quarnel_seam_state", "quarnel_seam_break_here", "quarnel_seam_find_module",
        "quarnel_seam_resolve_bp_filenames", "quarnel_seam_xfer_module_bps", "quarnel_seam_set_stat",
        "quarnel_seam_line_may_break",
    };
    std::set<std::string> with_seam = surface;
    with_seam.insert(seam.begin(), seam.end());
    const struct {
        std::string so;
        const std::set<std::string> &expected;
    } cases[] = {
        {std::string(QUARNEL_SHIPPED_MODULE_DIR) + "/quarnel25pydebug.so", surface},
        {std::string(QUARNEL_MODULE_DIR) + "/quarnel25pydebug.so", with_seam},
    };
    for (const auto &c : cases) {
        std::set<std::string> defined = defined_names(c.so);
        // Names the linker defines in every shared object, where it lists them.
        for (const char *linker : {"_init", "_fini", "__bss_start", "_edata", "_end"}) defined.erase(linker);
        EXPECT_EQ(c.expected, defined) << c.so;
    }
}

}  // namespace coretest
