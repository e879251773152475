// Classic classes, their instances, and (bound and unbound) instance methods.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>

namespace {

// Looks name up in the class and, depth first, its bases. Borrowed; *found_in the class.
PyObject *class_lookup(PyClassObject *cp, PyObject *name, PyClassObject **found_in) {
    // PyDict_GetItem returns null for a missing key without setting an error, so a miss here costs
    // nothing and the search moves on to the bases.
    PyObject *v = PyDict_GetItem(cp->cl_dict, name);
    if (v) {
        if (found_in) *found_in = cp;
        return v;
    }
    Py_ssize_t n = PyTuple_Size(cp->cl_bases);
    // Bases are tried left to right, each with its whole ancestry before the next. With class D(B,
    // C) and B(A), the order is D, B, A, C, so a name defined in both A and C resolves to A's.
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *b = PyTuple_GET_ITEM(cp->cl_bases, i);
        if (!PyClass_Check(b)) continue;
        v = class_lookup((PyClassObject *)b, name, found_in);
        if (v) return v;
    }
    return nullptr;
}

// Returns a borrowed reference held by the class dict that defines the name, so callers don't
// release it. Null means not found; a failure to build the name string is cleared and looks the
// same, so callers need not check for an error.
PyObject *lookup_str(PyClassObject *cp, const char *name) {
    PyObject *n = PyString_InternFromString(name);
    if (!n) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *v = class_lookup(cp, n, nullptr);
    Py_DECREF(n);
    return v;
}

// Replaces an owned reference; v may be null to empty the slot. The old value is released last
// because its destructor can run arbitrary code, which must find the slot already pointing at the
// new value.
void set_slot(PyObject **slot, PyObject *v) {
    PyObject *old = *slot;
    Py_XINCREF(v);
    *slot = v;
    Py_XDECREF(old);
}

// Caches the three attribute hooks so that instance attribute access need not search the class
// tree each time. The lookup includes bases, so an inherited hook is cached too, and a slot
// becomes null when no class in the tree defines it.
void set_attr_slots(PyClassObject *c) {
    set_slot(&c->cl_getattr, lookup_str(c, "__getattr__"));
    set_slot(&c->cl_setattr, lookup_str(c, "__setattr__"));
    set_slot(&c->cl_delattr, lookup_str(c, "__delattr__"));
}

// Gives a printable name for messages and never null. The pointer belongs to the class's name
// string, so it must not outlive the class.
const char *class_name(PyClassObject *c) {
    return c->cl_name && PyString_Check(c->cl_name) ? PyString_AS_STRING(c->cl_name) : "?";
}

