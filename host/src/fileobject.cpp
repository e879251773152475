// File objects over C streams, and the helpers that write to any file-like object.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <string>

namespace {

// The cast checks nothing. The slots below count on being called with a file object, and the
// exported functions test PyFile_Check before they use it.
PyFileObject *as_file(PyObject *op) { return (PyFileObject *)op; }

// Returns null so that a method can raise and leave in one statement; the callers that return int
// ignore the result and return -1 themselves.
PyObject *err_closed() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// What iteration reads from the stream at a time, growing by a quarter for a line
// that does not fit.
constexpr size_t kReadAhead = 8192;

// All three pointers null is the state "no buffer", which file_iternext tests before it fills.
// Calling this with no buffer does no harm, since freeing null does nothing.
void drop_readahead(PyFileObject *f) {
    PyMem_Free(f->f_buf);
    f->f_buf = f->f_bufend = f->f_bufptr = nullptr;
}

// The read methods do not look into the read-ahead of iteration; reading past it
// would hand out the file's data out of order, so they refuse while it holds some.
bool iteration_buffered(PyFileObject *f) {
    if (f->f_buf && f->f_bufend - f->f_bufptr > 0 && f->f_buf[0] != '\0') {
        PyErr_SetString(PyExc_ValueError, "Mixing iteration and read methods would lose data");
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

// The stream is closed only when a close function was given; with a null f_close it stays open for
// whoever supplied it. The name and mode may still be null here, because PyFile_FromFile releases
// a half-built object through this path.
static void file_dealloc(PyObject *op) {
    PyFileObject *f = as_file(op);
    if (f->f_fp && f->f_close) f->f_close(f->f_fp);
    drop_readahead(f);
    Py_XDECREF(f->f_name);
    Py_XDECREF(f->f_mode);
    op->ob_type->tp_free(op);
}

static PyObject *file_repr(PyObject *op) {
    PyFileObject *f = as_file(op);
    return PyString_FromFormat("<%s file '%s', mode '%s' at %p>", f->f_fp ? "open" : "closed",
                               PyString_AsString(f->f_name), PyString_AsString(f->f_mode),
                               (void *)op);
}

// A failed C stream operation: IOError from errno, and the stream's error flag
// cleared so that the next operation starts afresh.
static PyObject *io_error(PyFileObject *f) {
    // The exception is built first because it reads errno, which later library calls may change.
    PyErr_SetFromErrno(PyExc_IOError);
    clearerr(f->f_fp);
    return nullptr;
}

static PyObject *file_write(PyObject *self, PyObject *args) {
    PyFileObject *f = as_file(self);
    if (!f->f_fp) return err_closed();
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError, "write() takes exactly 1 argument (%zd given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    PyObject *s = PyTuple_GET_ITEM(args, 0);
    const char *data;
    Py_ssize_t n;
    if (PyString_Check(s)) {
        data = PyString_AS_STRING(s);
        n = PyString_GET_SIZE(s);
    } else if (PyUnicode_Check(s)) {
        // The encoded string is treated as borrowed: its bytes are used below and nothing here
        // releases it.
        PyObject *e = _PyHost_UnicodeDefaultEncoded(s);
        if (!e) return nullptr;
        data = PyString_AS_STRING(e);
        n = PyString_GET_SIZE(e);
    } else if (s->ob_type->tp_as_buffer && s->ob_type->tp_as_buffer->bf_getreadbuffer) {
        void *p;
        // Only segment 0 is requested, and a negative length means failure, passed on as null.
        n = s->ob_type->tp_as_buffer->bf_getreadbuffer(s, 0, &p);
        if (n < 0) return nullptr;
        data = (const char *)p;
    } else {
        PyErr_Format(PyExc_TypeError, "argument 1 must be string or read-only character buffer, not %.50s",
                     s->ob_type->tp_name);
        return nullptr;
    }
    // Set after the argument checks, so a rejected argument leaves the flag as it was.
    f->f_softspace = 0;
    // A short count is the sign of failure. An empty string compares 0 with 0 and succeeds.
    if (fwrite(data, 1, (size_t)n, f->f_fp) != (size_t)n) {
        return io_error(f);
    }
    Py_RETURN_NONE;
}

// May be called repeatedly: a second call finds no stream, keeps sts at 0 and returns None.
static PyObject *file_close(PyObject *self, PyObject *) {
    PyFileObject *f = as_file(self);
    int sts = 0;
    if (f->f_fp) {
        if (f->f_close) sts = f->f_close(f->f_fp);
        // Cleared even when closing failed, since a stream must not be used after its close
        // function ran; this also keeps file_dealloc from closing it twice.
        f->f_fp = nullptr;
    }
    drop_readahead(f);
    if (sts == EOF) return PyErr_SetFromErrno(PyExc_IOError);
    // A nonzero result other than EOF is handed to the caller as an integer, which suits close
    // functions such as pclose that report an exit status.
    if (sts != 0) return PyInt_FromLong(sts);
    Py_RETURN_NONE;
}

static PyObject *file_fileno(PyObject *self, PyObject *) {
    PyFileObject *f = as_file(self);
    if (!f->f_fp) return err_closed();
    return PyInt_FromLong(fileno(f->f_fp));
}

static PyObject *file_flush(PyObject *self, PyObject *) {
    PyFileObject *f = as_file(self);
    if (!f->f_fp) return err_closed();
    if (fflush(f->f_fp) != 0) {
        return io_error(f);
    }
    Py_RETURN_NONE;
}

// readline([size]): at most size bytes when size is given and not negative.
static PyObject *file_readline(PyObject *self, PyObject *args) {
    PyFileObject *f = as_file(self);
    if (!f->f_fp) return err_closed();
    int size = -1;
    if (!PyArg_ParseTuple(args, "|i:readline", &size)) return nullptr;
    if (iteration_buffered(f)) return nullptr;
    if (size == 0) return PyString_FromString("");
    std::string line;
    int c = 0;
    // The size test comes before getc, so no byte is taken from the stream and then lost at the
    // limit. With size 3 and "abcdef\n" the result is "abc" and the next read starts at "d". A
    // newline is kept in the result.
    while ((size < 0 || (long)line.size() < size) && (c = getc(f->f_fp)) != EOF) {
        line += (char)c;
        if (c == '\n') break;
    }
    // End of file alone is no error: the bytes gathered so far are returned, or an empty string if
    // there were none. On a stream error they are discarded.
    if (c == EOF && ferror(f->f_fp)) {
        return io_error(f);
    }
    return PyString_FromStringAndSize(line.data(), (Py_ssize_t)line.size());
}

static PyObject *file_read(PyObject *self, PyObject *args) {
    PyFileObject *f = as_file(self);
    if (!f->f_fp) return err_closed();
    if (iteration_buffered(f)) return nullptr;
    long want = -1;
    if (PyTuple_GET_SIZE(args) > 0) {
        want = PyInt_AsLong(PyTuple_GET_ITEM(args, 0));
        // -1 is both a valid argument and the failure value, so only a pending exception tells
        // them apart. Any negative size means read to the end.
        if (want == -1 && PyErr_Occurred()) return nullptr;
    }
    std::string data;
    char buf[4096];
    while (want < 0 || (long)data.size() < want) {
        size_t chunk = sizeof buf;
        // The last chunk is cut to what is still wanted, so the stream never advances past the
        // request: 10000 bytes are read as 4096, 4096 and 1808.
        if (want >= 0 && (size_t)(want - (long)data.size()) < chunk) chunk = (size_t)(want - (long)data.size());
        size_t got = fread(buf, 1, chunk, f->f_fp);
        data.append(buf, got);
        // A short read means end of file or an error; the ferror test after the loop decides
        // which.
        if (got < chunk) break;
    }
    if (ferror(f->f_fp)) {
        return io_error(f);
    }
    return PyString_FromStringAndSize(data.data(), (Py_ssize_t)data.size());
}

// next(): the next line from the read-ahead buffer, which is filled from the stream
// when it runs dry; a line longer than the buffer is gathered over several fills.
static PyObject *file_iternext(PyObject *self) {
    PyFileObject *f = as_file(self);
    if (!f->f_fp) return err_closed();
    std::string line;
    size_t chunk = kReadAhead;
    for (;;) {
        // A buffer is kept only while it has unread bytes, so a null pointer is the one signal to
        // fill. That also lets read and readline work again once iteration has used up its data.
        if (!f->f_buf) {
            f->f_buf = (char *)PyMem_Malloc(chunk);
            if (!f->f_buf) {
                PyErr_NoMemory();
                return nullptr;
            }
            size_t got = fread(f->f_buf, 1, chunk, f->f_fp);
            // Bytes that arrived before an error are handed out first; the error is raised here
            // only when a fill brings nothing.
            if (got == 0 && ferror(f->f_fp)) {
                drop_readahead(f);
                return io_error(f);
            }
            f->f_bufptr = f->f_buf;
            f->f_bufend = f->f_buf + got;
        }
        size_t left = (size_t)(f->f_bufend - f->f_bufptr);
        // Drained buffers are dropped below, so nothing left at this point means the fill just
        // made returned no bytes.
        if (left == 0) {
            drop_readahead(f);
            break;  // end of file
        }
        char *nl = (char *)memchr(f->f_bufptr, '\n', left);
        // The newline belongs to the line. From "ab\ncd" this takes 3 bytes and leaves "cd" for
        // the next call, which then has to fill again to look for its end.
        size_t take = nl ? (size_t)(nl + 1 - f->f_bufptr) : left;
        line.append(f->f_bufptr, take);
        f->f_bufptr += take;
        if (f->f_bufptr == f->f_bufend) drop_readahead(f);
        if (nl) break;
        // Successive fills for one long line ask for 8192, 10240, then 12800 bytes. The size is
        // local, so the next call starts at 8192 again.
        chunk += chunk >> 2;
    }
    if (line.empty()) return nullptr;  // StopIteration, without an error
    return PyString_FromStringAndSize(line.data(), (Py_ssize_t)line.size());
}

static PyObject *file_iter(PyObject *self) {
    PyFileObject *f = as_file(self);
    if (!f->f_fp) return err_closed();
    // The file is its own iterator, so several loops over it share one position and one
    // read-ahead. The caller receives a new reference.
    Py_INCREF(self);
    return self;
}

static PyMethodDef file_methods[] = {
    {"write", (PyCFunction)file_write, METH_VARARGS, nullptr},
    {"close", (PyCFunction)file_close, METH_NOARGS, nullptr},
    {"fileno", (PyCFunction)file_fileno, METH_NOARGS, nullptr},
    {"flush", (PyCFunction)file_flush, METH_NOARGS, nullptr},
    {"readline", (PyCFunction)file_readline, METH_VARARGS, nullptr},
    {"read", (PyCFunction)file_read, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Four attributes are answered straight from the struct, and "closed" is derived from the stream
// pointer. Other names, methods included, go through the generic lookup.
static PyObject *file_getattro(PyObject *op, PyObject *name) {
    PyFileObject *f = as_file(op);
    if (PyString_Check(name)) {
        const char *n = PyString_AS_STRING(name);
        if (!strcmp(n, "softspace")) return PyInt_FromLong(f->f_softspace);
        if (!strcmp(n, "closed")) return PyBool_FromLong(f->f_fp == nullptr);
        if (!strcmp(n, "name")) {
            Py_INCREF(f->f_name);
            return f->f_name;
        }
        if (!strcmp(n, "mode")) {
            Py_INCREF(f->f_mode);
            return f->f_mode;
        }
    }
    return PyObject_GenericGetAttr(op, name);
}

static int file_setattro(PyObject *op, PyObject *name, PyObject *value) {
    if (PyString_Check(name) && !strcmp(PyString_AS_STRING(name), "softspace")) {
        // A null value is how deletion reaches this slot.
        if (!value) {
            PyErr_SetString(PyExc_TypeError, "can't delete numeric/char attribute");
            return -1;
        }
        long v = PyInt_AsLong(value);
        if (v == -1 && PyErr_Occurred()) return -1;
        as_file(op)->f_softspace = (int)v;
        return 0;
    }
    return PyObject_GenericSetAttr(op, name, value);
}

// The slots are positional, so an entry added or removed shifts every one after it.
PyTypeObject PyFile_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "file", sizeof(PyFileObject), 0,
    file_dealloc, nullptr, nullptr, nullptr, nullptr,
    file_repr,  // tp_repr
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    file_getattro, file_setattro, nullptr,
    Py_TPFLAGS_BASETYPE, "file(name[, mode[, buffering]]) -> file object",
    nullptr, nullptr, nullptr, 0,
    file_iter,      // tp_iter
    file_iternext,  // tp_iternext
    file_methods,   // tp_methods
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    PyType_GenericAlloc, nullptr, PyObject_Free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// On success the object takes over the stream and closes it with the given function, if any. On
// failure the stream still belongs to the caller: f_fp is set only after both strings exist, so
// the release above it finds none to close.
PyObject *PyFile_FromFile(FILE *fp, char *name, char *mode, int (*close)(FILE *)) {
    PyFileObject *f = (PyFileObject *)PyType_GenericAlloc(&PyFile_Type, 0);
    if (!f) return nullptr;
    f->f_name = PyString_FromString(name ? name : "?");
    f->f_mode = PyString_FromString(mode ? mode : "r");
    if (!f->f_name || !f->f_mode) {
        Py_DECREF(f);
        return nullptr;
    }
    f->f_fp = fp;
    f->f_close = close;
    f->f_softspace = 0;
    return (PyObject *)f;
}

// Returns null without an exception for a non-file or a closed file. The stream stays owned by the
// object and is unusable once that is closed.
FILE *PyFile_AsFile(PyObject *op) {
    if (!op || !PyFile_Check(op)) return nullptr;
    return as_file(op)->f_fp;
}

// The reference is borrowed, unlike the one the "name" attribute gives, so the caller must not
// release it.
PyObject *PyFile_Name(PyObject *op) {
    if (!op || !PyFile_Check(op)) return nullptr;
    return as_file(op)->f_name;
}

// Swaps in the new flag and returns the old one. Other objects are served through their
// "softspace" attribute; one that lacks it or refuses the change counts as 0 or is left alone, and
// no exception escapes.
int PyFile_SoftSpace(PyObject *f, int newflag) {
    int oldflag = 0;
    if (!f) return 0;
    if (PyFile_Check(f)) {
        oldflag = as_file(f)->f_softspace;
        as_file(f)->f_softspace = newflag;
        return oldflag;
    }
    PyObject *v = PyObject_GetAttrString(f, "softspace");
    if (!v) {
        PyErr_Clear();
    } else {
        if (PyInt_Check(v)) oldflag = (int)PyInt_AsLong(v);
        Py_DECREF(v);
    }
    v = PyInt_FromLong(newflag);
    if (!v || PyObject_SetAttrString(f, "softspace", v) != 0) PyErr_Clear();
    Py_XDECREF(v);
    return oldflag;
}

// Returns 0 on success and -1 with an exception set. A real file is printed to its C stream
// directly; anything else gets the text through its "write" method.
int PyFile_WriteObject(PyObject *v, PyObject *f, int flags) {
    if (!f) {
        PyErr_SetString(PyExc_TypeError, "writeobject with NULL file");
        return -1;
    }
    if (PyFile_Check(f)) {
        FILE *fp = PyFile_AsFile(f);
        if (!fp) {
            err_closed();
            return -1;
        }
        as_file(f)->f_softspace = 0;
        return PyObject_Print(v, fp, flags);
    }
    PyObject *writer = PyObject_GetAttrString(f, "write");
    if (!writer) return -1;
    PyObject *value;
    // Unicode is passed on unchanged, since str() would encode it and fail on characters outside
    // the default encoding.
    if ((flags & Py_PRINT_RAW) && PyUnicode_Check(v)) {
        Py_INCREF(v);
        value = v;
    } else {
        value = (flags & Py_PRINT_RAW) ? PyObject_Str(v) : PyObject_Repr(v);
    }
    if (!value) {
        Py_DECREF(writer);
        return -1;
    }
    PyObject *result = PyObject_CallFunctionObjArgs(writer, value, nullptr);
    Py_DECREF(value);
    Py_DECREF(writer);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

int PyFile_WriteString(const char *s, PyObject *f) {
    if (!f) {
        // An exception already pending is kept, as it probably explains why the file is null.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "null file for PyFile_WriteString");
        return -1;
    }
    if (PyFile_Check(f)) {
        FILE *fp = PyFile_AsFile(f);
        if (!fp) {
            err_closed();
            return -1;
        }
        fputs(s, fp);
        return 0;
    }
    // Calling a "write" method may run Python code, which must not start with an exception
    // pending.
    if (PyErr_Occurred()) return -1;
    PyObject *v = PyString_FromString(s);
    if (!v) return -1;
    // Raw mode makes the text arrive as it is; without it the repr, with quotes, would be written.
    int err = PyFile_WriteObject(v, f, Py_PRINT_RAW);
    Py_DECREF(v);
    return err;
}

}  // extern "C"
