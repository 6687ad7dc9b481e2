// The module linked into the test, driven through its records by the test player under Xvfb, with
// the test engine behind the layer: the records, the requests and the embed window, the waveform
// blocks and the latency, keep-alive frames, the full-screen toggle, quitting and stopping.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <filesystem>
#include <map>
#include <thread>

#include "WinampModule.h"
#include "WinampPlayer.h"
#include "core/SoundIn.h"
#include "graphics/GLWinProc.h"
#include "graphics/GLWin_win.h"
#include "graphics/LogCapture.h"
#include "graphics/glib.h"
#include "platform/win/WinWindow.h"
#include "platform/win/WinMessages.h"
#include "plugin/BaseDir.h"
#include "support/PluginTestEngine.h"

namespace {

namespace fs = std::filesystem;

// The test engine, also keeping the blocks each frame took and the settings it ended with.
class RecordingEngine : public TestPluginEngine {
public:
  using TestPluginEngine::TestPluginEngine;
  ~RecordingEngine() override { lastSettings() = settings; }

  void doFrame() override {
    frameBlocks.clear();
    std::vector<std::unique_ptr<SndBlock>> taken;
    for (auto b = sound.pop(); b; b = sound.pop()) {
      frameBlocks.push_back(*b);
      taken.push_back(std::move(b));
    }
    for (auto& b : taken) sound.push(std::move(b));
    TestPluginEngine::doFrame();
    if (quitAtFrame == frames) quitRequested = true;
    // What the engine does on "f", from inside the frame.
    if (toggleAtFrame == frames && fullscreenCallback) fullscreenCallback(fullscreenData);
  }
  float getTimePass() const override { return forcedTimePass >= 0 ? forcedTimePass : timePass; }

  static std::map<std::string, int>& lastSettings() {
    static std::map<std::string, int> s;
    return s;
  }
  // What the next engine's settings hold when it starts (settings.js as the user left it).
  static std::map<std::string, int>& firstSettings() {
    static std::map<std::string, int> s;
    return s;
  }
  std::vector<SndBlock> frameBlocks;
  int quitAtFrame = -1;
  int toggleAtFrame = -1;
  float forcedTimePass = -1;
};

std::unique_ptr<IPluginEngine> recordingFactory(const std::string& baseDir, CGLWin_win& window, SndIn& sound) {
  auto engine = std::make_unique<RecordingEngine>(window, sound);
  engine->settings = RecordingEngine::firstSettings();
  engine->start(baseDir);
  return engine;
}

class WinampModule : public ::testing::Test {
protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "the module's tests need an X server: run them under xvfb-run";
    ASSERT_NE(winGetDesktopWindow(), HWND{});
    glwinResetForTests();
    glibResetForTests();
    pluginSetEngineFactory(&recordingFactory);
    testEngineControl() = TestEngineControl{};
    RecordingEngine::lastSettings().clear();
    RecordingEngine::firstSettings().clear();
    fs::create_directories("default");
    setDefaultBaseDirForTests(fs::absolute("default").string());
    module = winampVisGetHeader()->getModule(0);
    ASSERT_NE(module, nullptr);
    std::memset(module->waveformData, 0, sizeof module->waveformData);
    module->latencyMs = 25;
    player.fill(*module);
  }
  void TearDown() override {
    module->quit(module);
    pluginSetEngineFactory(nullptr);
    setDefaultBaseDirForTests("");
    glwinResetForTests();
  }

