// Calls, frames, limits, suspension, re-entry and the manager's lifecycle.
#include "VMTestSupport.h"
#include "platform/Clock.h"

namespace {

const char* kRecursive = R"asm(
.func "V rec(I)"
rec:
    COPYVAR -1
    JZ done
    COPYVAR -1
    LITERALINTADD -1
    CALL rec
done:
    POP_MULTIPLE_RETURN 1
)asm";

TEST_F(VMTest, RecursionRunsToTheDepthLimitAndNoFurther) {
  VMState* s = load(kRecursive);
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(vma_executeArgs(s, "V rec(I)", 100));
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_EQ(vmStackDepth(s), 0);  // every frame removed its argument
  EXPECT_FALSE(logged("Max levels"));

  EXPECT_TRUE(vma_executeArgs(s, "V rec(I)", 101));
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("SMax levels of recursion (100) reached")) << allLines();
  // The failed run keeps its calls, so the next call is refused.
  lines().clear();
  EXPECT_TRUE(vma_executeArgs(s, "V rec(I)", 1));
  EXPECT_TRUE(logged("Trying to start V rec(I) while we'd stopped execution on another function"));
}

TEST_F(VMTest, ArgumentsAreNegativeLocalsAndPushMultipleReservesLocals) {
  VMState* s = load(R"asm(
.func "V args(I,I)"
    PUSH_MULTIPLE 3
    REFVAR 2
    LITERAL 7
    ASSIGNPOP
    COPYVAR -2
    COPYVAR -1
    COPYVAR 2
    RETURN
.func "V touchEvent(I,F,F,F,F,F,F,F,F)"
    COPYVAR -8
    COPYVAR -9
    RETURN
)asm");
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(vma_executeArgs(s, "V args(I,I)", 11, 22));
  const std::vector<int32_t> st = stack(s);
  ASSERT_EQ(st.size(), 8u);
  EXPECT_EQ(st[0], 11);
  EXPECT_EQ(st[1], 22);
  EXPECT_EQ(st[4], 7);
  EXPECT_EQ(std::vector<int32_t>(st.begin() + 5, st.end()), (std::vector<int32_t>{11, 22, 7}));

  EXPECT_TRUE(vma_executeArgs(s, "V touchEvent(I,F,F,F,F,F,F,F,F)", 2, 0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0));
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  const std::vector<int32_t> t = stack(s);
  ASSERT_EQ(t.size(), 11u);
  EXPECT_EQ(asFloat(t[9]), 0.5f);
  EXPECT_EQ(t[10], 2);
}

TEST_F(VMTest, ResultConventionLeavesTheResultOnTop) {
  // fib(n) with a result word reserved below the argument (see VMAsm.h).
  VMState* s = load(R"asm(
.func "V t(I)"
    PUSH_MULTIPLE 1
    COPYVAR -1
    CALL fib
    RETURN
fib:                     ; result at local -2, n at local -1
    COPYVAR -1
    LITERAL 2
    INTLT
    JZ recurse
    REFVAR -2
    COPYVAR -1
    ASSIGNPOP
    POP_MULTIPLE_RETURN 1
recurse:
    PUSH_MULTIPLE 1
    COPYVAR -1
    LITERALINTADD -1
    CALL fib
    PUSH_MULTIPLE 1
    COPYVAR -1
    LITERALINTADD -2
    CALL fib
    INTADD
    REFVAR -2
    SWAP
    ASSIGNPOP
    POP_MULTIPLE_RETURN 1
)asm");
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(vma_executeArgs(s, "V t(I)", 15));
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_EQ(stack(s), (std::vector<int32_t>{15, 610}));
}

const char* kCountdown = R"asm(
.data counter 30000
.native tick "V tick(I)"
.func "V loop()"
loop:
    LITERAL 1
    NATIVE tick
    REF counter
    LITERALINCREMENT -1
    REF counter
    DEREF
    JNZ loop
    LITERAL 99
    RETURN
)asm";

