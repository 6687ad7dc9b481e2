// The whole visualiser in this process under the test's X server, in a scratch base folder: the
// window's placement from the settings (limits, defaults stored, the real size written back), start
// without scripts, a window that cannot open (nothing left behind, a second start works), input
// events reaching the hooks and the "UI" scene, scene lists loading from the queue's end, and a
// warning from another thread reaching the settings' message list in the next frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <GL/glew.h>

#include "core/Scene.h"
#include "core/ScreenCopyTexture.h"
#include "core/Script.h"
#include "core/Settings.h"
#include "core/SoundInFake.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWin_win.h"
#include "graphics/glib.h"
#include "graphics/renderUtils_GL.h"
#include "platform/Clock.h"
#include "platform/win/WinWindow.h"
#include "vm/VMManager.h"
#include "support/LogCapture.h"
#include "support/CardDrawLimit.h"
#include "support/FileText.h"
#include "Zx7Content.h"

namespace {

namespace fs = std::filesystem;

std::string readText(const std::filesystem::path& path) { return testsupport::readFileText(path); }

// A window whose opening fails.
class BrokenWindow : public CGLWin_win {
public:
  bool create() override { return false; }
};

class VisMainTest : public ::testing::Test {
protected:
  // A fresh base folder holding `settings` as settings.js and, when `demo`, the demo archive.
  std::string folder(const std::string& settings, bool demo = true) {
    const fs::path dir = fs::absolute("vis_base");
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (demo) fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
    if (!settings.empty()) std::ofstream(dir / "settings.js") << settings;
    return dir.string() + "/";
  }
  // A new engine in `base` starts, and its frames show one of the demo's scenes.
  void expectANewEngineShowsAScene(const std::string& base) {
    CGLWin_win window;
    CVisMain vis(base, &window, &sound, 0);
    EXPECT_TRUE(vis.isWindowOpen());
    vis.queueXMLFiles(vfileList("scenes/"));
    for (int i = 0; i < 5; ++i) vis.doFrame();
    EXPECT_EQ(vis.renderListSize(), 1);
  }
  std::string stored(const std::string& base, const std::string& expression) {
    // settings.js read back in a script of its own.
    CScriptInterpreter js;
    js.execute(readText(base + "settings.js"));
    return js.evaluate(expression);
  }

