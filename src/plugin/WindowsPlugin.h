// CWindowsPlugin: what the three host plug-ins share. It builds and owns one running engine inside
// a host process: base folder, log folder, the engine window (hidden until the first frame), a
// plain sound queue and the engine. Each host frame is one frame step, drawn into the host's
// window (render) or off screen and copied into a device context the host gives (renderToDC). A
// 50 ms keep-alive timer (armed when useTimer is set before init) keeps frames coming with silent
// sound once the host stops calling.
//
// Nothing the engine raises leaves the layer: a fatal error while starting leaves the layer
// uninitialised with everything freed; one during a frame stops the engine (the layer is then
// uninitialised, and a later init may start it again). The host is never taken down.
//
// A thread that ends inside a call of the layer (pthread_exit, or a cancellation acted on, in the
// player's code the call reached: a request, an embed function, a callback) ends on through it: the
// layer gives its engine up as the thread leaves the call. An engine given up (so, or found by a
// thread-end guard or a new owner with its thread gone) runs nothing again and keeps its memory,
// but lets go of every process-wide part (file system, VM manager, render tables, log, the window
// procedure's current window, the GPU memory ledger's reclaiming), so the next start on any thread
// builds a new engine.
//
// Calls a host makes from inside the layer's own calls (from its answer to a request the engine
// sends during a frame, from a message loop it runs there, from its embed function): a stop is
// carried out when the outermost call of the layer returns; a frame or a start is refused.
//
// Each layer has one owner thread at a time, named by its thread token (never by a reused
// std::thread::id): with PluginOwnership::PerStart the thread whose init takes the layer, until
// its finish has ended (another thread may start it after that); with PluginOwnership::Creator the
// thread that made the layer, for the layer's life. Every call from any other thread is refused
// (logged once per engine) and reads and writes nothing the owner uses, since the engine's
// window, GL context and scripts belong to the owner; a start while another thread owns the
// layer, starting or stopping included, is refused.
//
// An owner thread that ends with its engine running stops it as it ends, on that thread, while
// everything the engine uses still exists (its settings are saved): a thread-local guard made
// when the engine starts does that, before the thread-local storage the engine made before it
// goes. The main thread's guard runs when the process exits, before its exit handlers. An exit
// destroys nothing an engine uses (the engine's process-wide state is never destroyed): an engine
// on another thread is left as it is to the end of the process, and a guard whose thread ends once
// the exit has begun stops nothing; the exit waits for the stops, frames and starts under way on
// other threads once (a handler registered by the first start, and again by the first frame drawn),
// up to 5 s, and refuses every
// later one there (lastFrame: Refused), so that nothing draws while the GL libraries end. A layer that a thread takes over from an ended owner
// whose engine could not be stopped leaves that engine as it is (its memory stays taken) and
// starts a new one.
//
// The deliverable (glwinDeliverable) decides the style a re-parented engine window gets. The
// Winamp module derives from this class: it overrides setFullscreen and adds its own start and
// stop steps through onInitialised / onKilling / onKilled (a derived destructor calls kill() itself,
// since the base destructor no longer reaches the overrides).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/SoundIn.h"
#include "graphics/GLWin_win.h"
#include "platform/DataFolder.h"
#include "platform/ForcedUnwind.h"
#include "platform/win/WinTypes.h"
#include "plugin/PluginEngine.h"

// The host's embed-window record as the Winamp module keeps it (zeroed at construction), in the
// host's field order; the handle is pointer-sized, so the record has the host's 284 bytes wherever
// pointers are 4 bytes.
struct EmbedWindowState {
  uintptr_t me = 0;      // the embed window's handle, filled in by the host
  int flags = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
  void* user = nullptr;
  int extra[64] = {};    // the host's own use
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EmbedWindowState) == 284);
#endif

// Re-parenting styles.
inline constexpr DWORD kPluginWmpChildStyle = WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
inline constexpr DWORD kPluginChildStyleMask = 0x3F33FFFFu;  // no popup, child, caption, menu, frame
static_assert(kPluginWmpChildStyle == 0x16000000u);
static_assert(kPluginChildStyleMask == ~(WS_POPUP | WS_CHILD | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME));

