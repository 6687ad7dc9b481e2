// The real library under a player that acts from inside the module's own calls: it stops the
// module (or draws, or starts it) while answering a request the module sends during a frame, its
// start or its stop, or from inside its embed function; it destroys or resizes the embed window.
// Each time the module carries the call out once its own call has returned, or refuses it, and
// the player is never taken down.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "WinampPlayer.h"
#include "platform/win/WinMessages.h"
#include "support/PluginLibrary.h"

namespace {

class WinampAwkwardPlayer : public ::testing::Test {
protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "the module's tests need an X server: run them under xvfb-run";
    ASSERT_NE(library.handle, nullptr) << PluginLibrary::error();
    auto getHeader = library.symbol<winampHeader* (*)()>("winampVisGetHeader");
    ASSERT_NE(getHeader, nullptr);
    module = getHeader()->getModule(0);
    ASSERT_NE(module, nullptr);
    latencyBefore = module->latencyMs;
    player.fill(*module);
  }
  void TearDown() override {
    player.duringRequest = nullptr;
    player.duringEmbed = nullptr;
    if (!module) return;
    module->quit(module);
    EXPECT_EQ(PluginTestHost::timerCount(), 0);
    // The library may stay loaded after dlclose: the next test finds the record as this one did.
    module->latencyMs = latencyBefore;
  }

  // The engine window the module named in its last request 611 (0 once it said "none").
  HWND engineWindow() const { return HWND{static_cast<uint64_t>(player.lastParam(kWinampRequestVisWindow))}; }
  // A frame after the engine window got character `c`.
  int renderAfterKey(char c) {
    winPostMessage(engineWindow(), WM_CHAR, WPARAM(c), 1);
    host.pump();
    host.clock.advance(17);
    return module->render(module);
  }
  int render() {
    host.clock.advance(17);
    return module->render(module);
  }
  // Whether a start works again: a new engine in a new embed window draws and answers 0.
  void expectAFreshStartWorks() {
    player.duringRequest = nullptr;
    player.duringEmbed = nullptr;
    ASSERT_EQ(module->init(module), 0);
    EXPECT_TRUE(winIsWindow(engineWindow()));
    EXPECT_EQ(PluginTestHost::xParent(engineWindow()), winHandleValue(player.embedWindow));
    EXPECT_EQ(render(), 0);
    EXPECT_EQ(render(), 0);
  }
  // Nothing of the engine is left: no engine window, no embed window, no timer.
  void expectStopped(HWND engine, HWND embed) {
    EXPECT_EQ(player.lastParam(kWinampRequestVisWindow), 0) << "the player is told there is no window any more";
    EXPECT_FALSE(winIsWindow(engine));
    EXPECT_FALSE(winIsWindow(embed));
    EXPECT_EQ(PluginTestHost::timerCount(), 0);
  }

  DataFolderScope data{"winamp-awkward-xdg"};
  PluginTestHost host;
  WinampPlayer player{host};
  PluginLibrary library{VIS_VIRELUMA_PATH};
  winampModule* module = nullptr;
  int latencyBefore = 0;
};

// The player answers the full-screen requests of "f" (501, then 631) by stopping the module.
TEST_F(WinampAwkwardPlayer, AStopWhileAnsweringARequestOfAFrameEndsTheModuleWhenTheFrameReturns) {
  for (LPARAM request : {kWinampRequestVideoPlaying, kWinampRequestFullscreen}) {
    SCOPED_TRACE(request);
    ASSERT_EQ(module->init(module), 0);
    ASSERT_EQ(render(), 0);
    const HWND engine = engineWindow(), embed = player.embedWindow;
    int stops = 0;
    player.duringRequest = [&](LPARAM id) {
      if (id == request && stops++ == 0) module->quit(module);
    };
    EXPECT_EQ(renderAfterKey('f'), 1) << "the module has stopped";
    player.duringRequest = nullptr;
    EXPECT_EQ(stops, 1);
    expectStopped(engine, embed);
    EXPECT_EQ(render(), 0) << "stopped by the player, not failed";
    expectAFreshStartWorks();
    module->quit(module);
  }
}

