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

// Edge vertex from the two corners' coordinates, values and forward-difference gradients.
inline MetaBallEdgeVertex edgeVertex(const int32_t a[3], const int32_t b[3], int32_t valueA, int32_t valueB,
                                     const int64_t gA[3], const int64_t gB[3]) {
  MetaBallEdgeVertex v;  // every field is set below
  v.t = metaballEdgeT(valueA, valueB);
  const float step = float(v.t) * (1.0f / 256.0f);
  for (int i = 0; i < 3; ++i) {
    v.position[i] = float(a[i]) + float(b[i] - a[i]) * step;
    v.gradient[i] = int64_t(256 - v.t) * gA[i] + int64_t(v.t) * gB[i];
  }
  metaballEdgeNormal(v.gradient, a, b, valueA < 0, v.normal);
  return v;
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
      for (int32_t x0 = 0; x0 < d.x; x0 += 64) {
        const int32_t n = std::min(64, d.x - x0);
        uint64_t w = 0;
        for (int32_t i = 0; i < n; ++i) w |= uint64_t(uint32_t(row[x0 + i]) >> 31) << i;
        out[x0 / 64] = w;
      }
    }
  }
  const uint64_t* row(int32_t y, int32_t z, int32_t dimY) const {
    return &bits_[size_t((int64_t(z) * dimY + y) * words_)];
  }
  int64_t words() const { return words_; }

private:
  int64_t words_;
  std::vector<uint64_t> bits_;
};

// Walks every cube; for each vertex of its triangles (in table order) counts one and, while
// sink.active() holds, calls sink.vertex(x, y, z, edge, vertex). Returns the count.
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
          MetaBallEdgeVertex edge[12];
          const uint32_t mask = mbEdgeTable[int(cubeCase)];
          for (int k = 0; k < 12; ++k) {
            if (!(mask & (1u << k))) continue;
            const int a = mbEdgeCorners[k][0];
            const int b = mbEdgeCorners[k][1];
            edge[k] = edgeVertex(corner[a], corner[b], value[a], value[b], grad[a], grad[b]);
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
