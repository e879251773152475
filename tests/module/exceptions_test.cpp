// The exception stop rules on programs that raise: the rules in order under each
// mode, ignored locations, the fixed sre_parse.py ignore, the recursion headroom,
// the methods that set the policy, and programs from real life. The programs carry
// the 2.5 compiler's bytecode (written by the test assembler) where the handler
// analysis reads it.
#include "client.h"
#include "breakpoints_testutil.h"
#include "testlib/pyasm.h"

#include "host/src/internal.h"

#include <filesystem>
#include <fstream>

namespace exctest {

using namespace moduletest;
using pyasm::Asm;

namespace {

// The programs' file exists, so that samefile can tell another spelling of it.
constexpr const char *kExcFile = "/tmp/quarnel_exc/main.py";

constexpr int kNever = 0, kAlways = 1, kUnhandled = 2;

PyObject *builtin(const char *name) { return PyDict_GetItemString(PyEval_GetBuiltins(), name); }

// A function whose code object is the assembler's.
Ref asm_func(Frame &f, const char *name, int firstline, const Asm &a, pyhost::Body body,
             const char *filename = kExcFile) {
    pyhost::CodeSpec cs;
    cs.name = name;
    cs.filename = filename;
    cs.firstlineno = firstline;
    cs.code = a.bytes();
    cs.lnotab = a.lnotab(firstline);
    cs.names = a.names();
    cs.varnames = a.varnames();
    for (const std::string &k : a.consts())
        cs.consts.push_back(k == "None" ? pyhost::none() : pyhost::str(k));
    Ref code = pyhost::make_code(cs, std::move(body));
    return pyhost::make_function(code, f.globals());
}

// g: 21 raise <type>          (LOAD_GLOBAL type; RAISE_VARARGS 1)
Ref raiser(Frame &f, PyObject *type, const char *filename = kExcFile, int line = 21) {
    Asm a;
    a.konst("None");
    a.line(line);
    a.load_name(PyExceptionClass_Check(type) ? class_name(type) : "E");
    int at = a.op(pyasm::RAISE_VARARGS, 1);
    Ref t = Ref::borrow(type);
    return asm_func(f, "g", line - 1, a, [t, at, line](Frame &g) -> Ref {
        g.line(line);
        g.at(at);
        g.raise(t.get());
    }, filename);
}

}  // namespace

// f's shape: 11 try: 12 g() (or raise <type> in f itself) / 13 except <clause>: 14 pass.
struct Shape {
    const char *clause;  // nullptr: no try statement; "": a bare except; else a builtin class name
    bool raise_in_f;
};

class ExceptionsTest : public ClientTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories("/tmp/quarnel_exc");
        std::ofstream(kExcFile) << "# the traced program\n";
        ClientTest::SetUp();
    }
    void TearDown() override {
        Py_SetRecursionLimit(1000);
        ClientTest::TearDown();
    }

    // Only the exception stops of the log.
    std::vector<std::string> exception_stops() const {
        std::vector<std::string> out;
        for (const std::string &s : log)
            if (s.rfind("exception", 0) == 0) out.push_back(s);
        return out;
    }

    // init in `mode`, then main: 1 start_trace; 2 f(), where make_f makes f (and
    // what it calls) in main's frame. Returns what left the program, cleared.
    std::string run_main(int mode, const std::function<Ref(Frame &m)> &make_f) {
        init_ok();
        ok("set_exception_mode", {mode});
        Ref start = pyhost::getattr(mod(), "start_trace");
        pyhost::run_script(kExcFile, "main.py", [&](Frame &m) -> Ref {
            Ref f = make_f(m);
            m.line(1);
            m.call(start, {0, kAllDepths});
            m.line(2);
            m.call(f);
            return Ref();
        });
        std::string error = pyhost::fetch_error();  // what left the program is the program's
        ok("stop_trace");
        return error;
    }

    // run_main with f of this shape. The first stop (line main:2, where tracing
    // starts) is answered with `first`, the others with `then`.
    std::string run_shape(const Shape &shape, PyObject *raised, int mode, const char *first = "continue_run") {
        commands = {first};
        return run_main(mode, [&](Frame &m) -> Ref {
            Ref g = raiser(m, raised);
            Asm a;
            a.konst("None");
            a.line(11);
            int act = -1;
            auto action = [&](Asm &a) {
                a.line(12);
                if (shape.raise_in_f) {
                    a.load_name(class_name(raised));
                    act = a.op(pyasm::RAISE_VARARGS, 1);
                } else {
                    act = a.call_stmt("g");
                }
            };
            pyasm::TryOffsets t;
            if (shape.clause) {
                pyasm::Clause c;
                if (*shape.clause) c.type = pyasm::load(shape.clause);
                t = pyasm::try_except(a, action, {c});
            } else {
                action(a);
            }
            Ref typ = Ref::borrow(raised);
            return asm_func(m, "f", 10, a, [&shape, act, t, g, typ](Frame &fr) -> Ref {
                auto body = [&] {
                    fr.line(12);
                    fr.at(act);
                    if (shape.raise_in_f) fr.raise(typ.get());
                    fr.call(g);
                };
                if (!shape.clause) {
                    body();
                } else {
                    PyObject *cls = *shape.clause ? builtin(shape.clause) : nullptr;
                    fr.try_except(t.handler, body, cls ? Frame::matches(cls) : nullptr, [&] { fr.line(14); });
                }
                return Ref();
            });
        });
    }

    long exiting() { return pyhost::as_long(ok("exiting_on_exception")); }
};

