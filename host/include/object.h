/* Stand-in CPython 2.5 host: object header, type record, reference counting. */
#ifndef Py_OBJECT_H
#define Py_OBJECT_H

#include "pyport.h"
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Under reference tracing every object carries two links of the list of live objects. */
#ifdef Py_TRACE_REFS
#define _PyObject_HEAD_EXTRA \
    struct _object *_ob_next; \
    struct _object *_ob_prev;
/* The trailing comma lets the two link values run straight into the reference count of an
   initializer. */
#define _PyObject_EXTRA_INIT 0, 0,
#else
#define _PyObject_HEAD_EXTRA
#define _PyObject_EXTRA_INIT
#endif

/* Pasted into records as plain fields, so op->ob_refcnt works on a concrete type without a cast.
   Reference tracing shifts the later fields by two pointers, so host and extension must agree on
   that setting. */
#define PyObject_HEAD \
    _PyObject_HEAD_EXTRA \
    Py_ssize_t ob_refcnt; \
    struct _typeobject *ob_type;

/* Starts a static object with one reference. It expands to "1, type," normally and to "0, 0, 1,
   type," under reference tracing; a variable-size record must still supply ob_size next. */
#define PyObject_HEAD_INIT(type) _PyObject_EXTRA_INIT 1, type,

/* ob_size counts items rather than bytes. */
#define PyObject_VAR_HEAD \
    PyObject_HEAD \
    Py_ssize_t ob_size;

typedef struct _object {
    PyObject_HEAD
} PyObject;

typedef struct {
    PyObject_VAR_HEAD
} PyVarObject;

typedef PyObject *(*unaryfunc)(PyObject *);
typedef PyObject *(*binaryfunc)(PyObject *, PyObject *);
typedef PyObject *(*ternaryfunc)(PyObject *, PyObject *, PyObject *);
typedef int (*inquiry)(PyObject *);
typedef Py_ssize_t (*lenfunc)(PyObject *);
typedef PyObject *(*ssizeargfunc)(PyObject *, Py_ssize_t);
typedef int (*objobjproc)(PyObject *, PyObject *);
/* A NULL third argument asks for the key to be deleted, so one slot serves both assignment and
   deletion. */
typedef int (*objobjargproc)(PyObject *, PyObject *, PyObject *);
typedef Py_ssize_t (*readbufferproc)(PyObject *, Py_ssize_t, void **);
typedef Py_ssize_t (*writebufferproc)(PyObject *, Py_ssize_t, void **);
typedef Py_ssize_t (*segcountproc)(PyObject *, Py_ssize_t *);
typedef Py_ssize_t (*charbufferproc)(PyObject *, Py_ssize_t, char **);
typedef int (*visitproc)(PyObject *, void *);
typedef int (*traverseproc)(PyObject *, visitproc, void *);
typedef void (*freefunc)(void *);
typedef void (*destructor)(PyObject *);
typedef int (*printfunc)(PyObject *, FILE *, int);
typedef PyObject *(*getattrfunc)(PyObject *, char *);
typedef PyObject *(*getattrofunc)(PyObject *, PyObject *);
typedef int (*setattrfunc)(PyObject *, char *, PyObject *);
/* As in the mapping slot, a NULL value means delete the attribute. */
typedef int (*setattrofunc)(PyObject *, PyObject *, PyObject *);
typedef int (*cmpfunc)(PyObject *, PyObject *);
typedef PyObject *(*reprfunc)(PyObject *);
typedef long (*hashfunc)(PyObject *);
typedef PyObject *(*richcmpfunc)(PyObject *, PyObject *, int);
typedef PyObject *(*getiterfunc)(PyObject *);
/* Returns NULL at the end, with or without StopIteration set; another pending exception means
   failure. */
typedef PyObject *(*iternextfunc)(PyObject *);
typedef PyObject *(*descrgetfunc)(PyObject *, PyObject *, PyObject *);
typedef int (*descrsetfunc)(PyObject *, PyObject *, PyObject *);
typedef int (*initproc)(PyObject *, PyObject *, PyObject *);
typedef PyObject *(*newfunc)(struct _typeobject *, PyObject *, PyObject *);
typedef PyObject *(*allocfunc)(struct _typeobject *, Py_ssize_t);

typedef struct {
    readbufferproc bf_getreadbuffer;
    writebufferproc bf_getwritebuffer;
    segcountproc bf_getsegcount;
    charbufferproc bf_getcharbuffer;
} PyBufferProcs;

typedef struct {
    lenfunc sq_length;
    binaryfunc sq_concat;
    ssizeargfunc sq_repeat;
    ssizeargfunc sq_item;
    objobjproc sq_contains;
} PySequenceMethods;

typedef struct {
    lenfunc mp_length;
    binaryfunc mp_subscript;
    objobjargproc mp_ass_subscript;
} PyMappingMethods;

struct PyMethodDef;

/* A type is itself an object, hence the header. Slots left NULL can be filled from the base type
   by PyType_Ready. */
