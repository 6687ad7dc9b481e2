// vmasm: text to words, words to text, errors; named constants and function frames; the
// command line.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "VMTestSupport.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VMOpcodes.h"

namespace {

// Each operand form is checked against words written out by hand, and .raw makes the words hold
// nothing but the instructions and the .word. Statics are laid out in order: a takes addresses 0
// and 1, so b starts at 2 and REF b+1 gives 3. The label start names word 0, so J start gives 0,
// and NATIVE a takes a's address, 0.
TEST(VMAsm, OperandForms) {
  std::string error;
  const std::vector<int32_t> w = vmasm::assemble(R"asm(
.raw
.static a 2
.data b 1 2.5 'c'
start: LITERAL -5          ; a comment
    LITERALF 1             ; an integer in a float operand is converted
    LITERALF 0x7FC00000    ; hex in a float operand is the raw bits
    LITERALF 2e3
    LITERALF 1f
    LITERAL_CHAR "abcd"
    LITERAL 'x'
    REF b+1
    J start
    NATIVE a
    .word 0x12345678
)asm",
                                                 &error);
  ASSERT_FALSE(w.empty()) << error;
  // LITERAL_CHAR packs its four characters with the first in the lowest byte. Float operands are
  // compared as bit patterns, so the integer 1 and the suffixed 1f must give exactly the word of
  // 1.0f.
  const std::vector<int32_t> expected = {
      VMOP_LITERAL,      -5,
      VMOP_LITERALF,     std::bit_cast<int32_t>(1.0f),
      VMOP_LITERALF,     0x7FC00000,
      VMOP_LITERALF,     std::bit_cast<int32_t>(2000.0f),
      VMOP_LITERALF,     std::bit_cast<int32_t>(1.0f),
      VMOP_LITERAL_CHAR, 'a' | 'b' << 8 | 'c' << 16 | 'd' << 24,
      VMOP_LITERAL,      'x',
      VMOP_REF,          3,
      VMOP_J,            0,
      VMOP_NATIVE,       0,
      0x12345678};
  EXPECT_EQ(w, expected);
}

// These words have no program's shape, so they are listed raw. Each instruction fills two words,
// and the trailing comment gives the index of its first word. RETURN's zero operand is not
// written. The pair at 4 is no instruction, so both of its words appear as .word, and the lone
// last word at 8 is written by itself.
TEST(VMAsm, DisassemblyListing) {
  const std::vector<int32_t> w = {VMOP_LITERALF, std::bit_cast<int32_t>(0.5f), VMOP_CALL, 6, 0x104, 0, VMOP_RETURN, 0, 77};
  EXPECT_EQ(vmasm::disassemble(w),
            ".raw\n"
            "    LITERALF 0.5               ; 0\n"
            "    CALL 6                     ; 2\n"
            "    .word 0x00000104 0x00000000 ; 4\n"
            "    RETURN                     ; 6\n"
            "    .word 0x0000004d ; 8\n");
}

TEST(VMAsm, DisassemblyReassemblesToTheSameWords) {
  std::string error;
  const std::vector<int32_t> w = vmasm::assemble(R"asm(
.native n "I add(I,I)"
.string s "hi"
.data f -0.0 1e-40 3.25
.func "V t()"
    LITERALF -0.0
    LITERALF 1e-40
    LITERAL -7
    NATIVE n
    SWAP 3
    POP_MULTIPLE_RETURN 2
)asm",
                                                 &error);
  ASSERT_FALSE(w.empty()) << error;
  const std::string text = vmasm::disassemble(w);
  EXPECT_EQ(vmasm::assemble(text, &error), w) << error << "\n" << text;
  // Odd word counts and words that are no instructions too.
  const std::vector<int32_t> odd = {5, 7, -1, -1, VMOP_J, 0, 9};
  // Seven words, so the last has no partner; even without an error string, assembling the listing
  // must give them back word for word.
  EXPECT_EQ(vmasm::assemble(vmasm::disassemble(odd)), odd);
}

