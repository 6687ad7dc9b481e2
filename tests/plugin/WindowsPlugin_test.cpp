// The plug-in layer inside a test host under Xvfb: start and stop cycles, re-parenting into the
// host's windows, frames copied into the host's device context, the keep-alive timer on the fake
// clock, and the host's failures (minimised player, vanished window, fatal engine errors).
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/VisMain.h"
#include "foundation/Strings.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/GLWinProc.h"
#include "graphics/LogCapture.h"
#include "graphics/glib.h"
#include "graphics/image/Image.h"
#include "graphics/image/ImageIO.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "plugin/BaseDir.h"
#include "plugin/DibReadback.h"
#include "plugin/WindowsPlugin.h"
#include "support/CardDrawLimit.h"
#include "support/PluginTestEngine.h"
#include "support/PluginTestHost.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<SndBlock> block(int16_t value) {
  auto b = sndAllocBlock();
  std::fill(std::begin(b->left), std::end(b->left), value);
  std::fill(std::begin(b->right), std::end(b->right), value);
  return b;
}

bool logged(const LogCapture& log, const std::string& part) {
  for (const std::string& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Writes a host surface as a PNG in the test's folder, to look at.
void savePicture(const HostSurface& surface, const std::string& path) {
  auto* bytes = new unsigned char[size_t(surface.width) * surface.height * 3];
  for (int y = 0; y < surface.height; ++y)
    for (int x = 0; x < surface.width; ++x) {
      auto p = surface.pixel(x, y);
      for (int c = 0; c < 3; ++c) bytes[(size_t(y) * surface.width + x) * 3 + c] = uint8_t(p[size_t(c)]);
    }
  CImage image(surface.width, surface.height, false, bytes);
  EXPECT_TRUE(imageSave(image, path));
}

class PluginLayer : public ::testing::Test {
protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "the plug-in tests need an X server: run them under xvfb-run";
    ASSERT_NE(winGetDesktopWindow(), HWND{}) << "cannot open DISPLAY " << display;
    scope.emplace(GLWIN_WMP);
    windowsBefore = PluginTestHost::topLevelWindowCount();
  }
  void TearDown() override {
    layer.kill();
    scope.reset();
  }

  HWND engineWindow() const { return PluginTestHost::engineWindow(layer); }
  TestPluginEngine& engine() const { return *PluginTestHost::engine(layer); }
  int frames() const { return PluginTestHost::frameCount(layer); }

  LogCapture log;
  PluginTestHost host;
  std::optional<TestEngineScope> scope;
  CWindowsPlugin layer;
  int windowsBefore = 0;
};

TEST_F(PluginLayer, StartRenderStopCyclesLeaveNoWindowTimerOrEngineBehind) {
  const int timersBefore = PluginTestHost::timerCount();
  layer.useTimer = true;
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(layer.init(nullptr));
    EXPECT_EQ(PluginTestHost::timerCount(), timersBefore + 1);
    ASSERT_TRUE(layer.init("elsewhere")) << "a second init changes nothing";
    EXPECT_EQ(testEngineControl().built, cycle);
    EXPECT_EQ(PluginTestHost::timerCount(), timersBefore + 1);
    EXPECT_FALSE(winIsWindowVisible(engineWindow())) << "hidden until the first frame";
    EXPECT_TRUE(engine().processAllBlocks);
    EXPECT_TRUE(layer.render(HWND{}));
    EXPECT_TRUE(layer.render(HWND{}));
    EXPECT_EQ(frames(), 2);
    EXPECT_TRUE(winIsWindowVisible(engineWindow()));
    layer.kill();
    layer.kill();  // nothing more
    winSync();
    EXPECT_FALSE(layer.initialised);
    EXPECT_EQ(layer.vis, nullptr);
    EXPECT_EQ(layer.window, nullptr);
    EXPECT_EQ(testEngineControl().destroyed, cycle);
    EXPECT_EQ(PluginTestHost::timerCount(), timersBefore);
    EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore);
  }
  EXPECT_FALSE(layer.render(HWND{}));
}

