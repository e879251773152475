// The handler analysis on the 2.5 compiler's patterns, in both modes, on frames
// laid out as a real interpreter leaves them at the exception event; the walk
// over callers; and bytecode that is not what the compiler writes (programs can
// build code objects), which must never be read outside co_code.
#include "handlers_testutil.h"

#include "module/handlers.h"

#include <functional>
#include <map>

using namespace pyasm;
using handlerstest::big_list;
using handlerstest::Block;
using handlerstest::code_of;
using handlerstest::F;
using handlerstest::frame_of;
using handlerstest::function_asm;
using handlerstest::return_none;
using pyobj::Ref;

namespace {

// A program: its code, the frame's blocks and f_lasti at the event, and whether
// it is module-level code (LOAD_NAME, locals are the globals).
struct Prog {
    Asm a;
    std::vector<Block> blocks;
    int lasti = 0;
    bool module_level = false;
};

using Build = std::function<Prog()>;

Build try_prog(std::vector<Clause> clauses, bool module_level = false) {
    return [clauses, module_level] {
        Prog p;
        p.module_level = module_level;
        p.a = module_level ? Asm(true) : function_asm();
        p.a.varname("cls");  // an argument; unbound unless a case binds it
        int call = -1;
        TryOffsets t = try_except(p.a, [&](Asm &a) { call = a.call_stmt("g"); }, clauses);
        return_none(p.a);
        p.blocks = {{SETUP_EXCEPT, t.handler}};
        p.lasti = call;
        return p;
    };
}

// try: (try: g() except inner...) except outer...
Build nested_prog(std::vector<Clause> inner, std::vector<Clause> outer) {
    return [inner, outer] {
        Prog p;
        p.a = function_asm();
        TryOffsets in;
        int call = -1;
        TryOffsets out = try_except(p.a,
                                    [&](Asm &a) {
                                        in = try_except(a, [&](Asm &a) { call = a.call_stmt("g"); }, inner);
                                    },
                                    outer);
        return_none(p.a);
        p.blocks = {{SETUP_EXCEPT, out.handler}, {SETUP_EXCEPT, in.handler}};
        p.lasti = call;
        return p;
    };
}

Emit call_clause() {
    return [](Asm &a) {
        a.load_name("get_cls");
        a.op(CALL_FUNCTION, 0);
    };
}
Emit closure_clause() {
    return [](Asm &a) { a.op(LOAD_DEREF, 0); };
}
Emit const_clause(const char *s) {
    return [s](Asm &a) { a.load_const(s); };
}

struct Case {
    const char *name;
    Build build;
    const char *raised;  // a name of the environment, or "const:<text>" / "copy:<text>"
    int ordinary, exact;
    const char *cls = nullptr;  // binds the fast local `cls` to this name
};

// The exception classes of the tests, made once before any test counts: a
// class's base keeps a weak reference to it for good.
struct Classes {
    PyObject *my_error, *sub_error, *done;
};
const Classes &classes() {
    static Classes c = [] {
        Classes k;
        k.my_error = PyErr_NewException((char *)"prog.MyError", nullptr, nullptr);
        Ref bases = pyobj::tuple({Ref::borrow(k.my_error)});
        k.sub_error = PyErr_NewException((char *)"prog.SubError", bases.get(), nullptr);
        k.done = PyErr_NewException((char *)"prog.Done", PyExc_StopIteration, nullptr);
        return k;
    }();
    return c;
}

class Analysis : public embed::CheckedTest {
protected:
    void SetUp() override {
        classes();
        embed::CheckedTest::SetUp();
        globals = pyobj::dict();
        // A frame finds its builtins in its globals (a frame without a caller
        // has no other place to take them from).
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        my_error = Ref::borrow(classes().my_error);
        sub_error = Ref::borrow(classes().sub_error);
        socket = pyobj::new_module("socket", nullptr);
        PyObject_SetAttrString(socket, "error", my_error);
        Ref b = pyobj::new_module("a.b", nullptr);
        PyObject_SetAttrString(b, "c", my_error);
        a_mod = pyobj::new_module("a", nullptr);
        PyObject_SetAttrString(a_mod, "b", b);
        for (auto kv : std::map<const char *, PyObject *>{
                 {"socket", socket.get()}, {"a", a_mod.get()}, {"MyError", my_error.get()},
                 {"SubError", sub_error.get()}})
            PyDict_SetItemString(globals, kv.first, kv.second);
    }
    void ReleaseBeforeCheck() override {
        if (globals) PyDict_Clear(globals);
        globals = my_error = sub_error = socket = a_mod = Ref();
    }

