// The marching-cubes walk shared by metaballVertexCount and metaballTriangulate (and by tests that
// look at the mesh's topology). Internal to the metaball code.
//
// Cubes are visited with their lowest corner (x, y, z) in 0 <= z < dimZ - 2, 0 <= y < dimY - 2,
// 0 <= x < dimX - 2, z outermost: the cubes at the far faces are left out because each corner
// needs a neighbour one further on each axis for its gradient.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "vm/metaballKernels.h"
#include "vm/metaballTables.h"
#include "vm/metaballs.h"

namespace metaball_detail {

// What a written vertex needs of an edge point: N3V3 order.
struct MarchVertex {
  float normal[3];
  float position[3];
};

// metaballEdgeT. In double precision the quotient truncates exactly like the 64-bit integer
// division: the numerator stays below 2^40 and the denominator below 2^33, so a quotient that is
// not an integer lies at least 2^-33 from one, far more than the rounding error of a double near 256.
inline int32_t edgeT(int32_t valueA, int32_t valueB) {
  const int64_t den = int64_t(valueA) - valueB;
  if (den == 0) return 0;
  const double t = double(int64_t(256) * valueA) / double(den);
  return t <= 0.0 ? 0 : t >= 256.0 ? 256 : int32_t(t);
}

// metaballEdgeNormal.
inline void edgeNormal(const int64_t gradient[3], const int32_t a[3], const int32_t b[3], bool aInside,
                       float normal[3]) {
  // |gradient| < 2^42, so the squares fit a float comfortably.
  const float gx = float(gradient[0]);
  const float gy = float(gradient[1]);
  const float gz = float(gradient[2]);
  const float len2 = gx * gx + gy * gy + gz * gz;
  if (len2 > 0.0f) {
    const float inv = -1.0f / std::sqrt(len2);
    normal[0] = gx * inv;
    normal[1] = gy * inv;
    normal[2] = gz * inv;
    return;
  }
  // Flat field: point along the edge toward its inside corner.
  const float sign = aInside ? -1.0f : 1.0f;
  for (int i = 0; i < 3; ++i) normal[i] = sign * float(std::clamp(b[i] - a[i], -1, 1));
}

// Edge vertex from the two corners' coordinates, values and forward-difference gradients.
inline void edgeVertex(const int32_t a[3], const int32_t b[3], int32_t valueA, int32_t valueB, const int64_t gA[3],
                       const int64_t gB[3], int32_t& t, float position[3], int64_t gradient[3], float normal[3]) {
  t = edgeT(valueA, valueB);
  const float step = float(t) * (1.0f / 256.0f);
  for (int i = 0; i < 3; ++i) {
    position[i] = float(a[i]) + float(b[i] - a[i]) * step;
    gradient[i] = int64_t(256 - t) * gA[i] + int64_t(t) * gB[i];
  }
  edgeNormal(gradient, a, b, valueA < 0, normal);
}

// Inside bits (cell value below 0) of every row of cells, 64 cells to a word.
class SignRows {
public:
  SignRows(const MetaBallDims& d, const int32_t* cells) : words_((int64_t(d.x) + 63) / 64) {
    const int64_t rows = int64_t(d.y) * d.z;
    bits_.resize(size_t(rows * words_ + 1));  // one spare word: reads of "the next word" stay inside
    for (int64_t r = 0; r < rows; ++r) packSignBits(cells + r * d.x, d.x, &bits_[size_t(r * words_)]);
  }
  const uint64_t* row(int32_t y, int32_t z, int32_t dimY) const {
    return &bits_[size_t((int64_t(z) * dimY + y) * words_)];
  }
  int64_t words() const { return words_; }

private:
  int64_t words_;
  std::vector<uint64_t> bits_;
};

// The edges a cube's edge k lies on, named from the grid's side: the kind (axis and direction,
// as the edge runs from its first corner to its second) and the offset of its lower cell from the
// cube's lowest corner. An edge in -x or -y direction is a different entry from the same segment
// run the other way, as the fixed-point interpolation starts from the first corner.
enum MarchEdgeKind : uint8_t { EDGE_XUP, EDGE_XDOWN, EDGE_YUP, EDGE_YDOWN, EDGE_ZUP, EDGE_KINDS };
struct MarchEdgeKey {
  uint8_t kind, dx, dy, dz;
};
inline constexpr MarchEdgeKey marchEdgeKeys[12] = {
    {EDGE_XUP, 0, 0, 0},   {EDGE_YUP, 1, 0, 0},   {EDGE_XDOWN, 0, 1, 0}, {EDGE_YDOWN, 0, 0, 0},
    {EDGE_XUP, 0, 0, 1},   {EDGE_YUP, 1, 0, 1},   {EDGE_XDOWN, 0, 1, 1}, {EDGE_YDOWN, 0, 0, 1},
    {EDGE_ZUP, 0, 0, 0},   {EDGE_ZUP, 1, 0, 0},   {EDGE_ZUP, 1, 1, 0},   {EDGE_ZUP, 0, 1, 0}};

// The vertex on the edge of `kind` whose lower cell is (x, y, z).
inline void marchEdgeVertex(const MetaBallDims& d, const int32_t* cells, int kind, int32_t x, int32_t y, int32_t z,
                            MarchVertex& out) {
  int32_t a[3] = {x, y, z};
  int32_t b[3] = {x, y, z};
  switch (kind) {
    case EDGE_XUP: ++b[0]; break;
    case EDGE_XDOWN: ++a[0]; break;
    case EDGE_YUP: ++b[1]; break;
    case EDGE_YDOWN: ++a[1]; break;
    default: ++b[2]; break;
  }
  const int64_t sy = d.x;
  const int64_t sz = int64_t(d.x) * d.y;
  const int32_t* pa = cells + a[0] + a[1] * sy + a[2] * sz;
  const int32_t* pb = cells + b[0] + b[1] * sy + b[2] * sz;
  const int64_t gA[3] = {int64_t(pa[1]) - pa[0], int64_t(pa[sy]) - pa[0], int64_t(pa[sz]) - pa[0]};
  const int64_t gB[3] = {int64_t(pb[1]) - pb[0], int64_t(pb[sy]) - pb[0], int64_t(pb[sz]) - pb[0]};
  int32_t t;
  int64_t gradient[3];
  edgeVertex(a, b, pa[0], pb[0], gA, gB, t, out.position, gradient, out.normal);
}

// Edge vertices worked out once for all the cubes that share them: an edge along z serves the
// four cubes around it on one layer, one along x or y the two cubes above and below its plane.
// Before the cubes of layer z are walked, every surface-crossing edge those cubes use is worked
// out, found from the rows' inside bits: the edges along x and y on plane z + 1 (plane z is kept
// from the layer before) and the edges along z between the planes. A crossing edge in range is
// always used by some cube (each row of the triangle table uses exactly the edges of its mask),
// and a cube only asks for crossing edges, so every lookup finds a vertex of this plane.
inline constexpr int64_t MARCH_CACHE_MAX_COLUMNS = int64_t(1) << 16;  // dimX * dimY

class MarchEdgePlanes {
public:
  MarchEdgePlanes(const MetaBallDims& d, const int32_t* cells, const SignRows& signs)
      : d_(d), cells_(cells), signs_(signs), columns_(int64_t(d.x) * d.y),
        indexes_(new int32_t[size_t(columns_) * INDEX_ARRAYS]) {}

