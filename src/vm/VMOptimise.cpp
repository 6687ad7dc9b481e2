// The peephole optimiser. Two linear passes over the code copy:
//
// 1. Targets: every slot whose whole opcode word is CALL, J, JZ or JNZ and whose operand word lies
//    inside the code flags code index t = operand (unsigned) when 0 < t < codeWords. Slot i is
//    flagged when code index 2i is; a flagged slot never takes part in a run, so a jump into the
//    middle of a run keeps the run unfused (code index 0 is never flagged).
// 2. Rewriting, slot by slot: the run that applies at slot i (below) becomes its fused code in slot i
//    and NOP in its other slots; operands stay.
//
// The matching rule. The runs form a prefix tree whose branch points are the empty sequence, every
// run, and every common beginning of two runs after which they go on differently; between two branch
// points lies one continuation of one or more opcodes. From the empty sequence the matcher follows
// the one continuation (they begin with different opcodes) whose slots all match: inside the code,
// not flagged, whole opcode word equal. It never goes back. Where it stops, the run ending at that
// branch point applies, if one does. This is the longest matching run except at the one branch point
// that is no run but lies beyond one: REFVAR REFVAR (170) continued by the 11-slot common beginning of
// runs 158 and 232; when all 11 slots match and neither run goes on, nothing is rewritten.
//
// The tree is compiled into static tables: a branch point's continuations are found by opcode in one
// lookup, and the continuation's remaining opcodes are compared in order.
#include "vm/VMOptimise.h"

#include <atomic>
#include <vector>

#include "vm/VMExec.h"
#include "vm/VMFused.h"

namespace {

std::atomic<bool> g_enabled{true};

// The opcodes that occur in runs, numbered 1..count; 0 for every other byte.
struct OpClasses {
  uint8_t of[256];
  int count;
};
constexpr OpClasses kClasses = [] {
  OpClasses c{};
  for (const VMFusedRunInfo& run : kVMFusedRuns)
    for (int k = 0; k < run.slots; ++k)
      if (!c.of[run.ops[k]]) c.of[run.ops[k]] = static_cast<uint8_t>(++c.count);
  return c;
}();
constexpr int kClassCount = 42;
static_assert(kClasses.count == kClassCount, "opcodes used by runs");

constexpr int kTotalOps = [] {
  int n = 0;
  for (const VMFusedRunInfo& run : kVMFusedRuns) n += run.slots;
  return n;
}();

constexpr int kMaxBranchPoints = 2 * VM_FUSED_RUN_COUNT + 1;

// The compiled prefix tree.
struct Matcher {
  struct Continuation {
    uint16_t first;  // its opcodes are ops[first .. first + length)
    uint16_t length;
    uint16_t to;     // the branch point at its end
  };
  uint16_t continuation[kMaxBranchPoints][kClassCount + 1];  // by first opcode's class: 1 + index, 0 none
  uint8_t runCode[kMaxBranchPoints];                         // the run ending at a branch point, 0 none
  Continuation continuations[kMaxBranchPoints];
  uint8_t ops[kTotalOps];
  int branchPoints;
  int continuationCount;
  int opCount;
};

constexpr Matcher buildMatcher() {
  // The plain prefix tree: one node per distinct run beginning.
  struct Tree {
    uint16_t child[kTotalOps + 1][kClassCount + 1];
    uint8_t op[kTotalOps + 1];
    uint8_t runCode[kTotalOps + 1];
    uint8_t children[kTotalOps + 1];
    int nodes;
  };
  Tree t{};
  t.nodes = 1;
  for (const VMFusedRunInfo& run : kVMFusedRuns) {
    int node = 0;
    for (int k = 0; k < run.slots; ++k) {
      const int c = kClasses.of[run.ops[k]];
      if (!t.child[node][c]) {
        t.op[t.nodes] = run.ops[k];
        t.child[node][c] = static_cast<uint16_t>(t.nodes++);
        ++t.children[node];
      }
      node = t.child[node][c];
    }
    t.runCode[node] = run.code;
  }

  // Branch points and the continuations between them, depth first from the empty sequence.
  Matcher m{};
  int pendingNode[kMaxBranchPoints] = {};
  int pendingPoint[kMaxBranchPoints] = {};
  int pending = 0;
  pendingNode[pending] = 0;
  pendingPoint[pending++] = 0;
  m.branchPoints = 1;
  while (pending > 0) {
    --pending;
    const int node = pendingNode[pending], point = pendingPoint[pending];
    m.runCode[point] = t.runCode[node];
    for (int c = 1; c <= kClassCount; ++c) {
      int next = t.child[node][c];
      if (!next) continue;
      Matcher::Continuation& cont = m.continuations[m.continuationCount];
      cont.first = static_cast<uint16_t>(m.opCount);
      m.ops[m.opCount++] = t.op[next];
      // Follow the single path until the next branch point.
      while (!t.runCode[next] && t.children[next] == 1) {
        for (int d = 1; d <= kClassCount; ++d)
          if (t.child[next][d]) {
            next = t.child[next][d];
            break;
          }
        m.ops[m.opCount++] = t.op[next];
      }
      cont.length = static_cast<uint16_t>(m.opCount - cont.first);
      cont.to = static_cast<uint16_t>(m.branchPoints);
      m.continuation[point][c] = static_cast<uint16_t>(++m.continuationCount);
      pendingNode[pending] = next;
      pendingPoint[pending++] = m.branchPoints++;
    }
  }
  return m;
}

constexpr Matcher kMatcher = buildMatcher();
static_assert(kMatcher.branchPoints == kMatcher.continuationCount + 1, "a tree");

// The fused code that applies at `slot`, or 0.
int matchAt(const int32_t* code, int64_t codeWords, const uint8_t* flags, int64_t slot) {
  int point = 0;
  int64_t at = slot;  // the slot after the branch point reached
  for (;;) {
    const int64_t word = 2 * at;
    if (word >= codeWords || flags[word]) break;
    const uint32_t opcode = static_cast<uint32_t>(code[word]);
    if (opcode > 255) break;
    const int index = kMatcher.continuation[point][kClasses.of[opcode]];
    if (!index) break;
    const Matcher::Continuation& cont = kMatcher.continuations[index - 1];
    if (2 * (at + cont.length - 1) >= codeWords) break;
    bool all = true;
    for (int k = 1; k < cont.length && all; ++k) {
      const int64_t w = 2 * (at + k);
      all = !flags[w] && static_cast<uint32_t>(code[w]) == kMatcher.ops[cont.first + k];
    }
    if (!all) break;
    point = cont.to;
    at += cont.length;
  }
  return kMatcher.runCode[point];
}

}  // namespace

