// Metaball fields, falloff table and marching cubes on plain host memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "vm/metaballMarch.h"
#include "vm/metaballTables.h"
#include "vm/metaballs.h"

namespace {

// A cell block for the field functions: dims plus cells stored x fastest, then y, then z. For
// example, at() maps (1, 2, 3) in a 3x4x5 volume to index 1 + 2*3 + 3*12 = 43.
struct Volume {
  MetaBallDims dims;
  std::vector<int32_t> cells;
  // Converting x to size_t first makes the whole product run in size_t.
  Volume(int32_t x, int32_t y, int32_t z, int32_t value = 0) : dims{x, y, z}, cells(size_t(x) * y * z, value) {}
  int32_t& at(int32_t x, int32_t y, int32_t z) { return cells[size_t(x + y * dims.x + z * dims.x * dims.y)]; }
};

// Reads one row of mbTriTable up to its first negative entry, taking at most 16 entries.
std::vector<int> triRow(int cubeCase) {
  std::vector<int> row;
  for (int i = 0; i < 16 && mbTriTable[cubeCase][i] >= 0; ++i) row.push_back(mbTriTable[cubeCase][i]);
  return row;
}

// ---------------------------------------------------------------------------------------------
// Tables

TEST(MetaballTables, EveryRowUsesExactlyTheEdgesOfItsMask) {
  // Each of the 256 corner masks is checked against its own row.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::vector<int> row = triRow(c);
    EXPECT_EQ(row.size() % 3, 0u);
    EXPECT_LE(row.size(), 15u);
    // Every entry after the row's end must be the -1 terminator.
    for (size_t i = row.size(); i < 16; ++i) EXPECT_EQ(mbTriTable[c][i], -1);
    unsigned used = 0;
    for (int e : row) {
      ASSERT_GE(e, 0);
      ASSERT_LT(e, 12);
      // Each edge index 0..11 sets its bit, so the union must equal the case's mbEdgeTable mask
      // exactly.
      used |= 1u << e;
    }
    EXPECT_EQ(used, mbEdgeTable[c]);
    EXPECT_EQ(mbCaseVertexCount[c], row.size());
    // The complementary case crosses the same edges.
    EXPECT_EQ(mbEdgeTable[c], mbEdgeTable[255 - c]);
    // No degenerate triangle (two entries on one edge).
    for (size_t t = 0; t < row.size(); t += 3) {
      EXPECT_NE(row[t], row[t + 1]);
      EXPECT_NE(row[t + 1], row[t + 2]);
      EXPECT_NE(row[t], row[t + 2]);
    }
  }
}

TEST(MetaballTables, PublishedReferenceRows) {
  // Row 1 is {0, 8, 3}, so its mask sets bits 0, 3 and 8: 0x001 + 0x008 + 0x100 = 0x109. In the
  // same way, 0x203 is edges 0, 1 and 9, and 0x30A is edges 1, 3, 8 and 9.
  EXPECT_EQ(mbEdgeTable[0], 0x000);
  EXPECT_EQ(mbEdgeTable[1], 0x109);
  EXPECT_EQ(mbEdgeTable[2], 0x203);
  EXPECT_EQ(mbEdgeTable[3], 0x30A);
  EXPECT_EQ(triRow(0), std::vector<int>{});
  EXPECT_EQ(triRow(1), (std::vector<int>{0, 8, 3}));
  EXPECT_EQ(triRow(2), (std::vector<int>{0, 1, 9}));
  EXPECT_EQ(triRow(3), (std::vector<int>{1, 8, 3, 9, 8, 1}));
  // Case 254 is the complement of case 1: it crosses the same edges, with the triangle's winding
  // reversed.
  EXPECT_EQ(triRow(254), (std::vector<int>{0, 3, 8}));
  EXPECT_EQ(triRow(255), std::vector<int>{});
}

// ---------------------------------------------------------------------------------------------
// Falloff table

// The falloff written independently: exact x, Horner form in long double.
long double falloffReference(int64_t i, int32_t r) {
  // x is the table index scaled so that i = 1024 r^2 gives x = 1.
  const long double x = (long double)i / (1024.0L * r * r);
  // These are float literals widened to long double, so the reference uses the same rounded
  // coefficients. At x = 0 the polynomial is 1 (98304); at x = 1 it is 1 - 2.4444444 + 1.8888888 -
  // 0.44444445, which is almost exactly 0.
  const long double k1 = 2.4444444f, k2 = 1.8888888f, k3 = 0.44444445f;
  return (1.0L + x * (-k1 + x * (k2 - x * k3))) * 98304.0L;
}

TEST(MetaballLookup, MatchesTheFalloffFormulaAtPowerOfTwoRadii) {
  for (int32_t r : {1, 2, 4, 8, 16}) {
    SCOPED_TRACE(r);
    const int64_t entries = metaballLookupEntries(r);
    // For r = 2 this is 3 * 3 * 3072 = 27648 entries, at four bytes each for the size.
    ASSERT_EQ(entries, int64_t(r + 1) * (r + 1) * 3072);
    EXPECT_EQ(metaballLookupSize(r), uint32_t(entries * 4));
    // The fill pattern exposes any entry that metaballLookupFill leaves unwritten.
    std::vector<int32_t> table(size_t(entries), 0x5A5A5A5A);
    metaballLookupFill(r, table.data());
    // Entry 0 is 0 even though the formula gives 98304 there.
    EXPECT_EQ(table[0], 0);
    // For r = 2 the edge is 4096, and every entry past it must be 0.
    const int64_t edge = int64_t(1024) * r * r;
    for (int64_t i = 1; i < entries; ++i) {
      if (i > edge) {
        ASSERT_EQ(table[size_t(i)], 0) << i;
        continue;
      }
      const long double ref = falloffReference(i, r);
      // Negative references clamp to 0; all others truncate toward zero.
      const long double expect = ref < 0 ? 0 : std::trunc(ref);
      // Different evaluation orders may straddle an integer only when the value is that close.
      if (std::fabs(ref - std::round(ref)) < 1e-6L)
        ASSERT_NEAR(double(table[size_t(i)]), double(expect), 1.0) << i;
      else
        ASSERT_EQ(table[size_t(i)], int32_t(expect)) << i;
      // The check starts at entry 2 because entry 0 is 0 while entry 1 is near 98304; from entry 1
      // on, the table must never rise.
      if (i >= 2) {
        ASSERT_LE(table[size_t(i)], table[size_t(i - 1)]) << "falloff rises at " << i;
      }
    }
  }
}

