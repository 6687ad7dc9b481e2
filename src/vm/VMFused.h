// The fused instructions: 122 fixed runs of instructions that scene compilers emit often, each of
// which the optimiser (VMOptimise.cpp) rewrites into one instruction with a code from 134 to 255, so
// that the interpreter dispatches once for the whole run.
//
// In the rewritten code a run of n slots that starts at slot i reads
//
//     slot i              opcode word = the fused code   operand of the run's first instruction
//     slots i+1 .. i+n-1  opcode word = 0 (NOP)          each keeps its own operand
//
// so operands, code indexes, jump targets and the code's length never change. A fused instruction
// performs its parts in order, each with the operand of its own slot and with exactly that part's
// checks and messages ("at op" names the part's own slot), including the interpreter's stack-range
// test before every part after the first (made once for a stretch of parts whose stack moves are
// fixed, see VMFusedRun), so a run gives exactly what its parts give one by one. It leaves its run
// early only by failing and otherwise continues at slot i+n. Runs hold no jump, call, native,
// return, directive or NOP.
//
// Everything here is generated from VM_FUSED_RUNS: the handlers the interpreter runs
// (vmfused::Run<code>) and the table the optimiser matches against (kVMFusedRuns).
#pragma once
#include <cstdint>
#include <utility>

#include "vm/VMOps.h"

// (A B C) written k times in a row.
#define VM_X2(...) __VA_ARGS__, __VA_ARGS__
#define VM_X3(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
#define VM_X4(...) VM_X2(__VA_ARGS__), VM_X2(__VA_ARGS__)
#define VM_X7(...) VM_X4(__VA_ARGS__), VM_X3(__VA_ARGS__)

