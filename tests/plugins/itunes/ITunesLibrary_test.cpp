// The shared library as the player loads it: one export, registration through it, and the real
// visualiser inside it drawing into a window of the test's own window system (the library has a
// window system of its own and sees the player's window as a foreign X window).
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ITunesHost.h"
#include "graphics/image/Image.h"
#include "graphics/image/ImageIO.h"
#include "platform/win/WinWindow.h"
#include "support/FileText.h"
#include "support/PluginExitRun.h"
#include "support/PluginTestHost.h"

namespace {

namespace fs = std::filesystem;

using MainFn = int (*)(uint32_t, void*, void*);

ItunesVisualHandler g_handler = nullptr;

int playerCallback(void*, uint32_t message, void* record) {
  if (message != kItunesRegisterVisual) return -4;
  g_handler = static_cast<const ItunesRegistration*>(record)->handler;
  return 0;
}

std::vector<std::string> exportedSymbols(const char* path) {
  std::vector<std::string> names;
  std::string command = std::string("nm -D --defined-only ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    size_t last = text.find_last_of(' ');
    std::string name = text.substr(last + 1, text.find_last_not_of("\r\n") - last);
    // Version nodes and the like are absolute ('A') markers, not code or data.
    if (text.find(" A ") == std::string::npos) names.push_back(name);
  }
  pclose(pipe);
  return names;
}

TEST(ITunesLibrary, ExportsOnlyTheEntryPoint) {
  EXPECT_EQ(exportedSymbols(VIRELUMA_ITUNES_LIBRARY), std::vector<std::string>{"iTunesPluginMain"});
}

TEST(ITunesLibrary, TheVisualiserInsideDrawsIntoThePlayersWindowAndLeavesItOnHide) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "run under xvfb-run";
  // The library's default base folder: the user's data folder, here inside the test's folder.
  fs::create_directories("data/Vireluma");
  setenv("XDG_DATA_HOME", fs::absolute("data").c_str(), 1);

  PluginTestHost host;
  HWND player = host.createWindow(160, 120);
  ASSERT_NE(player, HWND{});

  void* library = dlopen(VIRELUMA_ITUNES_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto main = reinterpret_cast<MainFn>(dlsym(library, "iTunesPluginMain"));
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(dlsym(library, "itunesHandler"), nullptr);

  ItunesMainInitRecord init{};
  init.hostCallback = &playerCallback;
  ASSERT_EQ(main(kItunesMainInit, &init, nullptr), 0);
  ASSERT_NE(g_handler, nullptr);

  ItunesVisInitRecord visInit{};
  ASSERT_EQ(g_handler(kItunesVisInit, &visInit, nullptr), 0);
  void* instance = visInit.instance;
  ASSERT_NE(instance, nullptr);
  ItunesWindowRecord window{reinterpret_cast<void*>(uintptr_t(winHandleValue(player)))};
  ASSERT_EQ(g_handler(kItunesVisShow, &window, instance), 0);
  ItunesRenderData data{};
  for (int i = 0; i < kItunesWaveformSamples; ++i) data.waveform[0][i] = data.waveform[1][i] = uint8_t(128 + (i % 64));
  ItunesRenderRecord render{&data};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(g_handler(kItunesVisRender, &render, instance), 0);

  // The engine window is the player window's one child, at its size.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  auto children = [&] {
    XSync(dpy, False);
    Window root = 0, parent = 0, *list = nullptr;
    unsigned n = 0;
    std::vector<uint64_t> out;
    if (XQueryTree(dpy, Window(winHandleValue(player)), &root, &parent, &list, &n))
      for (unsigned i = 0; i < n; ++i) out.push_back(list[i]);
    if (list) XFree(list);
    return out;
  };
  winSync();
  std::vector<uint64_t> inside = children();
  ASSERT_EQ(inside.size(), 1u);
  XWindowAttributes attr;
  ASSERT_TRUE(XGetWindowAttributes(dpy, Window(inside[0]), &attr));
  EXPECT_EQ(attr.width, 160);
  EXPECT_EQ(attr.height, 120);
  EXPECT_EQ(attr.map_state, IsViewable);
  // The picture in the player's window, saved to look at: the visualiser's loading screen.
  XImage* picture = XGetImage(dpy, Window(inside[0]), 0, 0, 160, 120, AllPlanes, ZPixmap);
  ASSERT_NE(picture, nullptr);
  auto* bytes = new unsigned char[160 * 120 * 3];
  std::vector<unsigned long> colours;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      unsigned long p = XGetPixel(picture, x, y);
      colours.push_back(p);
      unsigned char* out = bytes + (y * 160 + x) * 3;
      out[0] = uint8_t(p >> 16), out[1] = uint8_t(p >> 8), out[2] = uint8_t(p);
    }
  XDestroyImage(picture);
  std::sort(colours.begin(), colours.end());
  EXPECT_GT(std::unique(colours.begin(), colours.end()) - colours.begin(), 8) << "a picture, not a plain window";
  EXPECT_TRUE(imageSave(CImage(160, 120, false, bytes), "itunes_in_player.png"));
  ASSERT_EQ(g_handler(kItunesVisHide, nullptr, instance), 0);
  winSync();
  EXPECT_TRUE(children().empty()) << "hide takes the engine window out";
  EXPECT_EQ(g_handler(kItunesVisCleanup, nullptr, instance), 0);
  EXPECT_EQ(main(kItunesMainCleanup, nullptr, nullptr), 0);
  dlclose(library);
  XCloseDisplay(dpy);
  EXPECT_TRUE(fs::exists("data/Vireluma/log.txt"));
}