TEST(MetaballLookup, RadiusTwoEdgeValues) {
  std::vector<int32_t> table(size_t(metaballLookupEntries(2)), -7);
  ASSERT_EQ(table.size(), 27648u);
  metaballLookupFill(2, table.data());
  EXPECT_EQ(table[0], 0);
  // Entry 1 is x = 1/4096, so its value is only slightly below 98304.
  EXPECT_GT(table[1], 98000);
  EXPECT_LT(table[1], 98304);
  for (size_t i = 4097; i < table.size(); ++i) ASSERT_EQ(table[i], 0) << i;
}

TEST(MetaballLookup, RadiusZeroTableIsAllZero) {
  // Radius 0 gives 1 * 1 * 3072 entries, and with an edge of 0 every one of them must be
  // overwritten with 0, including the prefilled 9s.
  std::vector<int32_t> table(3072, 9);
  metaballLookupFill(0, table.data());
  for (int32_t v : table) ASSERT_EQ(v, 0);
  EXPECT_EQ(metaballLookupSize(0), 12288u);
}

// ---------------------------------------------------------------------------------------------
// Field functions

TEST(MetaballField, FillSetsEveryCell) {
  // The cells start at 1 so that the fill's overwrite can be seen.
  Volume v(3, 4, 5, 1);
  metaballFill(v.dims, v.cells.data(), -42);
  for (int32_t c : v.cells) ASSERT_EQ(c, -42);
  metaballFill(MetaBallDims{0, 4, 5}, nullptr, 1);  // no cells: touches nothing
}

TEST(MetaballField, BallAddsTruncatedQuotients) {
  Volume v(7, 7, 7);
  // Centre on cell (3,3,3), strength 10, border 1: each cell gains trunc(10 / max(d^2, 1)).
  metaballBall(3, 3, 3, 10.0f, 1, v.dims, v.cells.data());
  EXPECT_EQ(v.at(3, 3, 3), 10);  // d^2 = 0 counts as 1
  EXPECT_EQ(v.at(4, 3, 3), 10);  // d^2 = 1
  EXPECT_EQ(v.at(3, 2, 3), 10);
  EXPECT_EQ(v.at(4, 4, 3), 5);   // d^2 = 2
  EXPECT_EQ(v.at(4, 4, 4), 3);   // d^2 = 3: 3.33
  EXPECT_EQ(v.at(5, 4, 3), 2);   // d^2 = 5
  EXPECT_EQ(v.at(5, 5, 5), 0);   // d^2 = 12: 0.83
  // Cells on the faces (within the border of 1) stay untouched.
  for (int32_t a = 0; a < 7; ++a)
    for (int32_t b = 0; b < 7; ++b) {
      // x, y and z each take faces 0 and 6 in turn, so every face cell gets checked.
      for (int32_t face : {0, 6}) {
        ASSERT_EQ(v.at(face, a, b), 0);
        ASSERT_EQ(v.at(a, face, b), 0);
        ASSERT_EQ(v.at(a, b, face), 0);
      }
    }
  // Negative strengths truncate toward zero; sums accumulate.
  metaballBall(3, 3, 3, -10.0f, 0, v.dims, v.cells.data());
  EXPECT_EQ(v.at(4, 4, 4), 0);
  EXPECT_EQ(v.at(0, 0, 0), 0);   // -10/27 truncates to 0
  EXPECT_EQ(v.at(3, 3, 0), -1);  // -10/9
}

// Small strengths reach only nearby cells; the sums must match a plain loop over every cell.
TEST(MetaballField, BallMatchesAPlainLoopForSmallAndLargeStrengths) {
  // Around 0.5 and 1 the quotient at d^2 = 1 first reaches 1. Zero, a negative value and very
  // large values are covered too.
  for (float strength : {0.0f, 0.4f, 0.5f, 1.0f, 2.0f, -7.5f, 30.0f, 999.0f, 1e7f}) {
    SCOPED_TRACE(strength);
    // Starting every cell at 3 checks that both calls add onto the existing values.
    Volume v(23, 19, 17, 3);
    metaballBall(11.3f, 4.75f, 15.9f, strength, 1, v.dims, v.cells.data());
    // The disc adds only to slice z = 6, with border 2.
    metaballDisc(2.0f, 9.5f, 6.2f, strength, 2, 6, v.dims, v.cells.data());
    Volume ref(23, 19, 17, 3);
    // The reference uses the same sum order, (dx^2 + dy^2) + dz^2, the same clamp at 1 and the
    // same truncation. It runs over every cell of one slice that lies inside the border.
    auto add = [&](float cx, float cy, float cz, int32_t border, int32_t z) {
      for (int32_t y = border; y < ref.dims.y - border; ++y)
        for (int32_t x = border; x < ref.dims.x - border; ++x) {
          const float dx = cx - float(x), dy = cy - float(y), dz = cz - float(z);
          float d2 = (dx * dx + dy * dy) + dz * dz;
          if (d2 < 1.0f) d2 = 1.0f;
          ref.at(x, y, z) += int32_t(strength / d2);
        }
    };
    // The ball covers slices 1 to dims.z - 2, matching its border of 1.
    for (int32_t z = 1; z < ref.dims.z - 1; ++z) add(11.3f, 4.75f, 15.9f, 1, z);
    add(2.0f, 9.5f, 6.2f, 2, 6);
    ASSERT_EQ(v.cells, ref.cells);
  }
}

TEST(MetaballField, BallWithHugeOrNanInputsStaysInsideTheCells) {
  Volume v(4, 4, 4);
  // With border 0, every one of the 64 cells takes the out-of-range result.
  metaballBall(1, 1, 1, 1e20f, 0, v.dims, v.cells.data());
  for (int32_t c : v.cells) EXPECT_EQ(c, INT32_MIN);  // out-of-range quotient: the x86 result
  Volume w(4, 4, 4);
  // A NaN centre coordinate also gives INT32_MIN in every cell.
  metaballBall(NAN, 1, 1, 5.0f, 0, w.dims, w.cells.data());
  for (int32_t c : w.cells) EXPECT_EQ(c, INT32_MIN);
  Volume u(4, 4, 4);
  // Border 3 in a 4-wide volume leaves no cell between the border and size - border.
  metaballBall(1, 1, 1, 5.0f, 3, u.dims, u.cells.data());  // border leaves nothing
  metaballBall(1, 1, 1, 5.0f, -2, u.dims, u.cells.data());  // negative border counts as 0
  // With border 0, cell (0,0,0) is at d^2 = 3, so it gains trunc(5/3) = 1.
  EXPECT_EQ(u.at(0, 0, 0), 1);
}

