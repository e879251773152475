/* Stand-in CPython 2.5 host: the C API that extension modules see.
 *
 * Written for this project from the public CPython 2.5 C API: the same names,
 * signatures, record fields and macros, for the part of the API that the
 * debugger core and its tests use. */
#ifndef Py_PYTHON_H
#define Py_PYTHON_H

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pyport.h"
#include "object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface through which extension modules and the interpreter exchange objects:
   records for the built-in types, macros that read those records directly, and prototypes for
   building, calling, importing and tracing. Values travel as PyObject pointers; a Check macro
   tests ob_type before the pointer is cast to a concrete record. Failure is reported through the
   return value, commonly NULL or -1, while the exception itself sits in the current thread state
   until it is fetched, cleared or printed. Because the macros compile field offsets into the
   caller, an extension and its host must agree on these layouts. */
#define PY_MAJOR_VERSION 2
#define PY_MINOR_VERSION 5
#define PY_VERSION "2.5.6"

/* ---- memory ---- */
PyAPI_FUNC(void *) PyMem_Malloc(size_t);
/* As with realloc, NULL means failure and leaves the old block allocated, so keep the result in a
   separate pointer until it has been tested. */
PyAPI_FUNC(void *) PyMem_Realloc(void *, size_t);
PyAPI_FUNC(void) PyMem_Free(void *);
/* Memory from this allocator goes back through PyObject_Free, not PyMem_Free; the two families
   must not be mixed. */
PyAPI_FUNC(void *) PyObject_Malloc(size_t);
PyAPI_FUNC(void) PyObject_Free(void *);

/* ---- int and bool ---- */
typedef struct {
    /* The header comes first in the record, so its address is also a valid PyObject pointer and
       casts work in both directions. */
    PyObject_HEAD
    long ob_ival;
} PyIntObject;

PyAPI_DATA(PyTypeObject) PyInt_Type;
/* Accepts subtypes as well: Py_True passes because bool derives from int, while PyInt_CheckExact
   rejects it, its ob_type being PyBool_Type. */
#define PyInt_Check(op) PyObject_TypeCheck(op, &PyInt_Type)
#define PyInt_CheckExact(op) ((op)->ob_type == &PyInt_Type)
PyAPI_FUNC(PyObject *) PyInt_FromLong(long);
PyAPI_FUNC(PyObject *) PyInt_FromSsize_t(Py_ssize_t);
/* Returns -1 on failure, which is also a legal value, so a caller that sees -1 has to ask
   PyErr_Occurred which one it was. */
PyAPI_FUNC(long) PyInt_AsLong(PyObject *);
PyAPI_FUNC(Py_ssize_t) PyInt_AsSsize_t(PyObject *);
PyAPI_FUNC(long) PyInt_GetMax(void);
/* Reads the field with no type test and no error path; the argument must already be known to be an
   int or a subtype. */
#define PyInt_AS_LONG(op) (((PyIntObject *)(op))->ob_ival)

/* Sharing the int record lets PyInt_AS_LONG read a bool as 0 or 1. */
typedef PyIntObject PyBoolObject;
PyAPI_DATA(PyTypeObject) PyBool_Type;
#define PyBool_Check(x) ((x)->ob_type == &PyBool_Type)
/* The two bool values are single static objects, so C code can compare against Py_True and
   Py_False by address. */
PyAPI_DATA(PyIntObject) _Py_ZeroStruct, _Py_TrueStruct;
#define Py_False ((PyObject *)&_Py_ZeroStruct)
#define Py_True ((PyObject *)&_Py_TrueStruct)
/* The comma expression takes the new reference first and then yields the object, and since the
   whole is one return statement it can follow an unbraced if. */
#define Py_RETURN_TRUE return Py_INCREF(Py_True), Py_True
#define Py_RETURN_FALSE return Py_INCREF(Py_False), Py_False
PyAPI_FUNC(PyObject *) PyBool_FromLong(long);

typedef struct {
    PyObject_HEAD
    double ob_fval;
} PyFloatObject;
PyAPI_DATA(PyTypeObject) PyFloat_Type;
#define PyFloat_Check(op) PyObject_TypeCheck(op, &PyFloat_Type)
#define PyFloat_CheckExact(op) ((op)->ob_type == &PyFloat_Type)
PyAPI_FUNC(PyObject *) PyFloat_FromDouble(double);
/* An error is signalled by -1.0, so that result needs a PyErr_Occurred test before it is trusted
   as a number. */
PyAPI_FUNC(double) PyFloat_AsDouble(PyObject *);
#define PyFloat_AS_DOUBLE(op) (((PyFloatObject *)(op))->ob_fval)

PyAPI_DATA(PyTypeObject) PyLong_Type;
#define PyLong_Check(op) PyObject_TypeCheck(op, &PyLong_Type)
PyAPI_FUNC(PyObject *) PyLong_FromLong(long);
/* A value that does not fit a long gives -1 with OverflowError set. */
PyAPI_FUNC(long) PyLong_AsLong(PyObject *);

/* ---- str and unicode ---- */
typedef struct {
    /* ob_size from this header counts the bytes of the text without the terminating null. */
    PyObject_VAR_HEAD
    long ob_shash;
    /* Records whether the string is interned, which matters when it is deallocated because the
       intern table must drop its entry. */
    int ob_sstate;
    /* The text lies in the same block as the record, and the declared single char leaves room for
       the terminator. For "abc", ob_size is 3 and four bytes are used from here on. */
    char ob_sval[1];
} PyStringObject;

/* Common base of str and unicode, useful for an instance test that should accept both. */
PyAPI_DATA(PyTypeObject) PyBaseString_Type;
PyAPI_DATA(PyTypeObject) PyString_Type;
#define PyString_Check(op) PyObject_TypeCheck(op, &PyString_Type)
#define PyString_CheckExact(op) ((op)->ob_type == &PyString_Type)
/* A NULL source gives a string with unset contents, to be filled through PyString_AS_STRING before
   other code sees the object. */
