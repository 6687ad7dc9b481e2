// The visualiser's JavaScript functions against a recording stand-in: each small script's result,
// the calls it made on the visualiser and the lines it logged. Every function appears, so a
// mistyped name or parameter fails here.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ScriptTestHost.h"
#include "core/Script.h"
#include "core/Settings.h"
#include "foundation/fileSystem.h"
#include "lumpackWriter.h"
#include "platform/CRuntime.h"
#include "platform/Clock.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "vm/VM.h"

using scripttest::RecordingHost;

namespace {

struct Case {
  const char* script;  // evaluated
  const char* result;
  std::vector<std::string> calls = {};
  std::vector<std::string> log = {};
  std::function<void(RecordingHost&)> setup = nullptr;
  std::function<void(RecordingHost&)> check = nullptr;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"getScenes()", "3"},
      {"getSceneInfo(1, 'id')", "b"},
      {"getSceneInfo(1, 'finished') + getSceneInfo(0, 'finished')", "1"},
      {"getSceneInfo(0, 'xml_file')", "scenes/a.xml"},
      {"getSceneInfo(0, 'Styles') + '|' + getSceneInfo(1, 'Styles') + '|'", "dark||"},
      {"getSceneInfo(-1, 'id') + '|' + getSceneInfo(3, 'id')", "|"},
      {"s = getScene(1); s.id + '|' + s.type + '|' + s.scene_id + '|' + s.scheme_id + '|' + s.finished",
       "b|fade|B1||1"},
      {"JSON.stringify(getScene(2), 0)",
       "{ \n  \"id\" : \"c\",\n  \"type\" : \"\",\n  \"scene_id\" : \"\",\n  \"scheme_id\" : \"\",\n  \"finished\" : 0\n}"},
      {"getScene(-1)", "undefined"},
      {"getScene(3)", "undefined"},
      {"findSceneId('b')", "1"},
      {"findSceneId('zz') + '|' + renderSceneFind('zz')", "|-1"},
      {"getRandomScene('scene', 'dark')", "c", {"pickScene(scene,dark)"}},
      {"reloadVisible()", "undefined", {"reinitialiseScenes()"}},
      {"reloadXML('scenes/x.xml')", "undefined", {"queueXMLFiles(scenes/x.xml)"}},
      {"addArchive('../x.lumarch')", "undefined", {}, {"warn: Loading archive ../x.lumarch failed"}},
      {"removeArchive('none.lumarch')", "undefined", {}, {"warn: Archive none.lumarch not found loaded"}},
      {"loadScenes('<SceneList/>')", "undefined", {"loadScenesFromJS(<SceneList/>)"}},
      {"removeScene('a')", "undefined", {"removeScene(a)"}},
      {"renderSceneInitialise('a')", "undefined", {"queueSceneInitialise(a)"}},
      {"renderScenesInitialised()", "1"},
      {"renderScenesInitialised()", "0", {}, {}, [](RecordingHost& h) { h.initialised = false; }},
      {"renderSceneInsert('c', -1)", "undefined", {"insertRenderScene(c,-1)"}},
      {"renderSceneRemove('a')", "undefined", {"removeRenderScene(a)"}},
      {"renderSceneRemoveAll()", "undefined", {"clearRenderList()"}},
      {"renderScenes()", "2"},
      {"renderSceneAt(1) + '|' + renderSceneAt(2) + '|' + renderSceneAt(-1)", "b||"},
      {"renderSceneFind('b')", "1"},
      {"renderSceneSet(1, 'Weight', 3); renderSceneGet(1, 'Weight')", "3", {}, {}, nullptr,
       [](RecordingHost& h) { EXPECT_EQ(h.renderList[1].params["Weight"], "3"); }},
      {"renderSceneSet(99, 'Weight', 3)", "undefined", {}, {"warn: Unable to find render scene 99"},
       nullptr, [](RecordingHost& h) { EXPECT_TRUE(h.renderList[0].params.empty()); }},
      {"renderSceneGet(-1, 'Weight')", "undefined", {}, {"warn: Unable to find render scene -1"}},
      {"print('hello ' + 7)", "undefined", {}, {"    : JS: hello 7"}},
      {"printOSD('on screen')", "undefined", {}, {"OSD : on screen"}},
      {"screenshot()", "undefined", {}, {"warn: screenshot() refused: the window is not open yet"},
       [](RecordingHost& h) { h.windowOpen = false; }},
      {"createThumbnail('b')", "undefined", {"createSceneThumbnail(1,thumbnails/b.png)"}},
      {"createThumbnail('zz')", "undefined"},
      {"createThumbnail('b')", "undefined", {}, {"warn: createThumbnail() refused: the window is not open yet"},
       [](RecordingHost& h) { h.windowOpen = false; }},
      {"exit()", "undefined", {"requestQuit()"}},
      {"disconnect()", "undefined", {}, {"warn: disconnect() called from non-network mode"}},
      {"compareVersion('1.67', '1.68') + ',' + compareVersion('1.68', '1.67') + ',' + compareVersion('1.67', '1.67')",
       "-1,1,0"},
      {"compareVersion('1.7', '1.67')", "1"},
      {"setTweak(300, 2.5); setTweak(363, 7); getTweak(300) + getTweak(363)", "9.500000", {}, {}, nullptr,
       [](RecordingHost& h) { EXPECT_EQ(h.tweaks[63], 7.0f); }},
      {"setTweak(299, 1); setTweak(364, 1); getTweak(364)", "0.000000", {}, {}, nullptr,
       [](RecordingHost& h) {
         for (float t : h.tweaks) EXPECT_EQ(t, 0.0f);
       }},
      {"setTweak(300, 1e300); setTweak(301, -1e300)", "undefined", {}, {}, nullptr,
       [](RecordingHost& h) {
         EXPECT_EQ(h.tweaks[0], FLT_MAX);
         EXPECT_EQ(h.tweaks[1], -FLT_MAX);
       }},
      {"restartUpdater()", "undefined", {"restartUpdater()"}},
      {"restartUpdater()", "undefined", {}, {}, [](RecordingHost& h) { h.flags = VISFLAG_NO_UPDATER_RESTART; }},
      {"m = getMonitorPosition(0); m.x + ',' + m.y + ',' + m.width + ',' + m.height", "10,20,1920,1080"},
      {"getMonitorPosition(1)", "undefined"},
      {"setWindowPosition(5, 6, 8, 99999, 0)", "undefined", {"setFullscreen(1)", "setPosition(5,6,16,16384)"}},
      {"setWindowPosition(5, 6, 800, 600, 1)", "undefined", {"setFullscreen(0)", "setPosition(5,6,800,600)"}},
      // Without a known screen, positions at the ends of the int range are kept within +-2^30.
      {"setWindowPosition(2147483647, -2147483648, 640, 480, 1)", "undefined",
       {"setFullscreen(0)", "setPosition(1073741824,-1073741824,640,480)"}},
      // On a screen: at most its size, 64 pixels of the window (all of a smaller one) kept on it.
      {"setWindowPosition(0, 0, 16384, 16384, 1)", "undefined", {"setFullscreen(0)", "setPosition(0,0,1280,1024)"},
       {}, [](RecordingHost& h) { h.window.screen = {0, 0, 1280, 1024}; }},
      {"setWindowPosition(2147483647, 2147483647, 640, 480, 1)", "undefined",
       {"setFullscreen(0)", "setPosition(1216,960,640,480)"}, {}, [](RecordingHost& h) { h.window.screen = {0, 0, 1280, 1024}; }},
      {"setWindowPosition(30000, -30000, 40, 20, 1)", "undefined", {"setFullscreen(0)", "setPosition(1240,0,40,20)"},
       {}, [](RecordingHost& h) { h.window.screen = {0, 0, 1280, 1024}; }},
      {"setWindowPosition(-1900, 10, 3000, 8, 0)", "undefined", {"setFullscreen(1)", "setPosition(-1900,10,1920,16)"},
       {}, [](RecordingHost& h) { h.window.screen = {-1920, 0, 1920, 1080}; }},
      {"setWindowPosition(-1900, 10, 3000, 8, 0)", "undefined", {"setFullscreen(1)", "setPosition(-1900,10,3000,16)"},
       {}, [](RecordingHost& h) { h.window.screen = {-1920, 0, 3840, 1080}; }},
      {"setWindowPosition(5, 6, 800, 600, 1)", "undefined", {},
       {"warn: setWindowPosition() refused: the window is not open yet"},
       [](RecordingHost& h) { h.windowOpen = false; }},
      {"JSON.stringify(getVideoDevices(), 0)", "[\n\n]"},
      {"Thread.sleep(25); Thread.sleep(-1)", "undefined", {"sleepFrameThread(25)", "sleepFrameThread(0)"}},
      // One run sleeps at most a second in all, nested runs included; one warning a run.
      {"Thread.sleep(2000000000)", "undefined", {"sleepFrameThread(1000)"},
       {"warn: Thread.sleep(2000000000) cut to 1000 ms: a script run sleeps at most 1000 ms in all"}},
      {"Thread.sleep(600); Thread.sleep(600); Thread.sleep(5); Thread.sleep(0)", "undefined",
       {"sleepFrameThread(600)", "sleepFrameThread(400)", "sleepFrameThread(0)", "sleepFrameThread(0)"},
       {"warn: Thread.sleep(600) cut to 400 ms: a script run sleeps at most 1000 ms in all"}},
      {"exec('var i = 0; while (i < 3) { Thread.sleep(450); i = i + 1; }')", "undefined",
       {"sleepFrameThread(450)", "sleepFrameThread(450)", "sleepFrameThread(100)"},
       {"warn: Thread.sleep(450) cut to 100 ms: a script run sleeps at most 1000 ms in all"}},
      {"eval('Thread.sleep(900)'); exec('Thread.sleep(900);'); Thread.sleep(1)", "undefined",
       {"sleepFrameThread(900)", "sleepFrameThread(100)", "sleepFrameThread(0)"},
       {"warn: Thread.sleep(900) cut to 100 ms: a script run sleeps at most 1000 ms in all"}},
      {"crc('abc', 0)", "291"},
      {"setSoundBPM(120); setSoundBPM(1e300); setSoundBPM(0.0 / 0.0)", "undefined", {}, {}, nullptr,
       [](RecordingHost& h) {
         ASSERT_EQ(h.sound.bpm.size(), 3u);
         EXPECT_EQ(h.sound.bpm[0], 120.0f);
         EXPECT_EQ(h.sound.bpm[1], FLT_MAX);
         EXPECT_TRUE(std::isnan(h.sound.bpm[2]));
       }},
  };
  return table;
}

