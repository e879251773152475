// Stand-in host: what the host's own sources share with each other. Never seen by
// the module. Each section names the source file that implements it.
#ifndef PYHOST_INTERNAL_H
#define PYHOST_INTERNAL_H

#include "Python.h"
#include "frameobject.h"

#include <functional>
#include <memory>
#include <string>

// ---- start-up, in this order (pythonrun.cpp calls them from Py_Initialize)
void _PyHost_InitTypes();       // object model: ready the static types        (typeobject.cpp)
void _PyHost_InitExceptions();  // the exception classes and PyExc_* pointers   (errors.cpp)
void _PyHost_InitState();       // interpreter, main thread state, the lock     (pystate.cpp)
void _PyHost_InitSys();         // the sys module                               (sysmodule.cpp)
void _PyHost_InitBuiltins();    // __builtin__ with __import__ and friends      (bltinmodule.cpp)

struct _frame;
// The line a frame is at. The interpreter keeps it in the frame's bytecode
// offset (read through the code's line table, PyCode_Addr2Line); f_lineno
// holds it only where a line event went to a trace function, or a trace
// function was put into f_trace from Python. The driver has no line table,
// so the line is kept for it beside the frame (frameobject.cpp).
int _PyHost_FrameLine(struct _frame *f);

// ---- running code (ceval.cpp)
// Calls a Python function object (PyFunction_Type's tp_call lands here): a new frame
// over the function's code and globals, the call event, the body, the return event.
PyObject *_PyHost_EvalFunction(PyObject *func, PyObject *args, PyObject *kw);
// Runs a code object as module-level code: f_locals is f_globals.
PyObject *_PyHost_EvalModuleCode(PyCodeObject *code, PyObject *globals);
// The host's default __import__ asks the driver for modules that a test defined:
// returns a new reference to the loaded module (sys.modules[name] set, body run),
// NULL with an error set if the body raised, or NULL without an error if `name` is
// not defined.
PyObject *_PyHost_LoadDefinedModule(const char *name);
// The expression tree (eval.cpp's) that Py_CompileStringFlags keeps in the code
// object it makes; empty for any other code object          (codeobject.cpp)
std::shared_ptr<void> _PyHost_CodeExpression(PyCodeObject *code);
void _PyHost_SetCodeExpression(PyCodeObject *code, std::shared_ptr<void> tree);

// ---- objects (the files named)
// A Python-visible callable backed by a C++ function             (methodobject.cpp)
PyObject *_PyHost_NewNative(const std::string &name,
                            std::function<PyObject *(PyObject *args)> fn);
// Type name for messages ("int", "str", "frame", ...)              (typeobject.cpp)
const char *_PyHost_TypeName(PyObject *o);
// str / repr as std::string; "<error>" and the error cleared on failure (abstract.cpp)
std::string _PyHost_Str(PyObject *o);
std::string _PyHost_Repr(PyObject *o);
// Number of live objects on the list of all objects               (object.cpp)
size_t _PyHost_LiveCount();
// Visits every live object, oldest first                          (object.cpp)
void _PyHost_ForEachLive(const std::function<void(PyObject *)> &fn);

// ---- the cyclic collector's moments (collector.cpp)
// Called before a container object (one the interpreter's collector tracks) is
// allocated: runs the collection a test armed when its moment has come.
void _PyHost_ContainerAllocation();
// The finalizer of an object whose last reference went (from its tp_dealloc, before
// anything is released): brings it back to life, calls find_del(self)'s result (a new
// reference to the bound __del__, or NULL without an error when there is none) with
// the pending error saved, reports a failure as unraisable. True when the method kept
// the object alive: the deallocation must stop there.
bool _PyHost_Finalize(PyObject *self, PyObject *(*find_del)(PyObject *self));

// ---- exceptions (errors.cpp)
// A new exception instance of `type` with the given args tuple (borrowed).
PyObject *_PyHost_NewException(PyObject *type, PyObject *args);
// "Type: message" for the pending error, optionally clearing it.
std::string _PyHost_ErrorText(bool clear);
// SyntaxError at (filename, lineno) with the message, as the compiler raises it.
void _PyHost_SetSyntaxError(const char *msg, const char *filename, int lineno, int offset,
                            const char *text);

// ---- threads (pystate.cpp)
// The interpreter lock. The main thread holds it after Py_Initialize.
void _PyHost_AcquireLock(PyThreadState *ts);
void _PyHost_ReleaseLock();

// ---- object model extras (typeobject.cpp, moduleobject.cpp, stringobject.cpp)
// A heap type for instances of `basicsize` bytes without an instance dict (exception
// classes). It has its own tp_dict; `dealloc` frees an instance's memory (it must not
// release the type: the type's own deallocator does that after it); NULL inherits the
// base's. tp_name is `name` (the part after the last dot is __name__, the part before
// it, if any, __module__).
PyTypeObject *_PyHost_NewHeapType(const char *name, PyTypeObject *base, Py_ssize_t basicsize,
                                  destructor dealloc);