PyAPI_FUNC(PyObject *) PyString_FromStringAndSize(const char *, Py_ssize_t);
PyAPI_FUNC(PyObject *) PyString_FromString(const char *);
PyAPI_FUNC(PyObject *) PyString_FromFormatV(const char *, va_list);
PyAPI_FUNC(PyObject *) PyString_FromFormat(const char *, ...);
PyAPI_FUNC(Py_ssize_t) PyString_Size(PyObject *);
PyAPI_FUNC(char *) PyString_AsString(PyObject *);
/* Passing NULL for len demands text without embedded null bytes; a string that contains one is
   then refused with an exception. */
PyAPI_FUNC(int) PyString_AsStringAndSize(PyObject *obj, char **s, Py_ssize_t *len);
PyAPI_FUNC(PyObject *) PyString_InternFromString(const char *);
/* May replace the caller's pointer with an equal string that was interned earlier, adjusting the
   references, so use the pointer as it stands afterwards. */
PyAPI_FUNC(void) PyString_InternInPlace(PyObject **);
/* Replaces the first argument with the joined string and releases the old one; on failure the
   pointer becomes NULL, so test it after the call. */
PyAPI_FUNC(void) PyString_Concat(PyObject **, PyObject *);
/* Does the same and also gives up the caller's reference to the second argument, which suits a
   temporary built inside the call. */
PyAPI_FUNC(void) PyString_ConcatAndDel(PyObject **, PyObject *);
/* Valid just for a string with a single reference, as strings are otherwise immutable. The block
   may move, and on failure the old string is released and the pointer set to NULL. */
PyAPI_FUNC(int) _PyString_Resize(PyObject **, Py_ssize_t);
/* Points inside the object, so it is valid only while a reference keeps the string alive. */
#define PyString_AS_STRING(op) (((PyStringObject *)(op))->ob_sval)
#define PyString_GET_SIZE(op) (((PyStringObject *)(op))->ob_size)

/* The width of this unit has to match the UCS4 in the function names below, since
   PyUnicode_AS_UNICODE hands out the raw array. */
typedef unsigned int Py_UNICODE;
typedef struct {
    PyObject_HEAD
    Py_ssize_t length;
    /* A separate block holding length units, not bytes: with four-byte units, a length of 3 covers
       12 bytes of text. */
    Py_UNICODE *str;
    long hash;
    /* Cached str form in the default encoding, or NULL until one has been made. */
    PyObject *defenc;
} PyUnicodeObject;
PyAPI_DATA(PyTypeObject) PyUnicode_Type;
#define PyUnicode_Check(op) PyObject_TypeCheck(op, &PyUnicode_Type)
#define PyUnicode_CheckExact(op) ((op)->ob_type == &PyUnicode_Type)
#define PyUnicode_GET_SIZE(op) (((PyUnicodeObject *)(op))->length)
#define PyUnicode_AS_UNICODE(op) (((PyUnicodeObject *)(op))->str)
PyAPI_FUNC(PyObject *) PyUnicodeUCS4_FromUnicode(const Py_UNICODE *u, Py_ssize_t size);
PyAPI_FUNC(PyObject *) PyUnicodeUCS4_AsEncodedString(PyObject *unicode, const char *encoding, const char *errors);
/* Source code uses the plain name but links to the UCS4 symbol, so an extension built for another
   unit width fails to resolve it instead of misreading the text. */
#define PyUnicode_FromUnicode PyUnicodeUCS4_FromUnicode
#define PyUnicode_AsEncodedString PyUnicodeUCS4_AsEncodedString

/* ---- tuple, list, dict ---- */
typedef struct {
    /* ob_size gives the number of slots; they follow the header in the same block, so a tuple
       cannot grow in place. */
    PyObject_VAR_HEAD
    PyObject *ob_item[1];
} PyTupleObject;

PyAPI_DATA(PyTypeObject) PyTuple_Type;
#define PyTuple_Check(op) PyObject_TypeCheck(op, &PyTuple_Type)
#define PyTuple_CheckExact(op) ((op)->ob_type == &PyTuple_Type)
PyAPI_FUNC(PyObject *) PyTuple_New(Py_ssize_t size);
PyAPI_FUNC(Py_ssize_t) PyTuple_Size(PyObject *);
/* Returns a borrowed reference: take one with Py_INCREF before keeping the item beyond the life of
   the tuple. */
PyAPI_FUNC(PyObject *) PyTuple_GetItem(PyObject *, Py_ssize_t);
/* Takes over the caller's reference to the item, even when the call fails, so the caller must not
   release it afterwards. */
PyAPI_FUNC(int) PyTuple_SetItem(PyObject *, Py_ssize_t, PyObject *);
PyAPI_FUNC(PyObject *) PyTuple_GetSlice(PyObject *, Py_ssize_t, Py_ssize_t);
/* The first argument is the number of objects that follow. The tuple takes its own references, so
   the caller still owns the ones it passed. */
PyAPI_FUNC(PyObject *) PyTuple_Pack(Py_ssize_t, ...);
#define PyTuple_GET_ITEM(op, i) (((PyTupleObject *)(op))->ob_item[i])
#define PyTuple_GET_SIZE(op) (((PyTupleObject *)(op))->ob_size)
/* Takes over the reference to v, checks no bounds and does not release what the slot held. It
   suits the empty slots of a tuple fresh from PyTuple_New. */
#define PyTuple_SET_ITEM(op, i, v) (((PyTupleObject *)(op))->ob_item[i] = v)

typedef struct {
    /* Unlike a tuple, a list reaches its items through a pointer to a separate block, so it can
       grow while the object itself stays at its address. */
    PyObject_VAR_HEAD
    PyObject **ob_item;
    /* Slots in the item block; ob_size is the number in use and never exceeds this, which lets
       appends fill spare slots without reallocating. */
    Py_ssize_t allocated;
} PyListObject;

PyAPI_DATA(PyTypeObject) PyList_Type;
#define PyList_Check(op) PyObject_TypeCheck(op, &PyList_Type)
#define PyList_CheckExact(op) ((op)->ob_type == &PyList_Type)
PyAPI_FUNC(PyObject *) PyList_New(Py_ssize_t size);
PyAPI_FUNC(Py_ssize_t) PyList_Size(PyObject *);
PyAPI_FUNC(PyObject *) PyList_GetItem(PyObject *, Py_ssize_t);
/* Takes over the caller's reference, whereas PyList_Append and PyList_Insert add their own; mixing
   up the two leaks an object or frees it early. */