class ScriptFunctionsTest : public ::testing::Test {
protected:
  LogCapture log;
};

TEST_F(ScriptFunctionsTest, EachFunctionAgainstTheStandIn) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.script);
    RecordingHost host;
    if (c.setup) c.setup(host);
    CScript script(&host);
    log.clear();
    EXPECT_EQ(script.evaluate(c.script), c.result);
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(log.lines(), c.log);
    if (c.check) c.check(host);
  }
}

// Each top-level run has a sleep allowance of its own.
TEST_F(ScriptFunctionsTest, EveryRunMaySleepASecond) {
  RecordingHost host;
  CScript script(&host);
  EXPECT_TRUE(script.execute("Thread.sleep(1000);"));
  EXPECT_EQ(script.evaluate("Thread.sleep(1000)"), "undefined");
  EXPECT_TRUE(script.execute("Thread.sleep(999); Thread.sleep(1);"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"sleepFrameThread(1000)", "sleepFrameThread(1000)",
                                                   "sleepFrameThread(999)", "sleepFrameThread(1)"}));
  EXPECT_TRUE(log.lines().empty());
}

// Inside a frame a sleep ends with the frame's scene-program time, and with a stop requested it
// does not sleep at all (before: 500 and 1000 ms, a frame of sleeping hooks kept a stop signal
// from saving the settings); one warning a run.
TEST_F(ScriptFunctionsTest, SleepsEndWithTheFramesTimeAndAtAStop) {
  FakeClock clock(1000);
  RecordingHost host;
  CScript script(&host);
  {
    VMAllowanceScope frame(300);
    clock.advance(100);
    EXPECT_TRUE(script.execute("Thread.sleep(500);"));
    clock.advance(200);
    EXPECT_TRUE(script.execute("Thread.sleep(1);"));
  }
  vmStopAllRuns();
  EXPECT_TRUE(script.execute("Thread.sleep(1000);"));
  vmStopCleared();
  EXPECT_TRUE(script.execute("Thread.sleep(700);"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"sleepFrameThread(200)", "sleepFrameThread(0)", "sleepFrameThread(0)",
                                                   "sleepFrameThread(700)"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warn: Thread.sleep(500) cut to 200 ms: the frame's time is used up",
                             "warn: Thread.sleep(1) cut to 0 ms: the frame's time is used up",
                             "warn: Thread.sleep(1000) cut to 0 ms: the program is stopping"}));
}