// Frames and stops from a thread other than the engine's, while the engine's thread draws, are
// refused with one line in log.txt and change nothing of the engine's: its frames go on and its
// last frame's outcome stays its own.
TEST_F(PluginLayer, CallsFromAnotherThreadChangeNothingOfTheEnginesOwn) {
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(HWND{}));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread other([&] {
    while (!stop) {
      refused += !layer.isEngineThread() && !layer.render(HWND{});
      layer.kill();
    }
  });
  while (refused < 10) std::this_thread::yield();
  int drawn = 0;
  for (int i = 0; i < 50; ++i) drawn += layer.render(HWND{});
  stop = true;
  other.join();
  EXPECT_EQ(drawn, 50);
  EXPECT_TRUE(layer.initialised) << "not stopped";
  EXPECT_EQ(layer.lastFrame(), PluginFrameResult::Drawn) << "the engine's thread's last frame";
  int lines = 0;
  for (const std::string& line : log.lines()) lines += line.find("from a thread other than the engine's") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// Every call of another thread is refused, whatever the layer's state, and answers so: nothing is
// started, drawn, queued or stopped there, and nothing of the owner's is read or written.
TEST_F(PluginLayer, EveryCallFromAThreadThatDoesNotOwnTheLayerIsRefusedInEveryState) {
  auto strangerCalls = [&](CWindowsPlugin& target) {
    std::vector<bool> answers;
    std::thread([&] {
      answers.push_back(target.render(HWND{}));
      answers.push_back(target.renderToDC(HDC{}, 0, 0, 8, 8));
      answers.push_back(target.lastFrame() == PluginFrameResult::WrongThread);
      answers.push_back(!target.busy() && !target.windowLost() && !target.isQuitRequested() &&
                        target.getTimePass() == 0.0f);
      target.pushSound(block(5));
      target.kill();
      target.finish();
      CWindowsPlugin::onTimer(&target);
      CWindowsPlugin::toggleFullscreen(&target);
    }).join();
    return answers;
  };
  const std::vector<bool> refused{false, false, true, true};
  // Running on this thread, a frame drawn.
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(HWND{}));
  EXPECT_EQ(strangerCalls(layer), refused);
  bool started = true;
  std::thread([&] { started = layer.init(nullptr); }).join();
  EXPECT_FALSE(started) << "a start while this thread owns the layer";
  EXPECT_TRUE(layer.initialised);
  EXPECT_EQ(PluginTestHost::soundQueueLength(layer), 0);
  EXPECT_EQ(layer.lastFrame(), PluginFrameResult::Drawn);
  // Stopped, still this thread's (no finish yet).
  layer.kill();
  EXPECT_EQ(strangerCalls(layer), refused);
  std::thread([&] { started = layer.init(nullptr); }).join();
  EXPECT_FALSE(started);
  EXPECT_EQ(testEngineControl().built, 1);
  // Finished: no owner; another thread's calls change nothing until its start takes the layer.
  layer.finish();
  EXPECT_FALSE(layer.hasOwner());
  EXPECT_EQ(strangerCalls(layer), refused);
  EXPECT_FALSE(layer.hasOwner());
  // A layer that is its creator's for life refuses another thread's start even without an engine.
  CWindowsPlugin own(PluginOwnership::Creator);
  std::thread([&] { started = own.init(nullptr); }).join();
  EXPECT_FALSE(started);
  EXPECT_EQ(testEngineControl().built, 1);
  EXPECT_EQ(strangerCalls(own), refused);
}

// The thread that started the engine ends without stopping it: the engine stops on that thread as
// it ends, and a start on any thread then creates and draws.
TEST_F(PluginLayer, AnOwnerThreadThatEndsStopsItsEngineAndANewStartDraws) {
  bool drawn = false;
  std::thread([&] {
    ASSERT_TRUE(layer.init(nullptr));
    drawn = layer.render(HWND{});
  }).join();
  EXPECT_TRUE(drawn);
  EXPECT_EQ(testEngineControl().built, 1);
  EXPECT_EQ(testEngineControl().destroyed, 1) << "stopped as its thread ended";
  EXPECT_TRUE(logged(log, "ends without stopping it; the engine stops with it"));
  EXPECT_FALSE(layer.hasOwner());
  ASSERT_TRUE(layer.init(nullptr));
  EXPECT_TRUE(layer.render(HWND{}));
  EXPECT_EQ(frames(), 1);
}

TEST_F(PluginLayer, BaseFolderIsTheGivenOneNormalisedOrTheDefault) {
  const std::string byDefault = fs::absolute("default").string() + "/";
  const struct {
    const char* given;
    std::string expected;
  } cases[] = {{nullptr, byDefault}, {"", byDefault}, {"x", byDefault}, {"base\\sub", "base/sub/"}, {"ab/", "ab/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(null)");
    ASSERT_TRUE(layer.init(c.given));
    EXPECT_EQ(testEngineControl().lastBaseDir, c.expected);
    layer.kill();
  }
  // Without the test override: the visualiser's data folder.
  setDefaultBaseDirForTests("");
  EXPECT_EQ(pluginDefaultBaseDir(), pathNormalise(CVisMain::getDefaultBaseDir()));
}

