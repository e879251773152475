// str (with formatting, interning and the buffer interface), basestring, and a
// unicode that stores code points and encodes to ascii, latin-1 or utf-8.
#include "internal.h"

// Type records list their leading slots; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// Interned strings hold no reference from the table: a dying one leaves it.
std::unordered_map<std::string, PyObject *> &interned() {
    // Allocated once and never destroyed, so a string that dies during process exit can still look
    // itself up. Keys hold the full bytes, embedded nulls included.
    static auto *table = new std::unordered_map<std::string, PyObject *>;
    return *table;
}

// Returns a new exact str whose size bytes are not yet filled; only the terminator at
// ob_sval[size] is written, so the caller must fill the rest. A size of 3 takes the header plus 4
// bytes.
PyStringObject *alloc_string(Py_ssize_t size) {
    if (size < 0) {
        PyErr_SetString(PyExc_SystemError, "Negative size passed to PyString_FromStringAndSize");
        return nullptr;
    }
    PyStringObject *op =
        (PyStringObject *)PyObject_Malloc(offsetof(PyStringObject, ob_sval) + (size_t)size + 1);
    if (!op) return (PyStringObject *)PyErr_NoMemory();
    op->ob_type = &PyString_Type;
    op->ob_size = size;
    // -1 marks a hash not yet computed, and a zero state marks a string that is not interned.
    op->ob_shash = -1;
    op->ob_sstate = 0;
    op->ob_sval[size] = '\0';
    _Py_NewReference((PyObject *)op);
    return op;
}

// Mixes each byte in by multiply and xor, then the length. With a 64-bit long, "a" starts at 97 <<
// 7 = 12416, becomes 12416037345 after its byte and 12416037344 after the length.
long string_hash_bytes(const unsigned char *p, Py_ssize_t len) {
    if (len == 0) return 0;
    // Unsigned arithmetic: the multiplication is meant to wrap.
    unsigned long x = (unsigned long)*p << 7;
    for (Py_ssize_t i = 0; i < len; i++) x = (1000003UL * x) ^ p[i];
    x ^= (unsigned long)len;
    long h = (long)x;
    // -1 is kept for "not computed" in ob_shash, so a real hash of -1 is moved to -2.
    return h == -1 ? -2 : h;
}

