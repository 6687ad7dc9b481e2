#include "core/SoundAnalyser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/CpuClones.h"
#include "core/SoundFft.h"
#include "foundation/Log.h"
#include "foundation/Maths.h"

namespace {

constexpr double kPi = 3.14159265;
constexpr double kE = 2.718281828459045;
constexpr float kFoldTilt = 0.1f;
constexpr float kBandDecay = 0.9975f;
constexpr float kBandGain = 0.0024999976f;  // 1 - 0.9975 in single precision
constexpr float kPredictorDecay = 0.95f;
constexpr float kPredictorGain = 0.05f;
constexpr int kPredictorCount = 8;

// Four taps at a time: floats widened to doubles, the same operations as one at a time (no fused
// multiply-adds), so the results do not depend on the width. Vectors are passed by reference only.
typedef float Floats __attribute__((vector_size(16)));
typedef double Doubles __attribute__((vector_size(32)));

inline void loadDoubles(Doubles& d, const float* p) {
  Floats f;
  std::memcpy(&f, p, sizeof f);
  d = __builtin_convertvector(f, Doubles);
}

// taps[j] = taps[j] - remove * a[j] + add * b[j], then the sum of taps[j] * b[j], over 512 taps.
// Built for AVX2 and for the base instruction set, picked once by the processor.
VIRELUMA_AVX2_CLONES double updateTaps(float* taps, const float* a, const float* b,
                                       double remove, double add) {
  const Doubles removeV = {remove, remove, remove, remove};
  const Doubles addV = {add, add, add, add};
  Doubles sum0 = {0, 0, 0, 0}, sum1 = {0, 0, 0, 0};
  for (int j = 0; j < CBandPredictor::kTaps; j += 8) {
    Doubles t0, t1, a0, a1, b0, b1;
    loadDoubles(t0, taps + j);
    loadDoubles(t1, taps + j + 4);
    loadDoubles(a0, a + j);
    loadDoubles(a1, a + j + 4);
    loadDoubles(b0, b + j);
    loadDoubles(b1, b + j + 4);
    const Floats n0 = __builtin_convertvector(t0 - removeV * a0 + addV * b0, Floats);
    const Floats n1 = __builtin_convertvector(t1 - removeV * a1 + addV * b1, Floats);
    std::memcpy(taps + j, &n0, sizeof n0);
    std::memcpy(taps + j + 4, &n1, sizeof n1);
    sum0 += __builtin_convertvector(n0, Doubles) * b0;
    sum1 += __builtin_convertvector(n1, Doubles) * b1;
  }
  const Doubles total = sum0 + sum1;
  return (total[0] + total[1]) + (total[2] + total[3]);
}

// One channel: folds the mirrored halves of the magnitudes together and tilts them towards the
// highs, folded[j] = (m[j] + m[511 - j]) x 0.1 x (j + 1), then resamples them into the same array
// on the log-frequency scale: m[k] = folded[i] (1 - f) + folded[i + 1] f with i + f the position of
// bin k. Four bins at a time, in the order of the one-at-a-time formula.
VIRELUMA_AVX2_CLONES void foldAndResample(float* magnitudes, float* folded,
                                          const int* index, const double* fraction) {
  for (int j = 0; j < SOUND_SPECTRUM_SIZE / 2; j += 4) {
    Floats low, high;
    std::memcpy(&low, magnitudes + j, sizeof low);
    std::memcpy(&high, magnitudes + SOUND_SPECTRUM_SIZE - 4 - j, sizeof high);
    high = Floats{high[3], high[2], high[1], high[0]};  // m[511 - j], m[510 - j], ... (gcc and clang)
    const Doubles bins = {j + 1.0, j + 2.0, j + 3.0, j + 4.0};
    const Doubles tilt = static_cast<double>(kFoldTilt) * bins;
    const Floats sum = __builtin_convertvector(
        (__builtin_convertvector(low, Doubles) + __builtin_convertvector(high, Doubles)) * tilt, Floats);
    std::memcpy(folded + j, &sum, sizeof sum);
  }
  const Doubles one = {1, 1, 1, 1};
  for (int k = 0; k < SOUND_SPECTRUM_SIZE; k += 4) {
    Doubles f;
    std::memcpy(&f, fraction + k, sizeof f);
    const int* i = index + k;
    const Doubles at = {folded[i[0]], folded[i[1]], folded[i[2]], folded[i[3]]};
    const Doubles next = {folded[i[0] + 1], folded[i[1] + 1], folded[i[2] + 1], folded[i[3] + 1]};
    const Floats value = __builtin_convertvector(at * (one - f) + next * f, Floats);
    std::memcpy(magnitudes + k, &value, sizeof value);
  }
}

// spectrum[k] = g spectrum[k] + (1 - g) left[k] right[k], four bins at a time.
void smoothProduct(float* spectrum, const float* left, const float* right, double g) {
  const Doubles keep = {g, g, g, g};
  const Doubles take = {1 - g, 1 - g, 1 - g, 1 - g};
  for (int k = 0; k < SOUND_SPECTRUM_SIZE; k += 4) {
    Doubles s, l, r;
    loadDoubles(s, spectrum + k);
    loadDoubles(l, left + k);
    loadDoubles(r, right + k);
    const Floats value = __builtin_convertvector(keep * s + take * l * r, Floats);
    std::memcpy(spectrum + k, &value, sizeof value);
  }
}

// For each band curve c: the sum over the 512 bins of c[k] x (left[k] + right[k]).
std::array<double, 3> weighBands(const std::array<std::array<float, SOUND_SPECTRUM_SIZE>, 3>& curves,
                                 const float* left, const float* right) {
  Doubles low = {0, 0, 0, 0}, middle = {0, 0, 0, 0}, high = {0, 0, 0, 0};
  for (int k = 0; k < SOUND_SPECTRUM_SIZE; k += 4) {
    Doubles l, r, c0, c1, c2;
    loadDoubles(l, left + k);
    loadDoubles(r, right + k);
    loadDoubles(c0, curves[0].data() + k);
    loadDoubles(c1, curves[1].data() + k);
    loadDoubles(c2, curves[2].data() + k);
    const Doubles both = l + r;
    low += c0 * both;
    middle += c1 * both;
    high += c2 * both;
  }
  return {(low[0] + low[1]) + (low[2] + low[3]), (middle[0] + middle[1]) + (middle[2] + middle[3]),
          (high[0] + high[1]) + (high[2] + high[3])};
}

}  // namespace

