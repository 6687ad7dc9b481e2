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
//   ending   does it on a thread of its own that ends as main returns, both at once.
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

// Starts the plug-in and sends a few frames; false when it did not answer as running.
bool run(bool winamp) {
  if (winamp) {
    if (g_module->init(g_module) != 0) return false;
    for (int i = 0; i < 3; ++i)
      if (g_module->render(g_module) != 0) return false;
    return true;
  }
  ItunesVisInitRecord init{};
  if (g_handler(itunesCode("init"), &init, nullptr) != 0 || !init.instance) return false;
  static ItunesRenderData data{};
  ItunesRenderRecord render{&data};
  for (int i = 0; i < 3; ++i)
    if (g_handler(itunesCode("vrnd"), &render, init.instance) != 0) return false;
  return true;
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
