// Small helpers for C-level tests over the embedded interpreter: an owned
// reference, values, modules, native functions and code objects made with
// PyCode_New from a description.
#ifndef QUARNEL_TESTS_EMBED_PYOBJ_H
#define QUARNEL_TESTS_EMBED_PYOBJ_H

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "embed.h"
#include "pyref.h"

namespace pyobj {

using pyref::Ref;

// Py_None is a shared object, so borrow adds the reference that Ref's destructor later drops; the
// helpers below wrap the new reference their API call returns.
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref integer(long v) { return Ref(PyInt_FromLong(v)); }
// The length is passed explicitly, so zero bytes inside the string are kept; make_code relies on
// this for bytecode and line tables.
inline Ref str(const std::string &s) { return Ref(PyString_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }
inline Ref dict() { return Ref(PyDict_New()); }
inline Ref tuple(std::initializer_list<Ref> items) {
    Ref t(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each item is copied (one more reference) and the
    // copy released into the tuple; the caller's Ref stays valid.
    for (const Ref &r : items) PyTuple_SET_ITEM(t.get(), i++, Ref(r).release());
    return t;
}
inline Ref list(std::initializer_list<Ref> items) {
    Ref l(PyList_New(0));
    // PyList_Append takes its own reference, so unlike in tuple() nothing is released here.
    for (const Ref &r : items) PyList_Append(l, r);
    return l;
}
inline Ref make_function(PyObject *code, PyObject *globals) { return Ref(PyFunction_New(code, globals)); }
// With a null file the module gets no __file__ at all, rather than None.
inline Ref new_module(const std::string &name, const char *file) {
    Ref m(PyModule_New(const_cast<char *>(name.c_str())));
    if (m && file != nullptr) {
        Ref f = str(file);
        PyObject_SetAttrString(m, "__file__", f);
    }
    return m;
}
// The set error as "Type: message", cleared.
inline std::string fetch_error() { return embed::error_text(); }
inline std::string repr(PyObject *o) {
    Ref r(PyObject_Repr(o));
    if (!r) {
        // The failure is reported only through the returned text, so no exception stays set to
        // surface in a later API call.
        PyErr_Clear();
        return "<error>";
    }
    return PyString_AS_STRING(r.get());
}

// A native function calling `fn` with the argument tuple.
using NativeFn = std::function<PyObject *(PyObject *args)>;
namespace detail {
inline void drop_native(void *fn) { delete static_cast<NativeFn *>(fn); }
inline PyObject *call_native(PyObject *self, PyObject *args) {
    return (*static_cast<NativeFn *>(PyCObject_AsVoidPtr(self)))(args);
}
}  // namespace detail
// The Python function object keeps a pointer to its PyMethodDef, which in turn points into the
// stored name. Both vectors are therefore allocated once, never freed, and must not reallocate.
inline Ref native(const std::string &name, NativeFn fn) {
    static std::vector<std::string> *names = new std::vector<std::string>;
    static std::vector<PyMethodDef> *defs = [] {
        auto *v = new std::vector<PyMethodDef>;
        v->reserve(256);
        return v;
    }();
    // Once the reserved slots are used up the result is an empty Ref with no Python exception set.
    if (defs->size() == defs->capacity()) return Ref();  // the table does not move
    names->reserve(256);
    names->push_back(name);
    defs->push_back({names->back().c_str(), detail::call_native, METH_VARARGS, nullptr});
    // The PyCObject owns the heap copy of the callable and serves as the function's self, so
    // drop_native runs when the last reference to it goes.
    Ref self(PyCObject_FromVoidPtr(new NativeFn(std::move(fn)), detail::drop_native));
    return Ref(PyCFunction_New(&defs->back(), self));
}

// A code object as the compiler would make it from these parts.
struct CodeSpec {
    std::string name = "f";             // "<module>" for module-level code
    std::string filename = "<string>";
    int firstlineno = 1;
    int argcount = 0;
    std::vector<std::string> varnames;
    std::vector<std::string> cellvars;
    std::vector<std::string> freevars;
    std::vector<std::string> names;
    std::vector<uint8_t> code;
    std::vector<uint8_t> lnotab;
    std::vector<Ref> consts;
    bool code_not_str = false;  // co_code a tuple: put in after PyCode_New, which refuses it
};

inline Ref strings(const std::vector<std::string> &v) {
    Ref t(PyTuple_New((Py_ssize_t)v.size()));
    for (size_t i = 0; i < v.size(); i++) PyTuple_SET_ITEM(t.get(), (Py_ssize_t)i, PyString_FromString(v[i].c_str()));
    return t;
}

inline Ref make_code(const CodeSpec &cs, std::nullptr_t) {
    Ref code = str(std::string(cs.code.begin(), cs.code.end()));
    // An empty consts list still yields a one-element tuple holding None, and an empty Ref among
    // the constants becomes None too.
    Ref consts(PyTuple_New(cs.consts.empty() ? 1 : (Py_ssize_t)cs.consts.size()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); i++) {
        PyObject *v = i < (Py_ssize_t)cs.consts.size() && cs.consts[i].get() ? cs.consts[i].get() : Py_None;
        // The tuple steals this reference, while the CodeSpec keeps its own.
        Py_INCREF(v);
        PyTuple_SET_ITEM(consts.get(), i, v);
    }
    Ref names = strings(cs.names), varnames = strings(cs.varnames), freevars = strings(cs.freevars),
        cellvars = strings(cs.cellvars), filename = str(cs.filename), name = str(cs.name),
        lnotab = str(std::string(cs.lnotab.begin(), cs.lnotab.end()));
    // For example, a function "f" without free or cell variables ends up with CO_NOFREE |
    // CO_OPTIMIZED | CO_NEWLOCALS, while "<module>" has CO_NOFREE alone.
    int flags = cs.freevars.empty() && cs.cellvars.empty() ? CO_NOFREE : 0;
    if (!cs.freevars.empty()) flags |= CO_NESTED;
    if (cs.name != "<module>") flags |= CO_OPTIMIZED | CO_NEWLOCALS;
    PyCodeObject *co = PyCode_New(cs.argcount, (int)cs.varnames.size(), 0, flags, code, consts, names,
                                  varnames, freevars, cellvars, filename, name, cs.firstlineno, lnotab);
    if (co != nullptr && cs.code_not_str) {
        Ref items(PyTuple_New((Py_ssize_t)cs.code.size()));
        for (size_t i = 0; i < cs.code.size(); i++)
            PyTuple_SET_ITEM(items.get(), (Py_ssize_t)i, PyInt_FromLong(cs.code[i]));
        // The code object owns its co_code, so the old string is dropped and the tuple's reference
        // handed over by release().
        Py_DECREF(co->co_code);
        co->co_code = items.release();
    }
    // If PyCode_New failed, this is an empty Ref and its exception is still set.
    return Ref((PyObject *)co);
}

}  // namespace pyobj

#endif  // QUARNEL_TESTS_EMBED_PYOBJ_H
