/* Services for the client's own input loop and variable editing: waiting for
 * input on a file and the debug connection at once, copying data into a
 * writable buffer, and writing edited frame locals back. They share no state
 * with the tracer. */
#include "tracer.h"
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

long GetFileBufferCount(FILE *stream)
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

int *CreateFDArray(PyObject *list, Py_ssize_t *count)
{
    if (!PyList_CheckExact(list)) {
        PyErr_BadInternalCall();
        return NULL;
    }
    Py_ssize_t n = PyList_GET_SIZE(list);
    Py_ssize_t slots = n > 0 ? n : 1;
    int *fds = (int *)CU_Malloc((size_t)slots * sizeof(int));
    if (fds == NULL)
        return (int *)__tracer_out_of_memory();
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
int WaitOnStdin(FILE *stream, const int *fds, Py_ssize_t count)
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

PyObject *WrapWaitForInput(PyObject *, PyObject *args)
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
    long buffered = GetFileBufferCount(stream) + iteration_buffer_count(file);
    if (buffered != 0)
        return PyInt_FromLong(buffered);
    Py_ssize_t count = 0;
    int *fds = CreateFDArray(list, &count);
    if (fds == NULL)
        return NULL;
    /* A fileno method may have closed the file, and its stream with it. */
    stream = PyFile_AsFile(file);
    int status = stream != NULL ? WaitOnStdin(stream, fds, count) : kWaitFailed;
    CU_Free(fds);
    if (status == kWaitFileReady)
        return PyInt_FromLong(1);
    if (status == kWaitOtherReady)
        return PyInt_FromLong(0);
    return PyInt_FromLong(-1);
}

PyObject *CopyIntoBuffer(PyObject *, PyObject *args)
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

PyObject *_tracer_locals_to_fast(PyObject *, PyObject *args)
{
    PyObject *frame;
    if (!PyArg_ParseTuple(args, "O!:locals_to_fast", &PyFrame_Type, &frame))
        return NULL;
    PyFrame_LocalsToFast((PyFrameObject *)frame, 0);
    Py_RETURN_NONE;
}

PyObject *PyFrame_LocalsToFastWrap(PyObject *, PyObject *args)
{
    PyObject *frame;
    int clear;
    if (!PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", &PyFrame_Type, &frame, &clear))
        return NULL;
    PyFrame_LocalsToFast((PyFrameObject *)frame, clear);
    Py_RETURN_NONE;
}
