// Faults a hostile or broken script must not turn into a crash, a hang, a leak or a use after
// free (these tests are meant to run under AddressSanitizer too).
#include <gtest/gtest.h>

#include <cstdio>

#include "ScriptFuzzTarget.h"
#include "ScriptTestUtil.h"

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Lowers the work budget of the runs for one test, to keep budget tests fast.
struct LowWorkBudget {
  uint64_t old = ScriptWorkBudget::setLimit(20000);
  ~LowWorkBudget() { ScriptWorkBudget::setLimit(old); }
};

const std::string kTooLong = "Script ran too long";

// Runs a program with the interpreter's printed diagnostics silenced.
std::string quietRun(ScriptFixture& f, const std::string& program) {
  testing::internal::CaptureStdout();
  std::string err = f.run(program);
  testing::internal::GetCapturedStdout();
  return err;
}

}  // namespace

TEST(ScriptHostile, SubExpressionsDroppingWhatOuterLevelsUse) {
  ScriptFixture f;
  struct Case {
    const char* program;
    const char* check;
    const char* value;
  } cases[] = {
      {"var o = {x: {}}; var r = o.x[o = 0];", "o", "0|INTEGER "},
      {"var o = {x: 1}; o.x = (o = 0);", "o", "0|INTEGER "},
      {"var o = {x: 1}; o.x = (o = 5) + 1;", "o", "5|INTEGER "},
      {"function f(a) { return 7; } var r = f(f = 0);", "r", "7|INTEGER "},
      {"var o = {f: function (a) { return this; }}; var r = o.f(o = 0);", "o", "0|INTEGER "},
      {"u.x = 1;", "u", "undefined|"},
      {"var a = [1, 2]; a[0] = a.remove(1);", "a.length", "1|INTEGER "},
      {"var o = {x: [1]}; o.x[0] = (o = 2);", "o", "2|INTEGER "},
      {"var s = {p: {q: 1}}; var t = s.p.q + (s = 0);", "t", "1|INTEGER "},
      {"function g(z) { return this.v; } var o = {v: 3, g: g}; var r = o.g(o = 0);", "r", "3|INTEGER "},
      {"var q = {m: function () { q = 0; return 1; }}; var r = q.m();", "r", "1|INTEGER "},
      {"function k(a, b) { return 9; } k.prototype = Array; var rk = k(k.remove(undefined), 1);", "rk", "undefined|"},
  };
  for (const Case& c : cases) {
    std::string err = quietRun(f, c.program);
    if (std::string(c.program).find("k.remove") == std::string::npos) {
      EXPECT_EQ(err, "") << c.program;
    }
    EXPECT_EQ(f.eval(c.check), c.value) << c.program;
  }
  // o.f(o = 0)() calls the result, which is not a function
  EXPECT_EQ(quietRun(f, "var o = {f: function (a) { return 1; }}; o.f(o = 0)();"),
            "Error Expecting '' to be a function at (line: 1, col: 51)");
}

TEST(ScriptHostile, DepthIsLimited) {
  ScriptFixture f;
  const std::string tooDeep = "Script nesting too deep";
  struct Case {
    std::string program;
  } cases[] = {
      {"function r(n) { return r(n + 1); } r(0);"},
      {"function r(n) { if (1) { return r(n + 1); } } r(0);"},
      {"function e() { exec(\"e();\"); } e();"},
      {"function v() { return eval(\"v()\"); } v();"},
      {"x = " + repeat("(", 20000) + "1" + repeat(")", 20000) + ";"},
      {"x = " + repeat("[", 20000) + repeat("]", 20000) + ";"},
      {"x = " + repeat("{a:", 20000) + "1" + repeat("}", 20000) + ";"},
      {repeat("{", 20000) + repeat("}", 20000)},
      {repeat("if (1) ", 20000) + "x = 1;"},
      {"x = " + repeat("y = ", 20000) + "1;"},
      {"x = " + repeat("1 ? 2 : ", 20000) + "3;"},
      {"x = 1" + repeat(" << 1", 20000) + ";"},
      {"function f(a) { return a; } x = f(" + repeat("f(", 20000) + repeat(")", 20000) + ");"},
  };
  for (const Case& c : cases) {
    std::string err = quietRun(f, c.program);
    EXPECT_NE(err.find(tooDeep), std::string::npos) << c.program.substr(0, 60) << " -> " << err.substr(0, 200);
  }
  // Recursion below the limit still works, and the interpreter is usable after the error.
  EXPECT_EQ(quietRun(f, "function d(n) { if (n > 0) { return d(n - 1) + 1; } return 0; } x = d(60);"), "");
  EXPECT_EQ(f.eval("x"), "60|INTEGER ");
  // Skipped code is bounded too.
  EXPECT_NE(quietRun(f, "if (0) x = " + repeat("(", 20000) + ";").find(tooDeep), std::string::npos);
}

