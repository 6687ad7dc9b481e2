/*
 * Checks the script lexer's token table, string escapes, token names, positions and sub-lexers
 * that replay a window of a source. tokensOf walks a single lexer to its end and prints each
 * token's name, plus its text when that text is not empty.
 */
#include <gtest/gtest.h>

#include "ScriptTestUtil.h"
#include "script/ScriptLexer.h"

namespace {

// "name:text" per token up to the end, e.g. "ID:a '/' ID:b".
std::string tokensOf(std::string_view text) {
  CScriptLexer lex(text);
  std::string out;
  // The cap of 100 tokens ends the loop even if a lexer stops advancing.
  for (int guard = 0; lex.token != TK_EOF && guard < 100; ++guard) {
    if (!out.empty()) out += " ";
    out += CScriptLexer::tokenName(lex.token);
    if (!lex.tokenText.empty()) out += ":" + std::string(lex.tokenText);
    lex.readToken();
  }
  return out;
}

}  // namespace

TEST(ScriptLexer, TokenTable) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"a/b", "ID:a '/' ID:b"},
      {"a//b\nc", "ID:a ID:c"},
      {"a/* } */b", "ID:a ID:b"},
      {"010 0x1F 0X1F", "INT:010 INT:0x1F INT:0 ID:X1F"},
      {"1. 1e5 1e+5 .5 2.5e-3", "FLOAT:1. FLOAT:1e5 FLOAT:1e '+' INT:5 '.' INT:5 FLOAT:2.5e-3"},
      {">>>= !== <<= >>=", ">> '=' !== <<= >>="},
      {"=== == = != <= >= << >>", "=== == '=' != <= >= << >>"},
      {"+= -= ++ -- &= && |= || ^=", "+= -= ++ -- &= && |= || ^="},
      {"if else do while for break continue function return var true false null undefined new",
       "if else do while for break continue function return var true false null undefined new"},
      {"If _x1 x_2", "ID:If ID:_x1 ID:x_2"},
      {"@ # ,", "'@' '#' ','"},
      {"\"unterminated", "STRING:unterminated"},
  };
  // From the table: 010 stays one INT; 0X1F with a capital X splits into 0 and the identifier X1F;
  // no sign is taken after "e"; and >>>= comes out as >> followed by '='.
  for (const Case& c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(ScriptLexer, StringEscapes) {
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("a\tb")", "atb"},           // double quotes: only the escapes writeJson writes
      {R"("a\nb\"c\\d")", "a\nb\"c\\d"},
      {R"("\a\r\x41\xE9\xZ")", std::string("\a\rA\xE9xZ")},
      {R"('a\tb')", "a\tb"},
      {R"('\x41\101\'\\\a\r\n\q')", "AA'\\\a\r\nq"},
      {"'\\1z9'", std::string("\x01")},  // octal: the digit and the next two characters
      {"\"line\nfeed\"", "line\nfeed"},
  };
  // In double quotes \t loses only its backslash, and \x without hex digits leaves x; single
  // quotes decode \t.
  for (const Case& c : cases) {
    CScriptLexer lex(c.text);
    EXPECT_EQ(lex.token, TK_STRING) << c.text;
    EXPECT_EQ(std::string(lex.tokenText), c.value) << c.text;
  }
}

TEST(ScriptLexer, NamesOfTokens) {
  EXPECT_EQ(CScriptLexer::tokenName(0), "EOF");
  EXPECT_EQ(CScriptLexer::tokenName(','), "','");
  EXPECT_EQ(CScriptLexer::tokenName(TK_USHR), ">>");
  // Codes with no name print as ?[n], negative ones included; a lone byte above 127 comes back as
  // its signed char value, -23.
  EXPECT_EQ(CScriptLexer::tokenName(7), "?[7]");
  EXPECT_EQ(CScriptLexer::tokenName(-23), "?[-23]");
  CScriptLexer lex("\xE9");
  EXPECT_EQ(lex.token, -23);
}

TEST(ScriptLexer, PositionsAndExpect) {
  CScriptLexer lex("a\nb");
  EXPECT_EQ(lex.positionText(lex.tokenStart), "(line: 1, col: 1)");
  lex.readToken();
  // A token right after a newline is at column 0 of its line, while the text's first token is at
  // column 1.
  EXPECT_EQ(lex.positionText(lex.tokenStart), "(line: 2, col: 0)");
  // expect throws without advancing, so the identifier can still be expected next.
  EXPECT_EQ(scriptErrorOf([&] { lex.expect(';'); }), "Got ID expected ';' at (line: 2, col: 0)");
  lex.expect(TK_IDENTIFIER);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lex.token, TK_EOF);
    lex.expect(TK_EOF);  // at the end, reading on stays there
  }
}

TEST(ScriptLexer, WindowsReplayTheirTokens) {
  CScriptLexer lex("x = 1; while (i < 3) { i++; } y");
  while (lex.token != TK_WHILE) lex.readToken();
  // These two reads step past '(' so that the window starts at i.
  lex.readToken();
  lex.readToken();
  int start = lex.tokenStart;
  while (lex.token != ')') lex.readToken();
  // The sub-lexer covers the tokens from start up to the current ')' without including it.
  auto cond = lex.subLexer(start);
  EXPECT_EQ(cond->sourceStart, start);
  std::string seen;
  for (int round = 0; round < 2; ++round) {
    cond->rewind();
    for (; cond->token != TK_EOF; cond->readToken()) seen += std::string(cond->tokenText) + " ";
  }
  // Operators have empty tokenText, hence the double spaces; rewind makes the second round repeat
  // the first.
  EXPECT_EQ(seen, "i  3 i  3 ");
  // A window that does not fall on token bounds is scanned on its own.
  CScriptLexer odd(lex, 1, 9);
  EXPECT_EQ(odd.token, '=');
  odd.readToken();
  EXPECT_EQ(odd.token, TK_INTEGER);
  odd.readToken();
  odd.readToken();
  EXPECT_EQ(std::string(odd.tokenText), "wh");
  // sourceFrom returns the raw text, including the operator that tokenText left empty.
  EXPECT_EQ(lex.sourceFrom(start), "i < 3");
}

TEST(ScriptLexer, TextHelpers) {
  EXPECT_TRUE(isIdentifierText("_a1"));
  EXPECT_FALSE(isIdentifierText("1a"));
  EXPECT_FALSE(isIdentifierText(""));
  // Empty text passes isIdentifierString but fails isIdentifierText.
  EXPECT_TRUE(isIdentifierString(""));
  EXPECT_FALSE(isIdentifierString("a-b"));
  EXPECT_EQ(replaceChar("a.b.c", '.', ".."), "a..b..c");
}
