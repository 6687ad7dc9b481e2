// The media player's visualisation and event interfaces as this effect answers them, declared in
// their slot order after IUnknown, and the audio-level record the player hands to every render
// call. Only what the effect reads or answers is modelled; the player's other objects (its core,
// media items, sync devices) are opaque here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Com.h"
#include "platform/win/WinTypes.h"

using RECT = WinRect;  // left, top, right, bottom as four 32-bit ints

// One render call's audio: two frequency rows and two waveform rows of 1024 unsigned 8-bit values
// (128 is silence in the waveform), then the play state and a time stamp.
inline constexpr int kSaSize = 1024;
// The player hands this record to every render call, and the effect reads only the waveform rows
// from it. Each byte becomes a signed 16-bit sample as (v - 128) * 256, so 128 gives 0, 255 gives
// 32512 and 0 gives -32768.
struct TimedLevel {
  uint8_t frequency[2][kSaSize];
  uint8_t waveform[2][kSaSize];
  int32_t state;
  int64_t timeStamp;
};
// The two frequency rows take 2 * 1024 bytes, so the waveform rows must start right after them
// with no padding. A layout that shifted them would read the wrong bytes from the player's record.
static_assert(offsetof(TimedLevel, waveform) == 2048);

// GetCapabilities bits.
inline constexpr uint32_t EFFECT_CANGOFULLSCREEN = 0x00000001;

// The effect only takes and gives back references to the core, in SetCore and when the object
// ends; nothing else on it is called here.
class IWMPCore : public IDispatch {
protected:
  // A protected destructor leaves Release as the only way to end these objects through the
  // interface pointer; the same holds for each interface below.
  ~IWMPCore() = default;
};
class IWMPMedia;
class IWMPSyncDevice;

// The player calls these through the table in declaration order after IUnknown, so reordering,
// adding or removing a method shifts every later slot.
class IWMPEffects : public IUnknown {
public:
  // A null rect is refused with E_POINTER. When no engine runs, the effect starts a windowless one
  // that the player's next Create replaces.
  virtual HRESULT Render(TimedLevel* levels, HDC dc, RECT* rect) = 0;
  virtual HRESULT MediaInfo(int32_t channelCount, int32_t sampleRate, BSTR title) = 0;
  // The effect answers only EFFECT_CANGOFULLSCREEN.
  virtual HRESULT GetCapabilities(uint32_t* capabilities) = 0;
  virtual HRESULT GetTitle(BSTR* title) = 0;
  // The effect has a single preset, 0; any other index gets E_INVALIDARG.
  virtual HRESULT GetPresetTitle(int32_t preset, BSTR* title) = 0;
  virtual HRESULT GetPresetCount(int32_t* count) = 0;
  virtual HRESULT SetCurrentPreset(int32_t preset) = 0;
  virtual HRESULT GetCurrentPreset(int32_t* preset) = 0;
  virtual HRESULT DisplayPropertyPage(HWND owner) = 0;
  virtual HRESULT GoFullscreen(BOOL fullScreen) = 0;
  // RenderFullScreen and RenderWindowed share one path that draws into the window last given to
  // Create. It answers E_UNEXPECTED when that window is unset.
  virtual HRESULT RenderFullScreen(TimedLevel* levels) = 0;

protected:
  ~IWMPEffects() = default;
};

// QueryInterface answers both effect identifiers with the same IWMPEffects2 pointer. That is sound
// because this table begins with IWMPEffects's slots.
class IWMPEffects2 : public IWMPEffects {
public:
  virtual HRESULT SetCore(IWMPCore* core) = 0;
  // Create and Destroy are counted across all objects. Each Create restarts the shared engine on
  // the calling thread, and the engine ends when the count falls to zero.
  virtual HRESULT Create(HWND parent) = 0;
  virtual HRESULT Destroy() = 0;
  virtual HRESULT NotifyNewMedia(IWMPMedia* media) = 0;
  // Only WM_CHAR is handled. S_OK tells the player the effect kept the key; S_FALSE lets it pass.
  virtual HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
  virtual HRESULT RenderWindowed(TimedLevel* levels, BOOL requiredRender) = 0;

protected:
  ~IWMPEffects2() = default;
};

