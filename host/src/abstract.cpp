// The abstract object interface: calls, attributes, str/repr, comparisons, hashing,
// truth, items, iteration, isinstance, and the arithmetic of the built-in numbers.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Implements the generic object operations by reading the operand's type record, running the slot
// that fits and handing on its result. Call helpers build an argument tuple and end in
// PyObject_Call; attribute access goes through the type's slot, for which the generic lookups here
// can serve. Comparisons try the rich slots first, then the built-in values, then tp_compare or a
// fixed fallback order. Objects that can only be indexed are iterated through the small iterator
// type defined here. Failure is a NULL or negative result with the Python error set, and object
// results are new references that the caller releases.
PyObject *type_error(const char *fmt, PyObject *o) {
    PyErr_Format(PyExc_TypeError, fmt, o->ob_type->tp_name);
    return nullptr;
}

// Subclasses pass as well, bool among them, so True takes part in arithmetic and indexing as 1.
bool is_intlike(PyObject *o) { return PyInt_Check(o) || PyLong_Check(o); }
bool is_number(PyObject *o) { return is_intlike(o) || PyFloat_Check(o); }

// A str attribute name (a unicode one is converted); new reference or NULL.
PyObject *attr_name(PyObject *name) {
    if (PyString_Check(name)) {
        // Callers release the result whichever path made it, so the str gets a reference of its
        // own.
        Py_INCREF(name);
        return name;
    }
    if (PyUnicode_Check(name)) {
        PyObject *s = PyUnicode_AsEncodedString(name, nullptr, nullptr);
        return s;
    }
    PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    return nullptr;
}

// Types are completed on first use; the flag test keeps the later calls cheap. False means
// PyType_Ready failed and left its error set.
bool ensure_ready(PyTypeObject *t) {
    return (t->tp_flags & Py_TPFLAGS_READY) || PyType_Ready(t) == 0;
}

// Turns a build format into an argument tuple. Format "i" with 5 builds a bare int, which is
// wrapped as (5,); "ii" already builds a tuple and is used as it stands. So a lone "O" given a
// tuple spreads its items as separate arguments. The caller keeps ownership of va and ends it.
PyObject *make_args(const char *format, va_list va) {
    PyObject *args;
    if (format && *format)
        args = Py_VaBuildValue(format, va);
    else
        args = PyTuple_New(0);
    if (!args) return nullptr;
    if (!PyTuple_Check(args)) {
        // PyTuple_Pack takes its own reference, so the built value is released whether or not
        // packing worked.
        PyObject *t = PyTuple_Pack(1, args);
        Py_DECREF(args);
        return t;
    }
    return args;
}

// Reads object pointers up to the closing NULL, which the caller must pass, since nothing else
// marks the end. They are collected first because the tuple's size has to be known when it is
// created.
PyObject *objargs_tuple(va_list va) {
    std::vector<PyObject *> items;
    for (PyObject *o; (o = va_arg(va, PyObject *)) != nullptr;) items.push_back(o);
    PyObject *t = PyTuple_New((Py_ssize_t)items.size());
    if (!t) return nullptr;
    for (size_t i = 0; i < items.size(); i++) {
        // PyTuple_SET_ITEM steals a reference while the arguments are merely borrowed from the
        // caller.
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(t, (Py_ssize_t)i, items[i]);
    }
    return t;
}

// Turns the sign of a three-way result into the answer for one operator; the default branch is
// Py_GE. With c = -1, Py_LE gives true and Py_GT false.
bool cmp_result(int c, int op) {
    switch (op) {
    case Py_LT: return c < 0;
    case Py_LE: return c <= 0;
    case Py_EQ: return c == 0;
    case Py_NE: return c != 0;
    case Py_GT: return c > 0;
    default: return c >= 0;
    }
}

// Compares rather than subtracts, so distant values cannot overflow and unsigned sizes cannot
// wrap: sign(2, 5) is -1.
template <typename T>
int sign(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Ordering of unrelated objects as 2.5 does it: None first, then numbers, then by type
// name, then by address.
int default_3way(PyObject *v, PyObject *w) {
    if (v == w) return 0;
    // Objects of one type have no natural order at this point, so their addresses give one that
    // holds for as long as both live.
    if (v->ob_type == w->ob_type) return sign((size_t)v, (size_t)w);
    if (v == Py_None) return -1;
    if (w == Py_None) return 1;
    // Numbers take the empty name, which sorts before any other type name: for 3 and "a", "" is
    // compared with "str" and the result is -1.
    const char *vn = is_number(v) ? "" : v->ob_type->tp_name;
    const char *wn = is_number(w) ? "" : w->ob_type->tp_name;
    int c = strcmp(vn, wn);
    if (c) return c < 0 ? -1 : 1;
    // Two distinct types may share a name, and the type addresses then break the tie.
    return sign((size_t)v->ob_type, (size_t)w->ob_type);
}

// Accepts a tuple or a list and nothing else; whatever is not a tuple is read as a list without a
// check.
Py_ssize_t seq_size(PyObject *o) {
    return PyTuple_Check(o) ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
}
// Lends the item without a new reference and without a bounds check.
PyObject *seq_at(PyObject *o, Py_ssize_t i) {
    return PyTuple_Check(o) ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i);
}

int unicode_cmp(PyObject *v, PyObject *w) {
    std::vector<Py_UNICODE> a, b;
    for (PyObject *o : {v, w}) {
        std::vector<Py_UNICODE> &d = o == v ? a : b;
        if (PyUnicode_Check(o)) {
            d.assign(PyUnicode_AS_UNICODE(o), PyUnicode_AS_UNICODE(o) + PyUnicode_GET_SIZE(o));
        } else {
            // Bytes are widened one by one without decoding. Reading them as unsigned keeps 0xE9
            // at 233, where a signed char would turn negative.
            const unsigned char *s = (const unsigned char *)PyString_AS_STRING(o);
            d.assign(s, s + PyString_GET_SIZE(o));
        }
    }
    return a < b ? -1 : (a == b ? 0 : 1);
}

