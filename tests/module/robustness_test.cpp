// Whatever a client passes and in whatever order it drives the commands, the module
// must not crash the program it debugs and must keep the C API's result protocol: a
// result with no error pending, or NULL with an error set. The reference accounting
// of the fixture catches what a call leaks.
#include "testlib/hosttest.h"

#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pyhost::Frame;
using pyhost::Ref;

constexpr int kAllDepths = 0xffffff;
constexpr const char *kFile = "/tmp/quarnel_robust/main.py";

// Every callable of the module's dictionary, so that a method added to the table is
// exercised without a change here.
std::vector<std::string> method_names(PyObject *mod) {
    std::vector<std::string> names;
    PyObject *dict = PyModule_GetDict(mod);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyString_Check(key) && PyCFunction_Check(value)) names.push_back(PyString_AsString(key));
    }
    return names;
}

// Calls the handler directly rather than through the host's call machinery, so that a
// slip in the protocol is seen as the module made it. Returns what is wrong, or "".
std::string call_handler(PyObject *fn, PyObject *args) {
    PyCFunction c = PyCFunction_GetFunction(fn);
    PyObject *r = c(PyCFunction_GetSelf(fn), args);
    std::string problem;
    if (r == nullptr && PyErr_Occurred() == nullptr) problem = "NULL without an error set";
    if (r != nullptr && PyErr_Occurred() != nullptr)
        problem = "a result with an error pending: " + pyhost::error_text();
    Py_XDECREF(r);
    PyErr_Clear();
    return problem;
}

struct OddArgs {
    std::string label;
    Ref args;
};

