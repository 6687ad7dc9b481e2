// The demo's start-up scripts (data/utils.js, data/script.js) in the real interpreter, against a
// recorded stand-in for the visualiser's functions: key help on the display, the pinned scene of
// demo.scene, cross-fades every demo.cycle seconds through the "fade" scene, keys n, s and f (full
// screen on the window's monitor and back), a scene that cannot start, and recovery after a failing
// scene emptied the render list.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script/ScriptException.h"
#include "support/FileText.h"
#include "script/ScriptInterpreter.h"
#include "script/ScriptValue.h"

namespace {

struct FakeScene {
  std::string id, type, title;
  int finished = 0;
};

// What the scripts call of the visualiser, as plain records.
struct FakeVisualiser {
  std::vector<FakeScene> scenes;
  std::vector<std::string> renderList;
  std::vector<std::string> osd;
  std::vector<std::string> initialiseQueue;
  std::vector<std::string> failing;  // scenes whose initialisation fails
  std::vector<std::vector<int>> monitors;  // x, y, width, height
  std::vector<std::vector<int>> placements;  // setWindowPosition's five arguments
  int screenshots = 0;
  int picks = 0;

  int find(const std::string& id) const {
    for (size_t i = 0; i < scenes.size(); ++i)
      if (scenes[i].id == id) return int(i);
    return -1;
  }
  int findInList(const std::string& id) const {
    for (size_t i = 0; i < renderList.size(); ++i)
      if (renderList[i] == id) return int(i);
    return -1;
  }
};

FakeVisualiser* self(void* data) { return static_cast<FakeVisualiser*>(data); }
std::string text(CScriptValue* scope, const char* name) { return scope->argument(name)->asString(); }

// Round robin over the scenes of the type, so a test knows the order of the picks.
void getRandomScene(CScriptValue* scope, void* data) {
  FakeVisualiser* v = self(data);
  std::vector<std::string> ids;
  for (const FakeScene& s : v->scenes)
    if (s.type == text(scope, "type")) ids.push_back(s.id);
  scope->returnValue()->setString(ids.empty() ? "" : ids[size_t(v->picks++) % ids.size()]);
}
void findSceneId(CScriptValue* scope, void* data) {
  const int i = self(data)->find(text(scope, "sceneId"));
  if (i < 0)
    scope->returnValue()->setString("");
  else
    scope->returnValue()->setInt(i);
}
void getSceneInfo(CScriptValue* scope, void* data) {
  FakeVisualiser* v = self(data);
  const int i = scope->argument("sceneNum")->asInt();
  const std::string key = text(scope, "keyName");
  if (i < 0 || i >= int(v->scenes.size()))
    scope->returnValue()->setString("");
  else if (key == "finished")
    scope->returnValue()->setInt(v->scenes[size_t(i)].finished);
  else
    scope->returnValue()->setString(key == "Title" ? v->scenes[size_t(i)].title : "");
}
void renderSceneInsert(CScriptValue* scope, void* data) {
  FakeVisualiser* v = self(data);
  const std::string id = text(scope, "id");
  if (v->find(id) < 0 || v->findInList(id) >= 0) return;
  if (std::find(v->failing.begin(), v->failing.end(), id) != v->failing.end()) return;
  v->renderList.push_back(id);
}
void renderSceneRemove(CScriptValue* scope, void* data) {
  FakeVisualiser* v = self(data);
  const int i = v->findInList(text(scope, "id"));
  if (i >= 0) v->renderList.erase(v->renderList.begin() + i);
}
void renderSceneRemoveAll(CScriptValue*, void* data) { self(data)->renderList.clear(); }
void renderSceneFind(CScriptValue* scope, void* data) {
  scope->returnValue()->setInt(self(data)->findInList(text(scope, "id")));
}
void renderScenes(CScriptValue* scope, void* data) { scope->returnValue()->setInt(int(self(data)->renderList.size())); }
void renderSceneInitialise(CScriptValue* scope, void* data) {
  self(data)->initialiseQueue.push_back(text(scope, "id"));
}
void printOSD(CScriptValue* scope, void* data) { self(data)->osd.push_back(text(scope, "text")); }
void screenshot(CScriptValue*, void* data) { ++self(data)->screenshots; }
void getMonitorPosition(CScriptValue* scope, void* data) {
  FakeVisualiser* v = self(data);
  const int i = scope->argument("monitor")->asInt();
  if (i < 0 || i >= int(v->monitors.size())) return;
  const char* names[] = {"x", "y", "width", "height"};
  for (int k = 0; k < 4; ++k) scope->returnValue()->appendChild(names[k], new CScriptValue(int32_t(v->monitors[size_t(i)][size_t(k)])));
}
void setWindowPosition(CScriptValue* scope, void* data) {
  std::vector<int> call;
  for (const char* name : {"x", "y", "width", "height", "border"}) call.push_back(scope->argument(name)->asInt());
  self(data)->placements.push_back(call);
}

std::string readText(const std::filesystem::path& path) { return testsupport::readFileText(path); }

class DemoScriptTest : public ::testing::Test {
protected:
  void SetUp() override {
    registerBuiltinFunctions(&js);
    const std::pair<const char*, ScriptNativeCallback> natives[] = {
        {"function getRandomScene(type, theme)", getRandomScene},
        {"function findSceneId(sceneId)", findSceneId},
        {"function getSceneInfo(sceneNum, keyName)", getSceneInfo},
        {"function renderSceneInsert(id, pos)", renderSceneInsert},
        {"function renderSceneRemove(id)", renderSceneRemove},
        {"function renderSceneRemoveAll()", renderSceneRemoveAll},
        {"function renderSceneFind(id)", renderSceneFind},
        {"function renderScenes()", renderScenes},
        {"function renderSceneInitialise(id)", renderSceneInitialise},
        {"function printOSD(text)", printOSD},
        {"function screenshot()", screenshot},
        {"function getMonitorPosition(monitor)", getMonitorPosition},
        {"function setWindowPosition(x,y,width,height,border)", setWindowPosition},
    };
    for (const auto& [signature, callback] : natives) js.registerNative(signature, callback, &vis);
    resetVisualiser();
  }

