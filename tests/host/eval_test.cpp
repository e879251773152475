// PyRun_StringFlags in eval mode: the expressions that breakpoint conditions use.
#include "testlib/hosttest.h"

#include "host/src/internal.h"

#include <string>

using pyhost::Ref;

namespace {

// Evaluates `src`; the repr of the value, or "Type: message" of the error it raised.
std::string run(const char *src, PyObject *globals, PyObject *locals) {
    // The call gives back a new reference, so it is released here once its repr is taken. Null
    // means a Python error is pending, and its text becomes the result, so a table can expect
    // values and errors in the same form.
    PyObject *r = PyRun_StringFlags(src, Py_eval_input, globals, locals, nullptr);
    if (!r) return pyhost::fetch_error();
    std::string s = pyhost::repr(r);
    Py_DECREF(r);
    return s;
}

// The same through Py_CompileStringFlags and PyEval_EvalCode; a syntax error comes
// from the compilation.
std::string run_compiled(const char *src, PyObject *globals, PyObject *locals) {
    // Held in a Ref so that the code object is let go on each return path below, including the one
    // where evaluation fails.
    Ref code(Py_CompileStringFlags(src, "<string>", Py_eval_input, nullptr));
    if (!code) return pyhost::fetch_error();
    PyObject *r = PyEval_EvalCode((PyCodeObject *)code.get(), globals, locals);
    if (!r) return pyhost::fetch_error();
    std::string s = pyhost::repr(r);
    Py_DECREF(r);
    return s;
}

// PyDict_SetItemString takes its own reference, so callers can pass a temporary Ref. The function
// returns void because ASSERT_EQ needs that, and a failed assertion leaves only this helper, not
// its caller.
void set(PyObject *d, const char *key, const Ref &v) { ASSERT_EQ(0, PyDict_SetItemString(d, key, v.get())); }

// A native that adds its int arguments.
Ref adder() {
    return pyhost::native("add", [](PyObject *args) -> PyObject * {
        long sum = 0;
        // Without arguments the loop does not run and the sum stays 0, which is what the "add()"
        // case expects.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); i++) sum += PyInt_AsLong(PyTuple_GET_ITEM(args, i));
        // PyInt_AsLong returns -1 on failure, which is also a valid number, so the pending error
        // is what tells them apart. One check after the loop covers all the arguments.
        if (PyErr_Occurred()) return nullptr;
        return PyInt_FromLong(sum);
    });
}

// kwf(*args, **kw) -> (args, kw), a built-in that takes keyword arguments.
PyObject *kwf_impl(PyObject *, PyObject *args, PyObject *kw) {
    // kw is null when the call passes no keywords. None takes its place because Py_BuildValue
    // cannot build from a null object, hence "kwf()" giving "((), None)". The "O" format adds
    // references, so the borrowed arguments stay valid inside the result.
    return Py_BuildValue("(OO)", args, kw ? kw : Py_None);
}
// METH_KEYWORDS makes the interpreter call the function with three arguments, though the field has
// the two-argument type; that is why there is a cast, made by way of a neutral function pointer.
// The function object keeps a pointer to this entry, so it must live at namespace scope and not on
// a stack.
PyMethodDef kwf_def = {"kwf", (PyCFunction)(void (*)())kwf_impl, METH_VARARGS | METH_KEYWORDS, nullptr};

// A native standing in for a method: returns `tag`, ignoring the operands.
Ref method_returning(const char *tag) {
    // The lambda captures a copy of the text, so the native does not depend on how long the
    // caller's pointer stays valid.
    std::string t = tag;
    return pyhost::native(t, [t](PyObject *) -> PyObject * { return PyString_FromString(t.c_str()); });
}

// Fixture that evaluates expressions against one prepared scope. Googletest makes a new object for
// each test, so names bound by one test, and the count in calls_, do not reach the next. Within a
// test they do persist.
class EvalTest : public HostTest {
public:
    // A frame-like scope: globals with a module, containers and natives; locals that
    // shadow one global.
    void SetUp() override {
        HostTest::SetUp();
        globals_ = pyhost::dict();
        locals_ = pyhost::dict();
        PyObject *g = globals_.get();
        set(g, "x", pyhost::integer(100));
        set(g, "gx", pyhost::integer(10));
        set(g, "s", pyhost::str("hello"));
        set(g, "t", pyhost::tuple({pyhost::integer(1), pyhost::integer(2), pyhost::integer(3)}));
        set(g, "l", pyhost::list({pyhost::integer(1), pyhost::integer(2), pyhost::integer(3)}));
        // The key is a string, so the same dict serves subscripts, "in" tests and "**d" in calls,
        // where it passes a=1.
        Ref d = pyhost::dict();
        set(d, "a", pyhost::integer(1));
        set(g, "d", d);
        Ref mod = pyhost::new_module("m", "/src/m.py");
        ASSERT_EQ(0, PyObject_SetAttrString(mod, "value", pyhost::integer(42)));
        set(g, "mod", mod);
        set(g, "add", adder());
        set(g, "boom", pyhost::native("boom", [](PyObject *) -> PyObject * {
                PyErr_SetString(PyExc_ValueError, "boom");
                return nullptr;
            }));
        set(g, "count", pyhost::native("count", [this](PyObject *) -> PyObject * {
                // Works on the fixture through the captured this, so the native must not be called
                // once the fixture is gone. The fixed result 2 lets the chain tests choose whether
                // a comparison holds.
                calls_++;
                return PyInt_FromLong(2);
            }));
        // collect(iterable) -> the list of its items, by the iterator protocol.
        set(g, "collect", pyhost::native("collect", [](PyObject *args) -> PyObject * {
                // PyTuple_GET_ITEM does no bounds check, so collect has to be called with at least
                // one argument. The item is borrowed; the iterator is a new reference and is
                // released after the loop.
                PyObject *it = PyObject_GetIter(PyTuple_GET_ITEM(args, 0));
                if (!it) return nullptr;
                PyObject *out = PyList_New(0);
                while (PyObject *item = PyIter_Next(it)) {
                    // The list takes its own reference to the item, so the one from PyIter_Next is
                    // dropped right after.
                    PyList_Append(out, item);
                    Py_DECREF(item);
                }
                Py_DECREF(it);
                // PyIter_Next returns null both at the end and on an error, so only the pending
                // error shows which it was. Without this check, an exception inside a generator
                // would pass for a shorter list.
                if (PyErr_Occurred()) {
                    Py_DECREF(out);
                    return nullptr;
                }
                return out;
            }));
        set(g, "kwf", Ref(PyCFunction_NewEx(&kwf_def, nullptr, nullptr)));
        // Only these three operators are defined. OperatorsOnInstancesUseTheirSpecialMethods
        // relies on "&" being absent to get its TypeError, so adding "__and__" here would change
        // that test.
        Ref methods = pyhost::dict();
        set(methods, "__floordiv__", method_returning("floordiv"));
        set(methods, "__rpow__", method_returning("rpow"));
        set(methods, "__invert__", method_returning("invert"));
        Ref cls(_PyHost_NewStyleClass("Num", methods));
        ASSERT_TRUE(cls);
        set(g, "num", pyhost::call(cls));
        set(locals_, "x", pyhost::integer(5));
    }
    // Public because check_table, a free function, calls it. The local x (5) hides the global x
    // (100), so a result shows which scope a name came from.
    std::string ev(const char *src) { return run(src, globals_, locals_); }

protected:
    // Assigning empty Refs gives up the fixture's hold on both scopes here, ahead of the
    // destructor, which would otherwise be the one to do it.
    void ReleaseBeforeCheck() override {
        globals_ = Ref();
        locals_ = Ref();
    }
    Ref globals_, locals_;
    // Number of times the native "count" has run in this test; it shows whether, and how often, an
    // operand was evaluated.
    int calls_ = 0;
};

// One row of a table. Results are compared as repr text, so values that Python holds equal still
// differ here: "True" is not "1", and "7L" is not "7".
struct Case {
    const char *src;
    const char *expected;  // repr of the value, or "Type: message"
};

// Rows run in order on the same scope and a failed row does not stop the rest. A list
// comprehension leaves its variables in the locals, so a row can see names such as v that an
// earlier row bound; keep that in mind when adding or moving rows.
void check_table(EvalTest *t, const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(c.expected, t->ev(c.src)) << "expression: " << c.src;
}

TEST_F(EvalTest, HostFactsExamples) {
    check_table(this, {
        {"x > 3", "True"},
        {"", "SyntaxError: unexpected EOF while parsing (<string>, line 0)"},
        {"x = 3", "SyntaxError: invalid syntax (<string>, line 1)"},
        {"y", "NameError: name 'y' is not defined"},
        {"1/0", "ZeroDivisionError: integer division or modulo by zero"},
    });
}

// C++ unescapes each source first, so Python sees '\x41\t\101\q'. Hex 41 and octal 101 are both
// 65, the letter A; \q is no known escape, so its backslash stays and the repr doubles it.
// Likewise 017 is octal, 8 + 7 = 15. The u prefix gives a plain string here, with no u in the
// repr.
TEST_F(EvalTest, Literals) {
    check_table(this, {
        {"42", "42"},
        {"0x1f", "31"},
        {"017", "15"},
        {"7L", "7L"},
        {"1.5", "1.5"},
        {".25", "0.25"},
        {"1e3", "1000.0"},
        {"'a' \"b\" 'c'", "'abc'"},
        {"'\\x41\\t\\101\\q'", "'A\\tA\\\\q'"},
        {"r'\\n'", "'\\\\n'"},
        {"u'x'", "'x'"},
        {"'''tri'ple'''", "\"tri'ple\""},
        {"()", "()"},
        {"(1,)", "(1,)"},
        {"1, 2", "(1, 2)"},
        {"(1, 2,)", "(1, 2)"},
        {"[]", "[]"},
        {"[1, 'a',]", "[1, 'a']"},
        {"{}", "{}"},
        {"{'k': 1}", "{'k': 1}"},
        {"`x`", "'5'"},
        {"None", "None"},
        {"True", "True"},
    });
}

// Power groups from the right, 2 ** (3 ** 2) = 2 ** 9 = 512, and binds tighter than a minus on its
// left, so -2 ** 2 is -(2 ** 2) = -4. Integer division rounds down: -7 // 2 is -3.5 taken to -4. A
// shift by more than the word width, as in 1 >> 100, must give 0 and cannot be left to the C
// operator, where it is undefined.
TEST_F(EvalTest, Arithmetic) {
    check_table(this, {
        {"2 + 3 * 4", "14"},
        {"(2 + 3) * 4", "20"},
        {"7 - 2 - 1", "4"},
        {"7 / 2", "3"},
        {"7 % 3", "1"},
        {"2 ** 3 ** 2", "512"},
        {"-2 ** 2", "-4"},
        {"2 ** -1", "0.5"},
        {"2.0 ** 2", "4.0"},
        {"7 // 2", "3"},
        {"-7 // 2", "-4"},
        {"7.0 // 2", "3.0"},
        {"6 & 3", "2"},
        {"6 | 3", "7"},
        {"6 ^ 3", "5"},
        {"1 << 4", "16"},
        {"-16 >> 2", "-4"},
        {"1 >> 100", "0"},
        {"~5", "-6"},
        {"+x", "5"},
        {"-x", "-5"},
        {"- -x", "5"},
        {"True & False", "False"},
        {"True | 2", "3"},
        {"'ab' + 'c'", "'abc'"},
        {"1 // 0", "ZeroDivisionError: integer division or modulo by zero"},
        {"1.0 // 0", "ZeroDivisionError: float divmod()"},
        {"0 ** -1", "ZeroDivisionError: 0.0 cannot be raised to a negative power"},
        {"(-8.0) ** 0.5", "ValueError: negative number cannot be raised to a fractional power"},
        {"1 << -1", "ValueError: negative shift count"},
        {"'a' & 1", "TypeError: unsupported operand type(s) for &: 'str' and 'int'"},
        {"'a' ** 2", "TypeError: unsupported operand type(s) for ** or pow(): 'str' and 'int'"},
        {"1.5 << 1", "TypeError: unsupported operand type(s) for <<: 'float' and 'int'"},
        {"~1.5", "TypeError: bad operand type for unary ~: 'float'"},
        {"+'a'", "TypeError: bad operand type for unary +: 'str'"},
    });
}

// A chain means its neighbouring pairs joined by "and". Grouping from the left would give other
// answers: "3 > 2 == 2" would compare True with 2 and be False, and "1 < 3 < 2" would compare
// True, that is 1, with 2 and be True.
TEST_F(EvalTest, Comparisons) {
    check_table(this, {
        {"1 < 2 < 3", "True"},
        {"1 < 3 < 2", "False"},
        {"3 > 2 == 2", "True"},
        {"1 <= 1 >= 0 != 5", "True"},
        {"1 <> 2", "True"},
        {"1 != 1", "False"},
        {"None is None", "True"},
        {"x is not None", "True"},
        {"t is t", "True"},
        {"'ell' in s", "True"},
        {"'z' not in s", "True"},
        {"2 in t", "True"},
        {"4 in l", "False"},
        {"'a' in d", "True"},
        {"'b' in d", "False"},
        {"'b' not in d", "True"},
    });
}

// The name "undefined" is in no scope, so evaluating it would raise a NameError. The rows that
// contain it pass only if the operand or branch is skipped. "not" binds looser than comparison:
// "not x > 3" is not (5 > 3), so False.
TEST_F(EvalTest, BooleanOperatorsReturnTheDecidingOperand) {
    check_table(this, {
        {"1 and 2", "2"},
        {"0 and undefined", "0"},
        {"1 or undefined", "1"},
        {"0 or ''", "''"},
        {"'' or [] or 3", "3"},
        {"1 and 0 or 7", "7"},
        {"not 0", "True"},
        {"not not []", "False"},
        {"not x > 3", "False"},
        {"1 < 0 < undefined", "False"},
        {"'yes' if x else undefined", "'yes'"},
        {"1 if 0 else 2", "2"},
        {"1 if 0 else 2 if 0 else 3", "3"},
    });
}

// Slices clamp their bounds where a plain index raises: t[10:] is empty but t[5] is an IndexError.
// None as a bound counts as left out. The starred call adds x and the items of l, 5 + 1 + 2 + 3 =
// 11, and an error in an argument comes out as the result of the whole expression.
TEST_F(EvalTest, NamesAttributesSubscriptsAndCalls) {
    check_table(this, {
        {"x", "5"},  // the local shadows the global
        {"gx", "10"},
        {"len(s)", "5"},  // from the builtins
        {"mod.value", "42"},
        {"mod.value + x", "47"},
        {"mod.missing", "AttributeError: 'module' object has no attribute 'missing'"},
        {"t[1]", "2"},
        {"l[-1]", "3"},
        {"d['a']", "1"},
        {"d['zz']", "KeyError: 'zz'"},
        {"t[5]", "IndexError: tuple index out of range"},
        {"s[1:3]", "'el'"},
        {"s[:-1]", "'hell'"},
        {"s[::-1]", "'olleh'"},
        {"s[::2]", "'hlo'"},
        {"l[1:]", "[2, 3]"},
        {"t[:2]", "(1, 2)"},
        {"t[10:]", "()"},
        {"s[None:2]", "'he'"},
        {"s[::0]", "ValueError: slice step cannot be zero"},
        {"s['a':]", "TypeError: slice indices must be integers or None or have an __index__ method"},
        {"add(1, 2)", "3"},
        {"add()", "0"},
        {"add(*t)", "6"},
        {"add(x, *l)", "11"},
        {"len(l) + len(t)", "6"},
        {"boom()", "ValueError: boom"},
        {"add(boom())", "ValueError: boom"},
        {"[x, gx][0]", "5"},
        {"{'k': [1, (2, 3)]}['k'][1][0]", "2"},
    });
}

TEST_F(EvalTest, SyntaxErrors) {
    check_table(this, {
        {"x >", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
        {"(1, 2", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
        {"x >\n", "SyntaxError: invalid syntax (<string>, line 1)"},
        {"(1,\n2", "SyntaxError: invalid syntax (<string>, line 2)"},
        // The 2.x tokenizer has already met the end when it hands over the last name.
        {"1 2", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
        {"1 2 3", "SyntaxError: invalid syntax (<string>, line 1)"},
        {"x == 1\ny", "SyntaxError: invalid syntax (<string>, line 2)"},
        {"print x", "SyntaxError: invalid syntax (<string>, line 1)"},
        {"x.if y", "SyntaxError: invalid syntax (<string>, line 1)"},
        {"x.if", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
        {"x if 1", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
        {"1 ++", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
        {"a $ b", "SyntaxError: invalid syntax (<string>, line 1)"},
        {"add(a=1, 2)", "SyntaxError: non-keyword arg after keyword arg (<string>, line 1)"},
        {"add(a=1, a=2)", "SyntaxError: keyword argument repeated (<string>, line 1)"},
        {"'abc", "SyntaxError: EOL while scanning single-quoted string (<string>, line 1)"},
        {"'''abc", "SyntaxError: EOF while scanning triple-quoted string (<string>, line 1)"},
        {"08", "SyntaxError: invalid token (<string>, line 1)"},
        {"  x", "IndentationError: unexpected indent (<string>, line 1)"},
        {"   ", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
    });
}

// A line end inside brackets or after a backslash does not end the expression. Inside a
// triple-quoted string it belongs to the value, so the repr shows it as \n.
TEST_F(EvalTest, LayoutInsideBracketsAndLineEnds) {
    check_table(this, {
        {"x > 3\n", "True"},
        {"x > 3\n\n", "True"},
        {"(x\n  >\n 3)", "True"},
        {"[1,\n 2]", "[1, 2]"},
        {"x \\\n > 3", "True"},
        {"x # a comment", "5"},
        {"x\r\n", "5"},
        {"'''a\nb'''", "'a\\nb'"},
    });
}

// kwf returns what it received, so these rows show how arguments are merged: plain ones come
// before starred ones, giving (0, 1). A keyword that clashes with a key of d is known only when
// the call is made and is a TypeError; one written twice in the source is a SyntaxError, as in
// SyntaxErrors.
TEST_F(EvalTest, CallArguments) {
    check_table(this, {
        {"kwf()", "((), None)"},
        {"kwf(1, b=2)", "((1,), {'b': 2})"},
        {"kwf(*t, **d)", "((1, 2, 3), {'a': 1})"},
        {"kwf(0, *[1], **{'z': x})", "((0, 1), {'z': 5})"},
        {"kwf(a=1, **d)", "TypeError: kwf() got multiple values for keyword argument 'a'"},
        {"kwf(*5)", "TypeError: kwf() argument after * must be a sequence"},
        {"kwf(**5)", "TypeError: kwf() argument after ** must be a dictionary"},
        {"kwf(*t, 1)", "SyntaxError: invalid syntax (<string>, line 1)"},
        {"kwf(a.b=1)", "SyntaxError: keyword can't be an expression (<string>, line 1)"},
    });
}

// In "2 ** num" the int on the left cannot handle a Num, so the reflected __rpow__ of the right
// operand answers.
TEST_F(EvalTest, OperatorsOnInstancesUseTheirSpecialMethods) {
    check_table(this, {
        {"num // 2", "'floordiv'"},
        {"2 ** num", "'rpow'"},
        {"~num", "'invert'"},
        {"num & 1", "TypeError: unsupported operand type(s) for &: 'Num' and 'int'"},
    });
}

// The two forms differ in scope. "[v + x for v in l]" uses the local x, 1 + 5 = 6, while the
// generator form uses the global one, 1 + 100 = 101. The first iterable of a generator expression
// is evaluated in the enclosing scope, so a missing name there says "name", and one in the body
// says "global name".
TEST_F(EvalTest, Comprehensions) {
    check_table(this, {
        {"[v * 2 for v in l]", "[2, 4, 6]"},
        {"[v for v in l if v > 1]", "[2, 3]"},
        {"[v for v in l if v > 1 if v < 3]", "[2]"},
        {"[(a, b) for a in t if a < 3 for b in 'xy' if a < 2]", "[(1, 'x'), (1, 'y')]"},
        {"[a + b for a, b in [(1, 2), (3, 4)]]", "[3, 7]"},
        {"[a for (a, (b, c)) in [(1, (2, 3))]]", "[1]"},
        {"[v for v in 1, 2]", "[1, 2]"},
        {"[v for v in []]", "[]"},
        {"[v + x for v in l]", "[6, 7, 8]"},  // a list comprehension runs in the frame's scope
        {"[a for a, b in [(1, 2, 3)]]", "ValueError: too many values to unpack"},
        {"[a for a, b in [(1,)]]", "ValueError: need more than 1 value to unpack"},
        {"[boom() for v in l]", "ValueError: boom"},
        {"collect(v * gx for v in l)", "[10, 20, 30]"},
        {"collect(v for v in l if v != 2)", "[1, 3]"},
        {"collect((a, b) for a in t for b in (a, 10) if b > 2)", "[(1, 10), (2, 10), (3, 3), (3, 10)]"},
        // Nested: the inner generator sees the outer one's variable; its first iterable
        // is evaluated in the outer generator.
        {"collect(collect(a * b for b in t) for a in l[:2])", "[[1, 2, 3], [2, 4, 6]]"},
        // Inside a generator expression, names not bound there are global ones.
        {"collect(v + x for v in l)", "[101, 102, 103]"},
        {"collect(v + nope for v in l)", "NameError: global name 'nope' is not defined"},
        {"collect(v for v in nope)", "NameError: name 'nope' is not defined"},
        {"sum(v for v in l) if 0 else collect([v for v in t])", "[1, 2, 3]"},
        {"[v for v in l if]", "SyntaxError: unexpected EOF while parsing (<string>, line 1)"},
        {"[1 for 2 in l]", "SyntaxError: can't assign to literal (<string>, line 1)"},
        {"[1 for f() in l]", "SyntaxError: can't assign to function call (<string>, line 1)"},
        {"collect(v for v in l, 1)",
         "SyntaxError: Generator expression must be parenthesized if not sole argument (<string>, line 1)"},
    });
}

TEST_F(EvalTest, ListComprehensionVariablesLandInTheLocals) {
    EXPECT_EQ("[1, 2, 3]", ev("[q for q in l]"));
    // PyDict_GetItemString returns a borrowed reference, so nothing is released. The variable
    // keeps the last item, 3. For the globals below, null means that the key is absent.
    EXPECT_EQ("3", pyhost::repr(PyDict_GetItemString(locals_, "q")));
    EXPECT_EQ(nullptr, PyDict_GetItemString(globals_, "q"));
}

TEST_F(EvalTest, AGeneratorOutlivesTheEvaluation) {
    // The body's names are looked up in the globals. With gx at 10 the filter is v > 1, so the
    // item 1 is skipped and the first result is 2 * 3 = 6.
    Ref gen(PyRun_StringFlags("(v * 3 for v in l if v > gx - 9)", Py_eval_input, globals_, locals_, nullptr));
    ASSERT_TRUE(gen) << pyhost::fetch_error();
    // The repr goes on with an address that changes between runs, so only its beginning is
    // compared.
    EXPECT_EQ(0, pyhost::repr(gen).find("<generator object at ")) << pyhost::repr(gen);
    Ref first(PyIter_Next(gen));
    EXPECT_EQ("6", pyhost::repr(first));
    set(globals_, "gx", pyhost::integer(0));  // read at each step, as Python does
    Ref second(PyIter_Next(gen));
    EXPECT_EQ("9", pyhost::repr(second));
    // Null alone could also mean a failure; the error check after it confirms a normal end.
    EXPECT_EQ(nullptr, PyIter_Next(gen));
    EXPECT_NO_PY_ERROR();
    EXPECT_EQ(nullptr, PyIter_Next(gen));  // and stays finished
    EXPECT_NO_PY_ERROR();
}

TEST_F(EvalTest, ASyntaxErrorEvaluatesNothing) {
    // The first two calls are valid and the error comes after them, so a count of 0 shows that the
    // whole text is parsed before anything is evaluated.
    EXPECT_EQ("SyntaxError: invalid syntax (<string>, line 1)", ev("count() + count() count()"));
    EXPECT_EQ(0, calls_);
}

TEST_F(EvalTest, AChainEvaluatesEachOperandOnce) {
    // The middle operand takes part in both comparisons, 1 < 2 and 2 < 3, yet its call must run
    // once.
    EXPECT_EQ("True", ev("1 < count() < 3"));
    EXPECT_EQ(1, calls_);
    // 5 < 2 is already false, so the second call is skipped and the total rises by one, from 1 to
    // 2.
    EXPECT_EQ("False", ev("5 < count() < count()"));
    EXPECT_EQ(2, calls_);
}

TEST_F(EvalTest, TheSyntaxErrorCarriesPlaceAndText) {
    EXPECT_EQ(nullptr, PyRun_StringFlags("x = 3", Py_eval_input, globals_, locals_, nullptr));
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_SyntaxError));
    PyObject *type, *value, *tb;
    // Fetching clears the pending error and hands over its three references. Normalizing makes the
    // value a real exception instance, whose attributes can be read, and may replace the pointers,
    // so the Refs take them only afterwards.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), b(tb);
    EXPECT_EQ("'<string>'", pyhost::repr(pyhost::getattr(v, "filename")));
    EXPECT_EQ("1", pyhost::repr(pyhost::getattr(v, "lineno")));
    EXPECT_EQ("'x = 3'", pyhost::repr(pyhost::getattr(v, "text")));
    PyErr_Clear();
}

TEST_F(EvalTest, NullLocalsMeansTheGlobals) {
    // 100 is the global x; the fixture's locals, where x is 5, play no part.
    EXPECT_EQ("100", run("x", globals_, nullptr));
}

TEST_F(EvalTest, BuiltinsComeFromTheGlobalsWhenTheyHaveThem) {
    Ref fake = pyhost::dict();
    set(fake, "len", pyhost::native("len", [](PyObject *) -> PyObject * { return PyInt_FromLong(99); }));
    set(globals_, "__builtins__", fake);
    // The replacement stands in for the builtins entirely and is not merged with them: len gives
    // 99 instead of 5, and abs is no longer found.
    EXPECT_EQ("99", ev("len(s)"));
    EXPECT_EQ("NameError: name 'abs' is not defined", ev("abs(1)"));

    // "__builtins__" may be a module as well as a dict; names are then looked up among the
    // module's attributes.
    Ref module = pyhost::new_module("fakebuiltins", nullptr);
    ASSERT_EQ(0, PyObject_SetAttrString(module, "len", pyhost::integer(7)));
    set(globals_, "__builtins__", module);
    EXPECT_EQ("7", ev("len"));
}

TEST_F(EvalTest, LocalsMayBeAnyMapping) {
    // A mapping with only the key 'x'; any other key is a KeyError, except 'bad'.
    Ref getitem = pyhost::native("__getitem__", [](PyObject *args) -> PyObject * {
        // Taking the last argument finds the key whether or not the instance is passed ahead of
        // it.
        PyObject *key = PyTuple_GET_ITEM(args, PyTuple_GET_SIZE(args) - 1);
        std::string k = PyString_AsString(key);
        if (k == "x") return PyInt_FromLong(7);
        if (k == "bad") {
            PyErr_SetString(PyExc_ValueError, "mapping broke");
            return nullptr;
        }
        // A KeyError tells the lookup that the name is not here, so it goes on to the globals and
        // then the builtins. That is how gx gives 10 and len(s) gives 5 below. Another exception,
        // like the ValueError for 'bad', ends the lookup and is reported.
        PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    });
    Ref cdict = pyhost::dict();
    set(cdict, "__getitem__", getitem);
    Ref cls(_PyHost_NewStyleClass("Mapping", cdict));
    ASSERT_TRUE(cls);
    Ref mapping = pyhost::call(cls);
    ASSERT_TRUE(mapping) << pyhost::fetch_error();
    EXPECT_EQ("7", run("x", globals_, mapping));
    EXPECT_EQ("10", run("gx", globals_, mapping));
    EXPECT_EQ("5", run("len(s)", globals_, mapping));
    EXPECT_EQ("ValueError: mapping broke", run("bad", globals_, mapping));
    EXPECT_EQ("NameError: name 'nope' is not defined", run("nope", globals_, mapping));
}

TEST_F(EvalTest, OtherStartModesAreRefused) {
    // Only Py_eval_input is accepted; another start mode gives null with a SystemError, even for a
    // text that would be a valid expression.
    EXPECT_EQ(nullptr, PyRun_StringFlags("x", Py_file_input, globals_, locals_, nullptr));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
    PyErr_Clear();
}

TEST_F(EvalTest, DeepNestingFailsCleanly) {
    // 5000 open brackets go past the parser's stack and must end in a Python error instead of
    // exhausting the C stack. The 50 levels tried afterwards have to stay within the limit.
    std::string deep(5000, '(');
    deep += "1";
    deep += std::string(5000, ')');
    EXPECT_EQ("MemoryError: s_push: parser stack overflow", ev(deep.c_str()));
    std::string ok(50, '(');
    ok += "1";
    ok += std::string(50, ')');
    EXPECT_EQ("1", ev(ok.c_str()));
}

// An expression whose evaluation comes back to the evaluator (as a breakpoint
// condition calling into the debugger can) stops at the recursion limit.
TEST_F(EvalTest, ReentryMeetsTheRecursionLimit) {
    PyObject *g = globals_.get();
    set(g, "again", pyhost::native("again", [g](PyObject *) -> PyObject * {
            // Each call evaluates the same text again, so the native and the evaluator nest in
            // turn until the limit raises an error, which passes back out through all the levels.
            return PyRun_StringFlags("again()", Py_eval_input, g, g, nullptr);
        }));
    EXPECT_EQ("RuntimeError: maximum recursion depth exceeded", ev("again()"));
    // Back at 0, the depth shows that each level undid its own count on the error path too; a
    // leftover would bring later evaluations closer to the limit.
    EXPECT_EQ(0, PyThreadState_Get()->recursion_depth);
    PyDict_DelItemString(g, "again");  // the native holds the globals: break the cycle
}

// Compiled once, an expression evaluates as its text does, each time with the
// values the names have then.
TEST_F(EvalTest, CompiledCodeEvaluatesAsTheText) {
    // Values, errors raised while running and errors raised while compiling are mixed, so both
    // routes have to agree on the text of each kind.
    const char *sources[] = {"x > 3", "x", "gx + x", "mod.value", "d['a']", "[v for v in t if v > 1]",
                             "y", "1/0", "boom()", "", "x = 3", "x >", "  x", "count() + count() count()"};
    for (const char *src : sources) {
        SCOPED_TRACE(src);
        EXPECT_EQ(ev(src), run_compiled(src, globals_, locals_));
        // With null locals x is the global 100 instead of 5, which checks that compiled code
        // treats missing locals as the direct route does.
        EXPECT_EQ(run(src, globals_, nullptr), run_compiled(src, globals_, nullptr));
    }
    EXPECT_EQ(0, calls_);  // the syntax error was raised before anything ran

    Ref code(Py_CompileStringFlags("x * 2", "<string>", Py_eval_input, nullptr));
    ASSERT_TRUE(code) << pyhost::fetch_error();
    EXPECT_TRUE(PyCode_Check(code.get()));
    // One code object gives 10 and then 14, so x is looked up on each run and not fixed when
    // compiling.
    for (int x : {5, 7}) {
        set(locals_, "x", pyhost::integer(x));
        Ref r(PyEval_EvalCode((PyCodeObject *)code.get(), globals_, locals_));
        EXPECT_EQ(std::to_string(2 * x), pyhost::repr(r));
    }
    // The compiling route refuses other start modes just as the direct one does.
    EXPECT_EQ(nullptr, Py_CompileStringFlags("x", "<string>", Py_file_input, nullptr));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
    PyErr_Clear();
}

}  // namespace
