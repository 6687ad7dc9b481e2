// The peephole optimiser: its own speed in code words per second on 4 MiB programs of three kinds,
// and a loop whose body is one long fused run (code 255) with the optimiser on and off, against the
// same loop in Lua 5.4.
#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMExec.h"
#include "vm/VMFused.h"
#include "vm/VMOptimise.h"
#include "benchPrograms.h"

namespace {

constexpr size_t kProgramWords = 1u << 20;  // 4 MiB
constexpr int kLoopCount = 1000000;

// Code of one kind, kProgramWords long: 0 = whole runs and their beginnings between other
// instructions and jumps, as a compiler emits them; 1 = no slot begins a run; 2 = the worst case,
// run 134 without its last slot over and over (every slot follows a long path that breaks off).
std::vector<int32_t> programOf(int kind) {
  std::mt19937 rng(99);
  std::vector<int32_t> code;
  code.reserve(kProgramWords + 2 * VM_FUSED_MAX_SLOTS);
  auto add = [&](int32_t op, int32_t operand) {
    code.push_back(op);
    code.push_back(operand);
  };
  while (code.size() < kProgramWords) {
    if (kind == 1) {
      add(rng() % 2 ? VMOP_INTXOR : VMOP_SWAP, 0);
      continue;
    }
    const VMFusedRunInfo& run = kVMFusedRuns[kind == 2 ? 0 : rng() % VM_FUSED_RUN_COUNT];
    const int slots = kind == 2 ? run.slots - 1 : rng() % 3 ? run.slots : 1 + static_cast<int>(rng() % run.slots);
    for (int k = 0; k < slots; ++k) add(run.ops[k], static_cast<int32_t>(rng() % 8));
    if (kind == 0) {
      add(rng() % 4 ? VMOP_NATIVE : VMOP_J, static_cast<int32_t>(rng() % kProgramWords));
      add(VMOP_SWAP, 0);
    }
  }
  code.resize(kProgramWords);
  return code;
}

void BM_Optimise(benchmark::State& st) {
  const std::vector<int32_t> pristine = programOf(static_cast<int>(st.range(0)));
  std::vector<int32_t> code = pristine;
  for (auto _ : st) {
    st.PauseTiming();
    code = pristine;
    st.ResumeTiming();
    vmOptimiseCode(code.data(), static_cast<int32_t>(code.size()));
    benchmark::DoNotOptimize(code.data());
  }
  st.counters["words_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kProgramWords, benchmark::Counter::kIsRate);
  static const char* const kKinds[] = {"scene-like code", "no runs", "worst case"};
  st.SetLabel(kKinds[st.range(0)]);
}
BENCHMARK(BM_Optimise)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A while loop whose body (two stores through a pointer, two counters, a comparison) is run 255.
const char* kVmLoop = R"asm(
.static buf 4
.func "V fusedLoop(I)"          ; n = local -1; p = local 0, i = local 1, j = local 2
    PUSH_MULTIPLE 3
    REFVAR 0
    REF buf
    ASSIGNPOP
    REFVAR 1
    LITERAL 0
    ASSIGNPOP
    REFVAR 2
    LITERAL 0
    ASSIGNPOP
loop:
    COPYVAR 1
    COPYVAR -1
    INTLT
    JZ done
    COPYVAR 0                   ; p[1] = 1.5; p[2] = 2.5
    LITERALINTADD 1
    LITERALF 1.5
    ASSIGNPOP
    COPYVAR 0
    LITERALINTADD 2
    LITERALF 2.5
    ASSIGNPOP
    REFVAR 1                    ; i = i + 1; j = j + 1
    LITERALINCREMENT 1
    REFVAR 2
    LITERALINCREMENT 1
    COPYVAR 2                   ; c = j < 1000
    LITERAL 1000
    INTLT
    POP
    J loop
done:
    POP_MULTIPLE_RETURN 4
)asm";

const char* kLuaLoop = R"lua(
function fusedLoop(n)
  local p, i, j = {0.0, 0.0, 0.0, 0.0}, 0, 0
  while i < n do
    p[2] = 1.5
    p[3] = 2.5
    i = i + 1
    j = j + 1
    local c = j < 1000
  end
end
)lua";

VMState* loopProgram(bool optimised) {
  static VMState* const* states = [] {
    vmsInit();
    static const std::array<VMState*, 2> loaded = loadPlainAndOptimised(kVmLoop);
    // The body must really be one fused instruction.
    const CVMExec* exec = loaded[1]->vmExec;
    bool fused = false;
    for (int32_t i = 0; i < exec->codeWords; i += 2) fused |= exec->code[static_cast<size_t>(i)] == 255;
    if (!fused) throw std::runtime_error("loop body not fused");
    return loaded.data();
  }();
  return states[optimised ? 1 : 0];
}

void perIteration(benchmark::State& st) {
  st.counters["per_iter"] = benchmark::Counter(static_cast<double>(st.iterations()) * kLoopCount,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FusedLoop_VM(benchmark::State& st) {
  VMState* s = loopProgram(st.range(1) != 0);
  CVMExec::setDispatch(st.range(0) ? VMDispatch::ComputedGoto : VMDispatch::Switch);
  for (auto _ : st) {
    vma_executeArgs(s, "V fusedLoop(I)", kLoopCount);
    if (s->errorFlag) {
      st.SkipWithError("VM run failed");
      break;
    }
  }
  st.SetLabel(std::string(st.range(0) ? "computed goto" : "switch") + (st.range(1) ? ", optimised" : ", plain"));
  perIteration(st);
}
BENCHMARK(BM_FusedLoop_VM)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

lua_State* luaLoop() {
  static lua_State* L = [] {
    lua_State* l = luaL_newstate();
    luaL_openlibs(l);
    if (luaL_dostring(l, kLuaLoop) != LUA_OK) throw std::runtime_error(lua_tostring(l, -1));
    return l;
  }();
  return L;
}

void BM_FusedLoop_Lua(benchmark::State& st) {
  lua_State* L = luaLoop();
  for (auto _ : st) {
    lua_getglobal(L, "fusedLoop");
    lua_pushinteger(L, kLoopCount);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      st.SkipWithError(lua_tostring(L, -1));
      break;
    }
  }
  st.SetLabel("Lua 5.4");
  perIteration(st);
}
BENCHMARK(BM_FusedLoop_Lua)->Unit(benchmark::kMillisecond);

// Plain, optimised and Lua in turn within each iteration (computed goto).
void BM_FusedLoop_SideBySide(benchmark::State& st) {
  lua_State* L = luaLoop();
  CVMExec::setDispatch(VMDispatch::ComputedGoto);
  auto vm = [](VMState* s) {
    vma_executeArgs(s, "V fusedLoop(I)", kLoopCount);
    if (s->errorFlag) throw std::runtime_error("VM run failed");
  };
  sideBySide(st,
             {[&] { vm(loopProgram(false)); }, [&] { vm(loopProgram(true)); },
              [&] {
                lua_getglobal(L, "fusedLoop");
                lua_pushinteger(L, kLoopCount);
                if (lua_pcall(L, 1, 0, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
              }},
             kLoopCount);
}
BENCHMARK(BM_FusedLoop_SideBySide)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vmBenchMain(argc, argv); }
