// The engine window on a real X server with a GL context (Xvfb and llvmpipe in CI): opening,
// events into the ring, closing, re-parenting into a host window and pixels reaching it.
// GoogleTest goes first: X11's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <GL/glew.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <X11/Xatom.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "graphics/GLWin_win.h"
#include "graphics/glib.h"
#include "platform/win/WinGL.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinSystem.h"
#include "platform/win/WinWindow.h"
#include "platform/win/WinX11.h"
#include "support/CardDrawLimit.h"
#include "support/XInput.h"

namespace {

// Characters the host window receives (re-posted by the engine window).
std::vector<WPARAM> g_hostChars;
LRESULT hostProc(HWND, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_CHAR) g_hostChars.push_back(wParam);
  return 0;
}

class GLWinX11 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
      GTEST_SKIP() << "no DISPLAY set: the GL window tests need an X server (scripts/test runs "
                      "them under xvfb-run)";
    // A display is named: failing to reach it is a failure, never a skip.
    ASSERT_NE(winGetDesktopWindow(), HWND{}) << "cannot open DISPLAY " << std::getenv("DISPLAY");
    dpy = winx::display();
    glwinResetForTests();
    glibResetForTests();
    winResetThreadForTests();
    win.showCursor = true;
    win.x = 40;
    win.y = 30;
    win.width = 320;
    win.height = 240;
  }
  void TearDown() override {
    win.kill();
    if (host != HWND{}) winDestroyWindow(host);
    winUnregisterClass("TestHost");
    glwinSetDeliverable(GLWIN_STANDALONE);
    winSetMessageBoxHook(nullptr, nullptr);
    glwinResetForTests();
    winResetThreadForTests();
  }
  void send(XEvent ev, long mask) {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    ev.xany.window = winHandleValue(win.hwnd);
    ev.xany.display = dpy;
    XSendEvent(dpy, winHandleValue(win.hwnd), False, mask, &ev);
    XSync(dpy, False);
  }
  // Pumps one message per call, as the frame step does, until the ring has an event.
  CGLWinEvent nextEvent() {
    for (int i = 0; i < 100; ++i) {
      CGLWinEvent e = win.popEvent();
      if (e.type != EVENT_NONE) return e;
      winSync();
      win.pumpMessages();
    }
    return CGLWinEvent();
  }
  XEvent closeRequest() {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    return ev;
  }
  void makeHost(int width, int height) {
    winRegisterClass(WinClass{"TestHost", 0, &hostProc, true});
    host = winCreateWindow(0, "TestHost", "host", WS_POPUP | WS_VISIBLE, 500, 400, width, height,
                           HWND{}, nullptr);
    ASSERT_NE(host, HWND{});
  }
  Display* dpy = nullptr;
  CGLWin_win win;
  HWND host{};
};

TEST_F(GLWinX11, OpensWithACurrentContextTheClientSizeAskedForAndTheExtensions) {
  LogCapture log;
  ASSERT_TRUE(win.create());
  EXPECT_EQ(glwinCurrent, &win);
  EXPECT_TRUE(win.isVisible());
  ASSERT_NE(win.getHGLRC(), HGLRC{});
  EXPECT_EQ(winGetCurrentContext(), win.getHGLRC());
  winSync();
  WinRect client, outer;
  ASSERT_TRUE(winGetClientRect(win.hwnd, &client));
  ASSERT_TRUE(winGetWindowRect(win.hwnd, &outer));
  EXPECT_EQ(client, (WinRect{0, 0, 320, 240}));
  EXPECT_EQ(outer.left, 40);
  EXPECT_EQ(outer.top, 30);
  EXPECT_GT(outer.width(), 320);  // the frame is added outside the client area
  EXPECT_TRUE(log.contains("Original WindowRect 40,30 360,270\n"));
  EXPECT_TRUE(log.contains("WindowRect adjusted to 40,30 " + std::to_string(outer.right) + "," +
                           std::to_string(outer.bottom) + "\n"));

  EXPECT_TRUE(glibInit()) << "the driver lacks an extension the engine needs";
  EXPECT_TRUE(glibHasMultitexture());
  EXPECT_TRUE(glibHasShaders());
  EXPECT_TRUE(log.display.empty());
  const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  ASSERT_NE(ext, nullptr);
  for (const char* name : {"GL_ARB_multitexture", "GL_ARB_shader_objects", "GL_ARB_vertex_shader",
                           "GL_ARB_fragment_shader", "GL_EXT_framebuffer_object",
                           "GL_ARB_texture_float"})
    EXPECT_NE(std::strstr(ext, name), nullptr) << name;
  // Compatibility profile: the fixed-function matrix stack is there.
  GLint depth = 0;
  glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_EQ(depth, 1);

  log.clearLines();
  glibSetSwapInterval(0);
  EXPECT_TRUE(log.contains("Setting OpenGL Swap Interval to 0\n") ||
              log.contains("wglSwapIntervalEXT NOT FOUND\n"));

  win.kill();
  EXPECT_EQ(glwinCurrent, nullptr);
  EXPECT_EQ(win.hwnd, HWND{});
  EXPECT_EQ(win.getHGLRC(), HGLRC{});
  EXPECT_TRUE(log.contains("GLWnd Delete RC \n"));
}