// What the last render or renderToDC call came to.
enum class PluginFrameResult {
  Drawn,      // a frame was drawn (and copied)
  Skipped,    // nothing to draw into: an empty rectangle, a window without a context
  Refused,    // asked for inside a frame or a call to the host
  NoWindow,   // the engine window is gone (destroyed with its host window)
  NoMemory,   // the picture is larger than the card or a bitmap takes; nothing was allocated
  Failed,     // no engine: not started, or stopped by a fatal error in this frame
  WrongThread,  // asked from a thread that does not own the layer
};

// Which thread owns a layer (see above).
enum class PluginOwnership { PerStart, Creator };

// How many engines this library's layers have left as they were (abandoned, kept for good): while
// there is one, code of the library may still run (its workers), so the library must stay loaded.
size_t pluginAbandonedEngineCount();

// Keep-alive: frames start once this long passes without one.
inline constexpr float kPluginKeepAliveSeconds = 0.2f;

class CWindowsPlugin {
public:
  explicit CWindowsPlugin(PluginOwnership ownership = PluginOwnership::PerStart);
  virtual ~CWindowsPlugin();
  CWindowsPlugin(const CWindowsPlugin&) = delete;
  CWindowsPlugin& operator=(const CWindowsPlugin&) = delete;

  // Builds the engine once; `baseDir` null or shorter than two characters picks getDefaultBaseDir.
  // Answers whether the layer is initialised afterwards (false when refused: another thread owns
  // the layer, inside a call of the layer, or stopped again by the host before it returned). A
  // PerStart layer without an owner (or whose owner thread has ended) is taken by the caller.
  bool init(const char* baseDir);
  // Takes the engine window out of the host and deletes the engine. Nothing when not initialised;
  // inside a call of the layer it is carried out when the outermost one returns.
  void kill();
  // kill, after which a PerStart layer has no owner (once the stop has ended, now or when the
  // outermost call of the layer returns): the player's last word to a layer it may start again on
  // another thread.
  void finish();
  // One frame in the host's window (null: the engine window stays a window of its own). Answers
  // whether a frame was drawn.
  bool render(HWND parent);
  // One frame drawn off screen and copied to (left, top) of the device context. An empty or
  // inverted rectangle (a minimised player) skips the frame. Answers whether a picture was copied.
  // A picture whose render target or bitmap cannot be made is refused before anything is
  // allocated or drawn; lastFrame says why a call on the engine's thread drew nothing.
  bool renderToDC(HDC dc, int left, int top, int right, int bottom);
  // Why the calling thread's last frame drew nothing (WrongThread on a thread that does not own
  // the layer).
  PluginFrameResult lastFrame() const { return isEngineThread() ? lastFrame_ : PluginFrameResult::WrongThread; }
  // The engine window existed and is gone (destroyed with a host window it was inside); false on
  // a thread that does not own the layer.
  bool windowLost() const;
  // Inside a frame, a start or stop, or a call to the host, on the owner's thread (false on any
  // other thread).
  bool busy() const { return isEngineThread() && depth_ > 0; }
  // The calling thread owns the layer.
  bool isEngineThread() const;
  // Some thread owns the layer (it may have ended).
  bool hasOwner() const { return owner_.load() != 0; }
  // Makes the calling thread the owner of a PerStart layer that has none, or whose owner thread
  // has ended; answers whether the calling thread owns the layer. A refusal is logged once.
  bool takeOwnership(const char* what);
  // Logs, once per engine, that `what` from a thread that does not own the layer is refused.
  void refuseThread(const char* what);

