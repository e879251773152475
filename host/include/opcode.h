/* Stand-in CPython 2.5 host: opcode numbers of the 2.5 bytecode. Not included by Python.h. */
#ifndef Py_OPCODE_H
#define Py_OPCODE_H

/* Numbers the instructions of the stack machine's bytecode, for code that builds or reads co_code
   strings, and names the operators that COMPARE_OP takes as its argument. The numbers are a binary
   format, so changing one makes existing bytecode mean something else. A reader walks the bytes
   with HAS_ARG: an instruction below HAVE_ARGUMENT is one byte long, the others carry a two-byte
   argument, low byte first. */
#define STOP_CODE              0
#define POP_TOP                1
#define ROT_TWO                2
#define ROT_THREE              3
#define DUP_TOP                4
#define ROT_FOUR               5
#define NOP                    9
#define UNARY_POSITIVE         10
#define UNARY_NEGATIVE         11
#define UNARY_NOT              12
#define UNARY_CONVERT          13
#define UNARY_INVERT           15
#define LIST_APPEND            18
#define BINARY_POWER           19
#define BINARY_MULTIPLY        20
#define BINARY_DIVIDE          21
#define BINARY_MODULO          22
#define BINARY_ADD             23
#define BINARY_SUBTRACT        24
#define BINARY_SUBSCR          25
#define BINARY_FLOOR_DIVIDE    26
#define BINARY_TRUE_DIVIDE     27
#define INPLACE_FLOOR_DIVIDE   28
#define INPLACE_TRUE_DIVIDE    29
/* Base of a group of four: add 1 when a lower bound is on the stack and 2 when an upper one is, so
   x[a:b] is 33. STORE_SLICE and DELETE_SLICE work alike, which is why the numbers after each stay
   free. */
#define SLICE                  30
#define STORE_SLICE            40
#define DELETE_SLICE           50
#define INPLACE_ADD            55
#define INPLACE_SUBTRACT       56
#define INPLACE_MULTIPLY       57
#define INPLACE_DIVIDE         58
#define INPLACE_MODULO         59
#define STORE_SUBSCR           60
#define DELETE_SUBSCR          61
#define BINARY_LSHIFT          62
#define BINARY_RSHIFT          63
#define BINARY_AND             64
#define BINARY_XOR             65
#define BINARY_OR              66
#define INPLACE_POWER          67
#define GET_ITER               68
#define PRINT_EXPR             70
#define PRINT_ITEM             71
#define PRINT_NEWLINE          72
#define PRINT_ITEM_TO          73
#define PRINT_NEWLINE_TO       74
#define INPLACE_LSHIFT         75
#define INPLACE_RSHIFT         76
#define INPLACE_AND            77
#define INPLACE_XOR            78
#define INPLACE_OR             79
#define BREAK_LOOP             80
#define WITH_CLEANUP           81
#define LOAD_LOCALS            82
#define RETURN_VALUE           83
#define IMPORT_STAR            84
#define EXEC_STMT              85
#define YIELD_VALUE            86
#define POP_BLOCK              87
#define END_FINALLY            88
#define BUILD_CLASS            89
/* A boundary, not an instruction: it shares 90 with STORE_NAME, the first opcode that takes an
   argument. */
#define HAVE_ARGUMENT          90
#define STORE_NAME             90
#define DELETE_NAME            91
#define UNPACK_SEQUENCE        92
#define FOR_ITER               93
#define STORE_ATTR             95
#define DELETE_ATTR            96
#define STORE_GLOBAL           97
#define DELETE_GLOBAL          98
#define DUP_TOPX               99
#define LOAD_CONST             100
#define LOAD_NAME              101
#define BUILD_TUPLE            102
#define BUILD_LIST             103
#define BUILD_MAP              104
#define LOAD_ATTR              105
#define COMPARE_OP             106
#define IMPORT_NAME            107
#define IMPORT_FROM            108
#define JUMP_FORWARD           110
/* The argument is relative to the next instruction, and the tested value stays on the stack on
   both paths. */
#define JUMP_IF_FALSE          111
#define JUMP_IF_TRUE           112
#define JUMP_ABSOLUTE          113
#define LOAD_GLOBAL            116
#define CONTINUE_LOOP          119
#define SETUP_LOOP             120
#define SETUP_EXCEPT           121
#define SETUP_FINALLY          122
#define LOAD_FAST              124
#define STORE_FAST             125
#define DELETE_FAST            126
#define RAISE_VARARGS          130
#define CALL_FUNCTION          131
#define MAKE_FUNCTION          132
#define BUILD_SLICE            133
#define MAKE_CLOSURE           134
#define LOAD_CLOSURE           135
#define LOAD_DEREF             136
#define STORE_DEREF            137
#define CALL_FUNCTION_VAR      140
#define CALL_FUNCTION_KW       141
#define CALL_FUNCTION_VAR_KW   142
/* Supplies the upper 16 bits of the following instruction's argument. */
#define EXTENDED_ARG           143

/* The first six values equal the rich comparison codes, so those arguments can be passed on
   unchanged. Py_LT to Py_GE must be defined before this header is included. */
enum cmp_op {
    PyCmp_LT = Py_LT, PyCmp_LE = Py_LE, PyCmp_EQ = Py_EQ, PyCmp_NE = Py_NE,
    PyCmp_GT = Py_GT, PyCmp_GE = Py_GE, PyCmp_IN, PyCmp_NOT_IN, PyCmp_IS, PyCmp_IS_NOT,
    PyCmp_EXC_MATCH, PyCmp_BAD
};

/* RETURN_VALUE (83) gives false, LOAD_CONST (100) gives true. */
#define HAS_ARG(op) ((op) >= HAVE_ARGUMENT)

#endif /* Py_OPCODE_H */
