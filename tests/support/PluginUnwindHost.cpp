// A player whose visualisation thread ends inside one of the plug-in's calls into it: the player's
// code that the plug-in reached calls pthread_exit, or cancels its own thread and reaches a
// cancellation point. Then, on the main thread, the player starts the plug-in again, draws a few
// frames, looks at the picture and stops it.
//   plugin_unwind_host <library> winamp start|frame|stop|embed exit|cancel
//     start: the answer to the request naming the visualisation window, in the start;
//     frame: the answer to the video-playing request of a full-screen change in a frame;
//     stop:  the answer to the request naming no window, in the frame callback that stops the
//            module after the player destroyed the engine window;
//     embed: the embed function, in the start;
//     guard: the answer to the request naming no window, in the stop the module makes as the
//            thread (which never quit the module) ends.
//   plugin_unwind_host <library> itunes register exit|cancel
//     register: the player's callback that takes the registration ('rvis').
//   plugin_unwind_host <library> wmp core-addref|core-release exit|cancel
//     core-addref:  the player's core taking the reference SetCore gives it, the effect drawing;
//     core-release: the player's core given back by the effect's last Release, after Destroy.
//     hide:     (with cancel) the player's thread, cancelled while in its own code, hides the
//               plug-in's window and then waits (a cancellation point of its own).
// With any of the three, `frames cancel`: the thread draws frames until main cancels it, and the
// cancellation is acted on at whatever cancellation point the plug-in's frame comes to first.
// A last word "moved" in place of where: the later start runs on this thread after the user renamed
// the data folder ($XDG_DATA_HOME/Vireluma) to "Vireluma.moved" and made a new, empty one at its name.
// Status 0 when the thread ended where it should and the later start drew; otherwise a line on
// standard error says what went wrong. The test reads settings.js from the data folder afterwards.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "ITunesHost.h"
#include "WinampHost.h"
#include "WmpInterfaces.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "plugin/WindowsPlugin.h"  // the embed-window record
#include "support/PluginTestHost.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// As in the library tests: the plug-in and the GL driver use dynamic TLS, whose blocks this
// toolchain's leak checker misreads when it intercepts __tls_get_addr.
extern "C" const char* __lsan_default_options() { return "intercept_tls_get_addr=0"; }
// A thread ended again inside a thread-local object's destructor leaves the C library's 32-byte
// record of that destructor behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }
#endif