// Each case must fail and give no words, and its error must contain the expected text. A substring
// check lets a case pin only the part it cares about, such as the line number or the cause.
TEST(VMAsm, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"NOP\nFROB 3", "line 2: unknown instruction FROB"},
      {"NOP\n  J nowhere", "line 2: unknown name 'nowhere'"},
      {"NOP\n\n  REF nothing+2", "line 3: unknown name 'nothing'"},
      {".export \"V f()\" nolabel", "line 1: unknown name 'nolabel'"},
      {".bogus", "line 1: unknown directive .bogus"},
      {"PUSHTEXT \"abc", "line 1: unterminated quote"},
      {"LITERAL_CHAR \"abcde\"", "too many characters"},
      {"LITERAL 1 2", "too many operands"},
      {"LITERAL 0x1FFFFFFFF", "bad operand"},
      {".native n", ".native name \"signature\""},
      {"a:\n NOP\na:\n NOP", "line 3: 'a' is declared twice (first on line 1)"},
      {".static s\n.data s 1", "line 2: 's' is declared twice (first on line 1)"},
      {".static s\ns: NOP", "line 2: 's' is declared twice"},
      // Integer operands written like floats.
      {"LITERAL 2e3", "line 1: LITERAL takes an integer operand, not '2e3' (a float is pushed with LITERALF)"},
      {"LITERAL 1.5", "LITERAL takes an integer operand, not '1.5'"},
      {"PUSH_MULTIPLE 1f", "PUSH_MULTIPLE takes an integer operand, not '1f'"},
      {"LITERALINTADD -0.5", "LITERALINTADD takes an integer operand"},
      {".static s 2e3", "the word count is an integer, not '2e3'"},
      {".word 1f", "a word is an integer, not '1f'"},
      // Constants.
      {".equ N 3\n.equ N 4", "line 2: 'N' is declared twice (first on line 1)"},
      {".equ N 3\nN: NOP", "line 2: 'N' is declared twice"},
      {".equ X Y", "line 1: .equ: no constant 'Y' is defined above"},
      {".equ 9x 1", ".equ: '9x' is not a name"},
      {".equ F 1.5\nLITERAL F", "line 2: LITERAL takes an integer operand, not '1.5'"},
      {".equ F 1.5\nLITERAL F+1", "line 2: an offset is an integer, not '1.5'"},
      {".equ S \"ab\"", ".equ takes a number or one character"},
      {"LITERAL N\n.equ N 1", "line 1: unknown name 'N'"},
      {"J top+2\ntop: NOP", "line 1: a jump target is a label, without an offset"},
      // Frames.
      {"f:\n.args a\n  RETURN", "line 3: RETURN would leave the function's 1 frame words on the caller's stack: write RET"},
      {"f:\n.locals a b\n  POP_MULTIPLE_RETURN 1", "line 3: POP_MULTIPLE_RETURN 1 in a function whose frame holds 2 words"},
      {"f:\n.args a\n  RETV", "line 3: RETV in a function without .result"},
      {"NOP\n  RET", "line 2: RET outside a function"},
      {".func \"V f()\"\n  NOP\n.endfunc\n  RET", "line 4: RET outside a function"},
      {".func \"V f()\"\n  RET\n.startup\n  RET", "line 4: RET outside a function"},
      {".func \"V f()\"\n  RETV", "line 2: RETV in a function without .result"},
      {".func \"V f(I,I)\"\n.args a\n  RET", "line 2: the function names 1 argument but \"V f(I,I)\" takes 2"},
      {".func \"V f(I,Vector3)\"\n.args a b c\n  RET", "the function names 3 arguments but \"V f(I,Vector3)\" takes 4"},
      {".func \"I f()\"\n.result r\n  RET", "line 2: a published function has no result word"},
      {"f:\n.args a\n  COPYVAR b", "line 3: unknown local 'b' (declare it with .args, .result or .locals)"},
      {"f:\n.args a\n.locals a", "line 3: 'a' is declared twice in this function"},
      {".equ K 1\nf:\n.args K", "line 3: local 'K' has the name of a constant"},
      {"f:\n.locals v[0]", "local 'v' needs at least one word"},
      {"f:\n.args a\n  RET\ng:\n  COPYVAR a\n.endfunc\n  COPYVAR a", "line 7: unknown local 'a'"},
      {"f:\n.result r\n.result s", "line 3: a function has one result word"},
      {"f:\n.args n\n  LITERAL n", "line 3: 'n' is a local: read it with COPYVAR n, take its address with REFVAR n"},
  };
  // error is fresh for each case, so a message left from an earlier case cannot satisfy a later
  // search.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(vmasm::assemble(c.text, &error).empty()) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
}

// A constant is replaced by its value wherever a number goes. BASS2 is VIS_BASS+2 = 102, so
// BASS2-3 gives 99. HALF keeps its float, RAW's hex stays raw float bits, and WORDS, an integer,
// is converted for LITERALF and used as a count by .static and PUSH_MULTIPLE. Both texts must give
// identical words.
TEST(VMAsm, ConstantsStandForTheirValues) {
  std::string error;
  const std::vector<int32_t> named = vmasm::assemble(R"asm(
.equ VIS_BASS 100
.equ BASS2 VIS_BASS+2
.equ HALF 0.5
.equ RAW 0x3F800000
.equ CH 'z'
.equ WORDS 3
.static v WORDS
.data d HALF CH BASS2
    LITERAL VIS_BASS
    LITERAL BASS2-3
    LITERALF HALF
    LITERALF RAW
    LITERALF WORDS
    LITERAL CH
    PUSH_MULTIPLE WORDS
    REF v+2
    .word VIS_BASS
)asm",
                                                     &error);
  ASSERT_FALSE(named.empty()) << error;
  const std::vector<int32_t> plain = vmasm::assemble(R"asm(
.static v 3
.data d 0.5 'z' 102
    LITERAL 100
    LITERAL 99
    LITERALF 0.5
    LITERALF 0x3F800000
    LITERALF 3
    LITERAL 'z'
    PUSH_MULTIPLE 3
    REF v+2
    .word 100
)asm",
                                                     &error);
  EXPECT_EQ(named, plain) << error;
}

// The fixture reuses VMTest's helpers load, allLines and stack to run assembled programs in the
// VM.
class VMAsmFrames : public VMTest {};

