// libFuzzer entry over the interpreter (built only by compilers that offer -fsanitize=fuzzer).
#include "../ScriptFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scriptFuzzOne(data, size);
  return 0;
}
