// Threads started by a body: each runs with its own thread state on the
// interpreter's list and takes the interpreter lock, as the thread module does.
#include "driver_internal.h"

#include "pythread.h"

#include <thread>

namespace {

struct ThreadImpl {
    std::thread th;
};

void report_unhandled(PyObject *fn) {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        return;
    }
    PySys_WriteStderr("Unhandled exception in thread started by ");
    PyObject *file = PySys_GetObject((char *)"stderr");
    if (file) PyFile_WriteObject(fn, file, 0);
    else PyObject_Print(fn, stderr, 0);
    PySys_WriteStderr("\n");
    PyErr_PrintEx(0);
}

void bootstrap(PyObject *fn, PyObject *args) {
    // The new thread's state is made under the lock: other threads walk the list.
    _PyHost_AcquireLock(nullptr);
    PyThreadState *ts = PyThreadState_New(_PyHost_Interp());
    PyThreadState_Swap(ts);
    PyObject *r = PyObject_Call(fn, args, nullptr);
    if (r) Py_DECREF(r);
    else report_unhandled(fn);
    Py_DECREF(fn);
    Py_DECREF(args);
    PyThreadState_Clear(ts);
    PyThreadState_Delete(ts);
    _PyHost_ReleaseLock();
}

}  // namespace

namespace pyhost {

ThreadHandle Frame::start_thread(PyObject *fn, std::initializer_list<Arg> items) {
    PyObject *a = args(items).release();
    Py_INCREF(fn);
    ThreadImpl *impl = new ThreadImpl;
    impl->th = std::thread(bootstrap, fn, a);
    return ThreadHandle{impl};
}

void Frame::join(ThreadHandle t) {
    ThreadImpl *impl = (ThreadImpl *)t.impl;
    if (!impl) return;
    PyThreadState *save = PyEval_SaveThread();
    impl->th.join();
    PyEval_RestoreThread(save);
    delete impl;
}

}  // namespace pyhost
