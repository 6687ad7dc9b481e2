// vmasm: scene programs from text, back to text, and a C++ builder for tests and content.
//
// Text form (one statement a line; ";" starts a comment):
//   name:                      a label (code index of the next instruction)
//   OPCODE [operand]           any instruction by name; the operand is an integer (12, -3, 0x1F),
//                              a float (1.5, 2e3, 1f; in a float operand a decimal integer is
//                              converted and a 0x literal is the raw bits), a character ('a'),
//                              up to four characters for LITERAL_CHAR ("abcd": a ends on top), or
//                              a name: a label for jumps and CALL, a static word (name or name+3)
//                              elsewhere
//   PUSHTEXT "text"            pushes a closed text, first character on top (LITERAL / LITERAL_CHAR)
//   .static name [count]       reserves static words (count 1 by default), from word 0 upward
//   .data name v1 v2 ...       static words with initial values (ints or floats)
//   .string name "text"        a static text, one character per word, closed by 0
//   .native name "sig"         a static word that the start-up block fills with the native's id
//                              (FINDNATIVE); "NATIVE name" calls it
//   .func "sig"                publishes the next instruction under the signature text
//   .export "sig" label        publishes a label
//   .startup / .code           following instructions go into the start-up block / the code
//   .noversion                 no VERSIONCHECK in the start-up block
//   .raw                       no generated start-up block and no final jump: the words as written
//   .word v                    one raw word in the code
//
// The start-up block comes after the code: VERSIONCHECK, SETHEAPSIZE (the static words), the
// initial values of .data and .string words, one FINDNATIVE per .native, one STOREFUNC per
// published function, the .startup instructions, RETURN; the program's last instruction is
// "J" to it.
//
// Calling convention (the engine defines none; every program built here uses this one):
//   - Arguments are pushed first to last, then CALL; in the callee argument i of n is local i - n,
//     and the callee reserves its own locals with PUSH_MULTIPLE (locals 0, 1, ...).
//   - A function with a result is called with one word reserved below its arguments
//     ("PUSH_MULTIPLE 1" before the first argument): the callee stores its result in local
//     -(n + 1) and the caller finds it on top after the call.
//   - Every function ends with POP_MULTIPLE_RETURN (locals + n): it removes its locals and its
//     arguments, so after the call the caller's stack holds only the result word (if any).
//   - Functions the engine calls ("V init()", "V mouseEvent(I,I,I)") follow the same rule; they
//     have no result word.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vmasm {

class Builder {
public:
  // Code.
  void label(const std::string& name);
  void op(int opcode, int32_t operand = 0);
  void opFloat(int opcode, float operand);
  void opLabel(int opcode, const std::string& label);                       // operand: code index
  void opStatic(int opcode, const std::string& name, int32_t offset = 0);  // operand: word address
  void callNative(const std::string& signature);  // NATIVE through an implicit .native
  void pushText(const std::string& text);
  void word(int32_t raw);

  // Declarations.
  int32_t staticWords(const std::string& name, int32_t count = 1);  // returns the address
  int32_t data(const std::string& name, const std::vector<int32_t>& values);
  int32_t string(const std::string& name, const std::string& text);
  int32_t native(const std::string& name, const std::string& signature);
  void function(const std::string& signature);  // at the next instruction
  void exportLabel(const std::string& signature, const std::string& label);

  void startupSection(bool on) { inStartup_ = on; }
  void versionCheck(bool on) { versionCheck_ = on; }
  void raw(bool on) { raw_ = on; }

  // Address of a static word (-1 when unknown).
  int32_t staticAddress(const std::string& name) const;
  // The program's words; empty with `error` set when a name is unknown.
  std::vector<int32_t> build(std::string* error = nullptr) const;

private:
  struct Item {
    bool isWord = false;
    int32_t opcode = 0;
    int32_t value = 0;
    std::string name;  // label or static to resolve
    bool isLabel = false;
    int line = 0;
  };
  std::vector<Item>& section() { return inStartup_ ? startup_ : code_; }

  std::vector<Item> code_, startup_;
  std::map<std::string, size_t> labels_;         // name -> item index in code_ (or startup_ via prefix)
  std::map<std::string, size_t> startupLabels_;
  std::map<std::string, int32_t> statics_;
  std::vector<std::pair<int32_t, std::vector<int32_t>>> initial_;
  std::vector<std::pair<int32_t, std::string>> natives_;  // address, signature
  std::vector<std::pair<std::string, std::string>> functions_;  // signature, label
  int32_t staticCount_ = 0;
  std::string duplicate_;  // the first name declared twice, reported by build()
  int anon_ = 0;
  bool inStartup_ = false;
  bool versionCheck_ = true;
  bool raw_ = false;
};

// Assembles text; on failure returns no words and sets `error` ("line N: ...").
std::vector<int32_t> assemble(const std::string& text, std::string* error = nullptr);
// One instruction a line, in a form assemble() reads back in .raw mode; code indexes in comments.
std::string disassemble(const int32_t* words, size_t count);
inline std::string disassemble(const std::vector<int32_t>& words) { return disassemble(words.data(), words.size()); }

}  // namespace vmasm
