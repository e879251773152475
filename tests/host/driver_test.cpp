// The driver delivers trace events as CPython 2.5 does: order, f_iblock/f_lasti at
// exception events, traceback shape, the tracing counter, failing trace functions.
#include "testlib/hosttest.h"

#include "frameobject.h"
#include "host/src/internal.h"
#include "host/driver_util.h"

#include <string>
#include <vector>

using pyhost::Arg;
using pyhost::CodeSpec;
using pyhost::EventLog;
using pyhost::Frame;
using pyhost::Ref;

namespace {

using drivertest::code_spec;
using drivertest::short_type;

// co_code of "def f():\n try: g()\n except ValueError, e: h(e)" (2.5 compiler output).
const std::vector<uint8_t> kTypedExcept = {
    121, 11, 0, 116, 0, 0, 131, 0, 0, 1, 87, 110, 31, 0, 4, 116, 1, 0, 106, 10, 0, 111, 19, 0, 1,
    1,   125, 0, 0, 1, 116, 2, 0, 124, 0, 0, 131, 1, 0, 1, 110, 2, 0, 1, 88, 100, 0, 0, 83};

// What a native trace function sees, one string per event: the recorder's format
// plus, for exceptions, the value's type and the traceback's frames (tb_frame /
// tb_next read by name), and for returns the value.
struct Seen {
    std::vector<std::string> events;
    int fail_at = -1;  // index of the event whose trace call fails
    int tracing_seen = -1, use_tracing_seen = -1;
};
thread_local Seen *tl_seen = nullptr;

std::string tb_chain(PyObject *tb) {
    std::string out;
    Ref cur = Ref::borrow(tb);
    while (cur && cur.get() != Py_None) {
        Ref frame = pyhost::getattr(cur, "tb_frame");
        Ref code = pyhost::getattr(frame, "f_code");
        Ref name = pyhost::getattr(code, "co_name");
        out += (out.empty() ? "" : ">") + pyhost::str_of(name);
        cur = pyhost::getattr(cur, "tb_next");
    }
    return out;
}

int seen_trace(PyObject *, PyFrameObject *f, int what, PyObject *arg) {
    Seen *s = tl_seen;
    static const char *names[] = {"call", "exception", "line", "return"};
    std::string e = std::string(names[what]) + " " + PyString_AS_STRING(f->f_code->co_name) + ":" +
                    std::to_string(f->f_lineno);
    if (what == PyTrace_EXCEPTION) {
        e += " " + (short_type(PyTuple_GET_ITEM(arg, 1))) + " tb=" +
             tb_chain(PyTuple_GET_ITEM(arg, 2));
    } else if (what == PyTrace_RETURN) {
        e += " -> " + pyhost::repr(arg);
    }
    PyThreadState *ts = PyThreadState_Get();
    s->tracing_seen = ts->tracing;
    s->use_tracing_seen = ts->use_tracing;
    bool fail = (int)s->events.size() == s->fail_at;
    s->events.push_back(e);
    if (fail) {
        PyErr_SetString(PyExc_RuntimeError, "trace failed");
        return -1;
    }
    return 0;
}

void install_seen(Seen *s) {
    tl_seen = s;
    PyEval_SetTrace(s ? seen_trace : nullptr, nullptr);
}

class DriverTest : public drivertest::GlobalsTest {};

// g raises ValueError at line 18, f catches it: the order of host-facts, with f's
// SETUP_EXCEPT still on its block stack and f_lasti at the CALL_FUNCTION.
TEST_F(DriverTest, CaughtExceptionEventOrderAndBlocks) {
    Ref h = pyhost::native("h", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    Ref g = fn(code_spec("g", 17), [](Frame &fr) -> Ref {
        fr.line(18);
        fr.at(3);
        fr.raise(PyExc_ValueError, "bad");
    });
    CodeSpec fs = code_spec("f", 19, {"e"});
    fs.code = kTypedExcept;
    fs.names = {"g", "ValueError", "h"};
    Ref f = fn(fs, [&](Frame &fr) -> Ref {
        fr.line(20);
        fr.try_except(
            14, [&] {
                fr.line(21);
                fr.call(g, {}, 6);
            },
            Frame::matches(PyExc_ValueError),
            [&] {
                fr.line(22);
                fr.set_fast(0, PyThreadState_Get()->exc_value);
                fr.line(23);
                fr.call(h, {fr.fast(0)}, 36);
            });
        return Ref();
    });

    EventLog log;
    log.with_blocks = true;
    pyhost::record_events(&log);
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    pyhost::record_events(nullptr);
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ((std::vector<std::string>{
                  "call f:19", "line f:20", "line f:21", "call g:17", "line g:18",
                  "exception g:18 ValueError iblock=0 lasti=3", "return g:18",
                  "exception f:21 ValueError iblock=1 lasti=6", "line f:22", "line f:23",
                  "return f:23"}),
              log.events);

    Seen seen;
    install_seen(&seen);
    r = pyhost::call_from_c(f, pyhost::args({}));
    install_seen(nullptr);
    ASSERT_TRUE(r) << pyhost::fetch_error();
    // The traceback starts at the event's frame and leads towards the raiser; the
    // frame an exception leaves returns None; the handler saw a normalised instance.
    EXPECT_EQ("exception g:18 ValueError tb=g", seen.events[5]);
    EXPECT_EQ("return g:18 -> None", seen.events[6]);
    EXPECT_EQ("exception f:21 ValueError tb=f>g", seen.events[7]);
    EXPECT_EQ("return f:23 -> None", seen.events.back());
    EXPECT_EQ(nullptr, PyThreadState_Get()->exc_type) << "the handler's exception outlived f";
}

// A trace function that fails on a line makes the program see its error at that
// line: a traceback entry and the exception event there, then the usual unwinding.
TEST_F(DriverTest, TraceFunctionFailingOnALine) {
    struct Case {
        bool caught;
        std::vector<std::string> events;
    } cases[] = {
        {false,
         {"call f:20", "line f:21", "exception f:21 str tb=f", "return f:21 -> None"}},
        {true,
         {"call f:20", "line f:21", "exception f:21 str tb=f", "line f:23",
          "return f:23 -> 'caught'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caught ? "inside try" : "no handler");
        Ref f = fn(code_spec("f", 20), [&](Frame &fr) -> Ref {
            if (!c.caught) {
                fr.line(21);
                return pyhost::str("not reached");
            }
            fr.try_except(
                5, [&] { fr.line(21); }, Frame::matches(PyExc_RuntimeError),
                [&] { fr.line(23); });
            return pyhost::str("caught");
        });
        Seen seen;
        seen.fail_at = 1;
        install_seen(&seen);
        Ref r = pyhost::call_from_c(f, pyhost::args({}));
        install_seen(nullptr);
        EXPECT_EQ(c.events, seen.events);
        EXPECT_EQ(c.caught ? "" : "RuntimeError: trace failed", pyhost::fetch_error());
    }
}

// A failing call event leaves the frame at once: no body, no return event.
TEST_F(DriverTest, FailingCallEventSkipsTheBody) {
    bool ran = false;
    Ref f = fn(code_spec("f", 1), [&](Frame &) -> Ref {
        ran = true;
        return Ref();
    });
    Seen seen;
    seen.fail_at = 0;
    install_seen(&seen);
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    install_seen(nullptr);
    EXPECT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_EQ(std::vector<std::string>{"call f:1"}, seen.events);
    EXPECT_EQ("RuntimeError: trace failed", pyhost::fetch_error());
    EXPECT_EQ(nullptr, PyThreadState_Get()->frame);
}

// While the trace function runs (and whatever it calls), the thread delivers no
// events: tracing is raised and use_tracing is off, and both come back after.
TEST_F(DriverTest, NoEventsWhileTheTraceFunctionRuns) {
    Ref k = fn(code_spec("k", 5), [](Frame &fr) -> Ref {
        fr.line(6);
        return pyhost::integer(1);
    });
    Ref f = fn(code_spec("f", 1), [](Frame &fr) -> Ref {
        fr.line(2);
        return Ref();
    });
    struct Ctx {
        EventLog log;
        PyObject *k;
        int tracing = -1, use_tracing = -1;
    } ctx;
    ctx.k = k.get();
    static Ctx *cur;
    cur = &ctx;
    PyEval_SetTrace(
        [](PyObject *, PyFrameObject *fr, int what, PyObject *) -> int {
            cur->log.events.push_back(std::to_string(what) + " " +
                                      PyString_AS_STRING(fr->f_code->co_name));
            PyThreadState *ts = PyThreadState_Get();
            cur->tracing = ts->tracing;
            cur->use_tracing = ts->use_tracing;
            PyObject *r = PyObject_CallObject(cur->k, nullptr);
            if (!r) return -1;
            Py_DECREF(r);
            return 0;
        },
        nullptr);
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    PyThreadState *ts = PyThreadState_Get();
    EXPECT_EQ(0, ts->tracing);
    EXPECT_EQ(1, ts->use_tracing);
    PyEval_SetTrace(nullptr, nullptr);
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ((std::vector<std::string>{"0 f", "2 f", "3 f"}), ctx.log.events);
    EXPECT_EQ(1, ctx.tracing);
    EXPECT_EQ(0, ctx.use_tracing);
}

// StopIteration out of a Python-level next: the events come in next's frame only.
TEST_F(DriverTest, ForLoopOverPythonIterator) {
    int count = 0;
    Ref iter_fn = pyhost::make_function(
        pyhost::make_code(code_spec("__iter__", 5, {"self"}, 1),
                          [](Frame &fr) -> Ref { return Ref::borrow(fr.arg(0)); }),
        globals_);
    Ref next_fn = pyhost::make_function(
        pyhost::make_code(code_spec("next", 8, {"self"}, 1),
                          [&](Frame &fr) -> Ref {
                              fr.line(9);
                              if (count == 2) fr.raise(PyExc_StopIteration);
                              return pyhost::integer(++count);
                          }),
        globals_);
    Ref cls_dict = pyhost::dict();
    PyDict_SetItemString(cls_dict, "__iter__", iter_fn);
    PyDict_SetItemString(cls_dict, "next", next_fn);
    Ref cls(_PyHost_NewStyleClass("It", cls_dict));
    ASSERT_TRUE(cls) << pyhost::fetch_error();
    Ref it = pyhost::call(cls);
    ASSERT_TRUE(it) << pyhost::fetch_error();

    std::vector<long> items;
    Ref f = fn(code_spec("f", 1, {"it", "x"}, 1), [&](Frame &fr) -> Ref {
        fr.line(2);
        fr.for_in(27, 7, fr.arg(0), [&](PyObject *item) {
            EXPECT_EQ(1, fr.frame()->f_iblock);
            items.push_back(PyInt_AsLong(item));
            fr.line(3);
        });
        EXPECT_EQ(0, fr.frame()->f_iblock);
        fr.line(4);
        return Ref();
    });
    EventLog log;
    log.with_blocks = true;
    pyhost::record_events(&log);
    Ref r = pyhost::call_from_c(f, pyhost::args({it}));
    pyhost::record_events(nullptr);
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ((std::vector<long>{1, 2}), items);
    EXPECT_EQ((std::vector<std::string>{
                  "call f:1", "line f:2", "call __iter__:5", "return __iter__:5", "call next:8",
                  "line next:9", "return next:9", "line f:3", "call next:8", "line next:9",
                  "return next:9", "line f:3", "call next:8", "line next:9",
                  "exception next:9 StopIteration iblock=0 lasti=-1", "return next:9",
                  "line f:4", "return f:4"}),
              log.events);
}

// Exceeding the recursion limit raises RuntimeError with a str value, as the
// exception event and the caller see it.
TEST_F(DriverTest, RecursionLimitValueIsAStr) {
    int saved = Py_GetRecursionLimit();
    Py_SetRecursionLimit(30);
    PyObject *self_ref = nullptr;
    Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
        fr.line(2);
        return fr.call(self_ref, {}, 3);
    });
    self_ref = f.get();
    Seen seen;
    install_seen(&seen);
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    install_seen(nullptr);
    Py_SetRecursionLimit(saved);
    ASSERT_FALSE(r);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(PyExc_RuntimeError, t);
    ASSERT_TRUE(v && PyString_Check(v));
    EXPECT_STREQ("maximum recursion depth exceeded", PyString_AS_STRING(v));
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    int calls = 0, first_exc = -1;
    for (size_t i = 0; i < seen.events.size(); i++) {
        if (seen.events[i].rfind("call", 0) == 0) calls++;
        if (first_exc < 0 && seen.events[i].rfind("exception", 0) == 0) first_exc = (int)i;
    }
    EXPECT_EQ(30, calls);
    ASSERT_GE(first_exc, 0);
    EXPECT_EQ("exception f:2 str tb=f", seen.events[first_exc]);
    EXPECT_EQ(0, PyThreadState_Get()->recursion_depth);
}

// try/finally runs fin on both paths and re-raises without a second event.
TEST_F(DriverTest, TryFinallyReraisesWithoutNewEvent) {
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise);
        int fins = 0;
        Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
            fr.try_finally(
                14,
                [&] {
                    fr.line(2);
                    if (raise) fr.raise(PyExc_KeyError, "k");
                },
                [&] {
                    fins++;
                    fr.line(4);
                });
            return Ref();
        });
        EventLog log;
        pyhost::record_events(&log);
        Ref r = pyhost::call_from_c(f, pyhost::args({}));
        pyhost::record_events(nullptr);
        EXPECT_EQ(1, fins);
        EXPECT_EQ(raise, !r);
        std::vector<std::string> want = {"call f:1", "line f:2"};
        if (raise) want.push_back("exception f:2 KeyError");
        want.insert(want.end(), {"line f:4", "return f:4"});
        EXPECT_EQ(want, log.events);
        EXPECT_EQ(raise ? "KeyError: 'k'" : "", pyhost::fetch_error());
    }
}