    // A name as the program's scope sees it: globals, then builtins.
    PyObject *lookup(const char *name) {
        PyObject *v = PyDict_GetItemString(globals, name);
        if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
        EXPECT_NE(nullptr, v) << name;
        return v;
    }

    Ref frame_for(const Prog &p, PyObject *code, PyFrameObject *back = nullptr,
                  PyObject *locals = nullptr) {
        if (p.module_level && !locals) locals = globals.get();
        return frame_of(code, globals, back, p.blocks, p.lasti, locals);
    }

    // The exception type a case raises; `code` supplies string constants.
    Ref raised(const char *name, PyObject *code) {
        std::string s = name;
        if (s.rfind("const:", 0) == 0) {
            PyObject *consts = ((PyCodeObject *)code)->co_consts;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); i++) {
                PyObject *c = PyTuple_GET_ITEM(consts, i);
                if (PyString_Check(c) && s.substr(6) == PyString_AS_STRING(c)) return Ref::borrow(c);
            }
            ADD_FAILURE() << "no constant " << s;
            return Ref();
        }
        if (s.rfind("copy:", 0) == 0) return pyobj::str(s.substr(5));
        return Ref::borrow(lookup(name));
    }

    // The two questions the stop rules ask of a frame: in ordinary mode with the
    // walk out to the outermost frame, and in exact mode for this frame only.
    static void expect_handled(const char *name, PyFrameObject *frame, PyObject *type, int ordinary, int exact) {
        EXPECT_EQ(ordinary, hnd_exc_handled(frame, type, 0, 0, Py_None)) << name << " (ordinary)";
        EXPECT_EQ(exact, hnd_exc_handled(frame, type, 1, 1, Py_None)) << name << " (exact)";
    }

    void check(const Case &c) {
        Prog p = c.build();
        Ref code = code_of(p.a, p.module_level ? "<module>" : "f", p.module_level ? 0 : 1);
        Ref frame = frame_for(p, code);
        ASSERT_TRUE(frame) << pyobj::fetch_error();
        if (c.cls) F(frame)->f_localsplus[0] = Ref::borrow(lookup(c.cls)).release();
        Ref type = raised(c.raised, code);
        expect_handled(c.name, F(frame), type, c.ordinary, c.exact);
        EXPECT_EQ(nullptr, PyErr_Occurred()) << c.name;
        PyErr_Clear();
    }

    Ref globals, my_error, sub_error, socket, a_mod;
};

