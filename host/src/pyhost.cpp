// The driver's conveniences: references, values, calls, captured streams, the
// reference accounting snapshot, defined modules, scripts, and the two trace
// functions the driver offers (the event recorder and the settrace trampoline).
#include "driver_internal.h"

#include "pythread.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace pyhost {

// ---------------------------------------------------------------- Ref

Ref Ref::borrow(PyObject *p) {
    // Ref(p) takes over a reference the caller already owns. borrow adds one first, for a pointer
    // that belongs to someone else; null gives an empty Ref.
    Py_XINCREF(p);
    return Ref(p);
}

Ref::Ref(const Ref &o) : p_(o.p_) { Py_XINCREF(p_); }

// The by-value parameter already holds its own reference to the new object. The swap leaves the
// old pointer in o, whose destructor releases it after p_ has changed, so self-assignment needs no
// special case and code run by the release sees the new value.
Ref &Ref::operator=(Ref o) noexcept {
    PyObject *t = p_;
    p_ = o.p_;
    o.p_ = t;
    return *this;
}

Ref::~Ref() { Py_XDECREF(p_); }

// Passes ownership to the caller and empties the Ref, so its destructor releases nothing.
PyObject *Ref::release() {
    PyObject *p = p_;
    p_ = nullptr;
    return p;
}

// ---------------------------------------------------------------- values

