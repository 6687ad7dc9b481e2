// The time the engine gives one go of its work for everything it runs in it: every script run
// (hooks, scene data keys, conditions, scene programs' script, loads) and every scene-program run
// (inits, steps, renders, input, kills) share it, on the engine clock.
//
// Who owns it, and for how long: an allowance is a local object of the code that gives the time,
// and lives as long as that code's scope. The frame step owns one for its frame (from the frame's
// start to its end), the engine's start one for its start-up scripts, and the shutdown one for the
// kill hook and the scenes' kills with the scripts they run. While it lives it is its thread's
// current allowance, and every run started on that thread consults it: a scene program's time
// limit is at most what is left of it, and a script run tests it every few hundred units of work and
// ends once it is spent. An allowance made while another is current on the same thread (an unload
// asked inside a frame) joins that one: the outer deadline holds, and the inner object merely ends
// with its scope.
//
// The stop request (a stop signal) is process-wide: once made, every run on every thread ends at its
// next test and every later run at its first, with or without an allowance.
#pragma once
#include <atomic>
#include <cstdint>

class RunAllowance {
public:
  // Opens `ms` milliseconds from now on this thread, or joins the allowance already current there.
  explicit RunAllowance(uint32_t ms);
  // Opens an allowance with no deadline that is spent once `cancel` is set (the owner of a run on a
  // worker thread gave it up), or joins the current one as above (which `cancel` then leaves be).
  explicit RunAllowance(const std::atomic<bool>& cancel);
  RunAllowance(std::atomic<bool>&&) = delete;
  ~RunAllowance();
  RunAllowance(const RunAllowance&) = delete;
  RunAllowance& operator=(const RunAllowance&) = delete;

  // The allowance current on this thread (the outermost one alive), or null.
  static RunAllowance* current();
  // True once its time is used up or a stop is requested.
  bool spent() const;
  // Milliseconds left (0 once spent).
  uint32_t left() const;
  // Whether this object opened the time (false: it joined an outer allowance).
  bool owns() const { return owns_; }

private:
  uint32_t deadline_ = 0;
  bool owns_ = false;
  bool endless_ = false;                      // no deadline: only a cancel or a stop spends it
  const std::atomic<bool>* cancel_ = nullptr;  // set: spent
};

// The current allowance of this thread is spent (true with a stop requested, also without one).
bool runAllowanceSpent();
// What is left of it; with none, UINT32_MAX (0 with a stop requested).
uint32_t runAllowanceLeft();

// Asks every run, on every thread, to end at its next time test, and every later run at its first
// (the program is stopping). Async-signal-safe. runStopCleared undoes it (tests).
void runStopAll();
void runStopCleared();
bool runStopRequested();