  LogCapture log;
  SndIn_Fake sound{140.0f};
};

TEST_F(VisMainTest, WindowPlacementFromTheSettingsIsLimitedAndWrittenBack) {
  const struct {
    const char* settings;
    int width, height;  // as opened
    int x, y;
  } cases[] = {
      {"", 640, 480, 4, 24},
      {"var settings = { \"window\" : { \"width\" : 10, \"height\" : 5000 } };", 16, 2048, 4, 24},
      {"var settings = { \"window\" : { \"left\" : 30, \"top\" : 40, \"width\" : 300, \"height\" : 200 } };", 300, 200,
       30, 40},
      // A place written by hand stays, off the screen too; at the ends of the int range it is kept
      // where the window's sums stay ints.
      {"var settings = { \"window\" : { \"left\" : 30000, \"top\" : 30000 } };", 640, 480, 30000, 30000},
      {"var settings = { \"window\" : { \"left\" : 2147483647, \"top\" : -2147483648 } };", 640, 480, 1 << 30,
       -(1 << 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::string base = folder(c.settings);
    CGLWin_win window;
    int openedWidth = 0, openedHeight = 0, openedX = 0, openedY = 0;
    {
      CVisMain vis(base, &window, &sound, 0);
      openedWidth = window.width;
      openedHeight = window.height;
      openedX = window.x;
      openedY = window.y;
      EXPECT_TRUE(vis.isWindowOpen());
      vis.doFrame();
    }
    EXPECT_EQ(openedWidth, c.width);
    EXPECT_EQ(openedHeight, c.height);
    EXPECT_EQ(openedX, c.x);
    EXPECT_EQ(openedY, c.y);
    EXPECT_EQ(stored(base, "settings.window.width"), std::to_string(window.width));
    EXPECT_EQ(stored(base, "settings.window.height"), std::to_string(window.height));
    EXPECT_EQ(stored(base, "settings.window.left"), std::to_string(window.x));
    EXPECT_EQ(stored(base, "settings.window.top"), std::to_string(window.y));
    EXPECT_EQ(stored(base, "settings.window.fullscreen"), "0");
    if (!*c.settings) {
      EXPECT_EQ(window.x, 4);
      EXPECT_EQ(window.y, 24);
      EXPECT_EQ(stored(base, "settings.gl.vsync"), "-1");  // defaults consulted are stored
    }
  }
  EXPECT_EQ(vfileFindFileSystem(), nullptr);
}

TEST_F(VisMainTest, WithoutStartUpScriptsTheDisplaySaysSoAndTheUpdaterStarts) {
  const std::string base = folder("", false);
  CGLWin_win window;
  {
    CVisMain vis(base, &window, &sound, 0);
    EXPECT_EQ(vis.updater->getState(), UPDATER_GET_LIST);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("OSD : !Unable to initialise JavaScript. This could be because some files are damaged."),
            std::string::npos) << text;
  EXPECT_NE(text.find("OSD : !Please wait a few minutes for Vireluma to download some more, and then restart."),
            std::string::npos);
  EXPECT_NE(text.find("CUpdater: Restarted."), std::string::npos);
}

// "LOG" 0 stops the log file only once settings.js is read: the file is still created, holding the
// lines written before that, and nothing after (the archives are mounted later).
TEST_F(VisMainTest, LogZeroKeepsTheLinesWrittenBeforeTheSettingsAreRead) {
  const std::string base = folder("var settings = { \"LOG\" : 0 };");
  CGLWin_win window;
  logPrint(LOG_INFO, "before the visualiser\n");
  {
    CVisMain vis(base, &window, &sound, 0);
    logPrint(LOG_INFO, "after the start\n");
  }
  ASSERT_TRUE(fs::exists("log.txt"));
  const std::string text = log.text();
  EXPECT_NE(text.find("before the visualiser"), std::string::npos) << text;
  EXPECT_EQ(text.find("Loading archive"), std::string::npos) << text;
  EXPECT_EQ(text.find("after the start"), std::string::npos) << text;
}

// A start-up file that takes the start's whole time (a clock that moves a millisecond at each
// look) is cut short and named in the line about that time (before: nothing was said at all, the
// file and those after it cut short in silence).
std::atomic<uint32_t> g_movingTicks{1000};
uint32_t movingTick(void*) { return g_movingTicks.fetch_add(1); }

TEST_F(VisMainTest, TheStartsTimeLineNamesTheStartUpFileThatTookIt) {
  const struct {
    const char* file;
  } cases[] = {{"data/utils.js"}, {"data/script.js"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string base = folder("", false);
    const std::string heavy = "var x = 0;\nfor (var i = 0; i < 8000; i++) { for (var j = 0; j < 100; j++) { x++; } }\n";
    Zx7Members members{{"data/utils.js", ""}, {"data/script.js", "function onInit() { }\n"}};
    for (auto& member : members)
      if (member.first == c.file) member.second += heavy;
    writeArchive(base + "start.lumarch", members);
    log.clear();
    CGLWin_win window;
    {
      sysSetTickSource(movingTick, nullptr);
      CVisMain vis(base, &window, &sound, 0);
      sysSetTickSource(nullptr, nullptr);
    }
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("was used up; put off or given up: ") + c.file + " (script file)"),
              std::string::npos) << text;
    EXPECT_NE(text.find(std::string("The longest call of that frame: ") + c.file + " (script file, "),
              std::string::npos) << text;
    EXPECT_EQ(text.find("JS Error"), std::string::npos) << text;
  }
}

// Start-up scripts run before the window exists: putting a scene on show then is refused with a
// warning, and the scene waits uninitialised.
TEST_F(VisMainTest, StartUpScriptsCannotInitialiseScenesBeforeTheWindowOpens) {
  const std::string base = folder("");
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0,
               "loadScenes(\"<SceneList><Scene id='early'><Filename>pulse.bin</Filename></Scene></SceneList>\");"
               "renderSceneInsert(\"early\", -1); reloadVisible();");
  EXPECT_NE(log.text().find("insertRenderScene refused: scenes are initialised once the window is open"),
            std::string::npos);
  EXPECT_NE(log.text().find("reloadVisible refused"), std::string::npos);
  ASSERT_NE(vis.findScene("early"), nullptr);
  EXPECT_FALSE(vis.findScene("early")->isInitialised());
  vis.insertRenderScene("early", -1);  // once the window is open it works
  EXPECT_TRUE(vis.findScene("early")->isInitialised());
}

TEST_F(VisMainTest, AWindowThatCannotOpenLeavesNothingBehindAndAStartAfterItWorks) {
  const std::string base = folder("");
  BrokenWindow broken;
  bool raised = false;
  try {
    CVisMain vis(base, &broken, &sound, 0);
  } catch (VisException* e) {
    raised = true;
    EXPECT_NE(e->message.find("Unable to create OpenGL window"), std::string::npos) << e->message;
    delete e;
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(vfileFindFileSystem(), nullptr);
  EXPECT_EQ(currentScript, nullptr);

  expectANewEngineShowsAScene(base);
}

// A start that fails (here its window cannot open) writes nothing into settings.js: not the
// defaults it read, not its fatal error in the message list. A file there stays as it was; without
// one, none appears.
TEST_F(VisMainTest, AStartThatFailsLeavesSettingsJsAsItWas) {
  for (const std::string& before : {std::string(), std::string("var settings = { \"window\" : { \"width\" : 320 } };\n")}) {
    SCOPED_TRACE(before.empty() ? "no settings.js" : "a settings.js");
    const std::string base = folder(before);
    BrokenWindow broken;
    try {
      CVisMain vis(base, &broken, &sound, 0);
      ADD_FAILURE() << "the start did not fail";
    } catch (VisException* e) {
      delete e;
    }
    EXPECT_EQ(fs::exists(base + "settings.js"), !before.empty());
    EXPECT_EQ(readText(base + "settings.js"), before);
  }
}

// An archive that could not be unmounted is deleted at the shutdown only if it is still a regular
// file then: a folder or a link put under its name meanwhile stays, and the log says why.
TEST_F(VisMainTest, DeletionsLeftForTheShutdownTouchOnlyRegularFiles) {
  const std::string base = folder("", false);
  const fs::path outside = fs::absolute("vis_outside.lumarch");
  std::ofstream(outside) << "the user's";
  for (const char* name : {"plain.lumarch", "folder.lumarch", "link.lumarch"}) std::ofstream(base + name) << "x";
  CGLWin_win window;
  {
    CVisMain vis(base, &window, &sound, VISFLAG_NO_SETTINGS_FILE);
    for (const char* name : {"plain.lumarch", "folder.lumarch", "link.lumarch"}) vis.deleteArchive(name);
    ASSERT_EQ(vis.archivesToDelete.size(), 3u);
    fs::remove(base + "folder.lumarch");
    fs::create_directory(base + "folder.lumarch");
    fs::remove(base + "link.lumarch");
    fs::create_symlink(outside, base + "link.lumarch");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(base + "plain.lumarch")));
  EXPECT_TRUE(fs::is_directory(base + "folder.lumarch"));
  EXPECT_TRUE(fs::is_symlink(base + "link.lumarch"));
  EXPECT_EQ(readText(outside), "the user's");
  for (const char* name : {"folder.lumarch", "link.lumarch"})
    EXPECT_TRUE(log.contains(std::string("warn: Not deleting '") + name + "', which is not a regular file"))
        << log.text();
  fs::remove(outside);
}

// Key "F", a quoted key, mouse buttons and moves, and a close; scene lists c, b, a load from the
// queue's end, and onScenesLoaded runs once.
TEST_F(VisMainTest, EventsReachTheHooksAndTheUiSceneListsLoadFromTheEnd) {
  const std::string base = folder("var settings = { \"demo\" : { \"scene\" : \"pulse\" } };");
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0);
  int fullscreenCalls = 0;
  vis.fullscreenCallback = [](intptr_t data) { ++*reinterpret_cast<int*>(data); };
  vis.fullscreenCallbackData = reinterpret_cast<intptr_t>(&fullscreenCalls);
  vis.scriptObject->execute(
      "var keys = \"\"; var loaded = 0; var buttons = \"\";"
      "var demoScenesLoaded = onScenesLoaded;"
      "function onScenesLoaded() { loaded = loaded + 1; demoScenesLoaded(); }"
      "function onKeyPress(k) { keys = keys + \"[\" + k + \"]\"; }"
      "function onMouseDown(x, y, b) { buttons = buttons + \"d\" + x + \",\" + y + b; }"
      "function onMouseUp(x, y, b) { buttons = buttons + \"u\" + b; }"
      "function onMouseMove(x, y) { buttons = buttons + \"m\" + x; }");
  vis.queueXMLFiles({"scenes/demo.xml", "scenes/ui.xml"});
  for (int i = 0; i < 4; ++i) vis.doFrame();
  const std::string text = log.text();
  EXPECT_LT(text.find("loadFromXML 'scenes/ui.xml'"), text.find("loadFromXML 'scenes/demo.xml'"));
  EXPECT_EQ(vis.scriptObject->evaluate("loaded"), "1");
  ASSERT_NE(vis.getUIScene(), nullptr);

