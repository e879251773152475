// Stepping over real programs: which events stop after each client command.
#include "client.h"

namespace coretest {

using namespace moduletest;

struct SteppingCase {
    const char *name;
    std::vector<std::string> commands;
    std::vector<std::string> expected;
};

class SteppingTest : public ClientTest {
protected:
    // main: 1 start_trace(0, all); 2 g(); 3 g(); 4
    // g:    10; 11 h(); 12
    // h:    20; 21
    void run_nested() {
        Ref start = pyhost::getattr(mod(), "start_trace");
        run([&](Frame &f) -> Ref {
            Ref h = func(f, "h", 20, [](Frame &h) -> Ref {
                h.line(20);
                h.line(21);
                return Ref();
            });
            Ref g = func(f, "g", 10, [h](Frame &g) -> Ref {
                g.line(10);
                g.line(11);
                g.call(h);
                g.line(12);
                return Ref();
            });
            f.line(1);
            f.call(start, {0, kAllDepths});
            f.line(2);
            f.call(g);
            f.line(3);
            f.call(g);
            f.line(4);
            return Ref();
        });
    }

    // main: 1; 2 g(); 3; 4
    // g:    10 start_trace(1, all): g is the bottom frame, main its caller; 11; 12; 13 h(); 14
    // h:    20
    // One stepping sequence: the commands answer the stops in order, `then` answers
    // the rest, and the stops seen must be the expected ones.
    void check(const SteppingCase &c, const char *then_cmd, const std::function<void()> &program) {
        SCOPED_TRACE(c.name);
        log.clear();
        commands = c.commands;
        then = then_cmd;
        init_ok();
        program();
        ok("stop_trace");
        EXPECT_EQ(expect(c.expected), log);
    }

