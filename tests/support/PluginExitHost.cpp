// A player written from the plug-ins' headers alone, that ends without stopping the plug-in: it
// loads the library, starts the Winamp module or an iTunes instance, sends a few frames, and then
//   main     returns from main;
//   thread   does all that on a thread of its own, which ends; main then returns;
//   dlclose  closes the library first, then returns from main;
//   again    lets a thread end with the module running, then starts and stops it on main;
//   parked   does it on a thread that is still waiting when main returns;
//   dlclose-thread   does it on a thread of its own that closes the library and ends; main returns;
//   dlclose-running  does it on a thread of its own; main closes the library, then that thread ends;
//   exit-thread      does it on a thread of its own that calls exit while main waits for it;
//   exit-elsewhere   does it on main, then another thread calls exit while main waits for it;
//   ending   does it on a thread of its own that ends as main returns, both at once;
//   drawing  does it on a thread of its own that goes on drawing frames while main returns;
//   drawing-exit-elsewhere   the same, while another thread calls exit (main waits for it);
//   held-stop-N   (winamp) starts and quits the module N-1 times on a thread of its own, starts it
//            once more and lets that thread end: the stop its end makes asks the player for its
//            window, and the player's answer waits for good while main returns.
// No quit, no cleanup. Usage: plugin_exit_host <library> winamp|itunes <scenario>. Exit status 0
// when the library answered as a running plug-in should; the caller checks the sanitizers' output.
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ITunesHost.h"
#include "WinampHost.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"

namespace {

void* g_library = nullptr;
winampModule* g_module = nullptr;
ItunesVisualHandler g_handler = nullptr;

int registerCallback(void*, uint32_t message, void* record) {
  if (message != itunesCode("rvis")) return -4;
  g_handler = static_cast<const ItunesRegistration*>(record)->handler;
  return 0;
}

bool load(const char* path, bool winamp) {
  g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!g_library) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  if (winamp) {
    auto header = reinterpret_cast<winampHeader* (*)()>(dlsym(g_library, "winampVisGetHeader"));
    g_module = header ? header()->getModule(0) : nullptr;
    return g_module != nullptr;
  }
  auto main = reinterpret_cast<int (*)(uint32_t, void*, void*)>(dlsym(g_library, "iTunesPluginMain"));
  ItunesMainInitRecord init{};
  init.hostCallback = &registerCallback;
  return main && main(itunesCode("init"), &init, nullptr) == 0 && g_handler;
}

void* g_instance = nullptr;  // the iTunes instance of the last run

// Starts the plug-in and sends a few frames; false when it did not answer as running. With
// `window` the iTunes instance is shown in a window of the player's first, so that its render
// messages draw.
bool run(bool winamp, bool window = false) {
  if (winamp) {
    if (g_module->init(g_module) != 0) return false;
    for (int i = 0; i < 3; ++i)
      if (g_module->render(g_module) != 0) return false;
    return true;
  }
  ItunesVisInitRecord init{};
  if (g_handler(itunesCode("init"), &init, nullptr) != 0 || !init.instance) return false;
  g_instance = init.instance;
  if (window) {
    WinClass cls;
    cls.name = "PlayerWindow";
    cls.proc = &winDefWindowProc;
    winRegisterClass(cls);
    const HWND hwnd = winCreateWindow(0, "PlayerWindow", "player", WS_POPUP | WS_VISIBLE, 0, 0, 96, 64, HWND{}, nullptr);
    ItunesWindowRecord show{reinterpret_cast<void*>(static_cast<uintptr_t>(winHandleValue(hwnd)))};
    if (hwnd == HWND{} || g_handler(itunesCode("show"), &show, init.instance) != 0) return false;
  }
  static ItunesRenderData data{};
  ItunesRenderRecord render{&data};
  for (int i = 0; i < 3; ++i)
    if (g_handler(itunesCode("vrnd"), &render, init.instance) != 0) return false;
  return true;
}

// One more frame of the running plug-in.
void frame(bool winamp) {
  if (winamp) {
    g_module->render(g_module);
    return;
  }
  static ItunesRenderData data{};
  ItunesRenderRecord render{&data};
  g_handler(itunesCode("vrnd"), &render, g_instance);
}

