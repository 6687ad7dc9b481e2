// The ALSA backend against a configuration of our own: the default PCM reads a raw file over a null
// device, so these run without a sound card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "support/AlsaConfig.h"
#include "platform/WaveIn.h"

namespace {

// Records what the device hands back; tests wait on it.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> messages;
  std::vector<WaveHeader*> returned;

  static void callback(WaveInDevice*, uint32_t message, uintptr_t instance, WaveHeader* header) {
    auto* self = reinterpret_cast<Recorder*>(instance);
    std::lock_guard<std::mutex> guard(self->lock);
    self->messages.push_back(message);
    if (message == WIM_DATA) self->returned.push_back(header);
    self->changed.notify_all();
  }
  bool waitForBuffers(size_t n) {
    std::unique_lock<std::mutex> lk(lock);
    return changed.wait_for(lk, std::chrono::seconds(20), [&] { return returned.size() >= n; });
  }
};

struct Buffer {
  std::vector<char> bytes = std::vector<char>(1024, 'x');
  WaveHeader header;
  Buffer() {
    header.data = bytes.data();
    header.bufferLength = 1024;
  }
  int16_t sample(int i) const {
    return static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
};

class WaveInAlsa : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::absolute("alsa-backend");
    std::filesystem::create_directories(dir);
    infile = (dir / "in.raw").string();
    std::ofstream out(infile, std::ios::binary);
    for (int i = 0; i < 3 * 256; ++i) {
      int16_t frame[2] = {static_cast<int16_t>(i), static_cast<int16_t>(-i)};
      out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
    out.close();
    config = std::make_unique<AlsaConfig>((dir / "asound.conf").string(), AlsaConfig::fileCapture(infile));
  }
  void TearDown() override { config.reset(); }

  WaveResult open(std::unique_ptr<WaveInDevice>& device, WaveFormat format = WaveFormat()) {
    return waveInAlsaBackend().open(device, format, &Recorder::callback, reinterpret_cast<uintptr_t>(&recorder));
  }

  std::filesystem::path dir;
  std::string infile;
  std::unique_ptr<AlsaConfig> config;
  Recorder recorder;
};

}  // namespace

