/* The tracer's one state record and the functions its subsystems share.
 * Internal to the module: nothing here is visible to Python, and apart from
 * the three exception-mode constants nothing here is exported.
 *
 * Return conventions, written on each declaration below:
 *   method handlers (_tracer_*, get_*, wrap_*): a new reference, or NULL with
 *     a Python exception set;
 *   event handlers (dispatch_*, cb_stop): 0 to let the program go on, -1
 *     when a Python callback raised, with its exception left set;
 *   decisions (step_stop_here, line_break_here): 1 stop, 0 go on;
 *   the other int functions: 1 on success, 0 on failure with the exception
 *     set, unless the declaration says otherwise. */
#ifndef QUARNEL_TRACER_H
#define QUARNEL_TRACER_H

#include "Python.h"
#include "frameobject.h"

#include "../paths/copathname.h"
#include "../paths/fileops.h"
#include "../support/cu_hash.h"
#include "../support/export.h"

#define kPathBufSize 32000
#define kMaxTraceDepth 0xffffff
#define kRecursionHeadroom 50

extern "C" {
QUARNEL_EXPORT extern const int kExcNeverStop;
QUARNEL_EXPORT extern const int kExcAlwaysStop;
QUARNEL_EXPORT extern const int kExcUnhandledStop;
}

struct Breakpoint;

/* Owned: the record holds a counted reference (objects) or the heap block
 * (pointers) and releases it when the value is replaced. Every field is zero
 * until the first init. */
struct TracerState {
    int trace_started;           /* 1 from a start of tracing until init/reset; a stop keeps it */
    int tracing;                 /* 1 while the native trace function is installed */
    int trace_thread_id;         /* thread that installed tracing; 0 while not tracing */
    int idle_period;             /* seconds between idle callbacks; <= 0 turns them off */
    int optimize_no_bps;         /* continue_run without breakpoints removes tracing */
    int use_import_hook;         /* init puts import_hook in place of __import__ */
    int exception_mode;          /* kExcNeverStop, kExcAlwaysStop or kExcUnhandledStop */
    int resolve_bp_files;        /* match breakpoint files against registered module files */
    PyObject *idle_cb;           /* owned callable, called with no arguments; NULL before init */
    PyObject *line_cb;           /* owned callable(frame, lists); NULL before init */
    PyObject *return_cb;         /* owned callable(frame, lists); NULL before init */
    PyObject *exception_cb;      /* owned callable(frame, exc, lists); NULL before init */
    PyObject *quit_cb;           /* owned callable, no arguments; NULL before init */
    PyObject *bot_frame;         /* owned: the bottom frame or None; NULL before init */
    PyObject *stop_frame;        /* owned: NULL run freely, None stop anywhere, a frame, or
                                  * Py_False for a frame that has ended */
    PyObject *return_frame;      /* owned: frame whose return calls return_cb, or None */
    PyObject *curr_frame;        /* owned: the stopped frame while a callback runs, else None */
    int autoquit;                /* the bottom frame's return calls quit_cb */
    PyObject *module_ref;        /* owned module object; NULL until the first successful init */
    PyObject *trace_dispatch_fn; /* owned: the module's trace_dispatch, put into f_trace */
    PyObject *sys_module;        /* owned sys module; NULL before init */
    int idle_counter;            /* events since the clock was last read */
    int idle_check_interval;     /* events between two readings of the clock */
    int next_idle_time;          /* time() after which the idle callback is due */
    CU_HashTable exc_filters;    /* ignored exception locations: line -> owned ExcFilter chain */
    int exiting_on_exception;    /* an unhandled exception was seen at the bottom frame */
    CU_HashTable loaded_modules; /* registered module file -> owned heap name (string keys) */
    FileOpsData *file_ops;       /* owned cache of file-system answers; NULL before init */
    PyObject *new_imports;       /* owned list of module files loaded since last asked */
    PyObject *file_attr_name;    /* owned str "__file__"; NULL before init */
    char rel_path_buf[kPathBufSize];     /* the last relative name of a frame (framefiles) */
    char resolve_path_buf[kPathBufSize]; /* working copy of a name being registered */
    int next_bp_id;                      /* the id the next breakpoint receives */
    /* head of the changed list (next_changed), or NULL; owns
     * the fired records only, the rest live in the table */
    Breakpoint *changed_bps;
    PyObject *import_hook_obj;     /* owned import_hook once installed as __import__, else NULL */
    PyObject *default_import;      /* owned: the __import__ the hook forwards to */
    PyObject *import_cb;           /* owned callable(module), or None */
    PyObject *import_cb_args;      /* owned 1-tuple reused for import_cb calls */
    short in_import_cb;            /* import_cb runs: no stepping stop is taken meanwhile */
    PyObject *saved_exitfunc;      /* owned sys.exitfunc found by init, or NULL for none */
    CU_HashTable breakpoints;      /* line number (4-byte key) -> chain of Breakpoint records */
    COPathnameTable co_pathnames;  /* code object -> absolute file name */
    PyObject *always_stop_excepts; /* owned tuple of exception types, or NULL */
    PyObject *never_stop_excepts;  /* owned tuple of exception types, or NULL */
    /* thread that last started tracing; survives a stop, so
     * that an import there can bring tracing back */
    int last_trace_thread_id;
    /* 1 while a line event can only stop at a breakpoint: tracing, no idle
     * pacing, no stepping (stop_frame NULL); kept by dispatch_update_free_run
     * wherever one of those changes. c_dispatch lets a line without
     * breakpoints pass on this flag and the line filter alone. */
    int free_run;
    /* 0: the native trace function sees every event; 1 (lean): while the
     * program runs freely the profile hook is installed and the trace
     * function only inside frames whose code can stop (lean.cpp). */
    int free_run_mode;
    /* The thread state tracing was started in, or NULL; another thread's
     * command reaches its hooks through it (checked against the thread list
     * before use). */
    PyThreadState *trace_tstate;
    /* Owned: a frame the program ran without the trace function, which an
     * exception left while the rules could stop it; decided at the next
     * event, the exception event of its caller. NULL when none. */
    PyObject *lean_exc_frame;
    /* lean_exc_frame was called by its caller with no C code between. */
    int lean_exc_direct;
    /* request_stop was called: the next line event stops. */
    int stop_requested;
};