// Three-way comparison of built-in values: -1/0/1, -2 with an error set, or 2 when the
// pair is not one this knows.
int builtin_3way(PyObject *v, PyObject *w) {
    if (is_number(v) && is_number(w)) {
        // One float is enough to compare both as doubles, so 1 and 1.5 give -1.
        if (PyFloat_Check(v) || PyFloat_Check(w))
            return sign(PyFloat_AsDouble(v), PyFloat_AsDouble(w));
        return sign(PyInt_AsLong(v), PyInt_AsLong(w));
    }
    if (PyString_Check(v) && PyString_Check(w)) {
        Py_ssize_t n = PyString_GET_SIZE(v), m = PyString_GET_SIZE(w);
        // The common prefix decides first and the length only on a tie: "ab" and "abc" agree over
        // two bytes, then sign(2, 3) gives -1.
        int c = memcmp(PyString_AS_STRING(v), PyString_AS_STRING(w), (size_t)(n < m ? n : m));
        if (c) return c < 0 ? -1 : 1;
        return sign(n, m);
    }
    if ((PyUnicode_Check(v) && (PyUnicode_Check(w) || PyString_Check(w))) ||
        (PyString_Check(v) && PyUnicode_Check(w)))
        return unicode_cmp(v, w);
    // Both must be tuples or both lists. A tuple against a list falls through to 2 and is ordered
    // by type elsewhere.
    if ((PyTuple_Check(v) && PyTuple_Check(w)) || (PyList_Check(v) && PyList_Check(w))) {
        Py_ssize_t n = seq_size(v), m = seq_size(w), i;
        for (i = 0; i < n && i < m; i++) {
            // Equality finds the first differing pair and only that pair is ordered. For (1, 2, 9)
            // and (1, 3) the loop stops at i = 1, and comparing 2 with 3 gives -1.
            int k = PyObject_RichCompareBool(seq_at(v, i), seq_at(w, i), Py_EQ);
            if (k < 0) return -2;
            if (!k) break;
        }
        // No difference within the shared length, so the shorter sequence comes first and equal
        // lengths mean equal.
        if (i >= n || i >= m) return sign(n, m);
        int c = PyObject_Compare(seq_at(v, i), seq_at(w, i));
        // PyObject_Compare returns -1 both for "less" and for failure, so the error state has to
        // tell them apart. This requires that no error was pending on entry.
        if (PyErr_Occurred()) return -2;
        return c;
    }
    return 2;
}

// Offers the comparison to the rich slots of both operands. The result is a new reference: an
// answer, Py_NotImplemented when neither side knew one, or NULL with an error set.
PyObject *try_rich(PyObject *v, PyObject *w, int op) {
    // Indexed by the operator, giving the one to use once the operands are exchanged: v < w is
    // asked of w as w > v. The order of entries must follow the numbering of Py_LT to Py_GE.
    static const int swapped[] = {Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE};
    richcmpfunc fv = v->ob_type->tp_richcompare, fw = w->ob_type->tp_richcompare;
    // When w's type is a subclass of v's, it is asked first so that it can override the base
    // type's comparison.
    if (fw && v->ob_type != w->ob_type && PyType_IsSubtype(w->ob_type, v->ob_type)) {
        PyObject *r = fw(w, v, swapped[op]);
        // A NULL result differs from Py_NotImplemented too, so an error leaves here at once.
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
        // The right side has declined, so it must not be asked a second time below.
        fw = nullptr;
    }
    if (fv) {
        PyObject *r = fv(v, w, op);
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    // If both types share one slot function, it has already seen this pair and is not called again
    // with the operands swapped.
    if (fw && fw != fv) {
        PyObject *r = fw(w, v, swapped[op]);
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    Py_INCREF(Py_NotImplemented);
    return Py_NotImplemented;
}

// Three-way comparison of anything; -2 with an error set.
int any_3way(PyObject *v, PyObject *w) {
    // An object equals itself, without running its comparison code.
    if (v == w) return 0;
    int c = builtin_3way(v, w);
    if (c != 2) return c;
    if (v->ob_type->tp_richcompare || w->ob_type->tp_richcompare) {
        // The first true answer settles the order: equal gives 0, less -1, greater 1. One
        // Py_NotImplemented ends the questions, and three false answers also move on to the steps
        // below.
        for (int op : {Py_EQ, Py_LT, Py_GT}) {
            PyObject *r = try_rich(v, w, op);
            if (!r) return -2;
            if (r == Py_NotImplemented) {
                Py_DECREF(r);
                break;
            }
            int t = PyObject_IsTrue(r);
            Py_DECREF(r);
            if (t < 0) return -2;
            if (t) return op == Py_EQ ? 0 : (op == Py_LT ? -1 : 1);
        }
    }
    // tp_compare is used just for operands of the same type, as the slot may assume its own object
    // layout for both.
    if (v->ob_type == w->ob_type && v->ob_type->tp_compare) {
        c = v->ob_type->tp_compare(v, w);
        if (PyErr_Occurred()) return -2;
        // A slot may return any int. Reducing it to -1, 0 or 1 keeps -2 free as the error mark.
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return default_3way(v, w);
}

// Converts a key to an index and reports success through ok, because -1 is a valid index. For a
// key that is no integer no error is set, which leaves the wording to the caller; a failed
// conversion keeps its own error.
Py_ssize_t index_of(PyObject *key, bool *ok) {
    *ok = false;
    if (!is_intlike(key)) return -1;
    long i = PyInt_AsLong(key);
    if (i == -1 && PyErr_Occurred()) return -1;
    *ok = true;
    return (Py_ssize_t)i;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- calls

PyObject *PyObject_Call(PyObject *func, PyObject *args, PyObject *kw) {
    // kw may be NULL. func and args are used unchecked, so both must be valid here.
    ternaryfunc call = func->ob_type->tp_call;
    if (!call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", func->ob_type->tp_name);
        return nullptr;
    }
    PyObject *r = call(func, args, kw);
    // Callers treat NULL as "error set", so a slot that breaks this rule gets a SystemError in its
    // place.
    if (!r && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return r;
}

PyObject *PyObject_CallObject(PyObject *callable, PyObject *args) {
    if (args && !PyTuple_Check(args)) {
        PyErr_SetString(PyExc_TypeError, "argument list must be a tuple");
        return nullptr;
    }
    PyObject *empty = nullptr;
    // empty holds just the tuple made here, so the release below leaves a tuple passed by the
    // caller alone. NULL args therefore means a call without arguments.
    if (!args && !(args = empty = PyTuple_New(0))) return nullptr;
    PyObject *r = PyObject_Call(callable, args, nullptr);
    Py_XDECREF(empty);
    return r;
}

PyObject *PyObject_CallFunction(PyObject *callable, char *format, ...) {
    if (!callable) {
        // A NULL callable often comes straight from a failed lookup, so an error that is already
        // pending is kept as the more useful one.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "null argument to internal routine");
        return nullptr;
    }
    va_list va;
    va_start(va, format);
    PyObject *args = make_args(format, va);
    va_end(va);
    if (!args) return nullptr;
    PyObject *r = PyObject_Call(callable, args, nullptr);
    Py_DECREF(args);
    return r;
}

PyObject *PyObject_CallMethod(PyObject *o, char *name, char *format, ...) {
    if (!o || !name) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "null argument to internal routine");
        return nullptr;
    }
    // The lookup gives a new reference, held until the call is over so that the bound method
    // outlives its own execution.
    PyObject *func = PyObject_GetAttrString(o, name);
    if (!func) return nullptr;
    // Checked before the arguments are built, so a non-callable attribute costs no tuple.
    if (!PyCallable_Check(func)) {
        Py_DECREF(func);
        PyErr_SetString(PyExc_TypeError, "call of non-callable attribute");
        return nullptr;
    }
    va_list va;
    va_start(va, format);
    PyObject *args = make_args(format, va);
    va_end(va);
    PyObject *r = args ? PyObject_Call(func, args, nullptr) : nullptr;
    // args is NULL when building it failed; the method still has to be released on that path.
    Py_XDECREF(args);
    Py_DECREF(func);
    return r;
}

PyObject *PyObject_CallFunctionObjArgs(PyObject *callable, ...) {
    if (!callable) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "null argument to internal routine");
        return nullptr;
    }
    va_list va;
    va_start(va, callable);
    // The variable arguments are borrowed object pointers ended by NULL. The tuple takes its own
    // references, so the caller's stay as they were.
    PyObject *args = objargs_tuple(va);
    va_end(va);
    if (!args) return nullptr;
    PyObject *r = PyObject_Call(callable, args, nullptr);
    Py_DECREF(args);
    return r;
}

PyObject *PyObject_CallMethodObjArgs(PyObject *o, PyObject *name, ...) {
    if (!o || !name) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "null argument to internal routine");
        return nullptr;
    }
    // No callable check is needed after this lookup, since PyObject_Call raises TypeError itself
    // for an object without tp_call.
    PyObject *func = PyObject_GetAttr(o, name);
    if (!func) return nullptr;
    va_list va;
    va_start(va, name);
    PyObject *args = objargs_tuple(va);
    va_end(va);
    PyObject *r = args ? PyObject_Call(func, args, nullptr) : nullptr;
    Py_XDECREF(args);
    Py_DECREF(func);
    return r;
}