  CWindowsPlugin& layer() const { return winampPluginForTests(); }
  RecordingEngine* engine() const { return dynamic_cast<RecordingEngine*>(layer().vis.get()); }
  HWND engineWindow() const { return PluginTestHost::engineWindow(layer()); }
  int frames() const { return PluginTestHost::frameCount(layer()); }
  bool logged(const std::string& part) const {
    const std::vector<std::string> lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  LogCapture log;
  PluginTestHost host;
  WinampPlayer player{host};
  winampModule* module = nullptr;
};

TEST_F(WinampModule, HeaderAndModuleRecords) {
  winampHeader* header = winampVisGetHeader();
  EXPECT_EQ(header->version, 0x101);
  EXPECT_STREQ(header->description, "Vireluma");
  EXPECT_EQ(header->getModule(0), module);
  EXPECT_EQ(header->getModule(1), nullptr);
  EXPECT_EQ(header->getModule(-1), nullptr);
  EXPECT_STREQ(module->description, "Vireluma");
  EXPECT_EQ(module->delayMs, 0);
  EXPECT_EQ(module->spectrumChannels, 0);
  EXPECT_EQ(module->waveformChannels, 2);
  EXPECT_EQ(module->userData, nullptr);
  EXPECT_TRUE(module->config && module->init && module->render && module->quit);
  // The configuration callback only takes the player's window.
  module->config(module);
  EXPECT_EQ(layer().hwndWinamp, player.main);
  EXPECT_FALSE(layer().initialised);
  EXPECT_TRUE(player.requests().empty());
}

// Callbacks from a thread other than the engine's change nothing of the module: not the player's
// window it sends its requests to, not the engine; a refused frame or start says so.
TEST_F(WinampModule, CallbacksFromAnotherThreadLeaveThePlayersWindowAlone) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  const HWND stranger = host.createWindow(40, 30);
  winampModule other = *module;
  other.hwndParent = winampWindow(stranger);
  std::thread([&] {
    EXPECT_EQ(other.render(&other), -1);
    other.quit(&other);
    other.config(&other);
    EXPECT_EQ(other.init(&other), 1);
  }).join();
  EXPECT_EQ(layer().hwndWinamp, player.main);
  EXPECT_TRUE(layer().initialised) << "not stopped";
  EXPECT_FALSE(layer().stoppedByError);
  EXPECT_EQ(module->render(module), 0);
  EXPECT_EQ(layer().hwndWinamp, player.main);
}

TEST_F(WinampModule, InitEmbedsTheEngineWindowWhereThePlayerOffersIt) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_TRUE(layer().initialised);
  EXPECT_TRUE(layer().useTimer);
  EXPECT_EQ(PluginTestHost::timerCount(), 1) << "the keep-alive timer of the player's thread";
  EXPECT_EQ(player.lastParam(kWinampRequestVisWindow), static_cast<long long>(winHandleValue(engineWindow())));
  EXPECT_EQ(player.requestIds(), (std::vector<LPARAM>{611, 0, 505, 631}));
  EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), 0);
  // A fresh installation hands the default rectangle.
  EXPECT_EQ(player.handed, (WinRect{64, 64, 704, 544}));
  ASSERT_NE(player.embedWindow, HWND{});
  EXPECT_EQ(winGetWindowText(player.embedWindow), "Vireluma Visualizer");
  EXPECT_EQ(PluginTestHost::style(engineWindow()), 0x56000000u);
  EXPECT_EQ(PluginTestHost::exStyle(engineWindow()) & WS_EX_WINDOWEDGE, 0u);
  EXPECT_EQ(PluginTestHost::xParent(engineWindow()), winHandleValue(player.embedWindow));
  EXPECT_TRUE(winIsWindowVisible(player.embedWindow));
  EXPECT_TRUE(layer().window->isVisible());
  EXPECT_EQ(layer().window->keyHost, player.main);
  EXPECT_TRUE(logged("myWindowState.me 0x")) << "the handle is logged as a pointer";
  // The engine's full-screen callback is the layer's toggle.
  EXPECT_EQ(engine()->fullscreenCallback, &CWindowsPlugin::toggleFullscreen);
  EXPECT_EQ(engine()->fullscreenData, &layer());

  // Frames stay in the embed window.
  EXPECT_EQ(module->render(module), 0);
  EXPECT_EQ(frames(), 1);
  EXPECT_EQ(PluginTestHost::xParent(engineWindow()), winHandleValue(player.embedWindow));
}

