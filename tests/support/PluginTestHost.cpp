/*
 * Test host for the plug-in tests. Its constructor registers one window class whose static
 * procedure finds the host through a file-level pointer, so only one host may exist at a time. The
 * procedure records every message it gets and sorts it by the `dispatching_` flag that `pump`
 * sets. `runFor` advances the fake clock and pumps after each step. The X helpers take the shared
 * display lock and an error trap, and return 0, an empty rect or -1s when the query fails.
 */
#include "support/PluginTestHost.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>

#include "graphics/GLWin_win.h"
#include "platform/win/WinGDI.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "platform/win/WinX11.h"
#include "plugin/DibReadback.h"
#include "plugin/WindowsPlugin.h"
#include "support/PluginTestEngine.h"

namespace {
constexpr const char* kHostClass = "PluginTestHost";
// Set in the constructor and cleared in the destructor; `proc` returns 0 without recording
// anything while it is null.
PluginTestHost* g_host = nullptr;
}  // namespace

HostSurface::HostSurface(int w, int h) : width(w), height(h) {
  dc = winCreateCompatibleDC(HDC{});
  void* p = nullptr;
  bitmap = winCreateDIBSection(dc, w, h, 24, &p);
  bits = static_cast<uint8_t*>(p);
  winSelectObject(dc, bitmap);
}

HostSurface::~HostSurface() {
  winSelectObject(dc, HBITMAP{});
  winDeleteObject(bitmap);
  winDeleteDC(dc);
}

std::array<int, 3> HostSurface::pixel(int x, int y) const {
  // DIB rows are stored bottom-up and padded to `dibStride`, so in a surface 10 high, y = 0 reads
  // stored row 9; each pixel's bytes are blue, green, red, hence the reversal below.
  const uint8_t* p = bits + (height - 1 - y) * dibStride(width) + x * 3;
  return {p[2], p[1], p[0]};
}

PluginTestHost::PluginTestHost() {
  g_host = this;
  WinClass cls;
  cls.name = kHostClass;
  cls.proc = &PluginTestHost::proc;
  winRegisterClass(cls);
}

PluginTestHost::~PluginTestHost() {
  for (HWND h : windows)
    if (winIsWindow(h)) winDestroyWindow(h);
  winUnregisterClass(kHostClass);
  winResetThreadForTests();
  g_host = nullptr;
}

LRESULT PluginTestHost::proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  PluginTestHost* self = g_host;
  if (!self) return 0;
  (self->dispatching_ ? self->posted : self->sent).push_back(HostMessage{hwnd, message, wParam, lParam});
  if (!self->dispatching_ && self->answer) return self->answer(hwnd, message, wParam, lParam);
  return 0;
}

HWND PluginTestHost::createWindow(int width, int height, int x, int y) {
  HWND h = winCreateWindow(0, kHostClass, "host", WS_POPUP | WS_VISIBLE, x, y, width, height, HWND{}, nullptr);
  if (h != HWND{}) windows.push_back(h);
  // Syncs so that a following X query already sees the new window.
  winSync();
  return h;
}

void PluginTestHost::destroyWindow(HWND hwnd) {
  winDestroyWindow(hwnd);
  windows.erase(std::remove(windows.begin(), windows.end(), hwnd), windows.end());
  winSync();
}