TEST(MetaballField, DiscTouchesOneSliceInsideTheBorder) {
  Volume v(5, 5, 5);
  // In a 5-deep volume, slices 0 and 4 lie within the border of 1 and 99 lies beyond it, so none
  // of these three calls may change a cell.
  metaballDisc(2, 2, 2.5f, 8.0f, 1, 0, v.dims, v.cells.data());  // slice within the border
  metaballDisc(2, 2, 2.5f, 8.0f, 1, 4, v.dims, v.cells.data());
  metaballDisc(2, 2, 2.5f, 8.0f, 1, 99, v.dims, v.cells.data());
  for (int32_t c : v.cells) ASSERT_EQ(c, 0);
  // The volume must now match the same slice of a ball with equal centre and border, with every
  // other slice left at 0.
  metaballDisc(2, 2, 2.5f, 8.0f, 1, 2, v.dims, v.cells.data());
  Volume ball(5, 5, 5);
  metaballBall(2, 2, 2.5f, 8.0f, 1, ball.dims, ball.cells.data());
  for (int32_t z = 0; z < 5; ++z)
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 5; ++x) ASSERT_EQ(v.at(x, y, z), z == 2 ? ball.at(x, y, z) : 0);
  EXPECT_EQ(v.at(2, 2, 2), 8);  // d^2 = 0.25 counts as 1
}

TEST(MetaballField, LookupBallMatchesTheTableOverItsBox) {
  const int32_t r = 2;
  std::vector<int32_t> table(size_t(metaballLookupEntries(r)));
  metaballLookupFill(r, table.data());
  Volume v(12, 12, 12);
  // Coordinates are fixed point with 32 units per cell, and strength is in units of 1/256. So cx =
  // 167 is cell 5 plus 7/32, cz = 159 is cell 4 plus 31/32, and s = 768 is strength 3.
  const int32_t cx = 5 * 32 + 7, cy = 6 * 32, cz = 4 * 32 + 31, s = 3 * 256;
  metaballLookupBall(cx, cy, cz, s, r, 1, v.dims, v.cells.data(), table.data());
  for (int32_t z = 0; z < 12; ++z)
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < 12; ++x) {
        // The box spans 2r cells per axis, starting r below the centre's cell: x 3..6 around cell
        // 5, y 4..7 around cell 6, and z 2..5 around cell 4.
        const bool inBox = x >= 3 && x < 7 && y >= 4 && y < 8 && z >= 2 && z < 6;
        int32_t expect = 0;
        if (inBox) {
          const int32_t dx = 32 * x - cx, dy = 32 * y - cy, dz = 32 * z - cz;
          // The index is the squared distance in fixed-point units, and the product is formed in
          // 64 bits before the shift by 8. For cell (5,6,4): dx = -7, dy = 0, dz = -31, so the
          // index is 49 + 961 = 1010.
          expect = int32_t((int64_t(s) * table[size_t(dx * dx + dy * dy + dz * dz)]) >> 8);
        }
        ASSERT_EQ(v.at(x, y, z), expect) << x << "," << y << "," << z;
      }
  // Centre exactly on a cell: entry 0 is 0, so that cell gets nothing.
  Volume w(12, 12, 12);
  // The centre sits on cell (6,6,6) with border 0.
  metaballLookupBall(6 * 32, 6 * 32, 6 * 32, s, r, 0, w.dims, w.cells.data(), table.data());
  EXPECT_EQ(w.at(6, 6, 6), 0);
  // One cell away is 32 units, which gives index 32^2 = 1024.
  EXPECT_EQ(w.at(5, 6, 6), (s * table[1024]) >> 8);
}

TEST(MetaballField, LookupBallClipsToTheBorderAndFarAway) {
  const int32_t r = 4;
  std::vector<int32_t> table(size_t(metaballLookupEntries(r)));
  metaballLookupFill(r, table.data());
  Volume v(6, 6, 6);
  // Centre near a corner: the box is clipped to [border, n - border - 1).
  metaballLookupBall(32, 32, 32, 256, r, 1, v.dims, v.cells.data(), table.data());
  // With r = 4 and the centre on cell 1, the unclipped box would run from cell -3 to cell 4. Only
  // cells 1..3 on each axis may be touched.
  for (int32_t z = 0; z < 6; ++z)
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        const bool inBox = x >= 1 && x < 4 && y >= 1 && y < 4 && z >= 1 && z < 4;
        if (!inBox) {
          ASSERT_EQ(v.at(x, y, z), 0) << x << "," << y << "," << z;
        }
      }
  // The cell next to the centre must have gained a positive value.
  EXPECT_GT(v.at(2, 2, 2), 0);
  // Centres far outside, huge or negative: nothing changes.
  Volume w(6, 6, 6);
  // Only x varies, while y and z stay on cell 2, so the x range alone decides that nothing is
  // written.
  for (int32_t c : {INT32_MIN, -100000, 100000, INT32_MAX})
    metaballLookupBall(c, 64, 64, 256, r, 0, w.dims, w.cells.data(), table.data());
  for (int32_t c : w.cells) ASSERT_EQ(c, 0);
}

TEST(MetaballField, LookupBallProductDoesNotWrapForLargeStrengths) {
  std::vector<int32_t> table(size_t(metaballLookupEntries(1)));
  metaballLookupFill(1, table.data());
  Volume v(4, 4, 4);
  const int32_t s = 1000 * 256;  // s * 98303 is far beyond 32 bits
  // x = 65 is cell 2 plus 1/32, and y and z sit on cell 2, so cell (2,2,2) reads entry 1^2 = 1.
  metaballLookupBall(2 * 32 + 1, 64, 64, s, 1, 0, v.dims, v.cells.data(), table.data());
  // The expectation is formed in 64 bits: 256000 * table[1] is about 2.5e10, then it is shifted
  // right by 8.
  EXPECT_EQ(v.at(2, 2, 2), int32_t((int64_t(s) * table[1]) >> 8));
  EXPECT_GT(v.at(2, 2, 2), 0);
}

