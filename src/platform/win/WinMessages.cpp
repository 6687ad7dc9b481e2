#include "platform/win/WinMessages.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "platform/NoDestructor.h"

namespace {

constexpr UINT kMinTimerPeriodMs = 10;  // USER_TIMER_MINIMUM

struct Queue {
  std::mutex lock;
  std::deque<WinMsg> messages;
};

struct Timer {
  HWND hwnd;
  uintptr_t id;
  UINT elapse;
  TIMERPROC proc;
  uint32_t lastFired;
};

// Everything a thread owns: its queue (shared with the handle table, which posts into it from
// any thread), its quit request and its timers.
struct ThreadState {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  bool quitPosted = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  uintptr_t nextTimerId = 1;
  DWORD lastError = 0;
};

// Made on the thread's first use and freed as the thread ends. A use after that (a window a host
// keeps in a static object, closed as the process exits once the main thread's thread-local objects
// are gone) finds a new, empty state, kept to the end of the process.
thread_local ThreadState* t_state = nullptr;
struct ThreadStateRelease {
  ~ThreadStateRelease() {
    delete t_state;
    t_state = nullptr;
  }
};
ThreadState& thread() {
  if (!t_state) {
    t_state = new ThreadState;
    thread_local ThreadStateRelease release;
    (void)&release;
  }
  return *t_state;
}

struct Entry {
  WNDPROC proc;
  std::shared_ptr<Queue> queue;
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uint64_t, Entry> entries;
  // X ids fit in 29 bits; our own handles start well above them.
  uint64_t nextOwn = 0x100000000ull;
};

// Never destroyed (see WinWindow.cpp).
HandleTable& table() {
  static NoDestructor<HandleTable> t;
  return *t;
}

std::atomic<WinInputPump> g_inputPump{nullptr};

std::shared_ptr<Queue> queueFor(HWND hwnd) {
  if (hwnd == kNoWindow) return thread().queue;
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.entries.find(winHandleValue(hwnd));
  return it == t.entries.end() ? nullptr : it->second.queue;
}

bool post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool mergeMotion) {
  std::shared_ptr<Queue> q = queueFor(hwnd);
  if (!q) {
    winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  WinMsg msg{hwnd, message, wParam, lParam, sysTickCount()};
  std::lock_guard<std::mutex> guard(q->lock);
  if (mergeMotion && message == WM_MOUSEMOVE && !q->messages.empty()) {
    WinMsg& last = q->messages.back();
    if (last.message == WM_MOUSEMOVE && last.hwnd == hwnd) {
      last = msg;
      return true;
    }
  }
  q->messages.push_back(msg);
  return true;
}

bool matches(HWND filter, HWND hwnd) { return filter == kNoWindow || filter == hwnd; }

}  // namespace

HWND winAllocHandle(WNDPROC proc) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  uint64_t value = t.nextOwn++;
  t.entries[value] = Entry{proc, thread().queue};
  return HWND{value};
}

void winBindHandle(HWND hwnd, WNDPROC proc) {
  if (hwnd == kNoWindow) return;
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.entries[winHandleValue(hwnd)] = Entry{proc, thread().queue};
}

void winFreeHandle(HWND hwnd) {
  std::shared_ptr<Queue> q;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(winHandleValue(hwnd));
    if (it == t.entries.end()) return;
    q = it->second.queue;
    t.entries.erase(it);
  }
  {
    std::lock_guard<std::mutex> guard(q->lock);
    std::erase_if(q->messages, [hwnd](const WinMsg& m) { return m.hwnd == hwnd; });
  }
  std::erase_if(thread().timers, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
}

WNDPROC winGetWindowProc(HWND hwnd) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.entries.find(winHandleValue(hwnd));
  return it == t.entries.end() ? nullptr : it->second.proc;
}

bool winIsKnownHandle(HWND hwnd) { return hwnd != kNoWindow && winGetWindowProc(hwnd) != nullptr; }

bool winPostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return post(hwnd, message, wParam, lParam, false);
}

bool winPostInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return post(hwnd, message, wParam, lParam, true);
}

LRESULT winSendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = winGetWindowProc(hwnd);
  if (!proc) {
    winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return proc(hwnd, message, wParam, lParam);
}

bool winBroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  std::vector<uint64_t> handles;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const auto& [value, entry] : t.entries) handles.push_back(value);
  }
  for (uint64_t value : handles) winPostMessage(HWND{value}, message, wParam, lParam);
  return true;
}

