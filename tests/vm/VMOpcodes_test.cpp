// One table over the instruction set: stack and memory in, stack, memory, message and error flag
// out. Every case runs under both dispatch loops.
#include <cfloat>
#include <climits>
#include <cmath>

#include "VMTestSupport.h"
#include "vm/VMOpcodes.h"

namespace {

// Returns the raw 32-bit pattern of a float, so that expected float results can sit in the same
// int32 stack and memory vectors as integers and are compared bit for bit. For example, the ITOF
// case expects fb(-3.0f), and the NaN-free zero results use plain 0, which is the bit pattern of
// +0.0f.
int32_t fb(float f) { return std::bit_cast<int32_t>(f); }

// One row of the table: the statics and body that are assembled into function t, and what the
// stack, log, error flag and memory must look like after one call to it.
struct OpCase {
  // Passed to SCOPED_TRACE, so that any failed expectation inside the loop names the case it came
  // from.
  const char* title;
  // The second argument of loadBody. Declarations are laid out from word 0, so in the DEREF case
  // ".data d 11 22 33" puts 22 at word 1, and REF d+1 then DEREF pushes 22. An empty string means
  // no statics, which gives the stack layout described above the table.
  const char* decls;  // statics (word 0 onward)
  // The instructions of t, one per line. Operands may be decimal, hex, negative, float or
  // symbol+offset, as the cases show.
  const char* body;
  // Compared with stack(s) in full after a successful run. After a failed run it is compared only
  // when it is non-empty: "DEREF_MULTIPLE stops at the first bad word" lists the words pushed
  // before the fault, while "ASSIGN outside memory" leaves the stack unchecked.
  std::vector<int32_t> stack;      // expected stack, bottom first (unchecked when the run fails)
  // A non-empty message must appear somewhere in the log after the run, so a case can give either
  // a full line such as "VM_ASSIGN: Out of bounds 0x00800000 at op 4" or only a fragment such as
  // "outside the stack".
  const char* message;             // expected message (substring), or ""
  // Compared as errorFlag != 0, so a case only says whether the run failed, not which nonzero
  // value the flag took.
  bool error;
  // A prefix of memory compared word by word from memBase[0]; words past its end are not checked.
  // In the ASSIGNPOP case, ".static v 2" with REF v+1 expects {0, 6}: word 0 is untouched and word
  // 1 holds 6.
  std::vector<int32_t> memory;     // expected words from address 0 (optional)
};

// With no statics, memory is 0x800000 words and the stack block starts at word 0: stack word 0 is
// address 1, and local k of a function called with no arguments is address 2 + k.
const OpCase kCases[] = {
    {"NOP", "", "NOP", {}, "", false, {}},
    {"REF copies bit 29 up", "", "REF 5\n REF 0x20000001", {5, int32_t(0xE0000001)}, "", false, {}},
    {"COPYVAR reads a local", "", "LITERAL 9\n COPYVAR 0", {9, 9}, "", false, {}},
    {"REFVAR gives the local's address", "", "LITERAL 9\n REFVAR 0\n DUP\n DEREF", {9, 2, 9}, "", false, {}},
    {"COPYVAR below the stack fails", "", "COPYVAR -2", {}, "VM: Local -2 outside the stack at op 0", true, {}},
    {"REFVAR beyond the stack fails", "", "REFVAR 0x200000", {}, "outside the stack", true, {}},
    {"DEREF", ".data d 11 22 33", "REF d+1\n DEREF", {22}, "", false, {}},
    {"DEREF_OFFSET", ".data d 11 22 33", "REF d\n DEREF_OFFSET 2", {33}, "", false, {}},
    {"DEREF negative fails", "", "LITERAL -1\n DEREF", {}, "VM_CHECK_MEMORY_AREA: Out of bounds 0xFFFFFFFF at op 2", true, {}},
    {"DEREF_OFFSET checks a+n", "", "LITERAL 0x7FFFFF\n DEREF_OFFSET 1", {}, "Out of bounds 0x00800000 at op 2", true, {}},
    {"DEREF_MULTIPLE", ".data d 1 2 3", "REF d\n DEREF_MULTIPLE 3", {1, 2, 3}, "", false, {}},
    {"DEREF_MULTIPLE 0 pushes nothing", "", "LITERAL 7\n LITERAL 0\n DEREF_MULTIPLE 0", {7}, "", false, {}},
    {"DEREF_MULTIPLE stops at the first bad word", "", "LITERAL 0x7FFFFE\n DEREF_MULTIPLE 3",
     {0, int32_t(0xCDCDCDCD)}, "VM_CHECK_MEMORY_AREA: Out of bounds 0x00800000 at op 2", true, {}},
    {"DEREF_MULTIPLE count beyond the stack", "", "LITERAL 0\n DEREF_MULTIPLE 0x200000", {}, "Stack pointer out of range", true, {}},
    {"ASSIGN keeps the address", ".static v", "REF v\n LITERAL 5\n ASSIGN", {0}, "", false, {5}},
    {"ASSIGNPOP", ".static v 2", "REF v+1\n LITERAL 6\n ASSIGNPOP", {}, "", false, {0, 6}},
    {"ASSIGN outside memory", "", "LITERAL 0x800000\n LITERAL 1\n ASSIGN", {}, "VM_ASSIGN: Out of bounds 0x00800000 at op 4", true, {}},
    {"ASSIGNPOP negative", "", "LITERAL -5\n LITERAL 1\n ASSIGNPOP", {}, "VM_ASSIGN: Out of bounds 0xFFFFFFFB at op 4", true, {}},
    {"ASSIGN_MULTIPLE", ".static v 3", "REF v\n LITERAL 1\n LITERAL 2\n LITERAL 3\n ASSIGN_MULTIPLE 3", {0}, "", false, {1, 2, 3}},
    {"ASSIGN_MULTIPLE outside memory", "", "LITERAL 0x7FFFFF\n LITERAL 1\n LITERAL 2\n ASSIGN_MULTIPLE 2", {},
     "VM_MEMCPY: Out of bounds memcpy(0x007FFFFF, 0x00000003, 2) at op 6", true, {}},
    {"ASSIGN_MULTIPLE more words than the stack holds", "", "LITERAL 0\n ASSIGN_MULTIPLE 5", {}, "Stack pointer out of range", true, {}},
    {"MEMCPY", ".data d 1 2 3 0 0 0", "REF d+3\n REF d\n MEMCPY 3", {}, "", false, {1, 2, 3, 1, 2, 3}},
    {"MEMCPY to the last word", "", "LITERAL 0x7FFFFE\n LITERAL 0\n MEMCPY 2", {}, "", false, {}},
    {"MEMCPY one word further", "", "LITERAL 0x7FFFFF\n LITERAL 0\n MEMCPY 2", {},
     "VM_MEMCPY: Out of bounds memcpy(0x007FFFFF, 0x00000000, 2) at op 4", true, {}},
    {"MEMCPY huge count does not wrap", "", "LITERAL 1\n LITERAL 0\n MEMCPY 0x7FFFFFFF", {}, "VM_MEMCPY", true, {}},
    {"USHR", "", "LITERAL -8\n LITERAL 1\n USHR", {0x7FFFFFFC}, "", false, {}},
    {"SSHR", "", "LITERAL -8\n LITERAL 33\n SSHR", {-4}, "", false, {}},
    {"SHL", "", "LITERAL 3\n LITERAL 31\n SHL", {INT32_MIN}, "", false, {}},
    {"FTOI truncates", "", "LITERALF -2.7\n FTOI\n LITERALF 2.9\n FTOI", {-2, 2}, "", false, {}},
    {"FTOI keeps low 32 bits", "", "LITERALF 3e9\n FTOI", {int32_t(3000000000u)}, "", false, {}},
    {"FTOI NaN and huge give 0", "", "LITERALF 0x7FC00000\n FTOI\n LITERALF 1e20\n FTOI\n LITERALF -1e30\n FTOI", {0, 0, 0}, "", false, {}},
    {"ITOF", "", "LITERAL -3\n ITOF", {fb(-3.0f)}, "", false, {}},
    {"LITERAL_CHAR", "", "LITERAL_CHAR \"abcd\"", {'d', 'c', 'b', 'a'}, "", false, {}},
    {"PUSH_MULTIPLE and POP_MULTIPLE", "", "LITERAL 1\n PUSH_MULTIPLE 3\n POP_MULTIPLE 3\n LITERAL 2", {1, 2}, "", false, {}},
    {"POP_MULTIPLE below the stack", "", "POP_MULTIPLE 1", {}, "Stack pointer out of range at     0:    POP_MULTIPLE 0x00000001", true, {}},
    {"PUSH_MULTIPLE beyond the stack", "", "PUSH_MULTIPLE 0x200000", {}, "Stack pointer out of range", true, {}},
    {"POP below the stack ends the run", "", "POP\n LITERAL 1", {}, "Stack pointer out of range at     2:         LITERAL 0x00000001", true, {}},
    {"POP, DUP, SWAP", "", "LITERAL 1\n LITERAL 2\n SWAP\n DUP\n LITERAL 9\n POP", {2, 1, 1}, "", false, {}},
    {"LITERALF", "", "LITERALF 1.5", {fb(1.5f)}, "", false, {}},
    {"VECTOR_ADD", "", "LITERALF 1\n LITERALF 2\n LITERALF 3\n LITERALF 10\n LITERALF 20\n LITERALF 30\n VECTOR_ADD",
     {fb(11), fb(22), fb(33)}, "", false, {}},
    {"VECTOR_SUB", "", "LITERALF 1\n LITERALF 2\n LITERALF 3\n LITERALF 10\n LITERALF 20\n LITERALF 30\n VECTOR_SUB",
     {fb(-9), fb(-18), fb(-27)}, "", false, {}},
    {"VECTOR_MUL", "", "LITERALF 1\n LITERALF 2\n LITERALF 3\n LITERALF 2\n VECTOR_MUL", {fb(2), fb(4), fb(6)}, "", false, {}},
    {"VECTOR_CROSS", "", "LITERALF 1\n LITERALF 0\n LITERALF 0\n LITERALF 0\n LITERALF 1\n LITERALF 0\n VECTOR_CROSS",
     {fb(0), fb(0), fb(1)}, "", false, {}},
    {"VECTOR_DOT3", "", "LITERALF 1\n LITERALF 2\n LITERALF 3\n LITERALF 4\n LITERALF 5\n LITERALF 6\n VECTOR_DOT3", {fb(32)}, "", false, {}},
    {"VECTOR_MAG", "", "LITERALF 3\n LITERALF 0\n LITERALF 4\n VECTOR_MAG", {fb(5)}, "", false, {}},
    {"VECTOR_NORM", "", "LITERALF 3\n LITERALF 0\n LITERALF 4\n VECTOR_NORM", {fb(0.6f), fb(0), fb(0.8f)}, "", false, {}},
    {"VECTOR_NORM of zero", "", "LITERALF 0\n LITERALF 0\n LITERALF 0\n VECTOR_NORM", {0, 0, 0}, "", false, {}},
    {"VECTOR_TRANSFORM", ".static m 16",
     "REF m\n MATIDENTITY\n REF m\n REF m\n LITERALF 5\n LITERALF 6\n LITERALF 7\n MATTRANSLATE\n LITERALF 1\n LITERALF 2\n LITERALF 3\n REF m\n VECTOR_TRANSFORM",
     {fb(6), fb(8), fb(10)}, "", false, {}},
    {"NORMAL_TRANSFORM ignores translation", ".static m 16",
     "REF m\n MATIDENTITY\n REF m\n REF m\n LITERALF 5\n LITERALF 6\n LITERALF 7\n MATTRANSLATE\n LITERALF 1\n LITERALF 2\n LITERALF 3\n REF m\n NORMAL_TRANSFORM",
     {fb(1), fb(2), fb(3)}, "", false, {}},
    {"VECTOR_TRANSFORM matrix outside memory", "", "LITERALF 1\n LITERALF 2\n LITERALF 3\n LITERAL 0x7FFFF8\n VECTOR_TRANSFORM", {},
     "VM_CHECK_MEMORY_AREA: Out of bounds 0x007FFFF8 at op 8", true, {}},
    {"MATIDENTITY and MATSCALE", ".static m 16",
     "REF m\n MATIDENTITY\n REF m\n REF m\n LITERALF 2\n LITERALF 3\n LITERALF 4\n MATSCALE", {}, "", false,
     {fb(2), 0, 0, 0, 0, fb(3), 0, 0, 0, 0, fb(4), 0, 0, 0, 0, fb(1)}},
    {"MATMUL with identity", ".static m 16 \n .static i 16",
     "REF i\n MATIDENTITY\n REF m\n MATIDENTITY\n REF m\n REF m\n LITERALF 2\n LITERALF 2\n LITERALF 2\n MATSCALE\n REF m\n REF i\n REF m\n MATMUL\n REF m\n DEREF", {fb(2)}, "", false, {}},
    {"MATMUL out of memory", "", "LITERAL 0\n LITERAL 0\n LITERAL -1\n MATMUL", {}, "Out of bounds 0xFFFFFFFF at op 6", true, {}},
    {"MATROTATE zero angle keeps the matrix", ".static m 16",
     "REF m\n MATIDENTITY\n REF m\n REF m\n LITERALF 0\n LITERALF 0\n LITERALF 0\n LITERALF 1\n MATROTATE\n REF m\n DEREF", {fb(1)}, "", false, {}},
    {"MATLOOKAT address outside memory", ".static m 16",
     "REF m\n REF m\n LITERAL 0\n LITERAL 0\n LITERAL 0x80000E\n MATLOOKAT", {}, "Out of bounds 0x0080000E", true, {}},
    {"MATBILLBOARD", ".static m 16",
     "REF m\n MATIDENTITY\n REF m\n REF m\n LITERALF 2\n MATBILLBOARD\n REF m\n DEREF", {fb(2)}, "", false, {}},
    {"FLOAT_INTERP2", "", "LITERALF 0\n LITERALF 10\n LITERALF 0.25\n FLOAT_INTERP2", {fb(2.5f)}, "", false, {}},
    {"FLOAT_INTERP4 passes through p1 and p2", "",
     "LITERALF 9\n LITERALF 1\n LITERALF 2\n LITERALF 9\n LITERALF 0\n FLOAT_INTERP4\n LITERALF 9\n LITERALF 1\n LITERALF 2\n LITERALF 9\n LITERALF 1\n FLOAT_INTERP4",
     {fb(1), fb(2)}, "", false, {}},
    {"VECTOR2_INTERP2", "", "LITERALF 0\n LITERALF 4\n LITERALF 8\n LITERALF 0\n LITERALF 0.5\n VECTOR2_INTERP2", {fb(4), fb(2)}, "", false, {}},
    {"VECTOR2_INTERP4 at t=1", "",
     "LITERALF 0\n LITERALF 0\n LITERALF 1\n LITERALF 2\n LITERALF 3\n LITERALF 4\n LITERALF 0\n LITERALF 0\n LITERALF 1\n VECTOR2_INTERP4",
     {fb(3), fb(4)}, "", false, {}},
    {"VECTOR3_INTERP2", "", "LITERALF 0\n LITERALF 0\n LITERALF 0\n LITERALF 2\n LITERALF 4\n LITERALF 6\n LITERALF 0.5\n VECTOR3_INTERP2",
     {fb(1), fb(2), fb(3)}, "", false, {}},
    {"VECTOR3_INTERP4 at t=0", "",
     "LITERALF 9\n LITERALF 9\n LITERALF 9\n LITERALF 1\n LITERALF 2\n LITERALF 3\n LITERALF 7\n LITERALF 7\n LITERALF 7\n LITERALF 5\n LITERALF 5\n LITERALF 5\n LITERALF 0\n VECTOR3_INTERP4",
     {fb(1), fb(2), fb(3)}, "", false, {}},
    {"INTADD wraps", "", "LITERAL 0x7FFFFFFF\n LITERAL 1\n INTADD", {INT32_MIN}, "", false, {}},
    {"INTSUB wraps", "", "LITERAL 0x80000000\n LITERAL 1\n INTSUB", {INT32_MAX}, "", false, {}},
    {"INTMUL low bits", "", "LITERAL 0x10000\n LITERAL 0x10001\n INTMUL", {0x10000}, "", false, {}},
    {"INTDIV truncates", "", "LITERAL -7\n LITERAL 2\n INTDIV", {-3}, "", false, {}},
    {"INTDIV by 0 leaves the dividend", "", "LITERAL 7\n LITERAL 0\n INTDIV", {7}, "", false, {}},
    {"INTDIV INT_MIN by -1", "", "LITERAL 0x80000000\n LITERAL -1\n INTDIV", {INT32_MIN}, "", false, {}},
    {"INTMOD sign of the dividend", "", "LITERAL -7\n LITERAL 2\n INTMOD", {-1}, "", false, {}},
    {"INTMOD by 0 leaves the dividend", "", "LITERAL 7\n LITERAL 0\n INTMOD", {7}, "", false, {}},
    {"INTMOD by -1", "", "LITERAL 0x80000000\n LITERAL -1\n INTMOD", {0}, "", false, {}},
    {"int comparisons", "",
     "LITERAL -1\n LITERAL 1\n INTGTE\n LITERAL 1\n LITERAL 1\n INTLTE\n LITERAL 2\n LITERAL 1\n INTGT\n LITERAL -1\n LITERAL 1\n INTLT\n LITERAL 3\n LITERAL 3\n INTEQ\n LITERAL 3\n LITERAL 3\n INTNEQ",
     {0, 1, 1, 1, 1, 0}, "", false, {}},
    {"bitwise", "", "LITERAL 12\n LITERAL 10\n INTAND\n LITERAL 12\n LITERAL 10\n INTOR\n LITERAL 12\n LITERAL 10\n INTXOR", {8, 14, 6}, "", false, {}},
    {"LITERALINTADD wraps", "", "LITERAL 0x7FFFFFFF\n LITERALINTADD 2", {INT32_MIN + 1}, "", false, {}},
    {"LITERALINTMULADD", "", "LITERAL 100\n LITERAL 3\n LITERALINTMULADD 4", {112}, "", false, {}},
    {"INTMULADD", "", "LITERAL 1\n LITERAL 2\n LITERAL 3\n INTMULADD", {7}, "", false, {}},
    {"LITERALINCREMENT", ".data d 5", "REF d\n LITERALINCREMENT -7", {}, "", false, {-2}},
    {"LITERALINCREMENT outside memory", "", "LITERAL 0x800000\n LITERALINCREMENT 1", {}, "VM_CHECK_MEMORY_AREA: Out of bounds 0x00800000 at op 2", true, {}},
    {"float arithmetic", "", "LITERALF 1.5\n LITERALF 2\n FLOATADD\n LITERALF 1.5\n LITERALF 2\n FLOATSUB\n LITERALF 1.5\n LITERALF 2\n FLOATMUL\n LITERALF 3\n LITERALF 2\n FLOATDIV",
     {fb(3.5f), fb(-0.5f), fb(3.0f), fb(1.5f)}, "", false, {}},
    {"FLOATDIV by zero divides by FLT_MIN", "", "LITERALF 1\n LITERALF 0\n FLOATDIV\n LITERALF 5\n LITERALF -0.0\n FLOATDIV\n LITERALF 0\n LITERALF 0\n FLOATDIV",
     {fb(1.0f / FLT_MIN), fb(INFINITY), 0}, "", false, {}},
    {"float comparisons", "",
     "LITERALF 1\n LITERALF 2\n FLOATGTE\n LITERALF 1\n LITERALF 2\n FLOATLTE\n LITERALF 1\n LITERALF 2\n FLOATGT\n LITERALF 1\n LITERALF 2\n FLOATLT\n LITERALF 2\n LITERALF 2\n FLOATEQ\n LITERALF 2\n LITERALF 2\n FLOATNEQ",
     {0, 1, 0, 1, 1, 0}, "", false, {}},
    {"NaN comparisons", "",
     "LITERALF 0x7FC00000\n LITERALF 1\n FLOATGTE\n LITERALF 0x7FC00000\n LITERALF 1\n FLOATLTE\n LITERALF 1\n LITERALF 0x7FC00000\n FLOATGT\n LITERALF 1\n LITERALF 0x7FC00000\n FLOATLT\n LITERALF 0x7FC00000\n LITERALF 0x7FC00000\n FLOATEQ\n LITERALF 0x7FC00000\n LITERALF 1\n FLOATNEQ",
     {0, 0, 0, 0, 0, 1}, "", false, {}},
    {"not an instruction", "", ".word 4 0", {}, "SOp 4 unimplemented", true, {}},
    {"upper bits count in the message", "", "LITERAL 1\n .word 0x104 0", {}, "Op 260 unimplemented", true, {}},
    {"upper bits are ignored in dispatch", "", ".word 0x100001E 5", {5}, "", false, {}},  // low byte 0x1E: LITERAL
    {"the last code below the fused ones", "", ".word 133 0", {}, "Op 133 unimplemented", true, {}},
    {"jump outside the code", "", "J 1000000", {}, "VM: Jump target 1000000 out of bounds at op 0", true, {}},
    {"negative jump", "", "LITERAL 0\n JZ -2", {}, "VM: Jump target -2 out of bounds at op 2", true, {}},
    {"call outside the code", "", "CALL 0x7FFFFFFF", {}, "VM: Jump target 2147483647 out of bounds at op 0", true, {}},
    {"native id word outside memory", "", "NATIVE -1", {}, "VM_CHECK_MEMORY_AREA: Out of bounds 0xFFFFFFFF at op 0", true, {}},
    {"native id out of range", ".data id -1", "NATIVE id", {}, "Invalid native function call (-1)", true, {}},
};

// Combines the VMTest helpers (loadBody, lines, logged, stack) with a VMDispatch parameter, so the
// same table runs once under each dispatch loop.
class VMOpcodeTable : public VMTest, public ::testing::WithParamInterface<VMDispatch> {};

// All cases run inside a single test per dispatch loop, and every case loads its own fresh
// VMState.
TEST_P(VMOpcodeTable, EveryCase) {
  // setDispatch is a static setting that the execution engine shares, so it is set before any case
  // runs and put back after the loop ends.
  CVMExec::setDispatch(GetParam());
  for (const OpCase& c : kCases) {
    SCOPED_TRACE(c.title);
    // Clears messages left by the previous case, so that a message check cannot be satisfied by an
    // earlier case's output.
    lines().clear();
    // An assembly error would make the run meaningless. ASSERT_EQ stops the whole test there, and
    // the remaining cases are not run.
    VMState* s = loadBody(c.body, c.decls);
    ASSERT_EQ(s->errorFlag, 0) << allLines();
    // Clears the log a second time, so only messages written during execution are searched, not
    // those from loading.
    lines().clear();
    // Expected to return true for every case, including those that fail. A fault is reported only
    // through errorFlag and the log, not through this return value.
    EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
    EXPECT_EQ(s->errorFlag != 0, c.error) << allLines();
    // The stack is skipped only for a failing case with an empty expectation. A failing case that
    // lists words still has them checked.
    if (!c.error || !c.stack.empty()) {
      EXPECT_EQ(stack(s), c.stack);
    }
    // An empty message string means the log is not searched at all.
    if (*c.message) {
      EXPECT_TRUE(logged(c.message)) << "missing: " << c.message << "\n" << allLines();
    }
    // Memory words are compared even after a failed run, so a case could check what was written
    // before the fault.
    for (size_t i = 0; i < c.memory.size(); ++i) EXPECT_EQ(s->memBase[i], c.memory[i]) << "word " << i;
    // Each case destroys its own state before the next one loads, so no memory or stack carries
    // over between cases.
    vmDestroy(s);
  }
  // Leaves the shared dispatch setting on ComputedGoto for whatever runs after this test,
  // whichever parameter this instance used.
  CVMExec::setDispatch(VMDispatch::ComputedGoto);
}

// Instantiates the table twice. The lambda names each instance by its loop, so failures show up as
// BothLoops/VMOpcodeTable.EveryCase/Switch or .../ComputedGoto.
INSTANTIATE_TEST_SUITE_P(BothLoops, VMOpcodeTable, ::testing::Values(VMDispatch::Switch, VMDispatch::ComputedGoto),
                         [](const auto& info) { return info.param == VMDispatch::Switch ? "Switch" : "ComputedGoto"; });

// Every code that is no instruction fails with the unimplemented message and nothing else (codes
// from VM_FIRST_FUSED_CODE on are the fused instructions).
TEST_F(VMTest, EveryNonInstructionCodeFails) {
  // Only codes below VM_FIRST_FUSED_CODE are tried. Codes from there on are fused instructions and
  // would not fail.
  for (int code = 0; code < VM_FIRST_FUSED_CODE; ++code) {
    // vmIsInstruction decides which codes are real. Only the gaps between them are expected to
    // fail.
    if (vmIsInstruction(code)) continue;
    lines().clear();
    // ".word code 0" emits the raw opcode word followed by a zero operand as the one slot of t,
    // bypassing the mnemonic table.
    VMState* s = loadBody(".word " + std::to_string(code) + " 0");
    // Loading must succeed even for a code that is no instruction, so the failure checked below
    // comes from execution only.
    ASSERT_EQ(s->errorFlag, 0);
    vmExecuteFunction(s, "V t()", 0);
    // The flag must be exactly 1 here, a stricter check than the table's errorFlag != 0.
    EXPECT_EQ(s->errorFlag, 1) << code;
    // The message carries the code in decimal. For code 4 it must contain "Op 4 unimplemented",
    // the same fragment the "not an instruction" table case finds inside its longer expected text.
    EXPECT_TRUE(logged("Op " + std::to_string(code) + " unimplemented")) << code;
    // Frees the state for this code before the next code is loaded.
    vmDestroy(s);
  }
}

}  // namespace
