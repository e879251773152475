// The host's object model: the debug build's reference accounting, the ordered dict,
// str formatting, repr/str, comparison, truth, attributes, calls, files and buffers.
#include "testlib/hosttest.h"

#include "src/internal.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using pyhost::Ref;

namespace {

// Drives the host's object layer through the C API and compares what comes back with the text,
// identities and counts that the interpreter would give. Results are turned into repr text and
// errors into "Type: message" text, so a table of cases can hold either in one string. An error is
// read right after the call that raised it, before another call can replace it. The tests share no
// state of their own: objects are made inside a test and owned by Ref handles, which give them
// back at the end of their scope.
class ObjectsTest : public HostTest {};

// These short makers take over the new reference that the constructor returns, so a temporary such
// as I(1) passed to a call is released at the end of that statement.
Ref S(const char *s) { return Ref(PyString_FromString(s)); }
Ref I(long v) { return Ref(PyInt_FromLong(v)); }
Ref F(double v) { return Ref(PyFloat_FromDouble(v)); }
// For objects the test does not own, such as Py_None or a static type. A plain Ref would give back
// a reference that was never taken, and the object's count would drift down.
Ref B(PyObject *borrowed) { return Ref::borrow(borrowed); }

// Uses the unchecked list macros, so the argument must be a real list. The items are borrowed from
// it and only their text is kept.
std::vector<std::string> reprs_of_list(PyObject *list) {
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++)
        out.push_back(pyhost::repr(PyList_GET_ITEM(list, i)));
    return out;
}

// ---------------------------------------------------------------- accounting

TEST_F(ObjectsTest, CreatedAndReleasedObjectsLeaveTheAccountingAsItWas) {
    // Both baselines are read before anything is created, and the inner block ends before they are
    // compared, since the handles in it release their objects only there.
    Py_ssize_t total = _Py_GetRefTotal();
    size_t live = _PyHost_LiveCount();
    {
        Ref l(PyList_New(0));
        // The list takes its own reference to the string. The temporary handle drops the first one
        // at the end of this statement, which leaves the list as the only owner.
        PyList_Append(l, Ref(PyString_FromString("x")));
        Ref d(PyDict_New());
        // The dict makes a str object for the key. A text that was already interned and alive
        // would add no object, and the count of 4 below would come out as 3.
        PyDict_SetItemString(d, "objects-test-only-key", l);
        EXPECT_EQ(live + 4, _PyHost_LiveCount());  // the list, 'x', the dict and its key
    }
    EXPECT_EQ(total, _Py_GetRefTotal());
    EXPECT_EQ(live, _PyHost_LiveCount());
}

TEST_F(ObjectsTest, AnObjectKeptAliveShowsInTotalLiveListAndDescription) {
    pyhost::RefSnapshot before = pyhost::snapshot();
    PyObject *kept = PyString_FromString("kept-alive-marker");
    // A second reference to the same object sets the two measures apart: the total rises by 2, the
    // number of live objects by 1.
    Py_INCREF(kept);
    EXPECT_EQ(before.total + 2, _Py_GetRefTotal());
    EXPECT_EQ(before.live + 1, _PyHost_LiveCount());
    bool seen = false, newest = false;
    _PyHost_ForEachLive([&](PyObject *o) {
        // Overwritten on every visit, so after the walk it tells only whether the last object
        // visited was the new one, while seen stays true once set.
        newest = o == kept;  // oldest first: the new object comes last
        seen = seen || newest;
    });
    EXPECT_TRUE(seen);
    EXPECT_TRUE(newest);
    std::string desc = pyhost::describe_new_objects(before);
    // The description gives the type, the reference count in brackets and the repr, so the 2 here
    // is the count raised above.
    EXPECT_NE(std::string::npos, desc.find("str [2] 'kept-alive-marker'")) << desc;
    // One release for the reference from creation and one for the added one; the object is freed
    // at the second.
    Py_DECREF(kept);
    Py_DECREF(kept);
    EXPECT_EQ(before.total, _Py_GetRefTotal());
    EXPECT_EQ(before.live, _PyHost_LiveCount());
}

TEST_F(ObjectsTest, ReleasingMoreReferencesThanHeldAborts) {
    // The statement runs in a child process, so neither the spoiled count nor the abort reaches
    // this one. The release takes the count from 0 to -1, and the pattern is matched against what
    // the child writes to stderr.
    EXPECT_DEATH(
        {
            PyObject *o = PyString_FromString("doomed");
            Py_INCREF(o);
            o->ob_refcnt = 0;  // as if two references had been dropped too many
            Py_DECREF(o);
        },
        "negative ref count");
}

TEST_F(ObjectsTest, SingletonsAndStaticTypesAreNotOnTheLiveList) {
    bool found = false;
    _PyHost_ForEachLive([&](PyObject *o) {
        found = found || o == Py_None || o == Py_True || o == Py_False ||
                o == (PyObject *)&PyInt_Type || o == (PyObject *)&PyType_Type;
    });
    EXPECT_FALSE(found);
    // Small ints and the empty tuple are shared.
    Ref a = I(7), b = I(7), t1(PyTuple_New(0)), t2(PyTuple_New(0));
    // Compared by address, not by value: two separate requests must give the very same object.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(t1.get(), t2.get());
}

// ---------------------------------------------------------------- dict

