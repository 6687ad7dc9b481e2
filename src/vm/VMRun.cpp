// The interpreter loop. One loop, built twice: with a switch and with computed goto (GCC's
// labels-as-values), chosen per run by CVMExec::setDispatch. The registers (code position, stack
// top, memory base and size, frame base) live in locals; slow paths (messages, natives, time tests)
// are out of line.
#include <array>

#include "platform/Clock.h"
#include "vm/VM.h"
#include "vm/VMExec.h"
#include "vm/VMFused.h"
#include "vm/VMManager.h"
#include "vm/VMOps.h"

#pragma GCC diagnostic ignored "-Wunused-label"

namespace {

CVMManager* managerOf(CVMExec* exec) { return exec->manager; }

// Dense handler index of every low-byte value: 0 = not an instruction, 1.. = position in the list.
constexpr std::array<uint8_t, 256> kHandlerSlot = [] {
  std::array<uint8_t, 256> slots{};
  uint8_t next = 1;
#define VM_SLOT(code, name, kind, text) slots[code] = next++;
  VM_OPCODES(VM_SLOT)
#define VM_FUSED_SLOT(code, n, ...) slots[code] = next++;
  VM_FUSED_RUNS(VM_FUSED_SLOT)
  VM_PRIVATE_RUNS(VM_FUSED_SLOT)
#undef VM_FUSED_SLOT
#undef VM_SLOT
  return slots;
}();

// True when fused instruction `code` has a block move among its parts.
constexpr bool vmFusedMovesBlocks(int code) {
  const VMFusedRunInfo& run = kVMFusedRuns[code - VM_FIRST_FUSED_CODE];
  for (int k = 0; k < run.slots; ++k)
    if (run.ops[k] == VMOP_DEREF_MULTIPLE || run.ops[k] == VMOP_ASSIGN_MULTIPLE || run.ops[k] == VMOP_MEMCPY) return true;
  return false;
}

// How far an instruction run by the loop has moved the stack top when its handler ends: its own
// fixed move, except that PUSH_MULTIPLE and POP_MULTIPLE test the block themselves (0: nothing left
// to test).
constexpr int vmMoveAfter(int op) {
  return op == VMOP_PUSH_MULTIPLE || op == VMOP_POP_MULTIPLE ? 0 : vmStackEffect(op);
}

// Jumps left before the next time test, counted down to below 0: the counter of VM_TIME_CHECK_JUMPS
// that is tested when it was already below 0 before a jump, kept one higher so that the test is a
// plain sign test (the clock is still read once every VM_TIME_CHECK_JUMPS + 2 jumps).
constexpr int32_t kJumpsBeforeTimeTest = VM_TIME_CHECK_JUMPS + 1;

enum PreHeapResult { kHeapReady, kFinished, kFailed, kSuspended };

// Long fused runs are called out of line with a copy of the registers: inlined, their bodies make
// the loop so large that the compiler keeps the stack top in memory for every instruction.
constexpr int kInlineFusedSlots = 16;
struct VMFusedResult {
  int32_t* sp;
  bool ok;
};
template <class Run>
__attribute__((noinline)) VMFusedResult vmFusedOutOfLine(VMRegs r, const int32_t* ins) {
  const bool ok = Run::exec(r, ins);
  return {r.sp, ok};
}

}  // namespace

__attribute__((cold, noinline)) void vmChargeBulk(CVMExec* exec, int32_t words) { exec->bulkWords += words; }

