// Running code: frames over the driver's code objects, the trace events in the
// order CPython 2.5 delivers them, and the statements a body plays (Frame).
#include "driver_internal.h"

#include "opcode.h"

#include <exception>

using pyhost::Frame;
using pyhost::PyErrorRaised;
using pyhost::Ref;

namespace {

// A trace function runs with the thread's tracing counter raised and use_tracing
// off, so that nothing it does (or calls) delivers events in this thread.
int call_trace(PyThreadState *ts, Py_tracefunc func, PyObject *obj, PyFrameObject *f, int what,
               PyObject *arg) {
    // A trace function is already running in this thread; the nested event is dropped and counts
    // as success.
    if (ts->tracing) return 0;
    ts->tracing++;
    ts->use_tracing = 0;
    int r;
    if (!_PyHost_AllocGateSet) {
        r = func(obj, f, what, arg);
    } else {
        // With the gate set, the call runs under an owner chosen by who supplied the trace
        // function: the extension for its own functions, the current owner for others. The guard
        // object lives just for this call.
        _PyHost_RunAs as(_PyHost_IsExtensionTraceFunc(func) ? kHostRunsExtension
                                                            : _PyHost_CurrentOwner());
        r = func(obj, f, what, arg);
    }
    // Worked out afresh and not restored from a saved value, because the trace function may have
    // installed or removed a trace or profile function while it ran.
    ts->use_tracing = (ts->c_tracefunc != nullptr) || (ts->c_profilefunc != nullptr);
    ts->tracing--;
    // A failure must leave an exception pending, since callers go on to propagate it; one is
    // supplied if the trace function set none.
    if (r != 0 && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return r != 0 ? -1 : 0;
}

// The same with the pending exception put aside; if the trace function fails, its
// exception replaces the pending one.
int call_trace_protected(PyThreadState *ts, Py_tracefunc func, PyObject *obj,
                         PyFrameObject *f, int what, PyObject *arg) {
    PyObject *type, *value, *tb;
    // Fetching clears the error state, so the trace function starts without a pending exception
    // and a later check sees its own errors alone. The three references now belong to this
    // function, which must restore or release them.
    PyErr_Fetch(&type, &value, &tb);
    int err = call_trace(ts, func, obj, f, what, arg);
    if (err == 0) {
        PyErr_Restore(type, value, tb);
        return 0;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return -1;
}

// The exception event: the trace function sees (type, value or None, traceback).
void call_exc_trace(PyThreadState *ts, PyFrameObject *f) {
    // Tested before the fetch, so that without a listener the pending exception is left exactly as
    // it was.
    if (!ts->c_tracefunc || ts->tracing) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    if (!value) {
        value = Py_None;
        Py_INCREF(value);
    }
    // The tuple takes its own references, so type, value and tb are still owned here and can be
    // restored afterwards.
    PyObject *arg = PyTuple_Pack(3, type, value, tb ? tb : Py_None);
    if (!arg) {
        // The exception being reported matters more than the failure to build the tuple, so it is
        // put back over the memory error.
        PyErr_Restore(type, value, tb);
        return;
    }
    int err = call_trace(ts, ts->c_tracefunc, ts->c_traceobj, f, PyTrace_EXCEPTION, arg);
    Py_DECREF(arg);
    if (err == 0) {
        PyErr_Restore(type, value, tb);
    } else {
        // The trace function's own exception is pending now and takes the place of the reported
        // one, which is released.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
}

// Entering a handler: the thread's current exception becomes (type, value, tb); the
// frame remembers the one it replaced the first time, for its exit.
void set_exc_info(PyThreadState *ts, PyFrameObject *f, PyObject *type, PyObject *value,
                  PyObject *tb) {
    // A null f_exc_type means that no handler has been entered in this frame yet. Later handlers
    // skip this step, so the frame keeps the state from before its first handler, the one that
    // reset_exc_info must bring back.
    if (!f->f_exc_type) {
        // A NULL slot of the thread is kept as None in the frame (as CPython does).
        PyObject *t = ts->exc_type ? ts->exc_type : Py_None;
        PyObject *v = ts->exc_value ? ts->exc_value : Py_None;
        PyObject *b = ts->exc_traceback ? ts->exc_traceback : Py_None;
        Py_INCREF(t);
        Py_INCREF(v);
        Py_INCREF(b);
        f->f_exc_type = t;
        f->f_exc_value = v;
        f->f_exc_traceback = b;
    }
    // The old values are released last: dropping a reference can run arbitrary code, which must
    // find the thread's slots already holding the new exception. The arguments remain the caller's
    // to release.
    PyObject *ot = ts->exc_type, *ov = ts->exc_value, *ob = ts->exc_traceback;
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    ts->exc_type = type;
    ts->exc_value = value;
    ts->exc_traceback = tb;
    Py_XDECREF(ot);
    Py_XDECREF(ov);
    Py_XDECREF(ob);
}

// Leaving a frame that handled an exception: the thread's earlier exception comes
// back. A None type means there was none: the thread's slots become NULL again, so
// that handling an exception leaves no lasting references behind.
void reset_exc_info(PyThreadState *ts, PyFrameObject *f) {
    PyObject *ot = ts->exc_type, *ov = ts->exc_value, *ob = ts->exc_traceback;
    if (f->f_exc_type == Py_None) {
        ts->exc_type = ts->exc_value = ts->exc_traceback = nullptr;
        Py_CLEAR(f->f_exc_type);
        Py_CLEAR(f->f_exc_value);
        Py_CLEAR(f->f_exc_traceback);
    } else {
        // The references move from the frame to the thread, so no counts change; the frame's slots
        // are nulled so that the frame does not release them a second time.
        ts->exc_type = f->f_exc_type;
        ts->exc_value = f->f_exc_value;
        ts->exc_traceback = f->f_exc_traceback;
        f->f_exc_type = f->f_exc_value = f->f_exc_traceback = nullptr;
    }
    Py_XDECREF(ot);
    Py_XDECREF(ov);
    Py_XDECREF(ob);
}

// Sets the TypeError for a wrong number of arguments and returns -1, so that callers can return
// its result directly. With how "exactly", expected 2 and given 3, a function f gets "f() takes
// exactly 2 arguments (3 given)".
int arg_error(PyCodeObject *co, const char *how, int expected, bool kw, int given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %s %d %sargument%s (%d given)",
                 PyString_AsString(co->co_name), how, expected, kw ? "non-keyword " : "",
                 expected == 1 ? "" : "s", given);
    return -1;
}

// Binds the call's arguments to the frame's fast locals as CPython does.
int bind_arguments(PyFrameObject *f, PyObject *func, PyObject *args, PyObject *kw) {
    // Slots fill in a fixed order: positional arguments, the extra-arguments tuple, keywords, then
    // defaults for whatever is still null. The later steps rely on null meaning "not given". What
    // is stored in a slot belongs to the frame, so error returns release nothing here.
    PyCodeObject *co = f->f_code;
    PyObject **slots = f->f_localsplus;
    int argcount = co->co_argcount;
    int nargs = args ? (int)PyTuple_Size(args) : 0;
    PyObject *defaults = ((PyFunctionObject *)func)->func_defaults;
    int ndefs = defaults && PyTuple_Check(defaults) ? (int)PyTuple_GET_SIZE(defaults) : 0;
    bool varargs = (co->co_flags & CO_VARARGS) != 0;
    bool varkw = (co->co_flags & CO_VARKEYWORDS) != 0;
    int kwcount = kw && PyDict_Check(kw) ? (int)PyDict_Size(kw) : 0;
    // The writes below reach up to this many slots without further checks, so a code object that
    // declares too few locals must be refused first.
    if (co->co_nlocals < argcount + (varargs ? 1 : 0) + (varkw ? 1 : 0)) {
        PyErr_SetString(PyExc_SystemError, "code object has fewer locals than arguments");
        return -1;
    }
    PyObject *kwdict = nullptr;
    if (varkw) {
        kwdict = PyDict_New();
        // The named parameters come first, then the tuple of extras if there is one, then this
        // dictionary. For f(a, b, *r, **k) these are slots 0 and 1, slot 2 and slot 3.
        slots[argcount + (varargs ? 1 : 0)] = kwdict;
    }
    if (nargs > argcount && !varargs)
        return arg_error(co, ndefs > 0 ? "at most" : "exactly", argcount, kwcount > 0, nargs);
    int n = nargs < argcount ? nargs : argcount;
    for (int i = 0; i < n; i++) {
        PyObject *v = PyTuple_GET_ITEM(args, i);
        Py_INCREF(v);
        slots[i] = v;
    }
    if (varargs) {
        // Takes the positional arguments from n on. With argcount 2 and four arguments, it holds
        // the last two; with no more than argcount, it is an empty tuple.
        PyObject *rest = args ? PyTuple_GetSlice(args, n, nargs) : PyTuple_New(0);
        if (!rest) return -1;
        slots[argcount] = rest;
    }
    if (kwcount) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kw, &pos, &key, &value)) {
            int j = -1;
            // Names are compared by their text, among the named parameters only. A key that is not
            // a string ends the loop at once and is treated as an unknown name.
            for (int i = 0; i < argcount && PyString_Check(key); i++) {
                PyObject *nm = PyTuple_GET_ITEM(co->co_varnames, i);
                if (strcmp(PyString_AS_STRING(nm), PyString_AS_STRING(key)) == 0) {
                    j = i;
                    break;
                }
            }
            // An unknown name goes into the keyword dictionary if the function declares one, and
            // is otherwise an error.
            if (j < 0) {
                if (!kwdict) {
                    PyErr_Format(PyExc_TypeError,
                                 "%.200s() got an unexpected keyword argument '%.400s'",
                                 PyString_AsString(co->co_name),
                                 PyString_Check(key) ? PyString_AS_STRING(key) : "?");
                    return -1;
                }
                if (PyDict_SetItem(kwdict, key, value) != 0) return -1;
                continue;
            }
            // The slot was already filled, for instance by a positional argument, as in f(1, a=2)
            // where a comes first.
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError,
                             "%.200s() got multiple values for keyword argument '%.400s'",
                             PyString_AsString(co->co_name), PyString_AS_STRING(key));
                return -1;
            }
            Py_INCREF(value);
            slots[j] = value;
        }
    }
    if (nargs < argcount) {
        // m is the index of the first parameter with a default. With argcount 4, two defaults and
        // one positional argument, m is 2: slot 1 must have come from a keyword or the call fails
        // with "at least 2", and then slots 2 and 3 take defaults 0 and 1 if still empty.
        int m = argcount - ndefs;
        for (int i = nargs; i < m; i++) {
            if (!slots[i])
                return arg_error(co, (varargs || ndefs) ? "at least" : "exactly", m, kwcount > 0,
                                 i);
        }
        // Starting at the larger of m and nargs passes over slots that positional arguments
        // filled, and the null test spares those set by keywords.
        for (int i = (m > nargs ? m : nargs); i < argcount; i++) {
            if (!slots[i]) {
                PyObject *d = PyTuple_GET_ITEM(defaults, i - m);
                Py_INCREF(d);
                slots[i] = d;
            }
        }
    }
    return 0;
}

