/* Services for the client's own input loop and variable editing: waiting for
 * input on a file and the debug connection at once, copying data into a
 * writable buffer, and writing edited frame locals back. They share no state
 * with the tracer. */
#include "clientsupport.h"
#include "../support/cu_alloc.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The descriptors needing more pollfd records than this are rare (a debug
 * connection is one or two sockets); only they cost an allocation. */
#define kPollStackSlots 8

long client_file_buffer_count(FILE *stream)
{
#if defined(__GLIBC__)
    return (long)(stream->_IO_read_end - stream->_IO_read_ptr);
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    return stream->_r > 0 ? (long)stream->_r : 0;
#else
    (void)stream;
    return 0;
#endif
}

/* Iterating over a file (next()) reads ahead into the file object's own buffer,
 * leaving the stream empty: those bytes are ready too, and a wait for the
 * descriptor would block with them unread. */
static long iteration_buffer_count(PyObject *file)
{
    PyFileObject *f = (PyFileObject *)file;
    return f->f_buf != NULL ? (long)(f->f_bufend - f->f_bufptr) : 0;
}

int *client_fd_array(PyObject *list, Py_ssize_t *count)
{
    if (!PyList_CheckExact(list)) {
        PyErr_BadInternalCall();
        return NULL;
    }
    Py_ssize_t n = PyList_GET_SIZE(list);
    Py_ssize_t slots = n > 0 ? n : 1;
    int *fds = (int *)CU_Malloc((size_t)slots * sizeof(int));
    if (fds == NULL)
        return (int *)qd_out_of_memory();
    for (Py_ssize_t i = 0; i < slots; i++) {
        /* A fileno method may change the list; what it took out counts as no
         * descriptor rather than being read past the list's end. */
        if (i >= PyList_GET_SIZE(list)) {
            fds[i] = -1;
            continue;
        }
        PyObject *item = PyList_GET_ITEM(list, i);
        Py_INCREF(item);
        PyObject *result = PyObject_CallMethod(item, (char *)"fileno", NULL);
        Py_DECREF(item);
        if (result == NULL) {
            CU_Free(fds);
            return NULL;
        }
        long fd = PyInt_AsLong(result);
        Py_DECREF(result);
        if (fd == -1 && PyErr_Occurred()) {
            CU_Free(fds);
            return NULL;
        }
        /* Cut to an int, a large number would name some other descriptor. */
        if (fd > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "file descriptor out of range");
            CU_Free(fds);
            return NULL;
        }
        fds[i] = fd < 0 ? -1 : (int)fd;
    }
    *count = slots;
    return fds;
}

/* poll rather than select: a select read set holds descriptors below 1024
 * only, and a process with many files open gets larger ones. */
int client_wait_on_stdin(FILE *stream, const int *fds, Py_ssize_t count)
{
    int file_fd = fileno(stream);
    if (file_fd < 0)
        return kWaitFailed;
    struct pollfd stack_set[kPollStackSlots];
    struct pollfd *set = stack_set;
    if (count + 1 > kPollStackSlots) {
        set = (struct pollfd *)CU_Malloc((size_t)(count + 1) * sizeof(struct pollfd));
        if (set == NULL)
            return kWaitFailed;
    }
    nfds_t n = 0;
    set[n].fd = file_fd;
    set[n].events = POLLIN;
    n++;
    for (Py_ssize_t i = 0; i < count; i++) {
        if (fds[i] < 0)
            continue;
        set[n].fd = fds[i];
        set[n].events = POLLIN;
        n++;
    }
    int result = kWaitFailed;
    for (;;) {
        for (nfds_t i = 0; i < n; i++)
            set[i].revents = 0;
        int ready = poll(set, n, -1);
        if (ready < 0 && errno == EINTR) {
            errno = 0;
            continue;
        }
        if (ready <= 0)
            break;
        /* select fails on a descriptor that is not open; so does this wait. */
        int bad = 0;
        for (nfds_t i = 0; i < n; i++)
            bad |= (set[i].revents & POLLNVAL) != 0;
        if (bad)
            break;
        /* Hang-up and error count as ready, as select reports them readable:
         * the read that follows returns at once. */
        result = set[0].revents != 0 ? kWaitFileReady : kWaitOtherReady;
        break;
    }
    if (set != stack_set)
        CU_Free(set);
    return result;
}

