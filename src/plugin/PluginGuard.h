// The guard at every boundary between a host and the engine (the layer's calls, a plug-in's
// exports and object methods): nothing the engine raises reaches the host.
#pragma once
#include <exception>

#include "foundation/Log.h"

// Runs `fn` and answers its result. A fatal engine error (already in the log) or a C++ exception
// is logged with `what` and answers `failed`.
template <class R, class Fn>
R pluginGuard(const char* what, R failed, Fn&& fn) {
  try {
    return fn();
  } catch (VisException* e) {
    logPrint(LOG_WARN, "Plug-in: %s stopped by a fatal error: %s\n", what, e->message.c_str());
    delete e;
  } catch (const std::exception& e) {
    logPrint(LOG_WARN, "Plug-in: %s failed: %s\n", what, e.what());
  }
  return failed;
}