// X(fused code, slots, the run's opcodes in order); the opcode names are those of VM_OPCODES.
#define VM_FUSED_RUNS(X) \
  X(134, 133, VM_X3(REFVAR, LITERALF, COPYVAR, FLOATSUB, ASSIGNPOP), REFVAR, COPYVAR, COPYVAR, LITERALINTMULADD,  \
      COPYVAR, LITERAL, INTMUL, LITERALINTMULADD, ASSIGNPOP, REFVAR, COPYVAR, COPYVAR, LITERALINTMULADD,          \
      LITERALINTADD, DEREF_MULTIPLE, COPYVAR, COPYVAR, FLOATMUL, COPYVAR, FLOATMUL, VECTOR_MUL, VM_X7(COPYVAR,    \
      COPYVAR, LITERALINTADD, LITERALINTMULADD, LITERALINTADD, DEREF_MULTIPLE, COPYVAR, COPYVAR, FLOATMUL,        \
      COPYVAR, FLOATMUL, VECTOR_MUL, VECTOR_ADD), ASSIGN_MULTIPLE, POP, REFVAR, REFVAR, MEMCPY, POP_MULTIPLE)     \
  X(135, 2, COPYVAR, LITERALINTADD)                                                                               \
  X(136, 3, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE)                                                               \
  X(137, 4, COPYVAR, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE)                                                      \
  X(138, 2, REFVAR, COPYVAR)                                                                                      \
  X(139, 28, REFVAR, COPYVAR, DEREF, COPYVAR, LITERALINTMULADD, DEREF_MULTIPLE, COPYVAR, DEREF, COPYVAR,          \
      LITERALINTMULADD, LITERALINTADD, DEREF_MULTIPLE, LITERALF, VECTOR_MUL, VECTOR_ADD, REFVAR, DEREF_MULTIPLE,  \
      VECTOR_SUB, ASSIGN_MULTIPLE, POP, REFVAR, REFVAR, DEREF_MULTIPLE, VECTOR_MAG, ASSIGNPOP, COPYVAR, COPYVAR,  \
      FLOATLT)                                                                                                    \
  X(140, 2, DEREF_MULTIPLE, COPYVAR)                                                                              \
  X(141, 2, COPYVAR, DEREF_OFFSET)                                                                                \
  X(142, 2, ASSIGNPOP, REFVAR)                                                                                    \
  X(143, 2, ASSIGN_MULTIPLE, POP)                                                                                 \
  X(144, 53, REFVAR, COPYVAR, DEREF_MULTIPLE, VM_X2(COPYVAR, LITERALINTADD, DEREF_MULTIPLE, VECTOR_ADD), COPYVAR, \
      VECTOR_MUL, VM_X3(ASSIGN_MULTIPLE, POP, COPYVAR, LITERALINTADD, COPYVAR, LITERALINTADD, DEREF_MULTIPLE,     \
      REFVAR, DEREF_MULTIPLE, VECTOR_ADD), ASSIGN_MULTIPLE, POP, REFVAR, LITERALINCREMENT, REFVAR,                \
      LITERALINCREMENT, COPYVAR, COPYVAR, DEREF_OFFSET, INTLT)                                                    \
  X(145, 3, REFVAR, DEREF_MULTIPLE, REFVAR)                                                                       \
  X(146, 2, DEREF_MULTIPLE, REFVAR)                                                                               \
  X(147, 3, ASSIGN_MULTIPLE, POP, REFVAR)                                                                         \
  X(148, 2, REFVAR, LITERALINCREMENT)                                                                             \
  X(149, 3, REFVAR, LITERALINCREMENT, COPYVAR)                                                                    \
  X(150, 2, COPYVAR, FLOATMUL)                                                                                    \
  X(151, 2, LITERALINTADD, DEREF_MULTIPLE)                                                                        \
  X(152, 2, COPYVAR, LITERALINTMULADD)                                                                            \
  X(153, 3, COPYVAR, LITERALINTADD, DEREF_MULTIPLE)                                                               \
  X(154, 2, LITERALINCREMENT, COPYVAR)                                                                            \
  X(155, 3, ASSIGNPOP, REFVAR, COPYVAR)                                                                           \
  X(156, 58, PUSH_MULTIPLE, REFVAR, VM_X2(DUP, DEREF, LITERALF, FLOATMUL, ASSIGNPOP, REFVAR, LITERALINTADD), DUP, \
      DEREF, LITERALF, FLOATMUL, ASSIGNPOP, REFVAR, COPYVAR, VM_X2(FTOI, ASSIGNPOP, REFVAR, REFVAR,               \
      DEREF_OFFSET), FTOI, ASSIGNPOP, REFVAR, COPYVAR, VM_X2(COPYVAR, ITOF, FLOATSUB, ASSIGNPOP, REFVAR, REFVAR,  \
      DEREF_OFFSET), COPYVAR, ITOF, FLOATSUB, ASSIGNPOP, COPYVAR, LITERAL, INTGT)                                 \
  X(157, 3, ASSIGN_MULTIPLE, POP, COPYVAR)                                                                        \
  X(158, 115, REFVAR, REFVAR, MEMCPY, COPYVAR, DEREF_OFFSET, COPYVAR, LITERALF, VM_X4(REFVAR, DEREF_MULTIPLE),    \
      VM_X2(COPYVAR, VECTOR_MUL, VECTOR_SUB, ASSIGN_MULTIPLE, POP, COPYVAR, LITERALINTADD, LITERALINCREMENT,      \
      COPYVAR, DEREF_OFFSET, COPYVAR, LITERALF, REFVAR, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE, COPYVAR, COPYVAR, \
      LITERALINTMULADD, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE), COPYVAR, VECTOR_MUL, VECTOR_ADD,                 \
      ASSIGN_MULTIPLE, POP, COPYVAR, LITERALINTADD, LITERALINCREMENT, COPYVAR, DEREF_OFFSET, COPYVAR, LITERALF,   \
      VM_X4(REFVAR, DEREF_MULTIPLE), COPYVAR, VECTOR_MUL, VECTOR_ADD, ASSIGN_MULTIPLE, POP, COPYVAR,              \
      LITERALINTADD, LITERALINCREMENT, VM_X2(REFVAR, REFVAR, MEMCPY), REFVAR, COPYVAR, COPYVAR, LITERALINTMULADD, \
      MEMCPY, REFVAR, REFVAR, MEMCPY, REFVAR, COPYVAR, ASSIGNPOP, REFVAR, DUP, DEREF, COPYVAR, FLOATADD,          \
      ASSIGNPOP, REFVAR, LITERALINCREMENT, COPYVAR, COPYVAR, INTLT)                                               \
  X(159, 3, LITERALINTADD, DEREF_MULTIPLE, COPYVAR)                                                               \
  X(160, 2, COPYVAR, LITERAL)                                                                                     \
  X(161, 3, COPYVAR, COPYVAR, FLOATMUL)                                                                           \
  X(162, 3, COPYVAR, DEREF_OFFSET, COPYVAR)                                                                       \
  X(163, 3, VECTOR_ADD, ASSIGN_MULTIPLE, POP)                                                                     \
  X(164, 2, POP, REFVAR)                                                                                          \
  X(165, 66, COPYVAR, LITERALINTADD, COPYVAR, MEMCPY, COPYVAR, LITERALINTADD, COPYVAR, LITERALINTADD, MEMCPY,     \
      COPYVAR, LITERALINTADD, COPYVAR, COPYVAR, LITERALINTMULADD, MEMCPY, COPYVAR, LITERALINTADD, COPYVAR,        \
      COPYVAR, DEREF, LITERALINTMULADD, MEMCPY, REFVAR, VM_X2(COPYVAR, LITERALINTADD, DEREF_MULTIPLE, COPYVAR,    \
      LITERALINTADD, DEREF_MULTIPLE, VECTOR_SUB), VECTOR_CROSS, VECTOR_NORM, ASSIGN_MULTIPLE, POP, VM_X4(COPYVAR, \
      LITERALINTADD, REFVAR, MEMCPY), VM_X3(REFVAR, LITERALINCREMENT), COPYVAR, COPYVAR, INTLT)                   \
  X(166, 3, POP, COPYVAR, LITERALINTADD)                                                                          \
  X(167, 2, DEREF_OFFSET, COPYVAR)                                                                                \
  X(168, 4, DEREF, COPYVAR, FLOATMUL, COPYVAR)                                                                    \
  X(169, 3, LITERALINCREMENT, COPYVAR, COPYVAR)                                                                   \
  X(170, 2, REFVAR, REFVAR)                                                                                       \
  X(171, 3, COPYVAR, LITERAL, INTLT)                                                                              \
  X(172, 3, REFVAR, DEREF_MULTIPLE, COPYVAR)                                                                      \
  X(173, 3, COPYVAR, LITERALINTMULADD, DEREF_MULTIPLE)                                                            \
  X(174, 2, COPYVAR, LITERALF)                                                                                    \
  X(175, 3, COPYVAR, COPYVAR, LITERALINTMULADD)                                                                   \
  X(176, 3, REFVAR, COPYVAR, COPYVAR)                                                                             \
  X(177, 2, POP, COPYVAR)                                                                                         \
  X(178, 3, COPYVAR, FLOATMUL, COPYVAR)                                                                           \
  X(179, 3, DEREF_MULTIPLE, COPYVAR, COPYVAR)                                                                     \
  X(180, 2, VECTOR_MUL, VECTOR_ADD)                                                                               \
  X(181, 3, VECTOR_SUB, ASSIGN_MULTIPLE, POP)                                                                     \
  X(182, 2, LITERALF, FLOATMUL)                                                                                   \
  X(183, 3, LITERALINTMULADD, LITERALINTADD, DEREF_MULTIPLE)                                                      \
  X(184, 4, DEREF, FLOATMUL, COPYVAR, FLOATMUL)                                                                   \
  X(185, 3, REFVAR, LITERALINCREMENT, REFVAR)                                                                     \
  X(186, 3, DEREF_MULTIPLE, COPYVAR, LITERALINTADD)                                                               \
  X(187, 2, FLOATMUL, COPYVAR)                                                                                    \
  X(188, 3, COPYVAR, LITERALINTADD, COPYVAR)                                                                      \
  X(189, 4, VECTOR_SUB, ASSIGN_MULTIPLE, POP, COPYVAR)                                                            \
  X(190, 3, LITERALINCREMENT, REFVAR, LITERALINCREMENT)                                                           \
  X(191, 4, DEREF, DEREF, COPYVAR, LITERALINTMULADD)                                                              \
  X(192, 2, LITERALF, COPYVAR)                                                                                    \
  X(193, 2, ASSIGNPOP, COPYVAR)                                                                                   \
  X(194, 4, INTMULADD, COPYVAR, COPYVAR, DEREF_OFFSET)                                                            \
  X(195, 98, VM_X3(REFVAR, REF, COPYVAR, INTADD, DEREF, ASSIGNPOP), VM_X3(REFVAR, LITERAL, COPYVAR, INTSUB,       \
      ASSIGNPOP), REFVAR, COPYVAR, REF, COPYVAR, INTADD, DEREF, INTADD, ASSIGNPOP, COPYVAR, COPYVAR, DEREF,       \
      COPYVAR, INTMUL, COPYVAR, DEREF_OFFSET, VM_X2(COPYVAR, INTMULADD, COPYVAR, INTMUL, COPYVAR, DEREF_OFFSET,   \
      COPYVAR, INTMUL, COPYVAR, DEREF_OFFSET, COPYVAR, INTMULADD), VM_X2(COPYVAR, INTMUL, COPYVAR, DEREF_OFFSET), \
      VM_X3(COPYVAR, INTMULADD), LITERAL, INTDIV, LITERAL, INTSUB, ASSIGNPOP, REFVAR, LITERALINCREMENT, REFVAR,   \
      LITERALINCREMENT, COPYVAR, LITERAL, INTLT)                                                                  \
  X(196, 2, VECTOR_ADD, ASSIGN_MULTIPLE)                                                                          \
  X(197, 4, LITERALINTMULADD, DEREF_MULTIPLE, COPYVAR, COPYVAR)                                                   \
  X(198, 2, LITERALINTMULADD, DEREF_MULTIPLE)                                                                     \
  X(199, 3, COPYVAR, COPYVAR, DEREF_OFFSET)                                                                       \
  X(200, 4, COPYVAR, DEREF_MULTIPLE, VECTOR_ADD, ASSIGN_MULTIPLE)                                                 \
  X(201, 4, VECTOR_MUL, ASSIGN_MULTIPLE, POP, REFVAR)                                                             \
  X(202, 3, COPYVAR, LITERALINTADD, LITERALINCREMENT)                                                             \
  X(203, 4, VECTOR_SUB, ASSIGN_MULTIPLE, POP, REFVAR)                                                             \
  X(204, 3, FLOATMUL, COPYVAR, FLOATMUL)                                                                          \
  X(205, 3, REFVAR, REFVAR, DEREF_MULTIPLE)                                                                       \
  X(206, 2, LITERAL, INTLT)                                                                                       \
  X(207, 24, COPYVAR, COPYVAR, DEREF_MULTIPLE, COPYVAR, LITERALINTADD, DEREF_MULTIPLE, COPYVAR, NORMAL_TRANSFORM, \
      COPYVAR, LITERALINTADD, DEREF_MULTIPLE, COPYVAR, VECTOR_TRANSFORM, ASSIGN_MULTIPLE, POP, VM_X3(REFVAR,      \
      LITERALINCREMENT), COPYVAR, COPYVAR, INTLT)                                                                 \
  X(208, 3, COPYVAR, DEREF, COPYVAR)                                                                              \
  X(209, 3, REFVAR, DEREF_MULTIPLE, VECTOR_SUB)                                                                   \
  X(210, 4, COPYVAR, DEREF_MULTIPLE, VECTOR_SUB, ASSIGN_MULTIPLE)                                                 \
  X(211, 2, DEREF, COPYVAR)                                                                                       \
  X(212, 3, COPYVAR, LITERALINTADD, LITERALINTMULADD)                                                             \
  X(213, 3, LITERALF, REFVAR, DEREF_MULTIPLE)                                                                     \
  X(214, 3, DEREF_MULTIPLE, VECTOR_SUB, ASSIGN_MULTIPLE)                                                          \
  X(215, 3, COPYVAR, COPYVAR, LITERALINTADD)                                                                      \
  X(216, 3, FLOATSUB, ASSIGNPOP, REFVAR)                                                                          \
  X(217, 3, DEREF_MULTIPLE, VECTOR_ADD, ASSIGN_MULTIPLE)                                                          \
  X(218, 2, DEREF_MULTIPLE, VECTOR_SUB)                                                                           \
  X(219, 3, DEREF, COPYVAR, LITERALINTMULADD)                                                                     \
  X(220, 3, DEREF_MULTIPLE, COPYVAR, VECTOR_MUL)                                                                  \
  X(221, 58, REFVAR, VM_X2(COPYVAR, COPYVAR, LITERAL, INTSUB, LITERALINTMULADD, DEREF_MULTIPLE), VECTOR_SUB,      \
      ASSIGN_MULTIPLE, POP, REFVAR, REFVAR, DEREF_MULTIPLE, LITERALF, REFVAR, DEREF_MULTIPLE, VECTOR_MAG,         \
      FLOATDIV, VECTOR_MUL, ASSIGN_MULTIPLE, POP, REFVAR, COPYVAR, COPYVAR, LITERAL, INTSUB, LITERALINTMULADD,    \
      DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE, VECTOR_ADD, ASSIGN_MULTIPLE, POP, COPYVAR, COPYVAR,                 \
      LITERALINTMULADD, REFVAR, DEREF_MULTIPLE, COPYVAR, COPYVAR, LITERALINTMULADD, DEREF_MULTIPLE, COPYVAR,      \
      VECTOR3_INTERP2, ASSIGN_MULTIPLE, POP, REFVAR, LITERALINCREMENT, COPYVAR, COPYVAR, DEREF_OFFSET, INTLT)     \
  X(222, 3, POP, REFVAR, REFVAR)                                                                                  \
  X(223, 2, COPYVAR, DEREF)                                                                                       \
  X(224, 2, LITERALINTMULADD, LITERALINTADD)                                                                      \
  X(225, 2, LITERALINCREMENT, REFVAR)                                                                             \
  X(226, 3, REFVAR, COPYVAR, LITERALF)                                                                            \
  X(227, 3, LITERALINCREMENT, COPYVAR, LITERAL)                                                                   \
  X(228, 3, COPYVAR, DEREF_OFFSET, INTLT)                                                                         \
  X(229, 4, LITERALINTMULADD, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE)                                             \
  X(230, 2, VECTOR_SUB, ASSIGN_MULTIPLE)                                                                          \
  X(231, 3, POP, REFVAR, LITERALINCREMENT)                                                                        \
  X(232, 96, REFVAR, REFVAR, MEMCPY, COPYVAR, DEREF_OFFSET, COPYVAR, LITERALF, REFVAR, VM_X2(DEREF_MULTIPLE,      \
      REFVAR, DEREF_MULTIPLE, COPYVAR, VECTOR_MUL, VECTOR_SUB, ASSIGN_MULTIPLE, POP, COPYVAR, LITERALINTADD,      \
      LITERALINCREMENT, COPYVAR, DEREF_OFFSET, COPYVAR, LITERALF, COPYVAR, COPYVAR, LITERALINTMULADD),            \
      DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE, COPYVAR, VECTOR_MUL, VECTOR_ADD, ASSIGN_MULTIPLE, POP, COPYVAR,     \
      LITERALINTADD, LITERALINCREMENT, COPYVAR, DEREF_OFFSET, COPYVAR, LITERALF, REFVAR, DEREF_MULTIPLE, REFVAR,  \
      DEREF_MULTIPLE, COPYVAR, VECTOR_MUL, VECTOR_ADD, ASSIGN_MULTIPLE, POP, COPYVAR, LITERALINTADD,              \
      LITERALINCREMENT, VM_X2(REFVAR, REFVAR, MEMCPY), REFVAR, COPYVAR, COPYVAR, LITERALINTMULADD, MEMCPY,        \
      REFVAR, COPYVAR, ASSIGNPOP, REFVAR, DUP, DEREF, COPYVAR, FLOATADD, ASSIGNPOP, REFVAR, LITERALINCREMENT,     \
      COPYVAR, COPYVAR, INTLT)                                                                                    \
  X(233, 3, COPYVAR, FLOATMUL, VECTOR_MUL)                                                                        \
  X(234, 18, REFVAR, LITERALF, COPYVAR, ITOF, FLOATMUL, LITERALF, FLOATDIV, LITERALF, FLOATSUB, ASSIGNPOP,        \
      REFVAR, VM_X2(COPYVAR, COPYVAR, FLOATMUL), FLOATADD)                                                        \
  X(235, 2, DUP, DEREF)                                                                                           \
  X(236, 3, REFVAR, DEREF_MULTIPLE, VECTOR_ADD)                                                                   \
  X(237, 2, LITERALINTADD, COPYVAR)                                                                               \
  X(238, 4, DEREF, COPYVAR, LITERALINTMULADD, DEREF_MULTIPLE)                                                     \
  X(239, 2, DEREF_MULTIPLE, VECTOR_ADD)                                                                           \
  X(240, 3, LITERALINTADD, LITERALINCREMENT, COPYVAR)                                                             \
  X(241, 3, LITERALINCREMENT, COPYVAR, DEREF_OFFSET)                                                              \
  X(242, 3, LITERALINTMULADD, DEREF_MULTIPLE, COPYVAR)                                                            \
  X(243, 2, COPYVAR, VECTOR_MUL)                                                                                  \
  X(244, 3, REFVAR, DUP, DEREF)                                                                                   \
  X(245, 3, VECTOR_MUL, VECTOR_ADD, ASSIGN_MULTIPLE)                                                              \
  X(246, 3, REFVAR, COPYVAR, ASSIGNPOP)                                                                           \
  X(247, 3, FLOATMUL, VECTOR_MUL, VECTOR_ADD)                                                                     \
  X(248, 3, COPYVAR, DEREF_OFFSET, LITERALF)                                                                      \
  X(249, 27, REFVAR, COPYVAR, COPYVAR, LITERALINTMULADD, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE, VECTOR_SUB,      \
      ASSIGN_MULTIPLE, POP, REFVAR, COPYVAR, LITERALINTADD, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE, VECTOR_CROSS, \
      VECTOR_NORM, ASSIGN_MULTIPLE, POP, REFVAR, DEREF_MULTIPLE, REFVAR, DEREF_MULTIPLE, VECTOR_DOT3, LITERALF,   \
      FLOATLT)                                                                                                    \
  X(250, 3, LITERALINTADD, LITERALINTMULADD, LITERALINTADD)                                                       \
  X(251, 4, DEREF, VECTOR_MUL, VECTOR_ADD, ASSIGN_MULTIPLE)                                                       \
  X(252, 6, REFVAR, LITERALINCREMENT, COPYVAR, COPYVAR, DEREF_OFFSET, INTLT)                                      \
  X(253, 3, LITERALF, COPYVAR, COPYVAR)                                                                           \
  X(254, 3, LITERALINTADD, DEREF_MULTIPLE, REFVAR)                                                                \
  X(255, 15, VM_X2(COPYVAR, LITERALINTADD, LITERALF, ASSIGNPOP), REFVAR, LITERALINCREMENT, REFVAR,                \
      LITERALINCREMENT, COPYVAR, LITERAL, INTLT)