TEST(MetaballField, WholeVolumeHelpers) {
  const MetaBallDims d{3, 2, 2};
  std::vector<int32_t> c = {-50, -5, 0, 5, 50, INT32_MAX, 1, 2, 3, 4, 5, 6};
  // Adding 1 wraps INT32_MAX round to INT32_MIN.
  metaballAdd(d, c.data(), 1);
  EXPECT_EQ(c, (std::vector<int32_t>{-49, -4, 1, 6, 51, INT32_MIN, 2, 3, 4, 5, 6, 7}));
  // Add 2, then clamp to [-10, 10]. For example, -49 + 2 = -47 becomes -10, and INT32_MIN + 2 also
  // becomes -10.
  metaballAddClamped(d, c.data(), 2, -10, 10);
  EXPECT_EQ(c, (std::vector<int32_t>{-10, -2, 3, 8, 10, -10, 4, 5, 6, 7, 8, 9}));
  metaballClampMax(d, c.data(), 5);
  EXPECT_EQ(c, (std::vector<int32_t>{-10, -2, 3, 5, 5, -10, 4, 5, 5, 5, 5, 5}));
  metaballClampMin(d, c.data(), 0);
  EXPECT_EQ(c, (std::vector<int32_t>{0, 0, 3, 5, 5, 0, 4, 5, 5, 5, 5, 5}));
  // 3 * 2 * 2 = 12 cells, so index 11 is the last one.
  auto cells = metaballAllocCells(d);
  metaballFill(d, cells.get(), 7);
  EXPECT_EQ(cells[11], 7);
}

TEST(MetaballField, PathUsesEachSlicesOwnPoint) {
  Volume v(5, 5, 4);
  // There is one (x, y) pair per slice: slice 0 (0,0), slice 1 (2,2), slice 2 (1,3), slice 3
  // (9,9).
  const float points[8] = {0, 0, 2, 2, 1, 3, 9, 9};
  metaballPath(points, 8.0f, 1, v.dims, v.cells.data());
  EXPECT_EQ(v.at(2, 2, 1), 8);  // slice 1's point (2, 2)
  EXPECT_EQ(v.at(3, 2, 1), 8);
  // Cell (3,3) is at d^2 = 2 from slice 1's point, so it gets 8/2 = 4.
  EXPECT_EQ(v.at(3, 3, 1), 4);
  EXPECT_EQ(v.at(1, 3, 2), 8);  // slice 2's point (1, 3)
  // From slice 2's point (1,3), d^2 = 4, so it gets 8/4 = 2.
  EXPECT_EQ(v.at(3, 3, 2), 2);
  EXPECT_EQ(v.at(2, 2, 0), 0);  // slices 0 and 3 lie within the border
  EXPECT_EQ(v.at(2, 2, 3), 0);
  // x = 0 lies inside the border.
  EXPECT_EQ(v.at(0, 2, 1), 0);
}

