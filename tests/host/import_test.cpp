// The host's import machinery against what CPython 2.5 does: sys.modules at start-up,
// __file__ of compiled and source loads, reload and its events, the arguments that
// import statements and C callers pass to __import__, and what it returns for them.
#include "testlib/hosttest.h"

#include "frameobject.h"
#include "host/src/internal.h"

#include <algorithm>
#include <string>
#include <vector>

using pyhost::EventLog;
using pyhost::Frame;
using pyhost::Ref;

namespace {

PyObject *sys_modules() { return PyImport_GetModuleDict(); }

std::string file_of(PyObject *m) {
    PyObject *f = PyModule_Check(m) ? PyDict_GetItemString(PyModule_GetDict(m), "__file__") : nullptr;
    return f ? pyhost::str_of(f) : "<none>";
}

// A dict's keys in order, as "[a, b]".
std::string sorted_keys(PyObject *d) {
    std::vector<std::string> keys;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) keys.push_back(pyhost::str_of(k));
    std::sort(keys.begin(), keys.end());
    std::string out = "[";
    for (const std::string &k : keys) out += (out.size() > 1 ? ", " : "") + k;
    return out + "]";
}

class ImportTest : public HostTest {
protected:
    void ReleaseBeforeCheck() override {
        PyEval_SetTrace(nullptr, nullptr);
        for (const std::string &name : defined_) pyhost::forget_module(name);
        defined_.clear();
        if (saved_import_) {
            PyDict_SetItemString(PyEval_GetBuiltins(), "__import__", saved_import_);
            saved_import_ = Ref();
        }
        calls.clear();
        recorder_ = Ref();
    }
    void define(const std::string &name, const char *file, pyhost::Body body = nullptr,
                const std::string &co_filename = "") {
        if (!body) body = [](Frame &) { return Ref(); };
        pyhost::define_module(name, file, co_filename, std::move(body));
        defined_.push_back(name);
    }
    // Puts a recorder in place of __import__ that writes each call's arguments as
    // text into `calls` and forwards to the host's own __import__.
    void record_import_calls(PyObject *globals_marker = nullptr) {
        PyObject *builtins = PyEval_GetBuiltins();
        saved_import_ = Ref::borrow(PyDict_GetItemString(builtins, "__import__"));
        PyObject *real = saved_import_.get();
        recorder_ = pyhost::native("__import__", [this, real, globals_marker](PyObject *a) -> PyObject * {
            std::string c = std::to_string(PyTuple_GET_SIZE(a));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); i++) {
                PyObject *x = PyTuple_GET_ITEM(a, i);
                c += " ";
                if (i == 2 && x == PyTuple_GET_ITEM(a, 1)) c += "<same>";
                else if (i > 0 && x == globals_marker) c += "<globals>";
                else if (PyDict_Check(x)) c += "dict" + sorted_keys(x);
                else c += pyhost::repr(x);
            }
            PyObject *r = PyObject_Call(real, a, nullptr);
            c += " -> " + (r ? pyhost::repr(r).substr(0, pyhost::repr(r).find(" from")) : std::string("error"));
            calls.push_back(c);
            return r;
        });
        PyDict_SetItemString(builtins, "__import__", recorder_);
    }
    std::vector<std::string> calls;

private:
    std::vector<std::string> defined_;
    Ref saved_import_, recorder_;
};

