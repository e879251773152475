/* Breakpoint conditions: the namespace a condition reads the frame's
 * variables from, and its evaluation (a few straight-line forms run here,
 * any other through the interpreter). The text is compiled by the break
 * decision (breakdecision.cpp) when it is set. */
#include "conditions.h"

#include "breakdecision.h"
#include "breakpoints.h"

#include "opcode.h"

#include <string.h>

/* ---------------------------------------------------------------- namespace */

/* A condition reads the frame's variables as the frame's own code would, but
 * through a namespace of its own: the frame's locals dictionary is never
 * filled for it. PyFrame_FastToLocals would leave a reference to every local
 * in f_locals until the frame ends (a `del` in the program would free
 * nothing), and on a class body it copies the enclosing function's free
 * variables into the class. */

static inline int same_name(PyObject *a, PyObject *b)
{
    if (a == b)
        return 1;
    if (!PyString_Check(a) || !PyString_Check(b))
        return 0;
#ifdef PyString_CHECK_INTERNED
    /* Code objects intern their names: two interned names differ. */
    if (PyString_CHECK_INTERNED(a) && PyString_CHECK_INTERNED(b))
        return 0;
#endif
    Py_ssize_t n = PyString_GET_SIZE(a);
    return n == PyString_GET_SIZE(b) &&
           memcmp(PyString_AS_STRING(a), PyString_AS_STRING(b), (size_t)n) == 0;
}

static inline Py_ssize_t tuple_size(PyObject *t)
{
    return t != NULL && PyTuple_Check(t) ? PyTuple_GET_SIZE(t) : 0;
}

/* The frame's own variable slots: fast locals, then cells, then free
 * variables, laid out as the interpreter keeps them in f_localsplus. */
struct FrameSlots {
    PyObject **fast;
    Py_ssize_t nlocals; /* named fast locals (co_varnames, at most co_nlocals) */
    Py_ssize_t ncells;
    Py_ssize_t nfrees;
    PyCodeObject *code;
};

static void frame_slots(PyFrameObject *frame, FrameSlots *s)
{
    PyCodeObject *co = frame->f_code;
    s->code = co;
    s->fast = frame->f_localsplus;
    s->nlocals = tuple_size(co->co_varnames);
    if (s->nlocals > co->co_nlocals)
        s->nlocals = co->co_nlocals;
    s->ncells = tuple_size(co->co_cellvars);
    s->nfrees = tuple_size(co->co_freevars);
}

/* A slot's value (borrowed), NULL when unbound; a cell or free variable's
 * slot holds its cell. */
static inline PyObject *slot_value(const FrameSlots *s, Py_ssize_t i)
{
    PyObject *v = s->fast[i < s->nlocals ? i : s->code->co_nlocals + (i - s->nlocals)];
    if (i < s->nlocals || v == NULL)
        return v;
    return PyCell_Check(v) ? PyCell_GET(v) : NULL;
}

static inline PyObject *slot_name(const FrameSlots *s, Py_ssize_t i)
{
    PyCodeObject *co = s->code;
    if (i < s->nlocals)
        return PyTuple_GET_ITEM(co->co_varnames, i);
    i -= s->nlocals;
    if (i < s->ncells)
        return PyTuple_GET_ITEM(co->co_cellvars, i);
    return PyTuple_GET_ITEM(co->co_freevars, i - s->ncells);
}

/* The slot of a name, or -1. Cells after fast locals, as FastToLocals lets a
 * cell (an argument a closure captured) override the argument's slot. */
static Py_ssize_t find_slot(const FrameSlots *s, PyObject *name)
{
    Py_ssize_t found = -1;
    Py_ssize_t n = s->nlocals + s->ncells + s->nfrees;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (same_name(slot_name(s, i), name)) {
            found = i;
            if (i >= s->nlocals)
                break;
        }
    }
    return found;
}

/* The namespace's value of a name (new reference), or NULL without an error
 * when it has none. */
static PyObject *namespace_get(PyObject *ns, PyObject *name)
{
    if (PyDict_CheckExact(ns)) {
        PyObject *v = PyDict_GetItem(ns, name);
        Py_XINCREF(v);
        return v;
    }
    PyObject *v = PyObject_GetItem(ns, name);
    if (v == NULL)
        PyErr_Clear();
    return v;
}

