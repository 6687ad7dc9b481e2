/*
 * Checks the interpreter's built-in functions: string methods and conversions, split, array
 * methods, JSON output, clone, eval, exec, dump and trace, seeded random numbers and the Math
 * library. Each test makes a fresh ScriptFixture and creates globals with run, which returns an
 * empty string on success. It then compares what eval or json return; eval writes the value's
 * text, a bar and its kind, or ERR: and the message.
 */
#include <gtest/gtest.h>

#include "platform/CRuntime.h"
#include "platform/Random.h"
#include "ScriptTestUtil.h"

TEST(ScriptBuiltins, StringMethods) {
  ScriptFixture f;
  // e holds the single byte 0xE9, and o is an object, which has no string methods. r puts "aaa"
  // before "aab", so indexOf must go on past a partial match and find "aab" at 2.
  ASSERT_EQ(f.run("var s = \"abc\"; var t = \"abcdef\"; var e = \"\\xE9\"; var o = {}; var r = \"aaaab\";"), "");
  struct Case {
    const char* expr;
    const char* result;
  } cases[] = {
      {"s.indexOf(\"c\")", "2|INTEGER "},
      {"s.indexOf(\"x\")", "-1|INTEGER "},
      {"s.indexOf(\"\")", "0|INTEGER "},
      {"r.indexOf(\"aab\")", "2|INTEGER "},
      {"t.indexOf(\"abcdefg\")", "-1|INTEGER "},
      {"s.substring(1, 9)", "|STRING "},
      {"t.substring(2, 4)", "cd|STRING "},
      {"t.substring(-1, 2)", "|STRING "},
      {"s.charAt(3)", "|STRING "},
      {"s.charAt(1)", "b|STRING "},
      {"s.charCodeAt(0)", "97|INTEGER "},
      {"e.charCodeAt(0)", "-23|INTEGER "},
      {"charToInt(e)", "-23|INTEGER "},
      {"charToInt(\"\")", "0|INTEGER "},
      {"String.fromCharCode(321)", "A|STRING "},
      {"String.fromCharCode(256)", "|STRING "},
      {"Integer.parseInt(\"0x10\")", "16|INTEGER "},
      {"Integer.parseInt(\"010\")", "8|INTEGER "},
      {"Integer.parseInt(\"  12abc\")", "12|INTEGER "},
      {"Integer.parseInt(\"abc\")", "0|INTEGER "},
      {"Integer.parseInt(\"99999999999\")", "2147483647|INTEGER "},
      {"Integer.valueOf(\"A\")", "65|INTEGER "},
      {"Integer.valueOf(\"AB\")", "0|INTEGER "},
      {"o.indexOf", "undefined|"},  // string methods serve strings only
  };
  // The empty needle is found at 0, and out-of-range substring or charAt give "". 0xE9 reads as
  // -23 (233 - 256). 321 becomes 'A' (321 - 256 = 65), and 256 gives an empty text. parseInt reads
  // 0x as hex and a leading 0 as octal. It skips leading spaces, stops at junk and clamps
  // 99999999999 to 2147483647.
  for (const Case& c : cases) EXPECT_EQ(f.eval(c.expr), c.result) << c.expr;
}

TEST(ScriptBuiltins, Split) {
  ScriptFixture f;
  struct Case {
    const char* text;
    const char* separator;
    const char* json;
  } cases[] = {
      {"a,b", ",", "[\n\"a\",\n\"b\"\n]"},
      {"a,b,", ",", "[\n\"a\",\n\"b\"\n]"},
      {",a", ",", "[\n\"\",\n\"a\"\n]"},
      {"", ",", "[\n\n]"},
      {"abc", ",", "[\n\"abc\"\n]"},
      {"a, b", ", ", "[\n\"a\",\n\"b\"\n]"},
      {"aaaaa", "aa", "[\n\"\",\n\"\",\n\"a\"\n]"},  // a separator's next search starts past it
      {"abc", "", "[\n\"a\",\n\"b\",\n\"c\"\n]"},  // an empty separator ends
  };
  for (const Case& c : cases) {
    // The json output has one element per line. The empty piece after "a,b," is dropped, while the
    // leading one from ",a" is kept, and "" yields an empty array.
    std::string code = std::string("x = \"") + c.text + "\"; x.split(\"" + c.separator + "\")";
    EXPECT_EQ(f.json(code), c.json) << code;
  }
}

TEST(ScriptBuiltins, ArraysAndJson) {
  ScriptFixture f;
  // c[4] = 5 leaves indexes 2 and 3 unset, and join writes them as null.
  ASSERT_EQ(f.run("var a = [1, 2]; var b = [10, 20, 30, 20]; var c = [1, \"x\"]; c[4] = 5;"), "");
  // contains compares loosely, so "2" matches 2, while the array is not a member of itself.
  EXPECT_EQ(f.eval("a.contains(\"2\")"), "1|INTEGER ");
  EXPECT_EQ(f.eval("a.contains(3)"), "0|INTEGER ");
  EXPECT_EQ(f.eval("a.contains(a)"), "0|INTEGER ");
  // remove drops both elements equal to 20 and returns undefined.
  EXPECT_EQ(f.eval("b.remove(20)"), "undefined|");
  EXPECT_EQ(f.json("b"), "[\n10,\n30\n]");
  EXPECT_EQ(f.eval("c.join(\"-\")"), "1-x-null-null-5|STRING ");
  EXPECT_EQ(f.eval("JSON.stringify(a, 0)"), "[\n1,\n2\n]|STRING ");
  // With only one argument, JSON.stringify is refused as a syntax error at its ')'.
  EXPECT_EQ(f.eval("JSON.stringify(a)"), "ERR:Error Got ')' expected EOF at (line: 1, col: 17) at (line: 1, col: 16)");
  // join is capped like writeJson and costs no more than the elements that exist
  ASSERT_EQ(f.run("var big = [7]; big[2000000000] = 1; var j = big.join(\",\");"), "");
  // big holds only two elements although its length passes two billion; the joined text is 49996
  // characters long.
  EXPECT_EQ(f.eval("j.length"), "49996|INTEGER ");
}