// Escapes only the quote in use, so the other kind passes through unchanged. Bytes outside
// printable ascii become two hex digits: 0x00 gives \x00 and 0xe9 gives \xe9.
void append_quoted(std::string &out, const char *s, Py_ssize_t n, char quote) {
    for (Py_ssize_t i = 0; i < n; i++) {
        // Unsigned, so that a byte such as 0xe9 is not sign-extended when it is compared or
        // printed in hex.
        unsigned char c = (unsigned char)s[i];
        if (c == (unsigned char)quote || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < ' ' || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- basestring

PyTypeObject PyBaseString_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "basestring", 0, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_BASETYPE, "Type basestring cannot be instantiated; it is the base for str and unicode.",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------- str

static void string_dealloc(PyObject *op) {
    PyStringObject *s = (PyStringObject *)op;
    // The table holds no reference, so its entry has to go before the memory does; otherwise a
    // later intern of the same text would hand out a dead object.
    if (s->ob_sstate) {
        auto &t = interned();
        auto it = t.find(std::string(s->ob_sval, (size_t)s->ob_size));
        // The identity test keeps this from removing an entry that belongs to another string with
        // the same bytes.
        if (it != t.end() && it->second == op) t.erase(it);
    }
    // Exact strings come from alloc_string and go back to its allocator; an instance of a subtype
    // is released by its own type's tp_free.
    if (PyString_CheckExact(op))
        PyObject_Free(op);
    else
        op->ob_type->tp_free(op);
}

static PyObject *string_repr(PyObject *op) {
    const char *s = PyString_AS_STRING(op);
    Py_ssize_t n = PyString_GET_SIZE(op);
    char quote = '\'';
    // Double quotes are used only when the text has a single quote and no double one: it's prints
    // as "it's", while text with both kinds keeps single quotes and escapes them.
    if (memchr(s, '\'', (size_t)n) && !memchr(s, '"', (size_t)n)) quote = '"';
    std::string out(1, quote);
    append_quoted(out, s, n, quote);
    out += quote;
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

// An exact str returns itself with a new reference. An instance of a subtype is copied, so the
// result is an exact str.
static PyObject *string_str(PyObject *op) {
    if (PyString_CheckExact(op)) {
        Py_INCREF(op);
        return op;
    }
    return PyString_FromStringAndSize(PyString_AS_STRING(op), PyString_GET_SIZE(op));
}

static long string_hash(PyObject *op) {
    PyStringObject *s = (PyStringObject *)op;
    // Computed once and cached. The cache relies on the bytes staying unchanged, which is why
    // _PyString_Resize resets it.
    if (s->ob_shash == -1)
        s->ob_shash = string_hash_bytes((const unsigned char *)s->ob_sval, s->ob_size);
    return s->ob_shash;
}

static int string_print(PyObject *op, FILE *fp, int flags) {
    // Raw output writes the bytes themselves, as for print; otherwise the quoted repr is written.
    // Both go by length, so embedded nulls are written too.
    if (flags & Py_PRINT_RAW) {
        fwrite(PyString_AS_STRING(op), 1, (size_t)PyString_GET_SIZE(op), fp);
        return 0;
    }
    PyObject *r = string_repr(op);
    if (!r) return -1;
    fwrite(PyString_AS_STRING(r), 1, (size_t)PyString_GET_SIZE(r), fp);
    Py_DECREF(r);
    return 0;
}

static Py_ssize_t string_length(PyObject *op) { return PyString_GET_SIZE(op); }

// Checks only b; a is taken to be a str, which PyString_Concat tests before calling. Both
// arguments stay with the caller and the result is a new string.
static PyObject *string_concat(PyObject *a, PyObject *b) {
    if (!PyString_Check(b)) {
        PyErr_Format(PyExc_TypeError, "cannot concatenate 'str' and '%.200s' objects",
                     b->ob_type->tp_name);
        return nullptr;
    }
    Py_ssize_t na = PyString_GET_SIZE(a), nb = PyString_GET_SIZE(b);
    PyStringObject *r = alloc_string(na + nb);
    if (!r) return nullptr;
    memcpy(r->ob_sval, PyString_AS_STRING(a), (size_t)na);
    memcpy(r->ob_sval + na, PyString_AS_STRING(b), (size_t)nb);
    return (PyObject *)r;
}

// Each copy lands at i * na: "ab" repeated 3 times fills offsets 0, 2 and 4 of a 6-byte string. A
// zero or negative count gives an empty string.
static PyObject *string_repeat(PyObject *a, Py_ssize_t n) {
    if (n < 0) n = 0;
    Py_ssize_t na = PyString_GET_SIZE(a);
    PyStringObject *r = alloc_string(na * n);
    if (!r) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) memcpy(r->ob_sval + i * na, PyString_AS_STRING(a), (size_t)na);
    return (PyObject *)r;
}

static PyObject *string_item(PyObject *a, Py_ssize_t i) {
    // A negative index is an error here, not a position counted from the end.
    if (i < 0 || i >= PyString_GET_SIZE(a)) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return nullptr;
    }
    return PyString_FromStringAndSize(PyString_AS_STRING(a) + i, 1);
}

// Returns 1, 0, or -1 with an error set. The search uses explicit lengths, so nulls are ordinary
// bytes, and an empty needle is found in every string.
static int string_contains(PyObject *a, PyObject *el) {
    if (!PyString_Check(el)) {
        PyErr_SetString(PyExc_TypeError, "'in <string>' requires string as left operand");
        return -1;
    }
    std::string hay(PyString_AS_STRING(a), (size_t)PyString_GET_SIZE(a));
    std::string needle(PyString_AS_STRING(el), (size_t)PyString_GET_SIZE(el));
    return hay.find(needle) != std::string::npos;
}

// The slots are filled by position, so the order here must follow PySequenceMethods.
static PySequenceMethods string_as_sequence = {
    string_length, string_concat, string_repeat, string_item, string_contains,
};

// A string is one segment, number 0. The pointer leads straight into the object, with no copy and
// no reference taken, so the caller must keep the object alive while using it.
static Py_ssize_t string_getreadbuf(PyObject *op, Py_ssize_t index, void **ptr) {
    if (index != 0) {
        PyErr_SetString(PyExc_SystemError, "accessing non-existent string segment");
        return -1;
    }
    *ptr = PyString_AS_STRING(op);
    return PyString_GET_SIZE(op);
}

// Strings may be shared through the intern table and carry a cached hash, and a write through a
// buffer would make both wrong.
static Py_ssize_t string_getwritebuf(PyObject *, Py_ssize_t, void **) {
    PyErr_SetString(PyExc_TypeError, "Cannot use string as modifiable buffer");
    return -1;
}

// Always one segment; lenp is optional and receives the total length in bytes.
static Py_ssize_t string_getsegcount(PyObject *op, Py_ssize_t *lenp) {
    if (lenp) *lenp = PyString_GET_SIZE(op);
    return 1;
}

static Py_ssize_t string_getcharbuf(PyObject *op, Py_ssize_t index, char **ptr) {
    return string_getreadbuf(op, index, (void **)ptr);
}

static PyBufferProcs string_as_buffer = {
    string_getreadbuf, string_getwritebuf, string_getsegcount, string_getcharbuf,
};

// ---- a few methods that Python-level helpers in tests reach for

static PyObject *str_startswith(PyObject *self, PyObject *arg) {
    if (!PyString_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "expected a character buffer object");
        return nullptr;
    }
    Py_ssize_t n = PyString_GET_SIZE(arg);
    // The length test comes first so that memcmp cannot read past the end of self. An empty prefix
    // matches.
    return PyBool_FromLong(n <= PyString_GET_SIZE(self) &&
                           memcmp(PyString_AS_STRING(self), PyString_AS_STRING(arg), (size_t)n) == 0);
}

static PyObject *str_endswith(PyObject *self, PyObject *arg) {
    if (!PyString_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "expected a character buffer object");
        return nullptr;
    }
    Py_ssize_t n = PyString_GET_SIZE(arg), m = PyString_GET_SIZE(self);
    // Compares the last n bytes: for "hello" and "lo" the comparison starts at 5 - 2 = 3. The
    // length test keeps that offset from going negative.
    return PyBool_FromLong(n <= m && memcmp(PyString_AS_STRING(self) + m - n,
                                            PyString_AS_STRING(arg), (size_t)n) == 0);
}