TEST_F(PluginLayer, SoundIsQueuedOnlyWhileAnEngineRunsAndEveryBlockIsTakenEachFrame) {
  layer.pushSound(block(7));  // before init: freed (ASan would report a leak otherwise)
  ASSERT_TRUE(layer.init(nullptr));
  for (int i = 0; i < 5; ++i) layer.pushSound(block(100));
  EXPECT_EQ(PluginTestHost::soundQueueLength(layer), 5);
  ASSERT_TRUE(layer.render(HWND{}));
  EXPECT_EQ(PluginTestHost::soundQueueLength(layer), 0);
  EXPECT_EQ(engine().blocksTaken, 5);
  EXPECT_EQ(engine().silentBlocks, 0);
  layer.pushSound(block(1));
  layer.kill();  // the queued block goes with the queue
  layer.pushSound(block(2));
  EXPECT_EQ(PluginTestHost::soundQueueLength(layer), 0);
}

TEST_F(PluginLayer, ReparentingShowsInTheXTreeFollowsANewHostWindowAndEndsWithKill) {
  HWND first = host.createWindow(200, 150);
  HWND second = host.createWindow(120, 90, 300, 40);
  ASSERT_NE(first, HWND{});
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(first));
  winSync();
  HWND engineWnd = engineWindow();
  EXPECT_EQ(PluginTestHost::xParent(engineWnd), winHandleValue(first));
  EXPECT_EQ(PluginTestHost::style(engineWnd), kPluginWmpChildStyle);
  EXPECT_EQ(PluginTestHost::exStyle(engineWnd) & WS_EX_WINDOWEDGE, 0u);
  WinRect client;
  ASSERT_TRUE(winGetClientRect(engineWnd, &client));
  EXPECT_EQ(client, (WinRect{0, 0, 200, 150}));

  // A new host window takes the visible engine window along (the old one may die).
  ASSERT_TRUE(layer.render(second));
  winSync();
  EXPECT_EQ(PluginTestHost::xParent(engineWnd), winHandleValue(second));
  ASSERT_TRUE(winGetClientRect(engineWnd, &client));
  EXPECT_EQ(client, (WinRect{0, 0, 120, 90}));
  host.destroyWindow(first);
  EXPECT_TRUE(layer.render(second));
  EXPECT_EQ(frames(), 3);

  layer.kill();
  winSync();
  EXPECT_FALSE(winIsWindow(engineWnd));
  EXPECT_TRUE(winIsWindow(second)) << "the host window outlives the engine";
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1);
}

TEST_F(PluginLayer, EachDeliverableGivesTheReparentedWindowItsStyle) {
  HWND parent = host.createWindow(100, 80);
  const struct {
    GLWinDeliverable deliverable;
    DWORD expected;
  } cases[] = {
      {GLWIN_WMP, WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN},
      // The windowed style without popup, caption, menu and frame, plus child.
      {GLWIN_ITUNES, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_MINIMIZEBOX | WS_MAXIMIZEBOX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deliverable);
    glwinSetDeliverable(c.deliverable);
    ASSERT_TRUE(layer.init(nullptr));
    ASSERT_TRUE(layer.render(parent));
    EXPECT_EQ(PluginTestHost::style(engineWindow()), c.expected);
    layer.kill();
  }
}

TEST_F(PluginLayer, TheEngineWindowFollowsTheHostWindowsSize) {
  HWND parent = host.createWindow(160, 120);
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(parent));
  for (auto [w, h] : {std::pair{240, 100}, std::pair{64, 64}, std::pair{301, 207}}) {
    host.resizeWindow(parent, w, h);
    ASSERT_TRUE(layer.render(parent));
    winSync();
    WinRect client;
    ASSERT_TRUE(winGetClientRect(engineWindow(), &client));
    EXPECT_EQ(client, (WinRect{0, 0, w, h}));
    EXPECT_EQ(layer.window->width, w);
    EXPECT_EQ(layer.window->height, h);
  }
}

