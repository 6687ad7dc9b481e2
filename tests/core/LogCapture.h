// Test helper: collects what the log writes to "log.txt" in the test's scratch folder as
// "tag: text" lines ("warn: Couldn't stop wave device input").
#pragma once
#include <cstdio>
#include <fstream>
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

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in("log.txt");
    std::string line;
    while (std::getline(in, line))
      if (line.size() > 9) out.push_back(line.substr(9));  // drop "%8d "
    return out;
  }

  bool contains(const std::string& line) const {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }
};
