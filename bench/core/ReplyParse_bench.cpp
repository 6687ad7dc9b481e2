// The update client's frame that reads the server's reply, for the worst shapes a reply of at most
// the list's cap can take: deep, wide, many attributes, many empty elements or comments, the most
// elements and nodes the client reads, the fullest list of old packages, a signed list of 60 000
// old packages and a declaration of the cap's length. Each shape runs through the client (the
// frame's time and processor time, and the heap it takes above what was in use when the frame
// began: peak_heap_mb), against the scan alone that refuses or lets the reply through, and, where
// it ends in reasonable time, TinyXML alone on the same body. The heap is counted by this
// program's operator new, which TinyXML and the client use.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "UpdaterBenchHost.h"
#include "core/Settings.h"
#include "core/Updater.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"

namespace {

std::atomic<size_t> liveBytes{0}, peakBytes{0};

void* allocate(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const size_t live = liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

std::string repeat(const std::string& part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Copies of `part` after `head` up to the cap, then `tail`.
std::string fill(const std::string& head, const std::string& part, const std::string& tail = "") {
  return head + repeat(part, (CUpdater::kListBodyCap - head.size() - tail.size()) / part.size()) + tail;
}

const std::string kEntry = "<OldPackage><File>.lumarch</File></OldPackage>";
const size_t kFullestList = CUpdater::kListBodyCap / kEntry.size();

std::string signedList(int names) {
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  std::string text = "Vireluma OldPackages\n", items;
  for (int i = 0; i < names; ++i) {
    const std::string name = "old" + std::to_string(i) + ".lumarch";
    text += name + "\n";
    items += "<OldPackage><File>" + name + "</File></OldPackage>";
  }
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
  char hex[2 * sizeof sig + 1];
  sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
  return "<xml><OldPackages><Signature>" + std::string(hex) + "</Signature>" + items + "</OldPackages></xml>";
}

std::string attributes(int count) {
  std::string out = "<xml";
  for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"x\"";
  return out + "/>";
}

const std::string& shape(int which) {
  static const std::string shapes[] = {
      fill("<xml>", "<a>"),                                         // 0 deep
      fill("<xml>", "<a>x</a>", "</xml>"),                          // 1 wide
      attributes(100000),                                           // 2 many attributes
      fill("", "<a/>"),                                             // 3 empty elements
      fill("<xml>", "<!---->", "</xml>"),                           // 4 comments
      "<xml>" + repeat("<a/>", 2 * kFullestList - 1) + "</xml>",    // 5 the most elements read
      "<xml>" + repeat("<a/>x", 3 * kFullestList / 2 - 1) + "</xml>",  // 6 the most nodes read
      "<xml><OldPackages>" + repeat(kEntry, kFullestList - 1) + "</OldPackages></xml>",  // 7 fullest list
      signedList(60000),                                            // 8 60 000 signed names
      fill("<?xml", " version=\"1.0\"", "?><xml/>"),                  // 9 the declaration's attributes
  };
  return shapes[which];
}

const char* const kShapeNames[] = {"deep",          "wide",           "attributes",       "empty_elements", "comments",
                                   "most_elements", "most_nodes",     "fullest_old_list", "signed_60000",
                                   "declaration"};

// This thread's processor time: the frame's own work, whatever else the machine runs.
double threadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The client's frame that reads the reply (and takes its first entries); frame_cpu_ms is its
// processor time.
void BM_ClientReadsReply(benchmark::State& state) {
  const std::string& body = shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  const std::string base = std::filesystem::absolute("replyparse_bench_base").string() + "/";
  std::filesystem::create_directories(base);
  vfileInit(base);
  double peakMb = 0, cpuMs = 0;
  for (auto _ : state) {
    BenchHost host;
    host.settings.setString("updater.host", "127.0.0.1:9");
    CUpdater updater(&host);
    updater.restart();
    updater.update();  // the request
    // Answered in place of the network.
    updater.http.state = REQ_DONE;
    updater.http.setBodyForTests(body.data(), body.size());
    updater.http.statusCode = 200;
    updater.http.complete = true;
    while (updater.getState() != UPDATER_SCAN) updater.update();
    const size_t before = liveBytes.load();
    peakBytes = before;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMs();
    updater.update();
    cpuMs += threadCpuMs() - cpuStart;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peakMb += double(peakBytes.load() - before) / (1 << 20);
  }
  state.counters["peak_heap_mb"] = peakMb / double(state.iterations());
  state.counters["frame_cpu_ms"] = cpuMs / double(state.iterations());
  vfileResetForTests();
  std::filesystem::remove_all(base);
}

// The scan alone, with the client's limits (the scan stops at the first limit it passes).
void BM_ScanAlone(benchmark::State& state) {
  const std::string& body = shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  XmlLimits limits;
  limits.maxDepth = 64;
  limits.maxNodes = 3 * kFullestList;
  limits.maxElements = 2 * kFullestList;
  limits.maxAttributesPerElement = limits.maxAttributes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(xmlRefusal(body.c_str(), limits));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// TinyXML alone on the same body, as the client parsed every reply before.
void BM_ReaderAlone(benchmark::State& state) {
  const std::string& body = shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  double peakMb = 0;
  for (auto _ : state) {
    const size_t before = liveBytes.load();
    peakBytes = before;
    {
      TiXmlDocument doc;
      doc.Parse(body.c_str());
    }
    peakMb += double(peakBytes.load() - before) / (1 << 20);
  }
  state.counters["peak_heap_mb"] = peakMb / double(state.iterations());
}

BENCHMARK(BM_ClientReadsReply)->DenseRange(0, 9)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAlone)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
// Not the deep shape (the reader's stack overflows) nor the attributes (a minute per parse).
BENCHMARK(BM_ReaderAlone)
    ->Arg(1)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Arg(7)->Arg(8)->Arg(9)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