extern TracerState gSelf;
extern PyObject *gModuleSelf; /* the module object, made at import; lives for the process */

/* ---- entry and shared helpers (quarnelmodule) ---- */

/* The interpreter finds the entry point by name, so it is exported whatever
 * the build's default visibility; the interpreter's own PyMODINIT_FUNC does
 * not say so. */
extern "C" QUARNEL_EXPORT void initquarnel25pydebug(void);

typedef long (*ThreadIdentFunc)(void);
extern ThreadIdentFunc gGetThreadIdentFunc;
/* The calling thread's identity; 1 when the interpreter has no threads. */
int qd_thread_ident(void);
/* The address of a symbol of the interpreter, or NULL. */
void *qd_lookup_python_function(const char *name);
/* Writes the pending exception to sys.stderr, as the interpreter reports an
 * exception it cannot raise (naming `where`, the callable that raised it, when
 * not NULL), and clears it. Does nothing when no exception is pending. */
void qd_report_and_clear(PyObject *where);
/* *field = value, holding value (may be NULL) before releasing the old one
 * (may be NULL), so that replacing a field by its own value is safe. */
void qd_replace_ref(PyObject **field, PyObject *value);
/* callable(*args) (args NULL for none) whose failure must not fail the caller:
 * the callable is held for the call, since a callback that calls init again
 * releases the record's reference to it, and its exception is reported and
 * cleared. */
void qd_call_and_report(PyObject *callable, PyObject *args);
/* Replaces any pending exception by MemoryError "Out of memory"; returns NULL. */
PyObject *qd_out_of_memory(void);
/* Whether obj is a method object of this module made for handler fn (the
 * installed import hook, the installed exit function). */
static inline int qd_is_own_method(PyObject *obj, PyCFunction fn)
{
    return obj != NULL && PyCFunction_Check(obj) && PyCFunction_GetFunction(obj) == fn;
}

/* ---- state and lifecycle (lifecycle) ---- */

