/*
 * Emulates part of the Win32 window API on top of Xlib. Each window is an X window plus a
 * WindowRec in one process-wide State guarded by the recursive winx::lock(), and the X window id
 * doubles as the HWND value. Registered classes supply the procedure, class style and cursor
 * choice, which are copied into each window when it is created. The win* calls update the record,
 * convert between outer rectangles and client areas through winx::frameFor, and send X requests
 * clamped to the protocol's ranges. winPumpInput drains X events, and translate posts the matching
 * WM_* messages, reporting each geometry change once by comparing it with the last report.
 */
#include "platform/win/WinWindow.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinX11.h"

using winx::display;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Per-window bookkeeping, kept in State::windows under the X window id; the class fields are
// copied at creation, so unregistering a class leaves existing windows working.
struct WindowRec {
  // The X window, and also the value every HWND for this window carries.
  Window xid = 0;
  UINT classStyle = 0;
  bool classCursor = true;
  // Called directly (not posted) with WM_DESTROY by destroyLocked.
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND parent{};  // 0: a top-level window
  int width = 0, height = 0;  // client size; may be 0 (the X window is then 1 pixel)
  // Client origin relative to the parent as last placed; the server holds it clamped (toXPos).
  int placedX = 0, placedY = 0;
  // Set when the window manager unmaps the window into WM_STATE IconicState; while set, geometry
  // reports are suppressed and the rectangle getters return minimised values.
  bool iconic = false;
  // Index returned by winx::chooseConfig for the requested pixel format; 0 when the window was
  // created without one.
  int pixelFormat = 0;
  // Created for a window with a pixel format and freed with the window in destroyLocked.
  Colormap colormap = 0;
  std::string title;
  // Last geometry reported by WM_MOVE / WM_SIZE.
  int reportedX = 0, reportedY = 0, reportedW = 0, reportedH = 0;
  // Double-click detection.
  unsigned lastButton = 0;
  // Server timestamp of the first press of a possible double click, in milliseconds.
  Time lastPressTime = 0;
  int lastPressX = 0, lastPressY = 0;
};

// All state shared by the functions below; every access happens with winx::lock() held.
struct State {
  std::map<std::string, WinClass> classes;  // keyed by lower-case name, as Windows compares them
  std::unordered_map<uint64_t, WindowRec> windows;
  // ShowCursor-style counter: the cursor is hidden in all windows while it is below zero.
  int cursorCount = 0;
  // Created on first need by invisibleCursor() and then reused for every window.
  Cursor invisibleCursor = 0;
  Atom wmProtocols = 0, wmDelete = 0, motifHints = 0, wmState = 0;
  Atom netWmPid = 0, netWmName = 0, utf8String = 0;
};

// Never destroyed: windows (an engine's on another thread, one a host keeps in a static object) may
// be used and closed while the process exits.
State& state() {
  // NoDestructor builds the State on first use and never runs its destructor.
  static NoDestructor<State> s;
  return *s;
}