TEST_F(VMTest, TimeOutSuspendsAndResumeContinuesAtTheJumpTarget) {
  FakeClock clock(1000);
  setTestClock(&clock);
  VMState* s = load(kCountdown);
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_FALSE(vmExecuteFunction(s, "V loop()", 50));
  EXPECT_FALSE(vmNotTimedOut(s));
  EXPECT_EQ(s->errorFlag, 0);
  // The clock is read once every 10002 jumps: the first reading is already past the limit.
  EXPECT_EQ(s->memBase[0], 30000 - 10002);
  EXPECT_TRUE(logged("IBreaking execution because too long (10002ms)")) << allLines();
  EXPECT_EQ(s->vmExec->returnStack.back().opIndex, 0);  // the loop's head

  lines().clear();
  EXPECT_TRUE(vmExecuteFunction(s, "V loop()", 50));  // refused while suspended
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("Trying to start V loop() while we'd stopped execution on another function"));
  s->errorFlag = 0;  // the test goes on with the suspended run

  EXPECT_TRUE(vmResume(s, 0));  // no limit: runs to the end
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_TRUE(vmNotTimedOut(s));
  EXPECT_EQ(s->memBase[0], 0);
  EXPECT_EQ(stack(s), std::vector<int32_t>{99});
  setTestClock(nullptr);
}

TEST_F(VMTest, WithoutALimitTheClockIsNeverRead) {
  static int reads = 0;
  reads = 0;
  sysSetTickSource([](void*) -> uint32_t { return static_cast<uint32_t>(++reads * 1000); }, nullptr);
  VMState* s = load(kCountdown);
  reads = 0;
  EXPECT_TRUE(vmExecuteFunction(s, "V loop()", 0));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(s->memBase[0], 0);
  sysSetTickSource(nullptr, nullptr);
}

TEST_F(VMTest, CheckTimeNativeTestsTheLimitRightAway) {
  FakeClock clock;
  setTestClock(&clock);
  VMState* s = load(R"asm(
.native tick "V tickChecked(I)"
.func "V t()"
    LITERAL 60
    NATIVE tick
    LITERAL 5
    RETURN
)asm");
  EXPECT_FALSE(vmExecuteFunction(s, "V t()", 50));
  EXPECT_FALSE(vmNotTimedOut(s));
  EXPECT_TRUE(vmResume(s, 50));
  EXPECT_EQ(stack(s), std::vector<int32_t>{5});
  setTestClock(nullptr);
}

TEST_F(VMTest, YieldSuspendsWithoutTimeOutAndResumesAfterTheNative) {
  VMState* s = load(R"asm(
.native yield "V yield()"
.func "V t()"
    LITERAL 1
    NATIVE yield
    LITERAL 2
    RETURN
)asm");
  EXPECT_FALSE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_TRUE(vmNotTimedOut(s));
  EXPECT_EQ(stack(s), std::vector<int32_t>{1});
  EXPECT_TRUE(vmResume(s, 0));
  EXPECT_EQ(stack(s), (std::vector<int32_t>{1, 2}));
  lines().clear();
  EXPECT_TRUE(vmResume(s, 0));  // nothing left to resume
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("WVM: Trying to resume when we didn't have anything *to* resume"));
}

TEST_F(VMTest, NativeFailureEndsTheRunWithItsSignature) {
  VMState* s = load(R"asm(
.native fail "V fail()"
.native at "I opIndex()"
.func "V t()"
    NATIVE at
    NATIVE fail
    LITERAL 1
    RETURN
)asm");
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_EQ(stack(s), std::vector<int32_t>{0});  // nativeOpIndex of the first NATIVE
  EXPECT_EQ(s->nativeOpIndex, 0);
  EXPECT_TRUE(logged("SCall to V fail() caused an error at 2")) << allLines();
}

TEST_F(VMTest, ANativeCannotReenterItsOwnProgram) {
  VMState* s = load(R"asm(
.native reenter "V reenter()"
.func "V t()"
    NATIVE reenter
    RETURN
)asm");
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("while the program is running")) << allLines();
  EXPECT_TRUE(logged("Call to V reenter() caused an error"));
}

