/* The handler analysis: which except clause, if any, will catch an exception,
 * found by reading the instruction sequences the 2.5 compiler emits for try
 * statements instead of letting the exception unwind. */
#include "handlers.h"

#include "opcode.h"

int __peek_pyc_op(PycPos pos, PycPos end)
{
    return pos < end ? *pos : -1;
}

/* One instruction without its prefix: opcode, then two argument bytes low
 * first for opcodes from HAVE_ARGUMENT up. */
static int decode_one(PycPos *pos, PycPos end, unsigned int *arg)
{
    PycPos p = *pos;
    if (p >= end) {
        *pos = end;
        return -1;
    }
    int op = *p++;
    if (HAS_ARG(op)) {
        if (end - p < 2) {
            *pos = end;
            return -1;
        }
        *arg = (unsigned int)p[0] | ((unsigned int)p[1] << 8);
        p += 2;
    }
    *pos = p;
    return op;
}

int __get_next_pyc_op(PycPos *pos, PycPos end, unsigned int *arg)
{
    unsigned int a = 0;
    int op = decode_one(pos, end, &a);
    /* The prefix supplies the high 16 bits of the next instruction's argument;
     * unsigned arithmetic keeps a chain of prefixes defined (it wraps). */
    while (op == EXTENDED_ARG) {
        unsigned int high = a;
        op = decode_one(pos, end, &a);
        if (op < 0)
            return -1;
        a = high * 65536u + a;
    }
    if (op >= 0 && HAS_ARG(op))
        *arg = a;
    return op;
}

void get_frame_pyc(PyFrameObject *frame, PycPos *start, PycPos *end)
{
    *start = *end = NULL;
    PyObject *code = frame->f_code != NULL ? frame->f_code->co_code : NULL;
    if (code == NULL || !PyString_CheckExact(code))
        return;
    *start = (PycPos)PyString_AS_STRING(code);
    *end = *start + PyString_GET_SIZE(code);
}

/* Item `index` of a tuple, borrowed; NULL when the container is not a tuple
 * or the index is outside it (bytecode is input). */
static PyObject *tuple_item(PyObject *tuple, unsigned int index)
{
    if (tuple == NULL || !PyTuple_Check(tuple) || index >= (size_t)PyTuple_GET_SIZE(tuple))
        return NULL;
    return PyTuple_GET_ITEM(tuple, index);
}

/* A plain dictionary look-up, borrowed; nothing for a mapping that is not a
 * dict (running its __getitem__ from a trace function is not worth it). */
static PyObject *dict_lookup(PyObject *dict, PyObject *name)
{
    if (dict == NULL || !PyDict_Check(dict))
        return NULL;
    return PyDict_GetItem(dict, name);
}

/* What the interpreter would load for the instruction, as a new reference, or
 * NULL (nothing loaded; no error set). */
static PyObject *load_candidate(PyFrameObject *frame, int op, unsigned int arg, PyObject **base)
{
    PyCodeObject *co = frame->f_code;
    PyObject *found = NULL;
    switch (op) {
    case LOAD_CONST:
        found = tuple_item(co->co_consts, arg);
        break;
    case LOAD_NAME:
    case LOAD_GLOBAL: {
        PyObject *name = tuple_item(co->co_names, arg);
        if (name == NULL)
            break;
        if (op == LOAD_NAME)
            found = dict_lookup(frame->f_locals, name);
        if (found == NULL)
            found = dict_lookup(frame->f_globals, name);
        if (found == NULL)
            found = dict_lookup(frame->f_builtins, name);
        break;
    }
    case LOAD_FAST:
        /* co_nlocals bounds the slots that are locals; a code object built by
         * a program can claim more names than it has slots. */
        if (co->co_varnames != NULL && PyTuple_CheckExact(co->co_varnames) &&
            arg < (size_t)PyTuple_GET_SIZE(co->co_varnames) && co->co_nlocals >= 0 &&
            arg < (unsigned int)co->co_nlocals)
            found = frame->f_localsplus[arg];
        break;
    case LOAD_ATTR: {
        PyObject *name = tuple_item(co->co_names, arg);
        PyObject *owner = *base;
        *base = NULL;
        if (owner == NULL)
            return NULL;
        PyObject *value =
            name != NULL && PyString_Check(name) ? PyObject_GetAttr(owner, name) : NULL;
        if (value == NULL)
            PyErr_Clear();
        Py_DECREF(owner);
        return value;
    }
    default:
        break;
    }
    Py_XINCREF(found);
    return found;
}

