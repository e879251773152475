// Trace installation over depth ranges, removal, and the Python-level trace
// function's protocol.
#include "client.h"

namespace coretest {

using namespace moduletest;

class TraceTest : public ClientTest {
protected:
    // One letter per frame from the outermost: T holds trace_dispatch, F the foreign
    // trace function, - none; B marks the bottom frame.
    std::string describe(PyFrameObject *innermost, Frame &from) {
        std::vector<std::string> parts;
        Ref td = pyhost::getattr(mod(), "trace_dispatch");
        for (PyFrameObject *f = innermost; f; f = f->f_back) {
            std::string s = f->f_trace == nullptr ? "-" : f->f_trace == td.get() ? "T" : "F";
            if (pyhost::as_long(call_from(from, "is_botframe", {(PyObject *)f}))) s += "B";
            parts.insert(parts.begin(), s);
        }
        std::string out;
        for (const std::string &p : parts) out += (out.empty() ? "" : " ") + p;
        return out;
    }

    // main -> a -> b -> c -> d (depths 0..4). d gives every frame a foreign f_trace,
    // runs `in_d`, then calls e, which runs `in_e`.
    void run_five_deep(const std::function<void(Frame &)> &in_d,
                       const std::function<void(Frame &)> &in_e = nullptr) {
        foreign_ = pyhost::native("foreign", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
        run([&](Frame &f) -> Ref {
            Ref e = func(f, "e", 50, [&](Frame &ef) -> Ref {
                ef.line(50);
                if (in_e) in_e(ef);
                return Ref();
            });
            Ref d = func(f, "d", 40, [&](Frame &df) -> Ref {
                for (PyFrameObject *p = df.frame(); p; p = p->f_back) {
                    Py_XDECREF(p->f_trace);
                    Py_INCREF(foreign_.get());
                    p->f_trace = foreign_.get();
                }
                in_d(df);
                df.line(41);
                df.call(e);
                return Ref();
            });
            Ref c = func(f, "c", 30, [&](Frame &cf) -> Ref { return cf.call(d); });
            Ref b = func(f, "b", 20, [&](Frame &bf) -> Ref { return bf.call(c); });
            Ref a = func(f, "a", 10, [&](Frame &af) -> Ref { return af.call(b); });
            f.call(a);
            return Ref();
        });
        ok("stop_trace");
        foreign_ = Ref();
    }

    void ReleaseBeforeCheck() override {
        foreign_ = Ref();
        ClientTest::ReleaseBeforeCheck();
    }

    Ref foreign_;
};

TEST_F(TraceTest, StartTraceDepthRanges) {
    struct Case {
        int lowest, highest;
        const char *frames;    // after start_trace, outermost first
        const char *first_stop;
    } const cases[] = {
        {0, kAllDepths, "TB T T T T", "line d:41"},
        {2, 3, "- - TB - -", "line d:41"},  // stepping stops anywhere: stop_frame is None
        {3, 100, "- - - TB T", "line d:41"},
        {-3, 2, "TB T - - -", "line d:41"},
        {5, 5, "- - - - -", "line d:41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start_trace(" << c.lowest << ", " << c.highest << ")");
        log.clear();
        commands = {};
        then = "continue_run";
        init_ok();
        std::string frames;
        long tracing = -1;
        run_five_deep([&](Frame &d) {
            call_from(d, "start_trace", {c.lowest, c.highest});
            frames = describe(d.frame(), d);
            tracing = pyhost::as_long(call_from(d, "get_tracing"));
        });
        EXPECT_EQ(c.frames, frames);
        EXPECT_EQ(1, tracing);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(c.first_stop, log[0]);
    }
}

// start_trace(5, 5) puts no frame in the range: the next call event chooses the
// bottom frame, and its return calls quit.
TEST_F(TraceTest, EmptyRangeTakesTheBottomFrameFromTheNextCall) {
    commands = {"continue_run"};
    init_ok();
    std::string in_d, in_e;
    run_five_deep(
        [&](Frame &d) {
            call_from(d, "start_trace", {5, 5});
            in_d = describe(d.frame(), d);
        },
        [&](Frame &e) { in_e = describe(e.frame(), e); });
    EXPECT_EQ("- - - - -", in_d);
    EXPECT_EQ("- - - - - -B", in_e);
    EXPECT_EQ((std::vector<std::string>{"line d:41", "quit"}), log);
}

// The walk that sets curr_frame: it ends at the innermost frame of the range, the
// frame that step_over then refers to until the first stop.
TEST_F(TraceTest, StartTraceMakesTheCallerTheCurrentFrame) {
    init_ok();
    run_five_deep([&](Frame &d) {
        call_from(d, "start_trace", {0, kAllDepths});
        call_from(d, "step_over");
        Ref k = func(d, "k", 60, [](Frame &k) -> Ref {
            k.line(60);
            return Ref();
        });
        d.call(k);
    });
    // The line of k that d calls does not stop; d's next line does.
    EXPECT_EQ("line d:41", log.at(0));
}

TEST_F(TraceTest, SecondStartTraceChangesNothing) {
    init_ok();
    std::string frames;
    run_five_deep([&](Frame &d) {
        call_from(d, "start_trace", {2, 3});
        Ref r = call_from(d, "start_trace", {0, kAllDepths});
        EXPECT_EQ(Py_None, r.get());
        frames = describe(d.frame(), d);
    });
    EXPECT_EQ("- - TB - -", frames);
}

TEST_F(TraceTest, StopTraceKeepsForeignTraceFunctions) {
    init_ok();
    std::string frames;
    long tracing = -1;
    bool hook = true;
    run_five_deep([&](Frame &d) {
        call_from(d, "start_trace", {0, kAllDepths});
        PyFrameObject *b = d.frame()->f_back->f_back;
        Py_XDECREF(b->f_trace);
        Py_INCREF(foreign_.get());
        b->f_trace = foreign_.get();
        call_from(d, "stop_trace");
        frames = describe(d.frame(), d);
        tracing = pyhost::as_long(call_from(d, "get_tracing"));
        hook = PyThreadState_Get()->c_tracefunc != nullptr;
    });
    EXPECT_EQ("-B - F - -", frames);
    EXPECT_EQ(0, tracing);
    EXPECT_FALSE(hook);
    EXPECT_TRUE(log.empty());
}

// Frames that ran untraced hold a stale f_lineno (the interpreter writes it only
// for traced line events); once they hold trace_dispatch, f_lineno is what their
// f_lineno attribute reports, and what the break decision at their next return
// or exception event reads. start_trace makes it current in every frame.
TEST_F(TraceTest, StartTraceMakesEveryFrameLineCurrent) {
    struct Case {
        int lowest, highest;
    } const cases[] = {{0, kAllDepths}, {5, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start_trace(" << c.lowest << ", " << c.highest << ")");
        log.clear();
        init_ok();
        std::vector<long> lines;
        run([&](Frame &f) -> Ref {
            Ref b = func(f, "b", 20, [&](Frame &bf) -> Ref {
                bf.line(21);
                call_from(bf, "start_trace", {c.lowest, c.highest});
                for (PyFrameObject *p = bf.frame(); p; p = p->f_back) {
                    Ref line = pyhost::getattr((PyObject *)p, "f_lineno");
                    EXPECT_EQ(p->f_lineno, pyhost::as_long(line));
                    lines.push_back(p->f_lineno);
                }
                return Ref();
            });
            Ref a = func(f, "a", 10, [&](Frame &af) -> Ref {
                af.line(11);
                af.line(12);
                return af.call(b);
            });
            f.line(3);
            f.call(a);
            return Ref();
        });
        ok("stop_trace");
        EXPECT_EQ((std::vector<long>{21, 12, 3}), lines);
    }
}

// trace_dispatch called directly, as the interpreter calls a frame's f_trace.
TEST_F(TraceTest, TraceDispatchProtocol) {
    struct Case {
        const char *name;
        int optimize;
        const char *command_before;  // run in the program before the call
        const char *event;
        const char *expected;  // "self", "None" or the error text
    };
    const Case cases[] = {
        {"line while running freely", 0, "continue_run", "line", "self"},
        {"call", 0, "continue_run", "call", "self"},
        {"any name beginning with c is a call", 0, "continue_run", "cxyz", "self"},
        {"return", 0, "continue_run", "return", "self"},
        {"exception with a non-tuple argument", 0, "continue_run", "exception", "self"},
        {"unknown event", 0, "continue_run", "xline", "TypeError: Unknown debugger event type"},
        {"empty event name", 0, "continue_run", "", "TypeError: Unknown debugger event type"},
        {"tracing off", 0, "stop_trace", "line", "None"},
        {"a stop whose callback turns tracing off", 1, "step_into", "line", "None"},
    };
    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref td = pyhost::getattr(mod(), "trace_dispatch");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        commands = {};
        then = "continue_run";
        InitArgs a;
        a.optimize_no_bps = c.optimize;
        init_ok(a);
        std::string result;
        run([&](Frame &f) -> Ref {
            f.call(start, {5, 5});  // tracing on, no frame in the range: no events here
            call_from(f, c.command_before);
            Ref r = pyhost::call(td, {(PyObject *)f.frame(), c.event, nullptr});
            if (!r) result = pyhost::fetch_error();
            else if (r.get() == td.get()) result = "self";
            else if (r.get() == Py_None) result = "None";
            else result = pyhost::repr(r);
            return Ref();
        });
        ok("stop_trace");
        EXPECT_EQ(c.expected, result);
    }
}

TEST_F(TraceTest, TraceDispatchRefusesShortArgumentTuples) {
    init_ok();
    Ref td = pyhost::getattr(mod(), "trace_dispatch");
    run([&](Frame &f) -> Ref {
        Ref r = pyhost::call(td, {(PyObject *)f.frame(), "line"});
        EXPECT_FALSE(r);
        EXPECT_EQ("TypeError", pyhost::fetch_error().substr(0, 9));
        r = pyhost::call(td, {5, "line", nullptr});
        EXPECT_FALSE(r);
        EXPECT_EQ("TypeError", pyhost::fetch_error().substr(0, 9));
        return Ref();
    });
}

// The interpreter's Python-level tracing: the global trace function gets the call
// events and its result becomes the frame's f_trace.
TEST_F(TraceTest, StepsThroughPythonLevelTracing) {
    commands = {"step_over", "continue_run"};
    init_ok();
    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref td = pyhost::getattr(mod(), "trace_dispatch");
    run([&](Frame &f) -> Ref {
        Ref g = func(f, "g", 10, [](Frame &g) -> Ref {
            g.line(10);
            g.line(11);
            g.line(12);
            return Ref();
        });
        f.call(start, {5, 5});
        pyhost::settrace(td);
        f.line(2);  // the script frame has no f_trace: not seen
        f.call(g);
        pyhost::settrace(nullptr);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ((std::vector<std::string>{"line g:10", "line g:11", "quit"}), log);
}

}  // namespace coretest
