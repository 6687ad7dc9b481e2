#include "plugin/WindowsPlugin.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/GLWinProc.h"
#include "platform/ForcedUnwind.h"
#include "platform/ThreadToken.h"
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

namespace {

// The process's exit against the engines of other threads. The exit destroys nothing of the
// engine's (its process-wide state is never destroyed), but it ends the process around every other
// thread and, after its handlers, lets the libraries the engine draws with (the GL dispatch, the
// driver) tear themselves down. Once the exit has begun, no guard starts a stop and no frame or
// start begins on another thread (their engines are left as they are, to the end of the process),
// and the exit waits for the stops and calls under way, once, at most kExitWaitSeconds in all (a
// stop or frame that calls into a player waiting for the exiting thread would never end). Never
// destroyed.
constexpr int kExitWaitSeconds = 5;
thread_local bool t_inExitStop = false;  // this thread's guard is stopping an engine
thread_local int t_layerCalls = 0;       // this thread's layer calls under way (ExitCallScope)
struct ProcessExit {
  std::mutex lock;
  std::condition_variable idle;
  bool begun = false;
  uint64_t exitingThread = 0;  // the thread that runs the exit
  int stops = 0;  // guards' stops under way
  int calls = 0;  // frames, starts and stops the players asked for, under way

  static ProcessExit& get() {
    static auto* exit = new ProcessExit;
    return *exit;
  }
  // Registers onExit, once, at the first start that succeeds: it runs before the exit handlers
  // that start's libraries registered (the GL driver's), since handlers run in the reverse order
  // of their registration. Later starts add nothing.
  static void watch() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&ProcessExit::onExit); });
  }
  // Registers onExit once more, at the end of the first frame drawn: the GL driver makes some of
  // its parts (and their exit handlers, which end its threads) only as it first draws, after the
  // start, and a frame under way must be waited for before those run. An exit runs it first; the
  // start's registration then finds nothing under way. At most two handlers, whatever the starts.
  static void watchFrames() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&ProcessExit::onExit); });
  }
  static void onExit() {
    ProcessExit& self = get();
    std::unique_lock<std::mutex> guard(self.lock);
    self.begun = true;
    self.exitingThread = threadToken::current();
    // An exit called from inside this thread's own stop or frame cannot wait for it.
    const int ownStops = t_inExitStop ? 1 : 0;
    const int ownCalls = t_layerCalls;
    self.idle.wait_for(guard, std::chrono::seconds(kExitWaitSeconds),
                       [&] { return self.stops <= ownStops && self.calls <= ownCalls; });
  }
};

// One call of a player into a layer (a frame, a start, a stop), refused on every thread but the
// exiting one once the process's exit has begun.
class ExitCallScope {
public:
  ExitCallScope() {
    ProcessExit& exit = ProcessExit::get();
    std::lock_guard<std::mutex> guard(exit.lock);
    if (exit.begun && exit.exitingThread != threadToken::current()) return;
    ++exit.calls;
    ++t_layerCalls;
    entered_ = true;
  }
  ~ExitCallScope() {
    if (!entered_) return;
    ProcessExit& exit = ProcessExit::get();
    std::lock_guard<std::mutex> guard(exit.lock);
    --exit.calls;
    --t_layerCalls;
    exit.idle.notify_all();
  }
  ExitCallScope(const ExitCallScope&) = delete;
  ExitCallScope& operator=(const ExitCallScope&) = delete;
  bool entered() const { return entered_; }

private:
  bool entered_ = false;
};

// One guard's stop, unless the process's exit has begun.
class ExitStopScope {
public:
  ExitStopScope() {
    ProcessExit& exit = ProcessExit::get();
    std::lock_guard<std::mutex> guard(exit.lock);
    if (exit.begun) return;
    ++exit.stops;
    entered_ = true;
    t_inExitStop = true;
  }
  ~ExitStopScope() {
    if (!entered_) return;
    ProcessExit& exit = ProcessExit::get();
    std::lock_guard<std::mutex> guard(exit.lock);
    --exit.stops;
    t_inExitStop = false;
    exit.idle.notify_all();
  }
  ExitStopScope(const ExitStopScope&) = delete;
  ExitStopScope& operator=(const ExitStopScope&) = delete;
  bool entered() const { return entered_; }

private:
  bool entered_ = false;
};

}  // namespace

