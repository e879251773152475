// The client's callbacks: arguments, curr_frame, failures, quit, idle pacing and
// the exit function.
#include "client.h"

namespace coretest {

using namespace moduletest;

class CallbacksTest : public ClientTest {
protected:
    Ref start() { return pyhost::getattr(mod(), "start_trace"); }
};

// main: 1 start_trace; 2 g(); 3     g: 10 try: raise ValueError except ValueError; 11
TEST_F(CallbacksTest, StopCallbacksGetFrameAndListsAndTheExceptionTuple) {
    commands = {"step_into", "step_into", "step_into", "step_into", "step_into", "continue_run"};
    init_ok();
    Ref st = start();
    run([&](Frame &f) -> Ref {
        Ref g = func(f, "g", 10, [](Frame &g) -> Ref {
            g.line(10);
            g.try_except(20, [&] { g.raise(PyExc_ValueError, "boom"); },
                         Frame::matches(PyExc_ValueError));
            g.line(11);
            return Ref();
        });
        f.call(st, {0, kAllDepths});
        f.line(2);
        f.call(g);
        f.line(3);
        return Ref();
    });
    ok("stop_trace");
    // Argument counts and types are checked by the recording callbacks.
    EXPECT_EQ(expect({"line main:2", "line g:10", "exception g:10 ValueError", "line g:11",
                      "return g:11", "line main:3", "quit"}),
              log);
}

TEST_F(CallbacksTest, CurrFrameIsTheStoppedFrameOnlyDuringTheCallback) {
    Ref st = start();
    // step_over in the callback refers to curr_frame, the stopped frame.
    commands = {"step_over", "continue_run"};
    init_ok();
    run([&](Frame &f) -> Ref {
        Ref g = func(f, "g", 10, [](Frame &g) -> Ref {
            g.line(10);
            return Ref();
        });
        f.call(st, {0, kAllDepths});
        f.line(2);
        f.call(g);  // not a stop: step_over at main:2 targets main
        f.line(3);  // stops, then continue_run
        // Outside a callback curr_frame is None again, so step_over from the program
        // means "stop anywhere": g's line stops.
        call_from(f, "step_over");
        f.call(g);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(expect({"line main:2", "line main:3", "line g:10", "quit"}), log);
}

// The exception a line callback raises is the program's, at the stopped line.
TEST_F(CallbacksTest, RaisingLineCallbackFailsTheLine) {
    Ref st = start();
    on_stop = [&](const std::string &, PyFrameObject *frame) {
        if (frame->f_lineno == 3) {
            m("continue_run");
            PyErr_SetString(PyExc_ValueError, "from the client");
        }
    };
    commands = {"step_over"};
    init_ok();
    std::string seen;
    int seen_at = 0;
    run([&](Frame &f) -> Ref {
        f.call(st, {0, kAllDepths});
        f.line(2);
        f.try_except(30, [&] { f.line(3); },
                     [&](PyObject *type, PyObject *value) {
                         seen = class_name(type) + ": " + pyhost::str_of(value);
                         seen_at = f.frame()->f_lineno;
                         return true;
                     });
        f.line(4);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ("ValueError: from the client", seen);
    EXPECT_EQ(3, seen_at);
    EXPECT_EQ(expect({"line main:2", "line main:3", "quit"}), log);
}

TEST_F(CallbacksTest, QuitWhenTheBottomFrameReturns) {
    struct Case {
        int autoquit;
        int runs;
        int quits;
    } const cases[] = {{1, 1, 1}, {0, 1, 0}, {1, 2, 2}};
    Ref st = start();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "autoquit " << c.autoquit << ", runs " << c.runs);
        log.clear();
        commands = {"continue_run"};
        init_ok();
        ok("set_autoquit", {c.autoquit});
        // The first run starts tracing; the bottom frame is cleared when it returns,
        // so the next script's call event makes that script the bottom frame.
        for (int i = 0; i < c.runs; i++) {
            run([&](Frame &f) -> Ref {
                if (i == 0) f.call(st, {0, kAllDepths});
                f.line(2);
                return Ref();
            });
        }
        ok("stop_trace");
        int quits = 0;
        for (const std::string &s : log) quits += s == "quit";
        EXPECT_EQ(c.quits, quits);
    }
}

TEST_F(CallbacksTest, FailingQuitCallbackIsReportedAndCleared) {
    Ref st = start();
    commands = {"continue_run"};
    on_quit = [] { PyErr_SetString(PyExc_RuntimeError, "quit failed"); };
    init_ok();
    pyhost::Capture err = pyhost::Capture::stderr_();
    Ref r = pyhost::run_script(kFile, "main.py", [&](Frame &f) -> Ref {
        f.call(st, {0, kAllDepths});
        f.line(2);
        return pyhost::integer(7);
    });
    EXPECT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ(nullptr, PyErr_Occurred());
    ok("stop_trace");
    EXPECT_NE(std::string::npos, err.text().find("exceptions.RuntimeError: 'quit failed'")) << err.text();
}

// The clock is read on every 101st event; next_idle_time starts at 0, so the first
// reading runs idle_cb, and with a long period the later readings do not.
TEST_F(CallbacksTest, IdlePacing) {
    struct Case {
        int period;
        std::vector<int> idle_lines;
    } const cases[] = {{0, {}}, {-5, {}}, {1000000000, {101}}, {0x7fffffff, {101}}};
    Ref st = start();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "idle period " << c.period);
        log.clear();
        commands = {"continue_run"};
        int current = 0;
        std::vector<int> idle_lines;
        on_idle = [&] { idle_lines.push_back(current); };
        InitArgs a;
        a.idle_period = c.period;
        init_ok(a);
        run([&](Frame &f) -> Ref {
            f.call(st, {0, kAllDepths});
            for (current = 1; current <= 350; current++) f.line(current);
            return Ref();
        });
        ok("stop_trace");
        EXPECT_EQ(c.idle_lines, idle_lines);
        on_idle = nullptr;
    }
}

// The program changes the period while it runs freely (no callback in between):
// pacing starts, or stops, with the next event.
TEST_F(CallbacksTest, IdlePeriodChangedDuringAFreeRun) {
    struct Case {
        int period, set_at, set_to;
        std::vector<int> idle_lines;
    } const cases[] = {{0, 50, 1000000000, {151}}, {1000000000, 50, 0, {}}, {1000000000, 120, 0, {101}}};
    Ref st = start();
    Ref set_period = pyhost::getattr(mod(), "set_idle_period");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.period << " -> " << c.set_to << " at " << c.set_at);
        log.clear();
        commands = {"continue_run"};
        int current = 0;
        std::vector<int> idle_lines;
        on_idle = [&] { idle_lines.push_back(current); };
        InitArgs a;
        a.idle_period = c.period;
        init_ok(a);
        run([&](Frame &f) -> Ref {
            f.call(st, {0, kAllDepths});
            for (current = 1; current <= 350; current++) {
                f.line(current);
                if (current == c.set_at) f.call(set_period, {c.set_to});
            }
            return Ref();
        });
        ok("stop_trace");
        EXPECT_EQ(c.idle_lines, idle_lines);
        on_idle = nullptr;
    }
}