// Every function of the table is bound, in order, after the built-ins, with its parameter names.
TEST_F(ScriptFunctionsTest, FunctionsAreBoundAfterTheBuiltIns) {
  RecordingHost host;
  CScript script(&host);
  std::vector<std::string> names;
  bool afterBuiltins = false;
  for (CScriptLink* l = script.interpreter.root->childHead; l; l = l->next) {
    if (l->name == "getScenes") afterBuiltins = true;
    if (afterBuiltins) names.push_back(l->name);
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "getScenes");
  EXPECT_EQ(names.back(), "setSoundBPM");
  EXPECT_EQ(names.size(), 39u);  // Thread.sleep lives in the object Thread
  CScriptValue* sleep = script.interpreter.findValueByPath("Thread.sleep");
  ASSERT_NE(sleep, nullptr);
  EXPECT_TRUE(sleep->isNative());
  EXPECT_EQ(script.evaluate("getMonitorPosition"), "");  // natives have no body text
}

// The visualiser implements this interface beside the graphics layer's: one object can be both.
class BothHosts : public RecordingHost, public IRenderHost {
public:
  GLSettings& getSettings() override { return *settingsForGraphics; }
  int getFlags() const override { return flags; }
  int getRenderWidth() const override { return 640; }
  int getRenderHeight() const override { return 480; }
  // One method serves both interfaces.
  float getTimePass() const override { return RecordingHost::getTimePass(); }
  int getRenderListSize() const override { return 0; }
  CFrameBufferObjects* getFrameBuffers() override { return nullptr; }
  void ensureTextureLoaded(int) override {}
  void printTextureInfo(int) override {}
  int getLogoTextureId() const override { return 0; }
  GLSettings* settingsForGraphics = nullptr;
};

