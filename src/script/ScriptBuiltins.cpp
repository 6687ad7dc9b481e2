// The built-in natives and the optional Math library. Each reads its arguments by parameter name
// from the call scope and writes its result into the scope's "return" value.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/CRuntime.h"
#include "platform/Random.h"
#include "script/ScriptInterpreter.h"

namespace {

// The interpreter given as user data at registration; only exec, eval and trace are registered
// with it, and every other native gets nullptr and never reads it.
CScriptInterpreter* interpreterOf(void* userData) { return static_cast<CScriptInterpreter*>(userData); }
// A reference into the receiver's own text, so callers read it in place instead of copying it.
const std::string& thisText(CScriptValue* scope) { return scope->argument("this")->asString(); }
// A built-in that reads or copies `bytes` of text costs as much as concatenating them.
void chargeText(size_t bytes) { ScriptWorkBudget::charge(bytes / 64); }

// The first `search` in `text` at or after `from`, or npos, in time linear in both texts (the C
// library's two-way search): std::string::find compares anew at every position, so a long search
// text of repeated characters in a long text took their product, minutes within one run's budget.
size_t findText(const std::string& text, const std::string& search, size_t from = 0) {
  // A start past the end finds nothing, but a start equal to the size is allowed; with an empty
  // search it returns that size, e.g. from 5 in "hello" gives 5.
  if (from > text.size()) return std::string::npos;
  if (search.empty()) return from;
  // memmem scans only the tail from `from` on, and the hit is turned back into an offset from the
  // start of the whole text. Searching "abcabc" for "c" from 3 gives 5, not 2.
  const void* hit = memmem(text.data() + from, text.size() - from, search.data(), search.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string::npos;
}
// Bytes are read as signed: byte 0xE9 gives -23, while ASCII keeps its code.
int32_t signedByte(char c) { return static_cast<signed char>(c); }

void jsExec(CScriptValue* scope, void* userData) {
  // The code text is copied to a local string before the run starts, so the run reads its own copy
  // rather than the argument value.
  std::string code = scope->argument("jsCode")->asString();
  interpreterOf(userData)->execute(code);
}

void jsEval(CScriptValue* scope, void* userData) {
  std::string code = scope->argument("jsCode")->asString();
  // Only the value of the link the text evaluates to is kept, as eval's return value.
  CScriptLink result = interpreterOf(userData)->evaluateLink(code);
  scope->setReturnValue(result.var);
}

// The whole tree from the interpreter's root is printed with empty prefixes; the call scope is not
// read.
void jsTrace(CScriptValue*, void* userData) { interpreterOf(userData)->root->dump("", ""); }

// Each dump line of the receiver gets the "> " prefix.
void objectDump(CScriptValue* scope, void*) { scope->argument("this")->dump("> ", ""); }

// The return value is filled by copyFrom of the receiver; how deep the copy goes is up to
// copyFrom.
void objectClone(CScriptValue* scope, void*) { scope->returnValue()->copyFrom(scope->argument("this")); }

// engineRand is scaled by 1/32767: a draw of 0 gives 0.0 and 32767 gives 1.0.
void mathRand(CScriptValue* scope, void*) { scope->returnValue()->setDouble(engineRand() * (1.0 / 32767)); }

// min + rand % (max - min + 1) with the C remainder; an empty range (the divisor wraps to 0) has no
// remainder and gives min + rand.
void mathRandInt(CScriptValue* scope, void*) {
  int32_t lo = scope->argument("min")->asInt();
  int32_t hi = scope->argument("max")->asInt();
  // This is done in unsigned arithmetic so no signed overflow occurs. Min 1 and max 6 give 6. Min
  // -2147483648 and max 2147483647 give 2^32, which wraps to 0.
  auto divisor = static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo) + 1u);
  int64_t r = engineRand();
  // With min 1, max 6 and a draw of 20, r becomes 20 % 6 = 2 and the result is 3.
  if (divisor != 0) r %= divisor;
  // The sum is also done unsigned and cast back, so it wraps instead of overflowing.
  scope->returnValue()->setInt(static_cast<int32_t>(static_cast<uint32_t>(lo) + static_cast<uint32_t>(r)));
}