TEST(MetaballField, ValueInterpolatesAndIsZeroOutside) {
  // Each cell holds 100x + 10y + z, so linear interpolation along any axis is exact.
  Volume v(4, 3, 3);
  for (int32_t z = 0; z < 3; ++z)
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 4; ++x) v.at(x, y, z) = 100 * x + 10 * y + z;
  const MetaBallDims& d = v.dims;
  const int32_t* c = v.cells.data();
  EXPECT_EQ(metaballValue(1, 1, 1, d, c), 111);
  // Cell (0,0,0) holds 0, so this is a real read and not the outside case.
  EXPECT_EQ(metaballValue(0, 0, 0, d, c), 0);
  EXPECT_EQ(metaballValue(2, 0, 1, d, c), 201);
  EXPECT_EQ(metaballValue(1.5f, 0.5f, 0.25f, d, c), 155);  // 150 + 5 + 0.25
  EXPECT_EQ(metaballValue(-0.5f, 1, 1, d, c), -39);        // 11 * 1.5 - 111 * 0.5
  for (float out : {-1.0f, -3.0f, 3.0f, 3.5f, 1e30f, NAN}) {
    // The loop tries x at or below -1, at or beyond dims.x - 1 = 3, a huge value and NaN. All of
    // them give 0, while x = -0.5 above still interpolates.
    EXPECT_EQ(metaballValue(out, 1, 1, d, c), 0) << out;
  }
  EXPECT_EQ(metaballValue(1, 2.0f, 1, d, c), 0);  // y = dimY - 1
  EXPECT_EQ(metaballValue(1, 1, -1.0f, d, c), 0);
  // Empty dims with null cells must give 0 without reading anything.
  EXPECT_EQ(metaballValue(1, 1, 1, MetaBallDims{0, 0, 0}, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// Marching cubes

struct Vertex {
  // Six floats per vertex, normal first and then position, in the layout that metaballTriangulate
  // writes.
  float n[3];
  float p[3];
};

// Counts the vertices first, sizes the buffer to exactly that count, then fills it; the fill must
// report the same count.
std::vector<Vertex> triangulate(const Volume& v, int32_t* countOut = nullptr) {
  const int32_t count = metaballVertexCount(v.dims, v.cells.data());
  std::vector<Vertex> out(static_cast<size_t>(count));
  const int32_t n = metaballTriangulate(v.dims, v.cells.data(), reinterpret_cast<float*>(out.data()), count);
  EXPECT_EQ(n, count);
  if (countOut) *countOut = count;
  return out;
}

TEST(MetaballMarch, SmallVolumesHaveOneCubeOrNone) {
  // A 3x3x3 volume holds one cube, because cube origins run only while origin + 2 < size. Corner
  // (0,0,0) alone inside gives one triangle.
  Volume one(3, 3, 3, 5);
  one.at(0, 0, 0) = -1;
  EXPECT_EQ(metaballVertexCount(one.dims, one.cells.data()), 3);
  one.at(2, 2, 2) = -1;  // far-face cells are never a cube's corner
  EXPECT_EQ(metaballVertexCount(one.dims, one.cells.data()), 3);
  // A size below 3 on any axis gives no cube, and the 18 cells cover every cell these sizes can
  // index.
  for (MetaBallDims d : {MetaBallDims{2, 3, 3}, MetaBallDims{3, 2, 3}, MetaBallDims{3, 3, 2}, MetaBallDims{0, 0, 0}}) {
    std::vector<int32_t> cells(18, -1);
    cells[0] = 1;
    EXPECT_EQ(metaballVertexCount(d, cells.data()), 0);
    // With no vertices to write, a null destination is never touched.
    EXPECT_EQ(metaballTriangulate(d, cells.data(), nullptr, 100), 0);
  }
}

TEST(MetaballMarch, SingleInsideCornerGivesOneTriangleOnEdges0_8_3) {
  // Every cell is 3 except corner 0 at -1, which is case 1 with row {0, 8, 3}.
  Volume v(3, 3, 3, 3);
  v.at(0, 0, 0) = -1;
  int32_t count = 0;
  const std::vector<Vertex> verts = triangulate(v, &count);
  ASSERT_EQ(count, 3);
  // t = trunc(256 * -1 / -4) = 64: a quarter of a cell from corner 0.
  const float expect[3][3] = {{0.25f, 0, 0}, {0, 0, 0.25f}, {0, 0.25f, 0}};
  for (int i = 0; i < 3; ++i)
    for (int a = 0; a < 3; ++a) EXPECT_EQ(verts[i].p[a], expect[i][a]) << i << "," << a;
  // Gradient on edge 0: g(corner 0) = (4, 4, 4), g(corner 1) = (0, 0, 0) -> G = 192 * (4, 4, 4).
  const float k = 1.0f / std::sqrt(3.0f);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(verts[0].n[a], -k, 1e-6);
  // trunc(256 * -1 / (-1 - 3)) = 64.
  EXPECT_EQ(metaballEdgeT(-1, 3), 64);
}

// Each corner value a small distinct number of the right sign, so every edge has its own t.
int32_t cornerValue(int cubeCase, int corner) {
  const bool inside = (cubeCase >> corner) & 1;
  // Inside corners take -1..-7 and outside corners take 0..8, with 0 counting as outside. The
  // signs therefore differ on every crossed edge, so va - vb is never 0 there.
  return inside ? -(1 + (corner * 5 + cubeCase) % 7) : (corner * 3 + cubeCase) % 9;
}

TEST(MetaballMarch, AllSingleCubeCases) {
  for (int cubeCase = 0; cubeCase < 256; ++cubeCase) {
    SCOPED_TRACE(cubeCase);
    Volume v(3, 3, 3);
    // Far cells get values too, so gradients are not trivial.
    for (int32_t z = 0; z < 3; ++z)
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x) v.at(x, y, z) = 11 + x * 3 - y * 5 + z * 7;
    for (int c = 0; c < 8; ++c)
      v.at(mbCornerOffset[c][0], mbCornerOffset[c][1], mbCornerOffset[c][2]) = cornerValue(cubeCase, c);
    int32_t count = 0;
    const std::vector<Vertex> verts = triangulate(v, &count);
    const std::vector<int> row = triRow(cubeCase);
    ASSERT_EQ(size_t(count), row.size());
    for (size_t i = 0; i < row.size(); ++i) {
      const int a = mbEdgeCorners[row[i]][0], b = mbEdgeCorners[row[i]][1];
      const int32_t va = cornerValue(cubeCase, a), vb = cornerValue(cubeCase, b);
      // For example, va = -2 and vb = 4 give trunc(-512 / -6) = trunc(85.33) = 85.
      const int32_t t = int32_t(std::trunc(256.0 * va / double(va - vb)));
      // Opposite signs put va / (va - vb) in [0, 1], so t stays within 0..256.
      ASSERT_GE(t, 0);
      ASSERT_LE(t, 256);
      for (int axis = 0; axis < 3; ++axis) {
        const float pa = mbCornerOffset[a][axis], pb = mbCornerOffset[b][axis];
        ASSERT_FLOAT_EQ(verts[i].p[axis], pa + (pb - pa) * float(t) / 256.0f) << i;
      }
      // Normal: -G/|G| from forward differences, computed here independently.
      double g[3] = {};
      // Forward differences are taken at each end of the edge, weighted 256 - t at corner a and t
      // at corner b, so at t = 128 both ends count equally.
      for (int end = 0; end < 2; ++end) {
        const int c = end ? b : a;
        const int32_t x = mbCornerOffset[c][0], y = mbCornerOffset[c][1], z = mbCornerOffset[c][2];
        const double w = end ? t : 256 - t;
        g[0] += w * (v.at(x + 1, y, z) - v.at(x, y, z));
        g[1] += w * (v.at(x, y + 1, z) - v.at(x, y, z));
        g[2] += w * (v.at(x, y, z + 1) - v.at(x, y, z));
      }
      const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
      // Every case's gradient is nonzero here, so the fallback normal is not used.
      ASSERT_GT(len, 0);
      for (int axis = 0; axis < 3; ++axis) ASSERT_NEAR(verts[i].n[axis], -g[axis] / len, 1e-6) << i;
    }
  }
}

// The whole walk against a plain per-cube reading of the algorithm (cube order, table order,
// 64-bit fixed point), on random fields with values up to the full int32 range.
TEST(MetaballMarch, MatchesAPlainPerCubeReferenceOnRandomFields) {
  std::mt19937 rng(777);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Volume v(7 + round % 3, 6 + round % 4, 8);
    // The first six rounds use small values, and the last six span the full int32 range, where the
    // fixed-point products need 64 bits.
    const int32_t range = round < 6 ? 1000 : INT32_MAX;
    // 2 * range + 1 is formed in uint64 because for INT32_MAX it does not fit in 32 bits; the
    // result is shifted to [-range, range].
    for (int32_t& c : v.cells) c = int32_t(int64_t(rng() % (2 * uint64_t(range) + 1)) - range);
    std::vector<float> ref;
    // Cubes are visited in z, then y, then x order, with x fastest, and each cube emits its
    // vertices in table order.
    for (int32_t z = 0; z + 2 < v.dims.z; ++z)
      for (int32_t y = 0; y + 2 < v.dims.y; ++y)
        for (int32_t x = 0; x + 2 < v.dims.x; ++x) {
          int cubeCase = 0;
          for (int k = 0; k < 8; ++k)
            if (v.at(x + mbCornerOffset[k][0], y + mbCornerOffset[k][1], z + mbCornerOffset[k][2]) < 0) cubeCase |= 1 << k;
          for (int e : triRow(cubeCase)) {
            int32_t pa[3], pb[3];
            for (int i = 0; i < 3; ++i) {
              pa[i] = (i == 0 ? x : i == 1 ? y : z) + mbCornerOffset[mbEdgeCorners[e][0]][i];
              pb[i] = (i == 0 ? x : i == 1 ? y : z) + mbCornerOffset[mbEdgeCorners[e][1]][i];
            }
            const int64_t va = v.at(pa[0], pa[1], pa[2]), vb = v.at(pb[0], pb[1], pb[2]);
            // 256 * va reaches about 5.5e11 for full-range values, so both it and the truncating
            // division are done in 64 bits.
            const int64_t t = (256 * va) / (va - vb);
            double g[3];
            for (int i = 0; i < 3; ++i) {
              const int32_t o[3] = {i == 0, i == 1, i == 2};
              const int64_t ga = v.at(pa[0] + o[0], pa[1] + o[1], pa[2] + o[2]) - va;
              const int64_t gb = v.at(pb[0] + o[0], pb[1] + o[1], pb[2] + o[2]) - vb;
              // The weighted gradient along axis i is exact in 64 bits before it is converted to
              // double.
              g[i] = double((256 - t) * ga + t * gb);
            }
            const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            for (int i = 0; i < 3; ++i) {
              if (len > 0) {
                ref.push_back(float(-g[i] / len));
              } else {
                // A zero gradient falls back to the unit step along the edge toward its inside
                // end, which is pa - pb when corner a is inside.
                const float toward = va < 0 ? float(pa[i] - pb[i]) : float(pb[i] - pa[i]);
                ref.push_back(toward);
              }
            }
            // The position is a + (b - a) * t / 256, computed in float.
            for (int i = 0; i < 3; ++i) ref.push_back(float(pa[i]) + float(pb[i] - pa[i]) * float(t) / 256.0f);
          }
        }
    int32_t count = 0;
    const std::vector<Vertex> got = triangulate(v, &count);
    // ref holds six floats per vertex.
    ASSERT_EQ(size_t(count) * 6, ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
      for (int a = 0; a < 3; ++a) {
        // Normals may differ by 2e-7 because of a different evaluation order, but positions must
        // match exactly.
        ASSERT_NEAR(got[i].n[a], ref[6 * i + a], 2e-7) << i;
        ASSERT_EQ(got[i].p[a], ref[6 * i + 3 + a]) << i;
      }
    }
  }
}