  window.pushEvent(CGLWinEvent(EVENT_KEY, "F"));
  window.pushEvent(CGLWinEvent(EVENT_KEY, "\""));
  window.pushEvent(CGLWinEvent(EVENT_MOUSE_DOWN, "left\"); exit(); (\"", 10, 20));
  window.pushEvent(CGLWinEvent(EVENT_MOUSE_UP, "left", 10, 20));
  window.pushEvent(CGLWinEvent(EVENT_MOUSE_MOVE, 7, 8));
  vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("keys"), "[F][\"]");
  EXPECT_EQ(fullscreenCalls, 1);
  EXPECT_EQ(vis.scriptObject->evaluate("buttons"), "d10,20left\"); exit(); (\"uleftm7");
  EXPECT_EQ(vis.quitRequested, 0);  // the button text arrived as a text

  window.pushEvent(CGLWinEvent(EVENT_QUIT));
  vis.doFrame();
  EXPECT_EQ(vis.quitRequested, 1);
}

TEST_F(VisMainTest, AnotherThreadsWarningReachesTheSettingsNextFrame) {
  const std::string base = folder("");
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0);
  vis.doFrame();
  logSetOwner(&vis);  // as inside a frame: the frame thread owns the log
  std::thread([] { logPrint(LOG_WARN, "from the loader thread\n"); }).join();
  logSetOwner(nullptr);
  EXPECT_EQ(vis.scriptObject->evaluate("JSON.stringify(settings.messages, 0)").find("from the loader thread"), std::string::npos);
  vis.doFrame();
  EXPECT_NE(vis.scriptObject->evaluate("JSON.stringify(settings.messages, 0)").find("from the loader thread"), std::string::npos);
}