PyAPI_FUNC(int) PyList_SetItem(PyObject *, Py_ssize_t, PyObject *);
PyAPI_FUNC(int) PyList_Insert(PyObject *, Py_ssize_t, PyObject *);
PyAPI_FUNC(int) PyList_Append(PyObject *, PyObject *);
PyAPI_FUNC(PyObject *) PyList_AsTuple(PyObject *);
#define PyList_GET_ITEM(op, i) (((PyListObject *)(op))->ob_item[i])
/* As with the tuple macro, an old item is not released, so this is for filling a list just made by
   PyList_New. */
#define PyList_SET_ITEM(op, i, v) (((PyListObject *)(op))->ob_item[i] = (v))
#define PyList_GET_SIZE(op) (((PyListObject *)(op))->ob_size)

/* The dictionary keeps its entries in insertion order. */
typedef struct _dictobject PyDictObject;
/* The record is declared above without its fields, so code using this header works through the
   functions and has no field macros for dictionaries. */
PyAPI_DATA(PyTypeObject) PyDict_Type;
#define PyDict_Check(op) PyObject_TypeCheck(op, &PyDict_Type)
#define PyDict_CheckExact(op) ((op)->ob_type == &PyDict_Type)
PyAPI_FUNC(PyObject *) PyDict_New(void);
/* Gives a borrowed reference, or NULL without an exception when the key is missing. */
PyAPI_FUNC(PyObject *) PyDict_GetItem(PyObject *mp, PyObject *key);
/* Adds its own references to key and value, so a caller that created them for this call must still
   release them. */
PyAPI_FUNC(int) PyDict_SetItem(PyObject *mp, PyObject *key, PyObject *item);
PyAPI_FUNC(int) PyDict_DelItem(PyObject *mp, PyObject *key);
PyAPI_FUNC(void) PyDict_Clear(PyObject *mp);
/* Start with *pos at 0 and loop until 0 is returned. Key and value are borrowed, and keys must not
   be added or removed during the walk. */
PyAPI_FUNC(int) PyDict_Next(PyObject *mp, Py_ssize_t *pos, PyObject **key, PyObject **value);
PyAPI_FUNC(PyObject *) PyDict_Keys(PyObject *mp);
PyAPI_FUNC(PyObject *) PyDict_Values(PyObject *mp);
PyAPI_FUNC(PyObject *) PyDict_Items(PyObject *mp);
PyAPI_FUNC(Py_ssize_t) PyDict_Size(PyObject *mp);
PyAPI_FUNC(PyObject *) PyDict_Copy(PyObject *mp);
/* Returns 1, 0 or, on error, -1; a plain truth test would count the error as found. */
PyAPI_FUNC(int) PyDict_Contains(PyObject *mp, PyObject *key);
PyAPI_FUNC(int) PyDict_Update(PyObject *mp, PyObject *other);
PyAPI_FUNC(PyObject *) PyDict_GetItemString(PyObject *dp, const char *key);
PyAPI_FUNC(int) PyDict_SetItemString(PyObject *dp, const char *key, PyObject *item);
PyAPI_FUNC(int) PyDict_DelItemString(PyObject *dp, const char *key);

/* ---- built-in functions and methods ---- */
typedef PyObject *(*PyCFunction)(PyObject *, PyObject *);
typedef PyObject *(*PyCFunctionWithKeywords)(PyObject *, PyObject *, PyObject *);
typedef PyObject *(*PyNoArgsFunction)(PyObject *);

/* One entry of a method table. A table is an array closed by an entry whose ml_name is NULL, which
   is how the reader finds its end. */
struct PyMethodDef {
    const char *ml_name;
    /* Functions with the keyword or no-argument signature are cast to this type when stored;
       ml_flags tells the caller which signature to use. */
    PyCFunction ml_meth;
    int ml_flags;
    const char *ml_doc;
};
typedef struct PyMethodDef PyMethodDef;

#define METH_OLDARGS 0x0000
#define METH_VARARGS 0x0001
/* A bit to combine with METH_VARARGS: together they give 0x0003, and the function receives the
   argument tuple and a keyword dictionary that may be NULL. */
#define METH_KEYWORDS 0x0002
#define METH_NOARGS 0x0004
/* The single argument is passed directly as the second parameter, without a tuple around it. */
#define METH_O 0x0008
/* METH_CLASS and METH_STATIC change what is bound as the first parameter, the class or nothing,
   and exclude each other. */
#define METH_CLASS 0x0010
#define METH_STATIC 0x0020

typedef struct {
    PyObject_HEAD
    PyMethodDef *m_ml;
    PyObject *m_self;
    PyObject *m_module;
} PyCFunctionObject;

PyAPI_DATA(PyTypeObject) PyCFunction_Type;
#define PyCFunction_Check(op) ((op)->ob_type == &PyCFunction_Type)
PyAPI_FUNC(PyObject *) PyCFunction_NewEx(PyMethodDef *, PyObject *, PyObject *);
#define PyCFunction_New(ML, SELF) PyCFunction_NewEx((ML), (SELF), NULL)
PyAPI_FUNC(PyCFunction) PyCFunction_GetFunction(PyObject *);
PyAPI_FUNC(PyObject *) PyCFunction_GetSelf(PyObject *);

/* ---- modules ---- */
PyAPI_DATA(PyTypeObject) PyModule_Type;
#define PyModule_Check(op) PyObject_TypeCheck(op, &PyModule_Type)
#define PyModule_CheckExact(op) ((op)->ob_type == &PyModule_Type)
PyAPI_FUNC(PyObject *) PyModule_New(const char *);
/* The module's own dictionary, borrowed: changes to it change the module's attributes. */
PyAPI_FUNC(PyObject *) PyModule_GetDict(PyObject *);
PyAPI_FUNC(char *) PyModule_GetName(PyObject *);
PyAPI_FUNC(char *) PyModule_GetFilename(PyObject *);
/* Takes over the reference to the object on success, but leaves it with the caller on failure. */
PyAPI_FUNC(int) PyModule_AddObject(PyObject *, const char *, PyObject *);
PyAPI_FUNC(int) PyModule_AddIntConstant(PyObject *, const char *, long);
PyAPI_FUNC(int) PyModule_AddStringConstant(PyObject *, const char *, const char *);