struct RuleCase {
    const char *name;
    int mode;
    std::vector<const char *> always, never;  // builtin class names
    Shape shape;
    const char *raised;
    const char *first;  // the answer to the first stop: continue_run, or step_into to step
    std::vector<std::string> stops;
    long exiting;
};

TEST_F(ExceptionsTest, RulesInOrderUnderEachMode) {
    const Shape none_{nullptr, false}, catch_value{"ValueError", false}, catch_exception{"Exception", false},
        catch_key{"KeyError", false}, bare{"", false};
    const Shape own_exception{"Exception", true}, own_value{"ValueError", true}, own_bare{"", true};
    const std::vector<std::string> all3 = {"exception g:21 ValueError", "exception f:12 ValueError",
                                           "exception main:2 ValueError"};
    const std::vector<std::string> g_f = {"exception g:21 ValueError", "exception f:12 ValueError"};
    const std::vector<RuleCase> cases = {
        // kExcNeverStop: only the bottom frame and the always-stop types stop.
        {"never: caught", kNever, {}, {}, catch_value, "ValueError", "continue_run", {}, 0},
        {"never: leaves the bottom frame", kNever, {}, {}, none_, "ValueError", "continue_run",
         {"exception main:2 ValueError"}, 1},
        {"never: leaves the bottom frame while stepping", kNever, {}, {}, none_, "ValueError", "step_into", all3,
         0},
        {"mode 7 acts as never", 7, {}, {}, catch_value, "ValueError", "continue_run", {}, 0},
        {"mode 7, leaving the bottom frame", 7, {}, {}, none_, "ValueError", "continue_run",
         {"exception main:2 ValueError"}, 1},
        // kExcAlwaysStop: every event, never-stop types included; the flag stays 0.
        {"always: caught", kAlways, {}, {}, catch_value, "ValueError", "continue_run", g_f, 0},
        {"always: never-stop type has no effect", kAlways, {}, {"ValueError"}, none_, "ValueError",
         "continue_run", all3, 0},
        // kExcUnhandledStop: by the handler analysis out to the bottom frame.
        {"unhandled: caught by name", kUnhandled, {}, {}, catch_value, "ValueError", "continue_run", {}, 0},
        {"unhandled: caught by a base class", kUnhandled, {}, {}, catch_exception, "ValueError", "continue_run",
         {}, 0},
        {"unhandled: caught by a bare except", kUnhandled, {}, {}, bare, "ValueError", "continue_run", {}, 0},
        {"unhandled: another clause", kUnhandled, {}, {}, catch_key, "ValueError", "continue_run", all3, 1},
        {"unhandled: never-stop wins over always-stop", kUnhandled, {"ValueError"}, {"ValueError"}, catch_key,
         "ValueError", "continue_run", {}, 0},
        {"unhandled: never-stop subclass match", kUnhandled, {}, {"StandardError"}, none_, "ValueError",
         "continue_run", {}, 0},
        // Always-stop types under kExcNeverStop: unless this frame names the class.
        {"always-stop, except Exception in the raising frame", kNever, {"ValueError"}, {}, own_exception,
         "ValueError", "continue_run", {"exception f:12 ValueError"}, 0},
        {"always-stop, except ValueError in the raising frame", kNever, {"ValueError"}, {}, own_value,
         "ValueError", "continue_run", {}, 0},
        {"always-stop, bare except in the raising frame", kNever, {"ValueError"}, {}, own_bare, "ValueError",
         "continue_run", {"exception f:12 ValueError"}, 0},
        {"always-stop, caught by name one frame up", kNever, {"ValueError"}, {}, catch_value, "ValueError",
         "continue_run", {"exception g:21 ValueError"}, 0},
        {"always-stop by a base class in the tuple", kNever, {"LookupError"}, {}, catch_exception, "KeyError",
         "continue_run", {"exception g:21 KeyError", "exception f:12 KeyError"}, 0},
        {"always-stop, another type", kNever, {"KeyError"}, {}, catch_value, "ValueError", "continue_run", {}, 0},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        then = c.first;
        auto types = [](const std::vector<const char *> &names) {
            Ref t(PyTuple_New((Py_ssize_t)names.size()));
            for (size_t i = 0; i < names.size(); i++) {
                Py_INCREF(builtin(names[i]));
                PyTuple_SET_ITEM(t.get(), (Py_ssize_t)i, builtin(names[i]));
            }
            return t;
        };
        // init clears the tuples: set them after it, through the program's first stop.
        Ref always = types(c.always), never = types(c.never);
        on_stop = [&](const std::string &kind, PyFrameObject *) {
            if (kind == "line" && log.size() == 1) {
                ok("set_always_stop_excepts", {always});
                ok("set_never_stop_excepts", {never});
            }
        };
        run_shape(c.shape, builtin(c.raised), c.mode, c.first);
        on_stop = nullptr;
        EXPECT_EQ(expect(c.stops), exception_stops());
        EXPECT_EQ(c.exiting, exiting());
        EXPECT_EQ(c.mode, pyhost::as_long(ok("get_exception_mode")));
    }
}

