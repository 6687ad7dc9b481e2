// The engine window's interface: CGLWin, whose operations all have harmless defaults, with the
// ring of input events the frame step drains. CGLWin_win (GLWin_win.h) is the real window.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "platform/win/WinTypes.h"

enum CGLWinEventType {
  EVENT_NONE = 0,
  EVENT_QUIT = 1,
  EVENT_RESIZE = 2,
  EVENT_KEY = 3,
  EVENT_MOUSE_DOWN = 4,
  EVENT_MOUSE_UP = 5,
  EVENT_MOUSE_MOVE = 6,
  EVENT_MOUSE_RESET = 7,
  EVENT_DOUBLE_CLICK = 8,
  EVENT_HOST_CALLBACK = 9,
  EVENT_TOUCH = 10,
};

// One input event. x is the pointer x, a new width, or twice the touch count; values hold up to
// four touch (x, y) pairs.
struct CGLWinEvent {
  int type = EVENT_NONE;
  std::string key;
  int x = 0;
  int y = 0;
  float values[8] = {};

  CGLWinEvent() = default;
  explicit CGLWinEvent(int t) : type(t) {}
  CGLWinEvent(int t, std::string k) : type(t), key(std::move(k)) {}
  CGLWinEvent(int t, int px, int py) : type(t), x(px), y(py) {}
  CGLWinEvent(int t, std::string k, int px, int py) : type(t), key(std::move(k)), x(px), y(py) {}
};

struct GLWinRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const GLWinRect&) const = default;
};

class CGLWin {
public:
  static constexpr int kRingSize = 256;

  CGLWin() = default;
  virtual ~CGLWin() = default;
  CGLWin(const CGLWin&) = delete;
  CGLWin& operator=(const CGLWin&) = delete;

  virtual bool create() { return true; }
  virtual void kill() {}
  virtual void makeCurrent() {}
  virtual HGLRC getGLContext() { return HGLRC{}; }
  virtual void pumpMessages() {}
  virtual void swapBuffers() {}
  virtual HWND getHWND() { return HWND{}; }
  virtual HDC getHDC() { return HDC{}; }
  virtual HGLRC getHGLRC() { return HGLRC{}; }
  virtual void setShowOnCreate(bool) {}
  virtual void setPosition(int, int, int, int) {}
  virtual void setFullscreen(bool) {}
  virtual bool isVisible() { return true; }
  virtual void show(bool) {}
  virtual GLWinRect getMonitorRect(int) { return GLWinRect{}; }

  // Appends a copy; dropped when 255 events are unread.
  void pushEvent(const CGLWinEvent& event);
  // `w` and `h` lowered to what the window's GL context can draw (unchanged while not known).
  void limitToDrawSize(int& w, int& h) const;
  // The oldest unread event, or EVENT_NONE when the ring is empty.
  CGLWinEvent popEvent();

  int x = 0, y = 0;            // outer frame's top-left corner on the screen
  int width = 640, height = 480;  // client area
  // The largest picture the window's GL context can draw (viewport, render buffers, textures),
  // known once the window is open; 0: no limit known.
  int maxDrawWidth = 0, maxDrawHeight = 0;
  bool fullscreen = false;
  std::string title = "Vireluma Visualizer";
  int colourBits = 32;
  bool changeDisplayMode = false;
  bool grabFocus = false;
  bool showCursor = false;
  std::array<CGLWinEvent, kRingSize> events;
  int writeIndex = 0, readIndex = 0;
};

// Window positions are kept within +-kGLWinPositionLimit: far beyond any screen, and small enough
// that a position plus a window's size and frame stays an int.
inline constexpr int kGLWinPositionLimit = 1 << 30;
int glwinLimitPosition(int64_t position);
// Window sizes are kept within 0..kGLWinSizeLimit for the same reason.
inline constexpr int kGLWinSizeLimit = 1 << 24;
// The size a script gives the window, without a known screen.
inline constexpr int kGLWinScriptSizeMin = 16;
inline constexpr int kGLWinScriptSizeMax = 16384;
// How much of a window a script places stays on the screen, in each direction (all of a smaller
// window).
inline constexpr int kGLWinKeptOnScreen = 64;
// A placement a script asks for (client size, outer top-left corner), made to fit `screen` (the
// virtual screen: x, y, width, height): the size at least 16 and at most the screen's, the position
// keeping kGLWinKeptOnScreen pixels of the window on the screen. An empty screen (not known) only
// bounds the size to 16..16384 and the position to +-kGLWinPositionLimit.
GLWinRect glwinFitToScreen(int64_t x, int64_t y, int64_t width, int64_t height, const GLWinRect& screen);

// The names the plug-in adapters give virtual-key codes: "escape", "pageup", "pagedown", "end",
// "home", "left", "up", "right", "down", "F1".."F12", the character itself for other codes 32 to
// 127, "" otherwise.
std::string glwinKeyName(int code);
