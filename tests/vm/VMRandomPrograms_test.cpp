// A deterministic stream of random programs, mostly well-formed instructions with hostile operands,
// run through the whole interface. Under the sanitizer build this is the fuzzing the suite can
// afford; tests/fuzz has a libFuzzer target over the same entry (vm_fuzz) for longer runs with clang.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuzz/VMFuzzInput.h"
#include "vm/VM.h"
#include "vm/VMManager.h"
#include "vm/VMOpcodes.h"

namespace {

std::vector<int> instructionCodes() {
  std::vector<int> codes;
  for (int c = 0; c < 256; ++c)
    if (vmIsInstruction(c) && c != VMOP_SETHEAPSIZE) codes.push_back(c);
  return codes;
}

// Text pushed for STOREFUNC/FINDNATIVE: the terminator, then the characters last first.
void pushText(std::vector<int32_t>& w, const char* text) {
  w.insert(w.end(), {VMOP_LITERAL, 0});
  for (size_t i = std::strlen(text); i-- > 0;) w.insert(w.end(), {VMOP_LITERAL, text[i]});
}

std::vector<int32_t> randomProgram(std::mt19937& rng) {
  static const std::vector<int> codes = instructionCodes();
  const int statics = static_cast<int>(rng() % 8) + 8;
  const int slots = static_cast<int>(rng() % 60) + 4;
  // Some stack to work on, so that not every program stops at its first pop.
  std::vector<int32_t> w = {VMOP_PUSH_MULTIPLE, static_cast<int32_t>(rng() % 24)};
  auto operand = [&](int code) -> int32_t {
    switch (rng() % 8) {
      case 0: return static_cast<int32_t>(rng());
      case 1: return static_cast<int32_t>(rng() % (2 * slots + 6)) & ~1;  // a code index
      case 2: return static_cast<int32_t>(rng() % 16) - 8;
      case 3: return static_cast<int32_t>(rng() % statics);  // a static word (native ids live there)
      case 4: return code == VMOP_LITERALF ? 0x3F800000 : 1;
      default: return static_cast<int32_t>(rng() % 64);
    }
  };
  for (int i = 0; i < slots; ++i) {
    int code = codes[rng() % codes.size()];
    if (rng() % 40 == 0) code = static_cast<int>(rng() % 256);
    w.push_back(code);
    w.push_back(operand(code));
  }
  // Start-up: heap, native ids into statics 0..6, publish the code as "t" and "V f(I,F,*I)".
  const int32_t start = static_cast<int32_t>(w.size());
  w.insert(w.end(), {VMOP_SETHEAPSIZE, statics});
  const char* natives[] = {"V yield()", "V fail()", "V pop(I)", "*V malloc(I)", "V free(*V)", "V check(I,I)", "V reenter()"};
  for (int n = 0; n < 7; ++n) {
    w.insert(w.end(), {VMOP_REF, n});
    pushText(w, natives[n]);
    w.insert(w.end(), {VMOP_FINDNATIVE, 0, VMOP_ASSIGNPOP, 0});
  }
  pushText(w, "t");
  w.insert(w.end(), {VMOP_LITERAL, 0, VMOP_STOREFUNC, 0});
  pushText(w, "V f(I,F,*I)");
  w.insert(w.end(), {VMOP_LITERAL, static_cast<int32_t>(rng() % slots) * 2, VMOP_STOREFUNC, 0});
  w.insert(w.end(), {VMOP_RETURN, 0, VMOP_J, start});
  // Now and then a flipped word, anywhere.
  if (rng() % 4 == 0) w[rng() % w.size()] = static_cast<int32_t>(rng());
  return w;
}

TEST(VMRandomPrograms, NeverCrashOrHang) {
  vmsResetForTests();
  vmFuzzInit();
  std::mt19937 rng(20261212);
  for (int i = 0; i < 5000; ++i) {
    const std::vector<int32_t> words = randomProgram(rng);
    vmFuzzRunOne(words.data(), words.size());
  }
  // Plain noise as well.
  for (int i = 0; i < 1000; ++i) {
    std::vector<int32_t> words(rng() % 64);
    for (int32_t& x : words) x = static_cast<int32_t>(rng() % 3 ? rng() % 140 : rng());
    vmFuzzRunOne(words.data(), words.size());
  }
  EXPECT_TRUE(vmsManager()->vms.empty());
  vmsResetForTests();
}

}  // namespace
