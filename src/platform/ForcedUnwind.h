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
#include <exception>

// Inside a catch-all: what was caught is no C++ exception but the thread's forced unwind (the
// runtime hands the handler no C++ object for it; catching abi::__forced_unwind by reference
// would bind a reference to nothing).
inline bool threadUnwinding() { return !std::current_exception(); }