TEST_F(ScriptFunctionsTest, OneObjectServesTheScriptsAndTheGraphics) {
  BothHosts host;
  host.flags = VISFLAG_NO_UPDATER_RESTART | VISFLAG_POW2_TEXTURES;
  CScript script(&host);
  EXPECT_TRUE(script.execute("restartUpdater();"));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(static_cast<IRenderHost&>(host).getFlags(), host.flags);
  host.timePass = 0.25f;
  EXPECT_EQ(static_cast<IRenderHost&>(host).getTimePass(), 0.25f);
}

// Every function with arguments of every odd kind: nothing crashes, every call returns to the script.
TEST_F(ScriptFunctionsTest, OddArgumentsNeverHurt) {
  std::filesystem::create_directories("odd");
  const char* values[] = {"undefined", "null", "-1", "2147483647", "-2147483648", "1e300", "-1e300", "0.0 / 0.0",
                          "'../../etc/passwd'", "'a\\b:c'", "{ \"x\" : 1 }", "[1, [2]]", "big", "'' + '\\x00'"};
  RecordingHost host;
  host.windowOpen = true;
  CScript script(&host);
  CSettings settings(&script, &host);
  settings.load("odd/");
  host.settings = &settings;
  ASSERT_TRUE(script.execute("var big = 'x'; var i = 0; while (i < 12) { big = big + big; i = i + 1; }"));
  std::vector<std::pair<std::string, int>> functions;  // call name, parameter count
  bool ours = false;
  for (CScriptLink* l = script.interpreter.root->childHead; l; l = l->next) {
    ours = ours || l->name == "getScenes";
    if (ours && l->var->isNative()) functions.push_back({l->name, l->var->childCount()});
  }
  functions.push_back({"Thread.sleep", 1});
  ASSERT_EQ(functions.size(), 39u);
  for (const auto& [name, params] : functions) {
    for (const char* v : values) {
      std::string call = name + "(";
      for (int p = 0; p < params; ++p) call += std::string(p ? ", " : "") + v;
      call += ");";
      SCOPED_TRACE(call);
      EXPECT_TRUE(script.execute("var r = " + call + " var after = 1;"));
    }
  }
}

// A scene info read may run script text that changes the scene list: the scene is read by index
// each time and never kept.
TEST_F(ScriptFunctionsTest, GetSceneSurvivesAnInfoReadThatRemovesTheScene) {
  RecordingHost host;
  host.onInfoRead = [&host] { host.scenes.clear(); };
  CScript script(&host);
  EXPECT_EQ(script.evaluate("s = getScene(1); s.id + '|' + s.type + '|' + s.finished"), "b||0");
}