// An unmatched except clause re-raises (END_FINALLY) without a new event.
TEST_F(DriverTest, UnmatchedExceptReraisesSilently) {
    Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
        fr.try_except(
            14, [&] { fr.raise(PyExc_KeyError, "k"); }, Frame::matches(PyExc_ValueError),
            [&] { ADD_FAILURE() << "handler ran"; });
        return Ref();
    });
    EventLog log;
    pyhost::record_events(&log);
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    pyhost::record_events(nullptr);
    EXPECT_FALSE(r);
    EXPECT_EQ((std::vector<std::string>{"call f:1", "exception f:1 KeyError", "return f:1"}),
              log.events);
    EXPECT_EQ("KeyError: 'k'", pyhost::fetch_error());
}

}  // namespace

namespace {

// The traceback of an exception that left two frames prints outermost first.
TEST_F(DriverTest, TracebackPrintsOneLinePerFrame) {
    Ref g = fn(code_spec("g", 17), [](Frame &fr) -> Ref {
        fr.line(18);
        fr.raise(PyExc_ValueError, "bad");
    });
    Ref f = fn(code_spec("f", 20), [&](Frame &fr) -> Ref {
        fr.line(21);
        return fr.call(g, {});
    });
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    ASSERT_FALSE(r);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Ref type(t), value(v), trace(tb);
    ASSERT_TRUE(tb && PyTraceBack_Check(tb));
    EXPECT_EQ(21, ((PyTracebackObject *)tb)->tb_lineno);
    std::string text;
    {
        pyhost::Capture err = pyhost::Capture::stderr_();
        EXPECT_EQ(0, PyTraceBack_Print(tb, err.object()));
        text = err.text();
    }
    EXPECT_EQ("Traceback (most recent call last):\n"
              "  File \"/src/prog.py\", line 21, in f\n"
              "  File \"/src/prog.py\", line 18, in g\n",
              text);
}

}  // namespace

