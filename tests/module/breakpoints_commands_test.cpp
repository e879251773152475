// The breakpoint commands: what they store, select and list.
#include "breakpoints_testutil.h"

namespace bptest {
namespace {

// The tests here run no traced program: they call the commands and compare the repr of the
// returned list, so a check covers order, count and field values at once. Without a traced program
// the hit count, last in each tuple, stays 0.
class BreakpointCommands : public ClientTest {
protected:
    // The tests rely on starting with an empty table and with 1 as the next id, since many of them
    // write the ids out as literals.
    void SetUp() override {
        ClientTest::SetUp();
        start_tracer(/*resolve_bp_files=*/1);
    }
    // Tuples read (id, enabled, temporary, condition, ignore count, hits). A failed call gives
    // "<error>", which can't equal any expected list, not even "[]".
    std::string breaks(const std::string &file, int line) {
        Ref l = ok("get_breaks", {file, line});
        return l ? pyhost::repr(l) : "<error>";
    }
    // Unlike the tuples of breaks(), these start with the line number, because one list spans
    // several lines.
    std::string file_breaks(const std::string &file) {
        Ref l = ok("get_file_breaks", {file});
        return l ? pyhost::repr(l) : "<error>";
    }
};

TEST_F(BreakpointCommands, SamePlaceTwiceGivesTwoBreakpointsLaterFirst) {
    long a = set_break("m.py", 10);
    long b = set_break("m.py", 10);
    EXPECT_EQ(1, a);
    EXPECT_EQ(2, b);
    EXPECT_EQ("[(2, 1, 0, None, 0, 0), (1, 1, 0, None, 0, 0)]", breaks("m.py", 10));
    EXPECT_EQ(1u, state().bp->table.entry_count);
}

TEST_F(BreakpointCommands, PlacesAreMatchedByTheNameAsGiven) {
    set_break("/p/m.py", 10);
    set_break("/q/other.py", 10);
    ok("clear_breaks", {"m.py", 10});       // another spelling of the file: not the place
    ok("enable_breaks", {"m.py", 10, 0});
    ok("ignore_breaks", {"m.py", 10, 7});
    ok("set_breaks_cond", {"m.py", 10, "x"});
    EXPECT_EQ("[(1, 1, 0, None, 0, 0)]", breaks("/p/m.py", 10));
    EXPECT_EQ("[]", breaks("m.py", 10));
    EXPECT_EQ("[]", breaks("/p/m.py", 11));
    EXPECT_EQ("[(2, 1, 0, None, 0, 0)]", breaks("/q/other.py", 10));
}

TEST_F(BreakpointCommands, LineEntryLivesExactlyAsLongAsItsChain) {
    set_break("/p/a.py", 10);
    set_break("/p/b.py", 10);
    set_break("/p/a.py", 20);
    EXPECT_EQ(2u, state().bp->table.entry_count);
    ok("clear_breaks", {"/p/a.py", 10});
    EXPECT_EQ(2u, state().bp->table.entry_count);
    EXPECT_EQ("[(2, 1, 0, None, 0, 0)]", breaks("/p/b.py", 10));
    ok("clear_breaks", {"/p/b.py", 10});
    EXPECT_EQ(1u, state().bp->table.entry_count);
    ok("clear_breaks", {"/p/a.py", 20});
    EXPECT_EQ(0u, state().bp->table.entry_count);
    ok("clear_breaks", {"/p/a.py", 20});  // nothing there: not an error
}

TEST_F(BreakpointCommands, FlagsKeepTheirLow16Bits) {
    struct Case {
        int given;
        // The value get_breaks lists, which is 0 or 1; the record itself may hold another nonzero
        // number.
        int stored;
    } cases[] = {{1, 1}, {0, 0}, {65536, 0}, {65537, 1}, {-1, 1}, {7, 1}};
    for (const Case &c : cases) {
        ok("clear_all_breaks");
        // Clearing between cases doesn't restart the ids, so the expected text is built from the
        // returned id.
        long id = set_break("m.py", 3, c.given, c.given);
        std::string want = "[(" + std::to_string(id) + ", " + std::to_string(c.stored) + ", " +
                           std::to_string(c.stored) + ", None, 0, 0)]";
        EXPECT_EQ(want, breaks("m.py", 3)) << "given " << c.given;
        Breakpoint *bp = chain(3).at(0);
        // The record keeps the cut value itself: -1 becomes 65535 and 7 stays 7, though both are
        // listed as 1. 65536 has no low bits set and so disables.
        EXPECT_EQ((unsigned short)c.given, bp->enabled);
    }
}

// The two results behave differently at a hit: None stops unconditionally, while a kept '' fails
// to compile, which stops without using up the ignore count or deleting a temporary.
TEST_F(BreakpointCommands, EmptyConditionIsKeptBySetBreakAndDroppedBySetBreaksCond) {
    set_break("m.py", 4, 1, 0, "");
    EXPECT_EQ("[(1, 1, 0, '', 0, 0)]", breaks("m.py", 4));
    ok("set_breaks_cond", {"m.py", 4, "x > 3"});
    EXPECT_EQ("[(1, 1, 0, 'x > 3', 0, 0)]", breaks("m.py", 4));
    ok("set_breaks_cond", {"m.py", 4, ""});
    EXPECT_EQ("[(1, 1, 0, None, 0, 0)]", breaks("m.py", 4));
}

TEST_F(BreakpointCommands, EnableAndIgnoreChangeEveryBreakpointOfThePlace) {
    set_break("m.py", 5);
    set_break("m.py", 5);
    ok("enable_breaks", {"m.py", 5, 0});
    // A negative ignore count is accepted and listed unchanged, not clamped to 0.
    ok("ignore_breaks", {"m.py", 5, -4});
    EXPECT_EQ("[(2, 0, 0, None, -4, 0), (1, 0, 0, None, -4, 0)]", breaks("m.py", 5));
    ok("enable_breaks", {"m.py", 5, 9});
    ok("ignore_breaks", {"m.py", 5, 0});
    EXPECT_EQ("[(2, 1, 0, None, 0, 0), (1, 1, 0, None, 0, 0)]", breaks("m.py", 5));
}

TEST_F(BreakpointCommands, IdsAreNotReusedAfterClearAllBreaks) {
    set_break("m.py", 1);
    set_break("n.py", 2);
    // The command takes surplus arguments without complaint.
    ok("clear_all_breaks", {"ignored", 3});
    EXPECT_EQ(0u, state().bp->table.entry_count);
    EXPECT_EQ("[]", breaks("m.py", 1));
    EXPECT_EQ(3, set_break("m.py", 1));
}

// In contrast to clear_all_breaks, reset also puts the id counter back, so the next breakpoint is
// 1 again.
TEST_F(BreakpointCommands, ResetStartsIdsAgain) {
    set_break("m.py", 1);
    ok("reset");
    EXPECT_EQ("[]", breaks("m.py", 1));
    EXPECT_EQ(1, set_break("m.py", 1));
}

TEST_F(BreakpointCommands, GetFileBreaksCollectsEveryLineOfTheFile) {
    EXPECT_EQ("[]", file_breaks("m.py"));
    set_break("m.py", 3);
    set_break("m.py", 200, 0, 1, "a", 2);
    set_break("other.py", 3);
    // This is id 4, as other.py took 3; it must be listed before id 1 on the same line.
    set_break("m.py", 3);
    Ref l = ok("get_file_breaks", {"m.py"});
    ASSERT_TRUE(l);
    std::vector<std::string> items;
    for (Py_ssize_t i = 0; i < PyList_Size(l); i++) items.push_back(pyhost::repr(PyList_GetItem(l, i)));
    // Table order between lines; most recent first within a line.
    std::vector<std::string> line3 = {"(3, 4, 1, 0, None, 0, 0)", "(3, 1, 1, 0, None, 0, 0)"};
    std::string line200 = "(200, 2, 0, 1, 'a', 2, 0)";
    ASSERT_EQ(3u, items.size());
    if (items[0] == line200)
        EXPECT_EQ(line3, std::vector<std::string>(items.begin() + 1, items.end()));
    else
        EXPECT_EQ((std::vector<std::string>{line3[0], line3[1], line200}), items);
}

// A condition cut at a NUL would be stored, and evaluated, as its first part.
TEST_F(BreakpointCommands, ConditionThatIsNoStringOrHoldsANulIsRefusedAndCreatesNothing) {
    struct Case {
        const char *what;
        Ref cond;
        const char *error;  // the whole text, or "" for any TypeError
    } cases[] = {
        {"int", pyhost::integer(5), ""},
        {"str with a NUL", pyhost::str(std::string("x == 2\0 or True", 16)),
         "TypeError: tracer_set_break() argument 5 must be string without null bytes, not str"},
        {"unicode with a NUL", pyhost::unicode(std::string("\0x", 2)),
         "TypeError: tracer_set_break() argument 5 must be string without null bytes, not unicode"},
    };
    for (const Case &c : cases) {
        Ref r = m("set_break", {"m.py", 6, 1, 0, c.cond, 0});
        EXPECT_FALSE(r) << c.what;
        std::string error = pyhost::fetch_error();
        if (*c.error)
            EXPECT_EQ(c.error, error) << c.what;
        else
            EXPECT_EQ(0u, error.find("TypeError")) << c.what << ": " << error;
        EXPECT_EQ("[]", breaks("m.py", 6)) << c.what;
        EXPECT_EQ(0u, state().bp->table.entry_count) << c.what;
    }
    // Refused with the arguments, before an id is taken.
    EXPECT_EQ(1, set_break("m.py", 6));
    // The "s" format of set_breaks_cond words its refusal the same way.
    EXPECT_FALSE(m("set_breaks_cond", {"m.py", 6, pyhost::str(std::string("a\0b", 3))}));
    EXPECT_EQ("TypeError: tracer_set_breaks_cond() argument 3 must be string without null bytes, not str",
              pyhost::fetch_error());
}

// The rows mix wrong types with missing arguments; the second, for example, lacks the ignore
// count.
TEST_F(BreakpointCommands, ArgumentErrorsChangeNothing) {
    struct Case {
        const char *method;
        Ref args;
    } cases[] = {
        {"set_break", pyhost::args({"m.py", "ten", 1, 0, nullptr, 0})},
        {"set_break", pyhost::args({"m.py", 10, 1, 0, nullptr})},
        {"clear_breaks", pyhost::args({10, "m.py"})},
        {"enable_breaks", pyhost::args({"m.py", 10})},
        {"ignore_breaks", pyhost::args({"m.py", 10, "x"})},
        {"set_breaks_cond", pyhost::args({"m.py", 10, nullptr})},
        {"get_breaks", pyhost::args({"m.py"})},
        {"get_file_breaks", pyhost::args({1})},
        {"break_here", pyhost::args({"not a frame"})},
    };
    // Gives the failing calls aimed at m.py:10 a real record that a partly applied command would
    // alter.
    set_break("m.py", 10);
    for (const Case &c : cases) {
        Ref fn = pyhost::getattr(mod(), c.method);
        Ref r(PyObject_CallObject(fn, c.args));
        EXPECT_FALSE(r) << c.method;
        // Position 0 means the error text begins with TypeError; a search that finds nothing
        // returns npos and fails the check.
        EXPECT_EQ(0u, pyhost::fetch_error().find("TypeError")) << c.method;
    }
    EXPECT_EQ("[(1, 1, 0, None, 0, 0)]", breaks("m.py", 10));
    EXPECT_EQ(2, set_break("m.py", 11));  // the failed parse took no id
}

}  // namespace
}  // namespace bptest
