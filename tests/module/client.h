// The one recording client of the module tests: native callbacks that record
// every stop (as a log line and, for line stops, with the changed-breakpoint
// lists decoded) and answer it with the next scripted command, helpers that
// state small programs, and real files in a temporary directory.
#ifndef QUARNEL_TESTS_CLIENT_H
#define QUARNEL_TESTS_CLIENT_H

#include "testlib/hosttest.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace moduletest {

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
    int resolve_bp_files = 1;
};

// A temporary directory of real files (samefile stats them).
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quarnel_bp_XXXXXX";
        char *d = mkdtemp(tmpl);
        char real[PATH_MAX];
        dir_ = d && realpath(d, real) ? real : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string file(const std::string &name) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << "# " << name << "\n";
        return p;
    }
    std::string link(const std::string &name, const std::string &target) {
        std::string p = dir_ + "/" + name;
        if (symlink(target.c_str(), p.c_str()) != 0) return "";
        return p;
    }
    const std::string &path() const { return dir_; }

private:
    std::string dir_;
};

// One breakpoint data tuple of the changed-breakpoint lists.
struct BpData {
    std::string file;
    long lineno, id, enabled, temporary;
    std::string cond;  // "<None>" for None
    long ignore, hits;
    bool operator==(const BpData &o) const {
        return file == o.file && lineno == o.lineno && id == o.id && enabled == o.enabled &&
               temporary == o.temporary && cond == o.cond && ignore == o.ignore && hits == o.hits;
    }
};
inline std::ostream &operator<<(std::ostream &os, const BpData &d) {
    return os << "(" << d.file << ", " << d.lineno << ", id " << d.id << ", en " << d.enabled << ", tmp "
              << d.temporary << ", " << d.cond << ", ign " << d.ignore << ", hits " << d.hits << ")";
}

struct Stop {
    int line = 0;
    std::vector<long> fired;
    std::vector<BpData> changed;
};

inline std::string cond_text(PyObject *o) { return o == Py_None ? "<None>" : PyString_AsString(o); }

inline bool decode_lists(PyObject *lists, Stop *stop) {
    if (!lists || !PyTuple_Check(lists) || PyTuple_Size(lists) != 2) return false;
    PyObject *fired = PyTuple_GetItem(lists, 0), *changed = PyTuple_GetItem(lists, 1);
    if (!PyList_Check(fired) || !PyList_Check(changed)) return false;
    for (Py_ssize_t i = 0; i < PyList_Size(fired); i++) stop->fired.push_back(PyInt_AsLong(PyList_GetItem(fired, i)));
    for (Py_ssize_t i = 0; i < PyList_Size(changed); i++) {
        PyObject *t = PyList_GetItem(changed, i);
        if (!PyTuple_Check(t) || PyTuple_Size(t) != 8) return false;
        auto n = [&](int k) { return PyInt_AsLong(PyTuple_GetItem(t, k)); };
        stop->changed.push_back({PyString_AsString(PyTuple_GetItem(t, 0)), n(1), n(2), n(3), n(4),
                                 cond_text(PyTuple_GetItem(t, 5)), n(6), n(7)});
    }
    return true;
}

class ClientTest : public ModuleTest {
protected:
    // What the client saw: "line g:10", "return g:12", "exception g:10 ValueError",
    // "idle", "quit".
    std::vector<std::string> log;
    // The line stops, with the changed-breakpoint lists they were given.
    std::vector<Stop> stops;
    // One command per stop, in order ("" gives none); once they run out, `then`.
    std::vector<std::string> commands;
    std::string then = "continue_run";
    // Runs at each stop before the command; may set a Python error to fail the callback.
    std::function<void(const std::string &kind, PyFrameObject *frame)> on_stop;
    std::function<void()> on_idle, on_quit;
    TempDir tmp;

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
        return m("init", {a.idle_period, a.optimize_no_bps, a.use_import_hook, 0, a.resolve_bp_files,
                          idle_cb.get(), line_cb.get(), return_cb.get(), exception_cb.get(),
                          quit_cb.get(), a.import_cb, imp});
    }
    void init_ok(const InitArgs &a = InitArgs()) {
        Ref r = init(a);
        if (!r) ADD_FAILURE() << "init failed: " << pyhost::fetch_error();
    }

    // init, then run freely until a breakpoint stops; a stop takes no command
    // of its own (on_stop may give one).
    void start_tracer(int resolve_bp_files, int optimize_no_bps = 0) {
        InitArgs a;
        a.resolve_bp_files = resolve_bp_files;
        a.optimize_no_bps = optimize_no_bps;
        init_ok(a);
        then = "";
        ok("continue_run");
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

    // A function of the program that is not left behind in its (long-lived) globals.
    static Ref def(Frame &f, const pyhost::CodeSpec &cs, pyhost::Body body) {
        Ref fn = f.def(cs, std::move(body));
        if (PyDict_DelItemString(f.globals(), cs.name.c_str()) != 0) PyErr_Clear();
        return fn;
    }

    // Runs `body` as the script kFile; the program's failure fails the test.
    Ref run(pyhost::Body body) {
        Ref r = pyhost::run_script(kFile, "main.py", body);
        if (!r) ADD_FAILURE() << "the program failed: " << pyhost::fetch_error();
        return r;
    }

    // Runs `body` as the script `file`, tracing from its first statement.
    Ref run_traced(const std::string &file, pyhost::Body body) {
        Ref start = pyhost::getattr(mod(), "start_trace");
        Ref r = pyhost::run_script(file.c_str(), file, [&](Frame &f) -> Ref {
            f.call(start, {0, kAllDepths});
            return body(f);
        });
        if (!r) ADD_FAILURE() << "the program failed: " << pyhost::fetch_error();
        ok("stop_trace");
        return r;
    }

    long set_break(const std::string &file, int line, int enabled = 1, int temporary = 0,
                   const char *cond = nullptr, int ignore = 0) {
        Ref id = cond ? ok("set_break", {file, line, enabled, temporary, cond, ignore})
                      : ok("set_break", {file, line, enabled, temporary, nullptr, ignore});
        return id ? PyInt_AsLong(id) : -1;
    }

    // get_breaks(file, line) as (id, hits, ignore) triples.
    std::vector<std::vector<long>> counts(const std::string &file, int line) {
        std::vector<std::vector<long>> out;
        Ref l = ok("get_breaks", {file, line});
        for (Py_ssize_t i = 0; l && i < PyList_Size(l); i++) {
            PyObject *t = PyList_GetItem(l, i);
            out.push_back({PyInt_AsLong(PyTuple_GetItem(t, 0)), PyInt_AsLong(PyTuple_GetItem(t, 5)),
                           PyInt_AsLong(PyTuple_GetItem(t, 4))});
        }
        return out;
    }

    std::vector<int> stop_lines() const {
        std::vector<int> out;
        for (const Stop &s : stops) out.push_back(s.line);
        return out;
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
        Stop decoded;
        decoded.line = frame->f_lineno;
        EXPECT_TRUE(decode_lists(PyTuple_GetItem(a, nargs - 1), &decoded))
            << "the changed-breakpoint lists";
        if (std::string(kind) == "line") stops.push_back(decoded);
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

}  // namespace moduletest

#endif  // QUARNEL_TESTS_CLIENT_H
