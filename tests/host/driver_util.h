// Shared by the driver tests: names of exception types, code objects of a small
// program file, and a fixture whose functions live in one globals dict.
#ifndef QUARNEL_TESTS_HOST_DRIVER_UTIL_H
#define QUARNEL_TESTS_HOST_DRIVER_UTIL_H

#include "testlib/hosttest.h"

#include "host/src/internal.h"
#include "pyhost/pyhost.h"

#include <string>
#include <utility>
#include <vector>

namespace drivertest {

// The type's name without its module ("exceptions.ValueError" -> "ValueError").
inline std::string short_type(PyObject *o) {
    std::string n = _PyHost_TypeName(o);
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(dot + 1);
}

// A code object's description in the program file /src/prog.py.
inline pyhost::CodeSpec code_spec(const char *name, int firstlineno,
                                  std::vector<std::string> varnames = {}, int argcount = 0) {
    pyhost::CodeSpec s;
    s.name = name;
    s.filename = "/src/prog.py";
    s.firstlineno = firstlineno;
    s.varnames = std::move(varnames);
    s.argcount = argcount;
    return s;
}

// A test over a globals dict made after the accounting snapshot; fn() binds a
// function there under its name. Before the check, tracing is switched off and the
// dict emptied (functions in it refer back to it).
class GlobalsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        globals_ = pyhost::dict();  // after the accounting snapshot
    }
    void ReleaseBeforeCheck() override {
        PyEval_SetTrace(nullptr, nullptr);
        PyDict_Clear(globals_);  // functions in it refer back to it
        globals_ = pyhost::Ref();
    }
    // A function over this test's globals, bound there under its name.
    pyhost::Ref fn(const pyhost::CodeSpec &s, pyhost::Body body) {
        pyhost::Ref f = pyhost::make_function(pyhost::make_code(s, std::move(body)), globals_);
        PyDict_SetItemString(globals_, s.name.c_str(), f);
        return f;
    }
    pyhost::Ref globals_;
};

}  // namespace drivertest

#endif  // QUARNEL_TESTS_HOST_DRIVER_UTIL_H