TEST_F(WaveInAlsa, FillsQueuedBuffersInOrder) {
  std::unique_ptr<WaveInDevice> device;
  ASSERT_EQ(open(device), MMSYSERR_NOERROR) << waveInAlsaBackend().errorText(MMSYSERR_ERROR);
  ASSERT_TRUE(device);
  Buffer buffers[3];
  for (Buffer& b : buffers) {
    ASSERT_EQ(device->prepareHeader(&b.header), MMSYSERR_NOERROR);
    ASSERT_EQ(device->addBuffer(&b.header), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(device->addBuffer(&buffers[0].header), WAVERR_STILLPLAYING);  // already queued
  ASSERT_EQ(device->start(), MMSYSERR_NOERROR);
  ASSERT_TRUE(recorder.waitForBuffers(3));
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.messages.front(), WIM_OPEN);
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ(recorder.returned[b], &buffers[b].header);
      EXPECT_EQ(buffers[b].header.bytesRecorded, 1024u);
      EXPECT_TRUE(buffers[b].header.flags & WHDR_DONE);
      EXPECT_FALSE(buffers[b].header.flags & WHDR_INQUEUE);
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(buffers[b].sample(2 * i), b * 256 + i);
        ASSERT_EQ(buffers[b].sample(2 * i + 1), -(b * 256 + i));
      }
    }
  }
  EXPECT_EQ(device->stop(), MMSYSERR_NOERROR);
  EXPECT_EQ(device->reset(), MMSYSERR_NOERROR);
  EXPECT_EQ(device->close(), MMSYSERR_NOERROR);
  EXPECT_EQ(recorder.messages.back(), WIM_CLOSE);
  EXPECT_EQ(device->start(), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(device->close(), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveInAlsa, CloseRefusesWhileBuffersAreQueuedAndResetHandsThemBack) {
  std::unique_ptr<WaveInDevice> device;
  ASSERT_EQ(open(device), MMSYSERR_NOERROR);
  Buffer buffers[2];
  EXPECT_EQ(device->addBuffer(&buffers[0].header), WAVERR_UNPREPARED);
  for (Buffer& b : buffers) {
    device->prepareHeader(&b.header);
    ASSERT_EQ(device->addBuffer(&b.header), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(device->stop(), MMSYSERR_NOERROR);  // never started: nothing to hand back
  EXPECT_EQ(device->close(), WAVERR_STILLPLAYING);
  EXPECT_EQ(device->reset(), MMSYSERR_NOERROR);
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    ASSERT_EQ(recorder.returned.size(), 2u);
    EXPECT_EQ(recorder.returned[0], &buffers[0].header);
    EXPECT_EQ(recorder.returned[1], &buffers[1].header);
  }
  EXPECT_EQ(buffers[1].header.bytesRecorded, 0u);
  EXPECT_TRUE(buffers[1].header.flags & WHDR_DONE);
  EXPECT_EQ(device->close(), MMSYSERR_NOERROR);
}

// A callback that hands every buffer straight back (as the sound source does) while the caller
// shuts down: once stop and reset return, no callback is still under way to re-queue a buffer, so
// close always succeeds.
TEST_F(WaveInAlsa, ShutdownWhileTheCallbackRequeuesBuffers) {
  struct Requeuer {
    std::atomic<bool> capturing{true};
    std::atomic<int> buffers{0};
    static void callback(WaveInDevice* device, uint32_t message, uintptr_t instance, WaveHeader* header) {
      auto* self = reinterpret_cast<Requeuer*>(instance);
      if (message != WIM_DATA || !self->capturing) return;
      ++self->buffers;
      std::this_thread::yield();  // widen the window between the check and the re-queue
      device->addBuffer(header);
    }
  };
  for (int round = 0; round < 20; ++round) {
    Requeuer requeuer;
    std::unique_ptr<WaveInDevice> device;
    ASSERT_EQ(waveInAlsaBackend().open(device, WaveFormat(), &Requeuer::callback, reinterpret_cast<uintptr_t>(&requeuer)),
              MMSYSERR_NOERROR);
    Buffer buffers[4];
    for (Buffer& b : buffers) {
      device->prepareHeader(&b.header);
      device->addBuffer(&b.header);
    }
    ASSERT_EQ(device->start(), MMSYSERR_NOERROR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requeuer.buffers < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(requeuer.buffers, 20);
    requeuer.capturing = false;
    EXPECT_EQ(device->stop(), MMSYSERR_NOERROR);
    EXPECT_EQ(device->reset(), MMSYSERR_NOERROR);
    ASSERT_EQ(device->close(), MMSYSERR_NOERROR) << round;
  }
}

// Deleting a capturing device without stop or close still ends its thread and frees the PCM.
TEST_F(WaveInAlsa, DestroyWhileCapturing) {
  std::unique_ptr<WaveInDevice> device;
  ASSERT_EQ(open(device), MMSYSERR_NOERROR);
  Buffer buffer;
  device->prepareHeader(&buffer.header);
  device->addBuffer(&buffer.header);
  ASSERT_EQ(device->start(), MMSYSERR_NOERROR);
  device.reset();
}

TEST_F(WaveInAlsa, RefusesFormatsItCannotCapture) {
  std::unique_ptr<WaveInDevice> device;
  WaveFormat eightBit;
  eightBit.bitsPerSample = 8;
  eightBit.blockAlign = 2;
  EXPECT_EQ(open(device, eightBit), WAVERR_BADFORMAT);
  EXPECT_FALSE(device);
  EXPECT_EQ(waveInAlsaBackend().errorText(WAVERR_BADFORMAT), "ALSA: unsupported capture format");
}

TEST_F(WaveInAlsa, MissingDeviceNamesTheCause) {
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "none.conf").string(), "# nothing\n");
  std::unique_ptr<WaveInDevice> device;
  WaveResult r = open(device);
  EXPECT_NE(r, MMSYSERR_NOERROR);
  EXPECT_FALSE(device);
  std::string text = waveInAlsaBackend().errorText(r);
  EXPECT_EQ(text.rfind("ALSA: cannot open capture device \"default\": ", 0), 0u) << text;
  EXPECT_LE(text.size(), 255u);
  EXPECT_EQ(waveResultText(WAVERR_STILLPLAYING), std::string("Buffers are still in the queue."));
}

// A refused format after a failed open says only its own cause, none of the earlier open's.
TEST_F(WaveInAlsa, ARefusedFormatAfterAFailedOpenSaysOnlyItsOwnCause) {
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "none.conf").string(), "# nothing\n");
  std::unique_ptr<WaveInDevice> device;
  const WaveResult missing = open(device);
  ASSERT_NE(missing, MMSYSERR_NOERROR);
  const std::string first = waveInAlsaBackend().errorText(missing);
  ASSERT_NE(first.find(" ("), std::string::npos) << "the failed open names ALSA's own words: " << first;
  WaveFormat eightBit;
  eightBit.bitsPerSample = 8;
  eightBit.blockAlign = 2;
  EXPECT_EQ(open(device, eightBit), WAVERR_BADFORMAT);
  EXPECT_EQ(waveInAlsaBackend().errorText(WAVERR_BADFORMAT), "ALSA: unsupported capture format");
}