void PluginTestHost::resizeWindow(HWND hwnd, int width, int height) {
  winSetWindowPos(hwnd, HWND_TOP, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
  winSync();
}

void PluginTestHost::pump() {
  WinMsg msg;
  while (winPeekMessage(&msg, HWND{}, PM_REMOVE)) {
    // WM_QUIT is dropped, so the loop always drains the whole queue.
    if (msg.message == WM_QUIT) continue;
    winTranslateMessage(msg);
    // The flag brackets only the dispatch, so a message that arrives outside `pump` still counts
    // as sent.
    dispatching_ = true;
    winDispatchMessage(msg);
    dispatching_ = false;
  }
}

void PluginTestHost::runFor(uint32_t ms, uint32_t stepMs) {
  // The last step is clamped, so the clock moves exactly `ms`; for example, 25 in steps of 10
  // advances 10, 10, then 5.
  for (uint32_t done = 0; done < ms; done += stepMs) {
    clock.advance(std::min(stepMs, ms - done));
    pump();
  }
}

DWORD PluginTestHost::style(HWND hwnd) { return winGetWindowLong(hwnd, GWL_STYLE); }
DWORD PluginTestHost::exStyle(HWND hwnd) { return winGetWindowLong(hwnd, GWL_EXSTYLE); }

uint64_t PluginTestHost::xParent(HWND hwnd) {
  Display* dpy = winx::display();
  if (!dpy) return 0;
  // The lock is recursive because the window-system layer may take it again; the trap catches the
  // X error for a dead window, which turns the result into 0.
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  winx::ErrorTrap trap(dpy);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Status ok = XQueryTree(dpy, static_cast<Window>(winHandleValue(hwnd)), &root, &parent, &children, &n);
  if (children) XFree(children);
  return ok && trap.check() == 0 ? parent : 0;
}

size_t PluginTestHost::xChildCount(HWND hwnd) {
  Display* dpy = winx::display();
  if (!dpy) return 0;
  // Syncs first so that child windows whose creation is still pending are counted.
  winSync();
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  winx::ErrorTrap trap(dpy);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  const Status ok = XQueryTree(dpy, static_cast<Window>(winHandleValue(hwnd)), &root, &parent, &children, &n);
  if (children) XFree(children);
  return ok && trap.check() == 0 ? n : 0;
}

uint64_t PluginTestHost::xRoot() { return winHandleValue(winGetDesktopWindow()); }

WinRect PluginTestHost::xGeometry(HWND hwnd) {
  Display* dpy = winx::display();
  if (!dpy) return WinRect{};
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  winx::ErrorTrap trap(dpy);
  XWindowAttributes attr{};
  if (!XGetWindowAttributes(dpy, static_cast<Window>(winHandleValue(hwnd)), &attr) || trap.check()) return WinRect{};
  // Converts the server's x, y, width and height into left, top, right and bottom; for example, x
  // = 5 with width 100 gives right = 105.
  return WinRect{attr.x, attr.y, attr.x + attr.width, attr.y + attr.height};
}

std::array<int, 3> PluginTestHost::xPixel(HWND hwnd, int x, int y) {
  Display* dpy = winx::display();
  if (!dpy) return {-1, -1, -1};
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  winx::ErrorTrap trap(dpy);
  // Read from the root window, so whatever child covers the spot shows, whatever its visual.
  Window child = 0;
  int rx = 0, ry = 0;
  const Window root = static_cast<Window>(xRoot());
  if (!XTranslateCoordinates(dpy, static_cast<Window>(winHandleValue(hwnd)), root, x, y, &rx, &ry, &child))
    return {-1, -1, -1};
  XImage* image = XGetImage(dpy, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
  if (!image || trap.check()) {
    if (image) XDestroyImage(image);
    return {-1, -1, -1};
  }
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Takes red from bits 16 to 23, green from bits 8 to 15 and blue from bits 0 to 7 of the root's
  // pixel value.
  return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
          static_cast<int>(pixel & 0xFF)};
}

int PluginTestHost::topLevelWindowCount() {
  Display* dpy = winx::display();
  if (!dpy) return 0;
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  XQueryTree(dpy, static_cast<Window>(xRoot()), &root, &parent, &children, &n);
  // Other test programs share the X server: count only the windows of this process.
  int own = 0;
  // Each child the window system recognises adds 1.
  for (unsigned i = 0; i < n; ++i) own += winIsWindow(HWND{children[i]});
  if (children) XFree(children);
  return own;
}

int PluginTestHost::timerCount() { return winTimerCount(); }

HWND PluginTestHost::engineWindow(const CWindowsPlugin& layer) {
  return layer.window ? layer.window->hwnd : HWND{};
}

TestPluginEngine* PluginTestHost::engine(const CWindowsPlugin& layer) {
  // Null when the layer's engine is not a TestPluginEngine, so `frameCount` then reports 0.
  return dynamic_cast<TestPluginEngine*>(layer.vis.get());
}

int PluginTestHost::frameCount(const CWindowsPlugin& layer) {
  TestPluginEngine* e = engine(layer);
  return e ? e->frames : 0;
}

int PluginTestHost::soundQueueLength(const CWindowsPlugin& layer) {
  return layer.sound ? layer.sound->count() : 0;
}