// The layers whose engine runs, for the guard of the thread that runs each. Never destroyed: a
// thread may end after the process's static objects are gone.
struct PluginThreadExit {
  std::mutex lock;
  std::condition_variable stopped;
  std::vector<CWindowsPlugin*> running;   // engines running on their owner's thread
  std::vector<CWindowsPlugin*> stopping;  // being stopped by their thread's guard right now
  uint64_t stoppingThread = 0;            // whose guard (one at a time)

  static PluginThreadExit& get() {
    static PluginThreadExit* registry = new PluginThreadExit;
    return *registry;
  }
  void add(CWindowsPlugin* layer) {
    std::lock_guard<std::mutex> guard(lock);
    if (std::find(running.begin(), running.end(), layer) == running.end()) running.push_back(layer);
  }
  void remove(CWindowsPlugin* layer) {
    std::lock_guard<std::mutex> guard(lock);
    running.erase(std::remove(running.begin(), running.end(), layer), running.end());
  }
  // A layer going away on another thread waits until its thread's guard has stopped it (on the
  // guard's own thread, from inside that stop, it goes at once).
  void forget(CWindowsPlugin* layer) {
    std::unique_lock<std::mutex> guard(lock);
    running.erase(std::remove(running.begin(), running.end(), layer), running.end());
    if (stoppingThread == threadToken::current()) {
      stopping.erase(std::remove(stopping.begin(), stopping.end(), layer), stopping.end());
      return;
    }
    stopped.wait(guard, [&] { return std::find(stopping.begin(), stopping.end(), layer) == stopping.end(); });
  }
  // The calling thread ends: every engine it runs stops here, one by one, without the lock held
  // (a stop calls into the host).
  void stopThisThreadsEngines() {
    const uint64_t me = threadToken::current();
    std::vector<CWindowsPlugin*> mine;
    {
      std::unique_lock<std::mutex> guard(lock);
      // Guards of threads that end together take turns.
      stopped.wait(guard, [&] { return stoppingThread == 0; });
      for (CWindowsPlugin* layer : running)
        if (layer->owner_.load() == me) mine.push_back(layer);
      if (mine.empty()) return;
      for (CWindowsPlugin* layer : mine) {
        running.erase(std::remove(running.begin(), running.end(), layer), running.end());
        stopping.push_back(layer);
      }
      stoppingThread = me;
    }
    try {
      for (CWindowsPlugin* layer : mine) {
        {
          // Still here unless the stop of an earlier one destroyed it.
          std::lock_guard<std::mutex> guard(lock);
          if (std::find(stopping.begin(), stopping.end(), layer) == stopping.end()) continue;
        }
        {
          // After the process's exit began the engine is left as it is: nothing of it runs.
          ExitStopScope exitScope;
          if (exitScope.entered()) layer->stopAtThreadExit();
        }
        std::lock_guard<std::mutex> guard(lock);
        stopping.erase(std::remove(stopping.begin(), stopping.end(), layer), stopping.end());
        stopped.notify_all();
      }
    } catch (...) {
      // The player's code a stop reached ended the thread (its engine is given up): the turn ends
      // with it, and the rest of this thread's engines are left to their layers.
      endTurn();
      throw;
    }
    endTurn();
  }
  void endTurn() {
    std::lock_guard<std::mutex> guard(lock);
    stopping.clear();
    stoppingThread = 0;
    stopped.notify_all();
  }
};

namespace {

// Set when the thread's guard has run: the thread is ending, and no engine starts on it again.
thread_local bool t_threadEnding = false;

// Destroyed when its thread ends, before the thread-local objects made before it (those the
// engine's start made).
struct ThreadExitGuard {
  // Nothing leaves a thread's end but the thread's own end once more: the player's code a stop
  // reaches may end the thread again (pthread_exit, or a cancellation acted on, in its answer), and
  // that unwind goes on (the C library ends the thread, and the thread-local objects made before
  // the guard still go).
  ~ThreadExitGuard() noexcept(false) {
    t_threadEnding = true;
    try {
      PluginThreadExit::get().stopThisThreadsEngines();
    } catch (...) {
      if (threadUnwinding()) throw;
    }
  }
};

// Made at the end of the thread's first start that succeeds: the thread-local objects the engine
// uses (message queue, script values) exist by then, so they outlive the guard.
void armThreadExitGuard() {
  thread_local ThreadExitGuard guard;
  (void)&guard;
}

// Engines left as they were, kept reachable for good.
struct AbandonedEngine {
  std::unique_ptr<CGLWin_win> window;
  std::unique_ptr<IPluginEngine> vis;
  std::unique_ptr<SndIn> sound;
};
std::mutex& abandonedLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<AbandonedEngine>& abandonedEngines() {
  static auto* engines = new std::vector<AbandonedEngine>;
  return *engines;
}

}  // namespace

