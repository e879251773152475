// Whole programs on the driver: threads, imports and module bodies, scripts, the
// exit function, the Python-level trace protocol, and the fast-locals exchange.
#include "testlib/hosttest.h"

#include "frameobject.h"
#include "host/src/internal.h"
#include "host/driver_util.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using pyhost::CodeSpec;
using pyhost::EventLog;
using pyhost::Frame;
using pyhost::Ref;

namespace {

using drivertest::code_spec;
using drivertest::short_type;

class ProgramTest : public drivertest::GlobalsTest {};

// Walks the interpreter's linked list from its head, starting from the calling thread's own state,
// so it needs a current thread state. The result holds bare pointers that own nothing: an entry
// may dangle once its thread has ended. The callers therefore only count entries or compare
// addresses.
std::vector<PyThreadState *> thread_states() {
    std::vector<PyThreadState *> v;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_Get()->interp); t;
         t = PyThreadState_Next(t))
        v.push_back(t);
    return v;
}

// Each thread has its own thread state on the interpreter's list and its own trace
// function: only the thread that installed the recorder gets events.
TEST_F(ProgramTest, ThreadsHaveTheirOwnStatesAndTraceFunctions) {
    // A baseline taken before any worker starts; the later checks are relative to it, so states
    // that already exist do not matter.
    size_t before = thread_states().size();
    Ref g = fn(code_spec("g", 10), [](Frame &fr) -> Ref {
        fr.line(11);
        return Ref();
    });
    EventLog traced_log;
    struct Seen {
        long ident = 0, ts_ident = 0;
        bool listed = false;
        size_t states = 0;
    } seen[2];
    // The argument n picks the slot of seen that the thread writes, so the two workers never write
    // to the same one. Only n == 0 touches traced_log.
    Ref worker = fn(code_spec("worker", 1, {"n"}, 1), [&](Frame &fr) -> Ref {
        int n = (int)PyInt_AsLong(fr.arg(0));
        PyThreadState *ts = PyThreadState_Get();
        seen[n].ident = pyhost::thread_ident();
        seen[n].ts_ident = ts->thread_id;
        auto all = thread_states();
        seen[n].states = all.size();
        seen[n].listed = std::find(all.begin(), all.end(), ts) != all.end();
        // The recorder goes in after worker's frame was entered and comes out before it returns.
        // That is why traced_log starts at "line worker:2" and holds neither a call nor a return
        // event for worker, while g, which runs wholly inside that span, shows all three of its
        // events.
        if (n == 0) pyhost::record_events(&traced_log);
        fr.line(2);
        fr.call(g, {});
        if (n == 0) pyhost::record_events(nullptr);
        return Ref();
    });
    EventLog main_log;
    pyhost::record_events(&main_log);
    Ref r = pyhost::run_script("/src/main.py", "main.py", [&](Frame &fr) -> Ref {
        fr.line(1);
        auto t0 = fr.start_thread(worker, {0});
        auto t1 = fr.start_thread(worker, {1});
        // Both joins must finish before the script returns: the workers use locals of this test by
        // reference, and seen and traced_log are read without further synchronisation afterwards.
        fr.join(t0);
        fr.join(t1);
        fr.line(2);
        return Ref();
    });
    pyhost::record_events(nullptr);
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ((std::vector<std::string>{"call <module>:1", "line <module>:1", "line <module>:2",
                                        "return <module>:2"}),
              main_log.events);
    EXPECT_EQ((std::vector<std::string>{"line worker:2", "call g:10", "line g:11", "return g:11"}),
              traced_log.events)
        << "only thread 0's own events";
    // Starting from the main thread's ident, the set reaches 3 only if both workers differ from it
    // and from each other.
    std::set<long> idents = {pyhost::thread_ident()};
    for (const Seen &s : seen) {
        EXPECT_EQ(s.ident, s.ts_ident);
        EXPECT_TRUE(s.listed);
        // Only a lower bound can be checked here. The worker's own state adds one to the baseline,
        // but whether the other worker is alive at that moment depends on scheduling.
        EXPECT_GE(s.states, before + 1);
        idents.insert(s.ident);
    }
    EXPECT_EQ(3u, idents.size());
    EXPECT_EQ(before, thread_states().size()) << "thread states are deleted at thread exit";
}