// A function with named arguments, result and locals, called with a result word: the caller's
// stack holds exactly the result afterwards, and the words are what the numeric form gives.
TEST_F(VMAsmFrames, NamedSlotsAndComputedReturn) {
  // The numeric text below shows the frame layout. mix's arguments a and b sit at -2 and -1, and
  // the caller's result word r sits at -3. The locals t, v[0..2] and u sit at 0, 1 to 3 and 4, so
  // .locals reserves 5 words and v+2 is 3. RETV stores the top into r and pops the 5 locals and
  // the 2 arguments, which leaves r for the caller.
  const char* named = R"asm(
.equ SCALE 10
.static out 2
.func "V t()"
.locals keep
    REFVAR keep
    LITERAL 77
    ASSIGNPOP
    PUSH_MULTIPLE 1       ; result word of mix
    LITERAL 3
    LITERAL 4
    CALL mix
    REF out               ; the result is on top
    SWAP
    ASSIGNPOP
    REF out+1             ; the caller's local is intact
    COPYVAR keep
    ASSIGNPOP
    RET
; I mix(I a, I b): (a * SCALE + b) through two locals, one of three words.
mix:
.args a b
.result r
.locals t v[3] u
    COPYVAR a
    LITERAL SCALE
    INTMUL
    REFVAR t
    SWAP
    ASSIGNPOP
    REFVAR v+2
    COPYVAR b
    ASSIGNPOP
    REFVAR u
    LITERAL -1
    ASSIGNPOP
    COPYVAR t
    COPYVAR v+2
    INTADD
    RETV
)asm";
  // The hand-written equivalent: keep becomes slot 0 and t's RET becomes POP_MULTIPLE_RETURN 1.
  // SCALE becomes 10. RETV becomes REFVAR -3, SWAP, ASSIGNPOP, POP_MULTIPLE_RETURN 7.
  const char* numeric = R"asm(
.static out 2
.func "V t()"
    PUSH_MULTIPLE 1
    REFVAR 0
    LITERAL 77
    ASSIGNPOP
    PUSH_MULTIPLE 1
    LITERAL 3
    LITERAL 4
    CALL mix
    REF out
    SWAP
    ASSIGNPOP
    REF out+1
    COPYVAR 0
    ASSIGNPOP
    POP_MULTIPLE_RETURN 1
mix:
    PUSH_MULTIPLE 5
    COPYVAR -2
    LITERAL 10
    INTMUL
    REFVAR 0
    SWAP
    ASSIGNPOP
    REFVAR 3
    COPYVAR -1
    ASSIGNPOP
    REFVAR 4
    LITERAL -1
    ASSIGNPOP
    COPYVAR 0
    COPYVAR 3
    INTADD
    REFVAR -3
    SWAP
    ASSIGNPOP
    POP_MULTIPLE_RETURN 7
)asm";
  std::string error;
  const std::vector<int32_t> words = vmasm::assemble(named, &error);
  ASSERT_FALSE(words.empty()) << error;
  EXPECT_EQ(words, vmasm::assemble(numeric, &error)) << error;

  // out is the first static, so it occupies memBase[0] and memBase[1]. mix returns 3 * 10 + 4 =
  // 34. keep still holds 77 after the call because mix's frame was popped exactly.
  VMState* s = load(named);
  ASSERT_FALSE(s->errorFlag) << allLines();
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_FALSE(s->errorFlag) << allLines();
  EXPECT_TRUE(stack(s).empty());  // every frame removed exactly
  EXPECT_EQ(s->memBase[0], 34);
  EXPECT_EQ(s->memBase[1], 77);
  vmDestroy(s);
}

// The reference's examples assemble, and the complete one runs as it says: angle grows by
// bass * 2.5 per step and wraps at 2 pi, and every call leaves the stack empty.
TEST_F(VMAsmFrames, ReadmeExamples) {
  // The README is read from the source tree. Every fenced vmasm block is collected, the fence
  // lines left out; other lines and fences in other languages are skipped.
  std::ifstream readme(std::string(VIRELUMA_SOURCE_DIR) + "/tools/vmasm/README.md");
  ASSERT_TRUE(readme) << "tools/vmasm/README.md";
  std::vector<std::string> blocks;
  std::string line, block;
  bool inBlock = false;
  while (std::getline(readme, line)) {
    if (line == "```vmasm") inBlock = true, block.clear();
    else if (inBlock && line == "```") inBlock = false, blocks.push_back(block);
    else if (inBlock) block += line + "\n";
  }
  ASSERT_FALSE(blocks.empty());
  // The examples call these two natives, so they are registered before loading; visGetFloat
  // returns its integer argument divided by 100.
  vmsAddNative("F visGetFloat(I)", [](VMState* st) { vmPushFloat(st, static_cast<float>(vmPopInt(st)) / 100.0f); }, false);
  vmsAddNative("F sin(F)", [](VMState* st) { vmPushFloat(st, std::sin(vmPopFloat(st))); }, false);
  for (const std::string& text : blocks) {
    std::string error;
    EXPECT_FALSE(vmasm::assemble(text, &error).empty()) << error << "\n" << text;
  }
  // Only the first block is run, as the complete program. Each step adds 2.525 to the float in
  // memBase[0], and the third sum, 7.575, is past 2 pi, so it wraps to 7.575 - 6.2831853, about
  // 1.292.
  VMState* s = load(blocks[0]);
  ASSERT_FALSE(s->errorFlag) << allLines();
  for (float expected : {2.525f, 5.05f, 7.575f - 6.2831853f}) {
    EXPECT_TRUE(vmExecuteFunction(s, "V step()", 0));
    ASSERT_FALSE(s->errorFlag) << allLines();
    EXPECT_TRUE(stack(s).empty());
    EXPECT_NEAR(asFloat(s->memBase[0]), expected, 1e-4f);
  }
  vmDestroy(s);
}

// A published function with arguments: the engine passes them and reserves no result word.
TEST_F(VMAsmFrames, PublishedFunctionWithArguments) {
  VMState* s = load(R"asm(
.static sum
.func "V mouseEvent(I,I,I)"
.args button x y
    REF sum
    COPYVAR x
    COPYVAR y
    INTADD
    COPYVAR button
    INTADD
    ASSIGNPOP
    POP_MULTIPLE_RETURN      ; counted by the assembler
.endfunc
.func "I total()"
    REF sum
    DEREF
    RETURN
)asm");
  ASSERT_FALSE(s->errorFlag) << allLines();
  // button 1, x 20 and y 300 give sum = 20 + 300 + 1 = 321. POP_MULTIPLE_RETURN without an operand
  // pops the three argument words, and the engine reserves no result word, so the stack ends
  // empty.
  EXPECT_TRUE(vma_executeArgs(s, "V mouseEvent(I,I,I)", 1, 20, 300));
  EXPECT_FALSE(s->errorFlag) << allLines();
  EXPECT_TRUE(stack(s).empty());
  EXPECT_EQ(s->memBase[0], 321);
  vmDestroy(s);
}

