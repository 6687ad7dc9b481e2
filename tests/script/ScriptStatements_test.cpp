/*
 * Runs short programs through ScriptFixture and checks what they do: the texts passed to record(),
 * counter variables, the error text run() returns, and what the interpreter prints to standard
 * output. The cases cover loops, conditionals whose skipped branch is not parsed, var and function
 * declarations and their scope, the 8192-iteration loop limit with its variable dump, parse errors
 * with their two positions, and the option that lets the end of the text close the last statement.
 * Most tables build a fresh fixture per case, so a name declared by one program is never seen by
 * the next.
 */
#include <gtest/gtest.h>

#include "ScriptTestUtil.h"

namespace {

// Puts a comma after every text, so an empty list gives "" and {"0","1"} gives "0,1,"; the
// expected strings in the table are written in that form.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + ",";
  return out;
}

}  // namespace

// Programs -> the texts they pass to record(), in order.
TEST(ScriptStatements, ProgramsRecordTheirCalls) {
  // A program and the texts it should record, in the joined() form.
  struct Case {
    const char* program;
    const char* recorded;
  } cases[] = {
      {"var i = 0; while (i < 3) { record(i); i = i + 1; }", "0,1,2,"},
      {"for (var i = 0; i < 3; i++) record(i);", "0,1,2,"},
      {"for (i = 0; record(\"c\") || i < 2; i++) record(i);", "c,0,c,1,c,"},
      {"if (1) record(\"a\"); else record(\"b\");", "a,"},
      {"if (0) record(\"a\"); else record(\"b\");", "b,"},
      {"if (0) { this is not parsed { } \"}\" } record(\"after\");", "after,"},
      {"while (0) { garbage ( ; } record(\"w\");", "w,"},
      {"var a, b.c = 1; record(b.c); var a; record(a);", "1,undefined,"},
      {"var x = 1; var x; record(x);", "1,"},
      {"function f(a) { if (a) { return \"t\"; } else { return \"f\"; } record(\"no\"); } record(f(1)); record(f(0));",
       "t,f,"},
      {"function f() { var i = 0; while (1) { i++; if (i == 5) { return i; } } } record(f());", "5,"},
      {"function f() { for (var i = 0; 1; i++) { if (i == 3) return i; } } record(f());", "3,"},
      {"function f() { if (1) return 1; else record(\"else\"); } f();", ""},
      {"function outer() { function inner() { return 2; } return inner(); } record(outer()); record(inner);",
       "2,undefined,"},
      {"function f() { var local = 3; return g(); } function g() { return local; } record(f()); record(local);",
       "3,undefined,"},
      {"record(f); function f() {} record(f);", "undefined,{},"},
      {";;; { } record(1);", "1,"},
  };
  // Standard output is captured and discarded around each run so anything a program prints stays
  // out of the test log; only the returned error and the recorded texts are checked.
  for (const Case& c : cases) {
    ScriptFixture f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.run(c.program), "") << c.program;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(joined(f.recorded), c.recorded) << c.program;
  }
}

// The init expression runs once, and the condition runs once per pass plus the one failing check.
// Here c() returns 1, so && goes on to test i, giving 10 passing checks and an eleventh at i ==
// 10: cond 11, body and iter 10.
TEST(ScriptStatements, ForLoopCounts) {
  ScriptFixture f;
  ASSERT_EQ(f.run("var i = 0; var init = 0; var cond = 0; var body = 0; var iter = 0;"
                  "function c() { cond++; return 1; }"
                  "for (init++; c() && i < 10; iter++) { body++; i++; }"),
            "");
  EXPECT_EQ(f.eval("init"), "1|INTEGER ");
  EXPECT_EQ(f.eval("cond"), "11|INTEGER ");
  EXPECT_EQ(f.eval("body"), "10|INTEGER ");
  EXPECT_EQ(f.eval("iter"), "10|INTEGER ");
}

