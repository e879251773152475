// Type objects: `type` and `object`, readying static types, heap types (exception
// classes, new-style classes made by tests) and the slots such classes fill from
// their dicts.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <string>

namespace {

// Heap types carry what a static type keeps in static storage.
struct HeapType {
    // Has to stay the first member: as_heap and the deallocator treat a pointer to it as a pointer
    // to the whole HeapType.
    PyTypeObject type;
    // A private copy of the base's table, so that giving a class its own __len__ does not alter
    // the base.
    PySequenceMethods as_sequence;
    PyMappingMethods as_mapping;
    destructor inner_dealloc;  // frees an instance's memory (NULL: the base's)
    char *name;                // owns tp_name
    bool is_class;             // a class statement's product: repr "<class ...>"
};

// NULL for a static type. The cast relies on heap types being allocated with the size of HeapType,
// which PyType_Type sets as its basic size.
HeapType *as_heap(PyTypeObject *t) {
    return (t->tp_flags & Py_TPFLAGS_HEAPTYPE) ? reinterpret_cast<HeapType *>(t) : nullptr;
}

// Returns a new reference. A heap type's own __module__ comes first, then the part of tp_name
// before the last dot ("a.b.C" gives "a.b"), then "__builtin__".
PyObject *type_module(PyTypeObject *t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject *m = t->tp_dict ? PyDict_GetItemString(t->tp_dict, "__module__") : nullptr;
        if (m) {
            Py_INCREF(m);
            return m;
        }
    }
    const char *dot = strrchr(t->tp_name, '.');
    if (dot) return PyString_FromStringAndSize(t->tp_name, dot - t->tp_name);
    return PyString_FromString("__builtin__");
}

// The result points into tp_name, so it lives no longer than the type and must not be freed.
const char *short_name(PyTypeObject *t) {
    const char *dot = strrchr(t->tp_name, '.');
    return dot ? dot + 1 : t->tp_name;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- object

static void object_dealloc(PyObject *self) { PyObject_Free(self); }

static PyObject *object_repr(PyObject *self) {
    PyTypeObject *t = self->ob_type;
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject *mod = type_module(t);
        PyObject *r;
        // __module__ is an ordinary dict entry that can be set to anything, so a value that is not
        // a string falls back to the plain form.
        if (mod && PyString_Check(mod) && strcmp(PyString_AS_STRING(mod), "__builtin__") != 0)
            r = PyString_FromFormat("<%s.%s object at %p>", PyString_AS_STRING(mod), short_name(t),
                                    (void *)self);
        else
            r = PyString_FromFormat("<%s object at %p>", t->tp_name, (void *)self);
        Py_XDECREF(mod);
        return r;
    }
    return PyString_FromFormat("<%s object at %p>", t->tp_name, (void *)self);
}

static long object_hash(PyObject *self) { return _Py_HashPointer(self); }

static int object_init(PyObject *, PyObject *, PyObject *) { return 0; }

// Takes no notice of the arguments; they are left for tp_init. Memory comes from the tp_alloc of
// the type asked for, so a subclass gets its own size.
static PyObject *object_new(PyTypeObject *type, PyObject *, PyObject *) {
    return type->tp_alloc(type, 0);
}

// The root of the tp_base chain: its slots are what inherit_slots passes down to types that leave
// theirs empty. PyType_Ready leaves its tp_base NULL, which ends the walks up the chain.
PyTypeObject PyBaseObject_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "object",                 // tp_name
    sizeof(PyObject),         // tp_basicsize
    0,                        // tp_itemsize
    object_dealloc,           // tp_dealloc
    nullptr,                  // tp_print
    nullptr,                  // tp_getattr
    nullptr,                  // tp_setattr
    nullptr,                  // tp_compare
    object_repr,              // tp_repr
    nullptr,                  // tp_as_number
    nullptr,                  // tp_as_sequence
    nullptr,                  // tp_as_mapping
    object_hash,              // tp_hash
    nullptr,                  // tp_call
    nullptr,                  // tp_str
    PyObject_GenericGetAttr,  // tp_getattro
    PyObject_GenericSetAttr,  // tp_setattro
    nullptr,                  // tp_as_buffer
    Py_TPFLAGS_BASETYPE,      // tp_flags
    "The most base type",     // tp_doc
    nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr,
    nullptr,                  // tp_base
    nullptr,                  // tp_dict
    nullptr, nullptr, 0,
    object_init,              // tp_init
    PyType_GenericAlloc,      // tp_alloc
    object_new,               // tp_new
    PyObject_Free,            // tp_free
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------- type

int PyType_IsSubtype(PyTypeObject *a, PyTypeObject *b) {
    // Follows tp_base alone, since types here have a single base.
    for (PyTypeObject *t = a; t; t = t->tp_base)
        if (t == b) return 1;
    // A type that has not been readied may still have no tp_base, yet object counts as its base.
    return b == &PyBaseObject_Type;
}

