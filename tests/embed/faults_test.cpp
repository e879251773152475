// The fault walks: a whole debugging session (fault_session.py) run once to
// count its failure points, then once per point with that one failing, in each
// mode of faults.h. After each run nothing may have crashed or leaked
// (references, objects, the module's blocks), and the session's own checks
// (fault_session.py) must hold. The number of points is counted each run: it
// moves with the module and the interpreter's build.
#include "embed.h"
#include "faults.h"
#include "tracer_state.h"

#include <map>
#include <sstream>

namespace {

const tracerstate::View &view() {
    static tracerstate::View v = tracerstate::view_of(QUARNEL_EMBED_MODULE_DIR "/quarnel25pydebug.so");
    return v;
}

// ---- embedprobe: what the session reads from outside the module
PyObject *probe_describe(PyObject *, PyObject *) {
    if (view().state == nullptr) return PyString_FromString("(no seam)");
    return PyString_FromString(tracerstate::describe(view()).c_str());
}
PyObject *probe_fired(PyObject *, PyObject *) { return PyBool_FromLong(faults::fired()); }
PyObject *probe_refused(PyObject *, PyObject *) { return PyInt_FromLong(faults::refused()); }
PyObject *probe_may_fail(PyObject *, PyObject *) { return PyBool_FromLong(faults::may_fail()); }
PyObject *probe_fired_at(PyObject *, PyObject *) { return PyString_FromString(faults::fired_at()); }
PyObject *probe_store_ids(PyObject *, PyObject *) {
    std::vector<std::string> problems;
    std::set<long> ids;
    if (view().state != nullptr) ids = tracerstate::store_ids(view(), &problems);
    PyObject *list = PyList_New(0), *texts = PyList_New(0);
    for (long id : ids) {
        PyObject *i = PyInt_FromLong(id);
        PyList_Append(list, i);
        Py_DECREF(i);
    }
    for (const std::string &p : problems) {
        PyObject *t = PyString_FromString(p.c_str());
        PyList_Append(texts, t);
        Py_DECREF(t);
    }
    PyObject *r = Py_BuildValue("(NN)", list, texts);
    return r;
}
PyMethodDef kProbe[] = {
    {"describe", probe_describe, METH_NOARGS, nullptr},
    {"fired", probe_fired, METH_NOARGS, nullptr},
    {"refused", probe_refused, METH_NOARGS, nullptr},
    {"may_fail", probe_may_fail, METH_NOARGS, nullptr},
    {"fired_at", probe_fired_at, METH_NOARGS, nullptr},
    {"store_ids", probe_store_ids, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

class FaultWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Py_InitModule4("embedprobe", kProbe, nullptr, nullptr, PYTHON_API_VERSION);
        PyObject *path = PySys_GetObject(const_cast<char *>("path"));
        PyObject *dir = PyString_FromString(QUARNEL_EMBED_SOURCE_DIR);
        PyList_Insert(path, 0, dir);
        Py_DECREF(dir);
    }

    // One run of the session; its problems, or the error that ended it.
    std::vector<std::string> session(std::vector<std::string> *log = nullptr) {
        std::vector<std::string> problems;
        static const std::string dir = embed::scratch("faults");
        PyObject *ns = embed::run(
            "import fault_session\n"
            "scratch = fault_session.Scratch('" + dir + "')\n"
            "problems, log = fault_session.session(scratch)\n");
        faults::disarm();
        if (ns == nullptr) {
            std::string error = embed::error_text();
            // With memory exhausted for good, the client's own code fails where
            // it runs through the module (its import hook, a traced frame's
            // events): an end the walk accepts once a point has failed.
            if (!(gAndAfter && faults::refused() > 0 && error.rfind("MemoryError", 0) == 0))
                problems.push_back("the session ended: " + error);
        } else {
            for (const char *name : {"problems", "log"}) {
                PyObject *list = PyDict_GetItemString(ns, name);
                for (Py_ssize_t i = 0; list != nullptr && i < PyList_Size(list); i++) {
                    std::string text = PyString_AsString(PyList_GetItem(list, i));
                    if (name[0] == 'p')
                        problems.push_back(text);
                    else if (log != nullptr)
                        log->push_back(text);
                }
            }
            Py_DECREF(ns);
        }
        std::string settled =
            embed::run_ok("import fault_session\nfault_session.settle('" + dir + "')\n");
        if (!settled.empty()) problems.push_back("settling: " + settled);
        return problems;
    }

    bool gAndAfter = false;

    void walk(faults::Mode mode, long at_least, bool and_after = false) {
        gAndAfter = and_after;
        const char *name = faults::mode_name(mode);
        // Warm the interpreter's caches, then count the points of a run
        // without a failure, which must go where it should.
        session();
        std::vector<std::string> log;
        faults::arm(mode, 0);
        std::vector<std::string> problems = session(&log);
        long total = faults::points();
        ASSERT_EQ(problems, std::vector<std::string>{});
        for (const char *stop : {"idle", "import faultmod", "line <module>:13", "line g:7",
                                 "return g:11", "line <module>:17", "exception <module>:20",
                                 "import faultmod2", "line <module>:5", "exception deep:2",
                                 "exception <module>:18"}) {
            bool seen = false;
            for (const std::string &l : log) seen = seen || l == stop;
            EXPECT_TRUE(seen) << "the session never saw " << stop;
        }
        if (HasFailure())
            for (const std::string &l : log) printf("  %s\n", l.c_str());
        ASSERT_GE(total, at_least) << name << ": too few failure points to be a session";
        printf("%s mode: %ld failure points\n", name, total);

        std::map<std::string, int> where;
        embed::Counts base = embed::counts();
        // QUARNEL_FAULTS_POINT=k runs that point alone and shows its session.
        long only = getenv("QUARNEL_FAULTS_POINT") ? atol(getenv("QUARNEL_FAULTS_POINT")) : 0;
        for (long k = only ? only : 1; k <= (only ? only : total); k++) {
            if (getenv("QUARNEL_FAULTS_VERBOSE")) fprintf(stderr, "%s point %ld\n", name, k);
            faults::arm(mode, k, and_after);
            log.clear();
            problems = session(&log);
            if (only)
                for (const std::string &l : log) printf("  %s\n", l.c_str());
            bool fired = faults::fired();
            std::string at = faults::fired_at();
            embed::Counts after = embed::counts();
            std::string grew = embed::growth(base, after);
            if (!grew.empty()) {
                // A first failure may fill a cache for good: a leak grows again.
                embed::remember_objects();
                faults::arm(mode, k, and_after);
                session();
                embed::Counts again = embed::counts();
                grew = embed::growth(after, again);
                if (!grew.empty()) problems.push_back("leaks:" + grew + "; new objects:" + embed::new_objects());
                base = again;
            }
            if (!faults::foreign_release().empty())
                problems.push_back("released a block it never allocated: " + faults::foreign_release());
            where[at]++;
            EXPECT_TRUE(fired) << name << " point " << k << " of " << total << " was never met";
            EXPECT_EQ(problems, std::vector<std::string>{})
                << name << " point " << k << " of " << total << " (" << at << ")";
            if (HasFailure()) break;
        }
        std::ostringstream s;
        for (const auto &w : where) s << " " << w.first << "=" << w.second;
        printf("%s mode, where the failures fell:%s\n", name, s.str().c_str());
    }
};

TEST_F(FaultWalk, EveryApiCallAndBlockOfASessionFailsInTurn) {
    embed::accounted([&] {});
    walk(faults::Mode::api, 100);
}

// Memory that stays exhausted: the failure handling meets failures of its own
// (a MemoryError's making, the report of a failed callback).
TEST_F(FaultWalk, EveryApiCallAndBlockFailsFromEachPointOn) {
    embed::accounted([&] {});
    walk(faults::Mode::api, 100, true);
}

TEST_F(FaultWalk, EveryAllocationInsideAModuleCallFailsInTurn) {
    embed::accounted([&] {});
    walk(faults::Mode::malloc, 100);
}

TEST_F(FaultWalk, TheCollectorRunsAtEveryContainerAllocationOfAModuleCall) {
    embed::accounted([&] {});
    walk(faults::Mode::gc, 10);
}

}  // namespace
