// Fuzzer for the handler analysis: arbitrary code bytes, block stacks, f_lasti
// values, local slots and chains of frames, over frames (PyFrame_New) and code
// objects (PyCode_New) of the real interpreter, embedded. Bytecode is input (programs build code objects), so whatever the
// bytes say, the analysis must not read outside co_code, crash, raise, or leave a
// reference behind.
//
// Input: a header byte (exact, this_frame_only, the exception type, the bottom
// frame), then per frame (1 to 3): f_iblock, its blocks (type, handler), f_lasti,
// co_nlocals with co_stacksize (one byte) and the code bytes. Besides the walk over real frames, each frame's
// blocks are also given to tryblock_handles_exc and exc_stop_iter_handled over
// an exact-size heap copy of the code, so that ASan sees a read one byte past it
// (a str object's trailing NUL would hide that). The three-valued walk runs over
// the same frames twice: as PyFrame_New makes them, and with f_stacktop cleared
// as the 2.5 evaluation loop leaves a running frame, so that the callers' stack
// depths are computed and their value stacks read.
#include "fuzz/embedded.h"
#include "fuzz/fuzz_input.h"
#include "module/handlers.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

using fuzzinput::Input;
using embedded::Ref;

namespace {

// The world a clause can name: builtins, a module with an attribute, a class whose
// attribute look-up runs code and fails, constants of every kind a load can meet.
struct World {
    Ref globals, names, consts, varnames;
    std::vector<PyObject *> types;
};

PyObject *no_attributes(PyObject *, PyObject *) {
    PyErr_SetString(PyExc_RuntimeError, "no attributes");
    return nullptr;
}
PyMethodDef kGetattr = {"__getattr__", no_attributes, METH_VARARGS, nullptr};

World &world() {
    static World w;
    if (w.globals) return w;
    embedded::start();
    w.globals = Ref(PyDict_New());
    Ref socket(PyModule_New("socket"));
    PyObject_SetAttrString(socket, "error", PyExc_IOError);
    PyDict_SetItemString(w.globals, "socket", socket);
    PyDict_SetItemString(w.globals, "E", PyExc_KeyError);
    Ref methods(PyDict_New());
    Ref getattr_fn(PyCFunction_New(&kGetattr, nullptr));
    PyDict_SetItemString(methods, "__getattr__", getattr_fn);
    Ref cls_name(PyString_FromString("Odd"));
    Ref bases(PyTuple_New(0));
    Ref odd_cls(PyClass_New(bases, methods, cls_name));
    Ref odd(PyInstance_NewRaw(odd_cls, nullptr));
    PyDict_SetItemString(w.globals, "odd", odd);
    // The interpreter takes names of strings only.
    w.names = embedded::strings({"ValueError", "KeyError", "socket", "error", "Exception", "E", "odd",
                                 "undefined", "7"});
    Ref oops(PyString_FromString("oops"));
    Ref pair(PyTuple_Pack(2, PyExc_KeyError, PyExc_StopIteration));
    Ref five(PyInt_FromLong(5));
    w.consts = Ref(PyTuple_Pack(5, Py_None, oops.get(), PyExc_ValueError, pair.get(), five.get()));
    w.varnames = embedded::strings({"cls", "x"});
    w.types = {PyExc_ValueError, PyExc_KeyError, PyExc_StopIteration, PyExc_IndexError, PyExc_IOError,
               oops.release()};
    // What the interpreter keeps for good once first made, made before any input
    // counts references: the empty and one-character strings (code of that
    // length), and the names a code object interns.
    for (int c = -1; c < 256; c++) {
        char ch = (char)c;
        Ref(PyString_FromStringAndSize(&ch, c < 0 ? 0 : 1));
    }
    Ref empty(PyTuple_New(0));
    Ref code(PyString_FromString(""));
    Ref interned((PyObject *)PyCode_New(0, 0, 0, 0, code, w.consts, w.names, w.varnames, empty, empty,
                                        code, code, 1, code));
    CHECK(interned);
    return w;
}

Ref make_frame(World &w, Input &in, PyFrameObject *back, std::vector<uint8_t> *code_out) {
    int iblock = in.byte() % 24;  // past CO_MAXBLOCKS now and then
    struct B {
        int type, handler;
    };
    std::vector<B> blocks;
    for (int i = 0; i < iblock && i < CO_MAXBLOCKS; i++) {
        uint8_t t = in.byte();
        int type = t < 200 ? 120 + t % 3 : t;
        blocks.push_back({type, (in.byte() & 0x80) ? in.i32() : in.u16() % 512});
    }
    int lasti = (in.byte() & 0x80) ? in.i32() : (int)(in.u16() % 512) - 1;
    uint8_t sizes = in.byte();
    int nlocals = sizes % 3;
    int stacksize = sizes / 3 % 9;  // 0 to 8 slots
    std::vector<uint8_t> code = in.bytes(in.u16() % 2048);
    *code_out = code;

    Ref co_code = Ref(PyString_FromStringAndSize((const char *)code.data(), (Py_ssize_t)code.size()));
    Ref filename(PyString_FromString("<fuzz>"));
    Ref name(PyString_FromString("f"));
    Ref empty(PyTuple_New(0));
    Ref lnotab(PyString_FromString(""));
    PyCodeObject *co = PyCode_New(0, nlocals, stacksize, CO_OPTIMIZED | CO_NEWLOCALS, co_code, w.consts, w.names,
                                  w.varnames, empty, empty, filename, name, 1, lnotab);
    CHECK(co != nullptr);
    Ref code_obj((PyObject *)co);
    PyThreadState *ts = PyThreadState_Get();
    PyFrameObject *saved = ts->frame;
    ts->frame = back;
    PyFrameObject *f = PyFrame_New(ts, co, w.globals, nullptr);
    ts->frame = saved;
    CHECK(f != nullptr);
    // PyFrame_New leaves the value stack as the allocator gave it; a running
    // frame holds objects up to its real top. The walk takes the depth it
    // computes for the caller's slots on trust, so they are cleared here: with
    // code built to disagree with that depth (new.code), the walk would read
    // slots the frame never filled.
    for (int i = 0; i < stacksize; i++) f->f_valuestack[i] = nullptr;
    for (int i = 0; i < nlocals; i++) {
        if (in.byte() & 1) {
            Py_INCREF(PyExc_ValueError);
            f->f_localsplus[i] = PyExc_ValueError;
        }
    }
    for (const B &b : blocks) PyFrame_BlockSetup(f, b.type, b.handler, 0);
    f->f_iblock = iblock;  // as the input says, even past the block stack
    f->f_lasti = lasti;
    return Ref((PyObject *)f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    World &w = world();
    Input in(data, size);
    uint8_t head = in.byte();
    int exact = head & 1, this_frame_only = (head >> 1) & 1;
    PyObject *exc_type = w.types[((head >> 2) & 7) % w.types.size()];
    int nframes = 1 + in.byte() % 3;

    Py_ssize_t refs_before = _Py_GetRefTotal();
    {
        std::vector<Ref> frames;
        std::vector<std::vector<uint8_t>> codes(nframes);
        PyFrameObject *back = nullptr;
        for (int i = 0; i < nframes; i++) {
            frames.push_back(make_frame(w, in, back, &codes[i]));
            back = (PyFrameObject *)frames.back().get();
        }
        PyObject *bot = (head & 0x40) ? frames[0].get() : Py_None;
        PyFrameObject *inner = (PyFrameObject *)frames.back().get();

        int handled = hnd_exc_handled(inner, exc_type, exact, this_frame_only, bot);
        CHECK(handled == 0 || handled == 1);
        CHECK(PyErr_Occurred() == nullptr);

        // What the two-valued ordinary walk finds caught, the three-valued one does too.
        for (int running = 0; running < 2; running++) {
            std::vector<PyObject **> tops;
            for (Ref &fr : frames) {
                PyFrameObject *f = (PyFrameObject *)fr.get();
                tops.push_back(f->f_stacktop);
                if (running) f->f_stacktop = nullptr;
            }
            int verdict = hnd_exc_verdict(inner, exc_type, bot);
            CHECK(verdict == kExcNotCaught || verdict == kExcCaught || verdict == kExcCannotTell);
            if (!exact && !this_frame_only && handled) CHECK(verdict == kExcCaught);
            for (Ref &fr : frames) {
                int c = hnd_called_through_c((PyFrameObject *)fr.get());
                CHECK(c == 0 || c == 1);
            }
            CHECK(PyErr_Occurred() == nullptr);
            for (size_t i = 0; i < frames.size(); i++) ((PyFrameObject *)frames[i].get())->f_stacktop = tops[i];
        }

        // The same blocks over exact-size copies of the code.
        for (int i = 0; i < nframes; i++) {
            PyFrameObject *f = (PyFrameObject *)frames[i].get();
            size_t n = codes[i].size();
            unsigned char *copy = (unsigned char *)malloc(n ? n : 1);
            if (n) memcpy(copy, codes[i].data(), n);
            PycPos start = copy, end = copy + n;
            int nb = f->f_iblock < CO_MAXBLOCKS ? f->f_iblock : CO_MAXBLOCKS;
            for (int b = 0; b < nb; b++) {
                int r = tryblock_handles_exc(f, &f->f_blockstack[b], exc_type, start, end, exact);
                CHECK(r == 0 || r == 1);
            }
            int r = exc_stop_iter_handled(f, exc_type, start, end);
            CHECK(r == 0 || r == 1);
            long target = f->f_lasti;
            int d = hnd_stack_depth_at(start, end, target, f->f_code->co_stacksize);
            CHECK(d == -1 || (d >= 0 && d <= f->f_code->co_stacksize));
            if (d >= 0) CHECK(target >= 0 && (size_t)target < n);
            // Every instruction boundary the decoder can reach stays inside.
            PycPos pos = start;
            unsigned int arg;
            while (pos < end) {
                int op = next_pyc_op(&pos, end, &arg);
                CHECK(pos <= end);
                if (op < 0) CHECK(pos == end);
            }
            free(copy);
            CHECK(PyErr_Occurred() == nullptr);
        }
    }
    hnd_forget();  // the depth memo holds the code strings it saw
    CHECK(_Py_GetRefTotal() == refs_before);
    return 0;
}
