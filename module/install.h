/* Trace installation: the native trace function in the traced thread and
 * trace_dispatch in its frames' f_trace. */
#ifndef QUARNEL_INSTALL_H
#define QUARNEL_INSTALL_H

#include "tracer.h"

/* Zero until the first init. */
struct InstallState {
    int started;   /* 1 from a start of tracing until init/reset; a stop keeps it */
    int tracing;   /* 1 while the native trace function is installed */
    int thread_id; /* thread that installed tracing; 0 while not tracing */
    /* thread that last started tracing; survives a stop, so that an import
     * there can bring tracing back */
    int last_thread_id;
    /* Borrowed: the thread state tracing was started in, or NULL; another
     * thread's command reaches its hooks through it (checked against the
     * thread list before use). */
    PyThreadState *tstate;
};
extern InstallState gInstall;

void install_init(void);    /* tracing off, no thread */
void install_reset(void);   /* stops tracing; started 0 */
void install_release(void); /* stops tracing */
/* The number of frames of the calling thread. */
int install_stack_depth(void);
/* Installs (1) or removes (0) the native trace function. */
void install_set_trace(int install);
/* Puts trace_dispatch into the frames lowest <= depth < highest and installs
 * the native trace function (nothing here can fail). */
void install_start(int lowest, int highest);
/* Takes trace_dispatch out of every frame of every thread of interp. */
void install_clear_frames(PyInterpreterState *interp);
void install_stop(void);

PyObject *meth_start_trace(PyObject *self, PyObject *args);
PyObject *meth_stop_trace(PyObject *self, PyObject *args);
PyObject *meth_get_tracing(PyObject *self, PyObject *args);

#endif /* QUARNEL_INSTALL_H */
