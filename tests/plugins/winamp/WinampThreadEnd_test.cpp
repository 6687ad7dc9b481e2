// The real library in a player whose visualisation thread ends (pthread_exit, or a cancellation
// acted on) inside one of the module's calls into the player: its answer to a request in the start,
// in a frame, in the frame callback's stop and in the stop made as the thread ends, and its embed
// function; or the player cancels it while it draws, the cancellation acted on once the module's
// frame has returned. The thread's end passes through the module, and a start on the player's main
// thread, or on another thread (one that stops it, or one still drawing as main returns), then
// builds a new engine and draws.
#include <gtest/gtest.h>

#include "support/PluginUnwindRun.h"

namespace {

TEST(WinampThreadEnd, AThreadThatEndsInsideACallIntoThePlayerLeavesTheNextStartFreeToDraw) {
  const PluginUnwindCase cases[] = {
      {"start", "exit"}, {"start", "cancel"}, {"frame", "exit"}, {"frame", "cancel"},
      {"stop", "exit"},  {"stop", "cancel"},  {"embed", "exit"}, {"embed", "cancel"},
      {"guard", "exit"}, {"guard", "cancel"}, {"frames", "cancel"},
      {"start", "exit", "thread"}, {"frame", "cancel", "thread"}, {"frame", "exit", "drawing"},
      {"frames", "cancel", "drawing"},
  };
  for (const PluginUnwindCase& c : cases)
    expectThreadEndInCallLeavesTheNextStartFree(PLUGIN_UNWIND_HOST, VIS_VIRELUMA_PATH, "winamp", c);
}

// The engine given up with its thread holds no folder: a later start after the user renamed the data
// folder and made a new one at its name is of the new one.
TEST(WinampThreadEnd, ALaterStartAfterTheDataFolderWasRenamedUsesTheNewFolder) {
  const PluginUnwindCase cases[] = {{"frame", "exit"}, {"guard", "cancel"}};
  for (const PluginUnwindCase& c : cases)
    expectALaterStartUsesTheFolderNowAtTheName(PLUGIN_UNWIND_HOST, VIS_VIRELUMA_PATH, "winamp", c);
}

}  // namespace
