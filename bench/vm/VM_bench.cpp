// The scene VM against Lua 5.4 on the same work: an integer loop, a float/vector loop, recursive
// calls (fib 25), native calls and allocation churn. Each VM case runs under both dispatch loops,
// and with the peephole optimiser on and off; the *_SideBySide cases time plain, optimised and Lua
// runs in turn within each iteration (computed goto), for ratios that hold on a loaded machine.
// "per_iter" is the time of one loop iteration (of one call for fib).
#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMExec.h"
#include "vm/VMOptimise.h"
#include "benchPrograms.h"

namespace {

// Every loop benchmark runs this many iterations per call, and also uses it as perRun, so
// "per_iter" is the time of one loop iteration; the allocation loops use a tenth of it (100,000).
constexpr int kLoopCount = 1000000;
constexpr int kFibN = 25;
// A call to fib(n) makes 2*fib(n+1) - 1 calls in all, counting itself; fib(26) = 121393 gives
// 2*121393 - 1 = 242785. perRun for the fib cases is this count, so "per_iter" there is the time
// of one call.
constexpr int kFibCalls = 242785;  // calls made by fib(25)

// The same algorithms in our assembler, written as a straightforward compiler would emit them
// (locals through REFVAR/COPYVAR, no fused instructions).
const char* kVmProgram = R"asm(
.native add "I add(I,I)"
.native malloc "*V malloc(I)"
.native free "V free(*V)"

.func "V intLoop(I)"            ; n = local -1; i = local 0, s = local 1
    PUSH_MULTIPLE 2
    REFVAR 0
    LITERAL 0
    ASSIGNPOP
    REFVAR 1
    LITERAL 0
    ASSIGNPOP
iloop:
    COPYVAR 0
    COPYVAR -1
    INTLT
    JZ idone
    REFVAR 1                    ; s = s + (i ^ 5) * 3
    COPYVAR 1
    COPYVAR 0
    LITERAL 5
    INTXOR
    LITERAL 3
    INTMUL
    INTADD
    ASSIGNPOP
    REFVAR 0                    ; i = i + 1
    LITERALINCREMENT 1
    J iloop
idone:
    POP_MULTIPLE_RETURN 3

.func "V vecLoop(I)"            ; v = locals 0..2, k = local 3, s = local 4
    PUSH_MULTIPLE 5
    REFVAR 0
    LITERALF 0
    LITERALF 0
    LITERALF 0
    LITERAL 0
    LITERALF 0.999
    ASSIGN_MULTIPLE 5
    POP
vloop:
    COPYVAR 3
    COPYVAR -1
    INTLT
    JZ vdone
    REFVAR 0                    ; v = v + (0.5, 0.25, 0.125) * s
    COPYVAR 0
    COPYVAR 1
    COPYVAR 2
    LITERALF 0.5
    LITERALF 0.25
    LITERALF 0.125
    COPYVAR 4
    VECTOR_MUL
    VECTOR_ADD
    ASSIGN_MULTIPLE 3
    POP
    REFVAR 3
    LITERALINCREMENT 1
    J vloop
vdone:
    POP_MULTIPLE_RETURN 6

.func "V fib(I)"                ; result left in the argument's word
    PUSH_MULTIPLE 1
    COPYVAR -1
    CALL fib
    POP_MULTIPLE_RETURN 2
fib:                            ; result = local -2, n = local -1
    COPYVAR -1
    LITERAL 2
    INTLT
    JZ frec
    REFVAR -2
    COPYVAR -1
    ASSIGNPOP
    POP_MULTIPLE_RETURN 1
frec:
    PUSH_MULTIPLE 1
    COPYVAR -1
    LITERALINTADD -1
    CALL fib
    PUSH_MULTIPLE 1
    COPYVAR -1
    LITERALINTADD -2
    CALL fib
    INTADD
    REFVAR -2
    SWAP
    ASSIGNPOP
    POP_MULTIPLE_RETURN 1

.func "V nativeLoop(I)"         ; k = local 0, s = local 1
    PUSH_MULTIPLE 2
    REFVAR 0
    LITERAL 0
    ASSIGNPOP
    REFVAR 1
    LITERAL 0
    ASSIGNPOP
nloop:
    COPYVAR 0
    COPYVAR -1
    INTLT
    JZ ndone
    REFVAR 1                    ; s = add(s, k)
    COPYVAR 1
    COPYVAR 0
    NATIVE add
    ASSIGNPOP
    REFVAR 0
    LITERALINCREMENT 1
    J nloop
ndone:
    POP_MULTIPLE_RETURN 3

.func "V allocLoop(I)"          ; k = local 0
    PUSH_MULTIPLE 1
    REFVAR 0
    LITERAL 0
    ASSIGNPOP
aloop:
    COPYVAR 0
    COPYVAR -1
    INTLT
    JZ adone
    LITERAL 16                  ; p = malloc(16); p[0] = k; free(p)
    NATIVE malloc
    DUP
    COPYVAR 0
    ASSIGNPOP
    NATIVE free
    REFVAR 0
    LITERALINCREMENT 1
    J aloop
adone:
    POP_MULTIPLE_RETURN 2
)asm";

