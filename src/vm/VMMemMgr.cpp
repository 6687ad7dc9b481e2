/*
 * Manages one program's guarded-block memory over an anonymous mapping with slack words at both
 * ends. The constructor maps the static words plus the heap and records the whole heap as one free
 * block. It then takes the stack from that block with vmalloc. vmalloc walks free_ in address
 * order, splits or takes the first block that fits, and calls grow to double the mapping when none
 * does. vfree checks the address and both guards, returns the block to free_ and merges it with
 * free neighbours. blocks_ and free_ stay sorted by first word, so lookups are binary searches,
 * and each call leaves its cost in work_.
 */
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

// Slack is added on both sides: for 100 words with 32 slack words this is (100 + 64) * 4 = 656
// bytes.
size_t storageBytes(int64_t words) { return static_cast<size_t>(words + 2 * VM_STORAGE_SLACK_WORDS) * sizeof(int32_t); }

// The storage is a private anonymous mapping: tens of megabytes per program that the kernel hands
// out cleared and page by page, and that grows in place or moves without copying through the heap.
int32_t* allocateStorage(int32_t* old, int64_t oldWords, int64_t words) {
  // mremap with MREMAP_MAYMOVE may return a new address, so every pointer into the old storage
  // must be refreshed by the caller. On failure the old mapping stays as it was.
  void* p = old ? ::mremap(old, storageBytes(oldWords), storageBytes(words), MREMAP_MAYMOVE)
                : ::mmap(nullptr, storageBytes(words), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<int32_t*>(p);
}
}  // namespace

CVMMemMgr::CVMMemMgr(CVMManager* manager, int32_t staticWords) : manager_(manager) {
  const int64_t words = static_cast<int64_t>(staticWords) + VM_HEAP_WORDS;
  // A negative static count or an oversized total leaves raw_ and storage_ null, so vmalloc later
  // returns 0 and vfree returns false.
  if (staticWords >= 0 && words <= VM_MAX_STORAGE_WORDS) raw_ = allocateStorage(nullptr, 0, words);
  if (!raw_) {
    vmsLog(manager_, 'S', "CVMMemMgr::CVMMemMgr MALLOC RETURNED 0 for %lld bytes!\n",
           static_cast<long long>(words * 4));
    return;
  }
  storage_ = raw_ + VM_STORAGE_SLACK_WORDS;
  storageWords_ = static_cast<int32_t>(words);
  // The heap starts as one free block from word staticWords to the last word, guarded at both
  // ends.
  blocks_.push_back({staticWords, VM_HEAP_WORDS, 0});
  free_.push_back(staticWords);
  storage_[staticWords] = kGuard;
  storage_[storageWords_ - 1] = kGuard;
  // Being the first allocation, the stack lands at word staticWords with address staticWords + 1.
  stackWord_ = vmalloc(VM_STACK_WORDS);
}

CVMMemMgr::~CVMMemMgr() {
  if (raw_) ::munmap(raw_, storageBytes(storageWords_));
}

// Doubles the storage once; the trailing free block grows with it.
bool CVMMemMgr::grow() {
  const int64_t newWords = 2 * static_cast<int64_t>(storageWords_);
  vmsLog(manager_, 'I', "CVMMemMgr: Reallocating VM Storage to %lld words\n", static_cast<long long>(newWords));
  // Past VM_MAX_STORAGE_WORDS nothing is remapped and the old storage stays in use.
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
  VMMemBlock& last = blocks_.back();
  // When the last block is in use, the new half becomes a new free block appended to both arrays,
  // which stay sorted because oldWords lies past every block. Otherwise the trailing free block
  // absorbs the new half: at 1000 → 2000 words, a free block at 900 of 100 words becomes 1100
  // words.
  if (last.inUse) {
    blocks_.push_back({oldWords, storageWords_ - oldWords, 0});
    free_.push_back(oldWords);
    storage_[oldWords] = kGuard;
  } else {
    last.blockWords = storageWords_ - last.firstWord;
  }
  storage_[storageWords_ - 1] = kGuard;
  return true;
}

size_t CVMMemMgr::blockAt(int64_t firstWord) const {
  return static_cast<size_t>(
      std::lower_bound(blocks_.begin(), blocks_.end(), firstWord,
                       [](const VMMemBlock& b, int64_t first) { return b.firstWord < first; }) -
      blocks_.begin());
}

size_t CVMMemMgr::freeAt(int32_t firstWord) const {
  return static_cast<size_t>(std::lower_bound(free_.begin(), free_.end(), firstWord) - free_.begin());
}

