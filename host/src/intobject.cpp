// Numbers: int (with the small-int cache made at start-up), bool, float and a long
// that holds a machine word.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <cstring>

namespace {

// Makes and reads the number objects. The constructors called from Python take their first
// argument, convert it through the generic number calls and finish in the matching C function,
// such as PyInt_FromLong or PyBool_FromLong. Ints from -5 to 256 are shared through small_ints
// once _PyHost_InitIntCache has filled it; until then PyInt_FromLong simply allocates. The hash
// functions agree on whole values, so 1, 1L, 1.0 and True all hash to 1, and none returns -1, the
// error signal.
constexpr long kSmallMin = -5, kSmallMax = 257;
// Slot v - kSmallMin holds v, so -5 is in slot 0 and 256 in slot 261. The array owns one reference
// to each entry, which keeps the shared ints alive.
PyIntObject *small_ints[kSmallMax - kSmallMin];

// The value has the range of a C long, so it can be read back as one without an overflow check.
struct PyLongObject {
    PyObject_HEAD
    long value;
};

}  // namespace

extern "C" {

// ---------------------------------------------------------------- int

static void int_dealloc(PyObject *op) {
    // A plain int came from PyObject_Malloc and goes back the same way; a subclass may have
    // another allocator, so its own tp_free decides.
    if (PyInt_CheckExact(op))
        PyObject_Free(op);
    else
        op->ob_type->tp_free(op);
}

static PyObject *int_repr(PyObject *op) {
    return PyString_FromFormat("%ld", ((PyIntObject *)op)->ob_ival);
}

// A hash of -1 means failure, so -1 is moved to -2. It then collides with the hash of -2, which is
// harmless because equality still tells the two apart. bool uses this function too.
static long int_hash(PyObject *op) {
    long x = ((PyIntObject *)op)->ob_ival;
    return x == -1 ? -2 : x;
}

static PyObject *int_new(PyTypeObject *, PyObject *args, PyObject *) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return PyInt_FromLong(0);
    return PyNumber_Int(PyTuple_GET_ITEM(args, 0));
}

// The record is filled by position: adding or dropping one nullptr moves every later entry into
// the wrong slot.
PyTypeObject PyInt_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "int", sizeof(PyIntObject), 0,
    int_dealloc, nullptr, nullptr, nullptr, nullptr,
    int_repr,  // tp_repr
    nullptr, nullptr, nullptr,
    int_hash,  // tp_hash
    nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_BASETYPE, "int(x) -> integer",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, 0, nullptr, nullptr,
    int_new,  // tp_new
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Returns a new reference in both cases, or NULL with MemoryError set.
PyObject *PyInt_FromLong(long v) {
    // The upper bound is exclusive: 256 is shared, 257 is a new object on each call. The test for
    // an empty slot is what lets the cache be filled through this same function.
    if (v >= kSmallMin && v < kSmallMax && small_ints[v - kSmallMin]) {
        PyObject *o = (PyObject *)small_ints[v - kSmallMin];
        Py_INCREF(o);
        return o;
    }
    PyIntObject *o = (PyIntObject *)PyObject_Malloc(sizeof(PyIntObject));
    if (!o) return PyErr_NoMemory();
    o->ob_type = &PyInt_Type;
    o->ob_ival = v;
    _Py_NewReference((PyObject *)o);
    return (PyObject *)o;
}

PyObject *PyInt_FromSsize_t(Py_ssize_t v) { return PyInt_FromLong((long)v); }

long PyInt_GetMax(void) { return LONG_MAX; }

// -1 is both a valid value and the failure result, so a caller that gets -1 must ask
// PyErr_Occurred.
long PyInt_AsLong(PyObject *op) {
    if (op && PyInt_Check(op)) return PyInt_AS_LONG(op);
    if (op && PyLong_Check(op)) return ((PyLongObject *)op)->value;
    if (op && PyFloat_Check(op)) {
        double d = PyFloat_AS_DOUBLE(op);
        // LONG_MAX has no exact double with a 64-bit long and would round up to 2^63, which does
        // not fit. Negating LONG_MIN gives exactly 2^63, used as an exclusive bound. NaN fails
        // both comparisons and ends in OverflowError; 2.9 is cut to 2.
        if (d >= (double)LONG_MIN && d < -(double)LONG_MIN) return (long)d;
        PyErr_SetString(PyExc_OverflowError, "long int too large to convert to int");
        return -1;
    }
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return -1;
}

