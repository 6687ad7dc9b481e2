// SndIn_WaveIn: captures the default wave-input device (44,100 Hz, 16-bit stereo) through 16
// buffers of 1024 bytes that cycle between the driver and the callback. Each filled buffer becomes
// one block on the driver's thread and goes straight back to the driver. `ok` tells the owner
// whether capture could be set up; a source that failed stays usable and delivers nothing.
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

  // True once all buffers were handed to the driver; cleared first thing at shutdown.
  std::atomic<bool> ok{false};
  // True from the moment the buffers are queued until a source's shutdown begins; at most one
  // SndIn_WaveIn exists at a time.
  static std::atomic<bool> waveInCapturing;

private:
  static void waveInCallback(WaveInDevice* device, uint32_t message, uintptr_t instance, WaveHeader* header);
  void open(WaveInBackend& backend);

  std::array<WaveHeader, kBufferCount> headers{};
  alignas(8) std::array<std::array<char, kBufferBytes>, kBufferCount> buffers{};
  // Last, so that it goes first: the capture thread never outlives the buffers it fills.
  std::unique_ptr<WaveInDevice> device;
};