TEST_F(Analysis, CompilerPatternsInBothModes) {
    const Clause bare{nullptr, nullptr, call_stmt("h")};
    auto typed = [](Emit type) { return Clause{type, nullptr, call_stmt("h")}; };
    const std::vector<Case> cases = {
        {"bare except", try_prog({bare}), "ValueError", 1, 0},
        {"except ValueError", try_prog({typed(load("ValueError"))}), "ValueError", 1, 1},
        {"except Exception, ValueError raised", try_prog({typed(load("Exception"))}), "ValueError", 1, 0},
        {"except KeyError, ValueError raised", try_prog({typed(load("KeyError"))}), "ValueError", 0, 0},
        {"except ValueError, e binds the name",
         try_prog({{load("ValueError"), bind_to("e"), call_stmt("h")}}), "ValueError", 1, 1},
        {"tuple, second element raised", try_prog({typed(tuple_of({load("ValueError"), load("KeyError")}))}),
         "KeyError", 1, 1},
        {"tuple, neither element", try_prog({typed(tuple_of({load("ValueError"), load("KeyError")}))}),
         "TypeError", 0, 0},
        {"nested tuple, innermost element raised",
         try_prog({typed(tuple_of({load("ValueError"), tuple_of({load("KeyError"), load("IndexError")})}))}),
         "IndexError", 1, 1},
        {"tuple of base classes, subclass raised",
         try_prog({typed(tuple_of({load("KeyError"), load("LookupError")}))}), "IndexError", 1, 0},
        {"two clauses then bare, second clause", try_prog({typed(load("ValueError")), typed(load("KeyError")), bare}),
         "KeyError", 1, 1},
        {"two clauses then bare, only bare", try_prog({typed(load("ValueError")), typed(load("KeyError")), bare}),
         "TypeError", 1, 0},
        {"socket.error in a function", try_prog({typed(dotted({"socket", "error"}))}), "MyError", 1, 1},
        {"socket.error, subclass raised", try_prog({typed(dotted({"socket", "error"}))}), "SubError", 1, 0},
        {"a.b.c", try_prog({typed(dotted({"a", "b", "c"}))}), "MyError", 1, 1},
        {"socket.error at module level", try_prog({typed(dotted({"socket", "error"}))}, true), "MyError", 1, 1},
        {"missing attribute, then the next clause",
         try_prog({typed(dotted({"socket", "nosuch"})), typed(load("ValueError"))}), "ValueError", 1, 1},
        {"attribute of an undefined name", try_prog({typed(dotted({"nosuch", "error"}))}), "MyError", 0, 0},
        {"undefined name, then the next clause", try_prog({typed(load("Undefined")), typed(load("ValueError"))}),
         "ValueError", 1, 1},
        {"undefined name alone", try_prog({typed(load("Undefined"))}), "ValueError", 0, 0},
        {"unbound fast local, then the next clause", try_prog({typed(fast("cls")), typed(load("ValueError"))}),
         "ValueError", 1, 1},
        {"unbound fast local alone", try_prog({typed(fast("cls"))}), "ValueError", 0, 0},
        {"bound fast local", try_prog({typed(fast("cls"))}), "ValueError", 1, 1, "ValueError"},
        {"class from a call: the rest of the statement is not read",
         try_prog({typed(call_clause()), typed(load("ValueError"))}), "ValueError", 0, 0},
        {"class from a call, an outer statement catches",
         nested_prog({typed(call_clause())}, {typed(load("ValueError"))}), "ValueError", 1, 1},
        {"class from a closure, an outer statement catches",
         nested_prog({typed(closure_clause())}, {typed(load("ValueError"))}), "ValueError", 1, 1},
        {"class from a closure alone", try_prog({typed(closure_clause())}), "ValueError", 0, 0},
        {"nested, the inner clause catches", nested_prog({typed(load("KeyError"))}, {typed(load("ValueError"))}),
         "KeyError", 1, 1},
        {"nested, the outer clause catches", nested_prog({typed(load("KeyError"))}, {typed(load("ValueError"))}),
         "ValueError", 1, 1},
        {"string exception, the same object", try_prog({typed(const_clause("oops"))}), "const:oops", 1, 0},
        {"string exception, an equal copy", try_prog({typed(const_clause("oops"))}), "copy:oops", 0, 0},
        {"except str does not catch a string exception", try_prog({typed(load("str"))}), "copy:oops", 0, 0},
        {"subscript clause is not recognised",
         try_prog({typed([](Asm &a) {
                       a.load_name("errs");
                       a.load_const("0");
                       a.op(BINARY_SUBSCR);
                   }),
                   typed(load("ValueError"))}),
         "ValueError", 0, 0},
    };
    for (const Case &c : cases) check(c);
}

// Blocks other than SETUP_EXCEPT never catch; the block stack of each statement
// is as the reference interpreter showed it at the event.
TEST_F(Analysis, FinallyWithAndLoopBlocksNeverCatch) {
    struct BlockCase {
        const char *name;
        std::function<Prog()> build;
        int handled;
    };
    const std::vector<BlockCase> cases = {
        {"try/finally alone",
         [] {
             Prog p;
             p.a = function_asm();
             int h = try_finally(p.a, call_stmt("g"), call_stmt("h"));
             p.blocks = {{SETUP_FINALLY, h}};
             p.lasti = 6;
             return p;
         },
         0},
        {"with statement (a finally block)",
         [] {
             Prog p;
             p.a = function_asm();
             // The listing's sequence: the block is SETUP_FINALLY to the WITH_CLEANUP.
             p.a.load_fast("lock");
             p.a.op(DUP_TOP);
             p.a.load_attr("__exit__");
             p.a.op(STORE_FAST, p.a.varname("_[1]"));
             p.a.load_attr("__enter__");
             p.a.op(CALL_FUNCTION, 0);
             p.a.op(POP_TOP);
             int h = try_finally(p.a, call_stmt("g"), [](Asm &a) {
                 a.load_fast("_[1]");
                 a.op(DELETE_FAST, a.varname("_[1]"));
                 a.op(WITH_CLEANUP);
             });
             p.blocks = {{SETUP_FINALLY, h}};
             p.lasti = 23;
             return p;
         },
         0},
        {"try/finally inside try/except",
         [] {
             Prog p;
             p.a = function_asm();
             int fin = -1;
             TryOffsets t = try_except(
                 p.a, [&](Asm &a) { fin = try_finally(a, call_stmt("g"), call_stmt("h")); },
                 {{load("ValueError"), nullptr, call_stmt("h")}});
             p.blocks = {{SETUP_EXCEPT, t.handler}, {SETUP_FINALLY, fin}};
             p.lasti = 9;
             return p;
         },
         1},
        {"a loop block alone, not at FOR_ITER",
         [] {
             Prog p;
             p.a = function_asm();
             LoopOffsets l = for_loop(p.a, fast("it"), bind_to("x"),
                                      [](Asm &a, const std::string &) { a.call_stmt("g"); });
             p.blocks = {{SETUP_LOOP, l.handler}};
             p.lasti = l.for_iter + 9;  // the CALL_FUNCTION in the body
             return p;
         },
         0},
    };
    for (const BlockCase &c : cases) {
        Prog p = c.build();
        Ref code = code_of(p.a);
        Ref frame = frame_for(p, code);
        expect_handled(c.name, F(frame), PyExc_ValueError, c.handled, c.handled);
    }
}

