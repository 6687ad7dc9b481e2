// The memory manager: layout, guards, merging, growth and the program-level wrappers.
#include <random>

#include "VMTestSupport.h"
#include "platform/Clock.h"
#include "vm/VMMemMgr.h"

namespace {

constexpr int32_t kGuard = static_cast<int32_t>(VM_GUARD_WORD);

class VMMemTest : public VMTest {
protected:
  void SetUp() override {
    VMTest::SetUp();
    owned_ = std::make_unique<CVMMemMgr>(vmsManager(), 10);
  }
  CVMMemMgr& mem() { return *owned_; }
  // The free-block index names exactly the blocks not in use.
  bool freeListMatches() {
    std::vector<int32_t> expected;
    for (const VMMemBlock& b : mem().blocks())
      if (!b.inUse) expected.push_back(b.firstWord);
    return mem().freeBlocks() == expected;
  }
  std::unique_ptr<CVMMemMgr> owned_;
};

TEST_F(VMMemTest, LayoutOfAFreshMemory) {
  ASSERT_EQ(mem().storageWords(), 10 + VM_HEAP_WORDS);
  EXPECT_EQ(mem().stackWord(), 11);
  ASSERT_EQ(mem().blocks().size(), 2u);
  EXPECT_EQ(mem().blocks()[0].firstWord, 10);
  EXPECT_EQ(mem().blocks()[0].blockWords, VM_STACK_WORDS + 2);
  EXPECT_EQ(mem().storage()[10], kGuard);
  EXPECT_EQ(mem().storage()[10 + VM_STACK_WORDS + 1], kGuard);
  EXPECT_EQ(mem().storage()[mem().storageWords() - 1], kGuard);
  EXPECT_EQ(mem().vmalloc(10), 10 + VM_STACK_WORDS + 3);
  EXPECT_TRUE(mem().checkBlocks(-1));
}

TEST_F(VMMemTest, ZeroWordsGivesJustTheGuards) {
  const int32_t a = mem().vmalloc(0);
  EXPECT_EQ(mem().storage()[a - 1], kGuard);
  EXPECT_EQ(mem().storage()[a], kGuard);  // the address is its trailing guard
  EXPECT_TRUE(mem().vfree(a));
}

TEST_F(VMMemTest, FreeMergesNeighbours) {
  const int32_t a = mem().vmalloc(5), b = mem().vmalloc(6), c = mem().vmalloc(7), d = mem().vmalloc(1);
  const size_t before = mem().blocks().size();
  EXPECT_TRUE(mem().vfree(a));
  EXPECT_TRUE(mem().vfree(c));
  EXPECT_EQ(mem().blocks().size(), before);
  EXPECT_TRUE(mem().vfree(b));  // between two free blocks: one block covers all three
  EXPECT_EQ(mem().blocks().size(), before - 2);
  EXPECT_EQ(mem().blocks()[1].blockWords, 7 + 8 + 9);
  EXPECT_FALSE(mem().blocks()[1].inUse);
  EXPECT_TRUE(freeListMatches());
  EXPECT_EQ(mem().vmalloc(20), a);  // first fit reuses the merged space
  EXPECT_TRUE(freeListMatches());
  EXPECT_TRUE(mem().checkBlocks(3));
  EXPECT_TRUE(mem().vfree(d));
}

TEST_F(VMMemTest, FirstFitTakesTheLowestHoleThatFits) {
  const int32_t a = mem().vmalloc(10), b = mem().vmalloc(1), c = mem().vmalloc(4), d = mem().vmalloc(1);
  ASSERT_TRUE(mem().vfree(a));
  ASSERT_TRUE(mem().vfree(c));
  EXPECT_EQ(mem().vmalloc(3), a);      // the lower hole, though the other fits more closely
  EXPECT_EQ(mem().vmalloc(4), a + 5);  // what is left of it (7 words) still takes 4 + 2
  EXPECT_EQ(mem().vmalloc(4), c);      // one word left there: the next hole
  EXPECT_GT(mem().vmalloc(0), d);      // nothing below fits two words: the free end
  EXPECT_TRUE(freeListMatches());
  EXPECT_TRUE(mem().checkBlocks(-1));
  EXPECT_TRUE(mem().vfree(b));
}

TEST_F(VMMemTest, AllocationVisitsOnlyFreeBlocks) {
  // Twenty thousand blocks in use cost an allocation nothing: it visits the free end and moves
  // that record up.
  std::vector<int32_t> taken;
  for (int i = 0; i < 20000; ++i) taken.push_back(mem().vmalloc(1));
  EXPECT_LE(mem().lastWork(), 3);
  // Fifty three-word holes, each too small for seven words, are visited before the free end.
  for (int i = 0; i < 100; i += 2) ASSERT_TRUE(mem().vfree(taken[i]));
  EXPECT_TRUE(freeListMatches());
  EXPECT_GT(mem().vmalloc(5), taken.back());
  EXPECT_GE(mem().lastWork(), 51);
  EXPECT_LE(mem().lastWork(), 53);
  EXPECT_EQ(mem().vmalloc(1), taken[0]);
  EXPECT_EQ(mem().vmalloc(1), taken[2]);
  EXPECT_TRUE(freeListMatches());
  EXPECT_TRUE(mem().checkBlocks(-1));
}

// The plain first fit over a list of blocks, as a model for random traffic.
struct FirstFitModel {
  std::vector<VMMemBlock> blocks;
  int32_t alloc(int32_t words) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].inUse || blocks[i].blockWords < words + 2) continue;
      if (blocks[i].blockWords > words + 2)
        blocks.insert(blocks.begin() + long(i) + 1, {blocks[i].firstWord + words + 2, blocks[i].blockWords - words - 2, 0});
      blocks[i].blockWords = words + 2;
      blocks[i].inUse = 1;
      return blocks[i].firstWord + 1;
    }
    return 0;  // the traffic below never needs growth
  }
  void free(int32_t address) {
    size_t i = 0;
    while (blocks[i].firstWord + 1 != address) ++i;
    blocks[i].inUse = 0;
    if (i > 0 && !blocks[i - 1].inUse) {
      blocks[i - 1].blockWords += blocks[i].blockWords;
      blocks.erase(blocks.begin() + long(i--));
    }
    if (i + 1 < blocks.size() && !blocks[i + 1].inUse) {
      blocks[i].blockWords += blocks[i + 1].blockWords;
      blocks.erase(blocks.begin() + long(i) + 1);
    }
  }
};

