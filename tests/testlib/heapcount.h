// Counts the heap allocations of the whole test process: malloc, calloc and
// realloc, and so strdup and operator new, which go through them. The test
// binary takes the C library's allocator's place for that (it forwards every
// call); the sanitizer builds put their own allocator there, so they count
// nothing.
#ifndef QUARNEL_TESTS_HEAPCOUNT_H
#define QUARNEL_TESTS_HEAPCOUNT_H

// Allocations so far, or -1 where they are not counted (sanitizer builds).
long heap_allocations();

#endif  // QUARNEL_TESTS_HEAPCOUNT_H