// Gives the byte offset of the first match, or -1 without raising when there is none. An empty
// argument is found at 0.
static PyObject *str_find(PyObject *self, PyObject *arg) {
    if (!PyString_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "expected a character buffer object");
        return nullptr;
    }
    std::string hay(PyString_AS_STRING(self), (size_t)PyString_GET_SIZE(self));
    size_t at = hay.find(std::string(PyString_AS_STRING(arg), (size_t)PyString_GET_SIZE(arg)));
    return PyInt_FromLong(at == std::string::npos ? -1 : (long)at);
}

static PyObject *str_join(PyObject *self, PyObject *seq) {
    // Works on a list of its own, which holds the items while they are read and lets any sequence
    // be joined. It must be released on each way out.
    PyObject *items = PySequence_List(seq);
    if (!items) return nullptr;
    std::string out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); i++) {
        PyObject *it = PyList_GET_ITEM(items, i);
        if (!PyString_Check(it)) {
            PyErr_Format(PyExc_TypeError, "sequence item %zd: expected string, %.80s found", i,
                         it->ob_type->tp_name);
            Py_DECREF(items);
            return nullptr;
        }
        // The separator goes before each item but the first, so joining "a" and "b" with ", "
        // gives "a, b", a single item gets no separator, and an empty list gives an empty string.
        if (i) out.append(PyString_AS_STRING(self), (size_t)PyString_GET_SIZE(self));
        out.append(PyString_AS_STRING(it), (size_t)PyString_GET_SIZE(it));
    }
    Py_DECREF(items);
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

static PyObject *str_strip(PyObject *self, PyObject *) {
    const char *s = PyString_AS_STRING(self);
    // The range b to e shrinks from both ends: "  a b " goes from 0..6 to 2..5 and gives "a b".
    // The extra test of the byte itself is needed because strchr also matches the terminator of
    // its set, so a null byte would otherwise be stripped as white space.
    Py_ssize_t b = 0, e = PyString_GET_SIZE(self);
    while (b < e && strchr(" \t\n\r\f\v", s[b]) && s[b]) b++;
    while (e > b && strchr(" \t\n\r\f\v", s[e - 1]) && s[e - 1]) e--;
    return PyString_FromStringAndSize(s + b, e - b);
}

// METH_O passes the one argument directly, not in a tuple. The null entry ends the table.
static PyMethodDef string_methods[] = {
    {"startswith", (PyCFunction)str_startswith, METH_O, nullptr},
    {"endswith", (PyCFunction)str_endswith, METH_O, nullptr},
    {"find", (PyCFunction)str_find, METH_O, nullptr},
    {"join", (PyCFunction)str_join, METH_O, nullptr},
    {"strip", (PyCFunction)str_strip, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// With no arguments the result is an empty string; otherwise the first argument is converted by
// PyObject_Str.
static PyObject *string_new(PyTypeObject *, PyObject *args, PyObject *) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return PyString_FromString("");
    return PyObject_Str(PyTuple_GET_ITEM(args, 0));
}

// The basic size already counts the terminator and each item is one byte, which agrees with the
// block size in alloc_string. Slots are positional, so one added or left out shifts all those
// after it.
PyTypeObject PyString_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "str", offsetof(PyStringObject, ob_sval) + 1, 1,
    string_dealloc,        // tp_dealloc
    string_print,          // tp_print
    nullptr, nullptr, nullptr,
    string_repr,           // tp_repr
    nullptr,
    &string_as_sequence,   // tp_as_sequence
    nullptr,
    string_hash,           // tp_hash
    nullptr,
    string_str,            // tp_str
    nullptr, nullptr,
    &string_as_buffer,     // tp_as_buffer
    Py_TPFLAGS_BASETYPE, "str(object) -> string",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    string_methods,        // tp_methods
    nullptr, nullptr,
    &PyBaseString_Type,    // tp_base
    nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    string_new,            // tp_new
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Copies size bytes, nulls included. With a null str the buffer is zeroed, for a caller that fills
// it in afterwards; that must happen before the string is hashed or interned.
PyObject *PyString_FromStringAndSize(const char *str, Py_ssize_t size) {
    PyStringObject *op = alloc_string(size);
    if (!op) return nullptr;
    if (str) memcpy(op->ob_sval, str, (size_t)size);
    else memset(op->ob_sval, 0, (size_t)size);
    return (PyObject *)op;
}

// The length comes from strlen, so str must not be null and the text stops at its first null byte.
PyObject *PyString_FromString(const char *str) {
    return PyString_FromStringAndSize(str, (Py_ssize_t)strlen(str));
}

// Handles a small set of printf conversions itself. Each va_arg reads the type its conversion
// names, so the arguments must match the format exactly.
PyObject *PyString_FromFormatV(const char *format, va_list vargs) {
    std::string out;
    char buf[64];
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            out += *f;
            continue;
        }
        // Remembers the percent sign, so that an unknown conversion can be copied from there on.
        const char *start = f++;
        while (*f >= '0' && *f <= '9') f++;  // field widths are ignored
        // -1 means no precision was given, while a bare point means 0. Only %s uses it: "%.3s"
        // with "abcdef" gives "abc".
        long precision = -1;
        if (*f == '.') {
            precision = 0;
            for (f++; *f >= '0' && *f <= '9'; f++) precision = precision * 10 + (*f - '0');
        }
        bool is_long = false, is_size = false;
        // The size letter is consumed only when an integer conversion follows; otherwise it is
        // itself taken as the conversion and ends in the default case.
        if (*f == 'l' && (f[1] == 'd' || f[1] == 'u' || f[1] == 'i' || f[1] == 'x')) {
            is_long = true;
            f++;
        } else if (*f == 'z' && (f[1] == 'd' || f[1] == 'u' || f[1] == 'i' || f[1] == 'x')) {
            is_size = true;
            f++;
        }
        switch (*f) {
        case 'c':
            // A char passed through variable arguments arrives as an int, so it has to be read as
            // one.
            out += (char)va_arg(vargs, int);
            break;
        case 'd':
        case 'i':
            if (is_long) snprintf(buf, sizeof buf, "%ld", va_arg(vargs, long));
            else if (is_size) snprintf(buf, sizeof buf, "%zd", va_arg(vargs, Py_ssize_t));
            else snprintf(buf, sizeof buf, "%d", va_arg(vargs, int));
            out += buf;
            break;
        case 'u':
            if (is_long) snprintf(buf, sizeof buf, "%lu", va_arg(vargs, unsigned long));
            else if (is_size) snprintf(buf, sizeof buf, "%zu", va_arg(vargs, size_t));
            else snprintf(buf, sizeof buf, "%u", va_arg(vargs, unsigned int));
            out += buf;
            break;
        case 'x':
            if (is_long) snprintf(buf, sizeof buf, "%lx", va_arg(vargs, unsigned long));
            else if (is_size) snprintf(buf, sizeof buf, "%zx", va_arg(vargs, size_t));
            else snprintf(buf, sizeof buf, "%x", va_arg(vargs, unsigned int));
            out += buf;
            break;
        case 's': {
            const char *s = va_arg(vargs, const char *);
            if (!s) s = "(null)";
            size_t n = strlen(s);
            if (precision >= 0 && (size_t)precision < n) n = (size_t)precision;
            out.append(s, n);
            break;
        }
        case 'p':
            // Brings pointer output to one form: a null printed as "(nil)" becomes 0x0, an
            // upper-case prefix is lowered, and bare digits get a prefix.
            snprintf(buf, sizeof buf, "%p", va_arg(vargs, void *));
            // Platforms differ on the 0x prefix; the interpreter always shows it.
            if (buf[0] == '(') strcpy(buf, "0x0");
            else if (buf[1] == 'X') buf[1] = 'x';
            else if (buf[1] != 'x') {
                // Shifts the digits and their terminator right by two to make room for the prefix.
                // The ranges overlap, hence memmove.
                memmove(buf + 2, buf, strlen(buf) + 1);
                buf[0] = '0';
                buf[1] = 'x';
            }
            out += buf;
            break;
        case '%':
            out += '%';
            break;
        default:
            // An unknown conversion: the rest of the format is copied as it stands.
            out += start;
            return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
        }
    }
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