// Argument tuples no well-behaved client sends, each a shape or value some method
// might take for its own.
std::vector<OddArgs> odd_args(PyObject *frame, PyObject *noop, PyObject *imp, PyObject *hook) {
    using pyhost::integer;
    using pyhost::none;
    using pyhost::str;
    using pyhost::tuple;
    Ref f = Ref::borrow(frame), n = Ref::borrow(noop);
    Ref big = str(std::string(40000, 'a'));
    Ref nul = str(std::string("a\0b", 3));
    Ref file = str(kFile);
    Ref nones = Ref(PyTuple_New(13));
    for (int i = 0; i < 13; i++) {
        Py_INCREF(Py_None);
        PyTuple_SET_ITEM(nones.get(), i, Py_None);
    }
    Ref exc_tuple = tuple({Ref::borrow(PyExc_ValueError), none(), none()});
    // For the client's input wait and buffer copy: a file that is always readable, a
    // closed one, writable buffers, and list items without a usable descriptor.
    Ref devnull(PyFile_FromFile(fopen("/dev/null", "r"), (char *)"/dev/null", (char *)"r", fclose));
    Ref closed(PyFile_FromFile(fopen("/dev/null", "r"), (char *)"/dev/null", (char *)"r", fclose));
    Ref(PyObject_CallMethod(closed, (char *)"close", nullptr));
    Ref buf(PyBuffer_New(16)), empty_buf(PyBuffer_New(0));
    Ref view(PyBuffer_FromObject(buf, 4, 8));
    return {
        {"(/dev/null, [])", tuple({devnull, pyhost::list({})})},
        {"(/dev/null, [1, None])", tuple({devnull, pyhost::list({integer(1), none()})})},
        {"(/dev/null, [/dev/null])", tuple({devnull, pyhost::list({devnull})})},
        {"(closed file, [1])", tuple({closed, pyhost::list({integer(1)})})},
        {"(closed file, closed file)", tuple({closed, closed})},
        {"(buffer, INT_MIN, 'a\\0b')", tuple({buf, integer(INT_MIN), nul})},
        {"(buffer, INT_MAX, '')", tuple({buf, integer(INT_MAX), str("")})},
        {"(buffer, 16, 'a'*40000)", tuple({buf, integer(16), big})},
        {"(buffer, 0, view of itself)", tuple({buf, integer(0), view})},
        {"(empty buffer, 0, 'x')", tuple({empty_buf, integer(0), str("x")})},
        {"(frame, 1)", tuple({f, integer(1)})},
        {"(frame, INT_MIN)", tuple({f, integer(INT_MIN)})},
        {"()", tuple({})},
        {"(None,)", tuple({none()})},
        {"(1,)", tuple({integer(1)})},
        {"('x',)", tuple({str("x")})},
        {"(frame,)", tuple({f})},
        {"(frame, 'line', None)", tuple({f, str("line"), none()})},
        {"(frame, 'call', None)", tuple({f, str("call"), none()})},
        {"(frame, 'return', None)", tuple({f, str("return"), none()})},
        {"(frame, 'exception', (E, None, None))", tuple({f, str("exception"), exc_tuple})},
        {"(frame, 'exception', None)", tuple({f, str("exception"), none()})},
        {"(frame, '', None)", tuple({f, str(""), none()})},
        {"(frame, 'line')", tuple({f, str("line")})},
        {"(None, 'line', None)", tuple({none(), str("line"), none()})},
        {"(2**62,)", tuple({integer(1L << 62)})},
        {"(-1, -1)", tuple({integer(-1), integer(-1)})},
        {"(INT_MIN, INT_MAX)", tuple({integer(INT_MIN), integer(INT_MAX)})},
        {"(INT_MAX,)", tuple({integer(INT_MAX)})},
        {"('a'*40000, 1)", tuple({big, integer(1)})},
        {"('', 0, 1, 1, None, 0)", tuple({str(""), integer(0), integer(1), integer(1), none(), integer(0)})},
        {"13 Nones", nones},
        {"([], 1)", tuple({pyhost::list({}), integer(1)})},
        {"([1], 1, 1, 0, None, 0)",
         tuple({pyhost::list({integer(1)}), integer(1), integer(1), integer(0), none(), integer(0)})},
        {"(u'x', 1)", tuple({pyhost::unicode("x"), integer(1)})},
        {"('f', 1, 1, 0, u'c', 0)",
         tuple({str("f"), integer(1), integer(1), integer(0), pyhost::unicode("c"), integer(0)})},
        {"('a\\0b', 1)", tuple({nul, integer(1)})},
        {"('f', 1, 'a\\0b')", tuple({str("f"), integer(1), nul})},
        {"('f', 1, 1, 0, 'a\\0b', 0)", tuple({str("f"), integer(1), integer(1), integer(0), nul, integer(0)})},
        {"('f', 1, 1, 0, [], 0)", tuple({str("f"), integer(1), integer(1), integer(0), pyhost::list({}), integer(0)})},
        {"(file, -1)", tuple({file, integer(-1)})},
        {"(file, -5, 1)", tuple({file, integer(-5), integer(1)})},
        {"(file, 0, 1, 1, None, -1)", tuple({file, integer(0), integer(1), integer(1), none(), integer(-1)})},
        {"(file, INT_MIN, 1, 0, None, 0)",
         tuple({file, integer(INT_MIN), integer(1), integer(0), none(), integer(0)})},
        {"(file, INT_MAX, INT_MIN, INT_MAX, '', INT_MIN)",
         tuple({file, integer(INT_MAX), integer(INT_MIN), integer(INT_MAX), str(""), integer(INT_MIN)})},
        {"(file, 2, 1, 0, '', 0)", tuple({file, integer(2), integer(1), integer(0), str(""), integer(0)})},
        {"(file, 2, 1, 1, '1/0', 0)", tuple({file, integer(2), integer(1), integer(1), str("1/0"), integer(0)})},
        {"(file, 2, INT_MAX)", tuple({file, integer(2), integer(INT_MAX)})},
        {"(file, 2, INT_MIN)", tuple({file, integer(2), integer(INT_MIN)})},
        {"(file, 2, 'x +')", tuple({file, integer(2), str("x +")})},
        {"('a'*40000, 2, 1, 0, None, 0)", tuple({big, integer(2), integer(1), integer(0), none(), integer(0)})},
        {"(frame, frame, frame, frame)", tuple({f, f, f, f})},
        {"('sys', None, None, None)", tuple({str("sys"), none(), none(), none()})},
        {"('a'*40000, None, None, None)", tuple({big, none(), none(), none()})},
        // init-shaped: wrong kinds, then right kinds with odd values, then the module's own
        // import hook as the function it should forward to.
        {"init(ints, Nones)", tuple({integer(1), integer(2), integer(3), integer(4), integer(5), none(),
                                     none(), none(), none(), none(), none(), none()})},
        {"init(INT_MIN..INT_MAX)", tuple({integer(INT_MIN), integer(INT_MAX), integer(0), integer(INT_MIN),
                                          integer(INT_MAX), n, n, n, n, n, none(), Ref::borrow(imp)})},
        {"init(hook as default import)", tuple({integer(0), integer(0), integer(1), integer(0), integer(1), n, n,
                                                n, n, n, n, Ref::borrow(hook)})},
    };
}

