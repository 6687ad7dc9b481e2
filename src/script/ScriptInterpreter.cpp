/*
 * Runs script text on one interpreter. Texts are scanned into token streams through a cache keyed
 * by content. Each run resets the call and scope stacks, and a run that fails has its exception
 * turned into an error text with a place. Natives are bound from signature texts, and a call
 * pushes a scope of its arguments and then parses the function's body in place. Error places go
 * innermost first: recordErrorPlace and recordArity keep only the first note, and takeErrorPlace
 * clears both. Values made outside a run are counted by the interpreter's memory account through
 * ScriptMemoryAccount::Scope.
 */
#include "script/ScriptInterpreter.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/CRuntime.h"
#include "script/ScriptGuards.h"

namespace {

// The scan cache is emptied whole once another entry would pass 256 entries or 4u << 20
// (4,194,304) characters in all.
constexpr size_t kScanCacheEntries = 256;
constexpr size_t kScanCacheChars = 4u << 20;

// The arguments of the call whose "(" starts at character `openStart`: the commas outside any
// nested bracket up to its ")" (or the end of the text), plus one unless the brackets are empty.
int scriptCallArguments(const ScriptTokenStream& stream, int openStart) {
  const auto& tokens = stream.tokens;
  // The tokens are ordered by start, so this finds the first token starting at or after
  // `openStart`. When that token is not "(" the call counts 0 arguments.
  auto it = std::lower_bound(tokens.begin(), tokens.end(), openStart,
                             [](const ScriptTokenInfo& t, int start) { return t.start < start; });
  if (it == tokens.end() || it->code != '(') return 0;
  int depth = 0, commas = 0;
  bool any = false;
  for (; it != tokens.end(); ++it) {
    if (it->code == '(' || it->code == '[' || it->code == '{') {
      // The call's own "(" (depth 0 to 1) is not an argument, but a nested opening bracket is. For
      // "f(a,(b,c))" only the comma at depth 1 counts, giving 2. For "f()" nothing sets `any`,
      // giving 0.
      if (depth++ > 0) any = true;
    } else if (it->code == ')' || it->code == ']' || it->code == '}') {
      // The closing bracket that brings the depth back to 0 ends the call, whatever its kind.
      if (--depth == 0) break;
      any = true;
    } else {
      if (depth == 1 && it->code == ',') ++commas;
      any = true;
    }
  }
  return any ? commas + 1 : 0;
}

// The place of character `index` of a text whose first character sits at `base`.
ScriptOrigin placeIn(const ScriptOrigin* base, ScriptLineCol at) {
  // Without a base, the line and column stay as they are.
  if (!base) return {nullptr, at.line, at.col};
  return {base->name, base->line + at.line - 1, at.line == 1 ? base->col + at.col - 1 : at.col};
}

// A fresh object value with no reference taken: the caller must pin or link it.
CScriptValue* newObject() {
  auto* v = new CScriptValue();
  v->typeFlags = JS_OBJECT;
  return v;
}

}  // namespace

// The memory account is current while the four objects are made, so they are counted from birth.
// Each is pinned by addRef and linked under root, so scripts reach the prototypes as "String",
// "Array" and "Object".
CScriptInterpreter::CScriptInterpreter() : memory(new ScriptMemoryAccount(SCRIPT_MEMORY_LIMIT)) {
  ScriptMemoryAccount::Scope own(memory, false);
  root = newObject()->addRef();
  stringPrototype = newObject()->addRef();
  arrayPrototype = newObject()->addRef();
  objectPrototype = newObject()->addRef();
  root->appendChild("String", stringPrototype);
  root->appendChild("Array", arrayPrototype);
  root->appendChild("Object", objectPrototype);
}

CScriptInterpreter::~CScriptInterpreter() {
  // The scope stack holds raw pointers without references, so it is emptied before the values it
  // names are released.
  scopeStack.clear();
  stringPrototype->release();
  arrayPrototype->release();
  objectPrototype->release();
  root->release();
  // What scripts linked into cycles goes too; values that C++ code still holds stay whole.
  memory->collectCycles();
  memory->close();  // values still held elsewhere give their bytes back to it when they go
}