constexpr int VM_FUSED_RUN_COUNT = 122;
constexpr int VM_FUSED_MAX_SLOTS = 133;
static_assert(VM_FIRST_FUSED_CODE + VM_FUSED_RUN_COUNT == 256, "fused codes fill 134..255");

// The opcode names unprefixed, for reading the list above.
namespace vmrunop {
enum VMRunOp : uint8_t {
#define VM_RUNOP_NAME(code, name, kind, text) name = code,
  VM_OPCODES(VM_RUNOP_NAME)
#undef VM_RUNOP_NAME
};
}  // namespace vmrunop

// True when the stack top lies inside the stack block: the test the interpreter makes before every
// instruction it dispatches.
VM_INLINE bool vmStackInRange(const VMRegs& r) {
  return static_cast<uint64_t>(r.sp - r.stackBase) < static_cast<uint64_t>(VM_STACK_WORDS);
}

// How far an instruction moves the stack top, for the instructions whose move does not depend on
// their operand or on the data; kVMVariableEffect for the others. Fused runs use it to test a
// stretch of parts at once, the interpreter loop to test only the side the stack top moved toward.
constexpr int kVMVariableEffect = 1 << 20;
constexpr int vmStackEffect(int op) {
  switch (op) {
    case VMOP_LITERAL_CHAR:
      return 4;
    case VMOP_REF: case VMOP_REFVAR: case VMOP_COPYVAR: case VMOP_LITERAL: case VMOP_LITERALF: case VMOP_DUP:
      return 1;
    case VMOP_NOP: case VMOP_DEREF: case VMOP_DEREF_OFFSET: case VMOP_FTOI: case VMOP_ITOF: case VMOP_LITERALINTADD:
    case VMOP_VECTOR_NORM: case VMOP_SWAP:
      return 0;
    case VMOP_POP: case VMOP_LITERALINCREMENT: case VMOP_VECTOR_MUL: case VMOP_VECTOR_TRANSFORM:
    case VMOP_NORMAL_TRANSFORM: case VMOP_LITERALINTMULADD: case VMOP_INTADD: case VMOP_INTSUB: case VMOP_INTMUL:
    case VMOP_INTDIV: case VMOP_INTMOD: case VMOP_INTGTE: case VMOP_INTLTE: case VMOP_INTGT: case VMOP_INTLT:
    case VMOP_INTEQ: case VMOP_INTNEQ: case VMOP_INTAND: case VMOP_INTOR: case VMOP_INTXOR: case VMOP_FLOATADD:
    case VMOP_FLOATSUB: case VMOP_FLOATMUL: case VMOP_FLOATDIV: case VMOP_FLOATGTE: case VMOP_FLOATLTE:
    case VMOP_FLOATGT: case VMOP_FLOATLT: case VMOP_FLOATEQ: case VMOP_FLOATNEQ: case VMOP_USHR: case VMOP_SSHR:
    case VMOP_SHL: case VMOP_ASSIGN: case VMOP_MATIDENTITY:
      return -1;
    case VMOP_ASSIGNPOP: case VMOP_MEMCPY: case VMOP_INTMULADD: case VMOP_VECTOR_MAG: case VMOP_FLOAT_INTERP2:
      return -2;
    case VMOP_VECTOR_ADD: case VMOP_VECTOR_SUB: case VMOP_VECTOR_CROSS: case VMOP_MATMUL: case VMOP_MATBILLBOARD:
    case VMOP_VECTOR2_INTERP2:
      return -3;
    case VMOP_VECTOR3_INTERP2: case VMOP_FLOAT_INTERP4:
      return -4;
    case VMOP_VECTOR_DOT3: case VMOP_MATTRANSLATE: case VMOP_MATSCALE: case VMOP_MATLOOKAT:
      return -5;
    case VMOP_MATROTATE:
      return -6;
    case VMOP_VECTOR2_INTERP4:
      return -7;
    case VMOP_VECTOR3_INTERP4:
      return -10;
    default:
      return kVMVariableEffect;  // DEREF_MULTIPLE, ASSIGN_MULTIPLE, PUSH_MULTIPLE, POP_MULTIPLE, ...
  }
}