TEST_F(VMMemTest, RandomTrafficMatchesPlainFirstFit) {
  FirstFitModel model{mem().blocks()};
  std::vector<int32_t> live;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || random() % 5 < 3) {
      const int32_t words = static_cast<int32_t>(random() % 3 == 0 ? random() % 400 : random() % 8);
      const int32_t address = mem().vmalloc(words);
      ASSERT_EQ(address, model.alloc(words)) << "step " << step;
      live.push_back(address);
    } else {
      const size_t k = random() % live.size();
      ASSERT_TRUE(mem().vfree(live[k]));
      model.free(live[k]);
      live.erase(live.begin() + long(k));
    }
    if (step % 1000 == 0) {
      ASSERT_TRUE(freeListMatches()) << "step " << step;
      ASSERT_EQ(mem().blocks().size(), model.blocks.size()) << "step " << step;
    }
  }
  EXPECT_TRUE(freeListMatches());
  EXPECT_TRUE(mem().checkBlocks(-1));
  for (size_t i = 0; i < model.blocks.size(); ++i) {
    EXPECT_EQ(mem().blocks()[i].firstWord, model.blocks[i].firstWord);
    EXPECT_EQ(mem().blocks()[i].blockWords, model.blocks[i].blockWords);
  }
}

TEST_F(VMMemTest, GuardsCatchOverruns) {
  const int32_t a = mem().vmalloc(4);
  mem().storage()[a - 1] = 0;
  EXPECT_FALSE(mem().vfree(a));
  EXPECT_TRUE(logged("SCVMMemMgr::vfree Start block guard broken"));
  EXPECT_FALSE(mem().checkBlocks(12));
  EXPECT_TRUE(logged("SStart block guard broken at op 12"));
  mem().storage()[a - 1] = kGuard;
  mem().storage()[a + 4] = 1;
  EXPECT_FALSE(mem().vfree(a));
  EXPECT_TRUE(logged("SCVMMemMgr::vfree Final block guard broken"));
  mem().storage()[a + 4] = kGuard;
  EXPECT_TRUE(mem().vfree(a));
}