size_t pluginAbandonedEngineCount() {
  std::lock_guard<std::mutex> guard(abandonedLock());
  return abandonedEngines().size();
}

CWindowsPlugin::CWindowsPlugin(PluginOwnership ownership) : ownership_(ownership) {
  if (ownership == PluginOwnership::Creator) owner_ = threadToken::current();
}

CWindowsPlugin::~CWindowsPlugin() {
  // A guard stopping this layer's engine on its thread finishes first.
  PluginThreadExit::get().forget(this);
  if (isEngineThread()) {
    if (depth_ == 0) killNow();
  } else if (initialised) {
    const uint64_t owner = owner_.load();
    abandonEngine("the plug-in's object is destroyed on a thread that does not run its engine",
                  owner == 0 || !threadToken::isAlive(owner));
  }
}

bool CWindowsPlugin::isEngineThread() const {
  const uint64_t owner = owner_.load(std::memory_order_acquire);
  return owner != 0 && owner == threadToken::current();
}

void CWindowsPlugin::refuseThread(const char* what) {
  if (!warnedThread_.exchange(true))
    logPrint(LOG_WARN, "Plug-in: %s from a thread other than the engine's is refused\n", what);
}

bool CWindowsPlugin::takeOwnership(const char* what) {
  const uint64_t me = threadToken::current();
  uint64_t owner = owner_.load(std::memory_order_acquire);
  if (owner == me) return true;
  // A Creator layer is its creator's for life; a PerStart one is another thread's while it lives.
  if (ownership_ == PluginOwnership::Creator || (owner != 0 && threadToken::isAlive(owner)) ||
      !owner_.compare_exchange_strong(owner, me, std::memory_order_acq_rel)) {
    refuseThread(what);
    return false;
  }
  if (owner != 0) {
    // The owner thread ended without its guard stopping the engine: what it left stays as it is.
    if (initialised) abandonEngine("the thread that ran the engine ended without stopping it", true);
    depth_ = 0;
    killPending_ = false;
    finishPending_ = false;
    stoppedByError = false;
  }
  return true;
}

void CWindowsPlugin::endOwnership() {
  if (ownership_ == PluginOwnership::PerStart) owner_.store(0, std::memory_order_release);
}

void CWindowsPlugin::abandonEngine(const char* why, bool threadGone) {
  if (threadGone) {
    // Nothing runs the engine any more: it lets go of the process-wide parts (file system, VM
    // manager, render tables, log, the window procedure's current window) before anything else
    // is logged, so the next start on any thread builds an engine of its own.
    if (vis) guarded("giving up", [&] { vis->giveUp(); });
    if (window && glwinCurrent == window.get()) glwinCurrent = nullptr;
  }
  logPrint(LOG_WARN, "Plug-in: %s; it is left as it is, and its memory stays taken\n", why);
  PluginThreadExit::get().remove(this);
  {
    std::lock_guard<std::mutex> guard(abandonedLock());
    abandonedEngines().push_back(AbandonedEngine{std::move(window), std::move(vis), std::move(sound)});
  }
  // The engine left behind holds no folder: a later start holds the folder then at its name.
  baseFolder_.release();
  // The bitmap is the engine thread's too.
  dibBitmap = HBITMAP{};
  dibBits = nullptr;
  dibWidth = dibHeight = 0;
  initialised = false;
}

void CWindowsPlugin::threadEndsInCall() {
  killPending_ = false;
  finishPending_ = false;
  if (initialised) abandonEngine("the engine's thread ends inside a call of the plug-in", true);
}

void CWindowsPlugin::stopAtThreadExit() {
  if (initialised) {
    logPrint(LOG_WARN, "Plug-in: the thread that runs the engine ends without stopping it; the engine stops with it\n");
    if (depth_ > 0) {
      abandonEngine("the engine's thread ends inside a call of the layer", true);
    } else {
      insideCall([&] { stop(); });
    }
  }
  killPending_ = false;
  finishPending_ = false;
  endOwnership();
}

