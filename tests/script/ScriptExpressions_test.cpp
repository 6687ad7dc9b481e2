/*
 * Checks how the interpreter evaluates expressions: 32-bit integer and double arithmetic, strings
 * mixed with numbers, comparisons and equality, logical operators, shifts, postfix steps, members
 * and indexes, assignment, new with prototypes, and grammar errors. Most tests pass a table of
 * expressions and expected results to checkTable. Some first create globals with run, which
 * returns an empty string on success. They then read those globals back by expression or through
 * findValueByPath.
 */
#include <gtest/gtest.h>

#include "ScriptTestUtil.h"

namespace {

// One table row: an expression and what eval must return for it.
struct ExprCase {
  const char* expr;
  const char* result;  // "text|KIND " or "ERR:" + message
};

// Runs every row on the same fixture, so globals made by earlier rows or runs stay visible; each
// mismatch is reported with its expression.
void checkTable(ScriptFixture& f, const std::vector<ExprCase>& cases) {
  for (const ExprCase& c : cases) EXPECT_EQ(f.eval(c.expr), c.result) << c.expr;
}

}  // namespace

TEST(ScriptExpressions, Arithmetic) {
  ScriptFixture f;
  // Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1. 2147483647 + 1 wraps to
  // -2147483648, and 65536 * 65536, which is 2^32, wraps to 0. The literal 0xFFFFFFFF is clamped
  // to 2147483647, a literal with a decimal point stays a double, and a leading 0 means octal.
  // undefined, null and true act as numbers in +.
  checkTable(f, {
                    {"7 / 2", "3|INTEGER "},
                    {"-7 / 2", "-3|INTEGER "},
                    {"-7 % 2", "-1|INTEGER "},
                    {"7.0 / 2", "3.500000|DOUBLE "},
                    {"2147483647 + 1", "-2147483648|INTEGER "},
                    {"65536 * 65536", "0|INTEGER "},
                    {"0xFFFFFFFF", "2147483647|INTEGER "},
                    {"4294967296.0", "4294967296.000000|DOUBLE "},
                    {"010", "8|INTEGER "},
                    {"5 & 3", "1|INTEGER "},
                    {"5 | 3", "7|INTEGER "},
                    {"5 ^ 3", "6|INTEGER "},
                    {"1 + 2 * 3", "7|INTEGER "},
                    {"-2.5", "-2.500000|DOUBLE "},
                    {"-2 * 3", "-6|INTEGER "},
                    {"1.0 / 0 > 1000", "1|INTEGER "},
                    {"undefined + 1", "1|INTEGER "},
                    {"null + 1", "1|INTEGER "},
                    {"true + true", "2|INTEGER "},
                    {"(1 + 2) * 3", "9|INTEGER "},
                });
}

TEST(ScriptExpressions, StringsAndComparisons) {
  ScriptFixture f;
  // A string on either side of + turns the other operand into text. < on two strings compares
  // text, so "10" sorts before "9" and the byte 0xE9 after 'a'. == converts kinds, while === also
  // needs the same kind. Chains work left to right: 3 > 2 is 1, and 1 > 1 is 0.
  checkTable(f, {
                    {"\"a\" + 1", "a1|STRING "},
                    {"1 + \"a\"", "1a|STRING "},
                    {"1.5 + \"x\"", "1.500000x|STRING "},
                    {"\"10\" < \"9\"", "1|INTEGER "},
                    {"10 < 9", "0|INTEGER "},
                    {"\"ab\" < \"abc\"", "1|INTEGER "},
                    {"\"\\xE9\" > \"a\"", "1|INTEGER "},
                    {"1 == 1.0", "1|INTEGER "},
                    {"1 === 1.0", "0|INTEGER "},
                    {"1 !== 1.0", "1|INTEGER "},
                    {"\"1\" == 1", "1|INTEGER "},
                    {"\"1\" === 1", "0|INTEGER "},
                    {"null == 0", "1|INTEGER "},
                    {"null == undefined", "1|INTEGER "},
                    {"undefined == undefined", "1|INTEGER "},
                    {"undefined < undefined", "undefined|"},
                    {"1 < 2 < 3", "1|INTEGER "},
                    {"3 > 2 > 1", "0|INTEGER "},
                    {"\"a\" + null", "anull|STRING "},
                });
}

