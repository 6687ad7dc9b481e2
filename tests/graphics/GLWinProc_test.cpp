// The engine window's procedure for all four deliverables, fed messages through a recording
// environment without a display; the event ring and the key names.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "graphics/GLWin_win.h"

namespace {

struct Posted {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Posted&) const = default;
};

// Stands in for the window system: rectangles come back from the fields below, and quits, posts,
// viewports and calls to the default procedure are recorded. A test resets it with a fresh object,
// never by clearing fields one at a time.
class RecordingEnv : public GLWinProcEnv {
public:
  void setViewport(int width, int height) override { viewports.push_back({width, height}); }
  bool windowRect(HWND, WinRect* rect) override {
    *rect = outer;
    return true;
  }
  bool clientRect(HWND, WinRect* rect) override {
    *rect = client;
    return true;
  }
  bool isIconic(HWND) override { return iconic; }
  void postQuit(int) override { ++quits; }
  void postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    posted.push_back({hwnd, message, wParam, lParam});
  }
  // The 77 lets a test tell the default procedure's answer apart from the 0 the procedure returns
  // when it handles a message itself.
  LRESULT defaultProc(HWND, UINT, WPARAM, LPARAM) override {
    ++defaults;
    return 77;
  }

  // The outer rectangle's left and top (100, 120) are what a resize stores in win.x and win.y. The
  // client size (640 by 480) is what the resize event carries, whatever size the message names.
  WinRect outer{100, 120, 756, 639};
  WinRect client{0, 0, 640, 480};
  bool iconic = false;
  std::vector<std::pair<int, int>> viewports;
  int quits = 0;
  std::vector<Posted> posted;
  int defaults = 0;
};

// Two distinct handles, so a re-post to the key host can never be mistaken for a message to the
// engine window.
constexpr HWND kEngine{0x500001};
constexpr HWND kHost{0x600001};

struct Ev {
  int type;
  std::string key;
  int x = 0, y = 0;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.type << ",'" << e.key << "'," << e.x << "," << e.y << "}";
}

// Each bit is 1u << a GLWinDeliverable value, as the test loop checks. PLUGINS is every bit but
// the stand-alone program's, and ALL is all four.
enum Deliverables { ALL = 0xF, STANDALONE = 1, WMP = 2, WINAMP = 4, ITUNES = 8, PLUGINS = 0xE };

// One message and everything it must cause: the events left in the ring, the re-posts, whether the
// default procedure ran (once, giving 77), and how many quits were posted.
struct ProcCase {
  const char* what;
  unsigned deliverables;  // the case holds for each deliverable in this mask
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool keyHost;
  std::vector<Ev> events;
  std::vector<UINT> reposted;  // re-posted to the key host with the same wParam and lParam
  bool defaultProc;
  int quits;
};

