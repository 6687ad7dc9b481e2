// Statements, blocks and loops. A statement is parsed and, when the execute flag is set, carried
// out in the same pass; with the flag clear it is only parsed (the branch not taken, code after a
// return, the body of a loop whose condition is false). Loops run again by rewinding window
// lexers over their condition, iterator and body, at most SCRIPT_LOOP_LIMIT times.
#include <cstdio>

#include "platform/CRuntime.h"
#include "script/ScriptGuards.h"
#include "script/ScriptInterpreter.h"

// Only a statement that starts with an identifier, a number, a string or '-' is an expression
// statement. Other unlisted tokens go to expect(TK_EOF), which raises a syntax error unless the
// text has ended.
void CScriptInterpreter::parseStatement(bool& execute) {
  ScriptDepthGuard depthGuard(*this);
  switch (lexer->token) {
    case TK_IDENTIFIER:
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_STRING:
    case '-': {
      ScriptLinkRef result = parseAssignment(execute);
      expectStatementEnd();
      break;
    }
    case '{': parseBlock(execute); break;
    case ';': lexer->readToken(); break;
    case TK_VAR: parseVar(execute); break;
    case TK_IF: parseIf(execute); break;
    case TK_WHILE: parseWhile(execute); break;
    case TK_FOR: parseFor(execute); break;
    // The function is parsed in every case but bound in the innermost scope only when executing.
    case TK_FUNCTION: {
      ScriptLinkRef function = parseFunctionLiteral();
      if (execute) {
        if (function->name.empty())
          crtStdoutPrintf("Functions defined at statement-level are meant to have a name\n");
        else
          scopeStack.back()->setChild(function->name, function->var);
      }
      break;
    }
    case TK_RETURN: parseReturn(execute); break;
    default: lexer->expect(TK_EOF); break;
  }
}

// Skips a block by counting braces from just after its "{" (strings and comments are tokens or
// nothing, so their braces do not count).
void CScriptInterpreter::skipBlock() {
  // Called with the "{" already read; stops after reading the matching "}", or at the end of the
  // text.
  int nesting = 1;
  while (nesting > 0 && lexer->token != TK_EOF) {
    if (lexer->token == '{')
      ++nesting;
    else if (lexer->token == '}')
      --nesting;
    lexer->readToken();
  }
}

void CScriptInterpreter::parseBlock(bool& execute) {
  lexer->expect('{');
  // Without execute, the block is skipped by brace counting and its statements are never parsed.
  if (!execute) {
    skipBlock();
    return;
  }
  while (lexer->token != '}' && lexer->token != TK_EOF) parseStatement(execute);
  lexer->expect('}');
}

// A statement ends with ";" (or, in a run that allows it, with the end of the text: a one-line text
// a scene program hands over without its semicolon runs and succeeds).
void CScriptInterpreter::expectStatementEnd() {
  if (!(endEndsStatement && lexer->token == TK_EOF)) lexer->expect(';');
}

void CScriptInterpreter::parseVar(bool& execute) {
  lexer->expect(TK_VAR);
  while (lexer->token != ';') {
    ScriptLinkRef declared;
    // The name is looked up before expect reads on, because tokenText then moves to the next
    // token.
    if (execute) declared = ScriptLinkRef(scopeStack.back()->findOrAddChild(lexer->tokenText));
    lexer->expect(TK_IDENTIFIER);
    // A dotted name like a.b.c creates or finds each child in turn below the declared variable.
    while (lexer->token == '.') {
      lexer->expect('.');
      if (execute) {
        ScriptValueRef owner(declared->var);
        declared = ScriptLinkRef(owner->findOrAddChild(lexer->tokenText));
      }
      lexer->expect(TK_IDENTIFIER);
    }
    if (lexer->token == '=') {
      lexer->expect('=');
      ScriptLinkRef value = needOperand(parseAssignment(execute));
      if (execute) declared->replaceValueFrom(value.get());
    }
    // When the text's end may end a statement, the last declaration needs no ';'.
    if (endEndsStatement && lexer->token == TK_EOF) break;
    if (lexer->token != ';') lexer->expect(',');
  }
  expectStatementEnd();
}

bool CScriptInterpreter::parseCondition(bool& execute) {
  ScriptLinkRef cond = needOperand(parseAssignment(execute));
  // The expression is always parsed; without execute the result is false, so a skipped branch or
  // loop never sees a true condition.
  return execute && cond->var->isTrue();
}

void CScriptInterpreter::parseIf(bool& execute) {
  lexer->expect(TK_IF);
  lexer->expect('(');
  bool holds = parseCondition(execute);
  lexer->expect(')');
  bool noExec = false;
  // The branch not taken gets a false flag of its own, so only the taken branch can clear the
  // caller's flag through a return.
  parseStatement(holds ? execute : noExec);
  if (lexer->token == TK_ELSE) {
    lexer->expect(TK_ELSE);
    bool noExecElse = false;
    parseStatement(holds ? noExecElse : execute);
  }
}

