// Shared by the breakpoint tests: access to the tracer's state record and
// internal functions inside the loaded module (through the test seam), and a
// stat counter. The fixture is the common recording client (client.h).
#ifndef QUARNEL_TESTS_BREAKPOINTS_TESTUTIL_H
#define QUARNEL_TESTS_BREAKPOINTS_TESTUTIL_H

#include "client.h"

#include "seam/module_seam.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bptest {

using namespace moduletest;

// The module's internals, through the test seam.
inline TracerState &state() { return *QUARNEL_SEAM(quarnel_seam_state)(); }
inline auto break_here_fn() { return QUARNEL_SEAM(quarnel_seam_break_here); }
inline auto find_module_fn() { return QUARNEL_SEAM(quarnel_seam_find_module); }
inline auto resolve_fn() { return QUARNEL_SEAM(quarnel_seam_resolve_bp_filenames); }
inline auto xfer_fn() { return QUARNEL_SEAM(quarnel_seam_xfer_module_bps); }

// The registered name that loaded_modules holds for a key, or "" when there is none.
inline std::string loaded_module(const std::string &key) {
    CU_HashTable *t = &state().mod->table;
    CU_HashEntry *e = t->find(t, key.c_str());
    return e && e->value ? std::string((const char *)e->value) : std::string();
}
inline bool has_loaded_module_key(const std::string &key) {
    CU_HashTable *t = &state().mod->table;
    return t->find(t, key.c_str()) != nullptr;
}

// The breakpoint records of a line, in chain order.
inline std::vector<Breakpoint *> chain(int lineno) {
    std::vector<Breakpoint *> out;
    int32_t key = lineno;
    CU_HashTable *t = &state().bp->table;
    CU_HashEntry *e = t->find(t, &key);
    for (Breakpoint *bp = e ? (Breakpoint *)e->value : nullptr; bp; bp = bp->next_on_line) out.push_back(bp);
    return out;
}

// Counts the stat calls made by the module's file operations cache.
struct StatCounter {
    static int &count() {
        static int n = 0;
        return n;
    }
    static int counting_stat(const char *path, struct stat *st) {
        ++count();
        return ::stat(path, st);
    }
    StatCounter() {
        count() = 0;
        QUARNEL_SEAM(quarnel_seam_set_stat)(&counting_stat);
    }
    ~StatCounter() { QUARNEL_SEAM(quarnel_seam_set_stat)(nullptr); }
};

}  // namespace bptest

#endif  // QUARNEL_TESTS_BREAKPOINTS_TESTUTIL_H
