// Code objects. The driver's code objects carry, beyond the public record, the body
// (a C++ callable) that plays the code's statements.
#include "driver_internal.h"

#include <memory>
#include <new>

namespace {

// Builds code objects that keep two private pointers behind the public PyCodeObject record: a C++
// body and a parsed expression. PyCode_New allocates the whole record and leaves both pointers
// null; make_code goes through it with the fields of a CodeSpec and then attaches the body, while
// an expression is attached by its own setter. The public record comes first, so one address
// serves as PyObject, PyCodeObject and HostCode, and the getters compare ob_type before they read
// the private part.
struct HostCode {
    PyCodeObject co;
    pyhost::Body *body;  // owned; nullptr for code without a body
    // The parsed text of code compiled by Py_CompileStringFlags (an expression
    // tree of eval.cpp); empty for the driver's code.
    std::shared_ptr<void> *expression;  // owned; nullptr when none
};

// The fields are released with Py_XDECREF because an allocation made inside PyCode_New, such as
// the empty tuple for freevars, may have left one null. Deleting a null body or expression does
// nothing.
void code_dealloc(PyObject *op) {
    HostCode *c = (HostCode *)op;
    Py_XDECREF(c->co.co_code);
    Py_XDECREF(c->co.co_consts);
    Py_XDECREF(c->co.co_names);
    Py_XDECREF(c->co.co_varnames);
    Py_XDECREF(c->co.co_freevars);
    Py_XDECREF(c->co.co_cellvars);
    Py_XDECREF(c->co.co_filename);
    Py_XDECREF(c->co.co_name);
    Py_XDECREF(c->co.co_lnotab);
    delete c->body;
    delete c->expression;
    PyObject_Free(op);
}

PyObject *code_repr(PyObject *op) {
    PyCodeObject *co = (PyCodeObject *)op;
    const char *filename = "???";
    const char *name = "???";
    if (co->co_filename && PyString_Check(co->co_filename))
        filename = PyString_AS_STRING(co->co_filename);
    if (co->co_name && PyString_Check(co->co_name)) name = PyString_AS_STRING(co->co_name);
    return PyString_FromFormat("<code object %.100s at %p, file \"%.300s\", line %d>", name,
                               (void *)op, filename, co->co_firstlineno);
}

// Looks the name up among the object fields, then among the integer fields, and leaves the rest to
// the generic look-up. Both tables are filled from this object on each call and hold borrowed
// pointers.
PyObject *code_getattro(PyObject *op, PyObject *name) {
    PyCodeObject *co = (PyCodeObject *)op;
    const char *n = PyString_Check(name) ? PyString_AS_STRING(name) : "";
    struct {
        const char *name;
        PyObject *value;
    } objs[] = {
        {"co_code", co->co_code},         {"co_consts", co->co_consts},
        {"co_names", co->co_names},       {"co_varnames", co->co_varnames},
        {"co_freevars", co->co_freevars}, {"co_cellvars", co->co_cellvars},
        {"co_filename", co->co_filename}, {"co_name", co->co_name},
        {"co_lnotab", co->co_lnotab},
    };
    for (auto &o : objs) {
        if (strcmp(n, o.name) == 0) {
            // A null field reads as None, and the caller gets a reference of its own.
            PyObject *v = o.value ? o.value : Py_None;
            Py_INCREF(v);
            return v;
        }
    }
    struct {
        const char *name;
        int value;
    } ints[] = {
        {"co_argcount", co->co_argcount},     {"co_nlocals", co->co_nlocals},
        {"co_stacksize", co->co_stacksize},   {"co_flags", co->co_flags},
        {"co_firstlineno", co->co_firstlineno},
    };
    for (auto &i : ints) {
        if (strcmp(n, i.name) == 0) return PyInt_FromLong(i.value);
    }
    return PyObject_GenericGetAttr(op, name);
}

PyObject *empty_tuple() { return PyTuple_New(0); }

}  // namespace

