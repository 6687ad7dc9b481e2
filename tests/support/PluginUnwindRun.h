// Runs the player whose visualisation thread ends inside one of the plug-in's calls into it
// (PluginUnwindHost.cpp) as a process of its own, and checks how it went: the thread's end passed
// through the plug-in (no "exception not rethrown" abort), a later start drew (on the main thread,
// or on a thread of its own that ends, or that goes on drawing as main returns), and nothing of a
// failed start reached settings.js.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/FileText.h"
#include "support/PluginExitRun.h"

// Where the player's thread ends, and how (pthread_exit or a cancellation acted on).
// Where the later start runs ("main" when not said; "thread"; "drawing").
struct PluginUnwindCase {
  const char* where;
  const char* how;
  const char* later = "main";
};

inline void expectThreadEndInCallLeavesTheNextStartFree(const std::string& host, const std::string& library,
                                                        const char* plugin, const PluginUnwindCase& c) {
  SCOPED_TRACE(std::string(plugin) + " " + c.where + " " + c.how + " " + c.later);
  const std::filesystem::path xdg = std::filesystem::absolute(std::string("unwind-xdg-") + plugin + "-" + c.where +
                                                              "-" + c.how + "-" + c.later);
  const PluginExitRun run =
      runPluginExitHost(host, library, plugin, (std::string(c.where) + " " + c.how + " " + c.later).c_str(), xdg);
  EXPECT_TRUE(run.exited) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("exception not rethrown"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("player done"), std::string::npos) << run.output;
  const std::string settings = testsupport::readFileText(xdg / "Vireluma" / "settings.js");
  EXPECT_EQ(settings.find("ASSERT FAILED"), std::string::npos) << settings;
}

// The engine given up as its thread ended, the user renames the data folder and makes a new one at
// its name: the later start is of the folder now at the name (its settings and log there).
inline void expectALaterStartUsesTheFolderNowAtTheName(const std::string& host, const std::string& library,
                                                       const char* plugin, const PluginUnwindCase& c) {
  SCOPED_TRACE(std::string(plugin) + " " + c.where + " " + c.how + " moved");
  const std::filesystem::path xdg =
      std::filesystem::absolute(std::string("unwind-moved-xdg-") + plugin + "-" + c.where + "-" + c.how);
  const PluginExitRun run =
      runPluginExitHost(host, library, plugin, (std::string(c.where) + " " + c.how + " moved").c_str(), xdg);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("player done"), std::string::npos) << run.output;
  EXPECT_TRUE(std::filesystem::exists(xdg / "Vireluma" / "settings.js")) << "the later start saved elsewhere";
  EXPECT_TRUE(std::filesystem::exists(xdg / "Vireluma" / "log.txt")) << "the later start logged elsewhere";
}