int PyCallable_Check(PyObject *o) {
    if (!o) return 0;
    // Whether an old-style instance can be called depends on its __call__ attribute and not on its
    // type, so the attribute is looked up. A failed lookup counts as "no", and its error is
    // cleared.
    if (PyInstance_Check(o)) {
        PyObject *call = PyObject_GetAttrString(o, "__call__");
        if (!call) {
            PyErr_Clear();
            return 0;
        }
        Py_DECREF(call);
        return 1;
    }
    return o->ob_type->tp_call != nullptr;
}

// ---------------------------------------------------------------- attributes

PyObject *PyObject_GenericGetAttr(PyObject *obj, PyObject *name) {
    // Search order: the special names __class__ and __dict__, a type attribute that has both
    // tp_descr_get and tp_descr_set, the instance dictionary, a type attribute with tp_descr_get
    // alone, a plain type attribute, then AttributeError.
    PyTypeObject *tp = obj->ob_type;
    if (!ensure_ready(tp)) return nullptr;
    PyObject *n = attr_name(name);
    if (!n) return nullptr;
    const char *s = PyString_AS_STRING(n);
    // tp_dictoffset is the byte distance from the object's start to its dictionary pointer, with 0
    // for no dictionary. The pointer itself may still be NULL while nothing has been stored.
    PyObject **dictptr = tp->tp_dictoffset ? (PyObject **)((char *)obj + tp->tp_dictoffset) : nullptr;
    PyObject *result = nullptr;
    if (s[0] == '_' && s[1] == '_') {
        if (!strcmp(s, "__class__")) result = (PyObject *)tp;
        else if (!strcmp(s, "__dict__") && dictptr && *dictptr) result = *dictptr;
        if (result) {
            Py_DECREF(n);
            Py_INCREF(result);
            return result;
        }
    }
    // The result is borrowed from the type, hence the extra reference when it is returned as it
    // stands.
    PyObject *descr = _PyType_Lookup(tp, n);
    descrgetfunc get = descr ? descr->ob_type->tp_descr_get : nullptr;
    // A descriptor that can also be set takes precedence over an instance entry of the same name,
    // so that entry cannot hide it.
    if (get && descr->ob_type->tp_descr_set) {
        result = get(descr, obj, (PyObject *)tp);
    } else if (dictptr && *dictptr && (result = PyDict_GetItem(*dictptr, n)) != nullptr) {
        // PyDict_GetItem lends its result, while callers expect a reference of their own.
        Py_INCREF(result);
    } else if (get) {
        result = get(descr, obj, (PyObject *)tp);
    } else if (descr) {
        Py_INCREF(descr);
        result = descr;
    } else {
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%.400s'", tp->tp_name, s);
    }
    // s points into n, so n may be released only after the error message has been formatted.
    Py_DECREF(n);
    return result;
}

// A NULL value means deletion, here and in the slots this calls. A settable descriptor on the type
// comes first, then the instance dictionary; without either the attribute cannot be written.
int PyObject_GenericSetAttr(PyObject *obj, PyObject *name, PyObject *value) {
    PyTypeObject *tp = obj->ob_type;
    if (!ensure_ready(tp)) return -1;
    PyObject *n = attr_name(name);
    if (!n) return -1;
    const char *s = PyString_AS_STRING(n);
    int r = -1;
    PyObject *descr = _PyType_Lookup(tp, n);
    PyObject **dictptr = tp->tp_dictoffset ? (PyObject **)((char *)obj + tp->tp_dictoffset) : nullptr;
    if (descr && descr->ob_type->tp_descr_set) {
        r = descr->ob_type->tp_descr_set(descr, obj, value);
    } else if (dictptr) {
        // The dictionary is made at the first assignment. If that fails, *dictptr stays NULL and r
        // stays -1 with the allocation's error set.
        if (!*dictptr && value) *dictptr = PyDict_New();
        if (value) {
            r = *dictptr ? PyDict_SetItem(*dictptr, n, value) : -1;
        } else {
            r = *dictptr ? PyDict_DelItem(*dictptr, n) : -1;
            if (r < 0) {
                // The dictionary reports a missing key as KeyError, or nothing at all when there
                // is no dictionary; attribute deletion has to raise AttributeError instead.
                PyErr_Clear();
                PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%.400s'",
                             tp->tp_name, s);
            }
        }
    } else if (descr) {
        // The type has the name but the instance has no place to store a value, so the message
        // says read-only and not missing.
        PyErr_Format(PyExc_AttributeError, "'%.50s' object attribute '%.400s' is read-only",
                     tp->tp_name, s);
    } else {
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%.400s'", tp->tp_name, s);
    }
    Py_DECREF(n);
    return r;
}

