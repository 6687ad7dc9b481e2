#include "core/SoundFft.h"

#include <array>
#include <cmath>

namespace {

constexpr std::array<short, FFT_SIZE> makeBitReverseTable() {
  std::array<short, FFT_SIZE> table{};
  for (int i = 0; i < FFT_SIZE; ++i) {
    int r = 0;
    for (int b = 0; b < 9; ++b)
      if (i & (1 << b)) r |= 1 << (8 - b);
    table[i] = static_cast<short>(r);
  }
  return table;
}

constexpr std::array<short, FFT_SIZE> kBitReverse = makeBitReverseTable();

constexpr float kMagnitudeScale = 0.015625f;  // 1 / 64

}  // namespace

int fftBitReverse9(int index) { return kBitReverse[index & (FFT_SIZE - 1)]; }

void fftComplex(float angle, const float* reIn, const float* imIn, float* reOut, float* imOut) {
  for (int i = 0; i < FFT_SIZE; ++i) {
    int j = kBitReverse[i];
    reOut[j] = reIn[i];
    imOut[j] = imIn ? imIn[i] : 0.0f;
  }

  // The recurrence restarts at 1 in every block of a stage, so a stage's twiddles are the same for
  // all its blocks: run it once per stage and reuse the values.
  float wr[FFT_SIZE / 2];
  float wi[FFT_SIZE / 2];
  for (int size = 2; size <= FFT_SIZE; size *= 2) {
    const int half = size / 2;
    const double delta = static_cast<double>(angle) / size;
    const double s = std::sin(delta * 0.5);
    const double alpha = 2.0 * s * s;
    const double beta = std::sin(delta);
    double cr = 1.0, ci = 0.0;
    for (int j = 0; j < half; ++j) {
      wr[j] = static_cast<float>(cr);
      wi[j] = static_cast<float>(ci);
      const double nr = cr - (alpha * cr + beta * ci);
      const double ni = ci - (alpha * ci - beta * cr);
      cr = nr;
      ci = ni;
    }
    for (int block = 0; block < FFT_SIZE; block += size) {
      float* pr = reOut + block;
      float* pi = imOut + block;
      float* qr = pr + half;
      float* qi = pi + half;
      for (int j = 0; j < half; ++j) {
        const float tr = qr[j] * wr[j] - qi[j] * wi[j];
        const float ti = qr[j] * wi[j] + qi[j] * wr[j];
        qr[j] = pr[j] - tr;
        qi[j] = pi[j] - ti;
        pr[j] += tr;
        pi[j] += ti;
      }
    }
  }
}

void fftForward(const float* reIn, const float* imIn, float* reOut, float* imOut) {
  fftComplex(FFT_ANGLE, reIn, imIn, reOut, imOut);
}

void fftMagnitudes(const float* in, float* out) {
  float re[FFT_SIZE], im[FFT_SIZE];
  fftForward(in, nullptr, re, im);
  for (int i = 0; i < FFT_SIZE; ++i) out[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]) * kMagnitudeScale;
}

void fftMagnitudesPair(const float* a, const float* b, float* outA, float* outB) {
  float re[FFT_SIZE], im[FFT_SIZE];
  fftForward(a, b, re, im);
  constexpr float kScale = kMagnitudeScale * 0.5f;
  for (int k = 0; k <= FFT_SIZE / 2; ++k) {
    const int m = (FFT_SIZE - k) & (FFT_SIZE - 1);
    const float sumRe = re[k] + re[m], diffIm = im[k] - im[m];
    const float sumIm = im[k] + im[m], diffRe = re[k] - re[m];
    outA[k] = std::sqrt(sumRe * sumRe + diffIm * diffIm) * kScale;
    outB[k] = std::sqrt(sumIm * sumIm + diffRe * diffRe) * kScale;
  }
  // Real signals have mirrored magnitudes; the split gives bit-identical conjugates.
  for (int k = FFT_SIZE / 2 + 1; k < FFT_SIZE; ++k) {
    outA[k] = outA[FFT_SIZE - k];
    outB[k] = outB[FFT_SIZE - k];
  }
}
