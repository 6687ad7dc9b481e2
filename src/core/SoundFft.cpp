#include "core/SoundFft.h"

#include "core/CpuClones.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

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

// Four or eight floats processed as one; the same operations in the same order as one at a time,
// so the results do not depend on the width (no contraction into fused multiply-adds).
typedef float Lanes __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
constexpr int kLanes = 4;

// By reference: eight-float vectors are never passed by value, which would differ between the
// AVX2 and the base build of a function.
template <class V>
inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// The bit-reversed copy and the stages of block sizes 2 and 4 in one pass: each group of four
// outputs reads its inputs in bit-reversed order. Sizes 2 and 4 start their twiddles at exactly 1,
// where t = x[q]; size 4's second twiddle is (w1r, w1i). Same operations as one stage at a time.
void firstTwoStages(float w1r, float w1i, const float* reIn, const float* imIn, float* re, float* im) {
  for (int g = 0; g < FFT_SIZE; g += 4) {
    float r0 = reIn[kBitReverse[g]], r1 = reIn[kBitReverse[g + 1]];
    float r2 = reIn[kBitReverse[g + 2]], r3 = reIn[kBitReverse[g + 3]];
    float i0 = 0, i1 = 0, i2 = 0, i3 = 0;
    if (imIn) {
      i0 = imIn[kBitReverse[g]];
      i1 = imIn[kBitReverse[g + 1]];
      i2 = imIn[kBitReverse[g + 2]];
      i3 = imIn[kBitReverse[g + 3]];
    }
    // Size 2: (0, 1) and (2, 3).
    const float a0r = r0 + r1, a1r = r0 - r1, a2r = r2 + r3, a3r = r2 - r3;
    const float a0i = i0 + i1, a1i = i0 - i1, a2i = i2 + i3, a3i = i2 - i3;
    // Size 4: (0, 2) with 1 and (1, 3) with w1.
    const float tr = a3r * w1r - a3i * w1i;
    const float ti = a3r * w1i + a3i * w1r;
    re[g] = a0r + a2r;
    im[g] = a0i + a2i;
    re[g + 2] = a0r - a2r;
    im[g + 2] = a0i - a2i;
    re[g + 1] = a1r + tr;
    im[g + 1] = a1i + ti;
    re[g + 3] = a1r - tr;
    im[g + 3] = a1i - ti;
  }
}

// One stage of butterflies: t = x[q] w, x[q] = x[p] - t, x[p] = x[p] + t for p in the first half
// of each block and q = p + half (half a multiple of the vector's width).
template <class V>
inline void butterflies(int half, const float* wr, const float* wi, float* re, float* im) {
  constexpr int width = sizeof(V) / sizeof(float);
  for (int block = 0; block < FFT_SIZE; block += 2 * half) {
    float* pr = re + block;
    float* pi = im + block;
    float* qr = pr + half;
    float* qi = pi + half;
    for (int j = 0; j < half; j += width) {
      V wR, wI, xR, xI, yR, yI;
      load(wR, wr + j);
      load(wI, wi + j);
      load(xR, qr + j);
      load(xI, qi + j);
      load(yR, pr + j);
      load(yI, pi + j);
      const V tr = xR * wR - xI * wI;
      const V ti = xR * wI + xI * wR;
      store(qr + j, yR - tr);
      store(qi + j, yI - ti);
      store(pr + j, yR + tr);
      store(pi + j, yI + ti);
    }
  }
}

// The stages of block sizes 8 to 512; `wr`, `wi` hold every stage's twiddles (see Twiddles). Built
// twice, for AVX2 and for the base instruction set, and picked once by the processor.
VIRELUMA_AVX2_CLONES void laterStages(const float* wr, const float* wi, float* re,
                                      float* im) {
  butterflies<Lanes>(4, wr + 3, wi + 3, re, im);
  for (int half = 8; half < FFT_SIZE; half *= 2) butterflies<Lanes8>(half, wr + half - 1, wi + half - 1, re, im);
}

// sqrt(x^2 + y^2) * scale for four values at once.
inline Lanes magnitude(Lanes x, Lanes y, float scale) {
  Lanes m = x * x + y * y;
#if defined(__SSE__)
  m = _mm_sqrt_ps(m);
#else
  for (int i = 0; i < kLanes; ++i) m[i] = std::sqrt(m[i]);
#endif
  return m * scale;
}

}  // namespace

