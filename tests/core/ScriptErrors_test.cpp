// Script errors as the log shows them: each names the file and the line it arose at (also inside a
// function a hook called), a loop over its limit puts its own line into the log, and the same error
// from the same text is logged once and then counted, the count said at most once a minute.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "SceneTestSupport.h"
#include "ScriptTestHost.h"
#include "core/Script.h"
#include "foundation/fileSystem.h"
#include "platform/Clock.h"
#include "platform/CRuntime.h"
#include "support/LogCapture.h"

using scripttest::RecordingHost;

namespace {

const char* const kStartupScript =
    "// The start-up script of the test.\n"  // 1
    "var n = 0;\n"                            // 2
    "function spin() {\n"                     // 3
    "  var i = 0;\n"                          // 4
    "  while (1) {\n"                         // 5
    "    i = i + 1;\n"                        // 6
    "  }\n"                                   // 7
    "}\n"                                     // 8
    "function onFrame() {\n"                  // 9
    "  n = n + 1;\n"                          // 10
    "  if (n > 1) spin();\n"                  // 11
    "}\n"                                     // 12
    "function onKeyPress(key) {\n"            // 13
    "  missing(key);\n"                       // 14
    "}\n";                                    // 15

const char* const kBrokenScript =
    "var a = 1;\n"
    "var b = 2;\n"
    "var c = a b;\n";

const char* const kFrameHook = "if (onFrame!=undefined) onFrame();";

class ScriptErrorsTest : public ::testing::Test {
protected:
  ScriptErrorsTest() {
    vfileResetForTests();
    std::filesystem::remove_all("scripterrbase");
    std::filesystem::create_directories("scripterrbase/data");
    std::ofstream("scripterrbase/data/script.js") << kStartupScript;
    std::ofstream("scripterrbase/data/broken.js") << kBrokenScript;
    vfileInit("scripterrbase/");
    vfileGetFileSystem()->addDirectory("data/");
    crtStdoutSetLimit(0);  // the loop's dump stays out of the test's output
  }
  ~ScriptErrorsTest() override {
    crtStdoutResetForTests();
    vfileResetForTests();
  }

  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& l : log.lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
      if (l.compare(0, 5, "warn:") == 0) out.push_back(l);
    return out;
  }

  FakeClock clock{1000};
  LogCapture log;
  RecordingHost host;
  std::unique_ptr<CScript> script = std::make_unique<CScript>(&host);
};

