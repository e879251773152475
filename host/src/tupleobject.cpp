// Tuples. The empty tuple is shared; it is made at start-up so that tests see it as
// part of the baseline.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

namespace {
// Holds a reference of its own, so callers giving theirs back cannot free the shared tuple. NULL
// until _PyHost_InitTupleCache runs.
PyObject *empty_tuple = nullptr;
}

extern "C" {

// Drops the items and then the memory. Slots may still be NULL when a tuple is given up before it
// was filled. An instance of a subclass is freed through its type's tp_free.
static void tuple_destroy(PyObject *op) {
    PyTupleObject *t = (PyTupleObject *)op;
    for (Py_ssize_t i = 0; i < t->ob_size; i++) Py_XDECREF(t->ob_item[i]);
    if (PyTuple_CheckExact(op))
        PyObject_Free(op);
    else
        op->ob_type->tp_free(op);
}

// Freeing a tuple that holds a tuple that holds a tuple (directly, or through the
// code objects of co_consts) would recurse once per level. As the interpreter's
// trashcan does, a tuple met more than 50 deallocations deep is put aside and
// freed once the outermost deallocation is done, so any depth is freed on a
// bounded stack.
static const int kTrashNestingLimit = 50;
// The number of tuple_destroy calls now on the stack. It is shared by all tuples, so it also
// counts levels reached through other kinds of object.
static int trash_nesting = 0;

// The vector is never deleted, so it stays usable for tuples freed while static objects are being
// destroyed at exit.
static std::vector<PyObject *> &trash() {
    static std::vector<PyObject *> *put_aside = new std::vector<PyObject *>;
    return *put_aside;
}

// In a chain of 120 nested tuples, levels 1 to 50 are destroyed on the stack and level 51 is put
// aside. Once the stack has unwound, the outermost call takes up 51 and gets as far as 100, puts
// 101 aside, and finishes with 101 to 120.
static void tuple_dealloc(PyObject *op) {
    if (trash_nesting >= kTrashNestingLimit) {
        trash().push_back(op);
        return;
    }
    ++trash_nesting;
    tuple_destroy(op);
    --trash_nesting;
    // Inner calls leave the list to the outermost one; draining it here would deepen the stack
    // again.
    if (trash_nesting > 0) return;
    while (!trash().empty()) {
        PyObject *later = trash().back();
        // Taken off the list before it is destroyed, because destroying it may push further
        // tuples.
        trash().pop_back();
        // Raised by hand, so that tuples freed by this call see themselves as nested and do not
        // start draining too.
        ++trash_nesting;
        tuple_destroy(later);
        --trash_nesting;
    }
}

static PyObject *tuple_repr(PyObject *op) {
    Py_ssize_t n = PyTuple_GET_SIZE(op);
    if (n == 0) return PyString_FromString("()");
    std::string out = "(";
    for (Py_ssize_t i = 0; i < n; i++) {
        if (i) out += ", ";
        PyObject *r = PyObject_Repr(PyTuple_GET_ITEM(op, i));
        if (!r) return nullptr;
        // Copied by length, so a NUL byte inside an item's repr does not cut the text short.
        out.append(PyString_AS_STRING(r), (size_t)PyString_GET_SIZE(r));
        Py_DECREF(r);
    }
    // A single item needs the trailing comma, as in (1,), to differ from a parenthesised value.
    if (n == 1) out += ",";
    out += ")";
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

static long tuple_hash(PyObject *op) {
    // Wrapping arithmetic, as the interpreter's C code has on this platform.
    Py_ssize_t len = PyTuple_GET_SIZE(op);
    unsigned long x = 0x345678UL, mult = 1000003UL;
    for (Py_ssize_t i = 0; i < len; i++) {
        long y = PyObject_Hash(PyTuple_GET_ITEM(op, i));
        // -1 means that hashing the item failed with the exception set, so it is passed on. An
        // unhashable item makes the tuple unhashable.
        if (y == -1) return -1;
        x = (x ^ (unsigned long)y) * mult;
        // The multiplier changes with the position, which makes order count. For two items it is
        // 1000003 for the first and 1000003 + 82524 = 1082527 for the second.
        mult += (unsigned long)(82520L + len + len);
    }
    x += 97531UL;
    long h = (long)x;
    // -1 is reserved for errors, so a genuine hash of -1 becomes -2.
    return h == -1 ? -2 : h;
}

static Py_ssize_t tuple_length(PyObject *op) { return PyTuple_GET_SIZE(op); }

// Returns a new reference. Negative indexes are not counted from the end here; they raise
// IndexError.
static PyObject *tuple_item(PyObject *op, Py_ssize_t i) {
    if (i < 0 || i >= PyTuple_GET_SIZE(op)) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    PyObject *v = PyTuple_GET_ITEM(op, i);
    Py_INCREF(v);
    return v;
}

static PyObject *tuple_concat(PyObject *a, PyObject *b) {
    if (!PyTuple_Check(b)) {
        PyErr_Format(PyExc_TypeError, "can only concatenate tuple (not \"%.200s\") to tuple",
                     b->ob_type->tp_name);
        return nullptr;
    }
    Py_ssize_t na = PyTuple_GET_SIZE(a), nb = PyTuple_GET_SIZE(b);
    PyObject *r = PyTuple_New(na + nb);
    if (!r) return nullptr;
    for (Py_ssize_t i = 0; i < na; i++) {
        // PyTuple_SET_ITEM takes over a reference, so one is added for the new tuple while the old
        // one keeps its own.
        Py_INCREF(PyTuple_GET_ITEM(a, i));
        PyTuple_SET_ITEM(r, i, PyTuple_GET_ITEM(a, i));
    }
    for (Py_ssize_t i = 0; i < nb; i++) {
        Py_INCREF(PyTuple_GET_ITEM(b, i));
        PyTuple_SET_ITEM(r, na + i, PyTuple_GET_ITEM(b, i));
    }
    return r;
}

static PyObject *tuple_repeat(PyObject *a, Py_ssize_t n) {
    // A negative count gives the empty tuple.
    if (n < 0) n = 0;
    Py_ssize_t na = PyTuple_GET_SIZE(a);
    PyObject *r = PyTuple_New(na * n);
    if (!r) return nullptr;
    for (Py_ssize_t k = 0; k < n; k++)
        for (Py_ssize_t i = 0; i < na; i++) {
            Py_INCREF(PyTuple_GET_ITEM(a, i));
            // Copy k starts at k * na: repeating a pair three times puts its second item, in the
            // last copy, at 2 * 2 + 1 = 5.
            PyTuple_SET_ITEM(r, k * na + i, PyTuple_GET_ITEM(a, i));
        }
    return r;
}

static int tuple_contains(PyObject *a, PyObject *el) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); i++) {
        int c = PyObject_RichCompareBool(el, PyTuple_GET_ITEM(a, i), Py_EQ);
        // 1 is a match and -1 a failed comparison; either one ends the search.
        if (c != 0) return c;
    }
    return 0;
}

