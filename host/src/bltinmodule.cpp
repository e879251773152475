// The __builtin__ module: constants, the exception classes, the types, __import__ and
// the small built-in functions that host programs and expressions use.
#include "internal.h"

#include <string>

// Called twice at the end of _PyHost_InitBuiltins, once for this module's dictionary and once for
// that of the exceptions module.
void _PyHost_AddExceptions(PyObject *dict);  // errors.cpp

namespace {

// Everything after the name may be left out: the three object pointers then reach the import call
// as null, and level as -1. The parsed objects are borrowed from args and kw, so nothing is
// released here.
PyObject *bi_import(PyObject *, PyObject *args, PyObject *kw) {
    static const char *kwlist[] = {"name", "globals", "locals", "fromlist", "level", nullptr};
    char *name;
    PyObject *globals = nullptr, *locals = nullptr, *fromlist = nullptr;
    int level = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|OOOi:__import__", (char **)kwlist, &name,
                                     &globals, &locals, &fromlist, &level))
        return nullptr;
    return PyImport_ImportModuleLevel(name, globals, locals, fromlist, level);
}

PyObject *bi_len(PyObject *, PyObject *o) {
    // A negative size counts as a failure only when an exception is pending, the usual way to
    // report errors through an integer result.
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0 && PyErr_Occurred()) return nullptr;
    return PyInt_FromSsize_t(n);
}

PyObject *bi_repr(PyObject *, PyObject *o) { return PyObject_Repr(o); }

// With no argument the result is an empty string, and otherwise the object's own string form.
// bi_int, bi_tuple, bi_list and bi_dict follow the same pattern: zero or one argument, with an
// empty or zero value when there is none.
PyObject *bi_str(PyObject *, PyObject *args) {
    PyObject *o = nullptr;
    if (!PyArg_UnpackTuple(args, "str", 0, 1, &o)) return nullptr;
    if (!o) return PyString_FromString("");
    return PyObject_Str(o);
}

// Strings are parsed here in base 10; other objects go through PyNumber_Int. As an example, "42
// \n" stops strtol at the blank, the loop skips the blank and the newline, and the result is 42,
// while "42x" leaves end at the x and raises ValueError.
PyObject *bi_int(PyObject *, PyObject *args) {
    PyObject *o = nullptr;
    if (!PyArg_UnpackTuple(args, "int", 0, 1, &o)) return nullptr;
    if (!o) return PyInt_FromLong(0);
    if (PyString_Check(o)) {
        const char *s = PyString_AS_STRING(o);
        char *end;
        // strtol reports an out-of-range number only through errno and does not clear it on
        // success, so a value left over from earlier would make a good number look like an
        // overflow.
        errno = 0;
        long v = strtol(s, &end, 10);
        while (*end == ' ' || *end == '\t' || *end == '\n') end++;
        if (end == s || *end || errno) {
            PyErr_Format(PyExc_ValueError, "invalid literal for int() with base 10: %s",
                         _PyHost_Repr(o).c_str());
            return nullptr;
        }
        return PyInt_FromLong(v);
    }
    return PyNumber_Int(o);
}

PyObject *bi_tuple(PyObject *, PyObject *args) {
    PyObject *o = nullptr;
    if (!PyArg_UnpackTuple(args, "tuple", 0, 1, &o)) return nullptr;
    return o ? PySequence_Tuple(o) : PyTuple_New(0);
}

PyObject *bi_list(PyObject *, PyObject *args) {
    PyObject *o = nullptr;
    if (!PyArg_UnpackTuple(args, "list", 0, 1, &o)) return nullptr;
    return o ? PySequence_List(o) : PyList_New(0);
}

// If the update fails, the half-filled dictionary is released and d becomes null, so the one
// return serves both outcomes and leaves the update's exception pending.
PyObject *bi_dict(PyObject *, PyObject *args) {
    PyObject *o = nullptr;
    if (!PyArg_UnpackTuple(args, "dict", 0, 1, &o)) return nullptr;
    PyObject *d = PyDict_New();
    if (d && o && PyDict_Update(d, o) < 0) Py_CLEAR(d);
    return d;
}