PyObject *PyObject_GetAttr(PyObject *v, PyObject *name) {
    PyTypeObject *tp = v->ob_type;
    if (!PyString_Check(name) && !PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        return nullptr;
    }
    if (!ensure_ready(tp)) return nullptr;
    // The slot that takes a Python name is preferred; tp_getattr, which takes a C string, is used
    // just when it is absent.
    if (tp->tp_getattro) {
        PyObject *n = attr_name(name);
        if (!n) return nullptr;
        PyObject *r = tp->tp_getattro(v, n);
        Py_DECREF(n);
        return r;
    }
    PyObject *n = attr_name(name);
    if (!n) return nullptr;
    PyObject *r = nullptr;
    if (tp->tp_getattr)
        r = tp->tp_getattr(v, PyString_AS_STRING(n));
    else
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%.400s'", tp->tp_name,
                     PyString_AS_STRING(n));
    Py_DECREF(n);
    return r;
}

PyObject *PyObject_GetAttrString(PyObject *v, const char *name) {
    PyObject *n = PyString_FromString(name);
    if (!n) return nullptr;
    PyObject *r = PyObject_GetAttr(v, n);
    Py_DECREF(n);
    return r;
}

int PyObject_HasAttr(PyObject *v, PyObject *name) {
    PyObject *r = PyObject_GetAttr(v, name);
    if (r) {
        Py_DECREF(r);
        return 1;
    }
    // Any failure counts as "no such attribute", not just AttributeError, so an error raised
    // inside a getter is dropped here too.
    PyErr_Clear();
    return 0;
}

int PyObject_HasAttrString(PyObject *v, const char *name) {
    PyObject *r = PyObject_GetAttrString(v, name);
    if (r) {
        Py_DECREF(r);
        return 1;
    }
    PyErr_Clear();
    return 0;
}

int PyObject_SetAttr(PyObject *v, PyObject *name, PyObject *value) {
    PyTypeObject *tp = v->ob_type;
    if (!PyString_Check(name) && !PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        return -1;
    }
    if (!ensure_ready(tp)) return -1;
    PyObject *n = attr_name(name);
    if (!n) return -1;
    // Interning may replace n with the shared copy of the string, which is why it takes the
    // address and why n must be an owned reference.
    PyString_InternInPlace(&n);
    int r = -1;
    if (tp->tp_setattro) {
        r = tp->tp_setattro(v, n, value);
    } else if (tp->tp_setattr) {
        r = tp->tp_setattr(v, PyString_AS_STRING(n), value);
    } else if (!tp->tp_getattr && !tp->tp_getattro) {
        // With no getter either, the type has no attributes at all; with one, the message below
        // calls them read-only. A NULL value selects the wording for deletion.
        PyErr_Format(PyExc_TypeError, "'%.100s' object has no attributes (%s .%.100s)", tp->tp_name,
                     value ? "assign to" : "del", PyString_AS_STRING(n));
    } else {
        PyErr_Format(PyExc_TypeError, "'%.100s' object has only read-only attributes (%s .%.100s)",
                     tp->tp_name, value ? "assign to" : "del", PyString_AS_STRING(n));
    }
    Py_DECREF(n);
    return r;
}

int PyObject_SetAttrString(PyObject *v, const char *name, PyObject *value) {
    PyObject *n = PyString_FromString(name);
    if (!n) return -1;
    int r = PyObject_SetAttr(v, n, value);
    Py_DECREF(n);
    return r;
}

// ---------------------------------------------------------------- str and repr

