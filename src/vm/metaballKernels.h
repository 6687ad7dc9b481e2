// The metaball code's inner loops, with processor-specific forms picked at run time: the rows of
// metaballBall and the inside bits that marching cubes walks. Internal to the metaball code.
#pragma once
#include <cstdint>
#include <vector>

namespace metaball_detail {

// For i in [0, n): d2 := (dx2[i] + dy2) + dz2 in single precision, at least 1, and
// row[i] += trunc(strength / d2) (wrapping). The caller guarantees that every quotient fits an
// int32 (|strength| < 2^31, no NaN), so truncation is the plain conversion. The sums are the same
// bits as that scalar loop, whichever processor path runs.
void addBallRow(int32_t* row, const float* dx2, int32_t n, float dy2, float dz2, float strength);

// The same loop with a real division per cell.
void addBallRowDivide(int32_t* row, const float* dx2, int32_t n, float dy2, float dz2, float strength);

using BallRowFn = void (*)(int32_t* row, const float* dx2, int32_t n, float dy2, float dz2, float strength);
struct BallRowKernel {
  const char* name;
  BallRowFn fn;
};
// The kernels this processor can run, the one addBallRow uses first; the plain division is last.
std::vector<BallRowKernel> ballRowKernels();

// Inside bits (value below 0) of n cells, 64 to a word: bit i of out[i / 64] is cell i's. The
// last word's bits beyond n are 0.
void packSignBits(const int32_t* cells, int64_t n, uint64_t* out);

using PackSignsFn = void (*)(const int32_t* cells, int64_t n, uint64_t* out);
struct PackSignsKernel {
  const char* name;
  PackSignsFn fn;
};
std::vector<PackSignsKernel> packSignsKernels();

}  // namespace metaball_detail
