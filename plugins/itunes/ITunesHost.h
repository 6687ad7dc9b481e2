// What VirelumaiTunes shares with the player that loads it: the four-character message codes, the
// results, the registration block handed to the player and the message records the player hands
// in. Records keep the player's member order with pointer-sized members where the player has
// pointers; the byte offsets below are those of the player's 32-bit build and are checked only
// where pointers are 4 bytes. Members marked "not read" are declared only to keep later members
// in place.
#pragma once
#include <cstddef>
#include <cstdint>

// A four-character code: the characters read as a big-endian number ('init' = 0x696E6974).
constexpr uint32_t itunesCode(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
         uint32_t(uint8_t(text[3]));
}

// Messages to the library's entry point.
inline constexpr uint32_t kItunesMainInit = itunesCode("init");
inline constexpr uint32_t kItunesMainCleanup = itunesCode("clr ");
// The one request the library makes of the player: register a visual plug-in.
inline constexpr uint32_t kItunesRegisterVisual = itunesCode("rvis");

// Messages to the visual plug-in's handler.
inline constexpr uint32_t kItunesVisInit = itunesCode("init");
inline constexpr uint32_t kItunesVisCleanup = itunesCode("clr ");
inline constexpr uint32_t kItunesVisShow = itunesCode("show");
inline constexpr uint32_t kItunesVisSetWindow = itunesCode("swin");
inline constexpr uint32_t kItunesVisHide = itunesCode("hide");
inline constexpr uint32_t kItunesVisRender = itunesCode("vrnd");
inline constexpr uint32_t kItunesVisIdle = itunesCode("null");
inline constexpr uint32_t kItunesVisUpdate = itunesCode("vupd");
inline constexpr uint32_t kItunesVisPlay = itunesCode("vply");
inline constexpr uint32_t kItunesVisStop = itunesCode("vstp");
inline constexpr uint32_t kItunesVisPause = itunesCode("vpau");
inline constexpr uint32_t kItunesVisUnpause = itunesCode("vunp");
inline constexpr uint32_t kItunesVisEvent = itunesCode("vevt");
inline constexpr uint32_t kItunesVisChangeTrack = itunesCode("ctrk");
inline constexpr uint32_t kItunesVisEnable = itunesCode("von ");
inline constexpr uint32_t kItunesVisDisable = itunesCode("voff");
inline constexpr uint32_t kItunesVisSetPosition = itunesCode("setp");

static_assert(kItunesMainInit == 0x696E6974u && kItunesMainCleanup == 0x636C7220u);
static_assert(kItunesRegisterVisual == 0x72766973u && kItunesVisShow == 0x73686F77u);
static_assert(kItunesVisSetWindow == 0x7377696Eu && kItunesVisHide == 0x68696465u);
static_assert(kItunesVisRender == 0x76726E64u && kItunesVisIdle == 0x6E756C6Cu && kItunesVisUpdate == 0x76757064u);
static_assert(kItunesVisPlay == 0x76706C79u && kItunesVisStop == 0x76737470u && kItunesVisPause == 0x76706175u);
static_assert(kItunesVisUnpause == 0x76756E70u && kItunesVisEvent == 0x76657674u);
static_assert(kItunesVisChangeTrack == 0x6374726Bu && kItunesVisEnable == 0x766F6E20u);
static_assert(kItunesVisDisable == 0x766F6666u && kItunesVisSetPosition == 0x73657470u);

// Results.
inline constexpr int kItunesOk = 0;
inline constexpr int kItunesUnimplemented = -4;  // a message the library does not know
inline constexpr int kItunesParamError = -50;    // a record the message needs is missing
inline constexpr int kItunesNoMemory = -108;     // an instance could not be allocated
inline constexpr int kItunesBusy = -47;          // the one engine of the process is taken
inline constexpr int kItunesFailed = -1;         // the engine raised a fatal error during the message
inline constexpr int kItunesWrongThread = kItunesBusy;  // the engine runs on another thread

// The player's request function, handed in with the entry point's initialisation record.
using ItunesHostCallback = int (*)(void* hostValue, uint32_t message, void* record);
// The plug-in's message handler, handed to the player in the registration block.
using ItunesVisualHandler = int (*)(uint32_t message, void* record, void* instance);

// The entry point's initialisation record.
struct ItunesMainInitRecord {
  uint32_t formatMajor;  // not read
  uint32_t formatMinor;  // not read
  void* hostValue;       // handed back with every request
  ItunesHostCallback hostCallback;
};

// The registration block of one visual plug-in ('rvis'); it lives for the registration call only.
struct ItunesRegistration {
  uint32_t formatMajor;   // 10
  uint32_t formatMinor;   // 5
  uint32_t blockSize;     // the size of this block
  uint8_t name[64];       // length-prefixed
  uint32_t options;
  uint32_t creator;       // four characters, big-endian
  uint8_t versionMajor, versionMinor, versionStage, versionNonRelease;
  ItunesVisualHandler handler;
  void* handlerValue;     // handed back with every message
  uint32_t dataInterval;  // 0xFFFFFFFF: data as often as the player can
  uint32_t waveformChannels;
  uint32_t spectrumChannels;
  int16_t minWidth, minHeight, maxWidth, maxHeight;
  uint8_t reserved[8];
};

// The handler's initialisation record: the player reads the new instance back from it.
struct ItunesVisInitRecord {
  uint32_t formatMajor;            // not read
  uint32_t formatMinor;            // not read
  void* hostValue;                 // not read
  ItunesHostCallback hostCallback;  // not read
  uint32_t options;                // not read
  void* handlerValue;              // not read
  void* instance;                  // written: the new instance
};

// The show and set-window records: the player's window.
struct ItunesWindowRecord {
  void* window;
};

// What a render message brings: byte 0 is not read, then 512 unsigned 8-bit samples of the left
// and of the right waveform (128 is silence). The player's data goes on; nothing more is read.
inline constexpr int kItunesWaveformSamples = 512;
struct ItunesRenderData {
  uint8_t waveformChannels;  // not read
  uint8_t waveform[2][kItunesWaveformSamples];
};

// The render record.
struct ItunesRenderRecord {
  const ItunesRenderData* data;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ItunesRegistration) == 124);
static_assert(offsetof(ItunesRegistration, name) == 12 && offsetof(ItunesRegistration, options) == 76);
static_assert(offsetof(ItunesRegistration, creator) == 80 && offsetof(ItunesRegistration, versionMajor) == 84);
static_assert(offsetof(ItunesRegistration, handler) == 88 && offsetof(ItunesRegistration, handlerValue) == 92);
static_assert(offsetof(ItunesRegistration, dataInterval) == 96 && offsetof(ItunesRegistration, waveformChannels) == 100);
static_assert(offsetof(ItunesRegistration, spectrumChannels) == 104 && offsetof(ItunesRegistration, minWidth) == 108);
static_assert(offsetof(ItunesRegistration, maxHeight) == 114 && offsetof(ItunesRegistration, reserved) == 116);
static_assert(offsetof(ItunesMainInitRecord, hostValue) == 8 && offsetof(ItunesMainInitRecord, hostCallback) == 12);
static_assert(offsetof(ItunesVisInitRecord, instance) == 24);
#endif
static_assert(offsetof(ItunesRenderData, waveform) == 1 && sizeof(ItunesRenderData) == 1025);
static_assert(offsetof(ItunesWindowRecord, window) == 0 && offsetof(ItunesRenderRecord, data) == 0);