// The screen copy: a 1000 x 100 request on a 320 x 240 window copies 250 x 100; what was drawn in
// that corner ends up in the texture, and the viewport comes back.
TEST_F(VisMainTest, TheScreenCopyTextureHoldsTheLowerLeftCorner) {
  const std::string base = folder("var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 } };", false);
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0);
  glViewport(0, 0, 320, 240);
  ScreenCopyTexture copy(1000, 100);
  copy.begin();
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 250);
  EXPECT_EQ(viewport[3], 100);
  glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  copy.end();
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 320);
  EXPECT_EQ(viewport[3], 240);
  ASSERT_NE(copy.getTexture(), 0u);
  std::vector<unsigned char> texels(size_t(250) * 100 * 4);
  glBindTexture(GL_TEXTURE_2D, copy.getTexture());
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  ASSERT_EQ(width, 250);
  ASSERT_EQ(height, 100);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(texels[0], 0);
  EXPECT_EQ(texels[1], 255);
  EXPECT_EQ(texels[texels.size() - 3], 255);
  copy.release();
  EXPECT_EQ(copy.getTexture(), 0u);
}

// The system's driver, with the swap interval recorded instead of set and, when `dropFramebuffers`,
// the frame-buffer extension missing from the extension string.
class RecordingDriver : public GLDriver {
public:
  explicit RecordingDriver(bool dropFramebuffers) : drop(dropFramebuffers) {}
  const char* getString(unsigned name) override {
    const char* text = glibSystemDriver().getString(name);
    if (name != GL_EXTENSIONS || !drop || !text) return text;
    extensions = text;
    for (size_t at = extensions.find("GL_EXT_framebuffer_object"); at != std::string::npos;
         at = extensions.find("GL_EXT_framebuffer_object"))
      extensions.replace(at, 25, "GL_XXX_framebuffer_object");
    return extensions.c_str();
  }
  bool startLoader(std::string* error) override { return glibSystemDriver().startLoader(error); }
  bool hasMultitextureEntryPoints() override { return glibSystemDriver().hasMultitextureEntryPoints(); }
  bool hasShaderEntryPoints() override { return glibSystemDriver().hasShaderEntryPoints(); }
  bool hasFramebufferEntryPoints() override { return glibSystemDriver().hasFramebufferEntryPoints(); }
  const char* windowSystemExtensions() override { return glibSystemDriver().windowSystemExtensions(); }
  bool hasSwapInterval() override { return true; }
  void setSwapInterval(int interval) override { intervals.push_back(interval); }

