// A console debugger client in a few native callbacks: it debugs a small program of
// three files under quarnel25pydebug, printing every stop with its source line and
// answering it as a person at the console would.
//
//   /demo/main.py                          /demo/geometry.py
//     1  import geometry                     1  def area(w, h):
//     2                                      2      a = w * h
//     3  def area_sum(items):                3      return a
//     4      total = 0
//     5      for w, h in items:            /demo/report.py
//     6          total += geometry.area(w, h)  1  def check(total):
//     7      return total                    2      if total > 40:
//     8                                      3          raise ValueError('total %d is too large' % total)
//     9  def main():
//    10      sizes = [(1, 2), (3, 4), (5, 6)]
//    11      result = area_sum(sizes)
//    12      print 'total', result
//    13      import report
//    14      report.check(result)
//    15
//    16  main()
//
// It then runs the same session twice more, its output set aside, and checks that the
// last leaves the reference total, the live objects and the module's heap blocks as it
// found them: a client connects many times in one process.
#include "faults/alloc_seam.h"
#include "pyhost/pyhost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using pyhost::Frame;
using pyhost::Ref;

namespace {

const std::map<std::string, std::vector<std::string>> kSources = {
    {"/demo/main.py",
     {"import geometry", "", "def area_sum(items):", "    total = 0", "    for w, h in items:",
      "        total += geometry.area(w, h)", "    return total", "", "def main():",
      "    sizes = [(1, 2), (3, 4), (5, 6)]", "    result = area_sum(sizes)", "    print 'total', result",
      "    import report", "    report.check(result)", "", "main()"}},
    {"/demo/geometry.py", {"def area(w, h):", "    a = w * h", "    return a"}},
    {"/demo/report.py",
     {"def check(total):", "    if total > 40:", "        raise ValueError('total %d is too large' % total)"}},
};

PyObject *gTracer = nullptr;

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::string source_line(PyFrameObject *f) {
    auto it = kSources.find(PyString_AsString(f->f_code->co_filename));
    int n = f->f_lineno;
    if (it == kSources.end() || n < 1 || n > (int)it->second.size()) return "";
    std::string s = it->second[n - 1];
    return s.substr(s.find_first_not_of(' '));
}

Ref tracer(const char *method, std::initializer_list<pyhost::Arg> args = {}) {
    Ref r = pyhost::call_method(gTracer, method, args);
    if (!r) std::fprintf(stderr, "%s failed: %s\n", method, pyhost::fetch_error().c_str());
    return r;
}

// The client's answer to one stop: what it does, then the command it gives.
struct Answer {
    std::function<void(PyFrameObject *)> act;  // may be empty
    const char *command;
};

// The session, stop by stop; after the last one the client continues.
std::vector<Answer> session() {
    auto show = [](const char *names) {
        return [names](PyFrameObject *f) {
            Ref locals = pyhost::getattr((PyObject *)f, "f_locals");
            std::string text;
            for (const char *p = names; *p;) {
                std::string name;
                while (*p && *p != ' ') name += *p++;
                while (*p == ' ') p++;
                PyObject *v = PyDict_GetItemString(locals, name.c_str());
                text += (text.empty() ? "" : ", ") + name + " = " + (v ? pyhost::repr(v) : "<unbound>");
            }
            std::printf("         %s\n", text.c_str());
        };
    };
    return {
        {nullptr, "step_into"},   // main.py:11, breakpoint #1
        {nullptr, "step_over"},   // area_sum:4
        {nullptr, "step_over"},   // area_sum:5
        {nullptr, "step_into"},   // area_sum:6, into geometry.area
        {show("w h"), "step_out"},  // area:2
        {nullptr, "continue_run"},  // the return of area
        {show("w h"), "step_over"},  // breakpoint #2, w == 3
        {[](PyFrameObject *f) {
             Ref locals = pyhost::getattr((PyObject *)f, "f_locals");
             std::printf("         a = %s; the client sets a = 100 and writes it back (locals_to_fast)\n",
                         pyhost::repr(PyDict_GetItemString(locals, "a")).c_str());
             PyDict_SetItemString(locals, "a", pyhost::integer(100));
             tracer("locals_to_fast", {(PyObject *)f});
         },
         "continue_run"},  // area:3
        {show("total"), "continue_run"},  // area_sum:7, temporary breakpoint #3
        // report.py:3: the exception is reported again in each caller it passes; the
        // client has seen where it was raised and asks not to hear of that place again.
        {[](PyFrameObject *f) {
             std::printf("         the client ignores this raise from now on (ignore_exception_loc)\n");
             tracer("ignore_exception_loc", {PyString_AsString(f->f_code->co_filename), f->f_lineno, 1});
         },
         "continue_run"},
    };
}

std::vector<Answer> gAnswers;
size_t gNext = 0;

// "  #3 main.py:7 deleted" lines for the breakpoints changed since the last stop.
void print_changes(PyObject *lists) {
    if (!lists || !PyTuple_Check(lists) || PyTuple_Size(lists) != 2) return;
    PyObject *deleted = PyTuple_GetItem(lists, 0), *changed = PyTuple_GetItem(lists, 1);
    for (Py_ssize_t i = 0; i < PyList_Size(deleted); i++)
        std::printf("         breakpoint #%ld deleted\n", PyInt_AsLong(PyList_GetItem(deleted, i)));
    for (Py_ssize_t i = 0; i < PyList_Size(changed); i++) {
        PyObject *t = PyList_GetItem(changed, i);  // (file, line, id, enabled, temporary, cond, ignore, hits)
        std::printf("         breakpoint #%ld %s:%ld%s, hits %ld\n", PyInt_AsLong(PyTuple_GetItem(t, 2)),
                    base_name(PyString_AsString(PyTuple_GetItem(t, 0))).c_str(),
                    PyInt_AsLong(PyTuple_GetItem(t, 1)),
                    PyTuple_GetItem(t, 5) == Py_None
                        ? ""
                        : (std::string(" if ") + PyString_AsString(PyTuple_GetItem(t, 5))).c_str(),
                    PyInt_AsLong(PyTuple_GetItem(t, 7)));
    }
}

PyObject *stop(const char *kind, PyObject *args, const std::string &extra = "") {
    PyFrameObject *f = (PyFrameObject *)PyTuple_GetItem(args, 0);
    std::string where = base_name(PyString_AsString(f->f_code->co_filename)) + ":" +
                        std::to_string(f->f_lineno) + " in " + PyString_AsString(f->f_code->co_name);
    std::printf("%-9s%-26s %-34s", kind, where.c_str(), source_line(f).c_str());
    const Answer *a = gNext < gAnswers.size() ? &gAnswers[gNext++] : nullptr;
    const char *command = a ? a->command : "continue_run";
    std::printf(" > %s\n", command);
    if (!extra.empty()) std::printf("         %s\n", extra.c_str());
    print_changes(PyTuple_GetItem(args, PyTuple_Size(args) - 1));
    if (a && a->act) a->act(f);
    if (!tracer(command)) return nullptr;
    Py_RETURN_NONE;
}

// Statements of the program, played by the bodies below.
Ref def(Frame &f, const char *name, int line, std::vector<std::string> varnames, int argcount,
        pyhost::Body body) {
    pyhost::CodeSpec cs;
    cs.name = name;
    cs.firstlineno = line;
    cs.varnames = std::move(varnames);
    cs.argcount = argcount;
    return f.def(cs, std::move(body));
}

PyObject *global(Frame &f, const char *name) { return PyDict_GetItemString(f.globals(), name); }

void define_modules() {
    pyhost::define_module("geometry", "/demo/geometry.py", "/demo/geometry.py", [](Frame &m) -> Ref {
        m.line(1);
        def(m, "area", 1, {"w", "h", "a"}, 2, [](Frame &f) -> Ref {
            f.line(2);
            f.set_fast(2, pyhost::integer(pyhost::as_long(f.fast(0)) * pyhost::as_long(f.fast(1))));
            f.line(3);
            return Ref::borrow(f.fast(2));  // what the client may have written back
        });
        return Ref();
    });
    pyhost::define_module("report", "/demo/report.py", "/demo/report.py", [](Frame &m) -> Ref {
        m.line(1);
        def(m, "check", 1, {"total"}, 1, [](Frame &f) -> Ref {
            f.line(2);
            long total = pyhost::as_long(f.fast(0));
            if (total > 40) {
                f.line(3);
                Ref msg(PyString_FromFormat("total %ld is too large", total));
                f.raise_value(PyExc_ValueError, msg);
            }
            return Ref();
        });
        return Ref();
    });
}

Ref main_py(Frame &m) {
    m.line(1);
    PyDict_SetItemString(m.globals(), "geometry", m.import("geometry"));
    m.line(3);
    def(m, "area_sum", 3, {"items", "total", "w", "h"}, 1, [](Frame &f) -> Ref {
        f.line(4);
        f.set_fast(1, pyhost::integer(0));
        PyObject *items = f.fast(0);
        for (Py_ssize_t i = 0; i < PyList_Size(items); i++) {
            f.line(5);
            PyObject *item = PyList_GetItem(items, i);
            f.set_fast(2, PyTuple_GetItem(item, 0));
            f.set_fast(3, PyTuple_GetItem(item, 1));
            f.line(6);
            Ref area = pyhost::getattr(global(f, "geometry"), "area");
            Ref a = f.call(area, {f.fast(2), f.fast(3)});
            f.set_fast(1, pyhost::integer(pyhost::as_long(f.fast(1)) + pyhost::as_long(a)));
        }
        f.line(5);
        f.line(7);
        return Ref::borrow(f.fast(1));
    });
    m.line(9);
    def(m, "main", 9, {"sizes", "result", "report"}, 0, [](Frame &f) -> Ref {
        f.line(10);
        f.set_fast(0, pyhost::list({pyhost::tuple({pyhost::integer(1), pyhost::integer(2)}),
                                    pyhost::tuple({pyhost::integer(3), pyhost::integer(4)}),
                                    pyhost::tuple({pyhost::integer(5), pyhost::integer(6)})}));
        f.line(11);
        f.set_fast(1, f.call(global(f, "area_sum"), {f.fast(0)}));
        f.line(12);
        std::printf("output   total %ld\n", pyhost::as_long(f.fast(1)));
        f.line(13);
        f.set_fast(2, f.import("report"));
        f.line(14);
        f.call(pyhost::getattr(f.fast(2), "check"), {f.fast(1)});
        return Ref();
    });
    m.line(16);
    m.call(global(m, "main"));
    return Ref();
}

int run_session() {
    gAnswers = session();

    Ref line_cb = pyhost::native("line_cb", [](PyObject *a) { return stop("stop", a); });
    Ref return_cb = pyhost::native("return_cb", [](PyObject *a) { return stop("return", a); });
    Ref exception_cb = pyhost::native("exception_cb", [](PyObject *a) {
        PyObject *exc = PyTuple_GetItem(a, 1);  // (type, value, traceback)
        std::string text = PyExceptionClass_Name(PyTuple_GetItem(exc, 0));
        text = text.substr(text.rfind('.') + 1) + ": " + pyhost::str_of(PyTuple_GetItem(exc, 1));
        return stop("except", a, text + ", which no handler will catch");
    });
    Ref idle_cb = pyhost::native("idle_cb", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    Ref quit_cb = pyhost::native("quit_cb", [](PyObject *) -> PyObject * {
        std::printf("quit     the program has finished; the client disconnects\n");
        Py_RETURN_NONE;
    });
    Ref import_cb = pyhost::native("import_cb", [](PyObject *a) -> PyObject * {
        PyObject *module = PyTuple_GetItem(a, 0);
        Ref file = pyhost::getattr(module, "__file__");
        PyErr_Clear();
        // The program's own modules; start_trace also reports those loaded before it.
        std::string name = PyModule_GetName(module);
        if (file && PyString_Check(file.get()) && name != "__main__" &&
            std::string(PyString_AsString(file)).rfind("/demo/", 0) == 0)
            std::printf("import   %s (%s), reported by the import hook\n", name.c_str(),
                        base_name(PyString_AsString(file)).c_str());
        Py_RETURN_NONE;
    });
    PyObject *imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    // Idle callback off, no tracing removal, the import hook, stop on exceptions that
    // no handler catches (2), breakpoint files matched against loaded modules.
    if (!tracer("init", {0, 0, 1, 2, 1, idle_cb, line_cb, return_cb, exception_cb, quit_cb, import_cb, imp}))
        return 1;
    struct Break {
        const char *file;
        int line;
        int temporary;
        const char *cond;
    } const breaks[] = {
        {"/demo/main.py", 11, 0, nullptr},
        {"/demo/geometry.py", 2, 0, "w == 3"},
        {"/demo/main.py", 7, 1, nullptr},
    };
    std::printf("Debugging main.py; the client sets its breakpoints and runs it:\n\n");
    for (const Break &b : breaks) {
        Ref id = tracer("set_break", {b.file, b.line, 1, b.temporary, b.cond, 0});
        if (!id) return 1;
        std::printf("break    #%ld %s:%d%s%s\n", pyhost::as_long(id), base_name(b.file).c_str(), b.line,
                    b.temporary ? ", temporary" : "", b.cond ? (std::string(", if ") + b.cond).c_str() : "");
    }
    std::printf("\n");
    define_modules();
    Ref start = pyhost::getattr(gTracer, "start_trace");
    Ref continue_run = pyhost::getattr(gTracer, "continue_run");
    Ref result = pyhost::run_script("/demo/main.py", "main.py", [&](Frame &m) -> Ref {
        m.call(continue_run);
        m.call(start, {0, 0xffffff});
        return main_py(m);
    });
    if (!result) std::printf("the program ended with %s\n", pyhost::fetch_error().c_str());
    Ref imports = tracer("get_new_imports");
    if (imports) {
        std::printf("modules loaded or reloaded (get_new_imports):");
        for (Py_ssize_t i = 0; i < PyList_Size(imports); i++)
            std::printf(" %s", base_name(PyString_AsString(PyList_GetItem(imports, i))).c_str());
        std::printf("\n");
    }
    tracer("stop_trace");
    tracer("destroy");
    pyhost::forget_module("geometry");
    pyhost::forget_module("report");
    return 0;
}

// Runs a session with its output set aside.
int quiet_session() {
    std::fflush(stdout);
    int saved_stdout = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    int rc = run_session();
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    return rc;
}

int run_demo() {
    pyhost::initialize();
    pyhost::add_extension_dir(QUARNEL_MODULE_DIR);
    gTracer = PyImport_ImportModule("quarnel25pydebug");
    if (!gTracer) {
        std::fprintf(stderr, "cannot import quarnel25pydebug: %s\n", pyhost::fetch_error().c_str());
        return 1;
    }
    if (run_session() != 0) return 1;

    // What one session keeps after destroy (the callbacks init took, the names of the
    // program's code, the script's module) the next one replaces: from the second
    // session on, another one must leave everything as it found it.
    if (quiet_session() != 0) return 1;
    pyhost::RefSnapshot before = pyhost::snapshot();
    size_t blocks = faults::live_blocks();
    if (quiet_session() != 0) return 1;
    pyhost::RefSnapshot after = pyhost::snapshot();
    if (after.total != before.total || after.live != before.live || faults::live_blocks() != blocks) {
        std::fprintf(stderr,
                     "a session leaked: reference total %zd -> %zd, live objects %zu -> %zu, "
                     "heap blocks %zu -> %zu\n%s",
                     before.total, after.total, before.live, after.live, blocks,
                     faults::live_blocks(), pyhost::describe_new_objects(before).c_str());
        return 1;
    }
    std::printf("\nTwo more sessions, and the second left references, objects and heap blocks as "
                "they were.\n");
    return 0;
}

}  // namespace

int main() { return run_demo(); }