// The flag, once set, stays set until reset or init, which also clear the tuples
// and the ignored locations; the mode survives reset.
TEST_F(ExceptionsTest, ResetAndInitClearThePolicyStateButNotTheMode) {
    run_shape({nullptr, false}, PyExc_ValueError, kUnhandled);
    ASSERT_EQ(1, exiting());
    ok("set_always_stop_excepts", {pyhost::tuple({Ref::borrow(PyExc_KeyError)})});
    ok("set_never_stop_excepts", {pyhost::tuple({Ref::borrow(PyExc_TypeError)})});
    ok("ignore_exception_loc", {kExcFile, 21, 1});
    ok("reset");
    EXPECT_EQ(0, exiting());
    EXPECT_EQ("()", pyhost::repr(ok("get_always_stop_excepts")));
    EXPECT_EQ("()", pyhost::repr(ok("get_never_stop_excepts")));
    EXPECT_EQ(0u, bptest::state().exc->filters.entry_count);
    EXPECT_EQ(kUnhandled, pyhost::as_long(ok("get_exception_mode")));

    run_shape({nullptr, false}, PyExc_ValueError, kUnhandled);  // run_shape inits again
    ASSERT_EQ(1, exiting());
    ok("set_always_stop_excepts", {pyhost::tuple({Ref::borrow(PyExc_KeyError)})});
    ok("ignore_exception_loc", {kExcFile, 21, 1});
    init_ok();
    EXPECT_EQ(0, exiting());
    EXPECT_EQ("()", pyhost::repr(ok("get_always_stop_excepts")));
    EXPECT_EQ(0u, bptest::state().exc->filters.entry_count);
}

TEST_F(ExceptionsTest, TupleSettersAndGetters) {
    init_ok();
    Ref t = pyhost::tuple({Ref::borrow(PyExc_ValueError), pyhost::str("oops")});
    for (const char *which : {"always", "never"}) {
        SCOPED_TRACE(which);
        std::string set = std::string("set_") + which + "_stop_excepts";
        std::string get = std::string("get_") + which + "_stop_excepts";
        EXPECT_EQ("()", pyhost::repr(ok(get.c_str())));
        ok(set.c_str(), {t});
        EXPECT_EQ(t.get(), ok(get.c_str()).get()) << "the tuple itself, items unexamined";
        ok(set.c_str(), {pyhost::tuple({})});
        EXPECT_EQ("()", pyhost::repr(ok(get.c_str())));
    }
    struct {
        const char *method;
        Ref args;
        const char *error;
    } refused[] = {
        {"set_always_stop_excepts", pyhost::args({pyhost::list({})}),
         "TypeError: set_always_stop_excepts() argument 1 must be tuple, not list"},
        {"set_never_stop_excepts", pyhost::args({}),
         "TypeError: set_never_stop_excepts() takes exactly 1 argument (0 given)"},
        {"get_always_stop_excepts", pyhost::args({1}),
         "TypeError: get_always_stop_excepts() takes exactly 0 arguments (1 given)"},
        {"get_never_stop_excepts", pyhost::args({1}),
         "TypeError: get_never_stop_excepts() takes exactly 0 arguments (1 given)"},
        {"set_exception_mode", pyhost::args({"x"}), "TypeError: an integer is required"},
        {"set_exception_mode", pyhost::args({}),
         "TypeError: tracer_set_exception_mode() takes exactly 1 argument (0 given)"},
        {"ignore_exception_loc", pyhost::args({kExcFile, 2}),
         "TypeError: tracer_ignore_exception_loc() takes exactly 3 arguments (2 given)"},
        {"get_exception_mode", pyhost::args({1, 2}), ""},
        {"clear_exception_ignores", pyhost::args({"x"}), ""},
        {"exiting_on_exception", pyhost::args({1}), ""},
    };
    ok("set_always_stop_excepts", {t});
    for (const auto &r : refused) {
        Ref fn = pyhost::getattr(mod(), r.method);
        Ref res(PyObject_Call(fn, r.args, nullptr));
        EXPECT_EQ(r.error, pyhost::fetch_error()) << r.method;
    }
    EXPECT_EQ(t.get(), ok("get_always_stop_excepts").get()) << "a refused call changed the tuple";
}