PyObject *meth_wait_for_input(PyObject *, PyObject *args)
{
    PyObject *file;
    PyObject *list;
    if (!PyArg_ParseTuple(args, "OO!", &file, &PyList_Type, &list))
        return NULL;
    FILE *stream = PyFile_AsFile(file);
    if (stream == NULL) {
        PyErr_Clear();
        return PyInt_FromLong(-1);
    }
    long buffered = client_file_buffer_count(stream) + iteration_buffer_count(file);
    if (buffered != 0)
        return PyInt_FromLong(buffered);
    Py_ssize_t count = 0;
    int *fds = client_fd_array(list, &count);
    if (fds == NULL)
        return NULL;
    /* A fileno method may have closed the file, and its stream with it. */
    stream = PyFile_AsFile(file);
    int status = stream != NULL ? client_wait_on_stdin(stream, fds, count) : kWaitFailed;
    CU_Free(fds);
    if (status == kWaitFileReady)
        return PyInt_FromLong(1);
    if (status == kWaitOtherReady)
        return PyInt_FromLong(0);
    return PyInt_FromLong(-1);
}

PyObject *meth_copy_into_buffer(PyObject *, PyObject *args)
{
    char *buffer;
    int length;
    int offset;
    const char *data;
    int data_length;
    if (!PyArg_ParseTuple(args, "w#is#", &buffer, &length, &offset, &data, &data_length))
        return NULL;
    if (offset < 0 || offset > length) {
        PyErr_Format(PyExc_ValueError, "offset %d is outside the buffer of %d bytes", offset,
                     length);
        return NULL;
    }
    int count = data_length < length - offset ? data_length : length - offset;
    /* The data may be a view of the buffer itself. */
    if (count > 0)
        memmove(buffer + offset, data, (size_t)count);
    return PyInt_FromLong(count);
}

PyObject *meth_locals_to_fast(PyObject *, PyObject *args)
{
    PyObject *frame;
    if (!PyArg_ParseTuple(args, "O!:locals_to_fast", &PyFrame_Type, &frame))
        return NULL;
    PyFrame_LocalsToFast((PyFrameObject *)frame, 0);
    Py_RETURN_NONE;
}

PyObject *meth_pyframe_locals_to_fast(PyObject *, PyObject *args)
{
    PyObject *frame;
    int clear;
    if (!PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", &PyFrame_Type, &frame, &clear))
        return NULL;
    PyFrame_LocalsToFast((PyFrameObject *)frame, clear);
    Py_RETURN_NONE;
}

/* ---------------------------------------------------------------- locals around a stop */

/* A client that reads frame.f_locals at a stop makes the interpreter fill the
 * frame's locals dictionary (FastToLocals), and nothing empties it again: it
 * would keep every local alive until the frame ends, so that a `del` in the
 * program frees nothing. Each frame of the stopped stack is therefore given
 * back, when the program resumes, the dictionary state it had when the stop
 * began:
 *   - a function frame that had none loses the one the client made;
 *   - a frame whose dictionary mirrors its slots and already had one (the
 *     program called locals(), and may hold the dictionary) gets its old
 *     contents back, as the program would see them untraced;
 *   - a frame whose dictionary is its namespace (a class body) but that has
 *     free variables gets the entries of those names back: FastToLocals
 *     copies the enclosing function's variables into the class.
 * The client's locals_to_fast runs inside the stop, before any of this. */

enum { kLocalsWereNone = 1, kLocalsContents = 2, kLocalsFreeNames = 3 };

static int frame_has_slots(PyFrameObject *f)
{
    PyCodeObject *co = f->f_code;
    return (co->co_flags & CO_OPTIMIZED) || co->co_nlocals > 0 ||
           (PyTuple_Check(co->co_cellvars) && PyTuple_GET_SIZE(co->co_cellvars) > 0);
}

static int free_count(PyFrameObject *f)
{
    PyObject *frees = f->f_code->co_freevars;
    return frees != NULL && PyTuple_Check(frees) ? (int)PyTuple_GET_SIZE(frees) : 0;
}

/* The entries of the free variables' names in a namespace (new dict), or
 * NULL when out of memory. */
static PyObject *free_name_entries(PyFrameObject *f)
{
    PyObject *saved = PyDict_New();
    if (saved == NULL)
        return NULL;
    PyObject *frees = f->f_code->co_freevars;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(frees); i++) {
        PyObject *name = PyTuple_GET_ITEM(frees, i);
        PyObject *v = PyDict_GetItem(f->f_locals, name);
        if (v != NULL && PyDict_SetItem(saved, name, v) < 0) {
            Py_DECREF(saved);
            return NULL;
        }
    }
    return saved;
}

