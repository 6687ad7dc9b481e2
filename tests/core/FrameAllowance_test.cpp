// The time one frame (or the shutdown) gives everything it runs: the scripts the engine starts (Data
// keys read for the render tree, a program's jsExec in its kill) draw on the same allowance as the
// scene programs, and a stop request cuts them, on a FakeClock whose time the scripts move with
// tick(ms). The line about the frame's time names the run that took it.
#include "SceneTestSupport.h"
#include "core/Script.h"
#include "platform/RunAllowance.h"

namespace {

// Scripts move the fake clock: tick(ms).
void scriptTick(CScriptValue* scope, void* clock) {
  static_cast<FakeClock*>(clock)->advance(static_cast<uint32_t>(scope->argument("ms")->asInt()));
}

// heavy(v, ms): `ms` milliseconds of work (some forty units of it a millisecond), then v.
constexpr const char* kHeavy =
    "function heavy(v, ms) { for (var i = 0; i < ms; i++) { tick(1); var k = 0; for (var j = 0; j < 20; j++) k++; }"
    " return v; }";

// A scene program doing nothing; its "V kill()" runs `killScript` with jsExec when given.
std::string plainProgram(const std::string& killScript = "") {
  std::string text = ".native js \"V jsExec(*I)\"\n";
  if (!killScript.empty()) text += ".string k \"" + killScript + "\"\n";
  text += ".func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n.func \"V kill()\"\n";
  if (!killScript.empty()) text += "    LITERAL k\n    NATIVE js\n";
  return text + "    RETURN\n";
}

class FrameAllowanceTest : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    js.interpreter.registerNative("function tick(ms)", scriptTick, clock.get());
    ASSERT_TRUE(js.execute(kHeavy));
    vis.script = &js;
    vis.flags = VISFLAG_DEVICE_MODE;  // the last entry is the root: no "UI" scene needed
    vis.fixedFPS = 60;
  }
  void TearDown() override {
    vmStopCleared();
    SceneFixture::TearDown();
  }
  // A listed scene, initialised without running "V init()".
  CScene* listScene(const std::string& id, const std::string& program, const std::string& data) {
    CScene* s = addScene(id, program, data);
    s->loadVM();
    s->initialised = 1;
    vis.renderList.push_back(RenderNode{{}, id, {}});
    return s;
  }
  CScript js{&vis};
};

// Ten listed scenes whose "Inputs" key takes 400 ms a read chain the render tree: reading them is
// the frame's work, and the frame ends once its 2000 ms are used up, the reads after that given up
// (before: every read had a budget of its own, and the frame took 4000 ms). The line names the key
// that took the time, not the scene call or hook that happened to run when the time was gone.
TEST_F(FrameAllowanceTest, HeavyDataKeysShareTheFramesTime) {
  for (int i = 0; i < 10; ++i)
    listScene("S" + std::to_string(i), plainProgram(),
              std::string("<Data><Inputs type=\"js\">heavy(") + (i == 0 ? "0" : "1") + ", 400)</Inputs></Data>");
  const uint32_t start = clock->now();
  vis.doFrame();
  const std::string text = log.text();
  EXPECT_LE(clock->now() - start, FRAME_VM_TIME_MS + 100) << text;
  EXPECT_TRUE(logged("The longest call of that frame: S9 (Data key 'Inputs', 400 ms)\n")) << text;
  // S4's read is given up (its input count then defaults to none, so the tree ends there), and with
  // it the render.
  EXPECT_TRUE(logged("put off or given up: S4 (Data key 'Inputs'), S9 (V render())\n")) << text;
  EXPECT_FALSE(logged("JS Error")) << text;
  // The next frame has time of its own again.
  log.clear();
  const uint32_t next = clock->now();
  vis.doFrame();
  EXPECT_LE(clock->now() - next, FRAME_VM_TIME_MS + 100) << log.text();
  EXPECT_TRUE(logged("The longest call of that frame: S9 (Data key 'Inputs', 400 ms)\n")) << log.text();
}

// A stop request cuts a Data key's run and every later one at once, whether or not a frame is
// running (before: the key ran its 400 ms each time, and a frame of such keys held the stop).
TEST_F(FrameAllowanceTest, AStopRequestCutsADataKeysRun) {
  CScene* s = addScene("S", plainProgram(), "<Data><Inputs type=\"js\">heavy(3, 400)</Inputs></Data>");
  EXPECT_EQ(s->getInfo("Inputs", ""), "3");
  vmStopAllRuns();
  for (bool inFrame : {false, true}) {
    SCOPED_TRACE(inFrame);
    const uint32_t start = clock->now();
    std::string value;
    {
      std::optional<RunAllowance> frame;
      if (inFrame) frame.emplace(FRAME_VM_TIME_MS);
      value = s->getInfo("Inputs", "");
    }
    EXPECT_LE(clock->now() - start, 20u) << log.text();
    EXPECT_EQ(value, "");
  }
  vis.reportFrameVmTime();
  EXPECT_TRUE(logged("Stopping: scene programs cut short: S (Data key 'Inputs')\n")) << log.text();
  EXPECT_FALSE(logged("JS Error")) << log.text();
}

// The shutdown's kills run script (jsExec, 800 ms each): the kills and their scripts share the
// shutdown's one allowance, and a stop request cuts them at once (before: each script ran its
// 800 ms whatever was left, 4000 ms for five kills even when stopping).
TEST_F(FrameAllowanceTest, KillScriptsShareTheShutdownsTimeAndAStopCutsThem) {
  const struct {
    const char* name;
    bool stop;
    uint32_t most;
  } cases[] = {{"the shutdown's time", false, FRAME_VM_TIME_MS + 100}, {"a stop request", true, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    for (int i = 0; i < 5; ++i) listScene("K" + std::to_string(i), plainProgram("heavy(0, 800)"), "");
    if (c.stop) vmStopAllRuns();
    const uint32_t start = clock->now();
    {
      RunAllowance shutdown(FRAME_VM_TIME_MS);
      vis.unloadAll();
    }
    vis.flushRetiredScenes();
    vis.reportFrameVmTime();
    const std::string text = log.text();
    EXPECT_LE(clock->now() - start, c.most) << text;
    EXPECT_TRUE(vis.loadedScenes.empty());
    EXPECT_TRUE(logged("K4 (jsExec)")) << text;
    EXPECT_FALSE(logged("JS Error")) << text;
    EXPECT_FALSE(logged("VM Error")) << text;
    vmStopCleared();
  }
}

}  // namespace