// The text a __repr__ or __str__ slot gave: unicode is encoded, anything else
// but a str is refused.
static PyObject *slot_text(PyObject *r, const char *slot) {
    // The slot's result is passed in directly and its reference is taken over, so NULL goes
    // through with the slot's own error still set.
    if (!r) return nullptr;
    if (PyUnicode_Check(r)) {
        PyObject *s = PyUnicode_AsEncodedString(r, nullptr, nullptr);
        Py_DECREF(r);
        return s;
    }
    if (!PyString_Check(r)) {
        // The message reads the type name from r, so it is formatted before r is released.
        PyErr_Format(PyExc_TypeError, "%s returned non-string (type %.200s)", slot, r->ob_type->tp_name);
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

PyObject *PyObject_Repr(PyObject *v) {
    if (!v) return PyString_FromString("<NULL>");
    // Without a repr slot the text is built from the type name and the address.
    if (!v->ob_type->tp_repr)
        return PyString_FromFormat("<%s object at %p>", v->ob_type->tp_name, (void *)v);
    return slot_text(v->ob_type->tp_repr(v), "__repr__");
}

PyObject *PyObject_Str(PyObject *v) {
    if (!v) return PyString_FromString("<NULL>");
    // Just an exact str is returned as it is; a subclass goes through its tp_str, which it may
    // have overridden.
    if (PyString_CheckExact(v)) {
        Py_INCREF(v);
        return v;
    }
    if (!v->ob_type->tp_str) return PyObject_Repr(v);
    return slot_text(v->ob_type->tp_str(v), "__str__");
}

int PyObject_Print(PyObject *op, FILE *fp, int flags) {
    if (!op) {
        fputs("<nil>", fp);
        return 0;
    }
    // An object whose count has dropped to zero may be partly torn down, so its type is not
    // consulted.
    if (op->ob_refcnt <= 0) {
        fprintf(fp, "<refcnt %ld at %p>", (long)op->ob_refcnt, (void *)op);
        return 0;
    }
    if (op->ob_type->tp_print) return op->ob_type->tp_print(op, fp, flags);
    PyObject *s = (flags & Py_PRINT_RAW) ? PyObject_Str(op) : PyObject_Repr(op);
    if (!s) return -1;
    // Written by length, so a NUL byte inside the text does not cut the output short.
    fwrite(PyString_AS_STRING(s), 1, (size_t)PyString_GET_SIZE(s), fp);
    Py_DECREF(s);
    // The stream's error flag stays set until cleared, so an earlier write failure also makes this
    // return -1.
    return ferror(fp) ? -1 : 0;
}

// ---------------------------------------------------------------- comparison

PyObject *PyObject_RichCompare(PyObject *v, PyObject *w, int op) {
    if (!v || !w) {
        if (!PyErr_Occurred()) PyErr_BadInternalCall();
        return nullptr;
    }
    if (v->ob_type->tp_richcompare || w->ob_type->tp_richcompare) {
        PyObject *r = try_rich(v, w, op);
        // NULL passes this test as well, so an error from the slot is returned as it is; just
        // Py_NotImplemented moves on to the next step.
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    int c = builtin_3way(v, w);
    if (c == -2) return nullptr;
    if (c == 2) {
        // The pair is unknown to builtin_3way. The type's own tp_compare is next, and its raw sign
        // is enough for cmp_result.
        if (v->ob_type == w->ob_type && v->ob_type->tp_compare) {
            c = v->ob_type->tp_compare(v, w);
            if (PyErr_Occurred()) return nullptr;
        } else if (op == Py_EQ || op == Py_NE) {
            // Unrelated objects are equal only if identical. For two different objects and Py_NE
            // both sides of the outer comparison are false, so the result is True.
            return PyBool_FromLong((v == w) == (op == Py_EQ));
        } else {
            c = default_3way(v, w);
        }
    }
    return PyBool_FromLong(cmp_result(c, op));
}

int PyObject_RichCompareBool(PyObject *v, PyObject *w, int op) {
    // Identity decides equality before any slot runs, so a container finds an element even if that
    // element does not compare equal to itself.
    if (v == w) {
        if (op == Py_EQ) return 1;
        if (op == Py_NE) return 0;
    }
    PyObject *r = PyObject_RichCompare(v, w, op);
    if (!r) return -1;
    // A rich comparison may return any object. The two bool singletons are recognised directly,
    // the rest go through the truth test, which can fail with -1.
    int ok = r == Py_True ? 1 : (r == Py_False ? 0 : PyObject_IsTrue(r));
    Py_DECREF(r);
    return ok;
}

int PyObject_Compare(PyObject *v, PyObject *w) {
    if (!v || !w) {
        PyErr_BadInternalCall();
        return -1;
    }
    int c = any_3way(v, w);
    // The error mark becomes -1, the same value as "less", so callers must check PyErr_Occurred to
    // tell them apart.
    return c == -2 ? -1 : c;
}

// ---------------------------------------------------------------- hash, truth

long PyObject_Hash(PyObject *v) {
    PyTypeObject *tp = v->ob_type;
    if (!ensure_ready(tp)) return -1;
    if (tp->tp_hash) return tp->tp_hash(v);
    // A type without any comparison is equal by identity, so its address will do as hash. One that
    // defines a comparison but no hash is refused, since equal objects could then hash
    // differently.
    if (!tp->tp_compare && !tp->tp_richcompare) return _Py_HashPointer(v);
    PyErr_Format(PyExc_TypeError, "unhashable type: '%.200s'", tp->tp_name);
    return -1;
}

// Takes over the reference to the method's result and reduces it to 1 or 0, or -1 with an error
// set. NULL is accepted, so a failed call can be passed straight in.
static int truth_of_result(PyObject *r) {
    if (!r) return -1;
    int t;
    if (PyInt_Check(r) || PyLong_Check(r)) {
        t = PyInt_AsLong(r) != 0;
    } else {
        PyErr_SetString(PyExc_TypeError, "__nonzero__ should return an int");
        t = -1;
    }
    Py_DECREF(r);
    return t;
}

int PyObject_IsTrue(PyObject *v) {
    if (v == Py_True) return 1;
    if (v == Py_False || v == Py_None) return 0;
    if (PyInt_Check(v)) return PyInt_AS_LONG(v) != 0;
    if (PyLong_Check(v)) return PyLong_AsLong(v) != 0;
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v) != 0.0;
    // An old-style instance is asked for __nonzero__, then for __len__, and counts as true when it
    // has neither. Lookup errors other than AttributeError are passed on as -1.
    if (PyInstance_Check(v)) {
        PyObject *f = PyObject_GetAttrString(v, "__nonzero__");
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            f = PyObject_GetAttrString(v, "__len__");
            if (!f) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
                PyErr_Clear();
                return 1;
            }
        }
        PyObject *r = PyObject_CallObject(f, nullptr);
        Py_DECREF(f);
        return truth_of_result(r);
    }
    // For types created by a class statement the method is looked up on the type, so an entry in
    // the instance's own dictionary has no effect.
    if (v->ob_type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject *n = PyString_InternFromString("__nonzero__");
        bool has = n && _PyType_Lookup(v->ob_type, n);
        Py_XDECREF(n);
        if (has) return truth_of_result(_PyHost_CallSpecial(v, "__nonzero__", nullptr, nullptr));
    }
    // -2 stands for "no length slot", which makes the object true. It has to differ from -1, which
    // a length slot returns on failure.
    Py_ssize_t len = -2;
    if (v->ob_type->tp_as_mapping && v->ob_type->tp_as_mapping->mp_length)
        len = v->ob_type->tp_as_mapping->mp_length(v);
    else if (v->ob_type->tp_as_sequence && v->ob_type->tp_as_sequence->sq_length)
        len = v->ob_type->tp_as_sequence->sq_length(v);
    if (len == -2) return 1;
    if (len < 0) return -1;
    return len > 0;
}

int PyObject_Not(PyObject *v) {
    int t = PyObject_IsTrue(v);
    // The error value passes through unchanged; negating -1 would turn a failure into 0.
    return t < 0 ? t : !t;
}

// ---------------------------------------------------------------- items and size

PyObject *PyObject_Type(PyObject *o) {
    Py_INCREF(o->ob_type);
    return (PyObject *)o->ob_type;
}

Py_ssize_t PyObject_Size(PyObject *o) {
    if (!o) {
        PyErr_BadInternalCall();
        return -1;
    }
    // The sequence slot is preferred when a type fills both, whereas PyObject_IsTrue looks at the
    // mapping slot first.
    PySequenceMethods *sq = o->ob_type->tp_as_sequence;
    if (sq && sq->sq_length) return sq->sq_length(o);
    PyMappingMethods *mp = o->ob_type->tp_as_mapping;
    if (mp && mp->mp_length) return mp->mp_length(o);
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", o->ob_type->tp_name);
    return -1;
}

Py_ssize_t PyObject_Length(PyObject *o) { return PyObject_Size(o); }

PyObject *PyObject_GetItem(PyObject *o, PyObject *key) {
    if (!o || !key) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    // A mapping slot takes the key as it is, whatever its type. Just without one must the key be
    // an integer.
    PyMappingMethods *mp = o->ob_type->tp_as_mapping;
    if (mp && mp->mp_subscript) return mp->mp_subscript(o, key);
    PySequenceMethods *sq = o->ob_type->tp_as_sequence;
    if (sq && sq->sq_item) {
        bool ok;
        Py_ssize_t i = index_of(key, &ok);
        if (!ok) {
            // index_of sets no error for a key of the wrong type, so one is supplied here; a
            // conversion error is left in place.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "sequence index must be integer");
            return nullptr;
        }
        return PySequence_GetItem(o, i);
    }
    return type_error("'%.200s' object is unsubscriptable", o);
}

// The index of a list item assignment or deletion; false with TypeError set for a
// key that is no integer.
static bool list_index(PyObject *key, Py_ssize_t *i) {
    bool ok;
    *i = index_of(key, &ok);
    if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "list indices must be integers");
    return ok;
}

int PyObject_SetItem(PyObject *o, PyObject *key, PyObject *v) {
    if (!o || !key || !v) {
        PyErr_BadInternalCall();
        return -1;
    }
    PyMappingMethods *mp = o->ob_type->tp_as_mapping;
    if (mp && mp->mp_ass_subscript) return mp->mp_ass_subscript(o, key, v);
    if (PyList_Check(o)) {
        Py_ssize_t i;
        if (!list_index(key, &i)) return -1;
        // Index -1 in a list of three becomes 2. One that is still negative is left for
        // PyList_SetItem to reject.
        if (i < 0) i += PyList_GET_SIZE(o);
        // PyList_SetItem steals a reference, even when it fails, and the caller keeps its own.
        Py_INCREF(v);
        return PyList_SetItem(o, i, v);
    }
    type_error("'%.200s' object does not support item assignment", o);
    return -1;
}

