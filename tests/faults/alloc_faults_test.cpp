// A debugging session run again and again, with the first, then the second, ... of
// the allocations the module makes failing: its own heap blocks and the objects the
// host makes for its code. After each run nothing may have crashed or leaked
// (references, objects, blocks); the call that met the failure raised MemoryError and
// left the tracer's state as it found it, or went on by its documented fallback; an
// event that met it failed with MemoryError; and the breakpoint store never holds a
// half-made breakpoint nor loses one.
#include "faults/alloc_seam.h"
#include "faults/tracer_state.h"
#include "module/client.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {

// The module this executable loads.
const tracerstate::View &view() {
    static tracerstate::View v = [] {
        load_tracer_module();
        return tracerstate::view_of(QUARNEL_MODULE_DIR "/quarnel25pydebug.so");
    }();
    return v;
}
std::string describe() { return tracerstate::describe(view()); }
std::set<long> store_ids(std::vector<std::string> *problems) {
    return tracerstate::store_ids(view(), problems);
}
using pyhost::Frame;
using pyhost::Ref;

constexpr int kAllDepths = 0xffffff;

class FailedAllocations : public ModuleTest {
protected:
    // ---- what a run saw
    std::vector<std::string> problems;
    std::vector<std::string> log;  // the stops, for the run without a failure
    std::string where_failed;      // the step in which the chosen allocation failed
    // The breakpoints the client believes exist: set, not cleared, not reported fired.
    std::set<long> model;
    std::map<long, std::pair<std::string, int>> places;

    std::string main_file, mod_file;
    Ref input_file;  // a file object over a regular file: input is always there
    Ref line_cb, return_cb, exception_cb, idle_cb, quit_cb, import_cb;
    // What the client does at each stop, in order; once they run out, continue_run.
    using Command = std::function<bool(PyFrameObject *)>;
    std::vector<Command> commands;
    size_t next_command = 0;
    // Module calls under way: a callback they make (the import callback of a scan
    // at the start of tracing) sees the store before the client's books are kept.
    int calls_running = 0;

    void problem(const std::string &text) { problems.push_back(text); }

    // A module method called as the client calls it. When it fails with the chosen
    // allocation it must raise MemoryError and leave the state as it was; without
    // one it must succeed. The error is left set for the caller.
    Ref call(const char *method, std::initializer_list<pyhost::Arg> items = {}) {
        std::string before = describe();
        long refused_before = faults::refused();
        calls_running++;
        Ref r = m(method, items);
        calls_running--;
        bool fired_here = faults::refused() > refused_before;
        if (fired_here && where_failed.empty()) where_failed = method;
        if (r) {
            if (PyErr_Occurred())
                problem(std::string(method) + ": a result with an error set: " +
                        pyhost::fetch_error());
            return r;
        }
        if (!PyErr_Occurred()) {
            problem(std::string(method) + ": NULL without an error");
            PyErr_SetString(PyExc_SystemError, "NULL without an error");
            return r;
        }
        if (!fired_here) {
            problem(std::string(method) + " failed without a failed allocation: " +
                    pyhost::error_text());
            return r;
        }
        if (!PyErr_ExceptionMatches(PyExc_MemoryError))
            problem(std::string(method) + " met the failed allocation and raised " +
                    pyhost::error_text());
        std::string after = describe();
        if (after != before)
            problem(std::string(method) + " failed but changed the state:\n--- before\n" + before +
                    "--- after\n" + after);
        return r;
    }

    // The same at the top level of the session: the error is dropped there.
    Ref command(const char *method, std::initializer_list<pyhost::Arg> items = {}) {
        Ref r = call(method, items);
        PyErr_Clear();
        return r;
    }

    long set_break(const std::string &file, int line, int enabled, int temporary,
                   const char *cond, int ignore, bool keep_error = false) {
        Ref r = call("set_break", {file, line, enabled, temporary,
                                   cond ? pyhost::Arg(cond) : pyhost::Arg(nullptr), ignore});
        if (!r) {
            if (!keep_error) PyErr_Clear();
            return -1;
        }
        long id = PyInt_AsLong(r.get());
        model.insert(id);
        places[id] = {file, line};
        return id;
    }

