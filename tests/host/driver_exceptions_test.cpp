// Exception events as a real 2.5 interpreter delivers them, where a stand-in is
// most likely to differ: no event in a frame that re-raises, values that are not
// normalised, string exceptions, f_lasti at an EXTENDED_ARG, a stale C f_lineno,
// and no pending error while the trace function runs.
#include "testlib/hosttest.h"
#include "testlib/pyasm.h"

#include "frameobject.h"
#include "host/driver_util.h"
#include "host/src/internal.h"

#include <string>
#include <vector>

using pyhost::CodeSpec;
using pyhost::Frame;
using pyhost::Ref;

namespace {

using drivertest::code_spec;
using drivertest::short_type;

// "exception f:21 <value type> lasti=6" per exception event, "return f" per
// return; other events are left out.
struct ExcLog {
    std::vector<std::string> events;
    bool error_pending_seen = false;
};
thread_local ExcLog *tl_log = nullptr;

int exc_trace(PyObject *, PyFrameObject *f, int what, PyObject *arg) {
    ExcLog *log = tl_log;
    if (PyErr_Occurred()) log->error_pending_seen = true;
    std::string name = PyString_AS_STRING(f->f_code->co_name);
    if (what == PyTrace_EXCEPTION) {
        log->events.push_back("exception " + name + ":" + std::to_string(f->f_lineno) + " " +
                              short_type(PyTuple_GET_ITEM(arg, 1)) + " lasti=" + std::to_string(f->f_lasti));
    } else if (what == PyTrace_RETURN) {
        log->events.push_back("return " + name);
    }
    return 0;
}

// A context manager (a module object will do) with this __exit__; __enter__ returns None.
Ref context_manager(const Ref &exit) {
    Ref enter = pyhost::native("__enter__", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    Ref cm = pyhost::new_module("cm", nullptr);
    PyObject_SetAttrString(cm, "__exit__", exit);
    PyObject_SetAttrString(cm, "__enter__", enter);
    return cm;
}

class DriverExceptions : public drivertest::GlobalsTest {
protected:
    void ReleaseBeforeCheck() override {
        tl_log = nullptr;
        GlobalsTest::ReleaseBeforeCheck();
    }
    // Runs f traced by exc_trace; returns the log. The program's error is cleared.
    std::vector<std::string> run(PyObject *f, std::string *error = nullptr) {
        ExcLog log;
        tl_log = &log;
        PyEval_SetTrace(exc_trace, nullptr);
        Ref r = pyhost::call_from_c(f, nullptr);
        PyEval_SetTrace(nullptr, nullptr);
        tl_log = nullptr;
        std::string e = pyhost::fetch_error();
        if (error) *error = e;
        EXPECT_FALSE(log.error_pending_seen) << "an error was pending during a trace call";
        return log.events;
    }
};

// raiser() raises ValueError; f catches it and re-raises by one route; caller
// gets the exception. The re-raising frame f has its one event (at the call),
// none for the re-raise; the caller has its own.
TEST_F(DriverExceptions, ReraiseGivesNoEventInTheReraisingFrame) {
    Ref raiser = fn(code_spec("raiser", 1), [](Frame &fr) -> Ref {
        fr.line(2);
        fr.at(9);
        fr.raise(PyExc_ValueError, "x");
    });
    Ref cm = context_manager(pyhost::native("__exit__", [](PyObject *) -> PyObject * { Py_RETURN_FALSE; }));

    struct Route {
        const char *name;
        std::function<void(Frame &)> body;
    };
    const std::vector<Route> routes = {
        {"bare raise in the clause",
         [&](Frame &fr) {
             fr.try_except(14, [&] { fr.call(raiser, {}, 6); }, Frame::matches(PyExc_ValueError),
                           [&] { fr.reraise(); });
         }},
        {"raise t, v, tb with the traceback",
         [&](Frame &fr) {
             Ref t, v, tb;
             fr.try_except(14, [&] { fr.call(raiser, {}, 6); }, Frame::matches(PyExc_ValueError), [&] {
                 PyThreadState *ts = PyThreadState_Get();
                 t = Ref::borrow(ts->exc_type);
                 v = Ref::borrow(ts->exc_value);
                 tb = Ref::borrow(ts->exc_traceback);
             });
             fr.raise_traceback(t, v, tb);
         }},
        {"unmatched clauses pass it on",
         [&](Frame &fr) { fr.try_except(14, [&] { fr.call(raiser, {}, 6); }, Frame::matches(PyExc_KeyError)); }},
        {"finally passes it on", [&](Frame &fr) { fr.try_finally(14, [&] { fr.call(raiser, {}, 6); }, nullptr); }},
        {"with, __exit__ false", [&](Frame &fr) { fr.with_block(37, cm, [&] { fr.call(raiser, {}, 6); }); }},
    };
    for (const Route &route : routes) {
        Ref f = fn(code_spec("f", 10), [&](Frame &fr) -> Ref {
            fr.line(11);
            route.body(fr);
            return Ref();
        });
        Ref caller = fn(code_spec("caller", 20), [&](Frame &fr) -> Ref {
            fr.line(21);
            fr.call(f, {}, 6);
            return Ref();
        });
        std::string error;
        std::vector<std::string> events = run(caller, &error);
        EXPECT_EQ((std::vector<std::string>{"exception raiser:2 ValueError lasti=9", "return raiser",
                                            "exception f:11 ValueError lasti=6", "return f",
                                            "exception caller:21 ValueError lasti=6", "return caller"}),
                  events)
            << route.name;
        EXPECT_EQ("ValueError: x", error) << route.name;
    }
}

// `with` whose __exit__ returns true swallows the exception; __exit__ receives it
// as it stands (here the raw tuple of a C-level KeyError).
TEST_F(DriverExceptions, WithExitSeesTheRawValueAndMaySwallow) {
    std::string exit_value;
    Ref cm = context_manager(pyhost::native("__exit__", [&](PyObject *a) -> PyObject * {
        exit_value = short_type(PyTuple_GET_ITEM(a, 1));
        Py_RETURN_TRUE;
    }));
    Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
        fr.line(2);
        fr.with_block(45, cm, [&] {
            Ref d = pyhost::dict();
            Ref k = pyhost::str("k");
            fr.at(29);
            Ref v(PyObject_GetItem(d, k));
            if (!v) fr.raise_pending();
        });
        return Ref();
    });
    std::string error;
    EXPECT_EQ((std::vector<std::string>{"exception f:2 tuple lasti=29", "return f"}), run(f, &error));
    EXPECT_EQ("", error);
    EXPECT_EQ("tuple", exit_value);
}

