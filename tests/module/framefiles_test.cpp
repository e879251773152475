// Frame file names through the loaded module: get_frame_file, and the names that
// call events register for code objects.
#include "testlib/hosttest.h"

#include "host/src/internal.h"
#include "module/state.h"

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using pyhost::Ref;

std::string cwd() {
    char buf[4096];
    EXPECT_NE(nullptr, getcwd(buf, sizeof buf));
    return buf;
}

class FrameFilesTest : public ModuleTest {
protected:
    // A function over `globals` whose code has `co_filename`; calling it records
    // get_frame_file of its own frame in last_.
    Ref function(PyObject *globals, const std::string &co_filename) {
        pyhost::CodeSpec cs;
        cs.name = "f";
        cs.filename = co_filename;
        Ref code = pyhost::make_code(cs, [this](pyhost::Frame &fr) {
            Ref r = m("get_frame_file", {(PyObject *)fr.frame()});
            if (!r) {
                last_ = "error: " + pyhost::fetch_error();
            } else {
                EXPECT_TRUE(PyString_CheckExact(r.get()));
                last_ = PyString_AS_STRING(r.get());
            }
            return Ref();
        });
        return pyhost::make_function(code, globals);
    }
    std::string frame_file(PyObject *fn) {
        last_ = "<not run>";
        Ref args = pyhost::tuple({});
        Ref r = pyhost::call_from_c(fn, args);
        EXPECT_TRUE(r) << pyhost::fetch_error();
        return last_;
    }
    // Calls fn with tracing on (the tracer is parked initialised), so that its
    // call event registers its code object.
    void traced_call(PyObject *fn) {
        ok("start_trace", {0, 0});
        frame_file(fn);
        ok("stop_trace");
    }
    Ref globals_with_file(PyObject *file) {
        Ref g = pyhost::dict();
        if (file) {
            EXPECT_EQ(0, PyDict_SetItemString(g, "__file__", file));
        }
        return g;
    }

    std::string last_;
};