// Returns a zeroed instance with one reference. Zeroing matters to callers: an added dict slot
// starts as NULL, and so do the fields of a new HeapType.
PyObject *PyType_GenericAlloc(PyTypeObject *type, Py_ssize_t nitems) {
    // Everything made here is a container for the collector but these.
    if (type != &PyLong_Type && type != &PyUnicode_Type && type != &PyFile_Type &&
        type != &PyBuffer_Type)
        _PyHost_ContainerAllocation();
    size_t size = (size_t)type->tp_basicsize;
    // Room for one item more than asked for: nitems of 2 reserves space for 3.
    if (type->tp_itemsize) size += (size_t)(nitems + 1) * (size_t)type->tp_itemsize;
    PyObject *obj = (PyObject *)PyObject_Malloc(size);
    if (!obj) return PyErr_NoMemory();
    memset(obj, 0, size);
    obj->ob_type = type;
    // An instance keeps its heap type alive; subtype_dealloc gives this reference back. Static
    // types are not counted this way.
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_INCREF(type);
    // Types without an item size may have no ob_size field, and writing it would overwrite their
    // own data.
    if (type->tp_itemsize) ((PyVarObject *)obj)->ob_size = nitems;
    _Py_NewReference(obj);
    return obj;
}

static void type_dealloc(PyObject *self) {
    PyTypeObject *t = (PyTypeObject *)self;
    HeapType *ht = as_heap(t);
    // Static types are not in allocated memory, so a count of zero means that some code released a
    // reference it did not own. Stopping here shows it before the memory is misused.
    if (!ht) {
        fprintf(stderr, "deallocating the static type %s\n", t->tp_name);
        abort();
    }
    // The X forms let this also clear up a type that make_heap_type gave up half way, with some
    // fields still NULL.
    Py_XDECREF(t->tp_dict);
    Py_XDECREF(t->tp_bases);
    Py_XDECREF(t->tp_mro);
    Py_XDECREF((PyObject *)t->tp_base);
    // tp_name points at this string, so it has to last until nothing more reads the name.
    free(ht->name);
    PyObject_Free(self);
}

static PyObject *type_repr(PyObject *self) {
    PyTypeObject *t = (PyTypeObject *)self;
    HeapType *ht = as_heap(t);
    // Classes made by _PyHost_NewSubclass print as <class ...>; static types and the heap types
    // filled in from C print as <type ...>.
    if (ht && ht->is_class) {
        PyObject *mod = type_module(t);
        PyObject *r;
        if (mod && PyString_Check(mod) && strcmp(PyString_AS_STRING(mod), "__builtin__") != 0)
            r = PyString_FromFormat("<class '%s.%s'>", PyString_AS_STRING(mod), short_name(t));
        else
            r = PyString_FromFormat("<class '%s'>", short_name(t));
        Py_XDECREF(mod);
        return r;
    }
    return PyString_FromFormat("<type '%s'>", t->tp_name);
}

static PyObject *type_call(PyObject *self, PyObject *args, PyObject *kw) {
    PyTypeObject *type = (PyTypeObject *)self;
    // type(x) with a single argument asks for the class of x and creates nothing.
    if (type == &PyType_Type && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 &&
        (!kw || PyDict_Size(kw) == 0)) {
        PyObject *t = (PyObject *)PyTuple_GET_ITEM(args, 0)->ob_type;
        Py_INCREF(t);
        return t;
    }
    // inherit_slots passes tp_new down to heap types alone, so a static type that sets none cannot
    // be instantiated.
    if (!type->tp_new) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    PyObject *obj = type->tp_new(type, args, kw);
    // tp_new may return an object of an unrelated type, and then no initialiser runs. Otherwise
    // the object's own type supplies tp_init, as it may be a subclass of the one called.
    if (obj && PyObject_TypeCheck(obj, type) && obj->ob_type->tp_init) {
        if (obj->ob_type->tp_init(obj, args, kw) < 0) {
            // A failed initialiser discards the new object, and its exception reaches the caller.
            Py_DECREF(obj);
            return nullptr;
        }
    }
    return obj;
}

// Searches the type and then its bases, so the nearest definition wins. The result is borrowed,
// and NULL means not found, without an exception being set.
PyObject *_PyType_Lookup(PyTypeObject *type, PyObject *name) {
    for (PyTypeObject *t = type; t; t = t->tp_base) {
        if (!t->tp_dict) continue;
        PyObject *v = PyDict_GetItem(t->tp_dict, name);
        if (v) return v;
    }
    return nullptr;
}

