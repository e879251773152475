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

// What a module call calls back (a callback, a condition) is not part of it:
// a stop callback that allocates a thousand lists, and a condition that makes
// a hundred, leave every mode's count of points where the light ones did.
TEST(Harness, CallbacksAndConditionsAreNotPartOfTheModuleCall) {
    embed::accounted([] {
        EXPECT_EQ(embed::run_ok(R"(
import qdtest, faultprobe
qd = qdtest.qd
scratch = qdtest.Scratch('callouts')
path = scratch.write('p.py', 'def f(n):\n    a = n\n    b = a + 1\n    return b\n')
weight = [0]
def heavy_stop(kind, frame):
    junk = [[i] for i in range(weight[0])]
client = qdtest.Client(files=True)
client.on_stop = heavy_stop
g = qdtest.run_file(path)
g['heavy'] = lambda: len([[i] for i in range(weight[0] // 10)]) >= 0
counts = {}
for mode in ('api', 'malloc', 'gc'):
    for w in (0, 1000, 0):
        client.init()
        qd.set_break(path, 2, 1, 0, None, 0)
        qd.set_break(path, 3, 1, 0, 'heavy()', 0)
        weight[0] = w
        qdtest.trace(g['f'], 1)
        faultprobe.arm(mode)
        qdtest.trace(g['f'], 1)
        counts.setdefault(mode, []).append(faultprobe.disarm())
        qd.destroy()
    assert counts[mode][0] == counts[mode][1] == counts[mode][2], (mode, counts)
assert counts['malloc'][0] > 0 and counts['api'][0] > 0, counts
g.clear()
scratch.remove()
)"),
                  "");
    });
}

// gc mode: the collector runs once, at the chosen container allocation of a
// module call, and never outside one. A finalizer records the point it ran
// at. get_file_breaks makes a list and six tuples at least (each wrapped call
// that may allocate one is a point: they are counted, not fixed).
TEST(Harness, GcModeCollectsOnceAtTheChosenContainerAllocation) {
    embed::accounted([] {
        EXPECT_EQ(embed::run_ok(R"(
import gc, qdtest, faultprobe
qd = qdtest.qd
qdtest.Client().init()
for i in range(6):
    qd.set_break('/g/x.py', 10 + i, 1, 0, None, 0)
qd.get_file_breaks('/g/x.py')
faultprobe.arm('gc')
qd.get_file_breaks('/g/x.py')
total = faultprobe.disarm()
assert total >= 7, total
ran = []
class Finalized(object):
    def __del__(self):
        ran.append(faultprobe.points())
def plant():
    # A cycle only the collector frees, holding a finalizer outside it.
    c = []
    c.append(c)
    c.append(Finalized())
gc.collect()
for at in range(1, total + 2):
    plant()
    faultprobe.arm('gc', at)
    listed = qd.get_file_breaks('/g/x.py')
    # Python code of the program makes containers too: not points.
    made = [(1, 2) for i in range(10)]
    where = faultprobe.fired_at()
    faultprobe.disarm()
    assert len(listed) == 6, (at, listed)
    if at <= total:
        assert ran == [at], (at, where, total, ran)
    else:
        assert ran == [], (at, ran)
        gc.collect()
    del ran[:]
qd.clear_all_breaks()
qd.destroy()
)"),
                  "");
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
