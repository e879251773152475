// A small assembler for CPython 2.5 bytecode, for test fixtures: it writes the
// instruction sequences the real 2.5 compiler emits for try statements (checked
// byte for byte against the compiler's listings in the tests), keeps co_names,
// co_varnames and co_consts in the compiler's order of first use, records the
// offsets a fixture needs for f_lasti and b_handler, and builds co_lnotab.
//
// Header-only and independent of the interpreter, so that the fuzzer can build its seed
// corpus with it too.
#ifndef QUARNEL_TESTS_PYASM_H
#define QUARNEL_TESTS_PYASM_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pyasm {

// CPython 2.5 opcode numbers (the subset the fixtures write).
enum Op : int {
    POP_TOP = 1, ROT_TWO = 2, DUP_TOP = 4, BINARY_SUBSCR = 25, BINARY_DIVIDE = 21,
    GET_ITER = 68, WITH_CLEANUP = 81, RETURN_VALUE = 83, YIELD_VALUE = 86, POP_BLOCK = 87,
    END_FINALLY = 88, HAVE_ARGUMENT = 90, STORE_NAME = 90, FOR_ITER = 93, STORE_ATTR = 95,
    LOAD_CONST = 100, LOAD_NAME = 101, BUILD_TUPLE = 102, LOAD_ATTR = 105, COMPARE_OP = 106,
    IMPORT_NAME = 107, JUMP_FORWARD = 110, JUMP_IF_FALSE = 111, JUMP_IF_TRUE = 112,
    JUMP_ABSOLUTE = 113, LOAD_GLOBAL = 116, SETUP_LOOP = 120, SETUP_EXCEPT = 121,
    SETUP_FINALLY = 122, LOAD_FAST = 124, STORE_FAST = 125, DELETE_FAST = 126,
    RAISE_VARARGS = 130, CALL_FUNCTION = 131, MAKE_CLOSURE = 134, LOAD_CLOSURE = 135,
    LOAD_DEREF = 136, STORE_DEREF = 137, EXTENDED_ARG = 143,
};
constexpr int kExcMatch = 10;  // COMPARE_OP argument: "exception match"

[[noreturn]] inline void fail(const std::string &what) {
    std::fprintf(stderr, "pyasm: %s\n", what.c_str());
    std::abort();
}

class Asm {
public:
    // Module-level code loads names with LOAD_NAME, functions with LOAD_GLOBAL.
    explicit Asm(bool module_level = false) : module_(module_level) {}

    int here() const { return (int)code_.size(); }

    // An instruction; an argument above 0xffff gets its EXTENDED_ARG prefix, as
    // the compiler writes it. Returns the instruction's offset (the prefix's, if
    // any: that is where f_lasti points when it raises).
    int op(int opcode) {
        if (opcode >= HAVE_ARGUMENT) fail("opcode " + std::to_string(opcode) + " needs an argument");
        int at = here();
        code_.push_back((uint8_t)opcode);
        return at;
    }
    int op(int opcode, uint32_t arg) {
        if (opcode < HAVE_ARGUMENT) fail("opcode " + std::to_string(opcode) + " takes no argument");
        int at = here();
        if (arg > 0xffff) emit3(EXTENDED_ARG, arg >> 16);
        emit3(opcode, arg & 0xffff);
        return at;
    }

    // A jump to a label, relative (to the end of the instruction) or absolute as
    // the opcode requires; `wide` writes the EXTENDED_ARG prefix a far target needs.
    int jump(int opcode, const std::string &label, bool wide = false) {
        int at = here();
        if (wide) emit3(EXTENDED_ARG, 0);
        emit3(opcode, 0);
        fixups_.push_back({at, here(), label, wide, is_relative(opcode)});
        return at;
    }
    void label(const std::string &name) {
        if (labels_.count(name)) fail("label defined twice: " + name);
        labels_[name] = here();
    }
    int at(const std::string &name) const {
        auto it = labels_.find(name);
        if (it == labels_.end()) fail("no label " + name);
        return it->second;
    }
    std::string fresh(const char *stem) { return std::string(stem) + "#" + std::to_string(next_label_++); }

    // Tables in the compiler's order of first use.
    uint32_t name(const std::string &n) { return intern(names_, names_index_, n); }
    uint32_t varname(const std::string &n) { return intern(varnames_, varnames_index_, n); }
    uint32_t konst(const std::string &key) { return intern(consts_, consts_index_, key); }

    // Loads as the compiler writes them for a name in this scope.
    int load_name(const std::string &n) { return op(module_ ? LOAD_NAME : LOAD_GLOBAL, name(n)); }
    int load_fast(const std::string &n) { return op(LOAD_FAST, varname(n)); }
    int load_attr(const std::string &n) { return op(LOAD_ATTR, name(n)); }
    int load_const(const std::string &key) { return op(LOAD_CONST, konst(key)); }
    int store_name(const std::string &n) { return module_ ? op(STORE_NAME, name(n)) : op(STORE_FAST, varname(n)); }
    // g() as a statement: load, call, drop the result. Returns the CALL_FUNCTION offset.
    int call_stmt(const std::string &fn, int nargs = 0) {
        load_name(fn);
        int at = op(CALL_FUNCTION, (uint32_t)nargs);
        op(POP_TOP);
        return at;
    }