/* Whether a frame keeps variables in slots that its locals dictionary only
 * mirrors: function code (also unoptimized functions, which have fast locals
 * beside their dictionary) and any code with cells of its own. Elsewhere
 * (module level, class bodies, exec code) f_locals is the namespace itself. */
static inline int has_own_slots(PyFrameObject *frame, const FrameSlots *s)
{
    return (frame->f_code->co_flags & CO_OPTIMIZED) || s->nlocals > 0 || s->ncells > 0;
}

/* What the frame's code reads for `name` at this point: for a variable with
 * a slot of the frame's own, the slot; for other names, the locals
 * dictionary of a frame whose dictionary is its namespace (or of an
 * unoptimized function, where `exec` may have put names), then a free
 * variable's cell (a class body reads the enclosing function's variable
 * unless it has bound the name itself). New reference, or NULL unbound. */
static PyObject *frame_value(PyFrameObject *frame, const FrameSlots *s, int own_slots,
                             Py_ssize_t slot)
{
    PyObject *v;
    if (slot >= 0 && (own_slots && slot < s->nlocals + s->ncells)) {
        v = slot_value(s, slot);
        Py_XINCREF(v);
        return v;
    }
    int optimized = (frame->f_code->co_flags & CO_OPTIMIZED) != 0;
    if (!optimized && frame->f_locals != NULL && slot >= 0) {
        v = namespace_get(frame->f_locals, slot_name(s, slot));
        if (v != NULL)
            return v;
    }
    if (slot < 0)
        return NULL;
    v = slot_value(s, slot);
    Py_XINCREF(v);
    return v;
}

/* The frame's variable `name` as its code reads it (new reference), or
 * NULL when it has none: a local, cell or free variable (frame_value), else
 * a name of the namespace of a frame that is not optimized. */
static PyObject *name_value(PyFrameObject *frame, const FrameSlots *s, int own_slots,
                            PyObject *name)
{
    Py_ssize_t slot = find_slot(s, name);
    if (slot >= 0)
        return frame_value(frame, s, own_slots, slot);
    if (!(frame->f_code->co_flags & CO_OPTIMIZED) && frame->f_locals != NULL)
        return namespace_get(frame->f_locals, name);
    return NULL;
}

/* Builtins through which an expression reads its caller's whole namespace:
 * a condition naming one gets every variable of the frame, not only those it
 * names. */
static int reads_whole_namespace(PyObject *names)
{
    static const char *const kReaders[] = {"locals", "vars", "dir", "eval", "input"};
    Py_ssize_t n = tuple_size(names);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (!PyString_Check(name) || PyString_GET_SIZE(name) < 3 || PyString_GET_SIZE(name) > 6)
            continue;
        for (size_t j = 0; j < sizeof kReaders / sizeof kReaders[0]; j++) {
            if (strcmp(PyString_AS_STRING(name), kReaders[j]) == 0)
                return 1;
        }
    }
    return 0;
}

static int put_value(PyObject *dict, PyObject *name, PyObject *value)
{
    if (value == NULL)
        return 0;
    int r = PyDict_SetItem(dict, name, value);
    Py_DECREF(value);
    return r;
}

/* Every variable of the frame, as FastToLocals would show them, in a new
 * dictionary: the namespace's names (for a frame that is not optimized),
 * then the slots, an unbound one removing its name. */
static int fill_whole(PyObject *dict, PyFrameObject *frame, const FrameSlots *s, int own_slots)
{
    int optimized = (frame->f_code->co_flags & CO_OPTIMIZED) != 0;
    if (!optimized && frame->f_locals != NULL && PyDict_Update(dict, frame->f_locals) < 0)
        return -1;
    Py_ssize_t n = s->nlocals + s->ncells + s->nfrees;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = slot_name(s, i);
        int is_free = i >= s->nlocals + s->ncells;
        if (!own_slots && is_free && PyDict_GetItem(dict, name) != NULL)
            continue; /* the namespace's own binding is what the code reads */
        PyObject *v = slot_value(s, i);
        if (v != NULL) {
            if (PyDict_SetItem(dict, name, v) < 0)
                return -1;
        } else if (PyDict_GetItem(dict, name) != NULL && (own_slots || is_free)) {
            if (PyDict_DelItem(dict, name) < 0)
                return -1;
        }
    }
    return 0;
}

/* Whether the frame's namespace is its locals dictionary (or its globals)
 * as it stands, with no variable kept elsewhere: then a condition reads it
 * directly. */
static inline int namespace_is_current(const FrameSlots *s, int own_slots)
{
    return !own_slots && s->nfrees == 0;
}