// A new cell for each cell variable (holding the argument of that name, if it is one),
// then the closure's cells for the free variables, in the slots after the fast locals.
int bind_cells(PyFrameObject *f, PyObject *closure) {
    PyCodeObject *co = f->f_code;
    Py_ssize_t ncells = PyTuple_GET_SIZE(co->co_cellvars);
    Py_ssize_t nfrees = PyTuple_GET_SIZE(co->co_freevars);
    // Cells follow the fast locals, first the cell variables and then the free ones; Frame::cell
    // relies on the same layout.
    PyObject **slots = f->f_localsplus + co->co_nlocals;
    for (Py_ssize_t i = 0; i < ncells; i++) {
        const char *name = PyString_AsString(PyTuple_GET_ITEM(co->co_cellvars, i));
        PyObject *initial = nullptr;
        for (int j = 0; name && j < co->co_argcount; j++) {
            if (!strcmp(name, PyString_AsString(PyTuple_GET_ITEM(co->co_varnames, j)))) {
                // The argument must already be in its slot, so bind_arguments has to run first. A
                // variable that is not an argument gets an empty cell.
                initial = f->f_localsplus[j];
                break;
            }
        }
        if (!(slots[i] = PyCell_New(initial))) return -1;
    }
    if (nfrees == 0) return 0;
    // The free variables are matched to the closure by position alone, so a different count would
    // bind the wrong cells or read past the tuple.
    if (!closure || !PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != nfrees) {
        PyErr_Format(PyExc_SystemError, "%.200s() needs a closure of %zd cells",
                     PyString_AsString(co->co_name), nfrees);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nfrees; i++) {
        PyObject *cell = PyTuple_GET_ITEM(closure, i);
        // The cell itself is shared, not its value, so an assignment through it is seen by the
        // other functions that hold it.
        Py_INCREF(cell);
        slots[ncells + i] = cell;
    }
    return 0;
}