// Worked cases: "move pointer" sends x = -1 and expects 65535, so the low word is read unsigned.
// "Winamp command, high word set" still gives the host callback, so only the low word of wParam is
// compared. 'x' and '7' are re-posted to the key host while 's' and '1' are not. Return and 0xE9
// give no event but are re-posted. The two swallowed system commands skip the default procedure
// and return 0.
const ProcCase kCases[] = {
    {"move", ALL, WM_MOVE, 0, winMakeLParam(3, 4), true, {}, {}, false, 0},
    {"size", ALL, WM_SIZE, SIZE_RESTORED, winMakeLParam(800, 600), true,
     {{EVENT_RESIZE, "", 640, 480}}, {}, false, 0},
    {"close posts quit", STANDALONE, WM_CLOSE, 0, 0, true, {}, {}, false, 1},
    {"close in a plug-in is the engine's quit", PLUGINS, WM_CLOSE, 0, 0, true,
     {{EVENT_QUIT, ""}}, {}, false, 0},
    {"kept key", ALL, WM_CHAR, 's', 0x1F0001, true, {{EVENT_KEY, "s"}}, {}, true, 0},
    {"kept capital", ALL, WM_CHAR, 'L', 1, true, {{EVENT_KEY, "L"}}, {}, true, 0},
    {"kept digit", ALL, WM_CHAR, '1', 1, true, {{EVENT_KEY, "1"}}, {}, true, 0},
    {"kept blank", ALL, WM_CHAR, ' ', 1, true, {{EVENT_KEY, " "}}, {}, true, 0},
    {"other key re-posted", ALL, WM_CHAR, 'x', 0x2D0001, true, {{EVENT_KEY, "x"}}, {WM_CHAR},
     true, 0},
    {"digit 7 re-posted", ALL, WM_CHAR, '7', 1, true, {{EVENT_KEY, "7"}}, {WM_CHAR}, true, 0},
    {"no key host", ALL, WM_CHAR, 'x', 1, false, {{EVENT_KEY, "x"}}, {}, true, 0},
    {"p is a character, not F1", ALL, WM_CHAR, 'p', 1, false, {{EVENT_KEY, "p"}}, {}, true, 0},
    {"brace", ALL, WM_CHAR, '{', 1, false, {{EVENT_KEY, "{"}}, {}, true, 0},
    {"DEL", ALL, WM_CHAR, 127, 1, true, {{EVENT_KEY, "\x7f"}}, {WM_CHAR}, true, 0},
    {"return", ALL, WM_CHAR, 13, 1, true, {}, {WM_CHAR}, true, 0},
    {"high Latin-1", ALL, WM_CHAR, 0xE9, 1, true, {}, {WM_CHAR}, true, 0},
    {"wide 'L'", ALL, WM_CHAR, 0x100 + 'L', 1, true, {}, {WM_CHAR}, true, 0},
    {"screen saver swallowed", ALL, WM_SYSCOMMAND, SC_SCREENSAVE, 0, true, {}, {}, false, 0},
    {"monitor power swallowed", ALL, WM_SYSCOMMAND, SC_MONITORPOWER, 2, true, {}, {}, false, 0},
    {"other command", ALL, WM_SYSCOMMAND, SC_SCREENSAVE + 1, 0, true, {}, {}, true, 0},
    {"move pointer", ALL, WM_MOUSEMOVE, MK_LBUTTON, winMakeLParam(-1, 5), true,
     {{EVENT_MOUSE_MOVE, "", 65535, 5}}, {}, true, 0},
    {"left down", ALL, WM_LBUTTONDOWN, 0, winMakeLParam(10, 20), true,
     {{EVENT_MOUSE_DOWN, "left", 10, 20}}, {}, true, 0},
    {"right down", ALL, WM_RBUTTONDOWN, 0, winMakeLParam(1, 2), true,
     {{EVENT_MOUSE_DOWN, "right", 1, 2}}, {}, true, 0},
    {"middle down", ALL, WM_MBUTTONDOWN, 0, winMakeLParam(3, 4), true,
     {{EVENT_MOUSE_DOWN, "middle", 3, 4}}, {}, true, 0},
    {"left up", ALL, WM_LBUTTONUP, 0, winMakeLParam(5, 6), true,
     {{EVENT_MOUSE_UP, "left", 5, 6}}, {}, true, 0},
    {"middle up", ALL, WM_MBUTTONUP, 0, winMakeLParam(5, 6), true,
     {{EVENT_MOUSE_UP, "middle", 5, 6}}, {}, true, 0},
    {"right up", STANDALONE | WINAMP | ITUNES, WM_RBUTTONUP, 0, winMakeLParam(7, 8), true,
     {{EVENT_MOUSE_UP, "right", 7, 8}}, {}, true, 0},
    {"right up goes to the player", WMP, WM_RBUTTONUP, MK_SHIFT, winMakeLParam(7, 8), true,
     {{EVENT_MOUSE_UP, "right", 7, 8}}, {WM_RBUTTONUP}, true, 0},
    {"right up without a player", WMP, WM_RBUTTONUP, 0, winMakeLParam(7, 8), false,
     {{EVENT_MOUSE_UP, "right", 7, 8}}, {}, true, 0},
    {"left double", ALL, WM_LBUTTONDBLCLK, 0, winMakeLParam(9, 9), true,
     {{EVENT_DOUBLE_CLICK, "left", 9, 9}}, {}, true, 0},
    {"right double", ALL, WM_RBUTTONDBLCLK, 0, winMakeLParam(9, 9), true,
     {{EVENT_DOUBLE_CLICK, "right", 9, 9}}, {}, true, 0},
    {"middle double", ALL, WM_MBUTTONDBLCLK, 0, winMakeLParam(9, 9), true,
     {{EVENT_DOUBLE_CLICK, "middle", 9, 9}}, {}, true, 0},
    {"Winamp full-screen command", WINAMP, WM_COMMAND, 40389, 0, true,
     {{EVENT_HOST_CALLBACK, ""}}, {}, true, 0},
    {"Winamp command, high word set", WINAMP, WM_COMMAND, 0x10000 | 40389, 0, true,
     {{EVENT_HOST_CALLBACK, ""}}, {}, true, 0},
    {"Winamp blank 1", WINAMP, WM_COMMAND, 40382, 0, true, {{EVENT_KEY, " "}}, {}, true, 0},
    {"Winamp blank 2", WINAMP, WM_COMMAND, 40383, 0, true, {{EVENT_KEY, " "}}, {}, true, 0},
    {"Winamp other command", WINAMP, WM_COMMAND, 40384, 0, true, {}, {}, true, 0},
    {"commands elsewhere", STANDALONE | WMP | ITUNES, WM_COMMAND, 40389, 0, true, {}, {}, true,
     0},
    {"key down is not an event", ALL, WM_KEYDOWN, 'X', 0, true, {}, {}, true, 0},
    {"anything else", ALL, WM_USER + 5, 1, 2, true, {}, {}, true, 0},
};