    void forget_place(const std::string &file, int line) {
        for (auto it = model.begin(); it != model.end();) {
            if (places[*it] == std::make_pair(file, line))
                it = model.erase(it);
            else
                ++it;
        }
    }

    // The client's bookkeeping is what the store must agree with, at every step.
    void check_store(const char *when) {
        std::set<long> ids = store_ids(&problems);
        if (ids != model) {
            std::ostringstream s;
            s << when << ": the store holds";
            for (long id : ids) s << " " << id;
            s << " but the client set";
            for (long id : model) s << " " << id;
            problem(s.str());
        }
    }

    PyObject *stop(const char *kind, PyObject *args) {
        Py_ssize_t n = PyTuple_Size(args);
        PyFrameObject *frame = (PyFrameObject *)PyTuple_GetItem(args, 0);
        PyObject *lists = PyTuple_GetItem(args, n - 1);
        if (!frame || !lists || !PyTuple_Check(lists)) return nullptr;
        PyObject *fired = PyTuple_GetItem(lists, 0);
        for (Py_ssize_t i = 0; i < PyList_Size(fired); i++) model.erase(PyInt_AsLong(PyList_GetItem(fired, i)));
        log.push_back(std::string(kind) + " " + PyString_AsString(frame->f_code->co_name) + ":" +
                      std::to_string(frame->f_lineno));
        check_store(kind);
        if (next_command < commands.size()) {
            if (!commands[next_command++](frame)) return nullptr;
        } else if (!call("continue_run")) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }

    void make_callbacks() {
        line_cb = pyhost::native("line_cb", [this](PyObject *a) { return stop("line", a); });
        return_cb = pyhost::native("return_cb", [this](PyObject *a) { return stop("return", a); });
        exception_cb =
            pyhost::native("exception_cb", [this](PyObject *a) { return stop("exception", a); });
        idle_cb = pyhost::native("idle_cb", [this](PyObject *) -> PyObject * {
            log.push_back("idle");
            Py_RETURN_NONE;
        });
        quit_cb = pyhost::native("quit_cb", [this](PyObject *) -> PyObject * {
            log.push_back("quit");
            Py_RETURN_NONE;
        });
        import_cb = pyhost::native("import_cb", [this](PyObject *a) -> PyObject * {
            PyObject *mod = PyTuple_GetItem(a, 0);
            log.push_back(std::string("import ") + (mod ? PyModule_GetName(mod) : "?"));
            if (calls_running == 0) check_store("import");
            Py_RETURN_NONE;
        });
    }

    // A whole program under the tracer: its failure must be the chosen allocation's.
    // `leaves_with`: the exception the program ends with when nothing fails.
    void program(const char *label, pyhost::Body body, PyObject *leaves_with = nullptr) {
        long refused_before = faults::refused();
        Ref r = pyhost::run_script(main_file.c_str(), "main.py", body);
        bool fired_here = faults::refused() > refused_before;
        if (!r && leaves_with != nullptr && PyErr_ExceptionMatches(leaves_with)) {
            PyErr_Clear();
        } else if (!r) {
            bool memory = PyErr_ExceptionMatches(PyExc_MemoryError);
            std::string text = pyhost::fetch_error();
            if (!memory || !fired_here)
                problem(std::string(label) + " failed: " + text);
            else if (where_failed.empty())
                where_failed = std::string(label) + " (an event)";
        } else if (fired_here && where_failed.empty()) {
            where_failed = std::string(label) + " (an event, by its fallback)";
        }
        check_store(label);
        // As the client does when the program ends.
        command("stop_trace");
    }

    bool has(const char *method) { return PyObject_HasAttrString(mod(), method) != 0; }

    // Inside a stop: the client's own services, where the module has them.
    bool client_services(PyFrameObject *frame) {
        PyObject *fr = (PyObject *)frame;
        Ref buffer(PyBuffer_New(16));
        return (!has("CopyIntoBuffer") || call("CopyIntoBuffer", {buffer, 2, "data"})) &&
               (!has("WaitForInput") || call("WaitForInput", {input_file, pyhost::list({})})) &&
               (!has("locals_to_fast") || call("locals_to_fast", {fr})) &&
               (!has("PyFrame_LocalsToFast") || call("PyFrame_LocalsToFast", {fr, 0}));
    }

