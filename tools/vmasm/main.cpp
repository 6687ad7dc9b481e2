// vmasm: assembles scene program text into a program file (little-endian 32-bit words), or with
// -d prints a program file as text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/SceneNatives.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VMOpcodes.h"

namespace {
const char kHelp[] =
    "usage: vmasm INPUT.vmasm -o PROGRAM     assemble a scene program\n"
    "       vmasm -q INPUT.vmasm -o PROGRAM  the same without the warnings (a program that is no scene)\n"
    "       vmasm -l INPUT.vmasm -o PROGRAM  assemble, and list each instruction's code index and line\n"
    "                                        (\"at 164: line 80: NATIVE ...\"; errors name code indexes)\n"
    "       vmasm -d PROGRAM                 print a program as vmasm text\n"
    "       vmasm --help                     this text\n"
    "\n"
    "The program file is the assembled words, 32-bit little-endian. -d prints text that assembles\n"
    "back into the same words: with names for statics, natives and published functions when the\n"
    "program was laid out by vmasm, one instruction a line in .raw mode otherwise. A file that is\n"
    "not a program (not whole words, or not ending in the jump into its start-up block: an\n"
    "archive, a text) is refused with exit status 1.\n"
    "\n"
    "Assembling warns (file and line, on stderr; the program is still written) about what only the\n"
    "engine would reveal: a native signature the engine does not have or that is malformed, a\n"
    ".func signature that is malformed, a scene program without V init(), V render() or V kill().\n"
    "\n"
    "Text (one statement a line, ';' starts a comment):\n"
    "  name:                      label\n"
    "  OPCODE [operand]           instruction; operand: integer, float (LITERALF), 'c', \"abcd\",\n"
    "                             label, static[+n], local, constant[+n]\n"
    "  PUSHTEXT \"text\"            push a closed text for a native\n"
    "  RET / RETV                 return from a .func or a declared function (RETV: top word is\n"
    "                             the result)\n"
    "  .equ NAME value            named constant, defined before use\n"
    "  .args a b  .result r  .locals i v[3]   named frame of the function that follows\n"
    "  .endfunc                   end of the function's names\n"
    "  .static name [count]  .data name v...  .string name \"text\"  .native name \"sig\"\n"
    "  .func \"sig\"  .export \"sig\" label  .startup  .code  .noversion  .raw  .word v...\n"
    "\n"
    "The full reference with examples is tools/vmasm/README.md in the source tree; its\n"
    "\"Instruction reference\" gives every instruction a line: operand, stack effect, refusals.\n";

int usage() {
  std::fputs("usage: vmasm [-q] [-l] INPUT.vmasm -o PROGRAM | vmasm -d PROGRAM (vmasm --help explains)\n", stderr);
  return 2;
}

// Why `bytes` cannot be a program file, or "" when they can: a program is whole 32-bit words
// whose last instruction is the jump into its start-up block, a J to a code index before it.
std::string programProblem(const std::string& bytes, const std::vector<int32_t>& words) {
  // The empty check comes first because every later test assumes at least one byte to read.
  if (bytes.empty()) return "it is empty";
  // The archive header is tested before the word-size check, so an archive whose length happens to
  // be a multiple of 4 is still named as an archive rather than as a failed jump check.
  if (bytes.compare(0, 4, "KWZ7") == 0) return "it is a content archive (\"KWZ7\" header); lumpack list shows its members";
  std::string problem;
  const size_t n = words.size();
  if (bytes.size() % 4 != 0) {
    problem = "its " + std::to_string(bytes.size()) + " bytes are not whole 32-bit words";
  } else if (n < 2 || (words[n - 2] & 0xFF) != VMOP_J) {
    problem = "its last instruction is not the jump into its start-up block";
  } else if (words[n - 1] < 0 || static_cast<size_t>(words[n - 1]) >= n - 2) {
    problem = "its last instruction jumps to " + std::to_string(words[n - 1]) + ", outside its " + std::to_string(n - 2) +
              " words before it";
  }
  // The text test runs only once a problem has been found, so a valid program is never reported as
  // text.
  if (problem.empty()) return problem;
  // A program always holds zero bytes (opcode words are small): text is a common mistake.
  bool text = true;
  // Any byte below 0x20 other than newline, carriage return or tab (a zero byte included) marks
  // the bytes as not text; bytes from 0x80 up count as text.
  for (unsigned char c : bytes) text = text && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t');
  return text ? "it is text (vmasm text is assembled with: vmasm FILE -o PROGRAM)" : problem;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Binary mode keeps line-ending translation from changing the byte count that the word checks
  // rely on.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is given only when the flag is the sole argument; anything else falls through to the
  // other forms.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.size() == 2 && args[0] == "-d") {
    std::string bytes;
    if (!readFile(args[1], bytes)) {
      std::fprintf(stderr, "vmasm: cannot read %s\n", args[1].c_str());
      return 1;
    }
    // Bytes past the last whole word are dropped here, but programProblem still sees the full byte
    // count and refuses such a file.
    std::vector<int32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
      // The top byte is widened to uint32_t before the 24-bit shift so that a high byte of 0x80 or
      // more is not shifted into the sign of an int; bytes 01 00 00 80 give 0x80000001, a negative
      // int32.
      words[i] = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
    const std::string problem = programProblem(bytes, words);
    if (!problem.empty()) {
      std::fprintf(stderr, "vmasm: %s is not a program: %s\n", args[1].c_str(), problem.c_str());
      return 1;
    }
    std::fputs(vmasm::disassemble(words).c_str(), stdout);
    return 0;
  }
  bool quiet = false, list = false;
  // -q and -l are taken only before the input path, in either order, and may repeat.
  while (!args.empty() && (args[0] == "-q" || args[0] == "-l")) {
    (args[0] == "-q" ? quiet : list) = true;
    args.erase(args.begin());
  }
  // After the flags, exactly INPUT -o PROGRAM must remain; anything else prints the short usage
  // and exits with status 2.
  if (args.size() != 3 || args[1] != "-o") return usage();
  std::string text;
  if (!readFile(args[0], text)) {
    std::fprintf(stderr, "vmasm: cannot read %s\n", args[0].c_str());
    return 1;
  }
  std::string error;
  vmasm::AssemblyInfo info;
  const std::vector<int32_t> words = vmasm::assemble(text, &error, &info);
  // An empty word vector is how assemble reports failure; its error text is printed after the
  // input path, and nothing is written.
  if (words.empty()) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), error.c_str());
    return 1;
  }
  // What only the engine would reveal, checked against its own registry of natives.
  std::vector<std::string> engineNatives;
  // The engine's signatures are gathered by native id, from 0 up to VMN_NATIVE_COUNT, for
  // comparison with those the text declares.
  for (int id = 0; id < VMN_NATIVE_COUNT; ++id) engineNatives.push_back(vmnRows()[id].signature);
  // With -q the loop walks an empty vector; warnings never change the exit status or stop the
  // program being written.
  for (const vmasm::Warning& w : quiet ? std::vector<vmasm::Warning>() : vmasm::sceneWarnings(info.natives, info.functions, engineNatives)) {
    // A line of 0 or less means the warning has no source line, such as a missing V init().
    if (w.line > 0) std::fprintf(stderr, "%s: line %d: warning: %s\n", args[0].c_str(), w.line, w.text.c_str());
    else std::fprintf(stderr, "%s: warning: %s\n", args[0].c_str(), w.text.c_str());
  }
  std::ofstream out(args[2], std::ios::binary);
  for (int32_t w : words) {
    const uint32_t u = static_cast<uint32_t>(w);
    // Each word is split low byte first, the inverse of the decoding done for -d.
    const char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
    out.write(b, 4);
  }
  // Closing before testing the stream flushes the buffered bytes, so a failed write, or a file
  // that never opened, is caught and gives status 1.
  out.close();
  if (!out) {
    std::fprintf(stderr, "vmasm: cannot write %s\n", args[2].c_str());
    return 1;
  }
  // The listing is printed only after the program file was written successfully.
  if (list) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const auto& [index, line] : info.lines) {
      // Source line numbers start at 1, so line n reads lines[n - 1]; a line past the end of the
      // text lists an empty source.
      std::string source = static_cast<size_t>(line) <= lines.size() ? lines[size_t(line) - 1] : std::string();
      // When the line is all blanks, find_first_not_of gives npos and erase clears the whole
      // string.
      source.erase(0, source.find_first_not_of(" \t"));
      std::printf("at %d: line %d: %s\n", index, line, source.c_str());
    }
  }
  return 0;
}
