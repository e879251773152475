// The fuzzers' side of the module's allocation header (support/cu_alloc.h): the
// module's heap blocks, counted, and any one of them made to fail.
#ifndef QUARNEL_FUZZ_ALLOC_SEAM_H
#define QUARNEL_FUZZ_ALLOC_SEAM_H

#include <cstddef>
#include <string>

namespace faults {

// Counts from here on every heap block the module asks for; the `fail_at`-th of
// them (1 for the first) fails, the others succeed. fail_at 0 only counts.
void arm(long fail_at);
// Stops counting and failing.
void disarm();

// The module's heap blocks that are allocated now, counted from process start.
size_t live_blocks();
// Releases of blocks that the module never allocated through the header (text of the
// first one, or "").
std::string foreign_release();

}  // namespace faults

#endif  // QUARNEL_FUZZ_ALLOC_SEAM_H
