#include "ITunesPlugin.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "foundation/Log.h"
#include "graphics/GLWinProc.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"

namespace {

bool g_failAllocations = false;
// The instance that owns the process's engine, if any; read by messages from any thread.
std::atomic<CITunesInstance*> g_live{nullptr};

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
// into the player.
template <class Fn>
int guarded(uint32_t message, Fn&& fn) {
  try {
    return fn();
  } catch (VisException* e) {
    try {  // the log itself may fail (out of memory); nothing may leave here either
      logPrint(LOG_WARN, "iTunes: message '%s' stopped by a fatal error: %s\n", codeText(message).c_str(),
               e->message.c_str());
    } catch (...) {
    }
    delete e;
    return kItunesFailed;
  } catch (const std::bad_alloc&) {
    return kItunesNoMemory;
  } catch (...) {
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
  if (g_live) {
    logPrint(LOG_WARN, "iTunes: a second visual plug-in instance is refused: the one engine of the process is in use\n");
    record->instance = nullptr;
    return kItunesBusy;
  }
  auto* instance = g_failAllocations ? nullptr : new (std::nothrow) CITunesInstance;
  if (!instance) {
    logPrint(LOG_WARN, "iTunes: no memory for a visual plug-in instance\n");
    record->instance = nullptr;
    return kItunesNoMemory;
  }
  g_live = instance;
  record->instance = instance;
  glwinSetDeliverable(GLWIN_ITUNES);
  // A failed start is logged by the layer; the instance stays, and its messages draw nothing.
  instance->layer.init("");
  return kItunesOk;
}

void destroyInstance(CITunesInstance* instance) {
  logPrint(LOG_INFO, "iTunes: kVisualPluginCleanupMessage\n");
  instance->layer.kill();
  g_live = nullptr;
  delete instance;
}

int handle(uint32_t message, void* record, CITunesInstance& instance) {
  switch (message) {
    case kItunesVisCleanup:
      destroyInstance(&instance);
      return kItunesOk;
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
    // Only the instance this library made answers; a refused one comes back as null.
    auto* self = static_cast<CITunesInstance*>(instance);
    if (!self || self != g_live) return kItunesParamError;
    // The engine's window, GL context and scripts belong to the thread that made the instance.
    if (!self->layer.isEngineThread()) {
      if (!self->warnedThread.exchange(true))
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