UINT winRegisterWindowMessage(const char* name) {
  if (!name || !*name) {
    winSetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  static std::mutex lock;
  static NoDestructor<std::unordered_map<std::string, UINT>> registered;
  std::unordered_map<std::string, UINT>& numbers = *registered;
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard<std::mutex> guard(lock);
  auto it = numbers.find(key);
  if (it != numbers.end()) return it->second;
  if (numbers.size() >= 0x4000) return 0;  // 0xC000..0xFFFF is all there is
  UINT number = static_cast<UINT>(0xC000 + numbers.size());
  numbers.emplace(key, number);
  return number;
}

void winPostQuitMessage(int exitCode) {
  thread().quitPosted = true;
  thread().quitCode = exitCode;
}

bool winPeekMessage(WinMsg* msg, HWND filter, UINT removeFlags) {
  if (WinInputPump pump = g_inputPump.load()) pump();
  ThreadState& ts = thread();
  bool remove = (removeFlags & PM_REMOVE) != 0;
  {
    std::lock_guard<std::mutex> guard(ts.queue->lock);
    for (auto it = ts.queue->messages.begin(); it != ts.queue->messages.end(); ++it) {
      if (!matches(filter, it->hwnd)) continue;
      *msg = *it;
      if (remove) ts.queue->messages.erase(it);
      return true;
    }
  }
  if (filter == kNoWindow && ts.quitPosted) {
    *msg = WinMsg{kNoWindow, WM_QUIT, static_cast<WPARAM>(ts.quitCode), 0, sysTickCount()};
    if (remove) ts.quitPosted = false;
    return true;
  }
  uint32_t now = sysTickCount();
  for (Timer& t : ts.timers) {
    if (!matches(filter, t.hwnd) || now - t.lastFired < t.elapse) continue;
    *msg = WinMsg{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), now};
    // Like Windows, a late timer fires once and starts its next period now.
    if (remove) t.lastFired = now;
    return true;
  }
  return false;
}

bool winTranslateMessage(const WinMsg&) { return false; }

LRESULT winDispatchMessage(const WinMsg& msg) {
  if (msg.message == WM_TIMER && msg.lParam != 0) {
    // Only a procedure of a timer this thread runs is called: a posted WM_TIMER cannot make the
    // loop jump to an arbitrary address.
    TIMERPROC proc = nullptr;
    for (const Timer& t : thread().timers) {
      if (t.hwnd == msg.hwnd && t.id == msg.wParam &&
          reinterpret_cast<LPARAM>(t.proc) == msg.lParam) {
        proc = t.proc;
        break;
      }
    }
    // Called outside the loop: the procedure may start or stop timers.
    if (proc) proc(msg.hwnd, WM_TIMER, msg.wParam, msg.time);
    return 0;
  }
  if (msg.hwnd == kNoWindow) return 0;
  WNDPROC proc = winGetWindowProc(msg.hwnd);
  return proc ? proc(msg.hwnd, msg.message, msg.wParam, msg.lParam) : 0;
}

void winResetThreadForTests() {
  ThreadState& ts = thread();
  {
    std::lock_guard<std::mutex> guard(ts.queue->lock);
    ts.queue->messages.clear();
  }
  ts.quitPosted = false;
  ts.quitCode = 0;
  ts.timers.clear();
  ts.nextTimerId = 1;
  ts.lastError = 0;
}

void winSetInputPump(WinInputPump pump) { g_inputPump.store(pump); }

uintptr_t winSetTimer(HWND hwnd, uintptr_t id, UINT elapseMs, TIMERPROC proc) {
  // Windows raises shorter periods to 10 ms; a period of 0 would be due at every peek and keep a
  // "while (PeekMessage)" loop from ever ending.
  elapseMs = std::max<UINT>(elapseMs, kMinTimerPeriodMs);
  ThreadState& ts = thread();
  if (hwnd != kNoWindow && !winIsKnownHandle(hwnd)) {
    winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  for (Timer& t : ts.timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.elapse = elapseMs;
      t.proc = proc;
      t.lastFired = sysTickCount();
      return id;
    }
  }
  if (hwnd == kNoWindow) {
    auto inUse = [&ts](uintptr_t candidate) {
      for (const Timer& t : ts.timers)
        if (t.hwnd == kNoWindow && t.id == candidate) return true;
      return false;
    };
    do id = ts.nextTimerId++;
    while (id == 0 || inUse(id));
  }
  ts.timers.push_back(Timer{hwnd, id, elapseMs, proc, sysTickCount()});
  return id;
}

bool winKillTimer(HWND hwnd, uintptr_t id) {
  auto& timers = thread().timers;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->hwnd == hwnd && it->id == id) {
      timers.erase(it);
      return true;
    }
  }
  return false;
}

int winTimerCount() { return static_cast<int>(thread().timers.size()); }

DWORD winGetLastError() { return thread().lastError; }
void winSetLastError(DWORD code) { thread().lastError = code; }
