// Python function objects. Calling one runs its code through the evaluator.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>

extern "C" {

// Implements the Python function type: creation from a code object and globals, attribute access,
// binding, calling and release. PyFunction_New fills the record and leaves defaults, closure and
// attribute dict null; later func_setattro and PyFunction_SetClosure can fill these in. The record
// owns a reference to each non-null field, which is why replacing a field releases the old value
// and func_dealloc drops them all, allowing for nulls. A call passes the function object itself to
// _PyHost_EvalFunction, while a read through a class or instance goes through func_descr_get to
// make a method object.
static void func_dealloc(PyObject *op) {
    PyFunctionObject *f = (PyFunctionObject *)op;
    Py_XDECREF(f->func_code);
    Py_XDECREF(f->func_globals);
    Py_XDECREF(f->func_module);
    Py_XDECREF(f->func_name);
    Py_XDECREF(f->func_defaults);
    Py_XDECREF(f->func_doc);
    Py_XDECREF(f->func_dict);
    Py_XDECREF(f->func_closure);
    PyObject_Free(op);
}

static PyObject *func_repr(PyObject *op) {
    PyFunctionObject *f = (PyFunctionObject *)op;
    // The name is copied unchecked from the code object, so a null or non-string one prints as
    // "?".
    return PyString_FromFormat("<function %s at %p>",
                               f->func_name && PyString_Check(f->func_name)
                                   ? PyString_AS_STRING(f->func_name)
                                   : "?",
                               (void *)op);
}

static PyObject *func_call(PyObject *func, PyObject *args, PyObject *kw) {
    return _PyHost_EvalFunction(func, args, kw);
}

// Reading a function from an instance or a class binds it, as 2.5 does.
static PyObject *func_descr_get(PyObject *func, PyObject *obj, PyObject *type) {
    // A null obj asks PyMethod_New for an unbound method, so None must not pass through as if it
    // were an instance.
    if (obj == Py_None) obj = nullptr;
    return PyMethod_New(func, obj, type);
}

// Turns a borrowed field into the new reference a getter must return, with a null field read as
// None.
static PyObject *ret(PyObject *v) {
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

// Lookup runs in a fixed order: built-in names, then the function's own dict, then the type. A
// dict entry called "func_code" therefore never hides the real field.
static PyObject *func_getattro(PyObject *op, PyObject *name) {
    PyFunctionObject *f = (PyFunctionObject *)op;
    if (!PyString_Check(name)) return PyObject_GenericGetAttr(op, name);
    const char *n = PyString_AS_STRING(name);
    if (!strcmp(n, "func_code")) return ret(f->func_code);
    if (!strcmp(n, "func_globals")) return ret(f->func_globals);
    if (!strcmp(n, "func_name") || !strcmp(n, "__name__")) return ret(f->func_name);
    if (!strcmp(n, "func_doc") || !strcmp(n, "__doc__")) return ret(f->func_doc);
    if (!strcmp(n, "func_defaults")) return ret(f->func_defaults);
    if (!strcmp(n, "func_closure")) return ret(f->func_closure);
    if (!strcmp(n, "__module__")) return ret(f->func_module);
    if (!strcmp(n, "func_dict") || !strcmp(n, "__dict__")) {
        // The dict is made on first request, so functions without custom attributes carry none. It
        // is the live dict, and changes made through it show up as attributes.
        if (!f->func_dict && !(f->func_dict = PyDict_New())) return nullptr;
        return ret(f->func_dict);
    }
    if (f->func_dict) {
        PyObject *v = PyDict_GetItem(f->func_dict, name);
        if (v) return ret(v);
    }
    return PyObject_GenericGetAttr(op, name);
}

// A null value means deletion. The code and name refuse it, while a deleted docstring, module or
// defaults field becomes null and reads back as None.
static int func_setattro(PyObject *op, PyObject *name, PyObject *value) {
    PyFunctionObject *f = (PyFunctionObject *)op;
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        return -1;
    }
    const char *n = PyString_AS_STRING(name);
    PyObject **slot = nullptr;
    if (!strcmp(n, "func_code")) {
        if (!value || !PyCode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "func_code must be set to a code object");
            return -1;
        }
        slot = &f->func_code;
    } else if (!strcmp(n, "func_name") || !strcmp(n, "__name__")) {
        if (!value || !PyString_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "func_name must be set to a string object");
            return -1;
        }
        slot = &f->func_name;
    } else if (!strcmp(n, "func_doc") || !strcmp(n, "__doc__")) {
        slot = &f->func_doc;
    } else if (!strcmp(n, "__module__")) {
        slot = &f->func_module;
    } else if (!strcmp(n, "func_defaults")) {
        // None and deletion both store null, the single form for "no defaults".
        if (value == Py_None) value = nullptr;
        if (value && !PyTuple_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "func_defaults must be set to a tuple object");
            return -1;
        }
        slot = &f->func_defaults;
    } else if (!strcmp(n, "func_globals") || !strcmp(n, "func_closure")) {
        PyErr_SetString(PyExc_TypeError, "readonly attribute");
        return -1;
    }
    if (slot) {
        // The new value is in place before the old one is released, because that release can run
        // Python code that reads this same field.
        PyObject *old = *slot;
        Py_XINCREF(value);
        *slot = value;
        Py_XDECREF(old);
        return 0;
    }
    // Created even for a deletion, so that a missing name reaches the AttributeError below instead
    // of a null dict.
    if (!f->func_dict && !(f->func_dict = PyDict_New())) return -1;
    if (value) return PyDict_SetItem(f->func_dict, name, value);
    if (PyDict_DelItem(f->func_dict, name) < 0) {
        // Replaces the dict's KeyError with the error that callers of an attribute deletion
        // expect.
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '%.400s'", n);
        return -1;
    }
    return 0;
}

