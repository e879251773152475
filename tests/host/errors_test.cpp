// Exceptions and the error indicator, printing errors, warnings, sys, import and the
// exit function.
#include "testlib/hosttest.h"

#include "frameobject.h"
#include "host/src/internal.h"

#include <functional>
#include <string>

using pyhost::Ref;

// Checks how the host reproduces the Python 2.5 C API around exceptions, from the class tree and
// error indicator through printing and warnings to builtins, sys and import. Most tests walk a
// table whose rows hold lambdas, so an object is built or an error raised only when its row runs,
// and the outcome is compared as repr or error text. The error indicator, sys attributes, the
// builtins dict and the module table outlive a single test, so tests that change them put them
// back or remove their entries. Printed output is read through a Capture made before the call that
// writes.
void _PyHost_ResetWarningRegistry();  // errors.cpp

namespace {

class ErrorsTest : public HostTest {};

// Gives a borrowed reference, so callers must not release it or hand it to a Ref that takes
// ownership. A name missing from the builtins dict gives null without setting an error, which is
// why the table tests assert on the pointer before using it.
PyObject *builtin(const char *name) { return PyDict_GetItemString(PyEval_GetBuiltins(), name); }

TEST_F(ErrorsTest, HierarchyOf25) {
    // base is the immediate parent, not just some ancestor; it is null for BaseException, whose
    // own base is left unchecked. ReferenceError is looked up by name, so for that row the null
    // check below is what detects a missing class.
    struct Row {
        PyObject *cls, *base;
        const char *name;
    } rows[] = {
        {PyExc_BaseException, nullptr, "BaseException"},
        {PyExc_SystemExit, PyExc_BaseException, "SystemExit"},
        {PyExc_KeyboardInterrupt, PyExc_BaseException, "KeyboardInterrupt"},
        {PyExc_GeneratorExit, PyExc_BaseException, "GeneratorExit"},
        {PyExc_Exception, PyExc_BaseException, "Exception"},
        {PyExc_StopIteration, PyExc_Exception, "StopIteration"},
        {PyExc_StandardError, PyExc_Exception, "StandardError"},
        {PyExc_ArithmeticError, PyExc_StandardError, "ArithmeticError"},
        {PyExc_FloatingPointError, PyExc_ArithmeticError, "FloatingPointError"},
        {PyExc_OverflowError, PyExc_ArithmeticError, "OverflowError"},
        {PyExc_ZeroDivisionError, PyExc_ArithmeticError, "ZeroDivisionError"},
        {PyExc_AssertionError, PyExc_StandardError, "AssertionError"},
        {PyExc_AttributeError, PyExc_StandardError, "AttributeError"},
        {PyExc_EnvironmentError, PyExc_StandardError, "EnvironmentError"},
        {PyExc_IOError, PyExc_EnvironmentError, "IOError"},
        {PyExc_OSError, PyExc_EnvironmentError, "OSError"},
        {PyExc_EOFError, PyExc_StandardError, "EOFError"},
        {PyExc_ImportError, PyExc_StandardError, "ImportError"},
        {PyExc_LookupError, PyExc_StandardError, "LookupError"},
        {PyExc_IndexError, PyExc_LookupError, "IndexError"},
        {PyExc_KeyError, PyExc_LookupError, "KeyError"},
        {PyExc_MemoryError, PyExc_StandardError, "MemoryError"},
        {PyExc_NameError, PyExc_StandardError, "NameError"},
        {PyExc_UnboundLocalError, PyExc_NameError, "UnboundLocalError"},
        {builtin("ReferenceError"), PyExc_StandardError, "ReferenceError"},
        {PyExc_RuntimeError, PyExc_StandardError, "RuntimeError"},
        {PyExc_NotImplementedError, PyExc_RuntimeError, "NotImplementedError"},
        {PyExc_SyntaxError, PyExc_StandardError, "SyntaxError"},
        {PyExc_IndentationError, PyExc_SyntaxError, "IndentationError"},
        {PyExc_SystemError, PyExc_StandardError, "SystemError"},
        {PyExc_TypeError, PyExc_StandardError, "TypeError"},
        {PyExc_ValueError, PyExc_StandardError, "ValueError"},
        {PyExc_UnicodeError, PyExc_ValueError, "UnicodeError"},
        {PyExc_UnicodeEncodeError, PyExc_UnicodeError, "UnicodeEncodeError"},
        {PyExc_Warning, PyExc_Exception, "Warning"},
        {PyExc_UserWarning, PyExc_Warning, "UserWarning"},
        {PyExc_DeprecationWarning, PyExc_Warning, "DeprecationWarning"},
        {PyExc_RuntimeWarning, PyExc_Warning, "RuntimeWarning"},
    };
    for (const Row &r : rows) {
        // A fatal check, because the lines below read attributes and type fields through the
        // pointer.
        ASSERT_NE(nullptr, r.cls) << r.name;
        EXPECT_TRUE(PyExceptionClass_Check(r.cls)) << r.name;
        // Compares pointers: the C global and the builtins entry must be one object, or an except
        // clause in Python code would not match an error raised from C.
        EXPECT_EQ(r.cls, builtin(r.name)) << r.name;
        EXPECT_EQ(r.name, pyhost::str_of(pyhost::getattr(r.cls, "__name__").get()));
        if (r.base) {
            // Reading tp_base pins the direct parent, so a class hung one level too high fails
            // here although it would still match its ancestors.
            EXPECT_EQ(r.base, (PyObject *)((PyTypeObject *)r.cls)->tp_base) << r.name;
            // Matching runs one way only: KeyError matches LookupError, but a raised LookupError
            // must not be taken for a KeyError.
            EXPECT_FALSE(PyErr_GivenExceptionMatches(r.base, r.cls)) << r.name;
        }
        EXPECT_TRUE(PyErr_GivenExceptionMatches(r.cls, PyExc_BaseException)) << r.name;
    }
    EXPECT_EQ("<type 'exceptions.ValueError'>", pyhost::repr(PyExc_ValueError));
}

// Takes over the new reference that _PyHost_NewException returns; a failure gives an empty Ref.
// The argument tuple is held by value, so it stays alive for the whole call.
Ref make(PyObject *cls, Ref args) { return Ref(_PyHost_NewException(cls, args.get())); }

TEST_F(ErrorsTest, InstancesTextAndAttributes) {
    // str is compared as plain text, while repr and message are compared as repr text, hence the
    // inner quotes. A null repr skips that comparison. message is filled only from a single
    // argument: ('boom',) gives 'boom', but ('a', 1) gives the empty string.
    struct Row {
        PyObject *cls;
        std::function<Ref()> args;
        const char *str, *repr, *message;
    } rows[] = {
        {PyExc_ValueError, [] { return pyhost::args({}); }, "", "ValueError()", "''"},
        {PyExc_ValueError, [] { return pyhost::args({"boom"}); }, "boom", "ValueError('boom',)", "'boom'"},
        {PyExc_ValueError, [] { return pyhost::args({"a", 1}); }, "('a', 1)", "ValueError('a', 1)", "''"},
        {PyExc_KeyError, [] { return pyhost::args({"k"}); }, "'k'", "KeyError('k',)", "'k'"},
        {PyExc_KeyError, [] { return pyhost::args({""}); }, "''", "KeyError('',)", "''"},
        {PyExc_IOError, [] { return pyhost::args({2, "No such file", "/x"}); },
         "[Errno 2] No such file: '/x'", "IOError(2, 'No such file')", "''"},
        {PyExc_SyntaxError,
         [] { return pyhost::args({"invalid syntax", pyhost::args({"<string>", 1, 3, "x = 3"})}); },
         "invalid syntax (<string>, line 1)", nullptr, "''"},
        {PyExc_SyntaxError,
         [] { return pyhost::args({"unexpected EOF while parsing", pyhost::args({"<string>", 0, -1, ""})}); },
         "unexpected EOF while parsing (<string>, line 0)", nullptr, "''"},
        {PyExc_SyntaxError, [] { return pyhost::args({"bad"}); }, "bad", "SyntaxError('bad',)", "'bad'"},
    };
    for (const Row &r : rows) {
        Ref a = r.args();
        Ref e = make(r.cls, a);
        ASSERT_TRUE(e) << pyhost::fetch_error();
        EXPECT_EQ(r.str, pyhost::str_of(e.get()));
        // The SyntaxError rows with a details tuple leave repr null, so only their str, message
        // and args are checked.
        if (r.repr) {
            EXPECT_EQ(r.repr, pyhost::repr(e.get()));
        }
        EXPECT_EQ(r.message, pyhost::repr(pyhost::getattr(e.get(), "message").get())) << r.str;
        // IOError does not keep its arguments as given: built from (2, 'No such file', '/x'), its
        // repr shows just the first two and the file name appears only in the str. Comparing args
        // with the input tuple would therefore fail for that row.
        if (r.cls != PyExc_IOError) {
            EXPECT_EQ(pyhost::repr(a.get()), pyhost::repr(pyhost::getattr(e.get(), "args").get()));
        }
    }
    // The second argument is unpacked in the order file name, line, offset, text, and the checks
    // below read each part back under its attribute name.
    Ref se = make(PyExc_SyntaxError, pyhost::args({"invalid syntax", pyhost::args({"<string>", 1, 3, "x = 3"})}));
    EXPECT_EQ("'invalid syntax'", pyhost::repr(pyhost::getattr(se.get(), "msg").get()));
    EXPECT_EQ("'<string>'", pyhost::repr(pyhost::getattr(se.get(), "filename").get()));
    EXPECT_EQ(1, pyhost::as_long(pyhost::getattr(se.get(), "lineno").get()));
    EXPECT_EQ(3, pyhost::as_long(pyhost::getattr(se.get(), "offset").get()));
    EXPECT_EQ("'x = 3'", pyhost::repr(pyhost::getattr(se.get(), "text").get()));
    // Other attributes live in the instance's dict.
    Ref v = pyhost::integer(5);
    // The name is none of the predefined SyntaxError attributes, so this store needs an instance
    // that accepts arbitrary ones.
    ASSERT_EQ(0, PyObject_SetAttrString(se.get(), "extra", v.get()));
    EXPECT_EQ(5, pyhost::as_long(pyhost::getattr(se.get(), "extra").get()));
}

// Follows one error through set, fetch, restore and clear. The value has to stay the raw str or
// tuple that was passed in; an instance is made only when something normalises it.
TEST_F(ErrorsTest, SetStoresTheValueUnnormalised) {
    PyErr_SetString(PyExc_ValueError, "boom");
    EXPECT_EQ(PyExc_ValueError, PyErr_Occurred());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_StandardError));
    EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyObject *t, *v, *tb;
    // Fetch moves the three references to the caller and leaves the indicator empty, which the
    // next check relies on.
    PyErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(nullptr, PyErr_Occurred());
    EXPECT_EQ(PyExc_ValueError, t);
    ASSERT_TRUE(v && PyString_Check(v));
    EXPECT_EQ(nullptr, tb);
    // Restore takes the three references back, so t, v and tb must not be released after this
    // line.
    PyErr_Restore(t, v, tb);
    EXPECT_EQ("ValueError: boom", pyhost::error_text());  // does not clear
    EXPECT_EQ(PyExc_ValueError, PyErr_Occurred());
    PyErr_Clear();
    EXPECT_EQ(nullptr, PyErr_Occurred());

    PyErr_SetNone(PyExc_KeyError);
    PyErr_Fetch(&t, &v, &tb);
    // SetNone stores no value at all, which differs from storing None; only the type is left to
    // release.
    EXPECT_EQ(nullptr, v);
    Py_XDECREF(t);

    Ref key = pyhost::args({"k"});
    PyErr_SetObject(PyExc_KeyError, key.get());
    PyErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(key.get(), v);  // the tuple itself, as a dict look-up leaves it
    // Gives the references from the fetch back to the indicator. The text expected next is 'k'
    // rather than ('k',), because normalising spreads a tuple value into the constructor's
    // arguments.
    PyErr_Restore(t, v, tb);
    EXPECT_EQ("KeyError: 'k'", pyhost::fetch_error());
}

