/* Stand-in CPython 2.5 host: code objects. */
#ifndef Py_CODE_H
#define Py_CODE_H

#include "object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes compiled code: the record joins the bytecode to the constants and names it refers to
   by index, the flag bits say how a call sets up its frame, and the line table lets
   PyCode_Addr2Line turn a bytecode offset into a source line. */
typedef struct {
    PyObject_HEAD
    int co_argcount;
    int co_nlocals;
    int co_stacksize;
    int co_flags;
    PyObject *co_code;
    PyObject *co_consts;
    PyObject *co_names;
    PyObject *co_varnames;
    PyObject *co_freevars;
    PyObject *co_cellvars;
    PyObject *co_filename;
    PyObject *co_name;
    int co_firstlineno;
    PyObject *co_lnotab;
    void *co_zombieframe;
} PyCodeObject;

#define CO_OPTIMIZED 0x0001
#define CO_NEWLOCALS 0x0002
#define CO_VARARGS 0x0004
#define CO_VARKEYWORDS 0x0008
#define CO_NESTED 0x0010
#define CO_GENERATOR 0x0020
#define CO_NOFREE 0x0040

/* Sets the length of f_blockstack in the frame record, so blocks can nest 20 deep at most. */
#define CO_MAXBLOCKS 20

PyAPI_DATA(PyTypeObject) PyCode_Type;
#define PyCode_Check(op) ((op)->ob_type == &PyCode_Type)
#define PyCode_GetNumFree(op) (PyTuple_GET_SIZE((op)->co_freevars))

PyAPI_FUNC(PyCodeObject *) PyCode_New(int, int, int, int, PyObject *, PyObject *, PyObject *,
                                      PyObject *, PyObject *, PyObject *, PyObject *, PyObject *,
                                      int, PyObject *);
PyAPI_FUNC(int) PyCode_Addr2Line(PyCodeObject *, int);

#ifdef __cplusplus
}
#endif

#endif /* Py_CODE_H */