TEST_F(GLWinX11, InputSentToTheWindowArrivesInTheRing) {
  ASSERT_TRUE(win.create());
  winSync();
  WinMsg m;
  while (winPeekMessage(&m, HWND{}, PM_REMOVE)) winDispatchMessage(m);
  while (win.popEvent().type != EVENT_NONE) {
  }
  XEvent key{};
  key.xkey.type = KeyPress;
  key.xkey.keycode = XKeysymToKeycode(dpy, XK_s);
  key.xkey.same_screen = True;
  send(key, KeyPressMask);
  CGLWinEvent e = nextEvent();
  EXPECT_EQ(e.type, EVENT_KEY);
  EXPECT_EQ(e.key, "s");

  XEvent button{};
  button.xbutton.type = ButtonPress;
  button.xbutton.button = 1;
  button.xbutton.x = 12;
  button.xbutton.y = 34;
  button.xbutton.same_screen = True;
  send(button, ButtonPressMask);
  e = nextEvent();
  EXPECT_EQ(e.type, EVENT_MOUSE_DOWN);
  EXPECT_EQ(e.key, "left");
  EXPECT_EQ(e.x, 12);
  EXPECT_EQ(e.y, 34);

  // A resize by someone else reaches the fields and the ring with the client size.
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XResizeWindow(dpy, winHandleValue(win.hwnd), 200, 150);
  }
  e = nextEvent();
  EXPECT_EQ(e.type, EVENT_RESIZE);
  EXPECT_EQ(e.x, 200);
  EXPECT_EQ(e.y, 150);
  EXPECT_EQ(win.width, 200);
  EXPECT_EQ(win.height, 150);
}

// Real keys and a drag that leaves the window: Delete and the keys that type nothing on Windows
// reach neither the ring nor the key host; positions outside the client area are not reported.
TEST_F(GLWinX11, KeysThatTypeNothingAndPositionsOutsideNeverArrive) {
  makeHost(200, 150);
  ASSERT_TRUE(win.create());
  win.keyHost = host;
  winSync();
  WinMsg m;
  while (winPeekMessage(&m, HWND{}, PM_REMOVE)) winDispatchMessage(m);
  while (win.popEvent().type != EVENT_NONE) {
  }
  g_hostChars.clear();
  auto key = [&](KeySym sym, unsigned state) { send(testsupport::xKeyPress(dpy, sym, state), KeyPressMask); };
  auto motion = [&](int x, int y) { send(testsupport::xMotion(x, y, Button1Mask), PointerMotionMask); };
  key(XK_Delete, 0);
  key(XK_8, ControlMask);
  motion(-15, 20);
  key(XK_x, 0);
  motion(30, 20);
  key(XK_Return, 0);
  CGLWinEvent e = nextEvent();
  EXPECT_EQ(e.type, EVENT_KEY);
  EXPECT_EQ(e.key, "x");
  e = nextEvent();
  EXPECT_EQ(e.type, EVENT_MOUSE_MOVE);
  EXPECT_EQ(e.x, 30);
  for (int i = 0; i < 20; ++i) win.pumpMessages();
  EXPECT_EQ(win.popEvent().type, EVENT_NONE);
  EXPECT_EQ(g_hostChars, (std::vector<WPARAM>{'x', '\r'}));
}

