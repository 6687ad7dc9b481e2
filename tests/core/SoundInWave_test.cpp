#include "core/SoundInWave.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/WaveInFake.h"
#include "support/AlsaConfig.h"
#include "support/LogCapture.h"

namespace {

std::vector<int16_t> framesFrom(int start, int count) {
  std::vector<int16_t> f;
  for (int i = 0; i < count; ++i) {
    f.push_back(static_cast<int16_t>(start + i));
    f.push_back(static_cast<int16_t>(-(start + i)));
  }
  return f;
}

}  // namespace

TEST(SndIn_WaveIn, CapturesThroughTheBackendAndClosesInOrder) {
  LogCapture log;
  WaveInFake fake;
  {
    SndIn_WaveIn wave(fake);
    EXPECT_TRUE(wave.ok);
    EXPECT_TRUE(SndIn_WaveIn::waveInCapturing);
    WaveFormat f = fake.lastFormat();
    EXPECT_EQ(f.formatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.samplesPerSec, 44100u);
    EXPECT_EQ(f.avgBytesPerSec, 176400u);
    EXPECT_EQ(f.blockAlign, 4);
    EXPECT_EQ(f.bitsPerSample, 16);
    EXPECT_EQ(fake.queuedBuffers(), 16u);
    EXPECT_TRUE(log.contains("    : WaveIn Started"));

    fake.send(WIM_OPEN);  // notifications are ignored
    fake.send(WIM_CLOSE);
    EXPECT_EQ(wave.count(), 0);

    auto frames = framesFrom(1000, 256);
    ASSERT_TRUE(fake.fill(frames.data(), 256));
    EXPECT_EQ(fake.queuedBuffers(), 16u);  // handed straight back
    auto b = wave.pop();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->left[0], 1000);
    EXPECT_EQ(b->right[0], -1000);
    EXPECT_EQ(b->left[255], 1255);
    EXPECT_EQ(b->right[255], -1255);
  }
  std::vector<std::string> expected = {"open"};
  for (int i = 0; i < 16; ++i) {
    expected.push_back("prepare");
    expected.push_back("add");
  }
  expected.insert(expected.end(), {"start", "add", "stop", "reset", "close", "destroy"});
  EXPECT_EQ(fake.calls(), expected);
  EXPECT_TRUE(log.contains("    : Closed Wave Input"));
  EXPECT_FALSE(SndIn_WaveIn::waveInCapturing);
}

// A buffer handed back half full (as at a stop) carries silence after what was recorded, never
// the samples its previous round left in it.
TEST(SndIn_WaveIn, PartlyFilledBufferCarriesNoStaleSamples) {
  WaveInFake fake;
  SndIn_WaveIn wave(fake);
  // Round 1 fills every buffer with 7s; round 2 records 100 frames into the first one.
  std::vector<int16_t> sevens(512, 7);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(fake.fill(sevens.data(), 256));
  while (wave.pop()) {
  }
  auto frames = framesFrom(1, 100);
  ASSERT_TRUE(fake.fill(frames.data(), 100));
  ASSERT_TRUE(fake.fill(frames.data(), 0));  // nothing recorded: no block
  ASSERT_EQ(wave.count(), 1);
  auto b = wave.pop();
  EXPECT_EQ(b->left[99], 100);
  EXPECT_EQ(b->right[99], -100);
  for (int i = 100; i < 256; ++i) ASSERT_TRUE(b->left[i] == 0 && b->right[i] == 0) << i;
}

TEST(SndIn_WaveIn, OpenFailureIsLoggedAndStopFailsAtShutdown) {
  LogCapture log;
  WaveInFake fake;
  WaveInFake::Script script;
  script.open = MMSYSERR_BADDEVICEID;
  fake.setScript(script);
  {
    SndIn_WaveIn wave(fake);
    EXPECT_FALSE(wave.ok);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warn: Failed to open waveform input device - 'Fake: The specified device identifier is out of range.'",
                               "OSD : Failed to open waveform input device"}));
  }
  // The stop of a device that never opened fails; a line beside says there was nothing to stop.
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "warn: Couldn't stop wave device input");
  EXPECT_EQ(lines[3], "    : SoundIn - the capture device never opened: nothing was capturing, nothing to stop");
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"open"}));
}

