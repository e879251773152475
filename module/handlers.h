/* Whether an exception will be caught, read from the bytecode of the frames
 * it will pass through. Functions of frames and code objects: they read
 * nothing of the tracer's, so they build and test alone; the only thing they
 * keep is a small memo of callers' stack depths (hnd_forget).
 *
 * The two-valued questions answer 1 (handled) or 0 (not handled, or not
 * recognised): what the analysis cannot read counts as not handled, so the
 * debugger errs towards stopping. The three-valued walk also says when it
 * cannot tell. Bytecode is input (programs can build code objects), so
 * decoding never reads outside co_code. */
#ifndef QUARNEL_HANDLERS_H
#define QUARNEL_HANDLERS_H

#include "Python.h"
#include "frameobject.h"

/* A position in co_code; `end` is one past its last byte. */
typedef const unsigned char *PycPos;

/* 1 if some except clause (or the end of a for loop) in `frame` or its
 * callers catches `exc_type`; the walk stops after `bot_frame` (frames below
 * it are the debugger's own), or after `frame` itself when `this_frame_only`.
 * `exact` counts only a clause naming the exception's own class (no bare
 * except, no subclass match). Never raises. */
int hnd_exc_handled(PyFrameObject *frame, PyObject *exc_type, int exact, int this_frame_only,
                    PyObject *bot_frame);

/* The answers of hnd_exc_verdict. */
enum { kExcNotCaught = 0, kExcCaught = 1, kExcCannotTell = 2 };

/* Whether `exc_type` will be caught on its way out from `frame` to `bot_frame`
 * (the same walk as hnd_exc_handled, in ordinary mode): kExcCaught when a
 * clause or a for loop's end in some frame certainly catches it; else
 * kExcCannotTell when something before the bottom frame may: a clause whose
 * class cannot be read without running code (a call, a subscript, an
 * attribute of an object whose look-up may run code), a with statement whose
 * __exit__ may answer true, or C code between a frame and its caller; else
 * kExcNotCaught. The bottom frame's own doubtful clauses and with statements
 * count as not catching: there is no frame after it to decide again in. Never
 * raises; sound: when unsure, never kExcCaught. */
int hnd_exc_verdict(PyFrameObject *frame, PyObject *exc_type, PyObject *bot_frame);

/* 0 when `frame` was certainly called by its caller's CALL_FUNCTION (or a
 * variant) on a Python function or a bound or unbound method of one, which
 * runs the callee with no C function between; 1 when C code lies, or may lie,
 * between: any other instruction at the caller's f_lasti (an attribute read,
 * a subscript, FOR_ITER, ...), a call of a built-in, a type or any other
 * callable, a generator's frame, or a caller's code whose stack depth there
 * cannot be known. 0 for a frame with no caller. */
int hnd_called_through_c(PyFrameObject *frame);

/* Until called again (NULL to forget): frame's link to its caller is the one
 * given (1 direct, 0 through C), read while the caller's call still ran; once
 * the call has returned, the caller's stack no longer holds the callable. */
void hnd_know_link(PyFrameObject *frame, int direct);

/* Drops the memo of stack depths and the references to code strings it holds
 * (the tracer's reset and release call it). */
void hnd_forget(void);

/* The depth of the value stack before the instruction at offset `target`,
 * which the compiler's code keeps the same on every path that reaches it: from
 * 0 to `stacksize`; -1 when the code allows no single answer (a contradiction
 * between paths, an instruction it does not know, a jump into the middle of an
 * instruction or out of the code, an offset inside a finally block's handler,
 * whose depth depends on how it was entered). */
int hnd_stack_depth_at(PycPos start, PycPos end, long target, int stacksize);

/* 1 if the handler of `block` (an entry of frame's f_blockstack) catches
 * `exc_type`. A handler offset outside [start, end) is not recognised: 0. */
int tryblock_handles_exc(PyFrameObject *frame, const PyTryBlock *block, PyObject *exc_type,
                         PycPos start, PycPos end, int exact);

/* 1 if `exc_type` (StopIteration, IndexError or a subclass) ends a for loop
 * at the frame's current instruction: FOR_ITER, possibly behind an
 * EXTENDED_ARG prefix (where f_lasti then points), or the GET_ITER just
 * before it (where f_lasti still is during the loop's first next()). */
int exc_stop_iter_handled(PyFrameObject *frame, PyObject *exc_type, PycPos start, PycPos end);

/* PyErr_GivenExceptionMatches(exc_type, types) as 1 or 0 (classes and their
 * subclasses, nested tuples, identity otherwise), with a cheap path for two
 * plain exception classes; tuples nested deeper than 200 do not match. Never
 * raises. */
int hnd_exc_matches(PyObject *exc_type, PyObject *types);

/* The bytes of the frame's co_code: *start and *end, both NULL when co_code
 * is not exactly a str. */
void get_frame_pyc(PyFrameObject *frame, PycPos *start, PycPos *end);

/* Decodes the instruction at *pos (an EXTENDED_ARG prefix and the instruction
 * it widens count as one) and moves *pos past it. Returns the opcode, and
 * writes *arg only for an instruction that has an argument. An instruction
 * cut off by `end` (or *pos at or past `end`) gives -1 and leaves *pos at
 * `end`. */
int next_pyc_op(PycPos *pos, PycPos end, unsigned int *arg);

/* The opcode byte at pos without moving; -1 at or past `end`. */
int peek_pyc_op(PycPos pos, PycPos end);

/* A new reference to the frame of the innermost entry of traceback `tb`;
 * None (new reference) for None; NULL, with no error set, when a tb_frame
 * look-up fails. */
PyObject *find_inner_frame(PyObject *tb);

#endif /* QUARNEL_HANDLERS_H */