/* The locals a condition is evaluated with (new reference), or NULL with an
 * error set. A frame whose namespace is current is read directly; any other
 * gets a new dictionary of the names the condition uses (co_names: every
 * name it loads, and attribute names, which cost an entry at most), dropped
 * after the evaluation. */
static PyObject *condition_locals(PyFrameObject *frame, PyCodeObject *cond)
{
    FrameSlots s;
    frame_slots(frame, &s);
    int own_slots = has_own_slots(frame, &s);
    if (namespace_is_current(&s, own_slots)) {
        PyObject *ns = frame->f_locals != NULL ? frame->f_locals : frame->f_globals;
        Py_INCREF(ns);
        return ns;
    }
    PyObject *dict = PyDict_New();
    if (dict == NULL)
        return NULL;
    if (reads_whole_namespace(cond->co_names)) {
        if (fill_whole(dict, frame, &s, own_slots) < 0) {
            Py_DECREF(dict);
            return NULL;
        }
        return dict;
    }
    Py_ssize_t n = tuple_size(cond->co_names);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(cond->co_names, i);
        if (put_value(dict, name, name_value(frame, &s, own_slots, name)) < 0) {
            Py_DECREF(dict);
            return NULL;
        }
    }
    return dict;
}

/* ---------------------------------------------------------------- straight-line conditions */

/* Most conditions are a comparison or two of names, attributes, items and
 * constants (`i > 10`, `obj.state == 'x' and n`, `0 < i < n`): their code is
 * run here, opcode by opcode as the interpreter runs it, reading names
 * straight from the frame, without the frame and dictionary a full
 * evaluation makes (most of the cost of a false condition). Only code that
 * this reads as it is checked first: every opcode below, forward jumps to
 * instruction boundaries, the stack as the compiler sized it. Calls are not
 * among them: a function called from here would have the stopped frame, not
 * the condition's, as its caller. */
#define kSimpleStack 8
#define kSimpleCode 128

static int simple_condition(PyCodeObject *co)
{
    if (co->co_stacksize < 1 || co->co_stacksize > kSimpleStack || !PyString_Check(co->co_code))
        return 0;
    const unsigned char *p = (const unsigned char *)PyString_AS_STRING(co->co_code);
    Py_ssize_t n = PyString_GET_SIZE(co->co_code);
    if (n < 1 || n > kSimpleCode)
        return 0;
    signed char depth_at[kSimpleCode];   /* stack depth at a jump target, -1 none */
    unsigned char boundary[kSimpleCode]; /* an instruction starts here */
    memset(depth_at, -1, sizeof depth_at);
    memset(boundary, 0, sizeof boundary);
    Py_ssize_t nconsts = tuple_size(co->co_consts), nnames = tuple_size(co->co_names);
    int depth = 0, reachable = 1;
    for (Py_ssize_t i = 0; i < n;) {
        boundary[i] = 1;
        if (depth_at[i] >= 0) {
            if (reachable && depth != depth_at[i])
                return 0;
            depth = depth_at[i];
            reachable = 1;
        }
        if (!reachable)
            return 0;
        int op = p[i], arg = 0;
        Py_ssize_t next = i + 1;
        if (op >= HAVE_ARGUMENT) {
            if (i + 2 >= n)
                return 0;
            arg = p[i + 1] | (p[i + 2] << 8);
            next = i + 3;
        }
        int pops = 0, pushes = 0;
        Py_ssize_t target = -1;
        switch (op) {
        case LOAD_CONST:
            if (arg >= nconsts)
                return 0;
            pushes = 1;
            break;
        case LOAD_NAME:
            if (arg >= nnames || !PyString_Check(PyTuple_GET_ITEM(co->co_names, arg)))
                return 0;
            pushes = 1;
            break;
        case LOAD_ATTR:
            if (arg >= nnames)
                return 0;
            pops = pushes = 1;
            break;
        case COMPARE_OP:
            if (arg > PyCmp_IS_NOT)
                return 0;
            pops = 2;
            pushes = 1;
            break;
        case BINARY_ADD:
        case BINARY_SUBTRACT:
        case BINARY_MULTIPLY:
        case BINARY_MODULO:
        case BINARY_SUBSCR:
            pops = 2;
            pushes = 1;
            break;
        case UNARY_NOT:
        case UNARY_NEGATIVE:
            pops = pushes = 1;
            break;
        case POP_TOP:
            pops = 1;
            break;
        case DUP_TOP:
            pops = 1;
            pushes = 2;
            break;
        case ROT_TWO:
            pops = pushes = 2;
            break;
        case ROT_THREE:
            pops = pushes = 3;
            break;
        case JUMP_IF_FALSE:
        case JUMP_IF_TRUE:
            pops = pushes = 1;
            target = next + arg;
            break;
        case JUMP_FORWARD:
            target = next + arg;
            reachable = 0;
            break;
        case RETURN_VALUE:
            if (depth != 1)
                return 0;
            pops = 1;
            reachable = 0;
            break;
        default:
            return 0;
        }
        if (depth < pops)
            return 0;
        depth += pushes - pops;
        if (depth > co->co_stacksize)
            return 0;
        if (target >= 0) {
            if (target >= n || (depth_at[target] >= 0 && depth_at[target] != depth))
                return 0;
            depth_at[target] = (signed char)depth;
        }
        i = next;
    }
    if (reachable)
        return 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (depth_at[i] >= 0 && !boundary[i])
            return 0;
    }
    return 1;
}

