// The collector's moments (container allocations, never with an error set or inside
// a collection) and finalizers: __del__ of both kinds of class, what it may do, and
// a cycle collected at a chosen allocation inside C code.
#include "testlib/hosttest.h"

#include "driver_util.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using pyhost::Frame;
using pyhost::Ref;

namespace {

// Both references are members, so they outlive the test body's locals and have to be dropped in
// ReleaseBeforeCheck. Anything a test parks in keep_ is let go there too.
class CollectorTest : public HostTest {
protected:
    void ReleaseBeforeCheck() override {
        globals_ = Ref();
        keep_ = Ref();
    }

    // A class of the given kind whose __del__ runs `body` with self, then raises
    // RuntimeError when body says so.
    Ref class_with_del(bool classic, std::function<bool(PyObject *self)> body) {
        // Made on the first call and then shared, so the classic and the new-style round of a test
        // use one globals dict.
        if (!globals_) globals_ = pyhost::dict();
        // The code object holds its own copy of body, because __del__ runs long after this call
        // has returned. What a test's lambda captures by reference must still live when the last
        // instance dies.
        Ref code = pyhost::make_code(drivertest::code_spec("__del__", 30, {"self"}, 1),
                                     [body](Frame &f) -> Ref {
                                         if (body(f.arg(0)))
                                             f.raise(PyExc_RuntimeError, "del failed");
                                         return Ref();
                                     });
        Ref methods = pyhost::dict();
        PyDict_SetItemString(methods, "__del__", pyhost::make_function(code, globals_));
        if (classic) return Ref(PyClass_New(nullptr, methods, pyhost::str("Classic")));
        return Ref(_PyHost_NewStyleClass("NewStyle", methods));
    }
    // A classic class is not a type, so its instances come from PyInstance_New, where null
    // arguments mean a call without any. A new-style class is simply called.
    static Ref instance(PyObject *cls) {
        if (PyClass_Check(cls)) return Ref(PyInstance_New(cls, nullptr, nullptr));
        return pyhost::call(cls);
    }

