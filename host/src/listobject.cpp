// Lists.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>

extern "C" {

// Keeps each list as an array of owned references, with ob_size entries in use and room for
// allocated. Append and insert both grow it here first and store the item only once that has
// succeeded, so a failure leaves the list as it was. After growing, the caller must fill the added
// slot at once. References differ by entry point: PyList_GetItem lends one, list_item and list_pop
// hand one over, and PyList_SetItem takes the caller's.
static int list_resize(PyListObject *l, Py_ssize_t newsize) {
    if (newsize <= l->allocated) {
        l->ob_size = newsize;
        return 0;
    }
    // Spare room grows with the list, so repeated appends seldom reallocate: size 1 reserves 4,
    // size 5 reserves 8, size 9 reserves 16.
    Py_ssize_t alloc = newsize + (newsize >> 3) + (newsize < 9 ? 3 : 6);
    PyObject **items = (PyObject **)PyMem_Realloc(l->ob_item, (size_t)alloc * sizeof(PyObject *));
    // A failed realloc leaves the old block valid, and the list still points to it because its
    // fields change only further down.
    if (!items) {
        PyErr_NoMemory();
        return -1;
    }
    // ob_size is still the old count here, so this clears everything beyond the existing items.
    for (Py_ssize_t i = l->ob_size; i < alloc; i++) items[i] = nullptr;
    l->ob_item = items;
    l->allocated = alloc;
    l->ob_size = newsize;
    return 0;
}

static void list_dealloc(PyObject *op) {
    PyListObject *l = (PyListObject *)op;
    // Slots may still be null in a list from PyList_New that was never completely filled.
    for (Py_ssize_t i = 0; i < l->ob_size; i++) Py_XDECREF(l->ob_item[i]);
    PyMem_Free(l->ob_item);
    if (PyList_CheckExact(op))
        PyObject_Free(op);
    else
        op->ob_type->tp_free(op);
}

static PyObject *list_repr(PyObject *op) {
    PyListObject *l = (PyListObject *)op;
    // A list that contains itself would recurse forever; with the guard it shows as "[[...]]".
    if (Py_ReprEnter(op)) return PyString_FromString("[...]");
    std::string out = "[";
    // The size is read again on each turn because an item's repr can run Python code that changes
    // the list.
    for (Py_ssize_t i = 0; i < l->ob_size; i++) {
        if (i) out += ", ";
        PyObject *r = PyObject_Repr(l->ob_item[i]);
        if (!r) {
            // Each way out after the mark was set must remove it, or later reprs of this list
            // would show only "[...]".
            Py_ReprLeave(op);
            return nullptr;
        }
        out.append(PyString_AS_STRING(r), (size_t)PyString_GET_SIZE(r));
        Py_DECREF(r);
    }
    out += "]";
    Py_ReprLeave(op);
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

// A list can change after it was used as a key, so hashing always fails; -1 with an error set is
// how a hash function reports that.
static long list_nohash(PyObject *) {
    PyErr_SetString(PyExc_TypeError, "list objects are unhashable");
    return -1;
}

static Py_ssize_t list_length(PyObject *op) { return PyList_GET_SIZE(op); }

// Returns a new reference. Negative indexes are not counted from the end here but refused.
static PyObject *list_item(PyObject *op, Py_ssize_t i) {
    if (i < 0 || i >= PyList_GET_SIZE(op)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    PyObject *v = PyList_GET_ITEM(op, i);
    Py_INCREF(v);
    return v;
}

static PyObject *list_concat(PyObject *a, PyObject *b) {
    if (!PyList_Check(b)) {
        PyErr_Format(PyExc_TypeError, "can only concatenate list (not \"%.200s\") to list",
                     b->ob_type->tp_name);
        return nullptr;
    }
    Py_ssize_t na = PyList_GET_SIZE(a), nb = PyList_GET_SIZE(b);
    PyObject *r = PyList_New(na + nb);
    if (!r) return nullptr;
    for (Py_ssize_t i = 0; i < na; i++) {
        // PyList_SET_ITEM takes over a reference without adding one, so the new list needs its
        // own; the operands keep theirs.
        Py_INCREF(PyList_GET_ITEM(a, i));
        PyList_SET_ITEM(r, i, PyList_GET_ITEM(a, i));
    }
    for (Py_ssize_t i = 0; i < nb; i++) {
        Py_INCREF(PyList_GET_ITEM(b, i));
        PyList_SET_ITEM(r, na + i, PyList_GET_ITEM(b, i));
    }
    return r;
}

static PyObject *list_repeat(PyObject *a, Py_ssize_t n) {
    // A negative count acts like zero and gives an empty list.
    if (n < 0) n = 0;
    Py_ssize_t na = PyList_GET_SIZE(a);
    PyObject *r = PyList_New(na * n);
    if (!r) return nullptr;
    for (Py_ssize_t k = 0; k < n; k++)
        for (Py_ssize_t i = 0; i < na; i++) {
            Py_INCREF(PyList_GET_ITEM(a, i));
            // Copy k starts at k * na: for two items repeated three times, the last lands at 2 * 2
            // + 1 = 5. Only references are repeated, so every copy of an inner list is the same
            // object.
            PyList_SET_ITEM(r, k * na + i, PyList_GET_ITEM(a, i));
        }
    return r;
}

static int list_contains(PyObject *a, PyObject *el) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); i++) {
        int c = PyObject_RichCompareBool(el, PyList_GET_ITEM(a, i), Py_EQ);
        // Stops on a match (1) and on a failed comparison (-1) alike; 0 means go on.
        if (c != 0) return c;
    }
    return 0;
}