PyObject *PyString_FromFormat(const char *format, ...) {
    va_list va;
    va_start(va, format);
    PyObject *r = PyString_FromFormatV(format, va);
    va_end(va);
    return r;
}

// -1 is never a valid length, so it alone signals the error.
Py_ssize_t PyString_Size(PyObject *op) {
    if (!op || !PyString_Check(op)) {
        PyErr_Format(PyExc_TypeError, "expected string or Unicode object, %.200s found",
                     op ? op->ob_type->tp_name : "NULL");
        return -1;
    }
    return PyString_GET_SIZE(op);
}

char *PyString_AsString(PyObject *op) {
    if (op && PyString_Check(op)) return PyString_AS_STRING(op);
    if (op && PyUnicode_Check(op)) {
        // The encoded string is cached in the unicode object and owned by it, so the returned
        // pointer lasts as long as that object and nothing needs releasing.
        PyObject *s = _PyHost_UnicodeDefaultEncoded(op);
        return s ? PyString_AS_STRING(s) : nullptr;
    }
    PyErr_Format(PyExc_TypeError, "expected string or Unicode object, %.200s found",
                 op ? op->ob_type->tp_name : "NULL");
    return nullptr;
}

int PyString_AsStringAndSize(PyObject *obj, char **s, Py_ssize_t *len) {
    if (!s) {
        PyErr_BadInternalCall();
        return -1;
    }
    if (obj && PyUnicode_Check(obj)) {
        // From here obj is the borrowed cached encoding, so the pointer handed out depends on the
        // original unicode object staying alive.
        obj = _PyHost_UnicodeDefaultEncoded(obj);
        if (!obj) return -1;
    }
    if (!obj || !PyString_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected string or Unicode object, %.200s found",
                     obj ? obj->ob_type->tp_name : "NULL");
        return -1;
    }
    *s = PyString_AS_STRING(obj);
    // A caller that takes no length can only rely on the terminator, so embedded nulls are
    // refused: a, null, b has size 3 but strlen 1.
    if (len) {
        *len = PyString_GET_SIZE(obj);
    } else if ((Py_ssize_t)strlen(*s) != PyString_GET_SIZE(obj)) {
        PyErr_SetString(PyExc_TypeError, "expected string without null bytes");
        return -1;
    }
    return 0;
}