// A null name gives an empty key, which winRegisterClass rejects and lookups never find.
std::string classKey(const char* name) {
  std::string key = name ? name : "";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The pointer stays valid until this window's entry is erased; a call that can destroy windows
// must look the record up again afterwards.
WindowRec* find(HWND hwnd) {
  auto it = state().windows.find(winHandleValue(hwnd));
  return it == state().windows.end() ? nullptr : &it->second;
}

// Looks a window up for a call; sets the error code when there is none.
WindowRec* findOrFail(HWND hwnd) {
  // Without a display every window counts as missing, so the error says why.
  WindowRec* rec = display() ? find(hwnd) : nullptr;
  if (!rec) winSetLastError(display() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_NO_DISPLAY);
  return rec;
}

Window rootOf(Display* dpy) { return DefaultRootWindow(dpy); }

// The protocol carries window positions as signed and sizes as unsigned 16-bit numbers (Xlib
// takes int and unsigned int and cuts them): what goes to the server is kept in those ranges, so
// a placement far off the screen stops at the edge instead of wrapping round to the other side.
int toXPos(long long v) { return static_cast<int>(std::clamp<long long>(v, -32768, 32767)); }
// A client size of 0 still creates a 1-pixel X window, because X rejects zero sizes; sizes above
// 65535 stop at 65535.
unsigned toXSize(int v) { return static_cast<unsigned>(std::clamp(v, 1, 65535)); }
// Saturates 64-bit sums of int coordinates and frame widths, e.g. INT_MAX + 8 becomes INT_MAX
// instead of wrapping negative.
int toInt(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

// Runs once per process: a nonzero wmProtocols marks all seven atoms as interned.
void internAtoms(Display* dpy) {
  State& s = state();
  if (s.wmProtocols) return;
  s.wmProtocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  s.wmDelete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  s.motifHints = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  s.wmState = XInternAtom(dpy, "WM_STATE", False);
  s.netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);
  s.netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
  s.utf8String = XInternAtom(dpy, "UTF8_STRING", False);
}

// The title as window managers read it: WM_NAME, and _NET_WM_NAME in UTF-8 (our texts are).
void storeTitle(Display* dpy, const WindowRec& rec) {
  // WM_NAME goes through XStoreName, while _NET_WM_NAME is written as raw bytes with the title's
  // byte length, so no terminator is stored.
  XStoreName(dpy, rec.xid, rec.title.c_str());
  XChangeProperty(dpy, rec.xid, state().netWmName, state().utf8String, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(rec.title.data()), static_cast<int>(rec.title.size()));
}

// The process a window belongs to, as window managers and tools look it up: _NET_WM_PID, with the
// machine it runs on (WM_CLIENT_MACHINE), which must come with it.
void storeProcess(Display* dpy, Window xid) {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name always
  // stays terminated even when it is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    XTextProperty machine{};
    char* list[] = {host};
    if (XStringListToTextProperty(list, 1, &machine)) {
      XSetWMClientMachine(dpy, xid, &machine);
      XFree(machine.value);
    }
  }
  // Xlib takes 32-bit format property data as an array of long, so the pid is widened before it is
  // passed.
  long pid = static_cast<long>(getpid());
  XChangeProperty(dpy, xid, state().netWmPid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
}

// Builds a cursor from a blank 8x8 bitmap used as both source and mask, so no pixel is drawn; the
// pixmap can be freed once the cursor exists.
Cursor invisibleCursor(Display* dpy) {
  State& s = state();
  if (!s.invisibleCursor) {
    static const char bits[8] = {0};
    Pixmap blank = XCreateBitmapFromData(dpy, rootOf(dpy), bits, 8, 8);
    XColor black{};
    s.invisibleCursor = XCreatePixmapCursor(dpy, blank, blank, &black, &black, 0, 0);
    XFreePixmap(dpy, blank);
  }
  return s.invisibleCursor;
}

// A class that asked for no cursor always gets the blank one; otherwise the window falls back to
// its parent's cursor unless the global count is below zero.
void applyCursor(Display* dpy, const WindowRec& rec) {
  if (!rec.classCursor || state().cursorCount < 0)
    XDefineCursor(dpy, rec.xid, invisibleCursor(dpy));
  else
    XUndefineCursor(dpy, rec.xid);
}

// A caption or a sizing frame asks the window manager for decorations; anything else (pop-ups,
// children) asks for none.
void applyDecorations(Display* dpy, const WindowRec& rec) {
  // The _MOTIF_WM_HINTS layout of five longs; flags = 2 marks only the decorations field as
  // meaningful.
  struct {
    unsigned long flags, functions, decorations;
    long inputMode;
    unsigned long status;
  } hints{2, 0, 0, 0, 0};
  // e.g. a WS_POPUP window without WS_CAPTION or WS_THICKFRAME gets decorations 0 and shows
  // borderless.
  hints.decorations = (rec.style & (WS_CAPTION | WS_THICKFRAME)) ? 1 : 0;
  XChangeProperty(dpy, rec.xid, state().motifHints, state().motifHints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&hints), 5);
}

// Keeps WS_VISIBLE in the stored style in step with the X map state, so winIsWindowVisible and
// winGetWindowLong read the requested state.
void applyVisible(Display* dpy, WindowRec& rec, bool visible) {
  if (visible) {
    rec.style |= WS_VISIBLE;
    XMapWindow(dpy, rec.xid);
  } else {
    rec.style &= ~WS_VISIBLE;
    XUnmapWindow(dpy, rec.xid);
  }
}

// Position of the client area: in screen coordinates for a top-level window, in the parent's
// client coordinates for a child. Where the server holds the window at the clamped form of its
// placement, the placement is its position; once it stands anywhere else (moved by someone
// else), the server's position becomes the placement.
bool clientOrigin(Display* dpy, WindowRec& rec, bool screen, int* x, int* y) {
  // Errors from a window the server no longer has are caught here and turn into a false return.
  winx::ErrorTrap trap(dpy);
  Window child;
  const Window parent = rec.parent == kNoWindow ? rootOf(dpy) : winHandleValue(rec.parent);
  int px = 0, py = 0;
  if (!XTranslateCoordinates(dpy, rec.xid, parent, 0, 0, &px, &py, &child) || trap.check() != 0) return false;
  // Example: placedX 40000 is sent as 32767; reading 32767 back keeps placedX at 40000, but if the
  // window manager moves it to 100, placedX becomes 100.
  if (px != toXPos(rec.placedX)) rec.placedX = px;
  if (py != toXPos(rec.placedY)) rec.placedY = py;
  long long sx = 0, sy = 0;  // the parent's client origin on the screen
  // Only children asked for in screen coordinates need the second translation; a top-level
  // window's origin against the root is already in screen coordinates.
  if (screen && parent != rootOf(dpy)) {
    int ox = 0, oy = 0;
    if (!XTranslateCoordinates(dpy, parent, rootOf(dpy), 0, 0, &ox, &oy, &child) || trap.check() != 0) return false;
    sx = ox;
    sy = oy;
  }
  *x = toInt(sx + rec.placedX);
  *y = toInt(sy + rec.placedY);
  return true;
}

// Reads the window manager's WM_STATE, so an unmap caused by minimising can be told apart from one
// caused by winShowWindow(SW_HIDE).
bool iconicByManager(Display* dpy, const WindowRec& rec) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool iconic = false;
  // The property type is requested as WM_STATE itself; a missing or differently typed property
  // leaves data null or count 0, and the window counts as not iconic.
  if (XGetWindowProperty(dpy, rec.xid, state().wmState, 0, 2, False, state().wmState, &type,
                         &format, &count, &after, &data) == Success && data) {
    if (format == 32 && count >= 1) iconic = reinterpret_cast<long*>(data)[0] == 3;  // IconicState
    XFree(data);
  }
  return iconic;
}