TEST_F(CallbacksTest, SetIdlePeriodZeroTurnsIdleOffAtOnce) {
    Ref st = start();
    commands = {"continue_run"};
    int calls = 0;
    on_idle = [&] { calls++; };
    InitArgs a;
    a.idle_period = 5;
    init_ok(a);
    ok("set_idle_period", {0});
    run([&](Frame &f) -> Ref {
        f.call(st, {0, kAllDepths});
        for (int n = 1; n <= 250; n++) f.line(n);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(0, calls);
}

TEST_F(CallbacksTest, FailingIdleCallbackIsReportedAndCleared) {
    Ref st = start();
    commands = {"continue_run"};
    on_idle = [] { PyErr_SetString(PyExc_ValueError, "idle failed"); };
    InitArgs a;
    a.idle_period = 1000000000;
    init_ok(a);
    pyhost::Capture err = pyhost::Capture::stderr_();
    int last = 0;
    run([&](Frame &f) -> Ref {
        f.call(st, {0, kAllDepths});
        for (last = 1; last <= 150; last++) f.line(last);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(151, last);  // the program ran to its end
    EXPECT_EQ(nullptr, PyErr_Occurred());
    EXPECT_NE(std::string::npos, err.text().find("exceptions.ValueError: 'idle failed'")) << err.text();
    EXPECT_NE(std::string::npos, err.text().find("idle_cb")) << err.text();
}

class ExitfuncTest : public CallbacksTest {
protected:
    void SetUp() override {
        CallbacksTest::SetUp();
        saved_ = Ref::borrow(PySys_GetObject((char *)"exitfunc"));
    }
    void ReleaseBeforeCheck() override {
        if (saved_) PySys_SetObject((char *)"exitfunc", saved_);
        saved_ = Ref();
        CallbacksTest::ReleaseBeforeCheck();
    }
    // A function of its own file, over globals of its own.
    static Ref function_of(const char *name, const char *filename, int firstline, pyhost::Body body) {
        pyhost::CodeSpec cs;
        cs.name = name;
        cs.filename = filename;
        cs.firstlineno = firstline;
        Ref code = pyhost::make_code(cs, std::move(body));
        Ref globals = pyhost::dict();
        return pyhost::make_function(code, globals);
    }
    Ref saved_;
};

TEST_F(ExitfuncTest, QuitFirstThenTheEarlierExitFunctionOnce) {
    Ref earlier = pyhost::native("earlier", [this](PyObject *) -> PyObject * {
        log.push_back("earlier");
        Py_RETURN_NONE;
    });
    PySys_SetObject((char *)"exitfunc", earlier);
    init_ok();
    pyhost::run_exitfunc();
    EXPECT_EQ((std::vector<std::string>{"quit", "earlier"}), log);
    // Called again (directly), only the quit callback runs.
    ok("exitfunc");
    EXPECT_EQ((std::vector<std::string>{"quit", "earlier", "quit"}), log);
}

// sys.exitfunc runs outside any trace function: the quit callback must not be
// traced like the program (here, stepping would stop in the code it calls).
TEST_F(ExitfuncTest, QuitCallbackRunsUntracedWhileTracing) {
    Ref inner = function_of("inner", "/tmp/quarnel_core/client.py", 3, [](Frame &f) -> Ref {
        f.line(4);
        return Ref();
    });
    on_quit = [&] {
        PyObject *r = PyObject_CallObject(inner.get(), nullptr);
        Py_XDECREF(r);
    };
    PyDict_DelItemString(PyModule_GetDict(PyImport_AddModule("sys")), "exitfunc");
    PyErr_Clear();
    init_ok();
    ok("start_trace", {0, kAllDepths});  // stop_frame None: any traced line stops
    pyhost::run_exitfunc();
    PyThreadState *ts = PyThreadState_Get();
    EXPECT_EQ(0, ts->tracing);
    EXPECT_EQ(1, ts->use_tracing);
    EXPECT_TRUE(ts->c_tracefunc != nullptr);
    ok("stop_trace");
    EXPECT_EQ((std::vector<std::string>{"quit"}), log);
    on_quit = nullptr;
}

// A quit callback that is exitfunc itself: the nested call returns at once instead of
// calling it again (C calling C meets no recursion limit), and the earlier exit
// function still runs once.
TEST_F(ExitfuncTest, ExitfuncAsItsOwnQuitCallbackReturns) {
    Ref earlier = pyhost::native("earlier", [this](PyObject *) -> PyObject * {
        log.push_back("earlier");
        Py_RETURN_NONE;
    });
    PySys_SetObject((char *)"exitfunc", earlier);
    make_callbacks();
    quit_cb = pyhost::getattr(mod(), "exitfunc");
    init_ok();
    pyhost::run_exitfunc();
    EXPECT_EQ((std::vector<std::string>{"earlier"}), log);
    ok("exitfunc");
    EXPECT_EQ((std::vector<std::string>{"earlier"}), log);
}

TEST_F(ExitfuncTest, WithoutAnEarlierExitFunctionOnlyQuits) {
    PyDict_DelItemString(PyModule_GetDict(PyImport_AddModule("sys")), "exitfunc");
    PyErr_Clear();
    init_ok();
    pyhost::run_exitfunc();
    EXPECT_EQ((std::vector<std::string>{"quit"}), log);
}

TEST_F(ExitfuncTest, RaisingEarlierExitFunctionIsReportedWithATraceback) {
    Ref earlier = function_of("late_exit", "/tmp/quarnel_core/exit.py", 5, [](Frame &f) -> Ref {
        f.line(6);
        f.raise(PyExc_ValueError, "late");
    });
    PySys_SetObject((char *)"exitfunc", earlier);
    on_quit = [] { PyErr_SetString(PyExc_RuntimeError, "quit failed too"); };
    init_ok();
    pyhost::Capture err = pyhost::Capture::stderr_();
    pyhost::run_exitfunc();
    EXPECT_EQ(nullptr, PyErr_Occurred());
    const std::string text = err.text();
    size_t header = text.find("Error in sys.exitfunc (called from debugger core):\n");
    ASSERT_NE(std::string::npos, header) << text;
    EXPECT_NE(std::string::npos, text.find("Traceback (most recent call last):", header)) << text;
    EXPECT_NE(std::string::npos, text.find("line 6, in late_exit", header)) << text;
    EXPECT_NE(std::string::npos, text.find("ValueError: late", header)) << text;
    // The failing quit callback was reported before, not left pending into it.
    size_t quit = text.find("exceptions.RuntimeError: 'quit failed too'");
    EXPECT_LT(quit, header) << text;
    EXPECT_EQ((std::vector<std::string>{"quit"}), log);
}

}  // namespace coretest

namespace coretest {

// A second init releases the callbacks of the first. Called from inside one of
// them (a client that re-initialises while stopped, or while importing), the
// callback that is running must stay alive until it returns.
TEST_F(CallbacksTest, InitFromInsideACallbackKeepsThatCallbackAlive) {
    enum Slot { kIdle = 5, kLine = 6, kQuit = 9, kImport = 10, kDefaultImport = 11 };
    struct Case {
        const char *name;
        Slot slot;
        bool at_exit;
    } const cases[] = {
        {"line_cb at a stop", kLine, false},
        {"idle_cb", kIdle, false},
        {"quit_cb at the bottom frame's return", kQuit, false},
        {"quit_cb in exitfunc", kQuit, true},
        {"import_cb", kImport, false},
        {"the default import function, through the hook", kDefaultImport, false},
    };
    pyhost::define_module("core_m1", nullptr, "/tmp/quarnel_core/core_m1.py", [](Frame &) { return Ref(); });
    Ref st = start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        commands = {"continue_run"};
        make_callbacks();
        // The callback's closure holds a reference to `guard`, so guard's count
        // tells whether the callback was freed while it ran.
        Ref guard = pyhost::list({});
        Py_ssize_t guard_count_after_init = -1;
        Ref reinit_args = pyhost::args({0, 0, 0, 0, 1, idle_cb, line_cb, return_cb, exception_cb,
                                        quit_cb, nullptr, builtin_import()});
        Ref init_fn = pyhost::getattr(mod(), "init");
        Ref cb = pyhost::native("reinit_cb", [guard, &guard_count_after_init, reinit_args,
                                              init_fn](PyObject *) -> PyObject * {
            // Only stack copies are used once init has run.
            PyObject *g = guard.get();
            Py_ssize_t *out = &guard_count_after_init;
            Ref r(PyObject_CallObject(init_fn, reinit_args));
            if (!r) return nullptr;
            *out = g->ob_refcnt;
            Py_RETURN_NONE;
        });
        PyObject *n = noop();
        bool hook = c.slot == kImport || c.slot == kDefaultImport;
        Ref first = pyhost::args({c.slot == kIdle ? 1000000000 : 0, 0, hook ? 1 : 0, 0, 1, n, n, n,
                                  n, n, nullptr, builtin_import()});
        Py_INCREF(cb.get());
        PyTuple_SetItem(first, c.slot, cb.get());
        ASSERT_TRUE(Ref(PyObject_CallObject(init_fn, first))) << pyhost::fetch_error();
        cb = Ref();
        first = Ref();
        reinit_args = Ref();  // held by the closure only
        if (c.slot != kLine) ok("continue_run");  // no stops: the callback runs on its own
        Py_ssize_t guard_count_before = guard->ob_refcnt;
        if (c.at_exit) {
            pyhost::run_exitfunc();
        } else {
            Ref r = pyhost::run_script(kFile, "main.py", [&](Frame &f) -> Ref {
                f.call(st, {0, kAllDepths});
                for (int n = 2; n <= 102; n++) f.line(n);
                if (hook) f.import("core_m1");
                return Ref();
            });
            EXPECT_TRUE(r) << pyhost::fetch_error();
            ok("stop_trace");
        }
        EXPECT_EQ(guard_count_before, guard_count_after_init);
        // Freed once it has returned: the later init released it.
        EXPECT_EQ(1, guard->ob_refcnt);
    }
    pyhost::forget_module("core_m1");
}

}  // namespace coretest