// Shared edge vertices (worked out per layer) against each cube working out its own: the same
// vertices, bit for bit, in the same order. Rows wider than 64 cells cross the bit words.
TEST(MetaballMarch, SharedEdgeVerticesMatchPerCubeEdges) {
  // Records each vertex as its edge index plus the vertex's six raw words, seven words in all, so
  // the comparison is bit for bit.
  struct BitsSink {
    std::vector<uint32_t> bits;
    int32_t capacity = INT32_MAX;
    // active() turns false once capacity vertices are stored; the 64-bit product keeps INT32_MAX *
    // 7 from overflowing.
    bool active() const { return int64_t(bits.size()) < int64_t(capacity) * 7; }
    void vertex(int32_t, int32_t, int32_t, int edge, const metaball_detail::MarchVertex& v) {
      uint32_t words[6];
      std::memcpy(words, &v, sizeof words);
      bits.push_back(uint32_t(edge));
      bits.insert(bits.end(), words, words + 6);
    }
  };
  std::mt19937 rng(4242);
  // Widths 66 and 130 make rows cross one and two 64-bit word boundaries, and heights 65 and 70
  // stretch the y axis.
  const MetaBallDims sizes[] = {{3, 3, 3}, {9, 8, 10}, {66, 5, 4}, {130, 6, 5}, {64, 65, 3}, {5, 70, 6}};
  for (const MetaBallDims& d : sizes) {
    for (int field = 0; field < 3; ++field) {
      SCOPED_TRACE(testing::Message() << d.x << "x" << d.y << "x" << d.z << " field " << field);
      Volume v(d.x, d.y, d.z);
      if (field < 2) {
        // Fields 0 and 1 are random within ±1000 and across the full int32 range; field 2 is four
        // balls on a -1000 background.
        const int32_t range = field == 0 ? 1000 : INT32_MAX;
        for (int32_t& c : v.cells) c = int32_t(int64_t(rng() % (2 * uint64_t(range) + 1)) - range);
      } else {
        metaballFill(v.dims, v.cells.data(), -1000);
        for (int b = 0; b < 4; ++b)
          metaballBall(float(rng() % 1000) * d.x / 1000.0f, float(rng() % 1000) * d.y / 1000.0f,
                       float(rng() % 1000) * d.z / 1000.0f, 4000.0f, 1, v.dims, v.cells.data());
      }
      BitsSink shared, perCube;
      // The default call uses shared edges, and the extra argument 0 selects the per-cube path.
      const int64_t count = metaball_detail::march(v.dims, v.cells.data(), shared);
      ASSERT_EQ(metaball_detail::march(v.dims, v.cells.data(), perCube, 0), count);
      ASSERT_EQ(size_t(count) * 7, shared.bits.size());
      ASSERT_EQ(shared.bits, perCube.bits);
      // Stopping part way through (the destination is full) gives a prefix of the same stream.
      BitsSink part;
      part.capacity = int32_t(count / 2);
      // The march still returns the full count even though the sink stops taking vertices partway.
      ASSERT_EQ(metaball_detail::march(v.dims, v.cells.data(), part), count);
      ASSERT_TRUE(std::equal(part.bits.begin(), part.bits.end(), shared.bits.begin()));
      // At least the capacity's worth of vertices must be recorded, and the test also accepts
      // more.
      ASSERT_GE(part.bits.size(), size_t(count / 2) * 7);
    }
  }
}

TEST(MetaballMarch, TruncationAtCapacityLeavesLaterMemoryAlone) {
  // This volume holds two cubes along x; every cell is 5 except three inside values, which
  // together give 12 vertices.
  Volume v(4, 3, 3, 5);
  v.at(0, 0, 0) = -1;
  v.at(1, 1, 1) = -2;  // corner 6 of the first cube, corner 7 of the second
  v.at(2, 0, 0) = -3;  // corner 1 of the second
  const int32_t count = metaballVertexCount(v.dims, v.cells.data());
  ASSERT_EQ(count, 12);
  // The capacities fall inside the output (3, 7), exactly at it (12), beyond it (20), at zero and
  // below zero. A negative capacity must write nothing, just like 0.
  for (int32_t cap : {0, 3, 7, 12, 20, -4}) {
    SCOPED_TRACE(cap);
    // The sentinel fills room for 21 vertices, so any write past the allowed count shows up.
    std::vector<float> dest(20 * 6 + 6, 1234.5f);
    // The return value is the full count of 12 for every capacity.
    EXPECT_EQ(metaballTriangulate(v.dims, v.cells.data(), dest.data(), cap), 12);
    // The first min(cap, 12) vertices, six floats each, must be written, and nothing after them.
    const size_t written = size_t(std::clamp(cap, 0, 12)) * 6;
    for (size_t i = 0; i < written; ++i) ASSERT_NE(dest[i], 1234.5f) << i;
    for (size_t i = written; i < dest.size(); ++i) ASSERT_EQ(dest[i], 1234.5f) << i;
  }
}