static PySequenceMethods list_as_sequence = {
    list_length, list_concat, list_repeat, list_item, list_contains,
};

static PyObject *list_append_meth(PyObject *self, PyObject *v) {
    if (PyList_Append(self, v) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *list_pop(PyObject *self, PyObject *args) {
    Py_ssize_t n = PyList_GET_SIZE(self), i = n - 1;
    if (PyTuple_GET_SIZE(args) > 1) {
        PyErr_Format(PyExc_TypeError, "pop expected at most 1 arguments, got %zd",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) == 1) {
        i = PyInt_AsSsize_t(PyTuple_GET_ITEM(args, 0));
        // -1 is also a valid index, the last item, so the pending error decides.
        if (i == -1 && PyErr_Occurred()) return nullptr;
        // With three items, -1 becomes 2, while -4 becomes -1 and is refused by the range check
        // below.
        if (i < 0) i += n;
    }
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return nullptr;
    }
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "pop index out of range");
        return nullptr;
    }
    PyListObject *l = (PyListObject *)self;
    // The list's reference passes to the caller, so no count changes.
    PyObject *v = l->ob_item[i];
    // Closes the gap from the left: removing index 1 of four moves items 2 and 3 down by one, and
    // the last slot is then cleared. The array keeps its capacity for later appends.
    for (Py_ssize_t k = i; k + 1 < n; k++) l->ob_item[k] = l->ob_item[k + 1];
    l->ob_item[n - 1] = nullptr;
    l->ob_size = n - 1;
    return v;
}

