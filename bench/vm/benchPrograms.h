// Shared by the VM benchmarks: assembles a program once and loads it twice, without and with the
// peephole optimiser, so one run compares both. The optimiser is left on afterwards.
#pragma once
#include <array>
#include <benchmark/benchmark.h>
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