void charToInt(CScriptValue* scope, void*) {
  const std::string& text = scope->argument("ch")->asString();
  // An empty text gives 0; otherwise only the first byte counts, so "AB" gives 65.
  scope->returnValue()->setInt(text.empty() ? 0 : signedByte(text[0]));
}

void stringIndexOf(CScriptValue* scope, void*) {
  std::string search = scope->argument("search")->asString();
  const std::string& text = thisText(scope);
  // The whole text is charged up front, even when the search hits at position 0.
  chargeText(text.size());
  size_t pos = findText(text, search);
  // A miss becomes -1. "hello".indexOf("ll") gives 2, and an empty search gives 0.
  scope->returnValue()->setInt(pos == std::string::npos ? -1 : static_cast<int32_t>(pos));
}

void stringSubstring(CScriptValue* scope, void*) {
  int32_t lo = scope->argument("lo")->asInt();
  int32_t hi = scope->argument("hi")->asInt();
  const std::string& text = thisText(scope);
  std::string piece;
  // Only 0 <= lo < hi <= length yields text; other ranges are neither swapped nor clamped and give
  // "". For "hello", lo 1 and hi 3 give "el", while lo 3 with hi 1 or hi 9 gives "".
  if (lo >= 0 && lo < hi && static_cast<size_t>(hi) <= text.size()) piece = text.substr(lo, hi - lo);
  // The charge is by the copied length only, so an empty result costs nothing.
  chargeText(piece.size());
  scope->returnValue()->setString(piece);
}

void stringCharAt(CScriptValue* scope, void*) {
  int32_t pos = scope->argument("pos")->asInt();
  const std::string& text = thisText(scope);
  std::string piece;
  // A position outside the text gives "" rather than an error.
  if (pos >= 0 && static_cast<size_t>(pos) < text.size()) piece = text.substr(pos, 1);
  scope->returnValue()->setString(piece);
}

void stringCharCodeAt(CScriptValue* scope, void*) {
  int32_t pos = scope->argument("pos")->asInt();
  const std::string& text = thisText(scope);
  // Out of range gives 0, the same result as a byte of value 0.
  int32_t code = (pos >= 0 && static_cast<size_t>(pos) < text.size()) ? signedByte(text[pos]) : 0;
  scope->returnValue()->setInt(code);
}

void stringFromCharCode(CScriptValue* scope, void*) {
  // Only the low byte is kept: 321 gives 65, "A". 256 gives 0, and a zero byte yields the empty
  // string instead of a one-character text.
  char c = static_cast<char>(scope->argument("char")->asInt() & 0xFF);
  scope->returnValue()->setString(c ? std::string(1, c) : std::string());
}

// Pieces between separators, without a trailing empty piece. An empty separator (whose search
// would never advance) splits the text into single characters.
void stringSplit(CScriptValue* scope, void*) {
  const std::string& text = thisText(scope);
  std::string separator = scope->argument("separator")->asString();
  chargeText(text.size());
  CScriptValue* result = scope->returnValue();
  result->setEmptyArray();  // the pieces get new, distinct indexes: appended without a search
  int index = 0;
  // Without a separator each byte becomes its own element, so "abc" gives "a", "b", "c". An empty
  // text gives an empty array in either branch.
  if (separator.empty()) {
    for (char c : text) {
      ScriptWorkBudget::charge(1);
      // Each byte costs one unit, like a piece in the separator branch.
      result->appendChild(std::to_string(index++), new CScriptValue(std::string_view(&c, 1)));
    }
    return;
  }
  size_t from = 0;
  // After each hit the search resumes just past the separator, so hits never overlap. "a,b,,c"
  // split on "," gives "a", "b", "", "c", and a leading separator gives a leading "".
  for (size_t p; (p = findText(text, separator, from)) != std::string::npos; from = p + separator.size()) {
    ScriptWorkBudget::charge(1);  // a piece costs as much as a loop repetition that appends it
    result->appendChild(std::to_string(index++), new CScriptValue(std::string_view(text).substr(from, p - from)));
  }
  // Only a non-empty remainder is added, which is what drops the trailing piece: "a,b," gives "a",
  // "b". At this point index already names the slot after the last appended piece.
  if (from < text.size()) result->appendChild(std::to_string(index), new CScriptValue(std::string_view(text).substr(from)));
}

