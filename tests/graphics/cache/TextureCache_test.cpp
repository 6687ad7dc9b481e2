// The texture cache without OpenGL: a recording texture backend, a decoder the tests can hold at a
// gate, the fake clock, and waits that end on the loader's publications instead of on time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "foundation/Log.h"
#include "graphics/FakeRenderHost.h"
#include "graphics/TextureCache.h"
#include "graphics/gpuMemory.h"
#include "platform/Clock.h"
#include "platform/RunAllowance.h"
#include "script/ScriptInterpreter.h"
#include "support/ImageWriters.h"
#include "foundation/fileSystem.h"

#include <filesystem>
#include <fstream>

namespace {

using Host = FakeHost;

// What the cache asked of the texture table, all on the frame thread.
struct Backend : TextureCacheBackend {
  struct State {
    int nextId = 1;
    int maxSize = 2048;
    std::map<int, std::pair<int, int>> uploads;  // id -> size of the last upload
    int uploadCount = 0;
    std::set<int> live, removed;
    std::thread::id frameThread = std::this_thread::get_id();
    bool offThread = false;
  };
  explicit Backend(State& s) : state(s) {}
  void check() { state.offThread = state.offThread || std::this_thread::get_id() != state.frameThread; }
  int maxTextureSize() override { return check(), state.maxSize; }
  int addEmpty() override {
    check();
    state.live.insert(state.nextId);
    return state.nextId++;
  }
  void upload(int id, CImage& image) override {
    check();
    state.uploads[id] = {image.width, image.height};
    ++state.uploadCount;
  }
  int createRGBA(int, int, const unsigned char*) override { return addEmpty(); }
  int createFloatRGBA(int, int, const float*) override { return addEmpty(); }
  int createFloatRGBA3D(int, int, int, const float*) override { return addEmpty(); }
  void remove(int id) override {
    check();
    state.live.erase(id);
    state.removed.insert(id);
  }
  State& state;
};

// Pictures by file name (a missing name fails); files in `held` wait until released or cancelled.
struct Decoder {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, int>> sizes;
  std::set<std::string> held;
  std::vector<std::string> calls;  // "file|script"
  const ImageCancel* lastCancel = nullptr;  // the cancel flag the last decode was given
  std::set<std::string> outOfMemory, fatal;  // files whose decode throws bad_alloc / a fatal log error

  std::unique_ptr<CImage> decode(const std::string& file, const std::string& script, const ImageCancel* cancel) {
    std::unique_lock<std::mutex> l(m);
    calls.push_back(file + "|" + script);
    lastCancel = cancel;
    cv.notify_all();
    if (outOfMemory.count(file)) throw std::bad_alloc();
    if (fatal.count(file)) logPrint(LOG_ERROR, "decoder gave up on %s\n", file.c_str());  // throws VisException*
    // The cancel flag has no signal of its own: look at it every millisecond while held.
    while (held.count(file) && !imageCancelled(cancel)) cv.wait_for(l, std::chrono::milliseconds(1));
    auto it = sizes.find(file);
    if (it == sizes.end() || imageCancelled(cancel)) return nullptr;
    return imageCreate(it->second.first, it->second.second, false);
  }
  void waitForCalls(size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return calls.size() >= n; });
  }
  void release(const std::string& file) {
    std::lock_guard<std::mutex> l(m);
    held.erase(file);
    cv.notify_all();
  }
  size_t callCount() {
    std::lock_guard<std::mutex> l(m);
    return calls.size();
  }
};

// Warnings (levels 2, 3, 5) as the owner receives them on the frame thread.
class OwnerLog : public ILogOwner {
public:
  OwnerLog() {
    logResetForTests();
    logSetOwner(this);
  }
  ~OwnerLog() override { logResetForTests(); }
  void logToDisplay(const std::string&) override {}
  bool logHasSettings() const override { return true; }
  void logToSettings(const std::string& entry) override { entries.push_back(entry); }
  int count(const std::string& entry) const { return int(std::count(entries.begin(), entries.end(), entry)); }
  std::vector<std::string> entries;
};