    // Source lines, for co_lnotab: the instructions from here on belong to `line`.
    void line(int n) { lines_.push_back({here(), n}); }

    const std::vector<std::string> &names() const { return names_; }
    const std::vector<std::string> &varnames() const { return varnames_; }
    const std::vector<std::string> &consts() const { return consts_; }

    // The finished co_code, jumps resolved.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out = code_;
        for (const Fixup &f : fixups_) {
            int target = at(f.label);
            long arg = f.relative ? (long)target - f.end : target;
            if (arg < 0) fail("backward relative jump to " + f.label);
            if (!f.wide && arg > 0xffff) fail("jump to " + f.label + " needs wide=true");
            size_t p = (size_t)f.at;
            if (f.wide) {
                out[p + 1] = (uint8_t)((arg >> 16) & 0xff);
                out[p + 2] = (uint8_t)((arg >> 24) & 0xff);
                p += 3;
            }
            out[p + 1] = (uint8_t)(arg & 0xff);
            out[p + 2] = (uint8_t)((arg >> 8) & 0xff);
        }
        return out;
    }

    // co_lnotab for a code object whose co_firstlineno is `first`: pairs of
    // (address increment, line increment), each at most 255.
    std::vector<uint8_t> lnotab(int first) const {
        std::vector<uint8_t> out;
        int addr = 0, line = first;
        for (const auto &l : lines_) {
            int da = l.first - addr, dl = l.second - line;
            if (dl <= 0 && !(dl == 0 && da == 0)) {
                if (dl < 0) fail("co_lnotab lines must not go back");
                continue;
            }
            while (da > 255) { out.push_back(255); out.push_back(0); da -= 255; }
            while (dl > 255) { out.push_back((uint8_t)da); out.push_back(255); da = 0; dl -= 255; }
            out.push_back((uint8_t)da);
            out.push_back((uint8_t)dl);
            addr = l.first;
            line = l.second;
        }
        return out;
    }

private:
    struct Fixup {
        int at, end;
        std::string label;
        bool wide, relative;
    };
    static bool is_relative(int opcode) {
        switch (opcode) {
        case FOR_ITER: case JUMP_FORWARD: case JUMP_IF_FALSE: case JUMP_IF_TRUE:
        case SETUP_LOOP: case SETUP_EXCEPT: case SETUP_FINALLY:
            return true;
        default:
            return false;
        }
    }
    void emit3(int opcode, uint32_t arg) {
        code_.push_back((uint8_t)opcode);
        code_.push_back((uint8_t)(arg & 0xff));
        code_.push_back((uint8_t)((arg >> 8) & 0xff));
    }
    static uint32_t intern(std::vector<std::string> &table, std::map<std::string, uint32_t> &index,
                           const std::string &n) {
        auto it = index.find(n);
        if (it != index.end()) return it->second;
        table.push_back(n);
        return index[n] = (uint32_t)(table.size() - 1);
    }

    bool module_;
    std::vector<uint8_t> code_;
    std::map<std::string, int> labels_;
    std::vector<Fixup> fixups_;
    std::vector<std::string> names_, varnames_, consts_;
    std::map<std::string, uint32_t> names_index_, varnames_index_, consts_index_;
    std::vector<std::pair<int, int>> lines_;
    int next_label_ = 0;
};

using Emit = std::function<void(Asm &)>;

// One except clause: `type` loads the class or tuple (empty: a bare except:),
// `bind` stores the exception (empty: no name, a POP_TOP), then the body.
// `wide_next` writes the EXTENDED_ARG prefix of a JUMP_IF_FALSE over a long body.
struct Clause {
    Emit type;
    Emit bind;
    Emit body;
    bool wide_next = false;
};

// Where a try/except statement's parts landed.
struct TryOffsets {
    int setup = -1;              // the SETUP_EXCEPT (its prefix, if any)
    int handler = -1;            // b_handler: the first clause
    std::vector<int> clauses;    // the start of each clause (DUP_TOP, or POP_TOP when bare)
    int end_finally = -1;
};

struct TryOptions {
    bool wide_setup = false;  // SETUP_EXCEPT over a body longer than 65535 bytes
    bool wide_else = false;   // the body's jump over a first clause that long
    // Emits the jumps that leave the statement, in place of JUMP_FORWARD to its
    // end: the compiler's peephole pass sends them straight to the JUMP_ABSOLUTE
    // of an enclosing loop when that is what follows the statement.
    Emit exit;
};