TEST_F(ErrorsTest, Normalise) {
    // value is the raw value beside the raised type, and args is the repr of the resulting
    // instance's args. A missing value and None both give an empty argument tuple, a tuple is
    // spread, and other objects become the one argument.
    struct Row {
        PyObject *type;
        std::function<Ref()> value;
        PyObject *normalised_type;
        const char *args;
    } rows[] = {
        {PyExc_ValueError, [] { return pyhost::str("boom"); }, PyExc_ValueError, "('boom',)"},
        {PyExc_KeyError, [] { return pyhost::args({"k"}); }, PyExc_KeyError, "('k',)"},
        {PyExc_ValueError, [] { return pyhost::args({1, 2}); }, PyExc_ValueError, "(1, 2)"},
        {PyExc_ValueError, [] { return Ref(); }, PyExc_ValueError, "()"},
        {PyExc_ValueError, [] { return pyhost::none(); }, PyExc_ValueError, "()"},
        // An instance of a subclass raised as its base keeps the instance; the type follows it.
        {PyExc_LookupError, [] { return make(PyExc_KeyError, pyhost::args({"x"})); }, PyExc_KeyError,
         "('x',)"},
        // An instance of another class becomes the single argument.
        {PyExc_TypeError, [] { return make(PyExc_KeyError, pyhost::args({"x"})); }, PyExc_TypeError,
         "(KeyError('x',),)"},
    };
    for (const Row &r : rows) {
        // release() gives up the Ref's ownership, since normalising may drop the old value and
        // store another in its place. The row with an empty Ref passes a null value this way.
        PyObject *t = r.type, *v = r.value().release(), *tb = nullptr;
        // The call owns the type it is handed and may swap it, as in the row where LookupError
        // becomes KeyError. Without this extra reference, that swap or the release below would
        // take one from the static class.
        Py_INCREF(t);
        PyErr_NormalizeException(&t, &v, &tb);
        EXPECT_EQ(nullptr, PyErr_Occurred());
        EXPECT_EQ(r.normalised_type, t);
        // PyObject_IsInstance gives -1 on an error, so comparing with 1 keeps a failed test from
        // passing as true. The assertion is fatal because the next line reads an attribute of v.
        ASSERT_TRUE(v && PyObject_IsInstance(v, t) == 1);
        EXPECT_EQ(r.args, pyhost::repr(pyhost::getattr(v, "args").get()));
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
    }
}