TEST_F(VMTest, ANativeDestroyingItsProgramDefersTheDestruction) {
  VMState* s = load(R"asm(
.native destroy "V destroySelf()"
.func "V t()"
    NATIVE destroy
    LITERAL 1
    RETURN
)asm");
  ASSERT_EQ(vmsManager()->vms.size(), 1u);
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));  // the handle is gone after this
  EXPECT_TRUE(vmsManager()->vms.empty());
  EXPECT_TRUE(logged("Call to V destroySelf() caused an error"));
}

TEST_F(VMTest, AStartUpNativeDestroyingItsProgramOnlyFailsIt) {
  VMState* s = load(R"asm(
.native destroy "V destroySelf()"
.func "V t()"
    RETURN
.startup
    NATIVE destroy
)asm");
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_EQ(vmsManager()->vms.size(), 1u);
  EXPECT_TRUE(vmExecuteFunction(s, "V t()", 0));
  vmDestroy(s);
  EXPECT_TRUE(vmsManager()->vms.empty());
}

TEST_F(VMTest, StackTraceListsWordsAndFrames) {
  VMState* s = load(R"asm(
.native yield "V yield()"
.func "V t()"
    LITERAL 1
    LITERAL 2
    CALL f1
f1:
    LITERAL 3
    LITERAL 4
    CALL f2
f2:
    LITERAL 5
    LITERAL 6
    CALL f3
f3:
    LITERAL 7
    LITERAL 8
    LITERAL 9
    LITERAL 10
    NATIVE yield
)asm");
  EXPECT_FALSE(vmExecuteFunction(s, "V t()", 0));
  const std::string trace = vmStackTrace(s);
  EXPECT_EQ(trace,
            "  0x0000000a\n  0x00000009\n  0x00000008\n  0x00000007 - called from 28\n  0x00000006\n  0x00000005 - called from "
            "16\n  0x00000004\n  0x00000003 - called from 10\n  0x00000002\n  0x00000001 - called from 4\n");
}

TEST_F(VMTest, StackTraceOfADeepStackEndsWithTheReturnStack) {
  VMState* s = load(R"asm(
.native yield "V yield()"
.func "V t()"
    PUSH_MULTIPLE 150
    CALL f
f:
    NATIVE yield
)asm");
  EXPECT_FALSE(vmExecuteFunction(s, "V t()", 0));
  const std::string trace = vmStackTrace(s);
  EXPECT_NE(trace.find("  More than 100 items in the stack...\n  Return stack:\n  6\n  2\n"), std::string::npos) << trace;
  // Even a stack top outside the block lists only words of the stack.
  s->stackTop = s->stackBase + VM_STACK_WORDS + 1000;
  EXPECT_FALSE(vmStackTrace(s).empty());
  s->stackTop = s->stackBase - 5;
  EXPECT_TRUE(vmStackTrace(s).empty());
  s->stackTop = s->stackBase;
}

TEST_F(VMTest, KillDestroysProgramsStillAlive) {
  load(".func \"V t()\"\n RETURN");
  load(".func \"V t()\"\n RETURN");
  vmsKill();
  EXPECT_TRUE(logged("S2 VMs still unfreed"));
  EXPECT_EQ(vmsManager(), nullptr);
}

TEST_F(VMTest, MessagesBeforeTheSinkAreDropped) {
  vmsResetForTests();
  vmsInit();
  lines().clear();
  VMState* s = load(".func \"V t()\"\n RETURN");
  EXPECT_TRUE(lines().empty());
  vmDestroy(s);
  vmsRemove(vmsManager(), nullptr);
  vmsSetPrintCallback(capture);
  vmsRemove(vmsManager(), nullptr);
  EXPECT_TRUE(logged("SvmsRemove: VM not found"));
}

TEST_F(VMTest, LongMessagesAreCut) {
  VMState* s = load(".func \"V t()\"\n RETURN");
  const std::string name(3000, 'n');
  vmExecuteFunction(s, name.c_str(), 0);
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines().back().size(), 2047u);  // the letter and 2046 characters
  EXPECT_EQ(lines().back().substr(0, 13), "SNo function ");
}

