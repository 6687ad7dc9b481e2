// Expressions: one recursive-descent function per precedence level, evaluating while parsing when
// the execute flag is set. Each level returns a pinned link: a variable or member that an
// assignment can change, or a temporary link holding a new value.
//
// Levels, loosest first: assignment (= += -=), conditional (?:), logical (& ^ | && ||),
// comparison, shift (one per level, the count a whole expression), additive (leading minus,
// + -, postfix ++ --), multiplicative, not (one "!"), primary.
#include <cstdio>

#include "platform/CRuntime.h"
#include "script/ScriptGuards.h"
#include "script/ScriptInterpreter.h"

namespace {

// The result of an operator goes into the left link when it is temporary; a variable or member
// stays unchanged and the result gets a new temporary link.
void combine(ScriptLinkRef& left, CScriptValue* result) {
  // Reusing the temporary avoids a new link per operator in a chain like a+b+c. A named variable
  // on the left is never overwritten: in x + 1, x keeps its value.
  if (left.isTemporary())
    left->replaceValue(result);
  else
    left = ScriptLinkRef::temp(result);
}

// All five operators share one level and bind left to right, so a | b && c groups as (a | b) && c.
bool isLogicalOp(int t) { return t == '&' || t == '^' || t == '|' || t == TK_LOGICAL_AND || t == TK_LOGICAL_OR; }

bool isComparisonOp(int t) {
  return t == '<' || t == '>' || t == TK_EQ || t == TK_STRICT_EQ || t == TK_NE || t == TK_STRICT_NE ||
         t == TK_LE || t == TK_GE;
}

// typeFlags is set to the kind alone, replacing whatever flags the default constructor set.
CScriptValue* newContainer(uint32_t kind) {
  auto* v = new CScriptValue();
  v->typeFlags = kind;
  return v;
}

}  // namespace

// A missing operand becomes an error naming the token found and its position, as in "1 + )".
ScriptLinkRef CScriptInterpreter::needOperand(ScriptLinkRef link) {
  if (!link)
    throw new CScriptException("Got " + CScriptLexer::tokenName(lexer->token) + " expected operand at " +
                               lexer->positionText(lexer->tokenStart));
  return link;
}

ScriptLinkRef CScriptInterpreter::parseAssignment(bool& execute) {
  // Every parenthesis, argument, element and index passes through here, so this guard counts
  // expression nesting against the shared depth limit.
  ScriptDepthGuard depthGuard(*this);
  ScriptLinkRef left = parseConditional(execute);
  if (!left) return left;
  int op = lexer->token;
  if (op != '=' && op != TK_ADD_ASSIGN && op != TK_SUB_ASSIGN) return left;
  // A left side that is neither a member nor an orphan is a name that lookup did not find, and it
  // is created in the root scope. So x = 5 with an unknown x makes a global x.
  if (execute && !left->inParent && !left->orphan) {
    if (!left->name.empty()) {
      CScriptLink* created = root->setChild(left->name, left->var);
      left = ScriptLinkRef(created);
    } else {
      // Without a name nothing is created; the message is printed and the assignment goes to the
      // temporary link.
      crtStdoutPrintf("Trying to assign to an un-named type\n");
    }
  }
  lexer->readToken();
  // Parsing the right side at this same level makes assignment right-associative: a = b = 3 sets b
  // first, then a.
  ScriptLinkRef right = needOperand(parseAssignment(execute));
  if (execute) {
    if (op == '=')
      left->replaceValueFrom(right.get());
    else
      left->replaceValue(left->var->applyOperator(right->var, op == TK_ADD_ASSIGN ? '+' : '-'));
  }
  return left;
}

ScriptLinkRef CScriptInterpreter::parseConditional(bool& execute) {
  ScriptLinkRef cond = parseLogical(execute);
  if (!cond || lexer->token != '?') return cond;
  lexer->readToken();
  bool noExec = false;
  // When not executing, both branches are parsed only to move past them, and the condition link is
  // returned as a placeholder.
  if (!execute) {
    needOperand(parseAssignment(noExec));
    lexer->expect(':');
    needOperand(parseAssignment(noExec));
    return cond;
  }
  bool holds = cond->var->isTrue();
  // The condition's link is released before a branch is evaluated.
  cond.reset();
  if (!holds) {
    // The branch not taken is parsed with its own false flag, so nothing in it runs and execute is
    // untouched.
    needOperand(parseAssignment(noExec));
    lexer->expect(':');
    return needOperand(parseAssignment(execute));
  }
  ScriptLinkRef first = needOperand(parseAssignment(execute));
  lexer->expect(':');
  needOperand(parseAssignment(noExec));
  return first;
}