PyObject *meth_init(PyObject *self, PyObject *args);            /* method */
PyObject *meth_reset(PyObject *self, PyObject *args);           /* method */
PyObject *meth_destroy(PyObject *self, PyObject *args);         /* method */
PyObject *meth_set_autoquit(PyObject *self, PyObject *args);    /* method */
PyObject *meth_set_idle_period(PyObject *self, PyObject *args); /* method */
/* 1 once init has succeeded; else 0 with a RuntimeError set, for the methods
 * that cannot do without the tables and objects init makes. */
int life_check_initialised(const char *method);

/* ---- trace installation (install) ---- */

void install_init(void);    /* tracing off, no thread */
void install_reset(void);   /* stops tracing; trace_started 0 */
void install_release(void); /* stops tracing */
/* The number of frames of the calling thread. */
int install_stack_depth(void);
/* Installs (1) or removes (0) the native trace function; always 1. */
int install_set_trace(short install);
/* Puts trace_dispatch into the frames lowest <= depth < highest and installs
 * the native trace function; always 1 (nothing here can fail). */
int install_start(int lowest, int highest);
void install_clear_frames(PyInterpreterState *interp);
void install_stop(void);
PyObject *meth_start_trace(PyObject *self, PyObject *args); /* method */
PyObject *meth_stop_trace(PyObject *self, PyObject *args);  /* method */
PyObject *meth_get_tracing(PyObject *self, PyObject *args);         /* method */

/* ---- event dispatch (dispatch) ---- */

void dispatch_init(int idle_period); /* idle clock from scratch */
/* The native trace function: 0, or -1 when a callback raised. */
extern "C" int c_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
PyObject *meth_trace_dispatch(PyObject *self, PyObject *args); /* method */
/* Idle pacing of every event; always 0 (the callback's failure is reported). */
int dispatch_idle(PyFrameObject *frame);
int dispatch_line(PyFrameObject *frame);                  /* event handler */
int dispatch_call(PyFrameObject *frame);                  /* event handler; never stops */
int dispatch_return(PyFrameObject *frame, PyObject *arg); /* event handler */
/* The value the frame of a return stop is returning, while return_cb runs
 * (None outside one); beside the table's 44 methods, for clients that show it. */
PyObject *meth_get_return_value(PyObject *self, PyObject *args); /* method */
/* Registers the file name of module-level code and notices reloads. */
void dispatch_top_level_call(PyFrameObject *frame);
/* Recomputes gSelf.free_run from tracing, idle_period and stop_frame; called
 * after every change of one of them. */
void dispatch_update_free_run(void);

/* ---- the lean free run (lean) ---- */

/* The native profile function of lean mode. */
extern "C" int p_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
/* In lean mode, puts the trace function back into the traced thread (from
 * any thread), so that a change of what can stop is seen at its next event;
 * the next call or return decides again. Nothing in mode 0. */
void lean_wake_out_of_line(void);
static inline void lean_wake(void)
{
    if (gSelf.free_run_mode)
        lean_wake_out_of_line();
}
/* Installs (1) or removes (0) the profile hook of the calling thread. */
void lean_set_profile(short install);
/* Decides the pending lean exception at an event: 1 to go on with the
 * event's own handling, -1 when the callback raised. */
int lean_resolve(PyFrameObject *frame, int what, PyObject *arg);
/* At an exception event in lean mode: the frame keeps the trace function
 * until it returns. */
void lean_hold(PyFrameObject *frame);
/* Drops the pending lean exception without deciding it, and the held frames. */
void lean_forget(void);
/* Before a stop callback in lean mode: frames that hold trace_dispatch in
 * f_trace, whose f_lineno the interpreter trusts, get their line again
 * (those that ran without the trace function hold a stale one); not the
 * stopped frame, whose event set it. */
void lean_fix_lines(PyFrameObject *stopped);
PyObject *meth_set_free_run_mode(PyObject *self, PyObject *args); /* method */
PyObject *meth_get_free_run_mode(PyObject *self, PyObject *args); /* method */
PyObject *meth_request_stop(PyObject *self, PyObject *args);      /* method */

/* ---- exception stop rules (exceptions; the handler analysis is handlers.h) ---- */

