/* Stand-in CPython 2.5 host: platform definitions (debug configuration). */
#ifndef Py_PYPORT_H
#define Py_PYPORT_H

#include <stddef.h>
#include <sys/types.h>

/* The debug configuration: reference-count tracing with the list of live objects. */
#ifndef Py_DEBUG
#define Py_DEBUG 1
#endif
#ifndef Py_TRACE_REFS
#define Py_TRACE_REFS 1
#endif
#ifndef Py_REF_DEBUG
#define Py_REF_DEBUG 1
#endif

#define SIZEOF_INT 4
#define SIZEOF_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8

typedef ssize_t Py_ssize_t;
#define PY_SSIZE_T_MAX ((Py_ssize_t)(((size_t)-1) >> 1))
#define PY_SSIZE_T_MIN (-PY_SSIZE_T_MAX - 1)

#ifdef __cplusplus
#define PyAPI_FUNC(RTYPE) extern "C" RTYPE
#define PyAPI_DATA(RTYPE) extern "C" RTYPE
#define PyMODINIT_FUNC extern "C" void
#else
#define PyAPI_FUNC(RTYPE) extern RTYPE
#define PyAPI_DATA(RTYPE) extern RTYPE
#define PyMODINIT_FUNC void
#endif

#define Py_SAFE_DOWNCAST(VALUE, WIDE, NARROW) ((NARROW)(VALUE))

#endif /* Py_PYPORT_H */