size_t CScriptInterpreter::memoryUsed() const { return memory->used; }

// A run under way (`depth` not 0) may still hold values the collection cannot see, so nothing is
// collected then.
size_t CScriptInterpreter::collectCycles() { return depth == 0 ? memory->collectCycles() : 0; }

void CScriptInterpreter::collectAfterRun() noexcept {
  if (depth != 0) return;
  // Every end of an outermost run is reported to the account, which alone decides through
  // wantsCollection whether enough growth calls for a collection.
  memory->runEnded();
  if (!memory->wantsCollection()) return;
  // The method is noexcept, so a bad_alloc escaping here would end the program.
  try {
    memory->collectCycles();
  } catch (const std::bad_alloc&) {
    // Nothing was changed before its lists were made; the next run tries again.
  }
}

void CScriptInterpreter::setMemoryLimit(size_t bytes) { memory->limit = bytes; }

std::shared_ptr<const ScriptTokenStream> CScriptInterpreter::scan(std::string_view text) {
  // With no zero byte, find gives npos and the min keeps the whole text.
  text = text.substr(0, std::min(text.size(), text.find('\0')));  // a zero byte ends the text
  auto it = scanCache.find(text);
  if (it != scanCache.end()) return it->second;
  std::string key(text);
  // Token positions are ints, so a longer text is scanned only up to INT32_MAX / 2 characters.
  int len = static_cast<int>(std::min<size_t>(key.size(), INT32_MAX / 2));
  auto scanned = scanScriptTokens(std::make_shared<const std::string>(key), 0, len);
  // A text over a quarter of the budget (1,048,576 characters) is scanned each time and never
  // cached.
  if (key.size() <= kScanCacheChars / 4) {
    if (scanCache.size() >= kScanCacheEntries || scanCacheChars + key.size() > kScanCacheChars) {
      scanCache.clear();
      scanCacheChars = 0;
    }
    scanCacheChars += key.size();
    // The transparent hash and equal_to<> let the lookup above take a string_view without building
    // a string.
    scanCache.emplace(std::move(key), scanned);
  }
  return scanned;
}

std::string CScriptInterpreter::callStackText() const {
  std::string text;
  // Innermost first, each numbered by its depth: two entries give "\n1: inner from ...\n0: outer
  // from ...".
  for (size_t i = callStack.size(); i-- > 0;) {
    const CallEntry& e = callStack[i];
    text += "\n" + std::to_string(i) + ": " + e.name + " from " +
            scriptPositionText(*e.stream->text, e.sourceEnd, e.index);
  }
  return text;
}

void CScriptInterpreter::beginRun(CScriptLexer& runLexer, std::string_view source) {
  lexer = &runLexer;
  callStack.clear();
  // A run starts with the global object alone in scope, even when nested inside another run.
  scopeStack.assign(1, root);
  if (source.empty()) {
    // Every run without a name shares one origin, made on first need.
    if (!unnamedOrigin) unnamedOrigin = std::make_shared<const ScriptOrigin>();
    textOrigin = unnamedOrigin;
  } else {
    textOrigin = std::make_shared<const ScriptOrigin>(ScriptOrigin{memory->sourceName(source), 1, 1});
  }
}

void CScriptInterpreter::recordErrorPlace() {
  // The first call while the error unwinds wins, so the innermost place is kept. Without a lexer
  // nothing can be placed.
  if (errorPlace.set || !lexer) return;
  errorPlace.set = true;
  errorPlace.origin = textOrigin;
  errorPlace.stream = lexer->scanned();
  errorPlace.index = lexer->previousTokenEnd;
  errorPlace.function = currentFunction ? *currentFunction : std::string();
}

