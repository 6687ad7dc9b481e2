// ALSA backend of the wave input: PCM "default", interleaved S16_LE, opened non-blocking. One
// capture thread per device fills the queued buffers in order and hands each full one back through
// the callback. The thread reads and waits for audio (poll(), woken early by an eventfd when the
// caller changes the state) without the device's lock, so stop, reset and close from the caller's
// thread never wait on the hardware, even when a plug-in blocks inside a read that was to be
// non-blocking (the file plug-in reading a FIFO that stays silent).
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

// What the capture thread shares with its device. Every PCM call is made either by the capture
// thread with `lock` released (`pcmBusy` set meanwhile) or by the caller under `lock` while the
// thread is in none; the caller's buffers are written only under `lock`. So no call of the caller
// waits for a read, however long the read takes. The thread keeps this alive: a device closed while
// a read never comes back (a plug-in that blocks inside it) leaves the thread to end when the read
// does, and it then closes the PCM itself.
struct AlsaCapture {
  AlsaCapture(snd_pcm_t* pcm, int wakeFd, uint32_t frameBytes, WaveInCallback callback, uintptr_t instance)
      : pcm(pcm), wakeFd(wakeFd), frameBytes(frameBytes), callback(callback), instance(instance),
        scratch(size_t{kBufferFrames} * frameBytes) {}

  snd_pcm_t* pcm;
  int wakeFd;  // -1 once closed
  const uint32_t frameBytes;
  const WaveInCallback callback;
  const uintptr_t instance;
  WaveInDevice* device = nullptr;  // the callback's first argument; not called once closed
  std::mutex lock;                 // guards everything below, and `pcm` while the thread is in no call
  std::condition_variable cond;    // wakes the capture thread
  std::condition_variable idle;    // the capture thread left the callback, or ended
  std::vector<char> scratch;       // capture thread only: where reads land before a buffer takes them
  std::vector<pollfd> fds;         // capture thread only
  bool inCallback = false;
  bool pcmBusy = false;      // the capture thread is in a PCM call, without the lock
  bool dropPending = false;  // a stop or reset came while it was: the thread drops the PCM after
  uint64_t epoch = 0;        // advanced by every stop, reset and close: a read begun before is dropped
  WaveHeader* head = nullptr;
  WaveHeader* tail = nullptr;
  bool running = false;
  bool closed = false;
  bool quit = false;
  bool ended = false;      // the thread is done
  bool abandoned = false;  // the device is gone: the thread closes the PCM as it ends
  std::string failure;     // why capture ended by itself

