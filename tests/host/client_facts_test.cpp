// What the client's input wait, buffer copy and locals write-back rely on in the
// host, as a CPython 2.5 interpreter behaves: file objects over real C streams and
// what their streams have read ahead, writable and read-only buffers in the argument
// parser, and the exchange between a frame's fast locals, cells and f_locals.
#include "testlib/hosttest.h"

#include "frameobject.h"
#include "host/src/internal.h"
#include "host/driver_util.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using pyhost::CodeSpec;
using pyhost::Frame;
using pyhost::Ref;

namespace {

using drivertest::code_spec;

// What the stream has read into its buffer and not handed out (glibc's FILE).
long stream_buffered(FILE *fp) { return (long)(fp->_IO_read_end - fp->_IO_read_ptr); }

class ClientFactsTest : public HostTest {
protected:
    void TearDown() override {
        for (const std::string &p : paths_) unlink(p.c_str());
        HostTest::TearDown();
    }
    // A file object reading a new temporary file that holds `content`.
    Ref file_with(const std::string &content, bool unbuffered = false) {
        char name[] = "/tmp/quarnel_facts_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)content.size(), write(fd, content.data(), content.size()));
        close(fd);
        paths_.push_back(name);
        FILE *fp = fopen(name, "r");
        if (unbuffered) setvbuf(fp, nullptr, _IONBF, 0);
        return Ref(PyFile_FromFile(fp, name, (char *)"r", fclose));
    }
    std::vector<std::string> paths_;
};

const std::string kFiveLines = "line 1\nline 2\nline 3\nline 4\nline 5\n";  // 5 x 7 bytes

TEST_F(ClientFactsTest, FileObjectsAndTheirStreams) {
    Ref f = file_with(kFiveLines);
    EXPECT_TRUE(PyFile_Check(f.get()));
    FILE *fp = PyFile_AsFile(f);
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(fileno(fp), pyhost::as_long(pyhost::call_method(f, "fileno")));
    EXPECT_TRUE(pyhost::call_method(f, "close"));
    // A closed file is still a file, without a stream, and asking sets no error.
    EXPECT_TRUE(PyFile_Check(f.get()));
    EXPECT_EQ(nullptr, PyFile_AsFile(f));
    EXPECT_EQ(nullptr, PyFile_AsFile(pyhost::integer(0)));
    EXPECT_EQ("", pyhost::error_text());
    EXPECT_FALSE(pyhost::call_method(f, "fileno"));
    EXPECT_EQ("ValueError: I/O operation on closed file", pyhost::fetch_error());

    // A file over a pipe reads on that descriptor.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    Ref pf(PyFile_FromFile(fdopen(p[0], "r"), (char *)"<fdopen>", (char *)"r", fclose));
    EXPECT_EQ(p[0], fileno(PyFile_AsFile(pf)));
    close(p[1]);
}

// The bytes a read leaves in the stream's buffer: what a wait for input must count
// as readable although the descriptor has nothing more.
TEST_F(ClientFactsTest, ReadsLeaveTheRestInTheStreamBuffer) {
    const std::string big(12000, 'x');
    const std::string big_lines = "12345\n" + big.substr(6);
    struct Case {
        const char *what;
        std::string content;
        bool unbuffered;
        std::vector<std::pair<const char *, int>> reads;  // method and argument (-1: none)
        std::vector<long> left;                           // after each read
    } const cases[] = {
        {"nothing read", kFiveLines, false, {}, {}},
        {"readline twice", kFiveLines, false, {{"readline", -1}, {"readline", -1}}, {28, 21}},
        {"read(3)", kFiveLines, false, {{"read", 3}}, {32}},
        {"unbuffered readline", kFiveLines, true, {{"readline", -1}}, {0}},
        {"12000 bytes, readline", big_lines, false, {{"readline", -1}}, {4090}},
        {"12000 bytes, readline(3)", big_lines, false, {{"readline", 3}}, {4093}},
        {"12000 bytes, read()", big_lines, false, {{"read", -1}}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref f = file_with(c.content, c.unbuffered);
        EXPECT_EQ(0, stream_buffered(PyFile_AsFile(f)));
        for (size_t i = 0; i < c.reads.size(); i++) {
            const auto &r = c.reads[i];
            Ref got = r.second < 0 ? pyhost::call_method(f, r.first) : pyhost::call_method(f, r.first, {r.second});
            ASSERT_TRUE(got) << pyhost::fetch_error();
            EXPECT_EQ(c.left[i], stream_buffered(PyFile_AsFile(f)));
        }
    }
    // A pipe: the stream takes what the pipe holds, one line is handed out.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ((ssize_t)kFiveLines.size(), write(p[1], kFiveLines.data(), kFiveLines.size()));
    Ref pf(PyFile_FromFile(fdopen(p[0], "r"), (char *)"<fdopen>", (char *)"r", fclose));
    EXPECT_EQ("'line 1\\n'", pyhost::repr(pyhost::call_method(pf, "readline")));
    EXPECT_EQ(28, stream_buffered(PyFile_AsFile(pf)));
    EXPECT_EQ("'line 2\\n'", pyhost::repr(pyhost::call_method(pf, "readline")));
    EXPECT_EQ(21, stream_buffered(PyFile_AsFile(pf)));
    close(p[1]);
}

// Iteration reads ahead into the file object's own buffer, not the stream's: after
// one next() the stream holds nothing and the file object the rest, and the read
// methods refuse while it does.
TEST_F(ClientFactsTest, IterationKeepsItsOwnReadAhead) {
    const std::string big = "12345\n" + std::string(11994, 'x');
    struct Case {
        const char *what;
        std::string content;
        long in_object;
    } const cases[] = {
        {"35 bytes", kFiveLines, 28},
        {"12000 bytes", big, 8186},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref f = file_with(c.content);
        Ref it(PyObject_GetIter(f));
        ASSERT_EQ(f.get(), it.get());
        Ref first(PyIter_Next(f));
        ASSERT_TRUE(first) << pyhost::fetch_error();
        EXPECT_EQ(c.content.substr(0, c.content.find('\n') + 1), PyString_AsString(first));
        PyFileObject *fo = (PyFileObject *)f.get();
        EXPECT_EQ(0, stream_buffered(fo->f_fp));
        ASSERT_NE(nullptr, fo->f_buf);
        EXPECT_EQ(c.in_object, fo->f_bufend - fo->f_bufptr);
        EXPECT_FALSE(pyhost::call_method(f, "readline"));
        EXPECT_EQ("ValueError: Mixing iteration and read methods would lose data", pyhost::fetch_error());
    }
    // To the end: every line once, then the end without an error and no buffer left.
    Ref f = file_with("a\nbb\nccc");
    std::string seen;
    while (PyObject *line = PyIter_Next(f)) {
        seen += std::string(PyString_AsString(line)) + "|";
        Py_DECREF(line);
    }
    EXPECT_EQ("", pyhost::error_text());
    EXPECT_EQ("a\n|bb\n|ccc|", seen);
    EXPECT_EQ(nullptr, ((PyFileObject *)f.get())->f_buf);
    EXPECT_TRUE(pyhost::call_method(f, "readline"));
}

// "w#": only a writable single-segment buffer passes; the messages of str, unicode and
// read-only buffers come from their types, the rest from the parser. "s#" takes str
// and read-only buffers with NUL bytes counted.
TEST_F(ClientFactsTest, WritableAndReadOnlyBuffersInTheParser) {
    Ref rw(PyBuffer_New(8));
    Ref empty(PyBuffer_New(0));
    Ref base = pyhost::str("abc");
    Ref ro(PyBuffer_FromObject(base, 0, Py_END_OF_BUFFER));
    struct Case {
        const char *what;
        Ref arg;
        int length;         // when accepted
        const char *error;  // else
    } const cases[] = {
        {"read-write buffer", rw, 8, nullptr},
        {"empty buffer", empty, 0, nullptr},
        {"str", base, 0, "TypeError: Cannot use string as modifiable buffer"},
        {"unicode", pyhost::unicode("u"), 0, "TypeError: cannot use unicode as modifiable buffer"},
        {"read-only buffer", ro, 0, "TypeError: buffer is read-only"},
        {"list", pyhost::list({}), 0, "TypeError: wtest() argument 1 must be read-write buffer, not list"},
        {"None", pyhost::none(), 0, "TypeError: wtest() argument 1 must be read-write buffer, not None"},
        {"int", pyhost::integer(3), 0, "TypeError: wtest() argument 1 must be read-write buffer, not int"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char *p = nullptr;
        int n = -1;
        int okay = PyArg_ParseTuple(pyhost::tuple({c.arg}), "w#:wtest", &p, &n);
        if (c.error) {
            EXPECT_EQ(0, okay);
            EXPECT_EQ(c.error, pyhost::fetch_error());
            EXPECT_EQ(-1, n);
        } else {
            EXPECT_EQ(1, okay) << pyhost::fetch_error();
            EXPECT_EQ(c.length, n);
        }
    }
    // What is written through the pointer is in the object.
    char *p = nullptr;
    int n = 0;
    ASSERT_TRUE(PyArg_ParseTuple(pyhost::tuple({rw}), "w#:wtest", &p, &n));
    memcpy(p, "abcdefgh", 8);
    memcpy(p, "XYZ", 3);
    EXPECT_EQ("XYZdefgh", _PyHost_Str(rw));

    const char *data = nullptr;
    Ref nul = pyhost::str(std::string("a\0b", 3));
    ASSERT_TRUE(PyArg_ParseTuple(pyhost::tuple({nul}), "s#:stest", &data, &n));
    EXPECT_EQ(3, n);
    ASSERT_TRUE(PyArg_ParseTuple(pyhost::tuple({ro}), "s#:stest", &data, &n));
    EXPECT_EQ(3, n);
    EXPECT_EQ(PyString_AS_STRING(base.get()), data);
}

// ---------------------------------------------------------------- frame locals

// A native trace function runs `gAtStop` on the line event of line 3.
std::function<void(PyFrameObject *)> *gAtStop = nullptr;

int stop_at_line_3(PyObject *, PyFrameObject *f, int what, PyObject *) {
    if (what == PyTrace_LINE && f->f_lineno == 3 && gAtStop) (*gAtStop)(f);
    return 0;
}

class LocalsFactsTest : public drivertest::GlobalsTest {
protected:
    void ReleaseBeforeCheck() override {
        gAtStop = nullptr;
        GlobalsTest::ReleaseBeforeCheck();
    }
    // Calls fn(args) with `at_stop` run at its line 3; the result's repr, or the error.
    std::string run(PyObject *fn, std::function<void(PyFrameObject *)> at_stop,
                    std::initializer_list<pyhost::Arg> args = {}) {
        gAtStop = &at_stop;
        PyEval_SetTrace(stop_at_line_3, nullptr);
        Ref r = pyhost::call_from_c(fn, pyhost::args(args));
        PyEval_SetTrace(nullptr, nullptr);
        gAtStop = nullptr;
        return r ? pyhost::repr(r) : pyhost::fetch_error();
    }
};

// The value of a fast local as the body reads it: unbound raises as the interpreter does.
PyObject *load_fast(Frame &fr, int i, const char *name) {
    PyObject *v = fr.fast(i);
    if (!v) {
        PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
        fr.raise_pending();
    }
    return v;
}

PyObject *load_deref(Frame &fr, int i, const char *name) {
    PyObject *v = PyCell_GET(fr.cell(i));
    if (!v) {
        PyErr_Format(PyExc_NameError,
                     "free variable '%s' referenced before assignment in enclosing scope", name);
        fr.raise_pending();
    }
    return v;
}

PyObject *f_locals(PyFrameObject *f) {
    Ref d = pyhost::getattr((PyObject *)f, "f_locals");  // runs FastToLocals
    return d.get();  // the frame keeps it
}

void set_local(PyFrameObject *f, const char *name, PyObject *v) {
    PyDict_SetItemString(f_locals(f), name, v);
}

// target(a): 1 b = 2; 2 c = 3 (unless the case leaves c unbound); 3 return (a, b, c)
TEST_F(LocalsFactsTest, EditsOfFLocalsReachTheFunctionOnlyThroughLocalsToFast) {
    bool bind_c = true;
    CodeSpec cs = code_spec("target", 1, {"a", "b", "c"}, 1);
    Ref target = pyhost::make_function(pyhost::make_code(cs, [&](Frame &fr) -> Ref {
                                           fr.line(1);
                                           fr.set_fast(1, pyhost::integer(2));
                                           fr.line(2);
                                           if (bind_c) fr.set_fast(2, pyhost::integer(3));
                                           fr.line(3);
                                           PyObject *a = load_fast(fr, 0, "a");
                                           PyObject *b = load_fast(fr, 1, "b");
                                           PyObject *c = load_fast(fr, 2, "c");
                                           return Ref(PyTuple_Pack(3, a, b, c));
                                       }),
                                       globals_);
    Ref twenty = pyhost::integer(20);
    struct Case {
        const char *what;
        bool bind_c;
        std::function<void(PyFrameObject *)> at_stop;
        const char *result;
    } const cases[] = {
        {"edit alone", true, [&](PyFrameObject *f) { set_local(f, "b", twenty); }, "(1, 2, 3)"},
        {"edit, write back", true,
         [&](PyFrameObject *f) {
             set_local(f, "b", twenty);
             PyFrame_LocalsToFast(f, 0);
         },
         "(1, 20, 3)"},
        {"an argument", true,
         [&](PyFrameObject *f) {
             set_local(f, "a", pyhost::str("A"));
             PyFrame_LocalsToFast(f, 0);
         },
         "('A', 2, 3)"},
        {"deleted key, no clear", true,
         [&](PyFrameObject *f) {
             PyDict_DelItemString(f_locals(f), "c");
             PyFrame_LocalsToFast(f, 0);
         },
         "(1, 2, 3)"},
        {"deleted key, clear", true,
         [&](PyFrameObject *f) {
             PyDict_DelItemString(f_locals(f), "c");
             PyFrame_LocalsToFast(f, 1);
         },
         "UnboundLocalError: local variable 'c' referenced before assignment"},
        {"read again before the write-back", true,
         [&](PyFrameObject *f) {
             set_local(f, "b", twenty);
             f_locals(f);
             PyFrame_LocalsToFast(f, 0);
         },
         "(1, 2, 3)"},
        {"a name the code does not have", true,
         [&](PyFrameObject *f) {
             set_local(f, "zz", pyhost::integer(99));
             PyFrame_LocalsToFast(f, 1);
             EXPECT_EQ("99", pyhost::repr(PyDict_GetItemString(f_locals(f), "zz")));
         },
         "(1, 2, 3)"},
        {"an unbound local bound through the dict", false,
         [&](PyFrameObject *f) {
             EXPECT_EQ(nullptr, PyDict_GetItemString(f_locals(f), "c"));
             set_local(f, "c", pyhost::integer(30));
             PyFrame_LocalsToFast(f, 0);
         },
         "(1, 2, 30)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bind_c = c.bind_c;
        EXPECT_EQ(c.result, run(target, c.at_stop, {1}));
    }
}

// A Python-level trace function (sys.settrace) needs no write-back of its own: the
// interpreter's wrapper refreshes f_locals before each call and writes it back, with
// clear, after it.
TEST_F(LocalsFactsTest, SettraceFunctionsGetTheWriteBackWithClear) {
    CodeSpec cs = code_spec("target", 1, {"a", "b"}, 1);
    Ref target = pyhost::make_function(pyhost::make_code(cs, [&](Frame &fr) -> Ref {
                                           fr.line(1);
                                           fr.set_fast(1, pyhost::integer(2));
                                           fr.line(3);
                                           PyObject *a = load_fast(fr, 0, "a");
                                           PyObject *b = load_fast(fr, 1, "b");
                                           return Ref(PyTuple_Pack(2, a, b));
                                       }),
                                       globals_);
    struct Case {
        const char *what;
        bool del;
        const char *result;
    } const cases[] = {
        {"edited", false, "(1, 20)"},
        {"deleted", true, "UnboundLocalError: local variable 'b' referenced before assignment"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref tracer;
        tracer = pyhost::native("tracer", [&](PyObject *args) -> PyObject * {
            PyFrameObject *f = (PyFrameObject *)PyTuple_GET_ITEM(args, 0);
            if (!strcmp(PyString_AS_STRING(PyTuple_GET_ITEM(args, 1)), "line") && f->f_lineno == 3) {
                // f->f_locals, not the attribute: the wrapper has just refreshed it.
                if (c.del)
                    PyDict_DelItemString(f->f_locals, "b");
                else
                    PyDict_SetItemString(f->f_locals, "b", pyhost::integer(20));
            }
            Py_INCREF(tracer.get());
            return tracer.get();
        });
        pyhost::settrace(tracer);
        Ref r = pyhost::call_from_c(target, pyhost::args({1}));
        pyhost::settrace(nullptr);
        EXPECT_EQ(c.result, r ? pyhost::repr(r) : pyhost::fetch_error());
        tracer = Ref();
    }
}

// The same f_locals dict each time, and a function frame has none until it is asked for.
TEST_F(LocalsFactsTest, FLocalsIsOneDictMadeOnDemand) {
    CodeSpec cs = code_spec("target", 1, {"a"}, 1);
    Ref target = pyhost::make_function(pyhost::make_code(cs, [&](Frame &fr) -> Ref {
                                           fr.line(3);
                                           return Ref();
                                       }),
                                       globals_);
    EXPECT_EQ("None", run(target, [&](PyFrameObject *f) {
                  EXPECT_EQ(nullptr, f->f_locals);
                  PyObject *first = f_locals(f);
                  EXPECT_EQ(first, f->f_locals);
                  EXPECT_EQ(first, f_locals(f));
              }, {1}));
}

// outer(): 1 x = 1; y = 2 (x captured by inner, which returns x); 3 stop;
// return (inner(), x, y). inner's own frame stops at its line 3 as well.
TEST_F(LocalsFactsTest, CellAndFreeVariablesAreWrittenBackIntoTheirCells) {
    CodeSpec inner_cs = code_spec("inner", 1, {});
    inner_cs.freevars = {"x"};
    bool stop_in_inner = false;
    Ref inner_code = pyhost::make_code(inner_cs, [&](Frame &fr) -> Ref {
        if (stop_in_inner) fr.line(3);
        return Ref::borrow(load_deref(fr, 0, "x"));
    });
    CodeSpec outer_cs = code_spec("outer", 1, {"y", "inner"});
    outer_cs.cellvars = {"x"};
    Ref outer = pyhost::make_function(pyhost::make_code(outer_cs, [&](Frame &fr) -> Ref {
                                          fr.line(1);
                                          PyCell_Set(fr.cell(0), pyhost::integer(1));
                                          fr.set_fast(0, pyhost::integer(2));
                                          Ref fn = pyhost::make_function(inner_code, fr.globals());
                                          PyFunction_SetClosure(fn, pyhost::tuple({Ref::borrow(fr.cell(0))}));
                                          fr.set_fast(1, fn);
                                          if (!stop_in_inner) fr.line(3);
                                          Ref got = fr.call(fn);
                                          PyObject *x = load_deref(fr, 0, "x");
                                          return Ref(PyTuple_Pack(3, got.get(), x, fr.fast(0)));
                                      }),
                                      globals_);
    struct Case {
        const char *what;
        bool in_inner;
        std::function<void(PyFrameObject *)> at_stop;
        const char *result;
    } const cases[] = {
        {"cell and locals listed", false,
         [&](PyFrameObject *f) {
             PyObject *d = f_locals(f);
             EXPECT_EQ("1", pyhost::repr(PyDict_GetItemString(d, "x")));
             EXPECT_EQ("2", pyhost::repr(PyDict_GetItemString(d, "y")));
         },
         "(1, 1, 2)"},
        {"cell written back", false,
         [&](PyFrameObject *f) {
             set_local(f, "x", pyhost::integer(10));
             PyFrame_LocalsToFast(f, 0);
         },
         "(10, 10, 2)"},
        {"cell emptied with clear", false,
         [&](PyFrameObject *f) {
             PyDict_DelItemString(f_locals(f), "x");
             PyFrame_LocalsToFast(f, 1);
         },
         "NameError: free variable 'x' referenced before assignment in enclosing scope"},
        {"free variable listed and written back into the shared cell", true,
         [&](PyFrameObject *f) {
             EXPECT_EQ("1", pyhost::repr(PyDict_GetItemString(f_locals(f), "x")));
             set_local(f, "x", pyhost::str("changed-in-inner"));
             PyFrame_LocalsToFast(f, 0);
         },
         "('changed-in-inner', 'changed-in-inner', 2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stop_in_inner = c.in_inner;
        EXPECT_EQ(c.result, run(outer, c.at_stop));
    }
}

// Module-level code: f_locals is f_globals; an edit is an edit of the globals, and
// the write-back, even with clear, changes and deletes nothing.
TEST_F(LocalsFactsTest, ModuleLevelLocalsAreTheGlobals) {
    std::string seen;
    Ref r = pyhost::run_script("/src/prog.py", "prog.py", [&](Frame &fr) -> Ref {
        PyDict_SetItemString(fr.globals(), "g", pyhost::integer(1));
        gAtStop = nullptr;
        PyFrameObject *f = fr.frame();
        EXPECT_EQ(f->f_globals, f_locals(f));
        EXPECT_EQ(0, f->f_code->co_nlocals);
        PyDict_SetItemString(f_locals(f), "g", pyhost::integer(5));
        PyFrame_LocalsToFast(f, 1);
        seen = pyhost::repr(PyDict_GetItemString(fr.globals(), "g"));
        PyDict_DelItemString(fr.globals(), "g");
        return Ref();
    });
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ("5", seen);
}

}  // namespace
