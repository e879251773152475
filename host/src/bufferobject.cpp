// Buffer objects: views of memory (their own, foreign, or another object's buffer).
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>

namespace {

// A view comes in two kinds. With a base, b_ptr is null and the address is asked of the base at
// each use; without one, b_ptr and b_size describe fixed memory. The methods below that read the
// memory go through get_buf, which hides the difference, so a new one should do so too and must
// not keep the pointer between calls.
struct PyBufferObject {
    PyObject_HEAD
    PyObject *b_base;  // the object whose buffer this views, or NULL
    void *b_ptr;       // memory when there is no base
    Py_ssize_t b_size;  // Py_END_OF_BUFFER: up to the end of the base's buffer
    // Counts from the start of the base's buffer. get_buf ignores it when there is no base.
    Py_ssize_t b_offset;
    int b_readonly;
};

// The memory viewed now (a base's buffer may move between calls).
bool get_buf(PyBufferObject *b, void **ptr, Py_ssize_t *size) {
    if (!b->b_base) {
        *ptr = b->b_ptr;
        *size = b->b_size;
        return true;
    }
    // The slots are used without a null check because PyBuffer_FromObject, the one place that
    // creates a view with a base, has tested them.
    PyBufferProcs *pb = b->b_base->ob_type->tp_as_buffer;
    void *p;
    Py_ssize_t n = pb->bf_getreadbuffer(b->b_base, 0, &p);
    if (n < 0) return false;
    // The base may have shrunk since the view was made, so offset and size are cut to what is
    // there now. With a base of 10 bytes, offset 4 and size 20, off is 4 and n is 6. If the base
    // shrinks to 3 bytes, off becomes 3 and n 0: an empty view, not an error.
    Py_ssize_t off = b->b_offset > n ? n : b->b_offset;
    n -= off;
    if (b->b_size != Py_END_OF_BUFFER && b->b_size < n) n = b->b_size;
    *ptr = (char *)p + off;
    *size = n;
    return true;
}

// Checks the range and fills the record. The new object takes its own reference to base, which may
// be null, but merely stores ptr. Py_END_OF_BUFFER is the one negative size let through.
PyObject *new_buffer(PyObject *base, void *ptr, Py_ssize_t size, Py_ssize_t offset, int readonly) {
    if (size < 0 && size != Py_END_OF_BUFFER) {
        PyErr_SetString(PyExc_ValueError, "size must be zero or positive");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "offset must be zero or positive");
        return nullptr;
    }
    PyBufferObject *b = (PyBufferObject *)PyType_GenericAlloc(&PyBuffer_Type, 0);
    if (!b) return nullptr;
    Py_XINCREF(base);
    b->b_base = base;
    b->b_ptr = ptr;
    b->b_size = size;
    b->b_offset = offset;
    b->b_readonly = readonly;
    return (PyObject *)b;
}

}  // namespace

extern "C" {

// b_ptr is not freed: it is either memory the caller supplied or, from PyBuffer_New, part of this
// same block.
static void buffer_dealloc(PyObject *op) {
    Py_XDECREF(((PyBufferObject *)op)->b_base);
    PyObject_Free(op);
}

static PyObject *buffer_repr(PyObject *op) {
    PyBufferObject *b = (PyBufferObject *)op;
    void *p;
    Py_ssize_t n;
    if (!get_buf(b, &p, &n)) return nullptr;
    return PyString_FromFormat("<%s buffer ptr %p, size %zd at %p>",
                               b->b_readonly ? "read-only" : "read-write", p, n, (void *)op);
}

// Copies the viewed bytes into a new string, which therefore stays unchanged if the memory changes
// later.
static PyObject *buffer_str(PyObject *op) {
    void *p;
    Py_ssize_t n;
    if (!get_buf((PyBufferObject *)op, &p, &n)) return nullptr;
    return PyString_FromStringAndSize((const char *)p, n);
}

static Py_ssize_t buffer_length(PyObject *op) {
    void *p;
    Py_ssize_t n;
    if (!get_buf((PyBufferObject *)op, &p, &n)) return -1;
    return n;
}

static PyObject *buffer_item(PyObject *op, Py_ssize_t i) {
    void *p;
    Py_ssize_t n;
    if (!get_buf((PyBufferObject *)op, &p, &n)) return nullptr;
    // The bound is the size found in this call, so an index that was good earlier can fail after
    // the base has shrunk.
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "buffer index out of range");
        return nullptr;
    }
    return PyString_FromStringAndSize((const char *)p + i, 1);
}

static PySequenceMethods buffer_as_sequence = {buffer_length, nullptr, nullptr, buffer_item, nullptr};

static Py_ssize_t buffer_getreadbuf(PyObject *op, Py_ssize_t idx, void **pp) {
    if (idx != 0) {
        PyErr_SetString(PyExc_SystemError, "accessing non-existent buffer segment");
        return -1;
    }
    Py_ssize_t n;
    if (!get_buf((PyBufferObject *)op, pp, &n)) return -1;
    return n;
}