int fftBitReverse9(int index) { return kBitReverse[index & (FFT_SIZE - 1)]; }

namespace {

// The twiddles of every stage for one angle, run through the recurrence: the recurrence restarts at
// 1 in every block of a stage, so a stage's twiddles are the same for all its blocks. Stage s
// (block size 2^(s+1)) keeps its 2^s values from offset 2^s - 1.
struct Twiddles {
  alignas(32) float re[FFT_SIZE];
  alignas(32) float im[FFT_SIZE];

  explicit Twiddles(float angle) {
    for (int size = 2; size <= FFT_SIZE; size *= 2) {
      const int half = size / 2;
      const double delta = static_cast<double>(angle) / size;
      const double s = std::sin(delta * 0.5);
      const double alpha = 2.0 * s * s;
      const double beta = std::sin(delta);
      double cr = 1.0, ci = 0.0;
      for (int j = 0; j < half; ++j) {
        re[half - 1 + j] = static_cast<float>(cr);
        im[half - 1 + j] = static_cast<float>(ci);
        const double nr = cr - (alpha * cr + beta * ci);
        const double ni = ci - (alpha * ci - beta * cr);
        cr = nr;
        ci = ni;
      }
    }
  }
};

}  // namespace

void fftComplex(float angle, const float* reIn, const float* imIn, float* reOut, float* imOut) {
  // The analyser's angle is worked out once; any other is worked out per call.
  static const Twiddles forward(FFT_ANGLE);
  std::unique_ptr<Twiddles> other;
  const Twiddles* w = &forward;
  if (angle != FFT_ANGLE) {
    other = std::make_unique<Twiddles>(angle);
    w = other.get();
  }
  firstTwoStages(w->re[2], w->im[2], reIn, imIn, reOut, imOut);
  laterStages(w->re, w->im, reOut, imOut);
}

void fftForward(const float* reIn, const float* imIn, float* reOut, float* imOut) {
  fftComplex(FFT_ANGLE, reIn, imIn, reOut, imOut);
}

void fftMagnitudes(const float* in, float* out) {
  alignas(16) float re[FFT_SIZE], im[FFT_SIZE];
  fftForward(in, nullptr, re, im);
  for (int i = 0; i < FFT_SIZE; i += kLanes) {
    Lanes x, y;
    load(x, re + i);
    load(y, im + i);
    store(out + i, magnitude(x, y, kMagnitudeScale));
  }
}

void fftMagnitudesPair(const float* a, const float* b, float* outA, float* outB) {
  alignas(16) float re[FFT_SIZE], im[FFT_SIZE];
  fftForward(a, b, re, im);
  // Z[-k] for k = 0 .. 255 as a run in k.
  alignas(16) float mirrorRe[FFT_SIZE / 2], mirrorIm[FFT_SIZE / 2];
  for (int k = 0; k < FFT_SIZE / 2; ++k) {
    const int m = (FFT_SIZE - k) & (FFT_SIZE - 1);
    mirrorRe[k] = re[m];
    mirrorIm[k] = im[m];
  }
  constexpr float kScale = kMagnitudeScale * 0.5f;
  for (int k = 0; k < FFT_SIZE / 2; k += kLanes) {
    Lanes zr, zi, mr, mi;
    load(zr, re + k);
    load(zi, im + k);
    load(mr, mirrorRe + k);
    load(mi, mirrorIm + k);
    store(outA + k, magnitude(zr + mr, zi - mi, kScale));
    store(outB + k, magnitude(zi + mi, zr - mr, kScale));
  }
  {
    const int k = FFT_SIZE / 2;  // its own mirror
    const float sumRe = re[k] + re[k], diffIm = im[k] - im[k];
    const float sumIm = im[k] + im[k], diffRe = re[k] - re[k];
    outA[k] = std::sqrt(sumRe * sumRe + diffIm * diffIm) * kScale;
    outB[k] = std::sqrt(sumIm * sumIm + diffRe * diffRe) * kScale;
  }
  // Real signals have mirrored magnitudes; the split gives bit-identical conjugates.
  for (int k = FFT_SIZE / 2 + 1; k < FFT_SIZE; ++k) {
    outA[k] = outA[FFT_SIZE - k];
    outB[k] = outB[FFT_SIZE - k];
  }
}
