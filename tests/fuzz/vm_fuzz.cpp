// Fuzzes the scene VM: the input's bytes are a program's words, loaded and run through the whole
// interface with bounded time (tests/vm drives the same entry over a deterministic stream of
// random programs with every compiler).
#include <cstring>
#include <vector>

#include "../vm/fuzz/VMFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vmFuzzInit();
  std::vector<int32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  vmFuzzRunOne(words.data(), words.size());
  return 0;
}
