// Stand-in host: the driver API that tests, benchmarks and the demo use to state
// and run traced programs. Never included by the module's own sources.
//
// A "program" is stated in C++: code objects carry a name, a file name, real 2.5
// bytecode where the handler analysis reads it, and a body (a C++ callable) that
// plays the statements. The body talks to its Frame: it announces lines, calls
// functions, raises, enters try blocks, imports modules and starts threads, and
// the driver delivers trace events exactly as a CPython 2.5 interpreter does.
//
// Python errors travel through bodies as the C++ exception PyErrorRaised: every
// Frame operation that fails (a failing trace function, a call that raised, an
// explicit raise) has already delivered the exception event of this frame and
// then throws. The driver turns it back into "NULL with the error set" at the
// function boundary, so no C++ exception ever crosses the C API.
#ifndef PYHOST_PYHOST_H
#define PYHOST_PYHOST_H

#include "Python.h"
#include "frameobject.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace pyhost {

// ---------------------------------------------------------------- lifetime

// Creates the interpreter once per process (sys, builtins, exceptions, the main
// thread state holding the interpreter lock). Safe to call again.
void initialize();

// Directories searched, in order, for extension modules NAME.so by import.
void add_extension_dir(const std::string &dir);

// What Py_Finalize does first: calls sys.exitfunc once if it exists (errors are
// reported as the interpreter does) and removes it. The interpreter stays usable.
void run_exitfunc();

// ---------------------------------------------------------------- references

// An owned reference. Ref(p) steals p; Ref::borrow(p) takes a new reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *owned) : p_(owned) {}
    static Ref borrow(PyObject *p);
    Ref(const Ref &o);
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref o) noexcept;
    ~Ref();
    PyObject *get() const { return p_; }
    PyObject *release();  // hands the reference to the caller
    explicit operator bool() const { return p_ != nullptr; }
    operator PyObject *() const { return p_; }
    PyObject *operator->() const { return p_; }

private:
    PyObject *p_ = nullptr;
};

// Values. All return new references (never NULL except on memory exhaustion).
Ref none();
Ref str(const std::string &s);
Ref unicode(const std::string &ascii);
Ref integer(long v);
Ref boolean(bool v);
Ref tuple(std::initializer_list<Ref> items);
Ref list(std::initializer_list<Ref> items);
Ref dict();
Ref new_module(const std::string &name, const char *file /* __file__, or nullptr for none */);

// Builds the argument tuple (a, b, ...) from mixed C++ values: Ref / PyObject*
// (borrowed), const char* / std::string (str), int / long (int), bool, nullptr (None).
class Arg {
public:
    Arg(const Ref &r);
    Arg(PyObject *borrowed);
    Arg(const char *s);
    Arg(const std::string &s);
    Arg(int v);
    Arg(long v);
    Arg(bool v);
    Arg(std::nullptr_t);
    Ref ref;
};
Ref args(std::initializer_list<Arg> items);

// Python-level conveniences; they return Ref() with the error left set on failure.
Ref getattr(PyObject *o, const char *name);
Ref call(PyObject *callable, std::initializer_list<Arg> items = {});
Ref call_method(PyObject *o, const char *name, std::initializer_list<Arg> items = {});
std::string repr(PyObject *o);          // repr() text, or "<error>"
std::string str_of(PyObject *o);        // str() text
long as_long(PyObject *o);

// A pending error as text "TypeName: message" ("" when none); fetch_error also clears it.
std::string error_text();
std::string fetch_error();

// A built-in callable backed by a C++ function: args is the positional tuple (borrowed),
// the result a new reference or NULL with an error set.
using NativeFn = std::function<PyObject *(PyObject *args)>;
Ref native(const std::string &name, NativeFn fn);

// The host's sys.stderr / sys.stdout capture: a file-like object whose write() appends
// to a string. install_* puts it into sys and returns it; text() reads the capture.
class Capture {
public:
    static Capture stderr_();
    static Capture stdout_();
    ~Capture();  // gives the earlier stream back
    std::string text() const;
    PyObject *object() const { return obj_.get(); }

private:
    Capture() = default;
    Ref obj_, saved_;
    std::string which_;
};

// ---------------------------------------------------------------- accounting

// The debug build's accounting: total of all reference counts, and the live objects.
struct RefSnapshot {
    Py_ssize_t total = 0;
    size_t live = 0;
    std::vector<PyObject *> objects;  // live objects at the time (addresses only)
};
RefSnapshot snapshot();
// The objects alive now that were not alive at `before`, described one a line.
std::string describe_new_objects(const RefSnapshot &before);

// ---------------------------------------------------------------- the cyclic collector

