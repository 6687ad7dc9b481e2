// One scene program's memory: static words, then a heap of guarded blocks whose first block is the
// program's stack. First fit with splitting, merging on free, growth by doubling.
//
// The block records sit in one array in address order; the first words of the free blocks sit in
// a second one, also in address order. First fit walks only the free blocks, so a program that
// allocates in a loop finds its space at once however many blocks it holds. Each call reports the
// records it visited or moved (lastWork) for the caller to charge against the run's time.
//
//   word 0 .. s-1        static words (no block)
//   word s ..            blocks in address order; an allocated block of n words is
//                        [GUARD][n caller words][GUARD] and its address is its first word + 1
//   the first block      the stack: VM_STACK_WORDS usable words, stack word 0 at address s + 1
//
// The storage has a few words of slack before word 0 and after its last word that belong to no
// address: an instruction with a fixed stack effect never leaves the allocation even when it starts
// from an empty or full stack; the interpreter's stack test then ends the run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class CVMManager;

// A heap block in use as the program sees it: the address vmalloc gave, its usable words, and
// whether its two guard words still hold.
struct VMBlockInfo {
  int32_t address = 0;
  int32_t words = 0;
  bool startIntact = true;
  bool endIntact = true;
};

struct VMMemBlock {
  int32_t firstWord;
  int32_t blockWords;  // guards included
  uint8_t inUse;
};

constexpr int32_t VM_STORAGE_SLACK_WORDS = 32;

class CVMMemMgr {
public:
  CVMMemMgr(CVMManager* manager, int32_t staticWords);
  ~CVMMemMgr();
  CVMMemMgr(const CVMMemMgr&) = delete;
  CVMMemMgr& operator=(const CVMMemMgr&) = delete;

  // Address of n usable words, or 0 (no storage, n < 0, or the storage cannot grow enough).
  int32_t vmalloc(int32_t words);
  bool vfree(int32_t address);
  // The block in use that holds `word` (its guard words included); false when none does.
  bool blockHolding(int32_t word, VMBlockInfo& out) const;
  // True when first <= last and both lie inside the storage.
  bool vcheck(int32_t first, int32_t last);
  // Walks every block; c >= 0 is named in the messages as "at op c".
  bool checkBlocks(int32_t codeIndex);

  int32_t* storage() const { return storage_; }
  int32_t storageWords() const { return storageWords_; }
  int32_t stackWord() const { return stackWord_; }
  const std::vector<VMMemBlock>& blocks() const { return blocks_; }
  // First words of the free blocks, in address order.
  const std::vector<int32_t>& freeBlocks() const { return free_; }
  // Block records visited or moved by the last vmalloc or vfree (at least 1).
  int64_t lastWork() const { return work_; }

private:
  bool grow();
  // Index of the block record that starts at `firstWord`, or of the first one after it.
  size_t blockAt(int64_t firstWord) const;
  // Index in free_ of `firstWord`, or where it would go.
  size_t freeAt(int32_t firstWord) const;

  CVMManager* manager_;
  int32_t* raw_ = nullptr;      // allocation including the slack
  int32_t* storage_ = nullptr;  // raw_ + slack
  int32_t storageWords_ = 0;
  int32_t stackWord_ = 0;
  std::vector<VMMemBlock> blocks_;
  std::vector<int32_t> free_;
  int64_t work_ = 0;
};
