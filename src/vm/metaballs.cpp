// Metaball fields, the falloff table and marching cubes (see metaballs.h).
#include "vm/metaballs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/CRuntime.h"
#include "vm/metaballKernels.h"
#include "vm/metaballMarch.h"

namespace {

// 32-bit wrapping addition, as the engine's cell sums behave.
inline int32_t wrapAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

// [lo, hi) of the cells at least `border` from both ends of an axis of n cells.
struct Range {
  int32_t lo;
  int32_t hi;
  bool empty() const { return lo >= hi; }
};
inline Range innerRange(int32_t n, int32_t border) {
  const int32_t b = std::max(border, 0);
  const int64_t hi = int64_t(n) - b;
  return Range{b, int32_t(std::clamp<int64_t>(hi, 0, INT32_MAX))};
}

// The general row: each quotient goes through the x86-compatible conversion (NaN and values
// outside int32 give INT32_MIN).
void ballRowExact(int32_t* row, int32_t lo, int32_t hi, float cx, float dy2, float dz2, float strength) {
  for (int32_t x = lo; x < hi; ++x) {
    const float dx = cx - float(x);
    float d2 = (dx * dx + dy2) + dz2;
    if (d2 < 1.0f) d2 = 1.0f;
    row[x] = wrapAdd(row[x], truncToInt32(strength / d2));
  }
}

bool ballQuotientsFit(float cx, float cy, float cz, float strength) {
  return !std::isnan(cx) && !std::isnan(cy) && !std::isnan(cz) && std::fabs(strength) < 2147483648.0f;
}

// Cells whose quotient is certainly 0: when the squared distance exceeds 2 |strength|, the
// quotient is below 0.5 in magnitude and truncates to 0 however it rounds. The float d^2 is at
// least each axis's own square, so cells more than sqrt(2 |strength|) + 1 away on any axis (the 1
// covers the rounding of the differences) can be left out without changing a single sum.
Range reach(Range r, float c, float strength) {
  const double h = std::sqrt(2.0 * std::fabs(double(strength))) + 1.0;
  const double lo = std::ceil(double(c) - h);
  const double hi = std::floor(double(c) + h) + 1.0;
  if (lo > double(r.lo)) r.lo = int32_t(std::min(lo, double(r.hi)));
  if (hi < double(r.hi)) r.hi = int32_t(std::max(hi, double(r.lo)));
  return r;
}

std::vector<float> axisSquares(float c, Range r) {
  std::vector<float> squares(size_t(r.hi - r.lo));
  for (int32_t i = r.lo; i < r.hi; ++i) {
    const float diff = c - float(i);
    squares[size_t(i - r.lo)] = diff * diff;
  }
  return squares;
}

void ballSlices(float cx, float cy, float cz, float strength, int32_t border, Range rz, const MetaBallDims& d,
                int32_t* cells) {
  Range rx = innerRange(d.x, border);
  Range ry = innerRange(d.y, border);
  const bool fits = ballQuotientsFit(cx, cy, cz, strength);
  if (fits) {
    rx = reach(rx, cx, strength);
    ry = reach(ry, cy, strength);
    rz = reach(rz, cz, strength);
  }
  if (rx.empty() || ry.empty() || rz.empty()) return;
  if (fits) {
    // The squared differences along each axis, (c - i)^2 for the box's cells, once per ball.
    const std::vector<float> dx2 = axisSquares(cx, rx);
    const std::vector<float> dy2 = axisSquares(cy, ry);
    const std::vector<float> dz2 = axisSquares(cz, rz);
    const int64_t strideZ = int64_t(d.x) * d.y;
    metaball_detail::addBallBox({cells + rz.lo * strideZ + int64_t(ry.lo) * d.x + rx.lo, d.x, strideZ, dx2.data(),
                                 dy2.data(), dz2.data(), rx.hi - rx.lo, ry.hi - ry.lo, rz.hi - rz.lo, strength});
    return;
  }
  for (int32_t z = rz.lo; z < rz.hi; ++z) {
    const float dz = cz - float(z);
    const float dz2 = dz * dz;
    for (int32_t y = ry.lo; y < ry.hi; ++y) {
      const float dy = cy - float(y);
      const float dy2 = dy * dy;
      ballRowExact(cells + (int64_t(z) * d.y + y) * d.x, rx.lo, rx.hi, cx, dy2, dz2, strength);
    }
  }
}

// One axis of the table-driven ball's box: lo := c/32 - r, hi := c/32 + r, both pulled into
// [border, n - border - 1]. The cells visited are lo .. hi - 1.
Range lookupRange(int32_t c, int32_t r, int32_t n, int32_t border) {
  const int64_t cell = c / 32;  // truncates toward zero
  int64_t lo = cell - r;
  int64_t hi = cell + r;
  const int64_t b = border;
  const int64_t last = int64_t(n) - b - 1;
  if (lo < b) lo = b;
  if (hi < b) hi = b;
  if (lo > last) lo = last;
  if (hi > last) hi = last;
  // Both bounds now lie in [min(b, last), max(b, last)], well inside int32.
  return Range{int32_t(lo), int32_t(hi)};
}

struct CountSink {
  bool active() const { return false; }
  void vertex(int32_t, int32_t, int32_t, int, const metaball_detail::MarchVertex&) {}
};

struct WriteSink {
  float* dest;
  int32_t maxVertices;
  int32_t written = 0;
  bool active() const { return written < maxVertices; }
  void vertex(int32_t, int32_t, int32_t, int, const metaball_detail::MarchVertex& v) {
    if (written >= maxVertices) return;
    // Copied as bytes: the destination is usually program memory seen as int32 words.
    float* out = dest + int64_t(written) * MB_N3V3_FLOATS;
    std::memcpy(out, v.normal, sizeof v.normal);
    std::memcpy(out + 3, v.position, sizeof v.position);
    ++written;
  }
};

int32_t capCount(int64_t count) { return int32_t(std::min<int64_t>(count, INT32_MAX)); }

template <class Fn>
void forEachCell(const MetaBallDims& dims, int32_t* cells, Fn&& fn) {
  const int64_t n = metaballCellCount(dims);
  for (int64_t i = 0; i < n; ++i) cells[i] = fn(cells[i]);
}

}  // namespace