// ---------------------------------------------------------------- ignored locations

// g raises at kExcFile:21 and the exception passes through f and main: every one of
// those events is judged by the place of the raise.
TEST_F(ExceptionsTest, IgnoredLocationAppliesToTheRaiseAsItPropagates) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, int>> add, remove;
        std::vector<std::string> stops;
        unsigned entries;
    };
    const std::string other_spelling = "/tmp/quarnel_exc/../quarnel_exc/main.py";
    const std::vector<std::string> all3 = {"exception g:21 ValueError", "exception f:12 ValueError",
                                           "exception main:2 ValueError"};
    const std::vector<Case> cases = {
        {"ignored: no event stops", {{kExcFile, 21}}, {}, {}, 1},
        {"ignored under another spelling of the file", {{other_spelling, 21}}, {}, {}, 1},
        {"another line of the file", {{kExcFile, 12}}, {}, all3, 1},
        {"added twice, one record", {{kExcFile, 21}, {kExcFile, 21}}, {}, {}, 1},
        {"removed by its exact name", {{kExcFile, 21}}, {{kExcFile, 21}}, all3, 0},
        {"not removed by another spelling", {{kExcFile, 21}}, {{other_spelling, 21}}, {}, 1},
        {"two spellings, one removed", {{other_spelling, 21}, {kExcFile, 22}, {kExcFile, 21}}, {{other_spelling, 21}},
         all3, 1},
        {"removing what was never added", {}, {{kExcFile, 21}}, all3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        on_stop = [&](const std::string &kind, PyFrameObject *) {
            if (kind != "line" || log.size() != 1) return;
            for (auto &a : c.add) ok("ignore_exception_loc", {a.first, a.second, 1});
            for (auto &r : c.remove) ok("ignore_exception_loc", {r.first, r.second, 0});
        };
        run_shape({nullptr, false}, PyExc_ValueError, kAlways);
        on_stop = nullptr;
        EXPECT_EQ(expect(c.stops), exception_stops());
        EXPECT_EQ(c.entries, bptest::state().exc->filters.entry_count);
    }
    // A record added while stopped applies to the rest of the same propagation.
    log.clear();
    on_stop = [&](const std::string &kind, PyFrameObject *) {
        if (kind == "exception" && log.size() == 2) ok("ignore_exception_loc", {kExcFile, 21, 1});
    };
    run_shape({nullptr, false}, PyExc_ValueError, kAlways);
    EXPECT_EQ(expect({"exception g:21 ValueError"}), exception_stops());
    ok("clear_exception_ignores");
    EXPECT_EQ(0u, bptest::state().exc->filters.entry_count);
}

