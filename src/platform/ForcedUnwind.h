// A thread that ends inside a call (pthread_exit, or a cancellation acted on) unwinds its stack
// with abi::__forced_unwind. No handler may end that unwind: a catch-all that does not rethrow it
// makes the runtime abort the whole process ("exception not rethrown"). Every catch-all on a path a
// player's thread can take (exports, object methods, the plug-in layer, the engine's boundaries)
// lets it go on, caught first and rethrown:
//
//   try { ... } VIS_PASS_FORCED_UNWIND catch (...) { ... }
//
// Where the thread's end must leave something behind in order (the plug-in layer gives its engine
// up), the handler catches abi::__forced_unwind itself, does that, and rethrows.
#pragma once
#include <cxxabi.h>

#define VIS_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) { throw; }