TEST_F(VMTest, FunctionLookupFailures) {
  VMState* s = load(".func \"V t()\"\n RETURN");
  EXPECT_TRUE(vmExecuteFunction(s, "V T()", 0));
  EXPECT_TRUE(logged("SNo function 'V T()'"));
  EXPECT_TRUE(logged(".Searching for 'V T()'"));
}

// vma_executeArgs: how the call text is read.
TEST_F(VMTest, ExecuteArgsParsing) {
  struct Case {
    const char* call;
    bool error;
    const char* message;
  };
  const Case cases[] = {
      {"V kill()", false, ""},
      {"V two(I,F)", false, ""},
      {"V ptr(*I,*F)", false, ""},
      {"V kill", true, "Wvma_executeArgs: No Opening bracket found in V kill"},
      {"V two(I, F)", true, "Wvma_executeArgs: Args format not understood at char 8, 'V two(I, F)'"},
      {"V two(I,F)x", true, "Args format not understood at char 10, 'V two(I,F)x'"},
      {"V kill()x", true, "SNo function 'V kill()x'"},  // the list ended at ")": the name is looked up
      {"V two(I,X)", true, "at char 8"},
      {"V two(I", true, "at char 6"},
      {"V ptr(*V,*F)", true, "at char 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(capture);
    registerTestNatives();
    lines().clear();
    VMState* s = load(R"asm(
.func "V kill()"
    RETURN
.func "V two(I,F)"
    RETURN
.func "V ptr(*I,*F)"
    RETURN
)asm");
    EXPECT_TRUE(vma_executeArgs(s, c.call, 3, 2.5, 4));
    EXPECT_EQ(s->errorFlag != 0, c.error) << allLines();
    if (*c.message) {
      EXPECT_TRUE(logged(c.message)) << allLines();
    }
    if (!c.error && std::string(c.call) == "V two(I,F)") {
      EXPECT_EQ(stack(s), (std::vector<int32_t>{3, fbits(2.5f)}));
    }
  }
}

TEST_F(VMTest, InputHandlerThatRunsOutOfTimeFails) {
  FakeClock clock;
  setTestClock(&clock);
  VMState* s = load(R"asm(
.native tick "V tick(I)"
.func "V keyEvent(I)"
loop:
    LITERAL 1
    NATIVE tick
    J loop
.func "V ok()"
    LITERAL 7
    RETURN
)asm");
  EXPECT_TRUE(vma_executeArgs(s, "V keyEvent(I)", 65));  // over, and failed
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("ran out of time")) << allLines();
  // No suspended run is left behind: nothing to resume, and the next call is not refused as if
  // one were.
  EXPECT_TRUE(s->vmExec->returnStack.empty());
  lines().clear();
  s->errorFlag = 0;  // the test goes on with the program
  EXPECT_TRUE(vmResume(s, 50));
  EXPECT_TRUE(logged("WVM: Trying to resume when we didn't have anything *to* resume")) << allLines();
  lines().clear();
  s->errorFlag = 0;
  EXPECT_TRUE(vma_executeArgs(s, "V ok()"));
  EXPECT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_EQ(stack(s), std::vector<int32_t>{7});
  setTestClock(nullptr);
}

TEST_F(VMTest, CallTreeWithoutJumpsTimesOut) {
  // f0 calls f1 twice, f1 calls f2 twice, ...: 2^60 calls and not one jump. Calls count toward the
  // time test, so the run still stops.
  FakeClock clock;
  setTestClock(&clock);
  std::string text = ".native tick \"V tick(I)\"\n.func \"V t()\"\n";
  for (int i = 0; i < 60; ++i)
    text += "f" + std::to_string(i) + ":\n CALL f" + std::to_string(i + 1) + "\n CALL f" + std::to_string(i + 1) + "\n RETURN\n";
  text += "f60:\n LITERAL 1\n NATIVE tick\n RETURN\n";
  VMState* s = load(text);
  ASSERT_EQ(s->errorFlag, 0) << allLines();
  EXPECT_FALSE(vmExecuteFunction(s, "V t()", 100));
  EXPECT_FALSE(vmNotTimedOut(s));
  EXPECT_EQ(s->errorFlag, 0);
  setTestClock(nullptr);
}

}  // namespace

