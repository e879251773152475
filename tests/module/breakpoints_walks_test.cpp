// Walks over breakpoint records that create objects, and so give the cyclic
// collector its moments: a finalizer run there may clear the store, reset or
// init the tracer. The walk must list only breakpoints that existed, read no
// freed record (ASan) and leak nothing.
#include "breakpoints_testutil.h"

#include <map>
#include <set>

namespace bptest {
namespace {

using pyhost::integer;

// Runs tracer calls that go through the breakpoint records while a collection, forced at a chosen
// allocation, changes the store under them. Each test case pairs one such call with one change. A
// first, undisturbed run counts the container allocations of the call; three more runs then place
// the collection at the first, middle and last of them. The store is rebuilt before every run, and
// what was set is kept by id, so the checks can reject an unknown id, a changed value or a
// repeated record.
enum class Walk { kGetBreaks, kGetFileBreaks, kStopLists, kSetBreaksCond };
enum class Action { kClearAllBreaks, kClearBreaks, kReset, kInit };

struct WalkCase {
    const char *name;
    Walk walk;
    Action action;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

constexpr int kLine = 10;
// Must be large enough to spread the allocations out. Of 20 records, the stop lists case makes 7
// temporary (i = 0, 3, ... 18) and leaves 13 to be counted.
constexpr int kCount = 20;

class FinalizerDuringWalk : public ClientTest, public ::testing::WithParamInterface<WalkCase> {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        start_tracer(/*resolve_bp_files=*/1);
        script = tmp.file("f.py");
    }

    // A fresh store of kCount breakpoints; what each id must read as.
    void set_breakpoints() {
        // Drops what the previous run or its action left behind. continue_run then puts the tracer
        // back to running freely, so that breakpoints are what stops it.
        ok("reset");
        ok("continue_run");
        expected.clear();
        temporaries.clear();
        for (int i = 0; i < kCount; i++) {
            bool per_line = GetParam().walk == Walk::kGetFileBreaks;
            int line = per_line ? kLine + i : kLine;
            // The stop lists: every third one temporary (fired ids), the rest counted.
            int temporary = GetParam().walk == Walk::kStopLists && i % 3 == 0;
            std::string cond = "cond " + std::to_string(i);
            // The stop lists case sets no condition, so reaching the line is enough for a record
            // to fire or be counted. Elsewhere the numbered text ties each condition to its
            // record.
            bool with_cond = GetParam().walk != Walk::kStopLists;
            long id = set_break(script, line, 1, temporary, with_cond ? cond.c_str() : nullptr);
            expected[id] = {line, temporary, with_cond ? cond : "<None>"};
            if (temporary) temporaries.insert(id);
        }
    }

    void act() {
        switch (GetParam().action) {
        case Action::kClearAllBreaks: ok("clear_all_breaks"); break;
        case Action::kClearBreaks: ok("clear_breaks", {script, kLine}); break;
        case Action::kReset: ok("reset"); break;
        case Action::kInit: init_ok(); break;
        }
    }

    // Runs the walk once and checks what it gave; returns the container
    // allocations it made.
    long walk_and_check() {
        long before = pyhost::container_allocations();
        long made = 0;
        switch (GetParam().walk) {
        case Walk::kGetBreaks: {
            Ref l = ok("get_breaks", {script, kLine});
            // Taken before the result is checked, so that objects made by the checks are not
            // counted as part of the walk.
            made = pyhost::container_allocations() - before;
            check_tuples(l, 0);
            break;
        }
        case Walk::kGetFileBreaks: {
            Ref l = ok("get_file_breaks", {script});
            made = pyhost::container_allocations() - before;
            check_tuples(l, 1);
            break;
        }
        case Walk::kSetBreaksCond: {
            // Compiling each record's new condition makes objects.
            ok("set_breaks_cond", {script, kLine, "x > 1"});
            made = pyhost::container_allocations() - before;
            // Whatever records are still there afterwards must all show the new condition, so the
            // expectation is changed for every id before reading back.
            for (auto &e : expected) e.second.cond = "x > 1";
            check_tuples(ok("get_breaks", {script, kLine}), 0);
            break;
        }
        case Walk::kStopLists: {
            stops.clear();
            on_stop = [&](const std::string &kind, PyFrameObject *) {
                // Keeps the figure from the first line stop only; a later stop would add
                // allocations that are not part of building the first lists.
                if (kind == "line" && made == 0) made = pyhost::container_allocations() - before;
            };
            run_traced(script, [&](Frame &f) {
                // Counts again from here, leaving out what starting the script and the trace
                // allocated.
                before = pyhost::container_allocations();
                f.line(kLine);
                return Ref();
            });
            // The callback refers to locals of this function, so it must not stay set once they
            // are gone.
            on_stop = nullptr;
            if (stops.empty()) break;  // an init or reset may leave the tracer stepping
            // One set serves both lists, so an id that appears as fired and again as changed fails
            // too.
            std::set<long> seen;
            for (long id : stops[0].fired) {
                EXPECT_TRUE(temporaries.count(id)) << "fired id " << id;
                EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
            }
            for (const BpData &d : stops[0].changed) {
                EXPECT_TRUE(expected.count(d.id)) << d;
                EXPECT_FALSE(temporaries.count(d.id)) << d;
                // A counted record must show exactly one hit, because the program reaches the line
                // once after a fresh set_breakpoints.
                EXPECT_EQ((BpData{script, kLine, d.id, 1, 0, "<None>", 0, 1}), d);
                EXPECT_TRUE(seen.insert(d.id).second) << "id " << d.id << " twice";
            }
            break;
        }
        }
        return made;
    }