// A capture device whose open never returns (the file plug-in reading a FIFO no one writes) is
// given up after the open limit with a cause that says so; the open goes on unseen and is closed
// when it ends (here once the FIFO gets a writer). An alarm ends a regression instead of hanging.
TEST_F(WaveInAlsa, AnOpenThatNeverReturnsIsGivenUp) {
  const std::string fifo = (dir / "in.fifo").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "fifo.conf").string(), AlsaConfig::fileCapture(fifo));
  const unsigned before = waveInAlsaSetOpenLimitMs(200);
  alarm(20);
  std::unique_ptr<WaveInDevice> device;
  const WaveResult r = open(device);
  alarm(0);
  waveInAlsaSetOpenLimitMs(before);
  EXPECT_NE(r, MMSYSERR_NOERROR);
  EXPECT_FALSE(device);
  EXPECT_EQ(waveInAlsaBackend().errorText(r),
            "ALSA: capture device \"default\" did not open within 0.2 s (a file or FIFO it reads that never answers?)");
  // A writer lets the abandoned open end; it closes what it opened.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(writer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // not asserted: lets the open end first
  if (writer >= 0) ::close(writer);
  // The backend still opens a device that answers.
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "asound.conf").string(), AlsaConfig::fileCapture(infile));
  EXPECT_EQ(open(device), MMSYSERR_NOERROR);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->close(), MMSYSERR_NOERROR);
}