Py_ssize_t PyInt_AsSsize_t(PyObject *op) { return (Py_ssize_t)PyInt_AsLong(op); }

// ---------------------------------------------------------------- bool

static PyObject *bool_repr(PyObject *op) {
    return PyString_FromString(((PyIntObject *)op)->ob_ival ? "True" : "False");
}

// Both bools are static objects. A count of zero means that somebody released a reference they did
// not own, and static storage can't be freed, so the process stops here.
static void bool_dealloc(PyObject *) {
    fprintf(stderr, "deallocating True or False\n");
    abort();
}

static PyObject *bool_new(PyTypeObject *, PyObject *args, PyObject *) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return PyBool_FromLong(0);
    int t = PyObject_IsTrue(PyTuple_GET_ITEM(args, 0));
    // Finding the truth value can run Python code and raise; that error is passed on.
    if (t < 0) return nullptr;
    return PyBool_FromLong(t);
}

// With the layout of an int and int as its base, a bool is accepted wherever an int is read:
// PyInt_AsLong gives 1 for True.
PyTypeObject PyBool_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "bool", sizeof(PyIntObject), 0,
    bool_dealloc, nullptr, nullptr, nullptr, nullptr,
    bool_repr,  // tp_repr
    nullptr, nullptr, nullptr,
    int_hash,   // tp_hash
    nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_DEFAULT, "bool(x) -> bool",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
    &PyInt_Type,  // tp_base
    nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    bool_new,  // tp_new
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The count starts at 1, a reference nobody gives back, so balanced use never brings it to zero.
PyIntObject _Py_ZeroStruct = {_PyObject_EXTRA_INIT 1, &PyBool_Type, 0};
PyIntObject _Py_TrueStruct = {_PyObject_EXTRA_INIT 1, &PyBool_Type, 1};

PyObject *PyBool_FromLong(long ok) {
    PyObject *r = ok ? Py_True : Py_False;
    Py_INCREF(r);
    return r;
}

// ---------------------------------------------------------------- float

static void float_dealloc(PyObject *op) {
    if (PyFloat_CheckExact(op))
        PyObject_Free(op);
    else
        op->ob_type->tp_free(op);
}

// repr uses 17 significant digits and str 12, as 2.5 does; both keep a ".0" on integers.
static PyObject *float_format(PyObject *op, int precision) {
    char buf[64];
    double d = PyFloat_AS_DOUBLE(op);
    // NaN and the infinities are handled first: their text has no point or exponent, so the test
    // below would add ".0" to it.
    if (std::isnan(d)) return PyString_FromString("nan");
    if (std::isinf(d)) return PyString_FromString(d > 0 ? "inf" : "-inf");
    // With 17 digits 0.1 shows as 0.10000000000000001, with 12 as 0.1. The longest text is about
    // 24 characters, which leaves room for the suffix.
    snprintf(buf, sizeof buf, "%.*g", precision, d);
    // 3.0 is printed as "3" and becomes "3.0"; "1e+20" already reads as a float and stays.
    if (!strpbrk(buf, ".eE")) strcat(buf, ".0");
    return PyString_FromString(buf);
}

static PyObject *float_repr(PyObject *op) { return float_format(op, 17); }
static PyObject *float_str(PyObject *op) { return float_format(op, 12); }

static long float_hash(PyObject *op) {
    double d = PyFloat_AS_DOUBLE(op);
    double ip;
    // Whole values must hash like the equal int, or 1 and 1.0 would be different dict keys. The
    // range test comes before the cast, which is undefined for values that don't fit; infinity has
    // a zero fraction and is turned away by it.
    if (std::modf(d, &ip) == 0.0 && ip >= (double)LONG_MIN && ip < -(double)LONG_MIN) {
        long x = (long)ip;
        return x == -1 ? -2 : x;
    }
    unsigned long bits;
    memcpy(&bits, &d, sizeof bits);
    // Folds the upper half into the lower, since simple fractions have only zeros there: 0.5 is
    // 0x3FE0000000000000 and gives 0x3FE000003FE00000. This needs a long as wide as a double.
    long x = (long)(bits ^ (bits >> 32));
    return x == -1 ? -2 : x;
}

