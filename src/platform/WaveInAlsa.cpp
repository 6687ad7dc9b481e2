// ALSA backend of the wave input: PCM "default", interleaved S16_LE, opened non-blocking. One
// capture thread per device fills the queued buffers in order and hands each full one back through
// the callback. Every PCM call is made under the device's lock and none of them blocks, so stop,
// reset and close from the caller's thread never wait on the hardware; the thread waits for audio
// in poll() with the lock released, woken early by an eventfd when the caller changes the state.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/WaveIn.h"

namespace {

constexpr unsigned kPeriodFrames = 256;
constexpr unsigned kBufferFrames = 256 * 16;
constexpr int kPollTimeoutMs = 200;  // a bound only; state changes wake the thread at once

// alsa-lib reports details through a process-wide handler that prints to stderr by default. We keep
// the latest one per thread instead, to name the cause in our own message.
thread_local char tlsAlsaDetail[256];

void alsaErrorHandler(const char*, int, const char*, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tlsAlsaDetail, sizeof tlsAlsaDetail, fmt, ap);
  va_end(ap);
}

std::atomic<unsigned> g_openLimitMs{5000};
std::atomic<int> g_opensWaiting{0};  // threads of openCaptureWithin not yet ended

// One open of the capture device, shared by its thread and the caller that waits for it.
struct PendingOpen {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;
  snd_pcm_t* pcm = nullptr;
  int err = 0;
  std::string detail;
};

// The open's thread: hands the outcome to the caller, or closes what it opened when the caller
// has given it up. Either way it no longer counts as waiting once it is done with the device (an
// answered open before its caller wakes, so the caller's next open never finds it still counted).
void openOnThread(PendingOpen& pending) {
  tlsAlsaDetail[0] = '\0';
  snd_pcm_t* opened = nullptr;
  const int result = snd_pcm_open(&opened, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  std::lock_guard<std::mutex> guard(pending.lock);
  if (pending.abandoned) {
    if (result >= 0) snd_pcm_close(opened);
    g_opensWaiting.fetch_sub(1);
    return;
  }
  g_opensWaiting.fetch_sub(1);
  pending.pcm = result >= 0 ? opened : nullptr;
  pending.err = result;
  pending.detail = tlsAlsaDetail;
  pending.done = true;
  pending.ended.notify_all();
}

// snd_pcm_open of the capture device on a thread of its own, waited for at most the open limit: a
// plug-in may block in its open for good (the file plug-in opens the file it reads with a blocking
// open, which a FIFO no one writes never answers). An open given up goes on unseen and closes what
// it opened when it ends. True when it ended in time; `err` and `detail` then hold its outcome.
// Throws std::system_error when no thread can be made. The caller has counted this open in
// g_opensWaiting; its thread takes it off when it ends (here when no thread is made).
bool openCaptureWithin(snd_pcm_t*& pcm, int& err, std::string& detail) {
  auto pending = std::make_shared<PendingOpen>();
  try {
    std::thread([pending] { openOnThread(*pending); }).detach();
  } catch (const std::system_error&) {
    g_opensWaiting.fetch_sub(1);
    throw;
  }
  std::unique_lock<std::mutex> guard(pending->lock);
  if (!pending->ended.wait_for(guard, std::chrono::milliseconds(g_openLimitMs.load()), [&] { return pending->done; })) {
    pending->abandoned = true;
    return false;
  }
  pcm = pending->pcm;
  err = pending->err;
  detail = pending->detail;
  return true;
}

WaveResult resultFromErrno(int err) {
  switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return MMSYSERR_BADDEVICEID;
    case EBUSY: return MMSYSERR_ALLOCATED;
    case ENOMEM: return MMSYSERR_NOMEM;
    case EINVAL: return WAVERR_BADFORMAT;
    default: return MMSYSERR_ERROR;
  }
}