void CScriptInterpreter::recordArity(const std::string& name, const CScriptValue& function, int arguments) {
  ScriptErrorPlace::Arity& arity = errorPlace.arity;
  if (arity.set) return;
  int parameters = 0;  // the function's children, as the call reads them
  // Parameters are counted over every child link of the function value, since parseParameterList
  // appends one child per parameter.
  for (const CScriptLink* p = function.childHead; p; p = p->next) ++parameters;
  arity = {true, name, false, std::string(), 0, parameters, arguments};
  // A native has no declaring text, so its declared flag, source and line stay empty.
  if (!function.isNative() && function.origin) {
    arity.declared = true;
    arity.source = function.origin->source();
    arity.line = function.origin->line;
  }
}

ScriptErrorPlace CScriptInterpreter::runningPlace() const {
  // Between runs, or before any text is scanned, the place is empty with `known` false.
  if (!lexer || !lexer->scanned()) return {};
  const ScriptOrigin at = placeIn(textOrigin.get(), scriptLineCol(*lexer->scanned(), lexer->previousTokenEnd));
  return {true, at.source(), at.line, at.col, currentFunction ? *currentFunction : std::string(), {}, {}};
}

ScriptErrorPlace CScriptInterpreter::takeErrorPlace() {
  ScriptErrorPlace place = std::move(lastErrorPlace);
  // The calls that ran the text are noted as the error leaves each nested run, after its place.
  if (place.known)
    for (const PlaceRecord::RunBy& r : errorPlace.runBy) {
      ScriptOrigin call = placeIn(r.origin.get(), scriptLineCol(*r.stream, r.index));
      place.runBy.push_back({r.native, call.source(), call.line, r.function});
    }
  // Both records are reset, so the next error is placed afresh.
  lastErrorPlace = {};
  errorPlace = {};
  return place;
}

std::string CScriptInterpreter::takeLoopLimitLine() {
  std::string line = std::move(loopLimitLine);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  loopLimitLine.clear();
  return line;
}

std::string CScriptInterpreter::runErrorText(CScriptException* caught) {
  // The caught exception is deleted when this returns, even if building the text throws.
  std::unique_ptr<CScriptException> owned(caught);
  recordErrorPlace();
  if (errorPlace.set && errorPlace.stream) {
    ScriptOrigin at = placeIn(errorPlace.origin.get(), scriptLineCol(*errorPlace.stream, errorPlace.index));
    lastErrorPlace = {true, at.source(), at.line, at.col, errorPlace.function, {}, errorPlace.arity};
  }
  // A loop window may have been current when the error unwound; its snapshot then gives the
  // position instead of the run's lexer.
  std::string where = errorPosition.set ? scriptPositionText(*errorPosition.stream->text, errorPosition.sourceEnd,
                                                             errorPosition.index)
                                        : lexer->positionText();
  return "Error " + owned->message + callStackText() + " at " + where;
}

// Declared first in a run, so that it ends last: once the outermost run is over (its guards have put
// everything back and no link of it is pinned), what only cycles keep may be collected.
struct CScriptInterpreter::RunEnd {
  CScriptInterpreter& interp;
  ~RunEnd() { interp.collectAfterRun(); }
};

void CScriptInterpreter::execute(std::string_view code, std::string_view source, bool endEnds) {
  // RunEnd is declared first so it ends last, after the depth and run guards have put everything
  // back.
  RunEnd end{*this};
  ScriptDepthGuard depthGuard(*this);
  ScriptRunGuard run(*this);
  // The byte-order mark is skipped before scanning, so the cache key never includes it.
  CScriptLexer runLexer(scan(scriptSkipByteOrderMark(code)));
  beginRun(runLexer, source);
  endEndsStatement = endEnds;
  try {
    // The whole text is charged up front by its token count, before any statement runs.
    ScriptWorkBudget::charge(runLexer.tokenCount() / SCRIPT_TOKENS_PER_WORK_UNIT);
    bool exec = true;
    while (lexer->token != TK_EOF) parseStatement(exec);
  } catch (CScriptException* e) {
    // The inner exception is deleted by runErrorText, and a new one carries the full text.
    throw new CScriptException(runErrorText(e));
  }
}

