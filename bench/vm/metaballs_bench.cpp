// Metaball frames: clear + balls + count + triangulate on grids of 32^3 to 128^3 with 8 to 32
// balls, against a textbook peer in the same run (a plain per-cell loop for the field and a
// per-cube marching cubes that reads its eight corners and searches the edge list each time).
// Both must produce the same vertex count, which every iteration asserts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vm/metaballTables.h"
#include "vm/metaballs.h"

namespace {

// A ball's centre in cell coordinates and its strength; each covered cell gains strength divided
// by its squared distance to the centre.
struct Ball {
  float x, y, z, strength;
};

// The field starts at -kThreshold everywhere, so a cell turns non-negative only where the balls'
// contributions add up to at least 1000.
constexpr int32_t kThreshold = 1000;
constexpr int32_t kBorder = 1;

// Balls spread over the grid with radius about n / 10 (strength / threshold = r^2).
std::vector<Ball> makeBalls(int32_t n, int count) {
  std::vector<Ball> balls;
  // The seed depends on n and count, so each argument pair gets its own fixed layout, identical
  // for the engine and the peer and from run to run; for n = 32 and 8 balls it adds 4200.
  uint32_t seed = 0x1234567u + uint32_t(n * 131 + count);
  auto next = [&seed] {
    // The top 24 bits of the state divided by 2^24 give a value in [0, 1).
    seed = seed * 1664525u + 1013904223u;
    return float(seed >> 8) / float(1u << 24);
  };
  const float r = float(n) / 10.0f;
  for (int i = 0; i < count; ++i) {
    // Centres stay at least r + 2 from each face: for n = 64, r = 6.4, lo = 8.4 and span = 47.2,
    // so centres fall in [8.4, 55.6). A strength of r^2 x 1000 makes a lone ball reach the
    // threshold exactly at distance r.
    const float lo = r + 2.0f, span = float(n) - 2.0f * lo;
    balls.push_back({lo + span * next(), lo + span * next(), lo + span * next(), r * r * float(kThreshold)});
  }
  return balls;
}

// The cells hold n^3 values with x varying fastest; the vertices only ever grow, 6 floats per
// vertex.
struct Frame {
  MetaBallDims dims;
  std::vector<int32_t> cells;
  std::vector<float> vertices;
};

int32_t engineFrame(Frame& f, const std::vector<Ball>& balls) {
  metaballFill(f.dims, f.cells.data(), -kThreshold);
  for (const Ball& b : balls) metaballBall(b.x, b.y, b.z, b.strength, kBorder, f.dims, f.cells.data());
  const int32_t count = metaballVertexCount(f.dims, f.cells.data());
  // The buffer never shrinks, so later frames reuse its storage; the size_t product keeps the
  // multiplication from overflowing int32_t.
  if (f.vertices.size() < size_t(count) * 6) f.vertices.resize(size_t(count) * 6);
  return metaballTriangulate(f.dims, f.cells.data(), f.vertices.data(), count);
}

// The textbook peer: the same field and the same tables, written the obvious way.
int32_t peerFrame(Frame& f, const std::vector<Ball>& balls) {
  const MetaBallDims d = f.dims;
  int32_t* c = f.cells.data();
  auto at = [&](int32_t x, int32_t y, int32_t z) -> int32_t& { return c[x + y * d.x + z * d.x * d.y]; };
  for (int32_t z = 0; z < d.z; ++z)
    for (int32_t y = 0; y < d.y; ++y)
      for (int32_t x = 0; x < d.x; ++x) at(x, y, z) = -kThreshold;
  // Cells within kBorder of any face are skipped, so they keep -kThreshold whatever the balls are.
  for (const Ball& b : balls)
    for (int32_t z = kBorder; z < d.z - kBorder; ++z)
      for (int32_t y = kBorder; y < d.y - kBorder; ++y)
        for (int32_t x = kBorder; x < d.x - kBorder; ++x) {
          const float dx = b.x - float(x), dy = b.y - float(y), dz = b.z - float(z);
          float d2 = (dx * dx + dy * dy) + dz * dz;
          // The clamp keeps a centre that lands on a cell from dividing by zero and caps that
          // cell's gain at the full strength.
          if (d2 < 1) d2 = 1;
          at(x, y, z) += int32_t(b.strength / d2);
        }
  // Bit k of the case index is set when corner k of the cube at (x, y, z) is negative.
  auto cube = [&](int32_t x, int32_t y, int32_t z) {
    int cs = 0;
    for (int k = 0; k < 8; ++k)
      if (at(x + mbCornerOffset[k][0], y + mbCornerOffset[k][1], z + mbCornerOffset[k][2]) < 0) cs |= 1 << k;
    return cs;
  };
  int32_t count = 0;
  // The last two layers are left out, so a corner plus a one-step forward difference stays inside
  // the grid as long as the corner offsets are 0 or 1.
  for (int32_t z = 0; z < d.z - 2; ++z)
    for (int32_t y = 0; y < d.y - 2; ++y)
      for (int32_t x = 0; x < d.x - 2; ++x)
        for (int i = 0; mbTriTable[cube(x, y, z)][i] >= 0; ++i) ++count;
  // The buffer must be large enough before the second pass writes without checks.
  if (f.vertices.size() < size_t(count) * 6) f.vertices.resize(size_t(count) * 6);
  float* out = f.vertices.data();
  for (int32_t z = 0; z < d.z - 2; ++z)
    for (int32_t y = 0; y < d.y - 2; ++y)
      for (int32_t x = 0; x < d.x - 2; ++x) {
        const int cs = cube(x, y, z);
        for (int i = 0; mbTriTable[cs][i] >= 0; ++i) {
          const int e = mbTriTable[cs][i];
          const int a = mbEdgeCorners[e][0], b = mbEdgeCorners[e][1];
          int32_t pa[3], pb[3];
          for (int k = 0; k < 3; ++k) {
            pa[k] = (k == 0 ? x : k == 1 ? y : z) + mbCornerOffset[a][k];
            pb[k] = (k == 0 ? x : k == 1 ? y : z) + mbCornerOffset[b][k];
          }
          const int32_t va = at(pa[0], pa[1], pa[2]), vb = at(pb[0], pb[1], pb[2]);
          // This is linear interpolation to the zero crossing. For example, va = -200 and vb = 300
          // give t = 0.4, placing the vertex 40% of the way from a to b.
          const double t = double(va) / double(va - vb);
          double g[3];
          for (int k = 0; k < 3; ++k) {
            const int32_t ox = k == 0, oy = k == 1, oz = k == 2;
            // Each axis takes the forward difference at both edge ends and blends the two with the
            // same t as the position.
            const double ga = at(pa[0] + ox, pa[1] + oy, pa[2] + oz) - va;
            const double gb = at(pb[0] + ox, pb[1] + oy, pb[2] + oz) - vb;
            g[k] = (1 - t) * ga + t * gb;
          }
          // The field rises toward the centres, so the negated, normalised gradient is written; a
          // zero gradient gives a zero normal.
          const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
          for (int k = 0; k < 3; ++k) {
            *out++ = float(len > 0 ? -g[k] / len : 0);
          }
          for (int k = 0; k < 3; ++k) *out++ = float(pa[k] + (pb[k] - pa[k]) * t);
        }
      }
  // The result is the first pass's count, which the second pass wrote exactly.
  return count;
}

template <int32_t (*FrameFn)(Frame&, const std::vector<Ball>&)>
void runFrames(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  const int balls = int(state.range(1));
  Frame f{MetaBallDims{n, n, n}, std::vector<int32_t>(size_t(n) * n * n), {}};
  const std::vector<Ball> ballList = makeBalls(n, balls);
  // The engine's count, taken once, is the reference for both variants; this call also fills the
  // cells and sizes the vertex buffer before timing starts.
  const int32_t expected = engineFrame(f, ballList);
  if (expected <= 0) state.SkipWithError("no surface");
  for (auto _ : state) {
    const int32_t count = FrameFn(f, ballList);
    if (count != expected) {
      state.SkipWithError("vertex count changed");
      break;
    }
    // These calls keep the vertex writes from being treated as dead.
    benchmark::DoNotOptimize(f.vertices.data());
    benchmark::ClobberMemory();
  }
  const double frames = double(state.iterations());
  const double cells = double(n) * n * n;
  // Triangles are vertices divided by 3, using integer division.
  state.counters["triangles"] = double(expected / 3);
  // Each frame counts one clear pass plus one pass per ball over all n^3 cells; for example, n =
  // 64 with 16 balls gives 262144 x 17 = 4456448 cells.
  state.counters["fill_cells/s"] = benchmark::Counter(frames * cells * (1 + balls), benchmark::Counter::kIsRate);
  state.counters["triangles/s"] = benchmark::Counter(frames * (expected / 3), benchmark::Counter::kIsRate);
}

// This registers nine size and ball-count pairs, timed in milliseconds of wall time.
void frameArgs(benchmark::internal::Benchmark* b) {
  for (int n : {32, 64, 128})
    for (int balls : {8, 16, 32}) b->Args({n, balls});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_MetaballFrame(benchmark::State& state) { runFrames<engineFrame>(state); }
void BM_MetaballFrame_TextbookPeer(benchmark::State& state) { runFrames<peerFrame>(state); }
BENCHMARK(BM_MetaballFrame)->Apply(frameArgs);
BENCHMARK(BM_MetaballFrame_TextbookPeer)->Apply(frameArgs);

// The engine frame's parts on their own, to see where its time goes: the field (clear + balls),
// the count and the triangulation. Each checks its result against the whole frame's.
enum Phase { PHASE_FIELD, PHASE_COUNT, PHASE_TRIANGULATE };

void BM_MetaballPhase(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  const int balls = int(state.range(1));
  const Phase phase = Phase(state.range(2));
  Frame f{MetaBallDims{n, n, n}, std::vector<int32_t>(size_t(n) * n * n), {}};
  const std::vector<Ball> ballList = makeBalls(n, balls);
  const int32_t expected = engineFrame(f, ballList);
  // This is a copy of the full frame's field, which the field phase must reproduce exactly.
  const std::vector<int32_t> field = f.cells;
  auto run = [&]() -> int32_t {
    switch (phase) {
      case PHASE_FIELD:
        metaballFill(f.dims, f.cells.data(), -kThreshold);
        for (const Ball& b : ballList) metaballBall(b.x, b.y, b.z, b.strength, kBorder, f.dims, f.cells.data());
        // A field that differs answers -1, which fails the comparison in the loop.
        return f.cells == field ? expected : -1;
      case PHASE_COUNT:
        // The count and triangulation phases work on the field left by the first full frame;
        // triangulation reuses the buffer that frame sized.
        return metaballVertexCount(f.dims, f.cells.data());
      case PHASE_TRIANGULATE:
        return metaballTriangulate(f.dims, f.cells.data(), f.vertices.data(), expected);
    }
    return -1;
  };
  for (auto _ : state) {
    if (run() != expected) {
      state.SkipWithError("result changed");
      break;
    }
    benchmark::DoNotOptimize(f.vertices.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MetaballPhase)
    ->Args({64, 16, PHASE_FIELD})
    ->Args({64, 16, PHASE_COUNT})
    ->Args({64, 16, PHASE_TRIANGULATE})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The table-driven ball (radius n / 10 rounded up, capped) in place of the exact one.
void BM_MetaballFrame_LookupBalls(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  const int balls = int(state.range(1));
  // For n = 64 this is 12, unless MB_LOOKUP_MAX_RADIUS is smaller.
  const int32_t r = std::min<int32_t>(MB_LOOKUP_MAX_RADIUS, n / 5);
  std::vector<int32_t> table(size_t(metaballLookupEntries(r)));
  metaballLookupFill(r, table.data());
  MetaBallDims d{n, n, n};
  std::vector<int32_t> cells(size_t(n) * n * n);
  std::vector<float> vertices;
  const std::vector<Ball> ballList = makeBalls(n, balls);
  auto frame = [&] {
    // This variant fills with -kThreshold / 4, which is -250, rather than the exact frame's value.
    metaballFill(d, cells.data(), -kThreshold / 4);
    // Centres are multiplied by 32 and truncated to integers before the lookup call.
    for (const Ball& b : ballList)
      metaballLookupBall(int32_t(b.x * 32), int32_t(b.y * 32), int32_t(b.z * 32), 256 * 4, r, kBorder, d,
                         cells.data(), table.data());
    const int32_t count = metaballVertexCount(d, cells.data());
    if (vertices.size() < size_t(count) * 6) vertices.resize(size_t(count) * 6);
    return metaballTriangulate(d, cells.data(), vertices.data(), count);
  };
  // The reference count is this variant's own first frame, not the exact balls' frame, so the two
  // are never compared.
  const int32_t expected = frame();
  if (expected <= 0) state.SkipWithError("no surface");
  for (auto _ : state) {
    if (frame() != expected) {
      state.SkipWithError("vertex count changed");
      break;
    }
    benchmark::DoNotOptimize(vertices.data());
  }
  state.counters["triangles"] = double(expected / 3);
  state.counters["triangles/s"] =
      benchmark::Counter(double(state.iterations()) * (expected / 3), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetaballFrame_LookupBalls)->Apply(frameArgs);

}  // namespace

// This supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
