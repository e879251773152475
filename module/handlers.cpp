/* The handler analysis: which except clause, if any, will catch an exception,
 * found by reading the instruction sequences the 2.5 compiler emits for try
 * statements instead of letting the exception unwind. */
#include "handlers.h"

#include "opcode.h"
#include "../support/cu_alloc.h"

#include <string.h>

int peek_pyc_op(PycPos pos, PycPos end)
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

int next_pyc_op(PycPos *pos, PycPos end, unsigned int *arg)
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

/* The length of a tuple; -1 for anything else. */
static Py_ssize_t tuple_size(PyObject *tuple)
{
    return tuple != NULL && PyTuple_Check(tuple) ? PyTuple_GET_SIZE(tuple) : -1;
}

/* A plain dictionary look-up, borrowed; nothing for a mapping that is not a
 * dict (running its __getitem__ from a trace function is not worth it; the
 * locals of exec'd code count as unreadable instead). */
static PyObject *dict_lookup(PyObject *dict, PyObject *name)
{
    if (dict == NULL || !PyDict_Check(dict))
        return NULL;
    return PyDict_GetItem(dict, name);
}

/* Stands for a value the analysis cannot know without running code (an
 * attribute of an object whose look-up may run Python code) or cannot find.
 * Never a real object: it is compared, never touched. */
static PyObject *const kUnreadable = (PyObject *)&kUnreadable;

#define kMaxBaseDepth 50

/* The attribute as a look-up by the interpreter would find it, borrowed, where
 * that look-up runs no Python code: in a module's dictionary, along a classic
 * class's bases, along a plain class's MRO (a value with a __get__ of its own
 * would run code: unreadable). NULL when it is not there (the interpreter would
 * raise AttributeError); kUnreadable for any other owner. */
static PyObject *plain_attribute(PyObject *owner, PyObject *name, int depth)
{
    if (PyModule_CheckExact(owner))
        return dict_lookup(PyModule_GetDict(owner), name);
    /* The interpreter answers some special names from the object itself. */
    const char *text = PyString_AS_STRING(name);
    if (text[0] == '_' && text[1] == '_')
        return kUnreadable;
    if (PyClass_Check(owner)) {
        if (depth >= kMaxBaseDepth)
            return kUnreadable;
        PyClassObject *cls = (PyClassObject *)owner;
        PyObject *found = dict_lookup(cls->cl_dict, name);
        if (found != NULL)
            return found->ob_type->tp_descr_get != NULL ? kUnreadable : found;
        if (cls->cl_bases == NULL || !PyTuple_Check(cls->cl_bases))
            return kUnreadable;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls->cl_bases); i++) {
            PyObject *base = PyTuple_GET_ITEM(cls->cl_bases, i);
            if (!PyClass_Check(base))
                return kUnreadable;
            found = plain_attribute(base, name, depth + 1);
            if (found != NULL)
                return found;
        }
        return NULL;
    }
    if (owner->ob_type == &PyType_Type) {
        PyObject *mro = ((PyTypeObject *)owner)->tp_mro;
        if (mro == NULL || !PyTuple_Check(mro))
            return kUnreadable;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
            PyObject *base = PyTuple_GET_ITEM(mro, i);
            if (!PyType_Check(base))
                return kUnreadable;
            PyObject *found = dict_lookup(((PyTypeObject *)base)->tp_dict, name);
            if (found != NULL)
                return found->ob_type->tp_descr_get != NULL ? kUnreadable : found;
        }
        return NULL;
    }
    return kUnreadable;
}

