// An owned reference to a Python object, shared by the C-level tests and the
// fuzzers over the embedded interpreter.
#ifndef QUARNEL_TESTS_EMBED_PYREF_H
#define QUARNEL_TESTS_EMBED_PYREF_H

#include <Python.h>

namespace pyref {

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

}  // namespace pyref

#endif  // QUARNEL_TESTS_EMBED_PYREF_H
