// crcCalc throughput in bytes/s, with zlib's crc32 over the same buffers as the peer. The checksum
// runs over archive members, downloads and texture data, so sizes go from a short name to 1 MiB.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "foundation/Strings.h"

namespace {

std::vector<unsigned char> makeData(size_t size) {
  std::vector<unsigned char> data(size);
  uint32_t x = 12345;
  for (unsigned char& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 23);
  }
  return data;
}

void BM_crcCalc(benchmark::State& state) {
  auto data = makeData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    uint32_t crc = crcCalc(data.data(), static_cast<int>(data.size()), 0);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_zlibCrc32(benchmark::State& state) {
  auto data = makeData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    uLong crc = crc32(0L, data.data(), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_crcCalc)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_zlibCrc32)->RangeMultiplier(16)->Range(16, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
