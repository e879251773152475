// Exceptions: the 2.5 class hierarchy, the per-thread error indicator, matching and
// normalising, warnings, and printing an error the way the interpreter does.
#include "internal.h"

#include <cstring>
#include <set>
#include <string>
#include <tuple>

extern "C" {
// These pointers stay null until _PyHost_InitExceptions fills them in the order of kDefs. Code
// that can run before then, such as kind_of, tests a pointer for null before using it.
PyObject *PyExc_BaseException = nullptr;
PyObject *PyExc_Exception = nullptr;
PyObject *PyExc_StopIteration = nullptr;
PyObject *PyExc_GeneratorExit = nullptr;
PyObject *PyExc_StandardError = nullptr;
PyObject *PyExc_ArithmeticError = nullptr;
PyObject *PyExc_LookupError = nullptr;
PyObject *PyExc_AssertionError = nullptr;
PyObject *PyExc_AttributeError = nullptr;
PyObject *PyExc_EOFError = nullptr;
PyObject *PyExc_FloatingPointError = nullptr;
PyObject *PyExc_EnvironmentError = nullptr;
PyObject *PyExc_IOError = nullptr;
PyObject *PyExc_OSError = nullptr;
PyObject *PyExc_ImportError = nullptr;
PyObject *PyExc_IndexError = nullptr;
PyObject *PyExc_KeyError = nullptr;
PyObject *PyExc_KeyboardInterrupt = nullptr;
PyObject *PyExc_MemoryError = nullptr;
PyObject *PyExc_NameError = nullptr;
PyObject *PyExc_OverflowError = nullptr;
PyObject *PyExc_RuntimeError = nullptr;
PyObject *PyExc_NotImplementedError = nullptr;
PyObject *PyExc_SyntaxError = nullptr;
PyObject *PyExc_IndentationError = nullptr;
PyObject *PyExc_SystemError = nullptr;
PyObject *PyExc_SystemExit = nullptr;
PyObject *PyExc_TypeError = nullptr;
PyObject *PyExc_UnboundLocalError = nullptr;
PyObject *PyExc_UnicodeError = nullptr;
PyObject *PyExc_UnicodeEncodeError = nullptr;
PyObject *PyExc_ValueError = nullptr;
PyObject *PyExc_ZeroDivisionError = nullptr;
PyObject *PyExc_Warning = nullptr;
PyObject *PyExc_UserWarning = nullptr;
PyObject *PyExc_DeprecationWarning = nullptr;
PyObject *PyExc_RuntimeWarning = nullptr;
}