int64_t metaballCellCount(const MetaBallDims& d) {
  if (d.x <= 0 || d.y <= 0 || d.z <= 0) return 0;
  return int64_t(d.x) * d.y * d.z;
}

void metaballFill(const MetaBallDims& dims, int32_t* cells, int32_t value) {
  const int64_t n = metaballCellCount(dims);
  std::fill(cells, cells + n, value);
}

void metaballBall(float cx, float cy, float cz, float strength, int32_t border, const MetaBallDims& d,
                  int32_t* cells) {
  const Range rz = innerRange(d.z, border);
  ballSlices(cx, cy, cz, strength, border, rz, d, cells);
}

void metaballDisc(float cx, float cy, float cz, float strength, int32_t border, int32_t zSlice,
                  const MetaBallDims& d, int32_t* cells) {
  const Range rz = innerRange(d.z, border);
  if (zSlice < rz.lo || zSlice >= rz.hi) return;
  ballSlices(cx, cy, cz, strength, border, Range{zSlice, zSlice + 1}, d, cells);
}

// The box spans 2r cells per axis, from r below the centre's cell to r - 1 above it (clipping only
// shrinks it). Each of its cells lies less than 32 (r + 1) steps of 1/32 cell from the centre on
// each axis, so the squared distance stays below the table's (r + 1)^2 * 3072 entries; with
// r <= MB_LOOKUP_MAX_RADIUS it also stays far inside int32. Larger radii do nothing.
void metaballLookupBall(int32_t cx, int32_t cy, int32_t cz, int32_t strength256, int32_t radius, int32_t border,
                        const MetaBallDims& d, int32_t* cells, const int32_t* table) {
  if (radius < 0 || radius > MB_LOOKUP_MAX_RADIUS || d.x <= 0 || d.y <= 0 || d.z <= 0) return;
  const int32_t b = std::max(border, 0);
  const Range rx = lookupRange(cx, radius, d.x, b);
  const Range ry = lookupRange(cy, radius, d.y, b);
  const Range rz = lookupRange(cz, radius, d.z, b);
  if (rx.lo == rx.hi || ry.lo == ry.hi || rz.lo == rz.hi) return;
  const int64_t s = strength256;
  for (int32_t z = rz.lo; z < rz.hi; ++z) {
    const int32_t dz = 32 * z - cz;
    for (int32_t y = ry.lo; y < ry.hi; ++y) {
      const int32_t dy = 32 * y - cy;
      const int32_t dyz = dy * dy + dz * dz;
      int32_t* row = cells + (int64_t(z) * d.y + y) * d.x;
      for (int32_t x = rx.lo; x < rx.hi; ++x) {
        const int32_t dx = 32 * x - cx;
        const int64_t add = (s * table[dx * dx + dyz]) >> 8;
        row[x] = wrapAdd(row[x], int32_t(uint32_t(uint64_t(add))));
      }
    }
  }
}