// A stop inside the start (the window request, the version request, the embed function) or
// inside the stop's own request ends the module once that call returns.
TEST_F(WinampAwkwardPlayer, AStopFromInsideTheStartOrTheStopIsCarriedOutWhenTheCallReturns) {
  enum class Where { VisWindowAtStart, VersionAtStart, EmbedFunction, VisWindowAtStop };
  for (Where where : {Where::VisWindowAtStart, Where::VersionAtStart, Where::EmbedFunction, Where::VisWindowAtStop}) {
    SCOPED_TRACE(static_cast<int>(where));
    int stops = 0;
    auto stopOnce = [&] {
      if (stops++ == 0) module->quit(module);
    };
    if (where == Where::VisWindowAtStart)
      player.duringRequest = [&](LPARAM id) {
        if (id == kWinampRequestVisWindow && player.lastParam(kWinampRequestVisWindow) != 0) stopOnce();
      };
    if (where == Where::VersionAtStart)
      player.duringRequest = [&](LPARAM id) {
        if (id == kWinampRequestVersion) stopOnce();
      };
    if (where == Where::EmbedFunction) player.duringEmbed = stopOnce;
    const int started = module->init(module);
    if (where == Where::VisWindowAtStop) {
      ASSERT_EQ(started, 0);
      ASSERT_EQ(render(), 0);
      player.duringRequest = [&](LPARAM id) {
        if (id == kWinampRequestVisWindow) stopOnce();
      };
      const HWND engine = engineWindow(), embed = player.embedWindow;
      module->quit(module);
      expectStopped(engine, embed);
    } else {
      EXPECT_NE(started, 0) << "stopped before the start returned";
      EXPECT_EQ(player.lastParam(kWinampRequestVisWindow), 0);
      EXPECT_FALSE(player.embedWindow != HWND{} && winIsWindow(player.embedWindow));
      EXPECT_EQ(PluginTestHost::timerCount(), 0);
      EXPECT_EQ(render(), 0) << "no engine";
    }
    EXPECT_EQ(stops, 1);
    player.embedWindow = HWND{};
    expectAFreshStartWorks();
    module->quit(module);
  }
}

// While the module is inside a frame, a frame or a start the player asks for is refused, and
// timer ticks of a message loop the player runs inside its answer draw nothing.
TEST_F(WinampAwkwardPlayer, FramesStartsAndTimerTicksAskedForInsideAFrameAreRefused) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(render(), 0);
  int inner = -2, started = -2, answers = 0;
  player.duringRequest = [&](LPARAM id) {
    if (id != kWinampRequestFullscreen || answers++ > 0) return;
    host.runFor(400, 50);
    inner = module->render(module);
    started = module->init(module);
  };
  EXPECT_EQ(renderAfterKey('f'), 0);
  player.duringRequest = nullptr;
  EXPECT_EQ(inner, 0) << "refused: no frame, no stop";
  EXPECT_EQ(started, 0) << "already running: changes nothing";
  EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), 1) << "the toggle went through";
  EXPECT_EQ(render(), 0);
  EXPECT_EQ(renderAfterKey('f'), 0);
  EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), 0);
  EXPECT_EQ(PluginTestHost::xParent(engineWindow()), winHandleValue(player.embedWindow));
}

// The player destroys the embed window (the engine window inside goes with it): the module says
// it has stopped, and a new start brings a new embed window that draws.
TEST_F(WinampAwkwardPlayer, AnEmbedWindowDestroyedByThePlayerStopsTheModuleWhichStartsAgain) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(render(), 0);
  const HWND engine = engineWindow();
  host.destroyWindow(player.embedWindow);
  EXPECT_FALSE(winIsWindow(engine));
  EXPECT_EQ(render(), 1) << "the module wants to stop";
  EXPECT_EQ(render(), -1);
  EXPECT_EQ(PluginTestHost::timerCount(), 0) << "no keep-alive frames into nothing";
  module->quit(module);
  expectAFreshStartWorks();
}

// The player resizes the embed window: the engine window follows at the next frame.
TEST_F(WinampAwkwardPlayer, TheEngineWindowFollowsTheEmbedWindowsSize) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(render(), 0);
  for (auto [w, h] : {std::pair{400, 300}, std::pair{200, 120}, std::pair{640, 480}}) {
    SCOPED_TRACE(w);
    host.resizeWindow(player.embedWindow, w, h);
    ASSERT_EQ(render(), 0);
    winSync();
    EXPECT_EQ(PluginTestHost::xGeometry(engineWindow()), (WinRect{0, 0, w, h}));
  }
  // Full screen and back: still the embed window's size.
  ASSERT_EQ(renderAfterKey('f'), 0);
  ASSERT_EQ(renderAfterKey('f'), 0);
  winSync();
  EXPECT_EQ(PluginTestHost::xGeometry(engineWindow()), (WinRect{0, 0, 640, 480}));
}

}  // namespace

namespace {

// Frame calls and a stop from another thread are refused: nothing is drawn or stopped there, and
// the player's own thread goes on.
TEST_F(WinampAwkwardPlayer, CallsFromAnotherThreadDrawAndStopNothing) {
  ASSERT_EQ(module->init(module), 0);
  ASSERT_EQ(render(), 0);
  const HWND engine = engineWindow();
  int answer = -2;
  std::thread([&] {
    answer = module->render(module);
    module->quit(module);
  }).join();
  EXPECT_EQ(answer, -1) << "nothing drawn";
  EXPECT_TRUE(winIsWindow(engine)) << "not stopped";
  EXPECT_EQ(PluginTestHost::xParent(engine), winHandleValue(player.embedWindow));
  EXPECT_EQ(render(), 0);
  const std::string log = [&] {
    std::ifstream in(data.base() / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(log.find("from a thread other than the engine's is refused"), std::string::npos);
}

}  // namespace
