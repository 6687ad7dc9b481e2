// vmasm: text to words, words to text, errors.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tools/vmasm/VMAsm.h"
#include "vm/VMOpcodes.h"

namespace {

TEST(VMAsm, OperandForms) {
  std::string error;
  const std::vector<int32_t> w = vmasm::assemble(R"asm(
.raw
.static a 2
.data b 1 2.5 'c'
start: LITERAL -5          ; a comment
    LITERALF 1             ; an integer in a float operand is converted
    LITERALF 0x7FC00000    ; hex in a float operand is the raw bits
    LITERAL 1.5            ; a float anywhere gives its bits
    LITERAL_CHAR "abcd"
    LITERAL 'x'
    REF b+1
    J start
    NATIVE a
    .word 0x12345678
)asm",
                                                 &error);
  ASSERT_FALSE(w.empty()) << error;
  const std::vector<int32_t> expected = {
      VMOP_LITERAL,      -5,
      VMOP_LITERALF,     std::bit_cast<int32_t>(1.0f),
      VMOP_LITERALF,     0x7FC00000,
      VMOP_LITERAL,      std::bit_cast<int32_t>(1.5f),
      VMOP_LITERAL_CHAR, 'a' | 'b' << 8 | 'c' << 16 | 'd' << 24,
      VMOP_LITERAL,      'x',
      VMOP_REF,          3,
      VMOP_J,            0,
      VMOP_NATIVE,       0,
      0x12345678};
  EXPECT_EQ(w, expected);
}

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
  EXPECT_EQ(vmasm::assemble(vmasm::disassemble(odd)), odd);
}

TEST(VMAsm, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"NOP\nFROB 3", "line 2: unknown instruction FROB"},
      {"J nowhere", "unknown name 'nowhere'"},
      {".bogus", "line 1: unknown directive .bogus"},
      {"PUSHTEXT \"abc", "line 1: unterminated quote"},
      {"LITERAL_CHAR \"abcde\"", "too many characters"},
      {"LITERAL 1 2", "too many operands"},
      {"LITERAL 0x1FFFFFFFF", "bad operand"},
      {".native n", ".native name \"signature\""},
      {"a:\n NOP\na:\n NOP", "'a' is declared twice"},
      {".static s\n.data s 1", "'s' is declared twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(vmasm::assemble(c.text, &error).empty()) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
}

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
  EXPECT_EQ(b.staticAddress("d"), 1);
}

TEST(VMAsm, CommandLineRoundTrip) {
  const std::string tool = std::string(VIRELUMA_BINARY_DIR) + "/tools/vmasm/vmasm";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vmasm_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  {
    std::ofstream in("prog.vmasm");
    in << ".func \"V t()\"\n    LITERAL 7\n    RETURN\n";
  }
  ASSERT_EQ(std::system((tool + " prog.vmasm -o prog.bin").c_str()), 0);
  ASSERT_EQ(std::system((tool + " -d prog.bin > prog.txt").c_str()), 0);
  std::ifstream listing("prog.txt");
  const std::string text((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("LITERAL 7"), std::string::npos) << text;
  EXPECT_NE(std::system((tool + " missing.vmasm -o x.bin 2>/dev/null").c_str()), 0);
  std::filesystem::current_path(dir.parent_path());
  std::filesystem::remove_all(dir);
}

}  // namespace