Ref none() { return Ref::borrow(Py_None); }
// The length is passed along, so zero bytes inside the string survive.
Ref str(const std::string &s) { return Ref(PyString_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }

// Widens each byte to one unit without decoding, hence the ASCII input: "ab" becomes the units
// 0x61 and 0x62.
Ref unicode(const std::string &ascii) {
    std::vector<Py_UNICODE> u(ascii.begin(), ascii.end());
    return Ref(PyUnicode_FromUnicode(u.data(), (Py_ssize_t)u.size()));
}

Ref integer(long v) { return Ref(PyInt_FromLong(v)); }
Ref boolean(bool v) { return Ref(PyBool_FromLong(v)); }

Ref tuple(std::initializer_list<Ref> items) {
    PyObject *t = PyTuple_New((Py_ssize_t)items.size());
    Py_ssize_t i = 0;
    for (const Ref &r : items) {
        PyObject *v = r.get() ? r.get() : Py_None;
        // PyTuple_SET_ITEM steals a reference while r keeps its own, so the tuple needs one more.
        Py_INCREF(v);
        PyTuple_SET_ITEM(t, i++, v);
    }
    return Ref(t);
}

Ref list(std::initializer_list<Ref> items) {
    PyObject *l = PyList_New(0);
    // PyList_Append takes its own reference, so unlike in tuple no count is raised here.
    for (const Ref &r : items) PyList_Append(l, r.get() ? r.get() : Py_None);
    return Ref(l);
}

Ref dict() { return Ref(PyDict_New()); }

// With a null file the module has no __file__ and its repr says built-in. The module is not
// entered in sys.modules.
Ref new_module(const std::string &name, const char *file) {
    Ref m(PyModule_New(name.c_str()));
    if (m && file) {
        Ref f = str(file);
        PyDict_SetItemString(PyModule_GetDict(m.get()), "__file__", f.get());
    }
    return m;
}

// The constructors let plain C++ values stand in an argument list, with null pointers becoming
// None. The PyObject * form adds its own reference, so a caller that passes a new reference still
// has to release it.
Arg::Arg(const Ref &r) : ref(Ref::borrow(r.get() ? r.get() : Py_None)) {}
Arg::Arg(PyObject *borrowed) : ref(Ref::borrow(borrowed ? borrowed : Py_None)) {}
Arg::Arg(const char *s) : ref(s ? str(s) : none()) {}
Arg::Arg(const std::string &s) : ref(str(s)) {}
Arg::Arg(int v) : ref(integer(v)) {}
Arg::Arg(long v) : ref(integer(v)) {}
Arg::Arg(bool v) : ref(boolean(v)) {}
Arg::Arg(std::nullptr_t) : ref(none()) {}

Ref args(std::initializer_list<Arg> items) {
    PyObject *t = PyTuple_New((Py_ssize_t)items.size());
    Py_ssize_t i = 0;
    for (const Arg &a : items) {
        // The Ref inside an Arg is empty if its value could not be created; None then fills the
        // slot, which must not stay null.
        PyObject *v = a.ref.get() ? a.ref.get() : Py_None;
        Py_INCREF(v);
        PyTuple_SET_ITEM(t, i++, v);
    }
    return Ref(t);
}

// ---------------------------------------------------------------- calls

Ref getattr(PyObject *o, const char *name) { return Ref(PyObject_GetAttrString(o, name)); }

// An empty result means that the call raised, and the Python error is still set for the caller to
// read.
Ref call(PyObject *callable, std::initializer_list<Arg> items) {
    Ref a = args(items);
    return Ref(PyObject_Call(callable, a.get(), nullptr));
}

Ref call_method(PyObject *o, const char *name, std::initializer_list<Arg> items) {
    Ref m = getattr(o, name);
    // Leaves now so that the AttributeError from the lookup stays the current error.
    if (!m) return Ref();
    Ref a = args(items);
    return Ref(PyObject_Call(m.get(), a.get(), nullptr));
}

std::string repr(PyObject *o) { return _PyHost_Repr(o); }
std::string str_of(PyObject *o) { return _PyHost_Str(o); }
// -1 can be the value or a failure; PyErr_Occurred tells them apart.
long as_long(PyObject *o) { return PyInt_AsLong(o); }

std::string error_text() { return _PyHost_ErrorText(false); }
std::string fetch_error() { return _PyHost_ErrorText(true); }

Ref native(const std::string &name, NativeFn fn) { return Ref(_PyHost_NewNative(name, std::move(fn))); }

// Takes a finished argument tuple, where call builds one from C++ values. The tuple is borrowed,
// and null stands for no arguments.
Ref call_from_c(PyObject *callable, PyObject *a) {
    Ref empty;
    if (!a) {
        // PyObject_Call needs a real tuple. empty owns it, so it lives until the call is over.
        empty = Ref(PyTuple_New(0));
        a = empty.get();
    }
    return Ref(PyObject_Call(callable, a, nullptr));
}

long thread_ident() { return PyThread_get_thread_ident(); }

// ---------------------------------------------------------------- Capture

namespace {

std::mutex capture_mutex;
// Keyed by the address of the stream object. The text is shared with the stream's write function,
// so code that kept the stream can still write to it after the Capture has gone.
std::map<PyObject *, std::shared_ptr<std::string>> capture_text;

// A module object serves as the stream: write and flush go into its dict, where ordinary attribute
// lookup finds them.
Ref make_capture(const char *which) {
    auto text = std::make_shared<std::string>();
    Ref obj(PyModule_New(which));
    Ref write = native("write", [text](PyObject *a) -> PyObject * {
        PyObject *s = nullptr;
        if (!PyArg_ParseTuple(a, "O:write", &s)) return nullptr;
        if (PyString_Check(s)) {
            text->append(PyString_AS_STRING(s), (size_t)PyString_GET_SIZE(s));
        } else {
            // Anything that is not a byte string, unicode included, goes through str(). If that
            // fails, the error becomes the error of the write call.
            Ref t(PyObject_Str(s));
            if (!t) return nullptr;
            text->append(PyString_AS_STRING(t.get()), (size_t)PyString_GET_SIZE(t.get()));
        }
        Py_RETURN_NONE;
    });
    // Code that flushes its stream would get an AttributeError without this.
    Ref flush = native("flush", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    PyObject *d = PyModule_GetDict(obj.get());
    PyDict_SetItemString(d, "write", write.get());
    PyDict_SetItemString(d, "flush", flush.get());
    {
        std::lock_guard<std::mutex> lk(capture_mutex);
        capture_text[obj.get()] = text;
    }
    return obj;
}

}  // namespace

Capture Capture::stderr_() {
    Capture c;
    c.which_ = "stderr";
    c.obj_ = make_capture("stderr");
    // The old stream is held before the new one goes in, because replacing the sys entry drops
    // that entry's reference and could free it.
    c.saved_ = Ref::borrow(PySys_GetObject((char *)"stderr"));
    PySys_SetObject((char *)"stderr", c.obj_.get());
    return c;
}

Capture Capture::stdout_() {
    Capture c;
    c.which_ = "stdout";
    c.obj_ = make_capture("stdout");
    c.saved_ = Ref::borrow(PySys_GetObject((char *)"stdout"));
    PySys_SetObject((char *)"stdout", c.obj_.get());
    return c;
}

// Puts back the stream that was current when this capture began, so nested captures must end in
// reverse order. An empty obj_ means that there is nothing to undo.
Capture::~Capture() {
    if (!obj_) return;
    PySys_SetObject((char *)which_.c_str(), saved_.get());
    std::lock_guard<std::mutex> lk(capture_mutex);
    // Must happen while obj_ still holds the stream. Once it is freed, a later capture could get
    // the same address and with it the old key.
    capture_text.erase(obj_.get());
}

// Copies what has been written so far; the capture goes on.
std::string Capture::text() const {
    std::lock_guard<std::mutex> lk(capture_mutex);
    auto it = capture_text.find(obj_.get());
    return it == capture_text.end() ? std::string() : *it->second;
}

// ---------------------------------------------------------------- accounting

RefSnapshot snapshot() {
    RefSnapshot s;
    // The figures count Python objects alone, and the vector below is C++ memory with plain
    // pointers, so taking a snapshot does not change what it measures. The pointers serve for
    // comparison and must not be followed later, as their objects may be gone.
    s.total = _Py_GetRefTotal();
    s.live = _PyHost_LiveCount();
    s.objects.reserve(s.live);
    _PyHost_ForEachLive([&](PyObject *o) { s.objects.push_back(o); });
    return s;
}

// Reports the live objects whose addresses are not in the snapshot, oldest first, with type, count
// and repr. Objects are told apart by address alone.
std::string describe_new_objects(const RefSnapshot &before) {
    std::set<PyObject *> old(before.objects.begin(), before.objects.end());
    // Collected in full before the first repr, because a repr can create objects of its own that
    // do not belong in the report.
    std::vector<PyObject *> fresh;
    _PyHost_ForEachLive([&](PyObject *o) {
        if (!old.count(o)) fresh.push_back(o);
    });
    std::string out;
    size_t shown = 0;
    for (PyObject *o : fresh) {
        // Describes at most 100 objects: with 130 new ones, the 101st round adds "... and 30 more"
        // and stops.
        if (++shown > 100) {
            out += "... and " + std::to_string(fresh.size() - 100) + " more\n";
            break;
        }
        std::string r = _PyHost_Repr(o);
        if (r.size() > 200) r = r.substr(0, 200) + "...";
        out += std::string(_PyHost_TypeName(o)) + " [" + std::to_string(o->ob_refcnt) + "] " + r +
               "\n";
    }
    return out;
}

// ---------------------------------------------------------------- functions and modules

Ref make_function(PyObject *code, PyObject *globals) { return Ref(PyFunction_New(code, globals)); }

namespace {

struct ModuleDef {
    // Kept apart from file so that a module without a file differs from one whose file name is
    // empty.
    bool has_file = false;
    std::string file;
    // The name recorded in the code object when it should differ from file; empty means that file
    // is used.
    std::string co_filename;
    Body body;
    // A ".py" module has been compiled once: as the interpreter writes the ".pyc" on
    // that first load, later loads (a reload, an import after removal) come from it.
    bool compiled = false;
};

std::map<std::string, ModuleDef> &module_defs() {
    // Created on first use, so define_module also works from another file's static initialiser,
    // whatever the order of initialisation.
    static std::map<std::string, ModuleDef> defs;
    return defs;
}

// Runs a defined module's body as module-level code in `dict`; new reference to the
// result or NULL with the error set.
PyObject *run_module_body(const ModuleDef &def, PyObject *dict) {
    // Code finds its built-ins through this entry of its globals. An entry that is already there,
    // as on a reload, is kept.
    if (!PyDict_GetItemString(dict, "__builtins__")) {
        PyObject *b = PyEval_GetBuiltins();
        if (b && PyDict_SetItemString(dict, "__builtins__", b) != 0) return nullptr;
    }
    CodeSpec cs;
    cs.name = "<module>";
    // The first name available wins: co_filename, then file, then "<string>".
    // _PyHost_LoadDefinedModule fills co_filename before it changes file to the ".pyc" name, so
    // that change does not reach the code object.
    cs.filename = !def.co_filename.empty() ? def.co_filename
                    : def.has_file           ? def.file
                                             : std::string("<string>");
    Ref code = make_code(cs, def.body);
    if (!code) return nullptr;
    return _PyHost_EvalModuleCode((PyCodeObject *)code.get(), dict);
}

}  // namespace

// Just stores the definition; the body runs when _PyHost_LoadDefinedModule is called for the name.
// Defining a name again replaces the entry and resets compiled, while a module already loaded
// stays as it is.
void define_module(const std::string &name, const char *file, const std::string &co_filename,
                   Body body) {
    ModuleDef def;
    def.has_file = file != nullptr;
    if (file) def.file = file;
    def.co_filename = co_filename;
    def.body = std::move(body);
    module_defs()[name] = std::move(def);
}

// Stands for an edit of the source: the next load reports the ".py" file again. An unknown name is
// ignored.
void touch_module_source(const std::string &name) {
    auto it = module_defs().find(name);
    if (it != module_defs().end()) it->second.compiled = false;
}

// Drops the definition and the loaded module, so the next import cannot be served by either. It is
// no error if one of them is absent.
void forget_module(const std::string &name) {
    module_defs().erase(name);
    PyObject *modules = PyImport_GetModuleDict();
    if (modules && PyDict_GetItemString(modules, name.c_str())) {
        if (PyDict_DelItemString(modules, name.c_str()) != 0) PyErr_Clear();
    }
}

// Runs body in the dict of __main__, where names left by an earlier script are still present. An
// empty result means failure, with the error set.
Ref run_script(const char *file, const std::string &argv0, Body body,
               const std::string &co_filename) {
    PyObject *main = PyImport_AddModule("__main__");
    if (!main) return Ref();
    PyObject *d = PyModule_GetDict(main);
    if (!PyDict_GetItemString(d, "__builtins__")) {
        // As in the interpreter, __main__ gets the __builtin__ module itself, where other modules
        // get its dict. PyEval_GetBuiltins is the fallback.
        PyObject *bm = PyDict_GetItemString(PyImport_GetModuleDict(), "__builtin__");
        PyObject *b = bm ? bm : PyEval_GetBuiltins();
        if (!b || PyDict_SetItemString(d, "__builtins__", b) != 0) return Ref();
    }
    // As the interpreter does for a script file: __file__ is set for the run if the
    // module has none, and removed afterwards.
    bool set_file = false;
    if (file && !PyDict_GetItemString(d, "__file__")) {
        Ref f = str(file);
        if (PyDict_SetItemString(d, "__file__", f.get()) != 0) return Ref();
        set_file = true;
    }
    // sys.argv is the script's for the run and given back afterwards, so that running
    // a script leaves the interpreter as it found it.
    Ref saved_argv = Ref::borrow(PySys_GetObject((char *)"argv"));
    Ref argv = list({str(argv0)});
    PySys_SetObject((char *)"argv", argv.get());
    CodeSpec cs;
    cs.name = "<module>";
    cs.filename = !co_filename.empty() ? co_filename : file ? std::string(file) : "<string>";
    Ref code = make_code(cs, std::move(body));
    if (!code) return Ref();
    Ref r(_PyHost_EvalModuleCode((PyCodeObject *)code.get(), d));
    PyObject *t, *v, *tb;
    // The script's error is set aside because the clean-up calls below could replace it. Errors
    // from the clean-up are dropped and the script's own is restored last. After a successful run
    // the three pointers are null, and restoring them leaves no error set.
    PyErr_Fetch(&t, &v, &tb);
    // The script may have deleted __file__ itself, so its presence is checked before the delete.
    if (set_file && PyDict_GetItemString(d, "__file__") &&
        PyDict_DelItemString(d, "__file__") != 0)
        PyErr_Clear();
    PySys_SetObject((char *)"argv", saved_argv.get());
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    return r;
}

// ---------------------------------------------------------------- trace functions

namespace {

// Indexed by the PyTrace_ constants, which run in this order from 0 for a call to 6 for c_return.
// Both trace functions check the range before indexing.
const char *const kEventNames[] = {"call", "exception", "line", "return",
                                   "c_call", "c_exception", "c_return"};

// Per thread, as the trace function set by PyEval_SetTrace is. The pointer is borrowed, so the log
// must outlive the recording.
thread_local EventLog *tl_log = nullptr;

std::string exception_name(PyObject *type) {
    if (!type) return "?";
    // Python 2.5 still has string exceptions and old-style classes besides types, and each kind
    // keeps its name in a different place.
    if (PyString_Check(type)) return PyString_AS_STRING(type);
    std::string n;
    if (PyClass_Check(type)) n = PyString_AS_STRING(((PyClassObject *)type)->cl_name);
    else if (PyType_Check(type)) n = ((PyTypeObject *)type)->tp_name;
    else n = _PyHost_TypeName(type);
    // Drops the module part: "exceptions.ValueError" becomes "ValueError", and a name without a
    // dot stays whole.
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(dot + 1);
}

// Adds one text per event, such as "line f:12" or "exception f:12 ValueError". The result is 0 on
// each path, as a nonzero one would make the interpreter treat the event as an error.
int record_trace(PyObject *, PyFrameObject *f, int what, PyObject *arg) {
    EventLog *log = tl_log;
    if (!log || what < 0 || what > 6) return 0;
    std::string e = kEventNames[what];
    e += " ";
    e += PyString_AsString(f->f_code->co_name);
    e += ":" + std::to_string(f->f_lineno);
    if (what == PyTrace_EXCEPTION) {
        // For this event arg is the (type, value, traceback) tuple. If it has another shape, the
        // name is written as "?".
        PyObject *type = arg && PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) > 0
                             ? PyTuple_GET_ITEM(arg, 0)
                             : nullptr;
        e += " " + exception_name(type);
        if (log->with_blocks)
            e += " iblock=" + std::to_string(f->f_iblock) + " lasti=" + std::to_string(f->f_lasti);
    }
    log->events.push_back(e);
    return 0;
}

// The Python-level protocol, as sys.settrace sets it up: `self` receives the call
// events, a frame's f_trace the others; a result other than None becomes the frame's
// f_trace. None leaves f_trace as it was (2.5 does not switch a frame's local tracing
// off on None); a failure removes it and the thread's trace function.
int trace_trampoline(PyObject *self, PyFrameObject *frame, int what, PyObject *arg) {
    PyObject *callback = what == PyTrace_CALL ? self : frame->f_trace;
    // A frame whose call event returned None has no f_trace, so its later events end here at
    // little cost.
    if (!callback) return 0;
    if (what < 0 || what > 6) return 0;
    // The callback can replace frame->f_trace while it runs, which might release the last
    // reference to the function being called; cb keeps it alive.
    Ref cb = Ref::borrow(callback);
    Ref name = str(kEventNames[what]);
    PyObject *a = PyTuple_Pack(3, (PyObject *)frame, name.get(), arg ? arg : Py_None);
    if (!a) return -1;
    Ref held(a);
    // Copies the frame's fast locals into its dict so that the callback can read them. The call
    // after it copies changes back, and its argument 1 also clears variables whose names were
    // deleted from the dict.
    PyFrame_FastToLocals(frame);
    PyObject *result = PyObject_Call(cb.get(), a, nullptr);
    PyFrame_LocalsToFast(frame, 1);
    if (!result) {
        // Done while the callback's error is still set, so that its traceback includes the traced
        // frame.
        PyTraceBack_Here(frame);
        PyEval_SetTrace(nullptr, nullptr);
        Py_CLEAR(frame->f_trace);
        return -1;
    }
    if (result == Py_None) {
        Py_DECREF(result);
        return 0;
    }
    // The new function is in place before the old one is released, since the release can run code
    // that looks at f_trace.
    PyObject *old = frame->f_trace;
    frame->f_trace = result;
    Py_XDECREF(old);
    return 0;
}

}  // namespace

void record_events(EventLog *log) {
    // Set before tracing starts, because record_trace ignores events while the log is null. A null
    // log ends the recording in this thread.
    tl_log = log;
    PyEval_SetTrace(log ? record_trace : nullptr, nullptr);
}

// Both null and None switch tracing off. record_events uses the same trace slot of the thread, so
// whichever is called last takes effect.
void settrace(PyObject *fn) {
    if (fn && fn != Py_None) PyEval_SetTrace(trace_trampoline, fn);
    else PyEval_SetTrace(nullptr, nullptr);
}

}  // namespace pyhost