// StopIteration or IndexError reaching a frame at FOR_ITER ends its loop, in both
// modes (subclasses count); at any other instruction, or for another type, not.
TEST_F(Analysis, ForIterEndsALoop) {
    Prog p;
    p.a = function_asm();
    LoopOffsets l = for_loop(p.a, fast("it"), bind_to("x"), [](Asm &a, const std::string &) { a.call_stmt("g"); });
    return_none(p.a);
    p.blocks = {{SETUP_LOOP, l.handler}};
    Ref code = code_of(p.a);
    Ref stop_sub = Ref::borrow(classes().done);
    struct {
        const char *name;
        PyObject *type;
        int lasti;
        int handled;
    } cases[] = {
        {"StopIteration at FOR_ITER", PyExc_StopIteration, l.for_iter, 1},
        {"IndexError at FOR_ITER", PyExc_IndexError, l.for_iter, 1},
        {"a StopIteration subclass at FOR_ITER", stop_sub.get(), l.for_iter, 1},
        {"ValueError at FOR_ITER", PyExc_ValueError, l.for_iter, 0},
        {"StopIteration in the body", PyExc_StopIteration, l.for_iter + 9, 0},
        {"StopIteration at the GET_ITER before it (the first next())", PyExc_StopIteration, l.for_iter - 1, 1},
        {"IndexError at the GET_ITER before it", PyExc_IndexError, l.for_iter - 1, 1},
        {"ValueError at the GET_ITER", PyExc_ValueError, l.for_iter - 1, 0},
        {"StopIteration at the LOAD_FAST before GET_ITER", PyExc_StopIteration, l.for_iter - 4, 0},
        {"StopIteration, f_lasti -1", PyExc_StopIteration, -1, 0},
        {"StopIteration, f_lasti at the end", PyExc_StopIteration, (int)p.a.bytes().size(), 0},
    };
    for (const auto &c : cases) {
        p.lasti = c.lasti;
        Ref frame = frame_for(p, code);
        expect_handled(c.name, F(frame), c.type, c.handled, c.handled);
    }
}

