// The records a Winamp-style player and its visualisation module exchange, in the player's field
// order. Every handle and pointer member is pointer-sized, so the records have the player's layout
// wherever pointers are 4 bytes (checked below); on 64-bit systems the same fields simply grow.
// Shared by the module library and the tests' player.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/win/WinTypes.h"

struct winampModule;

// A window handle as the player passes it: pointer-sized.
using WinampWindow = uintptr_t;
inline HWND winampHwnd(WinampWindow w) { return HWND{w}; }
inline WinampWindow winampWindow(HWND h) { return static_cast<WinampWindow>(winHandleValue(h)); }

// What the library's only export returns.
struct winampHeader {
  int version;                               // 0x101
  const char* description;
  winampModule* (*getModule)(int index);
};

inline constexpr int kWinampHeaderVersion = 0x101;
inline constexpr int kWinampSamples = 576;  // per row of the spectrum and waveform data

struct winampModule {
  const char* description;
  WinampWindow hwndParent;   // the player's main window, written by the player
  void* instance;            // filled by the player; not read
  int sampleRate;            // filled by the player; not read
  int channels;              // filled by the player; not read
  int latencyMs;             // how far ahead of the sound the picture runs
  int delayMs;
  int spectrumChannels;      // spectrum rows wanted
  int waveformChannels;      // waveform rows wanted
  unsigned char spectrumData[2][kWinampSamples];
  signed char waveformData[2][kWinampSamples];  // left row, right row
  void (*config)(winampModule* module);
  int (*init)(winampModule* module);    // 0: running
  int (*render)(winampModule* module);  // 0: go on; non-zero: the module wants to stop
  void (*quit)(winampModule* module);
  void* userData;
};

// The player's messages: WM_USER with a parameter in wParam and the request in lParam.
inline constexpr LPARAM kWinampRequestVersion = 0;
inline constexpr LPARAM kWinampRequestEmbedFunction = 505;
inline constexpr LPARAM kWinampRequestVisWindow = 611;
inline constexpr LPARAM kWinampRequestVideoPlaying = 501;
inline constexpr LPARAM kWinampRequestFullscreen = 631;
// Embedding needs a player version above this.
inline constexpr LRESULT kWinampLastVersionWithoutEmbed = 0x28FF;

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(winampHeader) == 12);
static_assert(offsetof(winampModule, hwndParent) == 4);
static_assert(offsetof(winampModule, instance) == 8);
static_assert(offsetof(winampModule, latencyMs) == 20);
static_assert(offsetof(winampModule, delayMs) == 24);
static_assert(offsetof(winampModule, spectrumChannels) == 28);
static_assert(offsetof(winampModule, waveformChannels) == 32);
static_assert(offsetof(winampModule, spectrumData) == 36);
static_assert(offsetof(winampModule, waveformData) == 1188);
static_assert(offsetof(winampModule, waveformData[1]) == 1764);
static_assert(offsetof(winampModule, config) == 2340);
static_assert(offsetof(winampModule, init) == 2344);
static_assert(offsetof(winampModule, render) == 2348);
static_assert(offsetof(winampModule, quit) == 2352);
static_assert(offsetof(winampModule, userData) == 2356);
static_assert(sizeof(winampModule) == 2360);
#endif
