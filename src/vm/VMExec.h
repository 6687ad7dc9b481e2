// One loaded scene program: its code copy, memory, function table and interpreter state.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vm/VMMemMgr.h"
#include "vm/VMState.h"

class CVMManager;

struct VMReturnEntry {
  int32_t opIndex;    // the CALL's code index, or where a suspended run resumes
  int32_t frameBase;  // the frame base to restore
};

// Words after the code that hold a harmless instruction, so that an operand read or a fused
// instruction near the end never leaves the array; running into them ends the run.
constexpr int32_t VM_CODE_PAD_WORDS = 2 * 133 + 4;
// Low byte of the pad words: a code that is no instruction.
constexpr int32_t VM_CODE_PAD_OPCODE = 4;

// Block moves of this many words in all cost a run a time test, like VM_TIME_CHECK_JUMPS jumps.
constexpr int64_t VM_BULK_WORDS_PER_TIME_TEST = 0x40000;

enum class VMDispatch { Switch, ComputedGoto };

class CVMExec {
public:
  CVMExec(CVMManager* manager, const int32_t* words, int32_t wordCount);
  ~CVMExec();
  CVMExec(const CVMExec&) = delete;
  CVMExec& operator=(const CVMExec&) = delete;

  bool run(int32_t frameBase, int32_t entry, uint32_t timeLimitMs);
  bool start(int32_t frameBase, int32_t entry, uint32_t timeLimitMs);
  bool executeFunction(const std::string& name, const int32_t* args, int32_t argCount, uint32_t timeLimitMs);
  bool resume(uint32_t timeLimitMs);
  bool hasFunction(const std::string& name) const { return functions.count(name) != 0; }
  std::string stackTrace() const;

  bool storeFunction();  // false: the run must end
  bool findNative();
  void setHeapSize(int32_t staticWords);
  void optimise();

  int32_t vmalloc(int32_t words);
  bool vfree(int32_t address);
  bool vcheck(int32_t first, int32_t last);

  // Which dispatch loop run() uses (process-wide; both are always built).
  static void setDispatch(VMDispatch dispatch);
  static VMDispatch dispatch();

  CVMManager* manager;
  VMState* state;
  std::unique_ptr<CVMMemMgr> memMgr;
  uint8_t running = 0;
  uint8_t timedOut = 0;
  std::vector<int32_t> code;  // codeWords words, then VM_CODE_PAD_WORDS pad words
  // The copy an optimised program runs from when a run begins at an even code index (VMFused.h,
  // vmPlanRunCopy); empty when there is none.
  std::vector<int32_t> runCode;
  int32_t codeWords = 0;
  std::vector<VMReturnEntry> returnStack;
  std::map<std::string, int32_t> functions;

  // Guards against re-entry and destruction under the interpreter (a native that runs or destroys
  // its own program).
  int32_t busy = 0;
  bool destroyPending = false;
  // Words moved by large block moves since the last time test of the current run (vmChargeBulk).
  int64_t bulkWords = 0;
  // Start tick and time limit (ms, 0 = none) of the latest run, for natives that test the clock.
  uint32_t runStartTick = 0;
  uint32_t runLimitMs = 0;
  // The clock as run() read it for the allowance, for the run loop's start (one reading per run).
  uint32_t startTick = 0;
  bool startTickTaken = false;
  // The latest run ended suspended because the allowance or a stop request cut it short.
  bool cutShort = false;

private:
  template <bool kGoto>
  bool runLoop(int32_t frameBase, int32_t entry, uint32_t timeLimitMs);
  // Runs the part of the start-up block before SETHEAPSIZE; see VMRun.cpp.
  int runWithoutMemory(int32_t& frameBase, int32_t& pc, uint32_t timeLimitMs, uint32_t startTime, int32_t& jumpsLeft);
  void rebaseState();
  // Charges the memory manager's last vmalloc or vfree against the run's time.
  void chargeMemoryWork();
  // Pops a closed text (first character on top) from the stack; false when the stack runs out.
  bool popText(std::string& text, bool& tooLong);
  bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::unique_ptr<VMState> ownedState_;
};