// The interpreter writes a frame's line into f_lineno only for a line event that
// a trace function receives, and its f_lineno attribute trusts the field only
// while f_trace is set (else it reads the line from the frame's offset, as
// PyCode_Addr2Line and tracebacks do). Assigning f_trace from Python makes the
// field current.
TEST_F(DriverTest, LineNumberFieldWrittenOnlyForTracedLines) {
    struct Case {
        const char *name;
        bool traced;         // a native trace function is installed
        bool set_f_trace;    // the probe assigns frame.f_trace first
        int field, attribute;
    };
    const Case cases[] = {
        {"untraced", false, false, 1, 3},
        {"traced", true, false, 3, 3},
        {"f_trace assigned", false, true, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct Probe {
            const Case *c;
            int field = -1, attribute = -1, addr2line = -1;
        } probe;
        probe.c = &c;
        static Probe *cur;
        cur = &probe;
        Ref look = pyhost::native("look", [](PyObject *args) -> PyObject * {
            PyFrameObject *fr = (PyFrameObject *)PyTuple_GET_ITEM(args, 0);
            if (cur->c->set_f_trace && PyObject_SetAttrString((PyObject *)fr, "f_trace", Py_None) < 0)
                return nullptr;
            cur->field = fr->f_lineno;
            cur->addr2line = PyCode_Addr2Line(fr->f_code, fr->f_lasti);
            Ref line = pyhost::getattr((PyObject *)fr, "f_lineno");
            cur->attribute = line ? (int)PyInt_AsLong(line) : -1;
            if (cur->c->set_f_trace && PyObject_SetAttrString((PyObject *)fr, "f_trace", nullptr) < 0)
                return nullptr;
            Py_RETURN_NONE;
        });
        Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
            fr.line(2);
            fr.line(3);
            fr.call(look, {(PyObject *)fr.frame()}, 9);
            fr.line(4);
            fr.raise(PyExc_ValueError, "at 4");
        });
        EventLog log;
        if (c.traced) pyhost::record_events(&log);
        Ref r = pyhost::call_from_c(f, pyhost::args({}));
        if (c.traced) pyhost::record_events(nullptr);
        ASSERT_FALSE(r);
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        ASSERT_TRUE(tb && PyTraceBack_Check(tb)) << pyhost::fetch_error();
        EXPECT_EQ(4, ((PyTracebackObject *)tb)->tb_lineno);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        EXPECT_EQ(c.field, probe.field);
        EXPECT_EQ(c.attribute, probe.attribute);
        EXPECT_EQ(3, probe.addr2line);
    }
}