static PySequenceMethods tuple_as_sequence = {
    tuple_length, tuple_concat, tuple_repeat, tuple_item, tuple_contains,
};

static PyObject *tuple_new(PyTypeObject *, PyObject *args, PyObject *) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return PyTuple_New(0);
    return PySequence_Tuple(PyTuple_GET_ITEM(args, 0));
}

// PyTupleObject already declares one item, so the basic size leaves that pointer out and the item
// size accounts for it.
PyTypeObject PyTuple_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "tuple", sizeof(PyTupleObject) - sizeof(PyObject *), sizeof(PyObject *),
    tuple_dealloc, nullptr, nullptr, nullptr, nullptr,
    tuple_repr,          // tp_repr
    nullptr,
    &tuple_as_sequence,  // tp_as_sequence
    nullptr,
    tuple_hash,          // tp_hash
    nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_BASETYPE, "tuple() -> an empty tuple",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, 0, nullptr, nullptr,
    tuple_new,  // tp_new
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

static PyObject *alloc_tuple(Py_ssize_t size) {
    _PyHost_ContainerAllocation();
    // The struct includes the first slot: 3 items add two pointers, while 0 and 1 items need the
    // same number of bytes.
    size_t bytes = sizeof(PyTupleObject) + (size_t)(size > 0 ? size - 1 : 0) * sizeof(PyObject *);
    PyTupleObject *t = (PyTupleObject *)PyObject_Malloc(bytes);
    if (!t) return PyErr_NoMemory();
    // Zeroing leaves the items NULL, which tuple_destroy accepts if the tuple is dropped half
    // filled.
    memset(t, 0, bytes);
    t->ob_type = &PyTuple_Type;
    t->ob_size = size;
    _Py_NewReference((PyObject *)t);
    return (PyObject *)t;
}

