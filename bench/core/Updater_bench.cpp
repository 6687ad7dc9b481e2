// The update client's check of an archive already on disk, as one frame sees it: the whole file
// read and checksummed at once, against one frame's slice (64 kB reads chained into the running
// checksum until the per-frame budget is spent). The file sits in the page cache, so these are the
// best case; a cold disk only makes the whole-file stall longer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Updater.h"
#include "foundation/Strings.h"

namespace {

const char kPath[] = "updater_bench.lumarch";

void writeFile(size_t size) {
  std::vector<char> data(size);
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  std::FILE* f = std::fopen(kPath, "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// The whole file in one frame.
void BM_WholeFile(benchmark::State& state) {
  writeFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int size = osFileSize(kPath);
    std::unique_ptr<char[]> data(osFileLoad(kPath, size));
    uint32_t crc = crcCalc(data.get(), size, 0);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One frame's slice of the default budget, read the way the client reads it.
void BM_FrameSlice(benchmark::State& state) {
  const size_t fileSize = static_cast<size_t>(state.range(0));
  writeFile(fileSize);
  std::vector<char> buffer(64 << 10);
  std::FILE* f = std::fopen(kPath, "rb");
  uint32_t crc = 0;
  for (auto _ : state) {
    size_t budget = CUpdater::kDefaultHashBytesPerStep;
    while (budget > 0) {
      size_t got = std::fread(buffer.data(), 1, std::min(budget, buffer.size()), f);
      crc = crcCalc(buffer.data(), static_cast<int>(got), crc);
      budget -= std::min(budget, buffer.size());
      if (got < buffer.size()) std::rewind(f);
    }
    benchmark::DoNotOptimize(crc);
  }
  std::fclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CUpdater::kDefaultHashBytesPerStep);
}

BENCHMARK(BM_WholeFile)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameSlice)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