// The four long listings: clauses whose loads carry EXTENDED_ARG, a try body or
// first clause that needs it on SETUP_EXCEPT or JUMP_IF_FALSE, and a FOR_ITER
// behind a prefix (f_lasti then points at the prefix).
TEST_F(Analysis, ExtendedArgIsDecoded) {
    struct BigCase {
        const char *name;
        std::function<Prog()> build;
        PyObject *raised;
    };
    const std::vector<BigCase> cases = {
        {"LOAD_GLOBAL 65601 in the clause",
         [] {
             Prog p;
             p.a = function_asm();
             big_list(p.a);
             TryOffsets t = try_except(p.a, call_stmt("g"), {{load("ValueError"), bind_to("e"), call_stmt("h")}});
             return_none(p.a);
             p.blocks = {{SETUP_EXCEPT, t.handler}};
             EXPECT_EQ(197018, t.handler);
             return p;
         },
         PyExc_ValueError},
        {"second clause after a first clause longer than 65535 bytes",
         [] {
             Prog p;
             p.a = function_asm();
             TryOptions o;
             o.wide_else = true;
             Clause first{load("KeyError"), nullptr, big_list};
             first.wide_next = true;
             TryOffsets t = try_except(p.a, call_stmt("g"), {first, {load("ValueError"), nullptr, call_stmt("h")}},
                                       nullptr, o);
             return_none(p.a);
             p.blocks = {{SETUP_EXCEPT, t.handler}};
             return p;
         },
         PyExc_ValueError},
        {"module level tuple with LOAD_NAME above 65535",
         [] {
             Prog p;
             p.module_level = true;
             p.a = Asm(true);
             big_list(p.a);
             TryOffsets t = try_except(p.a, call_stmt("g"),
                                       {{tuple_of({load("KeyError"), load("ValueError")}), nullptr, call_stmt("h")}});
             return_none(p.a);
             p.blocks = {{SETUP_EXCEPT, t.handler}};
             return p;
         },
         PyExc_ValueError},
    };
    for (const BigCase &c : cases) {
        Prog p = c.build();
        Ref code = code_of(p.a, p.module_level ? "<module>" : "f");
        Ref frame = frame_for(p, code);
        expect_handled(c.name, F(frame), c.raised, 1, 1);
    }

    // GET_ITER last in the code, and GET_ITER before something else.
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{68}, std::vector<uint8_t>{68, 1, 93}}) {
        pyobj::CodeSpec cs;
        cs.code = bytes;
        Ref c = pyobj::make_code(cs, nullptr);
        Ref fr = frame_of(c, globals, nullptr, {}, 0);
        EXPECT_EQ(0, hnd_exc_handled(F(fr), PyExc_StopIteration, 0, 0, Py_None)) << bytes.size();
    }

    // FOR_ITER behind a prefix.
    Asm a = function_asm();
    int at = a.op(EXTENDED_ARG, 0);
    a.op(FOR_ITER, 3);
    a.op(POP_TOP);
    return_none(a);
    Ref code = code_of(a);
    Ref frame = frame_of(code, globals, nullptr, {{SETUP_LOOP, (int)a.bytes().size()}}, at);
    EXPECT_EQ(1, hnd_exc_handled(F(frame), PyExc_StopIteration, 0, 0, Py_None));
}