// While it lives no new thread can be made: every new thread's stack is too large to map.
struct NoNewThreads {
  NoNewThreads() {
    pthread_getattr_default_np(&saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 46);
    set = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }
  static bool inForce() {
    try {
      std::thread([] {}).join();
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  }
  pthread_attr_t saved;
  bool set = false;
};

std::set<std::string> entriesOf(const char* folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// True once no open of the backend waits for the device any more (bounded: 20 s).
bool noOpenWaits() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waveInAlsaOpensWaiting() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return waveInAlsaOpensWaiting() == 0;
}

// Opens given up on a device that hangs keep their threads waiting, at most
// kWaveInAlsaMaxOpensWaiting of them: the next open fails at once, saying so, and makes no thread.
// Once the device answers they end, closing what they opened, and opens work again.
TEST_F(WaveInAlsa, OpensGivenUpOnAHangingDeviceAreCapped) {
  ASSERT_TRUE(noOpenWaits()) << "an earlier test's open still waits";
  const std::string fifo = (dir / "hang.fifo").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "hang.conf").string(), AlsaConfig::fileCapture(fifo));
  const unsigned before = waveInAlsaSetOpenLimitMs(50);
  alarm(20);
  std::unique_ptr<WaveInDevice> device;
  for (int i = 0; i < kWaveInAlsaMaxOpensWaiting; ++i) {
    const WaveResult r = open(device);
    EXPECT_EQ(r, MMSYSERR_ERROR) << "open " << i;
    EXPECT_EQ(waveInAlsaOpensWaiting(), i + 1);
  }
  const std::set<std::string> threadsBefore = entriesOf("/proc/self/task");
  const WaveResult refused = open(device);
  EXPECT_EQ(entriesOf("/proc/self/task"), threadsBefore) << "no thread for a refused open";
  alarm(0);
  waveInAlsaSetOpenLimitMs(before);
  EXPECT_EQ(refused, MMSYSERR_ALLOCATED);
  EXPECT_FALSE(device);
  EXPECT_EQ(waveInAlsaOpensWaiting(), kWaveInAlsaMaxOpensWaiting);
  EXPECT_EQ(waveInAlsaBackend().errorText(refused),
            "ALSA: capture device \"default\" not opened: " + std::to_string(kWaveInAlsaMaxOpensWaiting) +
                " earlier opens still wait for it (a file or FIFO it reads that never answers?)");
  // A writer lets every waiting open end.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(noOpenWaits());
  ::close(writer);
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "asound.conf").string(), AlsaConfig::fileCapture(infile));
  EXPECT_EQ(open(device), MMSYSERR_NOERROR);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->close(), MMSYSERR_NOERROR);
}

// An open that gets no thread, for the device's open or for the capture that follows it, fails
// with MMSYSERR_NOMEM and says why instead of throwing out of the backend; it keeps no file open,
// and the next open works.
TEST_F(WaveInAlsa, AnOpenWithoutAThreadFailsWithNoMemory) {
  {
    NoNewThreads noThreads;
    ASSERT_TRUE(noThreads.set);
    if (!NoNewThreads::inForce()) GTEST_SKIP() << "this system makes threads of any stack size";
  }
  // The capture's thread: the device's open reads a FIFO, which lets this test's helper stop new
  // threads once the open's thread exists and before the open returns.
  const std::string fifo = (dir / "capture.fifo").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    const char* what;
    bool afterTheOpensThread;
    const char* said;
  } cases[] = {
      {"no thread for the open", false, "ALSA: no thread for the capture device's open"},
      {"no thread for the capture", true, "ALSA: no thread for the capture device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config.reset();
    config = std::make_unique<AlsaConfig>((dir / "fifo.conf").string(), AlsaConfig::fileCapture(c.afterTheOpensThread ? fifo : infile));
    const std::set<std::string> filesBefore = entriesOf("/proc/self/fd");
    std::unique_ptr<WaveInDevice> device;
    WaveResult result = MMSYSERR_NOERROR;
    if (!c.afterTheOpensThread) {
      NoNewThreads noThreads;
      result = open(device);
    } else {
      std::mutex lock;
      std::condition_variable changed;
      bool opened = false;
      std::set<std::string> threadsBefore = entriesOf("/proc/self/task");
      std::thread helper([&] {
        threadsBefore.insert(std::to_string(::gettid()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool newThread = false;
        while (!newThread && std::chrono::steady_clock::now() < deadline) {
          for (const std::string& t : entriesOf("/proc/self/task")) newThread = newThread || !threadsBefore.count(t);
          std::this_thread::yield();
        }
        NoNewThreads noThreads;
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        std::unique_lock<std::mutex> lk(lock);
        changed.wait(lk, [&] { return opened; });
        if (writer >= 0) ::close(writer);
      });
      try {
        result = open(device);
      } catch (const std::system_error& e) {
        ADD_FAILURE() << "escaped the open: " << e.what();
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        opened = true;
      }
      changed.notify_all();
      helper.join();
    }
    EXPECT_EQ(result, MMSYSERR_NOMEM);
    EXPECT_FALSE(device);
    EXPECT_EQ(waveInAlsaBackend().errorText(MMSYSERR_NOMEM), c.said);
    EXPECT_EQ(entriesOf("/proc/self/fd"), filesBefore) << "nothing kept open";
  }
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "asound.conf").string(), AlsaConfig::fileCapture(infile));
  std::unique_ptr<WaveInDevice> device;
  ASSERT_EQ(open(device), MMSYSERR_NOERROR) << "threads again: the next open works";
  EXPECT_EQ(device->close(), MMSYSERR_NOERROR);
}