    // Each tuple is one of the breakpoints set, as it was set, and none twice.
    void check_tuples(const Ref &l, int with_line) {
        // A fatal assertion leaves only this helper, and GoogleTest allows it only in functions
        // returning void, which walk_and_check is not.
        ASSERT_TRUE(l && PyList_Check(l.get()));
        std::set<long> seen;
        for (Py_ssize_t i = 0; i < PyList_Size(l); i++) {
            PyObject *t = PyList_GetItem(l, i);
            ASSERT_EQ(6 + with_line, PyTuple_Size(t));
            // Field numbers are the same for both tuple shapes. With with_line = 1 the line comes
            // first, so n(0) reads item 1, the id; with 0 it reads item 0.
            auto n = [&](int k) { return PyInt_AsLong(PyTuple_GetItem(t, k + with_line)); };
            long id = n(0);
            // Must come before expected[id], which would otherwise add an empty entry for the
            // unknown id.
            ASSERT_TRUE(expected.count(id)) << "invented id " << id;
            const Expected &e = expected[id];
            if (with_line) {
                EXPECT_EQ(e.line, PyInt_AsLong(PyTuple_GetItem(t, 0)));
            }
            EXPECT_EQ(1, n(1));
            EXPECT_EQ(e.temporary, n(2));
            EXPECT_EQ(e.cond, cond_text(PyTuple_GetItem(t, 3 + with_line)));
            EXPECT_EQ(0, n(4));
            // A list shorter than kCount passes, since the action can remove records before the
            // walk gets to them.
            EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
        }
    }

    struct Expected {
        int line;
        int temporary;
        std::string cond;
    };
    // Keyed by the id that set_break returned and refilled by each set_breakpoints; temporaries
    // holds the subset of these ids that should fire.
    std::map<long, Expected> expected;
    std::set<long> temporaries;
    std::string script;
};

TEST_P(FinalizerDuringWalk, ListsOnlyBreakpointsThatExisted) {
    set_breakpoints();
    long moments = walk_and_check();
    // With 20 moments, for example, the loop below uses 1, 10 and 20. Too few would mean that the
    // walk does not allocate as it goes, and the three points would test little.
    ASSERT_GT(moments, kCount / 2) << "the walk makes an object per record";
    // At the first moment, one in the middle, and the last.
    for (long n : {1L, moments / 2, moments}) {
        SCOPED_TRACE("collection at container allocation " + std::to_string(n));
        // Rebuilt before the collection is scheduled, so that setting breakpoints does not use up
        // the n allocations.
        set_breakpoints();
        bool ran = false;
        pyhost::collect_at(n, [&] {
            ran = true;
            act();
        });
        walk_and_check();
        // Without this, a run in which the collection never came would pass without having tested
        // anything.
        EXPECT_TRUE(ran);
        // A collection still waiting would fire in a later run, and its callback refers to ran,
        // which ends with this pass of the loop.
        if (pyhost::collection_pending()) pyhost::cancel_collection();
    }
}

// All 16 pairs of the four walks and four actions, each with its own name because the test names
// are made from it.
INSTANTIATE_TEST_SUITE_P(
    Walks, FinalizerDuringWalk,
    ::testing::Values(WalkCase{"GetBreaksClearAll", Walk::kGetBreaks, Action::kClearAllBreaks},
                      WalkCase{"GetBreaksClearLine", Walk::kGetBreaks, Action::kClearBreaks},
                      WalkCase{"GetBreaksReset", Walk::kGetBreaks, Action::kReset},
                      WalkCase{"GetBreaksInit", Walk::kGetBreaks, Action::kInit},
                      WalkCase{"GetFileBreaksClearAll", Walk::kGetFileBreaks, Action::kClearAllBreaks},
                      WalkCase{"GetFileBreaksClearLine", Walk::kGetFileBreaks, Action::kClearBreaks},
                      WalkCase{"GetFileBreaksReset", Walk::kGetFileBreaks, Action::kReset},
                      WalkCase{"GetFileBreaksInit", Walk::kGetFileBreaks, Action::kInit},
                      WalkCase{"StopListsClearAll", Walk::kStopLists, Action::kClearAllBreaks},
                      WalkCase{"StopListsClearLine", Walk::kStopLists, Action::kClearBreaks},
                      WalkCase{"StopListsReset", Walk::kStopLists, Action::kReset},
                      WalkCase{"StopListsInit", Walk::kStopLists, Action::kInit},
                      WalkCase{"SetBreaksCondClearAll", Walk::kSetBreaksCond, Action::kClearAllBreaks},
                      WalkCase{"SetBreaksCondClearLine", Walk::kSetBreaksCond, Action::kClearBreaks},
                      WalkCase{"SetBreaksCondReset", Walk::kSetBreaksCond, Action::kReset},
                      WalkCase{"SetBreaksCondInit", Walk::kSetBreaksCond, Action::kInit}),
    [](const ::testing::TestParamInfo<WalkCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bptest