// An import statement calls the frame's __builtins__.__import__ with exactly
// (name, globals, locals, fromlist).
TEST_F(ProgramTest, ImportCallsBuiltinImportWithFourArguments) {
    PyObject *builtins = PyEval_GetBuiltins();
    // Replacing the entry makes the dict give up its reference to the real function, so it has to
    // be held here until it is put back.
    Ref saved = Ref::borrow(PyDict_GetItemString(builtins, "__import__"));
    std::vector<std::string> calls;
    PyObject *frame_globals = nullptr, *frame_locals = nullptr;
    Ref fake = pyhost::native("__import__", [&](PyObject *a) -> PyObject * {
        // Builds one string per call: the argument count, then each argument. The two dicts are
        // recognised by address, everything else is shown by repr. During the first import
        // frame_locals is still null and matches no argument, so the third one comes out as None,
        // giving "4 'os.path' <globals> None None".
        std::string c = std::to_string(PyTuple_GET_SIZE(a));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); i++) {
            PyObject *x = PyTuple_GET_ITEM(a, i);
            c += " ";
            c += x == frame_globals ? "<globals>" : x == frame_locals ? "<locals>" : pyhost::repr(x);
        }
        calls.push_back(c);
        Py_RETURN_NONE;
    });
    PyDict_SetItemString(builtins, "__import__", fake);
    Ref from = pyhost::tuple({pyhost::str("join")});
    // A function frame has no locals dict until something asks for one (FastToLocals):
    // the import gets None for its locals until then.
    bool had_locals = true;
    Ref f = fn(code_spec("f", 1, {"x"}), [&](Frame &fr) -> Ref {
        frame_globals = fr.globals();
        had_locals = fr.locals() != nullptr;
        fr.import("os.path");
        PyFrame_FastToLocals(fr.frame());
        // Has to be read after PyFrame_FastToLocals, which creates the dict, and before the second
        // import, so that the fake can recognise it as <locals>.
        frame_locals = fr.locals();
        fr.import("os.path", from);
        return Ref();
    });
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    // Restored before the assertion, because a failing ASSERT_TRUE leaves the test at once and
    // would leave a fake in the builtins that refers to dead locals.
    PyDict_SetItemString(builtins, "__import__", saved);
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_FALSE(had_locals);
    EXPECT_EQ((std::vector<std::string>{"4 'os.path' <globals> None None",
                                        "4 'os.path' <globals> <locals> ('join',)"}),
              calls);
}

// A defined module's body runs as module-level code: f_locals is f_globals, co_name
// "<module>", __file__ as defined; it is in sys.modules while it runs, and not after
// it raised.
TEST_F(ProgramTest, DefinedModulesRunTheirBodyAsModuleCode) {
    // A null file stands for a module defined without __file__; its code then carries "<dmod>" as
    // the file name.
    struct Case {
        const char *file;
        bool raises;
    } cases[] = {{"/src/mod_a.py", false}, {nullptr, false}, {"/src/mod_b.py", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no __file__");
        int runs = 0;
        bool locals_is_globals = false, listed_while_running = false;
        std::string co_name, co_filename;
        pyhost::define_module("dmod", c.file, c.file ? c.file : "<dmod>", [&](Frame &fr) -> Ref {
            runs++;
            PyFrameObject *f = fr.frame();
            locals_is_globals = f->f_locals == f->f_globals;
            co_name = PyString_AS_STRING(f->f_code->co_name);
            co_filename = PyString_AS_STRING(f->f_code->co_filename);
            listed_while_running = PyDict_GetItemString(PyImport_GetModuleDict(), "dmod") != nullptr;
            fr.line(1);
            CodeSpec helper;  // filename "<string>": the module's file is used
            helper.name = "helper";
            helper.firstlineno = 2;
            // Runs before the possible raise, so the body defines helper in each case. The checks
            // below find it in the module's dict and compare its co_filename with the module's.
            fr.def(helper, [](Frame &) -> Ref { return pyhost::integer(7); });
            if (c.raises) fr.raise(PyExc_ValueError, "in body");
            return Ref();
        });
        // The second import finds dmod in sys.modules and does not run the body again, so runs
        // stays 1. In the raising case the first import already leaves f, which also gives 1.
        Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
            Ref m = fr.import("dmod");
            fr.import("dmod");
            return m;
        });
        Ref m = pyhost::call_from_c(f, pyhost::args({}));
        EXPECT_EQ(1, runs);
        EXPECT_TRUE(locals_is_globals);
        EXPECT_TRUE(listed_while_running);
        EXPECT_EQ("<module>", co_name);
        EXPECT_EQ(c.file ? c.file : "<dmod>", co_filename);
        PyObject *listed = PyDict_GetItemString(PyImport_GetModuleDict(), "dmod");
        if (c.raises) {
            EXPECT_FALSE(m);
            EXPECT_EQ("ValueError: in body", pyhost::fetch_error());
            EXPECT_EQ(nullptr, listed);
        } else {
            ASSERT_TRUE(m) << pyhost::fetch_error();
            EXPECT_EQ(m.get(), listed);
            PyObject *d = PyModule_GetDict(m);
            PyObject *file = PyDict_GetItemString(d, "__file__");
            EXPECT_EQ(c.file ? "'" + std::string(c.file) + "'" : "<none>",
                      file ? pyhost::repr(file) : "<none>");
            PyObject *helper = PyDict_GetItemString(d, "helper");
            ASSERT_NE(nullptr, helper);
            PyCodeObject *hc = (PyCodeObject *)PyFunction_GET_CODE(helper);
            EXPECT_STREQ(c.file ? c.file : "<dmod>", PyString_AS_STRING(hc->co_filename));
            Ref seven = pyhost::call(helper);
            EXPECT_EQ(7, pyhost::as_long(seven));
        }
        // The next case defines the same name again and needs its import to run the new body. The
        // body also refers to variables of this loop pass, so it must not stay registered after
        // them.
        pyhost::forget_module("dmod");
    }
}

