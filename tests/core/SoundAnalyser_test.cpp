#include "core/SoundAnalyser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "core/SoundFft.h"
#include "core/SoundInFake.h"
#include "foundation/Maths.h"
#include "platform/Random.h"

namespace {

constexpr double kBlockSeconds = 256.0 / 44100.0;
constexpr double kTwoPi = 6.283185307179586;

// A stereo signal: frame index -> (left, right), each in [-1, 1].
using Signal = std::function<std::pair<double, double>(long)>;

std::unique_ptr<SndBlock> makeBlock(const Signal& signal, long firstFrame) {
  auto b = sndAllocBlock();
  for (int i = 0; i < SND_BLOCK_FRAMES; ++i) {
    auto [l, r] = signal(firstFrame + i);
    b->left[i] = static_cast<int16_t>(std::clamp(l * 32768.0, -32768.0, 32767.0));
    b->right[i] = static_cast<int16_t>(std::clamp(r * 32768.0, -32768.0, 32767.0));
  }
  return b;
}

// The analyser with a visualiser stand-in. By default it runs as the plug-ins do (every queued
// block taken) with one block per frame, so each block's results can be watched.
struct Rig : ISoundAnalyserHost {
  SndIn queue;
  SndIn* sound = &queue;
  float timePass = static_cast<float>(kBlockSeconds);
  float frameTime = static_cast<float>(kBlockSeconds);
  std::unique_ptr<CSoundAnalyser> an;
  long frames = 0;  // sample frames fed so far

  Rig() : an(std::make_unique<CSoundAnalyser>(*this)) { an->processAllBlocks = true; }

  SndIn* getSound() const override { return sound; }
  float getTimePass() const override { return timePass; }
  float getFrameTimeSmoothed() const override { return frameTime; }

  // Feeds `blocks` blocks of the signal, one per update; `after` sees the analyser after each.
  void feed(int blocks, const Signal& signal, const std::function<void(const CSoundAnalyser&)>& after = {}) {
    for (int i = 0; i < blocks; ++i) {
      queue.push(makeBlock(signal, frames));
      frames += SND_BLOCK_FRAMES;
      an->update();
      if (after) after(*an);
    }
  }
  int blocksFor(double seconds) const { return static_cast<int>(seconds / kBlockSeconds); }
};

Signal silence() {
  return [](long) { return std::pair<double, double>(0, 0); };
}

Signal sine(double hz, double amplitude, bool left = true, bool right = true) {
  return [=](long n) {
    double v = amplitude * std::sin(kTwoPi * hz * n / 44100.0);
    return std::pair<double, double>(left ? v : 0, right ? v : 0);
  };
}

// Noise bursts of 10 ms at a tempo, the same in both channels (engine rand, seeded by the caller).
Signal clicks(double bpm) {
  const long period = std::lround(44100.0 * 60.0 / bpm);
  return [=](long n) {
    double v = (n % period) < 441 ? (engineRand() / 16384.0 - 1.0) * 0.8 : 0.0;
    return std::pair<double, double>(v, v);
  };
}

void expectFinite(const CSoundAnalyser& an) {
  const float singles[] = {an.level, an.bass, an.mid, an.treble, an.onset, an.onsetSmoothed, an.beatPhase,
                           an.beatPosition, an.onsetEnvelopeLow, an.onsetEnvelopeHigh, an.beatRate,
                           an.beatPeriod, an.timeSinceBeat, an.blockTime};
  for (float v : singles) ASSERT_TRUE(std::isfinite(v));
  for (float v : an.spectrum) ASSERT_TRUE(std::isfinite(v));
  for (float v : an.spectrumLeft) ASSERT_TRUE(std::isfinite(v));
  for (float v : an.spectrumRight) ASSERT_TRUE(std::isfinite(v));
}

// Where the log-frequency resampling reads the folded spectrum for bin k.
double resamplePosition(int k) {
  return 206.0 * (std::exp(std::exp(1.0) * k / 512.0) - 1.0) / (std::exp(std::exp(1.0)) - 1.0);
}

}  // namespace

