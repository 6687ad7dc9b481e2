// Limits that keep a hostile program from holding the frame thread or the host's memory: bulk
// copies count toward the time test, and the function table is bounded.
#include "VMTestSupport.h"
#include "platform/Clock.h"
#include "vm/VMOptimise.h"

namespace {

// A tick source that moves 100 ms at every read: any time test made after the run starts finds
// the limit used up.
uint32_t g_ticks = 0;
uint32_t steppingTicks(void*) { return g_ticks += 100; }

struct SteppingClock {
  SteppingClock() { sysSetTickSource(steppingTicks, nullptr); }
  ~SteppingClock() { sysSetTickSource(nullptr, nullptr); }
};

}  // namespace

// A straight run of large copies has no jump, yet must not run past its limit: each copy of
// 0x100000 words counts as enough work for a time test, so the run suspends after every copy and
// resumes where it stopped. Optimised (fused) and plain code alike, under both dispatch loops.
TEST_F(VMTest, BulkCopiesCountTowardTheTimeTest) {
  const char* bodies[] = {
      "LITERAL 0x400000\n LITERAL 0\n MEMCPY 0x100000\n LITERAL 0x400000\n LITERAL 0\n MEMCPY 0x100000",
      "LITERAL 0\n DEREF_MULTIPLE 0x100000\n POP_MULTIPLE 0x100000\n LITERAL 0\n DEREF_MULTIPLE 0x100000\n "
      "POP_MULTIPLE 0x100000",
      "LITERAL 0x400000\n PUSH_MULTIPLE 0x100000\n ASSIGN_MULTIPLE 0x100000\n POP\n "
      "LITERAL 0x400000\n PUSH_MULTIPLE 0x100000\n ASSIGN_MULTIPLE 0x100000\n POP",
  };
  for (bool optimise : {true, false}) {
    for (VMDispatch dispatch : {VMDispatch::ComputedGoto, VMDispatch::Switch}) {
      for (const char* body : bodies) {
        SCOPED_TRACE(std::string(body) + (optimise ? " optimised" : "") +
                     (dispatch == VMDispatch::Switch ? " switch" : " goto"));
        vmSetOptimiserEnabled(optimise);
        CVMExec::setDispatch(dispatch);
        VMState* s = loadBody(std::string(body) + "\n LITERAL 7");
        ASSERT_EQ(s->errorFlag, 0) << allLines();
        SteppingClock clock;
        EXPECT_FALSE(vmExecuteFunction(s, "V t()", 50));
        EXPECT_FALSE(vmNotTimedOut(s));
        EXPECT_FALSE(vmResume(s, 50));
        EXPECT_TRUE(vmResume(s, 50));
        EXPECT_EQ(stack(s), std::vector<int32_t>{7});
        EXPECT_EQ(s->errorFlag, 0) << allLines();
        vmDestroy(s);
      }
    }
  }
  vmSetOptimiserEnabled(true);
  CVMExec::setDispatch(VMDispatch::ComputedGoto);
}

// Functions are published at run time as well as at start-up: a loop publishing ever new names
// must not grow the host's memory without bound. The table holds VM_MAX_FUNCTIONS names; one more
// new name fails the run (a name published again is still dropped quietly).
TEST_F(VMTest, FunctionTableIsBounded) {
  VMState* s = loadBody(R"asm(
    PUSH_MULTIPLE 1            ; local 0 = k
loop:
    LITERAL 0                  ; the name: three characters from k, then its code index 0
    COPYVAR 0
    LITERAL 0x7F
    INTAND
    LITERALINTADD 1
    COPYVAR 0
    LITERAL 7
    USHR
    LITERAL 0x7F
    INTAND
    LITERALINTADD 1
    COPYVAR 0
    LITERAL 14
    USHR
    LITERAL 0x7F
    INTAND
    LITERALINTADD 1
    LITERAL 0
    STOREFUNC
    REFVAR 0
    LITERALINCREMENT 1
    COPYVAR 0
    LITERAL 70000
    INTLT
    JNZ loop
    POP
)asm");
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  lines().clear();
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_EQ(s->vmExec->functions.size(), static_cast<size_t>(VM_MAX_FUNCTIONS));
  EXPECT_TRUE(logged("STOREFUNC: Too many functions (65536)")) << lines().back();
}