// A frame without a thread of its own is treated as belonging to the current one.
PyThreadState *frame_ts(PyFrameObject *f) { return f->f_tstate ? f->f_tstate : PyThreadState_Get(); }

}  // namespace

// Returns 0 when no trace function is listening or one is already running, and -1 with an
// exception pending when it fails. The profile function is not called from here.
int _PyHost_CallTrace(PyThreadState *ts, PyFrameObject *f, int what, PyObject *arg) {
    if (!ts->use_tracing || !ts->c_tracefunc || ts->tracing) return 0;
    return call_trace(ts, ts->c_tracefunc, ts->c_traceobj, f, what, arg);
}

// The common way out for a failing statement: it does not return. The Python exception stays
// pending in the thread while the C++ PyErrorRaised, which serves as a signal, unwinds to the
// nearest block method of Frame or to _PyHost_RunFrame.
void _PyHost_FrameError(PyFrameObject *f) {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyThreadState *ts = frame_ts(f);
    // The traceback entry is added before the event, so that the trace function sees a traceback
    // that includes this frame.
    PyTraceBack_Here(f);
    if (ts->use_tracing) call_exc_trace(ts, f);
    throw PyErrorRaised{};
}

// Runs a prepared frame and takes over the caller's reference to it, also on failure. The order is
// call events, body, return events, restoring the handled exception, and unlinking the frame. The
// result is a new reference, or null with an exception pending.
PyObject *_PyHost_RunFrame(PyFrameObject *f) {
    PyThreadState *ts = PyThreadState_Get();
    if (++ts->recursion_depth > Py_GetRecursionLimit()) {
        // The frame is not yet linked into the thread here, so undoing the count and releasing the
        // frame is enough.
        --ts->recursion_depth;
        PyErr_SetString(PyExc_RuntimeError, "maximum recursion depth exceeded");
        Py_DECREF(f);
        return nullptr;
    }
    ts->frame = f;
    PyObject *result = nullptr;
    if (ts->use_tracing) {
        // If a call event fails, the body does not run and no return event follows; result is
        // still null, so the trace function's exception is what the caller gets.
        if (ts->c_tracefunc &&
            call_trace(ts, ts->c_tracefunc, ts->c_traceobj, f, PyTrace_CALL, Py_None) != 0)
            goto leave;
        if (ts->c_profilefunc &&
            call_trace(ts, ts->c_profilefunc, ts->c_profileobj, f, PyTrace_CALL, Py_None) != 0)
            goto leave;
    }
    try {
        const pyhost::Body *body = _PyHost_CodeBody(f->f_code);
        Ref r;
        // A code object without a body, or a body that returns an empty Ref, yields None.
        if (body && *body) {
            _PyHost_RunAs as(kHostRunsPython);
            // The Frame must be gone before the events below, so it lives in this inner scope; its
            // destructor hands the line source back, also when the body throws.
            Frame fr(f);
            r = (*body)(fr);
        }
        result = r ? r.release() : (Py_INCREF(Py_None), Py_None);
    } catch (const PyErrorRaised &) {
        // The Python exception is already pending, so the null result is all that has to be
        // recorded.
        result = nullptr;
    } catch (const std::exception &e) {
        // Other C++ exceptions must not pass through the C callers above, so they become a
        // SystemError carrying their message.
        PyErr_Format(PyExc_SystemError, "C++ exception in a body: %.400s", e.what());
        result = nullptr;
    }
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    // Read again because the body may have turned tracing on or off.
    if (ts->use_tracing) {
        if (ts->c_tracefunc) {
            if (result) {
                if (call_trace(ts, ts->c_tracefunc, ts->c_traceobj, f, PyTrace_RETURN, result)) {
                    // A failing trace function turns a normal return into an error: the result is
                    // dropped and the trace function's exception stays. The profile function below
                    // then sees the error branch, with None as its argument.
                    Py_CLEAR(result);
                }
            } else {
                // An exception is on its way out, so it is put aside during the event and comes
                // back unless the trace function raises one itself.
                call_trace_protected(ts, ts->c_tracefunc, ts->c_traceobj, f, PyTrace_RETURN,
                                     Py_None);
            }
        }
        if (ts->c_profilefunc) {
            if (result) {
                if (call_trace(ts, ts->c_profilefunc, ts->c_profileobj, f, PyTrace_RETURN,
                               result)) {
                    Py_CLEAR(result);
                }
            } else {
                call_trace_protected(ts, ts->c_profilefunc, ts->c_profileobj, f, PyTrace_RETURN,
                                     Py_None);
            }
        }
    }
    // Set only if a handler was entered in this frame. It comes after the return events, so trace
    // functions still see the exception that the frame handled.
    if (f->f_exc_type) reset_exc_info(ts, f);
leave:
    // The thread must stop pointing at the frame before the reference is dropped, since that may
    // destroy it.
    ts->frame = f->f_back;
    --ts->recursion_depth;
    Py_DECREF(f);
    return result;
}