TEST_F(ScriptFunctionsTest, ScreenshotTakesTheFirstFreeName) {
  namespace fs = std::filesystem;
  for (const char* name : {"screenshot0000.png", "screenshot0001.png", "screenshot0002.png", "screenshot0003.png"})
    fs::remove_all(name);
  std::ofstream("screenshot0000.png") << "x";
  std::ofstream("screenshot0001.png") << "x";
  fs::create_directory("screenshot0003.png");
  RecordingHost host;
  CScript script(&host);
  EXPECT_TRUE(script.execute("screenshot();"));
  std::ofstream("screenshot0002.png") << "x";  // the stand-in writes nothing
  EXPECT_TRUE(script.execute("screenshot();"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"saveScreenshot(screenshot0002.png,1)",
                                                  "saveScreenshot(screenshot0004.png,1)"}));
}

// A stand-in that writes the file it is asked for, as the visualiser does.
class WritingHost : public RecordingHost {
public:
  ImageSaveResult saveNewScreenshot(const std::string& path, bool flip, std::string& error) override {
    RecordingHost::saveNewScreenshot(path, flip, error);
    std::ofstream(path) << "png";
    return ImageSaveResult::Saved;
  }
};

void removeScreenshots() {
  for (int n = 0; n < 40; ++n) std::filesystem::remove_all(strFormat("screenshot%04d.png", n));
}

// The search for a free name goes on from the last name found, so it does not start over at 0 each
// time; a name taken meanwhile is still passed over, never written.
TEST_F(ScriptFunctionsTest, ScreenshotSearchGoesOnFromTheLastName) {
  removeScreenshots();
  std::ofstream("screenshot0000.png") << "x";
  std::ofstream("screenshot0001.png") << "x";
  WritingHost host;
  CScript script(&host);
  EXPECT_TRUE(script.execute("screenshot();"));
  std::filesystem::remove("screenshot0000.png");  // freed after the search passed it
  std::ofstream("screenshot0004.png") << "x";     // taken ahead of the search
  EXPECT_TRUE(script.execute("screenshot(); screenshot(); screenshot();"));
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"saveScreenshot(screenshot0002.png,1)", "saveScreenshot(screenshot0003.png,1)",
                                      "saveScreenshot(screenshot0005.png,1)", "saveScreenshot(screenshot0006.png,1)"}));
  EXPECT_EQ(testsupport::readFileText("screenshot0004.png"), "x");
  removeScreenshots();
}

// Scripts take at most ten pictures in any second; further calls are refused with at most one
// warning a second. Times come from the engine clock.
TEST_F(ScriptFunctionsTest, ScreenshotsAreLimitedToTenASecond) {
  removeScreenshots();
  FakeClock clock(5000);
  RecordingHost host;
  CScript script(&host);
  const std::string warning = "warn: screenshot() refused: at most 10 pictures a second";
  struct Step {
    uint32_t at;
    int calls, taken, warnings;
  };
  const Step steps[] = {
      {5000, 30, 10, 1},  // ten taken, one warning for the twenty refused
      {5999, 1, 0, 0},    // the ten are less than a second old; the warning too
      {6000, 12, 10, 1},  // a second later: ten more, and a warning again
      {6500, 1, 0, 0},
      {6999, 2, 0, 0},
      {7000, 5, 5, 0},    // the warning of 6000 was a second ago, but nothing is refused
      {7400, 6, 5, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.set(step.at);
    host.calls.clear();
    log.clear();
    EXPECT_TRUE(script.execute("for (var i = 0; i < " + std::to_string(step.calls) + "; i = i + 1) screenshot();"));
    EXPECT_EQ(static_cast<int>(host.calls.size()), step.taken);
    EXPECT_EQ(log.lines(), std::vector<std::string>(step.warnings, warning));
  }
}

// A script starts at most one update check a minute, however often it calls (an onFrame that
// calls restartUpdater() every frame): the calls in between are ignored, with one line a minute at
// most. Times come from the engine clock, which wraps.
TEST_F(ScriptFunctionsTest, ScriptsRestartTheUpdaterAtMostOnceAMinute) {
  const std::string warning = "warn: restartUpdater() ignored: a script starts at most one update check a minute";
  struct Step {
    uint32_t at;
    int calls, restarts, warnings;
  };
  const Step steps[] = {
      {4294960000u, 3, 1, 1},  // the first call starts a check; the next two are ignored, one line
      {4294960016u, 600, 0, 0},
      {52703, 1, 0, 0},    // 59 999 ms after the check and its line, across the clock's wrap
      {52704, 842, 1, 1},  // a minute on: one more check, one more line
      {80000, 842, 0, 0},
      {112703, 1, 0, 0},
      {112704, 1, 1, 0},  // a single call a minute is never refused
      {172705, 2, 1, 1},
  };
  FakeClock clock(steps[0].at);
  RecordingHost host;
  CScript script(&host);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.set(step.at);
    host.calls.clear();
    log.clear();
    EXPECT_TRUE(
        script.execute("for (var i = 0; i < " + std::to_string(step.calls) + "; i = i + 1) restartUpdater();"));
    EXPECT_EQ(host.calls, std::vector<std::string>(step.restarts, "restartUpdater()"));
    EXPECT_EQ(log.lines(), std::vector<std::string>(step.warnings, warning));
  }
}

