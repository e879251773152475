/* Exception events: whether to stop, by the stepping state, the exception
 * mode, the always-stop and never-stop types, the handler analysis and the
 * ignored locations; and the methods that set that policy. */
#include "exceptions.h"

#include "callbacks.h"
#include "framefiles.h"
#include "lifecycle.h"
#include "stepping.h"
#include "../support/cu_alloc.h"

#include "handlers.h"

#include <stdlib.h>
#include <string.h>

const int kExcNeverStop = 0;
const int kExcAlwaysStop = 1;
const int kExcUnhandledStop = 2;

/* One ignored location; the records of one line number hang off its entry in
 * exc_filters, newest first. */
struct ExcFilter {
    char *filename; /* as the client passed it; owned */
    int line;
    ExcFilter *next;
};

static const char kRecursionMessage[] = "maximum recursion depth exceeded";

/* ---------------------------------------------------------------- ignored locations */

static CU_HashEntry *filter_entry(int line)
{
    int32_t key = line;
    return gExc.filters.find(&gExc.filters, &key);
}

ExcFilter *exc_filtered(const char *filename, int line)
{
    CU_HashEntry *entry = filter_entry(line);
    if (entry == NULL)
        return NULL;
    for (ExcFilter *f = (ExcFilter *)CU_GetHashValue(entry); f != NULL; f = f->next) {
        if (samefile(gPath.file_ops, filename, f->filename))
            return f;
    }
    return NULL;
}

/* The one place the module never stops at: sre_parse's Tokenizer reads past
 * the end of the pattern by catching the IndexError of a __getitem__ in C, so
 * its raise would stop every regular expression compiled in unhandled mode. */
int exc_filtered_always(const char *filename, int line)
{
    static const char kTail[] = "sre_parse.py";
    const size_t tail = sizeof(kTail) - 1;
    size_t len = strlen(filename);
    return line == 137 && len >= tail && strcmp(filename + len - tail, kTail) == 0;
}

void exc_free_filter(ExcFilter *filter)
{
    CU_Free(filter->filename);
    CU_Free(filter);
}

ExcFilter *exc_add_filter(const char *filename, int line)
{
    ExcFilter *existing = exc_filtered(filename, line);
    if (existing != NULL)
        return existing;
    ExcFilter *filter = (ExcFilter *)CU_Malloc(sizeof(ExcFilter));
    char *copy = CU_Strdup(filename);
    if (filter == NULL || copy == NULL) {
        CU_Free(filter);
        CU_Free(copy);
        return NULL;
    }
    filter->filename = copy;
    filter->line = line;
    filter->next = NULL;
    int32_t key = line;
    int is_new = 0;
    CU_HashEntry *entry = gExc.filters.create(&gExc.filters, &key, &is_new);
    if (entry == NULL) {
        qd_out_of_memory();
        exc_free_filter(filter);
        return NULL;
    }
    filter->next = is_new ? NULL : (ExcFilter *)CU_GetHashValue(entry);
    CU_SetHashValue(entry, filter);
    return filter;
}

/* By the exact name the client added, not samefile: removal must not take out
 * a record that another spelling of the path put there. */
void exc_del_filter(const char *filename, int line)
{
    CU_HashEntry *entry = filter_entry(line);
    if (entry == NULL)
        return;
    ExcFilter *prev = NULL;
    for (ExcFilter *f = (ExcFilter *)CU_GetHashValue(entry); f != NULL; prev = f, f = f->next) {
        if (strcmp(f->filename, filename) != 0)
            continue;
        if (prev != NULL) {
            prev->next = f->next;
        } else if (f->next != NULL) {
            CU_SetHashValue(entry, f->next);
        } else {
            CU_DeleteHashEntry(entry);
        }
        exc_free_filter(f);
        return;
    }
}