  // Marks a call of the layer (a frame, a call into the host) for as long as it lives: a kill
  // asked for meanwhile waits for the outermost scope's end.
  class BusyScope {
  public:
    explicit BusyScope(CWindowsPlugin& layer) : layer_(layer) { ++layer_.depth_; }
    ~BusyScope() { layer_.leave(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    CWindowsPlugin& layer_;
  };
  // Hands one block to the engine's queue; without an engine it is freed.
  void pushSound(std::unique_ptr<SndBlock> block);
  // The keep-alive timer's callback (`layer` is the CWindowsPlugin).
  static void onTimer(void* layer);

  // Windows Media Player: full screen adds WS_CHILD to the engine window's style, windowed removes
  // it; the next render sizes the window. The Winamp module overrides it.
  virtual void setFullscreen(bool full);
  // The engine's full-screen callback for the Winamp module (`layer` is the CWindowsPlugin).
  static void toggleFullscreen(void* layer);
  // The engine's filtered frame time in seconds, and its quit flag (0 and false without one).
  float getTimePass() const;
  bool isQuitRequested() const;

  // The engine, owned.
  std::unique_ptr<CGLWin_win> window;
  std::unique_ptr<IPluginEngine> vis;
  std::unique_ptr<SndIn> sound;
  // Read by any thread; written only by the owner's.
  std::atomic<bool> initialised{false};
  // The bitmap renderToDC keeps between frames of one size.
  int dibWidth = 0, dibHeight = 0;
  void* dibBits = nullptr;
  HBITMAP dibBitmap{};
  bool useTimer = false;       // init arms the keep-alive timer
  bool stoppedByError = false; // the last start failed, or a fatal error stopped the engine
  bool timerRendered = false;  // the last frame came from the timer
  // The Winamp module's members.
  EmbedWindowState myWindowState;
  bool fullscreen = false;
  HWND hwndWinamp{};

protected:
  // Steps of a derived build: after the common start (an exception there unwinds the start like
  // any other), before the common stop, and after it.
  virtual void onInitialised() {}
  virtual void onKilling() {}
  virtual void onKilled() {}

private:
  friend struct PluginThreadExit;
  // Frees whatever exists of the engine, its window and its queue, and the kept bitmap.
  void release();
  // Ends a BusyScope; the outermost one carries out a kill asked for meanwhile.
  void leave();
  // The kill itself, on the owner's thread outside every call of the layer; after a finish it
  // ends a PerStart ownership as its last step.
  void killNow();
  // A PerStart layer has no owner any more (the last thing an ending call does).
  void endOwnership();
  // False (logged once per engine) for a call from a thread that does not own the layer.
  bool onEngineThread(const char* what);
  // False (logged) for a call that arrives inside a call of the layer.
  bool notBusy(const char* what);
  // The start and stop themselves (init and kill decide whether they run now).
  void start(const char* baseDir);
  void stop();
  bool renderInside(HWND parent);
  bool renderToDCInside(HDC dc, int left, int top, int right, int bottom);
  // Starts the engine again (same base folder, same key host) after its window was destroyed.
  bool restart();
  void releaseBitmap();
  // Puts the visible or hidden engine window into `parent` with the deliverable's style.
  void reparent(HWND parent);
  // One frame step; a fatal error in it stops the engine and answers false.
  bool frame();
  // Stops the engine after a fatal error in a frame.
  void stopAfterFatal();
  // False (logged once) when the engine window no longer exists, e.g. destroyed with its host.
  bool windowAlive();
  // The owner thread is ending with the engine running: stops it here, on that thread.
  void stopAtThreadExit();
  // Leaves the engine, its window and its queue as they are, for good (nothing of theirs runs
  // again, nothing is freed): for an engine whose thread is gone or is not the caller. When
  // `threadGone` (its thread has ended, or is ending in the caller), the engine also lets go of
  // every process-wide part it holds, so the next start on any thread builds a new one.
  void abandonEngine(const char* why, bool threadGone);
  // A forced unwind (the thread ends: pthread_exit, or a cancellation acted on, in the player's
  // code a call reached) leaves a call of the layer: the engine is given up, the thread ends on.
  void threadEndsInCall();
  // Runs one call of the layer (a start, a frame, a stop) inside a BusyScope, the player's
  // cancellation held off; a thread that ends inside it (in the player's code it reaches) gives the
  // engine up (threadEndsInCall) and ends on.
  template <class Fn>
  auto insideCall(Fn&& fn) {
    CancellationHeld held;
    BusyScope scope(*this);
    try {
      return fn();
    } catch (...) {
      if (threadUnwinding()) threadEndsInCall();
      throw;
    }
  }

  const PluginOwnership ownership_;
  bool warnedWindowGone_ = false;
  std::atomic<bool> warnedThread_{false};  // set by the first refused thread
  bool warnedBusy_ = false;
  int depth_ = 0;
  bool killPending_ = false;
  bool finishPending_ = false;  // the pending stop ends the ownership too
  std::atomic<uint64_t> owner_{0};  // the owner thread's token, 0 for none
  std::string baseDir_;
  // The base folder, held from the start (before the log is pointed at it) until the engine, its
  // window and its queue are gone (release): its files are those of this folder, wherever it moves.
  DataFolderHold baseFolder_;
  PluginFrameResult lastFrame_ = PluginFrameResult::Failed;
};