  std::vector<int> intervals;

private:
  bool drop;
  std::string extensions;
};

struct DriverSeam {
  explicit DriverSeam(GLDriver* driver) { CVisMain::glDriverForTests = driver; }
  ~DriverSeam() { CVisMain::glDriverForTests = nullptr; }
};

TEST_F(VisMainTest, OnlyVsyncZeroAndOneSetTheSwapInterval) {
  const struct {
    int vsync;
    std::vector<int> magnitudes;  // |interval| set (a "swap_control_tear" driver negates it)
  } cases[] = {{-1, {}}, {0, {0}}, {1, {1}}, {2, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vsync);
    RecordingDriver driver(false);
    DriverSeam seam(&driver);
    const std::string base = folder("var settings = { \"gl\" : { \"vsync\" : " + std::to_string(c.vsync) + " } };", false);
    CGLWin_win window;
    CVisMain vis(base, &window, &sound, 0);
    std::vector<int> magnitudes;
    for (int i : driver.intervals) magnitudes.push_back(std::abs(i));
    EXPECT_EQ(magnitudes, c.magnitudes);
    EXPECT_EQ(vis.getFlags() & VISFLAG_GL_FAILED, 0);
  }
}

// Failed OpenGL checks: the display says why, queued scene lists are dropped without loading, and
// frames draw only the display.
TEST_F(VisMainTest, FailedGlChecksDropTheQueueAndDrawOnlyTheDisplay) {
  RecordingDriver driver(true);
  DriverSeam seam(&driver);
  const std::string base = folder("");
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0);
  EXPECT_NE(vis.getFlags() & VISFLAG_GL_FAILED, 0);
  vis.queueXMLFiles(vfileList("scenes/"));
  for (int i = 0; i < 3; ++i) vis.doFrame();
  EXPECT_EQ(vis.loadingTotal, 0);
  EXPECT_TRUE(vis.xmlQueue.empty());
  EXPECT_TRUE(vis.loadedScenes.empty());
  EXPECT_EQ(vis.renderListSize(), 0);
  const std::string text = log.text();
  EXPECT_NE(text.find("?Vireluma needs OpenGL's Framebuffer support to work"), std::string::npos);
  EXPECT_EQ(text.find("loadFromXML"), std::string::npos);
}

