// One fuzz input: run the bytes as a script on a fresh interpreter with the built-ins (its values
// held to `memoryLimit` bytes), then evaluate them, then write the global object as JSON. Any
// CScriptException is an expected outcome; anything else (crash, hang, sanitizer report) is a fault.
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
  try {
    js.evaluate(text);
  } catch (CScriptException* e) {
    delete e;
  }
  std::ostringstream out;
  js.root->writeJson(out, "");
}
