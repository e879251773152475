// The break decision as traced programs meet breakpoints: counts, temporaries,
// conditions, and the changed-breakpoint lists handed to the line callback.
#include "breakpoints_testutil.h"

#include "host/src/internal.h"
#include "testlib/heapcount.h"

#include <algorithm>
#include <functional>

namespace bptest {
namespace {

using pyhost::integer;

class BreakDecision : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        start_tracer(/*resolve_bp_files=*/1);
        script = tmp.file("script.py");
    }
    // The script passes `times` times over lines 5 and 6, then ends at line 9.
    void run_lines(int times) {
        run_traced(script, [&](Frame &f) {
            for (int i = 0; i < times; i++) {
                f.line(5);
                f.line(6);
            }
            f.line(9);
            return Ref();
        });
    }
    BpData data(long id, int line, long ignore, long hits, int temporary = 0,
                const std::string &cond = "<None>", int enabled = 1) {
        return {script, line, id, enabled, temporary, cond, ignore, hits};
    }
    // Binds a name in the program's globals until the program ends.
    struct Global {
        Global(Frame &f, const char *name, PyObject *value) : f_(f), name_(name) {
            PyDict_SetItemString(f.globals(), name, value);
        }
        ~Global() {
            if (PyDict_DelItemString(f_.globals(), name_) != 0) PyErr_Clear();
        }
        Frame &f_;
        const char *name_;
    };
    std::string script;
};

TEST_F(BreakDecision, IgnoreCountSkipsStopsButCountsEveryHit) {
    long id = set_break(script, 5, 1, 0, nullptr, 2);
    run_lines(3);
    ASSERT_EQ(std::vector<int>{5}, stop_lines());
    // Entered the changed list at its first hit; reported once, with the counts of the stop.
    EXPECT_EQ(std::vector<long>{}, stops[0].fired);
    EXPECT_EQ(std::vector<BpData>{data(id, 5, 0, 3)}, stops[0].changed);
    EXPECT_EQ((std::vector<std::vector<long>>{{id, 3, 0}}), counts(script, 5));
}

TEST_F(BreakDecision, BreakHereMethodNeverCounts) {
    long id = set_break(script, 5, 1, 0, nullptr, 2);
    std::vector<bool> answers;
    Ref ask = pyhost::native("ask", [&](PyObject *args) -> PyObject * {
        Ref r = m("break_here", {PyTuple_GetItem(args, 0)});
        answers.push_back(r && r.get() == Py_True);
        Py_RETURN_NONE;
    });
    // The program asks about its own frame, outside any trace event.
    ok("stop_trace");
    pyhost::run_script(script.c_str(), script, [&](Frame &f) {
        f.line(5);
        f.call(ask, {(PyObject *)f.frame()});
        f.line(6);
        f.call(ask, {(PyObject *)f.frame()});
        return Ref();
    });
    EXPECT_EQ((std::vector<bool>{true, false}), answers);
    EXPECT_EQ((std::vector<std::vector<long>>{{id, 0, 2}}), counts(script, 5));
    EXPECT_EQ(nullptr, state().bp->changed);
}

TEST_F(BreakDecision, TemporaryBreakpointIsReportedByIdAndFreed) {
    long id = set_break(script, 5, 1, 1);
    run_lines(2);
    ASSERT_EQ(std::vector<int>{5}, stop_lines());
    EXPECT_EQ(std::vector<long>{id}, stops[0].fired);
    EXPECT_TRUE(stops[0].changed.empty());
    EXPECT_TRUE(counts(script, 5).empty());
    EXPECT_EQ(0u, state().bp->table.entry_count);
    EXPECT_EQ(nullptr, state().bp->changed);
}