// The embed window's rectangle from a hand-edited settings.js: a place off the screen is handed as
// written; at the ends of the int range the corners are kept within +-2^30 and each side within
// 2^24 of the first corner, so the player's width and height (right - left) are ints.
TEST_F(WinampModule, TheEmbedRectangleFromTheSettingsIsHandedWithSidesThatFitAnInt) {
  const int kept = 1 << 30, side = 1 << 24;
  const struct {
    int left, top, right, bottom;
    WinRect handed;
  } cases[] = {
      {30000, 30000, 30640, 30480, {30000, 30000, 30640, 30480}},
      {INT_MIN, INT_MAX, INT_MAX, INT_MIN, {-kept, kept, -kept + side, kept - side}},
      {0, 0, INT_MAX, INT_MAX, {0, 0, side, side}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.top));
    RecordingEngine::firstSettings() = {
        {"winamp.left", c.left}, {"winamp.top", c.top}, {"winamp.right", c.right}, {"winamp.bottom", c.bottom}};
    ASSERT_EQ(module->init(module), 0);
    EXPECT_EQ(player.handed, c.handed);
    module->quit(module);
  }
}

TEST_F(WinampModule, WithoutEmbeddingTheEngineKeepsAWindowOfItsOwn) {
  struct Case {
    const char* name;
    LRESULT version;
    WinampPlayer::Embed embed;
    std::vector<LPARAM> requests;
    bool logsMe;
  };
  const Case cases[] = {
      {"too old for embedding", 0x28FF, WinampPlayer::Embed::Window, {611, 0}, false},
      {"no embed function", 0x2900, WinampPlayer::Embed::None, {611, 0, 505}, false},
      {"embed function filling in nothing", 0x5000, WinampPlayer::Embed::Nothing, {611, 0, 505}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.sent.clear();
    log.clearLines();
    player.version = c.version;
    player.embed = c.embed;
    ASSERT_EQ(module->init(module), 0);
    EXPECT_EQ(player.requestIds(), c.requests);
    EXPECT_EQ(layer().myWindowState.me, 0u);
    EXPECT_EQ(logged("myWindowState.me 0x0") || logged("myWindowState.me (nil)"), c.logsMe);
    EXPECT_FALSE(layer().window->isVisible()) << "hidden until the first frame";
    EXPECT_EQ(module->render(module), 0);
    EXPECT_EQ(frames(), 1);
    EXPECT_TRUE(winIsWindowVisible(engineWindow()));
    EXPECT_EQ(PluginTestHost::xParent(engineWindow()), PluginTestHost::xRoot());
    EXPECT_EQ(layer().window->keyHost, HWND{});
    // Full screen and back without an embed window: a window of its own again, never a child
    // without a parent.
    CWindowsPlugin::toggleFullscreen(&layer());
    EXPECT_EQ(PluginTestHost::style(engineWindow()) & ~WS_VISIBLE, 0x86000000u);
    CWindowsPlugin::toggleFullscreen(&layer());
    EXPECT_EQ(PluginTestHost::style(engineWindow()) & WS_CHILD, 0u);
    EXPECT_TRUE(winIsWindowVisible(engineWindow()));
    EXPECT_EQ(PluginTestHost::xParent(engineWindow()), PluginTestHost::xRoot());
    module->quit(module);
    EXPECT_FALSE(layer().initialised);
    EXPECT_EQ(PluginTestHost::timerCount(), 0);
  }
}

TEST_F(WinampModule, RenderMakesTwoBlocksFromTheWaveformAndSetsTheLatency) {
  ASSERT_EQ(module->init(module), 0);
  auto leftAt = [](int i) { return static_cast<signed char>(i / 3 - 96); };
  auto rightAt = [](int i) { return static_cast<signed char>(95 - i / 3); };
  for (int i = 0; i < kWinampSamples; ++i) {
    module->waveformData[0][i] = leftAt(i);
    module->waveformData[1][i] = rightAt(i);
  }
  engine()->forcedTimePass = 0.0167f;
  ASSERT_EQ(module->render(module), 0);
  const std::vector<SndBlock>& blocks = engine()->frameBlocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(engine()->blocksTaken, 2);
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < SND_BLOCK_FRAMES; ++i) {
      ASSERT_EQ(blocks[b].left[i], leftAt(b * 256 + i) * 256) << "block " << b << " sample " << i;
      ASSERT_EQ(blocks[b].right[i], rightAt(b * 256 + i) * 256) << "block " << b << " sample " << i;
    }
  EXPECT_EQ(blocks[0].left[0], -24576);
  EXPECT_EQ(blocks[1].left[255], 74 * 256) << "sample 511 is the last one used";
  EXPECT_EQ(module->latencyMs, 16) << "16.7 ms, truncated";

  // The full range: -128 and 127 shift to the ends of the 16-bit range.
  std::memset(module->waveformData[0], 0x80, kWinampSamples);
  std::memset(module->waveformData[1], 0x7F, kWinampSamples);
  engine()->forcedTimePass = 0.5f;
  ASSERT_EQ(module->render(module), 0);
  ASSERT_EQ(engine()->frameBlocks.size(), 2u);
  EXPECT_EQ(engine()->frameBlocks[1].left[255], -32768);
  EXPECT_EQ(engine()->frameBlocks[1].right[0], 32512);
  EXPECT_EQ(module->latencyMs, 500);

  // Without a forced value the latency follows the engine's own frame time.
  engine()->forcedTimePass = -1;
  host.clock.advance(40);
  ASSERT_EQ(module->render(module), 0);
  EXPECT_EQ(module->latencyMs, 40);
}

