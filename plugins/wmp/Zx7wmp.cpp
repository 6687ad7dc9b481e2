#include "Zx7wmp.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/Log.h"
#include "graphics/GLWin.h"
#include "graphics/GLWinProc.h"
#include "platform/ThreadPriority.h"
#include "platform/ThreadToken.h"
#include "platform/win/WinMessages.h"
#include "plugin/WindowsPlugin.h"

CWindowsPlugin* g_wmpPlugin = nullptr;
int g_wmpCreateCount = 0;
CZx7wmp* g_wmpCreator = nullptr;

namespace {

ThreadPriorityState g_priority;
// Every method that touches the shared engine holds this lock, and the engine answers only the
// thread that built it (its window, GL context and scripts are that thread's): its layer is made
// with that thread as its owner for life. Each object answers only the thread that made it
// (apartment-threaded), so a call from another thread is refused before it reads anything.
std::recursive_mutex g_wmpLock;
// The engine layer's owner (the thread that built the engine; 0 while none runs), published so
// that a call from another thread is refused without waiting for the lock, which the engine's
// thread holds through each frame.
std::atomic<uint64_t> g_engineThread{0};
// Set once a call from another thread was logged; cleared when an engine starts.
std::atomic<bool> g_wrongThreadWarned{false};
// Counts the engines that ended: Create calls made for an engine that has ended are settled.
int g_engineGeneration = 0;
// The objects that held the engine were released on another thread: the engine ends on its own
// thread, when its message loop next turns, at its next call, or when it ends.
bool g_engineEndDue = false;
// A message-only window of the engine's thread, made with the engine: a thread that lets the
// engine go posts kEngineEndMessage to it, and the engine ends when its thread's message loop
// (a player's UI thread runs one) dispatches it, there, without another thread touching it.
HWND g_endWindow{};
constexpr UINT kEngineEndMessage = WM_USER;
constexpr DISPID kDispidForegroundColor = 1;

// The objects alive, so that one a player never releases is still ours to find at exit. Never
// destroyed: an object may go after the library's static objects.
std::mutex& liveLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::unordered_set<CZx7wmp*>& liveObjects() {
  static auto* objects = new std::unordered_set<CZx7wmp*>;
  return *objects;
}

CGLWin_win* engineWindow() { return g_wmpPlugin ? g_wmpPlugin->window.get() : nullptr; }

const char* mouseButtonName(int button) {
  if (button & 1) return "left";
  if (button & 2) return "right";
  if (button & 4) return "middle";
  return "";
}

HRESULT newText(const char* text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = comAllocUtf8(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

bool isHexDigit(OLECHAR c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Logs a refused call (once per engine) and answers the object system's code for it.
HRESULT refuseThread(const char* what) {
  if (!g_wrongThreadWarned.exchange(true))
    logPrint(LOG_WARN, "VirelumaWMP: %s from a thread other than the object's or the engine's is refused\n", what);
  return RPC_E_WRONG_THREAD;
}

// The engine's end window goes with the engine (messages still queued for it included).
void freeEndWindow() {
  if (g_endWindow != HWND{}) winFreeHandle(g_endWindow);
  g_endWindow = HWND{};
}

// Shuts the engine down on its own thread and frees it; the library may be unloaded once no
// object lives either.
void killEngine() {
  CWindowsPlugin* plugin = g_wmpPlugin;
  g_wmpPlugin = nullptr;
  g_engineThread = 0;
  g_engineEndDue = false;
  freeEndWindow();
  if (plugin) {
    plugin->kill();
    delete plugin;
    wmpModule().unlock();
  }
}

// Settles the Create calls made for the engine that ends.
void settleCreates() {
  g_wmpCreator = nullptr;
  g_wmpCreateCount = 0;
  ++g_engineGeneration;
}

// Ends the shared engine and puts the thread's priority back.
void endEngine() {
  settleCreates();
  killEngine();
  sysRestoreThreadPriority(&g_priority);
}

// The engine of a thread that has ended (the lock held): the layer stopped it as its owner thread
// ended, or left it as it was when it could not; either way the layer goes now, on any thread,
// without touching the engine.
void letGoOfEndedThreadsEngine() {
  if (!g_wmpPlugin || threadToken::isAlive(g_engineThread.load())) return;
  logPrint(LOG_WARN, "VirelumaWMP: the thread that ran the engine ended without Destroy\n");
  CWindowsPlugin* plugin = g_wmpPlugin;
  g_wmpPlugin = nullptr;
  g_engineThread = 0;
  g_engineEndDue = false;
  freeEndWindow();
  settleCreates();
  delete plugin;
  wmpModule().unlock();
  // The raised priority was that thread's.
  g_priority = ThreadPriorityState{};
}

// The end window's procedure, on the engine's thread: an engine whose objects all went on other
// threads ends here, unless the message comes inside a call of its own (then the next call or
// the thread's end ends it).
LRESULT engineEndProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  if (message != kEngineEndMessage) return 0;
  wmpGuard("the engine's end", [hwnd] {
    std::lock_guard<std::recursive_mutex> lock(g_wmpLock);
    if (hwnd == g_endWindow && g_engineEndDue && g_wmpPlugin && g_wmpPlugin->isEngineThread() &&
        !g_wmpPlugin->busy())
      endEngine();
    return S_OK;
  });
  return 0;
}

// The right to touch the shared engine for one call of an object on its own thread: refused when
// the engine (or its start) belongs to another thread that still runs. Other threads' engines are
// refused before the lock; the engine's own thread (or any thread while there is no engine)
// waits for it.
class EngineAccess {
public:
  EngineAccess() {
    if (anotherThreadsEngine()) return;
    lock_ = std::unique_lock<std::recursive_mutex>(g_wmpLock);
    letGoOfEndedThreadsEngine();
    if (g_wmpPlugin && !g_wmpPlugin->isEngineThread()) {
      // An engine another thread started while this one waited.
      lock_.unlock();
      return;
    }
    // The objects that held the engine went on another thread: it ends now, on its own thread.
    if (g_engineEndDue && g_wmpPlugin && !g_wmpPlugin->busy())
      wmpGuard("the engine's end", [] {
        endEngine();
        return S_OK;
      });
  }
  bool granted() const { return lock_.owns_lock(); }

private:
  static bool anotherThreadsEngine() {
    const uint64_t owner = g_engineThread.load();
    return owner != 0 && owner != threadToken::current() && threadToken::isAlive(owner);
  }
  std::unique_lock<std::recursive_mutex> lock_;
};

// Holds a reference to the object for the length of a call that may reach the player's code
// (which may release the object's last reference meanwhile).
class KeepAlive {
public:
  explicit KeepAlive(CZx7wmp* object) : object_(object) { object_->AddRef(); }
  // The last reference's end calls the player's code: a thread that ends there ends on.
  ~KeepAlive() noexcept(false) { object_->Release(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

private:
  CZx7wmp* object_;
};

}  // namespace

void wmpWaveformBlock(const TimedLevel& levels, int index, SndBlock& block) {
  const int first = index * SND_BLOCK_FRAMES;
  for (int i = 0; i < SND_BLOCK_FRAMES; ++i) {
    block.left[i] = static_cast<int16_t>((levels.waveform[0][first + i] - 128) * 256);
    block.right[i] = static_cast<int16_t>((levels.waveform[1][first + i] - 128) * 256);
  }
}

bool wmpEngineLetGo() {
  std::unique_lock<std::recursive_mutex> lock(g_wmpLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  letGoOfEndedThreadsEngine();
  return g_wmpPlugin == nullptr && pluginAbandonedEngineCount() == 0;
}

void wmpNotifyPluginChange() { winBroadcastMessage(winRegisterWindowMessage("WMPlayer_PluginAddRemove"), 0, 0); }

CZx7wmp::CZx7wmp() : owner_(threadToken::current()) {
  wmpModule().lock();
  std::lock_guard<std::mutex> guard(liveLock());
  liveObjects().insert(this);
}

bool CZx7wmp::onOwnerThread() const { return threadToken::current() == owner_; }

int& CZx7wmp::openCreates() {
  if (createsGeneration_ != g_engineGeneration) creates_ = 0;
  createsGeneration_ = g_engineGeneration;
  return creates_;
}

CZx7wmp::~CZx7wmp() {
  if (!dying_) end();
}

void CZx7wmp::end() {
  // From here on the object only ends: a Create, SetCore, render or Release that the player's code
  // makes from inside what follows (the core's Release) finds it dying.
  dying_ = true;
  wmpGuard("release", [&] {
    std::lock_guard<std::recursive_mutex> lock(g_wmpLock);
    letGoOfEndedThreadsEngine();
    if (g_wmpPlugin && !g_wmpPlugin->isEngineThread()) {
      // Released on a thread the engine does not belong to: nothing of the engine can be touched
      // here. Its own Create calls are settled as its Destroy would settle them; when the engine
      // is to end with it (it built the engine, or no other Create is open), the end is left to
      // the engine's own thread, asked for through its end window (its loop's next turn, or its
      // next call, or its end); the library stays loaded meanwhile.
      bool ends = this == g_wmpCreator;
      if (openCreates() > 0) {
        g_wmpCreateCount -= openCreates();
        openCreates() = 0;
        ends = ends || g_wmpCreateCount <= 0;
      }
      if (g_wmpCreator == this) g_wmpCreator = nullptr;
      if (ends && !g_engineEndDue) {
        logPrint(LOG_WARN, "VirelumaWMP: an object released on another thread leaves the engine's end to its own thread\n");
        g_engineEndDue = true;
        if (g_endWindow == HWND{} || !winPostMessage(g_endWindow, kEngineEndMessage, 0, 0))
          logPrint(LOG_WARN, "VirelumaWMP: the engine's thread could not be asked to end it\n");
      }
      return S_OK;
    }
    if (g_wmpPlugin && this == g_wmpCreator) {
      // The object that built the engine goes: the engine goes with it.
      g_wmpCreateCount = 1;
      return destroyShare();
    }
    // Its own unmatched Create calls end with it; an object that never created leaves the engine.
    while (openCreates() > 0 && g_wmpPlugin)
      if (destroyShare() != S_OK) break;
    return S_OK;
  });
  IWMPCore* kept = core;
  core = nullptr;
  if (kept) kept->Release();
  {
    std::lock_guard<std::mutex> guard(liveLock());
    liveObjects().erase(this);
  }
  wmpModule().unlock();
}

HRESULT CZx7wmp::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IZx7wmp)
    *object = static_cast<IZx7wmp*>(this);
  else if (iid == IID_IWMPEffects || iid == IID_IWMPEffects2)
    *object = static_cast<IWMPEffects2*>(this);
  else if (iid == IID_IWMPEvents || iid == IID_IWMPEvents2)
    *object = static_cast<IWMPEvents2*>(this);
  else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CZx7wmp::AddRef() { return ++refs_; }

ULONG CZx7wmp::Release() {
  const ULONG left = --refs_;
  // A reference taken and given back while the object ends does not end it again.
  if (left == 0 && !dying_) {
    end();
    delete this;
  }
  return left;
}

HRESULT CZx7wmp::GetTypeInfoCount(uint32_t* count) {
  if (!onOwnerThread()) return refuseThread("GetTypeInfoCount");
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CZx7wmp::GetTypeInfo(uint32_t, LCID, ITypeInfo** info) {
  if (!onOwnerThread()) return refuseThread("GetTypeInfo");
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CZx7wmp::GetIDsOfNames(REFIID, OLECHAR** names, uint32_t count, LCID, DISPID* ids) {
  if (!onOwnerThread()) return refuseThread("GetIDsOfNames");
  if (!names || !ids) return E_POINTER;
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = names[i] ? comToUtf8(names[i], std::u16string_view(names[i]).size()) : std::string();
    bool match = name.size() == 15;
    for (size_t k = 0; match && k < name.size(); ++k)
      match = std::tolower(static_cast<unsigned char>(name[k])) == std::tolower(static_cast<unsigned char>("foregroundColor"[k]));
    // Only the first name is a member; the others would be argument names, and there are none.
    ids[i] = i == 0 && match ? kDispidForegroundColor : -1;
    if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT CZx7wmp::Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        uint32_t* argError) {
  if (!onOwnerThread()) return refuseThread("Invoke");
  if (id != kDispidForegroundColor) return DISP_E_MEMBERNOTFOUND;
  if (flags & DISPATCH_PROPERTYPUT) {
    if (!params || params->cArgs != 1 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
    if (params->rgvarg[0].vt != VT_BSTR) {
      if (argError) *argError = 0;
      return DISP_E_TYPEMISMATCH;
    }
    return put_foregroundColor(params->rgvarg[0].bstrVal);
  }
  if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) {
    if (params && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    if (!result) return E_POINTER;
    BSTR text = nullptr;
    HRESULT hr = get_foregroundColor(&text);
    if (hr != S_OK) return hr;
    VariantClear(result);
    result->vt = VT_BSTR;
    result->bstrVal = text;
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

uint32_t CZx7wmp::swapRedBlue(uint32_t c) { return (c & 0xFF00FF00u) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF); }

HRESULT CZx7wmp::get_foregroundColor(BSTR* value) {
  if (!onOwnerThread()) return refuseThread("get_foregroundColor");
  if (!value) return E_POINTER;
  char text[16];
  std::snprintf(text, sizeof text, "#%06X", swapRedBlue(foreColor));
  *value = comAllocUtf8(text);
  return *value ? S_OK : E_FAIL;
}

HRESULT CZx7wmp::put_foregroundColor(BSTR value) {
  if (!onOwnerThread()) return refuseThread("put_foregroundColor");
  if (!value) return E_POINTER;
  if (SysStringLen(value) != 7) return E_INVALIDARG;
  char digits[7] = {};
  for (int i = 1; i <= 6; ++i) {
    if (!isHexDigit(value[i])) return E_INVALIDARG;
    digits[i - 1] = static_cast<char>(value[i]);
  }
  foreColor = swapRedBlue(static_cast<uint32_t>(std::strtoul(digits, nullptr, 16)));
  return S_OK;
}

void CZx7wmp::pushSound(const TimedLevel* levels) {
  if (!g_wmpPlugin || !levels) return;
  for (int index = 0; index < 3; ++index) {
    std::unique_ptr<SndBlock> block = sndAllocBlock();
    if (!block) return;
    wmpWaveformBlock(*levels, index, *block);
    g_wmpPlugin->pushSound(std::move(block));
  }
}

namespace {

// A frame the layer did not draw, as the effect's answer.
HRESULT frameFailure(PluginFrameResult result) {
  switch (result) {
    case PluginFrameResult::Drawn:
    case PluginFrameResult::Skipped:
      return S_OK;
    case PluginFrameResult::NoMemory:
      return E_OUTOFMEMORY;
    case PluginFrameResult::Refused:
      return E_UNEXPECTED;
    case PluginFrameResult::WrongThread:
      return RPC_E_WRONG_THREAD;
    default:
      return E_FAIL;
  }
}

}  // namespace

HRESULT CZx7wmp::Render(TimedLevel* levels, HDC dc, RECT* rect) {
  if (!onOwnerThread()) return refuseThread("Render");
  if (!rect) return E_POINTER;
  KeepAlive alive(this);
  EngineAccess access;
  if (!access.granted()) return refuseThread("Render");
  return wmpGuard("Render", [&] {
    if (!g_wmpPlugin) {
      // A windowless engine the player did not ask for with Create: the player's next
      // Create replaces it and its Destroy ends it.
      HRESULT hr = createEngine(HWND{});
      if (hr != S_OK) return hr;
      g_wmpCreateCount = 0;
      --openCreates();
    }
    pushSound(levels);
    if (g_wmpPlugin->renderToDC(dc, rect->left, rect->top, rect->right, rect->bottom)) return S_OK;
    return frameFailure(g_wmpPlugin->lastFrame());
  });
}

HRESULT CZx7wmp::GetCapabilities(uint32_t* capabilities) {
  if (!onOwnerThread()) return refuseThread("GetCapabilities");
  if (!capabilities) return E_POINTER;
  *capabilities = EFFECT_CANGOFULLSCREEN;
  return S_OK;
}

HRESULT CZx7wmp::GetTitle(BSTR* title) {
  if (!onOwnerThread()) return refuseThread("GetTitle");
  return newText("Vireluma Visualizer", title);
}

HRESULT CZx7wmp::GetPresetTitle(int32_t preset, BSTR* title) {
  if (!onOwnerThread()) return refuseThread("GetPresetTitle");
  if (!title) return E_POINTER;
  if (preset != 0) return E_INVALIDARG;
  return newText("Vireluma", title);
}

HRESULT CZx7wmp::GetPresetCount(int32_t* count) {
  if (!onOwnerThread()) return refuseThread("GetPresetCount");
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CZx7wmp::SetCurrentPreset(int32_t preset) {
  if (!onOwnerThread()) return refuseThread("SetCurrentPreset");
  if (preset != 0) return E_INVALIDARG;
  presetIndex = preset;
  return S_OK;
}

HRESULT CZx7wmp::GetCurrentPreset(int32_t* preset) {
  if (!onOwnerThread()) return refuseThread("GetCurrentPreset");
  if (!preset) return E_POINTER;
  *preset = presetIndex;
  return S_OK;
}

HRESULT CZx7wmp::MediaInfo(int32_t, int32_t, BSTR) {
  return onOwnerThread() ? S_OK : refuseThread("MediaInfo");
}

HRESULT CZx7wmp::DisplayPropertyPage(HWND) {
  return onOwnerThread() ? E_NOTIMPL : refuseThread("DisplayPropertyPage");
}

HRESULT CZx7wmp::NotifyNewMedia(IWMPMedia*) {
  return onOwnerThread() ? S_OK : refuseThread("NotifyNewMedia");
}

HRESULT CZx7wmp::GoFullscreen(BOOL fullScreen) {
  if (!onOwnerThread()) return refuseThread("GoFullscreen");
  logPrint(LOG_INFO, "GoFullscreen fFullScreen=%d\n", fullScreen);
  KeepAlive alive(this);
  EngineAccess access;
  if (!access.granted()) return refuseThread("GoFullscreen");
  return wmpGuard("GoFullscreen", [&] {
    if (!g_wmpPlugin) return S_FALSE;
    g_wmpPlugin->setFullscreen(fullScreen != 0);
    return S_OK;
  });
}

HRESULT CZx7wmp::RenderFullScreen(TimedLevel* levels) {
  if (!onOwnerThread()) return refuseThread("RenderFullScreen");
  return renderInWindow(levels);
}

HRESULT CZx7wmp::RenderWindowed(TimedLevel* levels, BOOL) {
  if (!onOwnerThread()) return refuseThread("RenderWindowed");
  return renderInWindow(levels);
}

HRESULT CZx7wmp::renderInWindow(TimedLevel* levels) {
  KeepAlive alive(this);
  EngineAccess access;
  if (!access.granted()) return refuseThread("a render");
  return wmpGuard("a render in the player's window", [&] {
    if (!g_wmpPlugin) return S_FALSE;
    if (hwndParent == HWND{}) return E_UNEXPECTED;
    pushSound(levels);
    if (g_wmpPlugin->render(hwndParent)) return S_OK;
    return frameFailure(g_wmpPlugin->lastFrame());
  });
}

HRESULT CZx7wmp::SetCore(IWMPCore* newCore) {
  if (!onOwnerThread()) return refuseThread("SetCore");
  if (dying_) {
    // The destructor has given the core back already: a core set now would never be released.
    if (!newCore) return S_OK;
    logPrint(LOG_WARN, "VirelumaWMP: SetCore on an object that is being destroyed is refused\n");
    return E_UNEXPECTED;
  }
  // The core's AddRef and Release are the player's code: they may release this object's last
  // reference, or call back in. The object lives until the end, and the old core is released
  // last, when this object no longer holds it.
  KeepAlive alive(this);
  if (newCore) newCore->AddRef();
  IWMPCore* old = core;
  core = newCore;
  if (old) old->Release();
  return S_OK;
}

HRESULT CZx7wmp::Create(HWND parent) {
  if (!onOwnerThread()) return refuseThread("Create");
  KeepAlive alive(this);
  EngineAccess access;
  if (!access.granted()) return refuseThread("Create");
  return wmpGuard("Create", [&] { return createEngine(parent); });
}

HRESULT CZx7wmp::createEngine(HWND parent) {
  if (dying_) {
    logPrint(LOG_WARN, "VirelumaWMP: Create on an object that is being destroyed is refused\n");
    return E_UNEXPECTED;
  }
  if (g_wmpPlugin && g_wmpPlugin->busy()) return E_UNEXPECTED;
  hwndParent = parent;
  if (g_wmpCreateCount < 0) g_wmpCreateCount = 0;
  const int count = g_wmpCreateCount + 1;
  // Every Create starts the engine afresh, whichever object built the one running.
  killEngine();
  // The engine answers this thread alone, for its whole life; the layer stops it if this thread
  // ends without Destroy.
  auto* plugin = new CWindowsPlugin(PluginOwnership::Creator);
  g_engineThread = threadToken::current();
  if (!plugin->init(nullptr)) {
    delete plugin;
    hwndParent = HWND{};
    g_engineThread = 0;
    // No engine runs: the one this Create replaced has ended, and its Create calls with it.
    settleCreates();
    sysRestoreThreadPriority(&g_priority);
    logPrint(LOG_WARN, "VirelumaWMP: Create failed: the engine did not start\n");
    return E_FAIL;
  }
  // The library stays loaded while the engine runs, whoever holds it.
  wmpModule().lock();
  g_wmpPlugin = plugin;
  g_endWindow = winAllocHandle(&engineEndProc);
  g_wrongThreadWarned = false;
  g_wmpCreator = this;
  g_wmpCreateCount = count;
  ++openCreates();
  if (plugin->window) plugin->window->keyHost = hwndParent;
  int error = 0;
  if (!sysRaiseThreadPriority(THREAD_PRIORITY_HIGHEST, &g_priority, &error))
    logPrint(LOG_WARN, "SetThreadPriority failed, Error code %d\n", error);
  return S_OK;
}

HRESULT CZx7wmp::Destroy() {
  if (!onOwnerThread()) return refuseThread("Destroy");
  KeepAlive alive(this);
  EngineAccess access;
  if (!access.granted()) return refuseThread("Destroy");
  return wmpGuard("Destroy", [&] { return destroyShare(); });
}

HRESULT CZx7wmp::destroyShare() {
  if (!g_wmpPlugin) return S_FALSE;
  if (g_wmpPlugin->busy()) return E_UNEXPECTED;
  // The key host is the creator's window; another object's Destroy leaves it.
  if (this == g_wmpCreator)
    if (CGLWin_win* window = engineWindow()) window->keyHost = HWND{};
  hwndParent = HWND{};
  if (openCreates() > 0) --openCreates();
  if (--g_wmpCreateCount > 0) return S_OK;
  endEngine();
  return S_OK;
}

HRESULT CZx7wmp::OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (!onOwnerThread()) return refuseThread("OnWindowMessage");
  logPrint(LOG_INFO, "ONWINDOWMESSAGE 0x%04X 0x%08" PRIXPTR " 0x%08" PRIXPTR "\n", message, wParam,
           static_cast<uintptr_t>(lParam));
  if (result) *result = 0;
  KeepAlive alive(this);
  EngineAccess access;
  if (!access.granted()) return refuseThread("OnWindowMessage");
  return wmpGuard("OnWindowMessage", [&] {
    if (message != WM_CHAR || !engineWindow()) return S_FALSE;
    if (wParam >= 32 && wParam <= 127)
      engineWindow()->pushEvent(CGLWinEvent(EVENT_KEY, std::string(1, static_cast<char>(wParam))));
    const bool kept = wParam != 0 && wParam < 256 &&
                      std::string_view(kGLWinKeptKeys).find(static_cast<char>(wParam)) != std::string_view::npos;
    return kept ? S_OK : S_FALSE;
  });
}

void CZx7wmp::notify(const char* what, const CGLWinEvent& event) {
  KeepAlive alive(this);
  EngineAccess access;
  if (!access.granted()) {
    refuseThread(what);
    return;
  }
  wmpGuard(what, [&] {
    if (CGLWin_win* window = engineWindow()) window->pushEvent(event);
    return S_OK;
  });
}

void CZx7wmp::KeyDown(int16_t keyCode, int16_t shiftState) {
  if (!onOwnerThread()) return static_cast<void>(refuseThread("KeyDown"));
  logPrint(LOG_INFO, "KeyDown %d %d\n", keyCode, shiftState);
  notify("KeyDown", CGLWinEvent(EVENT_KEY, glwinKeyName(keyCode) + "+"));
}

void CZx7wmp::KeyUp(int16_t keyCode, int16_t shiftState) {
  if (!onOwnerThread()) return static_cast<void>(refuseThread("KeyUp"));
  logPrint(LOG_INFO, "KeyUp %d %d\n", keyCode, shiftState);
  notify("KeyUp", CGLWinEvent(EVENT_KEY, glwinKeyName(keyCode) + "-"));
}

void CZx7wmp::KeyPress(int16_t keyAscii) {
  if (!onOwnerThread()) return static_cast<void>(refuseThread("KeyPress"));
  logPrint(LOG_INFO, "KeyPress %d\n", keyAscii);
  notify("KeyPress", CGLWinEvent(EVENT_KEY, std::string(1, static_cast<char>(keyAscii))));
}

void CZx7wmp::MouseDown(int16_t button, int16_t, int32_t x, int32_t y) {
  if (!onOwnerThread()) return static_cast<void>(refuseThread("MouseDown"));
  notify("MouseDown", CGLWinEvent(EVENT_MOUSE_DOWN, mouseButtonName(button), x, y));
}

void CZx7wmp::MouseMove(int16_t, int16_t, int32_t x, int32_t y) {
  if (!onOwnerThread()) return static_cast<void>(refuseThread("MouseMove"));
  notify("MouseMove", CGLWinEvent(EVENT_MOUSE_MOVE, x, y));
}

void CZx7wmp::MouseUp(int16_t button, int16_t, int32_t x, int32_t y) {
  if (!onOwnerThread()) return static_cast<void>(refuseThread("MouseUp"));
  notify("MouseUp", CGLWinEvent(EVENT_MOUSE_UP, mouseButtonName(button), x, y));
}