// The place of the raise is found by the line table: a frame that has had no line
// event since tracing started (here tracing starts on the raising line itself) still
// holds a stale C f_lineno.
TEST_F(ExceptionsTest, IgnoredLocationFoundByTheLineTable) {
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored);
        log.clear();
        init_ok();
        ok("set_exception_mode", {kAlways});
        if (ignored) ok("ignore_exception_loc", {kExcFile, 31, 1});
        Ref start = pyhost::getattr(mod(), "start_trace");
        pyhost::run_script(kExcFile, "main.py", [&](Frame &m) -> Ref {
            Asm a;
            a.konst("None");
            a.line(31);
            a.load_name("start_trace");
            a.op(pyasm::CALL_FUNCTION, 2);
            a.op(pyasm::POP_TOP);
            a.load_name("ValueError");
            int at = a.op(pyasm::RAISE_VARARGS, 1);
            Ref h = asm_func(m, "h", 30, a, [&](Frame &fr) -> Ref {
                fr.line(31);  // untraced: f_lineno stays 30
                fr.call(start, {0, kAllDepths});
                fr.at(at);
                fr.raise(PyExc_ValueError);
            });
            m.try_except(40, [&] { m.call(h); }, nullptr);
            return Ref();
        });
        ok("stop_trace");
        EXPECT_EQ(ignored ? std::vector<std::string>{} : expect({"exception h:30 ValueError", "exception main:1 ValueError"}),
                  exception_stops());
    }
}

// The fixed ignore: line 137 of any file whose name ends in sre_parse.py, in every
// mode and also when stepping would stop there.
TEST_F(ExceptionsTest, SreParseLine137IsNeverReported) {
    struct {
        const char *file;
        int line;
        bool ignored;
    } cases[] = {
        {"/usr/lib/python2.5/sre_parse.py", 137, true},
        {"/usr/lib/python2.5/sre_parse.py", 136, false},
        {"/usr/lib/python2.5/sre_parse.py", 138, false},
        {"/tmp/my_sre_parse.py", 137, true},  // no check of the character before
        {"/tmp/sre_parse.pyw", 137, false},
        {"/tmp/re_parse.py", 137, false},
    };
    for (const auto &c : cases) {
        for (const char *first : {"continue_run", "step_into"}) {
            SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line) + " " + first);
            log.clear();
            init_ok();
            ok("set_exception_mode", {kAlways});
            commands = {first};
            then = first;
            Ref start = pyhost::getattr(mod(), "start_trace");
            pyhost::run_script(kExcFile, "main.py", [&](Frame &m) -> Ref {
                Ref g = raiser(m, PyExc_IndexError, c.file, c.line);
                m.line(1);
                m.call(start, {0, kAllDepths});
                m.line(2);
                m.try_except(40, [&] { m.call(g); }, nullptr);
                return Ref();
            });
            PyErr_Clear();
            ok("stop_trace");
            std::vector<std::string> stops = exception_stops();
            EXPECT_EQ(c.ignored ? 0u : 2u, stops.size());
        }
    }
    then = "continue_run";
}

// ---------------------------------------------------------------- recursion headroom

