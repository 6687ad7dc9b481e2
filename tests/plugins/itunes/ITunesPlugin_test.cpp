// The visual plug-in's handler with the plug-in test host as the player, under Xvfb: registration
// through the entry point, every message's result, log line and frame, the waveform as sound
// blocks, the engine window leaving the player's window on 'hide', one instance per process, the
// queue cap while nothing draws, and failures that must not reach the player.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ITunesPlugin.h"
#include "graphics/GLWinProc.h"
#include "graphics/LogCapture.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "support/PluginTestEngine.h"
#include "support/PluginTestHost.h"

namespace {

namespace fs = std::filesystem;

// What the player's callback received.
struct Registration {
  int calls = 0;
  void* hostValue = nullptr;
  uint32_t message = 0;
  ItunesRegistration block{};
};
Registration g_registration;
int g_callbackResult = 0;

int playerCallback(void* hostValue, uint32_t message, void* record) {
  ++g_registration.calls;
  g_registration.hostValue = hostValue;
  g_registration.message = message;
  std::memcpy(&g_registration.block, record, sizeof g_registration.block);
  return g_callbackResult;
}

// A render record whose two rows hold `left` and `right` in the samples that count, and other
// bytes in the first byte and the samples that do not.
struct Render {
  Render(uint8_t left, uint8_t right) {
    data.waveformChannels = 77;
    std::fill(std::begin(data.waveform[0]), std::end(data.waveform[0]), uint8_t(3));
    std::fill(std::begin(data.waveform[1]), std::end(data.waveform[1]), uint8_t(250));
    std::fill_n(data.waveform[0], SND_BLOCK_FRAMES, left);
    std::fill_n(data.waveform[1], SND_BLOCK_FRAMES, right);
    record.data = &data;
  }
  ItunesRenderData data{};
  ItunesRenderRecord record{};
};

class ITunesPlugin : public ::testing::Test {
protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "the plug-in tests need an X server: run them under xvfb-run";
    ASSERT_NE(winGetDesktopWindow(), HWND{}) << "cannot open DISPLAY " << display;
    scope.emplace(GLWIN_STANDALONE);  // 'init' makes it the iTunes plug-in
    g_registration = Registration{};
    windowsBefore = PluginTestHost::topLevelWindowCount();
  }
  void TearDown() override {
    if (instance) {
      EXPECT_EQ(send(kItunesVisCleanup), kItunesOk);
    }
    itunesFailAllocationsForTests(false);
    scope.reset();
  }

  // 'init' for a new instance; its result.
  int create(void** into = nullptr) {
    ItunesVisInitRecord record{};
    record.instance = reinterpret_cast<void*>(uintptr_t{0xBAD});
    int result = itunesHandler(kItunesVisInit, &record, nullptr);
    (into ? *into : instance) = record.instance;
    return result;
  }
  int send(uint32_t message, void* record = nullptr) {
    int result = itunesHandler(message, record, instance);
    if (message == kItunesVisCleanup && result == kItunesOk) instance = nullptr;
    return result;
  }
  int sendWindow(uint32_t message, HWND window) {
    ItunesWindowRecord record{reinterpret_cast<void*>(uintptr_t(winHandleValue(window)))};
    return send(message, &record);
  }
  int render(uint8_t left = 128, uint8_t right = 128) {
    Render r(left, right);
    return send(kItunesVisRender, &r.record);
  }

  CITunesInstance& self() const { return *static_cast<CITunesInstance*>(instance); }
  int frames() const { return PluginTestHost::frameCount(self().layer); }
  int queued() const { return PluginTestHost::soundQueueLength(self().layer); }
  HWND engineWindow() const { return PluginTestHost::engineWindow(self().layer); }

  LogCapture log;
  PluginTestHost host;
  std::optional<TestEngineScope> scope;
  void* instance = nullptr;
  int windowsBefore = 0;
};

