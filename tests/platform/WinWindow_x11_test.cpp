// The window-system layer on a real X server (Xvfb in CI): X events become messages, styles
// reach the X window, re-parenting shows in the X tree, foreign windows never end the process.
// GoogleTest goes first: X11's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <climits>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/WinGDI.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinSystem.h"
#include "platform/win/WinWindow.h"
#include "platform/win/WinX11.h"
#include "support/XInput.h"

namespace {

// Every message that reaches recordingProc, in call order. pump() clears it before it dispatches,
// so the result covers only that pump.
std::vector<WinMsg> g_seen;
LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_seen.push_back(WinMsg{hwnd, message, wParam, lParam, 0});
  return 0;
}

// Skips when no DISPLAY is set and fails if one is set but cannot be reached. It registers
// "TestWin" with CS_DBLCLKS, so close presses become double-click messages. TearDown destroys
// every window made through make() before it unregisters the class.
class WinWindowX11 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
      GTEST_SKIP() << "no DISPLAY set: the X11 tests need an X server (scripts/test runs Xvfb)";
    // In CI a display is always there: failing to reach it is a failure, not a skip.
    ASSERT_NE(winGetDesktopWindow(), HWND{}) << "cannot open DISPLAY " << std::getenv("DISPLAY");
    // The layer's own connection. Every direct Xlib call in these tests first takes winx::lock(),
    // a recursive mutex that the layer's own calls can take again.
    dpy = winx::display();
    winResetThreadForTests();
    g_seen.clear();
    winRegisterClass(WinClass{"TestWin", CS_DBLCLKS, &recordingProc, true});
  }
  void TearDown() override {
    for (HWND h : made) winDestroyWindow(h);
    winUnregisterClass("TestWin");
    winResetThreadForTests();
  }
  // Records each window it creates, so TearDown can destroy it; a failed create returns the null
  // handle and records nothing.
  HWND make(DWORD style, int x, int y, int w, int h, HWND parent = HWND{}) {
    HWND hwnd = winCreateWindow(0, "TestWin", "test", style, x, y, w, h, parent, nullptr);
    if (hwnd != HWND{}) made.push_back(hwnd);
    return hwnd;
  }
  // Messages that reached the procedure after pumping everything the server has sent.
  std::vector<WinMsg> pump() {
    // Syncing first reads in whatever the server has already sent, so the peek loop sees it.
    winSync();
    g_seen.clear();
    WinMsg m;
    while (winPeekMessage(&m, HWND{}, PM_REMOVE)) winDispatchMessage(m);
    return g_seen;
  }
  // Fills in the target window and display, then sends with propagation off and the given event
  // mask. XFlush pushes the request out at once, so a following pump can find the event.
  void send(HWND hwnd, XEvent ev, long mask) {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    ev.xany.window = winHandleValue(hwnd);
    ev.xany.display = dpy;
    XSendEvent(dpy, winHandleValue(hwnd), False, mask, &ev);
    XFlush(dpy);
  }
  static std::vector<UINT> kinds(const std::vector<WinMsg>& msgs) {
    std::vector<UINT> out;
    for (const WinMsg& m : msgs) out.push_back(m.message);
    return out;
  }
  Display* dpy = nullptr;
  std::vector<HWND> made;
};

// The frame size comes from adjusting a 100x100 client rectangle: fw and fh are what the style
// adds. For a 300x200 window at (40, 50), the outer rectangle runs to (340, 250) and the client
// area is 300-fw by 200-fh.
TEST_F(WinWindowX11, OuterRectangleIsClientGrownByTheStyleFrame) {
  HWND hwnd = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 50, 300, 200);
  ASSERT_NE(hwnd, HWND{});
  winSync();
  WinRect adjusted{0, 0, 100, 100};
  winAdjustWindowRectEx(&adjusted, WS_OVERLAPPEDWINDOW, false, 0);
  int fw = adjusted.width() - 100, fh = adjusted.height() - 100;
  EXPECT_GT(fw, 0);
  EXPECT_GT(fh, 0);
  WinRect client, outer;
  ASSERT_TRUE(winGetClientRect(hwnd, &client));
  ASSERT_TRUE(winGetWindowRect(hwnd, &outer));
  EXPECT_EQ(client, (WinRect{0, 0, 300 - fw, 200 - fh}));
  EXPECT_EQ(outer, (WinRect{40, 50, 340, 250}));
  // A pop-up has no frame: outer and client are the same size.
  ASSERT_TRUE(winSetWindowLong(hwnd, GWL_STYLE, WS_POPUP | WS_VISIBLE));
  // Outer rectangle 10+120 by 20+90, which is (10, 20, 130, 110), with no frame taken off the
  // client.
  ASSERT_TRUE(winSetWindowPos(hwnd, HWND_TOP, 10, 20, 120, 90, SWP_NOZORDER));
  winSync();
  ASSERT_TRUE(winGetWindowRect(hwnd, &outer));
  ASSERT_TRUE(winGetClientRect(hwnd, &client));
  EXPECT_EQ(outer, (WinRect{10, 20, 130, 110}));
  EXPECT_EQ(client, (WinRect{0, 0, 120, 90}));
}

