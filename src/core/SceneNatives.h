// The natives scene programs call: the registry of all 70 rows (ids 0 to 69, in id order) and the
// conventions every native follows.
//
// Every row's stack words are derived from its signature letters (one word per argument, three for
// "Vector3") and checked in one place before its function runs: a program that calls a native with
// too few words on its stack fails instead of reading below its stack. Every word address a program
// passes is checked against its memory before it is read or written (texts too: a text must be
// closed inside memory); spans are computed in 64 bits, negative counts and sizes fail the run, a
// zero count touches nothing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vm/VMState.h"

constexpr int VMN_NATIVE_COUNT = 70;

struct VMNRow {
  const char* signature;
  VMNativeFn fn;
  bool checkTime;
};

// The 70 rows in id order (the functions as registered, with the stack check in front).
const VMNRow* vmnRows();
// Registers the 70 rows with the VM manager, in id order.
void vmnRegisterNatives();

// Stack words a signature's arguments take, and whether it has a result word; -1 for a text that
// is no signature.
constexpr int vmnArgumentWords(std::string_view signature) {
  const size_t open = signature.find('(');
  if (open == std::string_view::npos || signature.empty() || signature.back() != ')') return -1;
  std::string_view args = signature.substr(open + 1, signature.size() - open - 2);
  if (args.empty()) return 0;
  int words = 0;
  while (true) {
    const size_t comma = args.find(',');
    const std::string_view arg = args.substr(0, comma);
    if (arg.empty()) return -1;
    words += arg == "Vector3" ? 3 : 1;
    if (comma == std::string_view::npos) return words;
    args = args.substr(comma + 1);
  }
}
constexpr int vmnResultWords(std::string_view signature) { return signature.substr(0, 2) == "V " ? 0 : 1; }

// The text stored one character per word at `address` (first character lowest). False, with
// errorFlag set and a message, when a word lies outside memory or the text is not closed inside it.
bool vmnGetString(VMState* state, int32_t address, std::string& text);
// Writes `text` one character per word at `address`, sign-extending each character, at most
// maxWords - 1 characters and then the word 0 (so at least one word). False, with errorFlag, when
// the words do not lie inside memory.
bool vmnSetString(VMState* state, int32_t address, int32_t maxWords, const std::string& text);

// A text converted as an integer the way "xmlInt" and "jsInt" do: strtol base 0 when it starts
// with "-", else strtoul base 0, the 32 bits kept.
int32_t vmnTextToInt(const std::string& text);
