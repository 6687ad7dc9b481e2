#include "core/Script.h"

#include <memory>

#include "foundation/Log.h"
#include "foundation/fileSystem.h"

CScript* currentScript = nullptr;

CScript::CScript(IScriptHost* owner) : vis(owner) {
  registerBuiltinFunctions(&interpreter);
  scriptRegisterVisFunctions(interpreter);
}

CScript::~CScript() {
  if (currentScript == this) currentScript = nullptr;
}

bool CScript::execute(const std::string& text) {
  currentScript = this;
  try {
    interpreter.execute(text);
    return true;
  } catch (CScriptException* e) {
    std::unique_ptr<CScriptException> error(e);
    logPrint(LOG_WARN, "JS Error: %s in %s\n", error->message.c_str(), text.c_str());
    ++errors;
    return false;
  }
}

std::string CScript::evaluate(const std::string& expression) {
  currentScript = this;
  try {
    return interpreter.evaluate(expression);
  } catch (CScriptException* e) {
    std::unique_ptr<CScriptException> error(e);
    logPrint(LOG_WARN, "JS Error: %s in %s\n", error->message.c_str(), expression.c_str());
    ++errors;
    return std::string();
  }
}

void CScript::executeFile(const std::string& path) {
  logPrint(LOG_INFO, "CScript::executeFile('%s')\n", path.c_str());
  unsigned int length = 0;
  std::unique_ptr<char[]> text(vfileLoad(path, &length));
  if (text) execute(std::string(text.get(), length));
}

bool CScript::callWithString(const std::string& head, std::string_view argument) {
  return execute(head + "(" + quoteScriptString(argument) + ");");
}

void CScript::setGlobalString(const std::string& name, std::string_view text) {
  interpreter.root->setChild(name, new CScriptValue(text));
}

void CScript::setGlobalNumber(const std::string& name, double value) {
  interpreter.root->setChild(name, new CScriptValue(value));
}

void CScript::setGlobalsWithPrefix(std::string_view prefix, std::string_view text) {
  for (CScriptLink* l = interpreter.root->childHead; l; l = l->next)
    if (l->name.compare(0, prefix.size(), prefix) == 0) l->replaceValue(new CScriptValue(text));
}

int scriptGetInt(CScriptValue* scope, std::string_view name) { return scope ? scope->argument(name)->asInt() : 0; }

double scriptGetFloat(CScriptValue* scope, std::string_view name) {
  return scope ? scope->argument(name)->asDouble() : 0.0;
}

std::string scriptGetString(CScriptValue* scope, std::string_view name) {
  return scope ? scope->argument(name)->asString() : std::string();
}

void scriptSetReturnInt(CScriptValue* scope, int value) {
  if (scope) scope->returnValue()->setInt(value);
}

void scriptSetReturnFloat(CScriptValue* scope, double value) {
  if (scope) scope->returnValue()->setDouble(value);
}

void scriptSetReturnString(CScriptValue* scope, std::string_view text) {
  if (scope) scope->returnValue()->setString(text);
}
