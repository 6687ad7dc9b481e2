// CScene: initialisation budgets and time-outs on a FakeClock, checked execution, resource release,
// kills that wait for a running program, input calls, scene info and thumbnails.
#include "SceneTestSupport.h"
#include "core/Script.h"
#include "core/SoundInFake.h"

namespace {

// "V init()" ticks the clock `ticks` times by `ms`; render, step and kill do nothing.
std::string tickingInit(int ticks, int ms) {
  std::string text = ".native tick \"V tick(I)\"\n.func \"V init()\"\n";
  for (int i = 0; i < ticks; ++i) text += "    LITERAL " + std::to_string(ms) + "\n    NATIVE tick\n";
  return text + "    RETURN\n.func \"V render()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n";
}

const char* kEndlessInit = R"asm(
.native tick "V tick(I)"
.func "V init()"
loop:
    LITERAL 5
    NATIVE tick
    J loop
.func "V kill()"
    RETURN
)asm";

// A scene that makes one of every resource kind in "V init()"; "V kill()" releases them unless
// `leak`.
std::string everyResource(bool leak) {
  std::string text = R"asm(
.static vb
.static rt
.static sh
.static tex
.static mem
.static texel
.string vs "v.vs"
.string fs "f.fs"
.string img "i.png"
.native vbCreate "I vbCreate(I,I)"
.native vbDestroy "V vbDestroy(I)"
.native rtBegin "V texRenderBegin(I,I)"
.native rtEnd "I texRenderEnd()"
.native rtFinished "V texRenderFinished(I)"
.native shLoad "I shaderLoad(*I,*I)"
.native shDestroy "V shaderDestroy(I)"
.native texLoad "I texLoad(*I)"
.native texArray "I texFromArray(I,I,*I)"
.native texDestroy "V texDestroy(I)"
.native malloc "*V malloc(I)"
.func "V init()"
    LITERAL vb
    LITERAL 1
    LITERAL 16
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL 8
    LITERAL 8
    NATIVE rtBegin
    LITERAL rt
    NATIVE rtEnd
    ASSIGNPOP
    LITERAL sh
    LITERAL vs
    LITERAL fs
    NATIVE shLoad
    ASSIGNPOP
    LITERAL tex
    LITERAL img
    NATIVE texLoad
    ASSIGNPOP
    LITERAL texel
    LITERAL 1
    LITERAL 1
    LITERAL vs
    NATIVE texArray
    ASSIGNPOP
    LITERAL mem
    LITERAL 1000
    NATIVE malloc
    ASSIGNPOP
    RETURN
.func "V render()"
    RETURN
.func "V kill()"
)asm";
  if (!leak)
    text += R"asm(
    LITERAL vb
    DEREF
    NATIVE vbDestroy
    LITERAL rt
    DEREF
    NATIVE rtFinished
    LITERAL sh
    DEREF
    NATIVE shDestroy
    LITERAL tex
    DEREF
    NATIVE texDestroy
    LITERAL texel
    DEREF
    NATIVE texDestroy
)asm";
  return text + "    RETURN\n";
}

class SceneTest : public SceneFixture {};

TEST_F(SceneTest, UnforcedInitialisationRunsFortyMillisecondsAFrame) {
  CScene* scene = addScene("slow", tickingInit(20, 5));
  for (int frame = 0; frame < 2; ++frame) {
    scene->initialise(false);
    EXPECT_FALSE(scene->isInitialised());
    EXPECT_TRUE(scene->initialiseDeferred);
  }
  scene->initialise(false);
  EXPECT_TRUE(scene->isInitialised());
  EXPECT_EQ(count("Deferring initialization until next frame - took too long!"), 2);
  EXPECT_EQ(clock->now(), 1100u);

  CScene* forced = addScene("forced", tickingInit(20, 5));
  forced->initialise(true);
  EXPECT_TRUE(forced->isInitialised());
  EXPECT_EQ(count("Deferring initialization"), 2);

  // A deferred initialisation resumed by a forced call still gets 40 ms.
  CScene* mixed = addScene("mixed", tickingInit(20, 5));
  mixed->initialise(false);
  mixed->initialise(true);
  EXPECT_FALSE(mixed->isInitialised());
  EXPECT_EQ(count("Deferring initialization"), 4);
  EXPECT_FALSE(logged("VM Error"));
}