static int guard_add(LocalsGuard *g, PyFrameObject *f, int kind, PyObject *saved)
{
    if (g->count == g->capacity) {
        size_t capacity = g->capacity * 2;
        LocalsGuardEntry *items;
        if (g->items == g->first) {
            items = (LocalsGuardEntry *)CU_Malloc(capacity * sizeof(LocalsGuardEntry));
            if (items != NULL)
                memcpy(items, g->first, sizeof g->first);
        } else {
            items = (LocalsGuardEntry *)CU_Realloc(g->items, capacity * sizeof(LocalsGuardEntry));
        }
        if (items == NULL)
            return 0;
        g->items = items;
        g->capacity = capacity;
    }
    Py_INCREF(f);
    g->items[g->count].frame = f;
    g->items[g->count].kind = kind;
    g->items[g->count].saved = saved;
    g->count++;
    return 1;
}

void client_guard_begin(LocalsGuard *g, PyFrameObject *stopped)
{
    g->items = g->first;
    g->count = 0;
    g->capacity = sizeof g->first / sizeof g->first[0];
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    for (PyFrameObject *f = stopped; f != NULL; f = f->f_back) {
        int kind = 0;
        PyObject *saved = NULL;
        if (frame_has_slots(f)) {
            if (f->f_locals == NULL) {
                if (f->f_code->co_flags & CO_OPTIMIZED)
                    kind = kLocalsWereNone;
            } else if (PyDict_Check(f->f_locals)) {
                saved = PyDict_Copy(f->f_locals);
                kind = kLocalsContents;
            }
        } else if (free_count(f) > 0 && f->f_locals != NULL && f->f_locals != f->f_globals &&
                   PyDict_Check(f->f_locals)) {
            saved = free_name_entries(f);
            kind = kLocalsFreeNames;
        }
        if (kind == 0)
            continue;
        /* Out of memory: the frames left are not given back their state. */
        if ((kind != kLocalsWereNone && saved == NULL) || !guard_add(g, f, kind, saved)) {
            Py_XDECREF(saved);
            PyErr_Clear();
            break;
        }
    }
    PyErr_Restore(exc_type, exc_value, exc_tb);
}

/* Whether two dictionaries hold the same keys with the same values, by
 * identity: comparing values would run the program's __eq__. */
static int same_entries(PyObject *a, PyObject *b)
{
    if (PyDict_Size(a) != PyDict_Size(b))
        return 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(a, &pos, &key, &value)) {
        if (PyDict_GetItem(b, key) != value)
            return 0;
    }
    return 1;
}

static void restore_free_names(PyFrameObject *f, PyObject *saved)
{
    PyObject *frees = f->f_code->co_freevars;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(frees); i++) {
        PyObject *name = PyTuple_GET_ITEM(frees, i);
        PyObject *was = PyDict_GetItem(saved, name);
        PyObject *now = PyDict_GetItem(f->f_locals, name);
        if (was == now)
            continue;
        if (was != NULL)
            PyDict_SetItem(f->f_locals, name, was);
        else
            PyDict_DelItem(f->f_locals, name);
    }
}

void client_guard_end(LocalsGuard *g)
{
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    for (size_t i = 0; i < g->count; i++) {
        PyFrameObject *f = g->items[i].frame;
        PyObject *saved = g->items[i].saved;
        PyObject *locals = f->f_locals;
        switch (g->items[i].kind) {
        case kLocalsWereNone:
            Py_CLEAR(f->f_locals);
            break;
        case kLocalsContents:
            /* The same dictionary object: the program may hold it. */
            if (locals != NULL && PyDict_Check(locals) && !same_entries(locals, saved)) {
                PyDict_Clear(locals);
                PyDict_Update(locals, saved);
            }
            break;
        case kLocalsFreeNames:
            if (locals != NULL && PyDict_Check(locals))
                restore_free_names(f, saved);
            break;
        }
        Py_XDECREF(saved);
        Py_DECREF(f);
        PyErr_Clear();
    }
    if (g->items != g->first)
        CU_Free(g->items);
    g->items = NULL;
    g->count = 0;
    PyErr_Restore(exc_type, exc_value, exc_tb);
}
