// The interpreter state, the thread states, the interpreter lock, and the trace
// hooks that live in a thread state.
#include "driver_internal.h"

#include "pythread.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace {

// Keeps the process's single interpreter record and its list of thread states, and lets one thread
// at a time run under a ticket lock. The paired calls publish a thread's state in current_ts just
// after taking the lock and withdraw it just before giving the lock up, so the pointer follows the
// lock. Start-up makes the interpreter, then the first thread state, and leaves the calling thread
// holding the lock. The current frame, the per-thread dictionary and the trace hooks are reached
// through current_ts.
PyInterpreterState *the_interp = nullptr;

// The thread holding the interpreter lock publishes its thread state here (as
// CPython's _PyThreadState_Current); only that thread reads or writes it.
PyThreadState *current_ts = nullptr;

// The interpreter lock is a ticket lock, so that a thread giving the lock up at the
// check interval cannot take it straight back while another thread waits.
std::mutex gil_mutex;
std::condition_variable gil_cv;
// Tickets handed out and the ticket now served: equal while the lock is free, one apart while it
// is held with nobody waiting. Being unsigned, their difference survives wrap-around.
unsigned long gil_next_ticket = 0;
unsigned long gil_serving = 0;
bool gil_held = false;

// Guards the interpreter's list of thread states against threads that create or
// delete theirs without holding the interpreter lock.
std::mutex head_mutex;

int recursion_limit = 1000;
// One counter for all threads, so _PyHost_MaybeYield must be called with the interpreter lock
// held.
int check_counter = 0;
const int kCheckInterval = 100;

// Not recursive: a holder that calls this again waits for a ticket that only its own release could
// bring up.
void gil_acquire() {
    std::unique_lock<std::mutex> lk(gil_mutex);
    unsigned long ticket = gil_next_ticket++;
    gil_cv.wait(lk, [&] { return gil_serving == ticket && !gil_held; });
    gil_held = true;
}

void gil_release() {
    std::lock_guard<std::mutex> lk(gil_mutex);
    gil_held = false;
    gil_serving++;
    // Each waiter waits for its own ticket, so waking just one could wake the wrong thread and
    // leave the next in line asleep.
    gil_cv.notify_all();
}

bool gil_waiters() {
    std::lock_guard<std::mutex> lk(gil_mutex);
    // The holder accounts for one. Serving 5 with 6 next means nobody waits; a waiter takes 6, the
    // next becomes 7, and 7 - 5 > 1.
    return gil_next_ticket - gil_serving > 1;
}

}  // namespace

PyInterpreterState *_PyHost_Interp() { return the_interp; }

void _PyHost_AcquireLock(PyThreadState *ts) {
    gil_acquire();
    current_ts = ts;
}

void _PyHost_ReleaseLock() {
    // Cleared while the lock is still held; after the release another thread may already have
    // stored its own state here.
    current_ts = nullptr;
    gil_release();
}

void _PyHost_MaybeYield() {
    if (++check_counter < kCheckInterval) return;
    check_counter = 0;
    if (!gil_waiters()) return;
    // The waiter holds an earlier ticket than the one PyEval_RestoreThread will draw, so it runs
    // first.
    PyThreadState *ts = PyEval_SaveThread();
    PyEval_RestoreThread(ts);
}

void _PyHost_InitState() {
    // PyInterpreterState_New sets the_interp, so a repeated call stops here and does not try to
    // take the lock twice.
    if (the_interp) return;
    PyType_Ready(&PyCode_Type);
    PyType_Ready(&PyFrame_Type);
    PyType_Ready(&PyTraceBack_Type);
    the_interp = PyInterpreterState_New();
    PyThreadState *ts = PyThreadState_New(the_interp);
    _PyHost_AcquireLock(ts);
}