extern "C" {

PyTypeObject PyCode_Type = [] {
    // The size given is that of HostCode, not of the public record, since the private pointers
    // belong to each instance.
    PyTypeObject t = _PyHost_StaticType("code", sizeof(HostCode), 0, code_dealloc);
    t.tp_repr = code_repr;
    t.tp_getattro = code_getattro;
    // The hash comes from the address, so the content of the code plays no part in it.
    t.tp_hash = (hashfunc)[](PyObject *o) -> long { return _Py_HashPointer(o); };
    return t;
}();

PyCodeObject *PyCode_New(int argcount, int nlocals, int stacksize, int flags, PyObject *code,
                         PyObject *consts, PyObject *names, PyObject *varnames,
                         PyObject *freevars, PyObject *cellvars, PyObject *filename,
                         PyObject *name, int firstlineno, PyObject *lnotab) {
    // Only freevars, cellvars and lnotab may be null; they get an empty tuple or string below. The
    // code argument is not checked for being a string, which lets make_code pass a tuple.
    if (argcount < 0 || nlocals < 0 || code == nullptr || consts == nullptr ||
        !PyTuple_Check(consts) || names == nullptr || !PyTuple_Check(names) ||
        varnames == nullptr || !PyTuple_Check(varnames) || filename == nullptr ||
        !PyString_Check(filename) || name == nullptr || !PyString_Check(name)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    HostCode *c = (HostCode *)PyObject_Malloc(sizeof(HostCode));
    if (!c) return (PyCodeObject *)PyErr_NoMemory();
    memset(c, 0, sizeof(HostCode));
    c->co.ob_type = &PyCode_Type;
    _Py_NewReference((PyObject *)c);
    PyCodeObject *co = &c->co;
    co->co_argcount = argcount;
    co->co_nlocals = nlocals;
    co->co_stacksize = stacksize;
    co->co_flags = flags;
    // The object takes its own reference to each argument it stores; the caller still has to drop
    // the ones it holds, as make_code does.
    Py_INCREF(code);
    co->co_code = code;
    Py_INCREF(consts);
    co->co_consts = consts;
    Py_INCREF(names);
    co->co_names = names;
    Py_INCREF(varnames);
    co->co_varnames = varnames;
    if (freevars) Py_INCREF(freevars);
    co->co_freevars = freevars ? freevars : empty_tuple();
    if (cellvars) Py_INCREF(cellvars);
    co->co_cellvars = cellvars ? cellvars : empty_tuple();
    Py_INCREF(filename);
    co->co_filename = filename;
    Py_INCREF(name);
    co->co_name = name;
    co->co_firstlineno = firstlineno;
    if (lnotab) Py_INCREF(lnotab);
    co->co_lnotab = lnotab ? lnotab : PyString_FromString("");
    c->body = nullptr;
    c->expression = nullptr;
    return co;
}

// PyCode_Addr2Line is frameobject.cpp's: most of the driver's code has no line table.

}  // extern "C"

// The pointer stays owned by the code object: it is good until the body is replaced or the code is
// freed.
const pyhost::Body *_PyHost_CodeBody(PyCodeObject *code) {
    if (!code || code->ob_type != &PyCode_Type) return nullptr;
    return ((HostCode *)code)->body;
}

// Returns a copy of the shared pointer, so the tree outlives the code object for as long as the
// caller holds it.
std::shared_ptr<void> _PyHost_CodeExpression(PyCodeObject *code) {
    if (!code || code->ob_type != &PyCode_Type) return nullptr;
    HostCode *c = (HostCode *)code;
    return c->expression ? *c->expression : nullptr;
}

// Unlike the getter this does not check the type, so the code must come from PyCode_New.
void _PyHost_SetCodeExpression(PyCodeObject *code, std::shared_ptr<void> tree) {
    HostCode *c = (HostCode *)code;
    delete c->expression;
    c->expression = tree ? new std::shared_ptr<void>(std::move(tree)) : nullptr;
}

void _PyHost_SetCodeBody(PyCodeObject *code, pyhost::Body body) {
    HostCode *c = (HostCode *)code;
    delete c->body;
    // An empty body is stored as nullptr, so the getter's null result covers both a body never set
    // and one taken away.
    c->body = body ? new pyhost::Body(std::move(body)) : nullptr;
}

namespace pyhost {

namespace {
// PyTuple_SET_ITEM takes over the new string's reference, so nothing is released here.
PyObject *str_tuple(const std::vector<std::string> &v) {
    PyObject *t = PyTuple_New((Py_ssize_t)v.size());
    for (size_t i = 0; i < v.size(); i++)
        PyTuple_SET_ITEM(t, (Py_ssize_t)i, PyString_FromString(v[i].c_str()));
    return t;
}
}  // namespace

Ref make_code(const CodeSpec &cs, Body body) {
    PyObject *code;
    if (cs.code_not_str) {
        code = PyTuple_New((Py_ssize_t)cs.code.size());
        // One int per byte: code bytes 100 and 0 become the tuple (100, 0).
        for (size_t i = 0; i < cs.code.size(); i++)
            PyTuple_SET_ITEM(code, (Py_ssize_t)i, PyInt_FromLong(cs.code[i]));
    } else {
        code = PyString_FromStringAndSize((const char *)cs.code.data(),
                                          (Py_ssize_t)cs.code.size());
    }
    PyObject *consts;
    // Without constants the tuple is (None,), not empty, so index 0 can be read.
    if (cs.consts.empty()) {
        consts = PyTuple_New(1);
        Py_INCREF(Py_None);
        PyTuple_SET_ITEM(consts, 0, Py_None);
    } else {
        consts = PyTuple_New((Py_ssize_t)cs.consts.size());
        for (size_t i = 0; i < cs.consts.size(); i++) {
            // An empty Ref in the list stands for None.
            PyObject *v = cs.consts[i].get() ? cs.consts[i].get() : Py_None;
            Py_INCREF(v);
            PyTuple_SET_ITEM(consts, (Py_ssize_t)i, v);
        }
    }
    PyObject *names = str_tuple(cs.names);
    PyObject *varnames = str_tuple(cs.varnames);
    PyObject *filename = PyString_FromString(cs.filename.c_str());
    PyObject *name = PyString_FromString(cs.name.c_str());
    PyObject *freevars = str_tuple(cs.freevars);
    PyObject *cellvars = str_tuple(cs.cellvars);
    PyObject *lnotab = PyString_FromStringAndSize((const char *)cs.lnotab.data(),
                                                  (Py_ssize_t)cs.lnotab.size());
    // CO_NOFREE needs both lists empty. A function f with free variable x gets CO_NESTED,
    // CO_OPTIMIZED and CO_NEWLOCALS; a plain <module> gets CO_NOFREE alone.
    int flags = cs.freevars.empty() && cs.cellvars.empty() ? CO_NOFREE : 0;
    if (!cs.freevars.empty()) flags |= CO_NESTED;
    if (cs.name != "<module>") flags |= CO_OPTIMIZED | CO_NEWLOCALS;
    PyCodeObject *co = PyCode_New(cs.argcount, (int)cs.varnames.size(), 0, flags, code,
                                  consts, names, varnames, freevars, cellvars, filename, name,
                                  cs.firstlineno, lnotab);
    // PyCode_New took its own references or failed; in both cases the ones made above go here,
    // before the result is tested.
    Py_DECREF(freevars);
    Py_DECREF(cellvars);
    Py_DECREF(lnotab);
    Py_DECREF(code);
    Py_DECREF(consts);
    Py_DECREF(names);
    Py_DECREF(varnames);
    Py_DECREF(filename);
    Py_DECREF(name);
    if (!co) return Ref();
    _PyHost_SetCodeBody(co, std::move(body));
    return Ref((PyObject *)co);
}

}  // namespace pyhost