  void beginLayer(int32_t z) {
    if (z == 0) planeEdges(0);
    planeEdges(z + 1);
    zEdges(z);
    // Where each of a cube's twelve edges is found on this layer, from the cube's column.
    for (int e = 0; e < 12; ++e) {
      const MarchEdgeKey& key = marchEdgeKeys[e];
      const int parity = (z + key.dz) & 1;
      list_[e] = key.kind == EDGE_ZUP ? zList_.data() : planeList_[parity].data();
      index_[e] = indexes_.get() + indexArray(key.kind, key.kind == EDGE_ZUP ? 0 : parity) + key.dy * d_.x + key.dx;
    }
  }

  // The vertex of edge `edge` of the cube at (x, y) on the layer last begun.
  const MarchVertex& vertex(int edge, int32_t x, int32_t y, int32_t) const {
    return list_[edge][index_[edge][int64_t(y) * d_.x + x]];
  }

private:
  // One index array per kind along x or y and plane parity, one for the edges along z.
  static constexpr int INDEX_ARRAYS = 2 * EDGE_ZUP + 1;
  int64_t indexArray(int kind, int parity) const { return (kind * 2 + parity) * columns_; }

  // Calls fn(x) for each set bit x of a ^ b restricted to x < limit, where a and b are rows of
  // inside bits and `shifted` means b is a's own row seen one column further (edges along x).
  template <class Fn>
  void crossings(const uint64_t* a, const uint64_t* b, bool shifted, int32_t limit, Fn&& fn) const {
    const int64_t words = signs_.words();
    for (int64_t w = 0; w * 64 < limit; ++w) {
      const uint64_t other = shifted ? (a[w] >> 1) | (w + 1 < words ? a[w + 1] << 63 : 0) : b[w];
      uint64_t bits = a[w] ^ other;
      const int64_t left = limit - w * 64;
      if (left < 64) bits &= (uint64_t(1) << left) - 1;
      while (bits) {
        fn(int32_t(w * 64 + __builtin_ctzll(bits)));
        bits &= bits - 1;
      }
    }
  }

