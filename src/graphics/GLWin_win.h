// The engine's window: a top-level window of a "VisOpenGL" class with an OpenGL context, windowed
// or full screen, whose messages are pumped one per call and become events in the ring.
// One window exists per engine: glwinCurrent is the one whose window is open. Each window object
// registers a class of its own ("VisOpenGL." and a name no other live object has) with its own
// procedure: two engines in one process (two plug-ins, two players' libraries) share the window
// system's class table, and neither may unregister the other's class or lend it its procedure.
#pragma once
#include <string>

#include "graphics/GLWin.h"
#include "graphics/GLWinProc.h"
#include "platform/win/WinTypes.h"

using GLWinTimerCallback = void (*)(void* userData);

class CGLWin_win : public CGLWin {
public:
  CGLWin_win();
  // Stops the keep-alive timer if it still runs and drops the class if kill() did not; the window
  // itself is closed by kill().
  ~CGLWin_win() override;

  bool create() override;
  void kill() override;
  void makeCurrent() override;
  HGLRC getGLContext() override { return hglrc; }
  // Takes at most one message. The stand-alone program takes any message of its thread; a plug-in
  // takes only its own window's messages and leaves the host's (and its quit) alone.
  void pumpMessages() override;
  void swapBuffers() override;
  HWND getHWND() override { return hwnd; }
  HDC getHDC() override { return hdc; }
  HGLRC getHGLRC() override { return hglrc; }
  void setShowOnCreate(bool show) override { showOnCreate = show; }
  void setPosition(int x, int y, int width, int height) override;
  void setFullscreen(bool full) override;
  bool isVisible() override { return visible; }
  void show(bool show) override;
  GLWinRect getMonitorRect(int index) override;

  // Starts the 50 ms keep-alive timer (id 666 on the window; a thread timer before create()).
  void setTimer(GLWinTimerCallback callback, void* userData);

  HDC hdc{};
  HGLRC hglrc{};
  HWND hwnd{};
  HINSTANCE hinstance{};
  bool displayModeChanged = false;
  bool showOnCreate = true;
  bool visible = false;
  GLWinTimerCallback timerCallback = nullptr;
  void* timerUserData = nullptr;
  HWND keyHost{};
  // The procedure of this window's class: the one compiled into this deliverable.
  WNDPROC windowProc = &glwinWindowProc;
  // The class this object registers at create() and unregisters at kill().
  const std::string& className() const { return className_; }

private:
  void killTimer();
  // Releases what exists, then tells the user why opening failed.
  bool fail(const char* text);

  uintptr_t timerId_ = 0;
  HWND timerWindow_{};
  std::string className_;
  bool classRegistered_ = false;  // by create(), until kill()
};

// The start of every engine window's class name.
inline constexpr const char* kGLWinClassName = "VisOpenGL";
// The engine window's X resource class (WM_CLASS); its resource name is the program's.
inline constexpr const char* kGLWinResourceClass = "Vireluma";
inline constexpr uintptr_t kGLWinTimerId = 666;
inline constexpr unsigned kGLWinTimerPeriodMs = 50;

// The window whose window exists, or null.
extern CGLWin_win* glwinCurrent;

// The process's pixel-format descriptor, filled by the first window created (null before).
const WinPixelFormat* glwinPixelFormat();
// Test-only: forgets the descriptor and the current window.
void glwinResetForTests();