// mapped() syncs before it reads map_state, so it sees what the layer's last call asked the server
// for.
TEST_F(WinWindowX11, VisibleStyleMapsTheXWindow) {
  HWND hwnd = make(WS_POPUP, 0, 0, 64, 64);
  ASSERT_NE(hwnd, HWND{});
  auto mapped = [&] {
    winSync();
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XWindowAttributes attr;
    XGetWindowAttributes(dpy, winHandleValue(hwnd), &attr);
    return attr.map_state != IsUnmapped;
  };
  EXPECT_FALSE(mapped());
  // winShowWindow returns whether the window was visible before the call: false here, true when it
  // is hidden later. Adding or clearing WS_VISIBLE through the style also maps or unmaps the X
  // window.
  EXPECT_FALSE(winShowWindow(hwnd, SW_SHOW));
  EXPECT_TRUE(mapped());
  EXPECT_TRUE(winIsWindowVisible(hwnd));
  winSetWindowLong(hwnd, GWL_STYLE, WS_POPUP);
  EXPECT_FALSE(mapped());
  winSetWindowLong(hwnd, GWL_STYLE, WS_POPUP | WS_VISIBLE);
  EXPECT_TRUE(mapped());
  EXPECT_TRUE(winShowWindow(hwnd, SW_HIDE));
  EXPECT_FALSE(mapped());
}

TEST_F(WinWindowX11, XEventsBecomeMessages) {
  HWND hwnd = make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 100);
  ASSERT_NE(hwnd, HWND{});
  pump();

  // A WM_PROTOCOLS client message carrying the WM_DELETE_WINDOW atom in its first long becomes
  // WM_CLOSE.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  send(hwnd, close, 0);
  EXPECT_EQ(kinds(pump()), std::vector<UINT>{WM_CLOSE});

  XEvent key{};
  key.xkey.type = KeyPress;
  key.xkey.keycode = XKeysymToKeycode(dpy, XK_s);
  key.xkey.same_screen = True;
  key.xkey.root = DefaultRootWindow(dpy);
  send(hwnd, key, KeyPressMask);
  auto msgs = pump();
  // The key for 's' yields the virtual-key code for the capital letter in WM_KEYDOWN, then the
  // typed lower-case 's' in WM_CHAR.
  ASSERT_EQ(kinds(msgs), (std::vector<UINT>{WM_KEYDOWN, WM_CHAR}));
  EXPECT_EQ(msgs[0].wParam, static_cast<WPARAM>('S'));
  EXPECT_EQ(msgs[1].wParam, static_cast<WPARAM>('s'));

  XEvent button{};
  button.xbutton.type = ButtonPress;
  button.xbutton.button = 3;
  button.xbutton.x = 17;
  button.xbutton.y = 23;
  button.xbutton.time = 1000;
  button.xbutton.same_screen = True;
  send(hwnd, button, ButtonPressMask);
  button.xbutton.type = ButtonRelease;
  send(hwnd, button, ButtonReleaseMask);
  button.xbutton.type = ButtonPress;
  button.xbutton.time = 1200;  // a second press soon after: a double click for a CS_DBLCLKS class
  send(hwnd, button, ButtonPressMask);
  msgs = pump();
  // The presses are 200 ms apart at the same spot, so the third message is WM_RBUTTONDBLCLK
  // instead of another down. lParam packs x 17 and y 23, and wParam reports the right button held.
  ASSERT_EQ(kinds(msgs), (std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK}));
  EXPECT_EQ(msgs[0].lParam, winMakeLParam(17, 23));
  EXPECT_EQ(msgs[0].wParam & MK_RBUTTON, MK_RBUTTON);

  XEvent motion{};
  motion.xmotion.type = MotionNotify;
  motion.xmotion.same_screen = True;
  // Three motions to (1,2), (2,4) and (3,6) arrive together and leave a single WM_MOUSEMOVE at
  // (3,6).
  for (int i = 1; i <= 3; ++i) {
    motion.xmotion.x = i;
    motion.xmotion.y = 2 * i;
    send(hwnd, motion, PointerMotionMask);
  }
  msgs = pump();
  ASSERT_EQ(kinds(msgs), std::vector<UINT>{WM_MOUSEMOVE});  // merged to the last position
  EXPECT_EQ(msgs[0].lParam, winMakeLParam(3, 6));
}