// The value at each event, by how the exception was raised and what it passed
// through: C code's raw values stay raw until an except clause (even one that does
// not match) has normalised them; a finally does not.
TEST_F(DriverExceptions, ValuesAreNotNormalisedUntilAClauseRuns) {
    auto c_key_error = [](Frame &fr) {
        Ref d = pyhost::dict();
        Ref k = pyhost::str("k");
        Ref v(PyObject_GetItem(d, k));
        if (!v) fr.raise_pending();
    };
    auto c_attr_error = [](Frame &fr) {
        Ref v(PyObject_GetAttrString(Py_None, "foo"));
        if (!v) fr.raise_pending();
    };
    auto c_system_exit = [](Frame &fr) {
        Ref code = pyhost::integer(3);
        PyErr_SetObject(PyExc_SystemExit, code);
        fr.raise_pending();
    };
    auto statement = [](Frame &fr) { fr.raise(PyExc_ValueError, "x"); };
    auto string_exc = [](Frame &fr) {
        Ref oops = pyhost::str("oops");
        fr.raise(oops);
    };
    auto string_exc_value = [](Frame &fr) {
        Ref oops = pyhost::str("oops");
        Ref v = pyhost::integer(42);
        fr.raise_value(oops, v);
    };
    using Raise = std::function<void(Frame &)>;
    struct Case {
        const char *name;
        Raise raise;
        int route;  // 0: no try in the caller, 1: finally, 2: an unmatched except
        const char *at_raiser, *at_caller, *at_top;
    };
    const std::vector<Case> cases = {
        {"dict miss", c_key_error, 0, "tuple", "tuple", "tuple"},
        {"dict miss through finally", c_key_error, 1, "tuple", "tuple", "tuple"},
        {"dict miss through an unmatched except", c_key_error, 2, "tuple", "tuple", "KeyError"},
        {"missing attribute", c_attr_error, 0, "str", "str", "str"},
        {"missing attribute through an unmatched except", c_attr_error, 2, "str", "str", "AttributeError"},
        {"sys.exit(3)", c_system_exit, 0, "int", "int", "int"},
        {"raise statement", statement, 0, "ValueError", "ValueError", "ValueError"},
        {"raise 'oops'", string_exc, 0, "NoneType", "NoneType", "NoneType"},
        {"raise 'oops' through an unmatched except", string_exc, 2, "NoneType", "NoneType", "NoneType"},
        {"raise 'oops', 42", string_exc_value, 0, "int", "int", "int"},
    };
    pyhost::Capture err = pyhost::Capture::stderr_();
    for (const Case &c : cases) {
        Ref raiser = fn(code_spec("raiser", 1), [&](Frame &fr) -> Ref {
            fr.line(2);
            c.raise(fr);
            return Ref();
        });
        Ref caller = fn(code_spec("caller", 10), [&](Frame &fr) -> Ref {
            fr.line(11);
            if (c.route == 0) fr.call(raiser);
            if (c.route == 1) fr.try_finally(14, [&] { fr.call(raiser); }, nullptr);
            if (c.route == 2) fr.try_except(14, [&] { fr.call(raiser); }, Frame::matches(PyExc_ImportError));
            return Ref();
        });
        Ref top = fn(code_spec("top", 20), [&](Frame &fr) -> Ref {
            fr.line(21);
            fr.call(caller);
            return Ref();
        });
        std::vector<std::string> events = run(top);
        ASSERT_EQ(6u, events.size()) << c.name;
        EXPECT_EQ(std::string("exception raiser:2 ") + c.at_raiser + " lasti=-1", events[0]) << c.name;
        EXPECT_EQ(std::string("exception caller:11 ") + c.at_caller + " lasti=-1", events[2]) << c.name;
        EXPECT_EQ(std::string("exception top:21 ") + c.at_top + " lasti=-1", events[4]) << c.name;
    }
}

