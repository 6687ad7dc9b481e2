// Fuzzes the JavaScript interpreter: each input is run as a script, evaluated as an expression
// list, and the global object is written as JSON (tests/script drives the same entry over a
// deterministic corpus with every compiler).
#include "../script/ScriptFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scriptFuzzOne(data, size);
  return 0;
}
