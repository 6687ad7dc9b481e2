#include "core/Script.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "script/ScriptLexer.h"
#include "platform/CRuntime.h"
#include "platform/Clock.h"
#include "vm/VM.h"

namespace {

// "data/script.js line 46, in function onFrame" ("(script text)" for a text without a name).
std::string lineText(const std::string& source, int line, const std::string& function) {
  std::string text = (source.empty() ? std::string("(script text)") : source) + " line " + std::to_string(line);
  if (!function.empty()) text += ", in function " + function;
  return text;
}

// The error's line, then the call of each native that ran its text ("run by exec at ...").
std::string placeText(const ScriptErrorPlace& place) {
  std::string text = lineText(place.source, place.line, place.function);
  for (const ScriptErrorPlace::RunBy& r : place.runBy)
    text += ", run by " + r.native + " at " + lineText(r.source, r.line, r.function);
  return text;
}

// The hooks the engine calls, each with the number of arguments its call passes.
struct HookArguments {
  const char* name;
  int arguments;
};
constexpr HookArguments kHooks[] = {{"onInit", 0},      {"onKill", 0},       {"onFrame", 0},
                                    {"onScenesLoaded", 0}, {"onKeyPress", 1},   {"onMouseDown", 3},
                                    {"onMouseUp", 3},   {"onMouseMove", 2},  {"onUpdaterDownloaded", 0},
                                    {"getUpdaterInfo", 0}};

// "onKeyPress, declared at data/script.js line 13, takes 0 parameters; the engine passes 1": a call
// whose arguments do not match, named with the function's declaration. A hook called from the
// engine's own text (a text without a name, at its top level) is said to be passed what the engine passes.
std::string arityText(const ScriptErrorPlace& place) {
  const ScriptErrorPlace::Arity& a = place.arity;
  std::string text = a.name;
  if (a.declared) text += ", declared at " + lineText(a.source, a.line, std::string()) + ",";
  text += " takes " + std::to_string(a.parameters) + (a.parameters == 1 ? " parameter" : " parameters");
  bool engine = false;
  if (place.source.empty() && place.function.empty() && place.runBy.empty())
    for (const HookArguments& h : kHooks) engine = engine || a.name == h.name;
  text += engine ? "; the engine passes " : "; the call passes ";
  return text + std::to_string(a.arguments);
}

}  // namespace

CScript* currentScript = nullptr;

CScript::CScript(IScriptHost* owner) : vis(owner) {
  registerBuiltinFunctions(&interpreter);
  scriptRegisterVisFunctions(interpreter);
}

CScript::~CScript() {
  if (currentScript == this) currentScript = nullptr;
}

void CScript::reportError(const std::string& text, const std::string& fullMessage) {
  ++errors;
  lastError_ = fullMessage;
  // A message quotes what the script made (a name of megabytes): cut as a script call's warnings
  // are, since each error is remembered by it, and the log line keeps room to name the text.
  const std::string message = fullMessage.substr(0, kScriptMessageMaxBytes);
  const ScriptErrorPlace place = interpreter.takeErrorPlace();
  const std::string loopLine = interpreter.takeLoopLimitLine();
  const std::string where = place.known ? placeText(place) : "(script text)";
  // Keyed on the place as well as the text and the message: one hook's errors at different lines
  // (loops over their limit, whose message and call text are alike) are each said at their own line.
  const std::string key = "error " + std::to_string(std::hash<std::string>{}(text)) + "\n" + where + "\n" + loopLine +
                          "\n" + message;
  if (repeats_.repeated(key, LOG_WARN, "JS Error", " at " + where + ": " + message.substr(0, message.find('\n'))))
    return;
  logPrint(LOG_WARN, "JS Error: %s in %s\n", message.c_str(), text.c_str());
  if (place.known) logPrint(LOG_WARN, "JS Error at %s\n", where.c_str());
  if (place.known && place.arity.set) logPrint(LOG_WARN, "JS Error: %s\n", arityText(place).c_str());
  if (!loopLine.empty()) logPrint(LOG_WARN, "%s", loopLine.c_str());
}

void CScript::logRepeatableV(CScript* script, int level, const char* fmt, va_list args) {
  // A message names what the script passed (an archive's name, a scene id): kept short, as the
  // counted messages are remembered by their text.
  std::string text = strFormatV(fmt, args);
  if (text.size() > kScriptMessageMaxBytes) text.resize(kScriptMessageMaxBytes);
  if (script)
    script->logRepeatable(level, text);
  else
    logPrint(level, "%s", text.c_str());
}