void CScriptInterpreter::executeApart(std::string_view code, std::string_view source, uint64_t* spent) {
  // `depth` itself goes on counting: a run under way anywhere keeps the collection of cycles off.
  struct Apart {
    int& base;
    int outer;
    ScriptWorkBudget::OwnScope budget;
    uint64_t* spent;
    // Members start in declaration order, so `outer` saves the old base before the body overwrites
    // it with the current depth. That makes this run's depth limit count from here.
    Apart(int& b, int depth, uint64_t* s) : base(b), outer(b), spent(s) { base = depth; }
    ~Apart() {
      base = outer;
      if (spent) *spent = budget.spent();
    }
  } apart(depthBase, depth, spent);
  // `apart` outlives the run, so the base and budget are put back, and `spent` written, even when
  // execute throws.
  execute(code, source);
}

CScriptLink CScriptInterpreter::evaluateLink(std::string_view code, std::string_view source) {
  RunEnd end{*this};  // the result link is made before it ends: the collection sees it held
  ScriptDepthGuard depthGuard(*this);
  ScriptRunGuard run(*this);
  CScriptLexer runLexer(scan(scriptSkipByteOrderMark(code)));
  beginRun(runLexer, source);
  endEndsStatement = false;
  ScriptLinkRef last;
  try {
    ScriptWorkBudget::charge(runLexer.tokenCount() / SCRIPT_TOKENS_PER_WORK_UNIT);
    bool exec = true;
    do {
      // The previous result is unpinned before the next expression is parsed.
      last.reset();
      last = parseAssignment(exec);
      // Expressions are separated by ";"; only the last may end at the end of the text.
      if (lexer->token != TK_EOF) lexer->expect(';');
    } while (lexer->token != TK_EOF);
  } catch (CScriptException* e) {
    throw new CScriptException(runErrorText(e));
  }
  // The result is taken from `last` before `end` runs its collection, so the value is held when
  // the collection looks.
  if (!last) return CScriptLink(nullptr);
  return CScriptLink(last->var, last->name);
}

std::string CScriptInterpreter::evaluate(std::string_view code, std::string_view source) {
  CScriptLink result = evaluateLink(code, source);
  return result.var->asString();
}

void CScriptInterpreter::registerNative(std::string_view signature, ScriptNativeCallback callback, void* userData) {
  ScriptValueRef function;
  // Values are made under the account, and dotted prefixes place the function below root. For
  // "function Math.rand()", "Math" is found or made as an object under root, and "rand" is added
  // to it.
  CScriptValue* owner = root;
  std::string name;
  ScriptMemoryAccount::Scope own(memory, false);
  {
    // The switch is declared before sigLexer, so it outlives it while `lexer` points at that
    // local.
    ScriptLexerSwitch sw(*this, ScriptLexerSwitch::Plain);
    CScriptLexer sigLexer(scan(signature));
    lexer = &sigLexer;
    lexer->expect(TK_FUNCTION);
    name = lexer->tokenText;
    lexer->expect(TK_IDENTIFIER);
    while (lexer->token == '.') {
      lexer->readToken();
      CScriptLink* child = owner->findChildLink(name);
      if (!child) child = owner->appendChild(name, newObject());
      owner = child->var;
      name = lexer->tokenText;
      lexer->expect(TK_IDENTIFIER);
    }
    auto* fn = new CScriptValue();
    fn->typeFlags = JS_FUNCTION | JS_NATIVE;
    // The reference frees the function if the parameter list fails to parse.
    function = ScriptValueRef(fn);
    fn->setNativeCallback(callback, userData);
    parseParameterList(fn);
  }
  // The function is linked only after the whole signature has parsed.
  owner->appendChild(name, function.get());
}

CScriptValue* CScriptInterpreter::findValueByPath(std::string_view path) const {
  CScriptValue* value = root;
  // An empty path names the global object itself.
  if (path.empty()) return value;
  for (;;) {
    size_t dot = path.find('.');
    // On the last segment find gives npos and substr keeps the rest. Each segment is looked up as
    // it stands, so "a..b" looks for a child named "".
    CScriptLink* l = value->findChildLink(path.substr(0, dot));
    if (!l) return nullptr;
    value = l->var;
    if (dot == std::string_view::npos) return value;
    path.remove_prefix(dot + 1);
  }
}