struct ExcFilter;
void exc_init(void);    /* no filters, no type tuples, flag clear */
void exc_reset(void);   /* the same, after an init (records freed) */
void exc_release(void); /* frees the filter records, table and tuples */
int exc_dispatch(PyFrameObject *frame, PyObject *arg); /* event handler */
/* 1 to stop at the exception event, by the rules without the ignored
 * locations; sets exiting_on_exception. */
int exc_stop_without_filters(PyFrameObject *frame, PyObject *exc_type);
/* The ignored location that matches (by samefile), or NULL. */
ExcFilter *exc_filtered(const char *filename, int line);
/* 1 for the location that is always ignored, else 0. */
int exc_filtered_always(const char *filename, int line);
/* The record for the location, existing or new; NULL on memory exhaustion
 * (with MemoryError set when the table entry could not be made). */
ExcFilter *exc_add_filter(const char *filename, int line);
/* Removes the record added under exactly this name, if any. */
void exc_del_filter(const char *filename, int line);
void exc_free_filter(ExcFilter *filter); /* frees the name, then the record */
PyObject *meth_set_exception_mode(PyObject *self, PyObject *args);      /* method */
PyObject *meth_get_exception_mode(PyObject *self, PyObject *args);      /* method */
PyObject *meth_ignore_exception_loc(PyObject *self, PyObject *args);    /* method */
PyObject *meth_clear_exception_ignores(PyObject *self, PyObject *args); /* method */
PyObject *meth_exiting_on_exception(PyObject *self, PyObject *args);    /* method */
PyObject *meth_set_always_stop_excepts(PyObject *self, PyObject *args);         /* method */
PyObject *meth_get_always_stop_excepts(PyObject *self, PyObject *args);         /* method */
PyObject *meth_set_never_stop_excepts(PyObject *self, PyObject *args);          /* method */
PyObject *meth_get_never_stop_excepts(PyObject *self, PyObject *args);          /* method */

/* ---- stop decision and stepping (stepping) ---- */

/* The cheap test of the common case, inline in dispatch_line: with no
 * stepping target (a free run) or while the import callback runs, no step
 * stops, and step_stop_here need not be asked. */
static inline int step_may_stop(void)
{
    return gSelf.stop_frame != NULL && !gSelf.in_import_cb;
}

void step_init(void);    /* frames None (releasing any held), autoquit 1 */
void step_release(void); /* releases the four frames */
/* Whether the stepping target stops at this event of `frame`: 1 or 0. */
short step_stop_here(PyFrameObject *frame);
/* At a frame's return event, after any stop there: lets go of the frame if
 * it is the stepping target or the return frame and has ended. */
void step_frame_ended(PyFrameObject *frame);
PyObject *meth_step_into(PyObject *self, PyObject *args);    /* method */
PyObject *meth_step_over(PyObject *self, PyObject *args);    /* method */
PyObject *meth_step_out(PyObject *self, PyObject *args);     /* method */
PyObject *meth_continue_run(PyObject *self, PyObject *args); /* method */
PyObject *meth_stop(PyObject *self, PyObject *args);         /* method */
PyObject *meth_is_botframe(PyObject *self, PyObject *args);  /* method */

/* ---- calls into Python and exit (callbacks) ---- */

/* Takes the callbacks (held; a callback may be one of the old ones). */
void cb_init(PyObject *idle_cb, PyObject *line_cb, PyObject *return_cb,
                             PyObject *exception_cb, PyObject *quit_cb);
/* Saves `previous`, the sys.exitfunc that init replaced with the module's own
 * (unless it is the module's own, put there by an earlier init). */
void cb_exitfunc_init(PyObject *previous);
/* Gives sys.exitfunc back the saved value (removes it when there was none). */
void cb_exitfunc_release(void);
void cb_set_curr_frame(PyFrameObject *frame);
void cb_clear_curr_frame(void);
/* callable(a, b) / callable(a, b, c): a new reference, or NULL with the
 * exception set. */
PyObject *cb_call2(PyObject *callable, PyObject *a, PyObject *b);
PyObject *cb_call3(PyObject *callable, PyObject *a, PyObject *b, PyObject *c);
/* Calls a stop callback with frame, arg (when not NULL) and the changed
 * lists: 0, or -1 when it raised (or the lists could not be built). */
