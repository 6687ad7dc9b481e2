// The analyser's vectorised stages against plain one-at-a-time versions of their formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/SoundAnalyser.h"
#include "platform/Random.h"

namespace {

// Host with no sound source and fixed frame times, enough to build a CSoundAnalyser whose
// resampling is then called directly.
struct NoHost : ISoundAnalyserHost {
  SndIn* getSound() const override { return nullptr; }
  float getTimePass() const override { return 0.016f; }
  float getFrameTimeSmoothed() const override { return 0.016f; }
};

// The predictor as a ring of 1024 with modulo indexing and a running dot product.
struct PlainPredictor {
  std::vector<float> history = std::vector<float>(1024, 0.0f);
  std::vector<float> taps = std::vector<float>(512, 0.0f);
  // Inclusive bin range averaged per step; must be set before step, as setRange does for the real
  // predictor.
  int first, last;
  float mean = 0;
  int index = 0;

  float step(const float* left, const float* right) {
    double sum = 0;
    for (int k = first; k <= last; ++k) sum += static_cast<double>(left[k]) + right[k];
    // v is the mean of left plus right over the range: 76 to 132 covers 57 bins.
    const double v = sum / (last - first + 1);
    const int i = index;
    // x is taken against the mean before it is updated; updating the mean first would change every
    // stored sample.
    const float x = static_cast<float>(v - mean);
    history[i] = x;
    mean = static_cast<float>(0.95f * static_cast<double>(mean) + 0.05f * v);
    // xOld is the sample stored 512 steps ago.
    const float xOld = history[(i + 512) % 1024];
    double output = 0;
    for (int j = 0; j < 512; ++j) {
      const float a = history[(i + 1 + j) % 1024], b = history[(i + 513 + j) % 1024];
      // The product x times b added now is taken off 512 steps later, when x has become xOld and b
      // has become a, so each tap holds a sliding sum of the last 512 products divided by 512.
      taps[j] = static_cast<float>(taps[j] - static_cast<double>(xOld) * a / 512 + static_cast<double>(x) * b / 512);
      output += static_cast<double>(taps[j]) * b;
    }
    index = (i + 1) % 1024;
    return static_cast<float>(output);
  }
};

}  // namespace

TEST(SoundAnalyserStages, PredictorFollowsThePlainFormula) {
  engineSrand(11);
  CBandPredictor predictor;
  predictor.setRange(76, 132);
  PlainPredictor plain;
  plain.first = 76;
  plain.last = 132;
  std::vector<float> left(512), right(512);
  // 1500 steps run the 1024-slot ring past its wrap.
  for (int step = 0; step < 1500; ++step) {  // wraps the ring more than once
    for (int k = 0; k < 512; ++k) {
      // Every seventh step triples the left input so the mean and taps see jumps.
      left[k] = engineRand() / 4096.0f * (step % 7 == 0 ? 3.0f : 1.0f);
      right[k] = engineRand() / 8192.0f;
    }
    const float expected = plain.step(left.data(), right.data());
    const float got = predictor.step(left.data(), right.data());
    ASSERT_NEAR(got, expected, 1e-5 * std::max(1.0f, std::abs(expected))) << step;
    // The stored output must equal the returned one exactly.
    ASSERT_EQ(predictor.getOutput(), got);
  }
}

TEST(SoundAnalyserStages, ResamplingFollowsThePlainFormula) {
  NoHost host;
  auto an = std::make_unique<CSoundAnalyser>(host);
  engineSrand(3);
  for (float& v : an->spectrumLeft) v = engineRand() / 1000.0f;
  for (float& v : an->spectrumRight) v = engineRand() / 3000.0f;
  for (float& v : an->spectrum) v = engineRand() / 100.0f;
  // The inputs are copied first because resampleSpectra overwrites all three arrays.
  const auto left = an->spectrumLeft, right = an->spectrumRight, before = an->spectrum;
  const double g = 0.37;
  an->resampleSpectra(g);

  float foldedLeft[256], foldedRight[256];
  for (int j = 0; j < 256; ++j) {
    // Bin j gets weight 0.1 times (j + 1), with 0.1 rounded as a float to match the analyser's
    // rounding.
    const double tilt = static_cast<double>(0.1f) * (j + 1);
    foldedLeft[j] = static_cast<float>((static_cast<double>(left[j]) + left[511 - j]) * tilt);
    foldedRight[j] = static_cast<float>((static_cast<double>(right[j]) + right[511 - j]) * tilt);
  }
  const float expEMinus1 = static_cast<float>(std::exp(std::exp(1.0)) - 1.0);
  for (int k = 0; k < 512; ++k) {
    // pos runs from 0 at k = 0 towards 206 at k = 512, so i + 1 stays within the 256 folded bins.
    const double pos = 206.0 * (std::exp(std::exp(1.0) * k / 512.0) - 1.0) / expEMinus1;
    const int i = static_cast<int>(pos);
    const double f = pos - i;
    const float l = static_cast<float>(foldedLeft[i] * (1 - f) + foldedLeft[i + 1] * f);
    const float r = static_cast<float>(foldedRight[i] * (1 - f) + foldedRight[i + 1] * f);
    ASSERT_EQ(an->spectrumLeft[k], l) << k;
    ASSERT_EQ(an->spectrumRight[k], r) << k;
    // The old spectrum is kept by g and the product of both channels fills the rest.
    ASSERT_EQ(an->spectrum[k], static_cast<float>(g * before[k] + (1 - g) * l * r)) << k;
  }
}