static Py_ssize_t buffer_getwritebuf(PyObject *op, Py_ssize_t idx, void **pp) {
    // Views made from an object are created read-only, so a pointer for writing is given out only
    // for memory without a base. This matters because get_buf asks the base for its read buffer,
    // which need not be writable.
    if (((PyBufferObject *)op)->b_readonly) {
        PyErr_SetString(PyExc_TypeError, "buffer is read-only");
        return -1;
    }
    return buffer_getreadbuf(op, idx, pp);
}

// A buffer is one segment, and a failing base gives -1. lenp may be null, as in the call from
// PyBuffer_FromObject.
static Py_ssize_t buffer_getsegcount(PyObject *op, Py_ssize_t *lenp) {
    void *p;
    Py_ssize_t n;
    if (!get_buf((PyBufferObject *)op, &p, &n)) return -1;
    if (lenp) *lenp = n;
    return 1;
}

static Py_ssize_t buffer_getcharbuf(PyObject *op, Py_ssize_t idx, char **pp) {
    return buffer_getreadbuf(op, idx, (void **)pp);
}

static PyBufferProcs buffer_as_buffer = {buffer_getreadbuf, buffer_getwritebuf,
                                         buffer_getsegcount, buffer_getcharbuf};

PyTypeObject PyBuffer_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "buffer", sizeof(PyBufferObject), 0,
    buffer_dealloc, nullptr, nullptr, nullptr, nullptr,
    buffer_repr,  // tp_repr
    nullptr,
    &buffer_as_sequence,  // tp_as_sequence
    nullptr, nullptr, nullptr,
    buffer_str,  // tp_str
    nullptr, nullptr,
    &buffer_as_buffer,  // tp_as_buffer
    Py_TPFLAGS_DEFAULT, nullptr,
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};

PyObject *PyBuffer_FromObject(PyObject *base, Py_ssize_t offset, Py_ssize_t size) {
    PyBufferProcs *pb = base ? base->ob_type->tp_as_buffer : nullptr;
    if (!pb || !pb->bf_getreadbuffer || !pb->bf_getsegcount) {
        PyErr_SetString(PyExc_TypeError, "buffer object expected");
        return nullptr;
    }
    // An error result of -1 also fails this test and is reported as the same TypeError.
    if (pb->bf_getsegcount(base, nullptr) != 1) {
        PyErr_SetString(PyExc_TypeError, "single-segment buffer object expected");
        return nullptr;
    }
    // A buffer of a buffer views the underlying object directly.
    if (PyBuffer_Check(base) && ((PyBufferObject *)base)->b_base) {
        PyBufferObject *b = (PyBufferObject *)base;
        Py_ssize_t base_size = b->b_size;
        // Translates the request into the underlying object's coordinates and keeps it inside the
        // inner view. With an inner view at offset 10 of size 20, asking for offset 5 to the end
        // gives offset 15 and left = 20 - (15 - 10) = 15, so size 15. Asking for offset 25 makes
        // left -5, raised to 0: an empty view.
        offset += b->b_offset;
        if (base_size != Py_END_OF_BUFFER) {
            Py_ssize_t left = base_size - (offset - b->b_offset);
            if (left < 0) left = 0;
            if (size == Py_END_OF_BUFFER || size > left) size = left;
        }
        // The new view refers to the underlying object, so the intermediate buffer may go away
        // first.
        base = b->b_base;
    }
    return new_buffer(base, nullptr, size, offset, 1);
}

// Just the pointer is kept: the caller must keep the memory valid for as long as the buffer object
// is in use. The same holds for PyBuffer_FromReadWriteMemory.
PyObject *PyBuffer_FromMemory(void *ptr, Py_ssize_t size) {
    return new_buffer(nullptr, ptr, size, 0, 1);
}

PyObject *PyBuffer_FromReadWriteMemory(void *ptr, Py_ssize_t size) {
    return new_buffer(nullptr, ptr, size, 0, 0);
}

PyObject *PyBuffer_New(Py_ssize_t size) {
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "size must be zero or positive");
        return nullptr;
    }
    // The memory follows the record in the same block.
    PyBufferObject *b = (PyBufferObject *)PyObject_Malloc(sizeof(PyBufferObject) + (size_t)size);
    if (!b) return PyErr_NoMemory();
    // Clears the contents and also leaves b_base null and b_offset 0, which marks the record as
    // plain memory for get_buf.
    memset(b, 0, sizeof(PyBufferObject) + (size_t)size);
    b->ob_type = &PyBuffer_Type;
    // b + 1 is the first byte after the record, where the contents begin. They are released
    // together with the record in buffer_dealloc.
    b->b_ptr = (void *)(b + 1);
    b->b_size = size;
    b->b_readonly = 0;
    _Py_NewReference((PyObject *)b);
    return (PyObject *)b;
}

}  // extern "C"