namespace {

constexpr LPARAM kWinampMenuFullscreen = 40389;  // the player's menu command: full screen

bool g_cancel = false;              // end the thread by cancelling it rather than by pthread_exit
std::string g_where;                // where the thread ends
std::atomic<bool> g_reached{false};  // the thread came to the place where it ends (main waits for it)
volatile bool g_returned = false;   // the thread's work returned (it should not have)
PluginTestHost* g_host = nullptr;
ItunesVisualHandler g_handler = nullptr;

int fail(const char* what) {
  std::fprintf(stderr, "player: %s\n", what);
  return 2;
}

// The player's code ends the thread it runs on.
void endThisThread() {
  g_reached = true;
  if (g_cancel) {
    pthread_cancel(pthread_self());
#if defined(__SANITIZE_ADDRESS__)
    // The C library's cancellation unwinds without telling the address checker, which then takes
    // the frames it leaves for live ones (a false stack-buffer-overflow at the first landing pad);
    // a C++ throw tells it like this.
    __asan_handle_no_return();
#endif
    pthread_testcancel();
  }
  pthread_exit(nullptr);
}

// ---- Winamp --------------------------------------------------------------------------------------

winampModule* g_module = nullptr;
HWND g_main{};
HWND g_engine{};  // the engine window the module named

WinampWindow embedFunction(EmbedWindowState* state) {
  if (g_where == "embed") endThisThread();
  state->me = 0;  // no embed window: the engine keeps a window of its own
  return 0;
}

LRESULT answerWinamp(HWND hwnd, UINT message, WPARAM wParam, LPARAM id) {
  if (hwnd != g_main || message != WM_USER) return 0;
  if (id == kWinampRequestVisWindow && wParam != 0) g_engine = HWND{static_cast<uint64_t>(wParam)};
  if (g_where == "start" && id == kWinampRequestVisWindow && wParam != 0) endThisThread();
  if ((g_where == "stop" || g_where == "guard") && id == kWinampRequestVisWindow && wParam == 0) endThisThread();
  if (g_where == "frame" && id == kWinampRequestVideoPlaying) endThisThread();
  switch (id) {
    case kWinampRequestVersion:
      return 0x2900;
    case kWinampRequestEmbedFunction:
      return reinterpret_cast<LRESULT>(&embedFunction);
    case kWinampRequestVideoPlaying:
      return 1;
    default:
      return 0;
  }
}

int winampFrames(int count) {
  for (int i = 0; i < count; ++i) {
    g_host->clock.advance(17);
    const int answer = g_module->render(g_module);
    if (answer != 0) return answer;
  }
  return 0;
}

void* winampThread(void*) {
  if (g_module->init(g_module) != 0) return nullptr;
  if (g_where == "frame") {
    winampFrames(2);
    // The player's menu command for full screen, typed into the engine window: the next frame asks
    // whether a video plays.
    winPostMessage(g_engine, WM_COMMAND, kWinampMenuFullscreen, 0);
    winampFrames(2);
  } else if (g_where == "stop") {
    winampFrames(2);
    // The player destroys the engine window: the next frame callback stops the module.
    winDestroyWindow(g_engine);
    winampFrames(1);
  } else if (g_where == "frames") {
    for (;;) {
      winampFrames(1);
      g_reached = true;
      pthread_testcancel();  // the player's own wait for the next frame
    }
  } else if (g_where == "guard") {
    // The thread ends with the module running; the module stops it as the thread ends.
    winampFrames(2);
    return nullptr;
  }
  g_returned = true;
  return nullptr;
}

// ---- iTunes --------------------------------------------------------------------------------------

int registerAndEnd(void*, uint32_t message, void*) {
  if (message == kItunesRegisterVisual) endThisThread();
  return kItunesUnimplemented;
}

int registerHandler(void*, uint32_t message, void* record) {
  if (message != kItunesRegisterVisual) return kItunesUnimplemented;
  g_handler = static_cast<const ItunesRegistration*>(record)->handler;
  return kItunesOk;
}

using ItunesMain = int (*)(uint32_t, void*, void*);
ItunesMain g_itunesMain = nullptr;
HWND g_itunesWindow{};

void* itunesThread(void*) {
  if (g_where == "frames" || g_where == "hide") {
    ItunesMainInitRecord init{};
    init.hostCallback = &registerHandler;
    if (g_itunesMain(kItunesMainInit, &init, nullptr) != kItunesOk || !g_handler) return nullptr;
    ItunesVisInitRecord visInit{};
    if (g_handler(kItunesVisInit, &visInit, nullptr) != kItunesOk || !visInit.instance) return nullptr;
    ItunesWindowRecord window{reinterpret_cast<void*>(uintptr_t(winHandleValue(g_itunesWindow)))};
    if (g_handler(kItunesVisShow, &window, visInit.instance) != kItunesOk) return nullptr;
    ItunesRenderData data{};
    ItunesRenderRecord render{&data};
    if (g_where == "hide") {
      for (int i = 0; i < 2; ++i) {
        g_host->clock.advance(17);
        g_handler(kItunesVisRender, &render, visInit.instance);
      }
      // Cancelled (by itself here, by another thread in a player) while in its own code, the
      // thread asks the plug-in to hide: the cancellation waits for the player's own next wait.
      g_reached = true;
      pthread_cancel(pthread_self());
      g_handler(kItunesVisHide, nullptr, visInit.instance);
#if defined(__SANITIZE_ADDRESS__)
      __asan_handle_no_return();
#endif
      pthread_testcancel();
      g_returned = true;
      return nullptr;
    }
    for (;;) {
      g_host->clock.advance(17);
      g_handler(kItunesVisRender, &render, visInit.instance);
      g_reached = true;
      pthread_testcancel();  // the player's own wait for the next frame
    }
  }
  ItunesMainInitRecord init{};
  init.hostCallback = &registerAndEnd;
  g_itunesMain(kItunesMainInit, &init, nullptr);
  g_returned = true;
  return nullptr;
}

// ---- Media player -------------------------------------------------------------------------------

void* g_wmpLibrary = nullptr;
HWND g_playerWindow{};
TimedLevel g_levels{};

// The player's core as the effect keeps it: the thread ends where the case says.
class PlayerCore final : public IWMPCore {
public:
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    if (g_where == "core-addref") endThisThread();
    return ++refs;
  }
  ULONG Release() override {
    if (g_where == "core-release") endThisThread();
    return --refs;
  }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) override {
    return E_NOTIMPL;
  }
  int refs = 1;
};
PlayerCore g_core;