const std::string* CScriptInterpreter::stringByPath(std::string_view path) const {
  CScriptValue* v = findValueByPath(path);
  return v ? &v->asString() : nullptr;
}

bool CScriptInterpreter::setValueByPath(std::string_view path, std::string_view text) {
  CScriptValue* v = findValueByPath(path);
  if (!v) return false;
  std::string t(text);
  // The value keeps its kind: integers are parsed with base 0, doubles as floating text, and
  // anything else takes the text as a string.
  if (v->isInteger())
    v->setInt(crtStrtol(t.c_str(), nullptr, 0));
  else if (v->isDouble())
    v->setDouble(crtStrtod(t.c_str(), nullptr));
  else
    v->setString(t);
  return true;
}

void CScriptInterpreter::dumpAll() const { root->dump("", ""); }

CScriptLink* CScriptInterpreter::lookupName(std::string_view name) const {
  // The innermost scope is searched first, so a call's parameters shadow globals of the same name.
  for (size_t i = scopeStack.size(); i-- > 0;)
    if (CScriptLink* l = scopeStack[i]->findChildLink(name)) return l;
  return nullptr;
}

CScriptLink* CScriptInterpreter::findInheritedMember(const CScriptValue* value, std::string_view name) const {
  // The prototype chain; a chain that loops back on itself is followed a bounded number of steps.
  CScriptLink* proto = value->findChildLink("prototype");
  // A prototype chain that loops on itself stops after SCRIPT_DEPTH_LIMIT (400) steps. The
  // built-in prototype for the value's kind comes next, and objectPrototype last for every value.
  for (int steps = 0; proto && steps < SCRIPT_DEPTH_LIMIT; ++steps) {
    if (CScriptLink* l = proto->var->findChildLink(name)) return l;
    proto = proto->var->findChildLink("prototype");
  }
  if (value->isString())
    if (CScriptLink* l = stringPrototype->findChildLink(name)) return l;
  if (value->isArray())
    if (CScriptLink* l = arrayPrototype->findChildLink(name)) return l;
  return objectPrototype->findChildLink(name);
}

// ---- calls ----

void CScriptInterpreter::skipArguments() {
  lexer->expect('(');
  while (lexer->token != ')') {
    // Each argument is parsed without effect, so its syntax is checked but nothing runs.
    bool noExec = false;
    needOperand(parseAssignment(noExec));
    if (lexer->token != ')') lexer->expect(',');
  }
  lexer->expect(')');
}

