// What the graphics card holds for the engine, counted in bytes: pooled render targets with their
// depth buffers, textures made from scene data with the copy the texture cache keeps of them,
// textures from files, vertex buffer objects, shader programs (a fixed size each). Everything that
// makes such an object charges it here and releases it when the object goes.
//
// Scenes together may hold at most GPU_MEMORY_LIMIT. A scene's request runs inside a
// GpuMemoryScope naming the scene; when it would pass the bound, idle objects go first (targets
// back in the pool, then textures nobody holds, then shader programs nobody holds) and only then
// is the request refused, with one warning per scene naming it and the bound. A request larger
// than the whole bound is refused at once, freeing nothing. The engine's own requests
// (thumbnails, the display's textures, a host's copy target) are counted but never refused.
//
// The bound is a constant: neither scripts nor settings change it. Frame thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

constexpr int64_t GPU_MEMORY_LIMIT = int64_t(512) << 20;

class CGpuMemory {
public:
  // Frees idle objects worth at least `wanted` bytes where it can; answers the bytes freed.
  using Reclaimer = std::function<int64_t(int64_t wanted)>;

  int64_t used() const { return usedBytes; }
  int64_t limit() const { return limitBytes; }
  void charge(int64_t bytes);
  void release(int64_t bytes);

  // Whether `bytes` more may be made now. Past the bound, the reclaimers free idle objects first
  // (not for a request larger than the bound itself); still past it, a request inside a scope is
  // refused (false, one warning per scene), one outside any scope is allowed.
  bool admit(int64_t bytes);

  // Idle objects' owners register while they live; past the bound they are asked in the order of
  // their rank (the pool's targets, then the cache's textures, then shader programs), whatever
  // the order they registered in.
  enum Rank { kRenderTargets, kTextures, kShaders };
  int addReclaimer(Rank rank, Reclaimer reclaimer);
  void removeReclaimer(int handle);

  // The scene a request is made for; empty outside any scope.
  const std::string& scope() const { return currentScope; }

  // Test-only: another bound (0 or less: GPU_MEMORY_LIMIT); forget the scenes already warned.
  void setLimitForTests(int64_t bytes);
  void resetWarningsForTests() { warned.clear(); }

private:
  friend class GpuMemoryScope;
  int64_t usedBytes = 0;
  int64_t limitBytes = GPU_MEMORY_LIMIT;
  struct Owner {
    int handle;
    Rank rank;
    Reclaimer reclaim;
  };
  std::vector<Owner> reclaimers;  // by rank
  int nextHandle = 1;
  std::string currentScope;
  std::set<std::string> warned;
};

// The engine's one ledger.
CGpuMemory& gpuMemory();

// Requests made while it lives are made for `user` (a scene's id); scopes nest.
class GpuMemoryScope {
public:
  explicit GpuMemoryScope(const std::string& user);
  ~GpuMemoryScope();
  GpuMemoryScope(const GpuMemoryScope&) = delete;
  GpuMemoryScope& operator=(const GpuMemoryScope&) = delete;

private:
  std::string previous;
};

// Bytes of w x h x d texels of `bytesPerTexel` each (sides below 1 count as 1), in 64 bits.
int64_t gpuBytes(int64_t width, int64_t height, int64_t depth, int64_t bytesPerTexel);