    // The exception policy, where the module has it: every mode, both type tuples,
    // an ignored location, a recursion-limit error, an exception leaving the
    // program.
    void exception_phase() {
        if (command("init", {0, 0, 1, 1, 1, idle_cb, line_cb, return_cb, exception_cb, quit_cb,
                             import_cb, builtin_import()}))
            model.clear();
        Ref value_error = pyhost::tuple({Ref::borrow(PyExc_ValueError)});
        Ref key_error = pyhost::tuple({Ref::borrow(PyExc_KeyError)});
        command("set_always_stop_excepts", {value_error});
        command("get_always_stop_excepts");
        command("set_never_stop_excepts", {key_error});
        command("get_never_stop_excepts");
        command("ignore_exception_loc", {main_file, 6, 1});
        command("get_exception_mode");
        commands.clear();
        next_command = 0;
        program("the exception program", [this](Frame &f) -> Ref {
            f.line(1);
            if (!call("start_trace", {0, kAllDepths})) throw pyhost::PyErrorRaised();
            Ref deep = function(f, "deep", 40, [](Frame &g) -> Ref {
                g.line(41);
                g.raise(PyExc_RuntimeError, "maximum recursion depth exceeded");
            });
            for (int mode : {1, 0, 2}) {
                if (!call("set_exception_mode", {mode})) throw pyhost::PyErrorRaised();
                f.line(2);
                f.try_except(
                    50, [&] { f.line(3); f.raise(PyExc_ValueError, "caught"); },
                    Frame::matches(PyExc_ValueError), [&] { f.line(4); });
                f.try_except(
                    60, [&] { f.line(5); f.raise(PyExc_KeyError, "caught"); }, nullptr,
                    [&] { f.line(5); });
                f.try_except(
                    70, [&] { f.line(6); f.raise(PyExc_TypeError, "ignored here"); }, nullptr,
                    [&] { f.line(7); });
                f.try_except(
                    80, [&] { f.line(8); f.call(deep); },
                    Frame::matches(PyExc_RuntimeError), [&] { f.line(9); });
            }
            f.line(10);
            f.raise(PyExc_LookupError, "leaves the program");
        }, PyExc_LookupError);
        command("exiting_on_exception");
        command("ignore_exception_loc", {main_file, 6, 0});
        command("ignore_exception_loc", {main_file, 7, 1});
        command("clear_exception_ignores");
        command("set_always_stop_excepts", {pyhost::tuple({})});
        command("get_always_stop_excepts");
    }

    Ref function(Frame &f, const char *name, int firstline, pyhost::Body body) {
        pyhost::CodeSpec cs;
        cs.name = name;
        cs.filename = main_file;
        cs.firstlineno = firstline;
        return pyhost::make_function(pyhost::make_code(cs, body), f.globals());
    }