// Script text run by a native may take long: the run's time is tested right after the native,
// even in code without a jump.
TEST_F(SceneTest, TimeSpentInScriptTextCountsAgainstTheRun) {
  script.hook = [&] { clock->advance(5000); };
  const struct {
    const char* name;
    const char* call;
  } cases[] = {{"jsExec", "    LITERAL hook\n    NATIVE jsExec\n"},
               {"jsInt", "    LITERAL hook\n    NATIVE jsInt\n    POP\n"},
               {"xmlInt of a js key", "    LITERAL key\n    LITERAL 0\n    NATIVE xmlInt\n    POP\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string program = std::string(R"asm(
.string hook "hook()"
.string key "slow"
.native jsExec "V jsExec(*I)"
.native jsInt "I jsInt(*I)"
.native xmlInt "I xmlInt(*I,I)"
.func "V init()"
    RETURN
.func "V render()"
)asm") + c.call + "    RETURN\n.func \"V kill()\"\n    RETURN\n";
    CScene* scene = addScene(c.name, program, "<Data><slow type=\"js\">hook()</slow></Data>");
    scene->initialise(true);
    ASSERT_TRUE(scene->isInitialised()) << log.text();
    scene->render();
    EXPECT_TRUE(logged("VM timed out in " + std::string(c.name) + "::V render()")) << log.text();
    EXPECT_EQ(count("VM Error"), 1);
    EXPECT_FALSE(scene->isInitialised());
  }
}

TEST_F(SceneTest, TimeOutsOfForcedAndEndlessDeferredInitialisations) {
  CScene* forced = addScene("f", kEndlessInit);
  forced->initialise(true);
  EXPECT_FALSE(forced->isInitialised());
  EXPECT_FALSE(forced->hasProgram());
  EXPECT_TRUE(logged("VM timed out in f::V init() after 2000 ms"));
  EXPECT_TRUE(logged("VM Error in scenes/f.bin V init(), stack trace :"));

  // Deferred slices add up: past 2000 ms in all the initialisation is a time-out, not a hang.
  CScene* endless = addScene("e", kEndlessInit);
  int frames = 0;
  for (; frames < 1000 && (frames == 0 || endless->hasProgram()); ++frames) endless->initialise(false);
  EXPECT_FALSE(endless->hasProgram());
  EXPECT_LT(frames, 60);
  EXPECT_TRUE(logged("VM timed out in e::[resumed] after"));
  EXPECT_TRUE(logged("VM Error in scenes/e.bin [resumed], stack trace :"));
}

TEST_F(SceneTest, AProgramErrorClearsTheRenderListAndTheJobs) {
  CScene* a = addScene("a", ".func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n");  // no kill
  CScene* b = addScene("b", tickingInit(0, 0));
  a->initialise(true);
  b->initialise(true);
  vis.renderList.push_back(RenderNode{{}, "b", {}});
  vis.renderList.push_back(RenderNode{{}, "a", {}});
  vis.renderJobs.push_back(std::make_unique<RenderJob>());
  gfx.texRenderBegin(4, 4, false);
  a->kill();
  EXPECT_TRUE(logged("No function 'V kill()'"));
  EXPECT_TRUE(logged("VM Error in scenes/a.bin V kill()"));
  EXPECT_TRUE(vis.renderList.empty());
  EXPECT_TRUE(vis.renderJobs.empty());
  EXPECT_TRUE(gfx.renderStack.empty());
  EXPECT_FALSE(b->isInitialised());  // killed with the list
  EXPECT_FALSE(b->hasProgram());
}

TEST_F(SceneTest, LeakedResourcesAreFreedWithOneWarningEach) {
  CScene* clean = addScene("clean", everyResource(false));
  clean->initialise(true);
  ASSERT_TRUE(clean->isInitialised()) << log.text();
  EXPECT_EQ(gfx.liveResources(), 5u);
  clean->kill();
  EXPECT_EQ(gfx.liveResources(), 0u);
  EXPECT_FALSE(logged("Automatically freeing"));

  CScene* leaky = addScene("leaky", everyResource(true) + R"asm(
.func "V step()"
    LITERAL 1
    LITERAL 2
    NATIVE vbCreate
    LITERAL 1
    LITERAL 2
    NATIVE vbCreate
    RETURN
)asm");
  leaky->initialise(true);
  leaky->visStep();
  leaky->kill();
  EXPECT_EQ(count("[leaky] Automatically freeing vertex buffer"), 3);
  EXPECT_EQ(count("[leaky] Automatically freeing renderable texture"), 1);
  EXPECT_EQ(count("[leaky] Automatically freeing shader"), 1);
  EXPECT_EQ(gfx.liveResources(), 0u);
}

TEST_F(SceneTest, ALockedBufferIsUnlockedBeforeItIsFreed) {
  CScene* scene = addScene("l", R"asm(
.static vb
.native vbCreate "I vbCreate(I,I)"
.native vbLock "*F vbLock(I)"
.native assert "V assert(I)"
.func "V init()"
    LITERAL vb
    LITERAL 2
    LITERAL 4
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL vb
    DEREF
    NATIVE vbLock
    RETURN
.func "V render()"
    LITERAL 0
    NATIVE assert
    RETURN
)asm");
  scene->initialise(true);
  ASSERT_EQ(gfx.vbs.size(), 1u);
  EXPECT_TRUE(gfx.vbs.begin()->second.locked);
  EXPECT_TRUE(scene->render());
  EXPECT_TRUE(logged("VM ASSERTION FAILED at op"));
  EXPECT_TRUE(gfx.vbs.empty());
  EXPECT_EQ(gfx.refusedDestroys, 0);
}

// Load, initialise, render and kill a scene that uses every resource kind, 100 times, cleanly and
// leaking: every table and the live programs come back to where they started.
TEST_F(SceneTest, HundredCyclesBringEveryCounterBack) {
  const size_t programs = vmsManager()->vms.size();
  for (bool leak : {false, true}) {
    CScene* scene = addScene(leak ? "leak" : "tidy", everyResource(leak));
    for (int i = 0; i < 100; ++i) {
      scene->initialise(true);
      ASSERT_TRUE(scene->isInitialised()) << log.text();
      EXPECT_EQ(vmsManager()->vms.size(), programs + 1);
      EXPECT_TRUE(scene->render());
      scene->kill();
      EXPECT_EQ(gfx.liveResources(), 0u);
      EXPECT_TRUE(gfx.renderStack.empty());
      EXPECT_EQ(vmsManager()->vms.size(), programs);
    }
  }
  EXPECT_FALSE(logged("VM Error"));
}

const char* kChildRender = R"asm(
.native child "V visRenderChildToScreen(I,F)"
.native js "V jsExec(*I)"
.native setFloat "V visSetFloat(I,F)"
.string hook "hook()"
.func "V init()"
    RETURN
.func "V render()"
    LITERAL 0
    LITERALF 0.0
    NATIVE child
    LITERAL hook
    NATIVE js
    RETURN
.func "V kill()"
    LITERAL 300
    LITERALF 1.0
    NATIVE setFloat
    RETURN
)asm";