// SetUp makes `win` the current window with the engine's handle, so the procedure pushes into its
// ring. TearDown detaches the environment and puts the deliverable back to the stand-alone
// program, so no later test inherits either.
class GLWinProcTest : public ::testing::Test {
protected:
  void SetUp() override {
    glwinResetForTests();
    glwinSetProcEnv(&env);
    glwinCurrent = &win;
    win.hwnd = kEngine;
  }
  void TearDown() override {
    glwinSetProcEnv(nullptr);
    glwinSetDeliverable(GLWIN_STANDALONE);
    glwinResetForTests();
    win.hwnd = HWND{};
  }
  // Pops until the first EVENT_NONE and copies each event into a comparable Ev. Afterwards the
  // ring is empty, so the next case starts clean.
  std::vector<Ev> drain() {
    std::vector<Ev> out;
    for (CGLWinEvent e = win.popEvent(); e.type != EVENT_NONE; e = win.popEvent())
      out.push_back({e.type, e.key, e.x, e.y});
    return out;
  }
  RecordingEnv env;
  CGLWin_win win;
};

// A case runs once for each deliverable whose bit is set in its mask. The SCOPED_TRACE names both
// in any failure.
TEST_F(GLWinProcTest, MessagesGiveEventsRepostsAndDefaultHandling) {
  const GLWinDeliverable all[] = {GLWIN_STANDALONE, GLWIN_WMP, GLWIN_WINAMP, GLWIN_ITUNES};
  for (const ProcCase& c : kCases) {
    for (GLWinDeliverable d : all) {
      if (!(c.deliverables & (1u << d))) continue;
      SCOPED_TRACE(std::string(c.what) + " in deliverable " + std::to_string(d));
      // A fresh environment for each run keeps one case's posts, quits and default calls out of
      // the next case's counts.
      env = RecordingEnv();
      glwinSetDeliverable(d);
      // With no key host (a null handle), nothing is re-posted, whatever the character.
      win.keyHost = c.keyHost ? kHost : HWND{};
      LRESULT result = glwinWindowProc(kEngine, c.message, c.wParam, c.lParam);
      EXPECT_EQ(drain(), c.events);
      std::vector<Posted> reposts;
      // The expected re-posts all go to kHost with the case's own wParam and lParam unchanged.
      for (UINT m : c.reposted) reposts.push_back({kHost, m, c.wParam, c.lParam});
      EXPECT_EQ(env.posted, reposts);
      EXPECT_EQ(env.defaults, c.defaultProc ? 1 : 0);
      EXPECT_EQ(result, c.defaultProc ? 77 : 0);
      EXPECT_EQ(env.quits, c.quits);
    }
  }
}

