// The argument parser, the value builder and module creation, with the messages of
// the 2.5 interpreter.
#include "testlib/hosttest.h"

#include "frameobject.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using pyhost::Ref;

// The warn-once record outlives a single test, so tests that compare warning text clear it first.
// Otherwise a warning already issued by an earlier test would be missing from the captured output.
void _PyHost_ResetWarningRegistry();  // errors.cpp

namespace {

// The same byte is repeated through the whole 8-byte long, so even a one- or two-byte store
// normally shows up when a cell is compared with it.
constexpr long kUntouched = 0x5a5a5a5a5a5a5a5aL;

// Output cells for a parse: every unit (and every '#' length) gets an 8-byte cell,
// so one call serves any format of the tables below.
struct Outputs {
    // parse() passes at most 16 pointers, so 32 cells cannot be overrun by the formats it lays
    // out.
    long cell[32];
    Outputs() {
        for (long &c : cell) c = kUntouched;
    }
    // Reads just the int-sized start of a cell. The other four bytes still hold the fill pattern,
    // so reading the cell as a long after an "i" unit stored 7 would give 0x5a5a5a5a00000007 on a
    // little-endian machine, not 7.
    int as_int(int i) const {
        int v;
        memcpy(&v, &cell[i], sizeof v);
        return v;
    }
    // T has to be the C type that the format unit stores, trivially copyable and no larger than
    // the 8-byte cell. The memcpy avoids reading a long through a pointer of another type.
    template <class T>
    T as(int i) const {
        T v;
        memcpy(&v, &cell[i], sizeof v);
        return v;
    }
};

// Calls PyArg_ParseTuple with pointers into `out` laid out by the format; `type` is
// passed for an "O!" unit. Returns "" on success, else the error text (cleared).
std::string parse(PyObject *args, const char *format, PyTypeObject *type, Outputs *out) {
    // Holds the variadic arguments in the order the parser consumes them. For "w#is#" these are
    // cells 0 to 4: buffer, length, int, string, length. For "O!" it is the type followed by cell
    // 0, since the type takes an argument position but no cell.
    std::vector<void *> ptrs;
    int cell = 0;
    // Text after ':' is the function name and text after ';' replaces the error message, so
    // neither describes an argument. The loop knows plain units plus '!', '#' and '|'; a format
    // with parentheses or "O&" needs its own direct call.
    for (const char *p = format; *p && *p != ':' && *p != ';'; p++) {
        // '|' marks the start of the optional arguments and consumes no pointer.
        if (*p == '|') continue;
        // Looking one character ahead stays within the string, because p[1] is at worst the
        // terminating null.
        if (p[1] == '!') {
            ptrs.push_back(type);
            p++;
        }
        ptrs.push_back(&out->cell[cell++]);
        if (p[1] == '#') {
            ptrs.push_back(&out->cell[cell++]);
            p++;
        }
    }
    // Pads the list so that ptrs[0] to ptrs[15] exist for short formats; the parser reads only as
    // many as the format asks for. A format needing more than 16 pointers would be cut short here;
    // the longest in the tables needs 12.
    ptrs.resize(16, nullptr);
    int ok = PyArg_ParseTuple(args, format, ptrs[0], ptrs[1], ptrs[2], ptrs[3], ptrs[4], ptrs[5],
                              ptrs[6], ptrs[7], ptrs[8], ptrs[9], ptrs[10], ptrs[11], ptrs[12],
                              ptrs[13], ptrs[14], ptrs[15]);
    // Fetching also clears the error, so a failing row cannot leak its exception into the next
    // one.
    std::string err = pyhost::fetch_error();
    // The return value and the error indicator must agree. A mismatch is turned into text that no
    // row expects, so the comparison in the calling test fails and names the problem.
    if (ok && !err.empty()) return "succeeded with an error set: " + err;
    if (!ok && err.empty()) return "failed without an error";
    return err;
}

Ref float_of(double d) { return Ref(PyFloat_FromDouble(d)); }
// The length is given explicitly because a strlen-based constructor would stop at the embedded
// null and produce "a".
Ref str_with_nul() { return Ref(PyString_FromStringAndSize("a\0b", 3)); }
// A writable buffer for "w#"; its size of 8 is the length that ConvertedValues expects back.
Ref rw_buffer() { return Ref(PyBuffer_New(8)); }

// Builds a genuine frame object for the "O!" check against PyFrame_Type. The frame is only
// created, never run, so the code body can be an empty callback. A constructor cannot report
// failure through an ASSERT, so the user has to test `frame` before relying on it.
struct Frame {
    Ref code, globals, frame;
    Frame() {
        pyhost::CodeSpec cs;
        code = pyhost::make_code(cs, [](pyhost::Frame &) { return Ref(); });
        globals = pyhost::dict();
        // Needs the code object and globals built above. The final null means that no locals
        // mapping is supplied.
        frame = Ref((PyObject *)PyFrame_New(PyThreadState_Get(), (PyCodeObject *)code.get(),
                                            globals.get(), nullptr));
    }
};

class GetArgsTest : public HostTest {};

// One call and its expected outcome. The arguments come from a function so that each row's objects
// are created just before its parse and released after it.
struct ParseRow {
    const char *format;
    // Null for rows without an "O!" unit. In "OO!" it belongs to the second argument, not the
    // first.
    PyTypeObject *type;  // for "O!"
    std::function<Ref()> args;
    const char *expected;  // "" when the parse succeeds
};

// The rows cover count errors, conversion errors and accepted calls. The count is checked before
// any conversion, so one argument for the twelve-unit tracer_init format reports the count. A
// failed integer conversion gives the bare "an integer is required", while a wrong type for
// string, buffer or "O!" units names the argument position and, when the format has one, the
// function.
TEST_F(GetArgsTest, MessagesOfTheInterpreter) {
    // 2^40 fits a 64-bit long but not an int, so the value survives conversion to long and reaches
    // the int range check. Its negative does the same at the lower bound.
    const long big = 1L << 40;
    const ParseRow rows[] = {
        {"ii:tracer_start_trace", nullptr, [] { return pyhost::args({"a", 1}); },
         "TypeError: an integer is required"},
        {"ii:tracer_start_trace", nullptr, [] { return pyhost::args({1}); },
         "TypeError: tracer_start_trace() takes exactly 2 arguments (1 given)"},
        {"ii:tracer_start_trace", nullptr, [] { return pyhost::args({1, 2, 3}); },
         "TypeError: tracer_start_trace() takes exactly 2 arguments (3 given)"},
        {"ii:tracer_start_trace", nullptr, [&] { return pyhost::args({big, 2}); },
         "OverflowError: signed integer is greater than maximum"},
        {"ii:tracer_start_trace", nullptr, [&] { return pyhost::args({-big, 2}); },
         "OverflowError: signed integer is less than minimum"},
        {"ii:tracer_start_trace", nullptr, [] { return pyhost::args({float_of(1.5), 2}); }, ""},
        {":get_tracing", nullptr, [] { return pyhost::args({1}); },
         "TypeError: get_tracing() takes exactly 0 arguments (1 given)"},
        {":get_tracing", nullptr, [] { return pyhost::args({}); }, ""},
        {"O!:break_here", &PyFrame_Type, [] { return pyhost::args({5}); },
         "TypeError: break_here() argument 1 must be frame, not int"},
        {"O!:break_here", &PyFrame_Type, [] { return pyhost::args({nullptr}); },
         "TypeError: break_here() argument 1 must be frame, not None"},
        {"O!:break_here", &PyFrame_Type, [] { return pyhost::args({}); },
         "TypeError: break_here() takes exactly 1 argument (0 given)"},
        {"O!:set_always_stop_excepts", &PyTuple_Type, [] { return pyhost::args({pyhost::list({})}); },
         "TypeError: set_always_stop_excepts() argument 1 must be tuple, not list"},
        {"O!:set_always_stop_excepts", &PyTuple_Type,
         [] { return pyhost::args({pyhost::tuple({})}); }, ""},
        {"siiiOi:tracer_set_break", nullptr,
         [] { return pyhost::args({1, 2, 1, 0, nullptr, 0}); },
         "TypeError: tracer_set_break() argument 1 must be string, not int"},
        {"siiiOi:tracer_set_break", nullptr,
         [] { return pyhost::args({str_with_nul(), 2, 1, 0, nullptr, 0}); },
         "TypeError: tracer_set_break() argument 1 must be string without null bytes, not str"},
        {"siiiOi:tracer_set_break", nullptr,
         [] { return pyhost::args({pyhost::unicode("f.py"), 2, 1, 0, nullptr, 0}); }, ""},
        {"siiiOi:tracer_set_break", nullptr, [] { return pyhost::args({"f.py", 2, 1, "x", nullptr, 0}); },
         "TypeError: an integer is required"},
        {"OO!", &PyList_Type, [] { return pyhost::args({1, pyhost::tuple({})}); },
         "TypeError: argument 2 must be list, not tuple"},
        {"OO!", &PyList_Type, [] { return pyhost::args({1}); },
         "TypeError: function takes exactly 2 arguments (1 given)"},
        {"w#is#", nullptr, [] { return pyhost::args({"abcdefgh", 0, "xy"}); },
         "TypeError: Cannot use string as modifiable buffer"},
        {"w#is#", nullptr, [] { return pyhost::args({rw_buffer(), 0, 5}); },
         "TypeError: argument 3 must be string or read-only buffer, not int"},
        {"w#is#", nullptr, [] { return pyhost::args({5, 0, "xy"}); },
         "TypeError: argument 1 must be read-write buffer, not int"},
        {"w#is#", nullptr, [] { return pyhost::args({rw_buffer(), 0, "xy"}); }, ""},
        {"iiiiiOOOOOOO:tracer_init", nullptr, [] { return pyhost::args({1}); },
         "TypeError: tracer_init() takes exactly 12 arguments (1 given)"},
        {"i|i:f", nullptr, [] { return pyhost::args({}); },
         "TypeError: f() takes at least 1 argument (0 given)"},
        {"i|i:f", nullptr, [] { return pyhost::args({1, 2, 3}); },
         "TypeError: f() takes at most 2 arguments (3 given)"},
        {"i|i:f", nullptr, [] { return pyhost::args({1}); }, ""},
        {"i;an int, please", nullptr, [] { return pyhost::args({}); }, "TypeError: an int, please"},
        {"S:f", nullptr, [] { return pyhost::args({pyhost::unicode("u")}); },
         "TypeError: f() argument 1 must be string, not unicode"},
        {"c:f", nullptr, [] { return pyhost::args({"ab"}); },
         "TypeError: f() argument 1 must be char, not str"},
        {"z#:f", nullptr, [] { return pyhost::args({3}); },
         "TypeError: f() argument 1 must be string or read-only buffer, not int"},
        {"z:f", nullptr, [] { return pyhost::args({nullptr}); }, ""},
    };
    _PyHost_ResetWarningRegistry();
    // Keeps the float row's warning out of the test output; the text itself is checked in
    // FloatForIntegerWarnsOnceAndTruncates.
    pyhost::Capture err = pyhost::Capture::stderr_();  // the float row warns
    for (const ParseRow &row : rows) {
        Outputs out;
        Ref a = row.args();
        // A null here means that building the arguments failed, which would make the parse result
        // meaningless.
        ASSERT_TRUE(a) << row.format;
        EXPECT_EQ(row.expected, parse(a.get(), row.format, row.type, &out))
            << row.format << " given " << pyhost::repr(a.get());
    }
}

TEST_F(GetArgsTest, FrameArgumentIsAccepted) {
    Frame f;
    ASSERT_TRUE(f.frame);
    Outputs out;
    Ref a = pyhost::args({f.frame});
    EXPECT_EQ("", parse(a.get(), "O!:break_here", &PyFrame_Type, &out));
    // "O!" stores the object pointer itself without conversion, so identity is compared. It lands
    // in cell 0 because the type pointer uses no cell.
    EXPECT_EQ(f.frame.get(), out.as<PyObject *>(0));
}

TEST_F(GetArgsTest, ConvertedValues) {
    Outputs out;
    Ref u = pyhost::unicode("abc");
    Ref buf = rw_buffer();
    // Must stay alive while the outputs are read: the string and buffer pointers refer to storage
    // belonging to the objects in this tuple. The nullptr becomes None.
    Ref a = pyhost::args({7, -3L, "text", u, nullptr, buf});
    // The units fill cells 0 to 5 in order, and the '#' length goes to cell 6, right after the
    // buffer pointer.
    ASSERT_EQ("", parse(a.get(), "ilszzw#", nullptr, &out));
    EXPECT_EQ(7, out.as_int(0));
    EXPECT_EQ(-3L, out.as<long>(1));
    EXPECT_STREQ("text", out.as<const char *>(2));
    EXPECT_STREQ("abc", out.as<const char *>(3));  // unicode in the default encoding
    EXPECT_EQ(nullptr, out.as<const char *>(4));
    EXPECT_NE(nullptr, out.as<char *>(5));
    EXPECT_EQ(8, out.as_int(6));

    // A second set of cells, because parse() starts again from cell 0.
    Outputs sized;
    Ref b = pyhost::args({str_with_nul(), nullptr});
    ASSERT_EQ("", parse(b.get(), "s#z#", nullptr, &sized));
    // Compares three bytes rather than a C string, which would stop at the null. "s#" accepts the
    // embedded null that plain "s" rejects, since it reports the length separately.
    EXPECT_EQ(0, memcmp("a\0b", sized.as<const char *>(0), 3));
    EXPECT_EQ(3, sized.as_int(1));
    // None under "z#" yields a null pointer together with a length of zero, so both cells are
    // written.
    EXPECT_EQ(nullptr, sized.as<const char *>(2));
    EXPECT_EQ(0, sized.as_int(3));
}

// "b" accepts 0 to 255 and "h" accepts -32768 to 32767; the rows sit on or just past these limits.
// "H" has no range check and keeps the low 16 bits.
TEST_F(GetArgsTest, SmallIntegerUnitsCheckTheirRange) {
    struct Row {
        const char *format;
        long value;
        const char *expected;
    } rows[] = {
        {"b", 255, ""},
        {"b", 256, "OverflowError: unsigned byte integer is greater than maximum"},
        {"b", -1, "OverflowError: unsigned byte integer is less than minimum"},
        {"h", 32767, ""},
        {"h", 32768, "OverflowError: signed short integer is greater than maximum"},
        {"h", -32769, "OverflowError: signed short integer is less than minimum"},
        {"H", 70000, ""},  // masked, as in 2.5
    };
    for (const Row &r : rows) {
        Outputs out;
        Ref a = pyhost::args({r.value});
        EXPECT_EQ(r.expected, parse(a.get(), r.format, nullptr, &out)) << r.format << " " << r.value;
    }
    Outputs out;
    Ref a = pyhost::args({70000L});
    ASSERT_EQ("", parse(a.get(), "H", nullptr, &out));
    // 70000 - 65536 = 4464 is what remains after masking to 16 bits.
    EXPECT_EQ((unsigned short)70000, out.as<unsigned short>(0));
}

TEST_F(GetArgsTest, FloatForIntegerWarnsOnceAndTruncates) {
    // Both the reset and the capture have to come before the first parse: the reset makes the
    // warning due again, and the capture must already be in place when it is written.
    _PyHost_ResetWarningRegistry();
    pyhost::Capture err = pyhost::Capture::stderr_();
    Outputs out;
    Ref a = pyhost::args({float_of(2.75)});
    ASSERT_EQ("", parse(a.get(), "i", nullptr, &out));
    EXPECT_EQ(2, out.as_int(0));
    // Repeats the same parse to show that the conversion still succeeds but adds no second
    // warning; the exact comparison below would fail on a repeated line.
    ASSERT_EQ("", parse(a.get(), "i", nullptr, &out));
    EXPECT_EQ("sys:1: DeprecationWarning: integer argument expected, got float\n", err.text());
}

TEST_F(GetArgsTest, FailedParseLeavesOutputsAlone) {
    Outputs out;
    Ref a = pyhost::args({1, 2, 3});
    // The first two arguments are valid and the third fails. A parser that stored values as it
    // went along would already have changed cells 0 and 1, so conversions must be held back until
    // the whole tuple has been accepted.
    EXPECT_EQ("TypeError: argument 3 must be string, not int", parse(a.get(), "iis", nullptr, &out));
    EXPECT_EQ(kUntouched, out.cell[0]);
    EXPECT_EQ(kUntouched, out.cell[1]);
}

// Follows the "O&" protocol: return nonzero after storing through `out`, or return 0 with an
// exception set. The parser passes on that exception unchanged.
int to_length(PyObject *o, void *out) {
    if (!PyString_Check(o)) {
        PyErr_SetString(PyExc_ValueError, "wants a str");
        return 0;
    }
    *(Py_ssize_t *)out = PyString_GET_SIZE(o);
    return 1;
}

TEST_F(GetArgsTest, ConverterUnit) {
    // Starts at a value no length can have, so the 4 below must have come from the converter.
    Py_ssize_t n = -1;
    Ref ok = pyhost::args({"abcd"});
    // Called directly because "O&" consumes a function and then a pointer, a layout that parse()
    // does not build.
    ASSERT_TRUE(PyArg_ParseTuple(ok.get(), "O&:conv", to_length, &n));
    EXPECT_EQ(4, n);
    Ref bad = pyhost::args({4});
    EXPECT_FALSE(PyArg_ParseTuple(bad.get(), "O&:conv", to_length, &n));
    EXPECT_EQ("ValueError: wants a str", pyhost::fetch_error());  // the converter's own error
}

TEST_F(GetArgsTest, NonTupleArgumentsAreAnInternalError) {
    int i;
    // Passed bare instead of inside a tuple. That is a mistake of the calling C code rather than
    // of the script, hence SystemError and not TypeError.
    Ref one = pyhost::integer(1);
    EXPECT_FALSE(PyArg_ParseTuple(one.get(), "i", &i));
    EXPECT_EQ("SystemError: new style getargs format but argument is not a tuple",
              pyhost::fetch_error());
}

TEST_F(GetArgsTest, OldStyleParseOfASingleObject) {
    int i = 0;
    Ref v = pyhost::integer(9);
    // PyArg_Parse converts the object itself, with no tuple around it.
    ASSERT_TRUE(PyArg_Parse(v.get(), "i", &i));
    EXPECT_EQ(9, i);
    Ref s = pyhost::str("x");
    EXPECT_FALSE(PyArg_Parse(s.get(), "i:f", &i));
    EXPECT_EQ("TypeError: an integer is required", pyhost::fetch_error());
    char *p = nullptr;
    EXPECT_FALSE(PyArg_Parse(v.get(), "s:f", &p));
    // With a single object there is no position to report, so the message says "argument" without
    // a number.
    EXPECT_EQ("TypeError: f() argument must be string, not int", pyhost::fetch_error());
}

TEST_F(GetArgsTest, Keywords) {
    // Names correspond to format units by position: "name" to 's' and "n" to the optional 'i'. The
    // null entry ends the list.
    static const char *kwlist[] = {"name", "n", nullptr};
    struct Row {
        std::function<Ref()> args;
        // An empty Ref passes a null keyword dict, which means that no keywords were given.
        std::function<Ref()> kw;
        const char *expected;
    } rows[] = {
        {[] { return pyhost::args({"a"}); }, [] { return Ref(); }, ""},
        {[] { return pyhost::args({}); },
         [] {
             Ref d = pyhost::dict();
             // The dict takes its own reference, so the temporary may be released at the end of
             // the statement.
             PyDict_SetItemString(d.get(), "name", pyhost::str("a").get());
             PyDict_SetItemString(d.get(), "n", pyhost::integer(3).get());
             return d;
         },
         ""},
        {[] { return pyhost::args({"a"}); },
         [] {
             Ref d = pyhost::dict();
             PyDict_SetItemString(d.get(), "bogus", pyhost::integer(1).get());
             return d;
         },
         "TypeError: 'bogus' is an invalid keyword argument for this function"},
        {[] { return pyhost::args({"a"}); },
         [] {
             Ref d = pyhost::dict();
             // "name" is already filled by the positional "a", so supplying it again is a conflict
             // even though the keyword itself is valid.
             PyDict_SetItemString(d.get(), "name", pyhost::str("b").get());
             return d;
         },
         "TypeError: keyword parameter 'name' was given by position and by name"},
        {[] { return pyhost::args({}); }, [] { return Ref(); },
         "TypeError: f() takes at least 1 argument (0 given)"},
    };
    for (const Row &r : rows) {
        const char *name = nullptr;
        int n = -1;
        Ref a = r.args(), kw = r.kw();
        // The cast is needed because the 2.5 signature takes a non-const char **.
        int ok = PyArg_ParseTupleAndKeywords(a.get(), kw.get(), "s|i:f", (char **)kwlist, &name, &n);
        std::string err = pyhost::fetch_error();
        EXPECT_EQ(r.expected, err) << pyhost::repr(a.get());
        // Success must leave no error set, and failure must set one.
        EXPECT_EQ(err.empty(), ok != 0);
    }
}

TEST_F(GetArgsTest, UnpackTuple) {
    // Preset to null because an absent optional argument leaves its output as it was; the check on
    // `b` relies on this.
    PyObject *a = nullptr, *b = nullptr;
    Ref one = pyhost::args({1});
    // The two numbers are the minimum and maximum count. The results are borrowed from the tuple,
    // so they are not wrapped in a Ref.
    ASSERT_TRUE(PyArg_UnpackTuple(one.get(), "f", 1, 2, &a, &b));
    EXPECT_EQ(PyTuple_GET_ITEM(one.get(), 0), a);
    EXPECT_EQ(nullptr, b);
    Ref none = pyhost::args({});
    EXPECT_FALSE(PyArg_UnpackTuple(none.get(), "f", 1, 2, &a, &b));
    EXPECT_EQ("TypeError: f expected at least 1 arguments, got 0", pyhost::fetch_error());
    Ref three = pyhost::args({1, 2, 3});
    EXPECT_FALSE(PyArg_UnpackTuple(three.get(), "f", 1, 2, &a, &b));
    EXPECT_EQ("TypeError: f expected at most 2 arguments, got 3", pyhost::fetch_error());
}

// ---------------------------------------------------------------- Py_BuildValue

TEST_F(GetArgsTest, BuildValue) {
    Ref obj = pyhost::str("o");
    // The number of top-level units decides the shape: none gives None, one gives the bare object,
    // two or more give a tuple. Parentheses force a tuple, so "i" builds 1 as a plain int while
    // "(i)" builds (1,). Commas and colons only separate units.
    struct Row {
        std::function<PyObject *()> build;
        const char *repr;
    } rows[] = {
        {[] { return Py_BuildValue(""); }, "None"},
        {[] { return Py_BuildValue("i", 5); }, "5"},
        {[] { return Py_BuildValue("l", -7L); }, "-7"},
        {[] { return Py_BuildValue("ii", 1, 2); }, "(1, 2)"},
        {[] { return Py_BuildValue("()"); }, "()"},
        {[] { return Py_BuildValue("(i)", 1); }, "(1,)"},
        {[] { return Py_BuildValue("s", "abc"); }, "'abc'"},
        {[] { return Py_BuildValue("s#", "abc", 2); }, "'ab'"},
        {[] { return Py_BuildValue("z", (char *)nullptr); }, "None"},
        {[] { return Py_BuildValue("[s,z]", "a", (char *)nullptr); }, "['a', None]"},
        {[] { return Py_BuildValue("{s:i}", "a", 1); }, "{'a': 1}"},
        {[] { return Py_BuildValue("(s(ii)[])", "x", 1, 2); }, "('x', (1, 2), [])"},
        {[&] { return Py_BuildValue("O", obj.get()); }, "'o'"},
        {[] { return Py_BuildValue("N", PyInt_FromLong(4)); }, "4"},
    };
    for (const Row &r : rows) {
        // Takes over the new reference that the builder returns, so each result is released at the
        // end of its iteration.
        Ref v(r.build());
        ASSERT_TRUE(v) << r.repr << ": " << pyhost::fetch_error();
        EXPECT_EQ(r.repr, pyhost::repr(v.get()));
    }
}

TEST_F(GetArgsTest, BuildValueReferences) {
    Ref obj = pyhost::str("held");
    // Compared relative to the starting count, so the check does not depend on how many references
    // the helper itself holds.
    Py_ssize_t before = obj->ob_refcnt;
    {
        Ref t(Py_BuildValue("(O)", obj.get()));
        EXPECT_EQ(before + 1, obj->ob_refcnt);  // O takes a new reference
    }
    PyObject *stolen = PyString_FromString("stolen");
    Ref t(Py_BuildValue("(N)", stolen));
    // The count is still the 1 it was created with, now owned by the tuple. Reading it is valid
    // only while `t` is alive, and `stolen` must not be released separately.
    EXPECT_EQ(1, stolen->ob_refcnt);  // N hands its reference to the tuple
    EXPECT_EQ(nullptr, Py_BuildValue("O", (PyObject *)nullptr));
    EXPECT_EQ("SystemError: NULL object passed to Py_BuildValue", pyhost::fetch_error());
}

// ---------------------------------------------------------------- module creation

PyObject *probe_self(PyObject *self, PyObject *) {
    // A missing self is reported as None. The result needs a reference of its own because the
    // caller of a C function owns what it returns.
    PyObject *r = self ? self : Py_None;
    Py_INCREF(r);
    return r;
}

// Function objects keep pointing at their table entries, so the table has static storage. The null
// entry marks its end.
PyMethodDef kProbeMethods[] = {
    {"me", probe_self, METH_VARARGS, "returns the self object"},
    {nullptr, nullptr, 0, nullptr},
};

TEST_F(GetArgsTest, InitModuleRegistersTheModuleAndItsFunctions) {
    Ref self = pyhost::str("the self");
    // The returned module is borrowed; sys.modules keeps it alive, which is why it is held as a
    // raw pointer here.
    PyObject *m = Py_InitModule4TraceRefs_64("hosttest_mod", kProbeMethods, "docs", self.get(),
                                             PYTHON_API_VERSION);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(m, PyDict_GetItemString(PyImport_GetModuleDict(), "hosttest_mod"));
    // A second creation reuses the module in sys.modules.
    EXPECT_EQ(m, Py_InitModule4("hosttest_mod", kProbeMethods, nullptr, self.get(),
                                PYTHON_API_VERSION));
    Ref r = pyhost::call_method(m, "me");
    ASSERT_TRUE(r) << pyhost::fetch_error();
    // The self object given at module creation is what the function receives, not the module.
    EXPECT_EQ(self.get(), r.get());
    Ref fn = pyhost::getattr(m, "me");
    ASSERT_TRUE(PyCFunction_Check(fn.get()));
    // m_module holds the module's name as a string, not the module object.
    EXPECT_EQ("'hosttest_mod'", pyhost::repr(((PyCFunctionObject *)fn.get())->m_module));
    // The second creation passed null for the docs, and that leaves the earlier docstring in
    // place.
    EXPECT_EQ("'docs'", pyhost::repr(pyhost::getattr(m, "__doc__").get()));
}

TEST_F(GetArgsTest, InitModuleWarnsOfAnotherApiVersion) {
    _PyHost_ResetWarningRegistry();
    pyhost::Capture err = pyhost::Capture::stderr_();
    // 1012 differs from the host's 1013. The mismatch only warns, so a module is still returned.
    PyObject *m = Py_InitModule4TraceRefs("hosttest_old", kProbeMethods, nullptr, nullptr, 1012);
    EXPECT_NE(nullptr, m);
    EXPECT_EQ("sys:1: RuntimeWarning: Python C API version mismatch for module hosttest_old: This "
              "Python has API version 1013, module hosttest_old has version 1012.\n",
              err.text());
}

TEST_F(GetArgsTest, ModuleAddHelpers) {
    // A null method table is accepted and gives a module without functions.
    PyObject *m = Py_InitModule4_64("hosttest_add", nullptr, nullptr, nullptr, PYTHON_API_VERSION);
    ASSERT_NE(nullptr, m);
    PyObject *v = PyString_FromString("value");
    // Passes ownership of `v` to the module. The raw pointer stays usable below because the
    // module's dict keeps the object alive.
    ASSERT_EQ(0, PyModule_AddObject(m, "obj", v));
    EXPECT_EQ(1, v->ob_refcnt);  // stolen: the module dict holds the only reference
    ASSERT_EQ(0, PyModule_AddIntConstant(m, "n", 12));
    ASSERT_EQ(0, PyModule_AddStringConstant(m, "s", "text"));
    EXPECT_EQ(12, pyhost::as_long(pyhost::getattr(m, "n").get()));
    EXPECT_EQ("text", pyhost::str_of(pyhost::getattr(m, "s").get()));
    Ref notmod = pyhost::str("x");
    EXPECT_EQ(-1, PyModule_AddObject(notmod.get(), "a", Py_None));
    EXPECT_EQ("TypeError: PyModule_AddObject() needs module as first arg", pyhost::fetch_error());
}

}  // namespace