// A published function without .args, .result or .locals is a function all the same: RET (also
// after a label inside it) removes the words its signature passes, none for "V step()", one for
// "V keyEvent(I)", and both run with the stack left empty.
TEST_F(VMAsmFrames, RetInPublishedFunctionWithoutDeclarations) {
  const char* text = R"asm(
.static count
.static key
.func "V step()"
    REF count
    DEREF
    LITERAL 2
    INTLT
    JNZ bump
    RET                   ; count stays at 2
bump:
    REF count
    REF count
    DEREF
    LITERAL 1
    INTADD
    ASSIGNPOP
    RET
.func "V keyEvent(I)"
    REF key
    COPYVAR -1
    ASSIGNPOP
    RET
)asm";
  // numeric is the text with each RET, in order, replaced by POP_MULTIPLE_RETURN and the number of
  // words its function's signature passes: 0 and 0 for the two in "V step()", and 1 for "V
  // keyEvent(I)".
  std::string numeric = text;
  for (const char* count : {"0", "0", "1"}) {
    // find locates the first remaining "    RET". The four leading spaces stop it from matching
    // inside an earlier "    POP_MULTIPLE_RETURN", and + 4 skips them so that only the three
    // letters RET are replaced.
    const size_t at = numeric.find("    RET") + 4;
    numeric.replace(at, 3, std::string("POP_MULTIPLE_RETURN ") + count);
  }
  std::string error;
  const std::vector<int32_t> words = vmasm::assemble(text, &error);
  ASSERT_FALSE(words.empty()) << error;
  EXPECT_EQ(words, vmasm::assemble(numeric, &error)) << error;

  VMState* s = load(text);
  ASSERT_FALSE(s->errorFlag) << allLines();
  // count starts at 0. The first two steps find it below 2 and bump it to 1 and then 2. The third
  // finds 2 < 2 false, takes the first RET and leaves it at 2.
  for (int32_t expected : {1, 2, 2}) {
    EXPECT_TRUE(vmExecuteFunction(s, "V step()", 0));
    ASSERT_FALSE(s->errorFlag) << allLines();
    EXPECT_TRUE(stack(s).empty());
    EXPECT_EQ(s->memBase[0], expected);
  }
  // COPYVAR -1 reads keyEvent's one argument, so 65 lands in key, the second static.
  EXPECT_TRUE(vma_executeArgs(s, "V keyEvent(I)", 65));
  EXPECT_FALSE(s->errorFlag) << allLines();
  EXPECT_TRUE(stack(s).empty());
  EXPECT_EQ(s->memBase[1], 65);
  vmDestroy(s);
}

// Programs laid out by the assembler come back with their names; the text always assembles to
// the same words, and anything else is listed raw.
TEST(VMAsm, DisassemblyKeepsNames) {
  struct Case {
    const char* text;
    std::vector<const char*> expected;
  };
  // The listing names statics by a letter and their address. buf at 0 becomes w0, greeting after
  // its 4 words becomes s4, and table becomes d12, so the string took 8 words. Natives keep their
  // names, and a second one with the same signature gets _2. Published and exported functions are
  // labelled by the names in their signatures, so helper comes back as again, and other labels
  // become L names.
  const Case cases[] = {
      {R"asm(
.static buf 4
.string greeting "hi; \"x\""
.data table 1 -3 2.5
.native sin "F sin(F)"
.native sine "F sin(F)"
.func "V init()"
    LITERALF 0.5
    NATIVE sin
    REF table+2
    REF buf
    CALL helper
    RETURN
.export "V again()" helper
helper:
    JZ done
    NATIVE sine
done:
    RETURN
.startup
    LITERAL 1
again: JNZ again
)asm",
       {".static w0 4\n", ".string s4 \"hi; \\\"x\\\"\"\n", ".data d12 1 -3 2.5\n", ".native sin \"F sin(F)\"\n",
        ".native sin_2 \"F sin(F)\"\n", ".export \"V init()\" init\n", ".export \"V again()\" again\n", "init:\n",
        "NATIVE sin ", "NATIVE sin_2 ", "REF d12+2 ", "REF w0 ", "CALL again ", "JZ L", ".startup\n", "JNZ L"}},
      {".noversion\n.func \"V step()\"\n  RETURN\n", {".noversion\n", "step:\n"}},
      {".raw\n  LITERAL 1\n  J 0\n", {".raw\n"}},                         // no start-up block
      {".raw\n  VERSIONCHECK 7\n  SETHEAPSIZE 0\n  RETURN\n  J 0\n", {".raw\n"}},  // foreign version
      {".raw\n  J 3\n  SETHEAPSIZE 0\n  RETURN\n  J 2\n", {".raw\n"}},    // jump into the header
      {".raw\n  .word 1 2 3\n", {".raw\n"}},                                // odd length
  };
  // The last four cases are not laid out as the assembler lays out programs, so only .raw is
  // expected. Every case's listing must still reassemble to the same words.
  for (const Case& c : cases) {
    std::string error;
    const std::vector<int32_t> w = vmasm::assemble(c.text, &error);
    ASSERT_FALSE(w.empty()) << c.text << error;
    const std::string text = vmasm::disassemble(w);
    for (const char* e : c.expected) EXPECT_NE(text.find(e), std::string::npos) << e << " in\n" << text;
    EXPECT_EQ(vmasm::assemble(text, &error), w) << error << "\n" << text;
  }
}