// Runs the descriptor protocol on a value found in a class. Both paths return a new reference, or
// null if the descriptor fails, although v comes in borrowed. A null inst asks for the unbound
// form.
PyObject *bind(PyObject *v, PyObject *inst, PyObject *cls) {
    descrgetfunc get = v->ob_type->tp_descr_get;
    if (get) return get(v, inst, cls);
    Py_INCREF(v);
    return v;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- class

static void class_dealloc(PyObject *op) {
    PyClassObject *c = (PyClassObject *)op;
    // The hook slots stay null when neither the class nor its bases define the hook, so the
    // releases have to accept null.
    Py_XDECREF(c->cl_bases);
    Py_XDECREF(c->cl_dict);
    Py_XDECREF(c->cl_name);
    Py_XDECREF(c->cl_getattr);
    Py_XDECREF(c->cl_setattr);
    Py_XDECREF(c->cl_delattr);
    PyObject_Free(op);
}

static PyObject *class_repr(PyObject *op) {
    PyClassObject *c = (PyClassObject *)op;
    PyObject *mod = PyDict_GetItemString(c->cl_dict, "__module__");
    // A missing or non-string __module__ is not an error; the repr then shows "?" in its place.
    if (mod && PyString_Check(mod))
        return PyString_FromFormat("<class %s.%s at %p>", PyString_AS_STRING(mod), class_name(c),
                                   (void *)op);
    return PyString_FromFormat("<class ?.%s at %p>", class_name(c), (void *)op);
}

static PyObject *class_str(PyObject *op) {
    PyClassObject *c = (PyClassObject *)op;
    PyObject *mod = PyDict_GetItemString(c->cl_dict, "__module__");
    if (mod && PyString_Check(mod))
        return PyString_FromFormat("%s.%s", PyString_AS_STRING(mod), class_name(c));
    // Without a usable module the bare name serves as the string. PyClass_New has already checked
    // that it is a string object, as a str result must be.
    Py_INCREF(c->cl_name);
    return c->cl_name;
}

static PyObject *class_getattro(PyObject *op, PyObject *name) {
    PyClassObject *c = (PyClassObject *)op;
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be a string");
        return nullptr;
    }
    const char *n = PyString_AS_STRING(name);
    // Two character tests spare ordinary names the string comparisons. Reading n[1] stays in
    // bounds, since a matching n[0] means the terminator comes later.
    if (n[0] == '_' && n[1] == '_') {
        PyObject *v = nullptr;
        if (!strcmp(n, "__dict__")) v = c->cl_dict;
        else if (!strcmp(n, "__bases__")) v = c->cl_bases;
        else if (!strcmp(n, "__name__")) v = c->cl_name;
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    // These three names are answered above from the struct fields, so an entry of the same name in
    // the class dict does not hide them. Other names go through the class and its bases.
    PyObject *v = class_lookup(c, name, nullptr);
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "class %.50s has no attribute '%.400s'", class_name(c), n);
        return nullptr;
    }
    // There is no instance here, so the descriptor gets null for it and the class itself as owner.
    return bind(v, nullptr, op);
}

// Sets a class attribute, or deletes it when value is null. Only this class's own dict changes:
// deleting a name that is merely inherited raises AttributeError.
static int class_setattro(PyObject *op, PyObject *name, PyObject *value) {
    PyClassObject *c = (PyClassObject *)op;
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be a string");
        return -1;
    }
    const char *n = PyString_AS_STRING(name);
    // These names are refused because reads of them come from the struct fields; a dict entry
    // would be stored but never seen through class_getattro.
    if (!strcmp(n, "__dict__") || !strcmp(n, "__bases__") || !strcmp(n, "__name__")) {
        PyErr_Format(PyExc_TypeError, "cannot set %s of a class here", n);
        return -1;
    }
    int r;
    if (value) {
        r = PyDict_SetItem(c->cl_dict, name, value);
    } else {
        r = PyDict_DelItem(c->cl_dict, name);
        if (r < 0) {
            // The dict reports a missing key as KeyError, which is swapped for the AttributeError
            // that attribute deletion is expected to raise.
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "class %.50s has no attribute '%.400s'",
                         class_name(c), n);
        }
    }
    // The cached hooks must follow the dict. Deleting __getattr__ here, for example, makes the new
    // lookup fall through to a base's __getattr__, or leaves the slot null if there is none.
    if (r == 0 && (!strcmp(n, "__getattr__") || !strcmp(n, "__setattr__") || !strcmp(n, "__delattr__")))
        set_attr_slots(c);
    return r;
}

static PyObject *class_call(PyObject *op, PyObject *args, PyObject *kw) {
    return PyInstance_New(op, args, kw);
}

// The initializer is positional, so each null holds the place of a slot. Adding or dropping an
// entry would shift the later functions into the wrong slots.
PyTypeObject PyClass_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "classobj", sizeof(PyClassObject), 0,
    class_dealloc, nullptr, nullptr, nullptr, nullptr,
    class_repr,  // tp_repr
    nullptr, nullptr, nullptr, nullptr,
    class_call,  // tp_call
    class_str,   // tp_str
    class_getattro, class_setattro, nullptr,
    Py_TPFLAGS_DEFAULT, nullptr,
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};