TEST_F(BreakDecision, TwoTemporariesFireInOneDecision) {
    long a = set_break(script, 5, 1, 1);
    long b = set_break(script, 5, 1, 1);
    long keep = set_break(script, 6);
    run_lines(2);
    ASSERT_EQ((std::vector<int>{5, 6, 6}), stop_lines());
    // Most recently entered first: the walk meets b, then a.
    EXPECT_EQ((std::vector<long>{a, b}), stops[0].fired);
    EXPECT_TRUE(stops[0].changed.empty());
    EXPECT_EQ(std::vector<BpData>{data(keep, 6, 0, 1)}, stops[1].changed);
    EXPECT_TRUE(stops[1].fired.empty());
    EXPECT_TRUE(chain(5).empty());
}

TEST_F(BreakDecision, TemporaryWithIgnoreCountFiresOnItsSecondHit) {
    long id = set_break(script, 5, 1, 1, nullptr, 1);
    run_lines(3);
    ASSERT_EQ(std::vector<int>{5}, stop_lines());
    EXPECT_EQ(std::vector<long>{id}, stops[0].fired);
    EXPECT_TRUE(stops[0].changed.empty());
}

TEST_F(BreakDecision, StepStopOnABreakpointLineCountsTheHitOnce) {
    long id = set_break(script, 5);
    ok("step_into");
    on_stop = [&](const std::string &, PyFrameObject *) { ok("step_into"); };
    run_traced(script, [&](Frame &f) {
        f.line(4);
        f.line(5);
        return Ref();
    });
    ASSERT_EQ((std::vector<int>{4, 5}), stop_lines());
    EXPECT_EQ(std::vector<BpData>{data(id, 5, 0, 1)}, stops[1].changed);
}

// A step stops on a breakpoint's line and then, stepping on, in the same
// frame's return or exception event, still on that line: one pass, one hit.
// Counting again would use up an ignore count, or fire a temporary, on a line
// passed once.
struct OnePassCase {
    const char *name;
    int temporary, ignore;
    bool raises;                          // g's line 5 raises (exception event) or returns
    std::vector<long> hits_ignore_after;  // get_breaks: hits and ignore count afterwards
};

void PrintTo(const OnePassCase &c, std::ostream *os) { *os << c.name; }

class OnePassOneHit : public BreakDecision, public ::testing::WithParamInterface<OnePassCase> {};

TEST_P(OnePassOneHit, StepIntoTheFramesLastEventCountsNoSecondHit) {
    const OnePassCase &c = GetParam();
    long id = set_break(script, 5, 1, c.temporary, nullptr, c.ignore);
    commands = {"step_into", "step_into", "step_into", "continue_run"};
    ok("step_into");
    pyhost::CodeSpec cs;
    cs.name = "g";
    cs.filename = script;
    cs.firstlineno = 4;
    run_traced(script, [&](Frame &f) {
        Ref g = def(f, cs, [&](Frame &fr) -> Ref {
            fr.line(4);
            fr.line(5);
            if (c.raises) fr.raise(PyExc_ValueError, "once");
            return Ref();
        });
        f.line(3);
        f.try_except(
            20, [&] { f.call(g); }, nullptr);
        return Ref();
    });
    std::string last = c.raises ? "exception g:5 ValueError" : "return g:5";
    EXPECT_EQ(expect({"line main:3", "line g:4", "line g:5", last, "quit"}), log);
    std::vector<long> expected = {id};
    expected.insert(expected.end(), c.hits_ignore_after.begin(), c.hits_ignore_after.end());
    EXPECT_EQ(std::vector<std::vector<long>>{expected}, counts(script, 5));
}

INSTANTIATE_TEST_SUITE_P(
    BreakDecision, OnePassOneHit,
    ::testing::Values(OnePassCase{"PlainToReturn", 0, 0, false, {1, 0}},
                      OnePassCase{"PlainToException", 0, 0, true, {1, 0}},
                      OnePassCase{"IgnoreCountToReturn", 0, 2, false, {1, 1}},
                      OnePassCase{"IgnoredTemporaryToReturn", 1, 1, false, {1, 0}},
                      OnePassCase{"IgnoredTemporaryToException", 1, 1, true, {1, 0}}),
    [](const ::testing::TestParamInfo<OnePassCase> &i) { return std::string(i.param.name); });