// Sets the hardware to the requested format: interleaved little-endian 16-bit PCM at the exact
// rate (alsa-lib resamples when the device cannot), periods of one block.
int configure(snd_pcm_t* pcm, const WaveFormat& format) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, format.channels);
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, format.samplesPerSec, 0);
  if (err < 0) return err;
  snd_pcm_uframes_t period = kPeriodFrames;
  snd_pcm_uframes_t buffer = kBufferFrames;
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  return snd_pcm_hw_params(pcm, hw);
}

class AlsaWaveInDevice final : public WaveInDevice {
public:
  AlsaWaveInDevice(snd_pcm_t* pcm, int wakeFd, uint32_t frameBytes, WaveInCallback callback, uintptr_t instance)
      : pcm_(pcm), wakeFd_(wakeFd), frameBytes_(frameBytes), callback_(callback), instance_(instance) {
    thread_ = std::thread([this] { run(); });
  }

  ~AlsaWaveInDevice() override { shutdown(); }

  WaveResult prepareHeader(WaveHeader* header) override {
    if (!header || !header->data) return MMSYSERR_INVALPARAM;
    header->flags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  WaveResult addBuffer(WaveHeader* header) override {
    if (!header || !header->data) return MMSYSERR_INVALPARAM;
    if (!(header->flags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closed_) return MMSYSERR_INVALHANDLE;
      if (header->flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
      header->flags = (header->flags | WHDR_INQUEUE) & ~WHDR_DONE;
      header->bytesRecorded = 0;
      header->next = nullptr;
      if (tail_)
        tail_->next = header;
      else
        head_ = header;
      tail_ = header;
    }
    wake();
    return MMSYSERR_NOERROR;
  }

  WaveResult start() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closed_) return MMSYSERR_INVALHANDLE;
      if (running_) return MMSYSERR_NOERROR;
      int err = 0;
      if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) err = snd_pcm_prepare(pcm_);
      if (err >= 0) err = snd_pcm_start(pcm_);
      if (err < 0) return MMSYSERR_ERROR;
      running_ = true;
    }
    wake();
    return MMSYSERR_NOERROR;
  }

  // Stops capture and hands back the buffer being filled, if it holds anything.
  WaveResult stop() override {
    WaveHeader* partial = nullptr;
    {
      std::unique_lock<std::mutex> lk(lock_);
      if (closed_) return MMSYSERR_INVALHANDLE;
      waitForCallback(lk);
      if (running_) {
        running_ = false;
        snd_pcm_drop(pcm_);
      }
      if (head_ && head_->bytesRecorded > 0) partial = takeHead();
    }
    wake();
    if (partial) callback_(this, WIM_DATA, instance_, partial);
    return MMSYSERR_NOERROR;
  }

  // Stops capture and hands back every queued buffer.
  WaveResult reset() override {
    WaveHeader* returned = nullptr;
    {
      std::unique_lock<std::mutex> lk(lock_);
      if (closed_) return MMSYSERR_INVALHANDLE;
      waitForCallback(lk);
      running_ = false;
      snd_pcm_drop(pcm_);
      returned = head_;
      for (WaveHeader* h = head_; h; h = h->next) h->flags = (h->flags | WHDR_DONE) & ~WHDR_INQUEUE;
      head_ = tail_ = nullptr;
    }
    wake();
    while (returned) {
      WaveHeader* next = returned->next;
      returned->next = nullptr;
      callback_(this, WIM_DATA, instance_, returned);
      returned = next;
    }
    return MMSYSERR_NOERROR;
  }

  WaveResult close() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closed_) return MMSYSERR_INVALHANDLE;
      if (head_) return WAVERR_STILLPLAYING;
    }
    shutdown();
    callback_(this, WIM_CLOSE, instance_, nullptr);
    return MMSYSERR_NOERROR;
  }