TEST_F(ErrorsTest, GivenExceptionMatches) {
    Ref inst = make(PyExc_KeyError, pyhost::args({"k"}));
    // A tuple inside a tuple, to make matching recurse: KeyError matches only through LookupError
    // in the inner tuple, while ValueError matches none of the three classes.
    Ref nested = pyhost::tuple({Ref::borrow(PyExc_TypeError),
                                pyhost::tuple({Ref::borrow(PyExc_IOError), Ref::borrow(PyExc_LookupError)})});
    Ref plain = pyhost::str("not a class");
    // err may be a class, an instance, another object or null. An object that is neither class nor
    // instance matches just itself, as the two rows with the plain string show, and a null err
    // matches nothing and must not crash.
    struct Row {
        PyObject *err, *exc;
        bool matches;
    } rows[] = {
        {PyExc_KeyError, PyExc_KeyError, true},
        {PyExc_KeyError, PyExc_LookupError, true},
        {PyExc_KeyError, PyExc_Exception, true},
        {PyExc_LookupError, PyExc_KeyError, false},
        {PyExc_SystemExit, PyExc_Exception, false},
        {inst.get(), PyExc_LookupError, true},
        {inst.get(), PyExc_IndexError, false},
        {PyExc_KeyError, nested.get(), true},
        {PyExc_ValueError, nested.get(), false},
        {inst.get(), nested.get(), true},
        {plain.get(), plain.get(), true},
        {plain.get(), PyExc_Exception, false},
        {nullptr, PyExc_Exception, false},
    };
    // The result is an int, so it is reduced to a bool before the comparison, and a null err is
    // spelled out because the failure message could not take its repr.
    for (const Row &r : rows)
        EXPECT_EQ(r.matches, PyErr_GivenExceptionMatches(r.err, r.exc) != 0)
            << (r.err ? pyhost::repr(r.err) : "NULL") << " vs " << pyhost::repr(r.exc);
}