TEST(MetaballMarch, ExtremeCellValuesGiveFiniteUnitNormals) {
  // Corner values at both ends of the int32 range make each edge difference nearly 2^32.
  Volume v(3, 3, 3, INT32_MAX);
  v.at(0, 0, 0) = INT32_MIN;
  v.at(1, 1, 1) = INT32_MIN;
  v.at(2, 0, 0) = INT32_MIN;
  int32_t count = 0;
  const std::vector<Vertex> verts = triangulate(v, &count);
  ASSERT_GT(count, 0);
  for (const Vertex& vx : verts) {
    double len = 0;
    for (int a = 0; a < 3; ++a) {
      ASSERT_TRUE(std::isfinite(vx.n[a]));
      ASSERT_TRUE(std::isfinite(vx.p[a]));
      // The single cube spans 0..1 on each axis, so every position must stay in that range.
      ASSERT_GE(vx.p[a], 0.0f);
      ASSERT_LE(vx.p[a], 1.0f);
      len += double(vx.n[a]) * vx.n[a];
    }
    ASSERT_NEAR(len, 1.0, 1e-5);
  }
  // 256 * -2^31 / -(2^32 - 1) is just over 128, while 256 * (2^31 - 1) / (2^32 - 1) is just under
  // 128 and truncates to 127.
  EXPECT_EQ(metaballEdgeT(INT32_MIN, INT32_MAX), 128);
  EXPECT_EQ(metaballEdgeT(INT32_MAX, INT32_MIN), 127);
  // va = -1, vb = 0 gives exactly 256, the far end of the edge, and va = 0 gives 0.
  EXPECT_EQ(metaballEdgeT(-1, 0), 256);
  EXPECT_EQ(metaballEdgeT(0, -1), 0);
}

TEST(MetaballMarch, ZeroGradientFallsBackToTheEdgeTowardItsInsideCorner) {
  // A field of x only: -1, 3, -9. On edge 0 (t = 64) and edge 2 (t = 192) the weighted forward
  // differences cancel exactly.
  Volume v(3, 3, 3);
  // On edge 0 with t = 64, the weights are 192 at x = 0 and 64 at x = 1. The differences are 3 -
  // (-1) = 4 and -9 - 3 = -12, so 192 * 4 + 64 * (-12) = 0.
  for (int32_t z = 0; z < 3; ++z)
    for (int32_t y = 0; y < 3; ++y) {
      v.at(0, y, z) = -1;
      v.at(1, y, z) = 3;
      v.at(2, y, z) = -9;
    }
  int32_t count = 0;
  const std::vector<Vertex> verts = triangulate(v, &count);
  // The inside cells all sit at x = 0 and give case 0x99.
  ASSERT_EQ(count, int32_t(triRow(0x99).size()));
  for (const Vertex& vx : verts) {
    // The fallback points along -x, from the outside corner at x = 1 toward the inside one at x =
    // 0.
    EXPECT_EQ(vx.n[0], -1.0f);
    EXPECT_EQ(vx.n[1], 0.0f);
    EXPECT_EQ(vx.n[2], 0.0f);
    // Every vertex sits a quarter of a cell from x = 0: t = 64 on an edge starting at x = 0, or t
    // = 192 on an edge starting at x = 1.
    EXPECT_FLOAT_EQ(vx.p[0], 0.25f);
  }
}

// Topology: each vertex is named by the grid edge it lies on (lower cell and axis), so the mesh
// can be checked for closure without relying on float positions.
using GridEdge = std::tuple<int32_t, int32_t, int32_t, int>;
// Records each vertex by its grid-edge key together with its position and normal. This lets mesh
// checks use vertex identity and lets the output be compared with metaballTriangulate.
struct TopologySink {
  std::vector<GridEdge> vertices;
  std::vector<float> positions;
  std::vector<float> normals;
  bool active() const { return true; }
  void vertex(int32_t x, int32_t y, int32_t z, int edge, const metaball_detail::MarchVertex& v) {
    int32_t lo[3] = {x, y, z};
    int axis = 0;
    const int a = mbEdgeCorners[edge][0], b = mbEdgeCorners[edge][1];
    for (int i = 0; i < 3; ++i) {
      // The lower of the two corner offsets gives the edge's lower cell, and the axis is the one
      // where the offsets differ.
      lo[i] += std::min(mbCornerOffset[a][i], mbCornerOffset[b][i]);
      if (mbCornerOffset[a][i] != mbCornerOffset[b][i]) axis = i;
    }
    vertices.emplace_back(lo[0], lo[1], lo[2], axis);
    for (int i = 0; i < 3; ++i) {
      positions.push_back(v.position[i]);
      normals.push_back(v.normal[i]);
    }
  }
};

struct MeshStats {
  bool closed = true;     // every undirected edge in exactly two triangles
  bool oriented = true;   // every directed edge exactly once
  int64_t eulerCharacteristic = 0;
  size_t triangles = 0;
  double signedVolume = 0;  // with counter-clockwise faces as the outside
};

MeshStats meshStats(const TopologySink& sink) {
  MeshStats s;
  std::map<GridEdge, int> ids;
  std::vector<int> idx;
  // emplace keeps the existing id for a repeated edge, so neighbouring cubes that share a vertex
  // share one id; new edges are numbered from 0 in order.
  for (const GridEdge& e : sink.vertices) idx.push_back(ids.emplace(e, int(ids.size())).first->second);
  std::map<std::pair<int, int>, int> directed;
  s.triangles = idx.size() / 3;
  for (size_t t = 0; t < idx.size(); t += 3) {
    // Each triangle adds its three directed edges in winding order.
    for (int k = 0; k < 3; ++k) ++directed[{idx[t + k], idx[t + (k + 1) % 3]}];
    const float* p0 = &sink.positions[3 * t];
    const float* p1 = p0 + 3;
    const float* p2 = p0 + 6;
    // p0 · (p1 × p2) / 6 is the signed volume of the tetrahedron from the origin, and over a
    // closed mesh these sum to the enclosed volume.
    s.signedVolume += (double(p0[0]) * (double(p1[1]) * p2[2] - double(p1[2]) * p2[1]) -
                       double(p0[1]) * (double(p1[0]) * p2[2] - double(p1[2]) * p2[0]) +
                       double(p0[2]) * (double(p1[0]) * p2[1] - double(p1[1]) * p2[0])) /
                      6.0;
  }
  std::set<std::pair<int, int>> undirected;
  for (const auto& [edge, n] : directed) {
    // A count other than 1 means a directed edge appears twice, so two triangles cross it with the
    // same winding.
    if (n != 1) s.oriented = false;
    const std::pair<int, int> u{std::min(edge.first, edge.second), std::max(edge.first, edge.second)};
    undirected.insert(u);
    const auto rev = directed.find({edge.second, edge.first});
    // Each edge's reverse must appear just as often, so every undirected edge has a triangle on
    // both sides.
    if (rev == directed.end() || rev->second != n) s.closed = false;
  }
  // This is V - E + F, which comes to 2 for each sphere-like component.
  s.eulerCharacteristic = int64_t(ids.size()) - int64_t(undirected.size()) + int64_t(s.triangles);
  return s;
}

