/*
 * One shared state, advanced atomically by engineRand and replaced by engineSrand.
 */
#include "platform/Random.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_state{1};
}

int engineRand() {
  uint32_t x = g_state.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = x * 214013u + 2531011u;
  } while (!g_state.compare_exchange_weak(x, next, std::memory_order_relaxed));
  // From seed 1, next is 2745024, giving 41.
  return static_cast<int>((next >> 16) & 0x7FFF);
}

void engineSrand(uint32_t seed) { g_state.store(seed, std::memory_order_relaxed); }