// Posts WM_SIZE / WM_MOVE for a change of the window's client geometry since the last report.
void reportGeometry(Display* dpy, WindowRec& rec) {
  // A minimised window keeps its last reported size; MapNotify clears iconic and forces a new
  // report.
  if (rec.iconic) return;
  XWindowAttributes attr;
  {
    winx::ErrorTrap trap(dpy);
    if (!XGetWindowAttributes(dpy, rec.xid, &attr) || trap.check()) return;
  }
  // The server's size is the client size unless it is the clamped form of it.
  if (static_cast<unsigned>(attr.width) != toXSize(rec.width)) rec.width = attr.width;
  if (static_cast<unsigned>(attr.height) != toXSize(rec.height)) rec.height = attr.height;
  // Example: client width 0 is held as 1 by the server; 1 equals toXSize(0), so width stays 0 and
  // no WM_SIZE reports a 1-pixel client.
  int x = 0, y = 0;
  if (!clientOrigin(dpy, rec, false, &x, &y)) return;
  // The HWND is rebuilt from the X id, matching the value winCreateWindow returned.
  HWND hwnd{rec.xid};
  if (rec.width != rec.reportedW || rec.height != rec.reportedH) {
    rec.reportedW = rec.width;
    rec.reportedH = rec.height;
    // winMakeLParam packs width and height into one LPARAM, as WM_SIZE carries them.
    winPostInput(hwnd, WM_SIZE, SIZE_RESTORED, winMakeLParam(rec.width, rec.height));
  }
  if (x != rec.reportedX || y != rec.reportedY) {
    rec.reportedX = x;
    rec.reportedY = y;
    winPostInput(hwnd, WM_MOVE, 0, winMakeLParam(x, y));
  }
}

// Maps X keysyms to Windows virtual-key codes; letters map to their upper-case codes whatever the
// shift state, and unlisted keys give 0.
UINT virtualKey(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<UINT>('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<UINT>('A' + (sym - XK_A));
  if (sym >= XK_0 && sym <= XK_9) return static_cast<UINT>('0' + (sym - XK_0));
  // F1..F12 map to 112..123, so XK_F5 gives 116.
  if (sym >= XK_F1 && sym <= XK_F12) return static_cast<UINT>(112 + (sym - XK_F1));
  switch (sym) {
    case XK_BackSpace: return 8;
    case XK_Tab: return 9;
    case XK_Return: return 13;
    case XK_Shift_L: case XK_Shift_R: return 16;
    case XK_Control_L: case XK_Control_R: return 17;
    case XK_Alt_L: case XK_Alt_R: return 18;
    case XK_Escape: return 27;
    case XK_space: return 32;
    case XK_Prior: return 33;
    case XK_Next: return 34;
    case XK_End: return 35;
    case XK_Home: return 36;
    case XK_Left: return 37;
    case XK_Up: return 38;
    case XK_Right: return 39;
    case XK_Down: return 40;
    case XK_Insert: return 45;
    case XK_Delete: return 46;
    default: return 0;
  }
}

// Whether a pointer position (relative to the window) lies in its client rectangle.
bool inClient(const WindowRec& rec, int x, int y) { return x >= 0 && y >= 0 && x < rec.width && y < rec.height; }

// Only the five modifier and button flags shown are reported; other X state bits are dropped.
WPARAM mouseKeys(unsigned state) {
  WPARAM keys = 0;
  if (state & Button1Mask) keys |= MK_LBUTTON;
  if (state & Button2Mask) keys |= MK_MBUTTON;
  if (state & Button3Mask) keys |= MK_RBUTTON;
  if (state & ShiftMask) keys |= MK_SHIFT;
  if (state & ControlMask) keys |= MK_CONTROL;
  return keys;
}

// Turns X button events into mouse messages, using the record's last press to detect double
// clicks.
void translateButton(WindowRec& rec, const XButtonEvent& ev, bool press) {
  HWND hwnd{rec.xid};
  // Buttons 4 and 5 are the X wheel: each press posts one notch of ±120, and their releases are
  // ignored.
  if (ev.button == 4 || ev.button == 5) {
    if (!press) return;
    int delta = ev.button == 4 ? 120 : -120;
    // The delta goes into the high word of wParam as a 16-bit value, e.g. -120 becomes 0xFF88,
    // with the key flags in the low word; the position is in screen coordinates, as WM_MOUSEWHEEL
    // carries it.
    WPARAM w = (static_cast<WPARAM>(delta & 0xFFFF) << 16) | mouseKeys(ev.state);
    winPostInput(hwnd, WM_MOUSEWHEEL, w, winMakeLParam(ev.x_root, ev.y_root));
    return;
  }
  static const UINT downs[] = {WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN};
  static const UINT ups[] = {WM_LBUTTONUP, WM_MBUTTONUP, WM_RBUTTONUP};
  static const UINT doubles[] = {WM_LBUTTONDBLCLK, WM_MBUTTONDBLCLK, WM_RBUTTONDBLCLK};
  static const WPARAM own[] = {MK_LBUTTON, MK_MBUTTON, MK_RBUTTON};
  // Buttons beyond 5 (extra mouse buttons) produce no messages.
  if (ev.button < 1 || ev.button > 3) return;
  // X's implicit grab reports a drag that left the window; Windows without mouse capture
  // reports nothing outside the client area.
  if (!inClient(rec, ev.x, ev.y)) return;
  int b = static_cast<int>(ev.button) - 1;
  WPARAM keys = mouseKeys(ev.state);
  LPARAM pos = winMakeLParam(ev.x, ev.y);
  if (!press) {
    // X reports the button state from before the event, so the released button's own flag is
    // cleared here and set for a press below.
    winPostInput(hwnd, ups[b], keys & ~own[b], pos);
    return;
  }
  UINT message = downs[b];
  // Example: a left press at t=1000 (10,10) then another at t=1400 (12,13) is within 500 ms and 4
  // pixels, so WM_LBUTTONDBLCLK is posted, but only when the class has CS_DBLCLKS.
  if ((rec.classStyle & CS_DBLCLKS) && rec.lastButton == ev.button &&
      ev.time - rec.lastPressTime <= 500 && std::abs(ev.x - rec.lastPressX) <= 4 &&
      std::abs(ev.y - rec.lastPressY) <= 4) {
    message = doubles[b];
    // Clearing lastButton makes a third quick press a plain down again, starting a new pair.
    rec.lastButton = 0;
  } else {
    rec.lastButton = ev.button;
    rec.lastPressTime = ev.time;
    rec.lastPressX = ev.x;
    rec.lastPressY = ev.y;
  }
  winPostInput(hwnd, message, keys | own[b], pos);
}

void destroyLocked(Display* dpy, HWND hwnd, bool serverGone);

}  // namespace