TEST_F(SceneTest, KillingASuspendedRenderDropsItAndRunsKill) {
  CScene* scene = addScene("p", kChildRender);
  scene->initialise(true);
  vis.renderJobs.push_back(std::make_unique<RenderJob>());
  vis.renderJobs.back()->sceneId = "p";
  EXPECT_FALSE(scene->render());  // suspended for the child job
  EXPECT_TRUE(scene->renderInterrupted);
  EXPECT_EQ(vis.renderJobs.size(), 2u);
  scene->kill();
  EXPECT_FALSE(logged("VM Error")) << log.text();
  EXPECT_FALSE(scene->hasProgram());
  EXPECT_EQ(vis.tweaks[0], 1.0f);  // "V kill()" ran
}

// A scene killed or removed by script while its own program runs goes only when the run returns.
TEST_F(SceneTest, AKillFromInsideTheProgramWaitsForTheRun) {
  CScene* scene = addScene("p", kChildRender);
  scene->initialise(true);
  vis.renderList.push_back(RenderNode{{}, "p", {}});
  vis.renderJobs.push_back(std::make_unique<RenderJob>());
  vis.renderJobs.back()->sceneId = "p";
  bool sawRunning = false;
  script.hook = [&] {
    sawRunning = scene->isRunning();
    vis.removeRenderScene("p");  // kills the scene: it must wait
    EXPECT_TRUE(scene->hasProgram());
    std::unique_ptr<CScene> owned = std::move(vis.loadedScenes.back());
    vis.loadedScenes.pop_back();
    vis.retireScene(std::move(owned));
    EXPECT_EQ(vis.retiredSceneCount(), 1u);
  };
  EXPECT_FALSE(scene->render());
  vis.renderJobs.pop_back();  // the child job is done; the parent resumes
  EXPECT_TRUE(scene->render());
  EXPECT_TRUE(sawRunning);
  EXPECT_FALSE(scene->hasProgram());
  EXPECT_EQ(vis.tweaks[0], 1.0f);  // "V kill()" ran after the render returned
  EXPECT_FALSE(logged("VM Error")) << log.text();
  vis.flushRetiredScenes();
  EXPECT_EQ(vis.retiredSceneCount(), 0u);
}

// Loading or initialising a scene from inside its own program's run (a native's script) leaves the
// running program in place; the run goes on to its end.
TEST_F(SceneTest, AProgramIsNeverLoadedOrInitialisedAgainUnderItsRun) {
  CScene* scene = addScene("self", R"asm(
.native js "V jsExec(*I)"
.native setFloat "V visSetFloat(I,F)"
.string hook "hook()"
.func "V init()"
    LITERAL hook
    NATIVE js
    LITERAL 300
    LITERALF 1.0
    NATIVE setFloat
    RETURN
.func "V kill()"
    RETURN
)asm");
  VMState* running = nullptr;
  script.hook = [&] {
    running = scene->vm;
    scene->loadVM();
    scene->initialise(true);
    EXPECT_EQ(scene->vm, running);
  };
  scene->initialise(true);
  script.hook = nullptr;
  EXPECT_TRUE(logged("CScene::loadVM: scene 'self' is running, not loaded again"));
  EXPECT_TRUE(logged("CScene::initialise: scene 'self' is running, not initialised again"));
  EXPECT_FALSE(logged("VM already loaded!"));
  EXPECT_TRUE(scene->isInitialised());
  EXPECT_EQ(scene->vm, running);
  EXPECT_EQ(vis.tweaks[0], 1.0f);  // "V init()" ran to its end
  EXPECT_FALSE(logged("VM Error")) << log.text();
}

