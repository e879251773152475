// Dictionaries that keep insertion order: an array of entries in the order they were
// added (a deleted entry leaves a hole until the next resize compacts the array) and
// an open-addressing index of entry numbers.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <string>

namespace {

// Implements the dict type and the PyDict functions on two arrays: entries in insertion order, and
// a hash index whose slots hold entry numbers. Look-ups go through find, which probes the index;
// additions go through insert, which appends an entry and calls resize when the entry array is
// full or not yet there. Iteration, repr, copying and the list functions walk the entry array and
// skip the holes that deletions leave. Releasing a key or value can run Python code, so the
// functions that drop entries bring the dict into its new state first.
struct DictEntry {
    long hash;
    PyObject *key;  // NULL: deleted
    PyObject *value;
};

// Index slots hold an entry number or one of these marks. kEmpty ends a probe; kDummy marks a
// deleted key and lets the probe go on to keys that were placed beyond it.
constexpr Py_ssize_t kEmpty = -1, kDummy = -2;
constexpr Py_ssize_t kMinIndex = 8;

}  // namespace

// An all-zero record is a valid empty dict (so a subtype's generic allocation works).
struct _dictobject {
    PyObject_HEAD
    Py_ssize_t ma_used;      // live entries
    // Grows with each append and is not lowered by a deletion, so it can reach ma_capacity while
    // few entries are live; resize brings it back to ma_used.
    Py_ssize_t ma_nentries;  // entries appended, holes included
    Py_ssize_t ma_capacity;  // entries allocated
    DictEntry *ma_entries;
    Py_ssize_t *ma_index;    // ma_mask + 1 slots, or NULL
    // The index size minus one. The size is a power of two, so a bitwise and with the mask
    // replaces a modulo.
    size_t ma_mask;
};