TEST(ScriptStatements, LoopLimit) {
  ScriptFixture f;
  // 8191 iterations are still allowed; the run below shows that one more is refused.
  EXPECT_EQ(f.run("var x = 0; while (x < 8191) x = x + 1;"), "");
  EXPECT_EQ(f.eval("x"), "8191|INTEGER ");
  EXPECT_EQ(f.run("for (var y = 0; y < 8191; y++) ;"), "");

  // Reaching the limit prints a dump of the variables and a line naming the loop kind and
  // position, so stdout is captured to search both.
  testing::internal::CaptureStdout();
  std::string err = f.run("x = 0;\nwhile (x < 8192) x = x + 1;\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "Error LOOP_ERROR at (line: 2, col: 26)");
  // The dump shows x at 8192, the value it had when the limit struck.
  EXPECT_NE(out.find("\n 'x' = '8192' INTEGER \n"), std::string::npos);
  EXPECT_NE(out.find("WHILE Loop exceeded 8192 iterations at (line: 2, col: 26)\n"), std::string::npos);
  // What the run assigned before the error stays in the interpreter.
  EXPECT_EQ(f.eval("x"), "8192|INTEGER ");

  testing::internal::CaptureStdout();
  // A for loop is limited the same way, and its printed line names it FOR.
  err = f.run("for (var z = 0; z < 100000; z++) { }");
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "Error LOOP_ERROR at (line: 1, col: 36)");
  EXPECT_NE(out.find("FOR Loop exceeded 8192 iterations at (line: 1, col: 36)\n"), std::string::npos);
  EXPECT_EQ(f.eval("z"), "8193|INTEGER ");  // 8192 replays after the first pass, then the limit

  // The dump survives a cycle.
  testing::internal::CaptureStdout();
  // o.o = o puts a cycle among the variables the dump prints; only the returned error is checked,
  // so the run must come back from printing the cyclic o.
  err = f.run("var o = {}; o.o = o; while (1) ;");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "Error LOOP_ERROR at (line: 1, col: 32)");
}

// Each message holds the token found, what was expected and where, then a second position. Going
// by the cases, that second position is the last character of the token before (col 1 when there
// is none): in "a b;" b is at col 3 and a ends at col 1. Statements the parser does not start on,
// such as "(1);", do and break, give "expected EOF".
TEST(ScriptStatements, Errors) {
  ScriptFixture f;
  struct Case {
    const char* program;
    const char* error;
  } cases[] = {
      {"a b;", "Error Got ID expected ';' at (line: 1, col: 3) at (line: 1, col: 1)"},
      {"for (i = 0; ; i++) ;", "Error Got ';' expected EOF at (line: 1, col: 13) at (line: 1, col: 11)"},
      {"(1);", "Error Got '(' expected EOF at (line: 1, col: 1) at (line: 1, col: 1)"},
      {"do { } while (0);", "Error Got do expected EOF at (line: 1, col: 1) at (line: 1, col: 1)"},
      {"while (1) { break; }", "Error Got break expected EOF at (line: 1, col: 13) at (line: 1, col: 11)"},
      {"if (0) x = ;", "Error Got ';' expected EOF at (line: 1, col: 12) at (line: 1, col: 10)"},
      {"x <<= 1;", "Error Got <<= expected ';' at (line: 1, col: 3) at (line: 1, col: 1)"},
      {"{ a = 1;", "Error Got EOF expected '}' at (line: 1, col: 9) at (line: 1, col: 8)"},
      {"var", "Error Got EOF expected ID at (line: 1, col: 4) at (line: 1, col: 3)"},
      {"function", "Error Got EOF expected '(' at (line: 1, col: 9) at (line: 1, col: 8)"},
      {"while (", "Error Got EOF expected operand at (line: 1, col: 8) at (line: 1, col: 7)"},
      {"x = 1 +\n", "Error Got EOF expected operand at (line: 2, col: 0) at (line: 1, col: 8)"},
  };
  // One fixture serves every case, and each returned text must match whole, both positions
  // included.
  for (const Case& c : cases) EXPECT_EQ(f.run(c.program), c.error) << c.program;
}

// These three are printed, not raised: run() returns "" and the messages reach stdout in order,
// the last without a trailing newline.
TEST(ScriptStatements, PrintedDiagnostics) {
  ScriptFixture f;
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.run("return 5; record(\"skipped\");"), "");
  EXPECT_EQ(f.run("function (a) { }"), "");
  EXPECT_EQ(f.run("var g = function named() { };"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "RETURN statement, but not in a function.\n"
            "Functions defined at statement-level are meant to have a name\n"
            "Functions not defined at statement-level are not meant to have a name");
  // return at top level ends the run, so the record call after it never runs.
  EXPECT_TRUE(f.recorded.empty());
}