namespace {

// Classes of 2.5 that the headers do not name but builtins still offer.
PyObject *gReferenceError, *gTabError, *gUnicodeDecodeError, *gUnicodeTranslateError, *gSyntaxWarning,
    *gPendingDeprecationWarning, *gFutureWarning, *gImportWarning, *gUnicodeWarning;
// MemoryError is raised with an instance made in advance: raising it must not allocate.
PyObject *gMemoryErrorInst = nullptr;
// Warnings already shown, as (message, category, file, line): each is shown once.
std::set<std::tuple<std::string, PyObject *, std::string, int>> gWarningsShown;

// ---------------------------------------------------------------- instances

struct ExcObject {
    // The object head comes first so that a PyObject * can be cast to ExcObject * and back. The
    // larger structs below start with an ExcObject for the same reason.
    PyObject_HEAD
    PyObject *dict;
    // A tuple once set_args has run. The readers below use the unchecked PyTuple_GET_SIZE and
    // PyTuple_GET_ITEM on it, so whatever is stored here must be a tuple.
    PyObject *args;
    // The sole argument when there is exactly one, otherwise an empty string. Assigning to args
    // later does not recompute it.
    PyObject *message;
};

// The slots after base are null until kind_init or an attribute assignment fills them, and a null
// slot reads as None from Python.
struct SyntaxErrorObject {
    ExcObject base;
    PyObject *msg, *filename, *lineno, *offset, *text, *print_file_and_line;
};

// Shared by EnvironmentError, IOError and OSError. The slots stay null unless the instance was
// built with two or three arguments, and env_str uses that to choose its format.
struct EnvErrorObject {
    ExcObject base;
    PyObject *myerrno, *strerror, *filename;
};

// handle_system_exit reads code through the ordinary attribute lookup to work out the process's
// exit status.
struct SystemExitObject {
    ExcObject base;
    PyObject *code;
};

// Selects an instance's layout, its extra attributes, its constructor rules and its string form.
// kKeyError has the plain layout and differs from kBase only in how it is turned into a string.
enum Kind { kBase, kSyntax, kEnv, kSystemExit, kKeyError };

// The kind is worked out from the type on each call instead of being stored, so a subclass gets
// the kind of its built-in ancestor: an IndentationError gives kSyntax and an IOError gives kEnv.
Kind kind_of(PyObject *self) {
    PyTypeObject *t = self->ob_type;
    if (PyExc_SyntaxError && PyType_IsSubtype(t, (PyTypeObject *)PyExc_SyntaxError)) return kSyntax;
    if (PyExc_EnvironmentError && PyType_IsSubtype(t, (PyTypeObject *)PyExc_EnvironmentError))
        return kEnv;
    if (PyExc_SystemExit && PyType_IsSubtype(t, (PyTypeObject *)PyExc_SystemExit)) return kSystemExit;
    if (PyExc_KeyError && PyType_IsSubtype(t, (PyTypeObject *)PyExc_KeyError)) return kKeyError;
    return kBase;
}

// The basic size given to the heap type at set-up. It must cover each offset that fields_of lists
// for the same kind, or the slot accesses would run past the allocation.
Py_ssize_t size_of(Kind k) {
    switch (k) {
    case kSyntax: return sizeof(SyntaxErrorObject);
    case kEnv: return sizeof(EnvErrorObject);
    case kSystemExit: return sizeof(SystemExitObject);
    default: return sizeof(ExcObject);
    }
}

// Maps an attribute name as Python sees it to the byte offset of its PyObject * slot. Tables of
// these end with a null name.
struct Field {
    const char *name;
    size_t offset;
};

// A slot added to SyntaxErrorObject needs an entry here too: field_slot finds attributes through
// this table and clear_fields uses it to know which references to release.
const Field kSyntaxFields[] = {
    {"msg", offsetof(SyntaxErrorObject, msg)},
    {"filename", offsetof(SyntaxErrorObject, filename)},
    {"lineno", offsetof(SyntaxErrorObject, lineno)},
    {"offset", offsetof(SyntaxErrorObject, offset)},
    {"text", offsetof(SyntaxErrorObject, text)},
    {"print_file_and_line", offsetof(SyntaxErrorObject, print_file_and_line)},
    {nullptr, 0},
};
// The Python attribute is "errno", while the member is myerrno because errno is a macro in the C
// library.
const Field kEnvFields[] = {
    {"errno", offsetof(EnvErrorObject, myerrno)},
    {"strerror", offsetof(EnvErrorObject, strerror)},
    {"filename", offsetof(EnvErrorObject, filename)},
    {nullptr, 0},
};
const Field kSystemExitFields[] = {
    {"code", offsetof(SystemExitObject, code)},
    {nullptr, 0},
};

// Returns nullptr for kinds without extra slots, so loops over the result test the pointer itself
// before they test the name.
const Field *fields_of(Kind k) {
    switch (k) {
    case kSyntax: return kSyntaxFields;
    case kEnv: return kEnvFields;
    case kSystemExit: return kSystemExitFields;
    default: return nullptr;
    }
}

// The slot of a kind-specific attribute, or nullptr.
PyObject **field_slot(PyObject *self, const char *name) {
    // Looking up "errno" on an IOError gives the address of myerrno, while on a ValueError the
    // table is null and the loop never starts. The address is returned, not the value, so the same
    // lookup serves reading and writing.
    const Field *f = fields_of(kind_of(self));
    for (; f && f->name; f++)
        if (strcmp(f->name, name) == 0) return (PyObject **)((char *)self + f->offset);
    return nullptr;
}

// Stores a new reference to v, which may be null to empty the slot.
void set_slot(PyObject **slot, PyObject *v) {
    PyObject *old = *slot;
    // The new value is retained before the old one is released, since both may be the same object.
    // The slot is also updated before the release, because dropping the last reference can run
    // code that looks at this instance.
    Py_XINCREF(v);
    *slot = v;
    Py_XDECREF(old);
}

// Releases all the references the instance holds. Py_CLEAR nulls each slot before dropping its
// reference, so code run by a destructor sees an empty slot and not a dying object.
void clear_fields(PyObject *self) {
    ExcObject *e = (ExcObject *)self;
    Py_CLEAR(e->dict);
    Py_CLEAR(e->args);
    Py_CLEAR(e->message);
    // kind_of reads the instance's type, so the type must still be alive when this runs.
    const Field *f = fields_of(kind_of(self));
    for (; f && f->name; f++) Py_CLEAR(*(PyObject **)((char *)self + f->offset));
}

// Sets args and message from an argument tuple, as BaseException.__init__ does.
int set_args(PyObject *self, PyObject *args) {
    ExcObject *e = (ExcObject *)self;
    // With null args this is a new empty tuple that the instance takes over; a caller's tuple is
    // only borrowed and so needs the increment below.
    PyObject *t = args ? args : PyTuple_New(0);
    if (!t) return -1;
    if (args) Py_INCREF(t);
    Py_XDECREF(e->args);
    e->args = t;
    // ("x",) gives the message "x", while () and ("a", "b") both give the empty string. The item
    // is borrowed from the tuple, and set_slot takes its own reference.
    PyObject *msg = PyTuple_GET_SIZE(t) == 1 ? PyTuple_GET_ITEM(t, 0) : nullptr;
    if (msg) {
        set_slot(&e->message, msg);
    } else {
        PyObject *empty = PyString_FromString("");
        if (!empty) return -1;
        Py_XDECREF(e->message);
        e->message = empty;
    }
    return 0;
}

// Spreads the constructor arguments over the kind's own slots, after set_args has stored them.
// args must be a tuple. Returns 0, or -1 with the error set; an argument count that a kind does
// not recognise is not an error.
int kind_init(PyObject *self, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    switch (kind_of(self)) {
    case kSyntax: {
        SyntaxErrorObject *s = (SyntaxErrorObject *)self;
        if (n >= 1) set_slot(&s->msg, PyTuple_GET_ITEM(args, 0));
        // Only the two-argument form carries a location: ("bad", ("f.py", 3, 7, "x = y z")) sets
        // filename "f.py", lineno 3, offset 7 and that text. This is the shape
        // _PyHost_SetSyntaxError produces.
        if (n == 2) {
            // Accepts any sequence and yields a new reference, which is released on each path once
            // set_slot has taken its own references to the items.
            PyObject *info = PySequence_Tuple(PyTuple_GET_ITEM(args, 1));
            if (!info) return -1;
            if (PyTuple_GET_SIZE(info) != 4) {
                Py_DECREF(info);
                PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                return -1;
            }
            set_slot(&s->filename, PyTuple_GET_ITEM(info, 0));
            set_slot(&s->lineno, PyTuple_GET_ITEM(info, 1));
            set_slot(&s->offset, PyTuple_GET_ITEM(info, 2));
            set_slot(&s->text, PyTuple_GET_ITEM(info, 3));
            Py_DECREF(info);
        }
        return 0;
    }
    case kEnv: {
        // EnvironmentError(errno, strerror[, filename]): args keeps the first two.
        EnvErrorObject *o = (EnvErrorObject *)self;
        // With another count the slots are left alone, so IOError("oops") has no errno and env_str
        // falls back to the plain string form.
        if (n < 2 || n > 3) return 0;
        set_slot(&o->myerrno, PyTuple_GET_ITEM(args, 0));
        set_slot(&o->strerror, PyTuple_GET_ITEM(args, 1));
        if (n == 3) {
            set_slot(&o->filename, PyTuple_GET_ITEM(args, 2));
            // IOError(2, "No such file", "a.txt") ends with args (2, "No such file") and the name
            // only in filename.
            PyObject *two = PyTuple_GetSlice(args, 0, 2);
            if (!two) return -1;
            // args is this same tuple, since exc_init passes e->args, so it is released only after
            // the last read from it.
            Py_DECREF(o->base.args);
            o->base.args = two;
        }
        return 0;
    }
    case kSystemExit: {
        SystemExitObject *o = (SystemExitObject *)self;
        // No argument gives None, one gives that argument and more give the whole tuple:
        // SystemExit(3) has code 3, SystemExit(1, 2) has code (1, 2).
        if (n == 0) set_slot(&o->code, Py_None);
        else if (n == 1) set_slot(&o->code, PyTuple_GET_ITEM(args, 0));
        else set_slot(&o->code, args);
        return 0;
    }
    default: return 0;
    }
}

// Sets args and message already at allocation, so a subclass whose own __init__ never calls the
// base one still has them. The kind's own slots wait for exc_init. Keywords are ignored here;
// exc_init rejects them.
PyObject *exc_new(PyTypeObject *type, PyObject *args, PyObject *) {
    // Relies on the allocator zeroing the memory: set_args and set_slot release whatever the slots
    // held before, which must be null on a new instance.
    PyObject *self = type->tp_alloc ? type->tp_alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (!self) return nullptr;
    if (set_args(self, args && PyTuple_Check(args) ? args : nullptr) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// Repeats set_args because __init__ can be called with other arguments than __new__ was, or called
// again on a live instance. Returns 0, or -1 with the error set.
int exc_init(PyObject *self, PyObject *args, PyObject *kw) {
    if (kw && PyDict_Check(kw) && PyDict_Size(kw) > 0) {
        PyErr_Format(PyExc_TypeError, "%s does not take keyword arguments", self->ob_type->tp_name);
        return -1;
    }
    if (!args || !PyTuple_Check(args)) args = nullptr;
    if (set_args(self, args) < 0) return -1;
    ExcObject *e = (ExcObject *)self;
    // Passes e->args and not args, which may be null here; set_args has guaranteed a tuple.
    return kind_init(self, e->args);
}

// Frees an instance's memory; the heap type's own deallocator releases the type.
void exc_dealloc(PyObject *self) {
    // The fields go first, while the type and the memory are still there to be read.
    clear_fields(self);
    freefunc f = self->ob_type->tp_free ? self->ob_type->tp_free : PyObject_Free;
    f(self);
}

// "exceptions.IOError" gives "IOError". The result points into tp_name, so it is valid only as
// long as the type is.
const char *short_name(PyTypeObject *t) {
    const char *dot = strrchr(t->tp_name, '.');
    return dot ? dot + 1 : t->tp_name;
}

// No arguments give an empty string, one gives its own str, and several give the str of the tuple,
// so ("a", 1) prints as ('a', 1).
PyObject *base_str(PyObject *self) {
    PyObject *args = ((ExcObject *)self)->args;
    Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
    if (n == 0) return PyString_FromString("");
    if (n == 1) return PyObject_Str(PyTuple_GET_ITEM(args, 0));
    return PyObject_Str(args);
}

PyObject *keyerror_str(PyObject *self) {
    // The key's repr, so that KeyError('') does not print as an empty message.
    PyObject *args = ((ExcObject *)self)->args;
    // Only a single key gets this treatment; with no arguments or several, the plain rules of
    // base_str apply.
    if (args && PyTuple_GET_SIZE(args) == 1) return PyObject_Repr(PyTuple_GET_ITEM(args, 0));
    return base_str(self);
}

// "/lib/f.py" gives "f.py", and a path without a slash is returned whole. The result points into
// the argument.
const char *basename_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

PyObject *syntax_str(PyObject *self) {
    SyntaxErrorObject *s = (SyntaxErrorObject *)self;
    PyObject *msg = PyObject_Str(s->msg ? s->msg : Py_None);
    if (!msg) return nullptr;
    // A filename that is not a string, or a lineno that is not an int, counts as absent; the
    // unchecked accessors below depend on these tests.
    bool have_file = s->filename && PyString_Check(s->filename);
    bool have_line = s->lineno && PyInt_Check(s->lineno);
    // The reference to msg passes straight to the caller here; on the other paths it is released
    // after formatting.
    if (!have_file && !have_line) return msg;
    PyObject *r;
    if (have_file && have_line)
        r = PyString_FromFormat("%s (%s, line %ld)", PyString_AS_STRING(msg),
                                basename_of(PyString_AS_STRING(s->filename)),
                                PyInt_AS_LONG(s->lineno));
    else if (have_file)
        r = PyString_FromFormat("%s (%s)", PyString_AS_STRING(msg),
                                basename_of(PyString_AS_STRING(s->filename)));
    else
        r = PyString_FromFormat("%s (line %ld)", PyString_AS_STRING(msg), PyInt_AS_LONG(s->lineno));
    Py_DECREF(msg);
    return r;
}

// With all three slots set the result is like "[Errno 2] No such file: 'a.txt'". The filename goes
// through repr, so it is quoted and odd characters in it show.
PyObject *env_str(PyObject *self) {
    EnvErrorObject *o = (EnvErrorObject *)self;
    if (o->filename && o->filename != Py_None && o->myerrno && o->strerror) {
        std::string s = "[Errno " + _PyHost_Str(o->myerrno) + "] " + _PyHost_Str(o->strerror) +
                        ": " + _PyHost_Repr(o->filename);
        return PyString_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    }
    // Reached when filename is unset or None. If errno or strerror is missing as well, the
    // arguments are shown as for a plain exception.
    if (o->myerrno && o->strerror) {
        std::string s = "[Errno " + _PyHost_Str(o->myerrno) + "] " + _PyHost_Str(o->strerror);
        return PyString_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    }
    return base_str(self);
}

// The repr of the tuple supplies the parentheses, so one argument keeps its trailing comma:
// ValueError('x',). Returns a new reference, or null if taking the repr fails.
PyObject *exc_repr(PyObject *self) {
    PyObject *args = ((ExcObject *)self)->args;
    PyObject *r = args ? PyObject_Repr(args) : PyString_FromString("()");
    if (!r) return nullptr;
    PyObject *out = PyString_FromFormat("%s%s", short_name(self->ob_type), PyString_AS_STRING(r));
    Py_DECREF(r);
    return out;
}

// e[i] is e.args[i], as in 2.5.
PyObject *exc_item(PyObject *self, Py_ssize_t i) {
    PyObject *args = ((ExcObject *)self)->args;
    // A negative index is an error here and does not count from the end.
    if (!args || i < 0 || i >= PyTuple_GET_SIZE(args)) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    PyObject *v = PyTuple_GET_ITEM(args, i);
    Py_INCREF(v);
    return v;
}

// Only the item slot is filled. Without a length slot there is no length to add to a negative
// index, so it reaches exc_item unchanged. All the built-in exception classes share this one
// table.
PySequenceMethods kExcAsSequence = {nullptr, nullptr, nullptr, exc_item, nullptr};

// Looks first at the fixed slots, then at the instance dictionary, and last at the type. An entry
// in the dictionary therefore hides a class attribute of the same name, but cannot hide args,
// message or a kind-specific slot.
PyObject *exc_getattro(PyObject *self, PyObject *name) {
    if (PyString_Check(name)) {
        const char *n = PyString_AS_STRING(name);
        ExcObject *e = (ExcObject *)self;
        PyObject **slot = nullptr;
        if (strcmp(n, "args") == 0) slot = &e->args;
        else if (strcmp(n, "message") == 0) slot = &e->message;
        else slot = field_slot(self, n);
        if (slot) {
            // An unset slot reads as None instead of raising AttributeError, so e.filename is None
            // on an IOError built with two arguments.
            PyObject *v = *slot ? *slot : Py_None;
            Py_INCREF(v);
            return v;
        }
        if (strcmp(n, "__dict__") == 0) {
            // The dictionary is created on first need, which spares most raised exceptions the
            // allocation.
            if (!e->dict && !(e->dict = PyDict_New())) return nullptr;
            Py_INCREF(e->dict);
            return e->dict;
        }
        if (e->dict) {
            // PyDict_GetItem returns a borrowed reference, so the value is retained before it is
            // handed out.
            PyObject *v = PyDict_GetItem(e->dict, name);
            if (v) {
                Py_INCREF(v);
                return v;
            }
        }
    }
    return PyObject_GenericGetAttr(self, name);
}

// A null value means deletion, following the tp_setattro convention. Slots are written in place
// and other names go to the instance dictionary. Returns 0, or -1 with the error set.
int exc_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!PyString_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        return -1;
    }
    const char *n = PyString_AS_STRING(name);
    ExcObject *e = (ExcObject *)self;
    if (strcmp(n, "args") == 0) {
        if (!value) {
            PyErr_SetString(PyExc_TypeError, "args may not be deleted");
            return -1;
        }
        // Any iterable is accepted but a tuple is stored, which the unchecked reads of args
        // require. Converting before the old tuple is dropped leaves args untouched when the
        // conversion fails. The message and the kind's slots do not follow the change.
        PyObject *t = PySequence_Tuple(value);
        if (!t) return -1;
        Py_XDECREF(e->args);
        e->args = t;
        return 0;
    }
    PyObject **slot = strcmp(n, "message") == 0 ? &e->message : field_slot(self, n);
    if (slot) {
        // Deleting one of these stores null, so the attribute then reads as None and does not
        // disappear.
        set_slot(slot, value);
        return 0;
    }
    if (!e->dict && !(e->dict = PyDict_New())) return -1;
    if (value) return PyDict_SetItem(e->dict, name, value);
    if (PyDict_DelItem(e->dict, name) < 0) {
        // The dictionary's own KeyError is swapped for the AttributeError that deleting a missing
        // attribute should raise.
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     short_name(self->ob_type), n);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- the hierarchy

struct Def {
    // The address of the global and not its value, since the class does not exist until
    // _PyHost_InitExceptions creates it.
    PyObject **slot;
    const char *name;
    // Also an address, read only when the derived class is being made. Null means the class
    // derives directly from object.
    PyObject **base;
    // Sets the instance size and the tp_str function. It is not inherited through the table, so a
    // subclass entry has to repeat its base's kind.
    Kind kind;
    const char *doc;
};

// The order matters: set-up walks the table once from the top and reads each base through its
// pointer, so a base must come before the classes derived from it, as EnvironmentError comes
// before IOError. is_host_class and _PyHost_AddExceptions use the same table, so an entry here is
// enough to publish a class.
const Def kDefs[] = {
    {&PyExc_BaseException, "BaseException", nullptr, kBase, "Common base class for all exceptions"},
    {&PyExc_SystemExit, "SystemExit", &PyExc_BaseException, kSystemExit, "Request to exit from the interpreter."},
    {&PyExc_KeyboardInterrupt, "KeyboardInterrupt", &PyExc_BaseException, kBase, "Program interrupted by user."},
    {&PyExc_GeneratorExit, "GeneratorExit", &PyExc_BaseException, kBase, "Request that a generator exit."},
    {&PyExc_Exception, "Exception", &PyExc_BaseException, kBase, "Common base class for all non-exit exceptions."},
    {&PyExc_StopIteration, "StopIteration", &PyExc_Exception, kBase, "Signal the end from iterator.next()."},
    {&PyExc_StandardError, "StandardError", &PyExc_Exception, kBase, "Base class for all standard Python exceptions that do not represent\ninterpreter exiting."},
    {&PyExc_ArithmeticError, "ArithmeticError", &PyExc_StandardError, kBase, "Base class for arithmetic errors."},
    {&PyExc_FloatingPointError, "FloatingPointError", &PyExc_ArithmeticError, kBase, "Floating point operation failed."},
    {&PyExc_OverflowError, "OverflowError", &PyExc_ArithmeticError, kBase, "Result too large to be represented."},
    {&PyExc_ZeroDivisionError, "ZeroDivisionError", &PyExc_ArithmeticError, kBase, "Second argument to a division or modulo operation was zero."},
    {&PyExc_AssertionError, "AssertionError", &PyExc_StandardError, kBase, "Assertion failed."},
    {&PyExc_AttributeError, "AttributeError", &PyExc_StandardError, kBase, "Attribute not found."},
    {&PyExc_EnvironmentError, "EnvironmentError", &PyExc_StandardError, kEnv, "Base class for I/O related errors."},
    {&PyExc_IOError, "IOError", &PyExc_EnvironmentError, kEnv, "I/O operation failed."},
    {&PyExc_OSError, "OSError", &PyExc_EnvironmentError, kEnv, "OS system call failed."},
    {&PyExc_EOFError, "EOFError", &PyExc_StandardError, kBase, "Read beyond end of file."},
    {&PyExc_ImportError, "ImportError", &PyExc_StandardError, kBase, "Import can't find module, or can't find name in module."},
    {&PyExc_LookupError, "LookupError", &PyExc_StandardError, kBase, "Base class for lookup errors."},
    {&PyExc_IndexError, "IndexError", &PyExc_LookupError, kBase, "Sequence index out of range."},
    {&PyExc_KeyError, "KeyError", &PyExc_LookupError, kKeyError, "Mapping key not found."},
    {&PyExc_MemoryError, "MemoryError", &PyExc_StandardError, kBase, "Out of memory."},
    {&PyExc_NameError, "NameError", &PyExc_StandardError, kBase, "Name not found globally."},
    {&PyExc_UnboundLocalError, "UnboundLocalError", &PyExc_NameError, kBase, "Local name referenced but not bound to a value."},
    {&gReferenceError, "ReferenceError", &PyExc_StandardError, kBase, "Weak ref proxy used after referent went away."},
    {&PyExc_RuntimeError, "RuntimeError", &PyExc_StandardError, kBase, "Unspecified run-time error."},
    {&PyExc_NotImplementedError, "NotImplementedError", &PyExc_RuntimeError, kBase, "Method or function hasn't been implemented yet."},
    {&PyExc_SyntaxError, "SyntaxError", &PyExc_StandardError, kSyntax, "Invalid syntax."},
    {&PyExc_IndentationError, "IndentationError", &PyExc_SyntaxError, kSyntax, "Improper indentation."},
    {&gTabError, "TabError", &PyExc_IndentationError, kSyntax, "Improper mixture of spaces and tabs."},
    {&PyExc_SystemError, "SystemError", &PyExc_StandardError, kBase, "Internal error in the Python interpreter.\n\nPlease report this to the Python maintainer, along with the traceback,\nthe Python version, and the hardware/OS platform and version."},
    {&PyExc_TypeError, "TypeError", &PyExc_StandardError, kBase, "Inappropriate argument type."},
    {&PyExc_ValueError, "ValueError", &PyExc_StandardError, kBase, "Inappropriate argument value (of correct type)."},
    {&PyExc_UnicodeError, "UnicodeError", &PyExc_ValueError, kBase, "Unicode related error."},
    {&PyExc_UnicodeEncodeError, "UnicodeEncodeError", &PyExc_UnicodeError, kBase, "Unicode encoding error."},
    {&gUnicodeDecodeError, "UnicodeDecodeError", &PyExc_UnicodeError, kBase, "Unicode decoding error."},
    {&gUnicodeTranslateError, "UnicodeTranslateError", &PyExc_UnicodeError, kBase, "Unicode translation error."},
    {&PyExc_Warning, "Warning", &PyExc_Exception, kBase, "Base class for warning categories."},
    {&PyExc_UserWarning, "UserWarning", &PyExc_Warning, kBase, "Base class for warnings generated by user code."},
    {&PyExc_DeprecationWarning, "DeprecationWarning", &PyExc_Warning, kBase, "Base class for warnings about deprecated features."},
    {&gPendingDeprecationWarning, "PendingDeprecationWarning", &PyExc_Warning, kBase, "Base class for warnings about features which will be deprecated\nin the future."},
    {&gSyntaxWarning, "SyntaxWarning", &PyExc_Warning, kBase, "Base class for warnings about dubious syntax."},
    {&PyExc_RuntimeWarning, "RuntimeWarning", &PyExc_Warning, kBase, "Base class for warnings about dubious runtime behavior."},
    {&gFutureWarning, "FutureWarning", &PyExc_Warning, kBase, "Base class for warnings about constructs that will change semantically\nin the future."},
    {&gImportWarning, "ImportWarning", &PyExc_Warning, kBase, "Base class for warnings about probable mistakes in module imports"},
    {&gUnicodeWarning, "UnicodeWarning", &PyExc_Warning, kBase, "Base class for warnings about Unicode related problems, mostly\nrelated to conversion problems."},
};

// SystemExit takes the default: its code is simply its arguments, which base_str already shows.
reprfunc str_of_kind(Kind k) {
    switch (k) {
    case kSyntax: return syntax_str;
    case kEnv: return env_str;
    case kKeyError: return keyerror_str;
    default: return base_str;
    }
}

// Compares by identity, so a user's subclass of ValueError does not count and is printed with its
// module name.
bool is_host_class(PyObject *cls) {
    for (const Def &d : kDefs)
        if (*d.slot == cls) return true;
    return false;
}

// An instance of an exception class. Classes that keep our construction (ours and
// subclasses without their own __new__/__init__) are built directly; others are called.
PyObject *make_instance(PyObject *type, PyObject *args) {
    if (PyType_Check(type)) {
        PyTypeObject *t = (PyTypeObject *)type;
        // Both slots must be ours. A class with its own __new__ or __init__ has to go through the
        // ordinary call so that its code runs.
        if (t->tp_new == exc_new && t->tp_init == exc_init) {
            PyObject *self = exc_new(t, args, nullptr);
            // On failure the half-built instance is dropped and null is returned, with the error
            // from exc_init left set.
            if (self && exc_init(self, args, nullptr) < 0) Py_CLEAR(self);
            return self;
        }
    }
    return PyObject_Call(type, args, nullptr);
}

// The error indicator lives in the thread state, so the functions below that touch it need a
// current one, which in practice means holding the interpreter lock.
PyThreadState *ts() { return PyThreadState_Get(); }

// The name the interpreter prints for an exception class: "module.Name", without the
// module for the built-in classes.
std::string class_display_name(PyObject *cls) {
    // Something that is not a class, such as a string used as an exception, is shown by its str.
    if (!PyExceptionClass_Check(cls)) return _PyHost_Str(cls);
    std::string name = PyExceptionClass_Name(cls);
    // The name may already contain the module, so it is cut to the last part and the module is
    // looked up separately below.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    if (is_host_class(cls)) return name;
    // A class E whose __module__ is "m" gives "m.E". A missing, non-string or empty __module__, or
    // "exceptions", gives just "E".
    PyObject *mod = PyObject_GetAttrString(cls, "__module__");
    if (!mod) {
        PyErr_Clear();
        return name;
    }
    std::string m = PyString_Check(mod) ? PyString_AS_STRING(mod) : "";
    Py_DECREF(mod);
    if (m.empty() || m == "exceptions") return name;
    return m + "." + name;
}

// "Type: message" / "Type" for a normalised (or at least classified) exception.
std::string exception_line(PyObject *type, PyObject *value) {
    // ValueError("x") gives "ValueError: x" and ValueError() gives "ValueError" with no colon,
    // because its str is empty. No newline is added; display_text does that.
    std::string out = class_display_name(type);
    if (value && value != Py_None) {
        PyObject *s = PyObject_Str(value);
        if (!s) {
            // A failing __str__ must not hide the exception being reported, so its error is
            // dropped and a fixed text stands in.
            PyErr_Clear();
            out += ": <unprintable object>";
        } else {
            if (!PyString_Check(s) || PyString_GET_SIZE(s) != 0) out += ": ";
            // Appends by size, so a message with embedded null bytes is kept whole.
            if (PyString_Check(s)) out.append(PyString_AS_STRING(s), (size_t)PyString_GET_SIZE(s));
            Py_DECREF(s);
        }
    }
    return out;
}

// Sets *present only when the attribute exists and is a string, which lets the caller tell an
// empty string from a missing one. A failing lookup is swallowed, since this runs while another
// error is being printed.
std::string attr_text(PyObject *o, const char *name, bool *present) {
    PyObject *v = PyObject_GetAttrString(o, name);
    *present = false;
    if (!v) {
        PyErr_Clear();
        return "";
    }
    std::string s;
    if (PyString_Check(v)) {
        *present = true;
        s = PyString_AS_STRING(v);
    }
    Py_DECREF(v);
    return s;
}

// The default also covers a value that is not an int: an offset of None comes back as the -1 that
// display_text passes.
long attr_long(PyObject *o, const char *name, long dflt) {
    PyObject *v = PyObject_GetAttrString(o, name);
    if (!v) {
        PyErr_Clear();
        return dflt;
    }
    long r = PyInt_Check(v) ? PyInt_AS_LONG(v) : dflt;
    Py_DECREF(v);
    return r;
}

// The source line and caret the interpreter shows under a SyntaxError's location.
std::string error_text_lines(int offset, const char *text) {
    // offset is a column counted from 1 at the start of text, which may span several lines; a
    // negative one means no column is known, and then the text is shown as it is.
    if (offset >= 0) {
        // An offset just at the end steps back one place, so that the caret stays on the line when
        // the last character is a newline.
        if (offset > 0 && offset == (int)strlen(text)) offset--;
        // Drops whole lines until the one that holds the offset. For "a\nbcd\n" and offset 4 the
        // first newline is at 1, so two characters are skipped, leaving "bcd\n" and offset 2,
        // which puts the caret under the c.
        for (;;) {
            const char *nl = strchr(text, '\n');
            if (!nl || nl - text >= offset) break;
            offset -= (int)(nl + 1 - text);
            text = nl + 1;
        }
        // The source's indentation is replaced by the fixed four spaces, and the offset shrinks
        // with it so that the caret stays under the same character.
        while (*text == ' ' || *text == '\t') {
            text++;
            offset--;
        }
    }
    std::string out = "    ";
    out += text;
    if (*text == '\0' || text[strlen(text) - 1] != '\n') out += "\n";
    // No column, so there is no caret line.
    if (offset == -1) return out;
    out += "    ";
    // Columns count from 1, so one less space than the offset is needed: offset 2 writes one space
    // and then the caret.
    for (offset--; offset > 0; offset--) out += " ";
    out += "^\n";
    return out;
}

// The whole report PyErr_Display writes.
std::string display_text(PyObject *type, PyObject *value, PyObject *tb) {
    std::string out;
    if (tb && tb != Py_None && PyTraceBack_Check(tb)) {
        out += "Traceback (most recent call last):\n";
        // tb_next leads from the outermost frame towards the one that raised, which gives the
        // order the heading promises.
        for (PyTracebackObject *t = (PyTracebackObject *)tb; t; t = t->tb_next) {
            PyCodeObject *code = t->tb_frame ? t->tb_frame->f_code : nullptr;
            std::string file = code && code->co_filename && PyString_Check(code->co_filename)
                                   ? PyString_AS_STRING(code->co_filename)
                                   : "???";
            std::string name = code && code->co_name && PyString_Check(code->co_name)
                                   ? PyString_AS_STRING(code->co_name)
                                   : "???";
            out += "  File \"" + file + "\", line " + std::to_string(t->tb_lineno) + ", in " +
                   name + "\n";
        }
    }
    // Holds its own reference, because a SyntaxError replaces it with the bare msg below, and
    // either one is released at the end.
    PyObject *shown = value;
    Py_XINCREF(shown);
    // The value may still be a raw argument and not an instance, so its type is tested before the
    // location attributes are read.
    if (value && value != Py_None && PyExc_SyntaxError &&
        PyObject_TypeCheck(value, (PyTypeObject *)PyExc_SyntaxError)) {
        bool have_file, have_text;
        std::string file = attr_text(value, "filename", &have_file);
        std::string text = attr_text(value, "text", &have_text);
        long lineno = attr_long(value, "lineno", 0);
        long offset = attr_long(value, "offset", -1);
        out += "  File \"" + (have_file ? file : std::string("<string>")) + "\", line " +
               std::to_string(lineno) + "\n";
        if (have_text) out += error_text_lines((int)offset, text.c_str());
        // The location has just been printed, so the last line shows only msg; the str of the
        // whole exception would repeat the file and line.
        PyObject *msg = PyObject_GetAttrString(value, "msg");
        if (msg) {
            Py_DECREF(shown);
            shown = msg;
        } else {
            PyErr_Clear();
        }
    }
    out += exception_line(type, shown) + "\n";
    Py_XDECREF(shown);
    return out;
}

// A SystemExit reaching the error printer ends the process with the exception's
// code: None gives 0, an int itself, anything else is printed and gives 1.
[[noreturn]] void handle_system_exit() {
    PyObject *t, *v, *tb;
    // Takes the error out of the thread first, so that the flush and the attribute lookup below
    // run with no exception pending.
    PyErr_Fetch(&t, &v, &tb);
    if (Py_FlushLine()) PyErr_Clear();
    fflush(stdout);
    int code = 0;
    if (v && v != Py_None) {
        // The exception may not be normalised, in which case v is the raw value and is itself used
        // as the code.
        if (PyExceptionInstance_Check(v)) {
            PyObject *c = PyObject_GetAttrString(v, "code");
            if (c) {
                // v is replaced by the code, and the reference to the instance is exchanged for
                // the one just obtained. The code may itself be None, hence the second test below.
                Py_DECREF(v);
                v = c;
            } else {
                PyErr_Clear();
            }
        }
        if (v == Py_None) {
            code = 0;
        } else if (PyInt_Check(v)) {
            code = (int)PyInt_AsLong(v);
        } else {
            // SystemExit("bye") prints bye on stderr, without quotes because of Py_PRINT_RAW, and
            // the process ends with status 1.
            PyObject_Print(v, stderr, Py_PRINT_RAW);
            PySys_WriteStderr("\n");
            code = 1;
        }
    }
    // Restoring hands over the three references and clearing releases them, so the exception's
    // objects are gone before Py_Exit starts to shut down.
    PyErr_Restore(t, v, tb);
    PyErr_Clear();
    Py_Exit(code);
    abort();  // Py_Exit does not return
}

// Falls back to the C stream when sys.stderr is missing, None or fails to write, so a report is
// not lost with it. The fallback clears the error indicator; a caller that needs the pending error
// sets it aside first, as PyErr_WarnEx does.
void write_stderr(const std::string &text) {
    PyObject *f = PySys_GetObject((char *)"stderr");
    if (!f || f == Py_None || PyFile_WriteString(text.c_str(), f) < 0) {
        PyErr_Clear();
        fputs(text.c_str(), stderr);
    }
}

}  // namespace

// ---------------------------------------------------------------- set-up

void _PyHost_InitExceptions() {
    // The first class in the table serves as the mark that set-up has been done, so a second call
    // does nothing.
    if (PyExc_BaseException) return;
    for (const Def &d : kDefs) {
        // Reads the base through its pointer at this moment; the table order ensures it has
        // already been created.
        PyTypeObject *base = d.base ? (PyTypeObject *)*d.base : &PyBaseObject_Type;
        // The prefix is part of tp_name, and short_name and class_display_name cut it off again
        // for display.
        std::string full = std::string("exceptions.") + d.name;
        PyTypeObject *t = _PyHost_NewHeapType(full.c_str(), base, size_of(d.kind), exc_dealloc);
        if (!t) {
            // No exception could report this failure, since the exception classes are what is
            // being made, so the process stops here.
            fprintf(stderr, "cannot create the exception class %s\n", d.name);
            abort();
        }
        // Without this flag Python code could not derive its own exceptions from the class.
        t->tp_flags |= Py_TPFLAGS_BASETYPE;
        t->tp_doc = d.doc;
        // make_instance recognises a class it may build directly by comparing these two slots with
        // exc_new and exc_init.
        t->tp_new = exc_new;
        t->tp_init = exc_init;
        t->tp_str = str_of_kind(d.kind);
        t->tp_repr = exc_repr;
        t->tp_getattro = exc_getattro;
        t->tp_setattro = exc_setattro;
        t->tp_as_sequence = &kExcAsSequence;
        // Comes after the slots are set, since PyType_Ready fills the ones still empty from the
        // base.
        PyType_Ready(t);
        *d.slot = (PyObject *)t;
    }
    PyObject *empty = PyTuple_New(0);
    // Made after the loop because it needs the finished MemoryError class. PyErr_NoMemory hands
    // out this one instance each time.
    gMemoryErrorInst = make_instance(PyExc_MemoryError, empty);
    Py_XDECREF(empty);
}

// Forgets which warnings were shown (for tests that watch a warning appear).
void _PyHost_ResetWarningRegistry() { gWarningsShown.clear(); }

// Puts every exception class into `dict` under its name (builtins, the exceptions module).
void _PyHost_AddExceptions(PyObject *dict) {
    for (const Def &d : kDefs) PyDict_SetItemString(dict, d.name, *d.slot);
}

// Returns a new reference, or null with the error set. args must be a tuple, or null for no
// arguments.
PyObject *_PyHost_NewException(PyObject *type, PyObject *args) {
    PyObject *empty = nullptr;
    // The second pointer remembers the tuple only if it was made here, so the caller's own tuple
    // is never released.
    if (!args) args = empty = PyTuple_New(0);
    PyObject *r = args ? make_instance(type, args) : nullptr;
    Py_XDECREF(empty);
    return r;
}

// Gives the pending error as one line, such as "ValueError: x", or an empty string if there is
// none. With clear false the error is still pending afterwards.
std::string _PyHost_ErrorText(bool clear) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return "";
    // Normalising works on a second set of references, so the original triple can be put back
    // exactly as it was found, even if creating the instance fails.
    PyObject *nt = type, *nv = value, *ntb = tb;
    Py_XINCREF(nt);
    Py_XINCREF(nv);
    Py_XINCREF(ntb);
    PyErr_NormalizeException(&nt, &nv, &ntb);
    std::string text = exception_line(nt, nv);
    Py_XDECREF(nt);
    Py_XDECREF(nv);
    Py_XDECREF(ntb);
    // Drops anything that normalising or formatting may have left set, before the original error
    // is restored or discarded.
    PyErr_Clear();
    if (clear) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    } else {
        // PyErr_Restore takes over the references, so they are released here only in the other
        // branch.
        PyErr_Restore(type, value, tb);
    }
    return text;
}

