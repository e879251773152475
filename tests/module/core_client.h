// Shared by the tracer-core tests: a console-like client made of native callbacks
// that records every stop and answers it with the next scripted command, and
// helpers that state small programs.
#ifndef QUARNEL_TESTS_CORE_CLIENT_H
#define QUARNEL_TESTS_CORE_CLIENT_H

#include "testlib/hosttest.h"

#include <functional>
#include <string>
#include <vector>

namespace coretest {

using pyhost::Frame;
using pyhost::Ref;

constexpr int kAllDepths = 0xffffff;
constexpr const char *kFile = "/tmp/quarnel_core/main.py";

inline std::string where(PyFrameObject *f) {
    return std::string(PyString_AsString(f->f_code->co_name)) + ":" + std::to_string(f->f_lineno);
}

// The name the host gives module-level code.
inline std::string module_code_name() {
    static std::string name;
    if (name.empty()) {
        Ref r = pyhost::run_script(kFile, "main.py", [](Frame &f) -> Ref {
            return pyhost::str(PyString_AsString(f.frame()->f_code->co_name));
        });
        name = r ? PyString_AsString(r.get()) : "?";
        PyErr_Clear();
    }
    return name;
}

// Expected logs name the script's frame "main"; this puts in the host's name.
inline std::vector<std::string> expect(std::vector<std::string> v) {
    for (std::string &s : v) {
        size_t p = s.find(" main:");
        if (p != std::string::npos) s.replace(p + 1, 4, module_code_name());
    }
    return v;
}

// An exception class's name without its module ("exceptions.ValueError" -> "ValueError").
inline std::string class_name(PyObject *cls) {
    std::string name = PyExceptionClass_Name(cls);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

struct InitArgs {
    int idle_period = 0;
    int optimize_no_bps = 0;
    int use_import_hook = 0;
    PyObject *import_cb = nullptr;       // None when null
    PyObject *default_import = nullptr;  // the host's __import__ when null
};

class CoreTest : public ModuleTest {
protected:
    // What the client saw: "line g:10", "return g:12", "exception g:10 ValueError",
    // "idle", "quit".
    std::vector<std::string> log;
    // One command per stop, in order ("" gives none); once they run out, `then`.
    std::vector<std::string> commands;
    std::string then = "continue_run";
    // Runs at each stop before the command; may set a Python error to fail the callback.
    std::function<void(const std::string &kind, PyFrameObject *frame)> on_stop;
    std::function<void()> on_idle, on_quit;

    Ref line_cb, return_cb, exception_cb, idle_cb, quit_cb;

    void make_callbacks() {
        if (line_cb) return;
        line_cb = pyhost::native("line_cb", [this](PyObject *a) { return stop("line", a, 2); });
        return_cb = pyhost::native("return_cb", [this](PyObject *a) { return stop("return", a, 2); });
        exception_cb =
            pyhost::native("exception_cb", [this](PyObject *a) { return stop("exception", a, 3); });
        idle_cb = pyhost::native("idle_cb", [this](PyObject *a) -> PyObject * {
            EXPECT_EQ(0, PyTuple_Size(a));
            log.push_back("idle");
            if (on_idle) on_idle();
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        });
        quit_cb = pyhost::native("quit_cb", [this](PyObject *a) -> PyObject * {
            EXPECT_EQ(0, PyTuple_Size(a));
            log.push_back("quit");
            if (on_quit) on_quit();
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        });
    }

    // init with the recording callbacks; returns init's result.
    Ref init(const InitArgs &a = InitArgs()) {
        make_callbacks();
        next_ = 0;
        PyObject *imp = a.default_import ? a.default_import : builtin_import();
        return m("init", {a.idle_period, a.optimize_no_bps, a.use_import_hook, 0, 1, idle_cb.get(),
                          line_cb.get(), return_cb.get(), exception_cb.get(), quit_cb.get(),
                          a.import_cb, imp});
    }
    void init_ok(const InitArgs &a = InitArgs()) {
        Ref r = init(a);
        if (!r) ADD_FAILURE() << "init failed: " << pyhost::fetch_error();
    }

    void PrepareBeforeSnapshot() override {
        ModuleTest::PrepareBeforeSnapshot();
        module_code_name();  // runs a script of its own: before any tracing
    }

    void ReleaseBeforeCheck() override {
        ModuleTest::ReleaseBeforeCheck();
        line_cb = return_cb = exception_cb = idle_cb = quit_cb = Ref();
        on_stop = nullptr;
        on_idle = on_quit = nullptr;
    }

    // Calls a module method from inside a program, as client code would.
    Ref call_from(Frame &f, const char *method, std::initializer_list<pyhost::Arg> items = {}) {
        Ref fn = pyhost::getattr(mod(), method);
        return f.call(fn, items);
    }

    // A function over the frame's globals, with `argcount` arguments named a0, a1, ...
    static Ref func(Frame &f, const char *name, int firstline, pyhost::Body body, int argcount = 0) {
        pyhost::CodeSpec cs;
        cs.name = name;
        cs.filename = kFile;
        cs.firstlineno = firstline;
        cs.argcount = argcount;
        for (int i = 0; i < argcount; i++) cs.varnames.push_back("a" + std::to_string(i));
        Ref code = pyhost::make_code(cs, body);
        return pyhost::make_function(code, f.globals());
    }

    // Runs `body` as the script kFile; the program's failure fails the test.
    Ref run(pyhost::Body body) {
        Ref r = pyhost::run_script(kFile, "main.py", body);
        if (!r) ADD_FAILURE() << "the program failed: " << pyhost::fetch_error();
        return r;
    }

private:
    PyObject *stop(const char *kind, PyObject *a, Py_ssize_t nargs) {
        EXPECT_EQ(nargs, PyTuple_Size(a)) << kind << " callback argument count";
        if (PyTuple_Size(a) != nargs) Py_RETURN_NONE;
        PyFrameObject *frame = (PyFrameObject *)PyTuple_GetItem(a, 0);
        EXPECT_TRUE(PyFrame_Check((PyObject *)frame));
        std::string entry = std::string(kind) + " " + where(frame);
        if (nargs == 3) {
            PyObject *exc = PyTuple_GetItem(a, 1);
            EXPECT_TRUE(PyTuple_Check(exc) && PyTuple_Size(exc) == 3);
            if (PyTuple_Check(exc) && PyTuple_Size(exc) == 3)
                entry += " " + class_name(PyTuple_GetItem(exc, 0));
        }
        PyObject *lists = PyTuple_GetItem(a, nargs - 1);
        EXPECT_TRUE(PyTuple_Check(lists) && PyTuple_Size(lists) == 2 &&
                    PyList_Check(PyTuple_GetItem(lists, 0)) &&
                    PyList_Check(PyTuple_GetItem(lists, 1)))
            << "the changed-breakpoint lists";
        log.push_back(entry);
        if (on_stop) on_stop(kind, frame);
        if (PyErr_Occurred()) return nullptr;
        std::string cmd = then;
        if (next_ < commands.size()) cmd = commands[next_++];
        if (!cmd.empty()) {
            Ref r = m(cmd.c_str());
            if (!r) return nullptr;
        }
        Py_RETURN_NONE;
    }
    size_t next_ = 0;
};

}  // namespace coretest

#endif  // QUARNEL_TESTS_CORE_CLIENT_H
