// The scene VM's instruction set: one list from which the opcode enum, the names, the operand kinds
// and the dispatch tables are generated, so they cannot drift apart.
//
// A program is an array of 32-bit words. An instruction is two words:
//
//     word 2i     opcode word: the low 8 bits select the instruction, the upper 24 bits are ignored
//     word 2i+1   operand: int32, float bits, a word count, a word address, a local index or a code index
//
// A code index is the word index of an opcode word; jumps, calls, function entries and "at op %d"
// messages use code indexes. Memory and the stack are 32-bit words addressed by word index.
// Stack effects below read bottom to top (top last); L[k] is local k, mem[a] memory word a.
#pragma once
#include <cstdint>

// Operand kinds: how the assembler reads an operand and the disassembler prints it.
enum class VMOperandKind : uint8_t {
  None,     // ignored (printed only when not 0)
  Int,      // signed integer
  Float,    // bits of a single-precision float
  Count,    // number of words
  Address,  // word address in memory (static words)
  Local,    // local index relative to the frame base (may be negative)
  Code,     // code index (labels)
  Native,   // word address of the static word holding a native id
  Chars,    // four characters, byte 0 ends on top of the stack
  Version,  // code version
  Statics,  // number of static words
};

// X(code, NAME, operand kind, meaning)
#define VM_OPCODES(X)                                                                          \
  X(0, NOP, None, "nothing")                                                                   \
  X(1, STOREFUNC, None, "0 name(last..first) c -> ; publishes function name at code index c")  \
  X(2, FINDNATIVE, None, "0 sig(last..first) -> id ; looks a native up by signature")           \
  X(3, SETHEAPSIZE, Statics, "creates the memory with n static words and an empty stack")      \
  X(5, VERSIONCHECK, Version, "fails unless the operand is VM_CODE_VERSION")                   \
  X(10, REF, Address, "-> a ; the operand with bits 30, 31 copied from bit 29")                \
  X(11, REFVAR, Local, "-> a ; word address of L[k]")                                          \
  X(12, COPYVAR, Local, "-> L[k]")                                                              \
  X(13, DEREF, None, "a -> mem[a]")                                                             \
  X(14, DEREF_OFFSET, Int, "a -> mem[a+n]")                                                     \
  X(15, DEREF_MULTIPLE, Count, "a -> mem[a] .. mem[a+n-1]")                                     \
  X(16, ASSIGN, None, "a v -> a ; mem[a] := v")                                                 \
  X(17, ASSIGNPOP, None, "a v -> ; mem[a] := v")                                                \
  X(18, ASSIGN_MULTIPLE, Count, "a w1..wn -> a ; mem[a+i-1] := wi")                              \
  X(19, MEMCPY, Count, "d s -> ; copies n words from s to d")                                   \
  X(20, USHR, None, "a b -> a >>> (b & 31)")                                                    \
  X(21, SSHR, None, "a b -> a >> (b & 31)")                                                     \
  X(22, SHL, None, "a b -> a << (b & 31)")                                                      \
  X(25, FTOI, None, "f -> i ; truncates through 64 bits, low 32 bits kept; NaN/huge -> 0")      \
  X(26, ITOF, None, "i -> f")                                                                   \
  X(30, LITERAL, Int, "-> n")                                                                   \
  X(31, LITERAL_CHAR, Chars, "-> b3 b2 b1 b0")                                                  \
  X(32, PUSH_MULTIPLE, Count, "-> n words (contents unchanged)")                                \
  X(33, POP, None, "v ->")                                                                      \
  X(34, POP_MULTIPLE, Count, "n words ->")                                                      \
  X(35, DUP, None, "v -> v v")                                                                  \
  X(36, SWAP, None, "a b -> b a")                                                               \
  X(37, LITERALF, Float, "-> f")                                                                \
  X(40, CALL, Code, "calls code index t; callee frame base = depth + 1")                        \
  X(41, NATIVE, Native, "calls the native whose id is mem[a]")                                  \
  X(42, RETURN, None, "returns; ends the run when no call is in progress")                      \
  X(43, J, Code, "jumps to t")                                                                  \
  X(44, JZ, Code, "c -> ; jumps when c = 0")                                                    \
  X(45, JNZ, Code, "c -> ; jumps when c != 0")                                                  \
  X(46, COPYVAR_LITERAL_INTLT_JZ, Local, "four slots: unless L[k] < n jump to t")               \
  X(47, POP_MULTIPLE_RETURN, Count, "n words -> ; then RETURN")                                 \
  X(60, VECTOR_ADD, None, "a b -> a+b")                                                         \
  X(61, VECTOR_SUB, None, "a b -> a-b")                                                         \
  X(62, VECTOR_MUL, None, "v s -> v*s")                                                         \
  X(63, VECTOR_CROSS, None, "a b -> a x b")                                                     \
  X(64, VECTOR_DOT3, None, "a b -> a.b")                                                        \
  X(65, VECTOR_MAG, None, "v -> |v|")                                                           \
  X(66, VECTOR_NORM, None, "v -> v/|v| (zero stays zero)")                                      \
  X(67, VECTOR_TRANSFORM, None, "v m -> M(v,1)")                                                \
  X(68, NORMAL_TRANSFORM, None, "v m -> M(v,0)")                                                \
  X(70, MATMUL, None, "out a b -> ; out := A B")                                                \
  X(71, MATTRANSLATE, None, "out m x y z -> ; out := M T(x,y,z)")                               \
  X(72, MATSCALE, None, "out m x y z -> ; out := M S(x,y,z)")                                   \
  X(73, MATROTATE, None, "out m angle x y z -> ; out := M R(angle,x,y,z)")                      \
  X(74, MATIDENTITY, None, "out -> ; out := I")                                                 \
  X(75, MATLOOKAT, None, "out m eye target up -> ; matLookAt")                                  \
  X(76, MATBILLBOARD, None, "out m f -> ; matBillboard")                                        \
  X(80, FLOAT_INTERP2, None, "a b t -> a(1-t)+bt")                                              \
  X(81, FLOAT_INTERP4, None, "p0 p1 p2 p3 t -> cubic through p1, p2")                           \
  X(82, VECTOR2_INTERP2, None, "a b t -> per component of 2-vectors")                           \
  X(83, VECTOR2_INTERP4, None, "p0 p1 p2 p3 t -> per component of 2-vectors")                   \
  X(84, VECTOR3_INTERP2, None, "a b t -> per component of vectors")                             \
  X(85, VECTOR3_INTERP4, None, "p0 p1 p2 p3 t -> per component of vectors")                     \
  X(100, INTADD, None, "a b -> a+b (wraps)")                                                    \
  X(101, INTSUB, None, "a b -> a-b (wraps)")                                                    \
  X(102, INTMUL, None, "a b -> a*b (low 32 bits)")                                              \
  X(103, INTDIV, None, "a b -> a/b ; b = 0 leaves a; INT_MIN/-1 = INT_MIN")                     \
  X(104, INTMOD, None, "a b -> a%b ; b = 0 leaves a; x%-1 = 0")                                 \
  X(105, INTGTE, None, "a b -> a>=b")                                                           \
  X(106, INTLTE, None, "a b -> a<=b")                                                           \
  X(107, INTGT, None, "a b -> a>b")                                                             \
  X(108, INTLT, None, "a b -> a<b")                                                             \
  X(109, INTEQ, None, "a b -> a=b")                                                             \
  X(110, INTNEQ, None, "a b -> a!=b")                                                           \
  X(111, INTAND, None, "a b -> a&b")                                                            \
  X(112, INTOR, None, "a b -> a|b")                                                             \
  X(113, INTXOR, None, "a b -> a^b")                                                            \
  X(114, LITERALINTADD, Int, "a -> a+n")                                                        \
  X(115, LITERALINTMULADD, Int, "a b -> a+n*b")                                                 \
  X(116, LITERALINCREMENT, Int, "a -> ; mem[a] += n")                                           \
  X(117, INTMULADD, None, "a b c -> a+b*c")                                                     \
  X(120, FLOATADD, None, "a b -> a+b")                                                          \
  X(121, FLOATSUB, None, "a b -> a-b")                                                          \
  X(122, FLOATMUL, None, "a b -> a*b")                                                          \
  X(123, FLOATDIV, None, "a b -> a/b ; b = 0 divides by FLT_MIN")                               \
  X(125, FLOATGTE, None, "a b -> a>=b (0 for NaN)")                                             \
  X(126, FLOATLTE, None, "a b -> a<=b (0 for NaN)")                                             \
  X(127, FLOATGT, None, "a b -> a>b (0 for NaN)")                                               \
  X(128, FLOATLT, None, "a b -> a<b (0 for NaN)")                                               \
  X(129, FLOATEQ, None, "a b -> a=b (0 for NaN)")                                               \
  X(130, FLOATNEQ, None, "a b -> a!=b (1 for NaN)")