// Builds a frame for a Python function, binds arguments, then cells, and runs it. Arguments are
// bound before the frame is run, so a call with the wrong arguments gives no call event for the
// function.
PyObject *_PyHost_EvalFunction(PyObject *func, PyObject *args, PyObject *kw) {
    if (!func || !PyFunction_Check(func)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyFunctionObject *fn = (PyFunctionObject *)func;
    if (!fn->func_code || !PyCode_Check(fn->func_code)) {
        PyErr_SetString(PyExc_SystemError, "function without a code object");
        return nullptr;
    }
    PyThreadState *ts = PyThreadState_Get();
    PyFrameObject *f =
        PyFrame_New(ts, (PyCodeObject *)fn->func_code, fn->func_globals, nullptr);
    if (!f) return nullptr;
    if (bind_arguments(f, func, args, kw) != 0 || bind_cells(f, fn->func_closure) != 0) {
        // Only a frame that never ran is released here; _PyHost_RunFrame consumes the reference
        // otherwise.
        Py_DECREF(f);
        return nullptr;
    }
    return _PyHost_RunFrame(f);
}

PyObject *_PyHost_EvalModuleCode(PyCodeObject *code, PyObject *globals) {
    PyThreadState *ts = PyThreadState_Get();
    // Module code uses one dictionary as both globals and locals, so the names it assigns become
    // the module's globals.
    PyFrameObject *f = PyFrame_New(ts, code, globals, globals);
    if (!f) return nullptr;
    return _PyHost_RunFrame(f);
}

extern "C" PyObject *PyEval_CallObjectWithKeywords(PyObject *func, PyObject *arg, PyObject *kw) {
    if (!arg) {
        arg = PyTuple_New(0);
        if (!arg) return nullptr;
    } else if (!PyTuple_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "argument list must be a tuple");
        return nullptr;
    } else {
        // An argument tuple passed in gets an extra reference, so that it and the empty tuple made
        // above can be released in the same way at the end.
        Py_INCREF(arg);
    }
    if (kw && !PyDict_Check(kw)) {
        PyErr_SetString(PyExc_TypeError, "keyword list must be a dictionary");
        Py_DECREF(arg);
        return nullptr;
    }
    PyObject *result = PyObject_Call(func, arg, kw);
    Py_DECREF(arg);
    return result;
}