// A broken guard names the block beside the fixed line: its address and its size, and which end.
TEST_F(VMMemTest, BrokenGuardsNameTheBlock) {
  const int32_t a = mem().vmalloc(1536);  // 512 vertices of three floats
  const int32_t b = mem().vmalloc(8);
  mem().storage()[a + 1536] = 7;  // the 513th vertex's first float lands on the end guard
  VMBlockInfo info;
  ASSERT_TRUE(mem().blockHolding(a + 100, info));
  EXPECT_EQ(info.address, a);
  EXPECT_EQ(info.words, 1536);
  EXPECT_TRUE(info.startIntact);
  EXPECT_FALSE(info.endIntact);
  ASSERT_TRUE(mem().blockHolding(b, info));
  EXPECT_EQ(info.address, b);
  EXPECT_TRUE(info.startIntact && info.endIntact);
  EXPECT_FALSE(mem().blockHolding(0, info));  // static words: no block
  EXPECT_FALSE(mem().vfree(a));
  EXPECT_TRUE(logged("SCVMMemMgr::vfree Final block guard broken"));
  EXPECT_TRUE(logged("SCVMMemMgr::vfree the block at word " + std::to_string(a) +
                     " (1536 words) was written past its end"));
  mem().storage()[a + 1536] = kGuard;
  mem().storage()[b - 1] = 0;
  EXPECT_FALSE(mem().vfree(b));
  EXPECT_TRUE(logged("SCVMMemMgr::vfree the block at word " + std::to_string(b) + " (8 words) was written before its start"));
}

TEST_F(VMMemTest, FreeingTwiceAndUnknownAddresses) {
  const int32_t a = mem().vmalloc(4);
  EXPECT_TRUE(mem().vfree(a));
  lines().clear();
  EXPECT_TRUE(mem().vfree(a));  // finds the now free block
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(freeListMatches());
  for (int32_t bad : {a + 1, 0, -1, 0x7FFFFFFF, INT32_MIN}) {
    EXPECT_FALSE(mem().vfree(bad)) << bad;
  }
  EXPECT_TRUE(logged("SCVMMemMgr::vfree area passed to free is not recognized"));
}

TEST_F(VMMemTest, ReallocatedBlockKeepsItsContents) {
  const int32_t a = mem().vmalloc(3);
  mem().storage()[a] = 77;
  mem().vfree(a);
  EXPECT_EQ(mem().vmalloc(3), a);
  EXPECT_EQ(mem().storage()[a], 77);
}

TEST_F(VMMemTest, GrowthDoublesAsOftenAsNeeded) {
  const int32_t big = mem().vmalloc(3 * VM_HEAP_WORDS);
  ASSERT_NE(big, 0);
  EXPECT_EQ(mem().storageWords(), 4 * (10 + VM_HEAP_WORDS));
  int lines_ = 0;
  for (const std::string& l : lines()) lines_ += l.find("Reallocating VM Storage") != std::string::npos;
  EXPECT_EQ(lines_, 2);
  EXPECT_EQ(mem().storage()[mem().storageWords() - 1], kGuard);
  EXPECT_TRUE(mem().checkBlocks(-1));
  EXPECT_TRUE(freeListMatches());
  EXPECT_TRUE(mem().vfree(big));
  EXPECT_TRUE(freeListMatches());
}

TEST_F(VMMemTest, RefusesWhatCanNeverFit) {
  EXPECT_EQ(mem().vmalloc(-1), 0);
  EXPECT_EQ(mem().vmalloc(INT32_MAX), 0);
  EXPECT_TRUE(logged("SCVMMemMgr: Reallocation failed."));
  EXPECT_EQ(mem().storageWords(), 10 + VM_HEAP_WORDS);  // nothing grew on the way
}

