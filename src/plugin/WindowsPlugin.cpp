#include "plugin/WindowsPlugin.h"

#include <cstring>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/GLWinProc.h"
#include "platform/win/WinGDI.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "plugin/BaseDir.h"
#include "plugin/DibReadback.h"
#include "plugin/PluginGuard.h"

namespace {

PluginEngineFactory g_factory = &visMainEngineFactory;

void* asPointer(HWND h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(winHandleValue(h))); }

// Runs `fn`; false after a fatal engine error or a C++ exception.
template <class Fn>
bool guarded(const char* what, Fn&& fn) {
  return pluginGuard(what, false, [&] {
    fn();
    return true;
  });
}

}  // namespace

void pluginSetEngineFactory(PluginEngineFactory factory) { g_factory = factory ? factory : &visMainEngineFactory; }
PluginEngineFactory pluginEngineFactory() { return g_factory; }

CWindowsPlugin::~CWindowsPlugin() { kill(); }

bool CWindowsPlugin::init(const char* baseDirText) {
  if (initialised) return true;
  warnedWindowGone_ = false;
  stoppedByError = false;
  bool started = guarded("start", [&] {
    std::string baseDir = baseDirText && std::strlen(baseDirText) > 1 ? pathNormalise(baseDirText)
                                                                      : pluginDefaultBaseDir();
    logSetDirectory(baseDir);
    window = std::make_unique<CGLWin_win>();
    // The window does not exist yet: the timer is a timer of the calling (host) thread.
    if (useTimer) window->setTimer(&CWindowsPlugin::onTimer, this);
    window->showCursor = true;
    window->setShowOnCreate(false);
    sound = std::make_unique<SndIn>();
    vis = g_factory(baseDir, *window, *sound);
    if (!vis) throw new VisException("the engine could not be built");
    vis->setProcessAllBlocks(true);
    vis->queueXMLFiles(vfileList("scenes/"));
    onInitialised();
  });
  if (!started) {
    logPrint(LOG_WARN, "Plug-in: the engine did not start; everything it built is freed\n");
    release();
    stoppedByError = true;
    return false;
  }
  initialised = true;
  return true;
}

void CWindowsPlugin::release() {
  releaseBitmap();
  // The engine closes its window when it goes; after a failure part-way it may not have.
  if (vis) guarded("shutdown", [&] { vis.reset(); });
  vis.reset();
  if (window) {
    if (window->hwnd != HWND{} || window->getHGLRC() != HGLRC{}) guarded("window close", [&] { window->kill(); });
    window.reset();  // also stops the keep-alive timer
  }
  sound.reset();  // frees the blocks still queued
}

void CWindowsPlugin::releaseBitmap() {
  if (dibBitmap != HBITMAP{}) winDeleteObject(dibBitmap);
  dibBitmap = HBITMAP{};
  dibBits = nullptr;
  dibWidth = dibHeight = 0;
}

void CWindowsPlugin::kill() {
  if (!initialised) return;
  guarded("stop", [&] { onKilling(); });
  // Out of the host's window, so the host may destroy it without taking the engine window along.
  if (window && window->hwnd != HWND{} && winIsWindow(window->hwnd)) {
    HWND parent = winGetParent(window->hwnd);
    if (parent != HWND{} && parent != winGetDesktopWindow()) {
      winSetWindowLong(window->hwnd, GWL_STYLE, winGetWindowLong(window->hwnd, GWL_STYLE) & ~WS_CHILD);
      if (winSetParent(window->hwnd, HWND{}) == HWND{})
        logPrint(LOG_WARN, "SetParent(%p) failed with code %d\n", nullptr, static_cast<int>(winGetLastError()));
    }
  }
  release();
  initialised = false;
  guarded("stop", [&] { onKilled(); });
}

void CWindowsPlugin::pushSound(std::unique_ptr<SndBlock> block) {
  if (initialised && sound) sound->push(std::move(block));
}

bool CWindowsPlugin::windowAlive() {
  if (window && window->hwnd != HWND{} && winIsWindow(window->hwnd)) return true;
  if (!warnedWindowGone_)
    logPrint(LOG_WARN, "Plug-in: the engine window is gone (destroyed with its host window); no frames until the next start\n");
  warnedWindowGone_ = true;
  return false;
}