int cb_stop(PyObject *callback, PyFrameObject *frame, PyObject *arg);
/* cb_stop with return_cb, the frame's f_lineno reading the line that ran
 * (not the line the line table gives its RETURN_VALUE): 0, or -1. */
int cb_return_stop(PyFrameObject *frame);
PyObject *meth_exitfunc(PyObject *self, PyObject *args); /* method */

/* ---- breakpoint records and store (breakpoints) ---- */

/* The three states of Breakpoint.deleted. */
enum : int32_t {
    kBpLive = 0,     /* in its line's chain */
    kBpFired = 1,    /* a temporary that fired: out of the table, owned by the changed list */
    kBpReleased = 2, /* freed while a walk runs: parked until the outermost walk ends */
};

struct Breakpoint {
    int32_t id; /* unique since the last reset; from next_bp_id */
    char *file; /* owned: the file name as given to set_break */
    /* owned registered module name (or a copy of file while
     * resolve_bp_files is 0), or NULL while unresolved */
    char *resolved_file;
    int32_t lineno;           /* line number; the key of its chain */
    unsigned short enabled;   /* takes part in break decisions */
    unsigned short temporary; /* deleted when it first stops the program */
    char *cond;               /* owned Python expression, or NULL for none */
    /* owned: cond compiled (a code object); Py_None when the text does not
     * compile; NULL when there is no condition or it is not compiled yet */
    PyObject *cond_code;
    /* 1 when cond_code is a straight-line condition that conditions.cpp runs
     * itself; set with cond_code */
    int32_t cond_simple;
    int32_t ignore_count;     /* further stops to ignore */
    int32_t hit_count;        /* times reached while enabled, on a line event */
    int32_t deleted;          /* kBpLive, kBpFired or kBpReleased */
    int32_t in_changed;       /* 1 while on the changed list */
    /* borrowed: next of the same line number, or NULL; kept as
     * it was when the record leaves its chain */
    Breakpoint *next_on_line;
    /* borrowed: next on the changed list (or on the parked
     * list while kBpReleased), or NULL */
    Breakpoint *next_changed;
};

/* The store's line filter: one bit per line number 0 .. gBpLineBitCount - 1
 * that heads a chain; lines outside the bitmap are always probed. */
extern uint32_t *gBpLineBits;
extern uint32_t gBpLineBitCount;

/* The cheap test of the common case, inline in dispatch_line: whether any
 * breakpoint may be on this line number. A line without breakpoints costs
 * the entry count and one bit; only a line that carries some (in any file)
 * goes on to the break decision. */
static inline int bp_line_may_break(int lineno)
{
    if (gSelf.breakpoints.entry_count == 0)
        return 0;
    uint32_t line = (uint32_t)lineno;
    return line >= gBpLineBitCount || (gBpLineBits[line >> 5] & (1u << (line & 31))) != 0;
}

void bp_init(void);    /* empty table and changed list; ids from 1 */
void bp_reset(void);   /* frees every record; ids from 1 */
void bp_release(void); /* frees every record and the table */
/* A new record (kBpLive, no chain, unresolved), or NULL when out of memory
 * (no exception set). */
Breakpoint *bp_create(int id, const char *file, int lineno, unsigned short enabled,
                               unsigned short temporary, const char *cond, int ignore_count);
/* Frees the record now, or parks it while a walk runs (see bp_walk_begin). */
void bp_discard(Breakpoint *bp);
/* Resolves the record's file if a registered module matches: 1, or 0 with
 * MemoryError set. */
int bp_resolve(Breakpoint *bp);
/* Takes the record out of its line's chain (not freed, next_on_line kept). */
void bp_unlink(Breakpoint *bp);
/* The first record of a line's chain, or NULL (also before the first init,
 * when there is no table). */
static inline Breakpoint *bp_line_chain(int lineno)
{
    if (gSelf.breakpoints.find == NULL)
        return NULL;
    int32_t key = lineno;
    CU_HashEntry *entry = gSelf.breakpoints.find(&gSelf.breakpoints, &key);
    return entry != NULL ? (Breakpoint *)CU_GetHashValue(entry) : NULL;
}
/* Takes the fired temporaries out of a line's chain. */
void bp_unlink_fired(int lineno);
/* Walks that may run Python code (a condition, an object creation that runs
 * a finalizer) bracket themselves with these: records released meanwhile are
 * parked, still readable and marked kBpReleased, and freed when the
 * outermost walk ends. */
