#include "vm/VMMemMgr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "vm/VMManager.h"
#include "vm/VMState.h"

namespace {
constexpr int32_t kGuard = static_cast<int32_t>(VM_GUARD_WORD);

size_t storageBytes(int64_t words) { return static_cast<size_t>(words + 2 * VM_STORAGE_SLACK_WORDS) * sizeof(int32_t); }

// The storage is a private anonymous mapping: tens of megabytes per program that the kernel hands
// out cleared and page by page, and that grows in place or moves without copying through the heap.
int32_t* allocateStorage(int32_t* old, int64_t oldWords, int64_t words) {
  void* p = old ? ::mremap(old, storageBytes(oldWords), storageBytes(words), MREMAP_MAYMOVE)
                : ::mmap(nullptr, storageBytes(words), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<int32_t*>(p);
}
}  // namespace

CVMMemMgr::CVMMemMgr(CVMManager* manager, int32_t staticWords) : manager_(manager) {
  const int64_t words = static_cast<int64_t>(staticWords) + VM_HEAP_WORDS;
  if (staticWords >= 0 && words <= VM_MAX_STORAGE_WORDS) raw_ = allocateStorage(nullptr, 0, words);
  if (!raw_) {
    vmsLog(manager_, 'S', "CVMMemMgr::CVMMemMgr MALLOC RETURNED 0 for %lld bytes!\n",
           static_cast<long long>(words * 4));
    return;
  }
  storage_ = raw_ + VM_STORAGE_SLACK_WORDS;
  storageWords_ = static_cast<int32_t>(words);
  addBlock(staticWords, VM_HEAP_WORDS, false);
  storage_[staticWords] = kGuard;
  storage_[storageWords_ - 1] = kGuard;
  stackWord_ = vmalloc(VM_STACK_WORDS);
}

CVMMemMgr::~CVMMemMgr() {
  if (raw_) ::munmap(raw_, storageBytes(storageWords_));
}

CVMMemMgr::BlockMap::iterator CVMMemMgr::addBlock(int32_t firstWord, int32_t blockWords, bool inUse) {
  const auto block = blocks_.emplace_hint(blocks_.end(), firstWord, VMMemBlock{firstWord, blockWords, inUse});
  if (!inUse) free_.insert(block);
  return block;
}

void CVMMemMgr::removeBlock(BlockMap::iterator block) {
  free_.erase(block);
  blocks_.erase(block);
}

std::vector<VMMemBlock> CVMMemMgr::blocks() const {
  std::vector<VMMemBlock> list;
  list.reserve(blocks_.size());
  for (const auto& entry : blocks_) list.push_back(entry.second);
  return list;
}

// Doubles the storage once; the trailing free block grows with it.
bool CVMMemMgr::grow() {
  const int64_t newWords = 2 * static_cast<int64_t>(storageWords_);
  vmsLog(manager_, 'I', "CVMMemMgr: Reallocating VM Storage to %lld words\n", static_cast<long long>(newWords));
  int32_t* moved = newWords <= VM_MAX_STORAGE_WORDS ? allocateStorage(raw_, storageWords_, newWords) : nullptr;
  if (!moved) {
    vmsLog(manager_, 'S', "CVMMemMgr: Reallocation failed.\n");
    return false;
  }
  raw_ = moved;
  storage_ = raw_ + VM_STORAGE_SLACK_WORDS;
  const int32_t oldWords = storageWords_;
  storageWords_ = static_cast<int32_t>(newWords);
  // The new pages come cleared; only the old trailing slack, now inside the storage, is cleared here.
  std::memset(storage_ + oldWords, 0, VM_STORAGE_SLACK_WORDS * sizeof(int32_t));
  VMMemBlock& last = std::prev(blocks_.end())->second;
  if (last.inUse) {
    addBlock(oldWords, storageWords_ - oldWords, false);
    storage_[oldWords] = kGuard;
  } else {
    last.blockWords = storageWords_ - last.firstWord;
  }
  storage_[storageWords_ - 1] = kGuard;
  return true;
}

int32_t CVMMemMgr::vmalloc(int32_t words) {
  work_ = 1;
  if (!storage_ || words < 0) return 0;
  const int64_t need = static_cast<int64_t>(words) + 2;
  for (;;) {
    for (auto f = free_.begin(); f != free_.end(); ++f, ++work_) {
      const BlockMap::iterator block = *f;
      VMMemBlock& b = block->second;
      if (b.blockWords < need) continue;
      free_.erase(f);
      if (b.blockWords > need) {
        const auto rest = blocks_.emplace_hint(
            std::next(block), static_cast<int32_t>(b.firstWord + need),
            VMMemBlock{static_cast<int32_t>(b.firstWord + need), static_cast<int32_t>(b.blockWords - need), 0});
        free_.insert(rest);
        storage_[rest->first] = kGuard;
      }
      b.blockWords = static_cast<int32_t>(need);
      b.inUse = 1;
      storage_[b.firstWord] = kGuard;
      storage_[b.firstWord + need - 1] = kGuard;
      return b.firstWord + 1;
    }
    // Refuse at once what could never fit, rather than doubling up to the limit first.
    const VMMemBlock& last = std::prev(blocks_.end())->second;
    const int64_t required = (last.inUse ? storageWords_ : last.firstWord) + need;
    if (required > VM_MAX_STORAGE_WORDS) {
      vmsLog(manager_, 'S', "CVMMemMgr: Reallocation failed.\n");
      return 0;
    }
    if (!grow()) return 0;
  }
}

bool CVMMemMgr::vfree(int32_t address) {
  work_ = 1;
  if (!storage_) return false;
  auto it = address > 0 ? blocks_.find(address - 1) : blocks_.end();
  if (it == blocks_.end()) {
    vmsLog(manager_, 'S', "CVMMemMgr::vfree area passed to free is not recognized\n");
    return false;
  }
  if (storage_[it->first] != kGuard) {
    vmsLog(manager_, 'S', "CVMMemMgr::vfree Start block guard broken\n");
    return false;
  }
  if (storage_[it->first + it->second.blockWords - 1] != kGuard) {
    vmsLog(manager_, 'S', "CVMMemMgr::vfree Final block guard broken\n");
    return false;
  }
  it->second.inUse = 0;
  free_.insert(it);  // no-op when the block was free already
  if (it != blocks_.begin()) {
    const auto prev = std::prev(it);
    VMMemBlock& p = prev->second;
    if (!p.inUse) {
      if (p.firstWord + p.blockWords != it->first) {
        vmsLog(manager_, 'S', "CVMMemMgr::vfree Misaligned previous memory area\n");
        return false;
      }
      p.blockWords += it->second.blockWords;
      removeBlock(it);
      it = prev;
    }
  }
  const auto next = std::next(it);
  if (next != blocks_.end() && !next->second.inUse) {
    VMMemBlock& cur = it->second;
    if (cur.firstWord + cur.blockWords != next->first) {
      vmsLog(manager_, 'S', "CVMMemMgr::vfree Misaligned next memory area\n");
      return false;
    }
    cur.blockWords += next->second.blockWords;
    removeBlock(next);
  }
  return true;
}

bool CVMMemMgr::vcheck(int32_t first, int32_t last) {
  const uint32_t words = static_cast<uint32_t>(storageWords_);
  if (static_cast<uint32_t>(first) >= words || static_cast<uint32_t>(last) >= words || first > last) {
    vmsLog(manager_, 'S', "Memory address outside the VM's range\n");
    return false;
  }
  return true;
}

bool CVMMemMgr::checkBlocks(int32_t codeIndex) {
  char suffix[32] = "";
  if (codeIndex >= 0) std::snprintf(suffix, sizeof suffix, "at op %d", codeIndex);
  if (blocks_.empty()) return true;
  int64_t expected = blocks_.begin()->first;
  int i = 0;
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it, ++i) {
    const VMMemBlock& b = it->second;
    if (b.firstWord != expected) {
      vmsLog(manager_, 'S', "Misaligned memory area %d at 0x%08X (expected 0x%08X) %s\n", i,
             static_cast<unsigned>(b.firstWord), static_cast<unsigned>(expected), suffix);
      return false;
    }
    if (storage_[b.firstWord] != kGuard) {
      vmsLog(manager_, 'S', "Start block guard broken %s\n", suffix);
      return false;
    }
    const int64_t end = static_cast<int64_t>(b.firstWord) + b.blockWords;
    if (end > storageWords_) {
      vmsLog(manager_, 'S', "Area size > memory size %s\n", suffix);
      return false;
    }
    if (storage_[end - 1] != kGuard) {
      vmsLog(manager_, 'S', "Final block guard broken %s\n", suffix);
      return false;
    }
    expected += b.blockWords;
  }
  return true;
}