TEST_F(SceneTest, InputReachesTheProgramAndItsFailuresEndIt) {
  CScene* scene = addScene("in", R"asm(
.static args 9
.native tick "V tick(I)"
.func "V init()"
    RETURN
.func "V kill()"
    RETURN
.func "V touchEvent(I,F,F,F,F,F,F,F,F)"
    LITERAL args
    COPYVAR -9
    ASSIGNPOP
    LITERAL args+1
    COPYVAR -8
    ASSIGNPOP
    LITERAL args+2
    COPYVAR -7
    ASSIGNPOP
    LITERAL args+3
    COPYVAR -6
    ASSIGNPOP
    LITERAL args+8
    COPYVAR -1
    ASSIGNPOP
    POP_MULTIPLE_RETURN 9
.func "V mouseEvent(I,I,I)"
loop:
    LITERAL 5
    NATIVE tick
    J loop
)asm");
  scene->initialise(true);
  scene->keyEvent('a');  // not defined: nothing
  const float xy[8] = {0.25f, 0.5f, 9, 9, 9, 9, 9, 9};
  scene->touchEvent(1, xy);
  const int32_t* args = scene->vm->memBase;
  EXPECT_EQ(args[0], 1);
  EXPECT_EQ(asFloat(args[1]), 0.25f);
  EXPECT_EQ(asFloat(args[2]), 0.5f);
  EXPECT_EQ(asFloat(args[3]), -1.0f);
  EXPECT_EQ(asFloat(args[8]), -1.0f);
  scene->mouseEvent(1, 2, 1);
  EXPECT_TRUE(logged("'V mouseEvent(I,I,I)' ran out of time"));
  EXPECT_TRUE(logged("VM Error in scenes/in.bin V mouseEvent(I,I,I)"));
  EXPECT_FALSE(scene->hasProgram());
}

TEST_F(SceneTest, LoadingAgainReleasesTheEarlierProgram) {
  CScene* scene = addScene("twice", tickingInit(0, 0));
  const size_t programs = vmsManager()->vms.size();
  scene->loadVM();
  scene->loadVM();
  EXPECT_TRUE(logged("VM already loaded!"));
  EXPECT_EQ(vmsManager()->vms.size(), programs + 1);
  EXPECT_TRUE(logged("Code scenes/twice.bin,"));

  CScene* missing = addScene("gone", tickingInit(0, 0));
  missing->codePath = "scenes/none.bin";
  missing->initialise(true);
  EXPECT_FALSE(missing->hasProgram());
  EXPECT_TRUE(logged("File 'scenes/none.bin' couldn't be loaded!"));

  CScene* unlinked = addScene("unlinked", ".native nope \"V nope()\"\n.func \"V init()\"\n    RETURN\n");
  unlinked->loadVM();
  EXPECT_FALSE(unlinked->hasProgram());
  EXPECT_TRUE(logged("No native function for 'V nope()'"));
  EXPECT_TRUE(logged("VM Error in scenes/unlinked.bin [linking]"));
}

TEST_F(SceneTest, SceneInfoAndPaths) {
  CScene* scene = addScene("info", tickingInit(0, 0),
                           "<Data><Type>fade</Type><Weight>2.5</Weight><js type=\"js\">'a'+'b'</js>"
                           "<Shown>x</Shown></Data>");
  EXPECT_EQ(scene->getInputCount(), 2);
  EXPECT_EQ(scene->getInfoFloat("Weight", 1), 2.5f);
  EXPECT_EQ(scene->getInfoInt("Missing", 7), 7);
  EXPECT_EQ(scene->getInfo("js", ""), "ab");
  EXPECT_EQ(scene->resolvePath("tex/", "xml://Shown"), "tex/x");
  EXPECT_EQ(scene->resolvePath("tex/", "file://a/b.png"), "tex/a/b.png");
  EXPECT_EQ(scene->resolvePath("tex/", "js://'c'+1"), "tex/c1");
  EXPECT_EQ(scene->resolvePath("tex/", "/abs.png"), "tex//abs.png");
  // A render job's node overrides keys for the time it runs.
  RenderNode node{{{"Shown", "y"}}, "info", {}};
  vis.renderJobs.push_back(std::make_unique<RenderJob>());
  vis.renderJobs.back()->node = &node;
  EXPECT_EQ(scene->getInfo("Shown", ""), "y");
  vis.renderJobs.clear();
  EXPECT_EQ(scene->getInfo("Shown", ""), "x");
}

TEST_F(SceneTest, ThumbnailsTakePlainNamesAndRestoreTheHostState) {
  CScene* scene = addScene("t", tickingInit(0, 0));
  for (const char* bad : {"../t.png", "/tmp/t.png", "a/../../t.png", "c:t.png", ""})
    EXPECT_FALSE(scene->createThumbnail(bad)) << bad;
  SndIn_Fake host(120.0f);
  vis.sound = &host;
  vis.timePass = 0.25f;
  ASSERT_TRUE(scene->createThumbnail("thumbnails/t.png"));
  EXPECT_EQ(vis.sound, &host);
  EXPECT_EQ(vis.timePass, 0.25f);
  EXPECT_FALSE(scene->isInitialised());
  EXPECT_FALSE(scene->hasProgram());
  EXPECT_TRUE(std::filesystem::exists(base + "thumbnails/t.png"));
  EXPECT_TRUE(vfileExists("thumbnails/t.png"));
  vis.renderJobs.push_back(std::make_unique<RenderJob>());
  EXPECT_FALSE(scene->createThumbnail("thumbnails/t2.png"));
  EXPECT_TRUE(logged("createThumbnail: refused while scene programs or render jobs run"));
  vis.renderJobs.clear();

  // Nor from a script that a running scene program calls.
  CScene* runner = addScene("r", R"asm(
.string hook "hook()"
.native js "V jsExec(*I)"
.func "V init()"
    LITERAL hook
    NATIVE js
    RETURN
.func "V kill()"
    RETURN
)asm");
  bool made = true;
  script.hook = [&] { made = scene->createThumbnail("thumbnails/t3.png"); };
  runner->initialise(true);
  script.hook = nullptr;
  EXPECT_TRUE(runner->isInitialised()) << log.text();
  EXPECT_FALSE(made);
  EXPECT_FALSE(std::filesystem::exists(base + "thumbnails/t3.png"));
  EXPECT_EQ(count("createThumbnail: refused while scene programs or render jobs run"), 2);
}

}  // namespace

