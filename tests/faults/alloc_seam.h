// The test build's side of the module's allocation header (support/cu_alloc.h) and
// of the host's allocation gate: one count over both, so that a session can be run
// again and again with the first, the second, ... allocation failing.
#ifndef QUARNEL_TESTS_ALLOC_SEAM_H
#define QUARNEL_TESTS_ALLOC_SEAM_H

#include <cstddef>
#include <string>

namespace faults {

// Counts from here on every heap block the module asks for and every object the
// host makes for the module's own code (once object_gate is the host's allocation
// gate, pyhost::set_alloc_gate); the `fail_at`-th of them (1 for the first) fails,
// the others succeed; with `and_after`, every one after it fails too, as when memory
// stays exhausted. fail_at 0 only counts.
void arm(long fail_at, bool and_after = false);
// The host's allocation gate: false for the allocation chosen at arm().
bool object_gate();
// Stops counting and failing.
void disarm();
// Allocations asked for since arm().
long asked();
// Whether the allocation chosen at arm() has been refused.
bool fired();
// How many allocations have been refused since arm().
long refused();
// What the failed allocation was: "block" (the module's) or "object" (the host's).
const char *fired_kind();

// The module's heap blocks that are allocated now, counted from process start.
size_t live_blocks();
// Releases of blocks that the module never allocated through the header (text of the
// first one, or "").
std::string foreign_release();

}  // namespace faults

#endif  // QUARNEL_TESTS_ALLOC_SEAM_H
