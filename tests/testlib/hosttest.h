// Test fixtures that run every test under the host's reference accounting.
#ifndef QUARNEL_TESTS_HOSTTEST_H
#define QUARNEL_TESTS_HOSTTEST_H

#include <gtest/gtest.h>

#include "pyhost/pyhost.h"

#include <string>

// Checks that a test leaves the reference total and the number of live objects as it
// found them. Derived fixtures that keep objects across the check release them in
// ReleaseBeforeCheck().
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs before the comparison; fixtures undo their own state here.
    virtual void ReleaseBeforeCheck() {}
    // Runs before the first snapshot; fixtures make what they keep for the whole test.
    virtual void PrepareBeforeSnapshot() {}

private:
    pyhost::RefSnapshot before_;
};

// For tests of the extension module: imports quarnel25pydebug once, and around each
// test puts the tracer into a parked state (initialised with do-nothing callbacks),
// so that what a test's own init takes is released again by the next init before the
// leak check. Also restores sys.exitfunc, __builtins__.__import__ and sys.modules.
class ModuleTest : public HostTest {
protected:
    void PrepareBeforeSnapshot() override;
    void ReleaseBeforeCheck() override;

    // The module object (borrowed; lives for the process).
    PyObject *mod() const { return mod_; }
    // Calls a module method; returns the result or Ref() with the error set.
    pyhost::Ref m(const char *method, std::initializer_list<pyhost::Arg> items = {});
    // Calls a module method that must succeed; fails the test (and clears) otherwise.
    pyhost::Ref ok(const char *method, std::initializer_list<pyhost::Arg> items = {});
    // The parked callbacks: callables that do nothing and return None.
    static PyObject *noop();
    static PyObject *builtin_import();  // the host's own __import__

private:
    PyObject *mod_ = nullptr;
    pyhost::Ref saved_modules_keys_;
};

// Loads quarnel25pydebug through the host's import (once per process).
PyObject *load_tracer_module();

// Fails the test with the pending error's text if one is set, and clears it.
#define EXPECT_NO_PY_ERROR() \
    do { \
        std::string _e = pyhost::fetch_error(); \
        EXPECT_EQ("", _e); \
    } while (0)

#endif  // QUARNEL_TESTS_HOSTTEST_H
