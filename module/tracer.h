/* The tracer's one state record and the functions its subsystems share.
 * Internal to the module: nothing here is visible to Python. */
#ifndef QUARNEL_TRACER_H
#define QUARNEL_TRACER_H

#include "Python.h"
#include "frameobject.h"

#include "../paths/copathname.h"
#include "../paths/fileops.h"
#include "../support/cu_hash.h"

#define kPathBufSize 32000
#define kMaxTraceDepth 0xffffff
#define kRecursionHeadroom 50

extern "C" {
extern const int kExcNeverStop;
extern const int kExcAlwaysStop;
extern const int kExcUnhandledStop;
}

struct Breakpoint;

struct TracerState {
    int trace_started;
    int tracing;
    int trace_thread_id;
    int idle_period;
    int optimize_no_bps;
    int use_import_hook;
    int exception_mode;
    int resolve_bp_files;
    PyObject *idle_cb;
    PyObject *line_cb;
    PyObject *return_cb;
    PyObject *exception_cb;
    PyObject *quit_cb;
    PyObject *bot_frame;
    PyObject *stop_frame; /* NULL: run freely; None: stop anywhere; or a frame */
    PyObject *return_frame;
    PyObject *curr_frame;
    int autoquit;
    PyObject *module_ref;
    PyObject *trace_dispatch_fn;
    PyObject *sys_module;
    int idle_counter;
    int idle_check_interval;
    int next_idle_time;
    CU_HashTable exc_filters;
    int exiting_on_exception;
    CU_HashTable loaded_modules;
    FileOpsData *file_ops;
    PyObject *new_imports;
    PyObject *file_attr_name;
    char rel_path_buf[kPathBufSize];
    char resolve_path_buf[kPathBufSize];
    int next_bp_id;
    Breakpoint *changed_bps;
    PyObject *import_hook_obj;
    PyObject *default_import;
    PyObject *import_cb;
    PyObject *import_cb_args;
    short in_import_cb;
    PyObject *saved_exitfunc;
    CU_HashTable breakpoints;
    COPathnameTable co_pathnames;
    PyObject *always_stop_excepts;
    PyObject *never_stop_excepts;
    /* The thread that started tracing last; unlike trace_thread_id it
     * survives a stop, so that an import there can bring tracing back. */
    int last_trace_thread_id;
};

extern TracerState gSelf;
extern PyObject *gModuleSelf;

/* ---- entry (quarnelmodule) ---- */
typedef long (*ThreadIdentFunc)(void);
extern ThreadIdentFunc gGetThreadIdentFunc;
int get_thread_ident(void);
void *lookup_python_function(const char *name);
/* Writes the pending exception to sys.stderr, as the interpreter reports an
 * exception it cannot raise (naming `where`, the callable that raised it, when
 * not NULL), and clears it. Does nothing when no exception is pending. */
void __tracer_report_and_clear(PyObject *where);

/* ---- state and lifecycle (lifecycle) ---- */
PyObject *_tracer_init(PyObject *self, PyObject *args);
PyObject *_tracer_reset(PyObject *self, PyObject *args);
PyObject *_tracer_destroy(PyObject *self, PyObject *args);
PyObject *_tracer_set_autoquit(PyObject *self, PyObject *args);
PyObject *_tracer_set_idle_period(PyObject *self, PyObject *args);
/* 1 once init has succeeded; else 0 with a RuntimeError set, for the methods
 * that cannot do without the tables and objects init makes. */
int __tracer_check_initialised(const char *method);

/* ---- trace installation (install) ---- */
int get_stack_depth(void);
int set_trace_function(short install);
int __tracer_start_trace(int lowest, int highest);
void remove_tracer_from_frames(PyInterpreterState *interp);
void __tracer_stop_trace(void);
PyObject *_tracer_start_trace(PyObject *self, PyObject *args);
PyObject *_tracer_stop_trace(PyObject *self, PyObject *args);
PyObject *get_tracing(PyObject *self, PyObject *args);