// A cache whose waits end on the loader's publications (no timing): each slice waits for the next.
struct CacheRig {
  explicit CacheRig(std::function<void(std::unique_lock<std::mutex>&, std::condition_variable&)> slice = nullptr) {
    CTextureCache::Seams seams;
    seams.backend = std::make_unique<Backend>(backend);
    seams.decoder = [this](const std::string& f, const std::string& s, const ImageCancel* c) {
      return decoder.decode(f, s, c);
    };
    seams.waitSlice = slice ? slice : [](std::unique_lock<std::mutex>& l, std::condition_variable& cv) { cv.wait(l); };
    host.settings.values["gl.texture_life"] = 60;
    cache = std::make_unique<CTextureCache>(host, std::move(seams));
  }
  ~CacheRig() { cache.reset(); }
  FakeClock clock{1000};
  Host host;
  Backend::State backend;
  Decoder decoder;
  std::unique_ptr<CTextureCache> cache;
};

// Loads every name for user "s" and waits until each is uploaded (or failed); the ids in order.
std::vector<int> loadAll(CacheRig& rig, const std::map<std::string, std::pair<int, int>>& files) {
  rig.decoder.sizes = files;
  std::vector<int> ids;
  for (const auto& [name, size] : files) ids.push_back(rig.cache->loadTexture(name, "s"));
  for (int id : ids) rig.cache->ensureTextureLoaded(id);
  return ids;
}

TEST(TextureCache, OneNameIsOneTextureDecodedOnceForEveryUser) {
  OwnerLog log;
  CacheRig rig;
  rig.decoder.sizes = {{"tex/a.png", {8, 4}}};
  const int a = rig.cache->loadTexture("tex/a.png", "scene1");
  const int b = rig.cache->loadTexture("tex/a.png", "scene2");
  const int c = rig.cache->loadTexture("tex/a.png;grey()", "scene1");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_TRUE(rig.cache->isHeldBy(a, "scene2"));
  EXPECT_FALSE(rig.cache->isHeldBy(c, "scene2"));
  rig.cache->ensureTextureLoaded(a);
  rig.cache->ensureTextureLoaded(c);
  EXPECT_TRUE(rig.cache->isTextureReady(a));
  EXPECT_EQ(rig.cache->getLoadingCount(), 0);
  std::vector<std::string> calls = rig.decoder.calls;
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"tex/a.png|", "tex/a.png|grey()"}));
  EXPECT_EQ(rig.backend.uploadCount, 2);
  EXPECT_EQ(rig.backend.uploads[a], std::make_pair(8, 4));
  EXPECT_FALSE(rig.backend.offThread);
}

TEST(TextureCache, ExpiryFreesOneTexturePerFrameAndReuseBeforeItDecodesNothing) {
  OwnerLog log;
  CacheRig rig;
  const std::vector<int> ids = loadAll(rig, {{"tex/a.png", {2, 2}}, {"tex/b.png", {2, 2}}, {"tex/c.png", {2, 2}}});
  const int a = ids[0], b = ids[1], c = ids[2];
  for (int id : {a, b, c}) rig.cache->releaseTexture(id, "s", false);

  rig.clock.advance(30000);
  EXPECT_EQ(rig.cache->loadTexture("tex/c.png", "t"), c);  // reused, no second decode
  rig.clock.advance(30001);
  rig.cache->update();
  EXPECT_EQ(rig.backend.removed, (std::set<int>{a}));
  rig.cache->update();
  EXPECT_EQ(rig.backend.removed, (std::set<int>{a, b}));
  rig.cache->update();  // c has a user: nothing more, and the sweep rests for a second
  rig.cache->releaseTexture(c, "t", false);
  rig.clock.advance(60001);
  rig.cache->update();
  EXPECT_EQ(rig.backend.removed, (std::set<int>{a, b, c}));
  EXPECT_EQ(rig.decoder.callCount(), 3u);
}

