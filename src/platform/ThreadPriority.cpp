/*
 * Raises the calling thread's nice value by up to `priority` steps, trying the largest first, and
 * records the original value so a later restore on the same thread can put it back.
 */
#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {
id_t threadId() { return static_cast<id_t>(syscall(SYS_gettid)); }
}  // namespace

bool sysRaiseThreadPriority(int priority, ThreadPriorityState* state, int* error) {
  const id_t tid = threadId();
  // getpriority may legitimately return -1, so errno is cleared before and checked after.
  errno = 0;
  const int before = getpriority(PRIO_PROCESS, tid);
  if (before == -1 && errno != 0) {
    if (error) *error = errno;
    return false;
  }
  int lastError = EPERM;
  // One host step is one nice step; try the whole way first, then the nearer steps.
  for (int step = priority; step > 0; --step) {
    // With nice 0 and priority 2 this tries -2, then -1; with priority 0 or less no step is tried
    // and *error gets EPERM.
    if (setpriority(PRIO_PROCESS, tid, before - step) == 0) {
      // Only the first raise is recorded, so repeated raises keep the original nice value.
      if (state && !state->raised) *state = ThreadPriorityState{true, before};
      return true;
    }
    lastError = errno;
  }
  if (error) *error = lastError;
  return false;
}

void sysRestoreThreadPriority(ThreadPriorityState* state) {
  if (!state || !state->raised) return;
  setpriority(PRIO_PROCESS, threadId(), state->niceBefore);
  state->raised = false;
}