// Synchronisation that outlives main (threads still use it as the process ends).
struct Flag {
  std::mutex lock;
  std::condition_variable changed;
  int value = 0;
  void set(int v) {
    std::lock_guard<std::mutex> hold(lock);
    value = v;
    changed.notify_all();
  }
  int await() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return value != 0; });
    return value;
  }
};
Flag& flag() {
  static Flag* f = new Flag;
  return *f;
}

// The player's window for held-stop: it answers the module's requests with 0, and once the
// player's visualisation thread is ending, its answer to the stop's request waits for good.
std::atomic<bool> g_holdStops{false};
LRESULT holdingPlayer(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER && lParam == kWinampRequestVisWindow && wParam == 0 && g_holdStops) {
    flag().set(1);
    std::unique_lock<std::mutex> hold(flag().lock);
    for (;;) flag().changed.wait(hold);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: plugin_exit_host <library> winamp|itunes <scenario>\n");
    return 2;
  }
  const bool winamp = std::strcmp(argv[2], "winamp") == 0;
  const std::string scenario = argv[3];
  if (!load(argv[1], winamp)) return 3;
  bool ok = true;
  if (scenario == "main" || scenario == "dlclose") {
    ok = run(winamp);
    if (scenario == "dlclose" && dlclose(g_library) != 0) return 4;
  } else if (scenario == "thread" || scenario == "again") {
    std::thread([&] { ok = run(winamp); }).join();
    if (ok && scenario == "again") {
      // The thread ended with the plug-in running: a start on this thread creates and draws.
      ok = run(winamp);
      if (winamp) g_module->quit(g_module);
    }
  } else if (scenario == "dlclose-thread") {
    std::thread([&] { ok = run(winamp) && dlclose(g_library) == 0; }).join();
  } else if (scenario == "dlclose-running") {
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;  // 1: the plug-in runs; 2: the library is closed
    std::thread runner([&] {
      const bool answered = run(winamp);
      std::unique_lock<std::mutex> hold(lock);
      ok = answered;
      step = 1;
      changed.notify_all();
      changed.wait(hold, [&] { return step == 2; });
    });
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return step == 1; });
      if (dlclose(g_library) != 0) ok = false;
      step = 2;
      changed.notify_all();
    }
    runner.join();
  } else if (scenario == "exit-thread") {
    std::thread([&] {
      if (!run(winamp)) std::exit(5);
      std::exit(0);
    }).join();
    return 6;  // not reached
  } else if (scenario == "exit-elsewhere") {
    if (!run(winamp)) return 5;
    std::thread([] { std::exit(0); }).join();
    return 6;  // not reached
  } else if (scenario == "ending") {
    static std::atomic<int> answered{0};
    std::thread([winamp] { answered = run(winamp) ? 1 : 2; }).detach();
    while (answered == 0) std::this_thread::yield();
    return answered == 1 ? 0 : 5;
  } else if (scenario == "drawing" || scenario == "drawing-exit-elsewhere") {
    std::thread([winamp] {
      if (!run(winamp, true)) std::_Exit(5);
      flag().set(1);
      for (;;) frame(winamp);
    }).detach();
    flag().await();
    if (scenario == "drawing-exit-elsewhere") {
      std::thread([] { std::exit(0); }).join();
      return 6;  // not reached
    }
  } else if (scenario.rfind("held-stop-", 0) == 0 && winamp) {
    const int starts = std::atoi(scenario.c_str() + 10);
    g_module->hwndParent = winampWindow(winAllocHandle(&holdingPlayer));
    std::thread([&] {
      for (int i = 1; i < starts && ok; ++i) {
        ok = run(winamp);
        g_module->quit(g_module);
      }
      ok = ok && run(winamp);
      g_holdStops = true;
      if (!ok) flag().set(2);
    }).detach();
    return flag().await() == 1 && ok ? 0 : 5;
  } else if (scenario == "parked") {
    // Never destroyed: the thread still waits on them as the process ends.
    static auto* lock = new std::mutex;
    static auto* ran = new std::condition_variable;
    static bool done = false, started = false;
    std::thread([winamp] {
      const bool answered = run(winamp);
      std::unique_lock<std::mutex> hold(*lock);
      started = answered;
      done = true;
      ran->notify_all();
      // Waits for good: the process ends around this thread.
      for (;;) ran->wait(hold);
    }).detach();
    std::unique_lock<std::mutex> hold(*lock);
    ran->wait(hold, [] { return done; });
    return started ? 0 : 5;
  } else {
    return 2;
  }
  return ok ? 0 : 5;
}
