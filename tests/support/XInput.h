// Test helper: X input events as the server delivers them to a window, for tests that send them
// with XSendEvent (the caller sets the window and display). Include after GoogleTest: X11's macros
// (None, Bool, Status) would break its headers.
#pragma once
#include <X11/Xlib.h>

namespace testsupport {

// A key press of the key that carries `sym`, with the modifier `state` (ShiftMask, ControlMask,
// Mod1Mask, ...) held.
inline XEvent xKeyPress(Display* dpy, KeySym sym, unsigned state = 0) {
  XEvent ev{};
  ev.xkey.type = KeyPress;
  ev.xkey.keycode = XKeysymToKeycode(dpy, sym);
  ev.xkey.state = state;
  ev.xkey.same_screen = True;
  ev.xkey.root = DefaultRootWindow(dpy);
  return ev;
}

// Pointer motion at (x, y) relative to the window, with `state` (Button1Mask for a drag).
inline XEvent xMotion(int x, int y, unsigned state = 0) {
  XEvent ev{};
  ev.xmotion.type = MotionNotify;
  ev.xmotion.x = x;
  ev.xmotion.y = y;
  ev.xmotion.state = state;
  ev.xmotion.same_screen = True;
  return ev;
}

// A press or release (type ButtonPress / ButtonRelease) of `button` at (x, y).
inline XEvent xButton(int type, unsigned button, int x, int y) {
  XEvent ev{};
  ev.xbutton.type = type;
  ev.xbutton.button = button;
  ev.xbutton.x = x;
  ev.xbutton.y = y;
  ev.xbutton.same_screen = True;
  return ev;
}

}  // namespace testsupport