// reload runs the body again in the same module object.
TEST_F(ProgramTest, ReloadRerunsTheBodyInTheSameModule) {
    std::vector<std::string> seen;
    pyhost::define_module("rmod", "/src/rmod.py", "/src/rmod.py", [&](Frame &fr) -> Ref {
        // The counter lives in the module's own globals. The second run finds 1 there and stores
        // 2, which shows that reload kept the dict; a fresh one would make seen "1", "1".
        PyObject *runs = PyDict_GetItemString(fr.globals(), "runs");
        long n = runs ? PyInt_AsLong(runs) + 1 : 1;
        Ref v = pyhost::integer(n);
        PyDict_SetItemString(fr.globals(), "runs", v);
        seen.push_back(std::to_string(n));
        return Ref();
    });
    Ref m(PyImport_ImportModule("rmod"));
    ASSERT_TRUE(m) << pyhost::fetch_error();
    Ref again(PyImport_ReloadModule(m));
    ASSERT_TRUE(again) << pyhost::fetch_error();
    EXPECT_EQ(m.get(), again.get());
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), seen);
    pyhost::forget_module("rmod");
}

// An exception leaving a thread's function is reported as the thread module does.
TEST_F(ProgramTest, UnhandledExceptionInThreadIsPrinted) {
    Ref boom = fn(code_spec("boom", 4), [](Frame &fr) -> Ref {
        fr.line(5);
        fr.raise(PyExc_ValueError, "in thread");
    });
    std::string text;
    {
        pyhost::Capture err = pyhost::Capture::stderr_();
        Ref r = pyhost::run_script("/src/main.py", "main.py", [&](Frame &fr) -> Ref {
            fr.join(fr.start_thread(boom));
            return Ref();
        });
        // The script itself succeeds: the exception ends in the thread that raised it and does not
        // reach the one that joins.
        ASSERT_TRUE(r) << pyhost::fetch_error();
        // Copied out while the capture is still in scope, since the checks come after it has
        // ended.
        text = err.text();
    }
    // The function's address differs from run to run, so the text is compared in two pieces: up to
    // "at ", and from the closing ">" onwards.
    std::string head = "Unhandled exception in thread started by <function boom at ";
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_NE(std::string::npos,
              text.find(">\nTraceback (most recent call last):\n"
                        "  File \"/src/prog.py\", line 5, in boom\n"
                        "ValueError: in thread\n"))
        << text;
}

// run_script: __main__ with __file__, sys.argv, module-level code as the outermost
// frame of the thread.
TEST_F(ProgramTest, RunScriptMakesMainModuleCode) {
    std::string argv, file;
    bool outermost = false, locals_is_globals = false;
    Ref r = pyhost::run_script("/src/script.py", "script.py", [&](Frame &fr) -> Ref {
        PyFrameObject *f = fr.frame();
        // Two conditions together: no frame lies below this one, and it is the one the thread is
        // currently running.
        outermost = f->f_back == nullptr && PyThreadState_Get()->frame == f;
        locals_is_globals = f->f_locals == f->f_globals;
        argv = pyhost::repr(PySys_GetObject((char *)"argv"));
        file = pyhost::repr(PyDict_GetItemString(fr.globals(), "__file__"));
        return pyhost::integer(3);
    });
    ASSERT_TRUE(r) << pyhost::fetch_error();
    // The value returned by the script's body comes back as the result of run_script.
    EXPECT_EQ(3, pyhost::as_long(r));
    EXPECT_TRUE(outermost);
    EXPECT_TRUE(locals_is_globals);
    EXPECT_EQ("['script.py']", argv);
    EXPECT_EQ("'/src/script.py'", file);
}

