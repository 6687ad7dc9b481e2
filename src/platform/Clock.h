// Engine clock: a 32-bit millisecond tick on a steady clock, as the engine's timing logic expects.
// Ticks wrap after ~49 days; always compare them by unsigned difference (now - then).
// Tests replace the tick source with FakeClock so timing logic runs without sleeping.
#pragma once
#include <atomic>
#include <cstdint>

using TickSource = uint32_t (*)(void* user);

// Milliseconds on a steady clock (or the installed test source).
uint32_t sysTickCount();
// Microseconds on the same steady clock, 64-bit (never faked; for profiling only).
uint64_t sysMicroseconds();
void sysSleep(uint32_t milliseconds);
// Installs a replacement tick source; null restores the steady clock.
void sysSetTickSource(TickSource source, void* user);

// Test seam: while alive, sysTickCount() returns `now`, which the test moves by hand.
class FakeClock {
public:
  explicit FakeClock(uint32_t start = 0);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void advance(uint32_t ms) { now_ += ms; }
  void set(uint32_t ms) { now_ = ms; }
  uint32_t now() const { return now_; }

private:
  static uint32_t read(void* self);
  std::atomic<uint32_t> now_;
};