TEST(TextureCache, LifeZeroFreesAtTheLastRelease) {
  OwnerLog log;
  CacheRig rig;
  rig.host.settings.values["gl.texture_life"] = 0;
  rig.decoder.sizes = {{"tex/a.png", {2, 2}}};
  const int a = rig.cache->loadTexture("tex/a.png", "s1");
  rig.cache->loadTexture("tex/a.png", "s2");
  rig.cache->ensureTextureLoaded(a);
  rig.cache->releaseTexture(a, "s1", false);
  EXPECT_TRUE(rig.backend.removed.empty());
  rig.cache->releaseTexture(a, "nobody", false);  // stamps, removes nothing
  EXPECT_TRUE(rig.backend.removed.empty());
  rig.cache->releaseTexture(a, "s2", false);
  EXPECT_EQ(rig.backend.removed, (std::set<int>{a}));
  rig.cache->releaseTexture(a, "s2", false);
  EXPECT_EQ(log.count("warn:CTextureCache: Unable to find texture " + std::to_string(a) + " to remove\n"), 1);
}

TEST(TextureCache, ReleaseSceneWarnsOncePerTextureAndDropsEveryHolding) {
  OwnerLog log;
  CacheRig rig;
  rig.host.settings.values["gl.texture_life"] = 0;
  rig.decoder.sizes = {{"tex/a.png", {2, 2}}};
  const int a = rig.cache->loadTexture("tex/a.png", "scene");
  rig.cache->loadTexture("tex/a.png", "scene");
  const unsigned char bytes[4] = {1, 2, 3, 4};
  const int made = rig.cache->createUserTexture(1, 1, 1, bytes, false, "scene");
  rig.cache->ensureTextureLoaded(a);
  rig.cache->releaseScene("scene");
  EXPECT_EQ(log.count("warn:CTextureCache: Scene scene did not automatically free texture tex/a.png\n"), 1);
  EXPECT_EQ(log.count("warn:CTextureCache: Scene scene did not automatically free texture USERGEN[" +
                      std::to_string(made) + "]\n"),
            1);
  EXPECT_EQ(rig.backend.removed, (std::set<int>{a, made}));
}

TEST(TextureCache, MadeTexturesAreSharedByContent) {
  OwnerLog log;
  CacheRig rig;
  std::vector<unsigned char> bytes(4 * 3 * 2, 7);
  const int a = rig.cache->createUserTexture(3, 2, 1, bytes.data(), false, "s");
  EXPECT_EQ(rig.cache->createUserTexture(3, 2, 1, bytes.data(), false, "t"), a);
  EXPECT_NE(rig.cache->createUserTexture(2, 3, 1, bytes.data(), false, "t"), a);
  bytes[5] = 8;
  EXPECT_NE(rig.cache->createUserTexture(3, 2, 1, bytes.data(), false, "t"), a);
  std::vector<float> floats(4 * 2 * 2 * 2, 0.5f);
  const int f3 = rig.cache->createUserTexture(2, 2, 2, floats.data(), true, "s");
  EXPECT_EQ(rig.cache->createUserTexture(2, 2, 2, floats.data(), true, "t"), f3);
  EXPECT_TRUE(rig.cache->isTextureReady(f3));

  // Sizes of no data or of more than 0x4000000 words are refused with id 0.
  const struct {
    int w, h, d;
    bool fp;
  } refused[] = {{0, 4, 1, false}, {4, -1, 1, false}, {4096, 4096, 5, false}, {4096, 4096, 2, true},
                 {65536, 65536, 65536, true}};
  for (const auto& r : refused) EXPECT_EQ(rig.cache->createUserTexture(r.w, r.h, r.d, bytes.data(), r.fp, "s"), 0);
  EXPECT_EQ(log.entries.size(), std::size(refused));
}

TEST(TextureCache, LargePicturesAreClampedToTheMaximumTextureSize) {
  OwnerLog log;
  CacheRig rig;
  const std::vector<int> ids = loadAll(rig, {{"line.png", {16384, 1}}, {"tall.png", {3, 5000}}, {"wide.png", {4096, 1024}}});
  const int line = ids[0], tall = ids[1], wide = ids[2];
  EXPECT_EQ(rig.backend.uploads[wide], std::make_pair(2048, 512));
  EXPECT_EQ(rig.backend.uploads[line], std::make_pair(2048, 1));
  EXPECT_EQ(rig.backend.uploads[tall], std::make_pair(1, 2048));
}