    // The session: init, breakpoints of every kind, a program that hits them, steps
    // into, over and out of a function, raises and catches, imports a module with a
    // breakpoint and runs long enough to call the idle callback; then the listings,
    // a reset, a second program, the exit function and destroy.
    void session() {
        model.clear();
        places.clear();
        next_command = 0;
        Ref r = command("init", {1000, 0, 1, 0, 1, idle_cb, line_cb, return_cb, exception_cb,
                                 quit_cb, import_cb, builtin_import()});
        if (!r) return;  // the tracer stays as it was, with no breakpoints
        command("set_autoquit", {1});
        set_break(main_file, 4, 1, 0, nullptr, 0);
        set_break(main_file, 6, 1, 1, "x > 0", 0);
        set_break(mod_file, 2, 1, 0, "1", 1);
        set_break(main_file, 8, 0, 0, nullptr, 0);
        command("enable_breaks", {main_file, 8, 1});
        command("ignore_breaks", {main_file, 4, 0});
        command("set_breaks_cond", {main_file, 4, "x == 1"});
        command("get_breaks", {main_file, 4});
        command("get_file_breaks", {main_file});
        check_store("after setting");

        auto then = [this](const char *method) -> Command {
            return [this, method](PyFrameObject *) { return (bool)call(method); };
        };
        commands = {
            then("continue_run"),  // line 2: the first line traced stops
            // line 4, the conditional breakpoint
            [this](PyFrameObject *frame) {
                PyObject *fr = (PyObject *)frame;
                return call("get_frame_file", {fr}) && call("break_here", {fr}) &&
                       call("is_botframe", {fr}) && call("get_breaks", {main_file, 4}) &&
                       client_services(frame) && call("step_into");
            },
            then("step_into"),  // line 5, which calls g
            then("step_out"),   // g's first line
            then("step_over"),  // g returns: the return callback
            // line 6: the temporary breakpoint fires while stepping
            [this](PyFrameObject *) {
                return call("get_file_breaks", {main_file}) && call("step_over");
            },
            then("continue_run"),  // line 7
            // line 8, the breakpoint enabled late: cleared, another one set
            [this](PyFrameObject *) {
                if (!call("clear_breaks", {main_file, 8})) return false;
                forget_place(main_file, 8);
                return set_break(main_file, 9, 1, 0, nullptr, 0, true) >= 0 && call("continue_run");
            },
            then("stop"),       // line 9
            then("step_into"),  // line 10
            then("step_into"),  // line 11
            // the exception raised on line 11
            [this](PyFrameObject *) {
                if (!call("clear_all_breaks")) return false;
                model.clear();
                return (bool)call("continue_run");
            },
        };

        pyhost::define_module("faultmod", mod_file.c_str(), mod_file, [](Frame &f) {
            f.line(1);
            f.line(2);
            f.line(3);
            return Ref();
        });
        program("the first program", [this](Frame &f) -> Ref {
            f.line(1);
            if (!call("start_trace", {0, kAllDepths})) throw pyhost::PyErrorRaised();
            PyDict_SetItemString(f.globals(), "x", pyhost::integer(1).get());
            f.line(2);
            f.import("faultmod");
            Ref busy = function(f, "busy", 30, [](Frame &g) {
                for (int i = 0; i < 120; i++) g.line(31);
                return Ref();
            });
            Ref g = function(f, "g", 20, [](Frame &g) {
                g.line(21);
                g.try_except(
                    30, [&] { g.line(22); g.raise(PyExc_ValueError, "caught in g"); },
                    Frame::matches(PyExc_ValueError), [&] { g.line(23); });
                g.line(24);
                return pyhost::integer(2);
            });
            f.line(3);
            f.call(busy);
            f.line(4);
            f.line(5);
            f.call(g);
            f.line(6);
            f.line(7);
            f.line(8);
            f.line(9);
            f.line(10);
            f.try_except(
                40, [&] { f.line(11); f.raise(PyExc_KeyError, "caught in main"); },
                Frame::matches(PyExc_KeyError), [&] { f.line(12); });
            f.line(13);
            return Ref();
        });
        command("get_tracing");
        // Module tracking, where the module has it.
        if (has("connect_module_scan")) command("connect_module_scan");
        if (has("get_new_imports")) command("get_new_imports");
        PyObject *imported = PyDict_GetItemString(PyImport_GetModuleDict(), "faultmod");
        if (has("register_module") && imported != nullptr) command("register_module", {imported});
        if (has("set_import_cb")) command("set_import_cb", {import_cb});
        // Another spelling of the imported module's file: resolved through a new
        // alias of its name.
        std::string alias = dir.path() + "//faultmod.py";
        set_break(alias, 3, 1, 0, nullptr, 0);
        command("get_file_breaks", {alias});
        command("get_file_breaks", {mod_file});
        if (command("reset")) model.clear();
        check_store("after reset");

        set_break(main_file, 2, 1, 0, nullptr, 0);
        commands = {then("step_over"), then("continue_run")};
        next_command = 0;
        program("the second program", [this](Frame &f) -> Ref {
            f.line(1);
            if (!call("start_trace", {0, kAllDepths})) throw pyhost::PyErrorRaised();
            f.line(2);
            f.line(3);
            f.line(4);
            return Ref();
        });

        // A client that lets the program run untraced while it has no breakpoints: an
        // import, or a breakpoint set from the program, brings tracing back.
        if (command("init", {0, 1, 1, 0, 1, idle_cb, line_cb, return_cb, exception_cb, quit_cb,
                             import_cb, builtin_import()}))
            model.clear();
        commands = {then("continue_run"), [this](PyFrameObject *) {
                        if (!call("clear_breaks", {main_file, 6})) return false;
                        forget_place(main_file, 6);
                        return (bool)call("continue_run");
                    }};
        next_command = 0;
        pyhost::define_module("faultmod2", mod_file.c_str(), mod_file, [](Frame &f) {
            f.line(1);
            return Ref();
        });
        program("the third program", [this](Frame &f) -> Ref {
            f.line(1);
            if (!call("start_trace", {0, kAllDepths})) throw pyhost::PyErrorRaised();
            f.line(2);  // stops: continue_run without breakpoints takes tracing out
            f.line(3);
            f.import("faultmod2");
            f.line(4);
            if (set_break(main_file, 6, 1, 0, nullptr, 0, true) < 0) f.raise_pending();
            f.line(5);
            f.line(6);  // stops, clears its breakpoint: tracing goes out again
            f.line(7);
            if (set_break(main_file, 8, 1, 0, nullptr, 0, true) < 0) f.raise_pending();
            f.line(8);
            return Ref();
        });
        if (has("set_exception_mode")) exception_phase();
        command("exitfunc");
        if (command("destroy")) model.clear();
        check_store("after destroy");
    }