namespace winx {

// Alt held (Mod1) or an Alt key itself makes the key a system key, which becomes
// WM_SYSKEYDOWN/WM_SYSKEYUP/WM_SYSCHAR.
bool isSystemKey(KeySym sym, unsigned state) {
  return (state & Mod1Mask) || sym == XK_Alt_L || sym == XK_Alt_R;
}

std::string typedText(KeySym sym, unsigned state, const char* text, int length) {
  // Returns the characters a key types the way Windows would type them: fixed results for the
  // special keys below, else XLookupString's bytes filtered.
  const bool ctrl = state & ControlMask;
  switch (sym) {
    case XK_BackSpace: return ctrl ? "\x7F" : "\b";
    case XK_Tab:
    case XK_KP_Tab:
    // Ctrl+Tab types nothing, so it stays free for use as a shortcut.
    case XK_ISO_Left_Tab: return ctrl ? "" : "\t";
    case XK_Return:
    // Ctrl+Enter types a line feed, Enter alone a carriage return.
    case XK_KP_Enter: return ctrl ? "\n" : "\r";
    case XK_Escape: return "\x1B";
    case XK_space:
    case XK_KP_Space: return " ";  // X makes Ctrl+Space a NUL
    default: break;
  }
  // The control bytes Ctrl types with these keys; X also makes them for digits and other
  // punctuation, which type nothing on Windows.
  const bool ctrlTypes = ctrl && ((sym >= XK_a && sym <= XK_z) || (sym >= XK_A && sym <= XK_Z) ||
                                  sym == XK_bracketleft || sym == XK_backslash || sym == XK_bracketright ||
                                  sym == XK_asciicircum || sym == XK_underscore || sym == XK_at);
  std::string out;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass, so multi-byte text is kept; control bytes pass only for the Ctrl
    // combinations above, e.g. Ctrl+A keeps 0x01 while a control byte from Ctrl+digit is dropped.
    if ((c >= 0x20 && c != 0x7F) || ctrlTypes) out += static_cast<char>(c);
  }
  return out;
}

}  // namespace winx