int32_t metaballValue(float x, float y, float z, const MetaBallDims& d, const int32_t* cells) {
  const int32_t ix = truncToInt32(x);
  const int32_t iy = truncToInt32(y);
  const int32_t iz = truncToInt32(z);
  if (ix < 0 || int64_t(ix) >= int64_t(d.x) - 1) return 0;
  if (iy < 0 || int64_t(iy) >= int64_t(d.y) - 1) return 0;
  if (iz < 0 || int64_t(iz) >= int64_t(d.z) - 1) return 0;
  const double fx = double(x - float(ix));
  const double fy = double(y - float(iy));
  const float fz = z - float(iz);
  const int64_t sy = d.x;
  const int64_t sz = int64_t(d.x) * d.y;
  const int32_t* p = cells + ix + iy * sy + iz * sz;
  auto lerp = [](double a, double b, double f) { return a * (1.0 - f) + b * f; };
  const double y0z0 = lerp(p[0], p[1], fx);
  const double y1z0 = lerp(p[sy], p[sy + 1], fx);
  const double y0z1 = lerp(p[sz], p[sz + 1], fx);
  const double y1z1 = lerp(p[sz + sy], p[sz + sy + 1], fx);
  const double z0 = lerp(y0z0, y1z0, fy);
  const double z1 = lerp(y0z1, y1z1, fy);
  return truncToInt32(lerp(z0, z1, double(fz)));
}

int32_t metaballVertexCount(const MetaBallDims& dims, const int32_t* cells) {
  CountSink sink;
  return capCount(metaball_detail::march(dims, cells, sink));
}

int32_t metaballTriangulate(const MetaBallDims& dims, const int32_t* cells, float* dest, int32_t maxVertices) {
  WriteSink sink{dest, maxVertices};
  return capCount(metaball_detail::march(dims, cells, sink));
}

int32_t metaballEdgeT(int32_t valueA, int32_t valueB) { return metaball_detail::edgeT(valueA, valueB); }

MetaBallEdgeVertex metaballEdgeVertex(const int32_t a[3], const int32_t b[3], const int32_t* cellA,
                                      const int32_t* cellB, const MetaBallDims& d) {
  const int64_t sy = d.x;
  const int64_t sz = int64_t(d.x) * d.y;
  const int64_t gA[3] = {int64_t(cellA[1]) - cellA[0], int64_t(cellA[sy]) - cellA[0], int64_t(cellA[sz]) - cellA[0]};
  const int64_t gB[3] = {int64_t(cellB[1]) - cellB[0], int64_t(cellB[sy]) - cellB[0], int64_t(cellB[sz]) - cellB[0]};
  MetaBallEdgeVertex v;
  metaball_detail::edgeVertex(a, b, cellA[0], cellB[0], gA, gB, v.t, v.position, v.gradient, v.normal);
  return v;
}

