// Fused instructions at run time: the same memory, stack, messages, "at op" positions and error
// flag as their parts run one by one, checked on the failures that matter and on many generated
// programs run with the optimiser on and off.
#include <random>

#include "VMTestSupport.h"
#include "platform/Clock.h"
#include "vm/VMFused.h"
#include "vm/VMOptimise.h"

namespace {

using namespace vmrunop;

// What one call of "V t()" leaves behind.
struct Outcome {
  bool finished = false;
  int errorFlag = 0;
  std::string messages;
  int64_t depth = 0;
  std::vector<int32_t> stack;
  std::vector<int32_t> memory;  // statics and the start of the stack block
  int fusedInCode = 0;
  int privateInRunCopy = 0;  // first slots of private runs in the run copy
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.finished == b.finished && a.errorFlag == b.errorFlag && a.messages == b.messages && a.depth == b.depth &&
         a.stack == b.stack && a.memory == b.memory;
}

class VMFusedRunTest : public VMTest {
protected:
  void TearDown() override {
    vmSetOptimiserEnabled(true);
    CVMExec::setDispatch(VMDispatch::ComputedGoto);
    VMTest::TearDown();
  }

  // Loads `words` and calls each function of `names` in turn; one outcome per call.
  std::vector<Outcome> runCalls(const std::vector<int32_t>& words, bool optimise, VMDispatch dispatch,
                                const std::vector<std::string>& names) {
    vmSetOptimiserEnabled(optimise);
    CVMExec::setDispatch(dispatch);
    lines().clear();
    VMState* s = vmCreate(words.data(), static_cast<int32_t>(words.size()));
    EXPECT_EQ(s->errorFlag, 0) << allLines();
    int fusedInCode = 0;
    int privateInRunCopy = 0;
    const CVMExec* exec = s->vmExec;
    for (int32_t i = 0; i < exec->codeWords; i += 2) {
      fusedInCode += exec->code[i] >= VM_FIRST_FUSED_CODE;
      privateInRunCopy += !exec->runCode.empty() && vmIsPrivateRunCode(exec->runCode[i] & 0xFF);
    }
    std::vector<Outcome> outcomes;
    for (const std::string& name : names) {
      Outcome o;
      o.finished = vmExecuteFunction(s, name.c_str(), 0);
      o.errorFlag = s->errorFlag;
      o.messages = allLines();
      lines().clear();
      o.depth = s->stackTop - s->stackBase;
      if (o.depth > 0 && o.depth < VM_STACK_WORDS) o.stack.assign(s->stackBase + 1, s->stackTop + 1);
      const int64_t stackWord = s->stackBase - s->memBase;
      o.memory.assign(s->memBase, s->memBase + stackWord + 512);
      o.fusedInCode = fusedInCode;
      o.privateInRunCopy = privateInRunCopy;
      outcomes.push_back(std::move(o));
    }
    vmDestroy(s);
    return outcomes;
  }
  Outcome runOnce(const std::vector<int32_t>& words, bool optimise, VMDispatch dispatch) {
    return runCalls(words, optimise, dispatch, {"V t()"})[0];
  }

  // Runs `words` unoptimised and optimised under both loops; all four must agree.
  Outcome expectSameWithAndWithoutOptimiser(const std::vector<int32_t>& words) {
    const Outcome plain = runOnce(words, false, VMDispatch::Switch);
    for (const VMDispatch d : {VMDispatch::Switch, VMDispatch::ComputedGoto}) {
      const Outcome fused = runOnce(words, true, d);
      EXPECT_TRUE(fused == plain) << "unoptimised:\n" << plain.messages << "optimised:\n" << fused.messages;
      if (d == VMDispatch::ComputedGoto) return fused;
    }
    return plain;
  }