// ---- CBandPredictor ----

void CBandPredictor::reset() {
  std::memset(history, 0, sizeof history);
  std::memset(taps, 0, sizeof taps);
  firstBin = lastBin = 0;
  mean = 0;
  index = 0;
  output = 0;
}

void CBandPredictor::setRange(int first, int last) {
  firstBin = first;
  lastBin = last;
}

float CBandPredictor::step(const float* spectrumLeft, const float* spectrumRight) {
  double sum = 0;
  for (int k = firstBin; k <= lastBin; ++k) sum += static_cast<double>(spectrumLeft[k]) + spectrumRight[k];
  const double v = sum / (lastBin - firstBin + 1);
  const int i = index;
  const float x = static_cast<float>(v - mean);
  history[i] = history[i + kHistory] = x;
  mean = static_cast<float>(kPredictorDecay * static_cast<double>(mean) + kPredictorGain * v);

  // The value written 512 steps ago leaves the window; a[j] pairs with it, b[j] with the newest.
  const float xOld = history[i + kHistory / 2];
  const float* a = history + i + 1;          // history[(i + 1 + j) mod 1024]
  const float* b = history + i + kTaps + 1;  // history[(i + 513 + j) mod 1024]
  output = static_cast<float>(updateTaps(taps, a, b, xOld / 512.0, x / 512.0));
  index = (i + 1) & (kHistory - 1);
  return output;
}

// ---- CSoundAnalyser ----

