// The embedded-interpreter test harness: a GoogleTest program that links the
// static debug libpython2.5, starts the interpreter once, imports the test build
// of the module and runs Python source in it. Every test runs its body under
// accounted(), which checks the reference total (sys.gettotalrefcount()), the
// live objects and the module's heap blocks around it.
#ifndef QUARNEL_TESTS_EMBED_EMBED_H
#define QUARNEL_TESTS_EMBED_EMBED_H

#include <Python.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace embed {

// Starts the interpreter, puts the module's directory and tests/py25 (for
// qdtest.py) on sys.path, imports the module and routes its methods through
// the fault counters (faults.h). Called once by the harness's main.
void start();
void finish();

// The imported module (borrowed).
PyObject *module();

// Runs `source` as a module named __main__ in a fresh namespace; returns the
// namespace (a new reference) or NULL with the error set.
PyObject *run(const std::string &source, const char *filename = "<embed>");
// Runs `source` and returns "" when it succeeds, else the error's text; the
// error is cleared either way.
std::string run_ok(const std::string &source, const char *filename = "<embed>");
// The set error as "Type: message", cleared; "" when none is set.
std::string error_text();
// A namespace's value as str(), "" when missing.
std::string str_of(PyObject *ns, const char *name);

// A directory of its own for the test's files: the same name each run.
std::string scratch(const char *name);

struct Counts {
    long refs = 0;     // sys.gettotalrefcount()
    long objects = 0;  // live objects (sys.getobjects)
    long blocks = 0;   // the module's heap blocks now allocated
};
// After a collection.
Counts counts();
// What grew between two counts, "" when nothing did.
std::string growth(const Counts &before, const Counts &after);
// The types (up to `limit`) that have more live objects now than at the last
// remember_objects(), with how many more, for leak reports.
void remember_objects();
std::string new_objects(int limit = 8);

// Runs `body` three times: the first warms the interpreter's caches (interned
// names, free lists), and the test fails when the reference total or the live
// objects grow on both later runs, or the module's heap blocks on either.
void accounted(const std::function<void()> &body);
// For tests at the C level, which make nothing the interpreter keeps: the
// reference total, the live objects and the module's heap blocks must be
// exactly as SetUp found them.
class CheckedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs before the comparison; fixtures undo their own state here.
    virtual void ReleaseBeforeCheck() {}

private:
    Counts before_;
};

// Whether accounted() ran in the current test (the harness's main checks it).
bool accounted_ran();
void accounted_reset();

}  // namespace embed

#endif  // QUARNEL_TESTS_EMBED_EMBED_H
