// Built-in functions and methods (PyCFunction objects), and the host's callables
// backed by C++ functions.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "pyhost/pyhost.h"

#include <string>

namespace {

// What a native callable keeps: its method record and the C++ function. It is the
// m_self of the PyCFunction that wraps it.
struct NativeData {
    // The method record is part of the object, not allocated apart. The wrapping PyCFunction
    // points at it through m_ml, and the pointer stays valid because the same function holds a
    // reference to this object as its m_self.
    PyObject_HEAD
    PyMethodDef def;
    // The object's memory is raw and no C++ constructor runs on it, so the string and the function
    // are separate heap objects that native_dealloc deletes.
    std::string *name;
    std::function<PyObject *(PyObject *)> *fn;
};

}  // namespace

extern "C" {

// Releases the two references taken by PyCFunction_NewEx. m_ml is borrowed and is not freed here.
// For a native callable, dropping m_self can free the very record m_ml points to, so m_ml must not
// be read after that.
static void meth_dealloc(PyObject *op) {
    PyCFunctionObject *m = (PyCFunctionObject *)op;
    Py_XDECREF(m->m_self);
    Py_XDECREF(m->m_module);
    PyObject_Free(op);
}

static PyObject *meth_repr(PyObject *op) {
    PyCFunctionObject *m = (PyCFunctionObject *)op;
    // A native callable's m_self is its private data record, so it prints as a plain function and
    // not as a method of that record.
    if (!m->m_self || m->m_self->ob_type == &_PyHost_NativeData_Type)
        return PyString_FromFormat("<built-in function %s>", m->m_ml->ml_name);
    return PyString_FromFormat("<built-in method %s of %s object at %p>", m->m_ml->ml_name,
                               m->m_self->ob_type->tp_name, (void *)m->m_self);
}

// Mixes the hash of self with the address of the C function. These are the two parts that
// meth_richcompare tests, so methods that compare equal also hash equal.
static long meth_hash(PyObject *op) {
    PyCFunctionObject *m = (PyCFunctionObject *)op;
    long x = m->m_self ? PyObject_Hash(m->m_self) : 0;
    // Here -1 means that hashing self failed, for example because it is unhashable, and the error
    // is already set.
    if (x == -1) return -1;
    long y = _Py_HashPointer((void *)m->m_ml->ml_meth);
    x ^= y;
    // A result of -1 is reserved for errors, so a mixed value that happens to be -1 becomes -2.
    return x == -1 ? -2 : x;
}

static PyObject *meth_richcompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyCFunction_Check(a) || !PyCFunction_Check(b)) {
        Py_INCREF(Py_NotImplemented);
        return Py_NotImplemented;
    }
    PyCFunctionObject *x = (PyCFunctionObject *)a, *y = (PyCFunctionObject *)b;
    // Self is compared by identity, not by value: the append methods of two equal but distinct
    // lists are unequal.
    bool eq = x->m_self == y->m_self && x->m_ml->ml_meth == y->m_ml->ml_meth;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

static PyObject *call_meth(PyCFunctionObject *m, PyObject *args, PyObject *kw);

// A method of an extension runs as extension code. Anything else called through the
// call protocol (a native callable standing for Python code, a built-in such as
// __import__) is not the caller's own code, even when an extension calls it.
static PyObject *meth_call(PyObject *func, PyObject *args, PyObject *kw) {
    PyCFunctionObject *m = (PyCFunctionObject *)func;
    // PyObject_Malloc looks at the owner only while an allocation gate is set, so without one the
    // call skips the linear search through the method ranges.
    if (!_PyHost_AllocGateSet) return call_meth(m, args, kw);
    // The guard needs a name so that it lives until call_meth has returned; an unnamed temporary
    // would be destroyed at the end of this line.
    _PyHost_RunAs as(_PyHost_IsExtensionMethod(m->m_ml) ? kHostRunsExtension : kHostRunsPython);
    return call_meth(m, args, kw);
}

// Picks the C call form from the record's flags. The C function gets borrowed arguments, and its
// result goes back to the caller unchecked.
static PyObject *call_meth(PyCFunctionObject *m, PyObject *args, PyObject *kw) {
    PyCFunction meth = m->m_ml->ml_meth;
    PyObject *self = m->m_self;
    const char *name = m->m_ml->ml_name;
    // METH_CLASS and METH_STATIC say how a method is bound, not how it is called. They are masked
    // out because the flags are compared as whole values below.
    int flags = m->m_ml->ml_flags & ~(METH_CLASS | METH_STATIC);
    Py_ssize_t size = PyTuple_GET_SIZE(args);
    // Functions that take keywords leave here, before the keyword check, and must accept a null
    // kw.
    if (flags == (METH_VARARGS | METH_KEYWORDS) || flags == (METH_OLDARGS | METH_KEYWORDS))
        return ((PyCFunctionWithKeywords)(void *)meth)(self, args, kw);
    // An empty dict counts as no keywords, so f(**{}) works for a function without METH_KEYWORDS.
    if (kw && PyDict_Check(kw) && PyDict_Size(kw) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    switch (flags) {
    case METH_VARARGS:
        return meth(self, args);
    case METH_NOARGS:
        if (size != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, size);
            return nullptr;
        }
        return meth(self, nullptr);
    case METH_O:
        if (size != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name,
                         size);
            return nullptr;
        }
        return meth(self, PyTuple_GET_ITEM(args, 0));
    // The old style passes a single argument bare: f() gives null, f(1) gives the integer 1 and
    // f(1, 2) gives the whole tuple. METH_OLDARGS is zero, so a record with no flags lands here
    // too.
    case METH_OLDARGS:
        if (size == 0) return meth(self, nullptr);
        if (size == 1) return meth(self, PyTuple_GET_ITEM(args, 0));
        return meth(self, args);
    default:
        PyErr_SetString(PyExc_SystemError, "Bad call flags in PyCFunction_Call. METH_OLDARGS is no longer supported!");
        return nullptr;
    }
}

