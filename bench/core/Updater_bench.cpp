// The update client's check of an archive already on disk, as one frame sees it: the whole file
// read and checksummed at once, against one frame's slice (64 kB reads chained into the running
// checksum until the per-frame budget is spent). The file sits in the page cache, so these are the
// best case; a cold disk only makes the whole-file stall longer.
//
// The check of an archive's signature over its bytes on disk, done in one frame once they are read.
//
// And the longest frame of an update run whose signed reply deletes 60 000 archives: the whole
// list in one frame against the client's default number of entries per frame (the time shown is
// that one frame's; the counters split off the frame that parses the reply, which stays one).
//
// And a run whose reply lists one package again and again, against the same package listed once.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "UpdaterBenchHost.h"
#include "core/Settings.h"
#include "core/Updater.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"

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

// The signature check of an archive on disk, once its bytes are read: one frame's work at the end
// of the read (Ed25519 hashes the whole archive; libsodium has no way to spread it).
void BM_SignatureOfWholeArchive(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk);
  for (auto _ : state) benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, data.data(), data.size(), pk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// range(0): entries per frame, 0 for the whole list in one frame.
void BM_LongestFrameOfALongDeletionList(benchmark::State& state) {
  constexpr int kNames = 60000;
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  char pkHex[2 * sizeof pk + 1], sigHex[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(pkHex, sizeof pkHex, pk, sizeof pk);
  std::string names = "Vireluma OldPackages\n", items;
  for (int i = 0; i < kNames; ++i) {
    std::string name = "old" + std::to_string(i) + ".lumarch";
    names += name + "\n";
    items += "<OldPackage><File>" + name + "</File></OldPackage>";
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(names.data()), names.size(), sk);
  sodium_bin2hex(sigHex, sizeof sigHex, sig, sizeof sig);
  const std::string reply = "<xml><OldPackages><Signature>" + std::string(sigHex) + "</Signature>" + items +
                            "</OldPackages></xml>";
  const std::string base = std::filesystem::absolute("updater_bench_base").string() + "/";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  vfileInit(base);  // mounted empty: the archives come after
  double parseFrames = 0, otherFrames = 0;
  for (auto _ : state) {
    BenchHost host;
    host.settings.setString("updater.host", "127.0.0.1:9");
    host.settings.setString("updater.public_key", pkHex);
    CUpdater updater(&host);
    updater.entriesPerStep = state.range(0) == 0 ? SIZE_MAX : static_cast<size_t>(state.range(0));
    updater.restart();
    updater.update();  // the request, made while the base folder is empty
    // Answered in place of the network.
    updater.http.state = REQ_DONE;
    updater.http.body.assign(reply.begin(), reply.end());
    updater.http.statusCode = 200;
    updater.http.complete = true;
    for (int i = 0; i < kNames; ++i) std::ofstream(base + "old" + std::to_string(i) + ".lumarch");
    double longest = 0, firstScan = -1, longestOther = 0;
    while (updater.getState() != UPDATER_IDLE) {
      const bool scan = updater.getState() == UPDATER_SCAN;
      auto start = std::chrono::steady_clock::now();
      updater.update();
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      longest = std::max(longest, t);
      if (scan && firstScan < 0)
        firstScan = t;
      else
        longestOther = std::max(longestOther, t);
    }
    state.SetIterationTime(longest);
    parseFrames += firstScan * 1e3;
    otherFrames += longestOther * 1e3;
  }
  // The frame that parses the reply (and takes its first entries), and the longest of the others.
  state.counters["parse_frame_ms"] = benchmark::Counter(parseFrames / state.iterations());
  state.counters["other_frames_max_ms"] = benchmark::Counter(otherFrames / state.iterations());
  vfileResetForTests();
  std::filesystem::remove_all(base);
}

// A reply that lists one package range(0) times: the package is on disk (8 MB) with bytes that do
// not carry its signature, and its signed Replaces would delete an archive, so each entry weighed
// would read the archive and check its signature once more. The time is the whole run's; against
// the run of one entry, the repeats show what they cost.
void BM_PackageListedAgain(benchmark::State& state) {
  constexpr size_t kArchive = size_t(8) << 20;
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  char pkHex[2 * sizeof pk + 1], hex[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(pkHex, sizeof pkHex, pk, sizeof pk);
  auto sign = [&](const std::string& text) {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
    return std::string(hex);
  };
  const std::string entry = "<Package><Url>http://127.0.0.1:9/big.lumarch</Url><File>big.lumarch</File>"
                            "<Signature>" + sign("other bytes") + "</Signature><Replaces>rep.lumarch</Replaces>"
                            "<ReplacesSignature>" + sign("Vireluma Replaces\nbig.lumarch\nrep.lumarch\n") +
                            "</ReplacesSignature></Package>";
  std::string reply = "<xml><Packages>";
  for (int64_t i = 0; i < state.range(0); ++i) reply += entry;
  reply += "</Packages></xml>";
  const std::string base = std::filesystem::absolute("updater_bench_base").string() + "/";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  writeFile(kArchive);
  std::filesystem::rename(kPath, base + "big.lumarch");
  std::ofstream(base + "rep.lumarch") << "replaced";
  vfileInit(base);
  int64_t frames = 0;
  for (auto _ : state) {
    BenchHost host;
    host.settings.setString("updater.host", "127.0.0.1:9");
    host.settings.setString("updater.public_key", pkHex);
    CUpdater updater(&host);
    updater.restart();
    updater.update();
    updater.http.state = REQ_DONE;
    updater.http.body.assign(reply.begin(), reply.end());
    updater.http.statusCode = 200;
    updater.http.complete = true;
    auto start = std::chrono::steady_clock::now();
    while (updater.getState() != UPDATER_IDLE) {
      updater.update();
      ++frames;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) / state.iterations());
  vfileResetForTests();
  std::filesystem::remove_all(base);
}

BENCHMARK(BM_LongestFrameOfALongDeletionList)
    ->Arg(0)
    ->Arg(CUpdater::kDefaultEntriesPerStep)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageListedAgain)->Arg(1)->Arg(20)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignatureOfWholeArchive)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFile)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameSlice)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