void vmOptimiseCode(int32_t* code, int32_t codeWords) {
  if (!code || codeWords <= 0) return;
  const int64_t words = codeWords;
  std::vector<uint8_t> flags(static_cast<size_t>(words), 0);
  for (int64_t i = 0; i + 1 < words; i += 2) {
    switch (static_cast<uint32_t>(code[i])) {
      case VMOP_CALL:
      case VMOP_J:
      case VMOP_JZ:
      case VMOP_JNZ: {
        const uint32_t target = static_cast<uint32_t>(code[i + 1]);
        if (target > 0 && target < static_cast<uint32_t>(words)) flags[target] = 1;
        break;
      }
      default:
        break;
    }
  }
  for (int64_t slot = 0; 2 * slot < words;) {
    const int fused = matchAt(code, words, flags.data(), slot);
    if (!fused) {
      ++slot;
      continue;
    }
    const int slots = kVMFusedRuns[fused - VM_FIRST_FUSED_CODE].slots;
    code[2 * slot] = fused;
    for (int k = 1; k < slots; ++k) code[2 * (slot + k)] = VMOP_NOP;
    // The NOPs just written begin no run, so the scan goes on after the run.
    slot += slots;
  }
}

void vmSetOptimiserEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool vmOptimiserEnabled() { return g_enabled.load(std::memory_order_relaxed); }

void CVMExec::optimise() {
  if (vmOptimiserEnabled()) vmOptimiseCode(code.data(), codeWords);
}

bool vmPlanRunCopy(int32_t* runCode, int32_t codeWords) {
  if (!runCode || codeWords <= 0) return false;
  // The interpreter dispatches on the low byte; the pad words after the code hold every operand an
  // opcode word near the end can name.
  for (int64_t i = 0; i < codeWords; i += 2) {
    int64_t targetAt = -1;
    switch (runCode[i] & 0xFF) {
      case VMOP_CALL:
      case VMOP_J:
      case VMOP_JZ:
      case VMOP_JNZ:
        targetAt = i + 1;
        break;
      case VMOP_COPYVAR_LITERAL_INTLT_JZ:
        targetAt = i + 7;
        break;
      default:
        break;
    }
    if (targetAt >= 0 && (runCode[targetAt] & 1)) return false;
  }
  // The instruction in each slot, a fused code standing for its parts; and where instructions begin.
  const int64_t slotCount = (static_cast<int64_t>(codeWords) + 1) / 2;
  std::vector<int32_t> ops(static_cast<size_t>(slotCount));
  std::vector<uint8_t> starts(static_cast<size_t>(slotCount) + 1, 1);
  for (int64_t slot = 0; slot < slotCount;) {
    const uint32_t word = static_cast<uint32_t>(runCode[2 * slot]);
    if (word < VM_FIRST_FUSED_CODE || word > 255) {
      ops[static_cast<size_t>(slot++)] = static_cast<int32_t>(word);
      continue;
    }
    const VMFusedRunInfo& run = kVMFusedRuns[word - VM_FIRST_FUSED_CODE];
    for (int k = 0; k < run.slots && slot + k < slotCount; ++k) {
      ops[static_cast<size_t>(slot + k)] = run.ops[k];
      starts[static_cast<size_t>(slot + k)] = k == 0;
    }
    slot += run.slots;
  }
  for (int64_t i = 0; i < codeWords; i += 2)
    if (vmIsPrivateRunCode(runCode[i] & 0xFF)) runCode[i] = VM_RUN_COPY_BLANK;
  for (int64_t slot = 0; slot < slotCount;) {
    int slots = 1;
    for (const VMPrivateRunInfo& run : kVMPrivateRuns) {
      bool all = starts[static_cast<size_t>(slot)] && slot + run.slots <= slotCount &&
                 starts[static_cast<size_t>(slot + run.slots)];
      for (int k = 0; k < run.slots && all; ++k) all = ops[static_cast<size_t>(slot + k)] == run.ops[k];
      if (all) {
        runCode[2 * slot] = run.code;
        slots = run.slots;
        break;
      }
    }
    slot += slots;
  }
  return true;
}
