// RAII helpers of the interpreter: the shared depth limit, switching the current lexer, and the
// state a run saves and puts back. Internal to src/script.
#pragma once
#include <exception>

#include "script/ScriptInterpreter.h"

// One step of the depth shared by calls, nested runs, statements and expression levels.
class ScriptDepthGuard {
public:
  explicit ScriptDepthGuard(CScriptInterpreter& in) : interp(in) {
    if (interp.depth - interp.depthBase >= SCRIPT_DEPTH_LIMIT) throw new CScriptException("Script nesting too deep");
    ++interp.depth;
  }
  ~ScriptDepthGuard() { --interp.depth; }
  ScriptDepthGuard(const ScriptDepthGuard&) = delete;
  ScriptDepthGuard& operator=(const ScriptDepthGuard&) = delete;

private:
  CScriptInterpreter& interp;
};

// Remembers the current lexer and makes it current again when it ends. A loop (kind Loop) that is
// left by an error first records the position of the lexer current at that moment (unless an inner
// loop already did): the run reports the error there, as if the loop had not switched back. A call
// (kind Call) switches back to its caller's lexer and forgets positions recorded inside it.
class ScriptLexerSwitch {
public:
  enum Kind { Loop, Call, Plain };
  ScriptLexerSwitch(CScriptInterpreter& in, Kind k)
      : interp(in), remembered(in.lexer), kind(k), exceptions(std::uncaught_exceptions()) {
    if (kind == Call) {
      origin = std::move(interp.textOrigin);  // the call sets its own at once
      function = interp.currentFunction;
    }
  }
  ~ScriptLexerSwitch() {
    if (std::uncaught_exceptions() > exceptions) {
      // A loop's windows outlive its switch; a call's body lexer does not, so a call records its
      // place itself (ScriptPlaceRecorder) while that lexer still exists.
      if (kind == Loop) interp.recordErrorPlace();
      auto& snap = interp.errorPosition;
      if (kind == Loop && !snap.set && interp.lexer) {
        snap.set = true;
        snap.stream = interp.lexer->scanned();
        snap.sourceEnd = interp.lexer->sourceEnd;
        snap.index = interp.lexer->previousTokenEnd;
      } else if (kind == Call) {
        snap = {};
      }
    }
    interp.lexer = remembered;
    if (kind == Call) {
      interp.textOrigin = std::move(origin);
      interp.currentFunction = function;
    }
  }
  ScriptLexerSwitch(const ScriptLexerSwitch&) = delete;
  ScriptLexerSwitch& operator=(const ScriptLexerSwitch&) = delete;
  CScriptLexer* outer() const { return remembered; }

private:
  CScriptInterpreter& interp;
  CScriptLexer* remembered;
  Kind kind;
  int exceptions;
  std::shared_ptr<const ScriptOrigin> origin;  // a call's caller's text origin and function
  const std::string* function = nullptr;
};

// Declared after a lexer that is about to become current: an error leaving its scope records the
// error's place while that lexer still exists.
class ScriptPlaceRecorder {
public:
  explicit ScriptPlaceRecorder(CScriptInterpreter& in) : interp(in), exceptions(std::uncaught_exceptions()) {}
  ~ScriptPlaceRecorder() {
    if (std::uncaught_exceptions() > exceptions) interp.recordErrorPlace();
  }
  ScriptPlaceRecorder(const ScriptPlaceRecorder&) = delete;
  ScriptPlaceRecorder& operator=(const ScriptPlaceRecorder&) = delete;

private:
  CScriptInterpreter& interp;
  int exceptions;
};

// What a run (execute, evaluateLink) saves and puts back: the current lexer, the scope stack and
// the recorded error position of an outer run.
class ScriptRunGuard {
public:
  explicit ScriptRunGuard(CScriptInterpreter& in)
      : interp(in), memory(in.memory, true), lexer(in.lexer), scopes(in.scopeStack),
        position(std::move(in.errorPosition)), origin(std::move(in.textOrigin)), function(in.currentFunction),
        place(std::move(in.errorPlace)), endEnds(in.endEndsStatement), exceptions(std::uncaught_exceptions()) {
    // Nested in a run: the native being called (exec, eval, ...) runs this text. (Its name is kept
    // apart from the call stack, which an earlier nested run of the same call has emptied.)
    if (lexer && in.nativeName) native = *in.nativeName;
    interp.errorPosition = {};
    interp.errorPlace = {};
    interp.currentFunction = nullptr;
  }
  ~ScriptRunGuard() {
    // An error leaving a nested run is placed at the native's call too, in the outer run's text.
    if (lexer && std::uncaught_exceptions() > exceptions && interp.errorPlace.set)
      interp.errorPlace.runBy.push_back(
          {native, origin, lexer->scanned(), lexer->previousTokenEnd, function ? *function : std::string()});
    interp.lexer = lexer;
    interp.scopeStack = std::move(scopes);
    interp.errorPosition = std::move(position);
    interp.textOrigin = std::move(origin);
    interp.currentFunction = function;
    interp.endEndsStatement = endEnds;
    // An error leaving a nested run keeps its place: it is the innermost one for the outer run too.
    if (std::uncaught_exceptions() <= exceptions) interp.errorPlace = std::move(place);
  }
  ScriptRunGuard(const ScriptRunGuard&) = delete;
  ScriptRunGuard& operator=(const ScriptRunGuard&) = delete;

private:
  ScriptWorkBudget::RunScope budget;
  CScriptInterpreter& interp;
  ScriptMemoryAccount::Scope memory;  // the run's new values are charged to it, its limit checked
  CScriptLexer* lexer;
  std::vector<CScriptValue*> scopes;
  CScriptInterpreter::PositionSnapshot position;
  std::shared_ptr<const ScriptOrigin> origin;
  const std::string* function;
  CScriptInterpreter::PlaceRecord place;
  bool endEnds;
  int exceptions;
  std::string native;
};
