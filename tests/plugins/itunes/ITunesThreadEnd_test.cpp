// The real library in a player whose thread ends (pthread_exit, or a cancellation acted on) inside
// the plug-in's call to the player's callback that takes its registration, or that the player
// cancels while it draws (acted on once the frame has returned): the thread's end passes through the
// plug-in, and a registration and an instance on the player's main thread (or on another thread,
// still drawing as main returns) then draw into the player's window.
#include <gtest/gtest.h>

#include "support/PluginUnwindRun.h"

namespace {

TEST(ITunesThreadEnd, AThreadThatEndsInsideTheRegistrationCallbackLeavesTheNextStartFreeToDraw) {
  const PluginUnwindCase cases[] = {
      {"register", "exit"}, {"register", "cancel"}, {"frames", "cancel"}, {"hide", "cancel"},
      {"register", "exit", "drawing"}};
  for (const PluginUnwindCase& c : cases)
    expectThreadEndInCallLeavesTheNextStartFree(PLUGIN_UNWIND_HOST, VIRELUMA_ITUNES_LIBRARY, "itunes", c);
}

}  // namespace