// Builds a class from a name, a namespace and a tuple of bases, where null bases means none. The
// dict is kept, not copied: defaults added below appear in the caller's dict, and later changes to
// either are shared.
PyObject *PyClass_New(PyObject *bases, PyObject *dict, PyObject *name) {
    if (!name || !PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "PyClass_New: name must be a string");
        return nullptr;
    }
    if (!dict || !PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "PyClass_New: dict must be a dictionary");
        return nullptr;
    }
    if (PyDict_GetItemString(dict, "__doc__") == nullptr &&
        PyDict_SetItemString(dict, "__doc__", Py_None) < 0)
        return nullptr;
    // A class takes its module from the __name__ of the globals of the running code. With no
    // globals or no __name__ there, __module__ stays unset and class_repr prints "?".
    if (PyDict_GetItemString(dict, "__module__") == nullptr) {
        PyObject *globals = PyEval_GetGlobals();
        PyObject *modname = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;
        if (modname && PyDict_SetItemString(dict, "__module__", modname) < 0) return nullptr;
    }
    if (!bases) {
        bases = PyTuple_New(0);
        if (!bases) return nullptr;
    } else {
        if (!PyTuple_Check(bases)) {
            PyErr_SetString(PyExc_TypeError, "PyClass_New: bases must be a tuple");
            return nullptr;
        }
        // Rejecting other kinds of base here is what lets the rest of the code treat cl_bases as a
        // tuple of classic classes.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
            if (!PyClass_Check(PyTuple_GET_ITEM(bases, i))) {
                PyErr_SetString(PyExc_TypeError, "PyClass_New: base must be a class");
                return nullptr;
            }
        }
        // Both branches leave one owned reference in bases, so the failure path below can release
        // it without knowing where it came from.
        Py_INCREF(bases);
    }
    PyClassObject *c = (PyClassObject *)PyType_GenericAlloc(&PyClass_Type, 0);
    if (!c) {
        Py_DECREF(bases);
        return nullptr;
    }
    c->cl_bases = bases;
    Py_INCREF(dict);
    c->cl_dict = dict;
    Py_INCREF(name);
    c->cl_name = name;
    // This must come after cl_dict and cl_bases are filled in, as the lookup reads both. The
    // allocator zeroes the object, so set_slot finds null as the old value of each hook.
    set_attr_slots(c);
    return (PyObject *)c;
}

// Counts a class as a subclass of itself and accepts a tuple of candidates, nested ones included,
// where one match is enough. It sets no error for a klass that isn't a classic class; the answer
// is then 0 unless it is the very same object as base.
int PyClass_IsSubclass(PyObject *klass, PyObject *base) {
    if (klass == base) return 1;
    if (base && PyTuple_Check(base)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(base); i++)
            if (PyClass_IsSubclass(klass, PyTuple_GET_ITEM(base, i))) return 1;
        return 0;
    }
    if (!klass || !PyClass_Check(klass)) return 0;
    PyClassObject *cp = (PyClassObject *)klass;
    // Climbs through the bases recursively. For C(B) and B(A), asking about A goes from C to B to
    // A, where the identity test succeeds.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cp->cl_bases); i++)
        if (PyClass_IsSubclass(PyTuple_GET_ITEM(cp->cl_bases, i), base)) return 1;
    return 0;
}

// ---------------------------------------------------------------- instance

static PyObject *instance_getattr_plain(PyInstanceObject *in, PyObject *name);

// An instance's __del__, from its own attributes or its class (never __getattr__).
static PyObject *instance_find_del(PyObject *op) {
    PyObject *name = PyString_InternFromString("__del__");
    if (!name) return nullptr;
    PyObject *del = instance_getattr_plain((PyInstanceObject *)op, name);
    Py_DECREF(name);
    // A missing __del__ is the normal case, so the AttributeError from the lookup must not leak
    // out of deallocation.
    if (!del) PyErr_Clear();
    return del;
}

static void instance_dealloc(PyObject *op) {
    PyInstanceObject *in = (PyInstanceObject *)op;
    // Finalizing comes first because finding and running __del__ needs the instance's dict and
    // class intact. A nonzero result ends the deallocation here, with the object's fields and
    // memory left alone.
    if (_PyHost_Finalize(op, instance_find_del)) return;
    Py_XDECREF(in->in_dict);
    Py_XDECREF((PyObject *)in->in_class);
    PyObject_Free(op);
}

