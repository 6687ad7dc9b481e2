// Collects what the log writes while a test runs: every text, and the level-4 texts separately
// (the on-screen display's copy).
#pragma once
#include <string>
#include <vector>

#include "foundation/Log.h"

class LogCapture : public ILogOwner {
public:
  LogCapture() {
    logResetForTests();
    current() = this;
    logSetCallback(&LogCapture::sink);
    logSetOwner(this);
  }
  ~LogCapture() override {
    logResetForTests();
    current() = nullptr;
  }
  void logToDisplay(const std::string& text) override { display.push_back(text); }
  bool logHasSettings() const override { return false; }
  void logToSettings(const std::string&) override {}

  bool contains(const std::string& text) const {
    for (const std::string& line : lines)
      if (line == text) return true;
    return false;
  }

  std::vector<std::string> lines;
  std::vector<std::string> display;

private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  static void sink(const char* text) {
    if (current()) current()->lines.push_back(text);
  }
};
