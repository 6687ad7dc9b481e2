// Message queues, the window-handle table and thread timers of our window-system layer.
// Each thread has one queue. A window's messages go to the queue of the thread that made it; a
// message for no window (hwnd 0) goes to the calling thread's queue. Timers belong to the thread
// that starts them and fire through its queue, timed on the engine clock (sysTickCount).
// Nothing here needs an X server: message-only windows made with winAllocHandle behave like any
// other window for posting, peeking and dispatching.
#pragma once
#include "platform/win/WinTypes.h"

// Handle table.
// A new handle for a window without an X window behind it; `proc` receives its messages.
HWND winAllocHandle(WNDPROC proc);
// Enters an existing handle (an X window id) with its procedure; messages go to the calling thread.
void winBindHandle(HWND hwnd, WNDPROC proc);
// Removes a handle, its queued messages and its timers.
void winFreeHandle(HWND hwnd);
// The procedure of a handle, or null for an unknown one.
WNDPROC winGetWindowProc(HWND hwnd);
bool winIsKnownHandle(HWND hwnd);

// Queue.
// Appends a message to the queue of the window's thread (or the calling thread's for hwnd 0).
// False, with ERROR_INVALID_WINDOW_HANDLE, for a handle the table does not know.
bool winPostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Like winPostMessage for input from the window system: a mouse move replaces a mouse move for the
// same window at the end of the queue, so motion is merged as the Windows input queue merges it.
bool winPostInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure at once and returns its result; 0 for an unknown handle. (Our
// windows' procedures run on the thread that sends: every caller in the system sends to windows of
// its own thread.)
LRESULT winSendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Posts to every window in the table (HWND_BROADCAST).
bool winBroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam);
// A message number for a name, the same for the same name (case-insensitive) for the whole
// process, from 0xC000 up. 0 for an empty name.
UINT winRegisterWindowMessage(const char* name);
// Asks the calling thread's loop to end: WM_QUIT comes out of winPeekMessage (no window filter)
// once no posted message is left.
void winPostQuitMessage(int exitCode);
// Takes (PM_REMOVE) or looks at (PM_NOREMOVE) one message of the calling thread's queue: posted
// messages first, in order, then WM_QUIT, then WM_TIMER for a timer that is due. With a window
// filter only that window's messages and timers come out, never WM_QUIT or thread timers.
// Before looking, the window system's pending input is turned into messages.
bool winPeekMessage(WinMsg* msg, HWND filter, UINT removeFlags);
// Character messages are made when input arrives, so translation has nothing to do.
bool winTranslateMessage(const WinMsg& msg);
// Hands a message to its window's procedure; WM_TIMER with a timer procedure goes to that
// procedure instead. Messages for unknown windows are dropped (result 0).
LRESULT winDispatchMessage(const WinMsg& msg);
// Test-only: empties the calling thread's queue, quit flag and timers.
void winResetThreadForTests();

// The window system's input source: called by winPeekMessage before it looks at the queue.
using WinInputPump = void (*)();
void winSetInputPump(WinInputPump pump);

// Timers.
// Starts or restarts a timer; periods below 10 ms count as 10, as on Windows. With a window: id
// `id` of that window; the result is `id`. Without a window: a thread timer; an existing thread
// timer `id` is restarted, otherwise the layer picks a new id; the result is the id in use. 0 on
// failure.
uintptr_t winSetTimer(HWND hwnd, uintptr_t id, UINT elapseMs, TIMERPROC proc);
// Stops a timer of the calling thread; false when there is no such timer.
bool winKillTimer(HWND hwnd, uintptr_t id);
// Number of timers the calling thread runs (for tests and checks).
int winTimerCount();

// The calling thread's last error code.
DWORD winGetLastError();
void winSetLastError(DWORD code);
