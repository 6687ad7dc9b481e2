#include "graphics/gpuMemory.h"

#include <algorithm>
#include <initializer_list>

#include "foundation/Log.h"
#include "platform/NoDestructor.h"

namespace {
// Scene ids remembered as warned; past it a scene is refused without a line.
constexpr size_t kMaxWarnedScenes = 4096;
}  // namespace

CGpuMemory& gpuMemory() {
  static NoDestructor<CGpuMemory> ledger;  // never destroyed: an exit leaves a running engine's ledger alone
  return *ledger;
}

void CGpuMemory::charge(int64_t bytes) { usedBytes += std::max<int64_t>(bytes, 0); }

void CGpuMemory::release(int64_t bytes) { usedBytes = std::max<int64_t>(0, usedBytes - std::max<int64_t>(bytes, 0)); }

bool CGpuMemory::admit(int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  if (usedBytes + bytes <= limitBytes) return true;
  // Idle objects first, by their owners' rank. A reclaimer may run another's removals, so the
  // list is copied. A request larger than the whole bound never fits: freeing idle objects for it
  // would only empty them, every time it is asked.
  if (bytes <= limitBytes) {
    const std::vector<Owner> owners = reclaimers;
    for (const Owner& owner : owners) {
      if (usedBytes + bytes <= limitBytes) break;
      owner.reclaim(usedBytes + bytes - limitBytes);
    }
  }
  if (usedBytes + bytes <= limitBytes || currentScope.empty()) return true;
  // One warning per scene: a scene asking every frame would flood the log.
  if (warned.size() < kMaxWarnedScenes && warned.insert(currentScope).second) {
    const bool wholeMB = limitBytes % (int64_t(1) << 20) == 0;
    const std::string asked = std::to_string((bytes + 1023) / 1024);
    const std::string bound = wholeMB ? std::to_string(limitBytes >> 20) + " MB"
                                      : std::to_string((limitBytes + 1023) / 1024) + " KB";
    logPrint(LOG_WARN, "[%s] Refused %s KB of graphics memory: scenes may hold %s in all\n", currentScope.c_str(),
             asked.c_str(), bound.c_str());
  }
  return false;
}

int CGpuMemory::addReclaimer(Rank rank, Reclaimer reclaimer) {
  const auto after = std::upper_bound(reclaimers.begin(), reclaimers.end(), rank,
                                      [](Rank r, const Owner& owner) { return r < owner.rank; });
  reclaimers.insert(after, Owner{nextHandle, rank, std::move(reclaimer)});
  return nextHandle++;
}

void CGpuMemory::removeReclaimer(int handle) {
  std::erase_if(reclaimers, [handle](const Owner& owner) { return owner.handle == handle; });
}

void CGpuMemory::setLimitForTests(int64_t bytes) { limitBytes = bytes > 0 ? bytes : GPU_MEMORY_LIMIT; }

GpuMemoryScope::GpuMemoryScope(const std::string& user) : previous(gpuMemory().currentScope) {
  gpuMemory().currentScope = user;
}

GpuMemoryScope::~GpuMemoryScope() { gpuMemory().currentScope = previous; }

int64_t gpuBytes(int64_t width, int64_t height, int64_t depth, int64_t bytesPerTexel) {
  // Saturated far above any bound instead of overflowing.
  constexpr int64_t kCap = int64_t(1) << 50;
  int64_t bytes = std::clamp<int64_t>(bytesPerTexel, 0, kCap);
  for (int64_t side : {width, height, depth}) {
    const int64_t s = std::clamp<int64_t>(side, 1, kCap);
    if (bytes > kCap / s) return kCap;
    bytes *= s;
  }
  return bytes;
}