// Makes an instance without running __init__. A dict passed in becomes the instance's attribute
// storage itself, not a copy, while null gives it a fresh empty one.
PyObject *PyInstance_NewRaw(PyObject *klass, PyObject *dict) {
    if (!klass || !PyClass_Check(klass)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (!dict) {
        dict = PyDict_New();
        if (!dict) return nullptr;
    } else {
        if (!PyDict_Check(dict)) {
            PyErr_BadInternalCall();
            return nullptr;
        }
        Py_INCREF(dict);
    }
    PyInstanceObject *in = (PyInstanceObject *)PyType_GenericAlloc(&PyInstance_Type, 0);
    if (!in) {
        Py_DECREF(dict);
        return nullptr;
    }
    Py_INCREF(klass);
    in->in_class = (PyClassObject *)klass;
    in->in_dict = dict;
    return (PyObject *)in;
}

// Creates the instance, then runs __init__ on it if the class or a base has one. Every failure
// after creation must release inst, since the caller gets only null.
PyObject *PyInstance_New(PyObject *klass, PyObject *arg, PyObject *kw) {
    PyObject *inst = PyInstance_NewRaw(klass, nullptr);
    if (!inst) return nullptr;
    PyObject *init = lookup_str((PyClassObject *)klass, "__init__");
    if (!init) {
        // With no __init__ to receive them, arguments are an error: C() succeeds but C(1) raises
        // TypeError. Empty or null arg and kw both count as no arguments.
        if ((arg && PyTuple_Check(arg) && PyTuple_GET_SIZE(arg)) || (kw && PyDict_Check(kw) && PyDict_Size(kw))) {
            PyErr_SetString(PyExc_TypeError, "this constructor takes no arguments");
            Py_DECREF(inst);
            return nullptr;
        }
        return inst;
    }
    PyObject *bound = bind(init, inst, klass);
    if (!bound) {
        Py_DECREF(inst);
        return nullptr;
    }
    PyObject *empty = nullptr;
    // PyObject_Call needs a real tuple, so a null arg is replaced by an empty one. Only that
    // substitute is released afterwards; the caller's own tuple is left alone.
    if (!arg) arg = empty = PyTuple_New(0);
    PyObject *r = PyObject_Call(bound, arg, kw);
    Py_XDECREF(empty);
    Py_DECREF(bound);
    if (!r) {
        Py_DECREF(inst);
        return nullptr;
    }
    // Anything but None from __init__ is an error, and the result is dropped together with the
    // instance.
    if (r != Py_None) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_TypeError, "__init__() should return None");
        Py_DECREF(inst);
        return nullptr;
    }
    Py_DECREF(r);
    return inst;
}

// Looks up an attribute without trying __getattr__: first the two built-in names, then the
// instance dict, then the class tree. Returns a new reference, or null with an error set. The name
// must already be known to be a string, because its characters are read unchecked.
static PyObject *instance_getattr_plain(PyInstanceObject *in, PyObject *name) {
    const char *n = PyString_AS_STRING(name);
    if (n[0] == '_' && n[1] == '_') {
        if (!strcmp(n, "__dict__")) {
            Py_INCREF(in->in_dict);
            return in->in_dict;
        }
        if (!strcmp(n, "__class__")) {
            Py_INCREF(in->in_class);
            return (PyObject *)in->in_class;
        }
    }
    // Values in the instance's own dict are returned as they are. Only those found in the class
    // are bound, so a function stored on the instance gets no automatic self.
    PyObject *v = PyDict_GetItem(in->in_dict, name);
    if (v) {
        Py_INCREF(v);
        return v;
    }
    v = class_lookup(in->in_class, name, nullptr);
    if (v) return bind(v, (PyObject *)in, (PyObject *)in->in_class);
    PyErr_Format(PyExc_AttributeError, "%.50s instance has no attribute '%.400s'",
                 class_name(in->in_class), n);
    return nullptr;
}

static PyObject *instance_getattro(PyObject *op, PyObject *name) {
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be a string");
        return nullptr;
    }
    PyInstanceObject *in = (PyInstanceObject *)op;
    PyObject *r = instance_getattr_plain(in, name);
    // __getattr__ is a fallback for AttributeError alone. Any other exception, such as one raised
    // by a descriptor, passes through to the caller unchanged.
    if (r || !in->in_class->cl_getattr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    PyErr_Clear();
    // The cached hook is the raw class attribute, not a bound method, so the instance is passed
    // explicitly as its first argument.
    return PyObject_CallFunctionObjArgs(in->in_class->cl_getattr, op, name, nullptr);
}