TEST_F(VMMemTest, CheckSpans) {
  const int32_t last = mem().storageWords() - 1;
  EXPECT_TRUE(mem().vcheck(0, last));
  EXPECT_FALSE(mem().vcheck(0, last + 1));
  EXPECT_FALSE(mem().vcheck(-1, 3));
  EXPECT_FALSE(mem().vcheck(5, 4));  // first after last
  EXPECT_TRUE(logged("SMemory address outside the VM's range"));
}

TEST_F(VMTest, ProgramMemoryMovesAndTheStackFollows) {
  VMState* s = loadBody("LITERAL 1\n LITERAL 2", ".static x 4");
  vmExecuteFunction(s, "V t()", 0);
  const int32_t* oldBase = s->memBase;
  const int64_t depth = vmStackDepth(s);
  const int32_t a = vmalloc(s, 2 * VM_HEAP_WORDS);
  ASSERT_NE(a, 0);
  EXPECT_EQ(s->memSize, 4 * (4 + VM_HEAP_WORDS));
  EXPECT_EQ(vmStackDepth(s), depth);
  EXPECT_EQ(stack(s), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(s->stackBase, s->memBase + 5);
  (void)oldBase;
  vfree(s, a);
  EXPECT_EQ(s->errorFlag, 0);
}

TEST_F(VMTest, ProgramMemoryFailuresSetTheErrorFlag) {
  VMState* s = loadBody("RETURN");
  vfree(s, 12345);
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("Svfree failed"));
  EXPECT_EQ(vmalloc(s, 4), 0);  // errorFlag already set: nothing happens
  s->errorFlag = 0;
  EXPECT_EQ(vmalloc(s, -4), 0);
  EXPECT_TRUE(logged("Svmalloc failed"));
  s->errorFlag = 0;
  vcheck(s, 0, s->memSize);
  EXPECT_TRUE(logged("Svcheck failed"));
  EXPECT_EQ(s->errorFlag, 1);
}

TEST_F(VMTest, MemoryFunctionsWithoutMemoryFail) {
  const int32_t words[] = {42, 0, 43, 0};  // no SETHEAPSIZE
  VMState* s = vmCreate(words, 4);
  s->errorFlag = 0;
  EXPECT_EQ(vmalloc(s, 1), 0);
  EXPECT_EQ(s->errorFlag, 1);
  s->errorFlag = 0;
  vcheck(s, 0, 0);
  EXPECT_EQ(s->errorFlag, 1);
  s->errorFlag = 0;
  vfree(s, 1);
  EXPECT_EQ(s->errorFlag, 1);
}

TEST_F(VMTest, AllocatingInALoopReachesTheTimeTest) {
  // Twenty allocations per jump: were they free, the clock would first be read after 10002 jumps,
  // some 200000 blocks in.
  sysSetTickSource([](void*) -> uint32_t {
    static uint32_t now = 0;
    return now += 1000;
  }, nullptr);
  std::string body = "loop:\n";
  for (int i = 0; i < 20; ++i) body += "    LITERAL 0\n    NATIVE malloc\n    POP\n";
  VMState* s = loadBody(body + "    J loop", ".native malloc \"*V malloc(I)\"");
  EXPECT_FALSE(vmExecuteFunction(s, "V t()", 50));
  sysSetTickSource(nullptr, nullptr);
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(logged("IBreaking execution because too long"));
  const size_t blocks = s->vmExec->memMgr->blocks().size();
  EXPECT_GT(blocks, 1000u);
  EXPECT_LT(blocks, 10000u);
}

TEST_F(VMTest, MallocNativeInsideARun) {
  // The native allocates (the storage moves); the interpreter picks the new base up.
  VMState* s = load(R"asm(
.native malloc "*V malloc(I)"
.native free "V free(*V)"
.func "V t()"
    LITERAL 9
    LITERAL 0x1000000
    NATIVE malloc
    DUP
    LITERAL 5
    ASSIGNPOP
    DUP
    DEREF
    SWAP
    NATIVE free
    RETURN
)asm");
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_EQ(stack(s), (std::vector<int32_t>{9, 5}));
}

}  // namespace
