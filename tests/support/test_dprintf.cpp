// Debug output: goes to whatever sys.stderr is, and never disturbs a pending error.
#include "testlib/hosttest.h"

#include "support/dprintf.h"

#include <string>

using pyhost::Ref;

namespace {

// Drives do_dprintf and do_dprintfv against a captured stream, a scripted writer object and a
// missing sys.stderr, then checks the text that arrived and the error state left behind. The
// fixture saves sys.stderr before the reference snapshot, so holding it does not count as a
// change. Tests may then replace or delete the entry through install_writer and remove_stderr. The
// release hook puts the stream back before it drops the writer, and the destructor restores it
// once more.
class DPrintfTest : public HostTest {
protected:
    void PrepareBeforeSnapshot() override { saved_stderr_ = Ref::borrow(PySys_GetObject((char *)"stderr")); }
    void ReleaseBeforeCheck() override {
        if (saved_stderr_) PySys_SetObject((char *)"stderr", saved_stderr_.get());
        writer_ = Ref();
        written_.clear();
    }
    ~DPrintfTest() override {
        if (saved_stderr_) PySys_SetObject((char *)"stderr", saved_stderr_.get());
    }

    static void remove_stderr() {
        Ref sys(PyImport_ImportModule("sys"));
        ASSERT_TRUE(sys);
        PyObject *dict = PyModule_GetDict(sys.get());
        // Deleting an absent key would raise KeyError, so the entry is looked up first and a
        // second removal does nothing.
        if (PyDict_GetItemString(dict, "stderr")) {
            ASSERT_EQ(0, PyDict_DelItemString(dict, "stderr"));
        }
        ASSERT_EQ(nullptr, PySys_GetObject((char *)"stderr"));
    }

    // An object with a write method, not a file and not the host's capture. When
    // `fail` is set its write raises.
    void install_writer(bool fail) {
        writer_ = pyhost::new_module("writer", nullptr);
        // The callable captures this and appends to written_, so it must not be called once the
        // fixture is gone.
        Ref write = pyhost::native("write", [this, fail](PyObject *args) -> PyObject * {
            PyObject *text = PyTuple_GetItem(args, 0);
            if (text && PyString_Check(text)) written_ += PyString_AsString(text);
            // The text is recorded before the error is raised, so a test can tell a write that was
            // attempted and failed from one that never happened.
            if (fail) {
                PyErr_SetString(PyExc_IOError, "write failed");
                return nullptr;
            }
            Py_RETURN_NONE;
        });
        ASSERT_EQ(0, PyObject_SetAttrString(writer_.get(), "write", write.get()));
        ASSERT_EQ(0, PySys_SetObject((char *)"stderr", writer_.get()));
    }

    Ref saved_stderr_;
    Ref writer_;
    std::string written_;
};

TEST_F(DPrintfTest, IsOffByDefault) { EXPECT_EQ(0, gUseDPrintf); }

TEST_F(DPrintfTest, WritesTheFormattedTextToSysStderrWithoutANewline) {
    pyhost::Capture cap = pyhost::Capture::stderr_();
    do_dprintf("line %d of %s", 42, "/src/app.py");
    EXPECT_EQ("line 42 of /src/app.py", cap.text());
    do_dprintf("%s", "\n");
    do_dprintf("%d%%", 7);
    // The capture accumulates: the newline appears only because it was passed as an argument, and
    // %d%% with 7 adds "7%".
    EXPECT_EQ("line 42 of /src/app.py\n7%", cap.text());
    EXPECT_NO_PY_ERROR();
}

TEST_F(DPrintfTest, AnyObjectWithAWriteMethodReceivesTheText) {
    install_writer(false);
    do_dprintf("frame %s at %d", "<module>", 3);
    EXPECT_EQ("frame <module> at 3", written_);
    EXPECT_NO_PY_ERROR();
}

TEST_F(DPrintfTest, MissingStderrWritesNothingAndLeavesNoError) {
    install_writer(false);  // would record anything written despite the removal
    remove_stderr();
    do_dprintf("lost %d", 1);
    EXPECT_EQ("", written_);
    EXPECT_EQ(nullptr, PyErr_Occurred());
}

TEST_F(DPrintfTest, FailingWriteIsDiscarded) {
    install_writer(true);
    do_dprintf("x");
    EXPECT_EQ("x", written_);
    EXPECT_EQ(nullptr, PyErr_Occurred());
}

// The pending exception survives whatever happens to the output.
TEST_F(DPrintfTest, PendingExceptionIsPreserved) {
    enum Stream { kCapture, kFailingWrite, kNoStderr };
    for (Stream stream : {kCapture, kFailingWrite, kNoStderr}) {
        SCOPED_TRACE(stream);
        Ref ran = pyhost::run_script("/src/boom.py", "boom.py", [](pyhost::Frame &f) -> Ref {
            f.line(1);
            f.raise(PyExc_ValueError, "boom");
        });
        ASSERT_FALSE(ran);
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        ASSERT_NE(nullptr, type);
        ASSERT_NE(nullptr, tb);
        // PyErr_Fetch cleared the indicator and handed over one reference to each object, and
        // PyErr_Restore takes one back. The extra references keep the three pointers valid for the
        // comparison even if the call under test drops the exception.
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        PyErr_Restore(type, value, tb);  // ours stay, to compare with afterwards

        {
            pyhost::Capture cap = pyhost::Capture::stderr_();
            // Both replacements come after the capture is installed, so they override it for this
            // pass.
            if (stream == kFailingWrite) install_writer(true);
            if (stream == kNoStderr) remove_stderr();
            do_dprintf("while handling %s", "boom");
            // The text has to be read inside this block, because the capture ends with it.
            if (stream == kCapture) {
                EXPECT_EQ("while handling boom", cap.text());
            }
        }

        PyObject *type2, *value2, *tb2;
        PyErr_Fetch(&type2, &value2, &tb2);
        EXPECT_EQ(type, type2);
        EXPECT_EQ(value, value2);
        EXPECT_EQ(tb, tb2);
        // Two references are held by now, one from the second fetch and one from the increments
        // above, so each set is released separately.
        Py_XDECREF(type2);
        Py_XDECREF(value2);
        Py_XDECREF(tb2);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        // The next pass must start from the original stream, and the writer can go only after
        // sys.stderr stops naming it.
        PySys_SetObject((char *)"stderr", saved_stderr_.get());
        writer_ = Ref();
    }
}

// do_dprintfv takes a va_list from a caller's own variadic function.
void forward(const char *format, ...) {
    va_list args;
    va_start(args, format);
    do_dprintfv(format, args);
    va_end(args);
}

TEST_F(DPrintfTest, VariadicListFormOfTheEntryPoint) {
    pyhost::Capture cap = pyhost::Capture::stderr_();
    // The L suffix matters: %ld reads a long, and variadic arguments are not converted to match
    // the format.
    forward("%s=%ld", "depth", 12L);
    EXPECT_EQ("depth=12", cap.text());
}

}  // namespace