void integerParseInt(CScriptValue* scope, void*) {
  std::string text = scope->argument("str")->asString();
  scope->returnValue()->setInt(crtStrtol(text.c_str(), nullptr, 0));
}

void integerValueOf(CScriptValue* scope, void*) {
  const std::string& text = scope->argument("str")->asString();
  // This is not a number parser: only a one-byte text counts, giving that byte's code, so "7"
  // gives 55 and "12" gives 0.
  scope->returnValue()->setInt(text.size() == 1 ? signedByte(text[0]) : 0);
}

// Raises the error of a text that would pass the size a concatenation may produce.
void checkTextSize(size_t size) {
  // The error is raised as a heap pointer like every interpreter error; a size exactly equal to
  // the limit passes.
  if (size > SCRIPT_STRING_LIMIT) throw new CScriptException("String too long");
}

void jsonStringify(CScriptValue* scope, void*) {
  std::ostringstream out;
  scope->argument("obj")->writeJson(out, "");
  std::string text = out.str();
  checkTextSize(text.size() + 1);  // writeJson stops at the limit: a text that reaches it was cut
  scope->returnValue()->setString(text);
}

void arrayContains(CScriptValue* scope, void*) {
  CScriptValue* self = scope->argument("this");
  CScriptValue* wanted = scope->argument("obj");
  bool found = false;
  uint64_t passed = 0;
  // The scan stops at the first equal element, and passed counts the links visited including that
  // one; a match at the third link charges 3.
  for (CScriptLink* l = self->childHead; l && !found; l = l->next, ++passed) found = l->var->equals(wanted);
  ScriptWorkBudget::chargeLinks(passed);
  scope->returnValue()->setInt(found ? 1 : 0);
}

void arrayRemove(CScriptValue* scope, void*) {
  ScriptValueRef self(scope->argument("this"));
  ScriptValueRef wanted(scope->argument("obj"));
  std::vector<int> removed;
  uint64_t passed = 0;
  for (CScriptLink* l = self->childHead; l; ++passed) {
    // The next link is read before l may be removed, because l is not touched after
    // removeChildLink.
    CScriptLink* next = l->next;
    if (l->var->equals(wanted.get())) {
      // Indexes are recorded before removal, and every equal element goes, not just the first.
      removed.push_back(l->nameAsIndex());
      self->removeChildLink(l);
    }
    l = next;
  }
  if (!removed.empty()) {
    // Sorting lets upper_bound count how many removed indexes lie below a remaining index.
    std::sort(removed.begin(), removed.end());
    for (CScriptLink* l = self->childHead; l; l = l->next, ++passed) {
      int index = l->nameAsIndex();
      auto below = std::upper_bound(removed.begin(), removed.end(), index) - removed.begin();
      // Each remaining element moves down by the number of removed indexes below it. Removing a
      // from [a,b,a,c] removes 0 and 2, so b goes from 1 to 0 and c from 3 to 1.
      if (below != 0) l->setNameFromIndex(static_cast<int>(static_cast<int64_t>(index) - below));
    }
  }
  ScriptWorkBudget::chargeLinks(passed);  // after renumbering, so an error leaves no holes
}

