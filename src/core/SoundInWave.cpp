/*
 * Wave capture in two halves. open() sets the format, gives the driver 16 one-block buffers and
 * starts it. waveInCallback turns each returned buffer into a queued block on the driver's thread
 * and counts it in delivered. update() runs on the frame thread, compares that count with what it
 * last saw to spot a stall, polls the device for failure and makes silence meanwhile. The
 * destructor clears ok and waveInCapturing before it stops the device.
 */
#include "core/SoundInWave.h"

#include "foundation/Log.h"

std::atomic<bool> SndIn_WaveIn::waveInCapturing{false};

SndIn_WaveIn::SndIn_WaveIn() { open(waveInAlsaBackend()); }

SndIn_WaveIn::SndIn_WaveIn(WaveInBackend& backend) { open(backend); }

void SndIn_WaveIn::open(WaveInBackend& backend) {
  WaveFormat format;
  // One frame is two 16-bit channels, so blockAlign is 4 bytes and avgBytesPerSec is 44100 * 4 =
  // 176400.
  format.formatTag = WAVE_FORMAT_PCM;
  format.channels = 2;
  format.samplesPerSec = SND_SAMPLE_RATE;
  format.avgBytesPerSec = SND_SAMPLE_RATE * 4;
  format.blockAlign = 4;
  format.bitsPerSample = 16;
  format.extraSize = 0;
  // The source's address travels as the instance value, which the callback casts back to
  // SndIn_WaveIn.
  WaveResult result = backend.open(device, format, &waveInCallback, reinterpret_cast<uintptr_t>(this));
  if (result != MMSYSERR_NOERROR) {
    // With no device, update() returns at once.
    device.reset();
    std::string text = backend.errorText(result);
    logPrint(LOG_WARN, "Failed to open waveform input device - '%s'\n", text.c_str());
    logPrint(LOG_OSD, "Failed to open waveform input device\n");
    return;
  }

  for (int i = 0; i < kBufferCount; ++i) {
    WaveHeader& h = headers[i];
    // Each buffer holds 1024 bytes, that is 256 frames: exactly one block.
    h.data = buffers[i].data();
    h.bufferLength = kBufferBytes;
    h.bytesRecorded = 0;
    h.user = reinterpret_cast<uintptr_t>(this);
    h.flags = 0;
    h.loops = 0;
    device->prepareHeader(&h);
    if (device->addBuffer(&h) != MMSYSERR_NOERROR) {
      logPrint(LOG_WARN, "Couldn't insert wave buffer into Queue\n");
      // ok and waveInCapturing stay false, so update() does nothing and the callback keeps any
      // buffer it gets back.
      return;  // the device stays open until the destructor
    }
  }

  // Both flags are set only after every buffer is queued and before the device starts.
  ok = true;
  waveInCapturing = true;
  if (device->start() != MMSYSERR_NOERROR)
    logPrint(LOG_WARN, "Couldn't start waveform input\n");
  else
    logPrint(LOG_INFO, "WaveIn Started\n");
}