// A thumbnail runs its scene for 41 frames when it is not running and writes a picture: scripts
// make at most ten in any second (a loop in onFrame made thousands a frame), further calls are
// refused with at most one warning a second. Refused ids and unknown scenes are not counted.
TEST_F(ScriptFunctionsTest, ThumbnailsAreLimitedToTenASecond) {
  FakeClock clock(5000);
  RecordingHost host;
  CScript script(&host);
  const std::string warning = "warn: createThumbnail() refused: at most 10 thumbnails a second";
  struct Step {
    uint32_t at;
    const char* script;
    int made, warnings;
  };
  const Step steps[] = {
      {5000, "for (var i = 0; i < 8000; i = i + 1) createThumbnail('b');", 10, 1},
      {5999, "createThumbnail('a');", 0, 0},
      {6000, "createThumbnail('zz'); createThumbnail('../b'); createThumbnail('a');", 1, 0},
      {6001, "for (var i = 0; i < 12; i = i + 1) createThumbnail('c');", 9, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.set(step.at);
    host.calls.clear();
    log.clear();
    EXPECT_TRUE(script.execute(step.script));
    EXPECT_EQ(static_cast<int>(host.calls.size()), step.made);
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines())
      if (line.find("at most") != std::string::npos) warnings.push_back(line);
    EXPECT_EQ(warnings, std::vector<std::string>(step.warnings, warning));
  }
}

TEST_F(ScriptFunctionsTest, ThumbnailIdsThatWouldLeaveTheFolderAreRefused) {
  RecordingHost host;
  const std::string ids[] = {"../b", "a/b", "a\\b", "c:b", std::string("b\0x", 3), ".."};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    host.scenes.push_back({id, false, "[JS]", {}});
    CScript script(&host);
    script.setGlobalString("id", id);
    log.clear();
    EXPECT_TRUE(script.execute("createThumbnail(id);"));
    EXPECT_TRUE(host.calls.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has("warn", "refused: a scene id with a path in it"));
  }
}

// Archives: a mounted archive's scene lists are queued and removed by their member names; names that
// leave the base folder never reach the file system.
class ScriptArchiveTest : public ScriptFunctionsTest {
protected:
  void SetUp() override {
    std::filesystem::remove_all("vfs");
    std::filesystem::create_directories("vfs");
    vfileResetForTests();
    vfileInit("vfs/");
  }
  void TearDown() override { vfileResetForTests(); }

  static void writeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    LumpackArchive archive;
    for (const auto& [name, text] : files) {
      LumpackMember m;
      m.name = name;
      m.data.assign(text.begin(), text.end());
      archive.members.push_back(m);
    }
    std::string error;
    ASSERT_TRUE(lumpackWrite(archive, path, &error)) << error;
  }
};