CSoundAnalyser::CSoundAnalyser(ISoundAnalyserHost& host) : vis(host) {
  intervals.fill(1.0f);
  bandVariances.fill(1.0f);
  initBandCurves();
  initResampling();
  // Eight bands over bins 20..470, each starting on the previous band's last bin.
  int first = 20;
  for (int j = 0; j < kPredictorCount; ++j) {
    int last = 450 * (j + 1) / kPredictorCount + 20;
    predictors[j].setRange(first, last);
    first = last;
  }
}

void CSoundAnalyser::initBandCurves() {
  for (int i = 0; i < SOUND_SPECTRUM_SIZE; ++i) {
    double low = i < 256 ? (std::cos(i * kPi / 256) + 1) * 0.5 : 0.0;
    double middle = (i >= 129 && i <= 383) ? (std::cos(i * kPi / 128) + 1) * 0.5 : 0.0;
    double high = i > 256 ? (std::cos((511 - i) * kPi / 256) + 1) * 0.5 : 0.0;
    bandCurves[0][i] = static_cast<float>(low);
    bandCurves[1][i] = static_cast<float>(middle);
    bandCurves[2][i] = static_cast<float>(high);
  }
  for (int b = 0; b < 3; ++b) {
    bandCurveSums[b] = 0;
    for (float& c : bandCurves[b]) {
      c = static_cast<float>(c - 0.1);
      bandCurveSums[b] += c;
    }
  }
}

// Bin k of the log spectrum reads the folded spectrum at 206 (e^(e k / 512) - 1) / (e^e - 1).
void CSoundAnalyser::initResampling() {
  const float expEMinus1 = static_cast<float>(std::exp(kE) - 1.0);
  for (int k = 0; k < SOUND_SPECTRUM_SIZE; ++k) {
    double pos = 206.0 * (std::exp(kE * k / 512.0) - 1.0) / expEMinus1;
    VIS_ASSERT(!std::isnan(pos));
    VIS_ASSERT(pos >= 0 && pos < SOUND_SPECTRUM_SIZE / 2 - 1);
    int i = static_cast<int>(pos);
    resampleIndex[k] = i;
    resampleFraction[k] = pos - i;
  }
}

float CSoundAnalyser::spectrumSmoothing(float bt, float frameTime) {
  // Where a block spans no more than a frame this is exactly halfLifeDecay(bt, frameTime / 4). For
  // longer blocks (above one frame per block, about 172 frames per second) the same half-life
  // applies, so the spectrum follows the sound instead of holding its value. Without a frame time
  // yet, the newest value is taken.
  if (bt <= frameTime || frameTime > 0.0f) return halfLifeDecay(bt, 0.25f * frameTime);
  return 0.0f;
}

void CSoundAnalyser::update() {
  SndIn* sound = vis.getSound();
  if (!sound) return;
  const int count = sound->count();
  averageQueueLength = (3 * averageQueueLength + count) / 4;
  int n = count;
  if (!processAllBlocks && averageQueueLength < count) n = averageQueueLength;
  frameTimeSum += vis.getTimePass();
  if (n <= 0) return;

  const float bt = blockTime;
  int processed = 0;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<SndBlock> block = sound->pop();
    if (!block) break;
    analyse(*block, bt);
    std::move(keptBlocks.begin() + 1, keptBlocks.end(), keptBlocks.begin());  // frees the oldest
    keptBlocks.back() = std::move(block);
    ++processed;
  }
  processed = std::max(processed, 1);
  // Frames carry a whole number of blocks, so averaging each frame's ratio of time to blocks would
  // read long (2 and 3 blocks in turn at 60 fps give the mean of T/2 and T/3, not 2T/5). The frame
  // time and the block count are smoothed separately and divided: the estimate is unbiased and
  // equals time per block wherever every frame carries the same number of blocks.
  smoothedFrameTime = static_cast<float>(static_cast<double>(frameTimeSum) * 0.1f +
                                         static_cast<double>(smoothedFrameTime) * 0.9f);
  smoothedBlocks = static_cast<float>(processed * static_cast<double>(0.1f) +
                                      static_cast<double>(smoothedBlocks) * 0.9f);
  blockTime = static_cast<float>(static_cast<double>(smoothedFrameTime) / smoothedBlocks);
  frameTimeSum = 0;
}

