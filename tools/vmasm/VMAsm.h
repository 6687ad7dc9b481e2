// vmasm: scene programs from text, back to text, and a C++ builder for tests and content.
//
// The text form is described in tools/vmasm/README.md. In short (one statement a line, ";" starts
// a comment):
//   name:                      a label (code index of the next instruction)
//   OPCODE [operand]           any instruction by name; integer operands are integers (12, -3,
//                              0x1F, 'a'); float operands (LITERALF) also take 1.5, 2e3, 1f
//                              (a decimal integer is converted, a 0x literal is the raw bits);
//                              a name: a label for jumps and CALL, a local for REFVAR/COPYVAR,
//                              a constant anywhere a number stands, a static word (name or name+3)
//   PUSHTEXT "text"            pushes a closed text, first character on top
//   RET / RETV                 return from a function declared with .args/.result/.locals,
//                              removing its frame (RETV first stores the top word as the result)
//   .equ NAME value            a named constant (defined before use)
//   .args a b / .result r / .locals t v[3]   a function's named frame slots
//   .endfunc                   closes the current function's names
//   .static name [count] / .data name v... / .string name "text" / .native name "sig"
//   .func "sig" / .export "sig" label / .startup / .code / .noversion / .raw / .word v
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
// A function declared with .args/.result/.locals gets these slots by name and its return count
// computed, so the rule cannot be broken by a miscount.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vmasm {

// A signature text a program names (a native it calls, a function it publishes) and its line.
struct SignatureUse {
  std::string signature;
  int line = 0;
};

class Builder {
public:
  // Source line given to what follows (0: none); errors name it as "line N: ...".
  void setLine(int line) { line_ = line; }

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
  // Claims a name for something the builder does not resolve itself (the text's constants), so
  // that a label or static of the same name is reported as declared twice.
  void reserveName(const std::string& name);

  // The current function's frame. The first of these after an instruction (or after .func,
  // endFunction or a section change) opens a new frame; all of them come before the frame's first
  // instruction. Arguments are locals -n..-1 in order, the result word local -(n + 1), locals
  // 0, 1, ... (a local of `words` words takes that many slots); frameLocals reserves the locals
  // with PUSH_MULTIPLE where it is called (the function's entry).
  void frameArgs(const std::vector<std::string>& names);
  void frameResult(const std::string& name);
  void frameLocals(const std::vector<std::pair<std::string, int32_t>>& namesAndWords);
  void endFunction();
  bool inFunction() const { return frame_.open; }
  // The local index of a frame name plus `offset`; false when the name is not in the frame.
  bool localSlot(const std::string& name, int32_t offset, int32_t& slot) const;
  // REFVAR/COPYVAR-style instruction on a named local.
  void opLocal(int opcode, const std::string& name, int32_t offset = 0);
  // Leaves the function: POP_MULTIPLE_RETURN with the frame's words. With `value`, the top word is
  // first stored into the result word.
  void ret(bool value = false);

  void startupSection(bool on);
  void versionCheck(bool on) { versionCheck_ = on; }
  void raw(bool on) { raw_ = on; }

  // The natives the program calls (each signature once, at its first line) and the functions it
  // publishes, in the order written.
  const std::vector<SignatureUse>& nativesUsed() const { return nativesUsed_; }
  std::vector<SignatureUse> functionsPublished() const;

