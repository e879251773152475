// Code objects and frames for the handler analysis tests, built from the test
// assembler: a frame with a chosen block stack, f_lasti and caller, over the
// interpreter's own code objects (PyCode_New) and frames (PyFrame_New).
#ifndef QUARNEL_TESTS_HANDLERS_TESTUTIL_H
#define QUARNEL_TESTS_HANDLERS_TESTUTIL_H

#include "pyobj.h"
#include "pyasm.h"

#include <string>
#include <vector>

namespace handlerstest {

using pyobj::Ref;

// co_consts keys of the assembler: "None", integers, anything else a str.
inline Ref const_value(const std::string &key) {
    if (key == "None") return pyobj::none();
    if (!key.empty() && (isdigit((unsigned char)key[0]) || key[0] == '-'))
        return pyobj::integer(std::stol(key));
    return pyobj::str(key);
}

inline Ref code_of(const pyasm::Asm &a, const char *name = "f", int argcount = 0,
                   const char *filename = "/tmp/quarnel_exc/prog.py", int firstline = 1) {
    pyobj::CodeSpec cs;
    cs.name = name;
    cs.filename = filename;
    cs.firstlineno = firstline;
    cs.argcount = argcount;
    cs.code = a.bytes();
    cs.lnotab = a.lnotab(firstline);
    cs.names = a.names();
    cs.varnames = a.varnames();
    for (const std::string &k : a.consts()) cs.consts.push_back(const_value(k));
    if (cs.consts.empty()) cs.consts.push_back(pyobj::none());
    return pyobj::make_code(cs, nullptr);
}

// A frame of `code` whose caller is `back` (nullptr: none), as the interpreter
// would have it at an exception event: the blocks (type, handler), f_lasti.
struct Block {
    int type;
    int handler;
};
inline Ref frame_of(PyObject *code, PyObject *globals, PyFrameObject *back,
                    const std::vector<Block> &blocks, int lasti, PyObject *locals = nullptr) {
    PyThreadState *ts = PyThreadState_Get();
    PyFrameObject *saved = ts->frame;
    ts->frame = back;
    PyFrameObject *f = PyFrame_New(ts, (PyCodeObject *)code, globals, locals);
    ts->frame = saved;
    if (!f) return Ref();
    for (const Block &b : blocks) PyFrame_BlockSetup(f, b.type, b.handler, 0);
    f->f_lasti = lasti;
    return Ref((PyObject *)f);
}

inline PyFrameObject *F(const Ref &r) { return (PyFrameObject *)r.get(); }

// The function epilogue the compiler writes: return None.
inline void return_none(pyasm::Asm &a) {
    a.load_const("None");
    a.op(pyasm::RETURN_VALUE);
}

// x = [n0, ..., n65599]: loads whose co_names indexes need EXTENDED_ARG.
inline void big_list(pyasm::Asm &a) {
    for (int i = 0; i < 65600; i++) a.load_name("n" + std::to_string(i));
    a.op(103 /* BUILD_LIST */, 65600);
    a.store_name("x");
}

// A function's assembler: co_consts[0] is None (the docstring's place).
inline pyasm::Asm function_asm() {
    pyasm::Asm a(false);
    a.konst("None");
    return a;
}

}  // namespace handlerstest

#endif  // QUARNEL_TESTS_HANDLERS_TESTUTIL_H