TEST_F(ITunesPlugin, EntryPointRegistersOneVisualPluginThroughThePlayersCallback) {
  int hostValue = 0;
  g_callbackResult = 1234;
  ItunesMainInitRecord init{};
  init.hostValue = &hostValue;
  init.hostCallback = &playerCallback;
  EXPECT_EQ(iTunesPluginMain(kItunesMainInit, &init, nullptr), 1234) << "the callback's result";
  ASSERT_EQ(g_registration.calls, 1);
  EXPECT_EQ(g_registration.hostValue, &hostValue);
  EXPECT_EQ(g_registration.message, 0x72766973u);

  const ItunesRegistration& b = g_registration.block;
  EXPECT_EQ(b.formatMajor, 10u);
  EXPECT_EQ(b.formatMinor, 5u);
  EXPECT_EQ(b.blockSize, sizeof(ItunesRegistration));
  EXPECT_EQ(b.name[0], 19);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.name + 1), 19), "Vireluma Visualizer");
  EXPECT_TRUE(std::all_of(b.name + 20, b.name + 64, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(b.options, 0x28u);
  EXPECT_EQ(b.creator, 0x4B575A37u);
  EXPECT_EQ(b.versionMajor, 1);
  EXPECT_EQ(b.versionMinor, 0x43);
  EXPECT_EQ(b.versionStage, 0x80);
  EXPECT_EQ(b.versionNonRelease, 0);
  EXPECT_EQ(b.handler, &itunesHandler);
  EXPECT_EQ(b.handlerValue, nullptr);
  EXPECT_EQ(b.dataInterval, 0xFFFFFFFFu);
  EXPECT_EQ(b.waveformChannels, 2u);
  EXPECT_EQ(b.spectrumChannels, 2u);
  EXPECT_EQ(b.minWidth, 64);
  EXPECT_EQ(b.minHeight, 64);
  EXPECT_EQ(b.maxWidth, 32767);
  EXPECT_EQ(b.maxHeight, 32767);
  EXPECT_TRUE(std::all_of(std::begin(b.reserved), std::end(b.reserved), [](uint8_t c) { return c == 0; }));

  // 'clr ' answers 0 and does nothing else; the player's own request and anything unknown -4.
  EXPECT_EQ(iTunesPluginMain(kItunesMainCleanup, nullptr, nullptr), 0);
  EXPECT_EQ(iTunesPluginMain(kItunesRegisterVisual, &init, nullptr), -4);
  EXPECT_EQ(iTunesPluginMain(itunesCode("abcd"), &init, nullptr), -4);
  EXPECT_EQ(iTunesPluginMain(kItunesMainInit, nullptr, nullptr), kItunesParamError) << "no record to register from";
  EXPECT_EQ(g_registration.calls, 1);
  EXPECT_EQ(testEngineControl().built, 0) << "registering starts no engine";
}

TEST_F(ITunesPlugin, MessageSequencesDrawQueueAndLogAsTheTableSays) {
  HWND player = host.createWindow(160, 120);
  const char* const kNone = nullptr;
  struct Step {
    uint32_t message;
    int result, frames, queue;
    const char* logLine;
  };
  // Render messages bring one block each; a frame takes every queued block.
  const Step steps[] = {
      {kItunesVisRender, 0, 0, 1, kNone},  // no window yet: queued, not drawn
      {kItunesVisStop, 0, 0, 1, "iTunes: kVisualPluginStopMessage\n"},
      {kItunesVisUpdate, 0, 0, 1, kNone},
      {kItunesVisShow, 0, 0, 1, "iTunes: kVisualPluginShowWindowMessage\n"},
      {kItunesVisRender, 0, 1, 0, kNone},
      {kItunesVisRender, 0, 2, 0, kNone},
      {kItunesVisRender, 0, 3, 0, kNone},
      {kItunesVisPlay, 0, 3, 0, "iTunes: kVisualPluginPlayMessage\n"},
      {kItunesVisIdle, 0, 3, 0, kNone},  // playing: idle does not draw
      {kItunesVisRender, 0, 4, 0, kNone},
      {kItunesVisPause, 0, 5, 0, kNone},
      {kItunesVisIdle, 0, 6, 0, kNone},  // paused: idle draws
      {kItunesVisUnpause, 0, 6, 0, kNone},
      {kItunesVisIdle, 0, 6, 0, kNone},
      {kItunesVisUpdate, 0, 7, 0, kNone},
      {kItunesVisEvent, 0, 7, 0, "EVENT\n"},
      {kItunesVisChangeTrack, 0, 7, 0, kNone},
      {kItunesVisEnable, 0, 7, 0, kNone},
      {kItunesVisDisable, 0, 7, 0, kNone},
      {kItunesVisSetPosition, 0, 7, 0, kNone},
      {itunesCode("zzzz"), -4, 7, 0, kNone},
      {kItunesVisHide, 0, 7, 0, "iTunes: kVisualPluginHideWindowMessage\n"},
      {kItunesVisRender, 0, 7, 1, kNone},  // hidden: sound queues, nothing draws
      {kItunesVisUpdate, 0, 7, 1, kNone},
      {kItunesVisPause, 0, 7, 1, kNone},
      {kItunesVisIdle, 0, 7, 1, kNone},
      {kItunesVisSetWindow, 0, 8, 0, "iTunes: kVisualPluginSetWindowMessage\n"},
      {kItunesVisRender, 0, 8, 1, kNone},  // a window, but not shown: render does not draw
      {kItunesVisStop, 0, 9, 0, "iTunes: kVisualPluginStopMessage\n"},
      {kItunesVisShow, 0, 9, 0, "iTunes: kVisualPluginShowWindowMessage\n"},
      {kItunesVisRender, 0, 10, 0, kNone},
  };
  ASSERT_EQ(create(), kItunesOk);
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(self().layer.initialised);
  EXPECT_FALSE(self().playing || self().shown);
  EXPECT_EQ(self().hostWindow, HWND{});
  EXPECT_EQ(testEngineControl().lastBaseDir, fs::absolute("default").string() + "/") << "the default base folder";
  EXPECT_EQ(glwinDeliverable(), GLWIN_ITUNES);
  EXPECT_FALSE(winIsWindowVisible(engineWindow())) << "hidden until the first frame";

  int row = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << row++ << " '" << char(s.message >> 24) << char(s.message >> 16)
                                    << char(s.message >> 8) << char(s.message) << "'");
    const size_t before = log.lines().size();
    int result = s.message == kItunesVisRender ? render()
                 : s.message == kItunesVisShow || s.message == kItunesVisSetWindow ? sendWindow(s.message, player)
                                                                                    : send(s.message);
    EXPECT_EQ(result, s.result);
    EXPECT_EQ(frames(), s.frames);
    EXPECT_EQ(queued(), s.queue);
    const std::vector<std::string> all = log.lines();
    std::vector<std::string> lines(all.begin() + long(before), all.end());
    if (s.logLine)
      EXPECT_EQ(lines, std::vector<std::string>{s.logLine});
    else
      EXPECT_TRUE(lines.empty()) << lines.front();
  }
  EXPECT_EQ(PluginTestHost::engine(self().layer)->blocksTaken, 8) << "every render message's block";

  const size_t before = log.lines().size();
  EXPECT_EQ(send(kItunesVisCleanup), kItunesOk);
  EXPECT_EQ(instance, nullptr);
  ASSERT_GT(log.lines().size(), before);
  EXPECT_EQ(log.lines()[before], "iTunes: kVisualPluginCleanupMessage\n") << "first, then the engine's own lines";
  EXPECT_EQ(testEngineControl().destroyed, 1);
  winSync();
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "only the player's window is left";
}

