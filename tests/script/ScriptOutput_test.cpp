// What scripts write to standard output: the loop limit's dump and line, trace() and
// Object.dump() all count against one bound for the process, then one line says it stops.
#include <gtest/gtest.h>

#include "ScriptTestUtil.h"
#include "platform/CRuntime.h"

namespace {

const std::string kStopLine = "standard output stops here: this run has written its limit of 4096 bytes\n";

// Bounds standard output to 4096 bytes for one test and captures it.
struct BoundedStdout {
  BoundedStdout() {
    crtStdoutResetForTests();
    crtStdoutSetLimit(4096);
    testing::internal::CaptureStdout();
  }
  ~BoundedStdout() { crtStdoutResetForTests(); }
  std::string take() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

TEST(ScriptOutput, EveryWriterStopsAtTheProcessBound) {
  struct Case {
    const char* name;
    const char* code;  // run 20 times, each run writing about 1 KB
  };
  const Case cases[] = {
      {"loop limit", "var i = 0; while (1) i = i + 1;"},
      {"trace", "trace();"},
      {"Object.dump", "big.dump();"},
      {"return outside a function", "var k = 0; for (k = 0; k < 40; k = k + 1) exec('return 1;');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptFixture f;
    f.run("var big = ''; var n = 0; while (n < 1000) { big = big + 'x'; n = n + 1; }");
    BoundedStdout out;
    for (int run = 0; run < 20; ++run) f.run(c.code);
    const std::string text = out.take();
    EXPECT_LE(text.size(), 4096u);
    EXPECT_GT(text.size(), 2048u);
    EXPECT_EQ(count(text, kStopLine), 1u);
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), kStopLine.size())), kStopLine);
    EXPECT_TRUE(crtStdoutStopped());
  }
}

TEST(ScriptOutput, BelowTheBoundEverythingIsWritten) {
  ScriptFixture f;
  BoundedStdout out;
  EXPECT_EQ(f.run("var i = 0; while (1) i = i + 1;"), "Error LOOP_ERROR at (line: 1, col: 31)");
  const std::string text = out.take();
  EXPECT_EQ(count(text, "WHILE Loop exceeded 8192 iterations at (line: 1, col: 31)\n"), 1u);
  EXPECT_EQ(text.rfind("'' = '' OBJECT \n", 0), 0u);
  EXPECT_EQ(count(text, "stops here"), 0u);
  EXPECT_EQ(crtStdoutWritten(), text.size());
}

}  // namespace
