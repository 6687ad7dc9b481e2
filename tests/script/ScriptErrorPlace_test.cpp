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

}  // namespace