// What a key types, from what X made of it: printable text as it is, of the control bytes only
// those Windows types for that key.
TEST(WinKeys, OnlyWhatTypesACharacterOnWindowsIsTyped) {
  // One key: its keysym, the modifier state, what X's lookup produced, and the text typedText is
  // expected to return.
  struct Case {
    KeySym sym;
    unsigned state;
    std::string xText;  // what XLookupString gives
    std::string typed;
  };
  const Case cases[] = {
      {XK_s, 0, "s", "s"},
      {XK_S, ShiftMask, "S", "S"},
      {XK_eacute, 0, "\xE9", "\xE9"},
      {XK_KP_1, Mod2Mask, "1", "1"},
      {XK_KP_Decimal, Mod2Mask, ".", "."},
      {XK_Delete, 0, "\x7F", ""},
      {XK_Delete, ControlMask, "\x7F", ""},
      {XK_Clear, 0, "\x0B", ""},
      {XK_Linefeed, 0, "\n", ""},
      {XK_BackSpace, 0, "\b", "\b"},
      {XK_BackSpace, ControlMask, "\b", "\x7F"},
      {XK_Tab, 0, "\t", "\t"},
      {XK_Tab, ControlMask, "\t", ""},
      {XK_ISO_Left_Tab, ShiftMask, "", "\t"},
      {XK_Return, 0, "\r", "\r"},
      {XK_KP_Enter, 0, "\r", "\r"},
      {XK_Return, ControlMask, "\r", "\n"},
      {XK_Escape, 0, "\x1B", "\x1B"},
      {XK_space, ControlMask, std::string(1, '\0'), " "},
      {XK_a, ControlMask, "\x01", "\x01"},
      {XK_Z, ControlMask | ShiftMask, "\x1A", "\x1A"},
      {XK_bracketleft, ControlMask, "\x1B", "\x1B"},
      {XK_backslash, ControlMask, "\x1C", "\x1C"},
      {XK_bracketright, ControlMask, "\x1D", "\x1D"},
      {XK_asciicircum, ControlMask | ShiftMask, "\x1E", "\x1E"},
      {XK_underscore, ControlMask | ShiftMask, "\x1F", "\x1F"},
      {XK_at, ControlMask | ShiftMask, std::string(1, '\0'), std::string(1, '\0')},
      {XK_2, ControlMask, std::string(1, '\0'), ""},
      {XK_3, ControlMask, "\x1B", ""},
      {XK_7, ControlMask, "\x1F", ""},
      {XK_8, ControlMask, "\x7F", ""},
      {XK_slash, ControlMask, "\x1F", ""},
      {XK_grave, ControlMask, std::string(1, '\0'), ""},
      {XK_braceleft, ControlMask | ShiftMask, "\x1B", ""},
      {XK_asciitilde, ControlMask | ShiftMask, "\x1E", ""},
      {XK_Left, 0, "", ""},
  };
  // For example, Delete comes from X as 0x7F but types nothing, while Ctrl+Backspace types 0x7F.
  // Ctrl+Return types a line feed, and Shift+Tab types a tab even though X gave no text.
  for (const Case& c : cases) {
    EXPECT_EQ(winx::typedText(c.sym, c.state, c.xText.data(), static_cast<int>(c.xText.size())), c.typed)
        << XKeysymToString(c.sym) << " state " << c.state;
  }
  // Alt (Mod1) makes a key a system key, and so does the left Alt key on its own; Ctrl+Shift does
  // not.
  EXPECT_TRUE(winx::isSystemKey(XK_s, Mod1Mask));
  EXPECT_TRUE(winx::isSystemKey(XK_Alt_L, 0));
  EXPECT_FALSE(winx::isSystemKey(XK_s, ControlMask | ShiftMask));
}

// Keys that type nothing on Windows post their key message only; Alt combinations post the system
// key messages.
TEST_F(WinWindowX11, KeysPostCharactersOnlyForWhatWindowsTypes) {
  HWND hwnd = make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 100);
  ASSERT_NE(hwnd, HWND{});
  pump();
  auto key = [&](KeySym sym, unsigned state) {
    send(hwnd, testsupport::xKeyPress(dpy, sym, state), KeyPressMask);
    return pump();
  };
  auto msgs = key(XK_Delete, 0);
  ASSERT_EQ(kinds(msgs), std::vector<UINT>{WM_KEYDOWN});
  // 46 is the virtual key of Delete, and no WM_CHAR follows it. Ctrl+8 below likewise posts only
  // the key.
  EXPECT_EQ(msgs[0].wParam, 46u);
  EXPECT_EQ(kinds(key(XK_8, ControlMask)), std::vector<UINT>{WM_KEYDOWN});
  msgs = key(XK_Return, 0);
  ASSERT_EQ(kinds(msgs), (std::vector<UINT>{WM_KEYDOWN, WM_CHAR}));
  EXPECT_EQ(msgs[1].wParam, 13u);
  msgs = key(XK_s, Mod1Mask);
  ASSERT_EQ(kinds(msgs), (std::vector<UINT>{WM_SYSKEYDOWN, WM_SYSCHAR}));
  EXPECT_EQ(msgs[1].wParam, static_cast<WPARAM>('s'));
  // With Alt held, the character's lParam has bit 29 (0x20000000) set.
  EXPECT_EQ(msgs[1].lParam & 0x20000000, 0x20000000);
}

