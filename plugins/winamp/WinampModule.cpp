#include "WinampModule.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "foundation/Log.h"
#include "graphics/GLWinProc.h"
#include "graphics/GLWin_win.h"
#include "platform/NoDestructor.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "plugin/WindowsPlugin.h"

namespace {

constexpr const char* kDescription = "Vireluma";
constexpr const char* kEmbedTitle = "Vireluma Visualizer";

// Styles of the engine window: a maximised pop-up in full screen, a child of the embed window
// otherwise.
constexpr DWORD kFullscreenStyle = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr DWORD kEmbeddedStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
// Without an embed window the engine window goes back to a window of its own.
constexpr DWORD kOwnWindowStyle = WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
static_assert(kFullscreenStyle == 0x86000000u && kEmbeddedStyle == 0x56000000u);

// The player's embed function: fills in the record's `me` with a window for the module.
using EmbedFunction = WinampWindow (*)(EmbedWindowState* state);

void* asPointer(uint64_t handle) { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }

// `edge` no further than the window size limit from `start`.
int withinSizeOf(int start, int edge) {
  return static_cast<int>(std::clamp<int64_t>(edge, int64_t{start} - kGLWinSizeLimit, int64_t{start} + kGLWinSizeLimit));
}

// The Winamp build of the plug-in layer.
class CWinampPlugin : public CWindowsPlugin {
public:
  CWinampPlugin() { glwinSetDeliverable(GLWIN_WINAMP); }
  // Never called for the module's layer, which is never destroyed (below); a layer destroyed would
  // stop what still runs with the module's own steps, and let nothing escape.
  ~CWinampPlugin() override {
    try {
      kill();
    } catch (...) {
    }
  }