TEST(ScriptExpressions, ObjectsArraysAndErrors) {
  ScriptFixture f;
  // a and b have equal contents but are different arrays, so == compares identity.
  ASSERT_EQ(f.run("var a = [1, 2]; var b = [1, 2]; var o = {};"), "");
  // With a number on the left, + and < turn the object into text: 1 + o is "1" + "". With the
  // object, an array or a double on the left the operator is an error; % and & refuse doubles, and
  // * and unary minus refuse strings.
  checkTable(f, {
                    {"a == b", "0|INTEGER "},
                    {"a == a", "1|INTEGER "},
                    {"a != b", "1|INTEGER "},
                    {"o == o", "1|INTEGER "},
                    {"1 + o", "1|STRING "},
                    {"o + 1", "ERR:Error Operation '+' not supported on the Object datatype at (line: 1, col: 5)"},
                    {"a + 1", "ERR:Error Operation '+' not supported on the Array datatype at (line: 1, col: 5)"},
                    {"5.0 & 3", "ERR:Error Operation '&' not supported on the Double datatype at (line: 1, col: 7)"},
                    {"5 % 2.0", "ERR:Error Operation '%' not supported on the Double datatype at (line: 1, col: 7)"},
                    {"\"a\" * 2", "ERR:Error Operation '*' not supported on the string datatype at (line: 1, col: 7)"},
                    {"-\"a\"", "ERR:Error Operation '-' not supported on the string datatype at (line: 1, col: 4)"},
                    {"1 < o", "0|INTEGER "},  // a number facing an object compares texts
                    {"o < 1", "ERR:Error Operation '<' not supported on the Object datatype at (line: 1, col: 5)"},
                });
}

TEST(ScriptExpressions, IntegerFaultsRaise) {
  ScriptFixture f;
  // Division or remainder by zero and INT_MIN by -1 raise errors, and null counts as 0. INT_MIN *
  // -1 wraps back to INT_MIN. A minus right after / is not taken as unary, so 1 / -1 is a syntax
  // error.
  checkTable(f, {
                    {"1 / 0", "ERR:Error Integer division by zero at (line: 1, col: 5)"},
                    {"1 % 0", "ERR:Error Integer division by zero at (line: 1, col: 5)"},
                    {"(-2147483647 - 1) / (-1)", "ERR:Error Integer division overflow at (line: 1, col: 24)"},
                    {"(-2147483647 - 1) % (-1)", "ERR:Error Integer division overflow at (line: 1, col: 24)"},
                    {"null / null", "ERR:Error Integer division by zero at (line: 1, col: 11)"},
                    {"(-2147483647 - 1) * (-1)", "-2147483648|INTEGER "},
                    {"1 / -1", "ERR:Error Got '-' expected EOF at (line: 1, col: 5) at (line: 1, col: 3)"},
                });
}

TEST(ScriptExpressions, LogicalOperatorsShortCircuit) {
  ScriptFixture f;
  // g records "called" each time it runs, so f.recorded counts its calls.
  ASSERT_EQ(f.run("function g() { record(\"called\"); return 5; }"), "");
  // && and || yield 1 or 0, but a false left side of && comes back unchanged: 0.5 counts as false
  // and yields 0.5. g is not run when the left side decides. Texts are not judged by emptiness: ""
  // counts as true, while "0" and "t" count as false. So "t" || x gives the truth of x.
  checkTable(f, {
                    {"0 && g()", "0|INTEGER "},
                    {"2 && 3", "1|INTEGER "},
                    {"0.5 && g()", "0.500000|DOUBLE "},
                    {"1 || g()", "1|INTEGER "},
                    {"\"t\" || 0", "0|INTEGER "},
                    {"\"t\" || 7", "1|INTEGER "},
                    {"0 || 0", "0|INTEGER "},
                    {"1 ? 2 : 3", "2|INTEGER "},
                    {"0 ? 2 : 3", "3|INTEGER "},
                    {"!0", "1|INTEGER "},
                    {"!undefined", "1|INTEGER "},
                    {"!null", "1|INTEGER "},
                    {"!\"\"", "0|INTEGER "},
                    {"!\"0\"", "1|INTEGER "},
                    {"![]", "0|INTEGER "},
                });
  // No row of the table ran g.
  EXPECT_TRUE(f.recorded.empty());
  // A true left side runs g, yet the result is 1, not g's 5.
  EXPECT_EQ(f.eval("1 && g()"), "1|INTEGER ");
  EXPECT_EQ(f.recorded.size(), 1u);
}

