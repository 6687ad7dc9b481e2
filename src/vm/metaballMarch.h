// The marching-cubes walk shared by metaballVertexCount and metaballTriangulate (and by tests that
// look at the mesh's topology). Internal to the metaball code.
//
// Cubes are visited with their lowest corner (x, y, z) in 0 <= z < dimZ - 2, 0 <= y < dimY - 2,
// 0 <= x < dimX - 2, z outermost: the cubes at the far faces are left out because each corner
// needs a neighbour one further on each axis for its gradient.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "vm/metaballTables.h"
#include "vm/metaballs.h"

namespace metaball_detail {

// What a written vertex needs of an edge point: N3V3 order.
struct MarchVertex {
  float normal[3];
  float position[3];
};

// Edge vertex from the two corners' coordinates, values and forward-difference gradients.
inline void edgeVertex(const int32_t a[3], const int32_t b[3], int32_t valueA, int32_t valueB, const int64_t gA[3],
                       const int64_t gB[3], int32_t& t, float position[3], int64_t gradient[3], float normal[3]) {
  t = metaballEdgeT(valueA, valueB);
  const float step = float(t) * (1.0f / 256.0f);
  for (int i = 0; i < 3; ++i) {
    position[i] = float(a[i]) + float(b[i] - a[i]) * step;
    gradient[i] = int64_t(256 - t) * gA[i] + int64_t(t) * gB[i];
  }
  metaballEdgeNormal(gradient, a, b, valueA < 0, normal);
}

// Inside bits (cell value below 0) of every row of cells, 64 cells to a word.
class SignRows {
public:
  SignRows(const MetaBallDims& d, const int32_t* cells) : words_((int64_t(d.x) + 63) / 64) {
    const int64_t rows = int64_t(d.y) * d.z;
    bits_.assign(size_t(rows * words_ + 1), 0);  // one spare word: reads of "the next word" stay inside
    for (int64_t r = 0; r < rows; ++r) {
      const int32_t* row = cells + r * d.x;
      uint64_t* out = &bits_[size_t(r * words_)];
      int32_t x0 = 0;
      for (; d.x - x0 >= 64; x0 += 64) out[x0 / 64] = pack64(row + x0);
      if (x0 < d.x) {
        uint64_t w = 0;
        for (int32_t i = 0; i < d.x - x0; ++i) w |= uint64_t(uint32_t(row[x0 + i]) >> 31) << i;
        out[x0 / 64] = w;
      }
    }
  }
  const uint64_t* row(int32_t y, int32_t z, int32_t dimY) const {
    return &bits_[size_t((int64_t(z) * dimY + y) * words_)];
  }
  int64_t words() const { return words_; }

private:
  // Sign bits of 64 cells, eight independent 8-bit lanes so the loop does not wait on one word.
  static uint64_t pack64(const int32_t* p) {
    uint64_t lanes[8] = {};
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) lanes[j] |= uint64_t(uint32_t(p[8 * i + j]) >> 31) << (8 * i);
    uint64_t w = 0;
    // lanes[j] bit 8i is the sign of cell 8i + j.
    for (int j = 0; j < 8; ++j) w |= lanes[j] << j;
    return w;
  }

  int64_t words_;
  std::vector<uint64_t> bits_;
};

// Walks every cube; for each vertex of its triangles (in table order) counts one and, while
// sink.active() holds, calls sink.vertex(x, y, z, edge, MarchVertex). Returns the count.
// Cubes whose eight corners are all inside or all outside yield nothing; they are skipped 64 at a
// time from the rows' inside bits.
template <class Sink>
int64_t march(const MetaBallDims& d, const int32_t* cells, Sink& sink) {
  if (d.x < 3 || d.y < 3 || d.z < 3) return 0;
  const int64_t sy = d.x;
  const int64_t sz = int64_t(d.x) * d.y;
  const int32_t nx = d.x - 2;  // cubes per row
  int64_t cornerStep[8];
  for (int c = 0; c < 8; ++c)
    cornerStep[c] = mbCornerOffset[c][0] + mbCornerOffset[c][1] * sy + mbCornerOffset[c][2] * sz;

  const SignRows signs(d, cells);
  const int64_t words = signs.words();
  int64_t count = 0;
  for (int32_t z = 0; z < d.z - 2; ++z) {
    for (int32_t y = 0; y < d.y - 2; ++y) {
      const uint64_t* s0 = signs.row(y, z, d.y);
      const uint64_t* s1 = signs.row(y + 1, z, d.y);
      const uint64_t* s2 = signs.row(y, z + 1, d.y);
      const uint64_t* s3 = signs.row(y + 1, z + 1, d.y);
      const int32_t* r0 = cells + z * sz + y * sy;
      for (int64_t w = 0; w * 64 < nx; ++w) {
        // Bit i: column x = 64w + i. A cube spans columns x and x + 1.
        const uint64_t any = s0[w] | s1[w] | s2[w] | s3[w];
        const uint64_t all = s0[w] & s1[w] & s2[w] & s3[w];
        const uint64_t anyNext = w + 1 < words ? (s0[w + 1] | s1[w + 1] | s2[w + 1] | s3[w + 1]) : 0;
        const uint64_t allNext = w + 1 < words ? (s0[w + 1] & s1[w + 1] & s2[w + 1] & s3[w + 1]) : 0;
        const uint64_t anyCube = any | (any >> 1) | (anyNext << 63);
        const uint64_t allCube = all & ((all >> 1) | (allNext << 63));
        uint64_t active = anyCube & ~allCube;
        const int64_t left = nx - w * 64;
        if (left < 64) active &= (uint64_t(1) << left) - 1;
        while (active) {
          const int32_t x = int32_t(w * 64 + __builtin_ctzll(active));
          active &= active - 1;
          const int32_t* c0 = r0 + x;
          int32_t value[8];
          uint32_t cubeCase = 0;
          for (int c = 0; c < 8; ++c) {
            value[c] = c0[cornerStep[c]];
            cubeCase |= (uint32_t(value[c]) >> 31) << c;
          }
          const int n = mbCaseVertexCount[cubeCase];
          count += n;
          if (!sink.active()) continue;

          int64_t grad[8][3];
          int32_t corner[8][3];
          for (int c = 0; c < 8; ++c) {
            const int32_t* p = c0 + cornerStep[c];
            grad[c][0] = int64_t(p[1]) - value[c];
            grad[c][1] = int64_t(p[sy]) - value[c];
            grad[c][2] = int64_t(p[sz]) - value[c];
            corner[c][0] = x + mbCornerOffset[c][0];
            corner[c][1] = y + mbCornerOffset[c][1];
            corner[c][2] = z + mbCornerOffset[c][2];
          }
          MarchVertex edge[12];
          const uint32_t mask = mbEdgeTable[int(cubeCase)];
          for (uint32_t bits = mask; bits; bits &= bits - 1) {
            const int k = __builtin_ctz(bits);
            const int a = mbEdgeCorners[k][0];
            const int b = mbEdgeCorners[k][1];
            int32_t t;
            int64_t gradient[3];
            edgeVertex(corner[a], corner[b], value[a], value[b], grad[a], grad[b], t, edge[k].position, gradient,
                       edge[k].normal);
          }
          const int8_t* row = mbTriTable[cubeCase];
          for (int i = 0; i < n; ++i) sink.vertex(x, y, z, row[i], edge[row[i]]);
        }
      }
    }
  }
  return count;
}

}  // namespace metaball_detail