// Replaces the caller's reference with one to the shared string of the same text. Null, an
// instance of a subtype and an already interned string are left as they are, with no error.
void PyString_InternInPlace(PyObject **p) {
    PyObject *s = *p;
    if (!s || !PyString_CheckExact(s) || ((PyStringObject *)s)->ob_sstate) return;
    auto &t = interned();
    std::string key(PyString_AS_STRING(s), (size_t)PyString_GET_SIZE(s));
    auto it = t.find(key);
    if (it != t.end()) {
        // The caller's reference moves from its own copy to the table's string, so the count of
        // references it owns stays one.
        Py_INCREF(it->second);
        Py_DECREF(s);
        *p = it->second;
        return;
    }
    // No reference is taken for the table. The state flag set next is what makes string_dealloc
    // remove the entry.
    t.emplace(std::move(key), s);
    ((PyStringObject *)s)->ob_sstate = 1;
}

// Returns a new reference, which the caller must keep for as long as it needs the string, since
// the table does not keep it alive.
PyObject *PyString_InternFromString(const char *cp) {
    PyObject *s = PyString_FromString(cp);
    if (s) PyString_InternInPlace(&s);
    return s;
}

// Replaces *pv with the joined string and consumes the old one; w stays with the caller. After a
// failure *pv is null and later calls return at once, so a chain of appends needs one check at the
// end.
void PyString_Concat(PyObject **pv, PyObject *w) {
    if (!*pv) return;
    if (!w || !PyString_Check(*pv)) {
        Py_CLEAR(*pv);
        return;
    }
    PyObject *v = string_concat(*pv, w);
    Py_DECREF(*pv);
    *pv = v;
}

// Releases w whether or not the join worked, so a freshly made string can be passed without
// keeping it in a variable.
void PyString_ConcatAndDel(PyObject **pv, PyObject *w) {
    PyString_Concat(pv, w);
    Py_XDECREF(w);
}

int _PyString_Resize(PyObject **pv, Py_ssize_t newsize) {
    PyObject *v = *pv;
    // Resizing in place is allowed only for an exact, uninterned string with a single reference,
    // because another holder would be left with a moved block or changed text. On refusal the
    // reference is consumed and *pv becomes null.
    if (!v || !PyString_CheckExact(v) || v->ob_refcnt != 1 || newsize < 0 ||
        ((PyStringObject *)v)->ob_sstate) {
        *pv = nullptr;
        Py_XDECREF(v);
        PyErr_BadInternalCall();
        return -1;
    }
    // The block may move: take it off the list of live objects around the realloc.
    _Py_RefTotal--;
    _Py_ForgetReference(v);
    PyStringObject *sv = (PyStringObject *)realloc(v, offsetof(PyStringObject, ob_sval) +
                                                          (size_t)newsize + 1);
    if (!sv) {
        PyObject_Free(v);
        *pv = nullptr;
        PyErr_NoMemory();
        return -1;
    }
    // Puts the block back on the list at its new address with a count of one, and balances the
    // total lowered above.
    _Py_NewReference((PyObject *)sv);
    // Bytes up to the smaller of the two sizes are kept; any added ones are undefined until the
    // caller writes them.
    sv->ob_size = newsize;
    sv->ob_sval[newsize] = '\0';
    // The cached hash belonged to the old contents.
    sv->ob_shash = -1;
    *pv = (PyObject *)sv;
    return 0;
}

// ---------------------------------------------------------------- format % args

namespace {

// Returns null so that a caller can set the error and leave in one statement.
PyObject *format_error(PyObject *exc, const char *msg) {
    PyErr_SetString(exc, msg);
    return nullptr;
}

// Appends one %-conversion of v; false with an error set.
bool format_one(std::string &out, char type, const std::string &flags, long width, long prec,
                PyObject *v) {
    // Rebuilds a C format from the parsed parts, leaving out a width or precision of -1: flags
    // "-", width 8 and precision 3 give "%-8.3", to which the numeric cases add their letters.
    std::string fmt = "%" + flags;
    if (width >= 0) fmt += std::to_string(width);
    if (prec >= 0) fmt += "." + std::to_string(prec);
    char buf[512];
    switch (type) {
    case 's':
    case 'r': {
        PyObject *s = type == 's' ? PyObject_Str(v) : PyObject_Repr(v);
        if (!s) return false;
        // Text is cut and padded by hand, not by snprintf, so that embedded nulls survive and its
        // length is not bound by buf. Cutting comes first: "%-5.2s" with "abc" gives "ab" and
        // three spaces.
        std::string text(PyString_AS_STRING(s), (size_t)PyString_GET_SIZE(s));
        Py_DECREF(s);
        if (prec >= 0 && (size_t)prec < text.size()) text.resize((size_t)prec);
        size_t w = width > 0 ? (size_t)width : 0;
        if (text.size() < w) {
            std::string pad(w - text.size(), ' ');
            text = flags.find('-') != std::string::npos ? text + pad : pad + text;
        }
        out += text;
        return true;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        if (!PyInt_Check(v) && !PyLong_Check(v) && !PyFloat_Check(v)) {
            PyErr_SetString(PyExc_TypeError, "int argument required");
            return false;
        }
        long n = PyInt_AsLong(v);
        // -1 is also a valid value, so only a pending error tells a failed conversion apart.
        if (n == -1 && PyErr_Occurred()) return false;
        // Unsigned is treated as signed, so "%u" with -1 prints -1.
        char conv = type == 'i' || type == 'u' ? 'd' : type;
        // The value is a long, so the C format needs the l: "%5d" becomes "%5ld".
        fmt += "l";
        fmt += conv;
        snprintf(buf, sizeof buf, fmt.c_str(), n);
        out += buf;
        return true;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
        if (!PyInt_Check(v) && !PyLong_Check(v) && !PyFloat_Check(v)) {
            PyErr_SetString(PyExc_TypeError, "float argument required");
            return false;
        }
        // States the default of six digits outright, so "%f" with 1.5 gives 1.500000.
        if (prec < 0) fmt += ".6";
        fmt += type;
        snprintf(buf, sizeof buf, fmt.c_str(), PyFloat_AsDouble(v));
        out += buf;
        return true;
    }
    // Takes a string of exactly one byte or an integer code, so "A" and 65 give the same output.
    case 'c':
        if (PyString_Check(v) && PyString_GET_SIZE(v) == 1) {
            out += PyString_AS_STRING(v)[0];
            return true;
        }
        if (PyInt_Check(v)) {
            out += (char)PyInt_AS_LONG(v);
            return true;
        }
        PyErr_SetString(PyExc_TypeError, "%c requires int or char");
        return false;
    }
    return false;
}

}  // namespace