namespace {

// Turns one X event into posted messages for the window it names; events for windows without a
// record (the root, foreign windows) are dropped.
void translate(Display* dpy, XEvent& ev) {
  WindowRec* rec = find(HWND{ev.xany.window});
  if (!rec) return;
  HWND hwnd{rec->xid};
  State& s = state();
  switch (ev.type) {
    case ClientMessage:
      if (ev.xclient.message_type == s.wmProtocols &&
          static_cast<Atom>(ev.xclient.data.l[0]) == s.wmDelete)
        winPostInput(hwnd, WM_CLOSE, 0, 0);
      break;
    case DestroyNotify:
      // Destroyed with a foreign parent (our own destroys drop the record first).
      if (ev.xdestroywindow.window == rec->xid) destroyLocked(dpy, hwnd, true);
      break;
    case ConfigureNotify:
    case ReparentNotify:
      reportGeometry(dpy, *rec);
      break;
    case UnmapNotify:
      // Only an unmap that the window manager marks as iconic is a minimise; a plain hide posts
      // nothing.
      if (!rec->iconic && iconicByManager(dpy, *rec)) {
        rec->iconic = true;
        winPostInput(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
        winPostInput(hwnd, WM_MOVE, 0, winMakeLParam(-32000, -32000));
      }
      break;
    case MapNotify:
      if (rec->iconic) {
        rec->iconic = false;
        // -1 never equals a real size, so the following reportGeometry posts WM_SIZE after the
        // restore.
        rec->reportedW = rec->reportedH = -1;
      }
      reportGeometry(dpy, *rec);
      break;
    case KeyPress: {
      char text[32];
      KeySym sym = 0;
      int n = XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
      const bool system = winx::isSystemKey(sym, ev.xkey.state);
      // lParam as in Windows key messages: repeat count 1, the X keycode's low byte in bits 16-23
      // as a scan code, and bit 29 set for system keys. Keycode 38 gives 0x00260001.
      LPARAM info = static_cast<LPARAM>(1 | ((ev.xkey.keycode & 0xFF) << 16) | (system ? 0x20000000u : 0));
      winPostInput(hwnd, system ? WM_SYSKEYDOWN : WM_KEYDOWN, virtualKey(sym), info);
      for (char c : winx::typedText(sym, ev.xkey.state, text, n))
        winPostInput(hwnd, system ? WM_SYSCHAR : WM_CHAR, static_cast<unsigned char>(c), info);
      break;
    }
    case KeyRelease: {
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const bool system = winx::isSystemKey(sym, ev.xkey.state);
      // Key-ups also set bits 30 and 31 (previously down, being released).
      LPARAM info = static_cast<LPARAM>(1 | ((ev.xkey.keycode & 0xFF) << 16) | 0xC0000000u |
                                        (system ? 0x20000000u : 0));
      winPostInput(hwnd, system ? WM_SYSKEYUP : WM_KEYUP, virtualKey(sym), info);
      break;
    }
    case ButtonPress:
    case ButtonRelease:
      translateButton(*rec, ev.xbutton, ev.type == ButtonPress);
      break;
    case MotionNotify:
      // Movement outside the client area (during an implicit grab) is not reported, matching the
      // rule for button events.
      if (inClient(*rec, ev.xmotion.x, ev.xmotion.y))
        winPostInput(hwnd, WM_MOUSEMOVE, mouseKeys(ev.xmotion.state),
                     winMakeLParam(ev.xmotion.x, ev.xmotion.y));
      break;
    case FocusIn:
      winPostInput(hwnd, WM_SETFOCUS, 0, 0);
      break;
    case FocusOut:
      winPostInput(hwnd, WM_KILLFOCUS, 0, 0);
      break;
    default:
      break;
  }
}

// Destroys a window and its children, children first as on Windows. `serverGone`: the X server
// has destroyed them already (a foreign parent went away), only our records are left to end.
void destroyLocked(Display* dpy, HWND hwnd, bool serverGone) {
  // Children are collected before recursing because destroying one erases from the map this loop
  // walks.
  std::vector<HWND> children;
  for (auto& [id, rec] : state().windows)
    if (rec.parent == hwnd) children.push_back(HWND{id});
  for (HWND child : children) destroyLocked(dpy, child, serverGone);
  WindowRec* rec = find(hwnd);
  if (!rec) return;
  // The procedure runs while the X window still exists, so it can still query or draw into it.
  if (rec->proc) rec->proc(hwnd, WM_DESTROY, 0, 0);
  rec = find(hwnd);  // the procedure may have destroyed it already
  if (!rec) return;
  {
    winx::ErrorTrap trap(dpy);
    // serverGone skips XDestroyWindow, since the server has already destroyed the window; the
    // colormap is ours and is freed either way.
    if (!serverGone) XDestroyWindow(dpy, rec->xid);
    if (rec->colormap) XFreeColormap(dpy, rec->colormap);
    trap.check();
  }
  // The record goes before the handle is freed, so later events for this id find no record and are
  // dropped.
  state().windows.erase(winHandleValue(hwnd));
  winFreeHandle(hwnd);
}

}  // namespace

namespace winx {
// Returns 0 for an unknown window or one created without a pixel format.
int windowPixelFormat(HWND hwnd) {
  Guard g(lock());
  WindowRec* rec = find(hwnd);
  return rec ? rec->pixelFormat : 0;
}
}  // namespace winx

// Names are compared case-insensitively, so registering a second class whose name differs only in
// case fails with ERROR_CLASS_ALREADY_EXISTS; a class needs a name and a procedure.
bool winRegisterClass(const WinClass& cls) {
  Guard g(winx::lock());
  std::string key = classKey(cls.name.c_str());
  if (key.empty() || !cls.proc) {
    winSetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // emplace stores a copy of the class and leaves an existing entry untouched.
  if (!state().classes.emplace(key, cls).second) {
    winSetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return false;
  }
  return true;
}

// Existing windows of the class keep working because they hold copies of its fields.
bool winUnregisterClass(const char* name) {
  Guard g(winx::lock());
  if (state().classes.erase(classKey(name)) == 0) {
    winSetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  return true;
}

HINSTANCE winGetModuleHandle() { return HINSTANCE{1}; }

// Creates the X window for a Win32-style outer rectangle: the frame for style is taken off to get
// the client area, and properties are set before the window is mapped so the window manager sees
// them when it first manages it.
HWND winCreateWindow(DWORD exStyle, const char* className, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, const WinPixelFormat* format) {
  Guard g(winx::lock());
  Display* dpy = display();
  if (!dpy) {
    winSetLastError(ERROR_NO_DISPLAY);
    return kNoWindow;
  }
  auto cls = state().classes.find(classKey(className));
  if (cls == state().classes.end()) {
    winSetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return kNoWindow;
  }
  internAtoms(dpy);
  // Without a parent the window is a child of the root, which makes it a top-level window.
  Window parentX = parent == kNoWindow ? rootOf(dpy) : static_cast<Window>(winHandleValue(parent));

  WindowRec rec;
  XSetWindowAttributes attrs{};
  unsigned long mask = CWEventMask | CWBorderPixel;
  Visual* visual = CopyFromParent;
  int depth = CopyFromParent;
  // With a pixel format the window takes the chosen config's visual and depth and needs its own
  // colormap, since the visual can differ from the parent's.
  if (format) {
    winx::PixelRequest request{(format->flags & PFD_DOUBLEBUFFER) != 0, format->colourBits,
                               format->depthBits};
    winx::FBConfigChoice choice = winx::chooseConfig(dpy, request);
    if (!choice.visual) {
      winSetLastError(ERROR_INVALID_PIXEL_FORMAT);
      return kNoWindow;
    }
    visual = choice.visual->visual;
    depth = choice.visual->depth;
    rec.pixelFormat = choice.index;
    // The colormap is owned by the record from here on and is freed on every later failure and on
    // destroy.
    rec.colormap = XCreateColormap(dpy, rootOf(dpy), visual, AllocNone);
    attrs.colormap = rec.colormap;
    mask |= CWColormap;
    // XFree releases the XVisualInfo; its visual and depth were copied out above.
    XFree(choice.visual);
  }
  attrs.event_mask = StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                     ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
  attrs.border_pixel = 0;

  winx::Frame frame = winx::frameFor(style);
  // Example: with a frame of 8 on each side and 30 on top, x=100, width=800 gives placedX 108 and
  // client width 784; a width smaller than the frame gives client width 0.
  rec.width = std::max(0, toInt(static_cast<long long>(width) - frame.left - frame.right));
  rec.height = std::max(0, toInt(static_cast<long long>(height) - frame.top - frame.bottom));
  rec.placedX = toInt(static_cast<long long>(x) + frame.left);
  rec.placedY = toInt(static_cast<long long>(y) + frame.top);
  Window xid;
  {
    winx::ErrorTrap trap(dpy);
    // The trap turns errors from a bad parent id or visual into a failed creation instead of a
    // process-wide X error.
    xid = XCreateWindow(dpy, parentX, toXPos(rec.placedX), toXPos(rec.placedY), toXSize(rec.width),
                        toXSize(rec.height), 0, depth, InputOutput, visual, mask, &attrs);
    if (trap.check() != 0) {
      if (rec.colormap) XFreeColormap(dpy, rec.colormap);
      winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return kNoWindow;
    }
  }
  rec.xid = xid;
  // Class settings are copied, so later changes to the class registry do not affect this window.
  rec.classStyle = cls->second.style;
  rec.classCursor = cls->second.showCursor;
  rec.proc = cls->second.proc;
  rec.style = style;
  rec.exStyle = exStyle;
  rec.parent = parent;
  rec.title = title ? title : "";
  rec.reportedW = rec.width;
  rec.reportedH = rec.height;
  // The initial report equals the geometry just requested, so the first ConfigureNotify posts
  // nothing unless the server or window manager changed it.
  clientOrigin(dpy, rec, false, &rec.reportedX, &rec.reportedY);

  // Title, process, close protocol and position hints are set before mapping; USPosition asks the
  // window manager to keep the placement.
  storeTitle(dpy, rec);
  storeProcess(dpy, xid);
  XSetWMProtocols(dpy, xid, &state().wmDelete, 1);
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = toXPos(rec.placedX);
  hints.y = toXPos(rec.placedY);
  XSetWMNormalHints(dpy, xid, &hints);
  HWND hwnd{xid};
  // The record is copied into the map; the local copy is not used after this.
  auto& stored = state().windows[xid] = rec;
  winBindHandle(hwnd, stored.proc);
  applyDecorations(dpy, stored);
  applyCursor(dpy, stored);
  // Only WS_VISIBLE maps the window now; otherwise it stays hidden until winShowWindow,
  // winSetWindowPos or winSetWindowLong shows it.
  if (style & WS_VISIBLE) XMapWindow(dpy, xid);
  XFlush(dpy);
  return hwnd;
}

// Destroys the window and its children, each with a WM_DESTROY, then flushes so the server acts at
// once.
bool winDestroyWindow(HWND hwnd) {
  Guard g(winx::lock());
  if (!findOrFail(hwnd)) return false;
  destroyLocked(display(), hwnd, false);
  XFlush(display());
  return true;
}

// Foreign windows and the desktop are not windows here, since they have no record.
bool winIsWindow(HWND hwnd) {
  Guard g(winx::lock());
  return display() && find(hwnd);
}

// The desktop's handle is the root window id; no record exists for it.
HWND winGetDesktopWindow() {
  Display* dpy = display();
  return dpy ? HWND{rootOf(dpy)} : kNoWindow;
}

void winSetConnectionLostHook(void (*hook)(const char* display)) { winx::setConnectionLostHook(hook); }

// Gives an empty string when a display is open, otherwise a message that names the DISPLAY value
// when it is set.
std::string winDisplayProblem() {
  if (display()) return "";
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "No X display could be opened (DISPLAY is not set)";
  return std::string("No X display could be opened (DISPLAY=\"") + name + "\")";
}

// Only GWL_STYLE and GWL_EXSTYLE are stored; any other index reads 0.
DWORD winGetWindowLong(HWND hwnd, int index) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return 0;
  return index == GWL_STYLE ? rec->style : index == GWL_EXSTYLE ? rec->exStyle : 0;
}

// Returns the previous value; the extended style is only stored, while a new style also updates
// decorations and, when WS_VISIBLE flips, maps or unmaps the window.
DWORD winSetWindowLong(HWND hwnd, int index, DWORD value) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return 0;
  Display* dpy = display();
  if (index == GWL_EXSTYLE) {
    DWORD old = rec->exStyle;
    rec->exStyle = value;
    return old;
  }
  if (index != GWL_STYLE) {
    winSetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD old = rec->style;
  rec->style = value;
  applyDecorations(dpy, *rec);
  // e.g. old 0x10000000 (WS_VISIBLE) and new 0 differ in that bit, so the window is unmapped.
  if ((old ^ value) & WS_VISIBLE) applyVisible(dpy, *rec, (value & WS_VISIBLE) != 0);
  XFlush(dpy);
  return old;
}

// Returns whether the window was visible before; every command but SW_HIDE shows the window.
bool winShowWindow(HWND hwnd, int command) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return false;
  Display* dpy = display();
  bool was = (rec->style & WS_VISIBLE) != 0;
  // Maximising sizes the outer rectangle so the client area covers the screen, or the parent's
  // client area for a child; the recursive lock lets the nested calls take it again.
  if (command == SW_SHOWMAXIMIZED) {
    int w = DisplayWidth(dpy, DefaultScreen(dpy)), h = DisplayHeight(dpy, DefaultScreen(dpy));
    if (rec->parent != kNoWindow) {
      WinRect r;
      if (winGetClientRect(rec->parent, &r)) w = r.width(), h = r.height();
    }
    winx::Frame f = winx::frameFor(rec->style);
    // The rectangle starts at minus the frame and grows by it on each side, so the client area
    // lands at (0,0) with size w×h.
    winSetWindowPos(hwnd, HWND_TOP, -f.left, -f.top, w + f.left + f.right, h + f.top + f.bottom,
                    SWP_NOZORDER);
  }
  applyVisible(dpy, *rec, command != SW_HIDE);
  XFlush(dpy);
  return was;
}

bool winIsWindowVisible(HWND hwnd) {
  Guard g(winx::lock());
  WindowRec* rec = display() ? find(hwnd) : nullptr;
  return rec && (rec->style & WS_VISIBLE);
}

bool winIsIconic(HWND hwnd) {
  Guard g(winx::lock());
  WindowRec* rec = display() ? find(hwnd) : nullptr;
  return rec && rec->iconic;
}

// Applies the parts of a Win32 SetWindowPos the flags select; for stacking only HWND_TOP is acted
// on, by raising the window.
bool winSetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height,
                     UINT flags) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return false;
  Display* dpy = display();
  winx::Frame f = winx::frameFor(rec->style);
  if (!(flags & SWP_NOSIZE)) {
    rec->width = std::max(0, toInt(static_cast<long long>(width) - f.left - f.right));
    rec->height = std::max(0, toInt(static_cast<long long>(height) - f.top - f.bottom));
  }
  if (!(flags & SWP_NOMOVE)) {
    rec->placedX = toInt(static_cast<long long>(x) + f.left);
    rec->placedY = toInt(static_cast<long long>(y) + f.top);
  }
  // One X request covers both move and resize when neither is suppressed, so the window manager
  // sees a single configure.
  if (!(flags & SWP_NOMOVE) && !(flags & SWP_NOSIZE))
    XMoveResizeWindow(dpy, rec->xid, toXPos(rec->placedX), toXPos(rec->placedY), toXSize(rec->width),
                      toXSize(rec->height));
  else if (!(flags & SWP_NOMOVE))
    XMoveWindow(dpy, rec->xid, toXPos(rec->placedX), toXPos(rec->placedY));
  else if (!(flags & SWP_NOSIZE))
    XResizeWindow(dpy, rec->xid, toXSize(rec->width), toXSize(rec->height));
  if (flags & SWP_FRAMECHANGED) applyDecorations(dpy, *rec);
  // With both show and hide flags the hide runs last and the window ends up hidden.
  if (flags & SWP_SHOWWINDOW) applyVisible(dpy, *rec, true);
  if (flags & SWP_HIDEWINDOW) applyVisible(dpy, *rec, false);
  if (!(flags & SWP_NOZORDER) && insertAfter == HWND_TOP) XRaiseWindow(dpy, rec->xid);
  XFlush(dpy);
  return true;
}

