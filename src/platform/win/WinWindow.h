// Windows of our window-system layer: each is an X11 window whose X window id is its handle.
// A window keeps its Windows style words; they decide its X decorations (caption or sizing frame),
// whether it is mapped (WS_VISIBLE) and the size of the frame our outer rectangles add around the
// client area. The X window itself is the client area. X events become messages on the queue of
// the window's thread (WinMessages.h) whenever a thread peeks at its queue:
//   close request -> WM_CLOSE; size and position changes -> WM_SIZE and WM_MOVE; minimising (the
//   window manager's iconic state) -> WM_SIZE with SIZE_MINIMIZED; key press -> WM_KEYDOWN and one
//   WM_CHAR per character it types on Windows (Delete types none; winx::typedText); with Alt
//   WM_SYSKEYDOWN / WM_SYSCHAR / WM_SYSKEYUP; key release -> WM_KEYUP; buttons 1, 2, 3 ->
//   WM_L/M/RBUTTON* (double clicks only for classes with CS_DBLCLKS); wheel -> WM_MOUSEWHEEL;
//   motion -> WM_MOUSEMOVE, merged; buttons and motion only inside the client area (a drag that
//   leaves the window reports nothing, as Windows does without mouse capture); focus ->
//   WM_SETFOCUS / WM_KILLFOCUS. A window destroyed with a
//   foreign parent (a host's window going away) gets WM_DESTROY and its handle ends, as on Windows.
// Every call fails cleanly (0 or false, winGetLastError set) without an X server or for a handle
// that is not a live window; calls on foreign windows trap X errors.
#pragma once
#include <string>

#include "platform/win/WinTypes.h"

struct WinClass {
  std::string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  bool showCursor = true;  // false: the class's cursor is invisible
};

// Classes. Registering a name twice fails with ERROR_CLASS_ALREADY_EXISTS; unregistering an
// unknown name with ERROR_CLASS_DOES_NOT_EXIST.
bool winRegisterClass(const WinClass& cls);
bool winUnregisterClass(const char* name);

HINSTANCE winGetModuleHandle();

// Creates a window of a registered class. (x, y, width, height) is the outer rectangle, relative
// to the parent's client area (to the screen without a parent). A pixel format, when given, picks
// the window's GLX configuration (an X window's visual cannot change later). 0 on failure.
HWND winCreateWindow(DWORD exStyle, const char* className, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, const WinPixelFormat* format);
bool winDestroyWindow(HWND hwnd);
bool winIsWindow(HWND hwnd);
// The X screen's root window: the parent of every top-level window. 0 without a display.
HWND winGetDesktopWindow();
// Why no X server can be reached, naming DISPLAY and its value (or that it is not set); empty
// while one can.
std::string winDisplayProblem();
// Called once, with the display's name, when the X connection is lost, just before the process
// ends (the log's last line); null for none.
void winSetConnectionLostHook(void (*hook)(const char* display));

// Style words (GWL_STYLE, GWL_EXSTYLE). Setting one returns the previous value and applies the
// decorations and, for WS_VISIBLE, the mapped state.
DWORD winGetWindowLong(HWND hwnd, int index);
DWORD winSetWindowLong(HWND hwnd, int index, DWORD value);

// SW_SHOW, SW_SHOWNORMAL, SW_SHOWMAXIMIZED (shown over the whole screen) or SW_HIDE. Returns
// whether the window was visible before.
bool winShowWindow(HWND hwnd, int command);
bool winIsWindowVisible(HWND hwnd);
// True while the window manager keeps the window minimised.
bool winIsIconic(HWND hwnd);
// Places the outer rectangle (relative to the parent's client area); SWP_* flags as on Windows.
bool winSetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags);
// Outer rectangle in screen coordinates; client rectangle at (0, 0). Zero rectangles for a
// minimised window's client area. A foreign X window (a host's) is measured as it stands, with
// X errors trapped.
bool winGetWindowRect(HWND hwnd, WinRect* rect);
bool winGetClientRect(HWND hwnd, WinRect* rect);
// Grows a client rectangle to the outer rectangle of a window of that style.
bool winAdjustWindowRectEx(WinRect* rect, DWORD style, bool menu, DWORD exStyle);

// Re-parents the window (0: back to the desktop). Returns the previous parent (the desktop
// window for a top-level window) or 0 on failure (ERROR_INVALID_WINDOW_HANDLE for a parent that
// does not exist). The window keeps its position numbers, now relative to the new parent.
HWND winSetParent(HWND hwnd, HWND parent);
HWND winGetParent(HWND hwnd);

// The title: WM_NAME, and _NET_WM_NAME in UTF-8.
bool winSetWindowText(HWND hwnd, const char* text);
std::string winGetWindowText(HWND hwnd);
// WM_CLASS, by which window managers and tools tell applications apart: `resName` (null: the
// program's name) and `resClass`. Every window also names its process (_NET_WM_PID and
// WM_CLIENT_MACHINE) from its creation.
bool winSetWindowClassHint(HWND hwnd, const char* resName, const char* resClass);
bool winSetFocus(HWND hwnd);
bool winSetForegroundWindow(HWND hwnd);
// Decrements (false) or increments (true) the display counter of the cursor; below 0 our windows
// show no cursor. Returns the new count.
int winShowCursor(bool show);

// Default handling: WM_CLOSE destroys the window; everything else returns 0.
LRESULT winDefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Turns the X events that have arrived into messages now (winPeekMessage does it too).
void winPumpInput();
// Waits until the X server has handled every request sent so far and turns the resulting events
// into messages. Tests use it after acting on windows.
void winSync();