// ---------------------------------------------------------------- Frame statements

namespace pyhost {

PyObject *Frame::globals() const { return f_->f_globals; }
PyObject *Frame::locals() const { return f_->f_locals; }

// The address of line_ is registered as the frame's line source, and the pointer returned is kept
// in outer_line_ for the destructor to hand back. The object must therefore stay in place and be
// destroyed before the frame is released.
Frame::Frame(PyFrameObject *f) : f_(f), line_(_PyHost_FrameLine(f)) {
    outer_line_ = _PyHost_FrameLineSource(f_, &line_, line_);
}

Frame::~Frame() { _PyHost_FrameLineSource(f_, outer_line_, line_); }

void Frame::line(int n) {
    // The chance to yield comes before the line changes, so the thread gives way while still on
    // the previous line.
    _PyHost_MaybeYield();
    line_ = n;
    PyThreadState *ts = frame_ts(f_);
    // As in the interpreter, f_lineno is written only for a line event that
    // a trace function receives.
    if (ts->use_tracing && ts->c_tracefunc && !ts->tracing) f_->f_lineno = n;
    // A trace function that fails here raises its exception at the new line, as if the statement
    // itself had failed.
    if (_PyHost_CallTrace(ts, f_, PyTrace_LINE, Py_None) != 0) _PyHost_FrameError(f_);
}

void Frame::at(int lasti) { f_->f_lasti = lasti; }

// Calls fn with positional arguments. A negative lasti leaves the frame's instruction position as
// it is. Failure throws, so the returned Ref is not empty and callers need no check.
Ref Frame::call(PyObject *fn, std::initializer_list<Arg> items, int lasti) {
    if (lasti >= 0) f_->f_lasti = lasti;
    Ref a = args(items);
    PyObject *r = PyObject_Call(fn, a.get(), nullptr);
    if (!r) _PyHost_FrameError(f_);
    return Ref(r);
}

// Raises with an optional text and does not return. For a class the instance is made right away,
// and if its constructor fails, that error is raised in its place.
void Frame::raise(PyObject *type, const char *message) {
    if (PyExceptionClass_Check(type)) {
        PyObject *inst = message ? PyObject_CallFunction(type, (char *)"s", message)
                                 : PyObject_CallObject(type, nullptr);
        if (!inst) _PyHost_FrameError(f_);
        // Calling a class need not give an instance of that very class, so the type is read from
        // the instance where possible.
        PyObject *cls = PyExceptionInstance_Check(inst) ? PyExceptionInstance_Class(inst) : type;
        PyErr_SetObject(cls, inst);
        Py_DECREF(inst);
    } else {
        // A string exception (or anything else the statement accepts as a type).
        if (PyString_Check(type) &&
            PyErr_Warn(PyExc_DeprecationWarning, "raising a string exception is deprecated") != 0)
            _PyHost_FrameError(f_);
        if (message) PyErr_SetString(type, message);
        else PyErr_SetNone(type);
    }
    _PyHost_FrameError(f_);
}

// Covers both forms of the statement: a class with a value, or an instance in the place of the
// type. For an instance, v is replaced by it and t becomes its class, so a value passed along with
// it is dropped.
void Frame::raise_value(PyObject *type, PyObject *value) {
    PyObject *t = type, *v = value ? value : Py_None, *tb = nullptr;
    Py_INCREF(t);
    Py_INCREF(v);
    if (PyExceptionClass_Check(t)) {
        PyErr_NormalizeException(&t, &v, &tb);
    } else if (PyExceptionInstance_Check(t)) {
        Py_DECREF(v);
        v = t;
        t = PyExceptionInstance_Class(v);
        Py_INCREF(t);
    }
    // PyErr_Restore takes over the three references, which is why t and v were given their own
    // above.
    PyErr_Restore(t, v, tb);
    _PyHost_FrameError(f_);
}

void Frame::raise_pending() { _PyHost_FrameError(f_); }

void Frame::reraise() {
    PyThreadState *ts = frame_ts(f_);
    // No exception is being handled in this thread. This is an error of the statement itself, so
    // it gets the normal traceback entry and event.
    if (!ts->exc_type || ts->exc_type == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes, instances, or strings (deprecated), not "
                        "NoneType");
        _PyHost_FrameError(f_);
    }
    // PyErr_Restore takes references over, while the thread must keep its own because the
    // exception is still being handled.
    Py_XINCREF(ts->exc_type);
    Py_XINCREF(ts->exc_value);
    Py_XINCREF(ts->exc_traceback);
    PyErr_Restore(ts->exc_type, ts->exc_value, ts->exc_traceback);
    // Thrown directly and not through _PyHost_FrameError, so this frame gets no second traceback
    // entry and no new exception event.
    throw PyErrorRaised{};
}