// The same five functions in Lua 5.4, where `~` is integer XOR. The VM's vector multiply-add is
// three scalar updates here, and each Lua function returns its result, which runLua pops after
// every call.
const char* kLuaProgram = R"lua(
function intLoop(n)
  local i, s = 0, 0
  while i < n do
    s = s + (i ~ 5) * 3
    i = i + 1
  end
  return s
end
function vecLoop(n)
  local x, y, z, k, s = 0.0, 0.0, 0.0, 0, 0.999
  while k < n do
    x = x + 0.5 * s
    y = y + 0.25 * s
    z = z + 0.125 * s
    k = k + 1
  end
  return x
end
local function fibr(n)
  if n < 2 then return n end
  return fibr(n - 1) + fibr(n - 2)
end
function fib(n) return fibr(n) end
function nativeLoop(n)
  local k, s = 0, 0
  while k < n do
    s = add(s, k)
    k = k + 1
  end
  return s
end
function allocLoop(n)
  local k = 0
  while k < n do
    local p = {k, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
    p = nil
    k = k + 1
  end
end
)lua";

// The second argument is on top, so it is popped first. The sum is taken in uint32_t so that it
// wraps instead of overflowing as a signed int.
void nAdd(VMState* s) {
  const int32_t b = vmPopInt(s), a = vmPopInt(s);
  vmPushInt(s, static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
}
// The size is popped and the address from vmalloc is pushed as an int; nFree pops that address and
// gives it back.
void nMalloc(VMState* s) { vmPushInt(s, vmalloc(s, vmPopInt(s))); }
void nFree(VMState* s) { vfree(s, vmPopInt(s)); }

// The program loaded twice: as written and rewritten by the optimiser.
VMState* vmProgram(bool optimised) {
  // The lambda runs once, on the first call, and both VM benchmarks share the two states. The
  // natives must be registered before loading, because the program's .native lines name these
  // signatures.
  static VMState* const* states = [] {
    vmsInit();
    vmsAddNative("I add(I,I)", nAdd, false);
    vmsAddNative("*V malloc(I)", nMalloc, false);
    vmsAddNative("V free(*V)", nFree, false);
    // Static, so the pointer returned by data() stays valid for the whole run.
    static const std::array<VMState*, 2> loaded = loadPlainAndOptimised(kVmProgram);
    return loaded.data();
  }();
  // Index 1 is the state loaded with the optimiser on, index 0 the one loaded without it.
  return states[optimised ? 1 : 0];
}

int luaAdd(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(static_cast<int32_t>(lua_tointeger(L, 1) + lua_tointeger(L, 2))));
  return 1;
}