// Returns a new reference to a tuple with NULL items that the caller must fill before others see
// it. Size 0 gives the shared tuple, or a fresh one while the cache is not yet made.
PyObject *PyTuple_New(Py_ssize_t size) {
    if (size < 0) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (size == 0 && empty_tuple) {
        Py_INCREF(empty_tuple);
        return empty_tuple;
    }
    return alloc_tuple(size);
}

Py_ssize_t PyTuple_Size(PyObject *op) {
    if (!op || !PyTuple_Check(op)) {
        PyErr_BadInternalCall();
        return -1;
    }
    return PyTuple_GET_SIZE(op);
}

// Returns a borrowed reference, unlike tuple_item.
PyObject *PyTuple_GetItem(PyObject *op, Py_ssize_t i) {
    if (!op || !PyTuple_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (i < 0 || i >= PyTuple_GET_SIZE(op)) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return PyTuple_GET_ITEM(op, i);
}

// Takes over the reference to v even when it fails, so the caller must not release it afterwards.
// Tuples count as immutable once shared, hence the demand for a reference count of 1.
int PyTuple_SetItem(PyObject *op, Py_ssize_t i, PyObject *v) {
    if (!op || !PyTuple_Check(op) || op->ob_refcnt != 1) {
        Py_XDECREF(v);
        PyErr_BadInternalCall();
        return -1;
    }
    if (i < 0 || i >= PyTuple_GET_SIZE(op)) {
        Py_XDECREF(v);
        PyErr_SetString(PyExc_IndexError, "tuple assignment index out of range");
        return -1;
    }
    PyObject *old = PyTuple_GET_ITEM(op, i);
    PyTuple_SET_ITEM(op, i, v);
    // Released after the slot holds its new value, because freeing the old item can run code that
    // looks at the tuple.
    Py_XDECREF(old);
    return 0;
}

PyObject *PyTuple_GetSlice(PyObject *op, Py_ssize_t lo, Py_ssize_t hi) {
    if (!op || !PyTuple_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(op);
    if (lo < 0) lo = 0;
    if (hi > n) hi = n;
    // Out-of-range bounds give a shorter slice, not an error. For 3 items, -1 to 9 becomes 0 to 3;
    // 5 to 9 first becomes 5 to 3 and then 5 to 5, which is empty.
    if (hi < lo) hi = lo;
    // The whole of an exact tuple can be shared since it is immutable. A subclass instance is
    // copied into a plain tuple.
    if (lo == 0 && hi == n && PyTuple_CheckExact(op)) {
        Py_INCREF(op);
        return op;
    }
    PyObject *r = PyTuple_New(hi - lo);
    if (!r) return nullptr;
    for (Py_ssize_t i = lo; i < hi; i++) {
        Py_INCREF(PyTuple_GET_ITEM(op, i));
        PyTuple_SET_ITEM(r, i - lo, PyTuple_GET_ITEM(op, i));
    }
    return r;
}

// The n arguments stay the caller's: the tuple adds a reference to each.
PyObject *PyTuple_Pack(Py_ssize_t n, ...) {
    va_list va;
    va_start(va, n);
    PyObject *r = PyTuple_New(n);
    if (r) {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *o = va_arg(va, PyObject *);
            Py_INCREF(o);
            PyTuple_SET_ITEM(r, i, o);
        }
    }
    va_end(va);
    return r;
}

}  // extern "C"

// Calls alloc_tuple directly because PyTuple_New looks at the very variable being set. A second
// call changes nothing.
void _PyHost_InitTupleCache() {
    if (!empty_tuple) empty_tuple = alloc_tuple(0);
}