TEST_F(GLWinX11, CloseRequestBecomesQuit) {
  ASSERT_TRUE(win.create());
  send(closeRequest(), 0);
  CGLWinEvent e;
  while ((e = nextEvent()).type != EVENT_NONE && e.type != EVENT_QUIT) {
  }
  EXPECT_EQ(e.type, EVENT_QUIT);
  EXPECT_TRUE(winIsWindow(win.hwnd));  // the window stays until kill
}

TEST_F(GLWinX11, CloseRequestInAPluginNeverReachesTheHostsLoop) {
  glwinSetDeliverable(GLWIN_WMP);
  ASSERT_TRUE(win.create());
  send(closeRequest(), 0);
  CGLWinEvent e;
  while ((e = nextEvent()).type != EVENT_NONE && e.type != EVENT_QUIT) {
  }
  EXPECT_EQ(e.type, EVENT_QUIT);
  WinMsg m;
  while (winPeekMessage(&m, HWND{}, PM_REMOVE)) EXPECT_NE(m.message, WM_QUIT);
}

TEST_F(GLWinX11, ReparentedWindowShowsInTheTreeAndDrawsIntoTheHost) {
  makeHost(200, 150);
  win.setShowOnCreate(false);
  ASSERT_TRUE(win.create());
  EXPECT_FALSE(win.isVisible());
  // What the plug-in layer does on the first frame with a host window.
  winSetWindowLong(win.hwnd, GWL_STYLE, WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  winSetWindowLong(win.hwnd, GWL_EXSTYLE,
                   winGetWindowLong(win.hwnd, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE);
  ASSERT_NE(winSetParent(win.hwnd, host), HWND{});
  win.show(true);
  win.setPosition(0, 0, 200, 150);
  winSync();
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(dpy, winHandleValue(win.hwnd), &root, &parent, &children, &n));
    if (children) XFree(children);
    EXPECT_EQ(parent, winHandleValue(host));
  }
  WinRect client;
  winGetClientRect(win.hwnd, &client);
  EXPECT_EQ(client, (WinRect{0, 0, 200, 150}));

  win.makeCurrent();
  glViewport(0, 0, 200, 150);
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glReadBuffer(GL_BACK);
  unsigned char px[4] = {};
  glReadPixels(100, 75, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 0);
  // The host window itself shows the engine's pixels. On a busy machine the server may map the
  // re-parented window after the first swap has gone out: swap again until it shows, a bounded
  // number of times.
  unsigned long pixel = 0;
  for (int attempt = 0; attempt < 100 && (pixel & 0xFFFFFF) != 0xFF0000ul; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    glClear(GL_COLOR_BUFFER_BIT);
    win.swapBuffers();
    glFinish();
    winSync();
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XImage* image = XGetImage(dpy, winHandleValue(host), 100, 75, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
  }
  EXPECT_EQ(pixel & 0xFFFFFF, 0xFF0000ul);

  // Out of the host again, as the plug-in layer's kill does.
  EXPECT_EQ(winSetParent(win.hwnd, HWND{}), host);
}

TEST_F(GLWinX11, SetPositionKeepsTheClientSizeAndSkipsUnchangedVisibleWindows) {
  ASSERT_TRUE(win.create());
  win.setPosition(10, 20, 300, 200);
  winSync();
  WinRect client, outer;
  winGetClientRect(win.hwnd, &client);
  winGetWindowRect(win.hwnd, &outer);
  EXPECT_EQ(client, (WinRect{0, 0, 300, 200}));
  EXPECT_EQ(outer.left, 10);
  EXPECT_EQ(outer.top, 20);
  {
    // Moved by someone else; the same setPosition on the visible window changes nothing.
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XMoveWindow(dpy, winHandleValue(win.hwnd), 111, 222);
  }
  winSync();
  WinRect moved;
  winGetWindowRect(win.hwnd, &moved);
  win.setPosition(10, 20, 300, 200);
  winSync();
  winGetWindowRect(win.hwnd, &outer);
  EXPECT_EQ(outer, moved);
  // Hidden, the same call shows it again.
  win.show(false);
  EXPECT_FALSE(winIsWindowVisible(win.hwnd));
  win.setPosition(10, 20, 300, 200);
  EXPECT_TRUE(win.isVisible());
  EXPECT_TRUE(winIsWindowVisible(win.hwnd));
}

// A placement from the settings far off the X screen's coordinates: the server gets it clamped
// (never wrapped round to the other side), and the window keeps the numbers it was given, so they
// are what the shutdown saves.
TEST_F(GLWinX11, PlacementBeyondXsCoordinatesIsClampedForTheServerAndKept) {
  win.x = 40000;
  win.y = -40000;
  ASSERT_TRUE(win.create());
  winSync();
  for (int i = 0; i < 20; ++i) {
    win.pumpMessages();
    winSync();
  }
  int x = 0, y = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    Window child;
    XTranslateCoordinates(dpy, winHandleValue(win.hwnd), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  }
  EXPECT_EQ(x, 32767) << "not wrapped to " << (40000 + 8 - 65536);
  EXPECT_EQ(y, -32768);
  WinRect client;
  ASSERT_TRUE(winGetClientRect(win.hwnd, &client));
  EXPECT_EQ(client, (WinRect{0, 0, 320, 240}));
  EXPECT_EQ(win.x, 40000);
  EXPECT_EQ(win.y, -40000);
  EXPECT_EQ(win.width, 320);
  EXPECT_EQ(win.height, 240);
  win.kill();
  EXPECT_EQ(win.x, 40000);
  EXPECT_EQ(win.y, -40000);
}

// Placements at the ends of the int range (a script's, a hand-edited settings file's): the window
// keeps them within +-2^30, where a position plus the window's size and frame is still an int,
// and opens, measures and moves itself without an overflow.
TEST_F(GLWinX11, PlacementsAtTheEndsOfTheIntRangeOpenAndMoveWithoutOverflow) {
  const int kept = 1 << 30;
  const struct {
    int x, y, keptX, keptY;
  } cases[] = {
      {INT_MAX, INT_MAX, kept, kept},
      {INT_MIN, INT_MIN, -kept, -kept},
      {INT_MAX - 100, INT_MIN + 5, kept, -kept},
      {40000, -40000, 40000, -40000},  // beyond X's coordinates, within the kept range: as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    win.x = c.x;
    win.y = c.y;
    win.width = 320;
    win.height = 240;
    ASSERT_TRUE(win.create());
    EXPECT_EQ(win.x, c.keptX);
    EXPECT_EQ(win.y, c.keptY);
    for (int i = 0; i < 10; ++i) {
      win.pumpMessages();
      winSync();
    }
    WinRect outer, client;
    ASSERT_TRUE(winGetWindowRect(win.hwnd, &outer));
    ASSERT_TRUE(winGetClientRect(win.hwnd, &client));
    EXPECT_EQ(outer.left, c.keptX);
    EXPECT_EQ(outer.top, c.keptY);
    EXPECT_EQ(client, (WinRect{0, 0, 320, 240}));
    win.setPosition(c.x, c.y, 640, 480);
    EXPECT_EQ(win.x, c.keptX);
    EXPECT_EQ(win.y, c.keptY);
    win.setPosition(c.x, c.y, INT_MAX, 100);
    winSync();
    ASSERT_TRUE(winGetWindowRect(win.hwnd, &outer));
    EXPECT_GE(outer.right, outer.left);
    win.kill();
  }
}

// A window wider than the card draws (llvmpipe: 16384) opens and moves at the card's width.
TEST_F(GLWinX11, AWindowWiderThanTheCardDrawsTakesTheCardsWidth) {
  win.width = 40000;
  win.height = 48;
  ASSERT_TRUE(win.create());
  const int limit = testsupport::cardDrawLimit();
  ASSERT_GT(limit, 0);
  ASSERT_LT(limit, 40000);
  winSync();
  WinRect client;
  ASSERT_TRUE(winGetClientRect(win.hwnd, &client));
  EXPECT_EQ(client, (WinRect{0, 0, limit, 48}));
  EXPECT_EQ(win.width, limit);
  win.setPosition(0, 0, 70000, 40);
  winSync();
  ASSERT_TRUE(winGetClientRect(win.hwnd, &client));
  EXPECT_EQ(client, (WinRect{0, 0, limit, 40}));
  EXPECT_EQ(win.width, limit);
  EXPECT_EQ(win.height, 40);
  win.setPosition(0, 0, 300, 200);  // below the limit: as asked
  EXPECT_EQ(win.width, 300);
}

// Window managers and tools find the engine window by its class, its process and its title
// (xdotool search --class Vireluma, --pid, --name).
TEST_F(GLWinX11, TheEngineWindowNamesItsClassProcessAndTitle) {
  ASSERT_TRUE(win.create());
  std::lock_guard<std::recursive_mutex> guard(winx::lock());
  const Window w = winHandleValue(win.hwnd);
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(dpy, w, &hint));
  EXPECT_STREQ(hint.res_name, program_invocation_short_name);
  EXPECT_STREQ(hint.res_class, "Vireluma");
  XFree(hint.res_name);
  XFree(hint.res_class);
  char* name = nullptr;
  ASSERT_TRUE(XFetchName(dpy, w, &name));
  EXPECT_STREQ(name, "Vireluma Visualizer");
  XFree(name);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(reinterpret_cast<long*>(data)[0], static_cast<long>(getpid()));
  XFree(data);
}