// Expands each conversion into out and returns a new string. A tuple supplies the values in order,
// a mapping supplies them by key, and any other object counts as a single value. The caller keeps
// both arguments.
extern "C" PyObject *PyString_Format(PyObject *format, PyObject *args) {
    if (!format || !PyString_Check(format) || !args) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    const char *f = PyString_AS_STRING(format), *end = f + PyString_GET_SIZE(format);
    bool is_tuple = PyTuple_Check(args);
    Py_ssize_t nargs = is_tuple ? PyTuple_GET_SIZE(args) : 1, argidx = 0;
    // A str is excluded by name, so that it is formatted as a plain value even if it passes the
    // mapping check.
    PyObject *dict = (!is_tuple && !PyString_Check(args) && PyMapping_Check(args)) ? args : nullptr;
    // Hands out borrowed references, unlike the keyed lookup below, whose result has to be
    // released.
    auto next_arg = [&]() -> PyObject * {
        if (argidx >= nargs) return format_error(PyExc_TypeError, "not enough arguments for format string");
        return is_tuple ? PyTuple_GET_ITEM(args, argidx++) : (argidx++, args);
    };
    std::string out;
    for (const char *p = f; p < end; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        p++;
        PyObject *keyed = nullptr;  // a value looked up by %(key)
        if (p < end && *p == '(') {
            if (!dict) return format_error(PyExc_TypeError, "format requires a mapping");
            const char *k = ++p;
            // Counts nested parentheses, so "%(a(b))s" looks up the key "a(b)". The scan stops on
            // the closing one, which leaves k to p as exactly the key.
            int depth = 1;
            while (p < end && depth) {
                if (*p == '(') depth++;
                else if (*p == ')') depth--;
                if (depth) p++;
            }
            if (p >= end) return format_error(PyExc_ValueError, "incomplete format key");
            PyObject *key = PyString_FromStringAndSize(k, p - k);
            keyed = key ? PyObject_GetItem(dict, key) : nullptr;
            Py_XDECREF(key);
            if (!keyed) return nullptr;
            // Steps over the closing parenthesis.
            p++;
            argidx = nargs;  // with a mapping, nothing is left unconverted
        }
        std::string flags;
        while (p < end && strchr("-+ #0", *p)) flags += *p++;
        // -1 means not given, which differs from an explicit 0.
        long width = -1, prec = -1;
        if (p < end && *p == '*') {
            // The width is taken before the value, so "%*d" with (5, 42) pads 42 to five columns.
            PyObject *w = next_arg();
            if (!w || !PyInt_Check(w)) {
                Py_XDECREF(keyed);
                if (w) PyErr_SetString(PyExc_TypeError, "* wants int");
                return nullptr;
            }
            width = PyInt_AS_LONG(w);
            p++;
        } else {
            while (p < end && *p >= '0' && *p <= '9') width = (width < 0 ? 0 : width * 10) + (*p++ - '0');
        }
        // A point without digits means precision 0. The size letters after it are skipped, since
        // the value's own type decides how it is read.
        if (p < end && *p == '.') {
            prec = 0;
            for (p++; p < end && *p >= '0' && *p <= '9'; p++) prec = prec * 10 + (*p - '0');
        }
        while (p < end && (*p == 'h' || *p == 'l' || *p == 'L')) p++;
        // The format ended inside a conversion, as in "%5".
        if (p >= end) {
            Py_XDECREF(keyed);
            return format_error(PyExc_ValueError, "incomplete format");
        }
        char type = *p;
        // A literal percent sign uses up no argument.
        if (type == '%') {
            Py_XDECREF(keyed);
            out += '%';
            continue;
        }
        if (!strchr("srdiuoxXeEfFgGc", type)) {
            Py_XDECREF(keyed);
            PyErr_Format(PyExc_ValueError, "unsupported format character '%c' (0x%x) at index %zd",
                         type, (unsigned)(unsigned char)type, (Py_ssize_t)(p - f));
            return nullptr;
        }
        // Only a keyed value is owned here. One from next_arg still belongs to args, which is why
        // just keyed is released afterwards.
        PyObject *v = keyed ? keyed : next_arg();
        if (!v) return nullptr;
        bool ok = format_one(out, type, flags, width, prec, v);
        Py_XDECREF(keyed);
        if (!ok) return nullptr;
    }
    // Unused values are an error, as in "%s" with (1, 2). A mapping is exempt, since a format need
    // not name each of its keys.
    if (argidx < nargs && !dict)
        return format_error(PyExc_TypeError, "not all arguments converted during string formatting");
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

// ---------------------------------------------------------------- unicode

static void unicode_dealloc(PyObject *op) {
    PyUnicodeObject *u = (PyUnicodeObject *)op;
    // The text was allocated with calloc, apart from the object, so it goes back through free. The
    // cached encoding may never have been made.
    free(u->str);
    Py_XDECREF(u->defenc);
    PyObject_Free(op);
}

static PyObject *unicode_repr(PyObject *op) {
    PyUnicodeObject *u = (PyUnicodeObject *)op;
    std::string out = "u'";
    for (Py_ssize_t i = 0; i < u->length; i++) {
        Py_UNICODE c = u->str[i];
        char buf[16];
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= ' ' && c < 0x7f) {
            out += (char)c;
        } else {
            if (c < 0x100) snprintf(buf, sizeof buf, "\\x%02x", c);
            else if (c < 0x10000) snprintf(buf, sizeof buf, "\\u%04x", c);
            else snprintf(buf, sizeof buf, "\\U%08x", c);
            out += buf;
        }
    }
    out += '\'';
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

static PyObject *unicode_str(PyObject *op) {
    PyObject *s = _PyHost_UnicodeDefaultEncoded(op);
    // The cached string is borrowed, and a tp_str result must be a new reference. Null, for text
    // that ascii cannot encode, passes through.
    Py_XINCREF(s);
    return s;
}

// Equal to the hash of the equal str for ascii text, as the interpreter keeps it.
static long unicode_hash(PyObject *op) {
    PyUnicodeObject *u = (PyUnicodeObject *)op;
    if (u->hash != -1) return u->hash;
    unsigned long x = 0;
    if (u->length) {
        x = (unsigned long)u->str[0] << 7;
        for (Py_ssize_t i = 0; i < u->length; i++) x = (1000003UL * x) ^ u->str[i];
        x ^= (unsigned long)u->length;
    }
    long h = (long)x;
    // The same shift as in string_hash_bytes, needed both for the cache marker and to keep equal
    // text at equal hashes.
    if (h == -1) h = -2;
    u->hash = h;
    return h;
}

static Py_ssize_t unicode_length(PyObject *op) { return ((PyUnicodeObject *)op)->length; }

// Returns a new unicode object holding a copy of one code point; a negative index is an error.
static PyObject *unicode_item(PyObject *op, Py_ssize_t i) {
    PyUnicodeObject *u = (PyUnicodeObject *)op;
    if (i < 0 || i >= u->length) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return nullptr;
    }
    return PyUnicode_FromUnicode(u->str + i, 1);
}

