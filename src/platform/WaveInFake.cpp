/*
 * A test double for wave input. The backend keeps a raw pointer to at most one live device, which
 * the device's destructor clears. Device calls and the backend's open share one std::mutex: each
 * appends its name to calls_, then applies the scripted result, then the closed check, and only
 * then acts. The test-side fill, send and failDevice reach the device through that pointer.
 * Callbacks run after the lock is released, so a callback can call back into the device or backend
 * without deadlocking on the non-recursive mutex.
 */
#include "platform/WaveInFake.h"

#include <cstring>
#include <deque>
#include <memory>

// The device of WaveInFake. All state lives under the backend's lock; callbacks run without it.
class WaveInFakeDevice final : public WaveInDevice {
public:
  WaveInFakeDevice(WaveInFake& fake, WaveInCallback callback, uintptr_t instance)
      : fake_(fake), callback_(callback), instance_(instance) {}

  // Clearing the pointer makes deviceAlive, queuedBuffers, fill and send see no device, and lets a
  // later open succeed instead of giving MMSYSERR_ALLOCATED.
  ~WaveInFakeDevice() override {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    fake_.calls_.push_back("destroy");
    fake_.device_ = nullptr;
  }

  WaveResult prepareHeader(WaveHeader* header) override {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    fake_.calls_.push_back("prepare");
    // The call is recorded before this check, so a rejected header still shows as "prepare".
    if (!header || !header->data) return MMSYSERR_INVALPARAM;
    header->flags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  WaveResult addBuffer(WaveHeader* header) override {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    fake_.calls_.push_back("add");
    // adds_ lives in the backend and is not reset by open or setScript. With failAddAt 2, the
    // third addBuffer call returns addResult before any header check, and nothing is queued.
    int index = fake_.adds_++;
    if (index == fake_.script_.failAddAt) return fake_.script_.addResult;
    if (!header || !(header->flags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (closed_) return MMSYSERR_INVALHANDLE;
    header->flags = (header->flags | WHDR_INQUEUE) & ~WHDR_DONE;
    // Zeroed so that stop treats the buffer as empty until something records into it.
    header->bytesRecorded = 0;
    queue_.push_back(header);
    return MMSYSERR_NOERROR;
  }

  WaveResult start() override { return simple("start", fake_.script_.start, [this] { started_ = true; }); }

  // Only the front buffer comes back, and only if it holds recorded bytes. Other buffers stay
  // queued.
  WaveResult stop() override {
    WaveHeader* partial = nullptr;
    WaveResult r = simple("stop", fake_.script_.stop, [&] {
      started_ = false;
      if (!queue_.empty() && queue_.front()->bytesRecorded > 0) partial = takeFront();
    });
    if (partial) callback_(this, WIM_DATA, instance_, partial);
    return r;
  }

  // Every queued buffer comes back, marked done, in the order it was added.
  WaveResult reset() override {
    std::deque<WaveHeader*> returned;
    WaveResult r = simple("reset", fake_.script_.reset, [&] {
      started_ = false;
      while (!queue_.empty()) returned.push_back(takeFront());
    });
    for (WaveHeader* h : returned) callback_(this, WIM_DATA, instance_, h);
    return r;
  }

  WaveResult close() override {
    {
      std::lock_guard<std::mutex> guard(fake_.lock_);
      fake_.calls_.push_back("close");
      // Checks run in this order: scripted failure, already closed, buffers still queued. A device
      // holding buffers must be reset before close succeeds.
      if (fake_.script_.close != MMSYSERR_NOERROR) return fake_.script_.close;
      if (closed_) return MMSYSERR_INVALHANDLE;
      if (!queue_.empty()) return WAVERR_STILLPLAYING;
      closed_ = true;
    }
    callback_(this, WIM_CLOSE, instance_, nullptr);
    return MMSYSERR_NOERROR;
  }

  std::string failure() override {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    return failure_;
  }

  // Backend lock held by the caller.
  WaveHeader* takeFront() {
    // Precondition: the queue is not empty.
    WaveHeader* h = queue_.front();
    queue_.pop_front();
    h->flags = (h->flags | WHDR_DONE) & ~WHDR_INQUEUE;
    return h;
  }

  template <class Fn>
  WaveResult simple(const char* name, WaveResult scripted, Fn&& fn) {
    std::lock_guard<std::mutex> guard(fake_.lock_);
    fake_.calls_.push_back(name);
    // A scripted failure wins over the closed check, and fn runs under the lock only on success.
    if (scripted != MMSYSERR_NOERROR) return scripted;
    if (closed_) return MMSYSERR_INVALHANDLE;
    fn();
    return MMSYSERR_NOERROR;
  }

  WaveInFake& fake_;
  const WaveInCallback callback_;
  const uintptr_t instance_;
  std::deque<WaveHeader*> queue_;
  bool started_ = false;
  bool closed_ = false;
  // Stays empty until failDevice sets it.
  std::string failure_;
};

WaveInFake::WaveInFake() = default;

WaveInFake::~WaveInFake() = default;

WaveResult WaveInFake::open(std::unique_ptr<WaveInDevice>& device, const WaveFormat& format,
                            WaveInCallback callback, uintptr_t instance) {
  // Cleared first, so every failure path leaves the caller holding no device.
  device.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("open");
    // Stored before the scripted check, so lastFormat shows the format of a failed open too.
    format_ = format;
    if (script_.open != MMSYSERR_NOERROR) return script_.open;
    // Only destroying the device clears device_, so a closed but undeleted device still blocks a
    // second open.
    if (device_) return MMSYSERR_ALLOCATED;
    auto created = std::make_unique<WaveInFakeDevice>(*this, callback, instance);
    device_ = created.get();
    device = std::move(created);
  }
  callback(device.get(), WIM_OPEN, instance, nullptr);
  return MMSYSERR_NOERROR;
}

std::string WaveInFake::errorText(WaveResult code) { return std::string("Fake: ") + waveResultText(code); }

void WaveInFake::setScript(const Script& script) {
  std::lock_guard<std::mutex> guard(lock_);
  script_ = script;
}

std::vector<std::string> WaveInFake::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

WaveFormat WaveInFake::lastFormat() const {
  std::lock_guard<std::mutex> guard(lock_);
  return format_;
}

size_t WaveInFake::queuedBuffers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return device_ ? device_->queue_.size() : 0;
}

bool WaveInFake::deviceAlive() const {
  std::lock_guard<std::mutex> guard(lock_);
  return device_ != nullptr;
}

bool WaveInFake::fill(const int16_t* frames, uint32_t frameCount) {
  WaveInFakeDevice* device;
  WaveHeader* h;
  {
    std::lock_guard<std::mutex> guard(lock_);
    device = device_;
    if (!device || !device->started_ || device->queue_.empty()) return false;
    h = device->queue_.front();
    // Each frame is two 16-bit samples, so 4 bytes. For example, 256 frames need 1024 bytes; a
    // 1000-byte buffer gives false and stays queued.
    uint64_t bytes = uint64_t{frameCount} * 4;
    if (bytes > h->bufferLength) return false;
    for (uint32_t i = 0; i < frameCount * 2; ++i) {
      uint16_t v = static_cast<uint16_t>(frames[i]);
      // The low byte goes first whatever the host's byte order, so sample -2 (0xFFFE) becomes
      // bytes 0xFE, 0xFF.
      h->data[2 * i] = static_cast<char>(v & 0xFF);
      h->data[2 * i + 1] = static_cast<char>(v >> 8);
    }
    h->bytesRecorded = static_cast<uint32_t>(bytes);
    device->takeFront();
  }
  device->callback_(device, WIM_DATA, device->instance_, h);
  return true;
}

void WaveInFake::send(uint32_t message) {
  WaveInFakeDevice* device;
  {
    std::lock_guard<std::mutex> guard(lock_);
    device = device_;
  }
  if (device) device->callback_(device, message, device->instance_, nullptr);
}

void WaveInFake::failDevice(const std::string& cause) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!device_) return;
  // Queued buffers stay where they are. fill now returns false until start runs again; the call is
  // not recorded.
  device_->started_ = false;
  device_->failure_ = cause;
}
