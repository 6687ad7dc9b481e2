// A media player as the plug-in tests see it: host windows made through the window-system
// stand-in, a window procedure that answers sent messages (through `answer`) and records them
// apart from the posted ones the host loop dispatches, a host loop that drains the thread's queue
// and fires its thread timers while it moves a fake clock, memory device contexts to draw into,
// and what a test inspects of the engine: the engine window's stored styles, its X parent
// (XQueryTree), the test engine's frame count and the sound queue's length.
// One host per test; it destroys what it made.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Clock.h"
#include "platform/win/WinTypes.h"

class CWindowsPlugin;
class TestPluginEngine;

struct HostMessage {
  HWND hwnd{};
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// A memory device context with a 24-bit bitmap selected, as a player draws off screen.
class HostSurface {
public:
  HostSurface(int width, int height);
  ~HostSurface();
  HostSurface(const HostSurface&) = delete;
  HostSurface& operator=(const HostSurface&) = delete;
  // (red, green, blue) of the pixel at (x, y), top-left origin.
  std::array<int, 3> pixel(int x, int y) const;
  HDC dc{};
  HBITMAP bitmap{};
  uint8_t* bits = nullptr;
  int width, height;
};

class PluginTestHost {
public:
  PluginTestHost();
  ~PluginTestHost();
  PluginTestHost(const PluginTestHost&) = delete;
  PluginTestHost& operator=(const PluginTestHost&) = delete;

  // A visible top-level host window of client size width x height.
  HWND createWindow(int width, int height, int x = 60, int y = 40);
  void destroyWindow(HWND hwnd);
  // Resizes a host window (client size) and lets the X server catch up.
  void resizeWindow(HWND hwnd, int width, int height);

  // The host loop: dispatches every message queued on this thread, timers that are due included.
  void pump();
  // Moves the fake clock `ms` in steps of `stepMs`, running the loop after each step.
  void runFor(uint32_t ms, uint32_t stepMs = 10);

  // Inspection.
  static DWORD style(HWND hwnd);
  static DWORD exStyle(HWND hwnd);
  // The X window that holds `hwnd` (0 when it is not a live X window).
  static uint64_t xParent(HWND hwnd);
  static uint64_t xRoot();
  // How many X windows are inside the window (after a sync with the server).
  static size_t xChildCount(HWND hwnd);
  // The X window's geometry as the server holds it (position relative to its X parent).
  static WinRect xGeometry(HWND hwnd);
  // (red, green, blue) of what the screen shows at (x, y) of the window's area, its children's
  // pixels included.
  static std::array<int, 3> xPixel(HWND hwnd, int x, int y);
  // Top-level X windows of the screen that this process's window system made, for leak checks.
  static int topLevelWindowCount();
  static int timerCount();
  static HWND engineWindow(const CWindowsPlugin& layer);
  static TestPluginEngine* engine(const CWindowsPlugin& layer);
  static int frameCount(const CWindowsPlugin& layer);
  static int soundQueueLength(const CWindowsPlugin& layer);

  // Answers messages sent to the host windows (0 when unset).
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> answer;
  std::vector<HostMessage> sent, posted;
  FakeClock clock{1000};
  std::vector<HWND> windows;

private:
  static LRESULT proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  bool dispatching_ = false;
};