TEST_F(ExceptionsTest, RecursionLimitRaisedDuringTheCallbackOnly) {
    struct {
        const char *name;
        PyObject *type;
        const char *message;
        bool callback_fails;
        int limit_in_callback;
    } cases[] = {
        {"recursion error", PyExc_RuntimeError, "maximum recursion depth exceeded", false, 1050},
        {"recursion error, longer text", PyExc_RuntimeError, "maximum recursion depth exceeded in cmp", false, 1050},
        {"recursion error, the callback fails", PyExc_RuntimeError, "maximum recursion depth exceeded", true, 1050},
        {"another RuntimeError", PyExc_RuntimeError, "maximum recursion", false, 1000},
        {"the text under another type", PyExc_ValueError, "maximum recursion depth exceeded", false, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::vector<int> limits;
        init_ok();
        ok("set_exception_mode", {kAlways});
        commands = {"continue_run"};
        on_stop = [&](const std::string &kind, PyFrameObject *) {
            if (kind != "exception") return;
            limits.push_back(Py_GetRecursionLimit());
            if (c.callback_fails) PyErr_SetString(PyExc_KeyError, "callback failed");
        };
        Ref start = pyhost::getattr(mod(), "start_trace");
        std::string program_error;
        pyhost::run_script(kExcFile, "main.py", [&](Frame &m) -> Ref {
            m.line(1);
            m.call(start, {0, kAllDepths});
            m.line(2);
            m.try_except(40, [&] {
                // As the interpreter raises it: the value is the bare str.
                Ref text = pyhost::str(c.message);
                PyErr_SetObject(c.type, text);
                m.raise_pending();
            }, nullptr, [&] { program_error = pyhost::str_of(PyThreadState_Get()->exc_value); });
            return Ref();
        });
        on_stop = nullptr;
        PyErr_Clear();
        ok("stop_trace");
        ASSERT_EQ(1u, limits.size());
        EXPECT_EQ(c.limit_in_callback, limits[0]);
        EXPECT_EQ(1000, Py_GetRecursionLimit());
        EXPECT_EQ(c.callback_fails ? "'callback failed'" : c.message, program_error);
    }
}

// ---------------------------------------------------------------- programs from real life

// An exception caught by a try in a library module two frames up, in unhandled-only
// mode: lib.load() catches IOError around parse(), which calls read(), which raises.
TEST_F(ExceptionsTest, CaughtInALibraryTwoFramesUp) {
    const char *lib_file = "/tmp/quarnel_exc/lib.py";
    init_ok();
    ok("set_exception_mode", {kUnhandled});
    Ref start = pyhost::getattr(mod(), "start_trace");
    pyhost::run_script(kExcFile, "main.py", [&](Frame &m) -> Ref {
        Ref read = raiser(m, PyExc_IOError, lib_file, 31);
        Asm p;
        p.konst("None");
        p.line(26);
        int call_read = p.call_stmt("read");
        Ref parse = asm_func(m, "parse", 25, p, [&](Frame &fr) -> Ref {
            fr.line(26);
            fr.call(read, {}, call_read);
            return Ref();
        }, lib_file);
        Asm l;
        l.konst("None");
        l.line(21);
        int call_parse = -1;
        pyasm::TryOffsets t = pyasm::try_except(l, [&](Asm &a) { a.line(22); call_parse = a.call_stmt("parse"); },
                                                {{pyasm::load("IOError"), pyasm::bind_to("e"), nullptr}});
        Ref load = asm_func(m, "load", 20, l, [&](Frame &fr) -> Ref {
            fr.line(21);
            fr.try_except(t.handler, [&] {
                fr.line(22);
                fr.call(parse, {}, call_parse);
            }, Frame::matches(PyExc_IOError), [&] { fr.line(24); });
            return Ref();
        }, lib_file);
        m.line(1);
        m.call(start, {0, kAllDepths});
        m.line(2);
        m.call(load);
        m.line(3);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(expect({"line main:2", "quit"}), log);
}

// A re-raise from a finally: cleanup runs and the exception goes on, with no event
// for the re-raise; the caller's except ValueError catches it, so nothing stops in
// unhandled-only mode; without that clause each frame's event stops.
TEST_F(ExceptionsTest, ReraiseFromAFinally) {
    for (bool caught : {true, false}) {
        SCOPED_TRACE(caught);
        log.clear();
        init_ok();
        ok("set_exception_mode", {kUnhandled});
        Ref start = pyhost::getattr(mod(), "start_trace");
        pyhost::run_script(kExcFile, "main.py", [&](Frame &m) -> Ref {
            Ref g = raiser(m, PyExc_ValueError);
            Asm a;
            a.konst("None");
            a.line(11);
            int call = -1;
            int fin = pyasm::try_finally(a, [&](Asm &a) { a.line(12); call = a.call_stmt("g"); },
                                         [](Asm &a) { a.line(14); a.call_stmt("cleanup"); });
            Ref f = asm_func(m, "f", 10, a, [&](Frame &fr) -> Ref {
                fr.line(11);
                fr.try_finally(fin, [&] {
                    fr.line(12);
                    fr.call(g, {}, call);
                }, [&] { fr.line(14); });
                return Ref();
            });
            Asm ma(true);
            ma.line(1);
            ma.call_stmt("start_trace");
            ma.line(2);
            int mcall = -1;
            pyasm::TryOffsets t = pyasm::try_except(ma, [&](Asm &a) { a.line(3); mcall = a.call_stmt("f"); },
                                                    {{pyasm::load(caught ? "ValueError" : "KeyError"), nullptr,
                                                      nullptr}});
            // The script's own code object carries no bytecode; run the program as
            // a function of the script so that its try is readable.
            Ref prog = asm_func(m, "prog", 1, ma, [&](Frame &p) -> Ref {
                p.line(1);
                p.call(start, {1, kAllDepths});
                p.line(2);
                p.try_except(t.handler, [&] {
                    p.line(3);
                    p.call(f, {}, mcall);
                }, Frame::matches(caught ? PyExc_ValueError : PyExc_KeyError));
                return Ref();
            });
            m.call(prog);
            return Ref();
        });
        PyErr_Clear();
        ok("stop_trace");
        if (caught) {
            EXPECT_EQ(std::vector<std::string>{}, exception_stops());
        } else {
            // The script's frame, below the bottom frame, had no line event since
            // tracing started: its stale f_lineno is its first line.
            EXPECT_EQ(expect({"exception g:21 ValueError", "exception f:12 ValueError",
                              "exception prog:3 ValueError", "exception main:1 ValueError"}),
                      exception_stops());
            EXPECT_EQ(0, exiting()) << "prog, the bottom frame, still had its try block";
        }
    }
}

// A KeyError cache miss caught in a loop (the dict look-up raises in C: the value is
// the raw tuple): neither unhandled-only mode nor KeyError as an always-stop type
// stops, since the loop's frame names KeyError.
TEST_F(ExceptionsTest, KeyErrorCacheMissCaughtInALoop) {
    for (int mode : {kUnhandled, kNever}) {
        SCOPED_TRACE(mode);
        log.clear();
        int misses = 0;
        run_main(mode, [&](Frame &m) -> Ref {
            // After init, which clears the tuples, and before tracing starts.
            if (mode == kNever) ok("set_always_stop_excepts", {pyhost::tuple({Ref::borrow(PyExc_KeyError)})});
            Asm a;
            a.konst("None");
            a.line(11);
            pyasm::TryOffsets t;
            int subscr = -1;
            pyasm::LoopOffsets l = pyasm::for_loop(a, pyasm::fast("keys"), pyasm::bind_to("k"),
                                                   [&](Asm &a, const std::string &top) {
                                                       pyasm::TryOptions o;
                                                       o.exit = pyasm::jump_to(top);
                                                       t = pyasm::try_except(a, [&](Asm &a) {
                                                           a.line(13);
                                                           a.load_fast("cache");
                                                           a.load_fast("k");
                                                           subscr = a.op(pyasm::BINARY_SUBSCR);
                                                           a.op(pyasm::POP_TOP);
                                                       }, {{pyasm::load("KeyError"), nullptr, nullptr}}, nullptr, o);
                                                   });
            return asm_func(m, "f", 10, a, [&misses, t, subscr, l](Frame &fr) -> Ref {
                Ref cache = pyhost::dict();
                Ref keys = pyhost::list({pyhost::str("a"), pyhost::str("b")});
                fr.line(11);
                fr.for_in(l.handler, l.for_iter, keys, [&](PyObject *k) {
                    fr.try_except(t.handler, [&] {
                        fr.line(13);
                        fr.at(subscr);
                        Ref v(PyObject_GetItem(cache, k));
                        if (!v) fr.raise_pending();
                    }, Frame::matches(PyExc_KeyError), [&] { misses++; });
                });
                return Ref();
            });
        });
        EXPECT_EQ(2, misses);
        EXPECT_EQ(std::vector<std::string>{}, exception_stops());
    }
}

// An exception at module level of an imported module, caught around the import: the
// module's frame is called by the importer's frame (the import machinery is C), so
// the walk finds the except clause there.
TEST_F(ExceptionsTest, ModuleLevelExceptionCaughtAroundTheImport) {
    const char *bad_file = "/tmp/quarnel_exc/badmod.py";
    pyhost::define_module("qd_badmod", bad_file, bad_file, [](Frame &b) -> Ref {
        b.line(3);
        b.raise(PyExc_ValueError, "bad module");
    });
    for (bool caught : {true, false}) {
        SCOPED_TRACE(caught);
        log.clear();
        run_main(kUnhandled, [&](Frame &m) -> Ref {
            Asm a;
            a.konst("None");
            a.line(11);
            int imp = -1;
            pyasm::TryOffsets t = pyasm::try_except(a, [&](Asm &a) {
                a.line(12);
                a.konst("-1");
                imp = a.op(pyasm::IMPORT_NAME, a.name("qd_badmod"));
            }, {{pyasm::load(caught ? "ValueError" : "ImportError"), nullptr, nullptr}});
            return asm_func(m, "f", 10, a, [caught, t, imp](Frame &fr) -> Ref {
                fr.line(11);
                fr.try_except(t.handler, [&] {
                    fr.line(12);
                    fr.at(imp);
                    fr.import("qd_badmod");
                }, Frame::matches(caught ? PyExc_ValueError : PyExc_ImportError));
                return Ref();
            });
        });
        if (caught) {
            EXPECT_EQ(std::vector<std::string>{}, exception_stops());
        } else {
            EXPECT_EQ(expect({"exception <module>:3 ValueError", "exception f:12 ValueError",
                              "exception main:2 ValueError"}),
                      exception_stops());
        }
    }
    pyhost::forget_module("qd_badmod");
}

// A thread's uncaught exception: only the thread that started tracing is traced, so
// it never stops, and exiting_on_exception stays 0.
TEST_F(ExceptionsTest, AnotherThreadsUncaughtExceptionNeverStops) {
    init_ok();
    ok("set_exception_mode", {kUnhandled});
    pyhost::Capture err = pyhost::Capture::stderr_();
    Ref start = pyhost::getattr(mod(), "start_trace");
    pyhost::run_script(kExcFile, "main.py", [&](Frame &m) -> Ref {
        Ref worker = raiser(m, PyExc_ValueError);
        m.line(1);
        m.call(start, {0, kAllDepths});
        m.line(2);
        pyhost::ThreadHandle t = m.start_thread(worker);
        m.line(3);
        m.join(t);
        m.line(4);
        return Ref();
    });
    ok("stop_trace");
    EXPECT_EQ(std::vector<std::string>{}, exception_stops());
    EXPECT_EQ(0, exiting());
    EXPECT_NE(std::string::npos, err.text().find("ValueError")) << err.text();
}

// Exceptions that C code catches after a Python callee raised them (hasattr over a
// raising __getattr__, getattr with a default, list() over a __getitem__ sequence).
// The stand-in keeps no value stack in a running frame (f_stacktop stays set), so the
// walk cannot see the C function between and counts the call as direct: it stops at
// the raise (the real interpreter's suite has the answer without a stop). A for loop
// over the same sequence ends at FOR_ITER and does not stop.
TEST_F(ExceptionsTest, ExceptionsCaughtInCCountAsUnhandled) {
    struct Case {
        const char *name;
        bool in_for_loop;
        std::vector<std::string> stops;
    } cases[] = {
        {"caught by C code (hasattr, getattr with a default, list())", false,
         {"exception g:21 IndexError"}},
        {"ending a for loop at FOR_ITER", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        run_main(kUnhandled, [&](Frame &m) -> Ref {
            Ref getitem = raiser(m, PyExc_IndexError);
            // What hasattr and getattr(o, n, default) do: call, and clear what it raised.
            Ref c_caller = pyhost::native("c_caller", [getitem](PyObject *) -> PyObject * {
                Ref r = pyhost::call(getitem);
                if (!r && PyErr_ExceptionMatches(PyExc_IndexError)) PyErr_Clear();
                Py_RETURN_NONE;
            });
            Asm a;
            a.konst("None");
            a.line(11);
            pyasm::LoopOffsets l;
            int call = -1;
            if (c.in_for_loop) {
                l = pyasm::for_loop(a, pyasm::fast("seq"), pyasm::bind_to("x"),
                                    [](Asm &, const std::string &) {});
            } else {
                call = a.call_stmt("c_caller");
            }
            return asm_func(m, "f", 10, a, [&c, l, call, getitem, c_caller](Frame &fr) -> Ref {
                fr.line(11);
                if (c.in_for_loop) {
                    // A sequence iterator as C implements it: next() calls the
                    // Python-level __getitem__ and turns its IndexError into the end.
                    Ref it;
                    Ref methods = pyhost::dict();
                    Ref iter_fn = pyhost::native("__iter__", [&](PyObject *) -> PyObject * {
                        Py_INCREF(it.get());
                        return it.get();
                    });
                    Ref next = pyhost::native("next", [&](PyObject *) -> PyObject * {
                        Ref r = pyhost::call(getitem);
                        if (!r && PyErr_ExceptionMatches(PyExc_IndexError)) {
                            PyErr_Clear();
                            PyErr_SetNone(PyExc_StopIteration);
                        }
                        return nullptr;
                    });
                    PyDict_SetItemString(methods, "__iter__", iter_fn);
                    PyDict_SetItemString(methods, "next", next);
                    Ref cls(_PyHost_NewStyleClass("SeqIter", methods));
                    it = pyhost::call(cls);
                    fr.for_in(l.handler, l.for_iter, it, [](PyObject *) {});
                    PyDict_Clear(methods);
                    it = Ref();
                } else {
                    fr.call(c_caller, {}, call);
                }
                return Ref();
            });
        });
        EXPECT_EQ(c.stops, exception_stops());
    }
}

// A failing exception callback fails the event: the program sees the callback's
// error at the raise.
TEST_F(ExceptionsTest, FailingExceptionCallbackFailsTheEvent) {
    on_stop = [this](const std::string &kind, PyFrameObject *) {
        if (kind == "exception" && exception_stops().size() == 1)
            PyErr_SetString(PyExc_KeyError, "from the callback");
    };
    std::string error = run_shape({nullptr, false}, PyExc_ValueError, kAlways);
    on_stop = nullptr;
    EXPECT_EQ(expect({"exception g:21 ValueError", "exception f:12 KeyError", "exception main:2 KeyError"}),
              exception_stops());
    EXPECT_EQ("KeyError: 'from the callback'", error);
}

}  // namespace exctest
