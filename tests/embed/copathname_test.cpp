// The code-object pathname table: registration of nested code, replacement,
// periodic collection of dead entries, and the walk over a module's dictionary.
#include "pyobj.h"

#include "paths/copathname.h"

#include <string>
#include <vector>

namespace {

using pyobj::Ref;

// A code object with its own bytecode string (distinct bytes, so no two share one).
Ref code(std::vector<Ref> consts = {}) {
    static int serial = 0;
    int id = ++serial;
    pyobj::CodeSpec cs;
    cs.name = "c" + std::to_string(id);
    cs.code = {100, (uint8_t)(id & 0xff), (uint8_t)((id >> 8) & 0xff), (uint8_t)((id >> 16) & 0xff), 83};
    cs.consts = std::move(consts);
    return pyobj::make_code(cs, nullptr);
}

PyCodeObject *as_code(const Ref &r) { return (PyCodeObject *)r.get(); }

void set_item(PyObject *dict, const char *key, PyObject *value) {
    ASSERT_EQ(0, PyDict_SetItemString(dict, key, value));
}

class COPathnameTest : public embed::CheckedTest {
protected:
    void SetUp() override {
        embed::CheckedTest::SetUp();
        InitCOPathnameTable(&table_);
    }
    void ReleaseBeforeCheck() override { ClearCOPathnameTable(&table_); }

    const char *lookup(const Ref &c) { return LookupCOPathname(&table_, as_code(c)); }
    int reg(const Ref &c, const char *path, int replace) {
        return RegisterCOPathname(&table_, as_code(c), path, replace);
    }
    // Calls LookupCOPathname(NULL) until the next call is the collecting one.
    void run_until_collection_is_next() {
        while (table_.gc_counter < kGCInterval - 1) LookupCOPathname(&table_, nullptr);
    }

