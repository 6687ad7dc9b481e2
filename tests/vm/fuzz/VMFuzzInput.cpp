/*
 * Sets up one process-wide manager with natives that pop, allocate, free, check and re-enter, then
 * runs each program through a fixed sequence. The sequence is create, a bounded call with up to
 * three resumes, a call with arguments, a trace, one more resume, and destroy. A stepping clock is
 * installed only for the length of each run.
 */
#include "VMFuzzInput.h"
#include <cstdio>
#include <cstdlib>

#include "platform/Clock.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

namespace {
uint32_t g_now = 0;
// Each reading adds 1000 and returns the new value. g_now is never reset, so it keeps rising
// across runs and wraps as an unsigned value.
uint32_t steppingClock(void*) { return g_now += 1000; }

void fzYield(VMState* s) { vmYield(s); }
void fzFail(VMState* s) { s->errorFlag = 1; }
void fzPop(VMState* s) { --s->stackTop; }
void fzMalloc(VMState* s) {
  const int32_t n = vmPopInt(s);
  // The mask keeps the requested size in 0..65535, whatever the program pushes.
  vmPushInt(s, vmalloc(s, n & 0xFFFF));
}
void fzFree(VMState* s) { vfree(s, vmPopInt(s)); }
void fzCheck(VMState* s) {
  const int32_t last = vmPopInt(s), first = vmPopInt(s);
  vcheck(s, first, last);
}
void fzReenter(VMState* s) { vmExecuteFunction(s, "t", 0); }
void fzSink(const char* line) {
  if (std::getenv("VM_FUZZ_LOG")) std::fputs(line, stderr);
}
}  // namespace

void vmFuzzInit() {
  // A manager that already exists means setup has run, so repeated calls register nothing twice.
  if (vmsManager()) return;
  vmsInit();
  vmsSetPrintCallback(fzSink);
  vmsAddNative("V yield()", fzYield, false);
  vmsAddNative("V fail()", fzFail, false);
  vmsAddNative("V pop(I)", fzPop, true);
  vmsAddNative("*V malloc(I)", fzMalloc, false);
  vmsAddNative("V free(*V)", fzFree, false);
  vmsAddNative("V check(I,I)", fzCheck, false);
  vmsAddNative("V reenter()", fzReenter, false);
}

void vmFuzzRunOne(const int32_t* words, size_t count) {
  sysSetTickSource(steppingClock, nullptr);
  // Counts above 1 << 20 (1048576 words) are cut to that, which also keeps the int32 cast in
  // range.
  VMState* s = vmCreate(words, static_cast<int32_t>(count > 1 << 20 ? 1 << 20 : count));
  if (!s->errorFlag) {
    bool over = vmExecuteFunction(s, "t", 50);
    // Resuming stops as soon as a call returns true or the error flag is set.
    for (int i = 0; i < 3 && !over && !s->errorFlag; ++i) over = vmResume(s, 50);
    vma_executeArgs(s, "V f(I,F,*I)", 1, 2.0, 3);
  }
  vmStackTrace(s);
  // This resume also runs on states whose creation failed.
  vmResume(s, 10);
  vmDestroy(s);
  sysSetTickSource(nullptr, nullptr);
}