__attribute__((cold, noinline)) bool vmFailArea(CVMExec* exec, uint32_t address, int32_t opIndex) {
  vmsLog(managerOf(exec), 'S', "VM_CHECK_MEMORY_AREA: Out of bounds 0x%08X at op %d\n", address, opIndex);
  exec->state->errorFlag = 1;
  return false;
}
__attribute__((cold, noinline)) bool vmFailAssign(CVMExec* exec, uint32_t address, int32_t opIndex) {
  vmsLog(managerOf(exec), 'S', "VM_ASSIGN: Out of bounds 0x%08X at op %d\n", address, opIndex);
  exec->state->errorFlag = 1;
  return false;
}
__attribute__((cold, noinline)) bool vmFailMemcpy(CVMExec* exec, uint32_t dest, uint32_t src, int32_t count,
                                                  int32_t opIndex) {
  vmsLog(managerOf(exec), 'S', "VM_MEMCPY: Out of bounds memcpy(0x%08X, 0x%08X, %d) at op %d\n", dest, src, count,
         opIndex);
  exec->state->errorFlag = 1;
  return false;
}
// The stack left its block: the run ends (the message is a warning of the program's failure, not a
// fatal error of the engine).
__attribute__((cold, noinline)) bool vmFailStack(CVMExec* exec, int32_t opIndex, uint32_t opcodeWord, int32_t operand) {
  vmsLog(managerOf(exec), 'S', "Stack pointer out of range at %5d:%16s 0x%08x\n", opIndex, vmOpcodeName(opcodeWord),
         static_cast<unsigned>(operand));
  exec->state->errorFlag = 1;
  return false;
}
__attribute__((cold, noinline)) bool vmFailLocal(CVMExec* exec, int32_t local, int32_t opIndex) {
  vmsLog(managerOf(exec), 'S', "VM: Local %d outside the stack at op %d\n", local, opIndex);
  exec->state->errorFlag = 1;
  return false;
}

namespace {

__attribute__((cold, noinline)) void failMessage(CVMExec* exec, const char* fmt, int32_t a, int32_t b) {
  vmsLog(managerOf(exec), 'S', fmt, a, b);
  exec->state->errorFlag = 1;
}

// True when the run has used up its time (read once per VM_TIME_CHECK_JUMPS jumps).
__attribute__((noinline)) bool timeUp(CVMExec* exec, uint32_t limit, uint32_t startTime) {
  if (vmStopRequested()) return true;
  const uint32_t elapsed = sysTickCount() - startTime;
  if (elapsed <= limit) return false;
  vmsLog(managerOf(exec), 'I', "Breaking execution because too long (%dms)\n", static_cast<int>(elapsed));
  return true;
}

}  // namespace

#define VM_FAIL2(fmt, a, b) \
  do {                      \
    failMessage(this, fmt, a, b); \
    return true;            \
  } while (0)

// The start-up block up to SETHEAPSIZE: only NOP, J, VERSIONCHECK, SETHEAPSIZE and RETURN can run
// before the program has memory; anything that needs the stack or memory ends the run.
int CVMExec::runWithoutMemory(int32_t& frameBase, int32_t& pc, uint32_t limit, uint32_t startTime,
                              int32_t& jumpsLeft) {
  for (;;) {
    const int32_t op = code[pc] & 0xFF;
    const int32_t operand = code[pc + 1];
    switch (op) {
      case VMOP_NOP:
        pc += 2;
        break;
      case VMOP_J:
        if (static_cast<uint32_t>(operand) > static_cast<uint32_t>(codeWords - 2)) {
          failMessage(this, "VM: Jump target %d out of bounds at op %d\n", operand, pc);
          return kFailed;
        }
        pc = operand;
        if (--jumpsLeft < 0) {
          jumpsLeft = kJumpsBeforeTimeTest;
          if (limit && timeUp(this, limit, startTime)) {
            returnStack.push_back({pc, frameBase});
            timedOut = 1;
            return kSuspended;
          }
        }
        break;
      case VMOP_VERSIONCHECK:
        if (operand != VM_CODE_VERSION) {
          failMessage(this, "Code from wrong Vireluma version. Is 0x%08X, expecting 0x%08x\n", operand, VM_CODE_VERSION);
          return kFailed;
        }
        pc += 2;
        break;
      case VMOP_SETHEAPSIZE:
        setHeapSize(operand);
        if (state->errorFlag) return kFailed;
        pc += 2;
        return kHeapReady;
      case VMOP_RETURN:
        timedOut = 0;
        return kFinished;
      default:
        if (pc >= codeWords) {
          failMessage(this, "VM: Ran past the end of the code at op %d\n", pc, 0);
        } else if (!vmIsInstruction(op) && op < VM_FIRST_FUSED_CODE) {
          failMessage(this, "Op %d unimplemented\n", code[pc], 0);
        } else {
          // A fused instruction is named by its first part, as in the unoptimised code.
          vmsLog(manager, 'S', "VM: %s before SETHEAPSIZE at op %d\n", kVMOpcodes.rows[vmFusedFirstOpcode(op)].name, pc);
          state->errorFlag = 1;
        }
        return kFailed;
    }
  }
}