TEST_F(GLWinProcTest, SizeAndMoveReadThePlacementAndClampTheViewport) {
  // A height of 0 in the message becomes a viewport of 640 by 1, so the height is clamped to at
  // least one.
  glwinWindowProc(kEngine, WM_SIZE, SIZE_RESTORED, winMakeLParam(640, 0));
  ASSERT_EQ(env.viewports.size(), 1u);
  EXPECT_EQ(env.viewports[0], std::make_pair(640, 1));
  // The event carries the client size read from the window, not the message's.
  EXPECT_EQ(drain(), (std::vector<Ev>{{EVENT_RESIZE, "", 640, 480}}));
  EXPECT_EQ(win.x, 100);
  EXPECT_EQ(win.y, 120);
  // New rectangles for the move: the position comes from the outer left and top (7, 8), and the
  // size from the client rectangle (200 by 100).
  env.outer = WinRect{7, 8, 300, 300};
  env.client = WinRect{0, 0, 200, 100};
  glwinWindowProc(kEngine, WM_MOVE, 0, 0);
  EXPECT_EQ(std::vector<int>({win.x, win.y, win.width, win.height}),
            std::vector<int>({7, 8, 200, 100}));
  // A move updates the placement but pushes no event.
  EXPECT_TRUE(drain().empty());
}

// A minimised window reports positions near -32000 and an empty client area. Neither may overwrite
// the placement that would be saved.
TEST_F(GLWinProcTest, MinimisedWindowNeverBecomesTheSavedPlacement) {
  win.x = 10, win.y = 20, win.width = 640, win.height = 480;
  env.iconic = true;
  env.outer = WinRect{-32000, -32000, -31840, -31972};
  env.client = WinRect{};
  glwinWindowProc(kEngine, WM_SIZE, SIZE_MINIMIZED, 0);
  glwinWindowProc(kEngine, WM_MOVE, 0, winMakeLParam(-32000, -32000));
  EXPECT_EQ(std::vector<int>({win.x, win.y, win.width, win.height}),
            std::vector<int>({10, 20, 640, 480}));
  EXPECT_TRUE(drain().empty());
  // A minimise message alone is enough, even before the window reports itself iconic.
  env.iconic = false;
  glwinWindowProc(kEngine, WM_SIZE, SIZE_MINIMIZED, 0);
  EXPECT_EQ(win.width, 640);
  EXPECT_TRUE(drain().empty());
}

// With no current window the procedure has no ring and no key host to use, but it still sets the
// viewport and still posts the stand-alone program's quit.
TEST_F(GLWinProcTest, WithoutACurrentWindowNothingIsPushedOrReposted) {
  win.keyHost = kHost;
  glwinCurrent = nullptr;
  // Three deliverables, one WM_SIZE each: three viewports, and only the first (stand-alone)
  // WM_CLOSE posts a quit.
  for (GLWinDeliverable d : {GLWIN_STANDALONE, GLWIN_WMP, GLWIN_WINAMP}) {
    glwinSetDeliverable(d);
    glwinWindowProc(kEngine, WM_CHAR, 'x', 0);
    glwinWindowProc(kEngine, WM_RBUTTONUP, 0, 0);
    glwinWindowProc(kEngine, WM_SIZE, 0, winMakeLParam(10, 10));
    glwinWindowProc(kEngine, WM_COMMAND, 40389, 0);
    glwinWindowProc(kEngine, WM_CLOSE, 0, 0);
  }
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(env.posted.empty());
  EXPECT_EQ(env.viewports.size(), 3u);  // the viewport is set all the same
  EXPECT_EQ(env.quits, 1);              // only the stand-alone program posts a quit
  // The width keeps the fixture's 640, since no window was current to take the size.
  EXPECT_EQ(win.width, 640);
}

