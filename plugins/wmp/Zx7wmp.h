// VirelumaWMP: the media player's visualisation effect. One class, CZx7wmp, answers the player's
// effect interfaces (render calls with the player's audio levels, presets, full screen, window
// messages), its key and mouse notifications, and a dual interface with one colour property. All
// objects of the process share one engine (g_wmpPlugin), built by the player's Create call.
//
// The engine ends when the create calls are all matched by Destroy calls or when the object that
// built it goes; an object the player makes only to read titles leaves it alone. Nothing the engine
// raises leaves a method: it becomes E_FAIL with a log line. A render that draws nothing says why
// (E_OUTOFMEMORY: a picture larger than the card or a bitmap takes; E_FAIL: the engine window or
// the engine is gone).
//
// Threads: each object belongs to the thread that made it, for its whole life; every method
// called from another thread (IUnknown's aside) is refused with RPC_E_WRONG_THREAD before it reads
// anything (notifications are dropped). The engine belongs to the thread that built it; an object
// on another thread is refused while that thread runs. An engine whose thread ends without Destroy
// ends as that thread ends (the plug-in layer stops it there). One whose objects went on another
// thread ends on its own thread: when that thread's message loop next turns (the releasing thread
// posts to a message-only window of the engine's thread), at its next call, or at its end. The
// library stays loaded (DllCanUnloadNow S_FALSE) while an engine exists.
#pragma once
#include <atomic>
#include <string>
#include <utility>

#include "WmpInterfaces.h"
#include "core/SoundIn.h"
#include "foundation/Log.h"
#include "plugin/PluginGuard.h"

class CWindowsPlugin;
struct CGLWinEvent;

class CZx7wmp final : public IZx7wmp, public IWMPEffects2, public IWMPEvents2 {
public:
  CZx7wmp();
  CZx7wmp(const CZx7wmp&) = delete;
  CZx7wmp& operator=(const CZx7wmp&) = delete;

  // IUnknown: one identity (the IZx7wmp face) for every interface.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch: no type library here; the one property is found by its name.
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, uint32_t count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, uint32_t* argError) override;

  // IZx7wmp
  HRESULT get_foregroundColor(BSTR* value) override;
  HRESULT put_foregroundColor(BSTR value) override;

  // IWMPEffects
  HRESULT Render(TimedLevel* levels, HDC dc, RECT* rect) override;
  HRESULT MediaInfo(int32_t, int32_t, BSTR) override;
  HRESULT GetCapabilities(uint32_t* capabilities) override;
  HRESULT GetTitle(BSTR* title) override;
  HRESULT GetPresetTitle(int32_t preset, BSTR* title) override;
  HRESULT GetPresetCount(int32_t* count) override;
  HRESULT SetCurrentPreset(int32_t preset) override;
  HRESULT GetCurrentPreset(int32_t* preset) override;
  HRESULT DisplayPropertyPage(HWND) override;
  HRESULT GoFullscreen(BOOL fullScreen) override;
  HRESULT RenderFullScreen(TimedLevel* levels) override;

  // IWMPEffects2
  HRESULT SetCore(IWMPCore* newCore) override;
  HRESULT Create(HWND parent) override;
  HRESULT Destroy() override;
  HRESULT NotifyNewMedia(IWMPMedia*) override;
  HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  HRESULT RenderWindowed(TimedLevel* levels, BOOL requiredRender) override;

  // IWMPEvents: keys and the mouse reach the engine window; the rest is not listened to.
  void KeyDown(int16_t keyCode, int16_t shiftState) override;
  void KeyPress(int16_t keyAscii) override;
  void KeyUp(int16_t keyCode, int16_t shiftState) override;
  void MouseDown(int16_t button, int16_t shiftState, int32_t x, int32_t y) override;
  void MouseMove(int16_t button, int16_t shiftState, int32_t x, int32_t y) override;
  void MouseUp(int16_t button, int16_t shiftState, int32_t x, int32_t y) override;
  void OpenStateChange(int32_t) override {}
  void PlayStateChange(int32_t) override {}
  void AudioLanguageChange(int32_t) override {}
  void StatusChange() override {}
  void ScriptCommand(BSTR, BSTR) override {}
  void NewStream() override {}
  void Disconnect(int32_t) override {}
  void Buffering(VARIANT_BOOL) override {}
  void Error() override {}
  void Warning(int32_t, int32_t, BSTR) override {}
  void EndOfStream(int32_t) override {}
  void PositionChange(double, double) override {}
  void MarkerHit(int32_t) override {}
  void DurationUnitChange(int32_t) override {}
  void CdromMediaChange(int32_t) override {}
  void PlaylistChange(IDispatch*, int32_t) override {}
  void CurrentPlaylistChange(int32_t) override {}
  void CurrentPlaylistItemAvailable(BSTR) override {}
  void MediaChange(IDispatch*) override {}
  void CurrentMediaItemAvailable(BSTR) override {}
  void CurrentItemChange(IDispatch*) override {}
  void MediaCollectionChange() override {}
  void MediaCollectionAttributeStringAdded(BSTR, BSTR) override {}
  void MediaCollectionAttributeStringRemoved(BSTR, BSTR) override {}
  void MediaCollectionAttributeStringChanged(BSTR, BSTR, BSTR) override {}
  void PlaylistCollectionChange() override {}
  void PlaylistCollectionPlaylistAdded(BSTR) override {}
  void PlaylistCollectionPlaylistRemoved(BSTR) override {}
  void PlaylistCollectionPlaylistSetAsDeleted(BSTR, VARIANT_BOOL) override {}
  void ModeChange(BSTR, VARIANT_BOOL) override {}
  void MediaError(IDispatch*) override {}
  void OpenPlaylistSwitch(IDispatch*) override {}
  void DomainChange(BSTR) override {}
  void SwitchedToPlayerApplication() override {}
  void SwitchedToControl() override {}
  void PlayerDockedStateChange() override {}
  void PlayerReconnect() override {}
  void Click(int16_t, int16_t, int32_t, int32_t) override {}
  void DoubleClick(int16_t, int16_t, int32_t, int32_t) override {}

  // IWMPEvents2
  void DeviceConnect(IWMPSyncDevice*) override {}
  void DeviceDisconnect(IWMPSyncDevice*) override {}
  void DeviceStatusChange(IWMPSyncDevice*, int32_t) override {}
  void DeviceSyncStateChange(IWMPSyncDevice*, int32_t) override {}
  void DeviceSyncError(IWMPSyncDevice*, IDispatch*) override {}
  void CreatePartnershipComplete(IWMPSyncDevice*, HRESULT) override {}

  // Three blocks from the levels' waveform rows into the shared engine (only while it exists).
  void pushSound(const TimedLevel* levels);
  // 0x00BBGGRR <-> 0x00RRGGBB.
  static uint32_t swapRedBlue(uint32_t colour);
  // Writes (register) or removes this class's registry keys; `modulePath` is the library's file.
  static HRESULT updateRegistry(bool reg, const std::string& modulePath);

  uint32_t foreColor = 0x000000FF;
  int presetIndex = 0;
  HWND hwndParent{};
  IWMPCore* core = nullptr;

