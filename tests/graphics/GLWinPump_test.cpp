// The engine window's message pump and keep-alive timer on the engine clock, without a display:
// the window's messages go to a message-only handle that uses the engine's procedure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "graphics/GLWin_win.h"
#include "platform/Clock.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinSystem.h"

namespace {

std::vector<WinMsg> g_hostSeen;
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_hostSeen.push_back(WinMsg{hwnd, message, wParam, lParam, 0});
  return 0;
}

class GLWinPumpTest : public ::testing::Test {
protected:
  void SetUp() override {
    glwinResetForTests();
    winResetThreadForTests();
    g_hostSeen.clear();
    engine = winAllocHandle(&glwinWindowProc);
    host = winAllocHandle(&hostProc);
  }
  void TearDown() override {
    win.hwnd = HWND{};
    winFreeHandle(engine);
    winFreeHandle(host);
    glwinSetDeliverable(GLWIN_STANDALONE);
    glwinResetForTests();
    winResetThreadForTests();
  }
  // The host's own loop: everything left on the thread's queue.
  std::vector<UINT> hostLoop() {
    std::vector<UINT> out;
    WinMsg m;
    while (winPeekMessage(&m, HWND{}, PM_REMOVE)) {
      out.push_back(m.message);
      winDispatchMessage(m);
    }
    return out;
  }
  // Opens the window in all but name: the procedure works on it from now on.
  void open() {
    win.hwnd = engine;
    glwinCurrent = &win;
  }
  FakeClock clock{1000};
  HWND engine{}, host{};
  CGLWin_win win;
};

TEST_F(GLWinPumpTest, StandaloneTakesOneMessagePerCallAndTurnsTheQuitIntoAnEvent) {
  open();
  winPostMessage(engine, WM_CHAR, 'a', 0);
  winPostMessage(engine, WM_CLOSE, 0, 0);
  win.pumpMessages();
  EXPECT_EQ(win.popEvent().key, "a");
  EXPECT_EQ(win.popEvent().type, EVENT_NONE);
  win.pumpMessages();  // WM_CLOSE posts the quit
  EXPECT_EQ(win.popEvent().type, EVENT_NONE);
  win.pumpMessages();  // WM_QUIT
  EXPECT_EQ(win.popEvent().type, EVENT_QUIT);
  win.pumpMessages();  // nothing left: returns at once
  EXPECT_EQ(win.popEvent().type, EVENT_NONE);
}

TEST_F(GLWinPumpTest, PluginTakesOnlyItsOwnWindowsMessagesAndLeavesTheHostsQuit) {
  glwinSetDeliverable(GLWIN_WINAMP);
  open();
  win.keyHost = host;
  winPostMessage(host, WM_USER, 1, 2);
  winPostQuitMessage(0);  // the host's own quit
  winPostMessage(engine, WM_CHAR, 'x', 9);
  winPostMessage(engine, WM_CLOSE, 0, 0);
  win.pumpMessages();
  EXPECT_EQ(win.popEvent().key, "x");
  win.pumpMessages();  // the close is the engine's quit at once
  EXPECT_EQ(win.popEvent().type, EVENT_QUIT);
  for (int i = 0; i < 3; ++i) win.pumpMessages();
  EXPECT_EQ(win.popEvent().type, EVENT_NONE);
  // The host's loop still finds its message, the re-posted character, then its quit.
  EXPECT_EQ(hostLoop(), (std::vector<UINT>{WM_USER, WM_CHAR, WM_QUIT}));
  ASSERT_EQ(g_hostSeen.size(), 2u);
  EXPECT_EQ(g_hostSeen[1].wParam, static_cast<WPARAM>('x'));
  EXPECT_EQ(g_hostSeen[1].lParam, 9);
}

TEST_F(GLWinPumpTest, PluginWithoutAWindowTakesNothing) {
  glwinSetDeliverable(GLWIN_ITUNES);
  winPostMessage(host, WM_USER, 0, 0);
  win.pumpMessages();
  EXPECT_EQ(hostLoop(), std::vector<UINT>{WM_USER});
}

int g_ticks = 0;
void countTick(void* user) {
  EXPECT_EQ(user, &g_ticks);
  ++g_ticks;
}

TEST_F(GLWinPumpTest, KeepAliveTimerRunsThroughTheHostLoopUntilKill) {
  LogCapture log;
  g_ticks = 0;
  glwinSetDeliverable(GLWIN_WINAMP);
  win.setTimer(&countTick, &g_ticks);  // before the window exists: a thread timer
  EXPECT_EQ(winTimerCount(), 1);
  clock.advance(50);
  hostLoop();
  EXPECT_EQ(g_ticks, 0);  // no window yet: the procedure has nothing to call
  open();
  clock.advance(49);
  hostLoop();
  EXPECT_EQ(g_ticks, 0);
  clock.advance(1);
  win.pumpMessages();  // the engine's own pump leaves the host's timer alone
  EXPECT_EQ(g_ticks, 0);
  hostLoop();
  EXPECT_EQ(g_ticks, 1);
  clock.advance(50);
  hostLoop();
  EXPECT_EQ(g_ticks, 2);

  win.hwnd = HWND{};  // nothing real to destroy
  win.kill();
  EXPECT_EQ(glwinCurrent, nullptr);
  EXPECT_EQ(winTimerCount(), 0);
  clock.advance(500);
  hostLoop();
  EXPECT_EQ(g_ticks, 2);
}

TEST_F(GLWinPumpTest, TimerEndsWithTheWindowObject) {
  {
    CGLWin_win other;
    other.setTimer(&countTick, &g_ticks);
    other.setTimer(&countTick, &g_ticks);  // a second call replaces the first timer
    EXPECT_EQ(winTimerCount(), 1);
  }
  EXPECT_EQ(winTimerCount(), 0);
}

TEST_F(GLWinPumpTest, TimerCallbackErrorsStayInsideTheEngine) {
  LogCapture log;
  open();
  win.setTimer([](void*) { logPrint(LOG_ERROR, "fatal in frame\n"); }, nullptr);
  clock.advance(50);
  EXPECT_NO_THROW(hostLoop());
  EXPECT_TRUE(log.contains("fatal in frame\n"));
}

TEST_F(GLWinPumpTest, KillLogsEachStep) {
  LogCapture log;
  win.kill();
  std::vector<std::string> steps;
  for (const std::string& line : log.lines())
    if (line.rfind("GLWnd ", 0) == 0) steps.push_back(line);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "GLWnd Remove internal message handler \n", "GLWnd Switch fullscreen \n",
                       "GLWnd Release DC \n", "GLWnd Destroy Window \n",
                       "GLWnd Unregister class \n", "GLWnd Window Killed. \n"}));
  EXPECT_TRUE(log.contains("CGLWin: Could Not Unregister Class\n"));
}

}  // namespace

namespace {

// Opening fails cleanly when there is no X server: everything is released, the user is told,
// and create() answers false. Runs in a fresh process that never saw a display.
TEST(GLWinCreate, WithoutADisplayOpeningFailsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        static std::string s_box;
        winSetMessageBoxHook(
            [](const char* text, const char* caption, UINT, void*) {
              s_box = std::string(caption) + "|" + text;
              return IDOK;
            },
            nullptr);
        CGLWin_win win;
        bool ok = win.create();
        bool clean = !ok && win.hwnd == HWND{} && win.hdc == HDC{} && win.hglrc == HGLRC{} &&
                     glwinCurrent == nullptr && s_box == "ERROR|Window Creation Error.";
        std::exit(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