// Created once and shared by every Lua case. A load error becomes an exception that carries Lua's
// message.
lua_State* luaProgram() {
  static lua_State* L = [] {
    lua_State* l = luaL_newstate();
    luaL_openlibs(l);
    lua_register(l, "add", luaAdd);
    if (luaL_dostring(l, kLuaProgram) != LUA_OK) throw std::runtime_error(lua_tostring(l, -1));
    return l;
  }();
  return L;
}

// With kIsRate and kInvert the counter becomes elapsed time over iterations*perRun. For example,
// 25 ms per iteration over 1,000,000 loop repetitions reads 25n.
void report(benchmark::State& st, int perRun) {
  // Seconds per loop iteration (printed with an SI prefix: "25n" is 25 ns).
  st.counters["per_iter"] = benchmark::Counter(static_cast<double>(st.iterations()) * perRun,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// range(0) picks the dispatch loop and range(1) the optimised state. ArgsProduct({{0,1},{0,1}})
// registers all four combinations of the two.
void runVm(benchmark::State& st, const char* fn, int arg, int perRun) {
  VMState* s = vmProgram(st.range(1) != 0);
  // The dispatch mode is global, so each benchmark sets it again; the side-by-side cases switch it
  // to computed goto.
  CVMExec::setDispatch(st.range(0) ? VMDispatch::ComputedGoto : VMDispatch::Switch);
  for (auto _ : st) {
    vma_executeArgs(s, fn, arg);
    if (s->errorFlag) {
      st.SkipWithError("VM run failed");
      break;
    }
    // Reading the stack top after each run keeps the compiler from treating the call's result as
    // unused.
    benchmark::DoNotOptimize(*s->stackTop);
  }
  st.SetLabel(std::string(st.range(0) ? "computed goto" : "switch") + (st.range(1) ? ", optimised" : ", plain"));
  report(st, perRun);
}

// Each call takes one argument and returns one result. On failure the error message is on top of
// the stack and is passed to SkipWithError.
void runLua(benchmark::State& st, const char* fn, int arg, int perRun) {
  lua_State* L = luaProgram();
  for (auto _ : st) {
    lua_getglobal(L, fn);
    lua_pushinteger(L, arg);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
      st.SkipWithError(lua_tostring(L, -1));
      break;
    }
    // Popping the result keeps the Lua stack from growing by one value per iteration.
    lua_pop(L, 1);
  }
  st.SetLabel("Lua 5.4");
  report(st, perRun);
}

// The three side by side (computed goto).
void runSideBySide(benchmark::State& st, const char* vmFn, const char* luaFn, int arg, int perRun) {
  VMState* plain = vmProgram(false);
  VMState* optimised = vmProgram(true);
  lua_State* L = luaProgram();
  CVMExec::setDispatch(VMDispatch::ComputedGoto);
  auto vm = [&](VMState* s) {
    vma_executeArgs(s, vmFn, arg);
    if (s->errorFlag) throw std::runtime_error("VM run failed");
  };
  sideBySide(st,
             {[&] { vm(plain); }, [&] { vm(optimised); },
              [&] {
                lua_getglobal(L, luaFn);
                lua_pushinteger(L, arg);
                if (lua_pcall(L, 1, 1, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
                lua_pop(L, 1);
              }},
             perRun);
}

// For each case the same argument goes to the VM and Lua versions, and perRun matches the work of
// one call.
void BM_IntLoop_VM(benchmark::State& st) { runVm(st, "V intLoop(I)", kLoopCount, kLoopCount); }
void BM_IntLoop_Lua(benchmark::State& st) { runLua(st, "intLoop", kLoopCount, kLoopCount); }
void BM_VecLoop_VM(benchmark::State& st) { runVm(st, "V vecLoop(I)", kLoopCount, kLoopCount); }
void BM_VecLoop_Lua(benchmark::State& st) { runLua(st, "vecLoop", kLoopCount, kLoopCount); }
void BM_Fib25_VM(benchmark::State& st) { runVm(st, "V fib(I)", kFibN, kFibCalls); }
void BM_Fib25_Lua(benchmark::State& st) { runLua(st, "fib", kFibN, kFibCalls); }
void BM_NativeLoop_VM(benchmark::State& st) { runVm(st, "V nativeLoop(I)", kLoopCount, kLoopCount); }
void BM_NativeLoop_Lua(benchmark::State& st) { runLua(st, "nativeLoop", kLoopCount, kLoopCount); }
// Allocation runs only a tenth as many iterations, 100,000 per call.
void BM_AllocLoop_VM(benchmark::State& st) { runVm(st, "V allocLoop(I)", kLoopCount / 10, kLoopCount / 10); }
void BM_AllocLoop_Lua(benchmark::State& st) { runLua(st, "allocLoop", kLoopCount / 10, kLoopCount / 10); }

BENCHMARK(BM_IntLoop_VM)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntLoop_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VecLoop_VM)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VecLoop_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fib25_VM)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fib25_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeLoop_VM)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeLoop_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocLoop_VM)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocLoop_Lua)->Unit(benchmark::kMillisecond);

