// The engine window's procedure (class "VisOpenGL"): turns window messages into CGLWinEvent records
// in the current window's ring and re-posts typed characters the engine does not keep to the key
// host. Each deliverable adds its own handling; the deliverable is chosen at run time.
// Everything the procedure does outside the ring goes through GLWinProcEnv, so tests can feed it
// messages without a display.
#pragma once
#include "platform/win/WinTypes.h"

// The four programs built from the engine.
enum GLWinDeliverable {
  GLWIN_STANDALONE = 0,  // Zx7, the stand-alone program
  GLWIN_WMP = 1,         // VirelumaWMP: right-button releases also go to the key host
  GLWIN_WINAMP = 2,      // vis_Vireluma: menu commands 40389, 40382 and 40383 become events
  GLWIN_ITUNES = 3,      // VirelumaiTunes
};
void glwinSetDeliverable(GLWinDeliverable deliverable);
GLWinDeliverable glwinDeliverable();
// A plug-in runs inside a host's message loop.
inline bool glwinIsPlugin(GLWinDeliverable d) { return d != GLWIN_STANDALONE; }

// What the procedure asks of the window system and of OpenGL.
class GLWinProcEnv {
public:
  virtual ~GLWinProcEnv() = default;
  virtual void setViewport(int width, int height) = 0;
  virtual bool windowRect(HWND hwnd, WinRect* rect) = 0;
  virtual bool clientRect(HWND hwnd, WinRect* rect) = 0;
  virtual bool isIconic(HWND hwnd) = 0;
  virtual void postQuit(int exitCode) = 0;
  virtual void postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual LRESULT defaultProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;
};
// Installs an environment (tests); null restores the window system's.
void glwinSetProcEnv(GLWinProcEnv* env);

// The characters the engine keeps for itself: never re-posted to the key host.
inline constexpr const char* kGLWinKeptKeys = " lLsShHbBnN123456";
inline constexpr unsigned kWinampCmdHostCallback = 40389;
inline constexpr unsigned kWinampCmdSpace1 = 40382;
inline constexpr unsigned kWinampCmdSpace2 = 40383;

LRESULT glwinWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The keep-alive timer's procedure: calls the current window's timer callback.
void glwinTimerProc(HWND hwnd, UINT message, uintptr_t id, DWORD tick);