TEST(ScriptHostile, CyclesAndPrototypeLoops) {
  ScriptFixture f;
  ASSERT_EQ(quietRun(f, "var a = {}; a.prototype = a; var b = {prototype: a}; var c = b.nothing;"), "");
  ASSERT_EQ(quietRun(f, "var o = {}; o.self = o; var l = [o, l]; l[1] = l; var d = o.clone(); o.dump(); trace();"
                  "var j = JSON.stringify(l, 0);"),
            "");
  EXPECT_EQ(f.eval("j"), "[\n{ \n    \"self\" : null\n  },\nnull\n]|STRING ");
}

TEST(ScriptHostile, ThrowingFrameHookDoesNotGrow) {
  ScriptFixture f;
  ASSERT_EQ(quietRun(f, "var frames = 0;"
                  "function onFrame() { frames++; var t = {a: [1, 2, {b: \"x\"}]}; var s = \"k\" + t.a[2].b;"
                  "  for (var i = 0; i < 3; i++) { s = s + i; }"
                  "  return t + 1; }"),
            "");
  for (int i = 0; i < 2000; ++i) {
    std::string err = quietRun(f, "onFrame();");
    ASSERT_EQ(err.rfind("Error Operation '+' not supported on the Object datatype", 0), 0u);
  }
  EXPECT_EQ(f.eval("frames"), "2000|INTEGER ");
  // What is left is the global object and the function: no values of the failed frames.
  EXPECT_EQ(f.js.root->childCount(), 3 + 8 + 2);
}

TEST(ScriptHostile, TruncatedScriptsAreSyntaxErrors) {
  const std::string script =
      "var a = {x: [1, 2.5, \"s\"], f: function (p, q) { return p + q; }};\n"
      "function g(n) { var t = 0; for (var i = 0; i < n; i++) { t += a.f(i, 1); } return t; }\n"
      "if (g(3) > 2) { a.y = new a; } else { a.y = !0 ? -1 : 1 << 2; }\n"
      "while (a.x.length < 5) { a.x[a.x.length] = a.x.length; }\n";
  for (size_t cut = 0; cut <= script.size(); ++cut) {
    ScriptFixture f;
    std::string err = quietRun(f, script.substr(0, cut));
    // A cut inside the last loop's body can leave a loop that never ends.
    bool syntaxOrLoop = err.rfind("Error Got ", 0) == 0 || err.rfind("Error LOOP_ERROR", 0) == 0;
    if (cut == script.size()) {
      EXPECT_EQ(err, "");
    } else if (!err.empty()) {
      EXPECT_TRUE(syntaxOrLoop) << cut << ": " << err;
    }
  }
}

// Work that multiplies (nested loops, branching recursion, repeated concatenation) ends with an
// error instead of hanging the thread. The budget is lowered here to keep the test fast.
TEST(ScriptHostile, RunsHaveAWorkBudget) {
  LowWorkBudget low;
  ScriptFixture f;
  for (const char* program : {
           "for (var i = 0; i < 8000; i++) { for (var j = 0; j < 8000; j++) { } }",
           "function f(n) { if (n > 0) { f(n - 1); f(n - 1); } } f(60);",
           "var s = \"x\"; for (var i = 0; i < 21; i++) { s = s + s; } for (var k = 0; k < 8000; k++) { t = s + k; }",
           "function g() { for (var i = 0; i < 8000; i++) { } } for (var k = 0; k < 100; k++) { exec(\"g();\"); }",
       }) {
    std::string err = quietRun(f, program);
    EXPECT_NE(err.find(kTooLong), std::string::npos) << program << " -> " << err;
  }
  // Each top-level run starts a new budget; work below it is untouched.
  EXPECT_EQ(quietRun(f, "for (var i = 0; i < 8000; i++) { }"), "");
  EXPECT_EQ(quietRun(f, "for (var i = 0; i < 8000; i++) { }"), "");
}