// try: body / except ...: / else: orelse, as the 2.5 compiler lays it out:
//   SETUP_EXCEPT handler; body; POP_BLOCK; JUMP_FORWARD else
//   handler: per clause [DUP_TOP; load; COMPARE_OP 10; JUMP_IF_FALSE next; POP_TOP]
//            POP_TOP; bind or POP_TOP; POP_TOP; clause body; JUMP_FORWARD end
//            next: [POP_TOP]
//   END_FINALLY; else: orelse; end:
inline TryOffsets try_except(Asm &a, const Emit &body, const std::vector<Clause> &clauses,
                             const Emit &orelse = nullptr, const TryOptions &o = TryOptions()) {
    TryOffsets t;
    std::string handler = a.fresh("handler"), els = a.fresh("else"), end = a.fresh("end");
    t.setup = a.jump(SETUP_EXCEPT, handler, o.wide_setup);
    body(a);
    a.op(POP_BLOCK);
    if (o.exit && !orelse) o.exit(a);
    else a.jump(JUMP_FORWARD, els, o.wide_else);
    a.label(handler);
    t.handler = a.at(handler);
    for (const Clause &c : clauses) {
        std::string next = a.fresh("next");
        t.clauses.push_back(a.here());
        if (c.type) {
            a.op(DUP_TOP);
            c.type(a);
            a.op(COMPARE_OP, kExcMatch);
            a.jump(JUMP_IF_FALSE, next, c.wide_next);
            a.op(POP_TOP);
        }
        a.op(POP_TOP);
        if (c.bind) c.bind(a);
        else a.op(POP_TOP);
        a.op(POP_TOP);
        if (c.body) c.body(a);
        if (o.exit) o.exit(a);
        else a.jump(JUMP_FORWARD, end);
        a.label(next);
        if (c.type) a.op(POP_TOP);
    }
    t.end_finally = a.op(END_FINALLY);
    a.label(els);
    if (orelse) orelse(a);
    a.label(end);
    return t;
}

// Where a for loop's parts landed.
struct LoopOffsets {
    int setup = -1;     // the SETUP_LOOP
    int handler = -1;   // b_handler of its block: just past the loop
    int for_iter = -1;  // the FOR_ITER, where f_lasti is while next() runs
};

// for target in iterable: body. `body` gets the label of the loop's top, for the
// jumps the peephole pass sends there.
inline LoopOffsets for_loop(Asm &a, const Emit &iterable, const Emit &target,
                            const std::function<void(Asm &, const std::string &top)> &body) {
    LoopOffsets l;
    std::string after = a.fresh("after"), top = a.fresh("top"), done = a.fresh("done");
    l.setup = a.jump(SETUP_LOOP, after);
    iterable(a);
    a.op(GET_ITER);
    a.label(top);
    l.for_iter = a.jump(FOR_ITER, done);
    target(a);
    body(a, top);
    a.jump(JUMP_ABSOLUTE, top);
    a.label(done);
    a.op(POP_BLOCK);
    a.label(after);
    l.handler = a.at(after);
    return l;
}
inline Emit jump_to(const std::string &label) {
    return [label](Asm &a) { a.jump(JUMP_ABSOLUTE, label); };
}

// try: body / finally: fin. Returns the SETUP_FINALLY's handler offset.
inline int try_finally(Asm &a, const Emit &body, const Emit &fin) {
    std::string handler = a.fresh("finally");
    a.jump(SETUP_FINALLY, handler);
    body(a);
    a.op(POP_BLOCK);
    a.load_const("None");
    a.label(handler);
    if (fin) fin(a);
    a.op(END_FINALLY);
    return a.at(handler);
}

// Clause type loaders.
inline Emit load(const std::string &name) { return [name](Asm &a) { a.load_name(name); }; }
inline Emit fast(const std::string &name) { return [name](Asm &a) { a.load_fast(name); }; }
inline Emit dotted(const std::vector<std::string> &parts) {
    return [parts](Asm &a) {
        a.load_name(parts[0]);
        for (size_t i = 1; i < parts.size(); i++) a.load_attr(parts[i]);
    };
}
inline Emit tuple_of(const std::vector<Emit> &items) {
    return [items](Asm &a) {
        for (const Emit &e : items) e(a);
        a.op(BUILD_TUPLE, (uint32_t)items.size());
    };
}
inline Emit call_stmt(const std::string &fn, int nargs = 0) {
    return [fn, nargs](Asm &a) { a.call_stmt(fn, nargs); };
}
inline Emit bind_to(const std::string &name) { return [name](Asm &a) { a.store_name(name); }; }

// The "-- co_code bytes:" line of a listing as bytes.
inline std::vector<uint8_t> parse_bytes(const std::string &text) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') i++;
        if (i >= text.size()) break;
        out.push_back((uint8_t)std::strtoul(text.c_str() + i, nullptr, 10));
        while (i < text.size() && text[i] != ' ') i++;
    }
    return out;
}

}  // namespace pyasm

#endif  // QUARNEL_TESTS_PYASM_H