TEST(ScriptBuiltins, CloneDumpTraceExecEval) {
  ScriptFixture f;
  // clone copies src deeply, so changing cp.a.b leaves src.a.b at 1, but prototype still links to
  // the same P.
  ASSERT_EQ(f.run("var P = {q: 1}; var src = {a: {b: 1}, prototype: P}; var cp = src.clone();"
                  "cp.a.b = 2;"),
            "");
  EXPECT_EQ(f.eval("src.a.b"), "1|INTEGER ");
  EXPECT_EQ(f.eval("cp.prototype == P"), "1|INTEGER ");
  EXPECT_EQ(f.eval("eval(\"1 + 2\")"), "3|INTEGER ");
  // eval returns the object itself, so == finds the same identity.
  EXPECT_EQ(f.eval("eval(\"src\") == src"), "1|INTEGER ");
  // exec runs its text in the global scope, so made stays defined after it.
  ASSERT_EQ(f.run("exec(\"var made = 5;\");"), "");
  EXPECT_EQ(f.eval("made"), "5|INTEGER ");
  testing::internal::CaptureStdout();
  ASSERT_EQ(f.run("src.a.dump();"), "");
  // dump prints one line per value: name, value text and kind, with one more space of indent for
  // each level down.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "> '' = '' OBJECT \n>  'b' = '1' INTEGER \n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(f.run("trace();"), "");
  std::string traced = testing::internal::GetCapturedStdout();
  // trace prints the global tree from the root, whose first member is the String object; only that
  // start is checked.
  EXPECT_EQ(traced.rfind("'' = '' OBJECT \n 'String' = '' OBJECT \n", 0), 0u);
}

TEST(ScriptBuiltins, RandomNumbers) {
  ScriptFixture f;
  EXPECT_EQ(f.eval("Math.randInt(3, 3)"), "3|INTEGER ");
  // Reseeding with 7 makes the script draw the same r that is read here, so exact results can be
  // expected.
  engineSrand(7);
  int r = engineRand();
  engineSrand(7);
  // Math.rand scales the draw into 0..1 by dividing by 32767.
  EXPECT_EQ(f.eval("Math.rand()"), strFormat("%f|DOUBLE ", r * (1.0 / 32767)));
  engineSrand(7);
  EXPECT_EQ(f.eval("Math.randInt(5, 4)"), strFormat("%d|INTEGER ", 5 + r));  // empty range: no division
  engineSrand(7);
  // The full 32-bit range yields min + r, the same as the empty range does.
  EXPECT_EQ(f.eval("Math.randInt(-2147483647 - 1, 2147483647)"), strFormat("%d|INTEGER ", INT32_MIN + r));
  engineSrand(7);
  // For max below min, max - min + 1 is 2 - 5 + 1 = -2, so the expected value is 5 + r % -2.
  EXPECT_EQ(f.eval("Math.randInt(5, 2)"), strFormat("%d|INTEGER ", 5 + r % -2));
  // Unseeded draws in 0..9 must stay within both bounds.
  for (int i = 0; i < 50; ++i) {
    int v = std::stoi(f.eval("Math.randInt(0, 9)"));
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 9);
  }
}

TEST(ScriptBuiltins, MathLibrary) {
  ScriptFixture f;
  // Registers the Math functions that the table below calls on this interpreter.
  registerMathFunctions(&f.js);
  struct Case {
    const char* expr;
    const char* result;
  } cases[] = {
      {"Math.abs(-3)", "3|INTEGER "},
      {"Math.abs(-2.5)", "2.500000|DOUBLE "},
      {"Math.abs(\"x\")", "undefined|"},
      {"Math.round(2.5)", "3.000000|DOUBLE "},
      {"Math.round(-2.5)", "-3.000000|DOUBLE "},
      {"Math.round(4)", "4|INTEGER "},
      {"Math.sign(-4)", "-1|INTEGER "},
      {"Math.sign(0.0)", "0.000000|DOUBLE "},
      {"Math.min(3, 2)", "2|INTEGER "},
      {"Math.max(3, 2.5)", "3.000000|DOUBLE "},
      {"Math.range(5, 0, 3)", "3|INTEGER "},
      {"Math.range(-1.0, 0, 3)", "0.000000|DOUBLE "},
      {"Math.PI()", "3.141593|DOUBLE "},
      {"Math.E()", "2.718282|DOUBLE "},
      {"Math.toDegrees(Math.PI())", "180.000000|DOUBLE "},
      {"Math.sqrt(16)", "4.000000|DOUBLE "},
      {"Math.sqr(3)", "9.000000|DOUBLE "},
      {"Math.pow(2, 10)", "1024.000000|DOUBLE "},
      {"Math.asinh(0.0)", "-0.000000|DOUBLE "},
      {"Math.log10(1000)", "3.000000|DOUBLE "},
  };
  // Integer abs, round and sign results stay integers, while a double or a mixed min/max gives a
  // double. round moves halves away from zero (-2.5 to -3), range clamps 5 into 0..3, and abs of a
  // string gives undefined.
  for (const Case& c : cases) EXPECT_EQ(f.eval(c.expr), c.result) << c.expr;
}
