// The scripting guide's worked example, from the guide's own text, in the whole visualiser under
// the test's X server: its tagged files are written into a scratch folder, its build commands run
// there with the real vmasm and lumpack, and the visualiser starts in the folder it packs into, the
// demo archive beside it. The script shows the scene the weights and the settings pick, hands the
// brightness it read from settings.js to that scene through a tweak (the window's pixels), and keys
// change the brightness and save it, number for number.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "AuthoringGuide.h"
#include "core/Script.h"
#include "core/SoundInFake.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWin_win.h"
#include "platform/win/WinWindow.h"
#include "platform/win/WinX11.h"
#include "script/ScriptInterpreter.h"
#include "support/FileText.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

class ScriptingExampleTest : public ::testing::Test {
protected:
  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }

  // Writes the guide's tagged files under `top`, runs its build.sh there with `top`/build standing
  // for this build, and answers the base folder (where the block tagged ".../settings.js" goes).
  static fs::path buildFromGuide(const fs::path& top) {
    fs::remove_all(top);
    fs::path script, base;
    for (const GuideBlock& b : authoringGuideBlocks(guideText(VIRELUMA_SCRIPTING_GUIDE))) {
      if (b.file.empty()) continue;
      const fs::path path = top / b.file;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << b.body;
      if (path.filename() == "build.sh") script = path;
      if (path.filename() == "settings.js") base = path.parent_path();
    }
    EXPECT_FALSE(script.empty()) << "no block tagged .../build.sh";
    EXPECT_FALSE(base.empty()) << "no block tagged .../settings.js";
    if (script.empty() || base.empty()) return {};
    fs::create_directory_symlink(VIRELUMA_BINARY_DIR, top / "build");
    const fs::path output = top / "build-output.txt";
    const std::string command =
        "cd '" + script.parent_path().string() + "' && sh -e build.sh > '" + output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    fs::remove(top / "build");
    EXPECT_EQ(status, 0) << "build.sh failed:\n" << testsupport::readFileText(output);
    return status == 0 ? base : fs::path();
  }

  // Queues the archives' scene lists as the program does at start, then frames until they are read
  // and the script has put its scene on show.
  static void start(CVisMain& vis) {
    vis.queueXMLFiles(vfileList("scenes/"));
    for (int i = 0; i < 16 && vis.loadingTotal != 0; ++i) vis.doFrame();
    vis.doFrame();
  }

  // The red of a pixel near the window's top left corner (the UI scene may draw in the middle) as the
  // X server shows it, once frames have shown `wanted`
  // (give or take 2), or the last one read after a bounded number of frames.
  int shownRed(CVisMain& vis, CGLWin_win& window, int wanted) {
    int red = -1;
    for (int attempt = 0; attempt < 60 && std::abs(red - wanted) > 2; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      vis.doFrame();
      winSync();
      XImage* image = nullptr;
      {
        std::lock_guard<std::recursive_mutex> guard(winx::lock());
        image = XGetImage(dpy, Window(winHandleValue(window.getHWND())), window.width / 8, window.height / 8, 1, 1,
                          AllPlanes, ZPixmap);
      }
      if (!image) return -1;
      red = int((XGetPixel(image, 0, 0) >> 16) & 0xFF);
      XDestroyImage(image);
    }
    return red;
  }

  static void pressKey(CVisMain& vis, CGLWin_win& window, const char* key) {
    window.pushEvent(CGLWinEvent(EVENT_KEY, key));
    vis.doFrame();
  }

  static std::string stored(const fs::path& base, const std::string& expression) {
    CScriptInterpreter js;
    js.execute(testsupport::readFileText(base / "settings.js"));
    return js.evaluate(expression);
  }

  Display* dpy = nullptr;
  LogCapture log;
  SndIn_Fake sound{140.0f};
};

TEST_F(ScriptingExampleTest, TheGuidesScriptPicksItsSceneHandsItTheTweakAndSavesTheKeysChange) {
  const fs::path base = buildFromGuide(fs::absolute("scripting_example"));
  ASSERT_FALSE(base.empty());
  CGLWin_win window;
  {
    CVisMain vis(base.string() + "/", &window, &sound, 0);
    start(vis);
    // The factor 0 for glow.weak leaves glow-strong alone in the draw.
    ASSERT_EQ(vis.renderListSize(), 1) << log.text();
    EXPECT_EQ(vis.getRenderSceneId(0), "glow-strong");
    EXPECT_TRUE(log.mentions("JS: showing glow-strong at 0.250000")) << log.text();
    EXPECT_NEAR(shownRed(vis, window, 64), 64, 2);  // the level settings.js held, through tweak 300

    pressKey(vis, window, "+");
    pressKey(vis, window, "+");
    EXPECT_NEAR(shownRed(vis, window, 128), 128, 2);
    EXPECT_EQ(stored(base, "settings.glow.level"), "0.500000");  // saved by the key, before the end
    pressKey(vis, window, "-");
    pressKey(vis, window, "x");  // another key changes nothing
    EXPECT_NEAR(shownRed(vis, window, 96), 96, 2);

    // Without the factor, the weights 3 and 1 share the draws about 3 to 1.
    ASSERT_TRUE(vis.scriptObject->execute("settings.scene = {};"));
    std::map<std::string, int> picks;
    for (int i = 0; i < 400; ++i) ++picks[vis.pickScene("glow", "")];
    EXPECT_EQ(picks.size(), 2u);
    EXPECT_GT(picks["glow-strong"], 240);
    EXPECT_LT(picks["glow-strong"], 360);
    ASSERT_TRUE(vis.scriptObject->execute("settings.scene = { \"glow.weak\" : 0 };"));
  }
  EXPECT_EQ(stored(base, "settings.glow.level"), "0.375000");
  EXPECT_EQ(stored(base, "settings.scene[\"glow.weak\"]"), "0");

  // Down to a level of 0, which is kept: the next start shows the scene black, not at the default.
  {
    CVisMain vis(base.string() + "/", &window, &sound, 0);
    start(vis);
    for (int press = 0; press < 4; ++press) pressKey(vis, window, "-");
    EXPECT_NEAR(shownRed(vis, window, 0), 0, 2);
  }
  EXPECT_EQ(stored(base, "settings.glow.level"), "0.000000");
  {
    CVisMain vis(base.string() + "/", &window, &sound, 0);
    start(vis);
    ASSERT_EQ(vis.renderListSize(), 1) << log.text();
    EXPECT_TRUE(log.mentions("JS: showing glow-strong at 0.000000")) << log.text();
    EXPECT_NEAR(shownRed(vis, window, 0), 0, 2);
  }
  EXPECT_FALSE(log.mentions("JS Error")) << log.text();
  EXPECT_FALSE(log.mentions("VM Error")) << log.text();
}

}  // namespace
