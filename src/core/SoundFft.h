// The analyser's 512-point FFT: an iterative radix-2 decimation-in-time transform in single
// precision. Each stage's twiddles come from the recurrence w <- w - (alpha w - i beta w), with
// alpha = 2 sin^2(delta / 2) and beta = sin(delta) (two sines per stage), started at 1 for every
// block; the recurrence runs once per angle and its values are kept (4 KB for the analyser's
// angle). The exponent's sign follows `angle` (positive here); the analyser uses only magnitudes.
#pragma once

constexpr int FFT_SIZE = 512;
// 2 pi as the single-precision constant the analyser passes.
constexpr float FFT_ANGLE = 6.283184f;

// Reverses the low nine bits of `index`.
int fftBitReverse9(int index);

// 512-point complex transform. `imIn` may be null (all zeros). Outputs must not overlap inputs.
void fftComplex(float angle, const float* reIn, const float* imIn, float* reOut, float* imOut);

// The forward transform the analyser uses: fftComplex with FFT_ANGLE.
void fftForward(const float* reIn, const float* imIn, float* reOut, float* imOut);

// out[i] = |X[i]| / 64 for the 512 bins of the transform of 512 real samples.
void fftMagnitudes(const float* in, float* out);

// fftMagnitudes of two real signals at once: one complex transform of a + i b, split by the
// symmetry of real spectra (A[k] = (Z[k] + conj Z[-k]) / 2, B[k] = (Z[k] - conj Z[-k]) / 2i).
void fftMagnitudesPair(const float* a, const float* b, float* outA, float* outB);
