// Writes the seed corpus of fuzz_handlers: the 2.5 compiler's try statements (the
// sequences the test assembler is checked against, byte for byte), each as one
// frame with its block and f_lasti, in the fuzzer's input format.
#include "tests/embed/pyasm.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace pyasm;

namespace {

// Each seed pairs assembled bytecode with the one block and the f_lasti that a frame stopped
// inside that statement would have. The builders below assemble the statements, encode turns a
// seed into the flat byte string the fuzzer reads, and main writes each seed once per head byte.
// Offsets come from the assembler as it emits the code, so a seed is complete only after its whole
// statement has been built.
struct Seed {
    const char *name;
    std::vector<uint8_t> code;
    int block_type, handler, lasti;
};

// Low byte first: 0x0123 goes out as 23 01. Only 16 bits are kept, so values must lie in 0..65535.
void put16(std::vector<uint8_t> &out, int v) {
    out.push_back((uint8_t)(v & 0xff));
    out.push_back((uint8_t)((v >> 8) & 0xff));
}

// The order of the pushes is the format. The block opcode is stored relative to SETUP_LOOP (120),
// so SETUP_EXCEPT becomes 1 and SETUP_FINALLY 2.
std::vector<uint8_t> encode(const Seed &s, uint8_t head) {
    std::vector<uint8_t> out = {head, 0 /* one frame */, 1 /* f_iblock */,
                                (uint8_t)(s.block_type - 120), 0 /* a short handler */};
    put16(out, s.handler);
    out.push_back(0);  // a short f_lasti, stored plus one
    // The shift lets -1, a frame that has not started, be stored as 0; an f_lasti of 6 is stored
    // as 7.
    put16(out, s.lasti + 1);
    out.push_back(1 + 3 * 8);  // co_nlocals 1, co_stacksize 8
    put16(out, (int)s.code.size());
    out.insert(out.end(), s.code.begin(), s.code.end());
    out.push_back(1);  // the local is bound
    return out;
}

Asm fn() {
    Asm a;
    a.konst("None");
    return a;
}

Seed try_seed(const char *name, const std::vector<Clause> &clauses) {
    Asm a = fn();
    int call = -1;
    // The lambda runs while the try body is being emitted, so call is set before the seed is
    // built.
    TryOffsets t = try_except(a, [&](Asm &a) { call = a.call_stmt("g"); }, clauses);
    a.load_const("None");
    a.op(RETURN_VALUE);
    return {name, a.bytes(), SETUP_EXCEPT, t.handler, call};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::vector<Seed> seeds = {
        try_seed("bare", {{nullptr, nullptr, call_stmt("h")}}),
        try_seed("typed_with_name", {{load("ValueError"), bind_to("e"), call_stmt("h")}}),
        try_seed("tuple", {{tuple_of({load("ValueError"), load("KeyError")}), nullptr, nullptr}}),
        try_seed("two_clauses_then_bare",
                 {{load("ValueError"), nullptr, nullptr}, {load("KeyError"), nullptr, nullptr}, {nullptr, nullptr, nullptr}}),
        try_seed("attribute_chain", {{dotted({"socket", "error"}), nullptr, nullptr}}),
        try_seed("fast_local", {{fast("cls"), nullptr, nullptr}}),
        try_seed("string_constant", {{[](Asm &a) { a.load_const("oops"); }, nullptr, nullptr}}),
        try_seed("nested_tuple",
                 {{tuple_of({load("ValueError"), tuple_of({load("KeyError"), load("IndexError")})}), nullptr, nullptr}}),
        try_seed("call_clause", {{[](Asm &a) { a.load_name("get_cls"); a.op(CALL_FUNCTION, 0); }, nullptr, nullptr},
                                 {load("ValueError"), nullptr, nullptr}}),
        try_seed("extended_arg_load", {{[](Asm &a) { a.op(LOAD_GLOBAL, 0x10000); }, nullptr, nullptr}}),
    };
    {
        Asm a = fn();
        int h = try_finally(a, call_stmt("g"), call_stmt("h"));
        // SETUP_FINALLY at 0 and the load of g at 3 take three bytes each, which puts the call at
        // 6.
        seeds.push_back({"try_finally", a.bytes(), SETUP_FINALLY, h, 6});
    }
    {
        Asm a = fn();
        LoopOffsets l = for_loop(a, fast("it"), bind_to("x"), [](Asm &a, const std::string &) { a.call_stmt("g"); });
        seeds.push_back({"for_loop", a.bytes(), SETUP_LOOP, l.handler, l.for_iter});
        // The first next() runs with f_lasti still on GET_ITER, a one-byte instruction just before
        // FOR_ITER.
        seeds.push_back({"for_loop_first_next", a.bytes(), SETUP_LOOP, l.handler, l.for_iter - 1});
    }
    int written = 0;
    for (const Seed &s : seeds) {
        // The head ends the file name in decimal, so 0x43 gives "_67"; 13 seeds with four heads
        // make 52 files.
        for (uint8_t head : {0x00, 0x01, 0x08, 0x43}) {
            std::string path = std::string(argv[1]) + "/" + s.name + "_" + std::to_string(head);
            FILE *f = fopen(path.c_str(), "wb");
            if (!f) {
                perror(path.c_str());
                return 1;
            }
            std::vector<uint8_t> bytes = encode(s, head);
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
            written++;
        }
    }
    printf("%d seeds\n", written);
    return 0;
}
