// Runs the player that ends without stopping a plug-in (PluginExitHost.cpp) as a process of its
// own, with the plug-in's data folder under `xdg`, and answers how it ended and what it printed.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

struct PluginExitRun {
  bool exited = false;  // ended by exit (not by a signal)
  int status = -1;      // its exit status
  std::string output;   // standard output and error
};

inline PluginExitRun runPluginExitHost(const std::string& host, const std::string& library, const char* plugin,
                                       const char* scenario, const std::filesystem::path& xdg, int deadlineSeconds = 120) {
  std::filesystem::remove_all(xdg);
  std::filesystem::create_directories(xdg / "Vireluma");
  // A player that hangs as it ends is ended at the deadline (two minutes unless told), and the run
  // fails.
  const std::string command = "XDG_DATA_HOME='" + xdg.string() + "' timeout -k 5 " + std::to_string(deadlineSeconds) +
                              " '" + host + "' '" + library + "' " + plugin + " " + scenario + " 2>&1";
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

// The endings in which the player's visualisation thread is inside a frame as the process exits:
// main returns, or another thread calls exit. The engine is left as it is: the process ends with
// status 0 and nothing from the sanitizers, and nothing was saved.
inline constexpr const char* kPluginDrawingEndings[] = {"drawing", "drawing-exit-elsewhere"};

// Plays each drawing ending `rounds` times with `plugin` from `library` (four players at a time).
inline void expectEveryDrawingEndingClean(const std::string& host, const std::string& library, const char* plugin,
                                          int rounds) {
  for (const char* ending : kPluginDrawingEndings) {
    SCOPED_TRACE(ending);
    for (int first = 0; first < rounds; first += 4) {
      std::vector<std::future<PluginExitRun>> runs;
      std::vector<std::filesystem::path> folders;
      for (int round = first; round < std::min(rounds, first + 4); ++round) {
        folders.push_back(std::filesystem::absolute(std::string("exit-xdg-") + ending + "-" + std::to_string(round)));
        runs.push_back(std::async(std::launch::async, [&, round, xdg = folders.back()] {
          return runPluginExitHost(host, library, plugin, ending, xdg, 60);
        }));
      }
      for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(first + static_cast<int>(i)));
        const PluginExitRun run = runs[i].get();
        EXPECT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
        EXPECT_FALSE(std::filesystem::exists(folders[i] / "Vireluma" / "settings.js")) << "left as it is, not stopped";
      }
    }
  }
}