// A device that delivers and then stops delivering (the file plug-in reading a FIFO whose writer
// stays open and silent, so a read waits in the plug-in for good): stop, reset and close each come
// back at once, reset hands back every queued buffer, and no callback comes after close. The read
// still under way is left to end on its own (counted among the waiting opens until it does) and
// closes the device then. A call that does not come back fails the test after its bound; the
// writer's data then lets it end.
TEST_F(WaveInAlsa, StopResetAndCloseComeBackFromADeviceThatStalls) {
  ASSERT_TRUE(noOpenWaits()) << "an earlier test's open still waits";
  const std::string fifo = (dir / "stall.fifo").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // open for good, so the device opens
  ASSERT_GE(writer, 0);
  const std::vector<char> twoBlocks(2 * 1024, 0);
  ASSERT_EQ(::write(writer, twoBlocks.data(), twoBlocks.size()), static_cast<ssize_t>(twoBlocks.size()));
  config.reset();
  config = std::make_unique<AlsaConfig>((dir / "stall.conf").string(), AlsaConfig::fileCapture(fifo));
  std::unique_ptr<WaveInDevice> device;
  ASSERT_EQ(open(device), MMSYSERR_NOERROR) << waveInAlsaBackend().errorText(MMSYSERR_ERROR);
  Buffer buffers[4];
  for (Buffer& b : buffers) {
    device->prepareHeader(&b.header);
    ASSERT_EQ(device->addBuffer(&b.header), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(device->start(), MMSYSERR_NOERROR);
  ASSERT_TRUE(recorder.waitForBuffers(2));  // what was written; then the read waits for more

  // Runs one call of the device on a thread of its own, bounded; on overrun the writer's data
  // frees the read the call waits behind.
  const auto within = [&](const char* what, const std::function<WaveResult()>& call) {
    std::promise<WaveResult> answer;
    std::future<WaveResult> answered = answer.get_future();
    std::thread caller([&] { answer.set_value(call()); });
    const bool inTime = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << what << " waited for the stalled read";
    const std::vector<char> more(64 * 1024, 0);
    while (!inTime && answered.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      [[maybe_unused]] ssize_t n = ::write(writer, more.data(), more.size());
    caller.join();
    return answered.get();
  };
  EXPECT_EQ(within("stop", [&] { return device->stop(); }), MMSYSERR_NOERROR);
  EXPECT_EQ(within("reset", [&] { return device->reset(); }), MMSYSERR_NOERROR);
  size_t seenAtClose = 0;
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.returned.size(), 4u) << "reset hands back the two buffers still queued";
  }
  EXPECT_EQ(within("close", [&] { return device->close(); }), MMSYSERR_NOERROR);
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.messages.back(), WIM_CLOSE);
    seenAtClose = recorder.messages.size();
  }
  device.reset();
  EXPECT_EQ(waveInAlsaOpensWaiting(), 1) << "the read left behind counts among the waiting opens";
  // The writer's end lets the read under way end; it closes the device and calls no one.
  ::close(writer);
  EXPECT_TRUE(noOpenWaits()) << "the read left behind ends with its device";
  std::lock_guard<std::mutex> guard(recorder.lock);
  EXPECT_EQ(recorder.messages.size(), seenAtClose);
}