/* Compiled into the extension and passed at initialisation, so the host can compare it with its
   own number and notice a mismatch. */
#define PYTHON_API_VERSION 1013
#define PYTHON_API_STRING "1013"

/* Returns a borrowed reference, since the module is owned by the table of imported modules, and
   NULL on failure. */
PyAPI_FUNC(PyObject *) Py_InitModule4(const char *name, PyMethodDef *methods, const char *doc,
                                      PyObject *self, int apiver);
PyAPI_FUNC(PyObject *) Py_InitModule4_64(const char *name, PyMethodDef *methods, const char *doc,
                                         PyObject *self, int apiver);
PyAPI_FUNC(PyObject *) Py_InitModule4TraceRefs(const char *name, PyMethodDef *methods,
                                               const char *doc, PyObject *self, int apiver);
PyAPI_FUNC(PyObject *) Py_InitModule4TraceRefs_64(const char *name, PyMethodDef *methods,
                                                  const char *doc, PyObject *self, int apiver);
/* A module built for the debug interpreter calls the reference-tracing variant; on a
 * 64-bit build its name carries the _64 suffix. */
#ifdef Py_TRACE_REFS
#undef Py_InitModule4
/* The redefinition follows the prototypes, which therefore keep their own names, while the two
   macros below pick up the new name wherever they are used. */
#define Py_InitModule4 Py_InitModule4TraceRefs_64
#endif
#define Py_InitModule(name, methods) \
    Py_InitModule4(name, methods, (char *)NULL, (PyObject *)NULL, PYTHON_API_VERSION)
#define Py_InitModule3(name, methods, doc) \
    Py_InitModule4(name, methods, doc, (PyObject *)NULL, PYTHON_API_VERSION)

PyAPI_FUNC(int) PyArg_Parse(PyObject *, const char *, ...);
/* The variable arguments are not type-checked by the compiler: each must be a pointer to exactly
   the C type its format code names. */
PyAPI_FUNC(int) PyArg_ParseTuple(PyObject *, const char *, ...);
/* The list of parameter names must end with NULL, and needs a name for each argument the format
   describes. */
PyAPI_FUNC(int) PyArg_ParseTupleAndKeywords(PyObject *, PyObject *, const char *, char **, ...);
/* The two numbers are the least and greatest count of arguments. Outputs for omitted ones are left
   untouched, so initialise them beforehand. */
PyAPI_FUNC(int) PyArg_UnpackTuple(PyObject *, const char *, Py_ssize_t, Py_ssize_t, ...);
/* The number of format items shapes the result: "" gives None, "i" with 5 gives the int 5, and
   "ii" with 1 and 2 gives the tuple (1, 2). */
PyAPI_FUNC(PyObject *) Py_BuildValue(const char *, ...);

/* ---- Python functions, classic classes, instances, methods ---- */
typedef struct {
    PyObject_HEAD
    PyObject *func_code;
    PyObject *func_globals;
    /* Tuple of default values for the last parameters, or NULL when there are none. */
    PyObject *func_defaults;
    /* NULL, or a tuple of cells matching the free variables of the code object in order. */
    PyObject *func_closure;
    PyObject *func_doc;
    PyObject *func_name;
    PyObject *func_dict;
    PyObject *func_weakreflist;
    PyObject *func_module;
} PyFunctionObject;

PyAPI_DATA(PyTypeObject) PyFunction_Type;
#define PyFunction_Check(op) ((op)->ob_type == &PyFunction_Type)
PyAPI_FUNC(PyObject *) PyFunction_New(PyObject *, PyObject *);
PyAPI_FUNC(PyObject *) PyFunction_GetCode(PyObject *);
PyAPI_FUNC(PyObject *) PyFunction_GetGlobals(PyObject *);
#define PyFunction_GET_CODE(func) (((PyFunctionObject *)func)->func_code)
#define PyFunction_GET_GLOBALS(func) (((PyFunctionObject *)func)->func_globals)
PyAPI_FUNC(PyObject *) PyFunction_GetClosure(PyObject *);
PyAPI_FUNC(int) PyFunction_SetClosure(PyObject *, PyObject *);
#define PyFunction_GET_CLOSURE(func) (((PyFunctionObject *)func)->func_closure)

/* ---- cells: the shared home of a variable captured by an inner function ---- */
typedef struct {
    PyObject_HEAD
    PyObject *ob_ref; /* the value, or NULL while the variable is unbound */
} PyCellObject;

PyAPI_DATA(PyTypeObject) PyCell_Type;
#define PyCell_Check(op) ((op)->ob_type == &PyCell_Type)
PyAPI_FUNC(PyObject *) PyCell_New(PyObject *);
/* Returns a new reference, in contrast to PyCell_GET, which reads the field and leaves the count
   alone. */
PyAPI_FUNC(PyObject *) PyCell_Get(PyObject *);
PyAPI_FUNC(int) PyCell_Set(PyObject *, PyObject *);
#define PyCell_GET(op) (((PyCellObject *)(op))->ob_ref)
/* Neither releases the old value nor takes a reference to the new one, so the caller has to
   account for both; PyCell_Set does that itself. */
#define PyCell_SET(op, v) (((PyCellObject *)(op))->ob_ref = v)

typedef struct {
    PyObject_HEAD
    PyObject *cl_bases;
    PyObject *cl_dict;
    PyObject *cl_name;
    /* This and the next two fields cache the class's attribute hooks, NULL where a hook is not
       defined, to spare a lookup at each attribute access. */
    PyObject *cl_getattr;
    PyObject *cl_setattr;
    PyObject *cl_delattr;
} PyClassObject;

typedef struct {
    PyObject_HEAD
    PyClassObject *in_class;
    PyObject *in_dict;
    PyObject *in_weakreflist;
} PyInstanceObject;

