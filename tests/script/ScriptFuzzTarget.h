// One fuzz input: run the bytes as a script on a fresh interpreter with the built-ins (its values
// held to `memoryLimit` bytes), then evaluate them, keeping the result as an owner would, then write
// the global object and the result as JSON, with a collection of cycles after each step (it must
// never free what the globals or the kept result reach). Any CScriptException is an expected
// outcome; anything else (crash, hang, sanitizer report) is a fault.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "script/ScriptInterpreter.h"

inline void scriptFuzzOne(const uint8_t* data, size_t size, size_t memoryLimit = SCRIPT_MEMORY_LIMIT) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CScriptInterpreter js;
  js.setMemoryLimit(memoryLimit);
  registerBuiltinFunctions(&js);
  try {
    js.execute(text);
  } catch (CScriptException* e) {
    delete e;
  }
  js.collectCycles();
  CScriptLink kept(nullptr);
  try {
    kept.replaceValue(js.evaluateLink(text).var);
  } catch (CScriptException* e) {
    delete e;
  }
  js.collectCycles();
  std::ostringstream out;
  js.root->writeJson(out, "");
  kept.var->writeJson(out, "");
}
