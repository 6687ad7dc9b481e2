// Helpers shared by the interpreter tests.
#pragma once
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "script/ScriptInterpreter.h"

// Runs `fn` and returns the text of the CScriptException it raises ("" when none), deleting it.
template <typename Fn>
std::string scriptErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (CScriptException* e) {
    std::string text = e->message;
    delete e;
    return text;
  }
  return "";
}

// An interpreter with the built-ins and a native "record(v)" that collects the texts it is given.
struct ScriptFixture {
  ScriptFixture() {
    registerBuiltinFunctions(&js);
    js.registerNative("function record(v)", &ScriptFixture::recordNative, this);
  }
  static void recordNative(CScriptValue* scope, void* self) {
    static_cast<ScriptFixture*>(self)->recorded.push_back(scope->argument("v")->asString());
  }
  // The value of an expression as "text|KIND " (or "ERR:" + error text).
  std::string eval(const std::string& expr) {
    std::string result;
    std::string err = scriptErrorOf([&] {
      CScriptLink link = js.evaluateLink(expr);
      result = link.var->asString() + "|" + link.var->typeFlagsText();
    });
    return err.empty() ? result : "ERR:" + err;
  }
  std::string run(const std::string& code) {
    return scriptErrorOf([&] { js.execute(code); });
  }
  std::string json(const std::string& expr) {
    CScriptLink link = js.evaluateLink(expr);
    std::ostringstream out;
    link.var->writeJson(out, "");
    return out.str();
  }
  CScriptInterpreter js;
  std::vector<std::string> recorded;
};
