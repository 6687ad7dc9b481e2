// The script object: runs, errors, hooks, key texts and globals.
#include <gtest/gtest.h>

#include <filesystem>

#include "ScriptTestHost.h"
#include "core/Script.h"
#include "foundation/fileSystem.h"
#include "support/LogCapture.h"

using scripttest::RecordingHost;

namespace {

class ScriptTest : public ::testing::Test {
protected:
  LogCapture log;
  RecordingHost host;
  CScript script{&host};
};

TEST_F(ScriptTest, ScriptErrorsAreWarningsWithTheWholeText) {
  struct Row {
    const char* text;
    bool evaluate;
    const char* line;
  };
  const Row rows[] = {
      {"a b;", false, "warn: JS Error: Error Got ID expected ';' at (line: 1, col: 3) at (line: 1, col: 1) in a b;"},
      {"1 +", true, "warn: JS Error: Error Got EOF expected operand at (line: 1, col: 4) at (line: 1, col: 3) in 1 +"},
      {"x = 5; x();", false, "warn: JS Error: Error Expecting 'x' to be a function at (line: 1, col: 8) in x = 5; x();"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    log.clear();
    if (r.evaluate)
      EXPECT_EQ(script.evaluate(r.text), "");
    else
      EXPECT_FALSE(script.execute(r.text));
    // The line with the whole text, then the line naming where the error arose.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{r.line, "warn: JS Error at (script text) line 1"}));
  }
  // What ran before the error stays done.
  EXPECT_EQ(script.evaluate("x"), "5");
}

// Scenes run their text through the same object.
// The names a false condition reads that no script set: each once, in order, and only the first
// few of a condition of thousands (the log line naming them is short anyway).
TEST_F(ScriptTest, UndefinedNamesAreDistinctAndFew) {
  ASSERT_TRUE(script.execute("var set = 1; var o = { m : 1 };"));
  using Names = std::vector<std::string>;
  std::string many;
  for (int i = 0; i < 5000; ++i) many += (i ? "||a" : "a") + std::to_string(i % 2500);
  Names firstNames;
  for (size_t i = 0; i < kScriptUndefinedNamesMax; ++i) firstNames.push_back("a" + std::to_string(i));
  const struct {
    std::string expression;
    Names names;
  } rows[] = {
      {"set == 1 || b == 2 || o.m || o.zz || b || c", {"b", "c"}},
      {"set", {}},
      {"1 +", {}},
      {many, firstNames},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expression.substr(0, 60));
    EXPECT_EQ(script.undefinedNames(r.expression), r.names);
  }
}

TEST_F(ScriptTest, ScenesSeeTheObjectAsTheirScript) {
  ISceneScript& scenes = script;
  EXPECT_EQ(scenes.evaluate("1 + 2"), "3");
  EXPECT_FALSE(scenes.execute("a b;"));
  EXPECT_TRUE(log.has("warn", "JS Error: "));
}

TEST_F(ScriptTest, AHookThatNeverEndsFailsOnceAndTheNextCallWorks) {
  ASSERT_TRUE(script.execute("var n = 0; function onFrame() { n = n + 1; if (n == 1) { while (1) { } } }"));
  log.clear();
  EXPECT_FALSE(script.execute("if (onFrame!=undefined) onFrame();"));
  // One error (its text holds the call stack on a second line), where it arose and the loop's line.
  EXPECT_EQ(log.text().find(" warn: JS Error: "), log.text().rfind(" warn: JS Error: "));
  EXPECT_TRUE(log.has("warn", "JS Error: Error LOOP_ERROR"));
  EXPECT_TRUE(log.contains("warn: JS Error at (script text) line 1, in function onFrame"));
  EXPECT_TRUE(log.contains("warn: WHILE Loop exceeded 8192 iterations at (line: 1, col: 40)")) << log.text();
  EXPECT_TRUE(script.execute("if (onFrame!=undefined) onFrame();"));
  EXPECT_EQ(script.evaluate("n"), "2");

  // Endless recursion ends at the depth limit, just as well.
  ASSERT_TRUE(script.execute("function f() { f(); } function onKill() { f(); }"));
  EXPECT_FALSE(script.execute("if (onKill!=undefined) onKill();"));
  EXPECT_TRUE(script.execute("n = 3;"));
}

// A hook that keeps what it builds fails, as one that runs too long does, once its values pass the
// script's memory limit: one warning naming the limit, and the object runs on.
TEST_F(ScriptTest, AHookPastTheMemoryLimitFailsAndTheObjectRunsOn) {
  script.interpreter.setMemoryLimit(4u << 20);
  ASSERT_TRUE(script.execute("var big = []; function onFrame() { var s = \"x\"; for (var i = 0; i < 18; i++) s = s + s;"
                             " for (var j = 0; j < 8000; j++) big[big.length] = s + j; }"));
  log.clear();
  EXPECT_FALSE(script.execute("if (onFrame!=undefined) onFrame();"));
  EXPECT_EQ(log.text().find(" warn: JS Error: "), log.text().rfind(" warn: JS Error: "));
  EXPECT_TRUE(log.has("warn", "JS Error: Error Script memory limit of 4 MB reached"));
  EXPECT_NE(log.text().find("0: onFrame from "), std::string::npos);
  EXPECT_LE(script.interpreter.memoryUsed(), 4u << 20);
  EXPECT_TRUE(script.execute("big = [];"));
  EXPECT_LT(script.interpreter.memoryUsed(), 1u << 20);
  EXPECT_EQ(script.evaluate("1 + 1"), "2");
}

// Key texts reach onKeyPress exactly as typed: quotes, backslashes, control and high bytes, and
// text that looks like code.
TEST_F(ScriptTest, KeyTextsReachOnKeyPressAsTyped) {
  ASSERT_TRUE(script.execute("var keys = ''; function onKeyPress(k) { keys = keys + '[' + k + ']'; }"));
  const std::string keys[] = {"a", "\"", "\\", "\\\"", "\");exit();(\"", "\n\r\t", "\xE9\x7F", "F1"};
  std::string expected;
  for (const std::string& k : keys) {
    EXPECT_TRUE(script.callWithString(kScriptKeyPressHead, k)) << k;
    expected += "[" + k + "]";
  }
  const std::string* got = script.interpreter.stringByPath("keys");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, expected);
  EXPECT_TRUE(host.calls.empty());  // exit() never ran

