// The sound analyser's cost per block, whole and split into its FFT, resampling and predictor
// stages, and its FFT beside FFTW (fftwf real 512-point, planned once) and KissFFT (kiss_fftr)
// doing the same job on the same buffers: the magnitudes / 64 of both channels' 512-sample
// windows, all 512 bins. Each FFT's worst error against a double-precision DFT is reported as the
// counter "max_err" (relative to the largest magnitude).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fftr.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "core/SoundAnalyser.h"
#include "core/SoundFft.h"
#include "platform/Random.h"

namespace {

constexpr int N = FFT_SIZE;

struct Host : ISoundAnalyserHost {
  SndIn queue;
  SndIn* getSound() const override { return const_cast<SndIn*>(&queue); }
  float getTimePass() const override { return 1.0f / 60; }
  float getFrameTimeSmoothed() const override { return 1.0f / 60; }
};

// Music-like input: two tones, a click every 0.5 s and noise; different in each channel.
std::vector<SndBlock> makeBlocks(int count) {
  engineSrand(42);
  std::vector<SndBlock> blocks(count);
  long n = 0;
  for (SndBlock& b : blocks) {
    for (int i = 0; i < SND_BLOCK_FRAMES; ++i, ++n) {
      double t = n / 44100.0;
      double click = (n % 22050) < 400 ? 0.5 : 0.0;
      double noise = engineRand() / 32768.0 - 0.5;
      double l = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t) + click * noise + 0.02 * noise;
      double r = 0.25 * std::sin(2 * M_PI * 330 * t) + 0.1 * std::sin(2 * M_PI * 9000 * t) + click * noise - 0.02 * noise;
      b.left[i] = static_cast<int16_t>(l * 32767);
      b.right[i] = static_cast<int16_t>(r * 32767);
    }
  }
  return blocks;
}

// The analyser's windows after a few blocks of the input, for the FFT comparisons.
struct Windows {
  alignas(64) float left[N];
  alignas(64) float right[N];
  Windows() {
    Host host;
    auto an = std::make_unique<CSoundAnalyser>(host);
    for (const SndBlock& b : makeBlocks(4)) an->transformWindows(b);
    std::copy(an->windowLeft.begin(), an->windowLeft.end(), left);
    std::copy(an->windowRight.begin(), an->windowRight.end(), right);
  }
};

const Windows& windows() {
  static Windows w;
  return w;
}

// |DFT| / 64 in double precision.
std::vector<double> referenceMagnitudes(const float* x) {
  std::vector<double> out(N);
  for (int k = 0; k < N; ++k) {
    std::complex<double> sum = 0;
    for (int n = 0; n < N; ++n) sum += static_cast<double>(x[n]) * std::polar(1.0, 2 * M_PI * ((k * n) % N) / N);
    out[k] = std::abs(sum) / 64;
  }
  return out;
}

double maxRelativeError(const float* magLeft, const float* magRight) {
  static const std::vector<double> refL = referenceMagnitudes(windows().left);
  static const std::vector<double> refR = referenceMagnitudes(windows().right);
  double peak = 0, worst = 0;
  for (int k = 0; k < N; ++k) {
    peak = std::max({peak, refL[k], refR[k]});
    worst = std::max({worst, std::abs(magLeft[k] - refL[k]), std::abs(magRight[k] - refR[k])});
  }
  return worst / peak;
}

// Magnitudes / 64 of a real transform's 257 interleaved complex bins, mirrored to 512; four bins at
// a time with the same square root instruction as ours, so the peers' time is their transform's.
void halfSpectrumMagnitudes(const float* bins, float* out) {
  const __m128 scale = _mm_set1_ps(0.015625f);
  for (int k = 0; k < N / 2; k += 4) {
    const __m128 a = _mm_loadu_ps(bins + 2 * k), b = _mm_loadu_ps(bins + 2 * k + 4);
    const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(out + k, _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))), scale));
  }
  out[N / 2] = std::sqrt(bins[N] * bins[N] + bins[N + 1] * bins[N + 1]) * 0.015625f;
  for (int k = N / 2 + 1; k < N; ++k) out[k] = out[N - k];
}

void BM_AnalyseBlock(benchmark::State& state) {
  Host host;
  auto an = std::make_unique<CSoundAnalyser>(host);
  std::vector<SndBlock> blocks = makeBlocks(512);
  for (const SndBlock& b : blocks) an->analyse(b, 256.0f / 44100);  // warm the predictors
  size_t i = 0;
  for (auto _ : state) {
    an->analyse(blocks[i++ & 511], 256.0f / 44100);
    benchmark::DoNotOptimize(an->onset);
  }
}
BENCHMARK(BM_AnalyseBlock);

