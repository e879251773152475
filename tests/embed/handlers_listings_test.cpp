// The test assembler against the 2.5 compiler's own output: each fixture that
// the handler analysis tests use writes exactly the co_code (and, where the
// listing gives them, the co_names and co_varnames) that the real compiler
// wrote for the same source.
#include "handlers_testutil.h"

#include <functional>

using namespace pyasm;
using handlerstest::big_list;
using handlerstest::function_asm;
using handlerstest::return_none;

namespace {

// The code around `body` as the compiler writes it: a function's (co_consts[0]
// is None) or, with module_level, module code's; both end in return None.
Asm written(const Emit &body, bool module_level = false) {
    // A function starts with None as constant 0, so its closing return reads 100 0 0. Module code
    // numbers constants by first use: where -1 is loaded before None, that return becomes 100 1 0.
    Asm a = module_level ? Asm(true) : function_asm();
    body(a);
    return_none(a);
    return a;
}

struct Listing {
    const char *name;
    Emit body;  // written() makes the code around it
    // The whole co_code in decimal, closing return included. An operand is two bytes, low byte
    // first, and a relative jump counts from the next instruction: 121 11 0 at offset 0 puts the
    // handler at 3 + 11 = 14.
    const char *bytes;
    std::vector<std::string> names;  // empty: not checked
    bool module_level = false;
};

// try: g() with these clauses.
Emit simple_try(const std::vector<Clause> &clauses, const Emit &orelse = nullptr) {
    // Both arguments are captured by value because the result outlives this call: it is kept in
    // the table and run later, when a test builds the code.
    return [clauses, orelse](Asm &a) { try_except(a, call_stmt("g"), clauses, orelse); };
}

const std::vector<Listing> &listings() {
    static const std::vector<Listing> all = {
        {"bare except", simple_try({{nullptr, nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 14 0 1 1 1 116 1 0 131 0 0 1 110 1 0 88 100 0 0 83",
         {"g", "h"}},
        {"typed except with name",
         [](Asm &a) {
             // In the handler, 4 copies the exception type and 106 10 0 matches it against
             // ValueError. 111 19 0 leaves the result on the stack, so the matching path pops it
             // and the type, stores the value in e and pops the traceback. The other path, at 24 +
             // 19 = 43, pops the result and reaches 88, which raises the exception again.
             try_except(a, call_stmt("g"),
                        {{load("ValueError"), bind_to("e"), [](Asm &a) {
                              a.load_name("h");
                              // The clause has stored e by now, so the name already holds fast
                              // slot 0: this 124 0 0 reads what 125 0 0 wrote.
                              a.load_fast("e");
                              a.op(CALL_FUNCTION, 1);
                              a.op(POP_TOP);
                          }}});
         },
         "121 11 0 116 0 0 131 0 0 1 87 110 31 0 4 116 1 0 106 10 0 111 19 0 1 1 125 0 0 1 116 2 0 "
         "124 0 0 131 1 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "ValueError", "h"}},
        {"tuple of classes",
         simple_try({{tuple_of({load("ValueError"), load("KeyError")}), nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 32 0 4 116 1 0 116 2 0 102 2 0 106 10 0 111 14 0 1 1 1 1 "
         "116 3 0 131 0 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "ValueError", "KeyError", "h"}},
        {"two clauses then bare",
         simple_try({{load("ValueError"), nullptr, call_stmt("h")},
                     {load("KeyError"), nullptr, call_stmt("h")},
                     {nullptr, nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 64 0 4 116 1 0 106 10 0 111 14 0 1 1 1 1 116 2 0 131 0 0 "
         "1 110 40 0 1 4 116 3 0 106 10 0 111 14 0 1 1 1 1 116 2 0 131 0 0 1 110 15 0 1 1 1 1 116 2 0 "
         "131 0 0 1 110 1 0 88 100 0 0 83",
         {"g", "ValueError", "h", "KeyError"}},
        {"attribute chain socket.error",
         simple_try({{dotted({"socket", "error"}), nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 29 0 4 116 1 0 105 2 0 106 10 0 111 14 0 1 1 1 1 116 3 0 "
         "131 0 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "socket", "error", "h"}},
        {"attribute chain a.b.c",
         simple_try({{dotted({"a", "b", "c"}), nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 32 0 4 116 1 0 105 2 0 105 3 0 106 10 0 111 14 0 1 1 1 1 "
         "116 4 0 131 0 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "a", "b", "c", "h"}},
        {"class in a fast local",
         [](Asm &a) {
             // cls takes fast slot 0, as an argument would, and the clause reads it with 124 0 0.
             // It never enters co_names, which is why h is name 1 here.
             a.varname("cls");
             try_except(a, call_stmt("g"), {{fast("cls"), nullptr, call_stmt("h")}});
         },
         "121 11 0 116 0 0 131 0 0 1 87 110 26 0 4 124 0 0 106 10 0 111 14 0 1 1 1 1 116 1 0 131 0 0 "
         "1 110 2 0 1 88 100 0 0 83",
         {"g", "h"}},
        {"class from a call",
         simple_try({{[](Asm &a) {
                          // A class expression must leave exactly one value above the copied
                          // exception type, since 106 10 0 compares the top two. Here that value
                          // is the call's result.
                          a.load_name("get_cls");
                          a.op(CALL_FUNCTION, 0);
                      },
                      nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 29 0 4 116 1 0 131 0 0 106 10 0 111 14 0 1 1 1 1 116 2 0 "
         "131 0 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "get_cls", "h"}},
        {"class from a closure",
         simple_try({{[](Asm &a) { a.op(LOAD_DEREF, 0); }, nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 26 0 4 136 0 0 106 10 0 111 14 0 1 1 1 1 116 1 0 131 0 0 "
         "1 110 2 0 1 88 100 0 0 83",
         {"g", "h"}},
        {"try/finally",
         [](Asm &a) { try_finally(a, call_stmt("g"), call_stmt("h")); },
         "122 11 0 116 0 0 131 0 0 1 87 100 0 0 116 1 0 131 0 0 1 88 100 0 0 83", {"g", "h"}},
        {"for loop",
         [](Asm &a) {
             // The iterable is written before the target, so it gets slot 0 and x slot 1. FOR_ITER
             // at 7 leaves for 10 + 16 = 26 when the iterator is exhausted, where 87 drops the
             // loop's block; 113 7 0 goes back to 7. This body has no use for the label of the
             // loop's top.
             for_loop(a, fast("it"), bind_to("x"), [](Asm &a, const std::string &) {
                 a.load_name("g");
                 a.load_fast("x");
                 a.op(CALL_FUNCTION, 1);
                 a.op(POP_TOP);
             });
         },
         "120 24 0 124 0 0 68 93 16 0 125 1 0 116 0 0 124 1 0 131 1 0 1 113 7 0 87 100 0 0 83", {"g"}},
        {"module-level try/except (LOAD_NAME)",
         [](Asm &a) {
             // IMPORT_NAME takes two values from the stack, the level (-1) and the from-list
             // (None), so both must be pushed first and in this order.
             a.load_const("-1");
             a.load_const("None");
             a.op(IMPORT_NAME, a.name("socket"));
             a.store_name("socket");
             // The clause finds socket again as name 0, and error becomes name 2, after g. The
             // Exception clause has no body, so only its four pops and its exit jump lie between
             // the test and the next clause: 4 + 3 gives 111 7 0.
             try_except(a, call_stmt("g"),
                        {{dotted({"socket", "error"}), bind_to("e"), call_stmt("h")},
                         {load("Exception"), nullptr, nullptr}});
         },
         "100 0 0 100 1 0 107 0 0 90 0 0 121 11 0 101 1 0 131 0 0 1 87 110 49 0 4 101 0 0 105 2 0 106 "
         "10 0 111 16 0 1 1 90 3 0 1 101 4 0 131 0 0 1 110 20 0 1 4 101 5 0 106 10 0 111 7 0 1 1 1 1 "
         "110 2 0 1 88 100 1 0 83",
         {"socket", "g", "error", "e", "h", "Exception"},
         true},
        {"try/except/else",
         simple_try({{load("ValueError"), nullptr, call_stmt("h")}}, call_stmt("k")),
         "121 11 0 116 0 0 131 0 0 1 87 110 26 0 4 116 1 0 106 10 0 111 14 0 1 1 1 1 116 2 0 131 0 0 "
         "1 110 9 0 1 88 116 3 0 131 0 0 1 100 0 0 83",
         {"g", "ValueError", "h", "k"}},
        {"nested try blocks",
         [](Asm &a) {
             // The inner statement's exits, 110 26 0 and 110 2 0, both land on offset 43, the 87
             // that drops the outer block. The outer body is written before the outer clause, so
             // KeyError and h are names 1 and 2 and ValueError is 3.
             try_except(a,
                        [](Asm &a) {
                            try_except(a, call_stmt("g"), {{load("KeyError"), nullptr, call_stmt("h")}});
                        },
                        {{load("ValueError"), nullptr, call_stmt("h")}});
         },
         "121 44 0 121 11 0 116 0 0 131 0 0 1 87 110 26 0 4 116 1 0 106 10 0 111 14 0 1 1 1 1 116 2 0 "
         "131 0 0 1 110 2 0 1 88 87 110 26 0 4 116 3 0 106 10 0 111 14 0 1 1 1 1 116 2 0 131 0 0 1 "
         "110 2 0 1 88 100 0 0 83",
         {"g", "KeyError", "h", "ValueError"}},
        {"try inside a for loop",
         [](Asm &a) {
             a.varname("it");
             for_loop(a, fast("it"), bind_to("x"), [](Asm &a, const std::string &top) {
                 TryOptions o;
                 // Without this the exits would be forward jumps to the loop's closing 113 7 0.
                 // The compiler sends a jump to an unconditional jump straight to the final
                 // target, so the body's end and the clause's end are each 113 7 0 themselves.
                 o.exit = jump_to(top);
                 try_except(a, call_stmt("g"), {{load("ValueError"), nullptr, call_stmt("h")}}, nullptr, o);
             });
         },
         "120 54 0 124 0 0 68 93 46 0 125 1 0 121 11 0 116 0 0 131 0 0 1 87 113 7 0 4 116 1 0 106 10 0 "
         "111 14 0 1 1 1 1 116 2 0 131 0 0 1 113 7 0 1 88 113 7 0 87 100 0 0 83",
         {"g", "ValueError", "h"}},
        {"try/finally inside try/except",
         [](Asm &a) {
             // On the normal path the finally body is entered with None pushed by 100 0 0; its 88
             // pops that None and falls through to the 87 at offset 25, which drops the outer
             // block.
             try_except(a, [](Asm &a) { try_finally(a, call_stmt("g"), call_stmt("h")); },
                        {{load("ValueError"), nullptr, call_stmt("h")}});
         },
         "121 26 0 122 11 0 116 0 0 131 0 0 1 87 100 0 0 116 1 0 131 0 0 1 88 87 110 26 0 4 116 2 0 "
         "106 10 0 111 14 0 1 1 1 1 116 1 0 131 0 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "h", "ValueError"}},
        {"string exception in the clause (LOAD_CONST)",
         simple_try({{[](Asm &a) { a.load_const("oops"); }, nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 26 0 4 100 1 0 106 10 0 111 14 0 1 1 1 1 116 1 0 131 0 0 "
         "1 110 2 0 1 88 100 0 0 83",
         {"g", "h"}},
        {"nested tuple of classes",
         simple_try({{tuple_of({load("ValueError"), tuple_of({load("KeyError"), load("IndexError")})}),
                      nullptr, call_stmt("h")}}),
         "121 11 0 116 0 0 131 0 0 1 87 110 38 0 4 116 1 0 116 2 0 116 3 0 102 2 0 102 2 0 106 10 0 "
         "111 14 0 1 1 1 1 116 4 0 131 0 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "ValueError", "KeyError", "IndexError", "h"}},
        {"except with a subscript and a name binding to an attribute",
         [](Asm &a) {
             a.varname("obj");
             try_except(a, call_stmt("g"),
                        {{[](Asm &a) {
                              // Constant 0 is None, so the index "0" becomes constant 1 and is
                              // loaded by 100 1 0.
                              a.load_name("errs");
                              a.load_const("0");
                              a.op(BINARY_SUBSCR);
                          },
                          [](Asm &a) {
                              // The exception value is on top once the result and the type are
                              // popped. STORE_ATTR wants the object above the value, so pushing
                              // obj is enough, and the traceback is left for the pop that follows.
                              a.load_fast("obj");
                              a.op(STORE_ATTR, a.name("err"));
                          },
                          call_stmt("h")}});
         },
         "121 11 0 116 0 0 131 0 0 1 87 110 35 0 4 116 1 0 100 1 0 25 106 10 0 111 19 0 1 1 124 0 0 "
         "95 2 0 1 116 3 0 131 0 0 1 110 2 0 1 88 100 0 0 83",
         {"g", "errs", "err", "h"}},
    };
    return all;
}

// The parameter is an index into listings(), so test names end in a number; the messages add the
// listing's name.
class Listings : public embed::CheckedTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Listings, AssemblerWritesTheCompilersBytes) {
    const Listing &l = listings()[GetParam()];
    Asm a = written(l.body, l.module_level);
    EXPECT_EQ(parse_bytes(l.bytes), a.bytes()) << l.name;
    if (!l.names.empty()) {
        EXPECT_EQ(l.names, a.names()) << l.name;
    }
}

// The range excludes its end, so each entry gets one test and a new entry is picked up without a
// change here.
INSTANTIATE_TEST_SUITE_P(Compiler25, Listings, ::testing::Range<size_t>(0, listings().size()));

// The four listings whose code is longer than 65535 bytes: big_list's statement
// before the try, inside its body, inside its first clause, and at module level.
// The runs of loads are elided in the listings; their length, and every
// instruction shown around them, must match.

struct BigListing {
    const char *name;
    Emit body;  // written() makes the code around it
    // Size of the whole co_code, closing return included. It covers the elided loads, which no
    // shown bytes check.
    size_t length;
    std::vector<std::pair<int, const char *>> shown;  // offset, hex bytes from there
    bool module_level = false;
};

std::vector<uint8_t> hex(const char *text) {
    std::vector<uint8_t> out;
    for (const char *p = text; *p;) {
        while (*p == ' ') p++;
        if (!*p) break;
        // strtoul stores the end of the number it read back into p, which is what advances the
        // loop; the text must hold only hex numbers and spaces.
        out.push_back((uint8_t)strtoul(p, (char **)&p, 16));
    }
    return out;
}

class BigListings : public embed::CheckedTest {};

TEST_F(BigListings, ExtendedArgPrefixesWhereTheCompilerWritesThem) {
    std::vector<BigListing> cases = {
        {"EXTENDED_ARG in an except clause",
         [](Asm &a) {
             // Names 0 to 65535 load in 3 bytes and the last 64 in 6, so the loads end at 196608 +
             // 384 = 196992. The shown bytes begin 6 before that, at n65599. x is a fast local,
             // which leaves name 65600 to g.
             big_list(a);
             try_except(a, call_stmt("g"), {{load("ValueError"), bind_to("e"), call_stmt("h")}});
         },
         197056,
         {{196986, "8f 01 00 74 3f 00 8f 01 00 67 40 00 7d 00 00 79 0e 00 8f 01 00 74 40 00 83 00 00 01 "
                   "57 6e 22 00 04 8f 01 00 74 41 00 6a 0a 00 6f 13 00 01 01 7d 01 00 01 8f 01 00 74 42 "
                   "00 83 00 00 01 6e 02 00 01 58 64 00 00 53"}}},
        {"EXTENDED_ARG before SETUP_EXCEPT",
         [](Asm &a) {
             TryOptions o;
             // The handler lies 197015 bytes (0x30197) past the setup, more than 16 bits hold, so
             // the setup needs the prefix 8f 03 00 and everything after it moves by 3.
             o.wide_setup = true;
             try_except(a, [](Asm &a) { big_list(a); a.call_stmt("g"); },
                        {{load("ValueError"), nullptr, call_stmt("h")}}, nullptr, o);
         },
         197057,
         {{0, "8f 03 00 79 97 01 74 00 00 74 01 00"},
          {196992, "8f 01 00 74 3f 00 8f 01 00 67 40 00 7d 00 00 8f 01 00 74 40 00 83 00 00 01 57 6e 20 "
                   "00 04 8f 01 00 74 41 00 6a 0a 00 6f 11 00 01 01 01 01 8f 01 00 74 42 00 83 00 00 01 "
                   "6e 02 00 01 58 64 00 00 53"}}},
        {"EXTENDED_ARG before JUMP_IF_FALSE and JUMP_FORWARD",
         [](Asm &a) {
             TryOptions o;
             // This widens the jump from the end of the try body over the clauses: 17 + 0x301c4 =
             // 197077, the closing return.
             o.wide_else = true;
             // g and KeyError come first here, so n0 is name 2 and n65599 is 65601 (0x10041). The
             // second run of shown bytes starts inside an instruction, just after a prefix.
             Clause first{load("KeyError"), nullptr, big_list};
             // The failed match must skip the whole list: 30 + 0x30196 = 197044, the second
             // clause. This clause's own exit comes after the list and stays short, 6e 21 00.
             first.wide_next = true;
             try_except(a, call_stmt("g"), {first, {load("ValueError"), nullptr, call_stmt("h")}}, nullptr, o);
         },
         197081,
         {{0, "79 0e 00 74 00 00 83 00 00 01 57 8f 03 00 6e c4 01 04 74 01 00 6a 0a 00 8f 03 00 6f 96 01 "
              "01 01 01 01 74 02 00 74 03 00"},
          {197023, "74 40 00 8f 01 00 74 41 00 8f 01 00 67 40 00 7d 00 00 6e 21 00 01 04 8f 01 00 74 42 00 "
                   "6a 0a 00 6f 11 00 01 01 01 01 8f 01 00 74 43 00 83 00 00 01 6e 02 00 01 58 64 00 00 53"}}},
        {"module level: tuple clause with LOAD_NAME indexes above 65535",
         [](Asm &a) {
             // At module level x is a name too: it takes index 65600, its store needs a prefix,
             // and g moves to 65601.
             big_list(a);
             try_except(a, call_stmt("g"),
                        {{tuple_of({load("KeyError"), load("ValueError")}), nullptr, call_stmt("h")}});
         },
         197066,
         {{196986, "8f 01 00 65 3f 00 8f 01 00 67 40 00 8f 01 00 5a 40 00 79 0e 00 8f 01 00 65 41 00 83 00 "
                   "00 01 57 6e 29 00 04 8f 01 00 65 42 00 8f 01 00 65 43 00 66 02 00 6a 0a 00 6f 11 00 01 "
                   "01 01 01 8f 01 00 65 44 00 83 00 00 01 6e 02 00 01 58 64 00 00 53"}},
         true},
    };
    for (const BigListing &c : cases) {
        std::vector<uint8_t> code = written(c.body, c.module_level).bytes();
        // A wrong length has to end the test here, because the offsets below are added to
        // code.begin() unchecked.
        ASSERT_EQ(c.length, code.size()) << c.name;
        for (const auto &s : c.shown) {
            std::vector<uint8_t> want = hex(s.second);
            // The end is clamped to the code's size, so a run that would pass it comes out short
            // and fails the comparison.
            std::vector<uint8_t> got(code.begin() + s.first,
                                     code.begin() + std::min(code.size(), s.first + want.size()));
            EXPECT_EQ(want, got) << c.name << " at " << s.first;
        }
    }
}

}  // namespace