// A line that carries only another file's breakpoint, not resolved (no module
// of that file is registered), is decided through the file cache on every
// pass: that must make no allocation, however often the line runs.
TEST_F(BreakDecision, LineOfAnotherFilesUnresolvedBreakpointAllocatesNothing) {
    if (heap_allocations() < 0) GTEST_SKIP() << "sanitizer builds count no allocations";
    std::string other = tmp.file("other.py");
    set_break(other, 5);
    ASSERT_EQ(1u, chain(5).size());
    ASSERT_EQ(nullptr, chain(5)[0]->resolved_file);
    long made = -1;
    run_traced(script, [&](Frame &f) {
        f.line(5);  // the first pass fills the caches and registers the script
        long before = heap_allocations();
        for (int i = 0; i < 10000; i++) f.line(5);
        made = heap_allocations() - before;
        return Ref();
    });
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(nullptr, chain(5)[0]->resolved_file);
    EXPECT_EQ(0, made);
}

TEST_F(BreakDecision, DisabledBreakpointIsNeitherCountedNorReported) {
    long off = set_break(script, 5, 0);
    long on = set_break(script, 6);
    run_lines(1);
    ASSERT_EQ(std::vector<int>{6}, stop_lines());
    EXPECT_EQ(std::vector<BpData>{data(on, 6, 0, 1)}, stops[0].changed);
    EXPECT_EQ((std::vector<std::vector<long>>{{off, 0, 0}}), counts(script, 5));
}

TEST_F(BreakDecision, SameLineInAnotherFileDoesNotMatch) {
    std::string other = tmp.file("other.py");
    set_break(other, 5);
    run_lines(1);
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(0, counts(other, 5).at(0)[1]);
}

TEST_F(BreakDecision, BreakpointClearedWhileOnTheChangedListIsNotReported) {
    set_break(script, 5, 1, 0, nullptr, 5);  // counted, not stopping: on the changed list
    long b = set_break(script, 9);
    run_traced(script, [&](Frame &f) {
        f.line(5);
        call_from(f, "clear_breaks", {script, 5});
        f.line(9);
        return Ref();
    });
    ASSERT_EQ(std::vector<int>{9}, stop_lines());
    EXPECT_EQ(std::vector<BpData>{data(b, 9, 0, 1)}, stops[0].changed);
}

TEST_F(BreakDecision, ChangesAreReportedWithOneStopOnly) {
    long a = set_break(script, 5);
    long b = set_break(script, 6, 1, 0, nullptr, 1);
    run_lines(2);
    ASSERT_EQ((std::vector<int>{5, 5, 6}), stop_lines());
    EXPECT_EQ(std::vector<BpData>{data(a, 5, 0, 1)}, stops[0].changed);
    // b's ignored hit and a's second hit, most recent first.
    EXPECT_EQ((std::vector<BpData>{data(a, 5, 0, 2), data(b, 6, 0, 1)}), stops[1].changed);
    EXPECT_EQ(std::vector<BpData>{data(b, 6, 0, 2)}, stops[2].changed);
}

TEST_F(BreakDecision, AnyLineNumberCanCarryABreakpoint) {
    const int lines[] = {3, 70000, 1 << 25};  // 70000 widens the line filter; 1 << 25 lies beyond it
    for (int line : lines) set_break(script, line);
    auto pass = [&](Frame &f) {
        for (int line : lines) {
            f.line(line - 1);
            f.line(line);
        }
    };
    run_traced(script, [&](Frame &f) {
        pass(f);
        call_from(f, "clear_breaks", {script, 70000});
        call_from(f, "clear_breaks", {script, 1 << 25});
        pass(f);
        call_from(f, "set_break", {script, 70000, 1, 0, nullptr, 0});
        pass(f);
        return Ref();
    });
    EXPECT_EQ((std::vector<int>{3, 70000, 1 << 25, 3, 3, 70000}), stop_lines());
}