  static std::vector<int32_t> assembled(const std::string& text) {
    std::string error;
    std::vector<int32_t> words = vmasm::assemble(text, &error);
    EXPECT_FALSE(words.empty()) << error;
    return words;
  }
  static std::vector<int32_t> body(const std::string& text) { return assembled(".func \"V t()\"\n" + text + "\n RETURN\n"); }
};

// A run that begins with PUSH_MULTIPLE (156) and a count that leaves the stack block fails before
// anything is written, naming PUSH_MULTIPLE and its own slot.
TEST_F(VMFusedRunTest, PushMultipleCountIsCheckedBeforeAnythingIsWritten) {
  std::string run156;
  const VMFusedRunInfo& run = kVMFusedRuns[156 - VM_FIRST_FUSED_CODE];
  for (int k = 0; k < run.slots; ++k) {
    run156.append(kVMOpcodes.rows[run.ops[k]].name);
    run156.append(k == 0 ? " 0x7FFFFFFF\n" : " 0\n");
  }
  struct Case {
    const char* prefix;
    const char* message;
  };
  for (const Case c : {Case{"", "at     0:   PUSH_MULTIPLE 0x7fffffff"}, Case{"LITERAL 9\n", "at     2:   PUSH_MULTIPLE 0x7fffffff"}}) {
    const Outcome o = expectSameWithAndWithoutOptimiser(body(c.prefix + run156));
    EXPECT_GE(o.fusedInCode, 1);
    EXPECT_EQ(o.errorFlag, 1);
    EXPECT_EQ(o.stack, (c.prefix[0] ? std::vector<int32_t>{9} : std::vector<int32_t>{}));
    EXPECT_NE(o.messages.find(c.message), std::string::npos) << o.messages;
  }
}

// Failures of later parts name their own slot; stack tests between the parts give the same message
// as the loop's test before each instruction.
TEST_F(VMFusedRunTest, FailuresInsideARunNameThePartsSlot) {
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      // COPYVAR DEREF_OFFSET (141): the load fails at code index 4.
      {"PUSH_MULTIPLE 1\n COPYVAR 0\n DEREF_OFFSET -1", "VM_CHECK_MEMORY_AREA: Out of bounds 0xFFFFFFFF at op 4"},
      // DEREF_MULTIPLE 3 two words below the end inside run 172: two words pushed, the third fails.
      {"REFVAR 0\n DEREF_MULTIPLE 0x7FFFFFFF\n COPYVAR 0", "Stack pointer out of range at     2:  DEREF_MULTIPLE"},
      // REFVAR COPYVAR COPYVAR (176) at the top of a full stack: the third part's test fails.
      {"PUSH_MULTIPLE 0x1FFFFE\n REFVAR 0\n COPYVAR 0\n COPYVAR 0", "Stack pointer out of range at     6:         COPYVAR"},
      // POP on an empty stack, then DUP DEREF (235): the test before the fused instruction names DUP.
      {"POP\n DUP\n DEREF", "Stack pointer out of range at     2:             DUP"},
      // VECTOR_ADD ASSIGN_MULTIPLE POP (163) below the bottom of the stack.
      {"LITERAL 1\n VECTOR_ADD\n ASSIGN_MULTIPLE 1\n POP", "Stack pointer out of range at     4: ASSIGN_MULTIPLE"},
      // REFVAR REFVAR (170) whose second part leaves the block: the test after the run names the next slot.
      {"PUSH_MULTIPLE 0x1FFFFE\n REFVAR 0\n REFVAR 0\n LITERAL 1", "Stack pointer out of range at     6:         LITERAL"},
      // POP REFVAR REFVAR (222) moves down, then up: leaving the top after the run, the bottom inside it.
      {"PUSH_MULTIPLE 0x1FFFFF\n POP\n REFVAR 0\n REFVAR 0\n LITERAL 1", "Stack pointer out of range at     8:         LITERAL"},
      {"POP\n REFVAR 0\n REFVAR 0\n LITERAL 1", "Stack pointer out of range at     2:          REFVAR"},
      // VECTOR_MUL VECTOR_ADD (180) whose last part leaves the bottom of the block.
      {"PUSH_MULTIPLE 3\n VECTOR_MUL\n VECTOR_ADD\n LITERAL 1", "Stack pointer out of range at     6:         LITERAL"},
      // ASSIGNPOP REFVAR (142) storing outside memory.
      {"LITERAL -4\n LITERAL 1\n ASSIGNPOP\n REFVAR 0", "VM_ASSIGN: Out of bounds 0xFFFFFFFC at op 4"},
      // LITERALINTADD DEREF_MULTIPLE (151): the count check of the part.
      {"LITERAL 0\n LITERALINTADD -2\n DEREF_MULTIPLE 4", "VM_CHECK_MEMORY_AREA: Out of bounds 0xFFFFFFFE at op 4"},
      // COPYVAR with a local outside the stack block inside run 138.
      {"REFVAR 0\n COPYVAR -7", "VM: Local -7 outside the stack at op 2"},
      // MEMCPY inside run 158's beginning is an ordinary instruction; run 170 before it.
      {"REFVAR 0\n REFVAR 0\n MEMCPY 0x7FFFFFFF", "VM_MEMCPY: Out of bounds memcpy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Outcome o = expectSameWithAndWithoutOptimiser(body(c.program));
    EXPECT_GE(o.fusedInCode, 1);
    EXPECT_EQ(o.errorFlag, 1);
    EXPECT_NE(o.messages.find(c.message), std::string::npos) << o.messages;
  }
}

// The fixed stack moves the fused instructions rely on to test a stretch of parts at once are the
// moves the instructions make.
TEST_F(VMFusedRunTest, FixedStackEffectsAreTheInstructionsOwn) {
  vmSetOptimiserEnabled(false);
  std::vector<bool> seen(256, false);
  int fixedOps = 0;
  for (const VMFusedRunInfo& run : kVMFusedRuns) {
    for (int k = 0; k < run.slots; ++k) {
      const int op = run.ops[k];
      if (seen[op] || vmStackEffect(op) == kVMVariableEffect) continue;
      seen[op] = true;
      ++fixedOps;
      lines().clear();
      std::string text = "PUSH_MULTIPLE 20\n";
      text.append(kVMOpcodes.rows[op].name);
      const std::vector<int32_t> words = body(text);
      VMState* s = vmCreate(words.data(), static_cast<int32_t>(words.size()));
      vmExecuteFunction(s, "V t()", 0);
      EXPECT_EQ(s->errorFlag, 0) << kVMOpcodes.rows[op].name << allLines();
      EXPECT_EQ(s->stackTop - s->stackBase, 20 + vmStackEffect(op)) << kVMOpcodes.rows[op].name;
      vmDestroy(s);
    }
  }
  EXPECT_EQ(fixedOps, 38);  // all but DEREF_MULTIPLE, ASSIGN_MULTIPLE, PUSH_MULTIPLE, POP_MULTIPLE
}

// The run copy: private runs where whole opcode words match, their other slots untouched; other
// opcode words with a private run's low byte blanked; refused when a jump names an odd code index.
TEST_F(VMFusedRunTest, RunCopyCarriesThePrivateRuns) {
  const int32_t literalWithHighBits = 0x100 | LITERAL;
  std::vector<int32_t> code = {LITERAL, 3,  INTXOR, 0,  COPYVAR, 0,    COPYVAR, 1, INTLT,  0, JZ, 0,
                               48,      7,  0x130,  9,  literalWithHighBits, 2, INTADD, 0, LITERAL, 48};
  std::vector<int32_t> run = code;
  run.resize(code.size() + 8, VM_RUN_COPY_BLANK);
  ASSERT_TRUE(vmPlanRunCopy(run.data(), static_cast<int32_t>(code.size())));
  const std::vector<int32_t> expected = {53, 3, INTXOR, 0, 88, 0, COPYVAR, 1, INTLT, 0, JZ, 0,
                                         VM_RUN_COPY_BLANK, 7, VM_RUN_COPY_BLANK, 9, literalWithHighBits, 2,
                                         INTADD, 0, LITERAL, 48};
  EXPECT_EQ(std::vector<int32_t>(run.begin(), run.begin() + static_cast<int64_t>(code.size())), expected);

  // Fused instructions match as their parts, whole: COPYVAR with LITERAL INTLT (206), or COPYVAR
  // LITERAL INTLT (171), then JZ is run 94; LITERAL INTXOR whose LITERAL is inside run 160 is no run.
  struct Fused {
    std::vector<int32_t> code;
    int32_t first;
  };
  const Fused fused[] = {
      {{COPYVAR, -1, 206, 2, NOP, 0, JZ, 0}, 94},
      {{171, -1, NOP, 2, NOP, 0, JZ, 0}, 94},
      {{160, 1, NOP, 5, INTXOR, 0, RETURN, 0}, 160},
  };
  for (const Fused& f : fused) {
    std::vector<int32_t> copy = f.code;
    ASSERT_TRUE(vmPlanRunCopy(copy.data(), static_cast<int32_t>(copy.size())));
    std::vector<int32_t> want = f.code;
    want[0] = f.first;
    EXPECT_EQ(copy, want);
  }

  for (const int32_t jump : {J, JZ, JNZ, CALL}) {
    std::vector<int32_t> odd = {LITERAL, 3, INTXOR, 0, jump, 3, RETURN, 0};
    const std::vector<int32_t> before = odd;
    EXPECT_FALSE(vmPlanRunCopy(odd.data(), static_cast<int32_t>(odd.size()))) << jump;
    EXPECT_EQ(odd, before);
  }
}

// Private runs give what their parts give: the parts' own failures and slots, the stack tests
// between them and after the run, a jump into the middle, and the message of a word that only
// shares a private run's low byte.
TEST_F(VMFusedRunTest, PrivateRunsFailAsTheirParts) {
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"PUSH_MULTIPLE 0x1FFFFE\n COPYVAR 0\n COPYVAR 0\n INTLT\n JZ e\ne:\n LITERAL 1",
       "Stack pointer out of range at     6:           INTLT"},
      {"PUSH_MULTIPLE 0x1FFFFF\n COPYVAR 0\n COPYVAR 0\n INTLT\n JZ e\ne:\n LITERAL 1",
       "Stack pointer out of range at     4:         COPYVAR"},
      {"COPYVAR 0\n COPYVAR -9\n INTGTE\n JZ e\ne:\n LITERAL 1", "VM: Local -9 outside the stack at op 2"},
      {"PUSH_MULTIPLE 1\n COPYVAR 0\n COPYVAR 0\n INTNEQ\n JZ 0x7FFFFFF0", "VM: Jump target 2147483632 out of bounds at op 8"},
      {"PUSH_MULTIPLE 0x1FFFFF\n LITERAL 2\n SHL\n LITERAL 1", "Stack pointer out of range at     4:             SHL"},
      {"LITERAL 1\n LITERAL 2\n INTSUB\n POP\n POP\n LITERAL 3", "Stack pointer out of range at    10:         LITERAL"},
      {"J m\n LITERAL 3\nm:\n INTMUL\n LITERAL 1", "Stack pointer out of range at     6:         LITERAL"},
      // COPYVAR, then LITERAL INTLT (206), then JZ: the fused part's test and the jump's target.
      {"PUSH_MULTIPLE 0x1FFFFE\n COPYVAR 0\n LITERAL 2\n INTLT\n JZ e\ne:\n LITERAL 1",
       "Stack pointer out of range at     6:           INTLT"},
      {"COPYVAR 0\n LITERAL 0x80000000\n INTLT\n JZ 0x7FFFFFF0", "VM: Jump target 2147483632 out of bounds at op 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Outcome o = expectSameWithAndWithoutOptimiser(body(c.program));
    EXPECT_GE(o.privateInRunCopy, 1);
    EXPECT_EQ(o.errorFlag, 1);
    EXPECT_NE(o.messages.find(c.message), std::string::npos) << o.messages;
  }
  for (const int32_t word : {48, 0x130}) {
    vmasm::Builder b;
    b.function("V t()");
    b.op(LITERAL, 1);
    b.op(INTADD);
    b.op(word, 0);
    b.op(RETURN);
    std::string error;
    const Outcome o = expectSameWithAndWithoutOptimiser(b.build(&error));
    EXPECT_EQ(o.errorFlag, 1);
    EXPECT_NE(o.messages.find("Op " + std::to_string(word) + " unimplemented"), std::string::npos) << o.messages;
  }
}