TEST_F(ProgramTest, RunExitfuncCallsItOnce) {
    int calls = 0;
    Ref exitfunc = pyhost::native("exitfunc", [&](PyObject *) -> PyObject * {
        calls++;
        Py_RETURN_NONE;
    });
    PySys_SetObject((char *)"exitfunc", exitfunc);
    // Called twice on purpose: the count must stay at 1, and sys.exitfunc must be gone afterwards.
    pyhost::run_exitfunc();
    pyhost::run_exitfunc();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(nullptr, PySys_GetObject((char *)"exitfunc"));
    PyErr_Clear();
}

// The sys.settrace protocol: the global function gets call events, f_trace the
// others; its result becomes f_trace; a failing local function removes tracing.
TEST_F(ProgramTest, SettraceTrampoline) {
    std::vector<std::string> seen;
    Ref local;
    int fail_on_line = -1;
    // Turns the trace arguments (frame, event, arg) into a string such as "local exception f:2
    // KeyError". The last word is added whenever arg is a tuple, as it is for an exception's
    // (type, value, traceback); f returns no tuple, so its return event has no such word. The
    // frame returned is borrowed from the argument tuple.
    auto describe = [&](const char *who, PyObject *a) {
        PyFrameObject *f = (PyFrameObject *)PyTuple_GET_ITEM(a, 0);
        std::string e = std::string(who) + " " + PyString_AS_STRING(PyTuple_GET_ITEM(a, 1)) + " " +
                        PyString_AS_STRING(f->f_code->co_name) + ":" + std::to_string(f->f_lineno);
        PyObject *arg = PyTuple_GET_ITEM(a, 2);
        if (PyTuple_Check(arg)) e += " " + (short_type(PyTuple_GET_ITEM(arg, 1)));
        seen.push_back(e);
        return f;
    };
    local = pyhost::native("local", [&](PyObject *a) -> PyObject * {
        PyFrameObject *f = describe("local", a);
        // The initial -1 matches no line, so the first run never fails; the second run sets 2.
        if (f->f_lineno == fail_on_line) {
            PyErr_SetString(PyExc_RuntimeError, "local failed");
            return nullptr;
        }
        Py_INCREF(local.get());
        return local.get();
    });
    Ref global = pyhost::native("global", [&](PyObject *a) -> PyObject * {
        PyFrameObject *f = describe("global", a);
        // None for g's call event means g gets no local function. Its line, exception and return
        // events are therefore missing from the log, and the KeyError first shows up as the
        // exception event in f.
        if (strcmp(PyString_AS_STRING(f->f_code->co_name), "g") == 0) Py_RETURN_NONE;
        Py_INCREF(local.get());
        return local.get();
    });
    Ref g = fn(code_spec("g", 10), [](Frame &fr) -> Ref {
        fr.line(11);
        fr.raise(PyExc_KeyError, "k");
    });
    Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
        fr.line(2);
        fr.try_except(
            5, [&] { fr.call(g, {}, 9); }, nullptr, [&] { fr.line(4); });
        return Ref();
    });

    pyhost::settrace(global);
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ((std::vector<std::string>{"global call f:1", "local line f:2", "global call g:10",
                                        "local exception f:2 KeyError", "local line f:4",
                                        "local return f:4"}),
              seen);

    seen.clear();
    // In the second run the line event at f:2 raises, and the error leaves f as if its own code
    // had failed. Nothing more is logged, not even an exception or return event for f, because
    // tracing is already off by then.
    fail_on_line = 2;
    r = pyhost::call_from_c(f, pyhost::args({}));
    EXPECT_FALSE(r);
    EXPECT_EQ("RuntimeError: local failed", pyhost::fetch_error());
    EXPECT_EQ((std::vector<std::string>{"global call f:1", "local line f:2"}), seen);
    EXPECT_EQ(nullptr, PyThreadState_Get()->c_tracefunc) << "a failing trace function is removed";
    pyhost::settrace(nullptr);
}

