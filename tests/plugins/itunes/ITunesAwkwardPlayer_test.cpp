// The real library under awkward players: a player that destroys its window under the engine
// window (without a hide) and hands over a new one, and a player that sends messages from another
// thread.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "ITunesHost.h"
#include "platform/win/WinWindow.h"
#include "support/PluginLibrary.h"
#include "support/PluginTestHost.h"

namespace {

ItunesVisualHandler g_handler = nullptr;

int playerCallback(void*, uint32_t message, void* record) {
  if (message != kItunesRegisterVisual) return -4;
  g_handler = static_cast<const ItunesRegistration*>(record)->handler;
  return 0;
}

class ITunesAwkwardPlayer : public ::testing::Test {
protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "run under xvfb-run";
    ASSERT_NE(library.handle, nullptr) << PluginLibrary::error();
    auto main = library.symbol<int (*)(uint32_t, void*, void*)>("iTunesPluginMain");
    ASSERT_NE(main, nullptr);
    ItunesMainInitRecord init{};
    init.hostCallback = &playerCallback;
    ASSERT_EQ(main(kItunesMainInit, &init, nullptr), kItunesOk);
    ASSERT_NE(g_handler, nullptr);
    ItunesVisInitRecord visInit{};
    ASSERT_EQ(g_handler(kItunesVisInit, &visInit, nullptr), kItunesOk);
    instance = visInit.instance;
    ASSERT_NE(instance, nullptr);
    for (int i = 0; i < kItunesWaveformSamples; ++i) data.waveform[0][i] = data.waveform[1][i] = uint8_t(128 + i % 64);
  }
  void TearDown() override {
    if (instance) {
      EXPECT_EQ(g_handler(kItunesVisCleanup, nullptr, instance), kItunesOk);
    }
  }

  int give(uint32_t message, HWND window) {
    ItunesWindowRecord record{reinterpret_cast<void*>(uintptr_t(winHandleValue(window)))};
    return g_handler(message, &record, instance);
  }
  int render() {
    ItunesRenderRecord record{&data};
    return g_handler(kItunesVisRender, &record, instance);
  }
  // Of 16 x 16 spots spread over the window, how many the X server shows lit (not black).
  static int litSpots(HWND window, int width, int height) {
    winSync();
    int lit = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const std::array<int, 3> p = PluginTestHost::xPixel(window, x * width / 16 + 2, y * height / 16 + 2);
        lit += p[0] + p[1] + p[2] > 30;
      }
    return lit;
  }

  DataFolderScope dataFolder{"itunes-awkward-xdg"};
  PluginTestHost host;
  PluginLibrary library{VIRELUMA_ITUNES_LIBRARY};
  void* instance = nullptr;
  ItunesRenderData data{};
};

// The player destroys its window with the engine window inside, then hands over a new one by a
// show or a set-window message: frames start again in the new window.
TEST_F(ITunesAwkwardPlayer, ANewWindowAfterThePlayerDestroyedTheOldOneIsDrawnInto) {
  for (uint32_t message : {kItunesVisShow, kItunesVisSetWindow}) {
    SCOPED_TRACE(message == kItunesVisShow ? "show" : "swin");
    HWND first = host.createWindow(160, 120);
    ASSERT_EQ(give(kItunesVisShow, first), kItunesOk);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(render(), kItunesOk);
    ASSERT_EQ(PluginTestHost::xChildCount(first), 1u);
    host.destroyWindow(first);

    HWND second = host.createWindow(128, 96, 300, 40);
    ASSERT_EQ(give(message, second), kItunesOk);
    if (message == kItunesVisSetWindow) {
      ASSERT_EQ(give(kItunesVisShow, second), kItunesOk);
    }
    for (int i = 0; i < 5; ++i) ASSERT_EQ(render(), kItunesOk);
    EXPECT_EQ(PluginTestHost::xChildCount(second), 1u) << "the engine window sits in the new window";
    // The visualiser's loading screen lights about 20 of them; a window left black lights none.
    EXPECT_GT(litSpots(second, 128, 96), 8) << "of 256 spots";
    ASSERT_EQ(g_handler(kItunesVisHide, nullptr, instance), kItunesOk);
    host.destroyWindow(second);
  }
}

// Messages from a thread other than the one that made the instance are refused and change
// nothing, a cleanup included; the player's own thread goes on.
TEST_F(ITunesAwkwardPlayer, MessagesFromAnotherThreadAreRefused) {
  HWND window = host.createWindow(96, 64);
  ASSERT_EQ(give(kItunesVisShow, window), kItunesOk);
  ASSERT_EQ(render(), kItunesOk);
  std::vector<int> answers;
  std::thread([&] {
    answers.push_back(render());
    answers.push_back(g_handler(kItunesVisHide, nullptr, instance));
    answers.push_back(g_handler(kItunesVisCleanup, nullptr, instance));
  }).join();
  EXPECT_EQ(answers, std::vector<int>(3, kItunesWrongThread));
  EXPECT_EQ(PluginTestHost::xChildCount(window), 1u) << "not hidden";
  EXPECT_EQ(render(), kItunesOk);
  EXPECT_GT(litSpots(window, 96, 64), 8);
}

}  // namespace
