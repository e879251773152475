// The allocation gate: only the objects that an extension's own code makes are asked
// for, whether it runs as a method or as a trace function, and not those of what it
// calls through the call protocol; a refusal fails the allocation with MemoryError.
#include "testlib/hosttest.h"

namespace {

using pyhost::Frame;
using pyhost::Ref;

long gAsked = 0;
long gRefuseAt = 0;  // the n-th question is refused; 0 refuses none

bool counting_gate() { return ++gAsked != gRefuseAt; }

class AllocGateTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        pyhost::add_extension_dir(HOSTPROBE_DIR);
        probe = Ref(PyImport_ImportModule("hostprobe"));
        ASSERT_TRUE(probe) << pyhost::fetch_error();
        // Python code standing for the client: three objects of its own.
        python = pyhost::native("python", [](PyObject *) -> PyObject * {
            Ref a = pyhost::str("one"), b = pyhost::str("two");
            return pyhost::list({a, b}).release();
        });
    }
    void TearDown() override {
        pyhost::set_alloc_gate(nullptr);
        probe = python = Ref();
        HostTest::TearDown();
    }
    void gate(long refuse_at) {
        gAsked = 0;
        gRefuseAt = refuse_at;
        pyhost::set_alloc_gate(&counting_gate);
    }
    Ref probe, python;
};

TEST_F(AllocGateTest, AsksForTheExtensionsOwnObjectsOnly) {
    gate(0);
    Ref made = pyhost::str("made by the test");  // no extension runs: not asked
    EXPECT_EQ(0, gAsked);
    Ref r = pyhost::call_method(probe.get(), "call", {python});
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ("('made by the extension', ['one', 'two'])", pyhost::repr(r.get()));
    EXPECT_EQ(2, gAsked) << "its str and its tuple, not the three objects of the callable";
}

TEST_F(AllocGateTest, ARefusedAllocationFailsWithMemoryError) {
    struct Case {
        long refuse_at;
        const char *error;
    } const cases[] = {
        {1, "MemoryError"},  // the extension's str
        {2, "MemoryError"},  // its result tuple, after the callable ran
        {3, ""},               // nothing of its own is asked for a third time
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refuse_at);
        gate(c.refuse_at);
        Ref r = pyhost::call_method(probe.get(), "call", {python});
        EXPECT_EQ(c.error, pyhost::fetch_error());
        EXPECT_EQ(c.error[0] == '\0', (bool)r);
    }
}

TEST_F(AllocGateTest, ATraceFunctionInstalledByAnExtensionIsAsked) {
    Ref r = pyhost::call_method(probe.get(), "settrace", {1});
    ASSERT_TRUE(r) << pyhost::fetch_error();
    gate(0);
    Ref done = pyhost::run_script("/tmp/quarnel_gate/main.py", "main.py", [](Frame &f) {
        f.line(1);
        f.line(2);
        return Ref();
    });
    EXPECT_TRUE(done) << pyhost::fetch_error();
    EXPECT_EQ(4, gAsked) << "call, two lines, return";
    // A refusal fails the event, and with it the program.
    gate(2);
    done = pyhost::run_script("/tmp/quarnel_gate/main.py", "main.py", [](Frame &f) {
        f.line(1);
        f.line(2);
        return Ref();
    });
    EXPECT_FALSE(done);
    EXPECT_EQ("MemoryError", pyhost::fetch_error());
    pyhost::set_alloc_gate(nullptr);
    PyEval_SetTrace(nullptr, nullptr);
}

}  // namespace
