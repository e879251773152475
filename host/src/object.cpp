// Debug-build object accounting: the total of all reference counts, the list of all
// live heap objects, the static singletons None and NotImplemented, and allocation.
#include "internal.h"
#include "pyhost/pyhost.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {

Py_ssize_t _Py_RefTotal = 0;

// The list head. New objects go to its tail, so walking forward visits the oldest first.
static PyObject refchain = {&refchain, &refchain, 1, nullptr};
// Changed together with the list when objects are added and forgotten, so a snapshot can size its
// storage without a walk.
static size_t live_count = 0;

Py_ssize_t _Py_GetRefTotal(void) { return _Py_RefTotal; }

// A negative count means that more references were released than existed. The process stops at
// once, since the object's memory may already belong to something else.
void _Py_NegativeRefcount(const char *fname, int lineno, PyObject *op) {
    fprintf(stderr, "%s:%d object at %p has negative ref count %zd\n", fname, lineno, (void *)op,
            op->ob_refcnt);
    fflush(stderr);
    abort();
}

// Links op at the tail, just before the head. A static object starts with null links, so without
// force it is added once and repeated calls do nothing. Fresh heap memory can hold leftover values
// there, which is why _Py_NewReference forces the link.
void _Py_AddToAllObjects(PyObject *op, int force) {
    if (!force && op->_ob_prev != nullptr) return;
    op->_ob_next = &refchain;
    op->_ob_prev = refchain._ob_prev;
    refchain._ob_prev->_ob_next = op;
    refchain._ob_prev = op;
    live_count++;
}

// Call this once per creation: a second call on a live object would link it and count it twice.
void _Py_NewReference(PyObject *op) {
    _Py_RefTotal++;
    op->ob_refcnt = 1;
    _Py_AddToAllObjects(op, 1);
}

// Takes a dying object off the list after checking that both neighbours point back at it. An
// object that was not linked, or was forgotten before, fails the check and stops the process
// before the list is damaged.
void _Py_ForgetReference(PyObject *op) {
    if (op->ob_refcnt < 0) _Py_NegativeRefcount(__FILE__, __LINE__, op);
    if (op == &refchain || op->_ob_prev == nullptr || op->_ob_next == nullptr ||
        op->_ob_prev->_ob_next != op || op->_ob_next->_ob_prev != op) {
        fprintf(stderr, "_Py_ForgetReference: object %p is not on the list of live objects\n",
                (void *)op);
        fflush(stderr);
        abort();
    }
    op->_ob_next->_ob_prev = op->_ob_prev;
    op->_ob_prev->_ob_next = op->_ob_next;
    // Null links mark the object as off the list, which the check above and the unforced add both
    // rely on.
    op->_ob_next = op->_ob_prev = nullptr;
    live_count--;
}

void _Py_Dealloc(PyObject *op) {
    destructor dealloc = op->ob_type->tp_dealloc;
    // The object leaves the list before its destructor runs, so a walk of the live objects started
    // from inside the destructor does not meet it half destroyed.
    _Py_ForgetReference(op);
    dealloc(op);
}

// Prints through PyObject_Print and so needs a working interpreter. _Py_PrintReferenceAddresses
// reads just the header and the type name, which suits a later stage of shutdown.
void _Py_PrintReferences(FILE *fp) {
    fprintf(fp, "Remaining objects:\n");
    for (PyObject *op = refchain._ob_next; op != &refchain; op = op->_ob_next) {
        fprintf(fp, "%p [%zd] ", (void *)op, op->ob_refcnt);
        // One failing repr must neither end the listing nor leave an error set.
        if (PyObject_Print(op, fp, 0) != 0) PyErr_Clear();
        putc('\n', fp);
    }
}

void _Py_PrintReferenceAddresses(FILE *fp) {
    fprintf(fp, "Remaining object addresses:\n");
    for (PyObject *op = refchain._ob_next; op != &refchain; op = op->_ob_next)
        fprintf(fp, "%p [%zd] %s\n", (void *)op, op->ob_refcnt, op->ob_type->tp_name);
}

// ---- memory

static pyhost::AllocGate gAllocGate = nullptr;
// Kept per thread, since one thread can be in extension code while another runs Python. A new
// thread starts as Python's, so the gate is not asked until extension code is entered.
static thread_local int gRunningOwner = kHostRunsPython;

// The gate comes last in the test, so it is called just for allocations made while extension code
// runs. A gate that counts its calls therefore counts only those.
static bool alloc_refused() {
    return gAllocGate != nullptr && gRunningOwner == kHostRunsExtension && !gAllocGate();
}

// A request for 0 bytes becomes 1, so a null result means failure and not an empty block. The
// PyMem functions do not ask the gate; PyObject_Malloc does.
void *PyMem_Malloc(size_t n) { return malloc(n ? n : 1); }
void *PyMem_Realloc(void *p, size_t n) { return realloc(p, n ? n : 1); }
void PyMem_Free(void *p) { free(p); }
void *PyObject_Malloc(size_t n) {
    // To the caller a refusal looks like exhausted memory; PyCFunction_NewEx, for one, then
    // reports a MemoryError.
    if (alloc_refused()) return nullptr;
    return malloc(n ? n : 1);
}
void PyObject_Free(void *p) { free(p); }

static thread_local std::vector<PyObject *> *repr_running = nullptr;

// Returns 1 if this thread is already printing o further up, and the caller then writes a short
// form, such as [...] for a list that contains itself. After a 0 the caller must call Py_ReprLeave
// when done, or later reprs of o would be cut short.
int Py_ReprEnter(PyObject *o) {
    if (!repr_running) repr_running = new std::vector<PyObject *>;
    for (PyObject *p : *repr_running)
        if (p == o) return 1;
    repr_running->push_back(o);
    return 0;
}