TEST_F(ObjectsTest, DictKeepsInsertionOrderAcrossDeletionAndGrowth) {
    // Insertion gives c, a, b, d. Deleting a and adding it again moves it to the end, while the
    // new value for c leaves its position alone, so the order becomes c, b, d, a.
    Ref d(PyDict_New());
    for (const char *k : {"c", "a", "b", "d"}) PyDict_SetItemString(d, k, Ref(PyString_FromString(k)));
    ASSERT_EQ(0, PyDict_DelItemString(d, "a"));
    PyDict_SetItemString(d, "a", I(1));   // re-inserted: goes last
    PyDict_SetItemString(d, "c", I(2));   // replaced: keeps its place
    Ref keys(PyDict_Keys(d));
    EXPECT_EQ((std::vector<std::string>{"'c'", "'b'", "'d'", "'a'"}), reprs_of_list(keys));
    EXPECT_EQ("[2, 'b', 'd', 1]", pyhost::repr(Ref(PyDict_Values(d))));
    EXPECT_EQ("[('c', 2), ('b', 'b'), ('d', 'd'), ('a', 1)]", pyhost::repr(Ref(PyDict_Items(d))));
    EXPECT_EQ("{'c': 2, 'b': 'b', 'd': 'd', 'a': 1}", pyhost::repr(d));

    // PyDict_Next walks the same order, and deleting the current key while walking is safe.
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    std::string walked;
    while (PyDict_Next(d, &pos, &k, &v)) {
        walked += PyString_AS_STRING(k);
        // The length reaches 2 when the current key is b, so b is the one deleted. Its text was
        // copied before that, because k is only borrowed from the dict. The walk must still go on
        // to d and a.
        if (walked.size() == 2) PyDict_DelItem(d, k);
    }
    EXPECT_EQ("cbda", walked);
    EXPECT_EQ(3, PyDict_Size(d));

    Ref big(PyDict_New());
    // 7919 shares no factor with 1000, so the 500 products give 500 different keys in a scattered
    // order and no insertion replaces another. Deleting at every i divisible by 3 removes 167 of
    // them, which leaves 333.
    for (long i = 0; i < 500; i++) {
        PyDict_SetItem(big, I(i * 7919 % 1000), I(i));
        if (i % 3 == 0) PyDict_DelItem(big, I(i * 7919 % 1000));
    }
    pos = 0;
    long expect = 1, n = 0;
    bool ordered = true;
    while (PyDict_Next(big, &pos, &k, &v)) {
        ordered = ordered && PyInt_AS_LONG(v) == expect;
        // The surviving values are those not divisible by 3: 1, 2, 4, 5, 7 and so on. From 1 the
        // step is 1, giving 2; from 2 it is 2, which skips the deleted 3 and gives 4.
        expect += (expect % 3 == 1) ? 1 : 2;
        n++;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(333, n);
}

TEST_F(ObjectsTest, DictKeysCompareByValueAndLookupErrorsFollowTheInterpreter) {
    Ref d(PyDict_New());
    PyDict_SetItem(d, I(1), S("one"));
    PyDict_SetItem(d, F(1.0), S("float one"));  // 1 == 1.0: the same key
    EXPECT_EQ(1, PyDict_Size(d));
    // True equals 1 and hashes like it, so it finds the same entry, which now holds the value
    // stored last.
    EXPECT_EQ("'float one'", pyhost::repr(PyDict_GetItem(d, Ref(PyBool_FromLong(1)))));
    // Two separate tuples with equal contents: the entry stored under t1 has to be found through
    // t2, by hash and equality and not by address.
    Ref t1(Py_BuildValue("(si)", "k", 3)), t2(Py_BuildValue("(si)", "k", 3));
    PyDict_SetItem(d, t1, I(3));
    EXPECT_EQ("3", pyhost::repr(PyDict_GetItem(d, t2)));

    // An unhashable key: GetItem says nothing, and a pending error survives it.
    Ref l(PyList_New(0));
    // The error is set before the look-up to show that a failed PyDict_GetItem neither replaces
    // nor clears it. PyDict_SetItem with the same key does report its failure, through -1 and a
    // TypeError.
    PyErr_SetString(PyExc_ValueError, "pending");
    EXPECT_EQ(nullptr, PyDict_GetItem(d, l));
    EXPECT_EQ("ValueError: pending", pyhost::fetch_error());
    EXPECT_EQ(-1, PyDict_SetItem(d, l, l));
    EXPECT_EQ("TypeError: list objects are unhashable", pyhost::fetch_error());

    // A missing key raises KeyError whose value is the 1-tuple of the key.
    EXPECT_EQ(nullptr, PyObject_GetItem(d, S("nope")));
    // The error is taken apart here because the test is about the raw value, before it is made
    // into an exception instance. PyErr_Fetch hands over three references, and the traceback may
    // be null, hence the XDECREF calls.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(PyExc_KeyError, type);
    EXPECT_EQ("('nope',)", pyhost::repr(value));
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    EXPECT_EQ(-1, PyDict_DelItemString(d, "nope"));
    EXPECT_EQ("KeyError: 'nope'", pyhost::fetch_error());
}

TEST_F(ObjectsTest, DictSubclassAndNewStyleClassInstances) {
    Ref cls(_PyHost_NewSubclass("MyDict", &PyDict_Type, nullptr));
    ASSERT_TRUE(cls) << pyhost::fetch_error();
    Ref md(PyObject_CallObject(cls, nullptr));
    ASSERT_TRUE(md) << pyhost::fetch_error();
    // PyDict_Check accepts subclasses and PyDict_CheckExact does not. Code that picks a path with
    // the exact check must therefore not treat md as a plain dict.
    EXPECT_TRUE(PyDict_Check(md));
    EXPECT_FALSE(PyDict_CheckExact(md));
    PyDict_SetItemString(md, "x", I(5));
    EXPECT_EQ("5", pyhost::repr(PyDict_GetItemString(md, "x")));
    // Attributes of a subclass instance are kept apart from its items, so "note" is reached as an
    // attribute while "x" above is an item.
    EXPECT_EQ(0, PyObject_SetAttrString(md, "note", S("attr")));
    EXPECT_EQ("'attr'", pyhost::repr(pyhost::getattr(md, "note")));

    // A list subclass's instances are of the subclass, with the items given.
    Ref lcls(_PyHost_NewSubclass("MyList", &PyList_Type, nullptr));
    // The outer tuple is the argument list and the inner one is the single argument, the sequence
    // to copy items from. With one tuple only, the class would be called with two arguments, 1 and
    // 2.
    Ref ml(PyObject_CallObject(lcls, pyhost::tuple({pyhost::tuple({I(1), I(2)})})));
    ASSERT_TRUE(ml) << pyhost::fetch_error();
    EXPECT_TRUE(PyList_Check(ml.get()));
    EXPECT_FALSE(PyList_CheckExact(ml.get()));
    EXPECT_EQ((PyTypeObject *)lcls.get(), ml->ob_type);
    EXPECT_EQ("[1, 2]", pyhost::repr(ml));

    Ref methods(PyDict_New());
    PyDict_SetItemString(methods, "greet", pyhost::native("greet", [](PyObject *args) {
        return PyString_FromFormat("hello %zd", PyTuple_GET_SIZE(args));
    }));
    Ref point(_PyHost_NewStyleClass("Point", methods));
    Ref p(PyObject_CallObject(point, nullptr));
    ASSERT_TRUE(p) << pyhost::fetch_error();
    EXPECT_TRUE(PyObject_IsInstance(p, point));
    EXPECT_EQ(0, PyObject_SetAttrString(p, "x", I(3)));
    EXPECT_EQ("3", pyhost::repr(pyhost::getattr(p, "x")));
    // The count is 0 because a native function in a class dict is called without the instance. The
    // special methods below rely on this too: their argument 0 is the other operand.
    EXPECT_EQ("'hello 0'", pyhost::repr(pyhost::call_method(p, "greet")));
    EXPECT_FALSE(pyhost::getattr(p, "y"));
    EXPECT_EQ("AttributeError: 'Point' object has no attribute 'y'", pyhost::fetch_error());

    // Special methods in the class dict take part in comparison and hashing.
    Ref special(PyDict_New());
    PyDict_SetItemString(special, "__eq__", pyhost::native("__eq__", [](PyObject *args) {
        return PyBool_FromLong(PyInt_Check(PyTuple_GET_ITEM(args, 0)));  // equal to any int
    }));
    PyDict_SetItemString(special, "__hash__", pyhost::native("__hash__", [](PyObject *) {
        return PyInt_FromLong(42);
    }));
    Ref eq_cls(_PyHost_NewStyleClass("AnyInt", special));
    Ref any(PyObject_CallObject(eq_cls, nullptr));
    EXPECT_EQ(1, PyObject_RichCompareBool(any, I(9), Py_EQ));
    // The int on the left cannot decide the comparison, so the right operand's __eq__ is asked,
    // with 9 as its argument. With the str "9" the same method answers false.
    EXPECT_EQ(1, PyObject_RichCompareBool(I(9), any, Py_EQ));
    EXPECT_EQ(0, PyObject_RichCompareBool(any, S("9"), Py_EQ));
    EXPECT_EQ(42, PyObject_Hash(any));
}

// As the interpreter's trashcan does: a nesting far deeper than the C stack could
// recurse through is freed all the same.
TEST_F(ObjectsTest, DeeplyNestedTuplesAreFreedOnABoundedStack) {
    size_t live = _PyHost_LiveCount();
    const int depth = 300000;
    // The innermost tuple is the shared empty one, which adds no live object. That is why the
    // count below is live + depth and not one more.
    Ref t(PyTuple_New(0));
    for (int i = 0; i < depth; i++) {
        PyObject *outer = PyTuple_New(1);
        ASSERT_NE(nullptr, outer);
        // PyTuple_SET_ITEM takes over the reference without adding one, so t has to give it up
        // through release(). Each new tuple is then the sole owner of the one inside it, and the
        // chain hangs from the outermost alone.
        PyTuple_SET_ITEM(outer, 0, t.release());
        t = Ref(outer);
    }
    EXPECT_EQ(live + depth, _PyHost_LiveCount());
    // Dropping the outermost tuple frees the whole chain at once. A deallocator that called itself
    // for the item inside would need 300000 nested calls here.
    t = Ref();
    EXPECT_EQ(live, _PyHost_LiveCount());
}

// ---------------------------------------------------------------- str

TEST_F(ObjectsTest, FromFormatKnowsTheInterpretersConversions) {
    // A made-up address, so that %p has a fixed text to compare with. It is printed and never
    // followed.
    void *p = (void *)0x1234abcd;
    // A field width is read but has no effect: %5s gives "x" and %5d gives "42", without padding.
    // A precision does count, so %.3s cuts "abcdef" to "abc".
    struct Case {
        Ref got;
        std::string want;
    } cases[] = {
        {Ref(PyString_FromFormat("%s|%.3s|%5s", "abc", "abcdef", "x")), "abc|abc|x"},
        {Ref(PyString_FromFormat("%d %i %5d %ld", -4, 7, 42, -9000000000L)), "-4 7 42 -9000000000"},
        {Ref(PyString_FromFormat("%u %lu %zd", 3u, 18446744073709551615UL, (Py_ssize_t)-12)),
         "3 18446744073709551615 -12"},
        {Ref(PyString_FromFormat("%c%c %x %% %p", 'o', 'k', 255u, p)), "ok ff % 0x1234abcd"},
        {Ref(PyString_FromFormat("no conversions")), "no conversions"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, pyhost::str_of(c.got));
}

TEST_F(ObjectsTest, PercentOperatorFormatsStr) {
    Ref kv(PyDict_New());
    PyDict_SetItemString(kv, "n", S("k"));
    PyDict_SetItemString(kv, "v", I(3));
    // A tuple supplies one value per conversion, so ("a",) is too short for two %s and ("a", "b")
    // leaves one over for a single %s. A right operand that is not a tuple, like I(5), counts as
    // one value, and %(n)s looks its key up in a mapping.
    struct Case {
        const char *format;
        Ref args;
        std::string want;  // the result, or the error text
    } cases[] = {
        {"%s-%r", Ref(Py_BuildValue("(ss)", "a", "a")), "\"a-'a'\""},
        {"%5d|%-4s|%03d", Ref(Py_BuildValue("(isi)", 42, "x", 7)), "'   42|x   |007'"},
        {"%.2f %x %%", Ref(Py_BuildValue("(di)", 3.14159, 255)), "'3.14 ff %'"},
        {"%(n)s=%(v)d", kv, "'k=3'"},
        {"%s", I(5), "'5'"},
        {"%d", S("a"), "TypeError: int argument required"},
        {"%s %s", Ref(Py_BuildValue("(s)", "a")), "TypeError: not enough arguments for format string"},
        {"%s", Ref(Py_BuildValue("(ss)", "a", "b")),
         "TypeError: not all arguments converted during string formatting"},
        {"%q", I(1), "ValueError: unsupported format character 'q' (0x71) at index 1"},
    };
    for (const Case &c : cases) {
        Ref r(PyNumber_Remainder(S(c.format), c.args));
        // A successful result is compared as its repr, so the quotes belong to the expected text.
        // The first case is in double quotes because the result, a-'a', contains single ones.
        EXPECT_EQ(c.want, r ? pyhost::repr(r) : pyhost::fetch_error()) << c.format;
    }
}

TEST_F(ObjectsTest, ReprAndStrOfBuiltInObjects) {
    Ref mod(PyModule_New("mymod"));
    // The module's __file__ decides its repr: with it the text says "from" and the path, without
    // it, as for bare, "(built-in)".
    PyModule_AddStringConstant(mod, "__file__", "/x/mymod.py");
    Ref bare(PyModule_New("bare"));
    Ref cls(PyClass_New(nullptr, Ref(PyDict_New()), S("Old")));
    // The module name becomes the prefix in "m.Old", for the class and for its instances.
    PyObject_SetAttrString(cls, "__module__", S("m"));
    Ref inst(PyInstance_New(cls, nullptr, nullptr));
    Py_UNICODE e_acute[] = {'c', 'a', 'f', 0xe9};
    // An empty expected string means that this column is not compared. The class and the instance
    // need that because their reprs contain an address; the checks after the loop compare only the
    // beginning. For 0.1 the two columns differ because repr gives 17 significant digits and str
    // 12.
    struct Case {
        Ref obj;
        std::string repr, str;
    } cases[] = {
        {S("it's"), "\"it's\"", "it's"},
        {S("a\n'\"b"), "'a\\n\\'\"b'", "a\n'\"b"},
        {I(-3), "-3", "-3"},
        {F(2.0), "2.0", "2.0"},
        {F(0.1), "0.10000000000000001", "0.1"},
        {B(Py_None), "None", "None"},
        {B(Py_True), "True", "True"},
        {Ref(Py_BuildValue("(i)", 1)), "(1,)", "(1,)"},
        {Ref(Py_BuildValue("[is]", 1, "x")), "[1, 'x']", "[1, 'x']"},
        {Ref(PyLong_FromLong(5)), "5L", "5"},
        {Ref(PyUnicode_FromUnicode(e_acute, 4)), "u'caf\\xe9'", "<error>"},
        {mod, "<module 'mymod' from '/x/mymod.py'>", "<module 'mymod' from '/x/mymod.py'>"},
        {bare, "<module 'bare' (built-in)>", "<module 'bare' (built-in)>"},
        {B((PyObject *)&PyInt_Type), "<type 'int'>", "<type 'int'>"},
        {cls, "", "m.Old"},
        {inst, "", ""},
    };
    for (const Case &c : cases) {
        if (!c.repr.empty()) {
            EXPECT_EQ(c.repr, pyhost::repr(c.obj));
        }
        if (!c.str.empty()) {
            EXPECT_EQ(c.str, _PyHost_Str(c.obj));
        }
    }
    EXPECT_EQ(0u, pyhost::repr(cls).find("<class m.Old at 0x"));
    EXPECT_EQ(0u, pyhost::repr(inst).find("<m.Old instance at 0x"));
    // A container inside itself shows as "[...]".
    Ref l(Py_BuildValue("[i]", 1));
    // The list now owns a reference to itself, so its count could not reach zero when l is
    // released. Item 1, the list itself, is therefore deleted again once the repr has been
    // checked.
    PyList_Append(l, l);
    EXPECT_EQ("[1, [...]]", pyhost::repr(l));
    PyObject_DelItem(l, I(1));  // breaks the cycle
    // str of an exact str is the object itself.
    Ref s = S("same");
    Ref s2(PyObject_Str(s));
    EXPECT_EQ(s.get(), s2.get());
}

TEST_F(ObjectsTest, UnicodeEncodesToAsciiOrRaises) {
    Py_UNICODE ok[] = {'a', 'b'}, bad[] = {'x', 0xe9};
    Ref u1(PyUnicode_FromUnicode(ok, 2)), u2(PyUnicode_FromUnicode(bad, 2));
    // With no encoding named, the default one is used, which is ASCII in Python 2, and "ab" fits
    // in it. The second string has 0xe9 at index 1: UTF-8 writes it as the two bytes c3 a9, and
    // ASCII refuses it, naming that position.
    EXPECT_EQ("'ab'", pyhost::repr(Ref(PyUnicode_AsEncodedString(u1, nullptr, nullptr))));
    EXPECT_EQ("'x\\xc3\\xa9'", pyhost::repr(Ref(PyUnicode_AsEncodedString(u2, "utf-8", nullptr))));
    EXPECT_FALSE(Ref(PyUnicode_AsEncodedString(u2, "ascii", nullptr)));
    EXPECT_EQ("UnicodeEncodeError: 'ascii' codec can't encode character u'\\xe9' in position 1: "
              "ordinal not in range(128)",
              pyhost::fetch_error());
    // A unicode string that equals a str must also hash like it, or one could not find a dict
    // entry stored under the other.
    EXPECT_EQ(PyObject_Hash(S("ab")), PyObject_Hash(u1));
    EXPECT_EQ(1, PyObject_RichCompareBool(u1, S("ab"), Py_EQ));
}

// ---------------------------------------------------------------- comparison, hash, truth

TEST_F(ObjectsTest, ComparisonsFollowTheInterpreter) {
    Ref a = S("abc"), b = S("abd"), ab = S("ab");
    Ref t1(Py_BuildValue("(is)", 1, "a")), t2(Py_BuildValue("(is)", 1, "b"));
    Ref l1(Py_BuildValue("[i]", 1)), l2(Py_BuildValue("[ii]", 1, 0));
    Ref o1(PyList_New(0));
    Ref none = B(Py_None);
    // Unlike types are ordered too, without an error: None comes before everything else, numbers
    // before other types, and the rest go by type name. A sequence that is a prefix of another is
    // the smaller, so "ab" < "abc" and [1] < [1, 0].
    struct Case {
        Ref v, w;
        int op, want;
    } cases[] = {
        {I(1), F(1.0), Py_EQ, 1},  {B(Py_True), I(1), Py_EQ, 1}, {I(2), F(2.5), Py_LT, 1},
        {a, b, Py_LT, 1},          {ab, a, Py_LT, 1},            {a, S("abc"), Py_EQ, 1},
        {t1, t2, Py_LT, 1},        {t1, t2, Py_NE, 1},           {l1, l2, Py_LT, 1},
        {none, none, Py_EQ, 1},    {none, I(0), Py_LT, 1},       {I(5), a, Py_LT, 1},
        {I(1), a, Py_EQ, 0},       {o1, l1, Py_EQ, 0},           {o1, o1, Py_EQ, 1},
        {a, t1, Py_LT, 1} /* 'str' < 'tuple' by type name */,
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, PyObject_RichCompareBool(c.v, c.w, c.op))
            << pyhost::repr(c.v) << " op" << c.op << " " << pyhost::repr(c.w);
    // PyObject_Compare also returns -1 when it fails, so this result alone would not prove "less".
    // The check that no error is pending, at the end of the test, settles it.
    EXPECT_EQ(-1, PyObject_Compare(a, b));
    EXPECT_EQ(1, PyObject_Compare(t2, t1));
    EXPECT_EQ(0, PyObject_Compare(I(3), F(3.0)));
    EXPECT_EQ("", pyhost::fetch_error());
}

TEST_F(ObjectsTest, HashingAndTruth) {
    // Numbers that compare equal must have equal hashes, or 7 and 7.0 would become two keys in a
    // dict.
    EXPECT_EQ(PyObject_Hash(I(7)), PyObject_Hash(F(7.0)));
    EXPECT_EQ(PyObject_Hash(S("abc")), PyObject_Hash(S("abc")));
    // -1 is what PyObject_Hash returns for an error, so the hash of the int -1 has to be another
    // value, -2. The dict in the next check does return -1, with a TypeError set.
    EXPECT_EQ(-2, PyObject_Hash(I(-1)));
    EXPECT_EQ(-1, PyObject_Hash(Ref(PyDict_New())));
    EXPECT_EQ("TypeError: dict objects are unhashable", pyhost::fetch_error());

    Ref cls(PyClass_New(nullptr, Ref(PyDict_New()), S("C")));
    // Containers are judged by length alone, so [0] is true although its item is false. The
    // old-style instance is true because its class defines neither __nonzero__ nor __len__.
    struct Case {
        Ref obj;
        int want;
    } cases[] = {
        {B(Py_None), 0},        {B(Py_False), 0},      {B(Py_True), 1},
        {I(0), 0},              {I(-2), 1},            {F(0.0), 0},
        {F(0.5), 1},            {S(""), 0},            {S("x"), 1},
        {Ref(PyTuple_New(0)), 0}, {Ref(PyList_New(0)), 0}, {Ref(PyDict_New()), 0},
        {Ref(Py_BuildValue("[i]", 0)), 1}, {cls, 1}, {Ref(PyInstance_New(cls, nullptr, nullptr)), 1},
        {B((PyObject *)&PyInt_Type), 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, PyObject_IsTrue(c.obj)) << pyhost::repr(c.obj);
        EXPECT_EQ(!c.want, PyObject_Not(c.obj)) << pyhost::repr(c.obj);
    }
}

// ---------------------------------------------------------------- attributes and calls

// A class's __getattribute__ answers every attribute look-up, __dict__ included; what
// it refuses with AttributeError goes on to __getattr__ when the class has one.
TEST_F(ObjectsTest, GetattributeAnswersEveryLookup) {
    // The attribute name is taken as the last argument, so these functions work whether or not the
    // instance is passed in front of it.
    Ref refuse = pyhost::native("__getattribute__", [](PyObject *a) -> PyObject * {
        PyErr_Format(PyExc_RuntimeError, "no %s", PyString_AsString(PyTuple_GetItem(a, PyTuple_Size(a) - 1)));
        return nullptr;
    });
    Ref missing = pyhost::native("__getattribute__", [](PyObject *a) -> PyObject * {
        PyErr_SetObject(PyExc_AttributeError, PyTuple_GetItem(a, PyTuple_Size(a) - 1));
        return nullptr;
    });
    Ref fallback = pyhost::native("__getattr__", [](PyObject *a) -> PyObject * {
        return PyString_FromFormat("late %s", PyString_AsString(PyTuple_GetItem(a, PyTuple_Size(a) - 1)));
    });
    // The function pointers are borrowed from the Ref handles above, which must outlive the table.
    // A null getattr means that the class gets no __getattr__.
    struct Case {
        const char *label;
        PyObject *getattribute, *getattr;
        const char *want;  // the repr of m.__dict__, or the error
    } const cases[] = {
        {"raising", refuse.get(), nullptr, "RuntimeError: no __dict__"},
        {"refusing, with __getattr__", missing.get(), fallback.get(), "'late __dict__'"},
        {"refusing alone", missing.get(), nullptr, "AttributeError: __dict__"},
    };
    // A fresh class is built for each case, so that a __getattr__ given to one cannot answer for
    // another.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Ref methods(PyDict_New());
        PyDict_SetItemString(methods, "__getattribute__", c.getattribute);
        if (c.getattr) PyDict_SetItemString(methods, "__getattr__", c.getattr);
        Ref cls(_PyHost_NewSubclass("LazyModule", &PyModule_Type, methods));
        ASSERT_TRUE(cls) << pyhost::fetch_error();
        Ref m = pyhost::call(cls, {"lazy"});
        ASSERT_TRUE(m) << pyhost::fetch_error();
        Ref d = pyhost::getattr(m, "__dict__");
        EXPECT_EQ(c.want, d ? pyhost::repr(d) : pyhost::fetch_error());
        // The module's own record is not behind the protocol.
        EXPECT_TRUE(PyDict_Check(PyModule_GetDict(m)));
    }
}

TEST_F(ObjectsTest, AttributeLookupAndItsErrors) {
    Ref mod(PyModule_New("m"));
    EXPECT_EQ(0, PyObject_SetAttrString(mod, "x", I(1)));
    EXPECT_EQ("1", pyhost::repr(PyDict_GetItemString(PyModule_GetDict(mod), "x")));
    EXPECT_EQ("'m'", pyhost::repr(pyhost::getattr(mod, "__name__")));
    // The attribute was never set by the test: PyModule_New itself creates __doc__, with None as
    // its value, and an attribute that is None still exists.
    EXPECT_EQ(1, PyObject_HasAttrString(mod, "__doc__"));

    Ref base_dict(PyDict_New());
    PyDict_SetItemString(base_dict, "inherited", S("from base"));
    Ref base(PyClass_New(nullptr, base_dict, S("Base")));
    Ref bases(PyTuple_Pack(1, base.get()));
    // Derived has an empty dict of its own, so "inherited" is found only by going from the
    // instance to its class and on to the bases, while "own" is found in the instance itself.
    Ref cls(PyClass_New(bases, Ref(PyDict_New()), S("Derived")));
    Ref inst(PyInstance_New(cls, nullptr, nullptr));
    PyObject_SetAttrString(inst, "own", I(2));
    EXPECT_EQ("'from base'", pyhost::repr(pyhost::getattr(inst, "inherited")));
    EXPECT_EQ("2", pyhost::repr(pyhost::getattr(inst, "own")));
    EXPECT_EQ(1, PyClass_IsSubclass(cls, base));
    // A tuple of classes matches when one of them does: the instance is no int, but it is a Base
    // through Derived.
    EXPECT_EQ(1, PyObject_IsInstance(inst, Ref(PyTuple_Pack(2, (PyObject *)&PyInt_Type, base.get()))));
    EXPECT_EQ(0, PyObject_IsInstance(inst, (PyObject *)&PyInt_Type));

    struct Case {
        Ref obj;
        std::string want;
    } cases[] = {
        {I(3), "AttributeError: 'int' object has no attribute 'nope'"},
        {mod, "AttributeError: 'module' object has no attribute 'nope'"},
        {inst, "AttributeError: Derived instance has no attribute 'nope'"},
        {cls, "AttributeError: class Derived has no attribute 'nope'"},
        {B((PyObject *)&PyInt_Type), "AttributeError: type object 'int' has no attribute 'nope'"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(pyhost::getattr(c.obj, "nope"));
        EXPECT_EQ(c.want, pyhost::fetch_error());
        // PyObject_HasAttrString turns the failed look-up into 0 and clears its error, so no error
        // text may remain afterwards, unlike with the getattr above.
        EXPECT_EQ(0, PyObject_HasAttrString(c.obj, "nope"));
        EXPECT_EQ("", pyhost::error_text());
    }
    EXPECT_EQ(-1, PyObject_SetAttrString(I(3), "x", I(1)));
    EXPECT_EQ("AttributeError: 'int' object has no attribute 'x'", pyhost::fetch_error());
}

TEST_F(ObjectsTest, CallingBuiltInsMethodsAndNonCallables) {
    // Returns what it was called with as the pair (self, args), showing a null pointer as None, so
    // the calls below reveal what each calling convention passes on.
    static PyObject *(*echo)(PyObject *, PyObject *) = [](PyObject *self, PyObject *a) -> PyObject * {
        return Py_BuildValue("(OO)", self ? self : Py_None, a ? a : Py_None);
    };
    // Static because a CPython function object keeps a pointer to its PyMethodDef, so the table
    // has to outlive the functions made from it.
    static PyMethodDef defs[] = {
        {"va", echo, METH_VARARGS, nullptr},
        {"noargs", echo, METH_NOARGS, nullptr},
        {"one", echo, METH_O, nullptr},
    };
    Ref va(PyCFunction_New(&defs[0], nullptr)), noargs(PyCFunction_New(&defs[1], nullptr)),
        one(PyCFunction_New(&defs[2], S("self")));
    EXPECT_EQ("(None, (1, 2))", pyhost::repr(pyhost::call(va, {1, 2})));
    EXPECT_EQ("(None, None)", pyhost::repr(pyhost::call(noargs)));
    EXPECT_EQ("('self', 'x')", pyhost::repr(pyhost::call(one, {"x"})));
    // A format with a single value does not build a tuple by itself; the call wraps the 7 in one,
    // so va still gets (7,).
    EXPECT_EQ("(None, (7,))", pyhost::repr(Ref(PyObject_CallFunction(va, (char *)"i", 7))));
    Ref mod(PyModule_New("m"));
    // Storing a C function on a module does not bind it: the call through the module still passes
    // the self given at creation, not the module.
    PyObject_SetAttrString(mod, "one", one);
    EXPECT_EQ("('self', 'z')", pyhost::repr(Ref(PyObject_CallMethod(mod, (char *)"one", (char *)"s", "z"))));

    Ref kw(PyDict_New());
    PyDict_SetItemString(kw, "k", I(1));
    Ref empty(PyTuple_New(0));
    // Each call is wrapped in a function so that it runs inside the loop. Run while the table was
    // being built, the failures would follow one another and only the last error could be read.
    struct Case {
        std::function<PyObject *()> call;
        std::string want;
    } cases[] = {
        {[&] { return PyObject_Call(va, empty, kw); }, "TypeError: va() takes no keyword arguments"},
        {[&] { return PyObject_CallFunction(noargs, (char *)"i", 1); },
         "TypeError: noargs() takes no arguments (1 given)"},
        {[&] { return PyObject_CallObject(one, nullptr); },
         "TypeError: one() takes exactly one argument (0 given)"},
        {[&] { return PyObject_CallObject(I(3), nullptr); }, "TypeError: 'int' object is not callable"},
    };
    for (const Case &c : cases) {
        Ref r(c.call());
        EXPECT_EQ(nullptr, r.get());
        EXPECT_EQ(c.want, pyhost::fetch_error());
    }

    // An instance method prepends its self; an unbound one checks its first argument.
    Ref cls(PyClass_New(nullptr, Ref(PyDict_New()), S("K")));
    Ref inst(PyInstance_New(cls, nullptr, nullptr));
    Ref bound(PyMethod_New(va, inst, cls)), unbound(PyMethod_New(va, nullptr, cls));
    Ref r = pyhost::call(bound, {5});
    ASSERT_TRUE(r);
    // The result is the pair (self, args) from echo. Item 1 is the argument tuple, here (inst, 5),
    // so its item 0 must be the very instance the method was bound to.
    EXPECT_EQ(inst.get(), PyTuple_GET_ITEM(PyTuple_GET_ITEM(r.get(), 1), 0));
    EXPECT_EQ(va.get(), pyhost::getattr(bound, "im_func").get());
    EXPECT_EQ(inst.get(), pyhost::getattr(bound, "im_self").get());
    EXPECT_EQ(Py_None, pyhost::getattr(unbound, "im_self").get());
    EXPECT_FALSE(pyhost::call(unbound, {5}));
    EXPECT_EQ("TypeError: unbound method va() must be called with K instance as first argument (got "
              "int instance instead)",
              pyhost::fetch_error());
    // A bound method is made anew on each request, so equality goes by function and instance and
    // not by the address of the method object.
    EXPECT_EQ(1, PyObject_RichCompareBool(bound, Ref(PyMethod_New(va, inst, cls)), Py_EQ));
}

// ---------------------------------------------------------------- items, iteration, numbers

TEST_F(ObjectsTest, IndexingIterationAndArithmetic) {
    Ref l(Py_BuildValue("[iii]", 10, 20, 30));
    Ref t(Py_BuildValue("(ii)", 1, 2));
    Ref s = S("xyz");
    EXPECT_EQ("30", pyhost::repr(Ref(PyObject_GetItem(l, I(-1)))));
    // A negative index has the length added once: -3 + 3 is 0, the "x". In the table below, -3 on
    // the tuple of two gives -1, which is still out of range and raises.
    EXPECT_EQ("'x'", pyhost::repr(Ref(PySequence_GetItem(s, -3))));
    struct Case {
        PyObject *seq;
        long index;
        std::string want;
    } cases[] = {
        {l, 3, "IndexError: list index out of range"},
        {t, -3, "IndexError: tuple index out of range"},
        {s, 3, "IndexError: string index out of range"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(Ref(PyObject_GetItem(c.seq, I(c.index))));
        EXPECT_EQ(c.want, pyhost::fetch_error());
    }
    EXPECT_EQ(0, PyObject_SetItem(l, I(0), S("a")));
    // The list is ['a', 20, 30] at this point, so index 1 removes the 20.
    EXPECT_EQ(0, PyObject_DelItem(l, I(1)));
    EXPECT_EQ("['a', 30]", pyhost::repr(l));
    EXPECT_EQ(1, PySequence_Contains(l, I(30)));

    Ref d(PyDict_New());
    for (const char *k : {"q", "r", "p"}) PyDict_SetItemString(d, k, Py_None);
    for (PyObject *iterable : {d.get(), s.get(), t.get()}) {
        Ref it(PyObject_GetIter(iterable));
        ASSERT_TRUE(it);
        std::string seen;
        // PyIter_Next returns a new reference, released in the loop body. It returns null at the
        // end and also on failure, so the error text is checked after the loop to tell the two
        // apart.
        while (PyObject *item = PyIter_Next(it)) {
            seen += pyhost::repr(item);
            Py_DECREF(item);
        }
        EXPECT_EQ("", pyhost::error_text());
        EXPECT_EQ(iterable == d.get() ? "'q''r''p'" : iterable == s.get() ? "'x''y''z'" : "12", seen);
    }
    EXPECT_FALSE(Ref(PyObject_GetIter(I(1))));
    EXPECT_EQ("TypeError: 'int' object is not iterable", pyhost::fetch_error());

    // Integer division rounds down and not toward zero: -3.5 becomes -4. The remainder then
    // follows as -7 - (-4 * 2) = 1 and has the sign of the divisor.
    EXPECT_EQ("-4", pyhost::repr(Ref(PyNumber_Divide(I(-7), I(2)))));
    EXPECT_EQ("1", pyhost::repr(Ref(PyNumber_Remainder(I(-7), I(2)))));
    EXPECT_EQ("3.5", pyhost::repr(Ref(PyNumber_Divide(F(7), I(2)))));
    EXPECT_EQ("'abab'", pyhost::repr(Ref(PyNumber_Multiply(S("ab"), I(2)))));
    EXPECT_EQ("'xyzab'", pyhost::repr(Ref(PyNumber_Add(s, S("ab")))));
    EXPECT_EQ("(1, 2, 1, 2)", pyhost::repr(Ref(PyNumber_Add(t, t))));
    EXPECT_EQ("-5", pyhost::repr(Ref(PyNumber_Negative(I(5)))));
    EXPECT_EQ("12", pyhost::repr(Ref(PyNumber_Int(S("12")))));
    // Each failing operation runs just before its error is read.
    struct Err {
        std::function<PyObject *()> op;
        std::string want;
    } errs[] = {
        {[] { return PyNumber_Divide(I(1), I(0)); }, "ZeroDivisionError: integer division or modulo by zero"},
        {[] { return PyNumber_Remainder(I(1), I(0)); }, "ZeroDivisionError: integer division or modulo by zero"},
        {[] { return PyNumber_Divide(F(1), F(0)); }, "ZeroDivisionError: float division"},
        {[] { return PyNumber_Add(I(1), S("a")); }, "TypeError: unsupported operand type(s) for +: 'int' and 'str'"},
        {[] { return PyNumber_Add(S("a"), I(1)); }, "TypeError: cannot concatenate 'str' and 'int' objects"},
    };
    for (const Err &e : errs) {
        Ref r(e.op());
        EXPECT_EQ(nullptr, r.get());
        EXPECT_EQ(e.want, pyhost::fetch_error());
    }
}

// ---------------------------------------------------------------- files and buffers

TEST_F(ObjectsTest, FileObjectsWriteThroughTheirStream) {
    FILE *fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    // Passing fclose makes the file object responsible for the stream, so the test closes it
    // through the object's close method and never calls fclose itself.
    Ref f(PyFile_FromFile(fp, (char *)"<tmp>", (char *)"w+", fclose));
    EXPECT_EQ(fp, PyFile_AsFile(f));
    EXPECT_EQ(0, PyFile_WriteString("raw ", f));
    // Py_PRINT_RAW writes the str form, q, and a flag of 0 writes the repr, 'q' with its quotes.
    // Both appear in the line read back below.
    EXPECT_EQ(0, PyFile_WriteObject(S("q"), f, Py_PRINT_RAW));
    EXPECT_EQ(0, PyFile_WriteObject(S("q"), f, 0));
    EXPECT_TRUE(pyhost::call_method(f, "write", {" via method"}));
    // PyFile_SoftSpace sets the new value and returns the old one, so the first call gives 0
    // although it stores 1.
    EXPECT_EQ(0, PyFile_SoftSpace(f, 1));
    EXPECT_EQ("1", pyhost::repr(pyhost::getattr(f, "softspace")));
    EXPECT_TRUE(pyhost::call_method(f, "flush"));
    // The stream was written last, and C stdio requires a flush or a repositioning before it may
    // be read. The rewind also puts the position at the start of the text.
    rewind(fp);
    EXPECT_EQ("\"raw q'q' via method\"", pyhost::repr(pyhost::call_method(f, "readline")));
    EXPECT_TRUE(pyhost::call_method(f, "close"));
    EXPECT_EQ(nullptr, PyFile_AsFile(f));
    // An object that is no file gives null without raising, as does the closed file above; writing
    // to the closed file does raise.
    EXPECT_EQ(nullptr, PyFile_AsFile(S("not a file")));
    EXPECT_EQ("", pyhost::error_text());
    EXPECT_EQ(-1, PyFile_WriteString("x", f));
    EXPECT_EQ("ValueError: I/O operation on closed file", pyhost::fetch_error());
    EXPECT_EQ(-1, PyFile_WriteString("x", nullptr));
    EXPECT_NE("", pyhost::fetch_error());
}

TEST_F(ObjectsTest, FileHelpersWriteToFileLikeObjects) {
    // The text is shared with the native function, whose lambda holds its own pointer to it, so
    // the string lives as long as the function object can still be called.
    auto text = std::make_shared<std::string>();
    Ref methods(PyDict_New());
    PyDict_SetItemString(methods, "write", pyhost::native("write", [text](PyObject *args) -> PyObject * {
        *text += PyString_AsString(PyTuple_GET_ITEM(args, 0));
        Py_RETURN_NONE;
    }));
    Ref cls(_PyHost_NewStyleClass("Sink", methods));
    Ref sink(PyObject_CallObject(cls, nullptr));
    ASSERT_TRUE(sink);
    // The sink is no real file, so the helpers look up its write method and call it with the text.
    // The str and repr forms are chosen by the flag as for real files, which gives ab'c' in total.
    EXPECT_EQ(0, PyFile_WriteString("a", sink));
    EXPECT_EQ(0, PyFile_WriteObject(S("b"), sink, Py_PRINT_RAW));
    EXPECT_EQ(0, PyFile_WriteObject(S("c"), sink, 0));
    EXPECT_EQ(0, PyFile_SoftSpace(sink, 1));
    EXPECT_EQ(1, PyFile_SoftSpace(sink, 0));
    EXPECT_EQ("ab'c'", *text);
    // With an error pending nothing is written.
    PyErr_SetString(PyExc_ValueError, "pending");
    // Calling write with an error already set could hide or replace that error, so the helper
    // returns -1 first and leaves both the error and the text as they were.
    EXPECT_EQ(-1, PyFile_WriteString("d", sink));
    EXPECT_EQ("ValueError: pending", pyhost::fetch_error());
    EXPECT_EQ("ab'c'", *text);
}

TEST_F(ObjectsTest, BuffersExposeTheirMemory) {
    Ref b(PyBuffer_New(8));
    PyBufferProcs *pb = b->ob_type->tp_as_buffer;
    void *p = nullptr;
    // The slot returns the length and stores the address in p. The index 0 names the first
    // segment, and the segment count checked below is 1.
    ASSERT_EQ(8, pb->bf_getwritebuffer(b, 0, &p));
    memcpy(p, "abcdefgh", 8);
    Py_ssize_t len = 0;
    EXPECT_EQ(1, pb->bf_getsegcount(b, &len));
    EXPECT_EQ(8, len);
    EXPECT_EQ("abcdefgh", _PyHost_Str(b));

    char mem[4] = {'w', 'x', 'y', 'z'};
    // The buffer is a view of mem and not a copy, as the equal addresses below show. The array
    // must therefore outlive it; being declared first, it does.
    Ref ro(PyBuffer_FromMemory(mem, 4));
    char *cp = nullptr;
    EXPECT_EQ(4, ro->ob_type->tp_as_buffer->bf_getcharbuffer(ro, 0, &cp));
    EXPECT_EQ(mem, cp);
    EXPECT_EQ(-1, ro->ob_type->tp_as_buffer->bf_getwritebuffer(ro, 0, &p));
    EXPECT_EQ("TypeError: buffer is read-only", pyhost::fetch_error());

    Ref s = S("str");
    PyBufferProcs *sb = s->ob_type->tp_as_buffer;
    EXPECT_EQ(3, sb->bf_getreadbuffer(s, 0, &p));
    // Reading exposes the string's own storage. Strings are immutable and may be shared, so the
    // same object refuses a writable pointer with a TypeError.
    EXPECT_EQ(PyString_AS_STRING(s.get()), p);
    EXPECT_EQ(-1, sb->bf_getwritebuffer(s, 0, &p));
    EXPECT_EQ("TypeError: Cannot use string as modifiable buffer", pyhost::fetch_error());
}

}  // namespace