TEST_F(PluginLayer, AHostWindowThatCannotBeReadLeavesTheEngineWindowWithZeroSize) {
  ASSERT_TRUE(layer.init(nullptr));
  const HWND bogus{0x7ffff1};
  layer.render(bogus);
  EXPECT_EQ(layer.window->width, 0);
  EXPECT_EQ(layer.window->height, 0);
  EXPECT_TRUE(logged(log, "SetParent(0x7ffff1) failed with code "));
  EXPECT_TRUE(logged(log, "GetWindowRect of hwndParent failed with code "));
  EXPECT_TRUE(layer.initialised);
}

// Targets of the engine's pool still taken or bound: a frame into a device context gives its target back.
int poolTargetsHeld(CWindowsPlugin& layer) {
  CFrameBufferObjects* pool = layer.vis->getFrameBuffers();
  int held = static_cast<int>(pool->boundBuffers.size());
  for (const auto& fb : pool->frameBuffers)
    for (const auto& rb : fb->renderBuffers) held += rb->isInUse();
  return held;
}

// Pixels of the render target a frame of this size draws into, as RGB rows from the top.
std::vector<std::array<int, 3>> targetPicture(CWindowsPlugin& layer, int width, int height) {
  layer.window->makeCurrent();
  CRenderBufferObject* target = layer.vis->getFrameBuffers()->getRenderBuffer(width, height, false, false);
  target->bind();
  std::vector<unsigned char> rgba(size_t(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  target->unbind();
  target->setUnused();
  std::vector<std::array<int, 3>> out;
  for (int y = height - 1; y >= 0; --y)
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &rgba[(size_t(y) * width + x) * 4];
      out.push_back({p[0], p[1], p[2]});
    }
  return out;
}

TEST_F(PluginLayer, RenderToDCCopiesAnUprightPictureOfTheRectangleSize) {
  ASSERT_TRUE(layer.init(nullptr));
  HostSurface surface(120, 90);
  HBITMAP previousBitmap{};
  const struct {
    int left, top, width, height;
    bool newBitmap;
  } cases[] = {{0, 0, 64, 48, true}, {0, 0, 64, 48, false}, {5, 7, 33, 17, true}, {2, 3, 50, 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::fill(surface.bits, surface.bits + size_t(dibStride(surface.width)) * surface.height, uint8_t{0x55});
    const int before = engine().framesIntoTarget;
    ASSERT_TRUE(layer.renderToDC(surface.dc, c.left, c.top, c.left + c.width, c.top + c.height));
    EXPECT_EQ(engine().framesIntoTarget, before + 1);
    EXPECT_EQ(poolTargetsHeld(layer), 0);
    EXPECT_FALSE(winIsWindowVisible(engineWindow())) << "drawn off screen";
    EXPECT_EQ(layer.window->width, c.width);
    EXPECT_EQ(layer.dibWidth, c.width);
    EXPECT_EQ(layer.dibHeight, c.height);
    EXPECT_EQ(layer.dibBitmap != previousBitmap, c.newBitmap);
    previousBitmap = layer.dibBitmap;

    auto want = targetPicture(layer, c.width, c.height);
    int mismatches = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        mismatches += surface.pixel(c.left + x, c.top + y) != want[size_t(y) * c.width + x];
    EXPECT_EQ(mismatches, 0);
    // Upright: green grows towards the top, red towards the right.
    auto topLeft = surface.pixel(c.left, c.top);
    auto bottomRight = surface.pixel(c.left + c.width - 1, c.top + c.height - 1);
    EXPECT_GT(topLeft[1], 200);
    EXPECT_LT(topLeft[0], 50);
    EXPECT_LT(bottomRight[1], 50);
    EXPECT_GT(bottomRight[0], 200);
    // Nothing outside the rectangle is touched.
    EXPECT_EQ(surface.pixel(c.left + c.width, c.top), (std::array<int, 3>{0x55, 0x55, 0x55}));
    if (c.left > 0) {
      EXPECT_EQ(surface.pixel(c.left - 1, c.top), (std::array<int, 3>{0x55, 0x55, 0x55}));
    }
    EXPECT_EQ(surface.pixel(c.left, c.top + c.height), (std::array<int, 3>{0x55, 0x55, 0x55}));
  }
}

// A host window or device context wider than the card draws (llvmpipe: 16384): the engine window,
// the frame and its copy take the card's size, from the host's top-left corner.
TEST_F(PluginLayer, HostWindowsBeyondTheCardAreDrawnAtTheCardsSizeAndContextsRefused) {
  HWND parent = host.createWindow(40000, 40, 0, 0);
  ASSERT_TRUE(layer.init(nullptr));
  layer.window->makeCurrent();
  const int limit = testsupport::cardDrawLimit();
  ASSERT_GT(limit, 0);
  ASSERT_LT(limit, 40000);
  ASSERT_TRUE(layer.render(parent));
  winSync();
  WinRect client;
  ASSERT_TRUE(winGetClientRect(engineWindow(), &client));
  EXPECT_EQ(client, (WinRect{0, 0, limit, 40}));
  EXPECT_EQ(layer.window->width, limit);
  EXPECT_EQ(layer.window->height, 40);
  // The window's own size reports are taken before the frames into the host's context.
  for (int i = 0; i < 3; ++i) {
    winSync();
    ASSERT_TRUE(layer.render(parent));
  }

  // A device context beyond the card is refused before anything is made (the player is told it
  // is out of memory), while one the card takes is drawn.
  HostSurface surface(64, 16);
  EXPECT_FALSE(layer.renderToDC(surface.dc, 0, 0, 40000, 16));
  EXPECT_EQ(layer.lastFrame(), PluginFrameResult::NoMemory);
  EXPECT_EQ(layer.dibBitmap, HBITMAP{});
  EXPECT_EQ(poolTargetsHeld(layer), 0);
  EXPECT_TRUE(layer.renderToDC(surface.dc, 0, 0, 64, 16));
  EXPECT_EQ(layer.dibWidth, 64);
  EXPECT_GT(surface.pixel(0, 0)[1], 200) << "the frame reached the host";
  EXPECT_FALSE(logged(log, "OpenGL Error"));
}

TEST_F(PluginLayer, EmptyOrInvertedRectanglesSkipTheFrameAndKeepTheEngine) {
  ASSERT_TRUE(layer.init(nullptr));
  HostSurface surface(16, 16);
  const int rects[][4] = {{0, 0, 0, 0}, {10, 10, 10, 50}, {10, 10, 50, 10}, {10, 10, 5, 5}, {0, 0, -8, 8}};
  for (const auto& r : rects) EXPECT_FALSE(layer.renderToDC(surface.dc, r[0], r[1], r[2], r[3]));
  EXPECT_EQ(frames(), 0);
  EXPECT_TRUE(layer.initialised);
  EXPECT_TRUE(layer.renderToDC(surface.dc, 0, 0, 16, 16));
  EXPECT_EQ(frames(), 1);
}

// A picture whose bitmap (over the bitmap limit of 64 MiB) or render target (over the card's
// largest) cannot be made is refused before anything is drawn or allocated: no frame, no target
// left in the pool, no bitmap kept, and the next ordinary picture is drawn.
TEST_F(PluginLayer, APictureThatCannotBeMadeIsRefusedBeforeAnythingIsAllocated) {
  ASSERT_TRUE(layer.init(nullptr));
  HostSurface surface(16, 16);
  ASSERT_TRUE(layer.renderToDC(surface.dc, 0, 0, 16, 16));
  ASSERT_NE(layer.dibBitmap, HBITMAP{});
  GLint card = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &card);
  const struct {
    int right, bottom;
    const char* logged;
  } cases[] = {
      {4800, 4700, "CreateDIBSection of 4800x4700 failed"},
      {20000, 20000, "no render target of 20000x20000"},
      {card + 1, 8, "no render target of"},
      {8, 2147483647, "no render target of 8x2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_FALSE(layer.renderToDC(surface.dc, 0, 0, c.right, c.bottom));
    EXPECT_EQ(layer.lastFrame(), PluginFrameResult::NoMemory);
    EXPECT_TRUE(logged(log, c.logged));
    EXPECT_TRUE(layer.initialised);
    EXPECT_EQ(layer.dibBitmap, HBITMAP{}) << "the kept bitmap is given back too";
    EXPECT_EQ(frames(), 1) << "no frame drawn for a picture that cannot be copied";
    EXPECT_EQ(layer.vis->getFrameBuffers()->frameBuffers.size(), 1u) << "only the 16x16 target";
  }
  EXPECT_TRUE(layer.renderToDC(surface.dc, 0, 0, 16, 16));
  EXPECT_EQ(layer.lastFrame(), PluginFrameResult::Drawn);
  EXPECT_GT(surface.pixel(0, 0)[1], 200);
}

TEST_F(PluginLayer, KeepAliveFramesStartAfterAFifthOfASecondAndStopWhenTheHostRendersAgain) {
  layer.useTimer = true;
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(HWND{}));  // the host's frame at t0
  const uint32_t t0 = host.clock.now();
  // The timer ticks every 50 ms from the start; record when each timer frame happens.
  std::vector<uint32_t> frameTimes;
  int seen = frames();
  auto watch = [&](uint32_t ms) {
    for (uint32_t i = 0; i < ms; i += 5) {
      host.runFor(5, 5);
      if (frames() != seen) {
        seen = frames();
        frameTimes.push_back(host.clock.now() - t0);
      }
    }
  };
  watch(400);
  ASSERT_GE(frameTimes.size(), 3u);
  EXPECT_GE(frameTimes[0], 200u);
  EXPECT_LT(frameTimes[0], 250u) << "the first tick at least 0.2 s after the host's frame";
  for (size_t i = 1; i < frameTimes.size(); ++i) EXPECT_EQ(frameTimes[i] - frameTimes[i - 1], 50u);
  EXPECT_EQ(engine().silentBlocks, int(frameTimes.size())) << "one silent block per timer frame";
  EXPECT_TRUE(layer.timerRendered);

  // The host renders again: timer frames wait another 0.2 s.
  ASSERT_TRUE(layer.render(HWND{}));
  EXPECT_FALSE(layer.timerRendered);
  const int afterHost = frames();
  host.runFor(150, 5);
  EXPECT_EQ(frames(), afterHost);
  host.runFor(100, 5);
  EXPECT_GT(frames(), afterHost);
}

TEST_F(PluginLayer, WithoutUseTimerNoTimerRunsAndTimerCallsDoNothing) {
  const int timersBefore = PluginTestHost::timerCount();
  ASSERT_TRUE(layer.init(nullptr));
  EXPECT_EQ(PluginTestHost::timerCount(), timersBefore);
  host.runFor(1000, 50);
  CWindowsPlugin::onTimer(&layer);
  CWindowsPlugin::onTimer(nullptr);
  EXPECT_EQ(frames(), 0);
}

TEST_F(PluginLayer, AFailedStartFreesWhatItBuiltAndALaterStartSucceeds) {
  const int timersBefore = PluginTestHost::timerCount();
  layer.useTimer = true;
  for (int failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    testEngineControl().failAt = failAt;
    EXPECT_FALSE(layer.init(nullptr));
    winSync();
    EXPECT_FALSE(layer.initialised);
    EXPECT_EQ(layer.vis, nullptr);
    EXPECT_EQ(layer.window, nullptr);
    EXPECT_EQ(layer.sound, nullptr);
    EXPECT_EQ(PluginTestHost::timerCount(), timersBefore);
    EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore);
    EXPECT_EQ(testEngineControl().destroyed, testEngineControl().built);
    EXPECT_TRUE(logged(log, "the engine did not start"));
  }
  pluginSetEngineFactory([](const std::string&, CGLWin_win&, SndIn&) { return std::unique_ptr<IPluginEngine>(); });
  testEngineControl().failAt = 0;
  EXPECT_FALSE(layer.init(nullptr));
  EXPECT_TRUE(logged(log, "the engine could not be built"));
  pluginSetEngineFactory(&testPluginEngineFactory);
  ASSERT_TRUE(layer.init(nullptr));
  EXPECT_EQ(PluginTestHost::timerCount(), timersBefore + 1);
  EXPECT_TRUE(layer.render(HWND{}));
}

