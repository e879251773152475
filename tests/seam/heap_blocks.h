// The test program's side of the module's allocation header (support/cu_alloc.h):
// a module built with QUARNEL_ALLOC_SEAM takes its five heap-block functions from
// the program, which keeps here the set of the blocks it allocated. Each program
// says whether a block may be allocated (its own failure points).
#ifndef QUARNEL_TESTS_SEAM_HEAP_BLOCKS_H
#define QUARNEL_TESTS_SEAM_HEAP_BLOCKS_H

#include <cstddef>
#include <string>

namespace heap_blocks {

// Defined by the program: false makes this allocation fail. `where` names the
// function asked (CU_Malloc...).
bool may_allocate(const char *where);

// The module's heap blocks allocated now, counted from process start.
size_t live();
// The first release (or growth) of a block the module never allocated through
// its header, as text; "" when none.
std::string foreign_release();

}  // namespace heap_blocks

#endif  // QUARNEL_TESTS_SEAM_HEAP_BLOCKS_H