    COPathnameTable table_;
};

TEST_F(COPathnameTest, LookupAndRegister) {
    Ref c = code();
    EXPECT_EQ(nullptr, lookup(c));
    EXPECT_EQ(nullptr, LookupCOPathname(&table_, nullptr));
    EXPECT_EQ(-1, RegisterCOPathname(&table_, nullptr, "/x.py", 1));

    Py_ssize_t refs = as_code(c)->co_code->ob_refcnt;
    EXPECT_EQ(0, reg(c, "/a/m.py", 0));
    EXPECT_STREQ("/a/m.py", lookup(c));
    EXPECT_EQ(refs + 1, as_code(c)->co_code->ob_refcnt);  // the entry keeps its key alive

    // the path is copied: the caller's buffer may change
    char buf[] = "/b/n.py";
    Ref d = code();
    EXPECT_EQ(0, reg(d, buf, 1));
    buf[1] = 'z';
    EXPECT_STREQ("/b/n.py", lookup(d));
    EXPECT_EQ(2u, table_.entries.entry_count);
}

TEST_F(COPathnameTest, CodeObjectsSharingBytecodeShareAnEntry) {
    Ref c = code();
    pyobj::CodeSpec cs;
    cs.name = "twin";
    Ref twin = pyobj::make_code(cs, nullptr);
    // point the twin at c's bytecode string
    Py_INCREF(as_code(c)->co_code);
    Py_XDECREF(as_code(twin)->co_code);
    as_code(twin)->co_code = as_code(c)->co_code;
    EXPECT_EQ(0, reg(c, "/a/m.py", 0));
    EXPECT_STREQ("/a/m.py", lookup(twin));
}

TEST_F(COPathnameTest, NestedCodeSharingTheOuterBytecodeWithReplace) {
    // a nested code object built over its parent's bytecode string (as new.code
    // allows): renewing the shared entry must not free the name still being
    // handed to the remaining nested code
    Ref twin = code();
    Ref after = code();
    Ref outer = code({twin, after});
    Py_INCREF(as_code(outer)->co_code);
    Py_XDECREF(as_code(twin)->co_code);
    as_code(twin)->co_code = as_code(outer)->co_code;
    for (int replace : {0, 1}) {
        for (const char *path : {"/first.py", "/second.py"}) {
            EXPECT_EQ(0, reg(outer, path, replace));
            const char *expected = replace ? path : "/first.py";
            EXPECT_STREQ(expected, lookup(outer));
            EXPECT_STREQ(expected, lookup(after));
        }
        ClearCOPathnameTable(&table_);
    }
}

TEST_F(COPathnameTest, OneCallRegistersEveryNestedCodeObject) {
    Ref inner = code();
    Ref middle = code({pyobj::integer(1), inner, pyobj::str("doc")});
    Ref sibling = code();
    Ref outer = code({pyobj::none(), middle, sibling});
    EXPECT_EQ(0, reg(outer, "/p/mod.py", 0));
    EXPECT_EQ(4, table_.gc_counter);  // each nested registration counts as a call
    EXPECT_EQ(4u, table_.entries.entry_count);
    for (const Ref *c : {&outer, &middle, &inner, &sibling}) EXPECT_STREQ("/p/mod.py", lookup(*c));
}

TEST_F(COPathnameTest, ReplaceZeroKeepsOldNamesReplaceOneRenewsThemAll) {
    Ref inner = code();
    Ref outer = code({inner});
    ASSERT_EQ(0, reg(outer, "/old.py", 0));

    // replace 0: the old names stay, also for the nested code, even where new
    Ref late = code();
    Ref outer2 = code({inner, late});
    ASSERT_EQ(0, reg(outer2, "/first2.py", 0));
    EXPECT_EQ(0, reg(outer, "/new.py", 0));
    EXPECT_STREQ("/old.py", lookup(outer));
    EXPECT_STREQ("/old.py", lookup(inner));

    // replace 1: the code and everything nested in it get the new name
    EXPECT_EQ(0, reg(outer, "/new.py", 1));
    EXPECT_STREQ("/new.py", lookup(outer));
    EXPECT_STREQ("/new.py", lookup(inner));
    EXPECT_STREQ("/first2.py", lookup(late));
    EXPECT_EQ(4u, table_.entries.entry_count);

    // the entry's own name may be given as the new one
    EXPECT_EQ(0, reg(outer, lookup(outer), 1));
    EXPECT_STREQ("/new.py", lookup(outer));
}

// An ancestor's entry renewed deep in the walk must not take the name that its
// remaining nested code is still to get.
TEST_F(COPathnameTest, NestedCodeSharingAnAncestorsBytecodeWithReplace) {
    Ref grandchild = code();
    Ref child = code({grandchild});
    Ref later = code();
    Ref parent = code({child, later});
    Ref outer = code({parent});
    Py_INCREF(as_code(parent)->co_code);
    Py_XDECREF(as_code(grandchild)->co_code);
    as_code(grandchild)->co_code = as_code(parent)->co_code;
    for (int replace : {0, 1}) {
        EXPECT_EQ(0, reg(outer, "/first.py", replace));
        for (const Ref *c : {&outer, &parent, &child, &grandchild, &later})
            EXPECT_STREQ("/first.py", lookup(*c)) << "replace " << replace;
        ClearCOPathnameTable(&table_);
    }
    ASSERT_EQ(0, reg(outer, "/first.py", 0));
    EXPECT_EQ(0, reg(outer, "/second.py", 1));
    for (const Ref *c : {&outer, &parent, &child, &grandchild, &later}) EXPECT_STREQ("/second.py", lookup(*c));
}

// `depth` code objects, each the only constant of the one above, built directly
// (no bodies: cheap per level). They share one bytecode string, and so one entry,
// except the innermost, which has its own: only a walk that reaches the bottom
// registers it. Returns the outermost; *innermost is set to the innermost.
Ref nested_chain(int depth, Ref *innermost) {
    Ref empty(PyTuple_New(0));
    Ref name = pyobj::str("nested");
    Ref file = pyobj::str("/p/deep.py");
    Ref lnotab = pyobj::str("");
    Ref shared = pyobj::str(std::string("d\0\0S", 4));
    *innermost = code();
    Ref inner = *innermost;
    for (int i = 1; i < depth; i++) {
        Ref consts(PyTuple_New(1));
        PyTuple_SET_ITEM(consts.get(), 0, inner.release());
        inner = Ref((PyObject *)PyCode_New(0, 0, 1, 0, shared, consts, empty, empty, empty, empty, file,
                                           name, 1, lnotab));
    }
    return inner;
}

// Far deeper than the C stack could recurse: the walk reaches the bottom and comes
// back up to the code after the deep chain.
TEST_F(COPathnameTest, DeepNestingIsWalkedOnTheHeap) {
    Ref innermost;
    Ref chain = nested_chain(300000, &innermost);
    ASSERT_TRUE(chain) << pyobj::fetch_error();
    Ref after = code();
    Ref outer = code({chain, after});
    for (const char *path : {"/p/deep.py", "/p/renamed.py"}) {
        EXPECT_EQ(0, reg(outer, path, 1));
        for (const Ref *c : {&outer, &chain, &innermost, &after}) EXPECT_STREQ(path, lookup(*c));
        EXPECT_EQ(4u, table_.entries.entry_count);
    }
}

// A co_consts that holds its own code (C code can make one) has no bottom: the
// registration fails once the work list is full, and the code keeps its name.
TEST_F(COPathnameTest, NestingTheWorkListCannotHoldFailsTheRegistration) {
    Ref self_nested = code({pyobj::none()});
    PyObject *consts = as_code(self_nested)->co_consts;
    Py_INCREF(self_nested.get());
    PyTuple_SET_ITEM(consts, 0, self_nested.get());
    Py_DECREF(Py_None);

    EXPECT_EQ(0, reg(self_nested, "/p/loop.py", 0));  // known once: not walked again
    EXPECT_EQ(-1, reg(self_nested, "/p/again.py", 1));
    EXPECT_STREQ("/p/again.py", lookup(self_nested));
    EXPECT_EQ(1u, table_.entries.entry_count);

    Py_INCREF(Py_None);
    PyTuple_SET_ITEM(consts, 0, Py_None);
    Py_DECREF(self_nested.get());
}

TEST_F(COPathnameTest, CollectionOnThe5000thCallAndNotBefore) {
    Ref c = code();
    ASSERT_EQ(0, reg(c, "/dead.py", 0));  // call 1
    PyObject *key = as_code(c)->co_code;
    c = Ref();
    EXPECT_EQ(1, key->ob_refcnt);  // only the entry holds it now

    for (int i = 2; i < kGCInterval; i++) LookupCOPathname(&table_, nullptr);
    EXPECT_EQ(kGCInterval - 1, table_.gc_counter);
    EXPECT_EQ(1u, table_.entries.entry_count);  // 4999 calls: still there

    LookupCOPathname(&table_, nullptr);  // the 5000th
    EXPECT_EQ(0u, table_.entries.entry_count);
    EXPECT_EQ(0, table_.gc_counter);

    // the count starts again after a collection; a registration counts too
    Ref d = code();
    ASSERT_EQ(0, reg(d, "/dead2.py", 0));
    d = Ref();
    run_until_collection_is_next();
    EXPECT_EQ(1u, table_.entries.entry_count);
    Ref e = code();
    ASSERT_EQ(0, reg(e, "/live.py", 0));  // collects first, then registers
    EXPECT_EQ(1u, table_.entries.entry_count);
    EXPECT_STREQ("/live.py", lookup(e));
}

TEST_F(COPathnameTest, CollectionRunsPassesUntilABatchIsNotFull) {
    for (int dead_count : {99, 100, 250}) {
        std::vector<Ref> live;
        for (int i = 0; i < 5; i++) live.push_back(code());
        // a bytecode string held by something else than the table stays too
        Ref held_code = code();
        Ref held_string = Ref::borrow(as_code(held_code)->co_code);
        {
            std::vector<Ref> dead;
            for (int i = 0; i < dead_count; i++) dead.push_back(code());
            for (int i = 0; i < dead_count; i++) {
                // interleave live and dead entries in the table
                if (i < 5) {
                    ASSERT_EQ(0, reg(live[i], "/live.py", 0));
                }
                ASSERT_EQ(0, reg(dead[i], "/dead.py", 0));
            }
            ASSERT_EQ(0, reg(held_code, "/held.py", 0));
        }
        held_code = Ref();
        ASSERT_EQ((unsigned)(dead_count + 6), table_.entries.entry_count);
        run_until_collection_is_next();
        ASSERT_EQ((unsigned)(dead_count + 6), table_.entries.entry_count);
        LookupCOPathname(&table_, as_code(live[0]));
        EXPECT_EQ(6u, table_.entries.entry_count) << dead_count << " dead";
        for (const Ref &c : live) EXPECT_STREQ("/live.py", lookup(c));
        EXPECT_EQ(2, held_string.get()->ob_refcnt);
        ClearCOPathnameTable(&table_);
        EXPECT_EQ(0u, table_.entries.entry_count);
        EXPECT_EQ(1, held_string.get()->ob_refcnt);
    }
}

// A collection looks at a slice of a big table, going on from where the last
// one stopped, so that its cost does not grow with the table; every dead entry
// goes within a round of the table, and no live one.
TEST_F(COPathnameTest, CollectionGoesThroughABigTableInSlices) {
    const int kDead = 4 * kGCScan, kLive = 10;
    std::vector<Ref> live;
    for (int i = 0; i < kLive; i++) live.push_back(code());
    {
        std::vector<Ref> dead;
        for (int i = 0; i < kDead; i++) dead.push_back(code());
        for (int i = 0; i < kDead; i++) ASSERT_EQ(0, reg(dead[i], "/dead.py", 0));
        for (const Ref &c : live) ASSERT_EQ(0, reg(c, "/live.py", 0));
    }
    unsigned before = table_.entries.entry_count;
    ASSERT_EQ((unsigned)(kDead + kLive), before);
    std::vector<unsigned> collected;
    while (table_.entries.entry_count > (unsigned)kLive && collected.size() < 10) {
        run_until_collection_is_next();
        LookupCOPathname(&table_, nullptr);
        collected.push_back(before - table_.entries.entry_count);
        before = table_.entries.entry_count;
    }
    EXPECT_EQ((unsigned)kLive, table_.entries.entry_count);
    // Each slice is about kGCScan entries (whole chains); the round took about
    // kDead / kGCScan collections.
    for (unsigned n : collected) EXPECT_LE(n, (unsigned)kGCScan + 16);
    EXPECT_GE(collected.size(), (size_t)(kDead / (kGCScan + 16)));
    EXPECT_LE(collected.size(), (size_t)(kDead / kGCScan + 1));
    for (const Ref &c : live) EXPECT_STREQ("/live.py", lookup(c));
}

// Code made and dropped faster than the calls pace the slices: a registration
// that finds the table doubled since the last sweep sweeps all of it first, so
// the table stays within twice the live entries (or the least growth), and the
// live entries keep their names through every sweep.
TEST_F(COPathnameTest, RegistrationsSweepATableThatHasDoubled) {
    for (int kLive : {10, 3 * kSweepMinGrowth}) {
        std::vector<Ref> live;
        for (int i = 0; i < kLive; i++) {
            live.push_back(code());
            ASSERT_EQ(0, reg(live.back(), "/live.py", 0));
        }
        unsigned most = 0;
        for (int i = 0; i < 20 * kSweepMinGrowth; i++) {
            Ref c = code();
            ASSERT_EQ(0, reg(c, "/made.py", 0));
            if (table_.entries.entry_count > most) most = table_.entries.entry_count;
        }
        unsigned bound = kLive + (kLive > kSweepMinGrowth ? kLive : kSweepMinGrowth);
        EXPECT_LE(most, bound) << kLive << " live";
        EXPECT_GE(table_.entries.entry_count, (unsigned)kLive);
        for (const Ref &c : live) EXPECT_STREQ("/live.py", lookup(c));
        ClearCOPathnameTable(&table_);
    }
}

TEST_F(COPathnameTest, SweepDropsEveryDeadEntryAndSetsTheNextSweep) {
    std::vector<Ref> live;
    for (int i = 0; i < 5; i++) {
        live.push_back(code());
        ASSERT_EQ(0, reg(live.back(), "/live.py", 0));
    }
    for (int i = 0; i < 3 * kGCBatch + 7; i++) {  // several full batches on some chains
        Ref c = code();
        ASSERT_EQ(0, reg(c, "/dead.py", 0));
    }
    int counter = table_.gc_counter;
    SweepCOPathnameTable(&table_);
    EXPECT_EQ(5u, table_.entries.entry_count);
    EXPECT_EQ(counter, table_.gc_counter);  // the slices keep their pace
    EXPECT_EQ(5u + kSweepMinGrowth, table_.sweep_at);
    for (const Ref &c : live) EXPECT_STREQ("/live.py", lookup(c));
    SweepCOPathnameTable(&table_);  // nothing dead: nothing changes
    EXPECT_EQ(5u, table_.entries.entry_count);
}

// What the tracer's deallocation of code objects asks: the entry goes with the
// last code object of its bytecode string, and not while anything else holds
// the string.
TEST_F(COPathnameTest, ForgetDropsTheEntryOfTheLastHolderOnly) {
    Ref c = code();
    ASSERT_EQ(0, reg(c, "/a.py", 0));
    Ref held = Ref::borrow(as_code(c)->co_code);
    ForgetCOPathname(&table_, as_code(c));  // the string has a third holder
    EXPECT_STREQ("/a.py", lookup(c));
    held = Ref();
    uint32_t changes = table_.changes;
    ForgetCOPathname(&table_, as_code(c));  // the code's and the table's
    EXPECT_EQ(0u, table_.entries.entry_count);
    EXPECT_NE(changes, table_.changes);  // remembered answers must be dropped
    EXPECT_EQ(1, as_code(c)->co_code->ob_refcnt);
    ForgetCOPathname(&table_, as_code(c));  // unknown code: nothing to do
    EXPECT_EQ(nullptr, lookup(c));
}

// ---- the module dictionary walk

class DictWalkTest : public COPathnameTest {
protected:
    // A new-style class made once before any test counts (its base keeps a weak
    // reference to it for good); each test puts its method in and takes it out.
    static PyObject *newstyle_class() {
        static PyObject *cls = PyObject_CallFunction((PyObject *)&PyType_Type, (char *)"s(O){}", "N",
                                                     (PyObject *)&PyBaseObject_Type);
        return cls;
    }
    void SetUp() override {
        newstyle_class();
        COPathnameTest::SetUp();
    }
    void ReleaseBeforeCheck() override {
        if (PyObject_HasAttrString(newstyle_class(), "method"))
            PyObject_DelAttrString(newstyle_class(), "method");
        COPathnameTest::ReleaseBeforeCheck();
    }
    Ref function(PyObject *globals, Ref *code_out) {
        *code_out = code();
        return pyobj::make_function(*code_out, globals);
    }
    Ref classic_class(const char *name, PyObject *dict) {
        Ref bases = pyobj::tuple({});
        return Ref(PyClass_New(bases, dict, pyobj::str(name)));
    }
};

TEST_F(DictWalkTest, RegistersTheModulesOwnFunctionsAndMethods) {
    Ref globals = pyobj::dict();
    Ref other = pyobj::dict();
    Ref c_plain, c_foreign, c_bound, c_unbound, c_classic, c_newstyle, c_nested;

    set_item(globals, "plain", function(globals, &c_plain));
    set_item(globals, "foreign", function(other, &c_foreign));  // imported from elsewhere

    Ref class_dict = pyobj::dict();
    set_item(class_dict, "method", function(globals, &c_classic));
    Ref inner_dict = pyobj::dict();
    set_item(inner_dict, "method", function(globals, &c_nested));
    set_item(class_dict, "Inner", classic_class("Inner", inner_dict));
    Ref klass = classic_class("K", class_dict);
    set_item(globals, "K", klass);

    Ref bound_fn = function(globals, &c_bound);
    Ref self = pyobj::integer(7);
    set_item(globals, "bound", Ref(PyMethod_New(bound_fn, self, klass)));
    Ref unbound_fn = function(globals, &c_unbound);
    set_item(globals, "unbound", Ref(PyMethod_New(unbound_fn, nullptr, klass)));

    Ref newstyle = Ref::borrow(newstyle_class());
    ASSERT_EQ(0, PyObject_SetAttrString(newstyle, "method", function(globals, &c_newstyle)));
    ASSERT_TRUE(newstyle);
    set_item(globals, "N", newstyle);

    set_item(globals, "builtin", pyobj::native("b", [](PyObject *) { return pyobj::none().release(); }));
    set_item(globals, "data", pyobj::integer(3));
    set_item(globals, "__file__", pyobj::str("/m.py"));

    EXPECT_EQ(0, RegisterMatchingCodeValues(&table_, "/m.py", globals, 0));
    for (const Ref *c : {&c_plain, &c_bound, &c_unbound, &c_classic, &c_nested})
        EXPECT_STREQ("/m.py", lookup(*c));
    EXPECT_EQ(nullptr, lookup(c_foreign));
    EXPECT_EQ(nullptr, lookup(c_newstyle));
    EXPECT_EQ(5u, table_.entries.entry_count);

    PyDict_Clear(globals);  // functions refer to their globals
}

TEST_F(DictWalkTest, ReplaceFlagIsPassedOn) {
    Ref globals = pyobj::dict();
    Ref c_known, c_new;
    set_item(globals, "known", function(globals, &c_known));
    set_item(globals, "fresh", function(globals, &c_new));
    ASSERT_EQ(0, reg(c_known, "/old.py", 0));

    EXPECT_EQ(0, RegisterMatchingCodeValues(&table_, "/new.py", globals, 0));
    EXPECT_STREQ("/old.py", lookup(c_known));
    EXPECT_STREQ("/new.py", lookup(c_new));
    EXPECT_EQ(0, RegisterMatchingCodeValues(&table_, "/newer.py", globals, 1));
    EXPECT_STREQ("/newer.py", lookup(c_known));
    PyDict_Clear(globals);
}

TEST_F(DictWalkTest, NestingDepthLimit) {
    // K1 holds a method and K2, K2 a method and K3, ... K10: K_k's dictionary is
    // walked at depth k and its method registered at depth k + 1.
    const int levels = 10;
    Ref globals = pyobj::dict();
    std::vector<Ref> codes(levels + 1);
    set_item(globals, "f0", function(globals, &codes[0]));
    Ref inner;
    for (int k = levels; k >= 1; k--) {
        Ref d = pyobj::dict();
        set_item(d, "method", function(globals, &codes[k]));
        if (inner) set_item(d, "Inner", inner);
        inner = classic_class(("K" + std::to_string(k)).c_str(), d);
    }
    set_item(globals, "K1", inner);
    // a class that holds itself ends the walk by depth as well
    Ref loop_dict = pyobj::dict();
    Ref c_loop;
    set_item(loop_dict, "method", function(globals, &c_loop));
    Ref loop = classic_class("Loop", loop_dict);
    set_item(loop_dict, "again", loop);
    set_item(globals, "Loop", loop);

    EXPECT_EQ(0, RegisterMatchingCodeValues(&table_, "/deep.py", globals, 0));
    for (int k = 0; k <= levels; k++) {
        if (k <= 8) {
            EXPECT_STREQ("/deep.py", lookup(codes[k])) << "level " << k;
        } else {
            EXPECT_EQ(nullptr, lookup(codes[k])) << "level " << k;
        }
    }
    EXPECT_STREQ("/deep.py", lookup(c_loop));

    PyDict_Clear(loop_dict);
    PyDict_Clear(globals);
}

TEST_F(DictWalkTest, DirectCallsAndArgumentChecks) {
    Ref globals = pyobj::dict();
    Ref c;
    Ref fn = function(globals, &c);
    MatchingContext ctx = {&table_, "/f.py", globals, 0};
    Ref number = pyobj::integer(1);
    EXPECT_EQ(-1, RegisterMatchingFunction(&ctx, number, 0));
    EXPECT_EQ(0, RegisterMatchingFunction(&ctx, fn, kMaxMatchDepth));
    EXPECT_EQ(nullptr, lookup(c));
    EXPECT_EQ(0, RegisterMatchingFunction(&ctx, fn, kMaxMatchDepth - 1));
    EXPECT_STREQ("/f.py", lookup(c));

    Ref d = pyobj::dict();
    Ref c2;
    set_item(d, "g", function(globals, &c2));
    EXPECT_EQ(0, RegisterMatchingDictValues(&ctx, d, kMaxMatchDepth));
    EXPECT_EQ(nullptr, lookup(c2));

    Ref not_a_dict = pyobj::list({fn});
    EXPECT_EQ(0, RegisterMatchingCodeValues(&table_, "/f.py", nullptr, 0));
    EXPECT_EQ(0, RegisterMatchingCodeValues(&table_, "/f.py", not_a_dict, 0));
    EXPECT_EQ(1u, table_.entries.entry_count);
}

}  // namespace