typedef struct {
    PyObject_HEAD
    PyObject *im_func;
    /* The bound instance, or NULL for an unbound method, in which case the caller supplies the
       instance as first argument. */
    PyObject *im_self;
    PyObject *im_class;
    PyObject *im_weakreflist;
} PyMethodObject;

PyAPI_DATA(PyTypeObject) PyClass_Type, PyInstance_Type, PyMethod_Type;
#define PyClass_Check(op) ((op)->ob_type == &PyClass_Type)
#define PyInstance_Check(op) ((op)->ob_type == &PyInstance_Type)
#define PyMethod_Check(op) ((op)->ob_type == &PyMethod_Type)
PyAPI_FUNC(PyObject *) PyClass_New(PyObject *, PyObject *, PyObject *);
/* Runs the class's __init__ with the given arguments; PyInstance_NewRaw skips that and just
   attaches a dictionary, making a new one when given NULL. */
PyAPI_FUNC(PyObject *) PyInstance_New(PyObject *, PyObject *, PyObject *);
PyAPI_FUNC(PyObject *) PyInstance_NewRaw(PyObject *, PyObject *);
PyAPI_FUNC(PyObject *) PyMethod_New(PyObject *, PyObject *, PyObject *);
PyAPI_FUNC(int) PyClass_IsSubclass(PyObject *, PyObject *);
#define PyMethod_GET_FUNCTION(meth) (((PyMethodObject *)meth)->im_func)
#define PyMethod_GET_SELF(meth) (((PyMethodObject *)meth)->im_self)

/* ---- files and buffers ---- */
/* The interpreter's file record: a C stream, and the read-ahead buffer that
 * iteration (next()) fills from it and hands out line by line. */
typedef struct {
    PyObject_HEAD
    FILE *f_fp;
    PyObject *f_name;
    PyObject *f_mode;
    /* Called to close the stream; NULL leaves the stream open for its owner when the file object
       goes away. */
    int (*f_close)(FILE *);
    int f_softspace;
    int f_binary;
    char *f_buf;    /* the read-ahead buffer of iteration, or NULL */
    /* The C stream is already past these bytes, so reading f_fp directly would skip them. With 10
       bytes between f_bufptr and f_bufend, the next line starts 10 bytes before the stream
       position. */
    char *f_bufend; /* the end of what it holds */
    char *f_bufptr; /* the next byte to hand out */
    char *f_setbuf;
    int f_univ_newline;
    int f_newlinetypes;
    /* Set after a carriage return in universal newline mode so that a line feed right behind it is
       dropped and the pair counts as one line end. */
    int f_skipnextlf;
    PyObject *f_encoding;
    PyObject *weakreflist;
} PyFileObject;

PyAPI_DATA(PyTypeObject) PyFile_Type;
#define PyFile_Check(op) PyObject_TypeCheck(op, &PyFile_Type)
#define PyFile_CheckExact(op) ((op)->ob_type == &PyFile_Type)
PyAPI_FUNC(PyObject *) PyFile_FromFile(FILE *, char *, char *, int (*)(FILE *));
PyAPI_FUNC(FILE *) PyFile_AsFile(PyObject *);
PyAPI_FUNC(PyObject *) PyFile_Name(PyObject *);
PyAPI_FUNC(int) PyFile_WriteObject(PyObject *, PyObject *, int);
/* Sets the flag that print uses for a pending space and returns the old value, so a caller can
   restore it. */
PyAPI_FUNC(int) PyFile_SoftSpace(PyObject *, int);
PyAPI_FUNC(int) PyFile_WriteString(const char *, PyObject *);

PyAPI_DATA(PyTypeObject) PyBuffer_Type;
#define PyBuffer_Check(op) ((op)->ob_type == &PyBuffer_Type)
/* Passed as the size to PyBuffer_FromObject, it makes the buffer run to the end of the base
   object. */
#define Py_END_OF_BUFFER (-1)
PyAPI_FUNC(PyObject *) PyBuffer_FromObject(PyObject *base, Py_ssize_t offset, Py_ssize_t size);
/* Wraps the memory without copying or owning it, so the memory must stay valid as long as the
   buffer object is in use. */
PyAPI_FUNC(PyObject *) PyBuffer_FromMemory(void *ptr, Py_ssize_t size);
PyAPI_FUNC(PyObject *) PyBuffer_FromReadWriteMemory(void *ptr, Py_ssize_t size);
PyAPI_FUNC(PyObject *) PyBuffer_New(Py_ssize_t size);

/* ---- tracebacks ---- */
struct _frame;
/* A linked list that starts at the outermost frame and follows tb_next towards the frame where the
   exception was raised. */
typedef struct _traceback {
    PyObject_HEAD
    struct _traceback *tb_next;
    struct _frame *tb_frame;
    int tb_lasti;
    /* Stored apart from the frame's own line, because the frame may go on executing, for instance
       in a handler, after this entry was made. */
    int tb_lineno;
} PyTracebackObject;
PyAPI_DATA(PyTypeObject) PyTraceBack_Type;
#define PyTraceBack_Check(v) ((v)->ob_type == &PyTraceBack_Type)
/* Puts an entry for the frame in front of the pending traceback. Called while the exception
   unwinds from inner to outer frames, this leaves the outermost first. */
PyAPI_FUNC(int) PyTraceBack_Here(struct _frame *);
PyAPI_FUNC(int) PyTraceBack_Print(PyObject *, PyObject *);

/* ---- errors ---- */
PyAPI_FUNC(void) PyErr_SetNone(PyObject *);
PyAPI_FUNC(void) PyErr_SetObject(PyObject *, PyObject *);
PyAPI_FUNC(void) PyErr_SetString(PyObject *, const char *);
/* Returns the pending exception type as a borrowed reference, or NULL; it must not be released. */
PyAPI_FUNC(PyObject *) PyErr_Occurred(void);
PyAPI_FUNC(void) PyErr_Clear(void);
/* Moves the pending exception to the caller and clears it. The three references then belong to the
   caller, and value and traceback may be NULL. */