// Raises with a traceback supplied by the caller, which may be null. Like reraise, it throws
// directly, leaving that traceback without an entry added here.
void Frame::raise_traceback(PyObject *type, PyObject *value, PyObject *tb) {
    PyObject *t = type, *v = value ? value : Py_None, *b = tb;
    Py_INCREF(t);
    Py_INCREF(v);
    Py_XINCREF(b);
    if (PyExceptionClass_Check(t)) PyErr_NormalizeException(&t, &v, &b);
    PyErr_Restore(t, v, b);
    throw PyErrorRaised{};
}

void Frame::with_block(int handler, PyObject *cm, const std::function<void()> &body) {
    // The exit method is looked up before __enter__ runs, so an object that lacks it fails before
    // anything has been entered.
    Ref exit = getattr(cm, "__exit__");
    if (!exit) _PyHost_FrameError(f_);
    Ref entered = call_method(cm, "__enter__");
    if (!entered) _PyHost_FrameError(f_);
    // Set up after __enter__ has succeeded, so a failure there does not lead to a call of
    // __exit__.
    PyFrame_BlockSetup(f_, SETUP_FINALLY, handler, 0);
    try {
        body();
    } catch (const PyErrorRaised &) {
        PyFrame_BlockPop(f_);
        f_->f_lasti = handler;
        PyObject *type, *value, *tb;
        // The exception is taken out so that __exit__ runs with none pending; an error found
        // afterwards is its own.
        PyErr_Fetch(&type, &value, &tb);
        Ref r(PyObject_CallFunctionObjArgs(exit.get(), type, value ? value : Py_None,
                                           tb ? tb : Py_None, nullptr));
        // Three outcomes: negative if the call or the truth test failed, positive to drop the
        // exception and go on after the block, zero to let it continue.
        int swallow = r ? PyObject_IsTrue(r.get()) : -1;
        if (swallow < 0) {
            // __exit__ failed: its error is a new one, raised here.
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            _PyHost_FrameError(f_);
        }
        if (swallow) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return;
        }
        PyErr_Restore(type, value, tb);
        // The exception goes on as it was, without a new event or traceback entry in this frame.
        throw;
    }
    PyFrame_BlockPop(f_);
    // After a normal end __exit__ receives None three times, and its return value is not looked
    // at.
    Ref r(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
    if (!r) _PyHost_FrameError(f_);
}

