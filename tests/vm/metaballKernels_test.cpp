// The metaball kernels (each form this processor can run) against plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vm/metaballKernels.h"

namespace {

using metaball_detail::BallRowKernel;

void referenceRow(int32_t* row, const float* dx2, int32_t n, float dy2, float dz2, float strength) {
  for (int32_t i = 0; i < n; ++i) {
    float d2 = (dx2[i] + dy2) + dz2;
    if (d2 < 1.0f) d2 = 1.0f;
    row[i] = int32_t(uint32_t(row[i]) + uint32_t(int32_t(strength / d2)));
  }
}

struct RowCase {
  std::vector<float> dx2;
  float dy2, dz2, strength;
};

// Runs every kernel on the case and compares the whole row, plus guard cells on both sides that
// must stay untouched.
void expectSameAsDivision(const RowCase& c, std::mt19937& rng) {
  const int32_t n = int32_t(c.dx2.size());
  std::vector<int32_t> start(size_t(n) + 32);
  for (int32_t& v : start) v = int32_t(rng());
  std::vector<int32_t> want = start;
  referenceRow(want.data() + 16, c.dx2.data(), n, c.dy2, c.dz2, c.strength);
  for (const BallRowKernel& k : metaball_detail::ballRowKernels()) {
    std::vector<int32_t> got = start;
    k.fn(got.data() + 16, c.dx2.data(), n, c.dy2, c.dz2, c.strength);
    ASSERT_EQ(got, want) << k.name << " n=" << n << " dy2=" << c.dy2 << " dz2=" << c.dz2
                         << " strength=" << c.strength;
  }
}

std::vector<float> rowTerms(float cx, int32_t lo, int32_t n) {
  std::vector<float> dx2(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const float dx = cx - float(lo + i);
    dx2[size_t(i)] = dx * dx;
  }
  return dx2;
}

TEST(MetaballKernels, KernelsMatchTheDivisionOnRandomRows) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> pos(-40.0f, 100.0f);
  const float strengths[] = {0.0f,     -0.0f,       0.3f,        -0.7f,      1.0f,       10.0f,
                             -10.0f,   40960.0f,    -40960.0f,   1e6f,       2.1e9f,     -2.1e9f,
                             2147483520.0f, -2147483520.0f, 1e-30f, 3.0e-45f, 98304.0f, 360360.0f};
  for (int round = 0; round < 400; ++round) {
    const int32_t n = int32_t(rng() % 80);
    const int32_t lo = int32_t(rng() % 64);
    const float s = round % 3 == 0 ? strengths[rng() % std::size(strengths)]
                                   : std::ldexp(float(rng() % 100000) / 1000.0f, int(rng() % 24)) *
                                         (rng() % 2 ? 1.0f : -1.0f);
    const float cy = pos(rng), cz = pos(rng);
    const float y = float(rng() % 64), z = float(rng() % 64);
    const float dy = cy - y, dz = cz - z;
    RowCase c{rowTerms(pos(rng), lo, n), dy * dy, dz * dz, s};
    expectSameAsDivision(c, rng);
    // The same row through the ball's centre plane: squared distances below 1 are clamped.
    c.dy2 = 0.0f;
    c.dz2 = (rng() % 4) * 0.0625f;
    expectSameAsDivision(c, rng);
  }
}

// Centres on cells give integer squared distances; strengths with many divisors then give exact
// integer quotients, and neighbouring floats give quotients just below and above them. Those are
// the cells where an estimate cannot decide the truncation alone.
TEST(MetaballKernels, KernelsMatchTheDivisionOnExactAndNearIntegerQuotients) {
  std::mt19937 rng(777);
  for (float base : {360360.0f, 720720.0f, 98304.0f, 1000.0f, 12.0f, 5040.0f, 16777216.0f}) {
    for (float s : {base, std::nextafter(base, 0.0f), std::nextafter(base, 1e30f), -base}) {
      for (int32_t cx = 0; cx < 40; cx += 13)
        for (float dy2 : {0.0f, 1.0f, 4.0f, 9.0f, 25.0f})
          for (float dz2 : {0.0f, 1.0f, 16.0f, 49.0f, 100.0f}) {
            RowCase c{rowTerms(float(cx), 0, 37), dy2, dz2, s};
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