PyObject *bi_type(PyObject *, PyObject *o) { return PyObject_Type(o); }

PyObject *bi_isinstance(PyObject *, PyObject *args) {
    PyObject *o, *cls;
    if (!PyArg_UnpackTuple(args, "isinstance", 2, 2, &o, &cls)) return nullptr;
    // The answer has three values: 1, 0, or -1 with an exception set. The -1 must be caught before
    // the conversion to bool, which would turn it into True. bi_issubclass does the same.
    int r = PyObject_IsInstance(o, cls);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// The default replaces an AttributeError and no other exception, so an error of another kind
// raised while computing the attribute still reaches the caller even when a default was given.
PyObject *bi_getattr(PyObject *, PyObject *args) {
    PyObject *o, *name, *dflt = nullptr;
    if (!PyArg_UnpackTuple(args, "getattr", 2, 3, &o, &name, &dflt)) return nullptr;
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "getattr(): attribute name must be string");
        return nullptr;
    }
    PyObject *r = PyObject_GetAttr(o, name);
    if (!r && dflt && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        // dflt is borrowed from the argument tuple, and the caller expects a reference of its own.
        Py_INCREF(dflt);
        r = dflt;
    }
    return r;
}

PyObject *bi_hasattr(PyObject *, PyObject *args) {
    PyObject *o, *name;
    if (!PyArg_UnpackTuple(args, "hasattr", 2, 2, &o, &name)) return nullptr;
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "hasattr(): attribute name must be string");
        return nullptr;
    }
    // The lookup really fetches the attribute, so any code behind it runs; the value is then
    // dropped and only its existence reported.
    PyObject *r = PyObject_GetAttr(o, name);
    if (!r) {
        // 2.5 swallows any exception here.
        PyErr_Clear();
        return PyBool_FromLong(0);
    }
    Py_DECREF(r);
    return PyBool_FromLong(1);
}