// What the out-of-line path hands back: whether the parts succeeded, and the stack top they left.
struct VMFusedTail {
  bool ok;
  int32_t* sp;
};

// One fused instruction: exec runs it at `ins` (its first slot); the caller then moves kSlots slots
// on. The interpreter tests the stack top before every instruction, so the parts are tested the same
// way between each other. To keep those tests cheap, the parts are taken in segments: a stretch of
// parts with fixed stack moves is preceded by one test that the lowest and highest depths its tests
// would see lie inside the stack block; when that holds, none of them can fail and the stretch runs
// untested, otherwise it runs out of line with a test before every part (the exact behaviour either
// way). Parts whose move depends on their operand run with their own test in front.
template <int... kOps>
struct VMFusedRun {
  static constexpr int kSlots = sizeof...(kOps);
  static constexpr int kOp[kSlots] = {kOps...};

  VM_INLINE static bool exec(VMRegs& r, const int32_t* ins) { return from<0, true>(r, ins); }

  // How far the whole run moves the stack top, kVMVariableEffect when a part's move is not fixed.
  static constexpr int kEffect = [] {
    int sum = 0;
    for (int op : kOp) {
      if (vmStackEffect(op) == kVMVariableEffect) return kVMVariableEffect;
      sum += vmStackEffect(op);
    }
    return sum;
  }();