    // Back to the parked tracer, with the allocations no longer failing.
    void settle() {
        faults::disarm();
        PyErr_Clear();
        ModuleTest::ReleaseBeforeCheck();
        PyObject *modules = PyImport_GetModuleDict();
        for (const char *name : {"faultmod", "faultmod2"})
            if (PyDict_GetItemString(modules, name) && PyDict_DelItemString(modules, name) != 0)
                PyErr_Clear();
        PyObject *main = PyDict_GetItemString(modules, "__main__");
        if (main && PyDict_DelItemString(PyModule_GetDict(main), "x") != 0) PyErr_Clear();
        // The line filter's bitmap lives as long as the process; a run whose failure
        // dropped it must not look like one that freed a block.
        Ref r = m("set_break", {main_file, 1, 1, 0, nullptr, 0});
        PyErr_Clear();
        r = m("clear_all_breaks");
        PyErr_Clear();
    }

    void every_allocation_in_turn(bool and_after);

    void ReleaseBeforeCheck() override {
        settle();
        line_cb = return_cb = exception_cb = idle_cb = quit_cb = import_cb = input_file = Ref();
        commands.clear();
    }

    moduletest::TempDir dir;
};

// Runs the session once without a failure, then once for each of its allocations with
// that one failing (and, with `and_after`, every later one too).
void FailedAllocations::every_allocation_in_turn(bool and_after) {
    pyhost::set_alloc_gate(&faults::object_gate);
    main_file = dir.file("main.py");
    mod_file = dir.file("faultmod.py");
    input_file = Ref(PyFile_FromFile(fopen(main_file.c_str(), "r"), (char *)main_file.c_str(),
                                     (char *)"r", fclose));
    make_callbacks();

    // A run that fails nothing, to count the allocations and to check that the session
    // goes where it should.
    settle();
    faults::arm(0);
    session();
    long total = faults::asked();
    settle();
    if (!problems.empty() || getenv("QUARNEL_FAULTS_VERBOSE"))
        for (const std::string &l : log) printf("  %s\n", l.c_str());
    ASSERT_EQ(std::vector<std::string>{}, problems);
    const std::vector<std::string> stops = {"import faultmod", "idle", "line <module>:4",
                                            "line <module>:5", "line g:21", "return g:24",
                                            "line <module>:6", "line <module>:7",
                                            "line <module>:8", "line <module>:9",
                                            "exception <module>:11", "import faultmod2",
                                            "line <module>:6", "line <module>:8"};
    std::vector<std::string> expected = stops;
    if (has("set_exception_mode")) {
        // The recursion-limit error where it is raised, and the exception leaving.
        expected.push_back("exception deep:41");
        expected.push_back("exception <module>:10");
        EXPECT_EQ(log.end(), std::find(log.begin(), log.end(), "exception <module>:6"))
            << "an exception at an ignored location stopped";
    }
    for (const std::string &s : expected) {
        bool found = false;
        for (const std::string &l : log) found = found || l.find(s) != std::string::npos || l == s;
        EXPECT_TRUE(found) << "the session never saw " << s;
    }
    if (HasFailure())
        for (const std::string &l : log) printf("  %s\n", l.c_str());
    ASSERT_GT(total, 50) << "the session made too few allocations to be a session";

    std::map<std::string, int> failed_in;
    for (long k = 1; k <= total; k++) {
        problems.clear();
        log.clear();
        where_failed.clear();
        pyhost::RefSnapshot before = pyhost::snapshot();
        size_t blocks_before = faults::live_blocks();

        faults::arm(k, and_after);
        session();
        bool fired = faults::fired();
        std::string kind = faults::fired_kind();
        settle();

        pyhost::RefSnapshot after = pyhost::snapshot();
        if (after.total != before.total || after.live != before.live)
            problems.push_back("references: total " + std::to_string(before.total) + " -> " +
                               std::to_string(after.total) + ", objects " +
                               std::to_string(before.live) + " -> " + std::to_string(after.live) +
                               "\n" + pyhost::describe_new_objects(before));
        if (faults::live_blocks() != blocks_before)
            problems.push_back("heap blocks: " + std::to_string(blocks_before) + " -> " +
                               std::to_string(faults::live_blocks()));
        if (!faults::foreign_release().empty())
            problems.push_back("released a block it never allocated: " + faults::foreign_release());
        if (fired) failed_in[where_failed.empty() ? "?" : where_failed]++;
        EXPECT_TRUE(fired) << "allocation " << k << " of " << total << " was never asked for";
        EXPECT_EQ(std::vector<std::string>{}, problems)
            << "allocation " << k << " of " << total << " (" << kind << ") failing in "
            << where_failed;
        if (HasFailure()) break;
    }
    // Where the failures landed: every step of the session must have had its turn.
    std::ostringstream where;
    for (const auto &w : failed_in) where << w.first << ": " << w.second << "\n";
    const char *const steps[] = {"init", "set_break", "get_breaks", "get_file_breaks",
                                 "get_frame_file", "reset", "destroy",
                                 "the first program (an event)"};
    if (getenv("QUARNEL_FAULTS_VERBOSE")) printf("%s", where.str().c_str());
    for (const char *step : steps)
        EXPECT_TRUE(and_after || failed_in.count(step))
            << step << " never met a failure; they met:\n" << where.str();
    pyhost::forget_module("faultmod");
    pyhost::forget_module("faultmod2");
    pyhost::set_alloc_gate(nullptr);
}

