// A thread that ends inside a call (pthread_exit, or a cancellation acted on) unwinds its stack
// with a forced unwind. No handler may end that unwind: a catch-all that does not rethrow it makes
// the runtime abort the whole process ("exception not rethrown"). Every catch-all on a path a
// player's thread can take (exports, object methods, the plug-in layer, the engine's boundaries)
// lets it go on:
//
//   catch (...) {
//     if (threadUnwinding()) throw;
//     ...
//   }
//
// Where the thread's end must leave something behind in order (the plug-in layer gives its engine
// up), the handler does that before it rethrows.
#pragma once
#include <pthread.h>

#include <exception>

// Inside a catch-all: what was caught is no C++ exception but the thread's forced unwind (the
// runtime hands the handler no C++ object for it; catching abi::__forced_unwind by reference
// would bind a reference to nothing).
inline bool threadUnwinding() { return !std::current_exception(); }

// A cancellation acted on in the middle of the engine's own work would leave what that work holds
// half done: Xlib's display connection and the GL driver (their locks and queues), the log file,
// the engine's waits. The plug-in layer holds the player's cancellation off for each of its calls;
// one the player asks for meanwhile is acted on at the player's next cancellation point after the
// call returns, or inside a call the plug-in makes into the player's own code (PlayerCodeScope).
namespace forced_unwind_detail {
inline thread_local int t_heldDepth = 0;
inline thread_local int t_playerState = PTHREAD_CANCEL_ENABLE;  // the player's state at the outermost hold
}  // namespace forced_unwind_detail

class CancellationHeld {
public:
  CancellationHeld() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_);
    if (forced_unwind_detail::t_heldDepth++ == 0) forced_unwind_detail::t_playerState = previous_;
  }
  ~CancellationHeld() {
    --forced_unwind_detail::t_heldDepth;
    int ignored;
    pthread_setcancelstate(previous_, &ignored);
  }
  CancellationHeld(const CancellationHeld&) = delete;
  CancellationHeld& operator=(const CancellationHeld&) = delete;

private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Inside a CancellationHeld: the player's code the plug-in calls runs with the player's own
// cancellation state, so the player may end its thread there as anywhere else.
class PlayerCodeScope {
public:
  PlayerCodeScope() {
    if (forced_unwind_detail::t_heldDepth > 0) pthread_setcancelstate(forced_unwind_detail::t_playerState, &previous_);
  }
  ~PlayerCodeScope() {
    int ignored;
    if (previous_ >= 0) pthread_setcancelstate(previous_, &ignored);
  }
  PlayerCodeScope(const PlayerCodeScope&) = delete;
  PlayerCodeScope& operator=(const PlayerCodeScope&) = delete;

private:
  int previous_ = -1;
};