  // For a run whose parts all move the stack top by fixed amounts: true when every test the parts
  // and the instruction after the run would make passes, from the stack top before the run (which
  // the interpreter has tested). execUntested may then run the parts without any test, and the
  // instruction after the run needs none; otherwise exec gives the exact behaviour.
  VM_INLINE static bool staysInBlock(const VMRegs& r, uintptr_t stackEnd) {
    static_assert(kEffect != kVMVariableEffect);
    // The lowest and highest depth, relative to the depth before the run, at the tests before parts
    // 1 .. kSlots - 1 and after the run (0 counts: the depth before the run is inside the block).
    constexpr int64_t kLowAll = depthBound(0, kSlots - 1, false, true);
    constexpr int64_t kHighAll = depthBound(0, kSlots - 1, true, true);
    const uintptr_t sp = reinterpret_cast<uintptr_t>(r.sp);
    constexpr uintptr_t kWord = sizeof(int32_t);
    if constexpr (kLowAll == 0) {
      return sp + kWord * kHighAll < stackEnd;
    } else if constexpr (kHighAll == 0) {
      return sp >= reinterpret_cast<uintptr_t>(r.stackBase) + kWord * -kLowAll;
    } else {
      const int64_t depth = r.sp - r.stackBase;
      return static_cast<uint64_t>(depth + kLowAll) < static_cast<uint64_t>(VM_STACK_WORDS - (kHighAll - kLowAll));
    }
  }
  VM_INLINE static bool execUntested(VMRegs& r, const int32_t* ins) { return untested<0, kSlots - 1>(r, ins); }

private:
  static constexpr bool fixed(int j) { return vmStackEffect(kOp[j]) != kVMVariableEffect; }
  // The last part of the stretch of fixed parts that begins with part j.
  static constexpr int stretchEnd(int j) {
    while (j + 1 < kSlots && fixed(j + 1)) ++j;
    return j;
  }
  // The lowest (kHigh false) or highest depth, relative to the depth before part j, at the tests
  // before parts j .. b, and before part b + 1 when there is one (withAfter: also after the run).
  static constexpr int64_t depthBound(int j, int b, bool kHigh, bool withAfter = false) {
    int64_t at = 0, bound = 0;
    for (int k = j; k <= b && (withAfter || k + 1 < kSlots); ++k) {
      at += vmStackEffect(kOp[k]);
      bound = kHigh ? (at > bound ? at : bound) : (at < bound ? at : bound);
    }
    return bound;
  }