// The texts of the elements 0 to length - 1 (at most as many as writeJson writes).
void arrayJoin(CScriptValue* scope, void*) {
  CScriptValue* self = scope->argument("this");
  std::string separator = scope->argument("separator")->asString();
  // No more than SCRIPT_JSON_ARRAY_LIMIT elements are joined, however long the array is.
  int count = std::min(self->arrayLength(), SCRIPT_JSON_ARRAY_LIMIT);
  std::vector<CScriptValue*> elements(static_cast<size_t>(count), nullptr);
  uint64_t passed = 0;
  for (CScriptLink* l = self->childHead; l; l = l->next, ++passed) {
    const std::string& n = l->name;
    // Only canonical decimal names of at most five digits are taken: "07", "-1", "x" and "123456"
    // are skipped.
    if (n.empty() || n.size() > 5 || !isDigitString(n) || (n.size() > 1 && n[0] == '0')) continue;
    int index = crtAtoi(n.c_str());
    // The first link with a given index wins, and indexes at or past count are ignored.
    if (index < count && !elements[static_cast<size_t>(index)]) elements[static_cast<size_t>(index)] = l->var;
  }
  ScriptWorkBudget::chargeLinks(passed);
  std::string text;
  for (int i = 0; i < count; ++i) {
    const CScriptValue* element = elements[static_cast<size_t>(i)];
    // A missing element is written as "null": length 3 with only elements 1 and 3 at indexes 0 and
    // 2, joined by ",", gives "1,null,3".
    std::string_view piece = element ? std::string_view(element->asString()) : "null";
    // The size is checked before appending, so the text never grows past the limit; the separator
    // goes only between elements.
    checkTextSize(text.size() + (i > 0 ? separator.size() : 0) + piece.size());
    if (i > 0) text += separator;
    text += piece;
  }
  // The charge is by the joined length, once the text is complete.
  chargeText(text.size());
  scope->returnValue()->setString(text);
}

// ---- Math library ----

double arg(CScriptValue* scope, const char* name) { return scope->argument(name)->asDouble(); }
void setDouble(CScriptValue* scope, double v) { scope->returnValue()->setDouble(v); }

// An integer is negated in unsigned arithmetic to avoid signed overflow, so -2147483648 comes back
// unchanged. A value that is neither integer nor double sets nothing.
void mathAbs(CScriptValue* scope, void*) {
  CScriptValue* a = scope->argument("a");
  if (a->isInteger())
    scope->returnValue()->setInt(static_cast<int32_t>(a->asInt() < 0 ? 0u - static_cast<uint32_t>(a->asInt())
                                                                    : static_cast<uint32_t>(a->asInt())));
  else if (a->isDouble())
    setDouble(scope, std::fabs(a->asDouble()));
}

// Rounds half away from zero by adding or subtracting 0.5 and truncating: 2.5 gives 3, -2.5 gives
// -3, 2.4 gives 2. A double stays a double, and an integer is returned as it is.
void mathRound(CScriptValue* scope, void*) {
  CScriptValue* a = scope->argument("a");
  if (a->isInteger())
    scope->returnValue()->setInt(a->asInt());
  else if (a->isDouble())
    setDouble(scope, std::trunc(a->asDouble() > 0 ? a->asDouble() + 0.5 : a->asDouble() - 0.5));
}

// The result keeps the argument's kind; 0 and NaN both give zero.
void mathSign(CScriptValue* scope, void*) {
  CScriptValue* a = scope->argument("a");
  if (a->isInteger()) {
    int32_t v = a->asInt();
    scope->returnValue()->setInt(v > 0 ? 1 : (v < 0 ? -1 : 0));
  } else if (a->isDouble()) {
    double v = a->asDouble();
    setDouble(scope, v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0));
  }
}

