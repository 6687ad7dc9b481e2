#include "graphics/GLWin_win.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "foundation/Log.h"
#include "platform/win/WinGL.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinSystem.h"
#include "platform/win/WinWindow.h"

CGLWin_win* glwinCurrent = nullptr;

namespace {

std::optional<WinPixelFormat> g_pixelFormat;

constexpr DWORD kFullscreenStyle = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;  // 0x86000000
constexpr DWORD kWindowedStyle =
    WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;  // 0x16CF0000
constexpr DWORD kFullscreenExStyle = WS_EX_APPWINDOW;
constexpr DWORD kWindowedExStyle = WS_EX_APPWINDOW | WS_EX_WINDOWEDGE;
static_assert(kFullscreenStyle == 0x86000000u && kWindowedStyle == 0x16CF0000u);

void killStep(const char* step) { logPrint(LOG_INFO, "GLWnd %s %s\n", step, ""); }

// The outer rectangle of a window of `style` at (x, y) whose client area is width x height. The
// position and size are kept in range first, so no sum leaves the int range.
WinRect outerFor(DWORD style, DWORD exStyle, int x, int y, int width, int height) {
  WinRect r{0, 0, std::clamp(width, 0, kGLWinSizeLimit), std::clamp(height, 0, kGLWinSizeLimit)};
  winAdjustWindowRectEx(&r, style, false, exStyle);
  const int left = glwinLimitPosition(x), top = glwinLimitPosition(y);
  return WinRect{left, top, left + r.width(), top + r.height()};
}

// The largest picture the current context draws: the viewport's limit, the largest texture and,
// with frame buffer objects, the largest render buffer. 0 when GL answers nothing.
void queryDrawLimits(int& maxWidth, int& maxHeight) {
  GLint viewport[2] = {0, 0}, texture = 0, renderbuffer = 0;
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &renderbuffer);
  // Without frame buffer objects the last query is an invalid enumerant: not an error of ours.
  for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i) {
  }
  auto limit = [&](GLint viewportSide) {
    GLint side = viewportSide;
    if (texture > 0) side = side > 0 ? std::min(side, texture) : texture;
    if (renderbuffer > 0) side = side > 0 ? std::min(side, renderbuffer) : renderbuffer;
    return std::max(0, static_cast<int>(side));
  };
  maxWidth = limit(viewport[0]);
  maxHeight = limit(viewport[1]);
}

}  // namespace

const WinPixelFormat* glwinPixelFormat() { return g_pixelFormat ? &*g_pixelFormat : nullptr; }

void glwinResetForTests() {
  g_pixelFormat.reset();
  glwinCurrent = nullptr;
}