// Each helper is called for the indicator it leaves behind; its return value is ignored.
// fetch_error() turns that indicator into the text compared with the row.
TEST_F(ErrorsTest, ErrorHelpers) {
    struct Row {
        std::function<void()> raise;
        const char *text;
    } rows[] = {
        {[] { PyErr_NoMemory(); }, "MemoryError"},
        {[] { PyErr_BadInternalCall(); }, "SystemError: bad argument to internal function"},
        {[] { PyErr_BadArgument(); }, "TypeError: bad argument type for built-in operation"},
        {[] { PyErr_Format(PyExc_ValueError, "%s=%d", "x", 5); }, "ValueError: x=5"},
        {[] { _PyHost_SetSyntaxError("invalid syntax", "<string>", 1, 3, "x = 3"); },
         "SyntaxError: invalid syntax (<string>, line 1)"},
    };
    for (const Row &r : rows) {
        r.raise();
        EXPECT_EQ(r.text, pyhost::fetch_error());
    }
}

TEST_F(ErrorsTest, NewException) {
    // The dotted name is split: the part after the dot becomes __name__ and the part before it
    // __module__. The cast is there because this API takes a non-const char pointer.
    Ref cls(PyErr_NewException((char *)"hostmod.HostError", PyExc_RuntimeError, nullptr));
    ASSERT_TRUE(cls) << pyhost::fetch_error();
    EXPECT_EQ("HostError", pyhost::str_of(pyhost::getattr(cls.get(), "__name__").get()));
    EXPECT_EQ("hostmod", pyhost::str_of(pyhost::getattr(cls.get(), "__module__").get()));
    EXPECT_TRUE(PyErr_GivenExceptionMatches(cls.get(), PyExc_RuntimeError));
    PyErr_SetString(cls.get(), "custom");
    // The module is part of the printed name here, whereas the built-in exceptions print without
    // their "exceptions." prefix.
    EXPECT_EQ("hostmod.HostError: custom", pyhost::fetch_error());
    // A name without a dot cannot supply a module, so the call returns null with SystemError set
    // and creates no class.
    EXPECT_EQ(nullptr, PyErr_NewException((char *)"nodot", nullptr, nullptr));
    EXPECT_EQ("SystemError: PyErr_NewException: name must be module.class", pyhost::fetch_error());
}

// ---------------------------------------------------------------- printing

TEST_F(ErrorsTest, PrintWithoutTraceback) {
    struct Row {
        std::function<void()> raise;
        const char *out;
    } rows[] = {
        {[] { PyErr_SetString(PyExc_ValueError, "boom"); }, "ValueError: boom\n"},
        {[] { PyErr_SetNone(PyExc_ValueError); }, "ValueError\n"},
        {[] { PyErr_SetObject(PyExc_KeyError, pyhost::args({"k"}).get()); }, "KeyError: 'k'\n"},
        {[] { _PyHost_SetSyntaxError("invalid syntax", "<string>", 1, 3, "x = 3"); },
         "  File \"<string>\", line 1\n    x = 3\n      ^\nSyntaxError: invalid syntax\n"},
    };
    for (const Row &r : rows) {
        // A new capture for each row, so the text compared below holds this row's output alone.
        pyhost::Capture err = pyhost::Capture::stderr_();
        r.raise();
        PyErr_Print();
        EXPECT_EQ(nullptr, PyErr_Occurred());
        EXPECT_EQ(r.out, err.text());
    }
}

// Printing a SystemExit ends the process, as the interpreter's error printer does:
// the exit status is the exception's code (None: 0; an int: itself; anything else is
// written to stderr and gives 1).
TEST_F(ErrorsTest, PrintOfSystemExitExits) {
    // EXPECT_EXIT runs the block in a child process, so the exit does not end the test program.
    // The last argument is a pattern for the child's stderr, and an empty pattern accepts any
    // output.
    EXPECT_EXIT(
        {
            PyErr_SetObject(PyExc_SystemExit, pyhost::integer(3).get());
            PyErr_Print();
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            PyErr_SetNone(PyExc_SystemExit);
            PyErr_Print();
        },
        ::testing::ExitedWithCode(0), "");
    // The tuple is spread into the constructor, so the exit code is the string 'bye' and not a
    // tuple; being neither None nor an int, it is printed and the status becomes 1.
    EXPECT_EXIT(
        {
            PyErr_SetObject(PyExc_SystemExit, pyhost::args({"bye"}).get());
            PyErr_Print();
        },
        ::testing::ExitedWithCode(1), "bye");
}

// g raises and f lets the error pass, so two frames add traceback entries before the error reaches
// C. The first lines, 10 and 2, differ from the lines set in the bodies, 11 and 3, so the output
// shows that the current line is reported and not the function's start.
TEST_F(ErrorsTest, PrintWithTraceback) {
    Ref globals = pyhost::dict();
    pyhost::CodeSpec gspec;
    gspec.name = "g";
    gspec.filename = "/tmp/prog.py";
    gspec.firstlineno = 10;
    Ref gcode = pyhost::make_code(gspec, [](pyhost::Frame &f) -> Ref {
        // Sets the frame's current line before the raise; the traceback entry for g takes its
        // number from it.
        f.line(11);
        f.raise(PyExc_ValueError, "boom");
    });
    Ref g = pyhost::make_function(gcode.get(), globals.get());
    pyhost::CodeSpec fspec;
    fspec.name = "f";
    fspec.filename = "/tmp/prog.py";
    fspec.firstlineno = 2;
    Ref fcode = pyhost::make_code(fspec, [&](pyhost::Frame &f) -> Ref {
        f.line(3);
        // The failure of g leaves this body at once. The return below would be a normal None
        // result, which the check that the call failed would reject.
        f.call(g.get());
        return Ref();
    });
    Ref fn = pyhost::make_function(fcode.get(), globals.get());
    Ref empty = pyhost::args({});
    Ref r = pyhost::call_from_c(fn.get(), empty.get());
    // At the C boundary the failure becomes an empty result with the indicator set, and
    // PyErr_Print() then consumes that indicator.
    ASSERT_FALSE(r);
    ASSERT_NE(nullptr, PyErr_Occurred());
    pyhost::Capture err = pyhost::Capture::stderr_();
    PyErr_Print();
    EXPECT_EQ(nullptr, PyErr_Occurred());
    EXPECT_EQ("Traceback (most recent call last):\n"
              "  File \"/tmp/prog.py\", line 3, in f\n"
              "  File \"/tmp/prog.py\", line 11, in g\n"
              "ValueError: boom\n",
              err.text());
}

