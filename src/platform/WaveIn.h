// Wave input: the engine's stand-in for the Windows multimedia capture service. A device is opened
// on a backend with a format, a callback and the caller's instance value; the caller prepares
// buffers and adds them to the device's queue, starts it, and gets each filled buffer back through
// the callback (WIM_DATA) on the backend's capture thread. Stop hands back the buffer being filled
// (with what it holds so far); reset hands back every queued buffer; close refuses while buffers
// are still queued. None of them waits for the hardware: a device that stops answering is left
// behind, and failure() says when capture ended by itself. Destroying a device always ends its capture thread and releases the hardware,
// whatever state it is in.
//
// Backends: ALSA (waveInAlsaBackend, the real one: PCM "default", interleaved S16_LE) and a
// scripted fake for tests (WaveInFake.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

using WaveResult = uint32_t;

// Result codes, with the values of the system the engine was written for.
constexpr WaveResult MMSYSERR_NOERROR = 0;
constexpr WaveResult MMSYSERR_ERROR = 1;
constexpr WaveResult MMSYSERR_BADDEVICEID = 2;
constexpr WaveResult MMSYSERR_ALLOCATED = 4;
constexpr WaveResult MMSYSERR_INVALHANDLE = 5;
constexpr WaveResult MMSYSERR_NODRIVER = 6;
constexpr WaveResult MMSYSERR_NOMEM = 7;
constexpr WaveResult MMSYSERR_INVALPARAM = 11;
constexpr WaveResult WAVERR_BADFORMAT = 32;
constexpr WaveResult WAVERR_STILLPLAYING = 33;
constexpr WaveResult WAVERR_UNPREPARED = 34;

// Callback messages.
constexpr uint32_t WIM_OPEN = 0x3BE;
constexpr uint32_t WIM_CLOSE = 0x3BF;
constexpr uint32_t WIM_DATA = 0x3C0;

// Header flags.
constexpr uint32_t WHDR_DONE = 0x01;
constexpr uint32_t WHDR_PREPARED = 0x02;
constexpr uint32_t WHDR_INQUEUE = 0x10;

constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct WaveFormat {
  uint16_t formatTag = WAVE_FORMAT_PCM;
  uint16_t channels = 2;
  uint32_t samplesPerSec = 44100;
  uint32_t avgBytesPerSec = 176400;
  uint16_t blockAlign = 4;
  uint16_t bitsPerSample = 16;
  uint16_t extraSize = 0;
};

// One capture buffer, owned by the caller; the device only borrows it between addBuffer and the
// callback that hands it back. `bytesRecorded` says how much of `data` holds captured audio.
struct WaveHeader {
  char* data = nullptr;
  uint32_t bufferLength = 0;
  uint32_t bytesRecorded = 0;
  uintptr_t user = 0;
  uint32_t flags = 0;
  uint32_t loops = 0;
  WaveHeader* next = nullptr;  // the device's queue link; not for the caller
};

class WaveInDevice;
// Called on the backend's thread for WIM_DATA, and on the calling thread for WIM_OPEN / WIM_CLOSE
// and for buffers handed back by stop and reset. No device lock is held while it runs, so it may
// call addBuffer.
using WaveInCallback = void (*)(WaveInDevice* device, uint32_t message, uintptr_t instance, WaveHeader* header);

class WaveInDevice {
public:
  virtual ~WaveInDevice() = default;
  virtual WaveResult prepareHeader(WaveHeader* header) = 0;
  virtual WaveResult addBuffer(WaveHeader* header) = 0;
  virtual WaveResult start() = 0;
  virtual WaveResult stop() = 0;
  virtual WaveResult reset() = 0;
  virtual WaveResult close() = 0;
  // Why capture ended by itself after a start (the device went away or failed); empty while it
  // runs, after the caller's own stop, and for backends that cannot tell.
  virtual std::string failure() { return std::string(); }
};

class WaveInBackend {
public:
  virtual ~WaveInBackend() = default;
  // Opens the default capture device. On success `device` holds it and WIM_OPEN has been sent.
  virtual WaveResult open(std::unique_ptr<WaveInDevice>& device, const WaveFormat& format,
                          WaveInCallback callback, uintptr_t instance) = 0;
  // A text for a result code, at most 255 characters; names the backend's own cause of the last
  // failure when it knows it.
  virtual std::string errorText(WaveResult code) = 0;
};

// The general text for a result code.
const char* waveResultText(WaveResult code);

// The ALSA backend (process-wide; thread-safe).
WaveInBackend& waveInAlsaBackend();
// How long the ALSA backend waits for the device to open (5000 ms unless changed) before it gives up
// with MMSYSERR_ERROR; answers the previous limit. Tests shorten it.
unsigned waveInAlsaSetOpenLimitMs(unsigned ms);
// An open given up goes on waiting for the device on a thread of its own. At most this many such
// threads (the open under way included) wait at once; an open beyond them fails at once with
// MMSYSERR_ALLOCATED and a cause that says so, so a player that restarts the engine while the device
// hangs does not add a thread each time.
inline constexpr int kWaveInAlsaMaxOpensWaiting = 4;
// Opens of the ALSA backend still waiting for the device, the given-up ones included.
int waveInAlsaOpensWaiting();
