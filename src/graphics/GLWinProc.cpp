/*
 * Turns window messages into CGLWinEvent records in glwinCurrent's ring. glwinWindowProc reads the
 * current window and the deliverable on each call, decodes lParam's two words, and lets most
 * messages go on to defaultProc after queuing. All calls to the window system and GL go through
 * g_env, which tests swap with glwinSetProcEnv. glwinTimerProc forwards the keep-alive timer to
 * the current window's callback.
 */
#include "graphics/GLWinProc.h"

#include <GL/gl.h>

#include <atomic>
#include <cstring>

#include "foundation/Log.h"
#include "graphics/GLWin_win.h"
#include "platform/NoDestructor.h"
#include "platform/win/WinGL.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"

namespace {

class SystemEnv : public GLWinProcEnv {
public:
  void setViewport(int width, int height) override {
    // glViewport needs a current context, so a resize that arrives before one exists is skipped.
    if (winGetCurrentContext() != HGLRC{}) glViewport(0, 0, width, height);
  }
  bool windowRect(HWND hwnd, WinRect* rect) override { return winGetWindowRect(hwnd, rect); }
  bool clientRect(HWND hwnd, WinRect* rect) override { return winGetClientRect(hwnd, rect); }
  bool isIconic(HWND hwnd) override { return winIsIconic(hwnd); }
  void postQuit(int exitCode) override { winPostQuitMessage(exitCode); }
  void postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    winPostMessage(hwnd, message, wParam, lParam);
  }
  LRESULT defaultProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    return winDefWindowProc(hwnd, message, wParam, lParam);
  }
};

NoDestructor<SystemEnv> g_systemEnv;  // never destroyed: windows may outlive the exit's start
GLWinProcEnv* g_env = g_systemEnv.get();
// Stays stand-alone until glwinSetDeliverable is called.
std::atomic<GLWinDeliverable> g_deliverable{GLWIN_STANDALONE};

// Reads the window's placement into the current window. A minimised window reports no client
// area and an outer rectangle far off screen: neither is its size or its place, so nothing is
// taken then. Returns whether the fields were updated.
bool readPlacement(CGLWin_win& win, HWND hwnd, WPARAM sizeKind, bool isSize) {
  // For WM_MOVE, isSize is false, so only the iconic check can refuse.
  if ((isSize && sizeKind == SIZE_MINIMIZED) || g_env->isIconic(hwnd)) return false;
  WinRect outer, client;
  if (!g_env->windowRect(hwnd, &outer) || !g_env->clientRect(hwnd, &client)) return false;
  win.x = outer.left;
  win.y = outer.top;
  win.width = client.width();
  win.height = client.height();
  return true;
}

const char* buttonName(UINT message) {
  switch (message) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK: return "left";
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_RBUTTONDBLCLK: return "right";
    default: return "middle";
  }
}

bool keptKey(WPARAM code) {
  // Code 0 is excluded because strchr would find the string's terminator and report it as kept.
  return code < 256 && code != 0 && std::strchr(kGLWinKeptKeys, static_cast<int>(code)) != nullptr;
}

}  // namespace

void glwinSetDeliverable(GLWinDeliverable deliverable) { g_deliverable.store(deliverable); }
GLWinDeliverable glwinDeliverable() { return g_deliverable.load(); }

void glwinSetProcEnv(GLWinProcEnv* env) { g_env = env ? env : g_systemEnv.get(); }

LRESULT glwinWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CGLWin_win* win = glwinCurrent;
  GLWinDeliverable deliverable = glwinDeliverable();
  // For mouse messages these are the client coordinates; for WM_SIZE they are the new client width
  // and height.
  int px = static_cast<int>(winLoWord(static_cast<uintptr_t>(lParam)));
  int py = static_cast<int>(winHiWord(static_cast<uintptr_t>(lParam)));

  switch (message) {
    case WM_MOVE:
      if (win) readPlacement(*win, hwnd, 0, false);
      return 0;
    case WM_SIZE:
      // The viewport follows every WM_SIZE, even a minimising one (0 by 0 becomes 0 by 1). The
      // ring gets a resize only when readPlacement took a real size.
      g_env->setViewport(px, py == 0 ? 1 : py);
      if (win && readPlacement(*win, hwnd, wParam, true))
        win->pushEvent(CGLWinEvent(EVENT_RESIZE, win->width, win->height));
      return 0;
    case WM_CLOSE:
      // A plug-in shares its thread's queue with the host: a quit posted there would end the
      // host's loop, so the close becomes the engine's quit event directly.
      if (glwinIsPlugin(deliverable)) {
        if (win) win->pushEvent(CGLWinEvent(EVENT_QUIT));
      } else {
        // The stand-alone loop receives WM_QUIT, and CGLWin_win::pumpMessages turns it into
        // EVENT_QUIT.
        g_env->postQuit(0);
      }
      return 0;
    case WM_CHAR:
      if (win) {
        if (wParam >= 32 && wParam <= 127)
          win->pushEvent(CGLWinEvent(EVENT_KEY, std::string(1, static_cast<char>(wParam))));
        // A printable character that is not kept is both queued and re-posted. Characters outside
        // 32..127 are only re-posted.
        if (win->keyHost != HWND{} && !keptKey(wParam))
          g_env->postMessage(win->keyHost, WM_CHAR, wParam, lParam);
      }
      break;
    case WM_SYSCOMMAND:
      // Returning here without defaultProc keeps the screen saver and monitor power-down from
      // starting.
      if (wParam == SC_SCREENSAVE || wParam == SC_MONITORPOWER) return 0;
      break;
    case WM_MOUSEMOVE:
      if (win) win->pushEvent(CGLWinEvent(EVENT_MOUSE_MOVE, px, py));
      break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      if (win) win->pushEvent(CGLWinEvent(EVENT_MOUSE_DOWN, buttonName(message), px, py));
      break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      if (win) {
        win->pushEvent(CGLWinEvent(EVENT_MOUSE_UP, buttonName(message), px, py));
        if (deliverable == GLWIN_WMP && message == WM_RBUTTONUP && win->keyHost != HWND{})
          g_env->postMessage(win->keyHost, message, wParam, lParam);
      }
      break;
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK:
      if (win) win->pushEvent(CGLWinEvent(EVENT_DOUBLE_CLICK, buttonName(message), px, py));
      break;
    case WM_COMMAND:
      if (deliverable == GLWIN_WINAMP && win) {
        // The command ID is in wParam's low word; other Winamp commands only reach defaultProc.
        unsigned command = winLoWord(wParam);
        if (command == kWinampCmdHostCallback)
          win->pushEvent(CGLWinEvent(EVENT_HOST_CALLBACK));
        else if (command == kWinampCmdSpace1 || command == kWinampCmdSpace2)
          win->pushEvent(CGLWinEvent(EVENT_KEY, " "));
      }
      break;
    default:
      break;
  }
  // Messages that break out of the switch, queued ones included, still get default handling. Only
  // moves, sizes, closes and the two refused system commands return early.
  return g_env->defaultProc(hwnd, message, wParam, lParam);
}

void glwinTimerProc(HWND, UINT, uintptr_t, DWORD) {
  CGLWin_win* win = glwinCurrent;
  // Runs from the host's message loop in the plug-ins: an engine error must not escape into it.
  if (win && win->timerCallback) logGuard([win] { win->timerCallback(win->timerUserData); });
}