void CSoundAnalyser::analyse(const SndBlock& block, float bt) {
  const double g = spectrumSmoothing(bt, vis.getFrameTimeSmoothed());
  const double levelSum = transformWindows(block);
  resampleSpectra(g);
  updateBands(g);
  level = static_cast<float>(std::sqrt(levelSum * 0.00390625));
  onset = stepPredictors();
  updateBeat(bt);
}

double CSoundAnalyser::transformWindows(const SndBlock& block) {
  // Slide the windows by one block and append it.
  constexpr int kBlock = SND_BLOCK_FRAMES;
  std::memmove(windowLeft.data(), windowLeft.data() + kBlock, kBlock * sizeof(float));
  std::memmove(windowRight.data(), windowRight.data() + kBlock, kBlock * sizeof(float));
  double levelSum = 0;
  for (int k = 0; k < kBlock; ++k) {
    const float l = block.left[k] * (1.0f / 32768.0f);
    const float r = block.right[k] * (1.0f / 32768.0f);
    windowLeft[kBlock + k] = l;
    windowRight[kBlock + k] = r;
    levelSum += static_cast<double>(l) * l + static_cast<double>(r) * r;
  }
  fftMagnitudesPair(windowLeft.data(), windowRight.data(), spectrumLeft.data(), spectrumRight.data());
  return levelSum;
}

void CSoundAnalyser::resampleSpectra(double g) {
  foldAndResample(spectrumLeft.data(), foldedLeft.data(), resampleIndex.data(), resampleFraction.data());
  foldAndResample(spectrumRight.data(), foldedRight.data(), resampleIndex.data(), resampleFraction.data());
  smoothProduct(spectrum.data(), spectrumLeft.data(), spectrumRight.data(), g);
}

void CSoundAnalyser::updateBands(double g) {
  float* outputs[3] = {&bass, &mid, &treble};
  const std::array<double, 3> sums = weighBands(bandCurves, spectrumLeft.data(), spectrumRight.data());
  for (int b = 0; b < 3; ++b) bandValues[b] = static_cast<float>(sums[b] / bandCurveSums[b]);
  for (int b = 0; b < 3; ++b) {
    const double v = bandValues[b], m = bandMeans[b], s2 = bandVariances[b];
    const double sd = std::max(std::sqrt(s2), 0.1);
    const double dev = (v - m) / sd;
    *outputs[b] = static_cast<float>(g * *outputs[b] + (1 - g) * dev);
    bandVariances[b] = static_cast<float>(kBandDecay * s2 + kBandGain * (m - v) * (m - v));
    bandMeans[b] = static_cast<float>(kBandDecay * m + kBandGain * v);
  }
}

float CSoundAnalyser::stepPredictors() {
  // The predictors weighted from 16 (lowest band) down to 9.
  double sum = 0;
  for (int j = 0; j < kPredictorCount; ++j)
    sum += (16 - j) * static_cast<double>(predictors[j].step(spectrumLeft.data(), spectrumRight.data()));
  return static_cast<float>(sum * 0.03125);
}

