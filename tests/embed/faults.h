// Fault injection for the embedded harness. The test build of the module is
// linked with --wrap for the object-making and call-protocol functions of the
// interpreter it calls, and takes its heap blocks (support/cu_alloc.h) from the
// test program: one count runs over both ("api" mode). The program itself is
// linked with --wrap for the C allocator and the interpreter's object
// allocator, armed only while a module call runs ("malloc" mode), and for the
// container allocators, where "gc" mode runs the collector before the chosen
// one. A module call is a method called from Python or an event given to the
// trace function; the Python code the module calls back is not part of it.
#ifndef QUARNEL_TESTS_EMBED_FAULTS_H
#define QUARNEL_TESTS_EMBED_FAULTS_H

#include <Python.h>

#include <cstddef>
#include <string>

namespace faults {

enum class Mode { off, api, malloc, gc };
const char *mode_name(Mode mode);

// From here on, counts the failure points of `mode` and fails the `at`-th one
// (1 for the first; 0 only counts), and with `and_after` every one after it,
// as when memory stays exhausted; in gc mode the collector runs before it.
void arm(Mode mode, long at, bool and_after = false);
void disarm();
// Failure points met since arm().
long points();
// Whether the chosen one was met, and how many points failed since arm().
bool fired();
long refused();
// Whether a point may still fail (armed, and the chosen one not yet met, or
// every one after it failing too).
bool may_fail();
// Where it was: the wrapped function's name.
const char *fired_at();

// The module's heap blocks allocated now, and the first release of a block the
// module never allocated through its header ("" when none).
long live_blocks();
std::string foreign_release();

// Module calls under way on this thread (0 outside them).
int call_depth();

// Makes the module `faultprobe`, through which a session arms and reads the
// counters: arm(mode, at=0) with mode 'api', 'malloc' or 'gc', points(),
// fired(), fired_at(), and disarm(), which answers the points met since arm.
void add_probe();

// Replaces the module's functions in its dictionary by ones that mark the call
// as a module call around the original.
void route_module_calls(PyObject *module);

}  // namespace faults

#endif  // QUARNEL_TESTS_EMBED_FAULTS_H