void BM_IntLoop_SideBySide(benchmark::State& st) { runSideBySide(st, "V intLoop(I)", "intLoop", kLoopCount, kLoopCount); }
void BM_VecLoop_SideBySide(benchmark::State& st) { runSideBySide(st, "V vecLoop(I)", "vecLoop", kLoopCount, kLoopCount); }
void BM_Fib25_SideBySide(benchmark::State& st) { runSideBySide(st, "V fib(I)", "fib", kFibN, kFibCalls); }
void BM_NativeLoop_SideBySide(benchmark::State& st) {
  runSideBySide(st, "V nativeLoop(I)", "nativeLoop", kLoopCount, kLoopCount);
}
void BM_AllocLoop_SideBySide(benchmark::State& st) {
  runSideBySide(st, "V allocLoop(I)", "allocLoop", kLoopCount / 10, kLoopCount / 10);
}
// A short call (fib(1): a test and a return) outside and inside an open frame allowance, and the
// same call in Lua: what bounding a frame's VM time costs each call.
void BM_ShortCall_Allowance(benchmark::State& st) {
  // fib(1) takes the n < 2 branch at once, so a call is one test and a return. With 1000 calls per
  // run and perRun = kCalls, each counter is ns per call.
  constexpr int kCalls = 1000;
  VMState* s = vmProgram(true);
  lua_State* L = luaProgram();
  CVMExec::setDispatch(VMDispatch::ComputedGoto);
  auto calls = [&] {
    for (int i = 0; i < kCalls; ++i) {
      vma_executeArgs(s, "V fib(I)", 1);
      if (s->errorFlag) throw std::runtime_error("VM run failed");
    }
  };
  sideBySide(st,
             {calls,
              [&] {
                VMAllowanceScope frame(2000);
                calls();
              },
              [&] {
                for (int i = 0; i < kCalls; ++i) {
                  lua_getglobal(L, "fib");
                  lua_pushinteger(L, 1);
                  if (lua_pcall(L, 1, 1, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
                  lua_pop(L, 1);
                }
              }},
             kCalls, {"outside_ns", "in_frame_ns", "lua_ns", "in_frame/outside", "in_frame/lua"});
}
// MinTime(2.0) gives the interleaved runs at least two seconds, so the three totals build up
// enough samples for stable ratios.
BENCHMARK(BM_ShortCall_Allowance)->MinTime(2.0)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_IntLoop_SideBySide)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VecLoop_SideBySide)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fib25_SideBySide)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeLoop_SideBySide)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocLoop_SideBySide)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

// vmBenchMain adds random interleaving of repetitions unless the command line says otherwise.
int main(int argc, char** argv) { return vmBenchMain(argc, argv); }