void CScriptInterpreter::replay(CScriptLexer& window) {
  // Each replay costs work in proportion to the tokens the window holds.
  ScriptWorkBudget::charge(window.tokenCount() / SCRIPT_TOKENS_PER_WORK_UNIT);
  window.rewind();
  lexer = &window;
}

[[noreturn]] void CScriptInterpreter::loopError(const char* kind) {
  root->dump("", "");
  loopLimitLine = strFormat("%s Loop exceeded %d iterations at %s\n", kind, SCRIPT_LOOP_LIMIT, lexer->positionText().c_str());
  crtStdoutWrite(loopLimitLine);
  throw new CScriptException("LOOP_ERROR");
}

// The body is parsed once here, executed only when the first condition held, which also finds its
// end; the window then spans from its first token through its last.
std::unique_ptr<CScriptLexer> CScriptInterpreter::parseLoopBody(bool& execute, bool holds) {
  int bodyStart = lexer->tokenStart;
  bool noExec = false;
  parseStatement(holds ? execute : noExec);
  return lexer->subLexer(bodyStart);
}

void CScriptInterpreter::parseWhile(bool& execute) {
  lexer->expect(TK_WHILE);
  lexer->expect('(');
  int condStart = lexer->tokenStart;
  bool holds = parseCondition(execute);
  // Taken after the condition is parsed, so the window ends with its last token and excludes ')'.
  std::unique_ptr<CScriptLexer> condLexer = lexer->subLexer(condStart);
  lexer->expect(')');
  std::unique_ptr<CScriptLexer> bodyLexer = parseLoopBody(execute, holds);

  int counter = SCRIPT_LOOP_LIMIT;
  {
    ScriptLexerSwitch sw(*this, ScriptLexerSwitch::Loop);
    // The first condition check and the first run of the body happened while parsing, so each pass
    // starts by checking the condition again.
    while (holds && counter-- > 0) {
      ScriptWorkBudget::charge(1);
      replay(*condLexer);
      holds = parseCondition(execute);
      if (!holds) break;
      replay(*bodyLexer);
      parseStatement(execute);
    }
  }
  if (counter <= 0) loopError("WHILE");
}

void CScriptInterpreter::parseFor(bool& execute) {
  lexer->expect(TK_FOR);
  lexer->expect('(');
  // Runs the initialiser once, before the first condition check.
  parseStatement(execute);  // the initialiser brings its own ";"
  int condStart = lexer->tokenStart;
  bool holds = parseCondition(execute);
  std::unique_ptr<CScriptLexer> condLexer = lexer->subLexer(condStart);
  lexer->expect(';');
  int iterStart = lexer->tokenStart;
  {
    // The iterator is parsed with a clear flag only to find where it ends; it first runs below,
    // after the first run of the body.
    bool noExec = false;
    needOperand(parseAssignment(noExec));
  }
  std::unique_ptr<CScriptLexer> iterLexer = lexer->subLexer(iterStart);
  lexer->expect(')');
  std::unique_ptr<CScriptLexer> bodyLexer = parseLoopBody(execute, holds);

  int counter = SCRIPT_LOOP_LIMIT;
  {
    ScriptLexerSwitch sw(*this, ScriptLexerSwitch::Loop);
    // The body already ran once in parseLoopBody, so the iterator completes that first pass before
    // the condition is checked again.
    if (holds) {
      replay(*iterLexer);
      ScriptLinkRef step = parseAssignment(execute);
    }
    // Each check of execute after a part stops the loop once a return in the body has cleared the
    // flag.
    if (execute) {
      while (holds) {
        if (!(counter-- > 0)) break;
        ScriptWorkBudget::charge(1);
        replay(*condLexer);
        holds = parseCondition(execute);
        if (!execute) break;
        if (holds) {
          replay(*bodyLexer);
          parseStatement(execute);
        }
        if (!execute) break;
        if (holds) {
          replay(*iterLexer);
          ScriptLinkRef step = parseAssignment(execute);
        }
        if (!execute) break;
      }
    }
  }
  if (counter <= 0) loopError("FOR");
}

void CScriptInterpreter::parseReturn(bool& execute) {
  lexer->expect(TK_RETURN);
  ScriptLinkRef result;
  // Without a value, the return stores an empty result.
  if (lexer->token != ';' && !(endEndsStatement && lexer->token == TK_EOF)) result = needOperand(parseAssignment(execute));
  if (execute) {
    if (CScriptLink* slot = scopeStack.back()->findChildLink("return"))
      slot->replaceValueFrom(result.get());
    else
      crtStdoutPrintf("RETURN statement, but not in a function.\n");
    // Clearing the shared flag makes every following statement of the function parse without
    // running.
    execute = false;
  }
  result.reset();
  expectStatementEnd();
}
