/* Debug output through the debugged program's own sys.stderr. */
#include "Python.h"

#include "dprintf.h"

extern "C" {

int gUseDPrintf = 0;

/* May run in the middle of error handling, so the pending exception is put
 * aside and restored untouched; whatever goes wrong here is dropped with it. */
void do_dprintfv(const char *format, va_list args)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    PyObject *msg = PyString_FromFormatV(format, args);
    PyObject *stream = PySys_GetObject((char *)"stderr");
    if (msg != NULL && stream != NULL)
        (void)PyFile_WriteObject(msg, stream, Py_PRINT_RAW);
    Py_XDECREF(msg);

    PyErr_Restore(type, value, traceback);
}

void do_dprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    do_dprintfv(format, args);
    va_end(args);
}

} /* extern "C" */