TEST(CSoundAnalyser, FirstFrameTakesNothingButCountsItsTime) {
  Rig rig;
  rig.an->processAllBlocks = false;
  rig.timePass = 0.02f;
  for (int i = 0; i < 3; ++i) rig.queue.push(makeBlock(silence(), 0));
  rig.an->update();  // average queue length (0 * 3 + 3) / 4 = 0: nothing taken
  EXPECT_EQ(rig.queue.count(), 3);
  EXPECT_FLOAT_EQ(rig.an->frameTimeSum, 0.02f);
  EXPECT_FLOAT_EQ(rig.an->blockTime, 0.0058181817f);

  rig.queue.push(makeBlock(silence(), 0));
  rig.queue.push(makeBlock(silence(), 0));
  rig.an->update();  // (0 * 3 + 5) / 4 = 1 block, estimated from both frames' time
  EXPECT_EQ(rig.queue.count(), 4);
  EXPECT_EQ(rig.an->averageQueueLength, 1);
  EXPECT_FLOAT_EQ(rig.an->frameTimeSum, 0);
  EXPECT_NEAR(rig.an->blockTime, 0.04 * 0.1 + 0.0058181817 * 0.9, 1e-7);

  rig.an->processAllBlocks = true;
  rig.an->update();
  EXPECT_EQ(rig.queue.count(), 0);
  // Frame time and block count are smoothed apart: (0.1 x 0.02 + 0.9 x time) / (0.1 x 4 + 0.9 x 1).
  EXPECT_NEAR(rig.an->blockTime, (0.02 * 0.1 + (0.04 * 0.1 + 0.0058181817 * 0.9) * 0.9) / 1.3, 1e-7);
}

// Frames that take 2 and 3 blocks in turn: the estimate swings a little with the newest frame but
// settles on the time per block (2 T / 5) over a pair of frames, not on the mean of the frames'
// ratios (T / 2 and T / 3), which reads 4 % long.
TEST(CSoundAnalyser, BlockTimeIsFrameTimePerBlockWhenFramesCarryUnequalCounts) {
  Rig rig;
  rig.timePass = 0.015f;
  double pair = 0;
  for (int frame = 0; frame < 400; ++frame) {
    for (int b = 0; b < 2 + frame % 2; ++b) rig.queue.push(makeBlock(silence(), 0));
    rig.an->update();
    if (frame >= 398) pair += rig.an->blockTime / 2.0;
  }
  EXPECT_NEAR(pair / (0.015 * 2 / 5), 1.0, 0.001);
}

TEST(CSoundAnalyser, NoSourceOrNoBlocksLeavesEverything) {
  Rig rig;
  rig.feed(20, sine(1000, 0.5));
  const float level = rig.an->level, bass = rig.an->bass, position = rig.an->beatPosition;
  const float blockTime = rig.an->blockTime;
  rig.sound = nullptr;
  rig.an->update();
  rig.sound = &rig.queue;
  rig.an->update();  // empty queue: only the frame time is counted
  EXPECT_EQ(rig.an->level, level);
  EXPECT_EQ(rig.an->bass, bass);
  EXPECT_EQ(rig.an->beatPosition, position);
  EXPECT_EQ(rig.an->blockTime, blockTime);
  EXPECT_FLOAT_EQ(rig.an->frameTimeSum, static_cast<float>(kBlockSeconds));
}

TEST(CSoundAnalyser, KeepsTheLastSixteenBlocksForTheWaveHistory) {
  Rig rig;
  std::vector<float> history(SOUND_WAVE_HISTORY);
  Signal ramp = [](long n) { return std::pair<double, double>((n % 1000) / 4000.0, -(n % 1000) / 8000.0); };
  rig.feed(3, ramp);
  ASSERT_TRUE(rig.an->getVisFloatv(VIS_WAVE_HISTORY, history.data()));
  for (int i = 0; i < 13 * 256; ++i) ASSERT_EQ(history[i], 0.0f) << i;  // slots not yet seen
  EXPECT_NEAR(history[13 * 256 + 5], 5 / 8000.0, 1e-4);                   // left + right of frame 5

  rig.feed(15, ramp);  // 18 blocks: the first two are gone
  rig.an->getWaveHistory(true, false, history.data());
  for (int i = 0; i < SOUND_WAVE_HISTORY; ++i) ASSERT_NEAR(history[i], ((2 * 256 + i) % 1000) / 4000.0, 1e-4) << i;
  rig.an->getWaveHistory(false, true, history.data());
  EXPECT_NEAR(history[100], -((2 * 256 + 100) % 1000) / 8000.0, 1e-4);

  std::vector<float> wave(512);
  ASSERT_TRUE(rig.an->getVisFloatv(VIS_WAVEFORM, wave.data()));
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(wave[i], ((16 * 256 + i) % 1000) / 16000.0, 1e-4) << i;
}