// Only length and item are provided; the concat, repeat and contains slots stay empty.
static PySequenceMethods unicode_as_sequence = {
    unicode_length, nullptr, nullptr, unicode_item, nullptr,
};

// A unicode object's buffer is its code units; its character buffer, the default
// encoding. It is never writable.
static Py_ssize_t unicode_getreadbuf(PyObject *op, Py_ssize_t index, void **ptr) {
    if (index != 0) {
        PyErr_SetString(PyExc_SystemError, "accessing non-existent unicode segment");
        return -1;
    }
    PyUnicodeObject *u = (PyUnicodeObject *)op;
    *ptr = u->str;
    // The length is in bytes, not code points: three code points of four bytes each give 12.
    return u->length * (Py_ssize_t)sizeof(Py_UNICODE);
}

static Py_ssize_t unicode_getwritebuf(PyObject *, Py_ssize_t, void **) {
    PyErr_SetString(PyExc_TypeError, "cannot use unicode as modifiable buffer");
    return -1;
}

static Py_ssize_t unicode_getsegcount(PyObject *op, Py_ssize_t *lenp) {
    // Counts bytes as unicode_getreadbuf does, not those of the encoded character buffer.
    if (lenp) *lenp = ((PyUnicodeObject *)op)->length * (Py_ssize_t)sizeof(Py_UNICODE);
    return 1;
}

static Py_ssize_t unicode_getcharbuf(PyObject *op, Py_ssize_t index, char **ptr) {
    if (index != 0) {
        PyErr_SetString(PyExc_SystemError, "accessing non-existent unicode segment");
        return -1;
    }
    // The buffer belongs to the encoding cached in the object, so it lives as long as op. Text
    // outside ascii has no character buffer and fails with the encoding error.
    PyObject *s = _PyHost_UnicodeDefaultEncoded(op);
    if (!s) return -1;
    *ptr = PyString_AS_STRING(s);
    return PyString_GET_SIZE(s);
}

static PyBufferProcs unicode_as_buffer = {
    unicode_getreadbuf, unicode_getwritebuf, unicode_getsegcount, unicode_getcharbuf,
};

