// Fuzzes the JavaScript interpreter: each input is run as a script, evaluated as an expression
// list, and the global object is written as JSON (tests/script drives the same entry over a
// deterministic corpus with every compiler).
#include "../script/ScriptFuzzTarget.h"
#include "script/ScriptValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A sixteenth of the engine's budget: a script that runs until it is stopped costs the fuzzer
  // a fraction of a second rather than seconds.
  ScriptWorkBudget::setLimit(1u << 16);
  // A memory limit that a short script reaches, so that its values are refused at every kind of
  // place where they grow.
  scriptFuzzOne(data, size, 128u << 10);
  return 0;
}