TEST_F(WinampModule, AQuietPlayerGetsOneSilentTimerFramePerTick) {
  ASSERT_EQ(module->init(module), 0);
  std::memset(module->waveformData, 0x40, sizeof module->waveformData);
  ASSERT_EQ(module->render(module), 0);
  ASSERT_EQ(frames(), 1);
  EXPECT_EQ(engine()->silentBlocks, 0);
  const int latency = module->latencyMs;

  host.clock.advance(150);
  host.pump();
  EXPECT_EQ(frames(), 1) << "0.15 s without a frame is not yet a pause";
  host.clock.advance(100);
  host.pump();
  EXPECT_EQ(frames(), 2) << "one timer frame";
  EXPECT_EQ(engine()->frameBlocks.size(), 1u);
  EXPECT_EQ(engine()->silentBlocks, 1);
  EXPECT_EQ(module->latencyMs, latency) << "timer frames leave the record alone";
  host.clock.advance(50);
  host.pump();
  EXPECT_EQ(frames(), 3) << "then one every tick";
  EXPECT_EQ(engine()->silentBlocks, 2);

  // A player frame ends the pause: the wait starts again.
  ASSERT_EQ(module->render(module), 0);
  EXPECT_EQ(frames(), 4);
  host.clock.advance(100);
  host.pump();
  EXPECT_EQ(frames(), 4);
}

TEST_F(WinampModule, FullScreenTogglesBetweenThePopUpAndTheEmbedWindow) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  const HWND hwnd = engineWindow();
  ASSERT_NE(player.embedWindow, HWND{});
  host.sent.clear();

  engine()->fullscreenCallback(engine()->fullscreenData);  // what the engine does on "f"
  EXPECT_TRUE(layer().fullscreen);
  EXPECT_EQ(player.requestIds(), (std::vector<LPARAM>{501, 631}));
  EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), 1);
  EXPECT_EQ(PluginTestHost::style(hwnd) & ~WS_VISIBLE, 0x86000000u);
  EXPECT_EQ(PluginTestHost::exStyle(hwnd), 0x40000u);
  EXPECT_EQ(PluginTestHost::xParent(hwnd), PluginTestHost::xRoot());
  EXPECT_TRUE(winIsWindowVisible(hwnd));
  EXPECT_FALSE(winIsWindowVisible(player.embedWindow));
  ASSERT_EQ(module->render(module), 0);

  host.sent.clear();
  engine()->fullscreenCallback(engine()->fullscreenData);
  EXPECT_FALSE(layer().fullscreen);
  EXPECT_EQ(player.requestIds(), (std::vector<LPARAM>{631})) << "leaving full screen asks nothing";
  EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), 0);
  EXPECT_EQ(PluginTestHost::style(hwnd), 0x56000000u);
  EXPECT_EQ(PluginTestHost::xParent(hwnd), winHandleValue(player.embedWindow));
  EXPECT_TRUE(winIsWindowVisible(player.embedWindow));
  EXPECT_EQ(winGetWindowText(player.embedWindow), "Vireluma Visualizer");

  // While a video plays, full screen is refused with a message and nothing changes.
  player.videoPlaying = true;
  host.sent.clear();
  engine()->fullscreenCallback(engine()->fullscreenData);
  EXPECT_FALSE(layer().fullscreen);
  EXPECT_EQ(player.requestIds(), (std::vector<LPARAM>{501}));
  EXPECT_EQ(PluginTestHost::style(hwnd), 0x56000000u);
  EXPECT_NE(std::find(log.display.begin(), log.display.end(), "Unable to enter fullscreen mode while playing video\n"),
            log.display.end());
}