// A new-style class (a heap type deriving from object) whose instances have a dict;
// `dict` (borrowed, may be NULL) is copied into the type's tp_dict. Functions in it
// become bound methods when read from an instance; __init__, __call__, __repr__, __str__,
// __len__, __getitem__, __iter__ and next are honoured.
PyObject *_PyHost_NewStyleClass(const char *name, PyObject *dict);
// The same with another base type (which must be a BASETYPE), e.g. &PyDict_Type.
PyObject *_PyHost_NewSubclass(const char *name, PyTypeObject *base, PyObject *dict);
// format % args for a str format, as the interpreter's % operator does (stringobject.cpp).
extern "C" PyObject *PyString_Format(PyObject *format, PyObject *args);
// What a module's deallocation does to its dict: every value becomes None.
void _PyModule_Clear(PyObject *module);
// The default-encoded (ascii) str of a unicode object, cached in its defenc; borrowed,
// NULL with UnicodeEncodeError set if it has characters beyond 127.
PyObject *_PyHost_UnicodeDefaultEncoded(PyObject *unicode);

// ---- building values from a va_list (getargs.cpp, the engine behind Py_BuildValue)
extern "C" PyObject *Py_VaBuildValue(const char *format, va_list va);

// ---- shared between the object files (object model internals)
extern "C" long _Py_HashPointer(void *p);
extern "C" PyTypeObject _PyHost_SeqIter_Type;      // iterator over sq_item        (abstract.cpp)
extern "C" PyTypeObject _PyHost_DictKeyIter_Type;  // iterator over a dict's keys  (dictobject.cpp)
extern "C" PyTypeObject _PyHost_MethodDescr_Type;  // a PyMethodDef on a type      (typeobject.cpp)
extern "C" PyTypeObject _PyHost_NativeData_Type;   // what _PyHost_NewNative holds (methodobject.cpp)
void _PyHost_InitIntCache();                   // the small ints               (intobject.cpp)
void _PyHost_InitTupleCache();                 // the shared empty tuple       (tupleobject.cpp)
// Looks `name` up along a type's bases in their tp_dicts; borrowed or NULL, no error.
extern "C" PyObject *_PyType_Lookup(PyTypeObject *type, PyObject *name);
// Guards the repr of containers against cycles: 1 if o's repr is already running on
// this thread (the container then shows as "[...]"), else 0 and o is marked. (object.cpp)
extern "C" int Py_ReprEnter(PyObject *o);
extern "C" void Py_ReprLeave(PyObject *o);
PyObject *_PyHost_SeqIterNew(PyObject *seq);  // iterates seq[0], seq[1], ...  (abstract.cpp)
PyTypeObject *_PyHost_NoneType();            // NoneType                      (object.cpp)
PyTypeObject *_PyHost_NotImplementedType();  // NotImplementedType            (object.cpp)
// Calls the method `name` found on obj's type (bound to obj); NULL with AttributeError
// if the type has none.                                                  (typeobject.cpp)
PyObject *_PyHost_CallSpecial(PyObject *obj, const char *name, PyObject *args, PyObject *kw);

// ---- failing allocations on demand (object.cpp)
// Whose code runs on this thread. Only the object allocations made while an extension
// module's own code runs can be failed (pyhost::set_alloc_gate): not those of the
// Python code it calls, nor the host's own.
// Nothing is tracked while no gate is set, so that the trace and call paths that the
// benchmarks measure stay as they were.
enum { kHostRunsPython = 0, kHostRunsExtension = 1 };
extern bool _PyHost_AllocGateSet;
int _PyHost_SwapOwner(int owner);  // returns the owner before
struct _PyHost_RunAs {
    explicit _PyHost_RunAs(int owner)
        : active(_PyHost_AllocGateSet), saved(active ? _PyHost_SwapOwner(owner) : 0) {}
    ~_PyHost_RunAs() {
        if (active) _PyHost_SwapOwner(saved);
    }
    _PyHost_RunAs(const _PyHost_RunAs &) = delete;
    _PyHost_RunAs &operator=(const _PyHost_RunAs &) = delete;
    bool active;
    int saved;
};
int _PyHost_CurrentOwner();
// The images that the import loaded as extensions; the method tables and the trace
// functions that lie in them are extension code.
void _PyHost_NoteExtensionImage(void *address_inside);
bool _PyHost_InExtensionImage(const void *address);
void _PyHost_NoteExtensionMethods(const PyMethodDef *first, const PyMethodDef *last);
bool _PyHost_IsExtensionMethod(const PyMethodDef *ml);
void _PyHost_NoteExtensionTraceFunc(Py_tracefunc fn);
bool _PyHost_IsExtensionTraceFunc(Py_tracefunc fn);

#endif  // PYHOST_INTERNAL_H