// Random programs written as text (statics, natives, published functions, labels and jumps in
// the code and the start-up section, every instruction with random operands): the disassembly of
// each is named, not raw, and assembles back into the same words.
TEST(VMAsm, DisassemblyRoundTripsRandomPrograms) {
  // The fixed seed makes every round reproducible. Instructions whose operand kind is Code are
  // left out of the random pool because their operand must be a label; they are written separately
  // with L names.
  std::mt19937 rng(1234);
  std::vector<int> codes;
  for (int c = 0; c < 256; ++c)
    if (vmIsInstruction(c) && kVMOpcodes.rows[c].kind != VMOperandKind::Code) codes.push_back(c);
  const char* signatures[] = {"F sin(F)", "V texBind(I,I)", "I xmlInt(*I,I)", "V a()", "F rand()"};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int statics = static_cast<int>(rng() % 4);
    for (int k = 0; k < statics; ++k) {
      switch (rng() % 3) {
        case 0: text += ".static s" + std::to_string(k) + " " + std::to_string(rng() % 5) + "\n"; break;
        case 1: text += ".data s" + std::to_string(k) + " " + std::to_string(static_cast<int32_t>(rng())) + " 1.25\n"; break;
        default: text += ".string s" + std::to_string(k) + " \"t" + std::to_string(k) + "\"\n";
      }
    }
    for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k)
      text += ".native n" + std::to_string(k) + " \"" + signatures[rng() % 5] + "\"\n";
    // Every jump names one of L0 to L(labels-1).
    const int labels = 1 + static_cast<int>(rng() % 5);
    const int lines = 4 + static_cast<int>(rng() % 30);
    int placed = 0;
    for (int line = 0; line < lines; ++line) {
      if (line == lines / 2 && rng() % 2) text += ".startup\n";
      if (placed < labels && rng() % 3 == 0) text += "L" + std::to_string(placed++) + ":\n";
      if (rng() % 6 == 0) text += ".func \"V f" + std::to_string(line) + "()\"\n";
      if (rng() % 5 == 0) {
        const char* jumps[] = {"J", "JZ", "JNZ", "CALL"};
        text += std::string(jumps[rng() % 4]) + " L" + std::to_string(rng() % labels) + "\n";
        continue;
      }
      const int code = codes[rng() % codes.size()];
      // Operands range from -8 to 55.
      text += std::string(kVMOpcodes.rows[code].name) + " " + std::to_string(static_cast<int32_t>(rng() % 64) - 8) + "\n";
    }
    // Labels not placed in the loop are appended at the end, so every jump's target exists.
    for (; placed < labels; ++placed) text += "L" + std::to_string(placed) + ":\n";
    std::string error;
    const std::vector<int32_t> w = vmasm::assemble(text, &error);
    ASSERT_FALSE(w.empty()) << error << "\n" << text;
    const std::string listing = vmasm::disassemble(w);
    // rfind(".raw", 0) is 0 only when the listing starts with .raw. That must not happen, because
    // each program here was laid out by the assembler and must be listed with names.
    EXPECT_NE(listing.rfind(".raw", 0), 0u) << text << "\n->\n" << listing;
    EXPECT_EQ(vmasm::assemble(listing, &error), w) << error << "\n" << listing;
  }
}

// The Builder calls mirror the text's lines one for one, and they must produce the same words.
TEST(VMAsm, BuilderMatchesText) {
  vmasm::Builder b;
  b.native("n", "I add(I,I)");
  b.data("d", {4, 5});
  b.function("V t()");
  b.label("top");
  b.op(VMOP_LITERAL, 3);
  b.opStatic(VMOP_NATIVE, "n");
  b.opStatic(VMOP_REF, "d", 1);
  b.opLabel(VMOP_JZ, "top");
  b.op(VMOP_RETURN);
  b.startupSection(true);
  b.op(VMOP_NOP, 9);
  std::string error;
  const std::vector<int32_t> fromText = vmasm::assemble(R"asm(
.native n "I add(I,I)"
.data d 4 5
.func "V t()"
top:
    LITERAL 3
    NATIVE n
    REF d+1
    JZ top
    RETURN
.startup
    NOP 9
)asm",
                                                        &error);
  ASSERT_FALSE(fromText.empty()) << error;
  EXPECT_EQ(b.build(&error), fromText) << error;
  // The program ends with the start-up block: ... NOP 9, RETURN, then the jump to its start.
  const size_t n = fromText.size();
  EXPECT_EQ(fromText[n - 6], VMOP_NOP);
  EXPECT_EQ(fromText[n - 4], VMOP_RETURN);
  EXPECT_EQ(fromText[n - 2], VMOP_J);
  EXPECT_EQ(fromText[n - 1], 10);  // after the five instructions of "V t()"
  EXPECT_EQ(fromText[10], VMOP_VERSIONCHECK);
  // d is placed after n, at address 1.
  EXPECT_EQ(b.staticAddress("d"), 1);
}