// ---------------------------------------------------------------- conditions

struct CondCase {
    const char *cond;
    long x;
    int ignore;
    int temporary;
    bool stops;
    long ignore_after;
    bool still_set;
};

void PrintTo(const CondCase &c, std::ostream *os) {
    *os << "cond '" << c.cond << "' x=" << c.x << " ignore=" << c.ignore << " temporary=" << c.temporary;
}

class Conditions : public BreakDecision, public ::testing::WithParamInterface<CondCase> {};

TEST_P(Conditions, DecideOnTheFrameAndApplyTheRules) {
    const CondCase &c = GetParam();
    long id = set_break(script, 5, 1, c.temporary, c.cond, c.ignore);
    run_traced(script, [&](Frame &f) {
        Global x(f, "x", integer(c.x));
        f.line(5);
        return Ref();
    });
    EXPECT_EQ(c.stops ? 1u : 0u, stops.size());
    if (c.still_set)
        EXPECT_EQ((std::vector<std::vector<long>>{{id, 1, c.ignore_after}}), counts(script, 5));
    else
        EXPECT_TRUE(counts(script, 5).empty());
}

INSTANTIATE_TEST_SUITE_P(
    BreakDecision, Conditions,
    ::testing::Values(CondCase{"x > 3", 5, 0, 0, true, 0, true},
                      CondCase{"x > 3", 1, 0, 0, false, 0, true},  // not stopping, yet counted
                      CondCase{"x > 3", 5, 1, 0, false, 0, true},  // true: the ignore count applies
                      CondCase{"x > 3", 5, 0, 1, true, 0, false},  // true: the temporary fires
                      CondCase{"x > 3", 1, 0, 1, false, 0, true},
                      // Raising stops, never consumes the ignore count, never deletes.
                      CondCase{"undefined_name", 5, 2, 1, true, 2, true},
                      CondCase{"", 5, 2, 1, true, 2, true},  // syntax error
                      CondCase{"1 / (x - 5)", 5, 0, 1, true, 0, true}));

// A condition is compiled when set; changing it (to another text, to none, to
// one that does not compile) decides from the next hit on. The pass at line 5
// comes after the change made at line 4.
TEST_F(BreakDecision, AChangedConditionDecidesFromTheNextHit) {
    struct Case {
        const char *cond;
        bool stops;
    } const cases[] = {{"x > 10", false}, {"", true}, {"x > 3", true}, {"x >", true}, {"x < 0", false}};
    set_break(script, 5, 1, 0, "x > 3");
    run_traced(script, [&](Frame &f) {
        Global x(f, "x", integer(5));
        f.line(5);
        for (const Case &c : cases) {
            f.line(4);
            call_from(f, "set_breaks_cond", {script, 5, c.cond});
            f.line(5);
        }
        return Ref();
    });
    std::vector<int> want = {5};
    for (const Case &c : cases)
        if (c.stops) want.push_back(5);
    EXPECT_EQ(want, stop_lines());
    EXPECT_EQ((std::vector<std::vector<long>>{{1, 6, 0}}), counts(script, 5));
}

TEST_F(BreakDecision, ConditionReadsAFastLocalAssignedOnTheLineBefore) {
    set_break(script, 12, 1, 0, "y == 7");
    pyhost::CodeSpec cs;
    cs.name = "g";
    cs.filename = script;
    cs.firstlineno = 10;
    cs.varnames = {"y"};
    run_traced(script, [&](Frame &f) {
        Ref g = def(f, cs, [&](Frame &fr) {
            fr.line(11);
            fr.set_fast(0, integer(6));
            fr.line(12);
            fr.line(11);
            fr.set_fast(0, integer(7));
            fr.line(12);
            return Ref();
        });
        f.line(3);
        f.call(g);
        return Ref();
    });
    ASSERT_EQ(std::vector<int>{12}, stop_lines());
    EXPECT_EQ(2, stops[0].changed.at(0).hits);
}

