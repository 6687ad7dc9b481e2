// The metaball code's inner loops, with processor-specific forms picked at run time: the rows of
// metaballBall and the inside bits that marching cubes walks. Internal to the metaball code.
#pragma once
#include <cstdint>
#include <vector>

namespace metaball_detail {

// The cells of one ball's box and the squared distance terms along each axis:
// cell (x, y, z) of the box is cells[x + y * strideY + z * strideZ] and its squared distance is
// d2 := (dx2[x] + dy2[y]) + dz2[z] in single precision, at least 1.
struct BallBox {
  int32_t* cells;
  int64_t strideY, strideZ;
  const float* dx2;
  const float* dy2;
  const float* dz2;
  int32_t nx, ny, nz;
  float strength;
};

// Every cell of the box += trunc(strength / d2) (wrapping). The caller guarantees that every
// quotient fits an int32 (|strength| < 2^31, no NaN, squares not negative), so truncation is the
// plain conversion. The sums are the same bits as that scalar loop, whichever processor path runs.
void addBallBox(const BallBox& box);

// The same loop with a real division per cell.
void addBallBoxDivide(const BallBox& box);

using BallBoxFn = void (*)(const BallBox& box);
struct BallBoxKernel {
  const char* name;
  BallBoxFn fn;
};
// The kernels this processor can run, the one addBallBox uses first; the plain division is last.
std::vector<BallBoxKernel> ballBoxKernels();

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