  // Address of a static word (-1 when unknown).
  int32_t staticAddress(const std::string& name) const;
  // The program's words; empty with `error` set on the first fault (unknown or doubly declared
  // name, broken frame rule). With `lines`, the source line of each instruction by code index.
  std::vector<int32_t> build(std::string* error = nullptr, std::map<int32_t, int>* lines = nullptr) const;

private:
  struct Item {
    bool isWord = false;
    int32_t opcode = 0;
    int32_t value = 0;
    std::string name;  // label or static to resolve
    bool isLabel = false;
    int line = 0;
  };
  struct Frame {
    bool open = false;
    bool sealed = false;  // an instruction of the function has been written
    std::vector<std::string> args;
    std::string result;
    std::map<std::string, int32_t> locals;  // name -> local index (0, 1, ...)
    int32_t localWords = 0;
    std::string signature;  // the .func the frame belongs to, if any
    int line = 0;
  };
  std::vector<Item>& section() { return inStartup_ ? startup_ : code_; }
  Item& push(Item it);
  void fail(const std::string& why);
  void declare(const std::string& name);
  void openFrame();
  void sealFrame();
  void declareLocal(const std::string& name);
  int32_t frameWords() const { return frame_.localWords + static_cast<int32_t>(frame_.args.size()); }

  std::vector<Item> code_, startup_;
  std::map<std::string, size_t> labels_;         // name -> item index in code_ (or startup_ via prefix)
  std::map<std::string, size_t> startupLabels_;
  std::map<std::string, int32_t> statics_;
  std::map<std::string, int> declared_;          // every label, static and reserved name -> line
  std::set<std::string> reserved_;               // names claimed by reserveName
  std::vector<std::pair<int32_t, std::vector<int32_t>>> initial_;
  std::vector<SignatureUse> nativesUsed_;
  std::vector<std::pair<int32_t, std::string>> natives_;  // address, signature
  struct Published {
    std::string signature, label;
    int line;
  };
  std::vector<Published> functions_;
  int32_t staticCount_ = 0;
  std::string error_;  // the first fault, reported by build()
  Frame frame_;
  std::string pendingSignature_;  // .func waiting for its first instruction or frame
  // The .func being written without .args/.result/.locals: its frame is the argument words its
  // signature names, so RET removes those.
  std::string bareFunction_;
  int line_ = 0;
  int anon_ = 0;
  bool inStartup_ = false;
  bool versionCheck_ = true;
  bool raw_ = false;
};

// What assembling a text tells besides the words: the native signatures the program calls and the
// functions it publishes, with their lines, and the text's line of each instruction it wrote, by
// code index (the generated start-up block has none).
struct AssemblyInfo {
  std::vector<SignatureUse> natives, functions;
  std::map<int32_t, int> lines;
};

// Assembles text; on failure returns no words and sets `error` ("line N: ..."). With `info`, also
// tells what AssemblyInfo holds.
std::vector<int32_t> assemble(const std::string& text, std::string* error = nullptr, AssemblyInfo* info = nullptr);

// True for a signature text as the engine looks it up: a result, one blank, a name and the argument
// letters in round brackets, separated by commas, with no other blanks ("V init()", "F pow(F,F)").
bool isSignatureText(const std::string& text);

// What assembles but fails only when the engine loads or runs the program: a native signature that
// is malformed or not among `engineNatives` (the program does not load), a published signature
// that is malformed (the engine never calls it), and a scene's required function that is not
// published (line 0: the program as a whole).
struct Warning {
  int line = 0;
  std::string text;
};
std::vector<Warning> sceneWarnings(const std::vector<SignatureUse>& natives, const std::vector<SignatureUse>& functions,
                                   const std::vector<std::string>& engineNatives);
// Program words as text that assemble() turns back into the same words. When the program has the
// layout assemble() produces (a generated start-up block), the text declares its statics, natives
// and published functions by name and uses labels; otherwise it is one instruction a line in
// .raw mode. Code indexes are in comments.
std::string disassemble(const int32_t* words, size_t count);
inline std::string disassemble(const std::vector<int32_t>& words) { return disassemble(words.data(), words.size()); }
// The plain listing: .raw, one instruction a line.
std::string disassembleRaw(const int32_t* words, size_t count);

// The number of argument words a signature text names ("V f(I,Vector3)" -> 4), or -1 when the
// text has no argument list.
int signatureArgumentWords(const std::string& signature);

}  // namespace vmasm