static PyObject *type_getattro(PyObject *self, PyObject *name) {
    PyTypeObject *t = (PyTypeObject *)self;
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        return nullptr;
    }
    // A static type may be used before start-up has readied it, and until then it has no dict to
    // search.
    if (!(t->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(t) < 0) return nullptr;
    const char *n = PyString_AS_STRING(name);
    // These names are computed from the type's fields and come before the dict, so an entry of the
    // same name in the dict does not hide them.
    if (n[0] == '_' && n[1] == '_') {
        if (strcmp(n, "__name__") == 0) return PyString_FromString(short_name(t));
        if (strcmp(n, "__module__") == 0) return type_module(t);
        if (strcmp(n, "__dict__") == 0) {
            Py_INCREF(t->tp_dict);
            return t->tp_dict;
        }
        if (strcmp(n, "__base__") == 0) {
            PyObject *b = t->tp_base ? (PyObject *)t->tp_base : Py_None;
            Py_INCREF(b);
            return b;
        }
        // Built afresh from tp_base: one base gives a tuple of one item, and object gives the
        // empty tuple.
        if (strcmp(n, "__bases__") == 0)
            return t->tp_base ? PyTuple_Pack(1, (PyObject *)t->tp_base) : PyTuple_New(0);
        if (strcmp(n, "__class__") == 0) {
            Py_INCREF(self->ob_type);
            return (PyObject *)self->ob_type;
        }
    }
    PyObject *attr = _PyType_Lookup(t, name);
    if (attr) {
        descrgetfunc get = attr->ob_type->tp_descr_get;
        // A NULL instance tells the descriptor that it is read from the class. A method descriptor
        // would just return itself in that case, so it skips the call and is returned below.
        if (get && attr->ob_type != &_PyHost_MethodDescr_Type) return get(attr, nullptr, self);
        Py_INCREF(attr);
        return attr;
    }
    // Reached when no dict on the chain has __doc__, so text given in a class body wins over
    // tp_doc.
    if (n[0] == '_' && n[1] == '_' && strcmp(n, "__doc__") == 0) {
        if (t->tp_doc) return PyString_FromString(t->tp_doc);
        Py_RETURN_NONE;
    }
    PyErr_Format(PyExc_AttributeError, "type object '%.50s' has no attribute '%.400s'",
                 short_name(t), n);
    return nullptr;
}

static void fixup_slots(PyTypeObject *t);

// Sets or, when value is NULL, deletes an attribute of a heap type. Static types are refused
// because the whole process shares them.
static int type_setattro(PyObject *self, PyObject *name, PyObject *value) {
    PyTypeObject *t = (PyTypeObject *)self;
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        PyErr_Format(PyExc_TypeError, "can't set attributes of built-in/extension type '%s'",
                     t->tp_name);
        return -1;
    }
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        return -1;
    }
    int r;
    if (value) {
        r = PyDict_SetItem(t->tp_dict, name, value);
    } else {
        r = PyDict_DelItem(t->tp_dict, name);
        // A missing key is reported as a missing attribute, which is what `del C.x` should raise.
        // Other errors pass through unchanged.
        if (r < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "type object '%.50s' has no attribute '%.400s'",
                         short_name(t), PyString_AS_STRING(name));
        }
    }
    // Slots are derived from the dict, so assigning C.__call__ after the class is made takes
    // effect through this call.
    if (r == 0) fixup_slots(t);
    return r;
}

// Its basic size is that of HeapType, so allocating an instance of `type` gives room for the
// tables and the name as well.
PyTypeObject PyType_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "type",                  // tp_name
    sizeof(HeapType),        // tp_basicsize
    0,                       // tp_itemsize
    type_dealloc,            // tp_dealloc
    nullptr, nullptr, nullptr, nullptr,
    type_repr,               // tp_repr
    nullptr, nullptr, nullptr,
    object_hash,             // tp_hash
    type_call,               // tp_call
    nullptr,                 // tp_str
    type_getattro,           // tp_getattro
    type_setattro,           // tp_setattro
    nullptr,                 // tp_as_buffer
    Py_TPFLAGS_BASETYPE,     // tp_flags
    "type(object) -> the object's type",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
    &PyBaseObject_Type,      // tp_base
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------- method descriptors

// A C method of a built-in type; reading it from an instance binds it.
struct MethodDescr {
    PyObject_HEAD
    PyTypeObject *d_type;
    // Points into the type's static method table, which has to outlive the descriptor.
    PyMethodDef *d_method;
};

// Neither pointer is counted, which matches object_dealloc: it frees the descriptor and releases
// nothing else.
static PyObject *new_method_descr(PyTypeObject *type, PyMethodDef *ml) {
    MethodDescr *d = (MethodDescr *)PyType_GenericAlloc(&_PyHost_MethodDescr_Type, 0);
    if (!d) return nullptr;
    d->d_type = type;
    d->d_method = ml;
    return (PyObject *)d;
}

static PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    MethodDescr *d = (MethodDescr *)self;
    // Read from the class there is no instance to bind, and the descriptor itself is the result.
    // None is treated the same way.
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyCFunction_NewEx(d->d_method, obj, nullptr);
}

static PyObject *descr_repr(PyObject *self) {
    MethodDescr *d = (MethodDescr *)self;
    return PyString_FromFormat("<method '%s' of '%s' objects>", d->d_method->ml_name,
                               d->d_type->tp_name);
}

