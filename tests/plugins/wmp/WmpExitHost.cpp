// A small player that ends while the media player's effect runs: it loads the library, starts
// the effect and draws, then ends in the way its second argument names, without Destroy:
//   return              returns from main (the effect's engine on the main thread)
//   dlclose             unloads the library first, then returns
//   dlclose-elsewhere   unloads the library on another thread, then returns
//   thread-gone         a thread of its own made and drew the effect and has ended
//   released-elsewhere  the last reference is given up on another thread, then returns
//   thread-ending       a thread of its own makes and draws the effect and ends as main returns
//   drawing             a thread of its own makes the effect and goes on drawing while main returns
//   drawing-exit-elsewhere   the same, while another thread calls exit (main waits for it)
// It prints "player done" just before it ends; the test reads its status and output.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "WmpInterfaces.h"
#include "support/PluginTestHost.h"

#if defined(__SANITIZE_ADDRESS__)
// As in the library tests: the plug-in and the GL driver use dynamic TLS, whose blocks this
// toolchain's leak checker misreads when it intercepts __tls_get_addr (see WmpLibrary_test.cpp).
extern "C" const char* __lsan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace {

IWMPEffects2* newEffect(void* library) {
  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(library, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  if (!getClassObject || getClassObject(CLSID_Zx7wmp, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
    return nullptr;
  IWMPEffects2* effect = nullptr;
  factory->CreateInstance(nullptr, IID_IWMPEffects2, reinterpret_cast<void**>(&effect));
  return effect;
}

int fail(const char* what) {
  std::fprintf(stderr, "player: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: WmpExitHost library how");
  const char* how = argv[2];
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(dlerror());
  TimedLevel levels{};
  for (int i = 0; i < kSaSize; ++i) levels.waveform[0][i] = levels.waveform[1][i] = static_cast<uint8_t>(i * 5);
  PluginTestHost host;
  HWND window = host.createWindow(120, 90);
  if (std::strcmp(how, "thread-gone") == 0) {
    bool drawn = false;
    std::thread([&] {
      IWMPEffects2* effect = newEffect(library);
      HostSurface surface(32, 32);
      RECT rect{0, 0, 32, 32};
      drawn = effect && effect->Render(&levels, surface.dc, &rect) == S_OK;
    }).join();
    if (!drawn) return fail("the thread's effect did not draw");
  } else if (std::strcmp(how, "drawing") == 0 || std::strcmp(how, "drawing-exit-elsewhere") == 0) {
    static std::atomic<int> drawn{0};
    // Its own copy of the levels: it goes on after main's are gone.
    std::thread([library, levels]() mutable {
      IWMPEffects2* effect = newEffect(library);
      HostSurface surface(32, 32);
      RECT rect{0, 0, 32, 32};
      drawn = effect && effect->Render(&levels, surface.dc, &rect) == S_OK ? 1 : 2;
      // Frames until the process ends around this thread.
      for (;;) effect->Render(&levels, surface.dc, &rect);
    }).detach();
    while (drawn == 0) std::this_thread::yield();
    if (drawn != 1) return fail("the thread's effect did not draw");
    if (std::strcmp(how, "drawing-exit-elsewhere") == 0) {
      std::printf("player done\n");
      std::fflush(stdout);
      std::thread([] { std::exit(0); }).join();
      return 7;  // not reached
    }
  } else if (std::strcmp(how, "thread-ending") == 0) {
    // The thread's end (and the engine's stop there) races the process's exit.
    static std::atomic<int> drawn{0};
    std::thread([library, &levels] {
      IWMPEffects2* effect = newEffect(library);
      HostSurface surface(32, 32);
      RECT rect{0, 0, 32, 32};
      drawn = effect && effect->Render(&levels, surface.dc, &rect) == S_OK ? 1 : 2;
    }).detach();
    while (drawn == 0) std::this_thread::yield();
    if (drawn != 1) return fail("the thread's effect did not draw");
  } else {
    IWMPEffects2* effect = newEffect(library);
    if (!effect) return fail("no effect");
    if (effect->Create(window) != S_OK) return fail("Create failed");
    for (int i = 0; i < 3; ++i)
      if (effect->RenderWindowed(&levels, 0) != S_OK) return fail("RenderWindowed failed");
    if (std::strcmp(how, "released-elsewhere") == 0) std::thread([&] { effect->Release(); }).join();
  }
  if (std::strcmp(how, "dlclose") == 0) dlclose(library);
  if (std::strcmp(how, "dlclose-elsewhere") == 0) std::thread([&] { dlclose(library); }).join();
  std::printf("player done\n");
  std::fflush(stdout);
  return 0;
}