TEST(ScriptExpressions, ShiftsChangeTheirLeftOperand) {
  ScriptFixture f;
  // A shift stores its result into a variable on its left, so x << 3 makes x 8 as well as y. -16
  // >>> 28 shifts the unsigned 0xFFFFFFF0 and gives 15. A count of 33 acts as 1.
  ASSERT_EQ(f.run("var x = 1; var y = x << 3; var z = -16 >> 2; var w = -16 >>> 28; var v = 1; v << 1 << 2;"), "");
  checkTable(f, {
                    {"x", "8|INTEGER "},
                    {"y", "8|INTEGER "},
                    {"z", "-4|INTEGER "},
                    {"w", "15|INTEGER "},
                    {"v", "16|INTEGER "},  // the count is a whole expression: 1 << 2
                    {"1 << 33", "2|INTEGER "},
                });
}

TEST(ScriptExpressions, PostfixIncrement) {
  ScriptFixture f;
  struct Case {
    const char* expr;
    const char* value;
    const char* after;
  } cases[] = {{"i++", "5|INTEGER ", "6|INTEGER "},
               {"i++ + 1", "6|INTEGER ", "6|INTEGER "},
               {"1 + i++", "6|INTEGER ", "5|INTEGER "},
               {"i--", "5|INTEGER ", "4|INTEGER "}};
  for (const Case& c : cases) {
    // Each case starts again from i = 5.
    ASSERT_EQ(f.run("i = 5;"), "");
    // i++ yields the old value and stores the new one when it stands alone or on the left of +. On
    // the right of +, the old 5 is added and i stays 5.
    EXPECT_EQ(f.eval(c.expr), c.value) << c.expr;
    EXPECT_EQ(f.eval("i"), c.after) << c.expr;
  }
}

TEST(ScriptExpressions, MembersIndexesAndLength) {
  ScriptFixture f;
  // arr[9] = 1 on an empty array makes its length 10.
  ASSERT_EQ(f.run("var o = {a: 1, \"b c\": 2}; var arr = []; arr[9] = 1; var s = \"abc\"; var q = [1,2];"), "");
  // Keys are texts, so q["1"] finds q[1], but q[1.0] looks for "1.000000" and finds nothing. A
  // member of an array literal, an empty slot in a literal and a number as an object key are
  // syntax errors; a trailing comma is accepted.
  checkTable(f, {
                    {"s.length", "3|INTEGER "},
                    {"[1, 2, 3].length", "ERR:Error Got '.' expected ';' at (line: 1, col: 10) at (line: 1, col: 9)"},
                    {"q.length", "2|INTEGER "},
                    {"arr.length", "10|INTEGER "},
                    {"o[\"b c\"]", "2|INTEGER "},
                    {"q[1]", "2|INTEGER "},
                    {"q[\"1\"]", "2|INTEGER "},
                    {"q[1.0]", "undefined|"},
                    {"o.missing", "undefined|"},
                    {"[1, 2, ]", "|ARRAY "},
                    {"[1,,2]", "ERR:Error Got ',' expected EOF at (line: 1, col: 4) at (line: 1, col: 3)"},
                    {"{1: 2}", "ERR:Error Got INT expected ID at (line: 1, col: 2) at (line: 1, col: 1)"},
                });
  EXPECT_NE(f.js.findValueByPath("o.missing"), nullptr);  // reading a missing member adds it
  // Reading q[1.0] in the table added the key "1.000000" to q, next to "1".
  EXPECT_NE(f.js.findValueByPath("q")->findChildLink("1.000000"), nullptr);
}