/* A class whose type is exactly `type`: its __bases__ are its tp_bases. */
static int is_plain_exception_type(PyObject *obj)
{
    return obj->ob_type == &PyType_Type && PyExceptionClass_Check(obj);
}

/* Nested tuples deeper than this are not followed: a program can build a
 * clause's tuple, and the walk must not run out of C stack. */
#define kMaxTupleNesting 200

static int exc_matches(PyObject *exc_type, PyObject *types, int depth)
{
    if (PyTuple_Check(types)) {
        if (depth >= kMaxTupleNesting)
            return 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); i++) {
            if (exc_matches(exc_type, PyTuple_GET_ITEM(types, i), depth + 1))
                return 1;
        }
        return 0;
    }
    /* The clause that names the raised class itself is the common case. */
    if (exc_type == types)
        return 1;
    /* The interpreter's subclass test walks __bases__ by attribute look-ups;
     * for two plain classes the type's own record says the same, cheaply. */
    if (is_plain_exception_type(exc_type) && is_plain_exception_type(types))
        return PyType_IsSubtype((PyTypeObject *)exc_type, (PyTypeObject *)types);
    int matched = PyErr_GivenExceptionMatches(exc_type, types) > 0;
    /* A subclass test of odd classes can run Python code; the analysis never
     * raises. */
    if (PyErr_Occurred() != NULL)
        PyErr_Clear();
    return matched;
}

int __tracer_exc_matches(PyObject *exc_type, PyObject *types)
{
    return exc_matches(exc_type, types, 0);
}

static int is_class(PyObject *obj)
{
    return PyType_Check(obj) || PyClass_Check(obj);
}

/* Exact mode: the clause names the exception's own class, directly or as an
 * item of a tuple; no subclass counts. (A class that is merely the type of the
 * exception's class, such as `except str:` for a string exception, never
 * catches it in the interpreter, so it does not count here either.) */
static int names_class_exactly(PyObject *exc_type, PyObject *candidate)
{
    if (is_class(candidate))
        return candidate == exc_type;
    if (PyTuple_CheckExact(candidate)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(candidate); i++) {
            PyObject *item = PyTuple_GET_ITEM(candidate, i);
            if (is_class(item) && item == exc_type)
                return 1;
        }
    }
    return 0;
}

/* The sequence is DUP_TOP (already read), the loads of the class or tuple,
 * COMPARE_OP exception-match, JUMP_IF_FALSE to the next clause, whose first
 * instruction is the POP_TOP of the comparison result. */
int __process_single_except_clause(PyFrameObject *frame, PyObject *exc_type, PycPos *pos,
                                   PycPos end, int exact)
{
    int matched = 0;
    PyObject *candidate = NULL;
    PyObject *base = NULL;
    int result = 0;
    unsigned int arg = 0;

    while (*pos < end) {
        int op = __get_next_pyc_op(pos, end, &arg);
        switch (op) {
        case LOAD_CONST:
        case LOAD_NAME:
        case LOAD_GLOBAL:
        case LOAD_FAST:
        case LOAD_ATTR:
            if (!matched && (op != LOAD_ATTR || base != NULL))
                candidate = load_candidate(frame, op, arg, &base);
            else
                Py_CLEAR(base);
            break;
        case BUILD_TUPLE:
            break;
        case COMPARE_OP: {
            if (arg != PyCmp_EXC_MATCH)
                goto not_recognised;
            if (__get_next_pyc_op(pos, end, &arg) != JUMP_IF_FALSE)
                goto not_recognised;
            if (arg >= (size_t)(end - *pos))
                goto not_recognised;
            *pos += arg;
            if (__get_next_pyc_op(pos, end, &arg) != POP_TOP)
                goto not_recognised;
            result = matched;
            goto done;
        }
        default:
            goto not_recognised;
        }

        /* A load followed by LOAD_ATTR is the start of a dotted name
         * (`except socket.error:`): test only the last attribute. */
        if (__peek_pyc_op(*pos, end) == LOAD_ATTR) {
            Py_XDECREF(base);
            base = candidate;
            candidate = NULL;
        }
        if (candidate != NULL) {
            if (exact)
                matched = matched || names_class_exactly(exc_type, candidate);
            else
                matched = __tracer_exc_matches(exc_type, candidate);
            Py_CLEAR(candidate);
        }
    }
    goto done;

not_recognised:
    *pos = end;
    result = 0;
done:
    Py_XDECREF(candidate);
    Py_XDECREF(base);
    return result;
}

