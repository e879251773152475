// Argument parsing (PyArg_ParseTuple and friends) and value building (Py_BuildValue),
// with the messages of the 2.5 interpreter. Lengths of the '#' units are int: the
// module is built without PY_SSIZE_T_CLEAN.
#include "internal.h"

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One format unit with the caller's output pointers, taken from the va_list up front
// so that conversion can run (and fail) without touching the caller's variables.
struct Unit {
    // A zero mod means no modifier was read. p2 stays null for units that take a single pointer,
    // and convert() relies on that to tell "z" from "z#".
    char code = 0;
    char mod = 0;  // '#', '!', '&' or 0
    void *p1 = nullptr;
    void *p2 = nullptr;
};

// The parsed form of a whole format string. For "iO!|s#:f" it holds three units, min 2 and fname
// "f", and five pointers have been read from the va_list: one for i, two for O! and two for s#.
struct Format {
    std::vector<Unit> units;
    int min = -1;  // index of the first optional unit; -1: none optional
    // Points into fname_buf, so a copied Format would still refer to the buffer of the object it
    // was copied from. The parsers below keep it as a local and pass it by reference.
    const char *fname = nullptr;
    std::string fname_buf;
    // Points into the caller's format string. When set, it replaces the whole generated TypeError
    // text, for wrong counts as well as for failed conversions.
    const char *message = nullptr;
};

using Commits = std::vector<std::function<void()>>;

// Reads the format and the output pointers. false with SystemError on a format it
// does not know.
bool read_format(const char *format, va_list *va, Format *out) {
    // Every unit's pointers are taken here, even for optional arguments that were not passed. A
    // va_list can only be read in order, so skipping one would shift all the later pointers.
    for (const char *p = format; *p; p++) {
        char c = *p;
        if (c == ':') {
            out->fname_buf = p + 1;
            out->fname = out->fname_buf.c_str();
            break;
        }
        if (c == ';') {
            out->message = p + 1;
            break;
        }
        if (c == '|') {
            // Only the first '|' counts; a later one leaves min as it is.
            if (out->min < 0) out->min = (int)out->units.size();
            continue;
        }
        if (c == ' ' || c == '\t' || c == ',') continue;
        Unit u;
        u.code = c;
        switch (c) {
        case 'i': case 'l': case 'h': case 'H': case 'b': case 'B': case 'c': case 'S':
        case 'U': case 'd': case 'f': case 'n': case 'k': case 'I':
            u.p1 = va_arg(*va, void *);
            break;
        case 's': case 'z': case 'w': case 't':
            u.p1 = va_arg(*va, void *);
            if (p[1] == '#') {
                u.mod = '#';
                // Steps over the modifier here, so that the loop's own increment lands on the next
                // unit.
                p++;
                u.p2 = va_arg(*va, void *);
            } else if (c == 'w' || c == 't') {
                // 'w' and 't' are known only in their '#' form, so without the modifier the format
                // is refused.
                PyErr_Format(PyExc_SystemError, "bad format string: %s", format);
                return false;
            }
            break;
        case 'O':
            if (p[1] == '!' || p[1] == '&') {
                u.mod = p[1];
                p++;
                u.p1 = va_arg(*va, void *);
                u.p2 = va_arg(*va, void *);
            } else {
                u.p1 = va_arg(*va, void *);
            }
            break;
        default:
            PyErr_Format(PyExc_SystemError, "bad format string: %s", format);
            return false;
        }
        out->units.push_back(u);
    }
    // With no '|' in the format every unit is required, so min equals the number of units.
    if (out->min < 0) out->min = (int)out->units.size();
    return true;
}

// For an int where a str is wanted this gives "must be string, not int". None is named by itself,
// because its type name would read "NoneType".
std::string must_be(const char *expected, PyObject *arg) {
    return std::string("must be ") + expected + ", not " +
           (arg == Py_None ? "None" : arg->ob_type->tp_name);
}