int PyObject_DelItem(PyObject *o, PyObject *key) {
    if (!o || !key) {
        PyErr_BadInternalCall();
        return -1;
    }
    PyMappingMethods *mp = o->ob_type->tp_as_mapping;
    // One slot serves both assignment and deletion; a NULL value asks for deletion.
    if (mp && mp->mp_ass_subscript) return mp->mp_ass_subscript(o, key, nullptr);
    if (PyList_Check(o)) {
        Py_ssize_t i;
        if (!list_index(key, &i)) return -1;
        PyListObject *l = (PyListObject *)o;
        if (i < 0) i += l->ob_size;
        if (i < 0 || i >= l->ob_size) {
            PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
            return -1;
        }
        // The item is released last, after the list is whole again, because its finalizer may run
        // code that looks at this list.
        PyObject *old = l->ob_item[i];
        // Removing index 1 from [a, b, c, d] shifts to [a, c, d, d]; the size then drops to 3 and
        // the leftover slot is cleared.
        for (Py_ssize_t k = i; k + 1 < l->ob_size; k++) l->ob_item[k] = l->ob_item[k + 1];
        l->ob_size--;
        l->ob_item[l->ob_size] = nullptr;
        Py_DECREF(old);
        return 0;
    }
    type_error("'%.200s' object doesn't support item deletion", o);
    return -1;
}

// ---------------------------------------------------------------- iteration

struct SeqIter {
    // The object header has to come first, since the functions below cast between PyObject and
    // SeqIter pointers.
    PyObject_HEAD
    Py_ssize_t it_index;
    // Owned reference to the sequence, set to NULL once the end has been reached.
    PyObject *it_seq;
};

static void seqiter_dealloc(PyObject *op) {
    // it_seq is NULL for an iterator that ran to its end, so the release must accept that.
    Py_XDECREF(((SeqIter *)op)->it_seq);
    PyObject_Free(op);
}

// An iterator is its own iterator, which lets a for loop continue one that is partly used.
static PyObject *iter_self(PyObject *op) {
    Py_INCREF(op);
    return op;
}

static PyObject *seqiter_next(PyObject *op) {
    SeqIter *it = (SeqIter *)op;
    // Once exhausted the iterator stays so, even if the sequence grows later. NULL without an
    // error is the normal end.
    if (!it->it_seq) return nullptr;
    PyObject *item;
    PySequenceMethods *sq = it->it_seq->ob_type->tp_as_sequence;
    // The slot takes the C index directly. Objects without it, such as instances with __getitem__,
    // are indexed through an int object.
    if (sq && sq->sq_item) {
        item = sq->sq_item(it->it_seq, it->it_index);
    } else {
        PyObject *i = PyInt_FromSsize_t(it->it_index);
        item = i ? PyObject_GetItem(it->it_seq, i) : nullptr;
        Py_XDECREF(i);
    }
    if (item) {
        // The position moves just after a successful read, so a failing read leaves it on the same
        // item.
        it->it_index++;
        return item;
    }
    // IndexError marks the end of the sequence and is cleared along with the reference. Other
    // errors stay set, and the iterator keeps its place.
    if (PyErr_ExceptionMatches(PyExc_IndexError) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_CLEAR(it->it_seq);
    }
    return nullptr;
}

// The slots are filled by position, so adding or dropping one nullptr would move iter_self and
// seqiter_next into the wrong slots.
PyTypeObject _PyHost_SeqIter_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "iterator", sizeof(SeqIter), 0,
    seqiter_dealloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0,
    iter_self,     // tp_iter
    seqiter_next,  // tp_iternext
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject *PyObject_GetIter(PyObject *o) {
    if (!ensure_ready(o->ob_type)) return nullptr;
    getiterfunc f = o->ob_type->tp_iter;
    if (f) {
        PyObject *r = f(o);
        // Checked here so that the fault is reported at iter() with the type's name and not at the
        // first step of the loop.
        if (r && !r->ob_type->tp_iternext) {
            PyErr_Format(PyExc_TypeError, "iter() returned non-iterator of type '%.100s'",
                         r->ob_type->tp_name);
            Py_DECREF(r);
            return nullptr;
        }
        return r;
    }
    // The fallback for objects that can be indexed from 0 but have no tp_iter.
    if (PySequence_Check(o)) return _PyHost_SeqIterNew(o);
    return type_error("'%.200s' object is not iterable", o);
}

PyObject *PyIter_Next(PyObject *iter) {
    iternextfunc f = iter->ob_type->tp_iternext;
    if (!f) return type_error("'%.100s' object is not an iterator", iter);
    PyObject *r = f(iter);
    // A StopIteration becomes a plain NULL. A caller that gets NULL must ask PyErr_Occurred
    // whether the iteration ended or failed.
    if (!r && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();
    return r;
}

// ---------------------------------------------------------------- isinstance

int PyObject_IsInstance(PyObject *inst, PyObject *cls) {
    if (PyType_Check(cls)) return PyObject_TypeCheck(inst, (PyTypeObject *)cls);
    if (PyClass_Check(cls)) {
        if (!PyInstance_Check(inst)) return 0;
        // Old-style instances share one type, so the class stored in the instance is what gets
        // compared.
        return PyClass_IsSubclass((PyObject *)((PyInstanceObject *)inst)->in_class, cls);
    }
    if (PyTuple_Check(cls)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); i++) {
            int r = PyObject_IsInstance(inst, PyTuple_GET_ITEM(cls, i));
            // Both a match (1) and an error (-1) end the search. Since the call is recursive,
            // tuples may be nested.
            if (r != 0) return r;
        }
        return 0;
    }
    PyErr_SetString(PyExc_TypeError,
                    "isinstance() arg 2 must be a class, type, or tuple of classes and types");
    return -1;
}

int PyObject_IsSubclass(PyObject *derived, PyObject *cls) {
    if (PyTuple_Check(cls)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); i++) {
            int r = PyObject_IsSubclass(derived, PyTuple_GET_ITEM(cls, i));
            if (r != 0) return r;
        }
        return 0;
    }
    if (!PyType_Check(cls) && !PyClass_Check(cls)) {
        PyErr_SetString(PyExc_TypeError,
                        "issubclass() arg 2 must be a class or tuple of classes");
        return -1;
    }
    if (!PyType_Check(derived) && !PyClass_Check(derived)) {
        PyErr_SetString(PyExc_TypeError, "issubclass() arg 1 must be a class");
        return -1;
    }
    if (PyType_Check(derived) && PyType_Check(cls))
        return PyType_IsSubtype((PyTypeObject *)derived, (PyTypeObject *)cls);
    if (PyClass_Check(derived) && PyClass_Check(cls)) return PyClass_IsSubclass(derived, cls);
    // A type and an old-style class are never related, so the mixed case is "no" and not an error.
    return 0;
}