/* What the interpreter would load for the instruction, as a new reference, or
 * NULL (nothing loaded; no error set), or kUnreadable (no reference). */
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
        if (op == LOAD_NAME) {
            /* Code run by exec with a mapping of its own (or a dict
             * subclass): the interpreter would call its __getitem__. */
            if (frame->f_locals != NULL && !PyDict_CheckExact(frame->f_locals))
                return kUnreadable;
            found = dict_lookup(frame->f_locals, name);
        }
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
        if (owner == kUnreadable)
            return kUnreadable;
        PyObject *value = NULL;
        if (name != NULL && PyString_Check(name)) {
            value = plain_attribute(owner, name, 0);
            if (value != kUnreadable) {
                Py_XINCREF(value);
            }
        }
        Py_DECREF(owner);
        return value;
    }
    case LOAD_DEREF: {
        /* The cells follow the fast locals: the frame's own cell variables,
         * then the free variables of its closure. */
        Py_ssize_t ncells = tuple_size(co->co_cellvars), nfree = tuple_size(co->co_freevars);
        if (ncells < 0 || nfree < 0 || co->co_nlocals < 0 || arg >= (size_t)(ncells + nfree))
            return kUnreadable;
        PyObject *cell = frame->f_localsplus[co->co_nlocals + arg];
        if (cell == NULL || !PyCell_Check(cell))
            return kUnreadable;
        found = PyCell_GET(cell);
        break;
    }
    default:
        break;
    }
    Py_XINCREF(found);
    return found;
}

