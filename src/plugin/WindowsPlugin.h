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
// Calls a host makes from inside the layer's own calls (from its answer to a request the engine
// sends during a frame, from a message loop it runs there, from its embed function): a stop is
// carried out when the outermost call of the layer returns; a frame or a start is refused. Every
// call comes from the thread that started the engine; the layer refuses the others (logged once),
// since the engine's window, GL context and scripts belong to that thread.
//
// The deliverable (glwinDeliverable) decides the style a re-parented engine window gets. The
// Winamp module derives from this class: it overrides setFullscreen and adds its own start and
// stop steps through onInitialised / onKilling / onKilled (a derived destructor calls kill() itself,
// since the base destructor no longer reaches the overrides).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/SoundIn.h"
#include "graphics/GLWin_win.h"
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
};

// Keep-alive: frames start once this long passes without one.
inline constexpr float kPluginKeepAliveSeconds = 0.2f;

class CWindowsPlugin {
public:
  CWindowsPlugin() = default;
  virtual ~CWindowsPlugin();
  CWindowsPlugin(const CWindowsPlugin&) = delete;
  CWindowsPlugin& operator=(const CWindowsPlugin&) = delete;

  // Builds the engine once; `baseDir` null or shorter than two characters picks getDefaultBaseDir.
  // Answers whether the layer is initialised afterwards (false when refused, inside a call of the
  // layer, or stopped again by the host before it returned).
  bool init(const char* baseDir);
  // Takes the engine window out of the host and deletes the engine. Nothing when not initialised;
  // inside a call of the layer it is carried out when the outermost one returns.
  void kill();
  // One frame in the host's window (null: the engine window stays a window of its own). Answers
  // whether a frame was drawn.
  bool render(HWND parent);
  // One frame drawn off screen and copied to (left, top) of the device context. An empty or
  // inverted rectangle (a minimised player) skips the frame. Answers whether a picture was copied.
  // A picture whose render target or bitmap cannot be made is refused before anything is
  // allocated or drawn; lastFrame says why a call on the engine's thread drew nothing.
  bool renderToDC(HDC dc, int left, int top, int right, int bottom);
  PluginFrameResult lastFrame() const { return lastFrame_; }
  // The engine window existed and is gone (destroyed with a host window it was inside).
  bool windowLost() const;
  // Inside a frame, a start or stop, or a call to the host.
  bool busy() const { return depth_ > 0; }
  // The calling thread is the one that started the engine (any thread while none runs).
  bool isEngineThread() const { return !initialised || engineThread_.load() == std::this_thread::get_id(); }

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
  // Read by any thread (isEngineThread); written only by the engine's.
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
  // Frees whatever exists of the engine, its window and its queue, and the kept bitmap.
  void release();
  // Ends a BusyScope; the outermost one carries out a kill asked for meanwhile.
  void leave();
  // False (logged once per engine) for a call from a thread other than the engine's.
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

  bool warnedWindowGone_ = false;
  std::atomic<bool> warnedThread_{false};  // set by the first refused thread
  bool warnedBusy_ = false;
  int depth_ = 0;
  bool killPending_ = false;
  std::atomic<std::thread::id> engineThread_{};
  std::string baseDir_;
  PluginFrameResult lastFrame_ = PluginFrameResult::Failed;
};
