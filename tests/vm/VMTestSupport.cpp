/*
 * Natives the VM tests register in each fresh manager, plus the hook that picks which fake clock
 * the tick natives advance. Each native reads its arguments by popping the VM stack, last argument
 * first, and pushes any result.
 */
#include "VMTestSupport.h"

#include "platform/Clock.h"

namespace {
FakeClock* g_clock = nullptr;

void nTick(VMState* s) {  // V tick(I): advances the fake clock
  const int32_t ms = vmPopInt(s);
  // With no clock set, the argument is still popped so the stack stays balanced, but no time
  // passes.
  if (g_clock) g_clock->advance(static_cast<uint32_t>(ms));
}
void nYield(VMState* s) { vmYield(s); }
void nAdd(VMState* s) {
  // b is popped first because the last argument sits on top of the stack.
  const int32_t b = vmPopInt(s), a = vmPopInt(s);
  vmPushInt(s, a + b);
}
void nFail(VMState* s) { s->errorFlag = 1; }
void nMalloc(VMState* s) { vmPushInt(s, vmalloc(s, vmPopInt(s))); }
void nFree(VMState* s) { vfree(s, vmPopInt(s)); }
void nDestroySelf(VMState* s) { vmDestroy(s); }
void nReenter(VMState* s) { vmExecuteFunction(s, "V t()", 0); }
void nOpIndex(VMState* s) { vmPushInt(s, s->nativeOpIndex); }
}  // namespace

void setTestClock(FakeClock* clock) { g_clock = clock; }

void VMTest::registerTestNatives() {
  vmsAddNative("V tick(I)", nTick, false);
  // This is the same tick function again, under a second signature and with the third argument
  // true.
  vmsAddNative("V tickChecked(I)", nTick, true);
  vmsAddNative("V yield()", nYield, false);
  vmsAddNative("I add(I,I)", nAdd, false);
  vmsAddNative("V fail()", nFail, false);
  vmsAddNative("*V malloc(I)", nMalloc, false);
  vmsAddNative("V free(*V)", nFree, false);
  vmsAddNative("V destroySelf()", nDestroySelf, false);
  vmsAddNative("V reenter()", nReenter, false);
  vmsAddNative("I opIndex()", nOpIndex, false);
  vmsAddNative("I add(I,I)", nAdd, false);  // a second row with the same text
}