// Reads a whole file as bytes; binary mode keeps line endings from being translated.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Works in a directory named by the process id so concurrent runs do not collide, and runs the
// tool on relative file names inside it.
TEST(VMAsm, CommandLineRoundTrip) {
  const std::string tool = std::string(VIRELUMA_BINARY_DIR) + "/tools/vmasm/vmasm";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vmasm_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  {
    std::ofstream in("prog.vmasm");
    in << ".func \"V t()\"\n    LITERAL 7\n    RETURN\n";
  }
  // std::system returns the command's status, and 0 means the tool succeeded.
  ASSERT_EQ(std::system((tool + " prog.vmasm -o prog.bin").c_str()), 0);
  ASSERT_EQ(std::system((tool + " -d prog.bin > prog.txt").c_str()), 0);
  std::ifstream listing("prog.txt");
  const std::string text((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("LITERAL 7"), std::string::npos) << text;
  EXPECT_NE(text.find("t:"), std::string::npos) << text;  // the published function keeps its name
  // A missing input file must fail; its message is discarded.
  EXPECT_NE(std::system((tool + " missing.vmasm -o x.bin 2>/dev/null").c_str()), 0);
  {
    std::ofstream in("bad.vmasm");
    in << "NOP\n    CALL helper\n";
  }
  EXPECT_NE(std::system((tool + " bad.vmasm -o bad.bin 2> err.txt").c_str()), 0);
  // The error is prefixed with the file name, and no output file is left behind after a failure.
  EXPECT_EQ(slurp("err.txt"), "bad.vmasm: line 2: unknown name 'helper' (no such label)\n");
  EXPECT_FALSE(std::filesystem::exists("bad.bin"));
  ASSERT_EQ(std::system((tool + " --help > help.txt").c_str()), 0);
  // The help text must mention each of these options, directives and the README.
  for (const char* option : {"-o PROGRAM", "-d PROGRAM", ".equ", ".args", ".locals", "RET", "README.md"})
    EXPECT_NE(slurp("help.txt").find(option), std::string::npos) << option;
  // Leaves the directory before removing it, so later tests have a current path that exists.
  std::filesystem::current_path(dir.parent_path());
  std::filesystem::remove_all(dir);
}

// vmasm -d lists only files shaped like a program (whole 32-bit words ending in the jump into the
// start-up block); anything else is refused on stderr with exit status 1 and nothing listed.
TEST(VMAsm, CommandLineDisassemblesOnlyPrograms) {
  const std::string tool = std::string(VIRELUMA_BINARY_DIR) + "/tools/vmasm/vmasm";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vmasm_d_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // bytesOf writes each word least significant byte first, the order in which the tool must read
  // it back for the program to be listed.
  auto bytesOf = [](const std::vector<int32_t>& words) {
    std::string out;
    for (int32_t w : words)
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(static_cast<uint32_t>(w) >> (8 * k)));
    return out;
  };
  const std::string source = ".func \"V t()\"\n    LITERAL 7\n    RETURN\n";
  const std::vector<int32_t> words = vmasm::assemble(source);
  const std::vector<int32_t> rawWords = vmasm::assemble(".raw\n  SETHEAPSIZE 0\n  RETURN\n  J 0\n");
  const std::string program = bytesOf(words);
  // Only the last word, the final J's target, changes, to 1000.
  std::vector<int32_t> farJump = words;
  farJump.back() = 1000;
  // A content archive of one stored member "a.txt" holding "demo" (the tool reads only its header).
  const std::string archive = std::string("KWZ71.01") + bytesOf({1, 0, 5}) + "a.txt" + bytesOf({41, 4, 4, 0}) + "demo" + "xxx";
  // The archive is a whole number of words, so the tool must refuse it for its header and not for
  // a partial word.
  ASSERT_EQ(archive.size() % 4, 0u);
  struct Case {
    const char* file;
    std::string bytes;
    const char* problem;  // null: a program, listed with exit status 0
    std::string listing = "";
  };
  // short drops 3 bytes and leaves a partial word; cut drops the last 8 bytes, the two words of
  // the final jump.
  const Case cases[] = {
      {"prog.bin", program, nullptr, vmasm::disassemble(words)},
      {"raw.bin", bytesOf(rawWords), nullptr, vmasm::disassemble(rawWords)},
      {"demo.lumarch", archive, "it is a content archive (\"KWZ7\" header)"},
      {"empty.bin", "", "it is empty"},
      {"prog.vmasm", source, "it is text"},
      {"short.bin", program.substr(0, program.size() - 3), "bytes are not whole 32-bit words"},
      {"cut.bin", program.substr(0, program.size() - 8), "its last instruction is not the jump into its start-up block"},
      {"far.bin", bytesOf(farJump), "its last instruction jumps to 1000, outside its"},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(dir / c.file, std::ios::binary);
      out << c.bytes;
    }
    const std::string command = tool + " -d " + (dir / c.file).string() + " > " + (dir / "out.txt").string() + " 2> " +
                                (dir / "err.txt").string();
    const int status = std::system(command.c_str());
    // WIFEXITED is false if the tool was killed by a signal, and only a normal exit gives a
    // meaningful WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status)) << c.file;
    const std::string out = slurp(dir / "out.txt"), err = slurp(dir / "err.txt");
    if (!c.problem) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.file << ": " << err;
      EXPECT_EQ(err, "") << c.file;
      EXPECT_EQ(out, c.listing) << c.file;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.file;
    EXPECT_EQ(out, "") << c.file;
    // A refusal must begin with this prefix, which names the full path.
    const std::string head = "vmasm: " + (dir / c.file).string() + " is not a program: ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << c.file << ": " << err;
    EXPECT_NE(err.find(c.problem), std::string::npos) << c.file << ": " << err;
    // The only newline must be the last character, so the refusal is exactly one line.
    EXPECT_TRUE(err.ends_with("\n") && err.find('\n') == err.size() - 1) << c.file << ": one line: " << err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

// What assembles but only the engine would refuse: each case names the line and the cause; a
// scene program with its three required functions and known natives gets no warning.
TEST(VMAsm, SceneWarningsNameTheLineAndTheCause) {
  const std::vector<std::string> engine = {"F visGetFloat(I)", "V vbRender(I,I,I,I)", "F pow(F,F)"};
  const std::string scene = ".func \"V init()\"\n RETURN\n.func \"V render()\"\n RETURN\n.func \"V kill()\"\n RETURN\n";
  struct Case {
    std::string text;
    int line;            // of the one warning expected; -1: none
    const char* cause;   // a part of its text
  };
  const Case cases[] = {
      {scene + ".native g \"F visGetFloat(I)\"\n.func \"V step()\"\n NATIVE \"F pow(F,F)\"\n RETURN\n", -1, ""},
      {scene + ".native g \"F visGetFloat(F)\"\n", 7, "no native 'F visGetFloat(F)' (it has 'F visGetFloat(I)')"},
      {scene + ".func \"V step()\"\n NATIVE \"F cosh(F)\"\n RETURN\n", 8, "no native 'F cosh(F)': the program will not load"},
      // A misspelt name: the nearest names the engine has, with their argument lists.
      {scene + ".native r \"V vbRendr(I,I,I,I)\"\n", 7,
       "no native 'V vbRendr(I,I,I,I)' (the nearest it has: 'V vbRender(I,I,I,I)'): the program will not load"},
      {scene + ".native r \"V VBrender(I,I,I,I)\"\n", 7, "(the nearest it has: 'V vbRender(I,I,I,I)')"},
      {scene + ".native g \"F visGetFlaot(F)\"\n", 7, "(the nearest it has: 'F visGetFloat(I)')"},
      {scene + ".native p \"F pwo(F,F)\"\n", 7, "(the nearest it has: 'F pow(F,F)')"},
      {scene + ".native q \"F sqrt(F)\"\n", 7, "no native 'F sqrt(F)': the program will not load"},
      {scene + ".native g \"visGetFloat(I)\"\n", 7, "native signature 'visGetFloat(I)' is not of the form"},
      {scene + ".native g \"F visGetFloat (I)\"\n", 7, "native signature 'F visGetFloat (I)' is not of the form"},
      {scene + ".native g \"F pow(F, F)\"\n", 7, "native signature 'F pow(F, F)' is not of the form"},
      {scene + ".func \"V step\"\n RETURN\n", 7, "function signature 'V step' is not of the form"},
      {scene + ".func \"V  step()\"\n RETURN\n", 7, "function signature 'V  step()' is not of the form"},
      {".func \"V render()\"\n RETURN\n.func \"V kill()\"\n RETURN\n", 0, "no .func \"V init()\""},
      {".func \"V init()\"\n RETURN\n.func \"V kill()\"\n RETURN\n", 0, "no .func \"V render()\""},
      {".func \"V init()\"\n RETURN\n.func \"V render()\"\n RETURN\n", 0, "no .func \"V kill()\""},
  };
  for (const Case& c : cases) {
    std::string error;
    vmasm::AssemblyInfo info;
    ASSERT_FALSE(vmasm::assemble(c.text, &error, &info).empty()) << error << "\n" << c.text;
    // sceneWarnings checks only the natives and functions that assemble collected into info.
    const std::vector<vmasm::Warning> warnings = vmasm::sceneWarnings(info.natives, info.functions, engine);
    if (c.line < 0) {
      EXPECT_TRUE(warnings.empty()) << c.text << warnings.front().text;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.text;
    EXPECT_EQ(warnings[0].line, c.line) << c.text;
    EXPECT_NE(warnings[0].text.find(c.cause), std::string::npos) << warnings[0].text;
  }
}

// A good text is a return type, one space, a name and a parenthesised list without spaces; * marks
// a pointer and [16] an array. Each bad text breaks one of these rules with extra spaces, an empty
// list entry, nested parentheses, a leading digit, trailing text or no text at all.
TEST(VMAsm, SignatureTexts) {
  for (const char* good : {"V init()", "F pow(F,F)", "*F vbLock(I)", "V getMatrix(I,*F[16])", "V printv(*I,Vector3)"})
    EXPECT_TRUE(vmasm::isSignatureText(good)) << good;
  for (const char* bad : {"V init", "init()", "V init() ", " V init()", "V in it()", "V f(I,)", "V f(,I)", "V f(I,,I)",
                          "V f(I, F)", "V f((I))", "V 1f()", "V f()x", ""})
    EXPECT_FALSE(vmasm::isSignatureText(bad)) << bad;
}

// The README's instruction reference has one row per instruction the assembler accepts, and no
// other: its names are read from the file and compared with the opcode table the assembler uses,
// and each named instruction assembles.
TEST(VMAsm, TheInstructionReferenceNamesEveryInstructionOnce) {
  std::ifstream readme(std::string(VIRELUMA_SOURCE_DIR) + "/tools/vmasm/README.md");
  ASSERT_TRUE(readme) << "tools/vmasm/README.md";
  std::map<std::string, int> rows;
  bool inReference = false;
  for (std::string line; std::getline(readme, line);) {
    // Every "## " heading resets inReference, so only rows between "## Instruction reference" and
    // the next heading are counted.
    if (line.rfind("## ", 0) == 0) inReference = line == "## Instruction reference";
    if (!inReference || line.rfind("| `", 0) != 0) continue;
    // A row's name is the text between the backtick at column 2 and the next one.
    const size_t end = line.find('`', 3);
    ASSERT_NE(end, std::string::npos) << line;
    ++rows[line.substr(3, end - 3)];
  }
  std::set<std::string> known;
  for (int code = 0; code < 256; ++code)
    if (kVMOpcodes.rows[code].name) known.insert(kVMOpcodes.rows[code].name);
  // The set drops repeated names, so its size equals VM_OPCODE_COUNT only if each named opcode has
  // a distinct name.
  EXPECT_EQ(known.size(), size_t(VM_OPCODE_COUNT));
  for (const std::string& name : known) EXPECT_EQ(rows[name], 1) << name << ": rows in the reference";
  for (const auto& [name, count] : rows) {
    EXPECT_TRUE(known.count(name)) << name << " is in the reference but is no instruction";
    std::string error;
    // Each name is assembled alone in .raw, with no operand, and must still give words.
    EXPECT_FALSE(vmasm::assemble(".raw\n " + name + "\n", &error).empty()) << name << ": " << error;
  }
}

// The tool warns on stderr with the file and line, checking natives against the engine's own
// registry, and still writes the program; -q writes the same program without a word.
TEST(VMAsm, CommandLineWarnsAboutWhatOnlyTheEngineWouldRefuse) {
  const std::string tool = std::string(VIRELUMA_BINARY_DIR) + "/tools/vmasm/vmasm";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vmasm_w_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "w.vmasm");
    in << ".native g \"F visGetFloat(F)\"\n.func \"V init()\"\n RETURN\n.func \"V render()\"\n RETURN\n"
          ".func \"V kill\"\n RETURN\n";
  }
  const std::string in = (dir / "w.vmasm").string(), err = (dir / "err.txt").string();
  ASSERT_EQ(std::system((tool + " " + in + " -o " + (dir / "w.bin").string() + " 2> " + err).c_str()), 0);
  EXPECT_EQ(slurp(err),
            in + ": line 1: warning: the engine has no native 'F visGetFloat(F)' (it has 'F visGetFloat(I)'): the program "
                 "will not load\n" +
                in + ": line 6: warning: function signature 'V kill' is not of the form \"R name(A,B)\" (\"V init()\"): "
                     "the engine never calls it\n" +
                in + ": warning: no .func \"V kill()\": a scene's program needs it, and the scene fails without it\n");
  // -q must print nothing and write byte for byte the same program.
  ASSERT_EQ(std::system((tool + " -q " + in + " -o " + (dir / "q.bin").string() + " 2> " + err).c_str()), 0);
  EXPECT_EQ(slurp(err), "");
  EXPECT_EQ(slurp(dir / "q.bin"), slurp(dir / "w.bin"));
  EXPECT_FALSE(slurp(dir / "w.bin").empty());
  std::filesystem::remove_all(dir);
}