  // Without the hook nothing happens and nothing is logged.
  CScript bare(&host);
  log.clear();
  EXPECT_TRUE(bare.callWithString(kScriptKeyPressHead, "q"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ScriptTest, GlobalsAreSetInTheRootScope) {
  script.setGlobalString("OS", "WINDOWS");
  script.setGlobalString("OS", "LINUX");  // replaced, not added twice
  script.setGlobalNumber("timePass", 0.25);
  script.setGlobalString("gPrefixA", "1");
  script.setGlobalNumber("gPrefixB", 2);
  script.setGlobalString("gOther", "3");
  script.setGlobalsWithPrefix("gPrefix", "set");
  EXPECT_EQ(script.evaluate("OS + '|' + timePass + '|' + gPrefixA + gPrefixB + '|' + gOther"),
            "LINUX|0.250000|setset|3");
  int seen = 0;
  for (CScriptLink* l = script.interpreter.root->childHead; l; l = l->next) seen += l->name == "OS";
  EXPECT_EQ(seen, 1);
}

TEST_F(ScriptTest, AccessorsWithoutAScopeReadNothing) {
  EXPECT_EQ(scriptGetInt(nullptr, "x"), 0);
  EXPECT_EQ(scriptGetFloat(nullptr, "x"), 0.0);
  EXPECT_EQ(scriptGetString(nullptr, "x"), "");
  scriptSetReturnInt(nullptr, 1);
  scriptSetReturnFloat(nullptr, 1);
  scriptSetReturnString(nullptr, "x");
  // A missing argument reads as undefined.
  CScriptValue scope;
  EXPECT_EQ(scriptGetInt(&scope, "x"), 0);
  EXPECT_EQ(scriptGetString(&scope, "y"), "undefined");
  scriptSetReturnFloat(&scope, 0.5);
  EXPECT_EQ(scope.returnValue()->asString(), "0.500000");
}

TEST_F(ScriptTest, ExecuteFileSkipsAFileThatIsNotThere) {
  vfileResetForTests();
  std::filesystem::remove_all("emptybase");
  std::filesystem::create_directories("emptybase");
  vfileInit("emptybase/");
  log.clear();
  script.executeFile("data/utils.js");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"    : CScript::executeFile('data/utils.js')",
                                                   "!!! : vfileLoad: File 'data/utils.js' not found"}));
  vfileResetForTests();
}

TEST_F(ScriptTest, DestroyingTheRunningObjectClearsCurrentScript) {
  {
    CScript other(&host);
    EXPECT_TRUE(other.execute("var a = 1;"));
    EXPECT_EQ(currentScript, &other);
  }
  EXPECT_EQ(currentScript, nullptr);
  EXPECT_TRUE(script.execute("var a = 1;"));
  EXPECT_EQ(currentScript, &script);
}

}  // namespace