// Calling the descriptor itself: the first argument is the instance.
static PyObject *descr_call(PyObject *self, PyObject *args, PyObject *kw) {
    MethodDescr *d = (MethodDescr *)self;
    // The C function casts its self argument to the type's struct, so an object of another type
    // has to be stopped here.
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1 ||
        !PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), d->d_type)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a '%s' object",
                     d->d_method->ml_name, d->d_type->tp_name);
        return nullptr;
    }
    PyObject *bound = PyCFunction_NewEx(d->d_method, PyTuple_GET_ITEM(args, 0), nullptr);
    if (!bound) return nullptr;
    // For a call such as str.replace(s, a, b), s becomes the bound self and (a, b) is passed on.
    // With s alone the rest is the empty tuple.
    PyObject *rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    PyObject *r = rest ? PyObject_Call(bound, rest, kw) : nullptr;
    Py_XDECREF(rest);
    Py_DECREF(bound);
    return r;
}

PyTypeObject _PyHost_MethodDescr_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "method_descriptor", sizeof(MethodDescr), 0,
    object_dealloc,  // tp_dealloc
    nullptr, nullptr, nullptr, nullptr,
    descr_repr,      // tp_repr
    nullptr, nullptr, nullptr, nullptr,
    descr_call,      // tp_call
    nullptr, nullptr, nullptr, nullptr,
    0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    descr_get,       // tp_descr_get
    nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------- readying

static void inherit_slots(PyTypeObject *t, PyTypeObject *b) {
// Fills a slot that is still empty, so whatever the type set itself is kept.
#define COPY(slot) \
    if (!t->slot) t->slot = b->slot
    COPY(tp_dealloc);
    COPY(tp_print);
    // The two forms are inherited as a pair. A type that defines one would otherwise also get the
    // other from its base, with two different answers for the same look-up.
    if (!t->tp_getattr && !t->tp_getattro) {
        t->tp_getattr = b->tp_getattr;
        t->tp_getattro = b->tp_getattro;
    }
    if (!t->tp_setattr && !t->tp_setattro) {
        t->tp_setattr = b->tp_setattr;
        t->tp_setattro = b->tp_setattro;
    }
    // Comparison and hash go together: equal objects must hash alike, so a type that defines one
    // of them does not get the rest from its base.
    if (!t->tp_compare && !t->tp_richcompare && !t->tp_hash) {
        t->tp_compare = b->tp_compare;
        t->tp_richcompare = b->tp_richcompare;
        t->tp_hash = b->tp_hash;
    }
    COPY(tp_repr);
    COPY(tp_as_number);
    COPY(tp_as_sequence);
    COPY(tp_as_mapping);
    COPY(tp_as_buffer);
    COPY(tp_call);
    COPY(tp_str);
    COPY(tp_iter);
    COPY(tp_iternext);
    COPY(tp_descr_get);
    COPY(tp_descr_set);
    COPY(tp_dictoffset);
    COPY(tp_init);
    COPY(tp_alloc);
    COPY(tp_free);
    COPY(tp_is_gc);
    COPY(tp_traverse);
    COPY(tp_clear);
    // Without this condition each static type would take over object's tp_new, and type_call could
    // no longer refuse to create instances of it.
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) COPY(tp_new);
    if (!t->tp_basicsize) t->tp_basicsize = b->tp_basicsize;
    if (!t->tp_itemsize) t->tp_itemsize = b->tp_itemsize;
#undef COPY
}

// Completes a type: default metatype and base, inherited slots, dict and method descriptors.
// Calling it again is cheap, since the READY flag returns at once.
int PyType_Ready(PyTypeObject *t) {
    if (t->tp_flags & Py_TPFLAGS_READY) return 0;
    if (!t->ob_type) t->ob_type = &PyType_Type;
    if (!t->tp_base && t != &PyBaseObject_Type) t->tp_base = &PyBaseObject_Type;
    // Set early so that readying the base (or making the dict) cannot recurse here.
    t->tp_flags |= Py_TPFLAGS_READY;
    PyTypeObject *b = t->tp_base;
    if (b) {
        // The base comes first because inherit_slots copies what the base holds at that moment;
        // slots the base itself inherits have to be in place by then.
        if (PyType_Ready(b) < 0) {
            t->tp_flags &= ~Py_TPFLAGS_READY;
            return -1;
        }
        inherit_slots(t, b);
    }
    // Heap types arrive with a dict that may already hold __module__, and it must be kept.
    if (!t->tp_dict) {
        t->tp_dict = PyDict_New();
        if (!t->tp_dict) {
            t->tp_flags &= ~Py_TPFLAGS_READY;
            return -1;
        }
    }
    if (t->tp_methods) {
        for (PyMethodDef *ml = t->tp_methods; ml->ml_name; ml++) {
            // A name already in the dict takes precedence over the method table.
            if (PyDict_GetItemString(t->tp_dict, ml->ml_name)) continue;
            PyObject *d = new_method_descr(t, ml);
            if (!d || PyDict_SetItemString(t->tp_dict, ml->ml_name, d) < 0) {
                Py_XDECREF(d);
                return -1;
            }
            // The dict holds its own reference by now.
            Py_DECREF(d);
        }
    }
    return 0;
}