/* ---- event dispatch (dispatch) ---- */
extern "C" int c_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
PyObject *_tracer_trace_dispatch(PyObject *self, PyObject *args);
int do_idle(PyFrameObject *frame);
int dispatch_line(PyFrameObject *frame);
int dispatch_call(PyFrameObject *frame);
int dispatch_return(PyFrameObject *frame, PyObject *arg);
void __tracer_top_level_call(PyFrameObject *frame);

/* ---- exception events (exceptions) ---- */
int dispatch_exception(PyFrameObject *frame, PyObject *arg);

/* ---- stop decision and stepping (stepping) ---- */
short __tracer_stop_here(PyFrameObject *frame);
PyObject *_tracer_step_into(PyObject *self, PyObject *args);
PyObject *_tracer_step_over(PyObject *self, PyObject *args);
PyObject *_tracer_step_out(PyObject *self, PyObject *args);
PyObject *_tracer_continue_run(PyObject *self, PyObject *args);
PyObject *_tracer_stop(PyObject *self, PyObject *args);
PyObject *_tracer_is_botframe(PyObject *self, PyObject *args);

/* ---- calls into Python and exit (callbacks) ---- */
void __tracer_set_curr_frame(PyFrameObject *frame);
void __tracer_clear_curr_frame(void);
PyObject *do_two_arg_call(PyObject *callable, PyObject *a, PyObject *b);
PyObject *do_three_arg_call(PyObject *callable, PyObject *a, PyObject *b, PyObject *c);
int do_callback(PyObject *callback, PyFrameObject *frame, PyObject *arg);
PyObject *_tracer_exitfunc(PyObject *self, PyObject *args);

/* ---- breakpoints (breakpoints) ---- */
struct Breakpoint {
    int32_t id;
    char *file;
    char *resolved_file;
    int32_t lineno;
    unsigned short enabled;
    unsigned short temporary;
    char *cond;
    int32_t ignore_count;
    int32_t hit_count;
    int32_t deleted;
    int32_t in_changed;
    Breakpoint *next_on_line;
    Breakpoint *next_changed;
};

Breakpoint *__tracer_create_bp(int id, const char *file, int lineno, unsigned short enabled,
                               unsigned short temporary, const char *cond, int ignore_count);
void __tracer_free_bp(Breakpoint *bp);
int __tracer_add_bp_internal(Breakpoint *bp);
void __tracer_del_bp(Breakpoint *bp);
const char *__tracer_find_module(const char *path);
void __tracer_resolve_bp_filenames(const char *path);
void __tracer_xfer_module_bps(PyObject *module);
void __tracer_clear_all_breaks(void);
PyObject *_tracer_set_break(PyObject *self, PyObject *args);
PyObject *_tracer_clear_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_enable_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_ignore_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_set_breaks_cond(PyObject *self, PyObject *args);
PyObject *_tracer_get_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_get_file_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_clear_all_breaks(PyObject *self, PyObject *args);

/* ---- break decision and change reports (breakdecision) ---- */
short __tracer_break_here(PyFrameObject *frame, int count);
PyObject *wrap_break_here(PyObject *self, PyObject *args);
void __tracer_add_changed_bp(Breakpoint *bp);
void __tracer_remove_bp_from_changed(Breakpoint *bp);
void __tracer_clear_changed_bps(void);
PyObject *__tracer_python_bp_data(Breakpoint *bp);
PyObject *__tracer_get_changed_bps_lists(void);

/* ---- frame file names (framefiles) ---- */
const char *__tracer_get_relative_path(PyObject *globals, PyObject *filename);
const char *__tracer_get_full_path(PyFrameObject *frame);
const char *__resolve_module_full_path(PyObject *globals, PyObject *filename, PyCodeObject *code);
int __tracer_is_pseudo_name(const char *name);
PyObject *get_frame_file(PyObject *self, PyObject *args);

/* ---- module tracking (modules) ---- */
PyObject *_tracer_import_hook(PyObject *self, PyObject *args);
void __tracer_install_import_hook(void);
void initial_module_scan(void);
void __tracer_detect_module_reloads(PyCodeObject *code);
void __tracer_clear_loaded_modules(void);

#endif /* QUARNEL_TRACER_H */
