// SndIn_WaveIn: captures the default wave-input device (44,100 Hz, 16-bit stereo) through 16
// buffers of 1024 bytes that cycle between the driver and the callback. Each filled buffer becomes
// one block on the driver's thread and goes straight back to the driver. `ok` tells the owner
// whether capture could be set up; a source that failed stays usable and delivers nothing.
//
// A device that delivers nothing for kStallMs of frame time, or whose capture fails while it runs
// (pulled out, an I/O error), is said once in the log, and update() then makes silent blocks at
// the rate of real time, so the analysis falls to silence instead of standing still; a stalled
// device that delivers again takes over (said too). A failed one does not come back.
#pragma once
#include <array>
#include <atomic>
#include <memory>

#include "core/SoundIn.h"
#include "platform/WaveIn.h"

class SndIn_WaveIn : public SndIn {
public:
  static constexpr int kBufferCount = 16;
  static constexpr uint32_t kBufferBytes = SND_BLOCK_FRAMES * 4;

  // Captures through ALSA.
  SndIn_WaveIn();
  // Captures through the given backend, which must outlive the source.
  explicit SndIn_WaveIn(WaveInBackend& backend);
  // Stops, resets and closes the device (each step is tried even when an earlier one fails) and
  // ends its thread before anything of the source is freed.
  ~SndIn_WaveIn() override;

  // Frame thread: watches the device, and makes silence while it delivers nothing (see above).
  void update(int ms) override;

  // Frame time without a block after which a running device counts as stalled.
  static constexpr int kStallMs = 3000;

  // True once all buffers were handed to the driver; cleared first thing at shutdown.
  std::atomic<bool> ok{false};
  // True from the moment the buffers are queued until a source's shutdown begins; at most one
  // SndIn_WaveIn exists at a time.
  static std::atomic<bool> waveInCapturing;

private:
  static void waveInCallback(WaveInDevice* device, uint32_t message, uintptr_t instance, WaveHeader* header);
  void open(WaveInBackend& backend);
  void makeSilence(int ms);

  std::atomic<uint64_t> delivered{0};  // blocks the callback made
  // Frame thread only.
  uint64_t deliveredSeen = 0;
  int64_t quietMs = 0;
  bool stalled = false;
  bool failed = false;
  int64_t silenceTarget = 0;    // microseconds of time handed since the silence began
  int64_t silenceProduced = 0;  // microseconds of silence made, a multiple of a block

  std::array<WaveHeader, kBufferCount> headers{};
  alignas(8) std::array<std::array<char, kBufferBytes>, kBufferCount> buffers{};
  // Last, so that it goes first: the capture thread never outlives the buffers it fills.
  std::unique_ptr<WaveInDevice> device;
};