// Changes the current directory for a scope.
class InDir {
public:
    explicit InDir(const std::string &dir) : saved_(cwd()) { EXPECT_EQ(0, chdir(dir.c_str())); }
    ~InDir() { EXPECT_EQ(0, chdir(saved_.c_str())); }

private:
    std::string saved_;
};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/framefiles_testXXXXXX";
        EXPECT_NE(nullptr, mkdtemp(tmpl));
        InDir in(tmpl);
        path_ = cwd();
    }
    ~TempDir() { rmdir(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST_F(FrameFilesTest, GetFrameFileArgumentErrors) {
    struct Case {
        std::function<Ref()> call;
        const char *error;
    } cases[] = {
        {[&] { return m("get_frame_file"); }, "TypeError: get_frame_file() takes exactly 1 argument (0 given)"},
        {[&] { return m("get_frame_file", {5}); }, "TypeError: get_frame_file() argument 1 must be frame, not int"},
        {[&] { return m("get_frame_file", {"/x.py"}); },
         "TypeError: get_frame_file() argument 1 must be frame, not str"},
        {[&] { return m("get_frame_file", {nullptr, nullptr}); },
         "TypeError: get_frame_file() takes exactly 1 argument (2 given)"},
    };
    for (const Case &c : cases) {
        Ref r = c.call();
        EXPECT_FALSE(r);
        EXPECT_EQ(c.error, pyhost::fetch_error());
    }
}

TEST_F(FrameFilesTest, RelativeNameFromFileAttributeOrCodeFilename) {
    const std::string here = cwd();
    // an instance of a subtype of str, made the way str's own allocation would
    Ref str_subclass((PyObject *)_PyHost_NewHeapType("S", &PyString_Type, PyString_Type.tp_basicsize, nullptr));
    ASSERT_TRUE(str_subclass) << pyhost::fetch_error();
    const char *sub_text = "/a/s.py";
    PyTypeObject *sub_type = (PyTypeObject *)str_subclass.get();
    Ref sub_value(sub_type->tp_alloc(sub_type, (Py_ssize_t)strlen(sub_text)));
    ASSERT_TRUE(sub_value);
    {
        PyStringObject *so = (PyStringObject *)sub_value.get();
        so->ob_size = (Py_ssize_t)strlen(sub_text);
        so->ob_shash = -1;
        so->ob_sstate = 0;
        memcpy(so->ob_sval, sub_text, strlen(sub_text) + 1);
    }
    ASSERT_TRUE(PyString_Check(sub_value.get()) && !PyString_CheckExact(sub_value.get()));
    struct Case {
        Ref file;  // __file__, or null for none
        std::string co_filename;
        std::string expected;
    } cases[] = {
        {pyhost::str("/a/m.pyc"), "/b/other.py", "/a/m.py"},  // __file__ first
        {pyhost::str("/a/m.pyo"), "/b/other.py", "/a/m.py"},
        {pyhost::str("/a/m.py"), "/b/other.pyc", "/a/m.py"},
        {pyhost::str("/a/time.so"), "/b/other.py", "/a/time.so"},  // only .pyc/.pyo are cut
        {pyhost::str("/a/doc"), "/b/other.py", "/a/doc"},
        {pyhost::str("/a/c"), "/b/other.py", "/a/c"},
        {pyhost::unicode("/a/u.py"), "/b/other.pyc", "/b/other.py"},  // not a plain str
        {sub_value, "/b/other.py", "/b/other.py"},
        {pyhost::integer(5), "/b/other.py", "/b/other.py"},
        {Ref(), "/b/other.pyo", "/b/other.py"},
        {Ref(), "rel/mod.pyc", here + "/rel/mod.py"},
        {Ref(), "<string>", here + "/<string>"},  // no special case here
        {pyhost::str(""), "/b/other.py", here},  // empty: nothing cut
    };
    for (const Case &c : cases) {
        Ref g = globals_with_file(c.file);
        Ref fn = function(g, c.co_filename);
        EXPECT_EQ(c.expected, frame_file(fn)) << "__file__ " << (c.file ? pyhost::repr(c.file) : "none")
                                              << ", co_filename " << c.co_filename;
    }
}

TEST_F(FrameFilesTest, NonStringCodeFilenameGivesString) {
    Ref g = globals_with_file(nullptr);
    Ref fn = function(g, "/b/other.py");
    PyCodeObject *code = (PyCodeObject *)PyFunction_GET_CODE(fn.get());
    Py_DECREF(code->co_filename);
    code->co_filename = pyhost::integer(3).release();
    EXPECT_EQ(cwd() + "/<string>", frame_file(fn));
}

TEST_F(FrameFilesTest, NamesUpToTheBufferSizeLessOne) {
    const std::string fits = "/" + std::string(kPathBufSize - 2, 'a');  // kPathBufSize - 1 bytes
    const std::string too_long = "/" + std::string(kPathBufSize - 1, 'b');
    const std::string rel_fits(kPathBufSize - 1, 'r');
    struct Case {
        std::string file, co_filename, expected;
    } cases[] = {
        {fits, "/b/other.py", fits},
        {fits + "c", "/b/other.py", cwd() + "/<string>"},  // the long __file__ is not passed over
        {too_long, "/b/other.py", cwd() + "/<string>"},
    };
    for (const Case &c : cases) {
        Ref g = globals_with_file(pyhost::str(c.file));
        Ref fn = function(g, c.co_filename);
        std::string got = frame_file(fn);
        EXPECT_EQ(c.expected.size(), got.size());
        EXPECT_TRUE(c.expected == got);
    }
    // a relative name of kPathBufSize - 1 bytes grows past the buffer when made absolute
    Ref g = globals_with_file(nullptr);
    Ref fn = function(g, rel_fits);
    EXPECT_TRUE(cwd() + "/" + rel_fits == frame_file(fn));
}

TEST_F(FrameFilesTest, CallEventRegistersTheCodeObjectsName) {
    Ref g = globals_with_file(pyhost::str("/x/g.py"));
    Ref fn = function(g, "/x/first.pyc");
    EXPECT_EQ("/x/g.py", frame_file(fn));  // not yet registered: __file__ wins
    traced_call(fn);
    EXPECT_EQ("/x/first.py", last_);
    // a function's call event resolves co_filename alone, and the name stays
    EXPECT_EQ("/x/first.py", frame_file(fn));
    ASSERT_EQ(0, PyDict_SetItemString(g, "__file__", pyhost::str("/x/changed.py")));
    EXPECT_EQ("/x/first.py", frame_file(fn));
}

// A code object among its own constants (C code can make one) gives the nested-code
// walk no bottom: the registration fails, and the frame is answered all the same,
// from then on by the table.
TEST_F(FrameFilesTest, CodeNestedInItselfIsStillAnswered) {
    Ref g = globals_with_file(pyhost::str("/x/g.py"));
    Ref fn = function(g, "/x/self_nested.py");
    PyObject *code = ((PyFunctionObject *)fn.get())->func_code;
    PyObject *consts = ((PyCodeObject *)code)->co_consts;
    ASSERT_EQ(Py_None, PyTuple_GET_ITEM(consts, 0));
    Py_INCREF(code);
    PyTuple_SET_ITEM(consts, 0, code);
    Py_DECREF(Py_None);

    traced_call(fn);
    EXPECT_EQ("/x/self_nested.py", last_);
    EXPECT_EQ("/x/self_nested.py", frame_file(fn));  // not __file__: the table knows it

    Py_INCREF(Py_None);
    PyTuple_SET_ITEM(consts, 0, Py_None);
    Py_DECREF(code);
}

TEST_F(FrameFilesTest, RegisteredNamesSurviveAChangeOfDirectoryPseudoNamesAreNotRegistered) {
    const std::string here = cwd();
    TempDir elsewhere;
    struct Case {
        const char *co_filename;
        bool registered;
    } cases[] = {
        {"kept_rel.py", true}, {"<other>", true}, {"<string>", false}, {"<freeze>", false}, {"<lambda>", false},
    };
    Ref g = globals_with_file(nullptr);
    std::vector<Ref> fns;
    for (const Case &c : cases) {
        fns.push_back(function(g, c.co_filename));
        traced_call(fns.back());
    }
    // a fresh file cache, so that only the pathname table remembers anything
    ok("reset");
    InDir in(elsewhere.path());
    for (size_t i = 0; i < fns.size(); i++) {
        const std::string dir = cases[i].registered ? here : elsewhere.path();
        EXPECT_EQ(dir + "/" + cases[i].co_filename, frame_file(fns[i])) << cases[i].co_filename;
    }
}

TEST_F(FrameFilesTest, ModuleLevelCodeIsRegisteredWithItsFileAttribute) {
    ok("start_trace", {0, 0});
    std::string during;
    Ref r = pyhost::run_script(
        "/s/script.pyc", "script",
        [&](pyhost::Frame &fr) {
            // registered at the call event: a later change of __file__ is not seen
            EXPECT_EQ(0, PyDict_SetItemString(fr.globals(), "__file__", pyhost::str("/s/changed.py")));
            Ref f = m("get_frame_file", {(PyObject *)fr.frame()});
            during = f ? PyString_AS_STRING(f.get()) : "error: " + pyhost::fetch_error();
            return Ref();
        },
        "/s/other.py");
    EXPECT_TRUE(r) << pyhost::fetch_error();
    ok("stop_trace");
    EXPECT_EQ("/s/script.py", during);
}

// Module-level code hands its name to the code compiled inside it, replacing a name
// that a function's own call event registered earlier.
TEST_F(FrameFilesTest, ModuleLevelCodeRenamesTheCodeCompiledInsideIt) {
    Ref g = globals_with_file(pyhost::str("/m/mod.pyc"));
    Ref known = function(g, "/elsewhere/known.pyc");
    Ref fresh = function(g, "/elsewhere/fresh.py");
    traced_call(known);
    ASSERT_EQ("/elsewhere/known.py", last_);

    pyhost::CodeSpec cs;
    cs.name = "<module>";
    cs.filename = "/m/other.py";
    cs.consts = {Ref::borrow(PyFunction_GET_CODE(known.get())), Ref::borrow(PyFunction_GET_CODE(fresh.get()))};
    Ref body = pyhost::make_code(cs, [](pyhost::Frame &) { return Ref(); });
    ok("start_trace", {0, 0});
    Ref r(_PyHost_EvalModuleCode((PyCodeObject *)body.get(), g));
    ok("stop_trace");
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ("/m/mod.py", frame_file(known));
    EXPECT_EQ("/m/mod.py", frame_file(fresh));
}

}  // namespace