private:
  // Tells the capture thread the state changed, wherever it waits (the condition or poll()).
  void wake() {
    cond_.notify_all();
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  // Ends the thread and releases the PCM; safe to call more than once.
  void shutdown() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      closed_ = true;
      quit_ = true;
      running_ = false;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (pcm_) {
      snd_pcm_drop(pcm_);
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
    }
    if (wakeFd_ >= 0) {
      ::close(wakeFd_);
      wakeFd_ = -1;
    }
  }

  // Lock held. Waits until the capture thread is out of the callback (unless this is that thread),
  // so a buffer the callback hands back is queued before stop or reset look at the queue.
  void waitForCallback(std::unique_lock<std::mutex>& lk) {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    idle_.wait(lk, [this] { return !inCallback_; });
  }

  // Lock held. Unlinks the head buffer and marks it done.
  WaveHeader* takeHead() {
    WaveHeader* h = head_;
    head_ = h->next;
    if (!head_) tail_ = nullptr;
    h->next = nullptr;
    h->flags = (h->flags | WHDR_DONE) & ~WHDR_INQUEUE;
    return h;
  }

  void run() {
    std::unique_lock<std::mutex> lk(lock_);
    while (!quit_) {
      if (!running_ || !head_) {
        cond_.wait(lk);
        continue;
      }
      WaveHeader* h = head_;
      uint32_t room = h->bufferLength - h->bytesRecorded;
      snd_pcm_uframes_t frames = room / frameBytes_;
      if (frames > 0) {
        char* dest = h->data + h->bytesRecorded;
        // Some plug-ins report frames they never wrote: what they skip reads as silence.
        std::memset(dest, 0, frames * frameBytes_);
        snd_pcm_sframes_t n = snd_pcm_readi(pcm_, dest, frames);
        if (n == -EAGAIN || n == 0) {
          waitForAudio(lk);
          continue;
        }
        if (n < 0) {
          recover(static_cast<int>(n));
          continue;
        }
        h->bytesRecorded += static_cast<uint32_t>(n) * frameBytes_;
        if (h->bufferLength - h->bytesRecorded >= frameBytes_) continue;
      }
      WaveHeader* full = takeHead();
      inCallback_ = true;
      lk.unlock();
      callback_(this, WIM_DATA, instance_, full);
      lk.lock();
      inCallback_ = false;
      idle_.notify_all();
    }
  }

  // Lock held on entry and exit; released while waiting for the PCM or a wake-up.
  void waitForAudio(std::unique_lock<std::mutex>& lk) {
    int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count < 0) count = 0;
    fds_.resize(static_cast<size_t>(count) + 1);  // allocates on the first wait only
    count = snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(count));
    if (count < 0) count = 0;
    fds_[count] = {wakeFd_, POLLIN, 0};
    lk.unlock();
    int ready = ::poll(fds_.data(), static_cast<nfds_t>(count + 1), kPollTimeoutMs);
    uint64_t drained;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
    lk.lock();
    // Lets plug-ins that poll on timers or pipes consume their events.
    if (ready > 0 && count > 0) {
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), static_cast<unsigned>(count), &revents);
    }
  }

  // Overrun or suspend: prepare and restart. A device that cannot be restarted stops capturing;
  // the caller's stop, reset and close still work.
  void recover(int err) {
    err = snd_pcm_recover(pcm_, err, 1);
    if (err >= 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) err = snd_pcm_start(pcm_);
    if (err < 0) running_ = false;
  }

  snd_pcm_t* pcm_;
  int wakeFd_;
  const uint32_t frameBytes_;
  const WaveInCallback callback_;
  const uintptr_t instance_;
  std::mutex lock_;  // guards the PCM, the queue and the flags below
  std::condition_variable cond_;  // wakes the capture thread
  std::condition_variable idle_;  // the capture thread left the callback
  std::vector<pollfd> fds_;       // capture thread only
  bool inCallback_ = false;
  WaveHeader* head_ = nullptr;
  WaveHeader* tail_ = nullptr;
  bool running_ = false;
  bool closed_ = false;
  bool quit_ = false;
  std::thread thread_;
};

class AlsaWaveInBackend final : public WaveInBackend {
public:
  AlsaWaveInBackend() { snd_lib_error_set_handler(alsaErrorHandler); }