    Ref globals_;
    Ref keep_;
};

TEST_F(CollectorTest, OnlyContainerAllocationsAreMoments) {
    struct Case {
        const char *what;
        std::function<Ref()> make;
        bool moment;
    } cases[] = {
        {"tuple", [] { return Ref(Py_BuildValue("(ii)", 1, 2)); }, true},
        {"list", [] { return Ref(PyList_New(0)); }, true},
        {"dict", [] { return Ref(PyDict_New()); }, true},
        {"empty tuple (shared)", [] { return Ref(PyTuple_New(0)); }, false},
        {"str", [] { return Ref(PyString_FromString("not a container")); }, false},
        {"int", [] { return Ref(PyInt_FromLong(123456)); }, false},
        {"float", [] { return Ref(PyFloat_FromDouble(2.5)); }, false},
        {"long", [] { return Ref(PyLong_FromLong(7)); }, false},
    };
    for (const Case &c : cases) {
        // Only growth of the counter is tested, not its amount, so a case may allocate more than
        // one container and still pass.
        long before = pyhost::container_allocations();
        Ref made = c.make();
        ASSERT_TRUE(made) << c.what;
        EXPECT_EQ(c.moment, pyhost::container_allocations() > before) << c.what;
    }
}

TEST_F(CollectorTest, ACollectionRunsOnceAtTheNthContainerAllocation) {
    // With n = 4 the callback sees the counter at start + 4, so the allocation that triggers the
    // collection is already counted. The two lists after it show that the collection does not
    // repeat.
    for (long n : {1L, 4L}) {
        long start = pyhost::container_allocations();
        std::vector<long> ran_at;
        pyhost::collect_at(n, [&] { ran_at.push_back(pyhost::container_allocations() - start); });
        EXPECT_TRUE(pyhost::collection_pending());
        for (int i = 0; i < 6; i++) Ref l(PyList_New(0));
        EXPECT_EQ(std::vector<long>{n}, ran_at) << "n=" << n;
        EXPECT_FALSE(pyhost::collection_pending());
    }
}

TEST_F(CollectorTest, NoCollectionWhileAnErrorIsSetOrInsideACollection) {
    std::vector<std::string> log;
    pyhost::collect_at(1, [&] {
        log.push_back("first");
        // Scheduled from inside the running collection. The list made next does not use up its
        // count of 1, so "second" has to wait for l3.
        pyhost::collect_at(1, [&] { log.push_back("second"); });
        Ref inner(PyList_New(0));  // inside a collection: not a moment
        log.push_back("first done");
    });
    PyErr_SetString(PyExc_KeyError, "pending");
    Ref l1(PyList_New(0));
    EXPECT_TRUE(log.empty());
    PyErr_Clear();
    Ref l2(PyList_New(0));  // the postponed one runs at the first moment without an error
    EXPECT_EQ((std::vector<std::string>{"first", "first done"}), log);
    Ref l3(PyList_New(0));
    EXPECT_EQ((std::vector<std::string>{"first", "first done", "second"}), log);
}

TEST_F(CollectorTest, ACollectionsErrorIsReportedAndNeverReachesTheAllocation) {
    pyhost::Capture err = pyhost::Capture::stderr_();
    // The callback returns with its error still set. The list must come back all the same, with no
    // error pending and the message on stderr.
    pyhost::collect_at(1, [] { PyErr_SetString(PyExc_ValueError, "from a finalizer"); });
    Ref l(PyList_New(0));
    EXPECT_TRUE(l);
    EXPECT_EQ("", pyhost::error_text());
    EXPECT_NE(std::string::npos, err.text().find("exceptions.ValueError: 'from a finalizer'")) << err.text();
}

TEST_F(CollectorTest, CancelledCollectionNeverRunsAndReleasesItsGarbage) {
    Ref garbage = pyhost::list({pyhost::str("held")});
    PyObject *raw = garbage.get();
    // Counts are compared with this starting value: the scheduled collection holds one reference
    // of its own, and cancelling gives it back.
    Py_ssize_t refs = raw->ob_refcnt;
    pyhost::collect_garbage_at(1, garbage);
    EXPECT_EQ(refs + 1, raw->ob_refcnt);
    pyhost::cancel_collection();
    EXPECT_EQ(refs, raw->ob_refcnt);
    Ref l(PyList_New(0));
    EXPECT_EQ(1, PyList_GET_SIZE(garbage.get()));  // not cleared
}

// The shape: a cycle holding an object with __del__, collected while C code
// makes its third tuple.
TEST_F(CollectorTest, ACycleIsCollectedAtTheChosenAllocationAndItsFinalizerRunsThere) {
    for (bool classic : {false, true}) {
        // Declared outside the loop below because the finalizer's lambda reads it by reference, to
        // record how many tuples were finished when it ran.
        int made = 0;
        std::vector<int> del_ran_after;
        Ref cls = class_with_del(classic, [&](PyObject *) {
            del_ran_after.push_back(made);
            return false;
        });
        ASSERT_TRUE(cls) << pyhost::fetch_error();
        {
            // The class, the list and the instance are all made before the collection is
            // scheduled, so none of them counts towards the three. After the block only the cycle
            // itself and the scheduled collection refer to the list.
            Ref cycle = pyhost::list({});
            PyList_Append(cycle, cycle);
            PyList_Append(cycle, instance(cls));
            pyhost::collect_garbage_at(3, cycle);
        }
        // The third tuple is being made while made is still 2, since the increment follows the
        // body; hence the expected {2}.
        for (made = 0; made < 5; made++) Ref t(Py_BuildValue("(i)", made));
        EXPECT_EQ(std::vector<int>{2}, del_ran_after) << (classic ? "classic" : "new-style");
        EXPECT_EQ("", pyhost::fetch_error());
    }
}

TEST_F(CollectorTest, DelKeepsThePendingErrorReportsItsOwnAndMayKeepTheObject) {
    for (bool classic : {false, true}) {
        const char *kind = classic ? "classic" : "new-style";
        pyhost::Capture err = pyhost::Capture::stderr_();
        int calls = 0;
        // The list sits in keep_, while the lambda uses the raw pointer, which stays valid for the
        // whole round.
        keep_ = pyhost::list({});
        PyObject *keep = keep_.get();
        Ref cls = class_with_del(classic, [&](PyObject *self) {
            calls++;
            if (calls == 1) PyList_Append(keep, self);  // the first call keeps it alive
            return true;
        });
        ASSERT_TRUE(cls) << pyhost::fetch_error();
        Ref obj = instance(cls);
        ASSERT_TRUE(obj) << pyhost::fetch_error();

        PyErr_SetString(PyExc_KeyError, "being handled");
        // Drops the last reference while KeyError is pending. The error must survive both the run
        // of __del__ and the RuntimeError raised in it.
        obj = Ref();  // __del__ runs and keeps it
        EXPECT_EQ("KeyError: 'being handled'", pyhost::fetch_error()) << kind;
        EXPECT_EQ(1, calls) << kind;
        ASSERT_EQ(1, PyList_GET_SIZE(keep)) << kind;
        // The list's reference is the only one left, so whatever held the object during __del__
        // has been undone.
        EXPECT_EQ(1, PyList_GET_ITEM(keep, 0)->ob_refcnt) << kind;
        EXPECT_NE(std::string::npos, err.text().find("exceptions.RuntimeError: RuntimeError('del failed',)")) << err.text();
        EXPECT_NE(std::string::npos, err.text().find("ignored")) << err.text();

        // PyList_SetItem steals a reference, so None needs one more first.
        Py_INCREF(Py_None);
        PyList_SetItem(keep, 0, Py_None);  // its last reference again: __del__ once more
        // The second call does not append self, so this time the object really goes and the list
        // keeps only None.
        EXPECT_EQ(2, calls) << kind;
        EXPECT_EQ("[None]", pyhost::repr(keep)) << kind;
        PyList_SetItem(keep, 0, Ref(pyhost::list({})).release());
        PyErr_Clear();
    }
}

}  // namespace