// ---------------------------------------------------------------- import's side

PyObject *_PyHost_LoadDefinedModule(const char *name) {
    auto &defs = pyhost::module_defs();
    auto it = defs.find(name);
    // Null with no error set tells the caller that the name is not defined here. The null returns
    // further down follow a failed step.
    if (it == defs.end()) return nullptr;
    // The definition may be replaced while its body runs; run a copy.
    pyhost::ModuleDef def = it->second;
    // The code keeps the name it was compiled with (co_filename), while __file__
    // names the file loaded: the ".pyc" once the source has been compiled, until the
    // source is edited again.
    static const std::string kPy = ".py";
    // The size test comes first, as the subtraction would wrap around for a name shorter than the
    // suffix.
    bool is_source = def.file.size() >= kPy.size() &&
                     def.file.compare(def.file.size() - kPy.size(), kPy.size(), kPy) == 0;
    // Must come before the suffix is added. On a second load of "m.py", __file__ becomes "m.pyc"
    // while the code object still says "m.py".
    if (def.co_filename.empty() && def.has_file) def.co_filename = def.file;
    if (def.has_file && is_source && def.compiled) def.file += "c";
    // Written to the stored entry, not the copy, and before the body runs: a body that fails still
    // counts as compiled, and the body itself may replace the entry.
    it->second.compiled = true;
    PyObject *modules = PyImport_GetModuleDict();
    // As the interpreter's module execution does: a module already in sys.modules (a
    // reload) runs the body again in the same module object.
    PyObject *existing = PyDict_GetItemString(modules, name);
    pyhost::Ref m = existing && PyModule_Check(existing) ? pyhost::Ref::borrow(existing)
                                                          : pyhost::Ref(PyModule_New(name));
    if (!m) return nullptr;
    PyObject *d = PyModule_GetDict(m.get());
    if (def.has_file) {
        pyhost::Ref f = pyhost::str(def.file);
        if (PyDict_SetItemString(d, "__file__", f.get()) != 0) return nullptr;
    }
    // Registered before the body runs, so that a circular import of the same name finds this
    // partly filled module and does not start a second load.
    if (PyDict_SetItemString(modules, name, m.get()) != 0) return nullptr;
    pyhost::Ref r(pyhost::run_module_body(def, d));
    if (!r) {
        // A failed body removes the module from sys.modules, even on a reload, so the next import
        // starts again. The body's error is held aside because the removal could replace it.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PyDict_GetItemString(modules, name) && PyDict_DelItemString(modules, name) != 0)
            PyErr_Clear();
        PyErr_Restore(t, v, tb);
        return nullptr;
    }
    // Looked up again because the body may have put another object under its own name in
    // sys.modules; the import then yields that object.
    PyObject *loaded = PyDict_GetItemString(modules, name);
    if (!loaded) {
        PyErr_Format(PyExc_ImportError, "Loaded module %.200s not found in sys.modules", name);
        return nullptr;
    }
    // The lookup gave a borrowed reference, and the caller receives one of its own.
    Py_INCREF(loaded);
    return loaded;
}