// ---------------------------------------------------------------- sequences, mappings

int PySequence_Check(PyObject *o) {
    if (!o) return 0;
    if (PyInstance_Check(o)) return PyObject_HasAttrString(o, "__getitem__");
    // A dict can be subscripted, but an integer would be looked up as a key, so it does not count
    // as a sequence.
    if (PyDict_Check(o)) return 0;
    return o->ob_type->tp_as_sequence && o->ob_type->tp_as_sequence->sq_item;
}

Py_ssize_t PySequence_Size(PyObject *o) { return PyObject_Size(o); }

PyObject *PySequence_GetItem(PyObject *o, Py_ssize_t i) {
    if (!o) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PySequenceMethods *sq = o->ob_type->tp_as_sequence;
    if (sq && sq->sq_item) {
        // The length is added once: with three items -1 becomes 2, while -5 becomes -2 and is left
        // for the slot to judge.
        if (i < 0 && sq->sq_length) {
            Py_ssize_t n = sq->sq_length(o);
            if (n < 0) return nullptr;
            i += n;
        }
        return sq->sq_item(o, i);
    }
    PyMappingMethods *mp = o->ob_type->tp_as_mapping;
    // Old-style instances alone may use the mapping slot here; for other mappings the integer
    // would act as a key and not as a position.
    if (PyInstance_Check(o) && mp && mp->mp_subscript) {
        PyObject *k = PyInt_FromSsize_t(i);
        PyObject *r = k ? mp->mp_subscript(o, k) : nullptr;
        Py_XDECREF(k);
        return r;
    }
    return type_error("'%.200s' object is unindexable", o);
}

int PySequence_Contains(PyObject *seq, PyObject *ob) {
    PySequenceMethods *sq = seq->ob_type->tp_as_sequence;
    if (sq && sq->sq_contains) return sq->sq_contains(seq, ob);
    PyObject *it = PyObject_GetIter(seq);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            // The message from PyObject_GetIter is replaced by one that fits the "in" operator;
            // other kinds of error are left alone.
            PyErr_Format(PyExc_TypeError, "argument of type '%.200s' is not iterable",
                         seq->ob_type->tp_name);
        }
        return -1;
    }
    int found = 0;
    for (PyObject *item; (item = PyIter_Next(it)) != nullptr;) {
        int c = PyObject_RichCompareBool(ob, item, Py_EQ);
        Py_DECREF(item);
        if (c != 0) {
            // c is 1 for a match or -1 for a failed comparison, and both end the search as its
            // result.
            found = c;
            break;
        }
    }
    Py_DECREF(it);
    // The loop also stops when the iterator fails, which must not be reported as "not found".
    if (found == 0 && PyErr_Occurred()) return -1;
    return found;
}

PyObject *PySequence_List(PyObject *o) {
    if (!o) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyObject *it = PyObject_GetIter(o);
    if (!it) return nullptr;
    PyObject *l = PyList_New(0);
    if (!l) {
        Py_DECREF(it);
        return nullptr;
    }
    for (PyObject *item; (item = PyIter_Next(it)) != nullptr;) {
        int r = PyList_Append(l, item);
        // PyList_Append adds its own reference, so the one from the iterator is released whether
        // or not appending worked.
        Py_DECREF(item);
        if (r < 0) {
            Py_DECREF(it);
            Py_DECREF(l);
            return nullptr;
        }
    }
    Py_DECREF(it);
    // The loop ends the same way at exhaustion and on failure. On failure the partly filled list
    // is dropped.
    if (PyErr_Occurred()) {
        Py_DECREF(l);
        return nullptr;
    }
    return l;
}

PyObject *PySequence_Tuple(PyObject *o) {
    if (!o) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    // A tuple cannot change, so an exact one is shared. An instance of a subclass is copied into a
    // plain tuple through the list below.
    if (PyTuple_CheckExact(o)) {
        Py_INCREF(o);
        return o;
    }
    if (PyList_Check(o)) return PyList_AsTuple(o);
    PyObject *l = PySequence_List(o);
    if (!l) return nullptr;
    PyObject *t = PyList_AsTuple(l);
    Py_DECREF(l);
    return t;
}

int PyMapping_Check(PyObject *o) {
    if (!o) return 0;
    if (PyInstance_Check(o)) return PyObject_HasAttrString(o, "__getitem__");
    return o->ob_type->tp_as_mapping && o->ob_type->tp_as_mapping->mp_subscript;
}

// ---------------------------------------------------------------- numbers

static PyObject *unsupported(const char *opname, PyObject *v, PyObject *w) {
    PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for %s: '%.100s' and '%.100s'",
                 opname, v->ob_type->tp_name, w->ob_type->tp_name);
    return nullptr;
}

static PyObject *int_result(long r, PyObject *v, PyObject *w) {
    // One long operand makes the result long: 2 + 3L is 5L, while 2 + 3 is a plain int.
    if (PyLong_Check(v) || PyLong_Check(w)) return PyLong_FromLong(r);
    return PyInt_FromLong(r);
}

static PyObject *overflow() {
    PyErr_SetString(PyExc_OverflowError, "integer overflow");
    return nullptr;
}

// The order of the values matters, because they index the operator names in arith.
enum class Op { Add, Sub, Mul, Div, Mod };