  void add(std::vector<MarchVertex>& list, int kind, int64_t array, int32_t x, int32_t y, int32_t z) {
    indexes_[size_t(array + int64_t(y) * d_.x + x)] = int32_t(list.size());
    marchEdgeVertex(d_, cells_, kind, x, y, z, list.emplace_back());
  }

  // Edges along x and y on plane z: those the cubes of layers z - 1 and z use.
  void planeEdges(int32_t z) {
    const int parity = z & 1;
    std::vector<MarchVertex>& list = planeList_[parity];
    list.clear();
    const int32_t cubesX = d_.x - 2, cubesY = d_.y - 2;
    for (int32_t y = 0; y <= cubesY; ++y) {
      const uint64_t* row = signs_.row(y, z, d_.y);
      // Along x: up on the low side of a cube row (y < cubesY), down on its high side (y >= 1).
      crossings(row, row, true, cubesX, [&](int32_t x) {
        if (y < cubesY) add(list, EDGE_XUP, indexArray(EDGE_XUP, parity), x, y, z);
        if (y >= 1) add(list, EDGE_XDOWN, indexArray(EDGE_XDOWN, parity), x, y, z);
      });
      if (y == cubesY) break;
      // Along y: up on a cube's high x side (x >= 1), down on its low side (x < cubesX).
      crossings(row, signs_.row(y + 1, z, d_.y), false, cubesX + 1, [&](int32_t x) {
        if (x >= 1) add(list, EDGE_YUP, indexArray(EDGE_YUP, parity), x, y, z);
        if (x < cubesX) add(list, EDGE_YDOWN, indexArray(EDGE_YDOWN, parity), x, y, z);
      });
    }
  }

  // Edges along z from plane z to plane z + 1.
  void zEdges(int32_t z) {
    zList_.clear();
    const int64_t array = indexArray(EDGE_ZUP, 0);
    for (int32_t y = 0; y <= d_.y - 2; ++y)
      crossings(signs_.row(y, z, d_.y), signs_.row(y, z + 1, d_.y), false, d_.x - 1,
                [&](int32_t x) { add(zList_, EDGE_ZUP, array, x, y, z); });
  }

