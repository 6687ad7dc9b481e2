// The update client's check of an archive already on disk, as one frame sees it: the whole file
// read and checksummed at once, against one frame's slice (64 kB reads chained into the running
// checksum until the per-frame budget is spent). The file sits in the page cache, so these are the
// best case; a cold disk only makes the whole-file stall longer.
//
// The check of an archive's signature over its bytes on disk, the work one frame once did at the end
// of the read, against the longest frame of an update run that reads a 64 MB archive on disk and
// checks its signature (now on a worker) because its signed Replaces would delete an archive.
//
// And the longest frame of an update run whose signed reply deletes 60 000 archives: the whole
// list in one frame against the client's default number of entries per frame (the time shown is
// that one frame's; the counters split off the frame that parses the reply, which stays one).
//
// And a run whose reply lists one package again and again, against the same package listed once.
//
// And the longest frame of a 64 MB download served by the loopback test server (a genuine signed
// archive, and junk whose Size and CRC the reply gives under a replayed signature): the download's
// end as one frame (the checksum of the whole body, the signature check and the write, as the
// client once did them after its receive frames), against the client's own frames from the
// request to idle, where the checksum grows with each receive step and the check and write run on
// a worker. The counters split the longest frame into receive frames and the mount of the archive.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "UpdaterBenchHost.h"
#include "lumpackWriter.h"
#include "platform/ReplaceFile.h"
#include "support/HttpTestServer.h"
#include "support/SigningKey.h"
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

// The signature check of an archive on disk, once its bytes are read: what one frame did at the end
// of the read before the check moved to a worker (Ed25519 hashes the whole archive; libsodium has
// no way to spread it over frames).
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
    updater.http.setBodyForTests(reply.data(), reply.size());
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
// the run of one entry, the repeats show what they cost. "frames" counts the steps taken, the
// steps that only look for the signature worker's end included (this loop does not wait between
// steps, so there are many).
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
    updater.http.setBodyForTests(reply.data(), reply.size());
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

// CPU time of the calling thread in seconds: a frame's own work, without the time the scheduler gave
// other threads (the test server's, the worker's) meanwhile.
double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A genuine archive of eight 8 MB members of incompressible bytes, just under the 64 MiB download cap.
const std::string& genuineArchive() {
  static const std::string image = [] {
    LumpackArchive a;
    uint32_t x = 11;
    for (int m = 0; m < 8; ++m) {
      LumpackMember member;
      member.name = "data/part" + std::to_string(m) + ".bin";
      member.data.resize((size_t(8) << 20) - 4096);
      for (uint8_t& c : member.data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 23);
      }
      a.members.push_back(std::move(member));
    }
    LumpackBytes bytes = lumpackBuild(a);
    return std::string(bytes.begin(), bytes.end());
  }();
  return image;
}

std::string hexCrc(const std::string& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", crcCalc(bytes.data(), static_cast<int>(bytes.size()), 0));
  return text;
}

