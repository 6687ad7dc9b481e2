// The scene VM's programming interface. The engine never touches a CVMExec directly: it creates,
// runs, resumes and destroys programs through these functions and a VMState handle. Everything
// runs on the frame thread.
//
// Return convention of every run: true = the run is over (finished, or failed with errorFlag set),
// false = suspended (time-out or vmYield; continue with vmResume). Time limits are in ms, 0 = none.
#pragma once
#include <cstdint>
#include <string>

#include "platform/RunAllowance.h"
#include "vm/VMState.h"

class CVMManager;

// The engine that calls vmsInit owns the manager (and every program made through it) until it
// shuts it down with vmsKill, or gives it up with vmsGiveUp.
void vmsInit();
// For an engine given up (its thread ended inside a call and it never runs again): `manager`,
// when it is the current one, is current no more and is kept, untouched, with its programs, for the
// rest of the process, so the next engine's vmsInit makes its own. Nothing for any other.
void vmsGiveUp(const CVMManager* manager);
void vmsSetPrintCallback(VMPrintCallback callback);
void vmsAddNative(const char* signature, VMNativeFn fn, bool checkTime);
// Shuts the manager down; programs still alive are reported and destroyed.
void vmsKill();

// Builds a program from `words` (copied), runs its start-up block and returns its handle; never
// null. Failures show in errorFlag.
VMState* vmCreate(const int32_t* words, int32_t wordCount);
// Destroys the program. Called from inside the program's own run (a native), it sets errorFlag and
// the program is destroyed when the outermost run returns; the handle must not be used after that.
void vmDestroy(VMState* state);
bool vmExecuteFunction(VMState* state, const char* name, uint32_t timeLimitMs);
// Calls a function whose published name also describes its arguments ("V mouseEvent(I,I,I)"):
// I = int32, F = double (stored as float bits), *I / *F = int32 word address. The call has the
// ordinary time limit: one that runs out answers true (over) with errorFlag set and leaves nothing
// to resume.
bool vma_executeArgs(VMState* state, const char* call, ...);
bool vmResume(VMState* state, uint32_t timeLimitMs);
bool vmNotTimedOut(VMState* state);
bool vmHasFunction(VMState* state, const char* name);
void vmYield(VMState* state);
// Abandons a suspended run (time-out or vmYield) so that the next vmExecuteFunction starts afresh;
// false (nothing changed) while the program is running.
bool vmDropRun(VMState* state);
// Whether the program holds a suspended run (time-out or vmYield) and is not running.
bool vmIsSuspended(VMState* state);
// For a native doing long work: true once the current run has used `limit` ms, where `limit` is the
// run's own limit or VM_DEFAULT_TIME_LIMIT when that is larger or the run has none (counted from
// `callStart` then); a stop request (vmStopAllRuns) makes it true at once.
bool vmRunPastLimit(VMState* state, uint32_t callStart);
// The VM time a frame may use in all is the frame's RunAllowance (platform/RunAllowance.h), which
// the frame step owns and every run on its thread consults: while one is current, every run's time
// limit is at most what is left of it (at least 1 ms, so a short run still ends). A run that it
// cuts short ends suspended as on a time-out; when the run itself used less than half its own
// limit (others used the frame's time), or a stop request cut it, vmCutShort says so and the caller
// gives the call up instead of treating it as the program's fault. An allowance made inside another
// joins it (the outer deadline holds). The names below are the VM's words for the same object.
using VMAllowanceScope = RunAllowance;
// True once the current allowance is used up or a stop is requested.
inline bool vmAllowanceSpent() { return runAllowanceSpent(); }
// Milliseconds left of the current allowance (0 once it is used up or a stop is requested); with
// none, UINT32_MAX (0 with a stop requested).
inline uint32_t vmAllowanceLeft() { return runAllowanceLeft(); }
// Asks every run, on every thread, to end at its next time test, and every later run to end at its
// first (the program is stopping): script runs as well as scene programs. Async-signal-safe.
// vmStopCleared undoes it (tests).
inline void vmStopAllRuns() { runStopAll(); }
inline void vmStopCleared() { runStopCleared(); }
inline bool vmStopRequested() { return runStopRequested(); }
// Whether the latest run (or the start-up block) ended because the allowance or a stop request cut
// it short.
bool vmCutShort(VMState* state);
// The stack, top first, as text (see CVMExec::stackTrace).
std::string vmStackTrace(VMState* state);

// Memory for natives and the engine (word addresses). vmalloc returns 0 on failure and does
// nothing when errorFlag is already set; vfree does nothing then; failures set errorFlag.
int32_t vmalloc(VMState* state, int32_t words);
void vfree(VMState* state, int32_t address);
// Checks that first <= last and both lie inside memory; a failure shows only in errorFlag.
void vcheck(VMState* state, int32_t first, int32_t last);
// The heap block in use that holds `word`, with the state of its guard words (a program that wrote
// past a block shows here before the block is freed); false when no block in use holds it.
struct VMBlockInfo;
bool vmBlockAt(const VMState* state, int32_t word, VMBlockInfo& out);

// Test-only: destroys the manager and every program without messages.
void vmsResetForTests();