  MetaBallDims d_;
  const int32_t* cells_;
  const SignRows& signs_;
  int64_t columns_;
  std::unique_ptr<int32_t[]> indexes_;  // only entries of crossing edges are written and read
  std::vector<MarchVertex> planeList_[2];
  std::vector<MarchVertex> zList_;
  const MarchVertex* list_[12] = {};
  const int32_t* index_[12] = {};
};

// For planes too large to cache: each edge is worked out once per cube.
class MarchCubeEdges {
public:
  MarchCubeEdges(const MetaBallDims& d, const int32_t* cells) : d_(d), cells_(cells) {}
  void beginLayer(int32_t) {}
  const MarchVertex& vertex(int edge, int32_t x, int32_t y, int32_t z) {
    if (x != x_ || y != y_ || z != z_) {
      x_ = x, y_ = y, z_ = z;
      done_ = 0;
    }
    if (!(done_ & (1u << edge))) {
      const MarchEdgeKey& key = marchEdgeKeys[edge];
      marchEdgeVertex(d_, cells_, key.kind, x + key.dx, y + key.dy, z + key.dz, edges_[edge]);
      done_ |= 1u << edge;
    }
    return edges_[edge];
  }

private:
  MetaBallDims d_;
  const int32_t* cells_;
  int32_t x_ = -1, y_ = -1, z_ = -1;
  uint32_t done_ = 0;
  MarchVertex edges_[12];
};

// Bits x and x + 1 of a row of inside bits (the row has a spare word after it).
inline uint32_t marchBitPair(const uint64_t* s, int32_t x) {
  const int32_t w = x >> 6;
  const int32_t sh = x & 63;
  uint64_t v = s[w] >> sh;
  if (sh == 63) v |= s[w + 1] << 1;
  return uint32_t(v & 3);
}

// Walks every cube; for each vertex of its triangles (in table order) counts one and, while
// sink.active() holds, calls sink.vertex(x, y, z, edge, MarchVertex). Returns the count.
// Cubes whose eight corners are all inside or all outside yield nothing; they are skipped 64 at a
// time from the rows' inside bits, and the case of the others comes from those bits too. `edges`
// gives each cube's edge vertices (MarchEdgePlanes or MarchCubeEdges).
template <class Sink, class Edges>
int64_t marchWith(const MetaBallDims& d, const SignRows& signs, Edges& edges, Sink& sink) {
  const int32_t nx = d.x - 2;  // cubes per row
  const int64_t words = signs.words();
  int64_t count = 0;
  for (int32_t z = 0; z < d.z - 2; ++z) {
    if (sink.active()) edges.beginLayer(z);
    for (int32_t y = 0; y < d.y - 2; ++y) {
      const uint64_t* s0 = signs.row(y, z, d.y);
      const uint64_t* s1 = signs.row(y + 1, z, d.y);
      const uint64_t* s2 = signs.row(y, z + 1, d.y);
      const uint64_t* s3 = signs.row(y + 1, z + 1, d.y);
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
          // Corners 0, 1 | 3, 2 | 4, 5 | 7, 6 lie at columns x, x + 1 of the four rows.
          const uint32_t p1 = marchBitPair(s1, x), p3 = marchBitPair(s3, x);
          const uint32_t cubeCase = marchBitPair(s0, x) | (((p1 >> 1) | (p1 << 1)) & 3) << 2 |
                                    marchBitPair(s2, x) << 4 | (((p3 >> 1) | (p3 << 1)) & 3) << 6;
          const int n = mbCaseVertexCount[cubeCase];
          count += n;
          if (!sink.active()) continue;
          const int8_t* row = mbTriTable[cubeCase];
          for (int i = 0; i < n; ++i) sink.vertex(x, y, z, row[i], edges.vertex(row[i], x, y, z));
        }
      }
    }
  }
  return count;
}

// marchWith over the whole volume. Edge vertices are shared between neighbouring cubes unless a
// plane has more than cacheColumns cells.
template <class Sink>
int64_t march(const MetaBallDims& d, const int32_t* cells, Sink& sink,
              int64_t cacheColumns = MARCH_CACHE_MAX_COLUMNS) {
  if (d.x < 3 || d.y < 3 || d.z < 3) return 0;
  const SignRows signs(d, cells);
  if (!sink.active()) {
    struct NoEdges {
      void beginLayer(int32_t) {}
      const MarchVertex& vertex(int, int32_t, int32_t, int32_t) { return none; }
      MarchVertex none{};
    } edges;
    return marchWith(d, signs, edges, sink);
  }
  if (int64_t(d.x) * d.y <= cacheColumns) {
    MarchEdgePlanes edges(d, cells, signs);
    return marchWith(d, signs, edges, sink);
  }
  MarchCubeEdges edges(d, cells);
  return marchWith(d, signs, edges, sink);
}

}  // namespace metaball_detail
