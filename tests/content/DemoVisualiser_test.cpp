// The demo's start-up scripts in the whole visualiser under the test's X server, from the built
// archive: a pinned scene that cannot start says so in one line on the display while log.txt tells
// why.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/vmasm/VMAsm.h"
#include "core/Script.h"
#include "core/SoundInFake.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWin_win.h"
#include "graphics/OSD.h"
#include "script/ScriptInterpreter.h"
#include "support/FileText.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

class DemoVisualiserTest : public ::testing::Test {
protected:
  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }

  // A fresh base folder with the demo archive and `settings` as settings.js.
  std::string folder(const std::string& settings) {
    const fs::path dir = fs::absolute("demo_base");
    fs::remove_all(dir);
    fs::create_directories(dir / "scenes");
    fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
    std::ofstream(dir / "settings.js") << settings;
    return dir.string() + "/";
  }

  // Queues the archive's scene lists and runs frames until they have loaded and the demo has put
  // its first scene on show.
  static void startDemo(CVisMain& vis) {
    vis.queueXMLFiles(vfileList("scenes/"));
    for (int i = 0; i < 8 && vis.loadingTotal != 0; ++i) vis.doFrame();
    vis.doFrame();
  }

  static void pressKey(CVisMain& vis, CGLWin_win& window, const char* key) {
    window.pushEvent(CGLWinEvent(EVENT_KEY, key));
    vis.doFrame();
  }

  Display* dpy = nullptr;
  LogCapture log;
  SndIn_Fake sound{140.0f};
};

// A pinned scene that is not loaded, whose program file is missing, or whose program fails its
// initialisation: one red line on the display names it and points at log.txt, which says why; the
// line stays while nothing shows, and "n" goes on to another scene.
TEST_F(DemoVisualiserTest, APinnedSceneThatCannotStartSaysSo) {
  std::string error;
  const std::vector<int32_t> broken = vmasm::assemble(".func \"V render()\"\n    RETURN\n", &error);  // no init()
  ASSERT_FALSE(broken.empty()) << error;
  const struct {
    const char* scene;
    const char* why;  // in log.txt
  } cases[] = {
      {"nope", "insertRenderScene: Scene 'nope' not found!!"},
      {"missing", "File 'scenes/missing.bin' couldn't be loaded!"},
      {"broken", "VM Error in scenes/broken.bin V init()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene);
    log.clear();
    const std::string base = folder(std::string("var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 },"
                                                " \"demo\" : { \"scene\" : \"") + c.scene + "\" } };");
    std::ofstream(base + "scenes/broken.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(broken.data()), std::streamsize(broken.size() * 4));
    CGLWin_win window;
    CVisMain vis(base, &window, &sound, 0);
    vfileFindFileSystem()->addFile("scenes/broken.bin");
    ASSERT_TRUE(vis.scriptObject->execute(
        "loadScenes(\"<SceneList><Scene id='missing'><Filename>missing.bin</Filename></Scene>"
        "<Scene id='broken'><Filename>broken.bin</Filename></Scene></SceneList>\");"));
    startDemo(vis);
    for (int i = 0; i < 30; ++i) vis.doFrame();

    const std::string line = std::string("Scene '") + c.scene + "' failed to start: see log.txt\n";
    std::vector<const COSDMessage*> mentions;
    for (const COSDMessage& m : vis.osd->messages)
      if (m.text.find(c.scene) != std::string::npos) mentions.push_back(&m);
    ASSERT_EQ(mentions.size(), 1u) << log.text();
    EXPECT_EQ(mentions[0]->text, line);
    EXPECT_EQ(mentions[0]->age, 0.0f);  // nothing shows, so it stays
    EXPECT_EQ(mentions[0]->red, 1.0f);
    EXPECT_EQ(mentions[0]->green, 0.0f);
    EXPECT_EQ(vis.renderListSize(), 0);
    EXPECT_TRUE(log.mentions(c.why)) << log.text();

    pressKey(vis, window, "n");
    EXPECT_EQ(vis.renderListSize(), 1);
    EXPECT_FALSE(log.mentions("JS Error")) << log.text();
  }
}

}  // namespace