static inline void release_candidate(PyObject **obj)
{
    if (*obj != kUnreadable) {
        Py_XDECREF(*obj);
    }
    *obj = NULL;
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

int hnd_exc_matches(PyObject *exc_type, PyObject *types)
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

/* Where the clause entered at `pos` ends: past the COMPARE_OP exception-match,
 * the JUMP_IF_FALSE after it and the POP_TOP at its target, which begins the
 * next clause. The expression of a clause holds no other exception match
 * (nested code has code objects of its own). NULL when there is no such end. */
static PycPos skip_clause(PycPos pos, PycPos end)
{
    unsigned int arg = 0;
    while (pos < end) {
        int op = next_pyc_op(&pos, end, &arg);
        if (op != COMPARE_OP || arg != PyCmp_EXC_MATCH)
            continue;
        if (next_pyc_op(&pos, end, &arg) != JUMP_IF_FALSE || arg >= (size_t)(end - pos))
            return NULL;
        pos += arg;
        return next_pyc_op(&pos, end, &arg) == POP_TOP ? pos : NULL;
    }
    return NULL;
}

/* The clause and try-statement readers are inlined into each of their two
 * callers, each with its own `three_valued` folded in: the three-valued walk
 * runs on every exception event of unhandled-only mode and costs what the
 * two-valued one did. */
#define QUARNEL_ALWAYS_INLINE inline __attribute__((always_inline))

/* One typed clause, entered after its DUP_TOP. The sequence is the loads of
 * the class or tuple, COMPARE_OP exception-match, JUMP_IF_FALSE to the next
 * clause, whose first instruction is the POP_TOP of the comparison result.
 *
 * With `three_valued` 0 (the two-valued questions): a value that cannot be
 * read loads nothing, and any other instruction ends the try statement's scan
 * (*pos = end); the answer is 1 or 0. With `three_valued` 1: such a value, or
 * an instruction the sequence does not hold, makes the clause kExcCannotTell
 * (a value that cannot be read, only unless another class of the clause
 * matches), and *pos moves on to the next clause when its start can be found. */
static QUARNEL_ALWAYS_INLINE int read_clause(PyFrameObject *frame, PyObject *exc_type, PycPos *pos,
                                             PycPos end, int exact, int three_valued)
{
    int matched = 0;
    int unreadable = 0;
    PyObject *candidate = NULL;
    PyObject *base = NULL;
    int result = 0;
    unsigned int arg = 0;
    PycPos clause = *pos;

    while (*pos < end) {
        int op = next_pyc_op(pos, end, &arg);
        switch (op) {
        case LOAD_DEREF:
            if (!three_valued)
                goto not_recognised;
            /* fall through */
        case LOAD_CONST:
        case LOAD_NAME:
        case LOAD_GLOBAL:
        case LOAD_FAST:
        case LOAD_ATTR:
            if (!matched && (op != LOAD_ATTR || base != NULL))
                candidate = load_candidate(frame, op, arg, &base);
            else
                release_candidate(&base);
            break;
        case BUILD_TUPLE:
            break;
        case COMPARE_OP: {
            if (arg != PyCmp_EXC_MATCH)
                goto not_recognised;
            if (next_pyc_op(pos, end, &arg) != JUMP_IF_FALSE)
                goto not_recognised;
            if (arg >= (size_t)(end - *pos))
                goto not_recognised;
            *pos += arg;
            if (next_pyc_op(pos, end, &arg) != POP_TOP)
                goto not_recognised;
            result = matched                      ? kExcCaught
                     : unreadable && three_valued ? kExcCannotTell
                                                  : kExcNotCaught;
            goto done;
        }
        default:
            goto not_recognised;
        }

        /* A load followed by LOAD_ATTR is the start of a dotted name
         * (`except socket.error:`): test only the last attribute. */
        if (peek_pyc_op(*pos, end) == LOAD_ATTR) {
            release_candidate(&base);
            base = candidate;
            candidate = NULL;
        }
        if (candidate == kUnreadable) {
            unreadable = 1;
            candidate = NULL;
        } else if (candidate != NULL) {
            if (exact)
                matched = matched || names_class_exactly(exc_type, candidate);
            else
                matched = hnd_exc_matches(exc_type, candidate);
            Py_CLEAR(candidate);
        }
    }
    result = three_valued ? kExcCannotTell : kExcNotCaught;
    goto done;

not_recognised:
    if (three_valued) {
        /* What the clause compares with is computed (what it loaded so far
         * may be the arguments of a call): it may catch, or not. */
        PycPos next = skip_clause(clause, end);
        *pos = next != NULL ? next : end;
        result = kExcCannotTell;
    } else {
        *pos = end;
        result = kExcNotCaught;
    }
done:
    release_candidate(&candidate);
    release_candidate(&base);
    return result;
}

/* The clauses of a try statement in turn. Three-valued, the statement's answer
 * is kExcCannotTell when one clause may catch and none certainly does; so is a
 * handler that begins like no clause. */
static QUARNEL_ALWAYS_INLINE int read_try_block(PyFrameObject *frame, const PyTryBlock *block,
                                                PyObject *exc_type, PycPos start, PycPos end,
                                                int exact, int three_valued)
{
    int unsure = three_valued ? kExcCannotTell : kExcNotCaught;
    if (block->b_handler < 0 || block->b_handler >= end - start)
        return unsure;
    PycPos pos = start + block->b_handler;
    unsigned int arg = 0;
    int maybe = 0;
    while (pos < end) {
        switch (next_pyc_op(&pos, end, &arg)) {
        case POP_TOP: /* bare except: */
            return exact ? kExcNotCaught : kExcCaught;
        case DUP_TOP: {
            int r = read_clause(frame, exc_type, &pos, end, exact, three_valued);
            if (r == kExcCaught)
                return r;
            if (r == kExcCannotTell)
                maybe = 1;
            break;
        }
        case END_FINALLY: /* after the last clause: the exception goes on */
            return maybe ? kExcCannotTell : kExcNotCaught;
        default:
            return unsure;
        }
    }
    return maybe ? kExcCannotTell : unsure;
}

int tryblock_handles_exc(PyFrameObject *frame, const PyTryBlock *block, PyObject *exc_type,
                         PycPos start, PycPos end, int exact)
{
    return read_try_block(frame, block, exc_type, start, end, exact, 0) == kExcCaught;
}

int exc_stop_iter_handled(PyFrameObject *frame, PyObject *exc_type, PycPos start, PycPos end)
{
    /* The opcode first: it is one byte to read, the type tests are not, and
     * the walk asks this of every frame. */
    if (frame->f_lasti < 0 || frame->f_lasti >= end - start)
        return 0;
    PycPos pos = start + frame->f_lasti;
    unsigned int arg = 0;
    int op = next_pyc_op(&pos, end, &arg);
    /* GET_ITER jumps straight into the FOR_ITER that follows it without
     * moving f_lasti, so the first next() of a loop runs with f_lasti still
     * at the GET_ITER. */
    if (op == GET_ITER)
        op = next_pyc_op(&pos, end, &arg);
    if (op != FOR_ITER)
        return 0;
    return hnd_exc_matches(exc_type, PyExc_IndexError) ||
           hnd_exc_matches(exc_type, PyExc_StopIteration);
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
            tryblock_handles_exc(frame, block, exc_type, start, end, exact))
            return 1;
    }
    return exc_stop_iter_handled(frame, exc_type, start, end);
}