static PyObject *float_new(PyTypeObject *, PyObject *args, PyObject *) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return PyFloat_FromDouble(0.0);
    double d = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 0));
    // float(-1) also gives -1.0, so only a pending error tells failure from that value.
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(d);
}

PyTypeObject PyFloat_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "float", sizeof(PyFloatObject), 0,
    float_dealloc, nullptr, nullptr, nullptr, nullptr,
    float_repr,  // tp_repr
    nullptr, nullptr, nullptr,
    float_hash,  // tp_hash
    nullptr,
    float_str,   // tp_str
    nullptr, nullptr, nullptr,
    Py_TPFLAGS_BASETYPE, "float(x) -> floating point number",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, 0, nullptr, nullptr,
    float_new,  // tp_new
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject *PyFloat_FromDouble(double v) {
    PyFloatObject *o = (PyFloatObject *)PyObject_Malloc(sizeof(PyFloatObject));
    if (!o) return PyErr_NoMemory();
    o->ob_type = &PyFloat_Type;
    o->ob_fval = v;
    _Py_NewReference((PyObject *)o);
    return (PyObject *)o;
}

// Ints and longs are widened, which rounds beyond 2^53: 2^53 + 1 comes back as 2^53. Failure is
// -1.0 with TypeError set.
double PyFloat_AsDouble(PyObject *op) {
    if (op && PyFloat_Check(op)) return PyFloat_AS_DOUBLE(op);
    if (op && PyInt_Check(op)) return (double)PyInt_AS_LONG(op);
    if (op && PyLong_Check(op)) return (double)((PyLongObject *)op)->value;
    PyErr_SetString(PyExc_TypeError, "a float is required");
    return -1.0;
}

// ---------------------------------------------------------------- long

static PyObject *long_repr(PyObject *op) {
    return PyString_FromFormat("%ldL", ((PyLongObject *)op)->value);
}

static PyObject *long_str(PyObject *op) {
    return PyString_FromFormat("%ld", ((PyLongObject *)op)->value);
}

static long long_hash(PyObject *op) {
    long x = ((PyLongObject *)op)->value;
    return x == -1 ? -2 : x;
}

static PyObject *long_new(PyTypeObject *, PyObject *args, PyObject *) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return PyLong_FromLong(0);
    PyObject *i = PyNumber_Int(PyTuple_GET_ITEM(args, 0));
    if (!i) return nullptr;
    // The number is copied out before the temporary object, which may be the last holder of it, is
    // released.
    long v = PyInt_AsLong(i);
    Py_DECREF(i);
    return PyLong_FromLong(v);
}

PyTypeObject PyLong_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "long", sizeof(PyLongObject), 0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    long_repr,  // tp_repr
    nullptr, nullptr, nullptr,
    long_hash,  // tp_hash
    nullptr,
    long_str,   // tp_str
    nullptr, nullptr, nullptr,
    Py_TPFLAGS_BASETYPE, "long(x) -> long integer",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, 0, nullptr, nullptr,
    long_new,  // tp_new
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The generic allocator sets the type and the reference count, so only the value is left to fill
// in.
PyObject *PyLong_FromLong(long v) {
    PyLongObject *o = (PyLongObject *)PyType_GenericAlloc(&PyLong_Type, 0);
    if (!o) return nullptr;
    o->value = v;
    return (PyObject *)o;
}

// Unlike PyInt_AsLong, this refuses floats with TypeError.
long PyLong_AsLong(PyObject *op) {
    if (op && PyLong_Check(op)) return ((PyLongObject *)op)->value;
    if (op && PyInt_Check(op)) return PyInt_AS_LONG(op);
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return -1;
}

}  // extern "C"

void _PyHost_InitIntCache() {
    for (long v = kSmallMin; v < kSmallMax; v++) {
        // A second call keeps the objects already handed out instead of replacing them.
        if (small_ints[v - kSmallMin]) continue;
        // The slot is still empty, so this allocates, and the array keeps the new reference. If it
        // fails, the slot stays null and that value is simply not shared.
        small_ints[v - kSmallMin] = (PyIntObject *)PyInt_FromLong(v);
    }
}