  // Lock held. Tells the capture thread the state changed, wherever it waits (the condition or poll()).
  void wake() {
    cond.notify_all();
    if (wakeFd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // Lock held. Drops the PCM now, or has the capture thread drop it once its call comes back.
  void drop() {
    if (pcmBusy)
      dropPending = true;
    else
      snd_pcm_drop(pcm);
  }

  // Lock held. Unlinks the head buffer and marks it done.
  WaveHeader* takeHead() {
    WaveHeader* h = head;
    head = h->next;
    if (!head) tail = nullptr;
    h->next = nullptr;
    h->flags = (h->flags | WHDR_DONE) & ~WHDR_INQUEUE;
    return h;
  }

  // Releases the PCM and the wake-up; the thread is done with them.
  void release() {
    if (pcm) {
      snd_pcm_drop(pcm);
      snd_pcm_close(pcm);
      pcm = nullptr;
    }
    if (wakeFd >= 0) {
      ::close(wakeFd);
      wakeFd = -1;
    }
  }

  void run();
  void readOnce(std::unique_lock<std::mutex>& lk);
};

// The capture thread: fills the head buffer from the PCM and hands each full one back.
void AlsaCapture::run() {
  std::unique_lock<std::mutex> lk(lock);
  while (!quit) {
    if (dropPending) {
      // A stop or reset came during the last call; a start since then begins anew.
      dropPending = false;
      const bool restart = running;
      pcmBusy = true;
      lk.unlock();
      snd_pcm_drop(pcm);
      int err = restart ? snd_pcm_prepare(pcm) : 0;
      if (restart && err >= 0) err = snd_pcm_start(pcm);
      lk.lock();
      pcmBusy = false;
      if (err < 0 && running) {
        running = false;
        failure = std::string("ALSA: capture did not restart: ") + snd_strerror(err);
      }
      continue;
    }
    if (!running || !head) {
      cond.wait(lk);
      continue;
    }
    WaveHeader* h = head;
    if (h->bufferLength - h->bytesRecorded >= frameBytes) {
      readOnce(lk);
      continue;
    }
    WaveHeader* full = takeHead();
    inCallback = true;
    lk.unlock();
    callback(device, WIM_DATA, instance, full);
    lk.lock();
    inCallback = false;
    idle.notify_all();
  }
  if (abandoned) {
    // The device went while a call of this thread did not come back: what it left is ours.
    release();
    lk.unlock();
    g_opensWaiting.fetch_sub(1);
    return;
  }
  ended = true;
  idle.notify_all();
}

// Lock held on entry and exit. One read into the scratch buffer without the lock (waiting in poll()
// when nothing is there yet); what it got goes into the head buffer unless a stop, reset or close
// came meanwhile.
void AlsaCapture::readOnce(std::unique_lock<std::mutex>& lk) {
  WaveHeader* h = head;
  const uint64_t began = epoch;
  snd_pcm_uframes_t frames = (h->bufferLength - h->bytesRecorded) / frameBytes;
  if (frames > kBufferFrames) frames = kBufferFrames;
  pcmBusy = true;
  lk.unlock();
  // Some plug-ins report frames they never wrote: what they skip reads as silence.
  std::memset(scratch.data(), 0, frames * frameBytes);
  snd_pcm_sframes_t n = snd_pcm_readi(pcm, scratch.data(), frames);
  int recovered = 0;
  if (n == -EAGAIN || n == 0) {
    int count = snd_pcm_poll_descriptors_count(pcm);
    if (count < 0) count = 0;
    fds.resize(static_cast<size_t>(count) + 1);  // allocates on the first wait only
    count = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
    if (count < 0) count = 0;
    fds[count] = {wakeFd, POLLIN, 0};  // closed only by this thread, or after it ended
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(count + 1), kPollTimeoutMs);
    uint64_t drained;
    [[maybe_unused]] ssize_t r = ::read(wakeFd, &drained, sizeof drained);
    // Lets plug-ins that poll on timers or pipes consume their events.
    if (ready > 0 && count > 0) {
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(count), &revents);
    }
    n = 0;
  } else if (n < 0) {
    // Overrun or suspend: prepare and restart. Anything else (the device gone, an I/O error) ends
    // the capture; the caller's stop, reset and close still work.
    recovered = snd_pcm_recover(pcm, static_cast<int>(n), 1);
    if (recovered >= 0 && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) recovered = snd_pcm_start(pcm);
  }
  lk.lock();
  pcmBusy = false;
  if (quit || dropPending || epoch != began || head != h || !running) return;  // stopped meanwhile
  if (n < 0) {
    if (recovered < 0) {
      running = false;
      failure = std::string("ALSA: capture stopped: ") + snd_strerror(static_cast<int>(n));
    }
    return;
  }
  std::memcpy(h->data + h->bytesRecorded, scratch.data(), static_cast<size_t>(n) * frameBytes);
  h->bytesRecorded += static_cast<uint32_t>(n) * frameBytes;
}

// How long close waits for the capture thread to end before leaving it to end on its own.
constexpr auto kThreadEndWait = std::chrono::milliseconds(50);

