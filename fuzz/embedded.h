// What the fuzzers over the embedded interpreter share: an owned reference and
// the interpreter's start (the static debug libpython2.5 of tests/embed,
// linked into the fuzzer).
#ifndef QUARNEL_FUZZ_EMBEDDED_H
#define QUARNEL_FUZZ_EMBEDDED_H

#include <Python.h>
#include <frameobject.h>

#include <initializer_list>

namespace embedded {

// Owns one reference (or none).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *owned) : o_(owned) {}
    Ref(const Ref &other) : o_(other.o_) { Py_XINCREF(o_); }
    Ref &operator=(const Ref &other) {
        Py_XINCREF(other.o_);
        Py_XDECREF(o_);
        o_ = other.o_;
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    static Ref borrow(PyObject *o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    PyObject *get() const { return o_; }
    PyObject *release() {
        PyObject *o = o_;
        o_ = nullptr;
        return o;
    }
    operator PyObject *() const { return o_; }
    explicit operator bool() const { return o_ != nullptr; }

private:
    PyObject *o_ = nullptr;
};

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