TEST(TextureCache, AFailedFileCountsAsLoadedAndItsWarningWaitsForTheFrameThread) {
  OwnerLog log;
  CacheRig rig;
  rig.decoder.sizes = {{"tex/ok.png", {2, 2}}};
  rig.decoder.held = {"tex/missing.png", "tex/ok.png"};
  const int bad = rig.cache->loadTexture("tex/missing.png;grey()", "s");
  const int ok = rig.cache->loadTexture("tex/ok.png", "s");
  EXPECT_EQ(rig.cache->getLoadingCount(), 2);
  rig.decoder.release("tex/missing.png");
  rig.decoder.release("tex/ok.png");
  rig.cache->ensureTextureLoaded(bad);
  rig.cache->ensureTextureLoaded(ok);
  EXPECT_EQ(rig.cache->getLoadingCount(), 0);
  EXPECT_TRUE(rig.cache->isTextureReady(bad));
  EXPECT_EQ(rig.backend.uploads.count(bad), 0u);
  EXPECT_EQ(log.count("warn:can't load image 'tex/missing.png'\n"), 0);  // logged on the loader thread
  logDrainPending();
  EXPECT_EQ(log.count("warn:can't load image 'tex/missing.png'\n"), 1);
}

TEST(TextureCache, ADecodePublishedDuringTheLastWaitIsUploadedWithoutATimeOut) {
  OwnerLog log;
  Decoder* decoder = nullptr;
  int slices = 0;
  CacheRig rig([&](std::unique_lock<std::mutex>& l, std::condition_variable& cv) {
    if (++slices < TEXTURE_CACHE_WAITS) return;  // the first 199 waits pass with nothing published
    // The 200th: the decode ends now, and publishing needs the cache lock this wait gives up.
    decoder->release("slow.png");
    cv.wait(l);
  });
  decoder = &rig.decoder;
  rig.decoder.sizes = {{"slow.png", {4, 4}}};
  rig.decoder.held = {"slow.png"};
  const int id = rig.cache->loadTexture("slow.png", "s");
  rig.decoder.waitForCalls(1);
  rig.cache->ensureTextureLoaded(id);
  EXPECT_EQ(slices, 200);
  EXPECT_EQ(rig.backend.uploads.count(id), 1u);
  EXPECT_TRUE(log.entries.empty());
}

