// The two-operand operators by operand kind: integer and double arithmetic, text concatenation
// and comparison, identity comparison of objects and arrays, and the errors for everything else.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/RunAllowance.h"

#include "script/ScriptException.h"
#include "script/ScriptLexer.h"
#include "script/ScriptValue.h"

namespace {

[[noreturn]] void unsupported(int op, const char* kind) {
  throw new CScriptException("Operation " + CScriptLexer::tokenName(op) + " not supported on the " + kind +
                             " datatype");
}

CScriptValue* flag(bool value) { return new CScriptValue(static_cast<int32_t>(value ? 1 : 0)); }

int compareTexts(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

CScriptValue* integerOp(int32_t a, int32_t b, int op) {
  auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  switch (op) {
    case '+': return new CScriptValue(static_cast<int32_t>(ua + ub));
    case '-': return new CScriptValue(static_cast<int32_t>(ua - ub));
    case '*': return new CScriptValue(static_cast<int32_t>(ua * ub));
    case '/':
    case '%':
      // The x86 division traps on both; a script gets an error instead.
      if (b == 0) throw new CScriptException("Integer division by zero");
      if (a == INT32_MIN && b == -1) throw new CScriptException("Integer division overflow");
      return new CScriptValue(op == '/' ? a / b : a % b);
    case '&': return new CScriptValue(a & b);
    case '|': return new CScriptValue(a | b);
    case '^': return new CScriptValue(a ^ b);
    case '<': return flag(a < b);
    case '>': return flag(a > b);
    case TK_EQ: return flag(a == b);
    case TK_NE: return flag(a != b);
    case TK_LE: return flag(a <= b);
    case TK_GE: return flag(a >= b);
    default: unsupported(op, "Int");
  }
}

CScriptValue* doubleOp(double a, double b, int op) {
  switch (op) {
    case '+': return new CScriptValue(a + b);
    case '-': return new CScriptValue(a - b);
    case '*': return new CScriptValue(a * b);
    case '/': return new CScriptValue(a / b);
    case '<': return flag(a < b);
    case '>': return flag(a > b);
    case TK_EQ: return flag(a == b);
    case TK_NE: return flag(a != b);
    case TK_LE: return flag(a <= b);
    case TK_GE: return flag(a >= b);
    default: unsupported(op, "Double");
  }
}

thread_local int t_runNesting = 0;
thread_local uint64_t t_workUsed = 0;
thread_local uint64_t t_workLimit = SCRIPT_RUN_WORK_LIMIT;
thread_local uint64_t t_linksUncharged = 0;
// Past this much work the run stops to look: at its limit, and at the time it is given (the
// thread's allowance, a stop request) every SCRIPT_UNITS_PER_TIME_TEST units.
thread_local uint64_t t_testAt = SCRIPT_UNITS_PER_TIME_TEST;
// The run was cut short by its allowance or a stop; every later charge of it (of a unit or more)
// ends it again.
thread_local bool t_cut = false;
thread_local uint64_t t_cuts = 0;

void setNextTest() {
  t_testAt = t_cut ? t_workUsed : std::min(t_workLimit, t_workUsed + SCRIPT_UNITS_PER_TIME_TEST);
}

__attribute__((noinline, cold)) void testRun() {
  if (t_workUsed > t_workLimit) {
    t_workUsed = t_workLimit;  // stays spent until the outermost run ends
    throw new CScriptException("Script ran too long");
  }
  if (t_cut || runAllowanceSpent()) {
    if (!t_cut) ++t_cuts;
    t_cut = true;
    setNextTest();
    throw new CScriptException(runStopRequested() ? kScriptCutByStop : kScriptCutByAllowance);
  }
  setNextTest();
}

}  // namespace

void ScriptWorkBudget::charge(uint64_t units) {
  if (t_runNesting == 0) return;
  t_workUsed += units;
  if (t_workUsed > t_testAt) testRun();
}

void ScriptWorkBudget::chargeLinks(uint64_t links) {
  if (t_runNesting == 0) return;
  t_linksUncharged += links;
  if (t_linksUncharged >= SCRIPT_LINKS_PER_WORK_UNIT) {
    uint64_t units = t_linksUncharged / SCRIPT_LINKS_PER_WORK_UNIT;
    t_linksUncharged %= SCRIPT_LINKS_PER_WORK_UNIT;
    charge(units);
  }
}

uint64_t ScriptWorkBudget::setLimit(uint64_t units) {
  uint64_t old = t_workLimit;
  t_workLimit = units;
  setNextTest();
  return old;
}

bool ScriptWorkBudget::cutShort() { return t_cut; }
uint64_t ScriptWorkBudget::cuts() { return t_cuts; }

ScriptWorkBudget::RunScope::RunScope() {
  if (t_runNesting++ == 0) {
    t_workUsed = t_linksUncharged = 0;
    t_cut = false;
    setNextTest();
  }
}

ScriptWorkBudget::RunScope::~RunScope() { --t_runNesting; }

// The inner run's next test is set from its own budget, and the outer run's again when it ends; a
// cut (the allowance spent, a stop) stays, so the outer run ends at its next charge too.
ScriptWorkBudget::OwnScope::OwnScope() : used_(t_workUsed), linksUncharged_(t_linksUncharged) {
  t_workUsed = t_linksUncharged = 0;
  setNextTest();
}

ScriptWorkBudget::OwnScope::~OwnScope() {
  t_workUsed = used_;
  t_linksUncharged = linksUncharged_;
  setNextTest();
}

uint64_t ScriptWorkBudget::OwnScope::spent() const { return t_workUsed; }

CScriptValue* CScriptValue::applyOperator(const CScriptValue* right, int op) const {
  const CScriptValue* left = this;
  if (op == TK_STRICT_EQ || op == TK_STRICT_NE) {
    bool same = (left->typeFlags & JS_TYPE_MASK) == (right->typeFlags & JS_TYPE_MASK);
    if (same) {
      CScriptValue* eq = left->applyOperator(right, TK_EQ);
      same = eq->asInt() != 0;
      delete eq;
    }
    return flag(op == TK_STRICT_EQ ? same : !same);
  }
  if (left->isUndefined() && right->isUndefined()) {
    if (op == TK_EQ) return flag(true);
    if (op == TK_NE) return flag(false);
    return new CScriptValue();
  }
  auto nonNumber = [](const CScriptValue* v) { return !v->isUndefined() && !v->isNumber(); };
  if (nonNumber(left) || nonNumber(right)) {
    if (left->isArray()) {
      if (op == TK_EQ) return flag(left == right);
      if (op == TK_NE) return flag(left != right);
      unsupported(op, "Array");
    }
    if (!left->isObject()) {
      // Both may be the same value: a number's text is then formatted again into the same string.
      const std::string& a = left->asString();
      const std::string& b = right->asString();
      if (op == '+') {
        if (a.size() + b.size() > SCRIPT_STRING_LIMIT) throw new CScriptException("String too long");
        // The joined text is refused before it is made when the script's memory cannot take it.
        if (ScriptMemoryAccount* memory = ScriptMemoryAccount::current()) memory->ensureRoom(a.size() + b.size());
      }
      ScriptWorkBudget::charge((a.size() + b.size()) / 64);  // each operator reads or copies both texts
      switch (op) {
        case '+': {
          std::string joined;
          joined.reserve(a.size() + b.size());
          joined.append(a).append(b);
          auto* value = new CScriptValue();
          value->typeFlags = JS_STRING;
          value->textValue = std::move(joined);
          value->accountText();
          return value;
        }
        case '<': return flag(compareTexts(a, b) < 0);
        case '>': return flag(compareTexts(a, b) > 0);
        case TK_EQ: return flag(a == b);
        case TK_NE: return flag(a != b);
        case TK_LE: return flag(compareTexts(a, b) <= 0);
        case TK_GE: return flag(compareTexts(a, b) >= 0);
        default: unsupported(op, "string");
      }
    }
    if (op == TK_EQ) return flag(left == right);
    if (op == TK_NE) return flag(left != right);
    unsupported(op, "Object");
  }
  if (left->isDouble() || right->isDouble()) return doubleOp(left->asDouble(), right->asDouble(), op);
  return integerOp(left->asInt(), right->asInt(), op);
}

bool CScriptValue::equals(const CScriptValue* other) const {
  CScriptValue* result = applyOperator(other, TK_EQ);
  bool same = result->asInt() != 0;
  delete result;
  return same;
}
