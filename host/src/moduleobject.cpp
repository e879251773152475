// Module objects: a name and a dict that holds the module's attributes.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <vector>

namespace {
// The generic attribute functions reach md_dict through tp_dictoffset, while the code here reads
// it directly. Both see the same dict, so attributes and PyModule_GetDict agree.
struct PyModuleObject {
    PyObject_HEAD
    PyObject *md_dict;
};
}  // namespace

extern "C" {

static void module_dealloc(PyObject *op) {
    PyModuleObject *m = (PyModuleObject *)op;
    // Null when module_new could not create the dict and released the half-built module.
    if (m->md_dict) {
        // Functions of the module hold its dict as their globals; clearing the values
        // breaks those cycles as the interpreter does.
        _PyModule_Clear(op);
        // The dict can outlive the module if someone else holds it; they then find most names
        // still present but set to None.
        Py_DECREF(m->md_dict);
    }
    // Goes through the type's slot so that a subclass is freed in the way that matches its
    // tp_alloc.
    op->ob_type->tp_free(op);
}

static PyObject *module_repr(PyObject *op) {
    const char *name = PyModule_GetName(op);
    // The two lookups set an error when their entry is missing. It is cleared because the repr
    // succeeds with a substitute text, and a leftover error would surface in unrelated code.
    if (!name) {
        PyErr_Clear();
        name = "?";
    }
    const char *file = PyModule_GetFilename(op);
    if (!file) {
        PyErr_Clear();
        return PyString_FromFormat("<module '%s' (built-in)>", name);
    }
    return PyString_FromFormat("<module '%s' from '%s'>", name, file);
}

// Makes a module with an empty dict and no name yet; module_init or PyModule_New adds __name__ and
// __doc__. Both ways start here, so they can rely on a dict being present.
static PyObject *module_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *m = type->tp_alloc(type, 0);
    if (!m) return nullptr;
    ((PyModuleObject *)m)->md_dict = PyDict_New();
    if (!((PyModuleObject *)m)->md_dict) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

// Takes (name) or (name, doc), with None for a doc that is left out. Running it again on a live
// module overwrites these two entries and leaves the rest of the dict alone.
static int module_init(PyObject *op, PyObject *args, PyObject *) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1 || PyTuple_GET_SIZE(args) > 2 ||
        !PyString_Check(PyTuple_GET_ITEM(args, 0))) {
        PyErr_SetString(PyExc_TypeError, "module.__init__() requires a string name");
        return -1;
    }
    PyObject *d = ((PyModuleObject *)op)->md_dict;
    PyObject *doc = PyTuple_GET_SIZE(args) == 2 ? PyTuple_GET_ITEM(args, 1) : Py_None;
    if (PyDict_SetItemString(d, "__name__", PyTuple_GET_ITEM(args, 0)) < 0 ||
        PyDict_SetItemString(d, "__doc__", doc) < 0)
        return -1;
    return 0;
}

PyTypeObject PyModule_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "module", sizeof(PyModuleObject), 0,
    module_dealloc, nullptr, nullptr, nullptr, nullptr,
    module_repr,  // tp_repr
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    PyObject_GenericGetAttr,  // tp_getattro
    PyObject_GenericSetAttr,  // tp_setattro
    nullptr,
    Py_TPFLAGS_BASETYPE, "module(name[, doc])\n\nCreate a module object.",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    offsetof(PyModuleObject, md_dict),  // tp_dictoffset
    module_init,          // tp_init
    PyType_GenericAlloc,  // tp_alloc
    module_new,           // tp_new
    PyObject_Free,        // tp_free
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The way in for C code: it skips module_init and writes both entries itself. The result is a new
// reference, and the module is not put into sys.modules here.
PyObject *PyModule_New(const char *name) {
    PyObject *m = module_new(&PyModule_Type, nullptr, nullptr);
    if (!m) return nullptr;
    PyObject *d = ((PyModuleObject *)m)->md_dict;
    PyObject *n = PyString_FromString(name);
    if (!n || PyDict_SetItemString(d, "__name__", n) < 0 ||
        PyDict_SetItemString(d, "__doc__", Py_None) < 0) {
        // n is null if the string could not be made, hence the X form.
        Py_XDECREF(n);
        Py_DECREF(m);
        return nullptr;
    }
    Py_DECREF(n);
    return m;
}

// Returns a borrowed reference. Writing to this dict is the same as setting attributes, which is
// how init_module and PyModule_AddObject fill a module.
PyObject *PyModule_GetDict(PyObject *m) {
    if (!m || !PyModule_Check(m)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    return ((PyModuleObject *)m)->md_dict;
}

// Returns a pointer into the string stored as __name__, not a copy. It is valid while that string
// lives, so copy it before running code that might rebind the name.
char *PyModule_GetName(PyObject *m) {
    if (!m || !PyModule_Check(m)) {
        PyErr_BadArgument();
        return nullptr;
    }
    PyObject *d = ((PyModuleObject *)m)->md_dict;
    PyObject *n = d ? PyDict_GetItemString(d, "__name__") : nullptr;
    // Python code can delete __name__ or bind it to something else, so the type is checked before
    // the string is read.
    if (!n || !PyString_Check(n)) {
        PyErr_SetString(PyExc_SystemError, "nameless module");
        return nullptr;
    }
    return PyString_AS_STRING(n);
}

// The lifetime rule of PyModule_GetName applies here too. A module without __file__, such as a
// fresh one from PyModule_New, gives null with an error set, which module_repr shows as built-in.
char *PyModule_GetFilename(PyObject *m) {
    if (!m || !PyModule_Check(m)) {
        PyErr_BadArgument();
        return nullptr;
    }
    PyObject *d = ((PyModuleObject *)m)->md_dict;
    PyObject *f = d ? PyDict_GetItemString(d, "__file__") : nullptr;
    if (!f || !PyString_Check(f)) {
        PyErr_SetString(PyExc_SystemError, "module filename missing");
        return nullptr;
    }
    return PyString_AS_STRING(f);
}

}  // extern "C"

// Values are set to None and the keys stay, so a destructor that runs midway still finds the
// names, though perhaps with None behind them.
void _PyModule_Clear(PyObject *m) {
    PyObject *d = ((PyModuleObject *)m)->md_dict;
    if (!d || !PyDict_Check(d)) return;
    // First the names that start with one underscore, then the rest; __builtins__ stays.
    for (int pass = 0; pass < 2; pass++) {
        // Keys are collected before anything changes, because releasing a value can run code that
        // alters the dict and would upset PyDict_Next. Each collected key is held by a reference
        // until its turn.
        std::vector<PyObject *> keys;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            // Skipping None also means that the second pass does not repeat what the first has
            // cleared.
            if (v == Py_None || !PyString_Check(k)) continue;
            const char *s = PyString_AS_STRING(k);
            // For example, _x goes in the first pass, while x and __x__ wait for the second.
            bool underscore = s[0] == '_' && s[1] != '_';
            if (strcmp(s, "__builtins__") == 0) continue;
            if (pass == 0 ? underscore : true) {
                Py_INCREF(k);
                keys.push_back(k);
            }
        }
        for (PyObject *key : keys) {
            PyDict_SetItem(d, key, Py_None);
            Py_DECREF(key);
        }
    }
}
