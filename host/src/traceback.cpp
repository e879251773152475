// Traceback objects: the chain of (frame, line) entries an exception collects while
// it leaves frames, and its printed form.
#include "driver_internal.h"

#include <cstdio>
#include <string>

namespace {

// Gives back the two references that PyTraceBack_Here stored in the entry. tb_next is NULL at the
// end of the chain, so the X forms are needed.
void tb_dealloc(PyObject *op) {
    PyTracebackObject *tb = (PyTracebackObject *)op;
    Py_XDECREF((PyObject *)tb->tb_next);
    Py_XDECREF((PyObject *)tb->tb_frame);
    PyObject_Free(op);
}

PyObject *tb_getattro(PyObject *op, PyObject *name) {
    PyTracebackObject *tb = (PyTracebackObject *)op;
    // A name that is not a string matches none of the cases below and is left to the generic
    // look-up.
    const char *n = PyString_Check(name) ? PyString_AS_STRING(name) : "";
    if (!strcmp(n, "tb_next") || !strcmp(n, "tb_frame")) {
        PyObject *v = !strcmp(n, "tb_next") ? (PyObject *)tb->tb_next : (PyObject *)tb->tb_frame;
        // The last entry of a chain has no tb_next, and Python code walking the chain sees None
        // there.
        if (!v) v = Py_None;
        Py_INCREF(v);
        return v;
    }
    if (!strcmp(n, "tb_lasti")) return PyInt_FromLong(tb->tb_lasti);
    if (!strcmp(n, "tb_lineno")) return PyInt_FromLong(tb->tb_lineno);
    return PyObject_GenericGetAttr(op, name);
}

// The source line `lineno` of `filename`, without its indentation, or "" if the
// file cannot be read.
std::string source_line(const char *filename, int lineno) {
    FILE *fp = fopen(filename, "r");
    if (!fp) return "";
    std::string line;
    int n = 1;
    int c;
    while ((c = fgetc(fp)) != EOF) {
        if (n == lineno) {
            if (c == '\n') break;
            line += (char)c;
        } else if (c == '\n') {
            // For lineno 3, n goes 1, 2, 3 and the branch above then collects the text. The break
            // here is reached when lineno is below 1: reading stops after the first line with
            // nothing collected.
            if (++n > lineno) break;
        }
    }
    fclose(fp);
    size_t start = line.find_first_not_of(" \t\f");
    // A blank line counts as no source at all, so the printer leaves it out.
    if (start == std::string::npos) return "";
    line = line.substr(start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

}  // namespace

extern "C" {

PyTypeObject PyTraceBack_Type = [] {
    PyTypeObject t =
        _PyHost_StaticType("traceback", sizeof(PyTracebackObject), 0, tb_dealloc);
    t.tp_getattro = tb_getattro;
    t.tp_hash = (hashfunc)[](PyObject *o) -> long { return _Py_HashPointer(o); };
    return t;
}();

int PyTraceBack_Here(struct _frame *frame) {
    PyObject *type, *value, *oldtb;
    // Fetch hands over three references and clears the error indicator, so each way out has to
    // give them back through PyErr_Restore.
    PyErr_Fetch(&type, &value, &oldtb);
    if (!type) {
        // Nothing is being raised: there is no traceback to extend.
        PyErr_Restore(type, value, oldtb);
        return 0;
    }
    // Something else in the traceback position is dropped, and the new entry then starts a chain
    // of its own.
    if (oldtb && !PyTraceBack_Check(oldtb)) Py_CLEAR(oldtb);
    _PyHost_ContainerAllocation();
    PyTracebackObject *tb = (PyTracebackObject *)PyObject_Malloc(sizeof(PyTracebackObject));
    if (!tb) {
        PyErr_Restore(type, value, oldtb);
        return -1;
    }
    memset(tb, 0, sizeof(PyTracebackObject));
    tb->ob_type = &PyTraceBack_Type;
    _Py_NewReference((PyObject *)tb);
    // The new entry goes in front. If f calls g and g raises, g's entry is made first and f's then
    // points to it, so walking tb_next runs from the outermost frame to the innermost.
    tb->tb_next = (PyTracebackObject *)oldtb;  // takes the reference Fetch gave
    Py_INCREF((PyObject *)frame);
    tb->tb_frame = frame;
    // The offset is copied because the frame may run on after the exception is caught, while the
    // entry must keep the point it left from.
    tb->tb_lasti = frame->f_lasti;
    tb->tb_lineno = _PyHost_FrameLine(frame);  // from the offset, whatever f_lineno says
    PyErr_Restore(type, value, (PyObject *)tb);
    return 0;
}

int PyTraceBack_Print(PyObject *v, PyObject *f) {
    if (!v) return 0;
    if (!PyTraceBack_Check(v)) {
        PyErr_BadInternalCall();
        return -1;
    }
    long limit = 1000;
    PyObject *lim = PySys_GetObject((char *)"tracebacklimit");
    if (lim && PyInt_Check(lim)) {
        limit = PyInt_AsLong(lim);
        // A limit of zero or less suppresses the header as well and still counts as success. A
        // limit that is not an int leaves the default of 1000.
        if (limit <= 0) return 0;
    }
    int err = PyFile_WriteString("Traceback (most recent call last):\n", f);
    long depth = 0;
    for (PyTracebackObject *tb = (PyTracebackObject *)v; tb; tb = tb->tb_next) depth++;
    for (PyTracebackObject *tb = (PyTracebackObject *)v; tb && err == 0; tb = tb->tb_next) {
        // Skips the outermost entries so that the last `limit` remain. With 5 entries and a limit
        // of 2, depth is 5, 4 and 3 for the skipped ones, then 2 and 1 for the printed ones.
        if (depth-- > limit) continue;
        PyCodeObject *co = tb->tb_frame->f_code;
        const char *filename = PyString_AsString(co->co_filename);
        const char *name = PyString_AsString(co->co_name);
        // PyString_AsString has already set the exception for a value that is not a string.
        if (!filename || !name) return -1;
        std::string text = "  File \"" + std::string(filename) + "\", line " +
                           std::to_string(tb->tb_lineno) + ", in " + name + "\n";
        err = PyFile_WriteString(text.c_str(), f);
        if (err == 0) {
            std::string src = source_line(filename, tb->tb_lineno);
            if (!src.empty()) err = PyFile_WriteString(("    " + src + "\n").c_str(), f);
        }
    }
    return err;
}

}  // extern "C"