// Each instruction of the text is known by its code index and line (PUSHTEXT's words and the
// start-up statements included, the generated start-up block not), and -l lists them.
TEST(VMAsm, EveryInstructionHasTheLineItWasWrittenOn) {
  // The text's lines are 1 .static, 2 .func, 3 blank, 4 LITERAL, 5 PUSHTEXT, 6 RETURN, 7 .startup
  // and 8 NOP.
  const std::string text = ".static s\n.func \"V t()\"\n\n    LITERAL 7   ; seven\n    PUSHTEXT \"ab\"\n"
                           "    RETURN\n.startup\n    NOP\n";
  vmasm::AssemblyInfo info;
  std::string error;
  const std::vector<int32_t> words = vmasm::assemble(text, &error, &info);
  ASSERT_FALSE(words.empty()) << error;
  // LITERAL 7 at 0; PUSHTEXT "ab": LITERAL 0, LITERAL 'b', LITERAL 'a' at 2, 4, 6; RETURN at 8.
  const std::map<int32_t, int> code = {{0, 4}, {2, 5}, {4, 5}, {6, 5}, {8, 6}};
  for (const auto& [index, line] : code) EXPECT_EQ(info.lines.count(index) ? info.lines.at(index) : -1, line) << index;
  int startup = 0;
  // Any other recorded index must be the start-up NOP; the generated start-up instructions get no
  // line, so exactly one extra entry is expected.
  for (const auto& [index, line] : info.lines) {
    if (code.count(index)) continue;
    EXPECT_EQ(line, 8) << index;  // only the .startup NOP besides the code
    // The low byte of the word at that index holds the opcode.
    EXPECT_EQ(words[size_t(index)] & 0xFF, VMOP_NOP);
    ++startup;
  }
  EXPECT_EQ(startup, 1);

  const std::string tool = std::string(VIRELUMA_BINARY_DIR) + "/tools/vmasm/vmasm";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vmasm_l_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is flushed and closed at the end of this statement, before the tool reads
  // the file.
  std::ofstream(dir / "t.vmasm") << text;
  ASSERT_EQ(std::system((tool + " -q -l " + (dir / "t.vmasm").string() + " -o " + (dir / "t.bin").string() + " > " +
                         (dir / "list.txt").string())
                            .c_str()),
            0);
  const std::string listing = slurp(dir / "list.txt");
  // Each listing entry is "at INDEX: line LINE: " followed by the source line as written, comment
  // included, so the first entry ends just before "at 2:".
  EXPECT_EQ(listing.substr(0, listing.find("at 2:")), "at 0: line 4: LITERAL 7   ; seven\n");
  EXPECT_NE(listing.find("at 8: line 6: RETURN\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(": line 8: NOP\n"), std::string::npos) << listing;
  std::filesystem::remove_all(dir);
}