  // The visualiser as at start: its scenes loaded, nothing shown or recorded.
  void resetVisualiser() {
    vis = FakeVisualiser{};
    vis.scenes = {{"UI", "ui", "UI"},          {"fade", "fade", "cross-fade"}, {"spectrum", "scene", "Spectrum"},
                  {"pulse", "scene", "Pulse"}, {"blobs", "scene", "Blobs"}};
  }

  // settings.js, the start-up scripts and onInit, as the visualiser runs them; then the scene lists
  // are loaded.
  void start(const std::string& settings, const std::string& pluginType = "STANDALONE") {
    run("var PLUGIN_TYPE = \"" + pluginType + "\"; var settings = {};" + settings);
    run(readText(std::string(VIRELUMA_DEMO_SOURCE) + "/data/utils.js"));
    run(readText(std::string(VIRELUMA_DEMO_SOURCE) + "/data/script.js"));
    run("onInit();");
    run("if (onScenesLoaded!=undefined) onScenesLoaded();");
  }
  void frames(int n, double seconds = 0.125) {  // a step the clock sums exactly
    for (int i = 0; i < n; ++i) {
      run("timePass = " + std::to_string(seconds) + ";");
      run("if (onFrame!=undefined) onFrame();");
    }
  }
  void key(const std::string& k) { run("if (onKeyPress!=undefined) onKeyPress(\"" + k + "\");"); }
  void run(const std::string& code) {
    try {
      js.execute(code);
    } catch (CScriptException* e) {
      ADD_FAILURE() << e->message;
      delete e;
    }
  }
  std::string value(const std::string& expression) { return js.evaluate(expression); }
  FakeScene& scene(const std::string& id) { return vis.scenes[size_t(vis.find(id))]; }

