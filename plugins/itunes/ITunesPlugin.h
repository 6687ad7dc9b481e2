// VirelumaiTunes: the engine as the player's visual plug-in. The library's entry point registers
// one visual plug-in whose handler, itunesHandler, the player then sends its four-character
// messages to, with the instance the handler made on 'init'. Render messages bring the waveform,
// one sound block each; frames are drawn into the window the player hands over ('show', 'swin')
// on render, update and idle messages while that window is shown, and on stop and pause.
//
// The engine's process-wide state allows one engine per process: a second instance is refused
// with kItunesBusy (of two 'init's at once, one gets the instance). The thread that made the
// instance owns it: other threads' messages answer kItunesWrongThread and never reach into it. An
// instance whose thread ended without a cleanup (its engine stopped as that thread ended) gives
// way to the next 'init' on any thread; it stays allocated, since the player may still name it.
// A cleanup from inside a frame is refused with kItunesBusy. While no frames run the queue keeps
// only the newest kItunesQueueCap blocks, so the first frame after 'show' does not analyse a long
// backlog. Nothing the engine raises leaves the library.
#pragma once
#include <atomic>
#include <cstdint>

#include "ITunesHost.h"
#include "plugin/WindowsPlugin.h"
#include "platform/win/WinTypes.h"

// The most blocks queued between frames (about 0.19 s of sound); older ones are dropped.
inline constexpr int kItunesQueueCap = 32;

// One registered plug-in instance.
struct CITunesInstance {
  bool playing = false;  // decides only whether idle messages draw
  bool shown = false;
  HWND hostWindow{};     // the player's window; no frames while it is 0
  // The thread that makes the instance owns its engine for the instance's life.
  CWindowsPlugin layer{PluginOwnership::Creator};
};

extern "C" __attribute__((visibility("default"))) int iTunesPluginMain(uint32_t message, void* record,
                                                                       void* reference);

// Registers the visual plug-in through the player's callback in `record`; the callback's result.
int itunesRegister(const ItunesMainInitRecord* record);
// The visual plug-in's message handler.
int itunesHandler(uint32_t message, void* record, void* instance);
// One block from the first 256 samples of each waveform row, queued on the instance's engine.
void itunesPushSound(const ItunesRenderData& data, CITunesInstance& instance);
// The player's window from a show or set-window record.
void itunesSetWindow(CITunesInstance& instance, const ItunesWindowRecord& record);
// A waveform byte as a 16-bit sample: (byte - 128) x 512, limited to the 16-bit range.
int16_t itunesSample(uint8_t byte);

// Tests: the next instances cannot be allocated while set.
void itunesFailAllocationsForTests(bool fail);
