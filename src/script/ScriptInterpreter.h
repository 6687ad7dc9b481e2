// The JavaScript interpreter object: the global object, the String/Array/Object prototype objects,
// the current lexer, the scope stack and the call stack. It executes script text while it parses
// it (no syntax tree): statements in ScriptStatements.cpp, expressions in ScriptExpressions.cpp,
// runs, calls and native binding in ScriptInterpreter.cpp.
//
// Every error is a CScriptException raised by pointer. Runs may nest (a native may run text on the
// same interpreter). Calls, nested runs, statements and expressions share one depth limit so that
// no script can overflow the thread's stack.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "script/ScriptException.h"
#include "script/ScriptLexer.h"
#include "script/ScriptValue.h"

constexpr int SCRIPT_LOOP_LIMIT = 8192;
// Shared by calls, nested runs, statements and expression levels (each takes one step).
constexpr int SCRIPT_DEPTH_LIMIT = 400;
// A top-level run spends three steps (run, statement, assignment) before the first value literal and
// one per nesting level: text written by writeJson for running back must fit with room to spare.
static_assert(SCRIPT_RUNNABLE_DEPTH_LIMIT + 3 < SCRIPT_DEPTH_LIMIT - 64);

// Where the last error that ended a run arose: the innermost text being read (a function's body, a
// loop, the run's own text), named by the source that text was written in and the line and column
// there, and the function it was in ("" at the top level of a run).
struct ScriptErrorPlace {
  bool known = false;
  std::string source;  // "" for a text run without a name
  int line = 0;
  int col = 0;
  std::string function;
  // The text was run by a native (exec, eval, a visualiser function running script): the native's
  // name and where it was called, one entry per nested run, the innermost first.
  struct RunBy {
    std::string native;
    std::string source;
    int line = 0;
    std::string function;
  };
  std::vector<RunBy> runBy;
  // The error is a call passing more or fewer arguments than its function has parameters: the
  // function's name, where a script function was declared (the line of its body's "{"), its
  // parameters and the arguments the call passes.
  struct Arity {
    bool set = false;
    std::string name;
    bool declared = false;  // false for a native
    std::string source;
    int line = 0;
    int parameters = 0;
    int arguments = 0;
  } arity;
};

class CScriptInterpreter {
public:
  CScriptInterpreter();
  CScriptInterpreter(const CScriptInterpreter&) = delete;
  CScriptInterpreter& operator=(const CScriptInterpreter&) = delete;
  ~CScriptInterpreter();

  // `source` names where the text comes from (a file name, "" when it has none): functions the text
  // defines and errors it raises are placed in it.
  // With `endEndsStatement`, the end of the text also ends the last statement (a one-line text a scene
  // program hands over need not close with ";"); otherwise a statement needs its ";".
  void execute(std::string_view code, std::string_view source = {}, bool endEndsStatement = false);
  // A run of its own, also from inside another (the settings file a script's loadSettings runs):
  // the whole depth and work budget are its own, whatever the runs around it have used, so it
  // fails only for what its text does. `spent`, when given, receives the work it did.
  void executeApart(std::string_view code, std::string_view source, uint64_t* spent = nullptr);
  CScriptLink evaluateLink(std::string_view code, std::string_view source = {});
  std::string evaluate(std::string_view code, std::string_view source = {});
  // Binds a callback from a signature text: "function" name {"." name} "(" parameters ")".
  void registerNative(std::string_view signature, ScriptNativeCallback callback, void* userData);

  CScriptValue* findValueByPath(std::string_view path) const;
  const std::string* stringByPath(std::string_view path) const;
  bool setValueByPath(std::string_view path, std::string_view text);
  void dumpAll() const;

  // Makes the interpreter's account current while its owner makes or changes values outside a run
  // (the globals it sets each frame, the settings and statistics it keeps): what it makes belongs to
  // the account from birth, counted and collected as the scripts' values are, never refused.
  class OwnerScope {
  public:
    explicit OwnerScope(const CScriptInterpreter& js) : scope(js.memory, false) {}

  private:
    ScriptMemoryAccount::Scope scope;
  };

  // Bytes the interpreter's values hold (texts, values, child links), and the limit past which a
  // run fails with "Script memory limit of ... reached" (SCRIPT_MEMORY_LIMIT; tests lower it).
  size_t memoryUsed() const;
  void setMemoryLimit(size_t bytes);
  // Frees the values that nothing but cycles among them keeps alive (ScriptMemoryAccount::
  // collectCycles) and returns how many. Inside a run it does nothing and returns 0: the outermost
  // run collects by itself when it ends, once the values have grown enough since the last time, and
  // a run that finds no room collects before it fails (ScriptMemoryAccount::refuses).
  size_t collectCycles();

  // The place of the error that last ended a run; taking it forgets it, so that the next error is
  // placed afresh (the owner takes it when it catches the error).
  ScriptErrorPlace takeErrorPlace();
  // Where the run under way has read to (during a native's call: the call's closing parenthesis); not
  // known between runs.
  ScriptErrorPlace runningPlace() const;
  // The line a loop over its limit printed ("WHILE Loop exceeded 8192 iterations at ..."), empty when
  // none did since it was last taken.
  std::string takeLoopLimitLine();

  CScriptValue* root = nullptr;
  CScriptLexer* lexer = nullptr;

  // Used by the parser (public for the statement and expression files' helpers).
  CScriptLink* lookupName(std::string_view name) const;
  CScriptLink* findInheritedMember(const CScriptValue* value, std::string_view name) const;