// The pointer outside the client area (X's implicit grab during a drag) posts nothing, as on
// Windows without mouse capture.
TEST_F(WinWindowX11, PointerOutsideTheClientAreaPostsNothing) {
  HWND hwnd = make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 100);
  ASSERT_NE(hwnd, HWND{});
  pump();
  // Motions carry Button1Mask, as they would during a drag with the left button held.
  auto pointer = [&](int type, int x, int y) {
    if (type == MotionNotify)
      send(hwnd, testsupport::xMotion(x, y, Button1Mask), PointerMotionMask);
    else
      send(hwnd, testsupport::xButton(type, 1, x, y), type == ButtonPress ? ButtonPressMask : ButtonReleaseMask);
  };
  // (199, 99) is the last pixel inside the 200x100 client area, so the motion still posts.
  pointer(ButtonPress, 10, 10);
  pointer(MotionNotify, 199, 99);
  auto msgs = pump();
  ASSERT_EQ(kinds(msgs), (std::vector<UINT>{WM_LBUTTONDOWN, WM_MOUSEMOVE}));
  EXPECT_EQ(msgs[1].lParam, winMakeLParam(199, 99));
  // The drag leaves the window and the button is let go outside: nothing arrives.
  pointer(MotionNotify, -15, 50);
  pointer(MotionNotify, 200, 50);
  pointer(MotionNotify, 50, 100);
  pointer(ButtonRelease, -15, 50);
  pointer(ButtonPress, 250, 50);
  EXPECT_TRUE(pump().empty());
  // A release back inside the client area posts again.
  pointer(ButtonRelease, 0, 0);
  EXPECT_EQ(kinds(pump()), std::vector<UINT>{WM_LBUTTONUP});
}

// A move and resize done directly on the server reach the procedure as WM_SIZE 320x240 and then
// WM_MOVE (30, 40), and the client rectangle follows.
TEST_F(WinWindowX11, SizeAndMoveFromTheServerBecomeMessages) {
  HWND hwnd = make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 100);
  ASSERT_NE(hwnd, HWND{});
  pump();
  {
    // Someone else (a window manager, say) resizes and moves the window.
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XMoveResizeWindow(dpy, winHandleValue(hwnd), 30, 40, 320, 240);
  }
  auto msgs = pump();
  ASSERT_EQ(kinds(msgs), (std::vector<UINT>{WM_SIZE, WM_MOVE}));
  EXPECT_EQ(msgs[0].lParam, winMakeLParam(320, 240));
  EXPECT_EQ(msgs[1].lParam, winMakeLParam(30, 40));
  WinRect client;
  winGetClientRect(hwnd, &client);
  EXPECT_EQ(client, (WinRect{0, 0, 320, 240}));
}

// X carries positions as signed and sizes as unsigned 16-bit numbers: what the server gets is
// clamped into those ranges instead of wrapping, and the window keeps the placement it was given.
TEST_F(WinWindowX11, PlacementsBeyondXsSixteenBitsAreClampedForTheServerAndKept) {
  struct Case {
    const char* name;
    WinRect asked;    // outer rectangle of a frameless pop-up
    WinRect server;   // what the X server holds
  };
  // Worked case: a left of 40000 goes to the server as 32767, and the unchanged width of 100 puts
  // its right at 32867. A width of 70000 is clamped to 65535, so 10+65535 gives 65545.
  const Case cases[] = {
      {"left beyond 32767", {40000, 50, 40100, 130}, {32767, 50, 32867, 130}},
      {"top beyond 32767", {10, 70000, 110, 70080}, {10, 32767, 110, 32847}},
      {"left and top below -32768", {-40000, -70000, -39900, -69920}, {-32768, -32768, -32668, -32688}},
      {"width beyond 65535", {10, 20, 70010, 100}, {10, 20, 65545, 100}},
      {"height beyond 65535", {10, 20, 110, 100020}, {10, 20, 110, 65555}},
  };
  // The server's own idea of the window's rectangle, read with the lock held.
  auto serverRect = [&](HWND hwnd) {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XWindowAttributes attr{};
    XGetWindowAttributes(dpy, winHandleValue(hwnd), &attr);
    return WinRect{attr.x, attr.y, attr.x + attr.width, attr.y + attr.height};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created there.
    HWND made = make(WS_POPUP | WS_VISIBLE, c.asked.left, c.asked.top, c.asked.width(), c.asked.height());
    ASSERT_NE(made, HWND{});
    pump();
    EXPECT_EQ(serverRect(made), c.server);
    WinRect outer;
    ASSERT_TRUE(winGetWindowRect(made, &outer));
    EXPECT_EQ(outer, c.asked);
    // Moved there.
    HWND moved = make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 40);
    ASSERT_NE(moved, HWND{});
    pump();
    ASSERT_TRUE(winSetWindowPos(moved, HWND_TOP, c.asked.left, c.asked.top, c.asked.width(), c.asked.height(),
                                SWP_NOZORDER));
    pump();
    EXPECT_EQ(serverRect(moved), c.server);
    ASSERT_TRUE(winGetWindowRect(moved, &outer));
    EXPECT_EQ(outer, c.asked);
  }
  // A window moved by someone else afterwards reports where it is.
  HWND hwnd = made.back();
  {
    // made.back() is the moved window of the last case. A move done on the server replaces the
    // placement the layer kept for it.
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XMoveWindow(dpy, winHandleValue(hwnd), 30, 40);
  }
  pump();
  WinRect outer;
  ASSERT_TRUE(winGetWindowRect(hwnd, &outer));
  EXPECT_EQ(outer.left, 30);
  EXPECT_EQ(outer.top, 40);
}