TEST(CSoundAnalyser, VisIds) {
  Rig rig;
  rig.feed(30, sine(3000, 0.3));
  const CSoundAnalyser& an = *rig.an;
  const std::pair<int, float> singles[] = {
      {VIS_SOUND_LEVEL, an.level},         {VIS_BAND_LOW, an.bass},           {VIS_BAND_MID, an.mid},
      {VIS_BAND_HIGH, an.treble},          {VIS_ONSET, an.onset},             {VIS_ONSET_SMOOTHED, an.onsetSmoothed},
      {VIS_BEAT_PHASE, an.beatPhase},      {VIS_BEAT_POSITION, an.beatPosition}, {VIS_ONSET_LOWER, an.onsetEnvelopeLow},
      {VIS_ONSET_UPPER, an.onsetEnvelopeHigh}, {VIS_BEAT_RATE, an.beatRate}};
  for (auto [id, expected] : singles) {
    float v = -1;
    EXPECT_TRUE(an.getVisFloat(id, v)) << id;
    EXPECT_EQ(v, expected) << id;
  }
  for (int id : {51, 99, 105, 106, 107, 114, 200}) {
    float v = 0;
    EXPECT_FALSE(an.getVisFloat(id, v)) << id;
  }
  EXPECT_EQ(CSoundAnalyser::getVisFloatvLength(VIS_WAVEFORM), 512);
  EXPECT_EQ(CSoundAnalyser::getVisFloatvLength(VIS_SPECTRUM), 512);
  EXPECT_EQ(CSoundAnalyser::getVisFloatvLength(VIS_WAVE_HISTORY), 4096);
  EXPECT_EQ(CSoundAnalyser::getVisFloatvLength(VIS_SOUND_LEVEL), 0);
  std::vector<float> out(512, -1);
  EXPECT_TRUE(an.getVisFloatv(VIS_SPECTRUM, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), an.spectrum.begin()));
  EXPECT_FALSE(an.getVisFloatv(VIS_SOUND_LEVEL, out.data()));
}

// Silence gives zeros everywhere, and a forced beat whenever more than a second passes without one:
// every 173 blocks (1.004 s), so the beat period settles there.
TEST(CSoundAnalyser, SilenceGivesZerosAndForcedBeats) {
  Rig rig;
  std::vector<long> beatBlocks;
  long block = 0;
  rig.feed(rig.blocksFor(14), silence(), [&](const CSoundAnalyser& an) {
    ++block;
    if (an.beatPhase == 0.0f) beatBlocks.push_back(block);
  });
  const CSoundAnalyser& an = *rig.an;
  expectFinite(an);
  for (float v : {an.level, an.bass, an.mid, an.treble, an.onset, an.onsetSmoothed, an.onsetEnvelopeLow,
                  an.onsetEnvelopeHigh})
    EXPECT_EQ(v, 0.0f);
  for (float v : an.spectrum) ASSERT_EQ(v, 0.0f);
  // The very first block fires a beat too early to count; then one every 173 blocks.
  ASSERT_GE(beatBlocks.size(), 12u);
  for (size_t i = 3; i < beatBlocks.size(); ++i) EXPECT_EQ(beatBlocks[i] - beatBlocks[i - 1], 173) << i;
  for (float interval : an.intervals) EXPECT_NEAR(interval, 173 * kBlockSeconds, 2e-4);
  EXPECT_NEAR(an.beatPeriod, 173 * kBlockSeconds, 1e-3);
  EXPECT_NEAR(an.blockTime, kBlockSeconds, 1e-6);
}

// A sine centred on FFT bin 12 (12 cycles in the 512-sample window), amplitude 0.5 in both channels.
TEST(CSoundAnalyser, BinCentredSine) {
  Rig rig;
  rig.feed(200, sine(44100.0 * 6 / 256, 0.5));
  const CSoundAnalyser& an = *rig.an;
  expectFinite(an);
  EXPECT_NEAR(an.level, 0.5, 1e-3);

  float magnitudes[512];
  fftMagnitudes(an.windowLeft.data(), magnitudes);
  for (int k = 0; k < 512; ++k) {
    if (k == 12 || k == 500)
      EXPECT_NEAR(magnitudes[k], 0.5 * 256 / 64, 0.01) << k;  // |X| = A N / 2, over 64
    else
      EXPECT_LT(magnitudes[k], 0.01) << k;
  }

  const int peak = static_cast<int>(std::max_element(an.spectrum.begin(), an.spectrum.end()) - an.spectrum.begin());
  EXPECT_NEAR(resamplePosition(peak), 12.0, 0.15) << peak;  // within one log bin of folded bin 12
  // Folded bin 12 is (|X12| + |X13|) x 0.1 x 13 = 2.6 per channel; the spectrum is their product.
  EXPECT_NEAR(an.spectrum[peak], 2.6 * 2.6, 0.4);
}

