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

// ---- gcprobe: the fault counters, read and set from a session
PyObject *gc_arm(PyObject *, PyObject *args) {
    long at = 0;
    if (!PyArg_ParseTuple(args, "l", &at)) return nullptr;
    faults::arm(faults::Mode::gc, at);
    Py_RETURN_NONE;
}
PyObject *gc_points(PyObject *, PyObject *) { return PyInt_FromLong(faults::points()); }
// Only counts the points of a mode.
PyObject *gc_count(PyObject *, PyObject *args) {
    const char *mode = nullptr;
    if (!PyArg_ParseTuple(args, "s", &mode)) return nullptr;
    std::string m = mode;
    faults::arm(m == "api" ? faults::Mode::api : m == "malloc" ? faults::Mode::malloc : faults::Mode::gc, 0);
    Py_RETURN_NONE;
}
PyObject *gc_fired_at(PyObject *, PyObject *) { return PyString_FromString(faults::fired_at()); }
PyObject *gc_disarm(PyObject *, PyObject *) {
    long points = faults::points();
    faults::disarm();
    return PyInt_FromLong(points);
}
PyMethodDef kGcProbe[] = {
    {"arm", gc_arm, METH_VARARGS, nullptr},
    {"points", gc_points, METH_NOARGS, nullptr},
    {"count", gc_count, METH_VARARGS, nullptr},
    {"fired_at", gc_fired_at, METH_NOARGS, nullptr},
    {"disarm", gc_disarm, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The probe module the sessions below import.
void add_probe() {
    if (PyDict_GetItemString(PyImport_GetModuleDict(), "gcprobe") == nullptr)
        Py_InitModule4("gcprobe", kGcProbe, nullptr, nullptr, PYTHON_API_VERSION);
}

// What a module call calls back (a callback, a condition) is not part of it:
// a stop callback that allocates a thousand lists, and a condition that makes
// a hundred, leave every mode's count of points where the light ones did.
TEST(Harness, CallbacksAndConditionsAreNotPartOfTheModuleCall) {
    add_probe();
    embed::accounted([] {
        EXPECT_EQ(embed::run_ok(R"(
import qdtest, gcprobe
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
        gcprobe.count(mode)
        qdtest.trace(g['f'], 1)
        counts.setdefault(mode, []).append(gcprobe.disarm())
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
    add_probe();
    embed::accounted([] {
        EXPECT_EQ(embed::run_ok(R"(
import gc, qdtest, gcprobe
qd = qdtest.qd
qdtest.Client().init()
for i in range(6):
    qd.set_break('/g/x.py', 10 + i, 1, 0, None, 0)
qd.get_file_breaks('/g/x.py')
gcprobe.arm(0)
qd.get_file_breaks('/g/x.py')
total = gcprobe.disarm()
assert total >= 7, total
ran = []
class Finalized(object):
    def __del__(self):
        ran.append(gcprobe.points())
def plant():
    # A cycle only the collector frees, holding a finalizer outside it.
    c = []
    c.append(c)
    c.append(Finalized())
gc.collect()
for at in range(1, total + 2):
    plant()
    gcprobe.arm(at)
    listed = qd.get_file_breaks('/g/x.py')
    # Python code of the program makes containers too: not points.
    made = [(1, 2) for i in range(10)]
    where = gcprobe.fired_at()
    gcprobe.disarm()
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