// A foreign window's (a host's) rectangle: its X geometry, in screen coordinates.
static bool foreignRect(HWND hwnd, bool screen, WinRect* rect) {
  Display* dpy = display();
  if (!dpy || hwnd == kNoWindow) return false;
  winx::ErrorTrap trap(dpy);
  XWindowAttributes attr;
  int x = 0, y = 0;
  Window child;
  if (!XGetWindowAttributes(dpy, winHandleValue(hwnd), &attr) || trap.check()) return false;
  if (screen && (!XTranslateCoordinates(dpy, winHandleValue(hwnd), rootOf(dpy), 0, 0, &x, &y,
                                        &child) || trap.check()))
    return false;
  // Clears the error findOrFail set for this unknown handle, since the call succeeds for a foreign
  // window.
  winSetLastError(ERROR_SUCCESS);
  *rect = WinRect{x, y, x + attr.width, y + attr.height};
  return true;
}

// Outer rectangle in screen coordinates: the client origin minus the frame on the left and top,
// plus client size and frame on the right and bottom.
bool winGetWindowRect(HWND hwnd, WinRect* rect) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rect) return false;
  if (!rec) return foreignRect(hwnd, true, rect);
  // A minimised window reports a fixed rectangle at -32000, where Windows parks minimised windows.
  if (rec->iconic) {
    *rect = WinRect{-32000, -32000, -32000 + 160, -32000 + 28};
    return true;
  }
  int x = 0, y = 0;
  if (!clientOrigin(display(), *rec, true, &x, &y)) {
    winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  winx::Frame f = winx::frameFor(rec->style);
  // Saturated: a placement at the ends of the int range must not wrap round.
  *rect = WinRect{toInt(int64_t{x} - f.left), toInt(int64_t{y} - f.top), toInt(int64_t{x} + rec->width + f.right),
                  toInt(int64_t{y} + rec->height + f.bottom)};
  return true;
}

