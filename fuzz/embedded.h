// What the fuzzers over the embedded interpreter share: an owned reference and
// the interpreter's start (the static debug libpython2.5 of tests/embed,
// linked into the fuzzer).
#ifndef QUARNEL_FUZZ_EMBEDDED_H
#define QUARNEL_FUZZ_EMBEDDED_H

#include <Python.h>
#include <frameobject.h>

#include <initializer_list>

#include "tests/embed/pyref.h"

namespace embedded {

using pyref::Ref;

// Starts the interpreter once, without site, on the library's own standard library.
inline void start() {
    if (Py_IsInitialized()) return;
    Py_NoSiteFlag = 1;
    Py_SetPythonHome(const_cast<char *>(QUARNEL_EMBED_PYTHONHOME));
    Py_Initialize();
}

// A tuple of strings.
inline Ref strings(std::initializer_list<const char *> items) {
    Ref t(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (const char *s : items) PyTuple_SET_ITEM(t.get(), i++, PyString_FromString(s));
    return t;
}

}  // namespace embedded

#endif  // QUARNEL_FUZZ_EMBEDDED_H