TEST_F(ScriptArchiveTest, AddArchiveQueuesItsSceneListsAndRemoveArchiveRemovesThem) {
  writeArchive("vfs/extra.lumarch", {{"scenes/one.xml", "<SceneList/>"},
                                     {"scenes/two.xml", "<SceneList/>"},
                                     {"scenes/notes.txt", "x"},
                                     {"scenes/deeper/three.xml", "<SceneList/>"},
                                     {"other/four.xml", "<SceneList/>"},
                                     {"data/extra.js", "var extra = 42;"}});
  std::filesystem::create_directories("outside");
  writeArchive("outside/x.lumarch", {{"scenes/evil.xml", "<SceneList/>"}});
  RecordingHost host;
  CScript script(&host);
  EXPECT_TRUE(script.execute("addArchive('extra.lumarch'); removeArchive('extra.lumarch');"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"queueXMLFiles(scenes/one.xml,scenes/two.xml)",
                                                  "removeScenesByXml(scenes/one.xml,scenes/two.xml)"}));
  script.executeFile("data/extra.js");
  EXPECT_EQ(script.evaluate("extra"), "42");

  host.calls.clear();
  log.clear();
  EXPECT_TRUE(script.execute("addArchive('../outside/x.lumarch'); addArchive('/tmp/x.lumarch');"
                             "removeArchive('../outside/x.lumarch'); addArchive('missing.lumarch');"));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(vfileGetFileSystem()->getArchive("vfs/../outside/x.lumarch"), nullptr);
  EXPECT_TRUE(log.contains("warn: Loading archive ../outside/x.lumarch failed"));
  EXPECT_TRUE(log.contains("warn: Loading archive /tmp/x.lumarch failed"));
  EXPECT_TRUE(log.contains("warn: Archive ../outside/x.lumarch not found loaded"));
  EXPECT_TRUE(log.contains("warn: Loading archive missing.lumarch failed"));
}

}  // namespace

namespace {

std::vector<std::string> g_screenshotAlerts;
void recordScreenshotAlert(const char* text) { g_screenshotAlerts.emplace_back(text); }

// A name another program took between the look and the write is passed over; a picture that
// cannot be written is said on screen and through the alert sink (standard error in Zx7) once for
// each cause in a row, and in log.txt every time.
TEST_F(ScriptFunctionsTest, ScreenshotFailuresAreSaidOnceAndTakenNamesPassedOver) {
  removeScreenshots();
  g_screenshotAlerts.clear();
  logSetAlertSink(&recordScreenshotAlert);
  FakeClock clock(1000);
  RecordingHost host;
  CScript script(&host);
  host.namesTakenAhead = 2;
  EXPECT_TRUE(script.execute("screenshot();"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"saveScreenshot(screenshot0000.png,1)",
                                                  "saveScreenshot(screenshot0001.png,1)",
                                                  "saveScreenshot(screenshot0002.png,1)"}));
  clock.set(3000);

  host.calls.clear();
  log.clear();
  host.screenshotAnswer = ImageSaveResult::Failed;
  host.screenshotError = "cannot write file: Read-only file system";
  EXPECT_TRUE(script.execute("screenshot(); screenshot(); screenshot();"));
  host.screenshotError = "cannot write file: No space left on device";
  EXPECT_TRUE(script.execute("screenshot(); screenshot();"));
  const std::string first =
      "A screenshot could not be written (screenshot0002.png: cannot write file: Read-only file system)\n";
  const std::string second =
      "A screenshot could not be written (screenshot0002.png: cannot write file: No space left on device)\n";
  EXPECT_EQ(g_screenshotAlerts, (std::vector<std::string>{first, second}));
  auto line = [](const char* tag, const std::string& text) { return tag + text.substr(0, text.size() - 1); };
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line("OSD : ", first), line("warn: ", first), line("warn: ", first),
                                                   line("OSD : ", second), line("warn: ", second)}));
  logSetAlertSink(nullptr);
}

// With every name up to the last taken, the failure is said and later calls try no name again.
TEST_F(ScriptFunctionsTest, ScreenshotsWithNoFreeNameLeftTryNoNameAgain) {
  removeScreenshots();
  logSetAlertSink(&recordScreenshotAlert);
  g_screenshotAlerts.clear();
  FakeClock clock(1000);
  RecordingHost host;
  CScript script(&host);
  script.screenshots.nextNumber = ScriptScreenshots::kLastNumber - 2;
  host.namesTakenAhead = 1000;
  EXPECT_TRUE(script.execute("screenshot();"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"saveScreenshot(screenshot999997.png,1)",
                                                  "saveScreenshot(screenshot999998.png,1)",
                                                  "saveScreenshot(screenshot999999.png,1)"}));
  host.calls.clear();
  clock.set(3000);
  EXPECT_TRUE(script.execute("screenshot(); screenshot();"));
  EXPECT_TRUE(host.calls.empty()) << host.calls.size();
  EXPECT_EQ(g_screenshotAlerts,
            (std::vector<std::string>{"A screenshot could not be written (no free name up to screenshot999999.png)\n"}));
  logSetAlertSink(nullptr);
}

}  // namespace