// Client rectangle, always with its origin at (0,0); empty while minimised.
bool winGetClientRect(HWND hwnd, WinRect* rect) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rect) return false;
  if (!rec) return foreignRect(hwnd, false, rect);  // a foreign window is all client area
  *rect = rec->iconic ? WinRect{} : WinRect{0, 0, rec->width, rec->height};
  return true;
}

// The menu flag and extended style are ignored; only the frame computed from style widens the
// rectangle.
bool winAdjustWindowRectEx(WinRect* rect, DWORD style, bool, DWORD) {
  if (!rect) return false;
  winx::Frame f = winx::frameFor(style);
  rect->left -= f.left;
  rect->top -= f.top;
  rect->right += f.right;
  rect->bottom += f.bottom;
  return true;
}

// Reparents the X window at its current position relative to the old parent and returns the
// previous parent, giving the desktop handle for a top-level window.
HWND winSetParent(HWND hwnd, HWND parent) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return kNoWindow;
  Display* dpy = display();
  if (parent == hwnd) {
    winSetLastError(ERROR_INVALID_PARAMETER);
    return kNoWindow;
  }
  Window target = parent == kNoWindow ? rootOf(dpy) : static_cast<Window>(winHandleValue(parent));
  winx::ErrorTrap trap(dpy);
  XWindowAttributes attr;
  if (!XGetWindowAttributes(dpy, rec->xid, &attr) || trap.check()) {
    winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return kNoWindow;
  }
  // The resulting ReparentNotify reaches translate, which re-reads the geometry through
  // reportGeometry.
  XReparentWindow(dpy, rec->xid, target, attr.x, attr.y);
  if (trap.check() != 0) {
    winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return kNoWindow;
  }
  HWND previous = rec->parent == kNoWindow ? HWND{rootOf(dpy)} : rec->parent;
  // Passing the desktop's handle makes the window top-level, stored as kNoWindow like a null
  // parent.
  rec->parent = parent == HWND{rootOf(dpy)} ? kNoWindow : parent;
  return previous;
}