TEST_F(BreakDecision, ConditionLeavesThePendingExceptionExactlyAsItWas) {
    set_break(script, 5, 1, 0, "undefined_name");
    set_break(script, 5, 1, 0, "x == 1");
    set_break(script, 5, 1, 0, "[][1]");
    pyhost::Capture err = pyhost::Capture::stderr_();
    short answer = -1;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    Ref pending_value = pyhost::str("in flight");
    // Asked directly, as the stop decision does on an exception event.
    pyhost::run_script(script.c_str(), script, [&](Frame &f) {
        Global x(f, "x", integer(1));
        f.line(5);
        // The decision runs inside trace events, where the interpreter has
        // written the line into f_lineno; this frame runs untraced.
        f.frame()->f_lineno = 5;
        PyErr_SetObject(PyExc_KeyError, pending_value);
        answer = break_here_fn()(f.frame(), 1);
        PyErr_Fetch(&type, &value, &tb);
        return Ref();
    });
    EXPECT_EQ(1, answer);
    EXPECT_EQ(PyExc_KeyError, type);
    EXPECT_EQ(pending_value.get(), value);
    EXPECT_EQ(nullptr, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    EXPECT_EQ("", pyhost::error_text());
    EXPECT_EQ("", err.text());
    for (const std::vector<long> &c : counts(script, 5)) EXPECT_EQ(1, c[1]);
}

TEST_F(BreakDecision, TruthTestThatFailsCountsAsTrue) {
    // An instance whose __nonzero__ returns a str: the truth test raises TypeError.
    Ref methods = pyhost::dict();
    PyDict_SetItemString(methods, "__nonzero__", pyhost::native("nonzero", [](PyObject *) -> PyObject * {
                             return pyhost::str("neither true nor false").release();
                         }));
    Ref cls(PyClass_New(nullptr, methods, pyhost::str("Undecided")));
    Ref undecided(PyInstance_New(cls, nullptr, nullptr));
    ASSERT_TRUE(undecided);
    long ignored = set_break(script, 5, 1, 0, "undecided", 1);
    long temporary = set_break(script, 6, 1, 1, "undecided");
    run_traced(script, [&](Frame &f) {
        Global g(f, "undecided", undecided);
        f.line(5);
        f.line(6);
        return Ref();
    });
    // Not the rule of a raising condition: the ignore count is used and the temporary fires.
    ASSERT_EQ(std::vector<int>{6}, stop_lines());
    EXPECT_EQ(std::vector<long>{temporary}, stops[0].fired);
    EXPECT_EQ(std::vector<BpData>{data(ignored, 5, 0, 1, 0, "undecided")}, stops[0].changed);
    EXPECT_EQ("", pyhost::error_text());
}

TEST_F(BreakDecision, FiredTemporaryLeavesItsLineWhenTheConditionMovesTheFrame) {
    // A condition may set f_lineno of the traced frame (it has a trace function), as a jump does.
    long temporary = set_break(script, 5, 1, 1);
    set_break(script, 5, 1, 0, "setattr(here, 'f_lineno', 6) is None");  // walked first
    set_break(script, 6);
    run_traced(script, [&](Frame &f) {
        Global here(f, "here", (PyObject *)f.frame());
        f.line(5);
        f.line(7);
        f.line(5);
        return Ref();
    });
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(std::vector<long>{temporary}, stops[0].fired);
    EXPECT_EQ(1u, chain(5).size());
    EXPECT_EQ(1u, chain(6).size());
}

// ---------------------------------------------------------------- store changes inside a condition

struct StoreChangeCase {
    const char *name;
    const char *cond;  // each %s: the script's file name
    std::vector<int> stop_lines;
    bool temporary_fires;
    size_t left_on_line;
};

void PrintTo(const StoreChangeCase &c, std::ostream *os) { *os << c.name; }

class StoreChangedByCondition : public BreakDecision,
                                public ::testing::WithParamInterface<StoreChangeCase> {};

TEST_P(StoreChangedByCondition, WalkNeverTouchesFreedRecords) {
    const StoreChangeCase &c = GetParam();
    char cond[512];
    snprintf(cond, sizeof cond, c.cond, script.c_str(), script.c_str());
    long temporary = set_break(script, 5, 1, 1);  // the walk meets these two after the condition
    set_break(script, 5, 1, 0, nullptr, 3);
    set_break(script, 5, 1, 0, cond);  // head of the chain: evaluated first
    set_break(script, 9);
    run_traced(script, [&](Frame &f) {
        Global dbg(f, "dbg", mod());
        f.line(5);
        f.line(9);
        return Ref();
    });
    ASSERT_EQ(c.stop_lines, stop_lines());
    std::vector<long> live;
    for (int line : {5, 9})
        for (Breakpoint *bp : chain(line)) live.push_back(bp->id);
    for (const Stop &s : stops) {
        for (const BpData &d : s.changed)
            EXPECT_NE(live.end(), std::find(live.begin(), live.end(), d.id)) << "reported freed " << d;
        if (s.line == 5 && c.temporary_fires)
            EXPECT_EQ(std::vector<long>{temporary}, s.fired);
        else
            EXPECT_TRUE(s.fired.empty());
    }
    EXPECT_EQ(c.left_on_line, chain(5).size());
}

INSTANTIATE_TEST_SUITE_P(
    BreakDecision, StoreChangedByCondition,
    ::testing::Values(
        StoreChangeCase{"ClearsItsOwnLine", "dbg.clear_breaks('%s', 5)", {9}, false, 0},
        StoreChangeCase{"ClearsItsLineThenHolds", "dbg.clear_breaks('%s', 5) is None", {9}, false, 0},
        StoreChangeCase{"ClearsEverything", "dbg.clear_all_breaks() is None", {}, false, 0},
        StoreChangeCase{"ClearsAnotherLine", "dbg.clear_breaks('%s', 9)", {5}, true, 2},
        // The condition replaces its own text while it runs; the other two
        // take it too, and it is false.
        StoreChangeCase{"ChangesTheConditionsOfItsLine", "dbg.set_breaks_cond('%s', 5, '0') is None", {5, 9},
                        false, 3},
        StoreChangeCase{"SetsABreakpointOnItsLine", "dbg.set_break('%s', 5, 1, 0, None, 0) < 0", {5, 9},
                        true, 3}),
    [](const ::testing::TestParamInfo<StoreChangeCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- lines of other files

// A line whose breakpoints are all of other files is remembered for the code
// and line once a decision there reached none of them; each change that could
// make one match there is seen at the next pass.
TEST_F(BreakDecision, ALineOfOtherFilesBreakpointsSeesEveryChange) {
    std::string other = tmp.file("other.py");
    struct Case {
        const char *name;
        bool disabled_here;  // a disabled breakpoint of this file on the line
        std::function<void(Frame &)> change;
    } const cases[] = {
        {"a breakpoint set here", false,
         [&](Frame &f) { call_from(f, "set_break", {script, 5, 1, 0, nullptr, 0}); }},
        {"one here enabled", true, [&](Frame &f) { call_from(f, "enable_breaks", {script, 5, 1}); }},
        {"the store emptied, one set here", false,
         [&](Frame &f) {
             call_from(f, "clear_all_breaks", {});
             call_from(f, "set_break", {script, 5, 1, 0, nullptr, 0});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ok("clear_all_breaks");
        stops.clear();
        set_break(other, 5);
        set_break(other, 4);
        if (c.disabled_here) set_break(script, 5, 0);
        run_traced(script, [&](Frame &f) {
            for (int i = 0; i < 3; i++) f.line(5);
            f.line(4);
            c.change(f);
            f.line(5);
            return Ref();
        });
        EXPECT_EQ(std::vector<int>{5}, stop_lines());
    }
}

// The memory belongs to the code's file: when module-level code gives a
// function's code its own file name, the function's breakpoints there count.
TEST_F(BreakDecision, ALineOfOtherFilesBreakpointsFollowsTheFileOfItsCode) {
    set_break(script, 12);
    pyhost::CodeSpec cs;
    cs.name = "g";
    cs.filename = tmp.file("elsewhere.py");
    cs.firstlineno = 11;
    run_traced(script, [&](Frame &f) {
        Ref g = def(f, cs, [&](Frame &fr) {
            fr.line(12);
            return Ref();
        });
        f.line(3);
        f.call(g);  // registered under elsewhere.py: line 12 is not of this file
        f.call(g);
        pyhost::CodeSpec ms;
        ms.name = "<module>";
        ms.filename = script;
        ms.consts = {Ref::borrow(PyFunction_GET_CODE(g.get()))};
        Ref body = pyhost::make_code(ms, [](Frame &) { return Ref(); });
        Ref r(_PyHost_EvalModuleCode((PyCodeObject *)body.get(), f.globals()));
        EXPECT_TRUE(r) << pyhost::fetch_error();
        f.line(4);
        f.call(g);
        return Ref();
    });
    EXPECT_EQ(std::vector<int>{12}, stop_lines());
}

// ---------------------------------------------------------------- restarting a free run

TEST_F(BreakDecision, BreakpointSetDuringAFreeRunStopsThere) {
    start_tracer(1, /*optimize_no_bps=*/1);
    ok("step_into");  // the first line stops, and the client lets the program run freely
    on_stop = [&](const std::string &, PyFrameObject *) { ok("continue_run"); };
    std::vector<long> tracing;
    run_traced(script, [&](Frame &f) {
        f.line(1);
        tracing.push_back(PyInt_AsLong(call_from(f, "get_tracing", {})));
        call_from(f, "set_break", {script, 4, 1, 0, nullptr, 0});
        tracing.push_back(PyInt_AsLong(call_from(f, "get_tracing", {})));
        f.line(3);
        f.line(4);
        return Ref();
    });
    EXPECT_EQ((std::vector<long>{0, 1}), tracing);
    EXPECT_EQ((std::vector<int>{1, 4}), stop_lines());
}

TEST_F(BreakDecision, EnablingABreakpointDuringAFreeRunStopsThere) {
    start_tracer(1, /*optimize_no_bps=*/1);
    run_traced(script, [&](Frame &f) {
        f.line(1);
        call_from(f, "set_break", {script, 4, 0, 0, nullptr, 0});
        call_from(f, "continue_run", {});  // one disabled breakpoint: tracing stays on
        call_from(f, "stop_trace", {});
        call_from(f, "enable_breaks", {script, 4, 1});
        f.line(4);
        return Ref();
    });
    EXPECT_EQ(std::vector<int>{4}, stop_lines());
}

// Enabling nothing is no reason to trace a program left running freely.
TEST_F(BreakDecision, EnablingAnEmptyPlaceLeavesAFreeRunFree) {
    start_tracer(1, /*optimize_no_bps=*/1);
    ok("step_into");  // the first line stops, and the client lets the program run freely
    on_stop = [&](const std::string &, PyFrameObject *) { ok("continue_run"); };
    long tracing = -1;
    run_traced(script, [&](Frame &f) {
        f.line(1);
        call_from(f, "enable_breaks", {script, 4, 1});
        tracing = PyInt_AsLong(call_from(f, "get_tracing", {}));
        f.line(4);
        return Ref();
    });
    EXPECT_EQ(0, tracing);
    EXPECT_EQ(std::vector<int>{1}, stop_lines());
}

}  // namespace
}  // namespace bptest