// A program's one-line text without its semicolon runs once and is not reported as an error (it
// used to set the tweak and then log "Got EOF expected ';'").
TEST_F(SceneTest, AProgramsTextNeedsNoFinalSemicolon) {
  CScript js{&vis};
  vis.script = &js;
  CScene* scene = addScene("p", R"asm(
.native js "V jsExec(*I)"
.string tweak "setTweak(301, 7.25)"
.string two "setTweak(302, 1.5); setTweak(303, 2.5)"
.func "V init()"
    LITERAL tweak
    NATIVE js
    LITERAL two
    NATIVE js
    RETURN
.func "V render()"
    RETURN
.func "V kill()"
    RETURN
)asm");
  scene->initialise(true);
  EXPECT_TRUE(scene->isInitialised());
  EXPECT_EQ(vis.tweaks[1], 7.25f);
  EXPECT_EQ(vis.tweaks[3], 2.5f);
  EXPECT_EQ(js.errorCount(), 0u);
  EXPECT_FALSE(logged("JS Error")) << log.text();
  scene->kill();
  vis.script = nullptr;
}

// A program that writes past its vertex buffer (one vertex too many into 512) is named with its
// scene and the block when it hands the buffer to GL, once, not only at kill by the memory manager.
TEST_F(SceneTest, AWritePastAVertexBufferIsNamedWhenTheBufferGoesToGL) {
  const std::string text = R"asm(
.static vb
.static at
.native vbCreate "I vbCreate(I,I)"
.native vbLock "*F vbLock(I)"
.native vbUnLock "V vbUnLock(I)"
.native vbRender "V vbRender(I,I,I,I)"
.native texFromFloatArray "I texFromFloatArray(I,I,*F)"
.func "V init()"
    LITERAL vb
    LITERAL 2
    LITERAL 512
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL at
    LITERAL vb
    DEREF
    NATIVE vbLock
    ASSIGNPOP
    LITERAL at
    DEREF
    LITERAL 1536
    INTADD
    LITERAL 7
    ASSIGNPOP
    LITERAL vb
    DEREF
    NATIVE vbUnLock
    RETURN
.func "V render()"
    LITERAL vb
    DEREF
    LITERAL 3
    LITERAL 0
    LITERAL 512
    NATIVE vbRender
    LITERAL 4
    LITERAL 4
    LITERAL at
    DEREF
    NATIVE texFromFloatArray
    POP
    RETURN
.func "V kill()"
    RETURN
)asm";
  CScene* scene = addScene("over", text);
  scene->initialise(true);
  ASSERT_TRUE(scene->isInitialised()) << log.text();
  for (int frame = 0; frame < 5; ++frame) EXPECT_TRUE(scene->render()) << log.text();
  const std::string named = "[over] the program wrote past the end of its block at word ";
  EXPECT_EQ(count(named), 1) << log.text();
  EXPECT_EQ(count("(1536 words), found at vbUnLock of vertex buffer 0"), 1) << log.text();
  scene->kill();
  EXPECT_EQ(count(named), 1) << log.text();
}

// A program that asks for an unknown vis id every frame: the warning is said once for the scene and
// then counted, the count said at most once a minute and when the scene goes (a line a frame
// before, for as long as the scene ran).
TEST_F(SceneTest, ANativeWarningEveryFrameIsSaidOnceAndCounted) {
  CScene* scene = addScene("w", R"asm(
.native getFloat "F visGetFloat(I)"
.func "V init()"
    RETURN
.func "V render()"
    LITERAL 999
    NATIVE getFloat
    POP
    LITERAL 998
    NATIVE getFloat
    POP
    RETURN
.func "V kill()"
    RETURN
)asm");
  scene->initialise(true);
  for (int frame = 0; frame < 100; ++frame) {
    EXPECT_TRUE(scene->render());
    clock->advance(100);
  }
  EXPECT_EQ(count("Unknown id in visGetFloat(999)"), 1) << log.text();
  EXPECT_EQ(count("Unknown id in visGetFloat(998)"), 1);
  clock->advance(60000);
  EXPECT_TRUE(scene->render());
  EXPECT_EQ(count("[w] \"Unknown id in visGetFloat(999)\" repeated 100 times in the last 70 s"), 1) << log.text();
  EXPECT_TRUE(scene->render());
  scene->kill();
  EXPECT_EQ(count("[w] \"Unknown id in visGetFloat(999)\" repeated 1 times in the last 0 s"), 1) << log.text();
}