TEST_F(GLWinX11, FullscreenSwitchChangesOnlyTheStyles) {
  ASSERT_TRUE(win.create());
  win.setFullscreen(true);
  EXPECT_EQ(winGetWindowLong(win.hwnd, GWL_STYLE), 0x86000000u);
  EXPECT_EQ(winGetWindowLong(win.hwnd, GWL_EXSTYLE), 0x40000u);
  win.setFullscreen(false);
  EXPECT_EQ(winGetWindowLong(win.hwnd, GWL_STYLE), 0x16CF0000u);
  EXPECT_EQ(winGetWindowLong(win.hwnd, GWL_EXSTYLE), 0x40100u);
}

TEST_F(GLWinX11, MonitorRectangles) {
  GLWinRect screen{0, 0, DisplayWidth(dpy, 0), DisplayHeight(dpy, 0)};
  EXPECT_EQ(win.getMonitorRect(-1), screen);
  EXPECT_EQ(win.getMonitorRect(0), screen);
  EXPECT_EQ(win.getMonitorRect(ScreenCount(dpy)), GLWinRect{});
}

TEST_F(GLWinX11, SecondWindowKeepsTheFirstPixelFormat) {
  win.colourBits = 16;
  ASSERT_TRUE(win.create());
  win.kill();
  CGLWin_win second;
  second.colourBits = 32;
  ASSERT_TRUE(second.create());
  ASSERT_NE(glwinPixelFormat(), nullptr);
  EXPECT_EQ(glwinPixelFormat()->colourBits, 16);
  EXPECT_EQ(glwinPixelFormat()->flags, 0x25u);
  EXPECT_EQ(glwinPixelFormat()->depthBits, 16);
  second.kill();
}