  // The innermost place an error was raised at, recorded as it unwinds.
  struct PlaceRecord {
    bool set = false;
    std::shared_ptr<const ScriptOrigin> origin;
    std::shared_ptr<const ScriptTokenStream> stream;
    int index = 0;
    std::string function;
    // The calls of the natives that ran the failing text, innermost first.
    struct RunBy {
      std::string native;
      std::shared_ptr<const ScriptOrigin> origin;
      std::shared_ptr<const ScriptTokenStream> stream;
      int index = 0;
      std::string function;
    };
    std::vector<RunBy> runBy;
    ScriptErrorPlace::Arity arity;
  };

  // Where the error position is read from when a loop window was current as the error unwound.
  struct PositionSnapshot {
    bool set = false;
    std::shared_ptr<const ScriptTokenStream> stream;
    int sourceEnd = 0;
    int index = 0;
  };

private:
  friend class ScriptDepthGuard;
  friend class ScriptLexerSwitch;
  friend class ScriptRunGuard;
  friend class ScriptPlaceRecorder;

  // One entry of the call stack, formatted only when an error text needs it.
  struct CallEntry {
    std::string name;
    std::shared_ptr<const ScriptTokenStream> stream;
    int sourceEnd;
    int index;
  };
  // statements
  void parseStatement(bool& execute);
  void parseBlock(bool& execute);
  void parseVar(bool& execute);
  void expectStatementEnd();
  // A condition of if, while or for: holds when executing and its value is true.
  bool parseCondition(bool& execute);
  void parseIf(bool& execute);
  void parseWhile(bool& execute);
  void parseFor(bool& execute);
  void parseReturn(bool& execute);
  void skipBlock();
  // A loop body parsed once in place (with effect only when the condition held); a window over it.
  std::unique_ptr<CScriptLexer> parseLoopBody(bool& execute, bool holds);
  // Makes a loop window current from its first token; each replay costs work by its length.
  void replay(CScriptLexer& window);
  [[noreturn]] void loopError(const char* kind);

  // expressions (each returns a pinned link, empty only at the end of the text)
  ScriptLinkRef parseAssignment(bool& execute);
  ScriptLinkRef parseConditional(bool& execute);
  ScriptLinkRef parseLogical(bool& execute);
  ScriptLinkRef parseComparison(bool& execute);
  ScriptLinkRef parseShift(bool& execute);
  ScriptLinkRef parseAdditive(bool& execute);
  ScriptLinkRef parseMultiplicative(bool& execute);
  ScriptLinkRef parseNot(bool& execute);
  ScriptLinkRef parsePrimary(bool& execute);
  ScriptLinkRef parseIdentifierChain(bool& execute);
  ScriptLinkRef parseArrayLiteral(bool& execute);
  ScriptLinkRef parseObjectLiteral(bool& execute);
  ScriptLinkRef parseNew(bool& execute);
  // Raises the syntax error of an operand cut off by the end of the text.
  ScriptLinkRef needOperand(ScriptLinkRef link);

  // calls
  ScriptLinkRef callFunction(bool& execute, ScriptLinkRef function, CScriptValue* parent);
  ScriptLinkRef parseFunctionLiteral();
  void parseParameterList(CScriptValue* function);
  void skipArguments();

  std::shared_ptr<const ScriptTokenStream> scan(std::string_view text);
  std::string callStackText() const;
  // Starts a run: a lexer over the text current, an empty call stack, the global scope alone.
  void beginRun(CScriptLexer& runLexer, std::string_view source);
  // Notes the current lexer's position as the error's place unless an inner level already did.
  void recordErrorPlace();
  // Notes, unless an inner call already did, that the call of `function` about to fail passes
  // `arguments`, another number than the function's parameters.
  void recordArity(const std::string& name, const CScriptValue& function, int arguments);
  // The text of an error that ends a run ("Error " + message + call stack + position); deletes it.
  std::string runErrorText(CScriptException* caught);
  // At the end of the outermost run: a collection when the values have grown enough since the last.
  void collectAfterRun() noexcept;
  struct RunEnd;

  // What the values hold (closed, not deleted, by the destructor: values may outlive it).
  ScriptMemoryAccount* memory;
  std::vector<CScriptValue*> scopeStack;
  std::vector<CallEntry> callStack;
  CScriptValue* stringPrototype = nullptr;
  CScriptValue* objectPrototype = nullptr;
  CScriptValue* arrayPrototype = nullptr;

  int depth = 0;
  int depthBase = 0;  // the depth a run of its own (executeApart) started at: its limit counts from there
  PositionSnapshot errorPosition;
  // The origin of the text the current lexer reads, and the function running it (null at the top).
  std::shared_ptr<const ScriptOrigin> textOrigin;
  std::shared_ptr<const ScriptOrigin> unnamedOrigin;  // of every run without a source name
  const std::string* currentFunction = nullptr;
  const std::string* nativeName = nullptr;  // the native being called, innermost (null: none)
  PlaceRecord errorPlace;
  ScriptErrorPlace lastErrorPlace;
  std::string loopLimitLine;
  bool endEndsStatement = false;  // of the run being parsed
  // Scanned texts by content: run texts, function bodies and signatures are scanned once.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::shared_ptr<const ScriptTokenStream>, TextHash, std::equal_to<>> scanCache;
  size_t scanCacheChars = 0;
};

// A text without the UTF-8 byte-order mark an editor may have put at its start: every run skips it.
inline std::string_view scriptSkipByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.substr(0, kMark.size()) == kMark ? text.substr(kMark.size()) : text;
}

// The built-in natives: exec, eval, trace, Object.dump/clone, Math.rand/randInt, charToInt, the
// String methods, Integer.parseInt/valueOf, JSON.stringify and Array.contains/remove/join.
void registerBuiltinFunctions(CScriptInterpreter* interpreter);
// The optional "Math" library of 28 functions.
void registerMathFunctions(CScriptInterpreter* interpreter);
