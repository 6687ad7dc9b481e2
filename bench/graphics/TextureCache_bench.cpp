// The texture cache without OpenGL (a texture table stand-in whose upload does nothing): the
// per-bind ensureTextureLoaded at 5, 500 and 5000 records beside a bare lock and hash lookup,
// update with idle records, and a 1024² PNG from loadTexture to ready beside decoding it inline.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

#include "foundation/fileSystem.h"
#include "benchGL.h"
#include "graphics/TextureCache.h"
#include "graphics/image/ImageIO.h"
#include "support/ImageWriters.h"

namespace {

using Host = BenchHost;

// A backend that hands out ids counting up from 1 and does no GPU work. upload only keeps the
// image data observable to the optimiser, so the timings are the cache's own.
struct NullBackend : TextureCacheBackend {
  int next = 1;
  int maxTextureSize() override { return 4096; }
  int addEmpty() override { return next++; }
  void upload(int, CImage& image) override { benchmark::DoNotOptimize(image.data); }
  int createRGBA(int, int, const unsigned char*) override { return next++; }
  int createFloatRGBA(int, int, const float*) override { return next++; }
  int createFloatRGBA3D(int, int, int, const float*) override { return next++; }
  void remove(int) override {}
};

std::unique_ptr<CImage> tinyPicture(const std::string&, const std::string&, const ImageCancel*) {
  return imageCreate(2, 2, false);
}

// Packs a fresh NullBackend and the given decoder as the cache's seams.
CTextureCache::Seams seams(TextureDecoder decoder) {
  CTextureCache::Seams s;
  s.backend = std::make_unique<NullBackend>();
  s.decoder = std::move(decoder);
  return s;
}

// Loads range(0) records and ensures each once before timing, so every timed call finds a loaded
// record. The index cycles round-robin; with 5 records it goes 0, 1, 2, 3, 4, 0.
void BM_EnsureLoadedUploaded(benchmark::State& state) {
  Host host;
  CTextureCache cache(host, seams(tinyPicture));
  std::vector<int> ids;
  for (int i = 0; i < state.range(0); ++i) ids.push_back(cache.loadTexture("t" + std::to_string(i), "s"));
  for (int id : ids) cache.ensureTextureLoaded(id);
  size_t i = 0;
  for (auto _ : state) {
    cache.ensureTextureLoaded(ids[i]);
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
  state.SetLabel(std::to_string(state.range(0)) + " records");
}

// The floor of a per-bind look-up: a lock, a hash lookup and a flag test.
void BM_LockAndHashPeer(benchmark::State& state) {
  // Keys run from 1 to N and are visited round-robin under the lock; only the first flag is
  // tested.
  std::mutex m;
  std::unordered_map<int, std::pair<bool, bool>> table;
  for (int i = 0; i < state.range(0); ++i) table[i + 1] = {false, false};
  int id = 1;
  for (auto _ : state) {
    std::lock_guard<std::mutex> held(m);
    auto it = table.find(id);
    benchmark::DoNotOptimize(it != table.end() && it->second.first);
    id = id == int(state.range(0)) ? 1 : id + 1;
  }
  state.SetLabel(std::to_string(state.range(0)) + " records");
}

// Times update with every record loaded and none released.
void BM_UpdateIdle(benchmark::State& state) {
  Host host;
  CTextureCache cache(host, seams(tinyPicture));
  std::vector<int> ids;
  for (int i = 0; i < state.range(0); ++i) ids.push_back(cache.loadTexture("t" + std::to_string(i), "s"));
  for (int id : ids) cache.ensureTextureLoaded(id);
  for (auto _ : state) cache.update();
  state.SetLabel(std::to_string(state.range(0)) + " records");
}

// Writes a 1024² RGB PNG under a per-process /tmp directory, initialises the file system there and
// registers "tex/a.png". base is a default member initialiser, so it is set before this
// constructor body runs even though it is declared last.
struct PngFolder {
  PngFolder() {
    PngFixture s;
    s.width = s.height = 1024;
    const std::vector<uint8_t> px = gradientNoise(1024, 1024, 3, 1);
    s.samples.assign(px.begin(), px.end());
    std::filesystem::create_directories(base + "tex");
    std::ofstream(base + "tex/a.png", std::ios::binary) << writePng(s);
    vfileResetForTests();
    vfileInit(base);
    vfileGetFileSystem()->addFile("tex/a.png");
  }
  // Resets the file system before deleting the directory it was initialised on.
  ~PngFolder() {
    vfileResetForTests();
    std::filesystem::remove_all(base);
  }
  std::string base = "/tmp/vireluma_cache_bench_" + std::to_string(::getpid()) + "/";
};

// Each iteration loads, ensures (decode and upload), releases and updates. Real time is used at
// registration, so any time the benchmark thread spends waiting also counts.
void BM_LoadToReady(benchmark::State& state) {
  PngFolder folder;
  Host host;
  host.settings.values["gl.texture_life"] = 0;  // each release frees, so each load decodes again
  CTextureCache cache(host, seams(textureDecodeFile));
  for (auto _ : state) {
    const int id = cache.loadTexture("tex/a.png", "s");
    cache.ensureTextureLoaded(id);
    cache.releaseTexture(id, "s", false);
    cache.update();
  }
}

// The peer decodes the file and uploads it on the calling thread, with no cache in between.
void BM_InlineDecodeAndUploadPeer(benchmark::State& state) {
  PngFolder folder;
  NullBackend backend;
  for (auto _ : state) {
    std::unique_ptr<CImage> image = textureDecodeFile("tex/a.png", "", nullptr);
    backend.upload(backend.addEmpty(), *image);
  }
}

}  // namespace

BENCHMARK(BM_EnsureLoadedUploaded)->Arg(5)->Arg(500)->Arg(5000);
BENCHMARK(BM_LockAndHashPeer)->Arg(5)->Arg(500)->Arg(5000);
BENCHMARK(BM_UpdateIdle)->Arg(5)->Arg(500)->Arg(5000);
BENCHMARK(BM_LoadToReady)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InlineDecodeAndUploadPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