// The frame waits for a file texture (and the image operations its name runs on the loader
// thread) within the frame's time: once its allowance is used up, or at once when the program is
// stopping, the frame goes on without the texture, which a later frame uploads. Without an
// allowance (no frame going on) the wait is as long as ever.
TEST(TextureCache, TheWaitForADecodeEndsWithTheFramesTime) {
  struct Case {
    const char* name;
    int allowanceMs;  // the allowance current while the frame waits (-1: none)
    bool stop;        // a stop requested
    int slices;       // waits made, each moving the clock 10 ms
    bool timedOut;    // said as a time-out
  };
  const Case cases[] = {
      {"no allowance", -1, false, TEXTURE_CACHE_WAITS, true},
      {"an allowance longer than the waits", 5000, false, TEXTURE_CACHE_WAITS, true},
      {"50 ms of the frame's time left", 50, false, 5, false},
      {"the frame's time used up", 0, false, 0, false},
      {"a stop requested", 2000, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerLog log;
    int slices = 0;
    FakeClock* clock = nullptr;
    CacheRig rig([&](std::unique_lock<std::mutex>&, std::condition_variable&) {
      ++slices;
      clock->advance(TEXTURE_CACHE_SLICE_MS);
    });
    clock = &rig.clock;
    rig.decoder.sizes = {{"slow.png", {4, 4}}};
    rig.decoder.held = {"slow.png"};
    const int id = rig.cache->loadTexture("slow.png", "s");
    rig.decoder.waitForCalls(1);
    {
      std::optional<RunAllowance> frame;
      if (c.allowanceMs >= 0) frame.emplace(uint32_t(c.allowanceMs));
      if (c.stop) runStopAll();
      rig.cache->ensureTextureLoaded(id);
      runStopCleared();
    }
    EXPECT_EQ(slices, c.slices);
    EXPECT_EQ(log.count("!!! :CTextureCache::timed out waiting for Texture ID " + std::to_string(id) + " to load\n"),
              c.timedOut ? 1 : 0);
    EXPECT_EQ(rig.backend.uploads.count(id), 0u);
    rig.decoder.release("slow.png");
    while (!rig.cache->isTextureReady(id) || rig.backend.uploads.count(id) == 0) {
      rig.cache->update();
      std::this_thread::yield();
    }
    EXPECT_EQ(rig.backend.uploads[id], std::make_pair(4, 4));
  }
}

TEST(TextureCache, ADecodePublishedAfterTheLastWaitTimesOutAndALaterUpdateUploadsIt) {
  OwnerLog log;
  int slices = 0;
  CacheRig rig([&](std::unique_lock<std::mutex>&, std::condition_variable&) { ++slices; });
  rig.decoder.sizes = {{"slow.png", {4, 4}}};
  rig.decoder.held = {"slow.png"};
  const int id = rig.cache->loadTexture("slow.png", "s");
  rig.decoder.waitForCalls(1);
  rig.cache->ensureTextureLoaded(id);
  EXPECT_EQ(slices, 200);
  EXPECT_EQ(log.count("!!! :CTextureCache::timed out waiting for Texture ID " + std::to_string(id) + " to load\n"), 1);
  EXPECT_EQ(rig.backend.uploads.count(id), 0u);
  rig.decoder.release("slow.png");
  while (!rig.cache->isTextureReady(id) || rig.backend.uploads.count(id) == 0) {
    rig.cache->update();
    std::this_thread::yield();
  }
  EXPECT_EQ(rig.backend.uploads[id], std::make_pair(4, 4));
}

TEST(TextureCache, AReleaseOrExpiryDuringADecodeKeepsTheIdUntilTheDecodeIsPublished) {
  const struct {
    const char* what;
    int life;         // "gl.texture_life": 0 frees at the release
    int expireAfter;  // ms to wait before an update expires it (with a life)
  } cases[] = {{"released at life 0", 0, 0}, {"expired after the life", 60, 60001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerLog log;
    CacheRig rig;
    rig.host.settings.values["gl.texture_life"] = c.life;
    rig.decoder.sizes = {{"slow.png", {4, 4}}};
    rig.decoder.held = {"slow.png"};
    const int id = rig.cache->loadTexture("slow.png", "s");
    rig.decoder.waitForCalls(1);
    rig.cache->releaseTexture(id, "s", false);
    if (c.expireAfter) {
      rig.clock.advance(uint32_t(c.expireAfter));
      rig.cache->update();  // expires while the loader still decodes for it
      EXPECT_TRUE(log.entries.empty());
    }
    EXPECT_EQ(rig.backend.removed.count(id), 0u);  // the loader still decodes for it
    // The name is free again: a new load makes a new record with its own id.
    const int again = rig.cache->loadTexture("slow.png", "t");
    EXPECT_NE(again, id);
    rig.decoder.release("slow.png");
    rig.cache->ensureTextureLoaded(again);
    while (rig.backend.removed.count(id) == 0) {
      rig.cache->update();
      std::this_thread::yield();
    }
    EXPECT_EQ(rig.backend.uploads.count(id), 0u);
    EXPECT_EQ(rig.backend.uploads.count(again), 1u);
    EXPECT_EQ(rig.backend.live.count(again), 1u);
    EXPECT_EQ(log.count("warn:Image still allocated for 'slow.png'\n"), 0);
  }
}

TEST(TextureCache, AThrowingDecodeFailsOnlyItsOwnLoad) {
  OwnerLog log;
  CacheRig rig;
  rig.decoder.outOfMemory = {"huge.png"};
  rig.decoder.fatal = {"fatal.png"};
  const std::vector<int> ids = loadAll(rig, {{"huge.png", {2, 2}}, {"fatal.png", {2, 2}}, {"ok.png", {3, 3}}});
  EXPECT_EQ(rig.cache->getLoadingCount(), 0);
  EXPECT_EQ(rig.backend.uploads.count(ids[0]), 0u);
  EXPECT_EQ(rig.backend.uploads.count(ids[1]), 0u);
  EXPECT_EQ(rig.backend.uploads[ids[2]], std::make_pair(3, 3));
  // The loader lives on: a later load still decodes.
  rig.decoder.sizes["later.png"] = {5, 5};
  const int later = rig.cache->loadTexture("later.png", "s");
  rig.cache->ensureTextureLoaded(later);
  EXPECT_EQ(rig.backend.uploads[later], std::make_pair(5, 5));
}

TEST(TextureCache, ARecordDestroyedWithItsPictureStillHeldWarnsAndFreesIt) {
  OwnerLog log;
  {
    CacheRig rig;
    rig.decoder.sizes = {{"first.png", {64, 64}}, {"second.png", {2, 2}}};
    rig.decoder.held = {"second.png"};
    rig.cache->loadTexture("first.png", "s");
    rig.cache->loadTexture("second.png", "s");
    // The loader takes loads in order, so the first is published before the second's decode starts.
    rig.decoder.waitForCalls(2);
    rig.cache.reset();  // first.png's picture was never uploaded (no update ran)
    EXPECT_EQ(rig.backend.uploadCount, 0);
    EXPECT_TRUE(rig.backend.live.empty());
  }
  // The picture itself is freed (the leak checker would see it otherwise).
  EXPECT_EQ(log.count("warn:Image still allocated for 'first.png'\n"), 1);
}

TEST(TextureCache, ShutdownWithFiftyLoadsInFlightFreesEveryIdWithoutHanging) {
  OwnerLog log;
  Backend::State* state;
  {
    CacheRig rig;
    state = &rig.backend;
    for (int i = 0; i < 50; ++i) {
      rig.decoder.sizes["f" + std::to_string(i) + ".png"] = {2, 2};
      rig.decoder.held.insert("f" + std::to_string(i) + ".png");
    }
    for (int i = 0; i < 50; ++i) rig.cache->loadTexture("f" + std::to_string(i) + ".png", "s");
    rig.decoder.waitForCalls(1);
    rig.cache.reset();  // the stop request cancels the held decode
    EXPECT_TRUE(state->live.empty());
    EXPECT_EQ(state->removed.size(), 50u);
    EXPECT_LE(rig.decoder.callCount(), 50u);
  }
  EXPECT_EQ(log.count("!!! :CTextureCache thread didn't stop in time\n"), 0);
}

TEST(TextureCache, ALoaderThatOutlastsTheShutdownWaitIsReportedAndStillJoined) {
  OwnerLog log;
  Backend::State* state;
  int slices = 0;
  {
    // Waits that keep the cache lock: the loader cannot report its end within them.
    CacheRig rig([&](std::unique_lock<std::mutex>&, std::condition_variable&) { ++slices; });
    state = &rig.backend;
    rig.decoder.sizes = {{"slow.png", {2, 2}}};
    rig.decoder.held = {"slow.png"};
    rig.cache->loadTexture("slow.png", "s");
    rig.decoder.waitForCalls(1);
    rig.cache.reset();  // no throw out of the destructor, and the thread is joined
    EXPECT_EQ(slices, 200);
    EXPECT_TRUE(state->live.empty());
  }
  EXPECT_EQ(log.count("!!! :CTextureCache thread didn't stop in time\n"), 1);
}

TEST(TextureCache, ACacheGivenUpCancelsItsDecodeAndStartsNoOther) {
  OwnerLog log;
  CacheRig rig;
  rig.decoder.sizes = {{"first.png", {2, 2}}, {"second.png", {2, 2}}};
  rig.decoder.held = {"first.png"};
  rig.cache->loadTexture("first.png", "s");
  rig.decoder.waitForCalls(1);
  rig.cache->loadTexture("second.png", "s");
  rig.cache->giveUp();
  EXPECT_TRUE(imageCancelled(rig.decoder.lastCancel));  // the decode under way ends now
  rig.cache.reset();
  EXPECT_EQ(rig.decoder.callCount(), 1u);  // the queued one was never started
}

TEST(TextureCache, LookupsAndReportsForUnknownIds) {
  OwnerLog log;
  CacheRig rig;
  EXPECT_TRUE(rig.cache->isTextureReady(99));
  rig.cache->ensureTextureLoaded(99);
  rig.cache->releaseTexture(99, "s", true);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"warn:CTextureCache::ensureTextureLoaded texture ID 99 not found\n",
                                                   "warn:CTextureCache: Unable to find texture 99 to remove\n"}));
  EXPECT_EQ(rig.cache->addUserGeneratedTexture(42, "s"), 42);
  rig.cache->releaseTexture(42, "s", false);
}