IWMPEffects2* newEffect() {
  auto getClassObject =
      reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(g_wmpLibrary, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  if (!getClassObject || getClassObject(CLSID_Zx7wmp, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
    return nullptr;
  IWMPEffects2* effect = nullptr;
  factory->CreateInstance(nullptr, IID_IWMPEffects2, reinterpret_cast<void**>(&effect));
  factory->Release();
  return effect;
}

bool wmpFrames(IWMPEffects2* effect, int count) {
  for (int i = 0; i < count; ++i) {
    g_host->clock.advance(17);
    if (effect->RenderWindowed(&g_levels, 0) != S_OK) return false;
  }
  return true;
}

void* wmpThread(void*) {
  IWMPEffects2* effect = newEffect();
  if (!effect || effect->Create(g_playerWindow) != S_OK || !wmpFrames(effect, 2)) return nullptr;
  if (g_where == "frames") {
    for (;;) {
      wmpFrames(effect, 1);
      g_reached = true;
      pthread_testcancel();  // the player's own wait for the next frame
    }
  } else if (g_where == "core-addref") {
    effect->SetCore(&g_core);
  } else if (g_where == "core-release") {
    effect->SetCore(&g_core);
    effect->Destroy();
    effect->Release();
  }
  g_returned = true;
  return nullptr;
}

// Of 16 x 16 spots spread over the window, how many the X server shows lit (not black), and how
// many colours they show.
void look(HWND window, int width, int height, int& lit, int& colours) {
  winSync();
  std::set<int> seen;
  lit = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const std::array<int, 3> p = PluginTestHost::xPixel(window, x * width / 16 + 2, y * height / 16 + 2);
      lit += p[0] + p[1] + p[2] > 30;
      seen.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  colours = static_cast<int>(seen.size());
}

int runThread(void* (*body)(void*)) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, nullptr) != 0) return fail("no thread");
  if (g_where == "frames") {
    // The player cancels its thread while it draws: the cancellation is acted on wherever the
    // frame comes to a cancellation point first. A generous deadline for the first frames.
    for (int i = 0; i < 6000 && !g_reached; ++i) usleep(10000);
    pthread_cancel(thread);
  }
  pthread_join(thread, nullptr);
  if (g_returned || !g_reached) return fail("the thread did not end where it should");
  return 0;
}

// ---- The later start -----------------------------------------------------------------------------

std::atomic<int> g_laterStatus{-1};  // what the later start came to (-1 while it has not)

// The later start drew as it should: main may go on, while this thread draws for good.
template <typename Frame>
void drawOn(Frame frame) {
  g_laterStatus = 0;
  for (;;) frame();
}

int winampLater(bool keepDrawing) {
  if (g_module->init(g_module) != 0) return fail("the later start was refused");
  if (winampFrames(5) != 0) return fail("the later frames were refused");
  int lit = 0, colours = 0;
  WinRect rect{};
  winGetClientRect(g_engine, &rect);
  look(g_engine, rect.width(), rect.height(), lit, colours);
  std::printf("later start: %d of 256 spots lit, %d colours\n", lit, colours);
  if (lit == 0 || colours < 2) return fail("the later start drew nothing");
  if (keepDrawing) drawOn([] { winampFrames(1); });
  g_module->quit(g_module);
  return 0;
}

int itunesLater(bool keepDrawing) {
  ItunesMainInitRecord init{};
  init.hostCallback = &registerHandler;
  if (g_itunesMain(kItunesMainInit, &init, nullptr) != kItunesOk || !g_handler) return fail("no registration");
  ItunesVisInitRecord visInit{};
  if (g_handler(kItunesVisInit, &visInit, nullptr) != kItunesOk || !visInit.instance) return fail("no instance");
  const HWND player = g_host->createWindow(160, 120);
  ItunesWindowRecord window{reinterpret_cast<void*>(uintptr_t(winHandleValue(player)))};
  if (g_handler(kItunesVisShow, &window, visInit.instance) != kItunesOk) return fail("show refused");
  ItunesRenderData data{};
  for (int i = 0; i < kItunesWaveformSamples; ++i) data.waveform[0][i] = data.waveform[1][i] = uint8_t(128 + i % 64);
  ItunesRenderRecord render{&data};
  for (int i = 0; i < 5; ++i) {
    g_host->clock.advance(17);
    if (g_handler(kItunesVisRender, &render, visInit.instance) != kItunesOk) return fail("a frame was refused");
  }
  int lit = 0, colours = 0;
  look(player, 160, 120, lit, colours);
  std::printf("later start: %d of 256 spots lit, %d colours\n", lit, colours);
  if (lit == 0 || colours < 2) return fail("the later start drew nothing");
  if (keepDrawing)
    drawOn([&] {
      g_host->clock.advance(17);
      g_handler(kItunesVisRender, &render, visInit.instance);
    });
  g_handler(kItunesVisCleanup, nullptr, visInit.instance);
  return 0;
}