bool CWindowsPlugin::onEngineThread(const char* what) {
  if (isEngineThread()) return true;
  // Nothing of the engine's is touched from here: its last frame's outcome stays its thread's.
  refuseThread(what);
  return false;
}

bool CWindowsPlugin::notBusy(const char* what) {
  if (!busy()) return true;
  if (!warnedBusy_)
    logPrint(LOG_WARN, "Plug-in: %s asked for inside a frame or a call to the host is refused\n", what);
  warnedBusy_ = true;
  lastFrame_ = PluginFrameResult::Refused;
  return false;
}

void CWindowsPlugin::leave() {
  if (--depth_ > 0 || !killPending_) return;
  killPending_ = false;
  killNow();
}

bool CWindowsPlugin::init(const char* baseDirText) {
  if (t_threadEnding) {
    logPrint(LOG_WARN, "Plug-in: a start on a thread that is ending is refused\n");
    return false;
  }
  if (!takeOwnership("a start")) return false;
  if (initialised && !killPending_) return true;
  if (!notBusy("a start")) return false;
  ExitCallScope exitScope;
  if (!exitScope.entered()) return false;  // the process is exiting
  return insideCall([&] {
    start(baseDirText);
    return initialised && !killPending_;
  });
}

void CWindowsPlugin::start(const char* baseDirText) {
  warnedWindowGone_ = false;
  warnedThread_ = false;
  warnedBusy_ = false;
  stoppedByError = false;
  killPending_ = false;
  bool started = guarded("start", [&] {
    std::string baseDir = baseDirText && std::strlen(baseDirText) > 1 ? pathNormalise(baseDirText)
                                                                      : pluginDefaultBaseDir();
    baseDir_ = baseDir;
    baseFolder_ = DataFolderHold(baseDir);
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
    // The derived start runs as part of the start: a stop the host asks for meanwhile waits.
    initialised = true;
    onInitialised();
  });
  if (started && initialised) {
    // From here an end of this thread stops the engine; the guard is made after everything the
    // start made on this thread, so it goes before them.
    armThreadExitGuard();
    PluginThreadExit::get().add(this);
    // The exit waits for a guard's stop under way.
    ProcessExit::watch();
  }
  if (!started) {
    logPrint(LOG_WARN, "Plug-in: the engine did not start; everything it built is freed\n");
    initialised = false;
    killPending_ = false;
    release();
    stoppedByError = true;
  }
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
  baseFolder_.release();
}

void CWindowsPlugin::releaseBitmap() {
  if (dibBitmap != HBITMAP{}) winDeleteObject(dibBitmap);
  dibBitmap = HBITMAP{};
  dibBits = nullptr;
  dibWidth = dibHeight = 0;
}

void CWindowsPlugin::kill() {
  if (!isEngineThread()) {
    // Without an owner there is nothing to stop.
    if (hasOwner()) refuseThread("a stop");
    return;
  }
  if (depth_ > 0) {
    // Inside a frame or the host's answer to the layer: the engine is still in use up the stack.
    if (initialised) killPending_ = true;
    return;
  }
  ExitCallScope exitScope;
  if (exitScope.entered()) killNow();
}

void CWindowsPlugin::finish() {
  if (!isEngineThread()) {
    if (hasOwner()) refuseThread("a stop");
    return;
  }
  finishPending_ = true;
  if (depth_ > 0) {
    killPending_ = true;
    return;
  }
  ExitCallScope exitScope;
  if (exitScope.entered()) killNow();
}

void CWindowsPlugin::killNow() {
  if (initialised) insideCall([&] { stop(); });
  if (finishPending_) {
    finishPending_ = false;
    endOwnership();
  }
}

void CWindowsPlugin::stop() {
  PluginThreadExit::get().remove(this);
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
  std::string().swap(baseDir_);  // a layer that outlives its library's unload keeps nothing
  guarded("stop", [&] { onKilled(); });
}

bool CWindowsPlugin::restart() {
  logPrint(LOG_WARN, "Plug-in: the engine window was destroyed with its host window; the engine starts again\n");
  const HWND keyHost = window ? window->keyHost : HWND{};
  const std::string baseDir = baseDir_;
  stop();
  start(baseDir.c_str());
  if (initialised && window) window->keyHost = keyHost;
  return initialised;
}

