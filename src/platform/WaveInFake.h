// A scripted wave-input backend for tests. It records every call a device receives, fails the
// calls a test names, and lets the test play the driver: fill() completes the oldest queued buffer
// with given frames and hands it back through the callback on the calling thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WaveIn.h"

class WaveInFake final : public WaveInBackend {
public:
  // Results the next calls give (MMSYSERR_NOERROR: succeed). `failAddAt` is the 0-based index of
  // the addBuffer call that fails with `addResult` (-1: none).
  struct Script {
    WaveResult open = MMSYSERR_NOERROR;
    WaveResult start = MMSYSERR_NOERROR;
    WaveResult stop = MMSYSERR_NOERROR;
    WaveResult reset = MMSYSERR_NOERROR;
    WaveResult close = MMSYSERR_NOERROR;
    int failAddAt = -1;
    WaveResult addResult = MMSYSERR_ERROR;
  };

  WaveInFake();
  ~WaveInFake() override;
  WaveInFake(const WaveInFake&) = delete;
  WaveInFake& operator=(const WaveInFake&) = delete;

  WaveResult open(std::unique_ptr<WaveInDevice>& device, const WaveFormat& format, WaveInCallback callback,
                  uintptr_t instance) override;
  std::string errorText(WaveResult code) override;

  void setScript(const Script& script);
  // The calls made so far, in order: "open", "prepare", "add", "start", "stop", "reset", "close",
  // "destroy" (the device object deleted).
  std::vector<std::string> calls() const;
  WaveFormat lastFormat() const;
  size_t queuedBuffers() const;
  bool deviceAlive() const;

  // Driver side. Copies `frameCount` interleaved frames (two 16-bit samples each, little-endian in
  // the buffer) into the oldest queued buffer, leaves the rest of it as it was, sets the recorded
  // byte count and hands it back (WIM_DATA). False when no buffer is queued, the device is not
  // started, or the frames do not fit.
  bool fill(const int16_t* frames, uint32_t frameCount);
  // Sends a message with no buffer (WIM_OPEN, WIM_CLOSE) to the open device's callback.
  void send(uint32_t message);
  // The device fails as a pulled-out one does: it stops capturing and its failure() says `cause`.
  void failDevice(const std::string& cause);

private:
  friend class WaveInFakeDevice;
  mutable std::mutex lock_;
  Script script_;
  std::vector<std::string> calls_;
  WaveFormat format_;
  int adds_ = 0;
  class WaveInFakeDevice* device_ = nullptr;
};