ScriptLinkRef CScriptInterpreter::parseLogical(bool& execute) {
  ScriptLinkRef left = parseComparison(execute);
  if (!left) return left;
  while (isLogicalOp(lexer->token)) {
    int op = lexer->token;
    lexer->readToken();
    if (op == TK_LOGICAL_AND || op == TK_LOGICAL_OR) {
      // Short circuit: when the left value decides, the right side is only parsed and left stays
      // as it was, so 5 || x yields 5 itself, not 1.
      int leftInt = left->var->asInt();
      bool decided = op == TK_LOGICAL_AND ? leftInt == 0 : leftInt != 0;
      if (decided) {
        bool noExec = false;
        needOperand(parseComparison(noExec));
        continue;
      }
      ScriptLinkRef right = needOperand(parseComparison(execute));
      if (execute) {
        // Otherwise both sides are reduced to 0 or 1 and combined with '&' or '|': 2 && 3 gives 1.
        CScriptValue a(static_cast<int32_t>(leftInt != 0));
        CScriptValue b(static_cast<int32_t>(right->var->asInt() != 0));
        combine(left, a.applyOperator(&b, op == TK_LOGICAL_AND ? '&' : '|'));
      }
    } else {
      ScriptLinkRef right = needOperand(parseComparison(execute));
      if (execute) combine(left, left->var->applyOperator(right->var, op));
    }
  }
  return left;
}

ScriptLinkRef CScriptInterpreter::parseComparison(bool& execute) {
  ScriptLinkRef left = parseShift(execute);
  if (!left) return left;
  while (isComparisonOp(lexer->token)) {
    int op = lexer->token;
    lexer->readToken();
    ScriptLinkRef right = needOperand(parseShift(execute));
    // Comparisons chain left to right on the previous result: 1 < 2 < 3 compares 1, the result of
    // 1 < 2, with 3.
    if (execute) combine(left, left->var->applyOperator(right->var, op));
  }
  return left;
}

ScriptLinkRef CScriptInterpreter::parseShift(bool& execute) {
  ScriptLinkRef left = parseAdditive(execute);
  if (!left) return left;
  int op = lexer->token;
  if (op != TK_SHL && op != TK_SHR && op != TK_USHR) return left;
  lexer->readToken();
  // The count is a whole assignment expression, so 1 << 2 + 1 shifts by 3 and gives 8.
  ScriptLinkRef count = needOperand(parseAssignment(execute));
  if (execute) {
    // The left operand's own value changes (a shifted variable changes).
    uint32_t value = static_cast<uint32_t>(left->var->asInt());
    // Only the low five bits count, so a shift by 33 shifts by 1.
    int shift = count->var->asInt() & 31;
    if (op == TK_SHL)
      value <<= shift;
    else if (op == TK_SHR)
      value = static_cast<uint32_t>(static_cast<int32_t>(value) >> shift);
    else
      value >>= shift;
    left->var->setInt(static_cast<int32_t>(value));
  }
  return left;
}

ScriptLinkRef CScriptInterpreter::parseAdditive(bool& execute) {
  bool negate = false;
  // A leading minus covers only the first multiplicative term: -2 * 3 + 1 is (0 - 2 * 3) + 1,
  // giving -5.
  if (lexer->token == '-') {
    lexer->readToken();
    negate = true;
  }
  ScriptLinkRef left = parseMultiplicative(execute);
  if (negate) {
    // Computed also when not executing: a literal of the wrong kind fails here too.
    left = needOperand(std::move(left));  // raises at the end of the text
    CScriptValue zero(0);
    combine(left, zero.applyOperator(left->var, '-'));
  }
  if (!left) return left;
  for (;;) {
    int op = lexer->token;
    if (op == '+' || op == '-') {
      lexer->readToken();
      ScriptLinkRef right = needOperand(parseMultiplicative(execute));
      if (execute) combine(left, left->var->applyOperator(right->var, op));
    } else if (op == TK_INCREMENT || op == TK_DECREMENT) {
      lexer->readToken();
      if (execute) {
        CScriptValue one(1);
        CScriptValue* updated = left->var->applyOperator(&one, op == TK_INCREMENT ? '+' : '-');
        // The old value is held by a new temporary link before the left link takes the updated
        // one. With x at 5, x++ yields 5 and leaves x at 6.
        ScriptLinkRef old = ScriptLinkRef::temp(left->var);
        left->replaceValue(updated);
        left = std::move(old);
      }
    } else {
      return left;
    }
  }
}