// Full screen makes the engine window as large as the screen; back in the embed window it covers
// the embed window's client area again (its picture whole, not the corner of a screen-sized one),
// and the rectangle kept for the next start is still the embed window's.
TEST_F(WinampModule, BackFromFullScreenTheEngineWindowFillsTheEmbedWindow) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  const HWND hwnd = engineWindow();
  ASSERT_NE(player.embedWindow, HWND{});
  WinRect embedOuter, embedClient;
  ASSERT_TRUE(winGetWindowRect(player.embedWindow, &embedOuter));
  ASSERT_TRUE(winGetClientRect(player.embedWindow, &embedClient));
  ASSERT_EQ(embedClient, (WinRect{0, 0, 640, 480}));
  // The test engine's picture: cyan at the top left, magenta at the bottom right.
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
  };
  const std::array<int, 3> cyan{0, 255, 255}, magenta{255, 0, 255};

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CWindowsPlugin::toggleFullscreen(&layer());
    ASSERT_TRUE(layer().fullscreen);
    for (int i = 0; i < 3; ++i) {
      host.pump();
      ASSERT_EQ(module->render(module), 0);
    }
    winSync();
    EXPECT_GT(PluginTestHost::xGeometry(hwnd).width(), 640) << "full screen covers the screen";

    CWindowsPlugin::toggleFullscreen(&layer());
    ASSERT_FALSE(layer().fullscreen);
    for (int i = 0; i < 3; ++i) {
      host.pump();
      ASSERT_EQ(module->render(module), 0);
    }
    winSync();
    EXPECT_EQ(PluginTestHost::xParent(hwnd), winHandleValue(player.embedWindow));
    EXPECT_EQ(PluginTestHost::xGeometry(hwnd), embedClient);
    WinRect client;
    ASSERT_TRUE(winGetClientRect(hwnd, &client));
    EXPECT_EQ(client, embedClient);
    // What the engine saves as the window's size.
    EXPECT_EQ(layer().window->width, 640);
    EXPECT_EQ(layer().window->height, 480);
    winSync();
    EXPECT_TRUE(near(PluginTestHost::xPixel(player.embedWindow, 2, 2), cyan));
    EXPECT_TRUE(near(PluginTestHost::xPixel(player.embedWindow, 637, 477), magenta));
  }

  module->quit(module);
  const std::map<std::string, int> saved = RecordingEngine::lastSettings();
  EXPECT_EQ(saved.at("winamp.left"), embedOuter.left);
  EXPECT_EQ(saved.at("winamp.top"), embedOuter.top);
  EXPECT_EQ(saved.at("winamp.right"), embedOuter.right);
  EXPECT_EQ(saved.at("winamp.bottom"), embedOuter.bottom);
}

// Only a quit request, or an engine that failed, ends the module: without an engine and without a
// quit (before the first start, after a stop) a frame call draws nothing and answers 0.
TEST_F(WinampModule, WithoutAnEngineAFrameCallAnswersWhetherTheModuleFailed) {
  EXPECT_EQ(module->render(module), 0) << "before the start";
  EXPECT_EQ(testEngineControl().built, 0);

  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  module->quit(module);
  EXPECT_EQ(module->render(module), 0) << "after the stop";
  EXPECT_EQ(testEngineControl().built, 1);

  testEngineControl().failAt = 2;
  EXPECT_EQ(module->init(module), 1);
  EXPECT_EQ(module->render(module), -1) << "after a start that failed";
  module->quit(module);
  testEngineControl().failAt = 0;
  ASSERT_EQ(module->init(module), 0);
  EXPECT_EQ(module->render(module), 0) << "a good start clears it";
}