// The walk: callers up to and including the bottom frame; with this_frame_only
// no caller; a frame whose co_code is not a str gives nothing but its callers
// are still read.
TEST_F(Analysis, WalkStopsAtTheBottomFrame) {
    Prog catching = try_prog({{load("ValueError"), nullptr, call_stmt("h")}})();
    Ref catching_code = code_of(catching.a, "outer");
    Asm plain = function_asm();
    int call = plain.call_stmt("g");
    return_none(plain);
    Ref plain_code = code_of(plain, "middle");
    pyobj::CodeSpec odd;
    odd.name = "odd";
    odd.code = catching.a.bytes();
    odd.names = catching.a.names();
    odd.code_not_str = true;
    Ref odd_code = pyobj::make_code(odd, nullptr);

    Ref outer = frame_for(catching, catching_code);
    Ref middle = frame_of(plain_code, globals, F(outer), {}, call);
    Ref odd_frame = frame_of(odd_code, globals, F(middle), catching.blocks, catching.lasti);
    Ref inner = frame_of(plain_code, globals, F(odd_frame), {}, call);

    struct {
        const char *name;
        PyObject *bot;
        int exact, this_frame_only;
        int handled;
    } cases[] = {
        {"bottom frame unset: out to the outermost frame", Py_None, 0, 0, 1},
        {"the bottom frame's own handler counts", outer.get(), 0, 0, 1},
        {"a handler below the bottom frame is never found", middle.get(), 0, 0, 0},
        {"exact mode walks too when asked", Py_None, 1, 0, 1},
        {"this frame only", Py_None, 0, 1, 0},
        {"this frame only, exact", Py_None, 1, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.handled, hnd_exc_handled(F(inner), PyExc_ValueError, c.exact, c.this_frame_only, c.bot))
            << c.name;
    PycPos s = (PycPos)1, e = (PycPos)1;
    get_frame_pyc(F(odd_frame), &s, &e);
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(nullptr, e);
}

// The loads of a clause as the interpreter does them: LOAD_NAME reads f_locals
// first, then globals, then builtins; LOAD_GLOBAL skips f_locals.
TEST_F(Analysis, NameLookupOrder) {
    Prog p = try_prog({{load("E"), nullptr, call_stmt("h")}}, true)();
    Ref code = code_of(p.a, "<module>", 0);
    Ref locals = pyobj::dict();
    PyDict_SetItemString(locals, "E", PyExc_KeyError);
    PyDict_SetItemString(globals, "E", PyExc_ValueError);
    Ref frame = frame_for(p, code, nullptr, locals);
    EXPECT_EQ(1, hnd_exc_handled(F(frame), PyExc_KeyError, 0, 0, Py_None));
    EXPECT_EQ(0, hnd_exc_handled(F(frame), PyExc_ValueError, 0, 0, Py_None));

    Prog g = try_prog({{load("E"), nullptr, call_stmt("h")}})();
    Ref gcode = code_of(g.a);
    Ref gframe = frame_of(gcode, globals, nullptr, g.blocks, g.lasti);
    EXPECT_EQ(1, hnd_exc_handled(F(gframe), PyExc_ValueError, 0, 0, Py_None));
    PyDict_DelItemString(globals, "E");
    EXPECT_EQ(0, hnd_exc_handled(F(gframe), PyExc_ValueError, 0, 0, Py_None));
}

// An attribute look-up that runs Python code and fails: cleared, nothing loaded,
// and the analysis goes on with the next clause.
TEST_F(Analysis, FailingAttributeLookupIsClearedAndTheNextClauseRead) {
    Ref methods = pyobj::dict();
    Ref getattr_fn = pyobj::native("__getattr__", [](PyObject *) -> PyObject * {
        PyErr_SetString(PyExc_RuntimeError, "no attributes here");
        return nullptr;
    });
    PyDict_SetItemString(methods, "__getattr__", getattr_fn);
    Ref name = pyobj::str("Odd");
    Ref bases = pyobj::tuple({});
    Ref cls(PyClass_New(bases, methods, name));
    ASSERT_TRUE(cls) << pyobj::fetch_error();
    Ref inst(PyInstance_NewRaw(cls, nullptr));
    ASSERT_TRUE(inst) << pyobj::fetch_error();
    PyDict_SetItemString(globals, "odd", inst);
    Prog p = try_prog({{dotted({"odd", "error"}), nullptr, nullptr}, {load("ValueError"), nullptr, nullptr}})();
    Ref code = code_of(p.a);
    Ref frame = frame_for(p, code);
    EXPECT_EQ(1, hnd_exc_handled(F(frame), PyExc_ValueError, 0, 0, Py_None));
    EXPECT_EQ(0, hnd_exc_handled(F(frame), PyExc_KeyError, 0, 0, Py_None));
    EXPECT_EQ(nullptr, PyErr_Occurred());
    PyDict_DelItemString(globals, "odd");
}

// Classic classes: exact mode counts a classic class named by the clause.
TEST_F(Analysis, ClassicClassInExactMode) {
    Ref name = pyobj::str("Old");
    Ref bases = pyobj::tuple({});
    Ref methods = pyobj::dict();
    Ref old(PyClass_New(bases, methods, name));
    PyDict_SetItemString(globals, "Old", old);
    Prog p = try_prog({{load("Old"), nullptr, nullptr}})();
    Ref code = code_of(p.a);
    Ref frame = frame_for(p, code);
    EXPECT_EQ(1, hnd_exc_handled(F(frame), old, 0, 0, Py_None));
    EXPECT_EQ(1, hnd_exc_handled(F(frame), old, 1, 1, Py_None));
    EXPECT_EQ(0, hnd_exc_handled(F(frame), PyExc_ValueError, 1, 1, Py_None));
    PyDict_DelItemString(globals, "Old");
}

// The cheap match agrees with the interpreter's over classes, subclasses, string
// exceptions, classic classes and (nested) tuples.
TEST_F(Analysis, ExceptionMatchAgreesWithTheInterpreters) {
    Ref name = pyobj::str("Old");
    Ref bases = pyobj::tuple({});
    Ref methods = pyobj::dict();
    Ref old(PyClass_New(bases, methods, name));
    Ref oops = pyobj::str("oops");
    Ref nested = pyobj::tuple({Ref::borrow(PyExc_KeyError), pyobj::tuple({sub_error, Ref::borrow(PyExc_IOError)})});
    std::vector<PyObject *> types = {PyExc_ValueError, PyExc_KeyError, PyExc_LookupError, PyExc_Exception,
                                     PyExc_StopIteration, my_error.get(), sub_error.get(), old.get(), oops.get(),
                                     (PyObject *)&PyString_Type};
    std::vector<PyObject *> candidates = types;
    candidates.push_back(nested.get());
    Ref empty = pyobj::tuple({});
    candidates.push_back(empty.get());
    for (PyObject *t : types) {
        for (PyObject *c : candidates) {
            EXPECT_EQ(PyErr_GivenExceptionMatches(t, c) > 0, hnd_exc_matches(t, c) == 1)
                << pyobj::repr(t) << " against " << pyobj::repr(c);
        }
    }
    EXPECT_EQ(nullptr, PyErr_Occurred());

    // A tuple nested deeper than any clause is written does not match, without
    // using up the C stack; one nested 150 deep still does.
    for (int depth : {150, 100000}) {
        Ref t = Ref::borrow(PyExc_ValueError);
        for (int i = 0; i < depth; i++) t = pyobj::tuple({t});
        EXPECT_EQ(depth < 200 ? 1 : 0, hnd_exc_matches(PyExc_ValueError, t)) << depth;
        while (PyTuple_Check(t.get())) t = Ref::borrow(PyTuple_GET_ITEM(t.get(), 0));  // freed from the inside out
    }
}

// ---------------------------------------------------------------- decoding

TEST_F(Analysis, DecoderNeverReadsPastTheEnd) {
    struct {
        const char *name;
        std::vector<uint8_t> code;
        int op;
        unsigned arg;  // checked for ops with an argument
        size_t consumed;
    } cases[] = {
        {"empty", {}, -1, 0, 0},
        {"no argument", {1, 99}, 1, 0, 1},
        {"argument low byte first", {116, 0x41, 0x02}, 116, 0x0241, 3},
        {"argument cut after one byte", {116, 1}, -1, 0, 2},
        {"argument cut before its bytes", {116}, -1, 0, 1},
        {"prefix and its instruction", {143, 1, 0, 116, 0x41, 0}, 116, 65601, 6},
        {"prefix alone", {143, 1, 0}, -1, 0, 3},
        {"prefix cut", {143, 1}, -1, 0, 2},
        {"prefix, instruction cut", {143, 1, 0, 116, 1}, -1, 0, 5},
        {"prefix before an instruction without argument", {143, 1, 0, 1}, 1, 0, 4},
        {"two prefixes wrap in 32 bits", {143, 1, 0, 143, 2, 0, 100, 3, 0}, 100, 0x00020003u, 9},
    };
    for (const auto &c : cases) {
        // The bytes live in their own heap block, so that ASan sees any read past it.
        std::vector<uint8_t> bytes(c.code);
        PycPos start = bytes.empty() ? nullptr : bytes.data();
        PycPos end = start + bytes.size();
        PycPos pos = start;
        unsigned arg = 12345;
        int op = next_pyc_op(&pos, end, &arg);
        EXPECT_EQ(c.op, op) << c.name;
        if (op >= 90) {
            EXPECT_EQ(c.arg, arg) << c.name;
        } else {
            EXPECT_EQ(12345u, arg) << c.name << ": argument written for an instruction without one";
        }
        EXPECT_EQ(c.consumed, (size_t)(pos - start)) << c.name;
        EXPECT_EQ(bytes.empty() ? -1 : bytes[0], peek_pyc_op(start, end)) << c.name;
    }
}

// Code that is not the compiler's: every cut-off, out-of-range handler, index or
// jump means "not recognised", i.e. not handled; and nothing is read outside
// co_code (ASan checks: the code is a str of exactly these bytes).
TEST_F(Analysis, MalformedCodeIsNotRecognised) {
    // The real pattern: 0 SETUP_EXCEPT, handler at 14: DUP_TOP LOAD_GLOBAL 1
    // COMPARE_OP 10 JUMP_IF_FALSE 14 ... (typed with name listing, "except ValueError:")
    Prog good = try_prog({{load("ValueError"), nullptr, call_stmt("h")}})();
    std::vector<uint8_t> base = good.a.bytes();
    const int h = good.blocks[0].handler;
    auto cut = [&](size_t n) { return std::vector<uint8_t>(base.begin(), base.begin() + n); };
    auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> c = base;
        for (size_t i = 0; i < bytes.size(); i++) c[at + i] = bytes[i];
        return c;
    };
    struct {
        const char *name;
        std::vector<uint8_t> code;
        int handler;
    } cases[] = {
        {"handler at the end", base, (int)base.size()},
        {"handler past the end", base, (int)base.size() + 1000},
        {"negative handler", base, -3},
        {"cut after DUP_TOP", cut(h + 1), h},
        {"cut inside the load", cut(h + 3), h},
        {"cut after the load", cut(h + 4), h},
        {"cut inside COMPARE_OP", cut(h + 6), h},
        {"cut before JUMP_IF_FALSE", cut(h + 7), h},
        {"cut inside JUMP_IF_FALSE", cut(h + 9), h},
        {"JUMP_IF_FALSE to the end", patched(h + 7, {111, (uint8_t)(base.size() - (h + 10)), 0}), h},
        {"JUMP_IF_FALSE past the end", patched(h + 7, {111, 0xff, 0xff}), h},
        {"JUMP_IF_FALSE target not POP_TOP", patched(h + 7, {111, 4, 0}), h},
        {"COMPARE_OP other than exception match", patched(h + 4, {106, 2, 0}), h},
        {"COMPARE_OP not followed by JUMP_IF_FALSE", patched(h + 7, {112, 14, 0}), h},
        {"LOAD_GLOBAL index outside co_names", patched(h + 1, {116, 0xff, 0x7f}), h},
        {"LOAD_CONST index outside co_consts", patched(h + 1, {100, 0xff, 0x7f}), h},
        {"LOAD_FAST index outside the locals", patched(h + 1, {124, 5, 0}), h},
        {"prefix with a huge index", patched(h + 1, {143, 0xff}), h},
    };
    for (const auto &c : cases) {
        pyobj::CodeSpec cs;
        cs.name = "f";
        cs.code = c.code;
        cs.names = good.a.names();
        cs.varnames = {"cls"};
        Ref code = pyobj::make_code(cs, nullptr);
        Ref frame = frame_of(code, globals, nullptr, {{SETUP_EXCEPT, c.handler}}, good.lasti);
        expect_handled(c.name, F(frame), PyExc_ValueError, 0, 0);
        EXPECT_EQ(nullptr, PyErr_Occurred()) << c.name;
        PyErr_Clear();
    }
}

