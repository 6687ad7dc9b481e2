// The window-system layer's queue, handle table and thread timers, without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/Clock.h"
#include "platform/win/WinMessages.h"

namespace {

// Every message that reaches recordingProc, in call order. The time field is always recorded as 0.
// SetUp clears it, so each test starts from an empty list.
std::vector<WinMsg> g_seen;
// Returns 42 rather than 0, so a test can tell that dispatch or send actually reached this
// procedure and not the default answer for an unknown handle.
LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_seen.push_back(WinMsg{hwnd, message, wParam, lParam, 0});
  return 42;
}

// Ids passed to timerProc, one entry each time a dispatched WM_TIMER calls it.
std::vector<uintptr_t> g_fired;
void timerProc(HWND, UINT, uintptr_t id, DWORD) { g_fired.push_back(id); }

// Resets the thread's window-system state before and after each test, so queued messages, timers
// and handles cannot carry over from one test to the next. It also allocates two handles, a and b,
// that share recordingProc; tests tell them apart by the hwnd recorded.
class WinMessagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    winResetThreadForTests();
    g_seen.clear();
    g_fired.clear();
    a = winAllocHandle(&recordingProc);
    b = winAllocHandle(&recordingProc);
  }
  void TearDown() override {
    winFreeHandle(a);
    winFreeHandle(b);
    winResetThreadForTests();
  }
  // Everything the queue gives without a filter, in order.
  std::vector<UINT> drain(HWND filter = HWND{}) {
    // Takes messages with PM_REMOVE until a peek finds none. With a window filter, only that
    // window's messages are taken and everything else stays queued.
    std::vector<UINT> out;
    WinMsg m;
    while (winPeekMessage(&m, filter, PM_REMOVE)) out.push_back(m.message);
    return out;
  }
  // The layer stamps messages and times timers from this clock. Starting at 5000 makes the stamp
  // distinguishable from an unset 0, and advance() moves time forward only when a test says so.
  FakeClock clock{5000};
  HWND a{}, b{};
};

TEST_F(WinMessagesTest, PostedMessagesComeOutInOrderAndDispatchToTheirProcedure) {
  ASSERT_TRUE(winPostMessage(a, WM_USER + 1, 7, 8));
  ASSERT_TRUE(winPostMessage(b, WM_USER + 2, 0, 0));
  WinMsg m;
  // A PM_NOREMOVE peek shows the head of the queue, which is a's message because it was posted
  // first, and leaves it in place.
  ASSERT_TRUE(winPeekMessage(&m, HWND{}, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 1u);
  ASSERT_TRUE(winPeekMessage(&m, HWND{}, PM_REMOVE));  // still there after PM_NOREMOVE
  EXPECT_EQ(m.hwnd, a);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.lParam, 8);
  // The stamp is the clock's reading, which no test has advanced yet.
  EXPECT_EQ(m.time, 5000u);
  EXPECT_EQ(winDispatchMessage(m), 42);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].hwnd, a);
  EXPECT_EQ(drain(), std::vector<UINT>{WM_USER + 2});
  EXPECT_FALSE(winPeekMessage(&m, HWND{}, PM_REMOVE));
}

