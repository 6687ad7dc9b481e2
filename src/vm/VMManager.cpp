#include "vm/VMManager.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "platform/NoDestructor.h"
#include "vm/VM.h"
#include "vm/VMExec.h"

namespace {
// The engine's manager, made by vmsInit and destroyed by vmsKill; the slot itself is never
// destroyed, so an exit on another thread leaves a running engine's manager alone.
NoDestructor<std::unique_ptr<CVMManager>> g_managerSlot;
std::unique_ptr<CVMManager>& g_manager = *g_managerSlot;

CVMExec* execOf(VMState* state) { return state ? state->vmExec : nullptr; }

// Destroys a program whose destruction was asked for during its own run, once no run is left.
bool finishCall(CVMExec* exec, bool result) {
  if (exec->destroyPending && exec->busy == 0) delete exec;
  return result;
}
}  // namespace

int32_t CVMManager::findNative(const std::string& signature) const {
  for (size_t i = 0; i < natives.size(); ++i)
    if (natives[i].signature == signature) return static_cast<int32_t>(i);
  return -1;
}

CVMManager* vmsManager() { return g_manager.get(); }

void vmsLog(CVMManager* manager, char letter, const char* fmt, ...) {
  if (!manager || !manager->printCallback) return;
  char line[2048];
  line[0] = letter;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line + 1, 2047, fmt, args);
  va_end(args);
  manager->printCallback(line);
}

void vmsRemove(CVMManager* manager, CVMExec* exec) {
  if (!manager) return;
  auto it = std::find(manager->vms.begin(), manager->vms.end(), exec);
  if (it == manager->vms.end()) {
    vmsLog(manager, 'S', "vmsRemove: VM not found\n");
    return;
  }
  manager->vms.erase(it);
}

void vmsInit() { g_manager = std::make_unique<CVMManager>(); }

void vmsGiveUp(const CVMManager* manager) {
  if (!manager || g_manager.get() != manager) return;
  // Never destroyed: reachable for as long as the process lives, as the programs that point to it.
  static auto* given = new std::vector<std::unique_ptr<CVMManager>>;
  given->push_back(std::move(g_manager));
}

void vmsSetPrintCallback(VMPrintCallback callback) {
  if (g_manager) g_manager->printCallback = callback;
}

void vmsAddNative(const char* signature, VMNativeFn fn, bool checkTime) {
  if (g_manager && signature && fn) g_manager->natives.push_back({signature, fn, static_cast<uint8_t>(checkTime)});
}

void vmsKill() {
  if (!g_manager) return;
  for (CVMExec* exec : g_manager->vms)
    if (exec->busy) {
      vmsLog(g_manager.get(), 'S', "vmsKill: a program is still running\n");
      return;
    }
  if (!g_manager->vms.empty()) {
    vmsLog(g_manager.get(), 'S', "%d VMs still unfreed\n", static_cast<int>(g_manager->vms.size()));
    // The programs are destroyed rather than abandoned: nothing could reach them any more.
    std::vector<CVMExec*> left;
    left.swap(g_manager->vms);
    for (CVMExec* exec : left) delete exec;
  }
  g_manager.reset();
}

void vmsResetForTests() {
  vmStopCleared();
  if (g_manager) {
    for (CVMExec* exec : g_manager->vms) delete exec;
    g_manager.reset();
  }
}

VMState* vmCreate(const int32_t* words, int32_t wordCount) {
  CVMExec* exec = new CVMExec(g_manager.get(), words, wordCount);
  // A native of the start-up block that destroyed its own program only failed it: the caller gets
  // the handle (never none) and destroys the program itself.
  exec->destroyPending = false;
  if (g_manager) g_manager->addVM(exec);
  return exec->state;
}

void vmDestroy(VMState* state) {
  CVMExec* exec = execOf(state);
  if (!exec || exec->destroyPending) return;
  vmsRemove(exec->manager, exec);
  if (exec->busy) {
    // Called by a native of this very program: the interpreter still uses it. The run fails and
    // the program goes when the outermost run returns.
    state->errorFlag = 1;
    exec->destroyPending = true;
    return;
  }
  delete exec;
}

bool vmExecuteFunction(VMState* state, const char* name, uint32_t timeLimitMs) {
  CVMExec* exec = execOf(state);
  return finishCall(exec, exec->executeFunction(name ? name : "", nullptr, 0, timeLimitMs));
}

bool vmResume(VMState* state, uint32_t timeLimitMs) {
  CVMExec* exec = execOf(state);
  return finishCall(exec, exec->resume(timeLimitMs));
}

bool vmNotTimedOut(VMState* state) { return execOf(state)->timedOut == 0; }

