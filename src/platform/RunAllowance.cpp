/*
 * Keeps one deadline per thread, opened by the outermost RunAllowance and shared by any made
 * inside it, plus one process-wide stop flag. Later allowances on the same thread copy the
 * deadline without owning it. Time left checks the stop flag, then any cancel flag, then the
 * deadline.
 */
#include "platform/RunAllowance.h"

#include <atomic>

#include "platform/Clock.h"

namespace {
// The allowance current on each thread (the frame thread of each engine); set by the outermost
// RunAllowance alive there, cleared when it ends.
thread_local RunAllowance* t_current = nullptr;

std::atomic<bool> g_stopAll{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

uint32_t leftUntil(uint32_t deadline) {
  // Cast to signed so that a tick count that wrapped still compares: a deadline of 5 at tick
  // 0xFFFFFFFB gives 10 left, and a passed deadline gives 0.
  const int32_t left = static_cast<int32_t>(deadline - sysTickCount());
  return left > 0 ? static_cast<uint32_t>(left) : 0u;
}
}  // namespace

RunAllowance::RunAllowance(uint32_t ms) {
  if (t_current) {
    deadline_ = t_current->deadline_;
    return;
  }
  deadline_ = sysTickCount() + ms;
  owns_ = true;
  t_current = this;
}

// The 0 ms deadline goes unused once endless_ is set; a joining object returns early and ignores
// `cancel`.
RunAllowance::RunAllowance(const std::atomic<bool>& cancel) : RunAllowance(0u) {
  if (!owns_) return;
  endless_ = true;
  cancel_ = &cancel;
}

RunAllowance::~RunAllowance() {
  // Only the owner clears it, so a joining object never leaves its thread without the outer
  // allowance.
  if (owns_ && t_current == this) t_current = nullptr;
}

RunAllowance* RunAllowance::current() { return t_current; }

bool RunAllowance::spent() const { return left() == 0; }

uint32_t RunAllowance::left() const {
  if (g_stopAll.load(std::memory_order_relaxed)) return 0;
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) return 0;
  return endless_ ? UINT32_MAX : leftUntil(deadline_);
}

bool runAllowanceSpent() { return runAllowanceLeft() == 0; }

uint32_t runAllowanceLeft() {
  if (g_stopAll.load(std::memory_order_relaxed)) return 0;
  return t_current ? t_current->left() : UINT32_MAX;
}

void runStopAll() { g_stopAll.store(true, std::memory_order_relaxed); }
void runStopCleared() { g_stopAll.store(false, std::memory_order_relaxed); }
bool runStopRequested() { return g_stopAll.load(std::memory_order_relaxed); }