ScriptLinkRef CScriptInterpreter::parseMultiplicative(bool& execute) {
  ScriptLinkRef left = parseNot(execute);
  if (!left) return left;
  while (lexer->token == '*' || lexer->token == '/' || lexer->token == '%') {
    int op = lexer->token;
    lexer->readToken();
    ScriptLinkRef right = needOperand(parseNot(execute));
    if (execute) combine(left, left->var->applyOperator(right->var, op));
  }
  return left;
}

ScriptLinkRef CScriptInterpreter::parseNot(bool& execute) {
  if (lexer->token != '!') return parsePrimary(execute);
  lexer->readToken();
  ScriptLinkRef operand = needOperand(parsePrimary(execute));
  if (execute) {
    CScriptValue zero(0);
    // Negation is a comparison with 0: !5 gives 0 and !0 gives 1. The operand is a primary, so
    // only one "!" is read.
    combine(operand, operand->var->applyOperator(&zero, TK_EQ));
  }
  return operand;
}

ScriptLinkRef CScriptInterpreter::parsePrimary(bool& execute) {
  switch (lexer->token) {
    case '(': {
      lexer->readToken();
      // Parentheses restart at the loosest level.
      ScriptLinkRef inner = parseAssignment(execute);
      lexer->expect(')');
      return inner;
    }
    case '[': return parseArrayLiteral(execute);
    case '{': return parseObjectLiteral(execute);
    case TK_IDENTIFIER: return parseIdentifierChain(execute);
    case TK_INTEGER:
    case TK_FLOAT: {
      auto* number = new CScriptValue(lexer->tokenText, lexer->token == TK_INTEGER ? JS_INTEGER : JS_DOUBLE);
      lexer->readToken();
      return ScriptLinkRef::temp(number);
    }
    case TK_STRING: {
      auto* text = new CScriptValue(lexer->tokenText);
      lexer->readToken();
      return ScriptLinkRef::temp(text);
    }
    case TK_FUNCTION: {
      ScriptLinkRef function = parseFunctionLiteral();
      // A named function literal in an expression only prints a notice, and the function is still
      // returned.
      if (!function->name.empty()) crtStdoutPrintf("Functions not defined at statement-level are not meant to have a name");
      return function;
    }
    case TK_TRUE:
    case TK_FALSE: {
      auto* flag = new CScriptValue(static_cast<int32_t>(lexer->token == TK_TRUE));
      lexer->readToken();
      return ScriptLinkRef::temp(flag);
    }
    case TK_NULL:
      lexer->readToken();
      // null is a value of kind JS_NULL, while undefined is a default-constructed value.
      return ScriptLinkRef::temp(new CScriptValue(std::string_view(), JS_NULL));
    case TK_UNDEFINED:
      lexer->readToken();
      return ScriptLinkRef::temp(new CScriptValue());
    case TK_NEW: return parseNew(execute);
    default:
      lexer->expect(TK_EOF);  // nothing at the end of the text, else the syntax error
      return {};
  }
}