void _PyHost_SetSyntaxError(const char *msg, const char *filename, int lineno, int offset,
                            const char *text) {
    // The compiler raises it unnormalised: (msg, (filename, lineno, offset, text)).
    PyObject *info = Py_BuildValue("(ziiz)", filename, lineno, offset, text);
    // "N" hands the reference to info over to the new tuple, so it is not released separately. A
    // null filename or text has become None through the "z" format.
    PyObject *v = info ? Py_BuildValue("(sN)", msg, info) : nullptr;
    if (!v) return;
    // The tuple is spread into two arguments when the error is normalised, which leads to the
    // location case in kind_init.
    PyErr_SetObject(PyExc_SyntaxError, v);
    Py_DECREF(v);
}

// ---------------------------------------------------------------- the C API

extern "C" {

// Takes over the caller's references to all three objects, any of which may be null. The setters
// and PyErr_Clear go through here, so this is where an older error is dropped.
void PyErr_Restore(PyObject *type, PyObject *value, PyObject *traceback) {
    PyThreadState *t = ts();
    // Something that is not a traceback is discarded, so curexc_traceback holds either a traceback
    // or null.
    if (traceback && !PyTraceBack_Check(traceback)) {
        Py_DECREF(traceback);
        traceback = nullptr;
    }
    // The old objects are released only once the new ones are in place. Releasing them can run
    // destructors that read or set the indicator themselves, and they must not find pointers to
    // freed objects.
    PyObject *ot = t->curexc_type, *ov = t->curexc_value, *otb = t->curexc_traceback;
    t->curexc_type = type;
    t->curexc_value = value;
    t->curexc_traceback = traceback;
    Py_XDECREF(ot);
    Py_XDECREF(ov);
    Py_XDECREF(otb);
}

// Moves the references to the caller and leaves no error pending. The caller must release them or
// give them back with PyErr_Restore; they are all null if no error was set.
void PyErr_Fetch(PyObject **type, PyObject **value, PyObject **traceback) {
    PyThreadState *t = ts();
    *type = t->curexc_type;
    *value = t->curexc_value;
    *traceback = t->curexc_traceback;
    t->curexc_type = t->curexc_value = t->curexc_traceback = nullptr;
}

// Keeps its own references, so the caller still owns what it passed. The value may be an instance,
// a tuple of arguments or a single argument; no instance is built until PyErr_NormalizeException
// needs one.
void PyErr_SetObject(PyObject *exception, PyObject *value) {
    Py_XINCREF(exception);
    Py_XINCREF(value);
    PyErr_Restore(exception, value, nullptr);
}

// The null value becomes an empty argument tuple when the error is normalised.
void PyErr_SetNone(PyObject *exception) { PyErr_SetObject(exception, nullptr); }

void PyErr_SetString(PyObject *exception, const char *string) {
    PyObject *v = PyString_FromString(string);
    PyErr_SetObject(exception, v);
    Py_XDECREF(v);
}

// The reference is borrowed and lasts only until the indicator changes.
PyObject *PyErr_Occurred(void) { return ts()->curexc_type; }

void PyErr_Clear(void) { PyErr_Restore(nullptr, nullptr, nullptr); }

// Returns 1 on a match and 0 otherwise. err may be a class or an instance, and exc a class or a
// tuple of classes. A missing operand matches nothing, so the test can be made when no error is
// set.
int PyErr_GivenExceptionMatches(PyObject *err, PyObject *exc) {
    if (!err || !exc) return 0;
    if (PyTuple_Check(exc)) {
        // The recursion also handles tuples nested inside tuples and stops at the first match.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exc); i++)
            if (PyErr_GivenExceptionMatches(err, PyTuple_GET_ITEM(exc, i))) return 1;
        return 0;
    }
    if (PyExceptionInstance_Check(err)) err = PyExceptionInstance_Class(err);
    if (PyExceptionClass_Check(err) && PyExceptionClass_Check(exc)) {
        if (PyType_Check(err) && PyType_Check(exc))
            return PyType_IsSubtype((PyTypeObject *)err, (PyTypeObject *)exc);
        // Reached for classes that are not type objects, such as old-style ones. An error raised
        // by the check itself is dropped and counts as no match.
        int r = PyObject_IsSubclass(err, exc);
        if (r < 0) {
            PyErr_Clear();
            return 0;
        }
        return r;
    }
    // What is left is not a pair of classes, such as a string exception, and matches only itself.
    return err == exc;
}

int PyErr_ExceptionMatches(PyObject *exc) {
    return PyErr_GivenExceptionMatches(PyErr_Occurred(), exc);
}

// Turns a pending (type, value) pair into a class and an instance of it. The three pointers hold
// owned references that are replaced in place, so the caller releases whatever they hold
// afterwards. An already normalised triple comes through unchanged.
void PyErr_NormalizeException(PyObject **exc, PyObject **val, PyObject **tb) {
    PyObject *type = *exc;
    PyObject *value = *val;
    if (!type) return;
    if (!value) {
        value = Py_None;
        Py_INCREF(value);
    }
    PyObject *inclass = PyExceptionInstance_Check(value) ? PyExceptionInstance_Class(value) : nullptr;
    if (PyExceptionClass_Check(type)) {
        // An instance of the class or of a subclass is kept. Anything else becomes constructor
        // arguments: None gives none, a tuple is spread and any other value is the only argument,
        // so (IOError, (2, "x")) becomes IOError(2, "x").
        if (!inclass || !PyErr_GivenExceptionMatches(inclass, type)) {
            PyObject *args;
            if (value == Py_None) {
                args = PyTuple_New(0);
            } else if (PyTuple_Check(value)) {
                Py_INCREF(value);
                args = value;
            } else {
                args = PyTuple_Pack(1, value);
            }
            PyObject *res = args ? make_instance(type, args) : nullptr;
            Py_XDECREF(args);
            if (!res) {
                // Creating the instance failed: that error replaces this one.
                Py_DECREF(type);
                Py_DECREF(value);
                // The error from the failed construction usually has no traceback of its own, so
                // the original one is kept to show where things went wrong. If it does have one,
                // the original is released.
                PyObject *initial_tb = *tb;
                PyErr_Fetch(exc, val, tb);
                if (initial_tb) {
                    if (!*tb) *tb = initial_tb;
                    else Py_DECREF(initial_tb);
                }
                // The replacement may itself be unnormalised. When it has the same type the
                // recursion stops, since building that type has just failed and could fail again
                // without end.
                if (*exc && *exc != type) PyErr_NormalizeException(exc, val, tb);
                return;
            }
            Py_DECREF(value);
            value = res;
        } else if (inclass != type) {
            // The value belongs to a subclass, so the type is narrowed to match: LookupError with
            // a KeyError instance becomes KeyError. inclass is borrowed from value, which keeps it
            // alive until the increment.
            Py_DECREF(type);
            type = inclass;
            Py_INCREF(type);
        }
    }
    *exc = type;
    *val = value;
}

// Returns 0, the failure value of the argument parsing functions, so a caller can return the
// result directly.
int PyErr_BadArgument(void) {
    PyErr_SetString(PyExc_TypeError, "bad argument type for built-in operation");
    return 0;
}

PyObject *PyErr_NoMemory(void) {
    // The plain class is used only before _PyHost_InitExceptions has made the instance. The null
    // result lets a caller write "return PyErr_NoMemory();".
    if (gMemoryErrorInst) PyErr_SetObject(PyExc_MemoryError, gMemoryErrorInst);
    else PyErr_SetNone(PyExc_MemoryError);
    return nullptr;
}

PyObject *PyErr_SetFromErrno(PyObject *exc) {
    // Saved first, because the calls that follow may change errno themselves.
    int e = errno;
    // When normalised, the pair becomes the two arguments of an EnvironmentError, which fill errno
    // and strerror. An errno of 0 gets the text "Error".
    PyObject *v = Py_BuildValue("(is)", e, e ? strerror(e) : "Error");
    if (v) {
        PyErr_SetObject(exc, v);
        Py_DECREF(v);
    }
    return nullptr;
}

// The null result lets callers that return an object return this call directly.
PyObject *PyErr_Format(PyObject *exception, const char *format, ...) {
    va_list va;
    va_start(va, format);
    PyObject *s = PyString_FromFormatV(format, va);
    va_end(va);
    PyErr_SetObject(exception, s);
    Py_XDECREF(s);
    return nullptr;
}

void _PyErr_BadInternalCall(char *, int) {
    PyErr_SetString(PyExc_SystemError, "bad argument to internal function");
}

// Splits at the last dot: "pkg.mod.Err" gives the class Err in module "pkg.mod". Returns a new
// reference, or null with the error set. base defaults to Exception.
PyObject *PyErr_NewException(char *name, PyObject *base, PyObject *dict) {
    const char *dot = strrchr(name, '.');
    if (!dot) {
        PyErr_SetString(PyExc_SystemError, "PyErr_NewException: name must be module.class");
        return nullptr;
    }
    if (!base) base = PyExc_Exception;
    // Classes here have a single base: of a tuple of bases, the first one.
    if (PyTuple_Check(base)) {
        if (PyTuple_GET_SIZE(base) == 0) {
            PyErr_SetString(PyExc_TypeError, "PyErr_NewException: empty tuple of bases");
            return nullptr;
        }
        base = PyTuple_GET_ITEM(base, 0);
    }
    if (!PyType_Check(base)) {
        PyErr_SetString(PyExc_TypeError, "PyErr_NewException: the base must be a type");
        return nullptr;
    }
    PyObject *mydict = nullptr;
    // mydict is set only when the dictionary was made here, so the caller's own is never released.
    // A dictionary passed in is modified, though: it gains __module__ if it lacks one.
    if (!dict) dict = mydict = PyDict_New();
    if (!dict) return nullptr;
    PyObject *result = nullptr;
    if (!PyDict_GetItemString(dict, "__module__")) {
        // The length stops before the dot; in "pkg.mod.Err" that is 7 characters. A __module__
        // already in the dictionary takes precedence over the name.
        PyObject *modname = PyString_FromStringAndSize(name, dot - name);
        if (!modname || PyDict_SetItemString(dict, "__module__", modname) < 0) {
            Py_XDECREF(modname);
            Py_XDECREF(mydict);
            return nullptr;
        }
        Py_DECREF(modname);
    }
    result = _PyHost_NewSubclass(dot + 1, (PyTypeObject *)base, dict);
    Py_XDECREF(mydict);
    return result;
}

void PyErr_WriteUnraisable(PyObject *obj) {
    // As the interpreter writes it: the class with its module ("exceptions."
    // for the built-in ones), the value's repr, the object's repr.
    PyObject *t, *v, *tb;
    // The error is taken out first, because the attribute lookup and repr calls below must start
    // with none pending.
    PyErr_Fetch(&t, &v, &tb);
    std::string text = "Exception ";
    if (t) {
        // An old string exception supplies its own text as the name.
        std::string name = PyExceptionClass_Check(t) ? PyExceptionClass_Name(t)
                           : PyString_Check(t)       ? PyString_AS_STRING(t)
                                                     : "";
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name = name.substr(dot + 1);
        PyObject *mod = PyObject_GetAttrString(t, "__module__");
        if (!mod) {
            PyErr_Clear();
            text += "<unknown>";
        } else {
            if (PyString_Check(mod)) text += std::string(PyString_AS_STRING(mod)) + ".";
            Py_DECREF(mod);
        }
        text += name.empty() ? "<unknown>" : name;
        // The value is shown as it was set, without normalising: ValueError with the string x
        // prints as exceptions.ValueError: 'x'. The traceback is not shown.
        if (v && v != Py_None) text += ": " + _PyHost_Repr(v);
    }
    text += " in " + (obj ? _PyHost_Repr(obj) : std::string("<NULL>")) + " ignored\n";
    write_stderr(text);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    // This runs where no caller can receive an error, such as in a destructor, so nothing may stay
    // pending, including errors from the reporting itself.
    PyErr_Clear();
}

int PyErr_WarnEx(PyObject *category, const char *msg, Py_ssize_t) {
    // The default filter: show each (message, category, location) once on sys.stderr.
    std::set<std::tuple<std::string, PyObject *, std::string, int>> &shown = gWarningsShown;
    if (!category) category = PyExc_UserWarning;
    // The location used when no Python frame is running.
    std::string file = "sys";
    int line = 1;
    PyFrameObject *f = PyEval_GetFrame();
    if (f && f->f_code) {
        if (f->f_code->co_filename && PyString_Check(f->f_code->co_filename))
            file = PyString_AS_STRING(f->f_code->co_filename);
        line = _PyHost_FrameLine(f);  // where the frame is, as the warnings module reads it
    }
    // insert tells in one step whether the key is new. A loop that warns on the same line prints
    // once, while the same message from another line prints again.
    if (!shown.insert({msg, category, file, line}).second) return 0;
    std::string name = class_display_name(category);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    PyObject *t, *v, *tb;
    // A warning can be issued while an error is pending. It is set aside so that writing to
    // sys.stderr neither sees it nor loses it.
    PyErr_Fetch(&t, &v, &tb);
    // Gives a line such as "f.py:3: DeprecationWarning: old call", with the category's module
    // already cut off.
    write_stderr(file + ":" + std::to_string(line) + ": " + name + ": " + msg + "\n");
    PyErr_Restore(t, v, tb);
    return 0;
}

// Borrows its arguments. The text is built completely before anything is written, and errors left
// by the formatting are cleared so that the write starts with none pending.
void PyErr_Display(PyObject *exception, PyObject *value, PyObject *tb) {
    std::string text = display_text(exception, value, tb);
    PyErr_Clear();
    write_stderr(text);
}

void PyErr_PrintEx(int) {
    // Does not return for a SystemExit: the process ends with the exception's code.
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) handle_system_exit();
    // sys.last_type/value/traceback are not kept: they would hold the error's objects
    // for the rest of the process.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // With no error pending there is nothing to print.
    if (!t) return;
    // Gives the printer a real instance, so that SyntaxError attributes and custom __str__ methods
    // are available to it.
    PyErr_NormalizeException(&t, &v, &tb);
    if (t) PyErr_Display(t, v, tb);
    // PyErr_Display only borrowed these references. The fetch has already emptied the indicator,
    // so the error is over once they are released.
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
}

void PyErr_Print(void) { PyErr_PrintEx(1); }

}  // extern "C"
