// Shared by the breakpoint tests: a fixture that runs traced programs and records
// their stops, real files in a temporary directory, and access to the tracer's
// state record and internal functions inside the loaded module.
#ifndef QUARNEL_TESTS_BREAKPOINTS_TESTUTIL_H
#define QUARNEL_TESTS_BREAKPOINTS_TESTUTIL_H

#include "testlib/hosttest.h"

#include "module/tracer.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bptest {

using pyhost::Frame;
using pyhost::Ref;

inline void *module_handle() {
    static void *handle = nullptr;
    if (!handle) {
        load_tracer_module();
        handle = dlopen(QUARNEL_MODULE_DIR "/quarnel25pydebug.so", RTLD_NOW | RTLD_NOLOAD);
    }
    return handle;
}

// A symbol of the loaded module (C++ names given mangled).
template <class T>
T *module_symbol(const char *name) {
    void *handle = module_handle();
    return handle ? reinterpret_cast<T *>(dlsym(handle, name)) : nullptr;
}

inline TracerState &state() { return *module_symbol<TracerState>("gSelf"); }

using BreakHereFn = short(PyFrameObject *, int);
using FindModuleFn = const char *(const char *);
using ResolveFn = void(const char *);
using XferFn = void(PyObject *);
inline BreakHereFn *break_here_fn() { return module_symbol<BreakHereFn>("_Z19__tracer_break_hereP6_framei"); }
inline FindModuleFn *find_module_fn() { return module_symbol<FindModuleFn>("_Z20__tracer_find_modulePKc"); }
inline ResolveFn *resolve_fn() { return module_symbol<ResolveFn>("_Z29__tracer_resolve_bp_filenamesPKc"); }
inline XferFn *xfer_fn() { return module_symbol<XferFn>("_Z24__tracer_xfer_module_bpsP7_object"); }

// The registered name that loaded_modules holds for a key, or "" when there is none.
inline std::string loaded_module(const std::string &key) {
    CU_HashTable *t = &state().loaded_modules;
    CU_HashEntry *e = t->find(t, key.c_str());
    return e && e->value ? std::string((const char *)e->value) : std::string();
}
inline bool has_loaded_module_key(const std::string &key) {
    CU_HashTable *t = &state().loaded_modules;
    return t->find(t, key.c_str()) != nullptr;
}

// The breakpoint records of a line, in chain order.
inline std::vector<Breakpoint *> chain(int lineno) {
    std::vector<Breakpoint *> out;
    int32_t key = lineno;
    CU_HashTable *t = &state().breakpoints;
    CU_HashEntry *e = t->find(t, &key);
    for (Breakpoint *bp = e ? (Breakpoint *)e->value : nullptr; bp; bp = bp->next_on_line) out.push_back(bp);
    return out;
}

// Counts the stat calls made by the module's file operations cache.
struct StatCounter {
    static int &count() {
        static int n = 0;
        return n;
    }
    static int counting_stat(const char *path, struct stat *st) {
        ++count();
        return ::stat(path, st);
    }
    using SetStatFn = void(FileOpsStatFn);
    StatCounter() {
        count() = 0;
        module_symbol<SetStatFn>("__fileops_set_stat")(&counting_stat);
    }
    ~StatCounter() { module_symbol<SetStatFn>("__fileops_set_stat")(nullptr); }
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

// Runs programs under the tracer, with a line callback that records every stop.
class BreakpointTest : public ModuleTest {
protected:
    static constexpr int kAllDepths = 0xffffff;

    // init with a recording line callback; the tracer then runs freely until
    // a breakpoint stops it.
    void start_tracer(int resolve_bp_files, int optimize_no_bps = 0) {
        line_cb_ = pyhost::native("line_cb", [this](PyObject *args) -> PyObject * {
            Stop stop;
            PyFrameObject *frame = (PyFrameObject *)PyTuple_GetItem(args, 0);
            stop.line = frame->f_lineno;
            if (PyTuple_Size(args) != 2 || !decode_lists(PyTuple_GetItem(args, 1), &stop))
                ADD_FAILURE() << "line_cb called with unexpected arguments";
            stops.push_back(stop);
            if (on_stop) on_stop(frame);
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        });
        PyObject *n = noop();
        ok("init", {0, optimize_no_bps, 0, 0, resolve_bp_files, n, line_cb_, n, n, n, nullptr, builtin_import()});
        ok("continue_run");
    }

    // Runs `body` as the script `file`, tracing from its first statement.
    Ref run(const std::string &file, pyhost::Body body) {
        Ref start = pyhost::getattr(mod(), "start_trace");
        Ref r = pyhost::run_script(file.c_str(), file, [&](Frame &f) -> Ref {
            f.call(start, {0, kAllDepths});
            return body(f);
        });
        if (!r) ADD_FAILURE() << "the program failed: " << pyhost::fetch_error();
        ok("stop_trace");
        return r;
    }

    // Calls a module method from inside a program, as client code would.
    Ref from_program(Frame &f, const char *method, std::initializer_list<pyhost::Arg> items) {
        Ref fn = pyhost::getattr(mod(), method);
        return f.call(fn, items);
    }

    // A function of the program that is not left behind in its (long-lived) globals.
    static Ref def(Frame &f, const pyhost::CodeSpec &cs, pyhost::Body body) {
        Ref fn = f.def(cs, std::move(body));
        if (PyDict_DelItemString(f.globals(), cs.name.c_str()) != 0) PyErr_Clear();
        return fn;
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

    void ReleaseBeforeCheck() override {
        ModuleTest::ReleaseBeforeCheck();
        on_stop = nullptr;
        line_cb_ = Ref();
    }

    std::vector<Stop> stops;
    std::function<void(PyFrameObject *)> on_stop;
    TempDir tmp;

private:
    Ref line_cb_;
};

}  // namespace bptest

#endif  // QUARNEL_TESTS_BREAKPOINTS_TESTUTIL_H