// A name with its chain of calls, members and indexes.
ScriptLinkRef CScriptInterpreter::parseIdentifierChain(bool& execute) {
  ScriptLinkRef current;
  if (execute) {
    // A name that is not found gets a temporary link with no value that carries the name, which
    // parseAssignment uses to create it in the root scope.
    if (CScriptLink* found = lookupName(lexer->tokenText))
      current = ScriptLinkRef(found);
    else
      current = ScriptLinkRef::temp(nullptr, lexer->tokenText);
  } else {
    // When not executing, the name is not looked up at all.
    current = ScriptLinkRef::temp(nullptr);
  }
  lexer->readToken();
  // The value whose member was read last: "this" of a call, kept alive for the whole chain.
  ScriptValueRef parent;
  for (;;) {
    int t = lexer->token;
    if (t == '(') {
      // The value whose member was read last is passed as this; for a bare name call it is empty.
      current = callFunction(execute, std::move(current), parent.get());
    } else if (t == '.') {
      lexer->readToken();
      if (execute) {
        ScriptValueRef owner(current->var);
        std::string_view name = lexer->tokenText;
        CScriptLink* member = owner->findChildLink(name);
        // Own members are tried first, then inherited ones, so a member named length hides the
        // computed length.
        if (!member) member = findInheritedMember(owner.get(), name);
        if (member) {
          current = ScriptLinkRef(member);
        } else if (owner->isArray() && name == "length") {
          current = ScriptLinkRef::temp(new CScriptValue(static_cast<int32_t>(owner->arrayLength())));
        } else if (owner->isString() && name == "length") {
          // A string's length is capped at INT32_MAX so it fits an integer.
          auto size = static_cast<int32_t>(std::min<size_t>(owner->textValue.size(), INT32_MAX));
          current = ScriptLinkRef::temp(new CScriptValue(size));
        } else {
          // Reading a member that does not exist adds it to the owner with no value, so o.b on an
          // object without b creates b.
          current = ScriptLinkRef(owner->appendChild(name, nullptr));
        }
        parent = std::move(owner);
      }
      lexer->expect(TK_IDENTIFIER);
    } else if (t == '[') {
      lexer->readToken();
      ScriptLinkRef index = needOperand(parseAssignment(execute));
      lexer->expect(']');
      if (execute) {
        ScriptValueRef owner(current->var);
        // The index is used as text, so a[1] and a["1"] name the same member, and a missing one is
        // created.
        const std::string& name = index->var->asString();
        ScriptWorkBudget::charge(name.size() / 64);  // names are compared and copied whole
        current = ScriptLinkRef(owner->findOrAddChild(name));
        parent = std::move(owner);
      }
    } else {
      return current;
    }
  }
}

ScriptLinkRef CScriptInterpreter::parseArrayLiteral(bool& execute) {
  lexer->expect('[');
  CScriptValue* array = newContainer(JS_ARRAY);
  ScriptLinkRef result = ScriptLinkRef::temp(array);
  int index = 0;
  while (lexer->token != ']') {
    ScriptLinkRef element = needOperand(parseAssignment(execute));
    // Elements are named "0", "1" and so on. A trailing comma before ] is accepted, so [1,2,]
    // gives two elements; when not executing nothing is added.
    if (execute) array->appendChild(std::to_string(index++), element->var);
    if (lexer->token != ']') lexer->expect(',');
  }
  lexer->expect(']');
  return result;
}

ScriptLinkRef CScriptInterpreter::parseObjectLiteral(bool& execute) {
  lexer->expect('{');
  CScriptValue* object = newContainer(JS_OBJECT);
  ScriptLinkRef result = ScriptLinkRef::temp(object);
  while (lexer->token != '}') {
    std::string key(lexer->tokenText);
    // A key may be a string literal or an identifier; for any other token, expect reports the
    // error.
    lexer->expect(lexer->token == TK_STRING ? TK_STRING : TK_IDENTIFIER);
    lexer->expect(':');
    ScriptLinkRef value = needOperand(parseAssignment(execute));
    if (execute) object->appendChild(key, value->var);
    if (lexer->token != '}') lexer->expect(',');
  }
  lexer->expect('}');
  return result;
}

ScriptLinkRef CScriptInterpreter::parseNew(bool& execute) {
  lexer->expect(TK_NEW);
  if (!execute) {
    // The class name is consumed without being checked, and the arguments are skipped unexecuted.
    lexer->readToken();  // the class name
    ScriptLinkRef placeholder = ScriptLinkRef::temp(nullptr);
    if (lexer->token == '(') skipArguments();
    return placeholder;
  }
  std::string className(lexer->tokenText);
  CScriptLink* found = lookupName(className);
  if (!found) {
    // An unknown class name prints a message and yields an empty temporary link.
    crtStdoutPrintf("%s is not a valid class name", className.c_str());
    return ScriptLinkRef::temp(nullptr);
  }
  ScriptLinkRef classLink(found);
  lexer->readToken();
  CScriptValue* object = newContainer(JS_OBJECT);
  ScriptLinkRef result = ScriptLinkRef::temp(object);
  if (classLink->var->isFunction()) {
    // A function class is called with the new object as this; the call's own result is discarded
    // and the object is returned.
    callFunction(execute, std::move(classLink), object);
  } else {
    // Otherwise the class value becomes the object's prototype member, and only an empty () may
    // follow.
    object->appendChild("prototype", classLink->var);
    if (lexer->token == '(') {
      lexer->readToken();
      lexer->expect(')');
    }
  }
  return result;
}
