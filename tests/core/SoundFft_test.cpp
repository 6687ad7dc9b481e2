/*
 * Checks the 512-point FFT routines against a direct double-precision DFT of seeded noise: 9-bit
 * index reversal, the forward complex transform, inversion by negating the angle, and magnitudes
 * of one or two real signals, including a pure cosine's known peaks. Each noise call reseeds the
 * engine generator, so inputs repeat from run to run.
 */
#include "core/SoundFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "platform/Random.h"

namespace {

// The transform the FFT stands for, in double precision: X[k] = sum x[n] e^(+i 2 pi k n / 512).
std::vector<std::complex<double>> dft(const float* re, const float* im) {
  std::vector<std::complex<double>> out(FFT_SIZE);
  for (int k = 0; k < FFT_SIZE; ++k) {
    std::complex<double> sum = 0;
    for (int n = 0; n < FFT_SIZE; ++n) {
      // Reducing k*n modulo 512 first keeps the angle within one turn, e.g. k=3, n=200 gives 600 %
      // 512 = 88.
      double a = 2 * M_PI * ((static_cast<long>(k) * n) % FFT_SIZE) / FFT_SIZE;
      // A null imaginary array counts as zeros, so real-only signals use the same reference.
      sum += std::complex<double>(re[n], im ? im[n] : 0.0) * std::polar(1.0, a);
    }
    out[k] = sum;
  }
  return out;
}

std::vector<float> noise(unsigned seed) {
  engineSrand(seed);
  std::vector<float> v(FFT_SIZE);
  // Reseeding inside makes the same seed always give the same vector.
  for (float& x : v) x = engineRand() / 16384.0f - 1.0f;
  return v;
}

}  // namespace

TEST(SoundFft, BitReverse) {
  EXPECT_EQ(fftBitReverse9(0), 0);
  EXPECT_EQ(fftBitReverse9(1), 256);
  EXPECT_EQ(fftBitReverse9(2), 128);
  EXPECT_EQ(fftBitReverse9(3), 384);
  EXPECT_EQ(fftBitReverse9(256), 1);
  EXPECT_EQ(fftBitReverse9(511), 511);
  // Bits 4 to 7 set; mirrored across 9 bits they land on bits 1 to 4.
  EXPECT_EQ(fftBitReverse9(0x0F0), 0x01E);
  // Reversal is its own inverse, checked for every index 0 to 511.
  for (int i = 0; i < FFT_SIZE; ++i) ASSERT_EQ(fftBitReverse9(fftBitReverse9(i)), i);
}

TEST(SoundFft, ComplexTransformMatchesTheDft) {
  auto re = noise(1), im = noise(2);
  std::vector<float> outRe(FFT_SIZE), outIm(FFT_SIZE);
  fftForward(re.data(), im.data(), outRe.data(), outIm.data());
  auto ref = dft(re.data(), im.data());
  double worst = 0;
  for (int k = 0; k < FFT_SIZE; ++k) worst = std::max(worst, std::abs(std::complex<double>(outRe[k], outIm[k]) - ref[k]));
  EXPECT_LT(worst, 1e-3);  // values reach about 20; single precision
}

// The same angle with the other sign is the inverse transform (times 512).
TEST(SoundFft, NegativeAngleInverts) {
  auto re = noise(3);
  std::vector<float> fRe(FFT_SIZE), fIm(FFT_SIZE), bRe(FFT_SIZE), bIm(FFT_SIZE);
  fftComplex(FFT_ANGLE, re.data(), nullptr, fRe.data(), fIm.data());
  fftComplex(-FFT_ANGLE, fRe.data(), fIm.data(), bRe.data(), bIm.data());
  for (int n = 0; n < FFT_SIZE; ++n) {
    // The unnormalised inverse returns 512 times the input, hence the division.
    ASSERT_NEAR(bRe[n] / FFT_SIZE, re[n], 1e-4) << n;
    ASSERT_NEAR(bIm[n] / FFT_SIZE, 0.0, 1e-4) << n;
  }
}

TEST(SoundFft, MagnitudesOfOneAndOfTwoSignals) {
  auto a = noise(4), b = noise(5);
  auto refA = dft(a.data(), nullptr), refB = dft(b.data(), nullptr);
  std::vector<float> magA(FFT_SIZE), magB(FFT_SIZE), single(FFT_SIZE);
  // The pair call must give each signal's magnitudes as if transformed alone, matching both the
  // DFT and the single-signal call.
  fftMagnitudesPair(a.data(), b.data(), magA.data(), magB.data());
  fftMagnitudes(a.data(), single.data());
  for (int k = 0; k < FFT_SIZE; ++k) {
    // Magnitudes come out as the DFT magnitude divided by 64.
    ASSERT_NEAR(magA[k], std::abs(refA[k]) / 64, 2e-5) << k;
    ASSERT_NEAR(magB[k], std::abs(refB[k]) / 64, 2e-5) << k;
    ASSERT_NEAR(single[k], std::abs(refA[k]) / 64, 2e-5) << k;
  }
  // A cosine on bin 5 of amplitude 1: 256 / 64 = 4 at bins 5 and 507, nothing elsewhere.
  std::vector<float> cosine(FFT_SIZE), zero(FFT_SIZE, 0.0f);
  for (int n = 0; n < FFT_SIZE; ++n) cosine[n] = static_cast<float>(std::cos(2 * M_PI * 5 * n / FFT_SIZE));
  fftMagnitudesPair(cosine.data(), zero.data(), magA.data(), magB.data());
  for (int k = 0; k < FFT_SIZE; ++k) {
    ASSERT_NEAR(magA[k], (k == 5 || k == 507) ? 4.0 : 0.0, 1e-4) << k;
    ASSERT_NEAR(magB[k], 0.0, 1e-4) << k;
  }
}