// ---------------------------------------------------------------- heap types

// The memory-freeing deallocator of the nearest base that has one.
static destructor inner_dealloc_of(PyTypeObject *t);

// The bound __del__ of a class instance, or NULL (no error) when its class has none.
static PyObject *find_del(PyObject *self) {
    PyObject *name = PyString_InternFromString("__del__");
    PyObject *f = name ? _PyType_Lookup(self->ob_type, name) : nullptr;
    Py_XDECREF(name);
    if (!f) return nullptr;
    descrgetfunc get = f->ob_type->tp_descr_get;
    // A value without tp_descr_get, such as an instance with __call__, is used as it is.
    if (!get) {
        Py_INCREF(f);
        return f;
    }
    PyObject *bound = get(f, self, (PyObject *)self->ob_type);
    // A failure to bind is treated as having no __del__, because a deallocator has no caller to
    // report it to.
    if (!bound) PyErr_Clear();
    return bound;
}

// The look-up includes bases, so an inherited __del__ counts.
static bool class_has_del(PyTypeObject *type) {
    PyObject *name = PyString_InternFromString("__del__");
    bool found = name && _PyType_Lookup(type, name);
    Py_XDECREF(name);
    return found;
}

// The deallocator of all heap types. It runs __del__, clears an added dict, lets the inner
// deallocator free the memory and then drops the class.
static void subtype_dealloc(PyObject *self) {
    PyTypeObject *type = self->ob_type;
    // A true result ends the deallocation here, with the memory and the class reference left as
    // they are.
    if (class_has_del(type) && _PyHost_Finalize(self, find_del)) return;
    // The dict slot that a heap type added to its base's layout is ours to clear.
    PyTypeObject *base = type;
    while (base && (base->tp_flags & Py_TPFLAGS_HEAPTYPE)) base = base->tp_base;
    // Stopping at the nearest static base tells who owns the dict. A class on object has one that
    // the base knows nothing of, so it is cleared here; a base with a dict offset of its own
    // clears it in its own deallocator.
    if (type->tp_dictoffset && (!base || base->tp_dictoffset == 0)) {
        PyObject **dictptr = (PyObject **)((char *)self + type->tp_dictoffset);
        Py_CLEAR(*dictptr);
    }
    inner_dealloc_of(type)(self);
    // Gives back the reference from PyType_GenericAlloc. It comes last because this may free the
    // type, and `type` was read beforehand because self is gone by now.
    Py_DECREF(type);
}

static destructor inner_dealloc_of(PyTypeObject *t) {
    for (; t; t = t->tp_base) {
        HeapType *ht = as_heap(t);
        // The first static type ends the walk. Heap types on the way have subtype_dealloc in
        // tp_dealloc, and calling that from subtype_dealloc would never end.
        if (!ht) return t->tp_dealloc;
        if (ht->inner_dealloc) return ht->inner_dealloc;
    }
    return object_dealloc;
}

// Returns a new reference to a readied heap type, or NULL with an exception set. A basicsize of 0
// takes the base's size, and a NULL dealloc leaves the freeing to the bases.
static PyTypeObject *make_heap_type(const char *name, PyTypeObject *base, Py_ssize_t basicsize,
                                    Py_ssize_t dictoffset, destructor dealloc, bool is_class) {
    if (!base) base = &PyBaseObject_Type;
    if (!(base->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(base) < 0) return nullptr;
    // Some built-in types do not allow subclasses, and they lack this flag.
    if (!(base->tp_flags & Py_TPFLAGS_BASETYPE)) {
        PyErr_Format(PyExc_TypeError, "type '%.100s' is not an acceptable base type",
                     base->tp_name);
        return nullptr;
    }
    HeapType *ht = (HeapType *)PyType_GenericAlloc(&PyType_Type, 0);
    if (!ht) return nullptr;
    PyTypeObject *t = &ht->type;
    // Copied because the caller's string may not last as long as the type; type_dealloc frees the
    // copy.
    ht->name = strdup(name);
    ht->is_class = is_class;
    ht->inner_dealloc = dealloc;
    t->tp_name = ht->name;
    t->tp_flags = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_BASETYPE;
    t->tp_basicsize = basicsize > 0 ? basicsize : base->tp_basicsize;
    t->tp_itemsize = base->tp_itemsize;
    // Zero means no dict slot was added; PyType_Ready then takes over the base's offset, if it has
    // one.
    t->tp_dictoffset = dictoffset;
    t->tp_dealloc = subtype_dealloc;
    // tp_base owns a reference, so a base class lives as long as the classes derived from it.
    Py_INCREF(base);
    t->tp_base = base;
    // Copied, not shared, because fixup_slots writes into these tables.
    if (base->tp_as_sequence) {
        ht->as_sequence = *base->tp_as_sequence;
        t->tp_as_sequence = &ht->as_sequence;
    }
    if (base->tp_as_mapping) {
        ht->as_mapping = *base->tp_as_mapping;
        t->tp_as_mapping = &ht->as_mapping;
    }
    t->tp_dict = PyDict_New();
    if (!t->tp_dict) {
        Py_DECREF(t);
        return nullptr;
    }
    // "m.Error" puts "m" into __module__. A name without a dot leaves the entry unset.
    const char *dot = strrchr(name, '.');
    if (dot) {
        PyObject *mod = PyString_FromStringAndSize(name, dot - name);
        if (!mod || PyDict_SetItemString(t->tp_dict, "__module__", mod) < 0) {
            Py_XDECREF(mod);
            Py_DECREF(t);
            return nullptr;
        }
        Py_DECREF(mod);
    }
    // Runs after the fields above are set, so inheritance fills just the remaining gaps.
    if (PyType_Ready(t) < 0) {
        Py_DECREF(t);
        return nullptr;
    }
    return t;
}

}  // extern "C"