private:
  ~CZx7wmp();
  // The object's end, run by the last Release before the object is freed: it settles the engine
  // and gives the player's core back. That calls the player's code, so it runs outside the
  // destructor: a thread that ends there (pthread_exit, or a cancellation acted on) ends on through
  // Release, leaving the object ended and never freed, where a destructor would abort the player.
  void end();
  // The calling thread is the one that made the object.
  bool onOwnerThread() const;
  // Create's work, for Create and for the windowless engine of Render.
  HRESULT createEngine(HWND parent);
  // Destroy's work (the engine's lock held, on its thread).
  HRESULT destroyShare();
  // RenderFullScreen's and RenderWindowed's work.
  HRESULT renderInWindow(TimedLevel* levels);
  // A key or mouse event into the engine window (dropped when the engine is another thread's).
  void notify(const char* what, const CGLWinEvent& event);
  // This object's Create calls not yet matched by its Destroy calls, for the engine now running.
  int& openCreates();

  const uint64_t owner_;  // the token of the thread that made the object
  std::atomic<ULONG> refs_{0};
  int creates_ = 0;
  int createsGeneration_ = 0;
  std::atomic<bool> dying_{false};  // the object's end runs
};

// The engine all objects share (null when none), the Create calls not matched by Destroy, and the
// object whose Create built the engine.
extern CWindowsPlugin* g_wmpPlugin;
extern int g_wmpCreateCount;
extern CZx7wmp* g_wmpCreator;

// Block `index` (0 to 2) of a render call: waveform samples index*256 .. index*256+255 of both
// rows, each (byte - 128) << 8.
void wmpWaveformBlock(const TimedLevel& levels, int index, SndBlock& block);

// Whether no engine of ours is left to end: an engine whose thread has ended is let go first.
// Never waits: false while another thread holds the engine's lock.
bool wmpEngineLetGo();

// Tells running players that the set of effects changed ("WMPlayer_PluginAddRemove" to every
// top-level window).
void wmpNotifyPluginChange();

// The effect's registry texts.
inline constexpr const char* kWmpEffectsKey = "SOFTWARE\\Microsoft\\MediaPlayer\\Objects\\Effects";
inline constexpr const char* kWmpEffectName = "Vireluma";

// The library's entry points, behind the exported names.
// Process attach (true) or detach; `modulePath` is the library's file.
bool wmpDllMain(bool attach, const std::string& modulePath);
HRESULT wmpDllCanUnloadNow();
HRESULT wmpDllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT wmpDllRegisterServer();
HRESULT wmpDllUnregisterServer();
// This library's lock count.
ComModule& wmpModule();
// The path DllMain recorded.
const std::string& wmpModulePath();

// Runs the body of a method or export; a fatal engine error or a C++ exception becomes E_FAIL with
// a log line, so nothing raised inside reaches the player.
template <class Fn>
HRESULT wmpGuard(const char* what, Fn&& fn) {
  return pluginGuard(what, E_FAIL, std::forward<Fn>(fn));
}