extern "C" {

// ---------------------------------------------------------------- pythread

void PyThread_init_thread(void) {}

long PyThread_get_thread_ident(void) { return (long)pthread_self(); }

namespace {
struct ThreadStart {
    void (*fn)(void *);
    void *arg;
};
void *thread_trampoline(void *p) {
    ThreadStart s = *(ThreadStart *)p;
    // Freed before the call, so the record is gone even if fn ends the thread without returning.
    delete (ThreadStart *)p;
    s.fn(s.arg);
    return nullptr;
}
}  // namespace

long PyThread_start_new_thread(void (*fn)(void *), void *arg) {
    pthread_t th;
    ThreadStart *s = new ThreadStart{fn, arg};
    if (pthread_create(&th, nullptr, thread_trampoline, s) != 0) {
        delete s;
        return -1;
    }
    pthread_detach(th);
    // The same cast as in PyThread_get_thread_ident, so the new thread sees this value as its own
    // identifier.
    return (long)th;
}

namespace {
// Records no owner, so a thread other than the one that acquired it may release it.
struct HostLock {
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
};
}  // namespace

PyThread_type_lock PyThread_allocate_lock(void) { return new HostLock; }

void PyThread_free_lock(PyThread_type_lock lock) { delete (HostLock *)lock; }

int PyThread_acquire_lock(PyThread_type_lock lock, int waitflag) {
    HostLock *l = (HostLock *)lock;
    std::unique_lock<std::mutex> lk(l->m);
    if (!waitflag) {
        if (l->locked) return 0;
        l->locked = true;
        return 1;
    }
    l->cv.wait(lk, [&] { return !l->locked; });
    l->locked = true;
    return 1;
}

void PyThread_release_lock(PyThread_type_lock lock) {
    HostLock *l = (HostLock *)lock;
    std::lock_guard<std::mutex> lk(l->m);
    l->locked = false;
    // One wake-up is enough, since only one waiter can take the lock.
    l->cv.notify_one();
}

// ---------------------------------------------------------------- interpreter

PyInterpreterState *PyInterpreterState_New(void) {
    // One interpreter per process: a second request gets the same one.
    if (the_interp) return the_interp;
    PyInterpreterState *is = (PyInterpreterState *)calloc(1, sizeof(PyInterpreterState));
    the_interp = is;
    return is;
}

PyInterpreterState *PyInterpreterState_Head(void) { return the_interp; }
PyInterpreterState *PyInterpreterState_Next(PyInterpreterState *is) { return is->next; }
PyThreadState *PyInterpreterState_ThreadHead(PyInterpreterState *is) { return is->tstate_head; }
PyThreadState *PyThreadState_Next(PyThreadState *ts) { return ts->next; }

// ---------------------------------------------------------------- thread states

PyThreadState *PyThreadState_New(PyInterpreterState *is) {
    PyThreadState *ts = (PyThreadState *)calloc(1, sizeof(PyThreadState));
    ts->interp = is;
    // The state belongs to the thread that creates it, whichever interpreter it is linked into.
    ts->thread_id = PyThread_get_thread_ident();
    ts->gilstate_counter = 1;
    std::lock_guard<std::mutex> lk(head_mutex);
    ts->next = is->tstate_head;
    is->tstate_head = ts;
    return ts;
}

// Drops the references but leaves the state linked and allocated; PyThreadState_Delete does the
// opposite, so this has to run first.
void PyThreadState_Clear(PyThreadState *ts) {
    Py_CLEAR(ts->dict);
    Py_CLEAR(ts->async_exc);
    Py_CLEAR(ts->curexc_type);
    Py_CLEAR(ts->curexc_value);
    Py_CLEAR(ts->curexc_traceback);
    Py_CLEAR(ts->exc_type);
    Py_CLEAR(ts->exc_value);
    Py_CLEAR(ts->exc_traceback);
    ts->c_profilefunc = nullptr;
    ts->c_tracefunc = nullptr;
    Py_CLEAR(ts->c_profileobj);
    Py_CLEAR(ts->c_traceobj);
    ts->use_tracing = 0;
}

void PyThreadState_Delete(PyThreadState *ts) {
    if (!ts) return;
    {
        std::lock_guard<std::mutex> lk(head_mutex);
        // Walks the links rather than the nodes, so the head and a middle entry are unlinked the
        // same way.
        PyThreadState **p = &ts->interp->tstate_head;
        while (*p && *p != ts) p = &(*p)->next;
        if (*p) *p = ts->next;
    }
    // Prevents a dangling current state; the interpreter lock itself is not released here.
    if (current_ts == ts) current_ts = nullptr;
    free(ts);
}

PyThreadState *PyThreadState_Get(void) {
    if (!current_ts) {
        fprintf(stderr, "PyThreadState_Get: no current thread\n");
        fflush(stderr);
        abort();
    }
    return current_ts;
}

PyThreadState *PyThreadState_Swap(PyThreadState *ts) {
    PyThreadState *old = current_ts;
    current_ts = ts;
    return old;
}

// Returns a borrowed reference, made on first use, or null when no thread state is current.
PyObject *PyThreadState_GetDict(void) {
    if (!current_ts) return nullptr;
    if (!current_ts->dict) current_ts->dict = PyDict_New();
    return current_ts->dict;
}

// ---------------------------------------------------------------- the lock

void PyEval_InitThreads(void) {}

// Moves the lock only; current_ts is left for the caller to set with PyThreadState_Swap.
void PyEval_AcquireLock(void) { gil_acquire(); }
void PyEval_ReleaseLock(void) { gil_release(); }

PyThreadState *PyEval_SaveThread(void) {
    PyThreadState *ts = PyThreadState_Swap(nullptr);
    gil_release();
    return ts;
}

void PyEval_RestoreThread(PyThreadState *ts) {
    gil_acquire();
    PyThreadState_Swap(ts);
}

// ---------------------------------------------------------------- trace hooks

void PyEval_SetTrace(Py_tracefunc func, PyObject *obj) {
    PyThreadState *ts = PyThreadState_Get();
    if (func && _PyHost_InExtensionImage(reinterpret_cast<const void *>(func)))
        _PyHost_NoteExtensionTraceFunc(func);
    PyObject *old = ts->c_traceobj;
    // Taken before the old object is dropped, so installing the same object again cannot free it.
    Py_XINCREF(obj);
    // The hook is emptied before the decref, because a destructor run by it may execute code that
    // looks at the hook.
    ts->c_tracefunc = nullptr;
    ts->c_traceobj = nullptr;
    Py_XDECREF(old);
    ts->c_tracefunc = func;
    ts->c_traceobj = obj;
    // The flag covers both hooks, so removing the tracer keeps it set while a profiler is
    // installed.
    ts->use_tracing = (func != nullptr) || (ts->c_profilefunc != nullptr);
}

void PyEval_SetProfile(Py_tracefunc func, PyObject *obj) {
    PyThreadState *ts = PyThreadState_Get();
    PyObject *old = ts->c_profileobj;
    Py_XINCREF(obj);
    ts->c_profilefunc = nullptr;
    ts->c_profileobj = nullptr;
    Py_XDECREF(old);
    ts->c_profilefunc = func;
    ts->c_profileobj = obj;
    ts->use_tracing = (func != nullptr) || (ts->c_tracefunc != nullptr);
}

void Py_SetRecursionLimit(int limit) { recursion_limit = limit; }
int Py_GetRecursionLimit(void) { return recursion_limit; }

// ---------------------------------------------------------------- the current frame

struct _frame *PyEval_GetFrame(void) {
    return current_ts ? current_ts->frame : nullptr;
}

// Borrowed, as are the globals and locals below; without a frame it falls back to the
// interpreter's builtins.
PyObject *PyEval_GetBuiltins(void) {
    PyFrameObject *f = PyEval_GetFrame();
    if (f) return f->f_builtins;
    return the_interp ? the_interp->builtins : nullptr;
}

PyObject *PyEval_GetGlobals(void) {
    PyFrameObject *f = PyEval_GetFrame();
    return f ? f->f_globals : nullptr;
}

PyObject *PyEval_GetLocals(void) {
    PyFrameObject *f = PyEval_GetFrame();
    if (!f) return nullptr;
    // Copies the frame's fast locals into the dictionary first, so that f_locals shows current
    // values.
    PyFrame_FastToLocals(f);
    return f->f_locals;
}

}  // extern "C"
