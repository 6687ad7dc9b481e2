#include "platform/win/WinX11.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"

namespace winx {
namespace {

// Trap state; only touched with the layer's lock held (every X call of the layer holds it).
bool g_trapActive = false;
int g_trapCode = 0;
std::atomic<int> g_untrapped{0};

int onXError(Display*, XErrorEvent* ev) {
  if (g_trapActive) {
    if (g_trapCode == 0) g_trapCode = ev->error_code;
  } else {
    g_untrapped.fetch_add(1);
  }
  return 0;  // never fatal: a bad foreign window id must not end the process
}

// The connection is gone (the X server ended or dropped it) and Xlib ends the process once this
// returns. It ends here instead, after saying why, without the exit's destructors: they would
// free windows, GL objects and scene memory of a connection that no longer exists, and crash.
std::atomic<void (*)(const char*)> g_connectionLostHook{nullptr};

int onXIOError(Display* dpy) {
  if (auto hook = g_connectionLostHook.exchange(nullptr)) hook(dpy ? DisplayString(dpy) : "the X server");
  std::fprintf(stderr, "X connection to %s lost (the X server ended or closed it); the program ends\n",
               dpy ? DisplayString(dpy) : "the X server");
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

void setConnectionLostHook(void (*hook)(const char*)) { g_connectionLostHook = hook; }

std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

Display* display() {
  static Display* dpy = [] {
    XInitThreads();
    XSetErrorHandler(&onXError);
    XSetIOErrorHandler(&onXIOError);
    Display* d = XOpenDisplay(nullptr);
    if (d) winSetInputPump(&winPumpInput);
    return d;
  }();
  return dpy;
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), savedCode_(g_trapCode), savedActive_(g_trapActive) {
  if (dpy_) XSync(dpy_, False);  // errors of earlier requests are not ours
  g_trapActive = true;
  g_trapCode = 0;
}

int ErrorTrap::check() {
  if (dpy_) XSync(dpy_, False);
  return g_trapCode;
}

ErrorTrap::~ErrorTrap() {
  if (dpy_) XSync(dpy_, False);
  g_trapActive = savedActive_;
  g_trapCode = savedCode_;
}

int untrappedErrors() { return g_untrapped.load(); }

Frame frameFor(DWORD style) {
  Frame f;
  int edge = 0;
  if (style & WS_THICKFRAME)
    edge = 8;
  else if ((style & WS_CAPTION) == WS_CAPTION || (style & WS_DLGFRAME))
    edge = 3;
  else if (style & WS_BORDER)
    edge = 1;
  f.left = f.right = f.bottom = f.top = edge;
  if ((style & WS_CAPTION) == WS_CAPTION) f.top += 23;
  return f;
}

}  // namespace winx