// The interpreter's text: the class with its module, the value's repr (an
// unnormalised str value too), the object's repr.
TEST_F(ErrorsTest, WriteUnraisable) {
    // In this message the class keeps its "exceptions." prefix and the value is shown by repr, so
    // the str value appears as 'lost' with quotes. With no value the colon is dropped as well.
    struct Case {
        const char *name;
        std::function<void()> raise;
        const char *text;
    } const cases[] = {
        {"unnormalised str value", [] { PyErr_SetString(PyExc_ValueError, "lost"); },
         "Exception exceptions.ValueError: 'lost' in 'cleanup' ignored\n"},
        {"instance value",
         [] {
             // Calling the class gives a finished instance, so this row has KeyError('k',) as the
             // value where the first row has a bare str.
             Ref inst = pyhost::call_from_c(PyExc_KeyError, pyhost::args({pyhost::str("k")}));
             PyErr_SetObject(PyExc_KeyError, inst.get());
         },
         "Exception exceptions.KeyError: KeyError('k',) in 'cleanup' ignored\n"},
        {"no value", [] { PyErr_SetNone(PyExc_RuntimeError); },
         "Exception exceptions.RuntimeError in 'cleanup' ignored\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pyhost::Capture err = pyhost::Capture::stderr_();
        // Made before the error is raised, so that no other object is created while the error is
        // pending.
        Ref where = pyhost::str("cleanup");
        c.raise();
        PyErr_WriteUnraisable(where.get());
        EXPECT_EQ(nullptr, PyErr_Occurred());
        EXPECT_EQ(c.text, err.text());
    }
}

TEST_F(ErrorsTest, WarningsShowOncePerLocation) {
    // Shown warnings are remembered across calls, so the record is emptied first; an earlier
    // warning with the same text and place could otherwise silence this one.
    _PyHost_ResetWarningRegistry();
    pyhost::Capture err = pyhost::Capture::stderr_();
    // Zero means the warning did not turn into an exception. It is also the result of the repeated
    // call below, which prints nothing, so only the captured text tells the two apart.
    EXPECT_EQ(0, PyErr_WarnEx(PyExc_DeprecationWarning, "old thing", 1));
    EXPECT_EQ(0, PyErr_WarnEx(PyExc_DeprecationWarning, "old thing", 1));
    EXPECT_EQ(0, PyErr_Warn(PyExc_RuntimeWarning, "odd thing"));
    EXPECT_EQ(nullptr, PyErr_Occurred());
    // No Python frame is running, so the location falls back to "sys:1". Three calls give two
    // lines, because the second is a duplicate of the first.
    EXPECT_EQ("sys:1: DeprecationWarning: old thing\nsys:1: RuntimeWarning: odd thing\n", err.text());
}

TEST_F(ErrorsTest, ExceptionIndexingReadsArgs) {
    Ref e = make(PyExc_ValueError, pyhost::args({"a", 2}));
    Ref first(PySequence_GetItem(e.get(), 1));
    EXPECT_EQ("2", pyhost::repr(first.get()));
    // The instance has two arguments, so index 2 is one past the end. The error text names a tuple
    // because the index is applied to args.
    EXPECT_EQ(nullptr, PySequence_GetItem(e.get(), 2));
    EXPECT_EQ("IndexError: tuple index out of range", pyhost::fetch_error());
}

// ---------------------------------------------------------------- builtins

TEST_F(ErrorsTest, BuiltinFunctions) {
    // Rows below capture this list by reference, so it has to outlive the loop that calls them.
    Ref one_list = pyhost::list({pyhost::integer(1), pyhost::integer(5)});
    // One result column serves both outcomes: a call that succeeds is compared by repr, a failing
    // one by its error text. In range(5, 0, -2) the values are 5, 3 and 1, as the next would be
    // -1, beyond the excluded end 0.
    struct Row {
        const char *fn;
        std::function<Ref()> args;
        const char *result;  // repr, or the error text
    } rows[] = {
        {"len", [] { return pyhost::args({"abc"}); }, "3"},
        {"repr", [] { return pyhost::args({"a"}); }, "\"'a'\""},
        {"str", [] { return pyhost::args({5}); }, "'5'"},
        {"int", [] { return pyhost::args({"12"}); }, "12"},
        {"isinstance", [] { return pyhost::args({1, (PyObject *)&PyInt_Type}); }, "True"},
        {"isinstance", [] { return pyhost::args({1, (PyObject *)&PyString_Type}); }, "False"},
        {"issubclass", [] { return pyhost::args({PyExc_KeyError, PyExc_LookupError}); }, "True"},
        {"hasattr", [] { return pyhost::args({PyExc_KeyError, "__name__"}); }, "True"},
        {"hasattr", [] { return pyhost::args({PyExc_KeyError, "nope"}); }, "False"},
        {"getattr", [] { return pyhost::args({PyExc_KeyError, "nope", 7}); }, "7"},
        {"abs", [] { return pyhost::args({-3}); }, "3"},
        {"min", [] { return pyhost::args({3, 1, 2}); }, "1"},
        {"max", [&] { return pyhost::args({one_list}); }, "5"},
        {"min", [] { return pyhost::args({pyhost::list({})}); },
         "ValueError: min() arg is an empty sequence"},
        {"range", [] { return pyhost::args({3}); }, "[0, 1, 2]"},
        {"range", [] { return pyhost::args({5, 0, -2}); }, "[5, 3, 1]"},
        {"range", [] { return pyhost::args({1, 2, 0}); },
         "ValueError: range() step argument must not be zero"},
        {"tuple", [&] { return pyhost::args({one_list}); }, "(1, 5)"},
        {"list", [] { return pyhost::args({pyhost::tuple({pyhost::integer(2)})}); }, "[2]"},
        {"callable", [] { return pyhost::args({builtin("len")}); }, "True"},
        {"callable", [] { return pyhost::args({3}); }, "False"},
        {"type", [] { return pyhost::args({1}); }, "<type 'int'>"},
        {"chr", [] { return pyhost::args({65}); }, "'A'"},
        {"ord", [] { return pyhost::args({"A"}); }, "65"},
    };
    for (const Row &r : rows) {
        PyObject *fn = builtin(r.fn);
        ASSERT_NE(nullptr, fn) << r.fn;
        // Held in a named Ref because the tuple is used twice, for the call and then for the
        // failure message.
        Ref a = r.args();
        // A failed call returns null, which makes the Ref empty and sends the next line to the
        // pending error instead of the repr.
        Ref v(PyObject_Call(fn, a.get(), nullptr));
        std::string got = v ? pyhost::repr(v.get()) : pyhost::fetch_error();
        EXPECT_EQ(r.result, got) << r.fn << pyhost::repr(a.get());
    }
    // Compared by pointer, since C code tests for these singletons by address.
    EXPECT_EQ(Py_None, builtin("None"));
    EXPECT_EQ(Py_True, builtin("True"));
    EXPECT_EQ(Py_False, builtin("False"));
}

// ---------------------------------------------------------------- sys

TEST_F(ErrorsTest, SysObjects) {
    // A missing name gives null and leaves no error pending, so callers can probe for optional
    // attributes without clearing anything.
    EXPECT_EQ(nullptr, PySys_GetObject((char *)"no_such_thing"));
    EXPECT_EQ(nullptr, PyErr_Occurred());
    EXPECT_EQ(nullptr, PySys_GetObject((char *)"exitfunc"));
    // It has to be the very dict that import uses; with a copy, a module added through one would
    // not show up in the other.
    EXPECT_EQ(PyImport_GetModuleDict(), PySys_GetObject((char *)"modules"));
    EXPECT_NE(nullptr, PySys_GetObject((char *)"stdout"));
    EXPECT_NE(nullptr, PySys_GetObject((char *)"stderr"));
    EXPECT_TRUE(PyList_Check(PySys_GetObject((char *)"path")));
    EXPECT_TRUE(PyList_Check(PySys_GetObject((char *)"argv")));
    EXPECT_EQ(PyInt_GetMax(), pyhost::as_long(PySys_GetObject((char *)"maxint")));
    Ref v = pyhost::integer(3);
    ASSERT_EQ(0, PySys_SetObject((char *)"hosttest_value", v.get()));
    EXPECT_EQ(v.get(), PySys_GetObject((char *)"hosttest_value"));
    // A null value deletes the entry, so the lookup below finds nothing again.
    ASSERT_EQ(0, PySys_SetObject((char *)"hosttest_value", nullptr));
    EXPECT_EQ(nullptr, PySys_GetObject((char *)"hosttest_value"));
    EXPECT_EQ(0, PySys_SetObject((char *)"hosttest_value", nullptr));  // deleting twice is fine
}

TEST_F(ErrorsTest, SysFunctions) {
    PyObject *sys = PyDict_GetItemString(PyImport_GetModuleDict(), "sys");
    ASSERT_NE(nullptr, sys);
    // The limit is shared by the whole process, so it is saved here and put back after the checks.
    // The test sets 1005, a value that cannot be confused with the default of 1000.
    int limit = Py_GetRecursionLimit();
    EXPECT_EQ(1000, limit);  // the interpreter's default
    Ref r = pyhost::call_method(sys, "setrecursionlimit", {limit + 5});
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ(limit + 5, Py_GetRecursionLimit());
    EXPECT_EQ(limit + 5, pyhost::as_long(pyhost::call_method(sys, "getrecursionlimit").get()));
    Py_SetRecursionLimit(limit);
    Ref total = pyhost::call_method(sys, "gettotalrefcount");
    ASSERT_TRUE(total && PyInt_Check(total.get())) << pyhost::fetch_error();
    EXPECT_GT(pyhost::as_long(total.get()), 0);
}

TEST_F(ErrorsTest, SysWriteGoesToTheCurrentStreams) {
    // Both streams are captured together, so text written to the wrong one would show up in the
    // comparison of the other.
    pyhost::Capture err = pyhost::Capture::stderr_();
    pyhost::Capture out = pyhost::Capture::stdout_();
    PySys_WriteStderr("%s %d\n", "err", 1);
    PySys_WriteStdout("%s %d\n", "out", 2);
    EXPECT_EQ("err 1\n", err.text());
    EXPECT_EQ("out 2\n", out.text());
}

TEST_F(ErrorsTest, ExitFunctionRunsOnce) {
    int calls = 0;
    Ref fn = pyhost::native("bye", [&](PyObject *) -> PyObject * {
        calls++;
        Py_RETURN_NONE;
    });
    // The hook is an ordinary sys attribute that run_exitfunc() looks up. Running it also removes
    // it, so the second run finds nothing and the count stays at 1.
    ASSERT_EQ(0, PySys_SetObject((char *)"exitfunc", fn.get()));
    pyhost::run_exitfunc();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(nullptr, PySys_GetObject((char *)"exitfunc"));
    pyhost::run_exitfunc();
    EXPECT_EQ(1, calls);
}

TEST_F(ErrorsTest, FailingExitFunctionIsReported) {
    Ref fn = pyhost::native("bye", [](PyObject *) -> PyObject * {
        PyErr_SetString(PyExc_ValueError, "bye");
        return nullptr;
    });
    ASSERT_EQ(0, PySys_SetObject((char *)"exitfunc", fn.get()));
    pyhost::Capture err = pyhost::Capture::stderr_();
    pyhost::run_exitfunc();
    // The hook's error is reported and then dropped; run_exitfunc() must not leave it pending for
    // its caller.
    EXPECT_EQ(nullptr, PyErr_Occurred());
    EXPECT_EQ("Error in sys.exitfunc:\nValueError: bye\n", err.text());
}

// ---------------------------------------------------------------- import

TEST_F(ErrorsTest, ImportDefinedModules) {
    int runs = 0;
    // The body captures the local counter by reference, so the module has to be forgotten before
    // this test returns. What the body stores in f.globals() becomes the module's attributes.
    pyhost::define_module("hostpkg", nullptr, "hostpkg/__init__.py", [&](pyhost::Frame &f) -> Ref {
        runs++;
        PyDict_SetItemString(f.globals(), "level", pyhost::str("top").get());
        return Ref();
    });
    pyhost::define_module("hostpkg.sub", nullptr, "hostpkg/sub.py", [](pyhost::Frame &f) -> Ref {
        PyDict_SetItemString(f.globals(), "level", pyhost::str("sub").get());
        return Ref();
    });
    {
        // With no from-list, a dotted import returns the top package, so the level read below is
        // 'top' and not 'sub'. The -1 is Python 2.5's default level, which tries a relative import
        // before an absolute one.
        Ref top(PyImport_ImportModuleLevel((char *)"hostpkg.sub", nullptr, nullptr, nullptr, -1));
        ASSERT_TRUE(top) << pyhost::fetch_error();
        EXPECT_EQ("top", pyhost::str_of(pyhost::getattr(top.get(), "level").get()));
        PyObject *sub = PyDict_GetItemString(PyImport_GetModuleDict(), "hostpkg.sub");
        ASSERT_NE(nullptr, sub);
        EXPECT_EQ(sub, pyhost::getattr(top.get(), "sub").get());  // bound in its package
        Ref from = pyhost::list({pyhost::str("level")});
        // A non-empty from-list changes the result to the module named last in the path,
        // hostpkg.sub itself.
        Ref named(PyImport_ImportModuleLevel((char *)"hostpkg.sub", nullptr, nullptr, from.get(), -1));
        EXPECT_EQ(sub, named.get());
        // The C API's import returns the named module itself.
        Ref direct(PyImport_ImportModule("hostpkg.sub"));
        EXPECT_EQ(sub, direct.get());
        // Three imports went through the package, yet its body ran once; the later ones were
        // served from sys.modules.
        EXPECT_EQ(1, runs);
    }
    // The Refs to both modules ended with the block above, so nothing in the test still holds them
    // when they are forgotten, the submodule before its package.
    pyhost::forget_module("hostpkg.sub");
    pyhost::forget_module("hostpkg");
}

TEST_F(ErrorsTest, ImportMissing) {
    // The name in the message depends on where the search stops. If the first part is missing, the
    // whole dotted name is reported; if the parent exists, as with sys.nosuch, just the part that
    // was not found is.
    struct Row {
        const char *name;
        const char *error;
    } rows[] = {
        {"hostnosuch", "ImportError: No module named hostnosuch"},
        {"hostnosuch.deeper", "ImportError: No module named hostnosuch.deeper"},
        {"sys.nosuch", "ImportError: No module named nosuch"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(nullptr, PyImport_ImportModule(r.name));
        EXPECT_EQ(r.error, pyhost::fetch_error());
    }
}

TEST_F(ErrorsTest, ImportGoesThroughTheBuiltinImport) {
    PyObject *builtins = PyEval_GetBuiltins();
    // Takes a reference of its own, because the dict entry is about to be replaced and the hook
    // still has to call the original.
    Ref saved = Ref::borrow(PyDict_GetItemString(builtins, "__import__"));
    std::string seen;
    Ref hook = pyhost::native("hook", [&](PyObject *args) -> PyObject * {
        seen = pyhost::repr(PyTuple_GET_ITEM(args, 0)) + " " +
               std::to_string(PyTuple_GET_SIZE(args));
        return PyObject_Call(saved.get(), args, nullptr);
    });
    // From here on every import in the process would go through the hook, so the original is put
    // back straight after the one import under test and before any check.
    PyDict_SetItemString(builtins, "__import__", hook.get());
    Ref m(PyImport_ImportModule("sys"));
    PyDict_SetItemString(builtins, "__import__", saved.get());
    EXPECT_TRUE(m) << pyhost::fetch_error();
    // The hook sees four positional arguments: name, globals, locals and from-list, with no level.
    EXPECT_EQ("'sys' 4", seen);
}

TEST_F(ErrorsTest, AddModuleReusesSysModules) {
    // The result is a borrowed reference owned by sys.modules, so it is neither released nor
    // wrapped. The second call has to find that entry and return the same pointer.
    PyObject *m = PyImport_AddModule("hosttest_added");
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(PyModule_Check(m));
    EXPECT_EQ(m, PyImport_AddModule("hosttest_added"));
    EXPECT_EQ(m, PyDict_GetItemString(PyImport_GetModuleDict(), "hosttest_added"));
}

TEST_F(ErrorsTest, ReloadRunsTheBodyAgainInTheSameModule) {
    int runs = 0;
    pyhost::define_module("hostreload", nullptr, "hostreload.py", [&](pyhost::Frame &f) -> Ref {
        runs++;
        // Stores the counter in the module's own dict: 1 after the import and 2 after the reload.
        // Reading 2 through the first reference shows that the reload reused both the module and
        // its dict.
        PyDict_SetItemString(f.globals(), "runs", pyhost::integer(runs).get());
        return Ref();
    });
    {
        Ref m(PyImport_ImportModule("hostreload"));
        ASSERT_TRUE(m) << pyhost::fetch_error();
        Ref again(PyImport_ReloadModule(m.get()));
        ASSERT_TRUE(again) << pyhost::fetch_error();
        EXPECT_EQ(m.get(), again.get());
        EXPECT_EQ(2, runs);
        EXPECT_EQ(2, pyhost::as_long(pyhost::getattr(m.get(), "runs").get()));
        EXPECT_EQ(m.get(), PyDict_GetItemString(PyImport_GetModuleDict(), "hostreload"));
    }
    // The registered body refers to the local counter, so the definition is removed before that
    // goes out of scope.
    pyhost::forget_module("hostreload");
}

TEST_F(ErrorsTest, ExtensionModuleThroughDlopen) {
    pyhost::add_extension_dir(HOSTPROBE_DIR);
    Ref m(PyImport_ImportModule("hostprobe"));
    ASSERT_TRUE(m) << pyhost::fetch_error();
    EXPECT_EQ(m.get(), PyDict_GetItemString(PyImport_GetModuleDict(), "hostprobe"));
    EXPECT_EQ(42, pyhost::as_long(pyhost::getattr(m.get(), "answer").get()));
    // __file__ is expected to be the directory exactly as it was passed in, followed by a slash
    // and the file name.
    EXPECT_EQ(std::string(HOSTPROBE_DIR) + "/hostprobe.so",
              pyhost::str_of(pyhost::getattr(m.get(), "__file__").get()));
    Ref r = pyhost::call_method(m.get(), "echo", {"hi"});
    EXPECT_EQ("'hi'", pyhost::repr(r.get()));
    // Called without arguments, so the extension's own argument check has to fail and its
    // TypeError has to reach the caller unchanged.
    Ref bad = pyhost::call_method(m.get(), "echo");
    EXPECT_FALSE(bad);
    EXPECT_EQ("TypeError: echo() takes exactly 1 argument (0 given)", pyhost::fetch_error());
}

TEST_F(ErrorsTest, FromListOfAPlainModuleLoadsNoExtension) {
    // `from sys import hostprobe`: sys is no package, so hostprobe.so is not its submodule.
    pyhost::add_extension_dir(HOSTPROBE_DIR);
    Ref from = pyhost::list({pyhost::str("hostprobe")});
    // The from-list names something sys lacks, yet the import still succeeds and returns sys
    // itself.
    Ref m(PyImport_ImportModuleLevel((char *)"sys", nullptr, nullptr, from.get(), -1));
    ASSERT_TRUE(m) << pyhost::fetch_error();
    EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "sys"), m.get());
    // Both spellings are checked, because a wrongly loaded extension could be registered under its
    // dotted name or at top level. The second check needs hostprobe to be absent from sys.modules
    // when the test starts.
    EXPECT_EQ(nullptr, PyDict_GetItemString(PyImport_GetModuleDict(), "sys.hostprobe"));
    EXPECT_EQ(nullptr, PyDict_GetItemString(PyImport_GetModuleDict(), "hostprobe"));
}

TEST_F(ErrorsTest, ExtensionInitErrorFailsTheImport) {
    pyhost::add_extension_dir(HOSTPROBE_DIR);
    Ref why = pyhost::str("probe refused");
    // Has to be set before the import, as the value makes the extension's initialisation fail and
    // supplies the error's message.
    PySys_SetObject((char *)"hostprobe_refuse", why.get());
    EXPECT_EQ(nullptr, PyImport_ImportModule("hostprobe"));
    // Removed straight away so that later imports of hostprobe are not refused. The ImportError is
    // still pending here, and the deletion must leave it in place for the next line to read.
    PySys_SetObject((char *)"hostprobe_refuse", nullptr);
    EXPECT_EQ("ImportError: probe refused", pyhost::fetch_error());
    // A failed initialisation must leave no entry behind, or the next import would return the
    // half-made module instead of trying again.
    EXPECT_EQ(nullptr, PyDict_GetItemString(PyImport_GetModuleDict(), "hostprobe"));
}

}  // namespace