// 0x12345 was never allocated. Posting to it fails and sets the last error, and dispatching to it
// returns 0 without calling any procedure. A freed handle is refused the same way.
TEST_F(WinMessagesTest, UnknownHandlesAreRefused) {
  winSetLastError(0);
  EXPECT_FALSE(winPostMessage(HWND{0x12345}, WM_CHAR, 'x', 0));
  EXPECT_EQ(winGetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(winDispatchMessage(WinMsg{HWND{0x12345}, WM_CHAR, 'x', 0, 0}), 0);
  EXPECT_TRUE(g_seen.empty());
  winFreeHandle(a);
  EXPECT_FALSE(winPostMessage(a, WM_CHAR, 'x', 0));
}

// Posted order is b's message, then a's, then the quit. Filtering on a removes only the middle
// one.
TEST_F(WinMessagesTest, WindowFilterTakesOnlyThatWindowAndNeverTheQuit) {
  winPostMessage(b, WM_USER, 0, 0);
  winPostMessage(a, WM_CHAR, 'a', 0);
  winPostQuitMessage(3);
  EXPECT_EQ(drain(a), std::vector<UINT>{WM_CHAR});
  // The other window's message and the quit are still there for the thread's own loop, quit last.
  WinMsg m;
  ASSERT_TRUE(winPeekMessage(&m, HWND{}, PM_REMOVE));
  EXPECT_EQ(m.hwnd, b);
  ASSERT_TRUE(winPeekMessage(&m, HWND{}, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(winPeekMessage(&m, HWND{}, PM_REMOVE));
}

// Traced through the posts: lParam 1 is replaced by 2, because the second move is for the same
// window and the first is still last in the queue. 3 is for b, 4 is a click, 5 follows the click
// and 6 is a plain post, so the queue yields 2, 3, 4, 5, 6.
TEST_F(WinMessagesTest, MouseMotionIsMergedOnlyWhenLastInQueue) {
  winPostInput(a, WM_MOUSEMOVE, 0, 1);
  winPostInput(a, WM_MOUSEMOVE, 0, 2);
  winPostInput(b, WM_MOUSEMOVE, 0, 3);  // another window: not merged
  winPostInput(b, WM_LBUTTONDOWN, 0, 4);
  winPostInput(b, WM_MOUSEMOVE, 0, 5);  // after a click: not merged
  winPostMessage(b, WM_MOUSEMOVE, 0, 6);  // plain posts never merge
  std::vector<LPARAM> params;
  WinMsg m;
  while (winPeekMessage(&m, HWND{}, PM_REMOVE)) params.push_back(m.lParam);
  EXPECT_EQ(params, (std::vector<LPARAM>{2, 3, 4, 5, 6}));
}

// A 50 ms timer set at 5000 is due at 5050. At 5049 nothing is queued; one more millisecond makes
// it due.
TEST_F(WinMessagesTest, ThreadTimerFiresThroughTheQueueOnTheEngineClock) {
  uintptr_t id = winSetTimer(HWND{}, 666, 50, &timerProc);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(winTimerCount(), 1);
  WinMsg m;
  clock.advance(49);
  EXPECT_FALSE(winPeekMessage(&m, HWND{}, PM_REMOVE));
  clock.advance(1);
  ASSERT_TRUE(winPeekMessage(&m, HWND{}, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, id);
  winDispatchMessage(m);
  EXPECT_EQ(g_fired, std::vector<uintptr_t>{id});
  // A late timer fires once, then waits a whole period again.
  clock.advance(500);
  // At 5550 ten periods have passed, yet only one WM_TIMER comes out. The next is due a full
  // period later, at 5600, so 5599 yields nothing and 5600 yields one.
  EXPECT_EQ(drain(), std::vector<UINT>{WM_TIMER});
  clock.advance(49);
  EXPECT_TRUE(drain().empty());
  // A window filter never takes a thread timer.
  clock.advance(1);
  EXPECT_TRUE(drain(a).empty());
  EXPECT_EQ(drain(), std::vector<UINT>{WM_TIMER});
  // The second kill fails because the timer is already gone, and a further 1000 ms then produces
  // nothing.
  EXPECT_TRUE(winKillTimer(HWND{}, id));
  EXPECT_FALSE(winKillTimer(HWND{}, id));
  clock.advance(1000);
  EXPECT_TRUE(drain().empty());
}

TEST_F(WinMessagesTest, TimerPeriodsBelowTenMillisecondsCountAsTen) {
  // As on Windows: otherwise a zero period would be due at every peek and a host's
  // "while (PeekMessage)" loop would never end.
  winSetTimer(HWND{}, 1, 0, &timerProc);
  // With the 0 period counted as 10, advancing 10 ms makes it due once. The loop allows up to five
  // peeks, so a timer that stayed due would show up as more than one.
  clock.advance(10);
  WinMsg m;
  int timers = 0;
  for (int i = 0; i < 5 && winPeekMessage(&m, HWND{}, PM_REMOVE); ++i) ++timers;
  EXPECT_EQ(timers, 1);
  clock.advance(9);
  EXPECT_FALSE(winPeekMessage(&m, HWND{}, PM_REMOVE));
  clock.advance(1);
  EXPECT_TRUE(winPeekMessage(&m, HWND{}, PM_REMOVE));
}

// The timer is already due before the post and the quit are made, yet it still comes out last.
TEST_F(WinMessagesTest, PostedMessagesAndQuitComeBeforeTimers) {
  winSetTimer(HWND{}, 1, 10, &timerProc);
  clock.advance(10);
  winPostMessage(a, WM_USER, 0, 0);
  winPostQuitMessage(0);
  EXPECT_EQ(drain(), (std::vector<UINT>{WM_USER, WM_QUIT, WM_TIMER}));
}

// A thread timer (null window) gets an id picked by the layer, so 666 and 777 are not kept.
// Passing an existing id back restarts that timer, and the count stays 2. A window timer keeps its
// own id, and an unknown window gets 0 and adds no timer, which leaves the count at 3.
TEST_F(WinMessagesTest, ThreadTimerIdsArePickedAndWindowTimersKeepTheirs) {
  uintptr_t first = winSetTimer(HWND{}, 666, 50, &timerProc);
  uintptr_t second = winSetTimer(HWND{}, 777, 50, &timerProc);
  EXPECT_NE(first, second);
  EXPECT_EQ(winSetTimer(HWND{}, first, 20, &timerProc), first);  // restarts, no new timer
  EXPECT_EQ(winTimerCount(), 2);
  EXPECT_EQ(winSetTimer(a, 666, 50, &timerProc), 666u);
  EXPECT_EQ(winSetTimer(HWND{0x777}, 1, 50, &timerProc), 0u);  // no such window
  EXPECT_EQ(winTimerCount(), 3);
  clock.advance(50);
  // The window's timer comes out under its own filter; dispatch calls the timer's procedure.
  WinMsg m;
  ASSERT_TRUE(winPeekMessage(&m, a, PM_REMOVE));
  EXPECT_EQ(m.hwnd, a);
  winDispatchMessage(m);
  EXPECT_EQ(g_fired, std::vector<uintptr_t>{666});
  winFreeHandle(a);  // a window's timers end with it
  EXPECT_EQ(winTimerCount(), 2);
}

// The posted WM_TIMER carries a procedure pointer in lParam but belongs to no timer the layer
// made. Dispatch calls neither timerProc nor the window's procedure.
TEST_F(WinMessagesTest, ForgedTimerMessageNeverCallsAnUnknownProcedure) {
  winPostMessage(a, WM_TIMER, 5, reinterpret_cast<LPARAM>(&timerProc));
  WinMsg m;
  ASSERT_TRUE(winPeekMessage(&m, HWND{}, PM_REMOVE));
  winDispatchMessage(m);
  EXPECT_TRUE(g_fired.empty());
  EXPECT_TRUE(g_seen.empty());
}

// Static because the captureless lambda must convert to a plain function pointer and cannot
// capture it. The procedure kills its own timer while its dispatch is still under way.
TEST_F(WinMessagesTest, TimerProcedureMayStopItsOwnTimer) {
  static uintptr_t s_id = 0;
  s_id = winSetTimer(HWND{}, 1, 10, [](HWND, UINT, uintptr_t id, DWORD) {
    winKillTimer(HWND{}, id);
    g_fired.push_back(id);
  });
  clock.advance(10);
  WinMsg m;
  ASSERT_TRUE(winPeekMessage(&m, HWND{}, PM_REMOVE));
  winDispatchMessage(m);
  EXPECT_EQ(g_fired, std::vector<uintptr_t>{s_id});
  EXPECT_EQ(winTimerCount(), 0);
}

// Send calls the procedure directly and returns its 42, and nothing is queued; an unknown window
// yields 0. Registered names get ids of at least 0xC000, the same id regardless of letter case,
// and a new id for another name; an empty name gets 0.
TEST_F(WinMessagesTest, SendCallsAtOnceBroadcastPostsToEveryWindow) {
  EXPECT_EQ(winSendMessage(a, WM_USER, 1, 2), 42);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].lParam, 2);
  EXPECT_EQ(winSendMessage(HWND{0x999}, WM_USER, 0, 0), 0);
  EXPECT_TRUE(drain().empty());
  UINT notify = winRegisterWindowMessage("WMPlayer_PluginAddRemove");
  EXPECT_GE(notify, 0xC000u);
  EXPECT_EQ(winRegisterWindowMessage("wmplayer_pluginaddremove"), notify);
  EXPECT_NE(winRegisterWindowMessage("Another"), notify);
  EXPECT_EQ(winRegisterWindowMessage(""), 0u);
  winBroadcastMessage(notify, 0, 0);
  std::vector<HWND> reached;
  WinMsg m;
  while (winPeekMessage(&m, HWND{}, PM_REMOVE))
    if (m.message == notify) reached.push_back(m.hwnd);
  // Broadcast queues one copy per window. The test searches for a and b instead of comparing the
  // whole list, since other windows may also receive it.
  EXPECT_NE(std::find(reached.begin(), reached.end(), a), reached.end());
  EXPECT_NE(std::find(reached.begin(), reached.end(), b), reached.end());
}

TEST_F(WinMessagesTest, FreeingAHandleDropsItsQueuedMessages) {
  winPostMessage(a, WM_USER, 0, 0);
  winPostMessage(b, WM_USER + 1, 0, 0);
  winFreeHandle(a);
  EXPECT_EQ(drain(), std::vector<UINT>{WM_USER + 1});
}

}  // namespace