// A loop whose test is a private run is suspended by the time limit at the jump's target and
// resumed there, as the unoptimised loop is.
TEST_F(VMFusedRunTest, PrivateLoopTestCountsItsJump) {
  // Each round moves the clock on by 1 ms.
  const std::vector<int32_t> words = assembled(
      ".native tick \"V tick(I)\"\n.func \"V t()\"\n"
      " PUSH_MULTIPLE 2\n REFVAR 0\n LITERAL 0\n ASSIGNPOP\n REFVAR 1\n LITERAL 30000\n ASSIGNPOP\n"
      "loop:\n COPYVAR 0\n COPYVAR 1\n INTLT\n JZ done\n LITERAL 1\n NATIVE tick\n REFVAR 0\n LITERALINCREMENT 1\n"
      " J loop\ndone:\n COPYVAR 0\n LITERAL 7\n INTXOR\n RETURN\n");
  std::vector<std::pair<int32_t, int32_t>> seen;
  for (const bool optimise : {false, true}) {
    FakeClock clock(1000);
    setTestClock(&clock);
    vmSetOptimiserEnabled(optimise);
    VMState* s = vmCreate(words.data(), static_cast<int32_t>(words.size()));
    ASSERT_EQ(s->errorFlag, 0) << allLines();
    EXPECT_FALSE(vmExecuteFunction(s, "V t()", 50));
    const int32_t resumeAt = s->vmExec->returnStack.back().opIndex;
    int resumes = 0;
    while (!vmResume(s, 50)) ++resumes;
    EXPECT_EQ(s->errorFlag, 0) << allLines();
    EXPECT_EQ(s->stackTop[0], 30000 ^ 7);
    seen.emplace_back(resumeAt, resumes);
    vmDestroy(s);
    setTestClock(nullptr);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_GT(seen[0].second, 0);
}

// Every instruction with a fixed stack move, run at the edge of the stack block so that it just
// leaves it: the run ends with the stack message at the next instruction, as the loop's test
// before each instruction gives, whichever side was left and whichever dispatch runs it.
TEST_F(VMFusedRunTest, LeavingTheStackBlockIsCaughtAfterEveryFixedMove) {
  vmSetOptimiserEnabled(false);
  int tested = 0;
  for (int op = 0; op < 256; ++op) {
    // ASSIGN keeps the address under its value, so it cannot leave the bottom without reading below it.
    const int move = vmIsInstruction(op) && op != VMOP_ASSIGN ? vmStackEffect(op) : 0;
    if (move == 0 || move == kVMVariableEffect) continue;
    ++tested;
    // Up: the top at the last word of the block; down: exactly the words the instruction pops.
    const int32_t depth = move > 0 ? VM_STACK_WORDS - 1 : -move - 1;
    const char* name = kVMOpcodes.rows[op].name;
    const std::string text = "PUSH_MULTIPLE " + std::to_string(depth) + "\n" + name + "\nLITERAL 1";
    const std::vector<int32_t> words = body(text);
    for (const VMDispatch dispatch : {VMDispatch::Switch, VMDispatch::ComputedGoto}) {
      const Outcome o = runCalls(words, false, dispatch, {"V t()"})[0];
      EXPECT_EQ(o.errorFlag, 1) << name;
      EXPECT_NE(o.messages.find("Stack pointer out of range at     4:         LITERAL"), std::string::npos)
          << name << ": " << o.messages;
    }
  }
  EXPECT_EQ(tested, 61);
}

// A program of odd length whose start-up jump's operand is rewritten as the last slot of a run: the
// start-up run still begins with the jump as loaded.
TEST_F(VMFusedRunTest, OddLengthProgramStartsAsLoaded) {
  std::vector<int32_t> words = {VMOP_RETURN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0: RETURN, NOPs
                                VMOP_SETHEAPSIZE, 4, VMOP_LITERAL, 0, VMOP_LITERAL, 7, VMOP_ASSIGNPOP, 0,
                                VMOP_RETURN, 0,                                 // 12: the start-up block
                                REFVAR, VMOP_J, 12};                           // slot 11 REFVAR, slot 12 "COPYVAR"
  for (const bool optimise : {false, true}) {
    vmSetOptimiserEnabled(optimise);
    lines().clear();
    VMState* s = vmCreate(words.data(), static_cast<int32_t>(words.size()));
    EXPECT_EQ(s->errorFlag, 0) << allLines();
    ASSERT_NE(s->memBase, nullptr);
    EXPECT_EQ(s->memBase[0], 7);
    EXPECT_EQ(s->vmExec->code[22], optimise ? 138 : REFVAR);
    vmDestroy(s);
  }
}

// A run in the start-up block before SETHEAPSIZE fails as its first part does.
TEST_F(VMFusedRunTest, RunBeforeTheHeapExistsFailsAsItsFirstPart) {
  const std::vector<int32_t> words = assembled(".raw\nstart:\n REFVAR 0\n COPYVAR 0\n SETHEAPSIZE 0\n RETURN\n J start\n");
  std::string messages[2];
  for (const bool optimise : {false, true}) {
    vmSetOptimiserEnabled(optimise);
    lines().clear();
    VMState* s = vmCreate(words.data(), static_cast<int32_t>(words.size()));
    EXPECT_EQ(s->errorFlag, 1);
    EXPECT_EQ(s->vmExec->code[0], optimise ? 138 : REFVAR);
    messages[optimise] = allLines();
    vmDestroy(s);
  }
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_NE(messages[1].find("VM: REFVAR before SETHEAPSIZE at op 0"), std::string::npos) << messages[1];
}

// A fused code found in a loaded program runs as its parts.
TEST_F(VMFusedRunTest, FusedCodeInALoadedProgramRunsItsParts) {
  const Outcome o = expectSameWithAndWithoutOptimiser(body("LITERAL 3\n .word 235 0\n .word 0 0"));
  EXPECT_EQ(o.stack, (std::vector<int32_t>{3, 3}));  // memory word 3 is stack word 2 here
  EXPECT_EQ(o.errorFlag, 0);
}

// Operands that make the parts mostly succeed, sometimes fail, each kind in its own range.
int32_t operandFor(int op, std::mt19937& rng) {
  auto in = [&](int64_t lo, int64_t hi) {
    return static_cast<int32_t>(lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)));
  };
  const bool wild = rng() % 40 == 0;
  switch (op) {
    case REFVAR:
    case COPYVAR:
      return wild ? in(-9, 60) : in(-1, 11);
    case REF:
      return in(0, 63);
    case DEREF_OFFSET:
      return wild ? in(-3, 0x7FFFFFFF) : in(-2, 20);
    case DEREF_MULTIPLE:
    case ASSIGN_MULTIPLE:
    case MEMCPY:
      return wild ? (rng() % 2 ? 0x7FFFFFF0 : in(-2, 80)) : in(0, 4);
    case PUSH_MULTIPLE:
    case POP_MULTIPLE:
      return wild ? (rng() % 2 ? 0x7FFFFFFF : in(-3, 0x1FFFFF)) : in(0, 3);
    case LITERAL:
      return wild ? static_cast<int32_t>(rng()) : in(0, 70);
    case LITERALF:
      return rng() % 3 ? std::bit_cast<int32_t>(static_cast<float>(in(-300, 300)) / 100.0f) : in(0, 70);
    case LITERALINTADD:
      return in(-2, 6);
    case LITERALINTMULADD:
      return in(0, 3);
    case LITERALINCREMENT:
      return in(-2, 3);
    default:
      return wild ? static_cast<int32_t>(rng()) : 0;  // ignored
  }
}