void CScript::logRepeatable(int level, const std::string& text, const std::string& kind) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // During a run, the script's call that caused it: each place is said once and counted apart, its
  // count line naming it. (The message itself stays as the function states it.)
  std::string where;
  if (running()) {
    const ScriptErrorPlace place = interpreter.runningPlace();
    if (place.known) where = placeText(place);
  }
  // Keyed apart from the errors, whose keys start "error ".
  const std::string key = "message " + std::to_string(level) + " " + where + "\n" +
                          (kind.empty() ? "text " + text : "kind " + kind);
  if (repeats_.repeated(key, level, "\"" + line + "\"", where.empty() ? std::string() : " at " + where)) return;
  logPrint(level, "%s", text.c_str());
}

CScript::Run::Run(CScript& script) : script_(script) {
  if (script_.runDepth_++ == 0) {
    script_.sleptMs_ = 0;
    script_.sleepCut_ = false;
    script_.frameSleepCut_ = false;
  }
}

// A sleep also ends with the frame's time (what is left of the scene-program allowance the hooks
// run in) and at once when the program is stopping, so sleeping hooks cannot hold a frame past
// it or keep a stop signal from saving the settings.
uint32_t CScript::grantSleep(int millis) {
  const uint32_t wanted = millis > 0 ? static_cast<uint32_t>(millis) : 0u;
  const uint32_t granted = std::min({wanted, kScriptRunSleepMs - sleptMs_, vmAllowanceLeft()});
  sleptMs_ += granted;
  if (granted < wanted && vmAllowanceLeft() < wanted) {
    if (!frameSleepCut_) {
      frameSleepCut_ = true;
      logPrint(LOG_WARN, "Thread.sleep(%d) cut to %u ms: %s\n", millis, granted,
               vmStopRequested() ? "the program is stopping" : "the frame's time is used up");
    }
  } else if (granted < wanted && !sleepCut_) {
    sleepCut_ = true;
    logPrint(LOG_WARN, "Thread.sleep(%d) cut to %u ms: a script run sleeps at most %u ms in all\n", millis, granted,
             kScriptRunSleepMs);
  }
  return granted;
}

// A run cut short by the time it was given (the frame's allowance, the shutdown's) or a stop is not
// the script's error: it is not reported as one; whoever gave the time names it.
bool CScript::execute(const std::string& text, const std::string& source, bool endEndsStatement) {
  currentScript = this;
  Run run(*this);
  try {
    interpreter.execute(text, source, endEndsStatement);
    return true;
  } catch (CScriptException* e) {
    std::unique_ptr<CScriptException> error(e);
    if (ScriptWorkBudget::cutShort())
      ++cuts;
    else
      reportError(text, error->message);
    return false;
  }
}

bool CScript::executeApart(const std::string& text, const std::string& source, uint64_t* spent) {
  currentScript = this;
  Run run(*this);
  lastError_.clear();
  try {
    interpreter.executeApart(text, source, spent);
    return true;
  } catch (CScriptException* e) {
    std::unique_ptr<CScriptException> error(e);
    if (ScriptWorkBudget::cutShort()) {
      ++cuts;  // its caller says why (a load cut short never quotes the file)
      lastError_ = error->message;
    } else {
      reportError(text, error->message);
    }
    return false;
  }
}

std::string CScript::evaluateFrom(const std::string& expression, const std::string& source) {
  currentScript = this;
  Run run(*this);
  try {
    return interpreter.evaluate(expression, source);
  } catch (CScriptException* e) {
    std::unique_ptr<CScriptException> error(e);
    if (ScriptWorkBudget::cutShort())
      ++cuts;
    else
      reportError(expression, error->message);
    return std::string();
  }
}

std::vector<std::string> scriptUndefinedNames(const CScriptInterpreter& interpreter, const std::string& expression) {
  std::vector<std::string> names;
  std::unordered_set<std::string> looked;  // each name is looked up once
  try {
    CScriptLexer lexer(expression);
    int previous = TK_EOF;
    for (; lexer.token != TK_EOF && names.size() < kScriptUndefinedNamesMax; lexer.readToken()) {
      // A member name after "." is not a global; only the first name of a path is looked up.
      if (lexer.token == TK_IDENTIFIER && previous != '.') {
        std::string name(lexer.tokenText);
        if (looked.insert(name).second) {
          const CScriptValue* value = interpreter.findValueByPath(name);
          if (!value || value->isUndefined()) names.push_back(std::move(name));
        }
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
  if (text) execute(std::string(text.get(), length), path);
}

bool CScript::callWithString(const std::string& head, std::string_view argument) {
  return execute(head + "(" + quoteScriptString(argument) + ");");
}

void CScript::setGlobalString(const std::string& name, std::string_view text) {
  CScriptInterpreter::OwnerScope own(interpreter);
  interpreter.root->setChild(name, new CScriptValue(text));
}

void CScript::setGlobalNumber(const std::string& name, double value) {
  CScriptInterpreter::OwnerScope own(interpreter);
  interpreter.root->setChild(name, new CScriptValue(value));
}

void CScript::setGlobalsWithPrefix(std::string_view prefix, std::string_view text) {
  CScriptInterpreter::OwnerScope own(interpreter);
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