TEST(TextureCache, ImageScriptsOnTheLoaderBesideAScriptOnTheFrameThread) {
  OwnerLog log;
  const std::string base = std::filesystem::absolute("cache_scripts").string() + "/";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "tex");
  std::ofstream(base + "tex/a.png", std::ios::binary) << writePng(randomPng(2, 8, 24, 16, 1));
  vfileResetForTests();
  vfileInit(base);
  vfileGetFileSystem()->addFile("tex/a.png");
  {
    Backend::State state;
    CTextureCache::Seams seams;
    seams.backend = std::make_unique<Backend>(state);
    seams.waitSlice = [](std::unique_lock<std::mutex>& l, std::condition_variable& cv) { cv.wait(l); };
    Host host;
    CTextureCache cache(host, std::move(seams));  // the real decoder: imageLoad and imageTweak
    std::vector<int> ids;
    for (int i = 1; i <= 12; ++i)
      ids.push_back(cache.loadTexture("tex/a.png;blur(" + std::to_string(i) + ");hue(0." + std::to_string(i) +
                                          ");scale(width*2,height)",
                                      "scene"));
    CScriptInterpreter js;
    for (int round = 0; round < 20; ++round) js.execute("var s = 0; for (var i = 0; i < 2000; i++) { s = s + i * 2; }");
    EXPECT_EQ(js.evaluate("s"), "3998000");
    for (int id : ids) cache.ensureTextureLoaded(id);
    for (int id : ids) EXPECT_EQ(state.uploads[id], std::make_pair(48, 16));
    EXPECT_EQ(cache.getLoadingCount(), 0);
    cache.releaseScene("scene");
  }
  vfileResetForTests();
  EXPECT_TRUE(log.entries.size() == 12u);  // one "did not automatically free" each
}

}  // namespace