extern int gBpWalkDepth;         /* walks running now */
extern Breakpoint *gBpParked;    /* records released meanwhile (next_changed) */
void bp_free_parked(void); /* frees them; only when no walk runs */
static inline void bp_walk_begin(void)
{
    gBpWalkDepth++;
}
static inline void bp_walk_end(void)
{
    if (--gBpWalkDepth == 0 && gBpParked != NULL)
        bp_free_parked();
}
/* The records a walk will visit, taken before it runs any Python code: the
 * table and the changed list cannot be followed meanwhile (a finalizer that
 * clears the store frees the table's entries and relinks next_changed), the
 * taken records can, within bp_walk_begin/_end, skipping those marked
 * kBpReleased. */
struct BpSnapshot {
    Breakpoint **items; /* owned array (malloc), or NULL while nothing is taken */
    size_t count;       /* records taken */
    size_t capacity;    /* room in items */
};
/* Appends a record: 1, or 0 when out of memory (no exception set). */
int bp_snapshot_add(BpSnapshot *snap, Breakpoint *bp);
void bp_snapshot_release(BpSnapshot *snap);
/* The changed list: added once (in_changed), taken off, emptied (the fired
 * records it owns are released). */
void bp_changed_add(Breakpoint *bp);
void bp_changed_remove(Breakpoint *bp);
void bp_changed_clear(void);
/* Resolves the unresolved breakpoints whose file is the one just registered
 * under `registered`; asked by module-file registration only. */
void bp_resolve_waiting(const char *registered);
/* Frees every breakpoint, the fired ones on the changed list too. */
void bp_free_all_with_fired(void);
PyObject *meth_set_break(PyObject *self, PyObject *args);        /* method */
PyObject *meth_clear_breaks(PyObject *self, PyObject *args);     /* method */
PyObject *meth_enable_breaks(PyObject *self, PyObject *args);    /* method */
PyObject *meth_ignore_breaks(PyObject *self, PyObject *args);    /* method */
PyObject *meth_set_breaks_cond(PyObject *self, PyObject *args);  /* method */
PyObject *meth_get_breaks(PyObject *self, PyObject *args);       /* method */
PyObject *meth_get_file_breaks(PyObject *self, PyObject *args);  /* method */
PyObject *meth_clear_all_breaks(PyObject *self, PyObject *args); /* method */

/* Counts the changes of the breakpoint store (every command that changes it,
 * resolutions, fired temporaries, init and reset). */
extern uint32_t gBpStoreChanges;
static inline void bp_store_changed(void)
{
    gBpStoreChanges++;
    lean_wake();
}

/* Counts the emptyings of the module table. A registration (or an alias)
 * only gives an answer to a path that had none, and what is remembered from
 * the table is remembered for registered paths only, so it is not counted. */
extern uint32_t gModuleChanges;

/* What is remembered about a code object's lines (which of them carry a
 * breakpoint of its file) holds while this stays the same: it moves with the
 * store, the module table (which gives breakpoints and code their file) and
 * the pathname table's releases (which change a code object's file; a new
 * entry changes no answer given before). The three counters only grow, so
 * their sum changes whenever one of them does. */
static inline uint32_t line_generation(void)
{
    return gBpStoreChanges + gModuleChanges + gSelf.co_pathnames.releases;
}

/* ---- break decision and change reports (breakdecision) ---- */

/* The lines of a code object that carry an enabled breakpoint of its own
 * file, one bit per line from the code's first line to its last, worked out
 * once per generation and code object (see breakdecision.cpp). */
struct CodeLines {
    PyObject *co_code;   /* borrowed: the key, compared, never dereferenced */
    uint32_t generation; /* the generation the bits were worked out in */
    int32_t code_first;  /* the code's co_firstlineno, compared with the frame's */
    int32_t first;       /* line of bit 0: code_first, or a line event's before it */
    uint32_t count;      /* lines covered: to the code's last, or a line event's after */
    uint32_t any;        /* some bit is set: a frame of the code can stop at a line */
    uint32_t bits[1];    /* (count + 31) / 32 words */
};
/* The record last asked for: a hot loop runs one code object's lines over
 * and over. NULL when there is none. */