    void run_bottom_with_caller() {
        Ref start = pyhost::getattr(mod(), "start_trace");
        run([&](Frame &f) -> Ref {
            Ref h = func(f, "h", 20, [](Frame &h) -> Ref {
                h.line(20);
                return Ref();
            });
            Ref g = func(f, "g", 10, [&start, h](Frame &g) -> Ref {
                g.line(10);
                g.call(start, {1, kAllDepths});
                g.line(11);
                g.line(12);
                g.line(13);
                g.call(h);
                g.line(14);
                return Ref();
            });
            f.line(1);
            f.line(2);
            f.call(g);
            f.line(3);
            f.line(4);
            return Ref();
        });
    }
};

TEST_F(SteppingTest, NestedProgramSequences) {
    const SteppingCase cases[] = {
        {"step_into everywhere",
         {},
         {"line main:2", "line g:10", "line g:11", "line h:20", "line h:21", "return h:21",
          "line g:12", "return g:12", "line main:3", "line g:10", "line g:11", "line h:20",
          "line h:21", "return h:21", "line g:12", "return g:12", "line main:4", "return main:4"}},
        {"continue at the first stop: only the bottom frame's return is seen",
         {"continue_run"},
         {"line main:2", "quit"}},
        {"step_over in the outermost frame skips the calls",
         {"step_over", "step_over", "step_over", "step_over"},
         {"line main:2", "line main:3", "line main:4", "return main:4"}},
        {"step_over in g: its return stops, then the caller",
         {"step_into", "step_over", "step_over", "step_over", "step_over", "continue_run"},
         {"line main:2", "line g:10", "line g:11", "line g:12", "return g:12", "line main:3",
          "quit"}},
        {"step_out of g: return callback, then the next line of main",
         {"step_into", "step_out", "", "continue_run"},
         {"line main:2", "line g:10", "return g:12", "line main:3", "quit"}},
        {"step_out of h: nothing in h stops until its return",
         {"step_into", "step_into", "step_into", "step_out", "", "continue_run"},
         {"line main:2", "line g:10", "line g:11", "line h:20", "return h:21", "line g:12",
          "quit"}},
        {"step_out of the outermost frame stops at the next event anywhere",
         {"step_out", "continue_run"},
         {"line main:2", "line g:10", "quit"}},
        {"stop stops at the very next event, also in a called function",
         {"stop", "continue_run"},
         {"line main:2", "line g:10", "quit"}},
    };
    for (const SteppingCase &c : cases) check(c, "step_into", [this] { run_nested(); });
}

TEST_F(SteppingTest, BottomFrameWithCaller) {
    const SteppingCase cases[] = {
        {"step_out of the bottom frame stops at its own next line",
         {"step_out", "continue_run"},
         {"line g:11", "line g:12", "quit"}},
        {"stepping over the bottom frame's return never stops in its caller",
         {"step_over", "step_over", "step_over", "step_over", "step_over"},
         {"line g:11", "line g:12", "line g:13", "line g:14", "return g:14"}},
        {"step_out from a callee of the bottom frame",
         {"step_over", "step_into", "step_into", "step_out", "", "continue_run"},
         {"line g:11", "line g:12", "line g:13", "line h:20", "return h:20", "line g:14",
          "quit"}},
    };
    for (const SteppingCase &c : cases) check(c, "step_over", [this] { run_bottom_with_caller(); });
}

TEST_F(SteppingTest, StepOverInRecursionStaysInTheSameFrame) {
    Ref start = pyhost::getattr(mod(), "start_trace");
    std::vector<int> depth_at_stop;
    on_stop = [&](const std::string &, PyFrameObject *frame) {
        int depth = 0;
        for (PyFrameObject *f = frame; f; f = f->f_back) depth++;
        depth_at_stop.push_back(depth);
    };
    commands = {"step_into", "step_over", "step_over", "", "continue_run"};
    init_ok();
    run([&](Frame &f) -> Ref {
        // r(n): 30 [r(n - 1) when n > 0]; 31
        std::function<Ref(Frame &)> body;
        Ref r;
        body = [&](Frame &rf) -> Ref {
            rf.line(30);
            long n = pyhost::as_long(rf.arg(0));
            if (n > 0) rf.call(r, {n - 1});
            rf.line(31);
            return Ref();
        };
        r = func(f, "r", 30, [&](Frame &rf) { return body(rf); }, 1);
        f.call(start, {0, kAllDepths});
        f.line(2);
        f.call(r, {2});
        f.line(3);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(expect({"line main:2", "line r:30", "line r:31", "return r:31", "line main:3", "quit"}),
              log);
    EXPECT_EQ((std::vector<int>{1, 2, 2, 2, 1}), depth_at_stop);
}

// stop keeps return_frame: with it kept, the return of g is reported because it is
// return_frame, without consulting the stop decision; the stop decision would
// count a hit of a breakpoint on the line g returns from, return_frame does not.
TEST_F(SteppingTest, StopAfterStepOutKeepsTheReturnFrame) {
    char dir[] = "/tmp/quarnel_core_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/prog.py";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, fp);
    fputs("# program\n", fp);
    fclose(fp);

    Ref start = pyhost::getattr(mod(), "start_trace");
    // At g:10 step_out; g calls stop() itself at line 11 (no callback runs then), so
    // the next event, g:12, stops; its command is stop again; g returns from line 12.
    commands = {"step_into", "step_out", "stop", "", "continue_run"};
    init_ok();
    ok("set_break", {file, 12, 1, 0, nullptr, 0});
    Ref r = pyhost::run_script(file.c_str(), "prog.py", [&](Frame &f) -> Ref {
        pyhost::CodeSpec cs;
        cs.name = "g";
        cs.filename = file;
        cs.firstlineno = 10;
        Ref stop_fn = pyhost::getattr(mod(), "stop");
        Ref code = pyhost::make_code(cs, [&](Frame &g) -> Ref {
            g.line(10);
            g.line(11);
            g.call(stop_fn);
            g.line(12);
            return Ref();
        });
        Ref g = pyhost::make_function(code, f.globals());
        f.call(start, {0, kAllDepths});
        f.line(2);
        f.call(g);
        f.line(3);
        return Ref();
    });
    EXPECT_TRUE(r) << pyhost::fetch_error();
    ok("stop_trace");
    EXPECT_EQ(expect({"line main:2", "line g:10", "line g:12", "return g:12", "line main:3", "quit"}),
              log);
    Ref breaks = ok("get_breaks", {file, 12});
    ASSERT_TRUE(breaks && PyList_Size(breaks) == 1);
    // One hit (item 5): the line stop at g:12; the return went through return_frame.
    EXPECT_EQ(1, pyhost::as_long(PyTuple_GetItem(PyList_GetItem(breaks, 0), 5)));
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(SteppingTest, ContinueRunDropsTracingOnlyWithoutBreakpointsWhenAsked) {
    struct Case {
        int optimize;
        bool with_breakpoint;
        long tracing_after;
    } const cases[] = {{1, false, 0}, {1, true, 1}, {0, false, 1}};
    Ref start = pyhost::getattr(mod(), "start_trace");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "optimize " << c.optimize << " bp " << c.with_breakpoint);
        log.clear();
        commands = {"continue_run"};
        InitArgs a;
        a.optimize_no_bps = c.optimize;
        init_ok(a);
        if (c.with_breakpoint) ok("set_break", {"/nonexistent/elsewhere.py", 99, 1, 0, nullptr, 0});
        long tracing = -1;
        bool hook = false;
        run([&](Frame &f) -> Ref {
            f.call(start, {0, kAllDepths});
            f.line(2);
            tracing = pyhost::as_long(call_from(f, "get_tracing"));
            hook = PyThreadState_Get()->c_tracefunc != nullptr;
            f.line(3);
            return Ref();
        });
        ok("stop_trace");
        EXPECT_EQ(c.tracing_after, tracing);
        EXPECT_EQ(c.tracing_after == 1, hook);
        // Without tracing the bottom frame's return is not seen, so no quit.
        EXPECT_EQ(expect(c.tracing_after ? std::vector<std::string>{"line main:2", "quit"}
                                         : std::vector<std::string>{"line main:2"}),
                  log);
    }
}

TEST_F(SteppingTest, IsBotframe) {
    Ref start = pyhost::getattr(mod(), "start_trace");
    init_ok();
    ok("continue_run");
    std::vector<long> answers;
    run([&](Frame &f) -> Ref {
        answers.push_back(pyhost::as_long(call_from(f, "is_botframe", {(PyObject *)f.frame()})));
        f.call(start, {0, kAllDepths});
        Ref g = func(f, "g", 10, [&](Frame &g) -> Ref {
            answers.push_back(pyhost::as_long(call_from(g, "is_botframe", {(PyObject *)g.frame()})));
            return Ref();
        });
        f.call(g);
        answers.push_back(pyhost::as_long(call_from(f, "is_botframe", {(PyObject *)f.frame()})));
        answers.push_back(pyhost::as_long(call_from(f, "is_botframe", {5})));
        return Ref();
    });
    ok("stop_trace");
    // bot_frame is None before start_trace, then the script frame.
    EXPECT_EQ((std::vector<long>{0, 0, 1, 0}), answers);
}

}  // namespace coretest