static int instance_setattro(PyObject *op, PyObject *name, PyObject *value) {
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be a string");
        return -1;
    }
    PyInstanceObject *in = (PyInstanceObject *)op;
    // A null value means deletion, which has its own hook. When a hook exists it takes over
    // completely: the instance dict is not touched unless the hook does so itself.
    PyObject *hook = value ? in->in_class->cl_setattr : in->in_class->cl_delattr;
    if (hook) {
        PyObject *r = value ? PyObject_CallFunctionObjArgs(hook, op, name, value, nullptr)
                            : PyObject_CallFunctionObjArgs(hook, op, name, nullptr);
        // The hook's return value is ignored; only null, meaning it raised, counts as failure.
        if (!r) return -1;
        Py_DECREF(r);
        return 0;
    }
    if (value) return PyDict_SetItem(in->in_dict, name, value);
    if (PyDict_DelItem(in->in_dict, name) < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "%.50s instance has no attribute '%.400s'",
                     class_name(in->in_class), PyString_AS_STRING(name));
        return -1;
    }
    return 0;
}

// Calls the special method `name` of the instance if its class has one (*found = false
// otherwise, without an error).
static PyObject *call_special(PyObject *op, const char *name, PyObject *args, bool *found) {
    PyInstanceObject *in = (PyInstanceObject *)op;
    // The search starts at the class, so a special method stored on the instance itself is not
    // used. Once found is true, a null result means an exception is set and the caller must pass
    // it on, not fall back.
    PyObject *f = lookup_str(in->in_class, name);
    *found = f != nullptr;
    if (!f) return nullptr;
    PyObject *bound = bind(f, op, (PyObject *)in->in_class);
    if (!bound) return nullptr;
    PyObject *empty = nullptr;
    if (!args) args = empty = PyTuple_New(0);
    PyObject *r = args ? PyObject_Call(bound, args, nullptr) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(bound);
    return r;
}

static PyObject *instance_repr(PyObject *op) {
    bool found;
    PyObject *r = call_special(op, "__repr__", nullptr, &found);
    // Found with a null r means __repr__ raised, so the default text must not replace the error.
    if (found) return r;
    PyInstanceObject *in = (PyInstanceObject *)op;
    PyObject *mod = PyDict_GetItemString(in->in_class->cl_dict, "__module__");
    if (mod && PyString_Check(mod))
        return PyString_FromFormat("<%s.%s instance at %p>", PyString_AS_STRING(mod),
                                   class_name(in->in_class), (void *)op);
    return PyString_FromFormat("<?.%s instance at %p>", class_name(in->in_class), (void *)op);
}

static PyObject *instance_str(PyObject *op) {
    bool found;
    PyObject *r = call_special(op, "__str__", nullptr, &found);
    if (found) return r;
    // Without __str__ the repr is used, which in turn tries __repr__ before the default text.
    return instance_repr(op);
}

// Does its own lookup and binding instead of using call_special, which has no way to pass keyword
// arguments.
static PyObject *instance_call(PyObject *op, PyObject *args, PyObject *kw) {
    PyInstanceObject *in = (PyInstanceObject *)op;
    PyObject *f = lookup_str(in->in_class, "__call__");
    if (!f) {
        PyErr_Format(PyExc_AttributeError, "%.200s instance has no __call__ method",
                     class_name(in->in_class));
        return nullptr;
    }
    PyObject *bound = bind(f, op, (PyObject *)in->in_class);
    if (!bound) return nullptr;
    PyObject *r = PyObject_Call(bound, args, kw);
    Py_DECREF(bound);
    return r;
}

