#include "vm/VMExec.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>

#include "platform/Clock.h"
#include "vm/VM.h"
#include "vm/VMFused.h"
#include "vm/VMManager.h"
#include "vm/VMOpcodes.h"
#include "vm/VMOptimise.h"

// An instruction may start at the last code word; a fused one reads its slots from there, and the
// instruction after it must still be a pad word.
static_assert(VM_CODE_PAD_WORDS >= 2 * VM_FUSED_MAX_SLOTS + 2, "pad words cover the longest fused instruction");

namespace {
std::atomic<VMDispatch> g_dispatch{VMDispatch::ComputedGoto};
}  // namespace

float vmPopFloat(VMState* s) { return std::bit_cast<float>(*s->stackTop--); }
void vmPushFloat(VMState* s, float v) { *++s->stackTop = std::bit_cast<int32_t>(v); }

void CVMExec::setDispatch(VMDispatch dispatch) { g_dispatch.store(dispatch, std::memory_order_relaxed); }
VMDispatch CVMExec::dispatch() { return g_dispatch.load(std::memory_order_relaxed); }

CVMExec::CVMExec(CVMManager* mgr, const int32_t* words, int32_t wordCount)
    : manager(mgr), ownedState_(std::make_unique<VMState>()) {
  state = ownedState_.get();
  state->vmExec = this;
  returnStack.reserve(VM_MAX_CALL_DEPTH + 2);
  codeWords = wordCount > 0 && words ? wordCount : 0;
  code.assign(static_cast<size_t>(codeWords) + VM_CODE_PAD_WORDS, VM_CODE_PAD_OPCODE);
  std::copy(words, words + codeWords, code.begin());
  optimise();
  // The start-up run begins with the last instruction as the caller's buffer holds it. In a program
  // of odd length that jump's operand is also the last slot's opcode word, which a run may have
  // rewritten; no fused instruction reads that word, so putting it back changes nothing else.
  if (codeWords >= 2) code[static_cast<size_t>(codeWords) - 1] = words[codeWords - 1];
  if (vmOptimiserEnabled()) {
    runCode = code;
    if (!vmPlanRunCopy(runCode.data(), codeWords)) runCode.clear();
  }

  // The last instruction must be the jump into the start-up block; anything else would run off
  // the end of the code.
  if (codeWords < 2) {
    fail("CVMExec: Program too short (%d words)\n", codeWords);
    return;
  }
  if ((words[codeWords - 2] & 0xFF) != VMOP_J) {
    fail("CVMExec: Program does not end with a jump to its start-up block\n");
    return;
  }
  // The start-up block gets the ordinary time limit; it must finish in one run.
  if (!start(1, codeWords - 2, VM_DEFAULT_TIME_LIMIT)) {
    returnStack.clear();
    if (cutShort) {
      // Not the program's fault: the frame's VM time ran out. The program is not usable all the same.
      state->errorFlag = 1;
      vmsLog(manager, 'I', "CVMExec: Start-up block given up: the frame's VM time is used up\n");
      return;
    }
    fail("CVMExec: Start-up block did not finish in one run\n");
    return;
  }
  if (!state->errorFlag && !state->memBase) fail("CVMExec: Start-up block did not set the heap size\n");
}

CVMExec::~CVMExec() = default;