/* Where the names of a straight-line condition come from. */
struct ConditionScope {
    PyFrameObject *frame;
    FrameSlots slots;
    int own_slots;
    int current; /* the namespace is current: read f_locals (or the globals) */
};

/* LOAD_NAME as the interpreter runs it in the condition's own frame: its
 * locals (what condition_locals would hold), the globals, the built-ins.
 * New reference, or NULL with NameError (or the namespace's error) set. */
static PyObject *load_name(const ConditionScope *sc, PyObject *name)
{
    PyFrameObject *f = sc->frame;
    PyObject *x;
    if (sc->current) {
        PyObject *ns = f->f_locals != NULL ? f->f_locals : f->f_globals;
        if (PyDict_CheckExact(ns)) {
            x = PyDict_GetItem(ns, name);
            Py_XINCREF(x);
        } else {
            x = PyObject_GetItem(ns, name);
            if (x == NULL) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError))
                    return NULL;
                PyErr_Clear();
            }
        }
    } else {
        x = name_value(f, &sc->slots, sc->own_slots, name);
    }
    if (x != NULL)
        return x;
    x = PyDict_GetItem(f->f_globals, name);
    if (x == NULL && f->f_builtins != NULL)
        x = PyDict_GetItem(f->f_builtins, name);
    if (x == NULL) {
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
        return NULL;
    }
    Py_INCREF(x);
    return x;
}

static PyObject *compare(PyObject *v, PyObject *w, int op)
{
    int r;
    switch (op) {
    case PyCmp_IS:
        r = v == w;
        break;
    case PyCmp_IS_NOT:
        r = v != w;
        break;
    case PyCmp_IN:
    case PyCmp_NOT_IN:
        r = PySequence_Contains(w, v);
        if (r < 0)
            return NULL;
        r = op == PyCmp_IN ? r : !r;
        break;
    default:
        return PyObject_RichCompare(v, w, op);
    }
    PyObject *x = r ? Py_True : Py_False;
    Py_INCREF(x);
    return x;
}

static PyObject *binary(int op, PyObject *v, PyObject *w)
{
    switch (op) {
    case BINARY_ADD:
        return PyNumber_Add(v, w);
    case BINARY_SUBTRACT:
        return PyNumber_Subtract(v, w);
    case BINARY_MULTIPLY:
        return PyNumber_Multiply(v, w);
    case BINARY_MODULO:
        return PyNumber_Remainder(v, w);
    default:
        return PyObject_GetItem(v, w);
    }
}

/* Runs code that simple_condition accepted: its value (new reference), or
 * NULL with the error set. */
