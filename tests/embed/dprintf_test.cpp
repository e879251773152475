// Debug output: goes to whatever sys.stderr is, any object with a write
// method, and never disturbs a pending error.
#include "embed.h"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

// The module's own entry points, from the build the harness imported (its
// globals are its own: a second copy in the program would be another flag).
void *module_symbol(const char *name) {
    static void *handle = dlopen(QUARNEL_EMBED_MODULE_DIR "/quarnel25pydebug.so", RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}
int use_dprintf() { return *static_cast<int *>(module_symbol("gUseDPrintf")); }
void do_dprintfv(const char *format, va_list args) {
    reinterpret_cast<void (*)(const char *, va_list)>(module_symbol("do_dprintfv"))(format, args);
}
__attribute__((format(printf, 1, 2))) void do_dprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    do_dprintfv(format, args);
    va_end(args);
}

// Streams made in Python: a StringIO, a writer that is no file, one whose
// write raises (after recording the text).
const char *kStreams = R"(
import cStringIO, sys
saved = sys.stderr
class Writer(object):
    def __init__(self, fail):
        self.text, self.fail = '', fail
    def write(self, text):
        self.text += text
        if self.fail:
            raise IOError('write failed')
    def getvalue(self):
        return self.text
streams = {'capture': cStringIO.StringIO(), 'writer': Writer(False), 'failing': Writer(True)}
)";

class DPrintf : public ::testing::Test {
    // Each run of an accounted body opens its own streams and puts sys.stderr back.
protected:
    void open_streams() {
        ns_ = embed::run(kStreams, "streams.py");
        ASSERT_NE(nullptr, ns_) << embed::error_text();
    }
    void close_streams() {
        if (ns_ != nullptr) {
            PySys_SetObject(const_cast<char *>("stderr"), PyDict_GetItemString(ns_, "saved"));
            Py_DECREF(ns_);
        }
        ns_ = nullptr;
    }
    // Makes the named stream sys.stderr ("none" removes it); returns it.
    PyObject *use(const std::string &name) {
        PyObject *sys_dict = PyModule_GetDict(PyImport_AddModule("sys"));
        if (name == "none") {
            if (PyDict_GetItemString(sys_dict, "stderr") != nullptr)
                PyDict_DelItemString(sys_dict, "stderr");
            return nullptr;
        }
        PyObject *stream = PyDict_GetItemString(PyDict_GetItemString(ns_, "streams"), name.c_str());
        PySys_SetObject(const_cast<char *>("stderr"), stream);
        return stream;
    }
    std::string text(const std::string &name) {
        PyObject *stream = PyDict_GetItemString(PyDict_GetItemString(ns_, "streams"), name.c_str());
        PyObject *v = PyObject_CallMethod(stream, const_cast<char *>("getvalue"), nullptr);
        std::string s = v != nullptr && PyString_Check(v) ? PyString_AsString(v) : "<error>";
        Py_XDECREF(v);
        return s;
    }
    PyObject *ns_ = nullptr;
};

TEST_F(DPrintf, IsOffByDefault) {
    embed::accounted([] {
        ASSERT_NE(nullptr, module_symbol("gUseDPrintf")) << dlerror();
        ASSERT_NE(nullptr, module_symbol("do_dprintf"));
        EXPECT_EQ(0, use_dprintf());
    });
}

// Each stream gets the formatted text, without a newline; a failing write
// and a missing sys.stderr leave no error.
TEST_F(DPrintf, WritesTheFormattedTextToWhateverSysStderrIs) {
    embed::accounted([this] {
        struct Case {
            const char *stream;
            const char *expected;
        };
        for (Case c : {Case{"capture", "line 42 of /src/app.py\n7%"},
                       Case{"writer", "line 42 of /src/app.py\n7%"},
                       Case{"failing", "line 42 of /src/app.py\n7%"},
                       Case{"none", ""}}) {
            SCOPED_TRACE(c.stream);
            open_streams();
            use(c.stream);
            do_dprintf("line %d of %s", 42, "/src/app.py");
            do_dprintf("%s", "\n");
            do_dprintf("%d%%", 7);
            EXPECT_EQ(nullptr, PyErr_Occurred());
            PyErr_Clear();
            if (std::string(c.stream) != "none") {
                EXPECT_EQ(c.expected, text(c.stream));
            }
            for (const char *other : {"capture", "writer", "failing"}) {
                if (std::string(other) != c.stream) {
                    EXPECT_EQ("", text(other)) << other;
                }
            }
            close_streams();
        }
    });
}

// The pending exception, its value and traceback, survive whatever happens to
// the output.
TEST_F(DPrintf, PendingExceptionIsPreserved) {
    embed::accounted([this] {
        for (const char *stream : {"capture", "failing", "none"}) {
            SCOPED_TRACE(stream);
            open_streams();
            ASSERT_EQ(nullptr, embed::run("def boom():\n    raise ValueError('boom')\nboom()\n", "boom.py"));
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            ASSERT_NE(nullptr, tb);
            Py_INCREF(type);
            Py_XINCREF(value);
            Py_INCREF(tb);
            PyErr_Restore(type, value, tb);  // ours stay, to compare with afterwards
            use(stream);
            do_dprintf("while handling %s", "boom");
            PyObject *type2, *value2, *tb2;
            PyErr_Fetch(&type2, &value2, &tb2);
            EXPECT_EQ(type, type2);
            EXPECT_EQ(value, value2);
            EXPECT_EQ(tb, tb2);
            for (PyObject *o : {type, value, tb, type2, value2, tb2}) Py_XDECREF(o);
            if (std::string(stream) != "none") {
                EXPECT_EQ("while handling boom", text(stream));
            }
            close_streams();
        }
    });
}

// do_dprintf itself, variadic, as the module's callers use it; the tests
// above go through do_dprintfv.
void forward(const char *format, long n) {
    reinterpret_cast<void (*)(const char *, ...)>(module_symbol("do_dprintf"))(format, "depth", n);
}

TEST_F(DPrintf, TheVariadicEntryPoint) {
    embed::accounted([this] {
        open_streams();
        use("capture");
        forward("%s=%ld", 12L);
        EXPECT_EQ("depth=12", text("capture"));
        close_streams();
    });
}

}  // namespace
