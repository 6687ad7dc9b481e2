// Runs the player that ends without stopping a plug-in (PluginExitHost.cpp) as a process of its
// own, with the plug-in's data folder under `xdg`, and answers how it ended and what it printed.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

struct PluginExitRun {
  bool exited = false;  // ended by exit (not by a signal)
  int status = -1;      // its exit status
  std::string output;   // standard output and error
};

inline PluginExitRun runPluginExitHost(const std::string& host, const std::string& library, const char* plugin,
                                       const char* scenario, const std::filesystem::path& xdg) {
  std::filesystem::remove_all(xdg);
  std::filesystem::create_directories(xdg / "Vireluma");
  // A player that hangs as it ends is ended after two minutes (and the run fails).
  const std::string command = "XDG_DATA_HOME='" + xdg.string() + "' timeout -k 5 120 '" + host + "' '" + library + "' " + plugin + " " +
                              scenario + " 2>&1";
  PluginExitRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exited = status != -1 && WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  return run;
}

// The endings the exit host plays (PluginExitHost.cpp), and whether each saves the engine's settings
// (the engine's thread ended, so the engine stopped there).
struct PluginExitScenario {
  const char* name;
  bool saved;
};
inline constexpr PluginExitScenario kPluginExitScenarios[] = {
    {"main", true},          {"thread", true},          {"dlclose", true},     {"again", true},
    {"parked", false},       {"dlclose-thread", true},  {"dlclose-running", true},
    {"exit-thread", true},   {"exit-elsewhere", false}, {"ending", false}};

// Plays every ending with `plugin` from `library`: each ends with status 0 and nothing from the
// sanitizers; `checkSaved(xdg)` looks at the settings where an ending saves them.
template <class CheckSaved>
void expectEveryEndingClean(const std::string& host, const std::string& library, const char* plugin,
                            CheckSaved checkSaved) {
  for (const PluginExitScenario& c : kPluginExitScenarios) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path xdg = std::filesystem::absolute(std::string("exit-xdg-") + c.name);
    const PluginExitRun run = runPluginExitHost(host, library, plugin, c.name, xdg);
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
    if (c.saved) checkSaved(xdg);
  }
}