TEST_F(ITunesPlugin, WaveformBytesBecomeSamplesOfOneBlock) {
  const struct {
    uint8_t byte;
    int16_t sample;
  } cases[] = {{128, 0}, {0, -32768}, {255, 32767}, {191, 32256}, {64, -32768}, {63, -32768},
               {65, -32256}, {127, -512}, {129, 512}, {192, 32767}};
  ASSERT_EQ(create(), kItunesOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    EXPECT_EQ(itunesSample(c.byte), c.sample);
    // Left row `byte`, right row its mirror; the first byte and samples 256-511 are other values.
    ASSERT_EQ(render(c.byte, uint8_t(255 - c.byte)), kItunesOk);
    ASSERT_EQ(queued(), 1);
    std::unique_ptr<SndBlock> block = self().layer.sound->pop();
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(std::begin(block->left), std::end(block->left), [&](int16_t s) { return s == c.sample; }));
    const int16_t mirror = itunesSample(uint8_t(255 - c.byte));
    EXPECT_TRUE(std::all_of(std::begin(block->right), std::end(block->right), [&](int16_t s) { return s == mirror; }));
  }
  // Without a running engine the block is not kept.
  self().layer.kill();
  EXPECT_EQ(render(0, 0), kItunesOk);
  EXPECT_EQ(self().layer.sound, nullptr);
}

