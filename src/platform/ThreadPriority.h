// The calling thread's scheduling priority in the host's terms: raising a host thread that runs
// the engine, and putting it back. Here a thread's priority is its nice value; an unprivileged
// process may not go below the nice value it has, so a raise takes the nearest step it may.
#pragma once

inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;

struct ThreadPriorityState {
  bool raised = false;
  int niceBefore = 0;
};

// Raises the calling thread towards `priority` (THREAD_PRIORITY_* steps above normal). True when
// any step was taken; otherwise false with the system error code in *error. `state` records what to
// restore.
bool sysRaiseThreadPriority(int priority, ThreadPriorityState* state, int* error);
// Puts back what a raise recorded in `state` (on the thread that raised); nothing when none was.
void sysRestoreThreadPriority(ThreadPriorityState* state);