static void free_exc_filters(void)
{
    CU_HashSearch search;
    for (CU_HashEntry *e = CU_FirstHashEntry(&gExc.filters, &search); e != NULL;
         e = CU_NextHashEntry(&search)) {
        ExcFilter *f = (ExcFilter *)CU_GetHashValue(e);
        while (f != NULL) {
            ExcFilter *next = f->next;
            exc_free_filter(f);
            f = next;
        }
    }
    CU_DeleteHashTable(&gExc.filters);
}

/* ---------------------------------------------------------------- lifecycle */

/* Cleared, not overwritten: their setters work before the first init, and
 * what they stored then is released here. */
void exc_init(void)
{
    CU_InitHashTable(&gExc.filters, 4);
    gExc.exiting_on_exception = 0;
    Py_CLEAR(gExc.always_stop);
    Py_CLEAR(gExc.never_stop);
}

void exc_reset(void)
{
    exc_release();
    exc_init();
}

void exc_release(void)
{
    hnd_forget();
    free_exc_filters();
    Py_CLEAR(gExc.always_stop);
    Py_CLEAR(gExc.never_stop);
}

/* ---------------------------------------------------------------- the stop rules */

static int matches(PyObject *exc_type, PyObject *types)
{
    return types != NULL && hnd_exc_matches(exc_type, types);
}

/* The cheap rules first: the mode, the never-stop types and the bottom frame
 * need no bytecode; the handler analysis runs only for always-stop types and
 * in unhandled-only mode. */
int exc_stop_without_filters(PyFrameObject *frame, PyObject *exc_type)
{
    if (gExc.mode == kExcAlwaysStop)
        return 1;
    if (matches(exc_type, gExc.never_stop))
        return 0;
    if ((PyObject *)frame == gStep.bot_frame && frame->f_iblock == 0) {
        gExc.exiting_on_exception = 1;
        return 1;
    }
    if (matches(exc_type, gExc.always_stop) &&
        !hnd_exc_handled(frame, exc_type, 1, 1, gStep.bot_frame))
        return 1;
    /* When the walk cannot tell (C code or an __exit__ may swallow it), the
     * exception that goes on reaches the next frame up as an event of its own,
     * which decides again: one that escapes stops there, one caught never. */
    if (gExc.mode == kExcUnhandledStop &&
        hnd_exc_verdict(frame, exc_type, gStep.bot_frame) == kExcNotCaught)
        return 1;
    return 0;
}

/* The line the frame is at. The C field f_lineno is written only by line
 * events the tracer received, so it is stale in a frame that has had none
 * since tracing started; the line table is always right. */
static int current_line(PyFrameObject *frame)
{
    if (frame->f_lasti < 0)
        return frame->f_lineno;
    return PyCode_Addr2Line(frame->f_code, frame->f_lasti);
}

static int location_ignored(PyFrameObject *raising)
{
    PathBuf buf;
    path_buf_init(&buf);
    const char *filename = path_full_name(raising, &buf);
    int line = current_line(raising);
    int ignored = exc_filtered(filename, line) != NULL || exc_filtered_always(filename, line);
    path_buf_release(&buf);
    return ignored;
}

static int is_recursion_error(PyObject *exc_type, PyObject *value)
{
    if (!PyString_CheckExact(value) || !hnd_exc_matches(exc_type, PyExc_RuntimeError))
        return 0;
    const size_t n = sizeof(kRecursionMessage) - 1;
    return strncmp(PyString_AS_STRING(value), kRecursionMessage, n) == 0;
}