TEST(CSoundAnalyser, OneChannelAloneGivesNoSpectrum) {
  Rig rig;
  rig.feed(100, sine(44100.0 * 6 / 256, 0.5, true, false));
  const CSoundAnalyser& an = *rig.an;
  expectFinite(an);
  EXPECT_GT(*std::max_element(an.spectrumLeft.begin(), an.spectrumLeft.end()), 1.0f);
  EXPECT_LT(*std::max_element(an.spectrumRight.begin(), an.spectrumRight.end()), 1e-4f);
  EXPECT_LT(*std::max_element(an.spectrum.begin(), an.spectrum.end()), 1e-4f);
  EXPECT_NEAR(an.level, 0.5 / std::sqrt(2.0), 1e-3);
}

// After a few seconds of silence, a tone lifts the deviation of its own band above the others. (The
// tilt weighs low bins lightly and the unwindowed FFT leaks a low tone upwards, so the bass margin
// is the smallest.)
TEST(CSoundAnalyser, TonesDriveTheirBands) {
  struct Case {
    double hz;
    int band;  // 0 bass, 1 mid, 2 treble
  };
  for (Case c : {Case{150, 0}, Case{3000, 1}, Case{15000, 2}}) {
    SCOPED_TRACE(c.hz);
    Rig rig;
    rig.feed(rig.blocksFor(5), silence());
    rig.feed(40, sine(c.hz, 0.5), [&](const CSoundAnalyser& an) {
      expectFinite(an);
      const float bands[3] = {an.bass, an.mid, an.treble};
      EXPECT_GT(bands[c.band], 1.0f);
      for (int b = 0; b < 3; ++b) {
        if (b != c.band) {
          EXPECT_GT(bands[c.band] - bands[b], 0.3f) << b;
        }
      }
    });
  }
}

// Clicks at a steady tempo: the beat period settles within 2 % of it, accepted beats come one
// period apart, and the phase-locked position reaches a whole number at each of them.
TEST(CSoundAnalyser, ClicksGiveTheirTempo) {
  for (double bpm : {90.0, 120.0, 140.0}) {
    SCOPED_TRACE(bpm);
    engineSrand(7);
    Rig rig;
    const double period = 60.0 / bpm;
    std::vector<double> beats, positions;
    long block = 0;
    rig.feed(rig.blocksFor(24), clicks(bpm), [&](const CSoundAnalyser& an) {
      ++block;
      if (an.beatPhase == 0.0f && block * kBlockSeconds > 12) {
        beats.push_back(block * kBlockSeconds);
        positions.push_back(an.beatPosition);
      }
      if (block % 16 == 0) expectFinite(an);
    });
    EXPECT_NEAR(rig.an->beatPeriod / period, 1.0, 0.02);
    ASSERT_GE(beats.size(), static_cast<size_t>(11 / period));
    int inStep = 0;
    for (size_t i = 1; i < beats.size(); ++i)
      if (std::abs((beats[i] - beats[i - 1]) / period - 1.0) < 0.02) ++inStep;
    EXPECT_GE(inStep, static_cast<int>(beats.size()) - 2);
    for (double p : positions) EXPECT_LT(std::min(p, 1.0 - p), 0.05) << p;
  }
}

