// The metaball kernels (each form this processor can run) against plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vm/metaballKernels.h"

namespace {

using metaball_detail::BallBox;

struct BoxCase {
  std::vector<float> dx2, dy2, dz2;
  float strength;
};

// Runs every kernel on the case over a block with a guard margin around the box (rows of
// nx + 8 cells, 3 spare rows, a spare plane): the box's cells must match a plain division per
// cell and the margin must stay untouched.
void expectSameAsDivision(const BoxCase& c, std::mt19937& rng) {
  const int32_t nx = int32_t(c.dx2.size()), ny = int32_t(c.dy2.size()), nz = int32_t(c.dz2.size());
  const int64_t strideY = nx + 8, strideZ = strideY * (ny + 3);
  std::vector<int32_t> start(size_t(strideZ * (nz + 1)));
  for (int32_t& v : start) v = int32_t(rng());
  const int64_t first = strideZ / 2 + 4;  // leaves a margin before the box too
  std::vector<int32_t> want = start;
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x) {
        float d2 = (c.dx2[size_t(x)] + c.dy2[size_t(y)]) + c.dz2[size_t(z)];
        if (d2 < 1.0f) d2 = 1.0f;
        int32_t& cell = want[size_t(first + x + y * strideY + z * strideZ)];
        cell = int32_t(uint32_t(cell) + uint32_t(int32_t(c.strength / d2)));
      }
  for (const metaball_detail::BallBoxKernel& k : metaball_detail::ballBoxKernels()) {
    std::vector<int32_t> got = start;
    k.fn(BallBox{got.data() + first, strideY, strideZ, c.dx2.data(), c.dy2.data(), c.dz2.data(), nx, ny, nz,
                 c.strength});
    ASSERT_EQ(got, want) << k.name << " " << nx << "x" << ny << "x" << nz << " strength=" << c.strength;
  }
}

std::vector<float> axisTerms(float c, int32_t lo, int32_t n) {
  std::vector<float> squares(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const float diff = c - float(lo + i);
    squares[size_t(i)] = diff * diff;
  }
  return squares;
}

TEST(MetaballKernels, BallBoxesMatchTheDivisionOnRandomBoxes) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> pos(-40.0f, 100.0f);
  const float strengths[] = {0.0f,     -0.0f,       0.3f,        -0.7f,      1.0f,       10.0f,
                             -10.0f,   40960.0f,    -40960.0f,   1e6f,       2.1e9f,     -2.1e9f,
                             2147483520.0f, -2147483520.0f, 1e-30f, 3.0e-45f, 98304.0f, 360360.0f};
  for (int round = 0; round < 300; ++round) {
    const float s = round % 3 == 0 ? strengths[rng() % std::size(strengths)]
                                   : std::ldexp(float(rng() % 100000) / 1000.0f, int(rng() % 24)) *
                                         (rng() % 2 ? 1.0f : -1.0f);
    const int32_t nx = int32_t(rng() % 80), ny = int32_t(rng() % 5), nz = int32_t(rng() % 4);
    BoxCase c{axisTerms(pos(rng), int32_t(rng() % 64), nx), axisTerms(pos(rng), int32_t(rng() % 64), ny),
              axisTerms(pos(rng), int32_t(rng() % 64), nz), s};
    expectSameAsDivision(c, rng);
    // A box around the ball's centre: squared distances below 1 are clamped.
    const float cy = float(rng() % 8) + 0.25f * float(rng() % 4), cz = float(rng() % 8) + 0.25f * float(rng() % 4);
    c.dy2 = axisTerms(cy, int32_t(cy) - 2, 5);
    c.dz2 = axisTerms(cz, int32_t(cz) - 1, 3);
    expectSameAsDivision(c, rng);
  }
}

// Centres on cells give integer squared distances; strengths with many divisors then give exact
// integer quotients, and neighbouring floats give quotients just below and above them. Those are
// the cells where an estimate cannot decide the truncation alone.
TEST(MetaballKernels, BallBoxesMatchTheDivisionOnExactAndNearIntegerQuotients) {
  std::mt19937 rng(777);
  for (float base : {360360.0f, 720720.0f, 98304.0f, 1000.0f, 12.0f, 5040.0f, 16777216.0f}) {
    for (float s : {base, std::nextafter(base, 0.0f), std::nextafter(base, 1e30f), -base}) {
      for (int32_t cx = 0; cx < 40; cx += 13) {
        BoxCase c{axisTerms(float(cx), 0, 70), axisTerms(5.0f, 0, 11), axisTerms(3.0f, 0, 7), s};
        expectSameAsDivision(c, rng);
      }
    }
  }
}

// Inside bits for every length around the word size, with the sign's edge values.
TEST(MetaballKernels, PackSignBitsMatchesTheCellSigns) {
  std::mt19937 rng(31);
  const int32_t edges[] = {0, -1, 1, INT32_MIN, INT32_MAX};
  for (int64_t n = 0; n <= 200; ++n) {
    std::vector<int32_t> cells(static_cast<size_t>(n));
    for (int32_t& c : cells) c = rng() % 3 == 0 ? edges[rng() % 5] : int32_t(rng());
    std::vector<uint64_t> want(size_t((n + 63) / 64) + 1, 0);
    for (int64_t i = 0; i < n; ++i)
      if (cells[size_t(i)] < 0) want[size_t(i / 64)] |= uint64_t(1) << (i % 64);
    for (const metaball_detail::PackSignsKernel& k : metaball_detail::packSignsKernels()) {
      std::vector<uint64_t> got(want.size(), 0);
      k.fn(cells.data(), n, got.data());
      ASSERT_EQ(got, want) << k.name << " n=" << n;
    }
  }
}

}  // namespace
