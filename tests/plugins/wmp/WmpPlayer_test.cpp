// The real library loaded with dlopen by the test host over the visualiser, in a fresh
// installation (its data folder under XDG_DATA_HOME): the engine goes into the player's window
// with the style the effect gives it, renders windowed and into the player's memory device
// context, and goes away with the last Destroy.
// GoogleTest goes first and X11 last: X11's macros would break the headers before it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "WmpInterfaces.h"
#include "platform/win/WinWindow.h"
#include "support/PluginTestHost.h"
// X11 last: its macros (KeyPress among them) would break the player's interfaces.
#include <X11/Xlib.h>

#include "platform/win/WinX11.h"

namespace {

namespace fs = std::filesystem;

// The X windows inside a window.
std::vector<uint64_t> xChildren(HWND hwnd) {
  std::vector<uint64_t> out;
  Display* dpy = winx::display();
  if (!dpy) return out;
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, static_cast<Window>(winHandleValue(hwnd)), &root, &parent, &children, &n))
    for (unsigned i = 0; i < n; ++i) out.push_back(children[i]);
  if (children) XFree(children);
  return out;
}

TEST(WmpPlayer, ThePlayerLoadsTheEffectRunsTheVisualiserInItsWindowAndEndsIt) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "the effect's tests need an X server: run them under xvfb-run";
  const fs::path xdg = fs::absolute("player-xdg");
  fs::remove_all(xdg);
  fs::create_directories(xdg / "Vireluma");
  ASSERT_EQ(setenv("XDG_DATA_HOME", xdg.c_str(), 1), 0);
  const int windowsBefore = PluginTestHost::topLevelWindowCount();
  {
    PluginTestHost host;
    HWND playerWindow = host.createWindow(320, 240);
    void* library = dlopen(VIRELUMA_WMP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(library, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnload);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_Zx7wmp, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IWMPEffects2* effect = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWMPEffects2, reinterpret_cast<void**>(&effect)), S_OK);

    TimedLevel levels{};
    for (int i = 0; i < kSaSize; ++i) levels.waveform[0][i] = levels.waveform[1][i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(effect->Create(playerWindow), S_OK);
    for (int frame = 0; frame < 3; ++frame) {
      host.clock.advance(20);
      ASSERT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
    }
    std::vector<uint64_t> inside = xChildren(playerWindow);
    ASSERT_EQ(inside.size(), 1u) << "the engine window sits in the player's window";
    const HWND engine{inside[0]};
    EXPECT_EQ(PluginTestHost::style(engine), 0x16000000u);
    EXPECT_TRUE(winIsWindowVisible(engine));
    WinRect rect{};
    ASSERT_TRUE(winGetClientRect(engine, &rect));
    EXPECT_EQ(rect.width(), 320);
    EXPECT_EQ(rect.height(), 240);
    EXPECT_TRUE(fs::exists(xdg / "Vireluma" / "log.txt")) << "the log goes to the data folder";

    // The player asks for a windowless picture too: it lands in its memory device context.
    HostSurface surface(80, 60);
    std::fill(surface.bits, surface.bits + size_t(80 * 3) * 60, uint8_t{0x55});
    RECT area{0, 0, 80, 60};
    host.clock.advance(20);
    ASSERT_EQ(effect->Render(&levels, surface.dc, &area), S_OK);
    int changed = 0;
    for (int y = 0; y < 60; y += 6)
      for (int x = 0; x < 80; x += 8) changed += surface.pixel(x, y) != std::array<int, 3>{0x55, 0x55, 0x55};
    EXPECT_EQ(changed, 100) << "the whole rectangle was drawn";

    EXPECT_EQ(canUnload(), S_FALSE);
    ASSERT_EQ(effect->Destroy(), S_OK);
    EXPECT_FALSE(winIsWindow(engine));
    EXPECT_TRUE(xChildren(playerWindow).empty());
    EXPECT_EQ(effect->Release(), 0u);
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(library);
  }
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore);
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
