// The module's heap blocks, counted: the five functions of support/cu_alloc.h
// that a module built with QUARNEL_ALLOC_SEAM links from the test program.
#include "tests/seam/heap_blocks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

std::string gForeign;

// Allocated before any static of this file may be constructed (the module's first
// blocks come while it is imported), and by the C++ allocator, which no allocator
// wrapper of a test program sees: counting a block must not count as an
// allocation of its own.
std::unordered_set<void *> &blocks() {
    static auto *set = new std::unordered_set<void *>;
    return *set;
}

void note_foreign(const char *what, void *block) {
    if (!gForeign.empty()) return;
    char text[64];
    snprintf(text, sizeof text, "%s of block %p", what, block);
    gForeign = text;
}

void *noted(void *block) {
    if (block != nullptr) blocks().insert(block);
    return block;
}

}  // namespace

extern "C" {

void *CU_Malloc(size_t size) {
    if (!heap_blocks::may_allocate("CU_Malloc")) return nullptr;
    return noted(malloc(size));
}

void *CU_Realloc(void *block, size_t size) {
    if (!heap_blocks::may_allocate("CU_Realloc")) return nullptr;
    if (block != nullptr && blocks().count(block) == 0) note_foreign("realloc", block);
    void *grown = realloc(block, size);
    if (grown != nullptr) blocks().erase(block);
    return noted(grown);
}

char *CU_Strdup(const char *text) {
    if (!heap_blocks::may_allocate("CU_Strdup")) return nullptr;
    return (char *)noted(strdup(text));
}

char *CU_Strndup(const char *text, size_t size) {
    if (!heap_blocks::may_allocate("CU_Strndup")) return nullptr;
    return (char *)noted(strndup(text, size));
}

void CU_Free(void *block) {
    if (block != nullptr && blocks().erase(block) == 0) note_foreign("free", block);
    free(block);
}

}  // extern "C"

namespace heap_blocks {

size_t live() { return blocks().size(); }
std::string foreign_release() { return gForeign; }

}  // namespace heap_blocks