// The ring holds 255 unread events: of 256 pushes, 255 come back in order and the last one is
// dropped.
TEST(GLWinRing, HoldsAtMost255UnreadEventsInOrder) {
  CGLWin win;
  for (int i = 0; i < 256; ++i) win.pushEvent(CGLWinEvent(EVENT_MOUSE_MOVE, i, -i));
  for (int i = 0; i < 255; ++i) {
    CGLWinEvent e = win.popEvent();
    ASSERT_EQ(e.type, EVENT_MOUSE_MOVE);
    ASSERT_EQ(e.x, i);
    ASSERT_EQ(e.y, -i);
  }
  EXPECT_EQ(win.popEvent().type, EVENT_NONE);  // the 256th push was dropped
  // Wrapping around the end keeps the order.
  win.pushEvent(CGLWinEvent(EVENT_KEY, "a"));
  win.pushEvent(CGLWinEvent(EVENT_KEY, "b", 1, 2));
  EXPECT_EQ(win.popEvent().key, "a");
  CGLWinEvent b = win.popEvent();
  EXPECT_EQ(b.key, "b");
  EXPECT_EQ(b.x, 1);
}

// Popping an empty ring returns a default event (EVENT_NONE, empty key, zero position) and leaves
// both indices at 0, so a later push and pop still work.
TEST(GLWinRing, EmptyRingGivesNoneAndStaysEmpty) {
  CGLWin win;
  for (int i = 0; i < 3; ++i) {
    CGLWinEvent e = win.popEvent();
    EXPECT_EQ(e.type, EVENT_NONE);
    EXPECT_EQ(e.key, "");
    EXPECT_EQ(e.x, 0);
    EXPECT_EQ(e.y, 0);
  }
  EXPECT_EQ(win.readIndex, 0);
  EXPECT_EQ(win.writeIndex, 0);
  win.pushEvent(CGLWinEvent(EVENT_QUIT));
  EXPECT_EQ(win.popEvent().type, EVENT_QUIT);
}

// The base window's create always succeeds and shows it. The engine window starts hidden, is shown
// on create, and has no key host or timer callback.
TEST(GLWinDefaults, BaseWindowAndEngineWindowStartAsDocumented) {
  CGLWin base;
  EXPECT_TRUE(base.create());
  EXPECT_TRUE(base.isVisible());
  EXPECT_EQ(base.getMonitorRect(0), GLWinRect{});
  EXPECT_EQ(base.getHWND(), HWND{});
  EXPECT_EQ(std::vector<int>({base.x, base.y, base.width, base.height, base.colourBits}),
            std::vector<int>({0, 0, 640, 480, 32}));
  EXPECT_EQ(base.title, "Vireluma Visualizer");
  EXPECT_FALSE(base.fullscreen || base.changeDisplayMode || base.grabFocus || base.showCursor);
  CGLWin_win win;
  EXPECT_TRUE(win.showOnCreate);
  EXPECT_FALSE(win.isVisible());
  EXPECT_EQ(win.keyHost, HWND{});
  EXPECT_EQ(win.timerCallback, nullptr);
}

// Codes 112 to 123 are named F1 to F12, and printable codes 32 to 127 name their own character.
// Codes 0, 31, 128, 200 and -1 are named with an empty string.
TEST(GLWinKeyName, NamesVirtualKeys) {
  const std::pair<int, const char*> cases[] = {
      {27, "escape"}, {33, "pageup"}, {34, "pagedown"}, {35, "end"}, {36, "home"},
      {37, "left"},   {38, "up"},     {39, "right"},    {40, "down"}, {112, "F1"},
      {123, "F12"},   {65, "A"},      {32, " "},        {127, "\x7f"}, {124, "|"},
      {31, ""},       {128, ""},      {200, ""},        {-1, ""},      {0, ""},
  };
  for (auto [code, name] : cases) EXPECT_EQ(glwinKeyName(code), name) << code;
}

}  // namespace