TEST(SndIn_WaveIn, BufferFailureLeavesTheSourceUnusable) {
  LogCapture log;
  WaveInFake fake;
  WaveInFake::Script script;
  script.failAddAt = 3;
  fake.setScript(script);
  {
    SndIn_WaveIn wave(fake);
    EXPECT_FALSE(wave.ok);
    EXPECT_FALSE(SndIn_WaveIn::waveInCapturing);
    EXPECT_TRUE(log.contains("warn: Couldn't insert wave buffer into Queue"));
    EXPECT_EQ(fake.queuedBuffers(), 3u);
  }
  // The three queued buffers are returned by the reset, so the close succeeds.
  EXPECT_TRUE(log.contains("    : Closed Wave Input"));
  EXPECT_FALSE(fake.deviceAlive());
}

TEST(SndIn_WaveIn, StartFailureKeepsOk) {
  LogCapture log;
  WaveInFake fake;
  WaveInFake::Script script;
  script.start = MMSYSERR_ERROR;
  fake.setScript(script);
  SndIn_WaveIn wave(fake);
  EXPECT_TRUE(wave.ok);
  EXPECT_TRUE(log.contains("warn: Couldn't start waveform input"));
  EXPECT_FALSE(log.contains("    : WaveIn Started"));
}

// Each shutdown step is tried even when an earlier one fails; the first failure is the one
// reported, and the device is always destroyed.
TEST(SndIn_WaveIn, ShutdownTriesEveryStep) {
  struct Case {
    WaveResult stop, reset, close;
    const char* message;
  };
  const Case cases[] = {
      {MMSYSERR_ERROR, MMSYSERR_NOERROR, MMSYSERR_NOERROR, "warn: Couldn't stop wave device input"},
      {MMSYSERR_NOERROR, MMSYSERR_ERROR, MMSYSERR_NOERROR, "warn: Couldn't reset wave device"},
      {MMSYSERR_NOERROR, MMSYSERR_NOERROR, MMSYSERR_ERROR, "warn: Couldn't close wave device"},
      {MMSYSERR_ERROR, MMSYSERR_ERROR, MMSYSERR_ERROR, "warn: Couldn't stop wave device input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    WaveInFake fake;
    {
      SndIn_WaveIn wave(fake);
      WaveInFake::Script script;
      script.stop = c.stop;
      script.reset = c.reset;
      script.close = c.close;
      fake.setScript(script);
    }
    auto calls = fake.calls();
    std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stop", "reset", "close", "destroy"}));
    EXPECT_EQ(log.lines().back(), c.message);
    EXPECT_FALSE(log.contains("    : Closed Wave Input"));
  }
}

// Buffers the driver returns during shutdown are dropped, not turned into blocks or re-added.
TEST(SndIn_WaveIn, BuffersReturnedDuringShutdownAreDropped) {
  WaveInFake fake;
  auto wave = std::make_unique<SndIn_WaveIn>(fake);
  wave->ok = false;
  SndIn_WaveIn::waveInCapturing = false;
  auto frames = framesFrom(0, 256);
  ASSERT_TRUE(fake.fill(frames.data(), 256));
  EXPECT_EQ(wave->count(), 0);
  EXPECT_EQ(fake.queuedBuffers(), 15u);
  wave.reset();
  EXPECT_FALSE(fake.deviceAlive());
}

// The real ALSA path without a sound card: the default PCM reads a FIFO we feed, over a null
// device. Three known blocks must come out of the source intact and in order.
TEST(SndIn_WaveIn, CapturesKnownSamplesThroughAlsa) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::absolute("alsa-capture");
  fs::create_directories(dir);
  const std::string fifo = (dir / "in.fifo").string();
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read-write so neither our open nor ALSA's blocks, and reads wait for data instead of ending.
  int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  constexpr int kBlocks = 3;
  std::vector<int16_t> frames = framesFrom(-400, kBlocks * 256);
  ASSERT_EQ(::write(writer, frames.data(), frames.size() * 2), static_cast<ssize_t>(frames.size() * 2));

  LogCapture log;
  AlsaConfig config((dir / "asound.conf").string(), AlsaConfig::fileCapture(fifo));
  {
    SndIn_WaveIn wave;
    // Closed before the source is deleted (also when an assertion ends the test early): the
    // capture thread may be waiting on the FIFO.
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    } closer{writer};
    ASSERT_TRUE(wave.ok) << (log.lines().empty() ? "" : log.lines().front());
    EXPECT_TRUE(log.contains("    : WaveIn Started"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (wave.count() < kBlocks && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(wave.count(), kBlocks);  // the next read waits on the FIFO
    for (int b = 0; b < kBlocks; ++b) {
      auto block = wave.pop();
      for (int i = 0; i < 256; ++i) {
        int v = -400 + b * 256 + i;
        ASSERT_EQ(block->left[i], v) << b << " " << i;
        ASSERT_EQ(block->right[i], -v) << b << " " << i;
      }
    }
    ::close(writer);  // end of data: the capture runs on (silence) until the source is deleted
    writer = -1;
  }
  EXPECT_TRUE(log.contains("    : Closed Wave Input"));
  unlink(fifo.c_str());
}

TEST(SndIn_WaveIn, AlsaOpenFailureIsLogged) {
  LogCapture log;
  AlsaConfig config(std::filesystem::absolute("empty-asound.conf").string(), "# no PCM at all\n");
  {
    SndIn_WaveIn wave;
    EXPECT_FALSE(wave.ok);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("warn: Failed to open waveform input device - 'ALSA: cannot open capture device", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1], "OSD : Failed to open waveform input device");
  }
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "warn: Couldn't stop wave device input");
  EXPECT_EQ(lines[3], "    : SoundIn - the capture device never opened: nothing was capturing, nothing to stop");
}