PyAPI_FUNC(void) PyErr_Fetch(PyObject **, PyObject **, PyObject **);
/* Takes over all three references and discards whatever exception was pending. Pair it with
   PyErr_Fetch around cleanup code that could disturb the error. */
PyAPI_FUNC(void) PyErr_Restore(PyObject *, PyObject *, PyObject *);
PyAPI_FUNC(int) PyErr_GivenExceptionMatches(PyObject *, PyObject *);
PyAPI_FUNC(int) PyErr_ExceptionMatches(PyObject *);
/* Turns a lazily set pair, such as a type with a plain string, into a type and an instance of it,
   replacing the caller's pointers. */
PyAPI_FUNC(void) PyErr_NormalizeException(PyObject **, PyObject **, PyObject **);
PyAPI_FUNC(int) PyErr_BadArgument(void);
/* Returns NULL so that a function can set the error and leave in one return statement;
   PyErr_SetFromErrno and PyErr_Format work likewise. */
PyAPI_FUNC(PyObject *) PyErr_NoMemory(void);
PyAPI_FUNC(PyObject *) PyErr_SetFromErrno(PyObject *);
PyAPI_FUNC(PyObject *) PyErr_Format(PyObject *, const char *, ...);
PyAPI_FUNC(void) _PyErr_BadInternalCall(char *filename, int lineno);
/* Being a macro, it records the file and line of the place that uses it. */
#define PyErr_BadInternalCall() _PyErr_BadInternalCall((char *)__FILE__, __LINE__)
/* The name must have the form "module.Class", because the part before the last dot becomes the
   exception's __module__. */
PyAPI_FUNC(PyObject *) PyErr_NewException(char *name, PyObject *base, PyObject *dict);
/* For places that cannot pass an error on, such as destructors: it reports the exception to stderr
   and clears it. */
PyAPI_FUNC(void) PyErr_WriteUnraisable(PyObject *);
/* Returns -1 when a warning filter turns the warning into an exception, and the caller must then
   fail as for other errors. */
PyAPI_FUNC(int) PyErr_WarnEx(PyObject *category, const char *msg, Py_ssize_t stack_level);
#define PyErr_Warn(category, msg) PyErr_WarnEx(category, msg, 1)
PyAPI_FUNC(void) PyErr_Print(void);
/* A pending SystemExit ends the process here instead of being printed. */
PyAPI_FUNC(void) PyErr_PrintEx(int);
PyAPI_FUNC(void) PyErr_Display(PyObject *, PyObject *, PyObject *);

/* The type test comes before the subtype test, so the cast to PyTypeObject is reached only for
   real types. The argument is evaluated more than once. */
#define PyExceptionClass_Check(x) \
    (PyClass_Check((x)) || \
     (PyType_Check((x)) && PyType_IsSubtype((PyTypeObject *)(x), (PyTypeObject *)PyExc_BaseException)))
#define PyExceptionInstance_Check(x) \
    (PyInstance_Check((x)) || \
     (PyType_IsSubtype((x)->ob_type, (PyTypeObject *)PyExc_BaseException)))
/* Valid after PyExceptionClass_Check has succeeded. The tp_name of a type may carry a module
   prefix, while cl_name is the bare name. */
#define PyExceptionClass_Name(x) \
    (PyClass_Check((x)) ? PyString_AS_STRING(((PyClassObject *)(x))->cl_name) \
                        : (char *)(((PyTypeObject *)(x))->tp_name))
/* A classic instance has PyInstance_Type as its ob_type whatever its class, so the class must be
   read from in_class. The result is borrowed. */
#define PyExceptionInstance_Class(x) \
    ((PyInstance_Check((x)) ? (PyObject *)((PyInstanceObject *)(x))->in_class \
                            : (PyObject *)((x)->ob_type)))

/* The exceptions are exported as object pointers, so they go to the PyErr functions as they are,
   without an address operator. */
PyAPI_DATA(PyObject *) PyExc_BaseException;
PyAPI_DATA(PyObject *) PyExc_Exception;
PyAPI_DATA(PyObject *) PyExc_StopIteration;
PyAPI_DATA(PyObject *) PyExc_GeneratorExit;
PyAPI_DATA(PyObject *) PyExc_StandardError;
PyAPI_DATA(PyObject *) PyExc_ArithmeticError;
PyAPI_DATA(PyObject *) PyExc_LookupError;
PyAPI_DATA(PyObject *) PyExc_AssertionError;
PyAPI_DATA(PyObject *) PyExc_AttributeError;
PyAPI_DATA(PyObject *) PyExc_EOFError;
PyAPI_DATA(PyObject *) PyExc_FloatingPointError;
PyAPI_DATA(PyObject *) PyExc_EnvironmentError;
PyAPI_DATA(PyObject *) PyExc_IOError;
PyAPI_DATA(PyObject *) PyExc_OSError;
PyAPI_DATA(PyObject *) PyExc_ImportError;
PyAPI_DATA(PyObject *) PyExc_IndexError;
PyAPI_DATA(PyObject *) PyExc_KeyError;
PyAPI_DATA(PyObject *) PyExc_KeyboardInterrupt;
PyAPI_DATA(PyObject *) PyExc_MemoryError;
PyAPI_DATA(PyObject *) PyExc_NameError;
PyAPI_DATA(PyObject *) PyExc_OverflowError;
PyAPI_DATA(PyObject *) PyExc_RuntimeError;
PyAPI_DATA(PyObject *) PyExc_NotImplementedError;
PyAPI_DATA(PyObject *) PyExc_SyntaxError;
PyAPI_DATA(PyObject *) PyExc_IndentationError;
PyAPI_DATA(PyObject *) PyExc_SystemError;
PyAPI_DATA(PyObject *) PyExc_SystemExit;
PyAPI_DATA(PyObject *) PyExc_TypeError;
PyAPI_DATA(PyObject *) PyExc_UnboundLocalError;
PyAPI_DATA(PyObject *) PyExc_UnicodeError;
PyAPI_DATA(PyObject *) PyExc_UnicodeEncodeError;
PyAPI_DATA(PyObject *) PyExc_ValueError;
PyAPI_DATA(PyObject *) PyExc_ZeroDivisionError;
PyAPI_DATA(PyObject *) PyExc_Warning;
PyAPI_DATA(PyObject *) PyExc_UserWarning;
PyAPI_DATA(PyObject *) PyExc_DeprecationWarning;
PyAPI_DATA(PyObject *) PyExc_RuntimeWarning;