// What window managers and tools (xdotool search --pid / --class / --name) look for.
TEST_F(WinWindowX11, WindowsCarryTheirProcessTitleAndClassForTheWindowManager) {
  HWND hwnd = make(WS_POPUP, 0, 0, 64, 64);
  ASSERT_NE(hwnd, HWND{});
  // Asks for the named property with the given type, up to 1024 longs. A format of 32 returns the
  // first long in decimal, and anything else returns the raw bytes; a failed or type-mismatched
  // read returns an empty string.
  auto property = [&](const char* name, const char* type, int* format) {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    Atom actual = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    *format = 0;
    if (XGetWindowProperty(dpy, winHandleValue(hwnd), XInternAtom(dpy, name, False), 0, 1024, False,
                           XInternAtom(dpy, type, False), &actual, format, &count, &after, &data) == Success &&
        data) {
      if (*format == 32)
        out = std::to_string(reinterpret_cast<long*>(data)[0]);
      else
        out.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return out;
  };
  int format = 0;
  // The pid is a 32-bit cardinal equal to this process's. The title appears in both WM_NAME and
  // the UTF-8 _NET_WM_NAME, and a UTF-8 title set later reaches _NET_WM_NAME byte for byte.
  EXPECT_EQ(property("_NET_WM_PID", "CARDINAL", &format), std::to_string(getpid()));
  EXPECT_EQ(format, 32);
  EXPECT_FALSE(property("WM_CLIENT_MACHINE", "STRING", &format).empty()) << "required beside _NET_WM_PID";
  EXPECT_EQ(property("WM_NAME", "STRING", &format), "test");
  EXPECT_EQ(property("_NET_WM_NAME", "UTF8_STRING", &format), "test");
  EXPECT_EQ(format, 8);
  ASSERT_TRUE(winSetWindowText(hwnd, "Vireluma \xC3\x9C"));
  EXPECT_EQ(property("_NET_WM_NAME", "UTF8_STRING", &format), "Vireluma \xC3\x9C");

  // Returns the instance name and class, freeing both strings X allocated.
  auto classHint = [&] {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XClassHint hint{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(dpy, winHandleValue(hwnd), &hint)) {
      out = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return out;
  };
  ASSERT_TRUE(winSetWindowClassHint(hwnd, "Zx7", "Vireluma"));
  EXPECT_EQ(classHint(), (std::pair<std::string, std::string>{"Zx7", "Vireluma"}));
  // Without a name, the program's own.
  ASSERT_TRUE(winSetWindowClassHint(hwnd, nullptr, "Vireluma"));
  // A null name falls back to the process's short invocation name. An unknown handle returns
  // false.
  EXPECT_EQ(classHint(), (std::pair<std::string, std::string>{program_invocation_short_name, "Vireluma"}));
  EXPECT_FALSE(winSetWindowClassHint(HWND{uint64_t{12345}}, "a", "b"));
}

// Setting WM_STATE to iconic and unmapping is what the layer treats as minimised: it posts WM_SIZE
// with SIZE_MINIMIZED, reports an empty client area and an outer left of -32000. Mapping the
// window again posts SIZE_RESTORED with the original 200x100.
TEST_F(WinWindowX11, MinimisedWindowReportsMinimisedSizeAndNoClientArea) {
  HWND hwnd = make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 100);
  ASSERT_NE(hwnd, HWND{});
  pump();
  {
    // What a window manager does when it iconifies a window.
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    Atom wmState = XInternAtom(dpy, "WM_STATE", False);
    long state[2] = {3, 0};  // IconicState
    XChangeProperty(dpy, winHandleValue(hwnd), wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(state), 2);
    XUnmapWindow(dpy, winHandleValue(hwnd));
  }
  auto msgs = pump();
  ASSERT_EQ(kinds(msgs), (std::vector<UINT>{WM_SIZE, WM_MOVE}));
  EXPECT_EQ(msgs[0].wParam, SIZE_MINIMIZED);
  EXPECT_TRUE(winIsIconic(hwnd));
  WinRect client, outer;
  winGetClientRect(hwnd, &client);
  winGetWindowRect(hwnd, &outer);
  EXPECT_EQ(client, WinRect{});
  EXPECT_EQ(outer.left, -32000);
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XMapWindow(dpy, winHandleValue(hwnd));
  }
  msgs = pump();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].message, WM_SIZE);
  EXPECT_EQ(msgs[0].wParam, SIZE_RESTORED);
  EXPECT_EQ(msgs[0].lParam, winMakeLParam(200, 100));
  EXPECT_FALSE(winIsIconic(hwnd));
}

