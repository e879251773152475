// The harness itself: a traced program stops where the client asked, and the
// accounting sees a reference, an object or a module block left behind.
#include "embed.h"
#include "faults.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const char *kSession = R"(
import qdtest
qd = qdtest.qd
scratch = qdtest.Scratch('harness')
path = scratch.write('prog.py', 'def f(n):\n    m = n * 2\n    return m\nx = f(1)\ny = f(2)\n')
client = qdtest.Client(files=True)
client.init()
qd.set_break(path, 2, 1, 0, None, 0)
qdtest.trace(qdtest.run_file, path)
qd.destroy()
log = ' / '.join([e for e in client.log if 'prog.py' in e])
scratch.remove()
)";

TEST(Harness, ATracedProgramStopsAtItsBreakpoint) {
    embed::accounted([] {
        PyObject *ns = embed::run(kSession, "session.py");
        ASSERT_NE(ns, nullptr) << embed::error_text();
        EXPECT_EQ(embed::str_of(ns, "log"), "line prog.py:f:2 / line prog.py:f:2");
        Py_DECREF(ns);
    });
}

TEST(Harness, AccountingSeesWhatIsLeftBehind) {
    embed::accounted([] {
        // Each kind of leak, made and undone, as the counts see it.
        embed::Counts before = embed::counts();
        PyObject *kept = PyList_New(0);
        embed::Counts with_object = embed::counts();
        EXPECT_NE(embed::growth(before, with_object).find("objects +1"), std::string::npos);
        Py_INCREF(Py_None);
        embed::Counts with_ref = embed::counts();
        EXPECT_NE(embed::growth(with_object, with_ref).find("references +1"), std::string::npos);
        Py_DECREF(Py_None);
        Py_DECREF(kept);
        EXPECT_EQ(embed::growth(before, embed::counts()), "");
    });
}

TEST(Harness, ModuleCallsAreMarkedAndCounted) {
    embed::accounted([] {
        // Outside a call nothing counts; a method called from Python is one call,
        // whose own allocations are points of each mode.
        EXPECT_EQ(faults::call_depth(), 0);
        const char *calls =
            "import qdtest\nqdtest.Client().init()\n"
            "qdtest.qd.set_break('/nowhere/x.py', 3, 1, 0, None, 0)\nqdtest.qd.destroy()\n";
        for (faults::Mode mode : {faults::Mode::api, faults::Mode::malloc}) {
            faults::arm(mode, 0);
            EXPECT_EQ(embed::run_ok(calls), "");
            long points = faults::points();
            faults::disarm();
            EXPECT_GT(points, 0) << faults::mode_name(mode);
        }
    });
}

// The walks reach every block only if no allocation bypasses the header: the
// module built on it must not call the C library's allocator at all.
TEST(AllocationHeader, IsTheModulesOnlyWayToTheHeap) {
    embed::accounted([] {});
    std::string cmd = "nm -D --undefined-only " QUARNEL_EMBED_MODULE_DIR "/quarnel25pydebug.so";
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