namespace {

PyDictObject *as_dict(PyObject *op) { return (PyDictObject *)op; }

// Entry number of key, or -1 if absent (*slot: where it would go), or -2 on error.
Py_ssize_t find(PyDictObject *d, PyObject *key, long hash, size_t *slot) {
    // No index means an empty dict. *slot is left unset here, so insert works out a slot of its
    // own after resize.
    if (!d->ma_index) return -1;
    size_t mask = d->ma_mask;
    size_t i = (size_t)hash & mask, perturb = (size_t)hash;
    bool have_free = false;
    size_t freeslot = 0;
    // The loop ends because kEmpty slots remain: each append fills at most one of them, and
    // ma_capacity is two thirds of the index size. With 8 slots there are at most 5 entries, so at
    // least 3 slots stay kEmpty.
    for (;;) {
        Py_ssize_t ix = d->ma_index[i];
        if (ix == kEmpty) {
            *slot = have_free ? freeslot : i;
            return -1;
        }
        // The first deleted slot is remembered for reuse, but the probe has to go on: the key may
        // still sit further along.
        if (ix == kDummy) {
            if (!have_free) {
                have_free = true;
                freeslot = i;
            }
        } else {
            DictEntry *e = &d->ma_entries[ix];
            if (e->key == key) {
                *slot = i;
                return ix;
            }
            // Unequal hashes rule out equality without a call. The comparison may run Python code
            // that removes the entry, so the stored key is held during the call, and a match
            // counts only if the entry still has that key.
            if (e->hash == hash) {
                PyObject *startkey = e->key;
                Py_INCREF(startkey);
                int cmp = PyObject_RichCompareBool(startkey, key, Py_EQ);
                Py_DECREF(startkey);
                if (cmp < 0) return -2;
                if (cmp > 0 && ix < d->ma_nentries && d->ma_entries[ix].key == startkey) {
                    *slot = i;
                    return ix;
                }
            }
        }
        // Mixes the higher hash bits into the probe. With mask 7, hashes 1 and 33 both start at
        // slot 1; the next slot is (5 + 0 + 1) & 7 = 6 for hash 1 and (5 + 1 + 1) & 7 = 7 for hash
        // 33.
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
}

// Follows the same probe order as find, which is what makes the key findable later. It compares no
// keys, so the key must be known to be absent, and the index must exist.
size_t free_slot(PyDictObject *d, long hash) {
    size_t mask = d->ma_mask;
    size_t i = (size_t)hash & mask, perturb = (size_t)hash;
    while (d->ma_index[i] != kEmpty) {
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
    return i;
}

// Compacts the entries and rebuilds the index with room for more.
int resize(PyDictObject *d) {
    // Sized by live entries, not by holes. A sixth key finds ma_used at 5: 5 * 3 + 3 = 18 gives 32
    // slots and room for 21 entries. If 3 of the 5 had been deleted, 2 * 3 + 3 = 9 would give 16
    // slots and room for 10.
    Py_ssize_t size = kMinIndex;
    while (size < d->ma_used * 3 + 3) size <<= 1;
    Py_ssize_t capacity = size * 2 / 3;
    DictEntry *entries = (DictEntry *)PyMem_Malloc((size_t)capacity * sizeof(DictEntry));
    Py_ssize_t *index = (Py_ssize_t *)PyMem_Malloc((size_t)size * sizeof(Py_ssize_t));
    // Both arrays are allocated before the dict is touched, so a failure leaves it as it was.
    if (!entries || !index) {
        PyMem_Free(entries);
        PyMem_Free(index);
        PyErr_NoMemory();
        return -1;
    }
    // Live entries move down in order, which keeps insertion order. They are copied as they are:
    // the references move along, so no counts change.
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < d->ma_nentries; i++)
        if (d->ma_entries[i].key) entries[n++] = d->ma_entries[i];
    PyMem_Free(d->ma_entries);
    PyMem_Free(d->ma_index);
    d->ma_entries = entries;
    d->ma_index = index;
    d->ma_mask = (size_t)size - 1;
    d->ma_capacity = capacity;
    d->ma_nentries = n;
    for (Py_ssize_t i = 0; i < size; i++) index[i] = kEmpty;
    // free_slot reads the index and mask from the dict, so the new ones must be in place and
    // filled with kEmpty before this loop. The stored hashes are used again, and no Python code
    // runs.
    for (Py_ssize_t i = 0; i < n; i++) index[free_slot(d, entries[i].hash)] = i;
    return 0;
}

// An exact string caches its hash, with -1 for not yet computed. Subclasses go through
// PyObject_Hash because they may define their own. A result of -1 means an error is set.
long hash_of(PyObject *key) {
    if (PyString_CheckExact(key)) {
        long h = ((PyStringObject *)key)->ob_shash;
        if (h != -1) return h;
    }
    return PyObject_Hash(key);
}

// Stores key: value (both borrowed).
int insert(PyDictObject *d, PyObject *key, long hash, PyObject *value) {
    size_t slot = 0;
    Py_ssize_t ix = find(d, key, hash, &slot);
    if (ix == -2) return -1;
    if (ix >= 0) {
        // Only the value changes: the entry keeps its first key object and its place in the order.
        // The old value is released last, since its finalizer may look at the dict.
        PyObject *old = d->ma_entries[ix].value;
        Py_INCREF(value);
        d->ma_entries[ix].value = value;
        Py_DECREF(old);
        return 0;
    }
    // True for the first key ever, as a new dict has no arrays, and when appends have used up the
    // entry array. The slot found earlier belongs to the old index, so it is looked up again.
    if (!d->ma_index || d->ma_nentries >= d->ma_capacity) {
        if (resize(d) < 0) return -1;
        slot = free_slot(d, hash);
    }
    Py_INCREF(key);
    Py_INCREF(value);
    DictEntry &e = d->ma_entries[d->ma_nentries];
    e.hash = hash;
    e.key = key;
    e.value = value;
    // The slot gets the number of the entry just written, and the count then moves past it.
    d->ma_index[slot] = d->ma_nentries++;
    d->ma_used++;
    return 0;
}

// Without the wrapping, a tuple key such as (1, 2) would be taken as the exception's argument list
// and show up as two arguments.
void set_key_error(PyObject *key) {
    // The interpreter raises KeyError with the key wrapped in a 1-tuple.
    PyObject *tup = PyTuple_Pack(1, key);
    if (!tup) return;
    PyErr_SetObject(PyExc_KeyError, tup);
    Py_DECREF(tup);
}

}  // namespace

extern "C" {

static void dict_dealloc(PyObject *op) {
    // Releases the entries and sets both array pointers to null, so the two frees below normally
    // have nothing left to do.
    PyDict_Clear(op);
    PyDictObject *d = as_dict(op);
    PyMem_Free(d->ma_entries);
    PyMem_Free(d->ma_index);
    // A subtype may have its own allocator, so its memory goes back through its own tp_free.
    if (PyDict_CheckExact(op))
        PyObject_Free(op);
    else
        op->ob_type->tp_free(op);
}

static PyObject *dict_repr(PyObject *op) {
    PyDictObject *d = as_dict(op);
    // A dict that is already being printed shows as {...}, so d = {'a': d} gives {'a': {...}} and
    // does not recurse forever. Each exit after this must call Py_ReprLeave, or later reprs of the
    // dict would be cut short too.
    if (Py_ReprEnter(op)) return PyString_FromString("{...}");
    std::string out = "{";
    bool first = true;
    for (Py_ssize_t i = 0; i < d->ma_nentries; i++) {
        // Copies the entry, because a resize during the reprs would free the array it lies in.
        DictEntry e = d->ma_entries[i];
        if (!e.key) continue;
        if (!first) out += ", ";
        first = false;
        // The reprs may run code that changes the dict; hold the entry meanwhile.
        Py_INCREF(e.key);
        Py_INCREF(e.value);
        PyObject *k = PyObject_Repr(e.key);
        PyObject *v = k ? PyObject_Repr(e.value) : nullptr;
        Py_DECREF(e.key);
        Py_DECREF(e.value);
        if (!v) {
            Py_XDECREF(k);
            Py_ReprLeave(op);
            return nullptr;
        }
        out.append(PyString_AS_STRING(k), (size_t)PyString_GET_SIZE(k));
        out += ": ";
        out.append(PyString_AS_STRING(v), (size_t)PyString_GET_SIZE(v));
        Py_DECREF(k);
        Py_DECREF(v);
    }
    out += "}";
    Py_ReprLeave(op);
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

// Returning -1 with the error set is how a hash function reports failure.
static long dict_nohash(PyObject *) {
    PyErr_SetString(PyExc_TypeError, "dict objects are unhashable");
    return -1;
}

static Py_ssize_t dict_length(PyObject *op) { return as_dict(op)->ma_used; }

static PyObject *dict_subscript(PyObject *op, PyObject *key) {
    long hash = hash_of(key);
    if (hash == -1) return nullptr;
    size_t slot;
    Py_ssize_t ix = find(as_dict(op), key, hash, &slot);
    if (ix == -2) return nullptr;
    if (ix < 0) {
        set_key_error(key);
        return nullptr;
    }
    PyObject *v = as_dict(op)->ma_entries[ix].value;
    Py_INCREF(v);
    return v;
}

// A null value is how the mapping slot asks for deletion, as in del d[k].
static int dict_ass_subscript(PyObject *op, PyObject *key, PyObject *value) {
    return value ? PyDict_SetItem(op, key, value) : PyDict_DelItem(op, key);
}

static PyMappingMethods dict_as_mapping = {dict_length, dict_subscript, dict_ass_subscript};

static int dict_contains(PyObject *op, PyObject *key) { return PyDict_Contains(op, key); }

static PySequenceMethods dict_as_sequence = {nullptr, nullptr, nullptr, nullptr, dict_contains};

// ---- key iterator

struct DictIter {
    PyObject_HEAD
    PyObject *di_dict;
    // The position to pass to PyDict_Next, counted in entries with holes included.
    Py_ssize_t di_pos;
    // The live count when iteration began, or -1 once a size change was reported. ma_used is not
    // negative, so from then on each further call raises again.
    Py_ssize_t di_used;
};

static PyObject *dict_iter(PyObject *op) {
    DictIter *it = (DictIter *)PyType_GenericAlloc(&_PyHost_DictKeyIter_Type, 0);
    if (!it) return nullptr;
    // The iterator keeps the dict alive until it is exhausted or freed.
    Py_INCREF(op);
    it->di_dict = op;
    it->di_pos = 0;
    it->di_used = as_dict(op)->ma_used;
    return (PyObject *)it;
}

static void dictiter_dealloc(PyObject *op) {
    Py_XDECREF(((DictIter *)op)->di_dict);
    PyObject_Free(op);
}

static PyObject *dictiter_self(PyObject *op) {
    Py_INCREF(op);
    return op;
}

static PyObject *dictiter_next(PyObject *op) {
    DictIter *it = (DictIter *)op;
    if (!it->di_dict) return nullptr;
    // Only the live count is compared, so storing a new value under an existing key does not stop
    // the iteration.
    if (as_dict(it->di_dict)->ma_used != it->di_used) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        it->di_used = -1;
        return nullptr;
    }
    PyObject *key, *value;
    if (!PyDict_Next(it->di_dict, &it->di_pos, &key, &value)) {
        // Dropping the dict makes the end final: later calls return null at the top, even if keys
        // are added afterwards. Null without an error means the iteration is over.
        Py_CLEAR(it->di_dict);
        return nullptr;
    }
    Py_INCREF(key);
    return key;
}

PyTypeObject _PyHost_DictKeyIter_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "dictionary-keyiterator", sizeof(DictIter), 0,
    dictiter_dealloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0,
    dictiter_self,  // tp_iter
    dictiter_next,  // tp_iternext
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---- methods

static PyObject *dict_keys_meth(PyObject *self, PyObject *) { return PyDict_Keys(self); }
static PyObject *dict_values_meth(PyObject *self, PyObject *) { return PyDict_Values(self); }
static PyObject *dict_items_meth(PyObject *self, PyObject *) { return PyDict_Items(self); }
static PyObject *dict_copy_meth(PyObject *self, PyObject *) { return PyDict_Copy(self); }

static PyObject *dict_clear_meth(PyObject *self, PyObject *) {
    PyDict_Clear(self);
    Py_RETURN_NONE;
}

static PyObject *dict_has_key(PyObject *self, PyObject *key) {
    int r = PyDict_Contains(self, key);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

static PyObject *dict_get(PyObject *self, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || n > 2) {
        PyErr_Format(PyExc_TypeError, "get expected at least 1 arguments, got %zd", n);
        return nullptr;
    }
    PyObject *key = PyTuple_GET_ITEM(args, 0);
    long hash = hash_of(key);
    if (hash == -1) return nullptr;
    size_t slot;
    Py_ssize_t ix = find(as_dict(self), key, hash, &slot);
    if (ix == -2) return nullptr;
    // A missing key gives the second argument, or None without one. The value is borrowed in each
    // case, hence the Py_INCREF that follows.
    PyObject *v = ix >= 0 ? as_dict(self)->ma_entries[ix].value : (n == 2 ? PyTuple_GET_ITEM(args, 1) : Py_None);
    Py_INCREF(v);
    return v;
}

static PyObject *dict_pop(PyObject *self, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || n > 2) {
        PyErr_Format(PyExc_TypeError, "pop expected at least 1 arguments, got %zd", n);
        return nullptr;
    }
    PyObject *key = PyTuple_GET_ITEM(args, 0);
    PyObject *v = dict_subscript(self, key);
    if (!v) {
        // The default replaces only a KeyError; others, such as the TypeError of an unhashable
        // key, go out to the caller.
        if (n == 2 && PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            v = PyTuple_GET_ITEM(args, 1);
            Py_INCREF(v);
        }
        return v;
    }
    // dict_subscript returned a reference of its own, so the value survives the removal of the
    // entry.
    if (PyDict_DelItem(self, key) < 0) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

static PyObject *dict_update_meth(PyObject *self, PyObject *other) {
    if (PyDict_Update(self, other) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef dict_methods[] = {
    {"keys", (PyCFunction)dict_keys_meth, METH_NOARGS, nullptr},
    {"values", (PyCFunction)dict_values_meth, METH_NOARGS, nullptr},
    {"items", (PyCFunction)dict_items_meth, METH_NOARGS, nullptr},
    {"copy", (PyCFunction)dict_copy_meth, METH_NOARGS, nullptr},
    {"clear", (PyCFunction)dict_clear_meth, METH_NOARGS, nullptr},
    {"has_key", (PyCFunction)dict_has_key, METH_O, nullptr},
    {"get", (PyCFunction)dict_get, METH_VARARGS, nullptr},
    {"pop", (PyCFunction)dict_pop, METH_VARARGS, nullptr},
    {"update", (PyCFunction)dict_update_meth, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyObject *dict_new(PyTypeObject *type, PyObject *, PyObject *) {
    return type->tp_alloc(type, 0);
}

// The positional argument goes in first and the keywords after it, so dict({'a': 1}, a=2) gives
// {'a': 2}. Existing entries are not cleared: calling it again on a filled dict merges.
static int dict_init(PyObject *self, PyObject *args, PyObject *kw) {
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 1) {
        PyErr_Format(PyExc_TypeError, "dict expected at most 1 arguments, got %zd",
                     PyTuple_GET_SIZE(args));
        return -1;
    }
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 &&
        PyDict_Update(self, PyTuple_GET_ITEM(args, 0)) < 0)
        return -1;
    if (kw && PyDict_Update(self, kw) < 0) return -1;
    return 0;
}

// The initializer goes by position: adding or removing one nullptr shifts the slots after it.
PyTypeObject PyDict_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "dict", sizeof(PyDictObject), 0,
    dict_dealloc, nullptr, nullptr, nullptr, nullptr,
    dict_repr,          // tp_repr
    nullptr,
    &dict_as_sequence,  // tp_as_sequence
    &dict_as_mapping,   // tp_as_mapping
    dict_nohash,        // tp_hash
    nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_BASETYPE, "dict() -> new empty dictionary.",
    nullptr, nullptr, nullptr, 0,
    dict_iter,          // tp_iter
    nullptr,
    dict_methods,       // tp_methods
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
    dict_init,          // tp_init
    PyType_GenericAlloc,
    dict_new,           // tp_new
    PyObject_Free,      // tp_free
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject *PyDict_New(void) {
    // Counts this allocation and may run an armed collection, with its finalizers, before the dict
    // exists.
    _PyHost_ContainerAllocation();
    PyDictObject *d = (PyDictObject *)PyObject_Malloc(sizeof(PyDictObject));
    if (!d) return PyErr_NoMemory();
    memset(d, 0, sizeof *d);
    d->ob_type = &PyDict_Type;
    _Py_NewReference((PyObject *)d);
    return (PyObject *)d;
}

// Returns a borrowed reference, which a change to the dict may invalidate. Null can mean an absent
// key, a failed look-up or an argument of the wrong kind, and no error tells them apart.
PyObject *PyDict_GetItem(PyObject *op, PyObject *key) {
    if (!op || !PyDict_Check(op) || !key) return nullptr;
    size_t slot;
    if (PyString_CheckExact(key) || PyInt_CheckExact(key)) {
        // Hashing and comparing these cannot fail.
        Py_ssize_t ix = find(as_dict(op), key, hash_of(key), &slot);
        return ix >= 0 ? as_dict(op)->ma_entries[ix].value : nullptr;
    }
    // Never raises: a pending error survives, and errors of the look-up are dropped.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *result = nullptr;
    long hash = hash_of(key);
    if (hash != -1) {
        Py_ssize_t ix = find(as_dict(op), key, hash, &slot);
        if (ix >= 0) result = as_dict(op)->ma_entries[ix].value;
    }
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    return result;
}

int PyDict_SetItem(PyObject *op, PyObject *key, PyObject *value) {
    if (!op || !PyDict_Check(op) || !key || !value) {
        PyErr_BadInternalCall();
        return -1;
    }
    long hash = hash_of(key);
    if (hash == -1) return -1;
    return insert(as_dict(op), key, hash, value);
}

int PyDict_DelItem(PyObject *op, PyObject *key) {
    if (!op || !PyDict_Check(op) || !key) {
        PyErr_BadInternalCall();
        return -1;
    }
    long hash = hash_of(key);
    if (hash == -1) return -1;
    PyDictObject *d = as_dict(op);
    size_t slot = 0;
    Py_ssize_t ix = find(d, key, hash, &slot);
    if (ix == -2) return -1;
    if (ix < 0) {
        set_key_error(key);
        return -1;
    }
    // The copy keeps the references while the entry is turned into a hole. The slot must become
    // kDummy, not kEmpty, or keys placed past it on the same probe path could no longer be found.
    // The releases come last, when the dict is consistent again.
    DictEntry e = d->ma_entries[ix];
    d->ma_index[slot] = kDummy;
    d->ma_entries[ix].key = nullptr;
    d->ma_entries[ix].value = nullptr;
    d->ma_used--;
    Py_DECREF(e.key);
    Py_DECREF(e.value);
    return 0;
}

void PyDict_Clear(PyObject *op) {
    if (!op || !PyDict_Check(op)) return;
    PyDictObject *d = as_dict(op);
    // Takes the entries out of the dict before any is released. The index holds plain numbers, so
    // it can be freed at once.
    DictEntry *entries = d->ma_entries;
    Py_ssize_t n = d->ma_nentries;
    PyMem_Free(d->ma_index);
    d->ma_entries = nullptr;
    d->ma_index = nullptr;
    d->ma_mask = 0;
    d->ma_used = d->ma_nentries = d->ma_capacity = 0;
    // Releasing may run code that uses the dict; it is already empty by then.
    for (Py_ssize_t i = 0; i < n; i++) {
        if (!entries[i].key) continue;
        Py_DECREF(entries[i].key);
        Py_DECREF(entries[i].value);
    }
    PyMem_Free(entries);
}

int PyDict_Next(PyObject *op, Py_ssize_t *pos, PyObject **key, PyObject **value) {
    if (!op || !PyDict_Check(op)) return 0;
    PyDictObject *d = as_dict(op);
    // The caller starts with *pos at 0 and passes it back unchanged. With entries a, hole, c the
    // first call gives a and sets 1, the second skips the hole, gives c and sets 3, and the third
    // returns 0. Keys and values are borrowed.
    Py_ssize_t i = *pos;
    if (i < 0) return 0;
    while (i < d->ma_nentries && !d->ma_entries[i].key) i++;
    if (i >= d->ma_nentries) {
        *pos = i;
        return 0;
    }
    *pos = i + 1;
    if (key) *key = d->ma_entries[i].key;
    if (value) *value = d->ma_entries[i].value;
    return 1;
}

// Which is 0 for keys, 1 for values and anything else for (key, value) pairs. Each item is held as
// an own reference, so one release after the append fits all three cases.
static PyObject *dict_list(PyObject *op, int which) {
    if (!op || !PyDict_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyObject *l = PyList_New(0);
    if (!l) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(op, &pos, &k, &v)) {
        PyObject *item;
        if (which == 0) {
            item = k;
            Py_INCREF(item);
        } else if (which == 1) {
            item = v;
            Py_INCREF(item);
        } else {
            item = PyTuple_Pack(2, k, v);
        }
        if (!item || PyList_Append(l, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(l);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return l;
}

PyObject *PyDict_Keys(PyObject *op) { return dict_list(op, 0); }
PyObject *PyDict_Values(PyObject *op) { return dict_list(op, 1); }
PyObject *PyDict_Items(PyObject *op) { return dict_list(op, 2); }

Py_ssize_t PyDict_Size(PyObject *op) {
    if (!op || !PyDict_Check(op)) {
        PyErr_BadInternalCall();
        return -1;
    }
    return as_dict(op)->ma_used;
}

PyObject *PyDict_Copy(PyObject *op) {
    if (!op || !PyDict_Check(op)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    // The copy is shallow and a plain dict even when op is of a subtype. Holes are not carried
    // over, as only live entries are inserted.
    PyObject *c = PyDict_New();
    if (c && PyDict_Update(c, op) < 0) Py_CLEAR(c);
    return c;
}

// Unlike its neighbours this does not check its arguments: op must be a dict and key not null.
// Returns 1, 0, or -1 with an error set.
int PyDict_Contains(PyObject *op, PyObject *key) {
    long hash = hash_of(key);
    if (hash == -1) return -1;
    size_t slot;
    Py_ssize_t ix = find(as_dict(op), key, hash, &slot);
    if (ix == -2) return -1;
    return ix >= 0;
}

int PyDict_Update(PyObject *a, PyObject *b) {
    if (!a || !PyDict_Check(a) || !b) {
        PyErr_BadInternalCall();
        return -1;
    }
    if (PyDict_Check(b)) {
        if (a == b) return 0;
        // Entries of b are read by position; b may not change while a grows.
        PyDictObject *d = as_dict(b);
        for (Py_ssize_t i = 0; i < d->ma_nentries; i++) {
            DictEntry e = d->ma_entries[i];
            if (!e.key) continue;
            // Passes on the stored hash, so keys of b are not hashed again. A failure part way
            // leaves the entries already copied in a.
            if (insert(as_dict(a), e.key, e.hash, e.value) < 0) return -1;
        }
        return 0;
    }
    // Any other object must offer keys() and item access. The keys are first gathered in a list,
    // and each value is then fetched by key.
    PyObject *keys = PyObject_CallMethod(b, (char *)"keys", nullptr);
    if (!keys) return -1;
    PyObject *seq = PySequence_List(keys);
    Py_DECREF(keys);
    if (!seq) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); i++) {
        PyObject *k = PyList_GET_ITEM(seq, i);
        PyObject *v = PyObject_GetItem(b, k);
        if (!v || PyDict_SetItem(a, k, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(seq);
            return -1;
        }
        Py_DECREF(v);
    }
    Py_DECREF(seq);
    return 0;
}

PyObject *PyDict_GetItemString(PyObject *op, const char *key) {
    PyObject *k = PyString_FromString(key);
    if (!k) {
        PyErr_Clear();
        return nullptr;
    }
    // The result is borrowed from the dict, not from the temporary key, so releasing that key does
    // not affect it.
    PyObject *r = PyDict_GetItem(op, k);
    Py_DECREF(k);
    return r;
}

int PyDict_SetItemString(PyObject *op, const char *key, PyObject *item) {
    // An interned key lets a later look-up with the same interned string match by pointer in find,
    // with no comparison.
    PyObject *k = PyString_InternFromString(key);
    if (!k) return -1;
    int r = PyDict_SetItem(op, k, item);
    Py_DECREF(k);
    return r;
}

int PyDict_DelItemString(PyObject *op, const char *key) {
    // The string serves only for the look-up, so it is not interned. A missing key gives -1 with
    // KeyError set.
    PyObject *k = PyString_FromString(key);
    if (!k) return -1;
    int r = PyDict_DelItem(op, k);
    Py_DECREF(k);
    return r;
}

}  // extern "C"