// A player window far wider than the card can draw: the engine window inside it stops at the
// card's limit, and frames draw without a GL error (the driver crashed on the frame after one).
TEST(ITunesLibrary, AHostWindowWiderThanTheCardCanDrawGetsAnEngineWindowTheCardTakes) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "run under xvfb-run";
  fs::remove_all("data_wide");
  fs::create_directories("data_wide/Vireluma");
  setenv("XDG_DATA_HOME", fs::absolute("data_wide").c_str(), 1);

  PluginTestHost host;
  HWND player = host.createWindow(32767, 64, 0, 0);
  ASSERT_NE(player, HWND{});
  void* library = dlopen(VIRELUMA_ITUNES_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto main = reinterpret_cast<MainFn>(dlsym(library, "iTunesPluginMain"));
  ASSERT_NE(main, nullptr);
  ItunesMainInitRecord init{};
  init.hostCallback = &playerCallback;
  ASSERT_EQ(main(kItunesMainInit, &init, nullptr), 0);
  ItunesVisInitRecord visInit{};
  ASSERT_EQ(g_handler(kItunesVisInit, &visInit, nullptr), 0);
  void* instance = visInit.instance;
  ItunesWindowRecord window{reinterpret_cast<void*>(uintptr_t(winHandleValue(player)))};
  ASSERT_EQ(g_handler(kItunesVisShow, &window, instance), 0);
  ItunesRenderData data{};
  for (int i = 0; i < kItunesWaveformSamples; ++i) data.waveform[0][i] = data.waveform[1][i] = uint8_t(128 + (i % 64));
  ItunesRenderRecord render{&data};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(g_handler(kItunesVisRender, &render, instance), 0);

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  winSync();
  XSync(dpy, False);
  Window root = 0, parent = 0, *list = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(dpy, Window(winHandleValue(player)), &root, &parent, &list, &n));
  ASSERT_EQ(n, 1u);
  XWindowAttributes attr;
  ASSERT_TRUE(XGetWindowAttributes(dpy, list[0], &attr));
  XFree(list);
  // llvmpipe's viewport and render buffers stop at 16384.
  EXPECT_EQ(attr.width, 16384);
  EXPECT_EQ(attr.height, 64);
  EXPECT_EQ(g_handler(kItunesVisCleanup, nullptr, instance), 0);
  EXPECT_EQ(main(kItunesMainCleanup, nullptr, nullptr), 0);
  dlclose(library);
  XCloseDisplay(dpy);
  const std::string logText = testsupport::readFileText("data_wide/Vireluma/log.txt");
  EXPECT_EQ(logText.find("OpenGL Error"), std::string::npos) << logText;
}

// A player that ends with an instance running (no cleanup): from main, after the instance's thread
// ended, after dlclose, after that thread ended and a new instance on main, with the instance's
// thread still waiting, after dlclose on that thread or on main while that thread runs it, with
// exit called on that thread or on another, and with that thread ending as main returns (its stop
// racing the process's exit). Each ends with status 0 and nothing from the sanitizers; where the
// engine's thread ended, the engine stopped there and saved its settings.
TEST(ITunesLibrary, APlayerThatEndsWithoutCleanupEndsCleanly) {
  expectEveryEndingClean(PLUGIN_EXIT_HOST, VIRELUMA_ITUNES_LIBRARY, "itunes", [](const fs::path& xdg) {
    EXPECT_TRUE(fs::exists(xdg / "Vireluma" / "settings.js"));
  });
}

// A player that ends while its visualisation thread is inside a frame (main returns, or another
// thread calls exit), many rounds: the exit destroys nothing the frame uses, and the engine is
// left as it is.
TEST(ITunesLibrary, APlayerThatEndsWhileItsThreadDrawsEndsCleanly) {
  expectEveryDrawingEndingClean(PLUGIN_EXIT_HOST, VIRELUMA_ITUNES_LIBRARY, "itunes", 8);
}

}  // namespace