// Programs built from run fragments (whole runs, their beginnings, with a jump into the middle now
// and then), run with and without the optimiser: everything must agree.
TEST_F(VMFusedRunTest, GeneratedProgramsAgreeWithAndWithoutOptimiser) {
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  int cleanCalls = 0, fusedPrograms = 0, privatePrograms = 0;
  constexpr int kPrograms = 250, kFunctions = 8;
  for (int program = 0; program < kPrograms; ++program) {
    vmasm::Builder b;
    std::vector<int32_t> statics(64);
    for (int32_t& w : statics) w = pick(3) ? pick(72) : std::bit_cast<int32_t>(static_cast<float>(pick(200)) / 50.0f);
    b.data("s", statics);
    std::vector<std::string> names;
    for (int fn = 0; fn < kFunctions; ++fn) {
      names.push_back("V t" + std::to_string(fn) + "()");
      b.function(names.back());
      b.op(VMOP_PUSH_MULTIPLE, 12);
      for (int k = 0; k < 12; ++k) {  // locals: addresses of statics and locals, small ints, floats
        b.op(VMOP_REFVAR, k);
        const int kind = pick(3);
        if (kind == 0)
          b.op(VMOP_REFVAR, pick(12));
        else
          b.op(VMOP_LITERAL, kind == 1 ? pick(64) : std::bit_cast<int32_t>(static_cast<float>(pick(100)) / 25.0f));
        b.op(VMOP_ASSIGNPOP);
      }
      const int fragments = 1 + pick(4);
      for (int f = 0; f < fragments; ++f) {
        if (pick(3) == 0) b.op(VMOP_POP_MULTIPLE, pick(10));  // or less, to run off the bottom now and then
        for (int k = pick(7); k > 0; --k) {                    // something to pop
          if (pick(2))
            b.op(VMOP_COPYVAR, pick(12));
          else
            b.op(VMOP_REFVAR, pick(12));
        }
        // A fused run, or a private run of the run copy (whose JZ skips forward over the fragment).
        const bool privateRun = pick(3) == 0;
        const VMFusedRunInfo& fusedRun = kVMFusedRuns[pick(VM_FUSED_RUN_COUNT)];
        const VMPrivateRunInfo& shortRun = kVMPrivateRuns[pick(std::size(kVMPrivateRuns))];
        const int slots = privateRun ? shortRun.slots : fusedRun.slots;
        const uint8_t* ops = privateRun ? shortRun.ops : fusedRun.ops;
        const int length = pick(5) == 0 ? 1 + pick(slots) : slots;
        const int jumpTo = pick(6) == 0 ? 1 + pick(length) : -1;
        std::string label = std::to_string(fn * 10 + f);
        label.append("L");
        if (jumpTo >= 0) b.opLabel(VMOP_J, label);
        const std::string skip = label + "S";
        for (int k = 0; k < length; ++k) {
          if (k == jumpTo) b.label(label);
          if (ops[k] == VMOP_JZ)
            b.opLabel(VMOP_JZ, skip);
          else
            b.op(ops[k], operandFor(ops[k], rng));
        }
        if (jumpTo == length) b.label(label);
        if (privateRun) {
          b.op(VMOP_LITERAL, 5);
          b.label(skip);
        }
      }
      b.op(VMOP_RETURN);
    }
    std::string error;
    const std::vector<int32_t> words = b.build(&error);
    ASSERT_FALSE(words.empty()) << error;

    const std::vector<Outcome> plain = runCalls(words, false, VMDispatch::Switch, names);
    const std::vector<Outcome> fused =
        runCalls(words, true, program % 2 ? VMDispatch::Switch : VMDispatch::ComputedGoto, names);
    for (int fn = 0; fn < kFunctions; ++fn) {
      ASSERT_TRUE(fused[fn] == plain[fn]) << "program " << program << ", " << names[fn] << "\n"
                                          << vmasm::disassemble(words) << "unoptimised:\n"
                                          << plain[fn].messages << "optimised:\n"
                                          << fused[fn].messages;
      cleanCalls += plain[fn].messages.find("\nS") == std::string::npos;
    }
    fusedPrograms += fused[0].fusedInCode > 0;
    privatePrograms += fused[0].privateInRunCopy > 0;
  }
  // The programs do exercise the fused and private paths, both to the end and into failures.
  EXPECT_EQ(fusedPrograms, kPrograms);
  EXPECT_GT(privatePrograms, kPrograms * 3 / 4);
  EXPECT_GT(cleanCalls, kPrograms * kFunctions / 10);
  EXPECT_LT(cleanCalls, kPrograms * kFunctions * 9 / 10);
}

}  // namespace
