// Reading the tracer's state from outside the module, for the tests and fuzzers that
// check it after calls that failed or were fed odd arguments.
#ifndef QUARNEL_TESTS_EMBED_TRACER_STATE_H
#define QUARNEL_TESTS_EMBED_TRACER_STATE_H

#include "module/state.h"

#include <dlfcn.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tracerstate {

// The tracer's state record and the store's line filter, inside the test build of
// the module loaded from `so_path`, through its test seam (tests/seam); the record
// is read in place, never changed.
struct View {
    TracerState *state = nullptr;
    int (*line_may_break)(int lineno) = nullptr;
};

inline View view_of(const char *so_path) {
    View v;
    void *handle = dlopen(so_path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return v;
    auto state = reinterpret_cast<TracerState *(*)()>(dlsym(handle, "quarnel_seam_state"));
    v.line_may_break = reinterpret_cast<int (*)(int)>(dlsym(handle, "quarnel_seam_line_may_break"));
    if (state != nullptr) v.state = state();
    return v;
}

inline std::string obj_id(PyObject *o) {
    if (o == nullptr) return "NULL";
    if (o == Py_None) return "None";
    std::ostringstream s;
    s << o->ob_type->tp_name << "@" << (const void *)o;
    if (PyList_Check(o)) s << "[" << PyList_GET_SIZE(o) << "]";
    return s.str();
}

// The table's entries, read straight from its buckets (the walk functions live in the
// module, not in this executable).
inline std::vector<CU_HashEntry *> entries(const CU_HashTable &t) {
    std::vector<CU_HashEntry *> out;
    for (uint32_t i = 0; t.buckets != nullptr && i < t.bucket_count; i++)
        for (CU_HashEntry *e = t.buckets[i]; e != nullptr; e = e->next) out.push_back(e);
    return out;
}

inline std::string text_or_null(const char *s) { return s ? std::string("'") + s + "'" : "NULL"; }

// Everything of the tracer's state that a failed call must leave as it was. The two
// caches (file operations, code-object names) are left out: a failed call may have
// filled them with right answers before it failed. next_bp_id is left out too: a
// failed set_break uses its number up.
inline std::string describe(const View &v) {
    TracerState &s = *v.state;
    std::ostringstream o;
    o << "trace_started=" << s.install->started << " tracing=" << s.install->tracing
      << " trace_thread_id=" << s.install->thread_id << " last_trace_thread_id="
      << s.install->last_thread_id << " idle_period=" << s.dispatch->idle_period
      << " optimize_no_bps=" << s.step->optimize_no_bps << " use_import_hook=" << s.mod->use_import_hook
      << " exception_mode=" << s.exc->mode << " resolve_bp_files=" << s.bp->resolve_files
      << " autoquit=" << s.step->autoquit << " exiting_on_exception=" << s.exc->exiting_on_exception
      << " in_import_cb=" << s.mod->in_import_cb << " next_idle_time=" << s.dispatch->next_idle_time << "\n";
    const std::pair<const char *, PyObject *> objects[] = {
        {"idle_cb", s.cb->idle_cb},           {"line_cb", s.cb->line_cb},
        {"return_cb", s.cb->return_cb},       {"exception_cb", s.cb->exception_cb},
        {"quit_cb", s.cb->quit_cb},           {"bot_frame", s.step->bot_frame},
        {"stop_frame", s.step->stop_frame},     {"return_frame", s.step->return_frame},
        {"curr_frame", s.cb->curr_frame},     {"module_ref", s.life->module_ref},
        {"trace_dispatch_fn", s.life->trace_dispatch_fn}, {"sys_module", s.life->sys_module},
        {"new_imports", s.mod->new_imports},   {"file_attr_name", s.path->file_attr_name},
        {"import_hook_obj", s.mod->hook}, {"default_import", s.mod->default_import},
        {"import_cb", s.mod->import_cb},       {"import_cb_args", s.mod->import_cb_args},
        {"saved_exitfunc", s.cb->saved_exitfunc}, {"always_stop_excepts", s.exc->always_stop},
        {"never_stop_excepts", s.exc->never_stop},
    };
    for (const auto &f : objects) o << f.first << "=" << obj_id(f.second) << " ";
    o << "file_ops=" << (const void *)s.path->file_ops << "\n";
    o << "sys.exitfunc=" << obj_id(PySys_GetObject((char *)"exitfunc"))
      << " __import__=" << obj_id(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"))
      << " hook=" << (PyThreadState_Get()->c_tracefunc != nullptr) << "\n";

    std::map<int32_t, std::vector<Breakpoint *>> lines;
    for (CU_HashEntry *e : entries(s.bp->table)) {
        int32_t key;
        memcpy(&key, e->key, sizeof key);
        for (Breakpoint *bp = (Breakpoint *)e->value; bp != nullptr; bp = bp->next_on_line)
            lines[key].push_back(bp);
        if (e->value == nullptr) lines[key];
    }
    o << "breakpoints: " << s.bp->table.entry_count << " lines\n";
    for (const auto &line : lines) {
        o << " line " << line.first << ":";
        for (Breakpoint *bp : line.second)
            o << " {" << bp->id << " " << bp->file << " " << text_or_null(bp->resolved_file)
              << " " << bp->lineno << " en=" << bp->enabled << " tmp=" << bp->temporary
              << " cond=" << text_or_null(bp->cond) << " ign=" << bp->ignore_count
              << " hits=" << bp->hit_count << " del=" << bp->deleted
              << " chg=" << bp->in_changed << "}";
        o << "\n";
    }
    o << "changed:";
    for (Breakpoint *bp = s.bp->changed; bp != nullptr; bp = bp->next_changed)
        o << " " << bp->id << (bp->deleted ? "(fired)" : "");
    o << "\nloaded_modules:";
    std::map<std::string, std::string> mods;
    for (CU_HashEntry *e : entries(s.mod->table))
        mods[e->key] = e->value ? (const char *)e->value : "NULL";
    for (const auto &m : mods) o << " " << m.first << "=" << m.second;
    o << "\nexc_filters: " << s.exc->filters.entry_count << "\n";
    return o.str();
}

// What no state may ever show: a chain whose records disagree with their line, a
// record twice, a line without its filter bit, a changed list that names a record
// neither in the store nor fired. Returns the ids in the store and the fired ids
// still owed to the client, or adds to `problems`.
inline std::set<long> store_ids(const View &v, std::vector<std::string> *problems) {
    TracerState &s = *v.state;
    std::set<Breakpoint *> seen;
    std::set<long> ids;
    for (CU_HashEntry *e : entries(s.bp->table)) {
        int32_t key;
        memcpy(&key, e->key, sizeof key);
        if (e->value == nullptr) problems->push_back("an empty chain for line " + std::to_string(key));
        if (!v.line_may_break(key))
            problems->push_back("line " + std::to_string(key) + " has no filter bit");
        for (Breakpoint *bp = (Breakpoint *)e->value; bp != nullptr; bp = bp->next_on_line) {
            if (!seen.insert(bp).second) problems->push_back("a record twice in the store");
            if (bp->lineno != key || bp->deleted != 0 || bp->file == nullptr)
                problems->push_back("a broken record in the store: id " + std::to_string(bp->id));
            ids.insert(bp->id);
        }
    }
    std::set<Breakpoint *> changed;
    for (Breakpoint *bp = s.bp->changed; bp != nullptr; bp = bp->next_changed) {
        if (!changed.insert(bp).second) {
            problems->push_back("a record twice on the changed list");
            break;
        }
        if (!bp->in_changed) problems->push_back("a changed record not marked so");
        if (bp->deleted == 1)
            ids.insert(bp->id);
        else if (!seen.count(bp))
            problems->push_back("the changed list names a record outside the store");
    }
    return ids;
}

}  // namespace tracerstate

#endif  // QUARNEL_TESTS_EMBED_TRACER_STATE_H