  template <int J>
  VM_INLINE static bool failStack(VMRegs& r, const int32_t* ins) {
    return vmFailStack(r.exec, vmops::opIndex(r, ins + 2 * J), kOp[J], ins[2 * J + 1]);
  }

  // Parts J.. ; kTested: the stack top has been tested since the last part that moved it.
  template <int J, bool kTested>
  VM_INLINE static bool from(VMRegs& r, const int32_t* ins) {
    if constexpr (J == kSlots) {
      return true;
    } else if constexpr (!fixed(J)) {
      if constexpr (!kTested) {
        if (__builtin_expect(!vmStackInRange(r), 0)) return failStack<J>(r, ins);
      }
      if (!vmStep<kOp[J]>(r, ins + 2 * J)) return false;
      return from<J + 1, false>(r, ins);
    } else {
      constexpr int kEnd = stretchEnd(J);
      constexpr int64_t kLow = depthBound(J, kEnd, false), kHigh = depthBound(J, kEnd, true);
      const int64_t depth = r.sp - r.stackBase;
      if (__builtin_expect(static_cast<uint64_t>(depth + kLow) < static_cast<uint64_t>(VM_STACK_WORDS - (kHigh - kLow)), 1)) {
        if (!untested<J, kEnd>(r, ins)) return false;
      } else {
        const VMFusedTail tail = testedOutOfLine<J, kEnd, kTested>(r, ins);
        r.sp = tail.sp;
        if (!tail.ok) return false;
      }
      return from<kEnd + 1, true>(r, ins);
    }
  }

