// Test helper: starts the log afresh and collects what it writes to "log.txt" in the test's scratch
// folder. lines() gives "tag: text" lines ("warn: Couldn't stop wave device input"), the timestamp
// column dropped.
#pragma once
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Log.h"

class LogCapture {
public:
  LogCapture() {
    logResetForTests();
    std::remove("log.txt");
    logSetFileEnabled(true);
  }
  ~LogCapture() { logResetForTests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The whole file as written.
  std::string text() const {
    std::ifstream in("log.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
      if (line.size() > kStampWidth) out.push_back(line.substr(kStampWidth));
    return out;
  }

  // A line that is exactly `line` ("tag: text").
  bool contains(const std::string& line) const {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }

  // A line with this level tag ("!!! ", "warn", "    ") whose text contains `part`.
  bool has(const std::string& tag, const std::string& part) const {
    for (const std::string& l : lines())
      if (l.compare(0, tag.size(), tag) == 0 && l.find(part, tag.size()) != std::string::npos) return true;
    return false;
  }

  bool mentions(const std::string& part) const { return text().find(part) != std::string::npos; }

  // Forgets what was written so far.
  void clear() { std::remove("log.txt"); }

private:
  static constexpr size_t kStampWidth = 9;  // "%8d "
};