/* A step that stops here counts no breakpoint hit: the line's own event did. */
int exc_dispatch(PyFrameObject *frame, PyObject *arg)
{
    /* The interpreter passes (type, value, traceback); anything else is not
     * an event this handler can report. */
    if (arg == NULL || !PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 3)
        return 0;
    PyObject *exc_type = PyTuple_GET_ITEM(arg, 0);
    PyObject *value = PyTuple_GET_ITEM(arg, 1);
    PyObject *tb = PyTuple_GET_ITEM(arg, 2);
    if (!step_stop_here(frame) && !exc_stop_without_filters(frame, exc_type))
        return 0;

    /* The ignored locations name the place of the raise, which the event of
     * every caller the exception passes through must find again. */
    PyObject *raising;
    if (tb == Py_None) {
        Py_INCREF(frame);
        raising = (PyObject *)frame;
    } else {
        raising = find_inner_frame(tb);
    }
    if (raising == NULL || !PyFrame_Check(raising)) {
        Py_XDECREF(raising);
        return 0;
    }
    if (location_ignored((PyFrameObject *)raising)) {
        Py_DECREF(raising);
        return 0;
    }

    /* The callback itself needs stack to run in when the program ran out. */
    int raised_limit = is_recursion_error(exc_type, value);
    int saved_limit = Py_GetRecursionLimit();
    if (raised_limit)
        Py_SetRecursionLimit(saved_limit + kRecursionHeadroom);
    int failed = cb_stop(gCb.exception_cb, frame, arg) != 0;
    if (raised_limit)
        Py_SetRecursionLimit(saved_limit);
    Py_DECREF(raising);
    return failed ? -1 : 0;
}

/* ---------------------------------------------------------------- methods */

PyObject *meth_set_exception_mode(PyObject *, PyObject *args)
{
    int mode;
    if (!PyArg_ParseTuple(args, "i:tracer_set_exception_mode", &mode))
        return NULL;
    gExc.mode = mode;
    Py_RETURN_NONE;
}

PyObject *meth_get_exception_mode(PyObject *, PyObject *)
{
    return PyInt_FromLong(gExc.mode);
}

PyObject *meth_ignore_exception_loc(PyObject *, PyObject *args)
{
    const char *filename;
    int line, ignore;
    if (!PyArg_ParseTuple(args, "sii:tracer_ignore_exception_loc", &filename, &line, &ignore))
        return NULL;
    if (gLife.module_ref == NULL) {
        /* Before init there is no table: nothing to remove, nowhere to add. */
        if (ignore && !life_check_initialised("ignore_exception_loc"))
            return NULL;
        Py_RETURN_NONE;
    }
    if (ignore) {
        if (exc_add_filter(filename, line) == NULL)
            return qd_out_of_memory();
    } else {
        exc_del_filter(filename, line);
    }
    Py_RETURN_NONE;
}

PyObject *meth_clear_exception_ignores(PyObject *, PyObject *)
{
    if (gLife.module_ref != NULL) {
        free_exc_filters();
        CU_InitHashTable(&gExc.filters, 4);
    }
    Py_RETURN_NONE;
}

PyObject *meth_exiting_on_exception(PyObject *, PyObject *)
{
    return PyInt_FromLong(gExc.exiting_on_exception ? 1 : 0);
}

static PyObject *set_types(PyObject *args, const char *format, PyObject **field)
{
    PyObject *types;
    if (!PyArg_ParseTuple(args, format, &PyTuple_Type, &types))
        return NULL;
    PyObject *old = *field;
    if (PyTuple_GET_SIZE(types) == 0) {
        *field = NULL;
    } else {
        Py_INCREF(types);
        *field = types;
    }
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

static PyObject *get_types(PyObject *args, const char *format, PyObject *field)
{
    if (!PyArg_ParseTuple(args, format))
        return NULL;
    if (field == NULL)
        return PyTuple_New(0);
    Py_INCREF(field);
    return field;
}

PyObject *meth_set_always_stop_excepts(PyObject *, PyObject *args)
{
    return set_types(args, "O!:set_always_stop_excepts", &gExc.always_stop);
}

PyObject *meth_get_always_stop_excepts(PyObject *, PyObject *args)
{
    return get_types(args, ":get_always_stop_excepts", gExc.always_stop);
}

PyObject *meth_set_never_stop_excepts(PyObject *, PyObject *args)
{
    return set_types(args, "O!:set_never_stop_excepts", &gExc.never_stop);
}

PyObject *meth_get_never_stop_excepts(PyObject *, PyObject *args)
{
    return get_types(args, ":get_never_stop_excepts", gExc.never_stop);
}
