/* Client support: the input wait, the buffer copy, the locals write-back and
 * the frames' locals dictionaries given back when a stop ends. No state of
 * its own beyond a stop's LocalsGuard. */
#ifndef QUARNEL_CLIENTSUPPORT_H
#define QUARNEL_CLIENTSUPPORT_H

#include "tracer.h"

#include <stdio.h>

/* Results of client_wait_on_stdin. */
enum { kWaitFailed = 1, kWaitFileReady = 2, kWaitOtherReady = 3 };
/* Bytes the stream has read ahead and not handed out yet (0 where the C
 * library keeps that to itself). */
long client_file_buffer_count(FILE *stream);
/* The descriptors of the list items' fileno() (negative: none), at least one
 * slot, *count set to the number of slots; the caller frees the array. NULL
 * with the exception set. */
int *client_fd_array(PyObject *list, Py_ssize_t *count);
/* Blocks until the stream's descriptor or one of the first count of fds is
 * readable; one of the kWait codes. */
int client_wait_on_stdin(FILE *stream, const int *fds, Py_ssize_t count);

/* The locals dictionaries of a stopped stack, as they were when the stop
 * began, to be given back when the program resumes (clientsupport.cpp says
 * what is given back). A few frames are kept in the record itself. */
struct LocalsGuardEntry {
    PyFrameObject *frame; /* owned */
    int kind;
    PyObject *saved; /* owned: what to give back, or NULL */
};
struct LocalsGuard {
    LocalsGuardEntry *items; /* `first`, or an owned block (CU_Malloc) */
    size_t count;
    size_t capacity;
    LocalsGuardEntry first[16];
};
/* Takes the state of every frame from `stopped` outwards; never fails (out of
 * memory, the outer frames are left out) and leaves the exception state. */
void client_guard_begin(LocalsGuard *guard, PyFrameObject *stopped);
/* Gives the frames their state back and releases the record. */
void client_guard_end(LocalsGuard *guard);

PyObject *meth_wait_for_input(PyObject *self, PyObject *args);
PyObject *meth_copy_into_buffer(PyObject *self, PyObject *args);
PyObject *meth_locals_to_fast(PyObject *self, PyObject *args);
PyObject *meth_pyframe_locals_to_fast(PyObject *self, PyObject *args);

#endif /* QUARNEL_CLIENTSUPPORT_H */