int hnd_exc_handled(PyFrameObject *frame, PyObject *exc_type, int exact, int this_frame_only,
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

/* ---------------------------------------------------------------- three answers */

/* An __exit__ that never answers true: the close of a file, the release of a
 * lock (both built-in methods that return None). */
static int exit_never_suppresses(PyObject *exit)
{
    if (exit == NULL || !PyCFunction_Check(exit))
        return 0;
    PyCFunctionObject *fn = (PyCFunctionObject *)exit;
    PyObject *self = fn->m_self;
    if (self == NULL || fn->m_ml == NULL || fn->m_ml->ml_name == NULL ||
        strcmp(fn->m_ml->ml_name, "__exit__") != 0)
        return 0;
    return PyFile_CheckExact(self) || strcmp(self->ob_type->tp_name, "thread.lock") == 0;
}

/* The handler of a with statement's finally block loads the bound __exit__ the
 * statement kept in a hidden variable, deletes the variable and calls it
 * (WITH_CLEANUP); the __exit__'s answer decides whether the exception goes on.
 * 1 when the block is such a handler and its __exit__ may swallow. */
static int with_block_may_catch(PyFrameObject *frame, const PyTryBlock *block, PycPos start,
                                PycPos end)
{
    if (block->b_handler < 0 || block->b_handler >= end - start)
        return 0;
    PycPos pos = start + block->b_handler;
    unsigned int load_arg = 0, arg = 0;
    int load = next_pyc_op(&pos, end, &load_arg);
    if (load != LOAD_FAST && load != LOAD_NAME)
        return 0;
    int del = next_pyc_op(&pos, end, &arg);
    if (del != DELETE_FAST && del != DELETE_NAME)
        return 0;
    if (next_pyc_op(&pos, end, &arg) != WITH_CLEANUP)
        return 0;
    /* The hidden variable, borrowed: a fast local, or a name at module level. */
    PyCodeObject *co = frame->f_code;
    PyObject *exit = NULL;
    if (load == LOAD_FAST) {
        if (co->co_nlocals >= 0 && load_arg < (unsigned int)co->co_nlocals)
            exit = frame->f_localsplus[load_arg];
    } else {
        PyObject *name = tuple_item(co->co_names, load_arg);
        if (name != NULL)
            exit = dict_lookup(frame->f_locals, name);
    }
    return !exit_never_suppresses(exit);
}

/* The frame's own answer: kExcCaught, kExcNotCaught, or kExcCannotTell when a
 * clause or a with statement of it may catch and nothing certainly does. */
static int frame_verdict(PyFrameObject *frame, PyObject *exc_type)
{
    PycPos start, end;
    get_frame_pyc(frame, &start, &end);
    if (start == NULL)
        return kExcNotCaught;
    int iblock = frame->f_iblock;
    if (iblock > CO_MAXBLOCKS)
        iblock = CO_MAXBLOCKS;
    int maybe = 0;
    for (int i = iblock - 1; i >= 0; i--) {
        const PyTryBlock *block = &frame->f_blockstack[i];
        if (block->b_type == SETUP_EXCEPT) {
            int r = read_try_block(frame, block, exc_type, start, end, 0, 1);
            if (r == kExcCaught)
                return r;
            maybe = maybe || r == kExcCannotTell;
        } else if (block->b_type == SETUP_FINALLY && !maybe) {
            maybe = with_block_may_catch(frame, block, start, end);
        }
    }
    if (exc_stop_iter_handled(frame, exc_type, start, end))
        return kExcCaught;
    return maybe ? kExcCannotTell : kExcNotCaught;
}

/* -- the value-stack depth at an instruction */

/* Depths as the table holds them: not yet known, and inside the handler of a
 * finally block, where the depth depends on how the handler was entered (one
 * item after the body, three for an exception, two for a return). */
#define kDepthUnknown (-1)
#define kDepthVaries (-2)

/* What one instruction does to the stack depth. */
struct StackEffect {
    int delta;      /* to the instruction that follows */
    int falls;      /* whether the instruction that follows runs next */
    int jump;       /* 0 none, 1 relative to the next instruction, 2 absolute */
    int jump_delta; /* to the target */
    int finally_;   /* SETUP_FINALLY: the target is a handler region */
};

/* The stack items a call takes above its callable: positional arguments, a
 * name and a value per keyword argument, the *args and the **kwargs. */
static int call_operands(int op, unsigned int arg)
{
    int flags = (op - CALL_FUNCTION) & 3;
    return (int)(arg & 0xff) + 2 * (int)((arg >> 8) & 0xff) + (flags & 1) + ((flags >> 1) & 1);
}

/* 0 for an instruction the table does not know (the answer is then unknown). */
static int stack_effect(int op, unsigned int arg, StackEffect *e)
{
    e->delta = 0;
    e->falls = 1;
    e->jump = 0;
    e->jump_delta = 0;
    e->finally_ = 0;
    switch (op) {
    case NOP:
    case ROT_TWO:
    case ROT_THREE:
    case ROT_FOUR:
    case UNARY_POSITIVE:
    case UNARY_NEGATIVE:
    case UNARY_NOT:
    case UNARY_CONVERT:
    case UNARY_INVERT:
    case GET_ITER:
    case PRINT_NEWLINE:
    case YIELD_VALUE:
    case POP_BLOCK:
    case DELETE_NAME:
    case DELETE_GLOBAL:
    case DELETE_FAST:
    case LOAD_ATTR:
    case SLICE + 0:
        break;
    case DUP_TOP:
    case LOAD_LOCALS:
    case LOAD_CONST:
    case LOAD_NAME:
    case LOAD_GLOBAL:
    case LOAD_FAST:
    case LOAD_CLOSURE:
    case LOAD_DEREF:
    case BUILD_MAP:
    case IMPORT_FROM:
        e->delta = 1;
        break;
    case POP_TOP:
    case BINARY_POWER:
    case BINARY_MULTIPLY:
    case BINARY_DIVIDE:
    case BINARY_MODULO:
    case BINARY_ADD:
    case BINARY_SUBTRACT:
    case BINARY_SUBSCR:
    case BINARY_FLOOR_DIVIDE:
    case BINARY_TRUE_DIVIDE:
    case INPLACE_FLOOR_DIVIDE:
    case INPLACE_TRUE_DIVIDE:
    case SLICE + 1:
    case SLICE + 2:
    case DELETE_SLICE + 0:
    case INPLACE_ADD:
    case INPLACE_SUBTRACT:
    case INPLACE_MULTIPLY:
    case INPLACE_DIVIDE:
    case INPLACE_MODULO:
    case BINARY_LSHIFT:
    case BINARY_RSHIFT:
    case BINARY_AND:
    case BINARY_XOR:
    case BINARY_OR:
    case INPLACE_POWER:
    case PRINT_EXPR:
    case PRINT_ITEM:
    case PRINT_NEWLINE_TO:
    case INPLACE_LSHIFT:
    case INPLACE_RSHIFT:
    case INPLACE_AND:
    case INPLACE_XOR:
    case INPLACE_OR:
    case IMPORT_STAR:
    case STORE_NAME:
    case DELETE_ATTR:
    case STORE_GLOBAL:
    case COMPARE_OP:
    case IMPORT_NAME:
    case STORE_FAST:
    case STORE_DEREF:
        e->delta = -1;
        break;
    case LIST_APPEND:
    case SLICE + 3:
    case STORE_SLICE + 0:
    case DELETE_SLICE + 1:
    case DELETE_SLICE + 2:
    case DELETE_SUBSCR:
    case PRINT_ITEM_TO:
    case BUILD_CLASS:
    case STORE_ATTR:
        e->delta = -2;
        break;
    case STORE_SLICE + 1:
    case STORE_SLICE + 2:
    case DELETE_SLICE + 3:
    case STORE_SUBSCR:
    case EXEC_STMT:
        e->delta = -3;
        break;
    case STORE_SLICE + 3:
        e->delta = -4;
        break;
    case UNPACK_SEQUENCE:
        if (arg > 0xffff)
            return 0;
        e->delta = (int)arg - 1;
        break;
    case DUP_TOPX:
        if (arg > 5)
            return 0;
        e->delta = (int)arg;
        break;
    case BUILD_TUPLE:
    case BUILD_LIST:
    case BUILD_SLICE:
        if (arg > 0xffff)
            return 0;
        e->delta = 1 - (int)arg;
        break;
    case MAKE_FUNCTION:
    case MAKE_CLOSURE:
        if (arg > 0xffff)
            return 0;
        e->delta = -(int)arg - (op == MAKE_CLOSURE);
        break;
    case CALL_FUNCTION:
    case CALL_FUNCTION_VAR:
    case CALL_FUNCTION_KW:
    case CALL_FUNCTION_VAR_KW:
        if (arg > 0xffff)
            return 0;
        e->delta = -call_operands(op, arg);
        break;
    case FOR_ITER: /* the next value, or the end: the iterator popped */
        e->delta = 1;
        e->jump = 1;
        e->jump_delta = -1;
        break;
    case JUMP_IF_FALSE:
    case JUMP_IF_TRUE:
    case SETUP_LOOP:
        e->jump = 1;
        break;
    case SETUP_EXCEPT: /* the handler starts with traceback, value and type pushed */
        e->jump = 1;
        e->jump_delta = 3;
        break;
    case SETUP_FINALLY:
        e->jump = 1;
        e->finally_ = 1;
        break;
    case JUMP_FORWARD:
        e->falls = 0;
        e->jump = 1;
        break;
    case JUMP_ABSOLUTE:
        e->falls = 0;
        e->jump = 2;
        break;
    /* The loop's or the block's own target gets the depth from its SETUP. */
    case RETURN_VALUE:
    case RAISE_VARARGS:
    case BREAK_LOOP:
    case CONTINUE_LOOP:
    case END_FINALLY:
        e->falls = 0;
        break;
    default: /* WITH_CLEANUP outside a finally handler, STOP_CODE, unknown */
        return 0;
    }
    return 1;
}

/* Where the finally handler starting at `pos` ends: just past its END_FINALLY,
 * passing over the try statements nested in it (each ends with one). NULL when
 * it does not end. */
static PycPos finally_handler_end(PycPos pos, PycPos end)
{
    int nested = 0;
    unsigned int arg = 0;
    while (pos < end) {
        int op = next_pyc_op(&pos, end, &arg);
        if (op == SETUP_EXCEPT || op == SETUP_FINALLY) {
            nested++;
        } else if (op == END_FINALLY) {
            if (nested == 0)
                return pos;
            nested--;
        } else if (op < 0) {
            return NULL;
        }
    }
    return NULL;
}

/* Sets the depth at offset `to`, reached from the instruction at `from`: 0
 * when it contradicts a depth set before, or lies outside the code or the
 * frame's stack. A handler region keeps its mark. Only a depth set behind the
 * sweep (a loop's jump back to where no depth was known) asks for one more. */
static int set_depth(short *depth, Py_ssize_t len, long from, long to, int d, int stacksize,
                     int *again)
{
    if (to < 0 || to >= len || d < 0 || d > stacksize)
        return 0;
    if (depth[to] == kDepthVaries)
        return 1;
    if (depth[to] == kDepthUnknown) {
        depth[to] = (short)d;
        if (to <= from)
            *again = 1;
        return 1;
    }
    return depth[to] == d;
}

#define kDepthBufferLen 2048
#define kMaxDepthSweeps 16

/* Every path is followed from the start, sweep after sweep, until no depth
 * changes; the table lives on the C stack for the usual code sizes. */
int hnd_stack_depth_at(PycPos start, PycPos end, long target, int stacksize)
{
    Py_ssize_t len = end - start;
    if (target < 0 || target >= len || stacksize < 0 || stacksize > 0x7fff)
        return -1;
    short buffer[kDepthBufferLen];
    short *depth =
        len <= kDepthBufferLen ? buffer : (short *)CU_Malloc(sizeof(short) * (size_t)len);
    if (depth == NULL)
        return -1;
    for (Py_ssize_t i = 0; i < len; i++)
        depth[i] = kDepthUnknown;
    depth[0] = 0;
    int result = -1;
    int changed = 1;
    for (int sweep = 0; changed && sweep < kMaxDepthSweeps; sweep++) {
        changed = 0;
        PycPos pos = start;
        while (pos < end) {
            long at = pos - start;
            unsigned int arg = 0;
            int op = next_pyc_op(&pos, end, &arg);
            if (op < 0)
                goto done;
            long next = pos - start;
            int d = depth[at];
            if (d < 0)
                continue; /* not reached yet, or in a handler region */
            StackEffect e;
            if (!stack_effect(op, arg, &e))
                goto done;
            if (e.falls && next < len &&
                !set_depth(depth, len, at, next, d + e.delta, stacksize, &changed))
                goto done;
            if (e.jump == 0)
                continue;
            long to = e.jump == 1 ? next + (long)arg : (long)arg;
            if (!e.finally_) {
                if (!set_depth(depth, len, at, to, d + e.jump_delta, stacksize, &changed))
                    goto done;
                continue;
            }
            /* A finally handler: no depth inside; after it, the block's level. */
            if (to < 0 || to >= len)
                goto done;
            if (depth[to] != kDepthVaries) {
                PycPos after = finally_handler_end(start + to, end);
                if (after == NULL)
                    goto done;
                for (long i = to; i < after - start; i++)
                    depth[i] = kDepthVaries;
                if (to <= at)
                    changed = 1;
                if (after < end &&
                    !set_depth(depth, len, at, after - start, d, stacksize, &changed))
                    goto done;
            }
        }
    }
    if (!changed && depth[target] >= 0)
        result = depth[target];
done:
    if (depth != buffer)
        CU_Free(depth);
    return result;
}

/* The depths asked for last, by code string and offset: a loop that keeps
 * raising what C code catches asks for the same caller's depth every time.
 * Each entry holds a reference to its code's bytes, a str, which keeps them
 * (and so the answer) from changing under it. */
#define kDepthMemoSize 8

struct DepthMemo {
    PyObject *code_bytes; /* owned; NULL for an empty entry */
    long lasti;
    int stacksize;
    int depth;
};

static DepthMemo depth_memo[kDepthMemoSize];

static int caller_depth(PyFrameObject *caller, PycPos start, PycPos end)
{
    PyCodeObject *co = caller->f_code;
    PyObject *bytes = co->co_code;
    long lasti = caller->f_lasti;
    DepthMemo *m = &depth_memo[(((size_t)bytes >> 4) ^ (size_t)lasti) % kDepthMemoSize];
    if (m->code_bytes == bytes && m->lasti == lasti && m->stacksize == co->co_stacksize)
        return m->depth;
    int depth = hnd_stack_depth_at(start, end, lasti, co->co_stacksize);
    Py_INCREF(bytes);
    PyObject *old = m->code_bytes;
    m->code_bytes = bytes;
    m->lasti = lasti;
    m->stacksize = co->co_stacksize;
    m->depth = depth;
    /* A str: releasing it runs no Python code. */
    Py_XDECREF(old);
    return depth;
}

void hnd_forget(void)
{
    for (int i = 0; i < kDepthMemoSize; i++)
        Py_CLEAR(depth_memo[i].code_bytes);
}

/* -- calls through C */

/* A for loop's FOR_ITER resumes a generator, or calls a Python-level next()
 * of the iterator, with only C code between that passes on every exception
 * but StopIteration, which ends the loop (and which the loop's frame already
 * counts as caught). A sequence iterated by __getitem__ goes through a C
 * iterator, which also ends at IndexError: not direct. */
static int iterated_directly(PyFrameObject *frame, PyObject *iterator)
{
    if (iterator == NULL)
        return 0;
#ifdef PyGen_Check
    if (PyGen_Check(iterator))
        return ((PyGenObject *)iterator)->gi_frame == frame;
#endif
    PyCodeObject *co = frame->f_code;
    if ((co->co_flags & CO_GENERATOR) || co->co_argcount < 1 || co->co_nlocals < 1)
        return 0;
    /* A class defined in Python: its next() is called through the type's
     * slot, or the classic instance's, with the iterator as self. */
    int python_class =
        PyInstance_Check(iterator) || (iterator->ob_type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0;
    return python_class && frame->f_localsplus[0] == iterator;
}

/* 1 when the frame was certainly called by its caller's CALL_FUNCTION on a
 * Python function or a bound method of one, which run the callee with no C
 * function between (an exception the callee raises reaches the caller's own
 * handlers); 0 when it was, or may have been, called through C code, which
 * may swallow the exception. */
static PyFrameObject *gKnownLinkFrame = NULL;
static int gKnownLinkDirect = 0;

void hnd_know_link(PyFrameObject *frame, int direct)
{
    gKnownLinkFrame = frame;
    gKnownLinkDirect = direct;
}

static int called_directly(PyFrameObject *frame)
{
    if (frame == gKnownLinkFrame && frame != NULL)
        return gKnownLinkDirect;
    PyFrameObject *caller = frame->f_back;
    if (caller == NULL)
        return 1;
    /* The 2.5 evaluation loop keeps the stack top in a local while it runs a
     * frame and leaves f_stacktop NULL; a frame that has it set (a host that
     * evaluates no bytecode) has nothing to read, and its calls are the
     * program's own. */
    if (caller->f_stacktop != NULL)
        return 1;
    PyCodeObject *co = frame->f_code;
    if (co == NULL)
        return 0;
    PycPos start, end;
    get_frame_pyc(caller, &start, &end);
    if (start == NULL || caller->f_lasti < 0 || caller->f_lasti >= end - start)
        return 0;
    PycPos pos = start + caller->f_lasti;
    unsigned int arg = 0;
    int op = next_pyc_op(&pos, end, &arg);
    /* The first next() of a loop runs with f_lasti still at its GET_ITER. */
    if (op == GET_ITER && next_pyc_op(&pos, end, &arg) == FOR_ITER)
        op = FOR_ITER;
    if (op == FOR_ITER) {
        /* The iterator is on top of the stack. */
        int d = caller_depth(caller, start, end);
        return d >= 1 && iterated_directly(frame, caller->f_valuestack[d - 1]);
    }
    /* Any other resumption of a generator is C code's: its next or send, or
     * an iteration done in C. */
    if (co->co_flags & CO_GENERATOR)
        return 0;
    if (op != CALL_FUNCTION && (op < CALL_FUNCTION_VAR || op > CALL_FUNCTION_VAR_KW))
        return 0;
    if (arg > 0xffff)
        return 0;
    int n = call_operands(op, arg);
    int d = caller_depth(caller, start, end);
    int slot = d - n - 1;
    if (d < 0 || slot < 0)
        return 0;
    /* The callable's slot stays the caller's until the call returns. */
    PyObject *callable = caller->f_valuestack[slot];
    if (callable == NULL)
        return 0;
    PyObject *fn = PyMethod_Check(callable) ? PyMethod_GET_FUNCTION(callable) : callable;
    if (PyFunction_Check(fn))
        return PyFunction_GET_CODE(fn) == (PyObject *)co;
    if (fn != callable)
        return 0;
    /* A bound method's call puts the method's self in the callable's slot, and
     * the callee gets it as its first argument. Only self is compared: the
     * callee may have bound its other arguments anew before it raised. */
    if (co->co_argcount < 1 || co->co_nlocals < 1)
        return 0;
    return frame->f_localsplus[0] == callable;
}

int hnd_called_through_c(PyFrameObject *frame)
{
    return !called_directly(frame);
}

/* Two passes: the frames' handlers, and only when none certainly catches and
 * none may, whether C code lies between two frames. The common exception,
 * caught in its own frame or a caller, pays for the first only. */
int hnd_exc_verdict(PyFrameObject *frame, PyObject *exc_type, PyObject *bot_frame)
{
    int maybe = 0;
    for (PyFrameObject *f = frame; f != NULL; f = f->f_back) {
        int r = frame_verdict(f, exc_type);
        if (r == kExcCaught)
            return r;
        /* The bottom frame's own doubts do not count: there is no frame
         * after it to decide again in. */
        if ((PyObject *)f == bot_frame)
            break;
        maybe = maybe || r == kExcCannotTell;
    }
    if (maybe)
        return kExcCannotTell;
    for (PyFrameObject *f = frame; f != NULL && (PyObject *)f != bot_frame; f = f->f_back) {
        if (f->f_back != NULL && !called_directly(f))
            return kExcCannotTell;
    }
    return kExcNotCaught;
}

PyObject *find_inner_frame(PyObject *tb)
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