TEST_F(ITunesPlugin, HideTakesTheEngineWindowOutHiddenAndEmptyUntilTheNextShow) {
  HWND player = host.createWindow(200, 150);
  ASSERT_EQ(create(), kItunesOk);
  ASSERT_EQ(sendWindow(kItunesVisShow, player), kItunesOk);
  ASSERT_EQ(send(kItunesVisUpdate), kItunesOk);
  winSync();
  const HWND engineWnd = engineWindow();
  EXPECT_EQ(winGetParent(engineWnd), player);
  EXPECT_EQ(PluginTestHost::xParent(engineWnd), winHandleValue(player));
  EXPECT_TRUE(winIsWindowVisible(engineWnd));
  EXPECT_EQ(PluginTestHost::style(engineWnd) & (WS_CHILD | WS_POPUP | WS_CAPTION | WS_THICKFRAME), WS_CHILD);
  WinRect rect;
  ASSERT_TRUE(winGetClientRect(engineWnd, &rect));
  EXPECT_EQ(rect, (WinRect{0, 0, 200, 150}));

  ASSERT_EQ(send(kItunesVisHide), kItunesOk);
  winSync();
  EXPECT_EQ(winGetParent(engineWnd), HWND{});
  EXPECT_EQ(PluginTestHost::xParent(engineWnd), PluginTestHost::xRoot());
  EXPECT_FALSE(winIsWindowVisible(engineWnd));
  EXPECT_FALSE(self().layer.window->isVisible());
  ASSERT_TRUE(winGetWindowRect(engineWnd, &rect));
  EXPECT_EQ(rect.width(), 0);
  EXPECT_EQ(rect.height(), 0);
  EXPECT_FALSE(log.contains("SetParent(0) failed with code 0\n"));
  // The player may destroy its window now; the engine window is not inside it.
  host.destroyWindow(player);
  EXPECT_TRUE(winIsWindow(engineWnd));

  // The next show puts it into the new window at that window's size.
  HWND second = host.createWindow(120, 90, 300, 40);
  ASSERT_EQ(sendWindow(kItunesVisShow, second), kItunesOk);
  ASSERT_EQ(render(), kItunesOk);
  winSync();
  EXPECT_EQ(PluginTestHost::xParent(engineWnd), winHandleValue(second));
  EXPECT_TRUE(winIsWindowVisible(engineWnd));
  ASSERT_TRUE(winGetClientRect(engineWnd, &rect));
  EXPECT_EQ(rect, (WinRect{0, 0, 120, 90}));
  EXPECT_EQ(frames(), 2);
}

TEST_F(ITunesPlugin, ASecondInstanceIsRefusedWhileTheFirstOwnsTheEngine) {
  HWND player = host.createWindow(100, 80);
  ASSERT_EQ(create(), kItunesOk);
  void* second = nullptr;
  const size_t before = log.lines().size();
  EXPECT_EQ(create(&second), kItunesBusy);
  EXPECT_EQ(second, nullptr) << "the player gets no instance back";
  ASSERT_EQ(log.lines().size(), before + 1);
  EXPECT_NE(log.lines().back().find("second visual plug-in instance is refused"), std::string::npos);
  EXPECT_EQ(testEngineControl().built, 1);
  // Messages for the refused instance (null) or a stranger change nothing.
  EXPECT_EQ(itunesHandler(kItunesVisRender, nullptr, nullptr), kItunesParamError);
  int stranger = 0;
  EXPECT_EQ(itunesHandler(kItunesVisCleanup, nullptr, &stranger), kItunesParamError);
  EXPECT_EQ(itunesHandler(itunesCode("what"), nullptr, nullptr), kItunesUnimplemented);

  // The first goes on; once it is gone a new instance may start.
  ASSERT_EQ(sendWindow(kItunesVisSetWindow, player), kItunesOk);
  EXPECT_EQ(frames(), 1);
  ASSERT_EQ(send(kItunesVisCleanup), kItunesOk);
  ASSERT_EQ(create(), kItunesOk);
  EXPECT_EQ(testEngineControl().built, 2);
  ASSERT_EQ(sendWindow(kItunesVisSetWindow, player), kItunesOk);
  EXPECT_EQ(frames(), 1);
}

// Messages from another thread are refused with one line in log.txt, however many come; a new
// instance says it once again.
TEST_F(ITunesPlugin, MessagesFromAnotherThreadAreLoggedOnce) {
  auto wrongThreadLines = [&] {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.find("from a thread other than the engine's") != std::string::npos;
    return n;
  };
  auto sendFromAnotherThread = [&](int times) {
    std::vector<int> answers;
    std::thread([&] {
      for (int i = 0; i < times; ++i) {
        answers.push_back(render());
        answers.push_back(send(kItunesVisHide));
      }
    }).join();
    return answers;
  };
  HWND player = host.createWindow(100, 80);
  ASSERT_EQ(create(), kItunesOk);
  ASSERT_EQ(sendWindow(kItunesVisSetWindow, player), kItunesOk);
  EXPECT_EQ(sendFromAnotherThread(20), std::vector<int>(40, kItunesWrongThread));
  EXPECT_EQ(wrongThreadLines(), 1);
  EXPECT_EQ(render(), kItunesOk) << "the engine's thread goes on";

  ASSERT_EQ(send(kItunesVisCleanup), kItunesOk);
  ASSERT_EQ(create(), kItunesOk);
  EXPECT_EQ(sendFromAnotherThread(5), std::vector<int>(10, kItunesWrongThread));
  EXPECT_EQ(wrongThreadLines(), 2) << "once more for the new instance";
}