// The item size is 0 because the text sits in a block of its own, so the object's size does not
// depend on its length.
PyTypeObject PyUnicode_Type = {
    PyObject_HEAD_INIT(&PyType_Type) 0,
    "unicode", sizeof(PyUnicodeObject), 0,
    unicode_dealloc, nullptr, nullptr, nullptr, nullptr,
    unicode_repr,          // tp_repr
    nullptr,
    &unicode_as_sequence,  // tp_as_sequence
    nullptr,
    unicode_hash,          // tp_hash
    nullptr,
    unicode_str,           // tp_str
    nullptr, nullptr,
    &unicode_as_buffer,    // tp_as_buffer
    Py_TPFLAGS_DEFAULT, "unicode(string) -> unicode object",
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
    &PyBaseString_Type,    // tp_base
    nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Copies size code points and adds a zero one at the end. With a null u the text is zero-filled,
// and the caller must fill it before the object is hashed or encoded, since both results are
// cached.
PyObject *PyUnicodeUCS4_FromUnicode(const Py_UNICODE *u, Py_ssize_t size) {
    if (size < 0) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyUnicodeObject *o = (PyUnicodeObject *)PyType_GenericAlloc(&PyUnicode_Type, 0);
    if (!o) return nullptr;
    o->str = (Py_UNICODE *)calloc((size_t)size + 1, sizeof(Py_UNICODE));
    if (u) memcpy(o->str, u, (size_t)size * sizeof(Py_UNICODE));
    o->length = size;
    o->hash = -1;
    o->defenc = nullptr;
    return (PyObject *)o;
}

// Returns a new str. The encoding name selects a limit, and each code point is then written as one
// byte below that limit or as a utf-8 sequence.
PyObject *PyUnicodeUCS4_AsEncodedString(PyObject *unicode, const char *encoding,
                                        const char *errors) {
    if (!unicode || !PyUnicode_Check(unicode)) {
        PyErr_BadArgument();
        return nullptr;
    }
    PyUnicodeObject *u = (PyUnicodeObject *)unicode;
    std::string enc = encoding ? encoding : "ascii";
    // Case and underscores are evened out, so "UTF_8" matches "utf-8" and "Latin_1" matches
    // "latin-1".
    for (char &c : enc) c = (char)(c == '_' ? '-' : tolower((unsigned char)c));
    // The first code point that the encoding cannot hold; -1 selects utf-8. The name is also
    // reduced to one spelling, which the error message uses.
    long limit;
    if (enc == "ascii" || enc == "us-ascii") {
        limit = 128;
        enc = "ascii";
    } else if (enc == "latin-1" || enc == "latin1" || enc == "iso-8859-1" || enc == "iso8859-1") {
        limit = 256;
        enc = "latin-1";
    } else if (enc == "utf-8" || enc == "utf8") {
        limit = -1;
    } else {
        // A null encoding has already become ascii, so the name printed here is never null.
        PyErr_Format(PyExc_LookupError, "unknown encoding: %s", encoding);
        return nullptr;
    }
    // Only "replace" and "ignore" are told apart; any other name acts as strict. The utf-8 branch
    // does not consult the mode.
    std::string mode = errors ? errors : "strict";
    std::string out;
    for (Py_ssize_t i = 0; i < u->length; i++) {
        Py_UNICODE c = u->str[i];
        // The leading byte shows the length of the sequence and each further byte carries six
        // bits: 0xe9 gives c3 a9, 0x20ac gives e2 82 ac and 0x1f600 gives f0 9f 98 80.
        if (limit < 0) {
            if (c < 0x80) {
                out += (char)c;
            } else if (c < 0x800) {
                out += (char)(0xc0 | (c >> 6));
                out += (char)(0x80 | (c & 0x3f));
            } else if (c < 0x10000) {
                out += (char)(0xe0 | (c >> 12));
                out += (char)(0x80 | ((c >> 6) & 0x3f));
                out += (char)(0x80 | (c & 0x3f));
            } else {
                out += (char)(0xf0 | (c >> 18));
                out += (char)(0x80 | ((c >> 12) & 0x3f));
                out += (char)(0x80 | ((c >> 6) & 0x3f));
                out += (char)(0x80 | (c & 0x3f));
            }
        } else if ((long)c < limit) {
            out += (char)c;
        } else if (mode == "replace") {
            out += '?';
        } else if (mode == "ignore") {
        } else {
            char ch[16];
            if (c < 0x100) snprintf(ch, sizeof ch, "\\x%02x", c);
            else if (c < 0x10000) snprintf(ch, sizeof ch, "\\u%04x", c);
            else snprintf(ch, sizeof ch, "\\U%08x", c);
            PyErr_Format(PyExc_UnicodeEncodeError,
                         "'%s' codec can't encode character u'%s' in position %zd: ordinal not "
                         "in range(%ld)",
                         enc.c_str(), ch, i, limit);
            // Nothing of the partial output is returned; the error names the position of the first
            // code point that failed.
            return nullptr;
        }
    }
    return PyString_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

}  // extern "C"

// Encodes to ascii on first use and keeps the result in the object. The reference returned is
// borrowed, so a caller that passes it on must add its own. A failure leaves the cache empty, and
// the next call tries again.
PyObject *_PyHost_UnicodeDefaultEncoded(PyObject *unicode) {
    PyUnicodeObject *u = (PyUnicodeObject *)unicode;
    if (!u->defenc) u->defenc = PyUnicode_AsEncodedString(unicode, nullptr, nullptr);
    return u->defenc;
}