// The beat rules on hand-set states: a beat under 0.33 s after the last records nothing; a later
// one records its interval, re-aims the position and restarts the phase.
TEST(CSoundAnalyser, BeatAcceptance) {
  Rig rig;
  CSoundAnalyser& an = *rig.an;
  auto quiet = makeBlock(silence(), 0);
  const float bt = 0.01f;

  an.timeSinceBeat = 0.2f;
  an.dipSeen = an.peakSeen = an.wasBelow = true;
  an.analyse(*quiet, bt);  // onset 0, not below its smoothed value: the beat condition holds
  EXPECT_FLOAT_EQ(an.timeSinceBeat, 0.21f);
  EXPECT_FALSE(an.dipSeen);
  EXPECT_FALSE(an.peakSeen);
  EXPECT_EQ(an.intervalIndex, 0);
  EXPECT_EQ(an.beatRate, 0.0f);

  an.timeSinceBeat = 0.5f;
  an.dipSeen = an.peakSeen = an.wasBelow = true;
  an.beatPosition = 0.9f;
  an.beatRate = 2.0f;
  an.analyse(*quiet, bt);
  EXPECT_FLOAT_EQ(an.intervals[0], 0.51f);
  EXPECT_EQ(an.intervalIndex, 1);
  EXPECT_FLOAT_EQ(an.beatPeriod, 1.0f);  // the sixth smallest of {0.51, 1 x 9} is 1
  EXPECT_EQ(an.timeSinceBeat, 0.0f);
  EXPECT_EQ(an.beatPhase, 0.0f);
  EXPECT_NEAR(an.beatPosition, 0.92, 1e-6);               // 0.9 + 2 x 0.01
  EXPECT_NEAR(an.beatRate, (2.0 - 0.92) / 1.0, 1e-6);     // not just wrapped: one extra turn

  an.beatPosition = 0.95f;  // wraps to 0.1 with this rate: finish the turn within one period
  an.beatRate = 15.0f;
  an.timeSinceBeat = 2.0f;
  an.analyse(*quiet, bt);  // forced
  EXPECT_NEAR(an.beatPosition, 0.1, 1e-6);
  EXPECT_NEAR(an.beatRate, (1.0 - 0.1) / an.beatPeriod, 1e-5);
}

// Beats every 0.5 s with the interval ring already full of 0.5 s: the period closes a fifth of its
// distance to 0.5 s at each accepted beat.
TEST(CSoundAnalyser, EqualIntervalsPullThePeriodByAFifthPerBeat) {
  Rig rig;
  CSoundAnalyser& an = *rig.an;
  an.intervals.fill(0.5f);
  const float bt = 0.01f;
  double distance = 0.5;  // beatPeriod starts at 1 s
  for (int beat = 0; beat < 6; ++beat) {
    an.timeSinceBeat = 0.49f;
    an.dipSeen = an.peakSeen = an.wasBelow = true;
    an.updateBeat(bt);  // onset and its smoothed value are 0: the beat condition holds
    ASSERT_EQ(an.timeSinceBeat, 0.0f) << beat;
    distance *= 0.8;
    EXPECT_NEAR(an.beatPeriod - 0.5, distance, 1e-6) << beat;
  }
}

// The position stays in [0, 1) even where its sum lies so close below a whole number that it
// rounds up to it in single precision.
TEST(CSoundAnalyser, BeatPositionNeverReachesOne) {
  Rig rig;
  CSoundAnalyser& an = *rig.an;
  an.timeSinceBeat = 0.5f;
  an.dipSeen = an.peakSeen = false;  // no beat in these blocks: only the position moves
  an.beatPosition = std::nextafter(1.0f, 0.0f);
  an.beatRate = 3e-6f;  // 0.99999994 + 3e-8: the sum rounds to 1.0f
  an.updateBeat(0.01f);
  EXPECT_GE(an.beatPosition, 0.0f);
  EXPECT_LT(an.beatPosition, 1.0f);
}

// During silence the envelopes decay towards 0 with a one-second half-life: the upper one by the
// decay alone, the lower one also halfway to the onset (0) since it now lies above it.
TEST(CSoundAnalyser, EnvelopesDecayWithAOneSecondHalfLife) {
  Rig rig;
  CSoundAnalyser& an = *rig.an;
  an.onsetEnvelopeLow = 0.8f;
  an.onsetEnvelopeHigh = 0.8f;
  an.dipSeen = an.peakSeen = false;
  an.updateBeat(0.5f);
  EXPECT_NEAR(an.onsetEnvelopeHigh, 0.8 * std::pow(0.5, 0.5), 1e-6);
  EXPECT_NEAR(an.onsetEnvelopeLow, 0.8 * std::pow(0.5, 0.5) * 0.5, 1e-6);
  EXPECT_TRUE(an.dipSeen);
  EXPECT_FALSE(an.peakSeen);
}