static PyObject *run_simple(PyCodeObject *co, const ConditionScope *sc)
{
    const unsigned char *p = (const unsigned char *)PyString_AS_STRING(co->co_code);
    PyObject *stack[kSimpleStack];
    int sp = 0;
    Py_ssize_t i = 0;
    for (;;) {
        int op = p[i], arg = 0;
        if (op >= HAVE_ARGUMENT) {
            arg = p[i + 1] | (p[i + 2] << 8);
            i += 3;
        } else {
            i += 1;
        }
        PyObject *v, *w, *x;
        int truth;
        switch (op) {
        case LOAD_CONST:
            x = PyTuple_GET_ITEM(co->co_consts, arg);
            Py_INCREF(x);
            stack[sp++] = x;
            break;
        case LOAD_NAME:
            x = load_name(sc, PyTuple_GET_ITEM(co->co_names, arg));
            if (x == NULL)
                goto fail;
            stack[sp++] = x;
            break;
        case LOAD_ATTR:
            v = stack[--sp];
            x = PyObject_GetAttr(v, PyTuple_GET_ITEM(co->co_names, arg));
            Py_DECREF(v);
            if (x == NULL)
                goto fail;
            stack[sp++] = x;
            break;
        case COMPARE_OP:
        case BINARY_ADD:
        case BINARY_SUBTRACT:
        case BINARY_MULTIPLY:
        case BINARY_MODULO:
        case BINARY_SUBSCR:
            w = stack[--sp];
            v = stack[--sp];
            x = op == COMPARE_OP ? compare(v, w, arg) : binary(op, v, w);
            Py_DECREF(v);
            Py_DECREF(w);
            if (x == NULL)
                goto fail;
            stack[sp++] = x;
            break;
        case UNARY_NOT:
            v = stack[--sp];
            truth = PyObject_IsTrue(v);
            Py_DECREF(v);
            if (truth < 0)
                goto fail;
            x = truth ? Py_False : Py_True;
            Py_INCREF(x);
            stack[sp++] = x;
            break;
        case UNARY_NEGATIVE:
            v = stack[--sp];
            x = PyNumber_Negative(v);
            Py_DECREF(v);
            if (x == NULL)
                goto fail;
            stack[sp++] = x;
            break;
        case POP_TOP:
            v = stack[--sp];
            Py_DECREF(v);
            break;
        case DUP_TOP: /* chained comparisons: a < b < c */
            v = stack[sp - 1];
            Py_INCREF(v);
            stack[sp++] = v;
            break;
        case ROT_TWO:
            v = stack[sp - 1];
            stack[sp - 1] = stack[sp - 2];
            stack[sp - 2] = v;
            break;
        case ROT_THREE:
            v = stack[sp - 1];
            stack[sp - 1] = stack[sp - 2];
            stack[sp - 2] = stack[sp - 3];
            stack[sp - 3] = v;
            break;
        case JUMP_IF_FALSE:
        case JUMP_IF_TRUE:
            /* The value stays on the stack; POP_TOP follows on either side. */
            truth = PyObject_IsTrue(stack[sp - 1]);
            if (truth < 0)
                goto fail;
            if ((op == JUMP_IF_TRUE) == (truth > 0))
                i += arg;
            break;
        case JUMP_FORWARD:
            i += arg;
            break;
        default: /* RETURN_VALUE: the only other opcode simple_condition lets through */
            return stack[--sp];
        }
    }
fail:
    while (sp > 0)
        Py_DECREF(stack[--sp]);
    return NULL;
}

/* ---------------------------------------------------------------- evaluation */

int cond_is_simple(PyCodeObject *code)
{
    return simple_condition(code) && !reads_whole_namespace(code->co_names);
}

/* The condition's value (new reference), or NULL with the error set. */
static PyObject *condition_value(PyFrameObject *frame, PyCodeObject *code, int simple)
{
    if (simple) {
        ConditionScope sc;
        sc.frame = frame;
        frame_slots(frame, &sc.slots);
        sc.own_slots = has_own_slots(frame, &sc.slots);
        sc.current = namespace_is_current(&sc.slots, sc.own_slots);
        return run_simple(code, &sc);
    }
    PyObject *locals = condition_locals(frame, code);
    if (locals == NULL)
        return NULL;
    PyObject *value = PyEval_EvalCode(code, frame->f_globals, locals);
    Py_DECREF(locals);
    return value;
}

int cond_evaluate(PyFrameObject *frame, Breakpoint *bp)
{
    if (bp->cond_code == NULL)
        line_compile_cond(bp);
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject *value = NULL;
    /* Held while it runs: the condition may change or clear its own breakpoint. */
    PyObject *code = bp->cond_code;
    if (code != NULL && code != Py_None) {
        Py_INCREF(code);
        value = condition_value(frame, (PyCodeObject *)code, bp->cond_simple);
        Py_DECREF(code);
    }
    int result;
    if (value == NULL || PyErr_Occurred())
        result = -1;
    else
        result = PyObject_IsTrue(value) != 0 ? 1 : 0;
    Py_XDECREF(value);
    PyErr_Clear();
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return result;
}