// String exceptions: each raise warns (once per place under the default filters),
// sys.exc_info() holds the str; except matches by identity, not equality.
TEST_F(DriverExceptions, StringExceptionsAreMatchedByIdentity) {
    pyhost::Capture err = pyhost::Capture::stderr_();
    Ref oops = pyhost::str("oo ps");
    Ref copy = pyhost::str("oo ps");
    ASSERT_NE(oops.get(), copy.get());
    for (PyObject *clause : {oops.get(), copy.get()}) {
        bool caught = false;
        Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
            fr.line(5);
            fr.try_except(14, [&] { fr.raise(oops); }, Frame::matches(clause), [&] {
                caught = true;
                EXPECT_EQ(oops.get(), PyThreadState_Get()->exc_type);
                EXPECT_EQ(Py_None, PyThreadState_Get()->exc_value);
            });
            return Ref();
        });
        std::string error;
        std::vector<std::string> events = run(f, &error);
        EXPECT_EQ(clause == oops.get(), caught);
        EXPECT_EQ("exception f:5 NoneType lasti=-1", events.at(0));
        EXPECT_EQ(clause == oops.get(), error.empty()) << error;
    }
    EXPECT_EQ("/src/prog.py:5: DeprecationWarning: raising a string exception is deprecated\n", err.text());
}

// An instruction with an EXTENDED_ARG prefix that raises leaves f_lasti at the
// prefix, at the exception event; the line table still gives its line.
TEST_F(DriverExceptions, LastiAtExtendedArgPrefix) {
    pyasm::Asm a;
    a.line(2);
    for (int i = 0; i < 65600; i++) a.name("n" + std::to_string(i));
    a.line(3);
    int at = a.load_name("undefined_name");
    a.op(pyasm::POP_TOP);
    CodeSpec cs = code_spec("f", 1);
    cs.code = a.bytes();
    cs.lnotab = a.lnotab(1);
    cs.names = a.names();
    Ref f = fn(cs, [&](Frame &fr) -> Ref {
        fr.line(3);
        fr.at(at);
        PyErr_SetString(PyExc_NameError, "global name 'undefined_name' is not defined");
        fr.raise_pending();
    });
    std::vector<std::string> events = run(f);
    EXPECT_EQ("exception f:3 str lasti=" + std::to_string(at), events.at(0));
    EXPECT_EQ(pyasm::EXTENDED_ARG, cs.code.at(at));
    EXPECT_EQ(3, PyCode_Addr2Line((PyCodeObject *)((PyFunctionObject *)f.get())->func_code, at));
}