// Driver thread. Turns a returned buffer into a block and hands the buffer back. Only the frames
// the driver recorded are used; a partly filled buffer is completed with silence and an empty one
// makes no block.
void SndIn_WaveIn::waveInCallback(WaveInDevice* device, uint32_t message, uintptr_t instance, WaveHeader* header) {
  if (message != WIM_DATA || !header) return;
  if (!waveInCapturing) return;  // shutting down: the buffer stays with us
  logGuard([&] {
    auto* self = reinterpret_cast<SndIn_WaveIn*>(instance);
    // A partly filled buffer of 600 bytes gives 150 frames, and the last 106 are zeroed below.
    uint32_t recorded = header->bytesRecorded < header->bufferLength ? header->bytesRecorded : header->bufferLength;
    int frames = static_cast<int>(recorded / 4);
    if (frames > SND_BLOCK_FRAMES) frames = SND_BLOCK_FRAMES;
    if (self && self->ok && frames > 0) {
      if (std::unique_ptr<SndBlock> block = sndAllocBlock()) {
        sndDeinterleave(reinterpret_cast<const unsigned char*>(header->data), frames, *block);
        for (int i = frames; i < SND_BLOCK_FRAMES; ++i) block->left[i] = block->right[i] = 0;
        self->push(std::move(block));
        self->delivered.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // The buffer goes back even when no block was made, so the driver keeps all 16.
    if (device->addBuffer(header) != MMSYSERR_NOERROR) logPrint(LOG_INFO, "Couldn't insert wave buffer into Queue\n");
  });
}

void SndIn_WaveIn::update(int ms) {
  if (!ok || !device || ms < 0) return;
  if (!failed) {
    // Polled only until the first failure; after that, failed stays set.
    const std::string cause = device->failure();
    if (!cause.empty()) {
      failed = true;
      logPrint(LOG_WARN, "Wave input failed - '%s'; the sound falls to silence\n", cause.c_str());
    }
  }
  const uint64_t now = delivered.load(std::memory_order_relaxed);
  if (now != deliveredSeen) {
    deliveredSeen = now;
    quietMs = 0;
    if (stalled) {
      stalled = false;
      logPrint(LOG_INFO, "Wave input delivers again\n");
    }
  } else if (!failed && !stalled) {
    quietMs += ms;
    // With 16 ms frames, 188 quiet frames reach 3008 ms and mark the stall.
    if (quietMs >= kStallMs) {
      stalled = true;
      // Silence restarts from zero, so the stall's own frame adds no time to it.
      silenceTarget = silenceProduced = 0;
      logPrint(LOG_WARN, "Wave input delivered nothing for %d s; the sound falls to silence until it delivers again\n",
               kStallMs / 1000);
      return;  // the silence starts with the next frame's time
    }
  }
  if (failed || stalled) makeSilence(ms);
}

// Silent blocks for the time handed since the silence began, as the synthetic source times its own.
void SndIn_WaveIn::makeSilence(int ms) {
  silenceTarget += int64_t{ms} * 1000;
  // Handing 2,000,000 us at once gives 344 blocks behind, 172 over the cap: produced jumps by
  // 998,288 us and the loop then makes 171 blocks.
  const int64_t behind = (silenceTarget - silenceProduced) / SND_BLOCK_MICROSECONDS - SND_QUEUE_MAX_BLOCKS;
  if (behind > 0) silenceProduced += behind * SND_BLOCK_MICROSECONDS;
  // A block is made only when its end is strictly before the target, which leaves up to one block
  // of lag.
  while (silenceProduced + SND_BLOCK_MICROSECONDS < silenceTarget) {
    std::unique_ptr<SndBlock> block = sndAllocBlock();
    if (!block) break;
    for (int i = 0; i < SND_BLOCK_FRAMES; ++i) block->left[i] = block->right[i] = 0;
    push(std::move(block));
    silenceProduced += SND_BLOCK_MICROSECONDS;
  }
}

SndIn_WaveIn::~SndIn_WaveIn() {
  logGuard([&] {
    // Cleared before the device stops, so a buffer that comes back during shutdown is neither
    // turned into a block nor handed back.
    ok = false;
    waveInCapturing = false;
    const bool opened = device != nullptr;
    const char* failure = nullptr;
    // Each step runs even when an earlier one failed; only the first failure is logged.
    if (!device || device->stop() != MMSYSERR_NOERROR) failure = "Couldn't stop wave device input\n";
    if ((!device || device->reset() != MMSYSERR_NOERROR) && !failure) failure = "Couldn't reset wave device\n";
    if ((!device || device->close() != MMSYSERR_NOERROR) && !failure) failure = "Couldn't close wave device\n";
    device.reset();  // ends the capture thread whatever the steps above gave
    if (failure)
      logPrint(LOG_WARN, "%s", failure);
    else
      logPrint(LOG_INFO, "Closed Wave Input\n");
    if (!opened) logPrint(LOG_INFO, "SoundIn - the capture device never opened: nothing was capturing, nothing to stop\n");
  });
  // Releases the device here too, for the case where the guarded block did not reach its own
  // reset.
  device.reset();
}