namespace {

// A program error without a stack trace says "[none]" on a line of its own: the log adds no notice
// of a missing line feed.
TEST_F(SceneTest, AnErrorWithoutAStackTraceEndsItsLine) {
  CScene* cut = addScene("cut", tickingInit(0, 0));
  writeFile("scenes/cut.bin", std::string(4, '\0'));  // one word: no program, no stack
  cut->initialise(true);
  EXPECT_FALSE(cut->hasProgram());
  EXPECT_TRUE(logged("VM Error in scenes/cut.bin [linking], stack trace :\n[none]\n")) << log.text();
  EXPECT_FALSE(logged("HAD NO NEWLINE")) << log.text();
}

// The scene-program time of one frame is bounded as a whole: onFrame inserts forty scenes whose
// "V init()" never ends after one (A) that takes 1500 ms. The first endless one gets what is left
// (500 ms) and is given up, without blame; the others are refused at once; one line names them.
// A stays listed, and so do the scenes' programs' own limits in the next frames. With a stop
// requested (a stop signal), such a frame and the unloading of scenes whose kill never ends end
// at once.
class FrameVmTimeTest : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    vis.script = &js;
    vis.flags = VISFLAG_DEVICE_MODE;
    vis.fixedFPS = 60;
  }
  void TearDown() override {
    vmStopCleared();
    SceneFixture::TearDown();
  }
  // Forty endless scenes L0..L39 (their kill endless too when `endlessKill`) and A.
  void loadScenes(bool endlessKill) {
    std::string endless = kEndlessInit;
    if (endlessKill) {
      const std::string from = ".func \"V kill()\"\n";
      endless.replace(endless.find(from), from.size(), from + "again:\n    LITERAL 5\n    NATIVE tick\n    J again\n");
    }
    addScene("A", tickingInit(15, 100));
    for (int i = 0; i < 40; ++i) addScene("L" + std::to_string(i), endless);
  }
  CScript js{&vis};
};

TEST_F(FrameVmTimeTest, OneFrameOfHooksInitsAndRendersSharesTwoSeconds) {
  loadScenes(false);
  js.execute("var inserted = 0; function onFrame() { if (inserted++ > 0) return; renderSceneInsert('A', -1);"
             " for (var i = 0; i < 40; i++) renderSceneInsert('L' + i, -1); }");
  const uint32_t start = clock->now();
  vis.doFrame();
  const std::string text = log.text();
  EXPECT_LE(clock->now() - start, FRAME_VM_TIME_MS + 10) << text;
  EXPECT_EQ(vis.findRenderScene("A"), 0) << text;
  EXPECT_EQ(vis.renderList.size(), 1u) << text;
  EXPECT_TRUE(vis.findScene("A")->isInitialised());
  for (int i = 0; i < 40; ++i) {
    const CScene* l = vis.findScene("L" + std::to_string(i));
    ASSERT_NE(l, nullptr);
    EXPECT_FALSE(l->isInitialised());
    EXPECT_FALSE(l->hasProgram());
  }
  EXPECT_FALSE(logged("VM Error")) << text;
  EXPECT_FALSE(logged("timed out")) << text;
  EXPECT_EQ(count("The frame's scene-program time (2000 ms) was used up; put off or given up: L0 (V init()), "
                  "L1 (V init()), "),
            1)
      << text;
  EXPECT_TRUE(logged(", and 25 more\n")) << text;  // the other endless ones, and A's render

  // The next frame has its own allowance: A renders, and a scene's own limit holds again.
  const uint32_t next = clock->now();
  vis.doFrame();
  EXPECT_LE(clock->now() - next, 10u);
  vis.insertRenderScene("L0", -1);  // outside a frame: its own 2000 ms, then a time-out
  EXPECT_TRUE(logged("VM timed out in L0::V init() after 2000 ms")) << log.text();
}

// A thumbnail whose 41 frames the frame's time cuts short (each render takes 100 ms, 500 ms are
// left), or whose init is put off, is not made (before: a partial or blank picture was saved and
// reported as made); with time enough it is.
TEST_F(FrameVmTimeTest, AThumbnailTheFramesTimeCutsShortIsNotMade) {
  CScene* t = addScene("t", ".native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
                            ".func \"V render()\"\n    LITERAL 100\n    NATIVE tick\n    RETURN\n");
  for (uint32_t left : {500u, 0u}) {
    SCOPED_TRACE(left);
    {
      VMAllowanceScope frame(left);
      EXPECT_FALSE(t->createThumbnail("thumbnails/t.png"));
    }
    EXPECT_FALSE(std::filesystem::exists(base + "thumbnails/t.png"));
    EXPECT_FALSE(t->isInitialised());
    EXPECT_FALSE(t->hasProgram());
  }
  EXPECT_EQ(count("createThumbnail: 'thumbnails/t.png' not made: the frame's scene-program time is used up"), 2);
  EXPECT_FALSE(logged("VM Error")) << log.text();
  VMAllowanceScope frame(FRAME_VM_TIME_MS * 3);
  EXPECT_TRUE(t->createThumbnail("thumbnails/t.png"));
  EXPECT_TRUE(std::filesystem::exists(base + "thumbnails/t.png"));
}