bool vmHasFunction(VMState* state, const char* name) { return execOf(state)->hasFunction(name ? name : ""); }

void vmYield(VMState* state) { execOf(state)->running = 0; }

bool vmDropRun(VMState* state) {
  CVMExec* exec = execOf(state);
  if (!exec || exec->busy) return false;
  exec->returnStack.clear();
  exec->timedOut = 0;
  if (state->stackBase) state->stackTop = state->stackBase;
  return true;
}

bool vmIsSuspended(VMState* state) {
  const CVMExec* exec = execOf(state);
  return exec && !exec->busy && !exec->returnStack.empty();
}

bool vmCutShort(VMState* state) {
  const CVMExec* exec = execOf(state);
  return exec && exec->cutShort;
}

bool vmRunPastLimit(VMState* state, uint32_t callStart) {
  const CVMExec* exec = execOf(state);
  // A stop request ends the work at once. The frame's allowance does not: a native's work cannot be
  // suspended, and failing it would blame the program for time others used.
  if (vmStopRequested()) return true;
  const uint32_t start = exec->runLimitMs ? exec->runStartTick : callStart;
  const uint32_t limit = exec->runLimitMs > VM_DEFAULT_TIME_LIMIT ? exec->runLimitMs : VM_DEFAULT_TIME_LIMIT;
  return sysTickCount() - start > limit;
}

std::string vmStackTrace(VMState* state) { return execOf(state)->stackTrace(); }

bool vma_executeArgs(VMState* state, const char* call, ...) {
  CVMExec* exec = execOf(state);
  CVMManager* manager = exec->manager;
  const char* open = call ? std::strchr(call, '(') : nullptr;
  if (!open) {
    state->errorFlag = 1;
    vmsLog(manager, 'W', "vma_executeArgs: No Opening bracket found in %s\n", call ? call : "");
    return true;
  }
  // First pass: check the letters and collect them, one entry per argument.
  std::vector<char> kinds;  // 'I', 'F', 'A' (word address)
  // The check stops at the end of the text or at a ")" where an argument would begin; text after
  // the closing bracket is read as a further argument, so it fails.
  const char* p = open + 1;
  while (*p && *p != ')') {
    const bool pointer = *p == '*';
    const char letter = pointer ? p[1] : p[0];
    const char* after = pointer ? p + 2 : p + 1;
    if ((letter != 'I' && letter != 'F') || (*after != ',' && *after != ')')) {
      state->errorFlag = 1;
      vmsLog(manager, 'W', "vma_executeArgs: Args format not understood at char %d, '%s'\n",
             static_cast<int>(p - call), call);
      return true;
    }
    kinds.push_back(pointer ? 'A' : letter);
    p = after + 1;
  }
  std::vector<int32_t> words;
  words.reserve(kinds.size());
  va_list args;
  va_start(args, call);
  for (char kind : kinds) {
    if (kind == 'F')
      words.push_back(std::bit_cast<int32_t>(static_cast<float>(va_arg(args, double))));
    else
      words.push_back(va_arg(args, int32_t));
  }
  va_end(args);
  // Input handlers get the ordinary time limit; one that runs out fails and is over: its
  // suspended run is dropped, so the scene's next call starts cleanly and sees the error.
  bool over = exec->executeFunction(call, words.data(), static_cast<int32_t>(words.size()), VM_DEFAULT_TIME_LIMIT);
  if (!over && exec->cutShort) {
    // The frame's VM time ran out (or the program is stopping): the call is given up, not failed.
    exec->returnStack.clear();
    exec->timedOut = 0;
    vmsLog(manager, 'I', "vma_executeArgs: '%s' given up: the frame's VM time is used up\n", call);
    over = true;
  } else if (!over && exec->timedOut) {
    state->errorFlag = 1;
    exec->returnStack.clear();
    vmsLog(manager, 'S', "vma_executeArgs: '%s' ran out of time\n", call);
    over = true;
  }
  return finishCall(exec, over);
}

int32_t vmalloc(VMState* state, int32_t words) {
  if (!state || state->errorFlag) return 0;
  return state->vmExec->vmalloc(words);
}

void vfree(VMState* state, int32_t address) {
  if (!state || state->errorFlag) return;
  state->vmExec->vfree(address);
}

bool vmBlockAt(const VMState* state, int32_t word, VMBlockInfo& out) {
  return state && state->vmExec && state->vmExec->memMgr && state->vmExec->memMgr->blockHolding(word, out);
}

void vcheck(VMState* state, int32_t first, int32_t last) {
  if (state) state->vmExec->vcheck(first, last);
}
