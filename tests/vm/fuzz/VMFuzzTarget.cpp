// libFuzzer entry (built only with clang): the input's bytes are the program's words.
#include <cstring>
#include <vector>

#include "VMFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vmFuzzInit();
  std::vector<int32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  vmFuzzRunOne(words.data(), words.size());
  return 0;
}