// A code object built by a program can claim more variable names than it has
// local slots; LOAD_FAST must not read the slots beyond the locals.
TEST_F(Analysis, LoadFastStaysWithinTheLocals) {
    Prog p = try_prog({{fast("cls"), nullptr, nullptr}})();
    Ref code = code_of(p.a);
    ((PyCodeObject *)code.get())->co_nlocals = 0;  // the names tuple still says ('cls',)
    Ref frame = frame_for(p, code);
    EXPECT_EQ(0, hnd_exc_handled(F(frame), PyExc_ValueError, 0, 0, Py_None));
    ((PyCodeObject *)code.get())->co_nlocals = 1;
}

// ---------------------------------------------------------------- tracebacks

TEST_F(Analysis, InnerFrameOfATraceback) {
    Asm a = function_asm();
    return_none(a);
    Ref code = code_of(a);
    Ref f1 = frame_of(code, globals, nullptr, {}, 0);
    Ref f2 = frame_of(code, globals, F(f1), {}, 0);
    Ref f3 = frame_of(code, globals, F(f2), {}, 0);
    // The interpreter adds an entry per frame as the exception leaves it; the
    // traceback the outer frame's event sees starts there and leads inwards.
    PyErr_SetString(PyExc_ValueError, "x");
    PyTraceBack_Here(F(f3));
    PyTraceBack_Here(F(f2));
    PyTraceBack_Here(F(f1));
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Ref type(t), value(v), trace(tb);

    Ref inner(find_inner_frame(tb));
    EXPECT_EQ(f3.get(), inner.get());

    PyErr_SetString(PyExc_KeyError, "y");
    PyTraceBack_Here(F(f2));
    PyErr_Fetch(&t, &v, &tb);
    Ref type2(t), value2(v), trace2(tb);
    Ref single(find_inner_frame(tb));
    EXPECT_EQ(f2.get(), single.get());
    Ref none(find_inner_frame(Py_None));
    EXPECT_EQ(Py_None, none.get());
    Ref nothing(find_inner_frame(value));  // no tb_next, no tb_frame
    EXPECT_EQ(nullptr, nothing.get());
    EXPECT_EQ(nullptr, PyErr_Occurred());
}

}  // namespace