// winSetParent returns the previous parent: the desktop window for a top-level window, then host.
// A null parent puts the X window back under the root, and winGetParent then returns null.
TEST_F(WinWindowX11, SetParentShowsInTheXTree) {
  HWND host = make(WS_POPUP | WS_VISIBLE, 0, 0, 300, 300);
  HWND child = make(WS_POPUP, 5, 6, 50, 50);
  ASSERT_NE(host, HWND{});
  ASSERT_NE(child, HWND{});
  auto xparent = [&](HWND h) {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(dpy, winHandleValue(h), &root, &parent, &children, &n);
    if (children) XFree(children);
    return parent;
  };
  EXPECT_EQ(winSetParent(child, host), winGetDesktopWindow());
  winSync();
  EXPECT_EQ(xparent(child), winHandleValue(host));
  EXPECT_EQ(winGetParent(child), host);
  EXPECT_EQ(winSetParent(child, HWND{}), host);
  winSync();
  EXPECT_EQ(xparent(child), DefaultRootWindow(dpy));
  EXPECT_EQ(winGetParent(child), HWND{});
}

// The host is a plain X window the layer never created. After the server destroys it, a single
// sync makes the layer send WM_DESTROY to both child and grandchild and invalidate their handles.
// The untrapped-error count stays the same throughout.
TEST_F(WinWindowX11, WindowInsideAForeignHostEndsWithTheHost) {
  // A player destroys its window with ours still inside: as on Windows, ours goes with it, its
  // procedure hears WM_DESTROY and its handle stops being a window.
  HWND child = make(WS_CHILD | WS_VISIBLE, 0, 0, 50, 50);
  HWND grandchild = make(WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, child);
  ASSERT_NE(grandchild, HWND{});
  Window host;
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    host = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
    XSync(dpy, False);
  }
  ASSERT_NE(winSetParent(child, HWND{host}), HWND{});
  pump();
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XDestroyWindow(dpy, host);
    XSync(dpy, False);
  }
  int before = winx::untrappedErrors();
  g_seen.clear();
  winSync();  // WM_DESTROY is sent, not posted
  std::vector<WinMsg> seen = g_seen;
  EXPECT_FALSE(winIsWindow(child));
  EXPECT_FALSE(winIsWindow(grandchild));
  int destroyed = 0;
  for (const WinMsg& m : seen) destroyed += m.message == WM_DESTROY;
  EXPECT_EQ(destroyed, 2);
  WinRect r;
  EXPECT_FALSE(winGetClientRect(child, &r));
  EXPECT_FALSE(winDestroyWindow(child));
  EXPECT_EQ(winx::untrappedErrors(), before);
}

// The id belongs to a window already destroyed on the server. Reparenting to it fails with
// ERROR_INVALID_WINDOW_HANDLE, and creating a child under it returns null, without adding to the
// untrapped-error count.
TEST_F(WinWindowX11, StaleForeignWindowFailsCleanly) {
  HWND child = make(WS_POPUP, 0, 0, 50, 50);
  ASSERT_NE(child, HWND{});
  Window gone;
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    gone = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(dpy, gone);
    XSync(dpy, False);
  }
  int before = winx::untrappedErrors();
  winSetLastError(0);
  EXPECT_EQ(winSetParent(child, HWND{gone}), HWND{});
  EXPECT_EQ(winGetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(winCreateWindow(0, "TestWin", "x", WS_CHILD, 0, 0, 5, 5, HWND{gone}, nullptr), HWND{});
  EXPECT_EQ(winx::untrappedErrors(), before);
  // The connection still works.
  EXPECT_TRUE(winShowWindow(child, SW_SHOW) == false);
  winSync();
  EXPECT_TRUE(winIsWindowVisible(child));
}