static long instance_hash(PyObject *op) {
    bool found;
    PyObject *r = call_special(op, "__hash__", nullptr, &found);
    // Without __hash__, the object's address supplies the hash, so distinct live instances are
    // told apart by identity.
    if (!found) return _Py_HashPointer(op);
    if (!r) return -1;
    long h = PyInt_AsLong(r);
    Py_DECREF(r);
    // A hash of -1 is reserved to signal an error. If __hash__ returns a genuine -1, no exception
    // is set and the result becomes -2; if the conversion failed, -1 is kept.
    return h == -1 ? (PyErr_Occurred() ? -1 : -2) : h;
}

static Py_ssize_t instance_length(PyObject *op) {
    bool found;
    PyObject *r = call_special(op, "__len__", nullptr, &found);
    if (!found) {
        PyErr_Format(PyExc_AttributeError, "%.200s instance has no attribute '__len__'",
                     class_name(((PyInstanceObject *)op)->in_class));
        return -1;
    }
    if (!r) return -1;
    Py_ssize_t n = PyInt_AsSsize_t(r);
    Py_DECREF(r);
    // A conversion failure already has its exception and passes through as -1. A negative number
    // without one, say -3 from __len__, is turned into a ValueError.
    if (n < 0 && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    return n;
}

static PyObject *instance_subscript(PyObject *op, PyObject *key) {
    // The key is wrapped in a one-element tuple, so x[1, 2] calls __getitem__ with the single
    // argument (1, 2), not with two arguments.
    PyObject *args = PyTuple_Pack(1, key);
    if (!args) return nullptr;
    bool found;
    PyObject *r = call_special(op, "__getitem__", args, &found);
    Py_DECREF(args);
    if (!found)
        PyErr_Format(PyExc_AttributeError, "%.200s instance has no attribute '__getitem__'",
                     class_name(((PyInstanceObject *)op)->in_class));
    return r;
}

static int instance_ass_subscript(PyObject *op, PyObject *key, PyObject *value) {
    // Null value means del x[key], which calls __delitem__ with the key alone; otherwise
    // __setitem__ gets key and value.
    PyObject *args = value ? PyTuple_Pack(2, key, value) : PyTuple_Pack(1, key);
    if (!args) return -1;
    bool found;
    const char *name = value ? "__setitem__" : "__delitem__";
    PyObject *r = call_special(op, name, args, &found);
    Py_DECREF(args);
    if (!found) {
        PyErr_Format(PyExc_AttributeError, "%.200s instance has no attribute '%s'",
                     class_name(((PyInstanceObject *)op)->in_class), name);
        return -1;
    }
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

static PyMappingMethods instance_as_mapping = {instance_length, instance_subscript,
                                               instance_ass_subscript};

static PyObject *instance_iter(PyObject *op) {
    bool found;
    PyObject *r = call_special(op, "__iter__", nullptr, &found);
    if (found) return r;
    // This only tests that the method exists. The result is borrowed, so there is nothing to
    // release.
    if (lookup_str(((PyInstanceObject *)op)->in_class, "__getitem__")) {
        // The old sequence protocol: iterate by index until IndexError.
        return _PyHost_SeqIterNew(op);
    }
    PyErr_SetString(PyExc_TypeError, "iteration over non-sequence");
    return nullptr;
}

static PyObject *instance_iternext(PyObject *op) {
    bool found;
    // A null result with StopIteration set is how the iterator protocol ends a loop, so the
    // exception from next() goes straight through.
    PyObject *r = call_special(op, "next", nullptr, &found);
    if (!found)
        PyErr_Format(PyExc_TypeError, "instance has no next() method");
    return r;
}

static PyObject *instance_richcompare(PyObject *a, PyObject *b, int op) {
    // Both tables are indexed by the comparison codes, Py_LT (0) to Py_GE (5), and must keep that
    // order.
    static const char *names[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
    static const int swapped[] = {Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE};
    PyObject *self = a, *other = b;
    int which = op;
    // When the instance is on the right, the comparison is mirrored. For 3 < x, op is Py_LT, self
    // becomes x and swapped[0] is Py_GT, so x.__gt__(3) is called.
    if (!PyInstance_Check(a)) {
        self = b;
        other = a;
        which = swapped[op];
    }
    PyObject *args = PyTuple_Pack(1, other);
    if (!args) return nullptr;
    bool found;
    PyObject *r = call_special(self, names[which], args, &found);
    Py_DECREF(args);
    if (found) return r;
    // NotImplemented is a value, not an error: it lets the interpreter try the other operand or
    // its default comparison.
    Py_INCREF(Py_NotImplemented);
    return Py_NotImplemented;
}

// The number and sequence tables are null, so length and subscripting reach the instance through
// the mapping table. The entries are positional here too.
PyTypeObject PyInstance_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "instance", sizeof(PyInstanceObject), 0,
    instance_dealloc, nullptr, nullptr, nullptr, nullptr,
    instance_repr,  // tp_repr
    nullptr, nullptr,
    &instance_as_mapping,  // tp_as_mapping
    instance_hash,  // tp_hash
    instance_call,  // tp_call
    instance_str,   // tp_str
    instance_getattro, instance_setattro, nullptr,
    Py_TPFLAGS_DEFAULT, nullptr, nullptr, nullptr,
    instance_richcompare,  // tp_richcompare
    0,
    instance_iter,      // tp_iter
    instance_iternext,  // tp_iternext
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------- instance method

static void method_dealloc(PyObject *op) {
    PyMethodObject *m = (PyMethodObject *)op;
    Py_XDECREF(m->im_func);
    Py_XDECREF(m->im_self);
    Py_XDECREF(m->im_class);
    PyObject_Free(op);
}

// Pairs a callable with an optional instance and class, taking its own reference to each. A null
// self makes the method unbound, which is what method_call and method_repr test for.
PyObject *PyMethod_New(PyObject *func, PyObject *self, PyObject *klass) {
    if (!func || !PyCallable_Check(func)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyMethodObject *m = (PyMethodObject *)PyType_GenericAlloc(&PyMethod_Type, 0);
    if (!m) return nullptr;
    Py_INCREF(func);
    m->im_func = func;
    Py_XINCREF(self);
    m->im_self = self;
    Py_XINCREF(klass);
    m->im_class = klass;
    return (PyObject *)m;
}

// The returned pointer belongs to the function's name string or its method table, so it is only
// good while the function lives and keeps that name.
static const char *func_name_of(PyObject *func) {
    if (PyFunction_Check(func)) {
        PyObject *n = ((PyFunctionObject *)func)->func_name;
        if (n && PyString_Check(n)) return PyString_AS_STRING(n);
    }
    if (PyCFunction_Check(func)) return ((PyCFunctionObject *)func)->m_ml->ml_name;
    return "?";
}

static const char *class_name_of(PyObject *klass) {
    if (!klass) return "?";
    if (PyClass_Check(klass)) return class_name((PyClassObject *)klass);
    if (PyType_Check(klass)) {
        // Type names may carry a module prefix; only the part after the last dot is kept, so
        // "pkg.mod.T" gives "T".
        const char *n = ((PyTypeObject *)klass)->tp_name, *dot = strrchr(n, '.');
        return dot ? dot + 1 : n;
    }
    return "?";
}

static PyObject *method_repr(PyObject *op) {
    PyMethodObject *m = (PyMethodObject *)op;
    const char *fn = func_name_of(m->im_func), *cn = class_name_of(m->im_class);
    if (!m->im_self) return PyString_FromFormat("<unbound method %s.%s>", cn, fn);
    PyObject *r = PyObject_Repr(m->im_self);
    if (!r) return nullptr;
    PyObject *s = PyString_FromFormat("<bound method %s.%s of %s>", cn, fn, PyString_AS_STRING(r));
    Py_DECREF(r);
    return s;
}

static PyObject *method_call(PyObject *op, PyObject *args, PyObject *kw) {
    PyMethodObject *m = (PyMethodObject *)op;
    if (!m->im_self) {
        // An unbound method checks that the first argument is an instance of the class.
        PyObject *first = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
        // With no argument, or no class to check against, ok is 0 and the call is refused. A
        // negative value means the check itself raised, and that exception is kept.
        int ok = first && m->im_class ? PyObject_IsInstance(first, m->im_class) : 0;
        if (ok < 0) return nullptr;
        if (!ok) {
            PyErr_Format(PyExc_TypeError,
                         "unbound method %s() must be called with %s instance as first argument "
                         "(got %s%s instead)",
                         func_name_of(m->im_func), class_name_of(m->im_class),
                         first ? _PyHost_TypeName(first) : "nothing", first ? " instance" : "");
            return nullptr;
        }
        // The instance is already the first argument, so the tuple is passed on unchanged.
        return PyObject_Call(m->im_func, args, kw);
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    // A bound call puts im_self in front: m(1, 2) has n = 2 and calls the function with the three
    // items (self, 1, 2). The caller's tuple is left as it was.
    PyObject *full = PyTuple_New(n + 1);
    if (!full) return nullptr;
    Py_INCREF(m->im_self);
    PyTuple_SET_ITEM(full, 0, m->im_self);
    for (Py_ssize_t i = 0; i < n; i++) {
        // PyTuple_SET_ITEM takes over a reference, while args still owns its items, so each needs
        // an extra one.
        Py_INCREF(PyTuple_GET_ITEM(args, i));
        PyTuple_SET_ITEM(full, i + 1, PyTuple_GET_ITEM(args, i));
    }
    PyObject *r = PyObject_Call(m->im_func, full, kw);
    Py_DECREF(full);
    return r;
}

static PyObject *method_getattro(PyObject *op, PyObject *name) {
    PyMethodObject *m = (PyMethodObject *)op;
    if (PyString_Check(name)) {
        const char *n = PyString_AS_STRING(name);
        PyObject *v = nullptr;
        // A separate flag is needed because a null im_self or im_class is still a match, reported
        // as None, and must not fall through to the function's attributes.
        bool hit = true;
        if (!strcmp(n, "im_func")) v = m->im_func;
        else if (!strcmp(n, "im_self")) v = m->im_self;
        else if (!strcmp(n, "im_class")) v = m->im_class;
        else if (!strcmp(n, "__class__")) v = (PyObject *)op->ob_type;
        else hit = false;
        if (hit) {
            if (!v) v = Py_None;
            Py_INCREF(v);
            return v;
        }
    }
    // Other names are looked up on the underlying function, so its attributes, such as its
    // docstring, can be read through the method.
    return PyObject_GetAttr(m->im_func, name);
}

static PyObject *method_richcompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyMethod_Check(a) || !PyMethod_Check(b)) {
        Py_INCREF(Py_NotImplemented);
        return Py_NotImplemented;
    }
    PyMethodObject *x = (PyMethodObject *)a, *y = (PyMethodObject *)b;
    // Methods are equal when they share the very same self object and their functions compare
    // equal. The instances' own __eq__ is not called, and im_class plays no part. Two unbound
    // methods both have a null self, so only their functions decide.
    int eq = x->im_self == y->im_self;
    if (eq) {
        eq = PyObject_RichCompareBool(x->im_func, y->im_func, Py_EQ);
        if (eq < 0) return nullptr;
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Combines the hashes of self and function, the same two parts that method_richcompare looks at,
// so equal methods hash alike. Keep the two in step. An unhashable self makes the method
// unhashable.
static long method_hash(PyObject *op) {
    PyMethodObject *m = (PyMethodObject *)op;
    long x = m->im_self ? PyObject_Hash(m->im_self) : _Py_HashPointer(nullptr);
    if (x == -1) return -1;
    long y = PyObject_Hash(m->im_func);
    if (y == -1) return -1;
    x ^= y;
    // The XOR can give the reserved error value by chance: 5 ^ -6 is -1, which is returned as -2.
    return x == -1 ? -2 : x;
}

PyTypeObject PyMethod_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "instancemethod", sizeof(PyMethodObject), 0,
    method_dealloc, nullptr, nullptr, nullptr, nullptr,
    method_repr,  // tp_repr
    nullptr, nullptr, nullptr,
    method_hash,  // tp_hash
    method_call,  // tp_call
    nullptr,
    method_getattro,  // tp_getattro
    nullptr, nullptr,
    Py_TPFLAGS_DEFAULT, nullptr, nullptr, nullptr,
    method_richcompare,  // tp_richcompare
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

}  // extern "C"