void mathMinMax(CScriptValue* scope, bool wantMin) {
  CScriptValue* a = scope->argument("a");
  CScriptValue* b = scope->argument("b");
  if (a->isInteger() && b->isInteger()) {
    // b is chosen only when its comparison matches the wanted side, so on a tie both min and max
    // return a.
    bool bLess = b->asInt() < a->asInt();
    scope->returnValue()->setInt((bLess == wantMin) ? b->asInt() : a->asInt());
  } else {
    bool bLess = b->asDouble() < a->asDouble();
    setDouble(scope, (bLess == wantMin) ? b->asDouble() : a->asDouble());
  }
}
void mathMin(CScriptValue* scope, void*) { mathMinMax(scope, true); }
void mathMax(CScriptValue* scope, void*) { mathMinMax(scope, false); }

void mathRange(CScriptValue* scope, void*) {
  CScriptValue* x = scope->argument("x");
  // The kind of x alone decides, so an integer x reads a and b as integers too.
  if (x->isInteger()) {
    int32_t v = x->asInt(), a = scope->argument("a")->asInt(), b = scope->argument("b")->asInt();
    // This clamps to [a, b]: 15 in 0..10 gives 10 and -3 gives 0. The lower bound is tested first,
    // so with a > b, x 5, a 8 and b 2 give 8.
    scope->returnValue()->setInt(v < a ? a : (b < v ? b : v));
  } else {
    double v = x->asDouble(), a = arg(scope, "a"), b = arg(scope, "b");
    setDouble(scope, v < a ? a : (b < v ? b : v));
  }
}

// Templated on the function so each gets its own plain callback address, which needs no user data.
template <double (*F)(double)>
void mathUnary(CScriptValue* scope, void*) {
  setDouble(scope, F(arg(scope, "a")));
}

double dSin(double a) { return std::sin(a); }
double dAsin(double a) { return std::asin(a); }
double dCos(double a) { return std::cos(a); }
double dAcos(double a) { return std::acos(a); }
double dTan(double a) { return std::tan(a); }
double dAtan(double a) { return std::atan(a); }
double dSinh(double a) { return std::sinh(a); }
double dCosh(double a) { return std::cosh(a); }
double dTanh(double a) { return std::tanh(a); }
double dAtanh(double a) { return std::atanh(a); }
double dLog(double a) { return std::log(a); }
double dLog10(double a) { return std::log10(a); }
double dExp(double a) { return std::exp(a); }
double dSqrt(double a) { return std::sqrt(a); }
double dSqr(double a) { return a * a; }
// Multiplies by 180/pi here and by pi/180 below.
double dToDegrees(double a) { return a * 57.29577951308232; }
double dToRadians(double a) { return a * 0.017453292519943295; }
// asinh is built from logarithms; for a <= 0 it uses asinh(a) = -asinh(-a), so large negative
// inputs do not subtract nearly equal values.
double dAsinh(double a) {
  return a > 0 ? std::log(a + std::sqrt(a * a + 1)) : -std::log(std::sqrt(a * a + 1) - a);
}
double dAcosh(double a) {
  return a > 0 ? std::log(a + std::sqrt(a * a - 1)) : -std::log(std::sqrt(a * a - 1) - a);
}

// The constants are zero-argument functions, so scripts read them as Math.PI() and Math.E().
void mathPI(CScriptValue* scope, void*) { setDouble(scope, 3.141592653589793); }
void mathE(CScriptValue* scope, void*) { setDouble(scope, 2.718281828459045); }
// pow always yields a double, even for integers: pow(2, 3) gives 8.0.
void mathPow(CScriptValue* scope, void*) { setDouble(scope, std::pow(arg(scope, "a"), arg(scope, "b"))); }

}  // namespace

