#include "ITunesPlugin.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/Log.h"
#include "graphics/GLWinProc.h"
#include "platform/ForcedUnwind.h"
#include "platform/ThreadToken.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"

namespace {

bool g_failAllocations = false;
// The process's one instance, if any, and the thread that made it (its owner for its life). Read
// by messages from any thread, which compare them and never reach into an instance that is not
// their own; set and cleared under g_instanceLock by the owner alone.
std::mutex g_instanceLock;
std::atomic<CITunesInstance*> g_live{nullptr};
std::atomic<uint64_t> g_liveOwner{0};
// Set once a message from another thread was refused and logged: one line per instance.
std::atomic<bool> g_warnedThread{false};

// Instances whose thread ended without a cleanup: kept (reachable) for good, since the player may
// still hold their address. Their engine was stopped as that thread ended.
std::vector<CITunesInstance*>& orphans() {
  static auto* list = new std::vector<CITunesInstance*>;
  return *list;
}

HWND windowOf(void* handle) { return HWND{reinterpret_cast<uintptr_t>(handle)}; }

std::string codeText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((code >> shift) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

// Runs one message; a fatal engine error or a C++ exception is logged and answered, never thrown
// into the player. A thread that ends inside it (the player's code it reached called pthread_exit,
// or acted on a cancellation) ends on: the layer has given its engine up on the way.
template <class Fn>
int guarded(uint32_t message, Fn&& fn) {
  try {
    return fn();
  } catch (VisException* e) {
    try {  // the log itself may fail (out of memory); nothing may leave here either
      logPrint(LOG_WARN, "iTunes: message '%s' stopped by a fatal error: %s\n", codeText(message).c_str(),
               e->message.c_str());
    } catch (...) {
      if (threadUnwinding()) {
        delete e;
        throw;
      }
    }
    delete e;
    return kItunesFailed;
  } catch (const std::bad_alloc&) {
    return kItunesNoMemory;
  } catch (...) {
    if (threadUnwinding()) throw;
    return kItunesFailed;
  }
}

// One frame in the player's window; none without a window.
void frame(CITunesInstance& instance) {
  if (instance.hostWindow != kNoWindow) instance.layer.render(instance.hostWindow);
}

// Takes the engine window out of the player's window: hidden, parent none, 0 x 0 at (0, 0).
void hideEngineWindow(CWindowsPlugin& layer) {
  if (!layer.window || layer.window->hwnd == kNoWindow || !winIsWindow(layer.window->hwnd)) return;
  HWND hwnd = layer.window->hwnd;
  layer.window->show(false);
  if (winSetParent(hwnd, kNoWindow) == kNoWindow)
    logPrint(LOG_WARN, "SetParent(%d) failed with code %d\n", 0, static_cast<int>(winGetLastError()));
  winSetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOZORDER);
}

int createInstance(ItunesVisInitRecord* record) {
  if (!record) return kItunesParamError;
  CITunesInstance* instance = nullptr;
  {
    // One check and one claim: of two threads starting at once, one gets the instance.
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (CITunesInstance* live = g_live) {
      if (threadToken::isAlive(g_liveOwner)) {
        logPrint(LOG_WARN,
                 "iTunes: a second visual plug-in instance is refused: the one engine of the process is in use\n");
        record->instance = nullptr;
        return kItunesBusy;
      }
      // Its thread ended without a cleanup: it is left, and this thread gets a new instance.
      logPrint(LOG_WARN, "iTunes: the thread of the visual plug-in instance ended without a cleanup; a new instance "
                         "replaces it\n");
      orphans().push_back(live);
      g_live = nullptr;
      g_liveOwner = 0;
    }
    instance = g_failAllocations ? nullptr : new (std::nothrow) CITunesInstance;
    if (!instance) {
      logPrint(LOG_WARN, "iTunes: no memory for a visual plug-in instance\n");
      record->instance = nullptr;
      return kItunesNoMemory;
    }
    g_warnedThread = false;
    g_liveOwner = threadToken::current();
    g_live = instance;
  }
  record->instance = instance;
  glwinSetDeliverable(GLWIN_ITUNES);
  // A failed start is logged by the layer; the instance stays, and its messages draw nothing.
  instance->layer.init("");
  return kItunesOk;
}

int destroyInstance(CITunesInstance* instance) {
  // Inside a frame the engine is in use up the stack: the instance cannot go yet.
  if (instance->layer.busy()) {
    logPrint(LOG_WARN, "iTunes: a cleanup inside a frame is refused\n");
    return kItunesBusy;
  }
  logPrint(LOG_INFO, "iTunes: kVisualPluginCleanupMessage\n");
  instance->layer.kill();
  {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    g_live = nullptr;
    g_liveOwner = 0;
  }
  delete instance;
  return kItunesOk;
}

int handle(uint32_t message, void* record, CITunesInstance& instance) {
  switch (message) {
    case kItunesVisCleanup:
      return destroyInstance(&instance);
    case kItunesVisShow:
      logPrint(LOG_INFO, "iTunes: kVisualPluginShowWindowMessage\n");
      if (!record) return kItunesParamError;
      itunesSetWindow(instance, *static_cast<const ItunesWindowRecord*>(record));
      instance.shown = true;
      return kItunesOk;
    case kItunesVisSetWindow:
      logPrint(LOG_INFO, "iTunes: kVisualPluginSetWindowMessage\n");
      if (!record) return kItunesParamError;
      itunesSetWindow(instance, *static_cast<const ItunesWindowRecord*>(record));
      frame(instance);
      return kItunesOk;
    case kItunesVisHide:
      instance.shown = false;
      logPrint(LOG_INFO, "iTunes: kVisualPluginHideWindowMessage\n");
      instance.hostWindow = kNoWindow;
      hideEngineWindow(instance.layer);
      return kItunesOk;
    case kItunesVisRender: {
      auto* render = static_cast<const ItunesRenderRecord*>(record);
      if (render && render->data) itunesPushSound(*render->data, instance);
      if (instance.shown) frame(instance);
      return kItunesOk;
    }
    case kItunesVisIdle:
      if (instance.shown && !instance.playing) frame(instance);
      return kItunesOk;
    case kItunesVisUpdate:
      if (instance.shown) frame(instance);
      return kItunesOk;
    case kItunesVisPlay:
      logPrint(LOG_INFO, "iTunes: kVisualPluginPlayMessage\n");
      instance.playing = true;
      return kItunesOk;
    case kItunesVisStop:
      logPrint(LOG_INFO, "iTunes: kVisualPluginStopMessage\n");
      instance.playing = false;
      frame(instance);
      return kItunesOk;
    case kItunesVisPause:
      instance.playing = false;
      frame(instance);
      return kItunesOk;
    case kItunesVisUnpause:
      instance.playing = true;
      return kItunesOk;
    case kItunesVisEvent:
      logPrint(LOG_INFO, "EVENT\n");
      return kItunesOk;
    case kItunesVisChangeTrack:
    case kItunesVisEnable:
    case kItunesVisDisable:
    case kItunesVisSetPosition:
      return kItunesOk;
    default:
      return kItunesUnimplemented;
  }
}

bool known(uint32_t message) {
  switch (message) {
    case kItunesVisInit:
    case kItunesVisCleanup:
    case kItunesVisShow:
    case kItunesVisSetWindow:
    case kItunesVisHide:
    case kItunesVisRender:
    case kItunesVisIdle:
    case kItunesVisUpdate:
    case kItunesVisPlay:
    case kItunesVisStop:
    case kItunesVisPause:
    case kItunesVisUnpause:
    case kItunesVisEvent:
    case kItunesVisChangeTrack:
    case kItunesVisEnable:
    case kItunesVisDisable:
    case kItunesVisSetPosition:
      return true;
    default:
      return false;
  }
}

}  // namespace