TEST_F(FailedAllocations, EveryAllocationOfASessionFailsInTurn) { every_allocation_in_turn(false); }

// Memory that stays exhausted: the failure handling meets failures of its own (the
// message of a MemoryError, the report of a failed callback).
TEST_F(FailedAllocations, EveryAllocationFailsFromEachPointOn) { every_allocation_in_turn(true); }

}  // namespace

namespace {

// The failures above reach every block only if no allocation bypasses the header:
// the module built on it must not call the C library's allocator at all.
class AllocationHeader : public HostTest {};

TEST_F(AllocationHeader, IsTheModulesOnlyWayToTheHeap) {
    std::string cmd = "nm -D --undefined-only " QUARNEL_MODULE_DIR "/quarnel25pydebug.so";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::set<std::string> undefined;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) {
        std::istringstream line(buf);
        std::string kind, name;
        line >> kind >> name;
        undefined.insert(name.substr(0, name.find('@')));
    }
    pclose(p);
    ASSERT_TRUE(undefined.count("CU_Malloc")) << "nm gave nothing useful for " << cmd;
    for (const char *fn : {"malloc", "calloc", "realloc", "free", "strdup", "strndup"})
        EXPECT_FALSE(undefined.count(fn)) << fn << " is called around the allocation header";
}

}  // namespace