TEST_F(WinampModule, CharactersTheEngineDoesNotKeepGoToThePlayer) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  host.posted.clear();
  for (WPARAM c : {WPARAM('x'), WPARAM('s'), WPARAM('\r'), WPARAM('1')})
    ASSERT_TRUE(winPostMessage(engineWindow(), WM_CHAR, c, 0x1F0001));
  host.pump();
  std::vector<WPARAM> reposted;
  for (const HostMessage& m : host.posted)
    if (m.hwnd == player.main && m.message == WM_CHAR) {
      reposted.push_back(m.wParam);
      EXPECT_EQ(m.lParam, 0x1F0001);
    }
  EXPECT_EQ(reposted, (std::vector<WPARAM>{'x', '\r'}));
}

TEST_F(WinampModule, AQuitRequestAnswersOneThenMinusOneWithoutDrawing) {
  ASSERT_EQ(module->init(module), 0);
  engine()->quitAtFrame = 2;
  EXPECT_EQ(module->render(module), 0);
  EXPECT_EQ(module->render(module), 1) << "the frame during which the quit came";
  EXPECT_EQ(module->render(module), -1);
  EXPECT_EQ(module->render(module), -1);
  EXPECT_EQ(frames(), 2);
}

TEST_F(WinampModule, QuitSavesTheRectangleAndTakesEverythingAway) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  const HWND engineHwnd = engineWindow();
  ASSERT_NE(player.state, nullptr);
  // The player moved its embed window.
  player.state->left = 10;
  player.state->top = 20;
  player.state->right = 330;
  player.state->bottom = 260;
  host.sent.clear();
  module->quit(module);
  EXPECT_FALSE(layer().initialised);
  EXPECT_EQ(player.requestIds(), (std::vector<LPARAM>{611}));
  EXPECT_EQ(player.lastParam(kWinampRequestVisWindow), 0);
  const std::map<std::string, int> saved = RecordingEngine::lastSettings();
  EXPECT_EQ(saved.at("winamp.left"), 10);
  EXPECT_EQ(saved.at("winamp.top"), 20);
  EXPECT_EQ(saved.at("winamp.right"), 330);
  EXPECT_EQ(saved.at("winamp.bottom"), 260);
  EXPECT_FALSE(winIsWindow(player.embedWindow)) << "the embed window is destroyed";
  EXPECT_FALSE(winIsWindow(engineHwnd));
  EXPECT_EQ(layer().myWindowState.me, 0u);
  EXPECT_EQ(PluginTestHost::timerCount(), 0);
  // Nothing fires on the player's loop afterwards.
  host.runFor(500, 50);
  EXPECT_EQ(module->render(module), 0) << "a stopped module draws nothing; no quit was asked";
  EXPECT_EQ(testEngineControl().built, 1);
  module->quit(module);  // a second stop changes nothing

  // A later start in the same load builds a new engine.
  ASSERT_EQ(module->init(module), 0);
  EXPECT_EQ(testEngineControl().built, 2);
  EXPECT_EQ(module->render(module), 0);
}

TEST_F(WinampModule, AnEngineThatFailsIsReportedAndStopsTheModule) {
  testEngineControl().failAt = 2;
  EXPECT_EQ(module->init(module), 1) << "the player does not run a module whose engine failed";
  EXPECT_EQ(PluginTestHost::timerCount(), 0);
  EXPECT_EQ(module->render(module), -1);
  module->quit(module);

  testEngineControl().failAt = 0;
  ASSERT_EQ(module->init(module), 0);
  testEngineControl().fatalInFrame = true;
  EXPECT_EQ(module->render(module), 1) << "the frame that stopped the engine";
  EXPECT_EQ(module->render(module), -1);
  EXPECT_EQ(PluginTestHost::timerCount(), 0);
  EXPECT_FALSE(winIsWindow(player.embedWindow));
}

}  // namespace

namespace {

// The player answers the full-screen request of a frame by running its message loop (timer ticks
// due) and asking for another frame: neither draws inside the frame, and the frame goes on.
TEST_F(WinampModule, FramesAskedForInsideAFrameAreRefusedAndTheFrameGoesOn) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  int framesInside = -1, answer = -2, answers = 0;
  player.duringRequest = [&](LPARAM id) {
    if (id != kWinampRequestFullscreen || answers++ > 0) return;
    const int before = frames();
    host.runFor(500, 50);
    answer = module->render(module);
    framesInside = frames() - before;
  };
  engine()->toggleAtFrame = 2;
  EXPECT_EQ(module->render(module), 0);
  player.duringRequest = nullptr;
  EXPECT_EQ(framesInside, 0) << "no timer frame and no player frame inside the frame";
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(layer().fullscreen) << "the toggle went through";
  EXPECT_EQ(frames(), 2);
  EXPECT_TRUE(logged("asked for inside a frame or a call to the host is refused"));
  // Outside a frame the timer draws again once the player goes quiet.
  host.runFor(300, 50);
  EXPECT_GT(frames(), 2);
}

