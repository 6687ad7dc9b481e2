// The marching-cubes walk shared by metaballVertexCount and metaballTriangulate (and by tests that
// look at the mesh's topology). Internal to the metaball code.
//
// Cubes are visited with their lowest corner (x, y, z) in 0 <= z < dimZ - 2, 0 <= y < dimY - 2,
// 0 <= x < dimX - 2, z outermost: the cubes at the far faces are left out because each corner
// needs a neighbour one further on each axis for its gradient.
#pragma once
#include <cstdint>
#include <vector>

#include "vm/metaballTables.h"
#include "vm/metaballs.h"

namespace metaball_detail {

// Edge vertex from the two corners' coordinates, values and forward-difference gradients.
inline MetaBallEdgeVertex edgeVertex(const int32_t a[3], const int32_t b[3], int32_t valueA, int32_t valueB,
                                     const int64_t gA[3], const int64_t gB[3]) {
  MetaBallEdgeVertex v;
  v.t = metaballEdgeT(valueA, valueB);
  const float step = float(v.t) * (1.0f / 256.0f);
  for (int i = 0; i < 3; ++i) {
    v.position[i] = float(a[i]) + float(b[i] - a[i]) * step;
    v.gradient[i] = int64_t(256 - v.t) * gA[i] + int64_t(v.t) * gB[i];
  }
  metaballEdgeNormal(v.gradient, a, b, valueA < 0, v.normal);
  return v;
}

// Walks every cube; for each vertex of its triangles (in table order) counts one and, while
// sink.active() holds, calls sink.vertex(x, y, z, edge, vertex). Returns the count.
template <class Sink>
int64_t march(const MetaBallDims& d, const int32_t* cells, Sink& sink) {
  if (d.x < 3 || d.y < 3 || d.z < 3) return 0;
  const int64_t sy = d.x;
  const int64_t sz = int64_t(d.x) * d.y;
  const int32_t nx = d.x - 2;
  int64_t cornerStep[8];
  for (int c = 0; c < 8; ++c)
    cornerStep[c] = mbCornerOffset[c][0] + mbCornerOffset[c][1] * sy + mbCornerOffset[c][2] * sz;

  std::vector<uint8_t> cases(size_t(nx) + 1);
  int64_t count = 0;
  for (int32_t z = 0; z < d.z - 2; ++z) {
    for (int32_t y = 0; y < d.y - 2; ++y) {
      const int32_t* r0 = cells + z * sz + y * sy;  // corners 0, 1
      const int32_t* r1 = r0 + sy;                  // corners 3, 2
      const int32_t* r2 = r0 + sz;                  // corners 4, 5
      const int32_t* r3 = r2 + sy;                  // corners 7, 6
      // Inside bits of the four rows, then the case of cube x from columns x and x + 1.
      uint8_t* cs = cases.data();
      for (int32_t x = 0; x <= nx; ++x) {
        cs[x] = uint8_t((uint32_t(r0[x]) >> 31) | ((uint32_t(r1[x]) >> 31) << 3) | ((uint32_t(r2[x]) >> 31) << 4) |
                        ((uint32_t(r3[x]) >> 31) << 7));
      }
      for (int32_t x = 0; x < nx; ++x) {
        // Column x + 1 supplies corners 1, 2, 5, 6: bits 0->1, 3->2, 4->5, 7->6.
        const uint32_t hi = cs[x + 1];
        const uint32_t cubeCase =
            cs[x] | ((hi & 0x01u) << 1) | ((hi & 0x08u) >> 1) | ((hi & 0x10u) << 1) | ((hi & 0x80u) >> 1);
        const int n = mbCaseVertexCount[cubeCase];
        if (n == 0) continue;
        count += n;
        if (!sink.active()) continue;

        const int32_t* c0 = r0 + x;
        int32_t value[8];
        int64_t grad[8][3];
        int32_t corner[8][3];
        for (int c = 0; c < 8; ++c) {
          const int32_t* p = c0 + cornerStep[c];
          value[c] = p[0];
          grad[c][0] = int64_t(p[1]) - p[0];
          grad[c][1] = int64_t(p[sy]) - p[0];
          grad[c][2] = int64_t(p[sz]) - p[0];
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
  return count;
}

}  // namespace metaball_detail