TEST_F(ITunesPlugin, QueueKeepsTheNewestBlocksWhileNothingDraws) {
  HWND player = host.createWindow(100, 80);
  ASSERT_EQ(create(), kItunesOk);
  // Block i carries byte 100 + i: the kept ones are the last 32.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(render(uint8_t(100 + i)), kItunesOk);
  EXPECT_EQ(queued(), kItunesQueueCap);
  EXPECT_EQ(self().layer.sound->pop()->left[0], itunesSample(uint8_t(100 + 100 - kItunesQueueCap)));

  ASSERT_EQ(sendWindow(kItunesVisShow, player), kItunesOk);
  ASSERT_EQ(send(kItunesVisUpdate), kItunesOk);
  EXPECT_EQ(PluginTestHost::engine(self().layer)->blocksTaken, kItunesQueueCap - 1) << "one frame, the capped backlog";
  EXPECT_EQ(queued(), 0);

  ASSERT_EQ(send(kItunesVisHide), kItunesOk);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(render(), kItunesOk);
  EXPECT_EQ(queued(), kItunesQueueCap);
  ASSERT_EQ(sendWindow(kItunesVisShow, player), kItunesOk);
  ASSERT_EQ(render(), kItunesOk);
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(PluginTestHost::engine(self().layer)->blocksTaken, 2 * kItunesQueueCap - 1);
}

TEST_F(ITunesPlugin, FailuresAreAnsweredAndNeverReachThePlayer) {
  // No memory for the instance: -108 and nothing built.
  itunesFailAllocationsForTests(true);
  EXPECT_EQ(create(), kItunesNoMemory);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(testEngineControl().built, 0);
  itunesFailAllocationsForTests(false);
  EXPECT_EQ(itunesHandler(kItunesVisInit, nullptr, nullptr), kItunesParamError) << "no record to answer in";

  // An engine that cannot start: the instance exists, draws nothing, and goes.
  HWND player = host.createWindow(100, 80);
  testEngineControl().failAt = 2;
  ASSERT_EQ(create(), kItunesOk);
  EXPECT_FALSE(self().layer.initialised);
  EXPECT_EQ(sendWindow(kItunesVisShow, player), kItunesOk);
  EXPECT_EQ(render(), kItunesOk);
  EXPECT_EQ(send(kItunesVisHide), kItunesOk);
  EXPECT_EQ(send(kItunesVisCleanup), kItunesOk);

  // A fatal error in a frame stops the engine; the messages still answer.
  testEngineControl().failAt = 0;
  testEngineControl().fatalInFrame = true;
  ASSERT_EQ(create(), kItunesOk);
  EXPECT_EQ(sendWindow(kItunesVisSetWindow, player), kItunesOk);
  EXPECT_FALSE(self().layer.initialised);
  EXPECT_EQ(sendWindow(kItunesVisShow, player), kItunesOk);
  EXPECT_EQ(render(), kItunesOk);
  EXPECT_EQ(send(kItunesVisUpdate), kItunesOk);
  EXPECT_EQ(send(kItunesVisCleanup), kItunesOk);
  winSync();
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1);
}

// The player's thread sends the cleanup while another thread keeps sending messages to the same
// instance: the other thread is refused before the cleanup (wrong thread) and after it (no such
// instance), and never reaches into the instance being freed.
TEST_F(ITunesPlugin, ACleanupRacingAnotherThreadsMessagesFreesNothingInUse) {
  int refusedBefore = 0, refusedAfter = 0;
  for (int round = 0; round < 300 && (refusedBefore < 3 || refusedAfter < 3); ++round) {
    ASSERT_EQ(create(), kItunesOk);
    void* shared = instance;
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> other{0}, wrongThread{0}, noInstance{0};
    std::thread stranger([&] {
      Render r(200, 60);
      while (!go) std::this_thread::yield();
      do {
        for (int answer : {itunesHandler(kItunesVisRender, &r.record, shared), itunesHandler(kItunesVisIdle, nullptr, shared),
                           itunesHandler(kItunesVisCleanup, nullptr, shared)}) {
          if (answer == kItunesWrongThread) ++wrongThread;
          else if (answer == kItunesParamError) ++noInstance;
          else ++other;
        }
      } while (!done);
    });
    go = true;
    EXPECT_EQ(send(kItunesVisCleanup), kItunesOk);
    done = true;
    stranger.join();
    EXPECT_EQ(other, 0) << "round " << round;
    refusedBefore += wrongThread > 0;
    refusedAfter += noInstance > 0;
  }
  EXPECT_EQ(testEngineControl().built, testEngineControl().destroyed);
}