extern CodeLines *gLastCodeLines;

/* The third cheap test, inline in c_dispatch after the line filter: 0 when
 * the frame's code is the one last decided and its remembered lines say this
 * line carries no breakpoint of its file; else 1 (the decision finds out). */
static inline int line_memo_may_break(PyFrameObject *frame, int lineno)
{
    const CodeLines *rec = gLastCodeLines;
    PyCodeObject *code = frame->f_code;
    if (rec == NULL || rec->co_code != code->co_code || rec->generation != line_generation() ||
        rec->code_first != code->co_firstlineno)
        return 1;
    uint32_t i = ((uint32_t)lineno - (uint32_t)rec->first);
    return i >= rec->count || (rec->bits[i >> 5] & (1u << (i & 31))) != 0;
}

/* Whether a breakpoint stops at the frame's line: 1 or 0. With count set
 * (line events) hits are counted, ignore counts used and temporaries fired.
 * Callers ask bp_line_may_break first: this goes to the table. */
short line_break_here(PyFrameObject *frame, int count);
/* Whether some line of the code may carry an enabled breakpoint of its
 * file: 0 only when that is known not to be so (the lean run leaves such
 * frames without the trace function). */
int line_code_may_break(PyCodeObject *code);
/* Compiles bp->cond into bp->cond_code (replacing what was there); a text
 * that does not compile is remembered as such. Leaves the exception state as
 * it was. */
void line_compile_cond(Breakpoint *bp);
PyObject *meth_break_here(PyObject *self, PyObject *args); /* method */
/* The breakpoint's condition evaluated in the frame (conditions.cpp): 1 it
 * holds (a truth test that fails counts as true), 0 it does not, -1 it raised
 * or does not compile. The frame's locals dictionary is not touched, and the
 * pending exception is put back as it was; the condition's error is dropped. */
int cond_evaluate(PyFrameObject *frame, Breakpoint *bp);
/* 1 when the compiled condition is one that cond_evaluate runs
 * itself, opcode by opcode; 0 when the interpreter runs it. */
int cond_is_simple(PyCodeObject *code);
/* Frees what the decision remembers per code object (with the store). */
void line_forget_code(void);
/* The 8-tuple of the changed list, or NULL with MemoryError set. */
PyObject *line_changed_tuple(Breakpoint *bp);
/* (fired ids, changed tuples), emptying the changed list; or NULL with
 * MemoryError set and the list kept whole for the next stop. */
PyObject *line_changed_lists(void);

/* ---- frame file names (framefiles) ---- */

/* Takes the "__file__" string and the file cache (both owned; made by init
 * before anything changes, since either can fail); makes the table. */
void path_init(PyObject *file_attr_name, FileOpsData *file_ops);
/* Takes `file_ops` (owned) as the fresh file cache; names of code survive. */
void path_reset(FileOpsData *file_ops);
void path_release(void); /* frees the caches, tables and the string */
/* The name the program gave (in rel_path_buf until the next call). */
const char *path_relative_name(PyObject *globals, PyObject *filename);
/* The frame's absolute file name (owned by a cache or table), never NULL. */
const char *path_full_name(PyFrameObject *frame);
/* Registers and returns the absolute name, or NULL for a pseudo name. */
const char *path_module_name(PyObject *globals, PyObject *filename, PyCodeObject *code);
/* 1 for the names that denote no file ("<string>", "<freeze>", "<lambda>"). */
int path_is_pseudo_name(const char *name);
PyObject *meth_get_frame_file(PyObject *self, PyObject *args); /* method */

/* ---- module tracking (modules) ---- */

/* Holds the import callback and the import function to forward to (either
 * may be the one already held); takes the new-imports list and the import
 * callback's 1-tuple (owned). The hook is installed separately. */
void mod_init(PyObject *import_cb, PyObject *default_import, PyObject *new_imports,
                           PyObject *import_cb_args);