// Input given up event after event, once the frame's time is used up, counts once among the put-off
// calls (before: "and 54 more" for 5 more, each event counted again once 16 were named).
TEST_F(FrameVmTimeTest, ACallGivenUpAgainAndAgainCountsOnce) {
  CScene* ui = addScene("UI", ".native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
                              ".func \"V render()\"\n    RETURN\n.func \"V mouseEvent(I,I,I)\"\nagain:\n    LITERAL 5\n"
                              "    NATIVE tick\n    J again\n");
  ui->initialise(true);
  ASSERT_TRUE(ui->isInitialised());
  {
    VMAllowanceScope spent(0);
    for (int i = 0; i < 20; ++i) vis.noteVmPutOff("S" + std::to_string(i), "V render()");
    for (int i = 0; i < 50; ++i) ui->mouseEvent(i, i, 0);
  }
  vis.reportFrameVmTime();
  EXPECT_TRUE(logged("S15 (V render()), and 5 more\n")) << log.text();
  EXPECT_TRUE(ui->isInitialised());
  EXPECT_FALSE(logged("VM Error")) << log.text();
}

// A start-up block the frame's time cuts short is put off like an init: named in the frame's line,
// no error said (before: "checkedExecute(\"V init()\"): vm==0", a level-5 line, for no program
// fault). Outside a frame the same endless block is the program's failure.
TEST_F(FrameVmTimeTest, AStartUpBlockCutShortIsPutOff) {
  addScene("s", ".native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n"
                ".func \"V kill()\"\n    RETURN\n.startup\nagain:\n    LITERAL 5\n    NATIVE tick\n    J again\n");
  {
    VMAllowanceScope frame(100);
    vis.insertRenderScene("s", -1);
  }
  vis.reportFrameVmTime();
  EXPECT_FALSE(vis.findScene("s")->hasProgram());
  EXPECT_TRUE(logged("put off or given up: s ([linking])\n")) << log.text();
  EXPECT_FALSE(logged("vm==0")) << log.text();
  EXPECT_FALSE(logged("VM Error")) << log.text();
  vis.insertRenderScene("s", -1);
  EXPECT_TRUE(logged("VM Error in scenes/s.bin [linking]")) << log.text();
  EXPECT_EQ(vis.findRenderScene("s"), -1);
}

// A render that takes 1900 ms every frame, before a sibling that needs 150 ms: the sibling (and the
// fade waiting for it) is put off every frame, and the line after the put-off scenes names the
// render that took the time (before: only the starved scenes were named, every frame).
TEST_F(FrameVmTimeTest, TheCallThatTookTheFramesTimeIsNamed) {
  auto busy = [](int ms) {
    return ".native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
           ".func \"V render()\"\n    LITERAL " + std::to_string(ms) + "\n    NATIVE tick\n    RETURN\n";
  };
  addScene("A", busy(150));
  addScene("B", busy(1900));
  addScene("F", ".native toScreen \"V visRenderChildToScreen(I,F)\"\n.func \"V init()\"\n    RETURN\n"
                ".func \"V kill()\"\n    RETURN\n.func \"V render()\"\n    LITERAL 0\n    LITERALF 0.0\n    NATIVE toScreen\n"
                "    LITERAL 1\n    LITERALF 0.0\n    NATIVE toScreen\n    RETURN\n",
           "<Data><Inputs>2</Inputs></Data>");
  // A call outside the frames (a time-out of 2000 ms) is not taken for the first frame's longest.
  addScene("L", kEndlessInit);
  vis.insertRenderScene("L", -1);
  for (const char* id : {"A", "B", "F"}) vis.insertRenderScene(id, -1);
  for (int frame = 0; frame < 3; ++frame) vis.doFrame();
  EXPECT_EQ(count("put off or given up: A (V render()), F (V render())\n"), 3) << log.text();
  EXPECT_EQ(count("The longest call of that frame: B (V render(), 1900 ms)\n"), 3) << log.text();
  EXPECT_EQ(count("VM Error"), 1) << log.text();  // L's own time-out only

  // A frame hook whose own script takes 1900 ms is named in the same way (before: the longest scene
  // call, a render of 100 ms, was).
  vis.removeRenderScene("B");
  vis.removeRenderScene("F");
  vis.script = &script;
  script.onExecute = [&](const std::string& code) {
    if (code.find("onFrame") != std::string::npos) clock->advance(1900);
  };
  vis.doFrame();
  EXPECT_EQ(count("put off or given up: A (V render())\n"), 1) << log.text();
  EXPECT_TRUE(logged("The longest call of that frame: onFrame (script hook, 1900 ms)\n")) << log.text();
}