// The default procedure destroys the window on WM_CLOSE. made is cleared so TearDown does not
// destroy it a second time.
TEST_F(WinWindowX11, DefaultProcedureDestroysOnClose) {
  HWND hwnd = make(WS_POPUP, 0, 0, 20, 20);
  ASSERT_TRUE(winIsWindow(hwnd));
  winDefWindowProc(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(winIsWindow(hwnd));
  EXPECT_FALSE(winPostMessage(hwnd, WM_USER, 0, 0));
  made.clear();
}

TEST_F(WinWindowX11, BitmapCopiedIntoAWindowKeepsItsRowsAndColours) {
  HWND hwnd = make(WS_POPUP | WS_VISIBLE, 0, 0, 8, 4);
  ASSERT_NE(hwnd, HWND{});
  winSync();
  HDC target{winHandleValue(hwnd)};
  HDC memory = winCreateCompatibleDC(target);
  void* bits = nullptr;
  // Only 24-bit sections of nonzero size are made here: 32 bits and a width of 0 both return the
  // null bitmap.
  EXPECT_EQ(winCreateDIBSection(target, 8, 4, 32, &bits), HBITMAP{});
  EXPECT_EQ(winCreateDIBSection(target, 0, 4, 24, &bits), HBITMAP{});
  HBITMAP bitmap = winCreateDIBSection(target, 8, 4, 24, &bits);
  ASSERT_NE(bitmap, HBITMAP{});
  ASSERT_NE(bits, nullptr);
  auto* p = static_cast<uint8_t*>(bits);
  const int stride = 24;  // 8 * 3 bytes, already a multiple of 4
  p[3 * stride + 0] = 0;  // top-left pixel: last row in memory, blue-green-red
  p[3 * stride + 1] = 0;
  p[3 * stride + 2] = 255;
  // Row 0 in memory is the bottom row, so this pixel appears at (7, 3), while the red pixel in row
  // 3 appears at (0, 0).
  p[0 * stride + 7 * 3 + 1] = 255;  // bottom-right pixel: green
  // Returns the previously selected bitmap, which is none for a new memory context. While the
  // bitmap stays selected, deleting it fails.
  EXPECT_EQ(winSelectObject(memory, bitmap), HBITMAP{});
  EXPECT_FALSE(winDeleteObject(bitmap));  // still selected
  {
    // A window of another test process covering this one would take its pixels: with the server
    // grabbed and this window on top, none can, from the copy until the read.
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XGrabServer(dpy);
    XRaiseWindow(dpy, winHandleValue(hwnd));
    const bool copied = winBitBlt(target, 0, 0, 8, 4, memory, 0, 0, SRCCOPY);
    winSync();
    XImage* image = XGetImage(dpy, winHandleValue(hwnd), 0, 0, 8, 4, AllPlanes, ZPixmap);
    XUngrabServer(dpy);
    XSync(dpy, False);
    ASSERT_TRUE(copied);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0xFF0000ul);
    EXPECT_EQ(XGetPixel(image, 7, 3) & 0xFFFFFF, 0x00FF00ul);
    EXPECT_EQ(XGetPixel(image, 1, 1) & 0xFFFFFF, 0ul);
    XDestroyImage(image);
  }
  // A copy larger than the bitmap is clipped to it; a window that is gone fails cleanly.
  EXPECT_TRUE(winBitBlt(target, 0, 0, 100, 100, memory, 4, 2, SRCCOPY));
  // 0x7fffff is no window, so the copy fails. After the memory context is deleted, a copy from it
  // fails too.
  EXPECT_FALSE(winBitBlt(HDC{0x7fffff}, 0, 0, 8, 4, memory, 0, 0, SRCCOPY));
  EXPECT_EQ(winSelectObject(memory, HBITMAP{}), bitmap);
  EXPECT_TRUE(winDeleteObject(bitmap));
  EXPECT_TRUE(winDeleteDC(memory));
  EXPECT_FALSE(winBitBlt(target, 0, 0, 8, 4, memory, 0, 0, SRCCOPY));
}

// A copy into a window lands only where it falls inside the window: far outside it, beyond the
// protocol's 16-bit coordinates, it must not wrap round into it.
TEST_F(WinWindowX11, ACopyFarOutsideTheWindowLeavesItUntouched) {
  // If coordinates were cut to 16 bits, an x of 65536 would land at 0, and so would the other far
  // cases. With black copied first and white everywhere else afterwards, any wrap would show white
  // where the window should still be black.
  HWND hwnd = make(WS_POPUP | WS_VISIBLE, 0, 0, 8, 4);
  ASSERT_NE(hwnd, HWND{});
  winSync();
  HDC target{winHandleValue(hwnd)};
  HDC memory = winCreateCompatibleDC(target);
  void* bits = nullptr;
  HBITMAP bitmap = winCreateDIBSection(target, 8, 4, 24, &bits);
  ASSERT_NE(bitmap, HBITMAP{});
  winSelectObject(memory, bitmap);
  auto* p = static_cast<uint8_t*>(bits);
  const struct {
    int x, y;
  } far[] = {{65536, 0}, {0, 65537}, {-65536, 0}, {131072 + 2, -131072}};
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XGrabServer(dpy);
    XRaiseWindow(dpy, winHandleValue(hwnd));
    EXPECT_TRUE(winBitBlt(target, 0, 0, 8, 4, memory, 0, 0, SRCCOPY));  // black
    std::fill(p, p + 24 * 4, uint8_t{255});                              // then white, far away
    for (const auto& c : far) EXPECT_TRUE(winBitBlt(target, c.x, c.y, 8, 4, memory, 0, 0, SRCCOPY));
    // Half inside: only that half.
    EXPECT_TRUE(winBitBlt(target, 4, 0, 8, 4, memory, 0, 0, SRCCOPY));
    winSync();
    XImage* image = XGetImage(dpy, winHandleValue(hwnd), 0, 0, 8, 4, AllPlanes, ZPixmap);
    XUngrabServer(dpy);
    XSync(dpy, False);
    ASSERT_NE(image, nullptr);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(XGetPixel(image, x, y) & 0xFFFFFF, x < 4 ? 0ul : 0xFFFFFFul) << x << "," << y;
    XDestroyImage(image);
  }
  winSelectObject(memory, HBITMAP{});
  winDeleteObject(bitmap);
  winDeleteDC(memory);
}