// A local trace function that answers None leaves the frame's f_trace as it was: the
// 2.5 trampoline only replaces f_trace with a result other than None, so the frame
// keeps getting its line and return events.
TEST_F(ProgramTest, SettraceLocalNoneKeepsTheFrameTraced) {
    std::vector<std::string> seen;
    Ref local;
    local = pyhost::native("local", [&](PyObject *a) -> PyObject * {
        PyFrameObject *f = (PyFrameObject *)PyTuple_GET_ITEM(a, 0);
        seen.push_back(std::string(PyString_AS_STRING(PyTuple_GET_ITEM(a, 1))) + " " +
                       std::to_string(f->f_lineno));
        // Checked at each event, so it also covers those that come after the first None answer.
        EXPECT_EQ(local.get(), f->f_trace);
        Py_RETURN_NONE;
    });
    Ref global = pyhost::native("global", [&](PyObject *) -> PyObject * {
        Py_INCREF(local.get());
        return local.get();
    });
    Ref f = fn(code_spec("f", 1), [&](Frame &fr) -> Ref {
        fr.line(2);
        fr.line(3);
        return Ref();
    });
    pyhost::settrace(global);
    Ref r = pyhost::call_from_c(f, pyhost::args({}));
    // Tracing is switched off before the assertion, which may leave the test early while the trace
    // functions still refer to its locals.
    pyhost::settrace(nullptr);
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ((std::vector<std::string>{"line 2", "line 3", "return 3"}), seen);
}

// FastToLocals mirrors bound fast locals into f_locals (dropping unbound names);
// LocalsToFast copies back what the dict holds and, with clear, unbinds the rest.
TEST_F(ProgramTest, FastLocalsExchange) {
    // The names take the fast slots in order: a is 0, b is 1, c is 2. The frame is never executed;
    // the test works on its slots directly.
    Ref code = pyhost::make_code(code_spec("f", 1, {"a", "b", "c"}), nullptr);
    PyFrameObject *f = PyFrame_New(PyThreadState_Get(), (PyCodeObject *)code.get(), globals_, nullptr);
    ASSERT_NE(nullptr, f);
    Ref frame((PyObject *)f);
    Frame fr(f);
    EXPECT_EQ(nullptr, f->f_locals) << "a function frame starts without a locals dict";
    PyFrame_LocalsToFast(f, 1);  // nothing to copy from
    Ref one = pyhost::integer(1), three = pyhost::integer(3), ten = pyhost::integer(10);
    fr.set_fast(0, one);
    PyFrame_FastToLocals(f);  // makes the dict
    ASSERT_NE(nullptr, f->f_locals);
    EXPECT_EQ(one.get(), fr.fast(0));
    fr.set_fast(2, three);
    // Slot 1 is unbound, so the next FastToLocals must delete this entry rather than keep the 10.
    PyDict_SetItemString(f->f_locals, "b", ten);  // stale
    PyFrame_FastToLocals(f);
    EXPECT_EQ("{'a': 1, 'c': 3}", pyhost::repr(f->f_locals));

    // The dict is now {'a': 10}, while the slots still hold a = 1, b unbound and c = 3.
    PyDict_SetItemString(f->f_locals, "a", ten);
    PyDict_DelItemString(f->f_locals, "c");
    struct Case {
        int clear;
        PyObject *a, *b, *c;
    } cases[] = {{0, ten, nullptr, three}, {1, ten, nullptr, nullptr}};
    // Both cases work on the same frame, so their order counts. With clear 0, a becomes 10 and c
    // keeps its 3 although the dict lacks it; with clear 1, c is unbound as well. The other way
    // round, c would already be gone when clear 0 is checked.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.clear);
        PyFrame_LocalsToFast(f, k.clear);
        EXPECT_EQ(k.a, fr.fast(0));
        EXPECT_EQ(k.b, fr.fast(1));
        EXPECT_EQ(k.c, fr.fast(2));
    }
    // The frame attribute f_locals brings the dict up to date first.
    fr.set_fast(1, one);
    // Only slot 1 was changed, not the dict, so 'b': 1 can appear only if reading the attribute
    // copies the slots over.
    Ref locals = pyhost::getattr((PyObject *)f, "f_locals");
    EXPECT_EQ("{'a': 10, 'b': 1}", pyhost::repr(locals));
}

}  // namespace