ScriptLinkRef CScriptInterpreter::callFunction(bool& execute, ScriptLinkRef function, CScriptValue* parent) {
  // When not executing, the arguments and any block that follows are skipped, and the function
  // link comes back unchanged.
  if (!execute) {
    skipArguments();
    if (lexer->token == '{') {
      bool noExec = false;
      parseBlock(noExec);
    }
    return function;
  }
  ScriptDepthGuard depthGuard(*this);
  ScriptWorkBudget::charge(1);
  if (!function->var->isFunction())
    throw new CScriptException("Expecting '" + function->name + "' to be a function");
  // The start is taken before expect consumes "(", so scriptCallArguments can find it again.
  const int openStart = lexer->tokenStart;
  lexer->expect('(');
  // The function, "this" and the scope stay alive for the whole call, whatever the arguments do.
  ScriptValueRef fn(function->var);
  ScriptValueRef self(parent);
  ScriptValueRef scope(new CScriptValue());
  scope->typeFlags = JS_FUNCTION;
  if (parent) scope->setChild("this", parent);
  int passed = 0;
  for (ScriptLinkRef param(fn->childHead); param; ++passed) {
    // The arguments end before the parameters do: the parse of the missing one fails below.
    if (lexer->token == ')') recordArity(function->name, *fn.get(), passed);
    ScriptLinkRef arg = needOperand(parseAssignment(execute));
    if (execute) {
      CScriptValue* v = arg->var;
      // Leaf values are cloned, so assigning to a parameter leaves the caller's value alone;
      // objects are passed shared.
      if (v->isLeaf()) v = v->cloneDeep();
      scope->appendChild(param->name, v);
    }
    if (lexer->token != ')') lexer->expect(',');
    // If the parameter link is no longer in the function, the walk stops there.
    param = ScriptLinkRef(param->inParent ? param->next : nullptr);
  }
  // More arguments than parameters: the expectation of ")" fails below.
  if (lexer->token != ')') recordArity(function->name, *fn.get(), scriptCallArguments(*lexer->scanned(), openStart));
  lexer->expect(')');
  // The body's return sets this child; it starts empty.
  scope->appendChild("return", nullptr);
  scopeStack.push_back(scope.get());
  struct ScopePop {
    std::vector<CScriptValue*>& stack;
    size_t size;
    ~ScopePop() {
      // The stack is cut back to below this call's scope only when it still reaches it. A nested
      // run's beginRun may already have shortened it.
      if (stack.size() >= size) stack.resize(size - 1);
    }
  } scopePop{scopeStack, scopeStack.size()};
  callStack.push_back({function->name, lexer->scanned(), lexer->sourceEnd, lexer->previousTokenEnd});
  if (fn->isNative()) {
    struct NativeName {
      const std::string*& current;
      const std::string* outer;
      ~NativeName() { current = outer; }
    } named{nativeName, nativeName};
    nativeName = &function->name;
    // A native with no callback does nothing and returns the empty "return" value.
    if (fn->jsCallback) fn->jsCallback(scope.get(), fn->jsCallbackData);
  } else {
    ScriptLexerSwitch sw(*this, ScriptLexerSwitch::Call);
    textOrigin = fn->origin;
    currentFunction = &function->name;
    CScriptLexer bodyLexer(scan(fn->textValue));
    ScriptWorkBudget::charge(bodyLexer.tokenCount() / SCRIPT_TOKENS_PER_WORK_UNIT);
    lexer = &bodyLexer;
    ScriptPlaceRecorder place(*this);
    parseBlock(execute);
    // Whatever the body left `execute` as, the caller's text goes on executing.
    execute = true;
  }
  // A nested run may have emptied the call stack with beginRun, hence the check.
  if (!callStack.empty()) callStack.pop_back();
  CScriptLink* ret = scope->findChildLink("return");
  // The return link is removed, so the result's pin is all that keeps the value once the scope
  // goes. If the body removed "return", the result is null.
  ScriptLinkRef result = ScriptLinkRef::temp(ret ? ret->var : nullptr);
  scope->removeChildLink(ret);
  return result;
}

ScriptLinkRef CScriptInterpreter::parseFunctionLiteral() {
  lexer->expect(TK_FUNCTION);
  std::string name;
  if (lexer->token == TK_IDENTIFIER) {
    name = lexer->tokenText;
    lexer->readToken();
  }
  auto* fn = new CScriptValue();
  fn->typeFlags = JS_FUNCTION;
  ScriptLinkRef link = ScriptLinkRef::temp(fn, name);
  parseParameterList(fn);
  int bodyStart = lexer->tokenStart;
  bool noExec = false;
  // The body is parsed without effect only to find its end. Its text from "{" becomes the
  // function, placed at that "{".
  parseBlock(noExec);
  fn->origin = std::make_shared<const ScriptOrigin>(placeIn(textOrigin.get(), scriptLineCol(*lexer->scanned(), bodyStart)));
  fn->textValue = lexer->sourceFrom(bodyStart);
  fn->accountText();  // the body and the origin (its name is the run's, counted once)
  return link;
}

void CScriptInterpreter::parseParameterList(CScriptValue* function) {
  lexer->expect('(');
  while (lexer->token != ')') {
    // Each parameter becomes a child with no value; callFunction fills these by name from the
    // arguments.
    function->appendChild(lexer->tokenText, nullptr);
    lexer->expect(TK_IDENTIFIER);
    if (lexer->token != ')') lexer->expect(',');
  }
  lexer->expect(')');
}