// The player's notifications, in slot order; they return nothing.
class IWMPEvents : public IUnknown {
public:
  virtual void OpenStateChange(int32_t newState) = 0;
  virtual void PlayStateChange(int32_t newState) = 0;
  virtual void AudioLanguageChange(int32_t languageId) = 0;
  virtual void StatusChange() = 0;
  virtual void ScriptCommand(BSTR type, BSTR param) = 0;
  virtual void NewStream() = 0;
  virtual void Disconnect(int32_t result) = 0;
  virtual void Buffering(VARIANT_BOOL start) = 0;
  virtual void Error() = 0;
  virtual void Warning(int32_t warningType, int32_t param, BSTR description) = 0;
  virtual void EndOfStream(int32_t result) = 0;
  virtual void PositionChange(double oldPosition, double newPosition) = 0;
  virtual void MarkerHit(int32_t marker) = 0;
  virtual void DurationUnitChange(int32_t newDurationUnit) = 0;
  virtual void CdromMediaChange(int32_t cdrom) = 0;
  virtual void PlaylistChange(IDispatch* playlist, int32_t change) = 0;
  virtual void CurrentPlaylistChange(int32_t change) = 0;
  virtual void CurrentPlaylistItemAvailable(BSTR itemName) = 0;
  virtual void MediaChange(IDispatch* item) = 0;
  virtual void CurrentMediaItemAvailable(BSTR itemName) = 0;
  virtual void CurrentItemChange(IDispatch* media) = 0;
  virtual void MediaCollectionChange() = 0;
  virtual void MediaCollectionAttributeStringAdded(BSTR name, BSTR value) = 0;
  virtual void MediaCollectionAttributeStringRemoved(BSTR name, BSTR value) = 0;
  virtual void MediaCollectionAttributeStringChanged(BSTR name, BSTR oldValue, BSTR newValue) = 0;
  virtual void PlaylistCollectionChange() = 0;
  virtual void PlaylistCollectionPlaylistAdded(BSTR name) = 0;
  virtual void PlaylistCollectionPlaylistRemoved(BSTR name) = 0;
  virtual void PlaylistCollectionPlaylistSetAsDeleted(BSTR name, VARIANT_BOOL deleted) = 0;
  virtual void ModeChange(BSTR modeName, VARIANT_BOOL newValue) = 0;
  virtual void MediaError(IDispatch* media) = 0;
  virtual void OpenPlaylistSwitch(IDispatch* item) = 0;
  virtual void DomainChange(BSTR domain) = 0;
  virtual void SwitchedToPlayerApplication() = 0;
  virtual void SwitchedToControl() = 0;
  virtual void PlayerDockedStateChange() = 0;
  virtual void PlayerReconnect() = 0;
  virtual void Click(int16_t button, int16_t shiftState, int32_t x, int32_t y) = 0;
  virtual void DoubleClick(int16_t button, int16_t shiftState, int32_t x, int32_t y) = 0;
  // The effect sends the key's name with "+" appended on KeyDown and "-" on KeyUp.
  virtual void KeyDown(int16_t keyCode, int16_t shiftState) = 0;
  virtual void KeyPress(int16_t keyAscii) = 0;
  virtual void KeyUp(int16_t keyCode, int16_t shiftState) = 0;
  // The button bits are tested lowest first, so 3 is reported as "left" and 6 as "right".
  virtual void MouseDown(int16_t button, int16_t shiftState, int32_t x, int32_t y) = 0;
  virtual void MouseMove(int16_t button, int16_t shiftState, int32_t x, int32_t y) = 0;
  virtual void MouseUp(int16_t button, int16_t shiftState, int32_t x, int32_t y) = 0;

protected:
  ~IWMPEvents() = default;
};

// As with the effect interfaces, one IWMPEvents2 pointer answers both event identifiers.
class IWMPEvents2 : public IWMPEvents {
public:
  virtual void DeviceConnect(IWMPSyncDevice* device) = 0;
  virtual void DeviceDisconnect(IWMPSyncDevice* device) = 0;
  virtual void DeviceStatusChange(IWMPSyncDevice* device, int32_t newStatus) = 0;
  virtual void DeviceSyncStateChange(IWMPSyncDevice* device, int32_t newState) = 0;
  virtual void DeviceSyncError(IWMPSyncDevice* device, IDispatch* media) = 0;
  virtual void CreatePartnershipComplete(IWMPSyncDevice* device, HRESULT result) = 0;

protected:
  ~IWMPEvents2() = default;
};

// The effect's own dual interface: one colour property.
class IZx7wmp : public IDispatch {
public:
  // The value is "#RRGGBB", while the colour is kept with red and blue swapped. Setting "#FF8000"
  // parses 0xFF8000 and stores 0x0080FF; reading it back swaps it again.
  virtual HRESULT get_foregroundColor(BSTR* value) = 0;
  // The text must be exactly 7 characters, and the six after the first must be hex digits;
  // anything else gets E_INVALIDARG.
  virtual HRESULT put_foregroundColor(BSTR value) = 0;

protected:
  ~IZx7wmp() = default;
};

// The player's interface identifiers.
inline constexpr IID IID_IWMPEffects = {0xD3984C13, 0xC3CB, 0x48E2, {0x8B, 0xE5, 0x51, 0x68, 0x34, 0x0B, 0x4F, 0x35}};
inline constexpr IID IID_IWMPEffects2 = {0x695386EC, 0xAA3C, 0x4618, {0xA5, 0xE1, 0xDD, 0x9A, 0x8B, 0x98, 0x76, 0x32}};
inline constexpr IID IID_IWMPEvents = {0x19A6627B, 0xDA9E, 0x47C1, {0xBB, 0x23, 0x00, 0xB5, 0xE6, 0x68, 0x23, 0x6A}};
inline constexpr IID IID_IWMPEvents2 = {0x1E7601FA, 0x47EA, 0x4107, {0x9E, 0xA9, 0x90, 0x04, 0xED, 0x96, 0x84, 0xFF}};
// This effect's class, type library and interface.
inline constexpr CLSID CLSID_Zx7wmp = {0x6C1E3A52, 0x0B7D, 0x4F29, {0x9A, 0x44, 0x7D, 0x5E, 0x2C, 0x81, 0xB3, 0xF0}};
inline constexpr GUID LIBID_Zx7WMPLib = {0xA93F5D10, 0x4E62, 0x4B8C, {0xB1, 0xD7, 0x2F, 0x06, 0xC9, 0xE4, 0x5A, 0x81}};
// QueryInterface answers IUnknown, IDispatch and this identifier with the same IZx7wmp pointer.
inline constexpr IID IID_IZx7wmp = {0x3E8B7C24, 0x91A5, 0x4D3F, {0x8C, 0x62, 0x5B, 0x0F, 0x1D, 0xA7, 0xE4, 0x93}};