int32_t CVMMemMgr::vmalloc(int32_t words) {
  work_ = 1;
  if (!storage_ || words < 0) return 0;
  // Two extra words hold the guards: vmalloc(10) from a free block of 30 words at word 500 takes
  // words 500..511, leaves 18 free words at 512, and returns 501.
  const int64_t need = static_cast<int64_t>(words) + 2;
  for (;;) {
    for (size_t f = 0; f < free_.size(); ++f, ++work_) {
      const size_t i = blockAt(free_[f]);
      VMMemBlock& b = blocks_[i];
      if (b.blockWords < need) continue;
      if (b.blockWords > need) {
        // The rest stays free, in the same place among the free blocks.
        const VMMemBlock rest{static_cast<int32_t>(b.firstWord + need), static_cast<int32_t>(b.blockWords - need), 0};
        storage_[rest.firstWord] = kGuard;
        // The remainder lies between the taken block and the next free block, so it takes over the
        // same slot in free_ and the order holds.
        free_[f] = rest.firstWord;
        // The insert can reallocate blocks_ and leave b dangling, which is why the taken block is
        // read again by index below.
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
        work_ += static_cast<int64_t>(blocks_.size() - i);
      } else {
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(f));
        work_ += static_cast<int64_t>(free_.size() - f);
      }
      VMMemBlock& taken = blocks_[i];
      taken.blockWords = static_cast<int32_t>(need);
      taken.inUse = 1;
      storage_[taken.firstWord] = kGuard;
      storage_[taken.firstWord + need - 1] = kGuard;
      return taken.firstWord + 1;
    }
    // Refuse at once what could never fit, rather than doubling up to the limit first.
    const VMMemBlock& last = blocks_.back();
    // A free last block grows in place, so the space counts from its first word; an in-use last
    // block means new space starts at the current end.
    const int64_t required = (last.inUse ? storageWords_ : last.firstWord) + need;
    if (required > VM_MAX_STORAGE_WORDS) {
      vmsLog(manager_, 'S', "CVMMemMgr: Reallocation failed.\n");
      return 0;
    }
    // After a successful grow, the search starts again from the first free block.
    if (!grow()) return 0;
  }
}

bool CVMMemMgr::vfree(int32_t address) {
  work_ = 1;
  if (!storage_) return false;
  // Only the exact address that vmalloc returned is accepted, because address - 1 must be a
  // block's first word.
  size_t i = blockAt(static_cast<int64_t>(address) - 1);
  if (i == blocks_.size() || static_cast<int64_t>(blocks_[i].firstWord) + 1 != address) {
    vmsLog(manager_, 'S', "CVMMemMgr::vfree area passed to free is not recognized\n");
    return false;
  }
  // Both guards are checked before any record changes, so a block with a broken guard stays
  // recorded as in use.
  if (storage_[blocks_[i].firstWord] != kGuard) {
    vmsLog(manager_, 'S', "CVMMemMgr::vfree Start block guard broken\n");
    vmsLog(manager_, 'S', "CVMMemMgr::vfree the block at word %d (%d words) was written before its start\n", address,
           blocks_[i].blockWords - 2);
    return false;
  }
  if (storage_[blocks_[i].firstWord + blocks_[i].blockWords - 1] != kGuard) {
    vmsLog(manager_, 'S', "CVMMemMgr::vfree Final block guard broken\n");
    vmsLog(manager_, 'S', "CVMMemMgr::vfree the block at word %d (%d words) was written past its end\n", address,
           blocks_[i].blockWords - 2);
    return false;
  }
  // A block freed twice is already among the free blocks.
  size_t f = freeAt(blocks_[i].firstWord);
  if (blocks_[i].inUse) {
    blocks_[i].inUse = 0;
    free_.insert(free_.begin() + static_cast<std::ptrdiff_t>(f), blocks_[i].firstWord);
    work_ += static_cast<int64_t>(free_.size() - f);
  }
  // A free neighbour in memory is also the neighbour among the free blocks.
  if (i > 0 && !blocks_[i - 1].inUse) {
    VMMemBlock& prev = blocks_[i - 1];
    if (prev.firstWord + prev.blockWords != blocks_[i].firstWord) {
      vmsLog(manager_, 'S', "CVMMemMgr::vfree Misaligned previous memory area\n");
      return false;
    }
    prev.blockWords += blocks_[i].blockWords;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(f));
    work_ += static_cast<int64_t>(blocks_.size() - i + free_.size() - f);
    --i;
    --f;
  }
  // The free next block's entry sits at f + 1 among the free blocks.
  if (i + 1 < blocks_.size() && !blocks_[i + 1].inUse) {
    VMMemBlock& cur = blocks_[i];
    if (cur.firstWord + cur.blockWords != blocks_[i + 1].firstWord) {
      vmsLog(manager_, 'S', "CVMMemMgr::vfree Misaligned next memory area\n");
      return false;
    }
    cur.blockWords += blocks_[i + 1].blockWords;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(f) + 1);
    work_ += static_cast<int64_t>(blocks_.size() - i + free_.size() - f);
  }
  return true;
}

bool CVMMemMgr::blockHolding(int32_t word, VMBlockInfo& out) const {
  if (!storage_ || blocks_.empty()) return false;
  // The last block starting at or before the word.
  size_t i = blockAt(static_cast<int64_t>(word) + 1);
  if (i == 0) return false;
  const VMMemBlock& b = blocks_[i - 1];
  if (!b.inUse || static_cast<int64_t>(word) >= static_cast<int64_t>(b.firstWord) + b.blockWords) return false;
  out.address = b.firstWord + 1;
  out.words = b.blockWords - 2;
  out.startIntact = storage_[b.firstWord] == kGuard;
  out.endIntact = storage_[b.firstWord + b.blockWords - 1] == kGuard;
  return true;
}

bool CVMMemMgr::vcheck(int32_t first, int32_t last) {
  // The unsigned cast turns negative words into huge values, so one comparison rejects both ends.
  // The slack words are never inside this range.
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
  // The blocks must tile the heap without gaps from the first block's word. The walk stops at the
  // first misplaced start, broken guard or block running past the storage.
  int64_t expected = blocks_.front().firstWord;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const VMMemBlock& b = blocks_[i];
    if (b.firstWord != expected) {
      vmsLog(manager_, 'S', "Misaligned memory area %d at 0x%08X (expected 0x%08X) %s\n", static_cast<int>(i),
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
