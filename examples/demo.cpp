// A console debugger client in a few native callbacks: it runs a small program
// under quarnel25pydebug, prints every stop and steps through it.
//
//     1  def square(x):
//     2      y = x * x
//     3      return y
//     4  def total(n):
//     5      s = 0
//     6      for i in range(n):
//     7          s += square(i)
//     8      return s
//     9  print total(3)
#include "pyhost/pyhost.h"

#include <cstdio>
#include <string>
#include <vector>

using pyhost::Frame;
using pyhost::Ref;

namespace {

PyObject *gTracer = nullptr;
// What the client answers at each stop, in order; "" answers nothing.
const std::vector<std::string> kCommands = {"step_into", "step_over", "step_over", "step_into",
                                            "step_over", "step_out",  "",          "step_over",
                                            "continue_run"};
size_t gNextCommand = 0;

std::string where(PyObject *frame_obj) {
    PyFrameObject *f = (PyFrameObject *)frame_obj;
    return std::string(PyString_AsString(f->f_code->co_filename)) + ":" + std::to_string(f->f_lineno) +
           " in " + PyString_AsString(f->f_code->co_name);
}

PyObject *answer(const char *what, PyObject *args) {
    std::string cmd = gNextCommand < kCommands.size() ? kCommands[gNextCommand++] : "continue_run";
    std::printf("%-8s %-30s %s\n", what, where(PyTuple_GetItem(args, 0)).c_str(),
                cmd.empty() ? "" : ("> " + cmd).c_str());
    if (!cmd.empty()) {
        Ref r = pyhost::call_method(gTracer, cmd.c_str());
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

int run_demo() {
    pyhost::initialize();
    pyhost::add_extension_dir(QUARNEL_MODULE_DIR);
    gTracer = PyImport_ImportModule("quarnel25pydebug");
    if (!gTracer) {
        std::fprintf(stderr, "cannot import quarnel25pydebug: %s\n", pyhost::fetch_error().c_str());
        return 1;
    }

    Ref line_cb = pyhost::native("line_cb", [](PyObject *a) { return answer("stop:", a); });
    Ref return_cb = pyhost::native("return_cb", [](PyObject *a) { return answer("return:", a); });
    Ref exception_cb = pyhost::native("exception_cb", [](PyObject *a) { return answer("except:", a); });
    Ref idle_cb = pyhost::native("idle_cb", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    Ref quit_cb = pyhost::native("quit_cb", [](PyObject *) -> PyObject * {
        std::printf("quit:    the program has finished; the client disconnects\n");
        Py_RETURN_NONE;
    });
    PyObject *imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    Ref r = pyhost::call_method(gTracer, "init", {0, 0, 0, 0, 1, idle_cb, line_cb, return_cb,
                                                 exception_cb, quit_cb, nullptr, imp});
    if (!r) {
        std::fprintf(stderr, "init failed: %s\n", pyhost::fetch_error().c_str());
        return 1;
    }
    Ref start = pyhost::getattr(gTracer, "start_trace");

    std::printf("Stepping through demo.py (square and total, then print total(3)):\n\n");
    Ref result = pyhost::run_script("demo.py", "demo.py", [&](Frame &f) -> Ref {
        pyhost::CodeSpec square_spec;
        square_spec.name = "square";
        square_spec.filename = "demo.py";
        square_spec.firstlineno = 1;
        square_spec.argcount = 1;
        square_spec.varnames = {"x", "y"};
        Ref square = f.def(square_spec, [](Frame &sq) -> Ref {
            sq.line(2);
            long x = pyhost::as_long(sq.arg(0));
            sq.line(3);
            return pyhost::integer(x * x);
        });
        pyhost::CodeSpec total_spec;
        total_spec.name = "total";
        total_spec.filename = "demo.py";
        total_spec.firstlineno = 4;
        total_spec.argcount = 1;
        total_spec.varnames = {"n", "s", "i"};
        Ref total = f.def(total_spec, [square](Frame &t) -> Ref {
            t.line(5);
            long n = pyhost::as_long(t.arg(0)), s = 0;
            for (long i = 0; i < n; i++) {
                t.line(6);
                t.line(7);
                s += pyhost::as_long(t.call(square, {i}));
            }
            t.line(6);
            t.line(8);
            return pyhost::integer(s);
        });
        f.call(start, {0, 0xffffff});
        f.line(9);
        Ref value = f.call(total, {3});
        std::printf("output:  %ld\n", pyhost::as_long(value));
        return Ref();
    });
    if (!result) {
        std::fprintf(stderr, "the program failed: %s\n", pyhost::fetch_error().c_str());
        return 1;
    }
    Ref s = pyhost::call_method(gTracer, "stop_trace");
    Ref d = pyhost::call_method(gTracer, "destroy");
    return 0;
}

}  // namespace

int main() { return run_demo(); }
