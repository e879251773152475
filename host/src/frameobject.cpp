// Frame objects: the record the trace function reads, the block stack, and the
// exchange between fast locals and the f_locals dict.
#include "driver_internal.h"

#include "opcode.h"

#include <unordered_map>

namespace {

// Frames the driver has run: the line each is at, read through the running
// Frame's own field while one runs it (all access holds the interpreter lock).
struct FrameLine {
    int last;
    const int *live;
    int get() const { return live ? *live : last; }
};
std::unordered_map<const PyFrameObject *, FrameLine> gFrameLines;

Py_ssize_t ncells(PyCodeObject *co) { return co->co_cellvars ? PyTuple_GET_SIZE(co->co_cellvars) : 0; }
Py_ssize_t nfrees(PyCodeObject *co) { return co->co_freevars ? PyTuple_GET_SIZE(co->co_freevars) : 0; }

// The frame's slots ahead of the value stack: fast locals, then the cells of the cell
// variables, then those of the free variables.
int slot_count(PyCodeObject *co) { return co->co_nlocals + (int)ncells(co) + (int)nfrees(co); }

// Sets dict[names[j]] to the value of slot j (the cell's content when deref), or removes
// the key when the variable is unbound.
void slots_to_dict(PyObject *names, Py_ssize_t n, PyObject *dict, PyObject **slots, bool deref) {
    for (Py_ssize_t j = n - 1; j >= 0; j--) {
        PyObject *key = PyTuple_GET_ITEM(names, j);
        PyObject *value = deref ? PyCell_GET(slots[j]) : slots[j];
        if (value) {
            if (PyObject_SetItem(dict, key, value) != 0) PyErr_Clear();
        } else if (PyObject_DelItem(dict, key) != 0) {
            PyErr_Clear();
        }
    }
}

// The other way: a key present gives its value to the slot (into the cell when deref);
// a key missing unbinds the variable only when `clear` is set.
void dict_to_slots(PyObject *names, Py_ssize_t n, PyObject *dict, PyObject **slots, bool deref,
                   int clear) {
    for (Py_ssize_t j = n - 1; j >= 0; j--) {
        PyObject *value = PyObject_GetItem(dict, PyTuple_GET_ITEM(names, j));
        if (!value) PyErr_Clear();
        if (value || clear) {
            if (deref) {
                if (PyCell_GET(slots[j]) != value && PyCell_Set(slots[j], value) != 0) PyErr_Clear();
            } else if (slots[j] != value) {
                PyObject *old = slots[j];
                Py_XINCREF(value);
                slots[j] = value;
                Py_XDECREF(old);
            }
        }
        Py_XDECREF(value);
    }
}

void frame_dealloc(PyObject *op) {
    PyFrameObject *f = (PyFrameObject *)op;
    gFrameLines.erase(f);
    int nslots = f->f_code ? slot_count(f->f_code) : 0;
    for (int i = 0; i < nslots; i++) Py_CLEAR(f->f_localsplus[i]);
    if (f->f_stacktop) {
        for (PyObject **p = f->f_valuestack; p < f->f_stacktop; p++) Py_XDECREF(*p);
    }
    Py_XDECREF(f->f_back);
    Py_XDECREF(f->f_code);
    Py_XDECREF(f->f_builtins);
    Py_XDECREF(f->f_globals);
    Py_XDECREF(f->f_locals);
    Py_XDECREF(f->f_trace);
    Py_XDECREF(f->f_exc_type);
    Py_XDECREF(f->f_exc_value);
    Py_XDECREF(f->f_exc_traceback);
    PyObject_Free(op);
}

PyObject *frame_repr(PyObject *op) {
    return PyString_FromFormat("<frame object at %p>", (void *)op);
}

PyObject *or_none(PyObject *v) {
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

PyObject *frame_getattro(PyObject *op, PyObject *name) {
    PyFrameObject *f = (PyFrameObject *)op;
    const char *n = PyString_Check(name) ? PyString_AS_STRING(name) : "";
    if (!strcmp(n, "f_back")) return or_none((PyObject *)f->f_back);
    if (!strcmp(n, "f_code")) return or_none((PyObject *)f->f_code);
    if (!strcmp(n, "f_globals")) return or_none(f->f_globals);
    if (!strcmp(n, "f_builtins")) return or_none(f->f_builtins);
    if (!strcmp(n, "f_locals")) {
        PyFrame_FastToLocals(f);
        return or_none(f->f_locals);
    }
    if (!strcmp(n, "f_trace")) return or_none(f->f_trace);
    if (!strcmp(n, "f_exc_type")) return or_none(f->f_exc_type);
    if (!strcmp(n, "f_exc_value")) return or_none(f->f_exc_value);
    if (!strcmp(n, "f_exc_traceback")) return or_none(f->f_exc_traceback);
    // As the interpreter's getter: f_lineno is trusted only while the frame
    // has a trace function (which may have moved it), else the line is read
    // from where the frame is.
    if (!strcmp(n, "f_lineno"))
        return PyInt_FromLong(f->f_trace ? f->f_lineno : _PyHost_FrameLine(f));
    if (!strcmp(n, "f_lasti")) return PyInt_FromLong(f->f_lasti);
    if (!strcmp(n, "f_restricted")) return PyBool_FromLong(0);
    return PyObject_GenericGetAttr(op, name);
}

int frame_setattro(PyObject *op, PyObject *name, PyObject *value) {
    PyFrameObject *f = (PyFrameObject *)op;
    const char *n = PyString_Check(name) ? PyString_AS_STRING(name) : "";
    if (!strcmp(n, "f_trace")) {
        PyObject *old = f->f_trace;
        Py_XINCREF(value);
        f->f_trace = value;
        // The getter trusts f_lineno from now on, so it is made current.
        if (value) f->f_lineno = _PyHost_FrameLine(f);
        Py_XDECREF(old);
        return 0;
    }
    if (!strcmp(n, "f_lineno")) {
        if (!value || !PyInt_Check(value)) {
            PyErr_SetString(PyExc_ValueError, "lineno must be an integer");
            return -1;
        }
        f->f_lineno = (int)PyInt_AS_LONG(value);
        return 0;
    }
    static const char *readonly[] = {"f_back",    "f_code",   "f_globals",  "f_builtins",
                                     "f_locals",  "f_lasti",  "f_exc_type", "f_exc_value",
                                     "f_exc_traceback", "f_restricted"};
    for (const char *r : readonly) {
        if (!strcmp(n, r)) {
            PyErr_SetString(PyExc_TypeError, "readonly attribute");
            return -1;
        }
    }
    PyErr_Format(PyExc_AttributeError, "'frame' object has no attribute '%.400s'", n);
    return -1;
}

}  // namespace

int _PyHost_FrameLine(PyFrameObject *f) {
    auto it = gFrameLines.find(f);
    if (it != gFrameLines.end()) return it->second.get();
    return f->f_code ? f->f_code->co_firstlineno : 0;
}

const int *_PyHost_FrameLineSource(PyFrameObject *f, const int *live, int last) {
    FrameLine &fl = gFrameLines[f];
    const int *old = fl.live;
    fl.live = live;
    fl.last = last;
    return old;
}

// A code with a line table (co_lnotab: pairs of address and line increments
// from co_firstlineno) answers as the interpreter does: the line of the last
// pair at or before the offset. Most of the driver's code has none: the line at
// an offset is then that of a frame of the code stopped at that offset (in the
// interpreter, every frame at one offset of a code is on one line), else the
// code's first line.
extern "C" int PyCode_Addr2Line(PyCodeObject *co, int lasti) {
    PyObject *lnotab = co->co_lnotab;
    if (lnotab && PyString_Check(lnotab) && PyString_GET_SIZE(lnotab) >= 2) {
        const unsigned char *p = (const unsigned char *)PyString_AS_STRING(lnotab);
        Py_ssize_t pairs = PyString_GET_SIZE(lnotab) / 2;
        int line = co->co_firstlineno, addr = 0;
        for (Py_ssize_t i = 0; i < pairs; i++) {
            addr += p[2 * i];
            if (addr > lasti) break;
            line += p[2 * i + 1];
        }
        return line;
    }
    for (const auto &fl : gFrameLines) {
        if (fl.first->f_code == co && fl.first->f_lasti == lasti) return fl.second.get();
    }
    return co->co_firstlineno;
}

extern "C" {

PyTypeObject PyFrame_Type = [] {
    PyTypeObject t =
        _PyHost_StaticType("frame", sizeof(PyFrameObject), sizeof(PyObject *), frame_dealloc);
    t.tp_repr = frame_repr;
    t.tp_getattro = frame_getattro;
    t.tp_setattro = frame_setattro;
    t.tp_hash = (hashfunc)[](PyObject *o) -> long { return _Py_HashPointer(o); };
    return t;
}();

PyFrameObject *PyFrame_New(PyThreadState *ts, PyCodeObject *code, PyObject *globals,
                           PyObject *locals) {
    if (!code || !PyCode_Check(code) || !globals || !PyDict_Check(globals) ||
        (locals && !PyDict_Check(locals) && locals != globals)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    int nslots = slot_count(code);
    int extras = nslots + code->co_stacksize;
    size_t size = sizeof(PyFrameObject) + (size_t)(extras > 0 ? extras - 1 : 0) * sizeof(PyObject *);
    _PyHost_ContainerAllocation();
    PyFrameObject *f = (PyFrameObject *)PyObject_Malloc(size);
    if (!f) return (PyFrameObject *)PyErr_NoMemory();
    memset(f, 0, size);
    f->ob_type = &PyFrame_Type;
    f->ob_size = extras;
    _Py_NewReference((PyObject *)f);

    PyFrameObject *back = ts ? ts->frame : nullptr;
    Py_XINCREF(back);
    f->f_back = back;
    Py_INCREF(code);
    f->f_code = code;
    Py_INCREF(globals);
    f->f_globals = globals;

    PyObject *builtins = nullptr;
    if (back && back->f_globals == globals) {
        builtins = back->f_builtins;
    } else {
        builtins = PyDict_GetItemString(globals, "__builtins__");
        if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
        if (builtins && !PyDict_Check(builtins)) builtins = nullptr;
    }
    if (!builtins) {
        PyInterpreterState *is = ts ? ts->interp : _PyHost_Interp();
        builtins = is ? is->builtins : nullptr;
    }
    Py_XINCREF(builtins);
    f->f_builtins = builtins;

    // As the interpreter does: a function's frame gets its locals dict only when
    // someone asks for it (PyFrame_FastToLocals); other code with new locals gets a
    // fresh dict; module-level code uses the given locals, else the globals.
    int kinds = code->co_flags & (CO_NEWLOCALS | CO_OPTIMIZED);
    if (kinds == (CO_NEWLOCALS | CO_OPTIMIZED)) {
        locals = nullptr;
    } else if (code->co_flags & CO_NEWLOCALS) {
        locals = PyDict_New();
        if (!locals) {
            Py_DECREF(f);
            return nullptr;
        }
    } else {
        if (!locals) locals = globals;
        Py_INCREF(locals);
    }
    f->f_locals = locals;

    f->f_tstate = ts;
    f->f_lasti = -1;
    f->f_lineno = code->co_firstlineno;
    f->f_iblock = 0;
    f->f_valuestack = f->f_localsplus + nslots;
    f->f_stacktop = f->f_valuestack;
    return f;
}

void PyFrame_BlockSetup(PyFrameObject *f, int type, int handler, int level) {
    if (f->f_iblock >= CO_MAXBLOCKS) {
        fprintf(stderr, "XXX block stack overflow\n");
        abort();
    }
    PyTryBlock *b = &f->f_blockstack[f->f_iblock++];
    b->b_type = type;
    b->b_handler = handler;
    b->b_level = level;
}

PyTryBlock *PyFrame_BlockPop(PyFrameObject *f) {
    if (f->f_iblock <= 0) {
        fprintf(stderr, "XXX block stack underflow\n");
        abort();
    }
    return &f->f_blockstack[--f->f_iblock];
}

// Module-level code has no fast locals (co_nlocals 0, f_locals is f_globals), so both
// directions leave its namespace alone.
void PyFrame_FastToLocals(PyFrameObject *f) {
    if (!f) return;
    if (!f->f_locals && !(f->f_locals = PyDict_New())) {
        PyErr_Clear();  // nobody to report it to
        return;
    }
    PyCodeObject *co = f->f_code;
    PyObject *map = co->co_varnames;
    if (f->f_locals == f->f_globals || !map || !PyTuple_Check(map)) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_ssize_t n = PyTuple_GET_SIZE(map);
    if (n > co->co_nlocals) n = co->co_nlocals;
    PyObject **slots = f->f_localsplus;
    slots_to_dict(map, n, f->f_locals, slots, false);
    slots_to_dict(co->co_cellvars, ncells(co), f->f_locals, slots + co->co_nlocals, true);
    slots_to_dict(co->co_freevars, nfrees(co), f->f_locals, slots + co->co_nlocals + ncells(co), true);
    PyErr_Restore(t, v, tb);
}

void PyFrame_LocalsToFast(PyFrameObject *f, int clear) {
    if (!f || !f->f_locals || f->f_locals == f->f_globals) return;
    PyCodeObject *co = f->f_code;
    PyObject *map = co->co_varnames;
    if (!map || !PyTuple_Check(map)) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_ssize_t n = PyTuple_GET_SIZE(map);
    if (n > co->co_nlocals) n = co->co_nlocals;
    PyObject **slots = f->f_localsplus;
    dict_to_slots(map, n, f->f_locals, slots, false, clear);
    dict_to_slots(co->co_cellvars, ncells(co), f->f_locals, slots + co->co_nlocals, true, clear);
    dict_to_slots(co->co_freevars, nfrees(co), f->f_locals, slots + co->co_nlocals + ncells(co),
                  true, clear);
    PyErr_Restore(t, v, tb);
}

}  // extern "C"