void CWindowsPlugin::pushSound(std::unique_ptr<SndBlock> block) {
  if (!onEngineThread("sound")) return;
  if (initialised && sound) sound->push(std::move(block));
}

bool CWindowsPlugin::windowLost() const {
  return isEngineThread() && initialised && window && !(window->hwnd != HWND{} && winIsWindow(window->hwnd));
}

bool CWindowsPlugin::windowAlive() {
  if (!windowLost()) return window != nullptr;
  if (!warnedWindowGone_)
    logPrint(LOG_WARN, "Plug-in: the engine window is gone (destroyed with its host window); no frames until "
                       "the host hands over a new window or starts the plug-in again\n");
  warnedWindowGone_ = true;
  lastFrame_ = PluginFrameResult::NoWindow;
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
      })) {
    lastFrame_ = PluginFrameResult::Drawn;
    return true;
  }
  stopAfterFatal();
  return false;
}

void CWindowsPlugin::stopAfterFatal() {
  logPrint(LOG_WARN, "Plug-in: the engine stops after a fatal error\n");
  // Inside the frame's scope: the stop is carried out when the outermost call returns.
  kill();
  stoppedByError = true;
  lastFrame_ = PluginFrameResult::Failed;
}

bool CWindowsPlugin::render(HWND parent) {
  if (!isEngineThread()) {
    if (hasOwner()) refuseThread("a frame");
    return false;
  }
  if (!initialised) {
    lastFrame_ = PluginFrameResult::Failed;
    return false;
  }
  if (!notBusy("a frame")) return false;
  ExitCallScope exitScope;
  if (!exitScope.entered()) {
    lastFrame_ = PluginFrameResult::Refused;  // the process is exiting
    return false;
  }
  const bool drawn = insideCall([&] { return renderInside(parent); });
  if (drawn) ProcessExit::watchFrames();
  return drawn;
}

bool CWindowsPlugin::renderInside(HWND parent) {
  timerRendered = false;
  // The host window's rectangle, read once a frame: it sizes the engine window, and it tells
  // whether the host window still exists.
  WinRect parentRect{};
  bool parentAlive = false;
  int rectError = 0;
  if (parent != HWND{}) {
    parentAlive = winGetWindowRect(parent, &parentRect);
    if (!parentAlive) {
      rectError = static_cast<int>(winGetLastError());
      parentRect = WinRect{};
    }
  }
  // A window of the host that still exists, handed over after the engine window died with the
  // old one: the engine starts again in it.
  if (windowLost() && parentAlive && !restart()) {
    lastFrame_ = PluginFrameResult::Failed;
    return false;
  }
  if (!windowAlive()) return false;
  if (parent == HWND{}) {
    if (!window->isVisible()) window->show(true);
  } else if (!window->isVisible() || winGetParent(window->hwnd) != parent) {
    // A visible window follows a new host window too: left in the old one, it would die with it.
    reparent(parent);
  }
  if (parent != HWND{}) {
    if (!parentAlive) logPrint(LOG_WARN, "GetWindowRect of hwndParent failed with code %d\n", rectError);
    window->setPosition(0, 0, parentRect.width(), parentRect.height());
  }
  if (window->getHGLRC() == HGLRC{}) {
    lastFrame_ = PluginFrameResult::Skipped;
    return false;
  }
  return frame();
}

bool CWindowsPlugin::renderToDC(HDC dc, int left, int top, int right, int bottom) {
  if (!isEngineThread()) {
    if (hasOwner()) refuseThread("a frame");
    return false;
  }
  if (!initialised) {
    lastFrame_ = PluginFrameResult::Failed;
    return false;
  }
  if (!notBusy("a frame")) return false;
  ExitCallScope exitScope;
  if (!exitScope.entered()) {
    lastFrame_ = PluginFrameResult::Refused;  // the process is exiting
    return false;
  }
  const bool drawn = insideCall([&] { return renderToDCInside(dc, left, top, right, bottom); });
  if (drawn) ProcessExit::watchFrames();
  return drawn;
}

