// The real library in a player whose thread ends (pthread_exit, or a cancellation acted on) inside
// the plug-in's call to the player's callback that takes its registration: the thread's end passes
// through the plug-in's entry point, and a registration and an instance on the player's main thread
// then draw into the player's window.
#include <gtest/gtest.h>

#include "support/PluginUnwindRun.h"

namespace {

TEST(ITunesThreadEnd, AThreadThatEndsInsideTheRegistrationCallbackLeavesTheNextStartFreeToDraw) {
  for (const PluginUnwindCase& c : {PluginUnwindCase{"register", "exit"}, PluginUnwindCase{"register", "cancel"}})
    expectThreadEndInCallLeavesTheNextStartFree(PLUGIN_UNWIND_HOST, VIRELUMA_ITUNES_LIBRARY, "itunes", c);
}

}  // namespace
