// The fuzzers' failure points of the module's heap blocks (the blocks are
// counted in tests/seam/heap_blocks.cpp).
#include "fuzz/alloc_seam.h"

#include "tests/seam/heap_blocks.h"

namespace {

bool gArmed = false;
long gFailAt = 0;
long gAsked = 0;

}  // namespace

bool heap_blocks::may_allocate(const char *) {
    if (!gArmed) return true;
    return gFailAt == 0 || ++gAsked != gFailAt;
}

namespace faults {

void arm(long fail_at) {
    gArmed = true;
    gFailAt = fail_at;
    gAsked = 0;
}

void disarm() { gArmed = false; }

size_t live_blocks() { return heap_blocks::live(); }
std::string foreign_release() { return heap_blocks::foreign_release(); }

}  // namespace faults