TEST(ScriptStatements, ErrorPositionInsideReplayedLoop) {
  ScriptFixture f;
  // The error happens during a replay of the body: the position is the replayed window's.
  EXPECT_EQ(f.run("var o = {}; var i = 0;\nwhile (i < 5) {\n i++;\n if (i == 3) { o + x; }\n}"),
            "Error Operation '+' not supported on the Object datatype at (line: 4, col: 19)");
  // An error inside a function called from a replayed for body gets a call-stack line: frame 0
  // names g and the call's position in the loop, and the final position is that call site as well.
  EXPECT_EQ(f.run("var q = {};\nfunction g() { return q + 1; }\nfor (var j = 0; j < 3; j++) {\n  if (j == 2) g();\n}"),
            "Error Operation '+' not supported on the Object datatype\n0: g from (line: 4, col: 16) at (line: 4, col: 16)");
}

// In a run that allows it (a scene program's text), the end of the text ends a statement as a
// semicolon does: a one-line text handed over without its semicolon runs once and reports success
// (it used to run and then fail with "Got EOF expected ';'"). Other runs still need the semicolon, so
// a file cut short (settings.js) is still found damaged.
TEST(ScriptStatementEnd, TheEndOfTheTextEndsTheLastStatementWhereAllowed) {
  // A program run with the end of the text allowed to end a statement, the error it must give, and
  // the recorded texts joined with no separator.
  struct Case {
    const char* code;
    const char* error;  // "" when the run succeeds
    const char* recorded;
  };
  const Case cases[] = {
      {"record(1)", "", "1"},
      {"record(1); record(2)", "", "12"},
      {"var a = 5", "", ""},
      {"var a = 5, b = 6", "", ""},
      {"function f() { record(3); return 4; } record(f())", "", "34"},
      {"var i = 0; while (i < 3) i = i + 1", "", ""},
      {"if (1) record(7)", "", "7"},
      {"return", "", ""},
      {"record(1) record(2)", "Error Got ID expected ';' at (line: 1, col: 11) at (line: 1, col: 9)", "1"},
      {"var a = ", "Error Got EOF expected operand at (line: 1, col: 9) at (line: 1, col: 8)", ""},
      {"function g() { record(5) }", "", ""},
      {"var", "Error Got EOF expected ID at (line: 1, col: 4) at (line: 1, col: 3)", ""},
      {"var a,", "Error Got EOF expected ID at (line: 1, col: 7) at (line: 1, col: 6)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptFixture f;
    std::string recorded;
    // execute(code, "", true): the empty source name and the third argument true allow the end of
    // the text to end the last statement. In "record(1) record(2)" the first call runs before the
    // second fails, so "1" is still recorded.
    EXPECT_EQ(scriptErrorOf([&] { f.js.execute(c.code, "", true); }), c.error);
    for (const std::string& r : f.recorded) recorded += r;
    EXPECT_EQ(recorded, c.recorded);
  }
  // A statement inside a function body still needs its semicolon before the closing brace.
  ScriptFixture f;
  // Defining g alone succeeds in the table above; calling it fails, because inside the body the
  // closing brace does not end record(5).
  EXPECT_NE(scriptErrorOf([&] { f.js.execute("function g() { record(5) } g();", "", true); }), "");
  // By default the semicolon is needed, also in a text run from inside an allowing one.
  EXPECT_EQ(f.run("record(1)"), "Error Got EOF expected ';' at (line: 1, col: 10) at (line: 1, col: 9)");
  // Without the option, "var a = 5" reaches the end where it still accepts a comma for another
  // variable, so the error names ','.
  EXPECT_EQ(f.run("var a = 5"), "Error Got EOF expected ',' at (line: 1, col: 10) at (line: 1, col: 9)");
  // The text handed to exec does not inherit the option from the run that calls it.
  EXPECT_NE(scriptErrorOf([&] { f.js.execute("exec('record(1)')", "", true); }), "");
}