// Numbers are handled first. Then + may concatenate, * may repeat and % may format a string; a
// pair that fits none of these raises TypeError with both type names.
static PyObject *arith(Op op, PyObject *v, PyObject *w) {
    static const char *names[] = {"+", "-", "*", "/", "%"};
    const char *opname = names[(int)op];
    if (is_number(v) && is_number(w)) {
        if (PyFloat_Check(v) || PyFloat_Check(w)) {
            double a = PyFloat_AsDouble(v), b = PyFloat_AsDouble(w);
            switch (op) {
            case Op::Add: return PyFloat_FromDouble(a + b);
            case Op::Sub: return PyFloat_FromDouble(a - b);
            case Op::Mul: return PyFloat_FromDouble(a * b);
            case Op::Div:
                if (b == 0.0) {
                    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
                    return nullptr;
                }
                return PyFloat_FromDouble(a / b);
            case Op::Mod: {
                if (b == 0.0) {
                    PyErr_SetString(PyExc_ZeroDivisionError, "float modulo");
                    return nullptr;
                }
                double m = std::fmod(a, b);
                // fmod gives the remainder the sign of the dividend, while Python uses that of the
                // divisor: for -7.0 % 3.0 it returns -1.0, and adding 3.0 gives 2.0.
                if (m != 0.0 && ((b < 0) != (m < 0))) m += b;
                return PyFloat_FromDouble(m);
            }
            }
        }
        long a = PyInt_AsLong(v), b = PyInt_AsLong(w), r;
        switch (op) {
        case Op::Add:
            // The builtin reports overflow without performing the undefined signed operation. A
            // result that does not fit a C long raises OverflowError and is not widened.
            if (__builtin_add_overflow(a, b, &r)) return overflow();
            return int_result(r, v, w);
        case Op::Sub:
            if (__builtin_sub_overflow(a, b, &r)) return overflow();
            return int_result(r, v, w);
        case Op::Mul:
            if (__builtin_mul_overflow(a, b, &r)) return overflow();
            return int_result(r, v, w);
        case Op::Div:
        case Op::Mod: {
            if (b == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
                return nullptr;
            }
            // The quotient would be one more than LONG_MAX, which C leaves undefined, so this is
            // caught before either operator runs.
            if (b == -1 && a == LONG_MIN) return overflow();
            long q = a / b, m = a % b;
            // Floor division: the remainder takes the sign of the divisor.
            if (m != 0 && ((b < 0) != (m < 0))) {
                // C truncates toward zero: -7 / 3 gives q = -2 and m = -1. The correction makes m
                // = 2 and q = -3, and 3 * -3 + 2 is -7 again.
                m += b;
                q -= 1;
            }
            return int_result(op == Op::Div ? q : m, v, w);
        }
        }
    }
    if (op == Op::Add) {
        PySequenceMethods *sq = v->ob_type->tp_as_sequence;
        if (sq && sq->sq_concat && (PyString_Check(v) || PyList_Check(v) || PyTuple_Check(v)))
            return sq->sq_concat(v, w);
    }
    if (op == Op::Mul) {
        PyObject *seq = nullptr, *n = nullptr;
        // The count may stand on either side, so "ab" * 3 and 3 * "ab" both repeat. A float is not
        // accepted as a count.
        if (is_intlike(w) && !is_number(v)) {
            seq = v;
            n = w;
        } else if (is_intlike(v) && !is_number(w)) {
            seq = w;
            n = v;
        }
        PySequenceMethods *sq = seq ? seq->ob_type->tp_as_sequence : nullptr;
        if (sq && sq->sq_repeat) return sq->sq_repeat(seq, (Py_ssize_t)PyInt_AsLong(n));
    }
    if (op == Op::Mod && PyString_Check(v)) return PyString_Format(v, w);
    return unsupported(opname, v, w);
}

PyObject *PyNumber_Add(PyObject *v, PyObject *w) { return arith(Op::Add, v, w); }
PyObject *PyNumber_Subtract(PyObject *v, PyObject *w) { return arith(Op::Sub, v, w); }
PyObject *PyNumber_Multiply(PyObject *v, PyObject *w) { return arith(Op::Mul, v, w); }
PyObject *PyNumber_Divide(PyObject *v, PyObject *w) { return arith(Op::Div, v, w); }
PyObject *PyNumber_Remainder(PyObject *v, PyObject *w) { return arith(Op::Mod, v, w); }

PyObject *PyNumber_Negative(PyObject *o) {
    if (PyFloat_Check(o)) return PyFloat_FromDouble(-PyFloat_AS_DOUBLE(o));
    if (is_intlike(o)) {
        long a = PyInt_AsLong(o);
        // LONG_MIN has no positive counterpart in a C long.
        if (a == LONG_MIN) return overflow();
        return PyLong_Check(o) ? PyLong_FromLong(-a) : PyInt_FromLong(-a);
    }
    return type_error("bad operand type for unary -: '%.200s'", o);
}

PyObject *PyNumber_Int(PyObject *o) {
    if (!o) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (PyInt_CheckExact(o)) {
        Py_INCREF(o);
        return o;
    }
    // A subclass instance is reduced to a plain int, so True becomes 1.
    if (PyInt_Check(o)) return PyInt_FromLong(PyInt_AS_LONG(o));
    if (PyLong_Check(o)) return PyInt_FromLong(PyLong_AsLong(o));
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        // The upper bound is written as -(double)LONG_MIN because that power of two is exact as a
        // double while LONG_MAX is not; hence >= above and plain < below. The cast that follows
        // drops the fraction, so -2.7 becomes -2.
        if (std::isnan(d) || std::isinf(d) || d >= -(double)LONG_MIN || d < (double)LONG_MIN) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float to integer");
            return nullptr;
        }
        return PyInt_FromLong((long)d);
    }
    if (PyString_Check(o)) {
        const char *s = PyString_AS_STRING(o);
        char *end;
        // strtol sets errno on overflow but does not reset it on success, so an old value would
        // look like a failure.
        errno = 0;
        long v = strtol(s, &end, 10);
        while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
        // The strlen comparison catches a NUL inside the string, where strtol stops reading:
        // "12\0x" has size 4 but strlen 2. ERANGE rejects numbers too large for a C long.
        if (end == s || *end || (Py_ssize_t)strlen(s) != PyString_GET_SIZE(o) || errno == ERANGE) {
            PyObject *r = PyObject_Repr(o);
            PyErr_Format(PyExc_ValueError, "invalid literal for int() with base 10: %s",
                         r ? PyString_AS_STRING(r) : "?");
            Py_XDECREF(r);
            return nullptr;
        }
        return PyInt_FromLong(v);
    }
    return type_error("int() argument must be a string or a number, not '%.200s'", o);
}

}  // extern "C"

PyObject *_PyHost_SeqIterNew(PyObject *seq) {
    SeqIter *it = (SeqIter *)PyType_GenericAlloc(&_PyHost_SeqIter_Type, 0);
    if (!it) return nullptr;
    it->it_index = 0;
    // The iterator holds its own reference, so the sequence stays alive after the caller lets go
    // of it.
    Py_INCREF(seq);
    it->it_seq = seq;
    return (PyObject *)it;
}

// Gives C++ code the str() text without an error path: a failure is cleared and shown as
// "<error>". The text is copied by length before the Python string is released, so embedded NUL
// bytes survive.
std::string _PyHost_Str(PyObject *o) {
    PyObject *s = PyObject_Str(o);
    if (!s) {
        PyErr_Clear();
        return "<error>";
    }
    std::string r(PyString_AS_STRING(s), (size_t)PyString_GET_SIZE(s));
    Py_DECREF(s);
    return r;
}

// Works as _PyHost_Str does, but on the repr() text, so a str comes out with its quotes and
// escapes.
std::string _PyHost_Repr(PyObject *o) {
    PyObject *s = PyObject_Repr(o);
    if (!s) {
        PyErr_Clear();
        return "<error>";
    }
    std::string r(PyString_AS_STRING(s), (size_t)PyString_GET_SIZE(s));
    Py_DECREF(s);
    return r;
}
