// Supplies the five allocation functions that a module built with QUARNEL_ALLOC_SEAM
// links from the fuzzing executable.
#include "fuzz/alloc_seam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

bool gArmed = false;
long gFailAt = 0;
long gAsked = 0;
std::string gForeign;

// Allocated before any static of this file may be constructed: the module's first
// blocks come while it is imported.
std::unordered_set<void *> &live() {
    static auto *set = new std::unordered_set<void *>;
    return *set;
}

bool may_allocate() {
    if (!gArmed) return true;
    return gFailAt == 0 || ++gAsked != gFailAt;
}

void note_release(void *block) {
    if (block == nullptr) return;
    if (live().erase(block) == 0 && gForeign.empty()) {
        char text[64];
        snprintf(text, sizeof text, "block %p", block);
        gForeign = text;
    }
}

}  // namespace

extern "C" {

void *CU_Malloc(size_t size) {
    if (!may_allocate()) return nullptr;
    void *block = malloc(size);
    if (block != nullptr) live().insert(block);
    return block;
}

void *CU_Realloc(void *block, size_t size) {
    if (!may_allocate()) return nullptr;
    if (block != nullptr && live().count(block) == 0 && gForeign.empty()) gForeign = "realloc";
    void *grown = realloc(block, size);
    if (grown != nullptr) {
        live().erase(block);
        live().insert(grown);
    }
    return grown;
}

char *CU_Strdup(const char *text) {
    if (!may_allocate()) return nullptr;
    char *copy = strdup(text);
    if (copy != nullptr) live().insert(copy);
    return copy;
}

char *CU_Strndup(const char *text, size_t size) {
    if (!may_allocate()) return nullptr;
    char *copy = strndup(text, size);
    if (copy != nullptr) live().insert(copy);
    return copy;
}

void CU_Free(void *block) {
    note_release(block);
    free(block);
}

}  // extern "C"

namespace faults {

void arm(long fail_at) {
    gArmed = true;
    gFailAt = fail_at;
    gAsked = 0;
}

void disarm() { gArmed = false; }

size_t live_blocks() { return live().size(); }
std::string foreign_release() { return gForeign; }

}  // namespace faults