struct Mode {
    const char *name;
    bool in_frame;  // the calls are made from inside a running program
    bool traced;    // and with tracing started before each one
    // init's first five arguments for the mode (the parked ones when empty).
    std::vector<int> settings;
};

// By name: the default printer would read the record's padding bytes.
void PrintTo(const Mode &mode, std::ostream *os) { *os << mode.name; }

const Mode kModes[] = {
    {"NoFrame", false, false, {}},
    {"TracedNoFrame", false, true, {}},
    {"Untraced", true, false, {}},
    {"Traced", true, true, {}},
    // idle on, continue_run drops tracing without breakpoints, import hook, no file
    // resolution, stops on unhandled exceptions.
    {"TracedOtherSettings", true, true, {1, 1, 1, 2, 0}},
};

class OddArgsTest : public ModuleTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(OddArgsTest, EveryMethodKeepsTheResultProtocol) {
    const Mode &mode = GetParam();
    if (!mode.settings.empty()) {
        const std::vector<int> &s = mode.settings;
        PyObject *n = noop();
        ok("init", {s[0], s[1], s[2], s[3], s[4], n, n, n, n, n, n, builtin_import()});
    }
    std::vector<std::string> names = method_names(mod());
    ASSERT_GE(names.size(), 27u);
    Ref hook = pyhost::getattr(mod(), "import_hook");
    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref start_args = pyhost::tuple({pyhost::integer(0), pyhost::integer(kAllDepths)});

    int calls = 0;
    auto sweep = [&](PyObject *frame, Frame *running) {
        std::vector<OddArgs> table = odd_args(frame, noop(), builtin_import(), hook.get());
        for (const std::string &name : names) {
            Ref fn = pyhost::getattr(mod(), name.c_str());
            for (const OddArgs &a : table) {
                SCOPED_TRACE(name + a.label);
                if (mode.traced) {
                    EXPECT_EQ("", call_handler(start.get(), start_args.get()));
                }
                EXPECT_EQ("", call_handler(fn.get(), a.args.get()));
                calls++;
                if (running) {
                    // The program goes on after each call: a line event (and, traced, the
                    // stop decision and the break decision) meets whatever state it left,
                    // now and then at a line number as odd as the arguments.
                    static const int kLines[] = {2, 2, 0, -1, INT_MIN, INT_MAX};
                    try {
                        running->line(kLines[calls % 6]);
                    } catch (const pyhost::PyErrorRaised &) {
                        ADD_FAILURE() << "the program's next line failed: " << pyhost::fetch_error();
                    }
                }
            }
        }
    };

    Ref frame;
    Ref r = pyhost::run_script(kFile, "main.py", [&](Frame &f) -> Ref {
        frame = Ref::borrow((PyObject *)f.frame());
        if (mode.in_frame) sweep(frame.get(), &f);
        return Ref();
    });
    EXPECT_TRUE(r) << pyhost::fetch_error();
    // Outside any program, the frame is one that has finished.
    if (!mode.in_frame) sweep(frame.get(), nullptr);
    EXPECT_GT(calls, 27 * 40);
    m("stop_trace");
    PyErr_Clear();
}