CGLWin_win::CGLWin_win() {
  // No two live objects share an address, so no two live engines share a class, whichever
  // library each lives in.
  char name[64];
  std::snprintf(name, sizeof name, "%s.%llx", kGLWinClassName,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  className_ = name;
}

CGLWin_win::~CGLWin_win() {
  killTimer();
  if (glwinCurrent == this) glwinCurrent = nullptr;
  // A class left behind would name this library's procedure after the library is gone, and a
  // later object at this address could not register its own.
  if (classRegistered_) winUnregisterClass(className_.c_str());
}

bool CGLWin_win::fail(const char* text) {
  kill();
  winMessageBox(HWND{}, text, "ERROR", MB_OK | MB_ICONEXCLAMATION);
  return false;
}

bool CGLWin_win::create() {
  // Placements come from files and scripts: kept where every sum below stays an int.
  x = glwinLimitPosition(x);
  y = glwinLimitPosition(y);
  width = std::clamp(width, 0, kGLWinSizeLimit);
  height = std::clamp(height, 0, kGLWinSizeLimit);
  WinRect rect{x, y, x + width, y + height};
  displayModeChanged = false;
  hdc = HDC{};
  hglrc = HGLRC{};
  hwnd = HWND{};
  hinstance = winGetModuleHandle();

  WinClass cls;
  cls.name = className_;
  cls.style = CS_HREDRAW | CS_VREDRAW | CS_OWNDC;
  cls.proc = windowProc;
  cls.showCursor = showCursor;
  if (winRegisterClass(cls))
    classRegistered_ = true;
  else
    logPrint(LOG_WARN, "RegisterClass failed. Error code %d\n", static_cast<int>(winGetLastError()));

  if (changeDisplayMode && fullscreen) {
    WinDisplayMode mode;
    mode.width = width;
    mode.height = height;
    mode.bitsPerPixel = colourBits;
    mode.fields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
    if (winChangeDisplaySettings(&mode, CDS_FULLSCREEN) != DISP_CHANGE_SUCCESSFUL) {
      int answer = winMessageBox(HWND{},
                                 "The Requested Fullscreen Mode Is Not Supported By\nYour Video "
                                 "Card. Use Windowed Mode Instead?",
                                 "Vireluma Visualizer", MB_YESNO | MB_ICONEXCLAMATION);
      if (answer == IDYES) {
        fullscreen = false;
      } else {
        winMessageBox(HWND{}, "Program Will Now Close.", "Vireluma Visualizer",
                      MB_OK | MB_ICONERROR);
        return false;
      }
    } else {
      displayModeChanged = true;
    }
  }

  DWORD exStyle, style;
  if (fullscreen) {
    exStyle = kFullscreenExStyle;
    style = WS_POPUP;
    if (showOnCreate) winShowCursor(false);
  } else {
    exStyle = kWindowedExStyle;
    style = WS_OVERLAPPEDWINDOW;
  }

  logPrint(LOG_INFO, "Original WindowRect %d,%d %d,%d\n", rect.left, rect.top, rect.right,
           rect.bottom);
  winAdjustWindowRectEx(&rect, style, false, exStyle);
  rect = WinRect{x, y, x + rect.width(), y + rect.height()};
  logPrint(LOG_INFO, "WindowRect adjusted to %d,%d %d,%d\n", rect.left, rect.top, rect.right,
           rect.bottom);

  if (!g_pixelFormat) {
    WinPixelFormat pfd;
    pfd.flags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.colourBits = colourBits;
    pfd.depthBits = 16;
    g_pixelFormat = pfd;
  }

  hwnd = winCreateWindow(exStyle, className_.c_str(), title.c_str(),
                         style | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, rect.left, rect.top,
                         rect.width(), rect.height(), HWND{}, &*g_pixelFormat);
  if (hwnd == HWND{}) {
    if (winGetLastError() == ERROR_NO_DISPLAY)
      logPrint(LOG_WARN, "%s: the window needs an X server\n", winDisplayProblem().c_str());
    return fail("Window Creation Error.");
  }
  // How window managers and tools (xdotool search --class) tell the engine window apart.
  winSetWindowClassHint(hwnd, nullptr, kGLWinResourceClass);
  hdc = winGetDC(hwnd);
  if (hdc == HDC{}) return fail("Can't Create A GL Device Context.");
  int format = winChoosePixelFormat(hdc, *g_pixelFormat);
  if (format == 0) return fail("Can't Find A Suitable PixelFormat.");
  if (!winSetPixelFormat(hdc, format)) return fail("Can't Set The PixelFormat.");
  hglrc = winCreateContext(hdc);
  if (hglrc == HGLRC{}) return fail("Can't Create A GL Rendering Context.");
  if (!winMakeCurrent(hdc, hglrc)) return fail("Can't Activate The GL Rendering Context.");
  queryDrawLimits(maxDrawWidth, maxDrawHeight);
  int drawWidth = width, drawHeight = height;
  limitToDrawSize(drawWidth, drawHeight);
  if (drawWidth != width || drawHeight != height) {
    // Larger than the card draws: the window takes the card's size.
    width = drawWidth;
    height = drawHeight;
    rect = outerFor(style, exStyle, x, y, width, height);
    winSetWindowPos(hwnd, HWND_TOP, x, y, rect.width(), rect.height(), SWP_NOZORDER);
  }

  if (showOnCreate) {
    visible = true;
    winShowWindow(hwnd, SW_SHOW);
    winSetForegroundWindow(hwnd);
    if (grabFocus) winSetFocus(hwnd);
    // The outer frame grown for the style, so the client area stays width x height.
    if (!fullscreen)
      winSetWindowPos(hwnd, HWND_TOP, x, y, rect.width(), rect.height(),
                      SWP_SHOWWINDOW | SWP_FRAMECHANGED);
  }
  glwinCurrent = this;
  return true;
}

void CGLWin_win::kill() {
  killStep("Remove internal message handler");
  if (glwinCurrent == this) glwinCurrent = nullptr;
  // The keep-alive timer ends with the window: a timer left running would call into a window
  // (or a plug-in library) that no longer exists.
  killTimer();

  killStep("Switch fullscreen");
  if (fullscreen && displayModeChanged) {
    winChangeDisplaySettings(nullptr, 0);
    winShowCursor(true);
  }
  if (hglrc != HGLRC{}) {
    killStep("Release DC and RC contexts");
    if (!winMakeCurrent(HDC{}, HGLRC{})) logPrint(LOG_WARN, "CGLWin: Release Of DC And RC Failed\n");
    killStep("Delete RC");
    if (!winDeleteContext(hglrc)) logPrint(LOG_WARN, "CGLWin: Release Rendering Context Failed\n");
    hglrc = HGLRC{};
  }
  killStep("Release DC");
  if (hdc != HDC{}) {
    if (!winReleaseDC(hwnd, hdc)) logPrint(LOG_WARN, "CGLWin: Release Device Context Failed\n");
    hdc = HDC{};
  }
  killStep("Destroy Window");
  if (hwnd != HWND{}) {
    if (!winDestroyWindow(hwnd)) logPrint(LOG_WARN, "CGLWin: Could Not Release hWnd\n");
    hwnd = HWND{};
  }
  killStep("Unregister class");
  classRegistered_ = false;
  if (!winUnregisterClass(className_.c_str())) logPrint(LOG_WARN, "CGLWin: Could Not Unregister Class\n");
  killStep("Window Killed.");
}

void CGLWin_win::makeCurrent() { winMakeCurrent(hdc, hglrc); }

void CGLWin_win::pumpMessages() {
  bool plugin = glwinIsPlugin(glwinDeliverable());
  if (plugin && hwnd == HWND{}) return;
  WinMsg msg;
  if (!winPeekMessage(&msg, plugin ? hwnd : HWND{}, PM_REMOVE)) return;
  if (msg.message == WM_QUIT) pushEvent(CGLWinEvent(EVENT_QUIT));
  winTranslateMessage(msg);
  winDispatchMessage(msg);
}

void CGLWin_win::swapBuffers() {
  if (visible) winSwapBuffers(hdc);
}

void CGLWin_win::setPosition(int px, int py, int pwidth, int pheight) {
  // Callers hand over host windows and script values: the position kept where sums stay ints, the
  // size no larger than the card draws.
  px = glwinLimitPosition(px);
  py = glwinLimitPosition(py);
  pwidth = std::clamp(pwidth, 0, kGLWinSizeLimit);
  pheight = std::clamp(pheight, 0, kGLWinSizeLimit);
  limitToDrawSize(pwidth, pheight);
  if (visible && px == x && py == y && pwidth == width && pheight == height) return;
  if (hwnd != HWND{}) {
    visible = true;
    // Width and height are the client area's; the outer frame is grown for the window's style.
    WinRect outer = outerFor(winGetWindowLong(hwnd, GWL_STYLE), winGetWindowLong(hwnd, GWL_EXSTYLE),
                             px, py, pwidth, pheight);
    winSetWindowPos(hwnd, HWND_TOP, px, py, outer.width(), outer.height(), SWP_SHOWWINDOW);
  }
  x = px;
  y = py;
  width = pwidth;
  height = pheight;
}

void CGLWin_win::setFullscreen(bool full) {
  if (full == fullscreen) return;
  if (hwnd != HWND{}) {
    winSetWindowLong(hwnd, GWL_STYLE, full ? kFullscreenStyle : kWindowedStyle);
    winSetWindowLong(hwnd, GWL_EXSTYLE, full ? kFullscreenExStyle : kWindowedExStyle);
  }
  fullscreen = full;
}

void CGLWin_win::show(bool showIt) {
  winShowWindow(hwnd, showIt ? SW_SHOW : SW_HIDE);
  visible = showIt;
}

GLWinRect CGLWin_win::getMonitorRect(int index) {
  if (index < 0) {
    WinRect v = winGetVirtualScreen();
    return GLWinRect{v.left, v.top, v.width(), v.height()};
  }
  WinDisplayDevice device;
  int counted = 0;
  for (DWORD i = 0; winEnumDisplayDevices(i, &device); ++i) {
    if (device.flags & DISPLAY_DEVICE_MIRRORING_DRIVER) continue;
    if (counted++ != index) continue;
    WinDisplayMode mode;
    if (!winEnumDisplaySettings(device.name, ENUM_CURRENT_SETTINGS, &mode) &&
        !winEnumDisplaySettings(device.name, ENUM_REGISTRY_SETTINGS, &mode))
      return GLWinRect{};
    return GLWinRect{mode.x, mode.y, mode.width, mode.height};
  }
  return GLWinRect{};
}

void CGLWin_win::setTimer(GLWinTimerCallback callback, void* userData) {
  killTimer();
  timerCallback = callback;
  timerUserData = userData;
  timerWindow_ = hwnd;
  timerId_ = winSetTimer(hwnd, kGLWinTimerId, kGLWinTimerPeriodMs, &glwinTimerProc);
}

void CGLWin_win::killTimer() {
  if (timerId_ == 0) return;
  winKillTimer(timerWindow_, timerId_);
  timerId_ = 0;
}