TEST_F(PluginLayer, AFatalErrorInAFrameStopsTheEngineWithoutLeavingTheLayer) {
  HostSurface surface(16, 16);
  for (bool toDC : {false, true}) {
    SCOPED_TRACE(toDC);
    ASSERT_TRUE(layer.init(nullptr));
    testEngineControl().fatalInFrame = true;
    EXPECT_FALSE(toDC ? layer.renderToDC(surface.dc, 0, 0, 16, 16) : layer.render(HWND{}));
    EXPECT_FALSE(layer.initialised);
    EXPECT_EQ(layer.vis, nullptr);
    EXPECT_TRUE(logged(log, "fatal error in a frame"));
    testEngineControl().fatalInFrame = false;
  }
  ASSERT_TRUE(layer.init(nullptr));
  EXPECT_TRUE(layer.render(HWND{}));
}

TEST_F(PluginLayer, AHostWindowDestroyedUnderTheEngineStopsItsFramesButNotTheHost) {
  HWND parent = host.createWindow(100, 80);
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(parent));
  host.destroyWindow(parent);
  host.pump();
  EXPECT_FALSE(winIsWindow(engineWindow())) << "a child window dies with its parent";
  EXPECT_FALSE(layer.render(parent));
  EXPECT_FALSE(layer.render(HWND{}));
  HostSurface surface(8, 8);
  EXPECT_FALSE(layer.renderToDC(surface.dc, 0, 0, 8, 8));
  EXPECT_EQ(frames(), 1);
  int warnings = 0;
  for (const std::string& line : log.lines()) warnings += line.find("the engine window is gone") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  layer.kill();
  ASSERT_TRUE(layer.init(nullptr));
  HWND next = host.createWindow(90, 70);
  EXPECT_TRUE(layer.render(next));
}