// The interpreter runs its cyclic collector when a container object (tuple, list,
// dict, instance, class, function, method, frame, traceback, module, type, iterator;
// not str, int, long, float, unicode, file or code) is about to be allocated, never
// while an error is set or during another collection, and the finalizers of the
// garbage (__del__, weakref callbacks) run there, inside the C code that asked for
// the object. The stand-in has no collector; these arm one collection at a chosen
// container allocation.

// Container allocations so far: the difference across a call tells a test how many
// moments for a collection that call has.
long container_allocations();
// Runs `collection` once, as a collection at the nth container allocation from now
// (n >= 1; 1 is the next one), or at the first one after it with no error set. An
// error it leaves is reported as unraisable and cleared, as a finalizer's is. Arming
// again replaces the pending collection.
void collect_at(long n, std::function<void()> collection);
// Takes `garbage`, an object that nothing else keeps alive (a reference cycle), and at
// the nth container allocation clears it as the collector clears unreachable
// containers (a list's items, a dict's entries, an instance's attributes), then
// releases it: the finalizers of everything it held run there.
void collect_garbage_at(long n, Ref garbage);
// Whether a collection is armed and has not run.
bool collection_pending();
// Disarms the pending collection; the garbage it held is released without clearing.
void cancel_collection();

// ---------------------------------------------------------------- failing allocations

// Asked before every object allocation made while an extension module's own code runs
// (its methods, its init function, the trace function it installs, and the C API calls
// they make), but not while what it calls through the call protocol runs (Python code,
// built-ins such as __import__); an answer of false makes that allocation fail as it
// does when memory is exhausted. nullptr, the default, fails nothing.
using AllocGate = bool (*)();
void set_alloc_gate(AllocGate gate);

// ---------------------------------------------------------------- programs

struct PyErrorRaised {};  // thrown by Frame operations; the Python error is set

class Frame;
// A body returns the value to return (new reference; Ref() means None).
using Body = std::function<Ref(Frame &)>;

struct CodeSpec {
    std::string name = "f";                // co_name; module-level code uses "<module>"
    std::string filename = "<string>";     // co_filename
    int firstlineno = 1;
    int argcount = 0;                      // the first argcount varnames are the arguments
    std::vector<std::string> varnames;     // fast locals
    std::vector<std::string> cellvars;     // variables inner functions capture (co_cellvars)
    std::vector<std::string> freevars;     // variables captured from outer functions (co_freevars)
    std::vector<std::string> names;        // co_names
    std::vector<uint8_t> code;             // co_code bytes (may be empty)
    std::vector<uint8_t> lnotab;           // co_lnotab: (address, line) increments; may be empty
    std::vector<Ref> consts;               // co_consts; nested code objects go here
    bool code_not_str = false;             // make co_code a non-str object (a tuple)
};

// A code object running `body`, and a function of it over `globals`.
Ref make_code(const CodeSpec &cs, Body body);
Ref make_function(PyObject *code, PyObject *globals);

// Modules that `import` can find. The module body runs as module-level code
// (co_name "<module>", f_locals is f_globals) in a new module whose __file__ is
// `file` (nullptr: none). The body may define functions with Frame::def.
void define_module(const std::string &name, const char *file, const std::string &co_filename,
                   Body body);
void forget_module(const std::string &name);  // removes the definition and sys.modules[name]
// The module's source was edited: its next load compiles it again, and __file__ is the
// ".py" name once more (after the first load of a ".py" module it is the ".pyc").
void touch_module_source(const std::string &name);

// Runs `body` as a script: a module "__main__" (reused if it exists, else created with
// __file__ = file), with sys.argv = [argv0]. The script frame is the outermost frame of
// the calling thread's stack unless the caller is itself inside a frame. Returns the
// script's result or Ref() with the error set (the exception left the script).
Ref run_script(const char *file, const std::string &argv0, Body body,
               const std::string &co_filename = "");

// Calls a Python callable from C++ outside any frame of ours (like the interpreter's
// C code would). Ref() with the error set on failure.
Ref call_from_c(PyObject *callable, PyObject *args);

struct ThreadHandle {
    void *impl = nullptr;
};

class Frame {
public:
    explicit Frame(PyFrameObject *f);
    ~Frame();
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    PyFrameObject *frame() const { return f_; }
    PyObject *globals() const;
    // f_locals: module-level code, the globals; a function frame, NULL until
    // PyFrame_FastToLocals (or reading the attribute f_locals) makes its dict.
    PyObject *locals() const;

    // Moves to line n and delivers the line event; f_lineno is written only when
    // a trace function receives it, as in the interpreter.
    void line(int n);
    // Sets f_lasti, the offset of the instruction being executed.
    void at(int lasti);

    // Calls fn(args...) from this frame, with f_lasti at `lasti` when >= 0. If the
    // callee raised, this frame gets its exception event, then PyErrorRaised is thrown.
    Ref call(PyObject *fn, std::initializer_list<Arg> items = {}, int lasti = -1);