INSTANTIATE_TEST_SUITE_P(Modes, OddArgsTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- commands in odd orders

struct OrderCase {
    const char *name;
    // What each stop runs, in turn (space-separated commands; the list repeats).
    std::vector<std::string> at_stops;
    // Breakpoints at lines of the program before it runs; "c" after the number gives
    // the condition hook(), whose call runs `in_condition`.
    std::vector<std::string> breaks;
    std::string in_condition;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

const OrderCase kOrders[] = {
    {"StopTraceThenStep", {"stop_trace step_into"}, {}, ""},
    {"ResetThenStepOver", {"step_into", "reset start step_over", "reset step_over"}, {}, ""},
    {"DestroyThenStepOut", {"step_into", "destroy start step_out", "destroy step_out"}, {}, ""},
    {"InitInsideTheCallback", {"step_into", "init start step_into", "init step_into"}, {}, ""},
    {"InitWithOtherCallbacks", {"init_noop start step_into"}, {}, ""},
    {"DestroyInitStart", {"destroy init start step_into"}, {}, ""},
    {"ClearAllBreaksAtABreak", {"clear_all_breaks continue_run"}, {"2", "3", "11"}, ""},
    {"BreaksOnTheStoppedLine", {"bp tbp step_over", "clear_here step_out", "clear_all_breaks bp_next continue_run"},
     {"2"}, ""},
    {"StepOutResetStartStop", {"step_into", "step_out reset start stop"}, {}, ""},
    {"TemporariesClearedBeforeTheReport", {"tbp tbp clear_all_breaks step_into", "get step_over"}, {}, ""},
    {"ChangeEverySetting", {"ignore disable enable cond_empty step_into", "tbp ignore step_out"}, {"2", "11"}, ""},
    {"StopTraceAndRestartFromACallback", {"stop_trace start stop_trace start step_into"}, {}, ""},
    {"FailingCallback", {"step_into", "fail"}, {}, ""},
    {"ExitFuncInsideTheCallback", {"step_into", "exitfunc step_into"}, {}, ""},
    // From a condition, which runs while the break decision walks the line's chain.
    {"SetBreakOnTheCurrentLine", {"continue_run"}, {"2c", "11c"}, "bp"},
    {"ConditionalBreakFromACondition", {"continue_run"}, {"2c", "11c"}, "cbp"},
    {"ClearAllBreaksFromACondition", {"continue_run"}, {"2c", "2", "11c"}, "clear_all_breaks"},
    {"ClearAndSetFromACondition", {"step_into"}, {"2c", "2", "11c"}, "clear_here bp tbp"},
    {"ResetFromACondition", {"continue_run"}, {"2c", "2", "3c"}, "reset start"},
    {"InitFromACondition", {"step_into"}, {"2c", "2", "11c"}, "init start"},
    {"DestroyFromACondition", {"continue_run"}, {"2c", "11c"}, "destroy"},
    {"StopTraceFromACondition", {"continue_run"}, {"2c", "3c"}, "stop_trace"},
    {"BreakHereFromACondition", {"continue_run"}, {"2c", "2"}, "break_here"},
};

class CommandOrderTest : public ModuleTest, public ::testing::WithParamInterface<OrderCase> {
protected:
    Ref line_cb, return_cb, exception_cb, hook;
    int stops = 0;
    int conditions = 0;

    void ReleaseBeforeCheck() override {
        ModuleTest::ReleaseBeforeCheck();
        line_cb = return_cb = exception_cb = hook = Ref();
    }

    Ref init_with(PyObject *line, PyObject *ret, PyObject *exc) {
        PyObject *n = noop();
        return m("init", {0, 0, 0, 0, 1, n, line, ret, exc, n, nullptr, builtin_import()});
    }

    // Runs the commands of `cmds` at the frame; false with the error set when one failed.
    bool run_commands(const std::string &cmds, PyFrameObject *frame) {
        std::istringstream in(cmds);
        std::string c;
        int line = frame->f_lineno;
        while (in >> c) {
            Ref r;
            if (c == "init")
                r = init_with(line_cb, return_cb, exception_cb);
            else if (c == "init_noop")
                r = init_with(noop(), noop(), noop());
            else if (c == "start")
                r = m("start_trace", {0, kAllDepths});
            else if (c == "bp")
                r = m("set_break", {kFile, line, 1, 0, nullptr, 0});
            else if (c == "tbp")
                r = m("set_break", {kFile, line, 1, 1, nullptr, 0});
            else if (c == "cbp")
                r = m("set_break", {kFile, line, 1, 0, "hook()", 0});
            else if (c == "bp_next")
                r = m("set_break", {kFile, line + 1, 1, 0, nullptr, 0});
            else if (c == "clear_here")
                r = m("clear_breaks", {kFile, line});
            else if (c == "ignore")
                r = m("ignore_breaks", {kFile, line, 1});
            else if (c == "disable" || c == "enable")
                r = m("enable_breaks", {kFile, line, c == "enable"});
            else if (c == "cond_empty")
                r = m("set_breaks_cond", {kFile, line, ""});
            else if (c == "get")
                r = m("get_file_breaks", {kFile});
            else if (c == "break_here")
                r = m("break_here", {(PyObject *)frame});
            else if (c == "fail")
                PyErr_SetString(PyExc_ValueError, "from the client");
            else
                r = m(c.c_str());
            if (!r) return false;
        }
        return true;
    }

    PyObject *at_stop(PyObject *args) {
        const OrderCase &c = GetParam();
        PyFrameObject *frame = (PyFrameObject *)PyTuple_GetItem(args, 0);
        if (frame == nullptr || !PyFrame_Check((PyObject *)frame)) return nullptr;
        // Bounded: a command list that keeps stopping ends in a free run.
        std::string cmds = ++stops > 40 ? "continue_run" : c.at_stops[(stops - 1) % c.at_stops.size()];
        if (!run_commands(cmds, frame)) return nullptr;
        Py_RETURN_NONE;
    }
};

// main: 1 start_trace; 2 g(); 3 g(); 4 try: raise KeyError except; 5
// g:   10; 11 try: raise ValueError except; 12
TEST_P(CommandOrderTest, NoCrashNoLeakNoBrokenProtocol) {
    const OrderCase &c = GetParam();
    auto cb = [this](const char *name) {
        return pyhost::native(name, [this](PyObject *a) { return at_stop(a); });
    };
    line_cb = cb("line_cb");
    return_cb = cb("return_cb");
    exception_cb = cb("exception_cb");
    hook = pyhost::native("hook", [this](PyObject *) -> PyObject * {
        PyFrameObject *frame = PyEval_GetFrame();
        if (frame == nullptr) Py_RETURN_TRUE;
        conditions++;
        if (!run_commands(GetParam().in_condition, frame)) return nullptr;
        Py_RETURN_TRUE;
    });
    ASSERT_TRUE(init_with(line_cb, return_cb, exception_cb)) << pyhost::fetch_error();
    for (const std::string &b : c.breaks) {
        bool cond = b.back() == 'c';
        ok("set_break", {kFile, std::stoi(b), 1, 0, cond ? pyhost::Arg("hook()") : pyhost::Arg(nullptr), 0});
    }

    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref r = pyhost::run_script(kFile, "main.py", [&](Frame &f) -> Ref {
        PyDict_SetItemString(f.globals(), "hook", hook);
        pyhost::CodeSpec cs;
        cs.name = "g";
        cs.filename = kFile;
        cs.firstlineno = 10;
        Ref g = pyhost::make_function(pyhost::make_code(cs, [](Frame &g) -> Ref {
                                          g.line(10);
                                          g.line(11);
                                          g.try_except(20, [&] { g.raise(PyExc_ValueError, "boom"); },
                                                       Frame::matches(PyExc_ValueError));
                                          g.line(12);
                                          return Ref();
                                      }),
                                      f.globals());
        f.line(1);
        f.call(start, {0, kAllDepths});
        f.line(2);
        f.call(g);
        f.line(3);
        f.call(g);
        f.line(4);
        f.try_except(30, [&] { f.raise(PyExc_KeyError, "k"); }, Frame::matches(PyExc_KeyError));
        f.line(5);
        return Ref();
    });
    // A failing callback fails the program where it stopped; that is the client's doing.
    if (!r) {
        std::string e = pyhost::fetch_error();
        if (std::string(c.name) != "FailingCallback") ADD_FAILURE() << "the program failed: " << e;
    }
    PyObject *main_mod = PyDict_GetItemString(PyImport_GetModuleDict(), "__main__");
    if (main_mod != nullptr && PyDict_GetItemString(PyModule_GetDict(main_mod), "hook") != nullptr)
        PyDict_DelItemString(PyModule_GetDict(main_mod), "hook");
    // The case reached what it is about: at least one stop, and its condition ran.
    EXPECT_GT(stops, 0);
    EXPECT_TRUE(c.in_condition.empty() || conditions > 0) << "the condition never ran";
    EXPECT_NO_PY_ERROR();
    m("stop_trace");
    PyErr_Clear();
}

INSTANTIATE_TEST_SUITE_P(Orders, CommandOrderTest, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------- before init

// Before the first init the state record is as the loader left it. Only a fresh
// process has the module in that state, so the sweep runs in a child of its own,
// which exits with the number of protocol slips (and dies if a call crashes).
int sweep_before_init() {
    PyObject *mod = load_tracer_module();
    if (mod == nullptr) return 100;
    int problems = 0;
    Ref hook = pyhost::getattr(mod, "import_hook");
    Ref noop = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    PyObject *imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    Ref r = pyhost::run_script(kFile, "main.py", [&](Frame &f) -> Ref {
        std::vector<OddArgs> table = odd_args((PyObject *)f.frame(), noop.get(), imp, hook.get());
        for (const std::string &name : method_names(mod)) {
            if (name == "init") continue;  // the first success ends the state under test
            Ref fn = pyhost::getattr(mod, name.c_str());
            for (const OddArgs &a : table) {
                std::string problem = call_handler(fn.get(), a.args.get());
                if (!problem.empty()) {
                    fprintf(stderr, "%s%s: %s\n", name.c_str(), a.label.c_str(), problem.c_str());
                    problems++;
                }
                f.line(2);
            }
        }
        return Ref();
    });
    if (!r) {
        fprintf(stderr, "the program failed: %s\n", pyhost::fetch_error().c_str());
        problems++;
    }
    return problems;
}

class BeforeInitTest : public HostTest {};

TEST_F(BeforeInitTest, NoMethodCrashesOrBreaksTheProtocol) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(sweep_before_init()), ::testing::ExitedWithCode(0), "");
}

// What the methods that need init's tables answer without them: the commands that
// would make something refuse, those that only look or remove find nothing.
int answers_before_init() {
    PyObject *mod = load_tracer_module();
    if (mod == nullptr) return 100;
    struct Case {
        const char *method;
        Ref args;
        const char *answer;  // repr of the result, or the error's type name
    };
    Ref r = pyhost::run_script(kFile, "main.py", [&](Frame &f) -> Ref {
        Ref frame = Ref::borrow((PyObject *)f.frame());
        const Case cases[] = {
            {"set_break", pyhost::args({kFile, 2, 1, 0, nullptr, 0}), "RuntimeError"},
            {"start_trace", pyhost::args({0, kAllDepths}), "RuntimeError"},
            {"get_frame_file", pyhost::args({frame}), "RuntimeError"},
            {"connect_module_scan", pyhost::args({}), "RuntimeError"},
            {"get_new_imports", pyhost::args({}), "RuntimeError"},
            {"register_module", pyhost::args({frame}), "RuntimeError"},
            {"get_breaks", pyhost::args({kFile, 2}), "[]"},
            {"get_file_breaks", pyhost::args({kFile}), "[]"},
            {"clear_breaks", pyhost::args({kFile, 2}), "None"},
            {"enable_breaks", pyhost::args({kFile, 2, 1}), "None"},
            {"clear_all_breaks", pyhost::args({}), "None"},
            {"break_here", pyhost::args({frame}), "False"},
            {"get_tracing", pyhost::args({}), "0"},
        };
        int wrong = 0;
        for (const Case &c : cases) {
            Ref fn = pyhost::getattr(mod, c.method);
            Ref res(PyObject_Call(fn, c.args, nullptr));
            std::string got = res ? pyhost::repr(res) : pyhost::fetch_error();
            got = got.substr(0, got.find(':'));
            if (got != c.answer) {
                fprintf(stderr, "%s: %s, expected %s\n", c.method, got.c_str(), c.answer);
                wrong++;
            }
        }
        return pyhost::integer(wrong);
    });
    return r ? (int)pyhost::as_long(r) : 100;
}

TEST_F(BeforeInitTest, CommandsThatNeedInitRefuseOrFindNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(answers_before_init()), ::testing::ExitedWithCode(0), "");
}

