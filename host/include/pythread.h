/* Stand-in CPython 2.5 host: thread primitives. */
#ifndef Py_PYTHREAD_H
#define Py_PYTHREAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the primitives for starting threads and for locking between them; a lock is an opaque
   pointer that comes from the allocate call and goes to the acquire, release and free calls. */
typedef void *PyThread_type_lock;

#define WAIT_LOCK 1
#define NOWAIT_LOCK 0

void PyThread_init_thread(void);
long PyThread_start_new_thread(void (*)(void *), void *);
long PyThread_get_thread_ident(void);
PyThread_type_lock PyThread_allocate_lock(void);
void PyThread_free_lock(PyThread_type_lock);
int PyThread_acquire_lock(PyThread_type_lock, int);
void PyThread_release_lock(PyThread_type_lock);

#ifdef __cplusplus
}
#endif

#endif /* Py_PYTHREAD_H */