TEST(MetaballMarch, RandomClosedFieldsGiveClosedOrientedMeshes) {
  std::mt19937 rng(12345);
  std::set<int> casesSeen;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Volume v(9, 8, 10);
    for (int32_t z = 0; z < v.dims.z; ++z)
      for (int32_t y = 0; y < v.dims.y; ++y)
        for (int32_t x = 0; x < v.dims.x; ++x) {
          // The first layer and the last two layers on each axis are made nonnegative. Cube
          // corners reach dims - 2, so every corner on the outer shell is outside and the surface
          // closes within the cube grid.
          const bool boundary = x == 0 || y == 0 || z == 0 || x >= v.dims.x - 2 || y >= v.dims.y - 2 || z >= v.dims.z - 2;
          const int32_t r = int32_t(rng() % 2001) - 1000;
          v.at(x, y, z) = boundary ? std::abs(r) : r;
        }
    // Records the case of every cube so the test can confirm that all 256 cases occur.
    for (int32_t z = 0; z + 2 < v.dims.z; ++z)
      for (int32_t y = 0; y + 2 < v.dims.y; ++y)
        for (int32_t x = 0; x + 2 < v.dims.x; ++x) {
          int c = 0;
          for (int k = 0; k < 8; ++k)
            if (v.at(x + mbCornerOffset[k][0], y + mbCornerOffset[k][1], z + mbCornerOffset[k][2]) < 0) c |= 1 << k;
          casesSeen.insert(c);
        }
    TopologySink sink;
    const int64_t count = metaball_detail::march(v.dims, v.cells.data(), sink);
    ASSERT_EQ(size_t(count), sink.vertices.size());
    ASSERT_EQ(count, metaballVertexCount(v.dims, v.cells.data()));
    const MeshStats s = meshStats(sink);
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(s.oriented);
    // Faces look toward the inside corners, so the enclosed inside volume comes out negative.
    EXPECT_LT(s.signedVolume, 0.0);
  }
  // Forty random interiors must between them reach every one of the 256 cases.
  EXPECT_EQ(casesSeen.size(), 256u);
}

struct Ball {
  float x, y, z, strength;
};

// Background -threshold, balls add strength / d^2: each ball's surface is a sphere of radius
// sqrt(strength / threshold), with the ball (values >= 0) outside in the table's sense.
Volume sphereField(int32_t n, int32_t threshold, const std::vector<Ball>& balls) {
  Volume v(n, n, n);
  metaballFill(v.dims, v.cells.data(), -threshold);
  // Border 1 keeps the face cells at -threshold, so each ball's region never reaches the faces and
  // its surface closes inside the volume.
  for (const Ball& b : balls) metaballBall(b.x, b.y, b.z, b.strength, 1, v.dims, v.cells.data());
  return v;
}

void checkSpheres(const Volume& v, const std::vector<Ball>& balls, float radius) {
  TopologySink sink;
  const int64_t count = metaball_detail::march(v.dims, v.cells.data(), sink);
  ASSERT_GT(count, 0);
  // march and metaballTriangulate must agree on the count and, below, on every float.
  ASSERT_EQ(count, metaballVertexCount(v.dims, v.cells.data()));
  std::vector<float> dest(size_t(count) * 6);
  ASSERT_EQ(metaballTriangulate(v.dims, v.cells.data(), dest.data(), int32_t(count)), count);
  for (size_t i = 0; i < size_t(count); ++i)
    for (int a = 0; a < 3; ++a) {
      ASSERT_EQ(dest[6 * i + a], sink.normals[3 * i + a]);
      ASSERT_EQ(dest[6 * i + 3 + a], sink.positions[3 * i + a]);
    }
  const MeshStats s = meshStats(sink);
  EXPECT_TRUE(s.closed);
  EXPECT_TRUE(s.oriented);
  // Each separate sphere adds 2 to V - E + F.
  EXPECT_EQ(s.eulerCharacteristic, 2 * int64_t(balls.size()));
  for (size_t i = 0; i < size_t(count); ++i) {
    const float* p = &dest[6 * i + 3];
    const float* nrm = &dest[6 * i];
    const Ball* nearest = nullptr;
    double best = 1e30;
    for (const Ball& b : balls) {
      const double d = std::hypot(p[0] - b.x, p[1] - b.y, p[2] - b.z);
      if (d < best) best = d, nearest = &b;
    }
    // The radius is sqrt(strength / threshold): 64000 / 1000 = 64 gives 8, and 25000 / 1000 = 25
    // gives 5. Vertices may stray from it by up to 0.25.
    ASSERT_NEAR(best, radius, 0.25) << i;
    double len = 0, dot = 0;
    for (int a = 0; a < 3; ++a) {
      ASSERT_FALSE(std::isnan(nrm[a]));
      len += double(nrm[a]) * nrm[a];
    }
    // This is the cosine between the normal and the direction from the nearest centre to the
    // vertex.
    dot = (nrm[0] * (p[0] - nearest->x) + nrm[1] * (p[1] - nearest->y) + nrm[2] * (p[2] - nearest->z)) / best;
    ASSERT_NEAR(len, 1.0, 1e-5);
    ASSERT_GT(dot, 0.9) << "normal not outward at vertex " << i;
  }
  // Counter-clockwise faces look out of the balls too.
  for (size_t t = 0; t < size_t(count); t += 3) {
    const float* a = &dest[6 * t + 3];
    const float* b = &dest[6 * (t + 1) + 3];
    const float* c = &dest[6 * (t + 2) + 3];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // The face normal (b - a) × (c - a) is checked against the normal stored with the triangle's
    // first vertex.
    const double f[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const double vn = f[0] * dest[6 * t] + f[1] * dest[6 * t + 1] + f[2] * dest[6 * t + 2];
    ASSERT_GE(vn, 0.0) << "triangle " << t / 3;
  }
}

TEST(MetaballMarch, OneSphereIsAClosedGenusZeroMesh) {
  // The centre lies near the middle of the 32-cell grid, so radius 8 stays well inside the border.
  const std::vector<Ball> balls = {{15.3f, 16.1f, 15.7f, 64000.0f}};
  const Volume v = sphereField(32, 1000, balls);
  checkSpheres(v, balls, 8.0f);
}

TEST(MetaballMarch, TwoSeparateSpheresHaveEulerCharacteristicFour) {
  // The centres are about 23.9 apart, much more than twice the radius of 5, so the two surfaces
  // stay separate.
  const std::vector<Ball> balls = {{9.4f, 10.2f, 12.0f, 25000.0f}, {25.1f, 24.7f, 22.6f, 25000.0f}};
  const Volume v = sphereField(36, 1000, balls);
  checkSpheres(v, balls, 5.0f);
}

}  // namespace
