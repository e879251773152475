// Shared by the driver tests: names of exception types and code objects of a
// small program file.
#ifndef QUARNEL_TESTS_HOST_DRIVER_UTIL_H
#define QUARNEL_TESTS_HOST_DRIVER_UTIL_H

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

}  // namespace drivertest

#endif  // QUARNEL_TESTS_HOST_DRIVER_UTIL_H
