/*
 * Runs scene programs and scripts through the Probe fixture's frames and prints the log (and a few
 * counts) to standard output instead of checking them, so each test asserts nothing and only
 * reports what happened. Programs are written as assembler text given to addScene, inserted into
 * the render list, and driven by doFrame or insertRenderScene. Several tests hold a stop request
 * or an allowance around the calls.
 */
#include "SceneTestSupport.h"
#include "core/Script.h"

namespace {

// Gives the engine a real CScript as its script object, so jsExec calls and onFrame have an
// interpreter to run in.
class Probe : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    vis.scriptObject = std::make_unique<CScript>(&vis);
    vis.script = vis.scriptObject.get();
    vis.flags = VISFLAG_DEVICE_MODE;
    vis.fixedFPS = 60;
  }
  void TearDown() override {
    // Clears any stop request first, since SleepAfterStop leaves one set and later tests would
    // otherwise start stopped.
    vmStopCleared();
    SceneFixture::TearDown();
  }
};

// The startup block loops back to `again` without end, so only the 100 ms allowance can end it;
// the report then shows how the cut is logged.
TEST_F(Probe, StartupCut) {
  addScene("s", ".native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n"
                ".func \"V kill()\"\n    RETURN\n.startup\nagain:\n    LITERAL 5\n    NATIVE tick\n    J again\n");
  {
    VMAllowanceScope a(100);
    vis.insertRenderScene("s", -1);
    vis.reportFrameVmTime();
  }
  std::cout << log.text() << std::endl;
}

// A and B ask tick for 150 and 1900 ms, and F renders two children to the screen, to see what a
// frame does once most of its time is used.
TEST_F(Probe, Starve) {
  auto busy = [](int ms) {
    return ".native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
           ".func \"V render()\"\n    LITERAL " + std::to_string(ms) + "\n    NATIVE tick\n    RETURN\n";
  };
  addScene("A", busy(150));
  addScene("B", busy(1900));
  addScene("F", ".native toScreen \"V visRenderChildToScreen(I,F)\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
                ".func \"V render()\"\n    LITERAL 0\n    LITERALF 0.0\n    NATIVE toScreen\n    LITERAL 1\n    LITERALF 0.0\n    NATIVE toScreen\n    RETURN\n",
           "<Data><Inputs>2</Inputs></Data>");
  vis.insertRenderScene("A", -1);
  vis.insertRenderScene("B", -1);
  vis.insertRenderScene("F", -1);
  for (int i = 0; i < 5; ++i) vis.doFrame();
  std::cout << log.text() << std::endl;
}

// K's render reloads a list naming K, removes K and inserts it again, while onFrame inserts it
// every frame as well.
TEST_F(Probe, SelfReload) {
  addScene("K", ".native js \"V jsExec(*I)\"\n.string t \"loadScenes(\\\"<SceneList><Scene id='K'><Filename>K.bin</Filename></Scene></SceneList>\\\"); renderSceneRemove('K'); renderSceneInsert('K', -1)\"\n"
                ".func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
                ".func \"V render()\"\n    LITERAL t\n    NATIVE js\n    RETURN\n");
  vis.scriptObject->execute("function onFrame() { renderSceneInsert('K', -1); }");
  for (int i = 0; i < 50; ++i) vis.doFrame();
  const std::string t = log.text();
  // Only the last 3000 characters are printed, because fifty frames of this can log far more.
  std::cout << t.substr(t.size() > 3000 ? t.size() - 3000 : 0) << std::endl;
  std::cout << "LINES " << std::count(t.begin(), t.end(), '\n') << std::endl;
}

TEST_F(Probe, SleepAfterStop) {
  vmStopAllRuns();
  CScript* js = vis.scriptObject.get();
  js->execute("var x = 1;");
  // Asked once while a stop request stands and once, after clearing it, inside a 100 ms allowance.
  std::cout << "granted " << js->grantSleep(500) << std::endl;
  vmStopCleared();
  VMAllowanceScope a(100);
  std::cout << "granted in allowance " << js->grantSleep(500) << std::endl;
}

}  // namespace

namespace {
// S removes K from the render list in the same frame in which K renders its child into an 8 by 8
// texture.
TEST_F(Probe, TextureToDeadParent) {
  addScene("S", ".native js \"V jsExec(*I)\"\n.string t \"renderSceneRemove('K')\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
                ".func \"V render()\"\n    LITERAL t\n    NATIVE js\n    RETURN\n");
  addScene("K", ".native toTexture \"V visRenderChildToTexture(I,F,I,I)\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
                ".func \"V render()\"\n    LITERAL 0\n    LITERALF 0.0\n    LITERAL 8\n    LITERAL 8\n    NATIVE toTexture\n    RETURN\n",
           "<Data><Inputs>1</Inputs></Data>");
  vis.insertRenderScene("S", -1);
  vis.insertRenderScene("K", -1);
  vis.doFrame();
  CScene* k = vis.findScene("K");
  std::cout << "K init " << k->isInitialised() << " owned " << k->ownedRenderTextures.size() << std::endl;
}

// Seventy scenes, each but the first with one input, each rendering into a texture and asking tick
// for 60 ms.
TEST_F(Probe, DeepChainSpent) {
  std::string prev;
  for (int i = 0; i < 70; ++i) {
    const std::string id = "c" + std::to_string(i);
    addScene(id, ".native toTexture \"V visRenderChildToTexture(I,F,I,I)\"\n.native tick \"V tick(I)\"\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n"
                 ".func \"V render()\"\n    LITERAL 0\n    LITERALF 0.0\n    LITERAL 8\n    LITERAL 8\n    NATIVE toTexture\n    LITERAL 60\n    NATIVE tick\n    RETURN\n",
             i ? "<Data><Inputs>1</Inputs></Data>" : "");
    vis.insertRenderScene(id, -1);
  }
  vis.doFrame();
  vis.doFrame();
  const std::string t = log.text();
  std::cout << t.substr(t.size() > 3000 ? t.size() - 3000 : 0) << std::endl;
  std::cout << "depth " << gfx.texRenderDepth() << " jobs " << vis.renderJobs.size() << std::endl;
  for (auto& s : vis.loadedScenes) if (s->renderInterrupted) std::cout << "interrupted " << s->id << std::endl;
}
}  // namespace