  CScriptInterpreter js;
  FakeVisualiser vis;
};

using List = std::vector<std::string>;

TEST_F(DemoScriptTest, KeyHelpDefaultsInTheSettingsAndAPinnedScene) {
  start("settings.demo = {}; settings.demo.scene = \"blobs\"; settings.demo.cycle = 2;");
  ASSERT_FALSE(vis.osd.empty());
  EXPECT_NE(vis.osd[0].find("n next scene"), std::string::npos) << vis.osd[0];
  EXPECT_NE(vis.osd[0].find("s screenshot"), std::string::npos) << vis.osd[0];
  EXPECT_EQ(vis.renderList, List{"blobs"});
  frames(80);  // ten seconds: five cycles, but the scene is pinned
  EXPECT_EQ(vis.renderList, List{"blobs"});
  EXPECT_EQ(vis.picks, 0);
}

TEST_F(DemoScriptTest, WithoutSettingsTheDefaultsAreStoredAndARandomSceneShows) {
  start("");
  EXPECT_EQ(value("settings.demo.cycle"), "20");
  EXPECT_EQ(value("settings.demo.scene"), "");
  EXPECT_EQ(vis.renderList, List{"spectrum"});
  EXPECT_EQ(vis.osd.back(), "#Spectrum");
}

// A setting held as the number 0 is a value, not a missing one: the script's "==" makes 0 equal to
// undefined, so the check for a missing member must not use it.
TEST_F(DemoScriptTest, ACycleOfZeroNeverChangesTheScene) {
  for (const char* settings : {"settings.demo = {}; settings.demo.cycle = 0;",
                               "settings.demo = {}; settings.demo.cycle = \"0\";"}) {
    SCOPED_TRACE(settings);
    resetVisualiser();
    start(settings);
    EXPECT_EQ(value("settings.demo.cycle"), "0");
    ASSERT_EQ(vis.renderList, List{"spectrum"});
    frames(400);  // fifty seconds
    EXPECT_EQ(vis.renderList, List{"spectrum"});
    EXPECT_TRUE(vis.initialiseQueue.empty());
  }
}

TEST_F(DemoScriptTest, EveryCycleTheNextSceneIsPreparedThenCrossFadedIn) {
  start("settings.demo = {}; settings.demo.cycle = \"5\";");
  ASSERT_EQ(vis.renderList, List{"spectrum"});
  frames(16);  // 2 s: not yet within 3 s of the change
  EXPECT_TRUE(vis.initialiseQueue.empty());
  frames(4);  // 2.5 s: the next scene initialises ahead
  EXPECT_EQ(vis.initialiseQueue, List{"pulse"});
  frames(19);
  EXPECT_EQ(vis.renderList, List{"spectrum"});
  frames(1);  // 5 s: the fade starts, outgoing first, incoming next, the fade on top
  EXPECT_EQ(vis.renderList, (List{"spectrum", "pulse", "fade"}));
  frames(30);  // the fade runs until it says it has finished
  EXPECT_EQ(vis.renderList, (List{"spectrum", "pulse", "fade"}));
  scene("fade").finished = 1;
  frames(1);
  EXPECT_EQ(vis.renderList, List{"pulse"});
  scene("fade").finished = 0;
  frames(39);
  EXPECT_EQ(vis.renderList, List{"pulse"});
  frames(1);  // five seconds after the last change
  EXPECT_EQ(vis.renderList, (List{"pulse", "blobs", "fade"}));
  EXPECT_EQ(vis.osd.back(), "#Blobs");
}

TEST_F(DemoScriptTest, KeysNextAndScreenshot) {
  start("settings.demo = {}; settings.demo.scene = \"pulse\";");
  key("s");
  EXPECT_EQ(vis.screenshots, 1);
  key("n");  // leaves the pinned scene
  EXPECT_EQ(vis.renderList, (List{"pulse", "spectrum", "fade"}));
  key("n");  // a fade is running: nothing more
  EXPECT_EQ(vis.renderList.size(), 3u);
  key("q");
  EXPECT_EQ(vis.screenshots, 1);
}

// A scene that is not loaded or does not initialise stays out of the render list: one line names it
// and points at the log, nothing else is put on show in its place (a pinned scene stays pinned), and
// "n" goes on to another scene.
TEST_F(DemoScriptTest, ASceneThatCannotStartSaysSo) {
  const struct {
    const char* settings;
    const char* failing;
    const char* line;
  } cases[] = {
      {"settings.demo = {}; settings.demo.scene = \"nope\";", "", "?Scene 'nope' failed to start: see log.txt"},
      {"settings.demo = {}; settings.demo.scene = \"blobs\";", "blobs", "?Scene 'blobs' failed to start: see log.txt"},
      {"settings.demo = {}; settings.demo.cycle = 2;", "spectrum", "?Scene 'spectrum' failed to start: see log.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    resetVisualiser();
    vis.failing = {c.failing};
    start(c.settings);
    EXPECT_EQ(vis.osd.back(), c.line);
    frames(40);  // five seconds
    EXPECT_EQ(vis.renderList, List{});
    EXPECT_EQ(std::count_if(vis.osd.begin(), vis.osd.end(), [](const std::string& m) { return m.find("failed") != std::string::npos; }), 1);
    vis.failing.clear();
    key("n");
    EXPECT_EQ(vis.renderList.size(), 1u);
    EXPECT_EQ(vis.osd.back().substr(0, 1), "#");
  }
}

// The scene a cross-fade would bring in cannot start: the display says so and the scene on show stays.
TEST_F(DemoScriptTest, ACrossFadeToASceneThatCannotStartSaysSo) {
  start("settings.demo = {}; settings.demo.cycle = 2;");
  ASSERT_EQ(vis.renderList, List{"spectrum"});
  vis.failing = {"pulse"};
  frames(16);
  EXPECT_EQ(vis.renderList, List{"spectrum"});
  EXPECT_EQ(vis.osd.back(), "?Scene 'pulse' failed to start: see log.txt");
}

TEST_F(DemoScriptTest, AFailingSceneIsReplaced) {
  start("settings.demo = {}; settings.demo.scene = \"pulse\";");
  EXPECT_EQ(vis.renderList, List{"pulse"});
  vis.renderList.clear();  // what a scene's program error does
  frames(1);
  EXPECT_EQ(vis.renderList, List{"spectrum"});
}

// Key help names "f" where the key does something: in the stand-alone program the script's own
// full screen, in Winamp the player's.
TEST_F(DemoScriptTest, KeyHelpNamesFullScreenWhereThereIsOne) {
  const struct {
    const char* pluginType;
    bool fullScreen;
  } cases[] = {{"STANDALONE", true}, {"WINAMP", true}, {"WMP", false}, {"ITUNES", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pluginType);
    vis.osd.clear();
    start("", c.pluginType);
    ASSERT_FALSE(vis.osd.empty());
    EXPECT_EQ(vis.osd[0].find("f full screen") != std::string::npos, c.fullScreen) << vis.osd[0];
  }
}

// "f" covers the monitor that holds the middle of the window (its place from settings.window, sizes
// within the engine's limits, numbers or texts), a second "f" puts it back; a plug-in's window is
// left to its player. Quitting in full screen goes back first, so the settings keep the windowed place.
TEST_F(DemoScriptTest, KeyFFullScreenOnTheWindowsMonitorAndBack) {
  using Calls = std::vector<std::vector<int>>;
  vis.monitors = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1200}};
  start("settings.window = { \"left\" : \"1300\", \"top\" : 100, \"width\" : 320, \"height\" : 9000 };");
  key("f");
  key("F");
  EXPECT_EQ(vis.placements, (Calls{{1280, 0, 1920, 1200, 0}, {1300, 100, 320, 2048, 1}}));
  vis.placements.clear();
  key("f");
  run("if (onKill!=undefined) onKill();");
  EXPECT_EQ(vis.placements, (Calls{{1280, 0, 1920, 1200, 0}, {1300, 100, 320, 2048, 1}}));
  vis.placements.clear();
  run("if (onKill!=undefined) onKill();");  // windowed: nothing to do
  EXPECT_EQ(vis.placements, Calls{});

  vis.monitors = {{0, 0, 1280, 1024}};  // off every monitor: the first; no settings: the defaults
  run("settings.window = undefined;");
  key("f");
  key("f");
  EXPECT_EQ(vis.placements, (Calls{{0, 0, 1280, 1024, 0}, {4, 24, 640, 480, 1}}));
  vis.placements.clear();

  run("settings.window = { \"left\" : 0, \"top\" : 0 };");  // 0 is a place, not a missing one
  key("f");
  key("f");
  EXPECT_EQ(vis.placements, (Calls{{0, 0, 1280, 1024, 0}, {0, 0, 640, 480, 1}}));
}

TEST_F(DemoScriptTest, InAPlugInKeyFMovesNoWindow) {
  vis.monitors = {{0, 0, 1280, 1024}};
  start("", "WMP");
  key("f");
  run("if (onKill!=undefined) onKill();");
  EXPECT_TRUE(vis.placements.empty());
}

}  // namespace