void Py_ReprLeave(PyObject *o) {
    if (!repr_running) return;
    // Searches from the end, as the innermost repr finishes first. The condition tests i before
    // lowering it: with two entries the loop visits 1, then 0, and the unsigned index is not used
    // after wrapping.
    for (size_t i = repr_running->size(); i-- > 0;) {
        if ((*repr_running)[i] == o) {
            repr_running->erase(repr_running->begin() + (long)i);
            return;
        }
    }
}

long _Py_HashPointer(void *p) {
    // A hash of -1 signals an error, so that one address value maps to -2.
    long x = (long)(size_t)p;
    return x == -1 ? -2 : x;
}

// ---- None and NotImplemented

static PyObject *none_repr(PyObject *) { return PyString_FromString("None"); }
static PyObject *notimpl_repr(PyObject *) { return PyString_FromString("NotImplemented"); }

// Deallocating a singleton means someone released a reference they did not own.
static void singleton_dealloc(PyObject *op) {
    fprintf(stderr, "deallocating %s\n", op == Py_None ? "None" : "NotImplemented");
    fflush(stderr);
    abort();
}

static PyTypeObject PyNone_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0, "NoneType", 0, 0,
    singleton_dealloc, nullptr, nullptr, nullptr, nullptr, none_repr,
};

static PyTypeObject PyNotImplemented_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0, "NotImplementedType", 0, 0,
    singleton_dealloc, nullptr, nullptr, nullptr, nullptr, notimpl_repr,
};

// Built statically with a count of 1 that is not part of _Py_RefTotal, and not on the live list
// unless something adds them.
PyObject _Py_NoneStruct = {_PyObject_EXTRA_INIT 1, &PyNone_Type};
PyObject _Py_NotImplementedStruct = {_PyObject_EXTRA_INIT 1, &PyNotImplemented_Type};

}  // extern "C"

PyTypeObject *_PyHost_NoneType() { return &PyNone_Type; }
PyTypeObject *_PyHost_NotImplementedType() { return &PyNotImplemented_Type; }

size_t _PyHost_LiveCount() { return live_count; }

void _PyHost_ForEachLive(const std::function<void(PyObject *)> &fn) {
    // The visitor may create and release objects; walk a copy of the list.
    std::vector<PyObject *> all;
    all.reserve(live_count);
    for (PyObject *op = refchain._ob_next; op != &refchain; op = op->_ob_next) all.push_back(op);
    // The copy holds plain pointers and takes no references, so the walk itself changes no counts.
    // In return, fn must not free an object whose turn is still to come.
    for (PyObject *op : all) fn(op);
}

// ---- whose code runs

namespace {
// An inclusive range: init_module passes the table's closing record as last.
struct MethodRange {
    const PyMethodDef *first, *last;
};
std::vector<MethodRange> gExtensionMethods;
std::vector<Py_tracefunc> gExtensionTraceFuncs;
std::vector<void *> gExtensionImages;
}  // namespace

// An address anywhere inside the image will do. dladdr turns it into the load base, which is
// stored once per image; an address outside the loaded images is ignored.
void _PyHost_NoteExtensionImage(void *address_inside) {
    Dl_info info;
    if (dladdr(address_inside, &info) == 0 || info.dli_fbase == nullptr) return;
    for (void *base : gExtensionImages)
        if (base == info.dli_fbase) return;
    gExtensionImages.push_back(info.dli_fbase);
}

bool _PyHost_InExtensionImage(const void *address) {
    Dl_info info;
    // The empty test comes first and saves the dladdr call when no extension has been noted.
    if (gExtensionImages.empty() || dladdr(address, &info) == 0) return false;
    for (void *base : gExtensionImages)
        if (base == info.dli_fbase) return true;
    return false;
}

// Tells other files whether a gate is set. pyhost::set_alloc_gate changes it together with
// gAllocGate, so the two agree.
bool _PyHost_AllocGateSet = false;

// Hands back the previous owner so that the caller can restore it, which lets nested calls between
// Python and extension code unwind in order.
int _PyHost_SwapOwner(int owner) {
    int before = gRunningOwner;
    gRunningOwner = owner;
    return before;
}

int _PyHost_CurrentOwner() { return gRunningOwner; }

void _PyHost_NoteExtensionMethods(const PyMethodDef *first, const PyMethodDef *last) {
    if (_PyHost_IsExtensionMethod(first)) return;  // initialised again
    gExtensionMethods.push_back({first, last});
}

bool _PyHost_IsExtensionMethod(const PyMethodDef *ml) {
    for (const MethodRange &r : gExtensionMethods)
        if (ml >= r.first && ml <= r.last) return true;
    return false;
}

void _PyHost_NoteExtensionTraceFunc(Py_tracefunc fn) {
    for (Py_tracefunc f : gExtensionTraceFuncs)
        if (f == fn) return;
    gExtensionTraceFuncs.push_back(fn);
}

bool _PyHost_IsExtensionTraceFunc(Py_tracefunc fn) {
    for (Py_tracefunc f : gExtensionTraceFuncs)
        if (f == fn) return true;
    return false;
}

// Null removes the gate. The gate applies to the whole process, while the owner it is combined
// with belongs to one thread.
void pyhost::set_alloc_gate(AllocGate gate) {
    gAllocGate = gate;
    _PyHost_AllocGateSet = gate != nullptr;
}
