// The interpreter's error object: one message text. It is created on the heap and raised by pointer;
// the handler that ends it (does not raise the same object again) deletes it.
#pragma once
#include <string>

class CScriptException {
public:
  explicit CScriptException(std::string text) : message(std::move(text)) {}
  std::string message;
};