int wmpLater(bool keepDrawing) {
  IWMPEffects2* effect = newEffect();
  if (!effect) return fail("no effect");
  if (effect->Create(g_playerWindow) != S_OK) return fail("the later Create failed");
  if (!wmpFrames(effect, 5)) return fail("a later frame was refused");
  int lit = 0, colours = 0;
  look(g_playerWindow, 160, 120, lit, colours);
  std::printf("later start: %d of 256 spots lit, %d colours\n", lit, colours);
  if (lit == 0 || colours < 2) return fail("the later start drew nothing");
  if (keepDrawing) drawOn([&] { wmpFrames(effect, 1); });
  effect->Destroy();
  effect->Release();
  return 0;
}

int (*g_later)(bool) = nullptr;

void* laterThread(void* keepDrawing) {
  g_laterStatus = g_later(keepDrawing != nullptr);
  return nullptr;
}

// The later start, where the case says.
int runLater(int (*later)(bool), const std::string& where) {
  if (where == "main") return later(false);
  g_later = later;
  const bool drawing = where == "drawing";
  if (!drawing && where != "thread") return fail("unknown place for the later start");
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &laterThread, drawing ? &g_laterStatus : nullptr) != 0) return fail("no thread");
  if (!drawing) {
    pthread_join(thread, nullptr);
    return g_laterStatus;
  }
  pthread_detach(thread);
  // A generous deadline: the later start and its frames take well under a second.
  for (int i = 0; i < 6000 && g_laterStatus < 0; ++i) usleep(10000);
  if (g_laterStatus < 0) return fail("the later start on its thread never drew");
  return g_laterStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6)
    return fail("usage: plugin_unwind_host <library> winamp|itunes|wmp <where> exit|cancel [main|thread|drawing|moved]");
  const bool moveFolder = argc == 6 && std::strcmp(argv[5], "moved") == 0;
  const std::string laterWhere = argc == 6 && !moveFolder ? argv[5] : "main";
  const std::string plugin = argv[2];
  g_where = argv[3];
  g_cancel = std::strcmp(argv[4], "cancel") == 0;
  const auto renameDataFolder = [] {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (!xdg) return false;
    const std::string folder = std::string(xdg) + "/Vireluma";
    return std::rename(folder.c_str(), (folder + ".moved").c_str()) == 0 && mkdir(folder.c_str(), 0755) == 0;
  };
  // Never closed: an engine given up stays in the process, and so does its code.
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(dlerror());
  // Never destroyed: a later engine may still draw on its thread while main returns.
  PluginTestHost& host = *new PluginTestHost;
  g_host = &host;

  if (plugin == "winamp") {
    auto header = reinterpret_cast<winampHeader* (*)()>(dlsym(library, "winampVisGetHeader"));
    g_module = header ? header()->getModule(0) : nullptr;
    if (!g_module) return fail("no module");
    g_main = host.createWindow(160, 120);
    g_module->hwndParent = winampWindow(g_main);
    host.answer = &answerWinamp;
    if (int status = runThread(&winampThread)) return status;
    if (moveFolder && !renameDataFolder()) return fail("the data folder could not be renamed");
    g_where.clear();
    g_engine = HWND{};
    if (int status = runLater(&winampLater, laterWhere)) return status;
  } else if (plugin == "itunes") {
    g_itunesMain = reinterpret_cast<ItunesMain>(dlsym(library, "iTunesPluginMain"));
    if (!g_itunesMain) return fail("no entry point");
    g_itunesWindow = host.createWindow(160, 120);
    if (int status = runThread(&itunesThread)) return status;
    if (moveFolder && !renameDataFolder()) return fail("the data folder could not be renamed");
    if (int status = runLater(&itunesLater, laterWhere)) return status;
  } else if (plugin == "wmp") {
    g_wmpLibrary = library;
    g_playerWindow = host.createWindow(160, 120);
    for (int i = 0; i < kSaSize; ++i) g_levels.waveform[0][i] = g_levels.waveform[1][i] = static_cast<uint8_t>(i * 7);
    if (int status = runThread(&wmpThread)) return status;
    if (moveFolder && !renameDataFolder()) return fail("the data folder could not be renamed");
    g_where.clear();
    if (int status = runLater(&wmpLater, laterWhere)) return status;
  } else {
    return fail("unknown plug-in");
  }
  std::printf("player done\n");
  std::fflush(stdout);
  return 0;
}