PyObject *bi_setattr(PyObject *, PyObject *args) {
    PyObject *o, *name, *v;
    if (!PyArg_UnpackTuple(args, "setattr", 3, 3, &o, &name, &v)) return nullptr;
    if (PyObject_SetAttr(o, name, v) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *bi_delattr(PyObject *, PyObject *args) {
    PyObject *o, *name;
    if (!PyArg_UnpackTuple(args, "delattr", 2, 2, &o, &name)) return nullptr;
    // A null value asks PyObject_SetAttr to delete the attribute, so deletion shares the path of
    // bi_setattr.
    if (PyObject_SetAttr(o, name, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *bi_id(PyObject *, PyObject *o) { return PyInt_FromLong((long)(size_t)o); }

PyObject *bi_reload(PyObject *, PyObject *m) { return PyImport_ReloadModule(m); }

PyObject *bi_abs(PyObject *, PyObject *o) {
    if (PyInt_Check(o)) {
        long v = PyInt_AS_LONG(o);
        return PyInt_FromLong(v < 0 ? -v : v);
    }
    if (PyFloat_Check(o)) {
        double v = PyFloat_AS_DOUBLE(o);
        return PyFloat_FromDouble(v < 0 ? -v : v);
    }
    PyErr_SetString(PyExc_TypeError, "bad operand type for abs()");
    return nullptr;
}

// Shared by bi_min and bi_max, which pass Py_LT or Py_GT as op. An item replaces the best so far
// only if the strict comparison holds, so the first of several equal items wins. For max(3, 7, 5),
// best starts at 3, becomes 7, and 5 > 7 is false, so 7 is returned.
PyObject *min_max(PyObject *args, int op, const char *name) {
    PyObject *seq = args;
    // A single argument is itself the iterable; with several, the argument tuple is iterated. With
    // none, the empty tuple leads to the empty-sequence error below.
    if (PyTuple_GET_SIZE(args) == 1) seq = PyTuple_GET_ITEM(args, 0);
    PyObject *it = PyObject_GetIter(seq);
    if (!it) return nullptr;
    PyObject *best = nullptr, *item;
    while ((item = PyIter_Next(it))) {
        if (!best) {
            // PyIter_Next returns a new reference, and best takes it over. Whichever of item and
            // best loses a later comparison is released at once, so one reference is held between
            // rounds.
            best = item;
            continue;
        }
        int r = PyObject_RichCompareBool(item, best, op);
        if (r < 0) {
            Py_DECREF(item);
            Py_CLEAR(best);
            break;
        }
        if (r) {
            Py_DECREF(best);
            best = item;
        } else {
            Py_DECREF(item);
        }
    }
    Py_DECREF(it);
    // The loop ends in the same way for exhaustion, a failed next and a failed comparison; the
    // pending exception tells them apart. After a failed next, best may still hold an item, which
    // is released here.
    if (PyErr_Occurred()) {
        Py_XDECREF(best);
        return nullptr;
    }
    if (!best) PyErr_Format(PyExc_ValueError, "%s() arg is an empty sequence", name);
    return best;
}

PyObject *bi_min(PyObject *, PyObject *args) { return min_max(args, Py_LT, "min"); }
PyObject *bi_max(PyObject *, PyObject *args) { return min_max(args, Py_GT, "max"); }

// Builds the whole list at once. One argument is the stop value, with start 0 and step 1; two or
// three are start, stop and optional step.
PyObject *bi_range(PyObject *, PyObject *args) {
    long lo = 0, hi = 0, step = 1;
    if (PyTuple_GET_SIZE(args) <= 1) {
        if (!PyArg_ParseTuple(args, "l;range() requires 1-3 int arguments", &hi)) return nullptr;
    } else if (!PyArg_ParseTuple(args, "ll|l;range() requires 1-3 int arguments", &lo, &hi, &step)) {
        return nullptr;
    }
    if (step == 0) {
        PyErr_SetString(PyExc_ValueError, "range() step argument must not be zero");
        return nullptr;
    }
    // The count is worked out first so that the list can be made at its final size; n stays 0 when
    // the step leads away from the stop. For range(0, 10, 3), (10 - 0 - 1) / 3 + 1 = 4, giving 0,
    // 3, 6, 9. Subtracting 1 keeps the stop out: range(0, 9, 3) gives 8 / 3 + 1 = 3.
    long n = 0;
    if (step > 0 && lo < hi) n = (hi - lo - 1) / step + 1;
    else if (step < 0 && lo > hi) n = (lo - hi - 1) / (-step) + 1;
    PyObject *r = PyList_New(n);
    if (!r) return nullptr;
    for (long i = 0; i < n; i++) {
        PyObject *v = PyInt_FromLong(lo + i * step);
        if (!v) {
            // Releasing the list also releases the numbers stored so far; the slots not yet filled
            // are null.
            Py_DECREF(r);
            return nullptr;
        }
        // The macro takes over the reference to v, so v is not released here.
        PyList_SET_ITEM(r, i, v);
    }
    return r;
}

PyObject *bi_issubclass(PyObject *, PyObject *args) {
    PyObject *cls, *base;
    if (!PyArg_UnpackTuple(args, "issubclass", 2, 2, &cls, &base)) return nullptr;
    int r = PyObject_IsSubclass(cls, base);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

PyObject *bi_hash(PyObject *, PyObject *o) {
    long h = PyObject_Hash(o);
    // -1 doubles as the error value, so the pending exception decides whether the call failed.
    if (h == -1 && PyErr_Occurred()) return nullptr;
    return PyInt_FromLong(h);
}

PyObject *bi_cmp(PyObject *, PyObject *args) {
    PyObject *a, *b;
    if (!PyArg_UnpackTuple(args, "cmp", 2, 2, &a, &b)) return nullptr;
    int r = PyObject_Compare(a, b);
    // A result of -1 can mean "less than" as well as failure, so the exception state is tested and
    // not r.
    if (PyErr_Occurred()) return nullptr;
    return PyInt_FromLong(r);
}

PyObject *bi_chr(PyObject *, PyObject *args) {
    long v;
    if (!PyArg_ParseTuple(args, "l:chr", &v)) return nullptr;
    if (v < 0 || v > 255) {
        PyErr_SetString(PyExc_ValueError, "chr() arg not in range(256)");
        return nullptr;
    }
    char c = (char)v;
    // The explicit length makes chr(0) a string of one zero byte; a C-string constructor would
    // stop at that byte and give an empty string.
    return PyString_FromStringAndSize(&c, 1);
}

PyObject *bi_ord(PyObject *, PyObject *o) {
    // The cast to unsigned char keeps bytes of 128 and above positive: the byte 0xFF gives 255
    // even where char is signed.
    if (PyString_Check(o) && PyString_GET_SIZE(o) == 1)
        return PyInt_FromLong((unsigned char)PyString_AS_STRING(o)[0]);
    if (PyString_Check(o)) {
        PyErr_Format(PyExc_TypeError, "ord() expected a character, but string of length %zd found",
                     PyString_GET_SIZE(o));
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                 o->ob_type->tp_name);
    return nullptr;
}

PyObject *bi_callable(PyObject *, PyObject *o) { return PyBool_FromLong(PyCallable_Check(o)); }

PyObject *bi_iter(PyObject *, PyObject *o) { return PyObject_GetIter(o); }

PyObject *bi_globals(PyObject *, PyObject *) {
    PyObject *g = PyEval_GetGlobals();
    if (!g) Py_RETURN_NONE;
    // PyEval_GetGlobals returns a borrowed reference, while a built-in must return one that its
    // caller can release. bi_locals does the same.
    Py_INCREF(g);
    return g;
}

PyObject *bi_locals(PyObject *, PyObject *) {
    PyObject *l = PyEval_GetLocals();
    if (!l) Py_RETURN_NONE;
    Py_INCREF(l);
    return l;
}

// The flag in an entry fixes what its function receives: METH_O passes the single object itself,
// METH_VARARGS a tuple, METH_NOARGS nothing of use. A function moved to another flag must change
// how it reads its second parameter. bi_import takes a third parameter for keywords, hence its
// cast. The null entry ends the table for Py_InitModule4.
PyMethodDef kBuiltinMethods[] = {
    {"__import__", (PyCFunction)(void (*)())bi_import, METH_VARARGS | METH_KEYWORDS,
     "__import__(name, globals={}, locals={}, fromlist=[], level=-1) -> module"},
    {"len", bi_len, METH_O, "len(object) -> integer"},
    {"repr", bi_repr, METH_O, "repr(object) -> string"},
    {"isinstance", bi_isinstance, METH_VARARGS, "isinstance(object, class-or-type-or-tuple) -> bool"},
    {"getattr", bi_getattr, METH_VARARGS, "getattr(object, name[, default]) -> value"},
    {"hasattr", bi_hasattr, METH_VARARGS, "hasattr(object, name) -> bool"},
    {"setattr", bi_setattr, METH_VARARGS, "setattr(object, name, value)"},
    {"delattr", bi_delattr, METH_VARARGS, "delattr(object, name)"},
    {"id", bi_id, METH_O, "id(object) -> integer"},
    {"reload", bi_reload, METH_O, "reload(module) -> module"},
    {"abs", bi_abs, METH_O, "abs(number) -> number"},
    {"min", bi_min, METH_VARARGS, "min(iterable) or min(a, b, c, ...) -> value"},
    {"max", bi_max, METH_VARARGS, "max(iterable) or max(a, b, c, ...) -> value"},
    {"range", bi_range, METH_VARARGS, "range([start,] stop[, step]) -> list of integers"},
    {"callable", bi_callable, METH_O, "callable(object) -> bool"},
    {"issubclass", bi_issubclass, METH_VARARGS, "issubclass(C, B) -> bool"},
    {"hash", bi_hash, METH_O, "hash(object) -> integer"},
    {"cmp", bi_cmp, METH_VARARGS, "cmp(x, y) -> integer"},
    {"chr", bi_chr, METH_VARARGS, "chr(i) -> character"},
    {"ord", bi_ord, METH_O, "ord(c) -> integer"},
    {"iter", bi_iter, METH_O, "iter(collection) -> iterator"},
    {"globals", bi_globals, METH_NOARGS, "globals() -> dictionary"},
    {"locals", bi_locals, METH_NOARGS, "locals() -> dictionary"},
    {nullptr, nullptr, 0, nullptr},
};

// Conversions that are types in the interpreter. A type that cannot make instances
// here is replaced by a function doing the conversion.
PyMethodDef kConversionFallbacks[] = {
    {"str", bi_str, METH_VARARGS, "str(object) -> string"},
    {"int", bi_int, METH_VARARGS, "int(x) -> integer"},
    {"tuple", bi_tuple, METH_VARARGS, "tuple(sequence) -> tuple"},
    {"list", bi_list, METH_VARARGS, "list(sequence) -> list"},
    {"dict", bi_dict, METH_VARARGS, "dict(mapping) -> dictionary"},
    {"type", bi_type, METH_O, "type(object) -> the object's type"},
};

// One row of the table in _PyHost_InitBuiltins: a name in the module and the type stored under it,
// unless a conversion function takes its place.
struct TypeName {
    const char *name;
    PyTypeObject *type;
};

}  // namespace

// Fills the __builtin__ module for the current thread's interpreter and keeps its dictionary in
// is->builtins. A thread state must already be current. Later calls for the same interpreter
// return at once, because the stored dictionary marks the work as done.
void _PyHost_InitBuiltins() {
    PyInterpreterState *is = PyThreadState_Get()->interp;
    if (is->builtins) return;
    PyObject *m = Py_InitModule4("__builtin__", kBuiltinMethods, "Built-in functions, exceptions, and other objects.",
                                 nullptr, PYTHON_API_VERSION);
    if (!m) {
        fprintf(stderr, "cannot create the __builtin__ module\n");
        // The function returns nothing through which a caller could learn of the failure, so it
        // ends the process.
        abort();
    }
    PyObject *d = PyModule_GetDict(m);
    // PyModule_GetDict lends its reference; the interpreter state keeps the dictionary and so
    // needs its own.
    Py_INCREF(d);
    is->builtins = d;
    // PyDict_SetItemString takes its own reference to a value, so the shared constants and types
    // are passed without an extra one.
    PyDict_SetItemString(d, "None", Py_None);
    PyDict_SetItemString(d, "True", Py_True);
    PyDict_SetItemString(d, "False", Py_False);
    PyDict_SetItemString(d, "NotImplemented", Py_NotImplemented);
    PyDict_SetItemString(d, "__debug__", Py_True);
    const TypeName types[] = {
        {"str", &PyString_Type},     {"int", &PyInt_Type},          {"tuple", &PyTuple_Type},
        {"list", &PyList_Type},      {"dict", &PyDict_Type},        {"type", &PyType_Type},
        {"object", &PyBaseObject_Type}, {"basestring", &PyBaseString_Type},
        {"unicode", &PyUnicode_Type}, {"float", &PyFloat_Type},     {"long", &PyLong_Type},
        {"bool", &PyBool_Type},      {"file", &PyFile_Type},        {"buffer", &PyBuffer_Type},
    };
    for (const TypeName &t : types) {
        bool fallback = false;
        // The function from the table is used when the type has no tp_new. For example, "int" is
        // bound to bi_int if PyInt_Type.tp_new is null and to PyInt_Type otherwise. Names without
        // a row, such as "float", get their type either way.
        for (const PyMethodDef &ml : kConversionFallbacks)
            if (strcmp(ml.ml_name, t.name) == 0 && !t.type->tp_new && t.type != &PyType_Type) {
                PyObject *fn = PyCFunction_NewEx(const_cast<PyMethodDef *>(&ml), nullptr, nullptr);
                if (fn) PyDict_SetItemString(d, t.name, fn);
                // The dictionary holds its own reference by now, so the one from creation is
                // dropped.
                Py_XDECREF(fn);
                fallback = true;
            }
        if (!fallback) PyDict_SetItemString(d, t.name, (PyObject *)t.type);
    }
    _PyHost_AddExceptions(d);
    // The exception classes also live in their own module, as in 2.5.
    PyObject *exc = PyImport_AddModule("exceptions");
    // PyImport_AddModule returns a borrowed reference, so exc is not released.
    if (exc) _PyHost_AddExceptions(PyModule_GetDict(exc));
}