  template <int J, int kEnd>
  VM_INLINE static bool untested(VMRegs& r, const int32_t* ins) {
    if (!vmStep<kOp[J]>(r, ins + 2 * J)) return false;
    if constexpr (J < kEnd) return untested<J + 1, kEnd>(r, ins);
    return true;
  }

  // Parts J..kEnd with the test before each, then the test before part kEnd + 1 (if any).
  template <int J, int kEnd, bool kTested>
  VM_INLINE static bool tested(VMRegs& r, const int32_t* ins) {
    if constexpr (!kTested && J < kSlots) {
      if (!vmStackInRange(r)) return failStack<J>(r, ins);
    }
    if constexpr (J <= kEnd && J < kSlots) {
      if (!vmStep<kOp[J]>(r, ins + 2 * J)) return false;
      return tested<J + 1, kEnd, vmStackEffect(kOp[J]) == 0>(r, ins);
    }
    return true;
  }
  template <int J, int kEnd, bool kTested>
  __attribute__((noinline, cold)) static VMFusedTail testedOutOfLine(VMRegs r, const int32_t* ins) {
    const bool ok = tested<J, kEnd, kTested>(r, ins);
    return {ok, r.sp};
  }
};

// One row of the optimiser's table: the fused code, the run's length and its opcodes.
struct VMFusedRunInfo {
  uint8_t code;
  uint8_t slots;
  uint8_t ops[VM_FUSED_MAX_SLOTS];
};