// Slots match by position, so unused ones need their placeholders. tp_dictoffset is 0, which is
// why the attribute functions handle func_dict themselves.
PyTypeObject PyFunction_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "function", sizeof(PyFunctionObject), 0,
    func_dealloc, nullptr, nullptr, nullptr, nullptr,
    func_repr,  // tp_repr
    nullptr, nullptr, nullptr, nullptr,
    func_call,  // tp_call
    nullptr,
    func_getattro,  // tp_getattro
    func_setattro,  // tp_setattro
    nullptr,
    Py_TPFLAGS_DEFAULT, nullptr,
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    func_descr_get,  // tp_descr_get
    nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
};

PyObject *PyFunction_New(PyObject *code, PyObject *globals) {
    if (!code || !PyCode_Check(code) || !globals || !PyDict_Check(globals)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyFunctionObject *f = (PyFunctionObject *)PyType_GenericAlloc(&PyFunction_Type, 0);
    if (!f) return nullptr;
    PyCodeObject *co = (PyCodeObject *)code;
    Py_INCREF(code);
    f->func_code = code;
    Py_INCREF(globals);
    f->func_globals = globals;
    f->func_name = co->co_name;
    Py_XINCREF(f->func_name);
    // A string as first constant is the docstring: constants ("Adds.", 1) give "Adds.", while
    // (None, 1) or an empty tuple give None.
    PyObject *doc = Py_None;
    if (co->co_consts && PyTuple_Check(co->co_consts) && PyTuple_GET_SIZE(co->co_consts) > 0 &&
        PyString_Check(PyTuple_GET_ITEM(co->co_consts, 0)))
        doc = PyTuple_GET_ITEM(co->co_consts, 0);
    Py_INCREF(doc);
    f->func_doc = doc;
    // A borrowed lookup; without "__name__" in the globals the field stays null and __module__
    // reads as None.
    PyObject *module = PyDict_GetItemString(globals, "__name__");
    Py_XINCREF(module);
    f->func_module = module;
    return (PyObject *)f;
}

// Returns a borrowed reference, valid only while the function keeps this code object.
PyObject *PyFunction_GetCode(PyObject *op) {
    if (!op || !PyFunction_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    return ((PyFunctionObject *)op)->func_code;
}

// Null has two meanings here: with an error set the argument was no function, without one the
// function has no closure. The result is borrowed.
PyObject *PyFunction_GetClosure(PyObject *op) {
    if (!op || !PyFunction_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    return ((PyFunctionObject *)op)->func_closure;
}

// The cells of the function's free variables, in co_freevars order; None for none.
int PyFunction_SetClosure(PyObject *op, PyObject *closure) {
    if (!op || !PyFunction_Check(op)) {
        PyErr_BadInternalCall();
        return -1;
    }
    // Only None clears the closure; a C null is rejected below and reported as "NULL".
    if (closure == Py_None) {
        closure = nullptr;
    } else if (!closure || !PyTuple_Check(closure)) {
        PyErr_Format(PyExc_SystemError, "expected tuple for closure, got '%.100s'",
                     closure ? closure->ob_type->tp_name : "NULL");
        return -1;
    }
    PyFunctionObject *f = (PyFunctionObject *)op;
    Py_XINCREF(closure);
    Py_XDECREF(f->func_closure);
    f->func_closure = closure;
    return 0;
}

// Borrowed as well; the function holds the reference.
PyObject *PyFunction_GetGlobals(PyObject *op) {
    if (!op || !PyFunction_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    return ((PyFunctionObject *)op)->func_globals;
}

}  // extern "C"