// Above one frame per block the spectrum and bands still follow the sound (with the same
// half-life of a quarter frame); wherever a block spans no more than a frame the factor is exactly
// halfLifeDecay(bt, frameTime / 4).
TEST(CSoundAnalyser, SpectrumSmoothingAtEveryFrameRate) {
  const std::pair<float, float> spansAFrame[] = {{0.0058f, 0.0167f}, {0.0058f, 0.0058f}, {0.001f, 0.5f}, {0.0f, 0.0f}};
  for (auto [bt, frame] : spansAFrame) EXPECT_EQ(CSoundAnalyser::spectrumSmoothing(bt, frame), halfLifeDecay(bt, 0.25f * frame));
  EXPECT_NEAR(CSoundAnalyser::spectrumSmoothing(0.0058f, 0.0042f), std::pow(0.5, 0.0058 / 0.00105), 1e-6);
  EXPECT_EQ(CSoundAnalyser::spectrumSmoothing(0.0058f, 0.0f), 0.0f);
  EXPECT_EQ(CSoundAnalyser::spectrumSmoothing(0.0058f, std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(CSoundAnalyser::spectrumSmoothing(0.0058f, -0.01f), 0.0f);

  for (float fps : {240.0f, 1000.0f}) {
    SCOPED_TRACE(fps);
    Rig rig;
    rig.frameTime = 1.0f / fps;  // blocks (5.8 ms) span more than a frame
    rig.feed(50, sine(3000, 0.5));
    expectFinite(*rig.an);
    EXPECT_GT(*std::max_element(rig.an->spectrum.begin(), rig.an->spectrum.end()), 1.0f);
    EXPECT_GT(rig.an->mid, 1.0f);
  }
}

TEST(CSoundAnalyser, LoudNoiseStaysFinite) {
  engineSrand(99);
  Rig rig;
  Signal noise = [](long) {
    double v = engineRand() & 1 ? 1.0 : -1.0;
    return std::pair<double, double>(v, -v);
  };
  rig.feed(rig.blocksFor(3), noise, [](const CSoundAnalyser& an) { expectFinite(an); });
  EXPECT_GT(rig.an->level, 1.3f);
}

// The synthetic source fed real frame times as the frame step hands them over: 30 s of a steady
// beat read at its true tempo (beat period within 1.5 %) at 30, 60 and 144 frames per second and
// with frame times jittered by up to 30 %, at 120 BPM with the analyser lagging the queue (the
// stand-alone program) and at 140 BPM taking every block (the plug-ins). Frames carry a whole
// number of blocks, so the block-time estimate must not average per-frame ratios.
TEST(CSoundAnalyser, SyntheticBeatReadsItsTempoAtEveryFrameRate) {
  struct Case {
    const char* name;
    double fps;
    double jitter;  // frame times vary by up to this fraction either way
  };
  const Case cases[] = {{"30 fps", 30, 0}, {"60 fps", 60, 0}, {"144 fps", 144, 0}, {"60 fps +-30 %", 60, 0.3}};
  for (const Case& c : cases) {
    for (float bpm : {120.0f, 140.0f}) {
      const bool all = bpm > 130.0f;
      SCOPED_TRACE(testing::Message() << c.name << ", " << bpm << " BPM" << (all ? ", every block" : ""));
      engineSrand(0xDEADBEEF);
      std::minstd_rand jitter(1234);
      std::uniform_real_distribution<double> spread(-c.jitter, c.jitter);
      SndIn_Fake fake(bpm);
      Rig rig;
      rig.sound = &fake;
      rig.an->processAllBlocks = all;
      rig.frameTime = static_cast<float>(1.0 / c.fps);
      // Whole milliseconds per frame, rounded so that the frames add up to the intended times.
      double due = 0;
      int64_t handed = 0;
      while (handed < 30000) {
        due += 1000.0 / c.fps * (1.0 + spread(jitter));
        const int ms = static_cast<int>(std::llround(due) - handed);
        handed += ms;
        fake.update(ms);
        rig.timePass = ms / 1000.0f;
        rig.an->update();
      }
      expectFinite(*rig.an);
      const double error = rig.an->beatPeriod / (60.0 / bpm) - 1.0;
      std::printf("[ tempo    ] %-14s %3.0f BPM %-12s beat period error %+.2f %%\n", c.name, bpm,
                  all ? "every block" : "lagging", 100.0 * error);
      EXPECT_LT(std::abs(error), 0.015);
      EXPECT_LE(fake.count(), 12);  // the analyser keeps up, a few blocks behind
    }
  }
}