void Frame::try_except(int handler, const std::function<void()> &body, Matcher handles,
                       const std::function<void()> &handler_body) {
    PyFrame_BlockSetup(f_, SETUP_EXCEPT, handler, 0);
    try {
        body();
    } catch (const PyErrorRaised &) {
        // The exception event came while the block was still on the stack; the
        // unwinding pops it and jumps to the handler with the exception normalised.
        PyFrame_BlockPop(f_);
        PyThreadState *ts = frame_ts(f_);
        PyObject *type, *value, *tb;
        // From here on type, value and tb are owned locally, and each way out of the handler must
        // either restore or release them.
        PyErr_Fetch(&type, &value, &tb);
        if (!value) {
            value = Py_None;
            Py_INCREF(value);
        }
        PyErr_NormalizeException(&type, &value, &tb);
        // Done before the clause is tested, so both the clause's expression and the handler body
        // see this exception as the current one, and reraise can find it. It stays current after
        // the handler, until _PyHost_RunFrame restores the earlier state.
        set_exc_info(ts, f_, type, value, tb);
        f_->f_lasti = handler;
        bool caught = true;
        // An empty matcher stands for a clause that catches everything.
        if (handles) {
            try {
                caught = handles(type, value);
            } catch (...) {
                // The clause's own expression raised: its error replaces this one.
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(tb);
                throw;
            }
        }
        if (!caught) {
            // END_FINALLY puts it back: no new event in this frame.
            PyErr_Restore(type, value, tb);
            throw;
        }
        // The thread holds its own references through set_exc_info, so these can go before the
        // handler body, which may throw.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        if (handler_body) handler_body();
        return;
    }
    // The body ended without an error, so the block is removed and the handler is not run.
    PyFrame_BlockPop(f_);
}

Frame::Matcher Frame::matches(PyObject *cls) {
    // The returned function may outlive the caller's reference to cls, so it carries one of its
    // own.
    Ref c = Ref::borrow(cls);
    return [c](PyObject *type, PyObject *) { return PyErr_GivenExceptionMatches(type, c.get()) != 0; };
}

void Frame::try_finally(int handler, const std::function<void()> &body,
                        const std::function<void()> &fin) {
    PyFrame_BlockSetup(f_, SETUP_FINALLY, handler, 0);
    try {
        body();
    } catch (const PyErrorRaised &) {
        PyFrame_BlockPop(f_);
        PyObject *type, *value, *tb;
        // The final part runs with the exception put aside, so its own calls do not mistake it for
        // a failure of theirs.
        PyErr_Fetch(&type, &value, &tb);
        f_->f_lasti = handler;
        try {
            if (fin) fin();
        } catch (...) {
            // The final part raised an error itself, which replaces the one put aside.
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            throw;
        }
        // Comes back unchanged once the final part has succeeded, and goes on without a new event
        // here.
        PyErr_Restore(type, value, tb);
        throw;
    }
    // Removed before the final part runs, so an error in that part is outside the block.
    PyFrame_BlockPop(f_);
    if (fin) fin();
}

void Frame::for_in(int setup_loop_handler, int for_iter_lasti, PyObject *iterable,
                   const std::function<void(PyObject *item)> &body) {
    PyFrame_BlockSetup(f_, SETUP_LOOP, setup_loop_handler, 0);
    try {
        Ref it(PyObject_GetIter(iterable));
        if (!it) _PyHost_FrameError(f_);
        // As 2.5 does: GET_ITER jumps straight into the FOR_ITER after it without
        // writing f_lasti, so the first next() runs with f_lasti at the GET_ITER
        // (one byte before); the loop's JUMP_ABSOLUTE brings it to FOR_ITER after.
        for (bool first = true;; first = false) {
            // With for_iter_lasti 13, the first next() runs at 12 and the later ones at 13.
            f_->f_lasti = first ? for_iter_lasti - 1 : for_iter_lasti;
            PyObject *item;
            if (it->ob_type->tp_iternext) {
                item = it->ob_type->tp_iternext(it.get());
            } else {
                // For an iterator whose type leaves the slot empty, the method is called by name.
                item = PyObject_CallMethod(it.get(), (char *)"next", nullptr);
            }
            if (!item) {
                // A null item without an exception is a plain end of the loop. StopIteration means
                // the same and is cleared, so that it does not surface later; any other exception
                // is raised.
                if (PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) _PyHost_FrameError(f_);
                    PyErr_Clear();
                }
                break;
            }
            // Owns the item for one round and releases it even if the body throws. A body that
            // wants to keep the item must take its own reference.
            Ref held(item);
            body(item);
        }
    } catch (...) {
        // Any exception leaving the loop takes the block off the stack first, so the frame's
        // blocks stay balanced for an enclosing handler.
        PyFrame_BlockPop(f_);
        throw;
    }
    PyFrame_BlockPop(f_);
}