// For types whose slots are filled in from C. They add no dict slot and are not marked as classes,
// so fixup_slots leaves them alone.
PyTypeObject *_PyHost_NewHeapType(const char *name, PyTypeObject *base, Py_ssize_t basicsize,
                                  destructor dealloc) {
    return make_heap_type(name, base, basicsize, 0, dealloc, false);
}

// ---------------------------------------------------------------- slots from a class dict

PyObject *_PyHost_CallSpecial(PyObject *obj, const char *name, PyObject *args, PyObject *kw) {
    // The look-up starts at the type, not the instance, so a special method stored on one instance
    // has no effect.
    PyObject *n = PyString_InternFromString(name);
    if (!n) return nullptr;
    PyObject *f = _PyType_Lookup(obj->ob_type, n);
    Py_DECREF(n);
    if (!f) {
        // Callers that must not fail on a missing method check has_special first.
        PyErr_SetString(PyExc_AttributeError, name);
        return nullptr;
    }
    PyObject *bound;
    descrgetfunc get = f->ob_type->tp_descr_get;
    if (get) {
        bound = get(f, obj, (PyObject *)obj->ob_type);
        if (!bound) return nullptr;
    } else {
        // A plain value is not bound, but it takes a reference so that both paths release `bound`
        // alike.
        Py_INCREF(f);
        bound = f;
    }
    PyObject *empty = nullptr;
    // NULL stands for no arguments. `empty` remembers the tuple made here, since one passed in
    // belongs to the caller.
    if (!args) args = empty = PyTuple_New(0);
    PyObject *r = args ? PyObject_Call(bound, args, kw) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(bound);
    return r;
}

// True for inherited methods too, including descriptors that static bases got from their method
// tables.
static bool has_special(PyTypeObject *t, const char *name) {
    PyObject *n = PyString_InternFromString(name);
    bool found = n && _PyType_Lookup(t, n);
    Py_XDECREF(n);
    return found;
}

// The nearest base that is not a class: what a class's slots fall back to. Heap types
// made by _PyHost_NewHeapType (the exception classes) fill their slots in C, so a
// class deriving from one falls back to those.
static PyTypeObject *static_base(PyTypeObject *t) {
    while (t && as_heap(t) && as_heap(t)->is_class) t = t->tp_base;
    // A static type or a heap type filled in from C; object is the last resort.
    return t ? t : &PyBaseObject_Type;
}

static PyObject *slot_tp_repr(PyObject *self) {
    if (has_special(self->ob_type, "__repr__"))
        return _PyHost_CallSpecial(self, "__repr__", nullptr, nullptr);
    // Goes to the static base and not to tp_base: the direct base may be a class whose slot is
    // this same function, and the call would then repeat without end.
    return static_base(self->ob_type)->tp_repr(self);
}

static PyObject *slot_tp_str(PyObject *self) {
    if (has_special(self->ob_type, "__str__"))
        return _PyHost_CallSpecial(self, "__str__", nullptr, nullptr);
    reprfunc f = static_base(self->ob_type)->tp_str;
    // With no __str__ anywhere, str() uses repr(), and that still finds the class's own __repr__.
    return f ? f(self) : PyObject_Repr(self);
}

static PyObject *slot_tp_call(PyObject *self, PyObject *args, PyObject *kw) {
    return _PyHost_CallSpecial(self, "__call__", args, kw);
}

static int slot_tp_init(PyObject *self, PyObject *args, PyObject *kw) {
    // Looked up on each call, so one slot function serves classes with and without an __init__.
    if (!has_special(self->ob_type, "__init__")) {
        initproc f = static_base(self->ob_type)->tp_init;
        return f ? f(self, args, kw) : 0;
    }
    PyObject *r = _PyHost_CallSpecial(self, "__init__", args, kw);
    if (!r) return -1;
    // Any other result is an error, as a returned value would otherwise be lost unnoticed.
    if (r != Py_None) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_TypeError, "__init__() should return None");
        return -1;
    }
    Py_DECREF(r);
    return 0;
}