// The host destroyed its window with the engine window inside and hands over another one: the
// engine starts again in it (same base folder, same key host); a window that is gone too does not.
TEST_F(PluginLayer, ANewHostWindowAfterTheEngineWindowDiedStartsTheEngineAgainInIt) {
  HWND parent = host.createWindow(100, 80);
  HWND keyHost = host.createWindow(10, 10);
  ASSERT_TRUE(layer.init("base-a"));
  layer.window->keyHost = keyHost;
  ASSERT_TRUE(layer.render(parent));
  host.destroyWindow(parent);
  EXPECT_TRUE(layer.windowLost());
  EXPECT_FALSE(layer.render(parent)) << "the old window is gone too";
  EXPECT_EQ(layer.lastFrame(), PluginFrameResult::NoWindow);
  EXPECT_EQ(testEngineControl().built, 1);

  HWND next = host.createWindow(90, 70);
  ASSERT_TRUE(layer.render(next));
  EXPECT_EQ(layer.lastFrame(), PluginFrameResult::Drawn);
  EXPECT_EQ(testEngineControl().built, 2);
  EXPECT_EQ(testEngineControl().destroyed, 1);
  EXPECT_EQ(testEngineControl().lastBaseDir, "base-a/");
  EXPECT_EQ(layer.window->keyHost, keyHost);
  EXPECT_FALSE(layer.windowLost());
  winSync();
  EXPECT_EQ(PluginTestHost::xParent(engineWindow()), winHandleValue(next));
  EXPECT_EQ(PluginTestHost::xGeometry(engineWindow()), (WinRect{0, 0, 90, 70}));
  EXPECT_TRUE(layer.render(next));
  EXPECT_EQ(frames(), 2) << "the new engine's frames";
  EXPECT_TRUE(logged(log, "the engine starts again"));
}