void metaballEdgeNormal(const int64_t gradient[3], const int32_t a[3], const int32_t b[3], bool aInside,
                        float normal[3]) {
  metaball_detail::edgeNormal(gradient, a, b, aInside, normal);
}

int64_t metaballLookupEntries(int32_t radius) {
  if (radius < 0) return 0;
  const int64_t r1 = int64_t(radius) + 1;
  return r1 * r1 * 3072;
}

uint32_t metaballLookupSize(int32_t radius) {
  const uint32_t r1 = uint32_t(radius) + 1u;
  return r1 * r1 * 12288u;
}

void metaballLookupFill(int32_t radius, int32_t* table) {
  const int64_t entries = metaballLookupEntries(radius);
  if (entries == 0) return;
  // The soft-object falloff's coefficients, as single-precision constants.
  const double k1 = double(2.4444444f);
  const double k2 = double(1.8888888f);
  const double k3 = double(0.44444445f);
  const double divisor = double(float(1024.0 * double(radius) * double(radius)));
  table[0] = 0;
  // x = i / divisor exceeds 1 from entry 1024 r^2 + 1 on: everything there is 0.
  const int64_t last = std::min<int64_t>(entries - 1, int64_t(1024) * radius * radius);
  int64_t i = 1;
  for (; i <= last; ++i) {
    const double x = double(i) / divisor;
    const double v = (((1.0 - k1 * x) + k2 * x * x) - k3 * x * x * x) * 98304.0;
    table[i] = (x > 1.0 || v < 0.0) ? 0 : int32_t(v);
  }
  std::memset(table + i, 0, size_t(entries - i) * sizeof(int32_t));
}

void metaballAdd(const MetaBallDims& dims, int32_t* cells, int32_t value) {
  forEachCell(dims, cells, [value](int32_t c) { return wrapAdd(c, value); });
}

void metaballAddClamped(const MetaBallDims& dims, int32_t* cells, int32_t delta, int32_t low, int32_t high) {
  forEachCell(dims, cells, [=](int32_t c) {
    int32_t v = wrapAdd(c, delta);
    if (v > high) v = high;
    if (v < low) v = low;
    return v;
  });
}

void metaballClampMax(const MetaBallDims& dims, int32_t* cells, int32_t value) {
  forEachCell(dims, cells, [value](int32_t c) { return c > value ? value : c; });
}

void metaballClampMin(const MetaBallDims& dims, int32_t* cells, int32_t value) {
  forEachCell(dims, cells, [value](int32_t c) { return c < value ? value : c; });
}

void metaballPath(const float* points, float strength, int32_t border, const MetaBallDims& d, int32_t* cells) {
  const Range rx = innerRange(d.x, border);
  const Range ry = innerRange(d.y, border);
  const Range rz = innerRange(d.z, border);
  if (rx.empty() || ry.empty()) return;
  for (int32_t z = rz.lo; z < rz.hi; ++z) {
    const float px = points[2 * int64_t(z)];
    const float py = points[2 * int64_t(z) + 1];
    for (int32_t y = ry.lo; y < ry.hi; ++y) {
      const float dy = py - float(y);
      int32_t* row = cells + (int64_t(z) * d.y + y) * d.x;
      for (int32_t x = rx.lo; x < rx.hi; ++x) {
        const float dx = px - float(x);
        const float d2 = std::max(dx * dx + dy * dy, 1.0f);
        row[x] = wrapAdd(row[x], truncToInt32(strength / d2));
      }
    }
  }
}

std::unique_ptr<int32_t[]> metaballAllocCells(const MetaBallDims& dims) {
  return std::unique_ptr<int32_t[]>(new int32_t[size_t(metaballCellCount(dims))]);
}