static PyObject *slot_tp_iter(PyObject *self) {
    return _PyHost_CallSpecial(self, "__iter__", nullptr, nullptr);
}

// The method is called `next`, without underscores, in Python 2. Its StopIteration comes back as
// NULL with the exception set.
static PyObject *slot_tp_iternext(PyObject *self) {
    return _PyHost_CallSpecial(self, "next", nullptr, nullptr);
}

static Py_ssize_t slot_length(PyObject *self) {
    PyObject *r = _PyHost_CallSpecial(self, "__len__", nullptr, nullptr);
    // -1 tells the caller that an exception is set.
    if (!r) return -1;
    Py_ssize_t n = PyInt_AsSsize_t(r);
    Py_DECREF(r);
    return n;
}

static PyObject *slot_subscript(PyObject *self, PyObject *key) {
    PyObject *args = PyTuple_Pack(1, key);
    if (!args) return nullptr;
    PyObject *r = _PyHost_CallSpecial(self, "__getitem__", args, nullptr);
    Py_DECREF(args);
    return r;
}

static PyObject *slot_getattr_hook(PyObject *self, PyObject *name) {
    PyObject *r = PyObject_GenericGetAttr(self, name);
    // __getattr__ is a fallback for missing attributes alone; a different error raised by the
    // normal look-up is passed on.
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    // The pending error has to be gone before Python code runs, or it would appear to come from
    // that code.
    PyErr_Clear();
    PyObject *args = PyTuple_Pack(1, name);
    if (!args) return nullptr;
    r = _PyHost_CallSpecial(self, "__getattr__", args, nullptr);
    Py_DECREF(args);
    return r;
}

// A class's __getattribute__ answers every look-up; __getattr__, when the class has one
// too, still answers what __getattribute__ refused with AttributeError.
static PyObject *slot_getattribute_hook(PyObject *self, PyObject *name) {
    PyObject *args = PyTuple_Pack(1, name);
    if (!args) return nullptr;
    PyObject *r = _PyHost_CallSpecial(self, "__getattribute__", args, nullptr);
    if (!r && has_special(self->ob_type, "__getattr__") &&
        PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        r = _PyHost_CallSpecial(self, "__getattr__", args, nullptr);
    }
    Py_DECREF(args);
    return r;
}

// Indexed by the comparison codes, so the order must stay that of Py_LT to Py_GE.
static const char *const kRichNames[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};