/* ---- abstract object interface ---- */
PyAPI_FUNC(PyObject *) PyObject_Call(PyObject *callable, PyObject *args, PyObject *kw);
PyAPI_FUNC(PyObject *) PyObject_CallObject(PyObject *callable, PyObject *args);
PyAPI_FUNC(PyObject *) PyObject_CallFunction(PyObject *callable, char *format, ...);
PyAPI_FUNC(PyObject *) PyObject_CallMethod(PyObject *o, char *m, char *format, ...);
/* The argument list must end with NULL, which is how the callee finds its end; a NULL object in
   the middle would cut it short. */
PyAPI_FUNC(PyObject *) PyObject_CallFunctionObjArgs(PyObject *callable, ...);
PyAPI_FUNC(PyObject *) PyObject_CallMethodObjArgs(PyObject *o, PyObject *m, ...);
PyAPI_FUNC(PyObject *) PyObject_Type(PyObject *o);
PyAPI_FUNC(Py_ssize_t) PyObject_Size(PyObject *o);
PyAPI_FUNC(Py_ssize_t) PyObject_Length(PyObject *o);
PyAPI_FUNC(PyObject *) PyObject_GetItem(PyObject *o, PyObject *key);
PyAPI_FUNC(int) PyObject_SetItem(PyObject *o, PyObject *key, PyObject *v);
PyAPI_FUNC(int) PyObject_DelItem(PyObject *o, PyObject *key);
PyAPI_FUNC(PyObject *) PyObject_GetIter(PyObject *);
/* NULL means either exhaustion or an error, and PyErr_Occurred tells them apart after the loop. */
PyAPI_FUNC(PyObject *) PyIter_Next(PyObject *);
PyAPI_FUNC(int) PyObject_IsInstance(PyObject *object, PyObject *typeorclass);
PyAPI_FUNC(int) PyObject_IsSubclass(PyObject *object, PyObject *typeorclass);
PyAPI_FUNC(int) PySequence_Check(PyObject *o);
PyAPI_FUNC(Py_ssize_t) PySequence_Size(PyObject *o);
PyAPI_FUNC(PyObject *) PySequence_GetItem(PyObject *o, Py_ssize_t i);
PyAPI_FUNC(int) PySequence_Contains(PyObject *seq, PyObject *ob);
PyAPI_FUNC(PyObject *) PySequence_Tuple(PyObject *o);
PyAPI_FUNC(PyObject *) PySequence_List(PyObject *o);
PyAPI_FUNC(int) PyMapping_Check(PyObject *o);
PyAPI_FUNC(PyObject *) PyNumber_Add(PyObject *o1, PyObject *o2);
PyAPI_FUNC(PyObject *) PyNumber_Subtract(PyObject *o1, PyObject *o2);
PyAPI_FUNC(PyObject *) PyNumber_Multiply(PyObject *o1, PyObject *o2);
PyAPI_FUNC(PyObject *) PyNumber_Divide(PyObject *o1, PyObject *o2);
PyAPI_FUNC(PyObject *) PyNumber_Remainder(PyObject *o1, PyObject *o2);
PyAPI_FUNC(PyObject *) PyNumber_Negative(PyObject *o);
PyAPI_FUNC(PyObject *) PyNumber_Int(PyObject *o);

/* ---- thread and interpreter state, tracing ---- */
struct _ts;
struct _is;

/* Data shared by the threads of one interpreter; interpreters are chained through next and their
   threads start at tstate_head. */
typedef struct _is {
    struct _is *next;
    struct _ts *tstate_head;
    PyObject *modules;
    PyObject *sysdict;
    PyObject *builtins;
    PyObject *codec_search_path;
    PyObject *codec_search_cache;
    PyObject *codec_error_registry;
    int dlopenflags;
} PyInterpreterState;

/* Receives the registered object, the frame, one of the PyTrace codes and an event argument; a
   nonzero result means an exception has been set and stops the frame. */
typedef int (*Py_tracefunc)(PyObject *, struct _frame *, int, PyObject *);

#define PyTrace_CALL 0
#define PyTrace_EXCEPTION 1
#define PyTrace_LINE 2
/* The event argument is the value being returned, or NULL when the frame is left by an exception. */
#define PyTrace_RETURN 3
/* The three C function events go to the profile function, not to the trace function. */
#define PyTrace_C_CALL 4
#define PyTrace_C_EXCEPTION 5
#define PyTrace_C_RETURN 6

typedef struct _ts {
    struct _ts *next;
    PyInterpreterState *interp;

    /* The innermost running frame; the callers are reached from it through f_back. */
    struct _frame *frame;
    int recursion_depth;
    /* Nonzero while a trace or profile function is running, so that code it executes does not
       trigger it again. */
    int tracing;
    /* Nonzero when a trace or profile function is installed, giving the evaluation loop one field
       to test instead of two. */
    int use_tracing;

    Py_tracefunc c_profilefunc;
    Py_tracefunc c_tracefunc;
    PyObject *c_profileobj;
    PyObject *c_traceobj;

    /* The exception that has been raised and is still propagating; the PyErr functions work on
       these three fields. */
    PyObject *curexc_type;
    PyObject *curexc_value;
    PyObject *curexc_traceback;

    /* The exception being handled, as sys.exc_info() reports it. It is kept apart from the pending
       one so that a new error inside a handler does not overwrite it. */
    PyObject *exc_type;
    PyObject *exc_value;
    PyObject *exc_traceback;

    PyObject *dict;

    int tick_counter;
    int gilstate_counter;
    PyObject *async_exc;
    long thread_id;
} PyThreadState;

PyAPI_FUNC(PyInterpreterState *) PyInterpreterState_New(void);
PyAPI_FUNC(PyThreadState *) PyThreadState_New(PyInterpreterState *);
/* Releases the objects the state holds and must come before PyThreadState_Delete, which frees the
   record itself. */