/* Forgets the registered modules; takes `new_imports` (owned, made by reset
 * before anything changes) as the new new-imports list. */
void mod_reset(PyObject *new_imports);
void mod_release(void); /* frees the table, the list and the hook fields */
/* 1 for module-level code: co_name "<module>" (what the 2.5 compiler names
 * it) or "?" (older compilers), else 0. */
int mod_is_module_code(PyCodeObject *code);
PyObject *meth_import_hook(PyObject *self, PyObject *args);         /* method */
PyObject *meth_set_import_cb(PyObject *self, PyObject *args);       /* method */
PyObject *meth_connect_module_scan(PyObject *self, PyObject *args); /* method */
PyObject *meth_get_new_imports(PyObject *self, PyObject *args);     /* method */
PyObject *meth_register_module(PyObject *self, PyObject *args);             /* method */
/* Installs the hook when use_import_hook is set (AssertionError when it
 * would forward to itself). */
void mod_install_import_hook(void);
/* Registers every loaded module and the main script; never leaves an
 * exception pending. */
void mod_initial_scan(void);
/* Appends the registered path of module-level code to new_imports; nothing
 * for other code or code without a file. */
void mod_detect_reloads(PyCodeObject *code);
void mod_clear_loaded(void);

/* Module files: the module table (registered name -> owned copy; other names
 * of a registered file -> owned copy of its registered name) and an index by
 * file identity, so that every look-up is a hash look-up. */
struct FileId {
    uint64_t dev;
    uint64_t ino;
};
/* The identity of the file a path names (through the file cache): 1, or 0
 * when it cannot be had. */
int mod_file_id(const char *path, FileId *id);
/* The registered module name for a path, or NULL: the path itself, its source
 * name for a compiled name, or a registered file of the same identity that
 * samefile confirms (an alias is then made for the path). */
const char *mod_find(const char *path);
/* Registers a module file (a compiled name under its source name) unless it
 * is known, and resolves the breakpoints waiting for it. */
void mod_register_file(const char *path);
/* Registers the module's string __file__, when it has one. */
void mod_register_module(PyObject *module);

/* ---- client support (clientsupport) ---- */
/* Results of client_wait_on_stdin. */
enum { kWaitFailed = 1, kWaitFileReady = 2, kWaitOtherReady = 3 };
/* Bytes the stream has read ahead and not handed out yet (0 where the C
 * library keeps that to itself). */
long client_file_buffer_count(FILE *stream);
/* The descriptors of the list items' fileno() (negative: none), at least one
 * slot, *count set to the number of slots; the caller frees the array. NULL
 * with the exception set. */
int *client_fd_array(PyObject *list, Py_ssize_t *count);
/* Blocks until the stream's descriptor or one of the first count of fds is
 * readable; one of the kWait codes. */
int client_wait_on_stdin(FILE *stream, const int *fds, Py_ssize_t count);
PyObject *meth_wait_for_input(PyObject *self, PyObject *args);         /* method */
PyObject *meth_copy_into_buffer(PyObject *self, PyObject *args);           /* method */
/* The locals dictionaries of a stopped stack, as they were when the stop
 * began, to be given back when the program resumes (clientsupport.cpp says
 * what is given back). A few frames are kept in the record itself. */
struct LocalsGuardEntry {
    PyFrameObject *frame; /* owned */
    int kind;
    PyObject *saved; /* owned: what to give back, or NULL */
};
struct LocalsGuard {
    LocalsGuardEntry *items; /* `first`, or an owned block (CU_Malloc) */
    size_t count;
    size_t capacity;
    LocalsGuardEntry first[16];
};
/* Takes the state of every frame from `stopped` outwards; never fails (out of
 * memory, the outer frames are left out) and leaves the exception state. */
void client_guard_begin(LocalsGuard *guard, PyFrameObject *stopped);
/* Gives the frames their state back and releases the record. */
void client_guard_end(LocalsGuard *guard);
PyObject *meth_locals_to_fast(PyObject *self, PyObject *args);   /* method */
PyObject *meth_pyframe_locals_to_fast(PyObject *self, PyObject *args); /* method */

#endif /* QUARNEL_TRACER_H */