static PyObject *slot_tp_richcompare(PyObject *self, PyObject *other, int op) {
    // Called for either operand; only the one whose class defines the method answers.
    static const int swapped[] = {Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE};
    PyObject *a = self, *b = other;
    int which = op;
    if (!has_special(a->ob_type, kRichNames[which])) {
        a = other;
        b = self;
        // Changing sides mirrors the operator. For `a < b` where a's class has no __lt__, b is
        // asked through __gt__ with a as its argument; == and != stay the same.
        which = swapped[op];
        if (!(a->ob_type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !has_special(a->ob_type, kRichNames[which])) {
            // Not an error: it tells the caller that neither side has an answer, so it can go on
            // to other ways of comparing.
            Py_INCREF(Py_NotImplemented);
            return Py_NotImplemented;
        }
    }
    PyObject *args = PyTuple_Pack(1, b);
    if (!args) return nullptr;
    PyObject *r = _PyHost_CallSpecial(a, kRichNames[which], args, nullptr);
    Py_DECREF(args);
    return r;
}

static long slot_tp_hash(PyObject *self) {
    PyObject *r = _PyHost_CallSpecial(self, "__hash__", nullptr, nullptr);
    if (!r) return -1;
    long h = PyInt_AsLong(r);
    Py_DECREF(r);
    // -1 without an exception is a genuine result and must not look like a failure, so it becomes
    // -2.
    if (h == -1 && !PyErr_Occurred()) h = -2;
    return h;
}

// Points a class's slots at its special methods (or back at its base's).
static void fixup_slots(PyTypeObject *t) {
    HeapType *ht = as_heap(t);
    // Other heap types have slots set from C that this would overwrite.
    if (!ht || !ht->is_class) return;
    PyTypeObject *b = t->tp_base;
    // These three are set for all classes because the functions look for the special method
    // themselves and fall back to the static base.
    t->tp_repr = slot_tp_repr;
    t->tp_str = slot_tp_str;
    t->tp_init = slot_tp_init;
    // Here the choice is made now, since a filled slot already says that instances can be called.
    // When __call__ has been deleted, the base's slot comes back.
    t->tp_call = has_special(t, "__call__") ? slot_tp_call : b->tp_call;
    t->tp_iter = has_special(t, "__iter__") ? slot_tp_iter : b->tp_iter;
    t->tp_iternext = has_special(t, "next") ? slot_tp_iternext : b->tp_iternext;
    // __getattribute__ takes precedence because its hook also tries __getattr__, while the
    // __getattr__ hook does not know of the other.
    t->tp_getattro = has_special(t, "__getattribute__") ? slot_getattribute_hook
                     : has_special(t, "__getattr__")    ? slot_getattr_hook
                                                        : b->tp_getattro;
    bool rich = false;
    // One function serves all six operators, so a single method, found on the class or a base, is
    // enough to install it.
    for (const char *n : kRichNames) rich = rich || has_special(t, n);
    t->tp_richcompare = rich ? slot_tp_richcompare : b->tp_richcompare;
    t->tp_compare = b->tp_compare;
    // Without __hash__ the base's stays, even next to __eq__ (hashed by identity, as 2.5 does).
    t->tp_hash = has_special(t, "__hash__") ? slot_tp_hash : b->tp_hash;
    bool len = has_special(t, "__len__"), item = has_special(t, "__getitem__");
    if (len || item) {
        // The base had no mapping table to copy, so the class's own starts out empty.
        if (!t->tp_as_mapping) {
            memset(&ht->as_mapping, 0, sizeof ht->as_mapping);
            t->tp_as_mapping = &ht->as_mapping;
        }
        if (len) ht->as_mapping.mp_length = slot_length;
        if (item) ht->as_mapping.mp_subscript = slot_subscript;
        // A sequence table exists here when the base had one, and then it is the class's copy.
        // Both tables need the new length, as callers may ask either.
        if (len && t->tp_as_sequence) ht->as_sequence.sq_length = slot_length;
    }
}

// Builds what a class statement would: a heap type with room for an instance dict, a copy of
// `dict` as its namespace, and slots to match. Returns a new reference.
PyObject *_PyHost_NewSubclass(const char *name, PyTypeObject *base, PyObject *dict) {
    if (!base) base = &PyBaseObject_Type;
    if (!(base->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(base) < 0) return nullptr;
    Py_ssize_t basicsize = base->tp_basicsize, dictoffset = base->tp_dictoffset;
    // The dict pointer goes right after the base's fields. A base of 16 bytes gets offset 16 and,
    // with 8-byte pointers, a size of 24; a base that already has a dict keeps its layout.
    if (!dictoffset) {
        dictoffset = basicsize;
        basicsize += sizeof(PyObject *);
    }
    PyTypeObject *t = make_heap_type(name, base, basicsize, dictoffset, nullptr, true);
    if (!t) return nullptr;
    if (dict && PyDict_Update(t->tp_dict, dict) < 0) {
        Py_DECREF(t);
        return nullptr;
    }
    // The class belongs to the module whose code is running, unless its dict or a dotted name
    // already says otherwise. With no running globals the entry stays unset.
    if (!PyDict_GetItemString(t->tp_dict, "__module__")) {
        PyObject *globals = PyEval_GetGlobals();
        PyObject *mod = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;
        if (mod && PyDict_SetItemString(t->tp_dict, "__module__", mod) < 0) {
            Py_DECREF(t);
            return nullptr;
        }
    }
    // An explicit None stops the look-up here; otherwise C.__doc__ would show the base's text.
    if (!PyDict_GetItemString(t->tp_dict, "__doc__")) PyDict_SetItemString(t->tp_dict, "__doc__", Py_None);
    // Has to follow the dict changes above, because the slots are chosen by what the dict holds.
    fixup_slots(t);
    return (PyObject *)t;
}

PyObject *_PyHost_NewStyleClass(const char *name, PyObject *dict) {
    return _PyHost_NewSubclass(name, &PyBaseObject_Type, dict);
}

// ---------------------------------------------------------------- start-up

const char *_PyHost_TypeName(PyObject *o) { return o ? o->ob_type->tp_name : "NULL"; }

// Readies the built-in types and then makes the shared small objects. PyDict_New must work before
// PyDict_Type has been readied, as object comes first and needs a dict.
void _PyHost_InitTypes() {
    PyTypeObject *types[] = {
        &PyBaseObject_Type, &PyType_Type, &_PyHost_MethodDescr_Type, &PyDict_Type,
        &PyBaseString_Type, &PyString_Type, _PyHost_NoneType(), _PyHost_NotImplementedType(),
        &PyInt_Type, &PyBool_Type, &PyFloat_Type, &PyLong_Type, &PyUnicode_Type, &PyTuple_Type,
        &PyList_Type, &PyCFunction_Type, &_PyHost_NativeData_Type, &PyModule_Type,
        &PyFunction_Type, &PyClass_Type, &PyInstance_Type, &PyMethod_Type, &PyFile_Type,
        &PyBuffer_Type, &_PyHost_SeqIter_Type, &_PyHost_DictKeyIter_Type,
    };
    for (PyTypeObject *t : types) {
        if (PyType_Ready(t) < 0) {
            // Nothing can run without these types, and there is no caller to report to, so
            // start-up ends with the name of the one that failed.
            fprintf(stderr, "cannot ready the type %s\n", t->tp_name);
            abort();
        }
    }
    _PyHost_InitIntCache();
    _PyHost_InitTupleCache();
}
