// The peephole optimiser on raw code: every run of the table, jump targets, the matching rule's
// corner cases, code ends, and a reference matcher over generated code.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vm/VMFused.h"
#include "vm/VMOptimise.h"

namespace {

using Ops = std::vector<uint32_t>;

// Code from opcode words, one slot each, operand of slot i = 1000 + i; `jumps` appends one J per
// entry naming that code index.
std::vector<int32_t> codeOf(const Ops& ops, const std::vector<int32_t>& jumps = {}) {
  std::vector<int32_t> code;
  for (size_t i = 0; i < ops.size(); ++i) {
    code.push_back(static_cast<int32_t>(ops[i]));
    code.push_back(1000 + static_cast<int32_t>(i));
  }
  for (int32_t t : jumps) {
    code.push_back(VMOP_J);
    code.push_back(t);
  }
  return code;
}

Ops opcodesOf(const std::vector<int32_t>& code) {
  Ops ops;
  for (size_t i = 0; i < code.size(); i += 2) ops.push_back(static_cast<uint32_t>(code[i]));
  return ops;
}

Ops optimised(const Ops& ops, const std::vector<int32_t>& jumps = {}) {
  std::vector<int32_t> code = codeOf(ops, jumps);
  vmOptimiseCode(code.data(), static_cast<int32_t>(code.size()));
  for (size_t i = 1; i < 2 * ops.size(); i += 2) EXPECT_EQ(code[i], 1000 + static_cast<int32_t>(i / 2));
  Ops out = opcodesOf(code);
  out.resize(ops.size());  // the jumps are checked by the callers that care
  return out;
}

Ops runOps(int fused) {
  const VMFusedRunInfo& run = kVMFusedRuns[fused - VM_FIRST_FUSED_CODE];
  return Ops(run.ops, run.ops + run.slots);
}

using namespace vmrunop;

// The 11 slots that begin both runs 158 and 232.
const Ops kCommon158And232 = {REFVAR,  REFVAR, MEMCPY,         COPYVAR, DEREF_OFFSET,  COPYVAR,
                              LITERALF, REFVAR, DEREF_MULTIPLE, REFVAR,  DEREF_MULTIPLE};

Ops concat(Ops a, const Ops& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Every run alone becomes its code in its first slot and NOP in the others, operands untouched; a
// jump into any of its slots but the first keeps it from being fused as a whole there.
TEST(VMOptimise, EveryRunOfTheTable) {
  for (int fused = VM_FIRST_FUSED_CODE; fused <= 255; ++fused) {
    SCOPED_TRACE(fused);
    const Ops ops = runOps(fused);
    std::vector<int32_t> code = codeOf(ops);
    const std::vector<int32_t> before = code;
    vmOptimiseCode(code.data(), static_cast<int32_t>(code.size()));
    for (size_t i = 0; i < code.size(); ++i) {
      const int32_t expected = i == 0 ? fused : i % 2 == 0 ? VMOP_NOP : before[i];
      ASSERT_EQ(code[i], expected) << "word " << i;
    }

    // A jump naming the middle slot, or the last one.
    for (const size_t target : {ops.size() / 2, ops.size() - 1}) {
      std::vector<int32_t> jumped = codeOf(ops, {static_cast<int32_t>(2 * target)});
      vmOptimiseCode(jumped.data(), static_cast<int32_t>(jumped.size()));
      EXPECT_EQ(static_cast<uint32_t>(jumped[2 * target]), ops[target]) << "a target slot is never rewritten";
      EXPECT_NE(jumped[0], fused);
      // Whatever was fused before the target ends before it.
      for (size_t s = 0; s < target; ++s) {
        const uint32_t w = static_cast<uint32_t>(jumped[2 * s]);
        if (w >= VM_FIRST_FUSED_CODE) {
          EXPECT_LE(s + kVMFusedRuns[w - VM_FIRST_FUSED_CODE].slots, target);
        }
      }
    }
    // A jump naming code index 0 flags nothing.
    EXPECT_EQ(optimised(ops, {0})[0], static_cast<uint32_t>(fused));
  }
}

struct MatchCase {
  const char* what;
  Ops in;
  std::vector<int32_t> jumps;
  Ops out;
};

TEST(VMOptimise, MatchingRuleCases) {
  const Ops eleven = kCommon158And232;
  const std::vector<MatchCase> cases = {
      {"pair", {DUP, DEREF}, {}, {235, NOP}},
      {"second slot is a target", {DUP, DEREF}, {2}, {DUP, DEREF}},
      {"code index 0 is never flagged", {DUP, DEREF}, {0}, {235, NOP}},
      {"odd target flags an operand word", {DUP, DEREF}, {3}, {235, NOP}},
      {"target at the code's end flags nothing", {DUP, DEREF}, {6}, {235, NOP}},
      {"target beyond the code", {DUP, DEREF}, {-2}, {235, NOP}},
      {"first slot flagged blocks the run", {NOP, REFVAR, DUP, DEREF}, {2}, {NOP, REFVAR, 235, NOP}},
      {"inner slot flagged blocks both", {NOP, REFVAR, DUP, DEREF}, {4}, {NOP, REFVAR, DUP, DEREF}},
      {"three slots", {VECTOR_ADD, ASSIGN_MULTIPLE, POP}, {}, {163, NOP, NOP}},
      {"shorter run at the end", {VECTOR_ADD, ASSIGN_MULTIPLE}, {}, {196, NOP}},
      {"shorter run before other code", {VECTOR_ADD, ASSIGN_MULTIPLE, DUP}, {}, {196, NOP, DUP}},
      {"shorter run before a flagged POP", {VECTOR_ADD, ASSIGN_MULTIPLE, POP}, {4}, {196, NOP, POP}},
      {"break-off inside a long continuation", {REFVAR, REFVAR, MEMCPY, COPYVAR, LITERAL}, {},
       {170, NOP, MEMCPY, 160, NOP}},
      {"break-off at slot 2 takes 205", {REFVAR, REFVAR, DEREF_MULTIPLE, COPYVAR}, {}, {205, NOP, NOP, COPYVAR}},
      {"break-off at slot 10", {REFVAR, REFVAR, MEMCPY, COPYVAR, DEREF_OFFSET, COPYVAR, LITERALF, REFVAR, DEREF_MULTIPLE,
                                REFVAR, FLOATADD},
       {},
       {170, NOP, MEMCPY, 162, NOP, NOP, 213, NOP, NOP, REFVAR, FLOATADD}},
      // The formal rule, not the longest match (170): the branch point reached is no run.
      {"eleven common slots, then neither run", concat(eleven, {FLOATADD}), {},
       {REFVAR, REFVAR, MEMCPY, 162, NOP, NOP, 213, NOP, NOP, REFVAR, DEREF_MULTIPLE, FLOATADD}},
      {"eleven common slots at the code's end", eleven, {},
       {REFVAR, REFVAR, MEMCPY, 162, NOP, NOP, 213, NOP, NOP, REFVAR, DEREF_MULTIPLE}},
      {"eleven common slots, then a flagged REFVAR", concat(eleven, {REFVAR}), {22},
       {REFVAR, REFVAR, MEMCPY, 162, NOP, NOP, 213, NOP, NOP, REFVAR, DEREF_MULTIPLE, REFVAR}},
      {"eleven common slots, run 158 cut short", concat(concat(eleven, {REFVAR, DEREF_MULTIPLE}), {DUP}), {},
       {REFVAR, REFVAR, MEMCPY, 162, NOP, NOP, 213, NOP, NOP, 145, NOP, NOP, DEREF_MULTIPLE, DUP}},
      {"upper bits keep a word from matching", {0x123, DEREF}, {}, {0x123, DEREF}},
      {"upper bits in a later slot", {DUP, 0x10D}, {}, {DUP, 0x10D}},
      {"NOP begins no run", {NOP, DUP, DEREF}, {}, {NOP, 235, NOP}},
      {"runs never overlap", {COPYVAR, LITERALINTADD, DEREF_MULTIPLE, COPYVAR}, {}, {153, NOP, NOP, COPYVAR}},
      {"empty", {}, {}, {}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(optimised(c.in, c.jumps), c.out);
  }
}

// Only a slot whose whole opcode word is CALL, J, JZ or JNZ names a target.
TEST(VMOptimise, WhatFlagsATarget) {
  for (const uint32_t op : {uint32_t{VMOP_CALL}, uint32_t{VMOP_J}, uint32_t{VMOP_JZ}, uint32_t{VMOP_JNZ}}) {
    std::vector<int32_t> code = {static_cast<int32_t>(op), 4, DUP, 0, DEREF, 0};
    vmOptimiseCode(code.data(), 6);
    EXPECT_EQ(code[2], DUP) << op;
  }
  for (const uint32_t op : {uint32_t{VMOP_COPYVAR_LITERAL_INTLT_JZ}, uint32_t{VMOP_POP_MULTIPLE_RETURN},
                            uint32_t{VMOP_NATIVE}, 0x100u | VMOP_J}) {
    std::vector<int32_t> code = {static_cast<int32_t>(op), 4, DUP, 0, DEREF, 0};
    vmOptimiseCode(code.data(), 6);
    EXPECT_EQ(code[2], 235) << op;
  }
  // COPYVAR_LITERAL_INTLT_JZ names its target in its fourth slot's operand: not a target to flag.
  std::vector<int32_t> fourSlot = {VMOP_COPYVAR_LITERAL_INTLT_JZ, 0, NOP, 5, NOP, 0, NOP, 10, DUP, 0, DEREF, 0};
  vmOptimiseCode(fourSlot.data(), static_cast<int32_t>(fourSlot.size()));
  EXPECT_EQ(fourSlot[8], 235);
}

// Nothing is read or written past `codeWords`, and an odd last slot (opcode word, no operand) can
// end a run; its missing operand never names a target.
TEST(VMOptimise, CodeEnds) {
  constexpr int32_t kSentinel = 0x5A5A5A5A;
  std::vector<int32_t> odd = {DUP, 7, DEREF, kSentinel};
  vmOptimiseCode(odd.data(), 3);
  EXPECT_EQ(odd, (std::vector<int32_t>{235, 7, NOP, kSentinel}));

  // A J in the odd last slot: its operand lies outside the code and flags nothing.
  std::vector<int32_t> jumpAtEnd = {DUP, 7, DEREF, 8, VMOP_J, 2};
  vmOptimiseCode(jumpAtEnd.data(), 5);
  EXPECT_EQ(jumpAtEnd[0], 235);

  // The longest run cut off by the code's end: shorter runs are matched instead.
  Ops longest = runOps(134);
  longest.pop_back();
  const Ops out = optimised(longest);
  EXPECT_EQ(out[0], uint32_t{REFVAR});  // REFVAR LITERALF COPYVAR begins runs 134 and 234 and is no run
  EXPECT_NE(out, longest);
}

namespace {

// The matching rule as the longest run that matches, with its one exception: when the 11 slots that
// begin runs 158 and 232 match and neither run does, nothing applies. Scans every slot.
void referenceOptimise(std::vector<int32_t>& code, const std::vector<uint8_t>& flags) {
  const size_t words = code.size();
  auto matches = [&](size_t slot, const uint8_t* ops, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      const size_t w = 2 * (slot + k);
      if (w >= words || flags[w] || static_cast<uint32_t>(code[w]) != ops[k]) return false;
    }
    return true;
  };
  std::vector<uint8_t> common(kCommon158And232.begin(), kCommon158And232.end());
  for (size_t slot = 0; 2 * slot < words; ++slot) {
    const VMFusedRunInfo* best = nullptr;
    for (const VMFusedRunInfo& run : kVMFusedRuns)
      if ((!best || run.slots > best->slots) && matches(slot, run.ops, run.slots)) best = &run;
    if (matches(slot, common.data(), common.size()) && (!best || best->slots < common.size())) best = nullptr;
    if (!best) continue;
    code[2 * slot] = best->code;
    for (size_t k = 1; k < best->slots; ++k) code[2 * (slot + k)] = VMOP_NOP;
  }
}

}  // namespace

// Generated code made of whole runs, their beginnings and their mutations, with jumps, compared
// with the reference matcher.
TEST(VMOptimise, AgreesWithTheLongestMatchRule) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  int fusedSeen = 0;
  for (int program = 0; program < 600; ++program) {
    Ops ops;
    while (ops.size() < 160) {
      Ops piece = program % 7 == 0 && pick(3) == 0 ? kCommon158And232 : runOps(VM_FIRST_FUSED_CODE + pick(122));
      if (pick(2)) piece.resize(1 + pick(static_cast<int>(piece.size())));
      if (pick(4) == 0) piece[pick(static_cast<int>(piece.size()))] = kVMFusedRuns[pick(122)].ops[0];
      ops.insert(ops.end(), piece.begin(), piece.end());
      if (pick(8) == 0) ops.push_back(NOP);
    }
    std::vector<int32_t> jumps;
    for (int j = pick(4); j > 0; --j) jumps.push_back(pick(static_cast<int>(2 * ops.size() + 8)));
    std::vector<int32_t> code = codeOf(ops, jumps);
    if (program % 2) code.pop_back();  // odd length: the last J loses its operand

    std::vector<uint8_t> flags(code.size(), 0);
    for (size_t i = 0; i + 1 < code.size(); i += 2)
      if (code[i] == VMOP_J && code[i + 1] > 0 && static_cast<size_t>(code[i + 1]) < code.size()) flags[code[i + 1]] = 1;
    std::vector<int32_t> expected = code;
    referenceOptimise(expected, flags);
    vmOptimiseCode(code.data(), static_cast<int32_t>(code.size()));
    ASSERT_EQ(code, expected) << "program " << program;
    for (size_t i = 0; i < code.size(); i += 2) fusedSeen += code[i] >= VM_FIRST_FUSED_CODE;
  }
  EXPECT_GT(fusedSeen, 5000);
}

TEST(VMOptimise, TableShape) {
  int total = 0;
  for (const VMFusedRunInfo& run : kVMFusedRuns) total += run.slots;
  EXPECT_EQ(total, 1097);
  EXPECT_EQ(kVMFusedRuns[0].slots, 133);
  EXPECT_EQ(kVMFusedRuns[255 - VM_FIRST_FUSED_CODE].slots, 15);
  EXPECT_EQ(vmFusedFirstOpcode(235), uint32_t{VMOP_DUP});
  EXPECT_EQ(vmFusedFirstOpcode(VMOP_DEREF), uint32_t{VMOP_DEREF});
  EXPECT_EQ(vmFusedFirstOpcode(0x1EB), 0x1EBu);
}