TEST(ScriptExpressions, AssignmentForms) {
  ScriptFixture f;
  // Assignment chains from the right, += appends to text, and e -= 7 gives 5 - 7 = -2. o.p.q = 4
  // creates o.p on the way.
  ASSERT_EQ(f.run("a = b = 3; c = 1; c += 2; d = \"x\"; d += 1; e = 5; e -= 7; var o = {}; o.p.q = 4;"), "");
  checkTable(f, {
                    {"a", "3|INTEGER "},
                    {"b", "3|INTEGER "},
                    {"c", "3|INTEGER "},
                    {"d", "x1|STRING "},
                    {"e", "-2|INTEGER "},
                    {"o.p.q", "4|INTEGER "},
                });
  testing::internal::CaptureStdout();
  // Assigning to a literal prints a message but does not end the run.
  EXPECT_EQ(f.run("1 = 2;"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Trying to assign to an un-named type\n");
  // Assignment shares the value; operators make new ones.
  ASSERT_EQ(f.run("var m = {k: 1}; var n = m; n.k = 2; var p = 1; var r = p; r += 1;"), "");
  EXPECT_EQ(f.eval("m.k"), "2|INTEGER ");
  EXPECT_EQ(f.eval("p"), "1|INTEGER ");
}

TEST(ScriptExpressions, NewAndPrototypes) {
  ScriptFixture f;
  // new works with or without parentheses. On an object it makes a value whose prototype is that
  // object; on a function it runs the body with this bound to the new value.
  ASSERT_EQ(f.run("var P = {m: 7}; var x = new P; var y = new P();"
                  "function F(v) { this.v = v; } var z = new F(2);"),
            "");
  // A new in a branch that is not taken is skipped, even with an unknown class name.
  checkTable(f, {
                    {"x.m", "7|INTEGER "},
                    {"y.m", "7|INTEGER "},
                    {"z.v", "2|INTEGER "},
                    {"0 ? [1, 2] : new F(3)", "|OBJECT "},
                    {"1 ? 1 : new F(3)", "1|INTEGER "},
                    {"0 ? new Nope(1, 2) : 4", "4|INTEGER "},
                });
  EXPECT_EQ(f.js.findValueByPath("x.prototype"), f.js.findValueByPath("P"));
  testing::internal::CaptureStdout();
  // An unknown class name prints a message and the run then fails with a syntax error.
  std::string err = f.run("var k = new Nope;");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Nope is not a valid class name");
  EXPECT_EQ(err, "Error Got ID expected ',' at (line: 1, col: 13) at (line: 1, col: 11)");
  // Methods of Object serve every value; String and Array methods serve their kinds.
  EXPECT_EQ(f.eval("s = \"abc\"; s.indexOf(\"c\")"), "2|INTEGER ");
  EXPECT_EQ(f.eval("n = 5; n.clone()"), "5|INTEGER ");
  // A number has Object's clone but not String's indexOf.
  EXPECT_EQ(f.eval("n.indexOf(\"5\")"), "ERR:Error Expecting 'indexOf' to be a function at (line: 1, col: 9)");
}

TEST(ScriptExpressions, SyntaxErrorsOfTheGrammar) {
  ScriptFixture f;
  // Unary minus and ! are refused after *, - or another !, though 1 == -1 parses. An error names
  // the token found and the one expected, then gives two positions. An empty text evaluates to
  // undefined, and several statements give the value of the last.
  checkTable(f, {
                    {"a * -b", "ERR:Error Got '-' expected EOF at (line: 1, col: 5) at (line: 1, col: 3)"},
                    {"a - -b", "ERR:Error Got '-' expected EOF at (line: 1, col: 5) at (line: 1, col: 3)"},
                    {"!!1", "ERR:Error Got '!' expected EOF at (line: 1, col: 2) at (line: 1, col: 1)"},
                    {"1 == -1", "0|INTEGER "},
                    {"1 +", "ERR:Error Got EOF expected operand at (line: 1, col: 4) at (line: 1, col: 3)"},
                    {"(", "ERR:Error Got EOF expected ')' at (line: 1, col: 2) at (line: 1, col: 1)"},
                    {"a = ", "ERR:Error Got EOF expected operand at (line: 1, col: 5) at (line: 1, col: 4)"},
                    {"-", "ERR:Error Got EOF expected operand at (line: 1, col: 2) at (line: 1, col: 1)"},
                    {"x ? 1", "ERR:Error Got EOF expected ':' at (line: 1, col: 6) at (line: 1, col: 5)"},
                    {"", "undefined|"},
                    {"a=1;a+1", "2|INTEGER "},
                    {"1.5", "1.500000|DOUBLE "},
                });
}