int16_t itunesSample(uint8_t byte) { return int16_t(std::clamp((int(byte) - 128) * 512, -32768, 32767)); }

void itunesPushSound(const ItunesRenderData& data, CITunesInstance& instance) {
  CWindowsPlugin& layer = instance.layer;
  if (!layer.initialised || !layer.sound) return;
  std::unique_ptr<SndBlock> block = sndAllocBlock();
  if (!block) return;
  for (int i = 0; i < SND_BLOCK_FRAMES; ++i) {
    block->left[i] = itunesSample(data.waveform[0][i]);
    block->right[i] = itunesSample(data.waveform[1][i]);
  }
  layer.pushSound(std::move(block));
  // Frames take every queued block, so only a queue that no frame drains (no window, or hidden)
  // grows past the cap: its oldest blocks go.
  while (layer.sound->count() > kItunesQueueCap) layer.sound->pop();
}

void itunesSetWindow(CITunesInstance& instance, const ItunesWindowRecord& record) {
  instance.hostWindow = windowOf(record.window);
}

int itunesRegister(const ItunesMainInitRecord* record) {
  if (!record || !record->hostCallback) return kItunesParamError;
  ItunesRegistration block{};
  block.formatMajor = 10;
  block.formatMinor = 5;
  block.blockSize = sizeof block;
  static constexpr char kName[] = "Vireluma Visualizer";
  block.name[0] = sizeof kName - 1;
  std::memcpy(block.name + 1, kName, sizeof kName - 1);
  block.options = 0x28;  // bits 3 and 5
  block.creator = itunesCode("KWZ7");
  block.versionMajor = 1;
  block.versionMinor = 0x43;
  block.versionStage = 0x80;
  block.versionNonRelease = 0;
  block.handler = &itunesHandler;
  block.handlerValue = nullptr;
  block.dataInterval = 0xFFFFFFFFu;
  block.waveformChannels = 2;
  block.spectrumChannels = 2;
  block.minWidth = block.minHeight = 64;
  block.maxWidth = block.maxHeight = 32767;
  return record->hostCallback(record->hostValue, kItunesRegisterVisual, &block);
}

int itunesHandler(uint32_t message, void* record, void* instance) {
  return guarded(message, [&] {
    if (!known(message)) return kItunesUnimplemented;
    if (message == kItunesVisInit) return createInstance(static_cast<ItunesVisInitRecord*>(record));
    // Only the instance this library made answers; a refused one comes back as null. Addresses are
    // compared, never followed, until the caller is known to be the instance's own thread: only
    // that thread frees it.
    auto* self = static_cast<CITunesInstance*>(instance);
    if (!self || self != g_live.load()) return kItunesParamError;
    // The engine's window, GL context and scripts belong to the thread that made the instance.
    if (g_liveOwner.load() != threadToken::current()) {
      if (!g_warnedThread.exchange(true))
        logPrint(LOG_WARN, "iTunes: message '%s' from a thread other than the engine's is refused\n",
                 codeText(message).c_str());
      return kItunesWrongThread;
    }
    return handle(message, record, *self);
  });
}

extern "C" int iTunesPluginMain(uint32_t message, void* record, void* /*reference*/) {
  return guarded(message, [&] {
    if (message == kItunesMainInit) return itunesRegister(static_cast<const ItunesMainInitRecord*>(record));
    if (message == kItunesMainCleanup) return kItunesOk;
    return kItunesUnimplemented;
  });
}

void itunesFailAllocationsForTests(bool fail) { g_failAllocations = fail; }
