// The cyclic collector's moments, and finalizers.
//
// The interpreter runs its collector when a container object is about to be
// allocated and enough of them have been allocated since the last run, unless an
// error is set or a collection is already running; the finalizers of the garbage
// (__del__ methods, weakref callbacks) run right there, inside whatever C code
// asked for the tuple or the list. The stand-in has no collector of its own: a test
// arms one collection at a chosen container allocation, which reaches the same
// moments.
#include "internal.h"
#include "pyhost/pyhost.h"

#include <memory>
#include <utility>

namespace {

struct Armed {
    bool on = false;
    long countdown = 0;  // container allocations still to pass; the run is at 0
    std::function<void()> run;
};

Armed gArmed;
bool gCollecting = false;
long gContainerAllocations = 0;

// A collection clears an unreachable container the way its tp_clear would: the
// references it holds go, which breaks the cycle and lets what hung off it die.
void clear_container(PyObject *o) {
    if (PyList_Check(o)) {
        PyListObject *l = (PyListObject *)o;
        PyObject **items = l->ob_item;
        Py_ssize_t n = l->ob_size;
        l->ob_item = nullptr;
        l->ob_size = 0;
        l->allocated = 0;
        for (Py_ssize_t i = 0; i < n; i++) Py_XDECREF(items[i]);
        PyMem_Free(items);
    } else if (PyDict_Check(o)) {
        PyDict_Clear(o);
    } else if (PyInstance_Check(o)) {
        PyDict_Clear(((PyInstanceObject *)o)->in_dict);
    } else if (o->ob_type->tp_dictoffset > 0) {
        PyObject *dict = *(PyObject **)((char *)o + o->ob_type->tp_dictoffset);
        if (dict) PyDict_Clear(dict);
    }
}

}  // namespace

void _PyHost_ContainerAllocation() {
    gContainerAllocations++;
    if (!gArmed.on) return;
    if (gArmed.countdown > 0) gArmed.countdown--;
    if (gArmed.countdown > 0 || gCollecting || PyErr_Occurred()) return;
    std::function<void()> run = std::move(gArmed.run);
    gArmed = Armed();
    gCollecting = true;
    run();
    // The collector never hands an error to the code that allocated.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    gCollecting = false;
}

bool _PyHost_Finalize(PyObject *self, PyObject *(*find_del)(PyObject *self)) {
    // Alive again while the method runs: on the list of live objects, count 1.
    _Py_NewReference(self);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *del = find_del(self);
    if (del) {
        PyObject *res = PyObject_CallObject(del, nullptr);
        if (res)
            Py_DECREF(res);
        else
            PyErr_WriteUnraisable(del);
        Py_DECREF(del);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    _Py_RefTotal--;
    if (--self->ob_refcnt != 0) return true;  // the method stored a reference somewhere
    _Py_ForgetReference(self);
    return false;
}

namespace pyhost {

long container_allocations() { return gContainerAllocations; }

void collect_at(long n, std::function<void()> collection) {
    cancel_collection();
    gArmed.on = true;
    gArmed.countdown = n > 1 ? n : 1;
    gArmed.run = std::move(collection);
}

void collect_garbage_at(long n, Ref garbage) {
    // The reference lives in the closure: dropping the closure drops the garbage.
    auto held = std::make_shared<Ref>(std::move(garbage));
    collect_at(n, [held]() {
        Ref g = std::move(*held);
        if (g) clear_container(g.get());
    });
}

bool collection_pending() { return gArmed.on; }

void cancel_collection() {
    std::function<void()> run = std::move(gArmed.run);
    gArmed = Armed();
    // What the closure held goes now, with no collection armed.
}

}  // namespace pyhost