// The parser's TypeError for argument `iarg` (1-based; 0 for the old single-object
// form), unless the conversion already set an error of its own.
void set_conversion_error(int iarg, const std::string &msg, const Format &f) {
    // A more exact exception, such as an OverflowError from convert() or one raised by a converter
    // function, must not be replaced by the general TypeError.
    if (PyErr_Occurred()) return;
    std::string text;
    if (f.message) {
        text = f.message;
    } else {
        // With fname "f", iarg 2 and a str expected, an int yields "f() argument 2 must be string,
        // not int".
        if (f.fname) text = std::string(f.fname) + "() ";
        text += iarg ? "argument " + std::to_string(iarg) : std::string("argument");
        text += " " + msg;
    }
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

void set_count_error(const Format &f, int len) {
    // Expects a len that is already known to be outside min..max. With min 1 and max 2, no
    // arguments give "takes at least 1 argument (0 given)" and three give "takes at most 2
    // arguments (3 given)". Equal bounds say "exactly".
    int min = f.min, max = (int)f.units.size();
    if (f.message) {
        PyErr_SetString(PyExc_TypeError, f.message);
        return;
    }
    int n = len < min ? min : max;
    std::string text = std::string(f.fname ? f.fname : "function") + (f.fname ? "()" : "") +
                       " takes " + (min == max ? "exactly" : len < min ? "at least" : "at most") +
                       " " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + " (" +
                       std::to_string(len) + " given)";
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

// A float where an integer is expected is accepted with a DeprecationWarning.
bool float_argument_error(PyObject *arg) {
    // True only when the warnings filter turned the warning into an exception. Otherwise the float
    // passes and as_long() converts it.
    return PyFloat_Check(arg) &&
           PyErr_WarnEx(PyExc_DeprecationWarning, "integer argument expected, got float", 1) != 0;
}

// The integer value of arg; false with the error set (TypeError "an integer is required").
bool as_long(PyObject *arg, long *out) {
    if (PyInt_Check(arg)) {
        *out = PyInt_AS_LONG(arg);
        return true;
    }
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (PyFloat_Check(arg)) {
        *out = (long)PyFloat_AS_DOUBLE(arg);
        return true;
    }
    if (PyLong_Check(arg)) {
        long v = PyLong_AsLong(arg);
        // -1 is also a legitimate value, so only the error indicator tells a failed conversion
        // from a real -1.
        if (v == -1 && PyErr_Occurred()) return false;
        *out = v;
        return true;
    }
    // Only int, long and float, with their subclasses, get this far without an error; an object's
    // __int__ is not tried.
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return false;
}

// The str behind a 's'/'z' argument: the object itself or a unicode's default encoding.
PyObject *string_of(PyObject *arg) {
    // A null result has two meanings that callers separate with PyErr_Occurred(): with an error
    // set the encoding failed, without one the argument is neither str nor unicode. Callers do not
    // release the result.
    if (PyString_Check(arg)) return arg;
    if (PyUnicode_Check(arg)) return _PyHost_UnicodeDefaultEncoded(arg);
    return nullptr;
}

// Converts one argument. Returns "" on success, else the "must be ..." text (or any
// text when the conversion set its own error).
std::string convert(const Unit &u, PyObject *arg, Commits *commits) {
    switch (u.code) {
    case 'b': case 'B': case 'h': case 'H': case 'i': case 'I': case 'l': case 'k': case 'n': {
        // Both failures below leave an exception set, so set_conversion_error() keeps that one and
        // this text serves only as the non-empty failure mark.
        std::string what = std::string("integer<") + u.code + ">";
        if (float_argument_error(arg)) return must_be(what.c_str(), arg);
        long v;
        if (!as_long(arg, &v)) return must_be(what.c_str(), arg);
        void *dst = u.p1;
        switch (u.code) {
        case 'b':
            // 'b' is range checked and accepts 0 to UCHAR_MAX, unlike 'B' below.
            if (v < 0) {
                PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is less than minimum");
                return "overflow";
            }
            if (v > UCHAR_MAX) {
                PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is greater than maximum");
                return "overflow";
            }
            // The closure captures the pointer and the value by copy, because it runs in commit()
            // after these locals are gone.
            commits->push_back([dst, v] { *(unsigned char *)dst = (unsigned char)v; });
            break;
        case 'B':
            // No range check: the value is reduced to its low bits, so 300 is stored as 44 and -1
            // as 255. 'H', 'I' and 'k' convert in the same unchecked way.
            commits->push_back([dst, v] { *(unsigned char *)dst = (unsigned char)v; });
            break;
        case 'h':
            if (v < SHRT_MIN) {
                PyErr_SetString(PyExc_OverflowError, "signed short integer is less than minimum");
                return "overflow";
            }
            if (v > SHRT_MAX) {
                PyErr_SetString(PyExc_OverflowError, "signed short integer is greater than maximum");
                return "overflow";
            }
            commits->push_back([dst, v] { *(short *)dst = (short)v; });
            break;
        case 'H':
            commits->push_back([dst, v] { *(unsigned short *)dst = (unsigned short)v; });
            break;
        case 'i':
            // These two checks matter where long is wider than int; where both have the same width
            // they cannot fire.
            if (v > INT_MAX) {
                PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
                return "overflow";
            }
            if (v < INT_MIN) {
                PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
                return "overflow";
            }
            commits->push_back([dst, v] { *(int *)dst = (int)v; });
            break;
        case 'I':
            commits->push_back([dst, v] { *(unsigned int *)dst = (unsigned int)v; });
            break;
        case 'l':
            commits->push_back([dst, v] { *(long *)dst = v; });
            break;
        case 'k':
            commits->push_back([dst, v] { *(unsigned long *)dst = (unsigned long)v; });
            break;
        case 'n':
            commits->push_back([dst, v] { *(Py_ssize_t *)dst = (Py_ssize_t)v; });
            break;
        }
        return "";
    }
    case 'd': case 'f': {
        // Numbers convert without a warning here. Other types are refused, since no __float__
        // method is tried. 'f' narrows the value to float only at the moment of storing.
        double v;
        if (PyFloat_Check(arg)) v = PyFloat_AS_DOUBLE(arg);
        else if (PyInt_Check(arg)) v = (double)PyInt_AS_LONG(arg);
        else if (PyLong_Check(arg)) v = (double)PyLong_AsLong(arg);
        else return must_be(u.code == 'd' ? "float<d>" : "float<f>", arg);
        void *dst = u.p1;
        if (u.code == 'd') commits->push_back([dst, v] { *(double *)dst = v; });
        else commits->push_back([dst, v] { *(float *)dst = (float)v; });
        return "";
    }
    case 'c': {
        // The argument must be a str of length exactly one; a unicode of one character is refused.
        if (!PyString_Check(arg) || PyString_GET_SIZE(arg) != 1) return must_be("char", arg);
        char ch = PyString_AS_STRING(arg)[0];
        void *dst = u.p1;
        commits->push_back([dst, ch] { *(char *)dst = ch; });
        return "";
    }
    case 's': case 'z': case 't': {
        void *dst = u.p1, *len_dst = u.p2;
        // None becomes a null pointer for 'z' only. The length is written as 0 just for "z#",
        // because plain "z" has no length pointer.
        if (u.code == 'z' && arg == Py_None) {
            commits->push_back([dst, len_dst] {
                *(const char **)dst = nullptr;
                if (len_dst) *(int *)len_dst = 0;
            });
            return "";
        }
        if (u.mod == '#') {
            const char *buf = nullptr;
            Py_ssize_t n = 0;
            // 't' does not use the str shortcut and goes straight to the type's buffer procedures.
            PyObject *s = (u.code == 't') ? nullptr : string_of(arg);
            if (s) {
                buf = PyString_AS_STRING(s);
                n = PyString_GET_SIZE(s);
            } else if (PyErr_Occurred()) {
                return "(unicode conversion error)";
            } else {
                PyBufferProcs *pb = arg->ob_type->tp_as_buffer;
                if (!pb || !pb->bf_getreadbuffer || !pb->bf_getsegcount)
                    return must_be(u.code == 't' ? "string or read-only character buffer"
                                                 : "string or read-only buffer",
                                   arg);
                // One pointer and one length can describe only a single contiguous segment, so
                // objects with several are refused. The null argument means the total size is not
                // wanted.
                if (pb->bf_getsegcount(arg, nullptr) != 1)
                    return must_be("string or single-segment read-only buffer", arg);
                void *p = nullptr;
                n = pb->bf_getreadbuffer(arg, 0, &p);
                if (n < 0) return must_be("(unspecified)", arg);
                buf = (const char *)p;
            }
            int len = (int)n;
            // The bytes are not copied. The caller receives a pointer into memory owned by the
            // argument or its encoded form, and must not free it or use it after the owner is
            // gone.
            commits->push_back([dst, len_dst, buf, len] {
                *(const char **)dst = buf;
                *(int *)len_dst = len;
            });
            return "";
        }
        PyObject *s = string_of(arg);
        if (!s) {
            if (PyErr_Occurred()) return "(unicode conversion error)";
            return must_be(u.code == 'z' ? "string or None" : "string", arg);
        }
        const char *buf = PyString_AS_STRING(s);
        // Without a length the caller would see the text end at the first null byte. For "a\0b"
        // strlen gives 1 while the size is 3, so it is refused here; the '#' form accepts such
        // strings.
        if ((Py_ssize_t)strlen(buf) != PyString_GET_SIZE(s))
            return must_be(u.code == 'z' ? "string without null bytes or None"
                                         : "string without null bytes",
                           arg);
        commits->push_back([dst, buf] { *(const char **)dst = buf; });
        return "";
    }
    case 'w': {
        PyBufferProcs *pb = arg->ob_type->tp_as_buffer;
        // Tested before the general check below, which would otherwise report a str with the plain
        // "must be read-write buffer" text. The exception set here takes precedence over the
        // returned string.
        if (PyString_Check(arg) && (!pb || !pb->bf_getwritebuffer)) {
            // What str's own buffer procedures say.
            PyErr_SetString(PyExc_TypeError, "Cannot use string as modifiable buffer");
            return "read-write buffer";
        }
        if (!pb || !pb->bf_getwritebuffer || !pb->bf_getsegcount)
            return must_be("read-write buffer", arg);
        if (pb->bf_getsegcount(arg, nullptr) != 1)
            return must_be("single-segment read-write buffer", arg);
        void *p = nullptr;
        Py_ssize_t n = pb->bf_getwritebuffer(arg, 0, &p);
        if (n < 0) return must_be("(unspecified)", arg);
        void *dst = u.p1, *len_dst = u.p2;
        int len = (int)n;
        // The caller gets the object's own memory, so what it writes there changes the argument
        // itself.
        commits->push_back([dst, len_dst, p, len] {
            *(char **)dst = (char *)p;
            *(int *)len_dst = len;
        });
        return "";
    }
    case 'S': case 'U': {
        if (u.code == 'S' ? !PyString_Check(arg) : !PyUnicode_Check(arg))
            return must_be(u.code == 'S' ? "string" : "unicode", arg);
        void *dst = u.p1;
        // The reference is borrowed: its count is not raised, so the caller must take its own
        // reference to keep the object beyond the life of the arguments. The same holds for 'O'
        // and "O!".
        commits->push_back([dst, arg] { *(PyObject **)dst = arg; });
        return "";
    }
    case 'O': {
        if (u.mod == '!') {
            // For "O!" the first pointer is the required type and the second the destination, the
            // order in which the caller passes them. Instances of subclasses are accepted too.
            PyTypeObject *type = (PyTypeObject *)u.p1;
            if (!PyObject_TypeCheck(arg, type)) return must_be(type->tp_name, arg);
            void *dst = u.p2;
            commits->push_back([dst, arg] { *(PyObject **)dst = arg; });
            return "";
        }
        if (u.mod == '&') {
            // The converter writes its result itself, as in the interpreter.
            typedef int (*converter)(PyObject *, void *);
            // This call happens during conversion and not in commit(), so whatever the converter
            // wrote stays written even if a later argument fails and parsing returns 0. A zero
            // return without an exception becomes a general TypeError.
            if (!((converter)u.p1)(arg, u.p2)) return must_be("(unspecified)", arg);
            return "";
        }
        void *dst = u.p1;
        commits->push_back([dst, arg] { *(PyObject **)dst = arg; });
        return "";
    }
    }
    return must_be("(unknown format)", arg);
}

// Runs the delayed stores in argument order. The parsers call it only once nothing can fail any
// more, so a failed parse leaves the destinations alone, except those handled by "O&" converters.
void commit(Commits &commits) {
    for (auto &c : commits) c();
}

int parse_tuple(PyObject *args, const char *format, va_list *va) {
    Format f;
    if (!read_format(format, va, &f)) return 0;
    if (!args || !PyTuple_Check(args)) {
        PyErr_SetString(PyExc_SystemError, "new style getargs format but argument is not a tuple");
        return 0;
    }
    int len = (int)PyTuple_GET_SIZE(args);
    // This check also keeps the index into units valid in the loop below. Units past len are not
    // converted, so the variables of omitted optional arguments keep the values the caller gave
    // them.
    if (len < f.min || len > (int)f.units.size()) {
        set_count_error(f, len);
        return 0;
    }
    Commits commits;
    for (int i = 0; i < len; i++) {
        std::string msg = convert(f.units[i], PyTuple_GET_ITEM(args, i), &commits);
        if (!msg.empty()) {
            set_conversion_error(i + 1, msg, f);
            return 0;
        }
    }
    commit(commits);
    return 1;
}

// The old form: a single-unit format converts `args` itself.
int parse_compat(PyObject *args, const char *format, va_list *va) {
    Format f;
    if (!read_format(format, va, &f)) return 0;
    int max = (int)f.units.size();
    if (max == 0) {
        // An empty format means no arguments, which the old calling form expresses as a null args.
        if (!args) return 1;
        std::string text = std::string(f.fname ? f.fname : "function") + (f.fname ? "()" : "") +
                           " takes no arguments";
        PyErr_SetString(PyExc_TypeError, text.c_str());
        return 0;
    }
    // Exactly one required unit is supported. "OO" has two units and "|O" has min 0, so both end
    // in the SystemError at the bottom.
    if (f.min == 1 && max == 1) {
        if (!args) {
            std::string text = std::string(f.fname ? f.fname : "function") +
                               (f.fname ? "()" : "") + " takes at least one argument";
            PyErr_SetString(PyExc_TypeError, text.c_str());
            return 0;
        }
        Commits commits;
        // The object is converted as it is, not unpacked: with "O", a tuple passed as args is
        // stored as that tuple.
        std::string msg = convert(f.units[0], args, &commits);
        if (!msg.empty()) {
            // Index 0 leaves the number out, giving "argument must be ..." instead of "argument 1
            // must be ...".
            set_conversion_error(0, msg, f);
            return 0;
        }
        commit(commits);
        return 1;
    }
    PyErr_SetString(PyExc_SystemError, "old style getargs format uses new features");
    return 0;
}

int parse_keywords(PyObject *args, PyObject *keywords, const char *format, char **kwlist,
                   va_list *va) {
    Format f;
    if (!read_format(format, va, &f)) return 0;
    if (!args || !PyTuple_Check(args) || (keywords && !PyDict_Check(keywords)) || !kwlist) {
        PyErr_SetString(PyExc_SystemError, "bad argument to internal function");
        return 0;
    }
    int max = (int)f.units.size();
    int nargs = (int)PyTuple_GET_SIZE(args);
    int nkeywords = keywords ? (int)PyDict_Size(keywords) : 0;
    int nkw = 0;
    while (kwlist[nkw]) nkw++;
    if (nkeywords > 0) {
        // A positional argument fills the name at the same index in kwlist. If that name is also
        // among the keywords the call is ambiguous: with kwlist "a", f(1, a=2) is refused.
        for (int i = 0; i < nargs && i < nkw; i++) {
            if (PyDict_GetItemString(keywords, kwlist[i])) {
                PyErr_Format(PyExc_TypeError,
                             "keyword parameter '%s' was given by position and by name", kwlist[i]);
                return 0;
            }
        }
    }
    // Counts the positional arguments plus the required ones supplied by name. For "ii|i" with
    // names a, b, c, the call f(1, b=2) reaches 2 and passes, while f(1, c=3) stays at 1 and is
    // told that at least 2 arguments are needed.
    int len = nargs;
    if (nkeywords > 0 && nargs < f.min) {
        for (int i = nargs; i < f.min && i < nkw; i++)
            if (PyDict_GetItemString(keywords, kwlist[i])) len++;
    }
    // Only required names were added above, so len can exceed max only through too many positional
    // arguments. Refusing that here keeps units[i] in range below.
    if (len < f.min || len > max) {
        set_count_error(f, len);
        return 0;
    }
    Commits commits;
    for (int i = 0; i < nargs; i++) {
        std::string msg = convert(f.units[i], PyTuple_GET_ITEM(args, i), &commits);
        if (!msg.empty()) {
            set_conversion_error(i + 1, msg, f);
            return 0;
        }
    }
    // The number of keywords not yet matched to a name. It lets the loop stop early, and a
    // remainder afterwards means that some keyword may be unknown.
    int left = nkeywords;
    for (int i = nargs; i < max && i < nkw && left > 0; i++) {
        PyObject *item = PyDict_GetItemString(keywords, kwlist[i]);
        // An absent optional name is skipped, so its variable keeps the caller's default.
        if (!item) continue;
        std::string msg = convert(f.units[i], item, &commits);
        if (!msg.empty()) {
            // The argument number is the position in the format, also for a value that was passed
            // by name.
            set_conversion_error(i + 1, msg, f);
            return 0;
        }
        left--;
    }
    if (left > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Looks for the key to blame: the first one that is not a str or that matches no name in
        // kwlist. This comes before commit(), so an unknown keyword also prevents the delayed
        // stores.
        while (PyDict_Next(keywords, &pos, &key, &value)) {
            if (!PyString_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return 0;
            }
            bool match = false;
            for (int i = 0; i < max && i < nkw; i++)
                if (strcmp(PyString_AS_STRING(key), kwlist[i]) == 0) match = true;
            if (!match) {
                PyErr_Format(PyExc_TypeError, "'%s' is an invalid keyword argument for this function",
                             PyString_AS_STRING(key));
                return 0;
            }
        }
    }
    commit(commits);
    return 1;
}

// ---------------------------------------------------------------- building values

struct Builder {
    // The read position in the format. Nested containers share it and the va_list, so each unit
    // consumed deep inside moves the outer levels forward as well.
    const char *p;
    va_list *va;
    // Never reset once set. It makes the enclosing containers return null, and tells one() to
    // release later 'N' objects.
    bool failed = false;

    // Items up to `end` (a closing bracket, or 0 for the end of the format).
    int count(char end) const {
        // Looks ahead without moving p. A nested container counts as one item and modifiers as
        // none: "(ii)s#" counts 2, and the inside of "{s:i,s:i}" counts 4. Any closing bracket at
        // level 0 stops the count, so a wrong one is found by the caller.
        int n = 0, level = 0;
        for (const char *q = p; *q; q++) {
            char c = *q;
            if (level == 0 && c == end) return n;
            if (c == '(' || c == '[' || c == '{') {
                if (level == 0) n++;
                level++;
            } else if (c == ')' || c == ']' || c == '}') {
                if (level == 0) return n;
                level--;
            } else if (c == '#' || c == '&' || c == ':' || c == ',' || c == ' ' || c == '\t') {
            } else if (level == 0) {
                n++;
            }
        }
        return n;
    }

    PyObject *fail(PyObject *exc, const char *msg) {
        // The first error is kept, since later ones are often only its consequences.
        if (!PyErr_Occurred()) PyErr_SetString(exc, msg);
        failed = true;
        return nullptr;
    }

    PyObject *sequence(char end, bool as_list) {
        int n = count(end);
        PyObject *seq = as_list ? PyList_New(n) : PyTuple_New(n);
        // Even without a container the items must still be read, both to keep the va_list in step
        // and to release the 'N' references the caller handed over.
        if (!seq) failed = true;
        for (int i = 0; i < n; i++) {
            PyObject *item = one();
            if (!item) {
                failed = true;
                continue;
            }
            if (!seq) {
                Py_DECREF(item);
                continue;
            }
            // SET_ITEM takes over the item's reference, so the item is not released here.
            if (as_list) PyList_SET_ITEM(seq, i, item);
            else PyTuple_SET_ITEM(seq, i, item);
        }
        skip_separators();
        // Catches a missing or mismatched bracket: for "(i" and "(i]" alike, one item is read and
        // then p is not at ')'.
        if (*p != end) {
            Py_XDECREF(seq);
            return fail(PyExc_SystemError, "Unmatched paren in format");
        }
        p++;
        if (failed) {
            // The container may have empty slots where items failed; its deallocation accepts null
            // slots.
            Py_XDECREF(seq);
            return nullptr;
        }
        return seq;
    }

    PyObject *dict() {
        int n = count('}');
        PyObject *d = PyDict_New();
        if (!d) failed = true;
        for (int i = 0; i < n; i += 2) {
            // Key and value are read in separate statements because the order of reading from the
            // va_list matters. An odd count, as in "{s}", leaves the last key without a value and
            // fails.
            PyObject *k = one();
            PyObject *v = (i + 1 < n) ? one() : fail(PyExc_SystemError, "Bad dict format");
            if (!k || !v) {
                failed = true;
            } else if (d && PyDict_SetItem(d, k, v) < 0) {
                failed = true;
            }
            // PyDict_SetItem takes references of its own, so the ones from one() are dropped
            // whether or not the insertion worked.
            Py_XDECREF(k);
            Py_XDECREF(v);
        }
        skip_separators();
        if (*p != '}') {
            Py_XDECREF(d);
            return fail(PyExc_SystemError, "Unmatched paren in format");
        }
        p++;
        if (failed) {
            Py_XDECREF(d);
            return nullptr;
        }
        return d;
    }

    void skip_separators() {
        while (*p == ',' || *p == ':' || *p == ' ' || *p == '\t') p++;
    }

    // "s", "s#", "z" and "z#" all make None of a NULL pointer.
    PyObject *string(const char *s, bool with_len) {
        // The length is read even when s is null; otherwise it would be taken for the value of the
        // next unit.
        int n = with_len ? va_arg(*va, int) : -1;
        if (!s) {
            Py_INCREF(Py_None);
            return Py_None;
        }
        return with_len ? PyString_FromStringAndSize(s, n) : PyString_FromString(s);
    }

    PyObject *one() {
        skip_separators();
        // Leaves p just after the unit's letter, where the cases below look for a '#' or '&'
        // modifier.
        char c = *p++;
        switch (c) {
        case '(': return sequence(')', false);
        case '[': return sequence(']', true);
        case '{': return dict();
        // Arguments narrower than int arrive promoted to int in a variable argument list, so they
        // are read as int. Likewise 'f' is read as a double.
        case 'b': case 'B': case 'h': case 'i': return PyInt_FromLong((long)va_arg(*va, int));
        // The cast brings a promoted value back into the unsigned range: -1 becomes 65535.
        case 'H': return PyInt_FromLong((long)(unsigned short)va_arg(*va, int));
        case 'I': return PyInt_FromLong((long)va_arg(*va, unsigned int));
        case 'l': return PyInt_FromLong(va_arg(*va, long));
        case 'k': return PyInt_FromLong((long)va_arg(*va, unsigned long));
        case 'n': return PyInt_FromSsize_t(va_arg(*va, Py_ssize_t));
        case 'd': case 'f': return PyFloat_FromDouble(va_arg(*va, double));
        case 'c': {
            char ch = (char)va_arg(*va, int);
            return PyString_FromStringAndSize(&ch, 1);
        }
        case 's': case 'z': {
            const char *s = va_arg(*va, const char *);
            bool with_len = *p == '#';
            if (with_len) p++;
            return string(s, with_len);
        }
        case 'O': case 'S': case 'N': {
            if (*p == '&') {
                p++;
                typedef PyObject *(*converter)(void *);
                converter fn = va_arg(*va, converter);
                void *arg = va_arg(*va, void *);
                // The converter's result is used as a new reference. A null from it counts as a
                // failed item in the calling container.
                return fn(arg);
            }
            PyObject *o = va_arg(*va, PyObject *);
            if (!o) return fail(PyExc_SystemError, "NULL object passed to Py_BuildValue");
            // 'N' hands the caller's reference to the result, while 'O' and 'S' add a new one and
            // leave the caller's alone.
            if (c == 'N') {
                if (failed) {
                    // An earlier item failed: the reference given to us is still ours.
                    Py_DECREF(o);
                    return nullptr;
                }
                return o;
            }
            Py_INCREF(o);
            return o;
        }
        default: return fail(PyExc_SystemError, "bad format char passed to Py_BuildValue");
        }
    }
};

}  // namespace

extern "C" {

int PyArg_ParseTuple(PyObject *args, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int r = parse_tuple(args, format, &va);
    va_end(va);
    return r;
}

// Takes the object itself in place of an argument tuple, and accepts a null args when the format
// has no units.
int PyArg_Parse(PyObject *args, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int r = parse_compat(args, format, &va);
    va_end(va);
    return r;
}

int PyArg_ParseTupleAndKeywords(PyObject *args, PyObject *keywords, const char *format,
                                char **kwlist, ...) {
    va_list va;
    va_start(va, kwlist);
    int r = parse_keywords(args, keywords, format, kwlist, &va);
    va_end(va);
    return r;
}

// Stores borrowed references without any conversion. Pointers for missing optional items are never
// read, so those variables keep their values.
int PyArg_UnpackTuple(PyObject *args, const char *name, Py_ssize_t min, Py_ssize_t max, ...) {
    if (!args || !PyTuple_Check(args)) {
        PyErr_SetString(PyExc_SystemError, "PyArg_UnpackTuple() argument list is not a tuple");
        return 0;
    }
    Py_ssize_t l = PyTuple_GET_SIZE(args);
    // With name "f", min 1 and max 2, an empty tuple gives "f expected at least 1 arguments, got
    // 0". Equal bounds leave out the qualifier.
    if (l < min) {
        if (name)
            PyErr_Format(PyExc_TypeError, "%s expected %s%zd arguments, got %zd", name,
                         min == max ? "" : "at least ", min, l);
        else
            PyErr_Format(PyExc_TypeError, "unpacked tuple should have %s%zd elements, but has %zd",
                         min == max ? "" : "at least ", min, l);
        return 0;
    }
    if (l > max) {
        if (name)
            PyErr_Format(PyExc_TypeError, "%s expected %s%zd arguments, got %zd", name,
                         min == max ? "" : "at most ", max, l);
        else
            PyErr_Format(PyExc_TypeError, "unpacked tuple should have %s%zd elements, but has %zd",
                         min == max ? "" : "at most ", max, l);
        return 0;
    }
    va_list va;
    va_start(va, max);
    for (Py_ssize_t i = 0; i < l; i++) *va_arg(va, PyObject **) = PyTuple_GET_ITEM(args, i);
    va_end(va);
    return 1;
}

PyObject *Py_VaBuildValue(const char *format, va_list va) {
    va_list copy;
    // Works on a copy, so the caller's va_list is not advanced. It also gives Builder a real
    // va_list to point to: where that type is an array, the parameter itself is only a pointer.
    va_copy(copy, va);
    Builder b{format, &copy};
    // The item count decides the shape of the result: "" gives None, "i" a plain int, "ii" a tuple
    // of two, and "(i)" a tuple of one.
    int n = b.count(0);
    PyObject *r;
    if (n == 0) {
        Py_INCREF(Py_None);
        r = Py_None;
    } else if (n == 1) {
        r = b.one();
    } else {
        // Several items at the top level make a tuple.
        r = PyTuple_New(n);
        if (!r) b.failed = true;
        for (int i = 0; i < n; i++) {
            PyObject *item = b.one();
            if (!item) {
                b.failed = true;
                // Keeps reading after a failure, as the nested containers do, so that the
                // remaining 'N' references are released.
                continue;
            }
            if (r) PyTuple_SET_ITEM(r, i, item);
            else Py_DECREF(item);
        }
        if (b.failed) Py_CLEAR(r);
    }
    va_end(copy);
    return r;
}

PyObject *Py_BuildValue(const char *format, ...) {
    va_list va;
    va_start(va, format);
    PyObject *r = Py_VaBuildValue(format, va);
    va_end(va);
    return r;
}

}  // extern "C"