TEST_F(PluginLayer, FullScreenAddsAndRemovesTheChildStyleOnly) {
  HWND parent = host.createWindow(100, 80);
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(parent));
  layer.setFullscreen(true);
  EXPECT_EQ(PluginTestHost::style(engineWindow()), kPluginWmpChildStyle | WS_CHILD);
  layer.setFullscreen(false);
  EXPECT_EQ(PluginTestHost::style(engineWindow()), kPluginWmpChildStyle);
}

TEST_F(PluginLayer, TheHostAnswersSentMessagesAndRecordsPostedOnes) {
  HWND parent = host.createWindow(100, 80);
  host.answer = [](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
    return message == WM_USER && lParam == 0 ? 0x2900 : 0;
  };
  EXPECT_EQ(winSendMessage(parent, WM_USER, 0, 0), 0x2900);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].message, UINT(WM_USER));
  // The engine window hands the characters it does not keep to its key host.
  ASSERT_TRUE(layer.init(nullptr));
  ASSERT_TRUE(layer.render(parent));
  layer.window->keyHost = parent;
  winSendMessage(engineWindow(), WM_CHAR, 'x', 0);
  winSendMessage(engineWindow(), WM_CHAR, 's', 0);
  host.pump();
  ASSERT_EQ(host.posted.size(), 1u);
  EXPECT_EQ(host.posted[0].hwnd, parent);
  EXPECT_EQ(host.posted[0].message, UINT(WM_CHAR));
  EXPECT_EQ(host.posted[0].wParam, WPARAM('x'));
}

