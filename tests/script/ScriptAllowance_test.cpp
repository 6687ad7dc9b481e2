// A run draws on the time its thread's allowance gives (platform/RunAllowance.h) and ends when it is
// used up or a stop is requested, on a FakeClock the script moves with tick(ms): cut short with a
// text of its own, which ScriptWorkBudget::cutShort tells apart from the script's errors. A short
// run started with no time left still finishes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ScriptTestUtil.h"
#include "platform/Clock.h"
#include "platform/RunAllowance.h"

namespace {

void tick(CScriptValue* scope, void* clock) {
  static_cast<FakeClock*>(clock)->advance(static_cast<uint32_t>(scope->argument("ms")->asInt()));
}

TEST(ScriptAllowanceTest, ARunEndsWhenItsAllowanceIsSpentOrAStopIsRequested) {
  const struct {
    const char* name;
    int allowanceMs;  // -1: none open
    bool stop;
    const char* code;
    const char* error;  // "" when the run finishes
    int mostTicks;      // n at most afterwards
  } cases[] = {
      {"no allowance", -1, false, "for (var i = 0; i < 5000; i++) { tick(1); n++; }", "", 5000},
      {"an allowance that covers it", 6000, false, "for (var i = 0; i < 5000; i++) { tick(1); n++; }", "", 5000},
      {"100 ms", 100, false, "for (var i = 0; i < 5000; i++) { tick(1); n++; }", kScriptCutByAllowance, 100 + 128},
      {"none left", 0, false, "for (var i = 0; i < 5000; i++) { tick(1); n++; }", kScriptCutByAllowance, 128},
      {"a nested run", 100, false, "exec('for (var i = 0; i < 5000; i++) { tick(1); n++; }');", kScriptCutByAllowance,
       100 + 128},
      {"a stop, no allowance", -1, true, "for (var i = 0; i < 5000; i++) { tick(1); n++; }", kScriptCutByStop, 128},
      {"a stop in an allowance", 6000, true, "for (var i = 0; i < 5000; i++) { tick(1); n++; }", kScriptCutByStop,
       128},
      {"a short run with none left", 0, false, "for (var i = 0; i < 50; i++) { tick(1); n++; }", "", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(1000);
    CScriptInterpreter js;
    registerBuiltinFunctions(&js);
    js.registerNative("function tick(ms)", tick, &clock);
    js.execute("var n = 0;");
    if (c.stop) runStopAll();
    std::string error;
    {
      std::optional<RunAllowance> allowance;
      if (c.allowanceMs >= 0) allowance.emplace(uint32_t(c.allowanceMs));
      error = scriptErrorOf([&] { js.execute(c.code); });
    }
    runStopCleared();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.empty(), *c.error == 0) << error;
    EXPECT_EQ(ScriptWorkBudget::cutShort(), *c.error != 0) << error;
    const int n = std::atoi(js.evaluate("n").c_str());
    EXPECT_LE(n, c.mostTicks);
    if (!*c.error) {
      EXPECT_EQ(n, c.mostTicks);
    }
    // The next run starts afresh.
    EXPECT_EQ(js.evaluate("n + 1"), std::to_string(n + 1));
  }
}

// Allowances made inside one join it: the outer deadline holds, and only the outermost one ends it.
TEST(ScriptAllowanceTest, AnAllowanceMadeInsideAnotherJoinsIt) {
  FakeClock clock(1000);
  EXPECT_EQ(RunAllowance::current(), nullptr);
  EXPECT_EQ(runAllowanceLeft(), UINT32_MAX);
  {
    RunAllowance frame(100);
    EXPECT_TRUE(frame.owns());
    clock.advance(60);
    {
      RunAllowance unload(2000);
      EXPECT_FALSE(unload.owns());
      EXPECT_EQ(RunAllowance::current(), &frame);
      EXPECT_EQ(unload.left(), 40u);
      EXPECT_EQ(runAllowanceLeft(), 40u);
    }
    EXPECT_EQ(RunAllowance::current(), &frame);
    clock.advance(40);
    EXPECT_TRUE(runAllowanceSpent());
  }
  EXPECT_EQ(RunAllowance::current(), nullptr);
  EXPECT_FALSE(runAllowanceSpent());
  runStopAll();
  EXPECT_TRUE(runAllowanceSpent());
  EXPECT_EQ(runAllowanceLeft(), 0u);
  runStopCleared();
}

}  // namespace