// Returns kNoWindow both for a top-level window and for an unknown handle; findOrFail's error code
// tells them apart.
HWND winGetParent(HWND hwnd) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  return rec ? rec->parent : kNoWindow;
}

// A null text sets an empty title.
bool winSetWindowText(HWND hwnd, const char* text) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return false;
  rec->title = text ? text : "";
  storeTitle(display(), *rec);
  XFlush(display());
  return true;
}

// A null resName falls back to the program's short invocation name (a GNU libc variable); the
// strings live until XSetClassHint has copied them.
bool winSetWindowClassHint(HWND hwnd, const char* resName, const char* resClass) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return false;
  std::string name = resName ? resName : program_invocation_short_name;
  std::string cls = resClass ? resClass : "";
  XClassHint hint{name.data(), cls.data()};
  XSetClassHint(display(), rec->xid, &hint);
  XFlush(display());
  return true;
}

std::string winGetWindowText(HWND hwnd) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  return rec ? rec->title : std::string();
}

// The focus reverts to the parent if this window later becomes unviewable.
bool winSetFocus(HWND hwnd) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return false;
  winx::ErrorTrap trap(display());
  // X reports the error asynchronously; trap.check() is what makes the result reflect the request.
  XSetInputFocus(display(), rec->xid, RevertToParent, CurrentTime);
  return trap.check() == 0;  // fails while the window is not viewable
}

// Raises, then focuses through winSetFocus, which takes the recursive lock again.
bool winSetForegroundWindow(HWND hwnd) {
  Guard g(winx::lock());
  WindowRec* rec = findOrFail(hwnd);
  if (!rec) return false;
  XRaiseWindow(display(), rec->xid);
  return winSetFocus(hwnd);
}

// Returns the new count, as ShowCursor does.
int winShowCursor(bool show) {
  Guard g(winx::lock());
  State& s = state();
  // Example: starting from 0, hiding gives -1 and blanks the cursor in every window; showing again
  // gives 0 and restores it.
  s.cursorCount += show ? 1 : -1;
  if (Display* dpy = display()) {
    for (auto& [id, rec] : s.windows) applyCursor(dpy, rec);
    XFlush(dpy);
  }
  return s.cursorCount;
}

// Default handling covers only closing: WM_CLOSE destroys the window, and a close system command
// posts WM_CLOSE.
LRESULT winDefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_CLOSE) winDestroyWindow(hwnd);
  // The low four bits of a system command are masked off as Windows does; 0xF060 is SC_CLOSE.
  if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == 0xF060) winPostMessage(hwnd, WM_CLOSE, 0, 0);
  return 0;
}

// Translates every event already queued and returns without blocking; XPending also flushes
// pending requests.
void winPumpInput() {
  Guard g(winx::lock());
  Display* dpy = display();
  if (!dpy) return;
  // Each event is translated under the lock, so window procedures reached from it can call back
  // into these functions.
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    translate(dpy, ev);
  }
}

// XSync waits for the server to process all requests, so the events they caused are queued before
// the pump below translates them.
void winSync() {
  {
    Guard g(winx::lock());
    if (Display* dpy = display()) XSync(dpy, False);
  }
  winPumpInput();
}