static PyObject *list_insert_meth(PyObject *self, PyObject *args) {
    if (PyTuple_GET_SIZE(args) != 2) {
        PyErr_Format(PyExc_TypeError, "insert() takes exactly 2 arguments (%zd given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    Py_ssize_t i = PyInt_AsSsize_t(PyTuple_GET_ITEM(args, 0));
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // PyList_Insert limits the index to the list's ends, so insert never raises IndexError for a
    // position too far out.
    if (PyList_Insert(self, i, PyTuple_GET_ITEM(args, 1)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// METH_O hands the function the single argument itself, METH_VARARGS a tuple of them. The null
// entry ends the table.
static PyMethodDef list_methods[] = {
    {"append", (PyCFunction)list_append_meth, METH_O, nullptr},
    {"pop", (PyCFunction)list_pop, METH_VARARGS, nullptr},
    {"insert", (PyCFunction)list_insert_meth, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// list(...) and a subclass's instances: the subclass's type, the same items.
static PyObject *list_new(PyTypeObject *type, PyObject *args, PyObject *) {
    bool with_items = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0;
    if (type == &PyList_Type)
        return with_items ? PySequence_List(PyTuple_GET_ITEM(args, 0)) : PyList_New(0);
    // The items are gathered first, so a failing iteration leaves no half-filled instance behind.
    PyObject *items = with_items ? PySequence_List(PyTuple_GET_ITEM(args, 0)) : PyList_New(0);
    if (!items) return nullptr;
    // The instance starts zeroed: no array, no items, no capacity. The first append then
    // reallocates from null, which acts as a plain allocation.
    PyObject *self = PyType_GenericAlloc(type, 0);
    if (self) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); i++) {
            if (PyList_Append(self, PyList_GET_ITEM(items, i)) != 0) {
                // Releases the partial instance and leaves null to be returned, with the error
                // from the append still set.
                Py_CLEAR(self);
                break;
            }
        }
    }
    Py_DECREF(items);
    return self;
}

PyTypeObject PyList_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "list", sizeof(PyListObject), 0,
    list_dealloc, nullptr, nullptr, nullptr, nullptr,
    list_repr,          // tp_repr
    nullptr,
    &list_as_sequence,  // tp_as_sequence
    nullptr,
    list_nohash,        // tp_hash
    nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_BASETYPE, "list() -> new list",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    list_methods,       // tp_methods
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    list_new,  // tp_new
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject *PyList_New(Py_ssize_t size) {
    if (size < 0) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    // Must come before the allocation, so that a collection run here can't meet a list whose
    // fields are not set yet.
    _PyHost_ContainerAllocation();
    PyListObject *l = (PyListObject *)PyObject_Malloc(sizeof(PyListObject));
    if (!l) return PyErr_NoMemory();
    l->ob_type = &PyList_Type;
    l->ob_size = size;
    // No spare room is reserved, so the first append to a list of any size reallocates.
    l->allocated = size;
    l->ob_item = size ? (PyObject **)PyMem_Malloc((size_t)size * sizeof(PyObject *)) : nullptr;
    // The caller fills these slots before other code sees the list; reading an item takes a
    // reference without testing for null.
    for (Py_ssize_t i = 0; i < size; i++) l->ob_item[i] = nullptr;
    _Py_NewReference((PyObject *)l);
    return (PyObject *)l;
}

Py_ssize_t PyList_Size(PyObject *op) {
    if (!op || !PyList_Check(op)) {
        PyErr_BadInternalCall();
        return -1;
    }
    return PyList_GET_SIZE(op);
}

// The result is borrowed: it stays valid only while something, usually the list, holds it. Add a
// reference before running code that may change the list.
PyObject *PyList_GetItem(PyObject *op, Py_ssize_t i) {
    if (!op || !PyList_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (i < 0 || i >= PyList_GET_SIZE(op)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    return PyList_GET_ITEM(op, i);
}

int PyList_SetItem(PyObject *op, Py_ssize_t i, PyObject *v) {
    if (!op || !PyList_Check(op)) {
        // The reference to v is consumed even on failure, so callers never release it themselves.
        Py_XDECREF(v);
        PyErr_BadInternalCall();
        return -1;
    }
    if (i < 0 || i >= PyList_GET_SIZE(op)) {
        Py_XDECREF(v);
        PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
        return -1;
    }
    PyObject *old = PyList_GET_ITEM(op, i);
    PyList_SET_ITEM(op, i, v);
    // The old item goes last, because its deallocation may run code that looks at this list, which
    // by then holds the new one. A slot not filled before is null.
    Py_XDECREF(old);
    return 0;
}

int PyList_Insert(PyObject *op, Py_ssize_t where, PyObject *v) {
    if (!op || !PyList_Check(op) || !v) {
        PyErr_BadInternalCall();
        return -1;
    }
    PyListObject *l = (PyListObject *)op;
    Py_ssize_t n = l->ob_size;
    if (where < 0) {
        where += n;
        // In a list of three, -1 becomes 2 and inserts before the last item; -10 still lies below
        // zero and becomes 0. On the other side 99 becomes 3, which appends.
        if (where < 0) where = 0;
    }
    if (where > n) where = n;
    if (list_resize(l, n + 1) < 0) return -1;
    // Moves from the end downward; going upward would overwrite each item before it was copied.
    for (Py_ssize_t i = n; i > where; i--) l->ob_item[i] = l->ob_item[i - 1];
    Py_INCREF(v);
    l->ob_item[where] = v;
    return 0;
}

int PyList_Append(PyObject *op, PyObject *v) {
    if (!op || !PyList_Check(op) || !v) {
        PyErr_BadInternalCall();
        return -1;
    }
    PyListObject *l = (PyListObject *)op;
    // The old size is the index of the new item, and must be taken before list_resize changes it.
    Py_ssize_t n = l->ob_size;
    if (list_resize(l, n + 1) < 0) return -1;
    // The list adds its own reference, so unlike with PyList_SetItem the caller still owns v.
    Py_INCREF(v);
    l->ob_item[n] = v;
    return 0;
}

PyObject *PyList_AsTuple(PyObject *op) {
    if (!op || !PyList_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(op);
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        // The tuple takes over one reference per item, added here so that the list keeps its own.
        Py_INCREF(PyList_GET_ITEM(op, i));
        PyTuple_SET_ITEM(t, i, PyList_GET_ITEM(op, i));
    }
    return t;
}

}  // extern "C"