TEST_F(ScriptErrorsTest, ErrorsNameTheFileAndTheLineTheyAroseAt) {
  script->executeFile("data/script.js");
  ASSERT_EQ(script->errorCount(), 0u);
  EXPECT_TRUE(script->execute(kFrameHook));

  struct Case {
    const char* name;
    std::function<bool()> run;
    std::vector<std::string> lines;  // the warnings after the Part's own "JS Error: ... in ..." line
    const char* partLine;           // how that line starts
  };
  const std::vector<Case> cases = {
      {"a loop over its limit in a function the frame hook called",
       [&] { return script->execute(kFrameHook); },
       {"warn: JS Error at data/script.js line 7, in function spin",
        "warn: WHILE Loop exceeded 8192 iterations at (line: 5, col: 2)"},
       "warn: JS Error: Error LOOP_ERROR"},
      {"a run-time error in a function a key press called",
       [&] { return script->callWithString(kScriptKeyPressHead, "k"); },
       {"warn: JS Error at data/script.js line 14, in function onKeyPress"},
       "warn: JS Error: Error Expecting 'missing' to be a function"},
      {"a syntax error at the top level of a file",
       [&] {
         script->executeFile("data/broken.js");
         return false;
       },
       {"warn: JS Error at data/broken.js line 3"},
       "warn: JS Error: Error Got ID expected ',' at (line: 3, col: 10) at (line: 3, col: 8) in var a = 1;"},
      {"an error in a text run without a name",
       [&] { return script->execute("var q = 1;\nq();"); },
       {"warn: JS Error at (script text) line 2"},
       "warn: JS Error: Error Expecting 'q' to be a function"},
      {"an expression",
       [&] { return !script->evaluate("1 +\n(2").empty(); },
       {"warn: JS Error at (script text) line 2"},
       "warn: JS Error: Error Got EOF expected ')'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_FALSE(c.run());
    std::vector<std::string> lines = warnings();
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << log.text();
    EXPECT_EQ(lines[0].rfind(c.partLine, 0), 0u) << lines[0];
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(ScriptErrorsTest, TheSameErrorIsLoggedOnceThenCountedOnceAMinute) {
  ASSERT_TRUE(script->execute("var n = 0; function onFrame() { n = n + 1; if (n % 100 == 0) other(); else nope(); }"));
  log.clear();
  // 99 frames in the first minute, one error each (the hundredth a different one).
  for (int frame = 0; frame < 99; ++frame) {
    EXPECT_FALSE(script->execute(kFrameHook));
    clock.advance(500);
  }
  EXPECT_EQ(count("JS Error: Error Expecting 'nope' to be a function"), 1u);
  EXPECT_EQ(count("JS Error at (script text) line 1, in function onFrame"), 1u);
  EXPECT_EQ(count("repeated"), 0u);
  EXPECT_EQ(script->errorCount(), 99u);

  EXPECT_FALSE(script->execute(kFrameHook));  // frame 100: another message, said at once
  EXPECT_EQ(count("JS Error: Error "), 2u);

  clock.advance(60000);
  EXPECT_FALSE(script->execute(kFrameHook));  // a minute after the first: the count is said
  EXPECT_EQ(count("repeated"), 1u);
  EXPECT_TRUE(log.contains("warn: JS Error repeated 99 times in the last 110 s at (script text) line 1, in function "
                           "onFrame: Error Expecting 'nope' to be a function"))
      << log.text();
  for (int frame = 0; frame < 10; ++frame) EXPECT_FALSE(script->execute(kFrameHook));
  EXPECT_EQ(count("repeated"), 1u);  // not again within the minute
  EXPECT_EQ(count("JS Error: Error "), 2u);

  // The same message from another text is its own error.
  EXPECT_FALSE(script->execute("nope();"));
  EXPECT_EQ(count("JS Error: Error Expecting 'nope' to be a function"), 2u);

  // What is still counted is said when the script object goes.
  clock.advance(5000);
  script.reset();
  EXPECT_TRUE(log.contains("warn: JS Error repeated 10 times in the last 5 s at (script text) line 1, in function "
                           "onFrame: Error Expecting 'nope' to be a function"))
      << log.text();
}

TEST_F(ScriptErrorsTest, ManyDifferentErrorsStayBounded) {
  // Each text is its own error: all are logged, and what the object remembers stays bounded.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(script->execute("nope" + std::to_string(i) + "();"));
  EXPECT_EQ(count("JS Error: Error Expecting 'nope"), 1000u);
  EXPECT_LE(script->rememberedErrors(), kScriptErrorsRemembered);
}


// An error whose message carries script-made text of any length (a name of a megabyte) is
// remembered, and logged, with the message cut as a script call's warnings are.
TEST_F(ScriptErrorsTest, ErrorsWithHugeMessagesAreRememberedCut) {
  ASSERT_TRUE(script->execute("var big = 'x'; var i = 0; for (i = 0; i < 20; i++) big = big + big; var o = {};"));
  constexpr int kErrors = 20;
  for (int i = 0; i < kErrors; ++i) EXPECT_FALSE(script->execute("o[big + " + std::to_string(i) + "]();"));
  EXPECT_EQ(script->rememberedErrors(), size_t(kErrors));
  // Each error keeps its key and its count line: two messages' worth at most, not two megabytes.
  EXPECT_LE(script->rememberedErrorBytes(), kErrors * (2 * kScriptMessageMaxBytes + 256));
  for (const std::string& l : log.lines())
    EXPECT_LE(l.size(), kScriptMessageMaxBytes + 256) << l.substr(0, 200);
  EXPECT_EQ(count("JS Error: Error Expecting 'xxxx"), size_t(kErrors));
  EXPECT_EQ(count("in o[big + 19]();"), 1u);  // the text the error came from is still named
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(script->execute("o[big + 0]();"));
  clock.advance(1000);
  script.reset();
  EXPECT_EQ(count("warn: JS Error repeated 3 times in the last 1 s at (script text) line 1: Error Expecting 'xxx"), 1u)
      << log.text().substr(0, 2000);
}

}  // namespace

namespace {

// What a hook's call of a visualiser function makes the engine say is logged once and then
// counted too: renderSceneSet of an entry that is not there, every frame, wrote a line a frame.
TEST_F(ScriptErrorsTest, AWarningAScriptCausesEveryFrameIsCounted) {
  ASSERT_TRUE(script->execute("function onFrame() { renderSceneSet(99, 'alpha', '1'); disconnect(); }"));
  log.clear();
  for (int frame = 0; frame < 100; ++frame) {
    EXPECT_TRUE(script->execute(kFrameHook));
    clock.advance(100);
  }
  EXPECT_EQ(count("Unable to find render scene 99"), 1u) << log.text();
  EXPECT_EQ(count("disconnect() called from non-network mode"), 1u);
  clock.advance(60000);
  EXPECT_TRUE(script->execute(kFrameHook));
  EXPECT_TRUE(log.contains("warn: \"Unable to find render scene 99\" repeated 100 times in the last 70 s at (script "
                           "text) line 1, in function onFrame"))
      << log.text();
  EXPECT_TRUE(log.contains("warn: \"disconnect() called from non-network mode\" repeated 100 times in the last 70 s at "
                           "(script text) line 1, in function onFrame"));
  // Another entry is another message.
  EXPECT_TRUE(script->execute("renderSceneSet(98, 'alpha', '1');"));
  EXPECT_EQ(count("Unable to find render scene 98"), 1u);
  // A message naming what a script passed is kept short, however long that was: the counted
  // messages are remembered by their text.
  log.clear();
  ASSERT_TRUE(script->execute("var n = 'a'; var k = 0; while (k < 20) { n = n + n; k = k + 1; } removeArchive(n);"));
  const std::vector<std::string> said = warnings();
  ASSERT_EQ(said.size(), 1u) << log.text().substr(0, 200);
  EXPECT_EQ(said[0].rfind("warn: Archive aaaa", 0), 0u);
  EXPECT_LE(said[0].size(), std::string("warn: ").size() + kScriptMessageMaxBytes);
}

}  // namespace

namespace {

// Three loops of one hook that each run over the limit on their own frames: the message and the
// hook's text are the same, but each loop is its own place. Each is logged once, at its own line
// with its own loop line, and its repeats are counted under that line.
TEST_F(ScriptErrorsTest, RepeatsAreKeyedOnThePlace) {
  const char* const loops = "var n = 0;\n"                                          // 1
                                                  "function onFrame() {\n"              // 2
                                                  "  n = n + 1;\n"                      // 3
                                                  "  var k = 0;\n"                      // 4
                                                  "  if (n % 3 == 1) {\n"               // 5
                                                  "    while (1) k = k + 1;\n"          // 6
                                                  "  }\n"                               // 7
                                                  "  if (n % 3 == 2) {\n"               // 8
                                                  "    while (1) k = k + 2;\n"          // 9
                                                  "  }\n"                               // 10
                                                  "  if (n % 3 == 0) {\n"               // 11
                                                  "    while (1) k = k + 3;\n"          // 12
                                                  "  }\n"                               // 13
                                                  "}\n";                                // 14
  ASSERT_TRUE(script->execute(loops, "data/loops.js"));
  log.clear();
  for (int frame = 0; frame < 6; ++frame) {
    EXPECT_FALSE(script->execute(kFrameHook));
    clock.advance(100);
  }
  EXPECT_EQ(count("JS Error: Error LOOP_ERROR"), 3u) << log.text();
  for (const char* line : {"line 6", "line 9", "line 12"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(count(std::string("JS Error at data/loops.js ") + line + ", in function onFrame"), 1u) << log.text();
  }
  EXPECT_EQ(count("WHILE Loop exceeded 8192 iterations at (line: 5, col: "), 1u) << log.text();
  EXPECT_EQ(count("WHILE Loop exceeded 8192 iterations at (line: 8, col: "), 1u) << log.text();
  EXPECT_EQ(count("WHILE Loop exceeded 8192 iterations at (line: 11, col: "), 1u) << log.text();
  clock.advance(60000);
  script.reset();
  EXPECT_EQ(count("JS Error repeated 1 times in the last "), 3u) << log.text();
  for (const char* line : {"line 6", "line 9", "line 12"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(count(std::string("at data/loops.js ") + line + ", in function onFrame: Error LOOP_ERROR"), 1u)
        << log.text();
  }
}

}  // namespace

namespace {

// An error in the text of exec or eval names the file and line of the exec or eval call as well;
// a hook declared with parameters other than those the engine passes names its declaration and
// the number the engine passes, at every call of it once.
TEST_F(ScriptErrorsTest, ErrorsNameTheCallThatRanTheTextAndTheHooksDeclaration) {
  const char* const startup = "// start\n"                                     // 1
                              "function onKeyPress() {\n"                      // 2
                              "  print(\"key\");\n"                            // 3
                              "}\n"                                            // 4
                              "function onMouseDown(x) { print(\"down\"); }\n"  // 5
                              "function onFrame() {\n"                         // 6
                              "  exec(\"print(1 +);\");\n"                     // 7
                              "}\n";                                           // 8
  ASSERT_TRUE(script->execute(startup, "data/script.js"));
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::vector<std::string> lines;  // the warnings after the "JS Error: ... in ..." line
  };
  const std::vector<Case> cases = {
      {"an error in exec's text", [&] { return script->execute(kFrameHook); },
       {"warn: JS Error at (script text) line 1, run by exec at data/script.js line 7, in function onFrame"}},
      {"a key hook declared without its parameter",
       [&] { return script->callWithString(kScriptKeyPressHead, "n"); },
       {"warn: JS Error at (script text) line 1",
        "warn: JS Error: onKeyPress, declared at data/script.js line 2, takes 0 parameters; the engine passes 1"}},
      {"a mouse hook declared with one parameter",
       [&] { return script->execute("if (onMouseDown!=undefined) onMouseDown(10, 20, \"left\");"); },
       {"warn: JS Error at (script text) line 1",
        "warn: JS Error: onMouseDown, declared at data/script.js line 5, takes 1 parameter; the engine passes 3"}},
      {"a script's own call", [&] { return script->execute("var a = 1;\nonMouseDown();", "data/more.js"); },
       {"warn: JS Error at data/more.js line 2",
        "warn: JS Error: onMouseDown, declared at data/script.js line 5, takes 1 parameter; the call passes 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_FALSE(c.run());
    EXPECT_FALSE(c.run());  // counted, not said again
    std::vector<std::string> lines = warnings();
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << log.text();
    EXPECT_EQ(lines[0].rfind("warn: JS Error: Error ", 0), 0u) << lines[0];
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace

// Script text that belongs to a scene list names the scene and what of it ran; a scene list
// handed to loadScenes that is not well-formed names the row and column where the reader stopped.
namespace {

class SceneScriptErrorsTest : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    vis.script = &js;
  }
  void TearDown() override {
    vis.script = nullptr;
    SceneFixture::TearDown();
  }
  CScript js{&vis};
};

TEST_F(SceneScriptErrorsTest, ErrorsOfAScenesScriptNameTheSceneAndTheKey) {
  addScene("s", ".func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n",
           "<Data><Good type=\"js\">1 + 2</Good><Bad type=\"js\">Math.cos(1)</Bad></Data>");
  EXPECT_TRUE(js.execute("var g = getSceneInfo(0, 'Good');\nvar b = getSceneInfo(0, 'Bad');", "data/script.js"));
  EXPECT_EQ(js.evaluate("g + '|' + b"), "3|");
  EXPECT_TRUE(logged("warn: JS Error at Data key 'Bad' of scene 's' in 'test.xml' line 1, run by getSceneInfo at "
                     "data/script.js line 2\n"))
      << log.text();

  const char* const list = "loadScenes('<SceneList><Scene id=\"c\"><Filename>c.bin</Filename>"
                           "<Condition>nope()</Condition></Scene></SceneList>');";
  EXPECT_TRUE(js.execute(list));
  EXPECT_TRUE(logged("warn: JS Error at Condition of scene 'c' in '[JS]' line 1, run by loadScenes at (script text) "
                     "line 1\n"))
      << log.text();
  EXPECT_TRUE(logged("Condition of scene 'c' in '[JS]' failed, scene not loaded")) << log.text();
}

// A text a scene program hands to the script names the program's scene.
TEST_F(SceneScriptErrorsTest, ErrorsOfAProgramsScriptNameTheScene) {
  CScene* scene = addScene("p", R"asm(
.native jsExec "V jsExec(*I)"
.native jsInt "I jsInt(*I)"
.string run "var a = 1;\nnope();"
.string value "1 +"
.func "V init()"
    LITERAL run
    NATIVE jsExec
    LITERAL value
    NATIVE jsInt
    POP
    RETURN
.func "V render()"
    RETURN
.func "V kill()"
    RETURN
)asm");
  scene->initialise(true);
  EXPECT_TRUE(logged("warn: JS Error at program of scene 'p' in 'test.xml' line 2\n")) << log.text();
  EXPECT_TRUE(logged("warn: JS Error at program of scene 'p' in 'test.xml' line 1\n")) << log.text();
  scene->kill();
}

TEST_F(SceneScriptErrorsTest, BrokenListsNameWhereTheReaderStopped) {
  struct Case {
    const char* name;
    const char* xml;
    const char* place;
  };
  const Case cases[] = {
      {"a misspelt end tag", "<SceneList>\\n<Scene id=\"a\">\\n<Filename>x</Filenme>\\n</Scene></SceneList>", "(row 3, column 12)"},
      {"the text ends inside the list", "<SceneList>\\n  <Scene id=\"a\"><Filename>x</Filename></Scene>", "(row 2, column 47)"},
      {"tabs and a UTF-8 letter before the end", "<SceneList>\\n\\t<Scene id=\"\xC3\xA4\">", "(row 2, column 19)"},
      {"no element", "  \\r\\n  ", "(row 2, column 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log.text().size();
    EXPECT_TRUE(js.execute(std::string("loadScenes('") + c.xml + "');"));
    const std::string said = log.text().substr(before);
    EXPECT_NE(said.find("XML error in '[JS]': "), std::string::npos) << said;
    EXPECT_NE(said.find(std::string(c.place) + ", not loaded"), std::string::npos) << said;
  }
}

}  // namespace

namespace {

// A warning a visualiser function gives is keyed on the script's call that caused it: the same
// warning from three lines of one hook is said once for each, and each count line names its call.
TEST_F(ScriptErrorsTest, AWarningAScriptCausesIsCountedPerCall) {
  ASSERT_TRUE(script->execute("function onFrame() {\n"
                              "  renderSceneSet(99, 'alpha', '1');\n"
                              "  var v = renderSceneGet(99, 'alpha');\n"
                              "  if (v == undefined) renderSceneSet(99, 'alpha', '1');\n"
                              "}\n",
                              "data/script.js"));
  log.clear();
  for (int frame = 0; frame < 10; ++frame) EXPECT_TRUE(script->execute(kFrameHook));
  EXPECT_EQ(count("warn: Unable to find render scene 99"), 3u) << log.text();
  clock.advance(60000);
  script.reset();
  for (int line = 2; line <= 4; ++line)
    EXPECT_EQ(count("warn: \"Unable to find render scene 99\" repeated 9 times in the last 60 s at data/script.js "
                    "line " + std::to_string(line) + ", in function onFrame"),
              1u)
        << log.text();
}

}  // namespace