typedef struct _typeobject {
    PyObject_VAR_HEAD
    const char *tp_name;
    /* An instance takes tp_basicsize plus its item count times tp_itemsize: sizes 24 and 8 with 3
       items make 48 bytes. Fixed-size types have an item size of 0. */
    Py_ssize_t tp_basicsize, tp_itemsize;

    /* Runs when the reference count reaches zero; it must release what the object owns and then
       free its memory. */
    destructor tp_dealloc;
    printfunc tp_print;
    getattrfunc tp_getattr;
    setattrfunc tp_setattr;
    cmpfunc tp_compare;
    reprfunc tp_repr;

    void *tp_as_number;
    PySequenceMethods *tp_as_sequence;
    PyMappingMethods *tp_as_mapping;

    hashfunc tp_hash;
    ternaryfunc tp_call;
    reprfunc tp_str;
    getattrofunc tp_getattro;
    setattrofunc tp_setattro;

    PyBufferProcs *tp_as_buffer;

    long tp_flags;
    const char *tp_doc;

    traverseproc tp_traverse;
    inquiry tp_clear;
    richcmpfunc tp_richcompare;
    /* Offset of the weak reference list inside an instance; 0 means that instances cannot be
       weakly referenced. */
    Py_ssize_t tp_weaklistoffset;

    getiterfunc tp_iter;
    iternextfunc tp_iternext;

    struct PyMethodDef *tp_methods;
    void *tp_members;
    void *tp_getset;
    struct _typeobject *tp_base;
    PyObject *tp_dict;
    descrgetfunc tp_descr_get;
    descrsetfunc tp_descr_set;
    Py_ssize_t tp_dictoffset;
    initproc tp_init;
    allocfunc tp_alloc;
    newfunc tp_new;
    freefunc tp_free;
    inquiry tp_is_gc;
    PyObject *tp_bases;
    /* Tuple of the type and its bases in lookup order; attribute searches take the first match. */
    PyObject *tp_mro;
    PyObject *tp_cache;
    PyObject *tp_subclasses;
    PyObject *tp_weaklist;
    destructor tp_del;
} PyTypeObject;

#define Py_TPFLAGS_HEAPTYPE (1L << 9)
#define Py_TPFLAGS_BASETYPE (1L << 10)
/* Set by PyType_Ready once the slots and dictionary have been completed. */
#define Py_TPFLAGS_READY (1L << 12)
#define Py_TPFLAGS_HAVE_GC (1L << 14)
/* Zero adds no bits, so a type can combine this with the flags above by bitwise or. */
#define Py_TPFLAGS_DEFAULT 0

PyAPI_FUNC(int) PyType_IsSubtype(PyTypeObject *, PyTypeObject *);
/* The pointer comparison settles the exact-type case without a call. The object is evaluated twice
   and dereferenced, so it must not be NULL. */
#define PyObject_TypeCheck(ob, tp) \
    ((ob)->ob_type == (tp) || PyType_IsSubtype((ob)->ob_type, (tp)))

PyAPI_DATA(PyTypeObject) PyType_Type;
PyAPI_DATA(PyTypeObject) PyBaseObject_Type;
#define PyType_Check(op) PyObject_TypeCheck(op, &PyType_Type)
#define PyType_CheckExact(op) ((op)->ob_type == &PyType_Type)

/* Must have succeeded before a static type is used, as it fills inherited slots and builds tp_dict
   and tp_mro; it returns -1 on failure. */
PyAPI_FUNC(int) PyType_Ready(PyTypeObject *);
PyAPI_FUNC(PyObject *) PyType_GenericAlloc(PyTypeObject *, Py_ssize_t);

PyAPI_FUNC(PyObject *) PyObject_Repr(PyObject *);
PyAPI_FUNC(PyObject *) PyObject_Str(PyObject *);
PyAPI_FUNC(int) PyObject_Compare(PyObject *, PyObject *);
PyAPI_FUNC(PyObject *) PyObject_RichCompare(PyObject *, PyObject *, int);
/* Returns 1, 0 or -1 on error, so a bare truth test would take an error for a match. */
PyAPI_FUNC(int) PyObject_RichCompareBool(PyObject *, PyObject *, int);
PyAPI_FUNC(PyObject *) PyObject_GetAttrString(PyObject *, const char *);
PyAPI_FUNC(int) PyObject_SetAttrString(PyObject *, const char *, PyObject *);
/* Clears whatever error the lookup raised and answers 0, so a failing attribute hook looks like a
   missing attribute. */
PyAPI_FUNC(int) PyObject_HasAttrString(PyObject *, const char *);
PyAPI_FUNC(PyObject *) PyObject_GetAttr(PyObject *, PyObject *);
PyAPI_FUNC(int) PyObject_SetAttr(PyObject *, PyObject *, PyObject *);
PyAPI_FUNC(int) PyObject_HasAttr(PyObject *, PyObject *);
PyAPI_FUNC(PyObject *) PyObject_GenericGetAttr(PyObject *, PyObject *);
PyAPI_FUNC(int) PyObject_GenericSetAttr(PyObject *, PyObject *, PyObject *);
/* -1 is reserved for errors, so a hash function must not return it as an ordinary hash. */
PyAPI_FUNC(long) PyObject_Hash(PyObject *);
PyAPI_FUNC(int) PyObject_IsTrue(PyObject *);
PyAPI_FUNC(int) PyObject_Not(PyObject *);
PyAPI_FUNC(int) PyCallable_Check(PyObject *);
PyAPI_FUNC(int) PyObject_Print(PyObject *, FILE *, int);