// ---- graphics memory ----

// The ledger at a test bound, back to the engine's when the test ends.
struct GpuBound {
  explicit GpuBound(int64_t bytes) {
    gpuMemory().setLimitForTests(bytes);
    gpuMemory().resetWarningsForTests();
  }
  ~GpuBound() {
    gpuMemory().setLimitForTests(0);
    gpuMemory().resetWarningsForTests();
  }
};

// 64 x 64 texels made from data: 16 KB of texture and 16 KB of copy. Under a bound of 100 KB the
// fourth different picture is refused (0) with one warning naming the scene and the bound; the
// same picture again costs nothing and is still shared; a picture released by every user goes
// first, so a new one then fits; and the ledger is back where it started when the cache goes.
TEST(TextureCache, MadeTexturesStayWithinTheGraphicsMemoryBound) {
  OwnerLog log;
  const int64_t start = gpuMemory().used();
  ASSERT_EQ(start, 0);
  {
    GpuBound bound(100 * 1024);
    CacheRig rig;
    std::vector<uint32_t> words(64 * 64, 0x11223344u);
    auto make = [&](uint32_t first, const char* user) {
      words[0] = first;
      GpuMemoryScope scope(user);
      return rig.cache->createUserTexture(64, 64, 1, words.data(), false, user);
    };
    const int a = make(1, "s"), b = make(2, "s"), c = make(3, "s");
    EXPECT_TRUE(a && b && c);
    EXPECT_EQ(gpuMemory().used() - start, 3 * 32 * 1024);
    EXPECT_EQ(make(4, "s"), 0);
    EXPECT_EQ(make(5, "s"), 0);
    EXPECT_EQ(log.count("warn:[s] Refused 32 KB of graphics memory: scenes may hold 100 KB in all\n"), 1)
        << (log.entries.empty() ? "" : log.entries.back());
    EXPECT_EQ(make(2, "t"), b);  // shared by content: nothing more to hold
    rig.cache->releaseTexture(a, "s", false);  // kept for "gl.texture_life", but nobody holds it
    const int d = make(6, "s");
    EXPECT_NE(d, 0);
    EXPECT_TRUE(rig.backend.removed.count(a));
    EXPECT_FALSE(rig.backend.removed.count(b));
    EXPECT_EQ(gpuMemory().used() - start, 3 * 32 * 1024);
  }
  EXPECT_EQ(gpuMemory().used(), start);
}