namespace coretest {

// Outside a callback curr_frame is None: step_out has no frame to leave and acts as
// step_into (the next event stops, and no return callback is pending).
TEST_F(SteppingTest, StepOutWithoutACurrentFrameActsAsStepInto) {
    commands = {"continue_run", "step_over", "continue_run"};
    init_ok();
    Ref start = pyhost::getattr(mod(), "start_trace");
    run([&](Frame &f) -> Ref {
        Ref g = func(f, "g", 10, [](Frame &g) -> Ref {
            g.line(10);
            g.line(11);
            return Ref();
        });
        f.call(start, {0, kAllDepths});
        f.line(2);
        call_from(f, "step_out");
        f.call(g);
        f.line(3);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(expect({"line main:2", "line g:10", "line g:11", "quit"}), log);
}

}  // namespace coretest

namespace coretest {

// The import callback is the client's own code: stepping must not stop in what it
// runs, but a breakpoint there still does.
TEST_F(SteppingTest, InsideTheImportCallbackOnlyBreakpointsStop) {
    char dir[] = "/tmp/quarnel_core_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/prog.py";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, fp);
    fputs("# program\n", fp);
    fclose(fp);

    pyhost::define_module("core_m1", nullptr, "/tmp/quarnel_core/core_m1.py", [](Frame &) { return Ref(); });
    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref globals = pyhost::dict();
    pyhost::CodeSpec cs;
    cs.name = "cb";
    cs.filename = file;
    cs.firstlineno = 40;
    Ref cb_fn = pyhost::make_function(pyhost::make_code(cs, [](Frame &c) -> Ref {
                                          c.line(40);
                                          c.line(41);
                                          c.line(42);
                                          return Ref();
                                      }),
                                      globals);
    Ref import_cb = pyhost::native("import_cb", [&](PyObject *) -> PyObject * {
        return PyObject_CallObject(cb_fn, nullptr);
    });
    then = "step_into";
    InitArgs a;
    a.use_import_hook = 1;
    a.import_cb = import_cb;
    init_ok(a);
    ok("set_break", {file, 41, 1, 0, nullptr, 0});
    Ref r = pyhost::run_script(file.c_str(), "prog.py", [&](Frame &f) -> Ref {
        f.call(start, {0, kAllDepths});
        f.line(2);
        f.import("core_m1");
        f.line(3);
        return Ref();
    });
    EXPECT_TRUE(r) << pyhost::fetch_error();
    ok("stop_trace");
    pyhost::forget_module("core_m1");
    init_ok();  // drops import_cb before the locals it uses go away
    // The imported module's body (its return at line 1) is traced as usual; of the
    // callback's lines only the breakpoint's stops.
    EXPECT_EQ(expect({"line main:2", "return main:1", "line cb:41", "line main:3", "return main:3"}), log);
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace coretest