class AlsaWaveInDevice final : public WaveInDevice {
public:
  AlsaWaveInDevice(snd_pcm_t* pcm, int wakeFd, uint32_t frameBytes, WaveInCallback callback, uintptr_t instance)
      : c_(std::make_shared<AlsaCapture>(pcm, wakeFd, frameBytes, callback, instance)) {
    c_->device = this;
    thread_ = std::thread([c = c_] { c->run(); });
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
    std::lock_guard<std::mutex> guard(c_->lock);
    if (c_->closed) return MMSYSERR_INVALHANDLE;
    if (header->flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->flags = (header->flags | WHDR_INQUEUE) & ~WHDR_DONE;
    header->bytesRecorded = 0;
    header->next = nullptr;
    if (c_->tail)
      c_->tail->next = header;
    else
      c_->head = header;
    c_->tail = header;
    c_->wake();
    return MMSYSERR_NOERROR;
  }

  WaveResult start() override {
    std::lock_guard<std::mutex> guard(c_->lock);
    if (c_->closed) return MMSYSERR_INVALHANDLE;
    if (c_->running) return MMSYSERR_NOERROR;
    if (!c_->pcmBusy) {
      int err = 0;
      if (snd_pcm_state(c_->pcm) != SND_PCM_STATE_PREPARED) err = snd_pcm_prepare(c_->pcm);
      if (err >= 0) err = snd_pcm_start(c_->pcm);
      if (err < 0) return MMSYSERR_ERROR;
    } else {
      c_->dropPending = true;  // a call of an earlier run is still out: the thread restarts after it
    }
    c_->running = true;
    c_->failure.clear();
    c_->wake();
    return MMSYSERR_NOERROR;
  }

  // Stops capture and hands back the buffer being filled, if it holds anything.
  WaveResult stop() override {
    WaveHeader* partial = nullptr;
    {
      std::unique_lock<std::mutex> lk(c_->lock);
      if (c_->closed) return MMSYSERR_INVALHANDLE;
      waitForCallback(lk);
      ++c_->epoch;
      if (c_->running) {
        c_->running = false;
        c_->drop();
      }
      if (c_->head && c_->head->bytesRecorded > 0) partial = c_->takeHead();
      c_->wake();
    }
    if (partial) c_->callback(this, WIM_DATA, c_->instance, partial);
    return MMSYSERR_NOERROR;
  }

  // Stops capture and hands back every queued buffer.
  WaveResult reset() override {
    WaveHeader* returned = nullptr;
    {
      std::unique_lock<std::mutex> lk(c_->lock);
      if (c_->closed) return MMSYSERR_INVALHANDLE;
      waitForCallback(lk);
      ++c_->epoch;
      c_->running = false;
      c_->drop();
      returned = c_->head;
      for (WaveHeader* h = c_->head; h; h = h->next) h->flags = (h->flags | WHDR_DONE) & ~WHDR_INQUEUE;
      c_->head = c_->tail = nullptr;
      c_->wake();
    }
    while (returned) {
      WaveHeader* next = returned->next;
      returned->next = nullptr;
      c_->callback(this, WIM_DATA, c_->instance, returned);
      returned = next;
    }
    return MMSYSERR_NOERROR;
  }

  WaveResult close() override {
    {
      std::lock_guard<std::mutex> guard(c_->lock);
      if (c_->closed) return MMSYSERR_INVALHANDLE;
      if (c_->head) return WAVERR_STILLPLAYING;
    }
    shutdown();
    c_->callback(this, WIM_CLOSE, c_->instance, nullptr);
    return MMSYSERR_NOERROR;
  }

  std::string failure() override {
    std::lock_guard<std::mutex> guard(c_->lock);
    return c_->failure;
  }

private:
  // Ends the thread and releases the PCM; safe to call more than once. A thread whose PCM call does
  // not come back within kThreadEndWait is left to end on its own: it counts among the opens that
  // wait for the device (so a device that hangs cannot gather threads) and releases the PCM itself.
  void shutdown() {
    std::unique_lock<std::mutex> lk(c_->lock);
    if (!thread_.joinable()) return;
    c_->closed = true;
    c_->quit = true;
    c_->running = false;
    ++c_->epoch;
    c_->wake();
    waitForCallback(lk);
    if (!c_->idle.wait_for(lk, kThreadEndWait, [this] { return c_->ended; })) {
      c_->abandoned = true;
      g_opensWaiting.fetch_add(1);
      c_->device = nullptr;
      lk.unlock();
      thread_.detach();
      return;
    }
    lk.unlock();
    thread_.join();
    c_->release();
  }

  // Lock held. Waits until the capture thread is out of the callback (unless this is that thread),
  // so a buffer the callback hands back is queued before stop or reset look at the queue.
  void waitForCallback(std::unique_lock<std::mutex>& lk) {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    c_->idle.wait(lk, [this] { return !c_->inCallback; });
  }

  std::shared_ptr<AlsaCapture> c_;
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