  void setFullscreen(bool full) override;
  // Per frame: the engine window covers the embed window's client area, whatever size the player
  // gave it since (nothing in full screen or without an embed window).
  void followEmbedWindow();

protected:
  void onInitialised() override;
  void onKilling() override;
  void onKilled() override;

private:
  LRESULT request(WPARAM wParam, LPARAM id) {
    PlayerCodeScope player;
    return winSendMessage(hwndWinamp, WM_USER, wParam, id);
  }
  // The embed window, while it exists (the player may have destroyed it).
  HWND embedWindow() const {
    const HWND embed = winampHwnd(myWindowState.me);
    WinRect rect{};
    return embed != HWND{} && (winIsWindow(embed) || winGetWindowRect(embed, &rect)) ? embed : HWND{};
  }
};

void CWinampPlugin::followEmbedWindow() {
  const HWND embed = winampHwnd(myWindowState.me);
  if (fullscreen || embed == HWND{} || !window || window->hwnd == HWND{} || winGetParent(window->hwnd) != embed) return;
  // Also fails for an embed window the player destroyed.
  WinRect client{};
  if (!winGetClientRect(embed, &client)) return;
  // The start leaves the window where the engine opened it; only a new size moves it to the corner.
  if (client.width() == window->width && client.height() == window->height) return;
  window->setPosition(0, 0, client.width(), client.height());
}

void CWinampPlugin::onInitialised() {
  vis->setFullscreenCallback(&CWindowsPlugin::toggleFullscreen, this);
  request(static_cast<WPARAM>(winHandleValue(window->hwnd)), kWinampRequestVisWindow);

  myWindowState = EmbedWindowState{};
  // As written in settings.js, kept where the player's sums (right - left) stay ints.
  myWindowState.left = glwinLimitPosition(vis->getSettingInt("winamp.left", 64));
  myWindowState.top = glwinLimitPosition(vis->getSettingInt("winamp.top", 64));
  myWindowState.right = withinSizeOf(myWindowState.left, vis->getSettingInt("winamp.right", 704));
  myWindowState.bottom = withinSizeOf(myWindowState.top, vis->getSettingInt("winamp.bottom", 544));

  // A player too old to embed, or one without an embed function, leaves the engine in a window of
  // its own, shown by the first frame.
  if (request(0, kWinampRequestVersion) <= kWinampLastVersionWithoutEmbed) return;
  auto embed = reinterpret_cast<EmbedFunction>(request(0, kWinampRequestEmbedFunction));
  if (!embed) return;
  {
    PlayerCodeScope player;
    embed(&myWindowState);
  }
  if (myWindowState.me != 0) {
    winSetWindowText(embedWindow(), kEmbedTitle);
    setFullscreen(false);
    window->show(true);
    window->keyHost = hwndWinamp;
  }
  logPrint(LOG_INFO, "myWindowState.me %p\n", asPointer(myWindowState.me));
}

void CWinampPlugin::onKilling() {
  request(0, kWinampRequestVisWindow);
  // Stored before the engine goes, so they reach "settings.js".
  vis->setSettingInt("winamp.left", myWindowState.left);
  vis->setSettingInt("winamp.top", myWindowState.top);
  vis->setSettingInt("winamp.right", myWindowState.right);
  vis->setSettingInt("winamp.bottom", myWindowState.bottom);
}

void CWinampPlugin::onKilled() {
  if (myWindowState.me != 0) {
    winSetForegroundWindow(hwndWinamp);
    winDestroyWindow(embedWindow());
    myWindowState.me = 0;
  }
  // The next engine window starts inside the embed window again.
  fullscreen = false;
}

void CWinampPlugin::setFullscreen(bool full) {
  if (!isEngineThread()) {
    refuseThread("a full-screen change");
    return;
  }
  if (!window || window->hwnd == HWND{}) return;
  // Called inside a start or a frame (a key or menu command), whose scope makes a stop the player
  // asks for in its answers below wait for the call's end.
  if (full && request(0, kWinampRequestVideoPlaying) > 1) {
    logPrint(LOG_OSD, "Unable to enter fullscreen mode while playing video\n");
    return;
  }
  request(full ? 1 : 0, kWinampRequestFullscreen);
  const bool leavingFullscreen = fullscreen && !full;
  fullscreen = full;
  const HWND hwnd = window->hwnd;
  const HWND embed = embedWindow();
  if (embed != HWND{}) winShowWindow(embed, SW_HIDE);
  if (full) {
    winSetWindowLong(hwnd, GWL_STYLE, kFullscreenStyle);
    winSetWindowLong(hwnd, GWL_EXSTYLE, WS_EX_APPWINDOW);
    winSetParent(hwnd, HWND{});
    winShowWindow(hwnd, SW_SHOWMAXIMIZED);
    window->visible = true;
  } else if (embed != HWND{}) {
    winSetWindowText(embed, kEmbedTitle);
    winSetWindowLong(hwnd, GWL_STYLE, kEmbeddedStyle);
    winSetWindowLong(hwnd, GWL_EXSTYLE, winGetWindowLong(hwnd, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE);
    if (winSetParent(hwnd, embed) == HWND{})
      logPrint(LOG_WARN, "SetParent(%p) failed with code %d\n", asPointer(myWindowState.me),
               static_cast<int>(winGetLastError()));
    winShowWindow(embed, SW_SHOWNORMAL);
    // Full screen left the engine window as large as the screen: it covers the embed window's
    // client area again (and that is the size the engine draws at and saves).
    WinRect client{};
    if (leavingFullscreen && winGetClientRect(embed, &client))
      window->setPosition(0, 0, client.width(), client.height());
  } else {
    // No embed window to go back to: a window of its own again.
    winSetWindowLong(hwnd, GWL_STYLE, kOwnWindowStyle);
    winSetWindowLong(hwnd, GWL_EXSTYLE, WS_EX_APPWINDOW | WS_EX_WINDOWEDGE);
    winShowWindow(hwnd, SW_SHOWNORMAL);
    window->visible = true;
  }
  winSetFocus(hwnd);
}

// The module's one layer, made when the library loads and never destroyed: its engine belongs to
// the thread whose start took it, until its stop has ended; a thread that ends with it running
// stops it as it ends (the main thread's when the process exits), and an engine another thread
// still runs when the process exits is left alone, reachable from here. Each stop frees all the
// layer holds, so a library unloaded takes nothing of the engine's with it.
NoDestructor<CWinampPlugin> g_layer;
CWinampPlugin& g_winampPlugin = *g_layer;

// Every callback first takes the player's window from the record, on the module's thread only
// (the engine's thread sends its requests there).
void takeHostWindow(winampModule* module) {
  if (module && g_winampPlugin.isEngineThread()) g_winampPlugin.hwndWinamp = winampHwnd(module->hwndParent);
}

// A configuration holds the module without an owner only for the moment it stores the window; a
// start on another thread waits for that moment to end instead of being refused.
std::mutex g_configLock;

void winampConfig(winampModule* module) {
  if (g_winampPlugin.isEngineThread() || g_winampPlugin.hasOwner()) {
    takeHostWindow(module);  // another thread's module: refused
    return;
  }
  std::lock_guard<std::mutex> hold(g_configLock);
  // Before a start: the window is taken for the moment of the call, as a start would take it.
  if (!g_winampPlugin.takeOwnership("a configuration")) return;
  takeHostWindow(module);
  g_winampPlugin.finish();
}

int winampInit(winampModule* module) {
  // The calling thread takes the module unless another live thread has it (running, starting or
  // stopping); it keeps it until its quit has ended. A refused start answers 1.
  bool taken;
  {
    std::lock_guard<std::mutex> hold(g_configLock);
    taken = g_winampPlugin.takeOwnership("a start");
  }
  if (!taken) return 1;
  g_winampPlugin.useTimer = true;
  takeHostWindow(module);
  // An engine that cannot start is reported to the player, which then does not run the module.
  return g_winampPlugin.init(nullptr) ? 0 : 1;
}

std::unique_ptr<SndBlock> waveformBlock(const winampModule& module, int first) {
  std::unique_ptr<SndBlock> block = sndAllocBlock();
  if (!block) return block;
  for (int i = 0; i < SND_BLOCK_FRAMES; ++i) {
    block->left[i] = static_cast<int16_t>(module.waveformData[0][first + i] * 256);
    block->right[i] = static_cast<int16_t>(module.waveformData[1][first + i] * 256);
  }
  return block;
}

int winampRender(winampModule* module) {
  if (!g_winampPlugin.isEngineThread()) {
    // Nothing started: nothing to draw and nothing to quit. Another thread's module: refused
    // (logged once), nothing drawn, and the answer says so.
    if (!g_winampPlugin.hasOwner()) return 0;
    g_winampPlugin.refuseThread("a frame");
    return -1;
  }
  takeHostWindow(module);
  // After a quit request, or a start or frame that failed, nothing more is drawn. Without an engine
  // otherwise there is nothing to draw and nothing to quit.
  if (!g_winampPlugin.initialised) return g_winampPlugin.stoppedByError ? -1 : 0;
  if (g_winampPlugin.isQuitRequested()) return -1;
  if (g_winampPlugin.windowLost() && !g_winampPlugin.busy()) {
    // The player destroyed the embed window and the engine window inside it: the module stops, and
    // the player may start it again into a new embed window.
    logPrint(LOG_WARN, "Winamp: the engine window was destroyed with the embed window; the module stops\n");
    g_winampPlugin.kill();
    g_winampPlugin.stoppedByError = true;
    return 1;
  }
  g_winampPlugin.followEmbedWindow();
  if (module) {
    // Samples 0 to 255, then 256 to 511; the rest of each row is not used.
    for (int first : {0, SND_BLOCK_FRAMES})
      if (std::unique_ptr<SndBlock> block = waveformBlock(*module, first)) g_winampPlugin.pushSound(std::move(block));
  }
  g_winampPlugin.render(HWND{});
  // A quit the player sent from inside the frame has ended the module: it is no longer this thread's.
  if (!g_winampPlugin.isEngineThread()) return 1;
  if (module) module->latencyMs = static_cast<int>(g_winampPlugin.getTimePass() * 1000.0);
  return !g_winampPlugin.initialised || g_winampPlugin.isQuitRequested() ? 1 : 0;
}

void winampQuit(winampModule* module) {
  // From another thread the layer refuses the stop (and logs that once); nothing else changes.
  if (!g_winampPlugin.isEngineThread()) {
    g_winampPlugin.kill();
    return;
  }
  takeHostWindow(module);
  g_winampPlugin.stoppedByError = false;
  // The last step: the module is no longer this thread's once the stop has ended.
  g_winampPlugin.finish();
}

winampModule g_module = [] {
  winampModule m{};
  m.description = kDescription;
  m.latencyMs = 25;
  m.waveformChannels = 2;
  m.config = &winampConfig;
  m.init = &winampInit;
  m.render = &winampRender;
  m.quit = &winampQuit;
  return m;
}();

winampModule* winampGetModule(int index) { return index == 0 ? &g_module : nullptr; }

winampHeader g_header{kWinampHeaderVersion, kDescription, &winampGetModule};

}  // namespace

extern "C" __attribute__((visibility("default"))) winampHeader* winampVisGetHeader() { return &g_header; }

CWindowsPlugin& winampPluginForTests() { return g_winampPlugin; }