// Answers four names from the object's own fields and leaves the rest to the generic lookup. The
// results are new references on both paths.
static PyObject *meth_getattro(PyObject *op, PyObject *name) {
    PyCFunctionObject *m = (PyCFunctionObject *)op;
    const char *n = PyString_Check(name) ? PyString_AS_STRING(name) : "";
    if (strcmp(n, "__name__") == 0) return PyString_FromString(m->m_ml->ml_name);
    if (strcmp(n, "__doc__") == 0) {
        if (m->m_ml->ml_doc) return PyString_FromString(m->m_ml->ml_doc);
        Py_RETURN_NONE;
    }
    if (strcmp(n, "__self__") == 0) {
        // Keeps the NativeData record out of Python code's sight: a native callable reports None,
        // just as a function without self does.
        PyObject *s = m->m_self && m->m_self->ob_type != &_PyHost_NativeData_Type ? m->m_self : Py_None;
        Py_INCREF(s);
        return s;
    }
    if (strcmp(n, "__module__") == 0) {
        PyObject *s = m->m_module ? m->m_module : Py_None;
        Py_INCREF(s);
        return s;
    }
    return PyObject_GenericGetAttr(op, name);
}

PyTypeObject PyCFunction_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "builtin_function_or_method", sizeof(PyCFunctionObject), 0,
    meth_dealloc, nullptr, nullptr, nullptr, nullptr,
    meth_repr,  // tp_repr
    nullptr, nullptr, nullptr,
    meth_hash,  // tp_hash
    meth_call,  // tp_call
    nullptr,
    meth_getattro,  // tp_getattro
    nullptr, nullptr,
    Py_TPFLAGS_DEFAULT, nullptr, nullptr, nullptr,
    meth_richcompare,  // tp_richcompare
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

// The record ml is stored by pointer, not copied, so it must outlive the function. self and module
// may be null; references to them are taken after the allocation has succeeded, so the failure
// path has nothing to release.
PyObject *PyCFunction_NewEx(PyMethodDef *ml, PyObject *self, PyObject *module) {
    _PyHost_ContainerAllocation();
    PyCFunctionObject *m = (PyCFunctionObject *)PyObject_Malloc(sizeof(PyCFunctionObject));
    if (!m) return PyErr_NoMemory();
    m->ob_type = &PyCFunction_Type;
    m->m_ml = ml;
    Py_XINCREF(self);
    m->m_self = self;
    Py_XINCREF(module);
    m->m_module = module;
    // Sets the count to 1 and links the object into the live list. Without the link, _Py_Dealloc
    // would stop the process when the object dies.
    _Py_NewReference((PyObject *)m);
    return (PyObject *)m;
}

PyCFunction PyCFunction_GetFunction(PyObject *op) {
    if (!op || !PyCFunction_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    return ((PyCFunctionObject *)op)->m_ml->ml_meth;
}

// Returns a borrowed reference. Null can also mean a function without self, so callers need
// PyErr_Occurred to tell that from an error. Unlike __self__, this hands out the NativeData record
// of a native callable.
PyObject *PyCFunction_GetSelf(PyObject *op) {
    if (!op || !PyCFunction_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    return ((PyCFunctionObject *)op)->m_self;
}

// ---- native callables

static void native_dealloc(PyObject *op) {
    NativeData *d = (NativeData *)op;
    delete d->fn;
    delete d->name;
    PyObject_Free(op);
}

// A type of its own lets meth_repr and __self__ recognise a native callable by comparing ob_type.
PyTypeObject _PyHost_NativeData_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "native_function_data", sizeof(NativeData), 0,
    native_dealloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The ml_meth shared by native callables; the NativeData passed as self selects the C++ function
// to run. As the address is the same for them, meth_richcompare tells two of them apart by m_self
// alone.
static PyObject *native_trampoline(PyObject *self, PyObject *args) {
    NativeData *d = (NativeData *)self;
    _PyHost_RunAs as(kHostRunsPython);
    try {
        PyObject *r = (*d->fn)(args);
        // The call protocol requires an error to be set with a null result, so a body that forgot
        // it gets a SystemError with its name.
        if (!r && !PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%s() returned NULL without setting an error",
                         d->name->c_str());
        return r;
    } catch (const pyhost::PyErrorRaised &) {
        // The C++ exception ends here and becomes the C convention, null with an error set, so it
        // does not unwind through the C code that made the call.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%s() failed without setting an error",
                         d->name->c_str());
        return nullptr;
    }
}

}  // extern "C"

PyObject *_PyHost_NewNative(const std::string &name, std::function<PyObject *(PyObject *args)> fn) {
    NativeData *d = (NativeData *)PyType_GenericAlloc(&_PyHost_NativeData_Type, 0);
    if (!d) return nullptr;
    d->name = new std::string(name);
    d->fn = new std::function<PyObject *(PyObject *)>(std::move(fn));
    // Points into the record's own copy of the name, which must therefore exist first; the
    // caller's string may go away afterwards.
    d->def.ml_name = d->name->c_str();
    d->def.ml_meth = native_trampoline;
    d->def.ml_flags = METH_VARARGS;
    d->def.ml_doc = nullptr;
    PyObject *f = PyCFunction_NewEx(&d->def, (PyObject *)d, nullptr);
    // Gives up the creation reference, which leaves the function's m_self as the owner. If
    // PyCFunction_NewEx failed, this frees the record together with the name and the C++ function.
    Py_DECREF(d);
    return f;
}