PyAPI_FUNC(void) PyThreadState_Clear(PyThreadState *);
PyAPI_FUNC(void) PyThreadState_Delete(PyThreadState *);
PyAPI_FUNC(PyThreadState *) PyThreadState_Get(void);
/* Installs the given state, possibly NULL, and returns the previous one so it can be put back. */
PyAPI_FUNC(PyThreadState *) PyThreadState_Swap(PyThreadState *);
PyAPI_FUNC(PyObject *) PyThreadState_GetDict(void);
PyAPI_FUNC(PyInterpreterState *) PyInterpreterState_Head(void);
PyAPI_FUNC(PyInterpreterState *) PyInterpreterState_Next(PyInterpreterState *);
PyAPI_FUNC(PyThreadState *) PyInterpreterState_ThreadHead(PyInterpreterState *);
PyAPI_FUNC(PyThreadState *) PyThreadState_Next(PyThreadState *);
#define PyThreadState_GET() (PyThreadState_Get())

PyAPI_FUNC(void) PyEval_SetProfile(Py_tracefunc, PyObject *);
/* The object is handed back as the first argument of each callback; a NULL function removes the
   hook. */
PyAPI_FUNC(void) PyEval_SetTrace(Py_tracefunc, PyObject *);
PyAPI_FUNC(PyObject *) PyEval_GetBuiltins(void);
PyAPI_FUNC(PyObject *) PyEval_GetGlobals(void);
PyAPI_FUNC(PyObject *) PyEval_GetLocals(void);
PyAPI_FUNC(struct _frame *) PyEval_GetFrame(void);
PyAPI_FUNC(PyObject *) PyEval_CallObjectWithKeywords(PyObject *, PyObject *, PyObject *);
#define PyEval_CallObject(func, arg) PyEval_CallObjectWithKeywords(func, arg, (PyObject *)NULL)
PyAPI_FUNC(void) Py_SetRecursionLimit(int);
PyAPI_FUNC(int) Py_GetRecursionLimit(void);
PyAPI_FUNC(int) Py_FlushLine(void);

PyAPI_FUNC(void) PyEval_InitThreads(void);
PyAPI_FUNC(void) PyEval_AcquireLock(void);
PyAPI_FUNC(void) PyEval_ReleaseLock(void);
PyAPI_FUNC(PyThreadState *) PyEval_SaveThread(void);
PyAPI_FUNC(void) PyEval_RestoreThread(PyThreadState *);
/* Opens a brace that Py_END_ALLOW_THREADS closes, so both belong in the same block. Code between
   them must not touch Python objects, and jumping out would leave the thread without its state. */
#define Py_BEGIN_ALLOW_THREADS \
    { \
        PyThreadState *_save; \
        _save = PyEval_SaveThread();
/* For use inside such a block: it takes the lock back for a moment, for example before an early
   return, and Py_UNBLOCK_THREADS releases it again. */
#define Py_BLOCK_THREADS PyEval_RestoreThread(_save);
#define Py_UNBLOCK_THREADS _save = PyEval_SaveThread();
#define Py_END_ALLOW_THREADS \
    PyEval_RestoreThread(_save); \
    }

/* ---- sys, import, running code ---- */
PyAPI_FUNC(PyObject *) PySys_GetObject(char *);
PyAPI_FUNC(int) PySys_SetObject(char *, PyObject *);
PyAPI_FUNC(void) PySys_WriteStdout(const char *format, ...);
PyAPI_FUNC(void) PySys_WriteStderr(const char *format, ...);
PyAPI_FUNC(void) PySys_SetArgv(int, char **);

PyAPI_FUNC(PyObject *) PyImport_ImportModule(const char *name);
PyAPI_FUNC(PyObject *) PyImport_Import(PyObject *name);
/* Returns a borrowed reference, making an empty module if the name is unknown; it does not load
   code. */
PyAPI_FUNC(PyObject *) PyImport_AddModule(const char *name);
PyAPI_FUNC(PyObject *) PyImport_GetModuleDict(void);
/* Level 0 asks for an absolute import, a positive level counts packages upwards, and -1 tries the
   current package before the absolute name. */
PyAPI_FUNC(PyObject *) PyImport_ImportModuleLevel(char *name, PyObject *globals, PyObject *locals,
                                                  PyObject *fromlist, int level);
PyAPI_FUNC(PyObject *) PyImport_ReloadModule(PyObject *m);

typedef struct {
    int cf_flags;
} PyCompilerFlags;

/* Start symbols for the compiler: this one takes an interactive statement and prints expression
   results, file input takes a sequence of statements, and eval input takes one expression and
   yields its value. */
#define Py_single_input 256
#define Py_file_input 257
#define Py_eval_input 258

PyAPI_FUNC(PyObject *) PyRun_StringFlags(const char *, int, PyObject *, PyObject *, PyCompilerFlags *);
#define PyRun_String(str, s, g, l) PyRun_StringFlags(str, s, g, l, NULL)
/* The second string is the file name stored in the code object and shown in tracebacks; it is not
   opened. */
PyAPI_FUNC(PyObject *) Py_CompileStringFlags(const char *, const char *, int, PyCompilerFlags *);
#define Py_CompileString(str, p, s) Py_CompileStringFlags(str, p, s, NULL)

PyAPI_FUNC(void) Py_Initialize(void);
PyAPI_FUNC(void) Py_Finalize(void);
PyAPI_FUNC(int) Py_IsInitialized(void);
PyAPI_FUNC(int) Py_AtExit(void (*func)(void));
/* Finalizes the interpreter and ends the process, so it does not return to the caller. */
PyAPI_FUNC(void) Py_Exit(int);

#ifdef __cplusplus
}
#endif

#include "code.h"
#include "compile.h"

#ifdef __cplusplus
extern "C" {
#endif
/* eval.h: runs a code object with the given globals and locals. */
PyAPI_FUNC(PyObject *) PyEval_EvalCode(PyCodeObject *, PyObject *, PyObject *);
#ifdef __cplusplus
}
#endif

#endif /* Py_PYTHON_H */
