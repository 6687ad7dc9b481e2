// Collects what the log writes while a test runs: every text, and the level-4 texts separately
// (the on-screen display's copy).
#pragma once
#include <string>
#include <vector>

#include "LogSinkLines.h"
#include "foundation/Log.h"

class LogCapture : public ILogOwner {
public:
  LogCapture() {
    logResetForTests();
    sinkLines.attach();
    logSetOwner(this);
  }
  ~LogCapture() override {
    logResetForTests();
    sinkLines.detach();
  }
  void logToDisplay(const std::string& text) override { display.push_back(text); }
  bool logHasSettings() const override { return false; }
  void logToSettings(const std::string&) override {}

  bool contains(const std::string& text) const {
    for (const std::string& line : lines())
      if (line == text) return true;
    return false;
  }

  // What the sink collected so far (from any thread).
  std::vector<std::string> lines() const { return sinkLines.lines(); }
  void clearLines() { sinkLines.clear(); }
  // Level-4 copies: handed over on the thread that made the capture only.
  std::vector<std::string> display;

private:
  LogSinkLines sinkLines;
};