TEST(ScriptHostile, HugeStringsAreRefused) {
  ScriptFixture f;
  EXPECT_EQ(quietRun(f, "var s = \"x\"; for (var i = 0; i < 40; i++) s = s + s;"),
            "Error String too long at (line: 1, col: 51)");
}

// Deterministic mutations of realistic scripts: byte flips, insertions of tokens, deletions,
// duplications and cuts. Every run must end normally or with a CScriptException.
TEST(ScriptHostile, MutatedScriptsNeverCrash) {
  const std::vector<std::string> seeds = {
      "var settings = { \n  \"gl\" : { \n    \"vsync\" : 1\n  },\n  \"s\" : \"a\\x09b\"\n};",
      "function f(a, b) { if (a < b) { return a * 2 + b; } else { return -a; } }\nvar x = f(1, 2) + f(3, 1);",
      "var a = [1, 2, 3]; var s = \"\"; for (var i = 0; i < a.length; i++) { s = s + a[i] + \",\"; } "
      "var p = s.split(\",\"); var j = p.join(\"-\"); var k = a.contains(2); a.remove(2);",
      "var o = {n: 0, add: function (v) { this.n += v; return this; }}; o.add(1).add(2); var c = o.clone(); "
      "var t = JSON.stringify(c, 0); var q = Integer.parseInt(\"0x1F\") << 2 >>> 1;",
      "var i = 0; while (i < 20) { i++; if (i % 3 == 0) { exec(\"var z = i;\"); } } "
      "var e = eval(\"i * 2\"); var m = Math.randInt(1, 6); var r = Math.rand() < 2.0 && !0 || 5;",
      "var P = {m: 1}; var x = new P; function F(v) { this.v = v; } var y = new F(3); "
      "var w = x.m ? y.v : 'q\\101'; var u = String.fromCharCode(65) + charToInt(\"A\"); u.substring(0, 1);",
  };
  const std::vector<std::string> insertions = {"(",  ")",   "{",      "}",     "[",   "]",     ";",  ",",
                                               "=",  ".",   "\"",     "'",     "\\",  "/*",    "//", "\n",
                                               "-",  "++",  " new ",  " var ", "!",   "function", "return ",
                                               "0x", "1e",  "\xE9",   "?",     ":",   "<<",    "&&", "while"};
  uint32_t state = 12345;
  auto next = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return n ? (state >> 8) % n : 0;
  };
  int runs = 0;
  for (const std::string& seed : seeds) {
    testing::internal::CaptureStdout();
    scriptFuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    testing::internal::GetCapturedStdout();
    for (int round = 0; round < 150; ++round) {
      std::string text = seed;
      int edits = 1 + static_cast<int>(next(4));
      for (int e = 0; e < edits && !text.empty(); ++e) {
        uint32_t pos = next(static_cast<uint32_t>(text.size()));
        switch (next(5)) {
          case 0: text[pos] = static_cast<char>(next(256)); break;
          case 1: text.insert(pos, insertions[next(static_cast<uint32_t>(insertions.size()))]); break;
          case 2: text.erase(pos, 1 + next(8)); break;
          case 3: text.insert(pos, text.substr(pos, next(16))); break;
          default: text.resize(pos); break;
        }
      }
      testing::internal::CaptureStdout();
      scriptFuzzOne(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      testing::internal::GetCapturedStdout();
      ++runs;
    }
  }
  EXPECT_EQ(runs, 900);
}