// init's arguments: callbacks that do nothing, and the built-in __import__ (the
// tuple holds the callback).
Ref plain_init_args() {
    Ref noop = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    PyObject *imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    PyObject *n = noop.get();
    return pyhost::args({0, 0, 0, 0, 1, n, n, n, n, n, n, imp});
}

// The stepping commands work before init (they only set frame fields); the first init
// must release what they hold instead of overwriting it.
int none_references_kept_by_first_init() {
    PyObject *mod = load_tracer_module();
    if (mod == nullptr) return 100;
    Ref init_args = plain_init_args();
    Ref none_args = pyhost::args({});
    Py_ssize_t before = Py_None->ob_refcnt;
    for (const char *step : {"step_into", "step_out", "stop"}) {
        Ref fn = pyhost::getattr(mod, step);
        call_handler(fn, none_args);
    }
    Ref init = pyhost::getattr(mod, "init");
    if (!call_handler(init, init_args).empty()) return 101;
    // init's four frame fields (bottom, stop, return, current) hold None, nothing else does.
    return (int)(Py_None->ob_refcnt - before);
}

TEST_F(BeforeInitTest, FirstInitReleasesWhatEarlierStepsHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(none_references_kept_by_first_init()), ::testing::ExitedWithCode(4), "");
}

// The exception type setters work before init too: the tuple each stored must be
// released by the first init, which starts with neither, not kept for ever.
int type_tuples_kept_by_first_init() {
    PyObject *mod = load_tracer_module();
    if (mod == nullptr) return 100;
    Ref init_args = plain_init_args();
    struct Setter {
        const char *set;
        const char *get;
    };
    const Setter setters[] = {
        {"set_always_stop_excepts", "get_always_stop_excepts"},
        {"set_never_stop_excepts", "get_never_stop_excepts"},
    };
    std::vector<Ref> tuples;
    for (const Setter &s : setters) {
        Ref types = pyhost::tuple({Ref::borrow(PyExc_KeyError)});
        Ref fn = pyhost::getattr(mod, s.set);
        if (!call_handler(fn, pyhost::args({types})).empty()) return 101;
        tuples.push_back(types);
    }
    Ref init = pyhost::getattr(mod, "init");
    if (!call_handler(init, init_args).empty()) return 102;
    int kept = 0;
    for (size_t i = 0; i < tuples.size(); i++) {
        // Only the test's own reference is left, and init's state has no types.
        if (tuples[i]->ob_refcnt != 1) {
            fprintf(stderr, "%s: %ld references after init\n", setters[i].set,
                    (long)tuples[i]->ob_refcnt);
            kept++;
        }
        Ref get = pyhost::getattr(mod, setters[i].get);
        Ref got(PyObject_Call(get, pyhost::args({}), nullptr));
        if (!got || !PyTuple_Check(got.get()) || PyTuple_GET_SIZE(got.get()) != 0) kept++;
    }
    return kept;
}

TEST_F(BeforeInitTest, FirstInitReleasesTheExceptionTypesSetBeforeIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(type_tuples_kept_by_first_init()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