Ref Frame::import(const std::string &name, PyObject *fromlist, int level) {
    // The function is looked up in the frame's builtins at each import, so a replacement stored
    // there takes effect.
    PyObject *imp = f_->f_builtins ? PyDict_GetItemString(f_->f_builtins, "__import__") : nullptr;
    if (!imp) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        _PyHost_FrameError(f_);
    }
    Ref n = str(name);
    Ref lv = integer(level);
    // A negative level leaves the fifth argument out: PyTuple_Pack reads just the first four. This
    // lets a replacement __import__ that takes four parameters work for ordinary imports.
    PyObject *a = PyTuple_Pack(level >= 0 ? 5 : 4, n.get(), f_->f_globals,
                               f_->f_locals ? f_->f_locals : Py_None,
                               fromlist ? fromlist : Py_None, lv.get());
    if (!a) _PyHost_FrameError(f_);
    Ref held(a);
    // The dictionary lends its reference, and the import may replace the entry while the function
    // is still running.
    Ref imp_ref = Ref::borrow(imp);
    PyObject *r = PyObject_Call(imp_ref.get(), a, nullptr);
    if (!r) _PyHost_FrameError(f_);
    return Ref(r);
}

// Makes a function from the body and binds it under its name in the frame's globals, not its
// locals. The returned Ref is a second reference to the same function.
Ref Frame::def(const CodeSpec &cs, Body body) {
    CodeSpec s = cs;
    // The file name "<string>" counts as not given: the function then takes the file name of the
    // code that defines it. The change is made on a copy, so the caller's spec stays as it was.
    if (s.filename == "<string>" && f_->f_code->co_filename &&
        PyString_Check(f_->f_code->co_filename))
        s.filename = PyString_AS_STRING(f_->f_code->co_filename);
    Ref code = make_code(s, std::move(body));
    if (!code) _PyHost_FrameError(f_);
    Ref fn(PyFunction_New(code.get(), f_->f_globals));
    if (!fn) _PyHost_FrameError(f_);
    if (PyDict_SetItemString(f_->f_globals, s.name.c_str(), fn.get()) != 0) _PyHost_FrameError(f_);
    return fn;
}

// Stores a new reference in a fast local; a null value empties the slot. A wrong index ends the
// process, unlike in fast, which returns null.
void Frame::set_fast(int index, PyObject *value) {
    if (index < 0 || index >= f_->f_code->co_nlocals) {
        fprintf(stderr, "Frame::set_fast: index %d out of range\n", index);
        abort();
    }
    PyObject *old = f_->f_localsplus[index];
    Py_XINCREF(value);
    f_->f_localsplus[index] = value;
    // Released after the slot holds the new value, because the release can run code that looks at
    // the frame.
    Py_XDECREF(old);
}

// Indexes the cell variables first and the free ones after them. With three locals, one cell
// variable and two free ones, cell(1) is slot 3 + 1 = 4, the first free variable. The reference is
// borrowed, and an index out of range gives null.
PyObject *Frame::cell(int index) const {
    PyCodeObject *co = f_->f_code;
    Py_ssize_t n = PyTuple_GET_SIZE(co->co_cellvars) + PyTuple_GET_SIZE(co->co_freevars);
    if (index < 0 || index >= n) return nullptr;
    return f_->f_localsplus[co->co_nlocals + index];
}

// Gives a borrowed reference. Null means either an index out of range or a local that has no value
// yet.
PyObject *Frame::fast(int index) const {
    if (index < 0 || index >= f_->f_code->co_nlocals) return nullptr;
    return f_->f_localsplus[index];
}

}  // namespace pyhost
