// Shared by the VM benchmarks: assembles a program once and loads it twice, without and with the
// peephole optimiser, so one run compares both. The optimiser is left on afterwards.
#pragma once
#include <array>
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