// The frame's allowance bounds every run together: each run gets at most what is left of it, and a
// run it cuts short before its own limit ends suspended and says so (vmCutShort), where a run that
// reaches its own limit first is an ordinary time-out. A stop request cuts every run at its next
// time test, input calls included, which are then given up, not failed.
TEST_F(VMTest, TheFrameAllowanceAndAStopRequestCutRunsShort) {
  FakeClock clock(1000);
  setTestClock(&clock);
  const char* kForever = R"asm(
.native tick "V tickChecked(I)"
.func "V loop()"
loop:
    LITERAL 100
    NATIVE tick
    J loop
.func "V keyEvent(I)"
again:
    LITERAL 100
    NATIVE tick
    J again
.func "V ok()"
    LITERAL 7
    RETURN
)asm";
  VMState* a = load(kForever);
  VMState* b = load(kForever);
  ASSERT_EQ(a->errorFlag | b->errorFlag, 0) << allLines();
  {
    VMAllowanceScope frame(2800);
    EXPECT_FALSE(vmAllowanceSpent());
    const uint32_t start = clock.now();
    EXPECT_FALSE(vmExecuteFunction(a, "V loop()", 2000));  // its own limit comes first
    EXPECT_FALSE(vmCutShort(a));
    EXPECT_FALSE(vmNotTimedOut(a));
    EXPECT_EQ(clock.now() - start, 2100u);
    EXPECT_FALSE(vmExecuteFunction(b, "V loop()", 2000));  // 700 ms were left
    EXPECT_TRUE(vmCutShort(b));
    EXPECT_EQ(clock.now() - start, 2900u);
    EXPECT_TRUE(vmAllowanceSpent());
    vmDropRun(a);
    vmDropRun(b);
    // Spent: a short run still ends, a long one ends at its first time test.
    EXPECT_TRUE(vmExecuteFunction(a, "V ok()", 2000));
    EXPECT_FALSE(vmCutShort(a));
    const uint32_t before = clock.now();
    EXPECT_FALSE(vmExecuteFunction(b, "V loop()", 0));
    EXPECT_TRUE(vmCutShort(b));
    EXPECT_EQ(clock.now() - before, 100u);
    vmDropRun(b);
  }
  {
    // A run that itself used half its own limit or more is what holds the frame: a time-out.
    VMAllowanceScope frame(1500);
    EXPECT_FALSE(vmExecuteFunction(a, "V loop()", 2000));
    EXPECT_FALSE(vmCutShort(a));
    EXPECT_FALSE(vmNotTimedOut(a));
    vmDropRun(a);
  }
  EXPECT_FALSE(vmAllowanceSpent());  // closed: runs have their own limits again

  vmStopAllRuns();
  EXPECT_TRUE(vmAllowanceSpent());
  const uint32_t before = clock.now();
  EXPECT_FALSE(vmExecuteFunction(a, "V loop()", 2000));
  EXPECT_TRUE(vmCutShort(a));
  EXPECT_EQ(clock.now() - before, 100u);
  vmDropRun(a);
  lines().clear();
  EXPECT_TRUE(vma_executeArgs(b, "V keyEvent(I)", 65));  // given up, not failed
  EXPECT_EQ(b->errorFlag, 0) << allLines();
  EXPECT_TRUE(logged("given up")) << allLines();
  EXPECT_TRUE(b->vmExec->returnStack.empty());
  EXPECT_TRUE(vmRunPastLimit(a, clock.now()));  // a native's long work ends too
  vmStopCleared();
  EXPECT_FALSE(vmAllowanceSpent());
  EXPECT_FALSE(vmRunPastLimit(a, clock.now()));
  setTestClock(nullptr);
}