template <bool kGoto>
bool CVMExec::runLoop(int32_t frameBase, int32_t entry, uint32_t limit) {
  running = 1;
  // run() may have read the clock already (for the frame's allowance): one reading serves both.
  const uint32_t startTime = limit ? (startTickTaken ? startTick : sysTickCount()) : 0;
  startTickTaken = false;
  int32_t jumpsLeft = kJumpsBeforeTimeTest;
  bulkWords = 0;
  runStartTick = startTime;
  runLimitMs = limit;
  if (entry < 0 || entry > codeWords - 2) VM_FAIL2("VM: Entry %d outside the code (%d words)\n", entry, codeWords);

  if (!state->memBase) {
    int32_t pc = entry;
    switch (runWithoutMemory(frameBase, pc, limit, startTime, jumpsLeft)) {
      case kFinished:
      case kFailed:
        return true;
      case kSuspended:
        return false;
      default:
        entry = pc;
    }
  }

  // The run copy, with the private runs, serves runs that begin at an even code index.
  const bool privateRuns = !runCode.empty() && (entry & 1) == 0;
  const int32_t* const codeBase = privateRuns ? runCode.data() : code.data();
  const uint32_t lastIndex = static_cast<uint32_t>(codeWords - 2);
  VMRegs r{state->stackTop, state->memBase, static_cast<uint32_t>(state->memSize), state->stackBase,
           static_cast<int32_t>(state->stackBase - state->memBase), frameBase, codeBase, this};
  const int32_t* ip = codeBase + entry;
  // One past the stack block, for the one-sided stack tests (refreshed when a native moves memory).
  uintptr_t stackEnd = reinterpret_cast<uintptr_t>(r.stackBase) + sizeof(int32_t) * VM_STACK_WORDS;
  int32_t target = 0;
  bool timedOutBit = false;

  // The computed-goto loop dispatches through a copy of the handler table on its own stack frame:
  // the frame's base register addresses it, so a dispatch is one indexed jump, without first
  // loading the table's address.
  std::array<const void*, 256> table;
  if constexpr (kGoto) {
    static const void* const handlers[] = {
        &&op_unimplemented,
#define VM_LABEL_ADDR(code, name, kind, text) &&op_##name,
        VM_OPCODES(VM_LABEL_ADDR)
#undef VM_LABEL_ADDR
#define VM_FUSED_LABEL_ADDR(code, slots, ...) &&op_fused_##code,
        VM_FUSED_RUNS(VM_FUSED_LABEL_ADDR)
#undef VM_FUSED_LABEL_ADDR
#define VM_PRIVATE_LABEL_ADDR(code, slots, ...) &&op_private_##code,
        VM_PRIVATE_RUNS(VM_PRIVATE_LABEL_ADDR)
#undef VM_PRIVATE_LABEL_ADDR
    };
    static const std::array<const void*, 256> full = [] {
      std::array<const void*, 256> t{};
      for (size_t i = 0; i < t.size(); ++i) t[i] = handlers[kHandlerSlot[i]];
      return t;
    }();
    table = full;
    // Opaque to the compiler, so that it indexes the copy rather than going back to the original.
    __asm__("" : "+m"(table));
  }

// Every instruction ends here: the stack test, then the next instruction.
#define VM_DISPATCH()                                                                                     \
  do {                                                                                                    \
    if (__builtin_expect(static_cast<uint64_t>(r.sp - r.stackBase) >= static_cast<uint64_t>(VM_STACK_WORDS), 0)) \
      goto stack_out_of_range;                                                                            \
    if constexpr (kGoto) goto* table[*ip & 0xFF];                                                         \
    goto dispatch;                                                                                        \
  } while (0)
// The same after an instruction that moved the stack top by a fixed `MOVE` words: the top was inside
// the block when the instruction was dispatched, so only the side it moved toward can have been
// left, and a move of 0 leaves nothing to test.
#define VM_NEXT(MOVE)                                                                                        \
  do {                                                                                                       \
    if constexpr ((MOVE) == kVMVariableEffect) {                                                             \
      VM_DISPATCH();                                                                                         \
    } else {                                                                                                 \
      if constexpr ((MOVE) > 0) {                                                                            \
        if (__builtin_expect(reinterpret_cast<uintptr_t>(r.sp) >= stackEnd, 0)) goto stack_out_of_range;    \
      } else if constexpr ((MOVE) < 0) {                                                                     \
        if (__builtin_expect(r.sp < r.stackBase, 0)) goto stack_out_of_range;                                \
      }                                                                                                      \
      if constexpr (kGoto) goto* table[*ip & 0xFF];                                                          \
      goto dispatch;                                                                                         \
    }                                                                                                        \
  } while (0)
#define VM_CASE(NAME) \
  case VMOP_##NAME:   \
  op_##NAME
#define VM_SIMPLE(NAME)                             \
  VM_CASE(NAME) : {                                 \
    if (!vmStep<VMOP_##NAME>(r, ip)) goto failed;   \
    ip += 2;                                        \
    VM_NEXT(vmMoveAfter(VMOP_##NAME));              \
  }
// A block move: after enough moved words, a time test.
#define VM_BULK(NAME)                                                                     \
  VM_CASE(NAME) : {                                                                       \
    if (!vmStep<VMOP_##NAME>(r, ip)) goto failed;                                         \
    ip += 2;                                                                              \
    if (__builtin_expect(bulkWords >= VM_BULK_WORDS_PER_TIME_TEST, 0)) goto time_test; \
    VM_NEXT(vmMoveAfter(VMOP_##NAME));                                                    \
  }
// A taken jump to `target`, counted toward the time test (COUNTED: count_jump, or count_popped
// after a jump that popped its condition).
#define VM_JUMP_TO(t, COUNTED)                                                  \
  do {                                                                          \
    target = (t);                                                               \
    if (__builtin_expect(static_cast<uint32_t>(target) > lastIndex, 0)) goto bad_jump; \
    ip = codeBase + target;                                                     \
    goto COUNTED;                                                               \
  } while (0)

  VM_DISPATCH();

dispatch:
  switch (*ip & 0xFF) {
    VM_SIMPLE(NOP)
    VM_SIMPLE(REF)
    VM_SIMPLE(REFVAR)
    VM_SIMPLE(COPYVAR)
    VM_SIMPLE(DEREF)
    VM_SIMPLE(DEREF_OFFSET)
    VM_BULK(DEREF_MULTIPLE)
    VM_SIMPLE(ASSIGN)
    VM_SIMPLE(ASSIGNPOP)
    VM_BULK(ASSIGN_MULTIPLE)
    VM_BULK(MEMCPY)
    VM_SIMPLE(USHR)
    VM_SIMPLE(SSHR)
    VM_SIMPLE(SHL)
    VM_SIMPLE(FTOI)
    VM_SIMPLE(ITOF)
    VM_SIMPLE(LITERAL)
    VM_SIMPLE(LITERAL_CHAR)
    VM_SIMPLE(PUSH_MULTIPLE)
    VM_SIMPLE(POP)
    VM_SIMPLE(POP_MULTIPLE)
    VM_SIMPLE(DUP)
    VM_SIMPLE(SWAP)
    VM_SIMPLE(LITERALF)
    VM_SIMPLE(VECTOR_ADD)
    VM_SIMPLE(VECTOR_SUB)
    VM_SIMPLE(VECTOR_MUL)
    VM_SIMPLE(VECTOR_CROSS)
    VM_SIMPLE(VECTOR_DOT3)
    VM_SIMPLE(VECTOR_MAG)
    VM_SIMPLE(VECTOR_NORM)
    VM_SIMPLE(VECTOR_TRANSFORM)
    VM_SIMPLE(NORMAL_TRANSFORM)
    VM_SIMPLE(MATMUL)
    VM_SIMPLE(MATTRANSLATE)
    VM_SIMPLE(MATSCALE)
    VM_SIMPLE(MATROTATE)
    VM_SIMPLE(MATIDENTITY)
    VM_SIMPLE(MATLOOKAT)
    VM_SIMPLE(MATBILLBOARD)
    VM_SIMPLE(FLOAT_INTERP2)
    VM_SIMPLE(FLOAT_INTERP4)
    VM_SIMPLE(VECTOR2_INTERP2)
    VM_SIMPLE(VECTOR2_INTERP4)
    VM_SIMPLE(VECTOR3_INTERP2)
    VM_SIMPLE(VECTOR3_INTERP4)
    VM_SIMPLE(INTADD)
    VM_SIMPLE(INTSUB)
    VM_SIMPLE(INTMUL)
    VM_SIMPLE(INTDIV)
    VM_SIMPLE(INTMOD)
    VM_SIMPLE(INTGTE)
    VM_SIMPLE(INTLTE)
    VM_SIMPLE(INTGT)
    VM_SIMPLE(INTLT)
    VM_SIMPLE(INTEQ)
    VM_SIMPLE(INTNEQ)
    VM_SIMPLE(INTAND)
    VM_SIMPLE(INTOR)
    VM_SIMPLE(INTXOR)
    VM_SIMPLE(LITERALINTADD)
    VM_SIMPLE(LITERALINTMULADD)
    VM_SIMPLE(LITERALINCREMENT)
    VM_SIMPLE(INTMULADD)
    VM_SIMPLE(FLOATADD)
    VM_SIMPLE(FLOATSUB)
    VM_SIMPLE(FLOATMUL)
    VM_SIMPLE(FLOATDIV)
    VM_SIMPLE(FLOATGTE)
    VM_SIMPLE(FLOATLTE)
    VM_SIMPLE(FLOATGT)
    VM_SIMPLE(FLOATLT)
    VM_SIMPLE(FLOATEQ)
    VM_SIMPLE(FLOATNEQ)

    VM_CASE(J) : VM_JUMP_TO(ip[1], count_jump);
    VM_CASE(JZ) : {
      if (*r.sp-- == 0) VM_JUMP_TO(ip[1], count_popped);
      ip += 2;
      goto count_popped;
    }
    VM_CASE(JNZ) : {
      if (*r.sp-- != 0) VM_JUMP_TO(ip[1], count_popped);
      ip += 2;
      goto count_popped;
    }
    VM_CASE(COPYVAR_LITERAL_INTLT_JZ) : {
      int64_t local;
      if (!localIndex(r, ip, local)) goto failed;
      if (r.stackBase[local] < ip[3]) {
        ip += 8;
        goto count_jump;
      }
      VM_JUMP_TO(ip[7], count_jump);
    }
    VM_CASE(CALL) : {
      if (returnStack.size() >= static_cast<size_t>(VM_MAX_CALL_DEPTH)) {
        vmsLog(manager, 'S', "Max levels of recursion (%d) reached", VM_MAX_CALL_DEPTH);
        goto failed_flag;
      }
      target = ip[1];
      if (static_cast<uint32_t>(target) > lastIndex) goto bad_jump;
      returnStack.push_back({static_cast<int32_t>(ip - codeBase), r.frameBase});
      r.frameBase = static_cast<int32_t>(r.sp - r.stackBase) + 1;
      ip = codeBase + target;
      // Calls count toward the time test too: a tree of calls can run for ever without a jump.
      goto count_jump;
    }
    VM_CASE(POP_MULTIPLE_RETURN) : {
      if (!moveTop<VMOP_POP_MULTIPLE_RETURN>(r, ip, -static_cast<int64_t>(ip[1]))) goto failed;
      goto do_return;
    }
    VM_CASE(RETURN) : {
      goto do_return;
    }
    VM_CASE(NATIVE) : {
      const uint32_t a = static_cast<uint32_t>(ip[1]);
      if (a >= r.memSize) {
        vmFailArea(this, a, static_cast<int32_t>(ip - codeBase));
        goto failed;
      }
      const int32_t id = r.mem[a];
      if (!manager || id < 0 || static_cast<size_t>(id) >= manager->natives.size()) {
        vmsLog(manager, 'S', "Invalid native function call (%d)\n", id);
        goto failed_flag;
      }
      const VMNativeFn fn = manager->natives[static_cast<size_t>(id)].fn;
      const bool checkTime = manager->natives[static_cast<size_t>(id)].checkTime;
      const int32_t at = static_cast<int32_t>(ip - codeBase);
      state->stackTop = r.sp;
      state->nativeOpIndex = at;
      fn(state);
      state->nativeOpIndex = 0;
      // The native may have allocated (memory moves) and has moved the stack top.
      r.mem = state->memBase;
      r.memSize = static_cast<uint32_t>(state->memSize);
      r.stackBase = state->stackBase;
      r.sp = state->stackTop;
      stackEnd = reinterpret_cast<uintptr_t>(r.stackBase) + sizeof(int32_t) * VM_STACK_WORDS;
      if (state->errorFlag) {
        vmsLog(manager, 'S', "Call to %s caused an error at %d\n", manager->natives[static_cast<size_t>(id)].signature.c_str(),
               at);
        goto failed;
      }
      ip += 2;
      if (!running) goto suspend;
      // A native that did a lot of work (vmChargeBulk) also costs a time test.
      if (limit && (checkTime || bulkWords >= VM_BULK_WORDS_PER_TIME_TEST)) goto time_test;
      VM_DISPATCH();
    }
    VM_CASE(STOREFUNC) : {
      state->stackTop = r.sp;
      const bool ok = storeFunction();
      r.sp = state->stackTop;
      if (!ok) goto failed;
      ip += 2;
      VM_DISPATCH();
    }
    VM_CASE(FINDNATIVE) : {
      state->stackTop = r.sp;
      const bool ok = findNative();
      r.sp = state->stackTop;
      if (!ok) goto failed;
      ip += 2;
      VM_DISPATCH();
    }
    VM_CASE(SETHEAPSIZE) : {
      // Memory exists already: this replaces it and fails the run (the old stack is gone).
      setHeapSize(ip[1]);
      state->errorFlag = 1;
      return true;
    }
    VM_CASE(VERSIONCHECK) : {
      if (ip[1] != VM_CODE_VERSION) {
        vmsLog(manager, 'S', "Code from wrong Vireluma version. Is 0x%08X, expecting 0x%08x\n",
               static_cast<unsigned>(ip[1]), static_cast<unsigned>(VM_CODE_VERSION));
        goto failed_flag;
      }
      ip += 2;
      VM_NEXT(0);
    }
    // Fused instructions (VMFused.h): their parts in order, then on after the run.
// A run whose parts all move the stack by fixed amounts makes one test for the tests of all its parts
// and of the instruction after it when they all pass, which is nearly always.
#define VM_FUSED_CASE(code, slots, ...)                                                        \
  case code:                                                                                   \
  op_fused_##code : {                                                                          \
    using Run = vmfused::Run##code;                                                            \
    bool tested = false;                                                                       \
    if constexpr ((slots) > kInlineFusedSlots) {                                               \
      const VMFusedResult done = vmFusedOutOfLine<Run>(r, ip);                                 \
      r.sp = done.sp;                                                                          \
      if (!done.ok) goto failed;                                                               \
    } else if constexpr (Run::kEffect != kVMVariableEffect) {                                  \
      tested = __builtin_expect(Run::staysInBlock(r, stackEnd), 1);                            \
      if (!(tested ? Run::execUntested(r, ip) : Run::exec(r, ip))) goto failed;                \
    } else {                                                                                   \
      if (!Run::exec(r, ip)) goto failed;                                                      \
    }                                                                                          \
    ip += 2 * (slots);                                                                         \
    if constexpr (vmFusedMovesBlocks(code))                                                    \
      if (__builtin_expect(bulkWords >= VM_BULK_WORDS_PER_TIME_TEST, 0)) goto time_test;       \
    if (tested) VM_NEXT(0);                                                                    \
    VM_NEXT(Run::kEffect);                                                                     \
  }
    VM_FUSED_RUNS(VM_FUSED_CASE)
#undef VM_FUSED_CASE

    // Private runs (run copy only; elsewhere their low bytes are no instruction). Their parts run
    // as a fused instruction's do; a closing JZ then jumps as the instruction does, with the test
    // before it made in the one test when that passes, and by dispatching the JZ slot otherwise.
#define VM_PRIVATE_CASE(code, slots, ...)                                                   \
  case code:                                                                                \
  op_private_##code : {                                                                     \
    using Private = vmfused::Private##code;                                                 \
    using Parts = Private::Parts;                                                           \
    if (__builtin_expect(!privateRuns, 0)) goto op_unimplemented;                           \
    if (__builtin_expect(Parts::staysInBlock(r, stackEnd), 1)) {                            \
      if (!Parts::execUntested(r, ip)) goto failed;                                         \
      ip += 2 * Parts::kSlots;                                                              \
      if constexpr (Private::kBranch) {                                                     \
        if (*r.sp-- == 0) VM_JUMP_TO(ip[1], count_jump);                                    \
        ip += 2;                                                                            \
        goto count_jump;                                                                    \
      }                                                                                     \
      VM_NEXT(0);                                                                           \
    }                                                                                       \
    if (!Parts::exec(r, ip)) goto failed;                                                   \
    ip += 2 * Parts::kSlots;                                                                \
    VM_DISPATCH();                                                                          \
  }
    VM_PRIVATE_RUNS(VM_PRIVATE_CASE)
#undef VM_PRIVATE_CASE

    default:
      goto op_unimplemented;
  }

op_unimplemented : {
  const int32_t at = static_cast<int32_t>(ip - codeBase);
  if (at >= codeWords)
    vmsLog(manager, 'S', "VM: Ran past the end of the code at op %d\n", at);
  else
    vmsLog(manager, 'S', "Op %d unimplemented\n", code[static_cast<size_t>(at)]);
  goto failed_flag;
}

do_return:
  if (returnStack.empty()) {
    state->stackTop = r.sp;
    timedOut = 0;
    return true;
  } else {
    const VMReturnEntry e = returnStack.back();
    returnStack.pop_back();
    r.frameBase = e.frameBase;
    ip = codeBase + e.opIndex + 2;
    // RETURN leaves the stack top alone; POP_MULTIPLE_RETURN has kept it inside the block.
    VM_NEXT(0);
  }

count_jump:
  if (__builtin_expect(--jumpsLeft < 0, 0)) goto time_test;
  VM_NEXT(0);
count_popped:
  if (__builtin_expect(--jumpsLeft < 0, 0)) goto time_test;
  VM_NEXT(-1);

// The time test after VM_TIME_CHECK_JUMPS jumps, a checkTime native or enough block moves.
time_test:
  bulkWords = 0;
  jumpsLeft = kJumpsBeforeTimeTest;
  if (limit && timeUp(this, limit, startTime)) {
    timedOutBit = true;
    goto suspend;
  }
  VM_DISPATCH();

suspend:
  returnStack.push_back({static_cast<int32_t>(ip - codeBase), r.frameBase});
  timedOut = timedOutBit ? 1 : 0;
  state->stackTop = r.sp;
  return false;

bad_jump:
  vmsLog(manager, 'S', "VM: Jump target %d out of bounds at op %d\n", target, static_cast<int32_t>(ip - codeBase));
  goto failed_flag;

stack_out_of_range:
  {
    // The code copy's word: a fused instruction is named by its first part, as in the unoptimised
    // code (the run copy's private codes are named by the code copy's word).
    const int32_t at = static_cast<int32_t>(ip - codeBase);
    vmFailStack(this, at, vmFusedFirstOpcode(static_cast<uint32_t>(code[static_cast<size_t>(at)])), ip[1]);
  }
  goto failed;

failed_flag:
  state->errorFlag = 1;
failed:
  state->stackTop = r.sp;
  return true;

#undef VM_DISPATCH
#undef VM_NEXT
#undef VM_CASE
#undef VM_SIMPLE
#undef VM_BULK
#undef VM_JUMP_TO
}

template bool CVMExec::runLoop<true>(int32_t, int32_t, uint32_t);
template bool CVMExec::runLoop<false>(int32_t, int32_t, uint32_t);