void CWindowsPlugin::reparent(HWND parent) {
  HWND hwnd = window->hwnd;
  DWORD style = glwinDeliverable() == GLWIN_WMP
                    ? kPluginWmpChildStyle
                    : (winGetWindowLong(hwnd, GWL_STYLE) & kPluginChildStyleMask) | WS_CHILD;
  winSetWindowLong(hwnd, GWL_STYLE, style);
  winSetWindowLong(hwnd, GWL_EXSTYLE, winGetWindowLong(hwnd, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE);
  if (winSetParent(hwnd, parent) == HWND{})
    logPrint(LOG_WARN, "SetParent(%p) failed with code %d\n", asPointer(parent),
             static_cast<int>(winGetLastError()));
  window->show(true);
}

bool CWindowsPlugin::frame() {
  if (guarded("frame", [&] {
        window->makeCurrent();
        vis->doFrame();
      }))
    return true;
  stopAfterFatal();
  return false;
}

void CWindowsPlugin::stopAfterFatal() {
  logPrint(LOG_WARN, "Plug-in: the engine stops after a fatal error\n");
  kill();
  stoppedByError = true;
}

bool CWindowsPlugin::render(HWND parent) {
  if (!initialised) return false;
  timerRendered = false;
  if (!windowAlive()) return false;
  if (parent == HWND{}) {
    if (!window->isVisible()) window->show(true);
  } else if (!window->isVisible() || winGetParent(window->hwnd) != parent) {
    // A visible window follows a new host window too: left in the old one, it would die with it.
    reparent(parent);
  }
  if (parent != HWND{}) {
    WinRect rect{};
    if (!winGetWindowRect(parent, &rect)) {
      logPrint(LOG_WARN, "GetWindowRect of hwndParent failed with code %d\n", static_cast<int>(winGetLastError()));
      rect = WinRect{};
    }
    window->setPosition(0, 0, rect.width(), rect.height());
  }
  if (window->getHGLRC() == HGLRC{}) return false;
  return frame();
}

bool CWindowsPlugin::renderToDC(HDC dc, int left, int top, int right, int bottom) {
  if (!initialised) return false;
  const int64_t w64 = int64_t{right} - left, h64 = int64_t{bottom} - top;
  // A minimised player hands an empty rectangle: nothing to draw into.
  if (w64 <= 0 || h64 <= 0 || w64 > 0x7FFFFFFF || h64 > 0x7FFFFFFF) return false;
  int width = static_cast<int>(w64), height = static_cast<int>(h64);
  if (!windowAlive()) return false;
  // A context larger than the card draws gets the card's size, from its top-left corner.
  window->limitToDrawSize(width, height);
  window->width = width;
  window->height = height;
  if (width != dibWidth || height != dibHeight) releaseBitmap();

  window->makeCurrent();
  CFrameBufferObjects* pool = vis->getFrameBuffers();
  CRenderBufferObject* target = pool ? pool->getRenderBuffer(width, height, false, false) : nullptr;
  if (!target || target->getWidth() != width || target->getHeight() != height) {
    if (target) target->setUnused();
    logPrint(LOG_WARN, "Plug-in: no render target of %dx%d for the host's device context\n", width, height);
    return false;
  }
  target->bind();
  bool drawn = guarded("frame", [&] { vis->doFrame(); });
  if (!drawn) {
    guarded("frame", [&] {
      target->unbind();
      target->setUnused();
    });
    stopAfterFatal();
    return false;
  }

  if (dibBitmap == HBITMAP{}) {
    dibBitmap = winCreateDIBSection(dc, width, height, 24, &dibBits);
    if (dibBitmap == HBITMAP{} || !dibBits) {
      logPrint(LOG_WARN, "Plug-in: CreateDIBSection of %dx%d failed with code %d; frame not copied\n", width,
               height, static_cast<int>(winGetLastError()));
      releaseBitmap();
      target->unbind();
      target->setUnused();
      return false;
    }
    dibWidth = width;
    dibHeight = height;
  }
  dibReadPixels(width, height, dibBits);
  target->unbind();
  target->setUnused();

  HDC memory = winCreateCompatibleDC(dc);
  if (memory == HDC{}) return false;
  HBITMAP previous = winSelectObject(memory, dibBitmap);
  bool copied = winBitBlt(dc, left, top, width, height, memory, 0, 0, SRCCOPY);
  winSelectObject(memory, previous);
  winDeleteDC(memory);
  return copied;
}

void CWindowsPlugin::onTimer(void* layer) {
  auto* self = static_cast<CWindowsPlugin*>(layer);
  if (!self || !self->useTimer || !self->initialised) return;
  if (!self->timerRendered && self->vis->secondsSinceLastFrame() < kPluginKeepAliveSeconds) return;
  std::unique_ptr<SndBlock> silence = sndAllocBlock();
  if (silence) {
    std::memset(silence->left, 0, sizeof silence->left);
    std::memset(silence->right, 0, sizeof silence->right);
    self->pushSound(std::move(silence));
  }
  self->render(HWND{});
  self->timerRendered = true;
}

void CWindowsPlugin::setFullscreen(bool full) {
  if (!window || window->hwnd == HWND{}) return;
  DWORD style = winGetWindowLong(window->hwnd, GWL_STYLE);
  winSetWindowLong(window->hwnd, GWL_STYLE, full ? style | WS_CHILD : style & ~WS_CHILD);
}

void CWindowsPlugin::toggleFullscreen(void* layer) {
  auto* self = static_cast<CWindowsPlugin*>(layer);
  if (self) self->setFullscreen(!self->fullscreen);
}

float CWindowsPlugin::getTimePass() const { return vis ? vis->getTimePass() : 0.0f; }

bool CWindowsPlugin::isQuitRequested() const { return vis && vis->isQuitRequested(); }