// range(0): 0 the download's end as one frame, 1 the client's frames. range(1): 0 a genuine
// archive, 1 junk of the same size under the archive's replayed signature.
void BM_LongestFrameOf64MBDownload(benchmark::State& state) {
  const bool oneFrameEnd = state.range(0) == 0, junk = state.range(1) == 1;
  SigningKey key;
  const std::string& archive = genuineArchive();
  const std::string served = junk ? std::string(archive.size(), 'j') : archive;
  const std::string signature = key.sign(archive);
  const std::string base = std::filesystem::absolute("updater_bench_base").string() + "/";
  double longestReceive = 0, longestEnd = 0, mount = 0, longestOther = 0, longestCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    vfileInit(base);
    testsupport::HttpTestServer server(
        [&](const std::string& at) {
          const std::string package =
              "<Package><Url>http://" + at + "/big.lumarch</Url><File>big.lumarch</File><Size>" +
              std::to_string(served.size()) + "</Size><CRC>" + hexCrc(served) + "</CRC><Signature>" + signature +
              "</Signature><FileSignature>" + key.sign("Vireluma File\nbig.lumarch\n" + signature + "\n") +
              "</FileSignature></Package>";
          return std::vector<testsupport::ServerScript>{
              testsupport::ServerScript::replyWith("<xml><Packages>" + package + "</Packages></xml>"),
              testsupport::ServerScript::replyWith(served)};
        },
        testsupport::ServerOptions{std::chrono::seconds(120), 0});
    BenchHost host;
    host.settings.setString("updater.host", server.host());
    host.settings.setString("updater.public_key", key.publicHex());
    CUpdater updater(&host);
    updater.restart();
    state.ResumeTiming();
    double longest = 0, receive = 0, end = 0, install = 0, other = 0, cpu = 0;
    while (updater.getState() != UPDATER_IDLE) {
      const int before = updater.getState();
      // The receive has ended when the client closes (this frame's own step turns that into done) or
      // is done; it is idle while the worker checks and writes.
      const int httpState = updater.http.state;
      const bool ending = before == UPDATER_GET_FILE_WAIT &&
                          (httpState == REQ_CLOSE || httpState == REQ_DONE || httpState == REQ_IDLE);
      auto start = std::chrono::steady_clock::now();
      const double cpuStart = threadSeconds();
      if (oneFrameEnd && ending && httpState != REQ_IDLE) {
        // The end as one frame: the whole checksum, the signature check and the write.
        const std::vector<char>& body = updater.http.getBody();
        uint32_t crc = 0;
        for (size_t at = 0; at < body.size(); at += size_t(1) << 30)
          crc = crcCalc(body.data() + at, static_cast<int>(std::min(body.size() - at, size_t(1) << 30)), crc);
        unsigned char sig[crypto_sign_BYTES], pk[crypto_sign_PUBLICKEYBYTES];
        sodium_hex2bin(sig, sizeof sig, signature.data(), signature.size(), nullptr, nullptr, nullptr);
        const std::string pkHex = key.publicHex();
        sodium_hex2bin(pk, sizeof pk, pkHex.data(), pkHex.size(), nullptr, nullptr, nullptr);
        const bool valid = crc == updater.entries.front().crc &&
                           crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                                       pk) == 0;
        if (valid) sysReplaceFile(base + "big.lumarch", body.data(), body.size());
        benchmark::DoNotOptimize(valid);
      }
      updater.update();
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      longest = std::max(longest, t);
      cpu = std::max(cpu, threadSeconds() - cpuStart);
      if (before == UPDATER_GET_FILE_WAIT) (ending ? end : receive) = std::max(ending ? end : receive, t);
      if (before == UPDATER_INSTALL) install = std::max(install, t);
      if (before != UPDATER_INSTALL && before != UPDATER_GET_FILE_WAIT) other = std::max(other, t);
    }
    state.SetIterationTime(longest);
    longestReceive += receive * 1e3;
    longestEnd += end * 1e3;
    mount += install * 1e3;
    longestOther += other * 1e3;
    longestCpu += cpu * 1e3;
    state.PauseTiming();
    vfileResetForTests();
    if (!junk && !std::filesystem::exists(base + "big.lumarch")) state.SkipWithError("the archive was not installed");
    state.ResumeTiming();
  }
  state.SetLabel(std::string(oneFrameEnd ? "end in one frame" : "client's frames") +
                 (junk ? ", junk under a replayed signature" : ", genuine archive"));
  state.counters["receive_frame_max_ms"] = benchmark::Counter(longestReceive / state.iterations());
  state.counters["end_frames_max_ms"] = benchmark::Counter(longestEnd / state.iterations());
  state.counters["install_frame_ms"] = benchmark::Counter(mount / state.iterations());
  state.counters["other_frames_max_ms"] = benchmark::Counter(longestOther / state.iterations());
  state.counters["longest_frame_cpu_ms"] = benchmark::Counter(longestCpu / state.iterations());
  std::filesystem::remove_all(base);
}

// A 64 MB genuine archive on disk, listed with its signature and a signed Replaces naming an
// archive that exists: the scan reads it a slice per frame and checks its signature; the run ends
// with the replaced archive deleted. The time is the longest frame of the run.
void BM_LongestFrameOfACheckOnDisk(benchmark::State& state) {
  SigningKey key;
  const std::string& archive = genuineArchive();
  const std::string reply =
      "<xml><Packages><Package><Url>http://127.0.0.1:9/big.lumarch</Url><File>big.lumarch</File><Size>" +
      std::to_string(archive.size()) + "</Size><CRC>" + hexCrc(archive) + "</CRC><Signature>" + key.sign(archive) +
      "</Signature><Replaces>rep.lumarch</Replaces><ReplacesSignature>" +
      key.sign("Vireluma Replaces\nbig.lumarch\nrep.lumarch\n") + "</ReplacesSignature></Package></Packages></xml>";
  const std::string base = std::filesystem::absolute("updater_bench_base").string() + "/";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  sysReplaceFile(base + "big.lumarch", archive.data(), archive.size());
  double longestCpu = 0;
  for (auto _ : state) {
    std::ofstream(base + "rep.lumarch") << "replaced";
    vfileInit(base);
    BenchHost host;
    host.settings.setString("updater.host", "127.0.0.1:9");
    host.settings.setString("updater.public_key", key.publicHex());
    CUpdater updater(&host);
    updater.restart();
    updater.update();
    updater.http.state = REQ_DONE;  // answered in place of the network
    updater.http.setBodyForTests(reply.data(), reply.size());
    updater.http.statusCode = 200;
    updater.http.complete = true;
    double longest = 0, cpu = 0;
    while (updater.getState() != UPDATER_IDLE) {
      auto start = std::chrono::steady_clock::now();
      const double cpuStart = threadSeconds();
      updater.update();
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      cpu = std::max(cpu, threadSeconds() - cpuStart);
    }
    state.SetIterationTime(longest);
    longestCpu += cpu * 1e3;
    vfileResetForTests();
    if (std::filesystem::exists(base + "rep.lumarch")) state.SkipWithError("the replaced archive is still there");
  }
  state.counters["longest_frame_cpu_ms"] = benchmark::Counter(longestCpu / state.iterations());
  std::filesystem::remove_all(base);
}

BENCHMARK(BM_LongestFrameOfACheckOnDisk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongestFrameOf64MBDownload)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongestFrameOfALongDeletionList)
    ->Arg(0)
    ->Arg(CUpdater::kDefaultEntriesPerStep)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageListedAgain)->Arg(1)->Arg(20)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignatureOfWholeArchive)->Arg(4 << 20)->Arg(32 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFile)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameSlice)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
