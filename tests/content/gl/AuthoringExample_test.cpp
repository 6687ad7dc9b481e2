// The authoring guide's worked example, from the guide's own text: its tagged files are written
// into a scratch folder beside a link to this build, its build commands run there (the real vmasm
// and lumpack), and the folder it packs is mounted as Zx7 would mount it, the demo archive beside
// it. The scene its settings pin is drawn under the demo's UI scene on a real GL context: a lit
// square on black that turns, without a warning or an error in the log.
#include "RenderFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "AuthoringGuide.h"
#include "DemoTestSupport.h"
#include "support/FileText.h"
#include "support/PictureCompare.h"
#include "core/SceneGraphicsGL.h"
#include "core/SceneNatives.h"
#include "core/SoundAnalyser.h"
#include "core/SoundInFake.h"
#include "graphics/renderTexture.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

namespace {

namespace fs = std::filesystem;
using Picture = testsupport::Picture;

class AuthoringExampleTest : public RenderTest {
protected:
  void TearDown() override {
    vis.renderJobs.clear();
    vis.loadedScenes.clear();
    vis.soundAnalyser = nullptr;
    vis.sound = nullptr;
    texRenderReset();
    if (mounted) {
      vmsResetForTests();
      vfileShutdown();
    }
    RenderTest::TearDown();
  }

  // Writes the guide's tagged files under `top` and runs its build commands (the block tagged
  // ".../build.sh") in their folder, with `top`/build standing for this build. The commands'
  // output, when they fail.
  std::string buildFromGuide(const fs::path& top) {
    fs::remove_all(top);
    fs::create_directories(top);
    fs::create_directory_symlink(VIRELUMA_BINARY_DIR, top / "build");
    fs::path script;
    for (const GuideBlock& b : authoringGuideBlocks(authoringGuideText())) {
      if (b.file.empty()) continue;
      const fs::path path = top / b.file;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << b.body;
      if (path.filename() == "build.sh") script = path;
    }
    if (script.empty()) return "the guide has no block tagged .../build.sh";
    const fs::path output = top / "build-output.txt";
    const std::string command = "cd '" + script.parent_path().string() + "' && sh -e build.sh > '" +
                                output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    fs::remove(top / "build");  // no loop left in the build tree
    if (status != 0) return "build.sh failed:\n" + testsupport::readFileText(output);
    return {};
  }

  // Mounts `base` as the engine's base folder and loads every scene list in it.
  void mount(const fs::path& base) {
    vfileInit(base.string() + "/");
    mounted = true;
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(logCallback);
    vmnRegisterNatives();
    host.renderWidth = kWinWidth;
    host.renderHeight = kWinHeight;
    vis.graphics = &gfx;
    vis.windowWidth = kWinWidth;
    vis.windowHeight = kWinHeight;
    vis.timePass = 1.0f / 60;
    vis.frameTimeSmoothed = 1.0f / 60;
    sound = std::make_unique<SndIn_Fake>(140.0f);
    vis.sound = sound.get();
    analyser = std::make_unique<CSoundAnalyser>(vis);
    vis.soundAnalyser = analyser.get();
    loadDemoSceneLists(vis);
  }

  // One frame at 60 Hz; the window's pixels (RGB, bottom row first).
  Picture frame(RenderNode& root) {
    vis.updateSound();
    glViewport(0, 0, kWinWidth, kWinHeight);
    drawRenderTree(vis, root);
    Picture p(size_t(kWinWidth) * kWinHeight * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWinWidth, kWinHeight, GL_RGB, GL_UNSIGNED_BYTE, p.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return p;
  }
  static int red(const Picture& p, int x, int y) { return p[(size_t(y) * kWinWidth + size_t(x)) * 3]; }

  bool logMentions(const std::string& text) const { return lines().find(text) != std::string::npos; }
  std::string lines() const {
    std::string all;
    for (const std::string& l : log.lines()) all += l;
    return all;
  }

  bool mounted = false;
  CSceneGraphicsGL gfx;
  CVisMain vis;
  std::unique_ptr<SndIn_Fake> sound;
  std::unique_ptr<CSoundAnalyser> analyser;
};

TEST_F(AuthoringExampleTest, TheGuidesSceneBuildsFromItsTextAndTurnsOnScreen) {
  const fs::path top = fs::absolute("authoring_example");
  const std::string failure = buildFromGuide(top);
  ASSERT_EQ(failure, "");

  // The base folder is the one the settings file sits in, and the scene is the one it pins.
  const std::string guide = authoringGuideText();
  fs::path base;
  for (const GuideBlock& b : authoringGuideBlocks(guide))
    if (fs::path(b.file).filename() == "settings.js") base = (top / b.file).parent_path();
  ASSERT_FALSE(base.empty()) << "the guide has no block tagged .../settings.js";
  std::smatch pinned;
  const std::string settings = testsupport::readFileText(base / "settings.js");
  ASSERT_TRUE(std::regex_search(settings, pinned, std::regex(R"re("scene"\s*:\s*"([^"]+)")re"))) << settings;
  const std::string id = pinned[1];

  mount(base);
  for (const std::string& scene : {std::string("UI"), id}) {
    CScene* s = vis.findScene(scene);
    ASSERT_NE(s, nullptr) << scene << "\n" << lines();
    s->initialise(true);
    ASSERT_TRUE(s->isInitialised()) << scene << "\n" << lines();
  }
  RenderNode shown{{}, id, {}};
  RenderNode root{{}, "UI", {shown}};
  const Picture first = frame(root);
  for (int i = 0; i < 30; ++i) frame(root);
  const Picture later = frame(root);
  savePicture("authoring_example.png");

  // A lit square in the middle on black corners, turned after half a second.
  for (const Picture* p : {&first, &later}) {
    EXPECT_GT(red(*p, kWinWidth / 2, kWinHeight / 2), 40);
    EXPECT_EQ(red(*p, 2, kWinHeight - 3), 0);
    EXPECT_EQ(red(*p, kWinWidth - 3, kWinHeight - 3), 0);
  }
  EXPECT_GT(testsupport::pictureDifference(first, later), 1.0);

  for (const std::string& scene : {std::string("UI"), id}) vis.findScene(scene)->kill();
  for (const char* bad : {"VM Error", "Unknown id", "Automatically freeing", "GLSL", "Cannot open shader",
                          "not found"})
    EXPECT_FALSE(logMentions(bad)) << bad << "\n" << lines();
}

}  // namespace
