/*
 * Supplies the engine's millisecond tick from the steady clock or an installed test source, with
 * an unfaked microsecond clock and a sleep beside it. sysSetTickSource publishes each new source
 * through one of two alternating slots behind an atomic pointer. FakeClock installs itself on
 * construction and clears the source on destruction.
 */
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
struct Source {
  TickSource fn;
  void* user;
};
std::atomic<Source*> g_source{nullptr};
Source g_slots[2];
std::atomic<int> g_slot{0};

uint64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

uint32_t sysTickCount() {
  if (Source* s = g_source.load(std::memory_order_acquire)) return s->fn(s->user);
  return static_cast<uint32_t>(steadyMs());
}

uint64_t sysMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void sysSleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void sysSetTickSource(TickSource source, void* user) {
  if (!source) {
    g_source.store(nullptr, std::memory_order_release);
    return;
  }
  // Two slots so a reader on another thread never sees a half-written source.
  int slot = g_slot.fetch_xor(1) ^ 1;
  g_slots[slot] = {source, user};
  g_source.store(&g_slots[slot], std::memory_order_release);
}

FakeClock::FakeClock(uint32_t start) : now_(start) { sysSetTickSource(&FakeClock::read, this); }
// Restores the steady clock, not any source that was installed before this FakeClock.
FakeClock::~FakeClock() { sysSetTickSource(nullptr, nullptr); }
uint32_t FakeClock::read(void* self) { return static_cast<FakeClock*>(self)->now_; }
