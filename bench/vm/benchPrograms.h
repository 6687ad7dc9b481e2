// Shared by the VM benchmarks: assembles a program once and loads it twice, without and with the
// peephole optimiser, so one run compares both. The optimiser is left on afterwards.
#pragma once
#include <array>
#include <benchmark/benchmark.h>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMOptimise.h"

inline std::array<VMState*, 2> loadPlainAndOptimised(const char* source) {
  std::string error;
  const std::vector<int32_t> words = vmasm::assemble(source, &error);
  if (words.empty()) throw std::runtime_error(error);
  std::array<VMState*, 2> loaded{};
  for (int on = 0; on < 2; ++on) {
    vmSetOptimiserEnabled(on != 0);
    loaded[on] = vmCreate(words.data(), static_cast<int32_t>(words.size()));
    if (loaded[on]->errorFlag) throw std::runtime_error("program failed to load");
  }
  vmSetOptimiserEnabled(true);
  return loaded;
}

// CPU time of the calling thread: time the thread spends descheduled on a loaded machine does not count.
inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Plain, optimised and Lua runs of the same work, taken in turn within every iteration (in each
// of the six orders in turn), each timed on its own: ns per unit of work of each, and the optimised run's time
// over the plain one's and over Lua's. Measured side by side, these ratios hold on a loaded machine
// where separate benchmarks of the three drift apart.
// `names`: the counters of the three runs and of the ratios second/first and second/third.
inline void sideBySide(benchmark::State& st, const std::array<std::function<void()>, 3>& runs, int perRun,
                       const std::array<const char*, 5>& names = {"plain_ns", "optimised_ns", "lua_ns", "opt/plain",
                                                                  "opt/lua"}) {
  // The six orders in turn, so that each kind of run follows each other kind equally often.
  static constexpr size_t kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  std::array<double, 3> seconds{};
  size_t turn = 0;
  for (auto _ : st) {
    for (const size_t which : kOrders[turn % 6]) {
      const double begin = threadSeconds();
      runs[which]();
      seconds[which] += threadSeconds() - begin;
    }
    ++turn;
  }
  const double units = static_cast<double>(st.iterations()) * perRun;
  for (size_t k = 0; k < 3; ++k) st.counters[names[k]] = seconds[k] / units * 1e9;
  st.counters[names[3]] = seconds[1] / seconds[0];
  st.counters[names[4]] = seconds[1] / seconds[2];
}

// The benchmarks' main: as BENCHMARK_MAIN, but the repetitions of all variants interleave in a
// random order unless the command line says otherwise. On a shared machine a change of load then
// spreads over every variant, instead of showing up as a difference between the two that ran
// one after the other (plain and optimised run back to back otherwise).
inline int vmBenchMain(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