/* Deletion is assignment of NULL, which is why a failed call's NULL result must not be passed on
   as a new value. */
#define PyObject_DelAttrString(O, A) PyObject_SetAttrString((O), (A), NULL)
#define PyObject_DelAttr(O, A) PyObject_SetAttr((O), (A), NULL)

/* Rich comparison opcodes */
#define Py_LT 0
#define Py_LE 1
#define Py_EQ 2
#define Py_NE 3
#define Py_GT 4
#define Py_GE 5

/* Selects str() output in PyObject_Print and PyFile_WriteObject; without it they write the repr. */
#define Py_PRINT_RAW 1

/* Reference counting, in the debug configuration. */
#ifdef Py_REF_DEBUG
PyAPI_DATA(Py_ssize_t) _Py_RefTotal;
PyAPI_FUNC(void) _Py_NegativeRefcount(const char *fname, int lineno, PyObject *op);
PyAPI_FUNC(Py_ssize_t) _Py_GetRefTotal(void);
#define _Py_INC_REFTOTAL _Py_RefTotal++
#define _Py_DEC_REFTOTAL _Py_RefTotal--
/* Supplies the comma only when there is a counter update before it: Py_INCREF becomes
   (_Py_RefTotal++ , (op)->ob_refcnt++) in the debug build and ((op)->ob_refcnt++) otherwise. */
#define _Py_REF_DEBUG_COMMA ,
/* A braced block without a closing semicolon, because Py_DECREF puts it directly before an else. */
#define _Py_CHECK_REFCNT(OP) \
    { \
        if (((PyObject *)(OP))->ob_refcnt < 0) \
            _Py_NegativeRefcount(__FILE__, __LINE__, (PyObject *)(OP)); \
    }
#else
#define _Py_INC_REFTOTAL
#define _Py_DEC_REFTOTAL
#define _Py_REF_DEBUG_COMMA
/* The lone semicolon is the empty statement Py_DECREF needs between its if and else. */
#define _Py_CHECK_REFCNT(OP) ;
#endif

#ifdef Py_TRACE_REFS
/* Gives a new object its first reference and links it into the list of live objects. */
PyAPI_FUNC(void) _Py_NewReference(PyObject *);
PyAPI_FUNC(void) _Py_ForgetReference(PyObject *);
PyAPI_FUNC(void) _Py_Dealloc(PyObject *);
PyAPI_FUNC(void) _Py_PrintReferences(FILE *);
PyAPI_FUNC(void) _Py_PrintReferenceAddresses(FILE *);
PyAPI_FUNC(void) _Py_AddToAllObjects(PyObject *, int force);
#endif

/* As in 2.5, the count is reached through the argument's own type (no cast to
 * PyObject *): only pointers to object records compile. */
#define Py_INCREF(op) (_Py_INC_REFTOTAL _Py_REF_DEBUG_COMMA(op)->ob_refcnt++)

/* Lowers the count and tests the result: 2 becomes 1 and the object lives on, 1 becomes 0 and it
   is deallocated. Deallocation can run arbitrary code, so the caller's data must be consistent
   beforehand. */
#define Py_DECREF(op) \
    if (_Py_DEC_REFTOTAL _Py_REF_DEBUG_COMMA-- (op)->ob_refcnt != 0) \
        _Py_CHECK_REFCNT(op) \
    else \
        _Py_Dealloc((PyObject *)(op))

/* Accepts NULL but evaluates its argument twice, so pass a plain variable and not a call. */
#define Py_XINCREF(op) \
    if ((op) == NULL) \
        ; \
    else \
        Py_INCREF(op)
#define Py_XDECREF(op) \
    if ((op) == NULL) \
        ; \
    else \
        Py_DECREF(op)

/* Sets the variable to NULL before giving up the reference, so code run by the deallocation cannot
   reach the dying object through it. The do-while makes the macro one statement. */
#define Py_CLEAR(op) \
    do { \
        if (op) { \
            PyObject *_py_tmp = (PyObject *)(op); \
            (op) = NULL; \
            Py_DECREF(_py_tmp); \
        } \
    } while (0)

PyAPI_DATA(PyObject) _Py_NoneStruct;
/* None is a single static object, so it is tested by address; returning it still needs a new
   reference, which Py_RETURN_NONE takes. */
#define Py_None (&_Py_NoneStruct)
#define Py_RETURN_NONE return Py_INCREF(Py_None), Py_None

PyAPI_DATA(PyObject) _Py_NotImplementedStruct;
/* Returned by comparison and binary operator slots to let the other operand try; it is a value,
   not an exception. */
#define Py_NotImplemented (&_Py_NotImplementedStruct)

#ifdef __cplusplus
}
#endif

#endif /* Py_OBJECT_H */