  WaveResult open(std::unique_ptr<WaveInDevice>& device, const WaveFormat& format, WaveInCallback callback,
                  uintptr_t instance) override {
    device.reset();
    // This thread's ALSA words of an earlier call are no cause of this one's failure.
    tlsAlsaDetail[0] = '\0';
    if (!callback) return MMSYSERR_INVALPARAM;
    if (format.formatTag != WAVE_FORMAT_PCM || format.bitsPerSample != 16 || format.channels == 0 ||
        format.blockAlign != format.channels * 2 || format.samplesPerSec == 0)
      return fail(WAVERR_BADFORMAT, "ALSA: unsupported capture format", 0);

    snd_pcm_t* pcm = nullptr;
    int err = 0;
    std::string detail;
    bool opened = false;
    if (g_opensWaiting.fetch_add(1) >= kWaveInAlsaMaxOpensWaiting) {
      g_opensWaiting.fetch_sub(1);
      return fail(MMSYSERR_ALLOCATED,
                  (std::string("ALSA: capture device \"default\" not opened: ") +
                   std::to_string(kWaveInAlsaMaxOpensWaiting) +
                   " earlier opens still wait for it (a file or FIFO it reads that never answers?)")
                      .c_str(),
                  0);
    }
    try {
      opened = openCaptureWithin(pcm, err, detail);
    } catch (const std::system_error&) {  // no thread to be had
      return fail(MMSYSERR_NOMEM, "ALSA: no thread for the capture device's open", 0);
    }
    if (!opened) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", g_openLimitMs.load() / 1000.0);
      return fail(MMSYSERR_ERROR,
                  (std::string("ALSA: capture device \"default\" did not open within ") + limit +
                   " s (a file or FIFO it reads that never answers?)").c_str(),
                  0);
    }
    std::snprintf(tlsAlsaDetail, sizeof tlsAlsaDetail, "%s", detail.c_str());
    if (err < 0) return fail(resultFromErrno(err), "ALSA: cannot open capture device \"default\"", err);
    err = configure(pcm, format);
    if (err < 0) {
      snd_pcm_close(pcm);
      return fail(WAVERR_BADFORMAT, "ALSA: cannot set the capture format", err);
    }
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
      snd_pcm_close(pcm);
      return fail(MMSYSERR_NOMEM, "ALSA: cannot create the capture thread's wake-up", -errno);
    }
    try {
      device = std::make_unique<AlsaWaveInDevice>(pcm, wakeFd, format.blockAlign, callback, instance);
    } catch (const std::system_error&) {  // no thread for the capture: nothing of the device is kept
      ::close(wakeFd);
      snd_pcm_close(pcm);
      return fail(MMSYSERR_NOMEM, "ALSA: no thread for the capture device", 0);
    }
    callback(device.get(), WIM_OPEN, instance, nullptr);
    return MMSYSERR_NOERROR;
  }

  std::string errorText(WaveResult code) override {
    std::lock_guard<std::mutex> guard(lock_);
    std::string text = (code == lastCode_ && !lastCause_.empty()) ? lastCause_ : waveResultText(code);
    if (text.size() > 255) text.resize(255);
    return text;
  }

private:
  WaveResult fail(WaveResult code, const char* what, int err) {
    std::string cause = what;
    if (err < 0) {
      cause += ": ";
      cause += snd_strerror(err);
    }
    if (tlsAlsaDetail[0]) {
      cause += " (";
      cause += tlsAlsaDetail;
      cause += ")";
    }
    std::lock_guard<std::mutex> guard(lock_);
    lastCode_ = code;
    lastCause_ = cause;
    return code;
  }

  std::mutex lock_;
  WaveResult lastCode_ = MMSYSERR_NOERROR;
  std::string lastCause_;
};

}  // namespace

WaveInBackend& waveInAlsaBackend() {
  static NoDestructor<AlsaWaveInBackend> backend;  // never destroyed
  return *backend;
}

unsigned waveInAlsaSetOpenLimitMs(unsigned ms) { return g_openLimitMs.exchange(ms); }

int waveInAlsaOpensWaiting() { return g_opensWaiting.load(); }