enum VMOpcode : uint8_t {
#define VM_OPCODE_ENUM(code, name, kind, text) VMOP_##name = code,
  VM_OPCODES(VM_OPCODE_ENUM)
#undef VM_OPCODE_ENUM
};

// Codes 134..255 are the optimiser's fused instructions; they are never valid in a loaded program's
// words and run as "unimplemented" until the optimiser defines them.
constexpr int VM_FIRST_FUSED_CODE = 134;
constexpr int VM_LAST_NAMED_CODE = 130;

constexpr int VM_OPCODE_COUNT = 0
#define VM_OPCODE_COUNT_ONE(code, name, kind, text) +1
    VM_OPCODES(VM_OPCODE_COUNT_ONE)
#undef VM_OPCODE_COUNT_ONE
    ;
static_assert(VM_OPCODE_COUNT == 86, "instruction count");

struct VMOpcodeInfo {
  const char* name;  // null for codes that are not instructions
  VMOperandKind kind;
  const char* meaning;
};

// One row per low-byte value 0..255.
struct VMOpcodeTable {
  VMOpcodeInfo rows[256];
  constexpr VMOpcodeTable() : rows{} {
    for (auto& row : rows) row = {nullptr, VMOperandKind::None, nullptr};
#define VM_OPCODE_ROW(code, name, kind, text) rows[code] = {#name, VMOperandKind::kind, text};
    VM_OPCODES(VM_OPCODE_ROW)
#undef VM_OPCODE_ROW
  }
};
inline constexpr VMOpcodeTable kVMOpcodes{};

// True when the low byte of `code` is an instruction (not a fused or unused code).
constexpr bool vmIsInstruction(int code) { return code >= 0 && code < 256 && kVMOpcodes.rows[code].name; }

// The name the stack-range message prints: the table's name for a whole opcode word 0..130, "?" else.
constexpr const char* vmOpcodeName(uint32_t opcodeWord) {
  return opcodeWord <= VM_LAST_NAMED_CODE && kVMOpcodes.rows[opcodeWord].name ? kVMOpcodes.rows[opcodeWord].name
                                                                               : "?";
}

static_assert(!vmIsInstruction(4) && !vmIsInstruction(124) && !vmIsInstruction(131) && vmIsInstruction(130),
              "codes that are not instructions");