// The loop's first next() runs with f_lasti at the GET_ITER (which jumps into the
// FOR_ITER without writing f_lasti); the later ones at the FOR_ITER.
TEST_F(DriverExceptions, FirstNextOfALoopSeesLastiAtGetIter) {
    std::vector<int> seen;
    PyFrameObject *loop_frame = nullptr;
    int calls = 0;
    Ref next = pyhost::native("next", [&](PyObject *) -> PyObject * {
        seen.push_back(loop_frame->f_lasti);
        if (++calls == 3) {
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        return pyhost::integer(calls).release();
    });
    Ref it;
    Ref methods = pyhost::dict();
    Ref iter_fn = pyhost::native("__iter__", [&](PyObject *) -> PyObject * { return Ref(it).release(); });
    PyDict_SetItemString(methods, "__iter__", iter_fn);
    PyDict_SetItemString(methods, "next", next);
    Ref cls(_PyHost_NewStyleClass("It", methods));
    it = pyhost::call(cls);
    Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
        loop_frame = fr.frame();
        fr.for_in(20, 10, it, [](PyObject *) {});
        return Ref();
    });
    run(f);
    EXPECT_EQ((std::vector<int>{9, 10, 10}), seen);
    PyDict_Clear(methods);
    it = Ref();
}

// Tracing starts inside inner(): outer and the module frame have had no line
// event, so their C f_lineno is still co_firstlineno at their exception events;
// the line table (tracebacks, frame.f_lineno without f_trace) is right.
TEST_F(DriverExceptions, FLinenoIsStaleWithoutALineEvent) {
    auto program = [](const char *name, int first, std::vector<std::pair<int, int>> lines) {
        CodeSpec cs = code_spec(name, first);
        pyasm::Asm a;
        for (auto &l : lines) {
            while (a.here() < l.first) a.op(pyasm::POP_TOP);
            a.line(l.second);
        }
        a.op(pyasm::POP_TOP);
        cs.code = a.bytes();
        cs.lnotab = a.lnotab(first);
        return cs;
    };
    ExcLog log;
    std::vector<int> tb_lines, attr_lines;
    Ref inner = fn(program("inner", 8, {{0, 9}, {3, 10}}), [&](Frame &fr) -> Ref {
        fr.line(9);
        fr.at(0);
        tl_log = &log;
        PyEval_SetTrace(exc_trace, nullptr);
        fr.line(10);
        fr.at(3);
        fr.raise(PyExc_ValueError);
    });
    Ref outer = fn(program("outer", 11, {{0, 12}, {3, 13}}), [&](Frame &fr) -> Ref {
        fr.line(12);
        fr.line(13);
        fr.call(inner, {}, 3);
        return Ref();
    });
    Ref module = fn(program("<module>", 1, {{0, 14}, {3, 15}}), [&](Frame &fr) -> Ref {
        fr.line(14);
        fr.line(15);
        try {
            fr.call(outer, {}, 3);
        } catch (const pyhost::PyErrorRaised &) {
            PyThreadState *ts = PyThreadState_Get();
            PyEval_SetTrace(nullptr, nullptr);
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            for (PyTracebackObject *e = (PyTracebackObject *)tb; e; e = e->tb_next) {
                tb_lines.push_back(e->tb_lineno);
                Ref l = pyhost::getattr((PyObject *)e->tb_frame, "f_lineno");
                attr_lines.push_back((int)PyInt_AsLong(l));
            }
            PyErr_Restore(t, v, tb);
            (void)ts;
            throw;
        }
        return Ref();
    });
    Ref r = pyhost::call_from_c(module, nullptr);
    PyEval_SetTrace(nullptr, nullptr);
    tl_log = nullptr;
    EXPECT_EQ("ValueError", pyhost::fetch_error());
    EXPECT_EQ((std::vector<std::string>{"exception inner:10 ValueError lasti=3", "return inner",
                                        "exception outer:11 ValueError lasti=3", "return outer",
                                        "exception <module>:1 ValueError lasti=3"}),
              log.events);
    EXPECT_EQ((std::vector<int>{15, 13, 10}), tb_lines);
    EXPECT_EQ((std::vector<int>{15, 13, 10}), attr_lines);
}

}  // namespace