// setWindowPosition from a script on the test rig's screen (the root window, 1280x1024): the size
// at most the screen's, the place keeping 64 pixels of the window on the screen; what the shutdown
// saves opens on the screen at the next start.
TEST_F(VisMainTest, AScriptPlacesTheWindowOnTheScreenAtMostTheScreensSize) {
  const std::string base = folder("", false);
  CGLWin_win window;
  {
    CVisMain vis(base, &window, &sound, 0);
    ASSERT_EQ(window.getMonitorRect(-1), (GLWinRect{0, 0, 1280, 1024})) << "the rig's screen";
    const struct {
      const char* script;
      GLWinRect placed;
    } cases[] = {
        {"setWindowPosition(100, 50, 300, 200, 1);", {100, 50, 300, 200}},
        {"setWindowPosition(0, 0, 16384, 16384, 1);", {0, 0, 1280, 1024}},
        {"setWindowPosition(0, 0, 1280, 1024, 0);", {0, 0, 1280, 1024}},
        {"setWindowPosition(10, 10, -5, 8, 1);", {10, 10, 16, 16}},
        {"setWindowPosition(-2147483648, -5000, 640, 480, 1);", {-576, -416, 640, 480}},
        {"setWindowPosition(2147483647, 2147483647, 640, 480, 1);", {1216, 960, 640, 480}},
        {"setWindowPosition(30000, 30000, 640, 480, 1);", {1216, 960, 640, 480}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      ASSERT_TRUE(vis.scriptObject->execute(c.script));
      EXPECT_EQ((GLWinRect{window.x, window.y, window.width, window.height}), c.placed);
      for (int i = 0; i < 3; ++i) vis.doFrame();
      WinRect client;
      ASSERT_TRUE(winGetClientRect(window.hwnd, &client));
      EXPECT_EQ(client, (WinRect{0, 0, c.placed.width, c.placed.height}));
    }
  }
  EXPECT_EQ(stored(base, "settings.window.left"), "1216");
  EXPECT_EQ(stored(base, "settings.window.top"), "960");
}

// The drawing size follows the window up to what the card draws (llvmpipe: 16384).
TEST_F(VisMainTest, AWindowWiderThanTheCardIsDrawnAtTheCardsWidth) {
  const std::string base = folder("", false);
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0);
  for (int i = 0; i < 5; ++i) vis.doFrame();
  const int limit = testsupport::cardDrawLimit();
  ASSERT_LT(limit, 40000);
  window.pushEvent(CGLWinEvent(EVENT_RESIZE, 40000, 50));
  vis.doFrame();
  EXPECT_EQ(vis.getRenderWidth(), limit);
  EXPECT_EQ(vis.getRenderHeight(), 50);
  EXPECT_EQ(window.width, 40000) << "the window's own size is what it is";
  window.pushEvent(CGLWinEvent(EVENT_RESIZE, 320, 200));
  vis.doFrame();
  EXPECT_EQ(vis.getRenderWidth(), 320);
  EXPECT_EQ(vis.getRenderHeight(), 200);
}

// After GL reports running out of memory, no frame is drawn (no hook, no scenes, no swap) until the
// window's size changes; input, time and sound go on.
TEST_F(VisMainTest, AfterGlRunsOutOfMemoryNoFrameIsDrawnUntilTheSizeChanges) {
  FakeClock clock(1000);  // the frames below never reach the retry
  const std::string base = folder("", false);
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0);
  vis.scriptObject->execute("var frames = 0; function onFrame() { frames = frames + 1; }");
  for (int i = 0; i < 3; ++i) vis.doFrame();
  ASSERT_EQ(vis.scriptObject->evaluate("frames"), "3");
  const int width = window.width, height = window.height;

  glibQueueErrorForTests(GL_OUT_OF_MEMORY);
  for (int i = 0; i < 3; ++i) vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("frames"), "3");
  const std::string paused = "OpenGL is out of memory: frames of " + std::to_string(width) + "x" +
                             std::to_string(height) + " are not drawn until the window's size changes or for 5 s";
  const std::string text = log.text();
  EXPECT_NE(text.find("OpenGL Error out of memory"), std::string::npos);
  ASSERT_NE(text.find(paused), std::string::npos) << text;
  EXPECT_EQ(text.find(paused), text.rfind(paused)) << "said once";
  window.pushEvent(CGLWinEvent(EVENT_QUIT));
  vis.doFrame();
  EXPECT_EQ(vis.quitRequested, 1) << "input still handled";

  window.pushEvent(CGLWinEvent(EVENT_RESIZE, width / 2, height / 2));
  vis.doFrame();
  vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("frames"), "5");
}