TEST_F(GLWinX11, RefusedDisplayModeAsksWhetherToGoOnWindowed) {
  static int s_answer;
  static std::vector<std::string> s_boxes;
  s_boxes.clear();
  winSetMessageBoxHook(
      [](const char* text, const char*, UINT, void*) {
        s_boxes.push_back(text);
        return s_answer;
      },
      nullptr);
  win.fullscreen = true;
  win.changeDisplayMode = true;
  s_answer = IDNO;
  EXPECT_FALSE(win.create());
  EXPECT_EQ(win.hwnd, HWND{});
  ASSERT_EQ(s_boxes.size(), 2u);
  EXPECT_EQ(s_boxes[1], "Program Will Now Close.");
  s_answer = IDYES;
  ASSERT_TRUE(win.create());
  EXPECT_FALSE(win.fullscreen);
  EXPECT_FALSE(win.displayModeChanged);
  EXPECT_EQ(winGetWindowLong(win.hwnd, GWL_STYLE) & WS_CAPTION, WS_CAPTION);
}

}  // namespace

TEST_F(GLWinX11, HostWindowDestroyedUnderTheEngineWindowEndsItCleanly) {
  win.setShowOnCreate(false);
  ASSERT_TRUE(win.create());
  Window foreign;
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    foreign = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 150, 0, 0, 0);
    XMapWindow(dpy, foreign);
    XSync(dpy, False);
  }
  ASSERT_NE(winSetParent(win.hwnd, HWND{foreign}), HWND{});
  win.show(true);
  win.setPosition(0, 0, 200, 150);
  winSync();
  {
    // The host goes away first, taking its children with it, as a player may do.
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XDestroyWindow(dpy, foreign);
    XSync(dpy, False);
  }
  winSync();
  EXPECT_FALSE(winIsWindow(win.hwnd)) << "the engine window went with its host";
  win.makeCurrent();
  glClear(GL_COLOR_BUFFER_BIT);
  win.swapBuffers();
  win.setPosition(1, 1, 100, 100);
  for (int i = 0; i < 10; ++i) win.pumpMessages();
  win.kill();
  EXPECT_EQ(glwinCurrent, nullptr);
  // The process goes on: a new window opens as before.
  ASSERT_TRUE(win.create());
  EXPECT_EQ(glwinCurrent, &win);
}

