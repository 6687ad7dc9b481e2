// Internal to the window-system layer: the X11 connection, X error trapping and the window records
// the other files of the layer share. Not for use outside src/platform/win/.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <string>

#include "platform/win/WinTypes.h"

namespace winx {

// The process's X connection, opened on first use (XInitThreads first, our error handler
// installed); null when no X server can be reached ($DISPLAY unset or refused).
Display* display();
void setConnectionLostHook(void (*hook)(const char*));
// The layer's lock: held around every use of the connection and the window records.
std::recursive_mutex& lock();

// Collects X errors raised between construction and check(); nothing is fatal meanwhile.
// Errors outside a trap are counted and otherwise ignored, so a stale foreign window id never
// ends the process.
class ErrorTrap {
public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Flushes the connection and returns the first error code seen (0: none).
  int check();

private:
  Display* dpy_;
  int savedCode_;
  bool savedActive_;
};

// Number of X errors seen outside any trap since the process started.
int untrappedErrors();

// The characters a key types on Windows, from what X made of it (its keysym, the modifier state
// of the event and the text XLookupString gave). Printable text stays; of the control bytes only
// those Windows types are kept: Backspace, Tab, Enter and Escape, and Ctrl with a letter, "[",
// "\\", "]", "^", "_" or "@". Delete, Clear, Linefeed and Ctrl with digits or other punctuation type
// nothing; Ctrl+Backspace types 0x7F, Ctrl+Enter a line feed, Ctrl+Space a blank, Shift+Tab a tab.
std::string typedText(KeySym sym, unsigned state, const char* text, int length);
// True when the key event is an Alt combination (or the Alt key itself), which Windows reports as
// WM_SYSKEYDOWN / WM_SYSCHAR / WM_SYSKEYUP instead of the plain key messages.
bool isSystemKey(KeySym sym, unsigned state);

// Frame metrics of our stand-in for window frames: the outer rectangle of a window is its client
// rectangle grown by these for its style.
struct Frame {
  int left = 0, top = 0, right = 0, bottom = 0;
};
Frame frameFor(DWORD style);

// GLX configuration chosen for a pixel format; defined in WinGL.cpp.
struct FBConfigChoice {
  int index = 0;          // 1-based position in the display's config list, 0 when none
  XVisualInfo* visual = nullptr;  // owned by the caller (XFree)
};
struct PixelRequest {
  bool doubleBuffer = true;
  int colourBits = 32;
  int depthBits = 16;
};
FBConfigChoice chooseConfig(Display* dpy, const PixelRequest& request);

// The pixel-format index a window was created with (0 for a window without one).
int windowPixelFormat(HWND hwnd);

}  // namespace winx