TEST_F(FrameVmTimeTest, AStopRequestEndsTheFrameAndTheKillsAtOnce) {
  loadScenes(true);
  for (int i = 0; i < 40; ++i) {
    // Initialised without running "V init()", as if they had finished long ago.
    CScene* l = vis.findScene("L" + std::to_string(i));
    l->loadVM();
    l->initialised = 1;
    vis.renderList.push_back(RenderNode{{}, l->id, {}});
  }
  js.execute("function onFrame() { renderSceneInsert('A', -1); }");
  vmStopAllRuns();
  const uint32_t start = clock->now();
  vis.doFrame();
  // Not the frame's time used up: the program is stopping, and says so without a warning.
  EXPECT_TRUE(logged("Stopping: scene programs cut short: A (V init()), L39 (V render())\n")) << log.text();
  EXPECT_FALSE(logged("was used up")) << log.text();
  vis.unloadAll();
  vis.flushRetiredScenes();
  vis.reportFrameVmTime();
  const std::string text = log.text();
  EXPECT_LE(clock->now() - start, 40u * 5 + 100) << text;
  EXPECT_TRUE(vis.loadedScenes.empty());
  EXPECT_FALSE(logged("VM Error")) << text;
  EXPECT_TRUE(logged("Stopping: scene programs cut short: L0 (V kill()), L1 (V kill()), ")) << text;
  EXPECT_FALSE(logged("was used up")) << text;
  EXPECT_TRUE(logged(", and 24 more\n")) << text;
}

}  // namespace

namespace {

// Inside a frame, a render that never ends is still that scene's time-out: it is the run that used
// the frame's time, so it is blamed as outside a frame, and the next frame is free again.
TEST_F(SceneTest, ARenderThatHoldsTheFrameStillTimesOut) {
  CScript js{&vis};
  vis.script = &js;
  vis.flags = VISFLAG_DEVICE_MODE;
  vis.fixedFPS = 60;
  addScene("R", kEndlessInit + std::string(".func \"V render()\"\nround:\n    LITERAL 5\n    NATIVE tick\n    J round\n"));
  // Initialised without "V init()".
  CScene* r = vis.findScene("R");
  r->loadVM();
  r->initialised = 1;
  vis.renderList.push_back(RenderNode{{}, "R", {}});
  const uint32_t start = clock->now();
  vis.doFrame();
  EXPECT_LE(clock->now() - start, FRAME_VM_TIME_MS + 10);
  EXPECT_TRUE(logged("VM timed out in R::V render()")) << log.text();
  EXPECT_TRUE(vis.renderList.empty());
  const uint32_t next = clock->now();
  vis.doFrame();
  EXPECT_LE(clock->now() - next, 10u);
}

}  // namespace

namespace {

// Unloading (the shutdown, a script's unload) kills every scene within one frame's VM time: the
// first endless "V kill()" times out, the others are given up at once; each kill starts once.
TEST_F(SceneTest, UnloadingScenesWhoseKillNeverEndsTakesOneFramesTime) {
  std::string endless = kEndlessInit;
  const std::string from = ".func \"V kill()\"\n";
  endless.replace(endless.find(from), from.size(), from + "again:\n    LITERAL 5\n    NATIVE tick\n    J again\n");
  for (int i = 0; i < 40; ++i) {
    CScene* l = addScene("L" + std::to_string(i), endless);
    l->loadVM();
    l->initialised = 1;  // as if "V init()" had finished
    vis.renderList.push_back(RenderNode{{}, l->id, {}});
  }
  const uint32_t start = clock->now();
  vis.unloadAll();
  vis.reportFrameVmTime();
  EXPECT_LE(clock->now() - start, FRAME_VM_TIME_MS + 40 * 5 + 10) << log.text();
  EXPECT_TRUE(vis.loadedScenes.empty());
  EXPECT_EQ(count("VM timed out in"), 1) << log.text();
  EXPECT_TRUE(logged("VM timed out in L0::V kill() after 2000 ms")) << log.text();
  EXPECT_TRUE(logged("put off or given up: L1 (V kill()), L2 (V kill()), ")) << log.text();
}

}  // namespace

namespace {

// With the frame's VM time used up, a listed scene the tree would initialise and a scene waiting
// for its initialisation are put off, not dropped: the next frame initialises them.
TEST_F(SceneTest, ScenesPutOffByTheFramesTimeStayListed) {
  CScene* a = addScene("a", tickingInit(0, 0));
  CScene* b = addScene("b", tickingInit(0, 0));
  vis.flags = VISFLAG_DEVICE_MODE;
  vis.renderList.push_back(RenderNode{{}, "a", {}});
  vis.queueSceneInitialise("b");
  {
    VMAllowanceScope spent(0);
    vis.renderScenes();
    vis.onFrameInitialiseScenes();
  }
  EXPECT_FALSE(a->isInitialised());
  EXPECT_FALSE(b->isInitialised());
  EXPECT_EQ(vis.findRenderScene("a"), 0) << log.text();
  EXPECT_EQ(vis.renderInitialiseList, std::vector<std::string>{"b"}) << log.text();
  vis.renderScenes();
  vis.onFrameInitialiseScenes();
  EXPECT_TRUE(a->isInitialised());
  EXPECT_TRUE(b->isInitialised());
}

}  // namespace