int __tryblock_handles_exc(PyFrameObject *frame, const PyTryBlock *block, PyObject *exc_type,
                           PycPos start, PycPos end, int exact)
{
    if (block->b_handler < 0 || block->b_handler >= end - start)
        return 0;
    PycPos pos = start + block->b_handler;
    unsigned int arg = 0;
    while (pos < end) {
        switch (__get_next_pyc_op(&pos, end, &arg)) {
        case POP_TOP: /* bare except: */
            return exact ? 0 : 1;
        case DUP_TOP:
            if (__process_single_except_clause(frame, exc_type, &pos, end, exact))
                return 1;
            break;
        default: /* END_FINALLY after the last clause, or not recognised */
            return 0;
        }
    }
    return 0;
}

int exc_stop_iter_handled(PyFrameObject *frame, PyObject *exc_type, PycPos start, PycPos end)
{
    /* The opcode first: it is one byte to read, the type tests are not, and
     * the walk asks this of every frame. */
    if (frame->f_lasti < 0 || frame->f_lasti >= end - start)
        return 0;
    PycPos pos = start + frame->f_lasti;
    unsigned int arg = 0;
    int op = __get_next_pyc_op(&pos, end, &arg);
    /* GET_ITER jumps straight into the FOR_ITER that follows it without
     * moving f_lasti, so the first next() of a loop runs with f_lasti still
     * at the GET_ITER. */
    if (op == GET_ITER)
        op = __get_next_pyc_op(&pos, end, &arg);
    if (op != FOR_ITER)
        return 0;
    return __tracer_exc_matches(exc_type, PyExc_IndexError) ||
           __tracer_exc_matches(exc_type, PyExc_StopIteration);
}

/* Loops, finally blocks and with statements never catch: only the handlers
 * of SETUP_EXCEPT blocks are read, innermost first. */
static int frame_handles_exc(PyFrameObject *frame, PyObject *exc_type, int exact)
{
    PycPos start, end;
    get_frame_pyc(frame, &start, &end);
    if (start == NULL)
        return 0;
    int iblock = frame->f_iblock;
    if (iblock > CO_MAXBLOCKS)
        iblock = CO_MAXBLOCKS;
    for (int i = iblock - 1; i >= 0; i--) {
        const PyTryBlock *block = &frame->f_blockstack[i];
        if (block->b_type == SETUP_EXCEPT &&
            __tryblock_handles_exc(frame, block, exc_type, start, end, exact))
            return 1;
    }
    return exc_stop_iter_handled(frame, exc_type, start, end);
}

int __tracer_exc_handled(PyFrameObject *frame, PyObject *exc_type, int exact, int this_frame_only,
                         PyObject *bot_frame)
{
    for (PyFrameObject *f = frame; f != NULL; f = f->f_back) {
        if (frame_handles_exc(f, exc_type, exact))
            return 1;
        if (this_frame_only || (PyObject *)f == bot_frame)
            break;
    }
    return 0;
}

PyObject *__find_inner_frame(PyObject *tb)
{
    if (tb == Py_None) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    Py_INCREF(tb);
    PyObject *next = PyObject_GetAttrString(tb, "tb_next");
    while (next != NULL && next != Py_None) {
        Py_DECREF(tb);
        tb = next;
        next = PyObject_GetAttrString(tb, "tb_next");
    }
    PyObject *frame = PyObject_GetAttrString(tb, "tb_frame");
    if (next == NULL || frame == NULL)
        PyErr_Clear();
    Py_DECREF(tb);
    Py_XDECREF(next);
    return frame;
}