// A device that stops delivering for some seconds, or fails as a pulled-out one does: the log says
// so once, and the sound falls to silence: silent blocks at the rate of real time, so the values
// scenes read settle as in silence instead of standing frozen. A stalled device that delivers again
// takes over from the silence, and that is said too.
TEST(SndIn_WaveIn, AStalledOrFailedDeviceIsSaidOnceAndFallsToSilence) {
  const struct {
    const char* what;
    bool fails;
    int quietMsBeforeSaid;  // frame time handed to update before the line comes
    const char* said;
  } cases[] = {
      {"stalls", false, SndIn_WaveIn::kStallMs,
       "warn: Wave input delivered nothing for 3 s; the sound falls to silence until it delivers again"},
      {"fails", true, 0, "warn: Wave input failed - 'Fake: device gone'; the sound falls to silence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    WaveInFake fake;
    SndIn_WaveIn wave(fake);
    ASSERT_TRUE(wave.ok);
    auto frames = framesFrom(1000, 256);
    ASSERT_TRUE(fake.fill(frames.data(), 256));
    wave.update(16);
    ASSERT_EQ(wave.count(), 1);
    wave.pop();
    if (c.fails) fake.failDevice("Fake: device gone");
    int handed = 0;
    for (; handed + 100 <= c.quietMsBeforeSaid - 100; handed += 100) wave.update(100);
    EXPECT_FALSE(log.mentions("Wave input")) << "said early, at " << handed << " ms";
    EXPECT_EQ(wave.count(), 0);
    for (int i = 0; i < 20; ++i) wave.update(100);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.said)), 1) << log.text();
    // Up to two seconds of silence by now (about 172 blocks a second; the queue keeps one second).
    EXPECT_GE(wave.count(), 150);
    for (auto b = wave.pop(); b; b = wave.pop())
      for (int i = 0; i < 256; ++i) ASSERT_TRUE(b->left[i] == 0 && b->right[i] == 0);
    if (c.fails) continue;
    ASSERT_TRUE(fake.fill(frames.data(), 256));
    wave.update(100);
    wave.update(100);
    EXPECT_TRUE(log.contains("    : Wave input delivers again"));
    ASSERT_EQ(wave.count(), 1) << "only what the device delivered";
    EXPECT_EQ(wave.pop()->left[0], 1000);
  }
}
