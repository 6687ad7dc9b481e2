#include "core/Script.h"

#include <algorithm>
#include <memory>

#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "script/ScriptLexer.h"

CScript* currentScript = nullptr;

bool ScriptPerSecondLimit::admit(uint32_t now) {
  if (count < kPerSecond) {
    taken[(oldest + count++) % kPerSecond] = now;
    return true;
  }
  if (now - taken[oldest] < 1000) return false;  // the last kPerSecond all within a second
  taken[oldest] = now;
  oldest = (oldest + 1) % kPerSecond;
  return true;
}

bool ScriptPerSecondLimit::warnNow(uint32_t now) {
  if (warned && now - warnedAt < 1000) return false;
  warned = true;
  warnedAt = now;
  return true;
}

bool ScriptUpdaterRestarts::admit(uint32_t now) {
  if (started && now - startedAt < kPeriodMs) return false;
  started = true;
  startedAt = now;
  return true;
}

bool ScriptUpdaterRestarts::warnNow(uint32_t now) {
  if (warned && now - warnedAt < kPeriodMs) return false;
  warned = true;
  warnedAt = now;
  return true;
}

CScript::CScript(IScriptHost* owner) : vis(owner) {
  registerBuiltinFunctions(&interpreter);
  scriptRegisterVisFunctions(interpreter);
}

CScript::~CScript() {
  if (currentScript == this) currentScript = nullptr;
}

CScript::Run::Run(CScript& script) : script_(script) {
  if (script_.runDepth_++ == 0) {
    script_.sleptMs_ = 0;
    script_.sleepCut_ = false;
  }
}

uint32_t CScript::grantSleep(int millis) {
  const uint32_t wanted = millis > 0 ? static_cast<uint32_t>(millis) : 0u;
  const uint32_t granted = std::min(wanted, kScriptRunSleepMs - sleptMs_);
  sleptMs_ += granted;
  if (granted < wanted && !sleepCut_) {
    sleepCut_ = true;
    logPrint(LOG_WARN, "Thread.sleep(%d) cut to %u ms: a script run sleeps at most %u ms in all\n", millis, granted,
             kScriptRunSleepMs);
  }
  return granted;
}

bool CScript::execute(const std::string& text) {
  currentScript = this;
  Run run(*this);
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
  Run run(*this);
  try {
    return interpreter.evaluate(expression);
  } catch (CScriptException* e) {
    std::unique_ptr<CScriptException> error(e);
    logPrint(LOG_WARN, "JS Error: %s in %s\n", error->message.c_str(), expression.c_str());
    ++errors;
    return std::string();
  }
}

std::vector<std::string> scriptUndefinedNames(const CScriptInterpreter& interpreter, const std::string& expression) {
  std::vector<std::string> names;
  try {
    CScriptLexer lexer(expression);
    int previous = TK_EOF;
    for (; lexer.token != TK_EOF; lexer.readToken()) {
      // A member name after "." is not a global; only the first name of a path is looked up.
      if (lexer.token == TK_IDENTIFIER && previous != '.') {
        const std::string name(lexer.tokenText);
        const CScriptValue* value = interpreter.findValueByPath(name);
        if ((!value || value->isUndefined()) && std::find(names.begin(), names.end(), name) == names.end())
          names.push_back(name);
      }
      previous = lexer.token;
    }
  } catch (CScriptException* e) {
    delete e;
  }
  return names;
}

std::vector<std::string> CScript::undefinedNames(const std::string& expression) const {
  return scriptUndefinedNames(interpreter, expression);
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