    // raise type(message) / raise type, value: exception event here, then throw.
    [[noreturn]] void raise(PyObject *type, const char *message = nullptr);
    [[noreturn]] void raise_value(PyObject *type, PyObject *value);
    // Raises the error already set (by a C API call made from the body) as if it had
    // happened at this point: exception event here, then throw.
    [[noreturn]] void raise_pending();
    // Re-raises the exception being handled without a new event (a bare raise).
    [[noreturn]] void reraise();
    // raise type, value, tb with tb a traceback: normalised, but no new event and
    // no traceback entry for this frame (the traceback is the one given).
    [[noreturn]] void raise_traceback(PyObject *type, PyObject *value, PyObject *tb);

    // try: body / except: the block stack holds a SETUP_EXCEPT block with b_handler
    // `handler` for the duration of body. If body raises, the block is popped, and
    // `handles(type, value)` decides whether the clause catches; if it does, `handler`
    // runs with the exception as the frame's current exception, else it is re-raised.
    // handles == nullptr is a bare except.
    using Matcher = std::function<bool(PyObject *type, PyObject *value)>;
    void try_except(int handler, const std::function<void()> &body, Matcher handles,
                    const std::function<void()> &handler_body = nullptr);
    // A matcher for `except E:` (E a class or tuple), by PyErr_GivenExceptionMatches.
    static Matcher matches(PyObject *cls);

    // try: body / finally: fin (a SETUP_FINALLY block with b_handler `handler`).
    void try_finally(int handler, const std::function<void()> &body,
                     const std::function<void()> &fin);

    // with cm: body (2.5's `with`, compiled as a SETUP_FINALLY block with b_handler
    // `handler`): __exit__ is looked up and __enter__ called first; if body raises,
    // __exit__(type, value, tb) gets the exception as it stands (not normalised),
    // and a false result passes it on without a new event in this frame.
    void with_block(int handler, PyObject *cm, const std::function<void()> &body);

    // for item in iterable: body(item). The loop holds a SETUP_LOOP block; each next()
    // runs with f_lasti at `for_iter_lasti` (the FOR_ITER instruction), except the first,
    // which runs with f_lasti at the GET_ITER just before it, as in 2.5. StopIteration
    // ends the loop without an event in this frame.
    void for_in(int setup_loop_handler, int for_iter_lasti, PyObject *iterable,
                const std::function<void(PyObject *item)> &body);

    // import name [from fromlist]: calls the frame's __builtins__.__import__ with
    // (name, globals, locals, fromlist) and binds nothing. Throws on failure. A level of
    // 0 or more is an import under `from __future__ import absolute_import` (level 0) or
    // an explicitly relative one (`from . import x`: name "", level 1), which passes the
    // level as a fifth argument.
    Ref import(const std::string &name, PyObject *fromlist = nullptr, int level = -1);

    // Defines a function in this frame's globals (as `def` at module level does).
    Ref def(const CodeSpec &cs, Body body);

    // Fast locals by index (function frames) and names in f_locals.
    void set_fast(int index, PyObject *value);
    PyObject *fast(int index) const;  // borrowed, may be NULL

    // Threads: start fn(args) in a new OS thread with its own thread state; join waits
    // for it, releasing the interpreter lock meanwhile.
    ThreadHandle start_thread(PyObject *fn, std::initializer_list<Arg> items = {});
    void join(ThreadHandle t);

    // The cell of cell variable i (co_cellvars), or of free variable i - ncells
    // (co_freevars) past them, as in the frame's slots; borrowed, NULL out of range.
    // A function's closure is a tuple of such cells (PyFunction_SetClosure).
    PyObject *cell(int index) const;

    // The argument values the function was called with (fast locals 0..argcount-1).
    PyObject *arg(int i) const { return fast(i); }

private:
    PyFrameObject *f_;
    // The line the frame is at, kept here so that moving it costs a store; the
    // host reads it through the frame while this runs, and keeps the last one.
    int line_;
    const int *outer_line_;  // an enclosing Frame's, for the same frame
};

// ---------------------------------------------------------------- trace recording

// A native trace function that records every event as text, for host tests:
// "call f:20", "line f:21", "exception g:18 ValueError iblock=0 lasti=9", "return g:18".
struct EventLog {
    std::vector<std::string> events;
    bool with_blocks = false;  // add " iblock=N lasti=N" to exception events
};
void record_events(EventLog *log);  // installs for the calling thread; nullptr removes

// Sets a Python-level trace function as sys.settrace does: `fn` receives the call
// events; frames' f_trace receive the others.
void settrace(PyObject *fn);

// The identity the host gives the calling thread.
long thread_ident();

}  // namespace pyhost

#endif  // PYHOST_PYHOST_H