bool CWindowsPlugin::renderToDCInside(HDC dc, int left, int top, int right, int bottom) {
  const int64_t w64 = int64_t{right} - left, h64 = int64_t{bottom} - top;
  // A minimised player hands an empty rectangle: nothing to draw into.
  if (w64 <= 0 || h64 <= 0) {
    lastFrame_ = PluginFrameResult::Skipped;
    return false;
  }
  if (!windowAlive()) return false;
  window->makeCurrent();
  // A picture larger than the card's render targets, or than a bitmap may be, is refused before
  // anything is allocated or drawn: a target clamped to the card would be useless (and take
  // gigabytes), and the frame would be lost anyway.
  int cardWidth = INT_MAX, cardHeight = INT_MAX;
  window->limitToDrawSize(cardWidth, cardHeight);  // what the window read of the card when it opened
  if (w64 > cardWidth || h64 > cardHeight) {
    logPrint(LOG_WARN, "Plug-in: no render target of %lldx%lld for the host's device context (the card takes %dx%d)\n",
             static_cast<long long>(w64), static_cast<long long>(h64), cardWidth, cardHeight);
    releaseBitmap();
    lastFrame_ = PluginFrameResult::NoMemory;
    return false;
  }
  const int width = static_cast<int>(w64), height = static_cast<int>(h64);
  if (width != dibWidth || height != dibHeight) releaseBitmap();
  if (dibBitmap == HBITMAP{}) {
    dibBitmap = winCreateDIBSection(dc, width, height, 24, &dibBits);
    if (dibBitmap == HBITMAP{} || !dibBits) {
      logPrint(LOG_WARN, "Plug-in: CreateDIBSection of %dx%d failed with code %d; frame not drawn\n", width, height,
               static_cast<int>(winGetLastError()));
      releaseBitmap();
      lastFrame_ = PluginFrameResult::NoMemory;
      return false;
    }
    dibWidth = width;
    dibHeight = height;
  }
  // The frame is drawn at the context's size: the engine takes a new size as a resize of its
  // (hidden) window, which it reads before it draws.
  if (window->width != width || window->height != height) window->pushEvent(CGLWinEvent(EVENT_RESIZE, width, height));
  window->width = width;
  window->height = height;

  CFrameBufferObjects* pool = vis->getFrameBuffers();
  CRenderBufferObject* target = pool ? pool->getRenderBuffer(width, height, false, false) : nullptr;
  if (!target || target->getWidth() != width || target->getHeight() != height) {
    if (target) target->setUnused();
    logPrint(LOG_WARN, "Plug-in: no render target of %dx%d for the host's device context\n", width, height);
    releaseBitmap();
    lastFrame_ = PluginFrameResult::NoMemory;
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
  dibReadPixels(width, height, dibBits);
  target->unbind();
  target->setUnused();

  lastFrame_ = PluginFrameResult::Failed;
  HDC memory = winCreateCompatibleDC(dc);
  if (memory == HDC{}) return false;
  HBITMAP previous = winSelectObject(memory, dibBitmap);
  bool copied = winBitBlt(dc, left, top, width, height, memory, 0, 0, SRCCOPY);
  winSelectObject(memory, previous);
  winDeleteDC(memory);
  if (copied) lastFrame_ = PluginFrameResult::Drawn;
  return copied;
}

void CWindowsPlugin::onTimer(void* layer) {
  auto* self = static_cast<CWindowsPlugin*>(layer);
  // The timer is its thread's; after a change of owner an old thread's tick touches nothing.
  if (!self || !self->isEngineThread() || !self->useTimer || !self->initialised) return;
  // A tick from a message loop the host runs inside a call of the layer draws nothing.
  if (self->busy()) return;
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
  if (!onEngineThread("a full-screen change")) return;
  if (!window || window->hwnd == HWND{}) return;
  DWORD style = winGetWindowLong(window->hwnd, GWL_STYLE);
  winSetWindowLong(window->hwnd, GWL_STYLE, full ? style | WS_CHILD : style & ~WS_CHILD);
}

void CWindowsPlugin::toggleFullscreen(void* layer) {
  auto* self = static_cast<CWindowsPlugin*>(layer);
  if (self && self->isEngineThread()) self->setFullscreen(!self->fullscreen);
}

float CWindowsPlugin::getTimePass() const { return isEngineThread() && vis ? vis->getTimePass() : 0.0f; }

bool CWindowsPlugin::isQuitRequested() const { return isEngineThread() && vis && vis->isQuitRequested(); }