// Values shared many times over (a DAG) and large texts repeated in arrays: writing, cloning,
// dumping and joining them stays bounded instead of growing with the number of paths.
TEST(ScriptHostile, SharedValuesDoNotMultiplyWork) {
  LowWorkBudget low;
  ScriptFixture f;
  const std::string dag = "var a = [1]; var i = 0; while (i < 40) { a = [a, a]; i++; }";
  ASSERT_EQ(quietRun(f, dag), "");
  for (const char* program : {"var j = JSON.stringify(a, 0);", "var c = a.clone();", "trace();", "a.dump();",
                              "while (1) { }"}) {
    std::string err = quietRun(f, program);
    EXPECT_NE(err.find(kTooLong), std::string::npos) << program << " -> " << err.substr(0, 200);
  }
  // Outside a run (the settings are written that way) the text is cut: nulls past a size.
  std::ostringstream out;
  f.js.findValueByPath("a")->writeJson(out, "");
  EXPECT_LE(out.str().size(), SCRIPT_STRING_LIMIT + 4096);
  EXPECT_NE(out.str().rfind("null"), std::string::npos);
}

TEST(ScriptHostile, LargeTextsInArrays) {
  ScriptFixture f;
  ASSERT_EQ(quietRun(f, "var s = \"x\"; var i = 0; while (i < 22) { s = s + s; i++; }"
                        "var a = []; i = 0; while (i < 100) { a[i] = s; i++; }"),
            "");
  EXPECT_EQ(quietRun(f, "var j = a.join(\",\");").rfind("Error String too long", 0), 0u);
  EXPECT_EQ(quietRun(f, "var j = JSON.stringify(a, 0);").rfind("Error String too long", 0), 0u);
}

// Replaying a long body costs in proportion to its tokens, so long generated bodies in loops and
// calls end with the budget error as well.
TEST(ScriptHostile, ReplayCostsItsTokens) {
  LowWorkBudget low;
  ScriptFixture f;
  ASSERT_EQ(quietRun(f, "var s = \" 1\"; var i = 0; while (i < 14) { s = s + s; i++; } s = \"if (0) { \" + s + \" }\";"),
            "");
  for (const char* program : {"exec(\"function f() { \" + s + \" } var k = 0; while (k < 8000) { f(); k++; }\");",
                              "exec(\"for (var k = 0; k < 8000; k++) { \" + s + \" }\");",
                              "var t = \"a,\"; i = 0; while (i < 16) { t = t + t; i++; } var p = t.split(\",\");"}) {
    std::string err = quietRun(f, program);
    EXPECT_NE(err.find(kTooLong), std::string::npos) << program << " -> " << err.substr(0, 200);
  }
}

// Operators and built-ins that read or copy a whole text cost in proportion to its length, so
// repeating them on a large text ends with the budget error.
TEST(ScriptHostile, LargeTextOperationsCostTheirLength) {
  ScriptFixture f;
  ASSERT_EQ(quietRun(f, "var s = \"x\"; var i = 0; while (i < 20) { s = s + s; i++; } var t = s + \"\";"
                        "var o = {}; o[s] = 1; var u = \"1;\"; i = 0; while (i < 16) { u = u + u; i++; }"),
            "");
  LowWorkBudget low;
  for (const char* op : {"s == t", "s < t", "s.indexOf(\"y\")", "s.split(\"y\")", "s.substring(0, s.length)",
                         "o[s]", "exec(u)"}) {
    std::string program = std::string("for (var k = 0; k < 4000; k++) { var r = ") + op + "; }";
    std::string err = quietRun(f, program);
    EXPECT_NE(err.find(kTooLong), std::string::npos) << program << " -> " << err.substr(0, 200);
  }
  // Reading one character does not copy the text.
  EXPECT_EQ(quietRun(f, "for (var k = 0; k < 4000; k++) { var c = s.charAt(5) + s.charCodeAt(6); }"), "");
}

// Members are found by a linear search: lookups in long member lists (a big array, many globals)
// cost in proportion to the links they pass, so repeating them ends with the budget error.
TEST(ScriptHostile, LongMemberListsCostTheirLength) {
  ScriptFixture f;
  ASSERT_EQ(quietRun(f, "var o = []; for (var i = 0; i < 3000; i++) { o[i] = i; exec(\"var g\" + i + \" = 1;\"); }"),
            "");
  LowWorkBudget low;
  for (const char* op : {"o[2999]", "o.length", "o.contains(-1)", "o.remove(-1)", "o.join(\"\")", "zz"}) {
    std::string program = std::string("for (var k = 0; k < 4000; k++) { var r = ") + op + "; }";
    std::string err = quietRun(f, program);
    EXPECT_NE(err.find(kTooLong), std::string::npos) << program << " -> " << err.substr(0, 200);
  }
}
