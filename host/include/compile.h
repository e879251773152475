/* Stand-in CPython 2.5 host: compiler interface. */
#ifndef Py_COMPILE_H
#define Py_COMPILE_H

#include "code.h"

#endif /* Py_COMPILE_H */