// The player stops the module while answering a request of a frame: the engine ends after the
// frame, not under it.
TEST_F(WinampModule, AStopInsideAFramesRequestEndsTheEngineAfterTheFrame) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(module->render(module), 0);
  bool aliveInside = false;
  int stops = 0;
  player.duringRequest = [&](LPARAM id) {
    if (id != kWinampRequestVideoPlaying || stops++ > 0) return;
    module->quit(module);
    aliveInside = layer().vis != nullptr && testEngineControl().destroyed == 0;
  };
  engine()->toggleAtFrame = 2;
  EXPECT_EQ(module->render(module), 1);
  player.duringRequest = nullptr;
  EXPECT_TRUE(aliveInside) << "the engine lives until its frame returns";
  EXPECT_FALSE(layer().initialised);
  EXPECT_EQ(testEngineControl().destroyed, 1);
  EXPECT_EQ(player.lastParam(kWinampRequestVisWindow), 0);
  EXPECT_EQ(RecordingEngine::lastSettings()["winamp.right"], 704) << "the stop's steps all ran";
  EXPECT_EQ(module->render(module), 0);
}

// Another thread's start races the player's quit: it is refused while the player's thread has the
// module (running, stopping), or takes it once the quit has ended and keeps it until that thread
// ends. Either way, the player's next start on its own thread creates an engine and draws.
TEST_F(WinampModule, AStartFromAnotherThreadRacingTheQuitLeavesThePlayersNextStartDrawing) {
  winampModule other = *module;
  other.hwndParent = 0;  // a thread of the player's own, without its window
  int refused = 0, taken = 0;
  for (int round = 0; round < 150 && (refused < 3 || taken < 3); ++round) {
    ASSERT_EQ(module->init(module), 0);
    ASSERT_EQ(module->render(module), 0);
    std::atomic<bool> go{false};
    int answer = -2, frame = -2;
    std::thread second([&] {
      while (!go) std::this_thread::yield();
      answer = other.init(&other);
      if (answer == 0) frame = other.render(&other);
      // ends without quit
    });
    go = true;
    module->quit(module);
    second.join();
    if (answer == 0) {
      ++taken;
      EXPECT_EQ(frame, 0);
    } else {
      ++refused;
      EXPECT_EQ(answer, 1);
    }
    ASSERT_EQ(module->init(module), 0) << "round " << round;
    const int before = frames();
    EXPECT_EQ(module->render(module), 0);
    ASSERT_EQ(frames(), before + 1) << "round " << round;
    module->quit(module);
  }
  EXPECT_EQ(testEngineControl().built, testEngineControl().destroyed);
}

}  // namespace

namespace {

// A configuration the player opens on another thread while its visualisation thread starts the
// module takes nothing from that start: every start answers 0 and draws.
TEST_F(WinampModule, AConfigurationOnAnotherThreadNeverRefusesAStart) {
  winampModule other = *module;
  other.hwndParent = 0;  // the player's other thread, without its window
  std::atomic<bool> stop{false};
  std::atomic<int> configs{0};
  std::thread second([&] {
    while (!stop) {
      other.config(&other);
      ++configs;
    }
  });
  int refused = 0, notDrawn = 0;
  for (int round = 0; round < 40; ++round) {
    while (configs < round) std::this_thread::yield();  // the configurations keep coming
    if (module->init(module) != 0) {
      ++refused;
      continue;
    }
    const int before = frames();
    notDrawn += module->render(module) != 0 || frames() != before + 1;
    module->quit(module);
  }
  stop = true;
  second.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(notDrawn, 0);
  EXPECT_EQ(testEngineControl().built, testEngineControl().destroyed);
}

}  // namespace