// A file texture is counted when it is uploaded, for the first scene that loaded it. Past the
// bound it is not uploaded: it counts as loaded and draws as the logo, as a file that failed.
TEST(TextureCache, FileTexturesPastTheBoundAreNotUploaded) {
  OwnerLog log;
  const int64_t start = gpuMemory().used();
  ASSERT_EQ(start, 0);
  GpuBound bound(100 * 1024);
  CacheRig rig;
  const std::vector<int> ids = loadAll(rig, {{"tex/a.png", {128, 128}}, {"tex/b.png", {128, 128}}});
  EXPECT_EQ(rig.backend.uploadCount, 1);  // 64 KB each: the second does not fit
  EXPECT_EQ(rig.backend.uploads.count(ids[0]), 1u);
  EXPECT_EQ(rig.backend.uploads.count(ids[1]), 0u);
  EXPECT_TRUE(rig.cache->isTextureReady(ids[1]));
  EXPECT_EQ(rig.cache->getLoadingCount(), 0);
  EXPECT_EQ(log.count("warn:[s] Refused 64 KB of graphics memory: scenes may hold 100 KB in all\n"), 1);
  EXPECT_EQ(gpuMemory().used() - start, 64 * 1024);
}

// A file refused by the bound stayed under its name as loaded without a GL texture: every later
// load of the name drew the logo until every holder let go and "gl.texture_life" passed. Once
// refused, the name is free again: the next load decodes and tries again (here after the other
// picture's last user let go, so it fits), while the holders of the refused id keep it.
TEST(TextureCache, AFileRefusedByTheBoundIsTriedAgainByTheNextLoad) {
  OwnerLog log;
  const int64_t start = gpuMemory().used();
  ASSERT_EQ(start, 0);
  GpuBound bound(100 * 1024);
  CacheRig rig;
  const std::vector<int> ids = loadAll(rig, {{"tex/a.png", {128, 128}}, {"tex/b.png", {128, 128}}});
  ASSERT_EQ(rig.backend.uploads.count(ids[1]), 0u);  // refused
  rig.cache->releaseTexture(ids[0], "s", false);       // idle: freed for the next request
  const int again = rig.cache->loadTexture("tex/b.png", "t");
  EXPECT_NE(again, ids[1]);
  rig.cache->ensureTextureLoaded(again);
  EXPECT_EQ(rig.backend.uploads.count(again), 1u);
  EXPECT_EQ(rig.decoder.callCount(), 3u);
  EXPECT_TRUE(rig.cache->isHeldBy(ids[1], "s"));  // the refused id stays its holder's
  EXPECT_TRUE(rig.cache->isTextureReady(ids[1]));
  EXPECT_EQ(rig.cache->loadTexture("tex/b.png", "u"), again);  // shared from now on
  EXPECT_EQ(gpuMemory().used() - start, 64 * 1024);
}

// Past the bound the owners of idle objects are asked by rank (targets, textures, shaders), not in
// the order they registered (the shaders' owner registers once, whenever the first shader loads);
// a request larger than the bound itself asks none of them.
TEST(GpuMemory, IdleOwnersAreAskedByRankAndNotForARequestLargerThanTheBound) {
  OwnerLog log;
  std::vector<int> asked;
  auto owner = [&](int which) {
    return [&asked, which](int64_t) {
      asked.push_back(which);
      return int64_t(0);
    };
  };
  const int shaders = gpuMemory().addReclaimer(CGpuMemory::kShaders, owner(2));
  const int textures = gpuMemory().addReclaimer(CGpuMemory::kTextures, owner(1));
  const int targets = gpuMemory().addReclaimer(CGpuMemory::kRenderTargets, owner(0));
  gpuMemory().charge(1024);
  {
    GpuBound bound(gpuMemory().used() + 1024);
    GpuMemoryScope scope("s");
    EXPECT_FALSE(gpuMemory().admit(1025));
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
    asked.clear();
    EXPECT_FALSE(gpuMemory().admit(int64_t(1) << 40));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(log.count("warn:[s] Refused 2 KB of graphics memory: scenes may hold 2 KB in all\n"), 1);
  }
  gpuMemory().release(1024);
  for (int handle : {shaders, textures, targets}) gpuMemory().removeReclaimer(handle);
}