// Placements at the ends of the int range measure without overflow: the outer rectangle saturates
// instead of wrapping round.
TEST_F(WinWindowX11, PlacementsAtTheEndsOfTheIntRangeMeasureWithoutOverflow) {
  // A position of INT_MAX plus a width of 200 would overflow int. The test only checks that the
  // rectangles stay ordered, both when the window is created and after x and y are swapped by a
  // move.
  const struct {
    int x, y;
  } cases[] = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {INT_MAX - 10, INT_MIN + 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    HWND hwnd = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, c.x, c.y, 200, 100);
    ASSERT_NE(hwnd, HWND{});
    pump();
    WinRect outer;
    ASSERT_TRUE(winGetWindowRect(hwnd, &outer));
    EXPECT_LE(outer.left, outer.right);
    EXPECT_LE(outer.top, outer.bottom);
    ASSERT_TRUE(winSetWindowPos(hwnd, HWND_TOP, c.y, c.x, 300, 50, SWP_NOZORDER));
    pump();
    ASSERT_TRUE(winGetWindowRect(hwnd, &outer));
    EXPECT_LE(outer.left, outer.right);
    EXPECT_LE(outer.top, outer.bottom);
  }
}

// A window made directly on the server at (15, 25), 90x60 with no border: its outer rectangle is
// read as (15, 25, 105, 85) and its client rectangle from (0, 0). Once it is destroyed, measuring
// fails with ERROR_INVALID_WINDOW_HANDLE.
TEST_F(WinWindowX11, ForeignWindowsAreMeasuredAsTheyStand) {
  Window foreign;
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    foreign = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 15, 25, 90, 60, 0, 0, 0);
    XSync(dpy, False);
  }
  WinRect outer, client;
  EXPECT_TRUE(winGetWindowRect(HWND{foreign}, &outer));
  EXPECT_TRUE(winGetClientRect(HWND{foreign}, &client));
  EXPECT_EQ(outer, (WinRect{15, 25, 105, 85}));
  EXPECT_EQ(client, (WinRect{0, 0, 90, 60}));
  {
    std::lock_guard<std::recursive_mutex> guard(winx::lock());
    XDestroyWindow(dpy, foreign);
    XSync(dpy, False);
  }
  winSetLastError(0);
  EXPECT_FALSE(winGetWindowRect(HWND{foreign}, &outer));
  EXPECT_EQ(winGetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WinWindowX11, MonitorsComeFromTheXScreen) {
  // The virtual screen is screen 0's size. A device index equal to the screen count is past the
  // end, and unknown names fail.
  WinRect virt = winGetVirtualScreen();
  EXPECT_EQ(virt, (WinRect{0, 0, DisplayWidth(dpy, 0), DisplayHeight(dpy, 0)}));
  WinDisplayDevice device;
  ASSERT_TRUE(winEnumDisplayDevices(0, &device));
  WinDisplayMode mode;
  ASSERT_TRUE(winEnumDisplaySettings(device.name, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.width, DisplayWidth(dpy, 0));
  EXPECT_FALSE(winEnumDisplayDevices(static_cast<DWORD>(ScreenCount(dpy)), &device));
  EXPECT_FALSE(winEnumDisplaySettings("\\\\.\\DISPLAY99", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_FALSE(winEnumDisplaySettings("bogus", ENUM_CURRENT_SETTINGS, &mode));
}

TEST(WinSystem, DisplayModeChangesFailAndMessageBoxesAnswerFromTheHook) {
  WinDisplayMode mode;
  mode.width = 800;
  // Asking for a mode fails, while a null mode succeeds. With no hook set, a yes/no box answers
  // IDYES and an OK box answers IDOK.
  EXPECT_EQ(winChangeDisplaySettings(&mode, CDS_FULLSCREEN), DISP_CHANGE_FAILED);
  EXPECT_EQ(winChangeDisplaySettings(nullptr, 0), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(winMessageBox(HWND{}, "q?", "c", MB_YESNO), IDYES);
  EXPECT_EQ(winMessageBox(HWND{}, "t", "c", MB_OK), IDOK);
  // Static because the captureless hook lambda cannot capture. The hook gets the text and caption,
  // its return value becomes the box's answer, and clearing it at the end restores the default
  // answers.
  static std::string s_seen;
  winSetMessageBoxHook(
      [](const char* text, const char* caption, UINT, void*) {
        s_seen = std::string(caption) + "|" + text;
        return IDNO;
      },
      nullptr);
  EXPECT_EQ(winMessageBox(HWND{}, "Use it?", "Cap", MB_YESNO), IDNO);
  EXPECT_EQ(s_seen, "Cap|Use it?");
  winSetMessageBoxHook(nullptr, nullptr);
}

}  // namespace
