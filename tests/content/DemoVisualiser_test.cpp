// The demo's start-up scripts in the whole visualiser under the test's X server, from the built
// archive: key "f" puts the stand-alone program's window on the whole screen and a second "f" puts
// it back where it was (the X geometry read back), and a pinned scene that cannot start says so in
// one line on the display while log.txt tells why.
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

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XRect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XRect& r) {
  return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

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

  // The window's place on the screen and its size, as the X server has them.
  XRect geometry(CGLWin_win& window) {
    XSync(dpy, False);
    const Window xid = Window(winHandleValue(window.getHWND()));
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy, xid, &attributes);
    XRect r;
    Window child = 0;
    XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &r.x, &r.y, &child);
    r.width = attributes.width;
    r.height = attributes.height;
    return r;
  }

  XRect screen() const { return XRect{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))}; }

  std::string stored(const std::string& base, const std::string& expression) {
    CScriptInterpreter js;
    js.execute(testsupport::readFileText(base + "settings.js"));
    return js.evaluate(expression);
  }

  Display* dpy = nullptr;
  LogCapture log;
  SndIn_Fake sound{140.0f};
};

const char* const kPlacement =
    "var settings = { \"window\" : { \"left\" : 30, \"top\" : 40, \"width\" : 320, \"height\" : 240 },"
    " \"demo\" : { \"scene\" : \"pulse\" } };";

TEST_F(DemoVisualiserTest, KeyFTogglesFullScreenAndBackToTheWindowedPlace) {
  const std::string base = folder(kPlacement);
  CGLWin_win window;
  {
    CVisMain vis(base, &window, &sound, 0);
    startDemo(vis);
    ASSERT_EQ(vis.renderListSize(), 1);
    const XRect windowed = geometry(window);
    ASSERT_EQ(windowed.width, 320);
    ASSERT_EQ(windowed.height, 240);

    pressKey(vis, window, "f");
    EXPECT_EQ(geometry(window), screen());
    EXPECT_TRUE(window.fullscreen);

    pressKey(vis, window, "F");
    EXPECT_EQ(geometry(window), windowed);
    EXPECT_FALSE(window.fullscreen);

    pressKey(vis, window, "f");  // and the program ends in full screen
    EXPECT_EQ(geometry(window), screen());
  }
  // What the next start opens is the windowed place, not a window the size of the screen.
  EXPECT_EQ(stored(base, "settings.window.fullscreen"), "0");
  EXPECT_EQ(stored(base, "settings.window.left"), "30");
  EXPECT_EQ(stored(base, "settings.window.top"), "40");
  EXPECT_EQ(stored(base, "settings.window.width"), "320");
  EXPECT_EQ(stored(base, "settings.window.height"), "240");
  EXPECT_FALSE(log.mentions("JS Error")) << log.text();
}

// In a plug-in the player owns the window and its full screen: the demo leaves the window alone.
TEST_F(DemoVisualiserTest, InAPlugInKeyFLeavesTheWindowToThePlayer) {
  const std::string base = folder(kPlacement);
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0, nullptr, "WINAMP");
  startDemo(vis);
  const XRect windowed = geometry(window);
  pressKey(vis, window, "f");
  EXPECT_EQ(geometry(window), windowed);
  EXPECT_FALSE(window.fullscreen);
}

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
