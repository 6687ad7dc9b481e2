// The real library in a player whose thread ends (pthread_exit, or a cancellation acted on) inside
// one of the effect's calls into the player: its core taking the reference SetCore gives it while
// the effect's engine runs, and its core given back by the effect's last Release; or the player
// cancels it while it draws (acted on once the frame has returned). The thread's end passes through
// the effect, and a new effect on the player's main thread (or on another thread, still drawing as
// main returns) then draws.
#include <gtest/gtest.h>

#include "support/PluginUnwindRun.h"

namespace {

TEST(WmpThreadEnd, AThreadThatEndsInsideACallIntoThePlayersCoreLeavesTheNextCreateFreeToDraw) {
  const PluginUnwindCase cases[] = {
      {"core-addref", "exit"},  {"core-addref", "cancel"},           {"core-release", "exit"},
      {"core-release", "cancel"}, {"frames", "cancel"}, {"core-addref", "cancel", "drawing"}};
  for (const PluginUnwindCase& c : cases)
    expectThreadEndInCallLeavesTheNextStartFree(PLUGIN_UNWIND_HOST, VIRELUMA_WMP_LIBRARY, "wmp", c);
}

}  // namespace
