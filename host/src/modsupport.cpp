// Module creation for extension modules (Py_InitModule4 and its debug-build names)
// and the PyModule_Add* helpers.
#include "internal.h"

#include <cstring>
#include <string>

// The header maps Py_InitModule4 to the debug-build name; all four names exist here.
#undef Py_InitModule4

extern const char *_PyHost_PackageContext;  // import.cpp

namespace {

// Shared body of the four exported names. It fills the module that sys.modules holds under the
// name, so a second call stores over the entries of the existing module. The result is borrowed.
// On null an error is set, and entries stored before the failure stay in the dict.
PyObject *init_module(const char *name, PyMethodDef *methods, const char *doc, PyObject *self,
                      int apiver) {
    // A version mismatch is a warning and loading goes on, unless the warning filters turn it into
    // an exception; PyErr_WarnEx then returns nonzero.
    if (apiver != PYTHON_API_VERSION) {
        std::string msg = std::string("Python C API version mismatch for module ") + name +
                          ": This Python has API version " + std::to_string(PYTHON_API_VERSION) +
                          ", module " + name + " has version " + std::to_string(apiver) + ".";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) != 0) return nullptr;
    }
    // An extension inside a package names itself by its short name.
    if (const char *ctx = _PyHost_PackageContext) {
        // With the context "pkg.sub.mod", an extension that calls itself "mod" is registered as
        // "pkg.sub.mod". A context with no dot, or with another last part, leaves the name as
        // given.
        const char *dot = strrchr(ctx, '.');
        if (dot && strcmp(dot + 1, name) == 0) name = ctx;
    }
    PyObject *m = PyImport_AddModule(name);  // borrowed: sys.modules owns it
    if (!m) return nullptr;
    PyObject *d = PyModule_GetDict(m);
    if (!d) return nullptr;
    if (methods) {
        // Tables inside a noted extension image are recorded so that meth_call can tell an
        // extension's methods from the host's own.
        if (_PyHost_InExtensionImage(methods)) {
            // The table ends at the record with a null ml_name. last stops on that record, and the
            // range test includes it.
            const PyMethodDef *last = methods;
            while (last->ml_name) last++;
            _PyHost_NoteExtensionMethods(methods, last);
        }
        // The functions share this string as their m_module, so __module__ reports the full name
        // chosen above.
        PyObject *modname = PyString_FromString(name);
        if (!modname) return nullptr;
        for (PyMethodDef *ml = methods; ml->ml_name; ml++) {
            if ((ml->ml_flags & METH_CLASS) || (ml->ml_flags & METH_STATIC)) {
                PyErr_SetString(PyExc_ValueError,
                                "module functions cannot set METH_CLASS or METH_STATIC");
                Py_DECREF(modname);
                return nullptr;
            }
            // The function keeps the pointer to ml, so the extension's table must stay in memory
            // for as long as the function does.
            PyObject *fn = PyCFunction_NewEx(ml, self, modname);
            if (!fn || PyDict_SetItemString(d, ml->ml_name, fn) < 0) {
                Py_XDECREF(fn);
                Py_DECREF(modname);
                return nullptr;
            }
            Py_DECREF(fn);
        }
        Py_DECREF(modname);
    }
    // Stored after the functions, so this text wins over a table entry that is itself called
    // __doc__.
    if (doc) {
        PyObject *v = PyString_FromString(doc);
        if (!v || PyDict_SetItemString(d, "__doc__", v) < 0) {
            Py_XDECREF(v);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return m;
}

}  // namespace

extern "C" {

// The exported names differ by pointer width and by trace-refs build. An extension links to the
// one its headers selected, and each forwards its arguments unchanged.
PyObject *Py_InitModule4(const char *name, PyMethodDef *methods, const char *doc, PyObject *self,
                         int apiver) {
    return init_module(name, methods, doc, self, apiver);
}

PyObject *Py_InitModule4_64(const char *name, PyMethodDef *methods, const char *doc,
                            PyObject *self, int apiver) {
    return init_module(name, methods, doc, self, apiver);
}

PyObject *Py_InitModule4TraceRefs(const char *name, PyMethodDef *methods, const char *doc,
                                  PyObject *self, int apiver) {
    return init_module(name, methods, doc, self, apiver);
}

PyObject *Py_InitModule4TraceRefs_64(const char *name, PyMethodDef *methods, const char *doc,
                                     PyObject *self, int apiver) {
    return init_module(name, methods, doc, self, apiver);
}

int PyModule_AddObject(PyObject *m, const char *name, PyObject *o) {
    if (!m || !PyModule_Check(m)) {
        PyErr_SetString(PyExc_TypeError, "PyModule_AddObject() needs module as first arg");
        return -1;
    }
    // Null often comes from a failed constructor call passed straight in, as the two helpers below
    // do. The constructor's error is kept, and the TypeError fills in when there is none.
    if (!o) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "PyModule_AddObject() needs non-NULL value");
        return -1;
    }
    PyObject *dict = PyModule_GetDict(m);
    if (!dict) {
        PyErr_Format(PyExc_SystemError, "module '%s' has no __dict__", PyModule_GetName(m));
        return -1;
    }
    // As in 2.5: the reference is stolen only when the store succeeds.
    if (PyDict_SetItemString(dict, name, o) < 0) return -1;
    // The dict now holds its own reference, so dropping the caller's completes the steal.
    Py_DECREF(o);
    return 0;
}

int PyModule_AddIntConstant(PyObject *m, const char *name, long value) {
    return PyModule_AddObject(m, name, PyInt_FromLong(value));
}

int PyModule_AddStringConstant(PyObject *m, const char *name, const char *value) {
    return PyModule_AddObject(m, name, PyString_FromString(value));
}

}  // extern "C"