void registerBuiltinFunctions(CScriptInterpreter* interpreter) {
  // Only exec, eval and trace need the interpreter; every other native is registered with nullptr
  // user data.
  void* self = interpreter;
  interpreter->registerNative("function exec(jsCode)", jsExec, self);
  interpreter->registerNative("function eval(jsCode)", jsEval, self);
  interpreter->registerNative("function trace()", jsTrace, self);
  interpreter->registerNative("function Object.dump()", objectDump, nullptr);
  interpreter->registerNative("function Object.clone()", objectClone, nullptr);
  interpreter->registerNative("function Math.rand()", mathRand, nullptr);
  interpreter->registerNative("function Math.randInt(min, max)", mathRandInt, nullptr);
  interpreter->registerNative("function charToInt(ch)", charToInt, nullptr);
  interpreter->registerNative("function String.indexOf(search)", stringIndexOf, nullptr);
  interpreter->registerNative("function String.substring(lo,hi)", stringSubstring, nullptr);
  interpreter->registerNative("function String.charAt(pos)", stringCharAt, nullptr);
  interpreter->registerNative("function String.charCodeAt(pos)", stringCharCodeAt, nullptr);
  interpreter->registerNative("function String.fromCharCode(char)", stringFromCharCode, nullptr);
  interpreter->registerNative("function String.split(separator)", stringSplit, nullptr);
  interpreter->registerNative("function Integer.parseInt(str)", integerParseInt, nullptr);
  interpreter->registerNative("function Integer.valueOf(str)", integerValueOf, nullptr);
  interpreter->registerNative("function JSON.stringify(obj, replacer)", jsonStringify, nullptr);
  interpreter->registerNative("function Array.contains(obj)", arrayContains, nullptr);
  interpreter->registerNative("function Array.remove(obj)", arrayRemove, nullptr);
  interpreter->registerNative("function Array.join(separator)", arrayJoin, nullptr);
}

void registerMathFunctions(CScriptInterpreter* interpreter) {
  struct Entry {
    const char* signature;
    ScriptNativeCallback callback;
  };
  static const Entry entries[] = {
      {"function Math.abs(a)", mathAbs},
      {"function Math.round(a)", mathRound},
      {"function Math.min(a,b)", mathMin},
      {"function Math.max(a,b)", mathMax},
      {"function Math.range(x,a,b)", mathRange},
      {"function Math.sign(a)", mathSign},
      {"function Math.PI()", mathPI},
      {"function Math.toDegrees(a)", mathUnary<dToDegrees>},
      {"function Math.toRadians(a)", mathUnary<dToRadians>},
      {"function Math.sin(a)", mathUnary<dSin>},
      {"function Math.asin(a)", mathUnary<dAsin>},
      {"function Math.cos(a)", mathUnary<dCos>},
      {"function Math.acos(a)", mathUnary<dAcos>},
      {"function Math.tan(a)", mathUnary<dTan>},
      {"function Math.atan(a)", mathUnary<dAtan>},
      {"function Math.sinh(a)", mathUnary<dSinh>},
      {"function Math.asinh(a)", mathUnary<dAsinh>},
      {"function Math.cosh(a)", mathUnary<dCosh>},
      {"function Math.acosh(a)", mathUnary<dAcosh>},
      {"function Math.tanh(a)", mathUnary<dTanh>},
      {"function Math.atanh(a)", mathUnary<dAtanh>},
      {"function Math.E()", mathE},
      {"function Math.log(a)", mathUnary<dLog>},
      {"function Math.log10(a)", mathUnary<dLog10>},
      {"function Math.exp(a)", mathUnary<dExp>},
      {"function Math.pow(a,b)", mathPow},
      {"function Math.sqr(a)", mathUnary<dSqr>},
      {"function Math.sqrt(a)", mathUnary<dSqrt>},
  };
  // This keeps the table at 28 entries, so adding or removing an entry needs this count changed
  // too.
  static_assert(sizeof(entries) / sizeof(entries[0]) == 28);
  for (const Entry& e : entries) interpreter->registerNative(e.signature, e.callback, nullptr);
}