// At the first line of a program sys.modules already holds built-in modules without
// __file__, library modules under absolute ".pyc" names, a package with a __path__ list,
// and None values left by the misses of implicit relative imports in that package.
TEST_F(ImportTest, StartUpModules) {
    struct Case {
        const char *name;
        const char *what;  // "None", "built-in", or the __file__ ending
    } const cases[] = {
        {"__builtin__", "built-in"},      {"sys", "built-in"},
        {"exceptions", "built-in"},       {"__main__", "built-in"},
        {"codecs", "/codecs.pyc"},        {"encodings", "/encodings/__init__.pyc"},
        {"encodings.aliases", "/encodings/aliases.pyc"},
        {"encodings.codecs", "None"},     {"encodings.types", "None"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PyObject *m = PyDict_GetItemString(sys_modules(), c.name);
        ASSERT_NE(nullptr, m);
        std::string what = c.what;
        if (what == "None") {
            EXPECT_EQ(Py_None, m);
        } else if (what == "built-in") {
            EXPECT_TRUE(PyModule_Check(m));
            EXPECT_EQ("<none>", file_of(m));
        } else {
            std::string file = file_of(m);
            EXPECT_EQ('/', file[0]) << file;
            ASSERT_GE(file.size(), what.size());
            EXPECT_EQ(what, file.substr(file.size() - what.size()));
        }
    }
    PyObject *encodings = PyDict_GetItemString(sys_modules(), "encodings");
    Ref path = pyhost::getattr(encodings, "__path__");
    ASSERT_TRUE(path && PyList_Check(path.get()) && PyList_Size(path) == 1) << pyhost::fetch_error();
    EXPECT_EQ(file_of(encodings).substr(0, file_of(encodings).rfind('/')),
              pyhost::str_of(PyList_GetItem(path, 0)));
    // Every built-in module that is loaded has no __file__; `import` of a None entry fails.
    PyObject *names = PySys_GetObject((char *)"builtin_module_names");
    ASSERT_TRUE(names && PyTuple_Check(names));
    for (Py_ssize_t i = 0; i < PyTuple_Size(names); i++) {
        PyObject *m = PyDict_GetItemString(sys_modules(), PyString_AsString(PyTuple_GetItem(names, i)));
        if (m) {
            EXPECT_EQ("<none>", file_of(m)) << PyString_AsString(PyTuple_GetItem(names, i));
        }
    }
    Ref r(PyImport_ImportModule("encodings.codecs"));
    EXPECT_FALSE(r);
    // As in the interpreter, the message names the component that was not found.
    EXPECT_EQ("ImportError: No module named codecs", pyhost::fetch_error());
}

// __file__ names the file loaded: the ".py" on the load that compiles it, the ".pyc"
// after that (a reload, an import after removal from sys.modules), the ".py" again once
// the source was edited; relative names stay relative. The code keeps the name it was
// compiled with. Names that are not ".py" never change.
TEST_F(ImportTest, FileOfSourceAndCompiledLoads) {
    struct Case {
        const char *file;
        std::vector<std::string> steps;  // "import", "reload", "edit", "reimport"
        std::vector<std::string> files;  // __file__ after each step
    } const cases[] = {
        {"/src/hf1.py", {"import", "reload", "reimport"}, {"/src/hf1.py", "/src/hf1.pyc", "/src/hf1.pyc"}},
        {"/src/hf2.py", {"import", "reload", "edit", "reload"},
         {"/src/hf2.py", "/src/hf2.pyc", "/src/hf2.pyc", "/src/hf2.py"}},
        {"sub/hf3.py", {"import", "reload"}, {"sub/hf3.py", "sub/hf3.pyc"}},
        {"/src/hf4.pyc", {"import", "reload"}, {"/src/hf4.pyc", "/src/hf4.pyc"}},
        {"/lib/hf5.so", {"import", "reload"}, {"/lib/hf5.so", "/lib/hf5.so"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string name = std::string(c.file).substr(std::string(c.file).rfind('/') + 1);
        name = name.substr(0, name.find('.'));
        std::vector<std::string> co_filenames;
        define(name, c.file, [&](Frame &f) -> Ref {
            co_filenames.push_back(PyString_AsString(f.frame()->f_code->co_filename));
            return Ref();
        });
        Ref m;
        std::vector<std::string> files;
        for (const std::string &step : c.steps) {
            if (step == "import" || step == "reimport") {
                if (step == "reimport") PyDict_DelItemString(sys_modules(), name.c_str());
                m = Ref(PyImport_ImportModule(name.c_str()));
            } else if (step == "reload") {
                m = Ref(PyImport_ReloadModule(m));
            } else {
                pyhost::touch_module_source(name);
            }
            ASSERT_TRUE(m) << pyhost::fetch_error();
            files.push_back(file_of(m));
        }
        EXPECT_EQ(c.files, files);
        for (const std::string &cf : co_filenames) EXPECT_EQ(c.file, cf);
    }
}

// reload runs the body again as module-level code in the same module object: a call
// event of "<module>" whose f_back is the frame that called reload, the same globals
// still holding the old names; a second import of a loaded module runs nothing.
TEST_F(ImportTest, ReloadRerunsTheBodyWithACallEvent) {
    std::vector<std::string> seen;
    PyFrameObject *caller = nullptr;
    define("hrel", "/src/hrel.py", [&](Frame &f) -> Ref {
        bool old = PyDict_GetItemString(f.globals(), "VALUE") != nullptr;
        seen.push_back(std::string(old ? "again" : "first") +
                       (f.frame()->f_back == caller ? " from caller" : " from elsewhere"));
        Ref v = pyhost::integer(1);
        PyDict_SetItemString(f.globals(), "VALUE", v);
        f.line(1);
        return Ref();
    });
    EventLog log;
    Ref first, second, again;
    PyObject *reload = PyDict_GetItemString(PyEval_GetBuiltins(), "reload");
    ASSERT_NE(nullptr, reload);
    Ref r = pyhost::run_script("/src/main.py", "main.py", [&](Frame &f) -> Ref {
        caller = f.frame();
        pyhost::record_events(&log);
        first = f.import("hrel");
        second = f.import("hrel");
        again = f.call(reload, {first});
        pyhost::record_events(nullptr);
        return Ref();
    });
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ((std::vector<std::string>{"first from caller", "again from caller"}), seen);
    std::vector<std::string> module_events;
    for (const std::string &e : log.events)
        if (e.find("<module>") != std::string::npos) module_events.push_back(e);
    EXPECT_EQ((std::vector<std::string>{"call <module>:1", "line <module>:1", "return <module>:1",
                                        "call <module>:1", "line <module>:1", "return <module>:1"}),
              module_events);
}

// reload's refusals, with the interpreter's messages.
TEST_F(ImportTest, ReloadRefusals) {
    Ref subtype(_PyHost_NewSubclass("MyMod", &PyModule_Type, nullptr));
    ASSERT_TRUE(subtype);
    Ref mymod = pyhost::call(subtype, {"hmymod"});
    ASSERT_TRUE(mymod) << pyhost::fetch_error();
    PyDict_SetItemString(sys_modules(), "hmymod", mymod);
    Ref absent(PyModule_New("hmstar2"));
    struct Case {
        PyObject *arg;
        const char *error;
    } const cases[] = {
        {Py_None, "TypeError: reload() argument must be module"},
        {mymod.get(), "ImportError: No module named hmymod"},
        {absent.get(), "ImportError: reload(): module hmstar2 not in sys.modules"},
    };
    PyObject *reload = PyDict_GetItemString(PyEval_GetBuiltins(), "reload");
    for (const Case &c : cases) {
        Ref r = pyhost::call(reload, {c.arg});
        EXPECT_FALSE(r);
        EXPECT_EQ(c.error, pyhost::fetch_error());
    }
    PyDict_DelItemString(sys_modules(), "hmymod");
}

// What import statements pass to __import__ and get back from it: the name as written,
// the frame's globals and its f_locals (the same dict at module level), the from-list
// as a tuple or None, and a level only for absolute and explicitly relative imports.
TEST_F(ImportTest, StatementsCallImportWithTheInterpretersArguments) {
    define("hpa", "/src/hpa/__init__.py", [](Frame &f) {
        Ref path = pyhost::list({pyhost::str("/src/hpa")});
        PyDict_SetItemString(f.globals(), "__path__", path);
        return Ref();
    });
    define("hpa.sub", "/src/hpa/sub/__init__.py", [](Frame &f) {
        Ref path = pyhost::list({pyhost::str("/src/hpa/sub")});
        PyDict_SetItemString(f.globals(), "__path__", path);
        return Ref();
    });
    define("hpa.sub.leaf", "/src/hpa/sub/leaf.py");
    define("hpa.sibling", "/src/hpa/sibling.py");
    define("hmstar", "/src/hmstar.py");
    define("hpa.user", "/src/hpa/user.py", [](Frame &f) {
        f.import("", pyhost::tuple({pyhost::str("sibling")}), 1);
        f.import("sub", pyhost::tuple({pyhost::str("leaf")}), 1);
        return Ref();
    });
    PyObject *main_globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    record_import_calls(main_globals);
    Ref r = pyhost::run_script("/src/main.py", "main.py", [&](Frame &f) -> Ref {
        f.import("hpa.sub.leaf");
        f.import("hpa.sub", pyhost::tuple({pyhost::str("leaf")}));
        f.import("hmstar", pyhost::tuple({pyhost::str("*")}));
        f.import("hmstar", nullptr, 0);
        f.import("hpa.user");
        return Ref();
    });
    ASSERT_TRUE(r) << pyhost::fetch_error();
    EXPECT_EQ((std::vector<std::string>{
                  "4 'hpa.sub.leaf' <globals> <same> None -> <module 'hpa'",
                  "4 'hpa.sub' <globals> <same> ('leaf',) -> <module 'hpa.sub'",
                  "4 'hmstar' <globals> <same> ('*',) -> <module 'hmstar'",
                  "5 'hmstar' <globals> <same> None 0 -> <module 'hmstar'",
                  // the nested calls of the package's module body come first
                  "5 '' dict[__builtins__, __doc__, __file__, __name__] <same> ('sibling',) 1 -> <module 'hpa'",
                  "5 'sub' dict[__builtins__, __doc__, __file__, __name__] <same> ('leaf',) 1 -> <module 'hpa.sub'",
                  "4 'hpa.user' <globals> <same> None -> <module 'hpa'",
              }),
              calls);
    PyObject *hpa = PyDict_GetItemString(sys_modules(), "hpa");
    EXPECT_TRUE(PyObject_HasAttrString(hpa, "sibling"));
}

// C code that imports (PyImport_ImportModule) goes through __import__ with the globals
// of the frame running at that moment, twice, and the list ['__doc__'], so that a dotted
// name gives the leaf; with no frame running, the globals are a dict holding only
// '__builtins__', the __builtin__ module. A one-argument call works as well.
TEST_F(ImportTest, OtherCallersOfImport) {
    define("hcp", "/src/hcp/__init__.py");
    define("hcp.leaf", "/src/hcp/leaf.py");
    PyObject *main_globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    record_import_calls(main_globals);
    PyObject *no_frame_globals = nullptr;
    Ref c_import = pyhost::native("c_import", [](PyObject *a) -> PyObject * {
        return PyImport_ImportModule(PyString_AsString(PyTuple_GetItem(a, 0)));
    });
    Ref r = pyhost::run_script("/src/main.py", "main.py", [&](Frame &f) -> Ref {
        f.call(c_import, {"hcp.leaf"});
        Ref one = f.call(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"), {"hcp.leaf"});
        return Ref();
    });
    ASSERT_TRUE(r) << pyhost::fetch_error();
    Ref saved = Ref::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    Ref spy = pyhost::native("spy", [&](PyObject *a) -> PyObject * {
        no_frame_globals = PyTuple_GetItem(a, 1);
        Py_XINCREF(no_frame_globals);
        return PyObject_Call(saved, a, nullptr);
    });
    PyDict_SetItemString(PyEval_GetBuiltins(), "__import__", spy);
    Ref outside(PyImport_ImportModule("hcp.leaf"));
    PyDict_SetItemString(PyEval_GetBuiltins(), "__import__", saved);
    EXPECT_EQ((std::vector<std::string>{
                  "4 'hcp.leaf' <globals> <same> ['__doc__'] -> <module 'hcp.leaf'",
                  "1 'hcp.leaf' -> <module 'hcp'",
                  "4 'hcp.leaf' dict[__builtins__] <same> ['__doc__'] -> <module 'hcp.leaf'",
              }),
              calls);
    ASSERT_TRUE(outside) << pyhost::fetch_error();
    EXPECT_EQ(PyDict_GetItemString(sys_modules(), "hcp.leaf"), outside.get());
    ASSERT_NE(nullptr, no_frame_globals);
    ASSERT_TRUE(PyDict_Check(no_frame_globals));
    EXPECT_EQ(1, PyDict_Size(no_frame_globals));
    EXPECT_EQ(PyDict_GetItemString(sys_modules(), "__builtin__"),
              PyDict_GetItemString(no_frame_globals, "__builtins__"));
    Py_DECREF(no_frame_globals);
}

}  // namespace