void CSoundAnalyser::updateBeat(float bt) {
  const double d = halfLifeDecay(bt, 0.3f);
  onsetSmoothed = static_cast<float>(d * onsetSmoothed + (1 - d) * onset);

  timeSinceBeat += bt;

  // Envelopes decay towards 0 with a one-second half-life and move halfway to the onset when it
  // leaves them.
  const float d1 = halfLifeDecay(bt, 1.0f);
  onsetEnvelopeLow *= d1;
  onsetEnvelopeHigh *= d1;
  if (onsetEnvelopeLow > onset) {
    dipSeen = true;
    onsetEnvelopeLow = static_cast<float>((static_cast<double>(onsetEnvelopeLow) + onset) * 0.5);
  }
  if (onsetEnvelopeHigh < onset) {
    peakSeen = true;
    onsetEnvelopeHigh = static_cast<float>((static_cast<double>(onsetEnvelopeHigh) + onset) * 0.5);
  }

  // A beat: the onset rises through its smoothed value after a dip and a peak, or a second passes.
  const bool above = onsetSmoothed > onset;
  if ((dipSeen && peakSeen && wasBelow && !above) || timeSinceBeat > 1.0f) {
    if (timeSinceBeat >= 0.33) {
      intervals[intervalIndex] = timeSinceBeat;
      intervalIndex = (intervalIndex + 1) % static_cast<int>(intervals.size());
      std::array<float, 10> sorted = intervals;
      std::sort(sorted.begin(), sorted.end());
      beatPeriod = static_cast<float>(0.8f * static_cast<double>(beatPeriod) + 0.2f * static_cast<double>(sorted[5]));
      timeSinceBeat = 0;
    }
    dipSeen = peakSeen = false;
  }
  wasBelow = above;

  // The phase since the last beat, and a position aimed to reach a whole number when the next beat
  // is due: re-aimed only in the block of an accepted beat.
  beatPhase = static_cast<float>(timeSinceBeat * (1.0 / beatPeriod));
  const double position = static_cast<double>(beatPosition) + static_cast<double>(beatRate) * bt;
  beatPosition = static_cast<float>(position - std::trunc(position));
  // A fraction a hair below a whole number rounds up to it in single precision: that is the turn's
  // start, not its end.
  if (std::abs(beatPosition) >= 1.0f) beatPosition = 0.0f;
  if (beatPhase == 0.0f) {
    const double turns = beatPosition < 0.25f ? 1.0 : 2.0;
    beatRate = static_cast<float>((turns - beatPosition) / beatPeriod);
  }
}

void CSoundAnalyser::getWaveHistory(bool useLeft, bool useRight, float* out) const {
  for (int slot = 0; slot < SOUND_KEPT_BLOCKS; ++slot) {
    float* dest = out + slot * SND_BLOCK_FRAMES;
    const SndBlock* b = keptBlocks[slot].get();
    for (int f = 0; f < SND_BLOCK_FRAMES; ++f) {
      float v = 0;
      if (b) {
        if (useLeft) v += b->left[f] / 32768.0f;
        if (useRight) v += b->right[f] / 32768.0f;
      }
      dest[f] = v;
    }
  }
}

bool CSoundAnalyser::getVisFloat(int id, float& value) const {
  switch (id) {
    case VIS_SOUND_LEVEL: value = level; return true;
    case VIS_BAND_LOW: value = bass; return true;
    case VIS_BAND_MID: value = mid; return true;
    case VIS_BAND_HIGH: value = treble; return true;
    case VIS_ONSET: value = onset; return true;
    case VIS_ONSET_SMOOTHED: value = onsetSmoothed; return true;
    case VIS_BEAT_PHASE: value = beatPhase; return true;
    case VIS_BEAT_POSITION: value = beatPosition; return true;
    case VIS_ONSET_LOWER: value = onsetEnvelopeLow; return true;
    case VIS_ONSET_UPPER: value = onsetEnvelopeHigh; return true;
    case VIS_BEAT_RATE: value = beatRate; return true;
    default: return false;
  }
}

int CSoundAnalyser::getVisFloatvLength(int id) {
  switch (id) {
    case VIS_WAVEFORM:
    case VIS_SPECTRUM: return SOUND_SPECTRUM_SIZE;
    case VIS_WAVE_HISTORY: return SOUND_WAVE_HISTORY;
    default: return 0;
  }
}

bool CSoundAnalyser::getVisFloatv(int id, float* dest) const {
  switch (id) {
    case VIS_WAVEFORM:
      for (int i = 0; i < SOUND_SPECTRUM_SIZE; ++i) dest[i] = (windowLeft[i] + windowRight[i]) * 0.5f;
      return true;
    case VIS_SPECTRUM: std::copy(spectrum.begin(), spectrum.end(), dest); return true;
    case VIS_WAVE_HISTORY: getWaveHistory(true, true, dest); return true;
    default: return false;
  }
}