namespace vmfused {
using namespace vmrunop;

#define VM_FUSED_TYPE(code, slots, ...)   \
  using Run##code = VMFusedRun<__VA_ARGS__>; \
  static_assert(Run##code::kSlots == (slots), "run length of fused code " #code);
VM_FUSED_RUNS(VM_FUSED_TYPE)
#undef VM_FUSED_TYPE

#define VM_FUSED_ROW(code, slots, ...) VMFusedRunInfo{code, slots, {__VA_ARGS__}},
inline constexpr VMFusedRunInfo kRuns[] = {VM_FUSED_RUNS(VM_FUSED_ROW)};
#undef VM_FUSED_ROW
}  // namespace vmfused

// The table, in code order: kVMFusedRuns[c - VM_FIRST_FUSED_CODE] describes fused code c.
inline constexpr const VMFusedRunInfo (&kVMFusedRuns)[VM_FUSED_RUN_COUNT] = vmfused::kRuns;

constexpr bool vmFusedTableIsSound() {
  for (int i = 0; i < VM_FUSED_RUN_COUNT; ++i) {
    const VMFusedRunInfo& run = kVMFusedRuns[i];
    if (run.code != VM_FIRST_FUSED_CODE + i || run.slots < 2 || run.slots > VM_FUSED_MAX_SLOTS) return false;
    for (int k = 0; k < VM_FUSED_MAX_SLOTS; ++k) {
      const int op = run.ops[k];
      // Inside the run: instructions that neither jump, call, return nor are directives; after it: 0.
      if (k >= run.slots ? op != 0
                         : (!vmIsInstruction(op) || op == VMOP_NOP || op < VMOP_REF ||
                            (op >= VMOP_CALL && op <= VMOP_POP_MULTIPLE_RETURN)))
        return false;
    }
  }
  return true;
}
static_assert(vmFusedTableIsSound(), "fused run table");

// The opcode word of a fused instruction's first part (any other word is returned as it is): the
// word an unoptimised program has in that slot, for the messages that print it.
constexpr uint32_t vmFusedFirstOpcode(uint32_t opcodeWord) {
  return opcodeWord >= VM_FIRST_FUSED_CODE && opcodeWord <= 255 ? kVMFusedRuns[opcodeWord - VM_FIRST_FUSED_CODE].ops[0]
                                                                : opcodeWord;
}

// Combined instructions private to the interpreter. Besides the code copy (whose fused codes are
// the ones above and no others), an optimised program keeps the copy it runs from (its run copy,
// see vmPlanRunCopy): the same words, except that the first slot of each of the short runs below
// carries a low byte that is no instruction, and that every other opcode word with such a low byte
// reads VM_RUN_COPY_BLANK (still no instruction; messages print the code copy's word). They cover
// what the fused instructions leave to single dispatches in common loops: a literal operand of an
// integer operation, and a loop or recursion test on a local. A run is matched against the
// instructions of the optimised code copy, a fused instruction standing for its parts, and covers
// whole instructions; its other slots keep their words, so a jump into the middle of a run runs the
// rest as the code copy does, and no slot needs a target flag. A run whose last part is JZ performs
// the jump as the instruction would, after its parts.
//
// X(low byte, slots, the run's opcodes in order)
#define VM_PRIVATE_RUNS(X)          \
  X(48, 2, LITERAL, INTADD)         \
  X(49, 2, LITERAL, INTSUB)         \
  X(50, 2, LITERAL, INTMUL)         \
  X(51, 2, LITERAL, INTAND)         \
  X(52, 2, LITERAL, INTOR)          \
  X(53, 2, LITERAL, INTXOR)         \
  X(54, 2, LITERAL, SHL)            \
  X(55, 2, LITERAL, SSHR)           \
  X(56, 2, LITERAL, USHR)           \
  X(57, 2, LITERAL, INTEQ)          \
  X(58, 2, LITERAL, INTNEQ)         \
  X(59, 2, LITERAL, INTGT)          \
  X(86, 2, LITERAL, INTGTE)         \
  X(87, 2, LITERAL, INTLTE)         \
  X(88, 4, COPYVAR, COPYVAR, INTLT, JZ)  \
  X(89, 4, COPYVAR, COPYVAR, INTGT, JZ)  \
  X(90, 4, COPYVAR, COPYVAR, INTLTE, JZ) \
  X(91, 4, COPYVAR, COPYVAR, INTGTE, JZ) \
  X(92, 4, COPYVAR, COPYVAR, INTEQ, JZ)  \
  X(93, 4, COPYVAR, COPYVAR, INTNEQ, JZ) \
  X(94, 4, COPYVAR, LITERAL, INTLT, JZ)

// The opcode word every other opcode word of the run copy whose low byte a private run uses reads:
// no instruction either.
constexpr int32_t VM_RUN_COPY_BLANK = 4;
static_assert(!vmIsInstruction(VM_RUN_COPY_BLANK));

// One private run for the interpreter: Parts are the parts before a closing JZ (all of them when
// there is none), run as a fused instruction is.
template <int... kOps>
struct VMPrivateRun {
  static constexpr int kSlots = sizeof...(kOps);
  static constexpr int kOp[kSlots] = {kOps...};
  static constexpr bool kBranch = kOp[kSlots - 1] == VMOP_JZ;
  template <size_t... I>
  static VMFusedRun<kOp[I]...> partsOf(std::index_sequence<I...>);
  using Parts = decltype(partsOf(std::make_index_sequence<kSlots - (kBranch ? 1 : 0)>()));
  // After the parts before a JZ, its condition is the one word above the depth before the run, so
  // after the jump the depth is the one the run began with.
  static_assert(!kBranch || Parts::kEffect == 1);
  static_assert(Parts::kEffect != kVMVariableEffect);
};

struct VMPrivateRunInfo {
  uint8_t code;
  uint8_t slots;
  uint8_t ops[4];
};
namespace vmfused {
using namespace vmrunop;
#define VM_PRIVATE_TYPE(code, slots, ...)        \
  using Private##code = VMPrivateRun<__VA_ARGS__>; \
  static_assert(Private##code::kSlots == (slots), "run length of private code " #code);
VM_PRIVATE_RUNS(VM_PRIVATE_TYPE)
#undef VM_PRIVATE_TYPE
#define VM_PRIVATE_ROW(code, slots, ...) VMPrivateRunInfo{code, slots, {__VA_ARGS__}},
inline constexpr VMPrivateRunInfo kPrivateRuns[] = {VM_PRIVATE_RUNS(VM_PRIVATE_ROW)};
#undef VM_PRIVATE_ROW
}  // namespace vmfused
inline constexpr const auto& kVMPrivateRuns = vmfused::kPrivateRuns;

// True for the low bytes the private runs use.
constexpr bool vmIsPrivateRunCode(int lowByte) {
  for (const VMPrivateRunInfo& run : kVMPrivateRuns)
    if (run.code == lowByte) return true;
  return false;
}

constexpr bool vmPrivateTableIsSound() {
  for (const VMPrivateRunInfo& run : kVMPrivateRuns) {
    if (vmIsInstruction(run.code) || run.code >= VM_FIRST_FUSED_CODE || run.code == VM_RUN_COPY_BLANK) return false;
    for (int k = 0; k < run.slots; ++k) {
      const int op = run.ops[k];
      // Parts that neither call, return nor jump; a JZ only as the last part, after parts that leave
      // exactly its condition on the stack.
      const bool jump = op >= VMOP_CALL && op <= VMOP_POP_MULTIPLE_RETURN;
      if (!vmIsInstruction(op) || op == VMOP_NOP || op < VMOP_REF || (jump && !(op == VMOP_JZ && k == run.slots - 1)) ||
          (vmStackEffect(op) == kVMVariableEffect && op != VMOP_JZ))
        return false;
    }
  }
  return true;
}
static_assert(vmPrivateTableIsSound(), "private run table");

// Turns `runCode`, a copy of the optimised code copy of `codeWords` words (and its pad words), into
// the run copy: the private runs where they match (whole opcode words, slot by slot, a fused code
// matching as its parts), and
// VM_RUN_COPY_BLANK in every other opcode word whose low byte a private run uses. Only opcode words
// change, so the run copy runs exactly as the code copy from every even code index; from an odd one
// (a slot's opcode word read as an operand) it need not. So it refuses, returning false and leaving
// `runCode` as it was, when a jump or call at an even code index names an odd one: runs that begin
// at an even code index then never reach an odd one.
bool vmPlanRunCopy(int32_t* runCode, int32_t codeWords);
