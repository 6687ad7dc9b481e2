// Where an error that ends a run arose: the source a text was run under, the line in it (also inside
// functions, whose bodies remember where they were written, and inside loops), and the function.
#include <gtest/gtest.h>

#include "ScriptTestUtil.h"

namespace {

TEST(ScriptErrorPlace, NamesTheSourceLineAndFunction) {
  struct Case {
    const char* name;
    const char* code;
    const char* source;
    int line;
    const char* function;
  };
  const Case cases[] = {
      {"top level", "var a = 1;\n\nnope();", "a.js", 3, ""},
      {"in a function called later", "var a = 1;\nfunction f() {\n  var b = 2;\n  nope();\n}\nf();", "a.js", 4, "f"},
      {"in a function defined in a function", "function outer() {\n  function inner() {\n\n    nope();\n  }\n  inner();\n}\nouter();",
       "b.js", 4, "inner"},
      {"body starting mid-line", "var x = 0; function f() { x = 1; nope(); }\nf();", "c.js", 1, "f"},
      {"in a loop in a function", "function f() {\n  var i = 0;\n  while (i < 3) {\n    i = i + 1;\n    if (i == 2) nope();\n  }\n}\nf();",
       "d.js", 5, "f"},
      {"a loop over its limit", "function f() {\n  var i = 0;\n  while (1) {\n    i = i + 1;\n  }\n}\nf();", "e.js", 5, "f"},
      {"in a text run by exec", "function f() {\n  exec('\\n\\nnope();');\n}\nf();", "", 3, ""},
      // The place is the last token read: the line that lacks its semicolon.
      {"a syntax error in a body", "function f() {\n  var a = 1\n  var b;\n}\nf();", "f.js", 2, "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptFixture f;
    EXPECT_NE(scriptErrorOf([&] { f.js.execute(c.code, c.source); }), "");
    const ScriptErrorPlace place = f.js.takeErrorPlace();
    EXPECT_TRUE(place.known);
    EXPECT_EQ(place.source, c.source);
    EXPECT_EQ(place.line, c.line);
    EXPECT_EQ(place.function, c.function);
    // Taken once: the next error is placed afresh.
    EXPECT_FALSE(f.js.takeErrorPlace().known);
  }
}

TEST(ScriptErrorPlace, AFunctionKeepsItsSourceWhenCalledFromAnotherRun) {
  ScriptFixture f;
  f.js.execute("// start\nfunction onFrame() {\n  var n = 1;\n  n();\n}\n", "data/script.js");
  EXPECT_NE(f.run("if (onFrame!=undefined) onFrame();"), "");
  const ScriptErrorPlace place = f.js.takeErrorPlace();
  EXPECT_EQ(place.source, "data/script.js");
  EXPECT_EQ(place.line, 4);
  EXPECT_EQ(place.function, "onFrame");
  // A successful run in between leaves nothing behind; a clone keeps where it was written.
  EXPECT_EQ(f.run("var g = onFrame.clone();"), "");
  EXPECT_FALSE(f.js.takeErrorPlace().known);
  EXPECT_NE(f.run("g();"), "");
  EXPECT_EQ(f.js.takeErrorPlace().line, 4);
}

// An error in a text that exec or eval ran is placed in that text, and at each call that ran it,
// innermost first, in the text the call stands in.
TEST(ScriptErrorPlace, ATextRunByExecOrEvalNamesTheCall) {
  ScriptFixture f;
  f.js.execute("// helpers\nfunction f() {\n  var a = 1;\n  exec('var b = 2;\\nprint(1 +);');\n}\n", "data/script.js");
  EXPECT_NE(f.run("if (onFrame!=undefined) onFrame();\nf();"), "");
  ScriptErrorPlace place = f.js.takeErrorPlace();
  EXPECT_EQ(place.source, "");
  EXPECT_EQ(place.line, 2);
  ASSERT_EQ(place.runBy.size(), 1u);
  EXPECT_EQ(place.runBy[0].native, "exec");
  EXPECT_EQ(place.runBy[0].source, "data/script.js");
  EXPECT_EQ(place.runBy[0].line, 4);
  EXPECT_EQ(place.runBy[0].function, "f");

  // eval inside exec, at the top level of a file: both calls, the inner first.
  EXPECT_NE(scriptErrorOf([&] { f.js.execute("var x = 1;\nexec(\"var y = 2; var z = eval('1 +');\");", "g.js"); }), "");
  place = f.js.takeErrorPlace();
  ASSERT_EQ(place.runBy.size(), 2u);
  EXPECT_EQ(place.runBy[0].native, "eval");
  EXPECT_EQ(place.runBy[0].source, "");
  EXPECT_EQ(place.runBy[0].line, 1);
  EXPECT_EQ(place.runBy[1].native, "exec");
  EXPECT_EQ(place.runBy[1].source, "g.js");
  EXPECT_EQ(place.runBy[1].line, 2);
  EXPECT_EQ(place.runBy[1].function, "");

  // A text that runs without an error leaves nothing behind; an error in a run's own text has no caller.
  EXPECT_EQ(f.run("exec('var c = 3;');"), "");
  EXPECT_NE(f.run("nope();"), "");
  EXPECT_TRUE(f.js.takeErrorPlace().runBy.empty());
}

// A call that passes more or fewer arguments than its function has parameters names the function,
// where it was declared, and both numbers; a syntax error inside an argument does not.
TEST(ScriptErrorPlace, ACallWithTheWrongNumberOfArgumentsNamesTheDeclaration) {
  struct Case {
    const char* name;
    const char* call;
    bool arity;
    const char* function;
    bool declared;
    int line;
    int parameters;
    int arguments;
  };
  const Case cases[] = {
      {"one too many", "onKeyPress(\"n\");", true, "onKeyPress", true, 3, 0, 1},
      {"one too few", "if (onMouseDown!=undefined) onMouseDown(1, 2, \"left\");", true, "onMouseDown", true, 6, 1, 3},
      {"none of two", "two();", true, "two", true, 7, 2, 0},
      {"nested brackets count once", "two(1, [2, 3], {a: 4}, (5));", true, "two", true, 7, 2, 4},
      {"a native", "trace(1, 2);", true, "trace", false, 0, 0, 2},
      {"the innermost call", "two(1, two(2));", true, "two", true, 7, 2, 1},
      {"a syntax error inside an argument", "two(1, 2 +);", false, "", false, 0, 0, 0},
      {"a run-time error", "two(1, nope());", false, "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptFixture f;
    f.js.execute("// hooks\n\nfunction onKeyPress() { var a = 1; }\n\nfunction onMouseDown(x)\n{ }\nfunction two(a, b) { }",
                 "data/script.js");
    // A declaration is placed at its body's "{": onMouseDown's at line 6.
    EXPECT_NE(f.run(c.call), "");
    const ScriptErrorPlace place = f.js.takeErrorPlace();
    EXPECT_EQ(place.arity.set, c.arity);
    if (!c.arity) continue;
    EXPECT_EQ(place.arity.name, c.function);
    EXPECT_EQ(place.arity.declared, c.declared);
    EXPECT_EQ(place.arity.source, c.declared ? "data/script.js" : "");
    EXPECT_EQ(place.arity.line, c.line);
    EXPECT_EQ(place.arity.parameters, c.parameters);
    EXPECT_EQ(place.arity.arguments, c.arguments);
  }
}

}  // namespace
