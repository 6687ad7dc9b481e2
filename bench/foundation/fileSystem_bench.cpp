// Loading archive members: CVFile::loadFile (copy out of the archive image, unscramble, inflate,
// checksum) on 1 MiB and 8 MiB members, stored and compressed, beside zlib's own uncompress of the
// same compressed bytes into a fresh buffer (the peer: inflating is the floor of what a load can
// cost). Throughput counts the unpacked bytes. Also mounting an archive of 10,000 members.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/fileArchive.h"
#include "lumpackWriter.h"

namespace {

namespace fs = std::filesystem;

// Text-like content (words from a small vocabulary) that deflates about 3:1, like scripts,
// scene lists and shaders.
LumpackBytes makeContent(size_t size) {
  static const char* words[] = {"scene", "vertex", "float", "texture", "beat", "level", "spectrum", "shader",
                                "matrix", "render", "<item>", "</item>", "0.25", "1.0", "var", "function"};
  LumpackBytes out;
  out.reserve(size);
  uint32_t x = 2463534242u;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const char* w = words[x % 16];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back((x >> 8) % 7 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

std::string scratch() {
  static std::string dir = [] {
    fs::path p = fs::temp_directory_path() / ("vireluma_bench_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p.string() + "/";
  }();
  return dir;
}

// One archive per (size, compressed), mounted once and kept for the whole run.
CVFileArchive& archiveFor(size_t size, bool compressed) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<CVFileArchive>> archives;
  auto& slot = archives[{size, compressed}];
  if (!slot) {
    LumpackArchive a;
    LumpackMember m;
    m.name = "member.bin";
    m.data = makeContent(size);
    m.compress = compressed;
    m.level = 6;
    a.members.push_back(m);
    std::string path = scratch() + std::to_string(size) + (compressed ? "z" : "s") + ".lumarch";
    lumpackWrite(a, path);
    slot = std::make_unique<CVFileArchive>(nullptr, path);
    slot->loadToMemory();
  }
  return *slot;
}

void BM_loadFile(benchmark::State& state, bool compressed) {
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  CVFile* f = archiveFor(size, compressed).findFile("member.bin");
  for (auto _ : state) {
    std::unique_ptr<char[]> data(f->loadFile());
    if (!data) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(data.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_zlibUncompress(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  LumpackBytes plain = makeContent(size);
  uLongf packedLength = compressBound(static_cast<uLong>(size));
  LumpackBytes packed(packedLength);
  compress2(packed.data(), &packedLength, plain.data(), static_cast<uLong>(size), 6);
  for (auto _ : state) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[size + 1]);
    uLongf outLength = static_cast<uLongf>(size);
    if (uncompress(out.get(), &outLength, packed.data(), packedLength) != Z_OK) state.SkipWithError("uncompress");
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_mountArchive(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string path = scratch() + "many.lumarch";
  LumpackArchive a;
  for (int i = 0; i < count; ++i) {
    LumpackMember m;
    m.name = "scenes/programs/scene" + std::to_string(i) + ".bin";
    m.data = makeContent(64 + i % 200);
    a.members.push_back(std::move(m));
  }
  lumpackWrite(a, path);
  for (auto _ : state) {
    CVFileArchive archive(nullptr, path);
    archive.loadToMemory();
    if (archive.getMembers().size() != static_cast<size_t>(count)) state.SkipWithError("mount failed");
    benchmark::DoNotOptimize(archive.getImage());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

BENCHMARK_CAPTURE(BM_loadFile, stored, false)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_loadFile, compressed, true)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlibUncompress)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mountArchive)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratch(), ignored);
  return 0;
}
