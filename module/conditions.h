/* Breakpoint conditions: the namespace they read a frame's variables from
 * and their evaluation. No state. */
#ifndef QUARNEL_CONDITIONS_H
#define QUARNEL_CONDITIONS_H

#include "tracer.h"

struct Breakpoint;

/* The breakpoint's condition evaluated in the frame: 1 it holds (a truth
 * test that fails counts as true), 0 it does not, -1 it raised or does not
 * compile. The frame's locals dictionary is not touched, and the pending
 * exception is put back as it was; the condition's error is dropped. */
int cond_evaluate(PyFrameObject *frame, Breakpoint *bp);
/* 1 when the compiled condition is one that cond_evaluate runs itself,
 * opcode by opcode; 0 when the interpreter runs it. */
int cond_is_simple(PyCodeObject *code);

#endif /* QUARNEL_CONDITIONS_H */