// The read-back alone: a target at an odd width read into padded bottom-up BGR rows.
TEST_F(PluginLayer, DibReadPixelsGivesBottomUpBgrRowsPaddedToFourBytes) {
  ASSERT_TRUE(layer.init(nullptr));
  const int width = 7, height = 5;
  layer.window->makeCurrent();
  CRenderBufferObject* target = layer.vis->getFrameBuffers()->getRenderBuffer(width, height, false, false);
  ASSERT_NE(target, nullptr);
  target->bind();
  glEnable(GL_SCISSOR_TEST);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      glScissor(x, y, 1, 1);
      glClearColor(x * 30 / 255.0f, y * 50 / 255.0f, (x + y) * 10 / 255.0f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
    }
  glDisable(GL_SCISSOR_TEST);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  const int64_t stride = dibStride(width);
  EXPECT_EQ(stride, 24);
  std::vector<uint8_t> bits(size_t(stride * height) + 16, 0xEE);
  dibReadPixels(width, height, bits.data());
  GLint alignment = 0;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 1) << "the caller's alignment is restored";
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  target->unbind();
  target->setUnused();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &bits[size_t(y * stride + x * 3)];
      EXPECT_NEAR(p[2], x * 30, 1) << x << "," << y;
      EXPECT_NEAR(p[1], y * 50, 1) << x << "," << y;
      EXPECT_NEAR(p[0], (x + y) * 10, 1) << x << "," << y;
    }
  }
  for (size_t i = size_t(stride * height); i < bits.size(); ++i) EXPECT_EQ(bits[i], 0xEE) << "past the end";
}

// The layer with the visualiser itself: an empty base folder (no content), frames into a host
// window and into a device context, and a stop that writes the settings and leaves nothing open.
TEST_F(PluginLayer, TheVisualiserRunsInsideTheHostAndStopsCleanly) {
  pluginSetEngineFactory(nullptr);
  fs::remove_all("real");
  fs::create_directories("real");
  const std::string base = fs::absolute("real").string();
  const int timersBefore = PluginTestHost::timerCount();
  HWND parent = host.createWindow(200, 150);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(layer.init(base.c_str()));
    EXPECT_TRUE(fs::exists("real/log.txt")) << "the log is written into the base folder";
    for (int i = 0; i < 3; ++i) {
      host.clock.advance(20);
      EXPECT_TRUE(layer.render(parent));
    }
    winSync();
    EXPECT_EQ(PluginTestHost::xParent(engineWindow()), winHandleValue(parent));
    EXPECT_LT(layer.vis->secondsSinceLastFrame(), 0.2f);
    HostSurface surface(320, 240);
    std::fill(surface.bits, surface.bits + size_t(dibStride(320)) * 240, uint8_t{0x55});
    EXPECT_TRUE(layer.renderToDC(surface.dc, 0, 0, 320, 240));
    EXPECT_NE(surface.pixel(160, 120), (std::array<int, 3>{0x55, 0x55, 0x55})) << "the frame reached the context";
    if (cycle == 0) savePicture(surface, "visualiser_in_dc.png");
    // Winamp's keep-alive: with the host silent, timer frames keep the visualiser's clock running.
    layer.kill();
    glwinSetDeliverable(GLWIN_WINAMP);
    layer.useTimer = true;
    ASSERT_TRUE(layer.init(base.c_str()));
    ASSERT_TRUE(layer.render(HWND{}));
    host.runFor(150, 10);
    EXPECT_GE(layer.vis->secondsSinceLastFrame(), 0.14f) << "no timer frame before 0.2 s";
    host.runFor(200, 10);
    EXPECT_TRUE(layer.timerRendered);
    EXPECT_LT(layer.vis->secondsSinceLastFrame(), 0.06f) << "a timer frame at each tick";
    layer.useTimer = false;
    glwinSetDeliverable(GLWIN_WMP);
    layer.kill();
    winSync();
    EXPECT_EQ(PluginTestHost::timerCount(), timersBefore);
    EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1);  // the host's window
    EXPECT_TRUE(fs::exists("real/settings.js"));
  }
}

}  // namespace

namespace {

// The engine's data folder renamed while it runs, a new folder made at its old path: the engine
// goes on in the folder it started in (its log, the settings saved as it stops); the new one stays
// empty.
TEST_F(PluginLayer, ARenamedDataFolderIsFollowedAndANewOneAtItsPathIsNeverTouched) {
  pluginSetEngineFactory(nullptr);
  const fs::path dir = fs::absolute("plugin_renamed"), moved = fs::absolute("plugin_renamed.moved");
  fs::remove_all(dir);
  fs::remove_all(moved);
  fs::create_directories(dir);
  HWND parent = host.createWindow(200, 150);
  ASSERT_TRUE(layer.init(dir.string().c_str()));
  host.clock.advance(20);
  ASSERT_TRUE(layer.render(parent));
  fs::rename(dir, moved);
  fs::create_directories(dir);
  host.clock.advance(20);
  EXPECT_TRUE(layer.render(parent));
  layer.kill();
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::exists(moved / "settings.js"));
  EXPECT_TRUE(fs::exists(moved / "log.txt"));
}

}  // namespace