// A window that keeps its size is tried again after 5 s on the engine clock: a shortage that
// persists pauses it for another 5 s, unsaid; one that has passed draws every frame again, said once.
TEST_F(VisMainTest, AfterGlRunsOutOfMemoryAWindowThatKeepsItsSizeIsTriedAgainAfterFiveSeconds) {
  FakeClock clock(1000);
  const std::string base = folder("", false);
  CGLWin_win window;
  CVisMain vis(base, &window, &sound, 0);
  vis.scriptObject->execute("var frames = 0; function onFrame() { frames = frames + 1; }");
  vis.doFrame();
  ASSERT_EQ(vis.scriptObject->evaluate("frames"), "1");
  const std::string again = "Drawing again at " + std::to_string(window.width) + "x" + std::to_string(window.height);
  const std::string paused = "OpenGL is out of memory";
  auto count = [&](const std::string& what) {
    const std::string text = log.text();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  glibQueueErrorForTests(GL_OUT_OF_MEMORY);
  vis.doFrame();
  clock.advance(4999);
  vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("frames"), "1") << "paused for 5 s";

  // The shortage persists: the retry runs out again while it draws (the frame's first two checks
  // are clean) and pauses anew.
  clock.advance(1);
  glibQueueErrorForTests(GL_NO_ERROR);
  glibQueueErrorForTests(GL_NO_ERROR);
  glibQueueErrorForTests(GL_OUT_OF_MEMORY);
  vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("frames"), "2") << "the retry is drawn";
  clock.advance(4999);
  vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("frames"), "2") << "paused again";
  EXPECT_EQ(count(paused), 1) << log.text();
  EXPECT_EQ(count(again), 0) << log.text();

  // The shortage has passed: the retry and every frame after are drawn.
  clock.advance(1);
  for (int i = 0; i < 3; ++i) vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("frames"), "5");
  EXPECT_EQ(count(again), 1) << log.text();
  EXPECT_EQ(count(paused), 1) << log.text();

  // A later shortage is said again.
  glibQueueErrorForTests(GL_OUT_OF_MEMORY);
  vis.doFrame();
  vis.doFrame();
  EXPECT_EQ(vis.scriptObject->evaluate("frames"), "5");
  EXPECT_EQ(count(paused), 2) << log.text();
}

// An engine given up in the middle of a frame (its thread gone, nothing of it runs again) lets go
// of what is process-wide: the log, the file system, the VM manager and the render tables are
// free for the next engine, which starts and shows a scene. The given-up engine is never
// destroyed; what it held of the file system stays as it was.
TEST_F(VisMainTest, AnEngineGivenUpLetsTheNextOneStartAndShowAScene) {
  const std::string base = folder("");
  // Never destroyed, as a given-up engine is not: reachable for as long as the process lives.
  static CGLWin_win* givenWindow = new CGLWin_win;
  static CVisMain* given = new CVisMain(base, givenWindow, &sound, 0);
  given->queueXMLFiles(vfileList("scenes/"));
  for (int i = 0; i < 3; ++i) given->doFrame();
  CVFileSystem* givenFiles = vfileFindFileSystem();
  ASSERT_NE(givenFiles, nullptr);
  logSetOwner(given);  // as a frame the thread left half-way would leave it

  given->giveUp();
  EXPECT_EQ(logGetOwner(), nullptr);
  EXPECT_EQ(vfileFindFileSystem(), nullptr);
  EXPECT_EQ(vmsManager(), nullptr);
  EXPECT_EQ(renderUtilsHost(), nullptr);
  std::vector<CVFile*> kept;
  givenFiles->findFiles("scenes/", kept);
  EXPECT_FALSE(kept.empty()) << "kept as it was";

  expectANewEngineShowsAScene(base);
  EXPECT_EQ(log.text().find("ASSERT FAILED"), std::string::npos) << log.text();
}

}  // namespace