void BM_Stage_Fft(benchmark::State& state) {
  Host host;
  auto an = std::make_unique<CSoundAnalyser>(host);
  std::vector<SndBlock> blocks = makeBlocks(64);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(an->transformWindows(blocks[i++ & 63]));
}
BENCHMARK(BM_Stage_Fft);

void BM_Stage_Resampling(benchmark::State& state) {
  Host host;
  auto an = std::make_unique<CSoundAnalyser>(host);
  for (const SndBlock& b : makeBlocks(4)) an->transformWindows(b);
  const auto left = an->spectrumLeft, right = an->spectrumRight;
  for (auto _ : state) {
    an->spectrumLeft = left;
    an->spectrumRight = right;
    an->resampleSpectra(0.4);
    an->updateBands(0.4);
    benchmark::DoNotOptimize(an->bass);
  }
}
BENCHMARK(BM_Stage_Resampling);

void BM_Stage_Predictors(benchmark::State& state) {
  Host host;
  auto an = std::make_unique<CSoundAnalyser>(host);
  std::vector<SndBlock> blocks = makeBlocks(64);
  for (const SndBlock& b : blocks) an->analyse(b, 256.0f / 44100);
  for (auto _ : state) benchmark::DoNotOptimize(an->stepPredictors());
}
BENCHMARK(BM_Stage_Predictors);

// ---- FFT: ours against FFTW and KissFFT, both channels' magnitudes ----

void BM_Fft_Ours(benchmark::State& state) {
  const Windows& w = windows();
  alignas(64) float magL[N], magR[N];
  for (auto _ : state) {
    fftMagnitudesPair(w.left, w.right, magL, magR);
    benchmark::DoNotOptimize(magL);
    benchmark::DoNotOptimize(magR);
  }
  state.counters["max_err"] = maxRelativeError(magL, magR);
}
BENCHMARK(BM_Fft_Ours);

// The transform as the analyser describes it: one real transform per channel.
void BM_Fft_OursPerChannel(benchmark::State& state) {
  const Windows& w = windows();
  alignas(64) float magL[N], magR[N];
  for (auto _ : state) {
    fftMagnitudes(w.left, magL);
    fftMagnitudes(w.right, magR);
    benchmark::DoNotOptimize(magL);
    benchmark::DoNotOptimize(magR);
  }
  state.counters["max_err"] = maxRelativeError(magL, magR);
}
BENCHMARK(BM_Fft_OursPerChannel);

void BM_Fft_Fftw(benchmark::State& state) {
  const Windows& w = windows();
  float* in = fftwf_alloc_real(N);
  fftwf_complex* out = fftwf_alloc_complex(N / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(N, in, out, FFTW_MEASURE);
  std::copy(w.left, w.left + N, in);
  alignas(64) float magL[N], magR[N];
  for (auto _ : state) {
    // The same buffers as ours, copied into FFTW's aligned input (FFTW may not run in place on them).
    std::copy(w.left, w.left + N, in);
    fftwf_execute(plan);
    halfSpectrumMagnitudes(&out[0][0], magL);
    std::copy(w.right, w.right + N, in);
    fftwf_execute(plan);
    halfSpectrumMagnitudes(&out[0][0], magR);
    benchmark::DoNotOptimize(magL);
    benchmark::DoNotOptimize(magR);
  }
  state.counters["max_err"] = maxRelativeError(magL, magR);
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_Fft_Fftw);

void BM_Fft_Kiss(benchmark::State& state) {
  const Windows& w = windows();
  kiss_fftr_cfg cfg = kiss_fftr_alloc(N, 0, nullptr, nullptr);
  kiss_fft_cpx out[N / 2 + 1];
  alignas(64) float magL[N], magR[N];
  for (auto _ : state) {
    kiss_fftr(cfg, w.left, out);
    halfSpectrumMagnitudes(&out[0].r, magL);
    kiss_fftr(cfg, w.right, out);
    halfSpectrumMagnitudes(&out[0].r, magR);
    benchmark::DoNotOptimize(magL);
    benchmark::DoNotOptimize(magR);
  }
  state.counters["max_err"] = maxRelativeError(magL, magR);
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_Fft_Kiss);

}  // namespace

BENCHMARK_MAIN();