bool CVMExec::fail(const char* fmt, ...) {
  if (manager && manager->printCallback) {
    char text[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    vmsLog(manager, 'S', "%s", text);
  }
  state->errorFlag = 1;
  return true;
}

void CVMExec::rebaseState() {
  const int64_t depth = state->stackBase ? state->stackTop - state->stackBase : 0;
  int32_t* storage = memMgr ? memMgr->storage() : nullptr;
  if (!storage) {
    state->memBase = state->stackBase = state->stackTop = nullptr;
    state->memSize = 0;
    return;
  }
  state->memBase = storage;
  state->memSize = memMgr->storageWords();
  state->stackBase = storage + memMgr->stackWord();
  state->stackTop = state->stackBase + depth;
}

bool CVMExec::popText(std::string& text, bool& tooLong) {
  text.clear();
  tooLong = false;
  while (vmStackDepth(state) > 0) {
    const int32_t c = vmPopInt(state) & 0xFF;
    if (c == 0) return true;
    if (text.size() == 255) {
      tooLong = true;
      return true;
    }
    text.push_back(static_cast<char>(c));
  }
  return false;
}

bool CVMExec::storeFunction() {
  if (vmStackDepth(state) < 1) return !fail("STOREFUNC: Stack is empty\n");
  const int32_t entry = vmPopInt(state);
  std::string name;
  bool tooLong = false;
  if (!popText(name, tooLong)) return !fail("STOREFUNC: Function string ran off the bottom of the stack\n");
  if (tooLong) {
    fail("Function string '%s' to too long!\n", name.c_str());
    return true;
  }
  if (functions.size() >= static_cast<size_t>(VM_MAX_FUNCTIONS) && !functions.count(name))
    return !fail("STOREFUNC: Too many functions (%d)\n", VM_MAX_FUNCTIONS);
  vmsLog(manager, '.', "Function '%s' added as %d\n", name.c_str(), entry);
  functions.emplace(name, entry);
  return true;
}

bool CVMExec::findNative() {
  std::string signature;
  bool tooLong = false;
  if (!popText(signature, tooLong)) return !fail("FINDNATIVE: Signature ran off the bottom of the stack\n");
  const int32_t id = tooLong || !manager ? -1 : manager->findNative(signature);
  if (id < 0) return !fail("No native function for '%s'\n", signature.c_str());
  vmPushInt(state, id);
  return true;
}

void CVMExec::setHeapSize(int32_t staticWords) {
  if (memMgr) {
    state->errorFlag = 1;
    vmsLog(manager, 'W', "CVMExec: Memory manager already allocated\n");
    memMgr.reset();
    rebaseState();
  }
  if (staticWords < 0 || staticWords > VM_MAX_STATIC_WORDS) {
    fail("CVMExec: Invalid heap size %d\n", staticWords);
    return;
  }
  vmsLog(manager, 'I', "CVMExec: VM Base Size %d\n", staticWords);
  memMgr = std::make_unique<CVMMemMgr>(manager, staticWords);
  state->stackBase = state->stackTop = nullptr;
  rebaseState();
  if (state->memSize == 0 || !state->memBase) state->errorFlag = 1;
}

bool CVMExec::start(int32_t frameBase, int32_t entry, uint32_t timeLimitMs) {
  if (busy) return fail("VM: Trying to start a function while the program is running\n");
  if (!returnStack.empty()) {
    state->errorFlag = 1;
    vmsLog(manager, 'W', "VM: Trying to start new function while we'd stopped execution on another function\n");
    returnStack.clear();
  }
  return run(frameBase, entry, timeLimitMs);
}

bool CVMExec::executeFunction(const std::string& name, const int32_t* args, int32_t argCount, uint32_t timeLimitMs) {
  cutShort = false;
  if (busy) return fail("VM: Trying to start %s while the program is running\n", name.c_str());
  if (!returnStack.empty())
    return fail("Trying to start %s while we'd stopped execution on another function\n", name.c_str());
  vmsLog(manager, '.', "Searching for '%s'\n", name.c_str());
  if (codeWords == 0)
    return fail("executeFunction: Trying to execute '%s' but we have no code loaded\n", name.c_str());
  if (!state->memBase)
    return fail("executeFunction: Trying to execute '%s' but the program has no memory\n", name.c_str());
  if (argCount < 0 || argCount >= VM_STACK_WORDS - 1)
    return fail("executeFunction: Too many arguments for '%s' (%d)\n", name.c_str(), argCount);
  state->stackTop = state->stackBase;
  for (int32_t i = 0; i < argCount; ++i) vmPushInt(state, args[i]);
  const auto it = functions.find(name);
  if (it == functions.end()) return fail("No function '%s'\n", name.c_str());
  const int32_t entry = it->second;
  if (entry < 0 || entry > codeWords - 2)
    return fail("Code pointer for function '%s' is out of bounds (%d)\n", name.c_str(), entry);
  return start(argCount + 1, entry, timeLimitMs);
}

bool CVMExec::resume(uint32_t timeLimitMs) {
  cutShort = false;
  if (busy) return fail("VM: Trying to resume while the program is running\n");
  if (returnStack.empty()) {
    state->errorFlag = 1;
    vmsLog(manager, 'W', "VM: Trying to resume when we didn't have anything *to* resume\n");
    return true;
  }
  const VMReturnEntry at = returnStack.back();
  returnStack.pop_back();
  return run(at.frameBase, at.opIndex, timeLimitMs);
}

bool CVMExec::run(int32_t frameBase, int32_t entry, uint32_t timeLimitMs) {
  struct BusyGuard {
    int32_t& n;
    explicit BusyGuard(int32_t& c) : n(c) { ++n; }
    ~BusyGuard() { --n; }
  } guard(busy);
  // The run gets at most what is left of the frame's allowance; with a stop requested, it ends at
  // its first time test.
  uint32_t limit = timeLimitMs;
  bool capped = false;
  if (runStopRequested()) {
    limit = 1;
    capped = true;
  } else if (const RunAllowance* allowance = RunAllowance::current()) {
    startTick = sysTickCount();
    startTickTaken = true;
    const uint32_t left = allowance->left();
    const uint32_t cap = left > 1 ? left : 1u;
    if (limit == 0 || cap < limit) {
      limit = cap;
      capped = true;
    }
  }
  cutShort = false;
  const bool over = dispatch() == VMDispatch::ComputedGoto ? runLoop<true>(frameBase, entry, limit)
                                                           : runLoop<false>(frameBase, entry, limit);
  if (over || !timedOut) return over;
  // Cut short by the allowance, the run is not at fault when others used the frame's time; one that
  // used half its own limit or more is itself what holds the frame, and times out as it would have.
  // (runStartTick: the loop's own reading when the run began.)
  const bool blameless = capped && (timeLimitMs == 0 || sysTickCount() - runStartTick < timeLimitMs / 2);
  cutShort = blameless || runStopRequested();
  return over;
}

std::string CVMExec::stackTrace() const {
  std::string text;
  if (!state->stackBase) return text;
  // Only words inside the stack block are listed, whatever the top says.
  int64_t pos = state->stackTop - state->stackBase;
  if (pos >= VM_STACK_WORDS) pos = VM_STACK_WORDS - 1;
  char line[64];
  int listed = 0;
  for (; pos > 0 && listed < 99; --pos, ++listed) {
    const int32_t word = state->stackBase[pos];
    const VMReturnEntry* at = nullptr;
    for (const VMReturnEntry& e : returnStack)
      if (e.frameBase == pos) at = &e;
    if (at)
      std::snprintf(line, sizeof line, "  0x%08x - called from %d\n", static_cast<unsigned>(word), at->opIndex);
    else
      std::snprintf(line, sizeof line, "  0x%08x\n", static_cast<unsigned>(word));
    text += line;
  }
  if (pos > 0) {
    text += "  More than 100 items in the stack...\n  Return stack:\n";
    for (auto it = returnStack.rbegin(); it != returnStack.rend(); ++it) text += "  " + std::to_string(it->opIndex) + "\n";
  }
  return text;
}

// An allocation or free costs the run time like a block move of this many words per block record
// it visited or moved: a program that allocates in a loop reaches its time test every few thousand calls.
constexpr int64_t kWordsPerBlockVisit = 64;

void CVMExec::chargeMemoryWork() {
  const int64_t words = memMgr->lastWork() * kWordsPerBlockVisit;
  vmChargeBulk(this, static_cast<int32_t>(std::min<int64_t>(words, VM_BULK_WORDS_PER_TIME_TEST)));
}

int32_t CVMExec::vmalloc(int32_t words) {
  const int32_t address = memMgr ? memMgr->vmalloc(words) : 0;
  if (memMgr) chargeMemoryWork();
  rebaseState();
  if (address == 0) fail("vmalloc failed\n");
  return address;
}

bool CVMExec::vfree(int32_t address) {
  const bool freed = memMgr && memMgr->vfree(address);
  if (memMgr) chargeMemoryWork();
  if (!freed) fail("vfree failed\n");
  return freed;
}

bool CVMExec::vcheck(int32_t first, int32_t last) {
  if (memMgr && memMgr->vcheck(first, last)) return true;
  if (!memMgr) vmsLog(manager, 'S', "Memory address outside the VM's range\n");
  fail("vcheck failed\n");
  return false;
}