// Two threads send 'init' at once: one gets the instance, the other is told the engine is taken.
TEST_F(ITunesPlugin, OfTwoThreadsStartingAtOnceOneGetsTheInstance) {
  for (int round = 0; round < 60; ++round) {
    std::atomic<int> ready{0};
    int results[2] = {-1, -1};
    auto starter = [&](int i) {
      ItunesVisInitRecord record{};
      ++ready;
      while (ready < 2) std::this_thread::yield();
      results[i] = itunesHandler(kItunesVisInit, &record, nullptr);
      ++ready;
      while (ready < 4) std::this_thread::yield();
      // The one that got it ends it on its own thread.
      if (results[i] == kItunesOk) results[i] = itunesHandler(kItunesVisCleanup, nullptr, record.instance) == kItunesOk ? 0 : -2;
    };
    std::thread first(starter, 0), second(starter, 1);
    first.join();
    second.join();
    ASSERT_EQ(std::count(results, results + 2, kItunesOk), 1) << "round " << round;
    ASSERT_EQ(std::count(results, results + 2, kItunesBusy), 1) << "round " << round;
  }
  EXPECT_EQ(testEngineControl().built, testEngineControl().destroyed);
}

// The thread that made the instance ends without a cleanup: its engine stops as it ends, messages
// to the old instance are refused, and a new instance on any thread starts and draws.
TEST_F(ITunesPlugin, AnInstanceWhoseThreadEndedGivesWayToANewOneThatDraws) {
  void* orphan = nullptr;
  std::thread([&] { EXPECT_EQ(create(&orphan), kItunesOk); }).join();
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(testEngineControl().built, 1);
  EXPECT_EQ(testEngineControl().destroyed, 1) << "stopped as its thread ended";
  ASSERT_EQ(create(), kItunesOk);
  EXPECT_EQ(itunesHandler(kItunesVisIdle, nullptr, orphan), kItunesParamError);
  HWND window = host.createWindow(64, 48);
  ASSERT_EQ(sendWindow(kItunesVisSetWindow, window), kItunesOk);
  EXPECT_EQ(frames(), 1);
}

// The test engine, running `duringFrame` inside each frame (as a player's answer to something the
// engine does there would).
std::function<void()> g_duringFrame;
class HookEngine : public TestPluginEngine {
public:
  using TestPluginEngine::TestPluginEngine;
  void doFrame() override {
    TestPluginEngine::doFrame();
    if (auto hook = g_duringFrame) hook();
  }
};
std::unique_ptr<IPluginEngine> hookFactory(const std::string& baseDir, CGLWin_win& window, SndIn& sound) {
  auto engine = std::make_unique<HookEngine>(window, sound);
  engine->start(baseDir);
  return engine;
}

// A cleanup sent from inside a frame is refused (the frame still uses the instance); the one after
// the frame ends it.
TEST_F(ITunesPlugin, ACleanupFromInsideAFrameIsRefusedAndTheInstanceLivesOn) {
  pluginSetEngineFactory(&hookFactory);
  ASSERT_EQ(create(), kItunesOk);
  int inside = 1;
  g_duringFrame = [&] {
    g_duringFrame = nullptr;
    inside = itunesHandler(kItunesVisCleanup, nullptr, instance);
  };
  HWND window = host.createWindow(64, 48);
  EXPECT_EQ(sendWindow(kItunesVisSetWindow, window), kItunesOk);
  g_duringFrame = nullptr;
  EXPECT_EQ(inside, kItunesBusy);
  EXPECT_TRUE(self().layer.initialised);
  EXPECT_EQ(render(), kItunesOk);
  EXPECT_EQ(send(kItunesVisCleanup), kItunesOk);
  EXPECT_EQ(testEngineControl().built, testEngineControl().destroyed);
}

}  // namespace