namespace {

// Which engine's procedure got each message (engines of two plug-in libraries in one player each
// have their own).
std::vector<int> g_engineCalls;
template <int Engine>
LRESULT engineProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CHAR && wParam == 'q') g_engineCalls.push_back(Engine);
  return glwinWindowProc(hwnd, message, wParam, lParam);
}

// Two engines alive at once in one process: each window has a class and procedure of its own, and
// one engine closing (and opening again) leaves the other's alone: its window still reaches its own
// procedure and it still opens windows. Nothing is refused or said.
TEST_F(GLWinX11, TwoEnginesAliveAtOnceKeepTheirOwnClassAndProcedure) {
  LogCapture log;
  CGLWin_win first, second;
  first.windowProc = &engineProc<1>;
  second.windowProc = &engineProc<2>;
  for (CGLWin_win* w : {&first, &second}) {
    w->x = 10;
    w->y = 10;
    w->width = 64;
    w->height = 48;
  }
  auto calls = [](CGLWin_win& w) {
    g_engineCalls.clear();
    winSendMessage(w.hwnd, WM_CHAR, 'q', 0);
    return g_engineCalls;
  };
  ASSERT_TRUE(first.create());
  ASSERT_TRUE(second.create());
  EXPECT_NE(first.className(), second.className());
  EXPECT_EQ(calls(first), std::vector<int>{1});
  EXPECT_EQ(calls(second), std::vector<int>{2});

  first.kill();
  EXPECT_EQ(calls(second), std::vector<int>{2});
  ASSERT_TRUE(first.create());
  EXPECT_EQ(calls(first), std::vector<int>{1});
  second.kill();
  EXPECT_EQ(calls(first), std::vector<int>{1});
  ASSERT_TRUE(second.create());
  EXPECT_EQ(calls(second), std::vector<int>{2});
  // A third engine, the fixture's own, opens beside both.
  ASSERT_TRUE(win.create());
  first.kill();
  second.kill();
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("RegisterClass failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("Could Not Unregister Class"), std::string::npos) << line;
  }
}

// A host that keeps the engine window in a static object and returns from main with it open (its
// timer armed): the window's destructor runs as the process exits and finds the window system
// intact; the process ends with status 0 and nothing from the sanitizers.
TEST_F(GLWinX11, AWindowKeptInAStaticObjectOutlivesTheWindowSystemsExit) {
  FILE* pipe = popen(STATIC_WINDOW_HOST " 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("host done"), std::string::npos) << output;
  for (const char* report : {"Sanitizer", "runtime error"}) EXPECT_EQ(output.find(report), std::string::npos) << output;
}

}  // namespace
